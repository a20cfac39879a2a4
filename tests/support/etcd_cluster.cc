/*
 * Runs an etcd cluster for tests as child processes on loopback ports, and lets a test kill, stop,
 * continue or restart single members. The constructor makes a temporary directory, then start_all
 * picks the ports, fills members_, forks one etcd per entry and polls each until it is healthy.
 * members_ is the shared state: it must be complete before the first start(), which builds the
 * peer list from it, and its pid and stopped fields decide which members leader() asks. The
 * destructor ends the processes before it deletes their directory.
 */
#include "etcd_cluster.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "orch_fd.h"

namespace orchtest {

namespace {

constexpr double kHealthySecs = 20;
constexpr int kPortAttempts = 4;

const char *const kEtcd = "/usr/bin/etcd";
const char *const kEtcdctl = "/usr/bin/etcdctl";

// Ports below the kernel's range for outgoing connections (32768 on), so
// that no connection of a test running beside this one takes a port
// between its release here and etcd's bind; a random start makes two
// fixtures starting at once unlikely to pick the same, and a collision
// that happens all the same is retried by the constructor.
constexpr int kPortLow = 20000, kPortHigh = 32000;

// Walks upward from a random offset and wraps at the end of the range: with an offset of 11999 it
// tries 31999, then 20000. The upper bound itself is never used. Gives exactly n distinct ports,
// or an empty vector.
std::vector<int> free_ports(int n) {
    std::vector<orch::Fd> held;
    std::vector<int> ports;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned seed = (unsigned)(getpid() * 7919) ^ (unsigned)ts.tv_nsec;
    int span = kPortHigh - kPortLow;
    int at = (int)(rand_r(&seed) % (unsigned)span);
    for (int tried = 0; tried < span && (int)ports.size() < n; ++tried) {
        int port = kPortLow + (at + tried) % span;
        orch::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.ok())
            return {};
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (bind(s.get(), (struct sockaddr *)&a, sizeof a) != 0)
            continue;
        ports.push_back(port);
        // Each socket stays bound until the function returns, so nobody else can take the first
        // ports while the later ones are still being sought.
        held.push_back(std::move(s));
    }
    if ((int)ports.size() != n)
        return {};
    return ports;
}

// Whether a member's log says one of its ports was taken.
bool port_taken(const std::string &log) {
    return log.find("address already in use") != std::string::npos;
}

// GET /health of a client port: etcd answers {"health":"true"} once the
// member is part of a cluster with a leader.
bool health(int port) {
    orch::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (!s.ok() || connect(s.get(), (struct sockaddr *)&a, sizeof a))
        return false;
    static const char req[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(s.get(), req, sizeof req - 1) != (ssize_t)(sizeof req - 1))
        return false;
    std::string answer;
    // HTTP/1.0 lets the server close the connection after its answer, and that end of file leaves
    // the loop. A silence of one second counts as unhealthy, even when part of an answer has
    // arrived.
    for (int i = 0; i < 100; ++i) {
        struct pollfd p = {s.get(), POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return false;
        char buf[512];
        ssize_t n = read(s.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, (size_t)n);
    }
    return answer.find("\"health\":\"true\"") != std::string::npos;
}

void nap_ms(long ms) {
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. Without
// listen_ the socket closes on return, so nothing of ours listens on the port. With it the
// descriptor is kept: the kernel completes connections up to the backlog, but nothing here accepts
// or answers them.
DeadPort::DeadPort(bool listen_) {
    orch::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!s.ok() || bind(s.get(), (struct sockaddr *)&a, sizeof a) ||
        getsockname(s.get(), (struct sockaddr *)&a, &len))
        return;
    port = ntohs(a.sin_port);
    if (listen_) {
        listen(s.get(), 64);
        fd_ = s.release();
    }
}

DeadPort::~DeadPort() {
    if (fd_ >= 0)
        close(fd_);
}

std::string DeadPort::endpoint() const {
    return "127.0.0.1:" + std::to_string(port);
}

// Built on the first call and kept until the process exits. A cluster that failed to start is kept
// too, so each later call reports the same error at once instead of trying again; callers must
// expect null.
EtcdCluster *EtcdCluster::shared() {
    static std::unique_ptr<EtcdCluster> etcd;
    if (!etcd)
        etcd = std::make_unique<EtcdCluster>();
    if (!etcd->ok()) {
        ADD_FAILURE() << "etcd: " << etcd->error();
        return nullptr;
    }
    return etcd.get();
}

bool EtcdCluster::installed() {
    return access(kEtcd, X_OK) == 0 && access(kEtcdctl, X_OK) == 0;
}

EtcdCluster::EtcdCluster(int members) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orchtest-etcd-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error_ = "mkdtemp: " + std::string(strerror(errno));
        return;
    }
    dir_ = buf.data();
    // The last six characters are those mkdtemp chose, so two clusters of one process get
    // different tokens as well.
    token_ = "orchtest-" + std::to_string(getpid()) + "-" + dir_.substr(dir_.size() - 6);
    // Another program may still take a port before a member binds it: then
    // the whole cluster starts again on other ports, a few times at most.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        error_.clear();
        if (start_all(members, attempt))
            return;
        // Only a taken port is worth another attempt. After any other failure, error_ from this
        // attempt stays for the caller to see.
        bool taken = false;
        for (const Member &m : members_)
            taken = taken || port_taken(read_file(m.dir + ".log"));
        if (!taken)
            return;
    }
}

