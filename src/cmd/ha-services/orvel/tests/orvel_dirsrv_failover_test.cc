// The directory server's own group failing over between two nodes whose
// store is a real three-member etcd on loopback: alpha and beta, each an
// orchd in a UTS namespace of its own named after its node, with its own
// ORCH_ROOT.  The group is the demo's: a logical host name on 127.0.0.1
// and the agent's resource on one real 389 Directory Server instance,
// which both nodes share as they would shared storage.
//
// The owner's orchd is killed or stopped.  Its lease ends, its server has
// been killed by its own supervisor at the node's fence before that, and
// beta starts the server afresh; cn=monitor answers again.  A scan of
// /proc every 50 ms (orchtest::ServerWatch) sees every ns-slapd of the
// instance with the node whose ORCH_ROOT it has, and the server never runs
// on both.  Alpha's orchd, started again or continued, then starts nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dirsrv.h"
#include "etcd_cluster.h"
#include "ldap_client.h"
#include "orch_fence.h"
#include "orch_test.h"
#include "orvel_resource_args.h"
#include "orvel_syslog.h"
#include "rmx.h"
#include "server_watch.h"
#include "store.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using orchtest::ServerWatch;
using orchtest::wall_ns;

// Names the demo leaves to the tests.
constexpr const char *kGroup = "fo-rg";
constexpr const char *kLh = "fo-lh";
constexpr const char *kDs = "fo-ds";
constexpr const char *kType = "ZELT.orvel";
// Node_lease_ttl, seconds: the least the cluster allows.
constexpr int kLeaseTtl = 3;

double secs(int64_t ns) {
    return (double)ns / 1e9;
}

// The last MAX bytes of TEXT, for failure messages.
std::string tail(const std::string &text, size_t max) {
    if (text.size() <= max)
        return text;
    std::string t = "...\n";
    t.append(text, text.size() - max, max);
    return t;
}

// NAME's value in process PID's environment; FOUND says whether it has one.
std::string env_of(pid_t pid, const std::string &name, bool *found) {
    std::string env = orchtest::proc_file(pid, "environ");
    std::string want = name + "=";
    *found = false;
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, want.size(), want) == 0) {
            *found = true;
            return env.substr(at + want.size(), end - at - want.size());
        }
        at = end + 1;
    }
    return "";
}

struct Node {
    std::string name;
    std::string dir;  // its ORCH_ROOT
};

// This process's environment with ORCH_ROOT and ORCH_STORE of node N, and
// without a fence: what a program that an administrator runs on N has.
std::vector<std::string> node_env(const Node &n, const std::string &store) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("ORCH_ROOT=", 0) != 0 && kv.rfind("ORCH_STORE=", 0) != 0 &&
            kv.rfind("ORCH_FENCE=", 0) != 0)
            env.push_back(kv);
    }
    env.push_back("ORCH_ROOT=" + n.dir);
    env.push_back("ORCH_STORE=" + store);
    return env;
}

// One orchd on its node, its output in the node's orchd.log; SIGKILLed and
// reaped when destroyed, so that it moves nothing on its way out.
class Orchd {
   public:
    Orchd(const Node &n, const std::string &store) : node_(n) {
        std::vector<std::string> args = {orchtest::bin("orchtest_onnode"), n.name,
                                         orchtest::bin("orchd")};
        std::vector<std::string> env = node_env(n, store);
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string out_path = n.dir + "/orchd.log";
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(in);
    }
    ~Orchd() { kill_now(); }
    Orchd(const Orchd &) = delete;
    Orchd &operator=(const Orchd &) = delete;

    // Whether its control socket takes connections within 30 s.
    bool ready() {
        std::string sock = node_.dir + "/var/run/orch/orchd.sock";
        orchtest::eventually(
            [&] {
                if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
                    pid_ = -1;  // it has exited
                return pid_ < 0 || answers(sock);
            },
            30);
        return pid_ > 0 && answers(sock);
    }
    void kill_now() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return orchtest::read_file(node_.dir + "/orchd.log"); }

   private:
    static bool answers(const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        bool ok = fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }

    Node node_;
    pid_t pid_ = -1;
};

