/*
 * Runs two simulated nodes, alpha and beta, against an etcd cluster of the test's own, and judges
 * how group g and its one resource srv move from alpha to beta after a fault. SetUp builds the
 * cluster and starts the watchers before any orchd runs; a test then calls bring_up, causes its
 * fault, and calls expect_fenced_takeover and, if alpha returns, expect_rejoins_idle. The evidence
 * comes from three sides: key changes heard from etcd, the calls file the methods write, and the
 * server processes seen running. TearDown checks over the whole run that nothing was active on two
 * nodes, then ends what is left.
 */
#include "failover_fixture.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "etcd_client.h"
#include "rmx.h"

namespace orchdtest {

namespace fs = std::filesystem;

namespace {

// Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
void nap_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// F.srv's methods, one script under two names.  Every call is stamped into
// $ORCH_ROOT/calls with the node's fence as the method saw it.  With
// $ORCH_ROOT/stop_reads_store there, STOP reads the resource from the store
// after the server is gone, as a STOP that removes an address reads its
// properties, and fails when the store does not answer.
std::string method_script(const std::string &server) {
    std::string s = "#!/bin/sh\n";
    s += "wardctl=" + orchtest::sh_quoted(orchtest::bin("wardctl")) + "\n";
    s += "server=" + orchtest::sh_quoted(server) + "\n";
    s += "orchadm=" + orchtest::sh_quoted(orchtest::bin("orchadm")) + "\n";
    // The raw string leaves every $ for the shell to expand at run time; only the quoted paths
    // above are fixed now. Each line of the calls file has three fields, name, time and fence, and
    // calls() reads them by position, so "none" and "-" must fill the third when there is no fence
    // to write.
    s += R"sh(m=$(basename "$0")
echo "$m $(date +%s%N) ${ORCH_FENCE:-none}" >> "$ORCH_ROOT/calls"
case "$m" in
ft_start)
    exec "$wardctl" -c "ft.$2" /bin/bash "$server" ;;
ft_stop)
    "$wardctl" -s "ft.$2" -w 10 TERM
    rc=$?
    # 1: no such tag, so nothing of it runs.
    [ "$rc" -eq 1 ] && rc=0
    [ "$rc" -eq 0 ] && [ -e "$ORCH_ROOT/stop_reads_store" ] &&
        ! "$orchadm" resource show "$2" >/dev/null 2>&1 && rc=1
    [ "$rc" -ne 0 ] && echo "ft_stop_failed $(date +%s%N) -" >> "$ORCH_ROOT/calls"
    exit "$rc" ;;
esac
exit 1
)sh";
    return s;
}

// The server: one process that outlives its START, under the name that
// ServerWatch looks for, with the node it runs on.
std::string server_script(const std::string &marker) {
    // exec keeps the pid and replaces the command name, so the process is recognized only from
    // that moment. The host name is read when the script runs, inside the node's UTS namespace,
    // and so tells which simulated node it runs on.
    std::string s = "#!/bin/bash\n";
    s += "marker=" + orchtest::sh_quoted(marker) + "\n";
    s += R"sh(exec -a "ft-server $marker $(cat /proc/sys/kernel/hostname)" sleep 100000
)sh";
    return s;
}

// The method names are those of the links that write_type() makes in basedir.
std::string type_file(const std::string &basedir) {
    return R"({"resource_type": "F.srv", "RT_basedir": ")" + basedir + R"(", "Failover": true,
  "methods": {"START": "ft_start", "STOP": "ft_stop"},
  "system_properties": {"START_TIMEOUT": {"default": 30, "min": 1},
                        "STOP_TIMEOUT": {"default": 30, "min": 1}}})";
}

double secs(int64_t ns) {
    return (double)ns / 1e9;
}

}  // namespace

// ---- KeyLog ----

