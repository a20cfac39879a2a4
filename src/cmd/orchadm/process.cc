/*
 * Runs a program under a time limit while collecting its output, and puts single requests to orchd
 * over its local socket. run_program alternates between reading the pipe and checking for the
 * child's exit, against a deadline on the monotonic clock, which setting the system time does not
 * move. Both functions hand failures back in their result instead of throwing; ran and reached
 * tell the caller whether the rest was filled in.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "orch_settings.h"
#include "orch_spawn.h"
#include "orch_unix.h"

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
    pid_t pid = 0;
    Fd rd;
    const char *step = "";
    if (int err = orch::spawn_captured(argv[0], argv.data(), &pid, &rd, &step)) {
        // As before: a failed pipe is named, a failed start is its reason.
        r.why = std::string(step) == "pipe" ? std::string("pipe: ") + strerror(err)
                                            : std::string(strerror(err));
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
            // Waits at most 200 ms at a time, because a child the program left behind can hold the
            // pipe open after the program exits, and only waitpid below notices that exit.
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
            // The negative pid addresses a whole process group, not just the one process.
            kill(-pid, SIGKILL);
            // With the old deadline in the past, poll would return at once and the loop would spin
            // until the killed program is reaped.
            deadline = mono_ms() + 5000;
        }
    }
    // What is left in the pipe, without waiting for children it left behind.
    fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t got;
    while (open_out && (got = read(rd.get(), buf, sizeof buf)) > 0)
        r.output.append(buf, (size_t)got);
    // A program ended by SIGKILL, signal 9, gives 137, as a shell would report it.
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
    // An answer that does not start with a number is treated like no answer at all.
    if (end == got.c_str())
        return a;
    a.reached = true;
    a.code = (int)code;
    // For "0 done" the code is 0 and the text is done, without the space.
    a.text = *end == ' ' ? std::string(end + 1) : std::string(end);
    return a;
}

}  // namespace orchadm
