// A client of etcd's v3 API: the transport and the encoding of the
// key-value calls, nothing of what the keys mean.  Ranges and transactions
// go to etcd's gRPC service on the client port (HTTP/2 with nghttp2, the
// messages in etcd_wire.h); the other calls go through its JSON gateway
// (POST /v3/...; keys and values base64 in the JSON) over libcurl.
//
// Every request has a time limit (kRequestTimeoutMs); a request that fails
// on one endpoint (no connection, time-out, an answer that the gateway
// gives as a 5xx) moves on to the next one, and each endpoint is tried at
// most once per call, so a call ends within endpoints x the limit (a
// lease's renewal, within its Patience's budget).  The
// endpoint that answered last is tried first next time.  One connection
// per endpoint and kind is kept for the life of the client: a method
// program reads several times as it starts and a new connection per read
// would cost more than the read.  libcurl is set up at its first use
// only: its start (OpenSSL's with it) costs a process that only reads
// about a millisecond.
//
// A Client serves one thread at a time, its owner serialising calls, but
// for watch(), which uses a connection of its own and may run beside them.
// A Stream is a watch that goes on for as long as its owner wants, in a
// thread of its own, on connections of its own.
// Built without exceptions: an answer that is not what etcd sends is an
// error (Fail::BadReply), never an abort.
#ifndef ORCH_ETCD_CLIENT_H
#define ORCH_ETCD_CLIENT_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orch::etcd {

constexpr int kRequestTimeoutMs = 2000;
// A connect on the cluster's network takes well under a millisecond; one
// to a member whose machine is down gets no answer at all, and every new
// process (each method program) would wait this long before it asks the
// next member.
constexpr int kConnectTimeoutMs = 250;

// How long a request may wait for each endpoint: by default the client's
// limit, one round.  A renewal of a short lease cannot wait that long at
// a member that hangs before it asks the next: it tries each endpoint for
// ATTEMPT_MS, then asks again the ones that ran out of time (a member in
// the middle of an election answers once it has a leader) for as long as
// BUDGET_MS from the start allows.
struct Patience {
    int attempt_ms = kRequestTimeoutMs;
    int budget_ms = 0;  // 0: one round, no budget
};

struct Endpoint {
    std::string host;  // a name or an IPv4 address; [v6] keeps its brackets
    int port = 0;
};

// Parses "etcd://HOST:PORT[,HOST:PORT]...[/CLUSTER]".  CLUSTER defaults to
// kDefaultCluster; it is a name (letters, digits, '.', '_', '-').  Returns
// 0, or -1 with *ERROR saying what is wrong; outputs are untouched then.
constexpr const char *kDefaultCluster = "cluster";
bool is_etcd_url(std::string_view url);
int parse_url(std::string_view url, std::vector<Endpoint> *endpoints, std::string *cluster,
              std::string *error);

std::string base64(std::string_view bytes);
// -1 when TEXT is not base64 (padding required, as etcd writes it).
int unbase64(std::string_view text, std::string *out);

// The smallest key after every key that starts with PREFIX.
std::string prefix_end(std::string_view prefix);

struct KeyValue {
    std::string key;
    std::string value;
    int64_t create_revision = 0;
    int64_t mod_revision = 0;
    int64_t version = 0;
    int64_t lease = 0;  // 0: on none
};

// Why a call failed.
enum class Fail {
    None,
    Unreachable,  // no endpoint answered within its limit
    Server,       // etcd answered with an error (code is its gRPC code)
    BadReply,     // an answer that is not etcd's JSON
};

struct Error {
    Fail fail = Fail::None;
    int code = 0;         // gRPC status code for Fail::Server
    std::string message;  // what happened, with the endpoint
};

// gRPC codes that the callers tell apart.
constexpr int kCodeInvalidArgument = 3;
constexpr int kCodeNotFound = 5;     // a lease that is gone
constexpr int kCodeOutOfRange = 11;  // a future or compacted revision
constexpr int kCodeUnavailable = 14;

// One condition of a transaction.
struct Compare {
    enum class Target { Version, Create, Mod, Value, Lease };
    enum class Result { Equal, Greater, Less, NotEqual };
    std::string key;
    Target target = Target::Mod;
    Result result = Result::Equal;
    int64_t number = 0;  // Version, Create, Mod, Lease (0: on none)
    std::string value;   // Value
};

// One request of a transaction's branch: a put, a delete of KEY (to
// RANGE_END when not empty), or a range of KEY (to RANGE_END).
struct Request {
    enum class Kind { Put, Delete, Range };
    Kind kind = Kind::Put;
    std::string key;
    std::string range_end;
    std::string value;          // Put
    int64_t lease = 0;          // Put: 0 none
    int64_t revision = 0;       // Range: 0 the latest
    bool serializable = false;  // Range, as in Client::range(); a transaction whose
                                // ranges all are is answered by its member alone

    static Request put(std::string key, std::string value, int64_t lease = 0) {
        Request r;
        r.key = std::move(key);
        r.value = std::move(value);
        r.lease = lease;
        return r;
    }
    static Request del(std::string key, std::string range_end = {}) {
        Request r;
        r.kind = Kind::Delete;
        r.key = std::move(key);
        r.range_end = std::move(range_end);
        return r;
    }
    static Request range(std::string key, std::string range_end = {}, int64_t revision = 0) {
        Request r;
        r.kind = Kind::Range;
        r.key = std::move(key);
        r.range_end = std::move(range_end);
        r.revision = revision;
        r.serializable = revision != 0;
        return r;
    }
};

