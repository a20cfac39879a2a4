// Node ids, group primaries and network address lists against a real
// cluster store: configurations made with orchadm, node and group states
// written as the resource group manager writes them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "libdsutil.h"
#include "log_capture.h"

using agttest::Cluster;
using agttest::hostname;
using agttest::LogCapture;
using agttest::StrArray;

// Exercises three layers that build on each other: looking up a node id by name, finding the node
// a group is online on, and collecting the addresses of network resources with that node attached.
// Two fixtures prepare the store, then tests call the library and compare return value, out
// parameters and captured log texts. Out parameters are often preset to 42 or a bogus pointer, so
// that a value the library wrote can be told from one it left alone. Simulated sequence errors,
// and in one test a second process, cover configuration changes during a call. The last tests need
// no cluster and check release and dump on hand-built lists.
extern char **environ;

namespace {

// A name that cannot resolve and never becomes a query that leaves the
// machine: its first label is longer than DNS allows (63), so the resolver
// gives up before it would build a packet.
const std::string kNoSuchHost = std::string(64, 'x') + ".invalid";

// The result is in network byte order, as inet_addr delivers it, and is compared directly with the
// words in ip_list. Do not convert it: the dump test relies on the same order as input.
uint32_t ip(const char *dotted) {
    return inet_addr(dotted);
}

// A copy of one list entry that owns its name and addresses, so it can be compared by value. The
// defaulted equality compares addresses in order and with their number, so a repeated or swapped
// address makes two entries differ.
struct Entry {
    std::string name;
    int32_t nodeid;
    std::vector<uint32_t> ips;
    bool operator==(const Entry &) const = default;
    // GoogleTest finds this by argument lookup and uses it when a comparison fails. inet_ntoa
    // returns a static buffer, so each address is streamed before the next one is converted.
    friend void PrintTo(const Entry &e, std::ostream *os) {
        *os << "{" << e.name << ", node " << e.nodeid << ", [";
        for (uint32_t a : e.ips) {
            struct in_addr in;
            in.s_addr = a;
            *os << inet_ntoa(in) << " ";
        }
        *os << "]}";
    }
};

// Copies the list out so that the result stays valid after the list is released. A null list and a
// list with no entries both give an empty vector; a test that must tell them apart has to look at
// the pointer itself.
std::vector<Entry> entries(const agt_net_resource_list_t *list) {
    std::vector<Entry> out;
    for (int i = 0; list != nullptr && i < list->num_entries; ++i) {
        const agt_net_resource_t &e = list->entries[i];
        // A std::string cannot be built from a null pointer, so a missing name becomes the text
        // (null) and shows up as a mismatch instead of crashing the test.
        Entry x{e.name ? e.name : "(null)", e.nodeid, {}};
        for (int k = 0; k < e.num_ip; ++k)
            x.ips.push_back(e.ip_list[k]);
        out.push_back(x);
    }
    return out;
}

// Releases a list at the end of a scope.
struct ListGuard {
    agt_net_resource_list_t *list = nullptr;
    // Runs also when an ASSERT leaves the scope early. The initial null is fine here, because the
    // release function accepts a null list.
    ~ListGuard() { agt_free_net_resource_list(list); }
};

// Points ORCH_STORE elsewhere for the life of the object.
class StoreAt {
   public:
    // The old path is copied into old_ before setenv runs, since the pointer from getenv may not
    // survive the change. ORCH_STORE must be set beforehand: a null result cannot initialise the
    // string. The reload comes after setenv so that it sees the new value.
    explicit StoreAt(const std::string &path) : old_(getenv("ORCH_STORE")) {
        setenv("ORCH_STORE", path.c_str(), 1);
        orch_settings_reload();
    }
    // Same order as in the constructor: first the variable, then the reload. As a local of a test
    // body the object is gone before the fixture's TearDown runs, which therefore finds the
    // original path again.
    ~StoreAt() {
        setenv("ORCH_STORE", old_.c_str(), 1);
        orch_settings_reload();
    }

   private:
    std::string old_;
};

/* ------------------------------------------------------------ primaries */

// Three nodes: this host and node-b in the cluster, node-c known but
// without a heartbeat, so not in the cluster.
class Primaries : public Cluster {
   protected:
    void SetUp() override {
        Cluster::SetUp();
        // A skip inside the base SetUp only returns from that function, so this one has to ask and
        // stop before it uses a cluster that was not set up.
        if (IsSkipped())
            return;
        host_ = hostname();
        adm({"node", "add", "node-b"});
        adm({"node", "add", "node-c"});
        // Only node-b gets a heartbeat here. Node-c is left without one on purpose; adding one
        // would break the cases that expect it to be skipped.
        beat("node-b");
        adm({"group", "create", "web-rg", "-p", "Nodelist=" + host_ + ",node-b,node-c"});
        // The same two nodes as at the head of web-rg, but in reverse order. This separates a rule
        // that follows the Nodelist from one that follows the order in which nodes were added.
        adm({"group", "create", "rev-rg", "-p", "Nodelist=node-b," + host_});
    }

