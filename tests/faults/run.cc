// A scenario's run and the audits that follow every scenario.
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "faults.h"
#include "names.h"
#include "orvel_syslog.h"
#include "proc_watch.h"
#include "rmx.h"

namespace faults {

namespace fs = std::filesystem;

namespace {

// Sanitizer reports of every program the scenario starts go to files
// here, since most of them run with their output on /dev/null.
void set_sanitizer_log(const std::string &dir) {
    // Options already set are kept and ours come last, since a later log_path overrides an earlier
    // one. With ASAN_OPTIONS=detect_leaks=0 and /tmp/x/san as the directory, the result is
    // detect_leaks=0:log_path=/tmp/x/san/asan.
    for (const char *var : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *old = getenv(var);
        std::string v = old && *old ? std::string(old) + ":" : "";
        v += "log_path=" + dir + "/" + (strcmp(var, "ASAN_OPTIONS") == 0 ? "asan" : "ubsan");
        setenv(var, v.c_str(), 1);
    }
}

std::string describe(pid_t pid) {
    std::string cmd = orchtest::proc_file(pid, "cmdline");
    // The kernel separates the arguments with NUL bytes, which would cut or garble the message
    // when printed.
    for (char &c : cmd)
        if (c == '\0')
            c = ' ';
    if (cmd.size() > 120)
        cmd = cmd.substr(0, 120) + "...";
    return std::to_string(pid) + " (" + comm_of(pid) + ": " + cmd + ")";
}

}  // namespace

// Prepares what the audits compare against. The environment is saved before it is changed, and the
// marks make audit() look only at log lines and crashes from here on, not at those of earlier
// scenarios.
Run::Run(const std::string &scratch) : scratch_(scratch) {
    fs::create_directories(scratch_ + "/san");
    saved_asan_ = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    saved_ubsan_ = getenv("UBSAN_OPTIONS") ? getenv("UBSAN_OPTIONS") : "";
    // An unset variable and an empty one are both saved as an empty string; these flags tell them
    // apart, so that the destructor can unset the former.
    had_asan_ = getenv("ASAN_OPTIONS") != nullptr;
    had_ubsan_ = getenv("UBSAN_OPTIONS") != nullptr;
    set_sanitizer_log(scratch_ + "/san");
    log_mark_ = orveltest::Syslog::mark();
    crash_mark_ = proc_watch_mark();
}

// Also runs after teardown(), where the sampler is already joined and the members are empty, so
// those steps do nothing a second time. The sampler must end before the cluster goes, because it
// reads the cluster without a lock, and the tmpfs is unmounted after the cluster, whose store may
// lie on it.
Run::~Run() {
    sampling_ = false;
    if (sampler_.joinable())
        sampler_.join();
    cluster_.reset();
    if (!tmpfs_.empty())
        umount2(tmpfs_.c_str(), MNT_DETACH);
    fixes_.clear();
    real_.reset();
    auto restore = [](const char *var, bool had, const std::string &v) {
        if (had)
            setenv(var, v.c_str(), 1);
        else
            unsetenv(var);
    };
    restore("ASAN_OPTIONS", had_asan_, saved_asan_);
    restore("UBSAN_OPTIONS", had_ubsan_, saved_ubsan_);
    // With an error code remove_all reports trouble instead of throwing, which a destructor must
    // not do. It comes after the unmount, since a directory that is still a mount point cannot be
    // removed.
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

Cluster &Run::cluster(const ClusterOptions &options) {
    if (cluster_)
        fail("a scenario has one cluster");
    cluster_ = std::make_unique<Cluster>(options);
    // Set before the thread starts, or sample() could find it false and return at once. The
    // cluster is in place by then too, as sample() uses it without a check.
    sampling_ = true;
    sampler_ = std::thread([this] { sample(); });
    return *cluster_;
}

FixSlapd &Run::fix(const std::string &name) {
    if (!cluster_)
        fail("the cluster comes first");
    // Each server is held by pointer, so the references handed out and server_ stay valid when the
    // vector grows.
    fixes_.push_back(std::make_unique<FixSlapd>(cluster_->root().at("/srv/" + name)));
    // The first server made, here or in real(), is the one audit() probes against the store's
    // status; later ones do not replace it.
    if (server_ == nullptr)
        server_ = fixes_.back().get();
    return *fixes_.back();
}

RealSlapd &Run::real() {
    real_ = std::make_unique<RealSlapd>(scratch_ + "/dirsrv");
    if (server_ == nullptr)
        server_ = real_.get();
    return *real_;
}

// Has to come before cluster() when the store is to live there, because the returned path goes
// into the ClusterOptions. A size of 2048 gives the mount options size=2048k,mode=0755.
std::string Run::store_tmpfs(int size_kb) {
    std::string dir = scratch_ + "/storefs";
    fs::create_directories(dir);
    std::string opts = "size=" + std::to_string(size_kb) + "k,mode=0755";
    // The runner has a mount namespace of its own (the system log's), so
    // the machine never sees this mount.
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
        fail("mounting a tmpfs at " + dir + ": " + strerror(errno));
    // Remembered only once the mount has succeeded, so that neither the destructor nor teardown()
    // tries to unmount a plain directory.
    tmpfs_ = dir;
    return dir;
}

// Body of the sampler thread, from cluster() until sampling_ is cleared. Whoever clears it then
// waits in join for the current round and its sleep to finish.
void Run::sample() {
    while (sampling_) {
        std::vector<std::string> up;
        for (const auto &[name, dir] : cluster_->nodes()) {
            int s = cluster_->group_state(name);
            // A node that is still starting the group counts too: one node online while another is
            // starting is already a double.
            if (s == RMX_RG_ONLINE || s == RMX_RG_PENDING_ONLINE)
                up.push_back(name + " " + orch::rg_state_name(s, "none"));
        }
        if (up.size() > 1) {
            std::lock_guard<std::mutex> g(mu_);
            std::string what;
            for (const std::string &u : up)
                what += (what.empty() ? "" : ", ") + u;
            // Five samples are enough to show the problem; a long overlap would otherwise add a
            // line every 0.2 s or so.
            if (doubles_.size() < 5)
                doubles_.push_back(what);
        }
        sleep_for(0.2);
    }
}

// Returns one line per problem found, and an empty list if there is none; a failed check does not
// stop the ones after it. It needs the cluster running, so it belongs before teardown(). The
// offline check stands last because it changes the state the others look at.
std::vector<std::string> Run::audit() {
    std::vector<std::string> out;
    if (!cluster_)
        return out;
    Cluster &c = *cluster_;

    // Every socket of the process monitor and the notification socket has
    // a live listener; a lock goes with its socket.  First of all: wardctl
    // removes the stale sockets it comes across.
    for (const auto &[name, dir] : c.nodes()) {
        std::string ward = dir + "/var/run/orch/ward";
        // With an error code a missing directory gives an empty loop rather than an exception.
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(ward, ec)) {
            std::string f = e.path().filename().string();
            // Supervisors bind through /proc/self/fd/N/NAME: try them.
            if (f.ends_with(".sock") && !connectable(e.path().string()))
                out.push_back("node " + name + ": stale supervisor socket " + f);
            // The suffix .lock has five characters, so a.lock is checked against a.sock.
            if (f.ends_with(".lock") &&
                !fs::exists(ward + "/" + f.substr(0, f.size() - 5) + ".sock"))
                out.push_back("node " + name + ": supervisor lock without its socket " + f);
        }
        std::string ns = c.notify_socket(name);
        struct stat st;
        // No file at all is fine; only a file that nobody listens on is stale.
        if (lstat(ns.c_str(), &st) == 0 && !listener_at(ns))
            out.push_back("node " + name + ": stale notification socket " + ns);
    }

    // The group is online (or starting) on at most one node, now and at
    // every sample taken while the scenario ran.
    {
        // The sampler is still running at this point and may add to the list.
        std::lock_guard<std::mutex> g(mu_);
        for (const std::string &d : doubles_)
            out.push_back("online on more than one node at once: " + d);
    }

    // Every process started in a node belongs to a live tag, to orchd (a
    // method it runs) or to a supervisor (an action program): nothing was
    // left running without its tag.
    for (const auto &[name, dir] : c.nodes()) {
        std::set<pid_t> owners;
        pid_t od = c.orchd_pid(name);
        if (od > 0)
            owners.insert(od);
        for (const Tag &t : c.tags(name)) {
            owners.insert(t.supervisor);
            owners.insert(t.pids.begin(), t.pids.end());
        }
        for (pid_t p : processes_of(dir)) {
            bool owned = false;
            // Climbs from the process through its parents until it meets an owner. If orchd is
            // 100, its method 200 and the method's child 300, the walk from 300 goes through 200
            // to 100 and finds it owned. An orphan taken over by pid 1 meets no owner on the way
            // and is reported.
            for (pid_t q = p; q > 1 && !owned; q = parent_of(q))
                owned = owners.count(q) != 0;
            // A process may have ended since the list was made; that one is no leftover.
            if (!owned && orchtest::alive(p))
                out.push_back("node " + name + ": process without its tag: " + describe(p));
        }
    }

    // The store's status and what a probe sees agree: ONLINE here with
    // status OK exactly while the server answers cn=monitor.
    if (server_ != nullptr) {
        std::string last;
        // Tried again for up to settle_ seconds, since the status follows the server only after a
        // probe or a restart. The last state seen is kept for the message.
        bool agree = eventually(
            [&] {
                std::string where;
                for (const auto &[name, dir] : c.nodes()) {
                    if (c.group_state(name) == RMX_RG_ONLINE &&
                        c.status(name).first == RMX_STATUS_OK)
                        where = name;
                }
                bool answers = server_->answers(2);
                last = where.empty() ? "no node has the group ONLINE with status OK"
                                     : "ONLINE with status OK on " + where;
                last += answers ? ", and the server answers" : ", and the server does not answer";
                // Both true or both false is agreement: a server that is down while no node shows
                // ONLINE with OK passes, and so does one that answers while a node does.
                return answers == !where.empty();
            },
            settle_);
        if (!agree)
            out.push_back("status and probe disagree: " + last);
    }

    // The store is whole.
    {
        sqlite3 *db = nullptr;
        std::string result;
        if (sqlite3_open_v2(c.store().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            // Other processes may hold a lock on the store; wait up to 5 seconds for it instead of
            // failing at once.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
                // A whole database yields the single row ok, a damaged one a row per problem,
                // joined here with semicolons.
                while (sqlite3_step(st) == SQLITE_ROW)
                    result += (result.empty() ? "" : "; ") +
                              std::string((const char *)sqlite3_column_text(st, 0));
            } else {
                result = sqlite3_errmsg(db);
            }
            sqlite3_finalize(st);
        } else {
            // A failed open usually still leaves a handle that holds the error text; it is null
            // only when SQLite could not allocate one.
            result = db ? sqlite3_errmsg(db) : "cannot open";
        }
        sqlite3_close(db);
        // If stepping fails before any row comes, the result is empty and is reported as well.
        if (result != "ok")
            out.push_back("store integrity_check: " + result);
    }

    // Nothing crashed: no death by SIGSEGV/SIGABRT/SIGBUS..., no sanitizer
    // report, no unexpected INTERNAL ERROR.
    for (const Death &d : crashes_since(crash_mark_))
        out.push_back("process " + std::to_string(d.pid) + " (" + d.comm + ") died of " +
                      strsignal(d.signal));
    {
        // Any file in this directory is a finding, as the programs write there only when a
        // sanitizer has something to say. The first 300 characters go into the message.
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(scratch_ + "/san", ec))
            out.push_back("sanitizer report " + e.path().filename().string() + ": " +
                          orchtest::read_file(e.path().string()).substr(0, 300));
    }
    for (const orveltest::SysLine &l : orveltest::Syslog::since(log_mark_)) {
        bool internal = l.text.find("INTERNAL ERROR") != std::string::npos;
        bool sanitizer = l.text.find("runtime error:") != std::string::npos ||
                         l.text.find("AddressSanitizer") != std::string::npos ||
                         l.text.find("LeakSanitizer") != std::string::npos;
        // A line is excused if it contains any of the expected fragments, as the give-over
        // scenarios need. This clears only the INTERNAL ERROR finding; a sanitizer message in the
        // same line is still reported.
        if (internal) {
            for (const std::string &ok : internal_ok_)
                internal = internal && l.text.find(ok) == std::string::npos;
        }
        if (internal || sanitizer) {
            std::string t = l.text;
            if (!t.empty() && t.back() == '\n')
                t.pop_back();
            out.push_back("logged by " + l.ident + ": " + t);
        }
    }

