// What only the etcd store has: its URL, endpoints that fail, and keys
// that someone else wrote.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "etcd_client.h"
#include "orch_fd.h"
#include "orch_settings.h"
#include "rmx_fixture.h"

namespace rmxtest {
namespace {

using orch::Value;

int64_t ms_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

TEST(StoreUrl, EndpointsAndClusterName) {
    std::vector<orch::etcd::Endpoint> eps;
    std::string cluster, error;
    ASSERT_EQ(0,
              orch::etcd::parse_url("etcd://127.0.0.1:2379,node-b:12379", &eps, &cluster, &error));
    ASSERT_EQ(2u, eps.size());
    EXPECT_EQ("127.0.0.1", eps[0].host);
    EXPECT_EQ(2379, eps[0].port);
    EXPECT_EQ("node-b", eps[1].host);
    EXPECT_EQ(12379, eps[1].port);
    EXPECT_EQ("cluster", cluster) << "orchadm init's default name";
    ASSERT_EQ(0, orch::etcd::parse_url("etcd://[::1]:2379/prod.east", &eps, &cluster, &error));
    EXPECT_EQ("[::1]", eps[0].host);
    EXPECT_EQ("prod.east", cluster);
}

TEST(StoreUrl, MalformedValuesAreOneClearError) {
    orchtest::TempRoot root;
    const char *const cases[] = {
        "etcd://",        "etcd:///c",      "etcd://host",     "etcd://host:",
        "etcd://:2379",   "etcd://h:0",     "etcd://h:65536",  "etcd://h:99999999999",
        "etcd://h:12ab",  "etcd://h:1,",    "etcd://h:1,,h:2", "etcd://h:1/",
        "etcd://h:1/a/b", "etcd://h:1/a b", "etcd://h o:1",    "etcd://[::1:1",
        "etcd://h:-1",
    };
    for (const char *url : cases) {
        SCOPED_TRACE(url);
        std::unique_ptr<orch::Store> s;
        EXPECT_EQ(RMX_ERR_CLUSTER, orch::Store::open(url, orch::Store::Mode::Create, &s));
        EXPECT_EQ(nullptr, s);
        EXPECT_NE(nullptr, strstr(orch::store_error(), "bad etcd store")) << orch::store_error();
        // The framework's programs say the same through ORCH_STORE.
        setenv("ORCH_STORE", url, 1);
        orch_settings_reload();
        rmx_handle_t *h = nullptr;
        EXPECT_EQ(RMX_ERR_CLUSTER, rmx_cluster_open(&h));
        EXPECT_EQ(nullptr, h);
    }
}

TEST(StoreUrl, AnUnreachableClusterIsNoStore) {
    orchtest::DeadPort a(false), b(false);
    std::unique_ptr<orch::Store> s;
    std::string url = "etcd://" + a.endpoint() + "," + b.endpoint();
    EXPECT_EQ(RMX_ERR_CLUSTER, orch::Store::open(url, orch::Store::Mode::Create, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_NE(nullptr, strstr(orch::store_error(), "cannot reach")) << orch::store_error();
    EXPECT_NE(nullptr, strstr(orch::store_error(), a.endpoint().c_str())) << orch::store_error();
}

// A cluster of its own on the shared etcd cluster, opened and filled as
// every store case is.
class EtcdStore : public Cluster {
   protected:
    Backend backend() const override { return Backend::Etcd; }
    std::string prefix() const { return "/orch/" + path.substr(path.rfind('/') + 1) + "/"; }
};

TEST_F(EtcdStore, AClusterOfAnotherNameIsNoStoreUntilMade) {
    orchtest::EtcdCluster *etcd = shared_etcd();
    ASSERT_NE(nullptr, etcd);
    std::string url = etcd->url("never-made-" + std::to_string(getpid()));
    std::unique_ptr<orch::Store> s;
    EXPECT_EQ(RMX_ERR_CLUSTER, orch::Store::open(url, orch::Store::Mode::Existing, &s));
    EXPECT_NE(nullptr, strstr(orch::store_error(), "no cluster never-made-"))
        << orch::store_error();
    ASSERT_EQ(0, orch::Store::open(url, orch::Store::Mode::Create, &s));
    std::unique_ptr<orch::Snapshot> snap;
    ASSERT_EQ(0, s->snapshot(&snap));
    EXPECT_EQ(0, snap->generation());
    std::vector<std::string> names;
    ASSERT_EQ(0, snap->resources(&names));
    EXPECT_TRUE(names.empty()) << "another cluster's resources are not this one's";
    s.reset();
    ASSERT_EQ(0, orch::Store::open(url, orch::Store::Mode::Create, &s))
        << "making it again opens what is there";
}

// A port whose connects hang, as they do to a machine that is powered off:
// a listener that accepts nothing, its queue full, so that the kernel drops
// every further SYN.
struct FullPort {
    orch::Fd listener;
    std::vector<orch::Fd> queued;
    int port = 0;
    FullPort() {
        listener = orch::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!listener.ok() || bind(listener.get(), (struct sockaddr *)&a, sizeof a) ||
            getsockname(listener.get(), (struct sockaddr *)&a, &len) || listen(listener.get(), 0))
            return;
        // A backlog of 0 holds one connection; a second one makes sure.
        for (int i = 0; i < 2; ++i) {
            orch::Fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            connect(c.get(), (struct sockaddr *)&a, sizeof a);
            queued.push_back(std::move(c));
        }
        struct timespec ts = {0, 100 * 1000000L};
        nanosleep(&ts, nullptr);
        port = ntohs(a.sin_port);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// Endpoints listed before the live ones that fail each in its own way: the
// call moves on and ends within the time limit of the endpoints it tried.
// With the leader killed the live members answer "leader changed" or "no
// leader" until they have elected one: the call asks again meanwhile.
TEST_F(EtcdStore, ADeadEndpointIsPassedOver) {
    orchtest::EtcdCluster *etcd = shared_etcd();
    ASSERT_NE(nullptr, etcd);
    orchtest::DeadPort refused(false), hung(true);
    ASSERT_NE(0, hung.port);
    FullPort unreachable;
    ASSERT_NE(0, unreachable.port);
    enum Kill { kNone, kFollower, kLeader };
    struct Case {
        const char *what;
        std::string first;
        Kill kill;
        int64_t limit_ms;  // for the open, a snapshot and a change
    } cases[] = {
        {"refused", refused.endpoint(), kNone, orch::etcd::kRequestTimeoutMs + 1000},
        {"never answers", hung.endpoint(), kNone, 2 * orch::etcd::kRequestTimeoutMs + 1000},
        // A new connection to a host that is down costs the connect limit
        // once per kind of connection, and each method program pays it.
        {"connect hangs", unreachable.endpoint(), kNone, 2 * orch::etcd::kConnectTimeoutMs},
        {"a killed follower", "", kFollower, orch::etcd::kRequestTimeoutMs + 1000},
        {"the leader killed", "", kLeader, orch::etcd::kRequestTimeoutMs + 1000},
    };
    std::string name = path.substr(path.rfind('/') + 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int victim = -1;
        if (c.kill != kNone) {
            int lead = -1;
            ASSERT_TRUE(orchtest::eventually([&] { return (lead = etcd->leader()) >= 0; }, 10));
            victim = c.kill == kLeader ? lead : (lead + 1) % etcd->size();
        }
        std::string url = "etcd://";
        url += victim >= 0 ? etcd->endpoint(victim) : c.first;
        for (int i = 0; i < etcd->size(); ++i) {
            if (i != victim) {
                url += ',';
                url += etcd->endpoint(i);
            }
        }
        url += '/';
        url += name;
        if (victim >= 0)
            etcd->kill_member(victim);
        int64_t start = ms_now();
        std::unique_ptr<orch::Store> s;
        int rc = orch::Store::open(url, orch::Store::Mode::Existing, &s);
        std::string why = orch::store_error();
        if (rc == 0) {
            std::unique_ptr<orch::Snapshot> snap;
            EXPECT_EQ(0, s->snapshot(&snap)) << orch::store_error();
            orch::ResourceRec r;
            if (snap) {
                EXPECT_EQ(0, snap->resource("zeta", &r));
            }
            snap.reset();
            orch::Change ch;
            ch.ops.push_back(orch::SetClusterProp{"Seen", Value::str(c.what)});
            EXPECT_EQ(0, s->apply(ch, nullptr)) << orch::store_error();
            EXPECT_LT(ms_now() - start, c.limit_ms) << "the later calls go to a live one";
        }
        if (victim >= 0) {
            EXPECT_TRUE(etcd->restart_member(victim));
        }
        ASSERT_EQ(0, rc) << why;
    }
}

// Keys under the cluster's prefix that hold what this store did not write:
// every read of them is RMX_ERR_INTERNAL naming the key, never a crash, and
// a change over them writes nothing.
TEST_F(EtcdStore, AValueThatIsNotOursIsAClearError) {
    orchtest::EtcdCluster *etcd = shared_etcd();
    ASSERT_NE(nullptr, etcd);
    struct Case {
        const char *key;
        const char *value;
    } cases[] = {
        {"config/resources/zeta", "not json at all"},
        {"config/resources/zeta", "[1, 2, 3]"},
        {"config/resources/zeta", R"({"name":"zeta"})"},
        {"config/resources/zeta", R"({"name":"zeta","order":1,"group":"rg","type":"T.full",)"
                                  R"("props":{"Retry_count":{"kind":1,"value":"nine"}},"ext":{}})"},
        {"config/resources/zeta", R"({"name":"zeta","order":1,"group":"rg","type":"T.full",)"
                                  R"("props":{"Retry_count":{"kind":9,"value":9}},"ext":{}})"},
        {"config/resources/zeta",
         R"({"name":"zeta","order":1,"group":"rg","type":"T.full",)"
         R"("props":{"Retry_count":{"kind":1,"value":99999999999}},"ext":{}})"},
        {"config/resources/zeta",
         R"({"name":"zeta","order":18446744073709551615,"group":"rg","type":"T.full",)"
         R"("props":{},"ext":{}})"},
        {"config/types/T.full", R"({"name":"T.full","order":1,"props":{},"params":[7]})"},
        {"generation", "{}"},
        {"generation", R"({"schema":1,"generation":1,"by":7})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        Cluster::SetUp();  // a fresh, whole cluster for each case
        int64_t gen = generation();
        std::string key = prefix() + c.key;
        auto put = etcd->etcdctl({"put", "--", key, c.value});
        ASSERT_EQ(0, put.status) << put.err;

        std::unique_ptr<orch::Snapshot> s;
        int rc = store->snapshot(&s);
        if (rc == 0) {
            orch::ResourceRec r;
            rc = s->resource("zeta", &r);
            if (rc == 0) {
                orch::TypeRec t;
                rc = s->type("T.full", &t);
            }
        }
        EXPECT_EQ(RMX_ERR_INTERNAL, rc);
        EXPECT_NE(nullptr, strstr(orch::store_error(), key.c_str())) << orch::store_error();
        s.reset();

        orch::Change ch;
        ch.ops.push_back(orch::SetClusterProp{"After", Value::integer(1)});
        EXPECT_EQ(RMX_ERR_INTERNAL, store->apply(ch, nullptr));
        auto get = etcd->etcdctl({"get", "--print-value-only", prefix() + "generation"});
        if (std::string(c.key) != "generation") {
            EXPECT_NE(std::string::npos,
                      get.out.find("\"generation\":" + std::to_string(gen) + ","))
                << "the refused change wrote nothing: " << get.out;
        }

        rmx_handle_t *h = nullptr;
        int32_t v = 0;
        rc = rmx_resource_open("zeta", nullptr, &h);
        if (rc == 0)
            rc = rmx_resource_get(h, "Retry_count", &v);
        EXPECT_EQ(RMX_ERR_INTERNAL, rc);
        rmx_resource_close(h);
    }
}

}  // namespace
}  // namespace rmxtest

namespace rmxtest {
namespace {

// A store keeps what it read at its latest snapshot's revision, and the
// configuration while the generation stays; many reads of a node's state
// at one revision become one of all of it: each kind of write by another
// store is seen by the next snapshot, and a snapshot taken before it still
// reads what its own revision holds, also once the kept reads have moved on.
TEST_F(EtcdStore, KeptReadsAreWhatEachSnapshotsRevisionHolds) {
    std::unique_ptr<orch::Store> reader;
    ASSERT_EQ(0, orch::Store::open(path, orch::Store::Mode::Existing, &reader))
        << orch::store_error();
    auto state = [](orch::Snapshot &s) {
        orch::StateRec st;
        if (s.resource_state("zeta", 1, &st))
            return std::string("error");
        return (st.set ? "set " : "unset ") + std::to_string(st.value);
    };
    auto status = [](orch::Snapshot &s) {
        orch::StatusRec st;
        return s.resource_status("zeta", 1, &st) ? "error" : st.message;
    };
    auto group_state = [](orch::Snapshot &s) {
        orch::StateRec st;
        if (s.group_state("rg", 2, &st))
            return std::string("error");
        return (st.set ? "set " : "unset ") + std::to_string(st.value);
    };
    auto ext = [](orch::Snapshot &s) {
        orch::ResourceRec r;
        return s.resource("zeta", &r) ? "error" : r.ext["Estr"].text;
    };
    auto heartbeat = [](orch::Snapshot &s) {
        orch::NodeRec n;
        return s.node("peer", &n) ? "error" : std::to_string(n.heartbeat);
    };
    auto placement = [](orch::Snapshot &s) {
        orch::PlacementRec p;
        return s.placement("rg", &p) ? "error" : p.node;
    };
    int64_t seq = 0;
    struct Case {
        const char *what;
        std::function<std::string(orch::Snapshot &)> read;
        std::function<int()> write;
    } cases[] = {
        {"resource state", state,
         [&] { return store->set_resource_state("zeta", host, RMX_RS_ONLINE); }},
        {"resource status", status,
         [&] { return store->set_resource_status("zeta", host, 0, "all well", 5); }},
        {"group state", group_state,
         [&] { return store->set_group_state("rg", "peer", RMX_RG_PENDING_ONLINE); }},
        {"heartbeat", heartbeat, [&] { return store->heartbeat("peer", 1234567); }},
        {"placement", placement,
         [&] { return store->set_placement("rg", seq, "peer", false, &seq); }},
        {"configuration", ext,
         [&] {
             orch::ResourceRec r = resource("zeta");
             r.ext["Estr"] = Value::str("changed");
             orch::Change ch;
             ch.ops.push_back(orch::PutResource{r, false});
             return store->apply(ch, nullptr);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<orch::Snapshot> before, again, after;
        ASSERT_EQ(0, reader->snapshot(&before));
        std::string old = c.read(*before);
        ASSERT_EQ(0, reader->snapshot(&again));
        EXPECT_EQ(old, c.read(*again)) << "nothing changed in between";
        ASSERT_EQ(0, c.write()) << orch::store_error();
        ASSERT_EQ(0, reader->snapshot(&after));
        std::string now = c.read(*after);
        EXPECT_NE(old, now) << "the write is seen by the next snapshot";
        EXPECT_NE("error", now);
        EXPECT_EQ(old, c.read(*before)) << "an older snapshot still reads its own revision";
        // Past a few reads of a node's state at one revision, its whole
        // state is read at once: the same values.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(now, c.read(*after)) << "read " << i;
    }
    // A key that is not there, beside others of its node that are.
    std::unique_ptr<orch::Snapshot> last;
    ASSERT_EQ(0, reader->snapshot(&last));
    for (int i = 0; i < 12; ++i) {
        orch::StateRec st;
        ASSERT_EQ(0, last->resource_state("alpha", 1, &st));
        EXPECT_FALSE(st.set) << "read " << i;
    }
}

}  // namespace
}  // namespace rmxtest
