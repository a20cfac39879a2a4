// The probe's LDAP in BER: what it sends, and the parts of the replies
// that it reads.
#include "ldap_ber.h"

#include <limits.h>
#include <string.h>

namespace ldap_ber {

int element_header(const unsigned char *p, size_t avail, unsigned *tag, size_t *hdr, size_t *len) {
    if (avail < 1)
        return 0;
    size_t i = 1;
    *tag = p[0];
    // Low five bits all set mean that the tag goes on: octets follow up to and including the first
    // one with its top bit clear. They count towards the header size but are not kept in *tag.
    if ((p[0] & 0x1f) == 0x1f) {
        do {
            if (i >= avail)
                return 0;
        } while (p[i++] & 0x80);
    }
    if (i >= avail)
        return 0;
    unsigned char first = p[i++];
    if (first < 0x80) {
        *len = first;
    } else {
        // Long form: the low seven bits say how many length octets follow, most significant first.
        // For 0x82 0x01 0x2c that is two octets and a length of 1 << 8 | 0x2c = 300, with a header
        // of four bytes after a one-octet tag.
        size_t octets = first & 0x7f;
        if (octets == 0 || octets > 4)
            return -1;
        if (avail < i + octets)
            return 0;
        size_t n = 0;
        for (size_t k = 0; k < octets; ++k)
            n = n << 8 | p[i + k];
        i += octets;
        *len = n;
    }
    *hdr = i;
    // Only the header is known to lie within AVAIL. The content may still be incomplete, so a
    // caller compares *len with what is left, as Reader::next() does.
    return 1;
}

int int_value(const Element &e, int32_t *value) {
    if (e.len > 4)
        return -1;
    // Starting from all ones extends the sign of a short negative number: 0xff gives -1, while
    // 0x00 0x80 gives 128. Empty content reads as 0.
    uint32_t v = e.len > 0 && (e.content[0] & 0x80) ? 0xffffffffu : 0;
    for (size_t i = 0; i < e.len; ++i)
        v = v << 8 | e.content[i];
    *value = (int32_t)v;
    return 0;
}

namespace {

// Appends a whole INTEGER at *N and moves *N past it: three to six bytes, which OUT must have room
// for.
void put_int(unsigned char *out, size_t *n, int32_t value) {
    unsigned char bytes[4];
    int len = 4;
    uint32_t v = (uint32_t)value;
    for (int i = 3; i >= 0; --i, v >>= 8)
        bytes[i] = (unsigned char)(v & 0xff);
    // Minimal two's complement: drop leading octets that only repeat the
    // sign.
    int skip = 0;
    // 128 is 00 00 00 80 here: two zeros go, but the third stays because 0x80 alone would read as
    // negative. For -1 three of the four 0xff go. Stopping at 3 keeps one octet for 0 and keeps
    // skip + 1 inside the array.
    while (skip < 3 && ((bytes[skip] == 0 && !(bytes[skip + 1] & 0x80)) ||
                        (bytes[skip] == 0xff && (bytes[skip + 1] & 0x80))))
        ++skip;
    len -= skip;
    out[(*n)++] = 0x02;
    out[(*n)++] = (unsigned char)len;
    memcpy(out + *n, bytes + skip, (size_t)len);
    *n += (size_t)len;
}

}  // namespace

size_t put_message(unsigned char *out, int32_t msgid, const unsigned char *body, size_t len) {
    // The first two bytes are left free for the tag and length, which are filled in once the size
    // is known. Message id 1 with the two-byte unbind ends at n = 7, so the length octet is 5.
    size_t n = 2;
    put_int(out, &n, msgid);
    memcpy(out + n, body, len);
    n += len;
    out[0] = kTagMessage;
    out[1] = (unsigned char)(n - 2);
    return n;
}

// Only the time limit varies; the bytes around it are constant. With the limit's INTEGER at its
// longest the size is 2 + 21 + 6 + 18 = 47, so the length still fits one octet and the result fits
// the 64 bytes.
size_t search_op(unsigned char *out, int32_t timelimit) {
    static const unsigned char head[] = {0x04, 0x0a, 'c',  'n',  '=',  'm',  'o',
                                         'n',  'i',  't',  'o',  'r',  0x0a, 0x01,
                                         0x00, 0x0a, 0x01, 0x00, 0x02, 0x01, 0x00};
    static const unsigned char tail[] = {0x01, 0x01, 0x00, 0x87, 0x0b, 'o', 'b', 'j',  'e',
                                         'c',  't',  'C',  'l',  'a',  's', 's', 0x30, 0x00};
    size_t n = 2;
    memcpy(out + n, head, sizeof head);
    n += sizeof head;
    put_int(out, &n, timelimit);
    memcpy(out + n, tail, sizeof tail);
    n += sizeof tail;
    out[0] = 0x63;
    out[1] = (unsigned char)(n - 2);
    return n;
}

int message_parts(const Element &msg, int32_t *id, Element *op) {
    // OP ends up pointing into MSG's bytes, not at a copy, so that buffer must outlive it.
    // Whatever follows the operation is ignored.
    Reader r(msg.content, msg.len);
    Element e;
    if (!r.next(&e) || int_value(e, id) != 0)
        return -1;
    if (!r.next(op))
        return -1;
    return 0;
}

int result_code(const Element &op, int32_t *code) {
    Reader r(op.content, op.len);
    Element e, matched, text;
    // *CODE is written before the other two elements are checked, so it means something only when
    // 0 is returned.
    if (!r.next(&e) || int_value(e, code) != 0 || !r.next(&matched) || !r.next(&text))
        return -1;
    return 0;
}

bool is_notice_of_disconnection(const Element &op) {
    static const char kOid[] = "1.3.6.1.4.1.1466.20036";
    constexpr unsigned kTagReferral = 0xa3;
    constexpr unsigned kTagResponseName = 0x8a;
    Reader r(op.content, op.len);
    Element code, matched, text, e;
    if (!r.next(&code) || !r.next(&matched) || !r.next(&text) || !r.next(&e))
        return false;
    // With a referral present the name is one element further on, so e is replaced by the next
    // one.
    if (e.tag == kTagReferral && !r.next(&e))
        return false;
    // The length is compared first so that memcmp() stays inside the element; sizeof counts the
    // NUL of kOid, which the wire form lacks.
    return e.tag == kTagResponseName && e.len == sizeof kOid - 1 &&
           memcmp(e.content, kOid, e.len) == 0;
}

/* ---- what the search's first entry says */

namespace {

// The probe runs in the C locale: case and classes are ASCII's, and these
// stay off the locale's tables, which a probe once a second finds cold.
bool ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
}

// Whether an attribute type reads as NAME (lower case) the way libldap
// compares them: without case, and up to a NUL in the type.
bool type_is(const Element &type, const char *name) {
    // The test for the end of NAME stops a longer type before name[i] runs past the NUL, and the
    // final test turns away a type that is only a prefix, such as "objectclas".
    size_t i = 0;
    for (; i < type.len && type.content[i] != '\0'; ++i)
        if (name[i] == '\0' || ascii_lower(type.content[i]) != (unsigned char)name[i])
            return false;
    return name[i] == '\0';
}

// strtol() of VALUE's text (which ends at its end or a NUL), cast to int.
int value_int(const Element &v) {
    // The content has no terminator of its own, so each read is guarded by end. Text after the
    // digits is ignored ("12 ops" is 12), and a value without digits gives 0.
    const unsigned char *p = v.content, *end = v.content + v.len;
    while (p < end && ascii_space(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    unsigned long long n = 0;
    bool over = false;
    const unsigned long long limit = negative ? (unsigned long long)LONG_MAX + 1 : LONG_MAX;
    for (; p < end && ascii_digit(*p); ++p) {
        if (over)
            continue;
        n = n * 10 + (unsigned)(*p - '0');
        if (n > limit)
            over = true;
    }
    long r;
    if (over)
        r = negative ? LONG_MIN : LONG_MAX;
    else
        r = negative ? (long)(0 - n) : (long)n;
    return (int)r;
}

}  // namespace

void read_first_entry(const Element &op, EntryCounts *out) {
    static const char *const kNames[] = {"objectclass", "currentconnections", "opscompleted"};
    constexpr int kCount = 3;
    // seen, valued and first run parallel to kNames, with k as the common index.
    bool seen[kCount] = {false, false, false};
    bool valued[kCount] = {false, false, false};
    Element first[kCount];
    Reader r(op.content, op.len);
    Element dn, attrs;
    if (!r.next(&dn) || !r.next(&attrs))
        return;
    Reader list(attrs.content, attrs.len);
    Element attr;
    while (list.next(&attr)) {
        Reader inside(attr.content, attr.len);
        Element type, values;
        // A malformed attribute ends the scan, but what was found before it still counts.
        if (!inside.next(&type) || !inside.next(&values))
            break;
        for (int k = 0; k < kCount; ++k) {
            if (seen[k] || !type_is(type, kNames[k]))
                continue;
            // Marked before the value is read, so the first attribute of a type decides even when
            // it is empty: currentConnections with no value, then again with 5, leaves valued
            // false and the entry incomplete.
            seen[k] = true;
            Reader vals(values.content, values.len);
            valued[k] = vals.next(&first[k]);
        }
    }
    // objectclass only has to have a value; its text is not used. On this return, as on the
    // earlier one, OUT stays as the caller passed it.
    if (!valued[0] || !valued[1] || !valued[2])
        return;
    out->curconns = value_int(first[1]);
    out->opscompleted = value_int(first[2]);
    out->complete = true;
}

}  // namespace ldap_ber
