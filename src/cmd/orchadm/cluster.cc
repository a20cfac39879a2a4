// orchadm init and cluster: the cluster store, this host as its first
// node, the node's directory of notification sockets and its store file;
// the cluster's own properties.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <system_error>

#include "orch_settings.h"
#include "orchadm.h"

namespace orchadm {

namespace {

// The cluster properties an administrator sets, with their bounds and why
// there are bounds: a value outside them would not do what it says.
struct ClusterProp {
    // Matched without regard to case, but this spelling is the one written to the store and shown
    // in messages.
    const char *name;
    // Both bounds are inclusive: cmd_cluster_set refuses a number below min or above max and
    // accepts either limit itself.
    int32_t def, min, max;
    const char *why;
    // Follows the bounds in the range message. An entry that leaves it out counts in seconds;
    // Event_history overrides it with "events".
    const char *unit = "seconds";
};

// Cluster_name is left out on purpose, as cmd_cluster_set refuses it before looking here. The
// usage text of that command repeats these ranges and defaults by hand, so a change here has to be
// made there too.
const ClusterProp kClusterProps[] = {
    {"Heartbeat_timeout", orch::kDefaultHeartbeatTimeout, 2, 3600,
     "orchd writes its heartbeat every half second, and a node must not leave the cluster for "
     "one late write"},
    {"Node_lease_ttl", orch::kDefaultNodeLeaseTtl, orch::kMinNodeLeaseTtl, orch::kMaxNodeLeaseTtl,
     "etcd grants no lease below 1.5 times its election timeout, and a node must be able to renew "
     "its lease several times per TTL and fence itself with a margin before it ends"},
    {"Event_history", orch::kDefaultEventHistory, orch::kMinEventHistory, orch::kMaxEventHistory,
     "each group keeps that many of its last events in the cluster store; fewer would not "
     "explain one failover, more would make every read of them slow",
     "events"},
};

// The result points into the static table, so callers may keep it for as long as the program runs.
// An unknown name gives nullptr.
const ClusterProp *find_cluster_prop(const std::string &name) {
    for (const ClusterProp &p : kClusterProps)
        if (orch::iequals(p.name, name))
            return &p;
    return nullptr;
}

}  // namespace

void cmd_init(int argc, char **argv) {
    const char *usage =
        "orchadm init [-c CLUSTER] [--store STORE]\n"
        "Makes the cluster store, or opens the one there is, and adds this host to\n"
        "it as a node; makes $ORCH_ROOT/tmp when it is missing.\n"
        "  -c CLUSTER     the cluster's name (default: cluster); a store whose\n"
        "                 cluster has another name is refused\n"
        "  --store STORE  the store to use: an SQLite file (an absolute path) or\n"
        "                 etcd://HOST:PORT[,HOST:PORT]...[/CLUSTER]; written to this\n"
        "                 node's store file\n";
    Args a = parse_args(argc, argv, "c:", false, 0, usage, true);
    // Kept as a pointer so that "no -c" stays distinct from "-c cluster": only a name actually
    // given is compared with that of an existing store.
    const std::string *cluster = a.last('c');
    if (cluster)
        check_name(*cluster, "cluster");
    std::string host = host_name();
    check_name(host, "node (this host's)");
    std::string where = store_path(a);
    StoreFile file;
    // The store file is handled in two steps around the commit: prepared here, before anything is
    // created, and installed at the very end. A failure in between throws past install().
    if (a.has_store)
        file.prepare(where);

    std::error_code ec;
    // Only a store that keeps_owners turns down is treated as a file path here. SQLite creates a
    // missing database file but not its directory, so the parents must exist before the open.
    // Directories that exist already are no error, and a bare file name has no parent to make.
    if (!keeps_owners(where)) {
        fs::path path = where;
        if (path.has_parent_path())
            fs::create_directories(path.parent_path(), ec);
        if (ec)
            throw Failure("cannot create " + path.parent_path().string() + ": " + ec.message());
    }
    // Without it no fault monitor of this node can bind its socket.
    if (orch_make_tmp() != 0)
        throw Failure("cannot create " + std::string(orch_root()) + "/tmp: " + strerror(errno));
    auto store = open_store_at(where, Store::Mode::Create);

    // Everything is decided from the snapshot and queued in one change, so the properties and the
    // node go in together. Each part is added only if absent, which makes a repeated init on the
    // same host harmless.
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ClusterRec rec;
        check(s.cluster(&rec));
        // On a new store "-c prod" records prod. A later init with "-c test" is refused, while one
        // without -c accepts whatever name is there. Unlike property names, this comparison is
        // case-sensitive, so "-c Prod" is refused too.
        auto it = rec.props.find("Cluster_name");
        if (it == rec.props.end()) {
            c.ops.push_back(
                orch::SetClusterProp{"Cluster_name", Value::str(cluster ? *cluster : "cluster")});
        } else if (cluster && it->second.text != *cluster) {
            throw Failure("this store's cluster is called " + it->second.text + ", not " +
                          *cluster);
        }
        // Tested for presence rather than value, so that a timeout chosen with cluster set
        // survives another init.
        if (!rec.props.count("Heartbeat_timeout"))
            c.ops.push_back(orch::SetClusterProp{"Heartbeat_timeout",
                                                 Value::integer(orch::kDefaultHeartbeatTimeout)});
        orch::NodeRec n;
        // The id is picked from the same snapshot that showed the node to be missing; a host
        // already registered keeps its record and id untouched.
        if (!node_exists(s, host, &n)) {
            n.id = next_free_id(s);
            n.name = host;
            c.ops.push_back(orch::PutNode{n, true});
        }
        return !c.ops.empty();
    });
    if (a.has_store)
        file.install();
}

