/*
 * Starts and stops orchd processes for the tests, builds the cluster they serve, and reads the
 * results back from the store. A test makes its nodes, then has the cluster initialized and the
 * test types registered, and only then starts an orchd on each node, which counts as ready once it
 * answers on its socket. Methods run by orchd are links to one shell script, which logs its calls
 * under the node's root and obeys control files the test puts there. State is read from store
 * snapshots, while a separate thread keeps looking for a group or resource active on several
 * nodes.
 */
#include "orchd_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orch_settings.h"
#include "orch_unix.h"
#include "rmx.h"

namespace orchdtest {

namespace fs = std::filesystem;

namespace {

// Every method is a symlink to this script, so the name it was called by tells which method runs.
// The call is logged before the control files are looked at, so a hanging or failing call still
// shows in the log. The closing exit 0 is needed: without it the last test, false when there is no
// fail file, would become the method's status.
const char kScript[] = R"(#!/bin/sh
m=$(basename "$0")
res=$2
echo "$m $res" >> "$ORCH_ROOT/calls"
echo "$m $*" >> "$ORCH_ROOT/argv"
echo "$m of $res here"
if [ -e "$ORCH_ROOT/ctl/$m.$res.hang" ]; then
    echo $$ > "$ORCH_ROOT/hung.$res"
    sleep 1000
fi
[ -e "$ORCH_ROOT/ctl/$m.$res.slow" ] && sleep 1
[ -e "$ORCH_ROOT/ctl/$m.$res.fail" ] && exit 1
exit 0
)";

// The raw string is closed and reopened around basedir, which goes into the JSON unescaped, so the
// path must hold no quote or backslash.
std::string test_type(const std::string &basedir) {
    return R"({"resource_type": "T.test", "RT_basedir": ")" + basedir + R"(", "Failover": true,
  "methods": {"START": "tt_start", "STOP": "tt_stop", "MONITOR_START": "tt_mstart",
              "MONITOR_STOP": "tt_mstop"},
  "system_properties": {"START_TIMEOUT": {"default": 30, "min": 1},
                        "STOP_TIMEOUT": {"default": 30, "min": 1},
                        "MONITOR_START_TIMEOUT": {"default": 30, "min": 1},
                        "MONITOR_STOP_TIMEOUT": {"default": 30, "min": 1}}})";
}

// T.test with an UPDATE method.
std::string update_type(const std::string &basedir) {
    return R"({"resource_type": "T.upd", "RT_basedir": ")" + basedir + R"(", "Failover": true,
  "methods": {"START": "tt_start", "STOP": "tt_stop", "MONITOR_START": "tt_mstart",
              "MONITOR_STOP": "tt_mstop", "UPDATE": "tt_update"},
  "system_properties": {"START_TIMEOUT": {"default": 30, "min": 1},
                        "STOP_TIMEOUT": {"default": 30, "min": 1},
                        "UPDATE_TIMEOUT": {"default": 30, "min": 1}},
  "extension_properties": {"Level": {"type": "int", "default": 1, "tunable": "anytime"}}})";
}

std::string net_type(const std::string &basedir) {
    return R"({"resource_type": "T.net", "RT_basedir": ")" + basedir + R"(", "Failover": true,
  "Is_Logical_hostname": true, "methods": {"START": "net_start", "STOP": "net_stop"}})";
}

// Whether orchd's loop answers: the socket listens before orchd has
// joined the cluster, so a connect alone would let a test ask for a node
// that is not in it yet.
bool answers(const std::string &sock) {
    // The rfind from position 0 is a prefix test: a reply starting "0 " passes, one starting "10 "
    // does not.
    std::string got;
    return orch::ask_line(sock.c_str(), "PING", 1, 64, &got) == orch::AskError::kNone &&
           got.rfind("0 ", 0) == 0;
}

// A test program asked to run on etcd where there is none skips every
// case, as the store's own suites do.
class StoreEnvironment : public ::testing::Environment {
   public:
    // A skip in a global environment's SetUp skips the whole program's tests. The backend is asked
    // first, so a run on SQLite needs no etcd. googletest owns and deletes the registered object.
    void SetUp() override {
        if (chosen_backend() == Backend::Etcd && !orchtest::EtcdCluster::installed())
            GTEST_SKIP() << "etcd is not installed (scripts/deps.sh installs etcd-server)";
    }
};
::testing::Environment *const kStoreEnvironment =
    ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

}  // namespace

