// orchd: the resource group manager of one node (the node is this host).
//
//   orchd        runs in the foreground until SIGTERM or SIGINT
//   orchd -k     asks the orchd of this node for an orderly shutdown and
//                waits until it has ended
//   orchd -r     asks the orchd of this node to run its program file afresh
//                in the same process, leaving every group and its servers
//                as they are, and waits until the new program answers
//   orchd -q     asks the orchd of this node to end, leaving every group and
//                its servers as they are, and waits until it has ended
//
// orchd exits 4 when this node is not set up: no store named, no cluster
// in it, or this host no node of it.  Only the administrator mends that
// (orchadm init, node add), so a service manager must not start it again
// and again (orchd.service: RestartPreventExitStatus=4); every other
// failure to start, an etcd not reachable yet among them, is 1.
//
// -r and -q wait until nothing is under way (no method runs, nothing is
// due); they exit 3 when no orchd runs on this node, 1 when it refused or
// failed.  -r is how a new version takes over on an upgrade: the pid stays,
// so neither systemd nor the process monitor sees the manager go, and the
// new program takes back what this node's rows say runs here as a restart
// within the lease does (orchd_lease.cc), with the lease file and the fence
// untouched.  -q is the first half of a restart of the service: the next
// orchd must follow within the lease on a store with leases, or the fence
// kills what runs here.
//
// Files, in $ORCH_ROOT/var/run/orch (a 0700 directory):
//   orchd.pid    flock()ed for the daemon's life: a second orchd of the
//                node refuses to start; holds its pid
//   orchd.sock   the control socket (orchd_control.cc)
//   lease        on a store with leases, the ID of the node's lease
//   fence        the node's fence, unless ORCH_FENCE names another
//                (orchd_lease.cc)
// and $ORCH_ROOT/tmp, the fault monitors' socket directory, made at start
// when it is missing.
//
// An orderly shutdown (SIGTERM, SIGINT, orchd -k) moves every group online
// here to the next node of its Nodelist that is in the cluster, takes the
// others offline here (they stay placed on this node, so they come back
// when it does), and ends once nothing runs here.  A second signal during
// it ends orchd at once and leaves the groups as they are.
//
// One poll loop waits on a signalfd (SIGCHLD for the method processes,
// SIGTERM, SIGINT), the control socket and its clients, the methods'
// output, and the store's change descriptor when it has one; its timers
// are the heartbeat or lease keepalive (orchd_lease.cc: every half second,
// or five times per lease TTL), the fence's deadline, the tick that
// re-reads the store and reconciles, the methods' time-outs and the
// clients'.  The tick comes at once after an event of orchd's own (a
// method's end, a request) and after every change the store reports; a
// store without a change descriptor (SQLite) is re-read every quarter
// second instead.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>

#include "orch_fence.h"
#include "orch_settings.h"
#include "orch_signals.h"
#include "orchd.h"
#include "orchd_http.h"
#include "rmx.h"