class KeyLog::Sink : public orch::etcd::StreamSink {
   public:
    // from_ is the next revision this stream needs. It moves on with each event, also with one
    // another stream has already logged.
    Sink(KeyLog *log, int64_t from) : log_(log), from_(from) {}
    int64_t from() const { return from_; }
    bool created(int64_t) override { return true; }
    bool events(const std::vector<orch::etcd::WatchEvent> &events) override {
        // The time this process heard of the change, not the time etcd made it; one batch shares
        // one time.
        int64_t now = wall_ns();
        std::lock_guard<std::mutex> lock(log_->mu_);
        for (const orch::etcd::WatchEvent &w : events) {
            Event e;
            e.deleted = w.deleted;
            e.value = w.kv.value;
            e.revision = w.kv.mod_revision;
            e.at = now;
            // Every member's stream reports the same change, and the first report wins. If
            // revision 42 arrives from one member and 3 ms later from another, the earlier time
            // stays. The revision is enough as a key because etcd changes a single key at most
            // once in a revision.
            log_->events_.try_emplace(e.revision, e);
            from_ = e.revision + 1;
        }
        return true;
    }
    bool idle() override { return true; }

   private:
    KeyLog *log_;
    int64_t from_;
};

// On an error error_ is set and no stream or thread is started, so the destructor has nothing to
// stop.
KeyLog::KeyLog(const std::string &url, const std::string &key) {
    std::vector<orch::etcd::Endpoint> eps;
    std::string cluster;
    if (orch::etcd::parse_url(url, &eps, &cluster, &error_) != 0)
        return;
    key_ = "/orch/" + cluster + "/" + key;
    orch::etcd::Client c(eps);
    std::vector<orch::etcd::KeyValue> kv;
    // Only the store's current revision is wanted here. Watching from the one after it logs what
    // changes from now on, leaves out the value the key already has, and loses nothing that
    // happens before the streams are up.
    int64_t rev = 0;
    orch::etcd::Error err;
    if (c.range(key_, "", 0, false, &kv, &rev, &err) != 0) {
        error_ = err.message;
        return;
    }
    // One stream for each member, so that the log goes on hearing changes while a member is down.
    // All are made before the first thread starts, since the threads index streams_ and a vector
    // that still grows could move under them.
    for (size_t i = 0; i < eps.size(); ++i)
        streams_.push_back(std::make_unique<orch::etcd::Stream>(eps, key_, ""));
    for (size_t i = 0; i < eps.size(); ++i)
        threads_.emplace_back([this, i, rev] { run(i, rev + 1); });
}

// All streams are told to stop before the first join, so the threads wind down together. The joins
// must be done before the members go, as the threads use the lock and the events.
KeyLog::~KeyLog() {
    for (auto &s : streams_)
        s->stop();
    for (auto &t : threads_)
        t.join();
}

// A stream ends when its member goes away; it goes on from the revision
// after the last change it heard once the member answers again.
void KeyLog::run(size_t member, int64_t from) {
    orch::etcd::Stream &stream = *streams_[member];
    Sink sink(this, from);
    while (!stream.stopped()) {
        int64_t compacted = 0;
        orch::etcd::Error err;
        // The sink lives outside the loop, which is how its position survives a broken stream. The
        // pause keeps a member that is down from turning this into a busy loop.
        if (stream.run(member, sink.from(), &sink, &compacted, &err) != 0)
            stream.pause(100);
    }
}

// A copy taken under the lock, so that a caller can walk it while the streams add more.
std::vector<KeyLog::Event> KeyLog::events() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Event> v;
    for (const auto &[rev, e] : events_)
        v.push_back(e);
    return v;
}

// The node is looked for inside the value, and only for a put, since a deletion carries no value;
// an empty node matches any put. When nothing fits, the empty Event comes back, and callers take
// revision 0 as "not yet", which no real change has.
KeyLog::Event KeyLog::first(bool deleted, const std::string &node, int64_t after_ns) const {
    for (const Event &e : events()) {
        if (e.at <= after_ns || e.deleted != deleted)
            continue;
        if (deleted || e.value.find(node) != std::string::npos)
            return e;
    }
    return Event{};
}

// ---- Failover ----

