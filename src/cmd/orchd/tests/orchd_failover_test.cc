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

// Cut off from the store, alpha's STOP, which reads it, fails after the
// fence has killed the server.  That must not leave g ERROR_STOP_FAILED
// there: once alpha reaches the store again the STOP runs again and alpha's
// rows settle OFFLINE, so that g can come back when beta fails in turn.
TEST_F(Failover, NodeThatLosesItsEtcdMemberFencesItself) {
    // alpha knows one member only, not the leader, so that the other two
    // keep their quorum and beta's view of the cluster without it.
    int leader = -1;
    ASSERT_TRUE(orchtest::eventually([&] { return (leader = etcd->leader()) >= 0; }, 10));
    int lone = (leader + 1) % etcd->size();
    ASSERT_NO_FATAL_FAILURE(bring_up(store_on({lone})));
    orchtest::write_file(alpha.dir + "/stop_reads_store", "");
    ServerWatch::Life srv = servers->running_on("alpha");
    int64_t since = wall_ns();
    etcd->kill_member(lone);
    ASSERT_NO_FATAL_FAILURE(expect_fenced_takeover(srv, since));
    ServerWatch::Life on_beta = servers->running_on("beta");
    ASSERT_TRUE(
        orchtest::eventually([&] { return !calls(alpha, "ft_stop_failed", since).empty(); }, 10))
        << "alpha's STOP did not fail while the store was out of its reach";
    int64_t healed = wall_ns();
    ASSERT_TRUE(etcd->restart_member(lone));
    // beta's claim has reset alpha's rows already; what alpha writes of its
    // own comes once its STOP has run again and it has settled.
    EXPECT_TRUE(orchtest::eventually([&] { return !calls(alpha, "ft_stop", healed).empty(); }, 20))
        << "alpha's STOP did not run again once the store answered";
    ASSERT_NO_FATAL_FAILURE(expect_rejoins_idle(on_beta, since));
    EXPECT_EQ(RMX_RS_OFFLINE, res_state(alpha));
    EXPECT_TRUE(calls(alpha, "ft_stop_failed", healed).empty()) << "alpha's STOP failed again";

    // beta fails in turn: g comes back to alpha, after beta's lease.
    int64_t again = wall_ns();
    orchds["beta"]->kill_now();
    ASSERT_TRUE(orchtest::eventually(
        [&] { return online_on(alpha) && servers->running_on("alpha").pid > 0; }, 30))
        << "g is " << group_state(alpha) << " on alpha, placed on " << placed_on() << ", owned by "
        << owner();
    EXPECT_EQ("alpha", owner());
    EXPECT_EQ(2u, servers->on("alpha").size()) << "alpha's servers, before and after";
    std::vector<int64_t> starts = calls(alpha, "ft_start", again);
    ASSERT_EQ(1u, starts.size()) << "alpha's STARTs of srv";
    int64_t died = -1;
    for (const ServerWatch::Life &l : servers->lives())
        if (l.pid == on_beta.pid)
            died = l.ended;
    ASSERT_GE(died, 0) << "beta's server still runs";
    EXPECT_LT(died, starts[0]) << "alpha started srv before beta's server died";
}

// At the default Node_lease_ttl: at 3 s a hung member fences the node
// that talks to it (MemberLost below).
class DefaultLease : public Failover {
   protected:
    int lease_ttl() const override { return orch::kDefaultNodeLeaseTtl; }
};

// The member that the survivor talks to first hangs as alpha's orchd dies:
// its keepalives and its watch of the cluster must go on elsewhere, or it
// would never hear that alpha's lease ended.
TEST_F(DefaultLease, SurvivorWhoseMemberHangsTakesOverAfterTheLease) {
    int leader = -1;
    ASSERT_TRUE(orchtest::eventually([&] { return (leader = etcd->leader()) >= 0; }, 10));
    int hung = (leader + 1) % etcd->size();
    std::vector<int> order = members_from(hung);
    stores[beta.name] = store_on(order);
    ASSERT_NO_FATAL_FAILURE(bring_up(store_on({order[1], order[2]})));
    ServerWatch::Life srv = servers->running_on("alpha");
    int64_t since = wall_ns();
    orchds["alpha"]->kill_now();
    ASSERT_TRUE(etcd->stop_member(hung));
    ASSERT_NO_FATAL_FAILURE(expect_fenced_takeover(srv, since));
}

