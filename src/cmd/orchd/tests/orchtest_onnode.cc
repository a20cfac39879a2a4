// orchtest_onnode NODE PROGRAM [ARG]...: runs PROGRAM in a UTS namespace of
// its own whose host name is NODE, so that one machine holds several
// simulated nodes.  Needs root (CAP_SYS_ADMIN).
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: orchtest_onnode NODE PROGRAM [ARG]...\n");
        return 2;
    }
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(argv[1], strlen(argv[1])) != 0) {
        fprintf(stderr, "orchtest_onnode: %s\n", strerror(errno));
        return 125;
    }
    execv(argv[2], argv + 2);
    fprintf(stderr, "orchtest_onnode: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
