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
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

#include "orch_settings.h"
#include "rmx.h"

namespace {

constexpr int kAnswerTimeoutSec = 30;
constexpr size_t kMaxAnswer = 512;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

bool plain_name(const char *s) {
    if (!s || !*s)
        return false;
    for (; *s; ++s)
        if (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
            return false;
    return true;
}

int send_all(int fd, const std::string &msg) {
    size_t off = 0;
    while (off < msg.size()) {
        ssize_t n = send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? RMX_ERR_TIMEOUT : RMX_ERR_NORGM;
        off += (size_t)n;
    }
    return 0;
}

int read_answer(int fd, int *code) {
    std::string line;
    char buf[128];
    while (line.find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? RMX_ERR_TIMEOUT : RMX_ERR_NORGM;
        if (n == 0)
            return RMX_ERR_INTERNAL;  // closed without a whole answer
        line.append(buf, (size_t)n);
        if (line.size() > kMaxAnswer)
            return RMX_ERR_INTERNAL;
    }
    line.resize(line.find('\n'));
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

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (orch_path(addr.sun_path, sizeof addr.sun_path, "/var/run/orch/orchd.sock") != 0)
        return RMX_ERR_NORGM;  // no orchd can listen at a path that does not fit

    Fd s;
    s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return errno == ENOMEM || errno == ENOBUFS ? RMX_ERR_NOMEM : RMX_ERR_INTERNAL;
    struct timeval tv = {kAnswerTimeoutSec, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do {
        rc = connect(s.fd, (struct sockaddr *)&addr, sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return errno == EACCES ? RMX_ERR_ACCESS : RMX_ERR_NORGM;

    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return RMX_ERR_INTERNAL;
    if (cred.uid != 0 && cred.uid != geteuid())
        return RMX_ERR_ACCESS;

    std::string req = std::string(t) + " " + group + " " + resource + "\n";
    if (int e = send_all(s.fd, req))
        return e;
    int code = 0;
    if (int e = read_answer(s.fd, &code))
        return e;
    return code;
}
