// Names, paths, locks and parsing shared by wardctl and its supervisors.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include "orch_settings.h"
#include "ward.h"

namespace ward {

// Milliseconds on the monotonic clock, so setting the wall clock doesn't disturb an interval; the
// value itself is no date.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Returns 0 and writes *out only when the whole string is a decimal number within min..max; "12x"
// leaves end at 'x' and fails. Leading blanks are refused up front because strtoll would skip
// them.
int parse_int(const char *s, long long min, long long max, long long *out) {
    if (s == nullptr || *s == '\0' || isspace((unsigned char)*s))
        return -1;
    // strtoll reports overflow through errno but doesn't clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return -1;
    *out = v;
    return 0;
}

// Tries a number first, then a name in any case with or without SIG: "15", "term" and "SIGTERM"
// all give 15. Real-time signals can be given by number only, since the name search stops below
// SIGRTMIN.
int parse_signal(const char *s) {
    long long n;
    if (parse_int(s, 1, NSIG - 1, &n) == 0)
        return (int)n;
    if (s == nullptr)
        return -1;
    if (strncasecmp(s, "SIG", 3) == 0)
        s += 3;
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        const char *name = sigabbrev_np(sig);
        if (name != nullptr && strcasecmp(name, s) == 0)
            return sig;
    }
    return -1;
}

bool tag_valid(const char *tag) {
    // Looking one byte past the limit is enough to tell an overlong tag from one of exactly
    // kTagMax bytes.
    size_t n = strnlen(tag, kTagMax + 1);
    if (n == 0 || n > kTagMax)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, because a UTF-8 byte could be negative as a plain char and be taken for a
        // control character.
        unsigned char c = (unsigned char)tag[i];
        // '/' would leave the socket directory; control characters would
        // break the one-line protocol and the listing.
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

void tag_files(const char *tag, TagFiles *out) {
    size_t n = strlen(tag);
    // A short tag names its files directly: "web" gives web.sock, web.lock and web.pids. One
    // starting with '#' is hashed, so it can't claim a long tag's file names.
    if (n <= kDirectNameMax && strcmp(tag, ".") != 0 && strcmp(tag, "..") != 0 && tag[0] != '#') {
        snprintf(out->sock, sizeof out->sock, "%s.sock", tag);
        snprintf(out->lock, sizeof out->lock, "%s.lock", tag);
        snprintf(out->record, sizeof out->record, "%s.pids", tag);
        return;
    }
    // FNV-1a: a collision of two long tags shows up as the supervisor
    // answering for another tag, which every request checks.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= (unsigned char)tag[i];
        h *= 1099511628211ull;
    }
    snprintf(out->sock, sizeof out->sock, "#%016llx.sock", (unsigned long long)h);
    snprintf(out->lock, sizeof out->lock, "#%016llx.lock", (unsigned long long)h);
    snprintf(out->record, sizeof out->record, "#%016llx.pids", (unsigned long long)h);
}

namespace {

// mkdir -p, the last component with LAST_MODE.
int make_dirs(const char *path, mode_t last_mode) {
    char buf[PATH_MAX];
    size_t n = strlen(path);
    if (n >= sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, path, n + 1);
    // Starts at 1 to keep the leading slash and runs to n so that the terminator ends the last
    // component: "/a/b" makes "/a" with 0755, then "/a/b" with last_mode.
    for (size_t i = 1; i <= n; ++i) {
        if (buf[i] != '/' && buf[i] != '\0')
            continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, saved == '\0' ? last_mode : 0755) != 0 && errno != EEXIST)
            return -1;
        buf[i] = saved;
    }
    return 0;
}

}  // namespace

// Returns 0 with the directory in *out, 1 without a message when it doesn't exist and create is
// false, and -1 after printing the reason.
int ward_dir(bool create, Fd *out) {
    char run[PATH_MAX], dir[PATH_MAX];
    if (orch_path(run, sizeof run, "/var/run/orch") != 0 ||
        snprintf(dir, sizeof dir, "%s/ward", run) >= (int)sizeof dir) {
        fprintf(stderr, "wardctl: ORCH_ROOT is too long\n");
        return -1;
    }
    if (create && (make_dirs(run, 0700) != 0 || (mkdir(dir, 0700) != 0 && errno != EEXIST))) {
        fprintf(stderr, "wardctl: cannot create %s: %s\n", dir, strerror(errno));
        return -1;
    }
    Fd fd(open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT && !create)
            return 1;
        fprintf(stderr, "wardctl: cannot open %s: %s\n", dir, strerror(errno));
        return -1;
    }
    struct stat st;
    // Checks the opened descriptor, not the path, so the directory examined is the one handed out.
    // Mode 0750 leaves 050 under the mask and is refused.
    if (fstat(fd.get(), &st) != 0) {
        fprintf(stderr, "wardctl: cannot stat %s: %s\n", dir, strerror(errno));
        return -1;
    }
    // Another user's directory, or one others can enter, could hand us
    // sockets that are not our supervisors'.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        fprintf(stderr, "wardctl: %s must be a 0700 directory owned by uid %u\n", dir,
                (unsigned)geteuid());
        return -1;
    }
    *out = std::move(fd);
    return 0;
}

int sock_addr(int dir_fd, const char *name, struct sockaddr_un *sa, socklen_t *len) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // Going through the descriptor keeps a long ORCH_ROOT out of the small sun_path field. The
    // address works only in this process and while dir_fd stays open.
    int n = snprintf(sa->sun_path, sizeof sa->sun_path, "/proc/self/fd/%d/%s", dir_fd, name);
    if (n < 0 || (size_t)n >= sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + (size_t)n + 1);
    return 0;
}

// Never waits for the holder: 0 means locked with the descriptor in *out, 1 held elsewhere, -1 an
// error.
int lock_tag(int dir_fd, const char *lock_name, Fd *out) {
    for (;;) {
        Fd fd(openat(dir_fd, lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.ok())
            return -1;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? 1 : -1;
        // The previous holder may have removed the file between our open
        // and our lock; a lock on a removed file guards nothing.
        struct stat held, now;
        if (fstat(fd.get(), &held) != 0)
            return -1;
        // A missing name or another inode means the locked file was removed, so the loop starts
        // over with the current one.
        if (fstatat(dir_fd, lock_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
            *out = std::move(fd);
            return 0;
        }
    }
}

void unlock_tag(int dir_fd, const char *lock_name, Fd *lock) {
    // Remove while still holding the lock: after a release, another process could lock this file
    // and lose its name to our unlink, letting a third lock a new one.
    unlinkat(dir_fd, lock_name, 0);
    lock->reset();
}

void close_from(int first) {
    if (syscall(SYS_close_range, (unsigned)first, ~0u, 0) == 0)
        return;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    // Collected first, since closing during the scan would change the directory being read. The
    // scan's own descriptor is left out because closedir closes it.
    std::vector<int> fds;
    while (struct dirent *e = readdir(d)) {
        long long n;
        if (parse_int(e->d_name, first, INT_MAX, &n) == 0 && n != dirfd(d))
            fds.push_back((int)n);
    }
    closedir(d);
    for (int fd : fds)
        close(fd);
}

}  // namespace ward
