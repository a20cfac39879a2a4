/*
 * Fault handling inside the fault monitor: the clock that the probe
 * history, the simple probe and the start-up wait share; restarting the
 * server through its own STOP and START methods and asking the framework
 * for a restart or a give-over; the sliding window of probe results that
 * chooses between them; and the socket on which the action program reports
 * a dead server.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "libdsutil.h"
#include "names.h"
#include "orch_settings.h"
#include "orch_unix.h"
#include "rmx_events.h"

namespace {
agt_clock_fn clock_fn = nullptr;
}  // namespace

extern "C" uint32_t agt_fm_timesec(void) {
    return clock_fn ? clock_fn() : (uint32_t)time(nullptr);
}

extern "C" void agt_fm_set_clock(agt_clock_fn fn) {
    clock_fn = fn;
}

/* ---------------------------------------------------- the decision trace */

// What the fault monitor decides goes into the cluster store beside its
// log lines, which stay as they are: the probe results that change the
// status, its restart and give-over requests with the window behind them
// and the answers, the action program's reports, the methods it runs
// itself, counters, and the probe history that `orchadm status RESOURCE`
// shows.  A write that fails is logged once; nothing waits on it but the
// store's own time limits.
namespace {

bool trace_failing = false;

void trace_result(int rc) {
    if (rc == RMX_OK) {
        trace_failing = false;
        return;
    }
    if (!trace_failing)
        agt_syslog(LOG_ERR, "Cannot record the decision in the cluster store: %s.",
                   agt_error_string(rc));
    trace_failing = true;
}

int64_t wall_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t score_of(float status) {
    return (int64_t)((double)status * 100.0 + 0.5);
}

// The probe history as the store last heard of it, and what it lacks.
struct TraceState {
    int64_t last_failure_ns = 0;
    int32_t last_failure_score = 0;
    char last_failure_message[256] = "";
    uint32_t restarts[16] = {};  // agt_fm_timesec() of the latest restarts, newest first
    // The answered probes (status 0) and their response times, for the
    // history's mean: the window's moving average (s_perf) stays 0.0 for
    // good when its first result was a failure, as after a crash report.
    int64_t answered = 0;
    double answered_ms = 0.0;
    int64_t written_ms = INT64_MIN / 2;
    rmx_probe_history_t written = {};
    bool check_refused = false;  // the last CHECK_RESTART was refused (traced once)
};
TraceState trace_state;

// Failed probes in the window and their scores' sum.
void window_of(const agt_probe_summary_t *s, int64_t *failures, int64_t *sum) {
    *failures = 0;
    *sum = 0;
    if (s == nullptr)
        return;
    for (const agt_probe_record_t *p = s->s_list; p != nullptr; p = p->p_next)
        if (p->p_status != 0.0f) {
            ++*failures;
            *sum += score_of(p->p_status);
        }
}

int32_t restarts_within(int32_t interval) {
    uint32_t now = agt_fm_timesec();
    int32_t n = 0;
    for (uint32_t t : trace_state.restarts)
        if (t != 0 && (uint32_t)(now - t) <= (uint32_t)interval)
            ++n;
    return n;
}

void note_restart() {
    memmove(trace_state.restarts + 1, trace_state.restarts,
            sizeof trace_state.restarts - sizeof trace_state.restarts[0]);
    trace_state.restarts[0] = agt_fm_timesec();
}

// An event of the resource of T, by the fault monitor, with the window of S.
rmx_event_t fm_event(const agt_ptable_t *t, const char *kind, const agt_probe_summary_t *s) {
    rmx_event_t ev;
    rmx_event_init(&ev);
    ev.group = t->rg_name;
    ev.resource = t->r_name;
    ev.kind = kind;
    ev.by = "fault monitor";
    if (s != nullptr) {
        window_of(s, &ev.failures, &ev.window_sum);
        ev.retry_count = (int64_t)s->s_theresold;
        ev.retry_interval = s->s_interval;
    }
    return ev;
}

void trace_status(const agt_ptable_t *t, int status, const char *message, float score,
                  float response) {
    rmx_event_t ev = fm_event(t, "probe", nullptr);
    ev.what = orch::status_name(status);
    ev.why = message;
    ev.score = score_of(score);
    if (response > 0.0f)
        ev.response_ms = (int64_t)response;
    trace_result(rmx_event_add(&ev));
}

// A request of the fault monitor and the manager's answer (RC).
void trace_request(const agt_ptable_t *t, const char *kind, const agt_probe_summary_t *s, int rc,
                   const char *why) {
    rmx_event_t ev = fm_event(t, kind, s);
    char answer[256];
    if (rc == RMX_OK)
        snprintf(answer, sizeof answer, "granted");
    else
        snprintf(answer, sizeof answer, "refused: %s", agt_error_string(rc));
    ev.what = strcmp(kind, "restart_request") == 0 ? "RESTART" : "GIVEOVER";
    ev.answer = answer;
    ev.why = why;
    trace_result(rmx_event_add(&ev));
    const char *counter =
        strcmp(kind, "restart_request") == 0 ? "restart_requests" : "giveover_requests";
    trace_result(rmx_counter_add(t->r_name, counter, rc == RMX_OK ? "granted" : "refused", 1));
}

void note_failure(const agt_ptable_t *t, float status, const char *message) {
    trace_state.last_failure_ns = wall_ns();
    trace_state.last_failure_score = (int32_t)score_of(status);
    snprintf(trace_state.last_failure_message, sizeof trace_state.last_failure_message, "%s",
             message);
    char key[16];
    snprintf(key, sizeof key, "%d", (int)score_of(status));
    trace_result(rmx_counter_add(t->r_name, "probe_failures", key, 1));
}

// Writes the probe history when it changed, and otherwise once a minute
// for the mean response time (at once for the first timed probe): at
// most one write per probe.
void trace_history(const agt_ptable_t *t, const agt_probe_summary_t *s) {
    if (s == nullptr)
        return;
    rmx_probe_history_t h = {};
    h.resource = t->r_name;
    int64_t failures = 0, sum = 0;
    window_of(s, &failures, &sum);
    h.failures = (int32_t)failures;
    h.window_sum = (int32_t)sum;
    h.retry_count = (int32_t)s->s_theresold;
    h.retry_interval = s->s_interval;
    h.last_failure_ns = trace_state.last_failure_ns;
    h.last_failure_score = trace_state.last_failure_score;
    h.last_failure_message = trace_state.last_failure_message;
    h.restarts = restarts_within(s->s_interval);
    h.mean_response_us = trace_state.answered > 0
                             ? (int64_t)(trace_state.answered_ms * 1000.0 / (double)trace_state.answered)
                             : 0;
    h.probes = trace_state.answered;
    const rmx_probe_history_t &w = trace_state.written;
    bool same = w.resource != nullptr && w.failures == h.failures && w.window_sum == h.window_sum &&
                w.last_failure_ns == h.last_failure_ns && w.restarts == h.restarts &&
                w.retry_count == h.retry_count && w.retry_interval == h.retry_interval &&
                // the first timed probe: a history written at a failure
                // would otherwise show no response time for a minute
                (w.probes != 0 || h.probes == 0);
    int64_t now = mono_ms();
    if (same && now - trace_state.written_ms < 60000)
        return;
    int rc = rmx_probe_history_set(&h);
    trace_result(rc);
    if (rc == RMX_OK) {
        trace_state.written = h;
        trace_state.written_ms = now;
    }
}

// agt_rmx_failover(), and the request with its answer in the trace.
int agt_rmx_failover_traced(const agt_ptable_t *t, const agt_probe_summary_t *s);

// Sets the status as agt_syslog_and_setstatus() does, and traces it.
void set_status(const agt_ptable_t *t, int status, int priority, const char *message, float score,
                float response) {
    agt_syslog_and_setstatus(t->r_name, t->rg_name, status, priority, "%s", message);
    trace_status(t, status, message, score, response);
}

}  // namespace

