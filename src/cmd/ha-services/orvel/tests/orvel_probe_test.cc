// The health probe against ldapfix, a real LDAP server whose faults are
// switched while it runs, and against plain loopback sockets; the security
// decision over real files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hand_table.h"
#include "ldap_client.h"
#include "ldapfix_proc.h"
#include "log_capture.h"
#include "orch_test.h"
#include "orvel.h"

using agttest::LogCapture;
using orchtest::LdapFix;
using orveltest::HandTable;

namespace {

constexpr int kTimeout = 2;  // Probe_timeout of these tests, seconds

uint32_t ip(const char *dotted) {
    return inet_addr(dotted);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string err(int code) {
    return ldap_err2string(code);
}

// A loopback TCP socket that listens (and never accepts), or one that was
// bound and closed again, so that its port refuses connections.
class Listener {
   public:
    explicit Listener(bool listening, const char *addr = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr(addr);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || bind(fd_, (struct sockaddr *)&sa, sizeof sa) != 0 ||
            getsockname(fd_, (struct sockaddr *)&sa, &len) != 0 ||
            (listening && listen(fd_, 16) != 0))
            ADD_FAILURE() << "cannot set up a loopback socket";
        port_ = ntohs(sa.sin_port);
        if (!listening) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Listener() {
        if (fd_ >= 0)
            close(fd_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int port() const { return port_; }

   private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs FN in a child process and gives its exit status, or -1 when it did
// not end within SECS (it is then killed): for probes that must not hang
// the test binary when they fail, nor take it down.
int in_child(const std::function<int()> &fn, int secs) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    auto t0 = std::chrono::steady_clock::now();
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (seconds_since(t0) > secs) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        usleep(20 * 1000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class Probe : public ::testing::Test {
   protected:
    void SetUp() override {
        if (access(orchtest::bin("ldapfix").c_str(), X_OK) != 0)
            GTEST_SKIP() << "ldapfix is not built";
        svc_probe_release();
        agt_syslog_debuglevel = 9;
    }
    void TearDown() override {
        svc_probe_release();
        agt_syslog_debuglevel = 0;
    }

    float probe(int port, const char *addr = "127.0.0.1", int timeout = kTimeout, int secure = 0,
                int log_failure = 1) {
        return svc_probe(ip(addr), port, secure, timeout, table_.get(), log_failure);
    }

    // Two operations on another connection: enough that the probe's next
    // search sees a server that is busy, so it keeps its connection.
    static void traffic(LdapFix &fix) {
        orchtest::SearchReply r = orchtest::probe_once(fix.port());
        ASSERT_EQ(r.rc, LDAP_SUCCESS);
    }

    // A connection kept by the probe on a server in healthy mode.
    void keep(LdapFix &fix) {
        traffic(fix);
        ASSERT_EQ(probe(fix.port()), ORVEL_PROBE_OK);
        ASSERT_EQ(svc_probe_connected(), 1);
    }

    static std::string succeeded(const char *addr, int port) {
        return std::string("Successfully probed ") + addr + " port " + std::to_string(port) +
               " for non-secure resource ldap-rs.";
    }
    static std::string incomplete(int port) {
        return "Incomplete search result from LDAP server host 127.0.0.1 port " +
               std::to_string(port) + ".";
    }
    static std::string partial(int port, int code) {
        return "Partially successful probe of 127.0.0.1 port " + std::to_string(port) +
               " for non-secure resource ldap-rs. (" + err(code) + ")";
    }
    static std::string unsuccessful(int port, int code) {
        return "Unsuccessful probe of 127.0.0.1 port " + std::to_string(port) +
               " for non-secure resource ldap-rs. (" + err(code) + ")";
    }

    HandTable table_;
};

/* ----------------------------------------------- over a kept connection */

TEST_F(Probe, SearchOutcomesOnAKeptConnection) {
    struct Row {
        std::string mode;
        float score;
        bool kept;  // the connection survives the probe
        std::function<std::vector<std::string>(int port)> errors;  // LOG_ERR
        std::function<std::string(int port)> debug;  // a debug line among the probe's, or ""
    } rows[] = {
        {"healthy", ORVEL_PROBE_OK, true, [](int) { return std::vector<std::string>{}; },
         [](int p) { return succeeded("127.0.0.1", p); }},
        {"no-opscompleted", ORVEL_PROBE_PARTIAL, true,
         [](int) { return std::vector<std::string>{}; }, incomplete},
        {"no-currentconnections", ORVEL_PROBE_PARTIAL, true,
         [](int) { return std::vector<std::string>{}; }, incomplete},
        {"no-objectclass", ORVEL_PROBE_PARTIAL, true,
         [](int) { return std::vector<std::string>{}; }, incomplete},
        {"no-entry", ORVEL_PROBE_PARTIAL, true, [](int) { return std::vector<std::string>{}; },
         incomplete},
        // A busy server is reported as probed but incomplete, and the
        // connection goes all the same.
        {"busy", ORVEL_PROBE_PARTIAL, false, [](int) { return std::vector<std::string>{}; },
         incomplete},
        {"code=3", ORVEL_PROBE_PARTIAL, false,
         [](int p) { return std::vector<std::string>{partial(p, LDAP_TIMELIMIT_EXCEEDED)}; },
         [](int) { return ""; }},
        {"code=52", ORVEL_PROBE_FAILED, false,
         [](int p) { return std::vector<std::string>{unsuccessful(p, LDAP_UNAVAILABLE)}; },
         [](int) { return ""; }},
        {"code=80", ORVEL_PROBE_FAILED, false,
         [](int p) { return std::vector<std::string>{unsuccessful(p, LDAP_OTHER)}; },
         [](int) { return ""; }},
        // Answers later than the time-out, and none at all.
        {"delay=" + std::to_string((kTimeout + 2) * 1000), ORVEL_PROBE_PARTIAL, false,
         [](int p) { return std::vector<std::string>{partial(p, LDAP_TIMEOUT)}; },
         [](int) { return ""; }},
        {"silent", ORVEL_PROBE_PARTIAL, false,
         [](int p) { return std::vector<std::string>{partial(p, LDAP_TIMEOUT)}; },
         [](int) { return ""; }},
        {"close", ORVEL_PROBE_FAILED, false,
         [](int p) { return std::vector<std::string>{unsuccessful(p, LDAP_SERVER_DOWN)}; },
         [](int) { return ""; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        svc_probe_release();
        LdapFix fix;
        const int port = fix.port();
        keep(fix);
        int32_t last = svc_probe_last_opscompleted();
        traffic(fix);
        ASSERT_TRUE(fix.set_mode(row.mode));

        LogCapture log;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(port), row.score);
        EXPECT_LE(seconds_since(t0), kTimeout + 1.0);
        EXPECT_EQ(svc_probe_connected(), row.kept ? 1 : 0);
        EXPECT_EQ(log.texts_at(LOG_ERR), row.errors(port));
        std::string debug = row.debug(port);
        if (!debug.empty()) {
            EXPECT_TRUE(log.has(LOG_DEBUG, debug)) << ::testing::PrintToString(log.texts());
        }
        if (row.score != ORVEL_PROBE_OK) {
            EXPECT_EQ(svc_probe_last_opscompleted(), last);  // only a complete answer counts
        }

        // Whether the next probe opens a connection of its own.
        ASSERT_TRUE(fix.set_mode("healthy"));
        traffic(fix);
        long before = fix.stats().total;
        EXPECT_EQ(probe(port), ORVEL_PROBE_OK);
        EXPECT_EQ(fix.stats().total - before, row.kept ? 0 : 1);
    }
}

TEST_F(Probe, BusyServerIsProbedButIncomplete) {
    LdapFix fix;
    keep(fix);
    ASSERT_TRUE(fix.set_mode("busy"));
    LogCapture log;
    EXPECT_EQ(probe(fix.port()), ORVEL_PROBE_PARTIAL);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{succeeded("127.0.0.1", fix.port()),
                                                     incomplete(fix.port())}));
}

// The operation count decides whether a healthy answer keeps the
// connection: fewer than two operations since the last search (a frozen
// counter, or an idle server that saw only the probe's own search) renew
// it; a new connection starts counting from zero.
TEST_F(Probe, InactiveServerRecyclesTheConnectionEveryOtherProbe) {
    for (const char *mode : {"frozen", "healthy"}) {
        SCOPED_TRACE(mode);
        svc_probe_release();
        LdapFix fix;
        traffic(fix);  // a frozen count of at least 2
        ASSERT_TRUE(fix.set_mode(mode));
        const std::string recycling = "LDAP server 127.0.0.1 port " + std::to_string(fix.port()) +
                                      " appears inactive. Recycling connection.";
        long t0 = fix.stats().total;

        LogCapture log;
        EXPECT_EQ(probe(fix.port()), ORVEL_PROBE_OK);
        EXPECT_EQ(svc_probe_connected(), 1);
        EXPECT_EQ(fix.stats().total, t0 + 1);
        EXPECT_EQ(log.count(recycling), 0);

        EXPECT_EQ(probe(fix.port()), ORVEL_PROBE_OK);
        EXPECT_EQ(svc_probe_connected(), 0);
        EXPECT_EQ(fix.stats().total, t0 + 1);
        EXPECT_EQ(log.count(recycling), 1);

        EXPECT_EQ(probe(fix.port()), ORVEL_PROBE_OK);
        EXPECT_EQ(svc_probe_connected(), 1);
        EXPECT_EQ(fix.stats().total, t0 + 2);
        EXPECT_EQ(log.count(recycling), 1);
        EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
    }
}

TEST_F(Probe, BusyServerKeepsOneConnection) {
    LdapFix fix;
    keep(fix);
    long t0 = fix.stats().total;
    for (int i = 0; i < 3; ++i) {
        traffic(fix);
        EXPECT_EQ(probe(fix.port()), ORVEL_PROBE_OK);
        EXPECT_EQ(svc_probe_connected(), 1);
    }
    EXPECT_EQ(fix.stats().total, t0 + 3);  // the three of traffic() only
    EXPECT_EQ(svc_probe_last_opscompleted(), fix.stats().opscompleted - 1);
}

// One connection for the process, whatever the address: the second
// address is searched over the connection opened to the first, and only
// a new connection goes to the address asked about.
TEST_F(Probe, AddressesShareTheKeptConnection) {
    LdapFix fix;  // on 127.0.0.1 only
    keep(fix);
    traffic(fix);
    long t0 = fix.stats().total;
    LogCapture log;
    EXPECT_EQ(probe(fix.port(), "127.0.0.2"), ORVEL_PROBE_OK);
    EXPECT_EQ(fix.stats().total, t0);
    EXPECT_TRUE(log.has(LOG_DEBUG, succeeded("127.0.0.2", fix.port())));

    svc_probe_release();
    log.clear();
    EXPECT_EQ(probe(fix.port(), "127.0.0.2"), ORVEL_PROBE_FAILED);
    std::vector<std::string> errors = log.texts_at(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error binding to 127.0.0.2 port " + std::to_string(fix.port()) +
                                  " for non-secure resource ldap-rs: " + err(LDAP_SERVER_DOWN),
                              0),
              0u)
        << errors[0];
}

/* ---------------------------------------------- opening the connection */

TEST_F(Probe, ConnectionSetUpFailures) {
    Listener closed(false);
    struct Row {
        std::string mode;  // "" for no server at all
        float score;
        std::vector<std::string> prefixes;  // the one LOG_ERR line starts with one of them
    } rows[] = {
        {"",
         ORVEL_PROBE_FAILED,
         {"Error binding to 127.0.0.1 port %P for non-secure resource "
          "ldap-rs: " +
          err(LDAP_SERVER_DOWN) + " ("}},
        {"silent",
         ORVEL_PROBE_PARTIAL,
         {"Timeout retrieving result of bind to 127.0.0.1 port %P "
          "for non-secure resource ldap-rs"}},
        {"delay=" + std::to_string((kTimeout + 2) * 1000),
         ORVEL_PROBE_PARTIAL,
         {"Timeout retrieving result of bind to 127.0.0.1 port %P for non-secure resource "
          "ldap-rs"}},
        // Closed before or after the bind went out.
        {"close",
         ORVEL_PROBE_FAILED,
         {"Error retrieving result of bind to 127.0.0.1 port %P for non-secure resource ldap-rs: " +
              err(LDAP_SERVER_DOWN),
          "Error binding to 127.0.0.1 port %P for non-secure resource ldap-rs: "}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        svc_probe_release();
        std::unique_ptr<LdapFix> fix;
        if (!row.mode.empty())
            fix = std::make_unique<LdapFix>(row.mode);
        int port = fix ? fix->port() : closed.port();
        LogCapture log;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(port), row.score);
        EXPECT_LE(seconds_since(t0), kTimeout + 1.0);
        EXPECT_EQ(svc_probe_connected(), 0);
        std::vector<std::string> errors = log.texts_at(LOG_ERR);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        bool matched = false;
        for (std::string p : row.prefixes) {
            p.replace(p.find("%P"), 2, std::to_string(port));
            matched = matched || errors[0].rfind(p, 0) == 0;
        }
        EXPECT_TRUE(matched) << errors[0];
        if (row.mode == "silent" || row.mode.rfind("delay", 0) == 0) {
            EXPECT_EQ(errors[0].back(), 's');  // no full stop after the name
        }
    }
}

// An address that drops the handshake (here: a listener whose backlog is
// full) must not hold the prober past its time-out: the connect inside the
// bind is bounded too.
TEST_F(Probe, HandshakeThatNeverCompletesEndsWithinTheTimeOut) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&sa, &len), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(c, (struct sockaddr *)&sa, sizeof sa);
        fillers.push_back(c);
    }
    int port = ntohs(sa.sin_port);
    auto t0 = std::chrono::steady_clock::now();
    int status = in_child(
        [&] {
            svc_probe_release();
            float score = probe(port, "127.0.0.1", 2);
            return score != ORVEL_PROBE_OK && !svc_probe_connected() ? 0 : 10;
        },
        20);
    EXPECT_EQ(status, 0);
    EXPECT_LE(seconds_since(t0), 2 + 1.5);
    for (int c : fillers)
        close(c);
    close(lfd);
}

// Any reply to the bind makes a connection; the search decides the score.
TEST_F(Probe, RejectedBindStillGivesAConnection) {
    LdapFix fix("reject-bind");
    traffic(fix);
    LogCapture log;
    EXPECT_EQ(probe(fix.port()), ORVEL_PROBE_OK);
    EXPECT_EQ(svc_probe_connected(), 1);
    EXPECT_TRUE(log.has(LOG_DEBUG, "Successfully created new connection to 127.0.0.1 port " +
                                       std::to_string(fix.port()) +
                                       " for non-secure resource ldap-rs."));
    ASSERT_TRUE(fix.set_mode("no-opscompleted"));
    EXPECT_EQ(probe(fix.port()), ORVEL_PROBE_PARTIAL);
    EXPECT_EQ(svc_probe_connected(), 1);
}

// A time-out used up before the search starts makes the search give up
// at once: the library would take a negative one as no limit at all.
TEST_F(Probe, UsedUpTimeOutNeverWaitsWithoutEnd) {
    for (int timeout : {0, -1, -5}) {
        SCOPED_TRACE(timeout);
        LdapFix fix;
        int port = fix.port();
        int status = in_child(
            [&] {
                svc_probe_release();
                traffic(fix);
                if (probe(port) != ORVEL_PROBE_OK || !svc_probe_connected())
                    return 10;
                if (!fix.set_mode("silent"))
                    return 11;
                float score = probe(port, "127.0.0.1", timeout);
                return score == ORVEL_PROBE_PARTIAL && !svc_probe_connected() ? 0 : 12;
            },
            20);
        EXPECT_EQ(status, 0);
    }
}

// A server that goes away under a kept connection is a failed probe, not
// the end of the prober, whatever its SIGPIPE disposition.
TEST_F(Probe, ServerClosingAKeptConnectionDoesNotEndTheProcess) {
    LdapFix fix;
    int port = fix.port();
    int status = in_child(
        [&] {
            signal(SIGPIPE, SIG_DFL);
            svc_probe_release();
            traffic(fix);
            if (probe(port) != ORVEL_PROBE_OK || !svc_probe_connected())
                return 10;
            if (!fix.set_mode("close"))
                return 11;
            float score = probe(port);
            if (score != ORVEL_PROBE_FAILED)
                return 12;
            svc_probe_release();
            struct sigaction sa;
            sigaction(SIGPIPE, nullptr, &sa);
            return sa.sa_handler == SIG_DFL ? 0 : 13;  // given back as it was
        },
        20);
    EXPECT_EQ(status, 0);
}

/* -------------------------------------------------------- secure probe */

TEST_F(Probe, SecureServerIsProbedByConnectOnly) {
    Listener open(true), closed(false);
    LdapFix fix;
    keep(fix);
    long searches = fix.stats().searches;
    struct Row {
        int port;
        int log_failure;
        float score;
        std::vector<std::string> errors;
    } rows[] = {
        {open.port(), 1, ORVEL_PROBE_OK, {}},
        {fix.port(), 1, ORVEL_PROBE_OK, {}},
        {closed.port(),
         1,
         ORVEL_PROBE_FAILED,
         {"Failed to connect to 127.0.0.1 port " + std::to_string(closed.port()) +
          " for secure resource ldap-rs."}},
        {closed.port(), 0, ORVEL_PROBE_FAILED, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.port) + " log " + std::to_string(row.log_failure));
        LogCapture log;
        EXPECT_EQ(probe(row.port, "127.0.0.1", kTimeout, 1, row.log_failure), row.score);
        EXPECT_EQ(log.texts_at(LOG_ERR), row.errors);
        if (row.score == ORVEL_PROBE_OK) {
            EXPECT_TRUE(log.has(LOG_DEBUG, "Successfully connected to 127.0.0.1 port " +
                                               std::to_string(row.port) +
                                               " for secure resource ldap-rs."));
        }
    }
    // No search went out, and the LDAP path's connection is untouched.
    EXPECT_EQ(fix.stats().searches, searches);
    EXPECT_EQ(svc_probe_connected(), 1);

