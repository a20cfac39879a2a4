// The agent keeping a server alive: a server that fails its probes, one
// whose process dies, one that hangs.  The server is started by START under
// the real process monitor and watched by the fault monitor that
// MONITOR_START runs there; restarts go through the real clockcap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dirsrv.h"
#include "orvel_node.h"

namespace {

using orveltest::line;
using orveltest::line_prefix;
using orveltest::Syslog;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class Roads : public orveltest::OrvelNode {
   protected:
    // START, then MONITOR_START, as the resource group manager brings the
    // resource online.
    void bring_online() {
        orchtest::RunResult r = method("orvel_svc_start");
        ASSERT_EQ(r.status, 0) << r.err << orveltest::dump(log_mark());
        r = method("orvel_monitor_start");
        ASSERT_EQ(r.status, 0) << r.err << orveltest::dump(log_mark());
        // The monitor is in its loop once it has probed.
        ASSERT_TRUE(Syslog::wait_for(
            line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 30, log_mark()))
            << orveltest::dump(log_mark());
    }

    bool logged(const std::string &program, int prio, const std::string &text, size_t mark,
                double secs = 60) {
        return Syslog::wait_for(line(program, prio, text), secs, mark);
    }

    // Waits for the end of a whole probe round (one port: one probe) after
    // which the fault monitor keeps its LDAP connection (KEPT) or has
    // closed it (the server looked inactive); at most 20 rounds.
    bool round_ended(bool kept) {
        size_t from = Syslog::mark();
        for (int round = 0; round < 20; ++round) {
            size_t start = 0, end = 0;
            bool found = fmtest::eventually(
                [&] {
                    std::vector<orveltest::SysLine> got = Syslog::since(from);
                    start = end = 0;
                    for (size_t i = 0; i < got.size(); ++i) {
                        if (got[i].program != "orvel_probe")
                            continue;
                        if (start == 0 && got[i].text.rfind("Performing non-secure probe", 0) == 0)
                            start = i + 1;
                        if (start != 0 &&
                            got[i].text == "Returning <1> from evaluate after probe\n") {
                            end = i + 1;
                            return true;
                        }
                    }
                    return false;
                },
                30);
            if (!found)
                return false;
            std::vector<orveltest::SysLine> got = Syslog::since(from);
            bool recycled = false;
            for (size_t i = start; i < end; ++i)
                recycled =
                    recycled || got[i].text.find("Recycling connection.") != std::string::npos;
            if (recycled != kept)
                return true;
            from += end;
        }
        return false;
    }
};

TEST_F(Roads, ProbeFailureRestartsTheServerThenGivesTheGroupOver) {
    orveltest::LdapfixServer server(root().at("/srv/slapd-p"));
    ASSERT_NO_FATAL_FAILURE(make_resource(server));
    ASSERT_NO_FATAL_FAILURE(bring_online());
    pid_t first = server.pid();
    ASSERT_GT(first, 0);

    // The server refuses its monitor searches (unavailable): a complete
    // failure.  The first one in the window restarts the server here.
    size_t mark = Syslog::mark();
    server.set_mode("code=52");
    ASSERT_TRUE(logged("orvel_probe", LOG_ERR, "Service is degraded.", mark))
        << orveltest::dump(mark);
    EXPECT_EQ(responder().requests(), std::vector<std::string>{"CHECK_RESTART ldap-rg ldap-rs"});
    // STOP and START run through clockcap with their time-outs.
    EXPECT_TRUE(Syslog::wait_for(
        line_prefix("orvel_probe", LOG_DEBUG,
                    "Calling stop method: '" + root().at("/usr/cluster/bin/clockcap") + "' -t 10 "),
        30, mark))
        << orveltest::dump(mark);
    EXPECT_TRUE(logged("orvel_svc_stop", LOG_INFO, "Successfully stopped Directory Server.", mark));
    EXPECT_TRUE(Syslog::wait_for(
        line_prefix(
            "orvel_probe", LOG_DEBUG,
            "Calling start method: '" + root().at("/usr/cluster/bin/clockcap") + "' -t 30 "),
        30, mark));
    EXPECT_TRUE(logged("orvel_svc_start", LOG_INFO, "Completed successfully.", mark));
    EXPECT_TRUE(
        logged("orvel_probe", LOG_DEBUG, "Successfully restarted resource <ldap-rs>", mark));
    // The next good probe reports the resource online again.
    ASSERT_TRUE(logged("orvel_probe", LOG_INFO, "Service is online.", mark))
        << orveltest::dump(mark);
    pid_t second = server.pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(server.answers());
    EXPECT_EQ(status(), std::make_pair(0, std::string("Service is online.")));

    // A second failure within Retry_interval brings the window to
    // Retry_count (2): the group is given over.
    mark = Syslog::mark();
    responder().clear();
    server.set_mode("code=52");
    ASSERT_TRUE(logged("orvel_probe", LOG_ERR, "Service has failed.", mark))
        << orveltest::dump(mark);
    EXPECT_TRUE(logged("orvel_probe", LOG_ERR, "Issuing failover request.", mark));
    ASSERT_TRUE(fmtest::eventually(
        [&] {
            auto reqs = responder().requests();
            return std::find(reqs.begin(), reqs.end(), "GIVEOVER ldap-rg ldap-rs") != reqs.end();
        },
        30));
    EXPECT_EQ(responder().requests().front(), "CHECK_RESTART ldap-rg ldap-rs");
    EXPECT_EQ(status(), std::make_pair(2, std::string("Service has failed.")));
    // Giving over is the framework's: the server was not restarted here.
    EXPECT_EQ(server.pid(), second);
}

// One round over two ports hands each evaluation the sum of the round so
// far: a failed first port followed by a good second one is evaluated as
// 1.0 twice, which reaches Retry_count (2) within the round.
TEST_F(Roads, EachEvaluationGetsTheRunningSumOfItsRound) {
    orveltest::LdapfixServer server(root().at("/srv/slapd-s"));
    // Secure: a TCP connect probes each port, and two ports are allowed.
    orchtest::write_file(server.server_root() + "/keypass", "secret\n");
    int live = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(live, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(live, 64), 0);
    ASSERT_EQ(getsockname(live, (struct sockaddr *)&sa, &len), 0);
    const int live_port = ntohs(sa.sin_port);
    // Not the port of the ldapfix that the restart starts, either.
    int dead_port = orveltest::free_port();
    while (dead_port == live_port || dead_port == server.port())
        dead_port = orveltest::free_port();
    // The restart that the first failure asks for cannot succeed while the
    // dead port stays dead: a short START_TIMEOUT ends it.
    ASSERT_NO_FATAL_FAILURE(make_resource(server, {"-p",
                                                   "Port_list=" + std::to_string(dead_port) +
                                                       "/tcp," + std::to_string(live_port) + "/tcp",
                                                   "-p", "START_TIMEOUT=3"}));
    ASSERT_EQ(method("orvel_monitor_start").status, 0);

    ASSERT_TRUE(fmtest::eventually(
        [&] {
            auto reqs = responder().requests();
            return std::find(reqs.begin(), reqs.end(), "GIVEOVER ldap-rg ldap-rs") != reqs.end();
        },
        60))
        << orveltest::dump(log_mark(), "orvel_probe");
    std::vector<std::string> reqs = responder().requests();
    reqs.resize(3);
    EXPECT_EQ(reqs, (std::vector<std::string>{"CHECK_RESTART ldap-rg ldap-rs",
                                              "CHECK_RESTART ldap-rg ldap-rs",
                                              "GIVEOVER ldap-rg ldap-rs"}));
    // In port order, the failure logged and the restart tried in between.
    std::vector<std::string> seen;
    for (const auto &l : Syslog::since(log_mark())) {
        if (l.program == "orvel_probe" &&
            (l.text.rfind("Performing", 0) == 0 || l.text.rfind("Failed to connect", 0) == 0 ||
             l.text.rfind("Service", 0) == 0 ||
             l.text.find("method failed", 0) != std::string::npos))
            seen.push_back(l.text);
        if (l.text == "Service has failed.")
            break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Performing secure probe of port " + std::to_string(dead_port) + ".",
                        "Failed to connect to 127.0.0.1 port " + std::to_string(dead_port) +
                            " for secure resource ldap-rs.",
                        "Service is degraded.", "Start method failed. Error: 99.",
                        "Performing secure probe of port " + std::to_string(live_port) + ".",
                        "Service has failed."}))
        << orveltest::dump(log_mark());
    close(live);
}

