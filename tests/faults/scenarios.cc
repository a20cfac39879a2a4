// The scenarios: each breaks the running system in one way, states what
// the system must do about it, and checks that it did.  The audits
// (run.cc) follow every one.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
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

// The fault monitor's restart has run its STOP and START to the end.
void await_restarted(size_t mark) {
    await_log(line_prefix("orvel_probe", LOG_DEBUG, "Successfully restarted resource"), 40, mark,
              "Successfully restarted resource");
}

// The resource made for the scenario's ldapfix and brought online by the
// node's orchd: where most scenarios begin.
FixSlapd &online_fix(Run &run, Cluster &c) {
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.online();
    return s;
}

// SIGKILL of SERVER between two probe rounds, so that the action program's
// report comes first; then the report reaches the fault monitor, a new
// server runs and the resource is back online.  The log mark taken before
// the kill.
size_t kill_between_rounds(Cluster &c, const Slapd &s, pid_t server) {
    size_t mark = Syslog::mark();
    await_log(line_prefix("orvel_probe", LOG_DEBUG, "Returning <1> from evaluate after probe"), 10,
              mark, "a probe round's end");
    kill(server, SIGKILL);
    await_log(line("orvel_probe", LOG_ERR, "Service daemon not running."), 30, mark,
              "Service daemon not running.");
    await_new_server(s, server, 30);
    await_online_ok(c, s, 30);
    return mark;
}

// ---------------------------------------------------------------- scenarios

// SIGKILL of the server: the process monitor notices at once, the action
// program reports the death to the fault monitor (one failure: no
// give-over), the server is started again and the next probe sets the
// status back to OK.
void kill_ldapfix(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    pid_t first = s.pid();
    if (first <= 0)
        fail("no server runs after online");
    // Between two probe rounds: the action program's report comes first.
    size_t mark = kill_between_rounds(c, s, first);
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
    FixSlapd &s = online_fix(run, c);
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
    FixSlapd &s = online_fix(run, c);
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    kill(first, SIGSTOP);
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
              "Service is degraded.");
    await_restarted(mark);
    await_new_server(s, first, 40);
    await_online_ok(c, s, 30);
    if (orchtest::alive(first))
        fail("the stopped server " + std::to_string(first) + " is still there");
}

// Answers that come later than Probe_timeout count as failures (a probe
// never waits longer), and lead to a restart; the new server answers.
void probe_delay(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    auto t0 = std::chrono::steady_clock::now();
    s.set_mode("delay=5000");
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 40, mark,
              "Service is degraded.");
    await_restarted(mark);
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
    FixSlapd &s = online_fix(run, c);
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    s.set_mode("busy");
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
              "Service is degraded.");
    await_restarted(mark);
    await_new_server(s, first, 40);
    await_online_ok(c, s, 30);
    if (count_log(line_prefix("orvel_probe", -1, "Issuing failover request"), mark) != 0)
        fail("busy answers asked for a give-over");
}

// Every connection closed at once (ldapfix close): the port takes
// connections but the server is gone as far as a client can tell, and its
// process monitor sees nothing die.  The probe fails, the server is
// restarted, and the new one answers.
void closed_port(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    s.set_mode("close");
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
              "Service is degraded.");
    await_restarted(mark);
    await_new_server(s, first, 40);
    await_online_ok(c, s, 30);
    if (count_log(line("orvel_probe", LOG_ERR, "Service daemon not running."), mark) != 0)
        fail("the action program reported a death that did not happen");
}

