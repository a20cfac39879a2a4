/*
 * Turns a method's command line into a MethodArgs, from which the log identity, the list property
 * lookup and the status update take the resource and group names. Parsing comes first, then
 * open_log, so that what say() sends to syslog carries that identity. List properties come from
 * the proposed values or, outside a creation, from the resource itself through the rmx library.
 * Commands are resolved by one search, shared by the test for a program and by run(), and are
 * spawned directly, so no shell interprets their arguments.
 */
#include "ha_method.h"

#include <errno.h>
#include <getopt.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "rmx.h"

extern char **environ;

namespace ha {

namespace {

// openlog keeps the pointer it is given instead of copying the text, so the string must outlive
// open_log.
std::string g_ident;

const char *const kSystemDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                   "/usr/bin",        "/sbin",          "/bin"};

// Returns the path to execute, or an empty string when there is none. Directories in PATH come
// before the system ones, which still serve when PATH is unset or short.
std::string find_program(const char *program) {
    // A path is the node's own program (wardctl below ORCH_ROOT): no search.
    if (strchr(program, '/'))
        return access(program, X_OK) == 0 ? program : "";
    std::vector<std::string> dirs;
    if (const char *path = getenv("PATH")) {
        std::string p = path;
        size_t start = 0;
        // Start may equal the size, after a trailing colon; substr then gives an empty string and
        // the loop ends.
        while (start <= p.size()) {
            size_t colon = p.find(':', start);
            std::string d = p.substr(start, colon == std::string::npos ? colon : colon - start);
            // An empty entry traditionally means the current directory; skipping it keeps that out
            // of the search.
            if (!d.empty())
                dirs.push_back(d);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    for (const char *d : kSystemDirs)
        dirs.emplace_back(d);
    for (const auto &d : dirs) {
        std::string f = d + "/" + program;
        if (access(f.c_str(), X_OK) == 0)
            return f;
    }
    return "";
}

}  // namespace

// OUT is assigned only on success, so after false the caller's value is unchanged.
bool parse_args(int argc, char **argv, MethodArgs *out) {
    MethodArgs a;
    int c;
    // Silences getopt's own message, leaving the usage line as the one report.
    opterr = 0;
    while ((c = getopt(argc, argv, "R:T:G:r:x:g:cu")) != -1) {
        switch (c) {
            case 'R':
                a.resource = optarg;
                break;
            case 'T':
                a.type = optarg;
                break;
            case 'G':
                a.group = optarg;
                break;
            case 'c':
            case 'u':
                a.opcode = (char)c;
                break;
            case 'r':
                a.sys.emplace_back(optarg);
                break;
            case 'x':
                a.ext.emplace_back(optarg);
                break;
            case 'g':
                // A creation stays 'c' when group properties come with it, as in "-c -g A=b",
                // because ext_list must not look for a resource then. A preceding -u does become
                // 'g'.
                if (a.opcode != 'c')
                    a.opcode = 'g';
                a.rg.emplace_back(optarg);
                break;
            default:
                fprintf(stderr,
                        "usage: %s -R RESOURCE -T TYPE -G GROUP [-c|-u] [-r|-x|-g NAME=VALUE]...\n",
                        argv[0]);
                return false;
        }
    }
    if (a.resource.empty() || a.type.empty() || a.group.empty()) {
        fprintf(stderr, "usage: %s -R RESOURCE -T TYPE -G GROUP [-c|-u] [-r|-x|-g NAME=VALUE]...\n",
                argv[0]);
        return false;
    }
    *out = std::move(a);
    return true;
}

void open_log(const MethodArgs &a, const char *method) {
    g_ident = a.type + "[" + a.group + "," + a.resource + "," + method + "]";
    openlog(g_ident.c_str(), LOG_PID, LOG_DAEMON);
}

void say(int priority, const char *fmt, ...) {
    // Longer messages are cut to 1023 characters.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not taken as a format again.
    syslog(priority, "%s", buf);
    fprintf(stderr, "%s\n", buf);
}

bool ext_list(const MethodArgs &a, const char *name, std::vector<std::string> *out) {
    // A later proposed value stands over an earlier one.
    const std::string *proposed = nullptr;
    for (const std::string &x : a.ext) {
        size_t eq = x.find('=');
        // The name must match in full, ignoring case: strncasecmp covers the part before '=', and
        // the check for the final NUL refuses a mere prefix of NAME. A longer text already fails
        // the comparison, so name[eq] is not read past its end.
        if (eq != std::string::npos && strncasecmp(x.c_str(), name, eq) == 0 && name[eq] == '\0')
            proposed = &x;
    }
    if (proposed) {
        std::string v = proposed->substr(proposed->find('=') + 1);
        std::vector<std::string> items;
        size_t start = 0;
        // V itself never changes: an empty value skips the loop and gives an empty list, otherwise
        // the break ends it. "a,b," yields "a", "b" and a last empty item.
        while (!v.empty()) {
            size_t comma = v.find(',', start);
            items.push_back(v.substr(start, comma == std::string::npos ? comma : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        *out = std::move(items);
        return true;
    }
    // During a creation there is no stored value to fall back on.
    if (a.opcode == 'c') {
        say(LOG_ERR, "No value for %s was proposed.", name);
        return false;
    }
    rmx_handle_t *h = nullptr;
    int rc = rmx_resource_open(a.resource.c_str(), a.group.c_str(), &h);
    rmx_extprop_t *x = nullptr;
    if (rc == 0) {
        rc = rmx_resource_get(h, "Extension", name, &x);
        if (rc == RMX_ERR_SEQID)
            rc = 0;  // the value is the current one
    }
    if (rc != 0 || x->type != RMX_PROP_STRINGARRAY) {
        say(LOG_ERR, "Cannot read the property %s of %s: %s.", name, a.resource.c_str(),
            rc ? rmx_strerror(rc) : "it is not a list");
        rmx_resource_close(h);
        return false;
    }
    // The items become strings of our own before the handle is closed.
    std::vector<std::string> items;
    for (uint32_t i = 0; i < x->val.val_strarray->count; ++i)
        items.emplace_back(x->val.val_strarray->items[i]);
    rmx_resource_close(h);
    *out = std::move(items);
    return true;
}

void set_status(const MethodArgs &a, int status, const char *message) {
    int rc = rmx_resource_setstatus(a.resource.c_str(), a.group.c_str(), status, message);
    if (rc)
        say(LOG_ERR, "Cannot set the status of %s: %s.", a.resource.c_str(), rmx_strerror(rc));
}

bool have_program(const char *program) {
    return !find_program(program).empty();
}

// ARGS must not be empty. A result of 127 may also be the command's own status.
int run(const std::vector<std::string> &args) {
    std::string path = find_program(args[0].c_str());
    if (path.empty()) {
        say(LOG_ERR, "Cannot execute %s: not found.", args[0].c_str());
        return 127;
    }
    std::vector<char *> argv;
    // The pointers refer to the strings in ARGS, which outlive the spawn; the cast just fits the
    // parameter type. argv[0] stays as the caller wrote it, while PATH holds the resolved file.
    for (const auto &x : args)
        argv.push_back(const_cast<char *>(x.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error is the return value here, not errno. The null arguments let the child inherit our
    // open descriptors.
    int err = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err) {
        say(LOG_ERR, "Cannot execute %s: %s.", path.c_str(), strerror(err));
        return 127;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as a shell does: signal 9 gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace ha
