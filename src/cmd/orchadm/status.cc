// orchadm status: groups and resources on every node, once or live.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>

#include "orchadm.h"
#include "rmx.h"

namespace orchadm {

namespace {

struct Colours {
    bool on = false;
    std::string paint(const std::string &text) const {
        if (!on)
            return text;
        const char *c = nullptr;
        if (text == "ONLINE")
            c = "32";
        else if (text.find("FAILED") != std::string::npos || text == "FAULTED")
            c = "31";
        else if (text.rfind("PENDING", 0) == 0 || text == "STARTING" || text == "STOPPING" ||
                 text == "DEGRADED" || text == "ONLINE_NOT_MONITORED")
            c = "33";
        else if (text == "OFFLINE" || text == "UNKNOWN")
            c = "2";
        return c ? std::string("\033[") + c + "m" + text + "\033[0m" : text;
    }
};

// OWNERS: the store keeps owners of groups (etcd), and each group shows
// its own; the SQLite file has none, and a column of nothing would only
// mislead: the node a group is online on is in its lines already.
ordered_json status_json(Store &store, const std::string *only, bool owners) {
    auto s = snapshot(store);
    orch::ClusterRec cl;
    check(s->cluster(&cl));
    int32_t timeout = orch::heartbeat_timeout(cl);
    int64_t now = orch::now();
    std::vector<orch::NodeRec> nodes;
    check(s->nodes(&nodes));
    ordered_json jn = ordered_json::array();
    for (const auto &n : nodes)
        jn.push_back({{"name", n.name}, {"in_cluster", orch::is_member(n, timeout, now)}});
    std::vector<std::string> groups;
    if (only)
        groups.push_back(get_group(*s, *only).name);
    else
        check(s->groups(&groups));
    ordered_json jg = ordered_json::array();
    for (const std::string &gname : groups) {
        orch::GroupRec g = get_group(*s, gname);
        orch::PlacementRec p;
        check(s->placement(g.name, &p));
        std::vector<orch::NodeRec> list;
        for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items) {
            orch::NodeRec rec;
            if (node_exists(*s, n, &rec))
                list.push_back(rec);
        }
        ordered_json gn = ordered_json::array();
        for (const auto &n : list) {
            orch::StateRec st;
            check(s->group_state(g.name, n.id, &st));
            gn.push_back({{"node", n.name},
                          {"state", name_of(st.set ? st.value : RMX_RG_OFFLINE, kRgStates)},
                          {"in_cluster", orch::is_member(n, timeout, now)}});
        }
        ordered_json jr = ordered_json::array();
        for (const std::string &rname : g.resources) {
            orch::ResourceRec r = get_resource(*s, rname);
            ordered_json rn = ordered_json::array();
            for (const auto &n : list) {
                orch::StateRec st;
                orch::StatusRec status;
                check(s->resource_state(r.name, n.id, &st));
                check(s->resource_status(r.name, n.id, &status));
                rn.push_back({{"node", n.name},
                              {"state", name_of(st.set ? st.value : RMX_RS_OFFLINE, kRsStates)},
                              {"status",
                               name_of(status.set ? status.status : RMX_STATUS_UNKNOWN, kStatuses)},
                              {"status_msg", status.message}});
            }
            jr.push_back(
                {{"name", r.name},
                 {"type", r.type},
                 {"enabled", prop(r.props, "On_off_switch", Value::boolean(true)).num != 0},
                 {"monitored", prop(r.props, "Monitored_switch", Value::boolean(true)).num != 0},
                 {"nodes", rn}});
        }
        ordered_json e = {
            {"name", g.name},
            {"placed_on", p.node.empty() ? ordered_json(nullptr) : ordered_json(p.node)}};
        if (owners) {
            std::string owner;
            check(s->owner(g.name, &owner));
            e["owner"] = owner.empty() ? ordered_json(nullptr) : ordered_json(owner);
        }
        e["nodes"] = gn;
        e["resources"] = jr;
        jg.push_back(e);
    }
    return {{"nodes", jn}, {"groups", jg}};
}

std::string status_text(const ordered_json &j, const Colours &c, bool with_nodes) {
    std::string out;
    // A group's line holds three names of at most 512 bytes (model::kMaxName).
    char line[2048];
    if (with_nodes) {
        for (const auto &n : j["nodes"]) {
            snprintf(line, sizeof line, "Node %-25s %s\n", n["name"].get<std::string>().c_str(),
                     n["in_cluster"] ? "in cluster" : "not in cluster");
            out += line;
        }
    }
    for (const auto &g : j["groups"]) {
        std::string placed = g["placed_on"].is_null() ? "none" : g["placed_on"].get<std::string>();
        std::string owner;
        if (g.contains("owner"))
            owner =
                g["owner"].is_null() ? ", no owner" : ", owner " + g["owner"].get<std::string>();
        snprintf(line, sizeof line, "Group %s (placed on %s%s)\n",
                 g["name"].get<std::string>().c_str(), placed.c_str(), owner.c_str());
        out += line;
        for (const auto &n : g["nodes"]) {
            std::string st = n["state"];
            snprintf(line, sizeof line, "  %-20s %s%s\n", n["node"].get<std::string>().c_str(),
                     c.paint(st).c_str(), n["in_cluster"] ? "" : "  (not in cluster)");
            out += line;
        }
        for (const auto &r : g["resources"]) {
            snprintf(line, sizeof line, "  Resource %s (%s)%s%s\n",
                     r["name"].get<std::string>().c_str(), r["type"].get<std::string>().c_str(),
                     r["enabled"] ? "" : " disabled", r["monitored"] ? "" : " unmonitored");
            out += line;
            for (const auto &n : r["nodes"]) {
                std::string st = n["state"], status = n["status"];
                std::string msg = n["status_msg"];
                snprintf(line, sizeof line, "    %-18s %s  status %s%s%s%s\n",
                         n["node"].get<std::string>().c_str(), c.paint(st).c_str(),
                         c.paint(status).c_str(), msg.empty() ? "" : " \"", msg.c_str(),
                         msg.empty() ? "" : "\"");
                out += line;
            }
        }
    }
    if (j["groups"].empty())
        out += "No resource groups.\n";
    return out;
}

}  // namespace