// A server that dies at once on every start.  Each death goes through the
// action program to the fault monitor; within Retry_interval the failures
// reach Retry_count and the fault monitor asks for a give-over (refused on
// a cluster of one), and the process monitor keeps the restarts to one a
// second: no restart storm.  Once the server can start again it comes back.
void crash_loop(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s, {"-p", "Retry_count=2"});
    c.start_orchd();
    c.online();
    size_t mark = Syslog::mark();
    s.set_crash(true);
    int before = s.starts();
    kill(s.pid(), SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    auto giveover = line("orvel_probe", LOG_ERR, "Issuing failover request.");
    await_log(giveover, 60, mark, "Issuing failover request.");
    int at_giveover = s.starts() - before;
    // The runs of start-slapd after the kill, until the give-over request:
    // one restart per failure that stays below Retry_count (2).
    if (at_giveover < 1 || at_giveover > 2)
        fail(std::to_string(at_giveover) + " starts before the give-over request, want 1 or 2");
    sleep_for(15);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int starts = s.starts() - before;
    fprintf(stderr,
            "crash-loop: %d starts in %.1f s, %d before the give-over request, %zu requests\n",
            starts, secs, at_giveover, count_log(giveover, mark));
    if (starts > secs + 3)
        fail(std::to_string(starts) + " starts in " + std::to_string((int)secs) +
             " s: a restart storm");
    if (!c.tag_runs(c.mon_tag()))
        fail("the fault monitor is gone");
    s.set_crash(false);
    await_online_ok(c, s, 60);
}

// A server that ignores SIGTERM: STOP sends it, waits its share of
// STOP_TIMEOUT (10 s), then SIGKILL; the group goes offline within
// STOP_TIMEOUT and nothing of the server is left.
void stop_hangs(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    s.set_ignore_term(true);
    c.online();
    pid_t stubborn = s.stubborn_pid();
    if (stubborn <= 0)
        fail("the process that ignores SIGTERM did not start");
    size_t mark = Syslog::mark();
    auto t0 = std::chrono::steady_clock::now();
    c.offline();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c.group_state(c.host()) != RMX_RG_OFFLINE)
        fail("the group is not offline: state " + std::to_string(c.group_state(c.host())));
    if (secs > 10 + 2)
        fail("offline took " + std::to_string(secs) + " s, beyond STOP_TIMEOUT");
    await_log(line_prefix("orvel_svc_stop", LOG_INFO, "Failed to stop the process with"), 5, mark,
              "Failed to stop the process with ... Retry with SIGKILL.");
    if (orchtest::alive(stubborn))
        fail("the process that ignored SIGTERM survived the STOP");
    s.set_ignore_term(false);
    c.online();
}

// SIGKILL of the fault monitor: the process monitor starts it again, up to
// Monitor_retry_count (4) times within Monitor_retry_interval, and each new
// one probes.  The server is not touched.
void kill_fault_monitor(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    pid_t server = s.pid();
    for (int round = 1; round <= 4; ++round) {
        std::vector<Tag> ts = c.tags();
        pid_t fm = -1;
        for (const Tag &t : ts)
            if (t.name == c.mon_tag() && !t.pids.empty())
                fm = t.pids[0];
        if (fm <= 0)
            fail("no fault monitor before kill " + std::to_string(round));
        size_t mark = Syslog::mark();
        kill(fm, SIGKILL);
        await_log(line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 20, mark,
                  "a probe of the restarted fault monitor (kill " + std::to_string(round) + ")");
        pid_t now = -1;
        for (const Tag &t : c.tags())
            if (t.name == c.mon_tag() && !t.pids.empty())
                now = t.pids[0];
        if (now <= 0 || now == fm)
            fail("the fault monitor was not restarted after kill " + std::to_string(round));
    }
    if (s.pid() != server || s.starts() != 1)
        fail("the server was restarted");
    await_online_ok(c, s, 20);
}

