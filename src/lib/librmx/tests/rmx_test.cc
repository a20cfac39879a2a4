// librmx's gets, generation, membership, status and failpoint, through the
// C interface, over a real store.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "orch_settings.h"
#include "rmx_fixture.h"
#include "rmx_testing.h"

namespace rmxtest {
namespace {

using orch::Value;
using Strings = std::vector<std::string>;

// Reads a small two-node cluster (this host with id 1, peer with id 2) through librmx's C getters
// and checks both the return code and the value of each answer. The tests open handles by name,
// change records directly in the store underneath with apply or store calls, and then ask the same
// or a new handle again. Configuration changes raise the store's generation, which older handles
// report as RMX_ERR_SEQID together with the current value, while state and status writes leave it
// alone. Values handed out belong to the handle, so they are examined before the close. The suites
// are parametrised by store backend and instantiated at the end.
class Gets : public BackendCluster {};

// Integers, booleans and enumerations all come back through an int32_t, so one table covers them.
// Nothing has been written about zeta's state or status yet, which is why the last two rows expect
// the unknown status and the offline state.
TEST_P(Gets, ResourceIntegersBooleansAndEnumerations) {
    rmx_handle_t *h = open_resource("zeta", "rg");
    struct Case {
        const char *tag;
        int32_t want;
    } cases[] = {
        {"On_off_switch", 1},
        {"Monitored_switch", 1},
        {"Failover_mode", RMX_FOMODE_HARD},
        {"Scalable", 0},
        {"Thorough_probe_interval", 60},
        {"Retry_count", 2},
        {"retry_INTERVAL", 300},  // tags ignore case
        {"START_TIMEOUT", 100},
        {"Status", RMX_STATUS_UNKNOWN},
        {"Resource_state", RMX_RS_OFFLINE},
    };
    for (const Case &c : cases) {
        // No row expects -12345, so a get that answers 0 without filling in its output fails the
        // second check.
        int32_t v = -12345;
        EXPECT_EQ(0, rmx_resource_get(h, c.tag, &v)) << c.tag;
        EXPECT_EQ(c.want, v) << c.tag;
    }
    rmx_resource_close(h);
}

// Unset texts and lists have a value too: a text reads as "" and a list as an array without items,
// neither as a null pointer. Callers can therefore print or loop over the result of a successful
// get as it is.
TEST_P(Gets, ResourceTextsAndLists) {
    rmx_handle_t *h = open_resource("zeta");
    struct Case {
        const char *tag;
        const char *want;
    } texts[] = {{"Type", "T.full"},
                 {"Group", "rg"},
                 {"Type_version", "2.5"},
                 {"Status_msg", ""},
                 {"R_description", ""}};
    for (const Case &c : texts) {
        char *s = nullptr;
        EXPECT_EQ(0, rmx_resource_get(h, c.tag, &s)) << c.tag;
        // Stops the test on a null pointer, since the tests rely on a successful get having set
        // its output.
        ASSERT_NE(nullptr, s) << c.tag;
        EXPECT_STREQ(c.want, s) << c.tag;
    }
    struct ListCase {
        const char *tag;
        Strings want;
    } lists[] = {{"Port_list", {"389/tcp", "636/tcp"}},
                 {"Resource_dependencies", {}},
                 {"Resource_dependencies_weak", {}},
                 {"Network_resources_used", {}}};
    for (const ListCase &c : lists) {
        rmx_strarray_t *a = nullptr;
        EXPECT_EQ(0, rmx_resource_get(h, c.tag, &a)) << c.tag;
        ASSERT_NE(nullptr, a) << c.tag;
        EXPECT_EQ(c.want, items(a)) << c.tag;
    }
    rmx_resource_close(h);
}

// An extension property comes as a struct whose type says which member of val to read, so each
// check looks at the type first. The lower-case "eint" shows that extension names ignore case just
// as the tags do.
TEST_P(Gets, ExtensionPropertiesCarryTheirTypeCode) {
    rmx_handle_t *h = open_resource("zeta");
    rmx_extprop_t *x = nullptr;
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "Estr", &x));
    EXPECT_EQ(RMX_PROP_STRING, x->type);
    EXPECT_STREQ("hello", x->val.val_str);  // its own value, not the default
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "eint", &x));
    EXPECT_EQ(RMX_PROP_INT, x->type);
    EXPECT_EQ(7, x->val.val_int);
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "Ebool", &x));
    EXPECT_EQ(RMX_PROP_BOOLEAN, x->type);
    EXPECT_EQ(1, x->val.val_boolean);
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "Eenum", &x));
    EXPECT_EQ(RMX_PROP_ENUM, x->type);
    EXPECT_STREQ("Beta", x->val.val_enum);
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "Elist", &x));
    EXPECT_EQ(RMX_PROP_STRINGARRAY, x->type);
    EXPECT_EQ((Strings{"a", "b"}), items(x->val.val_strarray));
    // Declared without a default and never set: a list reads empty.
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "Elistnodefault", &x));
    EXPECT_EQ(RMX_PROP_STRINGARRAY, x->type);
    EXPECT_EQ(Strings{}, items(x->val.val_strarray));
    rmx_resource_close(h);
}

