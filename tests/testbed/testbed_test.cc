// The test bed of network namespaces: what the fault scenarios and the
// benchmarks take for granted of it.  Nodes that are machines of their own
// (host name, daemons, membership), a client that reaches the nodes and
// nothing else, partitions that block and heal, a power-off that leaves no
// process and a power-on that brings the node back, and a down that leaves
// nothing, also after an up that was killed on its way.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orch_fd.h"
#include "orch_test.h"
#include "testbed.h"

namespace {

using orchtest::eventually;
using orchtest::Testbed;
using orchtest::TestbedOptions;
namespace fs = std::filesystem;

constexpr int kEtcdPort = Testbed::kEtcdClientPort;

// The interfaces of this process's own network namespace, the machine's.
std::set<std::string> machine_links() {
    std::set<std::string> names;
    struct if_nameindex *ifs = if_nameindex();
    for (struct if_nameindex *i = ifs; i && i->if_index != 0; ++i)
        names.insert(i->if_name);
    if (ifs)
        if_freenameindex(ifs);
    return names;
}

std::string mounts_of(const std::string &name) {
    std::string found, all = orchtest::read_file("/proc/self/mounts");
    for (const std::string &mark : {"orchtb-" + name + "-", "/run/orchtb/" + name + "/"})
        if (all.find(mark) != std::string::npos)
            found += mark + " ";
    return found;
}

// Whatever the bed NAME may have left on the machine, as one text ("" when
// nothing): its netns, its processes, its record, mounts and DIR.
std::string leftovers(const std::string &name, const std::string &dir) {
    std::string left;
    for (const std::string &ns : Testbed::netns_of(name))
        left += "netns " + ns + "; ";
    for (pid_t p : Testbed::processes_of(name)) {
        left += "process ";
        left += std::to_string(p);
        left += ' ';
        left += orchtest::proc_file(p, "comm");
        left += "; ";
    }
    if (fs::exists("/run/orchtb/" + name))
        left += "/run/orchtb/" + name + "; ";
    if (!dir.empty() && fs::exists(dir))
        left += dir + "; ";
    std::string m = mounts_of(name);
    if (!m.empty())
        left += "mounts " + m;
    return left;
}

std::vector<std::string> all_nodes(const Testbed &bed) {
    std::vector<std::string> names;
    for (int k = 1; k <= bed.size(); ++k)
        names.push_back(bed.host(k).name);
    return names;
}

bool has(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class Bed : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = Testbed::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const char *p : {"orchd", "orchadm", "wardctl"})
            if (access(orchtest::bin(p).c_str(), X_OK) != 0)
                GTEST_SKIP() << p << " is not built";
    }

    // A short lease and quick elections keep the waits for a node's
    // departure and return short.
    static TestbedOptions quick() {
        TestbedOptions o;
        o.lease_ttl = 3;
        o.etcd_timing = "50:500";
        return o;
    }
};

