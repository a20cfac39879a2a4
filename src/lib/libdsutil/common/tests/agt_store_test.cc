// agt_initialize against a real cluster store in a private node directory:
// configurations made with orchadm, loaded through the real librmx.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libdsutil.h"
#include "log_capture.h"
#include "orch_settings.h"
#include "orch_test.h"
#include "rmx_testing.h"
#include "store.h"

using agttest::LogCapture;

// Handed to posix_spawn further down, which takes the environment as an argument, so that the
// writer shell and the orchadm it runs see the same settings as this process.
extern char **environ;

namespace {

// Copies the list, so the result outlives the table. A null list and an empty one both give an
// empty vector; a test that cares which it is must look at the pointer or the count itself.
std::vector<std::string> items(const agt_strarray_t *l) {
    std::vector<std::string> out;
    if (l == nullptr)
        return out;
    for (uint32_t i = 0; i < l->count; ++i)
        out.emplace_back(l->items[i]);
    return out;
}

// The buffer starts as zeros and gethostname is told one byte less than its size, so the text
// stays terminated even when the name is cut.
std::string hostname() {
    char buf[1025] = {0};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// An argument vector that outlives the table pointing into it.
class Argv {
   public:
    // The pointers are taken only after words_ has its final contents, because they point into its
    // strings. A copied Argv would still point into the original's words, so load keeps each one
    // behind a unique_ptr.
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        // Ends the vector with a null, as main's argv does. argc() therefore counts words_, not
        // ptrs_, which has one element more.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return (int)words_.size(); }
    char **argv() { return ptrs_.data(); }

   private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// A registration in the JSON form that orchadm reads, for types that lack
// what ZELT.orvel declares: only the time-outs a resource must have.
const char *kBareType = R"({
  "resource_type": "%s",
  "RT_basedir": "/opt/bare/bin",
  "methods": {"START": "bare_start", "STOP": "bare_stop"},
  "system_properties": {%s},
  "extension_properties": {%s}
})";
// A bare list of JSON members without braces: register_bare puts it between the braces of
// "system_properties" in kBareType.
const char *kTimeouts =
    R"("START_TIMEOUT": {"default": 60}, "STOP_TIMEOUT": {"default": 60},
       "MONITOR_STOP_TIMEOUT": {"default": 60})";

// Gives each test its own store holding the type ZELT.orvel, the group ldap-rg and the resource
// ldap-rs. Tests change the configuration through orchadm, a separate process, and then read it
// back in this process with load, sp and ep. The table belongs to the fixture, but the three
// handles, the failpoint and the debug level are globals of the process, so they outlast a single
// load and have to be put back.
class AgtStore : public ::testing::Test {
   protected:
    void SetUp() override {
        // The skip returns from SetUp before root_ exists. TearDown still runs after it, with
        // table_ null.
        if (access(orchtest::bin("orchadm").c_str(), X_OK) != 0)
            GTEST_SKIP() << "orchadm is not built";
        // The order matters from here on: the root comes first, then the store in it, then the
        // type and the group that the resource names. The heartbeat comes last because beat opens
        // only a store that exists.
        root_ = std::make_unique<orchtest::TempRoot>();
        adm({"init"});
        adm({"type", "register", ORVEL_REGISTRATION, "-b", root_->at("/opt/orvel/bin")});
        adm({"group", "create", "ldap-rg"});
        adm({"resource", "create", "ldap-rs", "-g", "ldap-rg", "-t", "ZELT.orvel", "-x",
             "Confdir_list=/srv/slapd-a"});
        beat();
    }

    // Runs before the members are destroyed, so the table is released while the argument vectors
    // and the root still exist. The failpoint and the debug level are reset because they would
    // otherwise carry over into the next test in this process.
    void TearDown() override {
        agt_cleanup(table_);
        table_ = nullptr;
        rmx_failpoint_seqid(0);
        agt_syslog_debuglevel = 0;
    }

    // A fatal assertion leaves only the function it stands in. After a refused command the test is
    // marked failed, but a calling test body goes on with its next line.
    static void adm(std::vector<std::string> args) {
        args.insert(args.begin(), orchtest::bin("orchadm"));
        orchtest::RunResult r = orchtest::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // This node's heartbeat, as its resource group manager would write it:
    // the "_Node" reads answer only for a node in the cluster.
    static void beat() {
        // The store is open just for this one write; leaving the function closes it through the
        // unique_ptr.
        std::unique_ptr<orch::Store> s;
        ASSERT_EQ(orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s), 0)
            << orch::store_error();
        // The stamp is the current time and grows old: one written 60 seconds back puts the node
        // outside the cluster. A test that runs for long has to call beat again.
        ASSERT_EQ(s->heartbeat(hostname(), orch::now()), 0) << orch::store_error();
    }

    // Writes the registration to a file named after the type and registers it. The three texts
    // fill the placeholders of kBareType in order; with the default extprops the extension section
    // is an empty object.
    void register_bare(const std::string &type, const char *sysprops = kTimeouts,
                       const char *extprops = "") {
        // Holds the whole registration, so the property texts plus the template must stay under
        // 2048 characters; snprintf would cut a longer one and leave broken JSON.
        char text[2048];
        snprintf(text, sizeof text, kBareType, type.c_str(), sysprops, extprops);
        std::string file = root_->at("/reg/" + type + ".json");
        orchtest::write_file(file, text);
        adm({"type", "register", file});
    }