bool EtcdCluster::start_all(int members, int attempt) {
    // Processes of an earlier attempt must end before members_ is cleared, since their pids are
    // recorded nowhere else.
    for (int i = 0; i < size(); ++i)
        kill_member(i);
    members_.clear();
    // Two ports per member: with three members, member 1 gets ports[2] for clients and ports[3]
    // for peers.
    std::vector<int> ports = free_ports(2 * members);
    if (ports.size() != (size_t)(2 * members)) {
        error_ = "no free loopback ports";
        return false;
    }
    for (int i = 0; i < members; ++i) {
        Member m;
        m.name = "m";
        m.name += std::to_string(i);
        // The attempt number, as in "0-m1", gives each attempt fresh data and log files. Old data
        // would carry the former peer addresses, and an old log would again report a taken port.
        m.dir = dir_ + "/";
        m.dir += std::to_string(attempt);
        m.dir += '-';
        m.dir += m.name;
        m.client_port = ports[2 * i];
        m.peer_port = ports[2 * i + 1];
        members_.push_back(m);
    }
    // All members are forked before any is waited for: one of three cannot become healthy until a
    // second runs to elect a leader with it.
    for (int i = 0; i < members; ++i)
        if (!start(i))
            return false;
    for (int i = 0; i < members; ++i) {
        if (!healthy(i, kHealthySecs)) {
            error_ = "etcd member " + members_[i].name + " not healthy within " +
                     std::to_string((int)kHealthySecs) +
                     " s; its log: " + read_file(members_[i].dir + ".log").substr(0, 2000);
            return false;
        }
    }
    return true;
}

