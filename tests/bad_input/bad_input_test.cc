// Bad command lines and bad names for every program: each is refused with a
// message, nothing is started, the store is left as it was, and nothing a
// shell would make of the input (a file X) ever appears.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "etcd_cluster.h"
#include "orch_fd.h"
#include "orch_settings.h"
#include "orch_test.h"
#include "store.h"

namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Each test works on a root of its own holding group g and resource r. SetUp records the store's
// generation and the shown text, and TearDown demands both unchanged, so a test body has to check
// only the refusal itself. A test that changes the store on purpose must take gen_before and
// show_before anew before it ends.
class BadInput : public ::testing::Test {
   protected:
    void SetUp() override {
        work = root.at("/work");
        fs::create_directories(work);
        char buf[4096] = {};
        // The working directory belongs to the whole test process, so it is saved here for
        // TearDown to restore; otherwise later tests would start inside this root.
        ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
        old_cwd = buf;
        // A shell that got hold of $(touch X) would create X here.
        ASSERT_EQ(0, chdir(work.c_str()));
        adm_ok({"init"});
        // The methods directory named here lies below the root and SetUp puts nothing in it;
        // Validated registers the directory of the real programs instead.
        adm_ok({"type", "register", ORVEL_REGISTRATION, "-b", root.at("/opt/ZELTorvel/bin")});
        adm_ok({"group", "create", "g"});
        adm_ok({"resource", "create", "r", "-g", "g", "-t", "ZELT.orvel", "-x",
                "Confdir_list=/srv/slapd-a"});
        // Taken last, so that SetUp's own writes are part of the baseline.
        gen_before = generation();
        show_before = show();
    }

    void TearDown() override {
        EXPECT_EQ(gen_before, generation()) << "the store's generation moved";
        EXPECT_EQ(show_before, show()) << "the resources changed";
        // Asked before the loop below kills what it finds, so that a leftover process fails the
        // test and still does not outlive it.
        EXPECT_TRUE(orchtest::started_under(root.path()).empty()) << "something was started";
        for (pid_t pid : orchtest::started_under(root.path()))
            kill(pid, SIGKILL);
        std::vector<std::string> made;
        // Searches the whole root and not just the working directory, as a program may have
        // changed directory before a shell made the file.
        for (const auto &e : fs::recursive_directory_iterator(root.path()))
            if (e.path().filename() == "X")
                made.push_back(e.path().string());
        // The message is evaluated only when the expectation fails, so made[0] is not read from an
        // empty list.
        EXPECT_TRUE(made.empty()) << "a shell ran the input: " << made[0];
        EXPECT_EQ(0, chdir(old_cwd.c_str()));
    }

    static std::string host() {
        char buf[256] = {};
        // The zeroed buffer and the spared last byte keep the name terminated even where
        // gethostname cuts it short without a NUL.
        gethostname(buf, sizeof buf - 1);
        return buf;
    }

    // ARGS comes by value because the program's path is put in front of it. Tests that need their
    // own environment, such as a bad ORCH_STORE, call orchtest::run themselves.
    orchtest::RunResult adm(Strings args) {
        args.insert(args.begin(), orchtest::bin("orchadm"));
        return orchtest::run(args);
    }

    void adm_ok(const Strings &args) {
        auto r = adm(args);
        // A failed ASSERT returns from this helper only: the test is marked as failed, but the
        // caller goes on with its next step.
        ASSERT_EQ(0, r.status) << args[0] << ": " << r.err;
    }

    std::string show() {
        auto r = adm({"resource", "show", "r", "--json"});
        auto g = adm({"group", "show", "g", "--json"});
        EXPECT_EQ(0, g.status) << g.err;
        // The status of the resource query goes unchecked and its error text is kept, because
        // under Validated there is no r: the baseline is then the error, and an r created by
        // mistake would change it.
        return r.out + r.err + g.out;
    }

