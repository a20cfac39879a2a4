// What librmx reads of the answers of etcd's JSON gateway (the calls that
// do not go over gRPC: leases, watches, and the errors of any call), by
// hand, with the gateway's ways (64-bit numbers as texts, a field at its
// zero value left out).  Apart from the client for the fuzz target and
// the tests; not part of librmx's interface.
//
// The readers take any text: what is not such an answer is -1 with the
// outputs untouched, never a crash.
#ifndef ORCH_ETCD_GATEWAY_H
#define ORCH_ETCD_GATEWAY_H

#include <stdint.h>

#include <string>
#include <vector>

#include "etcd_client.h"

namespace orch::etcd::gateway {

// One line of a watch stream, {"result": ...} or {"error": ...}.
struct WatchLine {
    bool created = false;
    bool canceled = false;
    std::string cancel_reason;
    int64_t compact_revision = 0;  // of a watch canceled because FROM was compacted
    int64_t revision = 0;          // of its header
    std::vector<WatchEvent> events;
};

// 0, or -1 with *WHY when TEXT is no line of etcd's (an error line too).
int watch_line(const std::string &text, WatchLine *out, std::string *why);

// The answers of a lease's grant, keepalive (of lease ID) and time to
// live, as Client's calls of the same names give them: 0, or -1 with *ERR.
int lease_grant(const std::string &text, int64_t *id, int64_t *granted, Error *err);
int lease_keepalive(const std::string &text, int64_t id, int64_t *ttl, Error *err);
int lease_time_to_live(const std::string &text, int64_t *ttl, std::vector<std::string> *keys,
                       Error *err);

// *ERR for an answer of HTTP status HTTP (not 200) with TEXT, etcd's
// {"error": ..., "code": N} when it is one.
void server_error(const std::string &text, long http, Error *err);

}  // namespace orch::etcd::gateway

#endif
