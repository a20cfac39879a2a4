// What the cluster store's backends share: opening by path or URL, name
// comparison, membership and the clock.
#include "store.h"

#include <strings.h>
#include <time.h>

#include <atomic>

#include "rmx.h"
#include "store_etcd.h"
#include "store_sqlite.h"

namespace orch {

namespace {
std::atomic<int64_t (*)()> g_clock{nullptr};
}

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = strncasecmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int Store::open(const std::string &path, Mode mode, std::unique_ptr<Store> *out) {
    // The backend is chosen by the form of the path, so that callers never
    // name one.
    if (path.compare(0, 7, "etcd://") == 0)
        return open_etcd_store(path, mode, out);
    return open_sqlite_store(path, mode, out);
}

int Store::config_snapshot(std::unique_ptr<Snapshot> *out) {
    return snapshot(out);
}

// What a store without leases answers.
int Snapshot::owner(std::string_view, std::string *node) {
    node->clear();
    return 0;
}
int Store::lease(LeaseRec *out) {
    *out = LeaseRec{};
    return 0;
}
int Store::resume_lease(std::string_view, int64_t) {
    return RMX_ERR_LEASE;
}
int Store::end_lease() {
    return 0;
}
int Store::release_group(std::string_view, std::string_view) {
    return 0;
}
int Store::change_fd() {
    return -1;
}
void Store::change_ack() {}
std::string Store::name_for_children() {
    return "";
}

int32_t node_lease_ttl(const ClusterRec &cluster) {
    auto it = cluster.props.find("Node_lease_ttl");
    if (it == cluster.props.end() || it->second.kind != Kind::Int || it->second.num <= 0)
        return kDefaultNodeLeaseTtl;
    return it->second.num;
}

int32_t heartbeat_timeout(const ClusterRec &cluster) {
    auto it = cluster.props.find("Heartbeat_timeout");
    if (it == cluster.props.end() || it->second.kind != Kind::Int || it->second.num <= 0)
        return kDefaultHeartbeatTimeout;
    return it->second.num;
}

bool is_member(const NodeRec &node, int32_t timeout, int64_t now) {
    return node.has_heartbeat && now - node.heartbeat < timeout;
}

int64_t now() {
    int64_t (*clock)() = g_clock.load();
    return clock ? clock() : (int64_t)time(nullptr);
}

void set_clock(int64_t (*clock)()) {
    g_clock.store(clock);
}

}  // namespace orch
