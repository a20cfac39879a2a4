// One reading of the store per tick, in one snapshot, so that every
// decision of the tick is made from one moment of the cluster.
#include <algorithm>
#include <set>

#include "model.h"
#include "orchd.h"
#include "rmx.h"

namespace orchd {

namespace model = orch::model;

namespace {

// Used when the type does not govern a method's time-out or its value is zero or negative.
constexpr int kDefaultMethodTimeout = 300;

// The number alone decides: a property that is present is true for any nonzero num, and its text
// is not looked at.
bool bool_prop(const orch::PropMap &m, const char *name, bool fallback) {
    auto it = m.find(name);
    return it == m.end() ? fallback : it->second.num != 0;
}

// The value of a resource's system-defined property as its type governs it.
bool sys_value(const orch::TypeRec &t, const orch::ResourceRec &r, const char *name,
               orch::Value *out) {
    // False when the name is no system property, when the type does not have it, or when no value
    // results. Callers pass one Value for several properties in turn, so they must test the result
    // before they read it, or they would see the previous property's value.
    const model::SysProp *sp = model::find_sysprop(name);
    orch::ParamDecl d;
    return sp && model::sysprop_decl(t, *sp, &d) && model::effective_value(r.props, d, out);
}

struct MethodProp {
    Meth meth;
    const char *program;
    const char *timeout;
};
// read_resource walks this table to fill programs and timeouts. A method without a row here would
// have no program in the view, as if the type did not implement it.
const MethodProp kMethods[] = {
    {Meth::Start, "START", "START_TIMEOUT"},
    {Meth::Stop, "STOP", "STOP_TIMEOUT"},
    {Meth::MonitorStart, "MONITOR_START", "MONITOR_START_TIMEOUT"},
    {Meth::MonitorStop, "MONITOR_STOP", "MONITOR_STOP_TIMEOUT"},
    {Meth::Update, "UPDATE", "UPDATE_TIMEOUT"},
};

// Fills a local ResView and hands it over only at the end, so an error part way leaves *out as it
// was.
int read_resource(orch::Snapshot &s, const std::string &name, int32_t my_id,
                  std::map<std::string, orch::TypeRec> *types, ResView *out) {
    orch::ResourceRec r;
    if (int rc = s.resource(name, &r))
        return rc;
    // The types are kept for the whole of one read_view, so ten resources of one type cost one
    // read of it. As all reads go to the same snapshot, the kept record cannot be out of date.
    auto it = types->find(r.type);
    if (it == types->end()) {
        orch::TypeRec t;
        if (int rc = s.type(r.type, &t))
            return rc;
        it = types->emplace(r.type, std::move(t)).first;
    }
    const orch::TypeRec &t = it->second;
    ResView v;
    v.name = r.name;
    v.type = r.type;
    orch::Value x;
    // A switch without a value counts as on; only an explicit zero turns it off.
    v.enabled = !sys_value(t, r, "On_off_switch", &x) || x.num != 0;
    v.monitored = !sys_value(t, r, "Monitored_switch", &x) || x.num != 0;
    if (sys_value(t, r, "Resource_dependencies", &x))
        v.deps = x.items;
    v.net = bool_prop(t.props, "Is_Logical_hostname", false) ||
            bool_prop(t.props, "Is_Shared_address", false);
    auto bd = t.props.find("RT_basedir");
    if (bd != t.props.end())
        v.basedir = bd->second.text;
    // An empty program text means the same as no property: the method gets no entry in programs,
    // which is what updatable() asks about. The time-out is set either way.
    for (const MethodProp &m : kMethods) {
        auto p = t.props.find(m.program);
        if (p != t.props.end() && !p->second.text.empty())
            v.programs[m.meth] = p->second.text;
        v.timeouts[m.meth] =
            sys_value(t, r, m.timeout, &x) && x.num > 0 ? x.num : kDefaultMethodTimeout;
    }
    v.props = r.props;
    // conf_of() copies these properties to see whether the configuration changed. With the
    // switches left in, an enable or disable would look like a change and run UPDATE.
    v.props.erase("On_off_switch");
    v.props.erase("Monitored_switch");
    v.ext = std::move(r.ext);
    orch::StateRec st;
    if (int rc = s.resource_state(name, my_id, &st))
        return rc;
    v.state = st.set ? st.value : RMX_RS_OFFLINE;
    *out = std::move(v);
    return 0;
}

// Network address resources first, then every resource after those it
// depends on, otherwise in the group's order.  A dependency outside the
// group, or a cycle, does not hold the order up.
std::vector<ResView> online_order(std::vector<ResView> in) {
    // Stable, so that both halves keep the group's order. Going first is only a preference: an
    // address resource with a dependency in the group still waits for it below.
    std::stable_partition(in.begin(), in.end(), [](const ResView &r) { return r.net; });
    // names limits the check to dependencies inside the group; one outside it would never be
    // placed, and its dependent would never be ready.
    std::set<std::string> names, placed;
    for (const auto &r : in)
        names.insert(r.name);
    std::vector<ResView> out;
    std::vector<bool> done(in.size(), false);
    // Each round places the first ready resource and then searches from the front again. With a
    // depending on c, the order a, b, c gives b, then c, then a.
    while (out.size() < in.size()) {
        size_t pick = in.size();
        for (size_t i = 0; i < in.size() && pick == in.size(); ++i) {
            if (done[i])
                continue;
            bool ready = true;
            for (const auto &dep : in[i].deps)
                if (names.count(dep) && !placed.count(dep))
                    ready = false;
            if (ready)
                pick = i;
        }
        // Nothing is ready, so the first one left is placed regardless; every round thus places
        // one and the loop ends. When a and b depend on each other, a is forced and b is then
        // ready in the normal way.
        if (pick == in.size()) {
            for (size_t i = 0; i < in.size(); ++i)
                if (!done[i]) {
                    logf(LOG_WARNING, "resource %s: its dependencies form a cycle",
                         in[i].name.c_str());
                    pick = i;
                    break;
                }
        }
        done[pick] = true;
        placed.insert(in[pick].name);
        out.push_back(in[pick]);
    }
    return out;
}

}  // namespace

// All or nothing: the first read that fails ends it, and *out changes only once the whole view is
// built.
int read_view(orch::Store &store, const std::string &me, View *out) {
    std::unique_ptr<orch::Snapshot> s;
    if (int rc = store.snapshot(&s))
        return rc;
    View v;
    v.generation = s->generation();
    orch::ClusterRec c;
    if (int rc = s->cluster(&c))
        return rc;
    v.heartbeat_timeout = orch::heartbeat_timeout(c);
    std::vector<orch::NodeRec> nodes;
    if (int rc = s->nodes(&nodes))
        return rc;
    // One time for all nodes, so that two equal heartbeats cannot be judged differently.
    int64_t now = orch::now();
    std::map<std::string, orch::NodeRec, orch::CaseLess> by_name;
    int32_t my_id = -1;
    for (const auto &n : nodes) {
        v.members[n.name] = orch::is_member(n, v.heartbeat_timeout, now);
        by_name[n.name] = n;
        if (orch::iequals(n.name, me))
            my_id = n.id;
    }
    // Without a record of this node there is no id to read its states by, so this is an error and
    // not an empty view.
    if (my_id < 0)
        return RMX_ERR_MEMBER;
    std::vector<std::string> names;
    if (int rc = s->groups(&names))
        return rc;
    std::map<std::string, orch::TypeRec> types;
    for (const std::string &gname : names) {
        orch::GroupRec g;
        if (int rc = s->group(gname, &g))
            return rc;
        GroupView gv;
        gv.name = gname;
        auto mode = g.props.find("RG_mode");
        gv.failover = mode == g.props.end() || mode->second.text != "Scalable";
        auto pp = g.props.find("Pingpong_interval");
        gv.pingpong = pp == g.props.end() ? 3600 : pp->second.num;
        auto nl = g.props.find("Nodelist");
        if (nl != g.props.end()) {
            for (const std::string &n : nl->second.items) {
                auto it = by_name.find(n);
                // A listed name without a node record is dropped. The others keep their order,
                // which pick_target() follows to find the next node.
                if (it == by_name.end())
                    continue;
                NodeView nv;
                nv.name = it->second.name;
                nv.id = it->second.id;
                nv.member = v.members[nv.name];
                orch::StateRec st;
                if (int rc = s->group_state(gname, nv.id, &st))
                    return rc;
                nv.group_state = st.set ? st.value : RMX_RG_OFFLINE;
                orch::StateRec f;
                if (int rc = s->group_failure(gname, nv.id, &f))
                    return rc;
                // Minus one stands for no recorded failure; pick_target() applies the ping-pong
                // interval only to values from zero up.
                nv.failed_at = f.set ? f.time : -1;
                if (nv.id == my_id)
                    gv.mine = true;
                gv.nodes.push_back(nv);
            }
        }
        orch::StateRec mine;
        // Read apart from the loop above, so that it is known even when the Nodelist does not name
        // this node.
        if (int rc = s->group_state(gname, my_id, &mine))
            return rc;
        gv.my_state = mine.set ? mine.value : RMX_RG_OFFLINE;
        if (int rc = s->placement(gname, &gv.placement))
            return rc;
        if (int rc = s->owner(gname, &gv.owner))
            return rc;
        gv.props = std::move(g.props);
        std::vector<ResView> rs;
        for (const std::string &rname : g.resources) {
            ResView r;
            if (int rc = read_resource(*s, rname, my_id, &types, &r))
                return rc;
            rs.push_back(std::move(r));
        }
        gv.resources = online_order(std::move(rs));
        v.groups[gname] = std::move(gv);
    }
    *out = std::move(v);
    return 0;
}

// These words also go into the recorded events and the keys of the method counters, so changing
// one splits its counts.
const char *meth_name(Meth m) {
    switch (m) {
        case Meth::Start:
            return "START";
        case Meth::Stop:
            return "STOP";
        case Meth::MonitorStart:
            return "MONITOR_START";
        case Meth::MonitorStop:
            return "MONITOR_STOP";
        case Meth::Update:
            return "UPDATE";
    }
    return "?";
}

}  // namespace orchd
