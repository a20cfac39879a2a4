/*
 * Starts a child with posix_spawn, its output and errors joined in one pipe, and hands the reading
 * end to the caller once the spawn has succeeded.
 */
#include "orch_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <utility>

extern char **environ;

namespace orch {

int spawn_captured(const char *path, char *const argv[], pid_t *pid, Fd *out, const char **step) {
    int p[2];
    // O_CLOEXEC keeps both ends out of other children; the copies that dup2 makes at 1 and 2 stay
    // open.
    if (pipe2(p, O_CLOEXEC) != 0) {
        *step = "pipe";
        return errno;
    }
    Fd rd(p[0]), wr(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    // A caller that went through signal_fd ignores SIGPIPE and blocks SIGCHLD, and exec would pass
    // both on.
    posix_spawnattr_setsigdefault(&attr, &all);
    // posix_spawn returns its error number instead of setting errno.
    int err = posix_spawn(pid, path, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        *step = "spawn";
        return err;
    }
    *out = std::move(rd);
    return 0;
}

}  // namespace orch