// Covers the three output forms of a group get: lists, integers and a text. The group's lists keep
// an order of their own, so they are compared item by item and not as sets.
TEST_P(Gets, GroupProperties) {
    rmx_handle_t *h = open_group("rg");
    rmx_strarray_t *a = nullptr;
    ASSERT_EQ(0, rmx_resourcegroup_get(h, "Nodelist", &a));
    EXPECT_EQ((Strings{host, "peer"}), items(a));
    ASSERT_EQ(0, rmx_resourcegroup_get(h, "Resource_list", &a));
    // Creation order, not alphabetical: zeta was put into the group before alpha.
    EXPECT_EQ((Strings{"zeta", "alpha"}), items(a));
    ASSERT_EQ(0, rmx_resourcegroup_get(h, "Global_resources_used", &a));
    EXPECT_EQ(Strings{}, items(a));
    struct Case {
        const char *tag;
        int32_t want;
    } ints[] = {{"Maximum_primaries", 1},         {"Desired_primaries", 1},
                {"RG_mode", RMX_RGMODE_FAILOVER}, {"Implicit_network_dependencies", 1},
                {"Pingpong_interval", 3600},      {"Failback", 0},
                {"RG_state", RMX_RG_OFFLINE}};
    for (const Case &c : ints) {
        int32_t v = -12345;
        EXPECT_EQ(0, rmx_resourcegroup_get(h, c.tag, &v)) << c.tag;
        EXPECT_EQ(c.want, v) << c.tag;
    }
    char *s = nullptr;
    ASSERT_EQ(0, rmx_resourcegroup_get(h, "Pathprefix", &s));
    EXPECT_STREQ("", s);
    rmx_resourcegroup_close(h);
}

// T.full sets its properties explicitly, while T.bare, opened at the end, declares nothing and so
// shows the built-in default of Init_nodes.
TEST_P(Gets, TypeProperties) {
    rmx_handle_t *h = open_type("T.full");
    char *s = nullptr;
    ASSERT_EQ(0, rmx_resourcetype_get(h, "RT_basedir", &s));
    EXPECT_STREQ("/opt/full/bin", s);
    // Method names such as START are read as texts from a type. On a resource the related tags are
    // the time-outs, for example START_TIMEOUT, and are integers.
    ASSERT_EQ(0, rmx_resourcetype_get(h, "START", &s));
    EXPECT_STREQ("full_start", s);
    ASSERT_EQ(0, rmx_resourcetype_get(h, "RT_version", &s));
    EXPECT_STREQ("2.5", s);
    int32_t v = -1;
    ASSERT_EQ(0, rmx_resourcetype_get(h, "Failover", &v));
    EXPECT_EQ(1, v);
    ASSERT_EQ(0, rmx_resourcetype_get(h, "API_version", &v));
    EXPECT_EQ(2, v);
    ASSERT_EQ(0, rmx_resourcetype_get(h, "Init_nodes", &v));
    EXPECT_EQ(RMX_INIT_RG_PRIMARIES, v);
    rmx_strarray_t *a = nullptr;
    ASSERT_EQ(0, rmx_resourcetype_get(h, "Installed_nodes", &a));
    EXPECT_EQ((Strings{host, "peer"}), items(a)) << "installed on all nodes lists them";
    ASSERT_EQ(0, rmx_resourcetype_get(h, "Resource_list", &a));
    // Only resources of this very type are listed: alpha sits in the same group but is of type
    // T.bare.
    EXPECT_EQ(Strings{"zeta"}, items(a));
    rmx_resourcetype_close(h);

    h = open_type("T.bare");
    ASSERT_EQ(0, rmx_resourcetype_get(h, "Init_nodes", &v));
    EXPECT_EQ(RMX_INIT_RT_INSTALLED_NODES, v);
    rmx_resourcetype_close(h);
}

// Some cluster tags take an input between the tag and the output pointer: a node name to get an
// id, or an id to get a name.
TEST_P(Gets, Cluster) {
    rmx_handle_t *h = open_cluster();
    int32_t id = -1;
    ASSERT_EQ(0, rmx_cluster_get(h, "NodeId_Nodename", "peer", &id));
    EXPECT_EQ(2, id);
    ASSERT_EQ(0, rmx_cluster_get(h, "NodeId_Nodename", "PEER", &id)) << "node names ignore case";
    EXPECT_EQ(2, id);
    // An unknown node has its own code. RMX_ERR_INVAL is kept for malformed calls, such as a tag
    // that does not exist.
    EXPECT_EQ(RMX_ERR_NODE, rmx_cluster_get(h, "NodeId_Nodename", "ghost", &id));
    char *s = nullptr;
    ASSERT_EQ(0, rmx_cluster_get(h, "Nodename_NodeId", (int32_t)1, &s));
    // host is a std::string, so this compares characters and not addresses.
    EXPECT_EQ(host, s);
    ASSERT_EQ(0, rmx_cluster_get(h, "Cluster_name", &s));
    EXPECT_STREQ("testc", s);
    rmx_strarray_t *a = nullptr;
    ASSERT_EQ(0, rmx_cluster_get(h, "Nodes", &a));
    EXPECT_EQ((Strings{host, "peer"}), items(a));
    ASSERT_EQ(0, rmx_cluster_get(h, "Heartbeat_timeout", &id));
    EXPECT_EQ(10, id);
    rmx_cluster_close(h);

    char *name = nullptr;
    ASSERT_EQ(0, rmx_cluster_getnodename(&name));
    EXPECT_EQ(host, name);
    // No handle is involved here, so the name belongs to the caller and has to be freed, unlike
    // the texts that came from h.
    free(name);
}

