// orchadm as an administrator runs it, against a real store in a private
// node directory; what it stored is read back through librmx.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "etcd_cluster.h"
#include "orch_settings.h"
#include "orch_test.h"
#include "rmx.h"
#include "store.h"
#include "store_lock.h"

namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

const char kBareType[] = R"({
  "resource_type": "T.bare",
  "RT_basedir": "/opt/bare",
  "methods": {"START": "s", "STOP": "t"}
})";

// The fixtures ask backend() for one of these and choose the store's address, the skip rule and
// some expected messages by it.
enum class Backend { Sqlite, Etcd };

// The test program's etcd cluster, started on first use and shared by
// every case on etcd (each with a cluster name of its own); null, with a
// failure, when it did not start.
orchtest::EtcdCluster *shared_etcd() {
    return orchtest::EtcdCluster::shared();
}

// A node directory of its own whose store is an SQLite file; the cases
// of Adm run on an etcd cluster as well.
class Local : public ::testing::Test {
   protected:
    // Leaves the test with a store address in ORCH_STORE but no cluster behind it: a test that
    // needs one runs init itself, and the tests of commands before init rely on that. The name
    // buffer is zeroed and one byte is held back, so host ends properly even if gethostname fills
    // it.
    void SetUp() override {
        if (backend() == Backend::Etcd && !orchtest::EtcdCluster::installed())
            GTEST_SKIP() << "etcd is not installed (scripts/deps.sh installs etcd-server)";
        char buf[256] = {};
        ASSERT_EQ(0, gethostname(buf, sizeof buf - 1));
        host = buf;
        use_store(another_store(root.store()));
    }

    // Virtual because SetUp and another_store are written once here and must follow the derived
    // fixture: Adm overrides it with the test's parameter, and plain Local tests stay on SQLite.
    virtual Backend backend() const { return Backend::Sqlite; }

    // A store that no one made yet: SQLITE_PATH, or on etcd a cluster of a
    // new name.
    std::string another_store(const std::string &sqlite_path) {
        if (backend() == Backend::Sqlite)
            return sqlite_path;
        // The count is shared by all tests of the process, and the process id is part of the name,
        // so two calls get names such as adm4711-1 and adm4711-2 and do not see each other's keys,
        // although the etcd servers are shared.
        static int count = 0;
        // When etcd did not start, the pointer is null and the failure is recorded already. An
        // address is still returned, so that the caller goes on to a command that fails and not to
        // a null pointer.
        orchtest::EtcdCluster *etcd = shared_etcd();
        if (!etcd)
            return "etcd://127.0.0.1:1/none";
        return etcd->url("adm" + std::to_string(getpid()) + "-" + std::to_string(++count));
    }

    // STORE becomes ORCH_STORE for this process and what it runs.
    void use_store(const std::string &s) {
        store = s;
        // The variable is inherited by the programs that the test runs, but librmx in this process
        // needs the reload to take up the new value. Without it, the rmx_ calls of a test could
        // look at the store of an earlier setting.
        setenv("ORCH_STORE", s.c_str(), 1);
        orch_settings_reload();
    }

    // Notes (a VALIDATE program that is not installed yet) are not errors;
    // they are taken out of stderr and kept in notes.
    orchtest::RunResult adm(std::vector<std::string> args, std::vector<std::string> env = {}) {
        // The arguments are the words after orchadm; the program's path is put in front here.
        // Entries in env are for this one run, and an entry ORCH_STORE= with nothing after it is
        // how tests make a command look for the store file.
        args.insert(args.begin(), orchtest::bin("orchadm"));
        return keep_notes(orchtest::run(args, env));
    }

    // orchadm on another machine: a node directory DIR of its own, a host
    // name of its own (a UTS namespace, as root), and no ORCH_STORE.
    orchtest::RunResult adm_on(const std::string &node, const std::string &dir,
                               std::vector<std::string> args) {
        args.insert(args.begin(),
                    {orchtest::bin("orchtest_onnode"), node, orchtest::bin("orchadm")});
        // ORCH_STORE is emptied here because the child would otherwise inherit the one that
        // use_store set, and the other machine would find the cluster without a store file of its
        // own.
        return keep_notes(orchtest::run(args, {"ORCH_ROOT=" + dir, "ORCH_STORE="}));
    }

    // Splits stderr into notes and the rest, a line at a time: "orchadm: note: a" goes to notes,
    // "orchadm: b" stays in r.err. A last line without a newline is kept as it is. notes is
    // cleared first, so it holds what the latest command said and nothing older.
    orchtest::RunResult keep_notes(orchtest::RunResult r) {
        std::string kept;
        notes.clear();
        size_t pos = 0;
        while (pos < r.err.size()) {
            size_t nl = r.err.find('\n', pos);
            size_t end = nl == std::string::npos ? r.err.size() : nl + 1;
            std::string line = r.err.substr(pos, end - pos);
            (line.rfind("orchadm: note: ", 0) == 0 ? notes : kept) += line;
            pos = end;
        }
        r.err = kept;
        return r;
    }

    // Demands status 0 and a stderr that is empty once the notes are out. A failed ASSERT returns
    // from this helper alone, so the calling test is marked failed but runs on.
    void ok(std::vector<std::string> args) {
        auto r = adm(args);
        ASSERT_EQ(0, r.status) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": "
                               << r.err;
        EXPECT_EQ("", r.err);
    }

    // Adds --json itself, so callers pass the bare command. A fatal ASSERT cannot be used in a
    // function that returns a value, hence EXPECT; output that is no JSON makes json::parse throw,
    // which fails the test.
    json show(std::vector<std::string> args) {
        args.push_back("--json");
        auto r = adm(args);
        EXPECT_EQ(0, r.status) << r.err;
        return json::parse(r.out);
    }

    // One line "orchadm: ..." on stderr with WHAT in it, nothing on stdout.
    static void expect_error(const orchtest::RunResult &r, int status, const std::string &what) {
        EXPECT_EQ(status, r.status) << r.err;
        EXPECT_EQ(0u, r.err.rfind("orchadm: ", 0)) << r.err;
        // The first newline must be the last byte, which proves there is exactly one line:
        // "orchadm: x" and its newline are 11 bytes, with the newline at index 10. Callers with no
        // particular reason to look for pass an empty text, which is found in any message.
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line: " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(what)) << r.err;
        EXPECT_EQ("", r.out);
    }

    // Opens the store directly, past orchadm, to read or write records that its commands do not
    // reach. Existing mode asks for a store that is there already, and the result is null after a
    // failure, so callers test it.
    std::unique_ptr<orch::Store> open_store() {
        std::unique_ptr<orch::Store> s;
        EXPECT_EQ(0, orch::Store::open(store, orch::Store::Mode::Existing, &s))
            << orch::store_error();
        return s;
    }

    // The counter that shows whether a command wrote: tests take it before and after, and expect
    // the same number after a refusal or a change to the same value, and one more after one
    // change. It returns -1 when the store or its snapshot cannot be had.
    int64_t generation(const std::string &at = "") {
        std::unique_ptr<orch::Store> s;
        EXPECT_EQ(0, orch::Store::open(at.empty() ? store : at, orch::Store::Mode::Existing, &s))
            << orch::store_error();
        std::unique_ptr<orch::Snapshot> snap;
        if (!s)
            return -1;
        EXPECT_EQ(0, s->snapshot(&snap));
        return snap ? snap->generation() : -1;
    }

    // Writes a registration or another input under the node's own /tmp and returns its path. A
    // name used again is overwritten, which the table of broken registrations does for each row.
    std::string file(const std::string &name, const std::string &text) {
        std::string p = root.at("/tmp/" + name);
        orchtest::write_file(p, text);
        return p;
    }

    orchtest::TempRoot root;
    std::string store;  // ORCH_STORE
    std::string host;
    std::string notes;  // of the last command
};

// The cases that run on both stores: the same commands, the same answers.
class Adm : public Local, public ::testing::WithParamInterface<Backend> {
   protected:
    // SetUp calls this through Local, so the parameter decides which store the test gets before
    // its body begins.
    Backend backend() const override { return GetParam(); }
};

// Runs a parameterised suite once per backend and names the runs sqlite and etcd. A suite needs an
// instantiation of its own: the one for Adm does not cover the fixtures derived from it.
#define ON_BOTH_STORES(suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(Backend::Sqlite, Backend::Etcd), \
                             [](const ::testing::TestParamInfo<Backend> &i) {                    \
                                 return i.param == Backend::Etcd ? "etcd" : "sqlite";            \
                             })

// A cluster with the directory server type, a bare type, a group and one
// directory server resource in it.
class Configured : public Adm {
   protected:
    // The order follows what orchadm demands: a cluster before types and groups, and the group and
    // type before the resource. Tests of this fixture count on exactly one group g with one
    // resource r, on a cluster whose single node is this host.
    void SetUp() override {
        Adm::SetUp();
        ok({"init"});
        // With -b the base directory lies inside the test's root, where no agent program is
        // installed. VALIDATE then cannot run and orchadm says so in a note, which ok() lets pass.
        ok({"type", "register", ORVEL_REGISTRATION, "-b", root.at("/opt/ZELTorvel/bin")});
        ok({"type", "register", file("bare.json", kBareType)});
        ok({"group", "create", "g"});
        // Confdir_list is given because this type demands it at creation; a case among the refused
        // changes leaves it out and is turned away.
        ok({"resource", "create", "r", "-g", "g", "-t", "ZELT.orvel", "-x",
            "Confdir_list=/srv/slapd-a"});
    }
};

// ---- init and nodes ----

TEST_P(Adm, InitCreatesTheStoreAndRegistersThisHostOnce) {
    // The path lies in directories that do not exist yet, so on SQLite init has to make them along
    // with the file. The store is given through env for these runs only, and the fixture's own
    // store stays untouched until the plain init below.
    std::string elsewhere = another_store(root.at("/elsewhere/deep/ccr.db"));
    std::vector<std::string> env = {"ORCH_STORE=" + elsewhere};
    auto r = adm({"init", "-c", "blue"}, env);
    ASSERT_EQ(0, r.status) << r.err;
    if (backend() == Backend::Sqlite) {
        EXPECT_TRUE(std::filesystem::exists(elsewhere));
    }
    r = adm({"node", "list", "--json"}, env);
    ASSERT_EQ(0, r.status) << r.err;
    json nodes = json::parse(r.out);
    ASSERT_EQ(1u, nodes.size());
    EXPECT_EQ(1, nodes[0]["id"]);
    EXPECT_EQ(host, nodes[0]["name"]);
    EXPECT_EQ(false, nodes[0]["in_cluster"]) << "no heartbeat before orchd runs";

    ok({"init"});
    // Taken after the first init, so that the number covers the creation; neither the repeated
    // init nor the refused one with another cluster name may move it.
    int64_t gen = generation();
    ok({"init"});
    EXPECT_EQ(gen, generation()) << "a second init changes nothing";
    expect_error(adm({"init", "-c", "other"}), 1, "called cluster");
    EXPECT_EQ(gen, generation());

    // Reads the name back through librmx. The init without -c gave the default name, and the
    // refused "other" must not have replaced it.
    rmx_handle_t *c = nullptr;
    ASSERT_EQ(0, rmx_cluster_open(&c));
    char *name = nullptr;
    ASSERT_EQ(0, rmx_cluster_get(c, "Cluster_name", &name));
    EXPECT_STREQ("cluster", name);
    rmx_cluster_close(c);
}

TEST_P(Adm, CommandsBeforeInitSaySo) {
    if (backend() == Backend::Sqlite) {
        expect_error(adm({"node", "list"}), 1, "no cluster store at " + root.store());
        expect_error(adm({"type", "list", "--json"}), 1, "no cluster store at " + root.store());
        expect_error(adm({"group", "create", "g"}), 1, "orchadm init");
        return;
    }
    // On etcd the cluster's name is the last part of the address, after the final slash, and the
    // message must name it. There is no file path to report, so this branch expects other words
    // than the SQLite one.
    std::string name = store.substr(store.rfind('/') + 1);
    for (const Strings &args :
         {Strings{"node", "list"}, Strings{"type", "list"}, Strings{"group", "create", "g"},
          Strings{"status"}, Strings{"cluster", "show"}})
        expect_error(adm(args), 1, "no cluster " + name + " in etcd at ");
}

