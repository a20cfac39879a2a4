// End-to-end support for the directory server agent: the real system log
// lines of the programs, and a node of its own on which the real method
// programs, wardctl and clockcap drive a server.
#ifndef ORVEL_NODE_H
#define ORVEL_NODE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fm_test_support.h"
#include "orch_test.h"
#include "orvel_syslog.h"

namespace orveltest {

// ---------------------------------------------------------------- servers

// A free TCP port on 127.0.0.1 at the moment of asking.
int free_port();

// What the resource's Confdir_list names: a server root with a start-slapd
// script, serving LDAP on 127.0.0.1 at port().
class Server {
   public:
    virtual ~Server() = default;
    virtual std::string server_root() const = 0;
    virtual int port() const = 0;
    // The server's main process, or -1 when none runs.
    virtual pid_t pid() const = 0;
    // Whether an anonymous bind and a search of cn=monitor succeed.
    bool answers(int seconds = 2) const;
};

// ldapfix as the directory server.  Its start-slapd writes its pid and runs
// ldapfix on the chosen port, reading its control commands from a FIFO that
// this object holds open, so that the running server's fault mode can be
// switched; every ldapfix that start-slapd starts begins in start_mode().
// Closing the FIFO (the destructor, or the test process dying) ends them.
class LdapfixServer : public Server {
   public:
    explicit LdapfixServer(const std::string &server_root);
    ~LdapfixServer() override;
    std::string server_root() const override { return root_; }
    int port() const override { return port_; }
    pid_t pid() const override;
    // Switches the fault mode of the ldapfix that runs now.
    void set_mode(const std::string &mode);
    // The mode of the next ldapfix that start-slapd starts.
    void set_start_mode(const std::string &mode);

   private:
    std::string root_;
    int port_ = 0;
    int fifo_ = -1;
};

// ---------------------------------------------------------------- the node

// A node of its own (orchtest::TempRoot) with a cluster store made by
// orchadm: the types ZELT.LogicalHostname (its methods from the build tree)
// and ZELT.orvel, the latter with its RT_basedir in the node, where links
// to the built programs lie.  The
// group ldap-rg holds the logical host name lh (127.0.0.1) and, once
// make_resource() ran, the directory server resource ldap-rs.  The type's
// debug level is 9.  This node's heartbeat is kept fresh, and the resource
// group manager's control requests are answered by fmtest::ControlResponder.
//
// TearDown stops every process monitor tag of the node, and then every
// process still running with the node's ORCH_ROOT in its environment (a
// START or STOP that the fault monitor left running, a server).
class OrvelNode : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

    // Stops every tag and process of the node (TearDown does it too); for a
    // test whose server must not be restarted while it is taken down.
    void stop_everything() { stop_node(root_->path()); }
    // The same for the node whose ORCH_ROOT is ORCH_ROOT_DIR.
    static void stop_node(const std::string &orch_root_dir);

    // Whether fmtest::ControlResponder answers the control requests; a test
    // that runs the real resource group manager says no.
    virtual bool with_responder() const { return true; }

    static constexpr const char *kGroup = "ldap-rg";
    static constexpr const char *kResource = "ldap-rs";
    static constexpr const char *kType = "ZELT.orvel";

    // Creates ldap-rs for SERVER with short probe settings (Thorough_probe_
    // interval 1, Probe_timeout 2, START_TIMEOUT 30, STOP_TIMEOUT 10);
    // PROPS ("-p", "NAME=VALUE" or "-x", "NAME=VALUE" pairs) come after them
    // and win.
    void make_resource(const Server &server, const std::vector<std::string> &props = {});

    static void adm(const std::vector<std::string> &args);
    // Runs the method program NAME of the node's RT_basedir with -R -T -G
    // and EXTRA words after them.
    orchtest::RunResult method(const std::string &name, const std::vector<std::string> &extra = {});
    // Runs the node's wardctl.
    orchtest::RunResult wardctl(const std::vector<std::string> &args);
    // The tags of the node's process monitor (of the node whose ORCH_ROOT is
    // ORCH_ROOT_DIR).
    std::vector<std::string> tags() { return tags_of(root_->path()); }
    static std::vector<std::string> tags_of(const std::string &orch_root_dir);
    bool tag_runs(const std::string &tag);
    // The process ids of TAG, from wardctl -l.
    std::vector<pid_t> tag_pids(const std::string &tag);
    std::string svc_tag() const { return std::string(kGroup) + "," + kResource + ",0.svc"; }
    std::string mon_tag() const { return std::string(kGroup) + "," + kResource + ",0.mon"; }
    // Replaces the node's wardctl by a script that fails every command
    // whose first word is one of OPTS ("-s", "-c" ...) with exit status 6,
    // as a process monitor that cannot do it would, and runs the real one
    // for the others.
    void break_wardctl(const std::vector<std::string> &opts);

    // The resource's status code and message on this node, as the
    // framework holds them.
    std::pair<int, std::string> status();

    const orchtest::TempRoot &root() const { return *root_; }
    const std::string &basedir() const { return basedir_; }
    fmtest::ControlResponder &responder() { return *responder_; }
    size_t log_mark() const { return mark_; }

   private:
    static std::vector<pid_t> node_processes(const std::string &orch_root_dir);

    std::unique_ptr<orchtest::TempRoot> root_;
    std::unique_ptr<fmtest::ControlResponder> responder_;
    std::string basedir_;
    size_t mark_ = 0;
    std::atomic<bool> beating_{false};
    std::thread beat_;
};

}  // namespace orveltest

#endif