// A property that the resource's type does not declare is an error of its own, different from one
// that is declared but empty. alpha, of type T.bare, shows the first for many tags; zeta shows it
// for the few names that T.full leaves out.
TEST_P(Gets, UndeclaredPropertiesAnswer15) {
    rmx_handle_t *bare = open_resource("alpha");
    rmx_handle_t *full = open_resource("zeta");
    int32_t v = -1;
    rmx_strarray_t *a = nullptr;
    rmx_extprop_t *x = nullptr;
    for (const char *tag : {"Thorough_probe_interval", "Retry_count", "Scalable", "START_TIMEOUT",
                            "MONITOR_CHECK_TIMEOUT", "Cheap_probe_interval"}) {
        // Set again in each round, so that a value written by one tag cannot hide behind the next
        // one's check.
        v = -1;
        EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(bare, tag, &v)) << tag;
        EXPECT_EQ(-1, v) << tag << ": the output is left alone";
    }
    EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(bare, "Port_list", &a));
    EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(bare, "Network_resources_used", &a));
    EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(bare, "Extension", "Estr", &x));
    EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(full, "Extension", "Paramtable_version", &x));
    EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(full, "Extension", "Enodefault", &x))
        << "an integer without default or value";
    EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(full, "MONITOR_STOP_TIMEOUT", &v));
    // Always there, with the built-in default, on a type that declares nothing.
    ASSERT_EQ(0, rmx_resource_get(bare, "Failover_mode", &v));
    EXPECT_EQ(RMX_FOMODE_NONE, v);
    char *s = nullptr;
    // Type_version is readable on any type, unlike the tags above: without a version it reads as
    // "" and succeeds.
    ASSERT_EQ(0, rmx_resource_get(bare, "Type_version", &s));
    EXPECT_STREQ("", s);
    rmx_resource_close(bare);
    rmx_resource_close(full);

    rmx_handle_t *t = open_type("T.bare");
    // Asked of the type itself, a missing version, description or method is RMX_ERR_PROP, although
    // the resource's Type_version just answered "" for the same type.
    for (const char *tag : {"RT_version", "VALIDATE", "MONITOR_CHECK", "RT_description"})
        EXPECT_EQ(RMX_ERR_PROP, rmx_resourcetype_get(t, tag, &s)) << tag;
    rmx_resourcetype_close(t);
}

// Each kind of missing object has its own code, and a failed open leaves the caller's handle
// pointer as it was. The null check after the five opens depends on h being null from the start
// and on none of them setting it.
TEST_P(Gets, BadArgumentsAndMissingObjects) {
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(RMX_ERR_RSRC, rmx_resource_open("ghost", nullptr, &h));
    // zeta exists, but in rg. Naming a group makes it part of the lookup, so the wrong group
    // counts as a missing resource.
    EXPECT_EQ(RMX_ERR_RSRC, rmx_resource_open("zeta", "other", &h)) << "not in that group";
    EXPECT_EQ(RMX_ERR_RG, rmx_resourcegroup_open("ghost", &h));
    EXPECT_EQ(RMX_ERR_RT, rmx_resourcetype_open("ghost", &h));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_resource_open(nullptr, nullptr, &h));
    EXPECT_EQ(nullptr, h);

    h = open_resource("zeta");
    int32_t v = 0;
    EXPECT_EQ(RMX_ERR_INVAL, rmx_resource_get(h, "No_such_tag", &v));
    // The arguments after the tag vary from tag to tag, so the casts give each null the pointer
    // type that this tag expects.
    EXPECT_EQ(RMX_ERR_INVAL, rmx_resource_get(h, "Retry_count", (int32_t *)nullptr));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_resource_get(h, "Status_Node", (const char *)nullptr, &v));
    EXPECT_EQ(RMX_ERR_HANDLE, rmx_resourcegroup_get(h, "Nodelist", &v)) << "a resource handle";
    EXPECT_EQ(RMX_ERR_HANDLE, rmx_resource_get(nullptr, "Retry_count", &v));
    // A refused close must leave the handle open: the close with the right function on the next
    // line still has to succeed.
    EXPECT_EQ(RMX_ERR_HANDLE, rmx_resourcegroup_close(h)) << "a handle of another kind";
    EXPECT_EQ(0, rmx_resource_close(h));
    // Closing a null handle is a successful no-op, so clean-up code needs no check before it.
    EXPECT_EQ(0, rmx_resource_close(nullptr));
    // A code the library does not know still gets some text, so the result can go straight into a
    // message.
    EXPECT_STRNE("", rmx_strerror(12345));
}

