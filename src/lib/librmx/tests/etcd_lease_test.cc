// Membership and ownership on etcd: a node's lease, its member key and the
// owner keys on it, the change descriptor, and what becomes of them when
// an etcd member or the leader dies.  The lease is 3 s here, so that an
// ending is seen in a few seconds; every wait polls with a bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "etcd_client.h"
#include "orch_fd.h"
#include "orch_fence.h"
#include "rmx_fixture.h"

namespace rmxtest {
namespace {

using orch::Value;

constexpr int kTtl = 3;  // seconds: the smallest Node_lease_ttl
constexpr int64_t kTtlMs = kTtl * 1000;

void nap_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Polls F every STEP_MS until it holds or LIMIT_MS have passed.
bool eventually(const std::function<bool()> &f, int64_t limit_ms, long step_ms = 50) {
    int64_t end = orch_fence_now() + limit_ms;
    for (int i = 0; i < 100000; ++i) {
        if (f())
            return true;
        if (orch_fence_now() >= end)
            return false;
        nap_ms(step_ms);
    }
    return false;
}

bool readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

class EtcdLease : public Cluster {
   protected:
    Backend backend() const override { return Backend::Etcd; }

    void SetUp() override {
        Cluster::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        etcd = shared_etcd();
        ASSERT_NE(nullptr, etcd);
        apply(orch::SetClusterProp{"Node_lease_ttl", Value::integer(kTtl)});
        apply(orch::PutNode{{3, "third", false, 0}, true});
        std::vector<orch::etcd::Endpoint> eps;
        std::string error;
        ASSERT_EQ(0, orch::etcd::parse_url(path, &eps, &cluster, &error)) << error;
        raw = std::make_unique<orch::etcd::Client>(eps);
    }

    std::string prefix() const { return "/orch/" + cluster + "/"; }

    std::unique_ptr<orch::Store> open_store(const std::string &url = {}) {
        std::unique_ptr<orch::Store> s;
        EXPECT_EQ(0, orch::Store::open(url.empty() ? path : url, orch::Store::Mode::Existing, &s))
            << orch::store_error();
        return s;
    }

    // The key P + REL as etcd holds it now, written by anyone.
    std::optional<orch::etcd::KeyValue> key(const std::string &rel) {
        std::vector<orch::etcd::KeyValue> kvs;
        orch::etcd::Error e;
        EXPECT_EQ(0, raw->range(prefix() + rel, {}, 0, false, &kvs, nullptr, &e)) << e.message;
        if (kvs.empty())
            return std::nullopt;
        return kvs[0];
    }

    // NODE is in the cluster as every reader of the store sees it.
    bool member(orch::Store &s, const std::string &node) {
        std::unique_ptr<orch::Snapshot> snap;
        orch::NodeRec n;
        orch::ClusterRec c;
        if (s.snapshot(&snap) || snap->node(node, &n) || snap->cluster(&c))
            return false;
        return orch::is_member(n, orch::heartbeat_timeout(c), orch::now());
    }

    std::string owner(orch::Store &s, const std::string &group) {
        std::unique_ptr<orch::Snapshot> snap;
        std::string o;
        if (s.snapshot(&snap) || snap->owner(group, &o))
            return "error";
        return o;
    }

    // Places GROUP on NODE and claims it there, as orchd does.
    int place_and_claim(orch::Store &s, const std::string &group, const std::string &node,
                        std::string *holder) {
        std::unique_ptr<orch::Snapshot> snap;
        orch::PlacementRec p;
        if (int rc = s.snapshot(&snap))
            return rc;
        if (int rc = snap->placement(group, &p))
            return rc;
        int64_t seq = 0;
        if (int rc = s.set_placement(group, p.seq, node, false, &seq))
            return rc;
        return s.claim_group(group, node, seq, orch::now() - 10 + 1, holder);
    }