// The node's /tmp, where the fault monitors bind their sockets, is made with
// the mode of /tmp whatever the umask; one that is there is left alone.
TEST_F(Local, InitMakesTheNodesTmpWithTheModeOfTmp) {
    std::string tmp = root.at("/tmp");
    // The initialiser sets a mask and keeps the old one, and the destructor puts it back, even
    // when an ASSERT leaves the test early. The mask belongs to the whole process, so a changed
    // one would follow into later tests.
    struct Umask {
        mode_t old = umask(022);
        ~Umask() { umask(old); }
    } keep;
    for (mode_t mask : {022, 077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // The directory must go before each round, because init leaves an existing one alone and
        // the second mask would then test nothing. With mask 077 a plain mkdir would give 0700, so
        // 01777 shows that the mode is set apart from the umask.
        std::filesystem::remove_all(tmp);
        umask(mask);
        ok({"init"});
        struct stat st;
        ASSERT_EQ(0, stat(tmp.c_str(), &st)) << tmp;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(01777u, st.st_mode & 07777);
    }
    ASSERT_EQ(0, chmod(tmp.c_str(), 0750));
    ok({"init"});
    struct stat st;
    ASSERT_EQ(0, stat(tmp.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777) << "an existing directory is the administrator's";

    // A file in the place of the directory: init must report that it cannot make the directory,
    // and not take the path as done because something is there.
    std::filesystem::remove_all(tmp);
    orchtest::write_file(tmp, "");
    expect_error(adm({"init"}), 1, "cannot create " + tmp + ": Not a directory");
}

TEST_P(Adm, NodeAddTakesTheSmallestFreeIdUnlessGivenOne) {
    // The host takes id 1 and n5 asks for 5. The next two get the smallest free numbers, 2 and 3,
    // not 6 and 7, and the list comes out in the order of the ids although n5 was added first.
    ok({"init"});
    ok({"node", "add", "n5", "-i", "5"});
    ok({"node", "add", "n2"});
    ok({"node", "add", "n3"});
    json nodes = show({"node", "list"});
    std::vector<std::pair<int, std::string>> got;
    for (const auto &n : nodes)
        got.emplace_back(n["id"], n["name"]);
    EXPECT_EQ(
        (std::vector<std::pair<int, std::string>>{{1, host}, {2, "n2"}, {3, "n3"}, {5, "n5"}}),
        got);
    auto text = adm({"node", "list"});
    EXPECT_NE(std::string::npos, text.out.find("n5")) << text.out;

    int64_t gen = generation();
    // N2 against n2 shows that node names are compared without regard to case. The last line of
    // this group ends with status 2, for a command that is malformed, where the others end with 1,
    // for one that is understood and refused.
    expect_error(adm({"node", "add", "N2"}), 1, "node n2 exists");
    expect_error(adm({"node", "add", "n9", "-i", "3"}), 1, "taken by n3");
    expect_error(adm({"node", "add", "n9", "-i", "0"}), 1, "not a positive integer");
    expect_error(adm({"node", "add", "bad/name"}), 1, "invalid node name");
    expect_error(adm({"node", "add"}), 2, "usage: orchadm node add");
    EXPECT_EQ(gen, generation());
}

// ---- the store, as a node finds it ----

// init --store records the store in the node's store file (written whole,
// mode 0644 whatever the umask), and every command of the node then finds
// it without ORCH_STORE; ORCH_STORE, when set, still names the store.
TEST_P(Adm, InitWithStoreRecordsItForEveryProgramOfTheNode) {
    // This store is a different one from the fixture's, which stays without a cluster. So a
    // command that succeeds below must have found the address in the store file, and one that
    // reports no cluster must have followed ORCH_STORE.
    std::string made = another_store(root.at("/shared/ccr.db"));
    const Strings unset = {"ORCH_STORE="};
    orchtest::RunResult r;
    {
        // The block limits the strict mask to the one init. With 077 in force, a file or directory
        // made in the ordinary way would be closed to other users, so the modes 0644 and 0755
        // checked below must have been set on purpose.
        struct Umask {
            mode_t old = umask(077);
            ~Umask() { umask(old); }
        } keep;
        r = adm({"init", "--store", made, "-c", "blue"}, unset);
    }
    ASSERT_EQ(0, r.status) << r.err;
    std::string path = root.at("/etc/orch/store");
    EXPECT_EQ(made + "\n", orchtest::read_file(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    ASSERT_EQ(0, stat(root.at("/etc/orch").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "every user's programs read the file";
    // Lists the whole directory, since a file written whole by way of a temporary one could leave
    // that behind under a name the test does not know.
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(root.at("/etc/orch")))
        left.push_back(e.path().filename());
    EXPECT_EQ(Strings{"store"}, left) << "no temporary file stays";

    r = adm({"cluster", "show", "--json"}, unset);
    ASSERT_EQ(0, r.status) << r.err;
    json c = json::parse(r.out);
    EXPECT_EQ(made, c["store"]);
    EXPECT_EQ("blue", c["properties"]["Cluster_name"]);
    EXPECT_EQ(0, adm({"group", "create", "g"}, unset).status);
    r = adm({"node", "list", "--json"}, unset);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(host, json::parse(r.out)[0]["name"]);

    // The agent's programs read it too, through librmx.
    setenv("ORCH_STORE", "", 1);
    // The empty variable makes this process look for the store file, as an agent program would.
    // use_store must come after these checks, to put ORCH_STORE back for the commands that follow.
    orch_settings_reload();
    EXPECT_EQ(made, orch_store());
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(0, rmx_resourcegroup_open("g", &h));
    rmx_resourcegroup_close(h);
    use_store(store);

    // ORCH_STORE comes first: the fixture's store, which no one made.
    expect_error(adm({"group", "show", "g"}), 1, "no cluster");
    // The generation is read from the recorded store by name, because the default would be the
    // fixture's, where no cluster exists.
    int64_t gen = generation(made);
    r = adm({"init", "--store", made}, unset);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", notes) << "the same store again";
    EXPECT_EQ(gen, generation(made)) << "a second init changes nothing";
    EXPECT_EQ(made + "\n", orchtest::read_file(path));
}

// A store file that anyone but root or this user could have written is
// not believed, nor one that holds no store: every command says which file
// and why, and librmx finds no store rather than another one.  ORCH_STORE
// still works beside it.
TEST_F(Local, AStoreFileThatMayNotBeBelievedIsRefusedWithTheReason) {
    // The cluster made here is also at the built-in path, as the last check of this test shows. If
    // a bad store file were merely passed over, the commands below would find that cluster and
    // succeed, so their failure proves the refusal.
    ok({"init"});
    std::string path = root.at("/etc/orch/store");
    // Each row makes one kind of bad file at the same path and gives the middle of the message
    // expected for it. The modes are set with chmod after the write, so the umask has no say in
    // them. The last row is a slash and 1024 letters, 1025 bytes, one past the limit.
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *why;
        bool as_root = false;  // only root can give a file away
    } cases[] = {
        {"writable by others",
         [&] {
             orchtest::write_file(path, store + "\n");
             chmod(path.c_str(), 0646);
         },
         "is writable by group or others"},
        {"writable by its group",
         [&] {
             orchtest::write_file(path, store + "\n");
             chmod(path.c_str(), 0664);
         },
         "is writable by group or others"},
        {"another user's",
         [&] {
             orchtest::write_file(path, store + "\n");
             chmod(path.c_str(), 0644);
             EXPECT_EQ(0, chown(path.c_str(), 65534, 65534));
         },
         "is owned by uid 65534, neither root nor this user", true},
        {"a directory", [&] { std::filesystem::create_directories(path); },
         "is not a regular file"},
        {"a FIFO", [&] { mkfifo(path.c_str(), 0644); }, "is not a regular file"},
        {"empty", [&] { orchtest::write_file(path, ""); }, "names no store: it is empty"},
        {"a relative path", [&] { orchtest::write_file(path, "ccr.db\n"); },
         "names no store: it is neither an etcd:// URL nor an absolute path"},
        {"two lines", [&] { orchtest::write_file(path, store + "\n" + store + "\n"); },
         "names no store: it holds a control character (a store is named on one line)"},
        {"past 1024 bytes", [&] { orchtest::write_file(path, "/" + std::string(1024, 'a')); },
         "holds more than 1024 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user needs root, so this row is passed over for other users and
        // the rest still run.
        if (c.as_root && geteuid() != 0)
            continue;
        // remove_all is used because the previous row may have left a file, a FIFO or a directory
        // at the path. The parent directory is then made again if needed, as the row's own
        // function expects it.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(root.at("/etc/orch"));
        c.make();
        for (const Strings &args :
             {Strings{"node", "list"}, Strings{"status"}, Strings{"group", "create", "g"}})
            expect_error(adm(args, {"ORCH_STORE="}), 1,
                         "the node's store file " + path + " " + c.why + "; it is not used");
        // Checks the library beside the command: with ORCH_STORE empty, librmx must give an empty
        // store name and fail to open the cluster. The variable is put back before the last
        // command of the round, which must work although the bad file is still there.
        setenv("ORCH_STORE", "", 1);
        orch_settings_reload();
        EXPECT_STREQ("", orch_store());
        rmx_handle_t *h = nullptr;
        EXPECT_EQ(RMX_ERR_CLUSTER, rmx_cluster_open(&h));
        use_store(store);
        EXPECT_EQ(0, adm({"node", "list"}).status) << "ORCH_STORE names the store";
    }
    std::filesystem::remove_all(path);
    EXPECT_EQ(0, adm({"node", "list"}, {"ORCH_STORE="}).status)
        << "without a store file, the built-in path";
}

// node add run on the machine that joins, with --store, joins it and
// writes its store file, so that its programs find the cluster; there it
// may be run again, for a machine that another node added first.
TEST_P(Adm, NodeAddOnAnotherMachineJoinsItThere) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another host name needs a UTS namespace of its own (root)";
    std::string shared = another_store(root.at("/shared/ccr.db"));
    auto r = adm({"init", "--store", shared}, {"ORCH_STORE="});
    ASSERT_EQ(0, r.status) << r.err;
    // The two other machines are directories inside this test's root, each used as ORCH_ROOT by
    // adm_on. node-c stays outside the cluster until the end, to show a join that fails.
    std::string b = root.at("/node-b"), c = root.at("/node-c");
    std::filesystem::create_directories(b);
    std::filesystem::create_directories(c);
    r = adm_on("node-b", b, {"node", "add", "node-b", "--store", shared});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(shared + "\n", orchtest::read_file(b + "/etc/orch/store"));

    // adm_on gives no ORCH_STORE, so this command finds the cluster by the file that the join
    // wrote. The new node got id 2, the smallest free one after the first host.
    r = adm_on("node-b", b, {"node", "list", "--json"});
    ASSERT_EQ(0, r.status) << r.err;
    json nodes = json::parse(r.out);
    ASSERT_EQ(2u, nodes.size());
    EXPECT_EQ(host, nodes[0]["name"]);
    EXPECT_EQ("node-b", nodes[1]["name"]);
    EXPECT_EQ(2, nodes[1]["id"]);
    r = adm_on("node-b", b, {"group", "create", "gb"});
    ASSERT_EQ(0, r.status) << r.err;
    r = adm({"group", "show", "gb", "--json"}, {"ORCH_STORE="});
    ASSERT_EQ(0, r.status) << r.err;
    // The group was created without a Nodelist, and its default is the node on which the command
    // ran. Seeing node-b here, from the first host, shows both that default and that the two
    // machines share one store.
    EXPECT_EQ(json({"node-b"}), json::parse(r.out)["properties"]["Nodelist"])
        << "made on node-b, seen here";

    // Repeated on the machine it names, the command is a success with a note and writes nothing to
    // the store. Asking for id 5 contradicts the id 2 it has, and the same words from the first
    // host name another machine, so both of those are refused.
    int64_t gen = generation(shared);
    r = adm_on("node-b", b, {"node", "add", "node-b", "--store", shared});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, notes.find("node node-b is a node of the cluster already (id 2)"))
        << notes;
    EXPECT_EQ(gen, generation(shared));
    expect_error(adm_on("node-b", b, {"node", "add", "node-b", "-i", "5", "--store", shared}), 1,
                 "node node-b exists (id 2)");
    expect_error(adm({"node", "add", "node-b"}, {"ORCH_STORE="}), 1, "node node-b exists (id 2)");

    // Naming another machine, --store only names the store: this one's
    // file is left as it was.
    struct stat before, after;
    // The inode is compared and not only the content: a file written anew and renamed into place
    // would hold the same text under another inode, and the text alone would not show it.
    ASSERT_EQ(0, stat((b + "/etc/orch/store").c_str(), &before));
    r = adm_on("node-b", b, {"node", "add", "node-d", "--store", shared});
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, stat((b + "/etc/orch/store").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);

    // A store without a cluster is no cluster to join: nothing is written.
    std::string none = another_store(root.at("/none/ccr.db"));
    // The directory is checked as well as the file, so the store must be found wanting before
    // anything is made on the joining machine.
    r = adm_on("node-c", c, {"node", "add", "node-c", "--store", none});
    expect_error(r, 1, backend() == Backend::Sqlite ? "no cluster store at " : "no cluster ");
    EXPECT_FALSE(std::filesystem::exists(c + "/etc/orch/store"));
    EXPECT_FALSE(std::filesystem::exists(c + "/etc/orch"));
}

// status shows each node in the cluster or not (the member key on etcd,
// the heartbeat on SQLite) and, on etcd, which node owns each group.
TEST_P(Adm, StatusShowsMembershipAndOnEtcdTheOwnerOfEachGroup) {
    ok({"init"});
    ok({"node", "add", "peer"});
    ok({"group", "create", "g", "-p", "Nodelist=" + host + ",peer"});
    bool owners = backend() == Backend::Etcd;
    // This handle stays open through the test, because on etcd it stands in for a running orchd:
    // its heartbeat makes the host a member, and ending its lease takes the membership away again.
    auto s = open_store();
    ASSERT_TRUE(s);
    // One look at status in both forms: the heartbeat first, then the JSON, then the text. The
    // peer sends no heartbeat, so it is outside the cluster in each look, and the owner key must
    // be there on etcd and missing on SQLite.
    auto status = [&](bool member, const std::string &owner) {
        // Kept alive before each look: the lease is the cluster's 5 s.
        ASSERT_EQ(0, s->heartbeat(host, orch::now())) << orch::store_error();
        json j = show({"status"});
        ASSERT_EQ(2u, j["nodes"].size());
        EXPECT_EQ(json({{"name", host}, {"in_cluster", member}}), j["nodes"][0]);
        EXPECT_EQ(json({{"name", "peer"}, {"in_cluster", false}}), j["nodes"][1]);
        const json &g = j["groups"][0];
        EXPECT_EQ(owners, g.contains("owner")) << g;
        if (owners) {
            EXPECT_EQ(owner.empty() ? json(nullptr) : json(owner), g["owner"]);
        }
        auto r = adm({"status"});
        ASSERT_EQ(0, r.status) << r.err;
        char line[512];
        // Built with the same width as the command uses, because the host's name is not known
        // beforehand; the line for peer can be written out in full.
        snprintf(line, sizeof line, "Node %-25s %s\n", host.c_str(),
                 member ? "in cluster" : "not in cluster");
        EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Node peer                      not in cluster\n"))
            << r.out;
        // Takes the placement from the JSON and expects the same one in the text, so the helper
        // needs no argument for it and the two forms are compared with each other.
        std::string placed = g["placed_on"].is_null() ? "none" : g["placed_on"].get<std::string>();
        std::string head = "Group g (placed on " + placed +
                           (owners ? owner.empty() ? ", no owner" : ", owner " + owner : "") +
                           ")\n";
        EXPECT_NE(std::string::npos, r.out.find(head)) << r.out;
        r = adm({"status", "g"});
        EXPECT_EQ(std::string::npos, r.out.find("Node ")) << "one group: its own nodes only";
    };
    {
        SCOPED_TRACE("this node's orchd runs");
        status(true, "");
    }
    // The claim must carry the sequence number that set_placement handed out, so the order is
    // fixed: place the group, then claim it with seq. After that the host is shown as the owner on
    // etcd.
    int64_t seq = 0;
    ASSERT_EQ(0, s->set_placement("g", 0, host, false, &seq));
    std::string holder;
    ASSERT_EQ(0, s->claim_group("g", host, seq, orch::now() - 10, &holder)) << orch::store_error();
    {
        SCOPED_TRACE("the group is claimed here");
        status(true, host);
    }
    ASSERT_EQ(0, s->end_lease());
    // Calls show directly and not the helper above, since the helper begins with a heartbeat and
    // would make the host a member again before the look.
    json j = show({"status"});
    if (owners) {
        EXPECT_EQ(false, j["nodes"][0]["in_cluster"]) << "the member key went with the lease";
        EXPECT_EQ(json(nullptr), j["groups"][0]["owner"]) << "and so did the owner key";
    } else {
        EXPECT_EQ(true, j["nodes"][0]["in_cluster"]) << "a heartbeat has no lease to end";
    }
}

// ---- the cluster's properties ----

// Node_lease_ttl and Heartbeat_timeout are taken within their bounds and
// refused outside them with the range and why, changing nothing; a value
// that is already set changes nothing either.
TEST_P(Adm, ClusterPropertiesAreTakenWithinTheirBoundsOnly) {
    ok({"init"});
    json props = show({"cluster", "show"})["properties"];
    EXPECT_EQ(orch::kDefaultNodeLeaseTtl, props["Node_lease_ttl"]) << "the default, unset";
    EXPECT_EQ(orch::kDefaultHeartbeatTimeout, props["Heartbeat_timeout"]);
    // Reads the cluster's record from the store itself, so the checks below compare what was
    // written and not what orchadm prints about it.
    auto cluster = [&] {
        orch::ClusterRec c;
        auto st = open_store();
        std::unique_ptr<orch::Snapshot> snap;
        EXPECT_TRUE(st && st->snapshot(&snap) == 0 && snap->cluster(&c) == 0);
        return c;
    };
    const std::string lease_range =
        "orchadm: Node_lease_ttl must be between 3 and 120 seconds: etcd grants no lease below 1.5 "
        "times its election timeout, and a node must be able to renew its lease several times per "
        "TTL and fence itself with a margin before it ends\n";
    // The rows run in order on one cluster. lease and heartbeat are the values after the row, so a
    // refused row repeats those of the last accepted one: 120 and 10, later 7 and 30. 4294967299
    // is 2 to the 32nd plus 3; cut to 32 bits it would be 3 and wrongly pass as within the range.
    struct Case {
        Strings assigns;
        int status;
        std::string error;  // the whole line for a refusal; "" when taken
        int32_t lease, heartbeat;
    } cases[] = {
        {{"Node_lease_ttl=3"}, 0, "", 3, 10},
        {{"node_lease_ttl=120"}, 0, "", 120, 10},
        {{"Node_lease_ttl=2"}, 1, lease_range, 120, 10},
        {{"Node_lease_ttl=121"}, 1, lease_range, 120, 10},
        {{"Node_lease_ttl=0"}, 1, lease_range, 120, 10},
        {{"Node_lease_ttl=-4"}, 1, lease_range, 120, 10},
        {{"Node_lease_ttl=5s"}, 1, "orchadm: Node_lease_ttl: '5s' is not an integer\n", 120, 10},
        {{"Node_lease_ttl=4294967299"}, 1, "", 120, 10},
        {{"Node_lease_ttl="}, 1, "", 120, 10},
        {{"Heartbeat_timeout=1"}, 1, "", 120, 10},
        {{"Heartbeat_timeout=30", "Node_lease_ttl=7"}, 0, "", 7, 30},
        {{"Node_lease_ttl=8", "Heartbeat_timeout=1"}, 1, "", 7, 30},
        {{"Node_lease_ttl=8", "NODE_LEASE_TTL=9"},
         1,
         "orchadm: Node_lease_ttl is given twice\n",
         7,
         30},
        {{"Cluster_name=other"}, 1, "", 7, 30},
        {{"Colour=red"}, 1, "orchadm: unknown cluster property Colour\n", 7, 30},
        {{"Node_lease_ttl"}, 2, "", 7, 30},
        {{}, 2, "", 7, 30},
    };
    for (const Case &c : cases) {
        std::string line;
        Strings args = {"cluster", "set"};
        for (const auto &a : c.assigns) {
            args.insert(args.end(), {"-p", a});
            line += a + " ";
        }
        SCOPED_TRACE(line);
        int64_t gen = generation();
        auto r = adm(args);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ("", r.err);
            // One command is one change however many properties it sets: the row with
            // Heartbeat_timeout=30 and Node_lease_ttl=7 adds 1, not 2. In the same way, a bad
            // second value must keep the good first one, 8, out of the store.
            EXPECT_EQ(gen + 1, generation()) << "one change";
        } else {
            expect_error(r, c.status, "");
            if (!c.error.empty()) {
                EXPECT_EQ(c.error, r.err);
            }
            EXPECT_EQ(gen, generation());
        }
        // Checked after refusals too, as an unchanged generation alone would not show which values
        // are in force.
        orch::ClusterRec rec = cluster();
        EXPECT_EQ(c.lease, orch::node_lease_ttl(rec));
        EXPECT_EQ(c.heartbeat, orch::heartbeat_timeout(rec));
    }
    int64_t gen = generation();
    ok({"cluster", "set", "-p", "Node_lease_ttl=7"});
    EXPECT_EQ(gen, generation()) << "the value it has already";
    props = show({"cluster", "show"})["properties"];
    EXPECT_EQ(7, props["Node_lease_ttl"]);
    EXPECT_EQ(30, props["Heartbeat_timeout"]);
    auto text = adm({"cluster", "show"});
    EXPECT_NE(std::string::npos, text.out.find("Node_lease_ttl: 7\n")) << text.out;
    EXPECT_NE(std::string::npos, text.out.find("store: " + store + "\n")) << text.out;
}

// ---- types ----

TEST_P(Adm, TypeRegisterStoresTheTypeAndReRegisteringRaisesTheGeneration) {
    ok({"init"});
    std::string basedir = root.at("/opt/ZELTorvel/bin");
    ok({"type", "register", ORVEL_REGISTRATION, "-b", basedir});
    // This handle is opened before the type is registered a second time and stays open across it,
    // for the check at the end that a reader holding an old handle is told of the change.
    rmx_handle_t *t = nullptr;
    ASSERT_EQ(0, rmx_resourcetype_open("ZELT.orvel", &t));
    char *s = nullptr;
    ASSERT_EQ(0, rmx_resourcetype_get(t, "RT_basedir", &s));
    EXPECT_EQ(basedir, s);
    // The expected texts come from the shipped registration file, not from the command line; of
    // what this test reads, only RT_basedir was overridden with -b.
    struct {
        const char *tag;
        const char *want;
    } texts[] = {{"RT_version", "1.0"},
                 {"START", "orvel_svc_start"},
                 {"STOP", "orvel_svc_stop"},
                 {"VALIDATE", "orvel_validate"},
                 {"UPDATE", "orvel_update"},
                 {"MONITOR_START", "orvel_monitor_start"},
                 {"MONITOR_STOP", "orvel_monitor_stop"},
                 {"MONITOR_CHECK", "orvel_monitor_check"}};
    for (const auto &c : texts) {
        ASSERT_EQ(0, rmx_resourcetype_get(t, c.tag, &s)) << c.tag;
        EXPECT_STREQ(c.want, s) << c.tag;
    }
    struct {
        const char *tag;
        int32_t want;
    } ints[] = {{"Failover", 1},
                {"Single_instance", 0},
                {"API_version", 2},
                {"Init_nodes", RMX_INIT_RG_PRIMARIES},
                {"Is_Logical_hostname", 0},
                {"Is_Shared_address", 0}};
    for (const auto &c : ints) {
        // Starts at -1, which none of the rows expects, so a call that returned 0 without storing
        // a value would still be caught.
        int32_t v = -1;
        ASSERT_EQ(0, rmx_resourcetype_get(t, c.tag, &v)) << c.tag;
        EXPECT_EQ(c.want, v) << c.tag;
    }
    rmx_strarray_t *a = nullptr;
    ASSERT_EQ(0, rmx_resourcetype_get(t, "Installed_nodes", &a));
    ASSERT_EQ(1u, a->count);
    EXPECT_EQ(host, a->items[0]);

    int64_t gen = generation();
    ok({"type", "register", ORVEL_REGISTRATION});
    EXPECT_EQ(gen + 1, generation());
    // RMX_ERR_SEQID tells the holder of the handle that the type has changed since it was opened.
    // The value is delivered all the same, and it is the new one: this registration had no -b, so
    // the directory from the file replaces the test's.
    ASSERT_EQ(RMX_ERR_SEQID, rmx_resourcetype_get(t, "RT_basedir", &s));
    EXPECT_STREQ("/opt/ZELTorvel/bin", s) << "without -b the file's RT_basedir";
    rmx_resourcetype_close(t);
}

TEST_P(Adm, BrokenRegistrationsAreRefusedWithTheReason) {
    ok({"init"});
    // The members of a valid registration without the outer braces. Most rows add one wrong member
    // to it, so that the reason reported can come from that member alone.
    const std::string head = R"("resource_type": "T.x", "RT_basedir": "/opt/x",
        "methods": {"START": "s", "STOP": "t"})";
    // The two rows with 18446744073709551615 use 2 to the 64th minus 1, which turns into -1 when
    // it is forced into a signed 64-bit number. It must be refused as no integer of ours, and not
    // be stored as -1.
    struct Case {
        const char *what;
        std::string text;
        const char *error;
    } cases[] = {
        {"not JSON", "{ \"resource_type\": ", "parse error"},
        {"unknown key", "{" + head + R"(, "RT_basedirs": "/x"})", "unknown key \"RT_basedirs\""},
        {"no name", R"({"RT_basedir": "/opt/x", "methods": {"START": "s", "STOP": "t"}})",
         "\"resource_type\" is missing"},
        {"no basedir", R"({"resource_type": "T.x", "methods": {"START": "s", "STOP": "t"}})",
         "RT_basedir is missing"},
        {"no STOP", R"({"resource_type": "T.x", "RT_basedir": "/x", "methods": {"START": "s"}})",
         "STOP is missing"},
        {"unknown method", "{" + head + R"(, "methods": {"START": "s", "STOP": "t", "BOOT": "b"}})",
         "no such method BOOT"},
        {"relative basedir",
         R"({"resource_type": "T.x", "RT_basedir": "x", "methods": {"START": "s", "STOP": "t"}})",
         "absolute"},
        {"default above max",
         "{" + head + R"(, "system_properties": {"Retry_count": {"default": 20, "max": 10}}})",
         "above the maximum"},
        {"default of the wrong kind",
         "{" + head +
             R"(, "extension_properties": {"Probe_timeout": {"type": "int", "default": "30"}}})",
         "must be an integer"},
        {"unknown system property",
         "{" + head + R"(, "system_properties": {"Retry_counts": {"default": 2}}})",
         "no such system-defined property"},
        {"extension named like a system property",
         "{" + head + R"(, "extension_properties": {"Port_list": {"type": "string"}}})",
         "system-defined"},
        {"enum without values",
         "{" + head + R"(, "extension_properties": {"Mode": {"type": "enum"}}})", "values"},
        {"default not among the values",
         "{" + head +
             R"(, "extension_properties": {"Mode": {"type": "enum", "values": ["a", "b"], "default": "c"}}})",
         "not one of a, b"},
        {"bad tunable",
         "{" + head +
             R"(, "system_properties": {"Retry_count": {"default": 2, "tunable": "sometimes"}}})",
         "\"tunable\" must be"},
        {"lengths on an integer",
         "{" + head +
             R"(, "extension_properties": {"N": {"type": "int", "default": 1, "maxlength": 3}}})",
         "bound texts"},
        {"a number beyond every C++ type", "{" + head + R"(, "RT_version": 1e400})",
         "broken.json: number overflow"},
        {"an integer that wraps to -1",
         "{" + head +
             R"(, "extension_properties": {"N": {"type": "int", "default": 18446744073709551615}}})",
         "must be an integer"},
        {"a bound that wraps to -1",
         "{" + head +
             R"(, "extension_properties": {"N": {"type": "int", "default": 1, "min": 18446744073709551615}}})",
         "\"min\" must be an integer"},
        {"never tunable without default",
         "{" + head + R"(, "extension_properties": {"N": {"type": "int", "tunable": "none"}}})",
         "needs a default"},
    };
    int64_t gen = generation();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every row overwrites the same file, and its name is part of one expected message, the
        // one for the number overflow.
        std::string path = file("broken.json", c.text);
        expect_error(adm({"type", "register", path}), 1, c.error);
    }
    expect_error(adm({"type", "register", root.at("/nonexistent.json")}), 1, "cannot be read");
    EXPECT_EQ(gen, generation());
    rmx_handle_t *t = nullptr;
    // The error for an unknown type shows, through the library as well, that none of the broken
    // files left a T.x behind.
    EXPECT_EQ(RMX_ERR_RT, rmx_resourcetype_open("T.x", &t));
}

