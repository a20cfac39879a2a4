// The agent keeping a server alive: a server that fails its probes, one
// whose process dies, one that hangs.  The server is started by START under
// the real process monitor and watched by the fault monitor that
// MONITOR_START runs there; restarts go through the real clockcap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dirsrv.h"
#include "orvel_node.h"
#include "store.h"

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
    // The decision trace of the test's group as "kind what answer" each.
    std::vector<std::string> trace() {
        std::unique_ptr<orch::Store> s;
        std::vector<orch::EventRec> v;
        EXPECT_EQ(0, orch::Store::open(root().store(), orch::Store::Mode::Existing, &s))
            << orch::store_error();
        if (s) {
            EXPECT_EQ(0, s->events({"ldap-rg", 0, 0, 0}, &v)) << orch::store_error();
        }
        std::vector<std::string> out;
        for (const orch::EventRec &e : v)
            out.push_back(e.kind + " " + e.what + (e.answer.empty() ? "" : " " + e.answer));
        return out;
    }
    // Whether WANT comes in GOT in its order, each a prefix of an entry.
    static bool in_order(const std::vector<std::string> &got,
                         const std::vector<std::string> &want) {
        size_t i = 0;
        for (const std::string &g : got)
            if (i < want.size() && g.rfind(want[i], 0) == 0)
                ++i;
        return i == want.size();
    }
    static std::string joined(const std::vector<std::string> &v) {
        std::string out;
        for (const std::string &s : v)
            out += "  " + s + "\n";
        return out;
    }
    int64_t counter(const char *name, const char *key) {
        std::unique_ptr<orch::Store> s;
        std::unique_ptr<orch::Snapshot> snap;
        std::vector<orch::CounterRec> v;
        if (orch::Store::open(root().store(), orch::Store::Mode::Existing, &s) ||
            s->snapshot(&snap) || snap->counters("ldap-rs", &v))
            return -1;
        int64_t n = 0;
        for (const orch::CounterRec &c : v)
            if (c.name == name && c.key == key)
                n += c.value;
        return n;
    }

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
    // The trace tells it in order: the failed probe, the restart that the
    // manager granted and the methods it ran, the server back, the second
    // failure and the give-over asked for.
    std::vector<std::string> got = trace();
    EXPECT_TRUE(in_order(
        got, {"probe DEGRADED", "restart_request RESTART granted", "method STOP ok",
              "method START ok", "probe ONLINE", "probe FAULTED", "giveover_request GIVEOVER"}))
        << joined(got);
    EXPECT_EQ(2, counter(orch::kCounterProbeFailures, "100"));
    EXPECT_EQ(1, counter(orch::kCounterRestarts, "fault monitor"));
}

// Two incomplete answers (0.5 each) restart the server through STOP and
// START.  The LDAP connection that the monitor kept led to the server that
// STOP ended; searching over it would score 1.0 against the new one, which
// answers, and reach Retry_count (2).
TEST_F(Roads, ARestartOfTheMonitorsOwnConnectsToTheNewServer) {
    orveltest::LdapfixServer server(root().at("/srv/slapd-o"));
    ASSERT_NO_FATAL_FAILURE(make_resource(server));
    ASSERT_NO_FATAL_FAILURE(bring_online());
    pid_t first = server.pid();
    ASSERT_GT(first, 0);
    // After a round that kept its connection: the fault below is then seen
    // over a connection that outlives the restart.
    ASSERT_TRUE(round_ended(true)) << orveltest::dump(log_mark(), "orvel_probe");

    size_t mark = Syslog::mark();
    responder().clear();
    // Only this server lacks opscompleted; the one START brings up is
    // healthy.
    server.set_mode("no-opscompleted");
    ASSERT_TRUE(logged("orvel_probe", LOG_ERR, "Service is degraded.", mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(logged("orvel_probe", LOG_DEBUG, "Successfully restarted resource <ldap-rs>", mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(logged("orvel_probe", LOG_INFO, "Service is online.", mark))
        << orveltest::dump(mark);
    EXPECT_NE(server.pid(), first);
    // A few rounds more, on the new server, find nothing to act on.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(round_ended(false) || round_ended(true)) << orveltest::dump(mark);
    EXPECT_EQ(responder().requests(), (std::vector<std::string>{"CHECK_RESTART ldap-rg ldap-rs",
                                                                "CHECK_RESTART ldap-rg ldap-rs"}))
        << orveltest::dump(mark, "orvel_probe");
    EXPECT_FALSE(logged("orvel_probe", LOG_ERR, "Issuing failover request.", mark, 0));
    EXPECT_EQ(status(), std::make_pair(0, std::string("Service is online.")));
    EXPECT_TRUE(server.answers());
}

// A TCP port on one address that takes every connection and closes it,
// as a secure server's port looks to its probe, until it is shut; it can
// be opened again on the same address and port.
class TcpPort {
   public:
    TcpPort(const std::string &addr, int port) : addr_(addr), port_(port) {}
    ~TcpPort() { shut(); }
    TcpPort(const TcpPort &) = delete;
    TcpPort &operator=(const TcpPort &) = delete;

    bool open() {
        shut();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port_);
        inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
        if (bind(fd_, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd_, 64) != 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        stop_ = false;
        // Taken at once, so that the backlog never fills and turns refused
        // probes into hanging ones.
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) {
                    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0)
                        close(c);
                }
            }
        });
        return true;
    }
    // Connections are refused from now on.
    void shut() {
        if (fd_ < 0)
            return;
        stop_ = true;
        thread_.join();
        close(fd_);
        fd_ = -1;
    }

   private:
    std::string addr_;
    int port_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A round whose first probe fails and whose other probes succeed.
