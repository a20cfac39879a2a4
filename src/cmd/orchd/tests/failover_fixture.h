// Two nodes, alpha and beta, of one cluster whose store is a real
// three-member etcd on loopback: each orchd in a UTS namespace of its own
// named after its node, with its own ORCH_ROOT and its own list of etcd
// endpoints.  One failover group g (Nodelist alpha,beta) holds one
// resource srv of the type F.srv, whose START runs a real long-running
// server under wardctl, so that the node's fence applies to it.
//
// Throughout a test three witnesses run beside it, each on its own thread:
//   Checker     (orchd_fixture.h) the store never shows g online or starting
//               on two nodes;
//   ServerWatch the server never runs on two nodes at once, seen in /proc;
//   KeyLog      the history of the member and owner keys, as etcd's watch
//               delivers it, with each change's revision.
// Times are CLOCK_REALTIME nanoseconds throughout, the clock of `date
// +%s%N` with which the method scripts stamp their calls.
#ifndef FAILOVER_FIXTURE_H
#define FAILOVER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etcd_cluster.h"
#include "orch_test.h"
#include "orchd_fixture.h"
#include "server_watch.h"
#include "store.h"

namespace orch::etcd {
class Stream;
}

namespace orchdtest {

using orchtest::wall_ns;

// The test's server names itself "ft-server MARKER NODE" (argv[0]), so
// that the scan of /proc finds it and the node that started it.
using orchtest::ServerWatch;

// One etcd key's changes from the revision at which the log began, heard
// of as etcd makes them: a watch stream on every member at once, so that
// a member that dies or hangs leaves the others to tell.
class KeyLog {
   public:
    struct Event {
        bool deleted = false;
        std::string value;
        int64_t revision = 0;
        int64_t at = 0;  // when the first stream delivered it here
    };

    // KEY under the store URL's cluster prefix ("members/alpha").
    KeyLog(const std::string &url, const std::string &key);
    ~KeyLog();
    KeyLog(const KeyLog &) = delete;
    KeyLog &operator=(const KeyLog &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &key() const { return key_; }
    // In revision order.
    std::vector<Event> events() const;
    // The first event after AFTER_NS that is a delete (DELETED) or a put
    // whose value names NODE; revision 0 when there is none.
    Event first(bool deleted, const std::string &node, int64_t after_ns) const;

   private:
    class Sink;
    void run(size_t member, int64_t from);

    std::string key_;
    std::string error_;
    mutable std::mutex mu_;
    std::map<int64_t, Event> events_;  // by revision
    std::vector<std::unique_ptr<orch::etcd::Stream>> streams_;
    std::vector<std::thread> threads_;
};

class Failover : public ::testing::Test {
   protected:
    static constexpr const char *kCluster = "ft";
    // Node_lease_ttl, seconds: the least the cluster allows, unless a case
    // asks for another.
    virtual int lease_ttl() const { return 3; }

    void SetUp() override;
    void TearDown() override;

    // Starts both orchds, alpha's on ALPHA_STORE ("" for every member),
    // brings g online on alpha and waits until alpha's server runs and
    // alpha owns g.
    void bring_up(const std::string &alpha_store = "");

    // An ORCH_STORE value for the given members only, in their order.
    std::string store_on(const std::vector<int> &members) const;
    // Every member, FIRST first: what a client asks first.
    std::vector<int> members_from(int first) const;
    orchtest::RunResult adm(const Node &n, std::vector<std::string> args);
    void ok(const Node &n, const std::vector<std::string> &args);
    pid_t orchd_pid(const Node &n) const;

    int32_t group_state(const Node &n);
    int32_t res_state(const Node &n);
    std::string owner();
    std::string placed_on();
    bool online_on(const Node &n);

    // When each START and STOP of srv began on N ("ft_start", "ft_stop"),
    // and when a STOP failed ("ft_stop_failed").
    std::vector<int64_t> calls(const Node &n, const std::string &method, int64_t after_ns = 0);

    // What a takeover from alpha after SINCE must show: alpha's server OLD
    // killed before alpha's lease ended, the lease ended before beta took
    // the owner key, and beta's one START after the server's death; prints
    // the times it measured.
    void expect_fenced_takeover(const ServerWatch::Life &old, int64_t since);
    // After such a takeover, with alpha's orchd running again: it rejoins
    // on a new lease, but g stays on beta (BETA_SRV goes on) and nothing
    // of it starts on alpha, which lost the owner key with its lease.
    void expect_rejoins_idle(const ServerWatch::Life &beta_srv, int64_t since);

    orchtest::TempRoot root;
    std::unique_ptr<orchtest::EtcdCluster> etcd;
    std::string url;  // every member
    Node alpha, beta;
    std::map<std::string, std::string> stores;  // node -> its ORCH_STORE
    std::map<std::string, std::unique_ptr<Orchd>> orchds;
    std::unique_ptr<orch::Store> store;
    std::unique_ptr<Checker> check;
    std::unique_ptr<ServerWatch> servers;
    std::unique_ptr<KeyLog> alpha_member, owner_g;

   private:
    void write_type();
    void make_cluster();
    void end_everything();
};

}  // namespace orchdtest

#endif
