// etcd's KV messages in protobuf's wire format (etcd_wire.h).
#include "etcd_wire.h"

namespace orch::etcd::wire {

namespace {

// The low three bits of a field's tag. Protobuf's group types, 3 and 4, have no name here, and
// In::skip() fails on them.
enum WireType { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// ---- writing ----

void varint(std::string *out, uint64_t v) {
    // Seven bits go out at a time, the lowest first, with the top bit set on each byte but the
    // last: 300 becomes 0xac 0x02. The cast to char keeps just the low eight bits.
    while (v >= 0x80) {
        out->push_back((char)(v | 0x80));
        v >>= 7;
    }
    out->push_back((char)v);
}

// Number and type share one varint: field 4 as a number is 4 << 3 | 0 = 0x20, field 1 as bytes is
// 0x0a. Field numbers from 16 up take a second byte.
void tag(std::string *out, int field, WireType type) {
    varint(out, (uint64_t)field << 3 | (uint64_t)type);
}

// proto3 leaves out a field at its zero value; ALWAYS writes it anyway, as
// a member of a oneof must be to be set at all.
void number(std::string *out, int field, int64_t v, bool always = false) {
    if (v == 0 && !always)
        return;
    tag(out, field, kVarint);
    // A negative number goes out as its 64-bit two's complement, so it always takes ten bytes: -1
    // is nine times 0xff and then 0x01.
    varint(out, (uint64_t)v);
}

// Strings and nested messages have the same form, a tag, a length and the content, so this writes
// both. The length is in bytes.
void bytes(std::string *out, int field, std::string_view v, bool always = false) {
    if (v.empty() && !always)
        return;
    tag(out, field, kBytes);
    varint(out, v.size());
    out->append(v);
}

std::string range_message(std::string_view key, std::string_view range_end, int64_t revision,
                          bool serializable) {
    std::string m;
    bytes(&m, 1, key);
    bytes(&m, 2, range_end);
    // At 0 the revision is left out, which etcd takes as a read of the newest one.
    number(&m, 4, revision);
    number(&m, 7, serializable ? 1 : 0);
    return m;
}

std::string compare_message(const Compare &c) {
    std::string m;
    // Result and target go out as the numbers of their enumerators, so those must stay equal to
    // the ones in etcd's rpc.proto.
    number(&m, 1, (int64_t)c.result);
    number(&m, 2, (int64_t)c.target);
    bytes(&m, 3, c.key);
    // The operand is a oneof with one field for each target, so the field number must match the
    // target written above. A version of 0 still goes out, as 0x20 0x00.
    switch (c.target) {
        case Compare::Target::Version:
            number(&m, 4, c.number, true);
            break;
        case Compare::Target::Create:
            number(&m, 5, c.number, true);
            break;
        case Compare::Target::Mod:
            number(&m, 6, c.number, true);
            break;
        case Compare::Target::Value:
            bytes(&m, 7, c.value, true);
            break;
        case Compare::Target::Lease:
            number(&m, 8, c.number, true);
            break;
    }
    return m;
}

// Wraps one request in a RequestOp, whose field number tells etcd the kind: 1 range, 2 put, 3
// delete. A new kind needs its own case, or FIELD stays 0, which no reader accepts.
std::string op_message(const Request &r) {
    std::string inner;
    int field = 0;
    switch (r.kind) {
        case Request::Kind::Range:
            inner = range_message(r.key, r.range_end, r.revision, r.serializable);
            field = 1;
            break;
        case Request::Kind::Put:
            bytes(&inner, 1, r.key);
            bytes(&inner, 2, r.value);
            number(&inner, 3, r.lease);
            field = 2;
            break;
        case Request::Kind::Delete:
            bytes(&inner, 1, r.key);
            bytes(&inner, 2, r.range_end);
            field = 3;
            break;
    }
    std::string m;
    // Written even when INNER is empty, because the presence of the field is itself the choice of
    // operation.
    bytes(&m, field, inner, true);
    return m;
}

// ---- reading ----

class In {
   public:
    // A cursor over bytes it does not own. at_ never passes the end, so b_.size() - at_ cannot
    // wrap, and the views that bytes() gives out last only as long as the buffer. A failed read
    // may leave at_ moved, so the whole message has to be given up then.
    explicit In(std::string_view b) : b_(b) {}
    bool done() const { return at_ == b_.size(); }

