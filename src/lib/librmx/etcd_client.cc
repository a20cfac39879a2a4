// etcd's v3 API over gRPC and its JSON gateway (etcd_client.h).
//
// The gateway writes 64-bit numbers as JSON strings and leaves out every
// field at its zero value, so a missing field reads as zero here.
#include "etcd_client.h"

#include <algorithm>
#include <ctype.h>
#include <curl/curl.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "etcd_gateway.h"
#include "etcd_wire.h"

namespace orch::etcd {

using nlohmann::json;

namespace {

// Bounds what one answer may make us hold: a whole cluster's store is far
// smaller.
constexpr size_t kMaxReply = 256u << 20;

// The cast to unsigned char is required because isalnum is undefined for negative values, which a
// plain char holding a byte above 127 may be. parse_url uses this for cluster names and for hosts
// without brackets.
bool name_char(char c) {
    return isalnum((unsigned char)c) || c == '.' || c == '_' || c == '-';
}

// Less time than this left of a budget is not worth a try.
constexpr int kShortestTryMs = 100;
// When every member that answered had no leader (killed, or lost under the
// request: "leader changed"), the cluster is electing one, which takes
// about an election time-out: the call asks again after a pause, within
// the request's limit, rather than fail a method program at once.
constexpr int kElectionPauseMs = 100;
// Caps the rounds even when each one fails at once. With a pause of 100 ms after a round, 20
// rounds add at most 2 seconds of waiting.
constexpr int kMaxPasses = 20;

// Milliseconds on a clock that setting the system time does not move. The absolute value means
// nothing by itself: deadlines and elapsed times are sums and differences of these readings.
int64_t monotonic_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A number field as the gateway writes it ("123" or 123); absent is 0.
// One past int64_t is none, as strtoll has it, rather than a negative one.
bool number(const json &o, const char *name, int64_t *out) {
    auto it = o.find(name);
    if (it == o.end()) {
        *out = 0;
        return true;
    }
    // The JSON parser keeps a non-negative number as unsigned, so 9223372036854775808 arrives here
    // intact and is refused below instead of wrapping to a negative value.
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > (uint64_t)INT64_MAX)
            return false;
        *out = it->get<int64_t>();
        return true;
    }
    if (!it->is_string())
        return false;
    const std::string &s = it->get_ref<const std::string &>();
    if (s.empty())
        return false;
    // strtoll reports overflow through errno alone, so it is cleared first. The end pointer
    // catches trailing text: "12x" stops at the x and is refused, as is a string with no digits.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

// Reads a base64 field. An absent one is an empty string and counts as success, in line with the
// gateway leaving out empty fields; a present one must be a string that unbase64 accepts.
bool bytes(const json &o, const char *name, std::string *out) {
    auto it = o.find(name);
    if (it == o.end()) {
        out->clear();
        return true;
    }
    return it->is_string() && unbase64(it->get_ref<const std::string &>(), out) == 0;
}

// Builds the result in a local and moves it out at the end, so a bad field leaves *OUT as it was.
// With absent fields read as empty or zero, an empty object is accepted here too.
bool key_value(const json &j, KeyValue *out) {
    if (!j.is_object())
        return false;
    KeyValue kv;
    if (!bytes(j, "key", &kv.key) || !bytes(j, "value", &kv.value) ||
        !number(j, "create_revision", &kv.create_revision) ||
        !number(j, "mod_revision", &kv.mod_revision) || !number(j, "version", &kv.version) ||
        !number(j, "lease", &kv.lease))
        return false;
    *out = std::move(kv);
    return true;
}

// False when there is no header object, whereas a header without a revision gives true and 0.
// watch_line turns both into revision 0.
bool header_revision(const json &o, int64_t *rev) {
    auto it = o.find("header");
    return it != o.end() && it->is_object() && number(*it, "revision", rev);
}

// The gRPC code (field CODE) and message of etcd's error O into *ERR,
// each where O has one.  A gRPC code is small: one past int would read as
// another one; an empty message says less than what *ERR has already.
void error_fields(const json &o, const char *code, Error *err) {
    // The code is taken only from 0 to INT32_MAX, and a value outside that range leaves err->code
    // alone. The caller therefore sets its defaults in *ERR before calling this.
    int64_t n = 0;
    if (o.contains(code) && number(o, code, &n) && n >= 0 && n <= INT32_MAX)
        err->code = (int)n;
    auto m = o.find("message");
    if (m != o.end() && m->is_string() && !m->get_ref<const std::string &>().empty())
        err->message = m->get<std::string>();
}

// Fills *ERR and returns -1 so that a caller can write "return bad_reply(...)". WHAT continues the
// sentence "etcd answered ...". The code is cleared because no gRPC status goes with a reply that
// could not be read.
int bad_reply(Error *err, const std::string &what) {
    err->fail = Fail::BadReply;
    err->code = 0;
    err->message = "etcd answered " + what;
    return -1;
}

// Parses the text of a 200 answer; -1 (with ERR) when it is no JSON object.
int parse_object(const std::string &text, json *out, Error *err) {
    // The false argument turns off exceptions: text that does not parse comes back as a discarded
    // value, which has to be tested before the object is used.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return bad_reply(err, "with something that is not JSON");
    *out = std::move(j);
    return 0;
}

// curl's write callback for plain requests. ARG is the string given as CURLOPT_WRITEDATA, and the
// body arrives in pieces of whatever size curl has, so each is appended. The limit is tested
// before the append, which keeps the string within kMaxReply.
size_t collect(char *data, size_t size, size_t n, void *arg) {
    auto *s = (std::string *)arg;
    size_t len = size * n;
    if (s->size() + len > kMaxReply)
        return 0;  // ends the transfer with a write error
    s->append(data, len);
    return len;
}

struct CurlHeaders {
    curl_slist *list = nullptr;
    CurlHeaders() {
        list = curl_slist_append(list, "Content-Type: application/json");
        // curl would wait for a 100 Continue before larger bodies.
        list = curl_slist_append(list, "Expect:");
    }
    ~CurlHeaders() { curl_slist_free_all(list); }
};

// Built at the first call and not freed after that. curl keeps a pointer to the list instead of a
// copy, so the list must outlive the handles that use it.
const CurlHeaders &headers() {
    static const CurlHeaders *h = new CurlHeaders;
    return *h;
}

// curl's global set-up must happen once, before threads make handles at the same time. Code that
// creates an easy or multi handle here calls this first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The store lives on in orchd, which starts programs: its connections
// (a watch's for ever) are not theirs to keep open.
curl_socket_t open_socket(void *, curlsocktype, struct curl_sockaddr *a) {
    // SOCK_CLOEXEC is set as the socket is made, not by a later fcntl, so no program started by
    // another thread in between can inherit the descriptor.
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Sets what every request of ours has on a handle: POST, JSON, the limits,
// no proxy (the endpoints are reached directly), no signals (threads).
void common_options(CURL *c, int timeout_ms) {
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers().list);
    // Connecting gets the smaller of the two limits, so an unreachable member cannot use up a long
    // request time-out, and a short time-out is not exceeded by the connection alone.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     (long)(timeout_ms < kConnectTimeoutMs ? timeout_ms : kConnectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, (long)timeout_ms);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
}

std::string url_of(const Endpoint &e, const char *path) {
    return "http://" + e.host + ":" + std::to_string(e.port) + path;
}

std::string where(const Endpoint &e) {
    return e.host + ":" + std::to_string(e.port);
}

}  // namespace