// What the store says, read on a thread of its own every 20 ms, each read
// one snapshot: whether each node is in the cluster (its member key), the
// group's owner, and the group's and the server resource's state on each
// node.  Kept as the reads that found something new, each with the span
// of reads that found the same.
class StoreLog {
   public:
    struct Row {
        int64_t sent = 0;   // the first read that found it
        int64_t got = 0;    // that read's answer
        int64_t until = 0;  // the last read that found it, before the next change
        bool member[2] = {false, false};
        std::string owner;
        int32_t group[2] = {-1, -1};
        int32_t server[2] = {-1, -1};

        bool same(const Row &o) const {
            return member[0] == o.member[0] && member[1] == o.member[1] && owner == o.owner &&
                   group[0] == o.group[0] && group[1] == o.group[1] && server[0] == o.server[0] &&
                   server[1] == o.server[1];
        }
        std::string text() const {
            static const char *const kGroupStates[] = {"unmanaged",       "online",
                                                       "offline",         "pending online",
                                                       "pending offline", "stop failed"};
            static const char *const kServerStates[] = {"online",         "offline",
                                                        "start failed",   "stop failed",
                                                        "monitor failed", "online unmonitored",
                                                        "starting",       "stopping"};
            std::ostringstream o;
            const char *names[2] = {"alpha", "beta"};
            for (int i = 0; i < 2; ++i)
                o << names[i] << (member[i] ? " in" : " out") << ", group "
                  << (group[i] >= 0 && group[i] <= 5 ? kGroupStates[group[i]] : "?") << ", server "
                  << (server[i] >= 0 && server[i] <= 7 ? kServerStates[server[i]] : "?") << "; ";
            o << "owner \"" << owner << "\"";
            return o.str();
        }
    };

    explicit StoreLog(const std::string &url) : thread_([this, url] { run(url); }) {}
    ~StoreLog() {
        stop_ = true;
        thread_.join();
    }
    StoreLog(const StoreLog &) = delete;
    StoreLog &operator=(const StoreLog &) = delete;

    std::vector<Row> rows() const {
        std::lock_guard<std::mutex> lock(mu_);
        return rows_;
    }
    Row last() const {
        std::lock_guard<std::mutex> lock(mu_);
        return rows_.empty() ? Row{} : rows_.back();
    }
    // The first row sent after AFTER_NS that PRED accepts, and the row
    // before it; sent 0 when there is none.
    template <class Pred>
    std::pair<Row, Row> first(int64_t after_ns, Pred pred) const {
        std::vector<Row> v = rows();
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i].sent > after_ns && pred(v[i]))
                return {v[i - 1], v[i]};
        return {};
    }
    long rounds() const { return rounds_; }
    const std::string &error() const { return error_; }
    std::string dump(int64_t since) const {
        std::ostringstream o;
        for (const Row &r : rows())
            o << "  " << secs(r.sent - since) << " .. " << secs(r.until - since) << ": " << r.text()
              << "\n";
        return o.str();
    }

   private:
    void run(const std::string &url) {
        std::unique_ptr<orch::Store> store;
        if (orch::Store::open(url, orch::Store::Mode::Existing, &store) != 0) {
            error_ = orch::store_error();
            return;
        }
        const char *names[2] = {"alpha", "beta"};
        while (!stop_) {
            Row r;
            r.sent = r.until = wall_ns();
            std::unique_ptr<orch::Snapshot> s;
            bool ok = store->snapshot(&s) == 0 && s->owner(kGroup, &r.owner) == 0;
            for (int i = 0; ok && i < 2; ++i) {
                orch::NodeRec n;
                orch::StateRec g, d;
                ok = s->node(names[i], &n) == 0 && s->group_state(kGroup, n.id, &g) == 0 &&
                     s->resource_state(kDs, n.id, &d) == 0;
                r.member[i] = n.has_heartbeat;
                r.group[i] = g.set ? g.value : RMX_RG_OFFLINE;
                r.server[i] = d.set ? d.value : RMX_RS_OFFLINE;
            }
            r.got = wall_ns();
            if (ok) {
                std::lock_guard<std::mutex> lock(mu_);
                if (rows_.empty() || !rows_.back().same(r))
                    rows_.push_back(r);
                else
                    rows_.back().until = r.sent;
                ++rounds_;
            }
            usleep(20000);
        }
    }

    mutable std::mutex mu_;
    std::vector<Row> rows_;
    std::atomic<long> rounds_{0};
    std::atomic<bool> stop_{false};
    std::string error_;
    std::thread thread_;
};

