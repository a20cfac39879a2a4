// The fault monitor's notification socket with real processes on both
// sides: the toolkit's two ends, and raw peers where the bytes on the wire
// are what is looked at.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fm_test_support.h"
#include "libdsutil.h"
#include "log_capture.h"

using agttest::LogCapture;
using fmtest::Child;
using fmtest::Report;

namespace {

const char kRequest[] = "failed g1,r1,0.svc";

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0)
        return -1;
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

// A raw sender in its own process: sends REQUEST (nothing at all when it is
// empty), then reports every byte it gets back until the other end closes.
int raw_sender(const std::string &path, const std::string &request, const Report &rep) {
    int fd = connect_to(path);
    if (fd < 0)
        return 2;
    if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
        return 3;
    if (request.empty())
        shutdown(fd, SHUT_WR);
    rep.put(read_all(fd));
    return 0;
}

// The toolkit's sender in its own process; reports its result.
int toolkit_sender(const std::string &request, const Report &rep) {
    rep.put(std::to_string(agt_fm_sendmsg("g1", "r1", request.data(), request.size())));
    return 0;
}

class FmSocket : public ::testing::Test {
   protected:
    void SetUp() override {
        const char *p = agt_fm_sockname("g1", "r1");
        ASSERT_NE(p, nullptr);
        path_ = p;
    }
    void TearDown() override {
        if (listen_ >= 0)
            close(listen_);
    }
    void open_listener() {
        listen_ = agt_fm_opensock(path_.c_str());
        ASSERT_GE(listen_, 0);
    }
    // One exchange on the monitor's side: wait, read, reply VALUE.
    std::string serve_one(int value, int *sent = nullptr) {
        EXPECT_EQ(agt_fm_waitsock(listen_, 30), 0);
        const char *msg = agt_fm_getmsg(listen_);
        EXPECT_NE(msg, nullptr);
        std::string got = msg ? msg : "";
        int n = agt_fm_sendreply(listen_, value);
        if (sent)
            *sent = n;
        return got;
    }

    orchtest::TempRoot root_;
    std::string path_;
    int listen_ = -1;
};

TEST_F(FmSocket, PathFollowsGroupAndResource) {
    EXPECT_EQ(path_, root_.at("/tmp/.g1_r1.sock"));

    LogCapture log;
    std::string huge(1100, 'g');
    EXPECT_EQ(agt_fm_sockname(huge.c_str(), "r1"), nullptr);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"INTERNAL ERROR: Failed to create socket name for fault "
                                       "monitor: Output error encountered."});
}

TEST_F(FmSocket, RequestAndReplyBetweenTheTwoEnds) {
    LogCapture log;
    open_listener();
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    for (int value : {0, 1, -7, 2147483647}) {
        Report rep;
        Child c([&] { return toolkit_sender(kRequest, rep); });
        rep.close_write();
        int sent = 0;
        EXPECT_EQ(serve_one(value, &sent), kRequest);
        EXPECT_EQ(sent, (int)std::to_string(value).size() + 1);
        EXPECT_EQ(rep.take(), std::to_string(value));
        EXPECT_EQ(c.wait(), 0);
    }
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
}

TEST_F(FmSocket, ReplyIsTheDecimalTextAndOneZeroByte) {
    LogCapture log;
    open_listener();
    Report rep;
    Child c([&] { return raw_sender(path_, kRequest, rep); });
    rep.close_write();
    ASSERT_EQ(agt_fm_waitsock(listen_, 30), 0);
    ASSERT_STREQ(agt_fm_getmsg(listen_), kRequest);
    // Held and unanswered: the wait returns at once, or not at all within
    // its time-out since nothing else connects.
    EXPECT_EQ(agt_fm_waitsock(listen_, 5), 0);
    EXPECT_EQ(agt_fm_sendreply(listen_, 0), 2);
    EXPECT_EQ(rep.take(), std::string("0\0", 2));
    EXPECT_EQ(c.wait(), 0);
    // Nothing is held any more.
    EXPECT_EQ(agt_fm_sendreply(listen_, 0), -1);
    EXPECT_EQ(agt_fm_waitsock(listen_, 1), -1);
}

