// orchd on a store with leases (a real three-member etcd), one node: the
// node's fence follows its lease, a server that a START put under the
// process monitor lives exactly as long as the fence allows, and what a
// lost lease leaves here starts again only through a new claim.
//
// The group g (Nodelist: this host, other) holds srv of the type T.svc,
// whose START runs a real long-running server under wardctl -c (its pid
// in $ORCH_ROOT/server.srv; two seconds late with $ORCH_ROOT/start.srv.slow)
// and whose STOP ends the tag, or fails with $ORCH_ROOT/stop.srv.fail there; a START that finds the
// last server still alive says so in the calls.  "other" (and "third") have no orchd: the test
// plays them through the store, with leases of their own, to hold an owner key or a placement where
// it wants.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "orch_fence.h"
#include "orchd_fixture.h"
#include "rmx.h"

namespace orchdtest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kTtl = 3;  // Node_lease_ttl: seconds

const char kSvcMethod[] = R"(#!/bin/sh
m=$(basename "$0")
res=$2
w="$ORCH_ROOT/usr/cluster/bin/wardctl"
echo "$m $res" >> "$ORCH_ROOT/calls"
case $m in
svc_start)
    [ -e "$ORCH_ROOT/start.$res.slow" ] && sleep 2
    old=$(cat "$ORCH_ROOT/server.$res" 2>/dev/null)
    [ -n "$old" ] && kill -0 "$old" 2>/dev/null && echo "$m $res beside a live server" >> "$ORCH_ROOT/calls"
    rm -f "$ORCH_ROOT/server.$res"
    exec "$w" -c "svc.$res" "$(dirname "$0")/svc_server" "$res"
    ;;
svc_stop)
    [ -e "$ORCH_ROOT/stop.$res.fail" ] && exit 1
    "$w" -s "svc.$res" -w 10 KILL
    "$w" -q "svc.$res"
    [ $? -eq 1 ]
    ;;
esac
)";

const char kSvcServer[] = R"(#!/bin/sh
echo $$ > "$ORCH_ROOT/server.$1"
exec sleep 100000
)";

// A node without an orchd, as the test plays it through the store: a
// lease of its own, kept alive on a thread of its own while it lives.
class FakeNode {
   public:
    FakeNode(const std::string &store, const std::string &name) : name_(name) {
        EXPECT_EQ(0, orch::Store::open(store, orch::Store::Mode::Existing, &store_))
            << orch::store_error();
    }
    ~FakeNode() { end(); }

    // Into the cluster: its lease and member key.
    void join() {
        ASSERT_TRUE(store_);
        ASSERT_EQ(0, store_->heartbeat(name_, orch::now())) << orch::store_error();
        keeper_ = std::thread([this] {
            while (!stop_) {
                store_->heartbeat(name_, orch::now());
                usleep(300000);
            }
        });
    }

    // Takes GROUP's owner key as a claim of its own: the placement is
    // moved here for it and then to BACK, and this node's row is OFFLINE
    // again, so that nothing but the key holds the group.
    void take(const std::string &group, const std::string &back) {
        ASSERT_TRUE(store_);
        ASSERT_EQ(0, store_->heartbeat(name_, orch::now())) << orch::store_error();
        int64_t seq = place(group, name_);
        std::string holder;
        ASSERT_EQ(0, store_->claim_group(group, name_, seq, orch::now() - 60, &holder))
            << holder << ": " << orch::store_error();
        ASSERT_EQ(0, store_->set_group_state(group, name_, RMX_RG_OFFLINE));
        place(group, back);
        join();
    }

    // GROUP placed on NODE, whatever its placement was; the new seq.
    int64_t place(const std::string &group, const std::string &node) {
        std::unique_ptr<orch::Snapshot> s;
        orch::PlacementRec p;
        int64_t seq = -1;
        EXPECT_EQ(0, store_->snapshot(&s));
        EXPECT_EQ(0, s->placement(group, &p));
        s.reset();
        EXPECT_EQ(0, store_->set_placement(group, p.seq, node, false, &seq));
        return seq;
    }

