// The process tree as /proc shows it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include <unordered_set>

#include "ward.h"

namespace ward {

namespace {

// Appends the numbers of the file at PATH; 0, or -1 when it cannot be opened.
int read_numbers(const char *path, std::vector<pid_t> *out) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return -1;
    char buf[4096];
    long long cur = -1;
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                cur = (cur < 0 ? 0 : cur * 10) + (buf[i] - '0');
            } else if (cur >= 0) {
                out->push_back((pid_t)cur);
                cur = -1;
            }
        }
    }
    if (cur >= 0)
        out->push_back((pid_t)cur);
    return 0;
}

}  // namespace

int proc_children(pid_t pid, std::vector<pid_t> *out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (d == nullptr)
        return -1;
    // A child forked by another thread is listed under that thread only.
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char file[96];
        snprintf(file, sizeof file, "/proc/%d/task/%.16s/children", (int)pid, e->d_name);
        read_numbers(file, out);
    }
    closedir(d);
    return 0;
}

int proc_stat(pid_t pid, uint64_t *start, char *state, std::string *comm) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return -1;
    char buf[1024];
    ssize_t n;
    do {
        n = read(fd.get(), buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    // The name may hold blanks and parentheses: it ends at the last ')'.
    char *open_paren = strchr(buf, '(');
    char *close_paren = strrchr(buf, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren)
        return -1;
    if (comm != nullptr)
        comm->assign(open_paren + 1, (size_t)(close_paren - open_paren - 1));
    char *p = close_paren + 1;
    // Fields from the state (3rd) on; the start time is the 22nd.
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return -1;
        if (field == 3 && state != nullptr)
            *state = *p;
        if (field == 22 && start != nullptr)
            *start = strtoull(p, nullptr, 10);
        while (*p != ' ' && *p != '\0')
            ++p;
    }
    return 0;
}

bool proc_alive(pid_t pid, uint64_t start) {
    uint64_t s = 0;
    char state = 0;
    if (proc_stat(pid, &s, &state, nullptr) != 0)
        return false;
    return s == start && state != 'Z' && state != 'X';
}

int proc_signal(pid_t pid, uint64_t start, int sig) {
    // The descriptor is taken before the start time is checked: if the
    // check then finds the process that had START, that process already
    // held the pid when the descriptor was opened, so the signal reaches it
    // even should it die and its pid be reused in between.
    Fd pfd((int)syscall(SYS_pidfd_open, pid, 0));
    if (!pfd.ok() && errno != ENOSYS)
        return -1;
    if (!proc_alive(pid, start)) {
        errno = ESRCH;
        return -1;
    }
    if (!pfd.ok())
        return kill(pid, sig);
    return (int)syscall(SYS_pidfd_send_signal, pfd.get(), sig, nullptr, 0);
}

std::vector<Tracked> orphan_procs(const Record &rec) {
    std::vector<Tracked> out, queue;
    std::unordered_set<pid_t> seen;
    for (const Tracked &t : rec.procs) {
        uint64_t start;
        char state;
        std::string comm;
        // Recorded in the instant before it named itself, a supervisor
        // started from inside the tag is still none of the tag's.
        if (proc_stat(t.pid, &start, &state, &comm) == 0 && start == t.start && state != 'Z' &&
            state != 'X' && comm != kSupervisorName)
            queue.push_back(t);
    }
    std::vector<pid_t> kids;
    for (size_t i = 0; i < queue.size(); ++i) {
        Tracked t = queue[i];
        if (!seen.insert(t.pid).second)
            continue;
        out.push_back(t);
        if (rec.level >= 0 && t.level >= rec.level)
            continue;
        kids.clear();
        // Children read from a pid that was reused meanwhile are not ours.
        if (proc_children(t.pid, &kids) != 0 || !proc_alive(t.pid, t.start))
            continue;
        for (pid_t k : kids) {
            uint64_t start;
            char state;
            std::string comm;
            if (proc_stat(k, &start, &state, &comm) != 0 || state == 'Z' || state == 'X' ||
                comm == kSupervisorName)
                continue;
            queue.push_back({k, start, t.level + 1});
        }
    }
    return out;
}

}  // namespace ward
