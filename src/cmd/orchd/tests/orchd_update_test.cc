// UPDATE after a configuration change: orchd runs the type's UPDATE method
// for the resources that run on its node when their properties, or their
// group's, change, once per burst of changes and only while the group is
// settled online.  Real orchd processes and a real store; the method
// programs are the recording scripts of orchd_fixture.h.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "orchd_fixture.h"
#include "rmx.h"

namespace orchdtest {
namespace {

using Strings = std::vector<std::string>;

// Longer than orchd's quiet time before it acts on a burst, plus ticks.
constexpr useconds_t kSettleUs = 2500000;

// Matches only at the start of a call, since rfind with position 0 looks nowhere else. Order and
// repeats are kept, so callers can check both the sequence and the number of updates.
Strings updates_in(const Strings &calls) {
    Strings out;
    for (const auto &c : calls)
        if (c.rfind("tt_update ", 0) == 0)
            out.push_back(c);
    return out;
}

// Group g: db and app (T.upd, app depends on db), plain (T.test: no
// UPDATE method) and quiet (T.upd, disabled).
class Update : public Cluster {
   protected:
    void SetUp() override {
        me = local_node();
        make_cluster({me});
        ok(me, {"group", "create", "g"});
        // The starting value matters: the SameValueAgain case sets "old" once more and expects no
        // call.
        ok(me, {"resource", "create", "db", "-g", "g", "-t", "T.upd", "-p", "R_description=old"});
        ok(me, {"resource", "create", "app", "-g", "g", "-t", "T.upd", "-p",
                "Resource_dependencies=db"});
        ok(me, {"resource", "create", "plain", "-g", "g", "-t", "T.test"});
        ok(me,
           {"resource", "create", "quiet", "-g", "g", "-t", "T.upd", "-p", "On_off_switch=FALSE"});
    }

    // Drops the calls that brought the group up, so tests can compare calls(me) as a whole with
    // what their change led to. orchd must already be running.
    void online() {
        ok(me, {"group", "online", "g"});
        ASSERT_EQ(RMX_RG_ONLINE, group_state("g", me));
        forget_calls(me);
    }

    Strings updates() { return updates_in(calls(me)); }

    // Runs orchadm in the background, for changes made while it waits.
    void adm_async(const Strings &args) {
        // args is copied into the thread, since the caller's list may be gone before the thread
        // reads it. Call adm_wait() before another adm_async(): assigning to a thread that has not
        // been joined ends the program.
        bg = std::thread([this, args] { bg_result = adm(me, args); });
    }
    // bg_result is written by the background thread, so it may be read only after this join.
    orchtest::RunResult adm_wait() {
        bg.join();
        return bg_result;
    }

    void TearDown() override {
        // A failed ASSERT between adm_async() and adm_wait() leaves the thread unjoined, and
        // destroying it in that state would end the whole test program instead of failing one
        // test.
        if (bg.joinable())
            bg.join();
    }

