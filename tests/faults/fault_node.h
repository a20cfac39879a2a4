// The system under fault: a cluster store made by orchadm, the real orchd
// of this node (and, for a give-over, of a simulated second node), the
// agent's installed programs, and a directory server (ldapfix or a real
// 389 instance) that the scenario can break.
#ifndef FAULTS_FAULT_NODE_H
#define FAULTS_FAULT_NODE_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dirsrv.h"
#include "orch_test.h"

namespace faults {

// What a scenario or an audit throws when the system did not do what it
// should; the text says what was seen.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string &why);
// Polls COND until it holds or SECS pass.
bool eventually(const std::function<bool()> &cond, double secs);
void sleep_for(double secs);

// A free TCP port on 127.0.0.1 at the moment of asking.
int free_port();

// ---------------------------------------------------------------- servers

// What the resource's Confdir_list names: a server root whose start-slapd
// runs a server on 127.0.0.1 at port().
class Slapd {
   public:
    virtual ~Slapd() = default;
    virtual std::string server_root() const = 0;
    virtual int port() const = 0;
    // The server's main process, or -1 when none runs.
    virtual pid_t pid() const = 0;
    // An anonymous bind and a search of cn=monitor succeed within SECONDS.
    bool answers(int seconds = 2) const;
};

// ldapfix as the directory server.  Its start-slapd counts its runs, and
// can be told to die at once (a crash loop) or to leave behind a process
// of the server that ignores SIGTERM (a stop that hangs).  The fault mode
// of the ldapfix that runs can be switched through a FIFO held here.
class FixSlapd : public Slapd {
   public:
    explicit FixSlapd(const std::string &server_root);
    ~FixSlapd() override;
    std::string server_root() const override { return root_; }
    int port() const override { return port_; }
    pid_t pid() const override;
    void set_mode(const std::string &mode);
    // The mode of every ldapfix that start-slapd starts from now on.
    void set_start_mode(const std::string &mode);
    // Every later start-slapd exits at once with status 1.
    void set_crash(bool on);
    // Every later start-slapd also leaves a process that ignores SIGTERM.
    void set_ignore_term(bool on);
    // The runs of start-slapd so far.
    int starts() const;
    // The pid of the process that ignores SIGTERM, or -1.
    pid_t stubborn_pid() const;

   private:
    std::string root_;
    int port_ = 0;
    int fifo_ = -1;
};

// A real 389 Directory Server instance (tests/support/dirsrv), removed
// with this object.
class RealSlapd : public Slapd {
   public:
    explicit RealSlapd(const std::string &parent);
    std::string server_root() const override { return ds_.server_root(); }
    int port() const override { return ds_.port(); }
    pid_t pid() const override { return ds_.pid(); }
    orchtest::Dirsrv &dirsrv() { return ds_; }

   private:
    orchtest::Dirsrv ds_;
};

// ---------------------------------------------------------------- the cluster

using Tag = orchtest::WardRow;

struct ClusterOptions {
    // A second node, node-b, in a UTS namespace of its own, with its orchd.
    bool second_node = false;
    // When set, the store lives in this directory (e.g. a small tmpfs).
    std::string store_dir;
};

// One cluster on this machine.  This node (the host name) runs in a
// temporary ORCH_ROOT of its own; node-b, when asked for, in ROOT/node-b.
// The group ldap-rg holds the logical host name lh (127.0.0.1) and, once
// make_resource() ran, the directory server resource ldap-rs.  The
// destructor kills both orchds, every tag and every process of the nodes.
class Cluster {
   public:
    explicit Cluster(const ClusterOptions &options = {});
    ~Cluster();
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    static constexpr const char *kGroup = "ldap-rg";
    static constexpr const char *kResource = "ldap-rs";
    static constexpr const char *kType = "ZELT.orvel";
    static constexpr const char *kNodeB = "node-b";

    // ldap-rs for SERVER with short settings (Thorough_probe_interval 1,
    // Probe_timeout 2, Retry_count 2, START_TIMEOUT 30, STOP_TIMEOUT 10);
    // PROPS ("-p"/"-x", "NAME=VALUE" pairs) win.
    void make_resource(const Slapd &server, const std::vector<std::string> &props = {});

    // orchadm with ARGS; the second fails the scenario unless it exits 0.
    orchtest::RunResult adm_run(const std::vector<std::string> &args);
    void adm(const std::vector<std::string> &args);

    // The orchd of NODE ("" for this one): started, SIGKILLed, its pid.
    void start_orchd(const std::string &node = "");
    void kill_orchd(const std::string &node = "");
    pid_t orchd_pid(const std::string &node = "") const;
    std::string orchd_log(const std::string &node = "") const;

    // orchadm group online here, and the fault monitor's first probe.
    void online();
    // orchadm group offline (needs a live orchd).
    void offline();

    const std::string &host() const { return host_; }
    // Every node's name and ORCH_ROOT.
    std::vector<std::pair<std::string, std::string>> nodes() const;
    std::string root_of(const std::string &node) const;
    const orchtest::TempRoot &root() const { return *root_; }
    std::string store() const { return store_; }
    std::string basedir() const { return basedir_; }

    // The group's state on NODE (-1 when it has none).
    int group_state(const std::string &node);
    // The resource's status code and message on NODE.
    std::pair<int, std::string> status(const std::string &node);

    std::vector<Tag> tags(const std::string &node = "") const;
    bool tag_runs(const std::string &tag, const std::string &node = "") const;
    std::string svc_tag() const { return std::string(kGroup) + "," + kResource + ",0.svc"; }
    std::string mon_tag() const { return std::string(kGroup) + "," + kResource + ",0.mon"; }
    // The fault monitor's notification socket on NODE.
    std::string notify_socket(const std::string &node = "") const;

    // Kills every tag and process of NODE's ORCH_ROOT.
    void stop_node(const std::string &node);

   private:
    struct Orchd;
    std::unique_ptr<orchtest::TempRoot> root_;
    std::string host_, nodeb_, store_, basedir_;
    std::vector<std::unique_ptr<Orchd>> orchds_;
};

// Every live process (this one aside) whose ORCH_ROOT is ROOT.
std::vector<pid_t> processes_of(const std::string &root);
pid_t parent_of(pid_t pid);
std::string comm_of(pid_t pid);
// Whether a listening socket is bound at PATH, as the kernel's table of
// sockets names it (a socket bound through another path is not seen).
bool listener_at(const std::string &path);
// Whether a connection to the socket at PATH is accepted.
bool connectable(const std::string &path);

}  // namespace faults

#endif
