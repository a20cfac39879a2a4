// The fault monitor's acting operations against a real cluster store, a
// stand-in resource group manager answering control requests, and the real
// clockcap running stand-in STOP and START methods.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fm_test_support.h"
#include "libdsutil.h"
#include "log_capture.h"

using agttest::LogCapture;
using fmtest::ControlResponder;
using fmtest::StoreNode;

namespace {

// The time the fault monitor sees. Tests move it by hand, so the age of a probe record depends on
// the steps and not on how long the test takes.
uint32_t fake_now = 2000000;
// A plain function, because agt_fm_set_clock takes a function pointer.
uint32_t fake_clock() {
    return fake_now;
}

using Messages = std::vector<std::pair<int, std::string>>;

// What the toolkit logged, debug lines left out.
Messages messages(const LogCapture &log) {
    // Pairs of priority and text in the order they were logged, so a comparison checks level,
    // wording and sequence together.
    Messages out;
    for (const auto &l : log.lines())
        if (l.priority != LOG_DEBUG)
            out.emplace_back(l.priority, l.text);
    return out;
}

// Writes a stand-in method program NAME into DIR: it logs its name and
// arguments (separated by \037) to LOG and exits with the number in
// CTL/NAME.exit (0 without the file), after sleeping CTL/NAME.sleep seconds
// when that file exists.
void write_method(const std::string &dir, const std::string &name, const std::string &log,
                  const std::string &ctl) {
    // The run is logged before the sleep, so a method that is stopped for running too long still
    // leaves its line. STOP and START append to one log, which is how the tests see their order.
    // ctl is a path prefix: the script adds .sleep or .exit to it. The paths are quoted by sq
    // because some tests use directories with shell characters.
    fmtest::write_script(dir + "/" + name,
                         "log=" + fmtest::sq(log) + "; ctl=" + fmtest::sq(ctl + "/" + name) + "\n" +
                             "{ printf '%s' '" + name +
                             "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
                             "printf '\\n'; } >> \"$log\"\n"
                             "if [ -f \"$ctl.sleep\" ]; then sleep \"$(cat \"$ctl.sleep\")\"; fi\n"
                             "if [ -f \"$ctl.exit\" ]; then exit \"$(cat \"$ctl.exit\")\"; fi\n"
                             "exit 0\n");
}

// Each run of a stand-in method: its name, then its arguments.
std::vector<std::vector<std::string>> method_runs(const std::string &log) {
    // One line is one run, and \037 separates the words, so an argument with spaces comes back in
    // one piece. When no method ran there is no log file, and the tests count on an empty list
    // then.
    std::vector<std::vector<std::string>> out;
    for (const std::string &line : fmtest::split(orchtest::read_file(log), '\n'))
        out.push_back(fmtest::split(line, '\037'));
    return out;
}

// What both methods are given after their name, in this order; the tests compare whole runs
// against it.
const std::vector<std::string> kArgs = {"-R", "ldap-rs", "-T", "ZELT.orvel", "-G", "ldap-rg"};
std::vector<std::string> run_of(const std::string &method) {
    std::vector<std::string> r = {method};
    r.insert(r.end(), kArgs.begin(), kArgs.end());
    return r;
}

class FmAct : public ::testing::Test {
   protected:
    // Brings up the store, the methods, the control responder and the loaded property table, in
    // that order, and then puts in the test clock. The history h_ is not opened here: tests that
    // need one call agt_fm_init themselves, and others rely on it being null.
    void SetUp() override {
        if (access(orchtest::bin("orchadm").c_str(), X_OK) != 0 ||
            access(orchtest::bin("clockcap").c_str(), X_OK) != 0)
            GTEST_SKIP() << "orchadm or clockcap is not built";
        // The two limits differ, so the -t value in a logged command line shows which of them was
        // used.
        node_ = std::make_unique<StoreNode>(
            std::vector<std::string>{"-p", "STOP_TIMEOUT=7", "-p", "START_TIMEOUT=9"});
        // A fatal failure inside the constructor does not leave this function, so it is asked for
        // here before node_ is used.
        if (HasFatalFailure())
            return;
        log_ = node_->root().at("/tmp/methods.log");
        ctl_ = node_->root().at("/tmp/ctl");
        std::filesystem::create_directories(ctl_);
        for (const char *m : {"orvel_svc_stop", "orvel_svc_start"})
            write_method(node_->basedir(), m, log_, ctl_);
        rmx_ = std::make_unique<ControlResponder>(node_->root());
        // The arguments are kept in argvs_ and not in a local, so they outlive the table made from
        // them: the fixture's members are destroyed only after TearDown has released the table.
        fmtest::Argv *a = argvs_
                              .emplace_back(std::make_unique<fmtest::Argv>(std::vector<std::string>{
                                  node_->basedir() + "/orvel_probe", "-R", "ldap-rs", "-T",
                                  "ZELT.orvel", "-G", "ldap-rg"}))
                              .get();
        // Holds back what initialization logs and shows it only if that fails.
        LogCapture quiet;
        ASSERT_EQ(agt_initialize(a->argc(), a->argv(), &table_), 0)
            << ::testing::PrintToString(quiet.texts());
        // Every test starts from the same time, whatever the one before added.
        fake_now = 2000000;
        agt_fm_set_clock(fake_clock);
    }
    // This also runs when SetUp skipped the test or stopped early, with h_ and table_ still null.
    // The history is closed while the table it was opened with still exists.
    void TearDown() override {
        agt_fm_close(&h_);
        agt_fm_set_clock(nullptr);
        agt_cleanup(table_);
        table_ = nullptr;
        agt_syslog_debuglevel = 0;
        rmx_.reset();
    }

