// The storage check against a real store and a mount table written by the
// test, the probe-value check, and the security test over real files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "libdsutil.h"
#include "log_capture.h"
#include "orch_settings.h"
#include "orch_test.h"

using agttest::Cluster;
using agttest::hostname;
using agttest::LogCapture;
using agttest::MountTableAt;
using agttest::StrArray;

namespace {

// Each row gives device, mount point, file system type and options. The doubled backslash puts
// \040 into the file, which stands for a space in a mount table. /srv/c, /srv/d and /srv/e are
// missing on purpose: a guard naming one of them cannot be answered from this table, so the state
// of the resource has to decide.
const char *kMounts =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "/dev/sdb1 /srv/a ext4 rw 0 0\n"
    "server:/export /srv/b nfs rw,vers=4 0 0\n"
    "/dev/sdc1 /srv/with\\040space xfs rw 0 0\n";

/* ---------------------------------------------------------- mount table */

class MountTable : public ::testing::Test {
   protected:
    // The file has to be written before MountTableAt is given its path, since the tests read the
    // table through that object.
    void SetUp() override {
        root_ = std::make_unique<orchtest::TempRoot>();
        orchtest::write_file(root_->at("/mnttab"), kMounts);
        table_ = std::make_unique<MountTableAt>(root_->at("/mnttab"));
    }
    // The table object goes first, while the file it names still exists; the temporary root that
    // holds the file goes last.
    void TearDown() override {
        table_.reset();
        root_.reset();
    }
    std::unique_ptr<orchtest::TempRoot> root_;
    std::unique_ptr<MountTableAt> table_;
};

// The function gives 0 when every path is a mount point and -1 at the first that is not. Paths are
// compared as text: /srv/a matches, while a parent, a trailing slash, other letter case or the
// device name do not. An empty list gives 0, having nothing to miss.
TEST_F(MountTable, EachPathMustBeAMountPointExactly) {
    struct Case {
        std::vector<std::string> paths;
        int result;
        std::vector<std::string> debug;
    } cases[] = {
        {{}, 0, {}},
        {{"/srv/a"}, 0, {}},
        {{"/srv/b", "/srv/a", "/"}, 0, {}},
        {{"/srv/with space"}, 0, {}},  // the table's octal escape
        {{"/srv"}, -1, {"No filesystem mounted on /srv."}},
        {{"/srv/a/"}, -1, {"No filesystem mounted on /srv/a/."}},
        {{"/SRV/A"}, -1, {"No filesystem mounted on /SRV/A."}},
        {{"/dev/sdb1"},
         -1,
         {"No filesystem mounted on /dev/sdb1."}},  // a device, not a mount point
        // The first missing one ends the test.
        {{"/srv/a", "/srv/x", "/srv/y"}, -1, {"No filesystem mounted on /srv/x."}},
    };
    for (const auto &c : cases) {
        // Named rather than temporary, because get() hands out a pointer into it that must stay
        // good during the call.
        StrArray paths(c.paths);
        LogCapture log;  // at debug level 0: the message is not a debug-level one
        EXPECT_EQ(are_all_fs_mounted(paths.get()), c.result) << ::testing::PrintToString(c.paths);
        EXPECT_EQ(log.texts_at(LOG_DEBUG), c.debug) << ::testing::PrintToString(c.paths);
        // Comparing the total with the number of debug texts shows that nothing was logged at any
        // other priority.
        EXPECT_EQ(log.texts().size(), c.debug.size());
    }
}

// A table that cannot be used gives a value above 0, so callers can tell it from the -1 for a path
// that is not mounted. The second case passes a directory: fopen can open one for reading, and
// only the read fails, which is why the message names getmntany and not fopen.
TEST_F(MountTable, TableThatCannotBeOpenedOrReadIsAFailure) {
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {root_->at("/no-such-mnttab"), "INTERNAL ERROR: fopen : No such file or directory."},
        {root_->path(), "INTERNAL ERROR: getmntany : Is a directory."},
    };
    for (const auto &c : cases) {
        MountTableAt elsewhere(c.path);
        StrArray paths({"/srv/a"});
        LogCapture log;
        EXPECT_GT(are_all_fs_mounted(paths.get()), 0) << c.path;
        EXPECT_EQ(log.texts_at(LOG_ERR), std::vector<std::string>{c.message}) << c.path;
    }
}