    // Pairs nodes and values by index, so values must hold at least as many elements as nodes.
    // Writing a state for each listed node also keeps a state from an earlier case from leaking
    // into the next one.
    void states(const std::string &group, const std::vector<std::string> &nodes,
                const std::vector<int32_t> &values) {
        for (size_t i = 0; i < nodes.size(); ++i)
            group_state(group, nodes[i], values[i]);
    }

    std::string host_;
};

// The two lookups report failure differently: agt_get_nodeid returns -1 and stores -1 in the id,
// while agt_nodename_to_nodeid returns 1. For no-such-node that means -1, -1 and 1, with two error
// messages between them.
TEST_F(Primaries, NodeIdsByName) {
    struct Case {
        std::string name;
        int rc;
        int32_t id;
    } cases[] = {
        {host_, 0, node_id(host_)},
        {"node-b", 0, node_id("node-b")},
        {"node-c", 0, node_id("node-c")},  // an id is no question of membership
        {"no-such-node", -1, -1},
    };
    for (const auto &c : cases) {
        LogCapture log;
        int id = 42;
        EXPECT_EQ(agt_get_nodeid(c.name.c_str(), &id), c.rc) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
        EXPECT_EQ(agt_nodename_to_nodeid(c.name.c_str()), c.rc == 0 ? c.id : 1) << c.name;
        // Stays empty for a known name, so the comparison below also proves that a successful
        // lookup logs no error.
        std::vector<std::string> errors;
        if (c.rc != 0)
            errors = {"Failed to retrieve the property NodeId_Nodename for " + c.name + ": " +
                          agt_error_string(RMX_ERR_NODE) + ".",
                      "Failed to retrieve the node id for node " + c.name + " : " +
                          agt_error_string(RMX_ERR_NODE) + "."};
        EXPECT_EQ(log.texts_at(LOG_ERR), errors) << c.name;
    }
    EXPECT_NE(node_id("node-b"), node_id(host_));
}

// A node id lookup does not retry when the configuration changes under it: it notes the event at
// info level and still delivers the right id. Group and resource lookups behave differently and
// start again.
TEST_F(Primaries, ChangedConfigurationIsIgnoredForANodeId) {
    const std::string ignored = "Ignoring the RMX_ERR_SEQID while retrieving NodeId_Nodename";
    LogCapture log;
    rmx_failpoint_seqid(1);
    int id = -1;
    EXPECT_EQ(agt_get_nodeid("node-b", &id), 0);
    EXPECT_EQ(id, node_id("node-b"));
    // The failpoint is used up by the previous call, so it is armed again; that is why the log
    // must hold the notice exactly twice.
    rmx_failpoint_seqid(1);
    EXPECT_EQ(agt_nodename_to_nodeid("node-b"), node_id("node-b"));
    EXPECT_EQ(log.texts_at(LOG_INFO), (std::vector<std::string>{ignored, ignored}));
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
}

// Five calls, five messages, in the order of the calls. Where the id pointer is valid but the name
// is null, the id must still be set to -1, so a caller that ignores the return code does not go on
// with an old value.
TEST_F(Primaries, NullArgumentsAreInternalErrors) {
    LogCapture log;
    int id = 42;
    EXPECT_EQ(agt_get_nodeid(host_.c_str(), nullptr), -1);
    EXPECT_EQ(agt_get_nodeid(nullptr, &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(agt_nodename_to_nodeid(nullptr), 1);
    EXPECT_EQ(agt_get_rg_primary_node("web-rg", nullptr), -1);
    // Without this reset the -1 left by the earlier call would satisfy the check below even if the
    // function never touched the id.
    id = 42;
    EXPECT_EQ(agt_get_rg_primary_node(nullptr, &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Cannot convert the nodename to nodeid; No space allocated for "
                  "the node id.",
                  "INTERNAL ERROR: Cannot convert nodename to nodeid; Nodename is null.",
                  "INTERNAL ERROR: Cannot convert nodename to nodeid; Nodename is null.",
                  "INTERNAL ERROR: Failed to retrieve the primary node;No space allocated for the "
                  "node id.",
                  "INTERNAL ERROR: Can't get primary node; Resource group name is NULL."}));
}

TEST_F(Primaries, WithoutAStoreEveryCallFails) {
    // The path points into a directory that is not part of the fixture's tree, so opening the
    // store fails. The three calls then report the same cause, RMX_ERR_CLUSTER, each with its own
    // wording.
    StoreAt nowhere(root_->at("/no/store.db"));
    LogCapture log;
    int id = 42;
    EXPECT_EQ(agt_get_nodeid(host_.c_str(), &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(agt_nodename_to_nodeid(host_.c_str()), 1);
    EXPECT_EQ(agt_get_rg_primary_node("web-rg", &id), -1);
    const std::string why = agt_error_string(RMX_ERR_CLUSTER);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{"Failed to retrieve the cluster handle : " + why + ".",
                                        "Failed to initialize the cluster handle: " + why + ".",
                                        "Failed to open the resource group handle: " + why + "."}));
}

// Finding no primary is a success: the call returns 0 and the id is -1, so callers have to check
// both. With several nodes online the last one in Nodelist order wins. For web-rg with host and
// node-b online, the host is found first, then node-b replaces it and one error is logged.
TEST_F(Primaries, PrimaryNodeFollowsTheGroupStates) {
    const int32_t on = RMX_RG_ONLINE, off = RMX_RG_OFFLINE;
    const int32_t host_id = node_id(host_), b_id = node_id("node-b");
    struct Case {
        const char *what;
        std::string group;
        std::vector<int32_t> states;  // in the group's Nodelist order
        int32_t id;
        int extra_online;  // "online on more than one node" messages
    } cases[] = {
        {"online nowhere", "web-rg", {off, off, off}, -1, 0},
        {"online on one node", "web-rg", {off, on, off}, b_id, 0},
        {"pending is not online",
         "web-rg",
         {RMX_RG_PENDING_ONLINE, RMX_RG_ERROR_STOP_FAILED, off},
         -1,
         0},
        {"online on two: the later decides", "web-rg", {on, on, off}, b_id, 1},
        {"the later in Nodelist order, not in id order", "rev-rg", {on, on}, host_id, 1},
        // node-c answers 11 whatever the store holds for it.
        {"a node outside the cluster is skipped", "web-rg", {off, off, on}, -1, 0},
        {"and does not count as a second one", "web-rg", {on, off, on}, host_id, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> nodes = c.group == "web-rg"
                                             ? std::vector<std::string>{host_, "node-b", "node-c"}
                                             : std::vector<std::string>{"node-b", host_};
        states(c.group, nodes, c.states);
        LogCapture log;
        agt_syslog_debuglevel = 9;
        int id = 42;
        EXPECT_EQ(agt_get_rg_primary_node(c.group.c_str(), &id), 0) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
        // A vector built from a count and a text holds that text count times, so extra_online of 0
        // demands an empty error log and 1 demands exactly one message.
        EXPECT_EQ(log.texts_at(LOG_ERR),
                  std::vector<std::string>(c.extra_online,
                                           "Resource group is online on more than one node."))
            << c.what;
        std::vector<std::string> debug = log.texts_at(LOG_DEBUG);
        // Only web-rg lists node-c. The message has to appear once in each of its cases, also
        // where an online node comes before node-c, which shows that the walk goes on to the end
        // of the Nodelist.
        if (c.group == "web-rg") {
            EXPECT_EQ(
                std::count(debug.begin(), debug.end(), "node <node-c> is not in the cluster\n"), 1)
                << c.what;
        }
        // Rebuilds the closing debug line from the expected id, so the log is checked against the
        // same value as the out parameter.
        std::string found =
            c.id == -1
                ? "RG <" + c.group + "> is not online on any of its primaries\n"
                : "RG <" + c.group + "> is online on nodeid <" + std::to_string(c.id) + ">\n";
        EXPECT_EQ(std::count(debug.begin(), debug.end(), found), 1) << c.what;
    }
}

// The lookup makes sense only for a group with a single primary. Both groups are online on this
// host, so an id could be found; the test shows that the limits are checked and the call ends with
// -1 instead.
TEST_F(Primaries, GroupsThatMayHaveSeveralPrimariesAreRefused) {
    adm({"group", "create", "sc-rg", "-p", "RG_mode=Scalable", "-p", "Maximum_primaries=2", "-p",
         "Nodelist=" + host_ + ",node-b"});
    group_state("sc-rg", host_, RMX_RG_ONLINE);
    // orchadm keeps Desired_primaries at most Maximum_primaries; the store
    // itself takes any value.
    {
        auto s = store();
        std::unique_ptr<orch::Snapshot> snap;
        ASSERT_EQ(s->snapshot(&snap), 0);
        orch::GroupRec g;
        // The group record is copied into g, so it can be changed and written back after the
        // snapshot has been dropped. Only Desired_primaries differs from what was read.
        ASSERT_EQ(snap->group("web-rg", &g), 0);
        g.props["Desired_primaries"] = orch::Value::integer(2);
        snap.reset();
        ASSERT_EQ(s->apply(orch::Change{-1, {orch::PutGroup{g, false}}}, nullptr), 0);
    }
    group_state("web-rg", host_, RMX_RG_ONLINE);
    struct Case {
        const char *group;
        std::string message;
    } cases[] = {{"sc-rg", "Maximum Primaries is 2. It should be 1."},
                 {"web-rg", "Desired Primaries is 2. It should be 1."}};
    for (const auto &c : cases) {
        LogCapture log;
        int id = 42;
        EXPECT_EQ(agt_get_rg_primary_node(c.group, &id), -1) << c.group;
        EXPECT_EQ(id, -1) << c.group;
        EXPECT_EQ(log.texts_at(LOG_ERR), std::vector<std::string>{c.message}) << c.group;
    }
}

// When the configuration changes, the group is opened and examined afresh, with one info line for
// each attempt given up. With the failpoint at 4 that makes four retries and then the normal
// answer, without an error.
TEST_F(Primaries, ChangedConfigurationRestartsTheAttemptFromTheOpen) {
    group_state("web-rg", "node-b", RMX_RG_ONLINE);
    for (int n : {1, 4}) {
        LogCapture log;
        rmx_failpoint_seqid(n);
        int id = 42;
        EXPECT_EQ(agt_get_rg_primary_node("web-rg", &id), 0) << n;
        EXPECT_EQ(id, node_id("node-b")) << n;
        EXPECT_EQ(
            log.texts_at(LOG_INFO),
            std::vector<std::string>(n, "Retrying to retrieve the resource group information."))
            << n;
        EXPECT_TRUE(log.texts_at(LOG_ERR).empty()) << n;
    }
    // The primaries are checked again on the new attempt.
    adm({"group", "create", "sc-rg", "-p", "RG_mode=Scalable", "-p", "Maximum_primaries=2", "-p",
         "Nodelist=" + host_ + ",node-b"});
    LogCapture log;
    rmx_failpoint_seqid(1);
    int id = 42;
    EXPECT_EQ(agt_get_rg_primary_node("sc-rg", &id), -1);
    // Compares the whole log and not one level, because the order matters: first the retry, then
    // the refusal found on the second attempt.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Retrying to retrieve the resource group information.",
                                        "Maximum Primaries is 2. It should be 1."}));
}

