// A test bed of machines on this one (scripts/testbed.sh): N nodes, each a
// network namespace with its own UTS name (tbnodeK), ORCH_ROOT and address
// 10.77.0.K/24 on a bridge in a namespace of its own; an etcd member on each
// of the first three, orchd on each, and a client namespace (10.77.0.100)
// that reaches the nodes over the bridge only.  Nothing is added to the
// machine's own network.  Needs root.
//
// A Testbed brings a bed up in its constructor and down in its destructor,
// also when the test fails; a guard process takes it down when the test
// program dies without running the destructor (a crash, a ctest time-out).
// Each bed has a name of its own (from the test program's pid), so that
// beds of tests that run at once do not meet.  Besides its directory in
// $TMPDIR, a bed has network namespaces in /run/netns (orchtb-NAME-...),
// its record and UTS namespaces in /run/orchtb/NAME, and the processes
// it starts: down removes all of them.
//
// A bed of Mode::Pacemaker (scripts/testbed-pacemaker.sh) runs Corosync and
// Pacemaker on each node instead, each node in a mount namespace of its
// own as well (its Corosync and Pacemaker state, /run, /dev/shm); no etcd,
// no orchd.
#ifndef ORCH_TESTBED_H
#define ORCH_TESTBED_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "orch_test.h"

namespace orchtest {

struct TestbedOptions {
    int nodes = 3;
    int members = 0;    // etcd members on the first ones; 0: min(3, nodes)
    int lease_ttl = 0;  // Node_lease_ttl; 0: the cluster's default
    // etcd's "HEARTBEAT_MS:ELECTION_MS"; "" for etcd's own (100:1000).
    std::string etcd_timing;
    enum class Mode { Full, StoreOnly, NetOnly, Pacemaker };
    // StoreOnly: etcd and the cluster made, no orchd; NetOnly: the
    // namespaces and node directories only; Pacemaker: corosync and
    // pacemakerd on each node, all online with quorum.
    Mode mode = Mode::Full;
    std::string cluster = "tb";
    // Pacemaker: Corosync's timings, "default" or "short"
    // (testbed-pacemaker.sh up --timing), and a built ocf:orvel:dirsrv
    // that every node has as the provider orvel's dirsrv ("" for none).
    std::string pacemaker_timing = "default";
    std::string ocf_agent;
};

// One host of a bed, as its record (/run/orchtb/NAME/bed) describes it.
struct TestbedHost {
    int k = 0;            // node number; 0 for the client
    std::string name;     // its host name: tbnodeK, tbclient
    std::string netns;    // ip netns name
    std::string address;  // 10.77.0.K
    std::string port;     // its port on the bridge, in the bridge's netns
    std::string root;     // ORCH_ROOT ("" for the client)
    std::string uts;      // the bind mount of its UTS namespace
    bool member = false;  // runs an etcd member
};

class Testbed {
   public:
    static constexpr int kClient = 0;
    static constexpr int kEtcdClientPort = 2379;

    // Why this machine cannot run a bed ("" when it can): not root, no ip
    // netns, no nsenter, no nft, no etcd, or a network namespace cannot be
    // made.  Tests skip with it.
    static std::string unavailable();
    // scripts/testbed.sh, and the script run with ARGS as they are (no bed
    // of this object's).
    static std::string script_file();
    static RunResult script(const std::vector<std::string> &args);
    // Why this machine cannot run a bed of Mode::Pacemaker ("" when it
    // can): unavailable(), or Corosync, Pacemaker, its command-line tools,
    // IPaddr2 (resource-agents) or the user hacluster missing.
    static std::string pacemaker_unavailable();
    static std::string pacemaker_script_file();
    // What is left of the bed NAME on the machine: its netns, and every
    // process in one of them or whose environment holds ORCH_TESTBED=NAME.
    static std::vector<std::string> netns_of(const std::string &name);
    static std::vector<pid_t> processes_of(const std::string &name);

    explicit Testbed(const TestbedOptions &options = {});
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &name() const { return name_; }
    int size() const { return (int)nodes_.size(); }
    // Node K (1 to size()), or the client for kClient.
    const TestbedHost &host(int k) const;
    const TestbedHost &client() const { return client_; }
    // The ORCH_STORE value of every node: each etcd member, and the cluster.
    const std::string &store() const { return store_; }
    // "10.77.0.K:2379" of every member.
    std::vector<std::string> etcd_endpoints() const;
    double up_secs() const { return up_secs_; }
    double down_secs() const { return down_secs_; }

