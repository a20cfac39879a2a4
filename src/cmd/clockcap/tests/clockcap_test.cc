// clockcap with real programs (sh and its utilities) in a node directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "orch_test.h"

namespace {

using orchtest::alive;
using orchtest::eventually;
using orchtest::proc_file;

using orchtest::RunResult;

// Each test gets a fresh fixture, and so its own root_, so pid files and markers from one test
// can't mislead another. GoogleTest calls TearDown before it destroys the fixture, so root_.path()
// is still valid while leftover processes are looked up.
class ClockcapTest : public ::testing::Test {
   protected:
    // A test that failed half-way may leave its sleeps behind: they carry
    // this node's ORCH_ROOT.
    void TearDown() override {
        for (pid_t pid : orchtest::started_under(root_.path()))
            kill(pid, SIGKILL);
    }

    RunResult clockcap(std::vector<std::string> args, const std::string &input = "") {
        // ARGS is taken by value, so putting the program in front leaves the caller's list as it
        // was.
        args.insert(args.begin(), root_.at("/usr/cluster/bin/clockcap"));
        return orchtest::run(args, {}, input);
    }
    // Empty text gives 0, which the callers must reject before using it as a pid. stoi stops at
    // the newline that echo adds.
    pid_t pid_in(const std::string &file) {
        std::string text = orchtest::read_file(file);
        return text.empty() ? 0 : std::stoi(text);
    }

    orchtest::TempRoot root_;
};

TEST_F(ClockcapTest, ExitStatusPassesThrough) {
    // The 99 here is the program's own, so a status alone does not prove a time-out. The last case
    // dies of signal 15 and must give 128 + 15 = 143.
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 99", 99},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto &[script, want] : cases)
        EXPECT_EQ(want, clockcap({"-t", "20", "sh", "-c", script}).status) << script;
}

TEST_F(ClockcapTest, TimeOutSignalsTheWholeGroup) {
    // The program, and a grandchild through a subshell: both in its group.
    const std::string prog = root_.at("/tmp/prog.pid"), grand = root_.at("/tmp/grand.pid");
    // The inner sh records the pid of its background sleep through $!. The outer one writes $$ and
    // then uses exec, which keeps the pid, so prog.pid names the final sleep.
    const std::string script =
        "sh -c 'sleep 60 & echo $! > " + grand + "; wait' & echo $$ > " + prog + "; exec sleep 60";
    struct Case {
        std::vector<std::string> opts;
        int secs;
    };
    // Between them the cases cover the default KILL, a name, a number, either order of the
    // options, and a limit of zero.
    const Case cases[] = {
        {{"-t", "1"}, 1},
        {{"-t", "1", "-k", "TERM"}, 1},
        {{"-k", "15", "-t", "1"}, 1},
        {{"-t", "0"}, 0},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.opts)
            shown += " " + a;
        SCOPED_TRACE(shown);
        // Without this a round could read the pids of the round before, long dead, and pass
        // without proof.
        std::filesystem::remove(prog);
        std::filesystem::remove(grand);
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), {"sh", "-c", script});
        auto begin = std::chrono::steady_clock::now();
        RunResult r = clockcap(args);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ(99, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("ran out of time")) << r.err;
        EXPECT_LT(took, 30) << "the limit was not enforced";
        // The slack of 0.1 s allows for rounding; with a limit of 0 the bound is -0.1 and holds
        // trivially.
        EXPECT_GE(took, c.secs - 0.1) << "ended before its time";
        // With no time at all it may be cut short before writing anything.
        if (c.secs == 0)
            continue;
        pid_t p = pid_in(prog), g = pid_in(grand);
        ASSERT_GT(p, 0);
        ASSERT_GT(g, 0);
        // Polled, because after TERM clockcap returns without waiting, and after KILL it waits
        // just for its direct child, not the grandchild.
        EXPECT_TRUE(eventually([&] { return !alive(p) && !alive(g); }));
    }
}

TEST_F(ClockcapTest, ProgramThatCannotRunGives98) {
    const std::string text = root_.at("/tmp/text");
    orchtest::write_file(text, "not a program\n");
    // With no execute bit exec fails outright; otherwise execvp would hand a file of unknown
    // format to sh.
    chmod(text.c_str(), 0644);
    for (const std::string &prog : {root_.at("/tmp/missing"), text, root_.at("/tmp")}) {
        RunResult r = clockcap({"-t", "20", prog});
        EXPECT_EQ(98, r.status) << prog;
        EXPECT_NE(std::string::npos, r.err.find("cannot run")) << r.err;
    }
}

TEST_F(ClockcapTest, StandardStreamsAndArgumentsPassThrough) {
    RunResult cat = clockcap({"-t", "20", "cat"}, "line one\nline two\n");
    EXPECT_EQ(0, cat.status);
    EXPECT_EQ("line one\nline two\n", cat.out);

    // The program's own options are its own.
    RunResult sh =
        clockcap({"-t", "20", "sh", "-c", "echo \"$@\"; echo oops >&2", "sh", "-t", "9"});
    EXPECT_EQ(0, sh.status);
    // The second "sh" becomes $0, so "$@" starts at -t. Had clockcap taken that -t 9 itself,
    // nothing would be echoed.
    EXPECT_EQ("-t 9\n", sh.out);
    EXPECT_EQ("oops\n", sh.err);
}

TEST_F(ClockcapTest, BadCommandLinesRunNothing) {
    const std::string marker = root_.at("/tmp/ran");
    // "-1" is consumed as the value of -t and refused for not starting with a digit; "1.5" is
    // refused for what follows the 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"touch", marker},
        {"-t"},
        {"-t", "-1", "touch", marker},
        {"-t", "abc", "touch", marker},
        {"-t", "1.5", "touch", marker},
        {"-t", "5"},
        {"-x", "-t", "5", "touch", marker},
        {"-t", "5", "-k", "BOGUS", "touch", marker},
        {"-t", "5", "-k"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args)
            shown += " '" + a + "'";
        RunResult r = clockcap(args);
        EXPECT_EQ(2, r.status) << shown;
        EXPECT_NE(std::string::npos, r.err.find("usage: clockcap")) << shown;
    }
    // One check after the loop is enough, since a touch run by any case would leave the marker
    // behind.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