struct Txn {
    std::vector<Compare> compare;
    std::vector<Request> success;
    std::vector<Request> failure;
};

struct TxnResult {
    bool succeeded = false;
    int64_t revision = 0;  // the store's revision after the transaction
    // For each Range request of the branch taken, in order, its keys.
    std::vector<std::vector<KeyValue>> ranges;
};

// What a watch saw of its key.
struct WatchEvent {
    bool deleted = false;
    KeyValue kv;
};

class Client {
   public:
    explicit Client(std::vector<Endpoint> endpoints);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Keys from KEY to RANGE_END ("" for KEY alone) at REVISION (0: the
    // latest).  SERIALIZABLE reads the answering member's own copy, which
    // is only right for a REVISION that member has already given out.
    // *REVISION_OUT (may be null) is the store's revision of the answer.
    int range(std::string_view key, std::string_view range_end, int64_t revision, bool serializable,
              std::vector<KeyValue> *out, int64_t *revision_out, Error *err);
    int put(std::string_view key, std::string_view value, Error *err);
    int txn(const Txn &t, TxnResult *out, Error *err);

    // Watches KEY from revision FROM on for up to TIMEOUT_MS: returns 0
    // with *SEEN true and the first event in *EVENT, or with *SEEN false
    // when the time ran out first.
    int watch(std::string_view key, int64_t from, int timeout_ms, bool *seen, WatchEvent *event,
              Error *err);

    // Leases.  A grant of TTL seconds: *ID and the TTL that etcd granted,
    // which may be longer (at least 1.5 election timeouts).
    int lease_grant(int64_t ttl, int64_t *id, int64_t *granted, Error *err);
    // One renewal of lease ID: *TTL the seconds it has from now on, 0 when
    // it is gone (etcd answers a keepalive of an unknown lease without
    // one).  The gateway serves the keepalive stream one request per POST.
    // *TRIED_AFTER_MS (may be null): the milliseconds from the call to the
    // try that was answered, which cannot have reached etcd any sooner.
    int lease_keepalive(int64_t id, int64_t *ttl, Error *err, const Patience &patience = {},
                        int64_t *tried_after_ms = nullptr);
    // The seconds left of lease ID without renewing it, -1 when it is
    // gone; *KEYS (may be null) the keys on it.
    int lease_time_to_live(int64_t id, int64_t *ttl, std::vector<std::string> *keys, Error *err);
    // Ends lease ID and deletes its keys; a lease that is gone already is
    // Fail::Server with kCodeNotFound.
    int lease_revoke(int64_t id, Error *err);

    // The endpoints, for messages.
    std::string endpoints() const;
    const std::vector<Endpoint> &endpoint_list() const { return endpoints_; }
    // The endpoint that answered last, which the next call tries first.
    size_t current() const { return current_; }
    // How often a request to endpoint I failed: a Stream on that endpoint
    // may be on a member that hangs or has lost its cluster, which a
    // stream that waits for events cannot tell by itself.
    uint64_t failures(size_t i) const { return failures_[i]; }

   private:
    struct Conn;
    // POSTs BODY to PATH, moving through the endpoints; *REPLY the answer's
    // text of a 200.
    int post(const char *path, const std::string &body, std::string *reply, Error *err,
             const Patience &patience = {}, int64_t *tried_after_ms = nullptr);
    // Calls the gRPC method PATH with MESSAGE, moving through the
    // endpoints as post() does; *REPLY the answer's message.
    int call(const char *path, const std::string &message, std::string *reply, Error *err);
    // The endpoints in the order of a round: the one that answered last
    // first.
    std::vector<size_t> round_order() const;
    // Waits a moment for etcd to elect a leader: -1, without waiting, when
    // BUDGET_MS from START would not leave time for another try.
    int pause_for_election(int64_t start, int64_t budget_ms) const;

    std::vector<Endpoint> endpoints_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::atomic<size_t> current_{0};
    std::unique_ptr<std::atomic<uint64_t>[]> failures_;
};

// What a Stream hands on.  Called in the stream's thread; a false answer
// ends the stream (run() then returns 0).
class StreamSink {
   public:
    virtual ~StreamSink() = default;
    // The watch is in place on etcd, at REVISION.
    virtual bool created(int64_t revision) = 0;
    // Events, in revision order.
    virtual bool events(const std::vector<WatchEvent> &events) = 0;
    // Asked while the stream waits (about every kStreamCheckMs).
    virtual bool idle() = 0;
};

constexpr int kStreamCheckMs = 250;

// A watch of KEY to RANGE_END that may wait for events for as long as its
// owner wants, without a request while nothing changes: one HTTP stream
// per run(), with TCP keepalive so that a member whose host is gone is
// noticed.  stop() may be called from any thread.
class Stream {
   public:
    Stream(std::vector<Endpoint> endpoints, std::string key, std::string range_end);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Watches from revision FROM (0: from now on) on endpoint IDX until
    // SINK ends it or stop() is called (0), or the stream breaks or etcd
    // cancels it (-1 with ERR).  *COMPACTED is the compaction revision when
    // FROM was compacted away (the caller then starts from now on).
    int run(size_t idx, int64_t from, StreamSink *sink, int64_t *compacted, Error *err);
    // Waits MS, or less once stop() is called.
    void pause(int ms);
    void stop();
    bool stopped() const { return stopped_; }

   private:
    std::vector<Endpoint> endpoints_;
    std::string key_, range_end_;
    void *multi_ = nullptr;  // CURLM
    std::atomic<bool> stopped_{false};
};

}  // namespace orch::etcd

#endif
