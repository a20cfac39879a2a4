// ocf:orvel:dirsrv under a real Pacemaker and Corosync on a test bed of
// three nodes: a group of IPaddr2 (the moving address) and the agent on
// one real 389 instance that listens on that address only, each node with
// the agent's state directory of its own.  One bed and one cluster for the
// scenarios, which run in order, each from where the one before left the
// group:
//
//   a kill -9 of ns-slapd     mended on its node: the server answers
//                             again, no failure reaches Pacemaker, which
//                             neither stops nor starts anything;
//   two crashes within        the fault monitor's give-over is the next
//   Retry_interval            monitor's failure, and Pacemaker moves the
//                             group, address and server, to another node;
//   the node's power loss     Pacemaker starts the group on another node,
//                             and the node, back, finds nothing of it to
//                             stop and starts none of it.
//
// Throughout, the server's processes, the fault monitor's and the address
// are sampled every 50 ms on every node: the server and the address are
// never found on two nodes at once, and a move starts the group on the new
// node only after the old node's server is dead and its address gone.
// Each scenario prints its time from the fault until cn=monitor answers
// through the address from the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_bed.h"
#include "orch_test.h"
#include "orvel_syslog.h"
#include "server_watch.h"
#include "testbed.h"

namespace {

using clustertest::AddressWatch;
using clustertest::kAddress;
using orchtest::eventually;
using orchtest::ServerWatch;
using orchtest::Testbed;
using orchtest::wall_ns;

constexpr const char *kGroup = "ldap-rg";
constexpr const char *kIp = "ldap-ip";
constexpr const char *kDs = "ldap-ds";
// Below the node's own /run/orvel-ocf (testbed-pacemaker.sh).
constexpr const char *kStateDir = "/run/orvel-ocf/ldap-ds";
// Short, so that the window of the kill -9 has closed before the two
// crashes begin; Thorough_probe_interval x Retry_count may not exceed it.
constexpr int kRetryInterval = 10;
constexpr int kProbeInterval = 5;
// Pacemaker's monitor of the agent, in seconds: a give-over reaches
// Pacemaker within one.
constexpr int kMonitorSecs = 1;
// Corosync's timings (testbed-pacemaker.sh up --timing).
constexpr const char *kTiming = "default";

class Environment : public ::testing::Environment {
   public:
    // The fault monitor's system log, while the process has one thread.
    void SetUp() override { orveltest::Syslog::install(); }
    void TearDown() override;
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new Environment);

double secs(int64_t ns) {
    return (double)ns / 1e9;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// ---- Pacemaker's log --------------------------------------------------------

// A line of a node's pacemaker.log and its time (wall_ns): the log stamps
// each line "Mmm dd hh:mm:ss.mmm" in local time.
struct LogLine {
    int64_t at = 0;
    std::string text;
};

int64_t log_time(const std::string &line) {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char mon[4] = {};
    int day = 0, h = 0, m = 0, s = 0, ms = 0;
    if (sscanf(line.c_str(), "%3s %d %d:%d:%d.%d", mon, &day, &h, &m, &s, &ms) != 6)
        return 0;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (strcmp(mon, months[i]) == 0)
            month = i;
    if (month < 0)
        return 0;
    time_t now = time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    int year = t.tm_year;
    // The line's year is this one, or last year's for a December line read
    // in January.
    if (month > t.tm_mon + 1)
        --year;
    struct tm when = {};
    when.tm_year = year;
    when.tm_mon = month;
    when.tm_mday = day;
    when.tm_hour = h;
    when.tm_min = m;
    when.tm_sec = s;
    when.tm_isdst = -1;
    time_t at = mktime(&when);
    return at < 0 ? 0 : (int64_t)at * 1000000000 + (int64_t)ms * 1000000;
}

// The lines of node K's pacemaker.log that hold NEEDLE, from SINCE on.
std::vector<LogLine> log_lines(const Testbed &bed, int k, const std::string &needle,
                               int64_t since) {
    std::vector<LogLine> out;
    std::istringstream in(
        orchtest::read_file(bed.host(k).root + "/pcmk/var-log-pacemaker/pacemaker.log"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) == std::string::npos)
            continue;
        // A time stamp is whole milliseconds: a line of the very
        // millisecond of SINCE is kept.
        int64_t at = log_time(line);
        if (at + 1000000 > since)
            out.push_back({at, line});
    }
    return out;
}

// "Requesting local execution of OP operation for RESOURCE on NODE": the
// controller's line before the executor runs the agent, so that the
// agent's OP began after it.
std::string requested(const char *op, const char *resource) {
    std::string s = "Requesting local execution of ";
    s.append(op).append(" operation for ").append(resource).append(" on ");
    return s;
}
// "Result of OP operation for RESOURCE on NODE: ...", logged once it ended.
std::string result_of(const char *op, const char *resource) {
    std::string s = "Result of ";
    s.append(op).append(" operation for ").append(resource).append(" on ");
    return s;
}

// ---- the cluster ------------------------------------------------------------

// The suite's bed, instance, group and watches, made by the first test and
// kept for the next ones; taken down at the end of the program.
struct Cluster {
    std::unique_ptr<Testbed> bed;
    orchtest::Dirsrv *ds = nullptr;
    std::unique_ptr<ServerWatch> servers;   // ns-slapd of the instance
    std::unique_ptr<ServerWatch> monitors;  // the agent's fault monitors
    std::unique_ptr<AddressWatch> addresses;
    std::string error;
    double up_secs = 0;
    int64_t last_crash = 0;  // the last kill -9 of the server (wall_ns)