    // Runs agt_initialize as the program PROG of RES in GROUP of TYPE with
    // the extra words; the table lands in table_.
    int load(std::vector<std::string> extra = {}, const std::string &res = "ldap-rs",
             const std::string &type = "ZELT.orvel", const std::string &group = "ldap-rg",
             const std::string &prog = "orvel_svc_start") {
        // Laid out as the framework calls a method: the program's path, then resource, type and
        // group. The extra words follow, so "-u", "-r" and "-x" come after the names.
        std::vector<std::string> words = {
            "/opt/orvel/bin/" + prog, "-R", res, "-T", type, "-G", group};
        words.insert(words.end(), extra.begin(), extra.end());
        // Added to the earlier vectors rather than replacing them, so the words that a table
        // points into live until the test ends.
        argvs_.push_back(std::make_unique<Argv>(words));
        // The old table goes before the new load, so whatever a test took from sp() or ep()
        // earlier is no longer valid. Setting table_ to null lets the tests of failing loads check
        // that no table was handed out.
        agt_cleanup(table_);
        table_ = nullptr;
        return agt_initialize(argvs_.back()->argc(), argvs_.back()->argv(), &table_);
    }

    // These go through table_ on each call, so they follow the latest load. They do not check for
    // null, which is why tests assert that load returned 0 before using them.
    const agt_sysdef_props_t *sp() const { return table_->r_props->sysdef_props; }
    const agt_ext_props_t *ep() const { return table_->r_props->ext_props; }

    // Declared first and so destroyed last, after the argument vectors.
    std::unique_ptr<orchtest::TempRoot> root_;
    std::vector<std::unique_ptr<Argv>> argvs_;
    agt_ptable_t *table_ = nullptr;
};

// Pins a complete load of the resource that SetUp made. Only Confdir_list was given there, so the
// other property values show what the load yields for a resource left at its defaults; other tests
// compare with the same numbers.
TEST_F(AgtStore, LoadsTheResourceGroupAndType) {
    LogCapture log;
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(log.texts());
    const agt_ptable_t *t = table_;
    EXPECT_STREQ(t->r_name, "ldap-rs");
    EXPECT_STREQ(t->rg_name, "ldap-rg");
    EXPECT_STREQ(t->rt_name, "ZELT.orvel");
    EXPECT_STREQ(t->current_method, "orvel_svc_start");
    // A start program gets none of -c, -u or -g, so there is no validation in progress.
    EXPECT_EQ(t->method_opcode, AGT_OPCODE_NONE);
    EXPECT_NE(rs_handle, nullptr);
    EXPECT_NE(rg_handle, nullptr);
    EXPECT_NE(rt_handle, nullptr);

    const agt_r_props_t *r = t->r_props;
    EXPECT_EQ(r->on_off_switch, 1);
    EXPECT_EQ(r->monitored_switch, 1);
    // Nothing has set a status or started the resource yet, so both the overall and the per-node
    // values are the initial ones.
    EXPECT_EQ(r->status, RMX_STATUS_UNKNOWN);
    EXPECT_EQ(r->status_node, RMX_STATUS_UNKNOWN);
    EXPECT_EQ(r->resource_state, RMX_RS_OFFLINE);
    EXPECT_EQ(r->resource_state_node, RMX_RS_OFFLINE);

    EXPECT_EQ(sp()->cheap_probe_interval, 30);
    EXPECT_EQ(sp()->thorough_probe_interval, 60);
    EXPECT_EQ(sp()->retry_count, 2);
    EXPECT_EQ(sp()->retry_interval, 300);
    EXPECT_EQ(sp()->start_timeout, 300);
    EXPECT_EQ(sp()->stop_timeout, 300);
    EXPECT_EQ(sp()->monitor_stop_timeout, 300);
    EXPECT_EQ(sp()->failover_mode, 2);  // SOFT
    EXPECT_EQ(sp()->scalable, 0);
    EXPECT_EQ(items(sp()->resource_dependencies), std::vector<std::string>{});
    // Checked by pointer and count because items() would hide a null list. Here the list exists
    // and is empty; for a type that does not declare the property it is null.
    ASSERT_NE(sp()->network_resources_used, nullptr);
    EXPECT_EQ(sp()->network_resources_used->count, 0u);
    EXPECT_EQ(items(sp()->port_list), std::vector<std::string>{"389/tcp"});
    ASSERT_NE(sp()->ports, nullptr);
    // The text "389/tcp" becomes port 389 with protocol 6, the IP protocol number of TCP. It has
    // no host part, so has_host is 0.
    EXPECT_EQ(sp()->ports[0].port, 389);
    EXPECT_EQ(sp()->ports[0].proto, 6);
    EXPECT_EQ(sp()->ports[0].has_host, 0);

    EXPECT_EQ(items(ep()->confdir_list), std::vector<std::string>{"/srv/slapd-a"});
    EXPECT_EQ(ep()->paramtable_version, nullptr);
    EXPECT_EQ(ep()->monitor_retry_count, 4);
    EXPECT_EQ(ep()->monitor_retry_interval, 120);
    EXPECT_EQ(ep()->probe_timeout, 30);

    const agt_rg_props_t *g = t->rg_props;
    EXPECT_EQ(items(g->nodelist), std::vector<std::string>{hostname()});
    EXPECT_EQ(g->maximum_primaries, 1);
    EXPECT_EQ(g->desired_primaries, 1);
    EXPECT_EQ(items(g->resource_list), std::vector<std::string>{"ldap-rs"});
    EXPECT_EQ(g->rg_mode, 1);
    EXPECT_EQ(g->implicit_network_dependencies, 1);
    EXPECT_STREQ(g->pathprefix, "");
    EXPECT_EQ(g->pingpong_interval, 0);  // only a -g value sets it

    const agt_rt_props_t *rt = t->rt_props;
    EXPECT_STREQ(rt->svc_name, "orvel");
    EXPECT_STREQ(rt->rt_version, "1.0");
    EXPECT_EQ(std::string(rt->rt_basedir), root_->at("/opt/orvel/bin"));
    EXPECT_STREQ(rt->start_method, "orvel_svc_start");
    EXPECT_STREQ(rt->stop_method, "orvel_svc_stop");
    EXPECT_EQ(rt->failover, 1);
    EXPECT_EQ(rt->single_instance, 0);
    EXPECT_EQ(rt->api_version, 2);
    EXPECT_EQ(rt->init_nodes, RMX_INIT_RG_PRIMARIES);
    EXPECT_EQ(items(rt->installed_nodes), std::vector<std::string>{hostname()});

    EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
}

