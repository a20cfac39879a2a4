// The callback method programs as the framework runs them: their exit
// statuses, what they leave running and the resource status they report.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvel_node.h"

namespace {

using orveltest::line;
using orveltest::line_prefix;
using orveltest::Syslog;

// Each test gets a node of its own with one ldapfix server and the resource that points at it. The
// server is only prepared here and runs once START has been called.
class Methods : public orveltest::OrvelNode {
   protected:
    void SetUp() override {
        OrvelNode::SetUp();
        // A skip or fatal failure in the base SetUp() returns only from that function, so it has
        // to be looked for here. After an early skip there is no root to put the server under.
        if (IsSkipped() || HasFatalFailure())
            return;
        server_ = std::make_unique<orveltest::LdapfixServer>(root().at("/srv/slapd-m"));
        ASSERT_NO_FATAL_FAILURE(make_resource(*server_));
    }

    // Runs START and expects it to succeed with the server answering.
    void start() {
        // START returns only after a full probe pass, so the server can be asked for an answer at
        // once, without polling.
        orchtest::RunResult r = method("orvel_svc_start");
        ASSERT_EQ(r.status, 0) << r.err << orveltest::dump(log_mark());
        ASSERT_TRUE(server_->answers());
    }

    std::string script() const { return server_->server_root() + "/start-slapd"; }