// Only the exact value "etcd" picks etcd; unset, empty or differently spelled values give SQLite.
Backend chosen_backend() {
    const char *s = getenv("ORCHTEST_STORE");
    return s && std::string(s) == "etcd" ? Backend::Etcd : Backend::Sqlite;
}

orchtest::EtcdCluster *shared_etcd() {
    return orchtest::EtcdCluster::shared();
}

// ---- Orchd ----

Orchd::Orchd(const Node &node, const std::string &store, const std::vector<std::string> &extra,
             const std::string &program)
    : node_(node) {
    std::string log = node.dir + "/orchd.log";
    std::string prog = program.empty() ? orchtest::bin("orchd") : program;
    std::vector<std::string> args;
    if (node.simulated)
        args = {orchtest::bin("orchtest_onnode"), node.name, prog};
    else
        args = {prog};
    // putenv keeps the pointer instead of copying, so these strings must live until execv. Built
    // before the fork, they are in the child's copy of memory.
    std::string root_env = "ORCH_ROOT=" + node.dir, store_env = "ORCH_STORE=" + store;
    pid_ = fork();
    if (pid_ == 0) {
        // Appending keeps the output of an earlier orchd on the same node when a test starts
        // another one there.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        putenv(const_cast<char *>(root_env.c_str()));
        putenv(const_cast<char *>(store_env.c_str()));
        // Set last, so an entry here can replace the ORCH_ROOT or ORCH_STORE set just above.
        for (const std::string &e : extra)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit keeps the child from running the test program's
        // exit handlers and flushing its copied stdio buffers.
        _exit(127);
    }
}

Orchd::~Orchd() {
    if (pid_ > 0 && terminate() < 0)
        kill_now();
}

// Polls for at least 30 s (1500 rounds of 20 ms, plus the time the asking takes). It returns false
// early if the process exits, and after the full wait records where each thread is stuck, for
// log() to show.
bool Orchd::ready() {
    std::string sock = node_.dir + "/var/run/orch/orchd.sock";
    for (int i = 0; i < 1500; ++i) {
        if (answers(sock))
            return true;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // The child is reaped, so its pid may be reused; forgetting it keeps terminate() and
            // kill_now() from signalling another process.
            pid_ = -1;
            return false;
        }
        usleep(20000);
    }
    stuck_ = "---- orchd " + std::to_string(pid_) + " did not answer; its threads:\n";
    std::string task_dir = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(task_dir, ec)) {
        std::string d = t.path().string();
        std::string stat = orchtest::read_file(d + "/stat");
        // The thread name stands in parentheses and may itself hold spaces or a ')', so the state
        // is found from the last one. In "41 (a) b) S 1" that is at index 8, and the state S at
        // 10.
        size_t rp = stat.rfind(')');
        // The syscall line is its number and arguments (see syscall(2));
        // wchan, the kernel function it sleeps in.
        std::string sc = orchtest::read_file(d + "/syscall");
        stuck_ += t.path().filename().string() + " state " +
                  (rp != std::string::npos && rp + 2 < stat.size() ? stat.substr(rp + 2, 1) : "?") +
                  " wchan " + orchtest::read_file(d + "/wchan") + " syscall " +
                  sc.substr(0, sc.find('\n')) + "\n";
    }
    return false;
}

// Returns the exit status, or 128 plus the signal number, so 137 for SIGKILL. It gives -1 when
// nothing runs or when orchd is still alive after about 30 s; in the latter case pid_ is kept so
// that kill_now() can still end it.
int Orchd::terminate() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 3000; ++i) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        usleep(10000);
    }
    return -1;
}

void Orchd::kill_now() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

std::string Orchd::log() const {
    return orchtest::read_file(node_.dir + "/orchd.log") + stuck_;
}

// ---- Cluster ----

Node Cluster::local_node() {
    // The buffer is zeroed and its last byte withheld, so a truncated host name still ends in a
    // null.
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return Node{buf, root.path(), false};
}

Node Cluster::simulated(const std::string &name) {
    Node n{name, root.path() + "/" + name, true};
    for (const char *d : {"/var/run/orch", "/var/cluster/orch/rt", "/tmp", "/ctl"})
        fs::create_directories(n.dir + d);
    return n;
}