// Shows how an undeclared property looks in the table: -99 for integer extensions, null for text
// and list extensions, 0 for system integers. The value -99 keeps "not declared" apart from a real
// 0.
TEST_F(AgtStore, TypeWithoutOptionalPropertiesLoadsTheirDefaults) {
    register_bare("ZELT.bare");
    adm({"resource", "create", "bare-rs", "-g", "ldap-rg", "-t", "ZELT.bare"});
    LogCapture log;
    ASSERT_EQ(load({}, "bare-rs", "ZELT.bare"), 0) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(ep()->probe_timeout, -99);
    EXPECT_EQ(ep()->monitor_retry_count, -99);
    EXPECT_EQ(ep()->monitor_retry_interval, -99);
    EXPECT_EQ(ep()->confdir_list, nullptr);
    EXPECT_EQ(ep()->paramtable_version, nullptr);
    ASSERT_NE(sp()->port_list, nullptr);  // no value: an empty list
    EXPECT_EQ(sp()->port_list->count, 0u);
    EXPECT_EQ(sp()->ports, nullptr);
    EXPECT_EQ(sp()->network_resources_used, nullptr);
    EXPECT_EQ(sp()->thorough_probe_interval, 0);
    EXPECT_EQ(sp()->retry_count, 0);
    EXPECT_EQ(sp()->scalable, 0);
    EXPECT_EQ(sp()->failover_mode, 0);  // NONE
    EXPECT_EQ(table_->rt_props->rt_version, nullptr);
    EXPECT_STREQ(table_->rt_props->svc_name, "bare");
}

// The type leaves out MONITOR_STOP_TIMEOUT, one of the three in kTimeouts. The messages run from
// the inside out: the property, then the resource step, then the whole load.
TEST_F(AgtStore, TypeWithoutARequiredPropertyFailsTheLoad) {
    register_bare("ZELT.short",
                  R"("START_TIMEOUT": {"default": 60}, "STOP_TIMEOUT": {"default": 60})");
    adm({"resource", "create", "short-rs", "-g", "ldap-rg", "-t", "ZELT.short"});
    LogCapture log;
    EXPECT_EQ(load({}, "short-rs", "ZELT.short"), -1);
    EXPECT_EQ(table_, nullptr);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  std::string("Failed to retrieve the resource property MONITOR_STOP_TIMEOUT: ") +
                      agt_error_string(RMX_ERR_PROP) + ".",
                  "Failed to retrieve the resource information.",
                  "Failed to process the resource information."}));
}

TEST_F(AgtStore, ExtensionOfAnotherKindIsRefusedNotMisread) {
    // A list field must not take a text's pointer for a list; an integer
    // field must not take a pointer's bits for a number.
    struct Case {
        const char *type;
        const char *ext;
        // The codes in the messages are 0 for a string, 1 for an integer and 4 for a string array.
        // ZELT.odd1 declares a string where the table has a list, hence "type code 0, not 4".
        const char *message;
    } cases[] = {
        {"ZELT.odd1", R"("Confdir_list": {"type": "string", "default": "/srv/x"})",
         "INTERNAL ERROR: Extension property Confdir_list has type code 0, not 4."},
        {"ZELT.odd2", R"("Monitor_retry_count": {"type": "string", "default": "4"})",
         "INTERNAL ERROR: Extension property Monitor_retry_count has type code 0, not 1."},
        {"ZELT.odd3", R"("Paramtable_version": {"type": "stringarray", "default": ["1"]})",
         "INTERNAL ERROR: Extension property Paramtable_version has type code 4, not 0."},
    };
    // Each case has its own type and resource, so a refused one does not affect the next.
    // Comparing the whole list of errors also proves that nothing else was reported.
    for (const auto &c : cases) {
        register_bare(c.type, kTimeouts, c.ext);
        std::string res = std::string("rs-") + c.type;
        adm({"resource", "create", res, "-g", "ldap-rg", "-t", c.type});
        LogCapture log;
        EXPECT_EQ(load({}, res, c.type), -1) << c.type;
        EXPECT_EQ(
            log.texts_at(LOG_ERR),
            (std::vector<std::string>{c.message, "Failed to retrieve the resource information.",
                                      "Failed to process the resource information."}));
    }

    // Probe_timeout is read leniently: of another kind it counts as not set.
    register_bare("ZELT.odd4", kTimeouts, R"("Probe_timeout": {"type": "string", "default": "30"},
        "Paramtable_version": {"type": "enum", "values": ["v1", "v2"], "default": "v2"})");
    // Unlike the three cases above, this load has to succeed: the string "30" is not converted to
    // 30 but leaves Probe_timeout at -99, without an error.
    adm({"resource", "create", "rs-odd4", "-g", "ldap-rg", "-t", "ZELT.odd4"});
    LogCapture log;
    ASSERT_EQ(load({}, "rs-odd4", "ZELT.odd4"), 0);
    EXPECT_EQ(ep()->probe_timeout, -99);
    EXPECT_STREQ(ep()->paramtable_version, "v2");  // an enumeration is held as its text
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
}