/* ------------------------------------------------------- probe history */

namespace {

agt_probe_record_t *create_record(float status) {
    auto *r = static_cast<agt_probe_record_t *>(calloc(1, sizeof(agt_probe_record_t)));
    if (r == nullptr)
        return nullptr;
    r->p_tstamp = agt_fm_timesec();
    r->p_status = status;
    return r;
}

void free_records(agt_probe_record_t *p) {
    while (p != nullptr) {
        agt_probe_record_t *older = p->p_next;
        free(p);
        p = older;
    }
}

// Puts REC at the head of the window, dropping every record that is more
// than s_interval seconds older than it, and recomputes s_current.  Ages are
// unsigned differences, so a record stamped after REC (the clock went back)
// counts as very old and goes too.
int insert_record(agt_probe_summary_t *s, agt_probe_record_t *rec) {
    s->s_current = 0.0f;
    for (agt_probe_record_t *p = s->s_list; p != nullptr; p = p->p_next) {
        if ((uint32_t)(rec->p_tstamp - p->p_tstamp) > (uint32_t)s->s_interval) {
            s->s_oldest = p->p_prev;
            if (s->s_oldest != nullptr)
                s->s_oldest->p_next = nullptr;
            else
                s->s_list = nullptr;
            free_records(p);
            break;
        }
        s->s_current += p->p_status;
    }
    if (s->s_list != nullptr) {
        s->s_list->p_prev = rec;
        rec->p_next = s->s_list;
        s->s_list = rec;
    } else {
        s->s_list = s->s_oldest = rec;
    }
    s->s_current += rec->p_status;
    return 0;
}

void agt_fm_print_probe_record(const agt_probe_record_t *p, int level) {
    if (p == nullptr) {
        agt_syslog_debug(level, "\tProbe Record is NULL\n");
        return;
    }
    agt_syslog_debug(level, "\tp=<%p>\tp_prev=<%p>\tp_next=<%p>\tp_tstamp=<%u>\tp_status=<%1.1f>\n",
                     (const void *)p, (void *)p->p_prev, (void *)p->p_next, p->p_tstamp,
                     (double)p->p_status);
}

}  // namespace

