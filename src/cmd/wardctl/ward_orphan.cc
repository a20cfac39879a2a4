/*
 * wardctl's answers for an orphaned tag: one whose supervisor was killed
 * outright while some of the processes it recorded still live.
 *
 * Nothing here trusts a pid alone: a process counts while it is the one
 * recorded (its start time from /proc matches) or a descendant of one, and
 * signals go through a pidfd opened before that check.  The record is only
 * rewritten or removed by whoever holds the tag's lock, like a supervisor's
 * socket, so that a supervisor that -c starts meanwhile never loses its own
 * record to us.  Signalling needs no lock: two wardctl stopping the same
 * orphans at once both reach them, and the lock then decides which one
 * removes the record.
 *
 * A tag held to the node's fence is held to it here too once its
 * supervisor is gone: whoever asks about it after the deadline (-q, -l,
 * -s, -k, -c) kills what is left of it first.  Nothing else enforces it
 * then; see orphan_fence.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <unordered_set>

#include "ward.h"

namespace ward {

namespace {

constexpr int64_t kPollMs = 20;
constexpr int kSignalPasses = 4;
// How long a fenced orphan's processes may take to die of SIGKILL before
// the answer is given; one that takes longer is still running for it.
constexpr int64_t kFenceKillMs = 1000;

// The tag's lock, when it can be had at once.
class TryLock {
   public:
    TryLock(int dir_fd, const TagFiles &f) : dir_(dir_fd), f_(f) {
        held_ = lock_tag(dir_fd, f.lock, &fd_) == 0;
    }
    ~TryLock() {
        if (held_)
            unlock_tag(dir_, f_.lock, &fd_);
    }
    TryLock(const TryLock &) = delete;
    TryLock &operator=(const TryLock &) = delete;

    bool held() const { return held_; }

   private:
    int dir_;
    const TagFiles &f_;
    Fd fd_;
    bool held_ = false;
};

bool same(const std::vector<Tracked> &a, const std::vector<Tracked> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].pid != b[i].pid || a[i].start != b[i].start)
            return false;
    return true;
}

// Once nothing of the tag lives: the record, and the socket that no
// supervisor serves.  Holding the lock, no supervisor can be starting.
void remove_rest(int dir_fd, const TagFiles &f) {
    remove_record(dir_fd, f.record);
    unlinkat(dir_fd, f.sock, 0);
}

// Keeps the record in step with what lives of the tag: a descendant found
// below a recorded process stays known should that process end first.
// Only with the lock; without it the record is left as it is.
void keep(int dir_fd, const TagFiles &f, const TryLock &lock, Record *rec,
          std::vector<Tracked> procs) {
    std::sort(procs.begin(), procs.end(),
              [](const Tracked &a, const Tracked &b) { return a.pid < b.pid; });
    bool changed = !same(procs, rec->procs);
    rec->procs = std::move(procs);
    if (!lock.held())
        return;
    // Empty from the start, too: a supervisor killed between a death and a
    // restart leaves a record of nothing.
    if (rec->procs.empty()) {
        remove_rest(dir_fd, f);
        return;
    }
    if (!changed)
        return;
    int err = write_record(dir_fd, f.record, *rec);
    if (err != 0)
        fprintf(stderr, "wardctl: cannot write %s: %s\n", f.record, strerror(err));
}

void sleep_ms(int64_t ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// SIG to every process of the tag, again for those forked meanwhile, as a
// supervisor does; the ones it reached in *SENT.
void signal_orphans(Record *rec, int sig, std::vector<Tracked> *sent) {
    std::unordered_set<pid_t> done;
    for (int pass = 0; pass < kSignalPasses; ++pass) {
        std::vector<Tracked> procs = orphan_procs(*rec);
        bool fresh = false;
        for (const Tracked &p : procs) {
            if (!done.insert(p.pid).second)
                continue;
            fresh = true;
            if (proc_signal(p.pid, p.start, sig) == 0)
                sent->push_back(p);
        }
        // Whatever lived is known from here on, even once its parent ended.
        for (const Tracked &p : procs)
            if (std::none_of(rec->procs.begin(), rec->procs.end(),
                             [&p](const Tracked &q) { return q.pid == p.pid; }))
                rec->procs.push_back(p);
        if (!fresh)
            break;
    }
}

std::string pid_list(const std::vector<Tracked> &procs) {
    std::string r;
    for (const Tracked &p : procs)
        r.append(r.empty() ? "" : " ").append(std::to_string(p.pid));
    return r;
}

void log_action(const Record &rec, const char *what, int sig, const std::vector<Tracked> &sent) {
    openlog("wardctl", LOG_PID, LOG_DAEMON);
    syslog(LOG_NOTICE, "tag %s: no supervisor; %s: signal %d sent to %s", rec.tag.c_str(), what,
           sig, sent.empty() ? "no process" : pid_list(sent).c_str());
    closelog();
}

// Waits until DONE holds, or until DEADLINE (now_ms()) has passed.
template <typename Done>
int wait_for(int64_t deadline, Done done) {
    for (;;) {
        if (done())
            return kOk;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return kTimedOut;
        sleep_ms(std::min(left, kPollMs));
    }
}

}  // namespace

bool orphan_fence(Record *rec) {
    int64_t deadline;
    std::string why;
    if (rec->fence.empty() || fence_holds(rec->fence, &deadline, &why) == 0)
        return false;
    std::vector<Tracked> sent;
    signal_orphans(rec, SIGKILL, &sent);
    if (sent.empty())
        return true;
    openlog("wardctl", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "tag %s: no supervisor; fenced: %s; signal %d sent to %s", rec->tag.c_str(),
           why.c_str(), SIGKILL, pid_list(sent).c_str());
    closelog();
    wait_for(now_ms() + kFenceKillMs, [&] {
        return std::none_of(sent.begin(), sent.end(),
                            [](const Tracked &p) { return proc_alive(p.pid, p.start); });
    });
    return true;
}

int orphan_find(int dir_fd, const TagFiles &f, const char *tag, Record *rec,
                std::vector<Tracked> *procs) {
    int rc = read_record(dir_fd, f.record, rec, stderr);
    if (rc == 1)
        return kNotRunning;
    if (rc != 0)
        return kSystemError;
    // Another tag whose name hashed alike: not ours to judge, nor to remove.
    if (tag != nullptr && rec->tag != tag)
        return kNotRunning;
    orphan_fence(rec);
    *procs = orphan_procs(*rec);
    if (procs->empty() || !same(*procs, rec->procs)) {
        TryLock lock(dir_fd, f);
        // A supervisor started meanwhile holds the lock and its own record.
        if (lock.held()) {
            Record now;
            if (read_record(dir_fd, f.record, &now, nullptr) == 0 && now.tag == rec->tag)
                keep(dir_fd, f, lock, &now, orphan_procs(now));
        }
    }
    return procs->empty() ? kNotRunning : kOk;
}

int orphan_stop(int dir_fd, const TagFiles &f, Record rec, int sig, int64_t deadline) {
    TryLock lock(dir_fd, f);
    std::vector<Tracked> sent;
    if (sig != 0) {
        signal_orphans(&rec, sig, &sent);
        log_action(rec, "stopped", sig, sent);
    }
    keep(dir_fd, f, lock, &rec, orphan_procs(rec));
    if (deadline < 0)
        return kOk;
    return wait_for(deadline, [&] {
        keep(dir_fd, f, lock, &rec, orphan_procs(rec));
        return rec.procs.empty();
    });
}

int orphan_signal(int dir_fd, const TagFiles &f, Record rec, int sig, int64_t deadline) {
    TryLock lock(dir_fd, f);
    std::vector<Tracked> sent;
    if (sig != 0) {
        signal_orphans(&rec, sig, &sent);
        log_action(rec, "signalled", sig, sent);
    }
    keep(dir_fd, f, lock, &rec, orphan_procs(rec));
    if (deadline < 0)
        return kOk;
    int rc = wait_for(deadline, [&] {
        return std::none_of(sent.begin(), sent.end(),
                            [](const Tracked &p) { return proc_alive(p.pid, p.start); });
    });
    keep(dir_fd, f, lock, &rec, orphan_procs(rec));
    return rc;
}

}  // namespace ward
