// What the method programs of the framework's own resource types
// (ZELT.LogicalHostname, ZELT.MountGuard) share: their command line, one
// list-valued extension property, messages, the resource status, and
// running a command without a shell.
#ifndef HA_METHOD_H
#define HA_METHOD_H

#include <string>
#include <vector>

namespace ha {

struct MethodArgs {
    std::string resource, type, group;
    char opcode = 0;                        // 'c', 'u' or 'g' for a validation, 0 otherwise
    std::vector<std::string> sys, ext, rg;  // the -r, -x and -g name=value texts
};

// Parses -R -T -G [-c|-u] [-r ..] [-x ..] [-g ..]; false after a usage
// message.
bool parse_args(int argc, char **argv, MethodArgs *out);

// Messages go to the system log and to standard error, which the resource
// group manager and orchadm show.
void open_log(const MethodArgs &a, const char *method);
void say(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The extension property NAME as a list: the proposed value when the
// validation was given one, else the resource's.  False after a message.
bool ext_list(const MethodArgs &a, const char *name, std::vector<std::string> *out);

// Sets the resource's status on this node; failures are only logged.
void set_status(const MethodArgs &a, int status, const char *message);

// Runs ARGV, found in PATH or the system directories (or at ARGV[0] when it
// is a path), and returns its exit status (127 when it cannot be run).
int run(const std::vector<std::string> &argv);

// Is PROGRAM in PATH or the system directories?
bool have_program(const char *program);

}  // namespace ha

#endif
