// orchadm status: groups and resources on every node, once or live.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "names.h"
#include "orchadm.h"
#include "rmx.h"

namespace orchadm {

namespace {

// Picks a terminal colour from the text of a state or status alone. While on is false, paint hands
// the text back unchanged, so the text renderers call it without asking whether a terminal is
// there; cmd_status sets on before the first view.
struct Colours {
    bool on = false;
    std::string paint(const std::string &text) const {
        if (!on)
            return text;
        const char *c = nullptr;
        // The order of these tests matters: a text with FAILED anywhere in it turns red before the
        // PENDING prefix is looked at, and ONLINE must match as a whole, so ONLINE_NOT_MONITORED
        // goes on to the yellow group.
        if (text == "ONLINE")
            c = "32";
        else if (text.find("FAILED") != std::string::npos || text == "FAULTED")
            c = "31";
        else if (text.rfind("PENDING", 0) == 0 || text == "STARTING" || text == "STOPPING" ||
                 text == "DEGRADED" || text == "ONLINE_NOT_MONITORED")
            c = "33";
        else if (text == "OFFLINE" || text == "UNKNOWN")
            c = "2";
        // ONLINE becomes ESC[32mONLINE ESC[0m, without the space; the closing reset keeps the
        // colour from running into the rest of the line. A text that matched no test leaves c null
        // and stays plain.
        return c ? std::string("\033[") + c + "m" + text + "\033[0m" : text;
    }
};

// OWNERS: the store keeps owners of groups (etcd), and each group shows
// its own; the SQLite file has none, and a column of nothing would only
// mislead: the node a group is online on is in its lines already.
ordered_json status_json(Store &store, const std::string *only, bool owners) {
    // The store reads below all go through this one snapshot, so that placements, states and
    // resources in one view are not taken from different looks at the store.
    auto s = snapshot(store);
    orch::ClusterRec cl;
    check(s->cluster(&cl));
    // The time-out and the clock are read once, so that a node judged a member in the node list is
    // judged the same way again under its groups.
    int32_t timeout = orch::heartbeat_timeout(cl);
    int64_t now = orch::now();
    std::vector<orch::NodeRec> nodes;
    check(s->nodes(&nodes));
    ordered_json jn = ordered_json::array();
    for (const auto &n : nodes)
        jn.push_back({{"name", n.name}, {"in_cluster", orch::is_member(n, timeout, now)}});
    std::vector<std::string> groups;
    // A single group is looked up first, and the name from its record is used from here on, so the
    // output has the store's spelling and not the one typed. An unknown name is left to get_group
    // to report.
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
        // A group without a Nodelist counts as having an empty one, and a listed name with no node
        // record is passed over. The list keeps the Nodelist's order and is built once per group,
        // so the group and its resources show their nodes in the same order.
        for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items) {
            orch::NodeRec rec;
            if (node_exists(*s, n, &rec))
                list.push_back(rec);
        }
        ordered_json gn = ordered_json::array();
        for (const auto &n : list) {
            orch::StateRec st;
            check(s->group_state(g.name, n.id, &st));
            // A state that was not stored for this group and node has st.set false and is shown as
            // OFFLINE, not as an error. Resources below do likewise, with UNKNOWN for a missing
            // status.
            gn.push_back({{"node", n.name},
                          {"state", orch::rg_state_name(st.set ? st.value : RMX_RG_OFFLINE)},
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
                rn.push_back(
                    {{"node", n.name},
                     {"state", orch::rs_state_name(st.set ? st.value : RMX_RS_OFFLINE)},
                     {"status", orch::status_name(status.set ? status.status : RMX_STATUS_UNKNOWN)},
                     {"status_msg", status.message}});
            }
            // A switch missing from the resource's properties counts as on: the fallback is
            // boolean true, whose num is not 0, so enabled and monitored come out true unless a
            // stored value says otherwise.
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
        // The key itself tells the two kinds of store apart: no owner key means that owners are
        // not kept, while a null owner means that no node owns the group now. status_text depends
        // on this difference.
        if (owners) {
            std::string owner;
            check(s->owner(g.name, &owner));
            e["owner"] = owner.empty() ? ordered_json(nullptr) : ordered_json(owner);
        }
        // ordered_json keeps the order of insertion, so adding these two last puts owner, when
        // there is one, between placed_on and the long arrays.
        e["nodes"] = gn;
        e["resources"] = jr;
        jg.push_back(e);
    }
    return {{"nodes", jn}, {"groups", jg}};
}

// The resource RNAME on every node of its group's Nodelist, with the probe
// history that its fault monitors' decisions rest on.
ordered_json resource_json(Store &store, const std::string &rname) {
    auto s = snapshot(store);
    orch::ClusterRec cl;
    check(s->cluster(&cl));
    int32_t timeout = orch::heartbeat_timeout(cl);
    int64_t now = orch::now();
    orch::ResourceRec r = get_resource(*s, rname);
    // The resource's record names its group, and the group's Nodelist gives the nodes to show, so
    // the caller passes the resource name alone.
    orch::GroupRec g = get_group(*s, r.group);
    std::vector<orch::ProbeHistoryRec> hist;
    check(s->probe_history(r.name, &hist));
    ordered_json rn = ordered_json::array();
    for (const std::string &nname : prop(g.props, "Nodelist", Value::list({})).items) {
        orch::NodeRec n;
        if (!node_exists(*s, nname, &n))
            continue;
        orch::StateRec st;
        orch::StatusRec status;
        check(s->resource_state(r.name, n.id, &st));
        check(s->resource_status(r.name, n.id, &status));
        // probe_history starts as null so that the key is there for a node without a record too;
        // resource_text tests for this null before it reads the numbers.
        ordered_json e = {
            {"node", n.name},
            {"in_cluster", orch::is_member(n, timeout, now)},
            {"state", orch::rs_state_name(st.set ? st.value : RMX_RS_OFFLINE)},
            {"status", orch::status_name(status.set ? status.status : RMX_STATUS_UNKNOWN)},
            {"status_msg", status.message},
            {"probe_history", nullptr}};
        for (const orch::ProbeHistoryRec &h : hist) {
            if (!orch::iequals(h.node, n.name))
                continue;
            // The mean is stored in microseconds and shown in milliseconds: 3250 becomes 3.25. A
            // last_failure_ns of 0 means no failure yet and becomes null, so that it is not read
            // as a time at the epoch.
            e["probe_history"] = {
                {"failures", h.failures},
                {"window_sum", h.window_sum},
                {"retry_count", h.retry_count},
                {"retry_interval", h.retry_interval},
                {"last_failure_ns",
                 h.last_failure_ns ? ordered_json(h.last_failure_ns) : ordered_json(nullptr)},
                {"last_failure_score", h.last_failure_score},
                {"last_failure_message", h.last_failure_message},
                {"restarts", h.restarts},
                {"mean_response_ms", (double)h.mean_response_us / 1000.0},
                {"probes", h.probes},
                {"time_ns", h.time_ns}};
        }
        rn.push_back(e);
    }
    return {{"name", r.name},
            {"type", r.type},
            {"group", r.group},
            {"enabled", prop(r.props, "On_off_switch", Value::boolean(true)).num != 0},
            {"monitored", prop(r.props, "Monitored_switch", Value::boolean(true)).num != 0},
            {"nodes", rn}};
}

std::string local_time(int64_t ns) {
    // Splits the nanoseconds into whole seconds for localtime_r and a remainder for the
    // milliseconds: a remainder of 204000000 prints as .204. The result is in the zone of TZ, and
    // stays "?" if the time cannot be converted.
    time_t secs = (time_t)(ns / 1000000000);
    struct tm tm;
    char buf[64] = "?";
    if (localtime_r(&secs, &tm))
        snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (int)((ns % 1000000000) / 1000000));
    return buf;
}

// Works from the JSON of resource_json alone and reads no store, so the text and --json tell the
// same facts. The line buffer is reused, and must be appended to out before the next snprintf
// overwrites it.
std::string resource_text(const ordered_json &r, const Colours &c) {
    std::string out;
    char line[2048];
    snprintf(line, sizeof line, "Resource %s (%s) in group %s%s%s\n",
             r["name"].get<std::string>().c_str(), r["type"].get<std::string>().c_str(),
             r["group"].get<std::string>().c_str(), r["enabled"] ? "" : " disabled",
             r["monitored"] ? "" : " unmonitored");
    out += line;
    for (const auto &n : r["nodes"]) {
        std::string st = n["state"], status = n["status"], msg = n["status_msg"];
        snprintf(line, sizeof line, "  %-20s %s  status %s%s%s%s%s\n",
                 n["node"].get<std::string>().c_str(), c.paint(st).c_str(), c.paint(status).c_str(),
                 msg.empty() ? "" : " \"", msg.c_str(), msg.empty() ? "" : "\"",
                 n["in_cluster"] ? "" : "  (not in cluster)");
        out += line;
        const ordered_json &h = n["probe_history"];
        if (h.is_null()) {
            out += "    no probe history\n";
            continue;
        }
        // The score sum is set against 100 points for each allowed failure: with Retry_count 2, a
        // sum of 100 reads as "100 of 200". The product is taken in 64 bits.
        int64_t count = h["retry_count"], sum = h["window_sum"];
        snprintf(
            line, sizeof line,
            "    failures within Retry_interval (%d s): %d of Retry_count %lld (score sum %lld "
            "of %lld)\n",
            h["retry_interval"].get<int>(), h["failures"].get<int>(), (long long)count,
            (long long)sum, (long long)(count * 100));
        out += line;
        if (h["last_failure_ns"].is_null()) {
            out += "    last failure: none\n";
        } else {
            std::string m = h["last_failure_message"];
            snprintf(line, sizeof line, "    last failure: %s (score %d) \"%s\"\n",
                     local_time(h["last_failure_ns"].get<int64_t>()).c_str(),
                     h["last_failure_score"].get<int>(), m.c_str());
            out += line;
        }
        snprintf(line, sizeof line, "    restarts within Retry_interval: %d\n",
                 h["restarts"].get<int>());
        out += line;
        // With no answered probe there is nothing to take a mean of, so a sentence takes the place
        // of a misleading 0.0 ms.
        long long probes = (long long)h["probes"].get<int64_t>();
        if (probes == 0)
            snprintf(line, sizeof line, "    mean response time: none yet (no probe answered)\n");
        else
            snprintf(line, sizeof line, "    mean response time: %.1f ms (%lld probe%s answered)\n",
                     h["mean_response_ms"].get<double>(), probes, probes == 1 ? "" : "s");
        out += line;
    }
    return out;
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
        // The owner text carries its own leading comma and goes inside the brackets after the
        // placement, as in "(placed on none, no owner)". Without an owner key it stays empty and
        // the line ends after the placement.
        if (g.contains("owner"))
            owner =
                g["owner"].is_null() ? ", no owner" : ", owner " + g["owner"].get<std::string>();
        snprintf(line, sizeof line, "Group %s (placed on %s%s)\n",
                 g["name"].get<std::string>().c_str(), placed.c_str(), owner.c_str());
        out += line;
        for (const auto &n : g["nodes"]) {
            std::string st = n["state"];
            // The width is put on the node name and not on the painted state: printf counts the
            // escape bytes too, so a width there would pad coloured and plain output differently.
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
    const char *usage =
        "orchadm status [GROUP|RESOURCE] [--json] [--watch]\n"
        "Shows the nodes, and each group's state and its resources' state and\n"
        "status on every node of its Nodelist; for one resource, also the probe\n"
        "history its fault monitors' decisions rest on.\n"
        "  --json   as one JSON object\n"
        "  --watch  shown again every second, until interrupted\n";
    // --watch is this command's own flag: taken out before the parse.
    bool watch = false;
    std::vector<char *> rest;
    // The words other than --watch are passed on in their order. Index 0 is kept whatever it
    // holds, since parse_args_upto_one gets the vector with the first word still in place.
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string_view(argv[i]) == "--watch")
            watch = true;
        else
            rest.push_back(argv[i]);
    }
    Args a = parse_args_upto_one(rest, usage);
    const std::string *only = a.pos.empty() ? nullptr : &a.pos[0];
    // Refused before the store is opened, so this mistake is reported as one of usage even where
    // no store can be reached.
    if (watch && a.json)
        throw Usage(std::string("--watch shows a live view; it does not take --json; usage: ") +
                    synopsis(usage));
    std::string where = store_path(a);
    auto store = open_store_at(where, Store::Mode::Existing);
    bool owners = keeps_owners(where);
    Colours c;
    const char *term = getenv("TERM");
    // Colour needs a terminal on standard output and a TERM that is set and not "dumb". NO_COLOR
    // turns it off by being set at all, even to an empty value, because only the pointer is
    // tested.
    c.on = isatty(1) && !getenv("NO_COLOR") && term && std::string_view(term) != "dumb";
    // A name that is no group but a resource: that resource, with its
    // probe history.
    bool one_resource = false;
    if (only) {
        auto s = snapshot(*store);
        orch::GroupRec g;
        int rc = s->group(*only, &g);
        // A group wins over a resource of the same name. If neither exists, nothing is reported
        // here: one_resource stays false and get_group in status_json refuses the name. Another
        // error than RMX_ERR_RG ends the command through check.
        one_resource = rc == RMX_ERR_RG && resource_exists(*s, *only);
        if (!one_resource && rc != RMX_ERR_RG)
            check(rc);
    }
    if (one_resource) {
        if (a.json) {
            print_json(resource_json(*store, *only));
            return;
        }
        for (;;) {
            // Each round calls resource_json afresh, which takes a new snapshot, so changes show
            // up. The text is complete before the screen is cleared, and the old view stays up
            // while the store is read.
            std::string text = resource_text(resource_json(*store, *only), c);
            if (watch)
                fputs("\033[H\033[2J", stdout);
            fputs(text.c_str(), stdout);
            fflush(stdout);
            if (!watch)
                return;
            sleep(1);
        }
    }
    if (a.json) {
        print_json(status_json(*store, only, owners));
        return;
    }
    if (!watch) {
        fputs(status_text(status_json(*store, only, owners), c, !only).c_str(), stdout);
        return;
    }
    for (;;) {
        // The node lines are left out when a group was named, hence !only. The flush is needed
        // because the loop sleeps next, and buffered output would otherwise reach the screen late.
        std::string text = status_text(status_json(*store, only, owners), c, !only);
        fputs("\033[H\033[2J", stdout);
        fputs(text.c_str(), stdout);
        fflush(stdout);
        sleep(1);
    }
}

}  // namespace orchadm
