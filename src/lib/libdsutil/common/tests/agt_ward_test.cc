// Process monitor control with the real wardctl and real processes.  The
// node's wardctl is a wrapper that records each command line's words and
// then runs the real one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fm_test_support.h"
#include "libdsutil.h"
#include "log_capture.h"

using agttest::LogCapture;
using fmtest::HandTable;
using Words = std::vector<std::string>;

namespace {

using orchtest::alive;
using orchtest::eventually;
using orchtest::proc_file;
using orchtest::started_under;

// The signal number as decimal text, the form in which a stop passes it to wardctl.
const std::string kSig = std::to_string(SIGCONT);

// Gives each test its own node root, property table and working directory. Library calls reach
// wardctl through the recording wrapper, and calls() hands back what was recorded since it was
// last asked, so a test empties the record before the step it wants to examine. The helpers
// real(), running() and listed_tags() go to the real program directly and leave no trace in that
// record. Processes started here outlive the library call that started them, so TearDown has to
// end them.
class AgtWard : public ::testing::Test {
   protected:
    void SetUp() override {
        // The skip leaves set_up_ false. TearDown still runs after a skipped SetUp and must then
        // not call a wardctl that is not there.
        if (access(orchtest::bin("wardctl").c_str(), X_OK) != 0)
            GTEST_SKIP() << "wardctl is not built";
        calls_ = root_.at("/tmp/wardctl.calls");
        // Each argument is ended by \037 and each command line by \036, so words that hold blanks,
        // quotes or line ends are recorded unambiguously. The exec then hands the same arguments
        // on and lets the real program's exit status reach the caller.
        fmtest::write_script(root_.at("/usr/cluster/bin/wardctl"),
                             "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; "
                             "printf '\\036'; } >> " +
                                 fmtest::sq(calls_) + "\nexec " +
                                 fmtest::sq(orchtest::bin("wardctl")) + " \"$@\"\n");
        basedir_ = make_basedir("bin");
        table_ = std::make_unique<HandTable>("ldap-rs", "ZELT.orvel", "ldap-rg", basedir_);
        // A command substitution that got through would leave its file in
        // the working directory: this one.
        cwd_ = root_.at("/cwd");
        std::filesystem::create_directories(cwd_);
        // The old directory is saved before the change, as TearDown needs it to get back out of
        // the temporary root.
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(cwd_);
        // Set last, so the process cleanup in TearDown runs only after a complete set-up.
        set_up_ = true;
    }

    void TearDown() override {
        // Done ahead of the set_up_ check, so the process leaves the temporary tree whenever a
        // directory was saved.
        if (!old_cwd_.empty())
            std::filesystem::current_path(old_cwd_);
        if (!set_up_)
            return;
        // The tags are ended through the real program, since some tests replace the node's wardctl
        // with a script that stops nothing.
        for (const std::string &t : listed_tags())
            real({"-s", t, "-w", "10", "9"});
        // Whatever survived its tag is killed first, apart from the wardsvd processes, which get
        // up to 20 seconds to end by themselves. The name read from comm carries a line end, hence
        // the one in the comparison.
        for (pid_t p : started_under(root_.path()))
            if (proc_file(p, "comm") != "wardsvd\n")
                kill(p, SIGKILL);
        bool ended = fmtest::eventually(
            [&] {
                for (pid_t p : started_under(root_.path()))
                    if (alive(p))
                        return false;
                return true;
            },
            20);
        // The last sweep spares nothing, wardsvd included. The result is checked only after it, so
        // even a failing test leaves no processes to disturb the next one.
        for (pid_t p : started_under(root_.path()))
            kill(p, SIGKILL);
        EXPECT_TRUE(ended) << "processes outlived their tags";
    }

    // A directory of method programs: the fault monitor and the action
    // program stand-ins; the monitor logs its arguments and then sleeps.
    std::string make_basedir(const std::string &name) {
        std::string dir = root_.at("/opt/" + name);
        std::filesystem::create_directories(dir);
        // The arguments are written before the exec, so the file shows exactly what the monitor
        // was given, while the sleep keeps its process alive for the tag to be seen running.
        fmtest::write_script(dir + "/orvel_probe",
                             "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } "
                             ">> " +
                                 fmtest::sq(root_.at("/tmp/probe.args")) + "\nexec sleep 600\n");
        fmtest::write_script(dir + "/orvel_ward_action", "exit 1\n");
        return dir;
    }

    orchtest::RunResult real(const Words &args) {
        Words a = {orchtest::bin("wardctl")};
        a.insert(a.end(), args.begin(), args.end());
        return orchtest::run(a);
    }
    Words listed_tags() {
        Words tags;
        Words rows = fmtest::split(real({"-l"}).out, '\n');
        // The loop starts at 1 because the first row of the listing is a heading; the tag is the
        // first tab-separated column.
        for (size_t i = 1; i < rows.size(); ++i)
            tags.push_back(fmtest::split(rows[i], '\t').at(0));
        return tags;
    }
    bool running(const std::string &tag) { return real({"-q", tag}).status == 0; }

