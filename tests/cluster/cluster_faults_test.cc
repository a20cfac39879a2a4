// Node loss and partitions on a test bed of three nodes, the directory
// server's group online on tbnode1, one fault per scenario.  While each
// runs, the server's processes and the moving address are sampled every
// 50 ms: neither may ever be found on two nodes at once.  At its end no
// process of a node is left without its owner (a tag, orchd, etcd), and
// every node's `orchadm status` says the same of the group.
//
// Each scenario says what must become of the group: it moves to a
// survivor once the owner's lease ends, and the owner has killed its
// server and taken the address down before the survivor's START; or it
// stays where it is; or, without a quorum, it runs nowhere until the
// quorum is back and then on exactly one node.  A node that comes back
// starts nothing it does not own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cluster_bed.h"
#include "orch_test.h"

namespace {

using clustertest::AddressWatch;
using clustertest::ClusterBed;
using clustertest::kLeaseTtl;
using orchtest::eventually;
using orchtest::ServerWatch;
using orchtest::wall_ns;

class InstanceEnvironment : public ::testing::Environment {
   public:
    void TearDown() override { ClusterBed::remove_instance(); }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new InstanceEnvironment);

double secs(int64_t ns) {
    return (double)ns / 1e9;
}

enum class Fault {
    PowerOff,
    Partition,
    OrchdKilled,
    OrchdStopped,
    EtcdLeaderKilled,
    QuorumLost,
    SlowLink,
    SlowLinkPastLease
};

// The owner's link slowed to 100 +- 50 ms each way, a round trip of 100
// to 300 ms, stays under the lease at Node_lease_ttl 3.  orchd sends a
// keepalive every TTL/5 = 0.6 s and waits max(1 s, TTL/5) = 1 s for it at
// an endpoint; the owner's first endpoint is its own member, which reaches
// the leader in one round trip (none when it leads), so each keepalive is
// answered within the wait and never tried elsewhere.  Each answer moves
// the fence to the keepalive's send time + TTL - 1 s = 2 s, so the fence
// passes (and the guard takes the address down 300 ms before it) only
// after three keepalives in a row went unanswered.
// The bound is etcd's rather than the lease's: the owner runs a member, and
// etcd (heartbeat 50 ms, election 500 ms on the bed) keeps its leader only
// while the round trip stays well under the election time-out.  A leader
// behind a link of 200 +- 100 ms (round trips up to 600 ms) stepped down
// for want of an active quorum in 3 of 4 runs on a busy machine, and the
// election that followed outlasted the fences of two nodes; a link that
// slow needs etcd timed for it (etcd's guidance: an election time-out of
// about ten round trips) and a lease longer than that.
// Twice the lease is long enough for a loss of the lease to show.
constexpr int kSlowMs = 100;
constexpr int kSlowJitterMs = 50;
// 3 s each way: a round trip is twice the lease, so no keepalive of the
// owner is answered before its fence passes, and the owner is as good as
// cut off; yet the keepalives it sent still reach the leader, late, and
// renew the lease there until the owner gives up on it.
constexpr int kPastLeaseMs = 3000;
enum class Outcome { Moves, Stays, NowhereThenOnce };

struct Scenario {
    const char *name;
    Fault fault;
    Outcome outcome;
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

// When what a scenario waits for happened, as wall_ns (0: not seen).
struct Times {
    int64_t server_dead = 0;
    int64_t address_gone = 0;
    int64_t start = 0;
    int64_t answers = 0;
    int64_t new_server = 0;  // the scan that found the new server
};

class ClusterFault : public ::testing::TestWithParam<Scenario> {
   protected:
    void SetUp() override {
        std::string why = ClusterBed::unavailable();
        if (why.empty() &&
            (GetParam().fault == Fault::SlowLink || GetParam().fault == Fault::SlowLinkPastLease))
            why = orchtest::Testbed::slow_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        cb_ = std::make_unique<ClusterBed>();
        ASSERT_TRUE(cb_->up()) << cb_->error();
        old_server_ = cb_->servers().running_on(cb_->node(1));
        ASSERT_GT(old_server_.pid, 0);
        ASSERT_TRUE(cb_->start_writer()) << cb_->error();
        // Acknowledged writes before the fault, for the fault to threaten.
        eventually([] { return false; }, 1);
    }

