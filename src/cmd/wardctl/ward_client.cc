// wardctl's side: starting a supervisor and talking to running ones, or,
// for a tag whose supervisor is gone, to what is left of it (ward_orphan.cc).
//
// A supervisor is only taken for gone when nobody serves its socket, or
// when it closed a connection without an answer and its lock is free: a
// lock holder that closes, stays silent or says it is busy lives, and
// acting on its tag from the record would stop processes that it then
// restarts.  One that does not even acknowledge a stop is stuck: the stop
// ends it, when it is sure to be the tag's supervisor, and goes on from the
// record as for a supervisor killed outright.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>

#include "orch_settings.h"
#include "ward.h"

namespace ward {

namespace {

// How long a supervisor may take to answer, beyond any wait asked for; a
// request that waits is acknowledged within it.
constexpr int64_t kReplyMs = 10000;
// A busy supervisor is asked again after a pause that doubles from the
// first to the last, for as long as kReplyMs from the first request.
constexpr int64_t kBusyFirstMs = 20;
constexpr int64_t kBusyMaxMs = 500;
// A supervisor that ended closes its connections as it exits: its lock
// goes with it, but may go a moment after.
constexpr int64_t kLockGraceMs = 1000;
// How long a supervisor killed for not answering may take to end.
constexpr int64_t kKillMs = 5000;
constexpr int64_t kPollMs = 20;

struct Reply {
    int code = kSystemError;
    std::map<std::string, std::string> fields;
};

// What asking a supervisor came to.
enum class Asked {
    kAnswer,  // the reply is in
    kGone,    // no supervisor serves the tag
    kSilent,  // one serves it and acknowledged nothing within kReplyMs
    kBusy,    // it serves kMaxClients already
    kFailed,  // after a message
};

void parse_reply(const std::string &text, Reply *r) {
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (first) {
            long long code;
            r->code = parse_int(line.c_str(), 0, 255, &code) == 0 ? (int)code : kSystemError;
            first = false;
            continue;
        }
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            r->fields[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

void sleep_ms(int64_t ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Removes a socket that no supervisor serves; only the lock's holder may.
// True when the lock was free, that is when no supervisor holds the tag.
bool clean_stale(int dir_fd, const TagFiles &f) {
    Fd lock;
    if (lock_tag(dir_fd, f.lock, &lock) != 0)
        return false;
    unlinkat(dir_fd, f.sock, 0);
    unlock_tag(dir_fd, f.lock, &lock);
    return true;
}

// A connection closed without an answer: the supervisor has ended (as
// asked, or killed) once the tag's lock is free.  Held, its holder lives.
Asked closed_unanswered(int dir_fd, const TagFiles &f) {
    int64_t until = now_ms() + kLockGraceMs;
    while (!clean_stale(dir_fd, f)) {
        if (now_ms() >= until) {
            fprintf(stderr, "wardctl: the supervisor of %s closed the connection unanswered\n",
                    f.sock);
            return Asked::kFailed;
        }
        sleep_ms(kPollMs);
    }
    return Asked::kGone;
}

// The process at the other end: for a supervisor's socket, the supervisor.
pid_t peer_pid(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return 0;
    return cred.pid;
}

// One request to the supervisor behind F, and its whole reply into R.
// *PEER gets the pid of the process serving the socket.
Asked ask_once(int dir_fd, const TagFiles &f, const std::string &req, int64_t wait_ms, Reply *r,
               pid_t *peer) {
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa;
    socklen_t len;
    if (!sock.ok() || sock_addr(dir_fd, f.sock, &sa, &len) != 0) {
        fprintf(stderr, "wardctl: socket: %s\n", strerror(errno));
        return Asked::kFailed;
    }
    // A supervisor that accepts nothing fills its backlog, and a connect
    // would then wait for a place in it for ever.
    struct timeval tv = {(time_t)(kReplyMs / 1000), 0};
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do {
        rc = connect(sock.get(), (struct sockaddr *)&sa, len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == ENOENT)
            return Asked::kGone;
        if (errno == ECONNREFUSED) {
            clean_stale(dir_fd, f);
            return Asked::kGone;
        }
        if (errno == EAGAIN) {
            fprintf(stderr, "wardctl: the supervisor of %s accepts no connection\n", f.sock);
            return Asked::kFailed;
        }
        fprintf(stderr, "wardctl: cannot reach %s: %s\n", f.sock, strerror(errno));
        return Asked::kFailed;
    }
    if (!orch::peer_trusted(sock.get())) {
        fprintf(stderr, "wardctl: %s is served by another user\n", f.sock);
        return Asked::kFailed;
    }
    *peer = peer_pid(sock.get());
    std::string line = req + "\n";
    if (send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) {
        // Closed between our connect and our request.
        return closed_unanswered(dir_fd, f);
    }
    int64_t sent = now_ms();
    int64_t ack_by = sent + kReplyMs;
    int64_t deadline =
        wait_ms > INT64_MAX - kReplyMs - sent ? INT64_MAX : sent + wait_ms + kReplyMs;
    const std::string accepted = std::to_string(kAccepted) + "\n",
                      busy = std::to_string(kBusy) + "\n";
    bool acked = false;
    std::string text;
    for (;;) {
        // Until the first line is in, only the reply limit counts: a
        // request that waits is acknowledged at once.
        bool first_line = text.find('\n') != std::string::npos;
        int64_t left = (acked || first_line ? deadline : ack_by) - now_ms();
        if (left <= 0) {
            if (!acked && text.empty())
                return Asked::kSilent;
            fprintf(stderr, "wardctl: no answer from the supervisor of %s\n", f.sock);
            return Asked::kFailed;
        }
        struct pollfd p = {sock.get(), POLLIN, 0};
        int n = poll(&p, 1, (int)std::min<int64_t>(left, 60000));
        if (n < 0 && errno != EINTR)
            return Asked::kFailed;
        if (n <= 0)
            continue;
        char buf[4096];
        ssize_t got = recv(sock.get(), buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, (size_t)got);
        if (!acked && text.compare(0, accepted.size(), accepted) == 0) {
            acked = true;
            text.erase(0, accepted.size());
        }
        if (!acked && text == busy)
            return Asked::kBusy;
        if (text.size() > (1u << 20))
            break;
    }
    if (text.empty())
        return closed_unanswered(dir_fd, f);
    parse_reply(text, r);
    return Asked::kAnswer;
}

// Asks, and asks a busy supervisor again while the reply limit allows.
Asked ask(int dir_fd, const TagFiles &f, const std::string &req, int64_t wait_ms, Reply *r,
          pid_t *peer) {
    int64_t until = now_ms() + kReplyMs;
    int64_t pause = kBusyFirstMs;
    for (;;) {
        Asked a = ask_once(dir_fd, f, req, wait_ms, r, peer);
        if (a != Asked::kBusy)
            return a;
        if (now_ms() + pause > until) {
            fprintf(stderr, "wardctl: the supervisor of %s is busy\n", f.sock);
            return Asked::kFailed;
        }
        sleep_ms(pause);
        pause = std::min(pause * 2, kBusyMaxMs);
    }
}

// Whether PID has the file NAME of DIR_FD open.
bool holds_file(pid_t pid, int dir_fd, const char *name) {
    struct stat want;
    if (fstatat(dir_fd, name, &want, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR *d = opendir(path);
    if (d == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0 &&
            st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Ends the supervisor PID, which serves the tag of F but acknowledged
// nothing, so that a stop can go on from the record.  Only a process that
// is, all the while, a supervisor with the tag's lock open is killed, and
// it is waited for: nothing of it may restart the tag behind the stop.
// 0, or -1 after a message.
int end_stuck(int dir_fd, const TagFiles &f, const char *tag, pid_t pid) {
    // The descriptor first: should the checks then find it alive, they read
    // the process it names, and the signal reaches that one.
    Fd pfd(pid > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1);
    std::string comm;
    char state = 0;
    bool is_it = pfd.ok() && proc_stat(pid, nullptr, &state, &comm) == 0 &&
                 comm == kSupervisorName && state != 'Z' && state != 'X' &&
                 holds_file(pid, dir_fd, f.lock) &&
                 syscall(SYS_pidfd_send_signal, pfd.get(), 0, nullptr, 0) == 0;
    if (!is_it) {
        fprintf(stderr,
                "wardctl: no answer from the supervisor of %s, and pid %d is not known to be it\n",
                tag, (int)pid);
        return -1;
    }
    if (syscall(SYS_pidfd_send_signal, pfd.get(), SIGKILL, nullptr, 0) != 0) {
        fprintf(stderr, "wardctl: cannot end the supervisor %d of %s: %s\n", (int)pid, tag,
                strerror(errno));
        return -1;
    }
    openlog("wardctl", LOG_PID, LOG_DAEMON);
    syslog(LOG_WARNING, "tag %s: supervisor %d gave no answer within %d s; killed to stop the tag",
           tag, (int)pid, (int)(kReplyMs / 1000));
    closelog();
    fprintf(stderr, "wardctl: no answer from the supervisor %d of %s; ended it\n", (int)pid, tag);
    int64_t until = now_ms() + kKillMs;
    for (;;) {
        struct pollfd p = {pfd.get(), POLLIN, 0};
        int64_t left = until - now_ms();
        if (left <= 0)
            break;
        if (poll(&p, 1, (int)left) > 0 && (p.revents & POLLIN) != 0)
            break;
    }
    // Its end releases the lock: free, nothing of it runs any more.
    while (!clean_stale(dir_fd, f)) {
        if (now_ms() >= until) {
            fprintf(stderr, "wardctl: the supervisor %d of %s does not end\n", (int)pid, tag);
            return -1;
        }
        sleep_ms(kPollMs);
    }
    return 0;
}

// The directory, or the status to exit with when it is unusable or absent.
int open_dir(Fd *dir) {
    int rc = ward_dir(false, dir);
    return rc == 0 ? kOk : rc == 1 ? kNotRunning : kSystemError;
}

// Whether the record in F is of TAG and holds it to a fence that has
// passed: its supervisor, silent, enforces nothing.
bool record_fence_passed(int dir_fd, const TagFiles &f, const char *tag) {
    Record rec;
    int64_t deadline;
    std::string why;
    return read_record(dir_fd, f.record, &rec, nullptr) == 0 && rec.tag == tag &&
           !rec.fence.empty() && fence_holds(rec.fence, &deadline, &why) != 0;
}

// The supervisor's answer; when none answers for the tag, ORPHAN's for what
// is left of it, if anything is.  With END_STUCK a supervisor that
// acknowledges nothing is ended first (for -s), and so is one whose tag's
// fence has passed, which it is not there to enforce; otherwise the tag
// cannot be told about.
template <typename Orphan>
int ask_tag(const char *tag, const std::string &req, int64_t wait_ms, Reply *r, Orphan orphan,
            bool end_stuck_one = false) {
    Fd dir;
    int rc = open_dir(&dir);
    if (rc != kOk)
        return rc;
    TagFiles f;
    tag_files(tag, &f);
    pid_t peer = 0;
    Asked a = ask(dir.get(), f, req, wait_ms, r, &peer);
    if (a == Asked::kSilent) {
        if (!end_stuck_one && !record_fence_passed(dir.get(), f, tag)) {
            fprintf(stderr, "wardctl: no answer from the supervisor of %s\n", tag);
            return kSystemError;
        }
        if (end_stuck(dir.get(), f, tag, peer) != 0)
            return kSystemError;
        a = Asked::kGone;
    }
    if (a != Asked::kAnswer && a != Asked::kGone)
        return kSystemError;
    rc = a == Asked::kAnswer ? r->code : kNotRunning;
    if (rc != kNotRunning)
        return rc;
    Record rec;
    std::vector<Tracked> procs;
    rc = orphan_find(dir.get(), f, tag, &rec, &procs);
    return rc != kOk ? rc : orphan(dir.get(), f, std::move(rec), procs);
}

// An orphaned tag's row, as a supervisor would have answered -l.
void orphan_row(const Record &rec, std::vector<Tracked> procs, Reply *r) {
    std::sort(procs.begin(), procs.end(),
              [](const Tracked &a, const Tracked &b) { return a.pid < b.pid; });
    std::string pids;
    for (const Tracked &p : procs)
        pids.append(pids.empty() ? "" : " ").append(std::to_string(p.pid));
    r->code = kOk;
    r->fields = {
        {"tag", rec.tag},    {"state", "orphaned"}, {"restarts", std::to_string(rec.restarts)},
        {"supervisor", "-"}, {"pids", pids},        {"command", rec.command}};
}

void print_row(const Reply &r) {
    auto get = [&r](const char *k) {
        auto it = r.fields.find(k);
        return it == r.fields.end() ? std::string() : it->second;
    };
    printf("%s\t%s\t%s\t%s\t%s\t%s\n", get("tag").c_str(), get("state").c_str(),
           get("restarts").c_str(), get("supervisor").c_str(), get("pids").c_str(),
           get("command").c_str());
}

const char kHeader[] = "TAG\tSTATE\tRESTARTS\tSUPERVISOR\tPIDS\tCOMMAND\n";

int64_t wait_ms(long long secs) {
    return secs < 0 ? 0 : secs * 1000;
}

int control(char op, const char *tag, int sig, long long wait_secs) {
    char req[64];
    snprintf(req, sizeof req, "%c\t%d\t%lld\t", op, sig, wait_secs);
    Reply r;
    // One wait in all: a supervisor killed while it waited leaves the rest
    // of it to the orphans' stop, not a second wait as long.
    int64_t deadline = -1;
    if (wait_secs >= 0)
        deadline = wait_ms(wait_secs) > INT64_MAX / 2 ? INT64_MAX : now_ms() + wait_ms(wait_secs);
    int rc = ask_tag(
        tag, std::string(req) + tag, wait_ms(wait_secs), &r,
        [&](int dir_fd, const TagFiles &f, Record rec, const std::vector<Tracked> &) {
            return op == 'S' ? orphan_stop(dir_fd, f, std::move(rec), sig, deadline)
                             : orphan_signal(dir_fd, f, std::move(rec), sig, deadline);
        },
        op == 'S');
    if (rc == kNotRunning)
        fprintf(stderr, "wardctl: no such tag: %s\n", tag);
    if (rc == kTimedOut)
        fprintf(stderr, "wardctl: %s: processes still running after %lld seconds\n", tag,
                wait_secs);
    return rc;
}

}  // namespace

int query_tag(const char *tag) {
    Reply r;
    return ask_tag(tag, std::string("Q\t") + tag, 0, &r,
                   [](int, const TagFiles &, Record, const std::vector<Tracked> &) { return kOk; });
}

int stop_tag(const char *tag, int sig, long long wait_secs) {
    return control('S', tag, sig, wait_secs);
}

int signal_tag(const char *tag, int sig, long long wait_secs) {
    return control('K', tag, sig, wait_secs);
}

int list_tags(const char *tag) {
    if (tag != nullptr) {
        Reply r;
        int rc =
            ask_tag(tag, std::string("Q\t") + tag, 0, &r,
                    [&r](int, const TagFiles &, Record rec, const std::vector<Tracked> &procs) {
                        orphan_row(rec, procs, &r);
                        return kOk;
                    });
        if (rc != kOk) {
            if (rc == kNotRunning)
                fprintf(stderr, "wardctl: no such tag: %s\n", tag);
            return rc;
        }
        fputs(kHeader, stdout);
        print_row(r);
        return kOk;
    }
    Fd dir;
    int rc = open_dir(&dir);
    if (rc == kNotRunning) {
        fputs(kHeader, stdout);
        return kOk;
    }
    if (rc != kOk)
        return rc;
    DIR *d = fdopendir(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d == nullptr) {
        fprintf(stderr, "wardctl: cannot list the tags: %s\n", strerror(errno));
        return kSystemError;
    }
    // A tag shows as its socket, or as its record once its supervisor is
    // gone: each name once, whichever file it was found by.
    std::set<std::string> names;
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // Longer names are none of ours.
        if (n <= 5 || n >= sizeof(TagFiles::sock) ||
            (strcmp(e->d_name + n - 5, ".sock") != 0 && strcmp(e->d_name + n - 5, ".pids") != 0))
            continue;
        names.insert(std::string(e->d_name, n - 5));
    }
    closedir(d);
    std::vector<Reply> rows;
    for (const std::string &name : names) {
        TagFiles f;
        snprintf(f.sock, sizeof f.sock, "%s.sock", name.c_str());
        snprintf(f.lock, sizeof f.lock, "%s.lock", name.c_str());
        snprintf(f.record, sizeof f.record, "%s.pids", name.c_str());
        Reply r;
        pid_t peer = 0;
        Asked got = ask(dir.get(), f, "L", 0, &r, &peer);
        if (got == Asked::kAnswer && r.code == kOk) {
            rows.push_back(std::move(r));
            continue;
        }
        if (got == Asked::kSilent)
            fprintf(stderr, "wardctl: no answer from the supervisor of %s\n", f.sock);
        if (got != Asked::kGone)
            continue;
        Record rec;
        std::vector<Tracked> procs;
        if (orphan_find(dir.get(), f, nullptr, &rec, &procs) == kOk) {
            orphan_row(rec, procs, &r);
            rows.push_back(std::move(r));
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Reply &a, const Reply &b) {
        return a.fields.at("tag") < b.fields.at("tag");
    });
    fputs(kHeader, stdout);
    for (const Reply &r : rows)
        print_row(r);
    return kOk;
}

namespace {

// A tag started while ORCH_FENCE names the node's fence is held to it:
// none starts once it has passed or when it cannot be read.  The timer
// for the supervisor is made here, where a failure can still be told.
int take_fence(Config *cfg, Fd *timer) {
    const char *path = orch_fence_path();
    if (path[0] == '\0')
        return kOk;
    cfg->fence = path;
    std::string why;
    if (fence_holds(cfg->fence, &cfg->fence_deadline, &why) != 0) {
        fprintf(stderr, "wardctl: tag %s not started: %s\n", cfg->tag.c_str(), why.c_str());
        return kFenced;
    }
    timer->reset(timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer->ok()) {
        fprintf(stderr, "wardctl: timerfd: %s\n", strerror(errno));
        return kSystemError;
    }
    return kOk;
}

}  // namespace

int start_tag(const Config &config) {
    // The supervisor and the command live on long after us: whatever else
    // the caller left open (pipes it reads to the end) must not go with them.
    close_from(3);
    Config cfg = config;
    Fd timer;
    int rc = take_fence(&cfg, &timer);
    if (rc != kOk)
        return rc;
    Fd dir;
    if (ward_dir(true, &dir) != 0)
        return kSystemError;
    TagFiles f;
    tag_files(cfg.tag.c_str(), &f);
    Fd lock;
    rc = lock_tag(dir.get(), f.lock, &lock);
    if (rc == 1) {
        fprintf(stderr, "wardctl: tag %s already exists\n", cfg.tag.c_str());
        return kExists;
    }
    if (rc != 0) {
        fprintf(stderr, "wardctl: cannot lock %s: %s\n", f.lock, strerror(errno));
        return kSystemError;
    }
    // A supervisor killed outright leaves its processes running: while any
    // lives, the tag is theirs, and a second server must not start beside
    // the first.  A record whose processes are all gone is stale.
    Record rec;
    rc = read_record(dir.get(), f.record, &rec, stderr);
    if (rc < 0) {
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    if (rc == 0)
        orphan_fence(&rec);
    if (rc == 0 && !orphan_procs(rec).empty()) {
        fprintf(stderr, "wardctl: tag %s already exists (orphaned: its supervisor is gone)\n",
                cfg.tag.c_str());
        unlock_tag(dir.get(), f.lock, &lock);
        return kExists;
    }
    remove_record(dir.get(), f.record);
    // Holding the lock, any socket there is a dead supervisor's.
    unlinkat(dir.get(), f.sock, 0);
    Fd lsn(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa;
    socklen_t len;
    if (!lsn.ok() || sock_addr(dir.get(), f.sock, &sa, &len) != 0 ||
        bind(lsn.get(), (struct sockaddr *)&sa, len) != 0 ||
        listen(lsn.get(), kListenBacklog) != 0) {
        fprintf(stderr, "wardctl: cannot serve %s: %s\n", f.sock, strerror(errno));
        unlinkat(dir.get(), f.sock, 0);
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fprintf(stderr, "wardctl: pipe: %s\n", strerror(errno));
        unlinkat(dir.get(), f.sock, 0);
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    Fd rd(p[0]), wr(p[1]);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "wardctl: fork: %s\n", strerror(errno));
        unlinkat(dir.get(), f.sock, 0);
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    if (pid == 0) {
        rd.reset();
        exit(supervise(cfg, std::move(dir), f, std::move(lock), std::move(lsn), std::move(wr),
                       std::move(timer)));
    }
    // The lock stays with the supervisor: it shares the open file.
    wr.reset();
    int32_t err = 0;
    ssize_t n;
    do {
        n = read(rd.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof err) {
        fprintf(stderr, "wardctl: the supervisor of %s failed to start\n", cfg.tag.c_str());
        return kSystemError;
    }
    if (err == kReportFenced) {
        fprintf(stderr, "wardctl: tag %s not started: the fence %s passed meanwhile\n",
                cfg.tag.c_str(), cfg.fence.c_str());
        return kFenced;
    }
    if (err != 0) {
        fprintf(stderr, "wardctl: cannot run %s: %s\n", cfg.argv[0].c_str(), strerror(err));
        return kCannotStart;
    }
    return kOk;
}

}  // namespace ward
