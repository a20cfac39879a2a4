#include "orch_settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

struct Settings {
    bool loaded = false;
    std::string root;
    std::string store;
    std::string mnttab;
    std::string fence;
    int failpoint_seqid = 0;
};

Settings &settings() {
    static Settings s;
    if (!s.loaded) {
        const char *v = getenv("ORCH_ROOT");
        s.root = v ? v : "";
        // A trailing slash would give paths like /root//usr; drop it.
        while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
        if (s.root == "/") s.root.clear();
        v = getenv("ORCH_STORE");
        s.store = (v && *v) ? v : s.root + "/var/cluster/orch/ccr.db";
        v = getenv("ORCH_MNTTAB");
        s.mnttab = (v && *v) ? v : "/proc/self/mounts";
        v = getenv("ORCH_FENCE");
        s.fence = v ? v : "";
        v = getenv("ORCH_FAILPOINT_SEQID");
        s.failpoint_seqid = 0;
        if (v && *v) {
            char *end = nullptr;
            long n = strtol(v, &end, 10);
            if (*end == '\0' && n > 0 && n < 1000000000) s.failpoint_seqid = (int)n;
        }
        s.loaded = true;
    }
    return s;
}

}  // namespace

extern "C" {

const char *orch_root(void) { return settings().root.c_str(); }
const char *orch_store(void) { return settings().store.c_str(); }
const char *orch_mnttab(void) { return settings().mnttab.c_str(); }
const char *orch_fence_path(void) { return settings().fence.c_str(); }
int orch_failpoint_seqid(void) { return settings().failpoint_seqid; }

int orch_path(char *buf, size_t size, const char *abs_path) {
    if (buf == nullptr || size == 0 || abs_path == nullptr) return -1;
    int n = snprintf(buf, size, "%s%s", orch_root(), abs_path);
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

void orch_settings_reload(void) { settings().loaded = false; }
}
