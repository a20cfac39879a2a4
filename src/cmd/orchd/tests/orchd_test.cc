// orchd on one node, with real method programs (the test scripts of
// orchd_fixture.h), driven as an administrator and an agent drive it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "http_client.h"
#include "orch_settings.h"
#include "orchd_fixture.h"
#include "rmx.h"

namespace orchdtest {
namespace {

using Strings = std::vector<std::string>;

// Group g: db, app (depends on db), plain (not monitored), quiet
// (disabled) and ip, a network address resource created last.
class OneNode : public Cluster {
   protected:
    // No orchd runs when this ends: the commands here only write configuration, and each test
    // calls start() itself. That leaves a test room to set time-outs or make a method fail before
    // the daemon first looks at the group.
    void SetUp() override {
        me = local_node();
        make_cluster({me});
        ok(me, {"group", "create", "g"});
        ok(me, {"resource", "create", "db", "-g", "g", "-t", "T.test"});
        ok(me, {"resource", "create", "app", "-g", "g", "-t", "T.test", "-p",
                "Resource_dependencies=db"});
        ok(me, {"resource", "create", "plain", "-g", "g", "-t", "T.test", "-p",
                "Monitored_switch=FALSE"});
        ok(me,
           {"resource", "create", "quiet", "-g", "g", "-t", "T.test", "-p", "On_off_switch=FALSE"});
        ok(me, {"resource", "create", "ip", "-g", "g", "-t", "T.net"});
    }

    // Needs a running orchd, so call start() first. The ASSERT only leaves this helper, not the
    // calling test. The recorded calls are dropped at the end, so a later calls(me) lists just
    // what the test itself caused.
    void online() {
        ok(me, {"group", "online", "g"});
        ASSERT_EQ(RMX_RG_ONLINE, group_state("g", me));
        forget_calls(me);
    }

