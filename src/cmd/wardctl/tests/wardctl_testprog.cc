// Programs for the process monitor's tests to run under a tag.  Each writes
// what it does to $WARDTEST_LOG, one "WORD PID" line at a time.
//
//   sleep        waits for ever
//   exit CODE    exits with CODE at once
//   live MS      lives MS milliseconds, then exits 1
//   ignore-term  ignores SIGTERM and waits for ever
//   daemon       double-forks a daemon in a session of its own ("daemon"),
//                and exits at once
//   fork-exit    forks a child ("child") that waits, and exits at once
//   tree         a child ("child") with a child ("grandchild"), all waiting
//   family       a child ("child") and a daemon ("daemon"), all waiting; on
//                SIGUSR1 the first process forks one more child ("late")
//   failed TAG   the action program: logs "action failed TAG", waits for the
//                file $WARDTEST_HOLD if set, logs "action-done", exits with
//                $WARDTEST_ACTION_EXIT (default 0)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void note(const char *word, const char *extra = nullptr) {
    const char *log = getenv("WARDTEST_LOG");
    if (log == nullptr)
        return;
    char line[512];
    int n = extra ? snprintf(line, sizeof line, "%s %d %s\n", word, (int)getpid(), extra)
                  : snprintf(line, sizeof line, "%s %d\n", word, (int)getpid());
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    close(fd);
}

[[noreturn]] void wait_forever() {
    for (;;)
        pause();
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void daemonize() {
    pid_t p = fork();
    if (p == 0) {
        setsid();
        if (fork() == 0) {
            note("daemon");
            wait_forever();
        }
        _exit(0);
    }
    waitpid(p, nullptr, 0);
}

volatile sig_atomic_t usr1 = 0;

void on_usr1(int) {
    usr1 = 1;
}

void fork_child(const char *word, bool grandchild) {
    if (fork() == 0) {
        note(word);
        if (grandchild)
            fork_child("grandchild", false);
        wait_forever();
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "failed") == 0) {
        char what[400];
        snprintf(what, sizeof what, "%s %s", argv[1], argc > 2 ? argv[2] : "");
        note("action", what);
        const char *hold = getenv("WARDTEST_HOLD");
        for (int i = 0; hold != nullptr && access(hold, F_OK) != 0 && i < 6000; ++i)
            sleep_ms(10);
        note("action-done");
        const char *code = getenv("WARDTEST_ACTION_EXIT");
        return code ? atoi(code) : 0;
    }
    // Before the start is noted: a test may signal as soon as it sees it.
    if (strcmp(mode, "ignore-term") == 0)
        signal(SIGTERM, SIG_IGN);
    if (strcmp(mode, "family") == 0)
        signal(SIGUSR1, on_usr1);
    note("start");
    if (strcmp(mode, "sleep") == 0)
        wait_forever();
    if (strcmp(mode, "exit") == 0)
        return argc > 2 ? atoi(argv[2]) : 0;
    if (strcmp(mode, "live") == 0) {
        sleep_ms(argc > 2 ? atol(argv[2]) : 0);
        return 1;
    }
    if (strcmp(mode, "ignore-term") == 0)
        wait_forever();
    if (strcmp(mode, "daemon") == 0) {
        daemonize();
        return 0;
    }
    if (strcmp(mode, "fork-exit") == 0) {
        fork_child("child", false);
        return 0;
    }
    if (strcmp(mode, "tree") == 0) {
        fork_child("child", true);
        wait_forever();
    }
    if (strcmp(mode, "family") == 0) {
        fork_child("child", false);
        daemonize();
        for (;;) {
            pause();
            if (usr1) {
                usr1 = 0;
                fork_child("late", false);
            }
        }
    }
    fprintf(stderr, "wardctl_testprog: unknown mode %s\n", mode);
    return 64;
}
