// A node of its own for the server's lifecycle: a real cluster store, the
// real wardctl in the node's usr/cluster/bin, a resource ldap-rs of group
// ldap-rg (online here) with the logical host name lh-a (127.0.0.1), and a
// server root whose start-slapd each test writes.
#ifndef ORVEL_LIFECYCLE_FIXTURE_H
#define ORVEL_LIFECYCLE_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "orch_test.h"
#include "orvel.h"

namespace orveltest {

// Polls PRED every 50 ms for up to SECS.
inline bool eventually(const std::function<bool()> &pred, double secs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether PID is a live process (not a zombie).
inline bool alive(pid_t pid) {
    if (pid <= 0)
        return false;
    std::string stat = orchtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

// A TCP port on 127.0.0.1 that is free at the moment of asking.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

class Lifecycle : public agttest::Cluster {
   protected:
    static constexpr const char *kSvcTag = "ldap-rg,ldap-rs,0.svc";
    static constexpr const char *kMonTag = "ldap-rg,ldap-rs,0.mon";

    void SetUp() override {
        for (const char *prog : {"wardctl", "ldapfix"})
            if (access(orchtest::bin(prog).c_str(), X_OK) != 0)
                GTEST_SKIP() << prog << " is not built";
        Cluster::SetUp();
        if (IsSkipped())
            return;
        // A command that got out of its quotes would leave its files in
        // the working directory: this one.
        cwd_ = root_->at("/cwd");
        std::filesystem::create_directories(cwd_);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(cwd_);

        host_ = agttest::hostname();
        port_ = free_port();
        ds_ = root_->at("/ds/slapd-a");
        basedir_ = root_->at("/opt/orvel/bin");
        script(ds_, "exit 0\n");
        write_exe(basedir_ + "/orvel_ward_action", "exit 1\n");
        adm({"group", "create", "ldap-rg", "-p", "Nodelist=" + host_});
        group_state("ldap-rg", host_, RMX_RG_ONLINE);
        set_up_ = true;
    }

    // The resources of ldap-rg: lh-a with HOSTS, ldap-rs with the server
    // root ROOT (ds_ when empty) on the port PORT (port_ when 0), and
    // loads ldap-rs's table.
    void make(const std::string &root = "", const std::string &hosts = "127.0.0.1", int port = 0) {
        adm({"resource", "create", "lh-a", "-g", "ldap-rg", "-t", "ZELT.LogicalHostname", "-x",
             "HostnameList=" + hosts});
        adm({"resource", "create", "ldap-rs", "-g", "ldap-rg", "-t", "ZELT.orvel", "-x",
             "Confdir_list=" + (root.empty() ? ds_ : root), "-p",
             "Port_list=" + std::to_string(port ? port : port_) + "/tcp", "-p", "START_TIMEOUT=10",
             "-p", "STOP_TIMEOUT=20", "-p", "MONITOR_STOP_TIMEOUT=20", "-x", "Probe_timeout=5"});
        ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    }

    void TearDown() override {
        if (set_up_) {
            for (const char *tag : {kSvcTag, kMonTag})
                wardctl({"-s", tag, "-w", "20", "9"});
            for (pid_t pid : pids_)
                if (alive(pid))
                    kill(pid, SIGKILL);
        }
        if (!old_cwd_.empty())
            std::filesystem::current_path(old_cwd_);
        agt_syslog_debuglevel = 0;
        Cluster::TearDown();
    }

    static void write_exe(const std::string &path, const std::string &body) {
        orchtest::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }

    // ROOT/start-slapd with BODY after a line that records its pid.
    void script(const std::string &root, const std::string &body) {
        write_exe(root + "/start-slapd", "echo $$ > '" + pid_file() + "'\n" + body);
    }

    // A start script that runs ldapfix on the resource's port once GATE
    // exists (at once when it is empty).
    void ldapfix_script(const std::string &gate = "") {
        std::string wait =
            gate.empty() ? "" : "while [ ! -e '" + gate + "' ]; do sleep 0.1; done\n";
        script(ds_, wait + "exec '" + orchtest::bin("ldapfix") + "' -n -p " +
                        std::to_string(port_) + "\n");
    }

    std::string pid_file() const { return root_->at("/tmp/server.pid"); }

    // The pid that the start script recorded, once it has.
    pid_t server_pid() {
        pid_t pid = -1;
        eventually(
            [&] {
                std::string text = orchtest::read_file(pid_file());
                pid = text.empty() ? -1 : std::stoi(text);
                return pid > 0;
            },
            30);
        if (pid > 0)
            pids_.push_back(pid);
        return pid;
    }

    static orchtest::RunResult wardctl(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {orchtest::bin("wardctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return orchtest::run(argv);
    }
    static bool running(const char *tag) { return wardctl({"-q", tag}).status == 0; }

    struct Status {
        int32_t code = -1;
        std::string message;
        bool operator==(const Status &) const = default;
        friend void PrintTo(const Status &s, std::ostream *os) {
            *os << "{" << s.code << ", \"" << s.message << "\"}";
        }
    };
    // The resource's status on this node, read back through librmx.
    static Status status() {
        Status s;
        rmx_handle_t *h = nullptr;
        if (rmx_resource_open("ldap-rs", "ldap-rg", &h) != 0)
            return s;
        char *msg = nullptr;
        if (rmx_resource_get(h, "Status", &s.code) != 0 ||
            rmx_resource_get(h, "Status_msg", &msg) != 0)
            s.code = -2;
        s.message = msg ? msg : "";
        rmx_resource_close(h);
        return s;
    }

    std::string host_, ds_, basedir_, cwd_;
    int port_ = -1;
    std::vector<pid_t> pids_;

   private:
    std::filesystem::path old_cwd_;
    bool set_up_ = false;
};

}  // namespace orveltest

#endif
