// The few messages of etcd's KV service that librmx sends over gRPC, in
// protobuf's wire format, written and read by hand: RangeRequest,
// TxnRequest and their responses (etcd's rpc.proto, field numbers as
// there).  A handful of message types do not warrant a code generator and
// a protobuf runtime in every method program.
//
// The readers take any bytes: what is not such a message (a length past
// the end, a field of the wrong wire type, a varint of more than ten
// bytes) is -1, never a crash; fields they do not know are skipped, as
// protobuf readers do.
#ifndef ORCH_ETCD_WIRE_H
#define ORCH_ETCD_WIRE_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "etcd_client.h"

namespace orch::etcd::wire {

std::string range_request(std::string_view key, std::string_view range_end, int64_t revision,
                          bool serializable);
std::string txn_request(const Txn &t);

// 0, or -1 with the outputs untouched.
int range_response(std::string_view bytes, std::vector<KeyValue> *kvs, int64_t *revision);
int txn_response(std::string_view bytes, TxnResult *out);

// gRPC's framing of one message: a byte of flags (0: not compressed) and
// the length in four bytes, big-endian.
std::string frame(const std::string &message);
// The message of a framed reply; -1 for anything but exactly one
// uncompressed message.
int unframe(std::string_view bytes, std::string_view *message);

}  // namespace orch::etcd::wire

#endif
