// The decision trace in the store: events come back as written and in the
// order they were stored, each group keeps its last Event_history, writers
// of several processes all land; counters add up; the probe history is
// replaced whole; the agent's entry names this host.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "rmx_events.h"
#include "rmx_fixture.h"

namespace rmxtest {
namespace {

using orch::EventRec;
using orch::Value;

// The read helpers use EXPECT, as gtest's ASSERT cannot return from a function that yields a
// value. A failed read is recorded and the test goes on with a short or empty vector, so tests
// assert the size before they index.
class Trace : public BackendCluster {
   protected:
    // Leaves the time and the numbers at their defaults: the store stamps the event itself, and
    // the numbers stay kEventUnset.
    EventRec event(const std::string &group, const std::string &what) {
        EventRec e;
        e.node = host;
        e.group = group;
        e.kind = orch::kEventState;
        e.what = what;
        return e;
    }
    std::vector<EventRec> read(const orch::EventQuery &q) {
        std::vector<EventRec> v;
        EXPECT_EQ(0, store->events(q, &v)) << orch::store_error();
        return v;
    }
    // Takes a new snapshot on each call, so it sees what was written just before. The null check
    // is needed because a failed EXPECT does not stop the helper.
    std::vector<orch::CounterRec> counters(const std::string &resource) {
        std::unique_ptr<orch::Snapshot> snap;
        std::vector<orch::CounterRec> v;
        EXPECT_EQ(0, store->snapshot(&snap));
        if (snap) {
            EXPECT_EQ(0, snap->counters(resource, &v)) << orch::store_error();
        }
        return v;
    }
    std::vector<orch::ProbeHistoryRec> history(const std::string &resource) {
        std::unique_ptr<orch::Snapshot> snap;
        std::vector<orch::ProbeHistoryRec> v;
        EXPECT_EQ(0, store->snapshot(&snap));
        if (snap) {
            EXPECT_EQ(0, snap->probe_history(resource, &v)) << orch::store_error();
        }
        return v;
    }
    static std::vector<std::string> whats(const std::vector<EventRec> &v) {
        std::vector<std::string> out;
        for (const EventRec &e : v)
            out.push_back(e.what);
        return out;
    }
};

TEST_P(Trace, EventsComeBackAsWrittenInStoreOrder) {
    EventRec full;
    // An odd number above 2^60, where doubles are 256 apart: a detour through floating point
    // anywhere in the store would round it and break the equality below.
    full.time_ns = 1797000000123456789;
    full.node = host;
    full.group = "rg";
    full.resource = "zeta";
    full.kind = orch::kEventGiveover;
    full.what = "GIVEOVER";
    // Quotes, letters outside ASCII, a tab, a newline and a piece of SQL must come back byte for
    // byte, so the store has to treat the texts as plain data.
    full.from = "ünï \"quoted\"";
    full.why = "tab\there, new\nline; DROP TABLE events; --";
    full.by = orch::kByFaultMonitor;
    full.answer = "refused: no other node of the Nodelist is in the cluster";
    full.score = 100;
    // Zero here and -1 below are real values and have to come back as given, not as numbers that
    // do not apply.
    full.response_ms = 0;
    full.exit_status = -1;
    full.duration_ms = 12;
    full.failures = 2;
    full.window_sum = 200;
    full.retry_count = 2;
    full.retry_interval = 300;
    int64_t s1 = 0, s2 = 0, s3 = 0;
    ASSERT_EQ(0, store->add_event(full, &s1)) << orch::store_error();
    EventRec bare = event("", "lease ended");  // no group, no numbers, now
    ASSERT_EQ(0, store->add_event(bare, &s2));
    ASSERT_EQ(0, store->add_event(event("other", "ONLINE"), &s3));
    // Sequence numbers rise across groups, not within each one: the three events belong to three
    // different groups.
    EXPECT_LT(s1, s2);
    EXPECT_LT(s2, s3);

    std::vector<EventRec> all = read({});
    ASSERT_EQ(3u, all.size());
    EventRec want = full;
    // The store assigns the sequence number, so the expected copy takes the one add_event handed
    // back; the other fields are compared as they were set.
    want.seq = s1;
    EXPECT_EQ(want, all[0]) << "every field, numbers that apply and texts exactly";
    EXPECT_EQ(s2, all[1].seq);
    EXPECT_EQ(orch::kEventUnset, all[1].score) << "a number that does not apply stays unset";
    EXPECT_GT(all[1].time_ns, orch::now_ns() - 60 * 1000000000LL) << "0 is now";
    EXPECT_EQ("", all[1].group);

    // The query's fields apart, its group a plain text: GCC 12 at -O3
    // takes the string of an EventQuery inside a braced table of cases
    // for uninitialized as it destroys the table.
    struct Case {
        const char *what;
        const char *group;
        int64_t since_seq, since_ns;
        size_t limit;
        std::vector<std::string> want;
    } cases[] = {
        {"one group", "other", 0, 0, 0, {"ONLINE"}},
        {"no such group", "nogroup", 0, 0, 0, {}},
        {"after a seq", "", s1, 0, 0, {"lease ended", "ONLINE"}},
        {"after the last", "", s3, 0, 0, {}},
        {"since a time", "", 0, full.time_ns + 1, 0, {"lease ended", "ONLINE"}},
        {"the last two", "", 0, 0, 2, {"lease ended", "ONLINE"}},
        {"the last of a group", "rg", 0, 0, 1, {"GIVEOVER"}},
    };
    // An empty group and a zero in the other fields put no restriction on the query. since_seq is
    // exclusive: after s1 come only the second and third events. A limit keeps the newest but
    // still returns them oldest first, so 2 of the 3 gives "lease ended", then "ONLINE".
    for (const Case &c : cases) {
        orch::EventQuery q;
        q.group = c.group;
        q.since_seq = c.since_seq;
        q.since_ns = c.since_ns;
        q.limit = c.limit;
        EXPECT_EQ(c.want, whats(read(q))) << c.what;
    }
}

TEST_P(Trace, EachGroupKeepsItsLastEventHistory) {
    // The property has to be in place before the events are added. With 10 kept of the 25 numbered
    // 0 to 24, the numbers 15 to 24 remain.
    apply(orch::SetClusterProp{"Event_history", Value::integer(10)});
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(0, store->add_event(event("rg", std::to_string(i)), nullptr))
            << orch::store_error();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, store->add_event(event("quiet", "q" + std::to_string(i)), nullptr));
    std::vector<std::string> last;
    for (int i = 15; i < 25; ++i)
        last.push_back(std::to_string(i));
    EXPECT_EQ(last, whats(read({"rg", 0, 0, 0})));
    EXPECT_EQ((std::vector<std::string>{"q0", "q1", "q2"}), whats(read({"quiet", 0, 0, 0})))
        << "a busy group does not push out another's";
    // 10 kept of "rg" and 3 of "quiet". One limit over all groups would have left 10.
    EXPECT_EQ(13u, read({}).size());
}

TEST_P(Trace, WritersInManyProcessesAllLand) {
    constexpr int kProcs = 4, kEach = 12;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens the store for itself, because a database connection, SQLite's above
            // all, must not be used on both sides of a fork.
            std::unique_ptr<orch::Store> own;
            // A child leaves by _exit so that it runs neither gtest's reporting nor the
            // destructors of the fixture it inherited. The code tells which call failed: 10 the
            // open, 11 the event, 12 the counter. The parent prints the raw wait status, in which
            // exit code 10 shows as 2560 on Linux.
            if (orch::Store::open(path, orch::Store::Mode::Existing, &own))
                _exit(10);
            for (int i = 0; i < kEach; ++i) {
                EventRec e = event("rg", std::to_string(p) + "." + std::to_string(i));
                if (own->add_event(e, nullptr))
                    _exit(11);
                // All the children raise the same counter, so a store that read the value and
                // wrote it back in separate transactions would lose some of the raises.
                if (own->add_counter("zeta", "peer", orch::kCounterProbeFailures, "100", 1))
                    _exit(12);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    std::vector<EventRec> all = read({"rg", 0, 0, 0});
    // 4 writers of 12 events make 48. This test does not set Event_history, so the value in force
    // must be at least 48; raising kProcs or kEach beyond it would trim the group and fail here.
    ASSERT_EQ((size_t)(kProcs * kEach), all.size());
    // Each writer's own events stay in its order.
    std::map<int, int> next;
    for (const EventRec &e : all) {
        // stoi stops at the dot: "2.7" gives writer 2, event 7.
        int p = std::stoi(e.what), i = std::stoi(e.what.substr(e.what.find('.') + 1));
        // A writer not met before starts at 0, the map's default. After a mismatch the count goes
        // on from the event found, so one gap is reported once.
        EXPECT_EQ(next[p], i) << e.what;
        next[p] = i + 1;
    }
    std::vector<orch::CounterRec> cs = counters("zeta");
    ASSERT_EQ(1u, cs.size());
    EXPECT_EQ(kProcs * kEach, cs[0].value) << "no raise is lost to another writer's";
}

TEST_P(Trace, CountersAddUpByResourceNodeNameAndKey) {
    // The six additions make five counters. Only the first and third agree in resource, node, name
    // and key, and they add up to 1 + 2 = 3; each of the others differs from them in at least one
    // part.
    struct Add {
        const char *resource, *node, *name, *key;
        int64_t delta;
    } adds[] = {
        {"zeta", "peer", orch::kCounterProbeFailures, "100", 1},
        {"zeta", "peer", orch::kCounterProbeFailures, "50", 1},
        {"zeta", "peer", orch::kCounterProbeFailures, "100", 2},
        {"zeta", "PEER2", orch::kCounterProbeFailures, "100", 1},
        {"zeta", "peer", orch::kCounterGiveoverRequests, "refused", 1},
        {"bare", "peer", orch::kCounterRestarts, "process monitor", 1},
    };
    for (const Add &a : adds)
        ASSERT_EQ(0, store->add_counter(a.resource, a.node, a.name, a.key, a.delta))
            << orch::store_error();
    std::vector<orch::CounterRec> z = counters("zeta");
    std::vector<std::tuple<std::string, std::string, std::string, int64_t>> got;
    for (const orch::CounterRec &c : z) {
        EXPECT_EQ("zeta", c.resource);
        EXPECT_GT(c.time_ns, 0);
        got.emplace_back(c.node, c.name, c.key, c.value);
    }
    // Sorting frees the test from the order in which the snapshot returns the rows. The comparison
    // is by bytes: "PEER2" comes before "peer", and the key "100" before "50".
    std::sort(got.begin(), got.end());
    // The counter names are spelled out here rather than taken from the constants, so a change to
    // a constant's stored text fails this test.
    decltype(got) want = {{"PEER2", "probe_failures", "100", 1},
                          {"peer", "giveover_requests", "refused", 1},
                          {"peer", "probe_failures", "100", 3},
                          {"peer", "probe_failures", "50", 1}};
    EXPECT_EQ(want, got);
    // Four counters of "zeta" and one of "bare".
    EXPECT_EQ(5u, counters("").size()) << "every resource's";
    EXPECT_TRUE(counters("nosuch").empty());
}

TEST_P(Trace, TheProbeHistoryIsReplacedWholeByNode) {
    orch::ProbeHistoryRec h;
    h.resource = "zeta";
    h.node = host;
    h.failures = 2;
    h.window_sum = 150;
    h.retry_count = 2;
    h.retry_interval = 300;
    h.last_failure_ns = 1797000000000000001;
    h.last_failure_score = 100;
    h.last_failure_message = "Service daemon not running.";
    h.restarts = 1;
    h.mean_response_us = 1234;
    h.probes = 40;
    h.time_ns = 1797000000000000002;
    ASSERT_EQ(0, store->set_probe_history(h)) << orch::store_error();
    // Same resource, other node: this record must survive when the one for this host is replaced.
    orch::ProbeHistoryRec other = h;
    other.node = "peer";
    other.failures = 0;
    ASSERT_EQ(0, store->set_probe_history(other));
    // Everything but the key and the probe count is left at its default, so anything carried over
    // from the first record would show.
    orch::ProbeHistoryRec later;
    later.resource = "zeta";
    later.node = host;
    later.probes = 41;
    ASSERT_EQ(0, store->set_probe_history(later));

    std::vector<orch::ProbeHistoryRec> v = history("zeta");
    ASSERT_EQ(2u, v.size());
    // Picks the records by node, as the order of the two is not part of what is tested.
    const orch::ProbeHistoryRec &mine = v[0].node == host ? v[0] : v[1];
    const orch::ProbeHistoryRec &peer = v[0].node == host ? v[1] : v[0];
    EXPECT_EQ(41, mine.probes);
    EXPECT_EQ("", mine.last_failure_message) << "replaced whole, not merged";
    EXPECT_GT(mine.time_ns, 0) << "0 is now";
    // Full equality works here because this record carried its own time; the store stamps only a
    // time of 0.
    EXPECT_EQ(other, peer);
    EXPECT_TRUE(history("bare").empty());
}

// The agent's entry: this host's name, and the texts and numbers given.
TEST_P(Trace, TheAgentsEntryRecordsForThisHost) {
    rmx_event_t ev;
    // Must come before the fields are set: it gives the numbers their unset value, which the exit
    // status checked below still has.
    rmx_event_init(&ev);
    EXPECT_EQ(RMX_ERR_INVAL, rmx_event_add(&ev)) << "an event needs its kind";
    ev.group = "rg";
    ev.resource = "zeta";
    ev.kind = orch::kEventProbe;
    ev.what = "DEGRADED";
    ev.why = "Service is degraded.";
    ev.by = orch::kByFaultMonitor;
    ev.score = 50;
    ev.response_ms = 7;
    // Neither this call nor the two after it is given a node, so the host name found in all three
    // records has to come from the library.
    ASSERT_EQ(0, rmx_event_add(&ev)) << orch::store_error();
    ASSERT_EQ(0, rmx_counter_add("zeta", orch::kCounterProbeFailures, "50", 1));
    rmx_probe_history_t h = {};
    h.resource = "zeta";
    h.failures = 1;
    h.window_sum = 50;
    h.last_failure_message = "Service is degraded.";
    ASSERT_EQ(0, rmx_probe_history_set(&h));

    std::vector<EventRec> v = read({"rg", 0, 0, 0});
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(host, v[0].node);
    EXPECT_EQ("DEGRADED", v[0].what);
    EXPECT_EQ(50, v[0].score);
    EXPECT_EQ(orch::kEventUnset, v[0].exit_status);
    EXPECT_EQ("", v[0].from) << "a null text is none";
    std::vector<orch::CounterRec> cs = counters("zeta");
    ASSERT_EQ(1u, cs.size());
    EXPECT_EQ(host, cs[0].node);
    std::vector<orch::ProbeHistoryRec> hs = history("zeta");
    ASSERT_EQ(1u, hs.size());
    EXPECT_EQ(host, hs[0].node);
    EXPECT_EQ(50, hs[0].window_sum);
}

// A TEST_P case runs only once its suite is instantiated. The test below is a plain TEST, as it
// edits a SQLite file directly.
RMX_ON_EVERY_BACKEND(Trace);

// A store made before the trace gets its tables when it is opened.
TEST(TraceOpen, AStoreWithoutTheTraceTablesGetsThem) {
    orchtest::TempRoot root;
    {
        // The inner block closes the store before the file is opened again by hand.
        std::unique_ptr<orch::Store> s;
        ASSERT_EQ(0, orch::Store::open(root.store(), orch::Store::Mode::Create, &s))
            << orch::store_error();
    }
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of leaving a new, empty database.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_open_v2(root.store().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "DROP TABLE events; DROP TABLE counters;"
                                      " DROP TABLE probe_history;",
                                      nullptr, nullptr, nullptr));
    sqlite3_close_v2(db);
    std::unique_ptr<orch::Store> s;
    ASSERT_EQ(0, orch::Store::open(root.store(), orch::Store::Mode::Existing, &s))
        << orch::store_error();
    orch::EventRec e;
    e.kind = orch::kEventState;
    // One write for each dropped table, so the test fails if opening the store brought back only
    // some of them. Records left almost wholly at their defaults are accepted.
    EXPECT_EQ(0, s->add_event(e, nullptr)) << orch::store_error();
    EXPECT_EQ(0, s->add_counter("r", "n", "c", "k", 1));
    EXPECT_EQ(0, s->set_probe_history({}));
}

}  // namespace
}  // namespace rmxtest