TEST_F(Primaries, UnknownGroupFails) {
    LogCapture log;
    int id = 42;
    EXPECT_EQ(agt_get_rg_primary_node("no-such-rg", &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              std::vector<std::string>{std::string("Failed to open the resource group handle: ") +
                                       agt_error_string(RMX_ERR_RG) + "."});
}

/* ---------------------------------------------- network address resources */

// The group ldap-rg, online on this host, holds in this order: a logical
// host name with a literal address, a name from /etc/hosts and one that
// does not resolve; the directory server; a shared address.
class NetList : public Cluster {
   protected:
    void SetUp() override {
        Cluster::SetUp();
        if (IsSkipped())
            return;
        host_ = hostname();
        // Registered with the same HostnameList declaration the address code expects, a string
        // array. The tests on broken types leave it out or declare it with another type.
        register_type("ZELT.SharedAddress", R"("Is_Shared_address": true)", kHostnameList);
        adm({"group", "create", "ldap-rg"});
        adm({"resource", "create", "lh-a", "-g", "ldap-rg", "-t", "ZELT.LogicalHostname", "-x",
             "HostnameList=127.0.0.1,localhost," + kNoSuchHost});
        adm({"resource", "create", "ldap-rs", "-g", "ldap-rg", "-t", "ZELT.orvel", "-x",
             "Confdir_list=/srv/slapd-a"});
        adm({"resource", "create", "sa-b", "-g", "ldap-rg", "-t", "ZELT.SharedAddress", "-x",
             "HostnameList=127.0.0.2"});
        // This state is what gives the entries of the group a node id; without it they would carry
        // -1, as lh-idle does in a later test.
        group_state("ldap-rg", host_, RMX_RG_ONLINE);
        host_id_ = node_id(host_);
    }

    std::vector<Entry> expected_group() const {
        return {{"lh-a", host_id_, {ip("127.0.0.1"), ip("127.0.0.1")}},
                {"sa-b", host_id_, {ip("127.0.0.2")}}};
    }

    static constexpr const char *kHostnameList =
        R"("HostnameList": {"type": "stringarray", "default": []})";

    std::string host_;
    int32_t host_id_ = -1;
};

// The resource names no network resources of its own, so the candidates come from its group. A
// host name that does not resolve costs only its own address: two errors are logged, yet the call
// returns 0 and the other names count.
TEST_F(NetList, FromTheGroupsResourcesOnlyNetworkAddressesRemain) {
    ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    LogCapture log;
    agt_syslog_debuglevel = 9;
    ListGuard g;
    g.list = reinterpret_cast<agt_net_resource_list_t *>(0x1);  // must be overwritten
    ASSERT_EQ(agt_get_ipaddrs_to_use(table_, &g.list), 0);
    EXPECT_EQ(entries(g.list), expected_group());

    std::vector<std::string> errors = log.texts_at(LOG_ERR);
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    // rfind with start position 0 is a test for a prefix. The rest of the message is left open
    // because it carries the resolver's own text, which differs between systems.
    EXPECT_EQ(
        errors[0].rfind("Failed to retrieve the host information for " + kNoSuchHost + ": ", 0),
        0u);
    EXPECT_EQ(errors[1], "Conversion of hostnames failed.");
    EXPECT_TRUE(log.has(LOG_DEBUG, "Resource <ldap-rs> is not a network resource\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Resource <lh-a> is a network resource\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Returning <0> from get ip address to use\n"));
}

// Network_resources_used replaces the group as the source of candidates and sets their order. Each
// entry gets the node of its own group: node-b for lh-far, -1 for lh-idle whose group is online
// nowhere, this host for sa-b. The named ldap-rs is dropped because it is no network resource.
TEST_F(NetList, NamedResourcesAreTheCandidatesWhateverTheirGroup) {
    adm({"node", "add", "node-b"});
    // A node without a heartbeat is passed over when a primary is sought, so lh-far would get -1
    // instead of the id of node-b.
    beat("node-b");
    adm({"group", "create", "far-rg", "-p", "Nodelist=node-b"});
    adm({"group", "create", "idle-rg"});
    adm({"resource", "create", "lh-far", "-g", "far-rg", "-t", "ZELT.LogicalHostname", "-x",
         "HostnameList=127.0.0.3"});
    adm({"resource", "create", "lh-idle", "-g", "idle-rg", "-t", "ZELT.LogicalHostname", "-x",
         "HostnameList=127.0.0.4"});
    group_state("far-rg", "node-b", RMX_RG_ONLINE);
    adm({"resource", "create", "ldap-2", "-g", "ldap-rg", "-t", "ZELT.orvel", "-x",
         "Confdir_list=/srv/slapd-b", "-p", "Network_resources_used=lh-far,ldap-rs,lh-idle,sa-b"});
    ASSERT_EQ(load("ldap-2", "ldap-rg"), 0);
    LogCapture log;
    ListGuard g;
    ASSERT_EQ(agt_get_ipaddrs_to_use(table_, &g.list), 0);
    EXPECT_EQ(entries(g.list), (std::vector<Entry>{{"lh-far", node_id("node-b"), {ip("127.0.0.3")}},
                                                   {"lh-idle", -1, {ip("127.0.0.4")}},
                                                   {"sa-b", host_id_, {ip("127.0.0.2")}}}));
    // No error may appear, because lh-a, the one resource with an unresolvable name, is in the
    // same group but not named and so must not be examined.
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty()) << ::testing::PrintToString(log.texts());
}

