// The fault-injection runner: scenarios against the real system on this
// machine, each followed by the audits.
#ifndef FAULTS_FAULTS_H
#define FAULTS_FAULTS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_node.h"

namespace faults {

// What one scenario runs on; it owns the cluster and the servers, so that
// the audits see them after the scenario returned (or failed), and tears
// them down afterwards.
class Run {
   public:
    explicit Run(const std::string &scratch);
    ~Run();
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    Cluster &cluster(const ClusterOptions &options = {});
    // An ldapfix server whose root lies in the cluster's node directory.
    FixSlapd &fix(const std::string &name = "slapd-a");
    // A real 389 instance.
    RealSlapd &real();
    // A tmpfs of SIZE_KB KiB of this process's mount namespace, for the
    // store; unmounted after the cluster is gone.
    std::string store_tmpfs(int size_kb);

    // An "INTERNAL ERROR" line whose text holds TEXT is expected.
    void expect_internal_error(const std::string &text) { internal_ok_.push_back(text); }
    // How long the status audit allows a probe to bring the store's status
    // and what the server answers into line.
    void settle(double secs) { settle_ = secs; }
    // The audit after "orchadm group offline" is skipped (e.g. a scenario
    // that leaves no orchd or takes the group offline itself).
    void skip_offline_audit() { offline_audit_ = false; }

    // A scratch directory of this run's, outside the node directory.
    const std::string &scratch() const { return scratch_; }
    size_t log_mark() const { return log_mark_; }
    Cluster *cluster_if_any() { return cluster_.get(); }
    Slapd *server_if_any() const { return server_; }

    // Every audit; each failure is one line of the result.
    std::vector<std::string> audit();
    // Kills what the scenario started and checks that nothing is left.
    std::vector<std::string> teardown();

   private:
    void sample();

    std::string scratch_;
    std::string saved_asan_, saved_ubsan_;
    bool had_asan_ = false, had_ubsan_ = false;
    size_t log_mark_ = 0, crash_mark_ = 0;
    std::unique_ptr<Cluster> cluster_;
    std::vector<std::unique_ptr<FixSlapd>> fixes_;
    std::unique_ptr<RealSlapd> real_;
    Slapd *server_ = nullptr;
    std::vector<std::string> internal_ok_;
    double settle_ = 30;
    bool offline_audit_ = true;
    std::string tmpfs_;

    // Samples "online on at most one node" while the scenario runs.
    std::atomic<bool> sampling_{false};
    std::thread sampler_;
    std::mutex mu_;
    std::vector<std::string> doubles_;
};

struct Scenario {
    const char *name;
    bool quick;  // part of the --quick selection (make test)
    bool clock;  // needs libfaketime in the fault monitor (not under ASan)
    void (*body)(Run &run);
};

// The table of scenarios, in running order.
const std::vector<Scenario> &scenarios();

}  // namespace faults

#endif
