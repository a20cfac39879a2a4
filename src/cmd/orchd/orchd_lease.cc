// The node's lease on a store that keeps leases (etcd), and the fence that
// holds this node's processes to it.
//
// A node is in the cluster while its lease lives and owns a group while
// the group's owner key lives on that lease; once the lease has ended,
// another node may claim the group and start it.  So every process of a
// group here must be dead before the lease can end on etcd's side,
// whatever has become of orchd.  After every keepalive that succeeds the
// node's fence (orch_fence.h) moves on, and every tag that a method puts
// under the process monitor is held to it (ORCH_FENCE, which orchd sets
// for its methods): the tag's own supervisor kills it at the deadline.
//
//   deadline = renewed_at + TTL - margin
//
// renewed_at is when the keepalive was sent; etcd counts the TTL from
// when it received it, later, so the lease cannot end before renewed_at +
// TTL.  The margin, max(1 s, TTL/5), covers what lies between the deadline
// and that end: a supervisor's timer firing late on a loaded machine, the
// processes' death after SIGKILL, the node's and etcd's clocks running at
// slightly different rates.  Keepalives go out every TTL/5, so the fence
// is normally TTL - margin - TTL/5 to TTL - margin ahead; a START begins
// only while no more than one keepalive is missing from it (TTL - margin -
// 2 TTL/5 ahead), since a server started just before the fence passes
// dies at once.
//
// Lost: heartbeat() says the lease has ended, or the fence passes without
// a renewal (etcd out of reach, orchd stopped or starved).  Every group
// here is then lost: its tags are dead or dying, the methods it runs are
// killed, and its STOP plan runs for what the fence does not undo (an
// address, a mount) -- nothing starts -- with its rows written once it has
// settled.  A STOP that fails there runs again once the store answers
// (it is mostly the store that it could not read), and a STOP that never
// succeeds leaves its resource recorded stopped, once the supervisors have
// killed what it ran, rather than the group ERROR_STOP_FAILED.  The fence
// stays where it is until every lost group has settled, so that a tag
// still alive dies at the deadline even when a new lease comes meanwhile;
// a group starts again only through a new claim, which takes its owner key
// afresh.
//
// The lease ID is kept in $ORCH_ROOT/var/run/orch/lease (0600, replaced by
// rename), so that an orchd restarted within the lease goes on with it:
// the groups it owns, while their fence has not passed, are taken over as
// they are, with no method run.  An orderly shutdown ends the lease and
// removes the file.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "orch_fence.h"
#include "orch_settings.h"
#include "orchd.h"
#include "orchd_http.h"
#include "rmx.h"