    std::unique_ptr<orveltest::LdapfixServer> server_;
};

// The option -G ends the command line without its value. Each program must refuse that, log an
// error under its own name and start nothing.
TEST_F(Methods, TooFewWordsExitOneAfterTheUsage) {
    struct Case {
        const char *program;
        int exit_status;
    };
    // The fault monitor has one failure status for its start-up.
    const std::vector<Case> cases = {
        {"orvel_svc_start", 1},     {"orvel_svc_stop", 1},      {"orvel_validate", 1},
        {"orvel_monitor_check", 1}, {"orvel_monitor_start", 1}, {"orvel_monitor_stop", 1},
        {"orvel_update", 1},        {"orvel_probe", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        size_t mark = Syslog::mark();
        // Run directly, because method() would supply the group name that this test leaves out.
        orchtest::RunResult r =
            orchtest::run({basedir() + "/" + c.program, "-R", kResource, "-T", kType, "-G"});
        EXPECT_EQ(r.status, c.exit_status) << r.err;
        EXPECT_TRUE(Syslog::wait_for(
            [&](const orveltest::SysLine &l) {
                return l.priority == LOG_ERR && l.ident.find(c.program) != std::string::npos;
            },
            10, mark))
            << "no usage message\n"
            << orveltest::dump(mark);
    }
    EXPECT_TRUE(tags().empty());
}

// Runs VALIDATE and MONITOR_CHECK over the same resource, changing either the proposed properties
// or the mode of the start script. MONITOR_CHECK is also held to the result it reports in the log.
// A result of -1 shows as 255, since an exit status keeps only the low eight bits.
TEST_F(Methods, ValidateAndMonitorCheckJudgeTheConfiguration) {
    const std::string missing = root().at("/srv/nowhere");
    struct Case {
        const char *name;
        const char *program;
        std::vector<std::string> extra;
        // Set afresh for each row, so that no row inherits the 0644 of an earlier one.
        mode_t script_mode;
        int exit_status;
        std::string logged;  // a line at LOG_ERR, or at LOG_DEBUG for MONITOR_CHECK's report
    };
    const std::vector<Case> cases = {
        {"good", "orvel_validate", {}, 0755, 0, ""},
        {"good proposed change", "orvel_validate", {"-u", "-x", "Probe_timeout=5"}, 0755, 0, ""},
        {"proposed server root without a start script",
         "orvel_validate",
         {"-u", "-x", "Confdir_list=" + missing},
         0755,
         255,
         "Cannot access start script " + missing + "/start-slapd: No such file or directory"},
        {"proposed probe interval too long for the retry window",
         "orvel_validate",
         {"-u", "-r", "Thorough_probe_interval=200"},
         0755,
         255,
         "Invalid probe values."},
        {"start script not executable",
         "orvel_validate",
         {},
         0644,
         255,
         "Incorrect permissions set for " + script() + "."},
        {"good",
         "orvel_monitor_check",
         {},
         0755,
         0,
         "<orvel_monitor_check> for resource <ldap-rs> was called and returned <0>."},
        {"start script not executable",
         "orvel_monitor_check",
         {},
         0644,
         255,
         "<orvel_monitor_check> for resource <ldap-rs> was called and returned <-1>."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + ": " + c.name);
        ASSERT_EQ(chmod(script().c_str(), c.script_mode), 0);
        size_t mark = Syslog::mark();
        orchtest::RunResult r = method(c.program, c.extra);
        EXPECT_EQ(r.status, c.exit_status) << r.err << orveltest::dump(mark);
        if (!c.logged.empty()) {
            EXPECT_TRUE(Syslog::wait_for(line(c.program, -1, c.logged), 10, mark))
                << orveltest::dump(mark);
        }
    }
    // Checks change nothing.
    EXPECT_TRUE(tags().empty());
    EXPECT_EQ(server_->pid(), -1);
}

TEST_F(Methods, StartWhoseValidationFailsExitsTwoAndStartsNothing) {
    ASSERT_EQ(chmod(script().c_str(), 0644), 0);
    orchtest::RunResult r = method("orvel_svc_start");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_svc_start", LOG_ERR, "Failed to validate configuration."), 10, log_mark()))
        << orveltest::dump(log_mark());
    // The 2 here is the faulted status in the store, a different thing from the exit status of 2
    // above.
    EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to validate configuration.")));
    EXPECT_TRUE(tags().empty());
    EXPECT_EQ(server_->pid(), -1);
}

// Follows one resource through START, a refused second START and two STOPs. START must publish the
// online status first, then stay in its wait for as long as the server answers with an error, and
// end with 0 once the server is healthy.
TEST_F(Methods, StartExitsOnlyAfterAFullProbePass) {
    // The server comes up refusing its monitor searches (unavailable, 52).
    server_->set_start_mode("code=52");
    size_t mark = Syslog::mark();
    // START blocks in its wait, so it runs in a child while the test watches the log and changes
    // the server's mode.
    fmtest::Child start([&] {
        std::string prog = basedir() + "/orvel_svc_start";
        execl(prog.c_str(), prog.c_str(), "-R", kResource, "-T", kType, "-G", kGroup, nullptr);
        // Reached only when execl fails, as a successful exec does not return.
        return 127;
    });
    // Online as soon as the process monitor runs it, before the wait.
    ASSERT_TRUE(
        Syslog::wait_for(line("orvel_svc_start", LOG_INFO, "Completed successfully."), 30, mark))
        << orveltest::dump(mark);
    EXPECT_EQ(status(), std::make_pair(0, std::string("Completed successfully.")));
    EXPECT_TRUE(tag_runs(svc_tag()));
    // Every failed probe of the wait is logged, and the wait goes on.
    ASSERT_TRUE(Syslog::wait_for(
        line_prefix("orvel_svc_start", LOG_ERR, "Unsuccessful probe of 127.0.0.1 port "), 30, mark))
        << orveltest::dump(mark);
    ASSERT_TRUE(Syslog::wait_for(
        line("orvel_svc_start", LOG_DEBUG, "Done with svc_start, calling svc_wait."), 1, mark));
    // Leaves START time to end wrongly, should it take a server that runs but refuses searches for
    // a ready one.
    sleep(4);
    EXPECT_EQ(start.wait(0), -1) << "START ended while its probes failed";

    // Sent through the control fifo to the running server; set_start_mode() would touch only the
    // next start.
    server_->set_mode("healthy");
    EXPECT_EQ(start.wait(30), 0) << orveltest::dump(mark);
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_svc_start", LOG_DEBUG, "Done with svc_wait which returned <0>."), 10, mark));
    EXPECT_TRUE(server_->answers());

    // The process monitor will not start the tag twice: START fails.
    mark = Syslog::mark();
    // The server of the first START is still up, so its tag is taken and the start is refused with
    // -1, seen as 255.
    orchtest::RunResult again = method("orvel_svc_start");
    EXPECT_EQ(again.status, 255);
    EXPECT_TRUE(
        Syslog::wait_for(line("orvel_svc_start", LOG_ERR, "Resource is already online."), 10, mark))
        << orveltest::dump(mark);

    // STOP ends it and reports the resource offline.
    mark = Syslog::mark();
    orchtest::RunResult stop = method("orvel_svc_stop");
    EXPECT_EQ(stop.status, 0) << orveltest::dump(mark);
    EXPECT_FALSE(tag_runs(svc_tag()));
    // Polled, since the process may outlast its tag by a moment.
    EXPECT_TRUE(fmtest::eventually([&] { return server_->pid() == -1; }, 10));
    EXPECT_EQ(status(), std::make_pair(1, std::string("Successfully stopped Directory Server.")));
    // Stopping what is not running is no failure.
    EXPECT_EQ(method("orvel_svc_stop").status, 0);
}

// A STOP that the process monitor refuses must say so: exit 255, a faulted status, and the same
// server process still answering.
TEST_F(Methods, StopThatCannotStopTheServerExits255) {
    ASSERT_NO_FATAL_FAILURE(start());
    pid_t pid = server_->pid();
    ASSERT_GT(pid, 0);
    // Only -s is refused; other options still reach the real wardctl.
    break_wardctl({"-s"});
    size_t mark = Syslog::mark();
    orchtest::RunResult r = method("orvel_svc_stop");
    EXPECT_EQ(r.status, 255) << orveltest::dump(mark);
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_svc_stop", LOG_ERR, "Failed to stop Directory Server."), 10, mark))
        << orveltest::dump(mark);
    EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to stop Directory Server.")));
    EXPECT_EQ(server_->pid(), pid);
    EXPECT_TRUE(server_->answers());
}

// The fault monitor has a tag of its own, apart from the server's. The test starts it, tries a
// second start, stops it with the server left running, and last makes a stop fail.
TEST_F(Methods, MonitorStartAndStop) {
    ASSERT_NO_FATAL_FAILURE(start());
    orchtest::RunResult r = method("orvel_monitor_start");
    EXPECT_EQ(r.status, 0) << orveltest::dump(log_mark());
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_monitor_start", LOG_INFO, "Started the fault monitor."), 10, log_mark()));
    ASSERT_TRUE(tag_runs(mon_tag()));
    // The fault monitor, from the type's RT_basedir, for this resource.
    orchtest::RunResult list = wardctl({"-l", mon_tag()});
    // The tag's listing shows the command it runs, which must be the probe program under the base
    // directory with the three resource options.
    EXPECT_NE(list.out.find(basedir() + "/orvel_probe -R ldap-rs -T ZELT.orvel -G ldap-rg"),
              std::string::npos)
        << list.out;
    // The fault monitor probes the server once a second.
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_probe", LOG_DEBUG,
             "Performing non-secure probe of port " + std::to_string(server_->port()) + "."),
        30, log_mark()))
        << orveltest::dump(log_mark());

    // A new mark keeps lines of the first start from answering for the second.
    size_t mark = Syslog::mark();
    EXPECT_EQ(method("orvel_monitor_start").status, 255);
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_monitor_start", LOG_ERR, "Fault monitor is already running."), 10, mark));

    mark = Syslog::mark();
    EXPECT_EQ(method("orvel_monitor_stop").status, 0);
    EXPECT_TRUE(Syslog::wait_for(line("orvel_monitor_stop", LOG_INFO, "Stopped the fault monitor."),
                                 10, mark));
    EXPECT_FALSE(tag_runs(mon_tag()));
    // The server is left alone.
    EXPECT_TRUE(tag_runs(svc_tag()));

    ASSERT_EQ(method("orvel_monitor_start").status, 0);
    break_wardctl({"-s"});
    mark = Syslog::mark();
    EXPECT_EQ(method("orvel_monitor_stop").status, 255);
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_monitor_stop", LOG_ERR, "Failed to stop fault monitor."), 10, mark))
        << orveltest::dump(mark);
    // tag_runs() asks the real wardctl, so the broken one does not affect the answer.
    EXPECT_TRUE(tag_runs(mon_tag()));
}

