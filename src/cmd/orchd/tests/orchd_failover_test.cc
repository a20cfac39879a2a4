// Failover between two nodes on a real etcd: the group g runs on alpha,
// something happens to alpha's orchd or to its view of etcd, and beta
// takes g over only once alpha's lease has ended, after alpha's server
// was killed by its own supervisor at the node's fence.  The witnesses of
// the fixture (failover_fixture.h) check throughout that neither the
// server nor the store's g ever runs on both nodes.
#include <signal.h>

#include "failover_fixture.h"
#include "rmx.h"

namespace orchdtest {
namespace {

TEST_F(Failover, OrchdKilledIsFencedAndTheSurvivorStartsAfterTheLease) {
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ServerWatch::Life srv = servers->running_on("alpha");
    int64_t since = wall_ns();
    orchds["alpha"]->kill_now();
    ASSERT_NO_FATAL_FAILURE(expect_fenced_takeover(srv, since));
    ServerWatch::Life on_beta = servers->running_on("beta");
    orchds["alpha"] = std::make_unique<Orchd>(alpha, stores["alpha"]);
    ASSERT_TRUE(orchds["alpha"]->ready()) << orchds["alpha"]->log();
    expect_rejoins_idle(on_beta, since);
}

TEST_F(Failover, OrchdStoppedIsFencedAndStartsNothingOnceItGoesOn) {
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ServerWatch::Life srv = servers->running_on("alpha");
    pid_t pid = orchd_pid(alpha);
    int64_t since = wall_ns();
    ASSERT_TRUE(orchtest::stop_process(pid));
    ASSERT_NO_FATAL_FAILURE(expect_fenced_takeover(srv, since));
    ServerWatch::Life on_beta = servers->running_on("beta");
    ASSERT_EQ(0, kill(pid, SIGCONT));
    expect_rejoins_idle(on_beta, since);
}

TEST_F(Failover, NodeThatLosesItsEtcdMemberFencesItself) {
    // alpha knows one member only, not the leader, so that the other two
    // keep their quorum and beta's view of the cluster without it.
    int leader = -1;
    ASSERT_TRUE(orchtest::eventually([&] { return (leader = etcd->leader()) >= 0; }, 10));
    int lone = (leader + 1) % etcd->size();
    ASSERT_NO_FATAL_FAILURE(bring_up(store_on({lone})));
    ServerWatch::Life srv = servers->running_on("alpha");
    int64_t since = wall_ns();
    etcd->kill_member(lone);
    ASSERT_NO_FATAL_FAILURE(expect_fenced_takeover(srv, since));
    ServerWatch::Life on_beta = servers->running_on("beta");
    ASSERT_TRUE(etcd->restart_member(lone));
    expect_rejoins_idle(on_beta, since);
}

TEST_F(Failover, LeaderLostMovesNothingAndStopsNothing) {
    // Both nodes talk to the leader first, so that its loss moves their
    // keepalives and watches to the other members, during the election.
    int leader = -1;
    ASSERT_TRUE(orchtest::eventually([&] { return (leader = etcd->leader()) >= 0; }, 10));
    std::vector<int> order = {leader};
    for (int i = 0; i < etcd->size(); ++i)
        if (i != leader)
            order.push_back(i);
    stores[beta.name] = store_on(order);
    ASSERT_NO_FATAL_FAILURE(bring_up(store_on(order)));
    ServerWatch::Life srv = servers->running_on("alpha");
    ASSERT_TRUE(orchtest::eventually([&] { return (leader = etcd->leader()) >= 0; }, 10));
    EXPECT_EQ(order[0], leader) << "the leader changed before the test killed it";
    int64_t since = wall_ns();
    etcd->kill_member(leader);
    EXPECT_TRUE(orchtest::eventually([&] { return etcd->leader() >= 0; }, 10)) << "no new leader";
    printf("[ times    ] a new etcd leader after %.3f s\n", (double)(wall_ns() - since) / 1e9);
    // Three lease periods on: a lease that etcd let end, or a node that
    // fenced itself, would show within them.
    bool moved = orchtest::eventually([&] { return servers->running_on("alpha").pid != srv.pid; },
                                      3 * kLeaseTtl);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(online_on(alpha)) << "g is " << group_state(alpha) << " on alpha";
    EXPECT_EQ(srv.pid, servers->running_on("alpha").pid) << "alpha's server changed";
    EXPECT_EQ(1u, servers->lives().size()) << "another server ran";
    EXPECT_TRUE(calls(alpha, "ft_stop", since).empty()) << "alpha stopped srv";
    EXPECT_TRUE(calls(alpha, "ft_start", since).empty()) << "alpha started srv again";
    EXPECT_TRUE(calls(beta, "ft_start", since).empty()) << "beta started srv";
    EXPECT_EQ(0, alpha_member->first(true, "", since).revision) << "alpha's lease ended";
    EXPECT_EQ(0, owner_g->first(true, "", since).revision) << "owner/g was deleted";
    EXPECT_EQ(0, owner_g->first(false, "", since).revision) << "owner/g was written";
    EXPECT_EQ("alpha", owner());
}

}  // namespace
}  // namespace orchdtest
