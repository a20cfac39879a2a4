// ZELT.LogicalHostname with a real address on a real link: the method
// programs, the address guard under a real wardctl, and the node's fence
// renewed by hand, with no orchd.  The test process moves into a network
// namespace of its own first (as root), where a veth pair carries the
// subnet 10.77.9.0/24; nothing outside it changes, and it goes with the
// process.
#include <errno.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hafoip.h"
#include "orch_fd.h"
#include "orch_fence.h"
#include "orch_test.h"
#include "rmx.h"

namespace {

using orchtest::bin;
using Strings = std::vector<std::string>;

const char kAddr[] = "10.77.9.5";
const char kCidr[] = "10.77.9.5/24";
const char kTag[] = "g,ip,0.addr";

// Why the suite cannot run here, or "" once this process has a network
// namespace of its own.
std::string g_no_netns = "not set up";

class NetNs : public testing::Environment {
   public:
    void SetUp() override {
        if (geteuid() != 0) {
            g_no_netns = "needs root for a network namespace of its own";
        } else if (unshare(CLONE_NEWNET) != 0) {
            g_no_netns = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        } else {
            g_no_netns = "";
        }
    }
};
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new NetNs);

// iproute2's ip, which the programs find in the system directories too.
std::string ip_cmd() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

bool has_addr(const char *ip) {
    struct in_addr want;
    inet_pton(AF_INET, ip, &want);
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *i = all; i && !found; i = i->ifa_next)
        found = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                ((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == want.s_addr;
    freeifaddrs(all);
    return found;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// IFNAME's hardware address, "" when it cannot be read (/sys is the
// machine's, not this namespace's).
std::string mac_of(const char *ifname) {
    orch::Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (!s.ok() || ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0)
        return "";
    return std::string(ifr.ifr_hwaddr.sa_data, ETH_ALEN);
}

// The ARP frames that arrive on a link, each with the time the kernel
// received it: a frame is read only after the START that sent it has
// returned, so the time of reading tells nothing of when it was sent.
class ArpCapture {
   public:
    struct Frame {
        int64_t at_ns;      // CLOCK_REALTIME, the kernel's receive stamp
        std::string bytes;  // from the Ethernet header on
    };

    explicit ArpCapture(const char *ifname)
        : sock_(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ARP))) {
        struct sockaddr_ll at = {};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ARP);
        at.sll_ifindex = (int)if_nametoindex(ifname);
        int on = 1;
        if (sock_.ok() &&
            (bind(sock_.get(), (struct sockaddr *)&at, sizeof at) != 0 ||
             setsockopt(sock_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0))
            sock_.reset();
    }
    bool ok() const { return sock_.ok(); }

    // What arrives within MS from now.
    void collect(int ms, std::vector<Frame> *out) {
        int64_t until = orch_fence_now() + ms;
        for (int64_t left; (left = until - orch_fence_now()) > 0;) {
            struct pollfd p = {sock_.get(), POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0)
                continue;
            for (;;) {
                char buf[256];
                char ctl[CMSG_SPACE(sizeof(struct timespec))];
                struct iovec iov = {buf, sizeof buf};
                struct msghdr m = {};
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = ctl;
                m.msg_controllen = sizeof ctl;
                ssize_t n = recvmsg(sock_.get(), &m, 0);
                if (n <= 0)
                    break;
                int64_t at_ns = -1;
                for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        struct timespec ts;
                        memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        at_ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
                    }
                out->push_back({at_ns, std::string(buf, (size_t)n)});
            }
        }
    }

   private:
    orch::Fd sock_;
};

// Whether FRAME is the announcement of ADDR by the link address MAC:
// broadcast, an ARP request whose sender and target are ADDR, from MAC.
bool announces(const std::string &frame, const char *addr, const std::string &mac) {
    struct in_addr a;
    inet_pton(AF_INET, addr, &a);
    std::string ip((const char *)&a.s_addr, 4), bcast(ETH_ALEN, '\xff');
    const size_t eth = ETH_HLEN, arp = eth + sizeof(struct arphdr);
    if (frame.size() < arp + 2 * (ETH_ALEN + 4))
        return false;
    struct arphdr h;
    memcpy(&h, frame.data() + eth, sizeof h);
    return frame.compare(0, ETH_ALEN, bcast) == 0 && frame.compare(ETH_ALEN, ETH_ALEN, mac) == 0 &&
           ntohs(h.ar_hrd) == ARPHRD_ETHER && ntohs(h.ar_pro) == ETH_P_IP &&
           ntohs(h.ar_op) == ARPOP_REQUEST && frame.compare(arp, ETH_ALEN, mac) == 0 &&
           frame.compare(arp + ETH_ALEN, 4, ip) == 0 &&
           frame.compare(arp + 2 * ETH_ALEN + 4, 4, ip) == 0;
}

