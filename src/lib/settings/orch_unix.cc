/*
 * Carries one-line requests and answers over UNIX stream sockets, for the serving and the asking
 * end. A server can check a connection with peer_trusted, gather the request through repeated
 * read_line calls and reply with send_all. A client makes its whole exchange in ask_line, which
 * checks the listener's user before it sends anything and holds each blocking step to one
 * monotonic deadline. The serving functions keep no time limit of their own.
 */
#include "orch_unix.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace orch {

bool peer_uid(int fd, uid_t *uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    *uid = cred.uid;
    return true;
}

bool peer_trusted(int fd, uid_t *uid) {
    // What *UID shows when the lookup fails; KNOWN keeps this value from being compared as a real
    // user.
    uid_t u = (uid_t)-1;
    bool known = peer_uid(fd, &u);
    if (uid != nullptr)
        *uid = u;
    return known && (u == 0 || u == geteuid());
}

// On a nonblocking FD a full buffer ends this with EAGAIN, when part of DATA may already have gone
// out.
int send_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        off += (size_t)n;
    }
    return 0;
}

// Takes at most 512 bytes a call, so a longer request needs further calls. The line is copied out
// and stays in the buffer, so a connection is good for one request.
LineRead read_line(LineClient &c, size_t max, std::string *line) {
    char buf[512];
    ssize_t n = recv(c.conn.get(), buf, sizeof buf, 0);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? LineRead::kMore : LineRead::kDone;
    if (n == 0)
        return LineRead::kDone;
    c.buf.append(buf, (size_t)n);
    size_t nl = c.buf.find('\n');
    // MAX bounds only what is held without a newline; a longer line that arrives together with its
    // newline is still returned.
    if (nl == std::string::npos)
        return c.buf.size() > max ? LineRead::kDone : LineRead::kMore;
    *line = c.buf.substr(0, nl);
    return LineRead::kLine;
}

namespace {

AskError io_error(int err) {
    // A send or receive that runs into the time-out set by arm fails with EAGAIN.
    if (err == EAGAIN || err == EWOULDBLOCK)
        return AskError::kTimeout;
    return AskError::kNoServer;
}

int64_t mono_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Lets the next blocking call on FD wait only for what is left until
// DEADLINE.  False once nothing is left: a zero time-out would mean no
// limit at all.
bool arm(int fd, int option, int64_t deadline) {
    int64_t left = deadline - mono_us();
    if (left <= 0)
        return false;
    // With 2500000 microseconds left this gives 2 s and 500000 us.
    struct timeval tv = {(time_t)(left / 1000000), (suseconds_t)(left % 1000000)};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

AskError ask_line(const char *path, const std::string &request, int timeout_sec, size_t max,
                  std::string *answer) {
    // One deadline for connect, send and every receive: a server that
    // trickles its answer must not hold the caller for a limit per byte.
    int64_t deadline = mono_us() + (int64_t)timeout_sec * 1000000;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // No server can listen at a path that does not fit the address.
    if (path == nullptr || strlen(path) >= sizeof addr.sun_path)
        return AskError::kNoServer;
    memcpy(addr.sun_path, path, strlen(path) + 1);

    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok())
        return errno == ENOMEM || errno == ENOBUFS ? AskError::kNoMemory : AskError::kSystem;
    int rc;
    do {
        // A server whose queue of connections is full keeps connect waiting.
        if (!arm(s.get(), SO_SNDTIMEO, deadline))
            return AskError::kTimeout;
        rc = connect(s.get(), (struct sockaddr *)&addr, sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // On a UNIX socket, connect reports an expired SO_SNDTIMEO as EAGAIN.
        if (errno == EAGAIN)
            return AskError::kTimeout;
        return errno == EACCES ? AskError::kAccess : AskError::kNoServer;
    }

    uid_t uid;
    // Uses peer_uid rather than peer_trusted, so that a failed lookup and a foreign user give
    // different errors.
    if (!peer_uid(s.get(), &uid))
        return AskError::kSystem;
    if (uid != 0 && uid != geteuid())
        return AskError::kUntrusted;

    std::string line = request + "\n";
    for (size_t off = 0; off < line.size();) {
        if (!arm(s.get(), SO_SNDTIMEO, deadline))
            return AskError::kTimeout;
        ssize_t n = send(s.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return io_error(errno);
        off += (size_t)n;
    }
    std::string got;
    char buf[128];
    while (got.find('\n') == std::string::npos) {
        if (!arm(s.get(), SO_RCVTIMEO, deadline))
            return AskError::kTimeout;
        ssize_t n = recv(s.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return io_error(errno);
        if (n == 0)
            return AskError::kClosed;
        got.append(buf, (size_t)n);
        // Stops a server that sends without end. A line that passes MAX in the same chunk as its
        // newline gets by here and is caught below: with MAX 100, a newline at offset 120 of the
        // first chunk.
        if (got.find('\n') == std::string::npos && got.size() > max)
            return AskError::kTooLong;
    }
    // Drops the newline and whatever the server sent after it.
    got.resize(got.find('\n'));
    if (got.size() > max)
        return AskError::kTooLong;
    *answer = std::move(got);
    return AskError::kNone;
}

}  // namespace orch
