/*
 * wardsvd: the supervisor of one tag.
 *
 * It is a child subreaper, so every descendant of the command that loses its
 * parent (a daemon's double fork and setsid) becomes its child: the tag's
 * last process always dies as a child of the supervisor, and SIGCHLD tells
 * it at once.  The processes of the tag are the command (level 0) and its
 * descendants down to the configured level, minus the action program and
 * any other supervisor (with its subtree) started from inside the tag.
 *
 * Levels are learnt by reading the tree from /proc on every event and on a
 * timer that backs off from 5 ms to 1 s after each start or death.  A
 * process whose parent ended before the supervisor saw it is taken to be at
 * level 1: the command alone (-C 0) is always exact, and needs no timer.
 *
 * Every reading of the tree also refreshes the tag's record (NAME.pids,
 * see ward_record.cc) when the processes changed.  This supervisor may be
 * killed outright; its processes are then no longer its children, nor
 * anyone's that knows them, and a server among them must not run on where
 * no stop reaches it.  The record is how wardctl finds them: the tag stays
 * "orphaned", running for -q and -l and refused to -c, until -s or -k ends
 * them or they end on their own.  Nothing adopts them again: this process
 * cannot become their parent, so no death of theirs would reach it at
 * once, and the agent's fault monitor, which probes the server itself,
 * restarts a server that dies unwatched.  The timer keeps the record within
 * a second of the tree for every depth, so that a process forked deep down
 * is recorded before its parent, the only way to find it, may exit.
 *
 * A tag started under the node's fence (ward_fence.cc) is held to it here,
 * so that it holds when orchd, which moves the fence on, hangs or is
 * killed: a timerfd on CLOCK_BOOTTIME at the deadline, the one moment the
 * file is read again.  A later deadline moves the timer on; one that has
 * passed, or a fence that can no longer be read, fences the tag: SIGKILL
 * to every process of it at once (there is no time for a clean stop, and
 * a server must be dead before the lease ends and another node starts
 * it), no restart and no action, then the tag ends.  Nothing is restarted
 * nor an action run past the deadline either, whether or not the timer
 * has fired yet.
 *
 * One poll loop serves the fence's timer, the signalfd (SIGCHLD; SIGTERM
 * and SIGINT stop monitoring like -s) and the control socket.  What
 * happens on an event is the table kTable, state by event:
 *
 *   state     all dead          action 0    action !0   stop       timer     fence
 *   running   restart | action  -           -           stopping   -         fenced
 *             | ended                                   | ended              | ended
 *   action    -                 restart     ended       ended      -         ended
 *   waiting   -                 -           -           ended      restart   ended
 *   stopping  ended             -           -           -          -         fenced
 *                                                                            | ended
 *   fenced    ended             -           -           -          -         -
 *
 * "restart" while RETRIES allow it (restarts within the last PERIOD
 * seconds, or over the tag's life); then the action program, run as
 * `ACTION failed TAG`; without one the tag is given up ("ended").  A restart
 * the action approved does not count, and clears the history: the command
 * gets its full budget again.  Restarts are immediate, except that one
 * following an unlimited-retry death or an approval waits ("waiting") until
 * a second after the previous start, so that a command that cannot stay up
 * does not spin.  A command that can no longer be executed ends the tag.
 *
 * "fence" is the deadline passed; in "fenced" the processes are dying of
 * SIGKILL, and an action still running was killed with its process group.
 *
 * On "ended" the record, the socket and the lock go first, then pending
 * replies, so that whoever hears back finds the tag gone.  An action still
 * running is left to finish on its own; its verdict no longer matters.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "orch_fence.h"
#include "orch_signals.h"
#include "ward.h"

extern char **environ;

namespace ward {

namespace {

enum State { kRunning, kAction, kWaiting, kStopping, kFenced, kEnded, kStateCount };
enum Event { kAllDead, kActionOk, kActionFailed, kStop, kTimer, kFence, kEventCount };
const char *const kStateName[kStateCount] = {"running",  "action", "waiting",
                                             "stopping", "fenced", "ended"};

constexpr int64_t kThrottleMs = 1000;
constexpr int64_t kScanFirstMs = 5;
constexpr int64_t kScanMaxMs = 1000;
constexpr int64_t kPidPollMs = 20;
constexpr int64_t kClientMs = 5000;
constexpr size_t kMaxRequest = 2048;
constexpr int kExcluded = -1;  // a level: not part of the tag

struct Proc {
    pid_t pid;
    uint64_t start;
};

// A request that answers later: -s -w (when the tag ends) or -k -w (when the
// processes signalled have ended).
struct Waiter {
    Fd conn;
    bool whole_tag = false;
    std::vector<Proc> procs;
    int64_t deadline = 0;
};

using Client = orch::LineClient;

struct Svd {
    const Config *cfg = nullptr;
    Fd dir, lock, listen, sig;
    Fd fence_timer;              // at fence_deadline; empty when not fenced
    int64_t fence_deadline = 0;  // as last read (orch_fence_now())
    TagFiles files;
    pid_t self = 0;

    Record record;               // as last written
    bool record_failed = false;  // logged once until a write succeeds

    State state = kRunning;
    pid_t command = 0;  // while the command's first process lives
    pid_t action = 0;   // while the action program runs
    bool count_next = true;
    int64_t last_start = 0;
    int64_t wait_until = 0;
    std::vector<int64_t> restarts;  // times of the counted restarts
    long restarts_total = 0;

    std::unordered_map<pid_t, int> level;  // what the last scan saw
    int64_t next_scan = -1;
    int64_t scan_step = kScanFirstMs;

    std::vector<Client> clients;
    std::vector<Waiter> waiters;
};

// Runs ARGV in a session of its own with default signal handling.  0 or an
// errno value.
int spawn(const std::vector<std::string> &args, pid_t *pid) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    int err = posix_spawnattr_init(&attr);
    if (err != 0)
        return err;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    err = posix_spawnp(pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return err;
}

void schedule_scan(Svd &s) {
    if (s.cfg->level == 0)
        return;  // the command alone: every change comes with SIGCHLD
    s.scan_step = kScanFirstMs;
    s.next_scan = now_ms() + s.scan_step;
}

// Level of a direct child, classifying one not seen before.
int child_level(Svd &s, pid_t pid) {
    if (pid == s.command)
        return 0;
    auto it = s.level.find(pid);
    if (it != s.level.end() && it->second == kExcluded)
        return kExcluded;
    // A supervisor forked from inside the tag takes its name only after its
    // fork, so a child once taken for one of the tag's is looked at again.
    std::string comm;
    if (proc_stat(pid, nullptr, nullptr, &comm) == 0 && comm == kSupervisorName) {
        s.level[pid] = kExcluded;
        return kExcluded;
    }
    if (it != s.level.end())
        return it->second;
    s.level[pid] = 1;
    return 1;
}

bool tracked(const Svd &s, int lv) {
    return lv != kExcluded && (s.cfg->level < 0 || lv <= s.cfg->level);
}

std::string command_line(const Svd &s) {
    std::string r;
    for (size_t i = 0; i < s.cfg->argv.size(); ++i) {
        std::string a = s.cfg->argv[i];
        for (char &c : a)
            if ((unsigned char)c < 0x20)
                c = ' ';
        r += (i ? " " : "") + a;
    }
    return r;
}

bool same_procs(const std::vector<Tracked> &a, const std::vector<Tracked> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].pid != b[i].pid || a[i].start != b[i].start || a[i].level != b[i].level)
            return false;
    return true;
}

// Rewrites the record when the tag's processes (PIDS, in S.level) changed.
void note_procs(Svd &s, std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    std::vector<Tracked> procs;
    for (pid_t p : pids) {
        uint64_t start;
        if (proc_stat(p, &start, nullptr, nullptr) == 0)
            procs.push_back({p, start, s.level.count(p) ? std::max(s.level[p], 0) : 0});
    }
    if (same_procs(procs, s.record.procs) && s.restarts_total == s.record.restarts &&
        !s.record.tag.empty())
        return;
    Record r;
    r.tag = s.cfg->tag;
    r.level = s.cfg->level;
    r.restarts = s.restarts_total;
    r.command = command_line(s);
    r.fence = s.cfg->fence;
    r.procs = std::move(procs);
    int err = write_record(s.dir.get(), s.files.record, r);
    if (err != 0) {
        // Kept as it was: the next reading of the tree tries again.
        if (!s.record_failed)
            syslog(LOG_ERR, "tag %s: cannot write %s: %s", s.cfg->tag.c_str(), s.files.record,
                   strerror(err));
        s.record_failed = true;
        return;
    }
    s.record_failed = false;
    s.record = std::move(r);
}

// Walks the tree below the supervisor, records every level, lists the tag's
// processes in OUT (may be null) and keeps the record up to date.
void scan(Svd &s, std::vector<pid_t> *out) {
    std::unordered_map<pid_t, int> seen;
    std::vector<std::pair<pid_t, int>> queue;
    std::vector<pid_t> kids, pids;
    proc_children(s.self, &kids);
    for (pid_t k : kids) {
        if (k == s.action)
            continue;
        int lv = child_level(s, k);
        if (lv == kExcluded) {
            seen[k] = kExcluded;
            continue;
        }
        queue.emplace_back(k, lv);
    }
    for (size_t i = 0; i < queue.size(); ++i) {
        auto [pid, lv] = queue[i];
        if (!seen.emplace(pid, lv).second)
            continue;
        if (tracked(s, lv))
            pids.push_back(pid);
        kids.clear();
        if (proc_children(pid, &kids) != 0)
            continue;
        for (pid_t k : kids) {
            std::string comm;
            if (proc_stat(k, nullptr, nullptr, &comm) == 0 && comm == kSupervisorName)
                continue;
            queue.emplace_back(k, lv + 1);
        }
    }
    // A process can move while the tree is read: a grandchild whose parent
    // exits goes over to this supervisor after its list was read and before
    // its parent's was.  What was known of a process still there is kept,
    // so that it is not taken afresh for one at level 1.
    for (const auto &[pid, lv] : s.level)
        if (seen.count(pid) == 0 && (kill(pid, 0) == 0 || errno == EPERM))
            seen.emplace(pid, lv);
    s.level.swap(seen);
    if (out != nullptr)
        out->insert(out->end(), pids.begin(), pids.end());
    note_procs(s, std::move(pids));
}

// Any process of the tag alive?  Only direct children need looking at: a
// live descendant has a live ancestor among them.
bool tag_alive(Svd &s) {
    if (s.command != 0)
        return true;
    if (s.cfg->level == 0)
        return false;
    std::vector<pid_t> kids;
    proc_children(s.self, &kids);
    for (pid_t k : kids) {
        if (k != s.action && tracked(s, child_level(s, k)))
            return true;
    }
    return false;
}

// Signals every process of the tag, again for those forked meanwhile.
void signal_all(Svd &s, int sig, std::vector<Proc> *sent) {
    std::unordered_set<pid_t> done;
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<pid_t> pids;
        scan(s, &pids);
        bool fresh = false;
        for (pid_t p : pids) {
            if (!done.insert(p).second)
                continue;
            fresh = true;
            uint64_t start = 0;
            if (proc_stat(p, &start, nullptr, nullptr) != 0)
                continue;
            if (kill(p, sig) == 0 && sent != nullptr)
                sent->push_back({p, start});
        }
        if (!fresh)
            break;
    }
}

int arm_fence(Svd &s) {
    struct itimerspec it = {};
    it.it_value.tv_sec = (time_t)(s.fence_deadline / 1000);
    it.it_value.tv_nsec = (long)(s.fence_deadline % 1000) * 1000000;
    return timerfd_settime(s.fence_timer.get(), TFD_TIMER_ABSTIME, &it, nullptr);
}

// Whether the tag may still run: it is not fenced, or the deadline read
// last is ahead, or the fence now holds a later one (the timer moves on
// to it).  Otherwise false, with the reason in *WHY.
bool fence_holds_now(Svd &s, std::string *why) {
    if (s.cfg->fence.empty() || orch_fence_now() < s.fence_deadline)
        return true;
    int64_t d;
    if (fence_holds(s.cfg->fence, &d, why) != 0)
        return false;
    s.fence_deadline = d;
    if (arm_fence(s) != 0) {
        *why = std::string("cannot set the fence's timer: ") + strerror(errno);
        return false;
    }
    return true;
}

// The same, logged once when the tag is fenced.
bool fence_allows(Svd &s) {
    std::string why;
    if (fence_holds_now(s, &why))
        return true;
    syslog(LOG_ERR, "tag %s: fenced: %s; killing its processes", s.cfg->tag.c_str(), why.c_str());
    return false;
}

State on_fence(Svd &s) {
    // Its verdict would come past the deadline, and so might whatever it
    // starts: the whole of it goes (it runs in a session of its own).
    if (s.action != 0)
        kill(-s.action, SIGKILL);
    signal_all(s, SIGKILL, nullptr);
    return tag_alive(s) ? kFenced : kEnded;
}

bool budget_left(Svd &s) {
    if (s.cfg->retries < 0)
        return true;
    if (s.cfg->period > 0) {
        int64_t horizon = now_ms() - (int64_t)s.cfg->period * 1000;
        s.restarts.erase(std::remove_if(s.restarts.begin(), s.restarts.end(),
                                        [horizon](int64_t t) { return t <= horizon; }),
                         s.restarts.end());
    }
    return (long)s.restarts.size() < s.cfg->retries;
}

State restart_now(Svd &s) {
    if (!fence_allows(s))
        return on_fence(s);
    pid_t pid;
    int err = spawn(s.cfg->argv, &pid);
    if (err != 0) {
        syslog(LOG_ERR, "tag %s: cannot restart %s: %s; giving up", s.cfg->tag.c_str(),
               s.cfg->argv[0].c_str(), strerror(err));
        return kEnded;
    }
    int64_t now = now_ms();
    s.command = pid;
    s.last_start = now;
    if (s.count_next)
        s.restarts.push_back(now);
    ++s.restarts_total;
    schedule_scan(s);
    syslog(LOG_NOTICE, "tag %s: restarted, pid %d", s.cfg->tag.c_str(), (int)pid);
    return kRunning;
}

State restart(Svd &s, bool counted, bool throttled) {
    s.count_next = counted;
    int64_t now = now_ms();
    if (throttled && now - s.last_start < kThrottleMs) {
        s.wait_until = s.last_start + kThrottleMs;
        return kWaiting;
    }
    return restart_now(s);
}

// The handlers of kTable; each returns the next state.
State on_all_dead(Svd &s) {
    if (!fence_allows(s))
        return on_fence(s);
    if (budget_left(s))
        return restart(s, true, s.cfg->retries < 0);
    if (s.cfg->action.empty()) {
        syslog(LOG_NOTICE, "tag %s: no restarts left; giving up", s.cfg->tag.c_str());
        return kEnded;
    }
    int err = spawn({s.cfg->action, "failed", s.cfg->tag}, &s.action);
    if (err != 0) {
        s.action = 0;
        syslog(LOG_ERR, "tag %s: cannot run %s: %s; giving up", s.cfg->tag.c_str(),
               s.cfg->action.c_str(), strerror(err));
        return kEnded;
    }
    return kAction;
}

State on_action_ok(Svd &s) {
    s.restarts.clear();
    return restart(s, false, true);
}

State on_action_failed(Svd &s) {
    syslog(LOG_NOTICE, "tag %s: the action program declined a restart; giving up",
           s.cfg->tag.c_str());
    return kEnded;
}

State on_stop_running(Svd &s) {
    return tag_alive(s) ? kStopping : kEnded;
}
State on_stop_idle(Svd &) {
    return kEnded;
}
State on_timer_waiting(Svd &s) {
    return now_ms() >= s.wait_until ? restart_now(s) : kWaiting;
}
State on_end(Svd &) {
    return kEnded;
}

using Handler = State (*)(Svd &);
// Rows: State; columns: Event.  nullptr: the event changes nothing there.
const Handler kTable[kStateCount - 1][kEventCount] = {
    /* running  */ {on_all_dead, nullptr, nullptr, on_stop_running, nullptr, on_fence},
    /* action   */ {nullptr, on_action_ok, on_action_failed, on_stop_idle, nullptr, on_fence},
    /* waiting  */ {nullptr, nullptr, nullptr, on_stop_idle, on_timer_waiting, on_fence},
    /* stopping */ {on_end, nullptr, nullptr, nullptr, nullptr, on_fence},
    /* fenced   */ {on_end, nullptr, nullptr, nullptr, nullptr, nullptr},
};

