// ldapwriter as the failover scenarios run it: against a real 389 Directory
// Server instance it writes, survives the server's crash and restart without
// counting what the dead server could not have acknowledged, and its verify
// finds every acknowledged entry, or names the one deleted behind its back;
// without a server, what it refuses (open password files, bad logs, bad
// usage) it refuses before it sends anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ldap.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dirsrv.h"
#include "orch_test.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using orchtest::Dirsrv;
using orchtest::RunResult;

const char kSuffix[] = "dc=writer,dc=test";

long long realtime_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

class TempDir {
   public:
    TempDir() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ldapwriter-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

   private:
    std::string path_;
};

void write_secret(const std::string &path, const std::string &text, mode_t mode) {
    orchtest::write_file(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A loopback port where nothing listens: every connection is refused.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// What verify prints first: "acknowledged writes lost: K of N".
std::string lost_line(long long k, long long n) {
    std::string s = "acknowledged writes lost: ";
    s.append(std::to_string(k)).append(" of ").append(std::to_string(n)).append("\n");
    return s;
}

std::string loopback_uri(int port) {
    std::string s = "ldap://127.0.0.1:";
    s.append(std::to_string(port));
    return s;
}

// The key=value words of the "summary" line of a write's output.
std::map<std::string, long long> summary_of(const std::string &out) {
    std::map<std::string, long long> m;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.compare(0, 8, "summary ") != 0)
            continue;
        std::stringstream words(line.substr(8));
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                m[w.substr(0, eq)] = atoll(w.c_str() + eq + 1);
        }
    }
    return m;
}

std::string prefix_of(const std::string &out) {
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.compare(0, 7, "prefix=") == 0)
            return line.substr(7);
    }
    return "";
}

struct AckLine {
    std::string prefix;
    long long n = 0, ns = 0;
    std::string how;
};