// Removing the resource also raises the generation, yet the answer is RMX_ERR_RSRC and not
// RMX_ERR_SEQID: there is no current value that could go with the latter. The output stays null
// and the handle can still be closed.
TEST_P(Gets, ResourceDeletedUnderAHandle) {
    rmx_handle_t *h = open_resource("alpha");
    apply(orch::RemoveResource{"alpha"});
    char *s = nullptr;
    EXPECT_EQ(RMX_ERR_RSRC, rmx_resource_get(h, "Type", &s));
    EXPECT_EQ(nullptr, s);
    rmx_resource_close(h);
}

// A plain TEST, because without a store there is no backend to vary. The status call takes no
// handle, so it has to find the missing cluster by itself.
TEST(NoStore, OpensAnswerNoCluster) {
    orchtest::TempRoot root;  // no store created in it
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(RMX_ERR_CLUSTER, rmx_cluster_open(&h));
    EXPECT_EQ(RMX_ERR_CLUSTER, rmx_resource_open("r", nullptr, &h));
    EXPECT_EQ(RMX_ERR_CLUSTER, rmx_resource_setstatus("r", nullptr, 0, "x"));
    EXPECT_EQ(nullptr, h);
}

// ---- values belong to the handle ----

class Ownership : public BackendCluster {};

// Takes pointers before a configuration change, makes the change and many more gets on the same
// handle, and then reads the old pointers again. Callers keep several values of one handle side by
// side, so no get may overwrite or move what an earlier one returned.
TEST_P(Ownership, ValuesStayValidAndUnchangedUntilClose) {
    rmx_handle_t *h = open_resource("zeta");
    rmx_strarray_t *before = nullptr;
    char *type = nullptr;
    ASSERT_EQ(0, rmx_resource_get(h, "Port_list", &before));
    ASSERT_EQ(0, rmx_resource_get(h, "Type", &type));
    orch::ResourceRec r = resource("zeta");
    // Changing a record means reading it whole, editing the copy and putting it back; the false in
    // PutResource says that the resource must exist already.
    r.props["Port_list"] = Value::list({"1/udp"});
    apply(orch::PutResource{r, false});
    rmx_strarray_t *after = nullptr;
    ASSERT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "Port_list", &after));
    EXPECT_EQ(Strings{"1/udp"}, items(after));
    EXPECT_EQ((Strings{"389/tcp", "636/tcp"}), items(before)) << "an earlier value is its own copy";
    // Many more values: the earlier ones must not move or be reused.
    std::vector<char *> texts;
    // 500 values are enough to make growing storage reallocate several times. If the handle kept
    // its values in a buffer that moves, the earlier pointers would dangle and the loop below
    // would read freed memory.
    for (int i = 0; i < 500; ++i) {
        char *s = nullptr;
        ASSERT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "Group", &s));
        texts.push_back(s);
    }
    for (char *s : texts)
        EXPECT_STREQ("rg", s);
    EXPECT_STREQ("T.full", type);
    rmx_extprop_t *x = nullptr;
    ASSERT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "Extension", "Elist", &x));
    EXPECT_EQ((Strings{"a", "b"}), items(x->val.val_strarray));
    rmx_resource_close(h);
}

// ---- generation ----

class Generation : public BackendCluster {};

// RMX_ERR_SEQID is a notice rather than a failure: the output is filled with the new value, here 5
// in place of 2. Reopening is what clears it, since a handle is measured against the generation at
// which it was opened.
TEST_P(Generation, HandleOpenedBeforeAChangeAnswersSeqidWithTheNewValue) {
    rmx_handle_t *h = open_resource("zeta");
    int32_t v = 0;
    ASSERT_EQ(0, rmx_resource_get(h, "Retry_count", &v));
    EXPECT_EQ(2, v);
    orch::ResourceRec r = resource("zeta");
    r.props["Retry_count"] = Value::integer(5);
    apply(orch::PutResource{r, false});

    ASSERT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "Retry_count", &v));
    EXPECT_EQ(5, v);
    EXPECT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "On_off_switch", &v)) << "every later get";
    rmx_resource_close(h);

    // The new handle starts at the current generation, so the same value now comes with 0.
    h = open_resource("zeta");
    ASSERT_EQ(0, rmx_resource_get(h, "Retry_count", &v));
    EXPECT_EQ(5, v);
    rmx_resource_close(h);
}

