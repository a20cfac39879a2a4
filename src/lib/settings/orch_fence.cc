/*
 * Keeps a deadline in a small text file that counts only for the boot in which it was written.
 * Renewing takes the kernel's boot id, formats the record and renames a finished temporary file
 * over the old one. Reading checks the file's type, owner and mode before it parses the text and
 * compares the boot ids. The formatter and the parser share the same key words, so they change
 * together. Whether the deadline has passed is left to the caller, who compares it with
 * orch_fence_now. Failures return -1, with the reason in errno except from the parser.
 */
#include "orch_fence.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "orch_fd.h"

namespace {

const char kMagic[] = "orch-fence 1\n";
const char kBootKey[] = "boot ";
const char kDeadlineKey[] = "deadline ";
const char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";
// Deadlines are milliseconds since boot: 18 digits are 31 million years.
constexpr size_t kDeadlineDigits = 18;

bool boot_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
}

// Checks the length and the characters, not where the dashes stand. As a newline is refused, an id
// cannot break the line format.
bool boot_valid(const char *s, size_t n) {
    if (n != ORCH_FENCE_BOOT_LEN)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!boot_char(s[i]))
            return false;
    return true;
}

// Reads at most SIZE - 1 bytes of FD into BUF; the length, or -1.  One
// byte more than a fence can hold tells a file that is too long.
ssize_t read_all(int fd, char *buf, size_t size) {
    size_t got = 0;
    // The loop is needed because one read may return less than was asked for; the last byte of the
    // buffer is kept for the terminator.
    while (got + 1 < size) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    buf[got] = '\0';
    return (ssize_t)got;
}

// The boot id as the kernel gives it, read once: it cannot change while
// this process lives.
struct BootId {
    // Either err is 0 and id holds a valid id, or err says why and id is empty.
    char id[ORCH_FENCE_BOOT_LEN + 1] = "";
    int err = 0;
    BootId() {
        orch::Fd fd(open(kBootIdFile, O_RDONLY | O_CLOEXEC));
        char buf[64];
        ssize_t n = fd.ok() ? read_all(fd.get(), buf, sizeof buf) : -1;
        if (n < 0) {
            err = errno;
            return;
        }
        if (n > 0 && buf[n - 1] == '\n')
            --n;
        // An empty file ends here too: n is 0, which is not the length of an id.
        if (!boot_valid(buf, (size_t)n)) {
            err = EBADMSG;
            return;
        }
        memcpy(id, buf, (size_t)n);
        id[n] = '\0';
    }
};

const BootId &boot_id() {
    // Initialized on first use, once even with several threads. A failure is kept as well and is
    // not tried again.
    static const BootId b;
    return b;
}

}  // namespace

