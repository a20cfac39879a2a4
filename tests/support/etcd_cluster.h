// A real etcd cluster for tests: three members (Debian's etcd-server) on
// free loopback ports, their data in a temporary directory of their own,
// with election timings tuned down so that a lost leader is replaced in
// well under a second.  The destructor kills and reaps every member and
// removes the directory; a member also dies with the test process (parent
// death signal), so a crashed test leaves none behind.
#ifndef ORCH_ETCD_CLUSTER_H
#define ORCH_ETCD_CLUSTER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "orch_test.h"

namespace orchtest {

// A loopback port with nothing listening on it (connections are refused),
// or, with LISTEN, a listener that takes connections into its backlog and
// never answers: an etcd member that is down, or one that hangs.
class DeadPort {
   public:
    explicit DeadPort(bool listen);
    ~DeadPort();
    DeadPort(const DeadPort &) = delete;
    DeadPort &operator=(const DeadPort &) = delete;

    std::string endpoint() const;
    int port = 0;

   private:
    int fd_ = -1;
};

class EtcdCluster {
   public:
    // Whether etcd and etcdctl are installed; tests skip without them.
    static bool installed();
    // The test program's cluster, started on first use and shared by every
    // case on etcd (each with a cluster name of its own); null, with a test
    // failure, when it did not start.
    static EtcdCluster *shared();

    // Starts MEMBERS members and waits (bounded) until each answers healthy;
    // ok() tells whether it did, error() why not.
    explicit EtcdCluster(int members = 3);
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster &) = delete;
    EtcdCluster &operator=(const EtcdCluster &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int size() const { return (int)members_.size(); }

    // "127.0.0.1:PORT" of member I's client URL, and all of them joined by
    // commas.
    std::string endpoint(int i) const;
    std::string endpoints() const;
    // An ORCH_STORE value for CLUSTER on every member.
    std::string url(const std::string &cluster) const;

    // Member I ended by SIGKILL and reaped; started again on its ports and
    // data (waits until it is healthy: false if it is not in time).
    void kill_member(int i);
    bool restart_member(int i);
    // Member I stopped with SIGSTOP, a member that hangs: its connections
    // stay open and answer nothing; true once it has stopped.  Going on
    // with SIGCONT.
    bool stop_member(int i);
    void continue_member(int i);
    bool running(int i) const { return members_[i].pid > 0; }
    // The member that leads the cluster now, as the running members that
    // are not stopped report it; -1 while none does (an election, no quorum).
    int leader() const;

    // etcdctl (API 3) against every member.
    RunResult etcdctl(const std::vector<std::string> &args) const;

   private:
    struct Member {
        std::string name, dir;
        int client_port = 0, peer_port = 0;
        pid_t pid = -1;
        bool stopped = false;
    };
    bool start_all(int members, int attempt);
    bool start(int i);
    bool healthy(int i, double secs);

    std::string dir_;
    std::string token_;
    std::vector<Member> members_;
    std::string error_;
};

}  // namespace orchtest

#endif