void Failover::SetUp() {
    // A skip ends SetUp here, but googletest still runs TearDown; that is why it tests its
    // pointers and the nodes' directories before use.
    if (geteuid() != 0)
        GTEST_SKIP() << "simulated nodes need root (UTS namespaces)";
    if (!orchtest::EtcdCluster::installed())
        GTEST_SKIP() << "etcd is not installed (scripts/deps.sh installs etcd-server)";
    etcd = std::make_unique<orchtest::EtcdCluster>();
    ASSERT_TRUE(etcd->ok()) << etcd->error();
    url = etcd->url(kCluster);
    for (Node *n : {&alpha, &beta}) {
        n->name = n == &alpha ? "alpha" : "beta";
        n->dir = root.path() + "/" + n->name;
        n->simulated = true;
        for (const char *d : {"/var/run/orch", "/var/cluster/orch/rt", "/tmp"})
            fs::create_directories(n->dir + d);
        stores[n->name] = url;
    }
    // A failed ASSERT in a helper only returns from that helper. This wrapper, and the
    // HasFailure() test below for the ok() calls, are what stop SetUp.
    ASSERT_NO_FATAL_FAILURE(make_cluster());
    ASSERT_NO_FATAL_FAILURE(write_type());
    ok(alpha, {"type", "register", root.path() + "/ft.json"});
    ok(alpha, {"group", "create", "g", "-p", "Nodelist=alpha,beta"});
    ok(alpha, {"resource", "create", "srv", "-g", "g", "-t", "F.srv"});
    ASSERT_FALSE(HasFailure());

    // Started before any orchd, so that the checks in TearDown cover the whole run.
    check = std::make_unique<Checker>(url, "g");
    // The command line has a NUL after each argument, and the first argument is the whole name
    // given by server_script(). From "ft-server ROOT alpha", NUL, "100000" this cuts out "alpha".
    // Other processes give an empty string, and the test's own root in the prefix keeps servers of
    // another run out.
    std::string prefix = "ft-server " + root.path() + " ";
    servers = std::make_unique<ServerWatch>([prefix](pid_t, const std::string &cmd) {
        if (cmd.compare(0, prefix.size(), prefix) != 0)
            return std::string();
        return cmd.substr(prefix.size(), cmd.find('\0') - prefix.size());
    });
    // The deletion of members/alpha marks the end of alpha's lease, and a put of owner/g naming
    // beta marks the takeover. Both logs must exist before the fault, as they hold no earlier
    // changes.
    alpha_member = std::make_unique<KeyLog>(url, "members/alpha");
    owner_g = std::make_unique<KeyLog>(url, "owner/g");
    ASSERT_TRUE(alpha_member->ok()) << alpha_member->error();
    ASSERT_TRUE(owner_g->ok()) << owner_g->error();
}

// As an administrator sets up two machines: the cluster made on alpha,
// beta joining it from beta; each writes its node's store file.
void Failover::make_cluster() {
    ok(alpha, {"init", "-c", kCluster, "--store", url});
    ok(alpha, {"cluster", "set", "-p", "Node_lease_ttl=" + std::to_string(lease_ttl())});
    ok(beta, {"node", "add", beta.name, "--store", url});
    // The fixture's own handle uses the full url, not a node's entry in stores, so it does not
    // depend on the address list a test gives alpha.
    ASSERT_EQ(0, orch::Store::open(url, orch::Store::Mode::Existing, &store))
        << orch::store_error();
}

// One copy of the methods and the server serves both nodes. The script is installed once with two
// links to it, and it tells START from STOP by the name it was called under.
void Failover::write_type() {
    std::string basedir = root.path() + "/opt/ft";
    fs::create_directories(basedir);
    orchtest::write_file(basedir + "/ft_method", method_script(basedir + "/ft_server"));
    orchtest::write_file(basedir + "/ft_server", server_script(root.path()));
    for (const char *f : {"ft_method", "ft_server"})
        fs::permissions(basedir + "/" + f, fs::perms(0755));
    for (const char *m : {"ft_start", "ft_stop"})
        fs::create_symlink("ft_method", basedir + "/" + m);
    orchtest::write_file(root.path() + "/ft.json", type_file(basedir));
}

