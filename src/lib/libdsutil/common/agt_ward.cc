/*
 * Driving the process monitor: the agent's tags, and the wardctl command
 * lines that start, stop, signal and query the server and the fault
 * monitor under them.
 *
 * The lines run through the shell, so every name put into one (tag, paths,
 * resource, type and group names) is quoted for it: a name with a blank, a
 * quote or a ';' stays one word and can never add a command.  Only the
 * caller's own command line goes in as it is, since it is a whole shell
 * command.  The length limits (1024 bytes for a tag, 2048 for a command
 * line) apply to the line as it is run; a line that does not fit is
 * refused, never run shortened.
 */
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include "libdsutil.h"
#include "orch_settings.h"

extern "C" {
const char *const agt_ward_tag_suffix[AGT_WARD_NTYPES] = {".svc", ".mon", "", ".svc"};
}

namespace {

const char kTooLong[] = "Resource group name or resource name is too long.";
// One failure in the two wordings its lines have always had: the start's
// and the stop's, and the query's and the signal's.
const char kNoTag[] = "Failed to retrieve the process monitor facility tag.";
const char kNoTagShort[] = "Failed to retrieve process monitor facility tag.";

constexpr size_t kTagSize = 1024;
constexpr size_t kLineSize = 2048;

bool is_server(int type) {
    return type == AGT_WARD_SVC || type == AGT_WARD_SVC_LEVEL1;
}

// wardctl's path, quoted for the shell.  0, or -1 when it does not fit.
int wardctl_word(char *buf, size_t size) {
    char path[1024];
    if (orch_path(path, sizeof path, "/usr/cluster/bin/wardctl") != 0)
        return -1;
    return agt_shell_quote(path, buf, size);
}

// Formats a command line; 0, -1 formatting error, 1 too long.
__attribute__((format(printf, 3, 4))) int format_line(char *buf, size_t size, const char *fmt,
                                                      ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    return (size_t)n >= size ? 1 : 0;
}

// Runs LINE: its exit status, or -1 when system() itself failed.  A shell
// that a signal ended counts as 128 + the signal, as a shell reports it;
// its exit byte would read as success.
int run_line(const char *line) {
    int st = system(line);
    if (st == -1) {
        agt_syslog(LOG_ERR, "Cannot execute %s: %s.", line, strerror(errno));
        return -1;
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return (st >> 8) & 0xff;
}

// The tag quoted for the shell into BUF.  0, or -1 (logged).
int quoted_tag(int type, const agt_ptable_t *t, int instance, char *buf, size_t size) {
    char tag[kTagSize];
    if (agt_ward_get_tag_name(type, t, instance, sizeof tag, tag) != 0)
        return -1;
    if (agt_shell_quote(tag, buf, size) != 0) {
        agt_syslog(LOG_ERR, "%s", kTooLong);
        return -1;
    }
    return 0;
}

// The tag and wardctl's path, each quoted for the shell into a buffer of
// kLineSize bytes.  0, or -1 (logged, NO_TAG when the tag cannot be had).
int tag_words(int type, const agt_ptable_t *t, int instance, const char *no_tag, char *tag,
              char *w) {
    if (quoted_tag(type, t, instance, tag, kLineSize) != 0) {
        agt_syslog(LOG_ERR, "%s", no_tag);
        return -1;
    }
    if (wardctl_word(w, kLineSize) != 0) {
        agt_syslog(LOG_ERR, "%s", kTooLong);
        return -1;
    }
    return 0;
}

// What format_line() answered for a command line: 0 when it was formed,
// else -1, logged (OUTPUT_ERROR for a formatting error).
int line_formed(int rc, const char *output_error) {
    if (rc < 0) {
        agt_internal_error("%s", output_error);
        return -1;
    }
    if (rc > 0) {
        agt_syslog(LOG_ERR, "%s", kTooLong);
        return -1;
    }
    return 0;
}

// The percentage P of a time-out, in integer arithmetic wide enough for
// any 32-bit time-out.
int share_of(int timeout, int p) {
    return (int)((long long)timeout * p / 100);
}

}  // namespace

extern "C" int agt_ward_get_tag_name(int type, const agt_ptable_t *t, int instance, size_t size,
                                     char *buf) {
    if (t == nullptr) {
        agt_internal_error("Cannot create the tag: NULL property table passed ");
        return -1;
    }
    if (buf == nullptr) {
        agt_internal_error("Cannot create the tag: NULL buffer passed");
        return -1;
    }
    if (type < AGT_WARD_SVC || type > AGT_WARD_SVC_LEVEL1) {
        agt_internal_error("Cannot create the tag: Invalid type passed");
        return -1;
    }
    int n = snprintf(buf, size, "%s%c%s%c%d%s", t->rg_name ? t->rg_name : "", ',',
                     t->r_name ? t->r_name : "", ',', instance, agt_ward_tag_suffix[type]);
    if (n < 0) {
        if (size > 0)
            buf[0] = '\0';
        agt_internal_error("Failed to create tag: Output error encountered");
        return -1;
    }
    if ((size_t)n >= size) {
        if (size > 0)
            buf[0] = '\0';
        agt_syslog(LOG_ERR, "%s", kTooLong);
        return -1;
    }
    return 0;
}

extern "C" int agt_ward_get_tag_status(int type, const agt_ptable_t *t, int instance) {
    if (t == nullptr) {
        agt_internal_error(
            "Cannot retrieve the process monitor facility tag status: NULL property table passed");
        return 3;
    }
    char tag[kLineSize], w[kLineSize], line[kLineSize];
    if (tag_words(type, t, instance, kNoTagShort, tag, w) != 0 ||
        line_formed(format_line(line, sizeof line, "%s -q %s", w, tag),
                    "Cannot retrieve the status of the process monitor facility tag. Unable to "
                    "form command: Output error encountered") != 0)
        return 3;
    agt_syslog_debug(9, "Checking status of tag under ward: %s\n", line);
    int st = run_line(line);
    if (st < 0)
        return -1;
    // Only exit 1 says that the tag does not run.  wardctl exits 6 when it
    // cannot tell (a supervisor that does not answer, a record it does not
    // trust), and a shell that a signal ended told nothing: taken for "not
    // running", either would let a stop report success while the server
    // runs on here.
    int result = st == 0 ? 1 : st == 1 ? 2 : 3;
    agt_syslog_debug(9, "The ward tag status is <%d>. ward returned <%d>", result, st);
    return result;
}

extern "C" int agt_ward_start(int type, const agt_ptable_t *t, int instance, const char *cmd) {
    if (t == nullptr) {
        agt_internal_error("Unable to start the service: NULL property table passed");
        return -1;
    }
    if (type != AGT_WARD_MON && cmd == nullptr) {
        agt_internal_error("Unable to start the service: NULL command string passed");
        return -1;
    }
    // Only a definite "running" stops a start; a query that failed does not.
    if (agt_ward_get_tag_status(type, t, instance) == 1) {
        agt_syslog(
            LOG_ERR, "%s",
            is_server(type) ? "Resource is already online." : "Fault monitor is already running.");
        return -1;
    }
    char tag[kLineSize], w[kLineSize];
    if (tag_words(type, t, instance, kNoTag, tag, w) != 0)
        return -1;
    const agt_rt_props_t *rt = t->rt_props;
    char prog[1024], qprog[kLineSize], line[kLineSize];
    int rc = 0;
    switch (type) {
        case AGT_WARD_SVC:
        case AGT_WARD_SVC_LEVEL1:
            rc = format_line(prog, sizeof prog, "%s/%s_ward_action", rt->rt_basedir, rt->svc_name);
            if (rc == 0 && agt_shell_quote(prog, qprog, sizeof qprog) != 0)
                rc = 1;
            if (rc == 0)
                rc = type == AGT_WARD_SVC
                         ? format_line(line, sizeof line, "%s -c %s -a %s %s", w, tag, qprog, cmd)
                         : format_line(line, sizeof line, "%s -c %s -C 1 -a %s %s", w, tag, qprog,
                                       cmd);
            break;
        case AGT_WARD_MON: {
            const agt_ext_props_t *xp = t->r_props->ext_props;
            if (xp->monitor_retry_count == AGT_EXTPROP_NOT_SET ||
                xp->monitor_retry_interval == AGT_EXTPROP_NOT_SET) {
                agt_syslog(LOG_ERR, "Monitor_retry_count or Monitor_retry_interval is not set.");
                return -1;
            }
            if (cmd != nullptr) {
                rc = format_line(line, sizeof line, "%s -c %s -n %d -t %d -C 0 %s", w, tag,
                                 xp->monitor_retry_count, xp->monitor_retry_interval, cmd);
                break;
            }
            char qr[kLineSize], qt[kLineSize], qg[kLineSize];
            rc = format_line(prog, sizeof prog, "%s/%s_probe", rt->rt_basedir, rt->svc_name);
            if (rc == 0 && (agt_shell_quote(prog, qprog, sizeof qprog) != 0 ||
                            agt_shell_quote(t->r_name, qr, sizeof qr) != 0 ||
                            agt_shell_quote(t->rt_name, qt, sizeof qt) != 0 ||
                            agt_shell_quote(t->rg_name, qg, sizeof qg) != 0))
                rc = 1;
            if (rc == 0)
                rc = format_line(
                    line, sizeof line, "%s -c %s -n %d -t %d -C 0 %s -R %s -T %s -G %s", w, tag,
                    xp->monitor_retry_count, xp->monitor_retry_interval, qprog, qr, qt, qg);
            break;
        }
        case AGT_WARD_OTHER:
            rc = format_line(line, sizeof line, "%s -c %s %s", w, tag, cmd);
            break;
        default:
            agt_internal_error("Cannot start the service: Invalid type passed");
            return -1;
    }
    if (line_formed(rc, "Failed to form start command: Output error encountered") != 0)
        return -1;
    agt_syslog_debug(1, "Starting command under ward: %s\n", line);
    return run_line(line);
}

extern "C" int agt_ward_stop(int type, const agt_ptable_t *t, int instance, int sig, int timeout) {
    if (t == nullptr) {
        agt_internal_error("Can't stop the service: NULL property table passed");
        return -1;
    }
    // Only a definite "not running" spares the stop; a tag that cannot be
    // told about is stopped all the same.
    if (agt_ward_get_tag_status(type, t, instance) == 2) {
        if (is_server(type))
            agt_syslog_debug(1, "Resource <%s> is not running\n", t->r_name);
        else
            agt_syslog_debug(1, "Fault monitor of resource <%s> is not running\n", t->r_name);
        return 0;
    }
    char tag[kLineSize], w[kLineSize], line[kLineSize];
    if (tag_words(type, t, instance, kNoTag, tag, w) != 0)
        return -1;
    // A stopped process would not act on the signal until it is continued.
    if (format_line(line, sizeof line, "%s -k %s %d", w, tag, SIGCONT) == 0)
        run_line(line);

    int rc = sig == -1 ? format_line(line, sizeof line, "%s -s %s", w, tag)
                       : format_line(line, sizeof line, "%s -s %s -w %d %d", w, tag,
                                     share_of(timeout, 80), sig);
    if (line_formed(rc, "Failed to form stop command: Output error encountered") != 0)
        return -1;
    if (sig == -1) {
        agt_syslog_debug(1, "Stopping monitoring command under ward: %s\n", line);
        return run_line(line);
    }
    agt_syslog_debug(1, "Stopping command under ward: %s\n", line);
    if (run_line(line) < 0)
        return -1;
    if (agt_ward_get_tag_status(type, t, instance) == 2)
        return 0;

    agt_syslog(LOG_INFO, "Failed to stop the process with : %s. Retry with SIGKILL.", line);
    rc =
        format_line(line, sizeof line, "%s -s %s -w %d %d", w, tag, share_of(timeout, 15), SIGKILL);
    if (line_formed(rc, "Failed to form stop command with SIGKILL: Output error encountered") != 0)
        return -1;
    if (run_line(line) < 0)
        return -1;
    return agt_ward_get_tag_status(type, t, instance) == 2 ? 0 : -1;
}

extern "C" int agt_ward_signal(int type, const agt_ptable_t *t, int instance, int sig, int wait) {
    if (t == nullptr) {
        agt_internal_error("Failed to send signal to process: NULL property table passed.");
        return -1;
    }
    char tag[kLineSize], w[kLineSize], line[kLineSize];
    if (tag_words(type, t, instance, kNoTagShort, tag, w) != 0 ||
        line_formed(format_line(line, sizeof line, "%s -k %s -w %d %d", w, tag, wait, sig),
                    "Failed to send signal to process. Unable to form command: Output error "
                    "encountered.") != 0)
        return -1;
    agt_syslog_debug(9, "Signaling command under ward: %s\n", line);
    return run_line(line);
}

extern "C" int agt_ward_parse_tag(const char *tag, char **group, char **resource) {
    if (group != nullptr)
        *group = nullptr;
    if (resource != nullptr)
        *resource = nullptr;
    if (tag == nullptr || group == nullptr || resource == nullptr) {
        agt_internal_error("Failed to parse the tag: NULL argument passed");
        return -1;
    }
    // The names point into this copy, which lives as long as the process.
    char *copy = strdup(tag);
    if (copy == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    char *save = nullptr;
    char *g = strtok_r(copy, ",", &save);
    char *r = g ? strtok_r(nullptr, ",", &save) : nullptr;
    // The messages show the tag as given: the split copy would show only
    // its first field.
    if (g == nullptr) {
        free(copy);
        agt_internal_error("Invalid tag %s: Resource group name is Null", tag);
        return -1;
    }
    if (r == nullptr) {
        free(copy);
        agt_internal_error("Invalid tag %s: Resource name is Null", tag);
        return -1;
    }
    *group = g;
    *resource = r;
    return 0;
}

extern "C" int agt_restart_monitor(const agt_ptable_t *t) {
    if (t == nullptr) {
        agt_internal_error("Cannot restart monitor: NULL property table passed");
        return -1;
    }
    if (t->r_props->monitored_switch != 1) {
        agt_syslog(LOG_INFO, "Cannot restart monitor: Monitor is not enabled.");
        return 0;
    }
    if (agt_ward_stop(AGT_WARD_MON, t, 0, SIGTERM,
                      t->r_props->sysdef_props->monitor_stop_timeout) != 0) {
        agt_syslog(LOG_ERR, "Failed to stop the fault monitor.");
        return -1;
    }
    if (agt_ward_start(AGT_WARD_MON, t, 0, nullptr) != 0) {
        agt_syslog(LOG_ERR, "Failed to start the fault monitor.");
        return -1;
    }
    return 0;
}
