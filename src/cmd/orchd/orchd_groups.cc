// The state machine of a resource group on this node.
//
// A group's local state, with the events that move it (kTable):
//
//   state       placed unplaced restart reconfig cleared done    START    STOP         lost
//                                                        (plan)  failed   failed
//   offline     start  -        -       -        -       -       -        -            -
//   starting    -      abort    -       -        -       online  clean up stop failed  stop lost
//   online      -      stop     stop    adjust   -       -       clean up stop failed  stop lost
//   stopping    -      -        -       -        -       offline -        stop failed  lost
//   stop failed -      -        -       -        stop    -       -        -            -
//                                                (left)
//
// "start" runs the online plan: for each enabled resource in online order
// START, then MONITOR_START when Monitored_switch is on.  "stop" runs the
// offline plan, the reverse: MONITOR_STOP, then STOP.  "adjust" runs what a
// configuration change asks of an online group (a resource enabled,
// disabled, monitored or unmonitored); other property changes of a group
// settled online run UPDATE (orchd_update.cc).  "abort" lets the running
// method finish and then stops.  "clean up" stops what the failed start left
// running and, once offline, moves the group on (orchd_placement.cc).  A
// stop failure leaves the group in ERROR_STOP_FAILED until an administrator
// clears it (orchadm resource clear), since its resources may still run.
// "stop lost": the node lost its lease (orchd_lease.cc), so the group is no
// longer this node's; the method that runs is killed and the offline plan
// stops whatever may be left, its rows written only once it has settled;
// a group already stopping goes on with its stop in the same way ("lost").
// A STOP or MONITOR_STOP that fails there does not leave the group
// ERROR_STOP_FAILED: the fence has killed what it ran, and what the STOP
// still had to undo (an address, a mount) is what the method could not
// read from a store out of reach.  So the plan goes on past it, and the
// failed STOPs run again once the store answers, a few times at most
// (retry_lost_stops); after that the resource is recorded stopped, logged
// and traced, once the supervisors have killed what it ran.
// "stop (left)": an administrator cleared the failed resource, saying it
// is stopped; what the failed stop did not reach still runs and is
// stopped (its MONITOR_STOP and STOP) before the group is offline and its
// owner key given up, so that no row says ONLINE of a resource that a
// later START would then pass over.  With nothing left it is offline at
// once.
//
// Ownership: a group starts only after claim_group, which on a store with
// leases takes its owner key; after a clean offline (and after a clear)
// the key is given up, so that another node's claim can succeed.  A stop
// failure keeps it: the resources may still run here.  No START begins
// while the node's fence is too close (fence_comfortable()).
//
// Events are fired by reconcile() from each fresh view of the store, by
// the end of a method, by control requests and by the loss of the lease.
#include <signal.h>

#include <algorithm>

#include "model.h"
#include "orchd.h"
#include "rmx.h"