/* -------------------------------------------------------- storage check */

// ldap-rs of group ldap-rg (Nodelist: this host, node-b) depends on mount
// guards in several states; the mount table holds /srv/a and /srv/b.
class Storage : public Cluster {
   protected:
    // Builds two groups with the same Nodelist and one guard for each situation the check has to
    // tell apart. Groups come before their resources, and node-b is added before the Nodelists
    // name it.
    void SetUp() override {
        Cluster::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before anything uses the store.
        if (IsSkipped())
            return;
        host_ = hostname();
        orchtest::write_file(root_->at("/mnttab"), kMounts);
        mnttab_ = std::make_unique<MountTableAt>(root_->at("/mnttab"));

        adm({"node", "add", "node-b"});
        beat("node-b");
        adm({"group", "create", "ldap-rg", "-p", "Nodelist=" + host_ + ",node-b"});
        adm({"group", "create", "other-rg", "-p", "Nodelist=" + host_ + ",node-b"});
        adm({"resource", "create", "ldap-rs", "-g", "ldap-rg", "-t", "ZELT.orvel", "-x",
             "Confdir_list=/srv/a/slapd"});
        // Both points are in the mount table and no state is set, so only the table can make this
        // guard count as local.
        guard("mg-mounted", "ldap-rg", "/srv/a,/srv/b");
        guard("mg-here", "ldap-rg", "/srv/c");  // online here
        resource_state("mg-here", host_, RMX_RS_ONLINE);
        guard("mg-there", "ldap-rg", "/srv/d");  // online on node-b
        resource_state("mg-there", "node-b", RMX_RS_ONLINE);
        // One point is mounted and the other is not, which must count as not mounted. START_FAILED
        // on this host is not online either, so no node is left to hold the storage.
        guard("mg-nowhere", "ldap-rg", "/srv/a,/srv/e");
        resource_state("mg-nowhere", host_, RMX_RS_START_FAILED);
        guard("mg-other", "other-rg", "/srv/a");
        guard("mg-empty", "other-rg", "");
        // This type differs from ZELT.MountGuard only in letter case and declares the same
        // property, so a check that ignored case would take mg-case for a guard and report /srv/e.
        register_type("ZELT.mountguard", R"("Failover": true)",
                      R"("FilesystemMountPoints": {"type": "stringarray", "default": []})");
        adm({"resource", "create", "mg-case", "-g", "ldap-rg", "-t", "ZELT.mountguard", "-x",
             "FilesystemMountPoints=/srv/e"});
        adm({"resource", "create", "lh-a", "-g", "ldap-rg", "-t", "ZELT.LogicalHostname", "-x",
             "HostnameList=127.0.0.1"});
    }

    void TearDown() override {
        Cluster::TearDown();
        mnttab_.reset();
    }

    // Commas in points separate the entries of the list, so "/srv/a,/srv/b" makes two mount points
    // and an empty text makes none.
    void guard(const std::string &name, const std::string &group, const std::string &points) {
        adm({"resource", "create", name, "-g", group, "-t", "ZELT.MountGuard", "-x",
             "FilesystemMountPoints=" + points});
    }

    // Loads ldap-rs with these dependencies.
    void depend(const std::string &strong, const std::string &weak) {
        // Both lists are written each time, so an empty argument clears what the case before left
        // behind. The table is loaded afterwards because the check reads the lists from the loaded
        // table.
        adm({"resource", "set", "ldap-rs", "-p", "Resource_dependencies=" + strong, "-p",
             "Resource_dependencies_weak=" + weak});
        ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    }

    std::string host_;
    std::unique_ptr<MountTableAt> mnttab_;
};

