// The decision trace: what orchd decides goes into the store as events
// (store.h), beside the log lines, which stay as they are.  A decision never
// waits on its trace: a write that fails is logged once, and for a while
// after it no event is written at all, so that a store that does not answer
// costs one request's time limit, not one per event.
#include <sys/wait.h>

#include "names.h"
#include "orchd.h"
#include "rmx.h"

namespace orchd {

namespace {

// How long the trace rests after a write failed.
constexpr int64_t kTraceRestMs = 10000;

bool g_failing = false;
int64_t g_rest_until = 0;

}  // namespace

void trace(Daemon &d, orch::EventRec ev) {
    // Cut off from the store, a write could only wait for its time limit.
    if (d.lease.failing)
        return;
    int64_t now = mono_ms();
    if (g_failing && now < g_rest_until)
        return;
    ev.node = d.me;
    int rc = d.store->add_event(ev, nullptr);
    if (rc == 0) {
        if (g_failing)
            logf(LOG_NOTICE, "events are recorded in the cluster store again");
        g_failing = false;
        return;
    }
    if (!g_failing)
        logf(LOG_ERR, "cannot record an event in the cluster store: %s (%s); none for %lld s",
             rmx_strerror(rc), orch::store_error(), (long long)(kTraceRestMs / 1000));
    g_failing = true;
    g_rest_until = now + kTraceRestMs;
}

void trace_count(Daemon &d, const std::string &resource, const char *name, const std::string &key) {
    if (d.lease.failing)
        return;
    if (g_failing && mono_ms() < g_rest_until)
        return;
    if (int rc = d.store->add_counter(resource, d.me, name, key, 1)) {
        if (!g_failing)
            logf(LOG_ERR, "cannot count %s of %s in the cluster store: %s (%s)", name,
                 resource.c_str(), rmx_strerror(rc), orch::store_error());
        g_failing = true;
        g_rest_until = mono_ms() + kTraceRestMs;
    }
}

void trace_method(Daemon &d, const Job &job, const char *answer) {
    orch::EventRec ev;
    ev.group = job.group;
    ev.resource = job.resource;
    ev.kind = orch::kEventMethod;
    ev.what = meth_name(job.meth);
    ev.by = orch::kByOrchd;
    ev.answer = answer;
    if (job.exited && WIFEXITED(job.status))
        ev.exit_status = WEXITSTATUS(job.status);
    else if (job.exited && WIFSIGNALED(job.status))
        ev.exit_status = 128 + WTERMSIG(job.status);
    if (job.started)
        ev.duration_ms = mono_ms() - job.started;
    trace(d, ev);
    std::string key = ev.what;
    key += job_succeeded(job) ? " ok" : " failed";
    trace_count(d, job.resource, orch::kCounterMethodRuns, key);
}

void trace_unstopped(Daemon &d, const Group &g, const Step &s, int tries) {
    orch::EventRec ev;
    ev.group = g.name;
    ev.resource = s.resource;
    ev.kind = orch::kEventMethod;
    ev.what = meth_name(s.meth);
    ev.by = g.cause.empty() ? orch::kByLeaseLoss : g.cause.c_str();
    ev.answer = "failed";
    ev.why = std::to_string(tries);
    ev.why += tries == 1 ? " try" : " tries";
    ev.why += " after the lease was lost; recorded stopped: the fence killed its processes";
    trace(d, ev);
}

void trace_state(Daemon &d, Group &g, int32_t from, int32_t to) {
    orch::EventRec ev;
    ev.group = g.name;
    ev.kind = orch::kEventState;
    ev.from = orch::rg_state_name(from, kUnknownGroupState);
    ev.what = orch::rg_state_name(to, kUnknownGroupState);
    ev.by = g.cause.empty() ? orch::kByOrchd : g.cause;
    ev.why = g.cause_why;
    trace(d, ev);
    // A transition's cause ends with it.
    if (to == RMX_RG_ONLINE || to == RMX_RG_OFFLINE || to == RMX_RG_ERROR_STOP_FAILED) {
        g.cause.clear();
        g.cause_why.clear();
    }
}

void trace_placement(Daemon &d, const std::string &group, const std::string &from,
                     const std::string &to, bool restart, const char *by, const std::string &why) {
    orch::EventRec ev;
    ev.group = group;
    ev.kind = orch::kEventPlacement;
    ev.from = from;
    ev.what = to;
    ev.by = by;
    ev.why = why;
    if (restart)
        ev.answer = "restart";
    trace(d, ev);
}

void trace_owner(Daemon &d, const std::string &group, const std::string &from,
                 const std::string &to, const char *by, const std::string &why) {
    orch::EventRec ev;
    ev.group = group;
    ev.kind = orch::kEventOwner;
    ev.from = from;
    ev.what = to;
    ev.by = by;
    ev.why = why;
    trace(d, ev);
}

}  // namespace orchd