void Failover::TearDown() {
    // SIGKILL ends a stopped orchd as well; an orderly shutdown would wait
    // for a store that some cases have taken away.
    for (auto &[name, d] : orchds)
        d->kill_now();
    if (check) {
        // Too few samples would let the limits below hold without having shown anything.
        EXPECT_GT(check->rounds(), 10);
        EXPECT_LE(check->most_groups(), 1)
            << "g online or starting on two nodes:" << check->worst();
        EXPECT_LE(check->most_resources(), 1) << check->worst();
    }
    if (servers) {
        EXPECT_GT(servers->rounds(), 10);
        EXPECT_LE(servers->most_nodes(), 1) << "the server ran on two nodes:" << servers->worst();
    }
    // Printed before anything is released, because the key logs are still needed and the nodes'
    // files are read here.
    if (HasFailure()) {
        for (const KeyLog *k : {alpha_member.get(), owner_g.get()}) {
            if (!k)
                continue;
            std::cerr << "---- " << k->key() << " ----\n";
            for (const KeyLog::Event &e : k->events())
                std::cerr << e.revision << " at " << e.at << (e.deleted ? " deleted" : " put ")
                          << e.value << "\n";
        }
        for (const Node *n : {&alpha, &beta}) {
            if (n->dir.empty())
                continue;
            std::string log = orchtest::read_file(n->dir + "/orchd.log");
            // Keeps the end, where the failure is most likely told: of 10000 bytes the last 6000.
            if (log.size() > 6000)
                log = "...\n" + log.substr(log.size() - 6000);
            std::cerr << "---- orchd of " << n->name << " ----\n" << log;
            std::cerr << "---- calls on " << n->name << " ----\n"
                      << orchtest::read_file(n->dir + "/calls");
        }
    }
    // What was opened on the url is released before etcd itself, which goes last.
    check.reset();
    servers.reset();
    alpha_member.reset();
    owner_g.reset();
    orchds.clear();
    end_everything();
    store.reset();
    etcd.reset();
}

// Supervisors and servers outlive orchd by design: end whatever of the
// nodes still runs, so that nothing of this test outlives it.
void Failover::end_everything() {
    // One pass is not enough: a process may start another between the listing and the kill, and a
    // killed one takes a moment to disappear. A hundred rounds with 20 ms between them allow at
    // least two seconds.
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> left;
        for (const Node *n : {&alpha, &beta}) {
            if (n->dir.empty())
                continue;
            std::vector<pid_t> p = orchtest::started_under(n->dir);
            left.insert(left.end(), p.begin(), p.end());
        }
        if (left.empty())
            return;
        for (pid_t p : left)
            kill(p, SIGKILL);
        nap_ms(20);
    }
    ADD_FAILURE() << "processes of the nodes are still running";
}

// A test that will cut alpha off from part of etcd passes the address list alpha should use, for
// instance from store_on(). It must be set before the daemons start, since Orchd is given it when
// made; an empty string keeps the full url.
void Failover::bring_up(const std::string &alpha_store) {
    if (!alpha_store.empty())
        stores[alpha.name] = alpha_store;
    for (const Node *n : {&alpha, &beta}) {
        auto d = std::make_unique<Orchd>(*n, stores[n->name]);
        ASSERT_TRUE(d->ready()) << d->log();
        orchds[n->name] = std::move(d);
    }
    ok(alpha, {"group", "online", "g", "-n", "alpha"});
    // Both the recorded state and a live process are required, as later checks compare the
    // process's life with the store's keys.
    ASSERT_TRUE(orchtest::eventually(
        [&] { return online_on(alpha) && servers->running_on("alpha").pid > 0; }, 30))
        << "g is " << group_state(alpha) << " on alpha, placed on " << placed_on();
    ASSERT_TRUE(orchtest::eventually([&] { return owner() == "alpha"; }, 10))
        << "owner/g is \"" << owner() << "\", not alpha";
    pid_t pid = servers->running_on("alpha").pid;
    // The takeover checks expect the server to die with the fence, so a server started without one
    // would make them fail for a reason that is hard to see later.
    std::string env = orchtest::proc_file(pid, "environ");
    EXPECT_NE(std::string::npos, env.find(std::string("ORCH_FENCE=/")))
        << "the server was started without the node's fence";
}

std::string Failover::store_on(const std::vector<int> &members) const {
    std::string s = "etcd://";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
            s += ',';
        s += etcd->endpoint(members[i]);
    }
    s += '/';
    s += kCluster;
    return s;
}

// The given member first, then the others in rising order: with three members, 1 gives 1, 0, 2.
std::vector<int> Failover::members_from(int first) const {
    std::vector<int> v = {first};
    for (int i = 0; i < etcd->size(); ++i)
        if (i != first)
            v.push_back(i);
    return v;
}