// The table of cases fixes how several guards combine. OFFLINE and OTHER_GROUP end the check at
// once, while LOCAL and ELSEWHERE let it go on. For example mg-there, then mg-nowhere gives
// ELSEWHERE first and OFFLINE in the end; mg-nowhere, then mg-other stays OFFLINE and the message
// about the other group is not logged. ELSEWHERE outranks LOCAL, as mg-mounted, mg-here, mg-there
// shows.
TEST_F(Storage, StatusOfTheDependencies) {
    const std::string other =
        "Resource <mg-other> must be in the same resource group as <ldap-rs>.";
    struct Case {
        const char *strong;
        const char *weak;
        int status;
        std::vector<std::string> errors;  // LOG_ERR
        std::vector<std::string> infos;   // LOG_INFO
    } cases[] = {
        {"", "", AGT_MOUNTGUARD_NONE, {}, {}},
        {"lh-a", "", AGT_MOUNTGUARD_NONE, {}, {}},
        // Type names are compared exactly.
        {"mg-case", "", AGT_MOUNTGUARD_NONE, {}, {}},
        // No mount points: ignored, even in another group.
        {"mg-empty", "", AGT_MOUNTGUARD_NONE, {}, {}},
        // Another group, before its mount points are looked at.
        {"mg-other", "", AGT_MOUNTGUARD_OTHER_GROUP, {other}, {}},
        // Mounted here: whatever its state.
        {"mg-mounted", "", AGT_MOUNTGUARD_LOCAL, {}, {}},
        {"mg-here", "", AGT_MOUNTGUARD_LOCAL, {}, {}},
        {"mg-there", "", AGT_MOUNTGUARD_ELSEWHERE, {}, {}},
        {"mg-nowhere",
         "",
         AGT_MOUNTGUARD_OFFLINE,
         {},
         {"Resource mg-nowhere is not online anywhere."}},
        {"mg-there,mg-nowhere",
         "",
         AGT_MOUNTGUARD_OFFLINE,
         {},
         {"Resource mg-nowhere is not online anywhere."}},
        {"mg-mounted,mg-here,mg-there", "", AGT_MOUNTGUARD_ELSEWHERE, {}, {}},
        // The first that decides ends the check: later ones are not examined.
        {"mg-nowhere,mg-other",
         "",
         AGT_MOUNTGUARD_OFFLINE,
         {},
         {"Resource mg-nowhere is not online anywhere."}},
        // Weak dependencies are tested like strong ones, after them.
        {"", "mg-there", AGT_MOUNTGUARD_ELSEWHERE, {}, {}},
        {"mg-mounted", "mg-other", AGT_MOUNTGUARD_OTHER_GROUP, {other}, {}},
        {"mg-nowhere",
         "mg-other",
         AGT_MOUNTGUARD_OFFLINE,
         {},
         {"Resource mg-nowhere is not online anywhere."}},
        {"mg-there",
         "mg-nowhere",
         AGT_MOUNTGUARD_OFFLINE,
         {},
         {"Resource mg-nowhere is not online anywhere."}},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.strong) + " / " + c.weak;
        depend(c.strong, c.weak);
        // Opened after depend(), so that only messages of the check itself are compared.
        LogCapture log;
        // A mark: the expected status can only be there if the check wrote it.
        int status = 42;
        EXPECT_EQ(agt_mountguard_check(table_, &status), 0) << what;
        EXPECT_EQ(status, c.status) << what;
        EXPECT_EQ(log.texts_at(LOG_ERR), c.errors) << what;
        EXPECT_EQ(log.texts_at(LOG_INFO), c.infos) << what;
    }
    // Absent lists are passed over.
    depend("mg-there", "mg-nowhere");
    // Only the loaded table is changed, not the store. With the weak list gone mg-nowhere is no
    // longer seen, and the result drops from OFFLINE to the ELSEWHERE of mg-there; with both lists
    // gone nothing is left to test and it is NONE.
    sp()->resource_dependencies_weak = nullptr;
    int status = 42;
    EXPECT_EQ(agt_mountguard_check(table_, &status), 0);
    EXPECT_EQ(status, AGT_MOUNTGUARD_ELSEWHERE);
    sp()->resource_dependencies = nullptr;
    EXPECT_EQ(agt_mountguard_check(table_, &status), 0);
    EXPECT_EQ(status, AGT_MOUNTGUARD_NONE);
}

