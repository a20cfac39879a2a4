// The process monitor with real processes, in a node directory of its own.
// The commands are wardctl_testprog's modes; each logs "WORD PID ..." lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "orch_fence.h"
#include "orch_test.h"

namespace {

using orchtest::alive;
using orchtest::eventually;
using orchtest::proc_file;
using orchtest::started_under;

using orchtest::RunResult;

// What the supervisors name themselves.
const char kSupervisorComm[] = "wardsvd";

// Splits as getline does: empty fields in the middle are kept, and nothing follows a final
// separator. "a\n\nb\n" gives "a", "" and "b", and an empty string gives no items. Listings that
// end in a newline therefore count without an extra empty row, which row() relies on.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// A connection to a UNIX socket, or -1.
int connect_to(const std::string &path) {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL. With Linux's 108 bytes of sun_path, 107
    // characters are the longest that fit.
    if (path.size() >= sizeof sa.sun_path)
        return -1;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        // A failed connect gives its descriptor back, so a caller that gets -1 has nothing to
        // close.
        close(fd);
        return -1;
    }
    return fd;
}

// Connections held open for the life of the object, each sent LINE (none
// when empty): a supervisor full of clients.
class Crowd {
   public:
    // Stops at the first connection that fails. ADD_FAILURE is used because the ASSERT macros
    // return from their function, which a constructor does not allow; the test therefore goes on
    // with the connections made so far.
    Crowd(const std::string &path, size_t n, const std::string &line = "") {
        for (size_t i = 0; i < n; ++i) {
            int fd = connect_to(path);
            if (fd < 0) {
                ADD_FAILURE() << "cannot connect to " << path;
                return;
            }
            fds_.push_back(fd);
            // A partial write counts as a failure too: the supervisor would be waiting for the
            // rest of the line and not be busy in the way the test means.
            if (!line.empty() && write(fd, line.data(), line.size()) != (ssize_t)line.size())
                ADD_FAILURE() << "cannot send to " << path;
        }
    }
    ~Crowd() {
        for (int fd : fds_)
            close(fd);
    }
    // A copy would close the same descriptors a second time, by then perhaps reused for something
    // else.
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

   private:
    std::vector<int> fds_;
};

// The state letter of PID (/proc/PID/stat), or 0.
char proc_state(pid_t pid) {
    // The program name stands in parentheses and may itself hold blanks or a ")", so the last ")"
    // is the one to look for. The state comes two characters after it: in "7 (x y) T 1" the ")" is
    // at index 6 and the T at index 8.
    std::string st = proc_file(pid, "stat");
    size_t paren = st.rfind(')');
    return paren == std::string::npos || paren + 2 >= st.size() ? 0 : st[paren + 2];
}

// One line of a test program's log. "action 123 failed g1,r1,0.svc" gives the word "action", pid
// 123 and the rest "failed g1,r1,0.svc".
struct LogLine {
    std::string word;
    pid_t pid = 0;
    std::string rest;
};

// Runs wardctl out of a temporary root and compares two views of the same processes: what wardctl
// says about a tag, and what the processes wrote to the log themselves. Most waits poll one of
// these through eventually(), because the supervisor works on its own after wardctl has returned.
// TearDown stops what is left.
class WardTest : public ::testing::Test {
   protected:
    void TearDown() override;

    // ENV goes after the default WARDTEST_LOG. Tests that pass a WARDTEST_LOG of their own count
    // on the later entry being the one that holds.
    RunResult ward(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
        args.insert(args.begin(), root_.at("/usr/cluster/bin/wardctl"));
        std::vector<std::string> e = {"WARDTEST_LOG=" + log_};
        e.insert(e.end(), env.begin(), env.end());
        return orchtest::run(args, e);
    }
    // The exit statuses these tests expect: 1 for no such tag, 2 for a usage error, 3 for a tag
    // that exists, 4 for a command that cannot run, 5 for processes still running after the wait,
    // 6 when wardctl cannot tell or will not believe what it finds, and 7 for a start refused by
    // the fence.
    int status(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        return ward(args, env).status;
    }

    // Reads the log afresh at each call, so it can be polled. The word must match in full: asking
    // for "action" does not return the "action-done" lines.
    std::vector<LogLine> lines(const std::string &word, const std::string &log = "") {
        std::vector<LogLine> out;
        for (const std::string &l : split(orchtest::read_file(log.empty() ? log_ : log), '\n')) {
            std::istringstream in(l);
            LogLine x;
            in >> x.word >> x.pid;
            // The blanks after the pid are skipped first; a line with nothing more leaves the rest
            // empty.
            std::getline(in >> std::ws, x.rest);
            if (x.word == word)
                out.push_back(x);
        }
        return out;
    }
    // The pids come in the order logged, so for "start" index 0 is the first run of the command,
    // index 1 its first restart, and the size is the number of runs.
    std::vector<pid_t> logged(const std::string &word, const std::string &log = "") {
        std::vector<pid_t> pids;
        for (const LogLine &l : lines(word, log))
            pids.push_back(l.pid);
        return pids;
    }

    // The tag's row of -l TAG, by column name; empty when it is not listed.
    std::map<std::string, std::string> row(const std::string &tag) {
        std::map<std::string, std::string> r;
        std::vector<std::string> rows = split(ward({"-l", tag}).out, '\n');
        // A listed tag gives exactly a heading and one row. Any other output gives an empty map,
        // in which r["STATE"] reads as "", so a comparison fails where it stands.
        if (rows.size() != 2)
            return r;
        std::vector<std::string> head = split(rows[0], '\t'), cols = split(rows[1], '\t');
        for (size_t i = 0; i < head.size() && i < cols.size(); ++i)
            r[head[i]] = cols[i];
        return r;
    }
    std::vector<std::string> tags() {
        std::vector<std::string> t;
        std::vector<std::string> rows = split(ward({"-l"}).out, '\n');
        // Row 0 is the heading. With no output at all the loop does not run, and the result is
        // empty.
        for (size_t i = 1; i < rows.size(); ++i)
            t.push_back(split(rows[i], '\t')[0]);
        return t;
    }

    // SIGKILL of the tag's supervisor, awaited.
    void kill_supervisor(const std::string &tag) {
        // The pid has to be asked for while the supervisor still answers. A failed ASSERT here
        // returns from this helper alone; the calling test goes on.
        std::string svd = row(tag)["SUPERVISOR"];
        ASSERT_FALSE(svd.empty()) << "no supervisor of " << tag;
        pid_t p = std::stoi(svd);
        kill(p, SIGKILL);
        ASSERT_TRUE(eventually([&] { return !alive(p); }));
    }
    // The one record in the socket directory, or "".
    std::string record() const {
        std::error_code ec;
        // With the error code passed in, a missing directory is an empty range and the result is
        // "". Directory order is not defined, so this suits tests that have a single tag at the
        // time.
        for (const auto &e : std::filesystem::directory_iterator(sock_dir(), ec))
            if (e.path().extension() == ".pids")
                return e.path().string();
        return "";
    }
    // The pids it holds, sorted.
    std::vector<pid_t> recorded() const {
        std::vector<pid_t> pids;
        std::string f = record();
        if (f.empty())
            return pids;
        for (const std::string &l : split(orchtest::read_file(f), '\n')) {
            std::vector<std::string> cols = split(l, '\t');
            // Process rows have four tab-separated columns, "proc" first and the pid second. Rows
            // of other kinds in the record are passed over.
            if (cols.size() == 4 && cols[0] == "proc")
                pids.push_back(std::stoi(cols[1]));
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }
    // Writes pids the way the PIDS column shows them, with single blanks: 12 and 34 become "12
    // 34".
    static std::string joined(const std::vector<pid_t> &pids) {
        std::string r;
        for (pid_t p : pids)
            r.append(r.empty() ? "" : " ").append(std::to_string(p));
        return r;
    }

    std::string prog() const { return orchtest::bin("wardctl_testprog"); }
    std::string sock_dir() const { return root_.at("/var/run/orch/ward"); }
    bool dir_empty() const {
        std::error_code ec;
        // is_empty() runs first and sets the error code, so a directory that does not exist also
        // counts as empty. Tests in which no tag ever started depend on that.
        return std::filesystem::is_empty(sock_dir(), ec) || ec;
    }

    // Members are initialized in the order declared: log_ is built from root_, so root_ has to
    // stay before it.
    orchtest::TempRoot root_;
    std::string log_ = root_.at("/tmp/ward.log");
};

// Works from gentle to blunt: each listed tag is stopped with signal 9, then supervisors get time
// to end without help, and last of all whatever remains is killed. The verdict is taken before
// that last sweep, so a supervisor that hangs on is reported and still does not outlive the test.
void WardTest::TearDown() {
    for (const std::string &t : tags())
        ward({"-s", t, "-w", "10", "9"});
    // Programs a test left behind on purpose go now; supervisors must then
    // end by themselves.
    auto supervisors = [&] {
        std::vector<pid_t> s;
        for (pid_t p : started_under(root_.path())) {
            // Each poll does two things: it collects the supervisors and kills everything else
            // started under the root. Repeating the kill also catches a process that was forked
            // between two polls. The newline is part of what /proc gives for the name.
            if (proc_file(p, "comm") == "wardsvd\n")
                s.push_back(p);
            else
                kill(p, SIGKILL);
        }
        return s;
    };
    bool ended = eventually([&] { return supervisors().empty(); }, 10);
    for (pid_t p : started_under(root_.path()))
        kill(p, SIGKILL);
    EXPECT_TRUE(ended) << "a supervisor outlived its tag";
}

TEST_F(WardTest, StartsQueriesListsAndStopsATag) {
    const std::string tag = "g1,r1,0.svc";
    RunResult c = ward({"-c", tag, prog(), "sleep"});
    ASSERT_EQ(0, c.status) << c.err;
    // The command writes its line by itself once it runs, which may be after wardctl -c has
    // returned, so the log is polled.
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];
    EXPECT_EQ(0, status({"-q", tag}));