// Runs orchadm as on that node, under its name and with its own root and store address, so a
// command through alpha sees the store that alpha's orchd was given.
orchtest::RunResult Failover::adm(const Node &n, std::vector<std::string> args) {
    args.insert(args.begin(), {orchtest::bin("orchtest_onnode"), n.name, orchtest::bin("orchadm")});
    return orchtest::run(args, {"ORCH_ROOT=" + n.dir, "ORCH_STORE=" + stores[n.name]});
}

// The ASSERT leaves only this function, and a caller goes on to its next command; whoever needs a
// sequence to stop must ask HasFailure() or, as bring_up does, wait for the effect.
void Failover::ok(const Node &n, const std::vector<std::string> &args) {
    auto r = adm(n, args);
    std::string line;
    for (const auto &a : args)
        line += a + " ";
    ASSERT_EQ(0, r.status) << "on " << n.name << ": orchadm " << line << "\n" << r.err;
}

pid_t Failover::orchd_pid(const Node &n) const {
    // Text that does not begin with a number gives 0. A caller must rule that out before sending a
    // signal, since kill() with pid 0 reaches its own process group.
    return (pid_t)atoi(orchtest::read_file(n.dir + "/var/run/orch/orchd.pid").c_str());
}

int32_t Failover::group_state(const Node &n) {
    // Takes a new snapshot on each call, so that polling sees progress. The first read that fails
    // ends the chain and gives -1, which lets eventually() simply try again; a state never
    // recorded counts as offline.
    std::unique_ptr<orch::Snapshot> s;
    orch::NodeRec rec;
    orch::StateRec st;
    if (store->snapshot(&s) || s->node(n.name, &rec) || s->group_state("g", rec.id, &st))
        return -1;
    return st.set ? st.value : RMX_RG_OFFLINE;
}

int32_t Failover::res_state(const Node &n) {
    std::unique_ptr<orch::Snapshot> s;
    orch::NodeRec rec;
    orch::StateRec st;
    if (store->snapshot(&s) || s->node(n.name, &rec) || s->resource_state("srv", rec.id, &st))
        return -1;
    return st.set ? st.value : RMX_RS_OFFLINE;
}

std::string Failover::owner() {
    // "?" equals no node's name, so a poll for alpha or beta goes on while the store cannot be
    // read.
    std::unique_ptr<orch::Snapshot> s;
    std::string node = "?";
    if (store->snapshot(&s) || s->owner("g", &node))
        return "?";
    return node;
}

std::string Failover::placed_on() {
    std::unique_ptr<orch::Snapshot> s;
    orch::PlacementRec p;
    if (store->snapshot(&s) || s->placement("g", &p))
        return "?";
    return p.node;
}

bool Failover::online_on(const Node &n) {
    // Two snapshots, so the two states may come from slightly different moments; callers that wait
    // for a change poll this.
    return group_state(n) == RMX_RG_ONLINE && res_state(n) == RMX_RS_ONLINE;
}

std::vector<int64_t> Failover::calls(const Node &n, const std::string &method, int64_t after_ns) {
    std::vector<int64_t> v;
    std::istringstream in(orchtest::read_file(n.dir + "/calls"));
    // The whole name must match, so ft_stop does not count the ft_stop_failed lines. Only calls
    // stamped strictly after after_ns are returned, in the order they were written.
    for (std::string m, fence; in >> m;) {
        long long at = 0;
        in >> at >> fence;
        if (m == method && at > after_ns)
            v.push_back(at);
    }
    return v;
}