// An etcd member that both nodes talk to first goes away while g runs:
// killed, or hung (stopped: its connections stay open and answer
// nothing); the leader, so that an election runs meanwhile, or a
// follower.  Two members keep the quorum, so nothing moves and nothing
// stops, over three lease periods.
struct MemberFault {
    const char *name;
    bool leader;
    bool hang;
    int ttl;  // Node_lease_ttl
};

void PrintTo(const MemberFault &f, std::ostream *os) {
    *os << f.name;
}

class MemberLost : public Failover, public ::testing::WithParamInterface<MemberFault> {
   protected:
    int lease_ttl() const override { return GetParam().ttl; }
};

TEST_P(MemberLost, MovesNothingAndStopsNothing) {
    const MemberFault &f = GetParam();
    int leader = -1;
    ASSERT_TRUE(orchtest::eventually([&] { return (leader = etcd->leader()) >= 0; }, 10));
    int gone = f.leader ? leader : (leader + 1) % etcd->size();
    std::vector<int> order = members_from(gone);
    stores[beta.name] = store_on(order);
    ASSERT_NO_FATAL_FAILURE(bring_up(store_on(order)));
    ServerWatch::Life srv = servers->running_on("alpha");
    ASSERT_TRUE(orchtest::eventually([&] { return etcd->leader() >= 0; }, 10));
    EXPECT_EQ(f.leader, etcd->leader() == gone) << "the leader changed before the fault";
    int64_t since = wall_ns();
    if (f.hang)
        ASSERT_TRUE(etcd->stop_member(gone));
    else
        etcd->kill_member(gone);
    EXPECT_TRUE(orchtest::eventually([&] { return etcd->leader() >= 0; }, 10)) << "no leader";
    printf("[ times    ] a leader after %.3f s\n", (double)(wall_ns() - since) / 1e9);
    // A lease that etcd let end, or a node that fenced itself, would show
    // within three lease periods.
    bool moved = orchtest::eventually([&] { return servers->running_on("alpha").pid != srv.pid; },
                                      3 * lease_ttl());
    EXPECT_FALSE(moved) << "alpha's server ended";
    EXPECT_TRUE(online_on(alpha)) << "g is " << group_state(alpha) << " on alpha";
    EXPECT_EQ(1u, servers->lives().size()) << "another server ran";
    EXPECT_TRUE(calls(alpha, "ft_stop", since).empty()) << "alpha stopped srv";
    EXPECT_TRUE(calls(alpha, "ft_start", since).empty()) << "alpha started srv again";
    EXPECT_TRUE(calls(beta, "ft_start", since).empty()) << "beta started srv";
    EXPECT_EQ(0, alpha_member->first(true, "", since).revision) << "alpha's lease ended";
    EXPECT_EQ(0, owner_g->first(true, "", since).revision) << "owner/g was deleted";
    EXPECT_EQ(0, owner_g->first(false, "", since).revision) << "owner/g was written";
    EXPECT_EQ("alpha", owner());
}

std::string fault_name(const ::testing::TestParamInfo<MemberFault> &i) {
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Etcd, MemberLost,
    ::testing::Values(MemberFault{"LeaderKilled", true, false, orch::kDefaultNodeLeaseTtl},
                      MemberFault{"LeaderHung", true, true, orch::kDefaultNodeLeaseTtl},
                      MemberFault{"FollowerHung", false, true, orch::kDefaultNodeLeaseTtl}),
    fault_name);
// At the least Node_lease_ttl, 3 s, the fence is at most TTL - 1 s = 2 s
// ahead of the last renewal: a keepalive that waited out the client's
// whole 2 s limit at a hung member fenced the node with the quorum intact.
// (A lost leader is not in this table: until the others' election is over
// no member can renew a lease, and at 3 s on a loaded machine that may take
// the whole fence's distance; the node then fences itself, which is its
// guard's job.)
INSTANTIATE_TEST_SUITE_P(EtcdHungShortLease, MemberLost,
                         ::testing::Values(MemberFault{"FollowerHung", false, true, 3}),
                         fault_name);

}  // namespace
}  // namespace orchdtest