// The types in the order they were first registered, each with what it
// is and how many resources use it; the text and the JSON tell the same.
TEST_P(Adm, TypeListShowsEachTypeWithItsResources) {
    ok({"init"});
    // The header is compared as a whole line, so a change to a column's name or width has to be
    // made here too. With no types the text is this line alone and the JSON an empty array, not
    // null.
    const std::string header = "NAME                           VERSION    RESOURCES RT_BASEDIR\n";
    auto r = adm({"type", "list"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(header, r.out) << "no types: the header alone";
    EXPECT_EQ(json::array(), show({"type", "list"}));
    expect_error(adm({"type", "list", "T.bare"}), 2, "usage: orchadm type list [--json]");

    std::string basedir = root.at("/opt/ZELTorvel/bin");
    ok({"type", "register", file("bare.json", kBareType)});
    ok({"type", "register", ORVEL_REGISTRATION, "-b", basedir});
    // A text with a newline in it still makes one line of the listing.
    ok({"type", "register", file("spare.json", R"({"resource_type": "T.spare",
        "RT_version": "2.5", "RT_basedir": "/opt/spare\nold",
        "methods": {"START": "s", "STOP": "t"}})")});
    ok({"group", "create", "g"});
    ok({"resource", "create", "a", "-g", "g", "-t", "T.bare"});
    ok({"resource", "create", "r", "-g", "g", "-t", "ZELT.orvel", "-x",
        "Confdir_list=/srv/slapd-a"});
    ok({"resource", "create", "b", "-g", "g", "-t", "T.bare"});
    // Registered again, a type keeps its place.
    ok({"type", "register", file("bare.json", kBareType)});

    // The order is that of the first registration. T.bare is used by a and b, hence 2, and
    // registering it again neither moves it nor loses the count. It gave no version, which is null
    // in the JSON and "-" in the text.
    json want = json::array({
        {{"name", "T.bare"}, {"version", nullptr}, {"resources", 2}, {"rt_basedir", "/opt/bare"}},
        {{"name", "ZELT.orvel"}, {"version", "1.0"}, {"resources", 1}, {"rt_basedir", basedir}},
        {{"name", "T.spare"},
         {"version", "2.5"},
         {"resources", 0},
         {"rt_basedir", "/opt/spare\nold"}},
    });
    EXPECT_EQ(want, show({"type", "list"}));

    r = adm({"type", "list"});
    ASSERT_EQ(0, r.status) << r.err;
    std::istringstream in(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(header, line + "\n");
    for (const json &t : want) {
        ASSERT_TRUE(std::getline(in, line)) << "no line for " << t["name"] << ":\n" << r.out;
        // Splits the line at white space, so the test does not depend on the column widths. A
        // fifth word would land in more, which must stay empty.
        std::istringstream fields(line);
        std::string name, version, resources, dir, more;
        fields >> name >> version >> resources >> dir >> more;
        EXPECT_EQ(t["name"], name) << line;
        EXPECT_EQ(t["version"].is_null() ? "-" : t["version"].get<std::string>(), version) << line;
        EXPECT_EQ(std::to_string(t["resources"].get<int>()), resources) << line;
        std::string shown = t["rt_basedir"];
        // The JSON keeps the real newline in RT_basedir, but the text shows it as the four
        // characters \x0a. The expected value is changed in the same way before it is compared, so
        // the directory is still one word.
        if (size_t nl = shown.find('\n'); nl != std::string::npos)
            shown.replace(nl, 1, "\\x0a");
        EXPECT_EQ(shown, dir) << line;
        EXPECT_EQ("", more) << line;
    }
    EXPECT_FALSE(std::getline(in, line)) << "a line too many: " << line;
}

// ---- groups ----

TEST_P(Configured, GroupDefaultsSettingsAndResourceList) {
    json g = show({"group", "show", "g"});
    // The whole set of properties is compared, so a property that orchadm adds or drops shows up
    // here. Nodelist defaults to the host on which the group was created, and Resource_list holds
    // the fixture's one resource.
    json want = {{"Nodelist", {host}},     {"Maximum_primaries", 1},
                 {"Desired_primaries", 1}, {"Global_resources_used", json::array()},
                 {"RG_mode", "Failover"},  {"Implicit_network_dependencies", true},
                 {"Pathprefix", ""},       {"Pingpong_interval", 3600},
                 {"Failback", false},      {"RG_description", ""},
                 {"Resource_list", {"r"}}};
    EXPECT_EQ(want, g["properties"]);
    EXPECT_EQ("OFFLINE", g["state"][host]);

    ok({"node", "add", "n2"});
    // failback in small letters must reach the property Failback, and the Nodelist must keep the
    // order given, with n2 before the host, although n2 joined the cluster later.
    ok({"group", "set", "g", "-p", "Pingpong_interval=60", "-p", "failback=true", "-p",
        "Nodelist=n2," + host});
    ok({"resource", "create", "a", "-g", "g", "-t", "T.bare"});
    g = show({"group", "show", "g"});
    EXPECT_EQ(60, g["properties"]["Pingpong_interval"]);
    EXPECT_EQ(true, g["properties"]["Failback"]);
    EXPECT_EQ(json({"n2", host}), g["properties"]["Nodelist"]);
    EXPECT_EQ(json({"r", "a"}), g["properties"]["Resource_list"]) << "creation order";

    rmx_handle_t *h = nullptr;
    // The same values are read through librmx, which is how the agent sees them: the number typed
    // as 60 must come back as an integer, and the list with both resources.
    ASSERT_EQ(0, rmx_resourcegroup_open("g", &h));
    int32_t v = 0;
    ASSERT_EQ(0, rmx_resourcegroup_get(h, "Pingpong_interval", &v));
    EXPECT_EQ(60, v);
    rmx_strarray_t *a = nullptr;
    ASSERT_EQ(0, rmx_resourcegroup_get(h, "Resource_list", &a));
    EXPECT_EQ(2u, a->count);
    rmx_resourcegroup_close(h);

    auto text = adm({"group", "show", "g"});
    EXPECT_EQ(0, text.status);
    EXPECT_NE(std::string::npos, text.out.find("Resource_list: r,a")) << text.out;
}

// ---- resources ----

TEST_P(Configured, TheShippedRegistrationGivesAResourceItsDefaults) {
    rmx_handle_t *h = nullptr;
    ASSERT_EQ(0, rmx_resource_open("r", "g", &h));
    // Reads one integer property of r. The start value -999 matches none of the expected numbers,
    // so a property that is left unwritten fails its comparison.
    auto get = [&](const char *tag) {
        int32_t v = -999;
        EXPECT_EQ(0, rmx_resource_get(h, tag, &v)) << tag;
        return v;
    };
    // With the shipped defaults this is 60 times 2, so 120 against a Retry_interval of 300: the
    // allowed failures fit within the interval. Changing one of the three defaults in the
    // registration can break this relation.
    EXPECT_LE(get("Thorough_probe_interval") * get("Retry_count"), get("Retry_interval"))
        << "the defaults pass the agent's probe check";
    EXPECT_EQ(60, get("Thorough_probe_interval"));
    EXPECT_EQ(2, get("Retry_count"));
    EXPECT_EQ(300, get("Retry_interval"));
    for (const char *t : {"START_TIMEOUT", "STOP_TIMEOUT", "VALIDATE_TIMEOUT", "UPDATE_TIMEOUT",
                          "MONITOR_START_TIMEOUT", "MONITOR_STOP_TIMEOUT", "MONITOR_CHECK_TIMEOUT"})
        EXPECT_EQ(300, get(t)) << t;
    EXPECT_EQ(RMX_FOMODE_SOFT, get("Failover_mode"));
    EXPECT_EQ(0, get("Scalable"));
    rmx_strarray_t *a = nullptr;
    ASSERT_EQ(0, rmx_resource_get(h, "Port_list", &a));
    ASSERT_EQ(1u, a->count);
    EXPECT_STREQ("389/tcp", a->items[0]);
    char *s = nullptr;
    ASSERT_EQ(0, rmx_resource_get(h, "Type_version", &s));
    EXPECT_STREQ("1.0", s);
    struct {
        const char *name;
        int32_t want;
    } ext[] = {{"Monitor_retry_count", 4}, {"Monitor_retry_interval", 120}, {"Probe_timeout", 30}};
    for (const auto &c : ext) {
        rmx_extprop_t *x = nullptr;
        // An extension property is asked for under the tag Extension with its own name as a
        // further argument, and comes back as a record whose type field says which member of val
        // to read.
        ASSERT_EQ(0, rmx_resource_get(h, "Extension", c.name, &x)) << c.name;
        EXPECT_EQ(RMX_PROP_INT, x->type);
        EXPECT_EQ(c.want, x->val.val_int) << c.name;
    }
    rmx_extprop_t *x = nullptr;
    ASSERT_EQ(0, rmx_resource_get(h, "Extension", "Confdir_list", &x));
    // The type and the count are asserted before the item is read: with another type, val_strarray
    // would not be the member that holds the value, and with an empty list items[0] would not be
    // there.
    ASSERT_EQ(RMX_PROP_STRINGARRAY, x->type);
    ASSERT_EQ(1u, x->val.val_strarray->count);
    EXPECT_STREQ("/srv/slapd-a", x->val.val_strarray->items[0]);
    rmx_resource_close(h);
}

TEST_P(Configured, ResourceValuesAsGivenAndChanged) {
    // Commas separate the items of a list value, for -x and -p alike. retry_count is written in
    // small letters on purpose and must be stored under the declared name.
    ok({"resource", "create", "r2", "-g", "g", "-t", "ZELT.orvel", "-x", "Confdir_list=/a,/b", "-p",
        "Port_list=389/tcp,636/tcp", "-p", "retry_count=3", "-p", "Resource_dependencies=r"});
    json r = show({"resource", "show", "r2"});
    EXPECT_EQ(json({"389/tcp", "636/tcp"}), r["properties"]["Port_list"]);
    EXPECT_EQ(3, r["properties"]["Retry_count"]) << "names ignore case";
    EXPECT_EQ(json({"r"}), r["properties"]["Resource_dependencies"]);
    EXPECT_EQ(json({"/a", "/b"}), r["extension_properties"]["Confdir_list"]);
    EXPECT_EQ("1.0", r["type_version"]);
    EXPECT_EQ("ZELT.orvel", r["type"]);
    EXPECT_EQ("g", r["group"]);

    int64_t gen = generation();
    // Two settings of different kinds in one command make one change. The empty value after
    // Port_list= clears the list, while properties that are not named here keep their values.
    ok({"resource", "set", "r2", "-p", "Port_list=", "-x", "Probe_timeout=45"});
    EXPECT_EQ(gen + 1, generation());
    r = show({"resource", "show", "r2"});
    EXPECT_EQ(json::array(), r["properties"]["Port_list"]) << "an empty value is the empty list";
    EXPECT_EQ(45, r["extension_properties"]["Probe_timeout"]);
    EXPECT_EQ(3, r["properties"]["Retry_count"]) << "what was not set is kept";

    // When-disabled properties change once the resource is disabled.
    expect_error(adm({"resource", "set", "r2", "-p", "Network_resources_used=r"}), 1,
                 "only while r2 is disabled");
    // The switch has to be stored by a command of its own before the other property is set: the
    // check looks at whether the resource is disabled in the store.
    ok({"resource", "set", "r2", "-p", "On_off_switch=FALSE"});
    ok({"resource", "set", "r2", "-p", "Network_resources_used=r"});
    r = show({"resource", "show", "r2"});
    EXPECT_EQ(json({"r"}), r["properties"]["Network_resources_used"]);

    auto text = adm({"resource", "show", "r2"});
    EXPECT_NE(std::string::npos, text.out.find("Probe_timeout: 45")) << text.out;
}

// Every refused command: its exit status and reason, and nothing changed.
TEST_P(Configured, RefusedChangesLeaveTheStoreUnchanged) {
    // The common start of the create commands in the table; with() appends the rest to a copy. It
    // ends in -t, so the first word added must be the type.
    const std::vector<std::string> create = {"resource", "create", "r2", "-g", "g", "-t"};
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    // A value or name quoted in a message: on one line, cut past 64 bytes.
    const std::string long_value = "a\tb" + std::string(70, 'x');
    const std::string long_value_shown =
        "'a\\x09b" + std::string(61, 'x') + "' (cut short, 73 bytes) is not an integer";
    const std::string long_type = "T." + std::string(68, 'n');
    const std::string long_type_shown =
        "no such resource type T." + std::string(62, 'n') + "... (70 bytes)";
    // Status 1 stands for a command that was understood and refused, 2 for one that is malformed.
    // The error field is a plain pointer, so the two long texts have to be variables that live as
    // long as the table.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *error;
    } cases[] = {
        {{"resource", "set", "r", "-p", "Retry_count=" + long_value}, 1, long_value_shown.c_str()},
        {with(create, {long_type}), 1, long_type_shown.c_str()},
        {{"resource", "create", "bad\x01name", "-g", "g", "-t", "T.bare"},
         1,
         "invalid resource name 'bad\\x01name'"},
        {with(create, {"ZELT.orvel"}), 1, "Confdir_list must be given"},
        {with(create, {"ZELT.orvel", "-x", "Confdir_list="}), 1, "at least 1 items"},
        {with(create, {"ZELT.orvel", "-x", "Confdir_list=/a", "-x", "Bogus=1"}), 1,
         "no extension property Bogus"},
        {with(create, {"ZELT.orvel", "-x", "Confdir_list=/a", "-p", "Bogus=1"}), 1,
         "unknown resource property Bogus"},
        {with(create, {"T.bare", "-p", "Port_list=389/tcp"}), 1,
         "T.bare does not declare Port_list"},
        {with(create, {"T.none"}), 1, "no such resource type T.none"},
        {{"resource", "create", "r2", "-g", "nog", "-t", "T.bare"},
         1,
         "no such resource group nog"},
        {{"resource", "create", "r", "-g", "g", "-t", "T.bare"}, 1, "resource r exists"},
        {{"resource", "create", "bad name", "-g", "g", "-t", "T.bare"}, 1, "invalid resource name"},
        {{"resource", "set", "r", "-x", "Confdir_list=/x"}, 1, "only when the resource is created"},
        {{"resource", "set", "r", "-p", "Scalable=TRUE"}, 1, "only when the resource is created"},
        {{"resource", "set", "r", "-p", "Retry_count=11"}, 1, "above the maximum 10"},
        {{"resource", "set", "r", "-p", "Retry_count=abc"}, 1, "'abc' is not an integer"},
        {{"resource", "set", "r", "-x", "Probe_timeout=0"}, 1, "below the minimum 1"},
        {{"resource", "set", "r", "-p", "Failover_mode=SOMETIMES"}, 1, "not one of NONE, HARD"},
        {{"resource", "set", "r", "-p", "On_off_switch=maybe"}, 1, "not TRUE or FALSE"},
        {{"resource", "set", "r", "-p", "Type=T.bare"}, 1, "Type cannot be set"},
        {{"resource", "set", "r", "-p", "Status=0"}, 1, "Status cannot be set"},
        {{"resource", "set", "r", "-x", "Retry_count=3"},
         1,
         "system-defined property: give it with -p"},
        {{"resource", "set", "r", "-p", "Probe_timeout=3"},
         1,
         "extension property of type ZELT.orvel"},
        {{"resource", "set", "r", "-p", "Port_list=389/tcp,,636/tcp"}, 1, "empty item"},
        {{"resource", "set", "r", "-p", "Resource_dependencies=ghost"},
         1,
         "no such resource ghost"},
        {{"resource", "set", "r", "-p", "Resource_dependencies=r"}, 1, "cannot name itself"},
        {{"resource", "set", "r", "-p", "Retry_count=3", "-p", "retry_count=4"}, 1, "given twice"},
        {{"resource", "set", "r", "-p", "Network_resources_used="}, 1, "disabled"},
        {{"resource", "set", "ghost", "-p", "Retry_count=3"}, 1, "no such resource ghost"},
        {{"group", "set", "g", "-p", "Resource_list=r"}, 1, "Resource_list cannot be set"},
        {{"group", "set", "g", "-p", "Nodelist=ghost"}, 1, "no such node ghost"},
        {{"group", "set", "g", "-p", "Nodelist="}, 1, "Nodelist of g is empty"},
        {{"group", "set", "g", "-p", "Desired_primaries=2"}, 1, "above Maximum_primaries"},
        {{"group", "set", "g", "-p", "RG_mode=Scalable"}, 1, "cannot be in a Scalable group"},
        {{"group", "set", "g", "-p", "Pingpong_interval=-1"}, 1, "below the minimum 0"},
        {{"group", "set", "g", "-p", "Colour=red"}, 1, "unknown resource group property Colour"},
        {{"group", "create", "g"}, 1, "resource group g exists"},
        {{"group", "create", "g/2"}, 1, "invalid resource group name"},
        {{"resource", "create", "r2", "-g", "g"}, 2, "-t TYPE is missing"},
        {{"resource", "create", "-g", "g", "-t", "T.bare"}, 2, "missing argument"},
        {{"resource", "set", "r"}, 2, "nothing to set"},
        {{"resource", "set", "r", "-p", "Retry_count"}, 2, "wants NAME=VALUE"},
        {{"resource", "set", "r", "-q", "x"}, 2, "unknown option -q"},
        {{"resource", "show", "r", "--yaml"}, 2, "unknown option --yaml"},
        {{"resource", "set", "r", "-p"}, 2, "option -p needs a value"},
        {{"group", "set", "g"}, 2, "nothing to set"},
        {{"resource", "delete-all"}, 2, "resource delete-all: unknown"},
        {{"resource"}, 2, "needs a subcommand"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{}, 2, "no command given"},
    };
    int64_t gen = generation();
    // Both records are kept as shown before the table runs. The comparison afterwards finds a
    // change in g or r itself, and the generation finds one elsewhere in the store.
    json r0 = show({"resource", "show", "r"}), g0 = show({"group", "show", "g"});
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        expect_error(adm(c.args), c.status, c.error);
    }
    EXPECT_EQ(gen, generation());
    EXPECT_EQ(r0, show({"resource", "show", "r"}));
    EXPECT_EQ(g0, show({"group", "show", "g"}));
    rmx_handle_t *h = nullptr;
    // Several rows tried to create r2, with different mistakes; the library must know none of
    // them.
    EXPECT_EQ(RMX_ERR_RSRC, rmx_resource_open("r2", nullptr, &h));
}

TEST_P(Configured, TypeRulesForGroups) {
    // This type may run on n2 alone and may have one resource. Group g lives on the host and g2 on
    // n2, so each of the two rules can be broken separately.
    const char single[] = R"({"resource_type": "T.one", "RT_basedir": "/opt/one",
        "Single_instance": true, "Installed_nodes": ["n2"],
        "methods": {"START": "s", "STOP": "t"}})";
    ok({"node", "add", "n2"});
    ok({"type", "register", file("one.json", single)});
    ok({"group", "create", "g2", "-p", "Nodelist=n2"});
    expect_error(adm({"resource", "create", "o", "-g", "g", "-t", "T.one"}), 1,
                 "not installed on node " + host);
    ok({"resource", "create", "o", "-g", "g2", "-t", "T.one"});
    expect_error(adm({"resource", "create", "o2", "-g", "g2", "-t", "T.one"}), 1,
                 "single-instance and has resource o");
    // The rule about installed nodes must hold on this path too: g2 has a resource of T.one, so
    // moving the group to the host would put it where the type is not installed.
    expect_error(adm({"group", "set", "g2", "-p", "Nodelist=" + host}), 1, "not installed on node");
}

