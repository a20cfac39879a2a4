/*
 * Builds a bed of hosts in network namespaces by running a shell script's up command, then drives
 * and inspects them until down removes the bed. The constructor forks a guard process, runs up and
 * reads the hosts back from the record of the bed; later calls look a host up by its number and
 * either run a script again or enter the namespace with nsenter. A process is tied to its host by
 * comparing namespace inodes, so a pid read from a file is checked before it is used. A setup that
 * fails leaves its reason in error_ and the destructor still cleans up.
 */
#include "testbed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "orch_fd.h"

namespace orchtest {

namespace {

const char *const kBash = "/bin/bash";
const char *const kNsenter = "/usr/bin/nsenter";
const char *const kTimeout = "/usr/bin/timeout";
// The record of a bed is read from the directory here that bears its name.
const char *const kRunBase = "/run/orchtb";
// Bounds the wait in gone() for a killed daemon.
constexpr double kDaemonSecs = 10;

double mono() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The last N bytes of S behind "...", so a cut result has N + 3 bytes; a string of N bytes or
// fewer comes back whole.
std::string tail(const std::string &s, size_t n) {
    if (s.size() <= n)
        return s;
    std::string t = "...";
    return t.append(s, s.size() - n, n);
}

// The inode of a namespace file, 0 when there is none.
ino_t ns_inode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The inode of PID's network namespace; 0 when PID is gone or a zombie
// (which has left its namespaces).
ino_t net_of(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    // The command name in parentheses may itself hold blanks and ')', so the state is sought from
    // the last ')': in "12 (a) b) S 1" it is the S, two characters on.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return 0;
    char state = stat[paren + 2];
    if (state == 'Z' || state == 'X')
        return 0;
    struct stat st;
    std::string link = "/proc/";
    link += std::to_string(pid);
    link += "/ns/net";
    // stat() follows the link to the namespace itself, so the inode can be compared with that of a
    // file in /run/netns. The :: is needed because the local string hides the function.
    return ::stat(link.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    if (!d)
        return pids;
    while (struct dirent *e = readdir(d)) {
        char *end;
        long p = strtol(e->d_name, &end, 10);
        // The whole name must be a number, which leaves out entries such as "self". A process
        // listed here may have ended before the caller looks at it.
        if (*end == '\0' && p > 0)
            pids.push_back((pid_t)p);
    }
    closedir(d);
    return pids;
}

// Compares whole entries of the environment, so that a search for bed t5b1 does not take a process
// marked ORCH_TESTBED=t5b10.
bool marked(pid_t pid, const std::string &name) {
    std::string env = proc_file(pid, "environ");
    std::string want = "ORCH_TESTBED=" + name;
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, end - at, want) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// T is a stop by a signal, t a stop by a tracer; a process that is gone counts as not stopped.
bool stopped(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
}

std::string which(const char *program) {
    // The program's name is passed as $0 and not pasted into the command, so the shell does not
    // parse it. The result keeps its line end; callers only test whether it is empty.
    RunResult r = run({"/bin/sh", "-c", "command -v \"$0\"", program});
    return r.status == 0 ? r.out : "";
}

// Numbers the beds of this process, so that two of them at once have different names.
std::atomic<int> g_beds{0};

}  // namespace

// Returns the first obstacle found, or "" when a bed can be made.
std::string Testbed::unavailable() {
    if (geteuid() != 0)
        return "needs root (network namespaces)";
    for (const char *p : {"ip", "nsenter", "unshare", "flock", "timeout", "nft", "etcd", "etcdctl"})
        if (which(p).empty())
            return std::string("needs ") + p + " (scripts/deps.sh installs it)";
    // exec() runs these two by absolute path, so finding them elsewhere in PATH is not enough.
    if (access(kNsenter, X_OK) != 0 || access(kTimeout, X_OK) != 0)
        return std::string("needs ") + kNsenter + " and " + kTimeout;
    // Root in a container may still not be allowed one.
    std::string probe = "orchtb-probe";
    // The pid keeps the probes of test programs that run at the same time apart.
    probe += std::to_string(getpid());
    RunResult r = run({"/bin/sh", "-c", "ip netns add \"$0\" && ip netns del \"$0\"", probe});
    if (r.status != 0)
        return "cannot make a network namespace: " + r.err;
    return "";
}

std::string Testbed::script_file() {
    return std::string(ORCH_TEST_SOURCEDIR) + "/scripts/testbed.sh";
}

std::string Testbed::pacemaker_script_file() {
    return std::string(ORCH_TEST_SOURCEDIR) + "/scripts/testbed-pacemaker.sh";
}

// A Pacemaker bed needs all that a plain one does, so those checks come first and their reason is
// passed on unchanged.
std::string Testbed::pacemaker_unavailable() {
    std::string why = unavailable();
    if (!why.empty())
        return why;
    for (const char *p : {"corosync", "corosync-cfgtool", "pacemakerd", "crm_mon", "cibadmin",
                          "crm_attribute", "crm_failcount", "crm_resource"})
        if (which(p).empty())
            return std::string("needs ") + p +
                   " (Debian's pacemaker, pacemaker-cli-utils and corosync; "
                   "scripts/deps.sh pacemaker corosync installs them, starting none of their "
                   "services)";
    if (access("/usr/lib/ocf/resource.d/heartbeat/IPaddr2", X_OK) != 0)
        return "needs /usr/lib/ocf/resource.d/heartbeat/IPaddr2 (Debian's resource-agents)";
    if (run({"/usr/bin/id", "hacluster"}).status != 0)
        return "needs the user hacluster (Debian's pacemaker)";
    return "";
}

// Adds no bed name; bed_script() puts that in front of the arguments.
RunResult Testbed::script(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kBash, script_file()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::vector<std::string> Testbed::netns_of(const std::string &name) {
    std::vector<std::string> found;
    // The closing dash keeps bed t5b1 from taking in the namespaces of t5b10.
    std::string prefix = "orchtb-" + name + "-";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string n = e.path().filename().string();
        if (n.compare(0, prefix.size(), prefix) == 0)
            found.push_back(n);
    }
    return found;
}

// A process belongs to the bed when it sits in one of its namespaces or carries its mark. The mark
// still finds a process whose namespace no longer has a name in /run/netns.
std::vector<pid_t> Testbed::processes_of(const std::string &name) {
    std::set<ino_t> nets;
    for (const std::string &ns : netns_of(name))
        if (ino_t i = ns_inode("/run/netns/" + ns))
            nets.insert(i);
    std::vector<pid_t> found;
    for (pid_t p : all_pids()) {
        if (p == getpid())
            continue;
        ino_t net = net_of(p);
        // 0 stands for a process that is gone or a zombie, which does not count as left behind.
        if (net != 0 && (nets.count(net) || marked(p, name)))
            found.push_back(p);
    }
    return found;
}

Testbed::Testbed(const TestbedOptions &o) {
    // In process 812 the first bed is t812b0, the next t812b1.
    name_ = "t";
    name_ += std::to_string(getpid());
    name_ += 'b';
    name_ += std::to_string(g_beds++);
    // A directory that up makes, so that down, the guard's too, removes it.
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    tmp_ = tmp && *tmp ? tmp : "/tmp";
    tmp_ += "/orchtest-bed-";
    tmp_ += name_;
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);  // of a test program that had this pid