    // Only exactly 1 is secure.
    traffic(fix);
    EXPECT_EQ(probe(fix.port(), "127.0.0.1", kTimeout, 2), ORVEL_PROBE_OK);
    EXPECT_EQ(fix.stats().searches, searches + 2);  // traffic()'s and the probe's
}

/* ------------------------------------------------------- security mode */

class Security : public ::testing::Test {
   protected:
    void SetUp() override { agt_syslog_debuglevel = 1; }
    void TearDown() override { agt_syslog_debuglevel = 0; }
    orchtest::TempRoot root_;
};

TEST_F(Security, KeypassPresenceAloneDecides) {
    const std::string dir = root_.at("/ds");
    std::filesystem::create_directories(dir + "/with-file");
    orchtest::write_file(dir + "/with-file/keypass", "");
    chmod((dir + "/with-file/keypass").c_str(), 0);  // never read
    std::filesystem::create_directories(dir + "/with-dir/keypass");
    std::filesystem::create_directories(dir + "/without");
    orchtest::write_file(dir + "/a-file", "");
    std::filesystem::create_directories(dir + "/with-dangling");
    std::filesystem::create_symlink(dir + "/nowhere", dir + "/with-dangling/keypass");

    const std::string yes = "Directory Server considered secure, keypass file found\n";
    const std::string no = "Directory Server considered non-secure, keypass file not found\n";
    struct Row {
        std::string root;
        int secure;
        std::string message;
    } rows[] = {
        {dir + "/with-file", 1, yes},    {dir + "/with-dir", 1, yes},  // any kind of file
        {dir + "/without", 0, no},       {dir + "/no-such-dir", 0, no},
        {dir + "/a-file", 0, no},         // ENOTDIR
        {dir + "/with-dangling", 0, no},  // stat follows the link
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.root);
        LogCapture log;
        int secure = 42;
        EXPECT_EQ(ns_is_secure(row.root.c_str(), &secure), 0);
        EXPECT_EQ(secure, row.secure);
        EXPECT_EQ(log.texts(), std::vector<std::string>{row.message});
        EXPECT_EQ(log.lines()[0].priority, LOG_DEBUG);
    }
}