    // Once the group is taken offline no supervisor, tag or process of the
    // agent is left on any node.
    bool managers = true;
    for (const auto &[name, dir] : c.nodes())
        managers = managers && c.orchd_pid(name) > 0;
    // Left out if a node has no running orchd, or if the scenario opted out, as the ones that kill
    // a supervisor do.
    if (offline_audit_ && managers) {
        orchtest::RunResult r = c.adm_run({"group", "offline", Cluster::kGroup});
        if (r.status != 0)
            out.push_back("orchadm group offline exited " + std::to_string(r.status) + ": " +
                          r.err);
        // Plain names, not a structured binding: clang 14 cannot capture one.
        for (const auto &node : c.nodes()) {
            const std::string &name = node.first;
            const std::string &dir = node.second;
            // Filled by the lambda and read after the wait, so the messages name the tags seen in
            // the last try.
            std::vector<Tag> ts;
            bool clean = eventually(
                [&] {
                    ts = c.tags(name);
                    if (!ts.empty())
                        return false;
                    // orchd itself stays; nothing else, not even a method.
                    for (pid_t p : processes_of(dir))
                        if (p != c.orchd_pid(name))
                            return false;
                    return true;
                },
                20);
            if (!clean) {
                for (const Tag &t : ts)
                    out.push_back("node " + name + ": tag " + t.name + " (" + t.state +
                                  ") left after the group went offline");
                // Listed afresh, so the messages show what is running now rather than during the
                // last try.
                for (pid_t p : processes_of(dir))
                    if (p != c.orchd_pid(name))
                        out.push_back("node " + name +
                                      ": left running after offline: " + describe(p));
            }
            std::string ward = dir + "/var/run/orch/ward";
            std::error_code ec;
            // Stricter than the first check: with the group offline any entry here is a leftover,
            // even a socket that still has a listener.
            for (const auto &e : fs::directory_iterator(ward, ec))
                out.push_back("node " + name + ": " + e.path().filename().string() +
                              " left after the group went offline");
            struct stat st;
            std::string ns = c.notify_socket(name);
            if (lstat(ns.c_str(), &st) == 0 && !listener_at(ns))
                out.push_back("node " + name + ": stale notification socket " + ns +
                              " left after the group went offline");
        }
    }
    return out;
}