    // The guard: it waits on a pipe that only this process writes to, and
    // takes the bed down when the pipe ends without a word (this process
    // died before its destructor); a session of its own, so that a signal
    // to the test's process group leaves it to do so.
    int p[2];
    // Close-on-exec keeps the write end out of programs that are run later; one that held it open
    // would delay the end of file that tells the guard of this process's death.
    if (pipe2(p, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return;
    }
    pacemaker_ = o.mode == TestbedOptions::Mode::Pacemaker;
    // The strings and the argument list are made before fork(): when other threads run, allocating
    // in the child could block on a lock that one of them held at that moment.
    std::string path = pacemaker_ ? pacemaker_script_file() : script_file(), name = name_;
    const char *down_argv[] = {kBash, path.c_str(), "--name", name.c_str(), "down", nullptr};
    guard_ = fork();
    if (guard_ < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        close(p[0]);
        close(p[1]);
        return;
    }
    if (guard_ == 0) {
        setsid();
        // The read end becomes descriptor 3 and everything above is closed, the inherited write
        // end too: while the guard itself held that open, its read would not see the end of the
        // pipe.
        dup2(p[0], 3);
        close_range(4, ~0U, 0);
        char c;
        ssize_t n;
        do
            n = read(3, &c, 1);
        while (n < 0 && errno == EINTR);
        // A byte comes from end_guard(true) and means that there is nothing left to do. At the end
        // of the pipe n is 0, and the guard turns into the down command.
        if (n == 1)
            _exit(0);
        close(3);
        execv(kBash, const_cast<char **>(down_argv));
        _exit(127);
    }
    close(p[0]);
    guard_fd_ = p[1];

    std::vector<std::string> args = {"--name", name_, "up", std::to_string(o.nodes), "--dir", tmp_};
    if (pacemaker_) {
        args.insert(args.end(), {"--timing", o.pacemaker_timing});
        if (!o.ocf_agent.empty())
            args.insert(args.end(), {"--agent", o.ocf_agent});
    } else {
        // A number of zero or an empty string among the options below means unset: its flag is
        // left out and the choice stays with the script.
        args.insert(args.end(), {"--bin", bindir(), "--cluster", o.cluster});
        if (o.members > 0)
            args.insert(args.end(), {"--members", std::to_string(o.members)});
        if (o.lease_ttl > 0)
            args.insert(args.end(), {"--lease-ttl", std::to_string(o.lease_ttl)});
        if (!o.etcd_timing.empty())
            args.insert(args.end(), {"--etcd-timing", o.etcd_timing});
        if (o.mode == TestbedOptions::Mode::StoreOnly)
            args.push_back("--store-only");
        else if (o.mode == TestbedOptions::Mode::NetOnly)
            args.push_back("--net-only");
    }
    double t0 = mono();
    std::vector<std::string> argv = {kBash, path};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    up_secs_ = mono() - t0;
    up_ = true;  // down in any case: a failed up may have left a part
    if (r.status != 0) {
        error_ = pacemaker_ ? "testbed-pacemaker.sh up failed (" : "testbed.sh up failed (";
        error_ += std::to_string(r.status);
        error_ += "): ";
        error_ += tail(r.err, 3000);
        return;
    }
    if (!read_record())
        return;
}

// Logs are printed before down() takes the hosts away. A bed whose up was not reached skips both,
// but its guard and directory are still seen to.
Testbed::~Testbed() {
    if (up_) {
        if (::testing::Test::HasFailure())
            dump_logs();
        if (!down())
            ADD_FAILURE() << "testbed.sh down of " << name_ << " left something behind";
    }
    // Comes after down(), so that the guard still covers a death of this process in the middle of
    // it.
    end_guard(true);
    if (!tmp_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }
}

// With DISARM the guard gets its byte and exits; without it the close alone ends the pipe, and the
// guard takes the bed down. Both ways wait until the guard has ended, and a second call does
// nothing.
void Testbed::end_guard(bool disarm) {
    if (guard_fd_ >= 0) {
        if (disarm) {
            char c = 'x';
            ssize_t n = write(guard_fd_, &c, 1);
            (void)n;
        }
        close(guard_fd_);
        guard_fd_ = -1;
    }
    if (guard_ > 0) {
        waitpid(guard_, nullptr, 0);
        guard_ = -1;
    }
}

// Runs the script at most once: up_ is cleared whatever the status, so a later call, the
// destructor's too, returns true without trying again.
bool Testbed::down() {
    if (!up_)
        return true;
    double t0 = mono();
    RunResult r = stack_script({"down"});
    down_secs_ = mono() - t0;
    up_ = false;
    if (r.status != 0)
        std::cerr << "testbed.sh down: " << r.err;
    return r.status == 0;
}

bool Testbed::read_record() {
    std::string rec = read_file(std::string(kRunBase) + "/" + name_ + "/bed");
    std::istringstream in(rec);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "store=") == 0) {
            store_ = line.substr(6);
            continue;
        }
        std::istringstream f(line);
        std::string tag, k;
        TestbedHost h;
        std::string role;
        // A host line has nine fields parted by blanks. One that is too short, has another tag or
        // describes the bridge is skipped, and the second field is either "client" or the number
        // of a node.
        if (!(f >> tag >> k >> h.name >> h.netns >> h.address >> h.port >> h.root >> h.uts >>
              role) ||
            tag != "host" || k == "bridge")
            continue;
        // The record writes a dash for a host without a root, as an empty field would shift those
        // after it.
        if (h.root == "-")
            h.root.clear();
        h.member = role == "member";
        if (k == "client") {
            h.k = kClient;
            client_ = h;
        } else {
            h.k = atoi(k.c_str());
            // host() takes node K from index K - 1, so the record must list the nodes in order,
            // starting at 1.
            nodes_.push_back(h);
        }
    }
    if (nodes_.empty() || client_.name.empty()) {
        error_ = "no hosts in the record of bed " + name_ + ": " + tail(rec, 2000);
        return false;
    }
    return true;
}

