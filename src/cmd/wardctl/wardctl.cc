/*
 * wardctl: the process monitor's command.
 *
 *   wardctl -c TAG [-a ACTION] [-n RETRIES] [-t PERIOD] [-C LEVEL] COMMAND [ARG]...
 *   wardctl -q TAG
 *   wardctl -s TAG [-w SECONDS] [SIGNAL]
 *   wardctl -k TAG [-w SECONDS] SIGNAL
 *   wardctl -l [TAG]
 *   wardctl -F SECONDS
 *
 * -c starts COMMAND under TAG with a supervisor of its own (see
 * ward_svd.cc) and returns once the command runs.  The tag's processes are
 * the command and its descendants, daemons included; -C LEVEL keeps LEVEL
 * levels of descendants (0: the command alone).  When they have all died,
 * the command is restarted while RETRIES (default 0, -1 without limit)
 * allow within the last PERIOD seconds (default, 0 or -1: over the tag's
 * life); then ACTION runs as `ACTION failed TAG`, and its exit status 0
 * restarts the command with a fresh budget; anything else, or no ACTION,
 * gives the tag up.
 * The command runs in wardctl's working directory and environment, with
 * standard input, output and error on /dev/null (it outlives whoever reads
 * wardctl's output); the supervisor logs to syslog as wardsvd.
 * -q tells whether TAG runs: from its start until it is given up or stopped
 * and its last process has ended (also while ACTION decides).
 * A supervisor killed outright leaves the tag "orphaned" while any process
 * it recorded lives: -q says it runs, -l lists it with no supervisor, -s
 * and -k signal and wait for its processes as the supervisor would have,
 * -c refuses it as an existing tag.  Nothing restarts it or runs ACTION
 * any more; the tag ends with its last process.
 * -s stops restarts and actions; with SIGNAL it sends it to every process of
 * the tag, and with -w waits up to SECONDS for the tag to end.
 * -k sends SIGNAL to every process of the tag, monitoring goes on; with -w
 * it waits up to SECONDS for those processes to end.
 * A supervisor that answers nothing within 10 s (stopped, hung) leaves -q,
 * -k and -l unable to tell (6), and nothing is done.  -s kills it, once it
 * is sure to be the process that serves the tag's socket and holds its
 * lock, and then stops the tag from its record as an orphaned one, within
 * the same wait; the dead supervisor restarts nothing.  A supervisor that
 * is busy (too many requests at once) is asked again for up to 10 s, then
 * wardctl exits 6; one that closes a connection unanswered is only taken
 * for ended once the tag's lock is free.
 * -l lists the tags: state, restarts, supervisor, processes and command.
 * SIGNAL is a number or a name (15, TERM, SIGTERM).
 *
 * The node's fence: a tag started while ORCH_FENCE names a fence file
 * (orch_fence.h; orchd sets it for the programs it runs and moves the
 * deadline on while it holds its lease) is held to it.  -c refuses to
 * start it (7) when the deadline has passed or the fence cannot be read.
 * Once it passes, the supervisor kills every process of the tag with
 * SIGKILL at once, restarts nothing, runs no ACTION, and the tag ends:
 * -l shows it "fenced" while its processes die, -q says it does not run
 * once they are gone.  A tag of a fence whose supervisor was killed, or
 * stopped (then after the 10 s without an answer), is killed the same way
 * by the first wardctl that asks about it past the deadline.  Tags started
 * without ORCH_FENCE are not fenced.
 * -F moves the deadline of the fence that ORCH_FENCE names to SECONDS
 * (at most three decimals; 0: now, which fences at the deadline in force)
 * from now, for tests and administrators.
 *
 * Exit status:
 *   0  done; -q: the tag runs
 *   1  -q: the tag does not run; -s, -k, -l TAG: no such tag
 *   2  usage error; nothing was done
 *   3  -c: the tag already exists
 *   4  -c: the command cannot be executed
 *   5  -w: processes were still running when SECONDS ran out
 *   6  the monitor failed (its directory, a socket, fork), or cannot tell:
 *      a record of the tag is not to be trusted, or the tag's supervisor
 *      gave no answer, or stayed busy, for 10 s; -F: the fence cannot be
 *      written
 *   7  -c: the node's fence has passed, or cannot be read; nothing started
 *
 * Files: $ORCH_ROOT/var/run/orch/ward/ (mode 0700) holds each tag's control
 * socket, lock and record of processes; only root and the directory's user
 * may use them, and a record is only believed when that user wrote it.
 * A fence is only believed when this user or root wrote it and nobody else
 * may write it.
 */
#include <stdio.h>
#include <string.h>

#include "ward_args.h"

namespace {

const char kHelpText[] =
    "\n"
    "  -c TAG     start COMMAND under TAG; returns once it runs\n"
    "  -a ACTION  when no restart is left, run `ACTION failed TAG`: exit 0 restarts\n"
    "  -n RETRIES restarts allowed (default 0, -1 without limit)\n"
    "  -t PERIOD  count restarts within the last PERIOD seconds (default: ever)\n"
    "  -C LEVEL   track LEVEL levels of descendants (0: the command alone)\n"
    "  -q TAG     exit 0 while TAG runs, 1 otherwise\n"
    "  -s TAG     stop restarting TAG; with SIGNAL send it to all its processes\n"
    "  -k TAG     send SIGNAL to all processes of TAG, keep monitoring\n"
    "  -w SECONDS wait up to SECONDS for the processes to end\n"
    "  -l [TAG]   list tags, their state, restarts and processes (orphaned: the\n"
    "             supervisor is gone, its processes still run; fenced: killed\n"
    "             at the fence's deadline)\n"
    "  -F SECONDS move the deadline of the fence $ORCH_FENCE to SECONDS from now\n"
    "\n"
    "With ORCH_FENCE naming the node's fence, -c holds the tag to it: its processes\n"
    "are killed (SIGKILL) when the deadline passes, and none starts after it.\n"
    "\n"
    "exit status: 0 done (-q: running), 1 not running / no such tag, 2 usage,\n"
    "3 tag exists, 4 command cannot be executed, 5 wait ran out, 6 system error or\n"
    "cannot tell (no answer from the supervisor), 7 fenced: the fence has passed\n";

}  // namespace

int main(int argc, char **argv) {
    ward::Request req;
    int rc = ward::parse_command_line(argc, argv, &req, stderr);
    if (rc != 0)
        return rc;
    switch (req.mode) {
        case 'h':
            ward::print_usage(stdout);
            fputs(kHelpText, stdout);
            return ward::kOk;
        case 'q':
            return ward::query_tag(req.tag);
        case 's':
            return ward::stop_tag(req.tag, req.sig, req.wait);
        case 'k':
            return ward::signal_tag(req.tag, req.sig, req.wait);
        case 'l':
            return ward::list_tags(req.tag);
        case 'F':
            return ward::renew_fence(req.fence_ms);
        default:
            return ward::start_tag(req.cfg);
    }
}