    Node me;
};

// The expected order for bringing g online from nothing. ip leads although it was created last,
// and app follows db because of its dependency. A monitored resource has its start followed by its
// mstart; plain has no mstart and quiet does not appear at all. Later tests also rely on there
// being six entries.
const Strings kOnlineCalls = {"net_start ip", "tt_start db",   "tt_mstart db",
                              "tt_start app", "tt_mstart app", "tt_start plain"};

TEST_F(OneNode, OnlineInDependencyOrderAndOfflineInReverse) {
    start(me);
    ok(me, {"group", "online", "g"});
    // The whole vector is compared, so a missing, repeated, extra or reordered method call fails
    // the test, not just a wrong final state.
    EXPECT_EQ(kOnlineCalls, calls(me));
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
    struct {
        const char *res;
        int32_t state;
    } want[] = {{"ip", RMX_RS_ONLINE},
                {"db", RMX_RS_ONLINE},
                {"app", RMX_RS_ONLINE},
                {"plain", RMX_RS_ONLINE_NOT_MONITORED},
                {"quiet", RMX_RS_OFFLINE}};
    for (const auto &w : want)
        EXPECT_EQ(w.state, res_state(w.res, me)) << w.res;

    forget_calls(me);
    ok(me, {"group", "offline", "g"});
    // The mirror image of the online order: a monitor is stopped before the resource it watches,
    // app goes before the db it depends on, and the address goes last. plain never had a monitor
    // started, so it has no tt_mstop.
    EXPECT_EQ((Strings{"tt_stop plain", "tt_mstop app", "tt_stop app", "tt_mstop db", "tt_stop db",
                       "net_stop ip"}),
              calls(me));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", me));
    for (const char *r : {"ip", "db", "app", "plain", "quiet"})
        EXPECT_EQ(RMX_RS_OFFLINE, res_state(r, me)) << r;
    // An administrator's offline also removes the placement. Compare
    // OneOrchdPerNodeAndAnOrderlyShutdown, where a daemon's shutdown keeps it so that the group
    // returns.
    EXPECT_EQ("", placed_on("g"));
}

TEST_F(OneNode, SwitchesOfAnOnlineGroupTakeEffect) {
    start(me);
    online();
    ok(me, {"resource", "enable", "quiet"});
    // Each change is waited for before the next is made. Issued back to back, they could be picked
    // up together, and the order of calls compared below would no longer be determined.
    ASSERT_TRUE(eventually([&] { return res_state("quiet", me) == RMX_RS_ONLINE; }));
    ok(me, {"resource", "unmonitor", "db"});
    ASSERT_TRUE(eventually([&] { return res_state("db", me) == RMX_RS_ONLINE_NOT_MONITORED; }));
    ok(me, {"resource", "disable", "app"});
    ASSERT_TRUE(eventually([&] { return res_state("app", me) == RMX_RS_OFFLINE; }));
    ok(me, {"resource", "monitor", "plain"});
    ASSERT_TRUE(eventually([&] { return res_state("plain", me) == RMX_RS_ONLINE; }));
    // unmonitor stops only the monitor and leaves db running, while disable stops app's monitor
    // and then app itself. ip and the untouched parts of the group see no call, so a switch does
    // not restart the group.
    EXPECT_EQ((Strings{"tt_start quiet", "tt_mstart quiet", "tt_mstop db", "tt_mstop app",
                       "tt_stop app", "tt_mstart plain"}),
              calls(me));
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
}

TEST_F(OneNode, StartFailureOnTheOnlyNodeLeavesTheGroupOffline) {
    start(me);
    // app sits in the middle of the order: ip and db are already up when it fails, and plain has
    // not been reached. The call list below therefore has stops for ip, db and app but nothing for
    // plain.
    set_ctl(me, "tt_start", "app", "fail");
    auto r = adm(me, {"group", "online", "g"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("did not come online: START failed for app on " + me.name))
        << r.err;
    // What had started is stopped again, the failed one included.
    EXPECT_EQ((Strings{"net_start ip", "tt_start db", "tt_mstart db", "tt_start app", "tt_stop app",
                       "tt_mstop db", "tt_stop db", "net_stop ip"}),
              calls(me));
    // app keeps START_FAILED even though its tt_stop ran afterwards, so the cause stays visible,
    // while db, which was merely backed out, reads OFFLINE.
    EXPECT_EQ(RMX_RS_START_FAILED, res_state("app", me));
    EXPECT_EQ(RMX_RS_OFFLINE, res_state("db", me));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", me));
    EXPECT_EQ("", placed_on("g"));

    // Unlike a failed stop, a failed start needs no "resource clear": once the method works again,
    // a plain online is enough.
    clear_ctl(me, "tt_start", "app", "fail");
    ok(me, {"group", "online", "g"});
    EXPECT_EQ(RMX_RS_ONLINE, res_state("app", me));
}

TEST_F(OneNode, AMethodPastItsTimeOutIsKilledWithItsProcessGroupAndFails) {
    // One second, so that the hanging start is cut off quickly. It is set before orchd starts and
    // so is in place for the first START.
    ok(me, {"resource", "set", "app", "-p", "START_TIMEOUT=1"});
    start(me);
    set_ctl(me, "tt_start", "app", "hang");
    auto r = adm(me, {"group", "online", "g"});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ(RMX_RS_START_FAILED, res_state("app", me));
    // The hanging script leaves its process group id in this file. atoi gives 0 for text that is
    // no number, which the next check catches.
    pid_t pgid = atoi(orchtest::read_file(me.dir + "/hung.app").c_str());
    // This guard must stop the test. With 1, the kill below would address -1, which means every
    // process the caller may signal, and with 0 it would address the test's own group.
    ASSERT_GT(pgid, 1);
    // Signal 0 delivers nothing and only asks whether the group -pgid still has a member. It is
    // polled because a killed process counts as existing until it has been reaped.
    EXPECT_TRUE(eventually([&] { return kill(-pgid, 0) != 0; }, 5000))
        << "the method's sleeping child outlived its time-out";
}

TEST_F(OneNode, StopFailureHoldsTheGroupUntilCleared) {
    start(me);
    online();
    // Stopping runs plain, app, db, ip. Failing db therefore leaves exactly one resource, ip,
    // still running below the failure, and the rest of the test follows what becomes of it.
    set_ctl(me, "tt_stop", "db", "fail");
    auto r = adm(me, {"group", "offline", "g"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("ERROR_STOP_FAILED on " + me.name)) << r.err;
    EXPECT_EQ(RMX_RG_ERROR_STOP_FAILED, group_state("g", me));
    EXPECT_EQ(RMX_RS_STOP_FAILED, res_state("db", me));
    EXPECT_EQ(RMX_RS_ONLINE, res_state("ip", me)) << "nothing below a failed stop is stopped";

    // A failed stop blocks a new start, since db may still be running. The refusal has to name the
    // command that lifts the block.
    r = adm(me, {"group", "online", "g"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("orchadm resource clear")) << r.err;
    usleep(600000);  // several ticks: the failure stays
    EXPECT_EQ(RMX_RG_ERROR_STOP_FAILED, group_state("g", me));

    // The clear says db is stopped; ip, which the failed stop did not
    // reach, still runs, and is stopped before the group is offline: a row
    // left ONLINE would have the next START pass it over.
    clear_ctl(me, "tt_stop", "db", "fail");
    // Forget before the clear, not after it: the clear sets off the stop of ip, and a later forget
    // could throw away the very call that is checked below.
    forget_calls(me);
    ok(me, {"resource", "clear", "db"});
    // Both states are needed. The group being OFFLINE does not by itself show that ip's row was
    // reset, and that row is what decides whether the next START runs net_start.
    auto stopped = [&] {
        return group_state("g", me) == RMX_RG_OFFLINE && res_state("ip", me) == RMX_RS_OFFLINE;
    };
    ASSERT_TRUE(eventually(stopped))
        << "g is " << group_state("g", me) << ", ip " << res_state("ip", me);
    EXPECT_EQ(RMX_RS_OFFLINE, res_state("db", me));
    // db is not stopped a second time: the clear takes the administrator's word for it. plain and
    // app were stopped before the failure and are not touched either.
    EXPECT_EQ(Strings{"net_stop ip"}, calls(me)) << "only what the failed stop left is stopped";
    forget_calls(me);
    ok(me, {"group", "online", "g"});
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
    EXPECT_EQ(kOnlineCalls, calls(me)) << "every resource starts again, ip first";
}

// A STOP that fails on what the clear stops holds the group once more:
// the address may still be up here.
TEST_F(OneNode, StopFailureAfterAClearHoldsTheGroupAgain) {
    start(me);
    online();
    set_ctl(me, "tt_stop", "db", "fail");
    EXPECT_EQ(1, adm(me, {"group", "offline", "g"}).status);
    ASSERT_EQ(RMX_RG_ERROR_STOP_FAILED, group_state("g", me));
    clear_ctl(me, "tt_stop", "db", "fail");
    // The failure is moved from db to ip before the clear, because the clear starts the stop of ip
    // at once. Set later, it could miss that stop.
    set_ctl(me, "net_stop", "ip", "fail");
    ok(me, {"resource", "clear", "db"});
    ASSERT_TRUE(eventually([&] { return res_state("ip", me) == RMX_RS_STOP_FAILED; }))
        << "ip is " << res_state("ip", me);
    // Polled separately from ip's state, since the resource's failure and the group's new state
    // need not show up in the store at the same moment.
    EXPECT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_ERROR_STOP_FAILED; }))
        << "g is " << group_state("g", me);
    EXPECT_EQ(1, adm(me, {"group", "online", "g"}).status);
    clear_ctl(me, "net_stop", "ip", "fail");
    // ip was the last resource in the stopping order, so after this clear nothing is left to stop
    // and the group can go OFFLINE.
    ok(me, {"resource", "clear", "ip"});
    ASSERT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_OFFLINE; }));
    forget_calls(me);
    ok(me, {"group", "online", "g"});
    EXPECT_EQ(kOnlineCalls, calls(me));
}