    // The words of each wardctl run since the last call, and forgets them.
    std::vector<Words> calls() {
        std::vector<Words> out;
        // The record file is removed below and comes back only with the next command line, so an
        // absent file has to read as no calls. The separators end a word or record rather than
        // stand between two, so the comparisons count on no empty entry after the last one.
        for (const std::string &rec : fmtest::split(orchtest::read_file(calls_), '\036')) {
            Words w = fmtest::split(rec, '\037');
            out.push_back(w);
        }
        std::filesystem::remove(calls_);
        return out;
    }
    // Builds the name the library is expected to use, such as "ldap-rg,ldap-rs,7.mon" for instance
    // 7 with the suffix ".mon".
    std::string tag(int instance, const char *suffix) const {
        return table_->rg + "," + table_->r + "," + std::to_string(instance) + suffix;
    }
    // The wrapper's path in single quotes, as it appears in the command lines that the library
    // logs.
    std::string wardctl_word() const { return "'" + root_.at("/usr/cluster/bin/wardctl") + "'"; }

    orchtest::TempRoot root_;
    std::string calls_, basedir_, cwd_;
    std::filesystem::path old_cwd_;
    std::unique_ptr<HandTable> table_;
    bool set_up_ = false;
};

TEST_F(AgtWard, StartRunsEachTypesCommandLine) {
    struct Case {
        int type;
        int instance;
        const char *cmd;
        std::string tag;
        Words start;  // after "-c TAG"
    };
    const std::string action = basedir_ + "/orvel_ward_action";
    // Each case has its own instance number because the programs keep running from one round to
    // the next, and the two service types share the suffix ".svc". A monitor without a command
    // runs the probe from the base directory with the resource, type and group as arguments; a
    // command given for it replaces the probe and those arguments. Only the service types name an
    // action program, and the last type adds no options.
    const std::vector<Case> cases = {
        {AGT_WARD_SVC, 0, "sleep 600", tag(0, ".svc"), {"-a", action, "sleep", "600"}},
        {AGT_WARD_SVC_LEVEL1,
         1,
         "sleep 600",
         tag(1, ".svc"),
         {"-C", "1", "-a", action, "sleep", "600"}},
        {AGT_WARD_MON,
         2,
         nullptr,
         tag(2, ".mon"),
         {"-n", "4", "-t", "120", "-C", "0", basedir_ + "/orvel_probe", "-R", "ldap-rs", "-T",
          "ZELT.orvel", "-G", "ldap-rg"}},
        {AGT_WARD_MON,
         3,
         "sleep 600",
         tag(3, ".mon"),
         {"-n", "4", "-t", "120", "-C", "0", "sleep", "600"}},
        {AGT_WARD_OTHER, 4, "sleep 600", tag(4, ""), {"sleep", "600"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        LogCapture log;
        EXPECT_EQ(agt_ward_start(c.type, &table_->t, c.instance, c.cmd), 0)
            << ::testing::PrintToString(log.texts());
        Words start = {"-c", c.tag};
        start.insert(start.end(), c.start.begin(), c.start.end());
        // A start first asks whether the tag is running and only then creates it, so two command
        // lines are expected, in this order.
        EXPECT_EQ(calls(), (std::vector<Words>{{"-q", c.tag}, start}));
        EXPECT_TRUE(running(c.tag));
        EXPECT_EQ(agt_ward_get_tag_status(c.type, &table_->t, c.instance), 1);
        // Throws away the query made by the status check, so the next round's record begins with
        // its own start.
        calls();
        EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
    }
    // The probe writes its arguments in its own time after the start has returned, hence the
    // polling. One line is expected because the other monitor case runs sleep in place of the
    // probe.
    EXPECT_TRUE(fmtest::eventually([&] {
        return orchtest::read_file(root_.at("/tmp/probe.args")) ==
               "-R\037ldap-rs\037-T\037ZELT.orvel\037-G\037ldap-rg\037\n";
    })) << orchtest::read_file(root_.at("/tmp/probe.args"));
}

TEST_F(AgtWard, StartOfARunningTagIsRefused) {
    struct Case {
        int type;
        const char *message;
    } cases[] = {{AGT_WARD_SVC, "Resource is already online."},
                 {AGT_WARD_SVC_LEVEL1, "Resource is already online."},
                 {AGT_WARD_MON, "Fault monitor is already running."},
                 {AGT_WARD_OTHER, "Fault monitor is already running."}};
    for (const auto &c : cases) {
        LogCapture log;
        ASSERT_EQ(agt_ward_start(c.type, &table_->t, 7, "sleep 600"), 0);
        // Drops the command lines of the first start, and with them those of the previous round's
        // stop, so only the refused start is examined.
        calls();
        EXPECT_EQ(agt_ward_start(c.type, &table_->t, 7, "sleep 600"), -1);
        EXPECT_EQ(log.texts_at(LOG_ERR), Words{c.message});
        std::string t = tag(7, agt_ward_tag_suffix[c.type]);
        EXPECT_EQ(calls(), std::vector<Words>{Words({"-q", t})}) << "a start was run";
        // The next round uses instance 7 again, and both service types give it the same tag, so
        // the tag has to be gone before the loop goes on.
        ASSERT_EQ(agt_ward_stop(c.type, &table_->t, 7, SIGKILL, 10), 0);
    }
}

TEST_F(AgtWard, MonitorNeedsItsRetrySettings) {
    for (int which = 0; which < 2; ++which) {
        // A new table in each round leaves just one of the two settings unset, which shows that
        // either one alone stops the start.
        HandTable t("ldap-rs", "ZELT.orvel", "ldap-rg", basedir_);
        (which == 0 ? t.xp.monitor_retry_count : t.xp.monitor_retry_interval) = AGT_EXTPROP_NOT_SET;
        LogCapture log;
        EXPECT_EQ(agt_ward_start(AGT_WARD_MON, &t.t, 0, nullptr), -1);
        EXPECT_EQ(log.texts_at(LOG_ERR),
                  Words{"Monitor_retry_count or Monitor_retry_interval is not set."});
        // The settings are looked at after the query, so one -q is recorded, but no -c follows it.
        EXPECT_EQ(calls(), std::vector<Words>{Words({"-q", tag(0, ".mon")})});
    }
}

TEST_F(AgtWard, MissingArgumentsRunNothing) {
    LogCapture log;
    char buf[64];
    EXPECT_EQ(agt_ward_start(AGT_WARD_SVC, nullptr, 0, "sleep 1"), -1);
    EXPECT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, 0, nullptr), -1);
    EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, nullptr, 0, 15, 10), -1);
    EXPECT_EQ(agt_ward_signal(AGT_WARD_SVC, nullptr, 0, 15, 10), -1);
    // The status call answers 3, its value for "cannot tell", where the other calls return -1. A
    // caller must therefore not read a bad argument as "not running".
    EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_SVC, nullptr, 0), 3);
    EXPECT_EQ(agt_ward_get_tag_name(AGT_WARD_SVC, nullptr, 0, sizeof buf, buf), -1);
    EXPECT_EQ(agt_ward_get_tag_name(AGT_WARD_SVC, &table_->t, 0, sizeof buf, nullptr), -1);
    // Valid types run from 0 to AGT_WARD_NTYPES - 1, so 4 and -1 lie just outside on either side.
    EXPECT_EQ(agt_ward_get_tag_name(4, &table_->t, 0, sizeof buf, buf), -1);
    EXPECT_EQ(agt_ward_get_tag_name(-1, &table_->t, 0, sizeof buf, buf), -1);
    EXPECT_EQ(agt_restart_monitor(nullptr), -1);
    // One message for each call above, in the order of the calls; a changed order there needs the
    // same change here.
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (Words{"INTERNAL ERROR: Unable to start the service: NULL property table passed.",
                     "INTERNAL ERROR: Unable to start the service: NULL command string passed.",
                     "INTERNAL ERROR: Can't stop the service: NULL property table passed.",
                     "INTERNAL ERROR: Failed to send signal to process: NULL property table "
                     "passed..",
                     "INTERNAL ERROR: Cannot retrieve the process monitor facility tag status: "
                     "NULL property table passed.",
                     "INTERNAL ERROR: Cannot create the tag: NULL property table passed .",
                     "INTERNAL ERROR: Cannot create the tag: NULL buffer passed.",
                     "INTERNAL ERROR: Cannot create the tag: Invalid type passed.",
                     "INTERNAL ERROR: Cannot create the tag: Invalid type passed.",
                     "INTERNAL ERROR: Cannot restart monitor: NULL property table passed."}));
    EXPECT_TRUE(calls().empty());
}