TEST_F(FmSocket, SenderReadsWhateverTheMonitorAnswers) {
    struct Case {
        std::string reply;  // bytes the listener answers with; empty: none
        int expect;
    } cases[] = {
        {std::string("0\0", 2), 0},
        {std::string("1\0", 2), 1},
        {std::string("17\0", 3), 17},
        {std::string("-3\0", 3), -3},
        {std::string("abc\0", 4), 0},
        {"", 1},
        {std::string("99999999999\0", 12), 2147483647},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reply));
        int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        unlink(path_.c_str());
        ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(listen(lfd, 1), 0);
        Report rep;
        Child server([&] {
            int fd = accept(lfd, nullptr, nullptr);
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            rep.put(std::string(buf, n > 0 ? (size_t)n : 0));
            if (!c.reply.empty())
                send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
            close(fd);
            return 0;
        });
        rep.close_write();
        close(lfd);
        EXPECT_EQ(agt_fm_sendmsg("g1", "r1", kRequest, strlen(kRequest)), c.expect);
        EXPECT_EQ(rep.take(), kRequest);  // no terminating zero byte
        EXPECT_EQ(server.wait(), 0);
    }
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
}

TEST_F(FmSocket, EmptyRequestIsLoggedAndNotAnswered) {
    LogCapture log;
    open_listener();
    Report rep;
    Child c([&] { return raw_sender(path_, "", rep); });
    rep.close_write();
    ASSERT_EQ(agt_fm_waitsock(listen_, 30), 0);
    EXPECT_EQ(agt_fm_getmsg(listen_), nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to communicate: No data available."});
    EXPECT_EQ(agt_fm_sendreply(listen_, 0), -1);
    EXPECT_EQ(rep.take(), "");
    EXPECT_EQ(c.wait(), 0);
}

// A reporter of our own user that connects and sends nothing must not
// hold the fault monitor: its read gives up after a few seconds and the
// monitor goes on probing.
TEST_F(FmSocket, SilentReporterIsGivenUpOn) {
    LogCapture log;
    open_listener();
    int fd = connect_to(path_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(agt_fm_waitsock(listen_, 30), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(agt_fm_getmsg(listen_), nullptr);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 30) << "held by a silent connection";
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"Failed to communicate: Resource temporarily unavailable."});
    EXPECT_EQ(agt_fm_sendreply(listen_, 0), -1) << "nothing to answer";
    close(fd);
}

TEST_F(FmSocket, LongRequestIsCutTo1023Bytes) {
    LogCapture log;
    open_listener();
    std::string big(2000, 'x');
    Report rep;
    Child c([&] { return toolkit_sender(big, rep); });
    rep.close_write();
    EXPECT_EQ(serve_one(0), big.substr(0, 1023));
    EXPECT_EQ(rep.take(), "0");
    EXPECT_EQ(c.wait(), 0);
}

TEST_F(FmSocket, LeftoverFileAtThePathIsReplaced) {
    LogCapture log;
    // A socket whose fault monitor has gone: nobody listens.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(stale, (struct sockaddr *)&sa, sizeof sa), 0);
    close(stale);
    EXPECT_EQ(agt_fm_sendmsg("g1", "r1", kRequest, strlen(kRequest)), -1);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"Failed to connect to socket: Connection refused."});

    for (bool plain_file : {false, true}) {
        if (plain_file) {
            close(listen_);
            unlink(path_.c_str());
            orchtest::write_file(path_, "left over");
        }
        open_listener();
        Report rep;
        Child c([&] { return toolkit_sender(kRequest, rep); });
        rep.close_write();
        EXPECT_EQ(serve_one(1), kRequest);
        EXPECT_EQ(rep.take(), "1");
        EXPECT_EQ(c.wait(), 0);
    }
}

TEST_F(FmSocket, PathTooLongForAnAddressFailsOnBothSides) {
    // Fits the 1024-byte name, not the 108-byte address: neither side may
    // use a shortened path, which would be another socket.
    std::string g(120, 'g');
    const char *p = agt_fm_sockname(g.c_str(), "r1");
    ASSERT_NE(p, nullptr);
    std::string path = p;
    LogCapture log;
    agt_syslog_debuglevel = 9;
    EXPECT_EQ(agt_fm_opensock(path.c_str()), -1);
    agt_syslog_debuglevel = 0;
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to bind socket to " + path +
                                                    ": File name too long."});
    log.clear();
    errno = 0;
    EXPECT_EQ(agt_fm_sendmsg(g.c_str(), "r1", kRequest, strlen(kRequest)), -1);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"Failed to connect to socket: File name too long."});
    EXPECT_TRUE(std::filesystem::is_empty(root_.at("/tmp"))) << "a file was made";
    EXPECT_EQ(agt_fm_opensock(nullptr), -1);
}

