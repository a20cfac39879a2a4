// What the subcommands share: names in messages, the store, output, and
// the requests to this node's orchd.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <set>

#include "orch_fd.h"
#include "orch_settings.h"
#include "orchadm.h"
#include "rmx.h"

namespace orchadm {

// NAME as an error message may quote it: on one line, control characters
// escaped, and cut short past model::kShownBytes.
std::string quoted_name(const std::string &name) {
    std::string out = model::shown_head(name);
    if (name.size() > model::kShownBytes)
        out += "... (" + std::to_string(name.size()) + " bytes)";
    return out;
}

void check_name(const std::string &name, const char *what) {
    if (!model::valid_name(name))
        throw Failure(std::string("invalid ") + what + " name '" + quoted_name(name) +
                      "': use letters, digits, '.', '_' and '-'");
}

// ---- the store ----

std::string store_failure(int rc) {
    std::string detail = orch::store_error();
    return std::string("cluster store: ") + rmx_strerror(rc) +
           (detail.empty() ? "" : " (" + detail + ")");
}

void check(int rc) {
    if (rc)
        throw Failure(store_failure(rc));
}

namespace {
const std::string kControls = [] {
    std::string c;
    for (char i = 1; i < 0x20; ++i)
        c += i;
    return c + '\x7f';
}();
}  // namespace

bool keeps_owners(const std::string &path) {
    return path.compare(0, 7, "etcd://") == 0;
}

std::string store_path(const Args &a) {
    if (a.has_store) {
        if (const char *why = orch_store_check(a.store.c_str()))
            throw Failure("--store '" + quoted_name(a.store) + "' " + why);
        return a.store;
    }
    std::string path = orch_store();
    if (path.empty())
        throw Failure(orch_store_problem());
    // ORCH_STORE may be relative, but messages quote it whole, on one line.
    const char *why = orch_store_check(path.c_str());
    if (why && (path.size() > ORCH_STORE_MAX || path.find_first_of(kControls) != path.npos))
        throw Failure("ORCH_STORE '" + quoted_name(path) + "' " + why);
    return path;
}

namespace {

// On the SQLite file, RMX_ERR_BUSY says that other processes of the node
// held the file's lock past the store's own busy time-out (5 s), and that
// nothing was written: a node that is busy for a while, not a refusal.  A
// command then tries again, up to kBusyWaitSecs from the first try that met
// the lock.  On etcd it says that no member answered although the store
// tried each one; that is reported at once.
constexpr int kBusyWaitSecs = 30;
bool g_waits_for_lock = false;

int64_t monotonic_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// CALL's result, once it is not the lock of the SQLite file; a lock that
// is still held after kBusyWaitSecs is a Failure.
int patiently(const std::function<int()> &call) {
    int64_t first = -1;
    for (;;) {
        int64_t start = monotonic_ms();
        int rc = call();
        if (rc != RMX_ERR_BUSY || !g_waits_for_lock)
            return rc;
        if (first < 0)
            first = start;
        if (monotonic_ms() - first >= (int64_t)kBusyWaitSecs * 1000)
            throw Failure(store_failure(rc) + ", still after " + std::to_string(kBusyWaitSecs) +
                          " s; nothing changed");
        // The store waited its busy time-out before it answered; a pause
        // only keeps an answer that came at once from spinning.
        struct timespec pause = {0, 100 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

std::unique_ptr<Store> open_store_at(const std::string &path, Store::Mode mode) {
    std::unique_ptr<Store> s;
    g_waits_for_lock = !keeps_owners(path);
    int rc = patiently([&] { return Store::open(path, mode, &s); });
    if (rc == RMX_ERR_CLUSTER) {
        // On etcd the store says which: a bad URL, no answer, or no
        // cluster of that name.
        std::string detail = orch::store_error();
        if (keeps_owners(path) && !detail.empty())
            throw Failure(detail);
        throw Failure("no cluster store at " + path + " (run orchadm init)");
    }
    check(rc);
    return s;
}

std::unique_ptr<Store> open_store() {
    return open_store_at(store_path(Args{}), Store::Mode::Existing);
}

// ---- the node's store file ----

namespace {

// Makes the missing directories of DIR with mode 0755 whatever the umask:
// every program of the node, of any user, reads the file below them.  Those
// it made are added to MADE, the deepest last.
void make_dirs(const fs::path &dir, std::vector<std::string> *made) {
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return;
    if (dir.has_parent_path() && dir.parent_path() != dir)
        make_dirs(dir.parent_path(), made);
    if (mkdir(dir.c_str(), 0755) != 0) {
        if (errno == EEXIST && fs::is_directory(dir, ec))
            return;
        throw Failure("cannot create " + dir.string() + ": " + strerror(errno));
    }
    made->push_back(dir.string());
    if (chmod(dir.c_str(), 0755) != 0)
        throw Failure("cannot set the mode of " + dir.string() + ": " + strerror(errno));
}

// The first line of PATH as it is, believed or not; "" when there is none.
std::string first_line(const std::string &path) {
    orch::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    char buf[ORCH_STORE_MAX + 2];
    ssize_t n = fd.ok() ? read(fd.get(), buf, sizeof buf) : -1;
    if (n <= 0)
        return "";
    std::string text(buf, (size_t)n);
    return text.substr(0, text.find('\n'));
}

}  // namespace

StoreFile::~StoreFile() {
    if (installed_)
        return;
    if (!tmp_.empty())
        unlink(tmp_.c_str());
    // A command that failed leaves the node as it found it.
    for (auto d = made_.rbegin(); d != made_.rend(); ++d)
        rmdir(d->c_str());
}

void StoreFile::prepare(const std::string &store) {
    if (const char *why = orch_store_check(store.c_str()))
        throw Failure("--store '" + quoted_name(store) + "' " + why);
    char path[1024];
    if (orch_path(path, sizeof path, ORCH_STORE_FILE) != 0)
        throw Failure(std::string("the path of the node's store file does not fit 1024 bytes: ") +
                      orch_root() + ORCH_STORE_FILE);
    path_ = path;
    make_dirs(fs::path(path_).parent_path(), &made_);
    old_ = first_line(path_);
    std::string tmpl = path_ + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        throw Failure("cannot write the node's store file " + path_ + ": " + strerror(errno));
    orch::Fd owner(fd);
    tmp_ = tmpl;
    std::string text = store + "\n";
    if (fchmod(fd, 0644) != 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
        fsync(fd) != 0)
        throw Failure("cannot write the node's store file " + path_ + ": " + strerror(errno));
    store_ = store;
}

void StoreFile::install() {
    if (rename(tmp_.c_str(), path_.c_str()) != 0)
        throw Failure("cannot write the node's store file " + path_ + ": " + strerror(errno));
    tmp_.clear();
    installed_ = true;
    // The rename is kept across a crash only once the directory is synced.
    orch::Fd dir(open(fs::path(path_).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok())
        fsync(dir.get());
    if (!old_.empty() && old_ != store_)
        fprintf(stderr,
                "orchadm: note: this node's store file named %s; it names %s now (restart this "
                "node's orchd to move it)\n",
                orch_store_check(old_.c_str()) ? "something else" : old_.c_str(), store_.c_str());
}

std::unique_ptr<Snapshot> snapshot(Store &store) {
    std::unique_ptr<Snapshot> s;
    check(patiently([&] { return store.snapshot(&s); }));
    return s;
}

// Reads, checks and applies one change.  BUILD fills in the ops from the
// snapshot (throwing Failure to refuse) and returns false when there is
// nothing to do.  A change that lost a race with another is built again.
void commit(Store &store, const std::function<bool(Snapshot &, orch::Change &)> &build) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        orch::Change change;
        {
            std::unique_ptr<Snapshot> snap = snapshot(store);
            if (!build(*snap, change))
                return;
            change.expect_generation = snap->generation();
        }
        // The same change again while the lock is held: whatever another
        // writer did meanwhile, the generation it was read at decides.
        int rc = patiently([&] { return store.apply(change, nullptr); });
        if (rc == RMX_ERR_SEQID)
            continue;
        check(rc);
        return;
    }
    throw Failure("the cluster configuration keeps changing; try again");
}

orch::TypeRec get_type(Snapshot &s, const std::string &name) {
    orch::TypeRec t;
    int rc = s.type(name, &t);
    if (rc == RMX_ERR_RT)
        throw Failure("no such resource type " + quoted_name(name));
    check(rc);
    return t;
}

orch::GroupRec get_group(Snapshot &s, const std::string &name) {
    orch::GroupRec g;
    int rc = s.group(name, &g);
    if (rc == RMX_ERR_RG)
        throw Failure("no such resource group " + quoted_name(name));
    check(rc);
    return g;
}

orch::ResourceRec get_resource(Snapshot &s, const std::string &name) {
    orch::ResourceRec r;
    int rc = s.resource(name, &r);
    if (rc == RMX_ERR_RSRC)
        throw Failure("no such resource " + quoted_name(name));
    check(rc);
    return r;
}

bool node_exists(Snapshot &s, const std::string &name, orch::NodeRec *n) {
    int rc = s.node(name, n);
    if (rc == RMX_ERR_NODE)
        return false;
    check(rc);
    return true;
}

bool resource_exists(Snapshot &s, const std::string &name) {
    orch::ResourceRec r;
    int rc = s.resource(name, &r);
    if (rc == RMX_ERR_RSRC)
        return false;
    check(rc);
    return true;
}

std::string host_name() {
    char *n = nullptr;
    if (int rc = rmx_cluster_getnodename(&n))
        throw Failure(std::string("host name: ") + rmx_strerror(rc));
    std::string s = n;
    free(n);
    return s;
}

int32_t next_free_id(Snapshot &s) {
    std::vector<orch::NodeRec> nodes;
    check(s.nodes(&nodes));
    std::set<int32_t> used;
    for (const auto &n : nodes)
        used.insert(n.id);
    int32_t id = 1;
    while (used.count(id))
        ++id;
    return id;
}

// By value: callers pass a temporary as the fallback, which a returned
// reference would outlive.
Value prop(const orch::PropMap &m, const char *name, const Value &fallback) {
    auto it = m.find(name);
    return it == m.end() ? fallback : it->second;
}

bool installed_on(const orch::TypeRec &t, const std::string &node) {
    const Value inst = prop(t.props, "Installed_nodes", Value::list({model::kAllNodes}));
    for (const auto &n : inst.items)
        if (n == model::kAllNodes || orch::iequals(n, node))
            return true;
    return false;
}

// ---- output ----

ordered_json to_json(const Value &v) {
    switch (v.kind) {
        case Kind::Int:
            return v.num;
        case Kind::Boolean:
            return v.num != 0;
        case Kind::StringArray:
            return v.items;
        default:
            return v.text;
    }
}

void print_json(const ordered_json &j) {
    std::cout << j.dump(2) << "\n";
}

// ---- this node's orchd ----

ManagerAnswer ask(const std::string &request) {
    ManagerAnswer a = ask_manager(request);
    if (!a.reached)
        throw Failure("no resource group manager (orchd) runs on this node: start orchd first");
    if (a.code != 0)
        throw Failure(a.text.empty() ? rmx_strerror(a.code) : a.text);
    return a;
}

}  // namespace orchadm