    bool varint(uint64_t *v) {
        uint64_t x = 0;
        // Shifts 0 to 63 allow ten bytes, the most a 64-bit number needs; if the tenth still has
        // its top bit set, the loop ends and the read fails. 0xac 0x02 gives 0x2c | 2 << 7 = 300.
        for (int shift = 0; shift < 70; shift += 7) {
            if (at_ == b_.size())
                return false;
            uint8_t c = (uint8_t)b_[at_++];
            x |= (uint64_t)(c & 0x7f) << shift;
            if (!(c & 0x80)) {
                *v = x;
                return true;
            }
        }
        return false;
    }
    // The next field's number and wire type.
    bool field(int *number, int *type) {
        uint64_t t = 0;
        // Field number 0 is not valid in protobuf, and one above INT32_MAX would not fit the int.
        // Tag 0x12 gives field 2 of type 2 (bytes).
        if (!varint(&t) || t >> 3 == 0 || t >> 3 > INT32_MAX)
            return false;
        *number = (int)(t >> 3);
        *type = (int)(t & 7);
        return true;
    }
    bool bytes(std::string_view *v) {
        uint64_t n = 0;
        // N is compared with what is left, not at_ + n with the size, since a huge N could wrap
        // that sum and pass.
        if (!varint(&n) || n > b_.size() - at_)
            return false;
        *v = b_.substr(at_, n);
        at_ += n;
        return true;
    }
    // Steps over the payload of a field nobody took, going by its wire type alone.
    bool skip(int type) {
        uint64_t v = 0;
        std::string_view s;
        switch (type) {
            case kVarint:
                return varint(&v);
            case kFixed64:
                return advance(8);
            case kBytes:
                return bytes(&s);
            case kFixed32:
                return advance(4);
            default:
                return false;  // groups: not in etcd's messages
        }
    }