// An unknown K fails the test and yields an empty host, static because a reference is returned.
// Its empty strings make exec() and daemon_pid() return early instead of acting on some other
// host.
const TestbedHost &Testbed::host(int k) const {
    if (k == kClient)
        return client_;
    if (k < 1 || k > size()) {
        static const TestbedHost none;
        ADD_FAILURE() << "no node " << k << " in a bed of " << size();
        return none;
    }
    return nodes_[k - 1];
}

// Lists the members in the record, whether they run now or not; leader() picks out those that can
// answer.
std::vector<std::string> Testbed::etcd_endpoints() const {
    std::vector<std::string> eps;
    for (const TestbedHost &h : nodes_)
        if (h.member)
            eps.push_back(h.address + ":" + std::to_string(kEtcdClientPort));
    return eps;
}

RunResult Testbed::bed_script(const std::vector<std::string> &args) const {
    std::vector<std::string> a = {"--name", name_};
    a.insert(a.end(), args.begin(), args.end());
    return script(a);
}

// Sends a command to the script that brought the bed up. Callers that use bed_script() directly
// reach the plain script in a Pacemaker bed too.
RunResult Testbed::stack_script(const std::vector<std::string> &args) const {
    if (!pacemaker_)
        return bed_script(args);
    std::vector<std::string> a = {kBash, pacemaker_script_file(), "--name", name_};
    a.insert(a.end(), args.begin(), args.end());
    return run(a);
}