// A name without a dot is taken whole. "a.b.c" tells the first dot from the last: cutting at the
// last would give "c", not "b.c".
TEST_F(AgtStore, ServiceNameIsWhatFollowsTheFirstDot) {
    struct Case {
        const char *type;
        const char *svc;
    } cases[] = {{"plain", "plain"}, {"a.b.c", "b.c"}};
    for (const auto &c : cases) {
        register_bare(c.type);
        std::string res = std::string("rs-") + c.type;
        adm({"resource", "create", res, "-g", "ldap-rg", "-t", c.type});
        ASSERT_EQ(load({}, res, c.type), 0) << c.type;
        EXPECT_STREQ(table_->rt_props->svc_name, c.svc);
    }
}

// The explicit empty value must replace the default "389/tcp". With a count of 0 there is no ports
// array at all, so code has to look at the count before it reads ports[0].
TEST_F(AgtStore, EmptyPortListGivesNoEntries) {
    adm({"resource", "set", "ldap-rs", "-p", "Port_list="});
    ASSERT_EQ(load(), 0);
    ASSERT_NE(sp()->port_list, nullptr);
    EXPECT_EQ(sp()->port_list->count, 0u);
    EXPECT_EQ(sp()->ports, nullptr);
}

TEST_F(AgtStore, PortListWithHostsAndSeveralItems) {
    adm({"resource", "set", "ldap-rs", "-p",
         "Port_list=localhost/389/tcp,10.1.2.3/636/tcp,53/udp"});
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(sp()->port_list->count, 3u);
    EXPECT_STREQ(sp()->ports[0].host->name, "localhost");
    EXPECT_EQ(sp()->ports[0].host->addr, htonl(0x7f000001));
    EXPECT_EQ(sp()->ports[1].port, 636);
    EXPECT_EQ(sp()->ports[1].host->addr, htonl(0x0a010203));
    // Protocol 17 is UDP. The entries keep the order of the list, and an item without a host has a
    // null host pointer.
    EXPECT_EQ(sp()->ports[2].proto, 17);
    EXPECT_EQ(sp()->ports[2].host, nullptr);
}

// orchadm accepts this list, so it is the load that refuses it. The valid first item does not save
// it: one bad item leaves the caller without a table.
TEST_F(AgtStore, InvalidPortListItemFailsTheLoad) {
    adm({"resource", "set", "ldap-rs", "-p", "Port_list=389/tcp,636"});
    LogCapture log;
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(table_, nullptr);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "This list element in System property Port_list is missing a protocol: 636.",
                  "Failed to retrieve the resource information.",
                  "Failed to process the resource information."}));
    // Nothing is left open either.
    EXPECT_EQ(rs_handle, nullptr);
    EXPECT_EQ(rg_handle, nullptr);
    EXPECT_EQ(rt_handle, nullptr);
}

TEST_F(AgtStore, FailpointMakesTheLoadStartAgainAndSucceed) {
    // The number is how many times the load is made to start over. Each round logs three errors,
    // so 1 gives three messages and 3 gives nine before the load succeeds.
    for (int n : {1, 3}) {
        LogCapture log;
        rmx_failpoint_seqid(n);
        ASSERT_EQ(load(), 0) << n;
        // Each time the type reader names the property it met the change
        // at, and the load starts again.
        std::vector<std::string> expected;
        for (int i = 0; i < n; ++i) {
            expected.push_back(
                std::string("Failed to retrieve the resource type property Single_instance: ") +
                agt_error_string(RMX_ERR_SEQID) + ".");
            expected.push_back("Failed to retrieve the resource type information.");
            expected.push_back("Retrying to retrieve the resource information.");
        }
        EXPECT_EQ(log.texts_at(LOG_ERR), expected);
        // The values are those of an undisturbed load, so the abandoned rounds left nothing behind
        // in the table.
        EXPECT_EQ(sp()->retry_count, 2);
        EXPECT_EQ(sp()->ports[0].port, 389);
        EXPECT_EQ(ep()->probe_timeout, 30);
    }
}

// Proposed values must win over the framework's even after restarts: 7 rather than the stored 2,
// and 9 rather than 30. A restart that lost them, or read the stored values over them, would show
// here.
TEST_F(AgtStore, FailpointDuringAValidationStillAppliesTheProposedValues) {
    LogCapture log;
    rmx_failpoint_seqid(2);
    ASSERT_EQ(load({"-u", "-r", "Retry_count=7", "-x", "Probe_timeout=9"}, "ldap-rs", "ZELT.orvel",
                   "ldap-rg", "orvel_validate"),
              0);
    EXPECT_EQ(log.count("Retrying to retrieve the resource information."), 2);
    EXPECT_EQ(sp()->retry_count, 7);
    EXPECT_EQ(ep()->probe_timeout, 9);
}