    void control(const std::string &file, const std::string &value) {
        orchtest::write_file(ctl_ + "/" + file, value);
    }
    // Leaves a status that the fault monitor never sets, so that a later
    // read shows whether it set one.
    void mark_status() {
        // After this, a status equal to the marker proves that the call under test did not write
        // one, even if it would have written the same value as last time.
        ASSERT_EQ(rmx_resource_setstatus("ldap-rs", "ldap-rg", RMX_STATUS_OFFLINE, "marker"), 0);
    }
    // Reads back from the store instead of the monitor's own variables, so it shows what others in
    // the cluster would see. The start values -1 and null make a failed read differ from any
    // expected pair.
    std::pair<int, std::string> status() {
        int32_t code = -1;
        char *msg = nullptr;
        EXPECT_EQ(rmx_resource_get(rs_handle, "Status", &code), 0);
        EXPECT_EQ(rmx_resource_get(rs_handle, "Status_msg", &msg), 0);
        return {code, msg ? msg : ""};
    }
    // Counts by walking the list, so it shows whether a probe result was added, dropped or
    // cleared; 0 when no history is open.
    int records() const {
        int n = 0;
        for (agt_probe_record_t *p = h_ ? h_->s_list : nullptr; p; p = p->p_next)
            ++n;
        return n;
    }
    std::string refused_text() const { return agt_error_string(RMX_ERR_REFUSED); }

