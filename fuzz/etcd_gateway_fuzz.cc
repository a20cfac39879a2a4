// etcd's JSON gateway answers as librmx reads them (etcd_gateway.h): the
// first byte picks the reader (a watch line, a lease's grant, keepalive,
// time to live, or the error of any call; modulo their number), the rest
// is the answer.  Any text is either refused, with the outputs as they
// were and a reason, or read into what the text holds: keys and values of
// its bytes, the lease that was asked about, times that are times.
#include <string>
#include <vector>

#include "etcd_gateway.h"
#include "fuzz_support.h"

namespace etcd = orch::etcd;
namespace gateway = orch::etcd::gateway;

namespace {

// The lease of the seed corpus's keepalive.
constexpr int64_t kLease = 5007618646296316165;

void refused(const etcd::Error &e) {
    fuzz::check(e.fail == etcd::Fail::BadReply || e.fail == etcd::Fail::Server,
                "a refused answer is etcd's error or a bad reply");
    fuzz::check(!e.message.empty(), "a refused answer says why");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    etcd::Error err;
    switch (data[0] % 5) {
        case 0: {
            gateway::WatchLine w;
            w.revision = -7;
            std::string why;
            if (gateway::watch_line(text, &w, &why) != 0) {
                fuzz::check(w.revision == -7 && w.events.empty() && !w.created,
                            "a refused watch line leaves its outputs");
                fuzz::check(!why.empty(), "a refused watch line says why");
                break;
            }
            size_t n = 0;
            for (const etcd::WatchEvent &ev : w.events)
                n += ev.kv.key.size() + ev.kv.value.size();
            fuzz::check(n <= text.size(), "a watch line's keys and values are of its bytes");
            gateway::WatchLine again;
            fuzz::check(gateway::watch_line(text, &again, &why) == 0 &&
                            again.revision == w.revision && again.events.size() == w.events.size(),
                        "a watch line reads the same again");
            break;
        }
        case 1: {
            int64_t id = -7, granted = -7;
            if (gateway::lease_grant(text, &id, &granted, &err) != 0) {
                fuzz::check(id == -7 && granted == -7, "a refused grant leaves its outputs");
                refused(err);
            } else {
                fuzz::check(id != 0 && granted > 0, "a grant is of a lease, for a time");
            }
            break;
        }
        case 2: {
            int64_t ttl = -7;
            if (gateway::lease_keepalive(text, kLease, &ttl, &err) != 0) {
                fuzz::check(ttl == -7, "a refused keepalive leaves its output");
                refused(err);
            } else {
                fuzz::check(ttl >= 0, "a lease kept alive has a time left, or none");
            }
            break;
        }
        case 3: {
            int64_t ttl = -7;
            std::vector<std::string> keys(1, "kept");
            if (gateway::lease_time_to_live(text, &ttl, &keys, &err) != 0) {
                fuzz::check(ttl == -7 && keys.size() == 1 && keys[0] == "kept",
                            "a refused time to live leaves its outputs");
                refused(err);
            } else {
                size_t n = 0;
                for (const std::string &k : keys)
                    n += k.size();
                fuzz::check(ttl >= -1 && n <= text.size(),
                            "a time to live is a time or gone, its keys of its bytes");
            }
            break;
        }
        default:
            gateway::server_error(text, 400, &err);
            fuzz::check(err.fail == etcd::Fail::Server && !err.message.empty(),
                        "an error answer is etcd's error, with a message");
    }
    return 0;
}