    // Its lease ends: its member key and the owner keys on it go.
    void end() {
        stop_ = true;
        if (keeper_.joinable())
            keeper_.join();
        if (store_) {
            EXPECT_EQ(0, store_->end_lease()) << orch::store_error();
        }
    }

   private:
    std::string name_;
    std::unique_ptr<orch::Store> store_;
    std::thread keeper_;
    std::atomic<bool> stop_{false};
};

class Lease : public Cluster {
   protected:
    Backend backend() const override { return Backend::Etcd; }

    void SetUp() override {
        if (!orchtest::EtcdCluster::installed())
            GTEST_SKIP() << "etcd is not installed (scripts/deps.sh installs etcd-server)";
        me = local_node();
        make_cluster({me});
        ok(me, {"node", "add", "other"});
        set_cluster_prop("Node_lease_ttl", kTtl);
        std::string dir = root.path() + "/opt/svc";
        fs::create_directories(dir);
        orchtest::write_file(dir + "/svc_method", kSvcMethod);
        orchtest::write_file(dir + "/svc_server", kSvcServer);
        for (const char *f : {"/svc_method", "/svc_server"})
            fs::permissions(dir + f, fs::perms(0755));
        for (const char *m : {"svc_start", "svc_stop"})
            fs::create_symlink("svc_method", dir + "/" + m);
        orchtest::write_file(root.path() + "/svc.json",
                             R"({"resource_type": "T.svc", "RT_basedir": ")" + dir +
                                 R"(", "Failover": true,
  "methods": {"START": "svc_start", "STOP": "svc_stop"},
  "system_properties": {"START_TIMEOUT": {"default": 30, "min": 1},
                        "STOP_TIMEOUT": {"default": 30, "min": 1}}})");
        ok(me, {"type", "register", root.path() + "/svc.json"});
        ok(me, {"group", "create", "g", "-p", "Nodelist=" + me.name + ",other"});
        ok(me, {"resource", "create", "srv", "-g", "g", "-t", "T.svc"});
        ASSERT_EQ(0, orch::Store::open(store(), orch::Store::Mode::Existing, &db))
            << orch::store_error();
    }

    void TearDown() override {
        for (auto &d : daemons)
            if (d->running())
                kill(d->pid(), SIGCONT);
        daemons.clear();
        // What a fenced or killed orchd left: supervisors, servers.
        for (pid_t p : orchtest::started_under(root.path()))
            kill(p, SIGKILL);
    }

    // Brings g online here and answers its server's pid.
    pid_t online() {
        ok(me, {"group", "online", "g"});
        EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
        pid_t pid = 0;
        EXPECT_TRUE(eventually([&] { return (pid = server()) > 0; }, 5000));
        return pid;
    }

    pid_t server() { return atoi(orchtest::read_file(me.dir + "/server.srv").c_str()); }

    int count(const std::string &call) {
        int n = 0;
        for (const auto &c : calls(me))
            n += c == call;
        return n;
    }

    // Whether NODE's member key lives.
    bool member(const std::string &node) {
        std::unique_ptr<orch::Snapshot> s;
        orch::NodeRec n;
        return db->snapshot(&s) == 0 && s->node(node, &n) == 0 && n.has_heartbeat;
    }

    std::string owner() {
        std::unique_ptr<orch::Snapshot> s;
        std::string o = "?";
        if (db->snapshot(&s) == 0)
            s->owner("g", &o);
        return o;
    }

    std::string lease_file() { return orchtest::read_file(me.dir + "/var/run/orch/lease"); }

    // Ends the node's lease on etcd, as etcd's operator may.
    void revoke_lease() {
        std::string id = lease_file();
        ASSERT_FALSE(id.empty());
        id.pop_back();
        auto r = shared_etcd()->etcdctl({"lease", "revoke", id});
        ASSERT_EQ(0, r.status) << r.err;
    }

    // The lease that holds this node's member key, in hexadecimal, as etcd has it.
    std::string member_lease() {
        std::string cluster = store().substr(store().rfind('/') + 1);
        auto r = shared_etcd()->etcdctl(
            {"get", "--write-out=json", "/orch/" + cluster + "/members/" + me.name});
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex("\"lease\":([0-9]+)")))
            return "";
        char hex[32];
        snprintf(hex, sizeof hex, "%llx\n", std::stoull(m[1].str()));
        return hex;
    }

    int64_t fence() {
        int64_t d = -1;
        std::string path = me.dir + "/var/run/orch/fence";
        return orch_fence_read(path.c_str(), &d) == 0 ? d : -1;
    }

    Node me;
    std::unique_ptr<orch::Store> db;
};