EtcdCluster::~EtcdCluster() {
    for (int i = 0; i < size(); ++i)
        kill_member(i);
    if (!dir_.empty()) {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string EtcdCluster::endpoint(int i) const {
    return "127.0.0.1:" + std::to_string(members_[i].client_port);
}

std::string EtcdCluster::endpoints() const {
    std::string s;
    for (int i = 0; i < size(); ++i) {
        if (i > 0)
            s += ',';
        s += endpoint(i);
    }
    return s;
}

std::string EtcdCluster::url(const std::string &cluster) const {
    return "etcd://" + endpoints() + "/" + cluster;
}

// True means only that the fork succeeded. A failed exec or an early exit shows up later, when
// healthy() reaps the child.
bool EtcdCluster::start(int i) {
    Member &m = members_[i];
    std::string initial;
    for (const Member &o : members_)
        initial += (initial.empty() ? "" : ",") + o.name +
                   "=http://127.0.0.1:" + std::to_string(o.peer_port);
    std::string client = "http://127.0.0.1:" + std::to_string(m.client_port);
    std::string peer = "http://127.0.0.1:" + std::to_string(m.peer_port);
    std::vector<std::string> argv = {kEtcd,
                                     "--name=" + m.name,
                                     "--data-dir=" + m.dir,
                                     "--listen-client-urls=" + client,
                                     "--advertise-client-urls=" + client,
                                     "--listen-peer-urls=" + peer,
                                     "--initial-advertise-peer-urls=" + peer,
                                     "--initial-cluster=" + initial,
                                     "--initial-cluster-token=" + token_,
                                     "--initial-cluster-state=new",
                                     "--heartbeat-interval=50",
                                     "--election-timeout=500",
                                     // A member that comes back asks before
                                     // it campaigns, so that it does not
                                     // depose a leader that the others
                                     // follow (the default from etcd 3.5).
                                     "--pre-vote=true",
                                     "--logger=zap",
                                     "--log-level=warn"};
    // These pointers refer into argv, which must not change before execve. Everything is built
    // before the fork, so the child need not allocate memory.
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // etcd takes ETCD_* variables for flags: it gets none of ours.
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::string home = "HOME=" + dir_;
    std::string procs = "GOMAXPROCS=2";
    char *envp[] = {path.data(), home.data(), procs.data(), nullptr};
    std::string log = m.dir + ".log";
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork: " + std::string(strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The member dies with the thread that forked it, so a crashed test leaves no etcd behind.
        // The getppid check covers a parent that ended before this call took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // Appending keeps the log of earlier runs when a member is restarted.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0)
            _exit(127);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // In a group of its own, the member does not get signals sent to the test's group, such as
        // Ctrl-C at a terminal.
        setpgid(0, 0);
        execve(kEtcd, cargv.data(), envp);
        _exit(127);
    }
    m.pid = pid;
    return true;
}

bool EtcdCluster::healthy(int i, double secs) {
    Member &m = members_[i];
    // Twenty rounds a second, each with a 50 ms nap: 20 s gives 400 rounds. Time spent in health()
    // comes on top, so the real wait can be longer.
    int rounds = (int)(secs * 20);
    for (int r = 0; r < rounds; ++r) {
        if (m.pid <= 0)
            return false;
        if (waitpid(m.pid, nullptr, WNOHANG) == m.pid) {
            m.pid = -1;  // reaped: its number may soon be another's
            return false;
        }
        if (health(m.client_port))
            return true;
        nap_ms(50);
    }
    return false;
}

void EtcdCluster::kill_member(int i) {
    Member &m = members_[i];
    if (m.pid <= 0)
        return;
    kill(m.pid, SIGKILL);
    // SIGKILL also ends a stopped process. Waiting for it here means its ports and data directory
    // are released before a restart uses them again.
    waitpid(m.pid, nullptr, 0);
    m.pid = -1;
    m.stopped = false;
}

// The member keeps its ports, so the others find it where it was. Health needs a leader: with too
// few other members running, this waits out the time limit and gives false.
bool EtcdCluster::restart_member(int i) {
    kill_member(i);
    // A restarted member rejoins from its data directory.
    if (!start(i))
        return false;
    return healthy(i, kHealthySecs);
}

bool EtcdCluster::stop_member(int i) {
    Member &m = members_[i];
    if (m.pid <= 0)
        return false;
    // Marks the member so that leader() leaves it out; its process still exists, so running()
    // alone would not tell.
    m.stopped = true;
    return stop_process(m.pid);
}

void EtcdCluster::continue_member(int i) {
    Member &m = members_[i];
    if (m.pid > 0)
        kill(m.pid, SIGCONT);
    m.stopped = false;
}

// Gives the index in members_ of the first running member that reports itself leader, or -1 when
// none does.
int EtcdCluster::leader() const {
    // Asked of the running members only: a dead or stopped one would hold
    // the answer for etcdctl's whole time limit.
    std::string live;
    for (int i = 0; i < size(); ++i) {
        if (!running(i) || members_[i].stopped)
            continue;
        if (!live.empty())
            live += ',';
        live += endpoint(i);
    }
    if (live.empty())
        return -1;
    // "ENDPOINT, ID, VERSION, DB SIZE, IS LEADER, ..." for each that answered.
    RunResult r = run({kEtcdctl, "--endpoints=" + live, "--dial-timeout=2s", "--command-timeout=5s",
                       "endpoint", "status", "-w", "simple"},
                      {"ETCDCTL_API=3"});
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> fields;
        // Splits at commas and drops leading spaces: "E, 1, V, S, true" yields "true" as
        // fields[4]. An empty line yields one empty field and is skipped by the size check below.
        for (size_t f = 0; f <= line.size();) {
            size_t comma = line.find(',', f);
            if (comma == std::string::npos)
                comma = line.size();
            size_t b = line.find_first_not_of(' ', f);
            fields.push_back(b < comma ? line.substr(b, comma - b) : "");
            f = comma + 1;
        }
        if (fields.size() < 5 || fields[4] != "true")
            continue;
        // Matched by endpoint text, not by row number, because members left out of the query shift
        // the rows.
        for (int i = 0; i < size(); ++i)
            if (running(i) && fields[0] == endpoint(i))
                return i;
    }
    return -1;
}

// Passes the endpoints of all members, dead or stopped ones included, unlike leader(). The
// caller's arguments follow the global flags.
RunResult EtcdCluster::etcdctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {kEtcdctl, "--endpoints=" + endpoints(), "--dial-timeout=2s",
                                     "--command-timeout=5s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {"ETCDCTL_API=3"});
}

}  // namespace orchtest