void fire(Svd &s, Event e) {
    if (s.state == kEnded)
        return;
    Handler h = kTable[s.state][e];
    if (h != nullptr)
        s.state = h(s);
}

// Best effort: a client that went away has no answer to miss.
void send_all(int fd, const std::string &text) {
    (void)orch::send_all(fd, text);
}

void reply(int fd, int code) {
    send_all(fd, std::to_string(code) + "\n");
}

std::string describe(Svd &s) {
    std::vector<pid_t> pids;
    scan(s, &pids);
    std::sort(pids.begin(), pids.end());
    std::string r = "0\ntag\t" + s.cfg->tag + "\nstate\t" + kStateName[s.state] + "\nsupervisor\t" +
                    std::to_string(s.self) + "\nrestarts\t" + std::to_string(s.restarts_total) +
                    "\npids\t";
    for (size_t i = 0; i < pids.size(); ++i)
        r.append(i ? " " : "").append(std::to_string(pids[i]));
    return r + "\ncommand\t" + command_line(s) + "\n";
}

std::vector<std::string> split_tabs(const std::string &line, size_t max_fields) {
    std::vector<std::string> f;
    size_t pos = 0;
    while (f.size() + 1 < max_fields) {
        size_t tab = line.find('\t', pos);
        if (tab == std::string::npos)
            break;
        f.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
    f.push_back(line.substr(pos));
    return f;
}

void handle_request(Svd &s, Fd conn, const std::string &line) {
    if (line == "L") {
        send_all(conn.get(), describe(s));
        return;
    }
    if (line.size() > 2 && line[0] == 'Q' && line[1] == '\t') {
        if (line.compare(2, std::string::npos, s.cfg->tag) != 0)
            return reply(conn.get(), kNotRunning);
        send_all(conn.get(), describe(s));
        return;
    }
    if (line.size() < 2 || (line[0] != 'S' && line[0] != 'K') || line[1] != '\t')
        return reply(conn.get(), kUsage);
    std::vector<std::string> f = split_tabs(line.substr(2), 3);
    long long sig, wait;
    if (f.size() != 3 || parse_int(f[0].c_str(), 0, NSIG - 1, &sig) != 0 ||
        parse_int(f[1].c_str(), -1, INT64_MAX / 1000 - 1, &wait) != 0)
        return reply(conn.get(), kUsage);
    if (f[2] != s.cfg->tag)
        return reply(conn.get(), kNotRunning);

    Waiter w;
    w.deadline = wait >= 0 ? now_ms() + wait * 1000 : INT64_MAX;
    if (line[0] == 'S') {
        syslog(LOG_NOTICE, "tag %s: monitoring stopped", s.cfg->tag.c_str());
        if (sig != 0)
            signal_all(s, (int)sig, nullptr);
        fire(s, kStop);
        // A tag that ended here answers once its files are gone.
        if (wait < 0 && s.state != kEnded)
            return reply(conn.get(), kOk);
        w.whole_tag = true;
    } else {
        if (sig != 0)
            signal_all(s, (int)sig, wait >= 0 ? &w.procs : nullptr);
        if (wait < 0)
            return reply(conn.get(), kOk);
    }
    // At once, so that whoever asked can tell a wait from a supervisor that
    // is stuck.
    reply(conn.get(), kAccepted);
    w.conn = std::move(conn);
    s.waiters.push_back(std::move(w));
}

bool procs_gone(const Waiter &w) {
    for (const Proc &p : w.procs)
        if (proc_alive(p.pid, p.start))
            return false;
    return true;
}

// Answers the waits that are over.
void settle_waiters(Svd &s, int64_t now) {
    for (size_t i = 0; i < s.waiters.size();) {
        Waiter &w = s.waiters[i];
        int code = -1;
        if (w.whole_tag ? s.state == kEnded : procs_gone(w))
            code = kOk;
        else if (now >= w.deadline)
            code = kTimedOut;
        if (code < 0) {
            ++i;
            continue;
        }
        reply(w.conn.get(), code);
        s.waiters.erase(s.waiters.begin() + (long)i);
    }
}

void reap(Svd &s) {
    int st;
    pid_t pid;
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        s.level.erase(pid);
        if (pid == s.command)
            s.command = 0;
        if (pid == s.action) {
            s.action = 0;
            bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
            fire(s, ok ? kActionOk : kActionFailed);
        }
    }
    if ((s.state == kRunning || s.state == kStopping || s.state == kFenced) && !tag_alive(s))
        fire(s, kAllDead);
    // At once, not at the next timer: a restarted command is recorded
    // before this supervisor could be killed without anyone knowing it.
    scan(s, nullptr);
    schedule_scan(s);
}

