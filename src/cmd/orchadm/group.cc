// orchadm group: resource groups, their properties, and the requests
// that bring them online, offline, elsewhere or round again.
#include <stdio.h>
#include <unistd.h>

#include <set>

#include "names.h"
#include "orchadm.h"
#include "rmx.h"

namespace orchadm {

namespace {

// Builds and checks group records, and has orchd move groups about. The commands that change a
// record do so in a function run by commit, which may call it again on a newer snapshot, so each
// call builds its record afresh: set_group_props parses the options into the property map, then
// check_group judges the result as a whole. Online, offline, switch and restart write nothing to
// the store themselves: they send a request with ask, which throws if it is refused, and then
// await_group polls through read_group_now until placement and states show what was wanted.
void set_group_props(const std::vector<Assign> &as, orch::PropMap *props) {
    std::set<std::string, orch::CaseLess> seen;
    for (const Assign &x : as) {
        const model::GroupProp *gp = model::find_group_prop(x.name);
        if (!gp)
            throw Failure("unknown resource group property " + x.name);
        if (!gp->settable)
            throw Failure(std::string(gp->name) + " cannot be set" +
                          (std::string_view(gp->name) == "Resource_list"
                               ? ": it lists the group's resources"
                               : ""));
        // What is recorded is the table's spelling, not the user's, so a property given twice is
        // found however the options spelled it.
        if (!seen.insert(gp->name).second)
            throw Failure(std::string(gp->name) + " is given twice");
        Value v;
        std::string why;
        if (!model::parse_value(model::group_decl(*gp), x.text, &v, &why))
            throw Failure(std::string(gp->name) + ": " + why);
        (*props)[gp->name] = std::move(v);
    }
}

// Checks a group's properties together, and against its resources' types.
// Node names in the Nodelist take the case the cluster knows them by.
void check_group(Snapshot &s, orch::GroupRec *g) {
    // A reference into the record: the loop below rewrites the names in place, and the caller
    // stores them as this check leaves them.
    Value &nodelist = g->props["Nodelist"];
    if (nodelist.items.empty())
        throw Failure("the Nodelist of " + g->name + " is empty");
    std::set<std::string, orch::CaseLess> seen;
    for (std::string &n : nodelist.items) {
        orch::NodeRec rec;
        if (!node_exists(s, n, &rec))
            throw Failure("Nodelist: no such node " + n);
        // The set ignores case, so n1 and N1 are the same node named twice.
        if (!seen.insert(n).second)
            throw Failure("Nodelist: node " + n + " is named twice");
        n = rec.name;
    }
    // The defaults must be filled in before this, because operator[] yields a default-constructed
    // Value for a missing property instead of an error. With two nodes in the Nodelist,
    // Maximum_primaries may be at most 2, and Desired_primaries no more than Maximum_primaries.
    int32_t max = g->props["Maximum_primaries"].num, desired = g->props["Desired_primaries"].num;
    if (desired > max)
        throw Failure("Desired_primaries (" + std::to_string(desired) +
                      ") is above Maximum_primaries (" + std::to_string(max) + ")");
    // The cast turns a negative number into a huge one, so that is refused here as well.
    if ((size_t)max > nodelist.items.size())
        throw Failure("Maximum_primaries (" + std::to_string(max) +
                      ") is above the number of nodes in the Nodelist (" +
                      std::to_string(nodelist.items.size()) + ")");
    bool failover = g->props["RG_mode"].text == "Failover";
    if (failover && max != 1)
        throw Failure("a Failover group has Maximum_primaries 1");
    for (const std::string &rname : g->resources) {
        orch::ResourceRec r = get_resource(s, rname);
        orch::TypeRec t = get_type(s, r.type);
        // A type that does not state Failover counts as one that is not.
        if (!failover && prop(t.props, "Failover", Value::boolean(false)).num)
            throw Failure("resource " + rname + " of failover type " + t.name +
                          " cannot be in a Scalable group");
        // A resource's type has to be installed on every node listed, not just on one; a type
        // without Installed_nodes passes for all of them.
        for (const std::string &n : nodelist.items)
            if (!installed_on(t, n))
                throw Failure("type " + t.name + " of resource " + rname +
                              " is not installed on node " + n);
    }
}

// True when G is offline on every node and placed on none.
bool group_idle(Snapshot &s, const orch::GroupRec &g, std::string *where) {
    // On false, WHERE names the first obstacle found, for the caller's message; on true it is left
    // as it was.
    orch::PlacementRec p;
    check(s.placement(g.name, &p));
    std::vector<orch::NodeRec> nodes;
    check(s.nodes(&nodes));
    for (const auto &n : nodes) {
        orch::StateRec st;
        check(s.group_state(g.name, n.id, &st));
        // A node with no recorded state counts as offline. Any recorded state but OFFLINE and
        // UNMANAGED stands in the way, error states included.
        if (st.set && st.value != RMX_RG_OFFLINE && st.value != RMX_RG_UNMANAGED) {
            *where = n.name;
            return false;
        }
    }
    // The placement is tested too, because it is recorded before the node's orchd acts on it: a
    // placed group can still be offline everywhere.
    if (!p.node.empty()) {
        *where = p.node;
        return false;
    }
    return true;
}

}  // namespace

void cmd_group_create(int argc, char **argv) {
    const char *usage =
        "orchadm group create GROUP [-p NAME=VALUE]...\n"
        "Creates resource group GROUP, offline.\n"
        "  -p NAME=VALUE  a group property: Nodelist (default: this host),\n"
        "                 Maximum_primaries, Desired_primaries, RG_mode,\n"
        "                 Pingpong_interval, Global_resources_used,\n"
        "                 Implicit_network_dependencies, Pathprefix, Failback,\n"
        "                 RG_description\n";
    Args a = parse_args(argc, argv, "p:", false, 1, usage);
    std::string name = a.pos[0];
    check_name(name, "resource group");
    std::vector<Assign> as = assignments(a.all('p'), 'p', usage);
    std::string host = host_name();
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::GroupRec g;
        if (s.group(name, &g) == 0)
            throw Failure("resource group " + name + " exists");
        // Starts from an empty record, whatever the lookup left in g.
        g = orch::GroupRec{};
        g.name = name;
        // Defaults go in first and the options overwrite them, so that check_group sees a full set
        // of values.
        for (const model::GroupProp *gp = model::kGroupProps; gp->name; ++gp) {
            ParamDecl d = model::group_decl(*gp);
            if (gp->settable && d.has_default)
                g.props[gp->name] = d.default_value;
        }
        bool nodelist_given = false;
        // The options themselves are searched, because this host has to be a node of the cluster
        // only when no Nodelist was given.
        for (const Assign &x : as)
            nodelist_given |= orch::iequals(x.name, "Nodelist");
        if (!nodelist_given) {
            orch::NodeRec n;
            if (!node_exists(s, host, &n))
                throw Failure("this host (" + host +
                              ") is no node of the cluster: give -p Nodelist=...");
            g.props["Nodelist"] = Value::list({n.name});
        }
        set_group_props(as, &g.props);
        check_group(s, &g);
        c.ops.push_back(orch::PutGroup{g, true});
        return true;
    });
}