    std::unique_ptr<StoreNode> node_;
    std::unique_ptr<ControlResponder> rmx_;
    std::vector<std::unique_ptr<fmtest::Argv>> argvs_;
    std::string log_, ctl_;
    // Owned by the fixture and released in TearDown. Several tests write into it directly to
    // change a setting without going through the store.
    agt_ptable_t *table_ = nullptr;
    agt_probe_summary_t *h_ = nullptr;
};

// What status() gives when nothing was set after mark_status().
const std::pair<int, std::string> kUnchanged = {RMX_STATUS_OFFLINE, "marker"};

// One probe and all that must follow from it: the return value, the status in the store, the
// requests sent, the methods run, the log and the length of the history.
struct ProbeStep {
    const char *what;
    // 0 is success, 1 a complete failure, and 0.5 a partial one that counts for half.
    float status;
    // Seconds added to the clock before the probe.
    int advance;
    int check_restart;  // the framework's answers
    int giveover;
    int stop_exit;
    // The steps show the meaning: 1 no action, 2 restarted, 3 restart failed, 4 give-over
    // accepted, 5 give-over refused.
    int expect;
    std::pair<int, std::string> status_after;
    std::vector<std::string> requests;
    std::vector<std::string> methods;
    Messages messages;
    int records_after;
};

// The steps form one sequence and cannot be reordered, since history, clock and last status carry
// over. Failures add up: the third step brings 1.0 and the fifth 1.5, and both try a restart; the
// sixth brings 2.0 and gives over. The refused restart check in between leaves no record, or the
// sum would have reached 2.0 a step earlier. A refused give-over empties the history, so the next
// failure counts as the first again.
TEST_F(FmAct, ProbeResultsSetTheStatusOnChangeAndAct) {
    const std::string refused = std::string(agt_error_string(RMX_ERR_REFUSED));
    const std::string check = "CHECK_RESTART ldap-rg ldap-rs", give = "GIVEOVER ldap-rg ldap-rs";
    const std::vector<ProbeStep> steps = {
        {"first success reports online",
         0.0f,
         0,
         0,
         0,
         0,
         1,
         {RMX_STATUS_OK, "Service is online."},
         {},
         {},
         {{LOG_INFO, "Service is online."}},
         1},
        {"success again sets nothing", 0.0f, 10, 0, 0, 0, 1, kUnchanged, {}, {}, {}, 2},
        {"a failure restarts",
         1.0f,
         10,
         0,
         0,
         0,
         2,
         {RMX_STATUS_DEGRADED, "Service is degraded."},
         {check},
         {"orvel_svc_stop", "orvel_svc_start"},
         {{LOG_ERR, "Service is degraded."}},
         3},
        {"refused restart check drops the result",
         1.0f,
         60,
         RMX_ERR_REFUSED,
         0,
         0,
         1,
         kUnchanged,
         {check},
         {},
         {},
         3},
        {"failed restart, still degraded",
         0.5f,
         10,
         0,
         0,
         1,
         3,
         kUnchanged,
         {check},
         {"orvel_svc_stop"},
         {{LOG_ERR, "Stop method failed. Error: 1."}, {LOG_ERR, "Failed to restart the service."}},
         4},
        {"threshold reached, give-over refused",
         0.5f,
         10,
         0,
         RMX_ERR_REFUSED,
         0,
         5,
         {RMX_STATUS_FAULTED, "Service has failed."},
         {check, give},
         {},
         {{LOG_ERR, "Service has failed."},
          {LOG_ERR, "Issuing failover request."},
          {LOG_ERR, "Failover attempt failed: " + refused + "."},
          {LOG_ERR, "Failover attempt has failed."}},
         0},
        {"fresh history: the next failure restarts",
         1.0f,
         10,
         0,
         0,
         0,
         2,
         {RMX_STATUS_DEGRADED, "Service is degraded."},
         {check},
         {"orvel_svc_stop", "orvel_svc_start"},
         {{LOG_ERR, "Service is degraded."}},
         1},
        {"give-over accepted",
         1.0f,
         10,
         0,
         0,
         0,
         4,
         {RMX_STATUS_FAULTED, "Service has failed."},
         {check, give},
         {},
         {{LOG_ERR, "Service has failed."},
          {LOG_ERR, "Issuing failover request."},
          {LOG_ERR, "INTERNAL ERROR: Failover succeeded. Should never get here."}},
         2},
        {"success while the window is full",
         0.0f,
         10,
         0,
         0,
         0,
         1,
         {RMX_STATUS_OK, "Service is online."},
         {},
         {},
         {{LOG_INFO, "Service is online."}},
         3},
    };

    ASSERT_EQ(agt_fm_init(&h_, table_), 0);
    int last = -1;  // none of 0, 2, 3: the first result is reported
    for (const ProbeStep &s : steps) {
        SCOPED_TRACE(s.what);
        // The marker changes the store but not last. That the second success sets nothing shows
        // that a change is judged against last and not against the stored status.
        mark_status();
        rmx_->clear();
        rmx_->answer("CHECK_RESTART", s.check_restart);
        rmx_->answer("GIVEOVER", s.giveover);
        // Written in every step, 0 included, so the failing exit code of one step does not stay
        // for the next.
        control("orvel_svc_stop.exit", std::to_string(s.stop_exit));
        // Removed so that only the methods of this step are seen.
        std::filesystem::remove(log_);
        fake_now += s.advance;

        LogCapture log;
        EXPECT_EQ(agt_fm_act_after_probe(&h_, s.status, 5.0f, table_, &last), s.expect);
        EXPECT_EQ(status(), s.status_after);
        // When nothing was set there is no new value to compare last with.
        if (s.status_after != kUnchanged) {
            EXPECT_EQ(last, s.status_after.first);
        }
        EXPECT_EQ(rmx_->requests(), s.requests);
        std::vector<std::string> ran;
        for (const auto &run : method_runs(log_)) {
            ran.push_back(run.at(0));
            // Checks the arguments of each run; the names alone are collected and compared below.
            EXPECT_EQ(run, run_of(run.at(0)));
        }
        EXPECT_EQ(ran, s.methods);
        EXPECT_EQ(messages(log), s.messages);
        EXPECT_EQ(records(), s.records_after);
    }
}

// Each case leaves out one argument. A null pointer to the handle and a pointer to a null handle
// are separate cases, and both must be caught before anything is recorded, set or requested.
TEST_F(FmAct, MissingArgumentsGiveSixWithOneMessage) {
    ASSERT_EQ(agt_fm_init(&h_, table_), 0);
    int last = 0;
    agt_probe_summary_t *none = nullptr;
    struct Case {
        agt_probe_summary_t **handle;
        const agt_ptable_t *table;
        int *last;
    } cases[] = {{&h_, nullptr, &last},
                 {&h_, table_, nullptr},
                 {nullptr, table_, &last},
                 {&none, table_, &last}};
    for (const Case &c : cases) {
        LogCapture log;
        mark_status();
        EXPECT_EQ(agt_fm_act_after_probe(c.handle, 1.0f, 0.0f, c.table, c.last), 6);
        EXPECT_EQ(log.texts(), std::vector<std::string>{
                                   "INTERNAL ERROR: Cannot set status for resource: Null value "
                                   "passed."});
        EXPECT_TRUE(rmx_->requests().empty());
        EXPECT_EQ(status(), kUnchanged);
    }
    // The probe value was a complete failure, so an empty history shows that it was turned away
    // before being recorded.
    EXPECT_EQ(records(), 0);
}

TEST_F(FmAct, ResultIsWrittenToTheDebugLog) {
    ASSERT_EQ(agt_fm_init(&h_, table_), 0);
    int last = 0;
    // At this level the debug line is written. last starts at 0, the online status, so a success
    // is no change and no "Service is online." line comes in beside it.
    agt_syslog_debuglevel = 9;
    LogCapture log;
    EXPECT_EQ(agt_fm_act_after_probe(&h_, 0.0f, 1.0f, table_, &last), 1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Returning <1> from evaluate after probe\n"});
}

// As ProbeStep, but without a status or methods: in these steps the status is the same each time
// and no method is run by the library.
struct WardStep {
    const char *what;
    int giveover;
    // 1 only when a give-over was accepted; 0 leaves the restart to the process monitor.
    int expect;
    Messages messages;
    std::vector<std::string> requests;
    int records_after;
};

// Every report is a complete failure. The first brings the sum to 1.0, which leaves the restart to
// the process monitor; the second brings 2.0 and asks for a give-over. If that is refused the
// history is emptied and the count starts again, if accepted the two records stay.
TEST_F(FmAct, ActionProgramReportsFaultTheResourceAndMayGiveOver) {
    const std::string refused = refused_text();
    const std::string give = "GIVEOVER ldap-rg ldap-rs";
    const Messages faulted = {{LOG_ERR, "Service daemon not running."}};
    // Puts the fault message before the extra ones, since each report logs it first.
    auto with = [&](Messages extra) {
        Messages m = faulted;
        m.insert(m.end(), extra.begin(), extra.end());
        return m;
    };
    const std::vector<WardStep> steps = {
        {"empty history: a restart is left to the process monitor", 0, 0, faulted, {}, 1},
        {"threshold, give-over refused",
         RMX_ERR_REFUSED,
         0,
         with({{LOG_ERR, "Issuing failover request."},
               {LOG_ERR, "Failover attempt failed: " + refused + "."},
               {LOG_ERR, "Failover attempt failed."}}),
         {give},
         0},
        {"fresh history", 0, 0, faulted, {}, 1},
        {"threshold, give-over accepted",
         0,
         1,
         with({{LOG_ERR, "Issuing failover request."},
               {LOG_ERR, "INTERNAL ERROR: Failover succeeded. Should never get here."}}),
         {give},
         2},
    };
    ASSERT_EQ(agt_fm_init(&h_, table_), 0);
    // Already the value that will be set. After a probe this would suppress the status, but here
    // the status is set and logged on every report.
    int last = RMX_STATUS_FAULTED;  // told all the same
    for (const WardStep &s : steps) {
        SCOPED_TRACE(s.what);
        mark_status();
        rmx_->clear();
        rmx_->answer("GIVEOVER", s.giveover);
        fake_now += 10;
        LogCapture log;
        EXPECT_EQ(agt_fm_act_after_wardaction(&h_, 1.0f, 0.0f, table_, &last), s.expect);
        EXPECT_EQ(status(),
                  (std::pair<int, std::string>{RMX_STATUS_FAULTED, "Service daemon not running."}));
        EXPECT_EQ(last, RMX_STATUS_FAULTED);
        EXPECT_EQ(messages(log), s.messages);
        EXPECT_EQ(rmx_->requests(), s.requests);  // never a restart check
        EXPECT_EQ(records(), s.records_after);
    }
}

// A missing table or last pointer stops the call before the status is touched, but a missing
// history does not. Here h_ is null because agt_fm_init is not called in this test.
TEST_F(FmAct, ActionProgramReportWithMissingArguments) {
    agt_syslog_debuglevel = 9;
    int last = 0;
    {
        // Has its own block so that this capture ends before the next one begins.
        LogCapture log;
        mark_status();
        EXPECT_EQ(agt_fm_act_after_wardaction(&h_, 1.0f, 0.0f, nullptr, &last), 0);
        EXPECT_EQ(agt_fm_act_after_wardaction(&h_, 1.0f, 0.0f, table_, nullptr), 0);
        // Two equal texts, one from each call.
        EXPECT_EQ(log.texts(),
                  std::vector<std::string>(
                      2, "INTERNAL ERROR: NULL property table or Null status value passed.."));
        EXPECT_EQ(status(), kUnchanged);
    }
    // Without a history the status is still set, and the reply is 0.
    LogCapture log;
    // The order of the log shows the order of the work: the status is set first, then the missing
    // handle is found.
    EXPECT_EQ(agt_fm_act_after_wardaction(&h_, 1.0f, 0.0f, table_, &last), 0);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Service daemon not running.",
                                        "INTERNAL ERROR: NULL value passed for handle.",
                                        "Returning <0> from evaluate after ward action\n"}));
    EXPECT_EQ(status(),
              (std::pair<int, std::string>{RMX_STATUS_FAULTED, "Service daemon not running."}));
    EXPECT_EQ(last, RMX_STATUS_FAULTED);
}