extern "C" int agt_fm_init(agt_probe_summary_t **handle, const agt_ptable_t *table) {
    if (handle == nullptr)
        return EINVAL;
    *handle = nullptr;
    auto *s = static_cast<agt_probe_summary_t *>(calloc(1, sizeof(agt_probe_summary_t)));
    if (s == nullptr)
        return ENOMEM;
    const agt_sysdef_props_t *sp =
        (table && table->r_props) ? table->r_props->sysdef_props : nullptr;
    s->s_interval = sp ? sp->retry_interval : 0;
    s->s_theresold = sp ? (float)sp->retry_count : 0.0f;
    *handle = s;
    return 0;
}

extern "C" int agt_fm_close(agt_probe_summary_t **handle) {
    if (handle == nullptr || *handle == nullptr)
        return 0;
    free_records((*handle)->s_list);
    free(*handle);
    *handle = nullptr;
    return 0;
}

extern "C" int agt_fm_evaluate(agt_probe_summary_t *s, float status, float response) {
    if (s == nullptr)
        return 4;  // nothing can be recorded: the callers' "no history" case
    agt_probe_record_t *rec;
    if (s->s_list == nullptr) {
        if ((rec = create_record(status)) == nullptr)
            return 4;
        s->s_list = s->s_oldest = rec;
        s->s_perf = response;
        return status >= 1.0f ? 2 : 1;
    }
    uint32_t now = agt_fm_timesec();
    agt_probe_record_t *old = s->s_oldest;
    if ((uint32_t)(now - old->p_tstamp) > (uint32_t)s->s_interval) {
        // The oldest record has left the window: it carries this result, so
        // that a steady stream of probes allocates nothing.
        s->s_oldest = old->p_prev;
        if (s->s_oldest != nullptr)
            s->s_oldest->p_next = nullptr;
        else
            s->s_list = nullptr;
        old->p_next = old->p_prev = nullptr;
        rec = old;
    } else if ((rec = create_record(status)) == nullptr) {
        return 4;
    }
    rec->p_status = status;
    rec->p_tstamp = agt_fm_timesec();
    insert_record(s, rec);
    if (rec->p_status == 0.0f && s->s_perf > 0.0f)
        s->s_perf = (float)(((double)s->s_perf * 7 + (double)response) * 0.125);
    if (status == 0.0f)
        return 1;
    if ((double)s->s_current >= (double)s->s_theresold)
        return 3;
    if ((double)s->s_current >= 1.0)
        return 2;
    return 1;
}

