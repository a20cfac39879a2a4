/*
 * Sets up a throwaway cluster node for each test and takes it down again. SetUp() links the method
 * programs under a temporary root, fills the store through orchadm and starts a thread that keeps
 * the node's heartbeat fresh. LdapfixServer prepares a directory server that is started from a
 * generated script and steered through a fifo. Tests run the methods as separate programs and read
 * the outcome from the store, the tags and the process table. Processes have to be stopped before
 * the root is removed, which TearDown() sees to.
 */
#include "orvel_node.h"
#include "orvel_resource_args.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "http_client.h"
#include "ldap_client.h"
#include "orch_settings.h"
#include "store.h"

namespace orveltest {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- syslog

namespace {

// Installs the log reader once, before the first test, so that SetUp() can rely on unavailable()
// and mark().
class SyslogEnvironment : public ::testing::Environment {
   public:
    void SetUp() override { Syslog::install(); }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new SyslogEnvironment);

}  // namespace

// ---------------------------------------------------------------- servers

int free_port() {
    return orchtest::free_loopback_port();
}

// Makes one search and wants success with exactly one entry. A server that accepts connections but
// refuses searches, as in mode code=52, does not count as answering.
bool Server::answers(int seconds) const {
    orchtest::SearchReply r = orchtest::probe_once(port(), seconds);
    return r.rc == LDAP_SUCCESS && r.entries == 1;
}

// Prepares everything a start needs but starts nothing. Failures are added without returning, as
// the fatal assertions cannot be used in a constructor.
LdapfixServer::LdapfixServer(const std::string &server_root) : root_(server_root) {
    port_ = free_port();
    fs::create_directories(root_);
    std::string fifo = root_ + "/ldapfix.ctl";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        ADD_FAILURE() << "mkfifo " << fifo << ": " << strerror(errno);
    // Held for reading and writing: a reader never sees its end while we
    // live, and our writes never block for want of one.
    fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo_ < 0)
        ADD_FAILURE() << "open " << fifo << ": " << strerror(errno);
    set_start_mode("healthy");
    // The exec keeps the shell's pid, so the number in the pid file is ldapfix's own. The port is
    // fixed in the text, while the mode is read at each start. Standard input is the fifo that
    // set_mode() writes to.
    fmtest::write_script(root_ + "/start-slapd",
                         "dir=$(dirname \"$0\")\n"
                         "echo $$ > \"$dir/pid\"\n"
                         "exec '" +
                             orchtest::bin("ldapfix") + "' -p " + std::to_string(port_) +
                             " -m \"$(cat \"$dir/start-mode\")\" < \"$dir/ldapfix.ctl\"\n");
}

LdapfixServer::~LdapfixServer() {
    if (fifo_ >= 0)
        close(fifo_);
}

// Gives the pid of the running ldapfix, or -1 when there is none. Zero and negative numbers are
// refused before kill(), which would take them for groups of processes.
pid_t LdapfixServer::pid() const {
    std::string text = orchtest::read_file(root_ + "/pid");
    pid_t pid = (pid_t)atoi(text.c_str());
    if (pid <= 0 || kill(pid, 0) != 0)
        return -1;
    // A pid that outlived its ldapfix may have gone to another program.
    std::string exe = orchtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return exe.find("ldapfix") != std::string::npos ? pid : -1;
}

// The write does not wait for ldapfix to act on it. With no server running, the line stays in the
// fifo for the next one to read.
void LdapfixServer::set_mode(const std::string &mode) {
    std::string line = "mode " + mode + "\n";
    ASSERT_EQ(write(fifo_, line.data(), line.size()), (ssize_t)line.size());
}

void LdapfixServer::set_start_mode(const std::string &mode) {
    orchtest::write_file(root_ + "/start-mode", mode + "\n");
}

// ---------------------------------------------------------------- the node