struct StopCase {
    const char *what;
    int sig, timeout;
    std::vector<Words> after_query;  // what follows the first -q, without TAG
};

TEST_F(AgtWard, StopRunsContinueThenTheSignalWithMostOfTheTimeOut) {
    // The wait is 80 percent of the time-out, rounded down: 10 gives 8, and 2147483647 gives
    // 1717986917 from 1717986917.6. The largest value is there because multiplying it before
    // dividing goes beyond 32 bits. With -1 the -s carries neither wait nor signal, and no query
    // follows, as the program is meant to go on.
    const std::vector<StopCase> cases = {
        {"TERM within 10 s waits 8", SIGTERM, 10, {{"-k", kSig}, {"-s", "-w", "8", "15"}, {"-q"}}},
        {"KILL with the largest time-out",
         SIGKILL,
         2147483647,
         {{"-k", kSig}, {"-s", "-w", "1717986917", "9"}, {"-q"}}},
        {"no signal only ends the monitoring", -1, 10, {{"-k", kSig}, {"-s"}}},
    };
    int instance = 0;
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string t = tag(instance, ".svc");
        LogCapture log;
        ASSERT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, instance, "sleep 600"), 0);
        calls();
        EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &table_->t, instance, c.sig, c.timeout), 0);
        std::vector<Words> want = {{"-q", t}};
        // Each word list is copied because the tag is put in behind its option: {"-s", "-w", "8",
        // "15"} becomes {"-s", TAG, "-w", "8", "15"}.
        for (Words w : c.after_query) {
            w.insert(w.begin() + 1, t);
            want.push_back(w);
        }
        EXPECT_EQ(calls(), want);
        // The retry with SIGKILL is what a stop reports at LOG_INFO, so no such line means that
        // the first signal was enough.
        EXPECT_TRUE(log.texts_at(LOG_INFO).empty()) << "escalated";
        if (c.sig == -1) {
            EXPECT_TRUE(running(t)) << "monitoring ends, the program goes on";
        } else {
            EXPECT_FALSE(running(t));
        }
        // The round without a signal leaves its program running, so a tag is not used twice;
        // TearDown ends what is left.
        ++instance;
    }
}