// The same situation as mg-there, a point not mounted here and the guard online on node-b, but the
// group may not run on node-b. The answer is therefore OFFLINE instead of ELSEWHERE.
TEST_F(Storage, OnlyTheGroupsOtherNodesCount) {
    // mg-solo is online on node-b, which is not in solo-rg's Nodelist.
    adm({"group", "create", "solo-rg", "-p", "Nodelist=" + host_});
    guard("mg-solo", "solo-rg", "/srv/c");
    resource_state("mg-solo", "node-b", RMX_RS_ONLINE);
    adm({"resource", "create", "ldap-solo", "-g", "solo-rg", "-t", "ZELT.orvel", "-x",
         "Confdir_list=/srv/c/slapd", "-p", "Resource_dependencies=mg-solo"});
    ASSERT_EQ(load("ldap-solo", "solo-rg"), 0);
    LogCapture log;
    int status = 42;
    EXPECT_EQ(agt_mountguard_check(table_, &status), 0);
    EXPECT_EQ(status, AGT_MOUNTGUARD_OFFLINE);
    EXPECT_EQ(log.texts_at(LOG_INFO),
              std::vector<std::string>{"Resource mg-solo is not online anywhere."});
}

// The deciding guard is the last one, in the weak list, so the final pass must have walked both
// lists to reach OFFLINE.
TEST_F(Storage, ChangedConfigurationStartsANewPass) {
    depend("mg-there,mg-mounted", "mg-nowhere");
    LogCapture log;
    // Set after depend(), when the loading is already done, so that it is there for the check
    // itself.
    rmx_failpoint_seqid(1);
    int status = 42;
    // The steady clock is not moved by changes of the system time, so the measured pause cannot be
    // falsified by them.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(agt_mountguard_check(table_, &status), 0);
    // A pause before the new pass.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
    EXPECT_EQ(status, AGT_MOUNTGUARD_OFFLINE);
    // One message only, although the check starts over: a pass that was given up must not leave a
    // second copy.
    EXPECT_EQ(log.texts_at(LOG_INFO),
              std::vector<std::string>{"Resource mg-nowhere is not online anywhere."});
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
}

// On failure the caller's status must keep its old value, so the 42 has to survive every case. The
// dependencies are chosen to need both sources: mg-mounted is answered from the mount table, and
// mg-there, whose point is not mounted, needs the nodes of the group.
TEST_F(Storage, FailuresLeaveTheStatusUntouched) {
    depend("mg-mounted,mg-there", "");
    struct Case {
        const char *what;
        std::string mnttab;      // empty: the good one
        bool drop_nodelist;      // the table's group part has no Nodelist
        const char *dependency;  // replaces the table's dependencies when set
        std::string message;
    } cases[] = {
        {"no mount table", root_->at("/gone"), false, nullptr,
         "INTERNAL ERROR: fopen : No such file or directory."},
        {"unreadable mount table", root_->path(), false, nullptr,
         "INTERNAL ERROR: getmntany : Is a directory."},
        {"no Nodelist", "", true, nullptr, "INTERNAL ERROR: nodelist is null."},
        {"no such dependency", "", false, "no-such-rs",
         std::string("Failed to retrieve the resource handle: ") + agt_error_string(RMX_ERR_RSRC) +
             "."},
    };
    for (const auto &c : cases) {
        // Lives for one round of the loop, so a bad mount table does not reach the cases after it.
        std::unique_ptr<MountTableAt> tab;
        if (!c.mnttab.empty())
            tab = std::make_unique<MountTableAt>(c.mnttab);
        // The table's own pointers are kept here and put back at the end of the round. Otherwise
        // the table would be left with a null Nodelist, or with a dependency list that dies
        // together with replaced.
        agt_strarray_t *nodes = table_->rg_props->nodelist;
        agt_strarray_t *deps = sp()->resource_dependencies;
        // Built in every round, but put into the table only when the case names a dependency.
        StrArray replaced({c.dependency ? c.dependency : ""});
        if (c.drop_nodelist)
            table_->rg_props->nodelist = nullptr;
        if (c.dependency)
            sp()->resource_dependencies = replaced.get();
        LogCapture log;
        int status = 42;
        EXPECT_EQ(agt_mountguard_check(table_, &status), AGT_MOUNTGUARD_FAILED) << c.what;
        EXPECT_EQ(status, 42) << c.what;
        EXPECT_EQ(log.texts_at(LOG_ERR), std::vector<std::string>{c.message}) << c.what;
        table_->rg_props->nodelist = nodes;
        sp()->resource_dependencies = deps;
    }
    LogCapture log;
    int status = 42;
    // The two calls differ in which argument is null, and each has its own message; the order of
    // the texts below is the order of the calls.
    EXPECT_EQ(agt_mountguard_check(nullptr, &status), 18);
    EXPECT_EQ(agt_mountguard_check(table_, nullptr), 18);
    EXPECT_EQ(status, 42);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Cannot check the storage dependencies: NULL property table "
                  "passed.",
                  "INTERNAL ERROR: Cannot check the storage dependencies: NULL status passed."}));
}

