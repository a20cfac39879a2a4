// Requests on the control socket, one line each (control.cc describes the
// agent's three; the administrator's are orchd's own):
//
//   CHECK_RESTART GROUP RESOURCE   granted while GROUP is online here with
//                                  nothing pending
//   RESTART GROUP RESOURCE         the same condition; then offline and
//                                  online again here
//   GIVEOVER GROUP RESOURCE        to the next node of the Nodelist that is
//                                  in the cluster and has not failed GROUP
//                                  within its Pingpong_interval
//   ONLINE GROUP [NODE]            place GROUP on NODE (default: where it
//                                  is, else the first node of its Nodelist
//                                  in the cluster)
//   OFFLINE GROUP                  place GROUP on no node
//   SWITCH GROUP NODE              place GROUP on NODE
//   GROUP_RESTART GROUP            offline and online again where it is
//   CLEAR GROUP RESOURCE NODE|*    RESOURCE's STOP_FAILED or START_FAILED
//                                  on NODE (every node: *) becomes OFFLINE,
//                                  and so does an ERROR_STOP_FAILED group
//                                  left without a failed stop
//   SHUTDOWN                       the orderly shutdown of SIGTERM
//   PING                           answers "0 PID"
//   QUIT, REEXEC                   end, or run the program file afresh in
//                                  this process, leaving the groups as they
//                                  are (orchd.cc: served there)
//
// The answer is "CODE TEXT": 0 and, for a placement, its new seq; or an
// rmx_err_t code and its reason.  What a request sets going (a restart, a
// move) starts only after the answer is sent.
#include <sstream>

#include "orchd.h"
#include "rmx.h"

namespace orchd {

namespace {

std::string answer(int code, const std::string &why = "") {
    std::string text = why.empty() ? (code ? rmx_strerror(code) : "ok") : why;
    return std::to_string(code) + " " + text;
}

Group *local(Daemon &d, const std::string &name) {
    auto it = d.groups.find(name);
    return it == d.groups.end() ? nullptr : &it->second;
}

// The agent's condition for a restart here: online, nothing pending.
int online_idle(Daemon &d, const std::string &group) {
    if (d.shutting_down)
        return RMX_ERR_SHUTDOWN;
    Group *g = local(d, group);
    if (!g || g->state == kOffline || g->state == kStopFailed)
        return RMX_ERR_NOTONLINE;
    if (g->state != kOnline || g->busy || !g->plan.empty() || g->updating)
        return RMX_ERR_PENDING;
    const GroupView *gv = find_view(d, group);
    if (gv && gv->placement.restarts > g->restarts_seen)
        return RMX_ERR_PENDING;
    if (!gv || !orch::iequals(gv->placement.node, d.me))
        return RMX_ERR_PENDING;  // moving away
    return 0;
}

const NodeView *nodelist_node(const GroupView &g, const std::string &name) {
    for (const NodeView &n : g.nodes)
        if (orch::iequals(n.name, name))
            return &n;
    return nullptr;
}

std::string stop_failed_node(const GroupView &g) {
    for (const NodeView &n : g.nodes)
        if (n.group_state == RMX_RG_ERROR_STOP_FAILED)
            return n.name;
    return "";
}

std::string placed(Daemon &d, const GroupView &g, const std::string &node, bool restart) {
    // The administrator asked: the transitions that follow here are theirs.
    if (Group *here = local(d, g.name)) {
        here->cause = orch::kByAdministrator;
        here->cause_why.clear();
    }
    int rc = place(d, g.name, g.placement.seq, node, restart, orch::kByAdministrator);
    if (rc == RMX_ERR_SEQID)
        return answer(RMX_ERR_BUSY, "the placement changed meanwhile; try again");
    if (rc)
        return answer(rc);
    return "0 " + std::to_string(g.placement.seq + 1);
}

std::string admin_place(Daemon &d, const std::string &verb, const GroupView &g,
                        const std::string &node) {
    std::string failed = stop_failed_node(g);
    if (verb == "OFFLINE")
        return g.placement.node.empty() ? "0 " + std::to_string(g.placement.seq)
                                        : placed(d, g, "", false);
    if (verb == "GROUP_RESTART") {
        const NodeView *on = nodelist_node(g, g.placement.node);
        if (!on || on->group_state != RMX_RG_ONLINE)
            return answer(RMX_ERR_NOTONLINE, "group " + g.name + " is not online");
        return placed(d, g, on->name, true);
    }
    if (!failed.empty())
        return answer(RMX_ERR_STOPFAILED, "group " + g.name + " is ERROR_STOP_FAILED on " + failed +
                                              ": orchadm resource clear first");
    std::string to = node;
    if (to.empty()) {
        const NodeView *on = nodelist_node(g, g.placement.node);
        if (on && on->member)
            return "0 " + std::to_string(g.placement.seq);
        for (const NodeView &n : g.nodes)
            if (n.member) {
                to = n.name;
                break;
            }
        if (to.empty())
            return answer(RMX_ERR_NOTARGET,
                          "no node of the Nodelist of " + g.name + " is in the cluster");
    } else {
        const NodeView *n = nodelist_node(g, to);
        if (!n)
            return answer(RMX_ERR_NODE, to + " is not in the Nodelist of " + g.name);
        if (!n->member)
            return answer(RMX_ERR_MEMBER, "node " + n->name + " is not in the cluster");
        to = n->name;
    }
    if (orch::iequals(g.placement.node, to))
        return "0 " + std::to_string(g.placement.seq);
    return placed(d, g, to, false);
}

std::string clear(Daemon &d, const GroupView &g, const std::string &res, const std::string &node) {
    if (!find_res(g, res))
        return answer(RMX_ERR_RSRC, "no resource " + res + " in group " + g.name);
    std::unique_ptr<orch::Snapshot> s;
    if (int rc = d.store->snapshot(&s))
        return answer(rc);
    int cleared = 0;
    for (const NodeView &n : g.nodes) {
        if (node != "*" && !orch::iequals(node, n.name))
            continue;
        orch::StateRec st;
        if (int rc = s->resource_state(res, n.id, &st))
            return answer(rc);
        if (st.set && (st.value == RMX_RS_STOP_FAILED || st.value == RMX_RS_START_FAILED)) {
            if (int rc = d.store->set_resource_state(res, n.name, RMX_RS_OFFLINE))
                return answer(rc);
            ++cleared;
            logf(LOG_NOTICE, "resource %s: failure on %s cleared", res.c_str(), n.name.c_str());
        }
        if (n.group_state != RMX_RG_ERROR_STOP_FAILED)
            continue;
        bool still = false;
        for (const ResView &r : g.resources) {
            orch::StateRec o;
            if (r.name != res && s->resource_state(r.name, n.id, &o) == 0 && o.set &&
                o.value == RMX_RS_STOP_FAILED)
                still = true;
        }
        if (!still)
            d.store->set_group_state(g.name, n.name, RMX_RG_OFFLINE);
    }
    if (node != "*" && !nodelist_node(g, node))
        return answer(RMX_ERR_NODE, node + " is not in the Nodelist of " + g.name);
    d.next_tick = 0;
    return "0 " + std::to_string(cleared);
}

}  // namespace

void begin_shutdown(Daemon &d);

std::string handle_request(Daemon &d, const std::string &line, uid_t) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    if (w.empty())
        return answer(RMX_ERR_INVAL, "empty request");
    const std::string &verb = w[0];
    if (verb == "PING")
        return "0 " + std::to_string(getpid());
    if (verb == "SHUTDOWN") {
        d.deferred.push_back([](Daemon &dd) { begin_shutdown(dd); });
        return answer(0);
    }
    if (w.size() < 2)
        return answer(RMX_ERR_INVAL, "request " + verb + " needs a group");
    // Decisions need the store as it is now, not as at the last tick.
    View v;
    if (int rc = read_view(*d.store, d.me, &v))
        return answer(rc);
    d.view = std::move(v);
    const GroupView *g = find_view(d, w[1]);
    if (!g)
        return answer(RMX_ERR_RG, "no resource group " + w[1]);
    const std::string group = g->name;