// Checks the two steps twice, once by what the methods recorded and once by the command lines in
// the debug log. The limits 7 and 9 come from the timeouts given to the store in SetUp.
TEST_F(FmAct, RestartRunsStopThenStartThroughClockcap) {
    agt_syslog_debuglevel = 9;
    LogCapture log;
    EXPECT_EQ(agt_svc_restart(table_), 0);
    EXPECT_EQ(method_runs(log_), (std::vector<std::vector<std::string>>{
                                     run_of("orvel_svc_stop"), run_of("orvel_svc_start")}));
    // The two lines differ only in the limit and the program.
    const std::string clockcap = node_->root().at("/usr/cluster/bin/clockcap");
    // Each path and name is in single quotes, because the line is run by a shell and every one of
    // them must stay one word.
    const std::string cc = "'" + clockcap + "'";
    const std::string names = " -R 'ldap-rs' -T 'ZELT.orvel' -G 'ldap-rg'";
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Restarting resource <ldap-rs>\n",
                                        "Calling stop method: " + cc + " -t 7 '" +
                                            node_->basedir() + "/orvel_svc_stop'" + names + "\n",
                                        "Calling start method: " + cc + " -t 9 '" +
                                            node_->basedir() + "/orvel_svc_start'" + names + "\n",
                                        "Successfully restarted resource <ldap-rs>\n"}));
}