extern "C" {

int64_t orch_fence_now(void) {
    struct timespec ts;
    // CLOCK_BOOTTIME also counts time spent suspended and does not move when the wall clock is
    // set.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// BUF must hold ORCH_FENCE_BOOT_LEN + 1 bytes; it is left untouched on failure.
int orch_fence_boot_id(char *buf) {
    const BootId &b = boot_id();
    if (b.err != 0) {
        errno = b.err;
        return -1;
    }
    memcpy(buf, b.id, sizeof b.id);
    return 0;
}

int orch_fence_format(const struct orch_fence_rec *rec, char *buf, size_t size) {
    // strnlen keeps an id without its terminator from being read past the array; its length is
    // then too great and it is refused.
    if (!boot_valid(rec->boot, strnlen(rec->boot, sizeof rec->boot)) || rec->deadline_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    int n = snprintf(buf, size, "%s%s%s\n%s%lld\n", kMagic, kBootKey, rec->boot, kDeadlineKey,
                     (long long)rec->deadline_ms);
    // snprintf returns the length it needed, so a result of SIZE or more means the text was cut.
    // The buffer is emptied so that no partial record is left in it.
    if (n < 0 || (size_t)n >= size) {
        if (size > 0)
            buf[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    return n;
}

int orch_fence_parse(const char *text, size_t len, struct orch_fence_rec *rec) {
    const char *p = text, *end = text + len;
    // Steps over WORD if the text goes on with it, else leaves p where it is. The length is
    // compared first, so TEXT needs no terminator.
    auto take = [&](const char *word) {
        size_t n = strlen(word);
        if ((size_t)(end - p) < n || memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    };
    if (!take(kMagic) || !take(kBootKey))
        return -1;
    const char *boot = p;
    while (p < end && *p != '\n')
        ++p;
    if (p == end || !boot_valid(boot, (size_t)(p - boot)))
        return -1;
    size_t boot_len = (size_t)(p - boot);
    ++p;
    if (!take(kDeadlineKey))
        return -1;
    const char *digits = p;
    int64_t ms = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        // Refuses a 19th digit before it is added. Eighteen nines are below 2^63, so ms cannot
        // overflow.
        if ((size_t)(p - digits) == kDeadlineDigits)
            return -1;
        ms = ms * 10 + (*p - '0');
    }
    // One way to write each deadline, and written whole: the last line has
    // its newline, and nothing follows.
    if (p == digits || (*digits == '0' && p - digits > 1) || p + 1 != end || *p != '\n')
        return -1;
    // Filled in only after every check, so a failed parse leaves REC as it was.
    memcpy(rec->boot, boot, boot_len);
    rec->boot[boot_len] = '\0';
    rec->deadline_ms = ms;
    return 0;
}

int orch_fence_renew(const char *path, int64_t deadline_ms) {
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    struct orch_fence_rec rec;
    if (orch_fence_boot_id(rec.boot) != 0)
        return -1;
    rec.deadline_ms = deadline_ms;
    char text[ORCH_FENCE_TEXT_MAX];
    int len = orch_fence_format(&rec, text, sizeof text);
    if (len < 0)
        return -1;
    char tmp[1024];
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and a reader finds either the old fence or the new one, whole.
    int n = snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
    if (n < 0 || (size_t)n >= sizeof tmp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A name of its own for each writer: orchd and an administrator's
    // wardctl -F may renew at the same moment.  No fsync: the fence is
    // void after a crash anyway, as a new boot has a new boot id.
    orch::Fd fd(mkostemp(tmp, O_CLOEXEC));
    if (!fd.ok())
        return -1;
    int err = 0;
    // A short write sets no errno; clearing it first lets that case be told apart and reported as
    // EIO.
    errno = 0;
    // mkostemp creates the file with mode 0600; other users must be able to read the fence.
    if (fchmod(fd.get(), 0644) != 0)
        err = errno;
    else if (write(fd.get(), text, (size_t)len) != len)
        err = errno != 0 ? errno : EIO;
    // release() keeps the destructor from closing the descriptor a second time. Closing before the
    // rename lets a late write error stop the replacement.
    if (close(fd.release()) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0) {
        // The reason is already saved in err, as unlink may change errno.
        unlink(tmp);
        errno = err;
        return -1;
    }
    return 0;
}

int orch_fence_read(const char *path, int64_t *deadline_ms) {
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, reported as ELOOP.
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    orch::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ELOOP)
            errno = EPERM;
        return -1;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the file checked is the file read even if a
    // renewal replaces it meanwhile.
    if (fstat(fd.get(), &st) != 0)
        return -1;
    // 022 is write permission for group and others: mode 0644 passes, 0664 does not.
    if (!S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & 022) != 0) {
        errno = EPERM;
        return -1;
    }
    char text[ORCH_FENCE_TEXT_MAX + 1];
    ssize_t n = read_all(fd.get(), text, sizeof text);
    if (n < 0)
        return -1;
    struct orch_fence_rec rec;
    // A fence with its terminator fits in ORCH_FENCE_TEXT_MAX, so its text is at least one byte
    // shorter; reading that many bytes means the file is too long. The parser sets no errno, so it
    // is set here.
    if ((size_t)n >= ORCH_FENCE_TEXT_MAX || orch_fence_parse(text, (size_t)n, &rec) != 0) {
        errno = EBADMSG;
        return -1;
    }
    char boot[ORCH_FENCE_BOOT_LEN + 1];
    if (orch_fence_boot_id(boot) != 0)
        return -1;
    // The clock starts again at each boot, so a deadline from another boot means nothing on this
    // one.
    if (strcmp(boot, rec.boot) != 0) {
        errno = ESTALE;
        return -1;
    }
    *deadline_ms = rec.deadline_ms;
    return 0;
}

// Gives the codes the meaning they have for a fence file; others, such as ENOENT, keep the
// system's text.
const char *orch_fence_strerror(int err) {
    switch (err) {
        case EPERM:
            return "not a file that only its owner (this user or root) may write; not trusted";
        case EBADMSG:
            return "not a fence file";
        case ESTALE:
            return "written before this boot";
        case EINVAL:
            return "not an absolute path";
        default:
            return strerror(err);
    }
}
}
