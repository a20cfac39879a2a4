// rmx_control: a request to this node's resource group manager (orchd).
//
// Protocol, over the UNIX-domain stream socket $ORCH_ROOT/var/run/orch/orchd.sock,
// one request per connection:
//   request  "<TAG> <group> <resource>\n"   TAG is CHECK_RESTART, RESTART or
//            GIVEOVER; the names are cluster names (no blanks or newlines).
//   answer   "<code>[ <text>]\n"            code is decimal: 0 granted (or
//            accepted: orchd carries out RESTART and GIVEOVER after it has
//            answered), otherwise an rmx_err_t code such as RMX_ERR_REFUSED;
//            the optional text says why, for orchd's own log, and is not read
//            here.
// The server closes the connection after its answer.  Before the answer is
// trusted the server must be root or this process's own user (SO_PEERCRED):
// anyone may bind a socket where a stale one was removed.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

#include <climits>
#include <string>
#include <string_view>

#include "orch_settings.h"
#include "orch_unix.h"
#include "rmx.h"

namespace {

// From connect to the end of the answer, not per read: a manager that
// writes slowly must not hold a fault monitor past what rmx.h promises.
constexpr int kAnswerTimeoutSec = 30;
constexpr size_t kMaxAnswer = 512;

bool plain_name(const char *s) {
    if (!s || !*s)
        return false;
    for (; *s; ++s)
        if (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
            return false;
    return true;
}

int ask_error_code(orch::AskError e) {
    switch (e) {
        case orch::AskError::kNone:
            return RMX_OK;
        case orch::AskError::kNoServer:
            return RMX_ERR_NORGM;
        case orch::AskError::kAccess:
        case orch::AskError::kUntrusted:
            return RMX_ERR_ACCESS;
        case orch::AskError::kTimeout:
            return RMX_ERR_TIMEOUT;
        case orch::AskError::kNoMemory:
            return RMX_ERR_NOMEM;
        case orch::AskError::kClosed:
        case orch::AskError::kTooLong:
        case orch::AskError::kSystem:
            break;
    }
    return RMX_ERR_INTERNAL;
}

int parse_answer(const std::string &line, int *code) {
    const char *s = line.c_str();
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || *s == '-' || *s == '+' || *s == ' ' || errno == ERANGE || v > INT_MAX ||
        (*end != '\0' && *end != ' '))
        return RMX_ERR_INTERNAL;
    *code = (int)v;
    return 0;
}

}  // namespace

extern "C" int rmx_control(const char *tag, const char *group, const char *resource) {
    if (!tag || !plain_name(group) || !plain_name(resource))
        return RMX_ERR_INVAL;
    std::string_view t = tag;
    if (t != "CHECK_RESTART" && t != "RESTART" && t != "GIVEOVER")
        return RMX_ERR_INVAL;

    char path[sizeof(sockaddr_un::sun_path)];
    if (orch_path(path, sizeof path, "/var/run/orch/orchd.sock") != 0)
        return RMX_ERR_NORGM;  // no orchd can listen at a path that does not fit

    std::string answer;
    orch::AskError e = orch::ask_line(path, std::string(t) + " " + group + " " + resource,
                                      kAnswerTimeoutSec, kMaxAnswer, &answer);
    if (e != orch::AskError::kNone)
        return ask_error_code(e);
    int code = 0;
    if (int rc = parse_answer(answer, &code))
        return rc;
    return code;
}