// rmx_control as the agent's fault monitor calls it.
TEST_F(OneNode, ControlRequestsOfTheAgent) {
    start(me);
    // orchd is running but g has not been brought online, so all three requests get the same
    // refusal.
    EXPECT_EQ(RMX_ERR_NOTONLINE, rmx_control("CHECK_RESTART", "g", "app"));
    EXPECT_EQ(RMX_ERR_NOTONLINE, rmx_control("RESTART", "g", "app"));
    EXPECT_EQ(RMX_ERR_NOTONLINE, rmx_control("GIVEOVER", "g", "app"));
    online();
    EXPECT_EQ(0, rmx_control("CHECK_RESTART", "g", "app"));
    // An unknown resource and an unknown group give different codes, so an agent can tell which of
    // its two names is wrong.
    EXPECT_EQ(RMX_ERR_RSRC, rmx_control("CHECK_RESTART", "g", "nosuch"));
    EXPECT_EQ(RMX_ERR_RG, rmx_control("CHECK_RESTART", "nog", "app"));

    int giveover = rmx_control("GIVEOVER", "g", "app");
    EXPECT_EQ(RMX_ERR_NOTARGET, giveover);
    EXPECT_NE(std::string::npos, std::string(rmx_strerror(giveover)).find("no other node"));
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me)) << "a refused give-over moves nothing";

    // While the restart runs (app's MONITOR_START hangs), nothing more is granted.
    ok(me, {"resource", "set", "app", "-p", "MONITOR_START_TIMEOUT=2"});
    // The two-second hang holds the restart open long enough for the check below to arrive while
    // it is still under way. It then ends by its time-out, and the restart goes on to plain.
    set_ctl(me, "tt_mstart", "app", "hang");
    EXPECT_EQ(0, rmx_control("RESTART", "g", "app"));
    // Nine calls are the six stops plus net_start ip, tt_start db and tt_mstart db. By then the
    // group is on its way up again but has not got past app's hanging tt_mstart.
    ASSERT_TRUE(eventually([&] { return calls(me).size() >= 9; }));
    EXPECT_EQ(RMX_ERR_PENDING, rmx_control("CHECK_RESTART", "g", "app"));
    ASSERT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_ONLINE; }));
    // A monitor that cannot be started does not undo the start: the group still comes ONLINE,
    // plain is started after app, and only app's own state records the failure.
    EXPECT_EQ(RMX_RS_MONITOR_FAILED, res_state("app", me));
    Strings want = {"tt_stop plain", "tt_mstop app", "tt_stop app",
                    "tt_mstop db",   "tt_stop db",   "net_stop ip"};
    // A restart is the full offline sequence followed by the full online sequence for the whole
    // group, although the agent named only app. That makes 12 calls.
    want.insert(want.end(), kOnlineCalls.begin(), kOnlineCalls.end());
    EXPECT_EQ(want, calls(me));
    // With the restart over, requests are granted again, even for app in state MONITOR_FAILED.
    EXPECT_EQ(0, rmx_control("CHECK_RESTART", "g", "app"));
}