TEST_F(Bed, NodesClientPartitionPowerAndDown) {
    std::set<std::string> links = machine_links();
    auto bed = std::make_unique<Testbed>(quick());
    ASSERT_TRUE(bed->ok()) << bed->error();
    std::cout << "up 3 nodes: " << bed->up_secs() << " s\n";
    EXPECT_EQ(links, machine_links()) << "the machine's own network changed";
    ASSERT_EQ(3, bed->size());

    // Each node a machine of its own: its host name, its daemons in its
    // namespace, and every node in the cluster as each of them sees it.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(bed->host(k).name);
        EXPECT_EQ(bed->host(k).name + "\n", bed->exec(k, {"hostname"}).out);
        EXPECT_EQ(k, bed->host_of(bed->orchd_pid(k)));
        EXPECT_EQ(k, bed->host_of(bed->etcd_pid(k)));
        EXPECT_TRUE(eventually([&] { return bed->in_cluster(k) == all_nodes(*bed); }, 10))
            << bed->adm(k, {"status"}).out;
    }

    // The client reaches every node, and nothing but the bed: no route
    // leads beyond its subnet (so no packet is sent), and loopback is its
    // own, not the machine's.
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(bed->connects(Testbed::kClient, bed->host(k).address, kEtcdPort))
            << bed->host(k).name;
    orch::Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(listener.get(), (struct sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(listener.get(), 4));
    ASSERT_EQ(0, getsockname(listener.get(), (struct sockaddr *)&a, &len));
    struct Away {
        int from;
        const char *address;
        int port;
        int err;
    };
    for (const Away &w : {Away{Testbed::kClient, "192.0.2.1", 80, ENETUNREACH},
                          Away{1, "192.0.2.1", 80, ENETUNREACH},
                          Away{Testbed::kClient, "10.77.1.1", 80, ENETUNREACH},
                          Away{Testbed::kClient, "127.0.0.1", ntohs(a.sin_port), ECONNREFUSED}}) {
        int err = 0;
        EXPECT_FALSE(bed->connects(w.from, w.address, w.port, 1, &err)) << w.address;
        EXPECT_EQ(w.err, err) << "from host " << w.from << " to " << w.address << ": "
                              << strerror(err);
    }

    // A partition of node 3 from every host blocks both ways and costs it
    // its membership; healed, it comes back.  One from node 1 alone leaves
    // node 2's link to it.
    ASSERT_TRUE(bed->partition(3));
    EXPECT_FALSE(bed->connects(Testbed::kClient, bed->host(3).address, kEtcdPort, 1));
    EXPECT_FALSE(bed->connects(3, bed->host(1).address, kEtcdPort, 1));
    EXPECT_TRUE(bed->connects(Testbed::kClient, bed->host(1).address, kEtcdPort));
    EXPECT_TRUE(eventually([&] { return !has(bed->in_cluster(1), "tbnode3"); }, 15));
    ASSERT_TRUE(bed->heal(3));
    EXPECT_TRUE(bed->connects(Testbed::kClient, bed->host(3).address, kEtcdPort));
    EXPECT_TRUE(eventually([&] { return bed->in_cluster(1) == all_nodes(*bed); }, 15));
    ASSERT_TRUE(bed->partition(3, {1}));
    EXPECT_FALSE(bed->connects(1, bed->host(3).address, kEtcdPort, 1));
    EXPECT_FALSE(bed->connects(3, bed->host(1).address, kEtcdPort, 1));
    EXPECT_TRUE(bed->connects(2, bed->host(3).address, kEtcdPort));
    EXPECT_TRUE(bed->connects(3, bed->host(2).address, kEtcdPort));
    ASSERT_TRUE(bed->heal());
    EXPECT_TRUE(bed->connects(1, bed->host(3).address, kEtcdPort));

    // A power-off leaves no process of the node and takes its link away;
    // a power-on brings its member and orchd back, and the node into the
    // cluster.
    std::vector<pid_t> before = bed->processes(2);
    EXPECT_GE(before.size(), 2u);
    ASSERT_TRUE(bed->power_off(2));
    EXPECT_TRUE(bed->processes(2).empty());
    for (pid_t p : before)
        EXPECT_FALSE(orchtest::alive(p)) << p << " " << orchtest::proc_file(p, "comm");
    EXPECT_FALSE(bed->connects(Testbed::kClient, bed->host(2).address, kEtcdPort, 1));
    EXPECT_TRUE(eventually([&] { return !has(bed->in_cluster(1), "tbnode2"); }, 15));
    ASSERT_TRUE(bed->power_on(2));
    EXPECT_EQ(2, bed->host_of(bed->orchd_pid(2)));
    EXPECT_EQ(2, bed->host_of(bed->etcd_pid(2)));
    EXPECT_TRUE(eventually([&] { return bed->in_cluster(1) == all_nodes(*bed); }, 15))
        << bed->adm(1, {"status"}).out;
    EXPECT_TRUE(bed->connects(Testbed::kClient, bed->host(2).address, kEtcdPort));

    std::string name = bed->name(), dir = fs::path(bed->host(1).root).parent_path().string();
    ASSERT_TRUE(bed->down());
    std::cout << "down 3 nodes: " << bed->down_secs() << " s\n";
    EXPECT_EQ("", leftovers(name, dir));
    EXPECT_EQ(links, machine_links());
}