// SIGKILL of orchd while the group is online: the node's processes run on
// (no fencing), and the next orchd takes the group over as it is: the same
// server, no second one.  The fault monitor's requests are answered again,
// so a later death is restarted.
void kill_orchd(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    pid_t server = s.pid();
    c.kill_orchd();
    sleep_for(3);
    if (s.pid() != server || !s.answers())
        fail("the server did not outlive orchd");
    c.start_orchd();
    sleep_for(3);
    if (c.group_state(c.host()) != RMX_RG_ONLINE)
        fail("the new orchd did not take the group over: state " +
             std::to_string(c.group_state(c.host())));
    if (s.pid() != server || s.starts() != 1)
        fail("a second server was started (" + std::to_string(s.starts()) + " starts)");
    kill(server, SIGKILL);
    await_new_server(s, server, 30);
    await_online_ok(c, s, 30);
}

// The group taken offline while the fault monitor restarts the server,
// its START waiting for a server that does not answer: MONITOR_STOP ends
// the fault monitor, and the START it was running must end with it rather
// than go on for START_TIMEOUT (30 s) after the group went offline, where
// it could still start a server.
void offline_during_restart(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    size_t mark = Syslog::mark();
    s.set_start_mode("close");
    s.set_mode("close");
    await_log(line_prefix("orvel_probe", LOG_DEBUG, "Calling start method"), 30, mark,
              "the restart's START");
    sleep_for(1);
    c.offline();
    std::vector<pid_t> left;
    bool clean = eventually(
        [&] {
            left.clear();
            for (pid_t p : processes_of(c.root().path()))
                if (p != c.orchd_pid())
                    left.push_back(p);
            return left.empty();
        },
        5);
    if (!clean)
        fail("the restart's " + comm_of(left[0]) + " (pid " + std::to_string(left[0]) +
             ") still runs after the group went offline");
    s.set_start_mode("healthy");
    c.online();
}

// The pid of the fault monitor (the mon tag's process), or -1.
pid_t fault_monitor(Cluster &c, const std::string &node = "") {
    for (const Tag &t : c.tags(node))
        if (t.name == c.mon_tag() && !t.pids.empty())
            return t.pids[0];
    return -1;
}

// SIGKILL of a tag's supervisor (the server's, or the fault monitor's).
// The agent must not start a second server meanwhile, and nothing of the
// tag may be left running where no STOP can reach it: once the group is
// taken offline no server and no fault monitor runs.  The group then comes
// online again, monitored.  (A fault monitor ends with its supervisor; a
// server outlives it, in its tag, orphaned, that STOP still reaches.)
void kill_supervisor_of(Run &run, bool server_tag) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    std::string tag = server_tag ? c.svc_tag() : c.mon_tag();
    pid_t svd = -1;
    for (const Tag &t : c.tags())
        if (t.name == tag)
            svd = t.supervisor;
    if (svd <= 0)
        fail("no supervisor of " + tag);
    pid_t server = s.pid(), fm = fault_monitor(c);
    kill(svd, SIGKILL);
    sleep_for(5);
    if (s.starts() != 1)
        fail("a second server was started (" + std::to_string(s.starts()) + " starts)");
    run.skip_offline_audit();
    c.offline();
    std::vector<pid_t> left;
    eventually(
        [&] {
            left.clear();
            for (pid_t p : {server, fm})
                if (orchtest::alive(p))
                    left.push_back(p);
            return left.empty();
        },
        10);
    if (!left.empty())
        fail("after the group went offline " + comm_of(left[0]) + " (pid " +
             std::to_string(left[0]) + ") still runs, without its supervisor");
    c.online();
    await_online_ok(c, s, 20);
}
void kill_server_supervisor(Run &run) {
    kill_supervisor_of(run, true);
}
void kill_monitor_supervisor(Run &run) {
    kill_supervisor_of(run, false);
}

