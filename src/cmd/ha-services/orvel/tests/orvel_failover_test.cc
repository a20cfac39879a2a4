// The give-over road with the real resource group manager: two nodes of one
// cluster on this machine (this host, and node-b in a UTS namespace of its
// own with its own ORCH_ROOT), each with its orchd.  The directory server's
// root is shared, as its storage would be, and so is its port: a failover
// group runs on one node at a time.  And what the status page of this
// node's orchd tells of it, in headless chromium.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "http_client.h"
#include "orch_settings.h"
#include "orvel_node.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;
using orveltest::line;
using orveltest::line_prefix;
using orveltest::Syslog;
using Clock = std::chrono::steady_clock;

// One orchd, on this host or, through orchtest_onnode, on a simulated
// node; SIGKILL and reaped when destroyed, so that it moves nothing on its
// way out.
class Orchd {
   public:
    // ENV: more "NAME=VALUE" entries of its environment.
    Orchd(const std::string &node, const std::string &dir, bool simulated,
          const std::vector<std::string> &env = {})
        : dir_(dir) {
        std::vector<std::string> args;
        if (simulated)
            args = {orchtest::bin("orchtest_onnode"), node, orchtest::bin("orchd")};
        else
            args = {orchtest::bin("orchd")};
        std::string log = dir + "/orchd.log";
        std::string root_env = "ORCH_ROOT=" + dir;
        std::string store_env = std::string("ORCH_STORE=") + orch_store();
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("ORCH_ROOT", dir.c_str(), 1);
            setenv("ORCH_STORE", orch_store(), 1);
            for (const std::string &e : env)
                putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Orchd() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Orchd(const Orchd &) = delete;
    Orchd &operator=(const Orchd &) = delete;
    bool ready() {
        return fmtest::eventually([&] { return fmtest::exists(dir_ + "/var/run/orch/orchd.sock"); },
                                  30);
    }
    std::string log() const { return orchtest::read_file(dir_ + "/orchd.log"); }

   private:
    std::string dir_;
    pid_t pid_ = -1;
};

class Failover : public orveltest::OrvelNode {
   protected:
    bool with_responder() const override { return false; }

    void SetUp() override {
        OrvelNode::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (access(orchtest::bin("orchd").c_str(), X_OK) != 0 ||
            access(orchtest::bin("orchtest_onnode").c_str(), X_OK) != 0)
            GTEST_SKIP() << "orchd is not built";
        host_ = fmtest::hostname();
        // node-b: a node directory of its own beside this one's.
        nodeb_ = root().at("/node-b");
        for (const char *d :
             {"/usr/cluster/bin", "/var/run/orch", "/var/cluster/orch/rt/ZELT.orvel", "/tmp"})
            fs::create_directories(nodeb_ + d);
        for (const auto &e : fs::directory_iterator(root().at("/usr/cluster/bin")))
            fs::create_symlink(fs::read_symlink(e.path()),
                               nodeb_ + "/usr/cluster/bin/" + e.path().filename().string());
        orchtest::write_file(nodeb_ + "/var/cluster/orch/rt/ZELT.orvel/loglevel", "9\n");
        adm({"node", "add", "node-b"});
        adm({"group", "set", kGroup, "-p", "Nodelist=" + host_ + ",node-b"});
    }

    void TearDown() override {
        // The managers first, or they would move and restart what we stop.
        nodeb_orchd_.reset();
        local_orchd_.reset();
        if (!nodeb_.empty())
            stop_node(nodeb_);
        OrvelNode::TearDown();
    }

    int32_t node_id(const std::string &name) {
        std::unique_ptr<orch::Store> s;
        std::unique_ptr<orch::Snapshot> snap;
        orch::NodeRec n;
        if (orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s) != 0 ||
            s->snapshot(&snap) != 0 || snap->node(name, &n) != 0)
            return -1;
        return n.id;
    }

    int32_t group_state_on(const std::string &node) {
        std::unique_ptr<orch::Store> s;
        std::unique_ptr<orch::Snapshot> snap;
        orch::StateRec st;
        if (orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s) != 0 ||
            s->snapshot(&snap) != 0 || snap->group_state(kGroup, node_id(node), &st) != 0)
            return -1;
        return st.value;
    }

    // The ORCH_ROOT in the environment of process PID.
    static std::string orch_root_of(pid_t pid) {
        std::string env = orchtest::read_file("/proc/" + std::to_string(pid) + "/environ");
        for (const std::string &kv : fmtest::split(env, '\0')) {
            if (kv.rfind("ORCH_ROOT=", 0) == 0)
                return kv.substr(10);
        }
        return "";
    }

    std::string host_, nodeb_;
    std::unique_ptr<Orchd> local_orchd_, nodeb_orchd_;
};