// A child process that a test started, ended and reaped however the test
// leaves.
class Child {
   public:
    // A failed fatal assertion returns from the test at once, so the clean-up has to be here.
    // Without it the writer would go on changing a store whose directory is about to go, and would
    // stay unreaped.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // For posix_spawn to write the new process number into.
    pid_t *pid() { return &pid_; }
    // Whether it has ended; its wait status then goes to *STATUS.
    bool ended(int *status) {
        // Zero means not started or already reaped. It must not reach waitpid, where 0 stands for
        // any child of the process group. *STATUS is left as it was in this case.
        if (pid_ <= 0)
            return true;
        // With WNOHANG waitpid returns 0 at once while the child still runs, so the caller can
        // keep loading in between.
        if (waitpid(pid_, status, WNOHANG) != pid_)
            return false;
        // Once reaped, the number may be given to another process, so it is cleared to keep the
        // destructor from killing that one.
        pid_ = 0;
        return true;
    }

   private:
    pid_t pid_ = 0;
};

// The first pair, (1, 2), is set before the writer starts because the defaults, 60 and 300, do not
// have this ratio and would fail the check below.
TEST_F(AgtStore, ChangesFromAnotherProcessNeverGiveAMixedTable) {
    // Each change sets the pair (i, 2i) in one step; a table that mixed two
    // configurations would break the pair.
    adm({"resource", "set", "ldap-rs", "-p", "Thorough_probe_interval=1", "-p",
         "Retry_interval=2"});
    // The writer pauses between changes so that whole loads fit between
    // them; the reader loads without a pause, so that changes also land in
    // the middle of loads.  Each change's messages replace the last one's,
    // so that a refused change leaves its own; the writer stops at the
    // first, with orchadm's status.
    std::string errfile = root_->at("/writer.err");
    // After "sh -c SCRIPT" the next words become $0 and $1, here the path of orchadm and the file
    // for its messages. i runs from 2 to 40, which makes 39 changes, the last being the pair (40,
    // 80). The failed command's status is saved in s first, because echo would replace $?.
    std::string script =
        "i=2; while [ $i -le 40 ]; do \"$0\" resource set ldap-rs -p "
        "Thorough_probe_interval=$i -p Retry_interval=$((i*2)) 2>\"$1\" || "
        "{ s=$?; echo \"change $i: exit status $s\" >>\"$1\"; exit $s; }; "
        "sleep 0.05; i=$((i+1)); done";
    std::string adm_path = orchtest::bin("orchadm");
    const char *args[] = {"/bin/sh",       "-c",   script.c_str(), adm_path.c_str(),
                          errfile.c_str(), nullptr};
    Child writer;
    ASSERT_EQ(
        posix_spawn(writer.pid(), "/bin/sh", nullptr, nullptr, const_cast<char **>(args), environ),
        0);
    // Reads the file when it is called, so a failure message shows what the writer had reported by
    // then.
    auto writer_says = [&] {
        std::string text = orchtest::read_file(errfile);
        std::string s = "writer: ";
        s += text.empty() ? std::string("(no messages)") : text;
        return s;
    };

    // The 39 changes take about 3 s here, and under the heaviest load
    // seen 8 s; a writer still busy after 60 s is stuck.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LogCapture log;
    int loads = 0, retries = 0, status = 0;
    bool running = true;
    while (running) {
        // Asked before the load, not after it: once the writer is found to have ended, one more
        // full load follows. That last load must see the final change, which the check for 40
        // after the loop relies on.
        running = !writer.ended(&status);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the writer still runs after 60 s and " << loads << " loads\n"
            << writer_says();
        // Repeated on each pass because the loop may run for up to a minute, long enough for the
        // heartbeat from SetUp to grow too old.
        beat();
        // Cleared so that the retries counted below, and the messages shown on failure, belong to
        // this load alone.
        log.clear();
        ASSERT_EQ(load(), 0) << "load " << loads + 1 << ": "
                             << ::testing::PrintToString(log.texts())
                             << "\nlast store error: " << orch::store_error() << "\n"
                             << writer_says();
        ++loads;
        retries += log.count("Retrying to retrieve the resource information.");
        // Values from one change, such as 20 and 40, pass. A 20 from one change with the 42 of the
        // next would fail.
        ASSERT_EQ(sp()->retry_interval, 2 * sp()->thorough_probe_interval)
            << "load " << loads
            << " mixed Thorough_probe_interval=" << sp()->thorough_probe_interval
            << " with Retry_interval=" << sp()->retry_interval;
    }
    // The loop ends only after the child was reaped, so status holds its real wait status here. A
    // writer stopped by a refused change would otherwise look like a finished one.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "after " << loads << " loads, the writer "
        << (WIFSIGNALED(status) ? "was killed by signal " : "ended with status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << "\n"
        << writer_says();
    EXPECT_EQ(sp()->thorough_probe_interval, 40);
    EXPECT_GT(loads, 2);
    // Without a single restart the test would have proved nothing about changes in the middle of a
    // load, so that counts as a failure too.
    EXPECT_GT(retries, 0) << "no change landed in the middle of any of " << loads << " loads";
    // Puts the two counts into the test report, which shows how hard a passing run really tried.
    RecordProperty("loads", loads);
    RecordProperty("retries", retries);
}

struct BadCase {
    const char *name;
    std::vector<std::string> words;
    // The first of the two errors the load must log; the second is the same for all cases.
    std::string message;
    // Found by googletest when it prints a parameter, so that reports show the case's name instead
    // of its raw bytes.
    friend void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }
};

