/*
 * Builds the small cluster that the tests run against, and gives them short ways to read and
 * change it. SetUp picks a store through fresh_store, opens it, and writes two nodes, two types, a
 * group and two resources as one change, so a test starts from a filled store. The apply,
 * generation and resource helpers then work on that open store, while the open_ functions go
 * through the public rmx calls. Settings, failpoint and clock outlive a single test, which is why
 * SetUp and TearDown both touch such state.
 */
#include "rmx_fixture.h"

#include <unistd.h>

#include "orch_settings.h"
#include "rmx_testing.h"

namespace rmxtest {

using orch::Kind;
using orch::Value;

// The kind is read from the default before the default is moved away, so the two agree. An
// enumeration gets the same two choices whatever its default is.
orch::ParamDecl decl(const std::string &name, Value def, bool extension) {
    orch::ParamDecl d;
    d.name = name;
    d.extension = extension;
    d.kind = def.kind;
    d.has_default = true;
    d.default_value = std::move(def);
    if (d.kind == Kind::Enum)
        d.choices = {"Alpha", "Beta"};
    return d;
}

// The kind is also put on the valueless default, and has_default stays as ParamDecl starts it.
orch::ParamDecl decl_without_default(const std::string &name, Kind kind, bool extension) {
    orch::ParamDecl d;
    d.name = name;
    d.extension = extension;
    d.kind = kind;
    d.default_value.kind = kind;
    return d;
}

orchtest::EtcdCluster *shared_etcd() {
    return orchtest::EtcdCluster::shared();
}

std::string Cluster::fresh_store(const orchtest::TempRoot &r) {
    if (backend() == Backend::Sqlite)
        return r.store();
    // Counts across all tests of the process, and a test may run SetUp more than once: process 812
    // makes t812-1, then t812-2. The process id keeps parallel test programs apart on names.
    static int count = 0;
    orchtest::EtcdCluster *etcd = shared_etcd();
    if (!etcd)
        return "etcd://127.0.0.1:1/none";
    std::string url = etcd->url("t" + std::to_string(getpid()) + "-" + std::to_string(++count));
    // The variable must be set before the reload, or the settings would be read again with the
    // earlier store's URL.
    setenv("ORCH_STORE", url.c_str(), 1);
    orch_settings_reload();
    return url;
}

void Cluster::SetUp() {
    // A skip returns from here with the store still null, and googletest then leaves out the test
    // body.
    if (backend() == Backend::Etcd && !orchtest::EtcdCluster::installed())
        GTEST_SKIP() << "etcd is not installed (scripts/deps.sh installs etcd-server)";
    path = fresh_store(root);
    ASSERT_EQ(0, orch::Store::open(path, orch::Store::Mode::Create, &store)) << orch::store_error();
    // A zeroed buffer with its last byte held back stays terminated even if gethostname cuts a
    // long name short.
    char buf[256] = {};
    ASSERT_EQ(0, gethostname(buf, sizeof buf - 1));
    host = buf;

    orch::TypeRec full;
    full.name = "T.full";
    full.props = {{"RT_basedir", Value::str("/opt/full/bin")},
                  {"RT_version", Value::str("2.5")},
                  {"START", Value::str("full_start")},
                  {"STOP", Value::str("full_stop")},
                  {"Failover", Value::boolean(true)},
                  {"Single_instance", Value::boolean(false)},
                  {"Init_nodes", Value::enumeration("RG_primaries")},
                  {"API_version", Value::integer(2)},
                  {"Installed_nodes", Value::list({"*"})},
                  {"Is_Logical_hostname", Value::boolean(false)},
                  {"Is_Shared_address", Value::boolean(false)}};
    // The first eight take the default extension = false, the other seven are extension
    // properties, two of them without a default.
    full.params = {decl("Port_list", Value::list({"389/tcp"})),
                   decl("Network_resources_used", Value::list({})),
                   decl("Scalable", Value::boolean(false)),
                   decl("Thorough_probe_interval", Value::integer(60)),
                   decl("Retry_count", Value::integer(2)),
                   decl("Retry_interval", Value::integer(300)),
                   decl("START_TIMEOUT", Value::integer(100)),
                   decl("Failover_mode", Value::enumeration("HARD")),
                   decl("Estr", Value::str("text"), true),
                   decl("Eint", Value::integer(7), true),
                   decl("Ebool", Value::boolean(true), true),
                   decl("Eenum", Value::enumeration("Beta"), true),
                   decl("Elist", Value::list({"a", "b"}), true),
                   decl_without_default("Enodefault", Kind::Int, true),
                   decl_without_default("Elistnodefault", Kind::StringArray, true)};
    orch::TypeRec bare;
    bare.name = "T.bare";
    bare.props = {{"RT_basedir", Value::str("/opt/bare")},
                  {"START", Value::str("s")},
                  {"STOP", Value::str("t")},
                  {"Installed_nodes", Value::list({"*"})},
                  {"Init_nodes", Value::enumeration("RT_installed_nodes")}};

    orch::GroupRec rg;
    rg.name = "rg";
    rg.props = {{"Nodelist", Value::list({host, "peer"})},
                {"RG_mode", Value::enumeration("Failover")}};

    orch::ResourceRec zeta;  // created first: Resource_list is creation order
    zeta.name = "zeta";
    zeta.group = "rg";
    zeta.type = "T.full";
    // Port_list and Estr override the type's defaults, while Eint, say, is left unset here and has
    // only its declared 7.
    zeta.props = {{"Port_list", Value::list({"389/tcp", "636/tcp"})},
                  {"Type_version", Value::str("2.5")}};
    zeta.ext = {{"Estr", Value::str("hello")}};
    orch::ResourceRec alpha;
    alpha.name = "alpha";
    alpha.group = "rg";
    alpha.type = "T.bare";

    orch::Change c;
    c.ops = {orch::SetClusterProp{"Cluster_name", Value::str("testc")},
             orch::PutNode{{1, host, false, 0}, true},
             orch::PutNode{{2, "peer", false, 0}, true},
             orch::PutType{full},
             orch::PutType{bare},
             orch::PutGroup{rg, true},
             orch::PutResource{zeta, true},
             orch::PutResource{alpha, true}};
    ASSERT_EQ(0, store->apply(c, nullptr)) << orch::store_error();
}

// Runs even after SetUp was skipped or failed, so it must not use the store.
void Cluster::TearDown() {
    rmx_failpoint_seqid(0);
    orch::set_clock(nullptr);
}

// A failed ASSERT here ends only this helper; the calling test goes on.
void Cluster::apply(orch::Op op) {
    orch::Change c;
    c.ops.push_back(std::move(op));
    ASSERT_EQ(0, store->apply(c, nullptr)) << orch::store_error();
}

// EXPECT is used because ASSERT needs a void function; -1 stands for no snapshot.
int64_t Cluster::generation() {
    std::unique_ptr<orch::Snapshot> s;
    EXPECT_EQ(0, store->snapshot(&s));
    return s ? s->generation() : -1;
}

// Takes a new snapshot on each call and returns a record of the caller's own, to edit and put
// back.
orch::ResourceRec Cluster::resource(const std::string &name) {
    std::unique_ptr<orch::Snapshot> s;
    orch::ResourceRec r;
    EXPECT_EQ(0, store->snapshot(&s));
    EXPECT_EQ(0, s->resource(name, &r));
    return r;
}

rmx_handle_t *open_resource(const char *name, const char *group) {
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(0, rmx_resource_open(name, group, &h));
    return h;
}
rmx_handle_t *open_group(const char *name) {
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(0, rmx_resourcegroup_open(name, &h));
    return h;
}
rmx_handle_t *open_type(const char *name) {
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(0, rmx_resourcetype_open(name, &h));
    return h;
}
rmx_handle_t *open_cluster() {
    rmx_handle_t *h = nullptr;
    EXPECT_EQ(0, rmx_cluster_open(&h));
    return h;
}

// Null and an empty list both give an empty vector. The array must have count + 1 slots: with two
// items, items[2] is read and must be null.
std::vector<std::string> items(const rmx_strarray_t *a) {
    std::vector<std::string> v;
    if (!a)
        return v;
    for (uint32_t i = 0; i < a->count; ++i)
        v.emplace_back(a->items[i]);
    EXPECT_EQ(nullptr, a->items[a->count]) << "a list ends with a null";
    return v;
}

}  // namespace rmxtest