extern "C" int agt_fm_act_after_probe(agt_probe_summary_t **handle, float status, float response,
                                      const agt_ptable_t *t, int *last_status) {
    if (t == nullptr || last_status == nullptr || handle == nullptr || *handle == nullptr) {
        agt_internal_error("Cannot set status for resource: Null value passed");
        return 6;
    }
    // While the framework would not restart the group here (it is moving,
    // or not online on this node) a failure means nothing: drop it.
    if (status == 0.0f && response >= 0.0f) {
        ++trace_state.answered;
        trace_state.answered_ms += (double)response;
    }
    if (status != 0.0f) {
        int rc = rmx_control("CHECK_RESTART", t->rg_name, t->r_name);
        if (rc != RMX_OK) {
            if (!trace_state.check_refused)
                trace_request(t, "restart_request", *handle, rc, "the failed probe is not counted");
            trace_state.check_refused = true;
            return 1;
        }
    }
    trace_state.check_refused = false;
    int result;
    int decision = agt_fm_evaluate(*handle, status, response);
    if (status != 0.0f && decision != 4)
        note_failure(t, status, decision == 3 ? "Service has failed." : "Service is degraded.");
    switch (decision) {
        case 1:
            if (*last_status != RMX_STATUS_OK) {
                *last_status = RMX_STATUS_OK;
                set_status(t, RMX_STATUS_OK, LOG_INFO, "Service is online.", status, response);
            }
            result = 1;
            break;
        case 2:
            if (*last_status != RMX_STATUS_DEGRADED) {
                *last_status = RMX_STATUS_DEGRADED;
                set_status(t, RMX_STATUS_DEGRADED, LOG_ERR, "Service is degraded.", status,
                           response);
            }
            // The manager granted it with CHECK_RESTART; the restart is ours.
            trace_request(t, "restart_request", *handle, RMX_OK, nullptr);
            note_restart();
            trace_result(rmx_counter_add(t->r_name, "restarts", "fault monitor", 1));
            if (agt_svc_restart(t) == 0) {
                result = 2;
            } else {
                agt_syslog(LOG_ERR, "Failed to restart the service.");
                result = 3;
            }
            break;
        case 3:
            if (*last_status != RMX_STATUS_FAULTED) {
                *last_status = RMX_STATUS_FAULTED;
                set_status(t, RMX_STATUS_FAULTED, LOG_ERR, "Service has failed.", status, response);
            }
            if (agt_rmx_failover_traced(t, *handle) != 0) {
                agt_syslog(LOG_ERR, "Failover attempt has failed.");
                // A fresh window, so that the next failure restarts here
                // before another give-over is asked for.
                agt_fm_close(handle);
                agt_fm_init(handle, t);
                result = 5;
            } else {
                agt_internal_error("Failover succeeded. Should never get here");
                result = 4;
            }
            break;
        default:
            result = 6;
            break;
    }
    trace_history(t, *handle);
    agt_syslog_debug(9, "Returning <%d> from evaluate after probe\n", result);
    return result;
}

extern "C" int agt_fm_act_after_wardaction(agt_probe_summary_t **handle, float status,
                                           float response, const agt_ptable_t *t,
                                           int *last_status) {
    if (t == nullptr || last_status == nullptr) {
        agt_internal_error("NULL property table or Null status value passed.");
        return 0;
    }
    agt_syslog_and_setstatus(t->r_name, t->rg_name, RMX_STATUS_FAULTED, LOG_ERR,
                             "Service daemon not running.");
    *last_status = RMX_STATUS_FAULTED;
    int result = 0;
    if (handle == nullptr || *handle == nullptr) {
        agt_internal_error("NULL value passed for handle");
    } else {
        int decision = agt_fm_evaluate(*handle, status, response);
        if (decision != 4)
            note_failure(t, status, "Service daemon not running.");
        // The report with the window as it decided: the give-over that
        // follows, if any, is an event of its own.
        rmx_event_t ev = fm_event(t, "action_report", *handle);
        ev.what = "failed";
        ev.by = "process monitor";
        ev.answer = decision == 3 ? "the fault monitor asks for a give-over"
                                  : "the fault monitor answers 0: the process monitor restarts it";
        trace_result(rmx_event_add(&ev));
        // The status it set, after the report that led to it.
        trace_status(t, RMX_STATUS_FAULTED, "Service daemon not running.", status, response);
        if (decision == 3 && agt_rmx_failover_traced(t, *handle) != 0) {
            agt_syslog(LOG_ERR, "Failover attempt failed.");
            agt_fm_close(handle);
            agt_fm_init(handle, t);
        } else if (decision == 3) {
            agt_internal_error("Failover succeeded. Should never get here");
            result = 1;
        }
        if (result == 0) {
            note_restart();
            trace_result(rmx_counter_add(t->r_name, "restarts", "process monitor", 1));
        }
        trace_history(t, *handle);
    }
    agt_syslog_debug(9, "Returning <%d> from evaluate after ward action\n", result);
    return result;
}

