// Deaths by signal of every process descended from this one, from the
// kernel's process events (the proc connector): the fault monitor, the
// servers and the action programs run with their output on /dev/null, and
// their supervisors do not log how they ended, so a crash would otherwise
// pass unseen.
#ifndef FAULTS_PROC_WATCH_H
#define FAULTS_PROC_WATCH_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace faults {

struct Death {
    pid_t pid = 0;
    std::string comm;  // the program's name as the kernel knew it
    int signal = 0;
};

// Starts the watch; "" or why it cannot run here (the crash audit then
// relies on the logs alone).
std::string proc_watch_start();

// A mark for deaths_since().
size_t proc_watch_mark();

// The descendants that died of SIGSEGV, SIGABRT, SIGBUS, SIGILL or SIGFPE
// since MARK.
std::vector<Death> crashes_since(size_t mark);

}  // namespace faults

#endif
