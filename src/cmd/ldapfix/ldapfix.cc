/*
 * ldapfix: a small LDAP server for tests, with faults that can be switched on
 * while it runs.
 *
 *   ldapfix [-a ADDR] [-p PORT] [-m MODE] [-n] [-v]
 *   ldapfix -h
 *
 * It listens on ADDR (an IPv4 address, default 127.0.0.1) and PORT (default
 * 0: the kernel picks a free one).  The first line on standard output is the
 * port, so that whoever started it can read where to connect.
 *
 * What it serves, as a directory server's health probe sees it:
 *   - a simple bind, anonymous or with any name and password, succeeds;
 *     a SASL bind gets authMethodNotSupported (7);
 *   - a search of base "cn=monitor" returns one entry with objectClass,
 *     cn, version, currentconnections (open connections, this one
 *     included), totalconnections, opsinitiated and opscompleted.  Like the
 *     389 Directory Server, opscompleted counts operations answered before
 *     this one, over all connections: two searches in a row on an otherwise
 *     idle server see it grow by 1.  The filter is read, not evaluated (a
 *     fault may take objectClass away and the entry must still come back);
 *     the attribute list is honoured ("*", "1.1", names), as is typesOnly;
 *     scope one-level returns no entry;
 *   - a search of any other base gets noSuchObject (32);
 *   - add, delete, modify, modify DN and compare get unwillingToPerform
 *     (53); an extended request gets protocolError (2); abandon is ignored;
 *     unbind closes the connection.
 * A request that cannot be decoded, larger than 256 KiB, or of an unknown
 * kind closes its connection, as does a client that leaves more than 4 MiB
 * of answers unread; the other connections go on.  Up to 512 connections are
 * served at once; more are closed as soon as they are accepted.
 *
 * Modes (-m MODE at start, default healthy; "mode MODE" on standard input
 * while it runs):
 *   healthy                 everything as above
 *   frozen                  opscompleted no longer grows: every search shows
 *                           the count of the moment the mode was set
 *   no-opscompleted         the monitor entry lacks opscompleted
 *   no-currentconnections   the monitor entry lacks currentconnections
 *   no-objectclass          the monitor entry lacks objectClass
 *   no-entry                the monitor search succeeds but returns no entry
 *   busy                    the monitor search fails with busy (51)
 *   code=N                  the monitor search fails with result code N
 *                           (0-255; 3 timeLimitExceeded, 52 unavailable ...)
 *   delay=N                 every answer leaves N ms (0-3600000) after its
 *                           request came; answers on one connection keep
 *                           their order
 *   silent                  connections are accepted and requests read, but
 *                           none is ever answered, not even after the mode
 *                           changes again
 *   close                   every connection is closed: open ones when the
 *                           mode is set, new ones as soon as they are
 *                           accepted
 *   reject-bind             binds fail with invalidCredentials (49); searches
 *                           are still answered, as a real server answers an
 *                           anonymous client whose bind failed
 * A mode applies to requests that arrive while it is set.
 *
 * Control on standard input, one command a line, each answered with one
 * line on standard output:
 *   mode MODE   answered "ok MODE" once the mode is in force, or "error ..."
 *   stat        answered "stat connections=N total=N opsinitiated=N
 *               opscompleted=N binds=N searches=N" (true counts, frozen or
 *               not)
 *   quit        ends the server
 * The end of standard input ends the server too, so that a test that dies
 * leaves no server behind; -n ignores standard input instead (to run it
 * detached).  -v writes a line per request to standard error.
 *
 * Exit status:
 *   0  ended by SIGTERM or SIGINT, by "quit", or by the end of standard input
 *   1  the address could not be listened on, or a system call failed
 *   2  usage error (unknown option, bad port, address or mode)
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <lber.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

enum { kExitOk = 0, kExitFail = 1, kExitUsage = 2 };

constexpr size_t kMaxPdu = 256 * 1024;
constexpr size_t kMaxUnread = 4 * 1024 * 1024;
constexpr size_t kMaxConns = 512;
constexpr size_t kMaxLine = 1024;
constexpr long kMaxDelayMs = 3600L * 1000;
constexpr int kMaxCode = 255;

// Protocol operation tags of RFC 4511 (APPLICATION class).
constexpr ber_tag_t kBindRequest = 0x60, kBindResponse = 0x61, kUnbindRequest = 0x42,
                    kSearchRequest = 0x63, kSearchEntry = 0x64, kSearchDone = 0x65,
                    kModifyRequest = 0x66, kModifyResponse = 0x67, kAddRequest = 0x68,
                    kAddResponse = 0x69, kDelRequest = 0x4a, kDelResponse = 0x6b,
                    kModDnRequest = 0x6c, kModDnResponse = 0x6d, kCompareRequest = 0x6e,
                    kCompareResponse = 0x6f, kAbandonRequest = 0x50, kExtendedRequest = 0x77,
                    kExtendedResponse = 0x78;
constexpr ber_tag_t kAuthSimple = 0x80, kAuthSasl = 0xa3;
constexpr ber_int_t kScopeOneLevel = 1;

constexpr int kSuccess = 0, kProtocolError = 2, kAuthMethodNotSupported = 7, kNoSuchObject = 32,
              kInvalidCredentials = 49, kBusy = 51, kUnwilling = 53;

enum class Fault {
    kHealthy,
    kFrozen,
    kNoOps,
    kNoConns,
    kNoObjectClass,
    kNoEntry,
    kBusy,
    kCode,
    kDelay,
    kSilent,
    kClose,
    kRejectBind,
};

struct ModeName {
    const char *name;  // with "=" at the end when it takes a number
    Fault fault;
    long max_arg;
};

const ModeName kModeNames[] = {
    {"healthy", Fault::kHealthy, 0},
    {"frozen", Fault::kFrozen, 0},
    {"no-opscompleted", Fault::kNoOps, 0},
    {"no-currentconnections", Fault::kNoConns, 0},
    {"no-objectclass", Fault::kNoObjectClass, 0},
    {"no-entry", Fault::kNoEntry, 0},
    {"busy", Fault::kBusy, 0},
    {"code=", Fault::kCode, kMaxCode},
    {"delay=", Fault::kDelay, kMaxDelayMs},
    {"silent", Fault::kSilent, 0},
    {"close", Fault::kClose, 0},
    {"reject-bind", Fault::kRejectBind, 0},
};

struct Mode {
    Fault fault = Fault::kHealthy;
    long arg = 0;
};

const char kUsageText[] =
    "usage: ldapfix [-a ADDR] [-p PORT] [-m MODE] [-n] [-v]\n"
    "       ldapfix -h\n"
    "A small LDAP server for tests: binds succeed, a base search of cn=monitor\n"
    "returns objectClass, currentconnections and a growing opscompleted.\n"
    "  -a ADDR  IPv4 address to listen on (default 127.0.0.1)\n"
    "  -p PORT  port (default 0: pick one); the port is the first output line\n"
    "  -m MODE  mode at start (default healthy)\n"
    "  -n       ignore standard input (otherwise its end stops the server)\n"
    "  -v       one line per request on standard error\n"
    "Modes: healthy, frozen (opscompleted stops growing), no-opscompleted,\n"
    "  no-currentconnections, no-objectclass (the entry lacks it), no-entry,\n"
    "  busy (search result 51), code=N (search result N), delay=N (answers\n"
    "  N ms late), silent (never answers), close (closes every connection),\n"
    "  reject-bind (bind result 49).\n"
    "Standard input: \"mode MODE\" -> \"ok MODE\", \"stat\" -> counters, \"quit\".\n"
    "Exit status: 0 stopped (SIGTERM, SIGINT, quit, end of input),\n"
    "  1 cannot listen or system failure, 2 usage error.\n";

volatile sig_atomic_t g_stop = 0;

void on_stop(int) {
    g_stop = 1;
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Parses a decimal number from 0 to MAX that fills S entirely.
bool parse_number(const char *s, long max, long *out) {
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_mode(const char *text, Mode *out) {
    for (const ModeName &m : kModeNames) {
        size_t n = strlen(m.name);
        if (m.name[n - 1] == '=') {
            if (strncmp(text, m.name, n) == 0 && parse_number(text + n, m.max_arg, &out->arg)) {
                out->fault = m.fault;
                return true;
            }
        } else if (strcmp(text, m.name) == 0) {
            out->fault = m.fault;
            out->arg = 0;
            return true;
        }
    }
    return false;
}

std::string mode_text(const Mode &mode) {
    for (const ModeName &m : kModeNames) {
        if (m.fault != mode.fault)
            continue;
        std::string s = m.name;
        if (s.back() == '=')
            s += std::to_string(mode.arg);
        return s;
    }
    return "?";
}

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;  // the reader is gone; nothing to tell it any more
        done += (size_t)w;
    }
}

struct BerFree {
    void operator()(BerElement *b) const { ber_free(b, 1); }
};
using Ber = std::unique_ptr<BerElement, BerFree>;

bool append_flat(BerElement *b, std::string *out) {
    struct berval bv;
    if (ber_flatten2(b, &bv, 0) < 0)
        return false;
    out->append(bv.bv_val, bv.bv_len);
    return true;
}

bool encode_result(ber_int_t msgid, ber_tag_t op, int code, const char *diag, std::string *out) {
    Ber b(ber_alloc_t(LBER_USE_DER));
    if (!b)
        return false;
    if (ber_printf(b.get(), "{it{ess}}", msgid, op, (ber_int_t)code, "", diag) < 0)
        return false;
    return append_flat(b.get(), out);
}

struct Attr {
    const char *name;
    std::vector<std::string> values;
};

bool encode_entry(ber_int_t msgid, const char *dn, const std::vector<Attr> &attrs, bool types_only,
                  std::string *out) {
    Ber b(ber_alloc_t(LBER_USE_DER));
    if (!b)
        return false;
    BerElement *p = b.get();
    if (ber_printf(p, "{it{s{", msgid, kSearchEntry, dn) < 0)
        return false;
    for (const Attr &a : attrs) {
        if (ber_printf(p, "{s[", a.name) < 0)
            return false;
        if (!types_only) {
            for (const std::string &v : a.values) {
                if (ber_printf(p, "o", v.data(), (ber_len_t)v.size()) < 0)
                    return false;
            }
        }
        if (ber_printf(p, "]}") < 0)
            return false;
    }
    if (ber_printf(p, "}}}") < 0)
        return false;
    return append_flat(p, out);
}

ber_tag_t response_tag(ber_tag_t request) {
    switch (request) {
        case kModifyRequest:
            return kModifyResponse;
        case kAddRequest:
            return kAddResponse;
        case kDelRequest:
            return kDelResponse;
        case kModDnRequest:
            return kModDnResponse;
        default:
            return kCompareResponse;
    }
}

bool same_text_nocase(const struct berval &bv, const char *s) {
    size_t n = strlen(s);
    return bv.bv_len == n && strncasecmp(bv.bv_val, s, n) == 0;
}

// "cn=monitor" in any case, with blanks around its parts.
bool is_monitor_dn(const struct berval &bv) {
    std::string norm;
    for (ber_len_t i = 0; i < bv.bv_len; ++i) {
        char c = bv.bv_val[i];
        if (c != ' ')
            norm += (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return norm == "cn=monitor";
}

std::string generalized_time(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

struct Answer {
    int64_t due;
    std::string bytes;
};

struct Conn {
    int fd = -1;
    unsigned long id = 0;
    std::string in;
    std::deque<Answer> pending;  // in request order; due times never decrease
    std::string out;
    size_t out_off = 0;
    bool drop = false;

    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() {
        if (fd >= 0)
            close(fd);
    }
    size_t unread() const { return out.size() - out_off; }
};

enum class Frame { kIncomplete, kComplete, kBad };

// The size of the BER element at the start of BUF: only a definite-length
// SEQUENCE of at most kMaxPdu bytes is an LDAP message worth decoding.
Frame frame_size(const char *buf, size_t size, size_t *total) {
    if (size == 0)
        return Frame::kIncomplete;
    if ((unsigned char)buf[0] != 0x30)
        return Frame::kBad;
    if (size < 2)
        return Frame::kIncomplete;
    unsigned char first = (unsigned char)buf[1];
    size_t len = 0, hdr = 2;
    if (first < 0x80) {
        len = first;
    } else {
        size_t nbytes = first & 0x7f;
        if (nbytes == 0 || nbytes > 4)
            return Frame::kBad;  // indefinite length, or larger than we take
        if (size < 2 + nbytes)
            return Frame::kIncomplete;
        for (size_t i = 0; i < nbytes; ++i)
            len = len << 8 | (unsigned char)buf[2 + i];
        hdr += nbytes;
    }
    if (len > kMaxPdu - hdr)
        return Frame::kBad;
    if (size < hdr + len)
        return Frame::kIncomplete;
    *total = hdr + len;
    return Frame::kComplete;
}

class Server {
   public:
    Server(int listen_fd, Mode mode, bool verbose)
        : listen_fd_(listen_fd), verbose_(verbose), start_(time(nullptr)) {
        set_mode(mode);
    }
    ~Server() { close(listen_fd_); }

    void set_mode(const Mode &m) {
        if (m.fault == Fault::kFrozen && mode_.fault != Fault::kFrozen)
            frozen_ops_ = ops_completed_;
        mode_ = m;
        if (m.fault == Fault::kClose)
            conns_.clear();
    }

    std::string stat_line() const {
        char buf[256];
        snprintf(buf, sizeof buf,
                 "stat connections=%zu total=%lu opsinitiated=%lu opscompleted=%lu binds=%lu "
                 "searches=%lu\n",
                 conns_.size(), total_conns_, ops_initiated_, ops_completed_, binds_, searches_);
        return buf;
    }

    // Adds the listening socket and the connections to FDS; returns the poll
    // time-out until the next delayed answer is due (-1: none).
    int fill_poll(std::vector<struct pollfd> *fds) const {
        fds->push_back({listen_fd_, POLLIN, 0});
        int64_t next = -1;
        for (const auto &c : conns_) {
            short ev = POLLIN;
            if (c->unread() > 0)
                ev |= POLLOUT;
            fds->push_back({c->fd, ev, 0});
            if (!c->pending.empty() && (next < 0 || c->pending.front().due < next))
                next = c->pending.front().due;
        }
        if (next < 0)
            return -1;
        int64_t wait = next - now_ms();
        return wait < 0 ? 0 : (int)(wait > 60000 ? 60000 : wait);
    }

    // FDS from index FIRST on are the ones fill_poll added.
    void serve(const std::vector<struct pollfd> &fds, size_t first) {
        if (fds[first].revents & POLLIN)
            accept_all();
        // Connections accepted just now are past the end of what was polled.
        size_t polled = fds.size() - first - 1;
        for (size_t i = 0; i < polled && i < conns_.size(); ++i) {
            Conn &c = *conns_[i];
            short rev = fds[first + 1 + i].revents;
            if (rev & (POLLIN | POLLHUP | POLLERR))
                read_from(c);
            if (!c.drop && (rev & POLLOUT))
                write_to(c);
        }
        release_due();
        for (size_t i = 0; i < conns_.size();) {
            if (conns_[i]->drop) {
                log("conn %lu: closed", conns_[i]->id);
                conns_.erase(conns_.begin() + (long)i);
            } else {
                ++i;
            }
        }
    }

   private:
    __attribute__((format(printf, 2, 3))) void log(const char *fmt, ...) const {
        if (!verbose_)
            return;
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        fprintf(stderr, "ldapfix: %s\n", buf);
    }

    void accept_all() {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;  // EAGAIN, or a connection that went away before we took it
            ++total_conns_;
            if (mode_.fault == Fault::kClose || conns_.size() >= kMaxConns) {
                log("conn %lu: closed on accept", total_conns_);
                close(fd);
                continue;
            }
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->id = total_conns_;
            conns_.push_back(std::move(c));
            log("conn %lu: accepted", total_conns_);
        }
    }

    void read_from(Conn &c) {
        char chunk[16384];
        ssize_t got = read(c.fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got <= 0) {
            c.drop = true;
            return;
        }
        c.in.append(chunk, (size_t)got);
        size_t used = 0;
        while (!c.drop) {
            size_t total = 0;
            Frame f = frame_size(c.in.data() + used, c.in.size() - used, &total);
            if (f == Frame::kIncomplete)
                break;
            if (f == Frame::kBad) {
                log("conn %lu: not an LDAP message", c.id);
                c.drop = true;
                break;
            }
            if (!handle(c, c.in.data() + used, total)) {
                c.drop = true;
                break;
            }
            used += total;
        }
        c.in.erase(0, used);
    }

    void write_to(Conn &c) {
        while (c.unread() > 0) {
            ssize_t w = send(c.fd, c.out.data() + c.out_off, c.unread(), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EAGAIN)
                return;
            if (w <= 0) {
                c.drop = true;
                return;
            }
            c.out_off += (size_t)w;
        }
        c.out.clear();
        c.out_off = 0;
    }

    void release_due() {
        int64_t now = now_ms();
        for (const auto &c : conns_) {
            while (!c->drop && !c->pending.empty() && c->pending.front().due <= now) {
                c->out += c->pending.front().bytes;
                c->pending.pop_front();
                ++ops_completed_;
                if (c->unread() > kMaxUnread) {
                    log("conn %lu: too much left unread", c->id);
                    c->drop = true;
                }
            }
            if (!c->drop && c->unread() > 0)
                write_to(*c);
        }
    }

    void answer(Conn &c, std::string bytes) {
        if (mode_.fault == Fault::kSilent)
            return;
        int64_t due = now_ms() + (mode_.fault == Fault::kDelay ? mode_.arg : 0);
        if (!c.pending.empty() && c.pending.back().due > due)
            due = c.pending.back().due;
        c.pending.push_back({due, std::move(bytes)});
    }

    // Decodes and answers one LDAP message; false drops the connection.
    bool handle(Conn &c, const char *data, size_t len) {
        struct berval bv;
        bv.bv_val = const_cast<char *>(data);
        bv.bv_len = len;
        Ber ber(ber_init(&bv));
        if (!ber)
            return false;
        ber_int_t msgid = 0;
        if (ber_scanf(ber.get(), "{i", &msgid) == LBER_ERROR)
            return false;
        ber_len_t oplen = 0;
        ber_tag_t op = ber_peek_tag(ber.get(), &oplen);
        if (op == LBER_DEFAULT)
            return false;
        ++ops_initiated_;
        std::string out;
        switch (op) {
            case kBindRequest:
                if (!bind(ber.get(), msgid, &out))
                    return false;
                break;
            case kSearchRequest:
                if (!search(ber.get(), msgid, &out))
                    return false;
                break;
            case kUnbindRequest:
                log("conn %lu: unbind", c.id);
                return false;
            case kAbandonRequest:
                ++ops_completed_;
                return true;
            case kModifyRequest:
            case kAddRequest:
            case kDelRequest:
            case kModDnRequest:
            case kCompareRequest:
                if (ber_scanf(ber.get(), "x") == LBER_ERROR)
                    return false;
                log("conn %lu: update or compare refused", c.id);
                if (!encode_result(msgid, response_tag(op), kUnwilling,
                                   "ldapfix serves cn=monitor only", &out))
                    return false;
                break;
            case kExtendedRequest:
                if (ber_scanf(ber.get(), "x") == LBER_ERROR)
                    return false;
                log("conn %lu: extended operation refused", c.id);
                if (!encode_result(msgid, kExtendedResponse, kProtocolError,
                                   "no extended operation is supported", &out))
                    return false;
                break;
            default:
                log("conn %lu: unknown operation 0x%lx", c.id, (unsigned long)op);
                return false;
        }
        answer(c, std::move(out));
        return true;
    }

    bool bind(BerElement *ber, ber_int_t msgid, std::string *out) {
        ber_int_t version = 0;
        struct berval dn;
        if (ber_scanf(ber, "{im", &version, &dn) == LBER_ERROR)
            return false;
        ber_len_t len = 0;
        ber_tag_t auth = ber_peek_tag(ber, &len);
        if (auth != kAuthSimple && auth != kAuthSasl)
            return false;
        if (ber_scanf(ber, "x") == LBER_ERROR)
            return false;
        ++binds_;
        int code = kSuccess;
        const char *diag = "";
        if (version != 2 && version != 3) {
            code = kProtocolError;
            diag = "LDAP version 2 or 3 only";
        } else if (auth == kAuthSasl) {
            code = kAuthMethodNotSupported;
            diag = "simple binds only";
        } else if (mode_.fault == Fault::kRejectBind) {
            code = kInvalidCredentials;
            diag = "ldapfix rejects every bind in this mode";
        }
        log("bind version=%d -> %d", (int)version, code);
        return encode_result(msgid, kBindResponse, code, diag, out);
    }

    bool search(BerElement *ber, ber_int_t msgid, std::string *out) {
        struct berval base;
        ber_int_t scope = 0, deref = 0, size_limit = 0, time_limit = 0, types_only = 0;
        if (ber_scanf(ber, "{meeiib", &base, &scope, &deref, &size_limit, &time_limit,
                      &types_only) == LBER_ERROR)
            return false;
        if (ber_scanf(ber, "x") == LBER_ERROR)  // the filter
            return false;
        std::vector<struct berval> wanted;
        ber_len_t len = 0;
        char *last = nullptr;
        for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT;
             t = ber_next_element(ber, &len, last)) {
            struct berval a;
            if (ber_scanf(ber, "m", &a) == LBER_ERROR)
                return false;
            wanted.push_back(a);
        }
        ++searches_;
        if (!is_monitor_dn(base)) {
            log("search of another base -> %d", kNoSuchObject);
            return encode_result(msgid, kSearchDone, kNoSuchObject, "only cn=monitor exists", out);
        }
        if (mode_.fault == Fault::kBusy || mode_.fault == Fault::kCode) {
            int code = mode_.fault == Fault::kBusy ? kBusy : (int)mode_.arg;
            log("search of cn=monitor -> %d", code);
            return encode_result(msgid, kSearchDone, code, "ldapfix fault mode", out);
        }
        if (mode_.fault != Fault::kNoEntry && scope != kScopeOneLevel) {
            std::vector<Attr> attrs = monitor_attrs(wanted);
            if (!encode_entry(msgid, "cn=monitor", attrs, types_only != 0, out))
                return false;
        }
        log("search of cn=monitor -> %d", kSuccess);
        return encode_result(msgid, kSearchDone, kSuccess, "", out);
    }

    std::vector<Attr> monitor_attrs(const std::vector<struct berval> &wanted) const {
        unsigned long ops = mode_.fault == Fault::kFrozen ? frozen_ops_ : ops_completed_;
        std::vector<Attr> all;
        if (mode_.fault != Fault::kNoObjectClass)
            all.push_back({"objectClass", {"top", "extensibleObject"}});
        all.push_back({"cn", {"monitor"}});
        all.push_back({"version", {"ldapfix/1"}});
        if (mode_.fault != Fault::kNoConns)
            all.push_back({"currentconnections", {std::to_string(conns_.size())}});
        all.push_back({"totalconnections", {std::to_string(total_conns_)}});
        all.push_back({"opsinitiated", {std::to_string(ops_initiated_)}});
        if (mode_.fault != Fault::kNoOps)
            all.push_back({"opscompleted", {std::to_string(ops)}});
        all.push_back({"starttime", {generalized_time(start_)}});
        all.push_back({"currenttime", {generalized_time(time(nullptr))}});

        bool every = wanted.empty();
        for (const struct berval &w : wanted) {
            if (same_text_nocase(w, "*"))
                every = true;
        }
        if (every)
            return all;
        std::vector<Attr> some;
        for (const Attr &a : all) {
            for (const struct berval &w : wanted) {
                if (same_text_nocase(w, a.name)) {
                    some.push_back(a);
                    break;
                }
            }
        }
        return some;  // "1.1", or names we lack, select nothing
    }

    int listen_fd_;
    bool verbose_;
    time_t start_;
    Mode mode_;
    std::vector<std::unique_ptr<Conn>> conns_;
    unsigned long frozen_ops_ = 0, total_conns_ = 0, ops_initiated_ = 0, ops_completed_ = 0,
                  binds_ = 0, searches_ = 0;
};

// Control lines from standard input.
class Control {
   public:
    explicit Control(Server *server) : server_(server) {}

    // Reads what is there; false at the end of input, or on "quit".
    bool read_input() {
        char chunk[4096];
        ssize_t got = read(0, chunk, sizeof chunk);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        if (got == 0)
            return false;
        for (ssize_t i = 0; i < got; ++i) {
            char ch = chunk[i];
            if (ch != '\n') {
                if (line_.size() < kMaxLine)
                    line_ += ch;
                else
                    overlong_ = true;
                continue;
            }
            bool go_on = true;
            if (overlong_)
                write_all(1, "error line too long\n");
            else
                go_on = command(line_);
            line_.clear();
            overlong_ = false;
            if (!go_on)
                return false;
        }
        return true;
    }

   private:
    bool command(std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            return true;
        if (line == "quit")
            return false;
        if (line == "stat") {
            write_all(1, server_->stat_line());
            return true;
        }
        if (line.compare(0, 5, "mode ") == 0) {
            Mode m;
            if (!parse_mode(line.c_str() + 5, &m)) {
                write_all(1, "error unknown mode: " + line.substr(5) + "\n");
                return true;
            }
            server_->set_mode(m);
            write_all(1, "ok " + mode_text(m) + "\n");
            return true;
        }
        write_all(1, "error unknown command: " + line + "\n");
        return true;
    }

    Server *server_;
    std::string line_;
    bool overlong_ = false;
};

int usage(const char *why) {
    if (why != nullptr)
        fprintf(stderr, "ldapfix: %s\n", why);
    fputs(kUsageText, stderr);
    return kExitUsage;
}

int listen_on(const struct in_addr &addr, int port, int *out_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "ldapfix: socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons((uint16_t)port);
    socklen_t salen = sizeof sa;
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(fd, 128) < 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &salen) < 0) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, text, sizeof text);
        fprintf(stderr, "ldapfix: cannot listen on %s port %d: %s\n", text, port, strerror(errno));
        close(fd);
        return -1;
    }
    *out_port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    struct in_addr addr;
    addr.s_addr = htonl(INADDR_LOOPBACK);
    long port = 0;
    Mode mode;
    bool use_stdin = true, verbose = false;
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, ":a:p:m:nvh")) != -1) {
        switch (opt) {
            case 'a':
                if (inet_pton(AF_INET, optarg, &addr) != 1)
                    return usage("-a takes an IPv4 address");
                break;
            case 'p':
                if (!parse_number(optarg, 65535, &port))
                    return usage("-p takes a port from 0 to 65535");
                break;
            case 'm':
                if (!parse_mode(optarg, &mode))
                    return usage("unknown mode");
                break;
            case 'n':
                use_stdin = false;
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                fputs(kUsageText, stdout);
                return kExitOk;
            case ':':
                return usage("an option lacks its value");
            default:
                return usage("unknown option");
        }
    }
    if (optind != argc)
        return usage("no operands are taken");

    signal(SIGPIPE, SIG_IGN);
    sigset_t stops, run_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Stop signals are let in only while polling, so that none is lost
    // between the check of g_stop and the wait.
    sigprocmask(SIG_BLOCK, &stops, &run_mask);
    sigdelset(&run_mask, SIGTERM);
    sigdelset(&run_mask, SIGINT);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int bound_port = 0;
    int lfd = listen_on(addr, (int)port, &bound_port);
    if (lfd < 0)
        return kExitFail;
    Server server(lfd, mode, verbose);
    Control control(&server);
    write_all(1, std::to_string(bound_port) + "\n");

    std::vector<struct pollfd> fds;
    while (!g_stop) {
        fds.clear();
        if (use_stdin)
            fds.push_back({0, POLLIN, 0});
        size_t first = fds.size();
        int wait = server.fill_poll(&fds);
        struct timespec ts, *tsp = nullptr;
        if (wait >= 0) {
            ts.tv_sec = wait / 1000;
            ts.tv_nsec = (long)(wait % 1000) * 1000000;
            tsp = &ts;
        }
        int n = ppoll(fds.data(), fds.size(), tsp, &run_mask);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "ldapfix: poll: %s\n", strerror(errno));
            return kExitFail;
        }
        if (use_stdin && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!control.read_input())
                return kExitOk;
        }
        server.serve(fds, first);
    }
    return kExitOk;
}