TEST_F(Lease, TheFenceFollowsTheKeepalivesAndHoldsWhatStartRuns) {
    Orchd &d = start(me);
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    EXPECT_EQ(me.name, owner());

    int64_t first = fence(), now = orch_fence_now();
    EXPECT_GT(first, now) << d.log();
    EXPECT_LE(first, now + kTtl * 1000 - 1000) << "the fence must pass before the lease can end";
    ASSERT_TRUE(eventually([&] { return fence() > first; }, 3000))
        << "the fence stays at its first deadline";

    std::string id = member_lease();
    EXPECT_NE("", id);
    EXPECT_EQ(id, lease_file()) << "the lease file names the lease of the member key";
    struct stat st;
    ASSERT_EQ(0, stat((me.dir + "/var/run/orch/lease").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // START ran under the fence: the server's supervisor holds it to it.
    std::string env = orchtest::proc_file(srv, "environ");
    EXPECT_NE(std::string::npos, env.find("ORCH_FENCE=" + me.dir + "/var/run/orch/fence"));
}

// A member that hangs at the head of the node's list costs orchd a
// request's limit once; what its methods start asks, first, the member
// that answered orchd, and knows the same members after it.
TEST_F(Lease, TheMethodsAskFirstTheMemberThatAnsweredOrchd) {
    orchtest::DeadPort hung(true);
    const std::string scheme = "etcd://";
    std::string tail = store().substr(scheme.size());  // members/cluster
    std::string listed = scheme + hung.endpoint() + "," + tail;
    daemons.push_back(std::make_unique<Orchd>(me, listed));
    ASSERT_TRUE(daemons.back()->ready()) << daemons.back()->log();
    pid_t srv = online();
    ASSERT_GT(srv, 0) << daemons.back()->log();

    std::string env = orchtest::proc_file(srv, "environ"), seen;
    for (size_t b = 0, e; b < env.size(); b = e + 1) {
        e = std::min(env.find('\0', b), env.size());
        if (env.compare(b, 11, "ORCH_STORE=") == 0)
            seen = env.substr(b + 11, e - b - 11);
    }
    ASSERT_EQ(0u, seen.find(scheme)) << "ORCH_STORE: " << seen;
    // The same members and cluster, in another order.
    auto members = [&](const std::string &url) {
        std::string list = url.substr(scheme.size(), url.rfind('/') - scheme.size());
        Strings out;
        for (size_t b = 0, e; b <= list.size(); b = e + 1) {
            e = std::min(list.find(',', b), list.size());
            out.push_back(list.substr(b, e - b));
        }
        return out;
    };
    Strings want = members(listed), got = members(seen);
    ASSERT_FALSE(got.empty()) << seen;
    EXPECT_NE(hung.endpoint(), got[0]) << seen;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got) << seen;
    EXPECT_EQ(listed.substr(listed.rfind('/')), seen.substr(seen.rfind('/'))) << seen;
}

TEST_F(Lease, ARestartWithinTheLeaseKeepsTheServerAsItIs) {
    Orchd &first = start(me);
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    std::string id = lease_file();
    forget_calls(me);

    first.kill_now();
    Orchd &second = start(me);
    // Past the deadline that the first orchd had set: the second moved it on.
    usleep((kTtl + 1) * 1000000);
    EXPECT_TRUE(orchtest::alive(srv)) << second.log();
    EXPECT_EQ(srv, server());
    EXPECT_EQ(Strings{}, calls(me)) << "no method runs for what is taken over";
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
    EXPECT_EQ(id, lease_file());
    EXPECT_EQ(me.name, owner());
    EXPECT_NE(std::string::npos, second.log().find("goes on from the last run"));
}

// orchd away past its fence: the server dies by its supervisor's hand
// before the lease ends.  Another node then holds g's owner key (its claim
// resets this node's rows, which the test puts back to ONLINE, the rows
// that orchd left), and g is placed here again.  Back, orchd stops what
// was left and starts nothing while the key is held; once it goes, the
// claim goes through and START runs once.
struct AwayCase {
    const char *name;
    bool killed;  // SIGKILL and a new orchd; else SIGSTOP and SIGCONT
    const char *says;
};
void PrintTo(const AwayCase &c, std::ostream *os) {
    *os << c.name;
}

class Away : public Lease, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(Away, PastTheFenceTheServerDiesAndNothingStartsUntilClaimedAgain) {
    const AwayCase &c = GetParam();
    Orchd *d = &start(me);
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    std::string id = lease_file();

    if (c.killed)
        d->kill_now();
    else
        ASSERT_TRUE(orchtest::stop_process(d->pid()));
    ASSERT_TRUE(eventually([&] { return !orchtest::alive(srv); }, kTtl * 1000 + 2000))
        << "the server outlived the fence";
    EXPECT_TRUE(member(me.name)) << "the lease ended before the server was killed";
    ASSERT_TRUE(eventually([&] { return !member(me.name); }, kTtl * 1000 + 2000));

    FakeNode other(store(), "other");
    other.take("g", me.name);
    ASSERT_EQ(0, db->set_group_state("g", me.name, RMX_RG_ONLINE));
    ASSERT_EQ(0, db->set_resource_state("srv", me.name, RMX_RS_ONLINE));
    ASSERT_EQ("other", owner());
    forget_calls(me);

    if (c.killed)
        d = &start(me);
    else
        kill(d->pid(), SIGCONT);
    // Both rows from one snapshot, looked at as often as the store answers:
    // g is never OFFLINE here while srv's row still says ONLINE.
    int32_t gs = -1, rs = -1;
    bool mixed = false;
    for (int i = 0; i < 20000 && gs != RMX_RG_OFFLINE; ++i) {
        std::unique_ptr<orch::Snapshot> snap;
        orch::NodeRec n;
        orch::StateRec g, r;
        ASSERT_EQ(0, db->snapshot(&snap));
        ASSERT_EQ(0, snap->node(me.name, &n));
        ASSERT_EQ(0, snap->group_state("g", n.id, &g));
        ASSERT_EQ(0, snap->resource_state("srv", n.id, &r));
        gs = g.set ? g.value : RMX_RG_OFFLINE;
        rs = r.set ? r.value : RMX_RS_OFFLINE;
        mixed = mixed || (gs == RMX_RG_OFFLINE && rs != RMX_RS_OFFLINE);
        if (gs != RMX_RG_OFFLINE)
            usleep(500);
    }
    ASSERT_EQ(RMX_RG_OFFLINE, gs) << d->log();
    EXPECT_FALSE(mixed) << "g recorded offline before srv";
    EXPECT_EQ(RMX_RS_OFFLINE, rs);
    usleep(3 * kTtl * 1000000 / 5);  // three keepalives
    EXPECT_EQ((Strings{"svc_stop srv"}), calls(me)) << "START while another node owns g";
    EXPECT_NE(std::string::npos, d->log().find(c.says)) << d->log();
    EXPECT_TRUE(member(me.name)) << "back in the cluster on a lease of its own";
    EXPECT_NE(id, lease_file());

    other.end();
    ASSERT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_ONLINE; }, 10000))
        << d->log();
    EXPECT_EQ(me.name, owner());
    EXPECT_EQ(1, count("svc_start srv"));
    pid_t again = 0;
    ASSERT_TRUE(eventually([&] { return (again = server()) > 0; }, 5000));
    EXPECT_NE(srv, again);
    EXPECT_TRUE(orchtest::alive(again));
}