// Adds what is needed to break a single step of a restart: the limit, the program that enforces
// it, and the directory of the methods.
class FmActRestartFault : public FmAct {
   public:
    // Changes only the loaded table, so the next restart uses the value without a reload.
    void arrange_stop_timeout(int secs) { table_->r_props->sysdef_props->stop_timeout = secs; }
    void replace_clockcap(const std::string &body) {
        fmtest::write_script(node_->root().at("/usr/cluster/bin/clockcap"), body);
    }
    const std::string &basedir() const { return node_->basedir(); }
};

// The restart stops at the first step that fails, so after a failing STOP the START method must
// not appear in the list of runs. The exit code goes into the message: 1 and 3 come from the
// methods, 99 is the reply for a run past its limit, 98 for a missing program, and 137 is 128 + 9,
// a shell ended by signal 9.
TEST_F(FmActRestartFault, AFailingStepEndsTheRestart) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::string message;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"stop exits 1",
         [&] { control("orvel_svc_stop.exit", "1"); },
         "Stop method failed. Error: 1.",
         {"orvel_svc_stop"}},
        {"stop runs past its limit",
         [&] {
             // The sleep of 30 seconds is far beyond the limit of 1, so the result does not depend
             // on a slow machine. The run is in the list all the same, because the method logs
             // before it sleeps.
             arrange_stop_timeout(1);
             control("orvel_svc_stop.sleep", "30");
         },
         "Stop method failed. Error: 99.",
         {"orvel_svc_stop"}},
        {"stop program missing",
         [&] { std::filesystem::remove(basedir() + "/orvel_svc_stop"); },
         "Stop method failed. Error: 98.",
         {}},
        {"start exits 3",
         [&] { control("orvel_svc_start.exit", "3"); },
         "Start method failed. Error: 3.",
         {"orvel_svc_stop", "orvel_svc_start"}},
        // A shell ended by a signal has no exit status; its exit byte (0)
        // must not pass for success.
        {"shell killed by a signal",
         [&] { replace_clockcap(fmtest::kKillShell); },
         "Stop method failed. Error: 137.",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Runs before the capture is opened and changes one thing only; the end of the loop undoes
        // all the possible changes, whichever was made.
        c.arrange();
        LogCapture log;
        EXPECT_EQ(agt_svc_restart(table_), -1);
        EXPECT_EQ(log.texts_at(LOG_ERR), std::vector<std::string>{c.message});
        std::vector<std::string> ran;
        for (const auto &run : method_runs(log_))
            ran.push_back(run.at(0));
        EXPECT_EQ(ran, c.ran);
        // Back to a working state for the next case.
        std::filesystem::remove(log_);
        // Removing a file that is not there is no error, so all three can be named for every case.
        for (const char *f :
             {"orvel_svc_stop.exit", "orvel_svc_stop.sleep", "orvel_svc_start.exit"})
            std::filesystem::remove(ctl_ + "/" + f);
        arrange_stop_timeout(7);
        // Needed after the case that deleted the STOP program; for the others it writes the same
        // script again.
        write_method(basedir(), "orvel_svc_stop", log_, ctl_);
        // The link has to go first, since create_symlink fails when the name already exists.
        std::filesystem::remove(node_->root().at("/usr/cluster/bin/clockcap"));
        std::filesystem::create_symlink(orchtest::bin("clockcap"),
                                        node_->root().at("/usr/cluster/bin/clockcap"));
    }
}

