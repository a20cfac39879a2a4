// The health probe against a loopback peer that answers from a script: the
// exact bytes the probe sends, and replies as a network or a faulty server
// may hand them over (one byte at a time, split anywhere, larger than any
// buffer, garbage, cut short, addressed to another message), with the
// status and the lines each one must give.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <ldap.h>

#include <limits.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hand_table.h"
#include "log_capture.h"
#include "orvel.h"

using agttest::LogCapture;
using orveltest::HandTable;

namespace {

// Two seconds bounds both sides of a test. Silent peers linger for (2 + 2) * 1000 = 4000 ms,
// longer than the 3 seconds a timed probe may take, so a probe that merely waited for the peer to
// close would fail the time check. It must stay below 10, because the expected search bytes write
// it as one hexadecimal digit.
constexpr int kTimeout = 2;  // Probe_timeout of these tests, seconds

// The steady clock keeps a change of the system's time from stretching or shortening a measured
// wait.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* ------------------------------------------------------------- BER */

std::string ber_len(size_t n) {
    // The short form holds lengths up to 127 in one octet. From 128 on, the first octet has its
    // high bit set and counts the length octets that follow it.
    if (n < 0x80)
        return std::string(1, (char)n);
    std::string out;
    // Octets are taken from the low end and put in front, which leaves them in network order
    // without leading zeros. For 300 (0x12c) the loop yields 01 2c, and the result is 82 01 2c.
    while (n > 0) {
        out.insert(out.begin(), (char)(n & 0xff));
        n >>= 8;
    }
    return std::string(1, (char)(0x80 | out.size())) + out;
}

// The tag is one octet, so tags of several octets have to be written out with bytes(). The content
// is taken as it is, which lets callers nest elements and also build malformed ones.
std::string tlv(int tag, const std::string &content) {
    return std::string(1, (char)tag) + ber_len(content.size()) + content;
}

// Long-form length in four bytes, as some servers always write it.
std::string tlv4(int tag, const std::string &content) {
    // The length is spread over four octets even when one would do: three octets of content give
    // 84 00 00 00 03. Both this and the short form are valid BER, and the probe must read them
    // alike.
    size_t n = content.size();
    std::string len = {(char)0x84, (char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    return std::string(1, (char)tag) + len + content;
}

// Writes V as the shortest two's complement content under TAG, which is 0x02 for an INTEGER or
// 0x0a for an ENUMERATED. The loop runs at least once, so 0 still gets its one octet. 70000
// (0x11170) becomes 01 11 70.
std::string ber_int(int tag, long v) {
    std::string out;
    do {
        out.insert(out.begin(), (char)(v & 0xff));
        v >>= 8;
    } while (v != 0 && v != -1);
    // The top bit of the first octet is the sign. 128 leaves the loop as 80, which would read as
    // -128, so a zero octet goes in front: 00 80.
    if (v == 0 && (out[0] & 0x80))
        out.insert(out.begin(), '\0');
    // The mirror case for negative values: -200 leaves the loop as 38, which would read as 56, and
    // becomes ff 38. -1 is already ff and needs nothing more.
    if (v == -1 && !(out[0] & 0x80))
        out.insert(out.begin(), (char)0xff);
    return tlv(tag, out);
}

std::string octets(const std::string &s) {
    return tlv(0x04, s);
}

// Wraps an operation in the SEQUENCE that is an LDAPMessage. MSGID is what ties a reply to its
// request, so scripts pass the id they read from the probe, or another one on purpose.
std::string message(int msgid, const std::string &op) {
    return tlv(0x30, ber_int(0x02, msgid) + op);
}

// The three mandatory fields of an LDAPResult: the code, an empty matched name and an empty
// diagnostic text. TAG makes it a bind response (0x61) or the done of a search (0x65). With code 0
// a whole message for a small id is 14 octets long.
std::string result(int tag, int code) {
    return tlv(tag, ber_int(0x0a, code) + octets("") + octets(""));
}

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Builds a SearchResultEntry: the name, then a list of attributes, each a type followed by a SET
// of values. An attribute without values gets an empty SET, 31 00, which one of the rows relies
// on.
std::string entry_op(const Attrs &attrs, const char *dn = "cn=monitor") {
    std::string list;
    for (const auto &[name, values] : attrs) {
        std::string vals;
        for (const auto &v : values)
            vals += octets(v);
        list += tlv(0x30, octets(name) + tlv(0x31, vals));
    }
    return tlv(0x64, octets(dn) + tlv(0x30, list));
}

// Tests rely on the order here: one clears the values of element 3, opscompleted, and another
// inserts a large attribute after element 0. Changing CONNS or OPS lets a test tell which of
// several entries the probe has read.
Attrs monitor_attrs(int conns = 3, int ops = 40) {
    return {{"objectClass", {"top", "extensibleObject"}},
            {"version", {"peer"}},
            {"currentconnections", {std::to_string(conns)}},
            {"opscompleted", {std::to_string(ops)}}};
}

std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The characters must be taken as unsigned, since a plain char of 0x80 or more may be negative
    // and would index in front of the digit table.
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Bytes written as hexadecimal pairs.
std::string bytes(const char *pairs) {
    std::string out;
    for (const char *p = pairs; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Two digits are consumed at a time, so PAIRS must hold complete pairs, with spaces
        // between pairs and not inside them. A pair that does not start with a hexadecimal digit
        // makes stoi throw.
        out += (char)std::stoi(std::string(p, 2), nullptr, 16);
        p += 2;
    }
    return out;
}

/* ------------------------------------------------------ scripted peer */

// One request as it came over the wire.
struct Request {
    // The id and the tag stay -1 when take() cannot read them from the message. The bytes are
    // filled in all the same, so such a request can still be compared.
    int msgid = -1;
    int op = -1;  // the protocol operation's tag
    std::string bytes;
};

// The peer's end of one connection. Bytes received beyond the current message wait in pending_ for
// the next read. A std::runtime_error is the ordinary way for a script to end: reads and sends
// throw it when the probe has gone, and Peer::serve() catches it and closes the socket. The
// descriptor belongs to serve(), not to this class.
class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}

    // The next whole LDAPMessage; throws at end of stream.
    Request read_request() {
        for (;;) {
            Request r;
            // The buffer is tried before the socket. One recv may bring several messages, and a
            // blocking read while the second one already lies in pending_ could wait for bytes
            // that never come.
            if (take(&r))
                return r;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // An error on the socket counts as the end of the stream as well. A message received
            // in part is then dropped, since take() hands out whole ones.
            if (n <= 0)
                throw std::runtime_error("end of stream");
            pending_.append(buf, (size_t)n);
        }
    }
    // Reads requests until the probe closes its side; what it sent.
    std::vector<Request> drain() {
        // This has no time limit of its own: it returns when the probe closes or the connection
        // breaks. A test must therefore release the probe's connection before the Peer is
        // destroyed, or the join in the destructor would wait forever.
        std::vector<Request> out;
        try {
            for (;;)
                out.push_back(read_request());
        } catch (const std::runtime_error &) {
        }
        return out;
    }
    // A piece one larger than the whole means a single call without a pause, and keeps the step
    // above zero for an empty string too.
    void send(const std::string &bytes) { send_pieces(bytes, bytes.size() + 1, 0); }
    // BYTES in pieces of at most PIECE bytes with MS milliseconds between.
    void send_pieces(const std::string &bytes, size_t piece, int ms) {
        // PIECE must be at least 1, or the offset would never advance. No pause follows the last
        // piece, so a script moves on as soon as everything has been handed over.
        for (size_t off = 0; off < bytes.size(); off += piece) {
            std::string part = bytes.substr(off, piece);
            // MSG_NOSIGNAL turns a write to a connection the probe has already closed into an
            // error return. Without it, SIGPIPE would end the whole test program. A short count
            // ends the script like an error does.
            if (::send(fd_, part.data(), part.size(), MSG_NOSIGNAL) != (ssize_t)part.size())
                throw std::runtime_error("send");
            if (ms > 0 && off + piece < bytes.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
    // The bind's reply: any result code makes a connection for the probe.
    Request answer_bind(int code = 0) {
        // The reply must carry the id of the request just read. The bind is returned so that a
        // test can compare its bytes.
        Request bind = read_request();
        send(message(bind.msgid, result(0x61, code)));
        return bind;
    }
    // Waits until the probe closes the connection (or MS pass).
    void linger(int ms) {
        // Unlike drain(), this is bounded in time. The poll wakes every 50 ms to check the limit,
        // and whatever the probe still sends, such as an unbind, is read and thrown away until the
        // stream ends.
        struct pollfd p = {fd_, POLLIN, 0};
        auto t0 = std::chrono::steady_clock::now();
        while (seconds_since(t0) * 1000 < ms) {
            if (poll(&p, 1, 50) > 0) {
                char c[256];
                if (recv(fd_, c, sizeof c, 0) <= 0)
                    return;
            }
        }
    }

   private:
    // Moves the first whole message from pending_ into R. While the message is incomplete it
    // returns false and consumes nothing, so the caller can append more bytes and try again from
    // the same start.
    bool take(Request *r) {
        // A whole message: tag, length, content.
        if (pending_.size() < 2)
            return false;
        // HDR counts the tag and all length octets. For 30 0c it is 2 with a length of 12, so 14
        // octets are needed. For 30 82 01 2c it is 4 with a length of 300, so 304 are needed.
        size_t len = (unsigned char)pending_[1], hdr = 2;
        if (len & 0x80) {
            size_t k = len & 0x7f;
            if (pending_.size() < 2 + k)
                return false;
            len = 0;
            for (size_t i = 0; i < k; ++i)
                len = len << 8 | (unsigned char)pending_[2 + i];
            hdr += k;
        }
        if (pending_.size() < hdr + len)
            return false;
        r->bytes = pending_.substr(0, hdr + len);
        pending_.erase(0, hdr + len);
        // 30 LL 02 01 ID OP: message ids below 128.
        const std::string &b = r->bytes;
        // In the bind 30 0c 02 01 01 60 ... the header is 2 octets long, so offset 2 holds the
        // INTEGER tag, 3 its length, 4 the id 1 and 5 the operation 0x60. Going through unsigned
        // char keeps a tag of 0x80 or more from turning negative.
        if (b.size() > hdr + 3 && b[hdr] == 0x02 && b[hdr + 1] == 1) {
            r->msgid = (unsigned char)b[hdr + 2];
            r->op = (unsigned char)b[hdr + 3];
        }
        return true;
    }
    int fd_;
    std::string pending_;
};

// A loopback listener whose connections, one after another, are served by
// the handler in a thread of their own; every request read is recorded.
class Peer {
   public:
    using Handler = std::function<void(Conn &)>;
    // When the constructor returns, the socket is already listening. A probe may connect at once,
    // and the connection waits in the backlog until the thread accepts it.
    explicit Peer(Handler h) : handler_(std::move(h)) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        // The port is left at 0, so the kernel picks a free one and tests running side by side do
        // not collide. getsockname() then writes the chosen port back into the same structure.
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr("127.0.0.1");
        socklen_t len = sizeof sa;
        if (lfd_ < 0 || bind(lfd_, (struct sockaddr *)&sa, sizeof sa) != 0 ||
            getsockname(lfd_, (struct sockaddr *)&sa, &len) != 0 || listen(lfd_, 8) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(sa.sin_port);
        // The thread starts last, when the descriptor and the other members it uses are set up.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag first, so that the loop ends on its next turn, then the join,
    // and close() last, so that the thread cannot poll a descriptor number that has been given to
    // something else. The join also waits for a running handler, so whatever the handler captured
    // by reference must outlive the Peer.
    ~Peer() {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        close(lfd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    int port() const { return port_; }
    int connections() const { return connections_; }

   private:
    // Connections are served strictly one at a time. A second one waits in the backlog until the
    // handler of the first has returned.
    void serve() {
        while (!stop_) {
            struct pollfd p = {lfd_, POLLIN, 0};
            // The wait is cut into 50 ms slices so that stop_ is noticed even when nobody
            // connects.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            // With TCP_NODELAY small writes are not held back and merged while earlier data is
            // unacknowledged, which the scripts that send one byte at a time depend on.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Counted before the handler runs, so a probe that has received any reply finds its
            // connection already in connections().
            ++connections_;
            Conn c(fd);
            try {
                // A handler that throws std::runtime_error goes straight to the close below, which
                // is how the rows named "closed" shut the connection. An exception of another type
                // would leave the thread and terminate the program.
                handler_(c);
            } catch (const std::runtime_error &) {
                // The probe went away in the middle of the script.
            }
            close(fd);
        }
    }
    Handler handler_;
    int lfd_ = -1;
    int port_ = 0;
    // Both of these are shared between the serving thread and the test's thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The probe keeps its connection between calls, outside of this fixture. It is released before and
// after each test so that no test starts on a connection to the peer of an earlier one.
class WireProbe : public ::testing::Test {
   protected:
    void SetUp() override {
        svc_probe_release();
        // The debug level is raised because SearchReplies looks for the counts in a LOG_DEBUG
        // line. TearDown() sets it back to 0.
        agt_syslog_debuglevel = 9;
    }
    void TearDown() override {
        svc_probe_release();
        agt_syslog_debuglevel = 0;
    }
    // The address goes in as inet_addr() gives it, in network byte order, while the port is in
    // host order, as Peer::port() returns it.
    float probe(int port, int timeout = kTimeout) {
        return svc_probe(inet_addr("127.0.0.1"), port, 0, timeout, table_.get(), 1);
    }
    // The part of the probe's messages that names the server. The port is known only once a Peer
    // exists, so the tables of rows write %W and the loops put this text in its place.
    static std::string where(int port) {
        return "127.0.0.1 port " + std::to_string(port) + " for non-secure resource ldap-rs";
    }
    HandTable table_;
};

/* --------------------------------------------------- the probe's bytes */

// What goes over the wire is exactly what the probe has always sent: an
// LDAPv2 anonymous simple bind, a base search of cn=monitor for every
// attribute with Probe_timeout as its time limit, an unbind when the
// connection is recycled, and an abandon and an unbind after a time-out.
TEST_F(WireProbe, RequestsOnTheWire) {
    std::mutex mu;
    std::vector<std::vector<Request>> seen;
    // Counts searches over all connections, not per connection, because the one left unanswered is
    // the first search of the second connection.
    std::atomic<int> round{0};
    Peer peer([&](Conn &c) {
        std::vector<Request> got;
        Request bind = c.answer_bind();
        got.push_back(bind);
        for (;;) {
            Request s;
            try {
                s = c.read_request();
            } catch (const std::runtime_error &) {
                break;
            }
            got.push_back(s);
            // Whatever is not a search request (0x63), such as an unbind, is recorded above but
            // gets no answer.
            if (s.op != 0x63)
                continue;
            // The old value is compared: the first two searches see 0 and 1 and are answered with
            // counts of 11 and 12, and the third sees 2 and gets silence.
            if (round++ == 2)
                continue;  // the third search is never answered
            // An idle server: its count moves by one, the probe's own search.
            c.send(message(s.msgid, entry_op(monitor_attrs(1, 10 + round))) +
                   message(s.msgid, result(0x65, 0)));
        }
        // A list is added only after the probe has closed its connection, so that the closing
        // request is in it. That happens in the peer's thread, possibly a little after the probe
        // has returned, which is why the test waits before it compares.
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(got);
    });
    EXPECT_EQ(probe(peer.port()), ORVEL_PROBE_OK);  // fresh: bind, search
    EXPECT_EQ(probe(peer.port()), ORVEL_PROBE_OK);  // kept: search, then recycled
    EXPECT_EQ(svc_probe_connected(), 0);
    // The shorter limit of one second must also show up in the search request itself, and the
    // expected bytes below check for it.
    EXPECT_EQ(probe(peer.port(), 1), ORVEL_PROBE_PARTIAL);  // fresh, time-out
    for (int i = 0; i < 100 && peer.connections() == 2 && seen.size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 2u);

    // Message id 1, then the bind request 60 07 with version 2, an empty name and an empty simple
    // password. The outer length 0c is 12: three octets for the id and nine for the operation.
    const std::string bind = "30 0c 02 01 01 60 07 02 01 02 04 00 80 00";
    // The id and the limit are pasted in as one digit after a zero, so both must be below 10. The
    // lengths are fixed: the operation has 0x2a = 42 octets of content, and with its own two-octet
    // header and the three of the id that makes 0x2f = 47.
    auto search = [](int id, int limit) {
        return "30 2f 02 01 0" + std::to_string(id) + " 63 2a 04 0a " + hex("cn=monitor") +
               " 0a 01 00 0a 01 00 02 01 00 02 01 0" + std::to_string(limit) + " 01 01 00 87 0b " +
               hex("objectClass") + " 30 00";
    };
    std::vector<std::string> first, second;
    for (const Request &r : seen[0])
        first.push_back(hex(r.bytes));
    for (const Request &r : seen[1])
        second.push_back(hex(r.bytes));
    // The ids run on while a connection is kept: bind 1, searches 2 and 3, and the unbind (0x42)
    // as 4.
    EXPECT_EQ(first, (std::vector<std::string>{bind, search(2, kTimeout), search(3, kTimeout),
                                               "30 05 02 01 04 42 00"}));
    // A new connection starts again at id 1. After the unanswered search 2, the one further
    // message expected here is the unbind with id 3.
    EXPECT_EQ(second, (std::vector<std::string>{bind, search(2, 1), "30 05 02 01 03 42 00"}));
}

/* ------------------------------------------------ replies to the search */

// A reply that sends what MAKE gives for the search's id, then keeps the
// connection open without a word until the probe closes it.
std::function<void(Conn &, int)> then_wait(std::function<std::string(int)> make) {
    // MAKE is copied into the returned function, so it may be a temporary. The silence after the
    // reply leaves the decision to the probe: if it can judge the bytes it must fail or succeed on
    // them, and otherwise run into its own time-out.
    return [make](Conn &c, int id) {
        c.send(make(id));
        c.linger((kTimeout + 2) * 1000);
    };
}

// How the search's reply is handed over, and what it holds.
TEST_F(WireProbe, SearchReplies) {
    // Used twice in one entry, which makes values of 614400 octets in all. Sent in pieces of
    // 65536, the reply takes ten of them.
    const std::string big(300 * 1024, 'x');
    struct Row {
        const char *name;
        std::function<void(Conn &, int msgid)> reply;
        float score;
        std::vector<std::string> errors;  // LOG_ERR, with %W for where()
        int32_t ops;                      // what the probe saw, for an OK
    } rows[] = {
        {"whole",
         [](Conn &c, int id) {
             c.send(message(id, entry_op(monitor_attrs())) + message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_OK,
         {},
         40},
        {"one byte at a time",
         [](Conn &c, int id) {
             // The entry is 129 octets and the done 14, so there are 142 pauses of 1 ms, well
             // inside the two-second limit. A probe that restarted its limit with each piece would
             // pass here too; the rows that fall silent check the bound.
             c.send_pieces(message(id, entry_op(monitor_attrs())) + message(id, result(0x65, 0)), 1,
                           1);
         },
         ORVEL_PROBE_OK,
         {},
         40},
        {"split inside the length, then the rest late",
         [](Conn &c, int id) {
             std::string all =
                 message(id, entry_op(monitor_attrs(3, 41))) + message(id, result(0x65, 0));
             // The first piece is the tag alone, so the probe cannot even tell how much to wait
             // for. The two pauses add up to 600 ms, still within the limit.
             c.send(all.substr(0, 1));
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             c.send(all.substr(1, 20));
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             c.send(all.substr(21));
         },
         ORVEL_PROBE_OK,
         {},
         41},
        {"entry larger than any buffer, in pieces",
         [&](Conn &c, int id) {
             // Placed after objectClass, the large attribute stands before both counts, so the
             // probe has to get past it to find them.
             Attrs a = monitor_attrs(3, 42);
             a.insert(a.begin() + 1, {"description", {big, big}});
             c.send_pieces(message(id, entry_op(a)) + message(id, result(0x65, 0)), 65536, 5);
         },
         ORVEL_PROBE_OK,
         {},
         42},
        {"four-byte lengths, upper-case names",
         [](Conn &c, int id) {
             // Attribute names in LDAP ignore case, so these must match as the lower-case ones do.
             // Each attribute has the value 43, and the row checks it for opscompleted.
             std::string attrs;
             for (const char *a : {"OBJECTCLASS", "CurrentConnections", "OPSCOMPLETED"})
                 attrs += tlv4(0x30, octets(a) + tlv4(0x31, octets("43")));
             std::string op = tlv4(0x64, octets("cn=monitor") + tlv4(0x30, attrs));
             c.send(tlv4(0x30, ber_int(0x02, id) + op) + message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_OK,
         {},
         43},
        {"another message id first",
         [](Conn &c, int id) {
             // The replies for id + 7 form a complete answer with a count of 99. A probe that did
             // not compare ids would report 99 instead of 44.
             c.send(message(id + 7, entry_op(monitor_attrs(9, 99))) +
                    message(id + 7, result(0x65, 0)) + message(id, entry_op(monitor_attrs(3, 44))) +
                    message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_OK,
         {},
         44},
        {"a reference and a second entry",
         [](Conn &c, int id) {
             // The reference (0x73) must be skipped and the first entry must win: taking the last
             // one would give 99 instead of 45.
             c.send(message(id, tlv(0x73, octets("ldap://elsewhere/"))) +
                    message(id, entry_op(monitor_attrs(3, 45))) +
                    message(id, entry_op(monitor_attrs(9, 99), "cn=other")) +
                    message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_OK,
         {},
         45},
        {"counts that are no numbers",
         [](Conn &c, int id) {
             // Text that is no number does not fail the probe, and a number with text behind it
             // counts up to where the digits end, so "46 and more" is 46.
             Attrs a = {{"objectClass", {"top"}},
                        {"currentconnections", {"many"}},
                        {"opscompleted", {"46 and more"}}};
             c.send(message(id, entry_op(a)) + message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_OK,
         {},
         46},
        {"an attribute without values",
         [](Conn &c, int id) {
             Attrs a = monitor_attrs();
             // Element 3 is opscompleted. The server did answer, so the score is partial and not
             // failed, and no error line is written.
             a[3].second.clear();
             c.send(message(id, entry_op(a)) + message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_PARTIAL,
         {},
         0},
        {"a result code",
         [](Conn &c, int id) { c.send(message(id, result(0x65, LDAP_NO_SUCH_OBJECT))); },
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (No such object)"},
         0},
        {"cut short, then closed",
         [](Conn &c, int id) {
             std::string all = message(id, entry_op(monitor_attrs()));
             c.send(all.substr(0, all.size() / 2));
             // The pause gives the probe time to take in the first half, so that the close meets
             // it while it waits for the rest of the message.
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             throw std::runtime_error("closed");
         },
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        {"cut short, then silent",
         [](Conn &c, int id) {
             std::string all = message(id, entry_op(monitor_attrs()));
             c.send(all.substr(0, all.size() / 2));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Timed out)"},
         0},
        {"entry, then silent",
         [](Conn &c, int id) {
             c.send(message(id, entry_op(monitor_attrs())));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Timed out)"},
         0},
        // Garbage is read as BER all the same: here a length that the
        // bytes never fill, then an element that is no LDAPMessage.
        {"garbage",
         [](Conn &c, int) {
             // Read as BER, H is a tag and T (0x54) a length of 84, of which only 26 octets
             // follow, so the probe waits until its limit. The next row sends an element that is
             // complete but has the same wrong tag, and that is a failure, not a time-out.
             c.send("HTTP/1.0 400 Bad Request\r\n\r\n");
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Timed out)"},
         0},
        {"garbage of a whole element",
         then_wait([](int) { return tlv(0x48, "TTP/1.0 400"); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        // Streams that hold no LDAPMessage where one must start.
        {"a set where a message must start",
         then_wait([](int) { return tlv(0x31, octets("a")); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        {"a tag of several octets",
         then_wait([](int) { return bytes("3f 81 01 03 02 01 02"); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        {"a tag that never ends",
         then_wait([](int) { return bytes("3f") + std::string(4096, (char)0x81); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        {"an indefinite length",
         then_wait([](int) { return bytes("30 80 02 01 02 00 00"); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        {"a length of five octets",
         then_wait([](int) { return bytes("30 85 00 00 00 00 03 02 01 02"); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        {"an empty message",
         then_wait([](int) { return bytes("30 00"); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Can't contact LDAP server)"},
         0},
        // A length the bytes never fill is waited for, up to the time-out;
        // one past any reply's size is not even waited for.
        {"16 MB announced, never sent",
         then_wait([](int) { return bytes("30 84 01 00 00 00 02 01 02"); }),
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Timed out)"},
         0},
        {"2 GB announced",
         then_wait([](int) { return bytes("30 84 7f ff ff ff 02 01 02"); }),
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Out of memory)"},
         0},
        // The message that ends the search.
        {"a result code of 51",
         then_wait([](int id) { return message(id, result(0x65, 51)); }),
         ORVEL_PROBE_PARTIAL,
         {},
         0},
        {"a result code of 3",
         then_wait([](int id) { return message(id, result(0x65, 3)); }),
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Time limit exceeded)"},
         0},
        {"a result code no one knows",
         then_wait([](int id) { return message(id, result(0x65, 70000)); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Unknown error)"},
         0},
        {"a result code tagged INTEGER",
         then_wait([](int id) {
             // The code carries the tag 0x02 in place of 0x0a. The probe takes it as success all
             // the same, and the count of 47 shows that the entry before it was used.
             return message(id, entry_op(monitor_attrs(3, 47))) +
                    message(id, tlv(0x65, ber_int(0x02, 0) + octets("") + octets("")));
         }),
         ORVEL_PROBE_OK,
         {},
         47},
        {"a done with more after its message",
         then_wait([](int id) {
             // Extra elements behind the three mandatory fields do not spoil the result.
             return message(id, entry_op(monitor_attrs(3, 48))) +
                    message(id,
                            tlv(0x65, ber_int(0x0a, 0) + octets("") + octets("") + octets("more")));
         }),
         ORVEL_PROBE_OK,
         {},
         48},
        {"a done without its matched name",
         then_wait([](int id) { return message(id, tlv(0x65, ber_int(0x0a, 0))); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Decoding error)"},
         0},
        {"a primitive done",
         then_wait([](int id) { return message(id, bytes("45 03 0a 01 00")); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Decoding error)"},
         0},
        {"an operation whose tag does not end",
         then_wait([](int id) { return message(id, bytes("7f 00")); }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Decoding error)"},
         0},
        {"garbage after the done",
         then_wait([](int id) {
             // The search is over with its done, so bytes behind it have no effect on the score.
             return message(id, entry_op(monitor_attrs(3, 49))) + message(id, result(0x65, 0)) +
                    "garbage";
         }),
         ORVEL_PROBE_OK,
         {},
         49},
        {"a negative message id",
         then_wait([](int) { return message(-1, result(0x65, 0)); }),
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Timed out)"},
         0},
        {"a notice of disconnection",
         then_wait([](int) {
             // The notice has message id 0, not the search's, yet it ends the wait. Its result
             // code supplies the text in the error line, and the diagnostic "bye" is not quoted.
             return message(0, tlv(0x78, ber_int(0x0a, LDAP_UNAVAILABLE) + octets("") +
                                             octets("bye") + tlv(0x8a, "1.3.6.1.4.1.1466.20036")));
         }),
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Server is unavailable)"},
         0},
        // The message id is read whatever its tag: "x" is id 120, a
        // message for nobody.
        {"a message id that is no integer",
         [](Conn &c, int) {
             c.send(tlv(0x30, octets("x") + result(0x65, 0)));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_PARTIAL,
         {"Partially successful probe of %W. (Timed out)"},
         0},
        {"a message id too long for an int",
         [](Conn &c, int) {
             // Five content octets exceed a 32-bit int. This is a decoding error and therefore a
             // failure, unlike an id that can be read but belongs to no request, which is passed
             // over until the time-out.
             c.send(tlv(0x30, tlv(0x02, std::string(5, '\1')) + result(0x65, 0)));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Decoding error)"},
         0},
        {"a done without its result code",
         [](Conn &c, int id) {
             // The good entry does not save the probe: a done that cannot be decoded makes it a
             // failure.
             c.send(message(id, entry_op(monitor_attrs())) + message(id, tlv(0x65, octets(""))));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_FAILED,
         {"Unsuccessful probe of %W. (Decoding error)"},
         0},
        {"an entry that does not parse",
         [](Conn &c, int id) {
             // An OCTET STRING stands where the attribute list belongs. The done still says
             // success, so the score is partial, without an error line.
             c.send(message(id, tlv(0x64, octets("cn=monitor") + octets("no list"))) +
                    message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_PARTIAL,
         {},
         0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        svc_probe_release();
        // Draining at the end keeps the socket open until the probe closes it. If the handler
        // returned right after the reply, the server would be closing the connection while the
        // probe was still using it.
        Peer peer([&](Conn &c) {
            c.answer_bind();
            Request s = c.read_request();
            row.reply(c, s.msgid);
            c.drain();
        });
        LogCapture log;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(peer.port()), row.score);
        // One second of slack over the limit, yet less than the four seconds a silent peer
        // lingers, so the probe must have ended the wait itself.
        EXPECT_LE(seconds_since(t0), kTimeout + 1.0);
        std::vector<std::string> want;
        // The row is const, so the text is copied before %W is replaced. An expected error must
        // contain %W, since replace() throws when find() has found nothing.
        for (std::string e : row.errors)
            want.push_back(e.replace(e.find("%W"), 2, where(peer.port())));
        // The lists must be equal, so a row without errors also checks that the probe logged none.
        EXPECT_EQ(log.texts_at(LOG_ERR), want);
        if (row.score == ORVEL_PROBE_OK) {
            EXPECT_EQ(svc_probe_last_opscompleted(), row.ops);
            // The line must begin with the connection count and end with this text. The number of
            // connections in between is left unchecked. The size comparison comes first so that
            // the subtraction cannot wrap around for a shorter line.
            const std::string counted = ", Cur_ops = " + std::to_string(row.ops) + ".";
            bool found = false;
            for (const std::string &t : log.texts_at(LOG_DEBUG))
                found =
                    found || (t.rfind("Cur_connections = ", 0) == 0 && t.size() > counted.size() &&
                              t.compare(t.size() - counted.size(), counted.size(), counted) == 0);
            EXPECT_TRUE(found) << ::testing::PrintToString(log.texts());
        }
        // Closing the probe's connection lets drain() in the handler reach the end of the stream.
        // It has to happen before the Peer goes out of scope, because its destructor waits for
        // that handler.
        svc_probe_release();
    }
}

/* ------------------------------------------ unsolicited notifications */

// An unsolicited notification (message id 0): an ExtendedResponse with
// CODE, then what follows the LDAPResult (a referral, responseName and
// responseValue, as given).
std::string unsolicited(int code, const std::string &rest) {
    return message(0, tlv(0x78, ber_int(0x0a, code) + octets("") + octets("going") + rest));
}

// The tag 0x8a is responseName in an ExtendedResponse. The name is sent as dotted text, so a
// comparison by prefix would wrongly accept a longer name.
std::string response_name(const char *oid) {
    return tlv(0x8a, oid);
}

// Message id 0 is an unsolicited notification.  Only the Notice of
// Disconnection says that the server is going away: the wait ends there
// and the connection goes.  Any other is passed over, as a client library
// passes it over, in the bind's wait as in the search's.
TEST_F(WireProbe, UnsolicitedNotifications) {
    // The name of the Notice of Disconnection. The rows also put it where it must not count: with
    // one more digit at its end, and as a responseValue (0x8b) under another name.
    const char *notice = "1.3.6.1.4.1.1466.20036";
    struct Row {
        const char *name;
        bool at_bind;       // before the bind's reply, else before the search's
        std::string first;  // what the peer sends before the reply
        bool ends;          // nothing follows it: the peer waits for the probe to go
        float score;
        std::string error;  // the one LOG_ERR line, with %W for where(); "" for none
    } rows[] = {
        {"another notification", false, unsolicited(0, response_name("1.3.6.1.4.1.4203.1.9.1.4")),
         false, ORVEL_PROBE_OK, ""},
        {"another notification with an error code", false,
         unsolicited(LDAP_UNAVAILABLE, response_name("1.2.3.4")), false, ORVEL_PROBE_OK, ""},
        {"a name that only begins as the notice's", false,
         unsolicited(LDAP_UNAVAILABLE, response_name("1.3.6.1.4.1.1466.200360")), false,
         ORVEL_PROBE_OK, ""},
        {"the notice's name as its value", false,
         unsolicited(LDAP_UNAVAILABLE, response_name("1.2.3.4") + tlv(0x8b, notice)), false,
         ORVEL_PROBE_OK, ""},
        {"a notification without a name", false, unsolicited(LDAP_UNAVAILABLE, ""), false,
         ORVEL_PROBE_OK, ""},
        {"two notifications, then an entry for id 0", false,
         unsolicited(0, response_name("1.2.3.4")) + unsolicited(0, response_name("1.2.3.5")) +
             message(0, entry_op(monitor_attrs(9, 99))),
         false, ORVEL_PROBE_OK, ""},
        {"another notification at the bind", true, unsolicited(0, response_name("1.2.3.4")), false,
         ORVEL_PROBE_OK, ""},
        {"the notice", false, unsolicited(LDAP_UNAVAILABLE, response_name(notice)), true,
         ORVEL_PROBE_FAILED, "Unsuccessful probe of %W. (Server is unavailable)"},
        {"the notice with success", false, unsolicited(0, response_name(notice)), true,
         ORVEL_PROBE_FAILED, "Unsuccessful probe of %W. (Can't contact LDAP server)"},
        {"the notice after a referral, with a value", false,
         unsolicited(LDAP_UNAVAILABLE, tlv(0xa3, octets("ldap://elsewhere/")) +
                                           response_name(notice) + tlv(0x8b, "")),
         true, ORVEL_PROBE_FAILED, "Unsuccessful probe of %W. (Server is unavailable)"},
        {"the notice after another notification", false,
         unsolicited(0, response_name("1.2.3.4")) +
             unsolicited(LDAP_UNAVAILABLE, response_name(notice)),
         true, ORVEL_PROBE_FAILED, "Unsuccessful probe of %W. (Server is unavailable)"},
        {"the notice at the bind", true, unsolicited(LDAP_UNAVAILABLE, response_name(notice)), true,
         ORVEL_PROBE_FAILED, "Error retrieving result of bind to %W: Server is unavailable"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        svc_probe_release();
        Peer peer([&](Conn &c) {
            // The bind is read here without answer_bind(), because some rows have to slip a
            // notification in between the request and its reply.
            Request bind = c.read_request();
            if (row.at_bind)
                c.send(row.first);
            if (row.at_bind && row.ends) {
                // After a notice the peer neither answers nor closes, so the failure can only come
                // from the notice itself. A probe that passed it over would time out with a
                // partial score instead.
                c.linger((kTimeout + 2) * 1000);
                return;
            }
            c.send(message(bind.msgid, result(0x61, 0)));
            Request s = c.read_request();
            if (!row.at_bind)
                c.send(row.first);
            if (row.ends) {
                c.linger((kTimeout + 2) * 1000);
                return;
            }
            // The count of 40 is checked below. In the row that also sends an entry for id 0, a
            // probe that accepted that entry would report 99.
            c.send(message(s.msgid, entry_op(monitor_attrs(3, 40))) +
                   message(s.msgid, result(0x65, 0)));
            c.drain();
        });
        LogCapture log;
        EXPECT_EQ(probe(peer.port()), row.score);
        std::vector<std::string> want;
        if (!row.error.empty()) {
            std::string e = row.error;
            want.push_back(e.replace(e.find("%W"), 2, where(peer.port())));
        }
        EXPECT_EQ(log.texts_at(LOG_ERR), want);
        // A server going away takes the connection with it; one that only
        // told of something keeps it, and its search was read as sent.
        EXPECT_EQ(svc_probe_connected(), row.score == ORVEL_PROBE_OK ? 1 : 0);
        if (row.score == ORVEL_PROBE_OK) {
            EXPECT_EQ(svc_probe_last_opscompleted(), 40);
        }
        svc_probe_release();
    }
}

/* ------------------------------------- replies on a kept connection */

// A kept connection's reply is awaited by a blocking read: its pieces, and
// a server that stops in the middle, must be bounded all the same.
TEST_F(WireProbe, RepliesOnAKeptConnection) {
    struct Row {
        const char *name;
        std::function<void(Conn &, int msgid)> reply;
        float score;
        std::string error;  // the one LOG_ERR line, with %W for where(); "" for none
    } rows[] = {
        {"one byte at a time",
         [](Conn &c, int id) {
             c.send_pieces(
                 message(id, entry_op(monitor_attrs(3, 50))) + message(id, result(0x65, 0)), 1, 1);
         },
         ORVEL_PROBE_OK, ""},
        {"the done late",
         [](Conn &c, int id) {
             c.send(message(id, entry_op(monitor_attrs(3, 50))));
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             c.send(message(id, result(0x65, 0)));
         },
         ORVEL_PROBE_OK, ""},
        {"nothing", [](Conn &c, int) { c.linger((kTimeout + 2) * 1000); }, ORVEL_PROBE_PARTIAL,
         "Partially successful probe of %W. (Timed out)"},
        {"cut short, then silent",
         [](Conn &c, int id) {
             std::string all = message(id, entry_op(monitor_attrs(3, 50)));
             c.send(all.substr(0, all.size() / 2));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_PARTIAL, "Partially successful probe of %W. (Timed out)"},
        {"closed", [](Conn &, int) { throw std::runtime_error("closed"); }, ORVEL_PROBE_FAILED,
         "Unsuccessful probe of %W. (Can't contact LDAP server)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        svc_probe_release();
        Peer peer([&](Conn &c) {
            c.answer_bind();
            Request s = c.read_request();
            // A busy server: the first probe keeps its connection.
            c.send(message(s.msgid, entry_op(monitor_attrs(3, 40))) +
                   message(s.msgid, result(0x65, 0)));
            // The second search arrives on the same connection, without a bind before it. The
            // variable is overwritten because the row must answer the new id.
            s = c.read_request();
            row.reply(c, s.msgid);
            c.drain();
        });
        // These two must hold for the rest to mean anything: without a kept connection the second
        // probe would bind afresh, and the peer's script would not fit. The first probe runs
        // before the log capture starts, so its lines are not mixed in.
        ASSERT_EQ(probe(peer.port()), ORVEL_PROBE_OK);
        ASSERT_EQ(svc_probe_connected(), 1);
        LogCapture log;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(peer.port()), row.score);
        EXPECT_LE(seconds_since(t0), kTimeout + 1.0);
        std::vector<std::string> want;
        if (!row.error.empty()) {
            std::string e = row.error;
            want.push_back(e.replace(e.find("%W"), 2, where(peer.port())));
        }
        EXPECT_EQ(log.texts_at(LOG_ERR), want);
        // One connection in total shows that the second probe used the kept one, and that it did
        // not connect again after a failure.
        EXPECT_EQ(peer.connections(), 1);
        if (row.score == ORVEL_PROBE_OK) {
            // The first probe left a count of 40, so 50 proves that the second reply was read.
            EXPECT_EQ(svc_probe_last_opscompleted(), 50);
        }
        svc_probe_release();
    }
}

/* -------------------------------------------------- replies to the bind */

TEST_F(WireProbe, BindReplies) {
    struct Row {
        const char *name;
        std::function<void(Conn &, int msgid)> reply;
        float score;
        std::string error;  // the one LOG_ERR line, with %W for where(); "" for none
    } rows[] = {
        {"one byte at a time",
         [](Conn &c, int id) { c.send_pieces(message(id, result(0x61, 0)), 1, 2); }, ORVEL_PROBE_OK,
         ""},
        {"another message id first",
         [](Conn &c, int id) {
             c.send(message(id + 3, result(0x61, 0)) + message(id, result(0x61, 0)));
         },
         ORVEL_PROBE_OK, ""},
        {"garbage",
         [](Conn &c, int) {
             // The first two characters are both 2 (0x32), which reads as a tag and a length of
             // 50, with only 22 octets behind them. The bind's wait therefore runs to its limit.
             c.send("220 smtp.example ESMTP\r\n");
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_PARTIAL, "Timeout retrieving result of bind to %W"},
        {"garbage of a whole element",
         [](Conn &c, int) {
             c.send(tlv(0x48, "TTP/1.0 400"));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_FAILED, "Error retrieving result of bind to %W: Can't contact LDAP server"},
        {"cut short, then closed",
         [](Conn &c, int id) {
             // Five of the 14 octets: the outer header and the message id, but nothing of the
             // result. The id already matches, so the probe knows that its own reply has begun.
             c.send(message(id, result(0x61, 0)).substr(0, 5));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             throw std::runtime_error("closed");
         },
         ORVEL_PROBE_FAILED, "Error retrieving result of bind to %W: Can't contact LDAP server"},
        // A reply begun and never finished must not hold the prober
        // either: a blocking read for its rest would wait without end.
        {"cut short, then silent",
         [](Conn &c, int id) {
             c.send(message(id, result(0x61, 0)).substr(0, 5));
             c.linger((kTimeout + 2) * 1000);
         },
         ORVEL_PROBE_PARTIAL, "Timeout retrieving result of bind to %W"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        svc_probe_release();
        Peer peer([&](Conn &c) {
            Request bind = c.read_request();
            row.reply(c, bind.msgid);
            // When the bind has failed the probe sends no search. This read then throws at the end
            // of the stream and serve() closes the connection.
            Request s = c.read_request();
            c.send(message(s.msgid, entry_op(monitor_attrs())) + message(s.msgid, result(0x65, 0)));
            c.drain();
        });
        LogCapture log;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(peer.port()), row.score);
        EXPECT_LE(seconds_since(t0), kTimeout + 1.0);
        std::vector<std::string> want;
        if (!row.error.empty()) {
            std::string e = row.error;
            want.push_back(e.replace(e.find("%W"), 2, where(peer.port())));
        }
        EXPECT_EQ(log.texts_at(LOG_ERR), want);
        // A failed or timed-out bind must not leave a connection behind for the next probe to use.
        EXPECT_EQ(svc_probe_connected(), row.score == ORVEL_PROBE_OK ? 1 : 0);
        svc_probe_release();
    }
}

}  // namespace

namespace {

// The probe's messages quote a code as libldap names it, for every code
// a server or the connection can give.
TEST(LdapTexts, EveryCodeReadsAsLibldapNamesIt) {
    std::vector<int> codes = {INT_MIN, INT_MIN + 1, -1000000, 1000000, INT_MAX};
    // The range covers codes far beyond the defined ones on both sides of zero, since unknown
    // codes must give the same text too. The five values above add the limits of int.
    for (int c = -70000; c <= 200000; ++c)
        codes.push_back(c);
    int differ = 0;
    for (int c : codes) {
        // The std::string makes this a comparison of the characters and not of two pointers. The
        // counter goes up for every difference, but only the first ten are printed, so a broad
        // mismatch does not flood the output with up to 270006 lines.
        if (std::string(svc_ldap_err2string(c)) != ldap_err2string(c) && ++differ <= 10)
            ADD_FAILURE() << c << ": " << svc_ldap_err2string(c) << " / " << ldap_err2string(c);
    }
    EXPECT_EQ(differ, 0);
}

}  // namespace