// The agent's programs write to the system log: a private /dev/log keeps
// their lines here, set up while the process has one thread.
class SyslogEnvironment : public ::testing::Environment {
   public:
    void SetUp() override { orveltest::Syslog::install(); }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new SyslogEnvironment);

// The instance that every case shares, as both nodes share it: made at the
// first case, removed when the binary ends (making one takes seconds).
class Instance : public ::testing::Environment {
   public:
    static orchtest::Dirsrv *get(std::string *err) {
        static bool tried = false;
        static bool created = false;
        static std::string why;
        if (!tried) {
            tried = true;
            ds_ = new orchtest::Dirsrv("dsfo");
            created = ds_->create(&why);
        }
        *err = why;
        return created ? ds_ : nullptr;
    }
    void TearDown() override {
        delete ds_;
        ds_ = nullptr;
    }

   private:
    static orchtest::Dirsrv *ds_;
};

orchtest::Dirsrv *Instance::ds_ = nullptr;

[[maybe_unused]] ::testing::Environment *const g_instance =
    ::testing::AddGlobalTestEnvironment(new Instance);

class TwoNodes : public ::testing::Test {
   protected:
    // Why this cannot run here, or "".
    static std::string unavailable() {
        if (geteuid() != 0)
            return "simulated nodes need root (UTS namespaces)";
        if (!orveltest::Syslog::unavailable().empty())
            return "cannot read the system log: " + orveltest::Syslog::unavailable();
        if (!orchtest::EtcdCluster::installed())
            return "etcd is not installed (scripts/deps.sh installs etcd-server)";
        std::string why = orchtest::dirsrv_unavailable();
        if (!why.empty())
            return why;
        for (const char *prog : {"orchd", "orchadm", "orchtest_onnode", "wardctl", "clockcap",
                                 "hafoip_start", "orvel_svc_start", "orvel_probe"})
            if (access(orchtest::bin(prog).c_str(), X_OK) != 0)
                return std::string(prog) + " is not built";
        return "";
    }