TEST_F(AgtWard, StopOfATagThatIsNotRunningRunsOnlyTheQuery) {
    // Level 1 lets the "is not running" line through but not the lines the status query writes at
    // higher levels, so exactly one text is expected.
    agt_syslog_debuglevel = 1;
    struct Case {
        int type;
        const char *debug;
    } cases[] = {{AGT_WARD_SVC, "Resource <ldap-rs> is not running\n"},
                 {AGT_WARD_SVC_LEVEL1, "Resource <ldap-rs> is not running\n"},
                 {AGT_WARD_MON, "Fault monitor of resource <ldap-rs> is not running\n"},
                 {AGT_WARD_OTHER, "Fault monitor of resource <ldap-rs> is not running\n"}};
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(agt_ward_stop(c.type, &table_->t, 0, SIGTERM, 10), 0);
        EXPECT_EQ(log.texts(), Words{c.debug});
        EXPECT_EQ(calls(), std::vector<Words>{Words({"-q", tag(0, agt_ward_tag_suffix[c.type])})});
    }
    // The level is a global of the process, so it is put back for the tests that run after this
    // one.
    agt_syslog_debuglevel = 0;
}

TEST_F(AgtWard, StopEscalatesToKillWhenTermIsIgnored) {
    struct Case {
        int timeout;
        const char *first_wait, *kill_wait;
    } cases[] = {{7, "5", "1"}, {1, "0", "0"}};
    int instance = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout);
        const std::string t = tag(instance, ".svc");
        LogCapture log;
        // An ignored signal stays ignored across exec, so the sleep that replaces the shell does
        // not end on SIGTERM either.
        ASSERT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, instance,
                                 "sh -c 'trap \"\" TERM; exec sleep 600'"),
                  0);
        calls();
        int rc = agt_ward_stop(AGT_WARD_SVC, &table_->t, instance, SIGTERM, c.timeout);
        std::vector<Words> got = calls();
        // The comparison below takes the first five entries, so a shorter record must end the test
        // here before the iterators run past its end.
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(std::vector<Words>(got.begin(), got.begin() + 5),
                  (std::vector<Words>{{"-q", t},
                                      {"-k", t, kSig},
                                      {"-s", t, "-w", c.first_wait, "15"},
                                      {"-q", t},
                                      {"-s", t, "-w", c.kill_wait, "9"}}));
        EXPECT_EQ(log.texts_at(LOG_INFO),
                  Words{"Failed to stop the process with : " + wardctl_word() + " -s '" + t +
                        "' -w " + c.first_wait + " 15. Retry with SIGKILL."});
        if (c.timeout == 7) {
            // A second to end after SIGKILL is plenty: the tag is confirmed gone.
            EXPECT_EQ(rc, 0);
            // The sixth command line is the query that confirms the end; the stop's success rests
            // on its answer and not on the signal having been sent.
            EXPECT_EQ(got.size(), 6u);
        } else {
            // Without any wait the end may not be seen yet: either is right.
            EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        }
        // Whatever the stop returned, the SIGKILL was sent, so the tag must disappear sooner or
        // later.
        EXPECT_TRUE(fmtest::eventually([&] { return !running(t); }));
        ++instance;
    }
}

TEST_F(AgtWard, StoppedProgramIsContinuedBeforeItIsAskedToEnd) {
    // It ends on TERM only once it runs again.
    const std::string t = tag(0, ".svc");
    LogCapture log;
    // The loop sleeps in short steps because a shell runs its trap only once the command in the
    // foreground has ended.
    ASSERT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, 0,
                             "sh -c 'trap \"exit 0\" TERM; while :; do sleep 0.1; done'"),
              0);
    ASSERT_EQ(real({"-k", t, "STOP"}).status, 0);
    calls();
    EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &table_->t, 0, SIGTERM, 10), 0);
    // A stopped process does not act on a pending SIGTERM until it is continued. With the SIGCONT
    // sent first, the program ends within the 8 seconds; without it the wait would run out and the
    // stop would turn to SIGKILL.
    EXPECT_EQ(calls(), (std::vector<Words>{
                           {"-q", t}, {"-k", t, kSig}, {"-s", t, "-w", "8", "15"}, {"-q", t}}));
    EXPECT_TRUE(log.texts_at(LOG_INFO).empty()) << "needed SIGKILL";
}

TEST_F(AgtWard, StatusOfATag) {
    LogCapture log;
    // A high level brings out the debug lines with the exact command line and with both numbers:
    // wardctl's exit status 1 becomes the status 2.
    agt_syslog_debuglevel = 9;
    EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_SVC, &table_->t, 0), 2);
    const std::string line = wardctl_word() + " -q '" + tag(0, ".svc") + "'";
    EXPECT_EQ(log.texts(), (Words{"Checking status of tag under ward: " + line + "\n",
                                  "The ward tag status is <2>. ward returned <1>"}));
    agt_syslog_debuglevel = 0;
    ASSERT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, 0, "sleep 600"), 0);
    EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_SVC, &table_->t, 0), 1);

    // Only wardctl's 1 says "not running": its 6 (it cannot tell), a usage
    // error and a shell that a signal ended have answered nothing.
    struct Case {
        const char *what;
        std::string script;
        int status;
    } cases[] = {
        {"running", "exit 0\n", 1},        {"not running", "exit 1\n", 2},
        {"cannot tell", "exit 6\n", 3},    {"usage", "exit 2\n", 3},
        {"killed", fmtest::kKillShell, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // From here on the script stands in for the recording wrapper. The server started above
        // still runs, but the status follows the script's answer alone: 0 gives 1, 1 gives 2 and
        // the rest give 3.
        fmtest::write_script(root_.at("/usr/cluster/bin/wardctl"), c.script);
        EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_SVC, &table_->t, 0), c.status);
    }
}