namespace gateway {

// The error etcd put in a non-200 answer: {"error": ..., "code": N}.
void server_error(const std::string &text, long http, Error *err) {
    // The HTTP status is set as the message first, then replaced by etcd's own where the body has
    // one. A body that is not JSON, such as a proxy's page, thus still gives a usable message,
    // with code 0.
    err->fail = Fail::Server;
    err->code = 0;
    err->message = "HTTP " + std::to_string(http);
    json j = json::parse(text, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        error_fields(j, "code", err);
    }
}

}  // namespace gateway

bool is_etcd_url(std::string_view url) {
    return url.substr(0, 7) == "etcd://";
}

int parse_url(std::string_view url, std::vector<Endpoint> *endpoints, std::string *cluster,
              std::string *error) {
    auto bad = [&](const std::string &why) {
        *error = "bad etcd store \"" + std::string(url) + "\": " + why;
        return -1;
    };
    if (!is_etcd_url(url))
        return bad("it does not start with etcd://");
    std::string_view rest = url.substr(7);
    std::string name = kDefaultCluster;
    // The first slash ends the endpoint list. A second slash would fall into the cluster name,
    // where name_char refuses it.
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        std::string_view n = rest.substr(slash + 1);
        if (n.empty())
            return bad("an empty cluster name after /");
        for (char c : n)
            if (!name_char(c))
                return bad("the cluster name may hold letters, digits, '.', '_' and '-' only");
        name = std::string(n);
        rest = rest.substr(0, slash);
    }
    if (rest.empty())
        return bad("no HOST:PORT");
    std::vector<Endpoint> eps;
    while (true) {
        // Without a comma, substr(0, npos) takes all that is left, and the loop ends after this
        // entry. A trailing comma leaves an empty entry, which fails the colon test below.
        size_t comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:2379"
        // splits into "[::1]" and "2379". An IPv6 address without brackets fails the host check,
        // since name_char does not allow a colon.
        size_t colon = one.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == one.size())
            return bad("\"" + std::string(one) + "\" is not HOST:PORT");
        std::string_view host = one.substr(0, colon), port = one.substr(colon + 1);
        bool v6 = host.front() == '[';
        if (v6 && (host.size() < 3 || host.back() != ']'))
            return bad("\"" + std::string(host) + "\" is not a host");
        for (char c : v6 ? host.substr(1, host.size() - 2) : host)
            if (!(v6 ? isxdigit((unsigned char)c) || c == ':' || c == '.' : name_char(c)))
                return bad("\"" + std::string(host) + "\" is not a host");
        int p = 0;
        for (char c : port) {
            // The range is tested before each further digit, so p cannot overflow however long the
            // text is: it is at most 65535 * 10 + 9 = 655359 after a step. A number that passes
            // 65535 on its last digit, such as 99999, is caught after the loop.
            if (!isdigit((unsigned char)c) || p > 65535)
                return bad("\"" + std::string(port) + "\" is not a port");
            p = p * 10 + (c - '0');
        }
        if (p < 1 || p > 65535)
            return bad("\"" + std::string(port) + "\" is not a port");
        eps.push_back({std::string(host), p});
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    *endpoints = std::move(eps);
    *cluster = std::move(name);
    return 0;
}

std::string base64(std::string_view in) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes begun: 5 bytes need (5 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Three bytes make 24 bits, read out as four groups of six from the top. "Man" is
        // 0x4D616E, with the groups 19, 22, 5 and 46, which gives "TWFu".
        uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One or two bytes are left. The missing low bits are zero, and '=' fills the group up to four
    // characters: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (i < in.size()) {
        uint32_t v = (uint8_t)in[i] << 16;
        if (i + 1 < in.size())
            v |= (uint8_t)in[i + 1] << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The strict reverse of base64(): the length must be a multiple of four, and blanks, line breaks
// and the URL alphabet are refused. Empty input succeeds with empty output. *OUT is written only
// on success, so callers may pass a field they want kept on failure.
int unbase64(std::string_view in, std::string *out) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    if (in.size() % 4)
        return -1;
    std::string s;
    s.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        // Padding is counted in the last group only. A '=' anywhere else reaches digit(), which
        // gives -1 for it.
        int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
        if (pad == 1 && in[i + 2] == '=')
            return -1;  // "x=y=" is no padding
        uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            int d = digit(in[i + k]);
            if (d < 0)
                return -1;
            // The first character supplies the top six bits. "TQ==" gives 19 << 18 | 16 << 12 =
            // 0x4D0000, and with two pad characters just the top byte, 0x4D or 'M', is stored.
            v |= (uint32_t)d << (18 - 6 * k);
        }
        s += (char)(v >> 16);
        if (pad < 2)
            s += (char)(v >> 8);
        if (pad < 1)
            s += (char)v;
    }
    *out = std::move(s);
    return 0;
}

// The first key after all keys that start with PREFIX, for use as the exclusive end of a range.
// The last byte is raised by one, and bytes of 0xff, which cannot be raised, are dropped first:
// "ab" gives "ac", and "a" followed by 0xff gives "b".
std::string prefix_end(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty()) {
        if ((uint8_t)end.back() < 0xff) {
            end.back() = (char)((uint8_t)end.back() + 1);
            return end;
        }
        end.pop_back();
    }
    // Reached when PREFIX is empty or all 0xff, so that no greater prefix exists. etcd reads a
    // range end of one zero byte as "from the start key to the last key".
    return std::string(1, '\0');  // every key
}

namespace {

// ---- gRPC over HTTP/2 ----
// etcd's gRPC service answers on the client port itself (HTTP/2 without
// TLS), and a call there skips the gateway's JSON and its second hop to
// the same service; nghttp2 (which libcurl already brings) keeps the
// framing, the headers' compression and the flow control.

// A connection to one member with its HTTP/2 session, kept across calls,
// and the state of the call in progress on it.
class Session {
   public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { drop(); }

    // One unary call of PATH with MESSAGE (framed) within DEADLINE (of
    // monotonic_ms()).  0 with the reply's message and its grpc-status in
    // *STATUS (the text in *WHY); -1 when the member could not be asked
    // or did not answer, with what happened in *WHY.
    int call(const Endpoint &ep, const char *path, const std::string &framed, int64_t deadline,
             std::string *reply, int *status, std::string *why) {
        // Noted before the call, since call_once may replace the session. Only a connection that
        // was already open can have been closed while idle; a failure on a fresh one is left to
        // the caller's next member.
        bool kept = session_ && nghttp2_session_want_read(session_);
        int rc = call_once(ep, path, framed, deadline, reply, status, why);
        // A kept connection that the member closed while it was idle fails
        // before any answer: a new one is tried before the next member.
        if (rc && kept && !http_ && monotonic_ms() < deadline)
            rc = call_once(ep, path, framed, deadline, reply, status, why);
        return rc;
    }