// The store is chosen on the first call and then kept, so that every orchd, orchadm and snapshot
// of this Cluster uses the same one.
const std::string &Cluster::store() const {
    if (!store_.empty())
        return store_;
    if (backend() == Backend::Sqlite) {
        store_ = root.store();
        return store_;
    }
    // Counts the etcd stores made in this process, so that Clusters sharing one etcd get separate
    // names: the second in process 4711 is "o4711-2".
    static int count = 0;
    orchtest::EtcdCluster *etcd = shared_etcd();
    std::string name = "o";
    name += std::to_string(getpid());
    name += '-';
    name += std::to_string(++count);
    store_ = etcd ? etcd->url(name) : "etcd://127.0.0.1:1/none";
    // For librmx in this process (rmx_resource_setstatus); TempRoot puts
    // the old value back.
    setenv("ORCH_STORE", store_.c_str(), 1);
    orch_settings_reload();
    return store_;
}

std::vector<std::string> Cluster::env(const Node &n) const {
    return {"ORCH_ROOT=" + n.dir, "ORCH_STORE=" + store()};
}

orchtest::RunResult Cluster::adm(const Node &n, std::vector<std::string> args) {
    args.insert(args.begin(), orchtest::bin("orchadm"));
    // Inserted after orchadm but ahead of it in the list, giving: orchtest_onnode NAME orchadm
    // ARGS.
    if (n.simulated)
        args.insert(args.begin(), {orchtest::bin("orchtest_onnode"), n.name});
    return orchtest::run(args, env(n));
}

void Cluster::ok(const Node &n, const std::vector<std::string> &args) {
    auto r = adm(n, args);
    std::string line;
    for (const auto &a : args)
        line += a + " ";
    // A fatal failure returns from this function only; the caller goes on unless it checks for
    // one.
    ASSERT_EQ(0, r.status) << "on " << n.name << ": orchadm " << line << "\n" << r.err;
}

// Needs at least one node, as the first runs every orchadm command here, beginning with init. Call
// it once per root, since create_symlink throws when a link already exists.
void Cluster::make_cluster(const std::vector<Node> &nodes) {
    std::string basedir = root.path() + "/opt/tt";
    fs::create_directories(basedir);
    orchtest::write_file(basedir + "/tt_method", kScript);
    fs::permissions(basedir + "/tt_method", fs::perms(0755));
    for (const char *m :
         {"tt_start", "tt_stop", "tt_mstart", "tt_mstop", "tt_update", "net_start", "net_stop"})
        fs::create_symlink("tt_method", basedir + "/" + m);
    orchtest::write_file(root.path() + "/tt.json", test_type(basedir));
    orchtest::write_file(root.path() + "/net.json", net_type(basedir));
    orchtest::write_file(root.path() + "/upd.json", update_type(basedir));
    // For the local node, whose root is the Cluster's own; simulated nodes get their ctl directory
    // in simulated().
    fs::create_directories(root.path() + "/ctl");

    ok(nodes[0], {"init"});
    for (size_t i = 1; i < nodes.size(); ++i)
        ok(nodes[0], {"node", "add", nodes[i].name});
    ok(nodes[0], {"type", "register", root.path() + "/tt.json"});
    ok(nodes[0], {"type", "register", root.path() + "/net.json"});
    ok(nodes[0], {"type", "register", root.path() + "/upd.json"});
}

Orchd &Cluster::start(const Node &n, const std::vector<std::string> &extra_env) {
    daemons.push_back(std::make_unique<Orchd>(n, store(), extra_env));
    EXPECT_TRUE(daemons.back()->ready()) << daemons.back()->log();
    // The reference stays good when more daemons are added: the vector moves its pointers, not the
    // Orchd objects.
    return *daemons.back();
}

void Cluster::set_ctl(const Node &n, const std::string &method, const std::string &res,
                      const char *what) {
    orchtest::write_file(n.dir + "/ctl/" + method + "." + res + "." + what, "");
}

void Cluster::clear_ctl(const Node &n, const std::string &method, const std::string &res,
                        const char *what) {
    fs::remove(n.dir + "/ctl/" + method + "." + res + "." + what);
}

std::vector<std::string> Cluster::calls(const Node &n) {
    return lines(n.dir + "/calls");
}