void cmd_group_set(int argc, char **argv) {
    const char *usage =
        "orchadm group set GROUP -p NAME=VALUE...\n"
        "Changes properties of GROUP, once the VALIDATE method of each of its\n"
        "resources has accepted them.\n"
        "  -p NAME=VALUE  a group property, as for group create\n";
    Args a = parse_args(argc, argv, "p:", false, 1, usage);
    std::vector<Assign> as = assignments(a.all('p'), 'p', usage);
    if (as.empty())
        throw Usage(std::string("nothing to set; usage: ") + synopsis(usage));
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::GroupRec g = get_group(s, a.pos[0]);
        // A stored group may lack a settable property, which check_group would read as an empty
        // Value. The default put in here is stored along with the change.
        for (const model::GroupProp *gp = model::kGroupProps; gp->name; ++gp) {
            ParamDecl d = model::group_decl(*gp);
            if (gp->settable && d.has_default && !g.props.count(gp->name))
                g.props[gp->name] = d.default_value;
        }
        set_group_props(as, &g.props);
        check_group(s, &g);
        std::vector<std::string> opts;
        // Each changed property becomes two arguments, such as -g and Maximum_primaries=2. The
        // text is made from the parsed value, not from what was typed, and the lookup relies on
        // set_group_props having just stored the property.
        for (const Assign &x : as) {
            auto it = g.props.find(x.name);
            opts.push_back("-g");
            opts.push_back(it->first + "=" + model::format_value(it->second));
        }
        // This comes before the op is queued, so a Failure thrown here leaves the store unchanged.
        // When commit builds the change again after a lost race, the VALIDATE methods run again
        // too, against the newer records.
        for (const std::string &rname : g.resources) {
            orch::ResourceRec r = get_resource(s, rname);
            orch::TypeRec t = get_type(s, r.type);
            run_validate(t, r.name, g.name, opts, validate_timeout(t, r));
        }
        c.ops.push_back(orch::PutGroup{g, false});
        return true;
    });
}