    const std::string &node(int k) const { return bed->host(k).name; }
    int node_number(const std::string &name) const {
        for (int k = 1; k <= bed->size(); ++k)
            if (node(k) == name)
                return k;
        return 0;
    }

    orchtest::RunResult crm(int k, const std::vector<std::string> &argv) const {
        return bed->pcmk(k, argv, 70);
    }
    // The first node that answers ARGV with exit status 0 (nodes powered
    // off do not).
    orchtest::RunResult crm_any(const std::vector<std::string> &argv) const {
        orchtest::RunResult r;
        for (int k = 1; k <= bed->size(); ++k) {
            if (!bed->processes(k).empty() && (r = crm(k, argv)).status == 0)
                return r;
        }
        return r;
    }

    // Where Pacemaker says the server resource runs (0: nowhere, or more
    // than one node).
    int located() const {
        orchtest::RunResult r = crm_any({"crm_resource", "--locate", "-r", kDs, "-Q"});
        std::istringstream in(r.out);
        std::string name, more;
        if (r.status != 0 || !(in >> name) || in >> more)
            return 0;
        return node_number(name);
    }

    // Pacemaker settled: no action pending or running (asked of one node
    // only: another would wait as long again).
    bool settled() const {
        for (int k = 1; k <= bed->size(); ++k)
            if (!bed->processes(k).empty())
                return crm(k, {"crm_resource", "--wait", "--timeout=60s"}).status == 0;
        return false;
    }

    // The resource's fail count on node K, -1 when it cannot be read.
    int failcount(int k) const {
        orchtest::RunResult r = crm_any({"crm_failcount", "--query", "-r", kDs, "-N", node(k)});
        size_t at = r.out.find("value=");
        if (r.status != 0 || at == std::string::npos)
            return -1;
        std::string v = trim(r.out.substr(at + 6));
        if (v == "INFINITY")
            return 1000000;
        return v.find_first_not_of("0123456789") == std::string::npos && !v.empty()
                   ? atoi(v.c_str())
                   : -1;
    }

    bool answers(double secs = 1) const {
        return clustertest::monitor_answers(*bed, ds->port(), secs);
    }

    // The node that runs the server now (0 for none).
    int server_node() const {
        for (int k = 1; k <= bed->size(); ++k)
            if (servers->running_on(node(k)).pid > 0)
                return k;
        return 0;
    }

