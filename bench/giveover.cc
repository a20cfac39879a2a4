/*
 * giveover: how long a give-over takes, from the request to the resource
 * group manager until the directory server answers cn=monitor again.
 *
 *   giveover -P PORT -f PIDFILE -g GROUP -r RESOURCE [COMMAND [ARG]...]
 *
 * Sends "GIVEOVER GROUP RESOURCE" through rmx_control, as the fault monitor
 * does, to the orchd of the node that ORCH_ROOT names: the node where the
 * group is online.  With a COMMAND, that command is the request instead
 * (orchadm group switch, say): it is started, not waited for, and reaped
 * once the sample has ended; it must then exit 0.  The clock starts just
 * before the request.  The sample
 * ends with the first anonymous search of cn=monitor that succeeds on a
 * fresh connection, tried every millisecond, answered by another process
 * than the one that served before the request: the failover group runs on
 * one node at a time, so the old server must have stopped and the new one
 * started.  Prints the milliseconds; to standard error, where they went:
 * when orchd answered the request (GIVEOVER only) and when the old server
 * was gone, which is when the node it leaves has stopped it.
 *
 * Exit status: 0 measured, 1 the server did not answer before the request
 * or not within 120 s after it, 3 orchd refused the request (its code) or
 * the command failed.
 */
#include <fcntl.h>
#include <ldap.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench_dirsrv.h"

#include "rmx.h"

namespace {

using bench::alive;
using bench::answers;
using bench::now_ms;
using bench::read_pid;

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    std::string pidfile, group, resource;
    int opt;
    while ((opt = getopt(argc, argv, "+P:f:g:r:")) != -1) {
        if (opt == 'P')
            port = atoi(optarg);
        else if (opt == 'f')
            pidfile = optarg;
        else if (opt == 'g')
            group = optarg;
        else if (opt == 'r')
            resource = optarg;
        else
            return 2;
    }
    if (port <= 0 || pidfile.empty() || group.empty() || resource.empty()) {
        fprintf(stderr, "usage: giveover -P PORT -f PIDFILE -g GROUP -r RESOURCE [COMMAND...]\n");
        return 2;
    }
    std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
    pid_t old = read_pid(pidfile);
    if (old <= 0 || !alive(old) || !answers(uri)) {
        fprintf(stderr, "giveover: the server does not answer before the request\n");
        return 1;
    }
    fflush(nullptr);
    double t0 = now_ms();
    pid_t child = -1;
    if (optind < argc) {
        child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(argv[optind], argv + optind);
            _exit(127);
        }
        if (child < 0)
            return 3;
    } else {
        int rc = rmx_control("GIVEOVER", group.c_str(), resource.c_str());
        double answered = now_ms() - t0;
        if (rc != 0) {
            fprintf(stderr, "giveover: orchd refused: %d %s\n", rc, rmx_strerror(rc));
            return 3;
        }
        fprintf(stderr, "giveover: orchd answered the request in %.3f ms\n", answered);
    }
    double ms = -1, gone = -1;
    while (now_ms() - t0 < 120000) {
        if (gone < 0 && !alive(old))
            gone = now_ms() - t0;
        pid_t cur = read_pid(pidfile);
        if (cur > 0 && cur != old && alive(cur) && answers(uri)) {
            ms = now_ms() - t0;
            break;
        }
        usleep(1000);
    }
    if (child > 0) {
        if (ms < 0)
            kill(child, SIGTERM);
        int st = 0;
        if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "giveover: %s failed\n", argv[optind]);
            return 3;
        }
    }
    if (ms < 0) {
        fprintf(stderr, "giveover: no answer within 120 s of the request\n");
        return 1;
    }
    fprintf(stderr, "giveover: the old server was gone after %.3f ms\n", gone);
    printf("%.3f\n", ms);
    return 0;
}