// The generation belongs to the whole store, not to single objects. Adding the node "third" makes
// handles of a group, a type and the cluster answer RMX_ERR_SEQID, even where the value asked for
// is unchanged, as with the group's Nodelist.
TEST_P(Generation, AnyConfigurationChangeCountsForEveryHandle) {
    rmx_handle_t *g = open_group("rg");
    rmx_handle_t *t = open_type("T.bare");
    rmx_handle_t *c = open_cluster();
    apply(orch::PutNode{{3, "third", false, 0}, true});
    rmx_strarray_t *a = nullptr;
    ASSERT_EQ(RMX_ERR_SEQID, rmx_resourcegroup_get(g, "Nodelist", &a));
    EXPECT_EQ((Strings{host, "peer"}), items(a));
    ASSERT_EQ(RMX_ERR_SEQID, rmx_resourcetype_get(t, "Installed_nodes", &a));
    // T.bare is installed on all nodes, so its list is worked out from the present nodes and grows
    // with them.
    EXPECT_EQ((Strings{host, "peer", "third"}), items(a));
    int32_t id = 0;
    ASSERT_EQ(RMX_ERR_SEQID, rmx_cluster_get(c, "NodeId_Nodename", "third", &id));
    EXPECT_EQ(3, id);
    rmx_resourcegroup_close(g);
    rmx_resourcetype_close(t);
    rmx_cluster_close(c);
}

// Both handles are opened before any of the writes, and their later gets must answer 0 with the
// new values. State and status change all the time in a running cluster; if they raised the
// generation, callers would be told to reopen for nothing.
TEST_P(Generation, StateAndStatusWritesDoNotRaiseIt) {
    int64_t gen = generation();
    rmx_handle_t *h = open_resource("zeta", "rg");
    rmx_handle_t *g = open_group("rg");
    ASSERT_EQ(0, rmx_resource_setstatus("zeta", "rg", RMX_STATUS_DEGRADED, "Service is degraded."));
    ASSERT_EQ(0, store->heartbeat(host, orch::now()));
    // peer needs a fresh heartbeat, as otherwise its group state would answer RMX_ERR_MEMBER and
    // its resource state would read offline, whatever is written below.
    ASSERT_EQ(0, store->heartbeat("peer", orch::now()));
    ASSERT_EQ(0, store->set_resource_state("zeta", "peer", RMX_RS_ONLINE));
    ASSERT_EQ(0, store->set_group_state("rg", "peer", RMX_RG_ONLINE));
    EXPECT_EQ(gen, generation());

    int32_t v = -1;
    ASSERT_EQ(0, rmx_resource_get(h, "Status", &v));
    EXPECT_EQ(RMX_STATUS_DEGRADED, v);
    ASSERT_EQ(0, rmx_resource_get(h, "Status_Node", host.c_str(), &v));
    EXPECT_EQ(RMX_STATUS_DEGRADED, v);
    ASSERT_EQ(0, rmx_resource_get(h, "Status_Node", "peer", &v));
    EXPECT_EQ(RMX_STATUS_UNKNOWN, v) << "status is per node";
    char *msg = nullptr;
    ASSERT_EQ(0, rmx_resource_get(h, "Status_msg", &msg));
    EXPECT_STREQ("Service is degraded.", msg);
    ASSERT_EQ(0, rmx_resource_get(h, "Resource_state_Node", "peer", &v));
    EXPECT_EQ(RMX_RS_ONLINE, v);
    // The form without a node means this host. Only peer's state was written, so this one is still
    // offline.
    ASSERT_EQ(0, rmx_resource_get(h, "Resource_state", &v));
    EXPECT_EQ(RMX_RS_OFFLINE, v);
    ASSERT_EQ(0, rmx_resourcegroup_get(g, "RG_state_Node", "peer", &v));
    EXPECT_EQ(RMX_RG_ONLINE, v);
    rmx_resource_close(h);
    rmx_resourcegroup_close(g);
}

// Records read once are kept for as long as the generation stays; another
// store at the very same generation holds other records all the same.
TEST_P(Generation, AnotherStoreAtTheSameGenerationIsReadAfresh) {
    rmx_handle_t *h = open_resource("zeta");
    int32_t v = 0;
    // This first read brings the records of the first store into this process, so that there is
    // something stale to find later on.
    ASSERT_EQ(0, rmx_resource_get(h, "Retry_count", &v));
    EXPECT_EQ(2, v);
    rmx_resource_close(h);

    std::unique_ptr<orch::Snapshot> s;
    ASSERT_EQ(0, store->snapshot(&s));
    orch::TypeRec full, bare;
    orch::GroupRec rg;
    orch::ResourceRec zeta, alpha;
    ASSERT_EQ(0, s->type("T.full", &full));
    ASSERT_EQ(0, s->type("T.bare", &bare));
    ASSERT_EQ(0, s->group("rg", &rg));
    ASSERT_EQ(0, s->resource("zeta", &zeta));
    ASSERT_EQ(0, s->resource("alpha", &alpha));
    int64_t gen = s->generation();
    s.reset();
    // The two copies differ from the first store in one value each: a resource property and an
    // extra type parameter. Reading either one old would show that kept records were taken over
    // from the first store.
    zeta.props["Retry_count"] = Value::integer(9);
    full.params.push_back(decl("Eadded", Value::str("new"), true));

    orchtest::TempRoot other;
    std::string second_path = fresh_store(other);  // ORCH_STORE now names a second store
    std::unique_ptr<orch::Store> second;
    ASSERT_EQ(0, orch::Store::open(second_path, orch::Store::Mode::Create, &second));
    orch::Change c;
    // The nodes, types and group come before the two resources that name them, since a resource
    // with an unknown group or type is refused.
    c.ops = {orch::SetClusterProp{"Cluster_name", Value::str("testc")},
             orch::PutNode{{1, host, false, 0}, true},
             orch::PutNode{{2, "peer", false, 0}, true},
             orch::PutType{full},
             orch::PutType{bare},
             orch::PutGroup{rg, true},
             orch::PutResource{zeta, true},
             orch::PutResource{alpha, true}};
    ASSERT_EQ(0, second->apply(c, nullptr)) << orch::store_error();
    ASSERT_EQ(0, second->snapshot(&s));
    // With different numbers the generation alone would give the old records away, and the test
    // would pass without showing that stores are told apart.
    ASSERT_EQ(gen, s->generation()) << "the case needs both stores at one generation";
    s.reset();

    h = open_resource("zeta");
    ASSERT_EQ(0, rmx_resource_get(h, "Retry_count", &v));
    EXPECT_EQ(9, v);
    rmx_extprop_t *e = nullptr;
    // zeta does not set Eadded, so "new" is the default from the type's declaration. This shows
    // that the type was read afresh and not only the resource.
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "Eadded", &e)) << "the second store's type";
    EXPECT_STREQ("new", e->val.val_str);
    rmx_resource_close(h);
}