// Takes everything down in the destructor's order, but reports what outlives it. The destructor
// cannot return such findings, so this is called first by whoever wants them.
std::vector<std::string> Run::teardown() {
    std::vector<std::string> out;
    sampling_ = false;
    if (sampler_.joinable())
        sampler_.join();
    // Copied before the cluster goes, because the search for survivors needs the names and
    // directories afterwards.
    std::vector<std::pair<std::string, std::string>> nodes;
    if (cluster_)
        nodes = cluster_->nodes();
    cluster_.reset();
    for (const auto &[name, dir] : nodes) {
        for (pid_t p : processes_of(dir))
            out.push_back("node " + name + ": survived the teardown: " + describe(p));
    }
    if (!tmpfs_.empty() && umount2(tmpfs_.c_str(), MNT_DETACH) != 0)
        out.push_back("cannot unmount " + tmpfs_ + ": " + strerror(errno));
    // Cleared even if the unmount failed, so the destructor does not try again; the failure is
    // already in the list.
    tmpfs_.clear();
    // Taken while the server object still exists; it is empty if the scenario had no real server,
    // and the check below is then skipped.
    std::string instance = real_ ? real_->dirsrv().name() : "";
    fixes_.clear();
    real_.reset();
    // It pointed into the servers just destroyed.
    server_ = nullptr;
    // The instance's configuration directory should be gone with the instance; one that is still
    // there means its removal did not complete.
    if (!instance.empty() && fs::exists("/etc/dirsrv/slapd-" + instance))
        out.push_back("389 instance " + instance + " survived the teardown");
    return out;
}

}  // namespace faults