// The server kinds that the process death is shown with.
enum class Kind { kLdapfix, kDirsrv };

class ProcessDeath : public Roads, public ::testing::WithParamInterface<Kind> {
   public:
    void stop_all() { stop_everything(); }
};

TEST_P(ProcessDeath, TheProcessMonitorRestartsTheServerAfterAskingTheFaultMonitor) {
    std::unique_ptr<orveltest::Server> server;
    std::unique_ptr<orchtest::Dirsrv> ds;
    if (GetParam() == Kind::kDirsrv) {
        std::string why = orchtest::dirsrv_unavailable();
        if (!why.empty())
            GTEST_SKIP() << "no 389 Directory Server here: " << why;
        ds = std::make_unique<orchtest::Dirsrv>("death", root().at("/ds"));
        std::string err;
        ASSERT_TRUE(ds->create(&err)) << err;
        struct DirsrvServer : orveltest::Server {
            orchtest::Dirsrv *d;
            std::string server_root() const override { return d->server_root(); }
            int port() const override { return d->port(); }
            pid_t pid() const override { return d->pid(); }
        };
        auto s = std::make_unique<DirsrvServer>();
        s->d = ds.get();
        server = std::move(s);
    } else {
        server = std::make_unique<orveltest::LdapfixServer>(root().at("/srv/slapd-d"));
    }
    // The process monitor and the fault monitor go before the server
    // does, or they would bring it back.
    struct StopFirst {
        ProcessDeath *t;
        ~StopFirst() { t->stop_all(); }
    } stop_first{this};
    ASSERT_NO_FATAL_FAILURE(make_resource(*server));
    ASSERT_NO_FATAL_FAILURE(bring_online());
    ASSERT_TRUE(fmtest::eventually([&] { return server->answers(); }, 60));
    pid_t victim = server->pid();
    ASSERT_GT(victim, 0);

    // Killed just after a probe round, as a death between rounds is (one
    // that hits a probe in flight is also scored by that probe, and two
    // failures within Retry_interval give the group over), and one after
    // which the monitor holds an LDAP connection to the server that dies:
    // that connection must not count the death a second time.
    ASSERT_TRUE(round_ended(true)) << orveltest::dump(log_mark(), "orvel_probe");
    size_t mark = Syslog::mark();
    Clock::time_point killed = Clock::now();
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    // The process monitor has no restart left of its own (Monitor
    // retries are the fault monitor's): it runs the action program, which
    // asks the fault monitor.
    ASSERT_TRUE(logged("orvel_probe", LOG_ERR, "Service daemon not running.", mark, 60))
        << orveltest::dump(mark);
    EXPECT_TRUE(logged("orvel_probe", LOG_DEBUG,
                       "Probe received communication from the action script for resource ldap-rs.",
                       mark));
    EXPECT_TRUE(logged(
        "orvel_ward_action", LOG_DEBUG,
        "Action script for resource group <ldap-rg> resource <ldap-rs> exit with <0>.", mark, 10))
        << orveltest::dump(mark);
    // Answered 0: the process monitor restarts the server itself.
    bool back = fmtest::eventually(
        [&] {
            pid_t p = server->pid();
            return p > 0 && p != victim && server->answers(1);
        },
        120);
    double took = secs_since(killed);
    ASSERT_TRUE(back) << orveltest::dump(mark);
    printf("[ orvel    ] %s: from kill -9 to cn=monitor answering: %.3f s\n",
           GetParam() == Kind::kDirsrv ? "389 Directory Server" : "ldapfix", took);
    ::testing::Test::RecordProperty("kill_to_answer_seconds", std::to_string(took));
    EXPECT_TRUE(tag_runs(svc_tag()));
    // The process monitor restarted it, not the fault monitor through STOP
    // and START; and the fault monitor itself lived on.
    EXPECT_TRUE(Syslog::wait_for(
        line_prefix("", LOG_NOTICE, "tag " + svc_tag() + ": restarted, pid "), 10, mark))
        << orveltest::dump(mark);
    for (const auto &l : Syslog::since(mark)) {
        EXPECT_EQ(l.text.rfind("Restarting resource", 0), std::string::npos) << l.text;
        EXPECT_EQ(l.text.rfind("tag " + mon_tag(), 0), std::string::npos) << l.text;
    }
    // The fault monitor's next good probe reports it online again, and
    // the rounds after it find nothing to act on: no give-over for one
    // death.
    EXPECT_TRUE(logged("orvel_probe", LOG_INFO, "Service is online.", mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(round_ended(false) || round_ended(true));
    ASSERT_TRUE(round_ended(false) || round_ended(true));
    for (const std::string &req : responder().requests())
        EXPECT_EQ(req.rfind("GIVEOVER", 0), std::string::npos) << req;
    EXPECT_FALSE(logged("orvel_probe", LOG_ERR, "Issuing failover request.", mark, 0))
        << orveltest::dump(mark, "orvel_probe");
}

INSTANTIATE_TEST_SUITE_P(Servers, ProcessDeath, ::testing::Values(Kind::kLdapfix, Kind::kDirsrv),
                         [](const ::testing::TestParamInfo<Kind> &i) {
                             return i.param == Kind::kDirsrv ? "Dirsrv" : "Ldapfix";
                         });

TEST_F(Roads, AHungServerIsRestarted) {
    orveltest::LdapfixServer server(root().at("/srv/slapd-h"));
    ASSERT_NO_FATAL_FAILURE(make_resource(server));
    ASSERT_NO_FATAL_FAILURE(bring_online());
    pid_t hung = server.pid();
    ASSERT_GT(hung, 0);

    size_t mark = Syslog::mark();
    Clock::time_point stopped = Clock::now();
    ASSERT_EQ(kill(hung, SIGSTOP), 0);
    // Each probe of a server that answers nothing times out: a partial
    // failure (0.5) each, so the second one restarts it.
    ASSERT_TRUE(logged("orvel_probe", LOG_ERR, "Service is degraded.", mark, 60))
        << orveltest::dump(mark);
    double detected = secs_since(stopped);
    printf("[ orvel    ] hung server: degraded after %.3f s (interval 1 s, probe time-out 2 s)\n",
           detected);
    ::testing::Test::RecordProperty("hang_detected_seconds", std::to_string(detected));
    // STOP wakes it (SIGCONT) before it asks it to end.
    ASSERT_TRUE(logged("orvel_svc_stop", LOG_INFO, "Successfully stopped Directory Server.", mark));
    ASSERT_TRUE(logged("orvel_probe", LOG_INFO, "Service is online.", mark))
        << orveltest::dump(mark);
    EXPECT_NE(kill(hung, 0) == 0 ? hung : -1, hung) << "the hung server still exists";
    EXPECT_GT(server.pid(), 0);
    EXPECT_TRUE(server.answers());
}

}  // namespace