void cmd_status(int argc, char **argv) {
    const char *usage = "orchadm status [GROUP] [--json] [--watch]";
    // --watch is this command's own flag: taken out before the parse.
    bool watch = false;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string_view(argv[i]) == "--watch")
            watch = true;
        else
            rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);
    int n = (int)rest.size() - 1;
    Args a;
    try {
        a = parse_args(n, rest.data(), "", true, 1, usage);
    } catch (const Usage &) {
        a = parse_args(n, rest.data(), "", true, 0, usage);
    }
    const std::string *only = a.pos.empty() ? nullptr : &a.pos[0];
    if (watch && a.json)
        throw Usage(std::string("--watch shows a live view; it does not take --json; usage: ") +
                    usage);
    std::string where = store_path(a);
    auto store = open_store_at(where, Store::Mode::Existing);
    bool owners = keeps_owners(where);
    Colours c;
    const char *term = getenv("TERM");
    c.on = isatty(1) && !getenv("NO_COLOR") && term && std::string_view(term) != "dumb";
    if (a.json) {
        print_json(status_json(*store, only, owners));
        return;
    }
    if (!watch) {
        fputs(status_text(status_json(*store, only, owners), c, !only).c_str(), stdout);
        return;
    }
    for (;;) {
        std::string text = status_text(status_json(*store, only, owners), c, !only);
        fputs("\033[H\033[2J", stdout);
        fputs(text.c_str(), stdout);
        fflush(stdout);
        sleep(1);
    }
}

}  // namespace orchadm
