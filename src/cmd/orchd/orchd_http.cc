// The HTTP listener: libmicrohttpd's own polling thread serves every
// connection, so that nothing a client does (holding a connection open,
// sending a header without end, opening many at once) reaches orchd's
// poll loop.  Its bounds:
//   kMaxConnections  connections served at once; more wait in the listen
//                    backlog (kBacklog) until one ends
//   kIdleSeconds     a connection that sends or takes nothing for this long
//                    is closed (a client that holds one open silently)
//   kMemory          what one connection's request may take, headers
//                    included; a bigger one is answered 431 and closed
// Only GET of /metrics and / is served; other methods are answered 405,
// other paths 404, and a request with a body 400.
//
// A rendering reads the store through the listener's own handle (opened
// at its first request, again after a failure), at most once a second
// whatever the number of clients, so scrapers cost the store nothing more.
#include "orchd_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "orch_settings.h"
#include "orchd.h"
#include "rmx.h"

namespace orchd {

const std::vector<double> kMethodBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                            5,    10,   30,  60,   120, 300};
const std::vector<double> kRenewalBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,   0.25,   0.5,   1,    2.5,   5};

void Histogram::add(double v) {
    if (counts.size() != bounds->size())
        counts.assign(bounds->size(), 0);
    for (size_t i = 0; i < bounds->size(); ++i)
        if (v <= (*bounds)[i]) {
            ++counts[i];
            break;
        }
    ++count;
    sum += v;
}

namespace {

constexpr unsigned kMaxConnections = 32;
constexpr unsigned kIdleSeconds = 5;
constexpr size_t kMemory = 16 * 1024;
// Connections that wait for a place: a client beyond them waits in its own
// connect(), not in this process.
constexpr int kBacklog = 16;
constexpr int64_t kBoardMaxAgeMs = 1000;

std::mutex g_figures_mu;
Figures g_figures;

struct Listener {
    MHD_Daemon *daemon = nullptr;
    std::string node;
    // The listener thread's alone: requests are served one at a time.
    std::unique_ptr<orch::Store> store;
    Board board;
    int64_t board_at = -kBoardMaxAgeMs;
    bool store_error = false;  // logged once until a read succeeds
};
Listener *g_listener = nullptr;

const Board &current_board(Listener &l) {
    int64_t now = mono_ms();
    if (now - l.board_at < kBoardMaxAgeMs)
        return l.board;
    l.board_at = now;
    Board b;
    if (!l.store) {
        int rc = orch::Store::open(orch_store(), orch::Store::Mode::Existing, &l.store);
        if (rc) {
            b.error = std::string("cannot open the cluster store: ") + rmx_strerror(rc);
            l.store.reset();
        }
    }
    if (l.store) {
        read_board(*l.store, &b);
        if (!b.ok)
            l.store.reset();  // a fresh handle next time
    }
    if (!b.ok && !l.store_error)
        logf(LOG_ERR, "status listener: %s", b.error.c_str());
    l.store_error = !b.ok;
    l.board = std::move(b);
    return l.board;
}

// A fresh nonce for the page's policy: 16 random bytes in hexadecimal.
std::string nonce() {
    unsigned char raw[16];
    ssize_t n = getrandom(raw, sizeof raw, GRND_NONBLOCK);
    if (n != (ssize_t)sizeof raw) {
        // Without entropy yet (early boot): unguessable enough for a page
        // that shows nothing secret and whose every name is escaped.
        uint64_t t = (uint64_t)mono_ms() ^ ((uint64_t)getpid() << 32);
        memcpy(raw, &t, sizeof t);
        memcpy(raw + 8, &t, sizeof t);
    }
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : raw) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

MHD_Result reply(MHD_Connection *c, unsigned code, const std::string &body, const char *type,
                 const std::vector<std::pair<const char *, std::string>> &headers = {}) {
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), (void *)body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : headers)
        MHD_add_response_header(r, name, value.c_str());
    MHD_Result rc = MHD_queue_response(c, code, r);
    MHD_destroy_response(r);
    return rc;
}

