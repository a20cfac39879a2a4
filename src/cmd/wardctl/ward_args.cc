// wardctl's command line: options in any order, each checked before
// anything is done, so that a usage error never leaves half a request.
#include "ward_args.h"

#include <string.h>

namespace ward {

namespace {

const char kUsageText[] =
    "usage: wardctl -c TAG [-a ACTION] [-n RETRIES] [-t PERIOD] [-C LEVEL] COMMAND [ARG]...\n"
    "       wardctl -q TAG\n"
    "       wardctl -s TAG [-w SECONDS] [SIGNAL]\n"
    "       wardctl -k TAG [-w SECONDS] SIGNAL\n"
    "       wardctl -l [TAG]\n"
    "       wardctl -F SECONDS\n";

// Returns kUsage so that a failed check can end with "return usage(...)"; parse() hands it on and
// parse_command_line() returns it unchanged. A null WHY prints the synopsis alone.
int usage(FILE *err, const char *why) {
    if (why != nullptr)
        fprintf(err, "wardctl: %s\n", why);
    fputs(kUsageText, err);
    return kUsage;
}

// The words as given, still unchecked, pointing into argv. Null means the option was absent, which
// is how repeated options and options of another mode are noticed; numbers are converted only in
// parse_command_line().
struct Args {
    char mode = 0;
    const char *tag = nullptr;
    const char *action = nullptr;
    const char *retries = nullptr, *period = nullptr, *level = nullptr, *wait = nullptr;
    const char *sig = nullptr;
    const char *fence = nullptr;
    int cmd = -1;  // index of COMMAND in argv
};

// Seconds with at most three decimals ("2", "0.25") as milliseconds, up
// to MAX seconds: 0 or -1.
int parse_ms(const char *s, long long max, int64_t *out) {
    const char *dot = strchr(s, '.');
    std::string whole(s, dot ? (size_t)(dot - s) : strlen(s));
    long long secs;
    // The range check alone would not rule out "-0", so signs are refused here. An empty whole
    // part is refused too: ".5" must be written "0.5".
    if (whole.empty() || whole[0] == '+' || whole[0] == '-' ||
        parse_int(whole.c_str(), 0, max, &secs) != 0)
        return -1;
    int64_t ms = 0;
    if (dot != nullptr) {
        const char *frac = dot + 1;
        size_t n = strlen(frac);
        if (n == 0 || n > 3)
            return -1;
        // Missing decimals count as zeros, so three digits are read whatever was typed: for "0.25"
        // ms goes 2, 25, 250, and "2.5" comes to 2500 in all.
        for (size_t i = 0; i < 3; ++i) {
            char c = i < n ? frac[i] : '0';
            if (c < '0' || c > '9')
                return -1;
            ms = ms * 10 + (c - '0');
        }
    }
    *out = secs * 1000 + ms;
    return 0;
}

// Options may come in any order; for -c the first operand after the tag
// begins the command, whose own options are left alone.
int parse(int argc, char **argv, Args *a, FILE *err) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *arg = argv[i];
        if (a->mode == 'c' && a->tag != nullptr && arg[0] != '-')
            break;
        if (strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        // 'h' differs from both 0 and kUsage, so the caller can tell help from success and from an
        // error already reported.
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
            return 'h';
        if (arg[0] != '-' || arg[1] == '\0') {
            if ((a->mode == 's' || a->mode == 'k') && a->sig == nullptr) {
                a->sig = arg;
            } else if (a->mode == 'l' && a->tag == nullptr) {
                a->tag = arg;
            } else {
                return usage(err, "unexpected operand");
            }
            continue;
        }
        // Never NUL, since a lone "-" was handled as an operand above; strchr() would otherwise
        // match the string's terminator.
        char opt = arg[1];
        if (strchr("cqskantCwF", opt) == nullptr && opt != 'l')
            return usage(err, "unknown option");
        const char *val = nullptr;
        // -l alone takes no value, its tag being an optional operand. For the others "-w5" and "-w
        // 5" are the same, and the next word is taken even when it begins with '-', so that "-n
        // -1" works.
        if (opt != 'l') {
            if (arg[2] != '\0') {
                val = arg + 2;
            } else if (i + 1 < argc) {
                val = argv[++i];
            } else {
                return usage(err, "option needs a value");
            }
        } else if (arg[2] != '\0') {
            return usage(err, "unknown option");
        }
        if (strchr("cqsklF", opt) != nullptr) {
            if (a->mode != 0)
                return usage(err, "only one of -c -q -s -k -l -F");
            a->mode = opt;
            (opt == 'F' ? a->fence : a->tag) = val;
            continue;
        }
        // The mode letters are dealt with above, so only a, n, t, C and w get here and the last
        // case is -w.
        const char **slot = opt == 'a'   ? &a->action
                            : opt == 'n' ? &a->retries
                            : opt == 't' ? &a->period
                            : opt == 'C' ? &a->level
                                         : &a->wait;
        if (*slot != nullptr)
            return usage(err, "option given twice");
        *slot = val;
    }
    if (a->mode == 'c' && i < argc)
        a->cmd = i;
    return 0;
}

}  // namespace