std::vector<std::string> Cluster::lines(const std::string &path) {
    std::istringstream in(orchtest::read_file(path));
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

void Cluster::forget_calls(const Node &n) {
    fs::remove(n.dir + "/calls");
    fs::remove(n.dir + "/argv");
}

namespace {
// Stores stay open in a static map, one per URL, to spare each query a new open. The map has no
// lock, so these queries belong on one thread at a time.
std::unique_ptr<orch::Snapshot> snap_of(const std::string &store) {
    std::unique_ptr<orch::Store> s;
    std::unique_ptr<orch::Snapshot> snap;
    // The snapshot keeps its own connection; the store object may go.
    static std::map<std::string, std::unique_ptr<orch::Store>> open;
    auto &held = open[store];
    if (!held && orch::Store::open(store, orch::Store::Mode::Existing, &held) != 0)
        return nullptr;
    if (held->snapshot(&snap) != 0)
        return nullptr;
    return snap;
}
}  // namespace

// Gives -1 when the store, the node or the state can't be read, and OFFLINE when no state has been
// set. The checks run in order because rec.id is filled by the node lookup.
int32_t Cluster::group_state(const std::string &group, const Node &n) {
    auto s = snap_of(store());
    orch::NodeRec rec;
    orch::StateRec st;
    if (!s || s->node(n.name, &rec) || s->group_state(group, rec.id, &st))
        return -1;
    return st.set ? st.value : RMX_RG_OFFLINE;
}

int32_t Cluster::res_state(const std::string &res, const Node &n) {
    auto s = snap_of(store());
    orch::NodeRec rec;
    orch::StateRec st;
    if (!s || s->node(n.name, &rec) || s->resource_state(res, rec.id, &st))
        return -1;
    return st.set ? st.value : RMX_RS_OFFLINE;
}

std::string Cluster::placed_on(const std::string &group) {
    auto s = snap_of(store());
    orch::PlacementRec p;
    if (!s || s->placement(group, &p))
        return "?";
    return p.node;
}

void Cluster::set_cluster_prop(const std::string &name, int32_t value) {
    std::unique_ptr<orch::Store> s;
    ASSERT_EQ(0, orch::Store::open(store(), orch::Store::Mode::Existing, &s));
    orch::Change c;
    c.ops.push_back(orch::SetClusterProp{name, orch::Value::integer(value)});
    ASSERT_EQ(0, s->apply(c, nullptr));
}

// Only the sleeps count towards ms, so a slow pred lengthens the wait. With ms 50 it checks at 0,
// 20 and 40, then once more after the last sleep; with 0 it checks once.
bool Cluster::eventually(const std::function<bool()> &pred, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred())
            return true;
        usleep(20000);
    }
    return pred();
}

// ---- Checker ----

Checker::Checker(const std::string &store, const std::string &group)
    : store_(store), group_(group), thread_([this] { run(); }) {}

Checker::~Checker() {
    stop_ = true;
    thread_.join();
}

void Checker::run() {
    std::unique_ptr<orch::Store> store;
    // Nothing is then checked and rounds_ does not move, so zero maxima mean something only
    // together with a rounds_ above zero.
    if (orch::Store::open(store_, orch::Store::Mode::Existing, &store) != 0)
        return;
    while (!stop_) {
        std::unique_ptr<orch::Snapshot> s;
        orch::GroupRec g;
        std::vector<orch::NodeRec> nodes;
        // All reads of a round come from one snapshot, so a group moving between two reads can't
        // look active on both nodes. A round with a failed read here isn't counted.
        if (store->snapshot(&s) == 0 && s->group(group_, &g) == 0 && s->nodes(&nodes) == 0) {
            int groups = 0;
            std::string seen;
            for (const auto &n : nodes) {
                orch::StateRec st;
                if (s->group_state(group_, n.id, &st) == 0 && st.set &&
                    (st.value == RMX_RG_ONLINE || st.value == RMX_RG_PENDING_ONLINE)) {
                    ++groups;
                    seen += " " + n.name + ":group" + std::to_string(st.value);
                }
            }
            int most = 0;
            for (const std::string &r : g.resources) {
                int running = 0;
                for (const auto &n : nodes) {
                    orch::StateRec st;
                    // Broader than the group test: any set state but OFFLINE and START_FAILED
                    // counts as running, a failed stop included.
                    if (s->resource_state(r, n.id, &st) == 0 && st.set &&
                        st.value != RMX_RS_OFFLINE && st.value != RMX_RS_START_FAILED) {
                        ++running;
                        seen += " " + n.name + ":" + r + std::to_string(st.value);
                    }
                }
                // The count is per resource: two resources on different nodes give 1, one resource
                // on both gives 2.
                most = std::max(most, running);
            }
            // Compared before the maxima are raised, or nothing would ever exceed them. A tie
            // keeps the earlier description.
            if (groups > most_groups_ || most > most_res_)
                worst_ = seen;
            most_groups_ = std::max(most_groups_, groups);
            most_res_ = std::max(most_res_, most);
            ++rounds_;
        }
        // Let go before the sleep, so that no snapshot is held open between rounds.
        s.reset();
        usleep(5000);
    }
}

}  // namespace orchdtest
