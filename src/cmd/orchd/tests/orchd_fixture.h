// A cluster for orchd's tests: a store in a private directory, the test
// resource types whose method programs are small shell scripts, and nodes
// that run real orchd processes.
//
// The scripts (one, under several names) append "METHOD RESOURCE" to
// $ORCH_ROOT/calls of the node that runs them ("METHOD ARGS..." to
// $ORCH_ROOT/argv), and fail or hang when the
// file $ORCH_ROOT/ctl/METHOD.RESOURCE.fail or .hang exists (.slow: a
// second late); a hanging one
// writes its process group to $ORCH_ROOT/hung.RESOURCE first.  T.test and
// T.upd run them; T.upd also declares UPDATE (tt_update).
//
// A simulated node has its own ORCH_ROOT below the cluster directory and
// runs its programs in a UTS namespace named after it (root only); the
// local node is this host with the cluster directory as its ORCH_ROOT.
//
// The store is an SQLite file in the cluster directory or, with
// ORCHTEST_STORE=etcd in the environment (or for a suite that asks for
// it), a cluster of its own on an etcd cluster that the test program
// shares: three members on loopback, started at its first use.
#ifndef ORCHD_FIXTURE_H
#define ORCHD_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd_cluster.h"
#include "orch_test.h"
#include "store.h"

namespace orchdtest {

enum class Backend { Sqlite, Etcd };
// What ORCHTEST_STORE asks for ("etcd", or SQLite otherwise).
Backend chosen_backend();
// The test program's etcd cluster, started on first use; null (with a
// failure) when it did not start.
orchtest::EtcdCluster *shared_etcd();

struct Node {
    std::string name;
    std::string dir;  // its ORCH_ROOT
    bool simulated = false;
};

// One orchd process; the destructor ends it (SIGTERM, then SIGKILL).
class Orchd {
   public:
    // EXTRA: more "NAME=VALUE" entries of its environment; PROGRAM: the
    // orchd program file to run ("": the build tree's).
    Orchd(const Node &node, const std::string &store, const std::vector<std::string> &extra = {},
          const std::string &program = "");
    ~Orchd();
    Orchd(const Orchd &) = delete;
    Orchd &operator=(const Orchd &) = delete;

    // Waits until it answers on its control socket.  One that never does
    // has where each of its threads waited added to log(): a start that
    // hangs has written nothing yet.
    bool ready();
    // SIGTERM and the exit status (-1 when it did not end in time).
    int terminate();
    void kill_now();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const;

   private:
    Node node_;
    pid_t pid_ = -1;
    std::string stuck_;
};

class Cluster : public ::testing::Test {
   protected:
    virtual Backend backend() const { return chosen_backend(); }
    // The cluster's ORCH_STORE value, ORCH_STORE of this process too once
    // asked for: the SQLite file, or a cluster of a new name on etcd.
    const std::string &store() const;

    // Sets up the store with NODES (the first one runs orchadm init) and
    // registers the test types.
    void make_cluster(const std::vector<Node> &nodes);
    // The local node: this host, in the cluster directory.
    Node local_node();
    Node simulated(const std::string &name);

    std::vector<std::string> env(const Node &n) const;
    orchtest::RunResult adm(const Node &n, std::vector<std::string> args);
    void ok(const Node &n, const std::vector<std::string> &args);
    Orchd &start(const Node &n, const std::vector<std::string> &extra_env = {});

    // Control files of the test scripts on node N.
    void set_ctl(const Node &n, const std::string &method, const std::string &res,
                 const char *what);
    void clear_ctl(const Node &n, const std::string &method, const std::string &res,
                   const char *what);
    std::vector<std::string> calls(const Node &n);
    void forget_calls(const Node &n);  // and the argv file
    static std::vector<std::string> lines(const std::string &path);

    int32_t group_state(const std::string &group, const Node &n);
    int32_t res_state(const std::string &res, const Node &n);
    std::string placed_on(const std::string &group);
    void set_cluster_prop(const std::string &name, int32_t value);

    // Polls PRED every 20 ms for up to MS milliseconds.
    static bool eventually(const std::function<bool()> &pred, int ms = 30000);

    orchtest::TempRoot root;
    std::vector<std::unique_ptr<Orchd>> daemons;

   private:
    mutable std::string store_;
};

// Reads, throughout a test, how many nodes hold a group online or
// starting, and how many run each of its resources; remembers the most.
class Checker {
   public:
    Checker(const std::string &store, const std::string &group);
    ~Checker();
    int most_groups() const { return most_groups_; }
    int most_resources() const { return most_res_; }
    long rounds() const { return rounds_; }
    std::string worst() const { return worst_; }

   private:
    void run();
    std::string store_, group_;
    std::atomic<bool> stop_{false};
    int most_groups_ = 0, most_res_ = 0;
    long rounds_ = 0;
    std::string worst_;
    std::thread thread_;
};

}  // namespace orchdtest

#endif