   private:
    bool advance(size_t n) {
        if (n > b_.size() - at_)
            return false;
        at_ += n;
        return true;
    }
    std::string_view b_;
    size_t at_ = 0;
};

// Reads the fields of one message, each handed to ON(number, type, in),
// which reads it or answers that it was not taken (then it is skipped).
template <typename On>
bool fields(std::string_view b, On on) {
    In in(b);
    while (!in.done()) {
        int number = 0, type = 0;
        if (!in.field(&number, &type))
            return false;
        // ON must leave IN where it was when it answers 0: skip() then reads the payload from its
        // start, and would land in the middle of it otherwise. An empty message never gets here
        // and counts as good, with all fields at zero.
        int taken = on(number, type, in);
        if (taken < 0)
            return false;
        if (!taken && !in.skip(type))
            return false;
    }
    return true;
}

// A field of a number (TYPE varint) into *OUT: 1 taken, -1 bad.
int take_number(int type, In &in, int64_t *out) {
    uint64_t v = 0;
    if (type != kVarint || !in.varint(&v))
        return -1;
    *out = (int64_t)v;
    return 1;
}

// The view points into the buffer being read; nothing is copied here.
int take_bytes(int type, In &in, std::string_view *out) {
    return type == kBytes && in.bytes(out) ? 1 : -1;
}

// Keeps field 3 and skips the rest. *REVISION is not touched when the header leaves it out, so the
// caller must give it a start value.
bool header(std::string_view b, int64_t *revision) {
    return fields(b, [&](int number, int type, In &in) {
        return number == 3 ? take_number(type, in, revision) : 0;
    });
}

bool key_value(std::string_view b, KeyValue *out) {
    // Collected aside, so that *OUT changes only once the whole message has been read. A field
    // that comes twice keeps its last value.
    KeyValue kv;
    std::string_view key, value;
    bool ok = fields(b, [&](int number, int type, In &in) {
        switch (number) {
            case 1:
                return take_bytes(type, in, &key);
            case 2:
                return take_number(type, in, &kv.create_revision);
            case 3:
                return take_number(type, in, &kv.mod_revision);
            case 4:
                return take_number(type, in, &kv.version);
            case 5:
                return take_bytes(type, in, &value);
            case 6:
                return take_number(type, in, &kv.lease);
            default:
                return 0;
        }
    });
    if (!ok)
        return false;
    kv.key = key;
    kv.value = value;
    *out = std::move(kv);
    return true;
}

// Appends entries as they come, so after a failure *KVS may hold some of them; callers pass a
// local vector and drop it then.
bool range_fields(std::string_view b, std::vector<KeyValue> *kvs, int64_t *revision) {
    return fields(b, [&](int number, int type, In &in) {
        std::string_view m;
        if (number == 1) {
            if (take_bytes(type, in, &m) < 0 || !header(m, revision))
                return -1;
            return 1;
        }
        if (number == 2) {
            KeyValue kv;
            if (take_bytes(type, in, &m) < 0 || !key_value(m, &kv))
                return -1;
            kvs->push_back(std::move(kv));
            return 1;
        }
        return 0;
    });
}

}  // namespace

std::string range_request(std::string_view key, std::string_view range_end, int64_t revision,
                          bool serializable) {
    return range_message(key, range_end, revision, serializable);
}

std::string txn_request(const Txn &t) {
    std::string m;
    for (const Compare &c : t.compare)
        bytes(&m, 1, compare_message(c), true);
    // Order matters: etcd answers the operations of the branch it ran in the order they were sent.
    for (const Request &r : t.success)
        bytes(&m, 2, op_message(r), true);
    for (const Request &r : t.failure)
        bytes(&m, 3, op_message(r), true);
    return m;
}

int range_response(std::string_view b, std::vector<KeyValue> *kvs, int64_t *revision) {
    std::vector<KeyValue> v;
    int64_t rev = 0;
    if (!range_fields(b, &v, &rev))
        return -1;
    *kvs = std::move(v);
    *revision = rev;
    return 0;
}

int txn_response(std::string_view b, TxnResult *out) {
    TxnResult r;
    bool ok = fields(b, [&](int number, int type, In &in) {
        std::string_view m;
        int64_t v = 0;
        switch (number) {
            case 1:
                return take_bytes(type, in, &m) < 0 || !header(m, &r.revision) ? -1 : 1;
            case 2:
                if (take_number(type, in, &v) < 0)
                    return -1;
                // A false is left out on the wire, and then TxnResult's own initial value stands.
                r.succeeded = v != 0;
                return 1;
            case 3:
                if (take_bytes(type, in, &m) < 0)
                    return -1;
                // A ResponseOp: only a range's answer is kept.
                return fields(m,
                              [&](int op, int op_type, In &op_in) {
                                  std::string_view rr;
                                  // Answers to puts and deletes are skipped, so r.ranges counts
                                  // ranges, not operations: after a put and then a range, the
                                  // range's answer is ranges[0].
                                  if (op != 1)
                                      return 0;
                                  std::vector<KeyValue> kvs;
                                  // The revision in a nested range answer is dropped; the
                                  // transaction's own header supplies r.revision.
                                  int64_t ignored = 0;
                                  if (take_bytes(op_type, op_in, &rr) < 0 ||
                                      !range_fields(rr, &kvs, &ignored))
                                      return -1;
                                  r.ranges.push_back(std::move(kvs));
                                  return 1;
                              })
                           ? 1
                           : -1;
            default:
                return 0;
        }
    });
    if (!ok)
        return -1;
    *out = std::move(r);
    return 0;
}

std::string frame(const std::string &message) {
    std::string f;
    // The length has 32 bits, so MESSAGE must stay below 4 GiB. One of 300 bytes gets the prefix
    // 00 00 00 01 2c.
    uint32_t n = (uint32_t)message.size();
    f.push_back(0);
    f.push_back((char)(n >> 24));
    f.push_back((char)(n >> 16));
    f.push_back((char)(n >> 8));
    f.push_back((char)n);
    f += message;
    return f;
}

int unframe(std::string_view b, std::string_view *message) {
    if (b.size() < 5 || b[0] != 0)
        return -1;
    // Each byte goes through uint8_t first: a char of 0x80 or more can be negative, and its sign
    // bits would then fill the higher bytes.
    uint32_t n = (uint32_t)(uint8_t)b[1] << 24 | (uint32_t)(uint8_t)b[2] << 16 |
                 (uint32_t)(uint8_t)b[3] << 8 | (uint32_t)(uint8_t)b[4];
    // Refuses a message cut short as well as anything after it, such as a second frame. A length
    // of 0 with nothing behind it is a good, empty message.
    if (n != b.size() - 5)
        return -1;
    *message = b.substr(5);
    return 0;
}

}  // namespace orch::etcd::wire