struct RoundCase {
    const char *name;
    // In probe order: the first is lh's (127.0.0.1), the others those of a
    // second network address resource.
    std::vector<std::string> addresses;
    int ports;  // Port_list entries
};

void PrintTo(const RoundCase &c, std::ostream *os) {
    *os << c.name;
}

class OneFailedProbe : public Roads, public ::testing::WithParamInterface<RoundCase> {
   public:
    void stop_all() { stop_everything(); }

   protected:
    // Waits for COUNT evaluations of probes from MARK on.
    bool evaluated(size_t mark, size_t count) {
        return fmtest::eventually(
            [&] {
                size_t n = 0;
                for (const auto &l : Syslog::since(mark))
                    n += l.program == "orvel_probe" && l.text.rfind("Returning <", 0) == 0 &&
                         l.text.find("from evaluate after probe") != std::string::npos;
                return n >= count;
            },
            60);
    }
    std::vector<std::string> failures_and_statuses(size_t mark) {
        std::vector<std::string> seen;
        for (const auto &l : Syslog::since(mark)) {
            if (l.program == "orvel_probe" &&
                (l.text.rfind("Failed to connect", 0) == 0 || l.text.rfind("Service", 0) == 0))
                seen.push_back(l.text);
        }
        return seen;
    }
};

