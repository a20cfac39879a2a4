// The store's own promises: atomic, generation-checked changes, consistent
// snapshots, exact values, and writers in several processes.
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "rmx_fixture.h"
#include "store_lock.h"

namespace rmxtest {
namespace {

using orch::Value;
using Strings = std::vector<std::string>;

// Exercises the store below librmx directly: changes, snapshots, watches, state writes and
// placements, on each backend. A change is a list of operations that lands as a whole and raises
// the generation by one, or is refused and leaves nothing behind; a snapshot then reads one fixed
// generation. Several tests open a second store on the same path, or fork writers that do, to play
// other programs. The StoreOpen tests at the end work on the SQLite file itself and need no
// parameter.
class Store : public BackendCluster {};

// The same change is sent twice, first with a generation one too low and then with the right one.
// As nothing else differs, the refusal can only come from the generation.
TEST_P(Store, ChangeAtAStaleGenerationWritesNothing) {
    int64_t gen = generation();
    orch::ResourceRec r = resource("zeta");
    r.props["Retry_count"] = Value::integer(9);
    orch::Change c;
    c.expect_generation = gen - 1;
    c.ops.push_back(orch::PutResource{r, false});
    EXPECT_EQ(RMX_ERR_SEQID, store->apply(c, nullptr));
    EXPECT_EQ(gen, generation());
    // zeta's own record has no Retry_count, so a count of 0 means that the 9 was not written.
    EXPECT_EQ(0u, resource("zeta").props.count("Retry_count"));

    c.expect_generation = gen;
    int64_t now_at = 0;
    ASSERT_EQ(0, store->apply(c, &now_at));
    EXPECT_EQ(gen + 1, now_at);
    EXPECT_EQ(Value::integer(9), resource("zeta").props["Retry_count"]);
}

// The good operation stands first on purpose: node "seven" has been accepted by the time the
// resource with the unknown group fails, so there is something to undo.
TEST_P(Store, AFailingOpUndoesTheWholeChange) {
    int64_t gen = generation();
    orch::ResourceRec r;
    r.name = "orphan";
    r.group = "no-such-group";
    r.type = "T.bare";
    orch::Change c;
    c.ops = {orch::PutNode{{7, "seven", false, 0}, true}, orch::PutResource{r, true}};
    EXPECT_EQ(RMX_ERR_RG, store->apply(c, nullptr));
    EXPECT_EQ(gen, generation());
    std::unique_ptr<orch::Snapshot> s;
    ASSERT_EQ(0, store->snapshot(&s));
    orch::NodeRec n;
    EXPECT_EQ(RMX_ERR_NODE, s->node("seven", &n));
}

// The flag in a Put says whether the object is to be created, in which case its name must be free,
// or replaced, in which case it must exist. "PEER" collides with peer because node names ignore
// case, and id 2 because it is peer's. Removing a group or type that resources still use is
// refused as well.
TEST_P(Store, CreateRefusesATakenNameAndPutNeedsAnExistingOne) {
    struct Case {
        const char *what;
        orch::Op op;
        int want;
    } cases[] = {
        {"node name", orch::PutNode{{9, "PEER", false, 0}, true}, RMX_ERR_EXISTS},
        {"node id", orch::PutNode{{2, "other", false, 0}, true}, RMX_ERR_EXISTS},
        {"group", orch::PutGroup{{"rg", {}, {}}, true}, RMX_ERR_EXISTS},
        {"resource", orch::PutResource{{"zeta", "rg", "T.full", {}, {}}, true}, RMX_ERR_EXISTS},
        {"unknown group", orch::PutGroup{{"nogroup", {}, {}}, false}, RMX_ERR_RG},
        {"unknown resource", orch::PutResource{{"nores", "rg", "T.full", {}, {}}, false},
         RMX_ERR_RSRC},
        {"unknown type", orch::PutResource{{"new", "rg", "T.none", {}, {}}, true}, RMX_ERR_RT},
        {"group in use", orch::RemoveGroup{"rg"}, RMX_ERR_INVAL},
        {"type in use", orch::RemoveType{"T.full"}, RMX_ERR_INVAL},
        {"unknown node", orch::RemoveNode{"ghost"}, RMX_ERR_NODE},
    };
    int64_t gen = generation();
    for (const Case &c : cases) {
        // One change per case, so that each refusal is seen by itself and not hidden behind an
        // earlier one in the same list.
        orch::Change ch;
        ch.ops.push_back(c.op);
        EXPECT_EQ(c.want, store->apply(ch, nullptr)) << c.what;
    }
    EXPECT_EQ(gen, generation());
}

// Changes one record and adds another after the snapshot was taken; the snapshot must show
// neither, even though it is asked for them only afterwards.
TEST_P(Store, SnapshotIsOneMoment) {
    std::unique_ptr<orch::Snapshot> before;
    ASSERT_EQ(0, store->snapshot(&before));
    orch::ResourceRec r = resource("zeta");
    r.props["Retry_count"] = Value::integer(4);
    apply(orch::PutResource{r, false});
    apply(orch::PutNode{{5, "late", false, 0}, true});

    orch::ResourceRec old;
    ASSERT_EQ(0, before->resource("zeta", &old));
    EXPECT_EQ(0u, old.props.count("Retry_count"));
    orch::NodeRec n;
    EXPECT_EQ(RMX_ERR_NODE, before->node("late", &n));
    // Two changes have landed since, each raising the generation by one.
    EXPECT_EQ(generation() - 2, before->generation());
}

// Uses values that would come back altered if text were quoted, split or trimmed wrongly on its
// way through the store: quotes, backslashes, line breaks, separators, outer spaces and a piece of
// SQL. The empty list must stay a list, and the enumeration must stay distinct from a string.
TEST_P(Store, ValuesComeBackExactly) {
    orch::ResourceRec r = resource("zeta");
    Strings odd = {"quote\"d", "back\\slash", "tab\there", "new\nline",
                   "ünïcödé",  "[]{},:",      " spaced "};
    r.props["Port_list"] = Value::list(odd);
    r.props["Resource_dependencies"] = Value::list({});
    // The smallest int32_t, written as a difference because 2147483648 itself does not fit an int.
    r.props["Retry_count"] = Value::integer(-2147483647 - 1);
    r.props["R_description"] = Value::str("it's \"quoted\"; DROP TABLE resources; --");
    r.ext["Eenum"] = Value::enumeration("Alpha");
    apply(orch::PutResource{r, false});
    orch::ResourceRec back = resource("zeta");
    EXPECT_EQ(r.props, back.props);
    EXPECT_EQ(r.ext, back.ext);

    std::unique_ptr<orch::Snapshot> s;
    ASSERT_EQ(0, store->snapshot(&s));
    orch::TypeRec t;
    ASSERT_EQ(0, s->type("T.full", &t));
    // The count and the indexes 0 and 11 follow the order in which the fixture declares T.full's
    // parameters, so adding or moving one there means changing them here.
    ASSERT_EQ(15u, t.params.size());
    EXPECT_EQ("Port_list", t.params[0].name) << "declaration order is kept";
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), t.params[11].choices);
}