// Each case checks the reply, the log and what arrived at the responder. The last one has an
// answer of 0 waiting and still expects -1 with no request: failover mode NONE must end the call
// before anything is sent.
TEST_F(FmAct, RequestsReachTheFrameworkOrAreRefused) {
    struct Case {
        const char *what;
        // The operations share one signature, so a single loop can run both.
        int (*op)(const agt_ptable_t *);
        int answer;
        int failover_mode;
        int expect;
        Messages messages;
        std::vector<std::string> requests;
    };
    const std::string refused = refused_text();
    const std::vector<Case> cases = {
        {"restart accepted",
         agt_rmx_restart,
         0,
         RMX_FOMODE_SOFT,
         0,
         {{LOG_INFO, "Issuing a restart request."}},
         {"RESTART ldap-rg ldap-rs"}},
        {"restart refused",
         agt_rmx_restart,
         RMX_ERR_REFUSED,
         RMX_FOMODE_SOFT,
         -1,
         {{LOG_INFO, "Issuing a restart request."},
          {LOG_ERR, "Failed to restart the service: " + refused + "."}},
         {"RESTART ldap-rg ldap-rs"}},
        {"give-over accepted",
         agt_rmx_failover,
         0,
         RMX_FOMODE_HARD,
         0,
         {{LOG_ERR, "Issuing failover request."}},
         {"GIVEOVER ldap-rg ldap-rs"}},
        {"give-over refused",
         agt_rmx_failover,
         RMX_ERR_REFUSED,
         RMX_FOMODE_SOFT,
         -1,
         {{LOG_ERR, "Issuing failover request."},
          {LOG_ERR, "Failover attempt failed: " + refused + "."}},
         {"GIVEOVER ldap-rg ldap-rs"}},
        {"failover mode NONE asks nothing",
         agt_rmx_failover,
         0,
         RMX_FOMODE_NONE,
         -1,
         {{LOG_ERR, "Issuing failover request."},
          {LOG_INFO, "Can't perform failover: Failover mode set to NONE."}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rmx_->clear();
        // Both requests get the same answer, so sending the wrong one is seen in the list of
        // requests.
        rmx_->answer("RESTART", c.answer);
        rmx_->answer("GIVEOVER", c.answer);
        table_->r_props->sysdef_props->failover_mode = c.failover_mode;
        LogCapture log;
        EXPECT_EQ(c.op(table_), c.expect);
        EXPECT_EQ(messages(log), c.messages);
        EXPECT_EQ(rmx_->requests(), c.requests);
    }

    // No resource group manager at all.
    rmx_.reset();
    // The last case left the mode at NONE, which would end the call before it tried to reach the
    // manager.
    table_->r_props->sysdef_props->failover_mode = RMX_FOMODE_SOFT;
    LogCapture log;
    // With the responder gone the request cannot be delivered, and the message must carry that
    // error and not the one for a refusal.
    EXPECT_EQ(agt_rmx_failover(table_), -1);
    EXPECT_EQ(messages(log), (Messages{{LOG_ERR, "Issuing failover request."},
                                       {LOG_ERR, std::string("Failover attempt failed: ") +
                                                     agt_error_string(RMX_ERR_NORGM) + "."}}));
}

// Needs no store: the tables are filled in by hand and each lacks one name, so each message can be
// tied to one missing value.
TEST(FmRequests, MissingTableOrNamesAreInternalErrors) {
    fmtest::HandTable ok("r", "ZELT.orvel", "g", "/nonexistent");
    fmtest::HandTable no_group("r", "ZELT.orvel", "g", "/nonexistent");
    no_group.t.rg_name = nullptr;
    fmtest::HandTable no_resource("r", "ZELT.orvel", "g", "/nonexistent");
    no_resource.t.r_name = nullptr;
    struct Case {
        int (*op)(const agt_ptable_t *);
        const agt_ptable_t *table;
        std::vector<std::string> texts;
    } cases[] = {
        {agt_rmx_restart,
         nullptr,
         {"INTERNAL ERROR: NULL property table passed to rmx-api restart."}},
        {agt_rmx_restart,
         &no_group.t,
         {"INTERNAL ERROR: Unable to restart the service: resource group name is NULL ."}},
        {agt_rmx_restart,
         &no_resource.t,
         {"INTERNAL ERROR: Unable to restart the service: resource name is NULL ."}},
        {agt_rmx_failover,
         nullptr,
         {"Issuing failover request.",
          "INTERNAL ERROR: NULL property table passed to rmx-api failover."}},
        {agt_rmx_failover,
         &no_group.t,
         {"Issuing failover request.",
          "INTERNAL ERROR: Unable to failover the service: resource group name is NULL ."}},
        {agt_rmx_failover,
         &no_resource.t,
         {"Issuing failover request.",
          "INTERNAL ERROR: Unable to failover the service: resource name is NULL ."}},
        {agt_svc_restart,
         nullptr,
         {"INTERNAL ERROR: Cannot restart service: NULL property table passed."}},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(c.op(c.table), -1);
        // Only LOG_ERR lines are compared. The give-over logs its announcement at that level and
        // before it looks at the table, so the text is there even for a null table.
        EXPECT_EQ(log.texts_at(LOG_ERR), c.texts);
    }
}

// Names that the store would refuse, filled in by hand.
class FmRestartNames : public ::testing::Test {
   protected:
    void SetUp() override {
        if (access(orchtest::bin("clockcap").c_str(), X_OK) != 0)
            GTEST_SKIP() << "clockcap is not built";
        log_ = root_.at("/tmp/methods.log");
        std::filesystem::create_directories(root_.at("/tmp/ctl"));
        // A working directory of our own: a command substitution that got
        // through would leave its file here.
        cwd_ = root_.at("/cwd");
        std::filesystem::create_directories(cwd_);
        // Remembered before the change, so that TearDown can go back.
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(cwd_);
    }
    void TearDown() override {
        // Empty when SetUp skipped before changing the directory. Going back happens here, before
        // root_ is destroyed and the directory with it.
        if (!old_cwd_.empty())
            std::filesystem::current_path(old_cwd_);
    }
    // Makes a method directory with both programs. The name may hold shell characters, so the base
    // directory can be tested in the same way as the other names.
    std::string make_basedir(const std::string &name) {
        std::string dir = root_.at("/opt/" + name);
        std::filesystem::create_directories(dir);
        for (const char *m : {"orvel_svc_stop", "orvel_svc_start"})
            write_method(dir, m, log_, root_.at("/tmp/ctl"));
        return dir;
    }

    orchtest::TempRoot root_;
    std::string log_, cwd_;
    std::filesystem::path old_cwd_;
};

// Resource, type, group and base directory all carry shell characters at once. Whole runs are
// compared, so a name split at a space or changed by the shell gives a different list.
TEST_F(FmRestartNames, EveryNameReachesTheMethodsAsOneWord) {
    fmtest::HandTable t(fmtest::nasty("r"), fmtest::nasty("ZELT.t"), fmtest::nasty("g"),
                        make_basedir(fmtest::nasty("base")));
    LogCapture log;
    ASSERT_EQ(agt_svc_restart(&t.t), 0) << ::testing::PrintToString(log.texts());
    std::vector<std::string> args = {"-R", t.r, "-T", t.rt, "-G", t.rg};
    auto runs = method_runs(log_);
    // Has to hold before the two elements are read below.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"orvel_svc_stop", "-R", t.r, "-T", t.rt, "-G", t.rg}));
    EXPECT_EQ(runs[1],
              (std::vector<std::string>{"orvel_svc_start", "-R", t.r, "-T", t.rt, "-G", t.rg}));
    // A command inside a name, if the shell ran it, would leave this file in the working
    // directory; the base directory is looked at as well.
    EXPECT_FALSE(fmtest::exists(cwd_ + "/pwned"));
    EXPECT_FALSE(fmtest::exists(t.basedir + "/pwned"));
}

// The length is judged on the line that the shell gets. The first case has 1000 characters of
// names alone. In the second, a quote inside single quotes is usually written '\'' and takes four
// characters, so 300 of them become 1200.
TEST_F(FmRestartNames, LineTooLongAsRunIsRefused) {
    // A short directory name, so that the length comes from the names under test.
    const std::string base = make_basedir("b");
    struct Case {
        const char *what;
        std::string r, g;
    } cases[] = {
        {"long names", std::string(500, 'r'), std::string(500, 'g')},
        // Short enough as written, too long once its quotes are escaped.
        {"many quotes", std::string(300, '\''), "g"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fmtest::HandTable t(c.r, "ZELT.orvel", c.g, base);
        LogCapture log;
        EXPECT_EQ(agt_svc_restart(&t.t), -1);
        EXPECT_EQ(log.texts_at(LOG_ERR),
                  std::vector<std::string>{"Resource group name or resource name is too long."});
        // The log is made by the first method that runs, so its absence shows that not even STOP
        // was started.
        EXPECT_FALSE(fmtest::exists(log_)) << "a method ran";
    }
}

// Here the names are plain and the directory of the node itself has the odd characters, so the
// path of clockcap and the paths of the methods are what must be quoted.
TEST(FmRestartNode, NodeDirectoryWithShellCharactersIsOneWord) {
    if (access(orchtest::bin("clockcap").c_str(), X_OK) != 0)
        GTEST_SKIP() << "clockcap is not built";
    fmtest::OddRoot node;
    // Declared after node and so destroyed before it, while the directories still exist.
    fmtest::Chdir cwd(node.root().at("/cwd"));
    const std::string base = node.root().at("/opt/bin"), log = node.root().at("/tmp/methods.log");
    std::filesystem::create_directories(base);
    // The control directory is the node's /tmp, which gets no .sleep or .exit file, so both
    // methods succeed.
    for (const char *m : {"orvel_svc_stop", "orvel_svc_start"})
        write_method(base, m, log, node.root().at("/tmp"));
    fmtest::HandTable t("ldap-rs", "ZELT.orvel", "ldap-rg", base);
    LogCapture capture;
    ASSERT_EQ(agt_svc_restart(&t.t), 0) << ::testing::PrintToString(capture.texts());
    // Both runs must have the full list of arguments, which they lose if a path is split into
    // several words.
    EXPECT_EQ(method_runs(log), (std::vector<std::vector<std::string>>{run_of("orvel_svc_stop"),
                                                                       run_of("orvel_svc_start")}));
    // A command in the directory name could leave its file in the odd directory or in the working
    // directory, so both are checked.
    EXPECT_FALSE(fmtest::exists(node.odd_dir() + "/pwned"));
    EXPECT_FALSE(fmtest::exists(node.root().at("/cwd/pwned")));
}

}  // namespace