// SIGSTOP of the server's supervisor: it answers nothing any more.  Taking
// the group offline must not report the server stopped while it runs: STOP
// cannot tell whether the tag runs, so it ends the supervisor (which then
// never restarts the server) and the server from the tag's record, within
// STOP_TIMEOUT (60 s here).  The group then comes online again.
void sigstop_server_supervisor(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s, {"-p", "STOP_TIMEOUT=60"});
    c.start_orchd();
    c.online();
    pid_t svd = -1;
    for (const Tag &t : c.tags())
        if (t.name == c.svc_tag())
            svd = t.supervisor;
    pid_t server = s.pid();
    if (svd <= 0 || server <= 0)
        fail("no supervisor of " + c.svc_tag() + " or no server");
    kill(svd, SIGSTOP);
    auto t0 = std::chrono::steady_clock::now();
    c.offline();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c.group_state(c.host()) != RMX_RG_OFFLINE)
        fail("the group is not offline: state " + std::to_string(c.group_state(c.host())));
    if (secs > 60 + 2)
        fail("offline took " + std::to_string(secs) + " s, beyond STOP_TIMEOUT");
    if (orchtest::alive(server))
        fail("the server runs on after the STOP");
    if (orchtest::alive(svd))
        fail("the stopped supervisor outlived the STOP");
    c.online();
    await_online_ok(c, s, 30);
    if (s.starts() != 2)
        fail("start-slapd ran " + std::to_string(s.starts()) + " times, not twice");
}

// A socket file left at the fault monitor's path by an earlier one (bound,
// then closed without unlinking): the new fault monitor takes the path
// over, and the action program's report of a death reaches it.
void stale_notify_socket(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", c.notify_socket().c_str());
        if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0)
            fail("cannot leave a socket at " + c.notify_socket());
        close(fd);
    }
    c.online();
    if (!listener_at(c.notify_socket()))
        fail("the fault monitor does not listen at " + c.notify_socket());
    kill_between_rounds(c, s, s.pid());
}

// Another user's listener at the fault monitor's socket path, while no
// fault monitor runs: the action program must not talk to it (the
// squatter reads nothing) and lets the server be restarted; a new fault
// monitor takes the path back, and the next death is reported to it.
void squatted_notify_socket(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0)
        fail("no user nobody to squat with");
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    orchtest::run({orchtest::bin("wardctl"), "-s", c.mon_tag(), "-w", "10", "KILL"});
    std::string path = c.notify_socket();
    unlink(path.c_str());
    int report[2], ready[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        fail("pipe");
    fflush(nullptr);
    pid_t squatter = fork();
    if (squatter == 0) {
        // Bound here, listening as nobody: a connecting client sees nobody.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0)
            _exit(1);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0 || listen(fd, 8) != 0)
            _exit(2);
        if (write(ready[1], "r", 1) != 1)
            _exit(3);
        long got = 0, conns = 0;
        for (;;) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {report[1], POLLERR, 0}};
            if (poll(p, 1, 200) > 0) {
                int cfd = accept(fd, nullptr, nullptr);
                if (cfd >= 0) {
                    ++conns;
                    char buf[1024];
                    struct pollfd q = {cfd, POLLIN, 0};
                    if (poll(&q, 1, 1000) > 0) {
                        ssize_t n = read(cfd, buf, sizeof buf);
                        got += n > 0 ? n : 0;
                    }
                    close(cfd);
                }
            }
            if (getppid() == 1)
                _exit(4);
            std::string line = std::to_string(conns) + " " + std::to_string(got) + "\n";
            if (write(report[1], line.data(), line.size()) < 0)
                _exit(0);
        }
    }
    close(report[1]);
    close(ready[1]);
    char r;
    if (read(ready[0], &r, 1) != 1)
        fail("the squatter did not start");
    close(ready[0]);
    if (!listener_at(path))
        fail("no squatter at " + path);
    // The squatter's last report line: connections and bytes read.
    std::string reports;
    auto squatter_seen = [&] {
        fcntl(report[0], F_SETFL, O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = read(report[0], buf, sizeof buf)) > 0)
            reports.append(buf, (size_t)n);
        size_t end = reports.rfind('\n');
        if (end == std::string::npos)
            return std::string();
        size_t start = end == 0 ? std::string::npos : reports.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        return reports.substr(start, end - start);
    };
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    kill(first, SIGKILL);
    await_log(
        line("orvel_ward_action", LOG_ERR, "Unable to contact fault monitor, restarting service."),
        30, mark, "Unable to contact fault monitor, restarting service.");
    pid_t second = await_new_server(s, first, 30);
    sleep_for(1);
    std::string seen = squatter_seen();
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    close(report[0]);
    long conns = -1, bytes = -1;
    sscanf(seen.c_str(), "%ld %ld", &conns, &bytes);
    if (conns < 1)
        fail("the action program never reached the squatter (" + seen + ")");
    if (bytes != 0)
        fail("the action program sent the squatter " + std::to_string(bytes) + " bytes");
    // A fault monitor again, by switching monitoring off and on; each
    // switch awaited, or orchd may see both at once, and no change.
    mark = Syslog::mark();
    c.adm({"resource", "unmonitor", Cluster::kResource});
    await_log(line_prefix("", LOG_INFO, "ldap-rg/ldap-rs MONITOR_STOP: done"), 20, mark,
              "MONITOR_STOP after unmonitor");
    mark = Syslog::mark();
    c.adm({"resource", "monitor", Cluster::kResource});
    await_log(line_prefix("", LOG_INFO, "ldap-rg/ldap-rs MONITOR_START: done"), 20, mark,
              "MONITOR_START after monitor");
    if (!eventually([&] { return listener_at(path) && fault_monitor(c) > 0; }, 20))
        fail("the new fault monitor did not take " + path + " back");
    mark = kill_between_rounds(c, s, second);
}