// A tag whose status cannot be told (wardctl -q exits 6) is not taken for
// ended: a stop goes on and succeeds only once the tag is seen gone, and a
// start is not held back by it.  The node's wardctl here answers -q from a
// script of exit statuses and records every command line.
TEST_F(AgtWard, ATagThatCannotBeToldAboutIsStoppedAllTheSame) {
    const std::string t = tag(0, ".svc"), answers = root_.at("/tmp/answers");
    // Only -q takes an answer: it reads the first line of the file, deletes it and exits with it,
    // so successive queries walk through the list. An exhausted file answers 1, not running. The
    // other options succeed without doing anything, so the outcome of a stop depends only on the
    // answers.
    fmtest::write_script(root_.at("/usr/cluster/bin/wardctl"),
                         "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; "
                         "printf '\\036'; } >> " +
                             fmtest::sq(calls_) + "\n[ \"$1\" = -q ] || exit 0\n" +
                             "a=$(head -n 1 " + fmtest::sq(answers) + ")\nsed -i 1d " +
                             fmtest::sq(answers) + "\nexit \"${a:-1}\"\n");
    struct Case {
        const char *what;
        const char *answers;  // of each -q in turn
        int rc;
        std::vector<Words> calls;
    } cases[] = {
        {"not running", "1\n", 0, {{"-q", t}}},
        {"cannot tell, then gone after TERM",
         "6\n1\n",
         0,
         {{"-q", t}, {"-k", t, kSig}, {"-s", t, "-w", "8", "15"}, {"-q", t}}},
        {"cannot tell, then gone after KILL",
         "6\n6\n1\n",
         0,
         {{"-q", t},
          {"-k", t, kSig},
          {"-s", t, "-w", "8", "15"},
          {"-q", t},
          {"-s", t, "-w", "1", "9"},
          {"-q", t}}},
        {"cannot tell throughout",
         "6\n6\n6\n",
         -1,
         {{"-q", t},
          {"-k", t, kSig},
          {"-s", t, "-w", "8", "15"},
          {"-q", t},
          {"-s", t, "-w", "1", "9"},
          {"-q", t}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        orchtest::write_file(answers, c.answers);
        calls();
        LogCapture log;
        EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &table_->t, 0, SIGTERM, 10), c.rc);
        EXPECT_EQ(calls(), c.calls);
    }
    // One unclear answer for the query that comes before the start; only a clear "running" may
    // refuse it.
    orchtest::write_file(answers, "6\n");
    calls();
    LogCapture log;
    EXPECT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, 0, "sleep 600"), 0);
    std::vector<Words> got = calls();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].at(0), "-c") << "the start was held back";
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty()) << ::testing::PrintToString(log.texts());
}

// The server's supervisor is stopped (SIGSTOP) and answers nothing.  A stop
// must not report the server gone while it runs: it ends the supervisor,
// which may then never restart the server, and the server from the tag's
// record.  No start succeeds while the old server lives.
TEST_F(AgtWard, StopEndsAServerWhoseSupervisorDoesNotAnswer) {
    const std::string t = tag(0, ".svc");
    LogCapture log;
    ASSERT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, 0, "sleep 600"), 0);
    Words cols;
    // The listing must have its heading and one row, and the fifth column must be filled, before
    // the process numbers can be read. The server's number may not be there as soon as the start
    // returns, hence the polling.
    ASSERT_TRUE(fmtest::eventually([&] {
        Words rows = fmtest::split(real({"-l", t}).out, '\n');
        cols = rows.size() == 2 ? fmtest::split(rows[1], '\t') : Words{};
        return cols.size() >= 5 && !cols[4].empty();
    }));
    // Column 3, counted from 0, holds the supervisor's process number and column 4 the server's.
    const pid_t svd = std::stoi(cols.at(3)), server = std::stoi(cols.at(4));
    ASSERT_EQ(kill(svd, SIGSTOP), 0);
    // A signal takes effect in its own time, so the test waits until /proc shows the supervisor as
    // stopped. The state letter follows the last closing parenthesis, as the command name before
    // it may hold parentheses of its own.
    ASSERT_TRUE(fmtest::eventually([&] {
        std::string st = proc_file(svd, "stat");
        size_t paren = st.rfind(')');
        return paren != std::string::npos && st.compare(paren + 1, 3, " T ") == 0;
    }));

    // The query cannot tell; the tag's lock refuses the start.
    EXPECT_NE(agt_ward_start(AGT_WARD_SVC, &table_->t, 0, "sleep 600"), 0);
    EXPECT_TRUE(alive(server));
    calls();

    EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &table_->t, 0, SIGTERM, 40), 0)
        << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(alive(server)) << "reported stopped while it runs";
    EXPECT_FALSE(alive(svd)) << "the supervisor could restart it";
    std::vector<Words> got = calls();
    // Only the first three command lines are sure to exist and only the third is checked: 80
    // percent of 40 seconds is a wait of 32.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[2], (Words{"-s", t, "-w", "32", "15"}));
    EXPECT_FALSE(running(t));
    // A restart would not show at once, so the test gives it a second and a half before it looks
    // for a new sleep below the root.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (pid_t p : started_under(root_.path()))
        EXPECT_NE(proc_file(p, "comm"), "sleep\n") << "a server runs after the stop: " << p;

    // Once nothing of the old one lives, a server starts afresh.
    EXPECT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, 0, "sleep 600"), 0);
    EXPECT_TRUE(running(t));
    EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &table_->t, 0, SIGTERM, 10), 0);
}