namespace orchd {

namespace {

constexpr int64_t kHeartbeatMs = 500;  // a store without leases
constexpr int64_t kMinMarginMs = 1000;
constexpr size_t kPathMax = 1024;
constexpr size_t kLeaseTextMax = 32;
// The first heartbeat, which tells whether the store keeps leases, is
// tried a few times before orchd gives up: a store busy for a moment is
// no reason not to start.
constexpr int kFirstTries = 5;
constexpr useconds_t kFirstPauseUs = 200000;

int64_t ttl_ms(const Lease &l) {
    return (int64_t)l.rec.ttl * 1000;
}
int64_t margin_ms(const Lease &l) {
    return std::max(kMinMarginMs, ttl_ms(l) / 5);
}
unsigned long long id_of(int64_t id) {
    return (unsigned long long)id;
}

// The lease file holds the ID in hexadecimal, as etcdctl shows it.
int read_lease_file(const std::string &path, int64_t *id) {
    orch::Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.ok())
        return -1;
    char buf[kLeaseTextMax + 1];
    ssize_t n = read(f.get(), buf, kLeaseTextMax);
    if (n <= 0 || n == (ssize_t)kLeaseTextMax)
        return -1;
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(buf, &end, 16);
    if (errno || end == buf || (*end != '\n' && *end != '\0') || v == 0 || v > INT64_MAX)
        return -1;
    *id = (int64_t)v;
    return 0;
}

int write_lease_file(const std::string &path, int64_t id) {
    std::string tmp = path + ".new";
    char text[kLeaseTextMax];
    int len = snprintf(text, sizeof text, "%llx\n", id_of(id));
    unlink(tmp.c_str());  // a leftover of a run that died here would keep its mode
    orch::Fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!f.ok())
        return -1;
    if (write(f.get(), text, (size_t)len) != len) {
        int err = errno ? errno : EIO;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

void keep_id(Daemon &d) {
    Lease &l = d.lease;
    if (l.rec.id == l.written)
        return;
    if (write_lease_file(l.file, l.rec.id) != 0) {
        logf(LOG_ERR, "cannot write the lease file %s: %s; a restart cannot go on with lease %llx",
             l.file.c_str(), strerror(errno), id_of(l.rec.id));
        return;
    }
    l.written = l.rec.id;
}

// ORCH_FENCE, or the node's own below its run directory; an absolute path
// (wardctl believes no other), "" when it does not fit.
std::string fence_path() {
    const char *set = orch_fence_path();
    if (set[0])
        return set;
    char buf[kPathMax];
    if (orch_path(buf, sizeof buf, "/var/run/orch/fence") != 0)
        return "";
    std::string p = buf;
    if (p[0] != '/') {
        char cwd[kPathMax];
        if (!getcwd(cwd, sizeof cwd))
            return "";
        p = std::string(cwd) + "/" + p;
    }
    return p.size() < kPathMax ? p : "";
}

// Moves the fence on to what the lease allows; false when the deadline
// is not ahead or cannot be written.  Never moved back here: only a loss
// pulls it in.
bool renew_fence(Daemon &d) {
    Lease &l = d.lease;
    if (!l.rec.leased)
        return false;
    int64_t deadline = l.rec.renewed_at + ttl_ms(l) - margin_ms(l);
    if (deadline <= orch_fence_now())
        return false;
    if (deadline <= l.deadline)
        return true;
    if (orch_fence_renew(l.fence.c_str(), deadline) != 0) {
        if (!l.fence_error)
            logf(LOG_ERR,
                 "cannot move the fence %s on: %s; this node's processes die at %" PRId64
                 " ms unless it moves",
                 l.fence.c_str(), strerror(errno), l.deadline - orch_fence_now());
        l.fence_error = true;
        return false;
    }
    if (l.fence_error)
        logf(LOG_NOTICE, "the fence %s moves on again", l.fence.c_str());
    l.fence_error = false;
    l.deadline = deadline;
    return true;
}

// Brings the fence in to now: no tag can be started under it any more,
// and each supervisor that looks at it finds it passed.
void pull_fence(Lease &l) {
    int64_t now = orch_fence_now();
    if (l.deadline > now && orch_fence_renew(l.fence.c_str(), now) == 0)
        l.deadline = now;
}

// Every group here is lost: WHY says how.
void lose(Daemon &d, const char *why) {
    Lease &l = d.lease;
    if (l.lost)
        return;
    l.lost = true;
    // Pulling the fence in wakes no supervisor: each finds it passed at
    // the deadline it had read.
    l.lost_dead_at = l.deadline > 0 ? l.deadline + margin_ms(l) : 0;
    logf(LOG_ERR,
         "lease %llx of node %s lost: %s; every group here is lost: its processes are killed at "
         "the fence, its STOP methods run, and none of it starts again until this node claims it",
         id_of(l.rec.id), d.me.c_str(), why);
    pull_fence(l);
    // Traced once the store has their rows again (lease_settle).
    bool fence = strstr(why, "fence") != nullptr;
    for (auto &[name, g] : d.groups) {
        if (g.state != kOffline && g.state != kStopFailed)
            ++l.lost_groups;
        g.cause = fence ? orch::kByFence : orch::kByLeaseLoss;
        g.cause_why = why;
        fire(d, g, kLost);
    }
    d.next_keepalive = 0;  // a new lease at once, for when the groups are settled
    d.next_tick = 0;
}

// Whether a lost group that has settled still has rows to write, an owner
// key to give up, or a START or a claim waits for the fence; a keepalive
// that succeeds then brings a tick.
bool owed(const Daemon &d) {
    if (d.lease.lost)
        return true;
    for (const auto &[name, g] : d.groups)
        if (g.lost || g.release || g.fence_wait || g.claim_wait)
            return true;
    return false;
}

// This node's rows of a lost group as it settled; true when written (or
// there is no group or resource any more to write them for).
bool write_rows(Daemon &d, Group &g) {
    auto gone = [](int rc) { return rc == RMX_ERR_RG || rc == RMX_ERR_RSRC; };
    // The resources' rows before the group's, as a stop writes them: a
    // reader that sees the group OFFLINE here must not find one of its
    // resources still ONLINE.
    int rc = 0;
    for (const auto &[res, st] : g.rstate) {
        int r = d.store->set_resource_state(res, d.me, st);
        if (r && !gone(r)) {
            rc = r;
            break;
        }
    }
    if (rc == 0) {
        rc = d.store->set_group_state(g.name, d.me, g.row);
        if (gone(rc))
            rc = 0;
    }
    if (rc == 0)
        return true;
    if (!g.row_error)
        logf(LOG_ERR, "group %s: cannot record that it stopped here: %s (%s); trying again",
             g.name.c_str(), rmx_strerror(rc), orch::store_error());
    g.row_error = true;
    return false;
}

}  // namespace

int lease_start(Daemon &d, const char *file, bool *owned) {
    Lease &l = d.lease;
    l.file = file;
    l.fence = fence_path();
    *owned = true;
    int64_t id = 0;
    bool had = read_lease_file(l.file, &id) == 0;
    bool resumed = false;
    if (had) {
        int rc = d.store->resume_lease(d.me, id);
        if (rc == 0) {
            resumed = true;
        } else if (rc != RMX_ERR_LEASE) {
            logf(LOG_ERR, "cannot tell whether lease %llx of the last run lives: %s (%s)",
                 id_of(id), rmx_strerror(rc), orch::store_error());
            return -1;
        }
    }
    int64_t before = 0;
    bool fenced = !l.fence.empty() && orch_fence_read(l.fence.c_str(), &before) == 0;
    int rc = 0;
    for (int i = 0; i < kFirstTries; ++i) {
        rc = d.store->heartbeat(d.me, orch::now());
        if (rc == RMX_ERR_LEASE)
            resumed = false;  // it ended meanwhile; the next call grants a new one
        if (rc != RMX_ERR_BUSY && rc != RMX_ERR_LEASE)
            break;
        usleep(kFirstPauseUs);
    }
    if (rc) {
        logf(LOG_ERR, "cannot join the cluster: %s (%s)", rmx_strerror(rc), orch::store_error());
        return -1;
    }
    d.next_keepalive = mono_ms() + kHeartbeatMs;
    orch::LeaseRec rec;
    if (d.store->lease(&rec) != 0 || !rec.leased) {
        // No leases: heartbeats make the membership, as they always did.
        if (had)
            unlink(l.file.c_str());
        return 0;
    }
    if (l.fence.empty()) {
        logf(LOG_ERR, "the fence's path does not fit %zu bytes: ORCH_ROOT is too long", kPathMax);
        return -1;
    }
    // Every method from now on, and every tag it starts, is held to it.
    if (setenv("ORCH_FENCE", l.fence.c_str(), 1) != 0) {
        logf(LOG_ERR, "cannot set ORCH_FENCE: %s", strerror(errno));
        return -1;
    }
    orch_settings_reload();
    l.kept = true;
    l.rec = rec;
    d.next_keepalive = mono_ms() + keepalive_interval(d);
    keep_id(d);
    logf(LOG_NOTICE, "lease %llx of node %s%s (TTL %d s); fence %s", id_of(rec.id), d.me.c_str(),
         resumed && rec.id == id ? " goes on from the last run" : " granted", rec.ttl,
         l.fence.c_str());
    if (resumed && rec.id != id)
        resumed = false;
    // What runs here from the last run is alive only while its fence has
    // not passed; moving the fence on is only safe before it has.
    bool alive = resumed && fenced && before > orch_fence_now();
    if (alive)
        alive = renew_fence(d) && before > orch_fence_now();
    if (!alive) {
        if (had)
            logf(LOG_NOTICE,
                 "lease %llx of the last run %s: what it left here is stopped, and none of it "
                 "starts again until this node claims it",
                 id_of(id), resumed ? "lives on but its fence has passed" : "has ended");
        if (fenced && before > 0)
            l.lost_dead_at = before + margin_ms(l);
        if (fenced && before > orch_fence_now() &&
            orch_fence_renew(l.fence.c_str(), orch_fence_now()) == 0)
            l.deadline = orch_fence_now();
        l.lost = true;  // until what is left has settled (lease_settle)
    }
    *owned = alive;
    return 0;
}

void keepalive(Daemon &d) {
    Lease &l = d.lease;
    int64_t sent = mono_ms();
    d.next_keepalive = sent + keepalive_interval(d);
    int rc = d.store->heartbeat(d.me, orch::now());
    if (rc == 0 && l.kept)
        note_renewal((double)(mono_ms() - sent) / 1000.0);
    if (rc == RMX_ERR_LEASE) {
        l.failing = false;
        l.rec.leased = false;
        lose(d, "the store says it has ended");
        return;
    }
    if (rc) {
        if (!l.failing)
            logf(LOG_ERR, "cannot %s: %s (%s)",
                 l.kept ? "keep the lease alive" : "write the heartbeat", rmx_strerror(rc),
                 orch::store_error());
        l.failing = true;
        return;
    }
    if (l.failing)
        logf(LOG_NOTICE, "%s again",
             l.kept ? "the lease is kept alive" : "the heartbeat is written");
    l.failing = false;
    if (!l.kept)
        return;
    orch::LeaseRec rec;
    if (d.store->lease(&rec) != 0 || !rec.leased)
        return;
    if (rec.id != l.rec.id)
        logf(LOG_NOTICE, "lease %llx of node %s granted (TTL %d s)", id_of(rec.id), d.me.c_str(),
             rec.ttl);
    l.rec = rec;
    keep_id(d);
    if (!l.lost) {
        // A keepalive answered after the fence had passed comes too late:
        // the supervisors have killed what ran here, whatever the lease
        // says.  Only a renewal that was in place before the old deadline
        // is one that every supervisor saw.
        int64_t before = l.deadline;
        renew_fence(d);
        if (before > 0 && orch_fence_now() >= before)
            lose(d, "its fence passed before the keepalive was answered");
    }
    if (owed(d))
        d.next_tick = 0;
}

int64_t keepalive_interval(const Daemon &d) {
    const Lease &l = d.lease;
    if (!l.kept || !l.rec.leased)
        return kHeartbeatMs;
    return std::max<int64_t>(100, ttl_ms(l) / 5);
}

int64_t lost_fence_left(const Daemon &d) {
    return std::max<int64_t>(0, d.lease.lost_dead_at - orch_fence_now());
}

int64_t fence_watch(const Daemon &d) {
    const Lease &l = d.lease;
    return l.kept && !l.lost ? l.deadline : 0;
}

void check_fence(Daemon &d) {
    const Lease &l = d.lease;
    if (l.kept && !l.lost && l.deadline > 0 && orch_fence_now() >= l.deadline)
        lose(d, "its fence passed without a renewal");
}

bool fence_fresh(const Daemon &d) {
    const Lease &l = d.lease;
    if (!l.kept)
        return true;
    if (l.lost || !l.rec.leased)
        return false;
    return l.deadline - orch_fence_now() >= ttl_ms(l) - margin_ms(l) - keepalive_interval(d);
}

bool fence_comfortable(const Daemon &d) {
    const Lease &l = d.lease;
    if (!l.kept)
        return true;
    if (l.lost || !l.rec.leased)
        return false;
    // No more than one keepalive behind.
    int64_t ahead = ttl_ms(l) - margin_ms(l) - 2 * keepalive_interval(d);
    return l.deadline - orch_fence_now() >= ahead;
}

void release(Daemon &d, Group &g) {
    int rc = d.store->release_group(g.name, d.me);
    if (rc == 0 || rc == RMX_ERR_RG) {
        g.release = false;
        const GroupView *gv = find_view(d, g.name);
        if (rc == 0 && d.lease.kept && gv && orch::iequals(gv->owner, d.me))
            trace_owner(d, g.name, d.me, "", g.cause.empty() ? orch::kByOrchd : g.cause.c_str(),
                        "given up after a clean offline");
        return;
    }
    if (!g.release)
        logf(LOG_ERR, "group %s: cannot give up its owner key: %s (%s); trying again",
             g.name.c_str(), rmx_strerror(rc), orch::store_error());
    g.release = true;
}

void lease_settle(Daemon &d) {
    Lease &l = d.lease;
    bool unsettled = false;
    for (auto &[name, g] : d.groups) {
        retry_lost_stops(d, g);  // the store has just answered
        bool settled = (g.state == kOffline || g.state == kStopFailed) && !g.busy;
        if (g.lost && (!settled || !write_rows(d, g))) {
            unsettled = true;
            continue;
        }
        if (g.lost) {
            const char *by = g.cause.empty() ? orch::kByLeaseLoss : g.cause.c_str();
            trace_owner(d, name, d.me, "", by, g.cause_why);
            trace_state(d, g, RMX_RG_PENDING_OFFLINE, g.row);
        }
        g.lost = g.row_error = false;
        if (g.release && g.state == kOffline)
            release(d, g);
    }
    if (!l.lost || unsettled || !renew_fence(d))
        return;
    l.lost = false;
    if (l.lost_groups)
        logf(LOG_NOTICE,
             "what was lost with the lease has stopped; under lease %llx the fence moves on, and "
             "groups start here again once claimed",
             id_of(l.rec.id));
    l.lost_groups = 0;
    d.next_tick = 0;
}

void lease_end(Daemon &d) {
    Lease &l = d.lease;
    if (!l.kept)
        return;
    if (!l.rec.leased) {  // lost, and none since: the file names an ended lease
        unlink(l.file.c_str());
        return;
    }
    for (auto &[name, g] : d.groups) {
        if (g.state == kStopFailed) {
            // Its resources may still run: the owner key must outlive them,
            // so the lease runs out after the fence rather than ending now.
            logf(LOG_NOTICE,
                 "group %s stays ERROR_STOP_FAILED here: lease %llx is left to run out after "
                 "the fence rather than ended",
                 name.c_str(), id_of(l.rec.id));
            return;
        }
    }
    int rc = d.store->end_lease();
    if (rc) {
        logf(LOG_ERR, "cannot end lease %llx: %s (%s); it runs out within %d s", id_of(l.rec.id),
             rmx_strerror(rc), orch::store_error(), l.rec.ttl);
        return;
    }
    logf(LOG_NOTICE, "lease %llx ended", id_of(l.rec.id));
    if (unlink(l.file.c_str()) != 0 && errno != ENOENT)
        logf(LOG_ERR, "cannot remove the lease file %s: %s", l.file.c_str(), strerror(errno));
    l.rec.leased = false;
    pull_fence(l);
}

}  // namespace orchd