// The wall clock stepped back by an hour while the fault monitor probes,
// and later forward by an hour (libfaketime in the fault monitor, its
// monotonic clock left alone).  Probing goes on at its interval through
// both steps, and a single failure after each is one failure: a restart,
// no give-over, whatever the history's time stamps say.
void clock_steps(Run &run) {
    const char *lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(lib, R_OK) != 0)
        fail(std::string("libfaketime is not installed (") + lib + ")");
    Cluster &c = run.cluster();
    FixSlapd &s = run.fix();
    std::string offset = run.scratch() + "/faketime";
    orchtest::write_file(offset, "+0\n");
    std::string probe = c.basedir() + "/orvel_probe";
    unlink(probe.c_str());
    orchtest::write_file(probe,
                         "#!/bin/sh\n"
                         "LD_PRELOAD='" +
                             std::string(lib) + "' FAKETIME_TIMESTAMP_FILE='" + offset +
                             "' FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 "
                             "exec '" +
                             orchtest::bin("orvel_probe") + "' \"$@\"\n");
    chmod(probe.c_str(), 0755);
    c.make_resource(s);
    c.start_orchd();
    c.online();
    pid_t fm = fault_monitor(c);
    if (orchtest::proc_file(fm, "environ").find("FAKETIME_TIMESTAMP_FILE") == std::string::npos)
        fail("the fault monitor runs without libfaketime");
    for (const char *step : {"-1h", "+1h"}) {
        orchtest::write_file(offset, std::string(step) + "\n");
        size_t mark = Syslog::mark();
        sleep_for(4);
        size_t probes =
            count_log(line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), mark);
        if (probes < 2)
            fail(std::to_string(probes) + " probes in 4 s after the step to " + step);
        pid_t before = s.pid();
        s.set_mode("code=52");
        await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
                  std::string("Service is degraded. after the step to ") + step);
        await_restarted(mark);
        await_new_server(s, before, 30);
        await_online_ok(c, s, 30);
        if (count_log(line_prefix("orvel_probe", -1, "Issuing failover request"), mark) != 0)
            fail(std::string("one failure after the step to ") + step + " asked for a give-over");
        if (fault_monitor(c) != fm)
            fail("the fault monitor was restarted");
    }
}