TEST_F(Failover, TwoFailuresGiveTheGroupOverToTheOtherNode) {
    orveltest::LdapfixServer server(root().at("/srv/slapd-f"));
    ASSERT_NO_FATAL_FAILURE(make_resource(server));
    local_orchd_ = std::make_unique<Orchd>(host_, root().path(), false);
    ASSERT_TRUE(local_orchd_->ready()) << local_orchd_->log();
    nodeb_orchd_ = std::make_unique<Orchd>("node-b", nodeb_, true);
    ASSERT_TRUE(nodeb_orchd_->ready()) << nodeb_orchd_->log();

    // orchd brings it online here: START, which waits for a good probe
    // pass, then MONITOR_START.
    adm({"group", "online", kGroup, "-n", host_});
    ASSERT_EQ(group_state_on(host_), RMX_RG_ONLINE) << local_orchd_->log();
    ASSERT_TRUE(tag_runs(mon_tag()));
    ASSERT_TRUE(Syslog::wait_for(
        line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 30, log_mark()));
    pid_t first = server.pid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(orch_root_of(first), root().path());

    // The first failure: the manager grants the restart here.
    size_t mark = Syslog::mark();
    server.set_mode("code=52");
    ASSERT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_ERR, "Service is degraded."), 60, mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_INFO, "Service is online."), 60, mark))
        << orveltest::dump(mark);
    EXPECT_EQ(group_state_on(host_), RMX_RG_ONLINE);

    // The second failure within Retry_interval: the manager accepts the
    // give-over and moves the group to node-b.
    mark = Syslog::mark();
    server.set_mode("code=52");
    ASSERT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_ERR, "Service has failed."), 60, mark))
        << orveltest::dump(mark);
    Clock::time_point failed = Clock::now();
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_probe", LOG_ERR, "INTERNAL ERROR: Failover succeeded. Should never get here."),
        30, mark));
    ASSERT_TRUE(fmtest::eventually([&] { return group_state_on("node-b") == RMX_RG_ONLINE; }, 120))
        << local_orchd_->log() << nodeb_orchd_->log() << orveltest::dump(mark);
    double took = std::chrono::duration<double>(Clock::now() - failed).count();
    printf("[ orvel    ] give-over: from \"Service has failed.\" to online on node-b: %.3f s\n",
           took);
    ::testing::Test::RecordProperty("giveover_seconds", std::to_string(took));

    // Here: stopped, the monitor first.  There: the server and its monitor
    // run under node-b's process monitor, and the server answers.
    EXPECT_NE(group_state_on(host_), RMX_RG_ONLINE);
    EXPECT_TRUE(tags().empty()) << ::testing::PrintToString(tags());
    EXPECT_EQ(tags_of(nodeb_), (std::vector<std::string>{mon_tag(), svc_tag()}));
    pid_t second = server.pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(orch_root_of(second), nodeb_);
    EXPECT_TRUE(server.answers());
}

