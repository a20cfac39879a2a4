// The fault monitor's notification socket: a request of any bytes sent by
// the action program, read by agt_fm_getmsg() and by the fault monitor's
// own reading of it (svc_read_notification), then answered and the answer
// read back.  One listening socket serves every input.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent_quiet.h"
#include "fuzz_support.h"
#include "orvel.h"

namespace {

int listener = -1;
std::string sock_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_agent(9);
    char dir[] = "/tmp/fuzz-notify-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        fuzz::fail("mkdtemp");
    sock_path = std::string(dir) + "/fm.sock";
    listener = agt_fm_opensock(sock_path.c_str());
    if (listener < 0)
        fuzz::fail("agt_fm_opensock");
    atexit([] {
        agt_fm_closesock(listener, sock_path.c_str());
        rmdir(sock_path.substr(0, sock_path.rfind('/')).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // More than a request holds, not more than a socket buffer takes
    // without blocking the one thread that also has to read it.
    if (size > 8192)
        size = 8192;
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
    if (c < 0 || connect(c, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
        fuzz::fail("connect to the fault monitor socket");
    if (size > 0 && send(c, data, size, MSG_NOSIGNAL) != (ssize_t)size)
        fuzz::fail("send the request");
    shutdown(c, SHUT_WR);

    char *msg = agt_fm_getmsg(listener);
    if (msg == nullptr) {
        fuzz::check(size == 0, "a request that was sent is read");
        fuzz::check(agt_fm_sendreply(listener, 0) == -1, "nothing to answer");
        close(c);
        return 0;
    }
    size_t n = strlen(msg);
    fuzz::check(n <= 1023, "a request is at most 1023 bytes");
    fuzz::check(memcmp(msg, data, n) == 0, "the request as sent");

    char event[SVC_NOTIFY_WORD], arg[SVC_NOTIFY_WORD];
    int value = svc_read_notification(msg, event, arg);
    fuzz::check(strlen(event) < SVC_NOTIFY_WORD && strlen(arg) < SVC_NOTIFY_WORD,
                "both words end inside their buffers");
    fuzz::check(value == (strcmp(event, "failed") == 0 ? 1 : 0), "only \"failed\" is a death");
    fuzz::check(agt_fm_sendreply(listener, value) == 2, "the reply is one digit and a zero");

    char reply[16];
    ssize_t got = recv(c, reply, sizeof reply, MSG_WAITALL);
    fuzz::check(got == 2 && reply[0] == '0' + value && reply[1] == '\0', "the reply as sent");
    close(c);
    return 0;
}
