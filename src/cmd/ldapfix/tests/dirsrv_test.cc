// A real 389 Directory Server instance through the test harness: made,
// started by its start-slapd script, probed as the agent probes it, killed,
// started again and removed.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "dirsrv.h"
#include "ldap_client.h"
#include "orch_test.h"

namespace {

namespace fs = std::filesystem;
using orchtest::Dirsrv;
using orchtest::LdapClient;
using orchtest::SearchReply;

// An upper bound, not a wait: each call returns as soon as the answer or the failure is known, so
// a generous value costs time only when something hangs.
constexpr int kAnswerSecs = 30;

bool exists(const std::string &path) {
    std::error_code ec;
    // exists() follows links and says no for a dangling one, which is still a leftover, so the
    // link itself is tested too. The error_code overloads keep an unreadable path from throwing.
    return fs::exists(path, ec) || fs::is_symlink(path, ec);
}

// Every trace an instance can leave on the machine.
std::vector<std::string> traces_of(const std::string &name) {
    std::vector<std::string> found;
    for (const std::string &p :
         {"/etc/dirsrv/slapd-" + name, "/etc/dirsrv/slapd-" + name + ".removed",
          "/var/lib/dirsrv/slapd-" + name, "/var/log/dirsrv/slapd-" + name,
          "/run/dirsrv/slapd-" + name + ".pid", "/run/dirsrv/slapd-" + name + ".socket",
          "/run/dirsrv/slapd-" + name + ".stats", "/run/dirsrv/slapd-" + name + ".lock",
          "/run/slapd-" + name + ".socket", "/run/lock/dirsrv/slapd-" + name,
          "/dev/shm/sem.slapd-" + name + ".stats", "/dev/shm/slapd-" + name}) {
        if (exists(p))
            found.push_back(p);
    }
    // A server still running on the instance's configuration.
    std::error_code ec;
    // With an error_code, a /proc that cannot be opened gives an empty loop rather than an
    // exception.
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string cmdline = orchtest::read_file(e.path().string() + "/cmdline");
        // The kernel ends each argument in cmdline with a NUL. Spaces in their place make the text
        // readable and give the search below a delimiter.
        for (char &c : cmdline) {
            if (c == '\0')
                c = ' ';
        }
        // The space after the name makes it match to its end: looking for "orchtest-stale-12" does
        // not find the server of "orchtest-stale-123".
        if (cmdline.find("ns-slapd") != std::string::npos &&
            cmdline.find("/slapd-" + name + " ") != std::string::npos)
            found.push_back("process " + e.path().filename().string());
    }
    return found;
}

// One item to a line, so a failed comparison with "" prints what was left behind. An empty list
// gives "".
std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += x + "\n";
    return s;
}

// Both tests share one instance, created once before the first of them. Each calls start itself
// and leaves the server running, so neither depends on the other having run, and start must also
// succeed on a server that is already up.
class DirsrvInstance : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // ds_ stays null here. SetUp makes the same check and skips each test before its body can
        // use the pointer.
        if (!orchtest::dirsrv_unavailable().empty())
            return;
        auto t0 = std::chrono::steady_clock::now();
        ds_ = new Dirsrv("probe");
        // A failure is only recorded at this point; SetUp turns it into a failure of each test,
        // with the message.
        created_ = ds_->create(&create_err_);
        create_secs_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    static void TearDownTestSuite() {
        // Deleting null does nothing, which covers the suite that was skipped.
        delete ds_;
        ds_ = nullptr;
    }
    void SetUp() override {
        // This has to come before the check of created_, which is also false when nothing was
        // attempted: a machine without the server must skip, not fail.
        std::string why = orchtest::dirsrv_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(created_) << create_err_;
        RecordProperty("create_seconds", std::to_string(create_secs_));
    }

    static Dirsrv *ds_;
    static bool created_;
    static std::string create_err_;
    static double create_secs_;
};

Dirsrv *DirsrvInstance::ds_ = nullptr;
bool DirsrvInstance::created_ = false;
std::string DirsrvInstance::create_err_;
double DirsrvInstance::create_secs_ = 0;