    // Takes the bed down now (the destructor does nothing more); true when
    // down said it left nothing.
    bool down();

    // ARGV in host K's namespaces with its ORCH_ROOT, ORCH_STORE, PATH (its
    // usr/cluster/bin first) and ENV, killed after SECS.
    RunResult exec(int k, const std::vector<std::string> &argv,
                   const std::vector<std::string> &env = {}, double secs = 60) const;
    // orchadm on node K.
    RunResult adm(int k, const std::vector<std::string> &args) const;
    // ARGV in node K's mount, network and UTS namespaces with a clean
    // environment (crm_mon, cibadmin ... of a Mode::Pacemaker bed), killed
    // after SECS.
    RunResult pcmk(int k, const std::vector<std::string> &argv, double secs = 30) const;
    // The nodes that `orchadm status` on node K lists in the cluster.
    std::vector<std::string> in_cluster(int k) const;

    // A socket of TYPE (SOCK_STREAM ...) made in host K's network
    // namespace, for a client in it; -1 on failure.  The caller closes it.
    int socket_in(int k, int type) const;
    // Whether a TCP connect from host K to ADDRESS:PORT succeeds within
    // SECS; ERR (when not null) gets the errno of a failure (ETIMEDOUT when
    // the time ran out).
    bool connects(int k, const std::string &address, int port, double secs = 2,
                  int *err = nullptr) const;

    // Node K's orchd and etcd member: the pid (0 when it does not run).
    pid_t orchd_pid(int k) const;
    pid_t etcd_pid(int k) const;
    // Started as up starts them (detached, in the node's namespaces).
    bool start_orchd(int k);
    bool start_member(int k);
    // SIGKILL, and true once it is gone.
    bool kill_orchd(int k);
    bool kill_member(int k);
    // SIGSTOP, and true once every thread of it stopped; SIGCONT.
    bool stop_orchd(int k);
    void continue_orchd(int k);
    bool stop_member(int k);
    void continue_member(int k);
    // The node whose member leads etcd now, as the running members that
    // are not stopped report it; 0 while none does.
    int leader() const;

    // Node K's link down and every process of its namespace SIGKILLed;
    // then its link up with its address, var/run emptied, its member and
    // orchd started again (on a Mode::Pacemaker bed: its mount namespace
    // made afresh, corosync and pacemakerd started again).
    bool power_off(int k);
    bool power_on(int k);
    // Every frame between node K and each of PEERS (node numbers, kClient
    // for the client) dropped both ways at the bridge; every other host
    // when PEERS is empty.  heal(K) ends K's; heal() every partition.
    bool partition(int k, const std::vector<int> &peers = {});
    bool heal(int k);
    bool heal();
    // Why a link cannot be made slow here ("" when it can): no vde_switch
    // or wirefilter.
    static std::string slow_unavailable();
    // Every frame between host K (a node, or kClient) and the bridge, both
    // ways, held DELAY_MS +- JITTER_MS (uniform, in order) and LOSS_PCT
    // percent of them dropped, until fast(K) or heal; a second slow
    // replaces the first.
    bool slow(int k, int delay_ms, int jitter_ms, double loss_pct = 0);
    bool fast(int k);

    // The live processes in host K's network namespace.
    std::vector<pid_t> processes(int k) const;
    // The host whose network namespace PID is in: a node number, kClient,
    // or -1 (another namespace, or PID is gone).
    int host_of(pid_t pid) const;

   private:
    RunResult bed_script(const std::vector<std::string> &args) const;
    // up, down and power-on go to testbed-pacemaker.sh on such a bed.
    RunResult stack_script(const std::vector<std::string> &args) const;
    bool read_record();
    pid_t daemon_pid(int k, const char *what) const;
    bool gone(int k, pid_t pid) const;
    void dump_logs() const;
    void end_guard(bool disarm);

    std::string name_;
    std::string tmp_;  // the directory that holds the nodes
    std::vector<TestbedHost> nodes_;
    TestbedHost client_;
    std::string store_;
    std::string error_;
    bool up_ = false;
    bool pacemaker_ = false;
    double up_secs_ = 0, down_secs_ = 0;
    pid_t guard_ = -1;
    int guard_fd_ = -1;  // the guard takes the bed down when it reads EOF
};

}  // namespace orchtest

#endif
