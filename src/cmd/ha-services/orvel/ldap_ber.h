/*
 * The BER of the health probe's LDAP: its three fixed requests (an
 * anonymous bind, the base search of cn=monitor, the unbind) and the few
 * elements of the replies that it reads (message ids, operations, result
 * codes, the attributes of a search's first entry).  Definite lengths of
 * at most four octets only, which is all a directory server sends.
 *
 * Nothing here waits, reads a socket or decides what a reply means: that
 * is the probe's (orvel.cc).
 */
#ifndef ORVEL_LDAP_BER_H
#define ORVEL_LDAP_BER_H

#include <stddef.h>
#include <stdint.h>

namespace ldap_ber {

// BER tags of the LDAPMessage and of the operations the probe meets.
constexpr unsigned kTagMessage = 0x30;
constexpr unsigned kTagSearchEntry = 0x64;
constexpr unsigned kTagSearchReference = 0x73;
constexpr unsigned kTagIntermediate = 0x79;
constexpr unsigned kTagExtendedResponse = 0x78;

// An LDAPv2 simple bind with an empty name and password, and the unbind:
// the operations, for put_message().
inline constexpr unsigned char kBindOp[] = {0x60, 0x07, 0x02, 0x01, 0x02, 0x04, 0x00, 0x80, 0x00};
inline constexpr unsigned char kUnbindOp[] = {0x42, 0x00};

// One element: its tag (the first octet; a tag of several octets keeps
// only its first, which is never one the probe looks for) and content.
struct Element {
    unsigned tag = 0;
    const unsigned char *content = nullptr;
    size_t len = 0;
};

// The header of an element at P (AVAIL bytes there): 1 with *TAG, *HDR
// (tag and length octets) and *LEN; 0 when more bytes are needed; -1 when
// no element can start here (an indefinite length, or one of more than
// four octets).
int element_header(const unsigned char *p, size_t avail, unsigned *tag, size_t *hdr, size_t *len);

// Reads elements one after another out of a content.
class Reader {
   public:
    Reader(const unsigned char *p, size_t len) : p_(p), end_(p + len) {}
    bool next(Element *e) {
        unsigned tag = 0;
        size_t hdr = 0, len = 0;
        size_t avail = (size_t)(end_ - p_);
        if (element_header(p_, avail, &tag, &hdr, &len) != 1 || len > avail - hdr)
            return false;
        e->tag = tag;
        e->content = p_ + hdr;
        e->len = len;
        p_ += hdr + len;
        return true;
    }
    bool done() const { return p_ == end_; }

   private:
    const unsigned char *p_;
    const unsigned char *end_;
};

// An INTEGER or ENUMERATED of at most four octets, whatever its tag, as
// libldap reads one: 0 with *VALUE, or -1.
int int_value(const Element &e, int32_t *value);

// LDAPMessage { MSGID, OP } with OP's encoding in BODY into OUT, which has
// room for LEN + 8 bytes; short lengths only, which every request of the
// probe fits.  The size of the request.
size_t put_message(unsigned char *out, int32_t msgid, const unsigned char *body, size_t len);

// The base search of cn=monitor for every attribute, its time limit
// TIMELIMIT: the whole operation into OUT (64 bytes), its size.
size_t search_op(unsigned char *out, int32_t timelimit);

// The id and operation of one message (MSG's content): 0, or -1 when they
// are not there.
int message_parts(const Element &msg, int32_t *id, Element *op);

// The result code of an LDAPResult operation: 0 with *CODE, or -1 when its
// code, matched name and message are not all there.
int result_code(const Element &op, int32_t *code);

// Whether the ExtendedResponse OP is the Notice of Disconnection
// (1.3.6.1.4.1.1466.20036): its responseName, after the LDAPResult and an
// optional referral, names it.
bool is_notice_of_disconnection(const Element &op);

struct EntryCounts {
    int entries = 0;
    bool complete = false;  // the first entry has all three attributes
    int curconns = -1;
    int opscompleted = -1;
};

// The three attributes of the search entry OP (objectClass,
// currentconnections and opscompleted), as ldap_get_values() finds each:
// its first attribute of that type, and that attribute's first value;
// nothing past an element that does not parse, and nothing for a type
// whose first attribute has no value.  Sets OUT's complete and counters
// only when all three have a value.
void read_first_entry(const Element &op, EntryCounts *out);

}  // namespace ldap_ber

#endif
