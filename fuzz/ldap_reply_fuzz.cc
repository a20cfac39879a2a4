// The health probe's reading of what a directory server sends back: the
// input is every byte a server on a loopback port writes after the probe's
// first request, then the server closes its side.  The probe binds,
// searches and classifies whatever came; whatever it is, the probe must
// return one of its statuses, within its time-out, and leave nothing
// behind but the connection it may keep (released after each input).
// The same bytes are then read by the BER codec alone, message after
// message: every element it hands out lies inside the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent_quiet.h"
#include "fuzz_support.h"
#include "ldap_ber.h"
#include "orvel.h"

namespace {

int listener = -1;
int port = 0;

// Accepts the probe, waits for its first request, sends REPLY, closes the
// sending side and reads until the probe hangs up.
void serve(const uint8_t *reply, size_t size) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        fuzz::fail("accept");
    char buf[4096];
    struct pollfd p = {c, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1)
        (void)recv(c, buf, sizeof buf, 0);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(c, reply + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    shutdown(c, SHUT_WR);
    while (poll(&p, 1, 5000) == 1 && recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
}

void inside(const ldap_ber::Element &e, const uint8_t *data, size_t size) {
    fuzz::check(e.content >= data && e.len <= size && e.content - data <= (ptrdiff_t)(size - e.len),
                "an element lies inside the input");
}

// The input as a stream of LDAPMessages, each taken apart as the probe
// takes apart what it reads.
void decode(const uint8_t *data, size_t size) {
    const uint8_t *p = data;
    size_t left = size;
    while (left > 0) {
        unsigned tag = 0;
        size_t hdr = 0, len = 0;
        if (ldap_ber::element_header(p, left, &tag, &hdr, &len) != 1 || len > left - hdr)
            return;
        ldap_ber::Element msg;
        msg.tag = tag;
        msg.content = p + hdr;
        msg.len = len;
        p += hdr + len;
        left -= hdr + len;
        int32_t id = 0;
        ldap_ber::Element op;
        if (ldap_ber::message_parts(msg, &id, &op) != 0)
            continue;
        inside(op, data, size);
        int32_t code = 0;
        (void)ldap_ber::result_code(op, &code);
        ldap_ber::EntryCounts counts;
        ldap_ber::read_first_entry(op, &counts);
        fuzz::check(counts.complete || (counts.curconns == -1 && counts.opscompleted == -1),
                    "counters only from an entry that has all three attributes");
        ldap_ber::Reader r(op.content, op.len);
        ldap_ber::Element e;
        while (r.next(&e))
            inside(e, data, size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_agent(9);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener < 0 || bind(listener, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr *)&sa, &len) != 0)
        fuzz::fail("a loopback listener");
    port = ntohs(sa.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Far more than any reply to the probe, far less than a socket buffer
    // takes without the server blocking on it.
    if (size > 65536)
        size = 65536;
    svc_probe_release();
    std::thread server(serve, data, size);
    float status = svc_probe(htonl(INADDR_LOOPBACK), port, 0, 2, nullptr, 1);
    svc_probe_release();
    server.join();
    fuzz::check(
        status == ORVEL_PROBE_OK || status == ORVEL_PROBE_PARTIAL || status == ORVEL_PROBE_FAILED,
        "the probe returns one of its statuses");
    decode(data, size);
    return 0;
}
