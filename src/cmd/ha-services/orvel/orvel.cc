/*
 * The directory server data service: security mode, the health probe,
 * the configuration checks and the lifecycle of the server and its fault
 * monitor under the process monitor.
 *
 * The LDAP probe keeps one connection for the whole process, whatever the
 * address it is asked about: a healthy server is probed over one long-lived
 * connection, and the connection is renewed after any failed search and
 * whenever the server's operation counter shows that it did next to
 * nothing since the last probe.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "orvel.h"

#include "ldap_ber.h"

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kCmdSize = 1024;
// Room for a quoted path: every character may become four ('\'') and then
// gain a backslash inside double quotes.
constexpr size_t kQuotedSize = 8 * kPathSize;

const char kServer[] = "Directory Server";

/* The operation count that the kept connection's last search saw. */
int32_t last_opscompleted = 0;

// Formats into BUF of SIZE bytes: true when the whole text fits.
__attribute__((format(printf, 3, 4))) bool fits(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n >= 0 && (size_t)n < size;
}

const char *rname(const agt_ptable_t *t) {
    return t != nullptr && t->r_name != nullptr ? t->r_name : "";
}

// The first Confdir_list entry, or null when there is none (logged): a
// caller that runs before validation must not read past an empty list.
const char *server_root_of(const agt_ptable_t *t) {
    const agt_ext_props_t *xp =
        t != nullptr && t->r_props != nullptr ? t->r_props->ext_props : nullptr;
    if (xp == nullptr || xp->confdir_list == nullptr || xp->confdir_list->count < 1 ||
        xp->confdir_list->items == nullptr || xp->confdir_list->items[0] == nullptr) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Confdir_list");
        return nullptr;
    }
    return xp->confdir_list->items[0];
}

// TEXT with a backslash before each character that stays special between
// double quotes, so that an outer shell hands it on unchanged.
bool dq_escape(const char *text, char *buf, size_t size) {
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        bool special = *p == '\\' || *p == '$' || *p == '`' || *p == '"';
        if (n + (special ? 2 : 1) >= size)
            return false;
        if (special)
            buf[n++] = '\\';
        buf[n++] = *p;
    }
    buf[n] = '\0';
    return true;
}

// PATH as one word of a shell that itself runs inside double quotes of an
// outer shell.
bool inner_word(const char *path, char *buf, size_t size) {
    char quoted[kQuotedSize];
    return agt_shell_quote(path, quoted, sizeof quoted) == 0 && dq_escape(quoted, buf, size);
}

}  // namespace

/* ---------------------------------------------------------------- LDAP */

/*
 * The probe speaks LDAP itself over a plain socket: three fixed requests
 * and the few elements of the replies that it reads, encoded and decoded
 * by ldap_ber; here is what it makes of them.  libldap did the
 * same with more than half of the fault monitor's CPU time per probe and
 * most of its memory (the TLS, SASL and Kerberos libraries it loads); what
 * goes over the wire, and how every reply is classified, is what libldap
 * did: the codes below are its client-side codes, the texts its texts.
 */