// timeout ends the command after SECS, and kills it 5 seconds later if it is still there, so a
// hung tool cannot hold up the test. A limit of 15 is passed as "15.0".
RunResult Testbed::pcmk(int k, const std::vector<std::string> &argv, double secs) const {
    char limit[32];
    snprintf(limit, sizeof limit, "%.1f", secs);
    std::vector<std::string> a = {"exec", host(k).name, "timeout", "-k", "5", limit};
    a.insert(a.end(), argv.begin(), argv.end());
    return stack_script(a);
}

// Enters only the network and UTS namespaces of host K; the file system and pids stay those of the
// test, so paths in ARGV are the ones the test sees. A host without a namespace gives the status
// -1 of an empty result.
RunResult Testbed::exec(int k, const std::vector<std::string> &argv,
                        const std::vector<std::string> &env, double secs) const {
    const TestbedHost &h = host(k);
    if (h.netns.empty())
        return RunResult{};
    char limit[32];
    snprintf(limit, sizeof limit, "%.1f", secs);
    std::vector<std::string> a = {
        kNsenter, "--net=/run/netns/" + h.netns, "--uts=" + h.uts, "--", kTimeout, "-k", "5",
        limit};
    a.insert(a.end(), argv.begin(), argv.end());
    // The mark by which processes_of() recognises what was started here; children inherit it
    // unless they change their environment.
    std::vector<std::string> e = {"ORCH_TESTBED=" + name_};
    if (!h.root.empty()) {
        const char *path = getenv("PATH");
        e.push_back("ORCH_ROOT=" + h.root);
        // The programs of the node come first, so a bare name finds them before those of the
        // machine.
        e.push_back("PATH=" + h.root + "/usr/cluster/bin:" + (path ? path : "/usr/bin:/bin"));
        if (!store_.empty())
            e.push_back("ORCH_STORE=" + store_);
    }
    e.insert(e.end(), env.begin(), env.end());
    return run(a, e);
}