INSTANTIATE_TEST_SUITE_P(
    Orchd, Away,
    ::testing::Values(AwayCase{"Stopped", false, "its fence passed without a renewal"},
                      AwayCase{"KilledAndStartedAgain", true, "of the last run has ended"}),
    [](const ::testing::TestParamInfo<AwayCase> &i) { return std::string(i.param.name); });

// The lease ends under a running orchd (revoked, as etcd's operator may):
// its fence is still ahead, so the STOP of the lost group is what ends the
// server before anything starts again.
TEST_F(Lease, ALeaseEndedUnderARunningOrchdStopsTheServerBeforeStartingAgain) {
    Orchd &d = start(me);
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    ASSERT_NO_FATAL_FAILURE(revoke_lease());

    ASSERT_TRUE(eventually([&] { return count("svc_start srv") == 2; }, 10000)) << d.log();
    ASSERT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_ONLINE; }, 10000));
    EXPECT_EQ((Strings{"svc_start srv", "svc_stop srv", "svc_start srv"}), calls(me));
    EXPECT_FALSE(orchtest::alive(srv));
    pid_t again = 0;
    ASSERT_TRUE(eventually([&] { return (again = server()) > 0; }, 5000));
    EXPECT_NE(srv, again);
    EXPECT_EQ(me.name, owner());
    std::string log = d.log(), said = "of node " + me.name + " lost: ";
    size_t lost = log.find(said + "the store says it has ended");
    EXPECT_NE(std::string::npos, lost) << log;
    EXPECT_EQ(std::string::npos, log.find(said, lost + 1)) << "logged once:\n" << log;
}