namespace {

// Result codes of the protocol that the probe tells apart, and libldap's
// codes for what goes wrong on the client side.
constexpr int kLdapSuccess = 0;
constexpr int kLdapTimelimitExceeded = 3;
constexpr int kLdapBusy = 51;
constexpr int kLdapServerDown = -1;
constexpr int kLdapLocalError = -2;
constexpr int kLdapDecodingError = -4;
constexpr int kLdapTimeout = -5;
constexpr int kLdapNoMemory = -10;

struct ErrText {
    int code;
    const char *text;
};

const ErrText kErrTexts[] = {
    {-18, "Connecting (X)"},
    {-17, "Referral Limit Exceeded"},
    {-16, "Client Loop"},
    {-15, "More results to return"},
    {-14, "No results returned"},
    {-13, "Control not found"},
    {-12, "Not Supported"},
    {-11, "Connect error"},
    {-10, "Out of memory"},
    {-9, "Bad parameter to an ldap routine"},
    {-8, "User cancelled operation"},
    {-7, "Bad search filter"},
    {-6, "Unknown authentication method"},
    {-5, "Timed out"},
    {-4, "Decoding error"},
    {-3, "Encoding error"},
    {-2, "Local error"},
    {-1, "Can't contact LDAP server"},
    {0, "Success"},
    {1, "Operations error"},
    {2, "Protocol error"},
    {3, "Time limit exceeded"},
    {4, "Size limit exceeded"},
    {5, "Compare False"},
    {6, "Compare True"},
    {7, "Authentication method not supported"},
    {8, "Strong(er) authentication required"},
    {9, "Partial results and referral received"},
    {10, "Referral"},
    {11, "Administrative limit exceeded"},
    {12, "Critical extension is unavailable"},
    {13, "Confidentiality required"},
    {14, "SASL bind in progress"},
    {16, "No such attribute"},
    {17, "Undefined attribute type"},
    {18, "Inappropriate matching"},
    {19, "Constraint violation"},
    {20, "Type or value exists"},
    {21, "Invalid syntax"},
    {32, "No such object"},
    {33, "Alias problem"},
    {34, "Invalid DN syntax"},
    {35, "Entry is a leaf"},
    {36, "Alias dereferencing problem"},
    {47, "Proxy Authorization Failure (X)"},
    {48, "Inappropriate authentication"},
    {49, "Invalid credentials"},
    {50, "Insufficient access"},
    {51, "Server is busy"},
    {52, "Server is unavailable"},
    {53, "Server is unwilling to perform"},
    {54, "Loop detected"},
    {64, "Naming violation"},
    {65, "Object class violation"},
    {66, "Operation not allowed on non-leaf"},
    {67, "Operation not allowed on RDN"},
    {68, "Already exists"},
    {69, "Cannot modify object class"},
    {70, "Results too large"},
    {71, "Operation affects multiple DSAs"},
    {76, "Virtual List View error"},
    {80, "Other (e.g., implementation specific) error"},
    {113, "LCUP Resources Exhausted"},
    {114, "LCUP Security Violation"},
    {115, "LCUP Invalid Data"},
    {116, "LCUP Unsupported Scheme"},
    {117, "LCUP Reload Required"},
    {118, "Cancelled"},
    {119, "No Operation to Cancel"},
    {120, "Too Late to Cancel"},
    {121, "Cannot Cancel"},
    {122, "Assertion Failed"},
    {123, "Proxied Authorization Denied"},
    {0x1000, "Content Sync Refresh Required"},
    {0x4100, "Content Sync Refresh Required (X)"},
    {0x410e, "No Operation (X)"},
    {0x410f, "Assertion Failed (X)"},
    {0x4120, "TXN specify okay"},
    {0x4121, "TXN ID is invalid"},
};

}  // namespace

extern "C" const char *svc_ldap_err2string(int code) {
    for (const ErrText &e : kErrTexts)
        if (e.code == code)
            return e.text;
    if (code < 0)
        return "Unknown API error";
    if (code >= 0x1000 && code < 0x4000)
        return "Unknown (extension) error";
    if (code >= 0x4000 && code < 0x10000)
        return "Unknown (private extension) error";
    return "Unknown error";
}