TEST_F(OneNode, OneOrchdPerNodeAndAnOrderlyShutdown) {
    Orchd &first = start(me);
    auto second = orchtest::run({orchtest::bin("orchd")});
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos, second.err.find("already runs on this node")) << second.err;
    struct stat st;
    ASSERT_EQ(0, stat(me.dir.c_str(), &st));
    // The same st is filled again, so the mode checked next is that of the run directory. Masking
    // with 0777 drops the file type bits: 0700 means access for the owner alone.
    ASSERT_EQ(0, stat((me.dir + "/var/run/orch").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    online();
    EXPECT_EQ(0, first.terminate()) << first.log();
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", me)) << "SIGTERM takes the group offline";
    // The six stops of a normal offline. The group is read directly, without polling, since the
    // daemon must have finished them before it exits.
    EXPECT_EQ(6u, calls(me).size());
    EXPECT_FALSE(std::filesystem::exists(me.dir + "/var/run/orch/orchd.sock"));
    EXPECT_EQ(me.name, placed_on("g")) << "it stays placed here";

    // No online command is given here. The placement kept through the shutdown is what makes the
    // new daemon start the group.
    start(me);
    ASSERT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_ONLINE; }))
        << "back online when the node's orchd is";
    // -k has to wait for the daemon's shutdown to finish: the group's state is checked right after
    // it returns, without polling.
    auto k = orchtest::run({orchtest::bin("orchd"), "-k"});
    EXPECT_EQ(0, k.status) << k.err;
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", me));
    auto again = orchtest::run({orchtest::bin("orchd"), "-k"});
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.err.find("no orchd runs on this node")) << again.err;
}

// Without the node's /tmp no fault monitor could bind its socket: orchd
// makes it at start, with the mode of /tmp whatever the umask.
TEST_F(OneNode, StartMakesTheNodesTmpWhenItIsMissing) {
    std::string tmp = me.dir + "/tmp";
    std::filesystem::remove_all(tmp);
    // Restores the caller's umask however the test is left, including an early return from a
    // failed ASSERT. It must be in force before start(), because a child process inherits it. With
    // 022, a bare mkdir of mode 01777 would yield 01755.
    struct Umask {
        mode_t old = umask(022);
        ~Umask() { umask(old); }
    } keep;
    start(me);
    struct stat st;
    ASSERT_EQ(0, stat(tmp.c_str(), &st)) << tmp;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 07777 rather than 0777, so that the sticky bit is compared as well.
    EXPECT_EQ(01777u, st.st_mode & 07777);
}