TEST_F(FmSocket, WaitTimesOutWithoutAConnection) {
    open_listener();
    EXPECT_EQ(agt_fm_waitsock(listen_, 1), -1);
    EXPECT_EQ(agt_fm_waitsock(-1, 1), -1);  // nothing to wait on: the time-out passes
    EXPECT_EQ(agt_fm_waitsock(listen_, 0), -1);
}

TEST_F(FmSocket, ListenerAboveTheSelectLimitIsWaitedOn) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int high = FD_SETSIZE + 100;
    if (rl.rlim_cur <= (rlim_t)high) {
        if (rl.rlim_max <= (rlim_t)high)
            GTEST_SKIP() << "cannot open descriptor " << high;
        struct rlimit more = rl;
        more.rlim_cur = high + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    LogCapture log;
    open_listener();
    ASSERT_EQ(dup2(listen_, high), high);
    close(listen_);
    listen_ = high;
    Report rep;
    Child c([&] { return toolkit_sender(kRequest, rep); });
    rep.close_write();
    EXPECT_EQ(serve_one(0), kRequest);
    EXPECT_EQ(rep.take(), "0");
    EXPECT_EQ(c.wait(), 0);
    close(listen_);
    listen_ = -1;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// Out of descriptors, the connection that waits cannot be accepted and
// keeps the socket ready.  The wait after such a failure leaves the socket
// alone, so that the caller's time-outs (the fault monitor's probe rounds)
// still come; the failure is logged once for as long as it lasts; and the
// request is taken as soon as a descriptor is free again.
TEST_F(FmSocket, AcceptShortOfDescriptorsLeavesTheSocketForOneWait) {
    open_listener();
    int client = connect_to(path_);
    ASSERT_GE(client, 0);
    ASSERT_EQ(send(client, kRequest, strlen(kRequest), MSG_NOSIGNAL), (ssize_t)strlen(kRequest));
    struct timeval tv = {30, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Report rep;
    Child c([&] {
        LogCapture log;
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 2;
        // Every descriptor below the limit is in use.
        int lowest = dup(listen_);
        close(lowest);
        struct rlimit low = rl;
        low.rlim_cur = (rlim_t)lowest;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return 3;
        // The fault monitor's turns: a wait, then a request or a round.
        std::string turns;
        auto turn = [&] {
            if (agt_fm_waitsock(listen_, 1) == -1)
                turns += 't';
            else
                turns += agt_fm_getmsg(listen_) == nullptr ? 'n' : 'm';
        };
        for (int i = 0; i < 6; ++i)
            turn();
        turns += '|';
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 4;
        turn();
        agt_fm_sendreply(listen_, 0);
        rep.put(turns + "\n");
        for (const std::string &t : log.texts())
            rep.put(t + "\n");
        return 0;
    });
    rep.close_write();
    char buf[8];
    ssize_t n = recv(client, buf, sizeof buf, 0);
    close(client);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), std::string("0\0", 2));
    EXPECT_EQ(rep.take(),
              "ntntnt|m\n"
              "Failed to accept connection on socket: Too many open files.\n");
    EXPECT_EQ(c.wait(), 0);
}

TEST_F(FmSocket, ConnectionHeldOnDescriptorZeroCountsAsHeld) {
    LogCapture log;
    open_listener();
    Report rep;
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    close(0);
    Child c([&] { return toolkit_sender(kRequest, rep); });
    rep.close_write();
    ASSERT_EQ(agt_fm_waitsock(listen_, 30), 0);
    const char *msg = agt_fm_getmsg(listen_);
    struct stat st;
    bool on_zero = fstat(0, &st) == 0 && S_ISSOCK(st.st_mode);
    EXPECT_STREQ(msg, kRequest);
    EXPECT_EQ(agt_fm_waitsock(listen_, 5), 0) << "the held connection was not seen";
    EXPECT_EQ(agt_fm_sendreply(listen_, 0), 2);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_TRUE(on_zero);
    EXPECT_EQ(rep.take(), "0");
    EXPECT_EQ(c.wait(), 0);
}