    void TearDown() override {
        if (cb_ && HasFailure() && since_ != 0)
            std::cerr << cb_->dump(since_);
    }

    // Every server of node K dead, and the address taken down there,
    // within two leases; the latest of those times (over the nodes asked
    // so far) into T.
    void expect_fenced(int k, Times *t) {
        int64_t died = 0, gone_at = 0;
        bool dead = eventually(
            [&] {
                died = 0;
                for (const ServerWatch::Life &l : cb_->servers().on(cb_->node(k))) {
                    if (l.ended < 0)
                        return false;
                    died = std::max(died, l.ended);
                }
                return true;
            },
            2 * kLeaseTtl + 2);
        EXPECT_TRUE(dead) << "the server still runs on " << cb_->node(k);
        bool gone = eventually(
            [&] {
                gone_at = 0;
                for (const AddressWatch::Span &s : cb_->addresses().on(k)) {
                    if (s.down < 0)
                        return false;
                    gone_at = std::max(gone_at, s.down);
                }
                return true;
            },
            2 * kLeaseTtl + 2);
        EXPECT_TRUE(gone) << clustertest::kAddress << " is still up on " << cb_->node(k);
        t->server_dead = std::max(t->server_dead, died);
        t->address_gone = std::max(t->address_gone, gone_at);
    }

    // The group online on a node other than OLD, answering through the
    // address; that node, and the time it first answered into T.
    int wait_online_elsewhere(int old, Times *t) {
        // The server's node and the client's probe are cheap to ask; the
        // store's view is asked once the server answers there.
        int now = 0;
        bool up = eventually(
            [&] {
                now = cb_->server_node();
                return now != 0 && now != old && cb_->answers(1);
            },
            60);
        t->answers = wall_ns();
        if (up)
            up = eventually([&] { return cb_->online_node() == now; }, 20);
        EXPECT_TRUE(up) << "the group is not online elsewhere; tbnode2 says:\n"
                        << cb_->bed().adm(2, {"status"}).out;
        return up ? now : 0;
    }

    // The STARTs of the server after SINCE, on every node.
    std::vector<std::pair<int, int64_t>> starts(int64_t since) {
        std::vector<std::pair<int, int64_t>> v;
        for (int k = 1; k <= cb_->bed().size(); ++k)
            for (int64_t at : cb_->calls(k, "orvel_svc_start", since))
                v.push_back({k, at});
        return v;
    }

    // The group moved from node 1 to one survivor, once: node 1 killed its
    // server and took the address down before the survivor's one START.
    int expect_moved(Times *t) {
        int to = wait_online_elsewhere(1, t);
        if (to == 0)
            return 0;
        expect_fenced(1, t);
        std::vector<std::pair<int, int64_t>> s = starts(since_);
        EXPECT_EQ(1u, s.size()) << "STARTs of the server since the fault";
        if (s.empty())
            return to;
        EXPECT_EQ(to, s[0].first) << "the START was not on the new owner";
        t->start = s[0].second;
        t->new_server = cb_->servers().running_on(cb_->node(to)).seen;
        EXPECT_LT(t->server_dead, t->start)
            << "the survivor's START began " << secs(t->server_dead - t->start)
            << " s before the old server died";
        EXPECT_LT(t->address_gone, t->start)
            << "the survivor's START began " << secs(t->address_gone - t->start)
            << " s before the address left the old owner";
        return to;
    }

