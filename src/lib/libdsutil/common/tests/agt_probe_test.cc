// The timed TCP primitives against real listeners on the loopback
// interface: one that accepts, a closed port, one whose queue is full so
// that the handshake never completes, and peers that close or stay silent.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "libdsutil.h"
#include "log_capture.h"

using agttest::LogCapture;

static_assert(std::is_same_v<decltype(agt_alarmflag), volatile sig_atomic_t>);

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

// A listening socket on an ephemeral loopback port.
class Listener {
   public:
    explicit Listener(int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof a) != 0 || listen(fd_, backlog) != 0 ||
            getsockname(fd_, (sockaddr *)&a, &len) != 0)
            ADD_FAILURE() << "no listener: " << strerror(errno);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        for (int c : conns_)
            close(c);
        close(fd_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int port() const { return port_; }

    // Closes one of the accepted connections.
    void hang_up(int c) {
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            if (*it == c) {
                conns_.erase(it);
                close(c);
                return;
            }
        }
    }

    // The next connection, or -1 when none comes within MS.
    int accept_one(int ms = 2000) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return -1;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            conns_.push_back(c);
        return c;
    }

    // Connects sockets of its own until one of them cannot complete its
    // handshake: from then on the queue is full and a new connection
    // attempt waits in vain.  A loopback handshake takes far less than a
    // second even on a loaded machine; one still pending after a second is
    // waiting for room in the queue.
    void fill() {
        for (int i = 0; i < 64; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            conns_.push_back(s);
            sockaddr_in a = loopback(port_);
            if (connect(s, (sockaddr *)&a, sizeof a) == 0)
                continue;
            pollfd p = {s, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (poll(&p, 1, 1000) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
                err != 0)
                return;
        }
        ADD_FAILURE() << "the listener's queue never filled";
    }

   private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> conns_;
};

// A loopback port on which nothing listens.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    bind(s, (sockaddr *)&a, sizeof a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// Whether the peer has closed: a read that finds the end of the stream.
bool peer_closed(int fd) {
    pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 2000) == 1 && read(fd, &c, 1) == 0;
}

volatile sig_atomic_t g_own_alarms = 0;
void own_handler(int) {
    g_own_alarms = g_own_alarms + 1;
}

// Every test runs with a SIGALRM handler of its own in place and checks
// that the primitives gave it back, with no alarm left armed.
class Probe : public ::testing::Test {
   protected:
    void SetUp() override {
        struct sigaction sa {};
        sa.sa_handler = own_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &saved_);
        g_own_alarms = 0;
    }
    void TearDown() override {
        struct sigaction cur {};
        sigaction(SIGALRM, nullptr, &cur);
        EXPECT_EQ(cur.sa_handler, own_handler);
        EXPECT_EQ(alarm(0), 0u);
        EXPECT_EQ(g_own_alarms, 0);
        sigaction(SIGALRM, &saved_, nullptr);
        if (agt_probe >= 0)
            close(agt_probe);
        agt_probe = -1;
        agt_fm_set_clock(nullptr);
        agt_syslog_debuglevel = 0;
    }

    struct sigaction saved_ {};
};

TEST_F(Probe, ListenerThatAcceptsPassesAndNothingStaysOpen) {
    Listener l;
    for (const char *host : {"127.0.0.1", "localhost"}) {
        LogCapture log;
        int fds = open_fds();
        EXPECT_EQ(agt_simple_probe(host, l.port(), 10), 0) << host;
        EXPECT_EQ(agt_probe, -1) << host;
        EXPECT_EQ(open_fds(), fds) << host;
        int c = l.accept_one();
        ASSERT_GE(c, 0) << host;
        EXPECT_TRUE(peer_closed(c)) << host;
        EXPECT_TRUE(log.texts().empty()) << host;
    }
}

