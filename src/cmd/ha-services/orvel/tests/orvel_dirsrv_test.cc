// The health probe and the lifecycle against a real 389 Directory Server
// instance, made once for the whole binary: the probe while it runs, while
// it is stopped with SIGSTOP and after it is killed; its own start-slapd
// started, awaited and stopped under the real process monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "dirsrv.h"
#include "lifecycle_fixture.h"
#include "log_capture.h"
#include "orch_test.h"
#include "orvel.h"

using agttest::LogCapture;
using orchtest::Dirsrv;
using orveltest::eventually;

namespace {

constexpr int kTimeout = 3;  // Probe_timeout of the probes here, seconds

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Dirsrv389 : public orveltest::Lifecycle {
   protected:
    static void SetUpTestSuite() {
        if (!orchtest::dirsrv_unavailable().empty())
            return;
        ds_ = new Dirsrv("orvel");
        created_ = ds_->create(&create_err_);
    }
    static void TearDownTestSuite() {
        delete ds_;
        ds_ = nullptr;
    }
    void SetUp() override {
        std::string why = orchtest::dirsrv_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(created_) << create_err_;
        Lifecycle::SetUp();
    }
    void TearDown() override {
        svc_probe_release();
        Lifecycle::TearDown();
    }

    float probe(int timeout = kTimeout) {
        return svc_probe(inet_addr("127.0.0.1"), ds_->port(), 0, timeout, table_, 1);
    }

    static Dirsrv *ds_;
    static bool created_;
    static std::string create_err_;
};

Dirsrv *Dirsrv389::ds_ = nullptr;
bool Dirsrv389::created_ = false;
std::string Dirsrv389::create_err_;

TEST_F(Dirsrv389, ProbeFollowsTheServer) {
    make(ds_->server_root(), "127.0.0.1", ds_->port());
    std::string err;
    ASSERT_TRUE(ds_->start(&err)) << err;

    // Running: healthy, probe after probe, on a kept or renewed connection.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(probe(), ORVEL_PROBE_OK) << i;

    // Stopped: it takes connections but answers nothing; the probe gives
    // up within its time-out.
    pid_t pid = ds_->pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(orchtest::stop_process(pid));
    for (int i = 0; i < 2; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        float score = probe();
        EXPECT_NE(score, ORVEL_PROBE_OK) << i;
        EXPECT_LE(seconds_since(t0), kTimeout + 1.0) << i;
    }
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(ds_->wait_ready(&err)) << err;
    EXPECT_TRUE(eventually([&] { return probe() == ORVEL_PROBE_OK; }, 60));

    // Killed: nothing listens any more.
    ASSERT_TRUE(ds_->kill_server(&err)) << err;
    LogCapture log;
    EXPECT_EQ(probe(), ORVEL_PROBE_FAILED);
    EXPECT_EQ(svc_probe_connected(), 0);
    EXPECT_EQ(log.texts_at(LOG_ERR).size(), 1u) << ::testing::PrintToString(log.texts());
}

TEST_F(Dirsrv389, StartWaitAndStopUnderTheProcessMonitor) {
    std::string err;
    ASSERT_TRUE(ds_->stop(&err)) << err;
    make(ds_->server_root(), "127.0.0.1", ds_->port());
    // Time for the server's orderly shutdown.
    adm({"resource", "set", "ldap-rs", "-p", "STOP_TIMEOUT=120"});
    ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);

    ASSERT_EQ(svc_start(table_), 0);
    EXPECT_EQ(status(), (Status{RMX_STATUS_OK, "Completed successfully."}));
    EXPECT_EQ(svc_wait(table_), 0);
    EXPECT_TRUE(ds_->running());
    EXPECT_TRUE(running(kSvcTag));
    EXPECT_EQ(probe(), ORVEL_PROBE_OK);
    svc_probe_release();

    EXPECT_EQ(svc_stop(table_), 0);
    EXPECT_EQ(status(), (Status{RMX_STATUS_OFFLINE, "Successfully stopped Directory Server."}));
    EXPECT_FALSE(running(kSvcTag));
    EXPECT_TRUE(eventually([&] { return !ds_->running(); }, 60));
}

}  // namespace
