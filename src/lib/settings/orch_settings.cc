/*
 * Works out the node's settings from the environment and, when ORCH_STORE is unset or empty, from
 * the node's store file, and hands them out as C strings. The accessors share one cached struct:
 * the first call fills it, later calls return it as it stands, and orch_settings_reload marks it
 * stale so that the next call fills it again. The root is settled first, because the store file
 * and the built-in store path both lie below it. orch_path and orch_make_tmp then build their
 * paths on orch_root.
 */
#include "orch_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orch_fd.h"

namespace {

// The accessors return pointers into these strings, so a pointer taken before orch_settings_reload
// may dangle once the next call has filled the struct again.
struct Settings {
    bool loaded = false;
    std::string root;
    std::string store;
    std::string store_problem;
    std::string mnttab;
    std::string fence;
    std::string http;
    int failpoint_seqid = 0;
};

// The store that the node's store file names: true with *STORE set when
// the file is there and believed; false otherwise, with *PROBLEM saying why
// when it is there but not believed (empty when there is none).
bool read_store_file(const std::string &root, std::string *store, std::string *problem) {
    std::string path = root + ORCH_STORE_FILE;
    // Each refusal passes through here and leaves *PROBLEM non-empty, which is how settings()
    // tells a refused file from an absent one.
    auto bad = [&](const std::string &why) {
        *problem = "the node's store file " + path + " " + why + "; it is not used";
        return false;
    };
    if (path.size() >= 1024)
        return bad("has a path that does not fit 1024 bytes");
    // O_NONBLOCK: a FIFO put there must not hang every program of the node.
    orch::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.ok()) {
        // ENOTDIR means that a parent of the path is no directory, so the file cannot exist: that
        // counts as absent, and *PROBLEM stays empty.
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        return bad(std::string("cannot be read: ") + strerror(errno));
    }
    struct stat st;
    // Asks the open descriptor, not the path, so that the checks below hold for the very file that
    // is read even if the path is replaced meanwhile.
    if (fstat(fd.get(), &st) != 0)
        return bad(std::string("cannot be read: ") + strerror(errno));
    if (!S_ISREG(st.st_mode))
        return bad("is not a regular file");
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return bad("is owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return bad("is writable by group or others");
    // Two spare bytes: one for the newline and one to expose an overlong file. A name of 1024
    // bytes plus newline reads as 1025 and passes; 1025 plus newline fills all 1026 and is refused
    // below.
    char buf[ORCH_STORE_MAX + 2];
    size_t n = 0;
    while (n < sizeof buf) {
        ssize_t got = read(fd.get(), buf + n, sizeof buf - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return bad(std::string("cannot be read: ") + strerror(errno));
        if (got == 0)
            break;
        n += (size_t)got;
    }
    std::string text(buf, n);
    // Drops one newline only; a second one stays in the text and is refused by orch_store_check as
    // a control character.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.size() > ORCH_STORE_MAX)
        return bad("holds more than " + std::to_string(ORCH_STORE_MAX) + " bytes");
    // Must come before orch_store_check, which takes a C string and would judge only the part
    // before the NUL.
    if (text.find('\0') != std::string::npos)
        return bad("holds a NUL byte");
    if (const char *why = orch_store_check(text.c_str()))
        return bad(std::string("names no store: it ") + why);
    *store = std::move(text);
    return true;
}

Settings &settings() {
    static Settings s;
    if (!s.loaded) {
        const char *v = getenv("ORCH_ROOT");
        s.root = v ? v : "";
        // A trailing slash would give paths like /root//usr; drop it.
        while (s.root.size() > 1 && s.root.back() == '/')
            s.root.pop_back();
        // The loop above stops at one character, so a root of "/" is left for this line; built-in
        // paths bring their own leading slash.
        if (s.root == "/")
            s.root.clear();
        v = getenv("ORCH_STORE");
        s.store_problem.clear();
        if (v && *v) {
            s.store = v;
        } else if (!read_store_file(s.root, &s.store, &s.store_problem)) {
            s.store = s.store_problem.empty() ? s.root + "/var/cluster/orch/ccr.db" : "";
        }
        v = getenv("ORCH_MNTTAB");
        s.mnttab = (v && *v) ? v : "/proc/self/mounts";
        v = getenv("ORCH_FENCE");
        s.fence = v ? v : "";
        v = getenv("ORCH_HTTP");
        s.http = v ? v : "";
        v = getenv("ORCH_FAILPOINT_SEQID");
        s.failpoint_seqid = 0;
        if (v && *v) {
            char *end = nullptr;
            long n = strtol(v, &end, 10);
            // "12x" leaves END at the x and is dropped; a number too large for long comes back as
            // LONG_MAX and fails the range.
            if (*end == '\0' && n > 0 && n < 1000000000)
                s.failpoint_seqid = (int)n;
        }
        s.loaded = true;
    }
    return s;
}

}  // namespace

extern "C" {

const char *orch_root(void) {
    return settings().root.c_str();
}
const char *orch_store(void) {
    return settings().store.c_str();
}
const char *orch_store_problem(void) {
    return settings().store_problem.c_str();
}
const char *orch_mnttab(void) {
    return settings().mnttab.c_str();
}
const char *orch_fence_path(void) {
    return settings().fence.c_str();
}
const char *orch_http(void) {
    return settings().http.c_str();
}
int orch_failpoint_seqid(void) {
    return settings().failpoint_seqid;
}

// The answers are fragments that follow a subject, as in "names no store: it is empty".
const char *orch_store_check(const char *store) {
    if (store == nullptr || *store == '\0')
        return "is empty";
    size_t n = strlen(store);
    if (n > ORCH_STORE_MAX)
        return "is longer than 1024 bytes";
    for (size_t i = 0; i < n; ++i)
        if ((unsigned char)store[i] < 0x20 || store[i] == 0x7f)
            return "holds a control character (a store is named on one line)";
    if (strncmp(store, "etcd://", 7) != 0 && store[0] != '/')
        return "is neither an etcd:// URL nor an absolute path";
    return nullptr;
}

int orch_path(char *buf, size_t size, const char *abs_path) {
    if (buf == nullptr || size == 0 || abs_path == nullptr)
        return -1;
    int n = snprintf(buf, size, "%s%s", orch_root(), abs_path);
    // snprintf returns the length the whole text needs, so N equal to SIZE already means that the
    // last character was cut off.
    if (n < 0 || (size_t)n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int orch_make_tmp(void) {
    if (orch_root()[0] == '\0')
        return 0;
    char path[1024];
    if (orch_path(path, sizeof path, "/tmp") != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
        return -1;
    }
    // Starts past the leading slash and cuts the path at each later one: /a/b/tmp makes /a, then
    // /a/b, and leaves tmp itself to the mkdir below.
    for (char *c = path + 1; *c; ++c) {
        if (*c != '/')
            continue;
        *c = '\0';
        int rc = mkdir(path, 0755);
        *c = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    if (mkdir(path, 01777) != 0) {
        // Made by another program at the same moment: theirs, as it is.
        if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return -1;
    }
    // mkdir takes the umask off the mode; every user's monitor binds here.
    return chmod(path, 01777);
}

void orch_settings_reload(void) {
    settings().loaded = false;
}
}
