// A cluster of two nodes (this host, id 1, and "peer", id 2) in a private
// store, with a type that declares a property of every kind and one that
// declares nothing, and a group holding one resource of each.
#ifndef RMX_FIXTURE_H
#define RMX_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orch_test.h"
#include "rmx.h"
#include "store.h"

namespace rmxtest {

orch::ParamDecl decl(const std::string &name, orch::Value def, bool extension = false);
orch::ParamDecl decl_without_default(const std::string &name, orch::Kind kind, bool extension);

class Cluster : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

    // Applies one op at whatever generation the store is at.
    void apply(orch::Op op);
    int64_t generation();
    orch::ResourceRec resource(const std::string &name);

    orchtest::TempRoot root;
    std::unique_ptr<orch::Store> store;
    std::string host;
};

// Opens a handle or fails the test.
rmx_handle_t *open_resource(const char *name, const char *group = nullptr);
rmx_handle_t *open_group(const char *name);
rmx_handle_t *open_type(const char *name);
rmx_handle_t *open_cluster();

std::vector<std::string> items(const rmx_strarray_t *a);

}  // namespace rmxtest

#endif