// The fault monitor's socket is named from the group and the resource joined
// by '_': a second pair that joins to the same name is refused.
TEST_P(Adm, AResourceWhoseFaultMonitorSocketIsTakenIsRefused) {
    struct Pair {
        std::string group, res;
    };
    // Group a_b with resource c and group a with resource b_c both join to a_b_c. The near miss
    // gives a__b_c, with two underscores, and a second resource b_c in group a_b gives a_b_b_c, so
    // those two pairs are allowed.
    struct Case {
        const char *what;
        Pair first, second;
        bool refused;
    } cases[] = {
        {"a_b/c, then a/b_c", {"a_b", "c"}, {"a", "b_c"}, true},
        {"a/b_c, then a_b/c", {"a", "b_c"}, {"a_b", "c"}, true},
        {"a near miss: a_b/c, then a_/b_c", {"a_b", "c"}, {"a_", "b_c"}, false},
        {"the same group: a_b/c, then a_b/b_c", {"a_b", "c"}, {"a_b", "b_c"}, false},
    };
    // Written once, into the fixture's root, before the loop makes other roots; the cases share
    // the file because its path stays valid.
    std::string bare = file("bare.json", kBareType);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        orchtest::TempRoot node;  // a store of its own for each case
        use_store(another_store(node.store()));
        ok({"init"});
        ok({"type", "register", bare});
        ok({"group", "create", c.first.group});
        // In the last row both resources are in one group, and creating it a second time would be
        // refused.
        if (c.second.group != c.first.group)
            ok({"group", "create", c.second.group});
        ok({"resource", "create", c.first.res, "-g", c.first.group, "-t", "T.bare"});
        auto r = adm({"resource", "create", c.second.res, "-g", c.second.group, "-t", "T.bare"});
        if (!c.refused) {
            EXPECT_EQ(0, r.status) << r.err;
            continue;
        }
        EXPECT_EQ(1, r.status);
        // The full message is compared, since an administrator can resolve the clash only if it
        // names the socket and the resource that has it already.
        EXPECT_EQ("orchadm: resource " + c.second.res + " of group " + c.second.group +
                      " cannot be created: its fault monitor socket " +
                      node.at("/tmp/.a_b_c.sock") + " would be that of resource " + c.first.res +
                      " of group " + c.first.group + "\n",
                  r.err);
        EXPECT_EQ("", r.out);
        expect_error(adm({"resource", "show", c.second.res}), 1, "no such resource");
    }
}

