// etcd's JSON gateway answers as librmx reads them, without an etcd: the
// lines of a watch stream as etcd writes them, and an error line, however
// it is made, as one reason.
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

}  // namespace
}  // namespace rmxtest