TEST_F(NetList, ScalableResourceMustNameItsSharedAddresses) {
    ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    // Set after load, directly in the loaded properties. A scalable resource may not fall back on
    // its group, so the call fails although ldap-rg does contain usable addresses.
    sp()->scalable = 1;
    LogCapture log;
    ListGuard g;
    EXPECT_EQ(agt_get_ipaddrs_to_use(table_, &g.list), -1);
    EXPECT_EQ(g.list, nullptr);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "INTERNAL ERROR: No SharedAddress resources were specified for property "
                  "Network_resources_used for a scalable resource.."});
}

// Callers have to cope with two results that both mean no addresses. With no candidate names the
// list pointer is null; with candidates of which none qualifies it points to a list with a count
// of 0 and null entries. Both return 0.
TEST_F(NetList, TheTwoEmptyForms) {
    // No candidate at all: a null list.
    StrArray none({});
    for (agt_strarray_t *names : {(agt_strarray_t *)nullptr, none.get()}) {
        LogCapture log;
        agt_syslog_debuglevel = 1;
        agt_net_resource_list_t *list = reinterpret_cast<agt_net_resource_list_t *>(0x1);
        EXPECT_EQ(agt_get_ipaddrs_from_rlist(names, &list), 0);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"There were no resources found\n"});
    }

    // Candidates, none of them a network address resource: an empty list.
    adm({"group", "create", "plain-rg"});
    adm({"resource", "create", "ldap-p", "-g", "plain-rg", "-t", "ZELT.orvel", "-x",
         "Confdir_list=/srv/slapd-p"});
    ASSERT_EQ(load("ldap-p", "plain-rg"), 0);
    {
        ListGuard g;
        ASSERT_EQ(agt_get_ipaddrs_to_use(table_, &g.list), 0);
        ASSERT_NE(g.list, nullptr);
        EXPECT_EQ(g.list->num_entries, 0);
        EXPECT_EQ(g.list->entries, nullptr);
    }
    {
        ListGuard g;
        ASSERT_EQ(agt_get_ipaddrs_from_rg("plain-rg", &g.list), 0);
        ASSERT_NE(g.list, nullptr);
        EXPECT_EQ(g.list->num_entries, 0);
    }
    // Both out values stay as they were.
    LogCapture log;
    agt_service_ip_t *array = reinterpret_cast<agt_service_ip_t *>(0x1);
    int count = 42;
    // Returns 0 although nothing was found, logs an error and writes neither out value. A caller
    // must therefore set the pointer and the count before the call to recognise this outcome.
    EXPECT_EQ(agt_get_all_ip_for_r(table_, &array, &count), 0);
    EXPECT_EQ(array, reinterpret_cast<agt_service_ip_t *>(0x1));
    EXPECT_EQ(count, 42);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              std::vector<std::string>{"No network resources found for resource."});
}