// A creation whose VALIDATE runs while another creation takes its socket's
// name is checked again before it is written, and refused.
TEST_P(Configured, ARacingCreationOfTheSameSocketIsRefused) {
    std::string dir = root.at("/opt/slow");
    // The program reports that it has started by making the file validating, then waits for the
    // file go. It gives up after 300 rounds of 0.1 s, about 30 s, so a broken test does not leave
    // it running for good.
    orchtest::write_file(dir + "/slow_validate", R"(#!/bin/sh
: > "$ORCH_ROOT/validating"
i=0
while [ ! -e "$ORCH_ROOT/go" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
exit 0
)");
    std::filesystem::permissions(dir + "/slow_validate", std::filesystem::perms(0755));
    ok({"type", "register",
        file("slow.json", R"({"resource_type": "T.slow", "RT_basedir": ")" + dir + R"(",
          "methods": {"START": "s", "STOP": "t", "VALIDATE": "slow_validate"}})")});
    ok({"group", "create", "a_b"});
    ok({"group", "create", "a"});

    orchtest::RunResult first;
    std::thread creating([&] {
        // Uses run and not adm: adm stores into the fixture's notes, and the main thread does the
        // same through ok() while this thread is busy. first is written here and may be read only
        // after the join.
        first = orchtest::run(
            {orchtest::bin("orchadm"), "resource", "create", "c", "-g", "a_b", "-t", "T.slow"});
    });
    // Lets the waiting program go on and joins the thread, in that order, since a join before the
    // file exists would wait for the program's time limit. As a destructor it also runs when the
    // ASSERT below fails; a std::thread destroyed without a join would end the whole test program.
    struct Release {
        std::string go;
        std::thread &t;
        ~Release() {
            orchtest::write_file(go, "");
            t.join();
        }
    };
    {
        Release release{root.at("/go"), creating};
        ASSERT_TRUE(orchtest::eventually([&] {
            return std::filesystem::exists(root.at("/validating"));
        })) << "the first creation's VALIDATE did not start";
        // Runs while the first creation is inside its VALIDATE, past its first check of the socket
        // name. The name a_b_c is taken by this second creation, which is allowed because the
        // first has written nothing yet.
        ok({"resource", "create", "b_c", "-g", "a", "-t", "T.bare"});
    }
    // Read after the block has ended, and so after the join. The creation that began first is the
    // one refused, because the other was written first.
    EXPECT_EQ(1, first.status) << first.err;
    EXPECT_NE(std::string::npos, first.err.find("would be that of resource b_c of group a\n"))
        << first.err;
    expect_error(adm({"resource", "show", "c"}), 1, "no such resource c");
}

// ---- validation by the type's VALIDATE program ----

// A type whose VALIDATE program writes its arguments, one a line, to
// $ORCH_ROOT/validate.args (appending a "--" line after each run), and
// refuses with a message when $ORCH_ROOT/refuse exists.
class Validated : public Configured {
   protected:
    // Builds on the configured cluster, so group g also has r, whose type has no program
    // installed. The script is made executable before the type is registered, and it appends to
    // its log, so the runs of one test stay in order.
    void SetUp() override {
        Configured::SetUp();
        std::string dir = root.at("/opt/val");
        orchtest::write_file(dir + "/val_validate", R"(#!/bin/sh
for a in "$@"; do echo "$a"; done >> "$ORCH_ROOT/validate.args"
echo -- >> "$ORCH_ROOT/validate.args"
if [ -e "$ORCH_ROOT/refuse" ]; then echo "Mode zz is not one I know"; exit 3; fi
exit 0
)");
        std::filesystem::permissions(dir + "/val_validate", std::filesystem::perms(0755));
        // The defaults, 30 for START_TIMEOUT and "a" for Mode, are there to be looked for later: a
        // creation hands them to the program although the command did not name them.
        ok({"type", "register",
            file("val.json", R"({"resource_type": "T.val", "RT_basedir": ")" + dir + R"(",
              "methods": {"START": "s", "STOP": "t", "VALIDATE": "val_validate"},
              "system_properties": {"START_TIMEOUT": {"default": 30}},
              "extension_properties": {"Mode": {"type": "string", "default": "a"}}})")});
    }

    // The runs so far, each as its list of arguments.
    std::vector<Strings> runs() {
        // Starts with one empty list, and each "--" line closes the current run by opening the
        // next. The lines -R, v, -- therefore give one list of two and one empty, and the final
        // pop_back drops the empty one. An empty log gives no runs.
        std::vector<Strings> v(1);
        std::istringstream in(orchtest::read_file(root.at("/validate.args")));
        for (std::string l; std::getline(in, l);) {
            if (l == "--")
                v.emplace_back();
            else
                v.back().push_back(l);
        }
        v.pop_back();
        return v;
    }

    // Looks for an option directly followed by its value, wherever the pair stands, so the tests
    // do not depend on the order of the properties. Writing the bound as i + 1 keeps it right for
    // an empty list, where size() - 1 would wrap around.
    static bool has(const Strings &args, const std::string &opt, const std::string &value) {
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == opt && args[i + 1] == value)
                return true;
        return false;
    }
};

TEST_P(Validated, CreateSetAndGroupSetRunTheProgramWithTheProposedValues) {
    ok({"resource", "create", "v", "-g", "g", "-t", "T.val", "-x", "Mode=b"});
    ok({"resource", "set", "v", "-p", "START_TIMEOUT=40"});
    ok({"group", "set", "g", "-p", "Pingpong_interval=60"});
    auto rs = runs();
    // One run for each of the three commands. The count is asserted first because the checks below
    // index the list.
    ASSERT_EQ(3u, rs.size());
    const Strings &c = rs[0];
    EXPECT_EQ("-R", c.at(0));
    EXPECT_EQ((Strings{"-R", "v", "-T", "T.val", "-G", "g", "-c"}),
              Strings(c.begin(), c.begin() + 7));
    EXPECT_TRUE(has(c, "-x", "Mode=b"));
    EXPECT_TRUE(has(c, "-r", "START_TIMEOUT=30")) << "defaults are proposed too";
    EXPECT_TRUE(has(c, "-r", "On_off_switch=TRUE"));
    // A change passes the one property that was set, where a creation passes the defaults too. The
    // flags tell the program which case it is: -c for a creation, -u for an update, and for the
    // group's change neither of them, with the group's property after -g.
    EXPECT_EQ((Strings{"-R", "v", "-T", "T.val", "-G", "g", "-u", "-r", "START_TIMEOUT=40"}),
              rs[1]);
    EXPECT_EQ((Strings{"-R", "v", "-T", "T.val", "-G", "g", "-g", "Pingpong_interval=60"}), rs[2]);
    EXPECT_NE(std::string::npos, notes.find("orvel_validate of type ZELT.orvel is not installed"))
        << "group set asks every resource's type; r's has no program yet: " << notes;
}

TEST_P(Validated, ARefusalShowsTheProgramsOutputAndChangesNothing) {
    ok({"resource", "create", "v", "-g", "g", "-t", "T.val"});
    // The file that makes the program refuse is written after v exists, since the creation of v
    // would be refused otherwise.
    orchtest::write_file(root.at("/refuse"), "");
    int64_t gen = generation();
    struct Case {
        std::vector<std::string> args;
        const char *what;
    } cases[] = {
        {{"resource", "create", "v2", "-g", "g", "-t", "T.val"}, "VALIDATE of v2"},
        {{"resource", "set", "v", "-x", "Mode=zz"}, "VALIDATE of v"},
        {{"group", "set", "g", "-p", "Pingpong_interval=5"}, "VALIDATE of v"},
    };
    for (const Case &c : cases) {
        // The helper for one-line errors does not fit here: stderr holds the program's own line
        // first and orchadm's after it. The status 3 in the message is the one the script exits
        // with, while orchadm itself ends with 1.
        auto r = adm(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Mode zz is not one I know\norchadm: " + std::string(c.what) +
                      " (type T.val) refused the change (exit status 3); nothing changed\n",
                  r.err);
    }
    EXPECT_EQ(gen, generation());
    EXPECT_EQ("a", show({"resource", "show", "v"})["extension_properties"]["Mode"]);
}

// ---- removal and switches ----

TEST_P(Configured, RemovalsRefuseWhatIsStillInUse) {
    ok({"node", "add", "n2"});
    ok({"group", "set", "g", "-p", "Nodelist=" + host + ",n2"});
    // Sets up three ties at once: n2 is in the Nodelist of g, g has resources, and dep depends on
    // r. Each refusal below runs into one of them.
    ok({"resource", "create", "dep", "-g", "g", "-t", "T.bare", "-p", "Resource_dependencies=r"});
    int64_t gen = generation();
    expect_error(adm({"node", "remove", "n2"}), 1, "node n2 is in the Nodelist of group g");
    expect_error(adm({"node", "remove", "ghost"}), 1, "no such node ghost");
    expect_error(adm({"group", "delete", "g"}), 1, "still has resources (r, ...)");
    expect_error(adm({"resource", "delete", "r"}), 1,
                 "resource dep names r in its Resource_dependencies");
    EXPECT_EQ(gen, generation());

    // Undoes the ties in the one order that works: dep before r, the resources before the group,
    // and the Nodelist without n2 before the node. Each of these steps would be refused if it came
    // too early.
    ok({"resource", "delete", "dep"});
    ok({"resource", "delete", "r"});
    ok({"group", "set", "g", "-p", "Nodelist=" + host});
    ok({"node", "remove", "n2"});
    ok({"group", "delete", "g"});
    json nodes = show({"node", "list"});
    ASSERT_EQ(1u, nodes.size());
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(RMX_ERR_RG, rmx_resourcegroup_open("g", &h));
}

TEST_P(Configured, SwitchesAreStoredAndUnchangedOnesChangeNothing) {
    // r starts out enabled and monitored, so the rows are ordered to turn each switch off first
    // and then on. That way the first call of each verb is a real change and the second is the
    // repeat that must leave the generation alone.
    struct {
        const char *verb, *prop;
        bool value;
    } cases[] = {{"disable", "On_off_switch", false},
                 {"enable", "On_off_switch", true},
                 {"unmonitor", "Monitored_switch", false},
                 {"monitor", "Monitored_switch", true}};
    for (const auto &c : cases) {
        ok({"resource", c.verb, "r"});
        EXPECT_EQ(c.value, show({"resource", "show", "r"})["properties"][c.prop]) << c.verb;
        int64_t gen = generation();
        ok({"resource", c.verb, "r"});
        EXPECT_EQ(gen, generation()) << c.verb << " again";
    }
    expect_error(adm({"resource", "enable", "ghost"}), 1, "no such resource ghost");
}

// ---- a busy store ----

// Another process of the node holds the SQLite file's write lock for
// longer than the store's own busy time-out (5 s): a change waits for it,
// up to 30 s in all, and lands once the lock is free.
TEST_F(Local, AChangeWaitsForAStoreLockHeldLongerThanTheBusyTimeOut) {
    ok({"init"});
    ok({"group", "create", "g"});
    int64_t gen = generation();
    // Takes the lock by way of a helper and checks that it is held, as the test would otherwise
    // pass without any waiting.
    orchtest::StoreLock other(store);
    ASSERT_TRUE(other.held()) << other.error();
    // 7000 ms lies between the two limits: past the 5 s of the store's own time-out, so that a
    // single try would fail, and well inside the 30 s for which a change keeps trying.
    other.release_after(7000);
    ok({"group", "set", "g", "-p", "Pingpong_interval=60"});
    EXPECT_FALSE(other.held()) << "orchadm returned while the lock was still held";
    EXPECT_EQ(gen + 1, generation());
    EXPECT_EQ(60, show({"group", "show", "g"})["properties"]["Pingpong_interval"]);
}

// ---- debug level ----

TEST_F(Local, LoglevelWritesTheTypesFile) {
    // No init comes first: the level is a file in the node's own directory and the command works
    // without a cluster store.
    ok({"loglevel", "ZELT.orvel", "9"});
    EXPECT_EQ("9\n", orchtest::read_file(root.at("/var/cluster/orch/rt/ZELT.orvel/loglevel")));
    ok({"loglevel", "ZELT.orvel", "0"});
    EXPECT_EQ("0\n", orchtest::read_file(root.at("/var/cluster/orch/rt/ZELT.orvel/loglevel")));
    expect_error(adm({"loglevel", "ZELT.orvel", "high"}), 1, "not a non-negative integer");
    // The type's name becomes part of the file's path, so a name with a slash and dots in it must
    // be refused before a path is made from it. The last check shows that the refusals left the
    // earlier 0 in place.
    expect_error(adm({"loglevel", "../etc", "1"}), 1, "invalid resource type name");
    expect_error(adm({"loglevel", "ZELT.orvel"}), 2, "usage: orchadm loglevel TYPE N");
    EXPECT_EQ("0\n", orchtest::read_file(root.at("/var/cluster/orch/rt/ZELT.orvel/loglevel")));
}

TEST_F(Local, HelpListsEveryCommand) {
    auto r = adm({"help"});
    EXPECT_EQ(0, r.status);
    // Looks for "orchadm " and the command's words anywhere in the help, so the order and the
    // layout are free to change. A new command is to be added to this list by hand.
    for (const char *c :
         {"init",           "cluster set",     "cluster show",
          "node add",       "node list",       "node remove",
          "type register",  "type list",       "group create",
          "group set",      "group show",      "group delete",
          "group online",   "group offline",   "group switch",
          "group restart",  "resource create", "resource set",
          "resource show",  "resource delete", "resource enable|disable|monitor|unmonitor",
          "resource clear", "status",          "events",
          "loglevel"})
        EXPECT_NE(std::string::npos, r.out.find(std::string("orchadm ") + c)) << c;
}

// A command's --help asks for its help only where an option may stand:
// as an option's value or after "--" it is a word like any other, and
// the command runs (and fails) as it would with any other word there.
TEST_F(Local, HelpIsAskedForOnlyWhereAnOptionStands) {
    ok({"init"});
    // Each row puts a help word where it is data: as the value of -p, inside NAME=VALUE, as a node
    // id, and after "--". The reasons expected are the ordinary ones for a bad value or an unknown
    // name, which shows that the word was taken literally.
    struct Case {
        Strings args;
        int status;
        const char *error;
    } cases[] = {
        {{"group", "create", "g", "-p", "--help"}, 2, "-p wants NAME=VALUE, not '--help'"},
        {{"resource", "set", "r", "-x", "Probe_timeout=--help"}, 1, "no such resource"},
        {{"node", "add", "n", "-i", "-h"}, 1, "node id '-h' is not a positive integer"},
        {{"group", "show", "--", "--help"}, 1, "no such resource group --help"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        expect_error(adm(c.args), c.status, c.error);
    }
    // The opposite case: --help stands where an option may, after arguments that are complete and
    // valid. The usage is printed with status 0, and the group must not be created.
    auto r = adm({"group", "create", "g", "-p", "Nodelist=" + host, "--help"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.rfind("usage: orchadm group create GROUP", 0)) << r.out;
    expect_error(adm({"group", "show", "g"}), 1, "no such resource group g");
}

// ---- the decision trace ----

TEST_P(Adm, EventHistoryIsTakenWithinItsBounds) {
    ok({"init"});
    EXPECT_EQ(orch::kDefaultEventHistory, show({"cluster", "show"})["properties"]["Event_history"]);
    const std::string range =
        "orchadm: Event_history must be between 10 and 100000 events: each group keeps that many "
        "of its last events in the cluster store; fewer would not explain one failover, more "
        "would make every read of them slow\n";
    // kept is the value after the row, so the refused rows repeat the last one accepted, 100000,
    // until 500 replaces it. The limits 10 and 100000 are tried along with their neighbours 9 and
    // 100001, since a mistake in the comparison shows there.
    struct Case {
        const char *assign;
        int status;
        std::string error;
        int32_t kept;
    } cases[] = {
        {"Event_history=10", 0, "", 10},
        {"event_history=100000", 0, "", 100000},
        {"Event_history=9", 1, range, 100000},
        {"Event_history=100001", 1, range, 100000},
        {"Event_history=-1", 1, range, 100000},
        {"Event_history=many", 1, "orchadm: Event_history: 'many' is not an integer\n", 100000},
        {"Event_history=500", 0, "", 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.assign);
        auto r = adm({"cluster", "set", "-p", c.assign});
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.error, r.err);
        EXPECT_EQ(c.kept, show({"cluster", "show"})["properties"]["Event_history"]);
    }
}

// Adds to the configured cluster the means to write events straight into the store, with fixed
// times and names, as no orchd or fault monitor runs here to make them.
class Traced : public Configured {
   protected:
    // An event of group g at 2026-12-22 18:03:00.204 UTC plus SECS.
    static orch::EventRec at(int secs) {
        orch::EventRec e;
        // Whole seconds times 10 to the 9th plus 204 ms: at(11) prints as 18:03:11.204. The fixed
        // fraction lets the tests check that milliseconds are kept and that --since can fall
        // between two events.
        e.time_ns = (1797962580LL + secs) * 1000000000LL + 204000000LL;
        e.node = "tbnode1";
        e.group = "g";
        e.resource = "r";
        return e;
    }
    void add(const orch::EventRec &e) {
        auto s = open_store();
        ASSERT_TRUE(s);
        ASSERT_EQ(0, s->add_event(e, nullptr)) << orch::store_error();
    }
    orchtest::RunResult events(Strings args) {
        args.insert(args.begin(), "events");
        // Event times are printed in local time, so TZ is fixed to get the same lines on a machine
        // in another zone.
        return adm(args, {"TZ=UTC"});
    }
};

// Each kind reads as one line that says what happened and why.
TEST_P(Traced, EachKindOfEventReadsAsOneLine) {
    // Makes an event from the common one of at(), sets its kind and lets fill change the rest, so
    // each row below states only what matters to its line. fill is a generic parameter because
    // each row's lambda has a type of its own.
    auto ev = [](int secs, const char *kind, auto fill) {
        orch::EventRec e = at(secs);
        e.kind = kind;
        fill(e);
        return e;
    };
    const std::string head = "2026-12-22 18:03:";
    // Small details of wording are part of the rows: "1 failure" against "2 failures", 1250 ms
    // shown as 1.2 s but 300 ms left in milliseconds, and an owner event whose new owner is empty
    // shown as "none". Group events clear the resource, so they read "g" and not "g/r".
    struct Case {
        orch::EventRec e;
        std::string line;
    } cases[] = {
        {ev(11, orch::kEventRestart,
            [](orch::EventRec &e) {
                e.what = "RESTART";
                e.by = orch::kByFaultMonitor;
                e.answer = "granted";
                e.failures = 2;
                e.window_sum = 100;
                e.retry_count = 2;
                e.retry_interval = 300;
            }),
         head + "11.204 tbnode1 g/r restart requested: 2 failures (sum 100 of Retry_count 2 "
                "within 300 s) -> granted by orchd"},
        {ev(12, orch::kEventGiveover,
            [](orch::EventRec &e) {
                e.what = "GIVEOVER";
                e.by = orch::kByFaultMonitor;
                e.answer = "refused: no other node of the Nodelist is in the cluster";
                e.failures = 1;
                e.window_sum = 200;
                e.retry_count = 2;
                e.retry_interval = 300;
            }),
         head + "12.204 tbnode1 g/r give-over requested: 1 failure (sum 200 of Retry_count 2 "
                "within 300 s) -> refused by orchd: no other node of the Nodelist is in the "
                "cluster"},
        {ev(13, orch::kEventProbe,
            [](orch::EventRec &e) {
                e.what = "DEGRADED";
                e.why = "Service is degraded.";
                e.by = orch::kByFaultMonitor;
                e.score = 50;
                e.response_ms = 12;
            }),
         head + "13.204 tbnode1 g/r probe: DEGRADED \"Service is degraded.\" (score 50, 12 ms) "
                "(by fault monitor)"},
        {ev(14, orch::kEventAction,
            [](orch::EventRec &e) {
                e.what = "failed";
                e.by = orch::kByProcessMonitor;
                e.answer = "the fault monitor answers 0: the process monitor restarts it";
                e.failures = 1;
                e.window_sum = 100;
                e.retry_count = 2;
                e.retry_interval = 300;
            }),
         head + "14.204 tbnode1 g/r the process monitor reports the server failed: 1 failure "
                "(sum 100 of Retry_count 2 within 300 s) -> the fault monitor answers 0: the "
                "process monitor restarts it"},
        {ev(15, orch::kEventMethod,
            [](orch::EventRec &e) {
                e.what = "START";
                e.by = orch::kByOrchd;
                e.answer = "ok";
                e.exit_status = 0;
                e.duration_ms = 1250;
            }),
         head + "15.204 tbnode1 g/r START exited 0 after 1.2 s (by orchd)"},
        {ev(16, orch::kEventMethod,
            [](orch::EventRec &e) {
                e.what = "STOP";
                e.by = orch::kByOrchd;
                e.answer = "timed out";
                e.duration_ms = 300;
            }),
         head + "16.204 tbnode1 g/r STOP timed out after 300 ms (by orchd)"},
        {ev(17, orch::kEventState,
            [](orch::EventRec &e) {
                e.resource.clear();
                e.from = "PENDING_ONLINE";
                e.what = "ONLINE";
                e.by = orch::kByAdministrator;
            }),
         head + "17.204 tbnode1 g state PENDING_ONLINE -> ONLINE (by administrator)"},
        {ev(18, orch::kEventOwner,
            [](orch::EventRec &e) {
                e.resource.clear();
                e.from = "tbnode1";
                e.why = "the store says it has ended";
                e.by = orch::kByLeaseLoss;
            }),
         head + "18.204 tbnode1 g owner tbnode1 -> none: the store says it has ended (by lease "
                "loss)"},
        {ev(19, orch::kEventPlacement,
            [](orch::EventRec &e) {
                e.resource.clear();
                e.from = "tbnode1";
                e.what = "tbnode2";
                e.by = orch::kByFaultMonitor;
                e.why = "give-over requested by r";
            }),
         head + "19.204 tbnode1 g placed on tbnode2 (was tbnode1): give-over requested by r (by "
                "fault monitor)"},
    };
    std::string want;
    for (const Case &c : cases) {
        add(c.e);
        // The rows are stored in the order of their times, one second apart, and the whole output
        // is compared, so a missing, doubled or misplaced line fails as well as a wrong word.
        want += c.line + "\n";
    }
    auto r = events({});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, r.out);

    auto j = events({"g", "--json"});
    ASSERT_EQ(0, j.status) << j.err;
    // The JSON form prints one object a line, so the first line is parsed by itself. It belongs to
    // the first row, the restart request.
    std::istringstream lines(j.out);
    std::string first;
    ASSERT_TRUE(std::getline(lines, first));
    json o = json::parse(first);
    EXPECT_EQ("restart_request", o["kind"]);
    EXPECT_EQ(300, o["retry_interval"]);
    EXPECT_TRUE(o["exit_status"].is_null()) << "a number that does not apply";
    EXPECT_EQ("2026-12-22T18:03:11.204+0000", o["time"]);
    // Cuts the line down to what the text field holds. After head come "11.204 tbnode1 g/r ",
    // which is 6 + 1 + 7 + 1 + 3 + 1 = 19 characters, the time's rest, the node and the name.
    EXPECT_EQ(cases[0].line.substr(head.size() + 19), o["text"]);
}

TEST_P(Traced, GroupAndSinceChooseTheEvents) {
    // Two events one second apart, in different groups, and a third with the present time. Each
    // has a state of its own, so the state is enough to tell in the table which events were
    // printed.
    orch::EventRec old = at(0), other = at(1);
    old.kind = other.kind = orch::kEventState;
    old.what = "OFFLINE";
    other.group = "elsewhere";
    other.what = "ONLINE";
    add(old);
    add(other);
    orch::EventRec fresh;
    fresh.group = "g";
    fresh.kind = orch::kEventState;
    fresh.what = "PENDING_ONLINE";  // now
    add(fresh);
    struct Case {
        // The third row from the top asks for a group that does not exist now but has an event,
        // and gets it; nogroup has neither and is refused. 18:03:00.5 falls between the events at
        // 00.204 and 01.204, so it drops the first alone.
        Strings args;
        int status;
        Strings whats;  // the last word of each line
    } cases[] = {
        {{}, 0, {"OFFLINE", "ONLINE", "PENDING_ONLINE"}},
        {{"g"}, 0, {"OFFLINE", "PENDING_ONLINE"}},
        {{"elsewhere"}, 0, {"ONLINE"}},  // no such group now, but events of one
        {{"--since", "10m"}, 0, {"PENDING_ONLINE"}},
        {{"g", "--since=2026-12-22 18:03:01"}, 0, {"PENDING_ONLINE"}},
        {{"--since", "2026-12-22T18:03:00.5"}, 0, {"ONLINE", "PENDING_ONLINE"}},
        {{"--since", "2026-12-22"}, 0, {"OFFLINE", "ONLINE", "PENDING_ONLINE"}},
        {{"--since", "yesterday"}, 2, {}},
        {{"--since", "10y"}, 2, {}},
        {{"--since"}, 2, {}},
        {{"nogroup"}, 1, {}},
        {{"g", "elsewhere"}, 2, {}},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        auto r = events(c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.status != 0) {
            expect_error(r, c.status, "");
            continue;
        }
        Strings got;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            got.push_back(l.substr(l.rfind(' ') + 1));
        EXPECT_EQ(c.whats, got) << r.out;
    }
}

// --follow prints what is there, then each new event, and ends cleanly on
// SIGTERM.
TEST_P(Traced, FollowSeesANewEventAndEndsOnSigterm) {
    orch::EventRec first = at(0);
    first.kind = orch::kEventState;
    first.what = "OFFLINE";
    add(first);
    std::string out = root.at("/tmp/follow.out");
    // Started by hand and not through run, since the command does not end by itself and the test
    // has to signal it while it is running.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child, standard output goes to a file that the parent can read while orchadm is
        // still writing. The child leaves by _exit when something fails, so that it does not run
        // the test program's own exit handlers; 99 and 98 tell a failed reopening from a failed
        // exec.
        FILE *f = freopen(out.c_str(), "w", stdout);
        if (!f)
            _exit(99);
        setenv("TZ", "UTC", 1);
        std::string prog = orchtest::bin("orchadm");
        execl(prog.c_str(), prog.c_str(), "events", "g", "--follow", (char *)nullptr);
        _exit(98);
    }
    // Stops the child if an ASSERT leaves the test early, as it would otherwise go on following.
    // Its pid is set to -1 once the child has been waited for, because the number may then belong
    // to another process.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && orchtest::alive(pid))
                orchtest::stop_process(pid, 5);
        }
    } reap{pid};
    auto has = [&](const char *what) {
        return orchtest::read_file(out).find(what) != std::string::npos;
    };
    // The first event must be seen before the second is added. Otherwise both could be printed as
    // old ones, and the test would not show that a new event is noticed.
    ASSERT_TRUE(orchtest::eventually([&] { return has("OFFLINE"); }, 10))
        << orchtest::read_file(out);
    orch::EventRec next = at(5);
    next.kind = orch::kEventState;
    next.from = "OFFLINE";
    next.what = "PENDING_ONLINE";
    add(next);
    EXPECT_TRUE(orchtest::eventually([&] { return has("OFFLINE -> PENDING_ONLINE"); }, 10))
        << orchtest::read_file(out);
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int st = -1;
    // Polls with WNOHANG, so a child that ignores the signal fails the test after the time limit
    // and does not block it. The call that returns the pid also fills st, which is checked for a
    // normal exit with status 0.
    bool ended = orchtest::eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 10);
    ASSERT_TRUE(ended) << "still following after SIGTERM";
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    std::string text = orchtest::read_file(out);
    // Two events make two lines, so the newlines less one must be 1. A second printing of the
    // first event, once as old and once as new, would show up as a third line.
    EXPECT_EQ(1u, std::count(text.begin(), text.end(), '\n') - 1) << "each event once: " << text;
}