// alpha is given a status, removed and made again under the same name. The status must not pass to
// the new alpha, and the group must list zeta, alpha, beta in the order of creation, where sorting
// by name would put zeta last.
TEST_P(Store, RemovingAResourceTakesItsStateAlongAndKeepsCreationOrder) {
    ASSERT_EQ(0, store->set_resource_status("alpha", host, 2, "gone", 1));
    apply(orch::RemoveResource{"alpha"});
    apply(orch::PutResource{{"alpha", "rg", "T.bare", {}, {}}, true});
    apply(orch::PutResource{{"beta", "rg", "T.bare", {}, {}}, true});
    std::unique_ptr<orch::Snapshot> s;
    ASSERT_EQ(0, store->snapshot(&s));
    orch::StatusRec st;
    ASSERT_EQ(0, s->resource_status("alpha", 1, &st));
    EXPECT_FALSE(st.set) << "a new resource of the same name starts without status";
    orch::GroupRec g;
    ASSERT_EQ(0, s->group("rg", &g));
    EXPECT_EQ((std::vector<std::string>{"zeta", "alpha", "beta"}), g.resources);
}

// State writes go past the change operations, so they have to check their names themselves. Each
// code tells which one is unknown: the node, the resource or the group.
TEST_P(Store, StateWritesNameExistingObjects) {
    EXPECT_EQ(RMX_ERR_NODE, store->heartbeat("ghost", 1));
    EXPECT_EQ(RMX_ERR_RSRC, store->set_resource_state("ghost", host, 0));
    EXPECT_EQ(RMX_ERR_NODE, store->set_resource_state("zeta", "ghost", 0));
    EXPECT_EQ(RMX_ERR_RG, store->set_group_state("ghost", host, 0));
}

