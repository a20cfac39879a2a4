// Test helpers for the fault handling: a stand-in for this node's resource
// group manager that answers control requests, forked helper processes,
// a node with a real cluster store, and small file helpers.
#ifndef AGT_FM_TEST_SUPPORT_H
#define AGT_FM_TEST_SUPPORT_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libdsutil.h"
#include "orch_settings.h"
#include "orch_test.h"
#include "store.h"

namespace fmtest {

inline bool eventually(const std::function<bool()> &cond, double secs = 30) {
    return orchtest::eventually(cond, secs);
}

inline std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// TEXT as one single-quoted shell word, for the test's own scripts.
inline std::string sq(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Changes the working directory for its life.
class Chdir {
   public:
    explicit Chdir(const std::string &dir) : old_(std::filesystem::current_path()) {
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
    }
    ~Chdir() { std::filesystem::current_path(old_); }
    Chdir(const Chdir &) = delete;
    Chdir &operator=(const Chdir &) = delete;

   private:
    std::filesystem::path old_;
};

inline void write_script(const std::string &path, const std::string &body) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    orchtest::write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(0, chmod(path.c_str(), 0755)) << path;
}

// A stand-in program that kills the shell system() started it from, and
// nothing else: the shell then has no exit status at all.
inline const char kKillShell[] =
    "if [ \"$(cat /proc/$PPID/comm)\" = sh ]; then kill -KILL $PPID; fi\nexit 0\n";

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Listens where librmx's rmx_control() looks for this node's resource
// group manager ($ORCH_ROOT/var/run/orch/orchd.sock, in its 0700
// directory), speaks its one-line protocol and answers each request with
// the code scripted for its tag (0 unless told otherwise).
class ControlResponder {
   public:
    explicit ControlResponder(const orchtest::TempRoot &root) {
        std::string dir = root.at("/var/run/orch");
        chmod(dir.c_str(), 0700);
        path_ = dir + "/orchd.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        unlink(path_.c_str());
        if (bind(listen_fd_, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(listen_fd_, 8) != 0)
            ADD_FAILURE() << "cannot listen on " << path_;
        if (pipe2(stop_, O_CLOEXEC) != 0)
            ADD_FAILURE() << "pipe";
        thread_ = std::thread([this] { serve(); });
    }
    ~ControlResponder() {
        char c = 'x';
        if (write(stop_[1], &c, 1) != 1)
            ADD_FAILURE() << "cannot stop the responder";
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
        close(listen_fd_);
        unlink(path_.c_str());
    }
    ControlResponder(const ControlResponder &) = delete;
    ControlResponder &operator=(const ControlResponder &) = delete;

    void answer(const std::string &tag, int code) {
        std::lock_guard<std::mutex> l(mu_);
        codes_[tag] = code;
    }
    // The requests received so far, each "<TAG> <group> <resource>".
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        requests_.clear();
    }

   private:
    void serve() {
        for (;;) {
            struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                continue;
            if (p[1].revents)
                return;
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string line;
            char buf[256];
            while (line.find('\n') == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                line.append(buf, (size_t)n);
            }
            // A client killed before it sent its line (a test's TearDown
            // kills the fault monitor wherever it is, also between its
            // connect and its send) asked for nothing: no request to
            // record or answer.
            if (line.find('\n') == std::string::npos) {
                close(c);
                continue;
            }
            line = line.substr(0, line.find('\n'));
            int code;
            {
                std::lock_guard<std::mutex> l(mu_);
                requests_.push_back(line);
                auto it = codes_.find(line.substr(0, line.find(' ')));
                code = it == codes_.end() ? 0 : it->second;
            }
            std::string reply = std::to_string(code) + (code ? " scripted refusal\n" : "\n");
            // A client killed after its send is gone too (EPIPE,
            // ECONNRESET): a test that saw its request may end, and kill
            // it, before this answer goes.  rmx_control() itself waits far
            // longer than this takes, so only another error is ours.
            if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
                errno != ECONNRESET)
                ADD_FAILURE() << "cannot answer " << line << ": " << strerror(errno);
            close(c);
        }
    }

    std::string path_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, int> codes_;
    std::vector<std::string> requests_;
};

// A helper process running BODY; its return value (0 to 255) is the exit
// status.  The destructor kills it if it is still running.
class Child {
   public:
    explicit Child(const std::function<int()> &body) {
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int rc = body();
            _exit(rc & 0xff);
        }
        if (pid_ < 0)
            ADD_FAILURE() << "fork failed";
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Its exit status, waiting at most SECS; -1 when it did not end.
    int wait(double secs = 30) {
        if (reaped_)
            return status_;
        int st = 0;
        bool done = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, secs);
        if (!done)
            return -1;
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    pid_t pid() const { return pid_; }

   private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A pipe that a child writes its findings to; the parent reads them all.
class Report {
   public:
    Report() {
        if (pipe2(fd_, O_CLOEXEC) != 0)
            ADD_FAILURE() << "pipe";
    }
    ~Report() {
        close_write();
        if (fd_[0] >= 0)
            close(fd_[0]);
    }
    void put(const std::string &s) const {
        if (write(fd_[1], s.data(), s.size()) != (ssize_t)s.size())
            _exit(120);
    }
    void close_write() {
        if (fd_[1] >= 0)
            close(fd_[1]);
        fd_[1] = -1;
    }
    // Everything written until every writer has closed (call after the
    // child's start, having closed our own end).
    std::string take() {
        close_write();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_[0], buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }

   private:
    int fd_[2] = {-1, -1};
};

// The user id and group id of "nobody", for the tests that need another
// user; false when there is none or we cannot switch to it.
inline bool other_user(uid_t *uid, gid_t *gid) {
    if (geteuid() != 0)
        return false;
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0)
        return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

// In a child: becomes UID for good.
inline void become(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        _exit(121);
}

inline std::string hostname() {
    char buf[1025] = {0};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// A node of its own with a cluster store that orchadm made: the type
// ZELT.orvel with its method programs in BASEDIR, the group ldap-rg and the
// resource ldap-rs in it.
class StoreNode {
   public:
    StoreNode(const std::vector<std::string> &resource_props = {}) {
        basedir_ = root_.at("/opt/orvel/bin");
        std::filesystem::create_directories(basedir_);
        adm({"init"});
        adm({"type", "register", ORVEL_REGISTRATION, "-b", basedir_});
        adm({"group", "create", "ldap-rg"});
        std::vector<std::string> create = {"resource",   "create",  "ldap-rs",
                                           "-g",         "ldap-rg", "-t",
                                           "ZELT.orvel", "-x",      "Confdir_list=/srv/slapd-a"};
        create.insert(create.end(), resource_props.begin(), resource_props.end());
        adm(create);
        beat();
    }
    static void adm(std::vector<std::string> args) {
        args.insert(args.begin(), orchtest::bin("orchadm"));
        orchtest::RunResult r = orchtest::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // This node's heartbeat, as its resource group manager writes it.
    static void beat() {
        std::unique_ptr<orch::Store> s;
        ASSERT_EQ(orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s), 0);
        ASSERT_EQ(s->heartbeat(hostname(), orch::now()), 0);
    }
    const orchtest::TempRoot &root() const { return root_; }
    const std::string &basedir() const { return basedir_; }

   private:
    orchtest::TempRoot root_;
    std::string basedir_;
};

// An argument vector that outlives the table pointing into it.
class Argv {
   public:
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return (int)words_.size(); }
    char **argv() { return ptrs_.data(); }

   private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// A property table filled by hand, for names that the store would refuse.
struct HandTable {
    std::string r, rt, rg, basedir, svc = "orvel", start = "orvel_svc_start",
                                    stop = "orvel_svc_stop";
    agt_sysdef_props_t sp{};
    agt_ext_props_t xp{};
    agt_r_props_t rp{};
    agt_rg_props_t gp{};
    agt_rt_props_t tp{};
    agt_ptable_t t{};

    HandTable(std::string res, std::string type, std::string group, std::string base)
        : r(std::move(res)), rt(std::move(type)), rg(std::move(group)), basedir(std::move(base)) {
        sp.retry_count = 2;
        sp.retry_interval = 300;
        sp.failover_mode = RMX_FOMODE_SOFT;
        sp.start_timeout = 30;
        sp.stop_timeout = 30;
        sp.monitor_stop_timeout = 30;
        xp.monitor_retry_count = 4;
        xp.monitor_retry_interval = 120;
        xp.probe_timeout = 30;
        rp.monitored_switch = 1;
        rp.sysdef_props = &sp;
        rp.ext_props = &xp;
        relink();
    }
    HandTable(const HandTable &) = delete;
    HandTable &operator=(const HandTable &) = delete;
    // Points the table at the strings again after they were changed.
    void relink() {
        tp.rt_basedir = basedir.data();
        tp.svc_name = svc.data();
        tp.start_method = start.data();
        tp.stop_method = stop.data();
        t.r_name = r.data();
        t.rt_name = rt.data();
        t.rg_name = rg.data();
        t.r_props = &rp;
        t.rg_props = &gp;
        t.rt_props = &tp;
    }
};

// A node whose directory's path holds a blank, a quote, a ';' and a
// command substitution: the programs of /usr/cluster/bin are then reached
// through such a path.  (Short, so that the process monitor's socket paths
// still fit.)
class OddRoot {
   public:
    OddRoot() : outer_(std::make_unique<orchtest::TempRoot>()) {
        odd_ = outer_->at("/a b'c;$(touch pwned)");
        std::filesystem::create_directories(odd_);
        const char *old = getenv("TMPDIR");
        std::string saved = old ? old : "";
        setenv("TMPDIR", odd_.c_str(), 1);
        inner_ = std::make_unique<orchtest::TempRoot>();
        if (old)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    ~OddRoot() {
        inner_.reset();  // restores the outer node, then the environment
        outer_.reset();
    }
    const orchtest::TempRoot &root() const { return *inner_; }
    // Where a command substitution that got through would leave its file.
    const std::string &odd_dir() const { return odd_; }

   private:
    std::unique_ptr<orchtest::TempRoot> outer_, inner_;
    std::string odd_;
};

// Names that the shell would split, quote away or run: a blank, both
// quotes, a ';' and a command substitution that leaves a file named
// "pwned" in the working directory.
inline std::string nasty(const std::string &base) {
    return base + " x'y\"z;$(touch pwned)`touch pwned`";
}

}  // namespace fmtest

#endif