    if (verb == "CHECK_RESTART" || verb == "RESTART" || verb == "GIVEOVER") {
        if (w.size() != 3)
            return answer(RMX_ERR_INVAL, verb + " takes a group and a resource");
        if (!find_res(*g, w[2]))
            return answer(RMX_ERR_RSRC, "no resource " + w[2] + " in group " + group);
        if (int rc = online_idle(d, group))
            return answer(rc);
        if (verb == "CHECK_RESTART")
            return answer(0);
        if (verb == "RESTART") {
            logf(LOG_NOTICE, "group %s: restart requested by %s", group.c_str(), w[2].c_str());
            std::string res = w[2];
            d.deferred.push_back([group, res](Daemon &dd) {
                auto it = dd.groups.find(group);
                if (it != dd.groups.end()) {
                    it->second.cause = orch::kByFaultMonitor;
                    it->second.cause_why = "restart requested by " + res;
                    fire(dd, it->second, kRestart);
                }
            });
            return answer(0);
        }
        int why = 0;
        std::string to = pick_target(d, *g, d.me, true, &why);
        if (to.empty())
            return answer(why);
        logf(LOG_NOTICE, "group %s: give-over requested by %s; moving it to %s", group.c_str(),
             w[2].c_str(), to.c_str());
        int64_t seq = g->placement.seq;
        std::string asked = "give-over requested by " + w[2];
        d.deferred.push_back([group, to, seq, asked](Daemon &dd) {
            dd.store->record_group_failure(group, dd.me, orch::now());
            auto it = dd.groups.find(group);
            if (it != dd.groups.end()) {
                it->second.cause = orch::kByFaultMonitor;
                it->second.cause_why = asked;
            }
            place(dd, group, seq, to, false, orch::kByFaultMonitor, asked);
        });
        return answer(0);
    }
    if (verb == "ONLINE" || verb == "OFFLINE" || verb == "SWITCH" || verb == "GROUP_RESTART") {
        size_t want = verb == "SWITCH" ? 3 : (verb == "ONLINE" ? 0 : 2);
        if ((want && w.size() != want) || (!want && (w.size() < 2 || w.size() > 3)))
            return answer(RMX_ERR_INVAL, "bad " + verb + " request");
        if (d.shutting_down && verb != "OFFLINE")
            return answer(RMX_ERR_SHUTDOWN);
        return admin_place(d, verb, *g, w.size() > 2 ? w[2] : "");
    }
    if (verb == "CLEAR") {
        if (w.size() != 4)
            return answer(RMX_ERR_INVAL, "CLEAR takes a group, a resource and a node");
        return clear(d, *g, w[2], w[3]);
    }
    return answer(RMX_ERR_INVAL, "unknown request " + verb);
}

}  // namespace orchd