void OrvelNode::SetUp() {
    // A skip here leaves root_ empty, which TearDown() takes as nothing to undo.
    if (!Syslog::unavailable().empty())
        GTEST_SKIP() << "cannot read the system log: " << Syslog::unavailable();
    for (const char *prog :
         {"orvel_probe", "orvel_ward_action", "orchadm", "wardctl", "clockcap"}) {
        if (access(orchtest::bin(prog).c_str(), X_OK) != 0)
            GTEST_SKIP() << prog << " is not built";
    }
    mark_ = Syslog::mark();
    root_ = std::make_unique<orchtest::TempRoot>();
    basedir_ = root_->at("/opt/ZELTorvel/bin");
    fs::create_directories(basedir_);
    for (const char *prog : {"orvel_svc_start", "orvel_svc_stop", "orvel_validate", "orvel_update",
                             "orvel_monitor_start", "orvel_monitor_stop", "orvel_monitor_check",
                             "orvel_probe", "orvel_ward_action"})
        fs::create_symlink(orchtest::bin(prog), basedir_ + "/" + prog);
    // The order matters: the store first, then the types, then the group, and last the resource
    // that names both.
    adm({"init"});
    adm({"type", "register", LH_REGISTRATION, "-b", orchtest::bindir()});
    adm({"type", "register", ORVEL_REGISTRATION, "-b", basedir_});
    adm({"loglevel", kType, "9"});
    adm({"group", "create", kGroup});
    adm({"resource", "create", "lh", "-g", kGroup, "-t", "ZELT.LogicalHostname", "-x",
         "HostnameList=127.0.0.1"});
    if (with_responder())
        responder_ = std::make_unique<fmtest::ControlResponder>(*root_);
    // One beat at once, so that the first method does not depend on when the thread gets to run.
    fmtest::StoreNode::beat();
    beating_ = true;
    beat_ = std::thread([this] {
        while (beating_) {
            std::unique_ptr<orch::Store> s;
            if (orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s) == 0)
                s->heartbeat(fmtest::hostname(), orch::now());
            // About a second between beats, slept in tenths so that TearDown() does not wait long
            // for the join.
            for (int i = 0; i < 10 && beating_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

void OrvelNode::TearDown() {
    if (!root_)
        return;
    // Processes go first, while the store and directories they use still exist.
    stop_everything();
    beating_ = false;
    if (beat_.joinable())
        beat_.join();
    responder_.reset();
    root_.reset();
}

void OrvelNode::make_resource(const Server &server, const std::vector<std::string> &props) {
    adm(orveltest::resource_create_args(kResource, kGroup, kType, server.server_root(),
                                        server.port(), props));
}

// A failed assertion returns only from this function. A caller that must not go on has to wrap the
// call in ASSERT_NO_FATAL_FAILURE.
void OrvelNode::adm(const std::vector<std::string> &args) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), orchtest::bin("orchadm"));
    orchtest::RunResult r = orchtest::run(argv);
    ASSERT_EQ(r.status, 0) << "orchadm " << ::testing::PrintToString(args) << ": " << r.err;
}

// Runs the method to its end, so a START that is meant to hang in its wait needs a child process
// instead.
orchtest::RunResult OrvelNode::method(const std::string &name,
                                      const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {
        basedir_ + "/" + name, "-R", kResource, "-T", kType, "-G", kGroup};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return orchtest::run(argv);
}

orchtest::RunResult OrvelNode::wardctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), root_->at("/usr/cluster/bin/wardctl"));
    return orchtest::run(argv);
}

std::vector<std::string> OrvelNode::tags_of(const std::string &orch_root_dir) {
    std::vector<std::string> out;
    // The real wardctl, also when the node's one is broken on purpose.
    orchtest::RunResult r =
        orchtest::run({orchtest::bin("wardctl"), "-l"}, {"ORCH_ROOT=" + orch_root_dir});
    for (const orchtest::WardRow &w : orchtest::ward_rows(r.out))
        out.push_back(w.name);
    return out;
}

bool OrvelNode::tag_runs(const std::string &tag) {
    return orchtest::run({orchtest::bin("wardctl"), "-q", tag}).status == 0;
}

// Reads the table of wardctl -l: a heading, then rows split by tabs with the pids in the fifth
// column. A row for the tag ending in 12,15 gives 12 and 15; short rows, other tags and entries
// that are no positive number are passed over.
std::vector<pid_t> OrvelNode::tag_pids(const std::string &tag) {
    std::vector<pid_t> out;
    orchtest::RunResult r = orchtest::run({orchtest::bin("wardctl"), "-l", tag});
    std::istringstream in(r.out);
    std::string row;
    std::getline(in, row);
    while (std::getline(in, row)) {
        std::vector<std::string> cols = fmtest::split(row, '\t');
        if (cols.size() < 5 || cols[0] != tag)
            continue;
        for (const std::string &p : fmtest::split(cols[4], ',')) {
            if (atoi(p.c_str()) > 0)
                out.push_back((pid_t)atoi(p.c_str()));
        }
    }
    return out;
}

