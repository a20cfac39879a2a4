/*
 * The service that ward_restart has each supervisor run (wardctl, runsv,
 * s6-supervise), so that all of them start the same small program.  It
 * appends to $STAMP_LOG, with CLOCK_MONOTONIC nanoseconds:
 *   "S NS PID" first thing when it starts,
 *   "D NS PID" just before it exits, $STAMP_LIFE_MS milliseconds later;
 * run as an action program (`ward_stamp failed TAG`) it appends "A NS PID"
 * and exits 0, which asks for a restart; run as a service's ./finish (by
 * runsv or s6-supervise) it appends "F NS PID" and exits 0.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void stamp(char what) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const char *log = getenv("STAMP_LOG");
    if (log == NULL)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%c %lld %d\n", what,
                     (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec, (int)getpid());
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) != n)
        _exit(3);
    close(fd);
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "failed") == 0) {
        stamp('A');
        return 0;
    }
    const char *base = strrchr(argv[0], '/');
    if (strcmp(base ? base + 1 : argv[0], "finish") == 0) {
        stamp('F');
        return 0;
    }
    stamp('S');
    const char *life = getenv("STAMP_LIFE_MS");
    long ms = life ? atol(life) : 1100;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
    stamp('D');
    _exit(0);
}