// ---- status ----

class Status : public BackendCluster {};

// The valid statuses run from 0 to 3, so 4 and -1 are the nearest values outside on either side.
// The get after the refused calls shows that none of them left a status behind.
TEST_P(Status, SetstatusRefusesBadArguments) {
    EXPECT_EQ(RMX_ERR_INVAL, rmx_resource_setstatus("zeta", "rg", 4, "x"));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_resource_setstatus("zeta", "rg", -1, "x"));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_resource_setstatus(nullptr, "rg", 0, "x"));
    EXPECT_EQ(RMX_ERR_RSRC, rmx_resource_setstatus("ghost", nullptr, 0, "x"));
    EXPECT_EQ(RMX_ERR_RSRC, rmx_resource_setstatus("zeta", "other", 0, "x"));
    rmx_handle_t *h = open_resource("zeta");
    int32_t v = -1;
    ASSERT_EQ(0, rmx_resource_get(h, "Status", &v));
    EXPECT_EQ(RMX_STATUS_UNKNOWN, v) << "nothing was stored";

    // A null message is allowed and is stored as an empty one.
    ASSERT_EQ(0, rmx_resource_setstatus("zeta", nullptr, RMX_STATUS_OK, nullptr));
    char *msg = nullptr;
    ASSERT_EQ(0, rmx_resource_get(h, "Status_msg", &msg));
    EXPECT_STREQ("", msg);
    rmx_resource_close(h);
}

// Status is kept per node, so a host that has been removed from the cluster has no place to write
// its own or read it from. Both answer RMX_ERR_MEMBER, and the get leaves its output alone.
TEST_P(Status, ThisHostMustBeANode) {
    apply(orch::RemoveNode{host});
    EXPECT_EQ(RMX_ERR_MEMBER, rmx_resource_setstatus("zeta", "rg", RMX_STATUS_OK, "up"));
    rmx_handle_t *h = open_resource("zeta");
    int32_t v = -1;
    EXPECT_EQ(RMX_ERR_MEMBER, rmx_resource_get(h, "Status", &v));
    EXPECT_EQ(-1, v);
    rmx_resource_close(h);
}

// ---- membership ----

int64_t fixed_clock() {
    return 1000000;
}

// Stops the clock at 1000000 so that the ages of heartbeats are exact: one of age 10 is written at
// 999990 and is still 10 s old when it is read, however slowly the test runs.
class Membership : public BackendCluster {
   protected:
    void SetUp() override {
        BackendCluster::SetUp();
        orch::set_clock(fixed_clock);
    }
};

