// Every process of a test's server on this machine, with the node that
// runs it, for tests that must show a server never runs on two nodes at
// once.  A scan of /proc every 50 ms finds them; a pidfd per process tells
// its end as it happens, not at the next scan, so that two lives that did
// not overlap never look as if they had.
//
// Times are CLOCK_REALTIME nanoseconds (wall_ns), the clock of `date
// +%s%N` with which method scripts stamp their calls.
#ifndef ORCH_SERVER_WATCH_H
#define ORCH_SERVER_WATCH_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orchtest {

int64_t wall_ns();

class ServerWatch {
   public:
    // The node that process PID runs on when it is one of the servers
    // watched, "" when it is not.  CMDLINE is /proc/PID/cmdline, each word
    // ended by '\0'.  Called on the watch's thread, once per process and
    // scan until a process is taken for a server.
    using NodeOf = std::function<std::string(pid_t pid, const std::string &cmdline)>;

    struct Life {
        pid_t pid = 0;
        std::string node;
        int64_t seen = 0;    // the scan that found it
        int64_t ended = -1;  // -1 while it runs
    };

    explicit ServerWatch(NodeOf node_of);
    ~ServerWatch();
    ServerWatch(const ServerWatch &) = delete;
    ServerWatch &operator=(const ServerWatch &) = delete;

    std::vector<Life> lives() const;
    // The lives on NODE, in the order they were found.
    std::vector<Life> on(const std::string &node) const;
    // The one that runs on NODE now (pid 0 when none).
    Life running_on(const std::string &node) const;
    // The most nodes that ran one at the same moment, and what ran then.
    int most_nodes() const;
    std::string worst() const;
    long rounds() const;

   private:
    void run();
    void scan();
    void reap(int timeout_ms);
    void count();

    NodeOf node_of_;
    mutable std::mutex mu_;
    std::vector<Life> lives_;
    std::vector<int> fds_;  // a pidfd per life, -1 once it ended
    int most_ = 0;
    std::string worst_;
    long rounds_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orchtest

#endif