// UPDATE is tried three ways: a restart that works, one whose start is refused, and one with
// monitoring switched off. The steps build on each other, the last beginning with no fault monitor
// running.
TEST_F(Methods, UpdateRestartsTheFaultMonitor) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(method("orvel_monitor_start").status, 0);
    // Kept to tell a restart from a monitor left alone: the tag is the same in both cases, the pid
    // is not.
    std::vector<pid_t> before = tag_pids(mon_tag());
    ASSERT_EQ(before.size(), 1u);

    size_t mark = Syslog::mark();
    orchtest::RunResult r = method("orvel_update");
    EXPECT_EQ(r.status, 0) << orveltest::dump(mark);
    EXPECT_TRUE(
        Syslog::wait_for(line("orvel_update", LOG_INFO, "Completed successfully."), 10, mark));
    std::vector<pid_t> after = tag_pids(mon_tag());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
    EXPECT_NE(kill(before[0], 0), 0) << "the old fault monitor still runs";

    // A process monitor that cannot start it again: exit 1.
    break_wardctl({"-c"});
    mark = Syslog::mark();
    // Stopping still works, as only -c is refused, so the old fault monitor is already gone when
    // UPDATE fails.
    EXPECT_EQ(method("orvel_update").status, 1);
    EXPECT_TRUE(Syslog::wait_for(line("orvel_update", LOG_ERR, "Failed to restart fault monitor."),
                                 10, mark))
        << orveltest::dump(mark);
    EXPECT_FALSE(tag_runs(mon_tag()));

    // Monitoring switched off: nothing to restart, and that is success.
    adm({"resource", "unmonitor", kResource});
    mark = Syslog::mark();
    // wardctl still refuses -c here, so a 0 also shows that no start was tried.
    EXPECT_EQ(method("orvel_update").status, 0);
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_update", LOG_INFO, "Cannot restart monitor: Monitor is not enabled."), 10,
        mark));
    EXPECT_TRUE(
        Syslog::wait_for(line("orvel_update", LOG_INFO, "Completed successfully."), 10, mark));
    EXPECT_FALSE(tag_runs(mon_tag()));
}

// The probe program is run directly, not under the process monitor. With no address to probe it
// must end with 255 instead of running on.
TEST_F(Methods, FaultMonitorWithoutANetworkAddressEnds) {
    adm({"resource", "delete", "lh"});
    size_t mark = Syslog::mark();
    orchtest::RunResult r = method("orvel_probe");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Syslog::wait_for(
        line("orvel_probe", LOG_ERR, "No LogicalHostname resource in resource group."), 10, mark))
        << orveltest::dump(mark);
}

}  // namespace
