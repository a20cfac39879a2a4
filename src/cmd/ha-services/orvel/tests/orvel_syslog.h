// The system log lines of a test process and of everything it starts, read
// from a private /dev/log.  Free of gtest, so that the fault-injection
// runner shares it with the suites.
#ifndef ORVEL_SYSLOG_H
#define ORVEL_SYSLOG_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

namespace orveltest {

// ---------------------------------------------------------------- syslog

// One line as the system log received it.
struct SysLine {
    int facility = 0;     // LOG_LOCAL7 and so on
    int priority = 0;     // LOG_ERR and so on
    std::string ident;    // QM[ZELT.orvel,<group>,<resource>,<program>], or a program name
    std::string program;  // the last part of a QM[...] identity, else the identity
    std::string text;     // as written, a trailing newline included
};

// The system log of this test process and everything it starts: a datagram
// socket bound at /dev/log, where syslog(3) writes, inside a private mount
// namespace whose /dev is a tmpfs with the real device nodes bound into it.
// The machine's own /dev is not touched.  Set up before the first test, while
// the process has one thread; needs root.
class Syslog {
   public:
    // Why the log cannot be read here, or "" when it can.
    static const std::string &unavailable();
    // Every line received so far.
    static std::vector<SysLine> lines();
    // The number of lines received so far: a mark for since().
    static size_t mark();
    static std::vector<SysLine> since(size_t mark);
    // Waits up to SECS for a line from MARK on that PRED accepts.
    static bool wait_for(const std::function<bool(const SysLine &)> &pred, double secs,
                         size_t mark = 0);
    // Called once, while the process has one thread (the gtest suites' environment does).
    static void install();
};

// A predicate for a line of PROGRAM (any when empty) at PRIORITY (any when
// -1) whose text is TEXT, with or without a trailing newline.
std::function<bool(const SysLine &)> line(const std::string &program, int priority,
                                          const std::string &text);
// The same for a text that begins with PREFIX.
std::function<bool(const SysLine &)> line_prefix(const std::string &program, int priority,
                                                 const std::string &prefix);
// The lines of PROGRAM (any when empty) from MARK on, one per row, for
// failure messages.
std::string dump(size_t mark = 0, const std::string &program = "");

}  // namespace orveltest

#endif