TEST_F(DirsrvInstance, AnswersTheProbeAndComesBackAfterAKill) {
    struct stat st;
    ASSERT_EQ(stat(ds_->start_script().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "START requires an executable start-slapd";
    EXPECT_EQ(ds_->config_dir(), "/etc/dirsrv/slapd-" + ds_->name());

    std::string err;
    ASSERT_TRUE(ds_->start(&err)) << err;
    // Kept to show after the restart that a new process answers.
    pid_t first = ds_->pid();
    ASSERT_GT(first, 0);

    // This connection stays open across the kill, so both a client caught in the middle and a
    // newcomer are checked afterwards.
    LdapClient kept(ds_->port());
    ASSERT_EQ(kept.bind(kAnswerSecs).got, 1);
    SearchReply a = kept.search(kAnswerSecs);
    ASSERT_EQ(a.rc, LDAP_SUCCESS) << ldap_err2string(a.rc);
    EXPECT_TRUE(a.has("objectclass"));
    ASSERT_TRUE(a.has("currentconnections"));
    ASSERT_TRUE(a.has("opscompleted"));
    EXPECT_GE(a.number("currentconnections"), 1);
    // Another client's bind and search complete between two of ours.
    EXPECT_EQ(orchtest::probe_once(ds_->port(), kAnswerSecs).rc, LDAP_SUCCESS);
    SearchReply b = kept.search(kAnswerSecs);
    ASSERT_EQ(b.rc, LDAP_SUCCESS);
    // If the first reading was 10, this one must be at least 12, for the other client's bind and
    // search. The comparison is not exact, because our own earlier search and the server's other
    // work may count as well.
    EXPECT_GE(b.number("opscompleted"), a.number("opscompleted") + 2);

    ASSERT_TRUE(ds_->kill_server(&err)) << err;
    EXPECT_FALSE(ds_->running());
    // The old connection finds its peer gone, while the new one below cannot connect at all.
    // probe_once hands on the error of the failed bind, so both give the same code.
    EXPECT_EQ(kept.search(kAnswerSecs).rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(orchtest::probe_once(ds_->port(), kAnswerSecs).rc, LDAP_SERVER_DOWN);

    ASSERT_TRUE(ds_->start(&err)) << err;
    EXPECT_NE(ds_->pid(), first);
    SearchReply c = orchtest::probe_once(ds_->port(), kAnswerSecs);
    EXPECT_EQ(c.rc, LDAP_SUCCESS);
    EXPECT_TRUE(c.has("currentconnections"));
    EXPECT_TRUE(c.has("opscompleted"));
}

TEST_F(DirsrvInstance, StopsOnSigtermAndServesOnlyLoopback) {
    std::string err;
    ASSERT_TRUE(ds_->start(&err)) << err;
    EXPECT_TRUE(ds_->create(&err)) << "a second create must be a no-op";
    EXPECT_EQ(ds_->uri(), "ldap://127.0.0.1:" + std::to_string(ds_->port()));
    std::string dse = orchtest::read_file(ds_->config_dir() + "/dse.ldif");
    // The line breaks on both sides make this match the whole line, not a longer value that merely
    // begins with the address.
    EXPECT_NE(dse.find("\nnsslapd-listenhost: 127.0.0.1\n"), std::string::npos);
    EXPECT_EQ(dse.find(ds_->root_password()), std::string::npos) << "stored in clear";

    // The root password is the harness's own.
    LdapClient root(ds_->port());
    // libldap starts out with version 2, and the version travels in the bind request, so it must
    // be set before the bind.
    int v3 = LDAP_VERSION3;
    ldap_set_option(root.ld(), LDAP_OPT_PROTOCOL_VERSION, &v3);
    EXPECT_EQ(ldap_simple_bind_s(root.ld(), ds_->root_dn().c_str(), ds_->root_password().c_str()),
              LDAP_SUCCESS);
    LdapClient wrong(ds_->port());
    ldap_set_option(wrong.ld(), LDAP_OPT_PROTOCOL_VERSION, &v3);
    // Without this refusal, the success above would not show that the password is checked.
    EXPECT_EQ(ldap_simple_bind_s(wrong.ld(), ds_->root_dn().c_str(), "Directory_Manager_Password"),
              LDAP_INVALID_CREDENTIALS);

    ASSERT_TRUE(ds_->stop(&err)) << err;
    EXPECT_FALSE(ds_->running());
    EXPECT_EQ(orchtest::probe_once(ds_->port(), kAnswerSecs).rc, LDAP_SERVER_DOWN);
    ASSERT_TRUE(ds_->start(&err)) << err;
    EXPECT_EQ(orchtest::probe_once(ds_->port(), kAnswerSecs).rc, LDAP_SUCCESS);
}

// An instance whose test process died without cleaning up is found and
// removed, its running server first; nothing of it stays on the machine.
TEST(DirsrvCleanup, LeftoversOfADeadTestProcessAreRemoved) {
    std::string why = orchtest::dirsrv_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    orchtest::TempRoot tmp;
    // Close-on-exec matters: a server started by the child would otherwise inherit the write end
    // and hold it open, and the read loop below would never reach its end.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // Never destroyed: the process ends as a crashed test would.
        auto *ds = new Dirsrv("stale", tmp.path());
        std::string err;
        bool ok = ds->create(&err) && ds->start(&err);
        std::string line = (ok ? "ok " + ds->name() : "error " + err) + "\n";
        if (write(report[1], line.data(), line.size()) < 0)
            _exit(2);
        // _exit runs no destructors and no exit handlers, so the instance and its server outlive
        // the process.
        _exit(ok ? 0 : 1);
    }
    // The parent's own copy of the write end would also keep read from ever returning 0.
    close(report[1]);
    std::string line;
    char buf[4096];
    ssize_t got;
    while ((got = read(report[0], buf, sizeof buf)) > 0)
        line.append(buf, (size_t)got);
    close(report[0]);
    int st = 0;
    // Reaped before the sweep, so that the pid in the instance's name is not still held by a
    // zombie.
    waitpid(child, &st, 0);
    ASSERT_EQ(line.compare(0, 3, "ok "), 0) << line;
    // Drops "ok " in front and the newline at the end, 4 characters in all: "ok
    // orchtest-stale-42\n" has 21, and the 17 from position 3 are the name.
    std::string name = line.substr(3, line.size() - 4);
    EXPECT_EQ(name, "orchtest-stale-" + std::to_string(child));
    // Shows that there is something to remove; otherwise the empty list after the sweep would
    // prove nothing.
    ASSERT_FALSE(traces_of(name).empty());

    Dirsrv::sweep_stale();
    EXPECT_EQ(join(traces_of(name)), "");
}

}  // namespace
