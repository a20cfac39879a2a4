// The signals that the platform's daemons (orchd, wardctl's supervisors)
// take through a signalfd in their poll loops: SIGCHLD for their
// children, SIGTERM and SIGINT to end; SIGHUP too, which they pass over.
#ifndef ORCH_SIGNALS_H
#define ORCH_SIGNALS_H

#include <sys/signalfd.h>
#include <unistd.h>

#include <stdint.h>

#include "orch_fd.h"

namespace orch {

// Ignores SIGPIPE, puts SIGCHLD back to its default (an inherited SIG_IGN
// would reap behind the caller's back), blocks those four signals with
// sigprocmask's HOW (SIG_BLOCK, or SIG_SETMASK for them alone) and opens a
// nonblocking signalfd for them: not ok(), errno set, when it fails.
Fd signal_fd(int how);

// Reads every signal waiting on signalfd FD, handing each number to ON.
template <typename On>
void drain_signals(int fd, On on) {
    struct signalfd_siginfo si[16];
    ssize_t n;
    while ((n = read(fd, si, sizeof si)) > 0)
        for (size_t i = 0; i < (size_t)n / sizeof si[0]; ++i)
            on(si[i].ssi_signo);
}

}  // namespace orch

#endif