// Six processes make 30 changes each without expecting a generation, so they may queue for the
// store but none may be refused or lost: the generation must rise by exactly 180. The heartbeats
// in between compete for the store too but do not count.
TEST_P(Store, WritersInManyProcessesAllLand) {
    constexpr int kProcs = 6, kEach = 30;
    int64_t gen = generation();
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens its own store, because an SQLite connection must not be carried
            // over a fork.
            std::unique_ptr<orch::Store> own;
            if (orch::Store::open(path, orch::Store::Mode::Existing, &own))
                _exit(10);
            for (int i = 0; i < kEach; ++i) {
                orch::Change c;
                c.ops.push_back(orch::SetClusterProp{"p" + std::to_string(p), Value::integer(i)});
                if (own->apply(c, nullptr))
                    _exit(11);
                if (own->heartbeat("peer", i))
                    _exit(12);
            }
            // _exit ends the child without running the parent's exit handlers or flushing its
            // copied output a second time. The numbers used above tell from the status which step
            // failed.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    EXPECT_EQ(gen + kProcs * kEach, generation());
}

// With a limit of 0 the watch only reports the current generation. The second watch starts after
// the change was made, so it must compare with the generation it is given and return, instead of
// waiting for yet another change.
TEST_P(Store, WatchSeesAChange) {
    int64_t gen = generation(), seen = -1;
    ASSERT_EQ(0, store->watch(gen, 0, &seen));
    EXPECT_EQ(gen, seen);
    apply(orch::PutNode{{6, "six", false, 0}, true});
    ASSERT_EQ(0, store->watch(gen, 60000, &seen));
    EXPECT_EQ(gen + 1, seen);
}

// Placement is state, changed by compare-and-set; a claim to start a group
// checks the placement and the other nodes' hold in one transaction.
TEST_P(Store, PlacementAndClaimDecideOnce) {
    int64_t gen = generation();
    int64_t seq = -1;
    // The second argument is the sequence number the caller believes in. No placement exists yet,
    // which counts as 0, so 5 is refused and 0 is accepted and makes it 1.
    EXPECT_EQ(RMX_ERR_SEQID, store->set_placement("rg", 5, "peer", false, &seq));
    ASSERT_EQ(0, store->set_placement("rg", 0, "peer", false, &seq));
    EXPECT_EQ(1, seq);
    EXPECT_EQ(RMX_ERR_SEQID, store->set_placement("rg", 0, host, false, nullptr))
        << "the second of two deciding at once loses";
    EXPECT_EQ(gen, generation()) << "placement is no configuration";

    // peer, in the cluster, holds the group: this host may not claim it.
    int64_t now = orch::now();
    ASSERT_EQ(0, store->heartbeat("peer", now));
    ASSERT_EQ(0, store->set_group_state("rg", "peer", RMX_RG_ONLINE));
    ASSERT_EQ(0, store->set_resource_state("zeta", "peer", RMX_RS_ONLINE));
    ASSERT_EQ(0, store->set_placement("rg", 1, host, false, &seq));
    std::string holder;
    // Two things stand against this claim, an old sequence number and peer's hold, and the number
    // decides the answer. With the right number the next call gets as far as the hold and names
    // the holder.
    EXPECT_EQ(RMX_ERR_SEQID, store->claim_group("rg", host, seq - 1, now - 5, &holder));
    EXPECT_EQ(RMX_ERR_REFUSED, store->claim_group("rg", host, seq, now - 5, &holder));
    EXPECT_EQ("peer", holder);

    // Once peer's heartbeat is too old its hold counts no more and is reset.
    ASSERT_EQ(0, store->claim_group("rg", host, seq, now + 1, &holder));
    std::unique_ptr<orch::Snapshot> snap;
    ASSERT_EQ(0, store->snapshot(&snap));
    orch::StateRec st;
    ASSERT_EQ(0, snap->group_state("rg", 2, &st));
    EXPECT_EQ(RMX_RG_OFFLINE, st.value);
    ASSERT_EQ(0, snap->resource_state("zeta", 2, &st));
    EXPECT_EQ(RMX_RS_OFFLINE, st.value);
    // The claim itself marks the group as starting on this host, in the same step that resets
    // peer, so another claimant can see the new hold at once. The placement and its number stay as
    // they were.
    ASSERT_EQ(0, snap->group_state("rg", 1, &st));
    EXPECT_EQ(RMX_RG_PENDING_ONLINE, st.value);
    orch::PlacementRec p;
    ASSERT_EQ(0, snap->placement("rg", &p));
    EXPECT_EQ(host, p.node);
    EXPECT_EQ(seq, p.seq);
}