RunResult Testbed::adm(int k, const std::vector<std::string> &args) const {
    std::vector<std::string> a = {host(k).root + "/usr/cluster/bin/orchadm"};
    a.insert(a.end(), args.begin(), args.end());
    return exec(k, a);
}

std::vector<std::string> Testbed::in_cluster(int k) const {
    std::vector<std::string> names;
    RunResult r = adm(k, {"status"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string tag, name, w1, w2;
        // Takes "Node a in cluster" and gives a; in "Node a not in cluster" the third word is
        // "not", so that line is left out.
        if (f >> tag >> name >> w1 >> w2 && tag == "Node" && w1 == "in" && w2 == "cluster")
            names.push_back(name);
    }
    return names;
}

int Testbed::socket_in(int k, int type) const {
    const TestbedHost &h = host(k);
    int fd = -1;
    // A network namespace is a thread's own: a thread of its own enters it
    // for the socket, which stays in it, and leaves the test's threads as
    // they were.
    std::thread t([&] {
        orch::Fd ns(open(("/run/netns/" + h.netns).c_str(), O_RDONLY | O_CLOEXEC));
        if (ns.ok() && setns(ns.get(), CLONE_NEWNET) == 0)
            fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    });
    // fd is written by the thread, so it may be read only after the join; it stays -1 when the
    // namespace could not be opened or entered.
    t.join();
    return fd;
}

// The socket does not block, so SECS bounds the attempt and not the kernel's own retries. ERR,
// when given, receives 0 on success and otherwise an errno value, ETIMEDOUT when the time ran out.
bool Testbed::connects(int k, const std::string &address, int port, double secs, int *err) const {
    int e = 0;
    bool done = false;
    orch::Fd s(socket_in(k, SOCK_STREAM | SOCK_NONBLOCK));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (!s.ok() || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        e = s.ok() ? EINVAL : errno;
    } else if (connect(s.get(), (struct sockaddr *)&a, sizeof a) == 0) {
        done = true;
    } else if (errno != EINPROGRESS) {
        e = errno;
    } else {
        struct pollfd p = {s.get(), POLLOUT, 0};
        int n = poll(&p, 1, (int)(secs * 1000));
        socklen_t len = sizeof e;
        if (n == 0)
            e = ETIMEDOUT;
        else if (n < 0 || getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0)
            e = errno;
        // A socket also polls as ready when its connection failed, so n == 1 alone proves nothing:
        // a refused one has n = 1 and e = ECONNREFUSED, and gives false.
        done = n == 1 && e == 0;
    }
    if (err)
        *err = e;
    return done;
}

pid_t Testbed::daemon_pid(int k, const char *what) const {
    const TestbedHost &h = host(k);
    if (h.root.empty())
        return 0;
    pid_t pid = (pid_t)atoi(read_file(h.root + "/bed/" + what + ".pid").c_str());
    // A pid file can outlive its daemon and the number may since have gone to another process, so
    // it counts only when that process sits in host K. 0 means that no such daemon runs.
    return pid > 0 && host_of(pid) == k ? pid : 0;
}

pid_t Testbed::orchd_pid(int k) const {
    return daemon_pid(k, "orchd");
}
pid_t Testbed::etcd_pid(int k) const {
    return daemon_pid(k, "etcd");
}

// A zombie counts as gone, since host_of() gives -1 for it; there is no need to wait until its
// parent collects it.
bool Testbed::gone(int k, pid_t pid) const {
    return eventually([&] { return host_of(pid) != k; }, kDaemonSecs);
}

bool Testbed::start_orchd(int k) {
    return bed_script({"start", host(k).name, "orchd"}).status == 0;
}
bool Testbed::start_member(int k) {
    return bed_script({"start", host(k).name, "etcd"}).status == 0;
}

// No running daemon counts as success. Otherwise the end is waited for, as kill() returns before
// the process has left and a start right after it could still meet the old one.
bool Testbed::kill_orchd(int k) {
    pid_t pid = orchd_pid(k);
    return pid == 0 || (kill(pid, SIGKILL) == 0 && gone(k, pid));
}
bool Testbed::kill_member(int k) {
    pid_t pid = etcd_pid(k);
    return pid == 0 || (kill(pid, SIGKILL) == 0 && gone(k, pid));
}

// Unlike kill_orchd(), this fails when no daemon runs, since there is nothing to stop.
bool Testbed::stop_orchd(int k) {
    pid_t pid = orchd_pid(k);
    return pid > 0 && stop_process(pid);
}
void Testbed::continue_orchd(int k) {
    // A stopped process keeps its namespaces, so its pid is still found here.
    if (pid_t pid = orchd_pid(k))
        kill(pid, SIGCONT);
}
bool Testbed::stop_member(int k) {
    pid_t pid = etcd_pid(k);
    return pid > 0 && stop_process(pid);
}
void Testbed::continue_member(int k) {
    if (pid_t pid = etcd_pid(k))
        kill(pid, SIGCONT);
}

// The number of the node whose member says it leads, or 0 when no member can be asked or none says
// so.
int Testbed::leader() const {
    // Asked of the members that run and are not stopped only: another
    // would hold the answer for etcdctl's whole time limit.
    std::string live;
    for (const TestbedHost &h : nodes_) {
        pid_t pid = h.member ? etcd_pid(h.k) : 0;
        if (pid == 0 || stopped(pid))
            continue;
        if (!live.empty())
            live += ',';
        live += h.address + ":" + std::to_string(kEtcdClientPort);
    }
    if (live.empty())
        return 0;
    // "ENDPOINT, ID, VERSION, DB SIZE, IS LEADER, ..." for each that answered.
    RunResult r = exec(kClient,
                       {"etcdctl", "--endpoints=" + live, "--dial-timeout=1s",
                        "--command-timeout=3s", "endpoint", "status", "-w", "simple"},
                       {"ETCDCTL_API=3"}, 15);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, ',')) {
            // Fields are parted by a comma and a blank, so the leading blank comes off: " true"
            // becomes "true", which the test below compares exactly.
            size_t b = field.find_first_not_of(' ');
            fields.push_back(b == std::string::npos ? "" : field.substr(b));
        }
        if (fields.size() < 5 || fields[4] != "true")
            continue;
        // The first field is the endpoint as it was passed in, so building the same string again
        // leads back to the node.
        for (const TestbedHost &h : nodes_)
            if (fields[0] == h.address + ":" + std::to_string(kEtcdClientPort))
                return h.k;
    }
    return 0;
}