// The store's file system full (a 2 MiB tmpfs of our own, in this
// process's mount namespace): the writes of a server death (status,
// states) fail cleanly, nothing crashes, the store stays whole, and once
// space returns the resource's status follows the server again.
void store_full(Run &run) {
    std::string dir = run.store_tmpfs(2048);
    ClusterOptions o;
    o.store_dir = dir;
    Cluster &c = run.cluster(o);
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.online();
    pid_t first = s.pid();
    std::string filler = dir + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string block(65536, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        // The last bytes too, below a block.
        while (write(fd, "x", 1) > 0) {
        }
        close(fd);
    }
    size_t mark = Syslog::mark();
    kill(first, SIGKILL);
    pid_t second = await_new_server(s, first, 30);
    sleep_for(5);
    if (!orchtest::alive(c.orchd_pid()))
        fail("orchd died with the store full");
    if (fault_monitor(c) <= 0)
        fail("no fault monitor with the store full");
    unlink(filler.c_str());
    // Space again: the next failure is recorded, and so is the recovery.
    mark = Syslog::mark();
    s.set_mode("code=52");
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
              "Service is degraded.");
    await_new_server(s, second, 30);
    await_online_ok(c, s, 30);
}

// Dozens of action programs at once, each reporting a death that did not
// happen: the fault monitor answers every one, none waits beyond a bound,
// the fault monitor and the server live on, and the next probe sets the
// status back to OK.
void many_actions(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    pid_t server = s.pid(), fm = fault_monitor(c);
    size_t mark = Syslog::mark();
    const int kActions = 40;
    std::vector<pid_t> pids;
    fflush(nullptr);
    for (int i = 0; i < kActions; ++i) {
        pid_t p = fork();
        if (p == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string prog = c.basedir() + "/orvel_ward_action";
            std::string tag = c.svc_tag();
            execl(prog.c_str(), prog.c_str(), "failed", tag.c_str(), (char *)nullptr);
            _exit(127);
        }
        pids.push_back(p);
    }
    std::vector<int> codes;
    auto t0 = std::chrono::steady_clock::now();
    for (pid_t p : pids) {
        int st = 0;
        bool done = eventually(
            [&] { return waitpid(p, &st, WNOHANG) == p; },
            60 - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!done) {
            for (pid_t q : pids)
                kill(q, SIGKILL);
            for (pid_t q : pids)
                waitpid(q, nullptr, WNOHANG);
            fail("an action program still waits for the fault monitor after 60 s");
        }
        codes.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fprintf(stderr, "many-actions: %d answered in %.1f s\n", kActions, secs);
    for (int code : codes)
        if (code != 0)
            fail("an action program exited " + std::to_string(code) +
                 " (a give-over on a cluster of one?)");
    size_t served = count_log(
        line_prefix("orvel_probe", LOG_DEBUG, "Probe received communication from the action"),
        mark);
    if (served != (size_t)kActions)
        fail("the fault monitor served " + std::to_string(served) + " of " +
             std::to_string(kActions) + " reports");
    if (fault_monitor(c) != fm)
        fail("the fault monitor did not live through the reports");
    if (s.pid() != server || s.starts() != 1)
        fail("the server was restarted");
    await_online_ok(c, s, 30);
}

// Configuration changes while the fault monitor probes (each answer takes
// 0.5 s, so a probe is often under way): after each orchadm resource set,
// orchd runs the type's UPDATE, which restarts the fault monitor with the
// new values; one UPDATE per change, no failure is counted and the server
// is not touched.
void config_change(Run &run) {
    Cluster &c = run.cluster();
    FixSlapd &s = online_fix(run, c);
    s.set_mode("delay=500");
    pid_t server = s.pid();
    size_t mark = Syslog::mark();
    const std::vector<std::vector<std::string>> changes = {
        {"-p", "Thorough_probe_interval=2"},
        {"-x", "Probe_timeout=3"},
        {"-p", "Retry_count=3"},
        {"-p", "Thorough_probe_interval=1"},
    };
    const auto updated = line("orvel_update", LOG_INFO, "Completed successfully.");
    for (const auto &change : changes) {
        pid_t fm = fault_monitor(c);
        size_t m = Syslog::mark();
        await_log(line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 10, m,
                  "a probe");
        std::vector<std::string> args = {"resource", "set", Cluster::kResource};
        args.insert(args.end(), change.begin(), change.end());
        c.adm(args);
        if (!eventually(
                [&] {
                    pid_t now = fault_monitor(c);
                    return now > 0 && now != fm;
                },
                20))
            fail("orchd's UPDATE did not restart the fault monitor for " + change[1]);
        await_log(updated, 20, m, "UPDATE's Completed successfully. for " + change[1]);
    }
    s.set_mode("healthy");
    sleep_for(3);
    size_t runs = count_log(updated, mark);
    if (runs != changes.size())
        fail("orchd ran UPDATE " + std::to_string(runs) + " times for " +
             std::to_string(changes.size()) + " changes");
    if (s.pid() != server || s.starts() != 1)
        fail("the server was restarted");
    for (const char *bad :
         {"Service is degraded.", "Service has failed.", "Service daemon not running."})
        if (count_log(line("orvel_probe", -1, bad), mark) != 0)
            fail(std::string("a configuration change counted as a failure: ") + bad);
    await_online_ok(c, s, 20);
}

// Two failures within Retry_interval on a cluster of two (this node and
// node-b, each with its orchd): the fault monitor asks for a give-over,
// orchd grants it, the group goes offline here and online on node-b,
// where the server runs under node-b's process monitor and answers.  At no
// sample is the group online (or starting) on both nodes.
void giveover(Run &run) {
    ClusterOptions o;
    o.second_node = true;
    Cluster &c = run.cluster(o);
    FixSlapd &s = run.fix();
    c.make_resource(s);
    c.start_orchd();
    c.start_orchd(Cluster::kNodeB);
    c.online();
    run.expect_internal_error("Failover succeeded. Should never get here");
    size_t mark = Syslog::mark();
    s.set_mode("code=52");
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 30, mark,
              "Service is degraded.");
    await_restarted(mark);
    s.set_mode("code=52");
    await_log(line("orvel_probe", LOG_ERR, "Service has failed."), 30, mark, "Service has failed.");
    if (!eventually([&] { return c.group_state(Cluster::kNodeB) == RMX_RG_ONLINE; }, 60))
        fail("the group did not come online on node-b: state " +
             std::to_string(c.group_state(Cluster::kNodeB)));
    if (c.group_state(c.host()) == RMX_RG_ONLINE)
        fail("the group is still online here");
    if (!c.tags().empty())
        fail("tags are left here after the give-over");
    pid_t server = s.pid();
    std::string env = orchtest::proc_file(server, "environ");
    if (server <= 0 || env.find("ORCH_ROOT=" + c.root_of(Cluster::kNodeB) + std::string(1, '\0')) ==
                           std::string::npos)
        fail("the server does not run on node-b");
    await_online_ok(c, s, 30, Cluster::kNodeB);
}

