// Shared test support: a private node directory and a way to run programs.
#ifndef ORCH_TEST_H
#define ORCH_TEST_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orchtest {

// The build tree's program directory (every executable lands there).
std::string bindir();

// Path of a program built in this tree.
std::string bin(const std::string &program);

// A node of its own in a fresh temporary directory: ORCH_ROOT and ORCH_STORE
// point into it for this process and its children, usr/cluster/bin holds
// links to every program of the build tree, var/cluster/orch/rt,
// var/run/orch and tmp exist.  The destructor removes it and restores the
// environment.
class TempRoot {
   public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    std::string store() const { return path_ + "/var/cluster/orch/ccr.db"; }
    // PATH_IN_NODE is an absolute path as the agent knows it (/usr/cluster/bin).
    std::string at(const std::string &path_in_node) const { return path_ + path_in_node; }

   private:
    std::string path_;
    std::string old_root_, old_store_;
    bool had_root_ = false, had_store_ = false;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs ARGV (no shell) with ENV entries ("NAME=VALUE") added to this
// process's environment, feeding INPUT to its standard input.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              const std::string &input = "");

// Polls COND every 10 ms until it holds (true) or SECS pass (false).
bool eventually(const std::function<bool()> &cond, double secs = 20);

// /proc/PID/NAME, or "" when the process is gone.
std::string proc_file(pid_t pid, const char *name);

// Whether PID runs; a zombie has ended as far as a test cares.
bool alive(pid_t pid);

// SIGSTOP to PID, and true once every one of its threads has stopped.
// kill() returns before a many-threaded process stops: one thread takes
// the signal and only then tells the others, so on a busy machine another
// thread can still answer a request sent just after kill().
bool stop_process(pid_t pid, double secs = 10);

// Every live process (this one aside) whose environment holds
// ORCH_ROOT=ROOT: what a test started in its node directory.
std::vector<pid_t> started_under(const std::string &root);

// Writes TEXT to PATH, creating parent directories.
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

// S in single quotes for sh, its own quotes escaped.
std::string sh_quoted(const std::string &s);

// The directory server agent's programs for RT_basedir DIR (made): links
// to the built ones, but for START and STOP, which are scripts that stamp
// each call ("orvel_svc_start NS", CLOCK_REALTIME nanoseconds) into
// $ORCH_ROOT/calls of the node that runs them before they run the real
// program; a failover test tells from them where and when a server was
// started.  False when DIR cannot be made.
bool make_stamping_agent_dir(const std::string &dir);

// A row of `wardctl -l`: a tag, its state, restarts, supervisor and
// processes.
struct WardRow {
    std::string name, state;
    int restarts = 0;
    pid_t supervisor = -1;
    std::vector<pid_t> pids;
};
// The rows of TEXT, the output of `wardctl -l` (its heading left out).
std::vector<WardRow> ward_rows(const std::string &text);

}  // namespace orchtest

#endif
