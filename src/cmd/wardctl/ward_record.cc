/*
 * A tag's record: the processes its supervisor tracks, kept beside the
 * tag's socket and lock.  A supervisor killed outright takes its socket's
 * answers with it, but not its processes; the record is how wardctl still
 * finds them, so that a server whose supervisor crashed can be queried and
 * stopped instead of running on with no tag.
 *
 * The text, one field per line, fields separated by tabs:
 *   ward-record 1
 *   tag<TAB>TAG
 *   level<TAB>LEVEL              the tag's depth (-1: all descendants)
 *   restarts<TAB>N
 *   command<TAB>COMMAND          as -l shows it
 *   fence<TAB>PATH               the node's fence the tag is held to, for
 *                                wardctl to hold it once the supervisor
 *                                is gone (only for a fenced tag)
 *   proc<TAB>PID<TAB>START<TAB>LEVEL   one per process, START from
 *                                /proc/PID/stat, so that a pid reused by
 *                                another process is never taken for it
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "ward.h"

namespace ward {

namespace {

const char kMagic[] = "ward-record 1";
// A tag and a command line are bounded by wardctl's command line; a record
// far beyond what a supervisor could write is none of ours.
constexpr size_t kRecordMax = 1 << 20;

std::string tmp_name(const char *name) {
    return std::string(name) + ".new";
}

int parse_u64(const std::string &s, uint64_t *out) {
    if (s.empty() || s.size() > 20)
        return -1;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        uint64_t d = (uint64_t)(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    *out = v;
    return 0;
}

}  // namespace

std::string format_record(const Record &rec) {
    std::string t = kMagic;
    t += "\ntag\t" + rec.tag + "\nlevel\t" + std::to_string(rec.level) + "\nrestarts\t" +
         std::to_string(rec.restarts) + "\ncommand\t" + rec.command + "\n";
    if (!rec.fence.empty())
        t += "fence\t" + rec.fence + "\n";
    for (const Tracked &p : rec.procs)
        t += "proc\t" + std::to_string(p.pid) + "\t" + std::to_string(p.start) + "\t" +
             std::to_string(p.level) + "\n";
    return t;
}

int parse_record(const std::string &text, Record *rec) {
    Record r;
    size_t pos = 0;
    bool first = true, have_tag = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Written whole and renamed into place: a last line without its
        // newline is not one of ours.
        if (nl == std::string::npos)
            return -1;
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (first) {
            if (line != kMagic)
                return -1;
            first = false;
            continue;
        }
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            return -1;
        std::string key = line.substr(0, tab), val = line.substr(tab + 1);
        long long n;
        if (key == "tag") {
            if (!tag_valid(val.c_str()) || val.size() != strlen(val.c_str()))
                return -1;
            r.tag = val;
            have_tag = true;
        } else if (key == "level") {
            if (parse_int(val.c_str(), -1, 1000000, &n) != 0)
                return -1;
            r.level = (int)n;
        } else if (key == "restarts") {
            if (parse_int(val.c_str(), 0, INT64_MAX, &n) != 0)
                return -1;
            r.restarts = (long)n;
        } else if (key == "command") {
            r.command = val;
        } else if (key == "fence") {
            if (!fence_path_valid(val) || !r.fence.empty())
                return -1;
            r.fence = val;
        } else if (key == "proc") {
            size_t t2 = val.find('\t'), t3 = t2 == std::string::npos ? t2 : val.find('\t', t2 + 1);
            if (t3 == std::string::npos)
                return -1;
            long long pid, lv;
            uint64_t start;
            if (parse_int(val.substr(0, t2).c_str(), 1, INT32_MAX, &pid) != 0 ||
                parse_u64(val.substr(t2 + 1, t3 - t2 - 1), &start) != 0 ||
                parse_int(val.substr(t3 + 1).c_str(), 0, 1000000, &lv) != 0)
                return -1;
            r.procs.push_back({(pid_t)pid, start, (int)lv});
        } else {
            return -1;
        }
    }
    if (first || !have_tag)
        return -1;
    *rec = std::move(r);
    return 0;
}

int write_record(int dir_fd, const char *name, const Record &rec) {
    std::string text = format_record(rec), tmp = tmp_name(name);
    // Only the lock's holder writes, so one temporary name will do.
    Fd fd(openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok())
        return errno;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            unlinkat(dir_fd, tmp.c_str(), 0);
            return err;
        }
        done += (size_t)n;
    }
    if (close(fd.release()) != 0 || renameat(dir_fd, tmp.c_str(), dir_fd, name) != 0) {
        int err = errno;
        unlinkat(dir_fd, tmp.c_str(), 0);
        return err;
    }
    return 0;
}

int read_record(int dir_fd, const char *name, Record *rec, FILE *err) {
    // Its pids get signalled: a record anyone but us could have written
    // (another user's file, one others may write to, or a link to either)
    // is not believed.
    Fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    bool ours = fd.ok() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == geteuid() && (st.st_mode & 022) == 0;
    if (!fd.ok() && errno == ENOENT)
        return 1;
    if (!fd.ok() && errno != ELOOP) {
        if (err != nullptr)
            fprintf(err, "wardctl: cannot open %s: %s\n", name, strerror(errno));
        return -1;
    }
    if (!ours) {
        if (err != nullptr)
            fprintf(err, "wardctl: %s is not a record of uid %u's supervisors; not trusted\n", name,
                    (unsigned)geteuid());
        return -1;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (err != nullptr)
                fprintf(err, "wardctl: cannot read %s: %s\n", name, strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
        if (text.size() > kRecordMax)
            break;
    }
    if (text.size() > kRecordMax || parse_record(text, rec) != 0) {
        if (err != nullptr)
            fprintf(err, "wardctl: %s is not a record\n", name);
        return -1;
    }
    return 0;
}

void remove_record(int dir_fd, const char *name) {
    unlinkat(dir_fd, name, 0);
    unlinkat(dir_fd, tmp_name(name).c_str(), 0);
}

}  // namespace ward