    struct stat st;
    ASSERT_EQ(0, stat(sock_dir().c_str(), &st));
    // The directory is open to its owner alone; the mask leaves just the permission bits of the
    // mode.
    EXPECT_EQ(0700u, st.st_mode & 0777);

    std::map<std::string, std::string> r = row(tag);
    EXPECT_EQ("running", r["STATE"]);
    EXPECT_EQ("0", r["RESTARTS"]);
    EXPECT_EQ(std::to_string(pid), r["PIDS"]);
    EXPECT_EQ(prog() + " sleep", r["COMMAND"]);
    EXPECT_EQ(std::vector<std::string>{tag}, tags());

    RunResult s = ward({"-s", tag, "-w", "10", "15"});
    EXPECT_EQ(0, s.status) << s.err;
    // Asked at once, with no polling: a stop with -w may return 0 only when the processes are
    // gone.
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(1, status({"-q", tag}));
    EXPECT_EQ(1, status({"-l", tag}));
    EXPECT_TRUE(tags().empty());
    // Ending a tag takes its socket and its record away as well, not just its processes.
    EXPECT_TRUE(dir_empty());
}

// Asks for an unknown tag in each way there is. A bare -l differs from the others: listing no
// tags, or other tags, is a success.
TEST_F(WardTest, UnknownTagsAreNotRunning) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"-q", "nope"}, 1},       {{"-s", "nope"}, 1}, {{"-s", "nope", "-w", "1", "15"}, 1},
        {{"-k", "nope", "15"}, 1}, {{"-l", "nope"}, 1}, {{"-l"}, 0},
    };
    // Before any tag made the socket directory, and after.
    for (int round = 0; round < 2; ++round) {
        for (const auto &[args, want] : cases)
            EXPECT_EQ(want, status(args)) << args[0] << round;
        if (round == 0) {
            // Starting this tag creates the socket directory, so the second round also checks that
            // a running tag does not answer for "nope".
            ASSERT_EQ(0, status({"-c", "other", prog(), "sleep"}));
        }
    }
}

// The command starts a daemon and exits, so the daemon is all that is left of the tag. The wait
// includes the death of the command, since until then PIDS would name both.
TEST_F(WardTest, DaemonizedDescendantKeepsTheTagAndItsDeathIsNoticed) {
    const std::string tag = "d";
    ASSERT_EQ(0, status({"-c", tag, "-n", "1", prog(), "daemon"}));
    ASSERT_TRUE(
        eventually([&] { return logged("daemon").size() == 1 && !alive(logged("start").at(0)); }));
    pid_t daemon = logged("daemon")[0];
    EXPECT_EQ(0, status({"-q", tag}));
    EXPECT_EQ(std::to_string(daemon), row(tag)["PIDS"]);

    kill(daemon, SIGKILL);
    // A second daemon line means that the command itself was run again, which the start count
    // after it confirms.
    ASSERT_TRUE(eventually([&] { return logged("daemon").size() == 2; }));
    EXPECT_EQ(2u, logged("start").size());
    EXPECT_EQ(0, status({"-q", tag}));
    EXPECT_EQ("1", row(tag)["RESTARTS"]);

    // Its one restart spent, the tag is given up at the next death.
    kill(logged("daemon")[1], SIGKILL);
    EXPECT_TRUE(eventually([&] { return status({"-q", tag}) == 1; }));
    EXPECT_EQ(2u, logged("start").size());
}

// The expected number of starts is the first run plus the restarts allowed: -n 2 with a command
// that dies at once gives 1 + 2 = 3. A case that is given up must reach its number exactly; one
// that goes on must reach at least that many and still be a running tag.
TEST_F(WardTest, RetriesAreCountedWithinThePeriod) {
    struct Case {
        std::string tag;
        std::vector<std::string> opts;
        const char *life_ms;
        size_t starts;
        bool given_up;
    };
    // "one-a-second" and "one-ever" differ only in -t. The command lives 1300 ms: with a period of
    // 1 s the earlier restart no longer counts and the tag goes on, and without a period it counts
    // for good, so the second death is the last.
    const std::vector<Case> cases = {
        {"none", {}, "0", 1, true},
        {"two", {"-n", "2"}, "0", 3, true},
        {"two-a-minute", {"-n", "2", "-t", "60"}, "0", 3, true},
        // Each death comes when the previous restart has left the window.
        {"one-a-second", {"-n", "1", "-t", "1"}, "1300", 3, false},
        {"one-ever", {"-n", "1"}, "1300", 2, true},
        {"unlimited", {"-n", "-1"}, "0", 3, false},
    };
    // A log for each case keeps the counts apart while all the tags run at the same time.
    auto log = [&](const Case &c) { return log_ + "." + c.tag; };
    // All cases are started before one is checked, so their waiting times overlap.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-c", c.tag};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), {prog(), "live", c.life_ms});
        ASSERT_EQ(0, status(args, {"WARDTEST_LOG=" + log(c)})) << c.tag;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        if (c.given_up) {
            EXPECT_TRUE(eventually([&] { return status({"-q", c.tag}) == 1; }));
            // Counted after the tag has ended, when no further start can add to the number.
            EXPECT_EQ(c.starts, logged("start", log(c)).size());
        } else {
            EXPECT_TRUE(eventually([&] { return logged("start", log(c)).size() >= c.starts; }));
            EXPECT_EQ(0, status({"-q", c.tag}));
        }
    }
}

