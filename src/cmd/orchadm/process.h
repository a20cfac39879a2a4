// What orchadm runs and asks outside itself: a type's method program under
// a time limit, and this node's resource group manager.
#ifndef ORCHADM_PROCESS_H
#define ORCHADM_PROCESS_H

#include <string>
#include <vector>

namespace orchadm {

struct ProgramResult {
    bool ran = false;  // false: it could not be run (why says so)
    bool timed_out = false;
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output and error, interleaved
    std::string why;
};

// Runs ARGV (no shell) in a process group of its own with standard input
// from /dev/null; after TIMEOUT seconds the group is killed.
ProgramResult run_program(const std::vector<std::string> &argv, int timeout);

struct ManagerAnswer {
    bool reached = false;  // false: no orchd listens on this node
    int code = -1;
    std::string text;
};

// Sends one request line to this node's orchd and reads its answer.
ManagerAnswer ask_manager(const std::string &request);

}  // namespace orchadm

#endif
