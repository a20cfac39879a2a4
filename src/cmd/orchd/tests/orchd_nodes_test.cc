// Two simulated nodes on one machine: each orchd in a UTS namespace of its
// own named after its node, with its own ORCH_ROOT, and one store.  A
// checker reads the store throughout and remembers the most nodes that
// ever held the group online or starting, and ran one of its resources.
#include <signal.h>
#include <unistd.h>

#include "orch_settings.h"
#include "orchd_fixture.h"
#include "rmx.h"

namespace orchdtest {
namespace {

using Strings = std::vector<std::string>;

class TwoNodes : public Cluster {
   protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "simulated nodes need root (UTS namespaces)";
        alpha = simulated("alpha");
        beta = simulated("beta");
        make_cluster({alpha, beta});
        set_cluster_prop("Heartbeat_timeout", kHeartbeat);
        ok(alpha, {"group", "create", "g", "-p", "Nodelist=alpha,beta"});
        ok(alpha, {"resource", "create", "db", "-g", "g", "-t", "T.test"});
        ok(alpha, {"resource", "create", "ip", "-g", "g", "-t", "T.net"});
        check = std::make_unique<Checker>(store(), "g");
        a = &start(alpha);
        b = &start(beta);
    }

    void TearDown() override {
        daemons.clear();
        if (check) {
            EXPECT_GT(check->rounds(), 10);
            EXPECT_LE(check->most_groups(), 1) << check->worst();
            EXPECT_LE(check->most_resources(), 1) << check->worst();
        }
    }

    // rmx_control as an agent on node N asks it.
    int control(const Node &n, const char *tag) {
        std::string old = orch_root();
        setenv("ORCH_ROOT", n.dir.c_str(), 1);
        orch_settings_reload();
        int rc = rmx_control(tag, "g", "db");
        setenv("ORCH_ROOT", old.c_str(), 1);
        orch_settings_reload();
        return rc;
    }

    bool online_on(const Node &n) {
        return group_state("g", n) == RMX_RG_ONLINE && res_state("db", n) == RMX_RS_ONLINE;
    }

    static constexpr int kHeartbeat = 3;
    Node alpha, beta;
    std::unique_ptr<Checker> check;
    Orchd *a = nullptr, *b = nullptr;
};

TEST_F(TwoNodes, SwitchMovesTheGroup) {
    ok(alpha, {"group", "online", "g", "-n", "alpha"});
    EXPECT_TRUE(online_on(alpha));
    // A slow stop keeps alpha busy long after beta has seen the new placement.
    set_ctl(alpha, "tt_stop", "db", "slow");
    set_ctl(alpha, "net_stop", "ip", "slow");
    ok(alpha, {"group", "switch", "g", "-n", "beta"});
    EXPECT_TRUE(online_on(beta));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", alpha));
    EXPECT_EQ((Strings{"net_start ip", "tt_start db", "tt_mstart db", "tt_mstop db", "tt_stop db",
                       "net_stop ip"}),
              calls(alpha));
    EXPECT_EQ((Strings{"net_start ip", "tt_start db", "tt_mstart db"}), calls(beta));

    ok(beta, {"group", "switch", "g", "-n", "alpha"});
    EXPECT_TRUE(online_on(alpha));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", beta));

    auto r = adm(alpha, {"group", "switch", "g", "-n", "gamma"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("orchadm: gamma is not in the Nodelist of g\n", r.err);
}

TEST_F(TwoNodes, StartFailureMovesTheGroupToTheNextNode) {
    set_ctl(alpha, "tt_start", "db", "fail");
    ok(alpha, {"group", "online", "g"});
    EXPECT_TRUE(online_on(beta));
    EXPECT_EQ(RMX_RS_START_FAILED, res_state("db", alpha));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", alpha));
    EXPECT_EQ("beta", placed_on("g"));

    // alpha failed the group within its Pingpong_interval: beta cannot give it back.
    int rc = control(beta, "GIVEOVER");
    EXPECT_EQ(RMX_ERR_PINGPONG, rc);
    EXPECT_NE(std::string::npos, std::string(rmx_strerror(rc)).find("Pingpong_interval"));
    EXPECT_TRUE(online_on(beta));
}

TEST_F(TwoNodes, GiveoverIsAcceptedAndMovesTheGroup) {
    ok(alpha, {"group", "online", "g", "-n", "alpha"});
    EXPECT_EQ(RMX_ERR_NOTONLINE, control(beta, "CHECK_RESTART"));
    EXPECT_EQ(0, control(alpha, "CHECK_RESTART"));
    EXPECT_EQ(0, control(alpha, "GIVEOVER"));
    ASSERT_TRUE(eventually([&] { return online_on(beta); }));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", alpha));
    EXPECT_EQ(0, control(beta, "CHECK_RESTART"));
}

TEST_F(TwoNodes, ANodeThatDiesHasItsGroupsTakenOverAfterTheHeartbeatTimeOut) {
    ok(alpha, {"group", "online", "g", "-n", "alpha"});
    forget_calls(beta);
    int64_t before = orch::now();
    a->kill_now();
    ASSERT_TRUE(eventually([&] { return online_on(beta); }));
    EXPECT_GE(orch::now() - before, kHeartbeat - 1) << "taken over before the time-out";
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", alpha)) << "the dead node's rows are reset";
    EXPECT_EQ(RMX_RS_OFFLINE, res_state("db", alpha));
    EXPECT_EQ((Strings{"net_start ip", "tt_start db", "tt_mstart db"}), calls(beta));

    // The node comes back: the group stays where it is.
    start(alpha);
    usleep(800000);
    EXPECT_TRUE(online_on(beta));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", alpha));
}

TEST_F(TwoNodes, AnOrderlyShutdownHandsTheGroupOver) {
    ok(alpha, {"group", "online", "g", "-n", "alpha"});
    set_ctl(alpha, "tt_stop", "db", "slow");
    EXPECT_EQ(0, a->terminate());
    ASSERT_TRUE(eventually([&] { return online_on(beta); }));
    EXPECT_EQ("beta", placed_on("g"));
}

}  // namespace
}  // namespace orchdtest
