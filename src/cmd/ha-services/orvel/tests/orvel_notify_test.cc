// The action program and the fault monitor's notification socket: what
// each side does with the requests and answers the other may give.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ldap_client.h"
#include "orvel_node.h"

namespace {

using orveltest::line;
using orveltest::line_prefix;
using orveltest::Syslog;

// A stand-in fault monitor on the socket of group g1 and resource r1: it
// takes one connection at a time, keeps the request and answers as told.
class FakeMonitor {
   public:
    enum class Answer { kZero, kOne, kClose };

    FakeMonitor(const std::string &path, Answer answer) : path_(path), answer_(answer) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        if (bind(fd_, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd_, 5) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeMonitor() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

   private:
    void serve() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            char buf[2048];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            {
                std::lock_guard<std::mutex> g(mu_);
                requests_.emplace_back(buf, n > 0 ? (size_t)n : 0);
            }
            if (answer_ != Answer::kClose) {
                const char *reply = answer_ == Answer::kZero ? "0" : "1";
                send(c, reply, 2, MSG_NOSIGNAL);  // the digit and its zero byte
            }
            close(c);
        }
    }

    std::string path_;
    Answer answer_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

class ActionProgram : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!Syslog::unavailable().empty())
            GTEST_SKIP() << "cannot read the system log: " << Syslog::unavailable();
        if (access(orchtest::bin("orvel_ward_action").c_str(), X_OK) != 0)
            GTEST_SKIP() << "orvel_ward_action is not built";
        root_ = std::make_unique<orchtest::TempRoot>();
        orchtest::write_file(root_->at("/var/cluster/orch/rt/ZELT.orvel/loglevel"), "9\n");
    }
    std::unique_ptr<orchtest::TempRoot> root_;
};

struct ActionCase {
    const char *name;
    std::vector<std::string> args;  // after the program's name
    // Whether a fault monitor listens on g1/r1, and what it answers.
    bool listening;
    FakeMonitor::Answer answer;
    int exit_status;
    std::string sent;  // the request it receives; "" for none
    // Lines the program logs (its own ones; the toolkit's "Failed to
    // connect" is not repeated here); empty with quiet: none at all.
    std::vector<std::pair<int, std::string>> logged;
    bool quiet;
};

TEST_F(ActionProgram, EveryOutcomeOfAReport) {
    const std::string tag = "g1,r1,0.svc";
    const std::string too_long(1100, 'e');
    const std::vector<ActionCase> cases = {
        {"one argument", {"failed"}, true, FakeMonitor::Answer::kZero, 0, "", {}, true},
        {"three arguments",
         {"failed", tag, "extra"},
         true,
         FakeMonitor::Answer::kOne,
         0,
         "",
         {},
         true},
        {"a tag without a resource",
         {"failed", "g1"},
         true,
         FakeMonitor::Answer::kOne,
         0,
         "",
         {{LOG_ERR, "INTERNAL ERROR: Invalid tag g1: Resource name is Null."}},
         false},
        {"the monitor answers 0",
         {"failed", tag},
         true,
         FakeMonitor::Answer::kZero,
         0,
         "failed " + tag,
         {{LOG_DEBUG, "Action script for resource group <g1> resource <r1> exit with <0>."}},
         false},
        {"the monitor gave the group over",
         {"failed", tag},
         true,
         FakeMonitor::Answer::kOne,
         1,
         "failed " + tag,
         {{LOG_DEBUG, "Action script for resource group <g1> resource <r1> exit with <1>."}},
         false},
        {"the monitor closes without an answer",
         {"failed", tag},
         true,
         FakeMonitor::Answer::kClose,
         1,
         "failed " + tag,
         {{LOG_DEBUG, "Action script for resource group <g1> resource <r1> exit with <1>."}},
         false},
        {"no fault monitor",
         {"failed", tag},
         false,
         FakeMonitor::Answer::kZero,
         0,
         "",
         {{LOG_ERR, "Unable to contact fault monitor, restarting service."}},
         false},
        {"a request that does not fit",
         {too_long, tag},
         true,
         FakeMonitor::Answer::kOne,
         0,
         "",
         {{LOG_ERR,
           "INTERNAL ERROR: String handling error creating message to send to the fault "
           "monitor."}},
         false},
    };
    const std::string sock = root_->at("/tmp/.g1_r1.sock");
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeMonitor> mon;
        if (c.listening)
            mon = std::make_unique<FakeMonitor>(sock, c.answer);
        size_t mark = Syslog::mark();
        std::vector<std::string> argv = {orchtest::bin("orvel_ward_action")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        orchtest::RunResult r = orchtest::run(argv);
        EXPECT_EQ(r.status, c.exit_status) << r.err;
        // Datagrams of a process that has ended are all queued: a short
        // grace lets the reader take them.
        for (const auto &[prio, text] : c.logged) {
            EXPECT_TRUE(Syslog::wait_for(line("orvel_ward_action", prio, text), 10, mark))
                << text << "\n"
                << orveltest::dump(mark);
        }
        if (c.quiet) {
            usleep(200 * 1000);
            EXPECT_EQ(orveltest::dump(mark, "orvel_ward_action"), "");
        }
        if (mon) {
            std::vector<std::string> got = mon->requests();
            EXPECT_EQ(got, c.sent.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.sent});
        }
    }
}

