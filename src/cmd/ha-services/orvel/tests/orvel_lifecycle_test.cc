// The server and its fault monitor under the real process monitor: start,
// readiness wait and stop of servers written by the tests (ldapfix, shells
// that ignore SIGTERM), the secure start command run for real, and the
// status each step leaves in the store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_fixture.h"
#include "log_capture.h"
#include "orvel.h"

using agttest::LogCapture;
using orveltest::eventually;
using orveltest::file_exists;
using orveltest::Lifecycle;

namespace {

const char kOffline[] = "Successfully stopped Directory Server.";

// Gives the log lines to standard error, for the death tests' children.
void to_stderr(int, int, const char *, const char *text) {
    fprintf(stderr, "%s\n", text);
}

TEST_F(Lifecycle, StartWaitAndStopAServer) {
    const std::string gate = root_->at("/tmp/go");
    ldapfix_script(gate);
    make();
    agt_syslog_debuglevel = 9;
    LogCapture log;

    EXPECT_EQ(svc_start(table_), 0);
    EXPECT_TRUE(log.has(LOG_DEBUG, "Starting ORVEL server in non secure mode with command '" + ds_ +
                                       "/start-slapd'."));
    EXPECT_TRUE(log.has(LOG_INFO, "Completed successfully."));
    // Online as soon as the process monitor took it, before it answers.
    EXPECT_EQ(status(), (Status{RMX_STATUS_OK, "Completed successfully."}));
    EXPECT_TRUE(running(kSvcTag));
    pid_t pid = server_pid();

    // The server comes up while the wait is under way: the wait probes the
    // logical host name's address until it answers.
    std::jthread opener([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        orchtest::write_file(gate, "");
    });
    EXPECT_EQ(svc_wait(table_), 0);
    opener.join();
    const std::string port = std::to_string(port_);
    std::vector<std::string> errors = log.texts_at(LOG_ERR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(
        errors[0].rfind(
            "Error binding to 127.0.0.1 port " + port + " for non-secure resource ldap-rs: ", 0),
        0u)
        << errors[0];
    EXPECT_TRUE(log.has(LOG_DEBUG, "Successfully probed 127.0.0.1 port " + port +
                                       " for non-secure resource ldap-rs."));
    EXPECT_TRUE(log.has(LOG_DEBUG, "Performing non-secure probe of port " + port + "."));
    svc_probe_release();

    log.clear();
    EXPECT_EQ(svc_stop(table_), 0);
    EXPECT_EQ(log.texts_at(LOG_INFO), std::vector<std::string>{kOffline});
    EXPECT_EQ(status(), (Status{RMX_STATUS_OFFLINE, kOffline}));
    EXPECT_FALSE(running(kSvcTag));
    EXPECT_TRUE(eventually([&] { return !orveltest::alive(pid); }, 30));

    // Nothing left to stop is a successful stop.
    EXPECT_EQ(svc_stop(table_), 0);
}

TEST_F(Lifecycle, ServerIgnoringSigtermIsKilled) {
    script(ds_, "trap '' TERM\nwhile :; do sleep 1; done\n");
    make();
    adm({"resource", "set", "ldap-rs", "-p", "STOP_TIMEOUT=2"});
    ASSERT_EQ(load("ldap-rs", "ldap-rg"), 0);
    ASSERT_EQ(svc_start(table_), 0);
    pid_t pid = server_pid();
    ASSERT_TRUE(orveltest::alive(pid));

    LogCapture log;
    EXPECT_EQ(svc_stop(table_), 0);
    std::vector<std::string> infos = log.texts_at(LOG_INFO);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos[0].rfind("Failed to stop the process with : ", 0), 0u) << infos[0];
    EXPECT_EQ(infos.back(), kOffline);
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty()) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(status(), (Status{RMX_STATUS_OFFLINE, kOffline}));
    EXPECT_FALSE(running(kSvcTag));
    EXPECT_TRUE(eventually([&] { return !orveltest::alive(pid); }, 30));
}