// The crash loop on a cluster of two: the give-over is granted and the
// group moves to node-b, where the server dies at once as well; START
// there fails after START_TIMEOUT, and with both nodes having failed the
// group within Pingpong_interval it stays offline.  The starts stay at one
// a second at most, none follows once the group is offline, and the group
// is never online on both nodes.
void crash_loop_two_nodes(Run &run) {
    ClusterOptions o;
    o.second_node = true;
    Cluster &c = run.cluster(o);
    FixSlapd &s = run.fix();
    c.make_resource(s, {"-p", "START_TIMEOUT=15"});
    c.start_orchd();
    c.start_orchd(Cluster::kNodeB);
    c.online();
    run.expect_internal_error("Failover succeeded. Should never get here");
    size_t mark = Syslog::mark();
    s.set_crash(true);
    int before = s.starts();
    auto t0 = std::chrono::steady_clock::now();
    kill(s.pid(), SIGKILL);
    await_log(line("orvel_probe", LOG_ERR, "Issuing failover request."), 60, mark,
              "Issuing failover request.");
    await_log(line_prefix("", LOG_ERR, "ldap-rg/ldap-rs START: failed"), 60, mark,
              "START failed on node-b");
    bool settled = eventually(
        [&] {
            for (const auto &[name, dir] : c.nodes()) {
                int st = c.group_state(name);
                if (st != RMX_RG_OFFLINE && st != -1)
                    return false;
            }
            return c.tags().empty() && c.tags(Cluster::kNodeB).empty();
        },
        30);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int starts = s.starts() - before;
    if (!settled)
        fail("the group did not settle offline within 30 s of the failed START: here " +
             std::to_string(c.group_state(c.host())) + ", node-b " +
             std::to_string(c.group_state(Cluster::kNodeB)));
    fprintf(stderr, "crash-loop-two-nodes: %d starts in %.1f s until offline\n", starts, secs);
    if (starts > secs + 3)
        fail(std::to_string(starts) + " starts in " + std::to_string((int)secs) +
             " s: a restart storm");
    sleep_for(5);
    if (s.starts() - before != starts)
        fail("the server was started again after the group went offline");
    s.set_crash(false);
}

