/*
 * Watches /proc from a thread of its own and keeps a list of the server processes found there,
 * each with its node, first sighting and end. A scan adds new lives and opens a pidfd for each;
 * between scans the thread waits in poll() on those pidfds. After either step the lives still open
 * are counted by node, and the highest count is kept with what ran at that moment. Lives and
 * pidfds share one index and one mutex, which the readers take to copy results out.
 */
#include "server_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "orch_test.h"

namespace orchtest {

namespace fs = std::filesystem;

namespace {

// Monotonic, so that a step of the wall clock neither stalls nor hurries the scans.
int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int64_t wall_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// thread_ is the last member declared, so the fields that run() uses are initialised before the
// thread starts.
ServerWatch::ServerWatch(NodeOf node_of)
    : node_of_(std::move(node_of)), thread_([this] { run(); }) {}

ServerWatch::~ServerWatch() {
    stop_ = true;
    // Joined before the closes below, since the thread polls and closes the same descriptors until
    // it returns.
    thread_.join();
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

void ServerWatch::run() {
    int64_t next_scan = 0;
    while (!stop_) {
        if (mono_ms() >= next_scan) {
            scan();
            next_scan = mono_ms() + 50;
        }
        // A scan due in 30 ms allows a poll of 30; an overdue one gives 0, not a negative timeout,
        // with which poll() would wait without limit.
        reap((int)std::clamp<int64_t>(next_scan - mono_ms(), 0, 50));
    }
}

void ServerWatch::scan() {
    // Only this thread adds lives: those that run now stay known for the
    // whole scan.
    std::set<pid_t> known;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Life &l : lives_)
            if (l.ended < 0)
                known.insert(l.pid);
    }
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = (pid_t)std::stol(name);
        if (known.count(pid))
            continue;
        std::string node = node_of_(pid, proc_file(pid, "cmdline"));
        if (node.empty())
            continue;
        Life l;
        l.pid = pid;
        l.node = node;
        l.seen = wall_ns();
        int fd = (int)syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0)
            l.ended = l.seen;  // gone since the scan read it
        std::lock_guard<std::mutex> lock(mu_);
        lives_.push_back(l);
        fds_.push_back(fd);
    }
    // What ended while /proc was read does not count as running beside
    // what the scan found.
    reap(0);
    std::lock_guard<std::mutex> lock(mu_);
    count();
    ++rounds_;
}

void ServerWatch::reap(int timeout_ms) {
    std::vector<struct pollfd> pfd;
    std::vector<size_t> which;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 0; i < fds_.size(); ++i)
            if (fds_[i] >= 0) {
                pfd.push_back({fds_[i], POLLIN, 0});
                which.push_back(i);
            }
    }
    if (poll(pfd.data(), pfd.size(), timeout_ms) <= 0)
        return;
    int64_t now = wall_ns();
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t k = 0; k < pfd.size(); ++k) {
        if (!pfd[k].revents)
            continue;
        // Still the right entry although mu_ was free during poll(): lives are only appended, and
        // by this thread.
        size_t i = which[k];
        lives_[i].ended = now;
        close(fds_[i]);
        fds_[i] = -1;
    }
    count();
}

// The caller holds mu_. Nodes are counted, not processes: lives on a, a and b give 2.
void ServerWatch::count() {
    std::set<std::string> nodes;
    std::string seen;
    for (const Life &l : lives_)
        if (l.ended < 0) {
            nodes.insert(l.node);
            seen += " " + l.node + ":" + std::to_string(l.pid);
        }
    if ((int)nodes.size() > most_) {
        most_ = (int)nodes.size();
        worst_ = seen;
    }
}

std::vector<ServerWatch::Life> ServerWatch::lives() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lives_;
}

std::vector<ServerWatch::Life> ServerWatch::on(const std::string &node) const {
    std::vector<Life> v;
    for (const Life &l : lives())
        if (l.node == node)
            v.push_back(l);
    return v;
}

// When several run on NODE, the one found first is returned.
ServerWatch::Life ServerWatch::running_on(const std::string &node) const {
    for (const Life &l : on(node))
        if (l.ended < 0)
            return l;
    return Life{};
}

int ServerWatch::most_nodes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
}

std::string ServerWatch::worst() const {
    std::lock_guard<std::mutex> lock(mu_);
    return worst_;
}

long ServerWatch::rounds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rounds_;
}

}  // namespace orchtest
