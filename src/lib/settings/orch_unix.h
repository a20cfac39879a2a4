// UNIX-domain stream sockets as the platform's programs use them: one line
// of request, one line of answer.  orchd and wardctl's supervisors serve
// such lines; librmx, orchadm and wardctl ask.  Every side checks who is at
// the other end, since anyone may bind a socket where a stale one was
// removed, and anyone may connect to one that is there.
#ifndef ORCH_UNIX_H
#define ORCH_UNIX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "orch_fd.h"

namespace orch {

// The user at the other end of a connection: for an accepted one the
// process that connected, for a connected one the process that listens.
bool peer_uid(int fd, uid_t *uid);

// Whether that user is root or this process's own (UID, when not null,
// gets it either way, for a log line).
bool peer_trusted(int fd, uid_t *uid = nullptr);

// Sends all of DATA: 0, or the errno of the failure.  Never raises SIGPIPE.
int send_all(int fd, const std::string &data);

// ---- serving

// A connection whose request is still arriving.
struct LineClient {
    Fd conn;
    std::string buf;
    int64_t since = 0;  // when it was accepted, for the caller's time limit
};

enum class LineRead {
    kMore,  // no whole line yet
    kLine,  // *LINE holds the request, without its newline
    kDone,  // closed, failed, or longer than MAX without a newline: drop it
};

// Reads what a nonblocking client sent so far.
LineRead read_line(LineClient &c, size_t max, std::string *line);

// ---- asking

enum class AskError {
    kNone,
    kNoServer,   // nobody listens, or the server went away mid-exchange
    kAccess,     // the socket may not be opened by this user
    kUntrusted,  // another user listens there
    kTimeout,    // the exchange took longer than allowed
    kClosed,     // closed without a whole answer
    kTooLong,    // an answer longer than allowed
    kNoMemory,
    kSystem,
};

// Connects to the socket at PATH, checks its listener, sends REQUEST and a
// newline and reads one line back into *ANSWER (without its newline).  The
// whole exchange, connect, send and every receive, takes at most
// TIMEOUT_SEC; an answer line longer than MAX bytes is refused.  *ANSWER is
// untouched on failure.
AskError ask_line(const char *path, const std::string &request, int timeout_sec, size_t max,
                  std::string *answer);

}  // namespace orch

#endif
