// Running a method or a program the way orchd and orchadm both do: standard
// input from /dev/null, standard output and error into one pipe that the
// caller reads, a process group of its own (so that a time-out can end the
// whole of it), and every signal at its default and unblocked.
#ifndef ORCH_SPAWN_H
#define ORCH_SPAWN_H

#include <sys/types.h>

#include "orch_fd.h"

namespace orch {

// Starts PATH with ARGV (null-terminated).  0 with *PID and *OUT (the
// pipe's reading end), or the errno of the failure, *STEP saying which
// ("pipe" or "spawn"); nothing is left open on failure.
int spawn_captured(const char *path, char *const argv[], pid_t *pid, Fd *out, const char **step);

}  // namespace orch

#endif