    void SetUp() override {
        std::string why = unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        std::string err;
        ds_ = Instance::get(&err);
        ASSERT_NE(ds_, nullptr) << err;
        ASSERT_FALSE(ds_->running()) << "the instance runs before the test";
        mark_ = orveltest::Syslog::mark();
        orchtest::EtcdCluster *etcd = orchtest::EtcdCluster::shared();
        ASSERT_NE(etcd, nullptr);
        static int cases = 0;
        cluster_ = "dsfo-";
        cluster_ += std::to_string(getpid());
        cluster_ += '-';
        cluster_ += std::to_string(++cases);
        url_ = etcd->url(cluster_);
        for (Node *n : {&alpha, &beta}) {
            n->name = n == &alpha ? "alpha" : "beta";
            n->dir = root.path() + "/" + n->name;
            for (const char *d :
                 {"/usr/cluster/bin", "/var/run/orch", "/var/cluster/orch/rt", "/tmp"})
                fs::create_directories(n->dir + d);
            for (const auto &e : fs::directory_iterator(root.at("/usr/cluster/bin")))
                fs::create_symlink(fs::read_symlink(e.path()),
                                   n->dir + "/usr/cluster/bin/" + e.path().filename().string());
        }
        ASSERT_NO_FATAL_FAILURE(make_basedir());
        ASSERT_NO_FATAL_FAILURE(make_cluster());

        std::map<std::string, std::string> nodes = {{alpha.dir, alpha.name}, {beta.dir, beta.name}};
        std::string needle("\0-D\0", 4);
        needle += ds_->config_dir();
        needle += '\0';
        servers = std::make_unique<ServerWatch>([nodes, needle](pid_t pid, const std::string &cmd) {
            std::string argv0 = cmd.substr(0, cmd.find('\0'));
            if (argv0.size() < 8 || argv0.compare(argv0.size() - 8, 8, "ns-slapd") != 0 ||
                cmd.find(needle) == std::string::npos)
                return std::string();
            bool found = false;
            std::string root = env_of(pid, "ORCH_ROOT", &found);
            auto n = nodes.find(root);
            if (n != nodes.end())
                return n->second;
            // Not started by either node: a server all the same.
            return found ? "ORCH_ROOT=" + root : std::string("no node");
        });
        store_log = std::make_unique<StoreLog>(url_);
    }

    void TearDown() override {
        if (alpha.dir.empty())
            return;  // skipped: nothing was made
        // The managers first, or they would start what we stop.
        for (auto &d : orchds)
            d.reset();
        for (const Node *n : {&alpha, &beta})
            stop_node(*n);
        for (const Node *n : {&alpha, &beta}) {
            EXPECT_TRUE(tags_of(*n).empty())
                << n->name << "'s tags: " << ::testing::PrintToString(tags_of(*n));
            EXPECT_TRUE(orchtest::started_under(n->dir).empty())
                << "processes of " << n->name << " still run";
        }
        if (servers) {
            bool ended = orchtest::eventually(
                [&] {
                    for (const ServerWatch::Life &l : servers->lives())
                        if (l.ended < 0)
                            return false;
                    return true;
                },
                10);
            EXPECT_TRUE(ended) << "ns-slapd of the instance still runs";
            EXPECT_GT(servers->rounds(), 10);
            EXPECT_LE(servers->most_nodes(), 1)
                << "the server ran on two nodes:" << servers->worst();
        }
        if (ds_->running()) {
            ADD_FAILURE() << "the instance still runs";
            std::string err;
            EXPECT_TRUE(ds_->kill_server(&err)) << err;
        }
        if (HasFailure() && servers && store_log)
            diagnose();
        servers.reset();
        store_log.reset();
    }

    void diagnose() {
        std::cerr << "---- the store, from the fault (s) ----\n" << store_log->dump(since_);
        std::cerr << "---- ns-slapd lives ----\n";
        for (const ServerWatch::Life &l : servers->lives())
            std::cerr << "  " << l.pid << " on " << l.node << ": " << secs(l.seen - since_)
                      << " .. " << (l.ended < 0 ? -1.0 : secs(l.ended - since_)) << "\n";
        for (const Node *n : {&alpha, &beta}) {
            std::string text = orchtest::read_file(n->dir + "/orchd.log");
            std::cerr << "---- orchd of " << n->name << " ----\n" << tail(text, 8000);
            std::cerr << "---- calls on " << n->name << " ----\n"
                      << orchtest::read_file(n->dir + "/calls");
        }
        std::cerr << "---- the system log ----\n" << tail(orveltest::dump(mark_), 12000);
    }

    // The agent's programs, START and STOP through scripts that stamp each
    // call into $ORCH_ROOT/calls of the node that runs it.
    void make_basedir() {
        basedir_ = root.at("/opt/ZELTorvel/bin");
        ASSERT_TRUE(orchtest::make_stamping_agent_dir(basedir_)) << basedir_;
    }

