// ocf:orvel:dirsrv as Pacemaker sees it: Pacemaker's own agent tester and
// configuration checker, and the agent's answers to the fault monitor's
// requests, on a real 389 instance.  The agent runs from an OCF_ROOT of the
// test's own, its state below the test's temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dirsrv.h"
#include "http_client.h"
#include "orch_fd.h"
#include "orch_test.h"
#include "store_lock.h"

namespace {

namespace fs = std::filesystem;

// A directory of the test's own that the user nobody may enter: ocf-tester
// runs the agent's meta-data as nobody.
class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/orvel-ocf-XXXXXX";
        if (mkdtemp(tmpl)) {
            path_ = tmpl;
            chmod(tmpl, 0755);
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

   private:
    std::string path_;
};

// PROG's path on this machine's PATH, or "" when it is not installed.
std::string which(const char *prog) {
    orchtest::RunResult r = orchtest::run({"/bin/sh", "-c", std::string("command -v ") + prog});
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.status == 0 ? r.out : "";
}

class OcfAgent : public ::testing::Test {
   protected:
    static void TearDownTestSuite() {
        delete ds_;
        ds_ = nullptr;
    }

    void SetUp() override {
        if (access(ORVEL_OCF_AGENT, X_OK) != 0)
            GTEST_SKIP() << ORVEL_OCF_AGENT << " is not built";
        ASSERT_FALSE(dir_.path().empty());
        ocf_root_ = dir_.path() + "/ocf";
        agent_ = ocf_root_ + "/resource.d/orvel/dirsrv";
        fs::create_directories(ocf_root_ + "/resource.d/orvel");
        fs::copy_file(ORVEL_OCF_AGENT, agent_);
        chmod(agent_.c_str(), 0755);
        for (const char *d : {"/ocf", "/ocf/resource.d", "/ocf/resource.d/orvel"})
            chmod((dir_.path() + d).c_str(), 0755);
        state_ = dir_.path() + "/state";
    }

    void TearDown() override {
        if (!agent_.empty() && ds_ && ds_->created())
            agent("stop");
        // What a test's own server left behind once its agent answered
        // (a server whose STOP hung, a tag's supervisor): a failed test must
        // not leave them to the next one.
        for (const std::string &state : states_) {
            for (int round = 0; round < 50; ++round) {
                std::vector<pid_t> pids = orchtest::started_under(state);
                if (pids.empty())
                    break;
                for (pid_t pid : pids)
                    kill(pid, SIGKILL);
                usleep(100 * 1000);
            }
        }
    }

    // The suite's instance, made by the first test that needs one: ctest
    // runs each test in a process of its own, and the others need none.
    void need_389() {
        if (!ds_ && skip_.empty()) {
            std::string why = orchtest::dirsrv_unavailable();
            if (!why.empty()) {
                skip_ = "389 Directory Server: " + why;
            } else {
                ds_ = new orchtest::Dirsrv("ocf");
                std::string err;
                if (!ds_->create(&err))
                    skip_ = "cannot make a 389 instance: " + err;
            }
        }
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }

    // The parameters of the resource on the suite's instance.
    std::vector<std::string> params() const {
        return {"confdir_list=" + ds_->server_root(),
                "port_list=" + std::to_string(ds_->port()) + "/tcp",
                "thorough_probe_interval=1",
                "probe_timeout=5",
                "retry_count=2",
                "retry_interval=60",
                "state_dir=" + state_};
    }

    std::vector<std::string> agent_env(const std::vector<std::string> &p) const {
        std::vector<std::string> env = {"OCF_ROOT=" + ocf_root_, "OCF_RESOURCE_INSTANCE=orvel-ds"};
        for (const auto &kv : p.empty() ? params() : p)
            env.push_back("OCF_RESKEY_" + kv);
        return env;
    }

    orchtest::RunResult agent(const std::string &action, const std::vector<std::string> &p = {}) {
        return orchtest::run({agent_, action}, agent_env(p));
    }

    // An action run as Pacemaker runs it, and how long it took.  The test
    // gives up on it (clockcap kills it with what it started in its group)
    // after LIMIT seconds, well past any time-out under test.
    struct Timed {
        orchtest::RunResult r;
        double secs = 0;
    };
    Timed timed(const std::string &action, const std::vector<std::string> &p, int limit) {
        auto t0 = std::chrono::steady_clock::now();
        Timed t;
        t.r = orchtest::run(
            {orchtest::bin("clockcap"), "-t", std::to_string(limit), agent_, action}, agent_env(p));
        t.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return t;
    }

