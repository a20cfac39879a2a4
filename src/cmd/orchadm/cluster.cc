// orchadm init: the cluster store, this host as its first node, and the
// node's directory of notification sockets.
#include <errno.h>
#include <string.h>

#include <system_error>

#include "orch_settings.h"
#include "orchadm.h"

namespace orchadm {

void cmd_init(int argc, char **argv) {
    const char *usage = "orchadm init [-c CLUSTER]";
    Args a = parse_args(argc, argv, "c:", false, 0, usage);
    const std::string *cluster = a.last('c');
    if (cluster)
        check_name(*cluster, "cluster");
    std::string host = host_name();
    check_name(host, "node (this host's)");

    fs::path path = orch_store();
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw Failure("cannot create " + path.parent_path().string() + ": " + ec.message());
    // Without it no fault monitor of this node can bind its socket.
    if (orch_make_tmp() != 0)
        throw Failure("cannot create " + std::string(orch_root()) + "/tmp: " + strerror(errno));
    std::unique_ptr<Store> store;
    check(Store::open(path, Store::Mode::Create, &store));

    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ClusterRec rec;
        check(s.cluster(&rec));
        auto it = rec.props.find("Cluster_name");
        if (it == rec.props.end()) {
            c.ops.push_back(
                orch::SetClusterProp{"Cluster_name", Value::str(cluster ? *cluster : "cluster")});
        } else if (cluster && it->second.text != *cluster) {
            throw Failure("this store's cluster is called " + it->second.text + ", not " +
                          *cluster);
        }
        if (!rec.props.count("Heartbeat_timeout"))
            c.ops.push_back(orch::SetClusterProp{"Heartbeat_timeout",
                                                 Value::integer(orch::kDefaultHeartbeatTimeout)});
        orch::NodeRec n;
        if (!node_exists(s, host, &n)) {
            n.id = next_free_id(s);
            n.name = host;
            c.ops.push_back(orch::PutNode{n, true});
        }
        return !c.ops.empty();
    });
}

}  // namespace orchadm