// The round trip of a TCP connect from host FROM to ADDRESS, which
// answers it with a reset (no listener on the port): the least of a few,
// in ms, after one that also learns the address's link-layer address; -1
// when one got no answer within 3 s.
double connect_rtt_ms(const Testbed &bed, int from, const std::string &address) {
    double least = -1;
    for (int i = 0; i < 4; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        int err = 0;
        bed.connects(from, address, 9, 3, &err);
        clock_gettime(CLOCK_MONOTONIC, &b);
        if (err != ECONNREFUSED)
            return -1;
        double ms = (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
        if (i > 0 && (least < 0 || ms < least))
            least = ms;
    }
    return least;
}

// Whether host FROM gets no answer at all from ADDRESS within a second:
// not even the reset of a port without a listener (or, once its ARP
// went unanswered, not even a try).
bool cut_off(const Testbed &bed, int from, const std::string &address) {
    int err = 0;
    bed.connects(from, address, 9, 1, &err);
    return err == ETIMEDOUT || err == EHOSTUNREACH;
}

// A slow link holds every frame both ways (a round trip takes at least
// twice the least delay, where one way alone would give one), replaces an
// earlier one, keeps a partition of its host, and loses what it is told
// to; fast, heal, a power-off and down each leave what they should.
TEST_F(Bed, SlowLinkBothWaysFastHealPowerOffAndDown) {
    std::string why = Testbed::slow_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::set<std::string> links = machine_links();
    TestbedOptions o;
    o.nodes = 2;
    o.mode = TestbedOptions::Mode::NetOnly;
    auto bed = std::make_unique<Testbed>(o);
    ASSERT_TRUE(bed->ok()) << bed->error();
    const std::string one = bed->host(1).address, two = bed->host(2).address;
    std::string name = bed->name();

    // Each a second slow of node 1, over the one before.
    struct Slow {
        int delay, jitter;
    };
    for (const Slow &c : {Slow{150, 0}, Slow{150, 50}, Slow{40, 40}}) {
        SCOPED_TRACE(std::to_string(c.delay) + "+-" + std::to_string(c.jitter) + " ms");
        ASSERT_TRUE(bed->slow(1, c.delay, c.jitter));
        double rtt = connect_rtt_ms(*bed, Testbed::kClient, one);
        EXPECT_GE(rtt, 2.0 * (c.delay - c.jitter) - 5) << "round trip to the slow node";
        EXPECT_LE(rtt, 2.0 * (c.delay + c.jitter) + 1000) << "round trip to the slow node";
        // The other node's link is its own.
        double plain = connect_rtt_ms(*bed, Testbed::kClient, two);
        EXPECT_GE(plain, 0);
        EXPECT_LT(plain, 100) << "round trip to the plain node";
    }
    // Two slow hosts: a round trip between them crosses both links.
    ASSERT_TRUE(bed->slow(1, 100, 0));
    ASSERT_TRUE(bed->slow(2, 100, 0));
    EXPECT_GE(connect_rtt_ms(*bed, 1, two), 395);
    ASSERT_TRUE(bed->fast(2));

    // A partition holds on a slow link, from one peer or from all, whichever
    // of the two links is slow, and heal ends both.
    ASSERT_TRUE(bed->partition(1, {2}));
    EXPECT_TRUE(cut_off(*bed, 2, one));
    EXPECT_TRUE(cut_off(*bed, 1, two));
    EXPECT_GE(connect_rtt_ms(*bed, Testbed::kClient, one), 195);
    ASSERT_TRUE(bed->partition(2, {1}));
    ASSERT_TRUE(bed->fast(1));
    ASSERT_TRUE(bed->slow(2, 20, 0));
    EXPECT_TRUE(cut_off(*bed, 2, one));
    EXPECT_TRUE(cut_off(*bed, 1, two));
    ASSERT_TRUE(bed->heal());
    ASSERT_TRUE(bed->slow(1, 100, 0));
    ASSERT_TRUE(bed->partition(1));
    EXPECT_TRUE(cut_off(*bed, Testbed::kClient, one));
    EXPECT_TRUE(cut_off(*bed, 2, one));
    ASSERT_TRUE(bed->heal(1));
    double healed = connect_rtt_ms(*bed, Testbed::kClient, one);
    EXPECT_GE(healed, 0);
    EXPECT_LT(healed, 100) << "round trip after heal";
    EXPECT_TRUE(Testbed::processes_of(name).empty()) << "a vde process outlived heal";

    // Loss: every frame.
    ASSERT_TRUE(bed->slow(1, 10, 0, 100));
    EXPECT_TRUE(cut_off(*bed, Testbed::kClient, one));
    ASSERT_TRUE(bed->fast(1));
    double fast = connect_rtt_ms(*bed, Testbed::kClient, one);
    EXPECT_GE(fast, 0);
    EXPECT_LT(fast, 100) << "round trip after fast";
    EXPECT_TRUE(Testbed::processes_of(name).empty()) << "a vde process outlived fast";
    EXPECT_TRUE(bed->fast(1)) << "fast of a plain link";

    // Refused, the link as it was.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"slow", "tbnode1", "100", "101"},
          std::vector<std::string>{"slow", "tbnode1", "100", "0", "101"},
          std::vector<std::string>{"slow", "tbnode1", "-1", "0"},
          std::vector<std::string>{"slow", "tbnode1", "1.5", "0"},
          std::vector<std::string>{"slow", "tbnode9", "100", "0"}}) {
        std::vector<std::string> args = {"--name", name};
        args.insert(args.end(), bad.begin(), bad.end());
        orchtest::RunResult r = Testbed::script(args);
        EXPECT_NE(0, r.status) << ::testing::PrintToString(bad);
    }
    EXPECT_LT(connect_rtt_ms(*bed, Testbed::kClient, one), 100);

    // A slow node's power-off cuts it all the same.
    ASSERT_TRUE(bed->slow(1, 50, 10));
    ASSERT_TRUE(bed->slow(Testbed::kClient, 20, 0));
    ASSERT_TRUE(bed->power_off(1));
    EXPECT_TRUE(cut_off(*bed, Testbed::kClient, one));
    EXPECT_GE(connect_rtt_ms(*bed, Testbed::kClient, two), 39) << "the client's own slow link";

    // Down takes the slow links with the bed: their processes, taps,
    // sockets.
    std::string dir = fs::path(bed->host(1).root).parent_path().string();
    ASSERT_TRUE(bed->down());
    EXPECT_EQ("", leftovers(name, dir));
    EXPECT_EQ(links, machine_links());
}