TEST_F(ActionProgram, LogsUnderTheResourcesIdentity) {
    size_t mark = Syslog::mark();
    orchtest::RunResult r = orchtest::run({orchtest::bin("orvel_ward_action"), "failed", "g1,r1"});
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(Syslog::wait_for(
        line("", LOG_ERR, "Unable to contact fault monitor, restarting service."), 10, mark))
        << orveltest::dump(mark);
    for (const auto &l : Syslog::since(mark)) {
        if (l.text == "Unable to contact fault monitor, restarting service.") {
            EXPECT_EQ(l.ident, "QM[ZELT.orvel,g1,r1,orvel_ward_action]");
            EXPECT_EQ(l.facility, LOG_LOCAL7);
        }
    }
}

// ---------------------------------------------------------------------------
// The fault monitor's side: the real orvel_probe, started by MONITOR_START.

class Notifications : public orveltest::OrvelNode {
   protected:
    void SetUp() override {
        OrvelNode::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server_ = std::make_unique<orveltest::LdapfixServer>(root().at("/srv/slapd-n"));
        // No probe round during the test: every report starts a whole new
        // wait, and the first wait is a minute long.
        ASSERT_NO_FATAL_FAILURE(make_resource(*server_, {"-p", "Thorough_probe_interval=60"}));
        orchtest::RunResult r = method("orvel_monitor_start");
        ASSERT_EQ(r.status, 0) << r.err << orveltest::dump(log_mark());
        sock_ = root().at("/tmp/.ldap-rg_ldap-rs.sock");
        ASSERT_TRUE(fmtest::eventually([&] { return fmtest::exists(sock_); }, 30))
            << orveltest::dump(log_mark());
    }

    // Sends TEXT as one request; the bytes of the answer ("" when the
    // connection closed without one).
    std::string ask(const std::string &text) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_.c_str());
        if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
            close(fd);
            ADD_FAILURE() << "connect " << sock_;
            return "(no connection)";
        }
        if (!text.empty() &&
            send(fd, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size())
            ADD_FAILURE() << "send";
        if (text.empty())
            shutdown(fd, SHUT_WR);
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        close(fd);
        return std::string(buf, n > 0 ? (size_t)n : 0);
    }

    std::unique_ptr<orveltest::LdapfixServer> server_;
    std::string sock_;
};