// Commands that need something done on a node fail at once with one and the same message, whereas
// the configuration commands in SetUp work with no daemon.
TEST_F(OneNode, ManagerRequestsWithoutAnOrchdSaySo) {
    for (Strings args : {Strings{"group", "online", "g"}, Strings{"group", "offline", "g"},
                         Strings{"group", "switch", "g", "-n", me.name},
                         Strings{"group", "restart", "g"}, Strings{"resource", "clear", "db"}}) {
        auto r = adm(me, args);
        EXPECT_EQ(1, r.status) << args[1];
        EXPECT_EQ(
            "orchadm: no resource group manager (orchd) runs on this node: start orchd "
            "first\n",
            r.err);
    }
    EXPECT_EQ(RMX_ERR_NORGM, rmx_control("CHECK_RESTART", "g", "app"));
}

// What only the administrator can mend (no store, no cluster in it, this
// host no node of it) is exit status 4, which the service unit does not
// restart; a store that cannot be reached yet, as etcd at boot, is 1 and
// is tried again.
TEST(OrchdStart, ANodeNotSetUpExitsFourAndAStoreNotReachedYetOne) {
    // This uses no fixture, because Cluster-based tests begin with a cluster already made and
    // these cases need one that is absent or incomplete.
    orchtest::TempRoot root;
    char host[256] = {};
    // The last byte stays out of reach, so host ends in a zero even if a long name is cut short.
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    const std::string me = host;
    const std::string db = root.store();
    const std::vector<std::string> env = {"ORCH_ROOT=" + root.path(), "ORCH_STORE=" + db};
    // The ASSERT inside returns only from this lambda. The loop below wraps set_up in
    // ASSERT_NO_FATAL_FAILURE so that a failed preparation ends the test.
    auto adm = [&](Strings args) {
        args.insert(args.begin(), orchtest::bin("orchadm"));
        auto r = orchtest::run(args, env);
        ASSERT_EQ(0, r.status) << r.err;
    };
    struct Case {
        const char *what;
        std::function<void()> set_up;
        Strings argv;  // before orchd's own path
        Strings env;
        int status;
        const char *says;
    };
    const std::string store_file = root.at("/etc/orch/store");
    // The cases share one root and run in this order, which matters: the first needs a store that
    // does not exist yet, and the third creates it with init. The second clears ORCH_STORE through
    // env, so that the store file, made writable by everyone, is what orchd consults.
    const std::vector<Case> cases = {
        {"no cluster store", [] {}, {}, env, 4, "(run orchadm init)"},
        {"a store file that is not believed",
         [&] {
             std::filesystem::create_directories(root.at("/etc/orch"));
             orchtest::write_file(store_file, db + "\n");
             chmod(store_file.c_str(), 0666);
         },
         {"/usr/bin/env", "-u", "ORCH_STORE"},
         {"ORCH_ROOT=" + root.path()},
         4,
         "orchd: no cluster store: "},
        {"this host no node of the cluster",
         [&] {
             adm({"init"});
             adm({"node", "add", "other"});
             adm({"node", "remove", me});
         },
         {},
         env,
         4,
         "(orchadm node add "},
        {"etcd not answering yet",
         [] {},
         {},
         {"ORCH_ROOT=" + root.path(),
          "ORCH_STORE=etcd://127.0.0.1:" + std::to_string(orchtest::free_loopback_port())},
         1,
         "cannot reach the cluster store on etcd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.set_up());
        Strings argv = c.argv;
        argv.push_back(orchtest::bin("orchd"));
        auto r = orchtest::run(argv, c.env);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        // Whichever way the start fails, no socket may be left behind for a client to find.
        EXPECT_FALSE(std::filesystem::exists(root.at("/var/run/orch/orchd.sock")));
    }
}

TEST_F(OneNode, StatusShowsGroupsAndResources) {
    start(me);
    online();
    // Set through the agent's library call, so the test follows a status and its message from an
    // agent to the administrator's display.
    ASSERT_EQ(0, rmx_resource_setstatus("db", "g", RMX_STATUS_DEGRADED, "slow answers"));
    auto r = adm(me, {"status", "--json"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"placed_on\": \"" + me.name + "\"")) << r.out;
    r = adm(me, {"status", "g"});
    ASSERT_EQ(0, r.status) << r.err;
    // etcd names the owner too.
    EXPECT_NE(std::string::npos, r.out.find("Group g (placed on " + me.name)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("status DEGRADED \"slow answers\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Resource quiet (T.test) disabled")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("\033[")) << "no colour without a terminal";
    r = adm(me, {"status", "nog"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("orchadm: no such resource group nog\n", r.err);
}

}  // namespace
}  // namespace orchdtest