// Two writers that both read generation G: the first change lands, the
// second is refused and leaves nothing behind.
TEST_P(Store, AChangeBasedOnAnOlderGenerationIsRefused) {
    std::unique_ptr<orch::Store> other;
    ASSERT_EQ(0, orch::Store::open(path, orch::Store::Mode::Existing, &other));
    int64_t gen = generation();
    orch::Change mine, theirs;
    mine.expect_generation = theirs.expect_generation = gen;
    mine.ops.push_back(orch::SetClusterProp{"Owner", Value::str("mine")});
    theirs.ops.push_back(orch::SetClusterProp{"Owner", Value::str("theirs")});
    // A second operation besides the contested one, so that a change refused only in part would
    // show up as a node "eight".
    theirs.ops.push_back(orch::PutNode{{8, "eight", false, 0}, true});
    ASSERT_EQ(0, store->apply(mine, nullptr)) << orch::store_error();
    EXPECT_EQ(RMX_ERR_SEQID, other->apply(theirs, nullptr));
    std::unique_ptr<orch::Snapshot> s;
    ASSERT_EQ(0, other->snapshot(&s));
    EXPECT_EQ(gen + 1, s->generation());
    orch::ClusterRec c;
    ASSERT_EQ(0, s->cluster(&c));
    EXPECT_EQ(Value::str("mine"), c.props["Owner"]);
    orch::NodeRec n;
    EXPECT_EQ(RMX_ERR_NODE, s->node("eight", &n)) << "no part of the refused change";
}

// Read, then change at the generation read, in several processes at once:
// a counter raised that way loses no update, so a change whose base moved
// between its read and its write was refused, not applied.
TEST_P(Store, ReadThenChangeLosesNoUpdate) {
    constexpr int kProcs = 4, kEach = 15;
    int64_t gen = generation();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::unique_ptr<orch::Store> own;
            if (orch::Store::open(path, orch::Store::Mode::Existing, &own))
                _exit(10);
            // At most 15, so it fits the single byte that goes through the pipe.
            char landed = 0;
            for (int i = 0; i < kEach; ++i) {
                std::unique_ptr<orch::Snapshot> snap;
                orch::ClusterRec c;
                if (own->snapshot(&snap) || snap->cluster(&c))
                    _exit(11);
                auto it = c.props.find("Counter");
                int32_t v = it == c.props.end() ? 0 : it->second.num;
                orch::Change ch;
                ch.expect_generation = snap->generation();
                snap.reset();
                // For example, two processes read 3 at one generation. The first writes 4 and
                // raises the generation, so the second one's 4 is refused with RMX_ERR_SEQID and
                // is not counted. It is not tried again either; that turn is simply used up.
                ch.ops.push_back(orch::SetClusterProp{"Counter", Value::integer(v + 1)});
                int rc = own->apply(ch, nullptr);
                if (rc == 0)
                    ++landed;
                else if (rc != RMX_ERR_SEQID)
                    _exit(12);
            }
            if (write(fds[1], &landed, 1) != 1)
                _exit(13);
            _exit(0);
        }
        kids.push_back(pid);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe and would hang.
    close(fds[1]);
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    int landed = 0;
    char c = 0;
    while (read(fds[0], &c, 1) == 1)
        landed += c;
    close(fds[0]);
    ASSERT_GT(landed, 0);
    std::unique_ptr<orch::Snapshot> s;
    ASSERT_EQ(0, store->snapshot(&s));
    orch::ClusterRec cl;
    ASSERT_EQ(0, s->cluster(&cl));
    // Each change that landed added exactly one, so the counter, the successes and the rise of the
    // generation must agree. How many of the 60 tries landed depends on timing, hence only the
    // check above that it is more than none.
    EXPECT_EQ(Value::integer(landed), cl.props["Counter"]);
    EXPECT_EQ(gen + landed, s->generation());
}

// A handle of this process sees a change made through another client of
// the store (another program, another machine) as RMX_ERR_SEQID.
TEST_P(Store, AChangeByAnotherClientReachesAnOpenHandle) {
    rmx_handle_t *h = open_resource("zeta");
    int32_t v = 0;
    ASSERT_EQ(0, rmx_resource_get(h, "Retry_count", &v));
    std::unique_ptr<orch::Store> other;
    ASSERT_EQ(0, orch::Store::open(path, orch::Store::Mode::Existing, &other));
    std::unique_ptr<orch::Snapshot> s;
    ASSERT_EQ(0, other->snapshot(&s));
    orch::ResourceRec r;
    ASSERT_EQ(0, s->resource("zeta", &r));
    s.reset();
    r.props["Retry_count"] = Value::integer(6);
    orch::Change c;
    c.ops.push_back(orch::PutResource{r, false});
    ASSERT_EQ(0, other->apply(c, nullptr));
    EXPECT_EQ(RMX_ERR_SEQID, rmx_resource_get(h, "Retry_count", &v));
    EXPECT_EQ(6, v);
    rmx_resource_close(h);
}

