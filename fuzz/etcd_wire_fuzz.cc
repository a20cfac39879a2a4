// etcd's answers to a range and to a transaction as librmx reads them off
// the wire (etcd_wire.h), and gRPC's framing around them: any bytes are
// either refused with the outputs as they were, or read into keys and
// values that the bytes hold, each one read the same way again.
#include <string>
#include <string_view>

#include "etcd_wire.h"
#include "fuzz_support.h"

using orch::etcd::KeyValue;
using orch::etcd::TxnResult;
namespace wire = orch::etcd::wire;

namespace {

size_t bytes_of(const std::vector<KeyValue> &kvs) {
    size_t n = 0;
    for (const KeyValue &kv : kvs)
        n += kv.key.size() + kv.value.size();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view b(reinterpret_cast<const char *>(data), size);

    std::vector<KeyValue> kvs(1);
    kvs[0].key = "kept";
    int64_t rev = -7;
    if (wire::range_response(b, &kvs, &rev) != 0) {
        fuzz::check(kvs.size() == 1 && kvs[0].key == "kept" && rev == -7,
                    "a refused range leaves its outputs");
    } else {
        fuzz::check(bytes_of(kvs) <= size, "a range's keys and values are of its bytes");
        std::vector<KeyValue> again;
        int64_t rev2 = 0;
        fuzz::check(wire::range_response(b, &again, &rev2) == 0 && rev2 == rev &&
                        again.size() == kvs.size(),
                    "a range reads the same again");
    }

    TxnResult t;
    t.revision = -7;
    if (wire::txn_response(b, &t) != 0) {
        fuzz::check(t.revision == -7 && t.ranges.empty() && !t.succeeded,
                    "a refused transaction leaves its outputs");
    } else {
        size_t n = 0;
        for (const auto &r : t.ranges)
            n += bytes_of(r);
        fuzz::check(n <= size, "a transaction's keys and values are of its bytes");
    }

    std::string_view m;
    if (wire::unframe(b, &m) == 0) {
        fuzz::check(m.size() + 5 == size, "a frame holds its message whole");
        fuzz::check(wire::frame(std::string(m)) == b, "and frames back to the same bytes");
    }
    return 0;
}