// status RESOURCE shows what the fault monitor's decisions rest on.
TEST_P(Traced, StatusOfAResourceShowsItsProbeHistory) {
    // Looks once before a history exists: the resource has a line for the node, and the words "no
    // probe history" take the place of the numbers.
    auto r0 = adm({"status", "r"}, {"TZ=UTC"});
    ASSERT_EQ(0, r0.status) << r0.err;
    EXPECT_NE(std::string::npos, r0.out.find("Resource r (ZELT.orvel) in group g\n")) << r0.out;
    EXPECT_NE(std::string::npos, r0.out.find("    no probe history\n")) << r0.out;
    orch::ProbeHistoryRec h;
    h.resource = "r";
    h.node = host;
    h.failures = 1;
    h.window_sum = 100;
    // With Retry_count 2 the sum of 100 is shown as "of 200". The mean of 3250 microseconds is
    // 3.25 ms and prints as 3.2 with one decimal.
    h.retry_count = 2;
    h.retry_interval = 300;
    h.last_failure_ns = at(11).time_ns;
    h.last_failure_score = 100;
    h.last_failure_message = "Service daemon not running.";
    h.restarts = 1;
    h.mean_response_us = 3250;
    h.probes = 42;
    {
        // The block closes the store again before orchadm is run to read what was written.
        auto s = open_store();
        ASSERT_TRUE(s);
        ASSERT_EQ(0, s->set_probe_history(h)) << orch::store_error();
    }
    auto r = adm({"status", "r"}, {"TZ=UTC"});
    ASSERT_EQ(0, r.status) << r.err;
    for (const char *line :
         {"    failures within Retry_interval (300 s): 1 of Retry_count 2 (score sum 100 of 200)\n",
          "    last failure: 2026-12-22 18:03:11.204 (score 100) \"Service daemon not running.\"\n",
          "    restarts within Retry_interval: 1\n",
          "    mean response time: 3.2 ms (42 probes answered)\n"})
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\nin:\n" << r.out;
    json j = show({"status", "r"});
    ASSERT_EQ(1u, j["nodes"].size());
    EXPECT_EQ(42, j["nodes"][0]["probe_history"]["probes"]);
    EXPECT_EQ("g", j["group"]);
    // A name that is neither a group nor a resource ends as an error that quotes it, and does not
    // show an empty view.
    auto none = adm({"status", "nothing"});
    expect_error(none, 1, "nothing");
}