// The same program serves as the command and as the action; WARDTEST_ACTION_EXIT sets the answer
// the action gives. An exit status of 0 gets the command restarted, and 1 gives the tag up.
TEST_F(WardTest, ActionProgramDecidesOnceTheRetriesAreSpent) {
    struct Case {
        std::string tag;
        int retries;
        const char *action_exit;
        bool restarted;
    };
    const Case cases[] = {
        {"g1,r1,0.svc", 0, "0", true},
        {"g1,r2,0.svc", 0, "1", false},
        {"g1,r3,0.svc", 1, "0", true},
        {"g1,r4,0.svc", 1, "1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        std::string log = log_ + "." + c.tag;
        ASSERT_EQ(
            0,
            status({"-c", c.tag, "-n", std::to_string(c.retries), "-a", prog(), prog(), "sleep"},
                   {"WARDTEST_LOG=" + log, std::string("WARDTEST_ACTION_EXIT=") + c.action_exit}));
        // Kills the command retries + 1 times. With one retry, the first death is answered by a
        // restart and the second by the action; the log must show no action before either kill.
        for (int i = 0; i <= c.retries; ++i) {
            ASSERT_TRUE(eventually([&] { return logged("start", log).size() == (size_t)i + 1; }));
            EXPECT_TRUE(lines("action", log).empty()) << "an action while restarts were left";
            kill(logged("start", log)[i], SIGKILL);
        }
        ASSERT_TRUE(eventually([&] { return !lines("action-done", log).empty(); }));
        ASSERT_EQ(1u, lines("action", log).size());
        EXPECT_EQ("failed " + c.tag, lines("action", log)[0].rest);
        // The starts seen so far, which is also the index of the next one. With one retry that is
        // 2: the approved restart is the third start, at index 2.
        size_t before = (size_t)c.retries + 1;
        if (c.restarted) {
            ASSERT_TRUE(eventually([&] { return logged("start", log).size() == before + 1; }));
            EXPECT_EQ(0, status({"-q", c.tag}));
            // The approved restart came with a fresh budget: the next death
            // is retried first, if retries there are.
            kill(logged("start", log)[before], SIGKILL);
            if (c.retries > 0) {
                // With one retry, before is 2 and this death must lead to a fourth start while the
                // action has still run just once. Without retries the action is asked a second
                // time straight away.
                EXPECT_TRUE(eventually([&] { return logged("start", log).size() == before + 2; }));
                EXPECT_EQ(1u, lines("action", log).size());
            } else {
                EXPECT_TRUE(eventually([&] { return lines("action-done", log).size() == 2; }));
            }
        } else {
            // Once the action refuses, the tag ends and the number of starts stays where it was.
            EXPECT_TRUE(eventually([&] { return status({"-q", c.tag}) == 1; }));
            EXPECT_EQ(before, logged("start", log).size());
        }
    }
}

// The action program waits until the file named by WARDTEST_HOLD exists, which keeps the tag in
// its "action" state for as long as the test needs.
TEST_F(WardTest, StopWhileTheActionRunsEndsTheTagAtOnce) {
    const std::string tag = "g1,r1,0.svc", hold = root_.at("/tmp/hold");
    std::vector<std::string> env = {"WARDTEST_HOLD=" + hold};
    ASSERT_EQ(0, status({"-c", tag, "-a", prog(), prog(), "sleep"}, env));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    kill(logged("start")[0], SIGKILL);
    ASSERT_TRUE(eventually([&] { return lines("action").size() == 1; }));
    EXPECT_EQ(0, status({"-q", tag})) << "the tag is held while its action decides";
    EXPECT_EQ("action", row(tag)["STATE"]);

    // The action may be waiting for whoever stops the tag: no waiting for it.
    RunResult s = ward({"-s", tag, "-w", "10", "15"});
    EXPECT_EQ(0, s.status) << s.err;
    EXPECT_EQ(1, status({"-q", tag}));

    // Lets the held action finish after the tag has ended. Its answer comes too late and must not
    // bring the command back.
    orchtest::write_file(hold, "");
    pid_t action = logged("action")[0];
    ASSERT_TRUE(eventually([&] { return !alive(action); }));
    EXPECT_EQ(1u, logged("start").size()) << "restarted after the stop";
    EXPECT_EQ(1, status({"-q", tag}));
}

// The command forks a child and exits. With -C 0 the tag ends with the command and leaves the
// child alone; without -C the child keeps the tag running.
TEST_F(WardTest, LevelZeroTracksTheCommandAlone) {
    for (bool level_zero : {true, false}) {
        std::string tag = level_zero ? "c0" : "all", log = log_ + "." + tag;
        SCOPED_TRACE(tag);
        std::vector<std::string> args = {"-c", tag, prog(), "fork-exit"};
        // Goes in after "-c TAG" and before the program, because what follows the program belongs
        // to the command.
        if (level_zero)
            args.insert(args.begin() + 2, {"-C", "0"});
        ASSERT_EQ(0, status(args, {"WARDTEST_LOG=" + log}));
        ASSERT_TRUE(eventually([&] {
            return logged("child", log).size() == 1 && !alive(logged("start", log).at(0));
        }));
        pid_t child = logged("child", log)[0];
        if (level_zero) {
            EXPECT_TRUE(eventually([&] { return status({"-q", tag}) == 1; }));
            EXPECT_TRUE(alive(child)) << "a child outside the tag was signalled";
            // The child lies outside the tag, so no stop of the tag would reach it.
            kill(child, SIGKILL);
        } else {
            EXPECT_EQ(0, status({"-q", tag}));
            EXPECT_EQ(std::to_string(child), row(tag)["PIDS"]);
        }
    }
}

TEST_F(WardTest, LevelOneSignalsTwoLevels) {
    const std::string tag = "c1";
    ASSERT_EQ(0, status({"-c", tag, "-C", "1", prog(), "tree"}));
    ASSERT_TRUE(eventually([&] { return logged("grandchild").size() == 1; }));
    pid_t top = logged("start")[0], child = logged("child")[0],
          grandchild = logged("grandchild")[0];
    // Sorted because PIDS lists the pids in rising order, while a child may have a lower pid than
    // its parent once the numbers have wrapped round.
    std::vector<pid_t> want = {top, child};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(std::to_string(want[0]) + " " + std::to_string(want[1]), row(tag)["PIDS"]);

    // Signal 9 goes to the two tracked levels, and the wait covers just these, so status 0 is
    // right although the grandchild still runs.
    RunResult k = ward({"-k", tag, "-w", "10", "9"});
    EXPECT_EQ(0, k.status) << k.err;
    EXPECT_FALSE(alive(top));
    EXPECT_FALSE(alive(child));
    EXPECT_TRUE(alive(grandchild));
    // What is left lies below the levels tracked: the tag has ended.
    EXPECT_TRUE(eventually([&] { return status({"-q", tag}) == 1; }));
    kill(grandchild, SIGKILL);
}

TEST_F(WardTest, ATagStartedFromInsideAnotherIsItsOwn) {
    // The outer command only starts the inner tag and exits; the inner
    // supervisor then becomes the outer supervisor's child.
    const std::string wardctl = root_.at("/usr/cluster/bin/wardctl");
    ASSERT_EQ(0, status({"-c", "outer", wardctl, "-c", "inner", prog(), "sleep"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    // The inner supervisor and its command do not count as processes of the outer tag, so nothing
    // keeps that one running.
    EXPECT_TRUE(eventually([&] { return status({"-q", "outer"}) == 1; }));
    EXPECT_EQ(0, status({"-q", "inner"}));
    EXPECT_TRUE(alive(logged("start")[0]));
}

TEST_F(WardTest, StopEscalatesFromAnIgnoredTermToKill) {
    const std::string tag = "stubborn";
    ASSERT_EQ(0, status({"-c", tag, prog(), "ignore-term"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];

    // The command ignores SIGTERM, so the two seconds run out and the status is 5. The tag stays
    // and remains in "stopping"; a second stop with a stronger signal can then finish the work.
    RunResult term = ward({"-s", tag, "-w", "2", "15"});
    EXPECT_EQ(5, term.status) << term.err;
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(0, status({"-q", tag}));
    EXPECT_EQ("stopping", row(tag)["STATE"]);

    RunResult kill9 = ward({"-s", tag, "-w", "2", "9"});
    EXPECT_EQ(0, kill9.status) << kill9.err;
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(1, status({"-q", tag}));
}

// Unlike a stop, -k leaves the tag under watch: the deaths it causes count as ordinary ones and
// use up the one restart. The daemon must be reached as well, though it is no direct child of the
// command.
TEST_F(WardTest, KillSignalsEveryProcessAndMonitoringGoesOn) {
    const std::string tag = "family";
    ASSERT_EQ(0, status({"-c", tag, "-n", "1", prog(), "family"}));
    ASSERT_TRUE(
        eventually([&] { return logged("child").size() == 1 && logged("daemon").size() == 1; }));
    std::vector<pid_t> pids = {logged("start")[0], logged("child")[0], logged("daemon")[0]};

    RunResult k = ward({"-k", tag, "-w", "10", "TERM"});
    EXPECT_EQ(0, k.status) << k.err;
    for (pid_t p : pids)
        EXPECT_FALSE(alive(p)) << p;
    EXPECT_TRUE(eventually([&] { return logged("start").size() == 2; })) << "not restarted";
    EXPECT_EQ(0, status({"-q", tag}));
}

// The refused start must not disturb the tag: its pid and its start count are those of the first
// command.
TEST_F(WardTest, SecondStartOfARunningTagFails) {
    const std::string tag = "once";
    ASSERT_EQ(0, status({"-c", tag, prog(), "sleep"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    RunResult again = ward({"-c", tag, prog(), "sleep"});
    EXPECT_EQ(3, again.status);
    EXPECT_NE(std::string::npos, again.err.find("exists")) << again.err;
    EXPECT_EQ(std::to_string(logged("start")[0]), row(tag)["PIDS"]);
    EXPECT_EQ(1u, logged("start").size());

    EXPECT_EQ(0, status({"-s", tag, "-w", "10", "9"}));
    EXPECT_EQ(0, status({"-c", tag, prog(), "sleep"})) << "a stopped tag starts afresh";
}

TEST_F(WardTest, CommandThatCannotRunLeavesNoTag) {
    std::string text = root_.at("/tmp/not-a-program");
    orchtest::write_file(text, "just text\n");
    // Without an execute bit the kernel refuses to run the file, even for root, so the second case
    // does not depend on who runs the test.
    chmod(text.c_str(), 0644);
    for (const std::string &cmd : {root_.at("/tmp/missing"), text}) {
        RunResult r = ward({"-c", "t", cmd});
        EXPECT_EQ(4, r.status) << cmd;
        EXPECT_NE(std::string::npos, r.err.find("cannot run")) << r.err;
        EXPECT_EQ(1, status({"-q", "t"}));
        // A failed start takes its own socket and record away, so the name is free at once.
        EXPECT_TRUE(dir_empty());
    }
}

TEST_F(WardTest, ATagWhoseSupervisorAndProcessesAreGoneIsStale) {
    struct Case {
        std::string tag;
        bool in_action;  // killed while the action decides: a record of nothing
    };
    // In the first case the processes die after their supervisor. In the second the command is
    // dead already and the supervisor is killed while its action decides, so the record has no
    // process to name.
    for (const Case &c : {Case{"gone", false}, Case{"deciding", true}}) {
        SCOPED_TRACE(c.tag);
        std::string log = log_ + "." + c.tag, sock = sock_dir() + "/" + c.tag + ".sock";
        // The hold file is never created, so in the second case the action waits until the test
        // ends it.
        std::vector<std::string> env = {"WARDTEST_LOG=" + log,
                                        "WARDTEST_HOLD=" + root_.at("/tmp/never")};
        std::vector<std::string> args = {"-c", c.tag, prog(), "sleep"};
        if (c.in_action)
            args.insert(args.begin() + 2, {"-a", prog()});
        ASSERT_EQ(0, status(args, env));
        ASSERT_TRUE(eventually([&] { return logged("start", log).size() == 1; }));
        pid_t pid = logged("start", log)[0];
        if (c.in_action) {
            kill(pid, SIGKILL);
            ASSERT_TRUE(eventually([&] { return lines("action", log).size() == 1; }));
            ASSERT_EQ("action", row(c.tag)["STATE"]);
        }
        kill_supervisor(c.tag);
        // SIGKILL gives the supervisor no chance to tidy up. These checks make sure that there is
        // something stale for the query to clear away.
        ASSERT_TRUE(std::filesystem::exists(sock));
        ASSERT_FALSE(record().empty());
        // In the first case the command has survived its supervisor, and the tag is not stale
        // until it is gone too.
        kill(pid, SIGKILL);
        ASSERT_TRUE(eventually([&] { return !alive(pid); }));

        // The query both finds that there is no tag and removes what it left; the start after it
        // shows that the name can be used again.
        EXPECT_EQ(1, status({"-q", c.tag}));
        EXPECT_TRUE(dir_empty()) << "the stale socket or record was left";
        EXPECT_TRUE(tags().empty());
        EXPECT_EQ(0, status({"-c", c.tag, prog(), "sleep"}, env));
        EXPECT_EQ(0, status({"-s", c.tag, "-w", "10", "KILL"}));
        if (c.in_action)
            kill(logged("action", log)[0], SIGKILL);
    }
}

// A supervisor killed outright leaves its processes to run on: they stay
// the tag's, queried, listed and stopped from the record, and no second
// start is let beside them.  The tree is the command, its child and a
// daemon (double fork, setsid) that the supervisor only finds by reading
// the tree; a child forked after the supervisor died is found below them.
TEST_F(WardTest, ATagOutlivesItsSupervisorAndIsStoppedWhole) {
    // This tag has 300 + 1 + 300 + 6 = 607 characters, more than the 255 bytes Linux allows in a
    // file name, so socket and record cannot simply be named after it.
    const std::string long_tag = std::string(300, 'g') + "," + std::string(300, 'r') + ",0.svc";
    for (const std::string &tag : {std::string("g1,r1,0.svc"), long_tag}) {
        SCOPED_TRACE(tag.size());
        // The log is told apart by the tag's length, 11 or 607, as the long tag itself would not
        // fit in a file name.
        std::string log = log_ + "." + std::to_string(tag.size());
        std::vector<std::string> env = {"WARDTEST_LOG=" + log};
        ASSERT_EQ(0, status({"-c", tag, prog(), "family"}, env));
        ASSERT_TRUE(eventually(
            [&] { return logged("child", log).size() == 1 && logged("daemon", log).size() == 1; }));
        std::vector<pid_t> pids = {logged("start", log)[0], logged("child", log)[0],
                                   logged("daemon", log)[0]};
        std::sort(pids.begin(), pids.end());
        // Recorded by the supervisor on its own, before anyone asks it.
        ASSERT_TRUE(eventually([&] { return recorded() == pids; }));
        kill_supervisor(tag);

        // No supervisor is left to ask, so this answer and the row below rest on the record and on
        // the processes still alive.
        EXPECT_EQ(0, status({"-q", tag}));
        std::map<std::string, std::string> r = row(tag);
        EXPECT_EQ("orphaned", r["STATE"]);
        EXPECT_EQ(joined(pids), r["PIDS"]);
        EXPECT_EQ(prog() + " family", r["COMMAND"]);
        EXPECT_EQ(std::vector<std::string>{tag}, tags());

        RunResult again = ward({"-c", tag, prog(), "sleep"}, env);
        EXPECT_EQ(3, again.status);
        EXPECT_NE(std::string::npos, again.err.find("exists")) << again.err;
        EXPECT_EQ(1u, logged("start", log).size()) << "a second command beside the first";

        // The signal makes the command fork one more child. The supervisor that wrote the record
        // is dead by then, so the child has to be found through its parent.
        kill(logged("start", log)[0], SIGUSR1);
        ASSERT_TRUE(eventually([&] { return logged("late", log).size() == 1; }));
        pid_t late = logged("late", log)[0];
        pids.push_back(late);
        std::sort(pids.begin(), pids.end());
        EXPECT_EQ(joined(pids), row(tag)["PIDS"]);

        // SIGCONT does nothing to a process that is not stopped. It shows that -k works on an
        // orphaned tag without ending anything.
        EXPECT_EQ(0, status({"-k", tag, "CONT"}));
        for (pid_t p : pids)
            EXPECT_TRUE(alive(p)) << p;
        RunResult s = ward({"-s", tag, "-w", "10", "TERM"});
        EXPECT_EQ(0, s.status) << s.err;
        for (pid_t p : pids)
            EXPECT_FALSE(alive(p)) << p;
        EXPECT_EQ(1, status({"-q", tag}));
        EXPECT_EQ(1, status({"-l", tag}));
        EXPECT_TRUE(dir_empty());
        EXPECT_EQ(0, status({"-c", tag, prog(), "sleep"}, env)) << "a stopped tag starts afresh";
        EXPECT_EQ(0, status({"-s", tag, "-w", "10", "KILL"}));
    }
}

TEST_F(WardTest, AnOrphanedTagStopsAsASupervisorWould) {
    const std::string tag = "stubborn";
    ASSERT_EQ(0, status({"-c", tag, prog(), "ignore-term"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];
    // Read now, while the supervisor answers; the pid is needed later to kill it in the middle of
    // a stop.
    pid_t svd = std::stoi(row(tag)["SUPERVISOR"]);

    // A stop under way when the supervisor is killed goes on without it.
    RunResult during;
    // The stop waits two seconds for a command that ignores SIGTERM. That leaves time to see
    // "stopping" in the listing and to kill the supervisor while this wardctl is still waiting for
    // it.
    std::thread stop([&] { during = ward({"-s", tag, "-w", "2", "TERM"}); });
    bool stopping = eventually([&] { return row(tag)["STATE"] == "stopping"; });
    kill(svd, SIGKILL);
    stop.join();
    // Checked after the join: an ASSERT returns from the test, and destroying a thread that was
    // not joined ends the whole program.
    ASSERT_TRUE(stopping);
    // Status 5 means that the waiting wardctl noticed the loss, carried on from the record and
    // still found the command running when its time was up.
    EXPECT_EQ(5, during.status) << during.err;
    EXPECT_NE(std::string::npos, during.err.find("still running")) << during.err;
    EXPECT_FALSE(alive(svd));

    // Without -w it returns at once; the tag stays until its process ends.
    EXPECT_EQ(0, status({"-s", tag, "TERM"}));
    RunResult k = ward({"-k", tag, "-w", "1", "TERM"});
    EXPECT_EQ(5, k.status) << k.err;
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(0, status({"-q", tag}));
    EXPECT_EQ("orphaned", row(tag)["STATE"]);

    RunResult kill9 = ward({"-k", tag, "-w", "5", "KILL"});
    EXPECT_EQ(0, kill9.status) << kill9.err;
    EXPECT_FALSE(alive(pid));
    // With no supervisor there is nobody to restart the command, so here -k with KILL ends the
    // tag, and the stop that follows finds none.
    EXPECT_EQ(1, status({"-q", tag}));
    EXPECT_EQ(1, status({"-s", tag, "-w", "1", "KILL"}));
    EXPECT_TRUE(dir_empty());
}

// The record holds the pid of a process that ended, reused since by an
// unrelated one: the start time tells them apart.
TEST_F(WardTest, AReusedPidIsNotTakenForTheTagsProcess) {
    const std::string tag = "reused";
    ASSERT_EQ(0, status({"-c", tag, prog(), "sleep"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];
    kill_supervisor(tag);
    kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(pid); }));

    // Start times count clock ticks: a pid is only ever reused ticks later.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Started by the test itself, outside wardctl, to play the unrelated process that got the old
    // pid.
    pid_t other = fork();
    if (other == 0) {
        setenv("WARDTEST_LOG", log_.c_str(), 1);
        execl(prog().c_str(), prog().c_str(), "sleep", (char *)nullptr);
        // If the exec fails, _exit ends the copy of the test program without running its exit
        // handlers or flushing output buffered by the parent.
        _exit(127);
    }
    ASSERT_GT(other, 0);
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 2; }));
    std::string text = orchtest::read_file(record());
    // The tab at the end makes the pid match in full: 12 must not be found in 123.
    std::string was = "proc\t" + std::to_string(pid) + "\t";
    size_t at = text.find(was);
    ASSERT_NE(std::string::npos, at) << text;
    // Just the pid is exchanged and the start time stays that of the dead command. The record now
    // names a live process whose start time does not agree.
    text.replace(at, was.size(), "proc\t" + std::to_string(other) + "\t");
    orchtest::write_file(record(), text);

    EXPECT_EQ(1, status({"-k", tag, "KILL"}));
    EXPECT_EQ(1, status({"-s", tag, "-w", "1", "KILL"}));
    EXPECT_EQ(1, status({"-q", tag}));
    EXPECT_TRUE(alive(other)) << "an unrelated process was signalled";
    EXPECT_TRUE(dir_empty()) << "the stale record was left";
    EXPECT_EQ(0, status({"-c", tag, prog(), "sleep"}));
    kill(other, SIGKILL);
    // This process is the test's own child and has to be collected here, or it would stay as a
    // zombie.
    waitpid(other, nullptr, 0);
}

// A record whose pids could have been written by someone else is never
// acted on: no signal, no answer taken from it, no start over it.
TEST_F(WardTest, ARecordAnotherUserCouldWriteIsNotTrusted) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> spoil, mend;
        bool needs_root;
    };
    const Case cases[] = {
        {"another user's",
         [](const std::string &f) { ASSERT_EQ(0, chown(f.c_str(), 65534, 65534)); },
         [](const std::string &f) { ASSERT_EQ(0, chown(f.c_str(), geteuid(), getegid())); }, true},
        {"writable by others", [](const std::string &f) { ASSERT_EQ(0, chmod(f.c_str(), 0622)); },
         [](const std::string &f) { ASSERT_EQ(0, chmod(f.c_str(), 0600)); }, false},
        {"a link",
         [](const std::string &f) {
             // The real file keeps its owner and mode, so being a link is all that is wrong with
             // the record.
             std::filesystem::rename(f, f + ".real");
             std::filesystem::create_symlink(f + ".real", f);
         },
         [](const std::string &f) {
             std::filesystem::remove(f);
             std::filesystem::rename(f + ".real", f);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user takes root, so without it this case is left out and the
        // other two still run.
        if (c.needs_root && geteuid() != 0)
            continue;
        const std::string tag = "spoilt";
        // The difference of the two pointers is the index of the case, 0 to 2, and gives each its
        // own log.
        std::string log = log_ + "." + std::to_string(&c - cases);
        ASSERT_EQ(0, status({"-c", tag, prog(), "sleep"}, {"WARDTEST_LOG=" + log}));
        ASSERT_TRUE(eventually([&] { return logged("start", log).size() == 1; }));
        pid_t pid = logged("start", log)[0];
        kill_supervisor(tag);
        std::string file = record();
        c.spoil(file);

        RunResult q = ward({"-q", tag});
        EXPECT_EQ(6, q.status);
        EXPECT_NE(std::string::npos, q.err.find("not trusted")) << q.err;
        EXPECT_EQ(6, status({"-s", tag, "-w", "1", "KILL"}));
        EXPECT_EQ(6, status({"-k", tag, "KILL"}));
        EXPECT_EQ(6, status({"-l", tag}));
        EXPECT_EQ(6, status({"-c", tag, prog(), "sleep"}, {"WARDTEST_LOG=" + log}));
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(1u, logged("start", log).size());

        c.mend(file);
        // Once mended, the same record is accepted. This shows that the refusals left it in place
        // and came from the spoilt property alone.
        EXPECT_EQ(0, status({"-q", tag}));
        EXPECT_EQ(0, status({"-s", tag, "-w", "10", "KILL"}));
        EXPECT_FALSE(alive(pid));
        EXPECT_TRUE(dir_empty());
    }
}

TEST_F(WardTest, OtherUsersGetNoAnswer) {
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    const std::string tag = "private", sock = sock_dir() + "/private.sock";
    ASSERT_EQ(0, status({"-c", tag, prog(), "sleep"}));
    // Others may now pass through the directory and connect to the socket. The file permissions no
    // longer keep them out, so the supervisor itself has to turn them away.
    ASSERT_EQ(0, chmod(sock_dir().c_str(), 0711));
    ASSERT_EQ(0, chmod(sock.c_str(), 0777));
    EXPECT_EQ(6, status({"-q", tag})) << "an open socket directory was trusted";

    // Opened with full rights before the fork. The child gets to the socket through /proc/self/fd,
    // so neither the permissions of the directories above nor the length of the real path matters.
    int dir = open(sock_dir().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    pid_t child = fork();
    if (child == 0) {
        // Writing to a connection already closed would otherwise kill the child; now write()
        // returns an error, which counts as a refusal.
        signal(SIGPIPE, SIG_IGN);
        // The group goes first: after setuid() the child no longer has the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "/proc/self/fd/%d/private.sock", dir);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0)
            _exit(4);
        // Refused at once (our write fails) or after reading the request
        // (our read sees the end, or ECONNRESET): anything but an answer.
        const char req[] = "Q\tprivate\n";
        // Sends the 10 characters of the request without the terminating NUL of the array.
        if (write(s, req, sizeof req - 1) != (ssize_t)sizeof req - 1)
            _exit(0);
        char buf[64];
        _exit(read(s, buf, sizeof buf) <= 0 ? 0 : 1);
    }
    close(dir);
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "1: answered, 3-4: could not even ask";

    // With its mode put back the directory is accepted again, and the tag has been running all
    // along.
    ASSERT_EQ(0, chmod(sock_dir().c_str(), 0700));
    EXPECT_EQ(0, status({"-q", tag}));
}

TEST_F(WardTest, LongTagsWork) {
    const std::string tag = std::string(400, 'g') + "," + std::string(400, 'r') + ",0.svc";
    RunResult c = ward({"-c", tag, prog(), "sleep"});
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(0, status({"-q", tag}));
    // The first character is cut off, so this tag has 806 characters instead of 807. It must not
    // be taken for the running one, as it might be if tags were compared only in part.
    EXPECT_EQ(1, status({"-q", tag.substr(1)}));
    EXPECT_EQ(std::vector<std::string>{tag}, tags());
    // A tag of 1024 characters is over the limit and is refused as a usage error, not reported as
    // unknown.
    EXPECT_EQ(2, status({"-q", std::string(1024, 'x')}));
    EXPECT_EQ(0, status({"-s", tag, "-w", "10", "9"}));
    EXPECT_EQ(1, status({"-q", tag}));
}

TEST_F(WardTest, BadCommandLinesStartNothing) {
    const std::string P = prog();
    // Holds commands with parts missing, tags that are empty or contain a slash, numbers that are
    // malformed or out of range, and options that belong to another request. The limits are close:
    // -n -1 is valid and means no limit, while -n -2 is refused.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-x"},
        {"-c"},
        {"-c", "t"},
        {"-c", "", P, "sleep"},
        {"-c", "a/b", P, "sleep"},
        {"-c", "t", "-n", "abc", P, "sleep"},
        {"-c", "t", "-n", "-2", P, "sleep"},
        {"-c", "t", "-t", "-5", P, "sleep"},
        {"-c", "t", "-t", "1.5", P, "sleep"},
        {"-c", "t", "-C", "-1", P, "sleep"},
        {"-c", "t", "-q", "u", P, "sleep"},
        {"-c", "t", "-w", "3", P, "sleep"},
        {"-q"},
        {"-q", "t", "-n", "1"},
        {"-s", "t", "-w", "-1", "15"},
        {"-s", "t", "-w", "abc", "15"},
        {"-s", "t", "-w", "2"},
        {"-k", "t"},
        {"-k", "t", "BOGUS"},
        {"-k", "t", "-w", "x", "15"},
        {"-l", "t", "u"},
        {"-F"},
        {"-F", "abc"},
        {"-F", "-1"},
        {"-F", "1.2345"},
        {"-F", "1."},
        {"-F", "1", "-w", "2"},
        {"-F", "1", "t"},
        {"-F", "1", "-q", "t"},
    };
    for (const auto &args : cases) {
        std::string shown;
        // The quotes make an empty argument visible in the failure message.
        for (const auto &a : args)
            shown += " '" + a + "'";
        RunResult r = ward(args);
        EXPECT_EQ(2, r.status) << shown;
        EXPECT_NE(std::string::npos, r.err.find("usage:")) << shown;
    }
    // The whole table must not have run a command or left a file. Both are checked once at the
    // end, since neither trace would go away by itself.
    EXPECT_TRUE(logged("start").empty());
    EXPECT_TRUE(dir_empty());
    RunResult help = ward({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("exit status")) << help.out;
}

// A supervisor that is stopped (SIGSTOP) answers nothing.  A query and a
// signal cannot tell and do nothing; a stop ends the supervisor, which then
// never restarts the command, and stops the tag from its record, within
// the stop's own wait.
TEST_F(WardTest, AStopEndsASupervisorThatDoesNotAnswer) {
    const std::string tag = "stuck";
    // Restarts without limit make a mistake visible: were the command signalled while its
    // supervisor lived on, a second start would show up in the log.
    ASSERT_EQ(0, status({"-c", tag, "-n", "-1", prog(), "sleep"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];
    // The stop has to work from the record later, and a supervisor that is stopped can no longer
    // write it.
    ASSERT_TRUE(eventually([&] { return recorded() == std::vector<pid_t>{pid}; }));
    pid_t svd = std::stoi(row(tag)["SUPERVISOR"]);
    ASSERT_EQ(0, kill(svd, SIGSTOP));
    // The signal takes effect a little later, so the test waits until /proc shows the state T
    // before it asks anything.
    ASSERT_TRUE(eventually([&] { return proc_state(svd) == 'T'; }));

    RunResult q, k;
    // Both requests have to sit out the wait for a reply; running them side by side makes that
    // wait count once.
    std::thread tq([&] { q = ward({"-q", tag}); });
    std::thread tk([&] { k = ward({"-k", tag, "-w", "1", "TERM"}); });
    tq.join();
    tk.join();
    for (const RunResult *r : {&q, &k}) {
        EXPECT_EQ(6, r->status) << r->err;
        EXPECT_NE(std::string::npos, r->err.find("no answer")) << r->err;
    }
    EXPECT_TRUE(alive(pid)) << "signalled behind its supervisor";
    EXPECT_TRUE(alive(svd));

    // A steady clock is used so that setting the system time cannot change the result. The 20 s
    // have to cover both the wait for an answer and the stopping itself.
    auto t0 = std::chrono::steady_clock::now();
    RunResult st = ward({"-s", tag, "-w", "20", "TERM"});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(0, st.status) << st.err;
    EXPECT_LT(secs, 20) << "the stop outlasted its own wait";
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(svd)) << "it could restart the command";
    EXPECT_EQ(1, status({"-q", tag}));
    EXPECT_TRUE(dir_empty());
    // Leaves time for a restart that must not come; without the pause the count below might be
    // read too early to show one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1u, logged("start").size()) << "restarted after the stop";
    EXPECT_EQ(0, status({"-c", tag, prog(), "sleep"})) << "a stopped tag starts afresh";
}

// Another process serves the tag's socket in its supervisor's place (the
// supervisor's own socket moved aside).  Closing connections unanswered
// while the tag's lock is held does not make the supervisor gone, and a
// silent process that is not a supervisor holding the tag is not killed
// for one: the tag is left as it is.
TEST_F(WardTest, AnotherProcessAtTheTagsSocketIsNeitherTakenForGoneNorKilled) {
    struct Case {
        const char *what;
        const char *name;
        bool closes;
    };
    const Case cases[] = {
        {"closes every connection unanswered", kSupervisorComm, true},
        {"answers nothing, named otherwise", "impostor", false},
        {"answers nothing, named as a supervisor but not holding the tag", kSupervisorComm, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = "held", sock = sock_dir() + "/held.sock",
                          log = log_ + "." + std::to_string(&c - cases);
        ASSERT_EQ(0, status({"-c", tag, "-n", "-1", prog(), "sleep"}, {"WARDTEST_LOG=" + log}));
        ASSERT_TRUE(eventually([&] { return logged("start", log).size() == 1; }));
        pid_t pid = logged("start", log)[0];
        ASSERT_TRUE(eventually([&] { return recorded() == std::vector<pid_t>{pid}; }));
        // A bound UNIX socket stays with its file when that is renamed, so the real supervisor
        // goes on listening and can be put back in place later.
        std::filesystem::rename(sock, sock + ".aside");
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t other = fork();
        if (other == 0) {
            // Sets the name that /proc shows for this process, the same one that the supervisors
            // are recognized by in TearDown.
            prctl(PR_SET_NAME, c.name);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
            int l = socket(AF_UNIX, SOCK_STREAM, 0);
            char x = 'x';
            // The byte is sent only after listen(), so the parent asks nothing before the socket
            // is being served.
            if (l < 0 || bind(l, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(l, 64) != 0 ||
                write(ready[1], &x, 1) != 1)
                _exit(1);
            for (;;) {
                // A silent impostor never calls accept(). Connecting still works, since the kernel
                // queues up to the backlog of 64, and the client then waits for a reply that does
                // not come.
                if (!c.closes) {
                    pause();
                    continue;
                }
                int a = accept(l, nullptr, nullptr);
                if (a >= 0)
                    close(a);
            }
        }
        // The parent's copy of the write end must be closed first. If the child fails, the read
        // below then sees the end of the pipe instead of waiting for ever.
        close(ready[1]);
        char x = 0;
        bool serving = read(ready[0], &x, 1) == 1;
        close(ready[0]);
        if (serving) {
            RunResult q, st;
            std::thread tq([&] { q = ward({"-q", tag}); });
            std::thread ts([&] { st = ward({"-s", tag, "-w", "5", "TERM"}); });
            tq.join();
            ts.join();
            EXPECT_EQ(6, q.status) << q.err;
            EXPECT_EQ(6, st.status) << st.err;
            EXPECT_TRUE(alive(other)) << "killed for a supervisor";
            EXPECT_TRUE(alive(pid)) << "signalled behind its supervisor";
        }
        // From here to the renames everything is undone whether or not the impostor came up; the
        // ASSERT stands after that, so a failure does not leave the socket moved aside.
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        std::filesystem::remove(sock);
        std::filesystem::rename(sock + ".aside", sock);
        ASSERT_TRUE(serving);

        // The true supervisor is in its place again and answers as before. The stop and the start
        // count show that it had kept the tag all the time.
        EXPECT_EQ(0, status({"-q", tag}));
        EXPECT_EQ(0, status({"-s", tag, "-w", "10", "TERM"}));
        EXPECT_FALSE(alive(pid));
        EXPECT_EQ(1u, logged("start", log).size()) << "restarted";
    }
}

// A supervisor serves kMaxClients (64) connections at once.  Asked while
// 64 idle ones are open (it drops an idle one after 5 s), wardctl waits its
// turn or cannot tell; it never takes the supervisor for gone, and a stop
// never signals the tag behind it, for it to be restarted.
TEST_F(WardTest, ASupervisorFullOfIdleClientsIsNotTakenForGone) {
    const std::string tag = "crowded", sock = sock_dir() + "/crowded.sock";
    ASSERT_EQ(0, status({"-c", tag, "-n", "-1", prog(), "sleep"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];
    ASSERT_TRUE(eventually([&] { return recorded() == std::vector<pid_t>{pid}; }));
    // Accepts both outcomes that are allowed: 0, when wardctl got its turn, and 6, when it could
    // not tell. A claim that the tag does not exist is wrong in either case.
    auto not_gone = [](const RunResult &r) {
        EXPECT_TRUE(r.status == 0 || r.status == 6) << r.status << ": " << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("no such tag")) << r.err;
    };
    {
        // The connections last until the end of the block, so both requests are made while all 64
        // places are taken.
        Crowd idle(sock, 64);
        RunResult q, k;
        std::thread tq([&] { q = ward({"-q", tag}); });
        std::thread tk([&] { k = ward({"-k", tag, "CONT"}); });
        tq.join();
        tk.join();
        not_gone(q);
        not_gone(k);
        EXPECT_TRUE(alive(pid));
    }
    bool stopped;
    {
        // Opens a new crowd, as the connections of the first were closed with its block.
        Crowd idle(sock, 64);
        RunResult st = ward({"-s", tag, "-w", "10", "TERM"});
        not_gone(st);
        stopped = st.status == 0;
        // The stop either worked completely or did nothing: the command is dead after status 0 and
        // alive after 6. What follows depends on which of the two it was.
        EXPECT_EQ(!stopped, alive(pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1u, logged("start").size()) << "restarted after a stop";
    // With the clients gone, requests are served again.
    EXPECT_EQ(stopped ? 1 : 0, status({"-q", tag}));
    // A stop that could not get through is repeated now that places are free, so both ways lead to
    // the same end.
    if (!stopped) {
        EXPECT_EQ(0, status({"-s", tag, "-w", "10", "TERM"}));
    }
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(1, status({"-q", tag}));
}

// Busy for longer than wardctl's reply limit: 64 requests that wait (-k
// with a wait of 20 s, sent by the test).  wardctl cannot tell and does
// nothing; once the waits are over, requests are served again.
TEST_F(WardTest, ASupervisorBusyThroughoutIsNeitherGoneNorActedOn) {
    const std::string tag = "busy", sock = sock_dir() + "/busy.sock";
    ASSERT_EQ(0, status({"-c", tag, "-n", "-1", prog(), "sleep"}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];
    ASSERT_TRUE(eventually([&] { return recorded() == std::vector<pid_t>{pid}; }));
    {
        // Each client sends a complete request: K, the signal, a wait of 20 and the tag. SIGCONT
        // does not end the command, so the requests have to wait their full time and keep their
        // places.
        Crowd waiting(sock, 64, "K\t" + std::to_string(SIGCONT) + "\t20\t" + tag + "\n");
        RunResult q, st;
        std::thread tq([&] { q = ward({"-q", tag}); });
        std::thread ts([&] { st = ward({"-s", tag, "-w", "5", "TERM"}); });
        tq.join();
        ts.join();
        for (const RunResult *r : {&q, &st}) {
            EXPECT_EQ(6, r->status) << r->err;
            EXPECT_NE(std::string::npos, r->err.find("busy")) << r->err;
        }
        EXPECT_TRUE(alive(pid)) << "signalled behind its supervisor";
    }
    // The limit is raised to 30 because the supervisor may be held until the waits of 20 s have
    // run out.
    EXPECT_TRUE(eventually([&] { return status({"-q", tag}) == 0; }, 30));
    EXPECT_EQ(0, status({"-s", tag, "-w", "10", "TERM"}));
    EXPECT_FALSE(alive(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1u, logged("start").size()) << "restarted";
    EXPECT_EQ(1, status({"-q", tag}));
}

// The node's fence.  Deadlines are on the fence's own clock
// (orch_fence_now(), CLOCK_BOOTTIME), which this process shares with the
// supervisors.

// How late after its deadline a fenced tag may still have a process: a
// bound for a kill at the deadline itself, far below any polling period,
// with room for a loaded machine.
constexpr int64_t kFenceBoundMs = 300;

// Watches processes end through pidfds, which tell the moment a process
// exits whoever its parent is, and keep telling it once it has.
class Deaths {
   public:
    explicit Deaths(const std::vector<pid_t> &pids) {
        for (pid_t p : pids) {
            int fd = (int)syscall(SYS_pidfd_open, p, 0);
            if (fd < 0)
                ADD_FAILURE() << "pid " << p << " gone before it was watched";
            // A failed open is stored as -1, so that the positions here and in at_ still agree
            // with those of the pids given.
            fds_.push_back(fd);
            at_.push_back(-1);
        }
    }
    ~Deaths() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    // The object owns its descriptors; a copy would close them twice.
    Deaths(const Deaths &) = delete;
    Deaths &operator=(const Deaths &) = delete;

    // When each process ended (orch_fence_now()), waiting until UNTIL at
    // most; -1 for one that still runs then.
    const std::vector<int64_t> &wait(int64_t until) {
        // Each round polls just the processes not yet seen to end, and which[] leads from a poll
        // entry back to its process. With three watched and the second gone, which is {0, 2}, so
        // an event on entry 1 is noted for process 2.
        for (;;) {
            std::vector<struct pollfd> p;
            std::vector<size_t> which;
            for (size_t i = 0; i < fds_.size(); ++i)
                if (fds_[i] >= 0 && at_[i] < 0) {
                    p.push_back({fds_[i], POLLIN, 0});
                    which.push_back(i);
                }
            if (p.empty())
                return at_;
            // Looked at once at least, also when UNTIL has passed.
            int64_t left = std::max<int64_t>(0, until - orch_fence_now());
            int n = poll(p.data(), p.size(), (int)left);
            // Taken after poll() has returned, so a noted time may be later than the death but not
            // earlier. A caller that measures lateness therefore has to be waiting when the
            // process dies.
            int64_t now = orch_fence_now();
            for (size_t j = 0; n > 0 && j < p.size(); ++j)
                if (p[j].revents)
                    at_[which[j]] = now;
            // Gives up only when a look found nothing and the time is over. If a signal interrupts
            // poll() before that, the loop goes round again.
            if (n <= 0 && now >= until)
                return at_;
        }
    }

   private:
    std::vector<int> fds_;
    std::vector<int64_t> at_;
};

// Adds fences to the plain fixture: files under the test's root that carry a deadline in
// milliseconds. A test writes one, names it in ORCH_FENCE when it starts a tag, and compares the
// times noted by Deaths with the deadline.
class FenceTest : public WardTest {
   protected:
    std::string fence(const std::string &name) const { return root_.at("/var/run/orch/" + name); }
    // A deadline MS from now, written as orchd writes it.
    int64_t renew(const std::string &path, int64_t ms) {
        // The file holds a point in time, not a duration; a negative MS gives one that has passed
        // already. The value is returned so that tests compare with exactly what was written.
        int64_t deadline = orch_fence_now() + ms;
        EXPECT_EQ(0, orch_fence_renew(path.c_str(), deadline)) << strerror(errno);
        return deadline;
    }
    // The fence's text with another boot's id.
    static std::string other_boot(int64_t deadline) {
        // The layout and the deadline are good here, so the boot line is the one thing that can
        // get this fence refused.
        return "orch-fence 1\nboot 00000000-0000-4000-8000-000000000000\ndeadline " +
               std::to_string(deadline) + "\n";
    }
    // The processes of a "family" tag (command, child, daemon) once all
    // three have started, from LOG.
    std::vector<pid_t> family(const std::string &log) {
        EXPECT_TRUE(eventually(
            [&] { return logged("child", log).size() == 1 && logged("daemon", log).size() == 1; }));
        std::vector<pid_t> p;
        // The pids come as command, child, daemon. Tests that compare them with the record have to
        // sort them first.
        for (const char *w : {"start", "child", "daemon"})
            for (pid_t pid : logged(w, log))
                p.push_back(pid);
        return p;
    }
    // Every death at DEADLINE or within the bound after it.
    static void ended_at(int64_t deadline, const std::vector<int64_t> &at) {
        for (size_t i = 0; i < at.size(); ++i) {
            // For a deadline of 5000, times from 5000 to 5300 pass. A process that still runs is
            // noted as -1 and fails this lower bound.
            EXPECT_GE(at[i], deadline) << "process " << i << " killed before the deadline";
            EXPECT_LE(at[i], deadline + kFenceBoundMs)
                << "process " << i << (at[i] < 0 ? " still runs" : " killed late");
        }
    }
};

// Each case's fence lapses in its own way while its tag runs (a command
// with a child and a daemon, restarts without limit, an action program);
// the deadline read at the start still holds until it comes, and then
// every process of the tag dies at once: no restart, no action.  A tag
// started without a fence runs on beside them.
TEST_F(FenceTest, AFencedTagIsKilledAtTheDeadlineOnceItsFenceLapses) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> spoil;
    };
    const Case cases[] = {
        {"not renewed", [](const std::string &) {}},
        {"rewritten with garbage",
         [](const std::string &f) { orchtest::write_file(f, "deadline tomorrow\n"); }},
        {"removed", [](const std::string &f) { ASSERT_EQ(0, unlink(f.c_str())); }},
        {"renewed by another boot",
         [](const std::string &f) {
             // The deadline lies an hour ahead. A supervisor that believed this fence would let
             // the tag live on, and the check for a death at the old deadline would fail.
             orchtest::write_file(f, other_boot(orch_fence_now() + 3600000));
         }},
        {"renewed, but writable by others",
         [](const std::string &f) {
             ASSERT_EQ(0, orch_fence_renew(f.c_str(), orch_fence_now() + 3600000));
             // Here the content is entirely good and again an hour ahead; the mode alone must keep
             // the new deadline from being used.
             ASSERT_EQ(0, chmod(f.c_str(), 0666));
         }},
    };
    // Tags 0 to n - 1 each have a case and a fence; number n is the extra one that runs without.
    const size_t n = std::size(cases);
    auto tag = [](size_t i) {
        std::string t = "g";
        return t.append(std::to_string(i)).append(",r,0.svc");
    };
    auto log = [&](size_t i) { return log_ + "." + std::to_string(i); };
    std::vector<int64_t> deadline;
    for (size_t i = 0; i < n; ++i)
        deadline.push_back(renew(fence("fence." + std::to_string(i)), 3000));
    for (size_t i = 0; i <= n; ++i) {
        // The last one is started without a fence.
        std::string f = i < n ? fence("fence." + std::to_string(i)) : "";
        ASSERT_EQ(0, status({"-c", tag(i), "-n", "-1", "-a", prog(), prog(), "family"},
                            {"WARDTEST_LOG=" + log(i), "ORCH_FENCE=" + f}))
            << i;
    }
    std::vector<std::vector<pid_t>> pids;
    for (size_t i = 0; i <= n; ++i)
        pids.push_back(family(log(i)));
    // Spoilt only after the tags are up, since a start under a bad fence would be refused and
    // nothing would be left to watch.
    for (size_t i = 0; i < n; ++i)
        cases[i].spoil(fence("fence." + std::to_string(i)));
    // The first deadline was written first and so comes first. At least half a second must be
    // left, or the checks for life below could fail because the machine is slow.
    ASSERT_LT(orch_fence_now() + 500, deadline[0]) << "too slow to see the tags run before it";
    for (size_t i = 0; i < n; ++i)
        for (pid_t p : pids[i])
            EXPECT_TRUE(alive(p)) << cases[i].what << ": killed before the deadline";

    // The watches are opened before the deadline, while the pids are sure to mean these processes.
    // The pointers are needed because a Deaths object cannot be copied or moved into the vector.
    std::vector<std::unique_ptr<Deaths>> deaths;
    for (size_t i = 0; i <= n; ++i)
        deaths.push_back(std::make_unique<Deaths>(pids[i]));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        // Waits well past the bound, so that a late kill is measured and reported with its time.
        ended_at(deadline[i], deaths[i]->wait(deadline[i] + 5000));
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(eventually([&] { return status({"-q", tag(i)}) == 1; }));
        EXPECT_EQ(3u, pids[i].size());
        EXPECT_EQ(1u, logged("start", log(i)).size()) << "restarted";
        EXPECT_TRUE(lines("action", log(i)).empty()) << "the action program ran";
    }
    // An end time of 0 is long past, so this is one look without waiting.
    std::vector<int64_t> free = deaths[n]->wait(0);
    for (size_t j = 0; j < free.size(); ++j)
        EXPECT_EQ(-1, free[j]) << "the unfenced tag lost process " << j;
    EXPECT_EQ(std::vector<std::string>{tag(n)}, tags());
    EXPECT_EQ("running", row(tag(n))["STATE"]);
    EXPECT_EQ(1u, logged("start", log(n)).size());
}

// orchd renews the fence well before each deadline; wardctl -F does the
// same by hand.  Renewed, the tag outlives several of its first deadlines
// untouched; left alone, it ends at the last one.
TEST_F(FenceTest, ARenewedFenceKeepsItsTagRunning) {
    const std::string f = fence("fence"), tag = "renewed";
    const std::vector<std::string> env = {"ORCH_FENCE=" + f};
    ASSERT_EQ(0, status({"-F", "0.4"}, env));
    int64_t first;
    ASSERT_EQ(0, orch_fence_read(f.c_str(), &first));
    // 0.4 s is 400 ms from the moment wardctl ran. The tolerance covers the time between its
    // writing and this reading.
    EXPECT_NEAR(orch_fence_now() + 400, first, 300);
    ASSERT_EQ(0, status({"-c", tag, "-n", "-1", prog(), "sleep"}, env));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];

    Deaths death({pid});
    // Covers 2000 ms after the first deadline, five times the length of one renewal, so a
    // supervisor that kept to an old deadline would have killed the command within the loop.
    int64_t until = first + 5 * 400;
    while (orch_fence_now() < until) {
        RunResult r = ward({"-F", "0.4"}, env);
        ASSERT_EQ(0, r.status) << r.err;
        // This wait is also the pause between renewals: 100 ms against a fence of 400 ms, which
        // leaves room for the run of wardctl itself.
        ASSERT_EQ(-1, death.wait(orch_fence_now() + 100)[0]) << "killed while renewed";
    }
    EXPECT_EQ("running", row(tag)["STATE"]);
    int64_t last;
    // wardctl chose the last deadline, so it is read back from the file; the command has to end at
    // that one.
    ASSERT_EQ(0, orch_fence_read(f.c_str(), &last));
    ended_at(last, death.wait(last + 5000));
    EXPECT_TRUE(eventually([&] { return status({"-q", tag}) == 1; }));
    EXPECT_EQ(1u, logged("start").size());

    // -F needs a fence to renew, and one it can write.
    EXPECT_EQ(2, status({"-F", "1"}, {"ORCH_FENCE="}));
    EXPECT_EQ(6, status({"-F", "1"}, {"ORCH_FENCE=" + root_.at("/no/such/dir/fence")}));
}

// A start under a fence that has passed, or that cannot be believed, is
// refused with 7 before anything runs; under a good one it goes ahead.
TEST_F(FenceTest, AStartUnderALapsedOrUntrustedFenceIsRefused) {
    struct Case {
        const char *what;
        std::function<std::string(const std::string &)> make;  // ORCH_FENCE
    };
    // Writes a fence valid for another minute and returns its path. Cases that spoil just one
    // property begin with it.
    auto good = [this](const std::string &f) {
        renew(f, 60000);
        return f;
    };
    const Case cases[] = {
        {"passed",
         [this](const std::string &f) {
             // One millisecond ago is enough: the fence is well formed and has merely run out.
             renew(f, -1);
             return f;
         }},
        {"missing", [](const std::string &f) { return f; }},
        {"garbage",
         [](const std::string &f) {
             orchtest::write_file(f, "orch-fence 1\nboot x\ndeadline 1\n");
             return f;
         }},
        {"another boot's",
         [](const std::string &f) {
             orchtest::write_file(f, other_boot(orch_fence_now() + 60000));
             return f;
         }},
        {"writable by others",
         [&](const std::string &f) {
             good(f);
             EXPECT_EQ(0, chmod(f.c_str(), 0622));
             return f;
         }},
        {"a link",
         [&](const std::string &f) {
             good(f + ".real");
             std::filesystem::create_symlink(f + ".real", f);
             return f;
         }},
        {"a relative path",
         [&](const std::string &f) {
             good(f);
             // The fence file itself is good and exists; giving its bare name leaves out the
             // directory, and that alone is the reason to refuse.
             return std::filesystem::path(f).filename().string();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = c.make(fence(std::string("fence.") + std::to_string(&c - cases)));
        RunResult r = ward({"-c", "t", prog(), "sleep"}, {"ORCH_FENCE=" + f});
        EXPECT_EQ(7, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("not started")) << r.err;
        EXPECT_EQ(1, status({"-q", "t"}));
        EXPECT_TRUE(dir_empty());
    }
    EXPECT_TRUE(logged("start").empty());
    // The same command starts under a good fence, so the refusals above were due to the fences and
    // not to the setup.
    RunResult ok = ward({"-c", "t", prog(), "sleep"}, {"ORCH_FENCE=" + good(fence("fence"))});
    EXPECT_EQ(0, ok.status) << ok.err;
    EXPECT_EQ(0, status({"-q", "t"}));
}

// One fence holds every tag of the node: all of them end at its deadline.
TEST_F(FenceTest, ManyTagsUnderOneFenceAllEndAtItsDeadline) {
    const std::string f = fence("fence");
    const size_t n = 20;
    // Four seconds have to be enough to start all 20 tags one after another; the check before the
    // wait tells a slow machine from a real failure.
    int64_t deadline = renew(f, 4000);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(0, status({"-c", std::string("t").append(std::to_string(i)), "-n", "-1", prog(), "sleep"},
                            {"ORCH_FENCE=" + f}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == n; }));
    // All the commands share one log, so a single watch takes in the process of every tag.
    Deaths deaths(logged("start"));
    ASSERT_LT(orch_fence_now(), deadline) << "too slow to see the tags run before it";
    EXPECT_EQ(n, tags().size());
    ended_at(deadline, deaths.wait(deadline + 5000));
    EXPECT_TRUE(eventually([&] { return tags().empty(); }));
    EXPECT_EQ(n, logged("start").size()) << "restarted";
}

// A process whose death takes a while (here: its exit held back by the
// test, which traces it) keeps a fenced tag listed as "fenced" and
// running, with no restart spent, until it is gone.
TEST_F(FenceTest, AFencedTagShowsFencedWhileItsProcessesDie) {
    const std::string f = fence("fence"), tag = "slow";
    int64_t deadline = renew(f, 1500);
    ASSERT_EQ(0, status({"-c", tag, "-n", "-1", prog(), "sleep"}, {"ORCH_FENCE=" + f}));
    ASSERT_TRUE(eventually([&] { return logged("start").size() == 1; }));
    pid_t pid = logged("start")[0];
    // PTRACE_SEIZE attaches without stopping the process. Once it is killed, its parent cannot
    // collect it until the tracer has done so, and in this way the test holds the tag between
    // death and end.
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
        // Saved at once, as the kill() that follows may change errno.
        int err = errno;
        kill(pid, SIGKILL);
        if (err == EPERM)
            GTEST_SKIP() << "tracing a process outside this one's tree needs root here";
        FAIL() << strerror(err);
    }
    // Whatever happens, the tracee's end is collected here, so that its
    // supervisor may reap it and end.
    struct Reaper {
        pid_t pid;
        // The destructor also runs when an ASSERT leaves the test early; a tracee left uncollected
        // would keep its supervisor from ending.
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, __WALL);
        }
    } reaper{pid};
    Deaths death({pid});
    // The pidfd reports the exit although nobody has collected the process yet, so the kill can be
    // timed apart from the end of the tag.
    ended_at(deadline, death.wait(deadline + 5000));

    std::map<std::string, std::string> r = row(tag);
    EXPECT_EQ("fenced", r["STATE"]);
    EXPECT_EQ("0", r["RESTARTS"]);
    EXPECT_EQ(std::to_string(pid), r["PIDS"]);
    EXPECT_EQ(0, status({"-q", tag}));
    int st = 0;
    // Collecting the tracee lets its supervisor see the death. The status confirms that it was
    // SIGKILL, and after this the tag can end.
    ASSERT_EQ(pid, waitpid(pid, &st, __WALL));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    EXPECT_TRUE(eventually([&] { return status({"-q", tag}) == 1; }));
    EXPECT_EQ(1u, logged("start").size());
    EXPECT_TRUE(dir_empty());
}

// A supervisor killed or stopped enforces nothing: its tag's processes
// outlive the deadline until a wardctl asks about the tag, which then
// kills them (a stopped supervisor first, once it has given no answer).
TEST_F(FenceTest, ATagWhoseSupervisorIsGoneOrStoppedIsKilledByTheNextWardctl) {
    struct Case {
        const char *what;
        bool stop;
    };
    for (const Case &c : {Case{"killed", false}, Case{"stopped", true}}) {
        SCOPED_TRACE(c.what);
        const std::string f = fence(std::string("fence.") + c.what), tag = c.what,
                          log = log_ + "." + c.what;
        int64_t deadline = renew(f, 1500);
        ASSERT_EQ(0, status({"-c", tag, "-n", "-1", prog(), "family"},
                            {"ORCH_FENCE=" + f, "WARDTEST_LOG=" + log}));
        std::vector<pid_t> pids = family(log);
        std::sort(pids.begin(), pids.end());
        // All three pids must be in the record before the supervisor is lost, since the wardctl
        // that comes later has to find them there.
        ASSERT_TRUE(eventually([&] { return recorded() == pids; }));
        pid_t svd = std::stoi(row(tag)["SUPERVISOR"]);
        if (c.stop) {
            ASSERT_EQ(0, kill(svd, SIGSTOP));
        } else {
            kill_supervisor(tag);
        }
        Deaths deaths(pids);
        // Looks until 200 ms past the deadline. Nothing may have died by then, or the kills
        // checked below could not be put down to the query.
        for (int64_t at : deaths.wait(deadline + 200))
            ASSERT_EQ(-1, at) << "killed, but by whom?";

        // This plain query carries out the kill that was due, and then reports that there is no
        // such tag.
        RunResult q = ward({"-q", tag});
        EXPECT_EQ(1, q.status) << q.err;
        // A single look is enough, because the query must not return before the processes are
        // gone.
        for (int64_t at : deaths.wait(0))
            EXPECT_NE(-1, at) << "outlived its fence";
        EXPECT_FALSE(alive(svd)) << "a stopped supervisor could restart the tag";
        EXPECT_TRUE(dir_empty());
        EXPECT_EQ(1u, logged("start", log).size());
    }
}

}  // namespace
