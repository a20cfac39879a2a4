// The node's fence as the process monitor holds tags to it.  orchd moves
// the fence on while its lease lives; a tag started under it must not
// outlive it, whatever became of orchd, so each supervisor keeps a timer
// at the deadline and wardctl checks it for the tags no supervisor holds.
#include <errno.h>
#include <stdio.h>

#include "orch_fence.h"
#include "orch_settings.h"
#include "ward.h"

namespace ward {

bool fence_path_valid(const std::string &path) {
    if (path.empty() || path[0] != '/' || path.size() > kFencePathMax)
        return false;
    for (char c : path)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            return false;
    return true;
}

int fence_holds(const std::string &path, int64_t *deadline, std::string *why) {
    if (!fence_path_valid(path)) {
        *why = "the fence is not named by an absolute path of one line, at most " +
               std::to_string(kFencePathMax) + " bytes";
        return -1;
    }
    int64_t d;
    if (orch_fence_read(path.c_str(), &d) != 0) {
        *why = "fence " + path + ": " + orch_fence_strerror(errno);
        return -1;
    }
    int64_t now = orch_fence_now();
    if (d <= now) {
        *why = "fence " + path + ": its deadline passed " + std::to_string(now - d) + " ms ago";
        return -1;
    }
    *deadline = d;
    return 0;
}

int renew_fence(int64_t ms) {
    const char *path = orch_fence_path();
    if (path[0] == '\0') {
        fprintf(stderr, "wardctl: -F: ORCH_FENCE names no fence\n");
        return kUsage;
    }
    if (orch_fence_renew(path, orch_fence_now() + ms) != 0) {
        fprintf(stderr, "wardctl: cannot renew the fence %s: %s\n", path,
                orch_fence_strerror(errno));
        return kSystemError;
    }
    return kOk;
}

}  // namespace ward