ON_BOTH_STORES(Traced);

// ---- what only a store on etcd meets ----

class OnEtcd : public Adm {
   protected:
    // Without a cluster this returns an empty result, so a test fails on its checks and not on a
    // null pointer.
    orchtest::RunResult etcdctl(const Strings &args) {
        orchtest::EtcdCluster *etcd = shared_etcd();
        return etcd ? etcd->etcdctl(args) : orchtest::RunResult{};
    }
    // The keys of the fixture's cluster.
    std::string prefix() const { return "/orch/" + store.substr(store.rfind('/') + 1) + "/"; }
    // Every key and value of the cluster, as etcdctl prints them.
    std::string dump() {
        // The tests compare two of these texts, taken before and after, to prove that no key was
        // added, changed or removed. This sees more than the generation, which tells only of
        // changes made in the proper way.
        auto r = etcdctl({"get", "--prefix", prefix()});
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    }
};

// A cluster name that no one made is one clear error for every command,
// and makes nothing there.
TEST_P(OnEtcd, AClusterOfAnotherNameIsNotThere) {
    ok({"init"});
    orchtest::EtcdCluster *etcd = shared_etcd();
    ASSERT_TRUE(etcd);
    // The same servers as the fixture's cluster but a name that no one made, so the error must
    // come from the missing cluster and not from a failed connection.
    std::string other = etcd->url("other");
    int64_t gen = generation();
    const std::vector<Strings> commands = {{"status"},
                                           {"node", "list"},
                                           {"cluster", "show"},
                                           {"group", "create", "g"},
                                           {"node", "add", "n2"},
                                           {"cluster", "set", "-p", "Node_lease_ttl=7"},
                                           {"type", "register", file("bare.json", kBareType)}};
    for (const Strings &args : commands) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        expect_error(adm(args, {"ORCH_STORE=" + other}), 1,
                     "no cluster other in etcd at " + etcd->endpoints());
    }
    // The same for a join, which would also write the node's store file. It must fail before that,
    // so the file is looked for in the next line.
    expect_error(adm({"node", "add", host, "--store", other}, {"ORCH_STORE="}), 1,
                 "no cluster other in etcd at ");
    EXPECT_FALSE(std::filesystem::exists(root.at("/etc/orch/store")));
    // Looks for keys under the other name directly in etcd: the commands would report no cluster
    // even if one of them had left a stray key behind.
    auto keys = etcdctl({"get", "--prefix", "/orch/other/", "--keys-only"});
    EXPECT_EQ(0, keys.status) << keys.err;
    EXPECT_EQ("", keys.out);
    EXPECT_EQ(gen, generation());
}