class LogicalHostname : public testing::Test {
   protected:
    void SetUp() override {
        if (!g_no_netns.empty())
            GTEST_SKIP() << g_no_netns;
        ip = ip_cmd();
        if (ip.empty())
            GTEST_SKIP() << "iproute2's ip is not installed";
        for (const Strings &cmd :
             {Strings{ip, "link", "set", "lo", "up"},
              Strings{ip, "link", "add", "lh0", "type", "veth", "peer", "name", "lh1"},
              Strings{ip, "link", "set", "lh0", "up"}, Strings{ip, "link", "set", "lh1", "up"},
              Strings{ip, "addr", "add", "10.77.9.1/24", "dev", "lh0"}}) {
            auto r = orchtest::run(cmd);
            ASSERT_EQ(0, r.status) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << r.err;
        }
        adm({"init"});
        adm({"type", "register",
             ORCH_SOURCE "/src/cmd/ha-services/logicalhostname/ZELT.LogicalHostname.json", "-b",
             orchtest::bindir()});
        adm({"group", "create", "g"});
        adm({"resource", "create", "ip", "-g", "g", "-t", "ZELT.LogicalHostname", "-x",
             std::string("HostnameList=") + kAddr});
        fence = root.at("/var/run/orch/fence");
    }

    void TearDown() override {
        if (!g_no_netns.empty())
            return;
        unsetenv("ORCH_FENCE");
        orchtest::run({bin("wardctl"), "-s", kTag, "KILL", "-w", "5"});
        orchtest::run({bin("wardctl"), "-s", "app", "KILL", "-w", "5"});
        for (pid_t p : orchtest::started_under(root.path()))
            kill(p, SIGKILL);
        if (!ip.empty())
            orchtest::run({ip, "link", "del", "lh0"});
    }

    void adm(const Strings &args) {
        Strings argv = args;
        argv.insert(argv.begin(), bin("orchadm"));
        auto r = orchtest::run(argv);
        ASSERT_EQ(0, r.status) << args[0] << ": " << r.err;
    }

    // The fence's deadline MS from now (negative: passed), named by
    // ORCH_FENCE for whatever this process starts from now on.
    int64_t renew(int64_t ms) {
        int64_t d = orch_fence_now() + ms;
        EXPECT_EQ(0, orch_fence_renew(fence.c_str(), d)) << strerror(errno);
        setenv("ORCH_FENCE", fence.c_str(), 1);
        return d;
    }

    orchtest::RunResult method(const char *m) {
        return orchtest::run(
            {bin(std::string("hafoip_") + m), "-R", "ip", "-T", "ZELT.LogicalHostname", "-G", "g"});
    }

    // The guard's process, 0 when none runs.
    pid_t guard() {
        for (pid_t p : orchtest::started_under(root.path()))
            if (orchtest::proc_file(p, "comm") == "hafoip_guard\n")
                return p;
        return 0;
    }

    bool tag_runs(const char *tag) {
        return orchtest::run({bin("wardctl"), "-q", tag}).status == 0;
    }

    // Another tag of the group, held to the fence as a server would be.
    pid_t start_app() {
        auto r = orchtest::run({bin("wardctl"), "-c", "app", "sleep", "600"});
        EXPECT_EQ(0, r.status) << r.err;
        pid_t pid = 0;
        orchtest::eventually([&] {
            for (pid_t p : orchtest::started_under(root.path()))
                if (orchtest::proc_file(p, "comm") == "sleep\n")
                    pid = p;
            return pid != 0;
        });
        return pid;
    }

    std::string status_msg() {
        rmx_handle_t *h = nullptr;
        char *msg = nullptr;
        std::string out = "?";
        if (rmx_resource_open("ip", "g", &h) == 0 && rmx_resource_get(h, "Status_msg", &msg) == 0)
            out = msg;
        rmx_resource_close(h);
        return out;
    }

    // START under a fence of MS from now: the address is up, under its
    // guard, whose supervisor's timer is at that deadline.  The deadline.
    int64_t start_guarded(int64_t ms = 60000) {
        int64_t d = renew(ms);
        auto r = method("start");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(has_addr(kAddr));
        EXPECT_TRUE(orchtest::eventually([&] { return guard() != 0; }, 5));
        return d;
    }

    orchtest::TempRoot root;
    std::string fence, ip;
};