// Demands this order after the fault: alpha's server dies, alpha's lease ends, beta takes owner/g,
// with beta's START after the server's death. The caller passes the life of alpha's server taken
// before the fault, and the wall-clock time of the fault in nanoseconds, the clock of the logs and
// the calls file.
void Failover::expect_fenced_takeover(const ServerWatch::Life &old, int64_t since) {
    ASSERT_TRUE(orchtest::eventually(
        [&] { return online_on(beta) && servers->running_on("beta").pid > 0; }, 30))
        << "g is " << group_state(beta) << " on beta, placed on " << placed_on() << ", owned by "
        << owner();

    // Dead by now when all is well; a fence that came too late still shows
    // how late once the server has died.
    int64_t died = -1;
    // The result is dropped on purpose: died stays negative if the server never ends, and the
    // ASSERT after it reports that.
    orchtest::eventually(
        [&] {
            for (const ServerWatch::Life &l : servers->lives())
                if (l.pid == old.pid)
                    died = l.ended;
            return died >= 0;
        },
        2 * lease_ttl());
    ASSERT_GE(died, 0) << "alpha's server " << old.pid << " still runs";
    // The one life counted is the server bring_up waited for, so a second would be a restart.
    EXPECT_EQ(1u, servers->on("alpha").size()) << "a server started again on alpha";

    // A watch from a past revision hears of it a little later (etcd syncs
    // such watchers every 100 ms).
    KeyLog::Event gone, taken;
    orchtest::eventually(
        [&] { return (gone = alpha_member->first(true, "", since)).revision != 0; }, 5);
    orchtest::eventually(
        [&] { return (taken = owner_g->first(false, "beta", since)).revision != 0; }, 5);
    ASSERT_NE(0, gone.revision) << "alpha's member key is still there";
    EXPECT_LT(died, gone.at) << "alpha's server outlived alpha's lease by " << secs(died - gone.at)
                             << " s";

    ASSERT_NE(0, taken.revision) << "beta never took owner/g; the store says its owner is \""
                                 << owner() << "\"";
    // Revisions, not times, are compared here. The two keys are heard over separate streams whose
    // arrival can swap, while etcd numbers all its changes in the one order it made them.
    EXPECT_GT(taken.revision, gone.revision) << "beta took g while alpha's lease lived";

    std::vector<int64_t> starts = calls(beta, "ft_start", since);
    // Exactly one START, so that starts[0] is surely the takeover's own. The script stamps it
    // before it launches the server, which makes it the earliest moment beta could have begun.
    ASSERT_EQ(1u, starts.size()) << "beta's STARTs of srv";
    EXPECT_LT(died, starts[0]) << "beta's START began " << secs(died - starts[0])
                               << " s before alpha's server died";
    EXPECT_EQ(0u, calls(alpha, "ft_start", since).size()) << "alpha started srv again";

    printf(
        "[ times    ] from the fault: alpha's server died at %.3f s, alpha's lease ended at "
        "%.3f s, beta's START at %.3f s; lease end to START %.3f s, server death to START "
        "%.3f s\n",
        secs(died - since), secs(gone.at - since), secs(starts[0] - since),
        secs(starts[0] - gone.at), secs(starts[0] - died));
    // Nanoseconds to whole milliseconds, 1500000000 to 1500, kept in the test report so that runs
    // can be compared.
    RecordProperty("lease_end_to_start_ms", (int)((starts[0] - gone.at) / 1000000));
    RecordProperty("server_death_to_start_ms", (int)((starts[0] - died) / 1000000));
}

// For use after a takeover: alpha must come back as a member and leave everything with beta.
// beta_srv is the life of beta's server from before alpha's return.
void Failover::expect_rejoins_idle(const ServerWatch::Life &beta_srv, int64_t since) {
    KeyLog::Event gone = alpha_member->first(true, "", since);
    // A put later than the deletion can only be a new registration, not the key alpha had before
    // the fault.
    ASSERT_TRUE(orchtest::eventually(
        [&] { return alpha_member->first(false, "", gone.at).revision != 0; }, 20))
        << "alpha's orchd did not join the cluster again";
    // Several ticks and keepalives of alpha's orchd on its new lease.
    usleep(2000000);
    // From here on the checks are mostly that nothing happened, which means something only after
    // the sleep has given alpha's orchd time to do it.
    EXPECT_EQ(0u, calls(alpha, "ft_start", since).size()) << "alpha started srv again";
    EXPECT_EQ(1u, servers->on("alpha").size()) << "a server ran on alpha again";
    // The same pid shows that the server ran on untouched; a quick stop and start on beta would
    // still pass the checks of state and owner.
    EXPECT_EQ(beta_srv.pid, servers->running_on("beta").pid) << "beta's server changed";
    EXPECT_TRUE(online_on(beta));
    EXPECT_EQ("beta", placed_on());
    EXPECT_EQ("beta", owner());
    // Alpha's record said online before the fault, so offline here shows that it was corrected or
    // is gone.
    EXPECT_EQ(RMX_RG_OFFLINE, group_state(alpha));
}

}  // namespace orchdtest
