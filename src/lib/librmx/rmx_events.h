/*
 * librmx: the decision trace, an extension of the framework interface of
 * rmx.h for the programs of a resource type.
 *
 * A fault monitor, an action program or a method records what it decided
 * and why as an event in the cluster store, beside the events of the
 * resource group manager: `orchadm events` shows them.  It also keeps the
 * counters and the probe history that the metrics and `orchadm status
 * RESOURCE` read.
 *
 * Recording must never hold up a decision: each call is one write with the
 * store's own time limits, and a caller logs a failure once and goes on.
 * Every call returns 0 or an rmx_err_t code.
 */
#ifndef RMX_EVENTS_H
#define RMX_EVENTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A number that does not apply. */
#define RMX_EVENT_UNSET INT64_MIN

/* One event.  Texts may be null (none); kind is one of "probe",
 * "restart_request", "giveover_request", "action_report", "method",
 * "state", "owner"; by one of "administrator", "fault monitor",
 * "lease loss", "fence", "orchd", "process monitor".  The node is this
 * host and the time now. */
typedef struct rmx_event {
    const char *group;
    const char *resource;
    const char *kind;
    const char *what;
    const char *from;
    const char *why;
    const char *by;
    const char *answer;
    int64_t score;
    int64_t response_ms;
    int64_t exit_status;
    int64_t duration_ms;
    int64_t failures;
    int64_t window_sum;
    int64_t retry_count;
    int64_t retry_interval;
} rmx_event_t;

/* Every text null, every number RMX_EVENT_UNSET. */
void rmx_event_init(rmx_event_t *event);

/* Stores EVENT (RMX_ERR_INVAL without a kind). */
int rmx_event_add(const rmx_event_t *event);

/* Adds DELTA to the counter NAME/KEY of RESOURCE on this node; names and
 * keys as in store.h ("probe_failures" by score, "restarts" by who,
 * "restart_requests" and "giveover_requests" by answer). */
int rmx_counter_add(const char *resource, const char *name, const char *key, int64_t delta);

/* The fault monitor's probe history of RESOURCE on this node. */
typedef struct rmx_probe_history {
    const char *resource;
    int32_t failures;   /* failed probes within Retry_interval */
    int32_t window_sum; /* their scores' sum; a complete failure is 100 */
    int32_t retry_count;
    int32_t retry_interval;  /* seconds */
    int64_t last_failure_ns; /* wall clock; 0 none */
    int32_t last_failure_score;
    const char *last_failure_message;
    int32_t restarts; /* within Retry_interval */
    int64_t mean_response_us; /* of the answered probes */
    int64_t probes; /* answered probes behind the mean */
} rmx_probe_history_t;

int rmx_probe_history_set(const rmx_probe_history_t *history);

#ifdef __cplusplus
}
#endif

#endif