namespace orchd {

namespace {

// How many times the STOP methods that failed after the lease was lost
// run again once the store answers.
constexpr int kLostStopRetries = 2;

bool running(int32_t st) {
    return st != RMX_RS_OFFLINE && st != RMX_RS_START_FAILED;
}
bool monitor_running(int32_t st) {
    return st == RMX_RS_ONLINE || st == RMX_RS_MONITOR_FAILED;
}

int32_t rstate(const Group &g, const std::string &res) {
    auto it = g.rstate.find(res);
    return it == g.rstate.end() ? RMX_RS_OFFLINE : it->second;
}

void add_stop(const Group &g, const ResView &r, bool cleanup, std::deque<Step> *plan) {
    int32_t st = rstate(g, r.name);
    if (cleanup && st == RMX_RS_START_FAILED) {
        plan->push_back({r.name, Meth::Stop, true});
        return;
    }
    if (!running(st))
        return;
    if (monitor_running(st))
        plan->push_back({r.name, Meth::MonitorStop});
    plan->push_back({r.name, Meth::Stop});
}

std::deque<Step> offline_plan(const GroupView &gv, const Group &g, bool cleanup) {
    std::deque<Step> plan;
    for (auto it = gv.resources.rbegin(); it != gv.resources.rend(); ++it)
        add_stop(g, *it, cleanup, &plan);
    return plan;
}

// What brings every enabled resource online in the form its switches ask
// for, and stops the disabled ones that run.
std::deque<Step> online_plan(const GroupView &gv, const Group &g) {
    std::deque<Step> plan;
    for (auto it = gv.resources.rbegin(); it != gv.resources.rend(); ++it)
        if (!it->enabled)
            add_stop(g, *it, false, &plan);
    for (const ResView &r : gv.resources) {
        if (!r.enabled)
            continue;
        int32_t st = rstate(g, r.name);
        if (!running(st)) {
            plan.push_back({r.name, Meth::Start});
            if (r.monitored)
                plan.push_back({r.name, Meth::MonitorStart});
        } else if (st == RMX_RS_ONLINE && !r.monitored) {
            plan.push_back({r.name, Meth::MonitorStop});
        } else if (st == RMX_RS_ONLINE_NOT_MONITORED && r.monitored) {
            plan.push_back({r.name, Meth::MonitorStart});
        }
    }
    return plan;
}

GState begin_stop(Daemon &d, Group &g, bool cleanup) {
    const GroupView *gv = find_view(d, g.name);
    drop_updates(g);
    g.plan = gv ? offline_plan(*gv, g, cleanup) : std::deque<Step>{};
    set_gstate(d, g, RMX_RG_PENDING_OFFLINE);
    g.state = kStopping;
    g.kick = true;
    logf(LOG_INFO, "group %s: going offline%s", g.name.c_str(),
         cleanup ? " after a failed start" : (g.restart ? " to restart" : ""));
    return kStopping;
}

// ---- the handlers of kTable; each returns the next state ----

GState on_placed(Daemon &d, Group &g) {
    const GroupView *gv = find_view(d, g.name);
    g.abort = g.restart = g.failed = false;
    g.generation = d.view.generation;
    drop_updates(g);
    g.plan = gv ? online_plan(*gv, g) : std::deque<Step>{};
    g.kick = true;
    logf(LOG_INFO, "group %s: going online", g.name.c_str());
    return kStarting;
}

GState on_abort(Daemon &d, Group &g) {
    if (g.fence_wait && !g.busy) {  // nothing runs: no step to wait for
        g.fence_wait = false;
        g.plan.clear();
        return begin_stop(d, g, false);
    }
    logf(LOG_INFO, "group %s: placed elsewhere while starting; stopping after the current step",
         g.name.c_str());
    g.abort = true;
    return kStarting;
}

GState on_started(Daemon &d, Group &g) {
    if (g.abort) {
        g.abort = false;
        return begin_stop(d, g, false);
    }
    set_gstate(d, g, RMX_RG_ONLINE);
    logf(LOG_INFO, "group %s: online", g.name.c_str());
    return kOnline;
}

GState on_stop(Daemon &d, Group &g) {
    return begin_stop(d, g, false);
}

GState on_restart(Daemon &d, Group &g) {
    g.restart = true;
    return begin_stop(d, g, false);
}

GState on_adjust(Daemon &d, Group &g) {
    const GroupView *gv = find_view(d, g.name);
    g.generation = d.view.generation;
    if (gv)
        g.plan = online_plan(*gv, g);
    g.kick = !g.plan.empty();
    return kOnline;
}

GState on_adjusted(Daemon &, Group &) {
    return kOnline;
}

GState on_start_failed(Daemon &d, Group &g) {
    g.failed = true;
    g.abort = false;
    return begin_stop(d, g, true);
}

GState on_stop_failed(Daemon &d, Group &g) {
    g.plan.clear();
    g.abort = g.restart = false;
    if (g.failed)
        d.store->record_group_failure(g.name, d.me, orch::now());
    g.failed = false;
    set_gstate(d, g, RMX_RG_ERROR_STOP_FAILED);
    logf(LOG_ERR, "group %s: ERROR_STOP_FAILED; it stays here until orchadm resource clear",
         g.name.c_str());
    return kStopFailed;
}

GState on_stopped(Daemon &d, Group &g) {
    if (g.lost && !g.lost_failed.empty()) {
        g.lost_wait = true;  // until a fresh view of the store (lease_settle)
        return kStopping;
    }
    set_gstate(d, g, RMX_RG_OFFLINE);
    release(d, g);
    if (g.lost) {
        logf(LOG_NOTICE, "group %s: what the lost lease left of it has stopped", g.name.c_str());
        g.failed = g.restart = false;
        return kOffline;
    }
    logf(LOG_INFO, "group %s: offline", g.name.c_str());
    if (g.failed) {
        g.failed = false;
        d.store->record_group_failure(g.name, d.me, orch::now());
        const GroupView *gv = find_view(d, g.name);
        if (gv && orch::iequals(gv->placement.node, d.me)) {
            int why = 0;
            std::string to = pick_target(d, *gv, d.me, true, &why);
            if (to.empty())
                logf(LOG_ERR, "group %s: no other node can take it (%s); it stays offline",
                     g.name.c_str(), rmx_strerror(why));
            else
                logf(LOG_NOTICE, "group %s: START failed here; moving it to %s", g.name.c_str(),
                     to.c_str());
            g.cause = orch::kByOrchd;
            g.cause_why = "START failed on " + d.me;
            place(d, g.name, gv->placement.seq, to, false, orch::kByOrchd, g.cause_why);
        }
    }
    g.restart = false;
    return kOffline;
}

GState on_cleared(Daemon &d, Group &g) {
    const GroupView *gv = find_view(d, g.name);
    if (gv)
        for (const ResView &r : gv->resources)
            g.rstate[r.name] = r.state;
    g.row = RMX_RG_OFFLINE;
    if (gv && !offline_plan(*gv, g, false).empty()) {
        logf(LOG_NOTICE, "group %s: stop failure cleared; stopping what the failed stop left",
             g.name.c_str());
        return begin_stop(d, g, false);
    }
    logf(LOG_NOTICE, "group %s: stop failure cleared; offline", g.name.c_str());
    release(d, g);
    return kOffline;
}

// Kills what G runs: a method whose end must change nothing now.  True
// when something was running.
bool abandon_jobs(Daemon &d, Group &g) {
    bool any = false;
    for (auto &j : d.jobs) {
        if (j->group != g.name)
            continue;
        any = true;
        if (j->abandoned)
            continue;
        j->abandoned = true;
        if (j->exited)  // reaped: its process group may be another's by now
            continue;
        logf(LOG_NOTICE, "%s/%s %s: killing it: the group was lost with the lease",
             j->group.c_str(), j->resource.c_str(), meth_name(j->meth));
        kill(-j->pid, SIGKILL);
    }
    return any;
}

GState on_lost(Daemon &d, Group &g) {
    const GroupView *gv = find_view(d, g.name);
    g.lost = true;
    g.abort = g.restart = g.failed = g.fence_wait = g.lost_wait = false;
    g.lost_failed.clear();
    g.lost_tries = 0;
    drop_updates(g);
    // Until the killed method is reaped (finish_jobs), the plan waits.
    if (abandon_jobs(d, g))
        g.busy = true;
    g.plan = gv ? offline_plan(*gv, g, true) : std::deque<Step>{};
    set_gstate(d, g, RMX_RG_PENDING_OFFLINE);
    g.kick = true;
    logf(LOG_NOTICE, "group %s: lost with the lease; stopping what may be left of it",
         g.name.c_str());
    return kStopping;
}

GState on_lost_stopping(Daemon &, Group &g) {
    g.lost = true;
    g.lost_failed.clear();
    g.lost_tries = 0;
    g.failed = g.restart = false;
    return kStopping;
}

using Handler = GState (*)(Daemon &, Group &);
const Handler kTable[kGStateCount][kGEventCount] = {
    // placed, unplaced, restart, reconfig, cleared, plan done, START failed, STOP failed, lost
    {on_placed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},  // offline
    {nullptr, on_abort, nullptr, nullptr, nullptr, on_started, on_start_failed, on_stop_failed,
     on_lost},  // starting
    {nullptr, on_stop, on_restart, on_adjust, nullptr, on_adjusted, on_start_failed, on_stop_failed,
     on_lost},  // online
    {nullptr, nullptr, nullptr, nullptr, nullptr, on_stopped, nullptr, on_stop_failed,
     on_lost_stopping},  // stopping
    {nullptr, nullptr, nullptr, nullptr, on_cleared, nullptr, nullptr, nullptr,
     nullptr},  // stop failed
};

// What runs again of the STOP steps of a lost group that failed: a
// MONITOR_STOP with its resource's STOP after it, since one that succeeds
// alone would leave the resource recorded running.
std::deque<Step> lost_retry_plan(const std::vector<Step> &failed) {
    std::deque<Step> plan;
    auto planned = [&](const std::string &res) {
        for (const Step &p : plan)
            if (p.resource == res)
                return true;
        return false;
    };
    for (const Step &f : failed) {
        if (planned(f.resource))
            continue;
        if (f.meth == Meth::MonitorStop) {
            plan.push_back(f);
            plan.push_back({f.resource, Meth::Stop});
        } else {
            plan.push_back(f);
        }
    }
    return plan;
}

// What a finished step did to its resource; the event it calls for, or
// kGEventCount to go on with the plan.
GEvent apply_step(Daemon &d, Group &g, const Step &s, bool ok, bool stop_follows) {
    const GroupView *gv = find_view(d, g.name);
    const ResView *r = gv ? find_res(*gv, s.resource) : nullptr;
    bool monitored = r ? r->monitored : true;
    switch (s.meth) {
        case Meth::Start:
            if (!ok) {
                set_rstate(d, g, s.resource, RMX_RS_START_FAILED);
                return kStartFailed;
            }
            set_rstate(d, g, s.resource, monitored ? RMX_RS_ONLINE : RMX_RS_ONLINE_NOT_MONITORED);
            return kGEventCount;
        case Meth::MonitorStart:
            set_rstate(d, g, s.resource, ok ? RMX_RS_ONLINE : RMX_RS_MONITOR_FAILED);
            return kGEventCount;
        case Meth::MonitorStop:
            if (!ok) {
                set_rstate(d, g, s.resource, RMX_RS_STOP_FAILED);
                if (!g.lost)
                    return kStopError;
                g.lost_failed.push_back(s);  // its STOP follows all the same
                return kGEventCount;
            }
            if (!stop_follows)
                set_rstate(d, g, s.resource, RMX_RS_ONLINE_NOT_MONITORED);
            return kGEventCount;
        case Meth::Stop:
            if (!ok) {
                set_rstate(d, g, s.resource, RMX_RS_STOP_FAILED);
                if (!g.lost)
                    return kStopError;
                g.lost_failed.push_back(s);
                return kGEventCount;
            }
            set_rstate(d, g, s.resource, s.keep_failed ? RMX_RS_START_FAILED : RMX_RS_OFFLINE);
            return kGEventCount;
        case Meth::Update:  // never a step: orchd_update.cc runs it
            return kGEventCount;
    }
    return kGEventCount;
}

bool stop_follows(const Group &g) {
    return g.plan.size() > 1 && g.plan[1].meth == Meth::Stop &&
           g.plan[1].resource == g.plan[0].resource;
}

}  // namespace

const char *gstate_name(GState s) {
    static const char *const names[kGStateCount] = {"offline", "starting", "online", "stopping",
                                                    "stop failed"};
    return names[s];
}

void fire(Daemon &d, Group &g, GEvent e) {
    Handler h = kTable[g.state][e];
    if (!h)
        return;
    g.kick = false;
    g.state = h(d, g);
    // Last, so that the events the plan fires in turn find the new state.
    if (g.kick && !g.busy) {
        g.kick = false;
        run_next(d, g);
    }
}

void run_next(Daemon &d, Group &g) {
    while (!g.plan.empty()) {
        Step s = g.plan.front();
        const GroupView *gv = find_view(d, g.name);
        const ResView *r = gv ? find_res(*gv, s.resource) : nullptr;
        if (!r) {  // gone from the group meanwhile
            g.plan.pop_front();
            continue;
        }
        if (s.meth == Meth::Start && !fence_comfortable(d)) {
            if (!g.fence_wait)
                logf(LOG_NOTICE, "group %s: START of %s waits until the node's fence is renewed",
                     g.name.c_str(), s.resource.c_str());
            g.fence_wait = true;  // reconcile() goes on once it is
            return;
        }
        // A method the type does not declare succeeds at once; one that
        // cannot be run has failed.
        bool ok = true;
        if (s.meth == Meth::Start)
            note_started(g, *gv, *r);
        if (r->programs.count(s.meth)) {
            if (s.meth == Meth::Start)
                set_rstate(d, g, s.resource, RMX_RS_STARTING);
            else if (s.meth == Meth::Stop || (s.meth == Meth::MonitorStop && stop_follows(g)))
                set_rstate(d, g, s.resource, RMX_RS_STOPPING);
            auto job = std::make_unique<Job>();
            if (start_job(d, *r, g.name, s.meth, job.get()) == 0) {
                g.busy = true;
                d.jobs.push_back(std::move(job));
                return;
            }
            job->group = g.name;
            job->resource = r->name;
            job->meth = s.meth;
            trace_method(d, *job, "cannot be run");
            ok = false;
        }
        bool follows = stop_follows(g);
        g.plan.pop_front();
        GEvent e = apply_step(d, g, s, ok, follows);
        if (e != kGEventCount) {
            fire(d, g, e);
            return;
        }
    }
    fire(d, g, kPlanDone);
}

void step_finished(Daemon &d, Group &g, bool ok) {
    g.busy = false;
    if (g.plan.empty())
        return;
    Step s = g.plan.front();
    bool follows = stop_follows(g);
    g.plan.pop_front();
    GEvent e = apply_step(d, g, s, ok, follows);
    if (e != kGEventCount) {
        fire(d, g, e);
        return;
    }
    if (g.state == kStarting && g.abort)
        g.plan.clear();
    run_next(d, g);
}

void retry_lost_stops(Daemon &d, Group &g) {
    if (!g.lost || !g.lost_wait || g.busy)
        return;
    g.lost_wait = false;
    std::vector<Step> failed;
    failed.swap(g.lost_failed);
    if (g.lost_tries < kLostStopRetries) {
        ++g.lost_tries;
        logf(LOG_NOTICE,
             "group %s: the store answers: the STOP methods that failed after the lease was lost "
             "run again (%d of %d)",
             g.name.c_str(), g.lost_tries, kLostStopRetries);
        g.plan = lost_retry_plan(failed);
        run_next(d, g);
        return;
    }
    // Recorded stopped only once the supervisors have killed what it ran:
    // the fence moves on when the group has settled, and a supervisor that
    // read it after that would let its tag live.
    if (int64_t left = lost_fence_left(d)) {
        g.lost_failed.swap(failed);
        g.lost_wait = true;
        d.next_tick = std::min(d.next_tick, mono_ms() + left + 1);
        return;
    }
    for (const Step &s : failed) {
        g.rstate[s.resource] = s.keep_failed ? RMX_RS_START_FAILED : RMX_RS_OFFLINE;
        logf(LOG_ERR,
             "group %s: %s of %s failed %d times after the lease was lost; recorded stopped: the "
             "fence killed its processes",
             g.name.c_str(), meth_name(s.meth), s.resource.c_str(), g.lost_tries + 1);
        trace_unstopped(d, g, s, g.lost_tries + 1);
    }
    fire(d, g, kPlanDone);
}

void set_rstate(Daemon &d, Group &g, const std::string &res, int32_t st) {
    g.rstate[res] = st;
    if (g.lost)  // written once it has settled (lease_settle)
        return;
    if (int rc = d.store->set_resource_state(res, d.me, st))
        logf(LOG_ERR, "resource %s: cannot record its state: %s (%s)", res.c_str(),
             rmx_strerror(rc), orch::store_error());
}

void set_gstate(Daemon &d, Group &g, int32_t st) {
    int32_t was = g.row;
    g.row = st;
    if (g.lost)
        return;
    if (int rc = d.store->set_group_state(g.name, d.me, st))
        logf(LOG_ERR, "group %s: cannot record its state: %s (%s)", g.name.c_str(),
             rmx_strerror(rc), orch::store_error());
    else if (was != st)
        trace_state(d, g, was, st);
}

const ResView *find_res(const GroupView &g, const std::string &name) {
    for (const ResView &r : g.resources)
        if (r.name == name)
            return &r;
    return nullptr;
}

const GroupView *find_view(const Daemon &d, const std::string &group) {
    auto it = d.view.groups.find(group);
    return it == d.view.groups.end() ? nullptr : &it->second;
}

void adopt(Daemon &d, bool owned) {
    for (const auto &[name, gv] : d.view.groups) {
        if (!gv.mine)
            continue;
        Group &g = d.groups[name];
        g.name = name;
        g.row = gv.my_state;
        for (const ResView &r : gv.resources)
            g.rstate[r.name] = r.state;
        bool here = orch::iequals(gv.placement.node, d.me);
        // With leases, what this node's rows say is only this node's while
        // it owns the group and the fence has kept its processes alive.
        bool ours = !d.lease.kept || (owned && orch::iequals(gv.owner, d.me));
        switch (gv.my_state) {
            case RMX_RG_ONLINE:
            case RMX_RG_PENDING_ONLINE:
            case RMX_RG_PENDING_OFFLINE:
                if (ours)
                    break;
                logf(
                    LOG_NOTICE,
                    "group %s: left here by an earlier run, %s; stopping what may be left",
                    name.c_str(),
                    owned ? "but this node does not own it" : "but its lease or fence has run out");
                g.state = kOnline;
                ++d.lease.lost_groups;
                fire(d, g, kLost);
                continue;
            default:
                break;
        }
        switch (gv.my_state) {
            case RMX_RG_ONLINE:
                g.state = kOnline;
                g.seq = gv.placement.seq;
                g.restarts_seen = gv.placement.restarts;
                // What it read then is not known: taken to be what is there now.
                for (const ResView &r : gv.resources)
                    note_started(g, gv, r);
                logf(LOG_INFO, "group %s: online here from an earlier run%s", name.c_str(),
                     here ? "" : "; it is wanted elsewhere");
                break;
            case RMX_RG_PENDING_ONLINE:
            case RMX_RG_PENDING_OFFLINE:
                // An earlier run stopped half-way: stop what it left, then
                // the placement decides afresh.
                logf(LOG_NOTICE, "group %s: an earlier run left it changing state; stopping it",
                     name.c_str());
                g.state = kOnline;
                fire(d, g, kUnplaced);
                break;
            case RMX_RG_ERROR_STOP_FAILED:
                g.state = kStopFailed;
                break;
            default:
                g.state = kOffline;
                // Stopped by an earlier run that died before it let go.
                if (d.lease.kept && orch::iequals(gv.owner, d.me))
                    release(d, g);
        }
    }
}

void reconcile(Daemon &d) {
    for (auto it = d.groups.begin(); it != d.groups.end();) {
        const GroupView *gv = find_view(d, it->first);
        if ((!gv || !gv->mine) && it->second.state == kOffline && !it->second.busy &&
            !it->second.lost)
            it = d.groups.erase(it);
        else
            ++it;
    }
    for (const auto &[name, gv] : d.view.groups) {
        if (!gv.mine)
            continue;
        auto [it, fresh] = d.groups.try_emplace(name);
        Group &g = it->second;
        if (fresh)
            g.name = name;
        // A lost group's rows are behind what it did until it has settled.
        if (g.state == kOffline && !g.busy && !g.lost)
            for (const ResView &r : gv.resources)
                g.rstate[r.name] = r.state;
        bool here = orch::iequals(gv.placement.node, d.me);
        if (g.fence_wait && !g.busy) {
            if (!here || d.shutting_down) {
                if (g.state == kOnline) {  // a START of an adjustment: not wanted now
                    g.fence_wait = false;
                    g.plan.clear();
                }
            } else if (fence_comfortable(d)) {
                g.fence_wait = false;
                run_next(d, g);
            }
        }
        switch (g.state) {
            case kOffline: {
                g.claim_wait = false;
                if (!here || d.shutting_down || gv.my_state == RMX_RG_ERROR_STOP_FAILED || g.lost)
                    break;
                if (!fence_comfortable(d)) {
                    // No store change need follow: the keepalive that
                    // moves the fence on brings the tick that claims.
                    g.claim_wait = true;
                    break;
                }
                std::string holder;
                int rc =
                    d.store->claim_group(name, d.me, gv.placement.seq, alive_after(d), &holder);
                if (rc == 0) {
                    g.release = false;  // the key is held again, for this claim
                    g.seq = gv.placement.seq;
                    g.restarts_seen = gv.placement.restarts;
                    if (d.lease.kept && !orch::iequals(gv.owner, d.me))
                        trace_owner(d, name, gv.owner, d.me,
                                    g.cause.empty() ? orch::kByOrchd : g.cause.c_str(),
                                    "claimed to bring it online here");
                    fire(d, g, kPlaced);
                } else if (rc != RMX_ERR_REFUSED && rc != RMX_ERR_SEQID) {
                    logf(LOG_ERR, "group %s: cannot claim it: %s (%s)", name.c_str(),
                         rmx_strerror(rc), orch::store_error());
                }
                break;
            }
            case kStarting:
                if ((!here || d.shutting_down) && !g.abort)
                    fire(d, g, kUnplaced);
                break;
            case kOnline:
                // No method of the group runs beside an UPDATE: what it
                // holds up waits for its end (within its time-out).
                if (g.updating)
                    break;
                if (!here || d.shutting_down) {
                    if (!g.busy && g.plan.empty())
                        fire(d, g, kUnplaced);
                } else if (gv.placement.restarts > g.restarts_seen) {
                    g.restarts_seen = gv.placement.restarts;
                    if (!g.busy && g.plan.empty())
                        fire(d, g, kRestart);
                } else {
                    if (!g.busy && g.plan.empty() && d.view.generation != g.generation)
                        fire(d, g, kReconfig);
                    if (g.state == kOnline && !g.busy && g.plan.empty())
                        check_updates(d, g, gv);
                }
                break;
            case kStopFailed:
                // A lost group's row is not yet its own: another node's
                // claim may have reset it, which clears nothing here.
                if (gv.my_state == RMX_RG_OFFLINE && !g.lost)
                    fire(d, g, kCleared);
                break;
            default:
                break;
        }
        if (here)
            g.seq = gv.placement.seq;
    }
}

}  // namespace orchd