    // Clears both members after releasing them, so it may run repeatedly: connect_to, lost and the
    // destructor all call it without checking the state.
    void drop() {
        if (session_)
            nghttp2_session_del(session_);
        session_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

   private:
    static const std::string kPost, kHttp, kGrpc, kTrailers;

    // Submits one request on the session, then alternates between sending, polling and reading
    // until on_close sets closed_. The callbacks fill http_, the gRPC status and data_ while bytes
    // are fed in, and the checks after the loop decide whether they form an answer. Each failure
    // goes through lost(), so the session survives only a call that ended properly.
    int call_once(const Endpoint &ep, const char *path, const std::string &framed, int64_t deadline,
                  std::string *reply, int *status, std::string *why) {
        http_ = 0;  // no answer yet, also when the connection cannot be made
        if ((!session_ || !nghttp2_session_want_read(session_)) && connect_to(ep, deadline, why))
            return -1;
        // The fields from here on describe one call and must be cleared on a kept session, or the
        // status or data of the previous call would pass for this one's.
        data_.clear();
        // A pointer, not a copy: read_body fetches the bytes while the request is being sent. The
        // caller's string outlives this function, and a call that fails drops the session, so
        // nothing reads through the pointer later.
        body_ = &framed;
        body_at_ = 0;
        closed_ = false;
        reset_code_ = 0;
        has_grpc_status_ = false;
        grpc_status_ = 0;
        grpc_message_.clear();
        too_big_ = false;
        std::string authority = ep.host + ":" + std::to_string(ep.port);
        // Tells the member how long the caller will wait. In grpc-timeout the unit "m" is
        // milliseconds, so 5000 ms left goes out as "5000m".
        std::string timeout =
            std::to_string(deadline - monotonic_ms() > 0 ? deadline - monotonic_ms() : 1) + "m";
        // HTTP/2 wants the names that start with a colon before all others, so the order of this
        // table matters. The null entry for ":path" is filled from p below.
        const std::pair<const char *, const std::string *> hs[] = {
            {":method", &kPost},        {":scheme", &kHttp},      {":path", nullptr},
            {":authority", &authority}, {"content-type", &kGrpc}, {"te", &kTrailers},
            {"grpc-timeout", &timeout}};
        std::string p = path;
        nghttp2_nv nv[sizeof hs / sizeof hs[0]];
        for (size_t i = 0; i < sizeof hs / sizeof hs[0]; ++i) {
            const std::string &v = hs[i].second ? *hs[i].second : p;
            nv[i] = {(uint8_t *)hs[i].first, (uint8_t *)v.data(), strlen(hs[i].first), v.size(),
                     NGHTTP2_NV_FLAG_NONE};
        }
        nghttp2_data_provider body;
        body.source.ptr = this;
        body.read_callback = read_body;
        stream_ =
            nghttp2_submit_request(session_, nullptr, nv, sizeof nv / sizeof nv[0], &body, nullptr);
        // A negative value is nghttp2's error; otherwise it is the new stream's id, which the
        // callbacks compare with to ignore frames of other streams.
        if (stream_ < 0)
            return lost(why, std::string("HTTP/2: ") + nghttp2_strerror(stream_));
        while (!closed_) {
            // Sending comes first in each round: it puts out the queued settings and request, and
            // later the acknowledgements and window updates that reading has produced. Without
            // them a large answer would stall.
            int rc = nghttp2_session_send(session_);
            if (rc)
                return lost(why, std::string("HTTP/2: ") + nghttp2_strerror(rc));
            if (closed_)
                break;
            int64_t left = deadline - monotonic_ms();
            if (left <= 0)
                return lost(why, "no answer within the time limit");
            // The session says what it waits for. Asking for POLLOUT only while it has data to
            // write keeps poll from returning at once on an idle, writable socket. When it wants
            // neither, the connection is finished and no answer can come.
            struct pollfd pfd = {fd_, 0, 0};
            if (nghttp2_session_want_read(session_))
                pfd.events |= POLLIN;
            if (nghttp2_session_want_write(session_))
                pfd.events |= POLLOUT;
            if (!pfd.events)
                return lost(why, "the member ended the connection");
            int n = poll(&pfd, 1, (int)left);
            if (n < 0 && errno != EINTR)
                return lost(why, std::string("poll: ") + strerror(errno));
            // A time-out, a signal or a socket that is merely writable leads back to the top,
            // where the send is tried again and the deadline is checked.
            if (n <= 0 || !(pfd.revents & (POLLIN | POLLERR | POLLHUP)))
                continue;
            uint8_t buf[65536];
            ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got == 0)
                return lost(why, "the member closed the connection");
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return lost(why, strerror(errno));
            }
            // Runs on_header, on_data and on_close before it returns, so the fields they set are
            // current when the loop looks at closed_ again.
            ssize_t used = nghttp2_session_mem_recv(session_, buf, (size_t)got);
            if (used < 0)
                return lost(why, std::string("HTTP/2: ") + nghttp2_strerror((int)used));
            if (too_big_)
                return lost(why, "an answer too large");
        }
        // Sends what the close left to send (a window update), if it can.
        nghttp2_session_send(session_);
        // A reset is reported before the HTTP status, because a stream cut off midway may already
        // have delivered a 200.
        if (reset_code_)
            return lost(why, "the member reset the call (HTTP/2 error " +
                                 std::to_string(reset_code_) + ")");
        if (http_ != 200)
            return lost(why, "HTTP " + std::to_string(http_));
        // The status of a gRPC call normally comes in the trailers, after the data. Without it
        // nothing shows that the message is complete, so the data is discarded. A status other
        // than 0 still returns 0 here: judging it is up to Client::call.
        if (!has_grpc_status_)
            return lost(why, "an answer without its grpc-status");
        *status = grpc_status_;
        *why = grpc_message_;
        *reply = std::move(data_);
        return 0;
    }

    // Drops the connection, as a stream left half done would mix its frames into the next call.
    // http_ is left alone because call() reads it afterwards to see whether an answer had begun.
    // WHAT is built before this runs, so an errno text in it is not changed by the close.
    int lost(std::string *why, const std::string &what) {
        drop();
        *why = what;
        return -1;
    }