TEST_F(Cluster, MountPointsOfAnotherKindAreRefusedNotMisread) {
    // A re-registration that declares the mount points as one text: its
    // value word must not be taken for a list.
    std::string file = root_->at("/reg/mg-text.json");
    // The type keeps the name ZELT.MountGuard, so the check does take the resource for a guard and
    // gets as far as reading the property. Only the declared kind differs.
    orchtest::write_file(file, R"({"resource_type": "ZELT.MountGuard", "RT_basedir": "/opt/mg",
        "methods": {"START": "s", "STOP": "t"},
        "extension_properties": {"FilesystemMountPoints": {"type": "string", "default": "/srv/a"}}})");
    adm({"type", "register", file});
    adm({"group", "create", "ldap-rg"});
    // No mount points are given, so the declared default, the text /srv/a, is what the property
    // holds.
    adm({"resource", "create", "mg-text", "-g", "ldap-rg", "-t", "ZELT.MountGuard"});
    adm({"resource", "create", "ldap-rs", "-g", "ldap-rg", "-t", "ZELT.orvel", "-x",
         "Confdir_list=/srv/a/slapd", "-p", "Resource_dependencies=mg-text"});
    ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    LogCapture log;
    int status = 42;
    // The kind is an error and not an empty list: ignoring the guard would give a status, while
    // here the status keeps its 42.
    EXPECT_EQ(agt_mountguard_check(table_, &status), 18);
    EXPECT_EQ(status, 42);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: Extension property FilesystemMountPoints has type code 0, not "
                  "4."});
}

/* --------------------------------------------------------- probe values */