bool Testbed::power_off(int k) {
    RunResult r = bed_script({"power-off", host(k).name});
    if (r.status != 0)
        ADD_FAILURE() << "power-off " << host(k).name << ": " << r.err;
    return r.status == 0;
}

bool Testbed::power_on(int k) {
    // Goes to the script that made the bed, while power_off() uses the plain script in every mode.
    RunResult r = stack_script({"power-on", host(k).name});
    if (r.status != 0)
        ADD_FAILURE() << "power-on " << host(k).name << ": " << r.err;
    return r.status == 0;
}

bool Testbed::partition(int k, const std::vector<int> &peers) {
    std::vector<std::string> a = {"partition", host(k).name};
    // kClient is not a node's number and has a fixed name in the script. With PEERS empty, only
    // the name of host K is passed.
    for (int p : peers)
        a.push_back(p == kClient ? "client" : host(p).name);
    RunResult r = bed_script(a);
    if (r.status != 0)
        ADD_FAILURE() << "partition " << host(k).name << ": " << r.err;
    return r.status == 0;
}

bool Testbed::heal(int k) {
    return bed_script({"heal", k == kClient ? "client" : host(k).name}).status == 0;
}
bool Testbed::heal() {
    return bed_script({"heal"}).status == 0;
}

std::string Testbed::slow_unavailable() {
    for (const char *p : {"vde_switch", "wirefilter"})
        if (which(p).empty())
            return std::string("needs ") + p + " (scripts/deps.sh installs vde2)";
    return "";
}

