// rmx_control against a stand-in for orchd on the node's control socket.
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "orch_test.h"
#include "rmx.h"

namespace {

// Listens at PATH and answers one connection with ANSWER (or closes it at
// once when ANSWER is null), keeping the request line it read.
class FakeOrchd {
   public:
    FakeOrchd(const std::string &path, const char *answer) : path_(path) {
        fd_ = bind_at(path);
        EXPECT_EQ(0, listen(fd_, 4));
        thread_ = std::thread([this, answer] {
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
            if (answer)
                (void)!write(c, answer, strlen(answer));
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
