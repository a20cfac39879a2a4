// The distributed backend of the cluster store (store.h) on etcd.
#ifndef ORCH_STORE_ETCD_H
#define ORCH_STORE_ETCD_H

#include "store.h"

namespace orch {

// URL is "etcd://HOST:PORT[,HOST:PORT]...[/CLUSTER]".
int open_etcd_store(const std::string &url, Store::Mode mode, std::unique_ptr<Store> *out);

}  // namespace orch

#endif