void print_usage(FILE *out) {
    fputs(kUsageText, out);
}

// Callers may use *REQ only when this returns 0: a bad -n, for instance, is found after mode and
// tag are already set.
int parse_command_line(int argc, char **argv, Request *req, FILE *err) {
    Args a;
    int rc = parse(argc, argv, &a, err);
    if (rc == 'h') {
        req->mode = 'h';
        return 0;
    }
    if (rc != 0)
        return rc;
    if (a.mode == 0)
        return usage(err, "one of -c -q -s -k -l -F is needed");
    if (a.mode == 'F') {
        if (a.action || a.retries || a.period || a.level || a.wait)
            return usage(err, "-F takes nothing but its seconds");
        if (parse_ms(a.fence, 1000000000, &req->fence_ms) != 0)
            return usage(err, "-F takes a number of seconds, with at most three decimals");
        req->mode = 'F';
        return 0;
    }
    // The tag is null only for -l without an operand; every other mode here took it as its value.
    if (a.tag != nullptr && !tag_valid(a.tag))
        return usage(err, "a tag is 1 to 1023 characters, without '/' or control characters");
    bool starting = a.mode == 'c';
    if (!starting && (a.action || a.retries || a.period || a.level))
        return usage(err, "-a, -n, -t and -C go with -c");
    if (a.wait != nullptr && a.mode != 's' && a.mode != 'k')
        return usage(err, "-w goes with -s or -k");

    // -1 means no wait at all, which differs from an explicit "-w 0". The upper limit leaves room
    // for the client's conversion to milliseconds.
    long long wait = -1;
    if (a.wait != nullptr && parse_int(a.wait, 0, 1000000000000LL, &wait) != 0)
        return usage(err, "-w takes a number of seconds");
    // 0 stands for no signal, so the checks below test a.sig, the word itself, for presence.
    int sig = 0;
    if (a.sig != nullptr && (sig = parse_signal(a.sig)) < 0)
        return usage(err, "unknown signal");
    if (a.mode == 'k' && a.sig == nullptr)
        return usage(err, "-k needs a signal");
    if (a.wait != nullptr && a.sig == nullptr)
        return usage(err, "-w needs a signal");
    req->mode = a.mode;
    req->tag = a.tag;
    req->sig = sig;
    req->wait = wait;
    if (!starting)
        return 0;

    // Options left out keep Config's defaults: no restarts, a count over the tag's life,
    // descendants of any depth. The fence fields are not set here but by start_tag().
    Config &cfg = req->cfg;
    long long n;
    if (a.cmd < 0)
        return usage(err, "-c needs a command");
    if (a.retries != nullptr) {
        if (parse_int(a.retries, -1, 1000000000, &n) != 0)
            return usage(err, "-n takes a number of restarts, or -1");
        cfg.retries = (int)n;
    }
    if (a.period != nullptr) {
        if (parse_int(a.period, -1, 1000000000, &n) != 0)
            return usage(err, "-t takes a number of seconds, or -1");
        // -1 becomes 0, the value with which restarts are counted over the tag's whole life.
        cfg.period = n < 0 ? 0 : (int)n;
    }
    if (a.level != nullptr) {
        // Unlimited depth, -1 in Config, cannot be typed; it is had by leaving -C out.
        if (parse_int(a.level, 0, 1000000, &n) != 0)
            return usage(err, "-C takes a level, 0 or more");
        cfg.level = (int)n;
    }
    if (a.action != nullptr) {
        // An empty action means "none" in Config, so accepting one would silently drop the option.
        if (a.action[0] == '\0')
            return usage(err, "-a needs a program");
        cfg.action = a.action;
    }
    cfg.tag = a.tag;
    for (int i = a.cmd; i < argc; ++i)
        cfg.argv.emplace_back(argv[i]);
    return 0;
}

}  // namespace ward