    Node me;
    std::thread bg;
    orchtest::RunResult bg_result;
};

struct ChangeCase {
    const char *name;
    Strings change;
    // Compared with every recorded call, not just the updates, so a stop or start that should not
    // happen fails the case too. Empty means that the change must run nothing.
    Strings want;  // the calls it leads to
};
// googletest finds this by its name and argument type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

class ChangeOfAnOnlineGroup : public Update, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeOfAnOnlineGroup, RunsUpdateForWhatRunsHereAndChanged) {
    const ChangeCase &c = GetParam();
    Orchd &d = start(me);
    online();
    ok(me, c.change);
    // Nothing can be waited for when no call is expected; such a case rests on the settling time
    // below alone.
    if (!c.want.empty()) {
        ASSERT_TRUE(eventually([&] { return calls(me).size() >= c.want.size(); })) << d.log();
    }
    usleep(kSettleUs);  // and nothing more comes
    EXPECT_EQ(c.want, calls(me)) << d.log();
    Strings argv = lines(me.dir + "/argv");
    for (const std::string &u : updates()) {
        // Takes the resource name after the space: "tt_update db" gives "db", and the argument
        // line looked for is then "tt_update -R db -T T.upd -G g".
        std::string res = u.substr(u.find(' ') + 1);
        EXPECT_NE(argv.end(),
                  std::find(argv.begin(), argv.end(), "tt_update -R " + res + " -T T.upd -G g"))
            << ::testing::PrintToString(argv);
        EXPECT_NE(std::string::npos, d.log().find("g/" + res + " UPDATE: done with status 0"))
            << d.log();
    }
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
}

// A group property reaches both running T.upd resources, db before app as in the online order, but
// neither plain nor quiet. The last case shows that a change of a switch is carried out by
// stopping the monitor and brings no update on top. The names become part of the test names, so
// they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Orchd, ChangeOfAnOnlineGroup,
    ::testing::Values(
        ChangeCase{"SystemProperty",
                   {"resource", "set", "db", "-p", "R_description=new"},
                   {"tt_update db"}},
        ChangeCase{
            "ExtensionProperty", {"resource", "set", "app", "-x", "Level=2"}, {"tt_update app"}},
        ChangeCase{"GroupPropertyInOnlineOrder",
                   {"group", "set", "g", "-p", "Pingpong_interval=60"},
                   {"tt_update db", "tt_update app"}},
        ChangeCase{"SameValueAgain", {"resource", "set", "db", "-p", "R_description=old"}, {}},
        ChangeCase{"TypeWithoutUpdate", {"resource", "set", "plain", "-p", "R_description=x"}, {}},
        ChangeCase{"DisabledResource", {"resource", "set", "quiet", "-p", "R_description=x"}, {}},
        ChangeCase{"SwitchIsActedOnNotUpdated", {"resource", "unmonitor", "db"}, {"tt_mstop db"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Update, ABurstOfChangesRunsUpdateAfterTheLastNotOncePerTick) {
    Orchd &d = start(me);
    online();
    // Spread over several of orchd's ticks.
    for (int i = 0; i < 8; ++i) {
        // Each round writes a different value, v0 to v7, because setting the same value again
        // would not count as a change.
        ok(me, {"resource", "set", "db", "-p", "R_description=v" + std::to_string(i)});
        usleep(100000);
    }
    { std::ofstream(me.dir + "/calls", std::ios::app) << "-- last change\n"; }
    // Counts the updates recorded after the marker line that was appended to the calls file once
    // the last change was made. Without a marker, find returns the end and the count is 0.
    auto after_last = [&] {
        Strings c = calls(me);
        auto mark = std::find(c.begin(), c.end(), "-- last change");
        return std::count(mark, c.end(), "tt_update db");
    };
    ASSERT_TRUE(eventually([&] { return after_last() >= 1; })) << d.log();
    usleep(kSettleUs);
    // Exactly one update must follow the last change, so that the final value is not missed. The
    // looser limit below allows one earlier update in case a pause between two changes was long
    // enough to look like the end of the burst.
    EXPECT_EQ(1, after_last());
    EXPECT_LE(updates().size(), 2u) << ::testing::PrintToString(calls(me));
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
}

TEST_F(Update, AChangeWhileTheGroupStartsIsUpdatedOnceItIsOnline) {
    Orchd &d = start(me);
    // The slow start and monitor start of app hold the group in PENDING_ONLINE, giving the test
    // time to make its change while the group is still starting.
    set_ctl(me, "tt_start", "app", "slow");
    set_ctl(me, "tt_mstart", "app", "slow");
    adm_async({"group", "online", "g"});
    // Once tt_start app is recorded, db has already started with its old value, so the change made
    // next is one that only an UPDATE can bring to it.
    ASSERT_TRUE(eventually([&] {
        Strings c = calls(me);
        return std::find(c.begin(), c.end(), "tt_start app") != c.end();
    }));
    ok(me, {"resource", "set", "db", "-p", "R_description=new"});
    // Confirms that the change fell inside the window. Had the group been online already, the test
    // would pass without showing anything about a starting group.
    ASSERT_EQ(RMX_RG_PENDING_ONLINE, group_state("g", me)) << "the change came too late";
    auto r = adm_wait();
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(eventually([&] { return !updates().empty(); })) << d.log();
    usleep(kSettleUs);
    // The update comes after the last start call, plain's tt_mstart, and not in between, and it
    // runs once.
    EXPECT_EQ((Strings{"tt_start db", "tt_mstart db", "tt_start app", "tt_mstart app",
                       "tt_start plain", "tt_mstart plain", "tt_update db"}),
              calls(me));
}

TEST_F(Update, ChangesWhileStoppingOrOfflineRunNothing) {
    Orchd &d = start(me);
    online();
    set_ctl(me, "tt_stop", "app", "slow");
    adm_async({"group", "offline", "g"});
    // app is stopped before db, so while its slow stop runs, db is still up and its property can
    // be changed in the middle of the stopping.
    ASSERT_TRUE(eventually([&] {
        Strings c = calls(me);
        return std::find(c.begin(), c.end(), "tt_stop app") != c.end();
    }));
    ok(me, {"resource", "set", "db", "-p", "R_description=while-stopping"});
    // If db had already stopped, the change would be no different from the offline ones below, and
    // the stopping case would go untested.
    ASSERT_EQ(RMX_RS_ONLINE, res_state("db", me)) << "db was stopped before the change";
    auto r = adm_wait();
    ASSERT_EQ(0, r.status) << r.err;
    ok(me, {"resource", "set", "db", "-p", "R_description=while-offline"});
    ok(me, {"group", "set", "g", "-p", "Pingpong_interval=60"});
    usleep(kSettleUs);
    EXPECT_EQ(Strings{}, updates()) << d.log();

    // START reads the new values: nothing is left to tell.
    forget_calls(me);
    // The three changes made since the group was last online must not be saved up and delivered as
    // updates after this start.
    ok(me, {"group", "online", "g"});
    usleep(kSettleUs);
    EXPECT_EQ(Strings{}, updates()) << ::testing::PrintToString(calls(me));
}

struct FailCase {
    const char *name;
    // The word handed to set_ctl for tt_update. The test also compares it with "hang" to decide
    // whether there is a process group to look for.
    const char *ctl;
    const char *logged;
};
void PrintTo(const FailCase &c, std::ostream *os) {
    *os << c.name;
}

class FailedUpdate : public Update, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedUpdate, IsLoggedOnceAndTheGroupStaysOnline) {
    const FailCase &c = GetParam();
    // Set while no orchd runs and the group is offline, so this change does not itself lead to an
    // update that would upset the counts below.
    ok(me, {"resource", "set", "db", "-p", "UPDATE_TIMEOUT=1"});
    Orchd &d = start(me);
    online();
    set_ctl(me, "tt_update", "db", c.ctl);
    ok(me, {"resource", "set", "db", "-p", "R_description=new"});
    ASSERT_TRUE(eventually([&] {
        return d.log().find(std::string("g/db UPDATE: ") + c.logged) != std::string::npos;
    })) << d.log();
    usleep(kSettleUs);  // not tried again and again
    // One call only, after the settling time: a failed UPDATE is not repeated until something
    // changes again.
    EXPECT_EQ(Strings{"tt_update db"}, calls(me));
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
    EXPECT_EQ(RMX_RS_ONLINE, res_state("db", me));
    // Only the hanging script leaves a process group id behind. The check above 1 keeps the kill
    // from addressing every process (-1) or the test's own group (0).
    if (std::string(c.ctl) == "hang") {
        pid_t pgid = atoi(orchtest::read_file(me.dir + "/hung.db").c_str());
        ASSERT_GT(pgid, 1);
        EXPECT_TRUE(eventually([&] { return kill(-pgid, 0) != 0; }, 5000))
            << "the UPDATE's sleeping child outlived its time-out";
    }
    // A granted check shows that the failed update leaves the group neither busy nor out of its
    // online state.
    EXPECT_EQ(0, rmx_control("CHECK_RESTART", "g", "db"));

    // The next change is updated again, and the group still goes offline.
    clear_ctl(me, "tt_update", "db", c.ctl);
    ok(me, {"resource", "set", "db", "-p", "R_description=newer"});
    // The calls were not forgotten, so 2 is the failed update plus the one for this change.
    ASSERT_TRUE(eventually([&] { return updates().size() == 2; })) << d.log();
    EXPECT_TRUE(eventually(
        [&] { return d.log().find("g/db UPDATE: done with status 0") != std::string::npos; }));
    ok(me, {"group", "offline", "g"});
}

INSTANTIATE_TEST_SUITE_P(Orchd, FailedUpdate,
                         ::testing::Values(FailCase{"Fails", "fail", "failed with status 1"},
                                           FailCase{"Hangs", "hang", "failed: timed out"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two simulated nodes (root only): the group runs on beta; a change made
// from alpha is updated by beta's orchd alone.
class UpdateTwoNodes : public Cluster {
   protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body, so the
        // nodes are never used unset.
        if (geteuid() != 0)
            GTEST_SKIP() << "simulated nodes need root (UTS namespaces)";
        alpha = simulated("alpha");
        beta = simulated("beta");
        make_cluster({alpha, beta});
        ok(alpha, {"group", "create", "g", "-p", "Nodelist=alpha,beta"});
        ok(alpha, {"resource", "create", "db", "-g", "g", "-t", "T.upd"});
        start(alpha);
        start(beta);
    }
    Node alpha, beta;
};

TEST_F(UpdateTwoNodes, OnlyTheNodeWhereTheGroupRunsUpdatesIt) {
    ok(alpha, {"group", "online", "g", "-n", "beta"});
    ASSERT_EQ(RMX_RG_ONLINE, group_state("g", beta));
    forget_calls(alpha);
    forget_calls(beta);
    ok(alpha, {"resource", "set", "db", "-p", "R_description=new"});
    ASSERT_TRUE(eventually([&] { return !updates_in(calls(beta)).empty(); }));
    // Gives alpha's orchd, which sees the same change in the store, time to act wrongly before its
    // empty call list is checked.
    usleep(kSettleUs);
    EXPECT_EQ(Strings{"tt_update db"}, calls(beta));
    EXPECT_EQ(Strings{}, calls(alpha));
    // One line only: beta ran the method once, with the resource, type and group as its arguments.
    EXPECT_EQ(Strings{"tt_update -R db -T T.upd -G g"}, lines(beta.dir + "/argv"));
}

}  // namespace
}  // namespace orchdtest