    // As an administrator sets up two machines and the demo's group: the
    // cluster made on alpha, beta joining it from beta.
    void make_cluster() {
        ok(alpha, {"init", "-c", cluster_, "--store", url_});
        std::string ttl = "Node_lease_ttl=";
        ttl += std::to_string(kLeaseTtl);
        ok(alpha, {"cluster", "set", "-p", ttl});
        ok(beta, {"node", "add", beta.name, "--store", url_});
        ok(alpha, {"type", "register", LH_REGISTRATION, "-b", orchtest::bindir()});
        ok(alpha, {"type", "register", ORVEL_REGISTRATION, "-b", basedir_});
        for (const Node *n : {&alpha, &beta})
            ok(*n, {"loglevel", kType, "1"});
        ok(alpha, {"group", "create", kGroup, "-p", "Nodelist=alpha,beta"});
        ok(alpha, {"resource", "create", kLh, "-g", kGroup, "-t", "ZELT.LogicalHostname", "-x",
                   "HostnameList=127.0.0.1"});
        ok(alpha, orveltest::resource_create_args(kDs, kGroup, kType, ds_->server_root(),
                                                  ds_->port(), {}));
    }

    orchtest::RunResult adm(const Node &n, std::vector<std::string> args) {
        args.insert(args.begin(),
                    {orchtest::bin("orchtest_onnode"), n.name, orchtest::bin("orchadm")});
        return orchtest::run(args, {"ORCH_ROOT=" + n.dir, "ORCH_STORE=" + url_});
    }

    void ok(const Node &n, const std::vector<std::string> &args) {
        orchtest::RunResult r = adm(n, args);
        ASSERT_EQ(r.status, 0) << "on " << n.name << ": orchadm " << ::testing::PrintToString(args)
                               << "\n"
                               << r.err;
    }

    void start_orchd(int i) {
        const Node &n = i == 0 ? alpha : beta;
        orchds[i] =
            std::make_unique<Orchd>(n, i == 0 && !alpha_store_.empty() ? alpha_store_ : url_);
        ASSERT_TRUE(orchds[i]->ready()) << orchds[i]->log();
    }

    static std::vector<std::string> tags_of(const Node &n) {
        std::vector<std::string> out;
        orchtest::RunResult r =
            orchtest::run({orchtest::bin("wardctl"), "-l"}, {"ORCH_ROOT=" + n.dir});
        for (const orchtest::WardRow &w : orchtest::ward_rows(r.out))
            out.push_back(w.name);
        return out;
    }

    // Every tag of node N stopped, the fault monitor's first so that it
    // restarts nothing, and whatever else runs with its ORCH_ROOT killed.
    static void stop_node(const Node &n) {
        for (int round = 0; round < 5; ++round) {
            std::vector<std::string> ts = tags_of(n);
            std::stable_partition(ts.begin(), ts.end(),
                                  [](const std::string &t) { return t.ends_with(".mon"); });
            for (const std::string &t : ts)
                orchtest::run({orchtest::bin("wardctl"), "-s", t, "-w", "10", "KILL"},
                              {"ORCH_ROOT=" + n.dir});
            std::vector<pid_t> rest = orchtest::started_under(n.dir);
            for (pid_t p : rest)
                kill(p, SIGKILL);
            orchtest::eventually([&] { return orchtest::started_under(n.dir).empty(); }, 10);
            if (tags_of(n).empty() && orchtest::started_under(n.dir).empty())
                return;
        }
        ADD_FAILURE() << "the processes of " << n.name << " would not stop";
    }

    bool online_on(int i) const {
        StoreLog::Row r = store_log->last();
        return r.group[i] == RMX_RG_ONLINE && r.server[i] == RMX_RS_ONLINE;
    }

    // When each call of METHOD began on N after AFTER_NS.
    std::vector<int64_t> calls(const Node &n, const std::string &method, int64_t after_ns) {
        std::vector<int64_t> v;
        std::istringstream in(orchtest::read_file(n.dir + "/calls"));
        std::string m;
        long long at = 0;
        while (in >> m >> at)
            if (m == method && at > after_ns)
                v.push_back(at);
        return v;
    }