TEST_F(Security, DecisionOfTheCallers) {
    const std::string dir = root_.at("/ds");
    orchtest::write_file(dir + "/secure/keypass", "");
    std::filesystem::create_directories(dir + "/plain");
    // Fits as a server root, not with "/keypass" after it.
    const std::string long_root = "/" + std::string(1018, 'r');
    const std::string longer_root = "/" + std::string(1023, 'r');
    const std::string keypass_too_long =
        "INTERNAL ERROR: String handling error creating path to keypass. The path may be too "
        "long.";
    struct Row {
        std::vector<std::string> confdir;
        bool present;
        int rc;
        int secure;
        std::vector<std::string> errors;
        std::string debug;  // the decision's own line, or ""
    } rows[] = {
        {{dir + "/secure"}, true, 0, 1, {}, "Determined the server is SECURE."},
        {{dir + "/plain"}, true, 0, 0, {}, "Determined the server is NOT SECURE."},
        {{dir + "/plain", dir + "/secure"}, true, 0, 0, {}, "Determined the server is NOT SECURE."},
        {{long_root},
         true,
         0,
         1,
         {keypass_too_long, "Cannot determine if the server is secure: assuming secure."},
         ""},
        {{longer_root},
         true,
         -1,
         42,
         {"INTERNAL ERROR: String handling error creating path to server root dir. The path may "
          "be too long."},
         ""},
        // Nothing to decide about: refused, not read past the list.
        {{}, true, -1, 42, {"Property Confdir_list is not set."}, ""},
        {{}, false, -1, 42, {"Property Confdir_list is not set."}, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.confdir.empty() ? "(none)" : row.confdir[0].substr(0, 60));
        HandTable t;
        t.confdir(row.confdir, row.present);
        LogCapture log;
        int secure = 42;
        EXPECT_EQ(svc_security_mode(t.get(), &secure), row.rc);
        EXPECT_EQ(secure, row.secure);
        EXPECT_EQ(log.texts_at(LOG_ERR), row.errors);
        if (!row.debug.empty()) {
            EXPECT_TRUE(log.has(LOG_DEBUG, row.debug));
        }
    }
}

}  // namespace