    orchtest::EtcdCluster *etcd = nullptr;
    std::string cluster;
    std::unique_ptr<orch::etcd::Client> raw;
};

// ---- the lease and the member key ----

// A node is in the cluster exactly while its lease lives: left without
// keepalives its member key goes within the TTL and a little, counted from
// the send time that lease() reports, and the framework's per-node queries
// answer RMX_ERR_MEMBER from then on; kept alive, it stays well past the
// TTL.  The heartbeat after an ending says so once, and the next one makes
// the node a member again on a new lease.
TEST_F(EtcdLease, AMemberKeyLivesExactlyAsLongAsItsLease) {
    for (bool keepalives : {true, false}) {
        SCOPED_TRACE(keepalives ? "with keepalives" : "without keepalives");
        std::unique_ptr<orch::Store> node = open_store();
        ASSERT_NE(nullptr, node);
        int64_t before = orch_fence_now();
        ASSERT_EQ(0, node->heartbeat("peer", 0)) << orch::store_error();
        orch::LeaseRec l;
        ASSERT_EQ(0, node->lease(&l));
        ASSERT_TRUE(l.leased);
        EXPECT_EQ(kTtl, l.ttl) << "the cluster's Node_lease_ttl";
        EXPECT_LE(before, l.renewed_at);
        EXPECT_GE(orch_fence_now(), l.renewed_at);
        auto mk = key("members/peer");
        ASSERT_TRUE(mk.has_value());
        EXPECT_EQ(l.id, mk->lease) << "the member key is on the node's lease";
        EXPECT_FALSE(key("state/heartbeat/peer").has_value()) << "no heartbeat key any more";
        EXPECT_TRUE(member(*store, "peer")) << "another store sees it";
        rmx_handle_t *g = open_group("rg");
        int32_t v = -1;
        EXPECT_EQ(0, rmx_resourcegroup_get(g, "RG_state_Node", "peer", &v));

        if (keepalives) {
            // Every TTL/5, for three TTLs: never out, always the same lease.
            int64_t until = orch_fence_now() + 3 * kTtlMs + 1000;
            int rounds = 0;
            while (orch_fence_now() < until && rounds < 100) {
                nap_ms(kTtlMs / 5);
                int64_t sent = orch_fence_now();
                ASSERT_EQ(0, node->heartbeat("peer", 0)) << orch::store_error();
                orch::LeaseRec now_l;
                ASSERT_EQ(0, node->lease(&now_l));
                EXPECT_EQ(l.id, now_l.id);
                EXPECT_LE(sent, now_l.renewed_at) << "renewed_at is this keepalive's";
                // Read through the node's own store: the test's may be waiting at
                // the victim and would hold the next keepalive back.
                ASSERT_TRUE(member(*node, "peer")) << "round " << rounds;
                ++rounds;
            }
            EXPECT_GE(rounds, 10);
        } else {
            int64_t gone_at = 0;
            ASSERT_TRUE(eventually(
                [&] {
                    if (member(*store, "peer"))
                        return false;
                    gone_at = orch_fence_now();
                    return true;
                },
                kTtlMs + 5000));
            EXPECT_GE(gone_at - l.renewed_at, kTtlMs) << "never before the TTL has passed";
            EXPECT_LE(gone_at - l.renewed_at, kTtlMs + 1500) << "gone soon after it";
            EXPECT_FALSE(key("members/peer").has_value());
            EXPECT_EQ(RMX_ERR_MEMBER, rmx_resourcegroup_get(g, "RG_state_Node", "peer", &v));

            EXPECT_EQ(RMX_ERR_LEASE, node->heartbeat("peer", 0));
            ASSERT_EQ(0, node->lease(&l));
            EXPECT_FALSE(l.leased) << "an ended lease is forgotten";
            ASSERT_EQ(0, node->heartbeat("peer", 0)) << orch::store_error();
            orch::LeaseRec again;
            ASSERT_EQ(0, node->lease(&again));
            EXPECT_TRUE(again.leased);
            EXPECT_TRUE(member(*store, "peer")) << "a member again, on a new lease";
            EXPECT_EQ(0, rmx_resourcegroup_get(g, "RG_state_Node", "peer", &v));
        }
        rmx_resourcegroup_close(g);
        ASSERT_EQ(0, node->end_lease());
        EXPECT_FALSE(member(*store, "peer")) << "a revoked lease ends at once";
    }
}

// The member key is put only while the node is in the configuration, and
// put back on the lease when it went while the lease lives (the node was
// removed and added again, or someone deleted it): each heartbeat looks
// without the change watch, and with it once the watch saw it go.
TEST_F(EtcdLease, AHeartbeatKeepsTheMemberKeyOfAConfiguredNode) {
    std::unique_ptr<orch::Store> fresh = open_store();
    EXPECT_EQ(RMX_ERR_NODE, fresh->heartbeat("ghost", 0));
    orch::LeaseRec l;
    ASSERT_EQ(0, fresh->lease(&l));
    EXPECT_FALSE(l.leased) << "nothing is held after a refused first heartbeat";
    EXPECT_FALSE(key("members/ghost").has_value());

    struct Case {
        const char *what;
        bool watch;
        std::function<void()> take;
    } cases[] = {
        {"removed and added again", false,
         [&] {
             apply(orch::RemoveNode{"third"});
             EXPECT_FALSE(key("members/third").has_value()) << "removal takes it away";
             EXPECT_EQ(RMX_ERR_NODE, fresh->heartbeat("third", 0)) << "not while it is removed";
             apply(orch::PutNode{{3, "third", false, 0}, true});
         }},
        {"deleted by hand", false,
         [&] {
             ASSERT_EQ(0, etcd->etcdctl({"del", prefix() + "members/third"}).status);
         }},
        {"deleted by hand, seen by the watch", true,
         [&] {
             ASSERT_EQ(0, etcd->etcdctl({"del", prefix() + "members/third"}).status);
         }},
        {"put on no lease by hand, seen by the watch", true,
         [&] {
             ASSERT_EQ(0, etcd->etcdctl({"put", prefix() + "members/third", "{}"}).status);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<orch::Store> node = open_store();
        int fd = c.watch ? node->change_fd() : -1;
        if (c.watch) {
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(readable(fd, 10000)) << "the watch is in place";
            node->change_ack();
        }
        ASSERT_EQ(0, node->heartbeat("third", 0)) << orch::store_error();
        ASSERT_EQ(0, node->heartbeat("third", 0)) << orch::store_error();
        ASSERT_EQ(0, node->lease(&l));
        if (c.watch) {
            // The watch's own event of the key's put first: else the wait
            // below could end on it, and a heartbeat that ran before the
            // watch delivered the change would rightly find nothing gone.
            ASSERT_TRUE(readable(fd, 10000)) << "the watch saw the put";
            node->change_ack();
        }
        c.take();
        if (c.watch) {
            ASSERT_TRUE(readable(fd, 10000)) << "the watch saw it";
        }
        ASSERT_EQ(0, node->heartbeat("third", 0)) << orch::store_error();
        auto mk = key("members/third");
        ASSERT_TRUE(mk.has_value()) << "put back";
        EXPECT_EQ(l.id, mk->lease) << "on the same lease";
        ASSERT_EQ(0, node->end_lease());
    }
}

// ---- owner keys ----

// A group is owned through a key on the owner's lease: while that lease
// lives no one else may claim the group, whatever the states say; once it
// has ended, by revocation or by running out, the survivors race for it
// and exactly one wins, the other refused with the winner's name.
TEST_F(EtcdLease, AGroupGoesToExactlyOneRacerOnceItsOwnersLeaseEnded) {
    for (bool revoke : {true, false}) {
        SCOPED_TRACE(revoke ? "the owner's lease revoked" : "the owner's lease ran out");
        std::unique_ptr<orch::Store> old = open_store();
        ASSERT_EQ(0, old->heartbeat("peer", 0));
        std::string holder;
        ASSERT_EQ(0, place_and_claim(*old, "rg", "peer", &holder)) << orch::store_error();
        EXPECT_EQ("peer", owner(*store, "rg"));
        orch::LeaseRec l;
        ASSERT_EQ(0, old->lease(&l));
        EXPECT_EQ(l.id, key("owner/rg")->lease) << "the owner key is on the owner's lease";

        std::unique_ptr<orch::Store> a = open_store(), b = open_store();
        ASSERT_EQ(0, a->heartbeat(host, 0));
        ASSERT_EQ(0, b->heartbeat("third", 0));
        // Its states say it is offline there: the owner key still decides.
        ASSERT_EQ(0, store->set_group_state("rg", "peer", RMX_RG_OFFLINE));
        holder.clear();
        EXPECT_EQ(RMX_ERR_REFUSED, place_and_claim(*a, "rg", host, &holder));
        EXPECT_EQ("peer", holder);
        EXPECT_EQ("peer", owner(*store, "rg"));
        ASSERT_EQ(0, store->set_group_state("rg", "peer", RMX_RG_ONLINE));

        if (revoke) {
            ASSERT_EQ(0, old->end_lease());
        } else {
            // a and b stay in the cluster meanwhile.
            ASSERT_TRUE(eventually(
                [&] {
                    EXPECT_EQ(0, a->heartbeat(host, 0));
                    EXPECT_EQ(0, b->heartbeat("third", 0));
                    return !key("owner/rg").has_value();
                },
                kTtlMs + 5000, kTtlMs / 5));
        }
        EXPECT_EQ("", owner(*store, "rg")) << "the owner key went with the lease";

        struct Racer {
            orch::Store *store;
            std::string node;
            int rc = -1;
            std::string holder;
        } racers[] = {{a.get(), host, -1, {}}, {b.get(), "third", -1, {}}};
        std::vector<std::thread> threads;
        for (Racer &r : racers)
            threads.emplace_back([&, &r = r] {
                // A claim that lost the placement to the other is sent again
                // on the placement it then reads, as a survivor would.
                for (int round = 0; round < 20; ++round) {
                    r.rc = place_and_claim(*r.store, "rg", r.node, &r.holder);
                    if (r.rc != RMX_ERR_SEQID && r.rc != RMX_ERR_BUSY)
                        break;
                }
            });
        for (std::thread &t : threads)
            t.join();
        int winners = 0;
        std::string winner;
        for (const Racer &r : racers) {
            SCOPED_TRACE(r.node);
            if (r.rc == 0) {
                ++winners;
                winner = r.node;
            } else {
                EXPECT_EQ(RMX_ERR_REFUSED, r.rc) << orch::store_error();
            }
        }
        ASSERT_EQ(1, winners);
        for (const Racer &r : racers) {
            if (r.rc != 0) {
                EXPECT_EQ(winner, r.holder);
            }
        }
        EXPECT_EQ(winner, owner(*store, "rg"));
        std::unique_ptr<orch::Snapshot> snap;
        ASSERT_EQ(0, store->snapshot(&snap));
        orch::StateRec st;
        ASSERT_EQ(0, snap->group_state("rg", 2, &st));
        EXPECT_EQ(RMX_RG_OFFLINE, st.value) << "the gone owner's row is reset";
        ASSERT_EQ(0, a->end_lease());
        ASSERT_EQ(0, b->end_lease());
    }
}

// Who may claim and give up a group, by the owner key: its owner on its own
// lease only, ignoring case of the node's name; a node of the same name on
// another lease (an orchd started again that did not resume) is refused,
// and a store without a lease claims nothing.
TEST_F(EtcdLease, OnlyTheOwnerOnItsLeaseClaimsAgainOrGivesUp) {
    std::unique_ptr<orch::Store> o = open_store(), other = open_store(), none = open_store();
    std::string holder;
    EXPECT_EQ(RMX_ERR_LEASE, place_and_claim(*none, "rg", "peer", &holder));
    EXPECT_EQ("", owner(*store, "rg"));
    ASSERT_EQ(0, o->heartbeat("peer", 0));
    ASSERT_EQ(0, place_and_claim(*o, "rg", "peer", &holder)) << orch::store_error();
    std::string by = key("owner/rg")->value;
    ASSERT_EQ(0, place_and_claim(*o, "rg", "peer", &holder)) << "the owner claims again";
    EXPECT_NE(by, key("owner/rg")->value) << "under the new claim's name";

    ASSERT_EQ(0, other->heartbeat("peer", 0));
    holder.clear();
    EXPECT_EQ(RMX_ERR_REFUSED, place_and_claim(*other, "rg", "peer", &holder));
    EXPECT_EQ("peer", holder);

    struct Release {
        const char *node;
        bool gives_up;
    } releases[] = {{host.c_str(), false}, {"third", false}, {"PEER", true}};
    for (const Release &r : releases) {
        SCOPED_TRACE(r.node);
        std::string before = owner(*store, "rg");
        ASSERT_EQ(0, other->release_group("rg", r.node));
        EXPECT_EQ(r.gives_up ? "" : before, owner(*store, "rg"));
    }
    EXPECT_EQ(0, other->release_group("rg", "peer")) << "no owner: nothing to do";
    ASSERT_EQ(0, place_and_claim(*other, "rg", "peer", &holder)) << orch::store_error();
    orch::LeaseRec l;
    ASSERT_EQ(0, other->lease(&l));
    EXPECT_EQ(l.id, key("owner/rg")->lease);

    // A group that goes takes its owner key along.
    orch::GroupRec empty;
    empty.name = "empty-rg";
    empty.props = {{"Nodelist", Value::list({host, "peer"})}};
    apply(orch::PutGroup{empty, true});
    ASSERT_EQ(0, place_and_claim(*other, "empty-rg", "peer", &holder)) << orch::store_error();
    ASSERT_TRUE(key("owner/empty-rg").has_value());
    apply(orch::RemoveGroup{"empty-rg"});
    EXPECT_FALSE(key("owner/empty-rg").has_value());
    ASSERT_EQ(0, o->end_lease());
    ASSERT_EQ(0, other->end_lease());
}

// An orchd that starts again goes on with the lease its earlier run had:
// while it lives, what it owns stays its own, and it may claim again; once
// it has ended there is nothing to go on with.
TEST_F(EtcdLease, AResumedLeaseKeepsWhatItOwns) {
    int64_t id = 0;
    {
        std::unique_ptr<orch::Store> first = open_store();
        ASSERT_EQ(0, first->heartbeat("peer", 0));
        std::string holder;
        ASSERT_EQ(0, place_and_claim(*first, "rg", "peer", &holder)) << orch::store_error();
        orch::LeaseRec l;
        ASSERT_EQ(0, first->lease(&l));
        id = l.id;
    }  // the process is gone; its lease lives on
    ASSERT_EQ(0, etcd->etcdctl({"del", prefix() + "members/peer"}).status);
    std::unique_ptr<orch::Store> second = open_store();
    int64_t before = orch_fence_now();
    ASSERT_EQ(0, second->resume_lease("peer", id)) << orch::store_error();
    orch::LeaseRec l;
    ASSERT_EQ(0, second->lease(&l));
    EXPECT_TRUE(l.leased);
    EXPECT_EQ(id, l.id);
    EXPECT_EQ(kTtl, l.ttl);
    EXPECT_LE(before, l.renewed_at);
    EXPECT_EQ(id, key("members/peer")->lease) << "a missing member key is put back on it";
    EXPECT_EQ("peer", owner(*store, "rg"));
    EXPECT_EQ(id, key("owner/rg")->lease);
    int64_t left = 0;
    std::vector<std::string> on;
    orch::etcd::Error e;
    ASSERT_EQ(0, raw->lease_time_to_live(id, &left, &on, &e)) << e.message;
    EXPECT_GT(left, 0);
    std::sort(on.begin(), on.end());
    EXPECT_EQ((std::vector<std::string>{prefix() + "members/peer", prefix() + "owner/rg"}), on)
        << "what the lease holds, as etcd tells";
    ASSERT_EQ(0, second->heartbeat("peer", 0));
    std::string holder;
    EXPECT_EQ(0, place_and_claim(*second, "rg", "peer", &holder)) << orch::store_error();

    ASSERT_EQ(0, second->end_lease());
    ASSERT_EQ(0, raw->lease_time_to_live(id, &left, nullptr, &e)) << e.message;
    EXPECT_EQ(-1, left) << "revoked";
    EXPECT_FALSE(key("owner/rg").has_value());
    std::unique_ptr<orch::Store> third = open_store();
    EXPECT_EQ(RMX_ERR_LEASE, third->resume_lease("peer", id));
    ASSERT_EQ(0, third->lease(&l));
    EXPECT_FALSE(l.leased);
    EXPECT_EQ(RMX_ERR_LEASE, place_and_claim(*third, "rg", "peer", &holder));

    // A live lease, but for a node that is not configured.
    std::unique_ptr<orch::Store> live = open_store();
    ASSERT_EQ(0, live->heartbeat(host, 0));
    ASSERT_EQ(0, live->lease(&l));
    EXPECT_EQ(RMX_ERR_NODE, third->resume_lease("ghost", l.id));
    orch::LeaseRec none;
    ASSERT_EQ(0, third->lease(&none));
    EXPECT_FALSE(none.leased);
    EXPECT_FALSE(key("members/ghost").has_value());
    ASSERT_EQ(0, live->end_lease());
}

// ---- the change descriptor ----

// etcd's counter of the requests a member has started, all kinds summed.
int64_t requests_started(const std::string &endpoint) {
    size_t colon = endpoint.rfind(':');
    orch::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)atoi(endpoint.c_str() + colon + 1));
    if (!s.ok() || connect(s.get(), (struct sockaddr *)&a, sizeof a))
        return -1;
    static const char req[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(s.get(), req, sizeof req - 1) != (ssize_t)(sizeof req - 1))
        return -1;
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        struct pollfd p = {s.get(), POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return -1;
        char buf[8192];
        ssize_t n = read(s.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    int64_t sum = 0;
    size_t at = 0;
    const std::string name = "\ngrpc_server_started_total{";
    while ((at = text.find(name, at)) != std::string::npos) {
        size_t sp = text.find("} ", at);
        if (sp == std::string::npos)
            break;
        sum += atoll(text.c_str() + sp + 2);
        at = sp;
    }
    return sum;
}

// The descriptor becomes readable when anything of the cluster changes,
// whoever wrote it, and stays quiet while nothing does: the watch under it
// sends no request then.
TEST_F(EtcdLease, TheChangeDescriptorWakesOnEveryKindOfChangeOnly) {
    std::unique_ptr<orch::Store> watcher = open_store(), writer = open_store();
    int fd = watcher->change_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, watcher->change_fd()) << "one watch per store";
    ASSERT_TRUE(readable(fd, 10000)) << "once, when the watch is in place";
    watcher->change_ack();

    int64_t before = 0;
    for (int i = 0; i < etcd->size(); ++i)
        before += requests_started(etcd->endpoint(i));
    EXPECT_FALSE(readable(fd, 2000)) << "quiet while nothing changes";
    int64_t after = 0;
    for (int i = 0; i < etcd->size(); ++i)
        after += requests_started(etcd->endpoint(i));
    EXPECT_EQ(before, after) << "no request while idle";

    std::string holder;
    struct Case {
        const char *what;
        std::function<int()> write;
    } cases[] = {
        {"configuration",
         [&] {
             orch::Change c;
             c.ops.push_back(orch::SetClusterProp{"Seen", Value::integer(1)});
             return writer->apply(c, nullptr);
         }},
        {"state", [&] { return writer->set_resource_state("zeta", "peer", RMX_RS_ONLINE); }},
        {"a member joins", [&] { return writer->heartbeat("peer", 0); }},
        {"an owner", [&] { return place_and_claim(*writer, "rg", "peer", &holder); }},
        {"a lease ends", [&] { return writer->end_lease(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, c.write()) << orch::store_error();
        EXPECT_TRUE(readable(fd, 10000));
        // One write is one event or a few; each ack drains what came.
        for (int i = 0; i < 10 && readable(fd, 300); ++i)
            watcher->change_ack();
        EXPECT_FALSE(readable(fd, 0));
    }
}

// Starts the member again however the test ends.
// ---- reading every group ----

// orchd reads the owner of every group at each change it hears of, on
// every node.  Past the first few at one revision, one range of all the
// owners answers the rest, with what single reads of that revision give,
// and at a later revision it answers them all at once, with the owners as
// they are then.
TEST_F(EtcdLease, EveryGroupsOwnerAtOneRevisionCostsAFewRequests) {
    constexpr int kGroups = 30;
    std::vector<std::string> names;
    for (int i = 0; i < kGroups; ++i) {
        orch::GroupRec g;
        g.name = "og" + std::to_string(i);
        g.props = {{"Nodelist", Value::list({host, "peer"})},
                   {"RG_mode", Value::enumeration("Failover")}};
        apply(orch::PutGroup{g, true});
        names.push_back(g.name);
    }
    std::unique_ptr<orch::Store> peer = open_store(), reader = open_store();
    ASSERT_EQ(0, peer->heartbeat("peer", 0));
    std::string holder;
    for (int i = 0; i < kGroups; i += 3)
        ASSERT_EQ(0, place_and_claim(*peer, names[i], "peer", &holder)) << orch::store_error();

    auto requests = [&] {
        int64_t n = 0;
        for (int i = 0; i < etcd->size(); ++i)
            n += requests_started(etcd->endpoint(i));
        return n;
    };
    // The owners as one snapshot reads them, and the requests it took.
    auto read_owners = [&](std::vector<std::string> *owners) {
        int64_t before = requests();
        std::unique_ptr<orch::Snapshot> snap;
        EXPECT_EQ(0, reader->snapshot(&snap)) << orch::store_error();
        owners->clear();
        for (const std::string &g : names) {
            std::string o = "error";
            EXPECT_EQ(0, snap->owner(g, &o)) << g;
            owners->push_back(o);
        }
        return requests() - before;
    };
    std::vector<std::string> owners;
    int64_t sent = read_owners(&owners);
    for (int i = 0; i < kGroups; ++i)
        EXPECT_EQ(i % 3 == 0 ? "peer" : "", owners[i]) << names[i];
    EXPECT_LE(sent, 12) << "the snapshot, a few single reads and one range, not one a group";

    ASSERT_EQ(0, place_and_claim(*peer, names[1], "peer", &holder)) << orch::store_error();
    sent = read_owners(&owners);
    EXPECT_LE(sent, 3) << "at a new revision, the snapshot and one range at once";
    EXPECT_EQ("peer", owners[1]) << "the next snapshot's revision, not the cached one";
    EXPECT_EQ("", owners[2]);
    ASSERT_EQ(0, peer->end_lease());
    read_owners(&owners);
    EXPECT_EQ(std::vector<std::string>(kGroups, ""), owners) << "gone with the lease";
}

struct Revive {
    orchtest::EtcdCluster *etcd;
    int member;
    ~Revive() {
        if (member >= 0 && !etcd->running(member)) {
            EXPECT_TRUE(etcd->restart_member(member));
        }
    }
};

// A watch that was away while etcd compacted what it missed cannot go on
// from where it was: it says that something changed, and watches from now
// on, seeing the next write.
TEST_F(EtcdLease, TheWatchGoesOnAfterWhatItMissedWasCompacted) {
    // On one member only, so that it stays away while that one is down.
    std::unique_ptr<orch::Store> node = open_store("etcd://" + etcd->endpoint(0) + "/" + cluster);
    int fd = node->change_fd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readable(fd, 10000));
    node->change_ack();
    Revive revive{etcd, 0};
    etcd->kill_member(0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, store->set_resource_state("zeta", host, i)) << orch::store_error();
    std::vector<orch::etcd::KeyValue> kvs;
    int64_t rev = 0;
    orch::etcd::Error e;
    ASSERT_EQ(0, raw->range(prefix() + "generation", {}, 0, false, &kvs, &rev, &e)) << e.message;
    auto compact = etcd->etcdctl({"compact", std::to_string(rev)});
    ASSERT_EQ(0, compact.status) << compact.err;
    EXPECT_FALSE(readable(fd, 0));
    ASSERT_TRUE(etcd->restart_member(0));
    EXPECT_TRUE(readable(fd, 10000)) << "what it missed is a change";
    for (int i = 0; i < 10 && readable(fd, 500); ++i)
        node->change_ack();
    ASSERT_EQ(0, store->set_resource_state("zeta", host, RMX_RS_ONLINE));
    EXPECT_TRUE(readable(fd, 10000)) << "watching again";
}

// orchd holds the store, with its kept connections and the watch's, while
// it starts method programs and the process monitor: none of them is to
// inherit a connection to etcd, which would keep a watch open on etcd's
// side long after orchd is gone.
TEST_F(EtcdLease, NoProgramInheritsTheStoresConnections) {
    std::unique_ptr<orch::Store> node = open_store();
    ASSERT_EQ(0, node->heartbeat("peer", 0));
    int fd = node->change_fd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readable(fd, 10000));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int tcp = 0;
    for (int i = 3; i < 1024; ++i) {
        int domain = 0;
        socklen_t len = sizeof domain;
        if (getsockopt(i, SOL_SOCKET, SO_DOMAIN, &domain, &len) || domain != AF_INET)
            continue;
        ++tcp;
        EXPECT_TRUE(fcntl(i, F_GETFD) & FD_CLOEXEC) << "descriptor " << i;
    }
    EXPECT_GE(tcp, 2) << "the requests' connection and the watch's";
    ASSERT_EQ(0, node->end_lease());
}

// ---- etcd members that die ----

// A member that dies or hangs costs the node neither its lease nor its
// watch while the others keep quorum, and no renewal comes so late that
// the node's fence (TTL - max(1 s, TTL/5) after the last renewal's send)
// would have passed: at the least TTL the client's whole 2 s limit at a
// hung member was already too long.  With the leader gone no member
// renews anything until the others have elected one, which at 3 s on a
// loaded machine can take the whole fence's distance (a node that cannot
// show its lease alive fences itself, as it must); the default TTL
// outlives it.
struct MemberFault {
    const char *name;
    bool leader;
    bool hang;  // SIGSTOP; else SIGKILL
    int ttl;    // Node_lease_ttl
};

class EtcdLeaseMemberFault : public EtcdLease, public ::testing::WithParamInterface<MemberFault> {};

TEST_P(EtcdLeaseMemberFault, TheLeaseAndTheWatchOutliveIt) {
    const MemberFault &f = GetParam();
    const int64_t ttl_ms = f.ttl * 1000;
    const int64_t fence_ms = ttl_ms - std::max<int64_t>(1000, ttl_ms / 5);
    apply(orch::SetClusterProp{"Node_lease_ttl", Value::integer(f.ttl)});
    int lead = -1;
    ASSERT_TRUE(eventually([&] { return (lead = etcd->leader()) >= 0; }, 10000));
    int victim = f.leader ? lead : (lead + 1) % etcd->size();
    // The victim first: that is where the store's requests go.
    std::string url = "etcd://" + etcd->endpoint(victim);
    for (int i = 0; i < etcd->size(); ++i)
        if (i != victim)
            url += "," + etcd->endpoint(i);
    url += "/" + cluster;
    std::unique_ptr<orch::Store> node = open_store(url);
    ASSERT_EQ(0, node->heartbeat("peer", 0)) << orch::store_error();
    int fd = node->change_fd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readable(fd, 10000));
    node->change_ack();
    // A renewal just before the fault, as one of orchd's every TTL/5.
    ASSERT_EQ(0, node->heartbeat("peer", 0)) << orch::store_error();
    orch::LeaseRec l;
    ASSERT_EQ(0, node->lease(&l));

    Revive revive{etcd, victim};
    struct Continue {
        orchtest::EtcdCluster *etcd;
        int member;
        ~Continue() {
            if (member >= 0)
                etcd->continue_member(member);
        }
    } cont{etcd, -1};
    if (f.hang) {
        ASSERT_TRUE(etcd->stop_member(victim));
        cont.member = victim;
    } else {
        etcd->kill_member(victim);
    }
    int64_t start = orch_fence_now();
    int64_t last_renewal = l.renewed_at;
    int rounds = 0;
    // Keepalives every TTL/5 for two TTLs from the fault on, each sent a
    // period after the one before it was (at once when that is past), as
    // orchd sends them.
    int64_t next = l.renewed_at;
    while (orch_fence_now() - start < 2 * ttl_ms && rounds < 100) {
        next += ttl_ms / 5;
        nap_ms(std::max<int64_t>(0, next - orch_fence_now()));
        ASSERT_EQ(0, node->heartbeat("peer", 0)) << orch::store_error() << " round " << rounds;
        int64_t done = orch_fence_now();
        EXPECT_LT(done - last_renewal, fence_ms)
            << "round " << rounds << ": renewed after the fence would have passed";
        orch::LeaseRec now_l;
        ASSERT_EQ(0, node->lease(&now_l));
        EXPECT_EQ(l.id, now_l.id) << "the same lease";
        last_renewal = now_l.renewed_at;
        // Read through the node's own store: the test's may be waiting at
        // the victim and would hold the next keepalive back.
        ASSERT_TRUE(member(*node, "peer")) << "round " << rounds;
        ++rounds;
    }
    EXPECT_GE(rounds, 5);
    // The watch went on at a live member.
    node->change_ack();
    ASSERT_EQ(0, store->set_resource_state("zeta", host, RMX_RS_ONLINE));
    EXPECT_TRUE(readable(fd, 10000)) << "a write after the fault is seen";
    ASSERT_EQ(0, node->end_lease());
}

INSTANTIATE_TEST_SUITE_P(Members, EtcdLeaseMemberFault,
                         ::testing::Values(MemberFault{"FollowerKilled", false, false, kTtl},
                                           MemberFault{"LeaderKilled", true, false, 5},
                                           MemberFault{"FollowerHung", false, true, kTtl},
                                           MemberFault{"LeaderHung", true, true, 5}),
                         [](const ::testing::TestParamInfo<MemberFault> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace rmxtest
