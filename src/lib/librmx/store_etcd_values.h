// The values that the etcd store keeps under its keys, read as the store
// reads them back and written again as it writes them, without an etcd:
// for the fuzz target and the tests of librmx, not for its users.
#ifndef ORCH_STORE_ETCD_VALUES_H
#define ORCH_STORE_ETCD_VALUES_H

#include <string>

#include "etcd_client.h"

namespace orch {

// What a key holds, by the place of the key (store_etcd.cc lists them).
enum class EtcdValue {
    Node,        // config/nodes/<node>
    Type,        // config/types/<type>
    Group,       // config/groups/<group>
    Resource,    // config/resources/<res>
    Cluster,     // config/cluster
    Generation,  // generation
    State,       // state/node/<node>/rs/<res> and rg/<group>
    Failure,     // state/node/<node>/failure/<group>
    Status,      // state/node/<node>/status/<res>
    Placement,   // state/placement/<group>
    Owner,       // owner/<group>
    Seq,         // trace/seq/<group>
    Event,       // trace/events/<group>/<N>
    Counter,     // trace/counters/...
    Probe,       // trace/probe/<res>/<node>
};
constexpr int kEtcdValues = 15;

// Reads KV as the store reads a value of WHAT.  0, with *AGAIN what was
// read written as the store writes it; or RMX_ERR_INTERNAL, with
// store_error() naming KV's key and *AGAIN untouched.
int etcd_value_reread(EtcdValue what, const etcd::KeyValue &kv, std::string *again);

}  // namespace orch

#endif
