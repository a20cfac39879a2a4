/*
 * recovery: how long a directory server takes to answer cn=monitor again,
 * measured from the moment this program acts.
 *
 *   recovery -P PORT -f PIDFILE [-n SAMPLES] kill       SIGKILL to the server
 *   recovery -P PORT -f PIDFILE [-n SAMPLES] stop       SIGSTOP to the server:
 *            it hangs, holding its port and its connections
 *   recovery -P PORT -f PIDFILE [-n SAMPLES] start CMD  CMD starts it (a clean
 *            start); the server is stopped with SIGTERM after each sample
 *
 * A sample ends with the first anonymous search of cn=monitor that succeeds
 * on a fresh connection, tried every millisecond.  With kill and stop, the
 * answer must come from another process than the one signalled; a stopped
 * server that still exists then is reported, since whatever restarted the
 * server should have ended it.  With stop, where the time goes is written
 * to standard error for each sample: when the stopped server was continued
 * (what ends it must continue it first, or it could not act on SIGTERM)
 * and when it was gone.  Between samples it rests two seconds, so that
 * whatever restarts the server settles.
 * Prints the samples in milliseconds, one a line.
 */
#include <fcntl.h>
#include <ldap.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench_dirsrv.h"

namespace {

using bench::alive;
using bench::answers;
using bench::now_ms;
using bench::read_pid;
constexpr auto state = bench::proc_state;

// Waits up to 120 s for an answer; its time from T0, or -1.
double wait_answer(const std::string &uri, double t0) {
    while (now_ms() - t0 < 120000) {
        if (answers(uri))
            return now_ms() - t0;
        usleep(1000);
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0, samples = 10;
    std::string pidfile;
    int opt;
    while ((opt = getopt(argc, argv, "P:f:n:")) != -1) {
        if (opt == 'P')
            port = atoi(optarg);
        else if (opt == 'f')
            pidfile = optarg;
        else if (opt == 'n')
            samples = atoi(optarg);
        else
            return 2;
    }
    if (port <= 0 || pidfile.empty() || optind >= argc ||
        (strcmp(argv[optind], "start") == 0 && optind + 1 >= argc)) {
        fprintf(stderr,
                "usage: recovery -P PORT -f PIDFILE [-n SAMPLES] kill | stop | start CMD\n");
        return 2;
    }
    bool stop_mode = strcmp(argv[optind], "stop") == 0;
    bool kill_mode = stop_mode || strcmp(argv[optind], "kill") == 0;
    std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < samples; ++i) {
        double t0, ms;
        if (kill_mode) {
            if (wait_answer(uri, now_ms()) < 0)
                return 1;
            pid_t old = read_pid(pidfile);
            if (old <= 0 || !alive(old))
                return 1;
            t0 = now_ms();
            kill(old, stop_mode ? SIGSTOP : SIGKILL);
            ms = -1;
            double continued = -1, gone = -1;
            // Until the stop has taken effect the process still shows its
            // old state, which would pass for a continue.
            for (int w = 0; stop_mode && state(old) != 'T' && w < 1000; ++w)
                usleep(100);
            while (now_ms() - t0 < 120000) {
                if (stop_mode && gone < 0) {
                    char st = state(old);
                    if (continued < 0 && st != 'T' && st != 't')
                        continued = now_ms() - t0;
                    if (st == 0 || st == 'Z' || st == 'X')
                        gone = now_ms() - t0;
                }
                pid_t cur = read_pid(pidfile);
                if (cur > 0 && cur != old && alive(cur) && answers(uri)) {
                    ms = now_ms() - t0;
                    break;
                }
                usleep(1000);
            }
            if (ms >= 0 && stop_mode && alive(old))
                fprintf(stderr, "recovery: the stopped server %d still exists\n", (int)old);
            else if (ms >= 0 && stop_mode)
                fprintf(stderr, "recovery: continued %.3f gone %.3f answered %.3f\n", continued,
                        gone, ms);
        } else {
            t0 = now_ms();
            pid_t pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                execv(argv[optind + 1], argv + optind + 1);
                _exit(127);
            }
            waitpid(pid, nullptr, 0);
            ms = wait_answer(uri, t0);
            pid_t srv = read_pid(pidfile);
            if (srv > 0)
                kill(srv, SIGTERM);
            for (int w = 0; srv > 0 && alive(srv) && w < 60000; ++w)
                usleep(1000);
        }
        if (ms < 0)
            return 1;
        printf("%.3f\n", ms);
        sleep(2);
    }
    return 0;
}