void read_signals(Svd &s) {
    bool child = false;
    orch::drain_signals(s.sig.get(), [&](uint32_t signo) {
        if (signo == SIGCHLD)
            child = true;
        if (signo == SIGTERM || signo == SIGINT)
            fire(s, kStop);
    });
    if (child)
        reap(s);
}

void accept_clients(Svd &s) {
    for (;;) {
        Fd c(accept4(s.listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!c.ok())
            return;
        if (!orch::peer_trusted(c.get()))
            continue;
        // Told, not just closed: a connection closed without an answer
        // would read as a supervisor that has ended.
        if (s.clients.size() + s.waiters.size() >= kMaxClients) {
            reply(c.get(), kBusy);
            continue;
        }
        Client cl;
        cl.conn = std::move(c);
        cl.since = now_ms();
        s.clients.push_back(std::move(cl));
    }
}

// Reads what client I sent; true when it is done with (answered or dropped).
bool serve_client(Svd &s, Client &c) {
    std::string line;
    orch::LineRead r = orch::read_line(c, kMaxRequest, &line);
    if (r == orch::LineRead::kLine)
        handle_request(s, std::move(c.conn), std::move(line));
    return r != orch::LineRead::kMore;
}

int poll_timeout(const Svd &s, int64_t now) {
    int64_t next = INT64_MAX;
    if (s.state == kWaiting)
        next = std::min(next, s.wait_until);
    if (s.next_scan >= 0)
        next = std::min(next, s.next_scan);
    for (const Waiter &w : s.waiters) {
        next = std::min(next, w.deadline);
        if (!w.whole_tag)
            next = std::min(next, now + kPidPollMs);
    }
    for (const Client &c : s.clients)
        next = std::min(next, c.since + kClientMs);
    if (next == INT64_MAX)
        return -1;
    return (int)std::clamp<int64_t>(next - now, 0, 60000);
}

void run_timers(Svd &s, int64_t now) {
    if (s.state == kWaiting && now >= s.wait_until)
        fire(s, kTimer);
    if (s.next_scan >= 0 && now >= s.next_scan) {
        scan(s, nullptr);
        s.scan_step = std::min(s.scan_step * 2, kScanMaxMs);
        s.next_scan = s.state == kRunning || s.state == kStopping || s.state == kFenced
                          ? now + s.scan_step
                          : -1;
    }
    s.clients.erase(std::remove_if(s.clients.begin(), s.clients.end(),
                                   [now](const Client &c) { return now - c.since > kClientMs; }),
                    s.clients.end());
}

// The fence's timer fired: the deadline read last has come.
void check_fence(Svd &s) {
    uint64_t expirations;
    ssize_t r = read(s.fence_timer.get(), &expirations, sizeof expirations);
    (void)r;
    if (s.state != kFenced && !fence_allows(s))
        fire(s, kFence);
}

void loop(Svd &s) {
    std::vector<struct pollfd> pfd;
    while (s.state != kEnded) {
        int64_t now = now_ms();
        pfd.clear();
        // An unfenced tag has no timer: poll passes over a negative fd.
        pfd.push_back({s.fence_timer.ok() ? s.fence_timer.get() : -1, POLLIN, 0});
        pfd.push_back({s.sig.get(), POLLIN, 0});
        pfd.push_back({s.listen.get(), POLLIN, 0});
        for (const Client &c : s.clients)
            pfd.push_back({c.conn.get(), POLLIN, 0});
        int n = poll(pfd.data(), pfd.size(), poll_timeout(s, now));
        if (n < 0 && errno != EINTR) {
            syslog(LOG_ERR, "tag %s: poll: %s", s.cfg->tag.c_str(), strerror(errno));
            fire(s, kStop);
            continue;
        }
        // The fence first: a death seen in the same round must not restart
        // what the deadline has ended.
        if (pfd[0].revents)
            check_fence(s);
        if (pfd[1].revents)
            read_signals(s);
        // Clients first: their positions in pfd match s.clients until the
        // listener adds more.
        constexpr size_t kFirstClient = 3;
        std::vector<bool> done(s.clients.size(), false);
        for (size_t i = 0; i < done.size(); ++i)
            if (pfd[kFirstClient + i].revents)
                done[i] = serve_client(s, s.clients[i]);
        for (size_t i = done.size(); i-- > 0;)
            if (done[i])
                s.clients.erase(s.clients.begin() + (long)i);
        if (pfd[2].revents)
            accept_clients(s);
        now = now_ms();
        run_timers(s, now);
        if (s.state != kEnded)
            settle_waiters(s, now);
    }
}

}  // namespace