    // Replaces whatever connection there was with a new one and sets up an HTTP/2 session on it.
    // Addresses are tried in the order the resolver gives them until one connects. On failure
    // neither a socket nor a session remains.
    int connect_to(const Endpoint &ep, int64_t deadline, std::string *why) {
        drop();
        std::string host = ep.host;
        // The resolver wants a bare address, so "[::1]" becomes "::1". The brackets stay in
        // ep.host for the authority header and for messages.
        if (host.size() > 2 && host.front() == '[')
            host = host.substr(1, host.size() - 2);
        struct addrinfo hints = {};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        struct addrinfo *ai = nullptr;
        std::string port = std::to_string(ep.port);
        int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai);
        if (gai)
            return lost(why, std::string("cannot resolve the host: ") + gai_strerror(gai));
        std::string failed = "no address";
        // One limit for all addresses of the host together, and no later than the call's own
        // deadline. A first address that hangs thus shortens the time for the next.
        int64_t limit = monotonic_ms() + kConnectTimeoutMs;
        if (limit > deadline)
            limit = deadline;
        for (struct addrinfo *a = ai; a && fd_ < 0; a = a->ai_next) {
            int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                continue;
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            // A non-blocking connect reports its outcome later. The socket turning writable does
            // not mean success, since it does so on a refusal too, so SO_ERROR has to be read as
            // well.
            if (rc && errno == EINPROGRESS) {
                struct pollfd pfd = {fd, POLLOUT, 0};
                int64_t left = limit - monotonic_ms();
                int n = left > 0 ? poll(&pfd, 1, (int)left) : 0;
                int err = 0;
                socklen_t len = sizeof err;
                if (n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && !err)
                    rc = 0;
                else
                    errno = n == 0 ? ETIMEDOUT : err;
            }
            if (rc) {
                failed = std::string("cannot connect: ") + strerror(errno);
                ::close(fd);
                continue;
            }
            // Small frames such as a short request go out at once instead of waiting for earlier
            // data to be acknowledged.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
        }
        freeaddrinfo(ai);
        if (fd_ < 0)
            return lost(why, failed);
        nghttp2_session_callbacks *cb = nullptr;
        if (nghttp2_session_callbacks_new(&cb))
            return lost(why, "HTTP/2: out of memory");
        nghttp2_session_callbacks_set_send_callback(cb, send_data);
        nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
        // The session keeps THIS as the argument of its callbacks, so a Session must stay at its
        // address; the deleted copy operations, which also rule out moves, ensure that. The
        // callback table is copied by nghttp2 and can be freed right away.
        int rc = nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        if (rc) {
            session_ = nullptr;
            return lost(why, std::string("HTTP/2: ") + nghttp2_strerror(rc));
        }
        // A window large enough that a whole configuration read comes
        // without waiting for window updates.
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
        // The setting covers each stream's window, the second call the window of the whole
        // connection (stream 0). Both are needed, as the smaller one limits the flow. They are
        // only queued here and go out with the first request.
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) ||
            nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow))
            return lost(why, "HTTP/2: cannot set up the session");
        return 0;
    }

    // 16 << 20 is 16777216 bytes, or 16 MiB; an HTTP/2 window may be at most 2^31 - 1.
    static constexpr int32_t kWindow = 16 << 20;

    // With WOULDBLOCK nghttp2 keeps the unsent bytes and offers them again at the next send, so a
    // full socket buffer is no failure. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of a SIGPIPE that would end the process.
    static ssize_t send_data(nghttp2_session *, const uint8_t *data, size_t len, int, void *arg) {
        auto *s = (Session *)arg;
        ssize_t n = send(s->fd_, data, len, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        return errno == EAGAIN || errno == EINTR ? NGHTTP2_ERR_WOULDBLOCK
                                                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    // Hands out the request body piece by piece. With 40000 bytes and a LEN of 16384 the calls
    // return 16384, 16384 and 7232. The last one sets the EOF flag, which ends our side of the
    // stream; without it the member would go on waiting for data.
    static ssize_t read_body(nghttp2_session *, int32_t, uint8_t *buf, size_t len, uint32_t *flags,
                             nghttp2_data_source *src, void *) {
        auto *s = (Session *)src->ptr;
        size_t n = s->body_->size() - s->body_at_;
        if (n > len)
            n = len;
        memcpy(buf, s->body_->data() + s->body_at_, n);
        s->body_at_ += n;
        if (s->body_at_ == s->body_->size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return (ssize_t)n;
    }

    // Headers and trailers both arrive here, so grpc-status is found wherever the member puts it.
    // Its presence is kept in a flag of its own, because 0 is a real status, meaning success.
    static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name,
                         size_t namelen, const uint8_t *value, size_t valuelen, uint8_t,
                         void *arg) {
        auto *s = (Session *)arg;
        if (frame->hd.stream_id != s->stream_)
            return 0;
        std::string_view n((const char *)name, namelen), v((const char *)value, valuelen);
        if (n == ":status") {
            s->http_ = atoi(std::string(v).c_str());
        } else if (n == "grpc-status") {
            s->has_grpc_status_ = true;
            s->grpc_status_ = atoi(std::string(v).c_str());
        } else if (n == "grpc-message") {
            s->grpc_message_ = percent_decoded(v);
        }
        return 0;
    }

    static int on_data(nghttp2_session *, uint8_t, int32_t stream, const uint8_t *data, size_t len,
                       void *arg) {
        auto *s = (Session *)arg;
        if (stream != s->stream_)
            return 0;
        // Checked before the append, so that data_ does not grow past kMaxReply whatever the
        // member sends.
        if (s->data_.size() + len > kMaxReply) {
            s->too_big_ = true;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        s->data_.append((const char *)data, len);
        return 0;
    }

    // CODE is 0 when the stream ended normally and an HTTP/2 error code after a reset, so
    // call_once can use it directly as a test.
    static int on_close(nghttp2_session *, int32_t stream, uint32_t code, void *arg) {
        auto *s = (Session *)arg;
        if (stream == s->stream_) {
            s->closed_ = true;
            s->reset_code_ = code;
        }
        return 0;
    }

    // grpc-message is percent-encoded.
    static std::string percent_decoded(std::string_view v) {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            // Needs two hex digits after the '%', otherwise the character is kept as it is:
            // "a%20b" becomes "a b", while "100%" stays the same.
            if (v[i] == '%' && i + 2 < v.size() && isxdigit((unsigned char)v[i + 1]) &&
                isxdigit((unsigned char)v[i + 2])) {
                out += (char)strtol(std::string(v.substr(i + 1, 2)).c_str(), nullptr, 16);
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    }

    // fd_ and session_ last from call to call and are set and cleared together. The members after
    // them belong to the call in progress and are reset or assigned in call_once.
    int fd_ = -1;
    nghttp2_session *session_ = nullptr;
    int32_t stream_ = -1;
    const std::string *body_ = nullptr;
    size_t body_at_ = 0;
    bool closed_ = false;
    uint32_t reset_code_ = 0;
    int http_ = 0;
    bool has_grpc_status_ = false;
    int grpc_status_ = 0;
    std::string grpc_message_;
    std::string data_;
    bool too_big_ = false;
};

// Kept as std::string because the header table in call_once holds pointers to strings, some of
// them built for each call.
const std::string Session::kPost = "POST", Session::kHttp = "http",
                  Session::kGrpc = "application/grpc", Session::kTrailers = "trailers";

// gRPC codes after which the next member may do better: those the
// gateway answers with a 5xx.
bool member_failed(int code) {
    // A code in this list sends Client::call on to the next member; another code other than 0 ends
    // the call with etcd's refusal. Of those listed, just kCodeUnavailable also makes it pause and
    // ask all members again.
    return code == 2 || code == 4 || code == 12 || code == 13 || code == kCodeUnavailable ||
           code == 15;
}

}  // namespace

// What is kept for one endpoint: a curl handle for the JSON gateway and a session for gRPC.
// Neither connects until the first request of its kind goes to that endpoint.
struct Client::Conn {
    CURL *curl = nullptr;
    Session grpc;
    ~Conn() {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

// The size is taken from endpoints_, as the parameter has been moved from by then. Members are
// initialized in the order of their declaration, so endpoints_ has to be declared before
// failures_.
Client::Client(std::vector<Endpoint> endpoints)
    : endpoints_(std::move(endpoints)), failures_(new std::atomic<uint64_t>[endpoints_.size()]) {
    // conns_, failures_ and endpoints_ share one index. The counters get their zero here because
    // new[] on atomics did not set a value before C++20.
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        conns_.push_back(std::make_unique<Conn>());
        failures_[i] = 0;
    }
}

// Defined here, where Conn is a complete type: destroying the unique_ptrs in conns_ needs its
// destructor.
Client::~Client() = default;

std::string Client::endpoints() const {
    std::string s;
    for (const Endpoint &e : endpoints_) {
        if (!s.empty())
            s += ',';
        s += where(e);
    }
    return s;
}

// Sends BODY to one member after another, starting with the one that last answered, until one
// gives a 200 or refuses the request. A connection failure or a 5xx moves on to the next. Later
// passes ask everyone again after an election pause, or just the members that timed out. *REPLY is
// written only on success.
int Client::post(const char *path, const std::string &body, std::string *reply, Error *err,
                 const Patience &patience, int64_t *tried_after_ms) {
    std::string failures;
    int64_t start = monotonic_ms();
    int64_t budget = patience.budget_ms > 0 ? patience.budget_ms : kRequestTimeoutMs;
    std::vector<size_t> todo = round_order();
    for (int pass = 0; pass < kMaxPasses && !todo.empty(); ++pass) {
        std::vector<size_t> late;
        bool electing = false;
        for (size_t idx : todo) {
            // In the first pass a member gets the short attempt_ms, so that one slow member does
            // not use up the time of the others. Later passes allow up to kRequestTimeoutMs, cut
            // to what is left of the budget. Without a budget of the caller's own, the first pass
            // is not cut.
            int limit = pass == 0 ? patience.attempt_ms : kRequestTimeoutMs;
            if (pass > 0 || patience.budget_ms > 0) {
                int64_t left = budget - (monotonic_ms() - start);
                if (left < kShortestTryMs)
                    break;
                limit = (int)std::min<int64_t>(limit, left);
            }
            // Noted for *tried_after_ms, which tells how far into this call the successful attempt
            // began. If the first member takes 2000 ms to fail and the second answers, it is about
            // 2000, whatever time the answer itself took.
            int64_t tried = monotonic_ms();
            Conn &conn = *conns_[idx];
            if (!conn.curl) {
                global_init();
                conn.curl = curl_easy_init();
                if (!conn.curl) {
                    err->fail = Fail::Unreachable;
                    err->message = "cannot make a curl handle";
                    return -1;
                }
                common_options(conn.curl, kRequestTimeoutMs);
            }
            std::string url = url_of(endpoints_[idx], path), text;
            // The kept handle still holds the pointers of the last request, whose strings are
            // gone, so the URL, the body and the target are set again each time. curl does not
            // copy the POSTFIELDS data; BODY has to live until the transfer ends.
            curl_easy_setopt(conn.curl, CURLOPT_TIMEOUT_MS, (long)limit);
            curl_easy_setopt(conn.curl, CURLOPT_CONNECTTIMEOUT_MS,
                             (long)std::min(limit, kConnectTimeoutMs));
            curl_easy_setopt(conn.curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(conn.curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(conn.curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
            curl_easy_setopt(conn.curl, CURLOPT_WRITEDATA, &text);
            CURLcode rc = curl_easy_perform(conn.curl);
            long http = 0;
            if (rc == CURLE_OK)
                curl_easy_getinfo(conn.curl, CURLINFO_RESPONSE_CODE, &http);
            if (rc == CURLE_OK && http == 200) {
                current_ = idx;
                *reply = std::move(text);
                if (tried_after_ms)
                    *tried_after_ms = tried - start;
                return 0;
            }
            if (rc == CURLE_OK && http < 500) {
                // etcd itself refused the request: another member would too.
                current_ = idx;
                gateway::server_error(text, http, err);
                return -1;
            }
            ++failures_[idx];
            if (!failures.empty())
                failures += "; ";
            if (rc != CURLE_OK) {
                failures += where(endpoints_[idx]) + ": " + curl_easy_strerror(rc);
                // A broken connection is not kept for the next request.
                curl_easy_cleanup(conn.curl);
                conn.curl = nullptr;
                // Only members that were too slow get a second, longer try, and only when the
                // caller gave a budget. One that refused the connection is not asked again for
                // that reason.
                if (rc == CURLE_OPERATION_TIMEDOUT && patience.budget_ms > 0)
                    late.push_back(idx);
            } else {
                // A member that answers, but not for the cluster: it has
                // no leader or lost it under the request.
                electing = true;
                // A separate Error, as this answer is not final: its message joins the list of
                // failures while *ERR stays untouched for the outcome.
                Error e;
                gateway::server_error(text, http, &e);
                failures += where(endpoints_[idx]) + ": " + e.message;
            }
        }
        // An election takes precedence, as the members may all do better after it. If its pause no
        // longer fits the budget, the late ones still get their second try after the first pass.
        // Otherwise the request is given up.
        if (electing && !pause_for_election(start, budget))
            todo = round_order();
        else if (pass == 0 && !late.empty())
            todo = std::move(late);
        else
            break;
    }
    err->fail = Fail::Unreachable;
    err->code = 0;
    err->message = "no etcd endpoint answered (" + failures + ")";
    return -1;
}

// The gRPC counterpart of post(): the same walk round the members and the same pause for an
// election, but with no second pass for members that were merely slow. The message is framed once
// and sent unchanged to each member.
int Client::call(const char *path, const std::string &message, std::string *reply, Error *err) {
    std::string framed = wire::frame(message), failures;
    int64_t start = monotonic_ms();
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool electing = false;
        for (size_t idx : round_order()) {
            // In the first pass each member has the full kRequestTimeoutMs. From the second on,
            // the deadline is also held to that time counted from the start of the call, so
            // waiting for an election does not extend it pass by pass.
            int64_t deadline = monotonic_ms() + kRequestTimeoutMs;
            if (pass > 0)
                deadline = std::min(deadline, start + kRequestTimeoutMs);
            std::string got, why;
            int status = 0;
            int rc = conns_[idx]->grpc.call(endpoints_[idx], path, framed, deadline, &got, &status,
                                            &why);
            if (rc == 0 && status == 0) {
                current_ = idx;
                // unframe gives a view into GOT, which ends with this round of the loop, so the
                // message is copied into *REPLY.
                std::string_view m;
                if (wire::unframe(got, &m))
                    return bad_reply(err, "a gRPC message that is not one whole message");
                *reply = std::string(m);
                return 0;
            }
            if (rc == 0 && !member_failed(status)) {
                // etcd itself refused the request: another member would too.
                current_ = idx;
                err->fail = Fail::Server;
                err->code = status;
                err->message = why.empty() ? "gRPC status " + std::to_string(status) : why;
                return -1;
            }
            ++failures_[idx];
            // Only a member that answered and called itself unavailable points to an election.
            // Members that could not be reached do not cause another pass.
            if (rc == 0 && status == kCodeUnavailable)
                electing = true;
            if (!failures.empty())
                failures += "; ";
            failures +=
                where(endpoints_[idx]) + ": " +
                (rc == 0 ? (why.empty() ? "gRPC status " + std::to_string(status) : why) : why);
            if (pass > 0 && monotonic_ms() - start + kShortestTryMs > kRequestTimeoutMs)
                break;
        }
        if (!electing || pause_for_election(start, kRequestTimeoutMs))
            break;
    }
    err->fail = Fail::Unreachable;
    err->code = 0;
    err->message = "no etcd endpoint answered (" + failures + ")";
    return -1;
}

// All endpoints once, starting at the current one: with three endpoints and current_ at 2 the
// order is 2, 0, 1. current_ is read a single time, so a change during the loop cannot repeat or
// skip an endpoint.
std::vector<size_t> Client::round_order() const {
    std::vector<size_t> order;
    size_t first = current_;
    for (size_t i = 0; i < endpoints_.size(); ++i)
        order.push_back((first + i) % endpoints_.size());
    return order;
}

// Returns 0 after the pause, or -1 without sleeping when the pause and one shortest try no longer
// fit. With a budget of 5000 ms it still sleeps at 4800 ms, as 4800 + 100 + 100 = 5000, and gives
// up at 4801.
int Client::pause_for_election(int64_t start, int64_t budget_ms) const {
    if (monotonic_ms() - start + kElectionPauseMs + kShortestTryMs > budget_ms)
        return -1;
    struct timespec ts = {0, kElectionPauseMs * 1000000L};
    // On a signal nanosleep stores the time that is left in ts, so the loop sleeps the remainder
    // and not the whole pause again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

// Reads a key, or a range when RANGE_END is set, over gRPC. For etcd a revision of 0 means the
// newest, and a serializable read is answered from the asked member's own data, which may lag
// behind the cluster. The outputs change only on success, and revision_out may be null.
int Client::range(std::string_view key, std::string_view range_end, int64_t revision,
                  bool serializable, std::vector<KeyValue> *out, int64_t *revision_out,
                  Error *err) {
    std::string reply;
    if (call("/etcdserverpb.KV/Range", wire::range_request(key, range_end, revision, serializable),
             &reply, err))
        return -1;
    std::vector<KeyValue> kvs;
    int64_t rev = 0;
    if (wire::range_response(reply, &kvs, &rev))
        return bad_reply(err, "a range that is no RangeResponse");
    *out = std::move(kvs);
    if (revision_out)
        *revision_out = rev;
    return 0;
}

// Goes through the JSON gateway, so key and value are sent in base64. Of the answer it is only
// checked that it is a JSON object; the revision in it is not passed on.
int Client::put(std::string_view key, std::string_view value, Error *err) {
    json q = {{"key", base64(key)}, {"value", base64(value)}};
    std::string text;
    if (post("/v3/kv/put", q.dump(), &text, err))
        return -1;
    json j;
    return parse_object(text, &j, err);
}

// Returns 0 when etcd has carried out the transaction, whichever way its comparisons went: that
// outcome is in *OUT and is no error here.
int Client::txn(const Txn &t, TxnResult *out, Error *err) {
    std::string reply;
    if (call("/etcdserverpb.KV/Txn", wire::txn_request(t), &reply, err))
        return -1;
    TxnResult r;
    if (wire::txn_response(reply, &r))
        return bad_reply(err, "a transaction that is no TxnResponse");
    *out = std::move(r);
    return 0;
}

namespace gateway {

// Reads one line of a watch stream, for both Client::watch and Stream. -1 stands for an error line
// or one that cannot be read. A canceled watch is a valid line and gives 0, so callers must look
// at canceled themselves. *OUT is written only on success.
int watch_line(const std::string &text, WatchLine *out, std::string *why) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return *why = "a watch line that is not JSON", -1;
    auto e = j.find("error");
    if (e != j.end()) {
        // Its message only: a copy or a dump of what else it holds would
        // go as deep as that is nested, and take the stack with it.
        const json &m = e->is_object() && e->contains("message") ? (*e)["message"] : *e;
        std::string said = "a watch error";
        int64_t code = 0;
        if (m.is_string())
            said.append(": ").append(m.get_ref<const std::string &>());
        else if (e->is_object() && e->contains("grpc_code") && number(*e, "grpc_code", &code))
            said.append(" of gRPC code ").append(std::to_string(code));
        else
            said.append(" without its message");
        *why = std::move(said);
        return -1;
    }
    auto r = j.find("result");
    if (r == j.end() || !r->is_object())
        return *why = "a watch line without a result", -1;
    WatchLine w;
    if (!header_revision(*r, &w.revision))
        w.revision = 0;
    // The gateway leaves out a flag that is false, so a missing one reads as false, as does one of
    // another type.
    auto flag = [&](const char *name) {
        auto f = r->find(name);
        return f != r->end() && f->is_boolean() && f->get<bool>();
    };
    w.created = flag("created");
    w.canceled = flag("canceled");
    if (w.canceled) {
        auto c = r->find("cancel_reason");
        w.cancel_reason = c != r->end() && c->is_string() ? c->get<std::string>() : "canceled";
        if (!number(*r, "compact_revision", &w.compact_revision))
            return *why = "a canceled watch with a bad compaction revision", -1;
    }
    auto evs = r->find("events");
    if (evs != r->end()) {
        if (!evs->is_array())
            return *why = "watch events that are no list", -1;
        for (const json &ev : *evs) {
            if (!ev.is_object())
                return *why = "a watch event that is no object", -1;
            WatchEvent one;
            auto type = ev.find("type");
            // Put is the zero value of the event type, so the gateway leaves it out: an event
            // without a type is a put, and just "DELETE" has to be recognized.
            one.deleted = type != ev.end() && type->is_string() && *type == "DELETE";
            auto kv = ev.find("kv");
            if (kv == ev.end() || !key_value(*kv, &one.kv))
                return *why = "a watch event without its key", -1;
            w.events.push_back(std::move(one));
        }
    }
    *out = std::move(w);
    return 0;
}

}  // namespace gateway

namespace {

using gateway::WatchLine;

// The state of one streaming watch that waits for its first event.
struct WatchStream {
    std::string buf;
    bool created = false;
    bool seen = false;
    bool failed = false;
    std::string failure;
    WatchEvent event;

    // False ends the transfer: an event came, or the stream went wrong.
    bool line(const std::string &text) {
        // Lines without events, such as the one that confirms the creation, keep the stream going.
        // Of a line with several events the first is kept and the others are dropped, as the
        // caller waits for a single one.
        WatchLine w;
        std::string why;
        if (gateway::watch_line(text, &w, &why))
            return fail(why);
        if (w.created)
            created = true;
        if (w.canceled)
            return fail("the watch was canceled: " + w.cancel_reason);
        if (w.events.empty())
            return true;
        event = std::move(w.events[0]);
        seen = true;
        return false;
    }
    bool fail(const std::string &why) {
        failed = true;
        failure = "etcd answered " + why;
        return false;
    }
};

// curl's pieces do not follow line ends, so bytes collect in buf until a newline completes a line.
// A piece that ends in the middle of an object leaves its start in buf for the next call.
// Returning 0 makes curl end the transfer, which is how a found event stops the stream.
size_t watch_data(char *data, size_t size, size_t n, void *arg) {
    auto *w = (WatchStream *)arg;
    size_t len = size * n;
    if (w->buf.size() + len > kMaxReply)
        return 0;
    w->buf.append(data, len);
    size_t nl;
    while ((nl = w->buf.find('\n')) != std::string::npos) {
        std::string text = w->buf.substr(0, nl);
        w->buf.erase(0, nl + 1);
        if (text.find_first_not_of(" \r\t") == std::string::npos)
            continue;
        if (!w->line(text))
            return 0;
    }
    return len;
}

}  // namespace

// Waits up to TIMEOUT_MS for the first event on KEY and returns 0 with *SEEN telling whether one
// came. It uses a curl handle of its own for each attempt and not those in conns_, and it leaves
// current_ as it is.
int Client::watch(std::string_view key, int64_t from, int timeout_ms, bool *seen, WatchEvent *event,
                  Error *err) {
    json create = {{"key", base64(key)}};
    // A start revision of 0 is left out, and etcd then watches from now on. Other values go as
    // strings, the way the gateway writes 64-bit numbers.
    if (from)
        create["start_revision"] = std::to_string(from);
    std::string body = json{{"create_request", std::move(create)}}.dump();
    int64_t deadline = monotonic_ms() + timeout_ms;
    std::string failures;
    size_t first = current_;
    // A stream that breaks (its member went away) goes on at the next
    // endpoint while time is left; twice round the endpoints at most.
    for (size_t i = 0; i < 2 * endpoints_.size(); ++i) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        size_t idx = (first + i) % endpoints_.size();
        global_init();
        CURL *c = curl_easy_init();
        if (!c) {
            err->fail = Fail::Unreachable;
            err->message = "cannot make a curl handle";
            return -1;
        }
        WatchStream w;
        common_options(c, (int)left);
        std::string url = url_of(endpoints_[idx], "/v3/watch");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)body.size());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, watch_data);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &w);
        CURLcode rc = curl_easy_perform(c);
        long http = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);
        curl_easy_cleanup(c);
        // Looked at before rc, because stopping at an event makes curl report a write error. The
        // result of the transfer counts only when the stream neither delivered an event nor
        // failed.
        if (w.seen) {
            *seen = true;
            *event = std::move(w.event);
            return 0;
        }
        // An error line or a cancellation is etcd's own answer, so the next endpoint is not tried.
        if (w.failed) {
            err->fail = Fail::Server;
            err->code = 0;
            err->message = w.failure;
            return -1;
        }
        // A quiet watch ends with curl's time-out. It counts as "no event" only if the watch had
        // been created and the deadline is reached, with 5 ms allowed for curl stopping a little
        // early. A time-out before the creation is a failure of that member.
        if (rc == CURLE_OPERATION_TIMEDOUT && w.created && monotonic_ms() >= deadline - 5) {
            *seen = false;
            return 0;
        }
        if (!failures.empty())
            failures += "; ";
        failures += where(endpoints_[idx]) + ": " +
                    (rc != CURLE_OK ? curl_easy_strerror(rc)
                                    : "HTTP " + std::to_string(http) + ", stream ended");
    }
    // No failures means that no member was asked, for instance with a time-out of 0, and that is
    // reported as no event.
    if (!failures.empty()) {
        err->fail = Fail::Unreachable;
        err->code = 0;
        err->message = "no etcd endpoint kept a watch (" + failures + ")";
        return -1;
    }
    *seen = false;
    return 0;
}