// The same with a STOP that never succeeds: the lost group is not left
// ERROR_STOP_FAILED, it is recorded stopped once its STOP has failed a few
// times and the supervisor has killed the server at the deadline it had
// read; only then does the fence move on and g start here again.
TEST_F(Lease, ALostGroupWhoseStopNeverSucceedsIsStoppedByTheFence) {
    Orchd &d = start(me);
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    orchtest::write_file(me.dir + "/stop.srv.fail", "");
    ASSERT_NO_FATAL_FAILURE(revoke_lease());

    ASSERT_TRUE(eventually([&] { return count("svc_start srv") == 2; }, 10000)) << d.log();
    ASSERT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_ONLINE; }, 10000));
    EXPECT_EQ(
        (Strings{"svc_start srv", "svc_stop srv", "svc_stop srv", "svc_stop srv", "svc_start srv"}),
        calls(me))
        << "the STOP runs three times, and START after it, beside no live server";
    EXPECT_FALSE(orchtest::alive(srv));
    EXPECT_EQ(RMX_RS_ONLINE, res_state("srv", me));
    EXPECT_EQ(me.name, owner());
    EXPECT_NE(std::string::npos, d.log().find("STOP of srv failed 3 times after the lease was "
                                              "lost; recorded stopped"))
        << d.log();
}

TEST_F(Lease, AnOrderlyShutdownEndsTheLeaseAtOnce) {
    Orchd &d = start(me);
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    ASSERT_TRUE(member(me.name));
    EXPECT_EQ(0, d.terminate());
    EXPECT_FALSE(member(me.name)) << "the member key waits for the lease to run out";
    EXPECT_EQ("", owner());
    EXPECT_FALSE(orchtest::alive(srv));
    EXPECT_FALSE(fs::exists(me.dir + "/var/run/orch/lease"));
    int64_t f = fence();
    EXPECT_LE(f, orch_fence_now()) << "no tag may start under the fence of an ended lease";
}