namespace {

using ldap_ber::Element;
using ldap_ber::EntryCounts;

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The deadline LIMIT seconds after START_MS; a limit of zero or less is
// used up at once: the probe must never wait without end.
int64_t deadline_after(int64_t start_ms, int limit) {
    return start_ms + (limit > 0 ? (int64_t)limit * 1000 : 0);
}

// Waits for EVENTS on FD until DEADLINE: 1 ready, 0 the time is up, -1
// poll failed (errno set).
int wait_fd(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - mono_ms();
        if (left < 0)
            left = 0;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0)
            return 1;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

/* ---- the kept connection */

// A reply that fits here is read without an allocation; a larger one gets
// a buffer of its own for as long as it is read.
constexpr size_t kInlineBuffer = 16 * 1024;
// Larger than any reply to the probe's search: a length beyond it is
// taken as a reply the probe could not allocate.
constexpr size_t kMaxMessage = 64 * 1024 * 1024;

// The buffer comes last: the fields that every probe reads share a page
// with the buffer's start, where a small reply lands.
struct LdapConn {
    int fd = -1;
    int32_t msgid = 0;  // the last one used
    unsigned char *buf = inline_buf;
    size_t cap = kInlineBuffer;
    size_t have = 0;      // bytes read, from buf
    size_t consumed = 0;  // of which the message last returned
    int read_limit = 0;   // the seconds a blocking read waits (SO_RCVTIMEO), or 0
    unsigned char inline_buf[kInlineBuffer];
};

LdapConn conn;

void conn_consume() {
    if (conn.consumed == 0)
        return;
    size_t rest = conn.have - conn.consumed;
    if (conn.buf != conn.inline_buf && rest <= kInlineBuffer) {
        memcpy(conn.inline_buf, conn.buf + conn.consumed, rest);
        free(conn.buf);
        conn.buf = conn.inline_buf;
        conn.cap = kInlineBuffer;
    } else if (rest > 0) {
        memmove(conn.buf, conn.buf + conn.consumed, rest);
    }
    conn.have = rest;
    conn.consumed = 0;
}

bool conn_grow(size_t need) {
    auto *bigger = static_cast<unsigned char *>(malloc(need));
    if (bigger == nullptr)
        return false;
    memcpy(bigger, conn.buf, conn.have);
    if (conn.buf != conn.inline_buf)
        free(conn.buf);
    conn.buf = bigger;
    conn.cap = need;
    return true;
}

// Sends a whole request before DEADLINE: 0, kLdapTimeout, or
// kLdapServerDown with errno set.
int conn_send(const unsigned char *p, size_t n, int64_t deadline) {
    while (n > 0) {
        ssize_t sent = send(conn.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            p += sent;
            n -= (size_t)sent;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = wait_fd(conn.fd, POLLOUT, deadline);
            if (w == 0)
                return kLdapTimeout;
            if (w < 0)
                return kLdapServerDown;
            continue;
        }
        return kLdapServerDown;
    }
    return 0;
}

int conn_request(const unsigned char *op, size_t len, int64_t deadline) {
    unsigned char msg[128];
    size_t n = ldap_ber::put_message(msg, ++conn.msgid, op, len);
    return conn_send(msg, n, deadline);
}

// The next whole LDAPMessage into *MSG (its content), valid until the
// next call: 0, or kLdapServerDown (closed, or a stream that holds no
// LDAPMessage), kLdapTimeout, kLdapNoMemory.  With BLOCK, the first read
// blocks for the connection's read_limit instead of waiting in poll for
// DEADLINE: the caller's say that the two end together.
int conn_next_message(Element *msg, int64_t deadline, bool block) {
    conn_consume();
    for (;;) {
        unsigned tag = 0;
        size_t hdr = 0, len = 0;
        int h = ldap_ber::element_header(conn.buf, conn.have, &tag, &hdr, &len);
        // An LDAPMessage's tag and length take six octets at most: more
        // without a header is a tag that never ends, which must not grow
        // the buffer for as long as the server sends it.
        if (h < 0 || (h == 0 && conn.have >= 16))
            return kLdapServerDown;
        if (h > 0) {
            if (len > kMaxMessage - hdr)
                return kLdapNoMemory;
            size_t total = hdr + len;
            if (total <= conn.have) {
                if (tag != ldap_ber::kTagMessage || len == 0)
                    return kLdapServerDown;
                msg->tag = tag;
                msg->content = conn.buf + hdr;
                msg->len = len;
                conn.consumed = total;
                return 0;
            }
            if (total > conn.cap && !conn_grow(total))
                return kLdapNoMemory;
        }
        if (conn.have == conn.cap && !conn_grow(conn.cap * 2))
            return kLdapNoMemory;
        // A reply is never there the moment its request has gone out:
        // waiting first spares a read that would find nothing, and one
        // blocking read spares the wait as well.
        if (!block) {
            int w = wait_fd(conn.fd, POLLIN, deadline);
            if (w == 0)
                return kLdapTimeout;
            if (w < 0)
                return kLdapServerDown;
        }
        ssize_t n =
            recv(conn.fd, conn.buf + conn.have, conn.cap - conn.have, block ? 0 : MSG_DONTWAIT);
        bool blocked = block;
        block = false;
        if (n > 0) {
            conn.have += (size_t)n;
            continue;
        }
        if (n == 0)
            return kLdapServerDown;
        if (blocked && (errno == EAGAIN || errno == EWOULDBLOCK))
            return kLdapTimeout;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return kLdapServerDown;
    }
}

// Reads until the reply of request ID ends.  A bind's reply is any one
// message with its id; a search's is its entries and references, then the
// message that ends it, whose result code is returned.  Messages for other
// ids are passed over, and so are unsolicited ones (id 0) but the notice
// of disconnection: only that one says that the server is going away, and
// it ends any wait with its code.  0 or a result code for a search, 0 for
// a bind, or a client code.  BLOCK as for conn_next_message(), for the
// first read only.
int conn_await(int32_t id, bool search, EntryCounts *counts, int64_t deadline, bool block) {
    for (;;) {
        Element msg, op;
        int32_t got = 0;
        int rc = conn_next_message(&msg, deadline, block);
        block = false;
        if (rc != 0)
            return rc;
        if (ldap_ber::message_parts(msg, &got, &op) != 0)
            return kLdapDecodingError;
        if (got == 0 && op.tag == ldap_ber::kTagExtendedResponse &&
            ldap_ber::is_notice_of_disconnection(op)) {
            int32_t code = 0;
            if (ldap_ber::result_code(op, &code) != 0)
                return kLdapDecodingError;
            return code != kLdapSuccess ? code : kLdapServerDown;
        }
        if (got != id)
            continue;
        if (!search)
            return 0;
        if (op.tag == ldap_ber::kTagSearchEntry) {
            if (counts->entries++ == 0)
                ldap_ber::read_first_entry(op, counts);
            continue;
        }
        if (op.tag == ldap_ber::kTagSearchReference || op.tag == ldap_ber::kTagIntermediate)
            continue;
        int32_t code = 0;
        if (ldap_ber::result_code(op, &code) != 0)
            return kLdapDecodingError;
        return code;
    }
}

void conn_close() {
    if (conn.fd < 0)
        return;
    // A courtesy to the server; a connection that is gone already cannot
    // take it, and nothing waits for it.
    unsigned char msg[16];
    size_t n =
        ldap_ber::put_message(msg, ++conn.msgid, ldap_ber::kUnbindOp, sizeof ldap_ber::kUnbindOp);
    (void)send(conn.fd, msg, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(conn.fd, SHUT_RDWR);
    close(conn.fd);
    conn.fd = -1;
    conn.msgid = 0;
    conn.have = conn.consumed = 0;
    conn.read_limit = 0;
    if (conn.buf != conn.inline_buf)
        free(conn.buf);
    conn.buf = conn.inline_buf;
    conn.cap = kInlineBuffer;
}

// Connects to ADDR and PORT before DEADLINE: 0, or -1 with errno set.
// The socket then blocks, each read for at most TIMEOUT seconds when that
// is positive; every other wait is bounded by a poll of its own.
int conn_connect(uint32_t addr, int port, int timeout, int64_t deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = addr;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        int w = wait_fd(fd, POLLOUT, deadline);
        int err = 0;
        socklen_t len = sizeof err;
        if (w == 0)
            err = ETIMEDOUT;
        else if (w < 0)
            err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    conn.fd = fd;
    conn.msgid = 0;
    conn.have = conn.consumed = 0;
    conn.read_limit = 0;
    struct timeval limit = {timeout, 0};
    if (fcntl(fd, F_SETFL, 0) == 0 && timeout > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0)
        conn.read_limit = timeout;
    return 0;
}

}  // namespace

// Opens the kept connection with an anonymous bind: 0, or -1 with *STATUS
// the probe's result (logged).
static int create_ldap_connection(const agt_ptable_t *table, uint32_t addr, const char *host,
                                  int port, int timeout, float *status) {
    int64_t start = mono_ms();
    *status = ORVEL_PROBE_OK;
    // The connect is bounded on its own, by at least a second: an address
    // that drops the handshake would otherwise hold the fault monitor far
    // beyond Probe_timeout.
    int64_t connect_by = start + (int64_t)(timeout > 0 ? timeout : 1) * 1000;
    int rc = kLdapServerDown;
    if (conn_connect(addr, port, timeout, connect_by) == 0)
        rc = conn_request(ldap_ber::kBindOp, sizeof ldap_ber::kBindOp,
                          deadline_after(start, timeout));
    if (rc != 0) {
        int saved = errno;
        agt_syslog(LOG_ERR, "Error binding to %s port %d for non-secure resource %s: %s (%s)", host,
                   port, rname(table), svc_ldap_err2string(kLdapServerDown), strerror(saved));
        conn_close();
        *status = ORVEL_PROBE_FAILED;
        return -1;
    }

    rc = conn_await(conn.msgid, false, nullptr, deadline_after(start, timeout), false);
    if (rc == kLdapTimeout) {
        agt_syslog(LOG_ERR,
                   "Timeout retrieving result of bind to %s port %d for non-secure resource %s",
                   host, port, rname(table));
        conn_close();
        *status = ORVEL_PROBE_PARTIAL;
        return -1;
    }
    if (rc != 0) {
        agt_syslog(LOG_ERR,
                   "Error retrieving result of bind to %s port %d for non-secure resource %s: %s",
                   host, port, rname(table), svc_ldap_err2string(rc));
        conn_close();
        *status = ORVEL_PROBE_FAILED;
        return -1;
    }
    agt_syslog_debug(
        9, "Successfully created new connection to %s port %d for non-secure resource %s.", host,
        port, rname(table));
    return 0;
}

/* ------------------------------------------------------ security mode */

extern "C" int ns_is_secure(const char *server_root, int *secure) {
    *secure = 0;
    char path[kPathSize];
    if (!fits(path, sizeof path, "%s/keypass", server_root != nullptr ? server_root : "")) {
        agt_internal_error(
            "String handling error creating path to keypass. The path may be too long");
        return -1;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        *secure = 1;
        agt_syslog_debug(1, "Directory Server considered secure, keypass file found\n");
    } else {
        agt_syslog_debug(1, "Directory Server considered non-secure, keypass file not found\n");
    }
    return 0;
}

extern "C" int svc_security_mode(const agt_ptable_t *table, int *secure) {
    const char *root = server_root_of(table);
    if (root == nullptr)
        return -1;
    char server_root[kPathSize];
    if (!fits(server_root, sizeof server_root, "%s", root)) {
        agt_internal_error(
            "String handling error creating path to server root dir. The path may be too long");
        return -1;
    }
    if (ns_is_secure(server_root, secure) != 0) {
        *secure = 1;
        agt_syslog(LOG_ERR, "Cannot determine if the server is secure: assuming secure.");
    } else if (*secure == 1) {
        agt_syslog_debug(1, "Determined the server is SECURE.");
    } else {
        agt_syslog_debug(1, "Determined the server is NOT SECURE.");
    }
    return 0;
}

/* --------------------------------------------------------------- probe */

extern "C" float svc_probe(uint32_t addr, int port, int secure, int timeout, agt_ptable_t *table,
                           int log_failure) {
    // The dotted form of the last address asked about: the fault monitor
    // asks about the same few every second.
    static uint32_t host_addr;
    static char host[INET_ADDRSTRLEN];
    if (host[0] == '\0' || host_addr != addr) {
        struct in_addr in;
        in.s_addr = addr;
        if (inet_ntop(AF_INET, &in, host, sizeof host) == nullptr) {
            host[0] = '\0';
            agt_internal_error(
                "String handling error creating logical hostname. The path may be too long");
            return ORVEL_PROBE_FAILED;
        }
        host_addr = addr;
    }

    if (secure == 1) {
        if (agt_simple_probe(host, port, timeout) == 0) {
            agt_syslog_debug(9, "Successfully connected to %s port %d for secure resource %s.",
                             host, port, rname(table));
            return ORVEL_PROBE_OK;
        }
        if (log_failure)
            agt_syslog(LOG_ERR, "Failed to connect to %s port %d for secure resource %s.", host,
                       port, rname(table));
        return ORVEL_PROBE_FAILED;
    }

    int64_t start = mono_ms();
    // On a connection kept from an earlier probe, the search's reply is
    // awaited by one blocking read whose limit is the time-out: it begins
    // as the probe does.  A connection made by this probe has used some of
    // the time-out already, and is waited on by poll up to what is left.
    bool kept = conn.fd >= 0;
    if (!kept) {
        last_opscompleted = 0;
        float status = ORVEL_PROBE_OK;
        if (create_ldap_connection(table, addr, host, port, timeout, &status) != 0)
            return status;
    }

    int64_t deadline = deadline_after(start, timeout);
    unsigned char op[64];
    int rc = conn_request(op, ldap_ber::search_op(op, timeout), deadline);
    EntryCounts counts;
    if (rc == 0)
        rc = conn_await(conn.msgid, true, &counts, deadline,
                        kept && timeout > 0 && conn.read_limit == timeout);
    if (rc != kLdapSuccess) {
        // Whatever went wrong, the next probe starts on a fresh connection.
        conn_close();
    }

    switch (rc) {
        case kLdapSuccess: {
            agt_syslog_debug(9, "Successfully probed %s port %d for non-secure resource %s.", host,
                             port, rname(table));
            int curconns = -1, ops = -1;
            if (counts.entries > 0) {
                agt_syslog_debug(2, "Total %d entries", counts.entries);
                if (counts.complete) {
                    curconns = counts.curconns;
                    ops = counts.opscompleted;
                    agt_syslog_debug(1, "Cur_connections = %d, Cur_ops = %d.", curconns, ops);
                }
            }
            if (curconns == -1) {
                agt_syslog_debug(1, "Incomplete search result from LDAP server host %s port %d.",
                                 host, port);
                return ORVEL_PROBE_PARTIAL;
            }
            // In 64 bits: a counter that wrapped must not overflow the
            // difference.
            if ((int64_t)ops - (int64_t)last_opscompleted < 2) {
                agt_syslog_debug(9,
                                 "LDAP server %s port %d appears inactive. Recycling connection.",
                                 host, port);
                conn_close();
            }
            last_opscompleted = ops;
            return ORVEL_PROBE_OK;
        }
        case kLdapBusy:
            agt_syslog_debug(9, "Successfully probed %s port %d for non-secure resource %s.", host,
                             port, rname(table));
            agt_syslog_debug(1, "Incomplete search result from LDAP server host %s port %d.", host,
                             port);
            return ORVEL_PROBE_PARTIAL;
        case kLdapTimelimitExceeded:
        case kLdapLocalError:
        case kLdapTimeout:
        case kLdapNoMemory:
            agt_syslog(LOG_ERR,
                       "Partially successful probe of %s port %d for non-secure resource %s. (%s)",
                       host, port, rname(table), svc_ldap_err2string(rc));
            return ORVEL_PROBE_PARTIAL;
        default:
            // LDAP_UNAVAILABLE, LDAP_SERVER_DOWN and every other code.
            agt_syslog(LOG_ERR, "Unsuccessful probe of %s port %d for non-secure resource %s. (%s)",
                       host, port, rname(table), svc_ldap_err2string(rc));
            return ORVEL_PROBE_FAILED;
    }
}

extern "C" int svc_get_probe_timeout(const agt_ptable_t *table) {
    return table->r_props->ext_props->probe_timeout;
}

extern "C" int svc_probe_connected(void) {
    return conn.fd >= 0 ? 1 : 0;
}

extern "C" int32_t svc_probe_last_opscompleted(void) {
    return last_opscompleted;
}

extern "C" void svc_probe_release(void) {
    conn_close();
    last_opscompleted = 0;
}

/* ----------------------------------------------------------- validation */

extern "C" int validate_port_list(int secure, const agt_strarray_t *texts,
                                  const agt_port_list_t *ports) {
    uint32_t n = texts != nullptr ? texts->count : 0;
    if (secure == 1) {
        if (n != 1 && n != 2) {
            agt_syslog(LOG_ERR,
                       "%d entries found in property %s.  For a secure Directory Server instance "
                       "%s should have one or two entries.",
                       (int)n, "Port_list", "Port_list");
            return -1;
        }
    } else if (n != 1) {
        agt_syslog(LOG_ERR,
                   "%d entries found in property %s.  For a nonsecure Directory Server instance %s "
                   "should have exactly one entry.",
                   (int)n, "Port_list", "Port_list");
        return -1;
    }
    if (ports == nullptr)
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            if (ports[i].port == ports[j].port) {
                agt_syslog(LOG_ERR,
                           "The entry %s and entry %s in property %s have the same port number: "
                           "%d.",
                           texts->items[i], texts->items[j], "Port_list", ports[i].port);
                return -1;
            }
        }
    }
    return 0;
}