// A watch that waits wakes for a change made meanwhile, and one that sees
// none ends when its time is up.
TEST_P(Store, WatchWaitsForAChangeOrItsTime) {
    int64_t gen = generation(), seen = -1;
    // Running out of time is no error: the watch answers 0 and gives back the generation it was
    // called with.
    ASSERT_EQ(0, store->watch(gen, 300, &seen));
    EXPECT_EQ(gen, seen);
    std::unique_ptr<orch::Store> other;
    ASSERT_EQ(0, orch::Store::open(path, orch::Store::Mode::Existing, &other));
    std::thread writer([&] {
        // The delay gives the watch below time to start waiting. If the change came first the
        // watch would still see it, so timing cannot make the test fail.
        struct timespec ts = {0, 200 * 1000000L};
        nanosleep(&ts, nullptr);
        orch::Change c;
        c.ops.push_back(orch::SetClusterProp{"Woken", Value::boolean(true)});
        EXPECT_EQ(0, other->apply(c, nullptr));
    });
    int rc = store->watch(gen, 30000, &seen);
    // Joined before the result is checked, because an ASSERT that returned with the thread still
    // joinable would end the whole process.
    writer.join();
    ASSERT_EQ(0, rc) << orch::store_error();
    EXPECT_EQ(gen + 1, seen);
}

RMX_ON_EVERY_BACKEND(Store);

// Tells apart three things at the store's path: no file, an empty file, which SQLite takes for a
// valid empty database, and a file that is no database. The first two mean that there is no
// cluster, the last is an internal error, and in none of them is a store handed out.
TEST(StoreOpen, ExistingNeedsAStore) {
    orchtest::TempRoot root;
    std::unique_ptr<orch::Store> s;
    EXPECT_EQ(RMX_ERR_CLUSTER, orch::Store::open(root.store(), orch::Store::Mode::Existing, &s));
    orchtest::write_file(root.store(), "");
    EXPECT_EQ(RMX_ERR_CLUSTER, orch::Store::open(root.store(), orch::Store::Mode::Existing, &s))
        << "an empty database holds no cluster";
    orchtest::write_file(root.store(), "not a database, only text\n");
    EXPECT_EQ(RMX_ERR_INTERNAL, orch::Store::open(root.store(), orch::Store::Mode::Existing, &s));
    EXPECT_EQ(nullptr, s);
}

// A store made before the placement tables gets them when it is opened,
// in a write of its own.  Meeting another writer there, the open waits for
// it like any write: it must not have begun that write inside the read
// that looked for the tables, which SQLite could only refuse at once.
TEST(StoreOpen, AStoreWithoutThePlacementTablesGetsThemAfterAnotherWriter) {
    orchtest::TempRoot root;
    {
        std::unique_ptr<orch::Store> s;
        ASSERT_EQ(0, orch::Store::open(root.store(), orch::Store::Mode::Create, &s))
            << orch::store_error();
    }
    // Works on the file through a raw connection of its own, beside the store's code, and returns
    // the error text, or "" when all went well. The text is copied before the close, since it
    // belongs to the connection.
    auto sql = [&](const char *text) {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(root.store().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, text, nullptr, nullptr, nullptr);
        std::string err = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return err;
    };
    // Dropping both tables turns a new store into one as it was before placements existed.
    ASSERT_EQ("", sql("DROP TABLE rgroup_placement; DROP TABLE rgroup_failures;"));

    orchtest::StoreLock other(root.store());
    ASSERT_TRUE(other.held()) << other.error();
    // Set before the open, which then has to wait on this thread while the lock is let go from
    // elsewhere. An open that did not wait would either fail or return with the lock still held,
    // and both are checked.
    other.release_after(1000);
    std::unique_ptr<orch::Store> s;
    ASSERT_EQ(0, orch::Store::open(root.store(), orch::Store::Mode::Existing, &s))
        << orch::store_error();
    EXPECT_FALSE(other.held()) << "the open returned before the other writer was done";
    // A SELECT on a missing table is an error in SQLite even if no rows are wanted, so "" shows
    // that both tables are back.
    EXPECT_EQ("", sql("SELECT 1 FROM rgroup_placement; SELECT 1 FROM rgroup_failures;"));
}

}  // namespace
}  // namespace rmxtest