MHD_Result refuse(MHD_Connection *c, unsigned code, const char *why,
                  const std::vector<std::pair<const char *, std::string>> &headers = {}) {
    return reply(c, code, std::string(why) + "\n", "text/plain; charset=utf-8", headers);
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                      const char *, const char *, size_t *upload_size, void **state) {
    Listener &l = *(Listener *)cls;
    // Answered at the first call, before any body: none is taken in.
    if (*state != nullptr) {
        *upload_size = 0;
        return MHD_YES;
    }
    *state = &l;
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return refuse(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is served here",
                      {{"Allow", "GET"}});
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if ((length && strcmp(length, "0") != 0) ||
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding"))
        return refuse(c, MHD_HTTP_BAD_REQUEST, "a GET here takes no body",
                      {{"Connection", "close"}});
    if (strcmp(url, "/metrics") == 0)
        return reply(c, MHD_HTTP_OK, render_metrics(current_board(l), figures()),
                     "text/plain; version=0.0.4; charset=utf-8");
    if (strcmp(url, "/") == 0) {
        std::string n = nonce();
        std::string policy = "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" +
                             n +
                             "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                             "frame-ancestors 'none'";
        return reply(c, MHD_HTTP_OK, render_page(current_board(l), l.node, n),
                     "text/html; charset=utf-8",
                     {{"Content-Security-Policy", policy}, {"Referrer-Policy", "no-referrer"}});
    }
    return refuse(c, MHD_HTTP_NOT_FOUND, "not here: only /metrics and / are served");
}

int listen_on(const HttpAddr &a, int *port) {
    Fd s(socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.ok()) {
        logf(LOG_ERR, "status listener: socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (a.v6) {
        auto *in6 = (struct sockaddr_in6 *)&ss;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)a.port);
        inet_pton(AF_INET6, a.host.c_str(), &in6->sin6_addr);
        setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        len = sizeof *in6;
    } else {
        auto *in = (struct sockaddr_in *)&ss;
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)a.port);
        inet_pton(AF_INET, a.host.c_str(), &in->sin_addr);
        len = sizeof *in;
    }
    if (bind(s.get(), (struct sockaddr *)&ss, len) != 0 || listen(s.get(), kBacklog) != 0) {
        logf(LOG_ERR, "status listener: cannot listen on %s%s%s:%d: %s", a.v6 ? "[" : "",
             a.host.c_str(), a.v6 ? "]" : "", a.port, strerror(errno));
        return -1;
    }
    len = sizeof ss;
    getsockname(s.get(), (struct sockaddr *)&ss, &len);
    *port = ntohs(a.v6 ? ((struct sockaddr_in6 *)&ss)->sin6_port
                       : ((struct sockaddr_in *)&ss)->sin_port);
    return s.release();
}

}  // namespace

int parse_http(const std::string &text, HttpAddr *out, std::string *why) {
    HttpAddr a;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        size_t end = text.find("]:");
        if (end == std::string::npos) {
            *why = "an IPv6 address is written [ADDR]:PORT";
            return -1;
        }
        a.host = text.substr(1, end - 1);
        a.v6 = true;
        port = text.substr(end + 2);
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        a.host = "127.0.0.1";  // only a port: this machine alone
    }
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(a.v6 ? AF_INET6 : AF_INET, a.host.c_str(), buf) != 1) {
        *why = "\"" + a.host + "\" is no numeric " + (a.v6 ? "IPv6" : "IPv4") + " address";
        return -1;
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
        std::stoi(port) > 65535) {
        *why = "\"" + port + "\" is no port (0 to 65535)";
        return -1;
    }
    a.port = std::stoi(port);
    *out = std::move(a);
    return 0;
}

void note_method(const char *method, const std::string &type, const std::string &exit,
                 double seconds) {
    std::lock_guard<std::mutex> lock(g_figures_mu);
    ++g_figures.runs[{method, type, exit}];
    Histogram &h = g_figures.durations[{method, type}];
    h.bounds = &kMethodBuckets;
    h.add(seconds);
}

void note_renewal(double seconds) {
    std::lock_guard<std::mutex> lock(g_figures_mu);
    g_figures.leased = true;
    g_figures.renewals.bounds = &kRenewalBuckets;
    g_figures.renewals.add(seconds);
}

Figures figures() {
    std::lock_guard<std::mutex> lock(g_figures_mu);
    return g_figures;
}

// ORCH_HTTP into *A: 1 when it is unset, 0, or -1 on a bad value (logged).
static int http_setting(HttpAddr *a) {
    const char *setting = orch_http();
    if (setting[0] == '\0')
        return 1;
    std::string why;
    if (parse_http(setting, a, &why) != 0) {
        logf(LOG_ERR, "ORCH_HTTP=%s: %s", setting, why.c_str());
        return -1;
    }
    return 0;
}

int http_check() {
    HttpAddr a;
    return http_setting(&a) < 0 ? -1 : 0;
}

int http_start(const std::string &node) {
    HttpAddr a;
    int set = http_setting(&a);
    if (set != 0)
        return set > 0 ? 0 : -1;
    int port = 0;
    int fd = listen_on(a, &port);
    if (fd < 0)
        return -1;
    auto l = std::make_unique<Listener>();
    l->node = node;
    l->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (a.v6 ? MHD_USE_IPv6 : 0), 0, nullptr,
        nullptr, &on_request, l.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMemory, MHD_OPTION_END);
    if (!l->daemon) {
        close(fd);
        logf(LOG_ERR, "status listener: libmicrohttpd cannot start on %s:%d", a.host.c_str(), port);
        return -1;
    }
    logf(LOG_NOTICE, "status listener on http://%s%s%s:%d/ (metrics at /metrics)", a.v6 ? "[" : "",
         a.host.c_str(), a.v6 ? "]" : "", port);
    g_listener = l.release();
    return 0;
}

void http_stop() {
    if (!g_listener)
        return;
    MHD_stop_daemon(g_listener->daemon);
    delete g_listener;
    g_listener = nullptr;
}

}  // namespace orchd