TEST_F(AgtWard, SignalWaitsTheWholeWait) {
    const std::string t = tag(0, ".svc");
    LogCapture log;
    ASSERT_EQ(agt_ward_start(AGT_WARD_SVC, &table_->t, 0, "sleep 600"), 0);
    calls();
    // A plain signal is handed on as it is: the full 10 seconds instead of 80 percent, no SIGCONT
    // before it, and no query before or after.
    EXPECT_EQ(agt_ward_signal(AGT_WARD_SVC, &table_->t, 0, SIGTERM, 10), 0);
    EXPECT_EQ(calls(), std::vector<Words>{Words({"-k", t, "-w", "10", "15"})});
    EXPECT_TRUE(fmtest::eventually([&] { return !running(t); }));
}

TEST_F(AgtWard, TagNamesAndTheirLimit) {
    char buf[1024];
    for (int type = 0; type < AGT_WARD_NTYPES; ++type) {
        ASSERT_EQ(agt_ward_get_tag_name(type, &table_->t, 12, sizeof buf, buf), 0);
        EXPECT_EQ(std::string(buf), tag(12, agt_ward_tag_suffix[type]));
    }
    // Pins the suffix of each type in order. The two service types have the same one, so for the
    // same instance they name the same tag.
    EXPECT_EQ(Words(agt_ward_tag_suffix, agt_ward_tag_suffix + AGT_WARD_NTYPES),
              (Words{".svc", ".mon", "", ".svc"}));

    // g,<r>,0 with the suffix: 1023 characters fit the 1024 bytes, 1024 not.
    for (size_t len : {(size_t)1023, (size_t)1024}) {
        // Besides the resource name, the tag holds "g," and ",0", four characters, and ".svc",
        // four more. For 1023 the name is therefore 1015 characters long, and for 1024 it is 1016.
        HandTable t(std::string(len - 4 - 4, 'r'), "ZELT.orvel", "g", basedir_);
        LogCapture log;
        int rc = agt_ward_get_tag_name(AGT_WARD_SVC, &t.t, 0, sizeof buf, buf);
        if (len == 1023) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(strlen(buf), 1023u);
            continue;
        }
        EXPECT_EQ(rc, -1);
        // On failure the buffer is left as an empty string, so a caller that goes on regardless
        // does not pick up a cut tag.
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(log.texts(), Words{"Resource group name or resource name is too long."});
        // Nothing runs with a shortened tag.
        log.clear();
        EXPECT_EQ(agt_ward_start(AGT_WARD_SVC, &t.t, 0, "sleep 600"), -1);
        EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &t.t, 0, SIGTERM, 10), -1);
        EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_SVC, &t.t, 0), 3);
        EXPECT_EQ(agt_ward_signal(AGT_WARD_SVC, &t.t, 0, SIGTERM, 10), -1);
        EXPECT_EQ(calls(), std::vector<Words>{});
        for (const std::string &m : log.texts())
            EXPECT_TRUE(m == "Resource group name or resource name is too long." ||
                        m.rfind("Failed to retrieve", 0) == 0)
                << m;
    }
}

// A tag over its limit, or a command line over its own (a tag that fits,
// made long by quoting its quotes), runs nothing; each call logs what it
// always has, in its own words.
TEST_F(AgtWard, AnOverlongTagOrCommandLineRunsNothingAndIsLoggedInEachCallsWords) {
    const std::string kLong = "Resource group name or resource name is too long.";
    const std::string kNoTag = "Failed to retrieve the process monitor facility tag.";
    const std::string kNoTagShort = "Failed to retrieve process monitor facility tag.";
    struct Case {
        const char *what;
        std::string resource;
        // Start and stop ask for the status first. A query that cannot be made counts as "cannot
        // tell" and not as "not running", so they go on and fail a second time at their own tag or
        // command line. Their lists are therefore the status lines followed by their own.
        Words start, stop, status, signal;  // the lines each call logs
    };
    const Case cases[] = {
        // g,<r>,0.svc of 1024 characters does not fit the tag's 1024 bytes.
        {"tag",
         std::string(1024 - 8 - 6, 'r'),
         {kLong, kNoTagShort, kLong, kNoTag},
         {kLong, kNoTagShort, kLong, kNoTag},
         {kLong, kNoTagShort},
         {kLong, kNoTagShort}},
        // 500 quotes: a tag of 514 characters, 2016 once quoted, which fits
        // a line's 2048 bytes alone but not with wardctl's path before it.
        {"line", std::string(500, '\''), {kLong, kLong}, {kLong, kLong}, {kLong}, {kLong}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HandTable t(c.resource, "ZELT.orvel", "ldap-rg", basedir_);
        LogCapture log;
        EXPECT_EQ(agt_ward_start(AGT_WARD_SVC, &t.t, 0, "sleep 600"), -1);
        // The whole log is compared, not just the errors, so a line added to or dropped from any
        // of these paths has to be reflected in the cases above.
        EXPECT_EQ(log.texts(), c.start);
        log.clear();
        EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &t.t, 0, SIGTERM, 10), -1);
        EXPECT_EQ(log.texts(), c.stop);
        log.clear();
        EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_SVC, &t.t, 0), 3);
        EXPECT_EQ(log.texts(), c.status);
        log.clear();
        EXPECT_EQ(agt_ward_signal(AGT_WARD_SVC, &t.t, 0, SIGTERM, 10), -1);
        EXPECT_EQ(log.texts(), c.signal);
        EXPECT_EQ(calls(), std::vector<Words>{});
    }
}