TEST(ProbeValues, IntervalTimesRetriesMustFitTheRetryInterval) {
    // The rule is interval times count at most retry_interval, with 0 for accepted and 1 for
    // refused. 60 x 5 = 300 fits 300, 60 x 6 = 360 does not.
    struct Case {
        int32_t interval, count, retry_interval;
        int result;
    } cases[] = {
        {60, 5, 300, 0},  // equal is accepted
        {60, 6, 300, 1},
        {60, 0, 0, 0},
        {1, 1, 0, 1},
        // 65536 x 65536 wraps to 0 in 32 bits.
        {65536, 65536, 300, 1},
        {INT32_MAX, 2, INT32_MAX, 1},
        {INT32_MAX, 1, INT32_MAX, 0},
    };
    for (const auto &c : cases) {
        // Everything is zeroed and only the three numbers and the links to them are filled in, so
        // the check may rely on nothing else in the table.
        agt_sysdef_props_t s{};
        s.thorough_probe_interval = c.interval;
        s.retry_count = c.count;
        s.retry_interval = c.retry_interval;
        agt_r_props_t r{};
        r.sysdef_props = &s;
        agt_ptable_t t{};
        t.r_props = &r;
        LogCapture log;
        // The product needs more than 32 bits. INT32_MAX x 2 is 4294967294, which as a signed
        // 32-bit value would be -2 and would seem to fit.
        EXPECT_EQ(agt_validate_probe_values(&t), c.result)
            << c.interval << " x " << c.count << " vs " << c.retry_interval;
        // A refusal is silent; the caller learns of it from the result alone.
        EXPECT_TRUE(log.texts().empty());
    }
    LogCapture log;
    // A null table gives the same 1 as values that do not fit, so only the log message tells the
    // two apart.
    EXPECT_EQ(agt_validate_probe_values(nullptr), 1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: Cannot validate the probe values: NULL property table passed."});
}

/* ------------------------------------------------------- security mode */

class Security : public ::testing::Test {
   protected:
    // The answer is logged as a debug line, so the level is raised for these tests.
    void SetUp() override {
        root_ = std::make_unique<orchtest::TempRoot>();
        agt_syslog_debuglevel = 9;
    }
    // The level is a global of the library and outlives the fixture; left at 9 it would add debug
    // lines to the logs that later tests compare.
    void TearDown() override {
        agt_syslog_debuglevel = 0;
        root_.reset();
    }
    std::unique_ptr<orchtest::TempRoot> root_;
};

// The first line whose first word is Security, in any letter case, and that has a value decides.
// Only "off" means insecure; every other value, even "no" or 0, means secure. Without such a line
// the answer is 0.
TEST_F(Security, FirstSecurityLineDecides) {
    // A read takes at most 1023 characters: the rest of a longer line is
    // examined as a line of its own.
    const std::string pad1023(1023, 'x'), pad1020(1020, 'x');
    // The padded cases turn on the 1023 limit. 1023 x's fill one read, so " Security on" starts
    // the next and counts. 1020 x's leave room for a space and "Se"; the next read starts with
    // "curity on", which is no keyword, and the answer stays 0.
    struct Case {
        const char *what;
        std::string text;
        int secure;
    } cases[] = {
        {"on", "Security on\n", 1},
        {"off in other cases", "security OFF\n", 0},
        {"words after the second are ignored", "Security off and more\n", 0},
        {"a tab between the words", "\tSECURITY\ton\n", 1},
        {"any other value", "Security no\n", 1},
        {"a number", "Security 0\n", 1},
        {"a bare keyword is passed over", "Security\nSecurity on\n", 1},
        {"the first of two", "Security on\nSecurity off\n", 1},
        {"the first of two, reversed", "Security off\nSecurity on\n", 0},
        {"other directives", "Port 389\nSecurityLevel on\n#Security on\n", 0},
        {"empty file", "", 0},
        {"no final newline", "Port 389\nSecurity on", 1},
        {"the rest of a long line", pad1023 + " Security on\n", 1},
        {"a long line cut inside the keyword", pad1020 + " Security on\n", 0},
    };
    for (const auto &c : cases) {
        // The index of the case names the file, so each has its own. c has to be a reference for
        // this: the address of a copy would not lie inside cases.
        std::string path = root_->at(std::string("/conf/") + std::to_string(&c - cases));
        orchtest::write_file(path, c.text);
        LogCapture log;
        agt_syslog_debuglevel = 9;
        int secure = 42;
        EXPECT_EQ(agt_ns_is_secure(path.c_str(), &secure), 0) << c.what;
        EXPECT_EQ(secure, c.secure) << c.what;
        // The whole log is compared, so the result line must be the only one.
        EXPECT_EQ(log.texts(),
                  std::vector<std::string>{"Service with config file <" + path + "> is " +
                                           (c.secure ? "secure" : "insecure") + "\n"})
            << c.what;
    }
}

// Unlike the storage check, a failure here does write the answer: -1 is returned and secure
// becomes 0.
TEST_F(Security, FileThatCannotBeReadFails) {
    // Kept in a variable because the case below stores only its c_str() pointer.
    std::string missing = root_->at("/no-such.conf");
    struct Case {
        const char *what;
        const char *path;
        std::vector<std::string> errors;
    } cases[] = {
        {"missing",
         missing.c_str(),
         {"File " + missing + " is not readable: No such file or directory."}},
        // Opens, but every read fails: no message of its own.
        {"a directory", root_->path().c_str(), {}},
        {"null path",
         nullptr,
         {"INTERNAL ERROR: Cannot tell the security mode; Configuration file name is null."}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        int secure = 42;
        EXPECT_EQ(agt_ns_is_secure(c.path, &secure), -1) << c.what;
        EXPECT_EQ(secure, 0) << c.what;
        EXPECT_EQ(log.texts(), c.errors) << c.what;
    }
    std::string path = root_->at("/on.conf");
    orchtest::write_file(path, "Security on\n");
    LogCapture log;
    // The file itself is good, so the null answer pointer is the only reason left to fail.
    EXPECT_EQ(agt_ns_is_secure(path.c_str(), nullptr), -1);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "INTERNAL ERROR: Cannot tell the security mode; No space allocated for the "
                  "answer."});
}

}  // namespace