// The TTL is in seconds and is a request: etcd may grant a different one, so callers have to go by
// *GRANTED.
int Client::lease_grant(int64_t ttl, int64_t *id, int64_t *granted, Error *err) {
    json q = {{"TTL", std::to_string(ttl)}};
    std::string text;
    if (post("/v3/lease/grant", q.dump(), &text, err))
        return -1;
    return gateway::lease_grant(text, id, granted, err);
}

int gateway::lease_grant(const std::string &text, int64_t *id, int64_t *granted, Error *err) {
    json j;
    if (parse_object(text, &j, err))
        return -1;
    auto e = j.find("error");
    // This answer can carry an error text even with HTTP 200, so it is checked before the fields
    // of the lease.
    if (e != j.end() && e->is_string() && !e->get_ref<const std::string &>().empty()) {
        err->fail = Fail::Server;
        err->code = 0;
        err->message = e->get<std::string>();
        return -1;
    }
    int64_t i = 0, t = 0;
    // Absent numbers read as 0, so testing for 0 also catches a reply that lacks the ID or the
    // TTL. Neither output is touched in that case.
    if (!number(j, "ID", &i) || !number(j, "TTL", &t) || i == 0 || t <= 0)
        return bad_reply(err, "a lease grant without its lease");
    *id = i;
    *granted = t;
    return 0;
}

