// The embedded SQLite backend of the cluster store (store.h).
#ifndef ORCH_STORE_SQLITE_H
#define ORCH_STORE_SQLITE_H

#include "store.h"

namespace orch {

int open_sqlite_store(const std::string &path, Store::Mode mode, std::unique_ptr<Store> *out);

// The text that store_error() returns, for every backend to set.
std::string &store_error_text();

}  // namespace orch

#endif
