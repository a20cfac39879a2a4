// Logging: every line goes to the system log and, while orchd runs in the
// foreground with a terminal or a file on its standard error, there too,
// with the time, so that a test or an administrator can read it back.
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include "orchd.h"

namespace orchd {

namespace {
bool g_stderr = false;
}

void log_open(bool to_stderr) {
    g_stderr = to_stderr;
    openlog("orchd", LOG_PID, LOG_DAEMON);
}

void logf(int priority, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog(priority, "%s", buf);
    if (g_stderr) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        fprintf(stderr, "%02d:%02d:%02d.%03ld orchd[%d]: %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                ts.tv_nsec / 1000000, (int)getpid(), buf);
    }
}

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace orchd