extern "C" int svc_validate(agt_ptable_t *table) {
    agt_ext_props_t *xp = table->r_props->ext_props;
    agt_sysdef_props_t *sp = table->r_props->sysdef_props;

    if (xp->confdir_list == nullptr || xp->confdir_list->count != 1) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Confdir_list");
        return -1;
    }

    int storage = 0;
    if (agt_mountguard_check(table, &storage) != 0)
        return -1;
    if (storage == AGT_MOUNTGUARD_OFFLINE) {
        agt_syslog(LOG_ERR,
                   "Resource depends on a ZELT.MountGuard type resource that is not online "
                   "anywhere.");
        return -1;
    }
    if (storage == AGT_MOUNTGUARD_OTHER_GROUP)
        return -1;

    char server_root[kPathSize];
    if (!fits(server_root, sizeof server_root, "%s", xp->confdir_list->items[0])) {
        agt_internal_error(
            "String handling error creating path to server root dir. The path may be too long");
        return -1;
    }

    if (sp->port_list == nullptr || sp->port_list->count == 0) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Port_list");
        return -1;
    }

    char script[kPathSize];
    if (!fits(script, sizeof script, "%s/start-slapd", server_root)) {
        agt_internal_error(
            "String handling error creating path to start-slapd. The path may be too long");
        return -1;
    }

    struct stat st;
    if (stat(script, &st) != 0) {
        int err = errno;
        if (storage == AGT_MOUNTGUARD_ELSEWHERE && err == ENOENT) {
            // The storage is mounted on another node: what lies on it
            // cannot be checked from here.
            agt_syslog(LOG_INFO, "Skipping checks dependant on MountGuard resources on this node.");
        } else {
            agt_syslog(LOG_ERR, "Cannot access start script %s: %s", script, strerror(err));
            return -1;
        }
    } else {
        if ((st.st_mode & S_IXUSR) == 0) {
            agt_syslog(LOG_ERR, "Incorrect permissions set for %s.", script);
            return -1;
        }
        int secure = 0;
        if (svc_security_mode(table, &secure) != 0)
            return -1;
        if (validate_port_list(secure, sp->port_list, sp->ports) != 0)
            return -1;
    }

    agt_net_resource_list_t *list = nullptr;
    int rc = agt_get_ipaddrs_to_use(table, &list);
    bool none = rc != 0 || list == nullptr || list->num_entries == 0;
    agt_free_net_resource_list(list);
    if (none) {
        agt_syslog(LOG_ERR, "No LogicalHostname resource in resource group.");
        return -1;
    }

    if (agt_validate_probe_values(table) != 0) {
        agt_syslog(LOG_ERR, "Invalid probe values.");
        return -1;
    }
    if (xp->monitor_retry_count == AGT_EXTPROP_NOT_SET) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Monitor_retry_count");
        return -1;
    }
    if (xp->monitor_retry_interval == AGT_EXTPROP_NOT_SET) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Monitor_retry_interval");
        return -1;
    }
    if (xp->probe_timeout == AGT_EXTPROP_NOT_SET) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Probe_timeout");
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------ lifecycle */