    // The group started on one node, settled, its server and address there
    // and answering; that node, or 0 with the reason in *WHY.
    int online(std::string *why) const {
        if (!settled()) {
            *why = "Pacemaker did not settle within 60 s";
            return 0;
        }
        int k = located();
        if (k == 0) {
            *why = "the server resource is not started on one node";
            return 0;
        }
        if (!eventually([&] { return answers(); }, 30)) {
            *why = "cn=monitor does not answer through the address";
            return 0;
        }
        if (server_node() != k || !addresses->up_on(k)) {
            *why = "the server or the address is not on " + node(k);
            return 0;
        }
        return k;
    }

    std::string status() const { return crm_any({"crm_mon", "-1", "-r", "-f"}).out; }

    // The agent's resource: the instance, the address probed, the short
    // window, time-outs as Pacemaker's operations have them (START waits 2%
    // of its time-out before its first probe), and the state directory.
    std::string group_xml() const {
        std::string port = std::to_string(ds->port());
        std::ostringstream x;
        x << "<group id=\"" << kGroup << "\">\n"
          << "  <meta_attributes id=\"rg-meta\">\n"
          << "    <nvpair id=\"rg-stickiness\" name=\"resource-stickiness\" value=\"100\"/>\n"
          << "  </meta_attributes>\n"
          << "  <primitive id=\"" << kIp << "\" class=\"ocf\" provider=\"heartbeat\" "
          << "type=\"IPaddr2\">\n"
          << "    <instance_attributes id=\"ip-params\">\n"
          << "      <nvpair id=\"ip-ip\" name=\"ip\" value=\"" << kAddress << "\"/>\n"
          << "      <nvpair id=\"ip-mask\" name=\"cidr_netmask\" value=\"24\"/>\n"
          << "      <nvpair id=\"ip-nic\" name=\"nic\" value=\"eth0\"/>\n"
          << "    </instance_attributes>\n"
          << "    <operations>\n"
          << "      <op id=\"ip-monitor\" name=\"monitor\" interval=\"10s\" timeout=\"20s\"/>\n"
          << "    </operations>\n"
          << "  </primitive>\n"
          << "  <primitive id=\"" << kDs << "\" class=\"ocf\" provider=\"orvel\" "
          << "type=\"dirsrv\">\n"
          << "    <instance_attributes id=\"ds-params\">\n"
          << "      <nvpair id=\"ds-confdir\" name=\"confdir_list\" value=\"" << ds->server_root()
          << "\"/>\n"
          << "      <nvpair id=\"ds-ports\" name=\"port_list\" value=\"" << port << "/tcp\"/>\n"
          << "      <nvpair id=\"ds-hosts\" name=\"hostname_list\" value=\"" << kAddress << "\"/>\n"
          << "      <nvpair id=\"ds-rc\" name=\"retry_count\" value=\"2\"/>\n"
          << "      <nvpair id=\"ds-ri\" name=\"retry_interval\" value=\"" << kRetryInterval
          << "\"/>\n"
          << "      <nvpair id=\"ds-tpi\" name=\"thorough_probe_interval\" value=\""
          << kProbeInterval << "\"/>\n"
          << "      <nvpair id=\"ds-start\" name=\"start_timeout\" value=\"60\"/>\n"
          << "      <nvpair id=\"ds-stop\" name=\"stop_timeout\" value=\"60\"/>\n"
          << "      <nvpair id=\"ds-state\" name=\"state_dir\" value=\"" << kStateDir << "\"/>\n"
          << "    </instance_attributes>\n"
          << "    <meta_attributes id=\"ds-meta\">\n"
          << "      <nvpair id=\"ds-mt\" name=\"migration-threshold\" value=\"1\"/>\n"
          << "      <nvpair id=\"ds-ft\" name=\"failure-timeout\" value=\"3600s\"/>\n"
          << "    </meta_attributes>\n"
          << "    <operations>\n"
          << "      <op id=\"ds-monitor\" name=\"monitor\" interval=\"" << kMonitorSecs
          << "s\" timeout=\"20s\"/>\n"
          << "      <op id=\"ds-start-op\" name=\"start\" interval=\"0s\" timeout=\"60s\"/>\n"
          << "      <op id=\"ds-stop-op\" name=\"stop\" interval=\"0s\" timeout=\"60s\"/>\n"
          << "    </operations>\n"
          << "  </primitive>\n"
          << "</group>\n";
        return x.str();
    }