// The tests with another user need root, to become "nobody" in a child.
class FmSocketUsers : public FmSocket {
   protected:
    void SetUp() override {
        FmSocket::SetUp();
        if (!fmtest::other_user(&uid_, &gid_))
            GTEST_SKIP() << "needs root and a user nobody";
        // The other user may reach the socket directory (not list it).
        ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);
        ASSERT_EQ(chmod(root_.at("/tmp").c_str(), 0755), 0);
    }
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(FmSocketUsers, ReportOfAnotherUserIsDroppedUnread) {
    LogCapture log;
    open_listener();
    ASSERT_EQ(chmod(path_.c_str(), 0777), 0);  // let it connect at all
    {
        // The request is on its way before the monitor looks: what is
        // dropped is a report that could have been read.
        Report sent, rep;
        Child c([&] {
            fmtest::become(uid_, gid_);
            int fd = connect_to(path_);
            if (fd < 0 || send(fd, kRequest, strlen(kRequest), MSG_NOSIGNAL) < 0)
                return 2;
            sent.put("s");
            sent.close_write();
            rep.put(read_all(fd));
            return 0;
        });
        sent.close_write();
        rep.close_write();
        ASSERT_EQ(sent.take(), "s");
        ASSERT_EQ(agt_fm_waitsock(listen_, 30), 0);
        EXPECT_EQ(agt_fm_getmsg(listen_), nullptr);
        EXPECT_EQ(agt_fm_sendreply(listen_, 0), -1);  // nothing to answer
        EXPECT_EQ(rep.take(), "");                    // closed without a reply
        EXPECT_EQ(c.wait(), 0);
    }
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());

    // Our own user is still heard.
    Report rep;
    Child c([&] { return toolkit_sender(kRequest, rep); });
    rep.close_write();
    EXPECT_EQ(serve_one(0), kRequest);
    EXPECT_EQ(rep.take(), "0");
    EXPECT_EQ(c.wait(), 0);
}

// Connecting takes write permission on the socket file.  Whatever umask
// the monitor was started with, the file is its user's alone, so another
// user is refused at connect and cannot hold the monitor's wait.
TEST_F(FmSocketUsers, OnlyOurOwnUserReachesTheSocketWhateverTheUmask) {
    LogCapture log;
    for (mode_t mask : {(mode_t)0, (mode_t)022, (mode_t)0277}) {
        char trace[32];
        snprintf(trace, sizeof trace, "umask %04o", (unsigned)mask);
        SCOPED_TRACE(trace);
        mode_t before = umask(mask);
        listen_ = agt_fm_opensock(path_.c_str());
        mode_t after = umask(before);
        ASSERT_GE(listen_, 0);
        EXPECT_EQ(after, mask) << "the umask was not put back";
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << (st.st_mode & 07777);
        Report rep;
        Child c([&] {
            fmtest::become(uid_, gid_);
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
            int rc = connect(fd, (struct sockaddr *)&sa, sizeof sa);
            rep.put(rc == 0 ? "connected" : strerror(errno));
            return 0;
        });
        rep.close_write();
        EXPECT_EQ(rep.take(), strerror(EACCES));
        EXPECT_EQ(c.wait(), 0);
        EXPECT_EQ(agt_fm_waitsock(listen_, 0), -1) << "a connection reached the monitor";
        close(listen_);
        listen_ = -1;
    }
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
}

TEST_F(FmSocketUsers, ListenerOfAnotherUserIsNotTrusted) {
    LogCapture log;
    Report ready, seen;
    Child squatter([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0)
            return 2;
        fmtest::become(uid_, gid_);  // listens as the other user
        if (listen(fd, 1) != 0)
            return 3;
        ready.put("r");
        ready.close_write();
        int c = accept(fd, nullptr, nullptr);
        char buf[256];
        ssize_t n = recv(c, buf, sizeof buf, 0);  // 0: the sender closed unsent
        seen.put("got " + std::to_string(n));
        send(c, "0", 2, MSG_NOSIGNAL);  // a forged "restart it"
        return 0;
    });
    ready.close_write();
    seen.close_write();
    ASSERT_EQ(ready.take(), "r");
    EXPECT_EQ(agt_fm_sendmsg("g1", "r1", kRequest, strlen(kRequest)), -1);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"Failed to connect to socket: Permission denied."});
    EXPECT_EQ(seen.take(), "got 0");
    EXPECT_EQ(squatter.wait(), 0);
}

}  // namespace
