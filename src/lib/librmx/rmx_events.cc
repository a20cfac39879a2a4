// librmx's decision trace for the programs of a resource type (rmx_events.h):
// each call one write of the process's store, named by this host.
#include "rmx_events.h"

#include <string>

#include "rmx.h"
#include "rmx_internal.h"

namespace {

using orch::rmx::store_and_node;

// Maps a null text to "", which the store records use for "none"; constructing std::string from a
// null pointer would be undefined.
std::string text(const char *s) {
    return s ? std::string(s) : std::string();
}

}  // namespace

// Clearing the struct nulls the texts but leaves the numbers at 0, a real score or exit status, so
// each number is then set to the unset mark.
void rmx_event_init(rmx_event_t *ev) {
    if (!ev)
        return;
    *ev = rmx_event_t{};
    ev->score = ev->response_ms = ev->exit_status = ev->duration_ms = RMX_EVENT_UNSET;
    ev->failures = ev->window_sum = ev->retry_count = ev->retry_interval = RMX_EVENT_UNSET;
}

int rmx_event_add(const rmx_event_t *in) {
    // An empty kind is refused like a null one, before the store is touched.
    if (!in || !in->kind || !*in->kind)
        return RMX_ERR_INVAL;
    std::shared_ptr<orch::Store> store;
    orch::EventRec ev;
    if (int rc = store_and_node(&store, &ev.node))
        return rc;
    ev.group = text(in->group);
    ev.resource = text(in->resource);
    ev.kind = in->kind;
    ev.what = text(in->what);
    ev.from = text(in->from);
    ev.why = text(in->why);
    ev.by = text(in->by);
    ev.answer = text(in->answer);
    // Numbers pass through untranslated because RMX_EVENT_UNSET and the store's kEventUnset are
    // both INT64_MIN.
    ev.score = in->score;
    ev.response_ms = in->response_ms;
    ev.exit_status = in->exit_status;
    ev.duration_ms = in->duration_ms;
    ev.failures = in->failures;
    ev.window_sum = in->window_sum;
    ev.retry_count = in->retry_count;
    ev.retry_interval = in->retry_interval;
    // ev.time_ns is still 0 here, which asks the store to stamp the current time; the new seq is
    // not wanted.
    return store->add_event(ev, nullptr);
}

// A null key is stored under the key "", while a null resource or name is refused.
int rmx_counter_add(const char *resource, const char *name, const char *key, int64_t delta) {
    if (!resource || !name)
        return RMX_ERR_INVAL;
    std::shared_ptr<orch::Store> store;
    std::string node;
    if (int rc = store_and_node(&store, &node))
        return rc;
    return store->add_counter(resource, node, name, text(key), delta);
}

int rmx_probe_history_set(const rmx_probe_history_t *in) {
    if (!in || !in->resource)
        return RMX_ERR_INVAL;
    std::shared_ptr<orch::Store> store;
    orch::ProbeHistoryRec h;
    if (int rc = store_and_node(&store, &h.node))
        return rc;
    h.resource = in->resource;
    h.failures = in->failures;
    h.window_sum = in->window_sum;
    h.retry_count = in->retry_count;
    h.retry_interval = in->retry_interval;
    h.last_failure_ns = in->last_failure_ns;
    h.last_failure_score = in->last_failure_score;
    h.last_failure_message = text(in->last_failure_message);
    h.restarts = in->restarts;
    h.mean_response_us = in->mean_response_us;
    h.probes = in->probes;
    // The call replaces the whole record, so the caller must fill every field each time; h.time_ns
    // stays 0 for "now".
    return store->set_probe_history(h);
}