    // The servers that the scan found on alpha after AFTER_NS (ns-slapd
    // puts itself in the background: a start shows two).
    std::vector<ServerWatch::Life> found_on_alpha(int64_t after_ns) const {
        std::vector<ServerWatch::Life> v;
        for (const ServerWatch::Life &l : servers->on("alpha"))
            if (l.seen > after_ns)
                v.push_back(l);
        return v;
    }

    bool answers() const {
        orchtest::SearchReply r = orchtest::probe_once(ds_->port(), 2);
        return r.rc == LDAP_SUCCESS && r.entries == 1;
    }

    // Both orchds running, the group online on alpha: alpha's server runs,
    // under the node's fence, alpha owns the group, and cn=monitor answers.
    void bring_up() {
        for (int i = 0; i < 2; ++i)
            ASSERT_NO_FATAL_FAILURE(start_orchd(i));
        int64_t t0 = wall_ns();
        ok(alpha, {"group", "online", kGroup, "-n", alpha.name});
        ASSERT_TRUE(orchtest::eventually(
            [&] { return online_on(0) && servers->running_on("alpha").pid > 0; }, 60))
            << "the store says: " << store_log->last().text();
        ASSERT_TRUE(orchtest::eventually([&] { return store_log->last().owner == "alpha"; }, 10))
            << "the store says: " << store_log->last().text();
        ASSERT_TRUE(orchtest::eventually([&] { return answers(); }, 30))
            << "cn=monitor does not answer on port " << ds_->port();
        printf("[ times    ] online on alpha %.3f s after orchadm group online\n",
               secs(wall_ns() - t0));
        EXPECT_TRUE(servers->on("beta").empty()) << "beta ran the server";
        bool found = false;
        env_of(servers->running_on("alpha").pid, "ORCH_FENCE", &found);
        EXPECT_TRUE(found) << "the server was started without the node's fence";
    }

    // What a takeover after the fault at SINCE must show: beta runs the
    // group, its server alone, and cn=monitor answers; every server of
    // alpha died before alpha's lease ended, the lease ended before beta
    // owned the group, and beta's one START began after alpha's server died.
    void expect_takeover(int64_t since) {
        ASSERT_TRUE(orchtest::eventually(
            [&] { return online_on(1) && servers->running_on("beta").pid > 0; }, 60))
            << "the store says: " << store_log->last().text();
        int64_t online =
            store_log
                ->first(since,
                        [](const StoreLog::Row &r) {
                            return r.group[1] == RMX_RG_ONLINE && r.server[1] == RMX_RS_ONLINE;
                        })
                .second.got;
        ASSERT_TRUE(orchtest::eventually([&] { return answers(); }, 30))
            << "cn=monitor does not answer on port " << ds_->port() << " with beta online";
        int64_t answered = wall_ns();

        // Dead by now when all is well; a fence that came too late still
        // shows how late once the server has died.
        int64_t died = 0;
        bool dead = orchtest::eventually(
            [&] {
                died = 0;
                for (const ServerWatch::Life &l : servers->on("alpha")) {
                    if (l.ended < 0)
                        return false;
                    died = std::max(died, l.ended);
                }
                return true;
            },
            2 * kLeaseTtl);
        ASSERT_TRUE(dead) << "alpha's server " << servers->running_on("alpha").pid << " still runs";
        ASSERT_GT(died, since) << "alpha's server died before the fault";

        auto [in, out] =
            store_log->first(since, [](const StoreLog::Row &r) { return !r.member[0]; });
        ASSERT_NE(out.sent, 0) << "alpha's member key is still there";
        // The lease ended after the last read that still found alpha's key
        // was sent.
        EXPECT_LT(died, in.until) << "alpha's server outlived alpha's lease by "
                                  << secs(died - in.until) << " s";
        for (const StoreLog::Row &r : store_log->rows())
            EXPECT_FALSE(r.member[0] && r.owner == "beta")
                << "beta owned the group while alpha's lease lived: " << r.text();
        EXPECT_EQ("beta", store_log->last().owner);

        std::vector<int64_t> starts = calls(beta, "orvel_svc_start", since);
        ASSERT_EQ(1u, starts.size()) << "beta's STARTs of the server";
        EXPECT_LT(died, starts[0])
            << "beta's START began " << secs(died - starts[0]) << " s before alpha's server died";
        EXPECT_TRUE(calls(alpha, "orvel_svc_start", since).empty()) << "alpha started it again";
        EXPECT_TRUE(found_on_alpha(since).empty()) << "a server ran on alpha again";

        printf(
            "[ times    ] from the fault: alpha's server dead %.3f s, alpha's lease ended "
            "%.3f s, beta's START %.3f s, online on beta %.3f s, cn=monitor answers %.3f s; "
            "lease end to online %.3f s\n",
            secs(died - since), secs(out.got - since), secs(starts[0] - since),
            secs(online - since), secs(answered - since), secs(online - out.got));
        RecordProperty("fault_to_server_dead_ms", (int)((died - since) / 1000000));
        RecordProperty("lease_end_to_online_ms", (int)((online - out.got) / 1000000));
        RecordProperty("fault_to_answer_ms", (int)((answered - since) / 1000000));
    }