// A heartbeat is fresh while its age is below the time-out and not when it equals it: with 10 s,
// an age of 9 still counts and 10 does not. With 1000 s the ages 10 and 100 count as well, but
// 5000 does not, and a node that never beat fails under both.
TEST_P(Membership, GroupStateAnswers11UnlessTheHeartbeatIsFresh) {
    struct Case {
        const char *node;
        bool beat;
        int64_t age;
        int want;       // with the default time-out of 10 s
        int want_long;  // with a time-out of 1000 s
    } cases[] = {
        {"never-beat", false, 0, RMX_ERR_MEMBER, RMX_ERR_MEMBER},
        {"fresh", true, 0, 0, 0},
        {"nine-s-old", true, 9, 0, 0},
        {"ten-s-old", true, 10, RMX_ERR_MEMBER, 0},
        {"stale", true, 100, RMX_ERR_MEMBER, 0},
        {"ancient", true, 5000, RMX_ERR_MEMBER, RMX_ERR_MEMBER},
    };
    int32_t id = 10;
    for (const Case &c : cases) {
        apply(orch::PutNode{{id++, c.node, false, 0}, true});
        if (c.beat) {
            ASSERT_EQ(0, store->heartbeat(c.node, fixed_clock() - c.age));
        }
        // Stale state left behind by a node that has since gone away.
        ASSERT_EQ(0, store->set_resource_state("zeta", c.node, RMX_RS_ONLINE));
        ASSERT_EQ(0, store->set_resource_status("zeta", c.node, RMX_STATUS_OK, "up", 1));
    }
    for (bool long_timeout : {false, true}) {
        if (long_timeout)
            apply(orch::SetClusterProp{"Heartbeat_timeout", Value::integer(1000)});
        // Opened anew in each round, since the change of the time-out raises the generation and
        // older handles would answer RMX_ERR_SEQID in place of the codes in the table.
        rmx_handle_t *r = open_resource("zeta");
        rmx_handle_t *g = open_group("rg");
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.node) + (long_timeout ? ", long time-out" : ""));
            int want = long_timeout ? c.want_long : c.want;
            // On etcd a heartbeat is the node's member key, fresh while its
            // lease lives whatever time it was given (a lease that ends is
            // etcd_lease_test's).
            if (GetParam() == Backend::Etcd)
                want = c.beat ? 0 : RMX_ERR_MEMBER;
            int32_t v = -1;
            EXPECT_EQ(want, rmx_resourcegroup_get(g, "RG_state_Node", c.node, &v));
            // A resource's state on a node answers either way; off the
            // cluster it runs nothing there.
            ASSERT_EQ(0, rmx_resource_get(r, "Resource_state_Node", c.node, &v));
            // The stored state is online for all these nodes. Without a fresh heartbeat it is
            // reported as offline, whereas the status and its message below are given as stored.
            EXPECT_EQ(want == 0 ? RMX_RS_ONLINE : RMX_RS_OFFLINE, v);
            ASSERT_EQ(0, rmx_resource_get(r, "Status_Node", c.node, &v));
            EXPECT_EQ(RMX_STATUS_OK, v);
            char *s = nullptr;
            ASSERT_EQ(0, rmx_resource_get(r, "Status_msg_Node", c.node, &s));
            EXPECT_STREQ("up", s);
        }
        rmx_resource_close(r);
        rmx_resourcegroup_close(g);
    }
}

// An unknown node is RMX_ERR_NODE for the resource's tags but RMX_ERR_MEMBER for the group's
// state, which only asks whether the node is in the cluster. The forms without a node need no
// heartbeat at all, even though this host's group state asked for by name does.
TEST_P(Membership, UnknownNodesAndLocalFormsWithoutHeartbeats) {
    rmx_handle_t *r = open_resource("zeta");
    rmx_handle_t *g = open_group("rg");
    int32_t v = -1;
    EXPECT_EQ(RMX_ERR_NODE, rmx_resource_get(r, "Status_Node", "ghost", &v));
    EXPECT_EQ(RMX_ERR_NODE, rmx_resource_get(r, "Resource_state_Node", "ghost", &v));
    EXPECT_EQ(RMX_ERR_MEMBER, rmx_resourcegroup_get(g, "RG_state_Node", "ghost", &v));
    EXPECT_EQ(RMX_ERR_MEMBER, rmx_resourcegroup_get(g, "RG_state_Node", host.c_str(), &v))
        << "this host has no heartbeat";
    // A method program on a node whose manager has not beaten yet still loads.
    EXPECT_EQ(0, rmx_resource_get(r, "Status_Node", host.c_str(), &v));
    EXPECT_EQ(RMX_STATUS_UNKNOWN, v);
    EXPECT_EQ(0, rmx_resource_get(r, "Status", &v));
    EXPECT_EQ(0, rmx_resource_get(r, "Resource_state", &v));
    EXPECT_EQ(0, rmx_resourcegroup_get(g, "RG_state", &v));
    rmx_resource_close(r);
    rmx_resourcegroup_close(g);
}

// ---- failpoint ----

class Failpoint : public BackendCluster {};

// Arms two forced answers and makes four gets. The first uses one, the failing second none, the
// third the other, and the fourth answers 0 again. The values are the real ones throughout, just
// as after a true configuration change.
TEST_P(Failpoint, NextNGetsAnswerSeqidWithTheValue) {
    rmx_handle_t *h = open_resource("zeta");
    rmx_failpoint_seqid(2);
    int32_t v = -1;
    EXPECT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "Retry_count", &v));
    EXPECT_EQ(2, v);
    rmx_extprop_t *x = nullptr;
    EXPECT_EQ(RMX_ERR_PROP, rmx_resource_get(h, "Extension", "Nope", &x))
        << "a failing get keeps its code and does not count";
    v = -1;
    EXPECT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "Retry_interval", &v));
    EXPECT_EQ(300, v);
    EXPECT_EQ(0, rmx_resource_get(h, "Retry_count", &v));
    rmx_resource_close(h);
}