// A node that hosts a group leaves (its lease ends): the survivor that sees
// its member key go moves the placement to the next node of the Nodelist
// after it that is in the cluster and has not failed the group within its
// Pingpong_interval; to the next one all the same when every one has.
struct TakeoverCase {
    const char *name;
    Strings failed;    // nodes that failed h just now ("me": this host)
    const char *want;  // where h goes
};
void PrintTo(const TakeoverCase &c, std::ostream *os) {
    *os << c.name;
}

class Takeover : public Lease, public ::testing::WithParamInterface<TakeoverCase> {};

TEST_P(Takeover, MovesTheGroupOfALeaverToTheNextEligibleNode) {
    const TakeoverCase &c = GetParam();
    auto name = [&](const std::string &n) { return n == "me" ? me.name : n; };
    ok(me, {"node", "add", "third"});
    ok(me, {"group", "create", "h", "-p", "Nodelist=other,third," + me.name});
    FakeNode other(store(), "other"), third(store(), "third");
    other.join();
    third.join();
    other.place("h", "other");
    for (const std::string &n : c.failed)
        ASSERT_EQ(0, db->record_group_failure("h", name(n), orch::now()));
    Orchd &d = start(me);

    other.end();
    std::string want = name(c.want);
    ASSERT_TRUE(eventually([&] { return placed_on("h") == want; }, 10000)) << placed_on("h") << "\n"
                                                                           << d.log();
    usleep(1000000);
    EXPECT_EQ(want, placed_on("h")) << "moved on again";
}

INSTANTIATE_TEST_SUITE_P(
    Orchd, Takeover,
    ::testing::Values(TakeoverCase{"ToTheNextNode", {}, "third"},
                      TakeoverCase{"PastANodeThatFailedIt", {"third"}, "me"},
                      TakeoverCase{"ToTheNextWhenEveryNodeFailedIt", {"third", "me"}, "third"}),
    [](const ::testing::TestParamInfo<TakeoverCase> &i) { return std::string(i.param.name); });

// orchd -r and -q on either store: the manager runs its program file
// afresh in its own process, or ends for the next one, and the groups
// here go on as they are.  The node runs a copy of orchd of its own, so
// that an upgrade can put a new file in its place.
class InPlace : public Lease, public ::testing::WithParamInterface<Backend> {
   protected:
    Backend backend() const override { return GetParam(); }

    void SetUp() override {
        Lease::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        program = me.dir + "/usr/cluster/bin/orchd";
        fs::remove(program);
        fs::copy_file(orchtest::bin("orchd"), program);
    }

    Orchd &run_copy() {
        daemons.push_back(std::make_unique<Orchd>(me, store(), Strings{}, program));
        EXPECT_TRUE(daemons.back()->ready()) << daemons.back()->log();
        return *daemons.back();
    }

    // A new file in the program's place, as a package's upgrade puts it.
    void install_new_program() {
        std::string next = program + ".dpkg-new";
        fs::copy_file(orchtest::bin("orchd"), next);
        fs::rename(next, program);
    }

    orchtest::RunResult orchd(const Strings &args) {
        Strings argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return orchtest::run(argv, env(me));
    }

    std::string exe(pid_t pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }

    static size_t count_of(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    std::string program;
};

TEST_P(InPlace, AReexecRunsTheNewProgramAndLeavesTheServerAsItIs) {
    Orchd &d = run_copy();
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    std::string id = lease_file();
    forget_calls(me);
    install_new_program();
    ASSERT_NE(program, exe(d.pid())) << "the old file is gone from under it";

    orchtest::RunResult r;
    {
        Checker seen(store(), "g");
        r = orchd({"-r"});
        // Past the fence that the old program had set: the new one moves it on.
        usleep((kTtl + 1) * 1000000);
        EXPECT_EQ(1, seen.most_groups()) << seen.worst();
        EXPECT_EQ(1, seen.most_resources()) << seen.worst();
    }
    ASSERT_EQ(0, r.status) << r.err << d.log();
    EXPECT_TRUE(orchtest::alive(d.pid())) << d.log();
    EXPECT_EQ(program, exe(d.pid())) << "the new file runs, in the same process";
    EXPECT_EQ(std::to_string(d.pid()) + "\n",
              orchtest::read_file(me.dir + "/var/run/orch/orchd.pid"));
    EXPECT_NE(std::string::npos,
              d.log().find("started again in process " + std::to_string(d.pid())))
        << d.log();
    EXPECT_TRUE(orchtest::alive(srv)) << d.log();
    EXPECT_EQ(srv, server());
    EXPECT_EQ(Strings{}, calls(me)) << "no method runs for a re-exec";
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
    EXPECT_EQ(RMX_RS_ONLINE, res_state("srv", me));
    if (GetParam() == Backend::Etcd) {
        EXPECT_EQ(id, lease_file());
        EXPECT_EQ(me.name, owner());
        EXPECT_NE(std::string::npos, d.log().find("goes on from the last run")) << d.log();
    }
    std::string env_text = orchtest::proc_file(srv, "environ");
    EXPECT_EQ(std::string::npos, env_text.find("ORCHD_REEXEC")) << "handed on to nothing it runs";

    // The new program manages what it took back: its orderly shutdown
    // stops the server, and a re-exec again works.
    EXPECT_EQ(0, orchd({"-r"}).status) << d.log();
    EXPECT_EQ(0, d.terminate()) << d.log();
    EXPECT_EQ((Strings{"svc_stop srv"}), calls(me));
    EXPECT_FALSE(orchtest::alive(srv));
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", me));
}

// A re-exec asked for while START runs waits for its end: the method's
// exit is what the old program must see, and START runs once.
TEST_P(InPlace, AReexecWaitsForTheMethodThatRuns) {
    Orchd &d = run_copy();
    orchtest::write_file(me.dir + "/start.srv.slow", "");
    orchtest::RunResult online_run;
    std::thread bring([&] { online_run = adm(me, {"group", "online", "g"}); });
    ASSERT_TRUE(eventually([&] { return count("svc_start srv") == 1; }, 10000)) << d.log();
    orchtest::RunResult r = orchd({"-r"});
    bring.join();
    EXPECT_EQ(0, r.status) << r.err << d.log();
    EXPECT_EQ(0, online_run.status) << online_run.err;
    EXPECT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_ONLINE; }, 10000));
    usleep((kTtl + 1) * 1000000);
    EXPECT_EQ((Strings{"svc_start srv"}), calls(me));
    pid_t srv = server();
    EXPECT_TRUE(srv > 0 && orchtest::alive(srv)) << d.log();
    std::string log = d.log();
    size_t done = log.find("g/srv START: done"), again = log.find("re-executing " + program);
    ASSERT_NE(std::string::npos, done) << log;
    EXPECT_LT(done, again) << log;
    EXPECT_EQ(1u, count_of(log, "started again in process")) << log;
}

// orchd -q ends the manager and nothing else; the next one, started
// within the lease (on etcd) or at any time (SQLite), takes the group back
// as it is.
TEST_P(InPlace, AQuitLeavesTheGroupForTheNextOrchd) {
    Orchd &first = run_copy();
    pid_t srv = online();
    ASSERT_GT(srv, 0);
    std::string id = lease_file();
    forget_calls(me);

    orchtest::RunResult q = orchd({"-q"});
    ASSERT_EQ(0, q.status) << q.err << first.log();
    EXPECT_TRUE(eventually([&] { return !orchtest::alive(first.pid()); }, 5000));
    EXPECT_NE(std::string::npos, first.log().find("ended, its groups left as they are"));
    EXPECT_TRUE(orchtest::alive(srv));
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
    if (GetParam() == Backend::Etcd) {
        EXPECT_EQ(id, lease_file()) << "the lease is the next orchd's to go on with";
    }

    Orchd &second = run_copy();
    usleep((kTtl + 1) * 1000000);
    EXPECT_TRUE(orchtest::alive(srv)) << second.log();
    EXPECT_EQ(srv, server());
    EXPECT_EQ(Strings{}, calls(me)) << "no method runs for what is taken over";
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
}