TEST_F(Probe, ClosedPortFailsAtOnce) {
    int port = closed_port();
    LogCapture log;
    int fds = open_fds();
    auto t0 = Clock::now();
    EXPECT_EQ(agt_simple_probe("127.0.0.1", port, 10), -1);
    EXPECT_LT(seconds_since(t0), 5.0);  // refused, not waited out (the budget is 9 s)
    EXPECT_EQ(agt_probe, -1);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(Probe, HandshakeThatNeverCompletesIsInterruptedAfterTheBudget) {
    Listener l(0);
    l.fill();
    int fds = open_fds();
    // A 2-second limit leaves 1 second for the connect.
    auto t0 = Clock::now();
    EXPECT_EQ(agt_simple_probe("127.0.0.1", l.port(), 2), -1);
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(agt_probe, -1);
    EXPECT_EQ(open_fds(), fds);

    // The connect alone, with its own limit.
    t0 = Clock::now();
    EXPECT_EQ(agt_connect("127.0.0.1", l.port(), 1), -1);
    took = seconds_since(t0);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(agt_probe, -1);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(Probe, LimitsThatLeaveNoTimeAreRefusedBeforeAnyConnection) {
    Listener l;
    const std::string no_connect =
        "INTERNAL ERROR: Simple probe attempted to allocate no time for TCP connect operation..";
    for (int limit : {1, 0, -5}) {
        LogCapture log;
        int fds = open_fds();
        EXPECT_EQ(agt_simple_probe("127.0.0.1", l.port(), limit), -1) << limit;
        EXPECT_EQ(log.texts_at(LOG_ERR), std::vector<std::string>{no_connect}) << limit;
        EXPECT_EQ(open_fds(), fds) << limit;
    }
    LogCapture log;
    EXPECT_EQ(agt_connect("127.0.0.1", l.port(), 0), -1);
    EXPECT_EQ(l.accept_one(200), -1);  // nothing ever tried to connect
    EXPECT_EQ(
        log.texts_at(LOG_ERR),
        std::vector<std::string>{"INTERNAL ERROR: No time allocated for TCP connect operation.."});
}

TEST_F(Probe, DisconnectNeedsAConnectionAndTime) {
    Listener l;
    LogCapture log;
    EXPECT_EQ(agt_disconnect(5), -1);  // none
    ASSERT_EQ(agt_connect("127.0.0.1", l.port(), 5), 0);
    int c = l.accept_one();
    int probe = agt_probe;
    EXPECT_EQ(agt_disconnect(0), -1);
    EXPECT_EQ(agt_probe, probe);  // kept
    EXPECT_EQ(agt_write("x", 1, 5), 1);
    EXPECT_EQ(agt_disconnect(5), 0);
    EXPECT_EQ(agt_probe, -1);
    char got = 0;
    ASSERT_GE(c, 0);
    EXPECT_EQ(read(c, &got, 1), 1);
    EXPECT_TRUE(peer_closed(c));
    EXPECT_EQ(log.texts_at(LOG_ERR),
              std::vector<std::string>{
                  "INTERNAL ERROR: No time allocated for TCP disconnect operation.."});
}

TEST_F(Probe, ConnectionThatUsedTheWholeLimitIsClosedAndFails) {
    // Readings in whole seconds: a connect that straddles second
    // boundaries, or a step of the clock, can show the whole limit as used.
    static std::vector<uint32_t> readings;
    static size_t next;
    auto fake = []() -> uint32_t { return readings[next < readings.size() ? next++ : next - 1]; };
    struct Case {
        uint32_t used;
        int result;
        std::string debug;  // empty: none
    } cases[] = {
        {3, 0, ""},
        {4, -1,
         "Simple probe used entire timeout of 4 seconds during connect operation and exceeded the "
         "timeout by 0 seconds. Attempting disconnect with 2 second timeout."},
        {7, -1,
         "Simple probe used entire timeout of 4 seconds during connect operation and exceeded the "
         "timeout by 3 seconds. Attempting disconnect with 2 second timeout."},
    };
    Listener l;
    for (const auto &c : cases) {
        readings = {1000, 1000 + c.used};
        next = 0;
        agt_fm_set_clock(fake);
        LogCapture log;
        agt_syslog_debuglevel = 1;
        int fds = open_fds();
        EXPECT_EQ(agt_simple_probe("127.0.0.1", l.port(), 4), c.result) << c.used;
        agt_fm_set_clock(nullptr);
        EXPECT_EQ(agt_probe, -1) << c.used;
        EXPECT_EQ(open_fds(), fds) << c.used;
        int peer = l.accept_one();
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(peer_closed(peer)) << c.used;
        EXPECT_EQ(log.texts(),
                  c.debug.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debug})
            << c.used;
    }
}

TEST_F(Probe, ConnectReleasesTheConnectionItHeld) {
    Listener a, b;
    ASSERT_EQ(agt_connect("127.0.0.1", a.port(), 5), 0);
    int first = a.accept_one();
    ASSERT_GE(first, 0);
    ASSERT_EQ(agt_connect("localhost", b.port(), 5), 0);
    int second = b.accept_one();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(peer_closed(first));
    EXPECT_EQ(agt_write("ping", 4, 5), 4);
    char buf[8] = {0};
    EXPECT_EQ(read(second, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(agt_disconnect(5), 0);
}

TEST_F(Probe, ReadAndWriteOnALiveConnection) {
    Listener l;
    ASSERT_EQ(agt_connect("127.0.0.1", l.port(), 5), 0);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(agt_write("hello", 5, 5), 5);
    char buf[16] = {0};
    ASSERT_EQ(read(peer, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(write(peer, "world!", 6), 6);
    char got[16] = {0};
    EXPECT_EQ(agt_read(got, 3, 5), 3);  // at most the length asked for
    EXPECT_EQ(agt_read(got + 3, sizeof got - 4, 5), 3);
    EXPECT_STREQ(got, "world!");
}

TEST_F(Probe, PeerThatClosedReadsAsEndAndKeepsTheConnection) {
    Listener l;
    ASSERT_EQ(agt_connect("127.0.0.1", l.port(), 5), 0);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    l.hang_up(peer);
    char buf[16];
    EXPECT_EQ(agt_read(buf, sizeof buf, 5), 0);
    EXPECT_GE(agt_probe, 0);
    // Writing to it fails in time, and fails only the write: the process
    // takes no SIGPIPE for it (whatever it inherited for the signal).
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    // The first failure may be the reset; the ones after it are "broken
    // pipe", the error that comes with the signal.
    int failures = 0;
    for (int i = 0; i < 50 && failures < 3; ++i) {
        if (agt_write("x", 1, 5) == -1)
            ++failures;
        else
            usleep(10000);
    }
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(failures, 3);
    EXPECT_GE(agt_probe, 0);
    EXPECT_EQ(agt_disconnect(5), 0);
}

TEST_F(Probe, ReadOrWriteThatTimesOutDropsTheConnection) {
    Listener l;
    int fds = open_fds();
    ASSERT_EQ(agt_connect("127.0.0.1", l.port(), 5), 0);
    int peer = l.accept_one();  // stays silent and never reads
    ASSERT_GE(peer, 0);
    char buf[16];
    auto t0 = Clock::now();
    EXPECT_EQ(agt_read(buf, sizeof buf, 1), -1);
    EXPECT_LT(seconds_since(t0), 2.5);
    EXPECT_EQ(agt_probe, -1);
    EXPECT_EQ(open_fds(), fds + 1);  // the accepted end only

    // A send larger than every buffer on the way blocks until the alarm;
    // whatever part of it went out, the result is -1.
    ASSERT_EQ(agt_connect("127.0.0.1", l.port(), 5), 0);
    ASSERT_GE(l.accept_one(), 0);
    std::vector<char> big(64 << 20, 'x');
    t0 = Clock::now();
    EXPECT_EQ(agt_write(big.data(), big.size(), 1), -1);
    EXPECT_LT(seconds_since(t0), 2.5);
    EXPECT_EQ(agt_probe, -1);
    EXPECT_EQ(open_fds(), fds + 2);
}

TEST_F(Probe, WithoutAConnectionReadAndWriteFail) {
    char buf[4];
    EXPECT_EQ(agt_read(buf, sizeof buf, 1), -1);
    EXPECT_EQ(agt_write("x", 1, 1), -1);
}

TEST_F(Probe, BadHostsAndPortsAreRefusedWithAClearMessage) {
    Listener l;
    const std::string longname(300, 'h');
    struct Case {
        const char *host;
        int port;
        std::string message;
    } cases[] = {
        {nullptr, l.port(), "INTERNAL ERROR: No host given for TCP connect operation."},
        {longname.c_str(), l.port(),
         "Failed to retrieve host information for " + longname.substr(0, 64) +
             "...: the host name is longer than 255 characters."},
        {"127.0.0.1", 0, "Port 0 is not a TCP port number."},
        {"127.0.0.1", -389, "Port -389 is not a TCP port number."},
        // Taken modulo 65536 it would be the listener's port.
        {"127.0.0.1", 65536 + l.port(),
         "Port " + std::to_string(65536 + l.port()) + " is not a TCP port number."},
    };
    for (const auto &c : cases) {
        LogCapture log;
        int fds = open_fds();
        EXPECT_EQ(agt_connect(c.host, c.port, 5), -1) << c.message;
        EXPECT_EQ(agt_simple_probe(c.host, c.port, 5), -1) << c.message;
        EXPECT_EQ(log.texts_at(LOG_ERR), (std::vector<std::string>{c.message, c.message}));
        EXPECT_EQ(agt_probe, -1);
        EXPECT_EQ(open_fds(), fds);
    }
    EXPECT_EQ(l.accept_one(200), -1);
}

TEST_F(Probe, UnresolvableHostKeepsItsSocketUntilTheNextDisconnect) {
    // The first label is longer than DNS allows: no query leaves the machine.
    const std::string nosuch = std::string(64, 'x') + ".invalid";
    LogCapture log;
    int fds = open_fds();
    EXPECT_EQ(agt_connect(nosuch.c_str(), 389, 5), -1);
    std::vector<std::string> errors = log.texts_at(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to retrieve host information for " + nosuch + ": ", 0), 0u)
        << errors[0];
    EXPECT_GE(agt_probe, 0);
    EXPECT_EQ(open_fds(), fds + 1);
    EXPECT_EQ(agt_disconnect(1), 0);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(Probe, TheHandlerOnlyRaisesTheFlag) {
    agt_alarmflag = 0;
    agt_onalarm(SIGALRM);
    EXPECT_EQ(agt_alarmflag, 1);
}

TEST_F(Probe, AlarmTheCallerHadArmedIsCancelled) {
    Listener l;
    alarm(100);
    EXPECT_EQ(agt_simple_probe("127.0.0.1", l.port(), 5), 0);
    // TearDown checks that no alarm is left and the handler is back.
}

}  // namespace