extern "C" int svc_start_command(const char *server_root, int secure, char *buf, size_t size) {
    char script[kPathSize];
    if (!fits(script, sizeof script, "%s/start-slapd", server_root)) {
        agt_internal_error(
            "String handling error creating path to start-slapd. The path may be too long");
        return -1;
    }
    // The command runs through system() (the process monitor's command
    // line) and, when secure, once more through /bin/sh -c: each path is
    // one quoted word for the shell that finally reads it, whatever it
    // holds.
    if (secure == 1) {
        char keypass[kPathSize];
        if (!fits(keypass, sizeof keypass, "%s/keypass", server_root)) {
            agt_internal_error(
                "String handling error creating path to keypass file. The path may be too long");
            return -1;
        }
        char qscript[kQuotedSize], qkeypass[kQuotedSize];
        if (!inner_word(script, qscript, sizeof qscript) ||
            !inner_word(keypass, qkeypass, sizeof qkeypass) ||
            !fits(buf, size, "/bin/sh -c \"%s < %s > /dev/null 2>&1 \"", qscript, qkeypass)) {
            agt_internal_error(
                "String handling error creating path to secure LDAP start command. The path may "
                "be too long");
            return -1;
        }
        return 0;
    }
    if (agt_shell_quote(script, buf, size) != 0) {
        agt_internal_error(
            "String handling error creating path to non-secure LDAP start command. The path may "
            "be too long");
        return -1;
    }
    return 0;
}