    bool up() {
        ds = clustertest::ClusterBed::instance(&error);
        if (ds == nullptr)
            return false;
        orchtest::TestbedOptions o;
        o.mode = orchtest::TestbedOptions::Mode::Pacemaker;
        o.pacemaker_timing = kTiming;
        o.ocf_agent = ORVEL_OCF_AGENT;
        bed = std::make_unique<Testbed>(o);
        if (!bed->ok()) {
            error = "the bed did not come up: " + bed->error();
            return false;
        }
        up_secs = bed->up_secs();
        std::vector<std::string> netns;
        for (int k = 1; k <= bed->size(); ++k)
            netns.push_back(bed->host(k).netns);
        addresses = std::make_unique<AddressWatch>(netns, kAddress);
        if (!addresses->error().empty()) {
            error = addresses->error();
            return false;
        }
        const Testbed *b = bed.get();
        const std::string needle = "slapd-" + ds->name();
        servers = std::make_unique<ServerWatch>(
            [b, needle](pid_t pid, const std::string &cmdline) -> std::string {
                std::string prog = cmdline.substr(0, cmdline.find('\0'));
                if (!prog.ends_with("ns-slapd") || cmdline.find(needle) == std::string::npos)
                    return "";
                int k = b->host_of(pid);
                if (k >= 1)
                    return b->host(k).name;
                return orchtest::alive(pid) ? "outside the bed" : "";
            });
        monitors = std::make_unique<ServerWatch>(
            [b](pid_t pid, const std::string &cmdline) -> std::string {
                std::string prog = cmdline.substr(0, cmdline.find('\0'));
                if (!prog.ends_with("/orvel_probe"))
                    return "";
                int k = b->host_of(pid);
                return k >= 1 ? b->host(k).name : "";
            });
        orchtest::RunResult r =
            bed->pcmk(1, {"cibadmin", "--create", "-o", "resources", "--xml-text", group_xml()});
        if (r.status != 0) {
            error = "cibadmin refused the group: " + r.err + r.out;
            return false;
        }
        std::string why;
        if (online(&why) == 0) {
            error = "the group is not online: " + why + "\n" + status();
            return false;
        }
        return true;
    }
};

Cluster *g_cluster = nullptr;

void Environment::TearDown() {
    if (g_cluster != nullptr) {
        // Down before the watches end, so that the servers' ends are seen.
        g_cluster->addresses.reset();
        g_cluster->bed.reset();
        g_cluster->servers.reset();
        g_cluster->monitors.reset();
        delete g_cluster;
        g_cluster = nullptr;
    }
    clustertest::ClusterBed::remove_instance();
}

// The times of a scenario, wall_ns (0: not seen).
struct Times {
    int64_t fault = 0;
    int64_t answers = 0;
};

class PacemakerGroup : public ::testing::Test {
   protected:
    static std::string unavailable() {
        std::string why = Testbed::pacemaker_unavailable();
        if (why.empty())
            why = orchtest::dirsrv_unavailable();
        if (why.empty() && access(ORVEL_OCF_AGENT, X_OK) != 0)
            why = std::string(ORVEL_OCF_AGENT) + " is not built";
        if (why.empty() && !orveltest::Syslog::unavailable().empty())
            why = "cannot read the system log: " + orveltest::Syslog::unavailable();
        return why;
    }