    int64_t generation() {
        std::unique_ptr<orch::Store> s;
        std::unique_ptr<orch::Snapshot> snap;
        // Opens the store in this process rather than through orchadm, so that the check does not
        // lean on the program being tested.
        EXPECT_EQ(0, orch::Store::open(root.store(), orch::Store::Mode::Existing, &s));
        if (!s)
            return -1;
        EXPECT_EQ(0, s->snapshot(&snap));
        // A failure to open or to take a snapshot has already failed the test through EXPECT_EQ;
        // -1 only avoids using a null pointer.
        return snap ? snap->generation() : -1;
    }

    // Refused: a failure status (not a signal), nothing on stdout, and a
    // message on stderr whose first line names PROGRAM.
    // With ONE_LINE, the message is a single short line however long or
    // odd the input was.
    static void expect_refused(const orchtest::RunResult &r, const std::string &program,
                               bool one_line = false) {
        EXPECT_NE(0, r.status) << r.err;
        EXPECT_LT(r.status, 128) << "killed by a signal: " << r.err;
        EXPECT_EQ("", r.out);
        // Has to stop here when the text is empty: in the one-line check below, size() - 1 would
        // wrap round to npos and match a find that found nothing.
        ASSERT_FALSE(r.err.empty());
        std::string first = r.err.substr(0, r.err.find('\n'));
        // rfind from position 0 can match only at the start, so this is a prefix test: either
        // "orchadm: ..." or "usage: orchadm...".
        EXPECT_TRUE(first.rfind(program + ": ", 0) == 0 || first.rfind("usage: " + program, 0) == 0)
            << r.err;
        if (one_line) {
            // Holds only when the first newline is also the last character: "ab\n" has size 3 and
            // its newline at 2. Text without a newline fails, as find then returns npos.
            EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line: " << r.err;
            // Far below the 100000 bytes of the huge inputs, so a message that repeats such an
            // input whole fails here.
            EXPECT_LT(r.err.size(), 1024u) << r.err.substr(0, 200);
        }
    }

    orchtest::TempRoot root;
    std::string work, old_cwd, show_before;
    int64_t gen_before = -1;
};

// Names a shell would act on, names with blanks, and names past the limit.
Strings bad_names() {
    // 513 bytes is one more than OrchadmTakesANameAtTheLimit has accepted. 100000 bytes is far
    // past any limit here and yet below the 128 KiB that Linux allows for one argument; a longer
    // one would make exec fail before the program ran. "../g" would climb out of a directory if a
    // name were used as a path.
    return {"a;touch X",
            "$(touch X)",
            "`touch X`",
            "a'b",
            "a\"b",
            "a b",
            "a\tb",
            "a\nb",
            "",
            " ",
            "a|b",
            "a&b",
            "a>X",
            "../g",
            std::string(513, 'n'),
            std::string(100000, 'n')};
}

// WHAT labels the case in a failure's trace; ARGS leaves out the program, which each test puts in
// front.
struct Case {
    const char *what;
    Strings args;
};

TEST_F(BadInput, OrchadmRefusesBadCommandLines) {
    // Runs from plain syntax errors to well-formed lines that only the store's contents rule out,
    // such as a second g or r. The new resource is called r2 so that a clash with r cannot be the
    // reason for its refusal.
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"unknown command", {"frobnicate"}},
        {"unknown option", {"--frobnicate"}},
        {"object only", {"resource"}},
        {"unknown verb", {"resource", "frobnicate", "r"}},
        {"create without a name", {"resource", "create"}},
        {"create without a group", {"resource", "create", "r2", "-t", "ZELT.orvel"}},
        {"create without a type", {"resource", "create", "r2", "-g", "g"}},
        {"option without its value", {"resource", "create", "r2", "-g", "g", "-t"}},
        {"unknown option of create",
         {"resource", "create", "r2", "-g", "g", "-t", "ZELT.orvel", "--frobnicate"}},
        {"group create without a name", {"group", "create"}},
        {"existing group", {"group", "create", "g"}},
        {"existing resource",
         {"resource", "create", "r", "-g", "g", "-t", "ZELT.orvel", "-x",
          "Confdir_list=/srv/slapd-a"}},
        {"unknown group", {"resource", "create", "r2", "-g", "nog", "-t", "ZELT.orvel"}},
        {"unknown type", {"resource", "create", "r2", "-g", "g", "-t", "ZELT.none"}},
        {"set on an unknown resource", {"resource", "set", "nor", "-p", "Retry_count=3"}},
        {"property without =", {"resource", "set", "r", "-p", "Retry_count"}},
        {"unknown property", {"resource", "set", "r", "-p", "Frobnicate=1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One line is not demanded here, since a refusal may also print a usage text.
        expect_refused(adm(c.args), "orchadm");
    }
}