extern "C" float agt_fm_perf(const agt_probe_summary_t *s) {
    return s ? s->s_perf : 0.0f;
}

extern "C" void agt_fm_print_probe_summary(const agt_probe_summary_t *s, int level) {
    if (s == nullptr) {
        agt_syslog_debug(level, "Probe Summary is NULL\n");
        return;
    }
    agt_syslog_debug(level, "Printing Probe Summary for <%p>\n", (const void *)s);
    agt_syslog_debug(level, "s_list <%p>:\n", (void *)s->s_list);
    for (const agt_probe_record_t *p = s->s_list; p != nullptr; p = p->p_next)
        agt_fm_print_probe_record(p, level);
    agt_syslog_debug(level, "s_oldest <%p>\n", (void *)s->s_oldest);
    agt_syslog_debug(level, "s_interval <%d>\n", s->s_interval);
    agt_syslog_debug(level, "s_theresold <%2.2f>\n", (double)s->s_theresold);
    agt_syslog_debug(level, "s_current <%2.2f>\n", (double)s->s_current);
    agt_syslog_debug(level, "s_perf <%5.2f>\n", (double)s->s_perf);
}

/* ------------------------------------------------ restart and give-over */

namespace {

const char kTooLong[] = "Resource group name or resource name is too long.";

// The exit status of a system() result.  A shell that a signal ended has
// no exit status; it counts as 128 + the signal, as a shell reports it,
// since reading its exit byte would turn the death into success.
int shell_status(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return (st >> 8) & 0xff;
}

// Formats "clockcap -t T 'basedir/method' -R 'r' -T 't' -G 'g'" into BUF.
// Every name is quoted for the shell, so that a name holding a blank or a
// quote reaches the method as one word and can never add a command; the
// buffer's limit applies to the line as it is run.  0, -1 formatting error,
// 1 too long.
int format_method_command(char *buf, size_t size, const agt_ptable_t *t, int timeout,
                          const char *method) {
    char clockcap[1024], path[1024];
    if (orch_path(clockcap, sizeof clockcap, "/usr/cluster/bin/clockcap") != 0)
        return 1;
    int n = snprintf(path, sizeof path, "%s/%s", t->rt_props->rt_basedir, method);
    if (n < 0)
        return -1;
    if ((size_t)n >= sizeof path)
        return 1;
    char q_cc[2048], q_path[2048], q_r[2048], q_t[2048], q_g[2048];
    if (agt_shell_quote(clockcap, q_cc, sizeof q_cc) != 0 ||
        agt_shell_quote(path, q_path, sizeof q_path) != 0 ||
        agt_shell_quote(t->r_name, q_r, sizeof q_r) != 0 ||
        agt_shell_quote(t->rt_name, q_t, sizeof q_t) != 0 ||
        agt_shell_quote(t->rg_name, q_g, sizeof q_g) != 0)
        return 1;
    n = snprintf(buf, size, "%s -t %d %s -R %s -T %s -G %s", q_cc, timeout, q_path, q_r, q_t, q_g);
    if (n < 0)
        return -1;
    return (size_t)n >= size ? 1 : 0;
}

// The texts of one method run; the two runs' texts differ in more than
// the method's name ("Cannot Execute" for STOP), so each keeps its own.
struct MethodStep {
    const char *form_error;  // inner text when the command cannot be formatted
    const char *calling;     // debug line with the command
    const char *exec_error;  // system() itself failed
    const char *failed;      // the method exited non-zero
};

const MethodStep kStopStep = {
    "Cannot restart the service. Failed to form stop command: Output error encountered",
    "Calling stop method: %s\n", "Cannot Execute %s: %s.", "Stop method failed. Error: %d."};
const MethodStep kStartStep = {
    "Cannot restart the service. Failed to form start command: Output error encountered",
    "Calling start method: %s\n", "Cannot execute %s: %s.", "Start method failed. Error: %d."};

// Runs one method program of the type through clockcap; 0 when it exited 0.
int run_method_step(const agt_ptable_t *t, int timeout, const char *method,
                    const MethodStep &step) {
    char cmd[1024];
    int rc = format_method_command(cmd, sizeof cmd, t, timeout, method);
    if (rc < 0) {
        agt_internal_error("%s", step.form_error);
        return -1;
    }
    if (rc > 0) {
        agt_syslog(LOG_ERR, "%s", kTooLong);
        return -1;
    }
    agt_syslog_debug(9, step.calling, cmd);
    int64_t started = mono_ms();
    int st = system(cmd);
    int err = errno;
    rmx_event_t ev = fm_event(t, "method", nullptr);
    ev.what = method == t->rt_props->stop_method ? "STOP" : "START";
    ev.duration_ms = mono_ms() - started;
    if (st != -1)
        ev.exit_status = shell_status(st);
    ev.answer = st == -1 ? "cannot be run" : ev.exit_status == 0 ? "ok" : "failed";
    ev.why = "restart";
    trace_result(rmx_event_add(&ev));
    if (st == -1) {
        agt_syslog(LOG_ERR, step.exec_error, cmd, strerror(err));
        return -1;
    }
    if (int code = shell_status(st); code != 0) {
        agt_syslog(LOG_ERR, step.failed, code);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int agt_svc_restart(const agt_ptable_t *t) {
    if (t == nullptr) {
        agt_internal_error("Cannot restart service: NULL property table passed");
        return -1;
    }
    agt_syslog_debug(9, "Restarting resource <%s>\n", t->r_name);
    const agt_sysdef_props_t *sp = t->r_props->sysdef_props;
    // START only after a STOP that succeeded.
    if (run_method_step(t, sp->stop_timeout, t->rt_props->stop_method, kStopStep) != 0 ||
        run_method_step(t, sp->start_timeout, t->rt_props->start_method, kStartStep) != 0)
        return -1;
    agt_syslog_debug(9, "Successfully restarted resource <%s>\n", t->r_name);
    return 0;
}

extern "C" int agt_rmx_restart(const agt_ptable_t *t) {
    if (t == nullptr) {
        agt_internal_error("NULL property table passed to rmx-api restart");
        return -1;
    }
    if (t->rg_name == nullptr) {
        agt_internal_error("Unable to restart the service: resource group name is NULL ");
        return -1;
    }
    if (t->r_name == nullptr) {
        agt_internal_error("Unable to restart the service: resource name is NULL ");
        return -1;
    }
    agt_syslog(LOG_INFO, "Issuing a restart request.");
    int rc = rmx_control("RESTART", t->rg_name, t->r_name);
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to restart the service: %s.", agt_error_string(rc));
        return -1;
    }
    return 0;
}

namespace {

// agt_rmx_failover(), with the manager's answer in *CODE (RMX_OK when it
// was never asked: the failover mode forbids it, -1 then).
int rmx_failover(const agt_ptable_t *t, int *code);

}  // namespace

extern "C" int agt_rmx_failover(const agt_ptable_t *t) {
    int code = RMX_OK;
    return rmx_failover(t, &code);
}

namespace {

int agt_rmx_failover_traced(const agt_ptable_t *t, const agt_probe_summary_t *s) {
    int code = RMX_OK;
    int rc = rmx_failover(t, &code);
    if (code != -1)
        trace_request(t, "giveover_request", s, code, nullptr);
    return rc;
}

int rmx_failover(const agt_ptable_t *t, int *code) {
    *code = -1;
    agt_syslog(LOG_ERR, "Issuing failover request.");
    if (t == nullptr) {
        agt_internal_error("NULL property table passed to rmx-api failover");
        return -1;
    }
    if (t->rg_name == nullptr) {
        agt_internal_error("Unable to failover the service: resource group name is NULL ");
        return -1;
    }
    if (t->r_name == nullptr) {
        agt_internal_error("Unable to failover the service: resource name is NULL ");
        return -1;
    }
    if (t->r_props && t->r_props->sysdef_props &&
        t->r_props->sysdef_props->failover_mode == RMX_FOMODE_NONE) {
        agt_syslog(LOG_INFO, "Can't perform failover: Failover mode set to NONE.");
        return -1;
    }
    int rc = rmx_control("GIVEOVER", t->rg_name, t->r_name);
    *code = rc;
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failover attempt failed: %s.", agt_error_string(rc));
        return -1;
    }
    return 0;
}

}  // namespace

/* ------------------------------------------------ notification socket */

namespace {

// The connection accepted by agt_fm_getmsg() and not yet answered, and the
// request read from it.
int new_socket = -1;
char message[1024];

// The errno of the accepts that keep failing for want of descriptors or
// memory, 0 while accept works; and whether the next wait is to leave the
// socket alone.  The connection that could not be taken stays pending and
// would make every wait return at once: the caller would spin on accept
// and never reach its time-out, which is when the fault monitor probes.
int accept_shortage = 0;
bool skip_next_wait = false;

// Failures that last as long as the process is short of descriptors or
// memory, unlike a peer that went away before it was accepted.
bool is_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

using orch::Fd;

// How long a connected reporter may take to send its report, and to take
// the answer.  The action program sends at once; without a limit, a
// process that connected and stayed silent would hold the fault monitor,
// and with it every probe, for as long as it liked.
constexpr int kReportWaitSec = 5;

// Fills a UNIX address with PATH; false when the path does not fit the
// address's path field, since a shortened path would name another socket.
bool unix_address(struct sockaddr_un *sa, const char *path) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof sa->sun_path)
        return false;
    memcpy(sa->sun_path, path, len + 1);
    return true;
}