// An unknown resource is logged as an error and passed over, an existing one of another kind only
// shows in the debug log. Neither spoils the list: sa-b, last in line, is still delivered with
// return value 0.
TEST_F(NetList, CandidatesThatCannotBeUsedAreSkipped) {
    StrArray names({"no-such-rs", "ldap-rs", "sa-b"});
    LogCapture log;
    agt_syslog_debuglevel = 9;
    ListGuard g;
    ASSERT_EQ(agt_get_ipaddrs_from_rlist(names.get(), &g.list), 0);
    EXPECT_EQ(entries(g.list), (std::vector<Entry>{{"sa-b", host_id_, {ip("127.0.0.2")}}}));
    EXPECT_EQ(log.texts_at(LOG_ERR),
              std::vector<std::string>{std::string("Failed to retrieve the resource handle: ") +
                                       agt_error_string(RMX_ERR_RSRC) + "."});
    EXPECT_TRUE(log.has(LOG_DEBUG, "Resource <ldap-rs> is not a network resource\n"));
}

// Here a candidate is a network resource but its HostnameList cannot be read. Unlike an unknown
// resource or an unresolved name, this makes the call return -1 with a null list, even though sa-b
// had already been added.
TEST_F(NetList, NetworkResourceWithoutUsableHostNamesFailsTheWholeList) {
    // Both claim to be logical host names: one declares no HostnameList,
    // the other declares it as a text, whose value word is no list.
    register_type("ZELT.NoList", R"("Is_Logical_hostname": true)", "");
    register_type("ZELT.TextList", R"("Is_Logical_hostname": true)",
                  R"("HostnameList": {"type": "string", "default": "127.0.0.9"})");
    adm({"resource", "create", "lh-nolist", "-g", "ldap-rg", "-t", "ZELT.NoList"});
    adm({"resource", "create", "lh-text", "-g", "ldap-rg", "-t", "ZELT.TextList"});
    struct Case {
        const char *resource;
        std::string message;
    } cases[] = {
        {"lh-nolist", std::string("Failed to retrieve the resource property HostnameList: ") +
                          agt_error_string(RMX_ERR_PROP) + "."},
        {"lh-text", "INTERNAL ERROR: Extension property HostnameList has type code 0, not 4."},
    };
    for (const auto &c : cases) {
        // The entry built before the failure is released with the list.
        StrArray names({"sa-b", c.resource});
        LogCapture log;
        agt_net_resource_list_t *list = reinterpret_cast<agt_net_resource_list_t *>(0x1);
        EXPECT_EQ(agt_get_ipaddrs_from_rlist(names.get(), &list), -1) << c.resource;
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(
            log.texts_at(LOG_ERR),
            (std::vector<std::string>{c.message, "Failed to get host names from the resource."}))
            << c.resource;
    }
}

