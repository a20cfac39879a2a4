// The directory server's group on a test bed of three nodes, with the
// watches that a fault scenario is judged by.
//
// A ClusterBed brings up a Testbed (a short lease and quick elections),
// makes the demo's group on it (ZELT.LogicalHostname on the moving address
// kAddress and ZELT.orvel on one real 389 instance that listens on that
// address only, shared by the nodes as shared storage would be) and brings
// it online on tbnode1.  From then on two threads sample every 50 ms: a
// ServerWatch (each ns-slapd of the instance, with the node whose network
// namespace it runs in) and an AddressWatch (the nodes that have kAddress
// up).  The agent's START and STOP are reached through scripts that stamp
// each call into $ORCH_ROOT/calls of the node that runs it.
#ifndef ORCH_CLUSTER_BED_H
#define ORCH_CLUSTER_BED_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dirsrv.h"
#include "server_watch.h"
#include "testbed.h"

namespace clustertest {

constexpr const char *kAddress = "10.77.0.200";
constexpr const char *kGroup = "ds-rg";
constexpr const char *kLh = "ds-lh";
constexpr const char *kDs = "ds-srv";
constexpr int kLeaseTtl = 3;
constexpr const char *kSuffix = "dc=example,dc=com";

// The nodes whose network namespace has an IPv4 address up, asked over a
// netlink socket made in each namespace, every 50 ms.  Each time the
// address was up on a node is a span; spans that overlap in time on two
// nodes are what must never happen.
class AddressWatch {
   public:
    struct Span {
        int node = 0;       // 1 to the number of nodes
        int64_t up = 0;     // the sample that found it (wall_ns)
        int64_t down = -1;  // the first sample that did not; -1 while up
    };

    // NETNS: the ip netns names of the nodes, node K at K-1.
    AddressWatch(const std::vector<std::string> &netns, const std::string &address);
    ~AddressWatch();
    AddressWatch(const AddressWatch &) = delete;
    AddressWatch &operator=(const AddressWatch &) = delete;

    const std::string &error() const { return error_; }
    std::vector<Span> spans() const;
    std::vector<Span> on(int node) const;
    bool up_on(int node) const;
    int most_nodes() const { return most_; }
    std::string worst() const;
    long rounds() const { return rounds_; }

   private:
    void run();
    // Whether the namespace of socket FD has the address; -1 on failure.
    int has_address(int fd, uint32_t seq);

    std::vector<std::string> netns_;
    uint32_t address_ = 0;
    std::vector<int> fds_;
    mutable std::mutex mu_;
    std::vector<Span> spans_;
    std::string worst_;
    std::atomic<int> most_{0};
    std::atomic<long> rounds_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::string error_;
    std::thread thread_;
};

// Whether cn=monitor answers a search from BED's client through kAddress
// and PORT within SECS.
bool monitor_answers(const orchtest::Testbed &bed, int port, double secs);

// One `wardctl -l` row.
using Tag = orchtest::WardRow;

class ClusterBed {
   public:
    // Why this machine cannot run it ("" when it can): the bed's reasons,
    // 389 Directory Server, a program not built.
    static std::string unavailable();
    // The instance every bed of this process shares (made once, removed at
    // exit); null with the reason in *ERR when it cannot be made.
    static orchtest::Dirsrv *instance(std::string *err);
    static void remove_instance();

    ClusterBed();
    ~ClusterBed();
    ClusterBed(const ClusterBed &) = delete;
    ClusterBed &operator=(const ClusterBed &) = delete;

    // The bed up, the group made and online on tbnode1, answering through
    // the address from the client; false with the reason in error().
    bool up();
    const std::string &error() const { return error_; }

    orchtest::Testbed &bed() { return *bed_; }
    const orchtest::Testbed &bed() const { return *bed_; }
    orchtest::ServerWatch &servers() { return *servers_; }
    AddressWatch &addresses() { return *addresses_; }
    const std::string &node(int k) const { return bed_->host(k).name; }

    // cn=monitor answers from the client through kAddress within SECS.
    bool answers(double secs = 2) const;
    // The node that runs the server now (0 for none).
    int server_node() const;
    // When each call of METHOD (orvel_svc_start, orvel_svc_stop) began on
    // node K after AFTER_NS.
    std::vector<int64_t> calls(int k, const std::string &method, int64_t after_ns) const;
    // The tags of node K's process monitor.
    std::vector<Tag> tags(int k) const;
    // The processes in node K's namespace that belong to no tag, to
    // neither orchd nor etcd, each described.
    std::vector<std::string> orphans(int k) const;
    // What `orchadm status` on node K says of the group (its lines, in order).
    std::string group_view(int k) const;
    // The group's state on node K ("ONLINE", "OFFLINE" ...) in VIEW.
    std::string group_state(const std::string &view, int k) const;
    // Its group online on one node with the server and address there;
    // that node or 0.
    int online_node() const;

    // ldapwriter adding entries below kSuffix from the client through the
    // address, from now until stop_writer(); false with error() when it
    // cannot be started.
    bool start_writer();
    // The writer ended (SIGTERM), and its summary line.
    std::string stop_writer();
    // When each add that the writer saw acknowledged was (wall_ns), from
    // its log.
    std::vector<int64_t> acknowledged() const;
    // The directory server's port on kAddress.
    int port() const { return ds_->port(); }
    // `ldapwriter verify` from the client: its exit status, its report
    // ("acknowledged writes lost: K of N") into *OUT.
    int verify_writes(std::string *out) const;

    // Diagnostics for a failed scenario, times from SINCE.
    std::string dump(int64_t since) const;

   private:
    bool make_group();
    // The directory of this bed's own files (methods, the writer's).
    std::string top() const;

    std::unique_ptr<orchtest::Testbed> bed_;
    std::unique_ptr<orchtest::ServerWatch> servers_;
    std::unique_ptr<AddressWatch> addresses_;
    orchtest::Dirsrv *ds_ = nullptr;
    std::string basedir_;
    std::string error_;
    pid_t writer_ = -1;
};

}  // namespace clustertest

#endif