TEST_F(LogicalHostname, StartAddsTheAddressUnderAGuardOnlyWithAFenceAndStopRemovesBoth) {
    struct Case {
        const char *what;
        bool fenced;
    } cases[] = {{"under the node's fence", true}, {"without a fence (one machine)", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fenced)
            renew(60000);
        else
            unsetenv("ORCH_FENCE");
        auto r = method("start");
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string("Added ") + kCidr + " to lh0."))
            << r.err;
        EXPECT_TRUE(has_addr(kAddr));
        EXPECT_EQ(c.fenced, tag_runs(kTag));
        EXPECT_EQ(c.fenced, guard() != 0);
        EXPECT_EQ("LogicalHostname online.", status_msg());

        r = method("stop");
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string("Removed ") + kCidr + " from lh0."))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("wardctl")) << r.err;
        EXPECT_FALSE(has_addr(kAddr));
        EXPECT_FALSE(tag_runs(kTag));
        EXPECT_EQ(0, guard());
        EXPECT_NE(0, access(root.at("/var/run/orch/hafoip/ip").c_str(), F_OK));
        EXPECT_EQ("LogicalHostname offline.", status_msg());
    }
}

// The link's neighbours learn of the address as it is added, and START
// does not wait for the later announcements: the guard, under a fence,
// sends them, a gap apart; without a fence (one machine) there is none.
TEST_F(LogicalHostname, StartAnnouncesTheAddressAtOnceAndTheGuardAnnouncesItAgain) {
    struct Case {
        const char *what;
        bool fenced;
        int announcements;
        int listen_ms;  // after START, for the ones that follow
    } cases[] = {
        {"under the node's fence", true, hafoip::kAnnouncements,
         (int)((hafoip::kAnnouncements - 1) * hafoip::kAnnounceGapMs + 500)},
        {"without a fence (one machine)", false, 1, (int)hafoip::kAnnounceGapMs + 300},
    };
    std::string mac = mac_of("lh0");
    ASSERT_EQ((size_t)ETH_ALEN, mac.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fenced)
            renew(60000);
        else
            unsetenv("ORCH_FENCE");
        ArpCapture cap("lh1");  // the other end of the link
        ASSERT_TRUE(cap.ok()) << strerror(errno);
        auto r = method("start");
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        int64_t returned = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
        ASSERT_EQ(0, r.status) << r.err;
        std::vector<ArpCapture::Frame> frames, seen;
        cap.collect(c.listen_ms, &frames);
        for (const auto &f : frames)
            if (announces(f.bytes, kAddr, mac))
                seen.push_back(f);
        ASSERT_EQ((size_t)c.announcements, seen.size()) << r.err;
        for (const auto &f : seen)
            ASSERT_GT(f.at_ns, 0) << "a frame without the kernel's time stamp";
        EXPECT_LE(seen[0].at_ns, returned) << "START waited for no announcement of its own";
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GT(seen[i].at_ns, returned) << "announcement " << i;
            // Spaced, not a burst; the guard's own wake-ups take a little.
            EXPECT_GE((seen[i].at_ns - seen[i - 1].at_ns) / 1000000,
                      hafoip::kAnnounceGapMs - hafoip::kGuardPeriodMs)
                << "announcement " << i;
        }
        r = method("stop");
        ASSERT_EQ(0, r.status) << r.err;
    }
}

TEST_F(LogicalHostname, AnAddressThatIsLocalAlreadyNeedsNoGuard) {
    adm({"resource", "create", "lo", "-g", "g", "-t", "ZELT.LogicalHostname", "-x",
         "HostnameList=127.0.0.2"});
    renew(60000);
    auto r =
        orchtest::run({bin("hafoip_start"), "-R", "lo", "-T", "ZELT.LogicalHostname", "-G", "g"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(tag_runs("g,lo,0.addr"));
    EXPECT_EQ(0, guard());
}

TEST_F(LogicalHostname, StartUnderAPassedFenceAddsNothing) {
    renew(-1);
    auto r = method("start");
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("The fence of this node has passed: no address is added."))
        << r.err;
    EXPECT_FALSE(has_addr(kAddr));
    EXPECT_FALSE(tag_runs(kTag));
    EXPECT_EQ(0, guard());
}

// However the fence lapses, the address goes before the group's other
// processes do, and the guard is not started again.
TEST_F(LogicalHostname, ALapsingFenceTakesTheAddressDownNoLaterThanTheGroupsProcesses) {
    struct Case {
        const char *what;
        bool unlink_fence;  // the fence file removed before its deadline
    } cases[] = {
        {"the deadline comes", false},
        {"the fence file is gone", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Started under a fence that nothing renews, as when orchd is gone.
        int64_t d = start_guarded(3000);
        ASSERT_FALSE(HasFatalFailure());
        pid_t app = start_app();
        ASSERT_NE(0, app);
        if (c.unlink_fence) {
            ASSERT_EQ(0, unlink(fence.c_str()));
        }
        int64_t gone = -1;  // when the address was first seen gone
        bool app_died = false;
        // Every 5 ms until the other tag's process is dead, 10 s at most:
        // its death is checked first, so an address seen after it was up
        // after it.
        for (int i = 0; i < 2000 && !app_died; ++i, sleep_ms(5)) {
            app_died = !orchtest::alive(app);
            bool up = has_addr(kAddr);
            if (!up && gone < 0)
                gone = orch_fence_now();
            ASSERT_FALSE(app_died && up) << "the address outlived the group's process";
        }
        ASSERT_TRUE(app_died);
        ASSERT_GE(gone, 0);
        if (!c.unlink_fence) {
            EXPECT_GE(gone, d - hafoip::kGuardMarginMs) << "removed before the margin";
        }
        EXPECT_LE(gone, d);
        EXPECT_TRUE(orchtest::eventually([&] { return guard() == 0 && !tag_runs(kTag); }, 5));
        sleep_ms(200);
        EXPECT_EQ(0, guard()) << "restarted past the fence";

        // STOP afterwards finds nothing to remove, and succeeds.
        renew(60000);
        auto r = method("stop");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string(kCidr) + " is no longer on lh0."))
            << r.err;
        orchtest::run({bin("wardctl"), "-s", "app", "KILL", "-w", "5"});
    }
}