TEST_F(Notifications, EventsAreEvaluatedOrRefused) {
    const std::string tag = svc_tag();
    const std::string unknown =
        "INTERNAL ERROR: Unknown event %s, arg %s, received from process monitor facility "
        "action script.";
    auto unknown_text = [&](const std::string &event, const std::string &arg) {
        std::string t = unknown;
        t.replace(t.find("%s"), 2, event);
        t.replace(t.find("%s"), 2, arg);
        return t;
    };
    struct Step {
        const char *name;
        std::string request;
        std::string reply;   // with its zero byte
        std::string logged;  // a line of orvel_probe, "" for none to check
        int priority;
    };
    const std::vector<Step> steps = {
        {"an unknown event", "restarted " + tag, std::string("0", 2),
         unknown_text("restarted", tag), LOG_ERR},
        {"the event in capitals", "FAILED " + tag, std::string("0", 2), unknown_text("FAILED", tag),
         LOG_ERR},
        {"an event alone", "bogus", std::string("0", 2), unknown_text("bogus", ""), LOG_ERR},
        {"a connection that sends nothing", "", "", "", 0},
        // The first failure in the history: the process monitor restarts.
        {"failed without a tag", "failed", std::string("0", 2), "Service daemon not running.",
         LOG_ERR},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        size_t mark = Syslog::mark();
        EXPECT_EQ(ask(s.request), s.reply);
        if (!s.logged.empty()) {
            EXPECT_TRUE(Syslog::wait_for(line("orvel_probe", s.priority, s.logged), 10, mark))
                << orveltest::dump(mark);
        }
    }
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_probe", LOG_DEBUG,
             "Probe received communication from the action script for resource ldap-rs."),
        10, log_mark()));
    EXPECT_EQ(status(), std::make_pair(2, std::string("Service daemon not running.")));
    // A report is no probe: the framework is not asked whether it may
    // restart, nor to give over, for a first failure.
    EXPECT_EQ(responder().requests(), std::vector<std::string>{});

    // The second failure within Retry_interval reaches Retry_count (2):
    // the group is given over, and the real action program exits with 1.
    size_t mark = Syslog::mark();
    orchtest::RunResult r = orchtest::run({basedir() + "/orvel_ward_action", "failed", tag});
    EXPECT_EQ(r.status, 1) << orveltest::dump(mark);
    EXPECT_EQ(responder().requests(), std::vector<std::string>{"GIVEOVER ldap-rg ldap-rs"});

    // A refused give-over starts the history afresh and answers 0, so
    // that the process monitor restarts the server here.
    responder().answer("GIVEOVER", 11);
    responder().clear();
    mark = Syslog::mark();
    r = orchtest::run({basedir() + "/orvel_ward_action", "failed", tag});
    EXPECT_EQ(r.status, 0) << orveltest::dump(mark);
    EXPECT_EQ(responder().requests(), std::vector<std::string>{"GIVEOVER ldap-rg ldap-rs"});
    EXPECT_TRUE(
        Syslog::wait_for(line("orvel_probe", LOG_ERR, "Failover attempt failed."), 10, mark))
        << orveltest::dump(mark);
    // The monitor is still there for the next one.
    EXPECT_EQ(ask("bogus"), std::string("0", 2));
}

// ---------------------------------------------------------------------------
// The real fault monitor out of descriptors, with a report waiting.