void cmd_group_show(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 1,
                        "orchadm group show GROUP [--json]\n"
                        "Shows GROUP's properties and its state on each node of its\n"
                        "Nodelist.\n"
                        "  --json  as one JSON object\n");
    auto store = open_store();
    auto s = snapshot(*store);
    orch::GroupRec g = get_group(*s, a.pos[0]);
    // The properties are gathered in one pass both as JSON and as text lines, so the two outputs
    // show the same ones in the same order.
    ordered_json props = ordered_json::object();
    std::vector<std::pair<std::string, std::string>> lines;
    for (const model::GroupProp *gp = model::kGroupProps; gp->name; ++gp) {
        if (!gp->settable)
            continue;
        Value v;
        // A property for which no value is found is left out of both outputs.
        if (!model::effective_value(g.props, model::group_decl(*gp), &v))
            continue;
        props[gp->name] = to_json(v);
        lines.emplace_back(gp->name, model::format_value(v));
    }
    // The list comes from the record's own resources, not from its property map, and so is added
    // after the loop.
    props["Resource_list"] = g.resources;
    lines.emplace_back("Resource_list", model::format_value(Value::list(g.resources)));
    ordered_json state = ordered_json::object();
    for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items) {
        orch::NodeRec rec;
        // Without a node record there is no id to look up a state by, so such a name is skipped
        // rather than reported as an error.
        if (!node_exists(*s, n, &rec))
            continue;
        orch::StateRec st;
        check(s->group_state(g.name, rec.id, &st));
        state[rec.name] = orch::rg_state_name(st.set ? st.value : RMX_RG_OFFLINE);
    }
    if (a.json) {
        print_json({{"name", g.name}, {"properties", props}, {"state", state}});
        return;
    }
    printf("Resource group: %s\n", g.name.c_str());
    for (const auto &[k, v] : lines)
        printf("  %s: %s\n", k.c_str(), v.c_str());
    printf("State:\n");
    for (const auto &[n, st] : state.items())
        printf("  %s: %s\n", n.c_str(), st.get<std::string>().c_str());
}

void cmd_group_delete(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1,
                        "orchadm group delete GROUP\n"
                        "Deletes GROUP; refused while it has resources, is placed on a\n"
                        "node or is not offline everywhere.\n");
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::GroupRec g = get_group(s, a.pos[0]);
        // The message names the first resource and hints at more: for a and b it shows (a, ...).
        if (!g.resources.empty())
            throw Failure("group " + g.name + " still has resources (" + g.resources[0] +
                          (g.resources.size() > 1 ? ", ..." : "") + "): delete them first");
        std::string where;
        // Tested on the same snapshot whose generation commit puts into the change.
        if (!group_idle(s, g, &where))
            throw Failure("group " + g.name + " is placed or not offline on " + where +
                          ": orchadm group offline " + g.name + " first");
        c.ops.push_back(orch::RemoveGroup{g.name});
        return true;
    });
}