// Replaces the node's wardctl with a script that exits with 6 when its first word is one of opts
// and otherwise runs the real one. The options are joined into a shell pattern, so -c and -s
// become -c|-s. An empty opts would give a script the shell rejects.
void OrvelNode::break_wardctl(const std::vector<std::string> &opts) {
    std::string cases;
    for (const std::string &o : opts)
        cases += (cases.empty() ? "" : "|") + o;
    std::string path = root_->at("/usr/cluster/bin/wardctl");
    fmtest::write_script(path, "case \"$1\" in " + cases +
                                   ") echo 'wardctl: refused for the test' >&2; exit 6;; esac\n"
                                   "exec '" +
                                   orchtest::bin("wardctl") + "' \"$@\"\n");
}

// Gives the stored status and message for this host, or -1 and no text when a lookup fails or no
// status was set. Each lookup needs the result of the one before it.
std::pair<int, std::string> OrvelNode::status() {
    std::unique_ptr<orch::Store> s;
    std::unique_ptr<orch::Snapshot> snap;
    orch::NodeRec node;
    orch::StatusRec st;
    if (orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s) != 0 ||
        s->snapshot(&snap) != 0 || snap->node(fmtest::hostname(), &node) != 0 ||
        snap->resource_status(kResource, node.id, &st) != 0 || !st.set)
        return {-1, ""};
    return {st.status, st.message};
}

// Every process but this one whose environment names the node's root.
std::vector<pid_t> OrvelNode::node_processes(const std::string &orch_root_dir) {
    std::vector<pid_t> out;
    // Compared with whole NUL-ended entries, so a root /tmp/a does not match a process of /tmp/ab.
    std::string want = "ORCH_ROOT=" + orch_root_dir;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        pid_t pid = (pid_t)atoi(e.path().filename().c_str());
        if (pid <= 0 || pid == getpid())
            continue;
        std::string env = orchtest::read_file(e.path().string() + "/environ");
        size_t at = 0;
        while (at < env.size()) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos)
                end = env.size();
            if (env.compare(at, end - at, want) == 0) {
                out.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return out;
}

void OrvelNode::stop_node(const std::string &dir) {
    // The fault monitor first, so that it restarts nothing meanwhile; then
    // the rest, and whatever a method left running.  A START still running
    // may start a tag again: go round until nothing is left.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> ts = tags_of(dir);
        std::stable_partition(ts.begin(), ts.end(),
                              [](const std::string &t) { return t.ends_with(".mon"); });
        for (const std::string &t : ts)
            orchtest::run({orchtest::bin("wardctl"), "-s", t, "-w", "10", "KILL"},
                          {"ORCH_ROOT=" + dir});
        std::vector<pid_t> rest = node_processes(dir);
        for (pid_t p : rest)
            kill(p, SIGKILL);
        bool gone = fmtest::eventually(
            [&] {
                for (pid_t p : rest) {
                    if (kill(p, 0) == 0) {
                        // A zombie of ours is gone for this purpose.
                        std::string st =
                            orchtest::read_file("/proc/" + std::to_string(p) + "/stat");
                        // The name in brackets may itself hold a bracket, so the last one counts,
                        // and the state is two places on. In "42 (sh) Z 1" the bracket is at 6 and
                        // the Z at 8.
                        size_t rp = st.rfind(')');
                        if (rp == std::string::npos || rp + 2 >= st.size() || st[rp + 2] != 'Z')
                            return false;
                    }
                }
                return true;
            },
            10);
        if (!gone)
            ADD_FAILURE() << "processes of the node outlived SIGKILL";
        // Looked up afresh, since something may have started after this round's lists were taken.
        if (tags_of(dir).empty() && node_processes(dir).empty())
            return;
    }
    ADD_FAILURE() << "the node's processes would not stop: tags "
                  << ::testing::PrintToString(tags_of(dir));
}

}  // namespace orveltest