int Client::lease_keepalive(int64_t id, int64_t *ttl, Error *err, const Patience &patience,
                            int64_t *tried_after_ms) {
    json q = {{"ID", std::to_string(id)}};
    std::string text;
    if (post("/v3/lease/keepalive", q.dump(), &text, err, patience, tried_after_ms))
        return -1;
    return gateway::lease_keepalive(text, id, ttl, err);
}

// A TTL of 0, which the gateway leaves out, is etcd's way of saying that the lease is gone. That
// is a success with *TTL at 0, and the caller has to check for it. An answer for another lease id
// is refused, so it cannot pass for a renewal of this one.
int gateway::lease_keepalive(const std::string &text, int64_t id, int64_t *ttl, Error *err) {
    // A stream of one answer: its first line.
    json j;
    if (parse_object(text.substr(0, text.find('\n')), &j, err))
        return -1;
    auto e = j.find("error");
    if (e != j.end()) {
        err->fail = Fail::Server;
        err->code = 0;
        err->message = "a keepalive error";
        if (e->is_object())
            error_fields(*e, "grpc_code", err);
        return -1;
    }
    auto r = j.find("result");
    int64_t t = 0, i = 0;
    if (r == j.end() || !r->is_object() || !number(*r, "ID", &i) || !number(*r, "TTL", &t) ||
        i != id)
        return bad_reply(err, "a keepalive without its lease");
    *ttl = t > 0 ? t : 0;
    return 0;
}