TEST_F(NetList, HostNamesLongerThanTheHostFieldAreRefused) {
    const std::string longname = std::string(300, 'h');
    adm({"resource", "create", "lh-long", "-g", "ldap-rg", "-t", "ZELT.LogicalHostname", "-x",
         "HostnameList=" + longname + ",127.0.0.5"});
    StrArray names({"lh-long"});
    LogCapture log;
    ListGuard g;
    ASSERT_EQ(agt_get_ipaddrs_from_rlist(names.get(), &g.list), 0);
    EXPECT_EQ(entries(g.list), (std::vector<Entry>{{"lh-long", host_id_, {ip("127.0.0.5")}}}));
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "Host name " + longname.substr(0, 64) + "... is longer than 255 characters.",
                  "Conversion of hostnames failed."}));
}

// After a sequence error the walk must not append again what it already holds. Whether it is hit
// once or three times, lh-a and sa-b appear once each, and the log shows exactly as many retries.
TEST_F(NetList, ChangedConfigurationReexaminesTheCandidateWithoutADuplicate) {
    StrArray names({"ldap-rs", "lh-a", "sa-b"});
    for (int n : {1, 3}) {
        LogCapture log;
        rmx_failpoint_seqid(n);
        ListGuard g;
        ASSERT_EQ(agt_get_ipaddrs_from_rlist(names.get(), &g.list), 0) << n;
        EXPECT_EQ(entries(g.list), expected_group()) << n;
        EXPECT_EQ(log.count("Retrying to retrieve the resource information."), n);
    }
}

