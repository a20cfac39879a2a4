// wardctl's command line, read apart from acting on it so that every way of
// writing one can be tried without starting or signalling anything.
#ifndef WARD_ARGS_H
#define WARD_ARGS_H

#include <stdio.h>

#include "ward.h"

namespace ward {

struct Request {
    char mode = 0;              // 'c', 'q', 's', 'k', 'l', 'F', or 'h' for the help text
    const char *tag = nullptr;  // points into argv; null for -l alone
    int sig = 0;                // -s, -k: 0 when none was given
    long long wait = -1;        // -w, or -1
    int64_t fence_ms = 0;       // -F: milliseconds from now
    Config cfg;                 // -c: everything the supervisor needs
};

// Reads ARGV into *REQ.  0, or kUsage after one message and the usage text
// on ERR.
int parse_command_line(int argc, char **argv, Request *req, FILE *err);

// The synopsis, as the usage errors end.
void print_usage(FILE *out);

}  // namespace ward

#endif