// Runs of commas count as one separator and leading ones are skipped, so ",,g1,,r1,,0.mon" still
// gives g1 and r1. The instance part is not required. A tag with nothing but commas lacks a group;
// one with a group and nothing but commas after it lacks a resource.
TEST(AgtWardTag, ParsingSplitsGroupAndResource) {
    struct Case {
        const char *tag;
        int rc;
        const char *group, *resource;
        const char *message;
    } cases[] = {
        {"g1,r1,0.svc", 0, "g1", "r1", nullptr},
        {"g1,r1", 0, "g1", "r1", nullptr},
        {",,g1,,r1,,0.mon", 0, "g1", "r1", nullptr},
        {"g1", -1, nullptr, nullptr, "INTERNAL ERROR: Invalid tag g1: Resource name is Null."},
        {"g1,,,", -1, nullptr, nullptr,
         "INTERNAL ERROR: Invalid tag g1,,,: Resource name is Null."},
        {"", -1, nullptr, nullptr, "INTERNAL ERROR: Invalid tag : Resource group name is Null."},
        {",,", -1, nullptr, nullptr,
         "INTERNAL ERROR: Invalid tag ,,: Resource group name is Null."},
        {nullptr, -1, nullptr, nullptr,
         "INTERNAL ERROR: Failed to parse the tag: NULL argument passed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag ? c.tag : "(null)");
        LogCapture log;
        // Both pointers start out non-null, so the failing cases show that the call sets them to
        // null itself.
        char *g = (char *)"unset", *r = (char *)"unset";
        EXPECT_EQ(agt_ward_parse_tag(c.tag, &g, &r), c.rc);
        if (c.group) {
            EXPECT_STREQ(g, c.group);
            EXPECT_STREQ(r, c.resource);
            // The copy is the caller's for good: free it here, from its
            // start before the skipped commas.
            free(g - strspn(c.tag, ","));
        } else {
            EXPECT_EQ(g, nullptr);
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_EQ(log.texts(), c.message ? Words{c.message} : Words{});
    }
    // The names stay valid after the tag is gone.
    std::string tag = "grp,res,0.svc";
    char *g = nullptr, *r = nullptr;
    ASSERT_EQ(agt_ward_parse_tag(tag.c_str(), &g, &r), 0);
    // Overwrites the tag's own characters, so names that still pointed into it would read as x's.
    tag.assign(tag.size(), 'x');
    EXPECT_STREQ(g, "grp");
    EXPECT_STREQ(r, "res");
    free(g);
}

TEST_F(AgtWard, RestartMonitorStopsAndStartsIt) {
    const std::string t = tag(0, ".mon");
    LogCapture log;
    // With the switch off, a restart is a success that does nothing: it returns 0, leaves a note
    // at LOG_INFO and runs no wardctl, not even a query.
    table_->rp.monitored_switch = 0;
    EXPECT_EQ(agt_restart_monitor(&table_->t), 0);
    EXPECT_EQ(log.texts(), Words{"Cannot restart monitor: Monitor is not enabled."});
    EXPECT_EQ(log.lines().at(0).priority, LOG_INFO);
    EXPECT_TRUE(calls().empty());

    table_->rp.monitored_switch = 1;
    table_->sp.monitor_stop_timeout = 20;
    ASSERT_EQ(agt_ward_start(AGT_WARD_MON, &table_->t, 0, nullptr), 0);
    // The listing holds the process numbers, so comparing it with a later one tells a new monitor
    // from the old one.
    std::string first = real({"-l", t}).out;
    calls();
    log.clear();
    EXPECT_EQ(agt_restart_monitor(&table_->t), 0) << ::testing::PrintToString(log.texts());
    std::vector<Words> got = calls();
    // Four command lines come from the stop (-q, -k, -s, -q) and two from the start (-q, -c). The
    // wait of 16 is 80 percent of the stop time-out of 20 set above.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[2], (Words{"-s", t, "-w", "16", "15"}));
    EXPECT_EQ(got[4], (Words{"-q", t}));
    EXPECT_EQ(got[5].at(0), "-c");
    EXPECT_TRUE(running(t));
    EXPECT_NE(real({"-l", t}).out, first) << "the same process goes on";

    // A start that cannot be made is reported.
    table_->xp.monitor_retry_count = AGT_EXTPROP_NOT_SET;
    log.clear();
    EXPECT_EQ(agt_restart_monitor(&table_->t), -1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (Words{"Monitor_retry_count or Monitor_retry_interval is not set.",
                     "Failed to start the fault monitor."}));
    EXPECT_FALSE(running(t));
}

TEST_F(AgtWard, NamesReachTheProcessMonitorAsSingleWords) {
    HandTable t(fmtest::nasty("r"), fmtest::nasty("ZELT.t"), fmtest::nasty("g"),
                make_basedir(fmtest::nasty("b")));
    // Keeps the program names at orvel_probe and orvel_ward_action, the two that make_basedir
    // writes, although the type's name is now an awkward one.
    t.svc = "orvel";
    t.relink();
    const std::string mon = t.rg + "," + t.r + ",0.mon", svc = t.rg + "," + t.r + ",0.svc";
    LogCapture log;

    ASSERT_EQ(agt_ward_start(AGT_WARD_MON, &t.t, 0, nullptr), 0)
        << ::testing::PrintToString(log.texts());
    // Group, resource, type and base directory each have to arrive as one word with their
    // characters unchanged. A quoting slip would split a word or change it, and the recorded lists
    // would differ.
    EXPECT_EQ(calls(), (std::vector<Words>{
                           {"-q", mon},
                           {"-c", mon, "-n", "4", "-t", "120", "-C", "0",
                            t.basedir + "/orvel_probe", "-R", t.r, "-T", t.rt, "-G", t.rg}}));
    EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_MON, &t.t, 0), 1);
    calls();
    const std::string args = "-R\037" + t.r + "\037-T\037" + t.rt + "\037-G\037" + t.rg + "\037\n";
    EXPECT_TRUE(fmtest::eventually([&] {
        return orchtest::read_file(root_.at("/tmp/probe.args")) == args;
    })) << orchtest::read_file(root_.at("/tmp/probe.args"));

    ASSERT_EQ(agt_ward_start(AGT_WARD_SVC, &t.t, 0, "sleep 600"), 0);
    EXPECT_EQ(calls(), (std::vector<Words>{
                           {"-q", svc},
                           {"-c", svc, "-a", t.basedir + "/orvel_ward_action", "sleep", "600"}}));
    for (const std::string &tg : {mon, svc})
        EXPECT_TRUE(running(tg)) << tg;

    // wardctl's own status comes back: 5, the processes outlived the wait.
    EXPECT_EQ(agt_ward_signal(AGT_WARD_SVC, &t.t, 0, SIGCONT, 1), 5);
    EXPECT_EQ(agt_ward_stop(AGT_WARD_MON, &t.t, 0, SIGTERM, 10), 0);
    EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &t.t, 0, SIGTERM, 10), 0);
    // Whatever the option was, the tag has to be the second word in each command line of the
    // signal and the two stops.
    for (const Words &w : calls())
        EXPECT_TRUE(w.at(1) == mon || w.at(1) == svc) << w.at(1);
    for (const std::string &tg : {mon, svc})
        EXPECT_FALSE(running(tg)) << tg;
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty()) << ::testing::PrintToString(log.texts());
    // The file would exist only if a shell had run part of a name as a command, so its absence is
    // looked for in both directories where it could land.
    EXPECT_FALSE(fmtest::exists(cwd_ + "/pwned"));
    EXPECT_FALSE(fmtest::exists(t.basedir + "/pwned"));
}

