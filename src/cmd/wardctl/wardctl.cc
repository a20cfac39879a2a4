/*
 * wardctl: the process monitor's command.
 *
 *   wardctl -c TAG [-a ACTION] [-n RETRIES] [-t PERIOD] [-C LEVEL] COMMAND [ARG]...
 *   wardctl -q TAG
 *   wardctl -s TAG [-w SECONDS] [SIGNAL]
 *   wardctl -k TAG [-w SECONDS] SIGNAL
 *   wardctl -l [TAG]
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
 * -s stops restarts and actions; with SIGNAL it sends it to every process of
 * the tag, and with -w waits up to SECONDS for the tag to end.
 * -k sends SIGNAL to every process of the tag, monitoring goes on; with -w
 * it waits up to SECONDS for those processes to end.
 * -l lists the tags: state, restarts, supervisor, processes and command.
 * SIGNAL is a number or a name (15, TERM, SIGTERM).
 *
 * Exit status:
 *   0  done; -q: the tag runs
 *   1  -q: the tag does not run; -s, -k, -l TAG: no such tag
 *   2  usage error; nothing was done
 *   3  -c: the tag already exists
 *   4  -c: the command cannot be executed
 *   5  -w: processes were still running when SECONDS ran out
 *   6  the monitor failed (its directory, a socket, fork)
 *
 * Files: $ORCH_ROOT/var/run/orch/ward/ (mode 0700) holds each tag's control
 * socket and lock; only root and the directory's user may use them.
 */
#include <stdio.h>
#include <string.h>

#include "ward.h"

namespace {

const char kUsageText[] =
    "usage: wardctl -c TAG [-a ACTION] [-n RETRIES] [-t PERIOD] [-C LEVEL] COMMAND [ARG]...\n"
    "       wardctl -q TAG\n"
    "       wardctl -s TAG [-w SECONDS] [SIGNAL]\n"
    "       wardctl -k TAG [-w SECONDS] SIGNAL\n"
    "       wardctl -l [TAG]\n";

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
    "  -l [TAG]   list tags, their state, restarts and processes\n"
    "\n"
    "exit status: 0 done (-q: running), 1 not running / no such tag, 2 usage,\n"
    "3 tag exists, 4 command cannot be executed, 5 wait ran out, 6 system error\n";

int usage(const char *why) {
    if (why != nullptr)
        fprintf(stderr, "wardctl: %s\n", why);
    fputs(kUsageText, stderr);
    return ward::kUsage;
}

struct Args {
    char mode = 0;
    const char *tag = nullptr;
    const char *action = nullptr;
    const char *retries = nullptr, *period = nullptr, *level = nullptr, *wait = nullptr;
    const char *sig = nullptr;
    int cmd = -1;  // index of COMMAND in argv
};

// Options may come in any order; for -c the first operand after the tag
// begins the command, whose own options are left alone.
int parse(int argc, char **argv, Args *a) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *arg = argv[i];
        if (a->mode == 'c' && a->tag != nullptr && arg[0] != '-')
            break;
        if (strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
            return 'h';
        if (arg[0] != '-' || arg[1] == '\0') {
            if ((a->mode == 's' || a->mode == 'k') && a->sig == nullptr) {
                a->sig = arg;
            } else if (a->mode == 'l' && a->tag == nullptr) {
                a->tag = arg;
            } else {
                return usage("unexpected operand");
            }
            continue;
        }
        char opt = arg[1];
        if (strchr("cqskantCw", opt) == nullptr && opt != 'l')
            return usage("unknown option");
        const char *val = nullptr;
        if (opt != 'l') {
            if (arg[2] != '\0') {
                val = arg + 2;
            } else if (i + 1 < argc) {
                val = argv[++i];
            } else {
                return usage("option needs a value");
            }
        } else if (arg[2] != '\0') {
            return usage("unknown option");
        }
        if (strchr("cqskl", opt) != nullptr) {
            if (a->mode != 0)
                return usage("only one of -c -q -s -k -l");
            a->mode = opt;
            a->tag = val;
            continue;
        }
        const char **slot = opt == 'a'   ? &a->action
                            : opt == 'n' ? &a->retries
                            : opt == 't' ? &a->period
                            : opt == 'C' ? &a->level
                                         : &a->wait;
        if (*slot != nullptr)
            return usage("option given twice");
        *slot = val;
    }
    if (a->mode == 'c' && i < argc)
        a->cmd = i;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    int rc = parse(argc, argv, &a);
    if (rc == 'h') {
        fputs(kUsageText, stdout);
        fputs(kHelpText, stdout);
        return ward::kOk;
    }
    if (rc != 0)
        return rc;
    if (a.mode == 0)
        return usage("one of -c -q -s -k -l is needed");
    if (a.tag != nullptr && !ward::tag_valid(a.tag))
        return usage("a tag is 1 to 1023 characters, without '/' or control characters");
    bool starting = a.mode == 'c';
    if (!starting && (a.action || a.retries || a.period || a.level))
        return usage("-a, -n, -t and -C go with -c");
    if (a.wait != nullptr && a.mode != 's' && a.mode != 'k')
        return usage("-w goes with -s or -k");

    long long wait = -1;
    if (a.wait != nullptr && ward::parse_int(a.wait, 0, 1000000000000LL, &wait) != 0)
        return usage("-w takes a number of seconds");
    int sig = 0;
    if (a.sig != nullptr && (sig = ward::parse_signal(a.sig)) < 0)
        return usage("unknown signal");
    if (a.mode == 'k' && a.sig == nullptr)
        return usage("-k needs a signal");
    if (a.wait != nullptr && a.sig == nullptr)
        return usage("-w needs a signal");

    switch (a.mode) {
        case 'q':
            return ward::query_tag(a.tag);
        case 's':
            return ward::stop_tag(a.tag, sig, wait);
        case 'k':
            return ward::signal_tag(a.tag, sig, wait);
        case 'l':
            return ward::list_tags(a.tag);
        default:
            break;
    }

    ward::Config cfg;
    long long n;
    if (a.cmd < 0)
        return usage("-c needs a command");
    if (a.retries != nullptr) {
        if (ward::parse_int(a.retries, -1, 1000000000, &n) != 0)
            return usage("-n takes a number of restarts, or -1");
        cfg.retries = (int)n;
    }
    if (a.period != nullptr) {
        if (ward::parse_int(a.period, -1, 1000000000, &n) != 0)
            return usage("-t takes a number of seconds, or -1");
        cfg.period = n < 0 ? 0 : (int)n;
    }
    if (a.level != nullptr) {
        if (ward::parse_int(a.level, 0, 1000000, &n) != 0)
            return usage("-C takes a level, 0 or more");
        cfg.level = (int)n;
    }
    if (a.action != nullptr) {
        if (a.action[0] == '\0')
            return usage("-a needs a program");
        cfg.action = a.action;
    }
    cfg.tag = a.tag;
    for (int i = a.cmd; i < argc; ++i)
        cfg.argv.emplace_back(argv[i]);
    return ward::start_tag(cfg);
}