TEST_F(NetList, ChangesFromAnotherProcessNeverDuplicateAnEntry) {
    // A real change raises the generation at any point of the walk: between
    // a candidate's Type and its HostnameList or Group, inside the search
    // for its group's primary.
    ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    // Makes 29 changes, for i from 2 to 30, with a pause after each so that they spread over many
    // list builds. The path of orchadm follows the script in the argument list, which is how sh
    // passes it in as $0. A failed change ends the script with status 1.
    std::string script =
        "i=2; while [ $i -le 30 ]; do \"$0\" resource set ldap-rs -p "
        "Thorough_probe_interval=$i || exit 1; sleep 0.05; i=$((i+1)); done";
    std::string adm_path = orchtest::bin("orchadm");
    const char *args[] = {"/bin/sh", "-c", script.c_str(), adm_path.c_str(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char **>(args), environ),
              0);
    LogCapture log;
    int builds = 0, retries = 0, status = 0;
    bool running = true;
    while (running) {
        // With WNOHANG, waitpid returns 0 while the child is still running. The check stands
        // before the build, so one more list is built after the last change, and status is final
        // once the loop ends.
        running = waitpid(child, &status, WNOHANG) == 0;
        // Cleared on each pass so that the counts added to retries below belong to this build
        // alone.
        log.clear();
        ListGuard g;
        ASSERT_EQ(agt_get_ipaddrs_to_use(table_, &g.list), 0);
        ++builds;
        ASSERT_EQ(entries(g.list), expected_group()) << "after " << builds << " builds";
        retries += log.count("Retrying to retrieve the resource information.") +
                   log.count("Retrying to retrieve the resource group information.") +
                   log.count("Retrying to retrieve the resource type information.");
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without a single retry no change would have met a build in progress, and the comparisons
    // above would say nothing about concurrent changes.
    EXPECT_GT(retries, 0);
    RecordProperty("builds", builds);
    RecordProperty("retries", retries);
}

// Covers the entry point that takes a group name: one retry when the group changes, then its
// failures. A null or unknown name sets the list to null and logs an error. A null list pointer
// returns -1 silently, which is why three failing calls leave two messages.
TEST_F(NetList, FromAGroup) {
    {
        LogCapture log;
        agt_syslog_debuglevel = 9;
        rmx_failpoint_seqid(1);
        ListGuard g;
        ASSERT_EQ(agt_get_ipaddrs_from_rg("ldap-rg", &g.list), 0);
        EXPECT_EQ(entries(g.list), expected_group());
        EXPECT_EQ(log.count("Retrying to retrieve the resource group information."), 1);
        EXPECT_TRUE(log.has(LOG_DEBUG, "Returning <0> from get ip from rg <ldap-rg>\n"));
    }
    LogCapture log;
    agt_net_resource_list_t *list = reinterpret_cast<agt_net_resource_list_t *>(0x1);
    EXPECT_EQ(agt_get_ipaddrs_from_rg(nullptr, &list), -1);
    EXPECT_EQ(list, nullptr);
    list = reinterpret_cast<agt_net_resource_list_t *>(0x1);
    EXPECT_EQ(agt_get_ipaddrs_from_rg("no-such-rg", &list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(agt_get_ipaddrs_from_rg("ldap-rg", nullptr), -1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{"INTERNAL ERROR: Failed to retrieve host names: Null "
                                        "argument passed for resource group name.",
                                        std::string("Failed to retrieve the resource group "
                                                    "handle: ") +
                                            agt_error_string(RMX_ERR_RG) + "."}));
}

// The logical host name flag takes precedence: a type that sets both flags counts as
// AGT_NET_LOGICAL_HOSTNAME. A resource with neither flag gives AGT_NET_OTHER, which is a
// successful answer and not an error.
TEST_F(NetList, KindOfAResource) {
    register_type("ZELT.Both", R"("Is_Logical_hostname": true, "Is_Shared_address": true)", "");
    adm({"resource", "create", "both-r", "-g", "ldap-rg", "-t", "ZELT.Both"});
    struct Case {
        const char *resource;
        agt_net_resource_type_t kind;
    } cases[] = {{"lh-a", AGT_NET_LOGICAL_HOSTNAME},
                 {"sa-b", AGT_NET_SHARED_ADDRESS},
                 {"both-r", AGT_NET_LOGICAL_HOSTNAME},
                 {"ldap-rs", AGT_NET_OTHER}};
    for (const auto &c : cases) {
        rmx_handle_t *h = nullptr;
        ASSERT_EQ(rmx_resource_open(c.resource, nullptr, &h), 0);
        agt_net_resource_type_t kind = AGT_NET_UNKNOWN;
        EXPECT_EQ(agt_get_net_resource_type(h, &kind), 0) << c.resource;
        EXPECT_EQ(kind, c.kind) << c.resource;
        // A change met on the resource is the caller's to retry.
        rmx_failpoint_seqid(1);
        // Preset to a value other than the expected one, so the test sees that AGT_NET_UNKNOWN is
        // written along with the return value -2. This reader does not retry by itself; its caller
        // has to open the resource again.
        kind = AGT_NET_OTHER;
        EXPECT_EQ(agt_get_net_resource_type(h, &kind), -2) << c.resource;
        EXPECT_EQ(kind, AGT_NET_UNKNOWN) << c.resource;
        rmx_resource_close(h);
    }
}

TEST_F(NetList, NullArgumentsOfTheResourceReadersAreInternalErrors) {
    rmx_handle_t *h = nullptr;
    ASSERT_EQ(rmx_resource_open("lh-a", nullptr, &h), 0);
    LogCapture log;
    agt_net_resource_type_t kind = AGT_NET_OTHER;
    EXPECT_EQ(agt_get_net_resource_type(nullptr, &kind), -1);
    EXPECT_EQ(agt_get_net_resource_type(h, nullptr), -1);
    // Filled with bogus values to prove that the entry is emptied before the handle is checked. A
    // caller may thus release or inspect the entry after a failure without meeting stale pointers.
    agt_net_resource_t e = {reinterpret_cast<char *>(0x1), 7, 7, reinterpret_cast<uint32_t *>(0x1)};
    EXPECT_EQ(agt_get_ipaddrs_from_r(nullptr, &e), -1);
    EXPECT_EQ(e.name, nullptr);
    EXPECT_EQ(e.nodeid, -1);
    EXPECT_EQ(e.num_ip, 0);
    EXPECT_EQ(e.ip_list, nullptr);
    EXPECT_EQ(agt_get_ipaddrs_from_r(h, nullptr), -1);
    // This call and the two further ones with null arguments below return -1 without logging, so
    // only the first four failing calls account for the messages expected at the end.
    EXPECT_EQ(agt_get_ipaddrs_to_use(nullptr, nullptr), -1);
    agt_net_resource_list_t *list = reinterpret_cast<agt_net_resource_list_t *>(0x1);
    EXPECT_EQ(agt_get_ipaddrs_to_use(nullptr, &list), -1);
    EXPECT_EQ(list, nullptr);
    StrArray names({"lh-a"});
    EXPECT_EQ(agt_get_ipaddrs_from_rlist(names.get(), nullptr), -1);
    rmx_resource_close(h);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Failed to retrieve the resource type name: Network resource "
                  "handle is null.",
                  "INTERNAL ERROR: Failed to get the resource type name: No space allocated for "
                  "the return buffer.",
                  "INTERNAL ERROR: Cannot retrieve hostnames: NULL resource handle .",
                  "INTERNAL ERROR: No memory allocated for the network resource."}));
}