// The member that leads, as the helper tells it, is the one whose loss
// makes the others elect another; a stopped member is left out of the
// question rather than holding it.
TEST_F(Bed, EtcdLeaderKilledStoppedAndBack) {
    Testbed bed(quick());
    ASSERT_TRUE(bed.ok()) << bed.error();
    int first = 0;
    ASSERT_TRUE(eventually([&] { return (first = bed.leader()) != 0; }, 10));
    ASSERT_TRUE(bed.kill_member(first));
    EXPECT_EQ(0, bed.etcd_pid(first));
    int next = 0;
    EXPECT_TRUE(eventually(
        [&] {
            next = bed.leader();
            return next != 0 && next != first;
        },
        10));
    ASSERT_TRUE(bed.start_member(first));
    EXPECT_EQ(first, bed.host_of(bed.etcd_pid(first)));

    int follower = next % 3 + 1;
    ASSERT_TRUE(bed.stop_member(follower));
    EXPECT_EQ(next, bed.leader());
    bed.continue_member(follower);
    EXPECT_TRUE(eventually([&] { return bed.in_cluster(1) == all_nodes(bed); }, 15));
}

// A test program that dies without its destructors (a crash, a ctest
// time-out) leaves its bed to the guard, which takes it down.
TEST_F(Bed, GuardTakesDownTheBedOfADeadTest) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(p[0]);
        TestbedOptions o;
        o.mode = TestbedOptions::Mode::StoreOnly;
        Testbed bed(o);
        std::string said = bed.name() + (bed.ok() ? " up\n" : " failed\n");
        ssize_t n = write(p[1], said.data(), said.size());
        (void)n;
        raise(SIGKILL);
    }
    close(p[1]);
    std::string said;
    char buf[128];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        said.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(test, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st));
    std::string name = said.substr(0, said.find(' '));
    ASSERT_EQ(name + " up\n", said);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/orchtest-bed-" + name;
    EXPECT_TRUE(eventually([&] { return leftovers(name, dir).empty(); }, 30))
        << leftovers(name, dir);
    Testbed::script({"--name", name, "down"});
}

