// What the parts of librmx share: the process's store and the node name.
#ifndef RMX_INTERNAL_H
#define RMX_INTERNAL_H

#include <memory>
#include <string>

#include "store.h"

namespace orch::rmx {

// The store at orch_store(), opened once per process and path, shared by
// every handle opened while that path is in force.
int process_store(std::shared_ptr<Store> *out);

// This host's name, as the cluster knows its node.
int local_node_name(std::string *out);

// Both, for a write that this node makes of its own.
int store_and_node(std::shared_ptr<Store> *store, std::string *node);

}  // namespace orch::rmx

#endif
