// orchadm node: the cluster's nodes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>

#include "orchadm.h"

namespace orchadm {

// NODE joins the cluster's configuration.  Run on NODE itself with
// --store, it also writes the node's store file, so that every program of
// this machine finds the cluster; a node already there is then left as it
// is, for a machine that another node added first.
void cmd_node_add(int argc, char **argv) {
    const char *usage =
        "orchadm node add NODE [-i ID] [--store STORE]\n"
        "Adds NODE (a host name) to the cluster's nodes.\n"
        "  -i ID          its node id (default: the lowest free one)\n"
        "  --store STORE  the cluster's store; run on NODE itself, it is written to\n"
        "                 this node's store file, and a NODE that is a node already\n"
        "                 is left as it is\n";
    Args a = parse_args(argc, argv, "i:", false, 1, usage, true);
    std::string name = a.pos[0];
    check_name(name, "node");
    // 0 means that no -i was given. The range check below refuses an explicit 0, so the two cases
    // cannot be mixed up.
    int32_t id = 0;
    if (const std::string *i = a.last('i')) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(i->c_str(), &end, 10);
        if (i->empty() || *end || errno || v < 1 || v > INT32_MAX)
            throw Failure("node id '" + *i + "' is not a positive integer");
        id = (int32_t)v;
    }
    std::string where = store_path(a);
    // This host's store file is written only when --store is given and NODE names this host,
    // compared without regard to case; adding another node, or this one without --store, leaves it
    // alone.
    bool here = a.has_store && orch::iequals(name, host_name());
    StoreFile file;
    // Comes before the store is opened: if opening it or the commit then throws, install() is not
    // reached and the old store file stays.
    if (here)
        file.prepare(where);
    auto store = open_store_at(where, Store::Mode::Existing);
    orch::NodeRec known;
    bool already = false;
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::NodeRec n;
        if (node_exists(s, name, &n)) {
            // On this host a repeat with --store is accepted if it asks for no id or for the one
            // the node has. With -i 3 against a recorded id 5 it fails, as does a repeat for
            // another host.
            if (here && (!id || id == n.id)) {
                known = n;
                already = true;
                return false;
            }
            throw Failure("node " + n.name + " exists (id " + std::to_string(n.id) + ")");
        }
        // commit may run this function again after a race, and a node seen the first time may be
        // gone by then, so the flag of an earlier run is cleared.
        already = false;
        if (id) {
            orch::NodeRec other;
            if (s.node_by_id(id, &other) == 0)
                throw Failure("node id " + std::to_string(id) + " is taken by " + other.name);
        }
        n.id = id ? id : next_free_id(s);
        n.name = name;
        c.ops.push_back(orch::PutNode{n, true});
        return true;
    });
    // Also reached when the node existed already, which is how a machine that another node added
    // gets its store file.
    if (here)
        file.install();
    if (already)
        fprintf(stderr, "orchadm: note: node %s is a node of the cluster already (id %d)\n",
                known.name.c_str(), known.id);
}

void cmd_node_list(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 0,
                        "orchadm node list [--json]\n"
                        "Lists the nodes: id, name, and whether each is in the cluster.\n"
                        "  --json  as a JSON array, with each node's last heartbeat\n");
    auto store = open_store();
    auto s = snapshot(*store);
    std::vector<orch::NodeRec> nodes;
    check(s->nodes(&nodes));
    orch::ClusterRec c;
    check(s->cluster(&c));
    int32_t timeout = orch::heartbeat_timeout(c);
    // Taken once, so that all rows are judged against the same moment and the same timeout.
    int64_t now = orch::now();
    if (a.json) {
        ordered_json j = ordered_json::array();
        for (const auto &n : nodes) {
            ordered_json e = {
                {"id", n.id}, {"name", n.name}, {"in_cluster", orch::is_member(n, timeout, now)}};
            // A node without a heartbeat gets an explicit null, so the key is present in each
            // entry.
            e["heartbeat"] = n.has_heartbeat ? ordered_json(n.heartbeat) : ordered_json(nullptr);
            j.push_back(e);
        }
        print_json(j);
        return;
    }
    printf("%-6s %-30s %s\n", "ID", "NAME", "MEMBERSHIP");
    for (const auto &n : nodes)
        printf("%-6d %-30s %s\n", n.id, n.name.c_str(),
               orch::is_member(n, timeout, now) ? "in cluster" : "not in cluster");
}

void cmd_node_remove(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1,
                        "orchadm node remove NODE\n"
                        "Removes NODE from the cluster's nodes; refused while it is in a\n"
                        "group's Nodelist or in the cluster (its orchd runs).\n");
    auto store = open_store();
    // The checks run inside the commit, so a Nodelist changed by a racing command is looked at
    // again before the node goes.
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::NodeRec n;
        if (!node_exists(s, a.pos[0], &n))
            throw Failure("no such node " + quoted_name(a.pos[0]));
        std::vector<std::string> groups;
        check(s.groups(&groups));
        for (const std::string &gname : groups) {
            orch::GroupRec g = get_group(s, gname);
            // A group without a Nodelist yields the empty list and so blocks nothing; the first
            // group found to name the node ends the command.
            for (const std::string &m : prop(g.props, "Nodelist", Value::list({})).items)
                if (orch::iequals(m, n.name))
                    throw Failure("node " + n.name + " is in the Nodelist of group " + gname);
        }
        orch::ClusterRec cl;
        check(s.cluster(&cl));
        if (orch::is_member(n, orch::heartbeat_timeout(cl), orch::now()))
            throw Failure("node " + n.name + " is in the cluster: stop its orchd first");
        c.ops.push_back(orch::RemoveNode{n.name});
        return true;
    });
}

}  // namespace orchadm