class NotifyShortage : public orveltest::OrvelNode {
   protected:
    // The descriptors PID has open.
    static std::set<int> open_fds(pid_t pid) {
        std::set<int> out;
        std::error_code ec;
        for (const auto &e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            out.insert(atoi(e.path().filename().c_str()));
        return out;
    }
    static int lowest_free(const std::set<int> &fds) {
        int fd = 0;
        while (fds.count(fd))
            ++fd;
        return fd;
    }
    size_t count(size_t mark, const std::string &prefix) {
        size_t n = 0;
        for (const auto &l : Syslog::since(mark))
            n += l.program == "orvel_probe" && l.text.rfind(prefix, 0) == 0;
        return n;
    }
};

// While every descriptor is taken, the connection that waits cannot be
// accepted and keeps the socket ready.  The monitor must neither spin on it
// nor log it on every turn, must go on probing on schedule, and must take
// the report once a descriptor is free again.
TEST_F(NotifyShortage, AnAcceptThatKeepsFailingHoldsOffNeitherProbesNorTheReport) {
    orveltest::LdapfixServer server(root().at("/srv/slapd-f"));
    ASSERT_NO_FATAL_FAILURE(make_resource(server));
    ASSERT_EQ(method("orvel_svc_start").status, 0) << orveltest::dump(log_mark());
    ASSERT_EQ(method("orvel_monitor_start").status, 0) << orveltest::dump(log_mark());
    const std::string sock = root().at("/tmp/.ldap-rg_ldap-rs.sock");
    ASSERT_TRUE(Syslog::wait_for(
        line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 30, log_mark()))
        << orveltest::dump(log_mark());
    pid_t mon = -1;
    for (pid_t p : tag_pids(mon_tag())) {
        if (orchtest::read_file("/proc/" + std::to_string(p) + "/comm") == "orvel_probe\n")
            mon = p;
    }
    ASSERT_GT(mon, 0);

    // Other clients keep the server busy, so that the monitor keeps its LDAP
    // connection: its probes then need no descriptor.
    std::atomic<bool> busy{true};
    std::thread others([&] {
        while (busy) {
            orchtest::probe_once(server.port(), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    struct rlimit old {};
    ASSERT_EQ(prlimit(mon, RLIMIT_NOFILE, nullptr, &old), 0);
    int client = -1;
    struct Cleanup {
        std::atomic<bool> &busy;
        std::thread &others;
        pid_t mon;
        struct rlimit &old;
        int &client;
        ~Cleanup() {
            prlimit(mon, RLIMIT_NOFILE, &old, nullptr);
            if (client >= 0)
                close(client);
            busy = false;
            others.join();
        }
    } cleanup{busy, others, mon, old, client};
    ASSERT_TRUE(Syslog::wait_for(
        line_prefix("orvel_probe", LOG_DEBUG, "Successfully probed 127.0.0.1"), 30, log_mark()));

    // No descriptor left below the limit; the set is read again so that
    // one that was open only for a moment is not taken for a used one.
    bool limited = false;
    for (int attempt = 0; attempt < 20 && !limited; ++attempt) {
        std::set<int> fds = open_fds(mon);
        struct rlimit low = old;
        low.rlim_cur = (rlim_t)lowest_free(fds);
        ASSERT_EQ(prlimit(mon, RLIMIT_NOFILE, &low, nullptr), 0);
        limited = open_fds(mon) == fds;
        if (!limited) {
            prlimit(mon, RLIMIT_NOFILE, &old, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(limited);

    size_t mark = Syslog::mark();
    client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(client, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(send(client, "bogus", 5, MSG_NOSIGNAL), 5);
    struct timeval tv = {30, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string accept_failed = "Failed to accept connection on socket: Too many open files.";
    ASSERT_TRUE(Syslog::wait_for(line("orvel_probe", LOG_ERR, accept_failed), 30, mark))
        << orveltest::dump(mark, "orvel_probe");

    // Rounds every Thorough_probe_interval (1 s), each of one probe that
    // answers at once: five of them take about five seconds.
    size_t from = Syslog::mark();
    const std::string round = "Performing non-secure probe of port";
    EXPECT_TRUE(fmtest::eventually([&] { return count(from, round) >= 5; }, 15))
        << count(from, round) << " rounds, " << count(mark, accept_failed) << " failed accepts";
    EXPECT_EQ(count(mark, accept_failed), 1u) << "the failure is logged on every turn";

    // A descriptor is free again: the report is read and answered.
    ASSERT_EQ(prlimit(mon, RLIMIT_NOFILE, &old, nullptr), 0);
    char buf[8];
    ssize_t n = recv(client, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), std::string("0", 2));
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_probe", LOG_ERR,
             "INTERNAL ERROR: Unknown event bogus, arg , received from process monitor facility "
             "action script."),
        10, mark))
        << orveltest::dump(mark, "orvel_probe");
    EXPECT_EQ(count(mark, accept_failed), 1u);
}

}  // namespace