int supervise(const Config &cfg, Fd dir, const TagFiles &files, Fd lock, Fd listen, Fd report,
              Fd fence_timer) {
    Svd s;
    s.cfg = &cfg;
    s.fence_timer = std::move(fence_timer);
    s.fence_deadline = cfg.fence_deadline;
    s.dir = std::move(dir);
    s.files = files;
    s.lock = std::move(lock);
    s.listen = std::move(listen);
    s.self = getpid();

    // Detached from the caller: its terminal, its pipes (someone may read
    // them to the end) and its process group.
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        if (null > 2)
            close(null);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_NAME, kSupervisorName);
    // Linux gives a connecting client the credentials of whoever last
    // called listen(): from here on a client's SO_PEERCRED names this
    // process, not the wardctl that bound the socket, so that a supervisor
    // that stops answering can be told apart and ended (ward_client.cc).
    ::listen(s.listen.get(), kListenBacklog);
    openlog("wardsvd", LOG_PID, LOG_DAEMON);

    s.sig = orch::signal_fd(SIG_SETMASK);
    int flags = fcntl(s.listen.get(), F_GETFL);
    fcntl(s.listen.get(), F_SETFL, flags | O_NONBLOCK);

    int32_t err = s.sig.ok() ? 0 : errno;
    if (err == 0 && !cfg.fence.empty()) {
        // wardctl found the fence holding; it may have passed since.
        std::string why;
        if (arm_fence(s) != 0)
            err = errno;
        else if (!fence_holds_now(s, &why))
            err = kReportFenced;
    }
    if (err == 0)
        err = spawn(cfg.argv, &s.command);
    if (err != 0) {
        s.command = 0;
        unlinkat(s.dir.get(), s.files.sock, 0);
        unlock_tag(s.dir.get(), s.files.lock, &s.lock);
        ssize_t w = write(report.get(), &err, sizeof err);
        (void)w;
        return 1;
    }
    s.last_start = now_ms();
    scan(s, nullptr);
    schedule_scan(s);
    syslog(LOG_NOTICE, "tag %s: started %s, pid %d", cfg.tag.c_str(), cfg.argv[0].c_str(),
           (int)s.command);
    ssize_t w = write(report.get(), &err, sizeof err);
    (void)w;
    report.reset();

    loop(s);

    remove_record(s.dir.get(), s.files.record);
    unlinkat(s.dir.get(), s.files.sock, 0);
    unlock_tag(s.dir.get(), s.files.lock, &s.lock);
    s.listen.reset();
    settle_waiters(s, now_ms());
    syslog(LOG_NOTICE, "tag %s: ended", cfg.tag.c_str());
    closelog();
    return 0;
}

}  // namespace ward
