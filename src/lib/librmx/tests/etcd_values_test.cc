// The values of the etcd store's keys as it reads them back, without an
// etcd: what another writer may have put there is one error that names
// the key on one line and gives nothing back; what the store wrote reads
// back as it was written.
#include <gtest/gtest.h>

#include <string>

#include "rmx.h"
#include "store.h"
#include "store_etcd_values.h"

namespace rmxtest {
namespace {

using orch::EtcdValue;

struct Read {
    int rc;
    std::string again;
    std::string error;
};

Read reread(EtcdValue what, const std::string &key, const std::string &value) {
    orch::etcd::KeyValue kv;
    kv.key = key;
    kv.value = value;
    kv.mod_revision = 3;
    Read r{0, "untouched", ""};
    r.rc = orch::etcd_value_reread(what, kv, &r.again);
    r.error = orch::store_error();
    return r;
}

const char kKey[] = "/orch/c/state/placement/rg";

// Values that this store never writes: a writer's name that is no text
// (the store stopped on it before), a number past int64_t that JSON
// allows (read as a negative one before), a property named twice
// ignoring case (one name read with the other's value before), and names
// that would break the error's line.
TEST(EtcdValues, AValueThatIsNotOursIsOneErrorNamingItsKey) {
    struct Case {
        EtcdValue what;
        std::string value;
        const char *why;
    } cases[] = {
        {EtcdValue::Generation, R"({"schema":1,"generation":4,"by":7})", "no text \"by\""},
        {EtcdValue::State, R"({"state":1,"time":5,"by":["a"]})", "no text \"by\""},
        {EtcdValue::Placement, R"({"node":"vm","seq":1,"restarts":0,"time":5,"by":null})",
         "no text \"by\""},
        {EtcdValue::Placement, R"({"node":"vm","seq":18446744073709551615,"restarts":0,"time":5})",
         "\"seq\" out of range"},
        {EtcdValue::Group, R"({"name":"rg","order":9223372036854775808,"props":{},"resources":[]})",
         "\"order\" out of range"},
        {EtcdValue::Cluster, R"({"props":{"Retry_count":{"kind":1,"value":18446744073709551615}}})",
         "a value that is no 32-bit integer"},
        {EtcdValue::Cluster,
         R"({"props":{"START":{"kind":0,"value":"a"},"start":{"kind":0,"value":"b"}}})",
         "property start named twice"},
        {EtcdValue::Cluster, "{\"props\":{\"A\\nB\\u007f\":{\"kind\":1}}}",
         "property A\\x0aB\\x7f is no value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Read r = reread(c.what, kKey, c.value);
        EXPECT_EQ(RMX_ERR_INTERNAL, r.rc);
        EXPECT_EQ("untouched", r.again);
        EXPECT_EQ(std::string("etcd key ") + kKey + " holds no value of ours: " + c.why, r.error);
    }

    Read r = reread(EtcdValue::Owner, "/orch/c/owner/a\nb\x1b", "{}");
    EXPECT_EQ(RMX_ERR_INTERNAL, r.rc);
    EXPECT_EQ("etcd key /orch/c/owner/a\\x0ab\\x1b holds no value of ours: no text \"node\"",
              r.error);
}

// What the store writes, and the rows of a store written before a writer
// named itself, read back as they are.
TEST(EtcdValues, WhatTheStoreWritesReadsBackAsWritten) {
    struct Case {
        EtcdValue what;
        std::string value, again;
    } cases[] = {
        {EtcdValue::Generation, R"({"by":"","generation":9223372036854775807,"schema":1})",
         R"({"by":"","generation":9223372036854775807,"schema":1})"},
        {EtcdValue::Generation, R"({"schema":1,"generation":2})",
         R"({"by":"","generation":2,"schema":1})"},
        {EtcdValue::State, R"({"by":"12-ab-3","state":3,"time":-9223372036854775808})",
         R"({"by":"12-ab-3","state":3,"time":-9223372036854775808})"},
        {EtcdValue::State, R"({"state":1,"time":5})", R"({"state":1,"time":5})"},
        {EtcdValue::Cluster, R"({"props":{"Retry_count":{"kind":1,"value":-2147483648}}})",
         R"({"props":{"Retry_count":{"kind":1,"value":-2147483648}}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Read r = reread(c.what, kKey, c.value);
        ASSERT_EQ(0, r.rc) << r.error;
        EXPECT_EQ(c.again, r.again);
    }
}

}  // namespace
}  // namespace rmxtest
