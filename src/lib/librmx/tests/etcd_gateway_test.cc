// etcd's JSON gateway answers as librmx reads them, without an etcd: the
// lines of a watch stream and a lease's answers as etcd writes them, an
// error line, however it is made, as one reason, and a number past
// int64_t as none.
#include <gtest/gtest.h>

#include <string>

#include "etcd_client.h"
#include "etcd_gateway.h"

namespace rmxtest {
namespace {

namespace gateway = orch::etcd::gateway;

TEST(EtcdGateway, AWatchLineReadsAsEtcdWroteIt) {
    const std::string line =
        R"({"result":{"header":{"cluster_id":"7801232528081817440","revision":"4"},)"
        R"("events":[{"kv":{"key":"L29yY2gvYy9tZW1iZXJzL3Zt","create_revision":"2",)"
        R"("mod_revision":"2","version":"1","value":"eyJub2RlIjoidm0ifQ==",)"
        R"("lease":"5007618646296316165"}},{"type":"DELETE","kv":{"key":"L29yY2gvYw==",)"
        R"("mod_revision":"4"}}]}})";
    gateway::WatchLine w;
    std::string why;
    ASSERT_EQ(0, gateway::watch_line(line, &w, &why)) << why;
    EXPECT_EQ(4, w.revision);
    ASSERT_EQ(2u, w.events.size());
    EXPECT_FALSE(w.events[0].deleted);
    EXPECT_EQ("/orch/c/members/vm", w.events[0].kv.key);
    EXPECT_EQ(R"({"node":"vm"})", w.events[0].kv.value);
    EXPECT_EQ(5007618646296316165, w.events[0].kv.lease);
    EXPECT_TRUE(w.events[1].deleted);
    EXPECT_EQ(4, w.events[1].kv.mod_revision);
}

// An error nested a million deep took the stack down with it (the reader
// copied it whole, and wrote it out).
TEST(EtcdGateway, AWatchErrorIsOneReasonHoweverItIsMade) {
    std::string deep(1000000, '[');
    deep += std::string(1000000, ']');
    struct Case {
        std::string line, why;
    } cases[] = {
        {R"({"error":{"grpc_code":14,"message":"etcdserver: no leader"}})",
         "a watch error: etcdserver: no leader"},
        {R"({"error":"etcdserver: no leader"})", "a watch error: etcdserver: no leader"},
        {R"({"error":{"grpc_code":14,"http_code":503}})", "a watch error of gRPC code 14"},
        {R"({"error":{"message":)" + deep + "}}", "a watch error without its message"},
        {R"({"error":)" + deep + "}", "a watch error without its message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        gateway::WatchLine w;
        w.revision = -7;
        std::string why;
        EXPECT_EQ(-1, gateway::watch_line(c.line, &w, &why));
        EXPECT_EQ(c.why, why);
        EXPECT_EQ(-7, w.revision);
    }
}

TEST(EtcdGateway, ALeasesAnswersReadAsEtcdWroteThem) {
    const std::string header = R"("header":{"cluster_id":"7801232528081817440","revision":"2"})";
    int64_t id = 0, granted = 0;
    orch::etcd::Error err;
    ASSERT_EQ(0, gateway::lease_grant("{" + header + R"(,"ID":"5007618646296316165","TTL":"30"})",
                                      &id, &granted, &err))
        << err.message;
    EXPECT_EQ(5007618646296316165, id);
    EXPECT_EQ(30, granted);

    int64_t ttl = -7;
    ASSERT_EQ(0, gateway::lease_keepalive(R"({"result":{)" + header +
                                              R"(,"ID":"12345"}})"
                                              "\n",
                                          12345, &ttl, &err))
        << err.message;
    EXPECT_EQ(0, ttl) << "a keepalive of a lease that is gone";

    std::vector<std::string> keys;
    ASSERT_EQ(0, gateway::lease_time_to_live("{" + header +
                                                 R"(,"ID":"5007618646296316165","TTL":"29",)"
                                                 R"("grantedTTL":"30","keys":["L29yY2gvYw=="]})",
                                             &ttl, &keys, &err))
        << err.message;
    EXPECT_EQ(29, ttl);
    EXPECT_EQ(std::vector<std::string>{"/orch/c"}, keys);
}

// The gateway writes 64-bit numbers as texts, and strtoll refuses one out
// of range; a JSON number past int64_t read as -1 (a lease -1 granted).
TEST(EtcdGateway, ANumberPastInt64IsNone) {
    int64_t id = -7, granted = -7;
    orch::etcd::Error err;
    EXPECT_EQ(
        -1, gateway::lease_grant(R"({"ID":18446744073709551615,"TTL":"30"})", &id, &granted, &err));
    EXPECT_EQ(orch::etcd::Fail::BadReply, err.fail);
    EXPECT_EQ("etcd answered a lease grant without its lease", err.message);
    EXPECT_EQ(-7, id);
    EXPECT_EQ(-1, gateway::lease_grant(R"({"ID":"18446744073709551615","TTL":"30"})", &id, &granted,
                                       &err));
    EXPECT_EQ(-7, id);

    gateway::WatchLine w;
    std::string why;
    EXPECT_EQ(-1, gateway::watch_line(R"({"result":{"events":[{"kv":{"key":"L29yY2gvYw==",)"
                                      R"("mod_revision":9223372036854775808}}]}})",
                                      &w, &why));
    EXPECT_EQ("a watch event without its key", why);
}

// etcd's error of a refused call: its code and message, the HTTP status
// when it says nothing (an empty message left no reason at all).
TEST(EtcdGateway, AnErrorAnswerIsEtcdsCodeAndReason) {
    struct Case {
        std::string text;
        int code;
        std::string message;
    } cases[] = {
        {R"({"error":"etcdserver: requested lease not found",)"
         R"("message":"etcdserver: requested lease not found","code":5})",
         5, "etcdserver: requested lease not found"},
        {R"({"message":"","code":2})", 2, "HTTP 404"},
        {R"({"message":"x","code":4294967299})", 0, "x"},
        {"<html>not found</html>", 0, "HTTP 404"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        orch::etcd::Error err;
        gateway::server_error(c.text, 404, &err);
        EXPECT_EQ(orch::etcd::Fail::Server, err.fail);
        EXPECT_EQ(c.code, err.code);
        EXPECT_EQ(c.message, err.message);
    }

    // A keepalive's error comes in its stream, as its first line.
    struct Keepalive {
        std::string line;
        int code;
        std::string message;
    } errors[] = {
        {R"({"error":{"grpc_code":5,"http_code":404,"message":"etcdserver: requested lease not found"}})",
         5, "etcdserver: requested lease not found"},
        {R"({"error":{"grpc_code":14,"message":""}})", 14, "a keepalive error"},
        {R"({"error":"down"})", 0, "a keepalive error"},
    };
    for (const Keepalive &c : errors) {
        SCOPED_TRACE(c.line);
        orch::etcd::Error err;
        int64_t ttl = -7;
        EXPECT_EQ(-1, gateway::lease_keepalive(c.line + "\n", 12345, &ttl, &err));
        EXPECT_EQ(orch::etcd::Fail::Server, err.fail);
        EXPECT_EQ(c.code, err.code);
        EXPECT_EQ(c.message, err.message);
        EXPECT_EQ(-7, ttl);
    }
}

}  // namespace
}  // namespace rmxtest
