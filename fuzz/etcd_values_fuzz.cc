// The values that the etcd store reads back from its keys (configuration
// objects, the generation, state rows, the trace), which anyone with
// access to etcd may have written: the first byte picks what the key
// holds (store_etcd_values.h, modulo their number), the rest is the value.
// A value is either refused, with one line naming its key and nothing
// given back, or read into a record that the store writes again as it
// read it: every field it writes back that the value held is the value's
// own, unchanged, and what it writes reads back the same.
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "rmx.h"
#include "store.h"
#include "store_etcd_values.h"

using nlohmann::json;
using orch::EtcdValue;

namespace {

const char *const kKeys[orch::kEtcdValues] = {
    "config/nodes/n",
    "config/types/T",
    "config/groups/g",
    "config/resources/r",
    "config/cluster",
    "generation",
    "state/node/n/rs/r",
    "state/node/n/failure/g",
    "state/node/n/status/r",
    "state/placement/g",
    "owner/g",
    "trace/seq/g",
    "trace/events/g/",
    "trace/counters/r/n/c/",
    "trace/probe/r/",
};

// Each call its own key, so that an error left by an earlier input cannot
// pass for this one's.
std::string key_for(int what) {
    static unsigned long calls = 0;
    return std::string("/orch/fuzz/") + kKeys[what] + std::to_string(++calls);
}

// Whether every field of OUT that IN has too holds the same in IN.  A
// parameter's "tunable" outside the known codes reads as Never by design.
bool kept(const json &in, const json &out, bool param = false) {
    if (out.is_object()) {
        if (!in.is_object())
            return false;
        for (auto it = out.begin(); it != out.end(); ++it) {
            auto f = in.find(it.key());
            if (f == in.end())
                continue;
            if (param && it.key() == "tunable")
                continue;
            if (!kept(*f, it.value(), it.key() == "params"))
                return false;
        }
        return true;
    }
    if (out.is_array()) {
        if (!in.is_array() || in.size() != out.size())
            return false;
        for (size_t i = 0; i < out.size(); ++i)
            if (!kept(in[i], out[i], param))
                return false;
        return true;
    }
    // As texts: JSON's comparison takes 2^64-1 for the -1 it may have
    // been read as.
    return in.dump() == out.dump();
}

bool one_line(const char *s) {
    for (; *s; ++s)
        if ((unsigned char)*s < 0x20 || *s == 0x7f)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    int what = data[0] % orch::kEtcdValues;
    orch::etcd::KeyValue kv;
    kv.key = key_for(what);
    kv.value.assign(reinterpret_cast<const char *>(data) + 1, size - 1);
    kv.mod_revision = 7;

    std::string again = "kept";
    if (orch::etcd_value_reread(EtcdValue(what), kv, &again) != 0) {
        fuzz::check(again == "kept", "a refused value gives nothing back");
        const char *err = orch::store_error();
        std::string named = "etcd key " + kv.key;
        fuzz::check(strncmp(err, named.c_str(), named.size()) == 0 &&
                        (err[named.size()] == ' ' || err[named.size()] == ':'),
                    "a refused value's error names its key");
        fuzz::check(one_line(err), "a refused value's error is one line");
        return 0;
    }

    json in = json::parse(kv.value, nullptr, false);
    json out = json::parse(again, nullptr, false);
    fuzz::check(!in.is_discarded() && in.is_object(), "what is read is a JSON object");
    fuzz::check(!out.is_discarded() && out.is_object(), "what is written again is a JSON object");
    fuzz::check(kept(in, out), "what is written again holds the value's own fields");

    orch::etcd::KeyValue back = kv;
    back.value = again;
    std::string twice;
    fuzz::check(orch::etcd_value_reread(EtcdValue(what), back, &twice) == 0,
                "what is written again reads back");
    fuzz::check(twice == again, "and is written the same again");
    return 0;
}
