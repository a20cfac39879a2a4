/*
 * Blocks the daemon's signals before opening a signalfd for them, so that they wait to be read
 * instead of taking effect.
 */
#include "orch_signals.h"

#include <signal.h>

namespace orch {

Fd signal_fd(int how) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(how, &mask, nullptr);
    return Fd(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
}

}  // namespace orch