    // Alpha's orchd, back after the takeover, rejoins on a new lease and
    // finds what it ran fenced: the group stays on beta (BETA_SRV goes on),
    // alpha's rows say offline, none of its tags runs, and nothing starts
    // there.
    void expect_alpha_idle(const ServerWatch::Life &beta_srv, int64_t since) {
        std::string fence = alpha.dir + "/var/run/orch/fence";
        bool settled = orchtest::eventually(
            [&] {
                StoreLog::Row r = store_log->last();
                int64_t deadline = 0;
                return r.member[0] && r.group[0] == RMX_RG_OFFLINE &&
                       r.server[0] == RMX_RS_OFFLINE &&
                       orch_fence_read(fence.c_str(), &deadline) == 0 &&
                       deadline > orch_fence_now();
            },
            30);
        EXPECT_TRUE(settled) << "alpha did not rejoin with its group offline; the store says: "
                             << store_log->last().text();
        // Several ticks and keepalives of alpha's orchd on its new lease.
        bool started = orchtest::eventually(
            [&] {
                return !calls(alpha, "orvel_svc_start", since).empty() ||
                       !found_on_alpha(since).empty();
            },
            2);
        EXPECT_FALSE(started) << "alpha started the server again";
        EXPECT_TRUE(found_on_alpha(since).empty()) << "a server ran on alpha again";
        EXPECT_EQ(beta_srv.pid, servers->running_on("beta").pid) << "beta's server changed";
        EXPECT_TRUE(online_on(1)) << store_log->last().text();
        EXPECT_EQ("beta", store_log->last().owner);
        EXPECT_TRUE(tags_of(alpha).empty()) << ::testing::PrintToString(tags_of(alpha));
        EXPECT_TRUE(answers());
    }

    orchtest::Dirsrv *ds_ = nullptr;
    orchtest::TempRoot root;
    Node alpha, beta;
    std::unique_ptr<Orchd> orchds[2];
    std::unique_ptr<ServerWatch> servers;
    std::unique_ptr<StoreLog> store_log;
    int64_t since_ = 0;
    std::string cluster_, url_;
    std::string alpha_store_;  // alpha's ORCH_STORE when not every member

   private:
    std::string basedir_;
    size_t mark_ = 0;
};

struct Fault {
    const char *name;
    bool stop;  // SIGSTOP, continued once beta runs the server; else SIGKILL, started again
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.name;
}

class OwnerOrchd : public TwoNodes, public ::testing::WithParamInterface<Fault> {};

