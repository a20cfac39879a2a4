// The scenarios: each breaks the running system in one way, states what
// the system must do about it, and checks that it did.  The audits
// (run.cc) follow every one.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "faults.h"
#include "orvel_syslog.h"
#include "rmx.h"

namespace faults {

namespace {

using orveltest::line;
using orveltest::line_prefix;
using orveltest::Syslog;

// Waits for a system log line from MARK on; fails with the log otherwise.
void await_log(const std::function<bool(const orveltest::SysLine &)> &pred, double secs,
               size_t mark, const std::string &what) {
    if (!Syslog::wait_for(pred, secs, mark))
        fail("no \"" + what + "\" within " + std::to_string((int)secs) + " s");
}

size_t count_log(const std::function<bool(const orveltest::SysLine &)> &pred, size_t mark) {
    size_t n = 0;
    for (const orveltest::SysLine &l : Syslog::since(mark))
        n += pred(l) ? 1 : 0;
    return n;
}

// The resource is back: ONLINE here with status OK, and the server answers.
void await_online_ok(Cluster &c, const Slapd &server, double secs, const std::string &node = "") {
    std::string n = node.empty() ? c.host() : node;
    bool ok = eventually(
        [&] {
            return c.group_state(n) == RMX_RG_ONLINE && c.status(n).first == RMX_STATUS_OK &&
                   server.answers(2);
        },
        secs);
    if (!ok)
        fail("not back online on " + n + " within " + std::to_string((int)secs) + " s: state " +
             std::to_string(c.group_state(n)) + ", status " + std::to_string(c.status(n).first) +
             " \"" + c.status(n).second + "\", server " +
             (server.answers(2) ? "answers" : "does not answer"));
}

// A server process other than OLD runs and answers.
pid_t await_new_server(const Slapd &server, pid_t old, double secs) {
    pid_t now = -1;
    if (!eventually(
            [&] {
                now = server.pid();
                return now > 0 && now != old && server.answers(2);
            },
            secs))
        fail("no new server answered within " + std::to_string((int)secs) + " s (old pid " +
             std::to_string(old) + ", now " + std::to_string(server.pid()) + ")");
    return now;
}

// ---------------------------------------------------------------- scenarios

// SIGKILL of the server: the process monitor notices at once, the action
// program reports the death to the fault monitor (one failure: no
// give-over), the server is started again and the next probe sets the
// status back to OK.
void kill_ldapfix(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.online();
    pid_t first = s.pid();
    if (first <= 0)
        fail("no server runs after online");
    // Between two probe rounds: the action program's report comes first.
    size_t mark = Syslog::mark();
    await_log(line_prefix("orvel_probe", LOG_DEBUG, "Returning <1> from evaluate after probe"), 10,
              mark, "a probe round's end");
    kill(first, SIGKILL);
    await_log(line("orvel_probe", LOG_ERR, "Service daemon not running."), 30, mark,
              "Service daemon not running.");
    await_new_server(s, first, 30);
    await_online_ok(c, s, 30);
    if (s.starts() != 2)
        fail("start-slapd ran " + std::to_string(s.starts()) + " times, not twice");
    if (count_log(line_prefix("orvel_probe", -1, "Issuing failover request"), mark) != 0)
        fail("one death asked for a give-over");
}

// The same death while a probe round is under way (each answer takes
// 0.7 s): the probe sees the connection drop and restarts the server, and
// the action program's report of the same death waits in the socket's
// backlog meanwhile.  It is still one failure: a restart, no give-over.
void kill_during_probe(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.online();
    s.set_mode("delay=700");
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    await_log(line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 10, mark,
              "a probe");
    sleep_for(0.3);
    kill(first, SIGKILL);
    await_new_server(s, first, 30);
    await_online_ok(c, s, 30);
    // Whatever the order, the report has been served by now.
    sleep_for(3);
    if (count_log(line_prefix("orvel_probe", -1, "Issuing failover request"), mark) != 0)
        fail("one death asked for a give-over");
    if (s.starts() != 2)
        fail("start-slapd ran " + std::to_string(s.starts()) + " times, not twice");
}

void kill_389(Run &run) {
    Cluster &c = run.cluster();
    RealSlapd &s = run.real();
    // A real server takes seconds to start and to stop.
    c.make_resource(s, {"-p", "START_TIMEOUT=120", "-p", "STOP_TIMEOUT=60", "-x",
                        "Probe_timeout=10", "-p", "Thorough_probe_interval=2"});
    c.start_orchd();
    c.online();
    pid_t first = s.pid();
    if (first <= 0)
        fail("no ns-slapd runs after online");
    size_t mark = Syslog::mark();
    std::string err;
    if (!s.dirsrv().kill_server(&err))
        fail("cannot kill ns-slapd: " + err);
    // ns-slapd holds the probe's connection: the probe may see the death
    // before the action program reports it.  Either way it is one failure.
    auto noticed = [](const orveltest::SysLine &l) {
        return line("orvel_probe", LOG_ERR, "Service daemon not running.")(l) ||
               line("orvel_probe", LOG_ERR, "Service is degraded.")(l);
    };
    await_log(noticed, 60, mark, "Service daemon not running. / Service is degraded.");
    await_new_server(s, first, 120);
    await_online_ok(c, s, 60);
    sleep_for(3);
    if (count_log(line_prefix("orvel_probe", -1, "Issuing failover request"), mark) != 0)
        fail("one death asked for a give-over");
    run.settle(60);
}

// SIGSTOP of the server: it still accepts TCP connections (the kernel does)
// but never answers.  The probe times out after Probe_timeout, the fault
// monitor restarts it (STOP continues it before SIGTERM), and the new
// server answers.
void sigstop_ldapfix(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.online();
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    kill(first, SIGSTOP);
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
              "Service is degraded.");
    await_new_server(s, first, 40);
    await_online_ok(c, s, 30);
    if (orchtest::alive(first))
        fail("the stopped server " + std::to_string(first) + " is still there");
}

// Answers that come later than Probe_timeout count as failures (a probe
// never waits longer), and lead to a restart; the new server answers.
void probe_delay(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.online();
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    auto t0 = std::chrono::steady_clock::now();
    s.set_mode("delay=5000");
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 40, mark,
              "Service is degraded.");
    await_new_server(s, first, 40);
    await_online_ok(c, s, 30);
    // Two rounds of at most Probe_timeout (2 s) each, the interval, the
    // restart: well within 30 s.  A probe that waited out the whole delay
    // every time would take longer.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (took > 30)
        fail("the restart took " + std::to_string(took) + " s");
}

// LDAP_BUSY: each probe is a partial failure; two of them add up to a
// failure, the server is restarted, and the new one (healthy) answers.
void busy(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.online();
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    s.set_mode("busy");
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
              "Service is degraded.");
    await_new_server(s, first, 40);
    await_online_ok(c, s, 30);
    if (count_log(line_prefix("orvel_probe", -1, "Issuing failover request"), mark) != 0)
        fail("busy answers asked for a give-over");
}

}  // namespace

const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> table = {
        {"kill9-ldapfix", true, false, kill_ldapfix},
        {"kill9-during-probe", true, false, kill_during_probe},
        {"kill9-389", true, false, kill_389},
        {"sigstop-server", true, false, sigstop_ldapfix},
        {"probe-delay", false, false, probe_delay},
        {"ldap-busy", false, false, busy},
    };
    return table;
}

}  // namespace faults