int Client::lease_time_to_live(int64_t id, int64_t *ttl, std::vector<std::string> *keys,
                               Error *err) {
    // etcd lists the keys attached to the lease only when asked, so they are requested just when
    // the caller has somewhere to put them.
    json q = {{"ID", std::to_string(id)}, {"keys", keys != nullptr}};
    std::string text;
    if (post("/v3/lease/timetolive", q.dump(), &text, err))
        return -1;
    return gateway::lease_time_to_live(text, ttl, keys, err);
}

// *TTL becomes -1 for any negative value, with which etcd reports a lease that has expired or does
// not exist; this is no error. The keys are decoded into a local list first, so one bad key leaves
// both outputs unchanged.
int gateway::lease_time_to_live(const std::string &text, int64_t *ttl,
                                std::vector<std::string> *keys, Error *err) {
    json j;
    if (parse_object(text, &j, err))
        return -1;
    int64_t t = 0;
    if (!number(j, "TTL", &t))
        return bad_reply(err, "a lease's time to live without its TTL");
    std::vector<std::string> v;
    auto k = j.find("keys");
    if (k != j.end()) {
        if (!k->is_array())
            return bad_reply(err, "a lease's keys that are no list");
        for (const json &e : *k) {
            std::string key;
            if (!e.is_string() || unbase64(e.get_ref<const std::string &>(), &key))
                return bad_reply(err, "a lease's key that is not base64");
            v.push_back(std::move(key));
        }
    }
    *ttl = t < 0 ? -1 : t;
    if (keys)
        *keys = std::move(v);
    return 0;
}

// Revoking also deletes the keys attached to the lease, which etcd does by itself.
int Client::lease_revoke(int64_t id, Error *err) {
    json q = {{"ID", std::to_string(id)}};
    std::string text;
    if (post("/v3/lease/revoke", q.dump(), &text, err))
        return -1;
    json j;
    return parse_object(text, &j, err);
}

namespace {

int64_t elapsed_since(int64_t start) {
    return monotonic_ms() - start;
}

// What one run() of a Stream saw.
struct StreamState {
    // Borrowed from the caller of run(), as is the sink's lifetime: it must last until run()
    // returns.
    StreamSink *sink = nullptr;
    std::string buf;
    bool created = false;
    bool done = false;    // the sink ended it
    bool failed = false;  // the stream went wrong
    std::string failure;
    int64_t compacted = 0;