// AgtStore already derives from ::testing::Test, so only the parameter interface is added.
class AgtStoreBadInput : public AgtStore, public ::testing::WithParamInterface<BadCase> {};

TEST_P(AgtStoreBadInput, FailsTheWholeLoadAndChangesNothing) {
    LogCapture log;
    EXPECT_EQ(load(GetParam().words, "ldap-rs", "ZELT.orvel", "ldap-rg", "orvel_validate"), -1);
    EXPECT_EQ(table_, nullptr);
    // There are two messages here, not three as for a bad value in the store: reading the resource
    // succeeded, and it is the proposed value on the command line that is refused afterwards.
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{GetParam().message,
                                        "Failed to process the resource information."}));
    EXPECT_EQ(rs_handle, nullptr);

    // The framework's configuration is what it was.
    ASSERT_EQ(load(), 0);
    // This load has no extra words and so shows the stored values. In bad_after_good the valid
    // Retry_count=5 came before the bad item, and it must not have stuck either.
    EXPECT_EQ(sp()->retry_count, 2);
    EXPECT_EQ(items(sp()->port_list), std::vector<std::string>{"389/tcp"});
    EXPECT_EQ(ep()->probe_timeout, 30);
    EXPECT_EQ(table_->rg_props->maximum_primaries, 1);
}