    // Node 1, back after the group moved to TO, rejoins the cluster and
    // starts nothing: no START there, no server, no address, and the
    // server on TO goes on.
    void expect_old_idle(int to) {
        pid_t srv = cb_->servers().running_on(cb_->node(to)).pid;
        EXPECT_TRUE(eventually(
            [&] {
                std::vector<std::string> in = cb_->bed().in_cluster(2);
                return std::find(in.begin(), in.end(), cb_->node(1)) != in.end();
            },
            30))
            << cb_->node(1) << " did not rejoin the cluster";
        // Several ticks and keepalives of its orchd on its new lease.
        eventually([] { return false; }, 3);
        EXPECT_TRUE(cb_->calls(1, "orvel_svc_start", since_).empty())
            << cb_->node(1) << " started the server again";
        for (const ServerWatch::Life &l : cb_->servers().on(cb_->node(1)))
            EXPECT_LT(l.seen, since_) << "a server ran on " << cb_->node(1) << " again";
        for (const AddressWatch::Span &s : cb_->addresses().on(1))
            EXPECT_LT(s.up, since_) << "the address came back on " << cb_->node(1);
        EXPECT_EQ(srv, cb_->servers().running_on(cb_->node(to)).pid)
            << "the server on " << cb_->node(to) << " changed";
        EXPECT_EQ(to, cb_->online_node());
        EXPECT_TRUE(cb_->answers(2));
    }

    // Nothing moved and nothing stopped: the server that ran at the fault
    // runs on, the address never left node 1, no START or STOP was called.
    void expect_untouched() {
        EXPECT_EQ(old_server_.pid, cb_->servers().running_on(cb_->node(1)).pid)
            << "the server on " << cb_->node(1) << " changed";
        for (const ServerWatch::Life &l : cb_->servers().lives())
            EXPECT_TRUE(l.seen < since_ || l.node == cb_->node(1)) << "a server ran on " << l.node;
        for (const AddressWatch::Span &s : cb_->addresses().spans())
            EXPECT_TRUE(s.node == 1 && s.up < since_ && s.down < 0)
                << "the address moved: on " << cb_->node(s.node) << " from " << secs(s.up - since_)
                << " s to " << secs(s.down - since_) << " s";
        for (int k = 1; k <= cb_->bed().size(); ++k)
            for (const char *m : {"orvel_svc_start", "orvel_svc_stop"})
                EXPECT_TRUE(cb_->calls(k, m, since_).empty()) << m << " on " << cb_->node(k);
        EXPECT_TRUE(cb_->answers(2));
    }

    // Every add that the client saw acknowledged, through the fault, is
    // in the directory.
    void expect_no_write_lost(const char *name) {
        std::string summary = cb_->stop_writer();
        std::string report;
        int status = cb_->verify_writes(&report);
        printf("[ writes   ] %s: %s; %s\n", name, report.c_str(), summary.c_str());
        EXPECT_EQ(0, status) << report;
        EXPECT_NE(std::string::npos, report.find("acknowledged writes lost: 0 of ")) << report;
        EXPECT_EQ(std::string::npos, report.find("lost: 0 of 0")) << "nothing was acknowledged";
    }

    // What holds at the end of every scenario.
    void audit_end() {
        EXPECT_GT(cb_->servers().rounds(), 10);
        EXPECT_GT(cb_->addresses().rounds(), 10);
        EXPECT_LE(cb_->servers().most_nodes(), 1)
            << "the server ran on two nodes:" << cb_->servers().worst();
        EXPECT_LE(cb_->addresses().most_nodes(), 1)
            << "the address was up on two nodes:" << cb_->addresses().worst();
        for (const ServerWatch::Life &l : cb_->servers().lives())
            EXPECT_TRUE(l.node.starts_with("tbnode")) << "a server ran " << l.node;
        for (int k = 1; k <= cb_->bed().size(); ++k) {
            std::vector<std::string> left;
            // A method or action in flight has its owner; one that outlives
            // it does not.
            bool none = eventually(
                [&] {
                    left = cb_->orphans(k);
                    return left.empty();
                },
                10);
            EXPECT_TRUE(none) << cb_->node(k)
                              << ": process without its tag: " << ::testing::PrintToString(left);
        }
        std::vector<std::string> views;
        bool agree = eventually(
            [&] {
                views.clear();
                for (int k = 1; k <= cb_->bed().size(); ++k)
                    views.push_back(cb_->group_view(k));
                return !views[0].empty() &&
                       std::all_of(views.begin(), views.end(),
                                   [&](const std::string &v) { return v == views[0]; });
            },
            20);
        EXPECT_TRUE(agree) << "the nodes' views differ: " << ::testing::PrintToString(views);
    }

