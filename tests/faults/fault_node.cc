/*
 * Builds a disposable cluster on one machine out of the real programs, and lets a scenario break
 * its directory server, its managers or its processes. Setup writes the store through orchadm;
 * later questions are answered by running wardctl or by reading the store, /proc and files under a
 * node's root, so little state is cached here. The fake server is steered through its root
 * directory: the generated start-slapd reads flag files at each start, and a FIFO serves as the
 * running server's standard input. online() waits for the fault monitor's probe, so
 * make_resource() has to come before it. A step that goes wrong throws Failure, which ends the
 * scenario.
 */
#include "fault_node.h"
#include "orvel_resource_args.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ldap_client.h"
#include "orch_settings.h"
#include "orvel_syslog.h"
#include "rmx.h"
#include "store.h"

namespace faults {

namespace fs = std::filesystem;

void fail(const std::string &why) {
    throw Failure(why);
}

bool eventually(const std::function<bool()> &cond, double secs) {
    return orchtest::eventually(cond, secs);
}

void sleep_for(double secs) {
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// socket is closed before returning so that the server can bind the number itself. The result is 0
// when bind or getsockname fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

namespace {

// Quotes TEXT for the shell. A single quote cannot stand inside single quotes, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty text
// becomes '' and so remains an argument.
std::string sq(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write_script(const std::string &path, const std::string &body) {
    std::error_code ec;
    // With the old name gone, the write makes a new file instead of changing one that a shell may
    // still be reading. The error code keeps a failed removal from throwing here.
    fs::remove(path, ec);
    orchtest::write_file(path, "#!/bin/sh\n" + body);
    if (chmod(path.c_str(), 0755) != 0)
        fail("chmod " + path + ": " + strerror(errno));
}

std::string quoted_args(const std::vector<std::string> &args) {
    std::string out;
    for (const std::string &a : args)
        out.append(out.empty() ? "" : " ").append(sq(a));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- servers

bool Slapd::answers(int seconds) const {
    orchtest::SearchReply r = orchtest::probe_once(port(), seconds);
    // Success alone is not enough: a search that ends well but finds no entry counts as no answer.
    return r.rc == LDAP_SUCCESS && r.entries == 1;
}

FixSlapd::FixSlapd(const std::string &server_root) : root_(server_root) {
    // The port is chosen once and written into the script's text, so every restart uses the same
    // one. The start mode, in contrast, is read from its file at each run.
    port_ = free_port();
    fs::create_directories(root_);
    std::string fifo = root_ + "/ldapfix.ctl";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        fail("mkfifo " + fifo + ": " + strerror(errno));
    // Held for reading and writing: a reader never sees its end while we
    // live, and our writes never block for want of one.
    fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo_ < 0)
        fail("open " + fifo + ": " + strerror(errno));
    // This file must exist before the first start, because the script passes its contents to
    // ldapfix as the -m argument.
    orchtest::write_file(root_ + "/start-mode", "healthy\n");
    // The process left by "ignore-term" is a sleep that inherits the
    // ignored SIGTERM across exec; ldapfix itself would catch it.
    write_script(root_ + "/start-slapd",
                 "dir=$(dirname \"$0\")\n"
                 "echo \"$$\" >> \"$dir/starts\"\n"
                 "if [ -e \"$dir/crash\" ]; then exit 1; fi\n"
                 "if [ -e \"$dir/ignore-term\" ]; then\n"
                 "  (trap '' TERM; exec sleep 100000) &\n"
                 "  echo \"$!\" > \"$dir/stubborn\"\n"
                 "fi\n"
                 "echo \"$$\" > \"$dir/pid\"\n"
                 "exec " +
                     sq(orchtest::bin("ldapfix")) + " -p " + std::to_string(port_) +
                     " -m \"$(cat \"$dir/start-mode\")\" < \"$dir/ldapfix.ctl\"\n");
}

FixSlapd::~FixSlapd() {
    if (fifo_ >= 0)
        close(fifo_);
}

// The script writes its own $$ and then execs ldapfix, which keeps that pid, so the file names the
// server and not a shell. A run that crashes on purpose exits before that write and leaves the
// earlier pid in place, hence the checks below.
pid_t FixSlapd::pid() const {
    pid_t pid = (pid_t)atoi(orchtest::read_file(root_ + "/pid").c_str());
    if (pid <= 0 || !orchtest::alive(pid))
        return -1;
    // A pid that outlived its ldapfix may have gone to another program.
    return orchtest::proc_file(pid, "cmdline").find("ldapfix") != std::string::npos ? pid : -1;
}

// Reaches the ldapfix that runs now; one started later takes its mode from start-mode. If none is
// running, the line waits in the FIFO for the next reader, since fifo_ keeps the pipe open.
void FixSlapd::set_mode(const std::string &mode) {
    std::string line = "mode " + mode + "\n";
    if (write(fifo_, line.data(), line.size()) != (ssize_t)line.size())
        fail("cannot switch ldapfix to " + mode);
}

void FixSlapd::set_start_mode(const std::string &mode) {
    orchtest::write_file(root_ + "/start-mode", mode + "\n");
}

// The script tests only whether the file exists, so its contents do not matter and removing it
// ends the crashes from the next start on.
void FixSlapd::set_crash(bool on) {
    std::error_code ec;
    if (on)
        orchtest::write_file(root_ + "/crash", "");
    else
        fs::remove(root_ + "/crash", ec);
}

// Turning this off affects later starts only; a stubborn process that already runs is not touched.
void FixSlapd::set_ignore_term(bool on) {
    std::error_code ec;
    if (on)
        orchtest::write_file(root_ + "/ignore-term", "");
    else
        fs::remove(root_ + "/ignore-term", ec);
}

// Each run appends one line before it looks at the crash flag, so starts that died at once count
// too. Three crashes and one good start give 4.
int FixSlapd::starts() const {
    std::string text = orchtest::read_file(root_ + "/starts");
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// The file holds the pid from the latest start that left such a process and is not cleared
// afterwards; the liveness check turns a dead one into -1.
pid_t FixSlapd::stubborn_pid() const {
    pid_t pid = (pid_t)atoi(orchtest::read_file(root_ + "/stubborn").c_str());
    return pid > 0 && orchtest::alive(pid) ? pid : -1;
}

RealSlapd::RealSlapd(const std::string &parent) : ds_("faults", parent) {
    std::string err;
    if (!ds_.create(&err))
        fail("cannot make a 389 instance: " + err);
}

// ---------------------------------------------------------------- processes

std::vector<pid_t> processes_of(const std::string &root) {
    return orchtest::started_under(root);
}

pid_t parent_of(pid_t pid) {
    std::string stat = orchtest::proc_file(pid, "stat");
    // The name in parentheses may itself hold spaces and ')', so the last ')' is the one to count
    // from. In "42 (a) b) S 7" it is at index 8; a space, the state letter and another space
    // follow, and the parent's pid starts at 8 + 4 = 12.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size())
        return -1;
    return (pid_t)atoi(stat.c_str() + paren + 4);
}

std::string comm_of(pid_t pid) {
    // The kernel ends the name with a newline and, for an ordinary process, cuts it to 15
    // characters, so a longer program name must be compared by its beginning.
    std::string c = orchtest::proc_file(pid, "comm");
    if (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

// Makes a real connection, which the server sees as a client that leaves at once; listener_at()
// only reads a table and does not disturb the server.
bool connectable(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    // The path needs room for its final NUL. With the 108 bytes that Linux gives sun_path, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof sa.sun_path) {
        close(fd);
        return false;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    bool ok = connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

bool listener_at(const std::string &path) {
    // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path";
    // a listener has __SO_ACCEPTCON (0x10000) in its flags.
    std::istringstream in(orchtest::read_file("/proc/net/unix"));
    std::string row;
    // The first row is the heading.
    std::getline(in, row);
    while (std::getline(in, row)) {
        std::istringstream cols(row);
        std::string num, ref, proto, flags, type, st, inode, p;
        cols >> num >> ref >> proto >> flags >> type >> st >> inode >> p;
        // Connections accepted from a listener show the same path, so the path alone would not do.
        // Flags are hexadecimal: "00010000" has the bit, "00000000" does not. Unbound sockets have
        // no path column and leave p empty.
        if (p == path && (strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- the cluster

struct Cluster::Orchd {
    std::string node, dir;
    pid_t pid = -1;

    Orchd(const std::string &name, const std::string &root, bool simulated)
        : node(name), dir(root) {
        std::vector<std::string> args;
        if (simulated)
            args = {orchtest::bin("orchtest_onnode"), node, orchtest::bin("orchd")};
        else
            args = {orchtest::bin("orchd")};
        std::string log = dir + "/orchd.log";
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            // Appending keeps the log of an earlier orchd of the same node when a scenario kills
            // and restarts it.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive execv
            // while the two descriptors opened above are closed by it.
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("ORCH_ROOT", dir.c_str(), 1);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit leaves without running the exit handlers or
            // flushing the buffers that the child copied from the runner.
            _exit(127);
        }
    }
    ~Orchd() { kill_now(); }
    // SIGKILL cannot be caught, so orchd gets no chance to shut down in order; waitpid then reaps
    // it. Setting pid to -1 lets the destructor call this again after kill_orchd() without effect.
    void kill_now() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // The wait ends when the socket listens or when the process exits, and the second look at the
    // socket tells which it was. An orchd that exits with 127 is thus noticed at a following poll
    // and not after the full 30 seconds.
    bool ready() const {
        return eventually(
                   [&] {
                       return listener_at(dir + "/var/run/orch/orchd.sock") ||
                              (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid);
                   },
                   30) &&
               listener_at(dir + "/var/run/orch/orchd.sock");
    }
};

Cluster::Cluster(const ClusterOptions &options) {
    root_ = std::make_unique<orchtest::TempRoot>();
    host_ = [] {
        // The zeroed buffer and the size less one guarantee a final NUL even for a name that gets
        // cut.
        char buf[256] = {0};
        gethostname(buf, sizeof buf - 1);
        return std::string(buf);
    }();
    if (!options.store_dir.empty()) {
        store_ = options.store_dir + "/ccr.db";
        // Set before the first orchadm runs, so that the programs started from here inherit the
        // location; the reload makes this process's own settings follow it.
        setenv("ORCH_STORE", store_.c_str(), 1);
        orch_settings_reload();
    } else {
        store_ = root_->store();
    }
    basedir_ = root_->at("/opt/ZELTorvel/bin");
    fs::create_directories(basedir_);
    for (const char *prog : {"orvel_svc_start", "orvel_svc_stop", "orvel_validate", "orvel_update",
                             "orvel_monitor_start", "orvel_monitor_stop", "orvel_monitor_check",
                             "orvel_probe", "orvel_ward_action"})
        fs::create_symlink(orchtest::bin(prog), basedir_ + "/" + prog);
    // The order counts: the store is initialised first, types are registered before resources use
    // them, and the group exists before lh is put into it.
    adm({"init"});
    adm({"type", "register", LH_REGISTRATION, "-b", orchtest::bindir()});
    adm({"type", "register", ORVEL_REGISTRATION, "-b", basedir_});
    adm({"loglevel", kType, "9"});
    adm({"group", "create", kGroup});
    adm({"resource", "create", "lh", "-g", kGroup, "-t", "ZELT.LogicalHostname", "-x",
         "HostnameList=127.0.0.1"});
    if (options.second_node) {
        nodeb_ = root_->at("/node-b");
        for (const char *d :
             {"/usr/cluster/bin", "/var/run/orch", "/var/cluster/orch/rt/ZELT.orvel", "/tmp"})
            fs::create_directories(nodeb_ + d);
        // Each link's target is read and linked anew, so node-b's commands do not lead through
        // this node's directory.
        for (const auto &e : fs::directory_iterator(root_->at("/usr/cluster/bin")))
            fs::create_symlink(fs::read_symlink(e.path()),
                               nodeb_ + "/usr/cluster/bin/" + e.path().filename().string());
        orchtest::write_file(nodeb_ + "/var/cluster/orch/rt/ZELT.orvel/loglevel", "9\n");
        adm({"node", "add", kNodeB});
        adm({"group", "set", kGroup, "-p", "Nodelist=" + host_ + "," + kNodeB});
    }
}

Cluster::~Cluster() {
    // The managers first, or they would move and restart what we stop.
    orchds_.clear();
    for (const auto &[name, dir] : nodes())
        stop_node(name);
    // Last, because stop_node() takes the nodes' paths from root_ and runs wardctl against the
    // directories below it.
    root_.reset();
}

std::vector<std::pair<std::string, std::string>> Cluster::nodes() const {
    std::vector<std::pair<std::string, std::string>> out = {{host_, root_->path()}};
    if (!nodeb_.empty())
        out.emplace_back(kNodeB, nodeb_);
    return out;
}

// An empty name means this node. An unknown one throws, and so does node-b in a cluster made
// without it.
std::string Cluster::root_of(const std::string &node) const {
    if (node.empty() || node == host_)
        return root_->path();
    if (node == kNodeB && !nodeb_.empty())
        return nodeb_;
    fail("no node " + node);
}

void Cluster::make_resource(const Slapd &server, const std::vector<std::string> &props) {
    adm(orveltest::resource_create_args(kResource, kGroup, kType, server.server_root(),
                                        server.port(), props));
}

// Leaves the exit status to the caller, for commands that are expected to be refused.
orchtest::RunResult Cluster::adm_run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), orchtest::bin("orchadm"));
    return orchtest::run(argv);
}

void Cluster::adm(const std::vector<std::string> &args) {
    orchtest::RunResult r = adm_run(args);
    if (r.status != 0)
        fail("orchadm " + quoted_args(args) + " exited " + std::to_string(r.status) + ": " + r.err +
             r.out);
}

void Cluster::start_orchd(const std::string &node) {
    std::string name = node.empty() ? host_ : node;
    for (auto &o : orchds_) {
        if (o->node == name && o->pid > 0)
            fail("orchd of " + name + " runs already");
    }
    // Any name but the host's own is started through orchtest_onnode. The object joins orchds_
    // only once it is ready; if it is not, fail() throws and the destructor kills the process.
    auto o = std::make_unique<Orchd>(name, root_of(name), name != host_);
    if (!o->ready())
        fail("orchd of " + name + " did not come up:\n" + orchd_log(name));
    orchds_.push_back(std::move(o));
}

void Cluster::kill_orchd(const std::string &node) {
    std::string name = node.empty() ? host_ : node;
    for (auto it = orchds_.begin(); it != orchds_.end(); ++it) {
        if ((*it)->node == name) {
            (*it)->kill_now();
            orchds_.erase(it);
            return;
        }
    }
    fail("no orchd of " + name + " runs");
}

pid_t Cluster::orchd_pid(const std::string &node) const {
    std::string name = node.empty() ? host_ : node;
    for (auto &o : orchds_) {
        if (o->node == name)
            return o->pid;
    }
    return -1;
}

std::string Cluster::orchd_log(const std::string &node) const {
    return orchtest::read_file(root_of(node) + "/orchd.log");
}

void Cluster::online() {
    // Taken before the group command, because the monitor may log its first probe before orchadm
    // returns. A later mark could miss that line.
    size_t mark = orveltest::Syslog::mark();
    adm({"group", "online", kGroup, "-n", host_});
    if (group_state(host_) != RMX_RG_ONLINE)
        fail("the group is not online after orchadm group online:\n" + orchd_log(host_));
    if (!orveltest::Syslog::wait_for(
            orveltest::line_prefix("orvel_probe", LOG_DEBUG, "Performing non-secure probe"), 30,
            mark))
        fail("the fault monitor never probed:\n" + orveltest::dump(mark));
}

void Cluster::offline() {
    adm({"group", "offline", kGroup});
}

// Opens the store and takes a new snapshot at each call, so it sees what the other processes have
// written since. A store that cannot be read, an unknown node and a state not yet set all give -1.
int Cluster::group_state(const std::string &node) {
    std::unique_ptr<orch::Store> s;
    std::unique_ptr<orch::Snapshot> snap;
    orch::NodeRec n;
    orch::StateRec st;
    if (orch::Store::open(store_, orch::Store::Mode::Existing, &s) != 0 ||
        s->snapshot(&snap) != 0 || snap->node(node, &n) != 0 ||
        snap->group_state(kGroup, n.id, &st) != 0 || !st.set)
        return -1;
    return st.value;
}

// Reads afresh as group_state() does; {-1, ""} stands for both a failed read and a status never
// set.
std::pair<int, std::string> Cluster::status(const std::string &node) {
    std::unique_ptr<orch::Store> s;
    std::unique_ptr<orch::Snapshot> snap;
    orch::NodeRec n;
    orch::StatusRec st;
    if (orch::Store::open(store_, orch::Store::Mode::Existing, &s) != 0 ||
        s->snapshot(&snap) != 0 || snap->node(node, &n) != 0 ||
        snap->resource_status(kResource, n.id, &st) != 0 || !st.set)
        return {-1, ""};
    return {st.status, st.message};
}

// Tag names are the same on both nodes; the ORCH_ROOT given to wardctl decides whose are listed.
std::vector<Tag> Cluster::tags(const std::string &node) const {
    return orchtest::ward_rows(
        orchtest::run({orchtest::bin("wardctl"), "-l"}, {"ORCH_ROOT=" + root_of(node)}).out);
}

bool Cluster::tag_runs(const std::string &tag, const std::string &node) const {
    return orchtest::run({orchtest::bin("wardctl"), "-q", tag}, {"ORCH_ROOT=" + root_of(node)})
               .status == 0;
}

std::string Cluster::notify_socket(const std::string &node) const {
    return root_of(node) + "/tmp/." + kGroup + "_" + kResource + ".sock";
}

void Cluster::stop_node(const std::string &node) {
    std::string dir = root_of(node);
    // The fault monitor first, so that it restarts nothing meanwhile; then
    // the rest, and whatever a method left running.  A START still running
    // may start a tag again: go round until nothing is left.
    for (int round = 0; round < 5; ++round) {
        std::vector<Tag> ts = tags(node);
        // Moves the monitors to the front and keeps the order otherwise: a.svc, a.mon, b.svc
        // becomes a.mon, a.svc, b.svc.
        std::stable_partition(ts.begin(), ts.end(),
                              [](const Tag &t) { return t.name.ends_with(".mon"); });
        for (const Tag &t : ts)
            orchtest::run({orchtest::bin("wardctl"), "-s", t.name, "-w", "10", "KILL"},
                          {"ORCH_ROOT=" + dir});
        // Collected after the tags were killed, to catch processes that belong to no tag or
        // outlived theirs.
        std::vector<pid_t> rest = processes_of(dir);
        for (pid_t p : rest)
            kill(p, SIGKILL);
        // kill() returns before its target is gone. Without this wait the check below could still
        // find dying processes and spend another round on them.
        eventually(
            [&] {
                for (pid_t p : rest)
                    if (orchtest::alive(p))
                        return false;
                return true;
            },
            10);
        // Both lists must be empty in the same round. After the fifth round the method returns
        // without reporting what is left, so a caller that needs certainty has to look for itself.
        if (tags(node).empty() && processes_of(dir).empty())
            return;
    }
}

}  // namespace faults