// SIGSTOP of a real ns-slapd: its listener still completes TCP handshakes
// (the kernel does), nothing answers.  The probe times out, the fault
// monitor restarts it (STOP continues it first, so that SIGTERM can end
// it) and the new ns-slapd answers.
void sigstop_389(Run &run) {
    Cluster &c = run.cluster();
    RealSlapd &s = run.real();
    c.make_resource(s, {"-p", "START_TIMEOUT=120", "-p", "STOP_TIMEOUT=60", "-x", "Probe_timeout=5",
                        "-p", "Thorough_probe_interval=2"});
    c.start_orchd();
    c.online();
    pid_t first = s.pid();
    size_t mark = Syslog::mark();
    kill(first, SIGSTOP);
    await_log(line("orvel_probe", LOG_ERR, "Service is degraded."), 60, mark,
              "Service is degraded.");
    await_restarted(mark);
    await_new_server(s, first, 120);
    await_online_ok(c, s, 60);
    if (orchtest::alive(first))
        fail("the stopped ns-slapd " + std::to_string(first) + " is still there");
    run.settle(60);
}

}  // namespace

const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> table = {
        {"kill9-ldapfix", true, false, kill_ldapfix},
        {"kill9-during-probe", true, false, kill_during_probe},
        {"kill9-389", true, false, kill_389},
        {"sigstop-server", false, false, sigstop_ldapfix},
        {"sigstop-389", false, false, sigstop_389},
        {"probe-delay", false, false, probe_delay},
        {"ldap-busy", false, false, busy},
        {"closed-port", true, false, closed_port},
        {"offline-during-restart", true, false, offline_during_restart},
        {"crash-loop", false, false, crash_loop},
        {"crash-loop-two-nodes", false, false, crash_loop_two_nodes},
        {"giveover-two-nodes", true, false, giveover},
        {"stop-hangs", false, false, stop_hangs},
        {"kill9-fault-monitor", false, false, kill_fault_monitor},
        {"kill9-orchd", true, false, kill_orchd},
        {"kill9-server-supervisor", false, false, kill_server_supervisor},
        {"kill9-monitor-supervisor", false, false, kill_monitor_supervisor},
        {"sigstop-server-supervisor", false, false, sigstop_server_supervisor},
        {"stale-notify-socket", false, false, stale_notify_socket},
        {"squatted-notify-socket", true, false, squatted_notify_socket},
        {"clock-steps", false, true, clock_steps},
        {"store-full", true, false, store_full},
        {"many-actions", true, false, many_actions},
        {"config-change", false, false, config_change},
    };
    return table;
}

}  // namespace faults