// The server killed twice: the first death restarts it here, the second,
// within Retry_interval, gives the group over to node-b.  After each, the
// status page of this node's orchd, as headless chromium shows it, tells
// what happened and why; its screenshot stays in the test's directory
// (ORCHTEST_KEEP_SCREENSHOT=DIR copies both out).
TEST_F(Failover, ThePageTellsOfTheRestartAndTheGiveOverWithTheirReasons) {
    if (!orchtest::chromium_installed())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    orveltest::LdapfixServer server(root().at("/srv/slapd-web"));
    ASSERT_NO_FATAL_FAILURE(make_resource(server));
    local_orchd_ = std::make_unique<Orchd>(host_, root().path(), false,
                                           std::vector<std::string>{"ORCH_HTTP=127.0.0.1:0"});
    ASSERT_TRUE(local_orchd_->ready()) << local_orchd_->log();
    int port = 0;
    ASSERT_TRUE(fmtest::eventually(
        [&] { return (port = orchtest::listener_port(local_orchd_->log())) > 0; }, 10))
        << local_orchd_->log();
    nodeb_orchd_ = std::make_unique<Orchd>("node-b", nodeb_, true);
    ASSERT_TRUE(nodeb_orchd_->ready()) << nodeb_orchd_->log();
    adm({"group", "online", kGroup, "-n", host_});
    ASSERT_EQ(group_state_on(host_), RMX_RG_ONLINE) << local_orchd_->log();
    ASSERT_TRUE(Syslog::wait_for(
        line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 30, log_mark()));

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto page_text = [&] { return orchtest::visible_text(orchtest::http_get(port, "/").body); };
    auto view = [&](const char *name) {
        std::string png = root().at(std::string("/") + name + ".png");
        orchtest::BrowserView v = orchtest::chromium_view(url, root().path(), png);
        EXPECT_TRUE(v.ran) << v.log;
        EXPECT_TRUE(fs::exists(png)) << v.log;
        if (const char *keep = getenv("ORCHTEST_KEEP_SCREENSHOT"))
            fs::copy_file(png, std::string(keep) + "/" + name + ".png",
                          fs::copy_options::overwrite_existing);
        return orchtest::visible_text(v.dom);
    };

    // The first death: restarted here.
    pid_t first = server.pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(0, kill(first, SIGKILL));
    ASSERT_TRUE(fmtest::eventually(
        [&] { return server.pid() > 0 && server.pid() != first && server.answers(1); }, 60));
    // The restart and its reason: the probe that saw the death and the
    // window behind the decision.  Whichever saw it first tells: the
    // action program (the process monitor restarts the server) or the
    // probe (orchd grants the fault monitor's restart).
    const std::regex restarted(
        "the process monitor reports the server failed: 1 failure \\(sum 100 of Retry_count 2 "
        "within 300 s\\) -> [^.]*restarts it|restart requested: 1 failure \\(sum 100 of "
        "Retry_count 2 within 300 s\\) -> granted by orchd");
    const std::regex reason(
        "probe: (FAULTED|DEGRADED) \"Service (daemon not running|is degraded)\\.\"");
    std::string text;
    EXPECT_TRUE(fmtest::eventually(
        [&] {
            text = page_text();
            return std::regex_search(text, restarted) && std::regex_search(text, reason);
        },
        30))
        << text;
    text = view("after-restart");
    EXPECT_TRUE(std::regex_search(text, restarted)) << text;
    EXPECT_TRUE(std::regex_search(text, reason)) << text;

    // The second, within Retry_interval: given over to node-b.
    const std::regex online_on_b("node-b state [A-Z_]+ -> ONLINE");
    pid_t second = server.pid();
    ASSERT_EQ(0, kill(second, SIGKILL));
    ASSERT_TRUE(fmtest::eventually([&] { return group_state_on("node-b") == RMX_RG_ONLINE; }, 120))
        << local_orchd_->log() << nodeb_orchd_->log();
    EXPECT_TRUE(fmtest::eventually(
        [&] {
            text = page_text();
            return std::regex_search(text, online_on_b);
        },
        30))
        << text;
    text = view("after-giveover");
    for (const char *says :
         {"give-over requested: 2 failures (sum 200 of Retry_count 2 within 300 s) -> granted",
          "placed on node-b (was " /* this host) */, "give-over requested by ldap-rs"})
        EXPECT_NE(std::string::npos, text.find(says)) << says << "\n" << text;
    // The events table's row of node-b's state: on SQLite no owner moves,
    // the states on each node tell of it.
    EXPECT_TRUE(std::regex_search(text, online_on_b)) << text;
}

// With no other node in the cluster (node-b is in the Nodelist but its
// manager never beats), the manager refuses the give-over with its reason;
// the fault monitor says so, keeps the group here and goes on probing.
TEST_F(Failover, GiveOverRefusedWithOneNodeKeepsProbing) {
    orveltest::LdapfixServer server(root().at("/srv/slapd-one"));
    ASSERT_NO_FATAL_FAILURE(make_resource(server));
    local_orchd_ = std::make_unique<Orchd>(host_, root().path(), false);
    ASSERT_TRUE(local_orchd_->ready()) << local_orchd_->log();
    adm({"group", "online", kGroup, "-n", host_});
    ASSERT_EQ(group_state_on(host_), RMX_RG_ONLINE) << local_orchd_->log();
    ASSERT_TRUE(Syslog::wait_for(
        line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 30, log_mark()));

    size_t mark = Syslog::mark();
    server.set_mode("code=52");
    ASSERT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_ERR, "Service is degraded."), 60, mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_INFO, "Service is online."), 60, mark))
        << orveltest::dump(mark);

    mark = Syslog::mark();
    server.set_mode("code=52");
    ASSERT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_ERR, "Service has failed."), 60, mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(Syslog::wait_for(line_prefix("orvel_probe", LOG_ERR, "Failover attempt failed: "),
                                 30, mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(
        Syslog::wait_for(line("orvel_probe", LOG_ERR, "Failover attempt has failed."), 30, mark))
        << orveltest::dump(mark);

    // Still here, still watched: once the server answers again the next
    // probe reports it online.
    mark = Syslog::mark();
    server.set_mode("healthy");
    EXPECT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_INFO, "Service is online."), 60, mark))
        << orveltest::dump(mark);
    EXPECT_EQ(group_state_on(host_), RMX_RG_ONLINE);
    EXPECT_TRUE(tag_runs(mon_tag()));
    EXPECT_TRUE(server.answers());
}

}  // namespace