// The variable is read by the started process, so it needs a program of its own. With 3 set and
// four reads, three lines show 7, the value of RMX_ERR_SEQID, and the last shows 0, each with the
// real Retry_count of 2.
TEST_P(Failpoint, FromTheEnvironment) {
    auto res =
        orchtest::run({orchtest::bin("rmxtest_reader"), "zeta", "4"}, {"ORCH_FAILPOINT_SEQID=3"});
    EXPECT_EQ(0, res.status) << res.err;
    EXPECT_EQ("7 2\n7 2\n7 2\n0 2\n", res.out);
    res = orchtest::run({orchtest::bin("rmxtest_reader"), "zeta", "2"});
    EXPECT_EQ("0 2\n0 2\n", res.out) << "off by default";
}

// ---- a method program ----

class MethodProgram : public BackendCluster {};

// A method program (-R, -T and -G) reads what is in the store, also what
// the etcd store brings along with its first reads; and what changes in
// the store while it runs reaches its next reads: the configuration as
// RMX_ERR_SEQID with the new value, its resource's state and status as
// they are now, and the group's other resource as it is now.
TEST_P(MethodProgram, ReadsWhatIsThereAndSeesWhatChanges) {
    orch::ResourceRec omega = resource("alpha");  // a group of three: two to read besides
    omega.name = "omega";
    omega.props["Type_version"] = Value::str("1");
    apply(orch::PutResource{omega, true});
    ASSERT_EQ(0, store->set_resource_status("zeta", host, RMX_STATUS_OK, "before", 1));
    ASSERT_EQ(0, store->set_resource_state("zeta", host, RMX_RS_ONLINE));
    // The directory carries the handshake with the child: it makes "ready" after its first round
    // of reads, and the test makes "go" once it has changed the store. So each round sees one
    // known set of records.
    std::string sync = root.path() + "/sync";
    ASSERT_EQ(0, mkdir(sync.c_str(), 0700));
    // Declared before the thread that fills it by reference, and read only after the join.
    orchtest::RunResult res;
    std::thread method([&] {
        res = orchtest::run({orchtest::bin("rmxtest_method"), "-R", "zeta", "-T", "T.full", "-G",
                             "rg", sync, "omega"});
    });
    bool ready = orchtest::eventually([&] { return access((sync + "/ready").c_str(), F_OK) == 0; });
    if (ready) {
        orch::ResourceRec z = resource("zeta"), a = resource("omega");
        z.ext["Estr"] = Value::str("changed");
        a.props["Type_version"] = Value::str("9");
        apply(orch::PutResource{z, false});
        apply(orch::PutResource{a, false});
        EXPECT_EQ(0, store->set_resource_status("zeta", host, RMX_STATUS_DEGRADED, "after", 2));
        EXPECT_EQ(0, store->set_resource_state("zeta", host, RMX_RS_STOPPING));
    }
    // Written even when the child was never seen ready, so that a child still waiting goes on and
    // the join does not have to sit out its time limit. The check of ready comes after the join,
    // because leaving the test with a joinable thread would end the whole process.
    orchtest::write_file(sync + "/go", "");
    method.join();
    ASSERT_TRUE(ready) << res.err;
    EXPECT_EQ(0, res.status) << res.err;
    // In the second round the reads through the old handles carry 7 with the current values, also
    // where the value is the same. The mate lines stay at 0 because the child opens that resource
    // anew in each round, and they still show the new version 9. Status goes from 0 to 3 and
    // Resource_state from 0, online, to 7, stopping.
    EXPECT_EQ(
        "RT_basedir 0 /opt/full/bin\n"
        "Type 0 T.full\n"
        "Port_list 0 389/tcp,636/tcp\n"
        "Estr 0 hello\n"
        "Status 0 0\n"
        "Status_msg 0 before\n"
        "Resource_state 0 0\n"
        "Resource_list 0 zeta,alpha,omega\n"
        "Cluster_name 0 testc\n"
        "mate 0 omega\n"
        "mate.Type 0 T.bare\n"
        "mate.Type_version 0 1\n"
        "--\n"
        "RT_basedir 7 /opt/full/bin\n"
        "Type 7 T.full\n"
        "Port_list 7 389/tcp,636/tcp\n"
        "Estr 7 changed\n"
        "Status 7 3\n"
        "Status_msg 7 after\n"
        "Resource_state 7 7\n"
        "Resource_list 7 zeta,alpha,omega\n"
        "Cluster_name 7 testc\n"
        "mate 0 omega\n"
        "mate.Type 0 T.bare\n"
        "mate.Type_version 0 9\n",
        res.out);
}

// GoogleTest runs no test of a TEST_P suite that is not instantiated, so a new suite in this file
// needs its own line here.
RMX_ON_EVERY_BACKEND(Gets);
RMX_ON_EVERY_BACKEND(Ownership);
RMX_ON_EVERY_BACKEND(Generation);
RMX_ON_EVERY_BACKEND(Status);
RMX_ON_EVERY_BACKEND(Membership);
RMX_ON_EVERY_BACKEND(Failpoint);
RMX_ON_EVERY_BACKEND(MethodProgram);

}  // namespace
}  // namespace rmxtest