namespace {

// ---- requests to the resource group manager ----
//
// They go to this node's orchd over its control socket; orchd records the
// new placement in the store, where every node's orchd acts on it.  Then
// orchadm follows the group's state in the store until it has settled.

struct Settled {
    bool done = false;
    std::string failure;  // when done without reaching what was asked
};

// What one poll sees of a group, read from a single snapshot so that the placement and the states
// belong to the same moment.
struct GroupNow {
    orch::PlacementRec placement;
    std::vector<std::pair<std::string, int32_t>> states;  // node, RMX_RG_*
    std::vector<std::string> start_failed;                // "res on node"
    int wait_limit = 60;
};

GroupNow read_group_now(Store &store, const std::string &group) {
    auto s = snapshot(store);
    orch::GroupRec g = get_group(*s, group);
    GroupNow now;
    check(s->placement(g.name, &now.placement));
    std::vector<orch::NodeRec> nodes;
    check(s->nodes(&nodes));
    int total = 0;
    for (const std::string &rname : g.resources) {
        orch::ResourceRec r = get_resource(*s, rname);
        orch::TypeRec t = get_type(*s, r.type);
        // Adds up the four timeouts of every resource. One that the type does not declare, or that
        // has no value, counts as 300 s.
        for (const char *tp :
             {"START_TIMEOUT", "STOP_TIMEOUT", "MONITOR_START_TIMEOUT", "MONITOR_STOP_TIMEOUT"}) {
            ParamDecl d;
            Value v;
            const model::SysProp *sp = model::find_sysprop(tp);
            total += sp && model::sysprop_decl(t, *sp, &d) && model::effective_value(r.props, d, &v)
                         ? v.num
                         : 300;
        }
        // Looks at every node of the cluster, so a START that failed on one node can still be
        // reported after the group has moved to another.
        for (const auto &n : nodes) {
            orch::StateRec st;
            check(s->resource_state(rname, n.id, &st));
            if (st.set && st.value == RMX_RS_START_FAILED)
                now.start_failed.push_back(rname + " on " + n.name);
        }
    }
    // A resource with none of the four timeouts adds 4 * 300 = 1200, which makes the limit 2 *
    // 1200 + 60 = 2460 s. A group without resources gets 60 s.
    now.wait_limit = 2 * total + 60;
    for (const auto &n : nodes) {
        orch::StateRec st;
        check(s->group_state(g.name, n.id, &st));
        // Every node of the cluster gets an entry, in the Nodelist or not, with OFFLINE where no
        // state is recorded.
        now.states.emplace_back(n.name, st.set ? st.value : RMX_RG_OFFLINE);
    }
    return now;
}

// The first node in that state, or an empty string when there is none.
std::string stop_failed_on(const GroupNow &g) {
    for (const auto &[n, st] : g.states)
        if (st == RMX_RG_ERROR_STOP_FAILED)
            return n;
    return "";
}

bool all_offline(const GroupNow &g) {
    for (const auto &[n, st] : g.states)
        if (st != RMX_RG_OFFLINE && st != RMX_RG_UNMANAGED)
            return false;
    return true;
}

// A node without an entry counts as offline, so a placement on an unknown node is never taken for
// online.
int32_t state_on(const GroupNow &g, const std::string &node) {
    for (const auto &[n, st] : g.states)
        if (orch::iequals(n, node))
            return st;
    return RMX_RG_OFFLINE;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

// What a failure to come online adds: the resources whose START failed.
std::string start_failures(const GroupNow &g) {
    std::string s;
    if (!g.start_failed.empty()) {
        s = ": START failed for ";
        s += joined(g.start_failed);
    }
    return s;
}

// What await_group waits for. A switch has no value of its own: it is Online with a node given.
enum class Want { Online, Offline, Restart };

// Follows GROUP until it is where WANT asks (ON: a node, or any).
void await_group(const std::string &group, Want want, const std::string &on) {
    auto store = open_store();
    GroupNow first = read_group_now(*store, group);
    int64_t start = orch::now();
    bool left_online = false;
    for (;;) {
        GroupNow g = read_group_now(*store, group);
        std::string sf = stop_failed_on(g);
        // Tested before anything else and whatever was asked: a failed stop on any node ends the
        // wait at once instead of running into the time limit.
        if (!sf.empty())
            throw Failure("group " + group + " is ERROR_STOP_FAILED on " + sf +
                          ": a stop method failed (orchadm resource clear when it is stopped)");
        const std::string &p = g.placement.node;
        bool online_there = !p.empty() && state_on(g, p) == RMX_RG_ONLINE;
        bool others_offline = true;
        // During a switch the placement can already name the new node while the old one is still
        // stopping; this keeps the wait going until that is over. With no placement p is empty and
        // matches no node, so then every node has to be offline.
        for (const auto &[n, st] : g.states)
            if (!orch::iequals(n, p) && st != RMX_RG_OFFLINE && st != RMX_RG_UNMANAGED)
                others_offline = false;
        switch (want) {
            case Want::Online:
                if (online_there && others_offline) {
                    // Having settled on another node is a failure, not something to wait out. The
                    // placement must therefore already name the wanted node when the polling
                    // starts, or a switch would be judged by the old one.
                    if (!on.empty() && !orch::iequals(on, p))
                        throw Failure("group " + group + " came online on " + p + ", not on " + on +
                                      start_failures(g));
                    return;
                }
                // Placed nowhere and running nowhere means that no start is under way, so waiting
                // longer is pointless. This too counts on the request having set the placement
                // before the first poll.
                if (p.empty() && all_offline(g))
                    throw Failure("group " + group + " did not come online" + start_failures(g));
                break;
            case Want::Offline:
                // Only the states matter here; the placement is not looked at.
                if (all_offline(g))
                    return;
                break;
            case Want::Restart:
                // Being online proves nothing by itself, as the group was online before the
                // restart. A poll that finds it down is remembered for the later ones.
                if (!online_there)
                    left_online = true;
                if (online_there && others_offline &&
                    (left_online || (orch::now() - start >= 2 && state_on(g, p) == RMX_RG_ONLINE &&
                                     g.placement.restarts > first.placement.restarts)))
                    return;
                if (p.empty() && all_offline(g))
                    throw Failure("group " + group + " did not come back online" +
                                  start_failures(g));
                break;
        }
        // The limit comes from the latest poll, so it follows changes to the resources and their
        // timeouts, while the start time stays fixed.
        if (orch::now() - start > g.wait_limit)
            throw Failure("group " + group + " has not settled after " +
                          std::to_string(g.wait_limit) + " s (orchadm status " + group + ")");
        // A tenth of a second between polls, each of which reads a new snapshot.
        usleep(100000);
    }
}

}  // namespace

void cmd_group_online(int argc, char **argv) {
    Args a = parse_args(argc, argv, "n:", false, 1,
                        "orchadm group online GROUP [-n NODE]\n"
                        "Brings GROUP online, through this node's orchd, and waits until\n"
                        "it has settled.\n"
                        "  -n NODE  on NODE (default: where it is placed, else the first\n"
                        "           node of its Nodelist that is in the cluster)\n");
    const std::string *node = a.last('n');
    {
        // An unknown group is reported from the store before orchd is asked. The block closes this
        // store again; await_group opens its own.
        auto store = open_store();
        auto s = snapshot(*store);
        get_group(*s, a.pos[0]);
    }
    // The request is words parted by spaces: ONLINE web n1, or just ONLINE web when no node was
    // given.
    ask("ONLINE " + a.pos[0] + (node ? " " + *node : ""));
    await_group(a.pos[0], Want::Online, node ? *node : "");
}

void cmd_group_offline(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1,
                        "orchadm group offline GROUP\n"
                        "Takes GROUP offline on every node, through this node's orchd,\n"
                        "and waits until it is.\n");
    ask("OFFLINE " + a.pos[0]);
    await_group(a.pos[0], Want::Offline, "");
}