namespace orchd {

namespace {

const char kUsage[] =
    "usage: orchd [-k | -q | -r]\n"
    "Runs the resource group manager of this node in the foreground, until\n"
    "SIGTERM or SIGINT, which move or stop the node's groups first.\n"
    "  -k  ask this node's orchd for that orderly shutdown and wait until it\n"
    "      has ended\n"
    "  -q  ask this node's orchd to end once nothing is under way, leaving\n"
    "      every group and its servers as they are, and wait until it has ended\n"
    "  -r  ask this node's orchd to run its program file afresh in the same\n"
    "      process once nothing is under way, leaving every group and its\n"
    "      servers as they are, and wait until the new program answers\n";

constexpr int64_t kTickMs = 250;
constexpr int64_t kWatchedRetryMs = 250;
constexpr int64_t kNever = INT64_MAX / 4;
constexpr int64_t kClientMs = 5000;
constexpr size_t kMaxClients = 64;
constexpr size_t kMaxRequest = 1024;
constexpr int kStopWaitSec = 3600;
constexpr int kExitNotSetUp = 4;
// How long orchd -r waits for the new program to answer: its start reads
// the store and, on etcd, goes on with the lease.
constexpr int kReexecAnswerSec = 60;
constexpr int kNoOrchd = 3;
// The descriptors that a re-executed orchd keeps: "LOCK,LISTEN".
constexpr char kReexecEnv[] = "ORCHD_REEXEC";

// The program file and arguments this process runs, for a re-exec: the
// path as it was at start, so that a new file installed there since is
// what runs, not the old one that /proc/self/exe still holds.
char g_exe[PATH_MAX];
char **g_argv;

struct Paths {
    char dir[512], pid[512], sock[512], lease[512];
};

int make_paths(Paths *p) {
    if (orch_path(p->dir, sizeof p->dir, "/var/run/orch") ||
        orch_path(p->pid, sizeof p->pid, "/var/run/orch/orchd.pid") ||
        orch_path(p->sock, sizeof p->sock, "/var/run/orch/orchd.sock") ||
        orch_path(p->lease, sizeof p->lease, "/var/run/orch/lease")) {
        fprintf(stderr, "orchd: ORCH_ROOT is too long\n");
        return -1;
    }
    if (strlen(p->sock) >= sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
        fprintf(stderr, "orchd: the socket path %s is too long\n", p->sock);
        return -1;
    }
    return 0;
}

// The run directory: made with its parents when missing, ours and 0700.
int run_dir(const char *dir) {
    std::string path;
    for (const char *c = dir; *c; ++c) {
        path += *c;
        if (c[1] == '/' || c[1] == '\0') {
            bool last = c[1] == '\0';
            if (mkdir(path.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
                fprintf(stderr, "orchd: cannot create %s: %s\n", path.c_str(), strerror(errno));
                return -1;
            }
        }
    }
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        fprintf(stderr, "orchd: %s is not a directory of this user\n", dir);
        return -1;
    }
    if ((st.st_mode & 0777) != 0700 && chmod(dir, 0700) != 0) {
        fprintf(stderr, "orchd: cannot make %s private: %s\n", dir, strerror(errno));
        return -1;
    }
    return 0;
}

int connect_to(const char *sock) {
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock);
    if (!s.ok() || connect(s.get(), (struct sockaddr *)&a, sizeof a) != 0)
        return -1;
    return s.release();
}

// Waits until the node's orchd has ended: its pid file's lock is free (or
// the file gone).  0, or 1 after kStopWaitSec (said).
int wait_ended(const Paths &p) {
    Fd lock(open(p.pid, O_RDONLY | O_CLOEXEC));
    for (int i = 0; lock.ok() && i < kStopWaitSec * 10; ++i) {
        if (flock(lock.get(), LOCK_SH | LOCK_NB) == 0)
            return 0;
        usleep(100000);
    }
    if (!lock.ok())
        return 0;
    fprintf(stderr, "orchd: the orchd of this node has not ended\n");
    return 1;
}

// orchd -k.
int request_stop(const Paths &p) {
    Fd s(connect_to(p.sock));
    if (!s.ok()) {
        fprintf(stderr, "orchd: no orchd runs on this node (%s)\n", p.sock);
        return 1;
    }
    const char req[] = "SHUTDOWN\n";
    if (send(s.get(), req, sizeof req - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof req - 1)) {
        fprintf(stderr, "orchd: cannot send the request: %s\n", strerror(errno));
        return 1;
    }
    char buf[256];
    ssize_t n = recv(s.get(), buf, sizeof buf - 1, 0);
    if (n <= 0 || buf[0] != '0') {
        fprintf(stderr, "orchd: the orchd of this node refused to stop\n");
        return 1;
    }
    return wait_ended(p);
}

// One request for orchd -q and -r; the connection, or -1 (said).  *NONE:
// no orchd runs.
int send_request(const Paths &p, const char *req, bool *none) {
    *none = false;
    Fd s(connect_to(p.sock));
    if (!s.ok()) {
        fprintf(stderr, "orchd: no orchd runs on this node (%s)\n", p.sock);
        *none = true;
        return -1;
    }
    struct timeval tv = {kStopWaitSec, 0};
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line = std::string(req) + "\n";
    if (send(s.get(), line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) {
        fprintf(stderr, "orchd: cannot send the request: %s\n", strerror(errno));
        return -1;
    }
    return s.release();
}

// The answer to a request sent on S: its text, "" at the end of the
// connection, and -1 on a time-out.
int read_answer(int s, std::string *out) {
    char buf[512];
    ssize_t n = recv(s, buf, sizeof buf - 1, 0);
    if (n < 0)
        return -1;
    out->assign(buf, (size_t)n);
    while (!out->empty() && out->back() == '\n')
        out->pop_back();
    return 0;
}

int read_pid(const char *path) {
    char buf[32] = {};
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    if (!f.ok() || pread(f.get(), buf, sizeof buf - 1, 0) <= 0)
        return -1;
    return atoi(buf);
}

// orchd -q.
int request_quit(const Paths &p) {
    bool none;
    Fd s(send_request(p, "QUIT", &none));
    if (!s.ok())
        return none ? kNoOrchd : 1;
    std::string ans;
    if (read_answer(s.get(), &ans) != 0 || ans.compare(0, 2, "0 ") != 0) {
        fprintf(stderr, "orchd: the orchd of this node refused to end: %s\n",
                ans.empty() ? "no answer" : ans.c_str());
        return 1;
    }
    return wait_ended(p);
}

// orchd -r.  The connection ends unanswered when the exec has begun (the
// program closes it), with an answer when orchd refused or the exec
// failed; then the new program must answer PING from the same pid.
int request_reexec(const Paths &p) {
    int before = read_pid(p.pid);
    bool none;
    Fd s(send_request(p, "REEXEC", &none));
    if (!s.ok())
        return none ? kNoOrchd : 1;
    std::string ans;
    if (read_answer(s.get(), &ans) != 0) {
        fprintf(stderr, "orchd: the orchd of this node did not re-execute within %d s\n",
                kStopWaitSec);
        return 1;
    }
    if (!ans.empty()) {
        fprintf(stderr, "orchd: the orchd of this node did not re-execute: %s\n", ans.c_str());
        return 1;
    }
    s.reset(send_request(p, "PING", &none));
    if (s.ok()) {
        struct timeval tv = {kReexecAnswerSec, 0};
        setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    if (!s.ok() || read_answer(s.get(), &ans) != 0 || ans.compare(0, 2, "0 ") != 0) {
        fprintf(stderr,
                "orchd: the orchd of this node does not answer after re-executing: %s (see its "
                "log)\n",
                ans.empty() ? "no answer" : ans.c_str());
        return 1;
    }
    int after = atoi(ans.c_str() + 2);
    if (before > 0 && after != before) {
        fprintf(stderr, "orchd: pid %d answers, not %d: the orchd of this node was restarted\n",
                after, before);
        return 1;
    }
    return 0;
}

// FD, inherited through a re-exec, when it is an open descriptor for the
// file at PATH (the pid lock) or a socket bound there (the control
// socket); then made close-on-exec again.  -1 otherwise.
int inherited(int fd, const char *path, bool sock) {
    struct stat st, at;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    if (sock) {
        struct sockaddr_un a = {};
        socklen_t len = sizeof a;
        if (!S_ISSOCK(st.st_mode) || getsockname(fd, (struct sockaddr *)&a, &len) != 0 ||
            a.sun_family != AF_UNIX || strncmp(a.sun_path, path, sizeof a.sun_path) != 0)
            return -1;
    } else if (stat(path, &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
        return -1;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return -1;
    return fd;
}

// KEPT: the lock's descriptor from before a re-exec, or -1.
int take_lock(const char *path, int kept, Fd *out) {
    Fd f(kept >= 0 ? kept : open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!f.ok()) {
        fprintf(stderr, "orchd: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t n = pread(f.get(), buf, sizeof buf - 1, 0);
        (void)n;
        fprintf(stderr, "orchd: an orchd (pid %d) already runs on this node\n", atoi(buf));
        return -1;
    }
    char pid[32];
    int len = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
    if (ftruncate(f.get(), 0) != 0 || pwrite(f.get(), pid, (size_t)len, 0) != len) {
        fprintf(stderr, "orchd: cannot write %s: %s\n", path, strerror(errno));
        return -1;
    }
    *out = std::move(f);
    return 0;
}

int listen_at(const char *path, Fd *out) {
    unlink(path);  // ours: we hold the lock, so whatever is there is stale
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (!s.ok() || bind(s.get(), (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(s.get(), 16) != 0) {
        fprintf(stderr, "orchd: cannot listen at %s: %s\n", path, strerror(errno));
        return -1;
    }
    *out = std::move(s);
    return 0;
}

void send_line(int fd, const std::string &text) {
    // Best effort: a client that went away has no answer to miss.
    (void)orch::send_all(fd, text + "\n");
}

struct Loop {
    Daemon d;
    Fd sig, listen, lock;
    std::vector<Client> clients;
    // Who asked to quit or re-exec: answered when it is refused or fails,
    // or (quit) once orchd ends; a re-exec closes them unanswered.
    std::vector<Fd> leavers;
    int64_t leave_next = 0;  // mono ms of the next try, after the fence was not fresh
    bool left = false;       // ended leaving the groups as they are
};

void answer_leavers(Loop &l, const std::string &ans) {
    for (Fd &c : l.leavers)
        send_line(c.get(), ans);
    l.leavers.clear();
}

void reap(Loop &l) {
    int st;
    pid_t pid;
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        for (auto &j : l.d.jobs)
            if (j->pid == pid) {
                j->exited = true;
                j->status = st;
            }
    }
}

// Ends the jobs that have exited, in the order they were started.
void finish_jobs(Loop &l) {
    for (size_t i = 0; i < l.d.jobs.size();) {
        Job &j = *l.d.jobs[i];
        if (!j.exited) {
            ++i;
            continue;
        }
        drain_job(j);  // what it wrote before it exited; a child it left may hold the pipe
        std::unique_ptr<Job> done = std::move(l.d.jobs[i]);
        l.d.jobs.erase(l.d.jobs.begin() + (long)i);
        l.d.next_tick = 0;
        auto g = l.d.groups.find(done->group);
        if (done->abandoned) {
            logf(LOG_NOTICE, "%s/%s %s: ended after the lease was lost", done->group.c_str(),
                 done->resource.c_str(), meth_name(done->meth));
            trace_method(l.d, *done, "killed: the lease was lost");
            if (g == l.d.groups.end())
                continue;
            Group &gr = g->second;
            if (done->meth == Meth::Update)
                update_finished(gr);
            bool more = false;
            for (const auto &j : l.d.jobs)
                more |= j->group == gr.name;
            if (!more && gr.busy) {  // the lost group's stop waited for it
                gr.busy = false;
                run_next(l.d, gr);
            }
            continue;
        }
        bool ok = job_succeeded(*done);
        note_method(meth_name(done->meth), done->type,
                    done->timed_out             ? "timeout"
                    : WIFSIGNALED(done->status) ? "signal"
                                                : std::to_string(WEXITSTATUS(done->status)),
                    (double)(mono_ms() - done->started) / 1000.0);
        if (done->timed_out)
            logf(LOG_ERR, "%s/%s %s: failed: timed out", done->group.c_str(),
                 done->resource.c_str(), meth_name(done->meth));
        else if (WIFSIGNALED(done->status))
            logf(LOG_ERR, "%s/%s %s: failed: killed by signal %d", done->group.c_str(),
                 done->resource.c_str(), meth_name(done->meth), WTERMSIG(done->status));
        else
            logf(ok ? LOG_INFO : LOG_ERR, "%s/%s %s: %s with status %d", done->group.c_str(),
                 done->resource.c_str(), meth_name(done->meth), ok ? "done" : "failed",
                 WEXITSTATUS(done->status));
        trace_method(l.d, *done,
                     ok                          ? "ok"
                     : done->timed_out           ? "timed out"
                     : WIFSIGNALED(done->status) ? "killed by a signal"
                                                 : "failed");
        if (g != l.d.groups.end() && done->meth == Meth::Update)
            update_finished(g->second);
        else if (g != l.d.groups.end())
            step_finished(l.d, g->second, ok);
    }
}

void read_signals(Loop &l) {
    bool child = false;
    orch::drain_signals(l.sig.get(), [&](uint32_t s) {
        if (s == SIGCHLD)
            child = true;
        else if (s == SIGTERM || s == SIGINT) {
            if (l.d.shutting_down) {
                logf(LOG_NOTICE, "second signal: ending now, groups left as they are");
                l.d.quit = true;
            } else {
                begin_shutdown(l.d);
            }
        }
    });
    if (child)
        reap(l);
}

void accept_clients(Loop &l) {
    for (;;) {
        Fd c(accept4(l.listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!c.ok())
            return;
        uid_t uid = 0;
        if (!orch::peer_trusted(c.get(), &uid)) {
            logf(LOG_WARNING, "control request from uid %d refused", (int)uid);
            send_line(c.get(), std::to_string(RMX_ERR_ACCESS) + " " + rmx_strerror(RMX_ERR_ACCESS));
            continue;
        }
        if (l.clients.size() >= kMaxClients)
            continue;
        Client cl;
        cl.conn = std::move(c);
        cl.since = mono_ms();
        l.clients.push_back(std::move(cl));
    }
}

// True when the client is done with.
bool serve(Loop &l, Client &c) {
    std::string line;
    orch::LineRead r = orch::read_line(c, kMaxRequest, &line);
    if (r != orch::LineRead::kLine)
        return r == orch::LineRead::kDone;
    uid_t uid = 0;
    orch::peer_uid(c.conn.get(), &uid);
    if (line == "QUIT" || line == "REEXEC") {
        using Leave = Daemon::Leave;
        Leave want = line == "QUIT" ? Leave::Quit : Leave::Reexec;
        std::string refused;
        if (l.d.shutting_down)
            refused = std::to_string(RMX_ERR_SHUTDOWN) + " " + rmx_strerror(RMX_ERR_SHUTDOWN);
        else if (l.d.leave != Leave::None && l.d.leave != want)
            refused = std::to_string(RMX_ERR_PENDING) + " orchd is about to " +
                      (l.d.leave == Leave::Quit ? "end" : "re-execute") + " already";
        else if (want == Leave::Reexec && g_exe[0] == '\0')
            refused = std::to_string(RMX_ERR_INTERNAL) + " the program file is not known";
        if (!refused.empty()) {
            logf(LOG_NOTICE, "request \"%s\": %s", line.c_str(), refused.c_str());
            send_line(c.conn.get(), refused);
            c.conn.reset();
            return true;
        }
        if (l.d.leave == Leave::None)
            logf(LOG_NOTICE,
                 "request \"%s\": %s once nothing is under way, the groups left as they are",
                 line.c_str(), want == Leave::Quit ? "ending" : "re-executing");
        l.d.leave = want;
        l.leavers.push_back(std::move(c.conn));
        l.d.next_tick = 0;
        return true;
    }
    std::string ans = handle_request(l.d, line, uid);
    logf(LOG_INFO, "request \"%s\": %s", line.c_str(), ans.c_str());
    send_line(c.conn.get(), ans);
    c.conn.reset();
    std::vector<std::function<void(Daemon &)>> todo;
    todo.swap(l.d.deferred);
    for (auto &f : todo)
        f(l.d);
    l.d.next_tick = 0;
    return true;
}

bool idle(const Daemon &d) {
    if (!d.jobs.empty())
        return false;
    for (const auto &[n, g] : d.groups)
        if (g.state != kOffline && g.state != kStopFailed)
            return false;
    return true;
}

// Marks every descriptor but KEEP close-on-exec, KEEP not: what the
// libraries opened (the store's connections, the status listener, the
// system log) ends with this program.
int exec_descriptors(const std::vector<int> &keep) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int self = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd == self)
            continue;
        bool kept = std::find(keep.begin(), keep.end(), (int)fd) != keep.end();
        int flags = fcntl((int)fd, F_GETFD);
        if (flags >= 0)
            fcntl((int)fd, F_SETFD, kept ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
    }
    closedir(dir);
    return 0;
}

// Runs the program file afresh in this process; returns only when it
// could not, with the descriptors as they were.
void reexec(Loop &l) {
    char env[64];
    snprintf(env, sizeof env, "%d,%d", l.lock.get(), l.listen.get());
    if (exec_descriptors({l.lock.get(), l.listen.get()}) != 0 || setenv(kReexecEnv, env, 1) != 0) {
        logf(LOG_ERR, "cannot re-execute: %s", strerror(errno));
    } else {
        logf(LOG_NOTICE, "re-executing %s, the groups left as they are", g_exe);
        execv(g_exe, g_argv);
        logf(LOG_ERR, "cannot re-execute %s: %s", g_exe, strerror(errno));
    }
    int err = errno;
    unsetenv(kReexecEnv);
    fcntl(l.lock.get(), F_SETFD, FD_CLOEXEC);
    fcntl(l.listen.get(), F_SETFD, FD_CLOEXEC);
    answer_leavers(
        l, std::to_string(RMX_ERR_INTERNAL) + " cannot re-execute " + g_exe + ": " + strerror(err));
    l.d.leave = Daemon::Leave::None;
}

// A quit or re-exec that was asked for, once nothing is under way; true
// when the loop is to end.
bool leave(Loop &l) {
    Daemon &d = l.d;
    if (d.shutting_down) {  // the orderly shutdown goes first
        answer_leavers(l, std::to_string(RMX_ERR_SHUTDOWN) + " " + rmx_strerror(RMX_ERR_SHUTDOWN));
        d.leave = Daemon::Leave::None;
        return false;
    }
    if (!settled(d) || mono_ms() < l.leave_next)
        return false;
    // On a store with leases, the next program goes on with the lease
    // while the fence has not passed: renewed now, it has the most of it.
    if (d.lease.kept) {
        keepalive(d);
        if (!fence_fresh(d) || !settled(d)) {
            l.leave_next = mono_ms() + keepalive_interval(d);
            return false;
        }
    }
    if (d.leave == Daemon::Leave::Quit) {
        l.left = true;
        return true;
    }
    reexec(l);
    return false;
}

void loop(Loop &l) {
    std::vector<struct pollfd> pfd;
    while (!l.d.quit) {
        int64_t now = mono_ms();
        // The fence first: after a stop or a stall it tells what happened
        // first, before a keepalive finds the lease gone.
        check_fence(l.d);
        if (now >= l.d.next_keepalive)
            keepalive(l.d);
        if (now >= l.d.next_tick)
            tick(l.d);
        if (l.d.shutting_down && idle(l.d))
            break;
        if (l.d.leave != Daemon::Leave::None && leave(l))
            break;
        for (auto &j : l.d.jobs)
            check_deadline(*j, now);

        int64_t next = std::min(l.d.next_keepalive, l.d.next_tick);
        if (int64_t fence = fence_watch(l.d))  // on CLOCK_BOOTTIME: as a distance
            next = std::min(next, mono_ms() + std::max<int64_t>(0, fence - orch_fence_now()));
        for (const auto &j : l.d.jobs)
            if (!j->timed_out)
                next = std::min(next, j->deadline);
        for (const Client &c : l.clients)
            next = std::min(next, c.since + kClientMs);
        pfd.clear();
        pfd.push_back({l.sig.get(), POLLIN, 0});
        pfd.push_back({l.listen.get(), POLLIN, 0});
        for (const Client &c : l.clients)
            pfd.push_back({c.conn.get(), POLLIN, 0});
        size_t first_job = pfd.size();
        for (const auto &j : l.d.jobs)
            pfd.push_back({j->out.ok() ? j->out.get() : -1, POLLIN, 0});
        size_t change = pfd.size();
        pfd.push_back({l.d.store->change_fd(), POLLIN, 0});
        int timeout = (int)std::clamp<int64_t>(next - mono_ms(), 0, 1000);
        int n = poll(pfd.data(), pfd.size(), timeout);
        if (n < 0 && errno != EINTR) {
            logf(LOG_ERR, "poll: %s", strerror(errno));
            break;
        }
        if (n <= 0)
            continue;
        if (pfd[change].revents) {
            l.d.store->change_ack();
            l.d.next_tick = 0;
        }
        for (size_t i = 0; i < l.d.jobs.size(); ++i)
            if (pfd[first_job + i].revents)
                drain_job(*l.d.jobs[i]);
        if (pfd[0].revents)
            read_signals(l);
        finish_jobs(l);
        std::vector<bool> done(l.clients.size(), false);
        for (size_t i = 0; i < done.size(); ++i)
            if (pfd[2 + i].revents)
                done[i] = serve(l, l.clients[i]);
        int64_t t = mono_ms();
        for (size_t i = done.size(); i-- > 0;)
            if (done[i] || t - l.clients[i].since > kClientMs)
                l.clients.erase(l.clients.begin() + (long)i);
        if (pfd[1].revents)
            accept_clients(l);
    }
}

}  // namespace

bool settled(const Daemon &d) {
    if (!d.jobs.empty() || d.lease.lost || !d.deferred.empty())
        return false;
    for (const auto &[name, g] : d.groups) {
        if (g.state != kOffline && g.state != kOnline && g.state != kStopFailed)
            return false;
        if (g.busy || !g.plan.empty() || g.kick || g.lost || g.lost_wait || g.fence_wait ||
            g.claim_wait || g.release || g.updating || g.update_at || !g.updates.empty())
            return false;
    }
    return true;
}

void tick(Daemon &d) {
    // Events of its own set next_tick to 0 on the way; without those, a
    // store that reports its changes needs no tick until the next one.
    bool watched = d.store->change_fd() >= 0;
    d.next_tick = watched ? kNever : mono_ms() + kTickMs;
    View v;
    int rc = read_view(*d.store, d.me, &v);
    if (rc) {
        if (d.view_ok || rc != RMX_ERR_BUSY)
            logf(LOG_ERR, "cannot read the cluster store: %s (%s)", rmx_strerror(rc),
                 orch::store_error());
        d.view_ok = false;
        if (watched)  // no change may come to bring the next one
            d.next_tick = mono_ms() + kWatchedRetryMs;
        return;
    }
    d.view = std::move(v);
    d.view_ok = true;
    reconcile(d);
    take_over(d);
    lease_settle(d);
    // The UPDATEs that a burst of changes has made due.
    for (const auto &[name, g] : d.groups)
        if (g.update_at)
            d.next_tick = std::min(d.next_tick, g.update_at);
}

void begin_shutdown(Daemon &d) {
    if (d.shutting_down)
        return;
    logf(LOG_NOTICE, "shutting down: moving or stopping the groups of this node");
    View v;
    if (read_view(*d.store, d.me, &v) == 0)
        d.view = std::move(v);
    d.shutting_down = true;
    for (const auto &[name, gv] : d.view.groups) {
        if (!gv.mine || !orch::iequals(gv.placement.node, d.me))
            continue;
        std::string to = pick_target(d, gv, d.me, false, nullptr);
        if (!to.empty())
            place(d, name, gv.placement.seq, to, false);
    }
    d.next_tick = 0;
}

}  // namespace orchd

int main(int argc, char **argv) {
    using namespace orchd;
    char ask = 0;
    static const struct option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "kqrh", longopts, nullptr)) != -1) {
        if ((c == 'k' || c == 'q' || c == 'r') && !ask) {
            ask = (char)c;
        } else if (c == 'h') {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (optind != argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    // What a re-exec handed on, read before anything else runs (and never
    // handed to a method).
    int kept_lock = -1, kept_listen = -1;
    if (const char *kept = getenv(kReexecEnv)) {
        if (sscanf(kept, "%d,%d", &kept_lock, &kept_listen) != 2)
            kept_lock = kept_listen = -1;
        unsetenv(kReexecEnv);
    }
    Paths p;
    if (make_paths(&p) || run_dir(p.dir))
        return 1;
    if (ask == 'k')
        return request_stop(p);
    if (ask == 'q')
        return request_quit(p);
    if (ask == 'r')
        return request_reexec(p);
    kept_lock = inherited(kept_lock, p.pid, false);
    kept_listen = inherited(kept_listen, p.sock, true);
    bool again = kept_lock >= 0;
    {
        ssize_t n = readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
        g_exe[n > 0 ? n : 0] = '\0';
        const char deleted[] = " (deleted)";
        size_t len = strlen(g_exe), dl = sizeof deleted - 1;
        if (n <= 0 || n == (ssize_t)sizeof g_exe - 1)
            g_exe[0] = '\0';  // not known: a re-exec is refused
        else if (len > dl && strcmp(g_exe + len - dl, deleted) == 0)
            g_exe[len - dl] = '\0';
        g_argv = argv;
    }
    // Without it no fault monitor of this node can bind its socket.
    if (orch_make_tmp() != 0) {
        fprintf(stderr, "orchd: cannot create %s/tmp: %s\n", orch_root(), strerror(errno));
        return 1;
    }

    Loop l;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        fprintf(stderr, "orchd: gethostname: %s\n", strerror(errno));
        return 1;
    }
    if (take_lock(p.pid, kept_lock, &l.lock))
        return 1;
    if (orch_store()[0] == '\0') {
        fprintf(stderr, "orchd: no cluster store: %s\n", orch_store_problem());
        return kExitNotSetUp;
    }
    int rc = orch::Store::open(orch_store(), orch::Store::Mode::Existing, &l.d.store);
    if (rc == RMX_ERR_CLUSTER) {
        // Missing on the SQLite file; on etcd also unreachable, or a cluster
        // of another name: the store's own words tell which.
        const char *why = orch::store_error();
        bool none = !why[0] || strncmp(why, "no cluster", 10) == 0;
        if (why[0])
            fprintf(stderr, "orchd: %s%s\n", why, none ? " (run orchadm init)" : "");
        else
            fprintf(stderr, "orchd: no cluster store at %s (run orchadm init)\n", orch_store());
        return none ? kExitNotSetUp : 1;
    }
    if (rc) {
        fprintf(stderr, "orchd: cluster store: %s (%s)\n", rmx_strerror(rc), orch::store_error());
        return 1;
    }
    {
        std::unique_ptr<orch::Snapshot> s;
        orch::NodeRec n;
        rc = l.d.store->snapshot(&s);
        if (rc == 0)
            rc = s->node(host, &n);
        if (rc == RMX_ERR_NODE) {
            fprintf(stderr,
                    "orchd: this host (%s) is no node of the cluster (orchadm node add %s)\n", host,
                    host);
            return kExitNotSetUp;
        }
        if (rc) {
            fprintf(stderr, "orchd: cluster store: %s (%s)\n", rmx_strerror(rc),
                    orch::store_error());
            return 1;
        }
        l.d.me = n.name;
    }

    l.sig = orch::signal_fd(SIG_BLOCK);
    log_open(true);
    // Before the control socket is there: a manager asked for a listener
    // it cannot have must not look like a working one, even for a moment.
    if (kept_listen >= 0)
        l.listen.reset(kept_listen);  // clients that came meanwhile wait in its queue
    if (!l.sig.ok() || http_check() || (kept_listen < 0 && listen_at(p.sock, &l.listen)))
        return 1;
    if (again)
        logf(LOG_NOTICE, "resource group manager of node %s started again in process %d (%s)",
             l.d.me.c_str(), (int)getpid(), g_exe);
    else
        logf(LOG_NOTICE, "resource group manager of node %s started", l.d.me.c_str());
    bool owned = true;
    if (lease_start(l.d, p.lease, &owned)) {
        unlink(p.sock);
        return 1;
    }
    rc = read_view(*l.d.store, l.d.me, &l.d.view);
    if (rc) {
        logf(LOG_ERR, "cannot read the cluster store: %s (%s)", rmx_strerror(rc),
             orch::store_error());
        unlink(p.sock);
        return 1;
    }
    l.d.view_ok = true;
    // Its own thread, started after the signal mask above, which it inherits.
    if (http_start(l.d.me)) {
        unlink(p.sock);
        return 1;
    }
    adopt(l.d, owned);
    loop(l);
    http_stop();
    if (l.d.shutting_down && !l.d.quit)
        lease_end(l.d);

    unlink(p.sock);
    l.listen.reset();
    if (l.left) {
        logf(LOG_NOTICE, "resource group manager of node %s ended, its groups left as they are",
             l.d.me.c_str());
        answer_leavers(l, "0 ended");
    } else {
        logf(LOG_NOTICE, "resource group manager of node %s ended", l.d.me.c_str());
    }
    return 0;
}