// A key of the cluster that holds what orchadm never wrote stops every
// command that reads it, with the key in its one line; a command that
// would have written writes nothing.
TEST_P(OnEtcd, AValueThatIsNotOursNamesItsKey) {
    ok({"init"});
    ok({"group", "create", "g"});
    std::string node_key = "config/nodes/";
    // The node's key holds its name in small letters, while host may have capitals. tolower needs
    // an unsigned char, as a negative char value is outside what it accepts.
    for (char ch : host)
        node_key += (char)tolower((unsigned char)ch);
    // The first value is no JSON at all; the others are well-formed JSON of another shape than the
    // key calls for. Each row lists commands that read the key, among them ones that would write
    // afterwards.
    struct Case {
        std::string key, value;
        std::vector<Strings> commands;
    } cases[] = {
        {"config/groups/g",
         "garbage",
         {{"group", "show", "g"},
          {"status"},
          {"group", "set", "g", "-p", "Pingpong_interval=5"},
          {"group", "delete", "g"}}},
        {"config/groups/g",
         R"({"name":"g","order":"first"})",
         {{"group", "show", "g"}, {"status"}}},
        {"config/cluster",
         "[1,2]",
         {{"cluster", "show"}, {"cluster", "set", "-p", "Node_lease_ttl=7"}, {"status"}, {"init"}}},
        {node_key, "{}", {{"node", "list"}, {"node", "add", "n2"}, {"group", "create", "g2"}}},
        {"generation", "7", {{"status"}, {"node", "add", "n2"}, {"init"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        std::string key = prefix() + c.key;
        auto got = etcdctl({"get", "--print-value-only", key});
        ASSERT_EQ(0, got.status) << got.err;
        ASSERT_FALSE(got.out.empty()) << "no key " << key;
        // etcdctl ends the value with a newline that is not part of it. It is cut off here, so
        // that putting the value back restores the same bytes.
        std::string ours = got.out.substr(0, got.out.size() - 1);
        // Taken before the key is spoiled, and compared once the value is back. A command that
        // wrote anything between the two, under whatever key of the cluster, makes the texts
        // differ.
        std::string before = dump();
        ASSERT_EQ(0, etcdctl({"put", key, c.value}).status);
        for (const Strings &args : c.commands) {
            SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
            expect_error(adm(args), 1, "etcd key " + key + " holds no value of ours");
        }
        EXPECT_EQ(c.value + "\n", etcdctl({"get", "--print-value-only", key}).out);
        // The good value has to go back before the next row, which would otherwise meet two bad
        // keys and might name the wrong one. The group show at the end proves that the cluster can
        // be read again.
        ASSERT_EQ(0, etcdctl({"put", key, ours}).status);
        EXPECT_EQ(before, dump()) << "nothing else was written";
        ok({"group", "show", "g"});
    }
}

// Run on etcd alone, as these tests read and write keys with etcdctl, which has no counterpart on
// SQLite.
INSTANTIATE_TEST_SUITE_P(Etcd, OnEtcd, ::testing::Values(Backend::Etcd),
                         [](const ::testing::TestParamInfo<Backend> &) { return "etcd"; });
ON_BOTH_STORES(Adm);
ON_BOTH_STORES(Configured);
ON_BOTH_STORES(Validated);

}  // namespace