void drop_connection() {
    if (new_socket >= 0)
        close(new_socket);
    new_socket = -1;
}

}  // namespace

extern "C" char *agt_fm_sockname(const char *group, const char *resource) {
    static char name[1024];
    char dir[1024];
    int n = -1;
    if (orch_path(dir, sizeof dir, "/tmp") == 0)
        n = snprintf(name, sizeof name, "%s/.%s_%s.sock", dir, group ? group : "",
                     resource ? resource : "");
    if (n < 0 || (size_t)n >= sizeof name) {
        name[0] = '\0';
        agt_internal_error(
            "Failed to create socket name for fault monitor: Output error encountered");
        return nullptr;
    }
    return name;
}

extern "C" int agt_fm_opensock(const char *path) {
    if (path == nullptr)
        return -1;
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok()) {
        agt_syslog(LOG_ERR, "Failed to create socket: %s.", strerror(errno));
        return -1;
    }
    struct sockaddr_un sa;
    if (!unix_address(&sa, path)) {
        // Nothing is removed or bound: the sender, who cannot reach this
        // path either, then reports an unreachable fault monitor.
        agt_syslog_debug(9, "Failed to bind socket to %s: %s.", path, strerror(ENAMETOOLONG));
        return -1;
    }
    unlink(path);  // the socket an earlier fault monitor left behind
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // bind() gives the socket file the mode that the umask leaves, and
    // connecting takes write permission on it: only our own user may reach
    // the fault monitor, whatever umask we were started with.  Set before
    // the file exists, since a chmod afterwards would leave a window.
    mode_t old_mask = umask(077);
    int bound = bind(s.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    int bind_errno = errno;
    umask(old_mask);
    if (bound != 0) {
        agt_syslog_debug(9, "Failed to bind socket to %s: %s.", path, strerror(bind_errno));
        return -1;
    }
    // A socket that does not listen would look ready to every wait, and
    // each accept on it would fail at once.
    if (listen(s.get(), 5) != 0) {
        agt_syslog_debug(9, "Failed to bind socket to %s: %s.", path, strerror(errno));
        unlink(path);
        return -1;
    }
    int fd = s.release();
    return fd;
}