// The number in too_large is 2 to the 32nd plus 2. Cut to 32 bits it would become 2, which is the
// configured Retry_count, so an overflow would pass unnoticed without the message. The case names
// become part of the test names and so must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, AgtStoreBadInput,
    ::testing::Values(
        BadCase{"not_a_number",
                {"-u", "-r", "Retry_count=abc"},
                "INTERNAL ERROR: Failed to convert string abc to int."},
        BadCase{"too_large",
                {"-u", "-r", "Retry_count=4294967298"},
                "INTERNAL ERROR: Failed to convert string 4294967298 to int."},
        BadCase{"without_equals",
                {"-u", "-r", "Retry_count"},
                "INTERNAL ERROR: Invalid argument Retry_count."},
        BadCase{"port_without_protocol",
                {"-u", "-r", "Port_list=389"},
                "This list element in System property Port_list is missing a protocol: 389."},
        BadCase{"port_zero_on_create",
                {"-c", "-r", "Port_list=10.1.2.3/0/tcp"},
                "This list element in System property Port_list has an invalid port number: 0."},
        BadCase{"extension_integer",
                {"-u", "-x", "Probe_timeout=x"},
                "INTERNAL ERROR: Failed to convert string x to int."},
        BadCase{"extension_without_equals",
                {"-u", "-x", "Probe_timeout"},
                "INTERNAL ERROR: Invalid argument for extension property: Probe_timeout."},
        BadCase{"group_integer",
                {"-g", "Maximum_primaries=x"},
                "INTERNAL ERROR: Failed to convert string x to int."},
        BadCase{"bad_after_good",
                {"-u", "-r", "Retry_count=5", "-r", "Port_list=389/ftp"},
                "This list element in System property Port_list has an invalid protocol: ftp."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AgtStore, ProposedValuesOnlyForAValidation) {
    // A START program given -r keeps the framework's value.
    ASSERT_EQ(load({"-r", "Retry_count=5"}), 0);
    EXPECT_EQ(sp()->retry_count, 2);

    // Retry_count is given twice, 5 and then 6, with other options in between: the later one
    // counts. The lists given with -x replace the stored list rather than adding to it.
    ASSERT_EQ(load({"-u", "-r", "Retry_count=5", "-r", "Failover_mode=HARD", "-x",
                    "Confdir_list=/srv/b,/srv/c", "-r", "Retry_count=6"},
                   "ldap-rs", "ZELT.orvel", "ldap-rg", "orvel_validate"),
              0);
    EXPECT_EQ(table_->method_opcode, AGT_OPCODE_UPDATE_R);
    EXPECT_EQ(sp()->retry_count, 6);
    // HARD is held as 1; the other tests show SOFT as 2 and NONE as 0.
    EXPECT_EQ(sp()->failover_mode, 1);
    EXPECT_EQ(items(ep()->confdir_list), (std::vector<std::string>{"/srv/b", "/srv/c"}));
    EXPECT_EQ(sp()->thorough_probe_interval, 60);  // untouched values stay

    // Not every group value is taken from -g: Pingpong_interval is, while the proposed
    // Resource_list of x and y is ignored and the framework's list stays.
    ASSERT_EQ(load({"-g", "Pingpong_interval=600", "-g", "Resource_list=x,y"}, "ldap-rs",
                   "ZELT.orvel", "ldap-rg", "orvel_validate"),
              0);
    EXPECT_EQ(table_->method_opcode, AGT_OPCODE_UPDATE_RG);
    EXPECT_EQ(table_->rg_props->pingpong_interval, 600);
    EXPECT_EQ(items(table_->rg_props->resource_list), std::vector<std::string>{"ldap-rs"});
}

// With -c there is no resource to read yet, so only the group and the type come from the store.
// Resource fields start at zero or null, and the command line fills in what it names.
TEST_F(AgtStore, CreateValidationBuildsTheResourceFromTheCommandLine) {
    ASSERT_EQ(
        load({"-c", "-r", "Port_list=636/tcp", "-x", "Probe_timeout=10", "-r", "Retry_count=3"},
             "new-rs", "ZELT.orvel", "ldap-rg", "orvel_validate"),
        0);
    EXPECT_EQ(table_->method_opcode, AGT_OPCODE_CREATE_R);
    EXPECT_STREQ(table_->r_name, "new-rs");
    EXPECT_EQ(rs_handle, nullptr);  // the resource does not exist yet
    EXPECT_EQ(sp()->retry_count, 3);
    // The type's default of 60 is not filled in: a value missing from the command line stays 0.
    EXPECT_EQ(sp()->thorough_probe_interval, 0);
    EXPECT_EQ(sp()->ports[0].port, 636);
    EXPECT_EQ(ep()->probe_timeout, 10);
    EXPECT_EQ(ep()->monitor_retry_count, 0);  // not -99: nothing was read
    EXPECT_EQ(ep()->monitor_retry_interval, 0);
    // The group is read as it stands, so the resource being created is not in its list.
    EXPECT_EQ(items(table_->rg_props->resource_list), std::vector<std::string>{"ldap-rs"});
    EXPECT_STREQ(table_->rt_props->svc_name, "orvel");

    // Without a Port_list value the list stays null.
    ASSERT_EQ(load({"-c", "-x", "Confdir_list=/srv/x"}, "new-rs", "ZELT.orvel", "ldap-rg",
                   "orvel_validate"),
              0);
    // Null here, whereas a stored resource with an empty Port_list has a list with a count of 0.
    // Code that handles validations must cope with both.
    EXPECT_EQ(sp()->port_list, nullptr);
    EXPECT_EQ(sp()->ports, nullptr);

    LogCapture log;
    // Set after the load, because a load sets the level itself from the configuration.
    agt_syslog_debuglevel = 9;
    agt_print_ptable(9, table_);
    EXPECT_TRUE(log.has(LOG_DEBUG, "R_Name: new-rs\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Method_Opcode: Create_R\n"));
    // The first load had Retry_count=3; the 0 shows that nothing of it was carried into this
    // table.
    EXPECT_TRUE(log.has(LOG_DEBUG, "Retry_count: 0\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "ConfDirList: /srv/x\n"));
}

TEST_F(AgtStore, MissingNamesAndObjectsFailWithTheirHandleMessage) {
    struct Case {
        std::vector<std::string> words;
        std::string prefix;
    } cases[] = {
        // Seven words of values only: the group name stays null.
        {{"/opt/orvel/bin/orvel_svc_start", "-r", "A=1", "-r", "B=2", "-r", "C=3"},
         "Failed to retrieve the resource group handle: "},
        {{"p", "-R", "ldap-rs", "-T", "ZELT.orvel", "-G", "no-rg"},
         "Failed to retrieve the resource group handle: "},
        {{"p", "-R", "ldap-rs", "-T", "ZELT.none", "-G", "ldap-rg"},
         "Failed to retrieve the resource type handle: "},
        {{"p", "-R", "no-rs", "-T", "ZELT.orvel", "-G", "ldap-rg"},
         "Failed to retrieve the resource handle: "},
    };
    // These call agt_initialize directly because load supplies all three names. The first case
    // lacks all of them and reports the group, so the group is the first one looked up. In the
    // others a single name is wrong, which picks the message.
    for (auto &c : cases) {
        LogCapture log;
        Argv a(c.words);
        agt_ptable_t *t = nullptr;
        EXPECT_EQ(agt_initialize(a.argc(), a.argv(), &t), -1);
        EXPECT_EQ(t, nullptr);
        auto errors = log.texts_at(LOG_ERR);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix. The error text after it is left open, except for the closing full stop.
        EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << errors[0];
        EXPECT_EQ(errors[0].back(), '.');
    }
}

// SetUp wrote a fresh heartbeat; the one written here is a minute old and replaces it. The status
// is put straight into the store, and the load must return it as the node's last known one without
// logging an error.
TEST_F(AgtStore, NodeOutsideTheClusterStillLoadsItsLastStatus) {
    // No heartbeat for a minute: the local node is not in the cluster, yet
    // a method program run there must still load its resource.
    std::unique_ptr<orch::Store> s;
    ASSERT_EQ(orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s), 0);
    ASSERT_EQ(s->heartbeat(hostname(), orch::now() - 60), 0);
    ASSERT_EQ(s->set_resource_status("ldap-rs", hostname(), RMX_STATUS_DEGRADED, "slow", 1), 0);
    LogCapture log;
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
    EXPECT_EQ(table_->r_props->status_node, RMX_STATUS_DEGRADED);
}

TEST_F(AgtStore, IdentityAndDebugLevelOfTheLoadedProgram) {
    // The level is stored for the type, and a load of any resource of that type in this test takes
    // it over as the process's debug level.
    adm({"loglevel", "ZELT.orvel", "3"});
    LogCapture log;
    ASSERT_EQ(load({}, "ldap-rs", "ZELT.orvel", "ldap-rg", "orvel_monitor_check"), 0);
    EXPECT_EQ(agt_syslog_debuglevel, 3);
    ASSERT_FALSE(log.lines().empty());
    const auto &first = log.lines()[0];
    EXPECT_EQ(first.text, "Debug Level is agt_syslog_debuglevel <3>\n");
    // Made of the type, the group, the resource and the program's name without its directory. The
    // first line already carries it, so the identity is set before anything is logged.
    EXPECT_EQ(first.ident, "QM[ZELT.orvel,ldap-rg,ldap-rs,orvel_monitor_check]");
    EXPECT_EQ(first.facility, LOG_LOCAL7);
    EXPECT_EQ(first.priority, LOG_DEBUG);

    log.clear();
    // With the level at 3 a request for level 9 prints nothing, while the one for level 2 prints
    // the whole table.
    agt_print_ptable(9, table_);
    EXPECT_TRUE(log.lines().empty());
    agt_print_ptable(2, table_);
    EXPECT_TRUE(log.has(LOG_DEBUG, "Port_list: 389/tcp\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Svc_Name: orvel\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "RT_Version: 1.0\n"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Nodelist: " + hostname() + "\n"));
    for (const auto &l : log.lines())
        EXPECT_EQ(l.ident, "QM[ZELT.orvel,ldap-rg,ldap-rs,orvel_monitor_check]");
}

// The cut text must be the same in the log and in the stored status message: 3000 characters go
// in, and the first 2047 arrive in both.
TEST_F(AgtStore, StatusMessageIsCutTo2047Characters) {
    ASSERT_EQ(load(), 0);
    LogCapture log;
    std::string big(3000, 'm');
    EXPECT_EQ(agt_syslog_and_setstatus("ldap-rs", "ldap-rg", RMX_STATUS_DEGRADED, LOG_ERR, "%s",
                                       big.c_str()),
              0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, big.substr(0, 2047));
    EXPECT_EQ(log.lines()[0].priority, LOG_ERR);

    char *msg = nullptr;
    int32_t status = -1;
    // Uses the handle that load left open, so this reads back from the framework what the call
    // above stored.
    ASSERT_EQ(rmx_resource_get(rs_handle, "Status_msg", &msg), 0);
    ASSERT_EQ(rmx_resource_get(rs_handle, "Status", &status), 0);
    EXPECT_EQ(std::string(msg), big.substr(0, 2047));
    EXPECT_EQ(status, RMX_STATUS_DEGRADED);

    EXPECT_EQ(agt_syslog_and_setstatus("ldap-rs", "ldap-rg", RMX_STATUS_OK, LOG_INFO,
                                       "Service is online."),
              0);
    // The table holds what was read at load time, so the new status shows only after another load.
    // The message buffer still holds the last status text after it.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(table_->r_props->status, RMX_STATUS_OK);
    EXPECT_STREQ(agt_syslog_buf, "Service is online.");
    EXPECT_NE(agt_syslog_and_setstatus("no-rs", "ldap-rg", RMX_STATUS_OK, LOG_INFO, "x"), 0);
}

TEST_F(AgtStore, ExtensionPropertyFromTheFrameworkOrTheCommandLine) {
    ASSERT_EQ(load(), 0);
    rmx_extprop_t *v = nullptr;
    ASSERT_EQ(agt_get_ext_prop_from_conf("Probe_timeout", &v), 0);
    EXPECT_EQ(v->type, RMX_PROP_INT);
    EXPECT_EQ(v->val.val_int, 30);

    LogCapture log;
    agt_syslog_debuglevel = 9;
    // An unknown property is reported by the result 1 and a null pointer, with a message at debug
    // level only; the level is raised above to make it visible.
    EXPECT_EQ(agt_get_ext_prop_from_conf("No_such", &v), 1);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"<No_such> is not a resource extension property\n"});

    // The first vector has the property on its command line and must give 5 instead of the stored
    // 30. Neither -u nor -c is present, so this lookup, unlike the table, takes -x values outside
    // a validation too. The second vector has no -x, and the lookup falls back to the framework's
    // value.
    Argv with{{"p", "-R", "ldap-rs", "-T", "ZELT.orvel", "-G", "ldap-rg", "-x", "Probe_timeout=5"}};
    Argv without{{"p", "-R", "ldap-rs", "-T", "ZELT.orvel", "-G", "ldap-rg"}};
    ASSERT_EQ(agt_get_ext_prop(with.argc(), with.argv(), "Probe_timeout", RMX_PROP_INT, &v), 0);
    EXPECT_EQ(v->val.val_int, 5);
    free(v);
    ASSERT_EQ(
        agt_get_ext_prop(without.argc(), without.argv(), "Confdir_list", RMX_PROP_STRINGARRAY, &v),
        0);
    EXPECT_EQ(items(v->val.val_strarray), std::vector<std::string>{"/srv/slapd-a"});
}

TEST_F(AgtStore, CleanupClosesTheHandles) {
    ASSERT_EQ(load(), 0);
    agt_cleanup(table_);
    // Set to null so that TearDown does not release the same table again.
    table_ = nullptr;
    EXPECT_EQ(rs_handle, nullptr);
    EXPECT_EQ(rg_handle, nullptr);
    EXPECT_EQ(rt_handle, nullptr);
    // A second load in the same process opens them again.
    ASSERT_EQ(load(), 0);
    EXPECT_NE(rs_handle, nullptr);
}

}  // namespace
