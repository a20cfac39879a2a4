// Where groups run.  A group's placement (the node that should host it) is
// a row of the store changed only by compare-and-set on its seq, and a node
// begins to bring a group online only through claim_group, one transaction
// that checks the placement and that no live node still holds the group.
// So two managers deciding at once never both win, and a failover group is
// never online or starting on two nodes that are in the cluster.
//
// A node that has left the cluster (its heartbeat older than
// Heartbeat_timeout; on a store with leases, its lease and with it its
// member key and owner keys gone) holds nothing: the groups placed on it
// are moved by the first surviving node of their Nodelist that sees it, to
// the next node of the Nodelist after it that is in the cluster and has
// not failed the group within its Pingpong_interval -- or, when every one
// has, to the next in the cluster all the same: the node is gone, so no
// ping-pong can follow, and a group that has failed everywhere recently
// is better tried again than left offline on the whole cluster.  Only the
// node that the placement names claims the group, and on etcd the claim
// succeeds only once the old owner's key has gone with its lease.
#include "orchd.h"
#include "rmx.h"

namespace orchd {

int64_t alive_after(const Daemon &d) {
    // is_member(): a heartbeat counts while now - heartbeat < time-out.
    return orch::now() - d.view.heartbeat_timeout + 1;
}

std::string pick_target(const Daemon &d, const GroupView &g, const std::string &from, bool pingpong,
                        int *why) {
    size_t n = g.nodes.size(), at = n;
    for (size_t i = 0; i < n; ++i)
        if (orch::iequals(g.nodes[i].name, from))
            at = i;
    bool bounced = false;
    int64_t now = orch::now();
    for (size_t k = 1; k <= n; ++k) {
        const NodeView &nv = g.nodes[(at == n ? k - 1 : at + k) % n];
        if (orch::iequals(nv.name, from) || !nv.member)
            continue;
        if (pingpong && nv.failed_at >= 0 && now - nv.failed_at < g.pingpong) {
            bounced = true;
            continue;
        }
        return nv.name;
    }
    if (why)
        *why = bounced ? RMX_ERR_PINGPONG : RMX_ERR_NOTARGET;
    (void)d;
    return "";
}

int place(Daemon &d, const std::string &group, int64_t seq, const std::string &node, bool restart,
          const char *by, const std::string &why) {
    const GroupView *gv = find_view(d, group);
    std::string from = gv ? gv->placement.node : std::string();
    int64_t now_seq = 0;
    int rc = d.store->set_placement(group, seq, node, restart, &now_seq);
    if (rc == 0) {
        logf(LOG_INFO, "group %s: placed on %s%s (placement %lld)", group.c_str(),
             node.empty() ? "no node" : node.c_str(), restart ? " for a restart" : "",
             (long long)now_seq);
        trace_placement(d, group, from, node, restart, by, why);
    } else if (rc != RMX_ERR_SEQID)
        logf(LOG_ERR, "group %s: cannot place it: %s (%s)", group.c_str(), rmx_strerror(rc),
             orch::store_error());
    d.next_tick = 0;
    return rc;
}

void take_over(Daemon &d) {
    if (d.shutting_down)
        return;
    for (const auto &[name, gv] : d.view.groups) {
        const std::string &on = gv.placement.node;
        if (!gv.mine || on.empty() || orch::iequals(on, d.me))
            continue;
        auto m = d.view.members.find(on);
        if (m != d.view.members.end() && m->second)
            continue;
        std::string to = pick_target(d, gv, on, true, nullptr);
        if (to.empty())
            to = pick_target(d, gv, on, false, nullptr);
        if (to.empty())
            continue;
        logf(LOG_NOTICE, "group %s: node %s has left the cluster; moving the group to %s",
             name.c_str(), on.c_str(), to.c_str());
        // On a store with leases a node leaves the cluster with its lease.
        const char *by = d.lease.kept ? orch::kByLeaseLoss : orch::kByOrchd;
        std::string why = "node " + on + " has left the cluster";
        auto g = d.groups.find(name);
        if (g != d.groups.end()) {
            g->second.cause = by;
            g->second.cause_why = why;
        }
        place(d, name, gv.placement.seq, to, false, by, why);
    }
}

}  // namespace orchd