TEST_F(LogicalHostname, AFenceRenewedOnTimeNeverTakesTheAddressDown) {
    start_guarded();
    ASSERT_FALSE(HasFailure());
    pid_t g = guard();
    // orchd's way at the shortest lease (3 s): a deadline 2 s past each
    // keepalive; here every 200 ms for 4 s.
    for (int i = 0; i < 20; ++i) {
        renew(2000);
        ASSERT_TRUE(has_addr(kAddr)) << "after " << i * 200 << " ms";
        sleep_ms(200);
    }
    EXPECT_TRUE(has_addr(kAddr));
    EXPECT_EQ(g, guard());
}

// orchd's keepalive came within the margin: the lease held, and the
// address comes back.
TEST_F(LogicalHostname, AFenceThatMovesOnWithinTheMarginPutsTheAddressBack) {
    start_guarded();
    ASSERT_FALSE(HasFailure());
    pid_t g = guard();
    int64_t d = renew(1000);
    ASSERT_TRUE(orchtest::eventually([] { return !has_addr(kAddr); }, 2));
    ASSERT_LT(orch_fence_now(), d) << "too slow to renew before the deadline";
    renew(60000);
    EXPECT_TRUE(orchtest::eventually([] { return has_addr(kAddr); }, 2));
    EXPECT_EQ(g, guard());
}

TEST_F(LogicalHostname, AKilledGuardIsStartedAgainAndGuardsAsBefore) {
    start_guarded();
    ASSERT_FALSE(HasFailure());
    pid_t first = guard();
    ASSERT_EQ(0, kill(first, SIGKILL));
    pid_t second = 0;
    ASSERT_TRUE(orchtest::eventually(
        [&] {
            second = guard();
            return second != 0 && second != first;
        },
        5));
    EXPECT_TRUE(has_addr(kAddr));
    int64_t d = renew(1000);
    ASSERT_TRUE(orchtest::eventually([] { return !has_addr(kAddr); }, 2));
    EXPECT_LE(orch_fence_now(), d) << "the address outlived its deadline";
}

// A guard that cannot stay up takes the addresses down with it, rather
// than leave them up without one.
TEST_F(LogicalHostname, AGuardThatKeepsDyingTakesTheAddressDown) {
    start_guarded();
    ASSERT_FALSE(HasFailure());
    pid_t last = 0;
    for (int i = 0; i <= hafoip::kGuardRetries; ++i) {
        pid_t p = 0;
        ASSERT_TRUE(orchtest::eventually(
            [&] {
                p = guard();
                return p != 0 && p != last;
            },
            5))
            << "death " << i;
        ASSERT_TRUE(has_addr(kAddr)) << "death " << i;
        ASSERT_EQ(0, kill(p, SIGKILL));
        last = p;
    }
    EXPECT_TRUE(orchtest::eventually([] { return !has_addr(kAddr); }, 5));
    EXPECT_TRUE(orchtest::eventually([&] { return !tag_runs(kTag); }, 5));
    EXPECT_EQ(0, guard());
    EXPECT_EQ("The address guard failed: the addresses are removed.", status_msg());

    auto r = method("stop");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(std::string(kCidr) + " is no longer on lh0.")) << r.err;
    EXPECT_EQ("LogicalHostname offline.", status_msg());
}

}  // namespace