extern "C" int svc_start(agt_ptable_t *table) {
    if (svc_validate(table) != 0) {
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_FAULTED, LOG_ERR,
                                 "Failed to validate configuration.");
        return 2;
    }

    int secure = 0;
    if (svc_security_mode(table, &secure) != 0)
        return -1;
    char cmd[kCmdSize];
    if (svc_start_command(table->r_props->ext_props->confdir_list->items[0], secure, cmd,
                          sizeof cmd) != 0)
        return -1;
    if (secure == 1)
        agt_syslog_debug(1, "Starting ORVEL server in secure mode withcommand %s.", cmd);
    else
        agt_syslog_debug(1, "Starting ORVEL server in non secure mode with command %s.", cmd);

    int rc = agt_ward_start(AGT_WARD_SVC, table, 0, cmd);
    if (rc == 0)
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_OK, LOG_INFO,
                                 "Completed successfully.");
    else
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_FAULTED, LOG_ERR,
                                 "Failed to start %s.", kServer);
    return rc;
}

extern "C" int svc_wait(agt_ptable_t *table) {
    uint32_t t = agt_fm_timesec();

    agt_net_resource_list_t *list = nullptr;
    int rc = agt_get_ipaddrs_to_use(table, &list);
    bool any_address = false;
    for (int r = 0; rc == 0 && list != nullptr && r < list->num_entries; ++r)
        any_address = any_address || list->entries[r].num_ip > 0;
    if (rc != 0 || !any_address) {
        agt_free_net_resource_list(list);
        agt_syslog(LOG_ERR, "No network resources found for resource.");
        // An empty list is no success: nothing has answered.  Nor is a
        // list none of whose host names converted to an address.
        exit(rc != 0 ? rc : 1);
    }

    int secure = 0;
    if (svc_security_mode(table, &secure) != 0) {
        agt_free_net_resource_list(list);
        return -1;
    }

    int pause = svc_get_rs_start_timeout(table) * 2 / 100;
    if (pause > 0)
        sleep((unsigned)pause);

    const agt_sysdef_props_t *sp = table->r_props->sysdef_props;
    uint32_t nports = sp->port_list != nullptr && sp->ports != nullptr ? sp->port_list->count : 0;
    int timeout = svc_get_probe_timeout(table);
    for (;;) {
        agt_syslog_debug(9, "Probing service, t = %d\n", (int)t);
        bool answered = true;
        for (int r = 0; answered && r < list->num_entries; ++r) {
            const agt_net_resource_t &e = list->entries[r];
            for (int a = 0; answered && a < e.num_ip; ++a) {
                for (uint32_t p = 0; answered && p < nports; ++p) {
                    agt_syslog_debug(1, "Performing %s probe of port %d.",
                                     secure ? "secure" : "non-secure", sp->ports[p].port);
                    answered = svc_probe(e.ip_list[a], sp->ports[p].port, secure, timeout, table,
                                         0) == ORVEL_PROBE_OK;
                }
            }
        }
        if (answered)
            break;
        sleep(3);
    }
    agt_free_net_resource_list(list);
    return 0;
}