TEST_F(Lifecycle, StartRefusals) {
    make();
    const std::string script = ds_ + "/start-slapd";

    // Not valid: faulted, nothing started.
    chmod(script.c_str(), 0644);
    {
        LogCapture log;
        EXPECT_EQ(svc_start(table_), 2);
        EXPECT_EQ(log.texts_at(LOG_ERR),
                  (std::vector<std::string>{"Incorrect permissions set for " + script + ".",
                                            "Failed to validate configuration."}));
        EXPECT_EQ(status(), (Status{RMX_STATUS_FAULTED, "Failed to validate configuration."}));
        EXPECT_FALSE(running(kSvcTag));
        EXPECT_FALSE(file_exists(pid_file()));
    }

    // Already running: the process monitor refuses a second start.
    this->script(ds_, "exec sleep 600\n");
    ASSERT_EQ(svc_start(table_), 0);
    server_pid();
    {
        LogCapture log;
        EXPECT_EQ(svc_start(table_), -1);
        EXPECT_EQ(log.texts_at(LOG_ERR),
                  (std::vector<std::string>{"Resource is already online.",
                                            "Failed to start Directory Server."}));
        EXPECT_EQ(status(), (Status{RMX_STATUS_FAULTED, "Failed to start Directory Server."}));
    }
    EXPECT_EQ(svc_stop(table_), 0);
}

TEST_F(Lifecycle, StartCommands) {
    char buf[1024];
    const std::string weird = "/x/a b'c\"d$(e)`f`\\g";
    struct Row {
        std::string root;
        int secure;
        int rc;
        std::string command;  // or the LOG_ERR line
    } rows[] = {
        {"/ds", 1, 0, "/bin/sh -c \"'/ds/start-slapd' < '/ds/keypass' > /dev/null 2>&1 \""},
        {"/ds", 0, 0, "'/ds/start-slapd'"},
        {"/ds", 2, 0, "'/ds/start-slapd'"},
        // Quoted for the inner shell, then escaped for the double quotes
        // of the outer one; the quote becomes '\'' and its backslash \\.
        {weird, 1, 0,
         "/bin/sh -c \"'/x/a b'\\\\''c\\\"d\\$(e)\\`f\\`\\\\g/start-slapd' < "
         "'/x/a b'\\\\''c\\\"d\\$(e)\\`f\\`\\\\g/keypass' > /dev/null 2>&1 \""},
        {weird, 0, 0, "'/x/a b'\\''c\"d$(e)`f`\\g/start-slapd'"},
        {"/" + std::string(1011, 'r'), 0, -1,
         "INTERNAL ERROR: String handling error creating path to start-slapd. The path may be "
         "too long."},
        {"/" + std::string(500, 'r'), 1, -1,
         "INTERNAL ERROR: String handling error creating path to secure LDAP start command. The "
         "path may be too long."},
        {"/" + std::string(300, '\''), 0, -1,
         "INTERNAL ERROR: String handling error creating path to non-secure LDAP start command. "
         "The path may be too long."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.root.substr(0, 40) + " secure " + std::to_string(row.secure));
        LogCapture log;
        EXPECT_EQ(svc_start_command(row.root.c_str(), row.secure, buf, sizeof buf), row.rc);
        if (row.rc == 0) {
            EXPECT_EQ(std::string(buf), row.command);
            EXPECT_TRUE(log.texts().empty());
        } else {
            EXPECT_EQ(log.texts_at(LOG_ERR), std::vector<std::string>{row.command});
        }
    }
    // The secure command as the outer shell hands it to /bin/sh -c.
    ASSERT_EQ(svc_start_command(weird.c_str(), 1, buf, sizeof buf), 0);
    orchtest::RunResult r = orchtest::run(
        {"/bin/sh", "-c", std::string("printf '%s\\n' ") + std::string(buf).substr(11)});
    EXPECT_EQ(r.out,
              "'/x/a b'\\''c\"d$(e)`f`\\g/start-slapd' < '/x/a b'\\''c\"d$(e)`f`\\g/keypass' "
              "> /dev/null 2>&1 \n");
}

