/*
 * clockcap: runs a program under a time limit.
 *
 *   clockcap -t SECONDS [-k SIGNAL] PROGRAM [ARG]...
 *
 * PROGRAM runs in a process group of its own, with our standard input,
 * output and error.  When SECONDS pass before it exits, SIGNAL (a number or
 * a name; default KILL) goes to that whole group, so that what the program
 * started goes too.  With -t 0 the limit has passed as soon as it runs.
 * Signals that end clockcap itself (TERM, INT, HUP, QUIT) are passed on to
 * the group instead.
 *
 * Exit status:
 *   the program's own exit status when it exits in time
 *   128 + N  the program was ended by signal N in time (as a shell reports it)
 *   99       the time ran out: SIGNAL was sent to the group
 *   98       the program could not be run
 *   2        usage error; nothing was run
 * A program whose own status is 2, 98 or 99 cannot be told apart from these.
 */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace {

enum { kUsage = 2, kCannotRun = 98, kTimedOut = 99 };

// After a SIGKILL the program is gone at once, unless it is stuck in the
// kernel; that must not hold us past the limit for long.
constexpr long kReapAfterKillMs = 1000;

const char kUsageText[] = "usage: clockcap -t SECONDS [-k SIGNAL] PROGRAM [ARG]...\n";
const char kHelpText[] =
    "Runs PROGRAM in a process group of its own; when SECONDS pass before it\n"
    "exits, SIGNAL goes to the whole group.\n"
    "  -t SECONDS  the limit, in whole seconds (0: passed as soon as it runs)\n"
    "  -k SIGNAL   a number or a name (default KILL)\n"
    "exit status: the program's own; 128 + N ended by signal N; 99 the time ran\n"
    "out; 98 the program could not be run; 2 usage\n";

int usage(const char *why) {
    if (why != nullptr)
        fprintf(stderr, "clockcap: %s\n", why);
    fputs(kUsageText, stderr);
    return kUsage;
}

int parse_count(const char *s, long long max, long long *out) {
    if (s == nullptr || *s < '0' || *s > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return -1;
    *out = v;
    return 0;
}

int parse_signal(const char *s) {
    long long n;
    if (parse_count(s, NSIG - 1, &n) == 0)
        return n > 0 ? (int)n : -1;
    if (strncasecmp(s, "SIG", 3) == 0)
        s += 3;
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        const char *name = sigabbrev_np(sig);
        if (name != nullptr && strcasecmp(name, s) == 0)
            return sig;
    }
    return -1;
}

struct timespec after_ms(long long ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += (time_t)(ms / 1000);
    ts.tv_nsec += (long)(ms % 1000) * 1000000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

// Milliseconds until DEADLINE, 0 once it has passed.
long long left_ms(const struct timespec &deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (long long)(deadline.tv_sec - now.tv_sec) * 1000 +
                   (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? ms : 0;
}

int exit_status(int st) {
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits for CHILD until DEADLINE, passing on the signals in SET meant for
// us.  1 with its wait status in ST, 0 when the time ran out.
int wait_until(pid_t child, const sigset_t &set, const struct timespec &deadline, int *st) {
    for (;;) {
        pid_t r = waitpid(child, st, WNOHANG);
        if (r == child)
            return 1;
        long long ms = left_ms(deadline);
        if (ms == 0)
            return 0;
        struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0 && sig != SIGCHLD)
            kill(-child, sig);
    }
}

}  // namespace

int main(int argc, char **argv) {
    long long secs = -1;
    int sig = SIGKILL;
    int opt;
    opterr = 0;
    static const struct option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    while ((opt = getopt_long(argc, argv, "+t:k:h", longopts, nullptr)) != -1) {
        switch (opt) {
            case 't':
                if (parse_count(optarg, 1000000000000LL, &secs) != 0)
                    return usage("-t takes a number of seconds");
                break;
            case 'k':
                if ((sig = parse_signal(optarg)) < 0)
                    return usage("unknown signal");
                break;
            case 'h':
                fputs(kUsageText, stdout);
                fputs(kHelpText, stdout);
                return 0;
            default:
                return usage(optopt == 't' || optopt == 'k' ? "option needs a value"
                                                            : "unknown option");
        }
    }
    if (secs < 0)
        return usage("-t is needed");
    if (optind >= argc)
        return usage("no program");

    // Waiting with sigtimedwait: these must stay pending until asked for.
    sigset_t set, old;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&set, s);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_BLOCK, &set, &old);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fprintf(stderr, "clockcap: pipe: %s\n", strerror(errno));
        return kCannotRun;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "clockcap: fork: %s\n", strerror(errno));
        return kCannotRun;
    }
    if (child == 0) {
        close(p[0]);
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execvp(argv[optind], argv + optind);
        int err = errno;
        ssize_t w = write(p[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }
    close(p[1]);
    // Both sides set the group, so that it exists before either goes on.
    setpgid(child, child);
    // On a terminal we own, the program's group must own it too, or its
    // reads of the terminal would stop it.
    bool took_tty = false;
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        signal(SIGTTOU, SIG_IGN);
        took_tty = tcsetpgrp(STDIN_FILENO, child) == 0;
    }
    // Counted from the start of the program, not of its exec.
    struct timespec deadline = after_ms(secs * 1000);

    int err = 0;
    ssize_t n;
    do {
        n = read(p[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(p[0]);
    int st = 0;
    int rc;
    if (n == (ssize_t)sizeof err) {
        waitpid(child, &st, 0);
        fprintf(stderr, "clockcap: cannot run %s: %s\n", argv[optind], strerror(err));
        rc = kCannotRun;
    } else if (wait_until(child, set, deadline, &st)) {
        rc = exit_status(st);
    } else {
        kill(-child, sig);
        if (sig == SIGKILL)
            wait_until(child, set, after_ms(kReapAfterKillMs), &st);
        fprintf(stderr, "clockcap: %s ran out of time (%lld s)\n", argv[optind], secs);
        rc = kTimedOut;
    }
    if (took_tty)
        tcsetpgrp(STDIN_FILENO, getpgrp());
    return rc;
}