extern "C" int svc_get_rs_start_timeout(const agt_ptable_t *table) {
    return table->r_props->sysdef_props->start_timeout;
}

extern "C" int svc_stop(agt_ptable_t *table) {
    int rc =
        agt_ward_stop(AGT_WARD_SVC, table, 0, SIGTERM, table->r_props->sysdef_props->stop_timeout);
    if (rc != 0)
        rc = agt_ward_stop(AGT_WARD_SVC, table, 0, SIGKILL, INT_MAX);
    if (rc == 0) {
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_OFFLINE, LOG_INFO,
                                 "Successfully stopped %s.", kServer);
        return 0;
    }
    agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_FAULTED, LOG_ERR,
                             "Failed to stop %s.", kServer);
    return -1;
}

extern "C" int svc_fm_start(agt_ptable_t *table) {
    agt_syslog_debug(9, "Calling MONITOR_START method for resource %s.", rname(table));
    if (agt_ward_start(AGT_WARD_MON, table, 0, nullptr) != 0) {
        agt_syslog(LOG_ERR, "Failed to start fault monitor.");
        return -1;
    }
    agt_syslog(LOG_INFO, "Started the fault monitor.");
    return 0;
}

extern "C" int svc_fm_stop(agt_ptable_t *table) {
    agt_syslog_debug(9, "Calling MONITOR_STOP method for resource %s.", rname(table));
    if (agt_ward_stop(AGT_WARD_MON, table, 0, SIGTERM,
                      table->r_props->sysdef_props->monitor_stop_timeout) != 0) {
        agt_syslog(LOG_ERR, "Failed to stop fault monitor.");
        return -1;
    }
    agt_syslog(LOG_INFO, "Stopped the fault monitor.");
    return 0;
}
