// ocf:orvel:dirsrv as Pacemaker sees it: Pacemaker's own agent tester and
// configuration checker, and the agent's answers to the fault monitor's
// requests, on a real 389 instance.  The agent runs from an OCF_ROOT of the
// test's own, its state below the test's temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dirsrv.h"
#include "orch_test.h"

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

    orchtest::RunResult agent(const std::string &action, const std::vector<std::string> &p = {}) {
        std::vector<std::string> env = {"OCF_ROOT=" + ocf_root_, "OCF_RESOURCE_INSTANCE=orvel-ds"};
        for (const auto &kv : p.empty() ? params() : p)
            env.push_back("OCF_RESKEY_" + kv);
        return orchtest::run({agent_, action}, env);
    }

    TempDir dir_;
    std::string ocf_root_, agent_, state_;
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

}  // namespace