std::vector<AckLine> acks_in(const std::string &log) {
    std::vector<AckLine> v;
    std::stringstream ss(orchtest::read_file(log));
    std::string line;
    while (std::getline(ss, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::stringstream words(line);
        AckLine a;
        words >> a.prefix >> a.n >> a.ns >> a.how;
        v.push_back(a);
    }
    return v;
}

// The writer running in the background, its output in files; killed and
// reaped at the end whatever happened.
class Writer {
   public:
    Writer(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
        : out_(out), err_(err) {
        std::vector<char *> cargv;
        for (const auto &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Writer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool started() const { return pid_ > 0; }
    // Sends SIG and waits up to SECS for the end: the exit status, or -1.
    int stop(int sig, double secs) {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        int st = 0;
        bool ended =
            orchtest::eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, secs);
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string out() const { return orchtest::read_file(out_); }
    std::string err() const { return orchtest::read_file(err_); }

   private:
    pid_t pid_ = -1;
    std::string out_, err_;
};

// A TCP relay on loopback in front of the server that can lose an add on
// the way: the request before the server sees it, or the reply after the
// server applied it, by cutting the connection or by holding the reply back
// until the client gives up.  What passes, passes whole and unchanged.
class Relay {
   public:
    enum class Rule { kPass, kCutRequest, kCutReply, kHoldReply, kCutEveryRequest };

    explicit Relay(int upstream_port) : upstream_port_(upstream_port) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (listen_fd_ < 0 || bind(listen_fd_, (struct sockaddr *)&sa, sizeof sa) != 0 ||
            listen(listen_fd_, 16) != 0 ||
            getsockname(listen_fd_, (struct sockaddr *)&sa, &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Relay() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (Pair &p : pairs_)
            cut(p);
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    int port() const { return port_; }
    void set(Rule r) {
        std::lock_guard<std::mutex> lock(mu_);
        rule_ = r;
    }
    // How many adds the rules have lost so far.
    int fired() const { return fired_.load(); }

   private:
    static constexpr unsigned char kAddRequest = 0x68, kAddResponse = 0x69;

    struct Pair {
        int client = -1, server = -1;
        std::string from_client, from_server;
    };

    // The length of the whole LDAP message at the start of B, with its
    // operation's tag in *OP; 0 while it is incomplete, -1 when B holds none.
    static long message_at(const std::string &b, unsigned char *op) {
        if (b.size() < 2)
            return 0;
        if ((unsigned char)b[0] != 0x30)
            return -1;
        size_t hdr = 2, len = (unsigned char)b[1];
        if (len & 0x80) {
            size_t n = len & 0x7f;
            if (n == 0 || n > 4)
                return -1;
            if (b.size() < 2 + n)
                return 0;
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = len << 8 | (unsigned char)b[2 + i];
            hdr += n;
        }
        if (b.size() < hdr + len)
            return 0;
        // messageID INTEGER (short form), then the operation.
        if (len < 3 || (unsigned char)b[hdr] != 0x02)
            return -1;
        size_t op_at = hdr + 2 + (unsigned char)b[hdr + 1];
        if (op_at >= hdr + len)
            return -1;
        *op = (unsigned char)b[op_at];
        return (long)(hdr + len);
    }

    static bool send_all(int fd, const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= (size_t)w;
        }
        return true;
    }

    static void cut(Pair &p) {
        if (p.client >= 0)
            close(p.client);
        if (p.server >= 0)
            close(p.server);
        p.client = p.server = -1;
    }

    void accept_one() {
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)upstream_port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
            close(c);
            if (s >= 0)
                close(s);
            return;
        }
        Pair p;
        p.client = c;
        p.server = s;
        pairs_.push_back(p);
    }

    // Passes on the whole messages that came from one side; false when the
    // connection is to be cut.
    bool relay(Pair &p, bool from_client) {
        std::string &buf = from_client ? p.from_client : p.from_server;
        int to = from_client ? p.server : p.client;
        for (;;) {
            unsigned char op = 0;
            long n = message_at(buf, &op);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            bool drop = false, hold = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (from_client && op == kAddRequest &&
                    (rule_ == Rule::kCutRequest || rule_ == Rule::kCutEveryRequest))
                    drop = true;
                if (!from_client && op == kAddResponse &&
                    (rule_ == Rule::kCutReply || rule_ == Rule::kHoldReply)) {
                    drop = rule_ == Rule::kCutReply;
                    hold = rule_ == Rule::kHoldReply;
                }
                if ((drop || hold) && rule_ != Rule::kCutEveryRequest)
                    rule_ = Rule::kPass;
            }
            if (drop || hold)
                ++fired_;
            if (drop)
                return false;
            if (!hold && !send_all(to, buf.data(), (size_t)n))
                return false;
            buf.erase(0, (size_t)n);
        }
    }

    void loop() {
        while (!stop_) {
            std::vector<struct pollfd> fds;
            fds.push_back({listen_fd_, POLLIN, 0});
            for (const Pair &p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                accept_one();
            for (size_t i = 0; i < pairs_.size() && 2 * i + 2 < fds.size(); ++i) {
                Pair &p = pairs_[i];
                for (int side = 0; side < 2 && p.client >= 0; ++side) {
                    if ((fds[2 * i + 1 + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                        continue;
                    char chunk[16384];
                    ssize_t n = recv(side == 0 ? p.client : p.server, chunk, sizeof chunk, 0);
                    if (n <= 0) {
                        cut(p);
                        break;
                    }
                    (side == 0 ? p.from_client : p.from_server).append(chunk, (size_t)n);
                    if (!relay(p, side == 0))
                        cut(p);
                }
            }
            std::vector<Pair> live;
            for (Pair &p : pairs_) {
                if (p.client >= 0)
                    live.push_back(std::move(p));
            }
            pairs_.swap(live);
        }
    }

    int upstream_port_;
    int listen_fd_ = -1, port_ = -1;
    std::vector<Pair> pairs_;  // the relay thread's own
    std::mutex mu_;
    Rule rule_ = Rule::kPass;
    std::atomic<int> fired_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Without a server: what is refused is refused before anything is sent.

class LdapwriterNoServer : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        uri_ = loopback_uri(closed_port());
        pw_ = dir_ / "pw";
        log_ = dir_ / "acks.log";
        write_secret(pw_, "secret\n", 0600);
    }
    RunResult write(const std::vector<std::string> &extra) {
        std::vector<std::string> argv = {orchtest::bin("ldapwriter"),
                                         "write",
                                         "--uri",
                                         uri_,
                                         "--bind-dn",
                                         "cn=Directory Manager",
                                         "--password-file",
                                         pw_,
                                         "--base",
                                         kSuffix,
                                         "--log",
                                         log_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return orchtest::run(argv);
    }
    RunResult verify() {
        return orchtest::run({orchtest::bin("ldapwriter"), "verify", "--uri", uri_, "--bind-dn",
                              "cn=Directory Manager", "--password-file", pw_, "--base", kSuffix,
                              "--log", log_, "--timeout-ms", "300"});
    }

    TempDir dir_;
    std::string uri_, pw_, log_;
};

// A password file that others could read is refused, as ssh refuses such a
// key; one that only its owner can read goes on to the server, which is not
// there (exit 3).
TEST_F(LdapwriterNoServer, PasswordFileClosedToOthersOnly) {
    struct Case {
        const char *name;
        mode_t mode;
        const char *content;
        uid_t owner;  // (uid_t)-1: ours
        bool accepted;
        const char *says;
    };
    const Case cases[] = {
        {"owner read-write", 0600, "secret\n", (uid_t)-1, true, ""},
        {"owner read-only", 0400, "secret", (uid_t)-1, true, ""},
        {"group-readable", 0640, "secret\n", (uid_t)-1, false, "too open"},
        {"world-readable", 0604, "secret\n", (uid_t)-1, false, "too open"},
        {"group-writable", 0620, "secret\n", (uid_t)-1, false, "too open"},
        {"another user's", 0600, "secret\n", 65534, false, "neither this user nor root"},
        {"empty", 0600, "", (uid_t)-1, false, "holds no password"},
        {"first line empty", 0600, "\nsecret\n", (uid_t)-1, false, "holds no password"},
        {"too long", 0600, nullptr, (uid_t)-1, false, "longer than 255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.content != nullptr ? c.content : std::string(300, 'x') + "\n";
        unlink(pw_.c_str());
        write_secret(pw_, text, c.mode);
        if (c.owner != (uid_t)-1) {
            if (geteuid() != 0)
                continue;  // only root can give a file away
            ASSERT_EQ(chown(pw_.c_str(), c.owner, (gid_t)-1), 0);
        }
        unlink(log_.c_str());
        RunResult w = write({"--duration", "0.3"});
        EXPECT_EQ(w.status, c.accepted ? 3 : 2) << w.err;
        EXPECT_NE(w.err.find(c.says), std::string::npos) << w.err;
        // Nothing was bound, so nothing is recorded.
        EXPECT_FALSE(exists(log_));
        orchtest::write_file(log_, "");
        RunResult v = verify();
        EXPECT_EQ(v.status, c.accepted ? 3 : 2) << v.err;
        EXPECT_NE(v.err.find(c.says), std::string::npos) << v.err;
    }
    unlink(pw_.c_str());
    ASSERT_EQ(mkdir(pw_.c_str(), 0700), 0);
    RunResult w = write({"--duration", "0.3"});
    EXPECT_EQ(w.status, 2);
    EXPECT_NE(w.err.find("not a regular file"), std::string::npos) << w.err;
}

TEST_F(LdapwriterNoServer, UsageErrorsSendNothing) {
    struct Case {
        const char *name;
        std::vector<std::string> argv;
    };
    const std::string lw = orchtest::bin("ldapwriter");
    const std::vector<std::string> common = {"--uri",           uri_, "--bind-dn", "cn=x",
                                             "--password-file", pw_,  "--log",     log_};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), common.begin(), common.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        {"no words", {lw}},
        {"unknown word", with({lw, "read"}, {"--base", kSuffix})},
        {"no base", with({lw, "write"}, {"--duration", "1"})},
        {"neither duration nor until-signal", with({lw, "write"}, {"--base", kSuffix})},
        {"both duration and until-signal",
         with({lw, "write"}, {"--base", kSuffix, "--duration", "1", "--until-signal"})},
        {"password on the command line",
         with({lw, "write"}, {"--base", kSuffix, "--duration", "1", "--password", "secret"})},
        {"not an ldap URI",
         {lw, "write", "--uri", "http://127.0.0.1:1", "--bind-dn", "cn=x", "--password-file", pw_,
          "--log", log_, "--base", kSuffix, "--duration", "1"}},
        {"prefix with a space",
         with({lw, "write"}, {"--base", kSuffix, "--duration", "1", "--prefix", "a b"})},
        {"prefix too long", with({lw, "write"}, {"--base", kSuffix, "--duration", "1", "--prefix",
                                                 std::string(65, 'p')})},
        {"zero duration", with({lw, "write"}, {"--base", kSuffix, "--duration", "0"})},
        {"timeout below 100 ms",
         with({lw, "write"}, {"--base", kSuffix, "--duration", "1", "--timeout-ms", "5"})},
        {"base with a newline", with({lw, "write"}, {"--base", "dc=a\ndc=b", "--duration", "1"})},
        {"verify with a prefix", with({lw, "verify"}, {"--base", kSuffix, "--prefix", "p"})},
        {"stray argument", with({lw, "verify"}, {"--base", kSuffix, "extra"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = orchtest::run(c.argv);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(log_));
    }
}

// The log is read whole before the server is asked, and a log that is not
// the writer's is refused (exit 2); a last line torn by a crash is not,
// so that case reaches the missing server (exit 3).
TEST_F(LdapwriterNoServer, LogIsCheckedBeforeTheServer) {
    const std::string head = std::string("# ldapwriter write prefix=p started=1 base=") + kSuffix;
    struct Case {
        const char *name;
        std::string text;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {"torn last line", head + "\np 1 100 added\np 2 20", 3, "torn"},
        {"only comments", "# note\n", 3, ""},
        {"number not a number", head + "\np x 100 added\n", 2, "not an acknowledgement line"},
        {"number zero", head + "\np 0 100 added\n", 2, "not an acknowledgement line"},
        {"unknown outcome word", head + "\np 1 100 maybe\n", 2, "not an acknowledgement line"},
        {"missing field", head + "\np 1 added\n", 2, "not an acknowledgement line"},
        {"extra field", head + "\np 1 100 added x\n", 2, "not an acknowledgement line"},
        {"line too long", head + "\n" + std::string(2000, 'p') + " 1 100 added\n", 2,
         "longer than"},
        {"another base", "# ldapwriter write prefix=p started=1 base=dc=other\np 1 100 added\n", 2,
         "another base"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orchtest::write_file(log_, c.text);
        RunResult v = verify();
        EXPECT_EQ(v.status, c.status) << v.err;
        EXPECT_NE(v.err.find(c.says), std::string::npos) << v.err;
        EXPECT_EQ(v.out.find("acknowledged writes lost"), std::string::npos) << v.out;
    }
    unlink(log_.c_str());
    RunResult v = verify();
    EXPECT_EQ(v.status, 2);
    EXPECT_NE(v.err.find("cannot open the log"), std::string::npos) << v.err;
}

// ---------------------------------------------------------------------------
// Against a real 389 Directory Server instance.

class LdapwriterDirsrv : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        why_ = orchtest::dirsrv_unavailable();
        if (!why_.empty())
            return;
        orchtest::DirsrvOptions opts;
        opts.suffix = kSuffix;
        ds_ = new Dirsrv("writer", "", opts);
        std::string err;
        if (!ds_->create(&err) || !ds_->start(&err))
            why_ = "no 389 Directory Server instance: " + err;
    }
    static void TearDownTestSuite() {
        delete ds_;
        ds_ = nullptr;
    }
    void SetUp() override {
        if (!why_.empty())
            GTEST_SKIP() << why_;
        ASSERT_FALSE(dir_.path().empty());
        // A case that killed the server leaves it for the next one started.
        std::string err;
        ASSERT_TRUE(ds_->start(&err)) << err;
        pw_ = dir_ / "pw";
        log_ = dir_ / "acks.log";
        write_secret(pw_, ds_->root_password() + "\n", 0600);
    }

    std::vector<std::string> argv(const char *word, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> a = {
            orchtest::bin("ldapwriter"), word, "--uri",  ds_->uri(), "--bind-dn", ds_->root_dn(),
            "--password-file",           pw_,  "--base", kSuffix,    "--log",     log_};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    RunResult verify() { return orchtest::run(argv("verify")); }

    // The entries below the suffix whose cn starts with PREFIX, as the
    // server has them: -1 when it cannot be asked.
    static long count_entries(const std::string &prefix) {
        LDAP *ld = bound_admin();
        if (ld == nullptr)
            return -1;
        std::string filter = "(cn=";
        filter.append(prefix).append("-*)");
        char no_attrs[] = LDAP_NO_ATTRS;
        char *attrs[] = {no_attrs, nullptr};
        struct timeval tv = {30, 0};
        LDAPMessage *res = nullptr;
        int rc = ldap_search_ext_s(ld, kSuffix, LDAP_SCOPE_ONELEVEL, filter.c_str(), attrs, 1,
                                   nullptr, nullptr, &tv, 0, &res);
        long n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
        ldap_msgfree(res);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return n;
    }
    static int delete_entry(const std::string &dn) {
        LDAP *ld = bound_admin();
        if (ld == nullptr)
            return -1;
        int rc = ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return rc;
    }
    static LDAP *bound_admin() {
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, ds_->uri().c_str()) != LDAP_SUCCESS)
            return nullptr;
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        std::string pw = ds_->root_password();
        struct berval cred = {(ber_len_t)pw.size(), pw.data()};
        if (ldap_sasl_bind_s(ld, ds_->root_dn().c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                             nullptr) != LDAP_SUCCESS) {
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            return nullptr;
        }
        return ld;
    }

    static Dirsrv *ds_;
    static std::string why_;
    TempDir dir_;
    std::string pw_, log_;
};

Dirsrv *LdapwriterDirsrv::ds_ = nullptr;
std::string LdapwriterDirsrv::why_;

TEST_F(LdapwriterDirsrv, WritesForTwoSecondsAndFindsThemAll) {
    long long t0 = realtime_ns();
    RunResult w = orchtest::run(argv("write", {"--duration", "2", "--interval-ms", "5"}));
    long long t1 = realtime_ns();
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    auto sum = summary_of(w.out);
    std::string prefix = prefix_of(w.out);
    ASSERT_FALSE(prefix.empty()) << w.out;
    long long n = sum["acknowledged"];
    EXPECT_GE(n, 20) << w.out;
    EXPECT_EQ(sum["attempted"], n) << w.out;
    EXPECT_EQ(sum["failed"], 0) << w.out;
    EXPECT_LT(sum["longest_gap_ms"], 2000) << w.out;

    // One line per acknowledged add, numbers from 1 on, stamped in order
    // within the run.
    std::vector<AckLine> acks = acks_in(log_);
    ASSERT_EQ((long long)acks.size(), n);
    long long last_ns = t0;
    for (size_t i = 0; i < acks.size(); ++i) {
        EXPECT_EQ(acks[i].prefix, prefix);
        EXPECT_EQ(acks[i].n, (long long)i + 1);
        EXPECT_EQ(acks[i].how, "added");
        EXPECT_GE(acks[i].ns, last_ns);
        last_ns = acks[i].ns;
    }
    EXPECT_LE(last_ns, t1);
    EXPECT_EQ(count_entries(prefix), n);

    RunResult v = verify();
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, lost_line(0, n));
}

// Killed with SIGKILL, the server answers nothing until it is back: no add
// is acknowledged meanwhile, the writer connects again and goes on, and
// whatever it saw acknowledged before the crash is still there after it.
TEST_F(LdapwriterDirsrv, ServerKilledAndRestartedLosesNoAcknowledgedWrite) {
    Writer w(argv("write", {"--until-signal", "--interval-ms", "10", "--timeout-ms", "1000"}),
             dir_ / "out", dir_ / "err");
    ASSERT_TRUE(w.started());
    ASSERT_TRUE(orchtest::eventually([&] { return acks_in(log_).size() >= 20; }, 30)) << w.err();
    std::string err;
    ASSERT_TRUE(ds_->kill_server(&err)) << err;
    long long dead_ns = realtime_ns();
    size_t before = acks_in(log_).size();
    usleep(1500 * 1000);
    long long restart_ns = realtime_ns();
    ASSERT_TRUE(ds_->start(&err)) << err;
    ASSERT_TRUE(orchtest::eventually(
        [&] {
            size_t after = 0;
            for (const AckLine &a : acks_in(log_))
                after += a.ns > restart_ns ? 1 : 0;
            return after >= 20;
        },
        60))
        << w.err();
    ASSERT_EQ(w.stop(SIGTERM, 20), 0) << w.err();

    std::vector<AckLine> acks = acks_in(log_);
    for (const AckLine &a : acks) {
        EXPECT_FALSE(a.ns > dead_ns && a.ns < restart_ns)
            << "acknowledged while the server was dead: " << a.prefix << "-" << a.n;
    }
    auto sum = summary_of(w.out());
    EXPECT_EQ(sum["acknowledged"], (long long)acks.size()) << w.out();
    EXPECT_GE(sum["longest_gap_ms"], 1500) << w.out();
    EXPECT_GT(acks.size(), before);
    EXPECT_NE(w.err().find("connecting again"), std::string::npos) << w.err();
    EXPECT_NE(w.err().find("connected again"), std::string::npos) << w.err();

    RunResult v = verify();
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, lost_line(0, acks.size()));
}

// An add whose answer never came may or may not have been applied: it is
// added again with the same number, and counted only when the server
// answers; "already exists" then means the lost try was applied.  A number
// that never gets an answer is failed, never in the log, and not on the
// server either here, where the requests were lost before it.
TEST_F(LdapwriterDirsrv, AddsWithoutAnAnswerAreRetriedWithTheirNumber) {
    struct Case {
        const char *name;
        Relay::Rule rule;
        int fired;            // adds lost before the rule is lifted
        const char *retried;  // what the log says of the retried number, or "" when none is
        bool skips;           // numbers are given up on
        // The writer's limit: long enough that only the relay's rule, and
        // not a slow machine (the sanitizers, a loaded CI host), leaves an
        // add without its answer; short where the rule holds it for ever.
        const char *timeout_ms;
    };
    const Case cases[] = {
        // 6 s: a retry that took over 3 s under the sanitizers was given up
        // on, and applied after.
        {"request lost before the server", Relay::Rule::kCutRequest, 1, "added", false, "6000"},
        {"reply lost after the server applied it", Relay::Rule::kCutReply, 1, "exists", false,
         "6000"},
        {"reply held past the time limit", Relay::Rule::kHoldReply, 1, "exists", false, "1500"},
        {"every request lost for a while", Relay::Rule::kCutEveryRequest, 9, "", true, "500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_.c_str());
        Relay relay(ds_->port());
        ASSERT_GT(relay.port(), 0);
        std::vector<std::string> a =
            argv("write", {"--until-signal", "--interval-ms", "10", "--timeout-ms", c.timeout_ms});
        a[3] = loopback_uri(relay.port());
        Writer w(a, dir_ / "out", dir_ / "err");
        ASSERT_TRUE(w.started());
        ASSERT_TRUE(orchtest::eventually([&] { return acks_in(log_).size() >= 5; }, 30)) << w.err();
        relay.set(c.rule);
        ASSERT_TRUE(orchtest::eventually([&] { return relay.fired() >= c.fired; }, 30)) << w.err();
        relay.set(Relay::Rule::kPass);
        size_t seen = acks_in(log_).size();
        ASSERT_TRUE(orchtest::eventually([&] { return acks_in(log_).size() >= seen + 5; }, 30))
            << w.err();
        ASSERT_EQ(w.stop(SIGTERM, 20), 0) << w.err();

        std::vector<AckLine> acks = acks_in(log_);
        auto sum = summary_of(w.out());
        EXPECT_EQ(sum["acknowledged"], (long long)acks.size()) << w.out();
        EXPECT_NE(w.err().find("no answer"), std::string::npos) << w.err();
        std::string how;
        long long expect_n = 1, skipped = 0;
        for (const AckLine &l : acks) {
            skipped += l.n - expect_n;
            expect_n = l.n + 1;
            if (l.how != "added")
                how += l.how + " ";
        }
        if (c.skips) {
            EXPECT_GE(sum["unknown"], 2) << w.out();
            EXPECT_EQ(sum["failed"], sum["unknown"]) << w.out();
            EXPECT_EQ(skipped, sum["failed"]);
            EXPECT_EQ(how, "");
        } else {
            EXPECT_EQ(sum["failed"], 0) << w.out();
            EXPECT_EQ(skipped, 0);
            EXPECT_EQ(how, std::string(c.retried) == "added" ? "" : std::string(c.retried) + " ");
        }
        EXPECT_EQ(count_entries(acks.at(0).prefix), (long long)acks.size());

        RunResult v = verify();
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_EQ(v.out, lost_line(0, acks.size()));
    }
}

TEST_F(LdapwriterDirsrv, EntryDeletedBehindItsBackIsLost) {
    RunResult w = orchtest::run(argv("write", {"--duration", "1", "--interval-ms", "5"}));
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    std::string prefix = prefix_of(w.out);
    size_t n = acks_in(log_).size();
    ASSERT_GE(n, 3u);
    ASSERT_EQ(delete_entry("cn=" + prefix + "-2," + kSuffix), LDAP_SUCCESS);

    RunResult v = verify();
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_EQ(v.out, lost_line(1, n) + "lost: " + prefix + "-2\n");
}

TEST_F(LdapwriterDirsrv, WrongPasswordIsRefusedCredentials) {
    std::string wrong = "not-";
    wrong.append(ds_->root_password()).append("\n");
    write_secret(pw_, wrong, 0600);
    RunResult w = orchtest::run(argv("write", {"--duration", "5"}));
    EXPECT_EQ(w.status, 2) << w.out << w.err;
    EXPECT_NE(w.err.find("Invalid credentials"), std::string::npos) << w.err;
    EXPECT_FALSE(exists(log_));

    orchtest::write_file(log_, "");
    RunResult v = verify();
    EXPECT_EQ(v.status, 2) << v.out << v.err;
    EXPECT_NE(v.err.find("Invalid credentials"), std::string::npos) << v.err;
    EXPECT_EQ(v.out, "");
}

// Runs append to one log; each default prefix is new, and a prefix given
// twice is caught at its first entry rather than taken for an
// acknowledgement.
TEST_F(LdapwriterDirsrv, RerunsAppendAndAReusedPrefixStops) {
    RunResult a = orchtest::run(argv("write", {"--duration", "0.5"}));
    RunResult b = orchtest::run(argv("write", {"--duration", "0.5"}));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(prefix_of(a.out), prefix_of(b.out));
    RunResult c = orchtest::run(argv("write", {"--duration", "0.5", "--prefix", "again"}));
    ASSERT_EQ(c.status, 0) << c.err;
    long long total = summary_of(a.out)["acknowledged"] + summary_of(b.out)["acknowledged"] +
                      summary_of(c.out)["acknowledged"];

    RunResult d = orchtest::run(argv("write", {"--duration", "0.5", "--prefix", "again"}));
    EXPECT_EQ(d.status, 4) << d.err;
    EXPECT_NE(d.err.find("was used before"), std::string::npos) << d.err;
    EXPECT_EQ(summary_of(d.out)["acknowledged"], 0) << d.out;
    EXPECT_EQ((long long)acks_in(log_).size(), total);

    RunResult v = verify();
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, lost_line(0, total));
}

}  // namespace