    void SetUp() override {
        std::string why = unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (g_cluster == nullptr) {
            g_cluster = new Cluster;
            if (g_cluster->up())
                printf("[ times    ] the bed up in %.1f s (%s timings)\n", g_cluster->up_secs,
                       kTiming);
        }
        c_ = g_cluster;
        ASSERT_TRUE(c_->error.empty()) << c_->error;
        std::string err;
        from_ = c_->online(&err);
        ASSERT_NE(0, from_) << "before the scenario: " << err << "\n" << c_->status();
        mark_ = orveltest::Syslog::mark();
        since_ = wall_ns();
    }

    void TearDown() override {
        if (c_ == nullptr || !c_->error.empty())
            return;
        EXPECT_LE(c_->servers->most_nodes(), 1)
            << "the server ran on two nodes:" << c_->servers->worst();
        EXPECT_LE(c_->addresses->most_nodes(), 1)
            << "the address was up on two nodes:" << c_->addresses->worst();
        for (const ServerWatch::Life &l : c_->servers->lives())
            EXPECT_TRUE(l.node.starts_with("tbnode")) << "a server ran " << l.node;
        if (HasFailure())
            std::cerr << dump();
    }

    // What the scenario saw, for a failure: the lives, the address, the
    // agent's and the fault monitor's lines, Pacemaker's view.
    std::string dump() const {
        std::ostringstream o;
        auto at = [this](int64_t t) { return t < 0 ? -1.0 : secs(t - since_); };
        o << "---- ns-slapd (s from the scenario's start) ----\n";
        for (const ServerWatch::Life &l : c_->servers->lives())
            o << "  " << l.pid << " on " << l.node << ": " << at(l.seen) << " .. " << at(l.ended)
              << "\n";
        o << "---- orvel_probe ----\n";
        for (const ServerWatch::Life &l : c_->monitors->lives())
            o << "  " << l.pid << " on " << l.node << ": " << at(l.seen) << " .. " << at(l.ended)
              << "\n";
        o << "---- " << kAddress << " ----\n";
        for (const AddressWatch::Span &s : c_->addresses->spans())
            o << "  on " << c_->node(s.node) << ": " << at(s.up) << " .. " << at(s.down) << "\n";
        o << "---- system log ----\n" << orveltest::dump(mark_);
        o << "---- Pacemaker's operations ----\n";
        for (int k = 1; k <= c_->bed->size(); ++k)
            for (const char *what : {"Requesting local execution of ", "Result of "})
                for (const LogLine &l : log_lines(*c_->bed, k, what, since_))
                    o << "  " << at(l.at) << " " << l.text << "\n";
        o << "---- crm_mon ----\n" << c_->status();
        return o.str();
    }

    // cn=monitor answering through the address from the client, served on
    // a node that WHERE accepts; the time it first answered, 0 when it did
    // not within 60 s.
    template <class Where>
    int64_t wait_answer(Where where) {
        int64_t at = 0;
        eventually(
            [&] {
                int k = c_->server_node();
                if (k == 0 || !where(k) || !c_->answers(1))
                    return false;
                at = wall_ns();
                return true;
            },
            60);
        return at;
    }

    // Kills the server on node K (-9); the time.
    int64_t crash(int k) {
        pid_t pid = c_->servers->running_on(c_->node(k)).pid;
        EXPECT_GT(pid, 0) << "no server on " << c_->node(k);
        int64_t at = wall_ns();
        if (pid > 0) {
            EXPECT_EQ(0, kill(pid, SIGKILL));
        }
        c_->last_crash = at;
        return at;
    }

    // The server back on node K after a crash at AT, answering: a new
    // process there, none elsewhere.  The time it answered into *BACK.
    void expect_mended_on(int k, int64_t at, int64_t *back) {
        *back = wait_answer(
            [&](int n) { return n == k && c_->servers->running_on(c_->node(k)).seen > at; });
        ASSERT_NE(0, *back) << "cn=monitor did not answer again from a new server on "
                            << c_->node(k);
        for (const ServerWatch::Life &l : c_->servers->lives()) {
            if (l.seen > at) {
                EXPECT_EQ(c_->node(k), l.node) << "a server started on " << l.node;
            }
        }
    }