// A secure server whose root holds a blank, quotes, a command substitution
// and a backslash: its own start-slapd runs, with the keypass on its
// standard input, and nothing else runs.
TEST_F(Lifecycle, SecureStartFeedsTheKeypassToTheRightScript) {
    const std::string key = "key-3f9a1c-never-shown";
    const std::string root = root_->at("/ds/it's a \"root\" $(touch pwned) `touch pwned2` \\ here");
    const std::string seen = root_->at("/tmp/stdin.seen"), ran = root_->at("/tmp/script.ran"),
                      env = root_->at("/tmp/env.seen");
    script(root, "cat > '" + seen + "'\nenv > '" + env + "'\nprintf '%s' \"$0\" > '" + ran +
                     "'\nexec sleep 600\n");
    orchtest::write_file(root + "/keypass", key + "\n");
    make(root);
    agt_syslog_debuglevel = 9;
    LogCapture log;

    ASSERT_EQ(svc_start(table_), 0);
    ASSERT_TRUE(eventually([&] { return !orchtest::read_file(ran).empty(); }, 30));
    server_pid();
    EXPECT_EQ(orchtest::read_file(ran), root + "/start-slapd");
    EXPECT_EQ(orchtest::read_file(seen), key + "\n");
    EXPECT_FALSE(file_exists(cwd_ + "/pwned"));
    EXPECT_FALSE(file_exists(cwd_ + "/pwned2"));
    EXPECT_EQ(orchtest::read_file(env).find(key), std::string::npos);
    EXPECT_EQ(wardctl({"-l", kSvcTag}).out.find(key), std::string::npos);
    bool logged_command = false;
    for (const auto &l : log.lines()) {
        EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
        logged_command =
            logged_command ||
            l.text.rfind("Starting ORVEL server in secure mode withcommand /bin/sh -c \"", 0) == 0;
    }
    EXPECT_TRUE(logged_command);
    EXPECT_EQ(svc_stop(table_), 0);
}