    void print(const char *what, int64_t from, const Times &t) {
        auto at = [from](int64_t x) { return x == 0 ? -1.0 : secs(x - from); };
        printf(
            "[ times    ] %s: from the fault: old server dead %.3f s, address gone %.3f s, "
            "new START %.3f s, new server found %.3f s, cn=monitor answers through the address "
            "%.3f s\n",
            what, at(t.server_dead), at(t.address_gone), at(t.start), at(t.new_server),
            at(t.answers));
        RecordProperty("fault_to_server_dead_ms", (int)(at(t.server_dead) * 1000));
        RecordProperty("fault_to_address_gone_ms", (int)(at(t.address_gone) * 1000));
        RecordProperty("fault_to_start_ms", (int)(at(t.start) * 1000));
        RecordProperty("fault_to_answer_ms", (int)(at(t.answers) * 1000));
    }

    std::unique_ptr<ClusterBed> cb_;
    ServerWatch::Life old_server_;
    int64_t since_ = 0;
};

TEST_P(ClusterFault, KeepsTheGroupOnAtMostOneNode) {
    const Scenario &s = GetParam();
    orchtest::Testbed &bed = cb_->bed();
    Times t;
    // etcd renews every lease to its full TTL when a new leader takes
    // over, so a fault that costs the cluster its leader takes longer.
    int leader_before = bed.leader();
    printf("[ etcd     ] %s: leader before the fault: %s\n", s.name,
           leader_before == 0 ? "none" : cb_->node(leader_before).c_str());
    since_ = wall_ns();
    switch (s.fault) {
        case Fault::PowerOff:
            ASSERT_TRUE(bed.power_off(1));
            break;
        case Fault::Partition:
            ASSERT_TRUE(bed.partition(1));
            break;
        case Fault::OrchdKilled:
            ASSERT_TRUE(bed.kill_orchd(1));
            break;
        case Fault::OrchdStopped:
            ASSERT_TRUE(bed.stop_orchd(1));
            break;
        case Fault::EtcdLeaderKilled: {
            int leader = 0;
            ASSERT_TRUE(eventually([&] { return (leader = bed.leader()) != 0; }, 10));
            since_ = wall_ns();
            ASSERT_TRUE(bed.kill_member(leader));
            // Two leases: any loss of the owner's lease would show by then.
            eventually([] { return false; }, 2 * kLeaseTtl + 1);
            ASSERT_NO_FATAL_FAILURE(expect_untouched());
            ASSERT_TRUE(bed.start_member(leader));
            eventually([] { return false; }, 2);
            ASSERT_NO_FATAL_FAILURE(expect_untouched());
            printf("[ times    ] %s: member of %s killed; nothing moved for %.1f s\n", s.name,
                   cb_->node(leader).c_str(), secs(wall_ns() - since_));
            break;
        }
        case Fault::QuorumLost:
            ASSERT_TRUE(bed.stop_member(2));
            ASSERT_TRUE(bed.stop_member(3));
            break;
        case Fault::SlowLinkPastLease:
            ASSERT_TRUE(bed.slow(1, kPastLeaseMs, 0));
            break;
        case Fault::SlowLink: {
            ASSERT_TRUE(bed.slow(1, kSlowMs, kSlowJitterMs));
            // The link is slow: a connect through the address takes a round
            // trip of at least twice the least delay.
            int64_t a = wall_ns();
            EXPECT_TRUE(
                bed.connects(orchtest::Testbed::kClient, clustertest::kAddress, cb_->port(), 5));
            EXPECT_GE(wall_ns() - a, 2 * (kSlowMs - kSlowJitterMs - 5) * 1000000LL)
                << "the connect through the slow link was quicker than its delays";
            eventually([] { return false; }, 2 * kLeaseTtl);
            int64_t fast = wall_ns();
            ASSERT_TRUE(bed.fast(1));
            // Writes went on, slowly, while the link was slow.
            std::vector<int64_t> acks = cb_->acknowledged();
            long slow_acks = std::count_if(acks.begin(), acks.end(),
                                           [&](int64_t at) { return at > since_ && at < fast; });
            EXPECT_GE(slow_acks, 3) << "acknowledged writes while the link was slow";
            eventually([] { return false; }, 2);
            ASSERT_NO_FATAL_FAILURE(expect_untouched());
            printf(
                "[ times    ] %s: link of %s slow (%d +- %d ms each way) for %.1f s: nothing "
                "moved, %ld writes acknowledged meanwhile\n",
                s.name, cb_->node(1).c_str(), kSlowMs, kSlowJitterMs, secs(fast - since_),
                slow_acks);
            break;
        }
    }

    if (s.outcome == Outcome::Moves) {
        int to = expect_moved(&t);
        print(s.name, since_, t);
        ASSERT_NE(0, to);
        switch (s.fault) {
            case Fault::PowerOff:
                ASSERT_TRUE(bed.power_on(1));
                break;
            case Fault::Partition:
                ASSERT_TRUE(bed.heal());
                break;
            case Fault::OrchdKilled:
                ASSERT_TRUE(bed.start_orchd(1));
                break;
            case Fault::OrchdStopped:
                bed.continue_orchd(1);
                break;
            case Fault::SlowLinkPastLease:
                ASSERT_TRUE(bed.fast(1));
                break;
            default:
                break;
        }
        expect_old_idle(to);
    } else if (s.outcome == Outcome::NowhereThenOnce) {
        // Every node fences itself: nothing of the group runs anywhere.
        for (int k = 1; k <= bed.size(); ++k)
            expect_fenced(k, &t);
        printf(
            "[ times    ] %s: from the fault: every server dead %.3f s, the address gone "
            "everywhere %.3f s\n",
            s.name, secs(t.server_dead - since_), secs(t.address_gone - since_));
        int64_t idle = wall_ns();
        eventually([] { return false; }, 2);
        for (const ServerWatch::Life &l : cb_->servers().lives())
            EXPECT_TRUE(l.ended >= 0 && l.ended < idle) << "a server ran on " << l.node;
        for (const AddressWatch::Span &sp : cb_->addresses().spans())
            EXPECT_TRUE(sp.down >= 0 && sp.down < idle)
                << "the address was up on " << cb_->node(sp.node);
        int64_t back = wall_ns();
        bed.continue_member(2);
        bed.continue_member(3);
        Times r;
        int on = 0;
        bool up = eventually(
            [&] {
                on = cb_->server_node();
                return on != 0 && cb_->answers(1);
            },
            60);
        r.answers = wall_ns();
        if (up)
            up = eventually([&] { return cb_->online_node() == on; }, 20);
        ASSERT_TRUE(up) << "the group did not come back; tbnode1 says:\n"
                        << bed.adm(1, {"status"}).out;
        std::vector<std::pair<int, int64_t>> st = starts(back);
        ASSERT_EQ(1u, st.size()) << "STARTs of the server since the quorum came back";
        EXPECT_EQ(on, st[0].first);
        r.start = st[0].second;
        printf(
            "[ times    ] %s: from the quorum back: START on %s %.3f s, cn=monitor "
            "answers through the address %.3f s\n",
            s.name, cb_->node(on).c_str(), secs(r.start - back), secs(r.answers - back));
    }
    expect_no_write_lost(s.name);
    audit_end();
}

const Scenario kScenarios[] = {
    {"PowerLossOfTheOwner", Fault::PowerOff, Outcome::Moves},
    {"PartitionOfTheOwner", Fault::Partition, Outcome::Moves},
    {"OrchdKilledOnTheOwner", Fault::OrchdKilled, Outcome::Moves},
    {"OrchdStoppedOnTheOwnerPastItsLease", Fault::OrchdStopped, Outcome::Moves},
    {"EtcdLeaderKilled", Fault::EtcdLeaderKilled, Outcome::Stays},
    {"QuorumLostAndRegained", Fault::QuorumLost, Outcome::NowhereThenOnce},
    {"SlowLinkOfTheOwnerUnderItsLease", Fault::SlowLink, Outcome::Stays},
    {"SlowLinkOfTheOwnerPastItsLease", Fault::SlowLinkPastLease, Outcome::Moves},
};

INSTANTIATE_TEST_SUITE_P(Bed, ClusterFault, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return i.param.name; });

}  // namespace