    // The operations of RESOURCE that Pacemaker ran from SINCE on, on
    // every node: "OP NODE" each.
    std::vector<std::string> operations(const char *resource, int64_t since) const {
        std::vector<std::string> ops;
        for (int k = 1; k <= c_->bed->size(); ++k)
            for (const char *op : {"start", "stop"}) {
                size_t n = log_lines(*c_->bed, k, requested(op, resource), since).size();
                for (size_t i = 0; i < n; ++i)
                    ops.push_back(std::string(op) + " " + c_->node(k));
            }
        return ops;
    }

    // The group moved from node FROM to TO after the fault at SINCE, one
    // start of each resource, on TO: the old server dead and the address
    // gone from FROM (as sampled) before TO was asked to start the server,
    // and, when FROM stopped the address, its stop done before TO was asked
    // to start it.  The nodes share this machine's clock.
    void expect_moved(int from, int to, int64_t since) {
        for (const char *rs : {kIp, kDs}) {
            std::vector<LogLine> starts = log_lines(*c_->bed, to, requested("start", rs), since);
            ASSERT_EQ(1u, starts.size()) << "starts of " << rs << " on " << c_->node(to);
            std::vector<std::string> want = {"start " + c_->node(to)};
            std::vector<std::string> all = operations(rs, since);
            all.erase(std::remove_if(all.begin(), all.end(),
                                     [](const std::string &s) { return s.starts_with("stop"); }),
                      all.end());
            EXPECT_EQ(want, all) << "the starts of " << rs << " since the fault";
        }
        int64_t ip_start = log_lines(*c_->bed, to, requested("start", kIp), since)[0].at;
        int64_t ds_start = log_lines(*c_->bed, to, requested("start", kDs), since)[0].at;
        int64_t died = 0, gone = 0;
        for (const ServerWatch::Life &l : c_->servers->on(c_->node(from))) {
            EXPECT_GE(l.ended, 0) << "a server still runs on " << c_->node(from);
            died = std::max(died, l.ended);
        }
        for (const AddressWatch::Span &s : c_->addresses->on(from)) {
            EXPECT_GE(s.down, 0) << kAddress << " is still up on " << c_->node(from);
            gone = std::max(gone, s.down);
        }
        EXPECT_LT(died, ds_start) << "the server on " << c_->node(to) << " was started "
                                  << secs(died - ds_start) << " s before the old one died";
        EXPECT_LT(gone, ds_start) << "the server on " << c_->node(to) << " was started "
                                  << secs(gone - ds_start) << " s before " << kAddress << " left "
                                  << c_->node(from);
        for (const LogLine &l : log_lines(*c_->bed, from, result_of("stop", kIp), since))
            EXPECT_LT(l.at, ip_start) << kAddress << " was started on " << c_->node(to)
                                      << " before its stop on " << c_->node(from) << " ended";
        printf(
            "[ times    ] from the fault: old server dead %.3f s, address gone %.3f s, address "
            "started %.3f s, server started %.3f s on %s\n",
            secs(died - since), secs(gone - since), secs(ip_start - since), secs(ds_start - since),
            c_->node(to).c_str());
    }

    void print(const char *what, const Times &t) {
        double s = t.answers == 0 ? -1.0 : secs(t.answers - t.fault);
        printf("[ times    ] %s: cn=monitor answers through the address %.3f s after the fault\n",
               what, s);
        RecordProperty("fault_to_answer_ms", (int)(s * 1000));
    }