    // A server root of the test's own below DIR and the parameters of a
    // resource on it, its state in DIR/state: its start-slapd writes its
    // pid to DIR/pid and runs ldapfix in MODE.  A server that IGNORES_TERM
    // outlives a SIGTERM: only SIGKILL ends its tag.
    std::vector<std::string> own_server(const std::string &dir, const std::string &mode,
                                        bool ignores_term) {
        int port = orchtest::free_loopback_port();
        std::string ldapfix = orchtest::sh_quoted(orchtest::bin("ldapfix")) + " -n -m " +
                              orchtest::sh_quoted(mode) + " -p " + std::to_string(port);
        std::string script = "#!/bin/sh\necho $$ > " + orchtest::sh_quoted(dir + "/pid") + "\n";
        script += ignores_term ? "trap '' TERM\n" + ldapfix + " &\nwhile :; do sleep 1; done\n"
                               : "exec " + ldapfix + "\n";
        orchtest::write_file(dir + "/ds/start-slapd", script);
        chmod((dir + "/ds/start-slapd").c_str(), 0755);
        states_.push_back(dir + "/state");
        return {"confdir_list=" + dir + "/ds", "port_list=" + std::to_string(port) + "/tcp",
                "thorough_probe_interval=1",   "probe_timeout=2",
                "retry_interval=60",           "state_dir=" + dir + "/state"};
    }

    // Makes the test's agent run the data service's programs from BASE,
    // links to the built ones, but for STOP: a program that never ends.
    // Its pid goes to BASE/stop.pid.
    void hang_stop(const std::string &base) {
        fs::create_directories(base);
        for (const auto &e : fs::directory_iterator(orchtest::bindir())) {
            std::string name = e.path().filename().string();
            if (name.rfind("orvel_", 0) == 0 && name != "orvel_svc_stop")
                fs::create_symlink(e.path(), base + "/" + name);
        }
        orchtest::write_file(base + "/orvel_svc_stop", "#!/bin/sh\necho $$ > " +
                                                           orchtest::sh_quoted(base + "/stop.pid") +
                                                           "\nexec sleep 600\n");
        chmod((base + "/orvel_svc_stop").c_str(), 0755);
        std::string text = orchtest::read_file(agent_);
        size_t at = text.find("\nbasedir='");
        ASSERT_NE(at, std::string::npos);
        size_t end = text.find('\'', at + strlen("\nbasedir='"));
        text.replace(at, end - at + 1, "\nbasedir=" + orchtest::sh_quoted(base));
        orchtest::write_file(agent_, text);
    }

    // The processes still running under STATE, one "pid command" a line.
    static std::string leftovers(const std::string &state) {
        std::string text;
        for (pid_t pid : orchtest::started_under(state)) {
            std::string cmd = orchtest::proc_file(pid, "cmdline");
            for (char &c : cmd)
                if (c == '\0')
                    c = ' ';
            text += std::to_string(pid) + " " + cmd + "\n";
        }
        return text;
    }

    static pid_t pid_in(const std::string &file) {
        return (pid_t)atoi(orchtest::read_file(file).c_str());
    }