// The readiness wait: a pass probes every address and port in order and
// starts again from the first after any failure.  A secure server is
// probed by connecting, and its refusals are not logged as errors.
TEST_F(Lifecycle, WaitStartsEachPassAtTheFirstAddress) {
    // 127.0.0.1 listens from the start, 127.0.0.2 only after the first
    // pass has been refused there.
    int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(first, (struct sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(getsockname(first, (struct sockaddr *)&sa, &len), 0);
    ASSERT_EQ(listen(first, 16), 0);
    const int port = ntohs(sa.sin_port);
    int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    orchtest::write_file(ds_ + "/keypass", "");
    make("", "127.0.0.1,127.0.0.2", port);
    agt_syslog_debuglevel = 9;
    LogCapture log;

    bool opened = false;
    std::jthread opener([&] {
        // The first connection at 127.0.0.1 is the first pass; its probe
        // of 127.0.0.2 follows at once.
        struct pollfd p = {first, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1)
            return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        struct sockaddr_in sb = sa;
        sb.sin_addr.s_addr = inet_addr("127.0.0.2");
        opened = bind(second, (struct sockaddr *)&sb, sizeof sb) == 0 && listen(second, 16) == 0;
    });
    EXPECT_EQ(svc_wait(table_), 0);
    opener.join();
    close(first);
    close(second);
    ASSERT_TRUE(opened);

    const std::string to = "Successfully connected to ",
                      rest = " port " + std::to_string(port) + " for secure resource ldap-rs.";
    std::vector<std::string> connected, passes;
    int probes = 0;
    for (const std::string &t : log.texts()) {
        if (t.rfind(to, 0) == 0)
            connected.push_back(t);
        if (t.rfind("Probing service, t = ", 0) == 0)
            passes.push_back(t);
        probes += t == "Performing secure probe of port " + std::to_string(port) + ".";
    }
    // Every pass but the last ended at 127.0.0.2.
    ASSERT_GE(passes.size(), 2u);
    std::vector<std::string> expected(passes.size(), to + "127.0.0.1" + rest);
    expected.push_back(to + "127.0.0.2" + rest);
    EXPECT_EQ(connected, expected);
    EXPECT_EQ(probes, (int)passes.size() * 2);
    // The time of the wait's start, in every pass.
    EXPECT_EQ(std::count(passes.begin(), passes.end(), passes[0]), (long)passes.size());
    EXPECT_TRUE(log.texts_at(LOG_ERR).empty()) << ::testing::PrintToString(log.texts_at(LOG_ERR));
}

TEST_F(Lifecycle, WaitWithoutAnAddressEndsTheProcessAsAFailure) {
    adm({"group", "create", "bare-rg", "-p", "Nodelist=" + host_});
    adm({"resource", "create", "ldap-bare", "-g", "bare-rg", "-t", "ZELT.orvel", "-x",
         "Confdir_list=" + ds_});
    // Names that cannot resolve and never become a query that leaves the
    // machine: their first label is longer than DNS allows.
    const std::string unresolvable =
        std::string(64, 'x') + ".invalid," + std::string(64, 'y') + ".invalid";
    adm({"group", "create", "nowhere-rg", "-p", "Nodelist=" + host_});
    adm({"resource", "create", "lh-n", "-g", "nowhere-rg", "-t", "ZELT.LogicalHostname", "-x",
         "HostnameList=" + unresolvable});
    adm({"resource", "create", "ldap-n", "-g", "nowhere-rg", "-t", "ZELT.orvel", "-x",
         "Confdir_list=" + ds_, "-p", "Port_list=" + std::to_string(port_) + "/tcp"});
    make();
    struct Row {
        const char *name;
        const char *resource, *group;
        bool scalable;  // the address query then fails
        int status;
    } rows[] = {
        // Nothing to probe is no readiness: no network address resource,
        {"no network address resource", "ldap-bare", "bare-rg", false, 1},
        // or one none of whose names converts to an address.
        {"no name converts", "ldap-n", "nowhere-rg", false, 1},
        // The address query itself failed: its result, -1.
        {"the query failed", "ldap-rs", "ldap-rg", true, 255},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(load(row.resource, row.group), 0);
        sp()->scalable = row.scalable ? 1 : 0;
        EXPECT_EXIT(
            {
                agt_syslog_set_sink(to_stderr);
                svc_wait(table_);
            },
            ::testing::ExitedWithCode(row.status), "No network resources found for resource.");
    }
}

TEST_F(Lifecycle, FaultMonitorStartAndStop) {
    const std::string args = root_->at("/tmp/probe.args");
    write_exe(basedir_ + "/orvel_probe", "printf '%s ' \"$@\" > '" + args + "'\nexec sleep 600\n");
    make();
    agt_syslog_debuglevel = 9;
    {
        LogCapture log;
        EXPECT_EQ(svc_fm_start(table_), 0);
        EXPECT_TRUE(log.has(LOG_DEBUG, "Calling MONITOR_START method for resource ldap-rs."));
        EXPECT_EQ(log.texts_at(LOG_INFO), std::vector<std::string>{"Started the fault monitor."});
        EXPECT_TRUE(running(kMonTag));
        EXPECT_TRUE(eventually([&] { return !orchtest::read_file(args).empty(); }, 30));
        EXPECT_EQ(orchtest::read_file(args), "-R ldap-rs -T ZELT.orvel -G ldap-rg ");
    }
    {
        LogCapture log;
        EXPECT_EQ(svc_fm_start(table_), -1);
        EXPECT_EQ(log.texts_at(LOG_ERR),
                  (std::vector<std::string>{"Fault monitor is already running.",
                                            "Failed to start fault monitor."}));
    }
    {
        LogCapture log;
        EXPECT_EQ(svc_fm_stop(table_), 0);
        EXPECT_TRUE(log.has(LOG_DEBUG, "Calling MONITOR_STOP method for resource ldap-rs."));
        EXPECT_EQ(log.texts_at(LOG_INFO), std::vector<std::string>{"Stopped the fault monitor."});
        EXPECT_FALSE(running(kMonTag));
    }
    {
        LogCapture log;
        table_->r_props->ext_props->monitor_retry_count = AGT_EXTPROP_NOT_SET;
        EXPECT_EQ(svc_fm_start(table_), -1);
        EXPECT_EQ(
            log.texts_at(LOG_ERR),
            (std::vector<std::string>{"Monitor_retry_count or Monitor_retry_interval is not set.",
                                      "Failed to start fault monitor."}));
        EXPECT_FALSE(running(kMonTag));
    }
    // The fault monitor's operations leave the resource's status alone.
    EXPECT_EQ(status().code, RMX_STATUS_UNKNOWN);
}

}  // namespace