// The entries are flattened in list order: two addresses from lh-a and one from sa-b make three
// elements. Each name is the dotted form of the address, not the configured host name, so
// localhost shows as 127.0.0.1.
TEST_F(NetList, AllAddressesInOneArray) {
    ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    LogCapture log;
    agt_syslog_debuglevel = 1;
    agt_service_ip_t *array = nullptr;
    int count = 0;
    ASSERT_EQ(agt_get_all_ip_for_r(table_, &array, &count), 0);
    ASSERT_EQ(count, 3);
    const char *want[] = {"127.0.0.1", "127.0.0.1", "127.0.0.2"};
    for (int k = 0; k < count; ++k) {
        EXPECT_STREQ(array[k].name, want[k]) << k;
        EXPECT_EQ(array[k].addr, ip(want[k])) << k;
    }
    // The array belongs to the caller and is released with free, unlike the resource lists, which
    // have a release function of their own.
    free(array);
    EXPECT_EQ(log.texts_at(LOG_DEBUG),
              (std::vector<std::string>{
                  "Found 3 IPs for this service entry", "Service IP #0 name = 127.0.0.1.",
                  "Service IP #1 name = 127.0.0.1.", "Service IP #2 name = 127.0.0.2."}));

    // Without a place for the array or its size nothing is built (and so
    // nothing is lost).
    log.clear();
    count = 42;
    EXPECT_EQ(agt_get_all_ip_for_r(table_, nullptr, &count), -1);
    EXPECT_EQ(count, 42);
    array = nullptr;
    EXPECT_EQ(agt_get_all_ip_for_r(table_, &array, nullptr), -1);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Cannot list the addresses of the resource; No space allocated "
                  "for the address array.",
                  "INTERNAL ERROR: Cannot list the addresses of the resource; No space allocated "
                  "for the address count."}));

    // A failed build is reported as such.
    log.clear();
    sp()->scalable = 1;
    // The text is the same as for a resource without any addresses, but there the call returns 0
    // and here -1. Only the last message is compared, since the failed build logs its own reason
    // first.
    EXPECT_EQ(agt_get_all_ip_for_r(table_, &array, &count), -1);
    EXPECT_EQ(log.texts_at(LOG_ERR).back(), "No network resources found for resource.");
}

/* ------------------------------------------------------ release and dump */

TEST(NetListDump, ReleaseTakesEveryForm) {
    EXPECT_EQ(agt_free_net_resource_list(nullptr), 0);
    // Allocated with calloc because the function frees the list structure itself. Zeroed memory is
    // the form with no entries and a null entry pointer.
    auto *empty =
        static_cast<agt_net_resource_list_t *>(calloc(1, sizeof(agt_net_resource_list_t)));
    EXPECT_EQ(agt_free_net_resource_list(empty), 0);
}

TEST(NetListDump, DumpShowsEveryEntryAndItsAddresses) {
    uint32_t a[] = {ip("0.0.1.2"), ip("127.0.0.1")};
    agt_net_resource_t e[] = {{const_cast<char *>("lh-a"), 3, 2, a}, {nullptr, -1, 0, nullptr}};
    agt_net_resource_list_t list = {e, 2};
    // The count claims two entries but there is no array. The dump has to test the pointer before
    // it walks the entries, and reports the contradiction as an extra line.
    agt_net_resource_list_t broken = {nullptr, 2};
    agt_net_resource_list_t none = {nullptr, 0};
    struct Case {
        const char *what;
        const agt_net_resource_list_t *list;
        std::vector<std::string> lines;
    } cases[] = {
        {"null", nullptr, {"NULL value passed to network resource print\n"}},
        {"no entries",
         &none,
         {"Net Resource List contains <0> entries:\n", "\tThe Net Resource List is NULL"}},
        {"count without entries",
         &broken,
         {"Net Resource List contains <2> entries:\n", "\tThe Net Resource List is NULL",
          "ERROR: The number of Net Resources is <2> but list is NULL!\n"}},
        {"two entries",
         &list,
         {"Net Resource List contains <2> entries:\n", "[0]\tName <lh-a>\tNodeId <3>\tNumIP <2>:\n",
          "\t\t\t<258>\t<0.0.1.2>\n", "\t\t\t<2130706433>\t<127.0.0.1>\n",
          "[1]\tName <NULL>\tNodeId <-1>\tNumIP <0>:\n", "\t\t\tIP list is NULL\n"}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        agt_syslog_debuglevel = 2;
        agt_print_snrl(2, c.list);
        EXPECT_EQ(log.texts_at(LOG_DEBUG), c.lines) << c.what;
        // Above the debug level nothing is written.
        log.clear();
        // Level 3 is above the debug level of 2, so even the notice for a null list and the line
        // about a wrong count must stay out of the log.
        agt_print_snrl(3, c.list);
        EXPECT_TRUE(log.texts().empty()) << c.what;
    }
    // The level is a global that outlives the test, and no fixture is involved here that could
    // restore it.
    agt_syslog_debuglevel = 0;
}

}  // namespace