// Here the awkward characters are in the node's own directory, and so in the path of wardctl
// itself. The test does not use the fixture, so it has to skip, change directory and clean up by
// itself.
TEST(AgtWardNode, NodeDirectoryWithShellCharactersIsOneWord) {
    if (access(orchtest::bin("wardctl").c_str(), X_OK) != 0)
        GTEST_SKIP() << "wardctl is not built";
    fmtest::OddRoot node;
    // Declared after the node, so it is destroyed first, and the working directory is left before
    // the tree it belongs to goes away.
    fmtest::Chdir cwd(node.root().at("/cwd"));
    const std::string base = node.root().at("/opt/bin");
    std::filesystem::create_directories(base);
    fmtest::write_script(base + "/orvel_ward_action", "exit 1\n");
    HandTable t("ldap-rs", "ZELT.orvel", "ldap-rg", base);
    // Asks the real program directly, so the answer does not depend on the path quoting that is
    // under test.
    auto running = [&] {
        return orchtest::run({orchtest::bin("wardctl"), "-q", "ldap-rg,ldap-rs,0.svc"}).status == 0;
    };
    LogCapture log;
    EXPECT_EQ(agt_ward_start(AGT_WARD_SVC, &t.t, 0, "sleep 600"), 0)
        << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(running());
    EXPECT_EQ(agt_ward_get_tag_status(AGT_WARD_SVC, &t.t, 0), 1);
    EXPECT_EQ(agt_ward_stop(AGT_WARD_SVC, &t.t, 0, SIGKILL, 10), 0);
    EXPECT_FALSE(running());
    EXPECT_FALSE(fmtest::exists(node.odd_dir() + "/pwned"));
    EXPECT_FALSE(fmtest::exists(node.root().at("/cwd/pwned")));
    // Repeats the stop in case the library's own one did not work, and then kills what is left.
    // The checks above use EXPECT and not ASSERT, so a failure among them still gets as far as
    // this cleanup.
    orchtest::run({orchtest::bin("wardctl"), "-s", "ldap-rg,ldap-rs,0.svc", "-w", "10", "9"});
    for (pid_t p : started_under(node.root().path()))
        kill(p, SIGKILL);
}

}  // namespace