    TempDir dir_;
    std::string ocf_root_, agent_, state_;
    std::vector<std::string> states_;
    static orchtest::Dirsrv *ds_;
    static std::string skip_;
};

orchtest::Dirsrv *OcfAgent::ds_ = nullptr;
std::string OcfAgent::skip_;

// The actions that need no server, and the codes Pacemaker acts on.
TEST_F(OcfAgent, ExitCodes) {
    struct Case {
        const char *action;
        std::vector<std::string> params;
        int status;
    } cases[] = {
        {"meta-data", {"state_dir=/nonexistent"}, 0},
        {"usage", {"state_dir=/nonexistent"}, 0},
        {"promote", {"state_dir=/nonexistent"}, 3},
        {"validate-all", {"state_dir=" + dir_.path() + "/v"}, 6},
        {"validate-all",
         {"confdir_list=/x", "retry_count=11", "state_dir=" + dir_.path() + "/v"},
         6},
        {"monitor", {"confdir_list=/x", "state_dir=" + dir_.path() + "/never"}, 7},
        {"stop", {"confdir_list=/x", "state_dir=" + dir_.path() + "/never"}, 0},
    };
    for (const Case &c : cases) {
        orchtest::RunResult r = agent(c.action, c.params);
        EXPECT_EQ(r.status, c.status)
            << c.action << " " << testing::PrintToString(c.params) << ": " << r.err;
    }
}

// Every property of the type that Pacemaker may set is a parameter with the
// registration's default.
TEST_F(OcfAgent, MetaDataCarriesTheRegistrationsDefaults) {
    orchtest::RunResult r = agent("meta-data", {"state_dir=/nonexistent"});
    ASSERT_EQ(r.status, 0);
    struct Case {
        const char *param;
        const char *content;
    } cases[] = {
        {"confdir_list", "<content type=\"string\" default=\"\"/>"},
        {"port_list", "<content type=\"string\" default=\"389/tcp\"/>"},
        {"retry_count", "<content type=\"integer\" default=\"2\"/>"},
        {"retry_interval", "<content type=\"integer\" default=\"300\"/>"},
        {"thorough_probe_interval", "<content type=\"integer\" default=\"60\"/>"},
        {"probe_timeout", "<content type=\"integer\" default=\"30\"/>"},
        {"monitor_retry_count", "<content type=\"integer\" default=\"4\"/>"},
    };
    for (const Case &c : cases) {
        size_t at = r.out.find("<parameter name=\"" + std::string(c.param) + "\"");
        ASSERT_NE(at, std::string::npos) << c.param;
        size_t end = r.out.find("</parameter>", at);
        EXPECT_NE(r.out.substr(at, end - at).find(c.content), std::string::npos)
            << c.param << ":\n"
            << r.out.substr(at, end - at);
    }
    EXPECT_NE(r.out.find("<parameter name=\"confdir_list\" required=\"1\""), std::string::npos);
}

TEST_F(OcfAgent, CrmVerifyAcceptsAConfiguration) {
    std::string crm_verify = which("crm_verify");
    if (crm_verify.empty())
        GTEST_SKIP() << "crm_verify (Debian's pacemaker-cli-utils) is not installed";
    std::string cib = dir_.path() + "/cib.xml";
    orchtest::write_file(
        cib,
        R"(<cib crm_feature_set="3.0.0" validate-with="pacemaker-3.0" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="options">
        <nvpair id="options-stonith-enabled" name="stonith-enabled" value="false"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources>
      <group id="ldap-rg">
        <meta_attributes id="ldap-rg-meta">
          <nvpair id="ldap-rg-stickiness" name="resource-stickiness" value="100"/>
        </meta_attributes>
        <primitive id="ldap-ip" class="ocf" provider="heartbeat" type="IPaddr2">
          <instance_attributes id="ldap-ip-params">
            <nvpair id="ldap-ip-ip" name="ip" value="192.0.2.10"/>
          </instance_attributes>
        </primitive>
        <primitive id="ldap-ds" class="ocf" provider="orvel" type="dirsrv">
          <instance_attributes id="ldap-ds-params">
            <nvpair id="ldap-ds-confdir" name="confdir_list" value="/srv/ds/slapd-prod"/>
            <nvpair id="ldap-ds-ports" name="port_list" value="389/tcp"/>
            <nvpair id="ldap-ds-retry-count" name="retry_count" value="2"/>
            <nvpair id="ldap-ds-retry-interval" name="retry_interval" value="300"/>
          </instance_attributes>
          <meta_attributes id="ldap-ds-meta">
            <nvpair id="ldap-ds-migration-threshold" name="migration-threshold" value="1"/>
            <nvpair id="ldap-ds-failure-timeout" name="failure-timeout" value="3600s"/>
          </meta_attributes>
          <operations>
            <op id="ldap-ds-monitor" name="monitor" interval="10s" timeout="20s"/>
            <op id="ldap-ds-start" name="start" interval="0" timeout="300s"/>
            <op id="ldap-ds-stop" name="stop" interval="0" timeout="300s"/>
          </operations>
        </primitive>
      </group>
    </resources>
    <constraints/>
  </configuration>
  <status/>
</cib>
)");
    orchtest::RunResult r = orchtest::run({crm_verify, "-V", "-x", cib}, {"OCF_ROOT=" + ocf_root_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // The checker is no rubber stamp: the same primitive without its
    // provider is refused.
    std::string text = orchtest::read_file(cib);
    size_t at = text.find(" provider=\"orvel\"");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, strlen(" provider=\"orvel\""));
    std::string bad = dir_.path() + "/bad.xml";
    orchtest::write_file(bad, text);
    EXPECT_NE(orchtest::run({crm_verify, "-x", bad}, {"OCF_ROOT=" + ocf_root_}).status, 0);
}

TEST_F(OcfAgent, OcfTesterPassesOnA389Instance) {
    std::string tester = which("ocf-tester");
    if (tester.empty())
        GTEST_SKIP() << "ocf-tester (Debian's resource-agents) is not installed";
    need_389();
    std::vector<std::string> argv = {tester, "-n", "orvel-ds"};
    for (const auto &kv : params()) {
        argv.push_back("-o");
        argv.push_back(kv);
    }
    argv.push_back(agent_);
    orchtest::RunResult r = orchtest::run(argv, {"OCF_ROOT=" + ocf_root_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(ds_->running()) << "the tester's last stop left the server running";
}

// The fault monitor's restart stays on this node and out of Pacemaker's
// sight; its give-over request is the failure of the next monitor.
TEST_F(OcfAgent, LocalRestartAndGiveOver) {
    need_389();
    // Whether the process monitor runs the fault monitor's tag (0) or not (1).
    auto monitor_tag = [&] {
        return orchtest::run(
                   {state_ + "/usr/cluster/bin/wardctl", "-q", "dirsrv-rg,dirsrv-rs,0.mon"},
                   {"ORCH_ROOT=" + state_})
            .status;
    };
    ASSERT_EQ(agent("start").status, 0);
    EXPECT_EQ(monitor_tag(), 0) << "start did not run the fault monitor";
    pid_t first = ds_->pid();
    ASSERT_GT(first, 0);
    std::string err;
    ASSERT_TRUE(ds_->kill_server(&err)) << err;
    // Pacemaker's monitors while the process monitor restarts the server
    // must not count a failure.
    std::vector<int> seen;
    ASSERT_TRUE(orchtest::eventually(
        [&] {
            int rc = agent("monitor").status;
            if (rc != 0)
                seen.push_back(rc);
            return ds_->pid() > 0 && ds_->pid() != first;
        },
        60))
        << "the process monitor did not restart the server";
    EXPECT_TRUE(seen.empty()) << "monitor answered " << testing::PrintToString(seen)
                              << " during the local restart";
    EXPECT_TRUE(ds_->wait_ready(&err)) << err;
    EXPECT_EQ(agent("monitor").status, 0);

    // The fault monitor's requests: a restart of its own is granted, a
    // restart by the manager and a request for another group are refused
    // (placement is Pacemaker's), and only the give-over fails the monitor.
    auto ask = [&](const char *tag, const char *group) {
        return orchtest::run(
                   {ORVEL_OCF_ASK, tag, group, "dirsrv-rs"},
                   {"ORCH_ROOT=" + state_, "ORCH_STORE=" + state_ + "/var/cluster/orch/ccr.db"})
            .status;
    };
    EXPECT_EQ(ask("CHECK_RESTART", "dirsrv-rg"), 0);
    EXPECT_NE(ask("RESTART", "dirsrv-rg"), 0);
    EXPECT_NE(ask("GIVEOVER", "other-rg"), 0);
    EXPECT_EQ(agent("monitor").status, 0);
    ASSERT_EQ(ask("GIVEOVER", "dirsrv-rg"), 0);
    EXPECT_EQ(agent("monitor").status, 1);
    ASSERT_EQ(agent("stop").status, 0);
    EXPECT_FALSE(ds_->running());
    EXPECT_EQ(monitor_tag(), 1) << "stop left the fault monitor running";
    EXPECT_EQ(agent("monitor").status, 7);
}

// Pacemaker ends a start at its operation's time-out whatever the
// resource's start_timeout says: the agent must have given up, and stopped
// what it started, before then.  The server takes connections and never
// answers, so START would wait for it for ever.
TEST_F(OcfAgent, StartThatRunsOutOfTimeLeavesNothingRunning) {
    std::string dir = dir_.path() + "/silent";
    std::vector<std::string> p = own_server(dir, "silent", false);
    p.push_back("CRM_meta_timeout=7000");
    Timed t = timed("start", p, 20);
    EXPECT_EQ(t.r.status, 1) << t.r.err;
    EXPECT_LT(t.secs, 7.0) << "start outlived its operation's time-out:\n" << t.r.err;
    EXPECT_GT(pid_in(dir + "/pid"), 0) << "START never ran the server";
    EXPECT_EQ(leftovers(dir + "/state"), "") << "start left these running";
    EXPECT_NE(
        t.r.err.find("start_timeout (300 s) is longer than the start operation's time-out (7 s)"),
        std::string::npos)
        << t.r.err;
    EXPECT_EQ(agent("monitor", p).status, 7);
}

// A stop within its operation's time-out: a server that only SIGKILL ends
// is killed in time although stop_timeout would let it have its SIGTERM
// for 240 s, and a STOP that hangs is ended, with a failure for Pacemaker
// to fence on.
TEST_F(OcfAgent, StopWithinTheOperationsTimeOut) {
    struct Case {
        const char *what;
        bool ignores_term, stop_hangs;
        int status;
        int timeout_ms;
    } cases[] = {
        // Room for the agent's own steps before STOP (two orchadm runs and
        // MONITOR_STOP, slow under the sanitizers) and for STOP's SIGKILL.
        {"a server that outlives SIGTERM", true, false, 0, 6000},
        {"a STOP that hangs", false, true, 1, 4000},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = dir_.path() + "/stop" + std::to_string(n++);
        fs::copy_file(ORVEL_OCF_AGENT, agent_, fs::copy_options::overwrite_existing);
        if (c.stop_hangs)
            hang_stop(dir + "/base");
        std::vector<std::string> p = own_server(dir, "healthy", c.ignores_term);
        // START's pause before its first probe (2% of it, 1 s) lets the
        // server listen first; a probe that comes too early costs 3 s.
        p.push_back("start_timeout=50");
        // Started as ocf-tester or a hand run does, with no time-out of
        // Pacemaker's.
        ASSERT_EQ(agent("start", p).status, 0) << agent("start", p).err;
        p.push_back("CRM_meta_timeout=" + std::to_string(c.timeout_ms));
        Timed t = timed("stop", p, 20);
        EXPECT_EQ(t.r.status, c.status) << t.r.err;
        EXPECT_LT(t.secs, c.timeout_ms / 1000.0) << "stop outlived its operation's time-out:\n"
                                                 << t.r.err;
        if (c.stop_hangs) {
            pid_t stop = pid_in(dir + "/base/stop.pid");
            EXPECT_GT(stop, 0) << "STOP never ran";
            EXPECT_FALSE(orchtest::alive(stop)) << "the hung STOP was left running";
        } else {
            EXPECT_EQ(leftovers(dir + "/state"), "") << "stop left these running";
        }
    }
}

// orvel_ocf_rgm is an orphan of the start's shell, which the node's init
// may reap seconds after it ended: the stop takes it for ended once it is
// a zombie.  The test reaps the orphans of its agent itself, and only after
// the stop.
TEST_F(OcfAgent, StopDoesNotWaitForOrvelOcfRgmToBeReaped) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Reap {
        ~Reap() {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } reap;
    std::string dir = dir_.path() + "/reap";
    std::vector<std::string> p = own_server(dir, "healthy", false);
    p.push_back("start_timeout=50");
    ASSERT_EQ(agent("start", p).status, 0);
    pid_t rgm = pid_in(dir + "/state/var/run/orch/rgm.pid");
    ASSERT_GT(rgm, 0);
    ASSERT_NE(
        orchtest::proc_file(rgm, "status").find("\nPPid:\t" + std::to_string(getpid()) + "\n"),
        std::string::npos)
        << "orvel_ocf_rgm is not the test's orphan";
    Timed t = timed("stop", p, 20);
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    EXPECT_FALSE(orchtest::alive(rgm));
    // Its SIGKILL comes 5 s after the SIGTERM: a stop that waited for the
    // zombie took that long.
    EXPECT_LT(t.secs, 4.0) << "stop waited for orvel_ocf_rgm's zombie";
    EXPECT_EQ(leftovers(dir + "/state"), "") << "stop left these running";
}

// The resource's own time-outs longer than the operation's are worth a
// warning and nothing more: the agent holds its methods to the operation.
TEST_F(OcfAgent, TimeOutsLongerThanTheOperationWarn) {
    struct Case {
        std::vector<std::string> params;
        std::vector<std::string> warned, not_warned;
    } cases[] = {
        {{"CRM_meta_timeout=30000", "stop_timeout=30"},
         {"start_timeout (300 s) is longer than the validate-all operation's time-out (30 s)"},
         {"stop_timeout"}},
        {{"CRM_meta_timeout=20500", "start_timeout=20", "stop_timeout=45"},
         {"stop_timeout (45 s) is longer than the validate-all operation's time-out (20.5 s)"},
         {"start_timeout"}},
        {{"CRM_meta_timeout=20000", "start_timeout=20", "stop_timeout=20"},
         {},
         {"start_timeout", "stop_timeout"}},
        {{}, {}, {"start_timeout", "stop_timeout"}},
    };
    std::vector<std::string> base = own_server(dir_.path() + "/warn", "healthy", false);
    for (const Case &c : cases) {
        std::vector<std::string> p = base;
        p.insert(p.end(), c.params.begin(), c.params.end());
        orchtest::RunResult r = agent("validate-all", p);
        SCOPED_TRACE(testing::PrintToString(c.params) + ":\n" + r.err);
        EXPECT_EQ(r.status, 0);
        for (const std::string &w : c.warned)
            EXPECT_NE(r.err.find(w), std::string::npos) << w;
        for (const std::string &w : c.not_warned)
            EXPECT_EQ(r.err.find(w), std::string::npos) << w;
    }
}

// orvel_ocf_rgm ends at once on SIGTERM or SIGINT, whatever it is doing:
// the agent's stop waits for it, and Pacemaker's move of the group waits
// for the stop.
TEST(OcfRgm, EndsAtOnceOnASignal) {
    orchtest::TempRoot root;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    ASSERT_EQ(orchtest::run({orchtest::bin("orchadm"), "init"}).status, 0);
    ASSERT_EQ(orchtest::run({orchtest::bin("orchadm"), "group", "create", "dirsrv-rg", "-p",
                             std::string("Nodelist=") + host})
                  .status,
              0);
    std::string sock = root.at("/var/run/orch/orchd.sock");
    std::string flag = root.at("/var/run/orch/giveover");
    std::string prog = orchtest::bin("orvel_ocf_rgm");

    // What the test does to it once it listens, before the signal.
    enum class Before { kListening, kIdle, kRequest, kSilentClient, kLockedStore };
    struct Case {
        const char *what;
        Before before;
        int signo;
    } cases[] = {
        {"as soon as it listens", Before::kListening, SIGTERM},
        {"idle", Before::kIdle, SIGINT},
        {"right after an answer", Before::kRequest, SIGTERM},
        {"while a client is yet to send its request", Before::kSilentClient, SIGTERM},
        {"while its heartbeat waits for the store's lock", Before::kLockedStore, SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // What a case that failed left behind must not pass for this one's.
        unlink(sock.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // As the agent's shell starts it, in the background.
            signal(SIGINT, SIG_IGN);
            execl(prog.c_str(), prog.c_str(), host, "dirsrv-rg", flag.c_str(), (char *)nullptr);
            _exit(127);
        }
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } child{pid};
        ASSERT_TRUE(orchtest::eventually(
            [&] {
                struct stat st;
                return stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            },
            10))
            << "it never listened";

        orch::Fd client;
        std::unique_ptr<orchtest::StoreLock> lock;
        if (c.before == Before::kIdle)
            usleep(300 * 1000);  // into its wait for requests
        if (c.before == Before::kRequest) {
            EXPECT_EQ(
                orchtest::run({ORVEL_OCF_ASK, "CHECK_RESTART", "dirsrv-rg", "dirsrv-rs"}).status,
                0);
        }
        if (c.before == Before::kSilentClient) {
            client = orch::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
            ASSERT_EQ(connect(client.get(), (struct sockaddr *)&sa, sizeof sa), 0);
            usleep(300 * 1000);  // accepted, and waiting for its line
        }
        if (c.before == Before::kLockedStore) {
            lock = std::make_unique<orchtest::StoreLock>(root.store());
            ASSERT_TRUE(lock->held()) << lock->error();
            // Past its next renewal of the heartbeat, which now waits.
            usleep(1500 * 1000);
        }

        ASSERT_EQ(kill(pid, c.signo), 0);
        auto t0 = std::chrono::steady_clock::now();
        int status = 0;
        pid_t got = 0;
        double secs = 0;
        for (int i = 0; i < 5000 && got == 0 && secs < 10; ++i) {
            got = waitpid(pid, &status, WNOHANG);
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (got == 0)
                usleep(2000);
        }
        lock.reset();
        if (got != pid) {
            ADD_FAILURE() << "it outlived the signal by 10 s";
            continue;
        }
        child.pid = -1;
        // Half its old round of a second: room for a loaded machine and the
        // sanitizers, none for a signal seen only at the next round.
        EXPECT_LT(secs, 0.5) << "it ended " << secs << " s after the signal";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_NE(access(sock.c_str(), F_OK), 0) << "it left its socket behind";
    }
}

}  // namespace
