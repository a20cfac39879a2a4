// A cluster of two nodes (this host, id 1, and "peer", id 2) in a private
// store, with a type that declares a property of every kind and one that
// declares nothing, and a group holding one resource of each.  The store is
// an SQLite file, or a cluster of its own on an etcd cluster that the test
// program shares (started at its first use, removed at exit).
#ifndef RMX_FIXTURE_H
#define RMX_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "etcd_cluster.h"
#include "orch_test.h"
#include "rmx.h"
#include "store.h"

namespace rmxtest {

orch::ParamDecl decl(const std::string &name, orch::Value def, bool extension = false);
orch::ParamDecl decl_without_default(const std::string &name, orch::Kind kind, bool extension);

enum class Backend { Sqlite, Etcd };
inline void PrintTo(Backend b, std::ostream *os) {
    *os << (b == Backend::Etcd ? "etcd" : "sqlite");
}

// The test program's etcd cluster, started on first use; null (with a
// failure) when it did not start.
orchtest::EtcdCluster *shared_etcd();

class Cluster : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;
    virtual Backend backend() const { return Backend::Sqlite; }

    // A new, empty store's ORCH_STORE value beside ROOT (a cluster of a
    // new name on etcd), which ORCH_STORE then names.
    std::string fresh_store(const orchtest::TempRoot &root);

    // Applies one op at whatever generation the store is at.
    void apply(orch::Op op);
    int64_t generation();
    orch::ResourceRec resource(const std::string &name);

    orchtest::TempRoot root;
    std::string path;  // the store's ORCH_STORE value
    std::unique_ptr<orch::Store> store;
    std::string host;
};

// The same cases on each backend.
class BackendCluster : public Cluster, public ::testing::WithParamInterface<Backend> {
   protected:
    Backend backend() const override { return GetParam(); }
};
#define RMX_ON_EVERY_BACKEND(suite)                                                               \
    INSTANTIATE_TEST_SUITE_P(                                                                     \
        Backends, suite, ::testing::Values(::rmxtest::Backend::Sqlite, ::rmxtest::Backend::Etcd), \
        [](const ::testing::TestParamInfo<::rmxtest::Backend> &i) {                               \
            return i.param == ::rmxtest::Backend::Etcd ? "etcd" : "sqlite";                       \
        })

// Opens a handle or fails the test.
rmx_handle_t *open_resource(const char *name, const char *group = nullptr);
rmx_handle_t *open_group(const char *name);
rmx_handle_t *open_type(const char *name);
rmx_handle_t *open_cluster();

std::vector<std::string> items(const rmx_strarray_t *a);

}  // namespace rmxtest

#endif