    Cluster *c_ = nullptr;
    int from_ = 0;  // the node that runs the group when the scenario begins
    size_t mark_ = 0;
    int64_t since_ = 0;
};

// The process monitor restarts the server at once; the fault monitor,
// told by the action program, counts the death and lets it be.  Pacemaker
// hears nothing of it.
TEST_F(PacemakerGroup, KillOfTheServerIsMendedOnItsNode) {
    const std::string node = c_->node(from_);
    int before = c_->failcount(from_);
    ASSERT_GE(before, 0);
    pid_t monitor = c_->monitors->running_on(node).pid;
    ASSERT_GT(monitor, 0) << "no fault monitor on " << node;

    Times t;
    t.fault = crash(from_);
    ASSERT_NO_FATAL_FAILURE(expect_mended_on(from_, t.fault, &t.answers));
    print("kill -9 of ns-slapd", t);

    EXPECT_TRUE(orveltest::Syslog::wait_for(
        orveltest::line("orvel_probe", LOG_ERR, "Service daemon not running."), 10, mark_))
        << "the fault monitor was not told of the death:\n"
        << orveltest::dump(mark_);
    // Monitors enough for a failure to show, had the agent reported one.
    eventually([] { return false; }, 3 * kMonitorSecs + 1);
    EXPECT_EQ(before, c_->failcount(from_)) << c_->status();
    EXPECT_EQ(std::vector<std::string>{}, operations(kDs, t.fault));
    EXPECT_EQ(std::vector<std::string>{}, operations(kIp, t.fault));
    EXPECT_EQ(from_, c_->located());
    EXPECT_EQ(monitor, c_->monitors->running_on(node).pid) << "the fault monitor was restarted";
    for (const AddressWatch::Span &s : c_->addresses->spans())
        EXPECT_TRUE(s.node == from_ && s.down < 0) << "the address moved";
    EXPECT_TRUE(c_->answers(2));
}

// The first crash is mended on the node; the second, within
// Retry_interval, makes the fault monitor ask for a give-over, which the
// agent's next monitor reports; with migration-threshold=1 Pacemaker
// moves the group.  The fault monitor, its give-over accepted, runs on
// until Pacemaker's stop ends it.
TEST_F(PacemakerGroup, TwoCrashesWithinRetryIntervalMoveTheGroup) {
    const int from = from_;
    const std::string node = c_->node(from);
    // A crash of an earlier scenario still in the window would make the
    // first one here the second.
    int64_t open = c_->last_crash + (int64_t)(kRetryInterval + 2) * 1000000000;
    if (wall_ns() < open)
        eventually([] { return false; }, secs(open - wall_ns()));
    int before = c_->failcount(from);
    ASSERT_GE(before, 0);

    int64_t first = crash(from), mended = 0;
    ASSERT_NO_FATAL_FAILURE(expect_mended_on(from, first, &mended));
    EXPECT_EQ(before, c_->failcount(from)) << "the first crash reached Pacemaker";
    pid_t monitor = c_->monitors->running_on(node).pid;
    ASSERT_GT(monitor, 0) << "no fault monitor on " << node;
    size_t mark = orveltest::Syslog::mark();

    Times t;
    t.fault = crash(from);
    ASSERT_LT(secs(t.fault - first), kRetryInterval - 2)
        << "the first crash took too long to mend for the second to fall in its window";
    t.answers = wait_answer([from](int k) { return k != from; });
    ASSERT_NE(0, t.answers) << "the group did not move";
    print("two crashes within Retry_interval", t);
    std::string why;
    int to = c_->online(&why);
    ASSERT_NE(0, to) << why;
    EXPECT_NE(from, to);
    ASSERT_NO_FATAL_FAILURE(expect_moved(from, to, t.fault));

    EXPECT_TRUE(orveltest::Syslog::wait_for(
        [](const orveltest::SysLine &l) {
            return l.ident.starts_with("orvel_ocf_rgm") &&
                   l.text.starts_with("Give-over of dirsrv-rs requested");
        },
        1, mark))
        << orveltest::dump(mark);
    EXPECT_TRUE(orveltest::Syslog::wait_for(
        [](const orveltest::SysLine &l) {
            return l.program == "orvel_probe" &&
                   l.text.find("Failover succeeded. Should never get here") != std::string::npos;
        },
        1, mark))
        << orveltest::dump(mark);
    // One failure reached Pacemaker: the give-over.
    EXPECT_EQ(before + 1, c_->failcount(from)) << c_->status();

    // The fault monitor ran on until Pacemaker stopped the resource, and
    // the stop ended it.
    std::vector<ServerWatch::Life> lives = c_->monitors->on(node);
    ASSERT_FALSE(lives.empty());
    const ServerWatch::Life &fm = lives.back();
    EXPECT_EQ(monitor, fm.pid) << "the fault monitor was restarted before the stop";
    std::vector<LogLine> stop = log_lines(*c_->bed, from, requested("stop", kDs), t.fault);
    std::vector<LogLine> stopped = log_lines(*c_->bed, from, result_of("stop", kDs), t.fault);
    ASSERT_EQ(1u, stop.size()) << "stops of " << kDs << " on " << node;
    ASSERT_EQ(1u, stopped.size());
    ASSERT_GE(fm.ended, 0) << "the fault monitor still runs on " << node;
    EXPECT_GT(fm.ended, stop[0].at) << "the fault monitor ended " << secs(stop[0].at - fm.ended)
                                    << " s before Pacemaker's stop was asked for";
    EXPECT_LE(fm.ended, stopped[0].at + 1000000)
        << "the fault monitor outlived the stop by " << secs(fm.ended - stopped[0].at) << " s";
    EXPECT_NE(std::string::npos, stopped[0].text.find(": ok")) << stopped[0].text;
    std::vector<LogLine> failed = log_lines(*c_->bed, from, result_of("monitor", kDs), t.fault);
    if (!failed.empty())
        printf(
            "[ times    ] from the second crash: the monitor's failure %.3f s, stop asked %.3f s, "
            "done %.3f s on %s\n",
            secs(failed[0].at - t.fault), secs(stop[0].at - t.fault), secs(stopped[0].at - t.fault),
            node.c_str());
}

// Pacemaker sees the node leave and starts the group on a survivor; the
// node, back, reports the resource not running and starts nothing of it.
TEST_F(PacemakerGroup, PowerLossOfItsNodeMovesTheGroup) {
    const int from = from_;
    Times t;
    t.fault = wall_ns();
    ASSERT_TRUE(c_->bed->power_off(from));
    t.answers = wait_answer([from](int k) { return k != from; });
    ASSERT_NE(0, t.answers) << "the group did not move";
    print("power loss of the group's node", t);
    std::string why;
    int to = c_->online(&why);
    ASSERT_NE(0, to) << why;
    EXPECT_NE(from, to);
    ASSERT_NO_FATAL_FAILURE(expect_moved(from, to, t.fault));

    pid_t server = c_->servers->running_on(c_->node(to)).pid;
    int64_t back = wall_ns();
    ASSERT_TRUE(c_->bed->power_on(from));
    EXPECT_TRUE(eventually(
        [&] {
            std::string s = c_->status();
            return s.find("Online: [ tbnode1 tbnode2 tbnode3 ]") != std::string::npos;
        },
        60))
        << c_->node(from) << " did not rejoin:\n"
        << c_->status();
    EXPECT_TRUE(c_->settled());
    std::vector<LogLine> probe = log_lines(*c_->bed, from, result_of("probe", kDs), back);
    ASSERT_EQ(1u, probe.size()) << "probes of " << kDs << " on " << c_->node(from);
    EXPECT_NE(std::string::npos, probe[0].text.find(": not running")) << probe[0].text;
    EXPECT_EQ(std::vector<std::string>{}, operations(kDs, back));
    EXPECT_EQ(std::vector<std::string>{}, operations(kIp, back));
    EXPECT_EQ(to, c_->located());
    EXPECT_EQ(server, c_->servers->running_on(c_->node(to)).pid);
    EXPECT_TRUE(c_->answers(2));
}

}  // namespace