TEST_F(BadInput, OrchadmRefusesBadNames) {
    for (const std::string &name : bad_names()) {
        // Cut to 40 bytes so that the huge names do not flood the trace.
        SCOPED_TRACE("name: " + name.substr(0, 40));
        expect_refused(adm({"group", "create", name}), "orchadm", true);
        expect_refused(adm({"resource", "create", name, "-g", "g", "-t", "ZELT.orvel", "-x",
                            "Confdir_list=/srv/slapd-b"}),
                       "orchadm", true);
        // r2 is new and its other arguments are good, so the group's name is the one thing wrong.
        expect_refused(adm({"resource", "create", "r2", "-g", name, "-t", "ZELT.orvel", "-x",
                            "Confdir_list=/srv/slapd-b"}),
                       "orchadm", true);
        expect_refused(adm({"loglevel", name, "1"}), "orchadm", true);
    }
}

TEST_F(BadInput, OrchadmRefusesBadPropertyValues) {
    // A hundred thousand nines fit no integer type, so a parser that let the value wrap round or
    // cut it short could take it for a good number.
    const std::vector<Case> cases = {
        {"empty number", {"resource", "set", "r", "-p", "Retry_count="}},
        {"huge number", {"resource", "set", "r", "-p", "Retry_count=" + std::string(100000, '9')}},
        {"not a number", {"resource", "set", "r", "-p", "Retry_count=$(touch X)"}},
        {"huge property name", {"resource", "set", "r", "-p", std::string(100000, 'p') + "=1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(adm(c.args), "orchadm");
    }
}

// A refused value is quoted in the message on one short line, however
// long it was or whatever it held.
TEST_F(BadInput, OrchadmQuotesARefusedValueOnOneShortLine) {
    // Digits alone, so that as a number it can fail only by its size and not by a stray character.
    const std::string huge(100000, '1');
    // Covers integers given with -p and with -x, a boolean and a choice. The values with a newline
    // would split the message in two if they were repeated raw.
    const std::vector<Case> cases = {
        {"huge integer", {"resource", "set", "r", "-p", "Retry_count=" + huge}},
        {"huge extension integer", {"resource", "set", "r", "-x", "Monitor_retry_count=" + huge}},
        {"integer with a newline", {"resource", "set", "r", "-p", "Retry_count=1\n2"}},
        {"huge boolean", {"group", "set", "g", "-p", "Failback=" + huge}},
        {"huge choice", {"resource", "set", "r", "-p", "Failover_mode=" + huge}},
        {"choice with a newline", {"resource", "set", "r", "-p", "Failover_mode=NONE\nX"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(adm(c.args), "orchadm", true);
    }
}

// A name of exactly the limit is taken; one byte more is refused (in
// OrchadmRefusesBadNames).
TEST_F(BadInput, OrchadmTakesANameAtTheLimit) {
    const std::string name(512, 'n');
    // The same 512 bytes serve as a group and then as a resource in it, so the limit is tried for
    // both kinds of name.
    adm_ok({"group", "create", name});
    adm_ok({"resource", "create", name, "-g", name, "-t", "ZELT.orvel", "-x",
            "Confdir_list=/srv/slapd-b"});
    auto r = adm({"resource", "show", name, "--json"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(name));
    // This test changes the store on purpose, so TearDown needs a new baseline: the two creations
    // moved the generation, while show() looks only at r and g.
    gen_before = generation();
    show_before = show();
}

// A store named wrongly, in ORCH_STORE or with --store, is refused on one
// line that says what is wrong with it; nothing is made, the node's store
// file included.
TEST_F(BadInput, OrchadmRefusesAMalformedStore) {
    struct Store {
        std::string store;
        // A piece of the expected message, which ties each refusal to its own cause; any other
        // failure would not do.
        const char *why;
    };
    // The rows with a newline and with excess length expect the words of orch_store_check; the
    // others need the URL itself taken apart. 65536 is one past the highest port, and the trailing
    // comma leaves an empty second endpoint.
    const std::vector<Store> stores = {
        {"etcd://", "no HOST:PORT"},
        {"etcd:///c", "no HOST:PORT"},
        {"etcd://127.0.0.1", "is not HOST:PORT"},
        {"etcd://:2379", "is not HOST:PORT"},
        {"etcd://127.0.0.1:", "is not HOST:PORT"},
        {"etcd://127.0.0.1:0", "is not a port"},
        {"etcd://127.0.0.1:65536", "is not a port"},
        {"etcd://127.0.0.1:2379junk", "is not a port"},
        {"etcd://127.0.0.1:2379,", "is not HOST:PORT"},
        {"etcd://127.0.0.1:2379/", "an empty cluster name"},
        {"etcd://127.0.0.1:2379/a b", "the cluster name may hold"},
        {"etcd://127.0.0.1:2379/c/extra", "the cluster name may hold"},
        {"etcd://127.0.0.1:2379/$(touch X)", "the cluster name may hold"},
        {"etcd://127.0.0.1:2379/c\ntouch X", "holds a control character"},
        {"etcd://h:1/" + std::string(100000, 'c'), "is longer than 1024 bytes"},
    };
    for (const Store &st : stores) {
        SCOPED_TRACE(st.store.substr(0, 60));
        // The same bad store must stop commands that only look as well as those that would write,
        // init included.
        for (const Strings &args : {Strings{"status"}, Strings{"node", "list"},
                                    Strings{"group", "create", "g2"}, Strings{"init"}}) {
            Strings argv = {orchtest::bin("orchadm")};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = orchtest::run(argv, {"ORCH_STORE=" + st.store});
            expect_refused(r, "orchadm", true);
            EXPECT_NE(std::string::npos, r.err.find(st.why)) << r.err;
        }
        // Here the bad store comes as an option while the environment names none. node add is
        // tried both for another node and for this machine's own name.
        for (const Strings &args : {Strings{"init", "--store", st.store},
                                    Strings{"node", "add", "n2", "--store", st.store},
                                    Strings{"node", "add", host(), "--store", st.store}}) {
            auto r = adm(args);
            expect_refused(r, "orchadm", true);
            EXPECT_NE(std::string::npos, r.err.find(st.why)) << r.err;
        }
        // A malformed name kept in this file would be picked up by each later program of the node
        // that runs without ORCH_STORE.
        EXPECT_FALSE(fs::exists(root.at(ORCH_STORE_FILE)));
    }
    // "ccr.db" is neither empty, too long nor holding control characters, so it gets as far as the
    // last rule of orch_store_check and fails there.
    auto r = adm({"init", "--store", "ccr.db"});
    expect_refused(r, "orchadm", true);
    EXPECT_NE(std::string::npos, r.err.find("neither an etcd:// URL nor an absolute path"))
        << r.err;
    EXPECT_FALSE(fs::exists(root.at(ORCH_STORE_FILE)));
}

// An etcd store that does not answer: nothing listens on its port, or a
// listener takes connections and never answers.  The command gives up with
// one line once the client's limit of 2 s per request and endpoint has
// passed, well before clockcap's, and leaves nothing behind.
TEST_F(BadInput, OrchadmGivesUpOnAnEtcdStoreThatDoesNotAnswer) {
    // The argument chooses between a port where nothing listens (false) and a listener that never
    // answers (true).
    orchtest::DeadPort refused(false), hung(true), hung2(true);
    // Without all three ports the cases would be testing something else, so the test ends here.
    ASSERT_TRUE(refused.port && hung.port && hung2.port);
    struct Case {
        const char *what;
        std::string url;
        // Scales the time allowed below, since the client's limit counts per endpoint.
        int endpoints;
        std::vector<Strings> commands;
    };
    auto all = [](const std::string &url) {
        return std::vector<Strings>{Strings{"status"}, Strings{"init", "--store", url},
                                    Strings{"node", "add", host(), "--store", url}};
    };
    std::string one = "etcd://" + hung.endpoint() + "/c",
                two = "etcd://" + hung.endpoint() + "," + hung2.endpoint() + "/c";
    // A command against a silent listener waits out the client's limit, so those rows run fewer
    // commands than the row whose connection is refused.
    const Case cases[] = {
        {"nothing listens", "etcd://" + refused.endpoint() + "/c", 1,
         all("etcd://" + refused.endpoint() + "/c")},
        {"no answer", one, 1, {{"status"}, {"init", "--store", one}}},
        {"no answer from either", two, 2, {{"status"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // 2 s per endpoint, and a margin for a busy machine.
        std::string limit = std::to_string(2 * c.endpoints + 5);
        // The limit comes to 7 s for one endpoint and 9 s for two.
        for (const Strings &args : c.commands) {
            SCOPED_TRACE(args[0]);
            // clockcap wraps orchadm so that a command that hangs ends as a failed check and does
            // not block the whole test run.
            Strings argv = {orchtest::bin("clockcap"), "-t", limit, orchtest::bin("orchadm")};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = orchtest::run(argv, {"ORCH_STORE=" + c.url});
            // 99 is the status that tells clockcap's own time-out apart from a refusal by orchadm.
            EXPECT_NE(99, r.status) << "still waiting after " << limit << " s";
            expect_refused(r, "orchadm", true);
            std::string endpoints = c.url.substr(7, c.url.rfind('/') - 7);
            EXPECT_NE(std::string::npos,
                      r.err.find("cannot reach the cluster store on etcd at " + endpoints))
                << r.err;
            // init --store and node add --store must not record a store that they could not reach.
            EXPECT_FALSE(fs::exists(root.at(ORCH_STORE_FILE)));
        }
    }
}

TEST_F(BadInput, WardctlRefusesBadCommandLines) {
    // The rows with a command name /bin/true, which exits 0: if wardctl ran it in spite of the bad
    // line and passed its status on, the check for a failure status would catch that. "../t" would
    // lead out of a directory if a tag became part of a file name.
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"unknown option", {"-z"}},
        {"tag missing", {"-c"}},
        {"command missing", {"-c", "t"}},
        {"two modes", {"-c", "t", "-q", "u", "/bin/true"}},
        {"query without tag", {"-q"}},
        {"stop without tag", {"-s"}},
        {"kill without signal", {"-k", "t"}},
        {"stray operand", {"-q", "t", "extra"}},
        {"retries not a number", {"-c", "t", "-n", "$(touch X)", "/bin/true"}},
        {"period not a number", {"-c", "t", "-t", "`touch X`", "/bin/true"}},
        {"huge retries", {"-c", "t", "-n", std::string(100000, '9'), "/bin/true"}},
        {"empty tag", {"-q", ""}},
        {"tag with a slash", {"-q", "../t"}},
        {"tag with a newline", {"-c", "a\nb", "/bin/true"}},
        {"tag past the limit", {"-c", std::string(1024, 't'), "/bin/true"}},
        {"huge tag", {"-s", std::string(100000, 't')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the cases are const and the program's path has to go in front.
        Strings argv = c.args;
        argv.insert(argv.begin(), orchtest::bin("wardctl"));
        expect_refused(orchtest::run(argv), "wardctl");
    }
}

TEST_F(BadInput, ClockcapRefusesBadCommandLines) {
    // /bin/true succeeds at once, so a clockcap that took a bad limit for a number and ran the
    // program would exit 0 and fail the check. An empty limit must be refused as well, not read as
    // zero.
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"no limit", {"/bin/true"}},
        {"limit without value", {"-t"}},
        {"no program", {"-t", "5"}},
        {"limit not a number", {"-t", "$(touch X)", "/bin/true"}},
        {"limit empty", {"-t", "", "/bin/true"}},
        {"limit huge", {"-t", std::string(100000, '9'), "/bin/true"}},
        {"unknown signal", {"-t", "5", "-k", "`touch X`", "/bin/true"}},
        {"unknown option", {"-z", "-t", "5", "/bin/true"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Strings argv = c.args;
        argv.insert(argv.begin(), orchtest::bin("clockcap"));
        expect_refused(orchtest::run(argv), "clockcap");
    }
}

TEST_F(BadInput, OrchdRefusesBadCommandLines) {
    const std::vector<Case> cases = {
        {"unknown long option", {"--frobnicate"}},
        {"unknown option", {"-z"}},
        {"huge option", {"-" + std::string(100000, 'z')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Strings argv = c.args;
        argv.insert(argv.begin(), orchtest::bin("orchd"));
        auto r = orchtest::run(argv);
        // orchd is held to one exact status for a bad command line, so expect_refused is not used;
        // standard output and the start of the message go unchecked.
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_FALSE(r.err.empty());
        // The huge option is one dash and 100000 letters, which must not come back whole in the
        // message or set off one complaint per letter.
        EXPECT_LT(r.err.size(), 1024u);
    }
}

// The method programs take -R resource -T type -G group and exit 1 on a
// short or unknown command line.  STOP methods succeed for a resource that
// is not there (there is nothing to stop), the others refuse it.  The
// probe's failure status is 255.
struct Method {
    const char *program;
    // False lets the program succeed on a resource or group it does not know; it has no bearing on
    // malformed command lines.
    bool refuses_unknown;
};
// Only hafoip_stop and mountguard_stop may succeed for an unknown resource; orvel_svc_stop is held
// to refusing it.
const std::vector<Method> kMethods = {
    {"orvel_svc_start", true},     {"orvel_svc_stop", true},      {"orvel_validate", true},
    {"orvel_update", true},        {"orvel_monitor_start", true}, {"orvel_monitor_stop", true},
    {"orvel_monitor_check", true}, {"orvel_probe", true},         {"hafoip_start", true},
    {"hafoip_stop", false},        {"hafoip_validate", true},     {"mountguard_start", true},
    {"mountguard_stop", false},    {"mountguard_validate", true},
};

void expect_failed(const orchtest::RunResult &r, const std::string &program) {
    // An exact status, so that a crash or an end by a signal does not count as a refusal.
    int want = program == "orvel_probe" ? 255 : 1;
    EXPECT_EQ(want, r.status) << r.err;
}

orchtest::RunResult method(const std::string &program, Strings args) {
    args.insert(args.begin(), orchtest::bin(program));
    return orchtest::run(args);
}

TEST_F(BadInput, MethodsRefuseBadCommandLines) {
    // The second row ends in a -G without its group, and the last two start with a complete set of
    // options, so only what follows can be wrong.
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"too few", {"-R", "r", "-T", "ZELT.orvel", "-G"}},
        {"option without value", {"-R", "r", "-T", "ZELT.orvel", "-G", "g", "-x"}},
        {"unknown option", {"-R", "r", "-T", "ZELT.orvel", "-G", "g", "-Q", "x"}},
    };
    // All 14 programs meet all 4 lines, 56 runs. The stop methods must fail here too, as
    // refuses_unknown is not consulted.
    for (const Method &m : kMethods) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(m.program) + ": " + c.what);
            expect_failed(method(m.program, c.args), m.program);
        }
    }
}

TEST_F(BadInput, MethodsRefuseBadNames) {
    // 14 programs, 16 names and 2 places for the name make 448 runs.
    for (const Method &m : kMethods) {
        for (const std::string &name : bad_names()) {
            SCOPED_TRACE(std::string(m.program) + ": " + name.substr(0, 40));
            // The bad name stands once for the resource and once for the group, with a good one in
            // the other place, so that neither check can hide behind the other.
            for (const Strings &args : {Strings{"-R", name, "-T", "ZELT.orvel", "-G", "g"},
                                        Strings{"-R", "r", "-T", "ZELT.orvel", "-G", name}}) {
                auto r = method(m.program, args);
                if (m.refuses_unknown)
                    expect_failed(r, m.program);
                else
                    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
            }
        }
    }
}

// VALIDATE given a configuration directory a shell would expand, an empty
// one and a huge one refuses it without running anything.
TEST_F(BadInput, ValidateRefusesBadConfdirList) {
    const Strings values = {"/srv/$(touch X)", "$(touch X)", "/srv/`touch X`",
                            "/srv/a;touch X",  "'/srv/a'",   "/srv/a b",
                            "/srv/a\ntouch X", "",           "/srv/" + std::string(100000, 'c')};
    for (const std::string &v : values) {
        SCOPED_TRACE("Confdir_list=" + v.substr(0, 40));
        // Both operation flags are tried on the same value, so that neither way into VALIDATE
        // skips the check.
        for (const char *op : {"-c", "-u"}) {
            auto r = method("orvel_validate", {"-R", "r", "-T", "ZELT.orvel", "-G", "g", op, "-x",
                                               "Confdir_list=" + v});
            // VALIDATE's failure status is 255.
            EXPECT_EQ(255, r.status) << r.err;
        }
    }
}

// With the type's methods installed, orchadm runs VALIDATE on a new
// resource: a configuration directory a shell would expand is refused
// there, and nothing is stored.
class Validated : public BadInput {
   protected:
    // Replaces BadInput's SetUp without calling it, as that one registers another methods
    // directory and creates r. TearDown is inherited, so all it compares must be set here as well:
    // old_cwd, gen_before and show_before.
    void SetUp() override {
        work = root.at("/work");
        fs::create_directories(work);
        char buf[4096] = {};
        ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
        old_cwd = buf;
        ASSERT_EQ(0, chdir(work.c_str()));
        adm_ok({"init"});
        // The directory of the built programs, where orchadm finds the type's real VALIDATE
        // method.
        adm_ok({"type", "register", ORVEL_REGISTRATION, "-b", orchtest::bindir()});
        adm_ok({"group", "create", "g"});
        gen_before = generation();
        // There is no r yet, so this holds the error of the resource query; a create that stored r
        // in spite of the refusal would change it.
        show_before = show();
    }
};

TEST_F(Validated, OrchadmRefusesAConfdirListAShellWouldExpand) {
    const Strings values = {"/srv/$(touch X)", "$(touch X)",
                            "/srv/`touch X`",  "/srv/a;touch X",
                            "/srv/a\ntouch X", "/srv/" + std::string(100000, 'c')};
    for (const std::string &v : values) {
        SCOPED_TRACE("Confdir_list=" + v.substr(0, 40));
        // The name, group and type are all good, so the directory is the one thing left to refuse.
        auto r = adm(
            {"resource", "create", "r", "-g", "g", "-t", "ZELT.orvel", "-x", "Confdir_list=" + v});
        EXPECT_EQ(1, r.status) << r.err;
        // Status 1 alone could come from other failures of orchadm; the word ties it to a refusal.
        EXPECT_NE(std::string::npos, r.err.find("refused")) << r.err.substr(0, 300);
    }
}

// The process monitor's action program reads no configuration: a command
// line that is not EVENT TAG is let pass (status 0) without a crash.
TEST_F(BadInput, WardActionIgnoresBadCommandLines) {
    // "g,r,0.svc" shows the shape of a tag: a group, a resource and a numbered suffix, split by
    // commas. The row with shell words keeps that shape, so its parts can get further into the
    // program than those of a plainly broken tag.
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"one word", {"died"}},
        {"three words", {"died", "g,r,0.svc", "extra"}},
        {"tag without group", {"died", "$(touch X)"}},
        {"tag with shell words", {"died", "`touch X`,a;touch X,0.svc"}},
        {"huge tag", {"died", std::string(100000, 't')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A crash would show as another status. That no file X appeared and nothing was started is
        // left to TearDown.
        EXPECT_EQ(0, method("orvel_ward_action", c.args).status);
    }
}

}  // namespace
