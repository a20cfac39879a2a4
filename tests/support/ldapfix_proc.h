// The ldapfix LDAP server as a child of the test, with its fault mode under
// the test's control.
#ifndef ORCH_LDAPFIX_PROC_H
#define ORCH_LDAPFIX_PROC_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace orchtest {

// The server's own counts, whatever the mode shows a client.
struct LdapFixStats {
    long connections = -1;  // open now
    long total = -1;        // accepted since start
    long opsinitiated = -1;
    long opscompleted = -1;
    long binds = -1;
    long searches = -1;
};

// Starts build/bin/ldapfix on 127.0.0.1 and a port of its choosing, in MODE,
// with EXTRA_ARGS added to its command line; throws std::runtime_error when
// it does not come up.  The destructor ends it (SIGTERM, then SIGKILL) and
// reaps it.  ldapfix also ends by itself when this process goes away, since
// its standard input is a pipe from here.  A test binary that uses it
// depends on the ldapfix target (add_dependencies(TEST ldapfix)).
class LdapFix {
   public:
    explicit LdapFix(const std::string &mode = "healthy",
                     const std::vector<std::string> &extra_args = {});
    ~LdapFix();
    LdapFix(const LdapFix &) = delete;
    LdapFix &operator=(const LdapFix &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "ldap://127.0.0.1:PORT"
    std::string uri() const;

    // Switches the mode; it is in force for every request that arrives after
    // the return.  False, with ldapfix's answer in *ERR, when it refused.
    bool set_mode(const std::string &mode, std::string *err = nullptr);
    LdapFixStats stats();

    // Ends it with SIGTERM and returns its exit status (128 + N for a signal),
    // or -1 when it had to be killed.  Later calls return the same.
    int stop();

    // Standard error collected so far (with -v, one line per request).
    std::string err_output();

   private:
    std::string command(const std::string &line);
    std::string read_line(int timeout_ms);

    pid_t pid_ = -1;
    int to_fd_ = -1, from_fd_ = -1, err_fd_ = -1;  // err_fd_: its standard error
    int port_ = 0;
    int status_ = -1;
    std::string pending_;
};

}  // namespace orchtest

#endif
