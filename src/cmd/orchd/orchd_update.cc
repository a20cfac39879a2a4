// UPDATE: telling a running resource that its configuration changed.
//
// A resource's methods read its properties and its group's when they run,
// and a long-running part of it (a fault monitor) may read them only once,
// at its start.  So when an administrator changes them while the resource
// runs here, its type's UPDATE method is run (-R -T -G, under
// UPDATE_TIMEOUT) to make it read them again.
//
// What "changed" means: the resource's own values and its group's differ
// from those in force when it last read them, at its START or at its last
// UPDATE.  Comparing values, not the store's generation, keeps changes of
// other objects, and a value set back before anyone acted on it, from
// running anything.  The switches are not part of it: enable, disable,
// monitor and unmonitor are acted on by the group's plan (orchd_groups.cc).
//
// When: only while the group is settled online here, no plan and no other
// UPDATE running, so that an UPDATE never races the group's own methods.
// A change made while the group starts is told once it is online; one
// made while it stops is never told (the next START reads the new values).
// Changes come in bursts (a script of orchadm commands, one commit each),
// so UPDATE waits until the configuration has been quiet for kSettleMs,
// but no longer than kMostWaitMs after the burst began; a change during
// an UPDATE gets an UPDATE of its own after it.
//
// A failed UPDATE leaves the resource's state as it is: the resource still
// runs with what it read before, which a framework does not count as a
// fault.  The failure is logged where the method ends (orchd.cc).
#include <algorithm>

#include "orchd.h"
#include "rmx.h"

namespace orchd {

namespace {

constexpr int64_t kSettleMs = 1000;
constexpr int64_t kMostWaitMs = 10000;

// Running on this node since a successful START: what UPDATE is for.
bool runs(int32_t st) {
    return st == RMX_RS_ONLINE || st == RMX_RS_ONLINE_NOT_MONITORED || st == RMX_RS_MONITOR_FAILED;
}

int32_t state_of(const Group &g, const std::string &res) {
    auto it = g.rstate.find(res);
    return it == g.rstate.end() ? RMX_RS_OFFLINE : it->second;
}

bool updatable(const Group &g, const ResView &r) {
    return r.programs.count(Meth::Update) && runs(state_of(g, r.name));
}

// Starts the first UPDATE of the queue that can still run; false when none.
bool run_queued(Daemon &d, Group &g, const GroupView &gv) {
    while (!g.updates.empty()) {
        std::string name = g.updates.front();
        g.updates.pop_front();
        const ResView *r = find_res(gv, name);
        if (!r || !updatable(g, *r))
            continue;
        // Recorded before it runs: a change made while it runs may not be
        // what it reads, and so calls for another UPDATE.
        g.applied[name] = conf_of(gv, *r);
        logf(LOG_INFO, "resource %s: its configuration changed; running UPDATE", name.c_str());
        auto job = std::make_unique<Job>();
        if (start_job(d, *r, g.name, Meth::Update, job.get()) == 0) {
            g.updating = true;
            d.jobs.push_back(std::move(job));
            return true;
        }
    }
    return false;
}

}  // namespace

Conf conf_of(const GroupView &gv, const ResView &r) {
    return Conf{r.props, r.ext, gv.props};
}

void note_started(Group &g, const GroupView &gv, const ResView &r) {
    g.applied[r.name] = conf_of(gv, r);
}

void check_updates(Daemon &d, Group &g, const GroupView &gv) {
    if (g.updating || run_queued(d, g, gv))
        return;
    int64_t now = mono_ms();
    if (d.view.generation != g.conf_generation) {
        g.conf_generation = d.view.generation;
        bool differs = false, fresh = false;
        for (const ResView &r : gv.resources) {
            if (!updatable(g, r))
                continue;
            Conf c = conf_of(gv, r);
            auto a = g.applied.find(r.name);
            if (a == g.applied.end()) {  // nothing read it that we know of
                g.applied[r.name] = c;
                continue;
            }
            differs |= !(a->second == c);
            auto l = g.looked.find(r.name);
            fresh |= l == g.looked.end() || !(l->second == c);
            g.looked[r.name] = std::move(c);
        }
        if (!differs) {
            g.update_at = 0;
        } else if (!g.update_at) {
            g.burst_since = now;
            g.update_at = now + kSettleMs;
        } else if (fresh) {
            g.update_at = std::min(now + kSettleMs, g.burst_since + kMostWaitMs);
        }
    }
    if (!g.update_at || now < g.update_at)
        return;
    g.update_at = 0;
    for (const ResView &r : gv.resources) {
        auto a = g.applied.find(r.name);
        if (updatable(g, r) && a != g.applied.end() && !(a->second == conf_of(gv, r)))
            g.updates.push_back(r.name);
    }
    run_queued(d, g, gv);
}

void update_finished(Group &g) {
    g.updating = false;
}

void drop_updates(Group &g) {
    g.updates.clear();
    g.update_at = 0;
}

}  // namespace orchd