// The loss is written with %g, which drops zeros at the end: 2.5 is passed as "2.5" and 1.0 as
// "1".
bool Testbed::slow(int k, int delay_ms, int jitter_ms, double loss_pct) {
    char loss[32];
    snprintf(loss, sizeof loss, "%g", loss_pct);
    const std::string &name = host(k).name;
    RunResult r =
        bed_script({"slow", name, std::to_string(delay_ms), std::to_string(jitter_ms), loss});
    if (r.status != 0)
        ADD_FAILURE() << "slow " << name << ": " << r.err;
    return r.status == 0;
}

bool Testbed::fast(int k) {
    const std::string &name = host(k).name;
    RunResult r = bed_script({"fast", name});
    if (r.status != 0)
        ADD_FAILURE() << "fast " << name << ": " << r.err;
    return r.status == 0;
}

std::vector<pid_t> Testbed::processes(int k) const {
    std::vector<pid_t> found;
    ino_t want = ns_inode("/run/netns/" + host(k).netns);
    // Without this return a missing namespace would match every process that has ended, because
    // net_of() gives 0 for those as well.
    if (want == 0)
        return found;
    for (pid_t p : all_pids())
        if (net_of(p) == want)
            found.push_back(p);
    return found;
}

// The inodes are read on each call and not kept, so a namespace made anew under the same name is
// still recognised. -1 means that the process is gone or in none of the bed's hosts.
int Testbed::host_of(pid_t pid) const {
    ino_t net = net_of(pid);
    if (net == 0)
        return -1;
    // A missing namespace file gives 0 here, which cannot match, since net is not 0 at this point.
    if (net == ns_inode("/run/netns/" + client_.netns))
        return kClient;
    for (const TestbedHost &h : nodes_)
        if (net == ns_inode("/run/netns/" + h.netns))
            return h.k;
    return -1;
}

// Prints the end of each log, at most 4000 bytes behind a heading, to standard error; empty ones
// are left out. The Pacemaker logs are tried in addition to the plain ones, not in their place.
void Testbed::dump_logs() const {
    for (const TestbedHost &h : nodes_) {
        for (const char *what : {"etcd", "orchd"}) {
            std::string log = read_file(h.root + "/bed/" + what + ".log");
            if (!log.empty())
                std::cerr << "---- " << what << " of " << h.name << " ----\n"
                          << tail(log, 4000) << "\n";
        }
        if (!pacemaker_)
            continue;
        for (const char *what :
             {"pcmk/var-log-corosync/corosync.log", "pcmk/var-log-pacemaker/pacemaker.log"}) {
            std::string log = read_file(h.root + "/" + what);
            if (!log.empty())
                std::cerr << "---- " << what << " of " << h.name << " ----\n"
                          << tail(log, 4000) << "\n";
        }
    }
    std::cerr << "---- testbed.sh status ----\n" << bed_script({"status"}).out;
}

}  // namespace orchtest