    // A cancellation is handled first, so events in the same line do not reach the sink. The
    // creation is reported before events, and once the sink has returned false it is not called
    // again for this stream.
    void line(const std::string &text) {
        WatchLine w;
        std::string why;
        if (gateway::watch_line(text, &w, &why))
            return fail(why);
        if (w.canceled) {
            compacted = w.compact_revision;
            return fail(
                "the watch was canceled: " + w.cancel_reason +
                (compacted ? " (compacted at revision " + std::to_string(compacted) + ")" : ""));
        }
        if (w.created) {
            created = true;
            if (!sink->created(w.revision))
                done = true;
        }
        if (!w.events.empty() && !done && !sink->events(w.events))
            done = true;
    }
    void fail(const std::string &why) {
        failed = true;
        failure = "etcd answered " + why;
    }
};

size_t stream_data(char *data, size_t size, size_t n, void *arg) {
    auto *st = (StreamState *)arg;
    size_t len = size * n;
    // Returns LEN, not 0, so that curl does not report a write error for a stream that was ended
    // on purpose.
    if (st->done || st->failed)
        return len;  // nothing more is read; run() ends the transfer
    if (st->buf.size() + len > kMaxReply)
        return 0;
    st->buf.append(data, len);
    size_t nl;
    // Stops at the line that ended the stream; complete lines still in buf after it are not passed
    // on.
    while (!st->done && !st->failed && (nl = st->buf.find('\n')) != std::string::npos) {
        std::string text = st->buf.substr(0, nl);
        st->buf.erase(0, nl + 1);
        if (text.find_first_not_of(" \r\t") != std::string::npos)
            st->line(text);
    }
    return len;
}

}  // namespace

// The multi handle is kept for all runs, as it is also what stop() uses to wake a waiting run() or
// pause(). It may be null if curl could not make it; the methods check for that.
Stream::Stream(std::vector<Endpoint> endpoints, std::string key, std::string range_end)
    : endpoints_(std::move(endpoints)), key_(std::move(key)), range_end_(std::move(range_end)) {
    global_init();
    multi_ = curl_multi_init();
}

Stream::~Stream() {
    if (multi_)
        curl_multi_cleanup((CURLM *)multi_);
}

// The flag is set before the wake-up, so a loop that returns from its poll finds it.
// curl_multi_wakeup may be called from another thread, unlike most other calls on a multi handle.
// The methods below do not reset the flag, so a run() after stop() returns at once.
void Stream::stop() {
    stopped_ = true;
    if (multi_)
        curl_multi_wakeup((CURLM *)multi_);
}

void Stream::pause(int ms) {
    int64_t start = monotonic_ms();
    // Bounded: each round waits until the time is up or a wake-up came.
    for (int round = 0; round < 1000 && !stopped_; ++round) {
        int64_t left = ms - elapsed_since(start);
        if (left <= 0)
            return;
        // Polls with no transfers, just to wait in a way that stop() can interrupt. If that is not
        // possible, it sleeps 10 ms a round, so the loop does not spin and still notices stopped_.
        if (!multi_ || curl_multi_poll((CURLM *)multi_, nullptr, 0, (int)left, nullptr)) {
            struct timespec ts = {0, 10 * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
}

// Follows one watch at endpoint IDX, taken modulo their number, until something ends it. 0 means
// that stop() or the sink ended it; -1 means that it broke, with the reason in *ERR. It does not
// retry: choosing the next endpoint and the revision to go on from is left to the caller.
int Stream::run(size_t idx, int64_t from, StreamSink *sink, int64_t *compacted, Error *err) {
    *compacted = 0;
    if (stopped_)
        return 0;
    const Endpoint &ep = endpoints_[idx % endpoints_.size()];
    CURL *c = multi_ ? curl_easy_init() : nullptr;
    if (!c) {
        err->fail = Fail::Unreachable;
        err->code = 0;
        err->message = "cannot make a curl handle";
        return -1;
    }
    json create = {{"key", base64(key_)}};
    // Without a range end the watch covers the single key.
    if (!range_end_.empty())
        create["range_end"] = base64(range_end_);
    if (from)
        create["start_revision"] = std::to_string(from);
    std::string body = json{{"create_request", std::move(create)}}.dump();
    StreamState st;
    st.sink = sink;
    common_options(c, kRequestTimeoutMs);
    // The stream itself has no end; the creation is bounded below.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
    // A quiet watch sends nothing for long periods, so a member that vanished would go unnoticed.
    // Probes start after 2 idle seconds and follow each second, which makes the kernel report the
    // dead connection.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 2L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 1L);
    std::string url = url_of(ep, "/v3/watch");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)body.size());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    CURLM *m = (CURLM *)multi_;
    curl_multi_add_handle(m, c);
    int64_t start = monotonic_ms();
    CURLcode result = CURLE_OK;
    bool ended = false, timed_out = false;
    // Ends with the stream, the sink or stop(); no round is longer than
    // kStreamCheckMs.
    while (!stopped_ && !st.done && !st.failed) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            ended = true;
            break;
        }
        int left = 0;
        // The result is copied out here, as the message is no longer valid once the handle is
        // removed from the multi handle.
        while (CURLMsg *msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                ended = true;
            }
        }
        if (ended || st.done || st.failed)
            break;
        // Replaces the overall time-out that was switched off above, for the time until etcd
        // confirms the watch. After that a silent stream is normal.
        if (!st.created && elapsed_since(start) > kRequestTimeoutMs) {
            timed_out = true;
            break;
        }
        // Called on each round once the watch exists, so the sink can end a stream on which
        // nothing arrives. Its false counts as a normal end.
        if (st.created && !sink->idle()) {
            st.done = true;
            break;
        }
        // Returns early when data arrives or stop() wakes it. kStreamCheckMs thus bounds the time
        // between two idle() calls and does not delay events.
        curl_multi_poll(m, nullptr, 0, kStreamCheckMs, nullptr);
    }
    long http = 0;
    // Must come before the cleanup, which frees what it reads. The handle is also taken out of the
    // multi handle before it is freed, as curl requires.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);
    curl_multi_remove_handle(m, c);
    curl_easy_cleanup(c);
    // Checked before the errors: if the stream broke just as stop() was called, that still counts
    // as a wanted end.
    if (stopped_ || st.done)
        return 0;
    err->code = 0;
    if (st.failed) {
        err->fail = Fail::Server;
        // The start revision is older than what etcd still keeps. Trying again from the same one
        // would fail the same way, so the caller gets a code of its own and the compaction
        // revision to tell this from a broken stream.
        if (st.compacted) {
            err->code = kCodeOutOfRange;
            *compacted = st.compacted;
        }
        err->message = st.failure;
        return -1;
    }
    // What remains is a stream that ended by itself: no creation in time, a transport error, or a
    // response that came to its end. Even an HTTP 200 is a failure here, since a watch is not
    // meant to finish.
    err->fail = Fail::Unreachable;
    if (timed_out)
        err->message = where(ep) + ": no watch within " + std::to_string(kRequestTimeoutMs) + " ms";
    else if (result != CURLE_OK)
        err->message = where(ep) + ": " + curl_easy_strerror(result);
    else
        err->message = where(ep) + ": HTTP " + std::to_string(http) + ", stream ended";
    return -1;
}

}  // namespace orch::etcd