extern "C" int agt_fm_waitsock(int sock, int timeout) {
    // Descriptor 0 is a connection like any other (a fault monitor may run
    // with its standard input closed).
    if (new_socket >= 0)
        return 0;
    // poll has no FD_SETSIZE limit; a negative descriptor is ignored, so
    // the call just waits the time-out, as an empty set would.  So it does
    // once after an accept that failed for want of resources.
    struct pollfd p = {skip_next_wait ? -1 : sock, POLLIN, 0};
    skip_next_wait = false;
    int ms = timeout <= 0 ? 0 : timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
    int n = poll(&p, 1, ms);
    return n > 0 && (p.revents & POLLIN) ? 0 : -1;
}

extern "C" char *agt_fm_getmsg(int sock) {
    struct sockaddr_un peer;
    socklen_t len = sizeof peer;
    new_socket = accept4(sock, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (new_socket < 0) {
        int err = errno;
        new_socket = -1;
        if (!is_shortage(err)) {
            agt_syslog(LOG_ERR, "Failed to accept connection on socket: %s.", strerror(err));
            return nullptr;
        }
        // Once for as long as it lasts: the caller retries after every
        // wait, and would fill the log.
        if (err != accept_shortage)
            agt_syslog(LOG_ERR, "Failed to accept connection on socket: %s.", strerror(err));
        accept_shortage = err;
        skip_next_wait = true;
        return nullptr;
    }
    accept_shortage = 0;
    // Only the action program, which runs as our own user, may report; a
    // report from anyone else is neither read nor answered.
    uid_t uid;
    if (!orch::peer_uid(new_socket, &uid) || uid != geteuid()) {
        drop_connection();
        return nullptr;
    }
    struct timeval tv = {kReportWaitSec, 0};
    setsockopt(new_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(new_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssize_t n;
    do {
        n = recv(new_socket, message, sizeof message - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        message[n] = '\0';
        return message;
    }
    agt_syslog(LOG_ERR, "Failed to communicate: %s.", strerror(n < 0 ? errno : ENODATA));
    drop_connection();
    return nullptr;
}

extern "C" int agt_fm_sendreply(int sock, int value) {
    (void)sock;
    if (new_socket < 0)
        return -1;
    char text[32];
    int n = snprintf(text, sizeof text, "%d", value);
    ssize_t sent;
    // A sender that has gone away must not end the fault monitor with
    // SIGPIPE.
    do {
        sent = send(new_socket, text, (size_t)n + 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    drop_connection();
    return (int)sent;
}

extern "C" int agt_fm_closesock(int sock, const char *path) {
    if (sock >= 0)
        close(sock);
    if (path != nullptr)
        unlink(path);
    return 0;
}

extern "C" int agt_fm_sendmsg(const char *group, const char *resource, const char *msg,
                              size_t len) {
    if (msg == nullptr && len > 0)
        return -1;
    const char *name = agt_fm_sockname(group, resource);
    if (name == nullptr)
        return -1;
    char path[sizeof message];
    snprintf(path, sizeof path, "%s", name);
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok()) {
        agt_syslog(LOG_ERR, "Failed to create socket: %s.", strerror(errno));
        return -1;
    }
    struct sockaddr_un sa;
    int rc = -1;
    if (!unix_address(&sa, path)) {
        errno = ENAMETOOLONG;
    } else {
        do {
            rc = connect(s.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        agt_syslog(LOG_ERR, "Failed to connect to socket: %s.", strerror(errno));
        return -1;
    }
    // Whoever listens on this predictable path must be the fault monitor:
    // root or our own user.  Anyone else could read the report or forge the
    // answer, so it counts as no fault monitor at all.
    uid_t uid;
    if (!orch::peer_uid(s.get(), &uid) || (uid != 0 && uid != geteuid())) {
        agt_syslog(LOG_ERR, "Failed to connect to socket: %s.", strerror(EACCES));
        return -1;
    }
    ssize_t sent;
    do {
        sent = send(s.get(), msg, len, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 || (size_t)sent != len)
        return -1;
    char reply[33];
    ssize_t n;
    do {
        n = recv(s.get(), reply, 32, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 1;  // closed without an answer
    reply[n] = '\0';
    // atoi's reading, without its undefined result for a number too large.
    long v = strtol(reply, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}