// The service unit's ExecStop (orchd-stop): the stop half of a restart,
// which systemctl list-jobs shows as the unit's job, ends orchd with the
// group as it is; any other job, or none that can be told, is the orderly
// shutdown.  systemd is not PID 1 here: a systemctl of the test's answers
// the job, the helper and orchd are the real ones.
TEST_P(InPlace, TheUnitsStopTellsARestartFromAStop) {
    struct Case {
        const char *jobs;  // what systemctl list-jobs --no-legend --full prints
        bool left;         // the group and its server stay
    };
    std::string fake = root.path() + "/fakebin";
    fs::create_directories(fake);
    orchtest::write_file(fake + "/systemctl", "#!/bin/sh\nprintf \"$FAKE_JOBS\"\n");
    fs::permissions(fake + "/systemctl", fs::perms(0755));
    for (const Case &c :
         {Case{"12 orchd.service restart running", true},
          Case{"9 other.service restart waiting\\n12 orchd.service stop running", false},
          Case{"", false}}) {
        SCOPED_TRACE(std::string("jobs: ") + c.jobs);
        Orchd &d = run_copy();
        pid_t srv = online();
        ASSERT_GT(srv, 0);
        forget_calls(me);
        Strings e = env(me);
        e.push_back("PATH=" + fake + ":" + getenv("PATH"));
        e.push_back(std::string("FAKE_JOBS=") + c.jobs);
        orchtest::RunResult r = orchtest::run({orchtest::bin("orchd-stop"), "orchd.service"}, e);
        EXPECT_EQ(0, r.status) << r.err << d.log();
        EXPECT_TRUE(eventually([&] { return !orchtest::alive(d.pid()); }, 5000));
        EXPECT_EQ(c.left, orchtest::alive(srv));
        EXPECT_EQ(c.left ? RMX_RG_ONLINE : RMX_RG_OFFLINE, group_state("g", me));
        EXPECT_EQ(c.left ? Strings{} : Strings{"svc_stop srv"}, calls(me));
        // Run again, the stop finds no orchd and has nothing to do.
        r = orchtest::run({orchtest::bin("orchd-stop"), "orchd.service"}, e);
        EXPECT_EQ(0, r.status) << r.err;
        // The next orchd takes back what was left, or starts nothing.
        Orchd &next = run_copy();
        if (c.left) {
            usleep((kTtl + 1) * 1000000);
            EXPECT_TRUE(orchtest::alive(srv)) << next.log();
            EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
        }
        EXPECT_EQ(0, next.terminate()) << next.log();
        for (pid_t p : orchtest::started_under(root.path()))
            kill(p, SIGKILL);
        daemons.clear();
        if (HasFatalFailure())
            return;
    }
}

// What -r and -q answer without an orchd, and how they take arguments.
TEST_P(InPlace, TheRequestsWithoutAnOrchdOrWithBadArguments) {
    struct Case {
        Strings args;
        int status;
        const char *says;
    };
    for (const Case &c : {Case{{"-r"}, 3, "no orchd runs on this node"},
                          Case{{"-q"}, 3, "no orchd runs on this node"},
                          Case{{"-r", "-q"}, 2, "usage: orchd [-k | -q | -r]"},
                          Case{{"-r", "now"}, 2, "usage: orchd [-k | -q | -r]"}}) {
        orchtest::RunResult r = orchd(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0] << " " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Orchd, InPlace, ::testing::Values(Backend::Sqlite, Backend::Etcd),
                         [](const ::testing::TestParamInfo<Backend> &i) {
                             return std::string(i.param == Backend::Etcd ? "Etcd" : "Sqlite");
                         });

}  // namespace
}  // namespace orchdtest