void cmd_group_switch(int argc, char **argv) {
    const char *usage =
        "orchadm group switch GROUP -n NODE\n"
        "Moves GROUP to NODE, through this node's orchd: it stops where it\n"
        "runs, then starts on NODE; waits until it is online there.\n"
        "  -n NODE  the node of its Nodelist to run on, which must be in the cluster\n";
    Args a = parse_args(argc, argv, "n:", false, 1, usage);
    const std::string *node = a.last('n');
    // A null pointer means that -n was not given. Online can do without it, but here the node is
    // part of the request.
    if (!node)
        throw Usage(std::string("-n NODE is missing; usage: ") + synopsis(usage));
    ask("SWITCH " + a.pos[0] + " " + *node);
    // Waits as an online request with a fixed node does, so ending up online elsewhere is reported
    // as a failure.
    await_group(a.pos[0], Want::Online, *node);
}

void cmd_group_restart(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1,
                        "orchadm group restart GROUP\n"
                        "Takes GROUP offline and online again on the node where it is\n"
                        "online, through this node's orchd, and waits until it is back.\n");
    ask("GROUP_RESTART " + a.pos[0]);
    // No node is passed, because a restart is accepted on whichever node the placement names.
    await_group(a.pos[0], Want::Restart, "");
}

}  // namespace orchadm