TEST_P(OwnerOrchd, MovesTheServerToTheSurvivorOnceItsLeaseEnds) {
    const Fault &f = GetParam();
    ASSERT_NO_FATAL_FAILURE(bring_up());
    pid_t pid = orchds[0]->pid();
    since_ = wall_ns();
    if (f.stop)
        ASSERT_TRUE(orchtest::stop_process(pid));
    else
        orchds[0]->kill_now();
    ASSERT_NO_FATAL_FAILURE(expect_takeover(since_));
    ServerWatch::Life on_beta = servers->running_on("beta");
    if (f.stop)
        ASSERT_EQ(0, kill(pid, SIGCONT));
    else
        ASSERT_NO_FATAL_FAILURE(start_orchd(0));
    expect_alpha_idle(on_beta, since_);
}

INSTANTIATE_TEST_SUITE_P(Etcd, OwnerOrchd,
                         ::testing::Values(Fault{"Killed", false}, Fault{"Stopped", true}),
                         [](const ::testing::TestParamInfo<Fault> &i) { return i.param.name; });

// Member M stopped (hung) for as long as it takes, and going on again
// whatever becomes of the test.
struct Hung {
    Hung(orchtest::EtcdCluster *etcd, int m) : etcd_(etcd), m_(m) { ok = etcd_->stop_member(m_); }
    ~Hung() { etcd_->continue_member(m_); }
    bool ok;

   private:
    orchtest::EtcdCluster *etcd_;
    int m_;
};

// A keepalive that etcd answers after the node's fence has passed comes
// too late: the supervisors killed the server and its fault monitor at the
// deadline.  orchd once moved the fence on as if nothing had happened, and
// the group stayed online on alpha with nothing running there and nothing
// to restart it.  Here the one member that alpha knows (a follower) hangs
// from just after a renewal until 200 ms after the fence has passed; the
// keepalive sent meanwhile is answered then, within the lease.  orchd
// takes it for the loss that it is, and the group comes back, on either
// node, and answers.
TEST_F(TwoNodes, KeepaliveAnsweredPastTheFenceLeavesNoGroupOnlineWithoutItsServer) {
    orchtest::EtcdCluster *etcd = orchtest::EtcdCluster::shared();
    int leader = -1;
    ASSERT_TRUE(orchtest::eventually([&] { return (leader = etcd->leader()) >= 0; }, 10));
    int m = (leader + 1) % etcd->size();
    alpha_store_ = "etcd://";
    alpha_store_ += etcd->endpoint(m);
    alpha_store_ += '/';
    alpha_store_ += cluster_;
    ASSERT_NO_FATAL_FAILURE(bring_up());

    std::string fence = alpha.dir + "/var/run/orch/fence";
    int64_t before = 0, deadline = 0;
    ASSERT_EQ(0, orch_fence_read(fence.c_str(), &before));
    ASSERT_TRUE(orchtest::eventually(
        [&] { return orch_fence_read(fence.c_str(), &deadline) == 0 && deadline != before; }, 5))
        << "alpha's fence is not renewed";
    since_ = wall_ns();
    {
        Hung hung(etcd, m);
        ASSERT_TRUE(hung.ok);
        ASSERT_TRUE(orchtest::eventually([&] { return orch_fence_now() >= deadline + 200; }, 5));
    }
    ASSERT_TRUE(orchtest::eventually(
        [&] {
            for (const ServerWatch::Life &l : servers->on("alpha"))
                if (l.ended < 0)
                    return false;
            return true;
        },
        5))
        << "alpha's server outlived its fence";
    bool back = orchtest::eventually(
        [&] {
            return answers() && ((online_on(0) && servers->running_on("alpha").pid > 0) ||
                                 (online_on(1) && servers->running_on("beta").pid > 0));
        },
        30);
    EXPECT_TRUE(back) << "no server answers; the store says: " << store_log->last().text();
}

}  // namespace
