// A real 389 Directory Server instance for end-to-end tests.
//
// An instance is made with dscreate from an inf file written here: a free
// loopback port, no TLS, a generated root password, an optional suffix.  It
// listens on 127.0.0.1 only, and its runtime files (pid file, LDAPI socket,
// lock directory) stay in /run/dirsrv.  Its server root, a directory of the
// test's own, holds the start-slapd script that the agent's START runs;
// the script runs ns-slapd, which daemonizes, after it has made the
// instance's lock directory in /run/dirsrv where that has none (a node of
// the Pacemaker test bed has a /run of its own).
//
// The only places outside the test's temporary directory that this touches
// are the instance's own files below /etc/dirsrv, /var/lib/dirsrv,
// /var/log/dirsrv and /run/dirsrv, the statistics semaphore that ns-slapd
// keeps in /dev/shm under the instance's name, and, on a machine without
// systemd, the line "with_systemd = 1" of /usr/share/dirsrv/inf/defaults.inf,
// which becomes "with_systemd = 0" so that the installer does not ask
// systemd to run the instance.
//
// Making an instance takes seconds: a test binary makes one per suite and
// shares it (SetUpTestSuite / TearDownTestSuite).
#ifndef ORCH_DIRSRV_H
#define ORCH_DIRSRV_H

#include <sys/types.h>

#include <string>

namespace orchtest {

// Why no instance can be made here, or "" when one can: tests skip with it.
std::string dirsrv_unavailable();

struct DirsrvOptions {
    // A backend for this suffix (e.g. "dc=example,dc=com") with its root
    // entry; none when empty.
    std::string suffix;
};

class Dirsrv {
   public:
    // The instance is named "orchtest-LABEL-PID" (LABEL: letters, digits
    // and '-'), PID being this process's, so that parallel test processes
    // never meet and the leftovers of a dead one can be recognised.  The
    // server root and the harness's logs go below PARENT (a fresh temporary
    // directory when it is empty); either is removed with this object.
    explicit Dirsrv(const std::string &label, const std::string &parent = "",
                    const DirsrvOptions &options = {});
    // Stops the server and removes the instance.
    ~Dirsrv();
    Dirsrv(const Dirsrv &) = delete;
    Dirsrv &operator=(const Dirsrv &) = delete;

    // Makes the instance once: later calls give the first call's outcome.
    // On failure, false with the reason (and the installer's output) in *ERR.
    bool create(std::string *err = nullptr);
    bool created() const { return created_; }

    const std::string &name() const { return name_; }
    const std::string &server_root() const { return server_root_; }
    std::string start_script() const { return server_root_ + "/start-slapd"; }
    int port() const { return port_; }
    std::string uri() const;
    const std::string &root_dn() const { return root_dn_; }
    const std::string &root_password() const { return root_password_; }
    std::string config_dir() const { return "/etc/dirsrv/slapd-" + name_; }
    std::string pid_file() const { return "/run/dirsrv/slapd-" + name_ + ".pid"; }
    std::string errors_log() const { return "/var/log/dirsrv/slapd-" + name_ + "/errors"; }

    // Runs start-slapd, as START would, and waits until the server takes
    // connections.  True at once when it runs already.
    bool start(std::string *err = nullptr);
    // Waits until the server takes connections, however it was started
    // (for instance under the process monitor).
    bool wait_ready(std::string *err = nullptr);
    // The pid in the pid file while that process is a live ns-slapd; else -1.
    pid_t pid() const;
    bool running() const { return pid() > 0; }
    // SIGKILL to the server, then waits until it is dead.  True when no
    // server runs afterwards (also when none ran).
    bool kill_server(std::string *err = nullptr);
    // SIGTERM, SIGKILL when it has not ended within a minute.
    bool stop(std::string *err = nullptr);
    // Stops the server and removes the instance (dsctl remove, and what that
    // leaves in /run/dirsrv and /dev/shm).  The destructor does it too.
    bool remove(std::string *err = nullptr);

    // Removes the orchtest-* instances of test processes that are gone,
    // their servers first.  create() runs it once per process.
    static void sweep_stale();

   private:
    bool create_once(std::string *err);
    bool write_start_script(std::string *err);

    std::string label_, name_, work_, server_root_;
    DirsrvOptions options_;
    int port_ = 0;
    std::string root_dn_ = "cn=Directory Manager";
    std::string root_password_;
    bool tried_ = false, created_ = false;
    std::string create_err_;
};

}  // namespace orchtest

#endif