// An up killed on its way leaves namespaces, etcd members, mounts and
// directories behind: down removes all of them, and so does the next up
// of the same name before it makes its own.
TEST_F(Bed, InterruptedUpIsCleaned) {
    struct Case {
        const char *what;
        const char *waits_for;  // below the nodes' directory
        bool up_again;
    };
    int n = 0;
    for (const Case &c : {Case{"while making namespaces", "", false},
                          Case{"once etcd runs", "tbnode1/bed/etcd.pid", false},
                          Case{"once etcd runs, up again", "tbnode2/bed/etcd.pid", true}}) {
        SCOPED_TRACE(c.what);
        std::string name = "t";
        name += std::to_string(getpid());
        name += 'i';
        name += std::to_string(n++);
        char tmpl[] = "/tmp/orchtest-bedup-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        std::string dir = std::string(tmpl) + "/nodes";
        // Whatever happens below, nothing of it stays.
        struct Down {
            std::string name, tmp;
            ~Down() {
                Testbed::script({"--name", name, "down"});
                std::error_code ec;
                fs::remove_all(tmp, ec);
            }
        } down{name, tmpl};

        std::vector<std::string> argv = {
            "/bin/bash", Testbed::script_file(), "--name", name, "up", "3", "--dir", dir,
            "--bin",     orchtest::bindir()};
        pid_t up = fork();
        ASSERT_GE(up, 0);
        if (up == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> a;
            for (auto &s : argv)
                a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        bool reached = eventually(
            [&] {
                if (*c.waits_for)
                    return fs::exists(dir + "/" + c.waits_for);
                return Testbed::netns_of(name).size() >= 2;
            },
            30);
        kill(up, SIGKILL);
        int st = 0;
        waitpid(up, &st, 0);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(WIFSIGNALED(st)) << "up ended before it was killed: " << st;
        EXPECT_NE("", leftovers(name, dir));

        if (c.up_again) {
            orchtest::RunResult r = Testbed::script(
                {"--name", name, "up", "3", "--dir", dir, "--bin", orchtest::bindir()});
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ(3u, Testbed::netns_of(name).size() - 2) << "3 nodes, the client, the bridge";
        }
        orchtest::RunResult r = Testbed::script({"--name", name, "down"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", leftovers(name, dir));
        // Once more: nothing to do, and nothing wrong.
        r = Testbed::script({"--name", name, "down"});
        EXPECT_EQ(0, r.status) << r.err;
    }
}

}  // namespace