void cmd_cluster_set(int argc, char **argv) {
    const char *usage =
        "orchadm cluster set -p NAME=VALUE...\n"
        "Sets properties of the cluster.\n"
        "  -p NAME=VALUE  Heartbeat_timeout (seconds, 2 to 3600, default 10),\n"
        "                 Node_lease_ttl (seconds, 3 to 120, default 5),\n"
        "                 Event_history (events kept per group, 10 to 100000,\n"
        "                 default 200)\n";
    Args a = parse_args(argc, argv, "p:", false, 0, usage);
    std::vector<Assign> as = assignments(a.all('p'), 'p', usage);
    if (as.empty())
        throw Usage(std::string("nothing to set; usage: ") + synopsis(usage));
    // Filled completely before the store is opened, so one bad assignment means that none of them
    // is written.
    std::vector<std::pair<const ClusterProp *, int32_t>> values;
    std::set<std::string, orch::CaseLess> seen;
    for (const Assign &x : as) {
        // Has to come before the table lookup, which would otherwise report the name as unknown
        // instead of pointing to init.
        if (orch::iequals(x.name, "Cluster_name"))
            throw Failure("Cluster_name cannot be set: orchadm init -c names the cluster");
        const ClusterProp *p = find_cluster_prop(x.name);
        if (!p)
            throw Failure("unknown cluster property " + quoted_name(x.name));
        // Inserts the table's spelling, so "-p event_history=50 -p Event_history=60" counts as one
        // property given twice.
        if (!seen.insert(p->name).second)
            throw Failure(std::string(p->name) + " is given twice");
        // A declaration made up only to have parse_value read the text as an integer; the range is
        // checked separately below.
        ParamDecl d;
        d.name = p->name;
        d.kind = Kind::Int;
        Value v;
        std::string why;
        if (!model::parse_value(d, x.text, &v, &why))
            throw Failure(std::string(p->name) + ": " + why);
        // Heartbeat_timeout=1 fails here because 1 < 2, while 3600 passes. The check also ensures
        // that the number fits the int32_t it is stored in next.
        if (v.num < p->min || v.num > p->max)
            throw Failure(std::string(p->name) + " must be between " + std::to_string(p->min) +
                          " and " + std::to_string(p->max) + " " + p->unit + ": " + p->why);
        values.emplace_back(p, v.num);
    }
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ClusterRec rec;
        check(s.cluster(&rec));
        for (const auto &[p, num] : values) {
            auto it = rec.props.find(p->name);
            // An equal integer already stored produces no operation. A property that is absent is
            // written even if the number equals its default, so Heartbeat_timeout=10 becomes an
            // explicit setting.
            if (it == rec.props.end() || it->second.kind != Kind::Int || it->second.num != num)
                c.ops.push_back(orch::SetClusterProp{p->name, Value::integer(num)});
        }
        // False when every value was already in place, leaving nothing to write.
        return !c.ops.empty();
    });
}

void cmd_cluster_show(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 0,
                        "orchadm cluster show [--json]\n"
                        "Shows the cluster store and the cluster's properties (their\n"
                        "defaults where none is set).\n"
                        "  --json  as one JSON object\n");
    std::string where = store_path(a);
    // Existing rather than Create, since showing a cluster must not bring a store into being.
    auto store = open_store_at(where, Store::Mode::Existing);
    auto s = snapshot(*store);
    orch::ClusterRec rec;
    check(s->cluster(&rec));
    ordered_json props = ordered_json::object();
    // The name has no default to fall back on, so a store without one shows an empty string.
    props["Cluster_name"] = prop(rec.props, "Cluster_name", Value::str("")).text;
    // What the cluster goes by: the value set, or the default when none is.
    props["Heartbeat_timeout"] = orch::heartbeat_timeout(rec);
    props["Node_lease_ttl"] = orch::node_lease_ttl(rec);
    props["Event_history"] = orch::event_history(rec);
    if (a.json) {
        print_json({{"store", where}, {"properties", props}});
        return;
    }
    printf("store: %s\n", where.c_str());
    // Both output forms come from the same props object, so a property added above appears in
    // each. Strings are printed directly because dump() would put them in JSON quotes.
    for (const auto &[name, v] : props.items())
        printf("%s: %s\n", name.c_str(),
               v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str());
}

}  // namespace orchadm
