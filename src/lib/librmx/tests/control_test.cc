// rmx_control against a stand-in for orchd on the node's control socket.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "orch_test.h"
#include "orch_unix.h"
#include "rmx.h"

namespace {

// Listens at PATH and answers one connection with ANSWER (or closes it at
// once when ANSWER is null; an empty ANSWER keeps it open, silent, until the
// caller closes it), keeping the request line it read.  With a PACE
// the answer goes out one byte at a time, PACE apart, as a manager that is
// slow to write would send it.
class FakeOrchd {
   public:
    FakeOrchd(const std::string &path, const char *answer,
              std::chrono::milliseconds pace = std::chrono::milliseconds(0))
        : path_(path) {
        fd_ = bind_at(path);
        EXPECT_EQ(0, listen(fd_, 4));
        thread_ = std::thread([this, answer, pace] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[256];
            while (request_.find('\n') == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request_.append(buf, (size_t)n);
            }
            size_t len = answer ? strlen(answer) : 0;
            size_t step = pace.count() > 0 ? 1 : len;
            for (size_t off = 0; off < len; off += step) {
                if (off > 0)
                    std::this_thread::sleep_for(pace);
                // A caller that gave up has closed its end: stop there.
                if (send(c, answer + off, step, MSG_NOSIGNAL) != (ssize_t)step)
                    break;
            }
            if (answer && !*answer) {
                struct pollfd p = {c, POLLIN, 0};
                (void)poll(&p, 1, 10000);
            }
            close(c);
        });
    }
    ~FakeOrchd() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    const std::string &request() {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

    static int bind_at(const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        EXPECT_EQ(0, bind(fd, (struct sockaddr *)&a, sizeof a)) << strerror(errno);
        return fd;
    }

   private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::string request_;
};

class Control : public ::testing::Test {
   protected:
    std::string socket_path() { return root.at("/var/run/orch/orchd.sock"); }
    orchtest::TempRoot root;
};

TEST_F(Control, AnswersAreTheServersCodes) {
    struct Case {
        const char *answer;
        int want;
    } cases[] = {
        {"0\n", 0},
        {"14 node2 failed this group 120 s ago\n", RMX_ERR_REFUSED},
        {"13\n", 13},
        {"yes\n", RMX_ERR_INTERNAL},
        {"-1\n", RMX_ERR_INTERNAL},
        {"0", RMX_ERR_INTERNAL},  // closed before the end of the line
        {nullptr, RMX_ERR_INTERNAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer ? c.answer : "(closed)");
        FakeOrchd orchd(socket_path(), c.answer);
        EXPECT_EQ(c.want, rmx_control("GIVEOVER", "ldap-rg", "ldap-rs"));
        EXPECT_EQ("GIVEOVER ldap-rg ldap-rs\n", orchd.request());
    }
}

TEST_F(Control, NoServerListening) {
    EXPECT_EQ(RMX_ERR_NORGM, rmx_control("CHECK_RESTART", "rg", "rs"));
    int fd = FakeOrchd::bind_at(socket_path());  // a socket file nobody listens on
    close(fd);
    EXPECT_EQ(RMX_ERR_NORGM, rmx_control("RESTART", "rg", "rs"));
}

TEST_F(Control, RefusesBadRequestsWithoutConnecting) {
    EXPECT_EQ(RMX_ERR_INVAL, rmx_control("REBOOT", "rg", "rs"));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_control("restart", "rg", "rs")) << "tags are exact";
    EXPECT_EQ(RMX_ERR_INVAL, rmx_control("RESTART", "rg x", "rs"));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_control("RESTART", "rg", "rs\nGIVEOVER rg rs"));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_control(nullptr, "rg", "rs"));
    EXPECT_EQ(RMX_ERR_INVAL, rmx_control("RESTART", nullptr, "rs"));
}

// The limit holds for the whole exchange: a manager that trickles its answer
// is given up on once it has passed, however little each single wait takes.
TEST_F(Control, OneLimitForTheWholeExchange) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    constexpr int kLimitSec = 1;
    // 29 bytes 300 ms apart: nearly 9 s in all, though no single wait comes
    // near the limit.
    const char *slow = "0 granted after some thought\n";
    struct Case {
        const char *name;
        const char *answer;
        milliseconds pace;
        orch::AskError want;
    } cases[] = {
        {"prompt", "0 granted\n", milliseconds(0), orch::AskError::kNone},
        {"trickling", slow, milliseconds(300), orch::AskError::kTimeout},
        {"silent", "", milliseconds(0), orch::AskError::kTimeout},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeOrchd orchd(socket_path(), c.answer, c.pace);
        std::string answer = "untouched";
        auto t0 = steady_clock::now();
        orch::AskError e =
            orch::ask_line(socket_path().c_str(), "RESTART rg rs", kLimitSec, 512, &answer);
        auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0);
        EXPECT_EQ(c.want, e);
        if (c.want == orch::AskError::kNone) {
            EXPECT_EQ("0 granted", answer);
            EXPECT_LT(took, milliseconds(kLimitSec * 1000));
        } else {
            EXPECT_EQ("untouched", answer);
            EXPECT_GE(took, milliseconds(kLimitSec * 1000 - 50));
            EXPECT_LT(took, milliseconds(kLimitSec * 1000 + 1000));
        }
    }
}

// A manager whose queue of connections stays full is there but does not
// answer: connect waits within the limit, and the caller hears a time-out,
// not that nobody listens.
TEST_F(Control, AManagerThatNeverTakesTheCallTimesOut) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    orch::Fd fd(FakeOrchd::bind_at(socket_path()));
    ASSERT_EQ(0, listen(fd.get(), 0));  // room for one pending connection, never accepted
    orch::Fd first(socket(AF_UNIX, SOCK_STREAM, 0));
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path().c_str());
    ASSERT_EQ(0, connect(first.get(), (struct sockaddr *)&a, sizeof a)) << strerror(errno);

    std::string answer = "untouched";
    auto t0 = steady_clock::now();
    orch::AskError e = orch::ask_line(socket_path().c_str(), "RESTART rg rs", 1, 512, &answer);
    auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0);
    EXPECT_EQ(orch::AskError::kTimeout, e);
    EXPECT_EQ("untouched", answer);
    EXPECT_GE(took, milliseconds(950));
    EXPECT_LT(took, milliseconds(2000));
}

TEST_F(Control, AServerOfAnotherUserIsNotTrusted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The credentials a client sees are those of the process that called
        // listen(): bind as root, listen as nobody.
        int fd = FakeOrchd::bind_at(socket_path());
        if (setgid(65534) || setuid(65534) || listen(fd, 1))
            _exit(1);
        (void)!write(ready[1], "x", 1);
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0)
            (void)!write(c, "0\n", 2);
        _exit(0);
    }
    char x;
    ASSERT_EQ(1, read(ready[0], &x, 1));
    EXPECT_EQ(RMX_ERR_ACCESS, rmx_control("GIVEOVER", "rg", "rs"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