// Each probe enters the history with its own status, once.  A failed
// first probe restarts the server; the probes after it in the same round
// look at the restarted server and count for what they see.  A failure in
// a later round, within Retry_interval, reaches Retry_count (2).
TEST_P(OneFailedProbe, CountsOnceAndAFailureInALaterRoundGivesTheGroupOver) {
    const RoundCase &c = GetParam();
    orveltest::LdapfixServer server(root().at("/srv/slapd-s"));
    // Secure: a TCP connect probes each port, and two ports are allowed.
    orchtest::write_file(server.server_root() + "/keypass", "secret\n");
    std::vector<int> ports;
    std::vector<std::unique_ptr<TcpPort>> listening;
    for (int attempt = 0; attempt < 20 && (int)ports.size() < c.ports; ++attempt) {
        int p = orveltest::free_port();
        if (p == server.port() || std::find(ports.begin(), ports.end(), p) != ports.end())
            continue;
        std::vector<std::unique_ptr<TcpPort>> on_p;
        for (const std::string &a : c.addresses) {
            on_p.push_back(std::make_unique<TcpPort>(a, p));
            if (!on_p.back()->open())
                break;
        }
        if (on_p.size() != c.addresses.size() || on_p.empty())
            continue;
        ports.push_back(p);
        for (auto &l : on_p)
            listening.push_back(std::move(l));
    }
    ASSERT_EQ((int)ports.size(), c.ports);
    // Probed first: the first address on the first port.
    TcpPort &failing = *listening.front();
    const std::string failed_line = "Failed to connect to " + c.addresses.front() + " port " +
                                    std::to_string(ports.front()) + " for secure resource ldap-rs.";
    // The process monitor and the fault monitor go before the ports do.
    struct StopFirst {
        OneFailedProbe *t;
        ~StopFirst() { t->stop_all(); }
    } stop_first{this};

    std::string more_hosts, port_list;
    for (size_t i = 1; i < c.addresses.size(); ++i)
        more_hosts.append(more_hosts.empty() ? "" : ",").append(c.addresses[i]);
    for (int p : ports)
        port_list.append(port_list.empty() ? "" : ",").append(std::to_string(p)).append("/tcp");
    if (!more_hosts.empty()) {
        ASSERT_NO_FATAL_FAILURE(adm({"resource", "create", "lh2", "-g", kGroup, "-t",
                                     "ZELT.LogicalHostname", "-x", "HostnameList=" + more_hosts}));
    }
    ASSERT_NO_FATAL_FAILURE(make_resource(server, {"-p", "Port_list=" + port_list}));
    orchtest::RunResult r = method("orvel_svc_start");
    ASSERT_EQ(r.status, 0) << r.err << orveltest::dump(log_mark());
    r = method("orvel_monitor_start");
    ASSERT_EQ(r.status, 0) << r.err << orveltest::dump(log_mark());
    const size_t per_round = c.addresses.size() * ports.size();
    ASSERT_TRUE(evaluated(log_mark(), per_round)) << orveltest::dump(log_mark(), "orvel_probe");

    // One failed probe in a round.  The restart it leads to waits for every
    // port: the failed one is open again as soon as the framework is asked.
    size_t mark = Syslog::mark();
    responder().clear();
    failing.shut();
    ASSERT_TRUE(fmtest::eventually([&] { return !responder().requests().empty(); }, 30))
        << orveltest::dump(mark, "orvel_probe");
    ASSERT_TRUE(failing.open());
    ASSERT_TRUE(logged("orvel_probe", LOG_INFO, "Service is online.", mark))
        << orveltest::dump(mark, "orvel_probe");
    // And a whole round after that.
    size_t online = Syslog::mark();
    ASSERT_TRUE(evaluated(online, per_round)) << orveltest::dump(mark, "orvel_probe");
    EXPECT_EQ(responder().requests(), std::vector<std::string>{"CHECK_RESTART ldap-rg ldap-rs"})
        << orveltest::dump(mark, "orvel_probe");
    EXPECT_EQ(failures_and_statuses(mark),
              (std::vector<std::string>{failed_line, "Service is degraded.", "Service is online."}))
        << orveltest::dump(mark, "orvel_probe");
    EXPECT_TRUE(
        logged("orvel_probe", LOG_DEBUG, "Successfully restarted resource <ldap-rs>", mark, 0));

    // A second failure, in a later round and within Retry_interval.
    mark = Syslog::mark();
    responder().clear();
    failing.shut();
    ASSERT_TRUE(fmtest::eventually(
        [&] {
            auto reqs = responder().requests();
            return std::find(reqs.begin(), reqs.end(), "GIVEOVER ldap-rg ldap-rs") != reqs.end();
        },
        30))
        << orveltest::dump(mark, "orvel_probe");
    std::vector<std::string> reqs = responder().requests();
    reqs.resize(2);
    EXPECT_EQ(reqs, (std::vector<std::string>{"CHECK_RESTART ldap-rg ldap-rs",
                                              "GIVEOVER ldap-rg ldap-rs"}));
    // The status follows the request: on a busy machine the responder can
    // see the request before the fault monitor has logged the status.
    EXPECT_TRUE(fmtest::eventually([&] { return failures_and_statuses(mark).size() >= 2; }, 30));
    std::vector<std::string> seen = failures_and_statuses(mark);
    seen.resize(2);
    EXPECT_EQ(seen, (std::vector<std::string>{failed_line, "Service has failed."}))
        << orveltest::dump(mark, "orvel_probe");
    // Giving over is the framework's: no restart here.
    EXPECT_FALSE(logged("orvel_probe", LOG_DEBUG, "Restarting resource <ldap-rs>", mark, 0))
        << orveltest::dump(mark, "orvel_probe");
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, OneFailedProbe,
    ::testing::Values(RoundCase{"OnePort", {"127.0.0.1"}, 1},
                      RoundCase{"TwoPorts", {"127.0.0.1"}, 2},
                      RoundCase{"TwoAddresses", {"127.0.0.1", "127.0.0.2"}, 1}),
    [](const ::testing::TestParamInfo<RoundCase> &i) { return std::string(i.param.name); });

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
    // The trace explains the crash: the report, the status it set, the
    // server back; and no give-over.
    std::vector<std::string> got = trace();
    EXPECT_TRUE(in_order(
        got, {"action_report failed the fault monitor answers 0", "probe FAULTED", "probe ONLINE"}))
        << joined(got);
    for (const std::string &e : got)
        EXPECT_EQ(e.rfind("giveover_request", 0), std::string::npos) << e;
    EXPECT_EQ(1, counter(orch::kCounterRestarts, "process monitor"));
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
