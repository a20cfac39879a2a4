#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "orch_settings.h"
#include "orch_unix.h"

extern char **environ;

namespace orchadm {

namespace {

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

using orch::Fd;

constexpr int kManagerTimeoutMs = 30000;
// Far longer than any answer orchd gives, its reason included.
constexpr size_t kMaxAnswer = 65536;

}  // namespace

ProgramResult run_program(const std::vector<std::string> &args, int timeout) {
    ProgramResult r;
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        r.why = std::string("pipe: ") + strerror(errno);
        return r;
    }
    Fd rd{p[0]}, wr{p[1]};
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
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = 0;
    int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    wr.reset();
    if (err != 0) {
        r.why = strerror(err);
        return r;
    }
    r.ran = true;
    int64_t deadline = mono_ms() + (int64_t)timeout * 1000;
    bool open_out = true;
    int st = 0;
    bool exited = false;
    while (!exited) {
        if (open_out) {
            struct pollfd pf = {rd.get(), POLLIN, 0};
            int64_t left = deadline - mono_ms();
            int n = poll(&pf, 1, left < 0 ? 0 : (int)(left > 200 ? 200 : left));
            if (n > 0) {
                char buf[4096];
                ssize_t got = read(rd.get(), buf, sizeof buf);
                if (got > 0)
                    r.output.append(buf, (size_t)got);
                else if (got == 0 || errno != EINTR)
                    open_out = false;
            }
        } else {
            usleep(20000);
        }
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            exited = true;
            break;
        }
        if (!r.timed_out && mono_ms() >= deadline) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            deadline = mono_ms() + 5000;
        }
    }
    // What is left in the pipe, without waiting for children it left behind.
    fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t got;
    while (open_out && (got = read(rd.get(), buf, sizeof buf)) > 0)
        r.output.append(buf, (size_t)got);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

ManagerAnswer ask_manager(const std::string &request) {
    ManagerAnswer a;
    char path[sizeof(sockaddr_un::sun_path)];
    if (orch_path(path, sizeof path, "/var/run/orch/orchd.sock") != 0)
        return a;
    // Only root's or our own answer counts: anyone may bind a socket where
    // a stale one was removed.
    std::string got;
    if (orch::ask_line(path, request, kManagerTimeoutMs / 1000, kMaxAnswer, &got) !=
        orch::AskError::kNone)
        return a;
    char *end = nullptr;
    long code = strtol(got.c_str(), &end, 10);
    if (end == got.c_str())
        return a;
    a.reached = true;
    a.code = (int)code;
    a.text = *end == ' ' ? std::string(end + 1) : std::string(end);
    return a;
}

}  // namespace orchadm
