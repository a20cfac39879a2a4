// The cluster store on etcd: every node of a cluster of separate machines
// reads and writes the same keys, and etcd's transactions give the
// atomicity that the SQLite file gets from its write lock.
//
// Keys, under P = "/orch/<cluster>/"; a name in a key is escaped (every
// byte but letters, digits, '.', '_', '-' as %XX) and a node's name is
// lowered first, since node names are unique ignoring case:
//   P generation                  {"schema":1,"generation":N,"by":T}
//   configuration, raised with the generation in one transaction:
//   P config/cluster              {"props":PROPS}
//   P config/nodes/<node>         {"id":N,"name":S}
//   P config/types/<type>         {"name":S,"order":N,"props":PROPS,"params":[PARAM...]}
//   P config/groups/<group>       {"name":S,"order":N,"props":PROPS,"resources":[S...]}
//   P config/resources/<res>      {"name":S,"order":N,"group":S,"type":S,
//                                  "props":PROPS,"ext":PROPS}
//   state, outside the generation:
//   P state/node/<node>/rs/<res>  {"state":N,"time":T}
//   P state/node/<node>/status/<res>  {"status":N,"message":S,"time":T}
//   P state/node/<node>/rg/<group>    {"state":N,"time":T[,"by":T]}
//   P state/node/<node>/failure/<group>  {"time":T}
//   P state/placement/<group>     {"node":S,"seq":N,"restarts":N,"time":T,"by":T}
//   the decision trace, outside the change watch's interest:
//   P trace/seq/<group>           {"seq":N} the group's last event number
//   P trace/events/<group>/<N>    EVENT, N the group's event number in 20
//                                 digits; trimmed to Event_history in the
//                                 transaction that adds one; an event's seq
//                                 is the revision that wrote it
//   P trace/counters/<res>/<node>/<name>/<key>  {"resource":S,"node":S,"name":S,
//                                 "key":S,"value":N,"time_ns":T}
//   P trace/probe/<res>/<node>    {"resource":S,"node":S,"failures":N,...}
//   where <group> "%" stands for no group (no escaped name is "%").
//   on leases, beside them:
//   P members/<node>              {"node":S} on the node's lease: the node is in
//                                 the cluster exactly while it exists
//   P owner/<group>               {"node":S,"by":T} on the owner's lease: the group
//                                 may run there only
// PROPS is {NAME:{"kind":K,"value":V}...}, V an integer (Int, Boolean), a
// text (String, Enum) or a list of texts (StringArray).  PARAM is
// {"name","extension","kind","default"?,"min"?,"max"?,"minlength"?,
// "maxlength"?,"array_minsize"?,"array_maxsize"?,"choices","tunable",
// "description"}, a bound that is not set left out.  "order" keeps creation
// order (the generation that created the object, and its op's place in the
// change); a group keeps its resources' names in that order, so that
// reading a group is one read.  "by" names the transaction that wrote the
// key, so that a write whose answer was lost (a member that failed after
// committing it) is recognised when it is sent again.  A cluster written
// before leases may still hold state/heartbeat/ keys: they mean nothing
// now, and go with their node.
//
// A node's lease belongs to its store (its orchd): heartbeat() grants it
// and keeps it alive with one keepalive each, and checks that the member
// key is on it only when it cannot know: without the change watch
// running, or once the watch saw a member key go or move.  An owner key
// is taken in the claim's transaction, which finds it absent or already
// this node's on this lease; it goes when its lease ends, so a group is
// never owned by a node that is out of the cluster.
//
// A snapshot is one revision: its first read (the generation) fixes the
// revision, and every later read asks for that revision, so it sees what
// was there then whatever was written since.  A configuration change reads
// the whole configuration at one revision, checks it as the SQLite store
// does, and writes in one transaction that compares the generation key's
// modification revision: every change raises the generation, so an
// unchanged generation key means the configuration checked is still the
// configuration.  State writes compare that the objects they name exist.
// A value that is not as written here is an error (RMX_ERR_INTERNAL) that
// names its key.
#include "store_etcd.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "etcd_client.h"
#include "model.h"
#include "orch_fence.h"
#include "rmx.h"
#include "store_etcd_values.h"
#include "store_sqlite.h"

namespace orch {
namespace {

using etcd::Compare;
using etcd::KeyValue;
using etcd::Request;
using nlohmann::json;

constexpr int kSchemaVersion = 1;
// Ops of one change are ordered within its generation by their place.
constexpr int kOrderBits = 20;
// A claim re-reads and decides again when something it relied on moved
// between its read and its transaction (a heartbeat, usually).
constexpr int kClaimRounds = 4;

// The shortest try of one endpoint for a keepalive: a member of a cluster
// that is electing a leader (etcd's election time-out is a second by
// default) answers within it.
constexpr int kShortestKeepaliveTryMs = 1000;
// A change without an expected generation is sent again when another
// writer's came first; a bound, with a short random pause between rounds.
constexpr int kApplyRounds = 64;
// Single reads of one node's state (or of placements, or of owners) at one
// revision before all of it is read in one range instead.
constexpr int kSinglesBeforeRange = 8;

// What a get of librmx needs of the store is what the SQLite file gives
// it: every configuration change that had returned to its writer before
// the get began is in its answer, or the get answers RMX_ERR_SEQID,
// whoever wrote it and on whichever node.  A serializable read of the
// generation gives less (a member behind its leader, or cut off from it,
// answers what it last heard), and a linearizable one for each get costs
// a round trip to a quorum each time, a hundred of them as a method
// program loads its properties.  So what a linearizable snapshot says of
// the configuration stands for kConfigReadLeaseUs after its read was
// sent (config_snapshot()), and every change waits that long after its
// commit before it returns (wait_out_config_reads()): a change that
// returned before a get began was committed before the read that the get
// is answered from was sent, and so is in it.  The margin is for the
// clocks of two machines, which may go at slightly different rates.
// CLOCK_BOOTTIME goes on through a suspend, so a window never outlasts
// its time.  State (member keys, states, status, placements, owners) is
// written without waiting, and librmx reads it through a snapshot of its
// own.
constexpr int64_t kConfigReadLeaseUs = 20000;
constexpr int64_t kConfigReadLeaseMarginUs = 2000;

int64_t boot_us() {
    struct timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

void wait_out_config_reads() {
    struct timespec t = {0, (kConfigReadLeaseUs + kConfigReadLeaseMarginUs) * 1000L};
    while (clock_nanosleep(CLOCK_BOOTTIME, 0, &t, &t) == EINTR) {
    }
}

// The -R, -T and -G values of this process's command line.
void method_names(std::string *resource, std::string *type, std::string *group) {
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0 || n == (ssize_t)sizeof buf)
        return;
    std::vector<std::string> args;
    for (ssize_t i = 0; i < n;) {
        size_t len = strnlen(buf + i, (size_t)(n - i));
        args.emplace_back(buf + i, len);
        i += (ssize_t)len + 1;
    }
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        std::string *to = args[i] == "-R"   ? resource
                          : args[i] == "-T" ? type
                          : args[i] == "-G" ? group
                                            : nullptr;
        if (to)
            *to = args[++i];
    }
}

int fail(int code, std::string message) {
    store_error_text() = std::move(message);
    return code;
}

// ---- keys ----

std::string escape(std::string_view name, bool lower) {
    std::string out;
    for (unsigned char c : name) {
        if (lower)
            c = (unsigned char)tolower(c);
        if (isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += (char)c;
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

struct Keys {
    std::string p;  // "/orch/<cluster>/"

    std::string generation() const { return p + "generation"; }
    std::string config() const { return p + "config/"; }
    std::string cluster() const { return p + "config/cluster"; }
    std::string nodes() const { return p + "config/nodes/"; }
    std::string node(std::string_view n) const { return nodes() + escape(n, true); }
    std::string types() const { return p + "config/types/"; }
    std::string type(std::string_view n) const { return types() + escape(n, false); }
    std::string groups() const { return p + "config/groups/"; }
    std::string group(std::string_view n) const { return groups() + escape(n, false); }
    std::string resources() const { return p + "config/resources/"; }
    std::string resource(std::string_view n) const { return resources() + escape(n, false); }
    std::string heartbeats() const { return p + "state/heartbeat/"; }
    std::string heartbeat(std::string_view node) const { return heartbeats() + escape(node, true); }
    std::string node_state(std::string_view node) const {
        return p + "state/node/" + escape(node, true) + "/";
    }
    std::string rs(std::string_view node, std::string_view r) const {
        return node_state(node) + "rs/" + escape(r, false);
    }
    std::string status(std::string_view node, std::string_view r) const {
        return node_state(node) + "status/" + escape(r, false);
    }
    std::string rg(std::string_view node, std::string_view g) const {
        return node_state(node) + "rg/" + escape(g, false);
    }
    std::string failure(std::string_view node, std::string_view g) const {
        return node_state(node) + "failure/" + escape(g, false);
    }
    std::string placements() const { return p + "state/placement/"; }
    std::string placement(std::string_view g) const { return placements() + escape(g, false); }
    std::string members() const { return p + "members/"; }
    std::string member(std::string_view node) const { return members() + escape(node, true); }
    std::string owners() const { return p + "owner/"; }
    std::string owner(std::string_view g) const { return owners() + escape(g, false); }
    std::string trace() const { return p + "trace/"; }
    static std::string trace_group(std::string_view g) {
        return g.empty() ? std::string("%") : escape(g, false);
    }
    std::string trace_seq(std::string_view g) const { return p + "trace/seq/" + trace_group(g); }
    std::string all_events() const { return p + "trace/events/"; }
    std::string events(std::string_view g) const { return all_events() + trace_group(g) + "/"; }
    std::string event(std::string_view g, int64_t n) const {
        char num[32];
        snprintf(num, sizeof num, "%020lld", (long long)n);
        return events(g) + num;
    }
    std::string counters() const { return p + "trace/counters/"; }
    std::string counters(std::string_view r) const { return counters() + escape(r, false) + "/"; }
    std::string counter(std::string_view r, std::string_view node, std::string_view name,
                        std::string_view key) const {
        return counters(r) + escape(node, true) + "/" + escape(name, false) + "/" +
               escape(key, false);
    }
    std::string probes(std::string_view r) const {
        return p + "trace/probe/" + escape(r, false) + "/";
    }
    std::string probe(std::string_view r, std::string_view node) const {
        return probes(r) + escape(node, true);
    }
};

// ---- values ----

bool valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and
        // code points past U+10FFFF, as JSON's encoders do.
        size_t more = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            lo = c == 0xe0 ? 0xa0 : 0x80;
            hi = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            lo = c == 0xf0 ? 0x90 : 0x80;
            hi = c == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (n - i <= more)
            return false;
        unsigned char second = (unsigned char)s[i + 1];
        if (second < lo || second > hi)
            return false;
        for (size_t k = 2; k <= more; ++k)
            if (((unsigned char)s[i + k] & 0xc0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

// JSON holds text only as UTF-8: a text that is not is refused before it
// is written, rather than written changed.
bool all_utf8(const json &j) {
    if (j.is_string())
        return valid_utf8(j.get_ref<const std::string &>());
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            if (!valid_utf8(it.key()) || !all_utf8(it.value()))
                return false;
    } else if (j.is_array()) {
        for (const json &e : j)
            if (!all_utf8(e))
                return false;
    }
    return true;
}

json value_json(const Value &v) {
    switch (v.kind) {
        case Kind::Int:
        case Kind::Boolean:
            return v.num;
        case Kind::StringArray:
            return v.items;
        default:
            return v.text;
    }
}

json props_json(const PropMap &props) {
    json o = json::object();
    for (const auto &[name, v] : props)
        o[name] = json{{"kind", (int)v.kind}, {"value", value_json(v)}};
    return o;
}

// A key or a name out of etcd as a message names it: whole, on one line
// (anyone may have written it).
using orch::model::one_line;

// An integer of JSON as int64_t: one past INT64_MAX (JSON has no bound)
// is none, rather than read as a negative one.
bool int64_of(const json &j, int64_t *out) {
    if (!j.is_number_integer() ||
        (j.is_number_unsigned() && j.get<uint64_t>() > (uint64_t)INT64_MAX))
        return false;
    *out = j.get<int64_t>();
    return true;
}

// Reads the fields of one stored object; the first problem is kept, with
// the key it was found in.
class Reader {
   public:
    explicit Reader(std::string key) : key_(std::move(key)) {}

    bool parse(const std::string &text, json *out) {
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return bad("not a JSON object");
        *out = std::move(j);
        return true;
    }
    bool i64(const json &o, const char *name, int64_t *out) {
        auto it = o.find(name);
        if (it == o.end() || !it->is_number_integer())
            return bad(std::string("no integer \"") + name + "\"");
        if (!int64_of(*it, out))
            return bad(std::string("\"") + name + "\" out of range");
        return true;
    }
    bool i32(const json &o, const char *name, int32_t *out) {
        int64_t v = 0;
        if (!i64(o, name, &v))
            return false;
        if (v < INT32_MIN || v > INT32_MAX)
            return bad(std::string("\"") + name + "\" out of range");
        *out = (int32_t)v;
        return true;
    }
    // An optional bound: absent is not set.
    bool bound(const json &o, const char *name, bool *has, int32_t *out) {
        *has = o.contains(name);
        *out = 0;
        return !*has || i32(o, name, out);
    }
    bool text(const json &o, const char *name, std::string *out) {
        auto it = o.find(name);
        if (it == o.end() || !it->is_string())
            return bad(std::string("no text \"") + name + "\"");
        *out = it->get<std::string>();
        return true;
    }
    // An optional text: absent is "".
    bool optional_text(const json &o, const char *name, std::string *out) {
        if (!o.contains(name)) {
            out->clear();
            return true;
        }
        return text(o, name, out);
    }
    bool boolean(const json &o, const char *name, bool *out) {
        auto it = o.find(name);
        if (it == o.end() || !it->is_boolean())
            return bad(std::string("no boolean \"") + name + "\"");
        *out = it->get<bool>();
        return true;
    }
    bool texts(const json &o, const char *name, std::vector<std::string> *out) {
        auto it = o.find(name);
        if (it == o.end() || !it->is_array())
            return bad(std::string("no list \"") + name + "\"");
        return list(*it, out);
    }
    bool list(const json &a, std::vector<std::string> *out) {
        std::vector<std::string> v;
        for (const json &e : a) {
            if (!e.is_string())
                return bad("a list item that is no text");
            v.push_back(e.get<std::string>());
        }
        *out = std::move(v);
        return true;
    }
    bool kind(const json &o, const char *name, Kind *out) {
        int32_t k = 0;
        if (!i32(o, name, &k))
            return false;
        if (k < 0 || k > 4)
            return bad("bad value kind");
        *out = (Kind)k;
        return true;
    }
    bool value(const json &j, Kind k, Value *out) {
        Value v;
        v.kind = k;
        switch (k) {
            case Kind::Int:
            case Kind::Boolean: {
                int64_t n = 0;
                if (!int64_of(j, &n) || n < INT32_MIN || n > INT32_MAX)
                    return bad("a value that is no 32-bit integer");
                v.num = (int32_t)n;
                break;
            }
            case Kind::StringArray:
                if (!j.is_array())
                    return bad("a value that is no list");
                if (!list(j, &v.items))
                    return false;
                break;
            default:
                if (!j.is_string())
                    return bad("a value that is no text");
                v.text = j.get<std::string>();
        }
        *out = std::move(v);
        return true;
    }
    bool props(const json &o, const char *name, PropMap *out) {
        auto it = o.find(name);
        if (it == o.end() || !it->is_object())
            return bad(std::string("no object \"") + name + "\"");
        PropMap m;
        for (auto p = it->begin(); p != it->end(); ++p) {
            if (!p->is_object() || !p->contains("value"))
                return bad(
                    std::string("property ").append(one_line(p.key())).append(" is no value"));
            Kind k;
            Value v;
            if (!kind(*p, "kind", &k) || !value((*p)["value"], k, &v))
                return false;
            // Names are one ignoring case: the store writes each once.
            if (!m.emplace(p.key(), std::move(v)).second)
                return bad(
                    std::string("property ").append(one_line(p.key())).append(" named twice"));
        }
        *out = std::move(m);
        return true;
    }
    bool bad(const std::string &why) {
        if (error_.empty())
            error_ = std::string("etcd key ")
                         .append(one_line(key_))
                         .append(" holds no value of ours: ")
                         .append(why);
        return false;
    }
    int error() { return fail(RMX_ERR_INTERNAL, error_); }

   private:
    std::string key_;
    std::string error_;
};

// Creation order comes with the stored object.
struct Ordered {
    int64_t order = 0;
};
struct TypeObj : Ordered {
    TypeRec rec;
};
struct GroupObj : Ordered {
    GroupRec rec;
};
struct ResourceObj : Ordered {
    ResourceRec rec;
};

json node_json(const NodeRec &n) {
    return json{{"id", n.id}, {"name", n.name}};
}

bool node_of(const KeyValue &kv, NodeRec *out) {
    Reader r(kv.key);
    json j;
    NodeRec n;
    if (!r.parse(kv.value, &j) || !r.i32(j, "id", &n.id) || !r.text(j, "name", &n.name))
        return r.error(), false;
    *out = std::move(n);
    return true;
}

json type_json(const TypeObj &t) {
    json params = json::array();
    for (const ParamDecl &d : t.rec.params) {
        json p = {
            {"name", d.name},       {"extension", d.extension},  {"kind", (int)d.kind},
            {"choices", d.choices}, {"tunable", (int)d.tunable}, {"description", d.description}};
        if (d.has_default) {
            Value v = d.default_value;
            v.kind = d.kind;
            p["default"] = value_json(v);
        }
        auto opt = [&p](const char *name, bool has, int32_t v) {
            if (has)
                p[name] = v;
        };
        opt("min", d.has_min, d.min);
        opt("max", d.has_max, d.max);
        opt("minlength", d.has_minlength, d.minlength);
        opt("maxlength", d.has_maxlength, d.maxlength);
        opt("array_minsize", d.has_array_minsize, d.array_minsize);
        opt("array_maxsize", d.has_array_maxsize, d.array_maxsize);
        params.push_back(std::move(p));
    }
    return json{{"name", t.rec.name},
                {"order", t.order},
                {"props", props_json(t.rec.props)},
                {"params", std::move(params)}};
}

bool type_of(const KeyValue &kv, TypeObj *out) {
    Reader r(kv.key);
    json j;
    TypeObj t;
    if (!r.parse(kv.value, &j) || !r.text(j, "name", &t.rec.name) || !r.i64(j, "order", &t.order) ||
        !r.props(j, "props", &t.rec.props))
        return r.error(), false;
    auto ps = j.find("params");
    if (ps == j.end() || !ps->is_array())
        return r.bad("no list \"params\""), r.error(), false;
    for (const json &p : *ps) {
        ParamDecl d;
        int32_t tun = 0;
        if (!p.is_object() || !r.text(p, "name", &d.name) ||
            !r.boolean(p, "extension", &d.extension) || !r.kind(p, "kind", &d.kind) ||
            !r.texts(p, "choices", &d.choices) || !r.i32(p, "tunable", &tun) ||
            !r.text(p, "description", &d.description) || !r.bound(p, "min", &d.has_min, &d.min) ||
            !r.bound(p, "max", &d.has_max, &d.max) ||
            !r.bound(p, "minlength", &d.has_minlength, &d.minlength) ||
            !r.bound(p, "maxlength", &d.has_maxlength, &d.maxlength) ||
            !r.bound(p, "array_minsize", &d.has_array_minsize, &d.array_minsize) ||
            !r.bound(p, "array_maxsize", &d.has_array_maxsize, &d.array_maxsize))
            return r.bad("a bad parameter"), r.error(), false;
        d.tunable = tun >= 0 && tun <= 3 ? (Tunable)tun : Tunable::Never;
        d.has_default = p.contains("default");
        d.default_value.kind = d.kind;
        if (d.has_default && !r.value(p["default"], d.kind, &d.default_value))
            return r.error(), false;
        t.rec.params.push_back(std::move(d));
    }
    *out = std::move(t);
    return true;
}

json group_json(const GroupObj &g) {
    return json{{"name", g.rec.name},
                {"order", g.order},
                {"props", props_json(g.rec.props)},
                {"resources", g.rec.resources}};
}

bool group_of(const KeyValue &kv, GroupObj *out) {
    Reader r(kv.key);
    json j;
    GroupObj g;
    if (!r.parse(kv.value, &j) || !r.text(j, "name", &g.rec.name) || !r.i64(j, "order", &g.order) ||
        !r.props(j, "props", &g.rec.props) || !r.texts(j, "resources", &g.rec.resources))
        return r.error(), false;
    *out = std::move(g);
    return true;
}

json resource_json(const ResourceObj &o) {
    return json{{"name", o.rec.name},
                {"order", o.order},
                {"group", o.rec.group},
                {"type", o.rec.type},
                {"props", props_json(o.rec.props)},
                {"ext", props_json(o.rec.ext)}};
}

bool resource_of(const KeyValue &kv, ResourceObj *out) {
    Reader r(kv.key);
    json j;
    ResourceObj o;
    if (!r.parse(kv.value, &j) || !r.text(j, "name", &o.rec.name) || !r.i64(j, "order", &o.order) ||
        !r.text(j, "group", &o.rec.group) || !r.text(j, "type", &o.rec.type) ||
        !r.props(j, "props", &o.rec.props) || !r.props(j, "ext", &o.rec.ext))
        return r.error(), false;
    *out = std::move(o);
    return true;
}

bool cluster_of(const KeyValue &kv, ClusterRec *out) {
    Reader r(kv.key);
    json j;
    ClusterRec c;
    if (!r.parse(kv.value, &j) || !r.props(j, "props", &c.props))
        return r.error(), false;
    *out = std::move(c);
    return true;
}

struct Generation {
    int64_t value = 0;
    std::string by;
};

bool generation_of(const KeyValue &kv, Generation *out) {
    Reader r(kv.key);
    json j;
    int64_t schema = 0;
    Generation g;
    if (!r.parse(kv.value, &j) || !r.i64(j, "schema", &schema) ||
        !r.i64(j, "generation", &g.value) || !r.optional_text(j, "by", &g.by))
        return r.error(), false;
    if (schema != kSchemaVersion)
        return fail(RMX_ERR_INTERNAL, std::string("etcd key ")
                                          .append(one_line(kv.key))
                                          .append(": cluster store of schema version ")
                                          .append(std::to_string(schema))),
               false;
    *out = std::move(g);
    return true;
}

std::string generation_json(int64_t value, const std::string &by) {
    return json{{"schema", kSchemaVersion}, {"generation", value}, {"by", by}}.dump();
}

bool state_of(const KeyValue &kv, StateRec *out, std::string *by = nullptr) {
    Reader r(kv.key);
    json j;
    StateRec s;
    s.set = true;
    std::string writer;
    if (!r.parse(kv.value, &j) || !r.i32(j, "state", &s.value) || !r.i64(j, "time", &s.time) ||
        !r.optional_text(j, "by", &writer))
        return r.error(), false;
    if (by)
        *by = std::move(writer);
    *out = s;
    return true;
}

bool time_of(const KeyValue &kv, int64_t *out) {
    Reader r(kv.key);
    json j;
    if (!r.parse(kv.value, &j) || !r.i64(j, "time", out))
        return r.error(), false;
    return true;
}

bool status_of(const KeyValue &kv, StatusRec *out) {
    Reader r(kv.key);
    json j;
    StatusRec s;
    s.set = true;
    if (!r.parse(kv.value, &j) || !r.i32(j, "status", &s.status) ||
        !r.text(j, "message", &s.message) || !r.i64(j, "time", &s.time))
        return r.error(), false;
    *out = std::move(s);
    return true;
}

bool placement_of(const KeyValue &kv, PlacementRec *out, std::string *by = nullptr) {
    Reader r(kv.key);
    json j;
    PlacementRec p;
    p.set = true;
    std::string writer;
    if (!r.parse(kv.value, &j) || !r.text(j, "node", &p.node) || !r.i64(j, "seq", &p.seq) ||
        !r.i64(j, "restarts", &p.restarts) || !r.i64(j, "time", &p.time) ||
        !r.optional_text(j, "by", &writer))
        return r.error(), false;
    if (by)
        *by = std::move(writer);
    *out = std::move(p);
    return true;
}

bool owner_of(const KeyValue &kv, std::string *node) {
    Reader r(kv.key);
    json j;
    if (!r.parse(kv.value, &j) || !r.text(j, "node", node))
        return r.error(), false;
    return true;
}

json placement_obj(const PlacementRec &p, const std::string &by) {
    return json{
        {"node", p.node}, {"seq", p.seq}, {"restarts", p.restarts}, {"time", p.time}, {"by", by}};
}

std::string placement_json(const PlacementRec &p, const std::string &by) {
    return placement_obj(p, by).dump();
}

std::string state_json(int32_t state, int64_t time, const std::string &by = {}) {
    json j = {{"state", state}, {"time", time}};
    if (!by.empty())
        j["by"] = by;
    return j.dump();
}

// The rmx code of a failed etcd call, its message kept.
int client_error(const etcd::Error &e) {
    switch (e.fail) {
        case etcd::Fail::Unreachable:
            return fail(RMX_ERR_BUSY, e.message);
        case etcd::Fail::Server:
            if (e.code == etcd::kCodeInvalidArgument)
                return fail(RMX_ERR_INVAL, "etcd refused the request: " + e.message);
            if (e.code == 7 || e.code == 16)  // permission denied, unauthenticated
                return fail(RMX_ERR_ACCESS, "etcd refused the request: " + e.message);
            if (e.code == etcd::kCodeOutOfRange || e.code == etcd::kCodeUnavailable)
                return fail(RMX_ERR_BUSY, "etcd: " + e.message);
            return fail(RMX_ERR_INTERNAL, "etcd: " + e.message);
        default:
            return fail(RMX_ERR_INTERNAL, e.message);
    }
}

// A name for each transaction of this process, so that one sent again
// after its answer was lost knows its own write.
std::string new_token() {
    static std::atomic<uint64_t> counter{0};
    static uint64_t seed = [] {
        uint64_t s = 0;
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, &s, sizeof s) != (ssize_t)sizeof s)
                s = 0;
            ::close(fd);
        }
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return s ^ (uint64_t)t.tv_nsec ^ ((uint64_t)getpid() << 32);
    }();
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%016llx-%llu", (int)getpid(), (unsigned long long)seed,
             (unsigned long long)++counter);
    return buf;
}

bool by_order(const Ordered &a, const Ordered &b) {
    return a.order < b.order;
}

// ---- the decision trace ----

struct EventNum {
    const char *name;
    int64_t EventRec::*field;
};
const EventNum kEventNums[] = {
    {"score", &EventRec::score},
    {"response_ms", &EventRec::response_ms},
    {"exit_status", &EventRec::exit_status},
    {"duration_ms", &EventRec::duration_ms},
    {"failures", &EventRec::failures},
    {"window_sum", &EventRec::window_sum},
    {"retry_count", &EventRec::retry_count},
    {"retry_interval", &EventRec::retry_interval},
};
struct EventText {
    const char *name;
    std::string EventRec::*field;
};
const EventText kEventTexts[] = {
    {"group", &EventRec::group}, {"node", &EventRec::node}, {"resource", &EventRec::resource},
    {"kind", &EventRec::kind},   {"what", &EventRec::what}, {"from", &EventRec::from},
    {"why", &EventRec::why},     {"by", &EventRec::by},     {"answer", &EventRec::answer},
};

json event_json(const EventRec &ev) {
    json j = json::object();
    for (const EventText &t : kEventTexts)
        j[t.name] = ev.*t.field;
    j["time_ns"] = ev.time_ns;
    for (const EventNum &n : kEventNums)
        if (ev.*n.field != kEventUnset)
            j[n.name] = ev.*n.field;
    return j;
}

bool event_of(const KeyValue &kv, EventRec *out) {
    Reader r(kv.key);
    json j;
    EventRec ev;
    if (!r.parse(kv.value, &j) || !r.i64(j, "time_ns", &ev.time_ns))
        return r.error(), false;
    for (const EventText &t : kEventTexts)
        if (!r.text(j, t.name, &(ev.*t.field)))
            return r.error(), false;
    for (const EventNum &n : kEventNums)
        if (j.contains(n.name) && !r.i64(j, n.name, &(ev.*n.field)))
            return r.error(), false;
    ev.seq = kv.mod_revision;
    *out = std::move(ev);
    return true;
}

bool counter_of(const KeyValue &kv, CounterRec *out) {
    Reader r(kv.key);
    json j;
    CounterRec c;
    if (!r.parse(kv.value, &j) || !r.text(j, "resource", &c.resource) ||
        !r.text(j, "node", &c.node) || !r.text(j, "name", &c.name) || !r.text(j, "key", &c.key) ||
        !r.i64(j, "value", &c.value) || !r.i64(j, "time_ns", &c.time_ns))
        return r.error(), false;
    *out = std::move(c);
    return true;
}

json probe_json(const ProbeHistoryRec &h) {
    return json{{"resource", h.resource},
                {"node", h.node},
                {"failures", h.failures},
                {"window_sum", h.window_sum},
                {"retry_count", h.retry_count},
                {"retry_interval", h.retry_interval},
                {"last_failure_ns", h.last_failure_ns},
                {"last_failure_score", h.last_failure_score},
                {"last_failure_message", h.last_failure_message},
                {"restarts", h.restarts},
                {"mean_response_us", h.mean_response_us},
                {"probes", h.probes},
                {"time_ns", h.time_ns}};
}

bool probe_of(const KeyValue &kv, ProbeHistoryRec *out) {
    Reader r(kv.key);
    json j;
    ProbeHistoryRec h;
    if (!r.parse(kv.value, &j) || !r.text(j, "resource", &h.resource) ||
        !r.text(j, "node", &h.node) || !r.i32(j, "failures", &h.failures) ||
        !r.i32(j, "window_sum", &h.window_sum) || !r.i32(j, "retry_count", &h.retry_count) ||
        !r.i32(j, "retry_interval", &h.retry_interval) ||
        !r.i64(j, "last_failure_ns", &h.last_failure_ns) ||
        !r.i32(j, "last_failure_score", &h.last_failure_score) ||
        !r.text(j, "last_failure_message", &h.last_failure_message) ||
        !r.i32(j, "restarts", &h.restarts) || !r.i64(j, "mean_response_us", &h.mean_response_us) ||
        !r.i64(j, "probes", &h.probes) || !r.i64(j, "time_ns", &h.time_ns))
        return r.error(), false;
    *out = std::move(h);
    return true;
}

bool trace_seq_of(const KeyValue &kv, int64_t *out) {
    Reader r(kv.key);
    json j;
    if (!r.parse(kv.value, &j) || !r.i64(j, "seq", out))
        return r.error(), false;
    return true;
}

// Rounds of a trace write that another writer's came before (orchd and
// the fault monitor may add to one group at once).
constexpr int kTraceRounds = 8;

class EtcdStore;

// ---- snapshots ----

class EtcdSnapshot : public Snapshot {
   public:
    EtcdSnapshot(EtcdStore *store, int64_t revision, int64_t gen, int64_t gen_mod)
        : store_(store), rev_(revision), gen_(gen), gen_mod_(gen_mod) {}

    int64_t generation() const override { return gen_; }

    int cluster(ClusterRec *out) override {
        std::optional<KeyValue> kv;
        if (int rc = one(keys().cluster(), &kv))
            return rc;
        ClusterRec c;
        if (kv && !cluster_of(*kv, &c))
            return RMX_ERR_INTERNAL;
        *out = std::move(c);
        return 0;
    }

    int nodes(std::vector<NodeRec> *out) override {
        if (int rc = load_nodes())
            return rc;
        *out = nodes_;
        return 0;
    }

    int node(std::string_view name, NodeRec *out) override {
        if (int rc = load_nodes())
            return rc;
        for (const NodeRec &n : nodes_)
            if (iequals(n.name, name)) {
                *out = n;
                return 0;
            }
        return fail(RMX_ERR_NODE, "no such node");
    }

    int node_by_id(int32_t id, NodeRec *out) override {
        if (int rc = load_nodes())
            return rc;
        for (const NodeRec &n : nodes_)
            if (n.id == id) {
                *out = n;
                return 0;
            }
        return fail(RMX_ERR_NODE, "no such node");
    }

    int types(std::vector<std::string> *out) override {
        return names_under<TypeObj>(
            keys().types(), type_of, [](const TypeObj &) { return true; }, out);
    }

    int type(std::string_view name, TypeRec *out) override {
        std::optional<KeyValue> kv;
        if (int rc = one(keys().type(name), &kv))
            return rc;
        if (!kv)
            return fail(RMX_ERR_RT, "no such object: " + std::string(name));
        TypeObj t;
        if (!decoded(*kv, &t))
            return RMX_ERR_INTERNAL;
        *out = std::move(t.rec);
        return 0;
    }

    int groups(std::vector<std::string> *out) override {
        return names_under<GroupObj>(
            keys().groups(), group_of, [](const GroupObj &) { return true; }, out);
    }

    int group(std::string_view name, GroupRec *out) override {
        GroupObj g;
        if (int rc = find_group(name, &g))
            return rc;
        *out = std::move(g.rec);
        return 0;
    }

    int resources(std::vector<std::string> *out) override { return resource_names({}, false, out); }

    int resources_of_type(std::string_view type, std::vector<std::string> *out) override {
        return resource_names(type, true, out);
    }

    int resource(std::string_view name, ResourceRec *out) override {
        ResourceObj r;
        if (int rc = find_resource(name, &r))
            return rc;
        *out = std::move(r.rec);
        return 0;
    }

    int resource_state(std::string_view resource, int32_t node_id, StateRec *out) override {
        return state_at(resource, true, node_id, &Keys::rs, out);
    }

    int group_state(std::string_view group, int32_t node_id, StateRec *out) override {
        return state_at(group, false, node_id, &Keys::rg, out);
    }

    int group_failure(std::string_view group, int32_t node_id, StateRec *out) override {
        GroupObj g;
        if (int rc = find_group(group, &g))
            return rc;
        if (int rc = load_nodes())
            return rc;
        StateRec st;
        if (const NodeRec *n = by_id(node_id)) {
            std::optional<KeyValue> kv;
            if (int rc = one(keys().failure(n->name, group), &kv))
                return rc;
            if (kv) {
                st.set = true;
                if (!time_of(*kv, &st.time))
                    return RMX_ERR_INTERNAL;
            }
        }
        *out = st;
        return 0;
    }

    int resource_status(std::string_view resource, int32_t node_id, StatusRec *out) override {
        ResourceObj r;
        if (int rc = find_resource(resource, &r))
            return rc;
        StatusRec st;
        if (int rc = load_nodes())
            return rc;
        if (const NodeRec *n = by_id(node_id)) {
            std::optional<KeyValue> kv;
            if (int rc = one(keys().status(n->name, resource), &kv))
                return rc;
            if (kv && !status_of(*kv, &st))
                return RMX_ERR_INTERNAL;
        }
        *out = std::move(st);
        return 0;
    }

    int placement(std::string_view group, PlacementRec *out) override {
        GroupObj g;
        if (int rc = find_group(group, &g))
            return rc;
        std::optional<KeyValue> kv;
        if (int rc = one(keys().placement(group), &kv))
            return rc;
        PlacementRec p;
        if (kv) {
            if (!placement_of(*kv, &p))
                return RMX_ERR_INTERNAL;
            // A node removed since reads as none, as a row whose node is gone.
            if (!p.node.empty()) {
                if (int rc = load_nodes())
                    return rc;
                bool known = false;
                for (const NodeRec &n : nodes_)
                    known = known || iequals(n.name, p.node);
                if (!known)
                    p.node.clear();
            }
        }
        *out = std::move(p);
        return 0;
    }

    int owner(std::string_view group, std::string *node) override {
        std::optional<KeyValue> kv;
        if (int rc = one(keys().owner(group), &kv))
            return rc;
        std::string n;
        if (kv && !owner_of(*kv, &n))
            return RMX_ERR_INTERNAL;
        *node = std::move(n);
        return 0;
    }

    int events(const EventQuery &q, std::vector<EventRec> *out) override {
        std::vector<KeyValue> kvs;
        if (int rc = range(q.group.empty() ? keys().all_events() : keys().events(q.group), &kvs))
            return rc;
        std::vector<EventRec> v;
        for (const KeyValue &kv : kvs) {
            if (kv.mod_revision <= q.since_seq)
                continue;
            EventRec ev;
            if (!event_of(kv, &ev))
                return RMX_ERR_INTERNAL;
            if (ev.time_ns >= q.since_ns)
                v.push_back(std::move(ev));
        }
        std::sort(v.begin(), v.end(),
                  [](const EventRec &a, const EventRec &b) { return a.seq < b.seq; });
        if (q.limit && v.size() > q.limit)
            v.erase(v.begin(), v.end() - (std::ptrdiff_t)q.limit);
        *out = std::move(v);
        return 0;
    }

    int counters(std::string_view resource, std::vector<CounterRec> *out) override {
        std::vector<KeyValue> kvs;
        if (int rc = range(resource.empty() ? keys().counters() : keys().counters(resource), &kvs))
            return rc;
        std::vector<CounterRec> v;
        for (const KeyValue &kv : kvs) {
            CounterRec c;
            if (!counter_of(kv, &c))
                return RMX_ERR_INTERNAL;
            v.push_back(std::move(c));
        }
        std::sort(v.begin(), v.end(), [](const CounterRec &a, const CounterRec &b) {
            return std::tie(a.resource, a.node, a.name, a.key) <
                   std::tie(b.resource, b.node, b.name, b.key);
        });
        *out = std::move(v);
        return 0;
    }

    int probe_history(std::string_view resource, std::vector<ProbeHistoryRec> *out) override {
        std::vector<KeyValue> kvs;
        if (int rc = range(keys().probes(resource), &kvs))
            return rc;
        std::vector<ProbeHistoryRec> v;
        for (const KeyValue &kv : kvs) {
            ProbeHistoryRec h;
            if (!probe_of(kv, &h))
                return RMX_ERR_INTERNAL;
            v.push_back(std::move(h));
        }
        std::sort(v.begin(), v.end(), [](const ProbeHistoryRec &a, const ProbeHistoryRec &b) {
            return a.node < b.node;
        });
        *out = std::move(v);
        return 0;
    }

   private:
    const Keys &keys() const;
    int one(const std::string &key, std::optional<KeyValue> *out);
    // The object that KV holds, decoded once per store and value.
    bool decoded(const KeyValue &kv, TypeObj *out);
    bool decoded(const KeyValue &kv, GroupObj *out);
    bool decoded(const KeyValue &kv, ResourceObj *out);
    // The generation key's modification revision for a key of the
    // configuration, 0 for any other.
    int64_t config_mod(const std::string &key) const {
        const std::string prefix = keys().config();
        return key.compare(0, prefix.size(), prefix) == 0 ? gen_mod_ : 0;
    }
    int range(const std::string &prefix, std::vector<KeyValue> *out);

    int load_nodes() {
        if (nodes_loaded_)
            return 0;
        std::vector<KeyValue> kvs, members;
        if (int rc = range(keys().nodes(), &kvs))
            return rc;
        // A member key is a heartbeat that is fresh for as long as it lives.
        if (int rc = range(keys().members(), &members))
            return rc;
        std::set<std::string> in;
        for (const KeyValue &m : members)
            in.insert(m.key);
        int64_t t = now();
        std::vector<NodeRec> v;
        for (const KeyValue &kv : kvs) {
            NodeRec n;
            if (!node_of(kv, &n))
                return RMX_ERR_INTERNAL;
            n.has_heartbeat = in.count(keys().member(n.name)) > 0;
            n.heartbeat = n.has_heartbeat ? t : 0;
            v.push_back(std::move(n));
        }
        std::sort(v.begin(), v.end(),
                  [](const NodeRec &a, const NodeRec &b) { return a.id < b.id; });
        nodes_ = std::move(v);
        nodes_loaded_ = true;
        return 0;
    }

    const NodeRec *by_id(int32_t id) {
        if (load_nodes())
            return nullptr;
        for (const NodeRec &n : nodes_)
            if (n.id == id)
                return &n;
        return nullptr;
    }

    int find_group(std::string_view name, GroupObj *out) {
        std::optional<KeyValue> kv;
        if (int rc = one(keys().group(name), &kv))
            return rc;
        if (!kv)
            return fail(RMX_ERR_RG, "no such object: " + std::string(name));
        return decoded(*kv, out) ? 0 : RMX_ERR_INTERNAL;
    }

    int find_resource(std::string_view name, ResourceObj *out) {
        std::optional<KeyValue> kv;
        if (int rc = one(keys().resource(name), &kv))
            return rc;
        if (!kv)
            return fail(RMX_ERR_RSRC, "no such resource: " + std::string(name));
        return decoded(*kv, out) ? 0 : RMX_ERR_INTERNAL;
    }

    int resource_names(std::string_view type, bool of_type, std::vector<std::string> *out) {
        return names_under<ResourceObj>(
            keys().resources(), resource_of,
            [&](const ResourceObj &r) { return !of_type || r.rec.type == type; }, out);
    }

    // The names of the objects under PREFIX that KEEP takes, in creation
    // order; RMX_ERR_INTERNAL for a value that is not ours.
    template <typename Obj, typename Keep>
    int names_under(const std::string &prefix, bool (*decode)(const KeyValue &, Obj *), Keep keep,
                    std::vector<std::string> *out) {
        std::vector<KeyValue> kvs;
        if (int rc = range(prefix, &kvs))
            return rc;
        std::vector<Obj> v;
        for (const KeyValue &kv : kvs) {
            Obj o;
            if (!decode(kv, &o))
                return RMX_ERR_INTERNAL;
            if (keep(o))
                v.push_back(std::move(o));
        }
        std::sort(v.begin(), v.end(), by_order);
        std::vector<std::string> names;
        for (const Obj &o : v)
            names.push_back(o.rec.name);
        *out = std::move(names);
        return 0;
    }

    // The state of a resource (or group) on node NODE_ID: the object must
    // exist; a node id that is no node has no state.
    int state_at(std::string_view name, bool is_resource, int32_t node_id,
                 std::string (Keys::*key)(std::string_view, std::string_view) const,
                 StateRec *out) {
        if (is_resource) {
            ResourceObj r;
            if (int rc = find_resource(name, &r))
                return rc;
        } else {
            GroupObj g;
            if (int rc = find_group(name, &g))
                return rc;
        }
        if (int rc = load_nodes())
            return rc;
        StateRec st;
        if (const NodeRec *n = by_id(node_id)) {
            std::optional<KeyValue> kv;
            if (int rc = one((keys().*key)(n->name, name), &kv))
                return rc;
            if (kv && !state_of(*kv, &st))
                return RMX_ERR_INTERNAL;
        }
        *out = st;
        return 0;
    }

    EtcdStore *store_;
    int64_t rev_;
    int64_t gen_;
    int64_t gen_mod_;  // the generation key's: names the configuration
    bool nodes_loaded_ = false;
    std::vector<NodeRec> nodes_;
};

// ---- compares ----

Compare compare_on(const std::string &key, Compare::Target target, int64_t number,
                   Compare::Result result = Compare::Result::Equal) {
    Compare c;
    c.key = key;
    c.target = target;
    c.result = result;
    c.number = number;
    return c;
}

Compare exists(const std::string &key) {
    return compare_on(key, Compare::Target::Version, 0, Compare::Result::Greater);
}

Compare mod_is(const std::string &key, int64_t mod) {
    return compare_on(key, Compare::Target::Mod, mod);
}

Compare absent(const std::string &key) {
    return compare_on(key, Compare::Target::Create, 0);
}

Compare on_lease(const std::string &key, int64_t lease) {
    return compare_on(key, Compare::Target::Lease, lease);
}

Compare value_is(const std::string &key, const std::string &value) {
    Compare c;
    c.key = key;
    c.target = Compare::Target::Value;
    c.value = value;
    return c;
}

// ---- configuration changes ----

// The whole configuration as read at one revision, changed op by op; what
// changed is written back in one transaction.
class Config {
   public:
    explicit Config(const Keys &k) : k_(k) {}

    int load(const std::vector<KeyValue> &config, const std::vector<KeyValue> &placements) {
        for (const KeyValue &kv : config) {
            std::string_view rest = std::string_view(kv.key).substr(k_.config().size());
            if (kv.key == k_.cluster()) {
                if (!cluster_of(kv, &cluster_))
                    return RMX_ERR_INTERNAL;
            } else if (rest.substr(0, 6) == "nodes/") {
                NodeRec n;
                if (!node_of(kv, &n))
                    return RMX_ERR_INTERNAL;
                nodes_[kv.key] = std::move(n);
            } else if (rest.substr(0, 6) == "types/") {
                TypeObj t;
                if (!type_of(kv, &t))
                    return RMX_ERR_INTERNAL;
                types_[kv.key] = std::move(t);
            } else if (rest.substr(0, 7) == "groups/") {
                GroupObj g;
                if (!group_of(kv, &g))
                    return RMX_ERR_INTERNAL;
                groups_[kv.key] = std::move(g);
            } else if (rest.substr(0, 10) == "resources/") {
                ResourceObj r;
                if (!resource_of(kv, &r))
                    return RMX_ERR_INTERNAL;
                resources_[kv.key] = std::move(r);
            } else {
                return fail(RMX_ERR_INTERNAL, "etcd key " + kv.key + " is none of ours");
            }
        }
        for (const KeyValue &kv : placements) {
            PlacementRec p;
            if (!placement_of(kv, &p))
                return RMX_ERR_INTERNAL;
            placements_[kv.key] = {std::move(p), kv.mod_revision};
        }
        return 0;
    }

    int op(const PutNode &o) {
        std::string key = k_.node(o.node.name);
        auto it = nodes_.find(key);
        if (o.create) {
            if (it != nodes_.end())
                return taken("node", o.node.name);
            for (const auto &[k, n] : nodes_)
                if (n.id == o.node.id)
                    return taken("node id", std::to_string(o.node.id));
            NodeRec n;
            n.id = o.node.id;
            n.name = o.node.name;
            nodes_[key] = n;
            return put(key, node_json(n));
        }
        if (it == nodes_.end())
            return fail(RMX_ERR_NODE, "no such node: " + o.node.name);
        for (const auto &[k, n] : nodes_)
            if (k != key && n.id == o.node.id)
                return taken("node id", std::to_string(o.node.id));
        it->second.id = o.node.id;
        return put(key, node_json(it->second));
    }

    int op(const RemoveNode &o) {
        std::string key = k_.node(o.name);
        auto it = nodes_.find(key);
        if (it == nodes_.end())
            return fail(RMX_ERR_NODE, "no such object: " + o.name);
        std::string name = it->second.name;
        nodes_.erase(it);
        del(key);
        del(k_.heartbeat(name));
        // Out of the cluster at once; its lease, and what it owns, go on
        // until its orchd lets the lease end.
        del(k_.member(name));
        del_prefix(k_.node_state(name));
        // A placement on the node becomes none, as the node's row going
        // would leave it; compared, so that a concurrent placement is not
        // overwritten.
        for (auto &[pk, p] : placements_) {
            if (!p.first.node.empty() && iequals(p.first.node, name)) {
                p.first.node.clear();
                compare_mod(pk, p.second);
                put(pk, placement_obj(p.first, {}));
            }
        }
        return 0;
    }

    int op(const PutType &o) {
        std::string key = k_.type(o.type.name);
        auto it = types_.find(key);
        TypeObj t;
        t.rec = o.type;
        t.order = it != types_.end() ? it->second.order : next_order();
        types_[key] = t;
        return put(key, type_json(t));
    }

    int op(const RemoveType &o) {
        for (const auto &[k, r] : resources_)
            if (r.rec.type == o.name)
                return fail(RMX_ERR_INVAL, "type " + o.name + " still has resources");
        std::string key = k_.type(o.name);
        if (!types_.erase(key))
            return fail(RMX_ERR_RT, "no such object: " + o.name);
        del(key);
        return 0;
    }

    int op(const PutGroup &o) {
        std::string key = k_.group(o.group.name);
        auto it = groups_.find(key);
        if (o.create && it != groups_.end())
            return taken("resource group", o.group.name);
        if (!o.create && it == groups_.end())
            return fail(RMX_ERR_RG, "no such resource group: " + o.group.name);
        GroupObj g;
        g.rec.name = o.group.name;
        g.rec.props = o.group.props;
        if (it != groups_.end()) {
            g.order = it->second.order;
            g.rec.resources = it->second.rec.resources;
        } else {
            g.order = next_order();
        }
        groups_[key] = g;
        return put(key, group_json(g));
    }

    int op(const RemoveGroup &o) {
        std::string key = k_.group(o.name);
        auto it = groups_.find(key);
        if (it != groups_.end() && !it->second.rec.resources.empty())
            return fail(RMX_ERR_INVAL, "resource group " + o.name + " still has resources");
        if (it == groups_.end())
            return fail(RMX_ERR_RG, "no such object: " + o.name);
        groups_.erase(it);
        del(key);
        std::string pk = k_.placement(o.name);
        placements_.erase(pk);
        del(pk);
        del(k_.owner(o.name));
        for (const auto &[k, n] : nodes_) {
            del(k_.rg(n.name, o.name));
            del(k_.failure(n.name, o.name));
        }
        return 0;
    }

    int op(const PutResource &o) {
        const ResourceRec &r = o.resource;
        auto g = groups_.find(k_.group(r.group));
        if (g == groups_.end())
            return fail(RMX_ERR_RG, "no such object: " + r.group);
        if (!types_.count(k_.type(r.type)))
            return fail(RMX_ERR_RT, "no such object: " + r.type);
        std::string key = k_.resource(r.name);
        auto it = resources_.find(key);
        if (o.create && it != resources_.end())
            return taken("resource", r.name);
        if (!o.create && it == resources_.end())
            return fail(RMX_ERR_RSRC, "no such resource: " + r.name);
        ResourceObj obj;
        obj.rec = r;
        if (it != resources_.end()) {
            obj.order = it->second.order;
            if (int rc = leave_group(it->second))
                return rc;
        } else {
            obj.order = next_order();
        }
        resources_[key] = obj;
        if (int rc = join_group(obj))
            return rc;
        return put(key, resource_json(obj));
    }

    int op(const RemoveResource &o) {
        std::string key = k_.resource(o.name);
        auto it = resources_.find(key);
        if (it == resources_.end())
            return fail(RMX_ERR_RSRC, "no such object: " + o.name);
        if (int rc = leave_group(it->second))
            return rc;
        resources_.erase(it);
        del(key);
        for (const auto &[k, n] : nodes_) {
            del(k_.rs(n.name, o.name));
            del(k_.status(n.name, o.name));
        }
        return 0;
    }

    int op(const SetClusterProp &o) {
        cluster_.props[o.name] = o.value;
        return put(k_.cluster(), json{{"props", props_json(cluster_.props)}});
    }

    void set_generation(int64_t gen) { gen_ = gen; }
    void set_op_index(size_t i) { index_ = i; }

    // The writes of the change, each key once: a single key under a prefix
    // that is deleted goes with the prefix (etcd refuses a transaction that
    // names a key twice).
    std::vector<Request> writes() const {
        std::vector<Request> v;
        for (const std::string &p : prefixes_)
            v.push_back(Request::del(p, etcd::prefix_end(p)));
        for (const auto &[key, value] : singles_) {
            bool covered = false;
            for (const std::string &p : prefixes_)
                covered = covered || key.compare(0, p.size(), p) == 0;
            if (value)
                v.push_back(Request::put(key, *value));
            else if (!covered)
                v.push_back(Request::del(key));
        }
        return v;
    }
    const std::vector<Compare> &compares() const { return compares_; }
    bool utf8() const { return utf8_; }

   private:
    int taken(std::string_view what, std::string_view name) {
        return fail(RMX_ERR_EXISTS, std::string(what) + " " + std::string(name) + " exists");
    }

    int64_t next_order() const { return gen_ << kOrderBits | (int64_t)index_; }

    int put(const std::string &key, const json &value) {
        // dump() would abort on a text that is not UTF-8.
        if (!all_utf8(value)) {
            utf8_ = false;
            return 0;
        }
        singles_[key] = value.dump();
        return 0;
    }
    void del(const std::string &key) { singles_[key] = std::nullopt; }
    void del_prefix(const std::string &prefix) { prefixes_.insert(prefix); }
    void compare_mod(const std::string &key, int64_t mod) { compares_.push_back(mod_is(key, mod)); }

    // A group's list of resources in creation order.
    int join_group(const ResourceObj &r) {
        auto g = groups_.find(k_.group(r.rec.group));
        std::vector<std::string> &list = g->second.rec.resources;
        size_t at = list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            auto other = resources_.find(k_.resource(list[i]));
            if (other != resources_.end() && other->second.order > r.order) {
                at = i;
                break;
            }
        }
        list.insert(list.begin() + (long)at, r.rec.name);
        return put(g->first, group_json(g->second));
    }

    int leave_group(const ResourceObj &r) {
        auto g = groups_.find(k_.group(r.rec.group));
        if (g == groups_.end())
            return 0;
        std::vector<std::string> &list = g->second.rec.resources;
        list.erase(std::remove(list.begin(), list.end(), r.rec.name), list.end());
        return put(g->first, group_json(g->second));
    }

    const Keys &k_;
    int64_t gen_ = 0;
    size_t index_ = 0;
    ClusterRec cluster_;
    std::map<std::string, NodeRec> nodes_;
    std::map<std::string, TypeObj> types_;
    std::map<std::string, GroupObj> groups_;
    std::map<std::string, ResourceObj> resources_;
    std::map<std::string, std::pair<PlacementRec, int64_t>> placements_;
    std::map<std::string, std::optional<std::string>> singles_;
    std::set<std::string> prefixes_;
    std::vector<Compare> compares_;
    bool utf8_ = true;
};

// etcd's answer to a request that names a lease it no longer has.
bool lease_gone(const etcd::Error &e) {
    return e.fail == etcd::Fail::Server && e.code == etcd::kCodeNotFound;
}

// Pauses of the change watch between streams that broke at once.
constexpr int kWatchRetryFirstMs = 50;
constexpr int kWatchRetryMaxMs = 1000;

// ---- the store ----

class EtcdStore : public Store {
   public:
    // Reads kept, by key and range end.
    using Kept = std::map<std::pair<std::string, std::string>, std::vector<KeyValue>>;

    EtcdStore(std::vector<etcd::Endpoint> endpoints, std::string cluster)
        : client_(std::move(endpoints)), cluster_(std::move(cluster)) {
        keys_.p = "/orch/" + cluster_ + "/";
    }

    // The lease is left to live: an orchd that starts again resumes it.
    ~EtcdStore() override {
        if (watcher_.joinable()) {
            stream_->stop();
            watcher_.join();
        }
        if (change_fd_ >= 0)
            ::close(change_fd_);
    }

    const Keys &keys() const { return keys_; }

    // Opens: the generation key tells that the cluster is there.  The
    // read is also the store's first snapshot, with what a method program
    // reads first brought along.
    int open(Mode mode) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string resource, type, group;
        method_names(&resource, &type, &group);
        method_ = !resource.empty();
        etcd::Txn first;
        first.success.push_back(Request::range(keys_.generation()));
        for (const Request &r : first_reads(resource, group))
            first.success.push_back(r);
        etcd::TxnResult seen;
        etcd::Error e;
        int64_t sent = boot_us();
        if (client_.txn(first, &seen, &e)) {
            if (e.fail == etcd::Fail::Unreachable)
                return fail(RMX_ERR_CLUSTER, "cannot reach the cluster store on etcd at " +
                                                 client_.endpoints() + ": " + e.message);
            return client_error(e);
        }
        if (seen.ranges.size() != first.success.size())
            return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
        if (!seen.ranges[0].empty()) {
            const KeyValue &gen = seen.ranges[0][0];
            Generation g;
            if (!generation_of(gen, &g))
                return RMX_ERR_INTERNAL;
            cached_rev_ = seen.revision;
            config_mod_ = gen.mod_revision;
            for (size_t i = 1; i < first.success.size(); ++i) {
                const Request &r = first.success[i];
                Kept &kept = r.key.compare(0, keys_.config().size(), keys_.config()) == 0 ? config_
                                                                                          : cached_;
                kept[{r.key, r.range_end}] = std::move(seen.ranges[i]);
            }
            latest_ = {sent, seen.revision, g.value, gen.mod_revision};
            if (method_)
                ahead_ = group_mates(keys_.resource(resource));
            return 0;
        }
        if (mode == Mode::Existing)
            return fail(RMX_ERR_CLUSTER, "no cluster " + cluster_ + " in etcd at " +
                                             client_.endpoints() + " (" + keys_.generation() +
                                             " is missing)");
        etcd::Txn t;
        t.compare.push_back(compare_on(keys_.generation(), Compare::Target::Version, 0));
        t.success.push_back(Request::put(keys_.generation(), generation_json(0, new_token())));
        t.failure.push_back(Request::range(keys_.generation()));
        etcd::TxnResult r;
        if (client_.txn(t, &r, &e))
            return client_error(e);
        if (!r.succeeded) {
            // Another made it meanwhile: it must be a store of ours.
            Generation g;
            if (r.ranges.empty() || r.ranges[0].empty())
                return fail(RMX_ERR_BUSY, "the cluster store on etcd changed while it was made");
            return generation_of(r.ranges[0][0], &g) ? 0 : RMX_ERR_INTERNAL;
        }
        return 0;
    }

    // A read at REVISION (0: the latest).  A member that has not yet seen
    // the revision (the answering endpoint changed) is asked again with a
    // linearizable read, which waits for it to catch up.  What was read at
    // the revision of the latest snapshot is kept: a revision never changes,
    // and a method program takes a snapshot per get, mostly all at one
    // revision, each reading the same few keys again.
    //
    // Configuration keys are written only in transactions that also write
    // the generation key, so while its modification revision (CONFIG_MOD,
    // for a read of configuration keys only) stays the same, so do they:
    // they are kept across revisions, which state writes move on.
    int read(const std::string &key, const std::string &end, int64_t revision,
             std::vector<KeyValue> *out, int64_t *rev_out = nullptr, int64_t config_mod = 0) {
        std::lock_guard<std::mutex> lock(mu_);
        bool by_config = revision && config_mod && config_mod == config_mod_;
        bool by_revision = revision && revision == cached_rev_;
        for (const Kept *kept :
             {by_config ? &config_ : nullptr, by_revision ? &cached_ : nullptr}) {
            if (kept && kept_answer(*kept, key, end, method_, out)) {
                if (rev_out)
                    *rev_out = revision;
                return 0;
            }
        }
        if (by_config && end.empty() && method_) {
            std::vector<std::string> mates = group_mates(key);
            if (mates.size() > 1) {
                if (int rc = read_many(mates, revision, &config_))
                    return rc;
                kept_answer(config_, key, end, true, out);
                if (rev_out)
                    *rev_out = revision;
                return 0;
            }
        }
        etcd::Error e;
        std::vector<KeyValue> kvs;
        int rc = client_.range(key, end, revision, revision != 0, &kvs, rev_out, &e);
        if (rc && revision && e.fail == etcd::Fail::Server && e.code == etcd::kCodeOutOfRange &&
            e.message.find("future") != std::string::npos) {
            e = {};
            rc = client_.range(key, end, revision, false, &kvs, rev_out, &e);
        }
        if (rc)
            return client_error(e);
        if (by_config)
            config_[{key, end}] = kvs;
        else if (by_revision)
            cached_[{key, end}] = kvs;
        *out = std::move(kvs);
        return 0;
    }

    // Configuration objects decoded, by key, with the modification
    // revision of the value they came from: a method program goes through
    // its type's parameter table, its group and its resource for every
    // get, and decoding their JSON each time cost more than reading it.
    // Emptied with the configuration kept.
    template <typename Obj>
    using DecodedOf = std::map<std::string, std::pair<int64_t, Obj>>;
    struct Decoded {
        DecodedOf<TypeObj> types;
        DecodedOf<GroupObj> groups;
        DecodedOf<ResourceObj> resources;
    };

    template <typename Obj>
    bool decoded(const KeyValue &kv, bool (*decode)(const KeyValue &, Obj *),
                 DecodedOf<Obj> Decoded::*which, Obj *out) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = (decoded_.*which).find(kv.key);
            if (it != (decoded_.*which).end() && it->second.first == kv.mod_revision) {
                *out = it->second.second;
                return true;
            }
        }
        Obj o;
        if (!decode(kv, &o))
            return false;
        std::lock_guard<std::mutex> lock(mu_);
        (decoded_.*which)[kv.key] = {kv.mod_revision, o};
        *out = std::move(o);
        return true;
    }

    // What KEPT holds of KEY to END, also, with COVERED, when a range kept
    // covers KEY (a method program's first reads: a few ranges among a few
    // dozen reads, where orchd keeps thousands).
    static bool kept_answer(const Kept &kept, const std::string &key, const std::string &end,
                            bool covered, std::vector<KeyValue> *out) {
        auto it = kept.find({key, end});
        if (it != kept.end()) {
            *out = it->second;
            return true;
        }
        if (!end.empty() || !covered)
            return false;
        for (const auto &[range, kvs] : kept) {
            if (range.second.empty() || key < range.first || key >= range.second)
                continue;
            auto at = std::lower_bound(
                kvs.begin(), kvs.end(), key,
                [](const KeyValue &kv, const std::string &k) { return kv.key < k; });
            out->clear();
            if (at != kvs.end() && at->key == key)
                out->push_back(*at);
            return true;
        }
        return false;
    }

    // The resource at KEY and the others of a kept group that holds it,
    // those not yet kept: a program that reads one resource of a group
    // besides its own mostly goes through them all.  Empty for a key that
    // is no resource of a kept group.
    std::vector<std::string> group_mates(const std::string &key) {
        std::vector<std::string> mates;
        if (key.compare(0, keys_.resources().size(), keys_.resources()) != 0)
            return mates;
        for (const auto &[range, kvs] : config_) {
            if (!range.second.empty() || kvs.size() != 1 ||
                range.first.compare(0, keys_.groups().size(), keys_.groups()) != 0)
                continue;
            GroupObj g;
            if (!group_of(kvs[0], &g))
                continue;  // its own read reports it
            std::vector<std::string> ks;
            bool holds = false;
            for (const std::string &name : g.rec.resources) {
                std::string k = keys_.resource(name);
                holds = holds || k == key;
                std::vector<KeyValue> ignored;
                if (!kept_answer(config_, k, {}, true, &ignored))
                    ks.push_back(std::move(k));
            }
            if (holds) {
                mates = std::move(ks);
                break;
            }
        }
        return mates;
    }

    // The keys KS at REVISION in one transaction, kept in KEPT.
    int read_many(const std::vector<std::string> &ks, int64_t revision, Kept *kept) {
        etcd::Txn t;
        for (const std::string &k : ks)
            t.success.push_back(Request::range(k, {}, revision));
        etcd::TxnResult r;
        etcd::Error e;
        int rc = client_.txn(t, &r, &e);
        if (rc && e.fail == etcd::Fail::Server && e.code == etcd::kCodeOutOfRange &&
            e.message.find("future") != std::string::npos) {
            for (Request &q : t.success)
                q.serializable = false;
            e = {};
            rc = client_.txn(t, &r, &e);
        }
        if (rc)
            return client_error(e);
        if (r.ranges.size() != ks.size())
            return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
        for (size_t i = 0; i < ks.size(); ++i)
            (*kept)[{ks[i], std::string()}] = std::move(r.ranges[i]);
        return 0;
    }

    // What a method program reads first, started by the framework with
    // -R, -T and -G as it is: the cluster, the nodes with their member
    // keys, the types (a few per cluster), its resource, with its state
    // and status here, and its group.  Nothing for another program.
    std::vector<Request> first_reads(const std::string &resource, const std::string &group) const {
        std::vector<Request> v;
        if (resource.empty())
            return v;
        auto prefix = [](const std::string &p) { return Request::range(p, etcd::prefix_end(p)); };
        v.push_back(Request::range(keys_.cluster()));
        v.push_back(prefix(keys_.nodes()));
        v.push_back(prefix(keys_.members()));
        v.push_back(prefix(keys_.types()));
        v.push_back(Request::range(keys_.resource(resource)));
        if (!group.empty())
            v.push_back(Request::range(keys_.group(group)));
        char host[256];
        if (gethostname(host, sizeof host) == 0 && memchr(host, '\0', sizeof host)) {
            v.push_back(Request::range(keys_.rs(host, resource)));
            v.push_back(Request::range(keys_.status(host, resource)));
        }
        return v;
    }

    // The key KEY under PREFIX (a node's state, the placements or the owners)
    // at REVISION.  A reader that goes through many of them at one revision
    // (orchd, over every resource and group) is served by one range of the
    // whole prefix after the first few, and at once at every later
    // revision; a method program, which reads a few, by the keys alone.
    int read_under(const std::string &prefix, const std::string &key, int64_t revision,
                   std::vector<KeyValue> *out) {
        std::string end = etcd::prefix_end(prefix);
        bool whole = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (revision == cached_rev_) {
                auto it = cached_.find({prefix, end});
                whole = it != cached_.end() || whole_.count(prefix) != 0 ||
                        ++singles_[prefix] > kSinglesBeforeRange;
                if (whole)
                    whole_.insert(prefix);
            }
        }
        if (!whole)
            return read(key, {}, revision, out);
        std::vector<KeyValue> all;
        if (int rc = read(prefix, end, revision, &all))
            return rc;
        auto it =
            std::lower_bound(all.begin(), all.end(), key,
                             [](const KeyValue &kv, const std::string &k) { return kv.key < k; });
        out->clear();
        if (it != all.end() && it->key == key)
            out->push_back(std::move(*it));
        return 0;
    }

    int txn(const etcd::Txn &t, etcd::TxnResult *out) {
        std::lock_guard<std::mutex> lock(mu_);
        etcd::Error e;
        if (client_.txn(t, out, &e))
            return client_error(e);
        return 0;
    }

    // One linearizable read of the generation fixes the snapshot's
    // revision; it is also the cheapest request there is.  Reads set
    // aside for the next snapshot (AHEAD_) come with it in one
    // transaction.
    int snapshot(std::unique_ptr<Snapshot> *out) override {
        std::vector<std::string> ahead;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ahead.swap(ahead_);
        }
        std::vector<KeyValue> kvs;
        etcd::TxnResult more;
        int64_t rev = 0;
        int64_t sent = boot_us();
        if (ahead.empty()) {
            if (int rc = read(keys_.generation(), {}, 0, &kvs, &rev))
                return rc;
        } else {
            etcd::Txn t;
            t.success.push_back(Request::range(keys_.generation()));
            for (const std::string &k : ahead)
                t.success.push_back(Request::range(k));
            if (int rc = txn(t, &more))
                return rc;
            if (more.ranges.size() != t.success.size())
                return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
            kvs = std::move(more.ranges[0]);
            rev = more.revision;
        }
        if (kvs.empty())
            return fail(RMX_ERR_CLUSTER,
                        "no cluster " + cluster_ + " in etcd at " + client_.endpoints());
        Generation g;
        if (!generation_of(kvs[0], &g))
            return RMX_ERR_INTERNAL;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (rev != cached_rev_) {
                cached_.clear();
                singles_.clear();
                cached_rev_ = rev;
            }
            if (kvs[0].mod_revision != config_mod_) {
                config_.clear();
                decoded_ = {};
                config_mod_ = kvs[0].mod_revision;
            }
            for (size_t i = 0; i < ahead.size(); ++i)
                config_[{ahead[i], std::string()}] = std::move(more.ranges[i + 1]);
            if (sent > latest_.sent)
                latest_ = {sent, rev, g.value, kvs[0].mod_revision};
        }
        *out = std::make_unique<EtcdSnapshot>(this, rev, g.value, kvs[0].mod_revision);
        return 0;
    }

    // The latest snapshot while its read is younger than the window of
    // kConfigReadLeaseUs, a new one after.
    int config_snapshot(std::unique_ptr<Snapshot> *out) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (boot_us() - latest_.sent < kConfigReadLeaseUs) {
                *out =
                    std::make_unique<EtcdSnapshot>(this, latest_.rev, latest_.gen, latest_.gen_mod);
                return 0;
            }
        }
        return snapshot(out);
    }

    int apply(const Change &change, int64_t *generation) override {
        // A change not based on a generation is applied to whatever the
        // store holds: one that lost the race to another writer is read,
        // checked and sent again, as SQLite's writers queue on its lock.
        for (int round = 0; round < kApplyRounds; ++round) {
            bool lost = false;
            int rc = apply_once(change, generation, &lost);
            if (!lost || change.expect_generation >= 0) {
                // Also after a failure: one whose answer was lost may
                // have been committed all the same.
                wait_out_config_reads();
                return rc;
            }
            unsigned seed = (unsigned)(getpid() ^ round ^ (int)now());
            struct timespec ts = {0, (long)(1 + rand_r(&seed) % 10) * 1000000L};
            nanosleep(&ts, nullptr);
        }
        return fail(RMX_ERR_BUSY, "the configuration kept changing while a change was written");
    }

    int apply_once(const Change &change, int64_t *generation, bool *lost) {
        // The generation, the configuration and the placements at one
        // revision: a transaction of reads only.
        etcd::Txn read;
        read.success = {Request::range(keys_.generation()),
                        Request::range(keys_.config(), etcd::prefix_end(keys_.config())),
                        Request::range(keys_.placements(), etcd::prefix_end(keys_.placements()))};
        etcd::TxnResult seen;
        if (int rc = txn(read, &seen))
            return rc;
        if (seen.ranges.size() != 3)
            return fail(RMX_ERR_INTERNAL, "etcd answered a read of three ranges with " +
                                              std::to_string(seen.ranges.size()));
        if (seen.ranges[0].empty())
            return fail(RMX_ERR_CLUSTER, "no cluster " + cluster_ + " in etcd");
        const KeyValue gen_kv = seen.ranges[0][0];
        Generation cur;
        if (!generation_of(gen_kv, &cur))
            return RMX_ERR_INTERNAL;
        if (change.expect_generation >= 0 && change.expect_generation != cur.value)
            return fail(RMX_ERR_SEQID, "the configuration changed meanwhile");
        if (change.ops.size() >= ((size_t)1 << kOrderBits))
            return fail(RMX_ERR_INVAL, "a change of too many ops");
        Config config(keys_);
        if (int rc = config.load(seen.ranges[1], seen.ranges[2]))
            return rc;
        int64_t next = cur.value + 1;
        config.set_generation(next);
        for (size_t i = 0; i < change.ops.size(); ++i) {
            config.set_op_index(i);
            int rc = std::visit([&](const auto &x) { return config.op(x); }, change.ops[i]);
            if (rc)
                return rc;
        }
        if (!config.utf8())
            return fail(RMX_ERR_INVAL, "a text of the change is not UTF-8");
        std::string token = new_token();
        etcd::Txn t;
        t.compare.push_back(mod_is(keys_.generation(), gen_kv.mod_revision));
        for (const Compare &c : config.compares())
            t.compare.push_back(c);
        t.success = config.writes();
        t.success.push_back(Request::put(keys_.generation(), generation_json(next, token)));
        t.failure.push_back(Request::range(keys_.generation()));
        etcd::TxnResult r;
        if (int rc = txn(t, &r))
            return rc;
        if (!r.succeeded && !ours(r, token)) {
            *lost = true;
            return fail(RMX_ERR_SEQID, "the configuration changed meanwhile");
        }
        if (generation)
            *generation = next;
        return 0;
    }

    int set_resource_state(std::string_view resource, std::string_view node,
                           int32_t state) override {
        return write_for(keys_.resource(resource), RMX_ERR_RSRC, resource, node,
                         keys_.rs(node, resource), state_json(state, now()));
    }

    int set_group_state(std::string_view group, std::string_view node, int32_t state) override {
        return write_for(keys_.group(group), RMX_ERR_RG, group, node, keys_.rg(node, group),
                         state_json(state, now()));
    }

    int set_resource_status(std::string_view resource, std::string_view node, int32_t status,
                            std::string_view message, int64_t time) override {
        if (!valid_utf8(message))
            return fail(RMX_ERR_INVAL, "the status message is not UTF-8");
        json j = {{"status", status}, {"message", std::string(message)}, {"time", time}};
        return write_for(keys_.resource(resource), RMX_ERR_RSRC, resource, node,
                         keys_.status(node, resource), j.dump());
    }

    int heartbeat(std::string_view node, int64_t) override {
        LeaseRec held = held_lease();
        if (!held.leased)
            return grant(node);
        int64_t ttl = 0;
        int64_t sent = 0;
        if (int rc = keepalive(held.id, held.ttl, &ttl, &sent))
            return rc;
        {
            std::lock_guard<std::mutex> lock(lease_mu_);
            if (lease_.leased && lease_.id == held.id) {
                lease_.ttl = (int32_t)std::min<int64_t>(ttl, INT32_MAX);
                lease_.renewed_at = sent;
            }
        }
        return keep_member(node, held.id);
    }

    int lease(LeaseRec *out) override {
        *out = held_lease();
        return 0;
    }

    int resume_lease(std::string_view node, int64_t id) override {
        if (id <= 0)
            return fail(RMX_ERR_LEASE, "no lease " + std::to_string(id));
        int64_t ttl = 0, sent = 0;
        int rc = keepalive(id, 0, &ttl, &sent);
        if (rc == RMX_ERR_LEASE) {
            std::lock_guard<std::mutex> lock(lease_mu_);
            forget_locked();
        }
        if (rc)
            return rc;
        uint64_t events = member_events();
        if ((rc = member_on(node, id)))
            return rc;
        hold_lease(node, id, ttl, sent, events);
        return 0;
    }

    int end_lease() override {
        LeaseRec held = held_lease();
        if (!held.leased)
            return 0;
        etcd::Error e;
        int rc;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rc = client_.lease_revoke(held.id, &e);
        }
        if (rc && !lease_gone(e))
            return client_error(e);
        std::lock_guard<std::mutex> lock(lease_mu_);
        if (lease_.id == held.id)
            forget_locked();
        return 0;
    }

    int release_group(std::string_view group, std::string_view node) override {
        std::string ok = keys_.owner(group);
        for (int round = 0; round < kClaimRounds; ++round) {
            etcd::Txn read;
            read.success = {Request::range(ok)};
            etcd::TxnResult seen;
            if (int rc = txn(read, &seen))
                return rc;
            if (seen.ranges.size() != 1)
                return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
            if (seen.ranges[0].empty())
                return 0;
            std::string owner;
            if (!owner_of(seen.ranges[0][0], &owner))
                return RMX_ERR_INTERNAL;
            if (!iequals(owner, node))
                return 0;
            // The value names the claim that wrote it: another claim by
            // the same node in between is not undone.
            etcd::Txn t;
            t.compare.push_back(value_is(ok, seen.ranges[0][0].value));
            t.success.push_back(Request::del(ok));
            etcd::TxnResult r;
            if (int rc = txn(t, &r))
                return rc;
            if (r.succeeded)
                return 0;
        }
        return fail(RMX_ERR_BUSY, "the group's owner kept changing while it was given up");
    }

    std::string name_for_children() override {
        const std::vector<etcd::Endpoint> &eps = client_.endpoint_list();
        std::string url = "etcd://";
        for (size_t i = 0, first = client_.current(); i < eps.size(); ++i) {
            const etcd::Endpoint &e = eps[(first + i) % eps.size()];
            if (i)
                url += ',';
            url += e.host + ":" + std::to_string(e.port);
        }
        return url + "/" + cluster_;
    }

    int change_fd() override {
        std::lock_guard<std::mutex> lock(watch_mu_);
        if (change_fd_ >= 0)
            return change_fd_;
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            return fail(
                -1, std::string("cannot make the store's change descriptor: ") + strerror(errno));
        change_fd_ = fd;
        stream_ = std::make_unique<etcd::Stream>(client_.endpoint_list(), keys_.p,
                                                 etcd::prefix_end(keys_.p));
        watcher_ = std::thread([this] { watch_changes(); });
        return change_fd_;
    }

    void change_ack() override {
        uint64_t n = 0;
        if (change_fd_ >= 0 && ::read(change_fd_, &n, sizeof n) < 0)
            n = 0;  // EAGAIN: nothing was pending
    }

    int add_event(const EventRec &in, int64_t *seq) override {
        if (in.kind.empty())
            return fail(RMX_ERR_INVAL, "an event without a kind");
        EventRec ev = in;
        if (!ev.time_ns)
            ev.time_ns = now_ns();
        json body = event_json(ev);
        if (!all_utf8(body))
            return fail(RMX_ERR_INVAL, "a text of the event is not UTF-8");
        std::string value = body.dump();
        std::string sk = keys_.trace_seq(ev.group);
        std::string prefix = keys_.events(ev.group);
        // What this process last wrote or read of the group's number saves
        // the read in front of each write; a wrong guess costs a round.
        int64_t n = 0, mod = 0, keep = 0;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(trace_mu_);
            auto it = trace_seqs_.find(sk);
            if (it != trace_seqs_.end()) {
                n = it->second.first;
                mod = it->second.second;
                known = true;
            }
            if (boot_us() - history_read_us_ < kHistoryKeptUs)
                keep = history_;
        }
        for (int round = 0; round < kTraceRounds; ++round) {
            if (!known || !keep) {
                etcd::Txn read;
                read.success = {Request::range(sk), Request::range(keys_.cluster())};
                etcd::TxnResult seen;
                if (int rc = txn(read, &seen))
                    return rc;
                if (seen.ranges.size() != 2)
                    return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
                if (int rc = seq_of(seen.ranges[0], &n, &mod))
                    return rc;
                ClusterRec c;
                if (!seen.ranges[1].empty() && !cluster_of(seen.ranges[1][0], &c))
                    return RMX_ERR_INTERNAL;
                keep = event_history(c);
                known = true;
                std::lock_guard<std::mutex> lock(trace_mu_);
                history_ = keep;
                history_read_us_ = boot_us();
            }
            etcd::Txn t;
            t.compare.push_back(mod_is(sk, mod));
            t.success.push_back(Request::put(sk, json{{"seq", n + 1}}.dump()));
            t.success.push_back(Request::put(keys_.event(ev.group, n + 1), value));
            // Everything up to the last KEEP goes, also after Event_history
            // was lowered.
            if (n + 1 - keep >= 1)
                t.success.push_back(Request::del(prefix, keys_.event(ev.group, n + 2 - keep)));
            t.failure.push_back(Request::range(sk));
            etcd::TxnResult r;
            if (int rc = txn(t, &r))
                return rc;
            if (r.succeeded) {
                std::lock_guard<std::mutex> lock(trace_mu_);
                trace_seqs_[sk] = {n + 1, r.revision};
                if (seq)
                    *seq = r.revision;
                return 0;
            }
            if (r.ranges.size() != 1)
                return fail(RMX_ERR_INTERNAL, "etcd answered a transaction with too few ranges");
            if (int rc = seq_of(r.ranges[0], &n, &mod))
                return rc;
        }
        return fail(RMX_ERR_BUSY, "the group's events kept changing while one was added");
    }

    int add_counter(std::string_view resource, std::string_view node, std::string_view name,
                    std::string_view key, int64_t delta) override {
        std::string k = keys_.counter(resource, node, name, key);
        CounterRec c{
            std::string(resource), std::string(node), std::string(name), std::string(key), 0, 0};
        if (!valid_utf8(c.resource) || !valid_utf8(c.node) || !valid_utf8(c.name) ||
            !valid_utf8(c.key))
            return fail(RMX_ERR_INVAL, "a name of the counter is not UTF-8");
        etcd::Txn read;
        read.success = {Request::range(k)};
        etcd::TxnResult seen;
        if (int rc = txn(read, &seen))
            return rc;
        for (int round = 0; round < kTraceRounds; ++round) {
            if (seen.ranges.size() != 1)
                return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
            int64_t mod = 0;
            CounterRec cur = c;
            if (!seen.ranges[0].empty()) {
                if (!counter_of(seen.ranges[0][0], &cur))
                    return RMX_ERR_INTERNAL;
                mod = seen.ranges[0][0].mod_revision;
            }
            json j = {{"resource", c.resource},
                      {"node", c.node},
                      {"name", c.name},
                      {"key", c.key},
                      {"value", cur.value + delta},
                      {"time_ns", now_ns()}};
            etcd::Txn t;
            t.compare.push_back(mod_is(k, mod));
            t.success.push_back(Request::put(k, j.dump()));
            t.failure.push_back(Request::range(k));
            seen = {};
            if (int rc = txn(t, &seen))
                return rc;
            if (seen.succeeded)
                return 0;
        }
        return fail(RMX_ERR_BUSY, "the counter kept changing while it was raised");
    }

    int set_probe_history(const ProbeHistoryRec &in) override {
        ProbeHistoryRec h = in;
        if (!h.time_ns)
            h.time_ns = now_ns();
        json j = probe_json(h);
        if (!all_utf8(j))
            return fail(RMX_ERR_INVAL, "a text of the probe history is not UTF-8");
        etcd::Txn t;
        t.success.push_back(Request::put(keys_.probe(h.resource, h.node), j.dump()));
        etcd::TxnResult r;
        return txn(t, &r);
    }

    int record_group_failure(std::string_view group, std::string_view node, int64_t time) override {
        return write_for(keys_.group(group), RMX_ERR_RG, group, node, keys_.failure(node, group),
                         json{{"time", time}}.dump());
    }

    int set_placement(std::string_view group, int64_t expect_seq, std::string_view node,
                      bool restart, int64_t *seq) override {
        std::string gk = keys_.group(group), pk = keys_.placement(group);
        std::string nk = node.empty() ? std::string() : keys_.node(node);
        etcd::Txn read;
        read.success = {Request::range(gk), Request::range(pk)};
        if (!nk.empty())
            read.success.push_back(Request::range(nk));
        etcd::TxnResult seen;
        if (int rc = txn(read, &seen))
            return rc;
        if (seen.ranges.size() != read.success.size())
            return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
        if (seen.ranges[0].empty())
            return fail(RMX_ERR_RG, "no such object: " + std::string(group));
        NodeRec n;
        if (!nk.empty()) {
            if (seen.ranges[2].empty())
                return fail(RMX_ERR_NODE, "no such object: " + std::string(node));
            if (!node_of(seen.ranges[2][0], &n))
                return RMX_ERR_INTERNAL;
        }
        PlacementRec p;
        int64_t pmod = 0;
        if (!seen.ranges[1].empty()) {
            if (!placement_of(seen.ranges[1][0], &p))
                return RMX_ERR_INTERNAL;
            pmod = seen.ranges[1][0].mod_revision;
        }
        if (p.seq != expect_seq)
            return fail(RMX_ERR_SEQID, "the placement changed meanwhile");
        PlacementRec next = p;
        next.set = true;
        next.node = n.name;
        next.seq = p.seq + 1;
        next.restarts = p.restarts + (restart ? 1 : 0);
        next.time = now();
        std::string token = new_token();
        etcd::Txn t;
        t.compare.push_back(mod_is(pk, pmod));
        t.compare.push_back(mod_is(gk, seen.ranges[0][0].mod_revision));
        if (!nk.empty())
            t.compare.push_back(mod_is(nk, seen.ranges[2][0].mod_revision));
        t.success.push_back(Request::put(pk, placement_json(next, token)));
        t.failure.push_back(Request::range(pk));
        etcd::TxnResult r;
        if (int rc = txn(t, &r))
            return rc;
        if (!r.succeeded) {
            std::string by;
            PlacementRec now_p;
            bool mine = r.ranges.size() == 1 && r.ranges[0].size() == 1 &&
                        placement_of(r.ranges[0][0], &now_p, &by) && by == token;
            if (!mine)
                return fail(RMX_ERR_SEQID, "the placement changed meanwhile");
        }
        if (seq)
            *seq = next.seq;
        return 0;
    }

    int claim_group(std::string_view group, std::string_view node, int64_t seq, int64_t alive_after,
                    std::string *holder) override {
        for (int round = 0; round < kClaimRounds; ++round) {
            bool again = false;
            int rc = claim_once(group, node, seq, alive_after, holder, &again);
            if (!again)
                return rc;
        }
        return fail(RMX_ERR_BUSY, "the group's state kept changing while it was claimed");
    }

    int watch(int64_t known, int timeout_ms, int64_t *current) override {
        std::vector<KeyValue> kvs;
        int64_t rev = 0;
        if (int rc = read(keys_.generation(), {}, 0, &kvs, &rev))
            return rc;
        if (kvs.empty())
            return fail(RMX_ERR_CLUSTER, "no cluster " + cluster_ + " in etcd");
        Generation g;
        if (!generation_of(kvs[0], &g))
            return RMX_ERR_INTERNAL;
        if (g.value != known || timeout_ms <= 0) {
            *current = g.value;
            return 0;
        }
        bool seen = false;
        etcd::WatchEvent ev;
        etcd::Error e;
        // The watch has a connection of its own: other calls of the store
        // go on while it waits.
        if (client_.watch(keys_.generation(), rev + 1, timeout_ms, &seen, &ev, &e))
            return client_error(e);
        if (!seen) {
            *current = g.value;
            return 0;
        }
        if (ev.deleted)
            return fail(RMX_ERR_CLUSTER, "the cluster " + cluster_ + " was removed from etcd");
        if (!generation_of(ev.kv, &g))
            return RMX_ERR_INTERNAL;
        *current = g.value;
        return 0;
    }

   private:
    LeaseRec held_lease() {
        std::lock_guard<std::mutex> lock(lease_mu_);
        return lease_;
    }
    uint64_t member_events() {
        std::lock_guard<std::mutex> lock(lease_mu_);
        return member_events_;
    }
    void forget_locked() {
        lease_ = LeaseRec{};
        on_lease_.clear();
    }
    // Holds lease ID, of TTL seconds from SENT, as this node's, with NODE's
    // member key known to be on it unless the watch saw a member key go
    // or move since member_events() answered EVENTS.
    void hold_lease(std::string_view node, int64_t id, int64_t ttl, int64_t sent, uint64_t events) {
        std::lock_guard<std::mutex> lock(lease_mu_);
        forget_locked();
        lease_.leased = true;
        lease_.id = id;
        lease_.ttl = (int32_t)std::min<int64_t>(ttl, INT32_MAX);
        lease_.renewed_at = sent;
        if (events == member_events_)
            on_lease_.insert(keys_.member(node));
    }
    int lease_ended(int64_t id) {
        {
            std::lock_guard<std::mutex> lock(lease_mu_);
            if (lease_.leased && lease_.id == id)
                forget_locked();
        }
        return fail(RMX_ERR_LEASE, "the lease " + std::to_string(id) +
                                       " of this node in the cluster store has ended");
    }

    // One keepalive of lease ID, held for HELD_TTL seconds (0: not known);
    // *SENT is when the try that etcd answered was sent, as the lease's end
    // on etcd counts from no earlier than that.  The node's fence is less than the TTL ahead of
    // the last renewal, so a member that hangs may hold a renewal for no
    // more than the renewal period (a fifth of the TTL, but never less
    // than a second: a member whose cluster is electing a leader answers
    // within that) before the next member is asked; the ones that ran out
    // of time are asked again while the lease could still be alive.
    int keepalive(int64_t id, int32_t held_ttl, int64_t *ttl, int64_t *sent) {
        etcd::Patience patience;
        if (held_ttl > 0) {
            patience.attempt_ms = (int)std::clamp<int64_t>(
                (int64_t)held_ttl * 1000 / 5, kShortestKeepaliveTryMs, etcd::kRequestTimeoutMs);
            patience.budget_ms = (int)std::min<int64_t>((int64_t)held_ttl * 1000, INT32_MAX);
        }
        etcd::Error e;
        int rc;
        {
            std::lock_guard<std::mutex> lock(mu_);
            int64_t tried_after = 0;
            *sent = orch_fence_now();
            rc = client_.lease_keepalive(id, ttl, &e, patience, &tried_after);
            *sent += tried_after;
        }
        if (rc && !lease_gone(e))
            return client_error(e);
        if (rc || *ttl <= 0)
            return lease_ended(id);
        return 0;
    }

    // The first heartbeat: a lease of the cluster's Node_lease_ttl, and
    // the member key on it while the node exists.
    int grant(std::string_view node) {
        std::vector<KeyValue> kvs;
        if (int rc = read(keys_.cluster(), {}, 0, &kvs))
            return rc;
        ClusterRec c;
        if (!kvs.empty() && !cluster_of(kvs[0], &c))
            return RMX_ERR_INTERNAL;
        int32_t ttl = std::clamp(node_lease_ttl(c), kMinNodeLeaseTtl, kMaxNodeLeaseTtl);
        etcd::Error e;
        int64_t id = 0, granted = 0, sent = 0;
        int rc;
        {
            std::lock_guard<std::mutex> lock(mu_);
            sent = orch_fence_now();
            rc = client_.lease_grant(ttl, &id, &granted, &e);
        }
        if (rc)
            return client_error(e);
        uint64_t events = member_events();
        if ((rc = member_on(node, id, /*look=*/false))) {
            // Nothing is left behind of a heartbeat that failed.
            std::lock_guard<std::mutex> lock(mu_);
            etcd::Error ignored;
            client_.lease_revoke(id, &ignored);
            return rc;
        }
        hold_lease(node, id, granted, sent, events);
        return 0;
    }

    // Makes sure the member key of NODE is on lease ID, looking first
    // unless it is known not to be.
    int member_on(std::string_view node, int64_t id, bool look = true) {
        std::string mk = keys_.member(node);
        if (look) {
            etcd::Txn q;
            q.compare.push_back(on_lease(mk, id));
            etcd::TxnResult r;
            if (int rc = txn(q, &r))
                return rc;
            if (r.succeeded)
                return 0;
        }
        etcd::Txn t;
        t.compare.push_back(exists(keys_.node(node)));
        t.success.push_back(Request::put(mk, json{{"node", std::string(node)}}.dump(), id));
        etcd::TxnResult r;
        etcd::Error e;
        int rc;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rc = client_.txn(t, &r, &e);
        }
        if (rc && lease_gone(e))
            return lease_ended(id);
        if (rc)
            return client_error(e);
        if (!r.succeeded)
            return fail(RMX_ERR_NODE, "no such object: " + std::string(node));
        return 0;
    }

    // A later heartbeat: the member key is looked at only when the change
    // watch cannot vouch for it.
    int keep_member(std::string_view node, int64_t id) {
        std::string mk = keys_.member(node);
        uint64_t events;
        {
            std::lock_guard<std::mutex> lock(lease_mu_);
            if (watching_ && on_lease_.count(mk))
                return 0;
            events = member_events_;
        }
        if (int rc = member_on(node, id))
            return rc;
        std::lock_guard<std::mutex> lock(lease_mu_);
        if (lease_.leased && lease_.id == id && events == member_events_)
            on_lease_.insert(mk);
        return 0;
    }

    // What the change watch does with what it sees.
    class ChangeSink : public etcd::StreamSink {
       public:
        ChangeSink(EtcdStore *store, size_t idx, int64_t from)
            : store_(store), idx_(idx), next_(from), failures_(store->client_.failures(idx)) {}

        bool created(int64_t revision) override {
            live_ = true;
            if (next_ == 0) {
                // From now on: what changed before is the caller's to read.
                next_ = revision + 1;
                store_->watch_started();
                store_->signal_change();
            }
            return true;
        }
        bool events(const std::vector<etcd::WatchEvent> &evs) override {
            // The trace changes nothing that a reader of the cluster acts
            // on: an orchd woken by every event would re-read for each.
            const std::string &trace = store_->keys().trace();
            bool change = false;
            for (const etcd::WatchEvent &ev : evs) {
                next_ = std::max(next_, ev.kv.mod_revision + 1);
                change = change || ev.kv.key.compare(0, trace.size(), trace) != 0;
            }
            store_->members_seen(evs);
            if (change)
                store_->signal_change();
            return true;
        }
        // A request of the store's that failed on this member: it may hang
        // or have lost its cluster, and a stream on it would wait for ever.
        bool idle() override { return store_->client_.failures(idx_) == failures_; }

        bool live() const { return live_; }
        int64_t next() const { return next_; }

       private:
        EtcdStore *store_;
        size_t idx_;
        int64_t next_;
        uint64_t failures_;
        bool live_ = false;
    };

    void signal_change() {
        uint64_t one = 1;
        if (::write(change_fd_, &one, sizeof one) < 0)
            one = 0;  // EAGAIN: the count is full, and readable anyway
    }

    void watch_started() {
        std::lock_guard<std::mutex> lock(lease_mu_);
        // A member key confirmed before the watch was in place could have
        // gone unseen since.
        on_lease_.clear();
        ++member_events_;
        watching_ = true;
    }

    void members_seen(const std::vector<etcd::WatchEvent> &evs) {
        const std::string prefix = keys_.members();
        std::lock_guard<std::mutex> lock(lease_mu_);
        for (const etcd::WatchEvent &ev : evs) {
            if (ev.kv.key.compare(0, prefix.size(), prefix) != 0)
                continue;
            if (!ev.deleted && lease_.leased && ev.kv.lease == lease_.id)
                continue;  // our own put
            on_lease_.erase(ev.kv.key);
            ++member_events_;
        }
    }

    // The change watch's thread: one stream after another until the store
    // goes, resumed after the last revision seen, on the next endpoint
    // when one breaks.
    void watch_changes() {
        size_t n = client_.endpoint_list().size();
        size_t idx = client_.current() % n;
        int64_t next = 0;
        int pause = 0;
        while (!stream_->stopped()) {
            ChangeSink sink(this, idx, next);
            int64_t compacted = 0;
            etcd::Error e;
            stream_->run(idx, next, &sink, &compacted, &e);
            if (stream_->stopped())
                break;
            next = sink.next();
            if (compacted) {
                // What it missed is gone from etcd: a change for the caller
                // to re-read, and on from now.
                next = 0;
                signal_change();
                continue;
            }
            size_t cur = client_.current() % n;
            idx = cur != idx ? cur : (idx + 1) % n;
            pause = sink.live()
                        ? 0
                        : std::min(kWatchRetryMaxMs, pause ? 2 * pause : kWatchRetryFirstMs);
            if (pause)
                stream_->pause(pause);
        }
    }

    static bool ours(const etcd::TxnResult &r, const std::string &token) {
        Generation g;
        return r.ranges.size() == 1 && r.ranges[0].size() == 1 &&
               generation_of(r.ranges[0][0], &g) && g.by == token;
    }

    // Writes VALUE at KEY while the node and the object at OBJECT_KEY (none
    // when empty) exist; NOTFOUND names what is missing otherwise.
    int write_for(const std::string &object_key, int notfound, std::string_view object,
                  std::string_view node, const std::string &key, const std::string &value) {
        std::string nk = keys_.node(node);
        etcd::Txn t;
        if (!object_key.empty())
            t.compare.push_back(exists(object_key));
        t.compare.push_back(exists(nk));
        t.success.push_back(Request::put(key, value));
        if (!object_key.empty())
            t.failure.push_back(Request::range(object_key));
        t.failure.push_back(Request::range(nk));
        etcd::TxnResult r;
        if (int rc = txn(t, &r))
            return rc;
        if (r.succeeded)
            return 0;
        if (r.ranges.size() != t.failure.size())
            return fail(RMX_ERR_INTERNAL, "etcd answered a refused write with too few ranges");
        if (!object_key.empty() && r.ranges[0].empty())
            return fail(notfound, "no such object: " + std::string(object));
        if (r.ranges.back().empty())
            return fail(RMX_ERR_NODE, "no such object: " + std::string(node));
        // Both there now: one of them came back between the compare and
        // the read.  The write did not happen; the caller may try again.
        return fail(RMX_ERR_BUSY, "the configuration changed during a state write");
    }

    // One read, decision and transaction of claim_group; *AGAIN when the
    // transaction found that something read had changed.
    int claim_once(std::string_view group, std::string_view node, int64_t seq, int64_t alive_after,
                   std::string *holder, bool *again) {
        *again = false;
        LeaseRec lease = held_lease();
        if (!lease.leased)
            return fail(RMX_ERR_LEASE, "this node holds no lease in the cluster store");
        std::string gk = keys_.group(group), nk = keys_.node(node), pk = keys_.placement(group);
        std::string ok = keys_.owner(group);
        etcd::Txn read;
        read.success = {Request::range(keys_.generation()),
                        Request::range(gk),
                        Request::range(nk),
                        Request::range(pk),
                        Request::range(keys_.nodes(), etcd::prefix_end(keys_.nodes())),
                        Request::range(keys_.members(), etcd::prefix_end(keys_.members())),
                        Request::range(ok)};
        etcd::TxnResult seen;
        if (int rc = txn(read, &seen))
            return rc;
        if (seen.ranges.size() != 7)
            return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
        if (seen.ranges[0].empty())
            return fail(RMX_ERR_CLUSTER, "no cluster " + cluster_ + " in etcd");
        if (seen.ranges[1].empty())
            return fail(RMX_ERR_RG, "no such object: " + std::string(group));
        if (seen.ranges[2].empty())
            return fail(RMX_ERR_NODE, "no such object: " + std::string(node));
        GroupObj g;
        NodeRec self;
        if (!group_of(seen.ranges[1][0], &g) || !node_of(seen.ranges[2][0], &self))
            return RMX_ERR_INTERNAL;
        PlacementRec p;
        int64_t pmod = 0;
        if (!seen.ranges[3].empty()) {
            if (!placement_of(seen.ranges[3][0], &p))
                return RMX_ERR_INTERNAL;
            pmod = seen.ranges[3][0].mod_revision;
        }
        if (!p.set || !iequals(p.node, self.name) || p.seq != seq)
            return fail(RMX_ERR_SEQID, "the placement changed meanwhile");
        // The owner key: absent, or this node's on this very lease (a claim
        // again, after a restart here).  Another's stays until it is given
        // up or its lease ends, whatever the states say.
        int64_t owner_mod = 0;
        if (!seen.ranges[6].empty()) {
            const KeyValue &o = seen.ranges[6][0];
            std::string owner;
            if (!owner_of(o, &owner))
                return RMX_ERR_INTERNAL;
            if (!iequals(owner, self.name) || o.lease != lease.id) {
                if (holder)
                    *holder = owner;
                return fail(RMX_ERR_REFUSED, "node " + owner + " owns the group");
            }
            owner_mod = o.mod_revision;
        }
        std::vector<NodeRec> others;
        for (const KeyValue &kv : seen.ranges[4]) {
            NodeRec n;
            if (!node_of(kv, &n))
                return RMX_ERR_INTERNAL;
            if (!iequals(n.name, self.name))
                others.push_back(std::move(n));
        }
        std::map<std::string, const KeyValue *> beats;
        for (const KeyValue &kv : seen.ranges[5])
            beats[kv.key] = &kv;
        // The other nodes' hold on the group, and of the gone ones their
        // resources' states, read after: the transaction compares all it
        // relied on, so a change in between sends it round again.
        etcd::Txn hold;
        for (const NodeRec &n : others) {
            hold.success.push_back(Request::range(keys_.rg(n.name, group)));
            hold.success.push_back(
                Request::range(keys_.node_state(n.name) + "rs/",
                               etcd::prefix_end(keys_.node_state(n.name) + "rs/")));
        }
        etcd::TxnResult held;
        if (!others.empty()) {
            if (int rc = txn(hold, &held))
                return rc;
            if (held.ranges.size() != 2 * others.size())
                return fail(RMX_ERR_INTERNAL, "etcd answered a read with too few ranges");
        }
        int64_t t = now();
        std::string token = new_token();
        etcd::Txn claim;
        claim.compare = {mod_is(keys_.generation(), seen.ranges[0][0].mod_revision),
                         mod_is(pk, pmod)};
        if (owner_mod) {
            claim.compare.push_back(mod_is(ok, owner_mod));
            claim.compare.push_back(on_lease(ok, lease.id));
        } else {
            claim.compare.push_back(absent(ok));
        }
        std::set<std::string> members;
        for (const std::string &m : g.rec.resources)
            members.insert(escape(m, false));
        for (size_t i = 0; i < others.size(); ++i) {
            const NodeRec &n = others[i];
            std::string rk = keys_.rg(n.name, group), hk = keys_.member(n.name);
            const std::vector<KeyValue> &rg = held.ranges[2 * i];
            claim.compare.push_back(mod_is(rk, rg.empty() ? 0 : rg[0].mod_revision));
            if (rg.empty())
                continue;
            StateRec st;
            if (!state_of(rg[0], &st))
                return RMX_ERR_INTERNAL;
            if (st.value == RMX_RG_OFFLINE || st.value == RMX_RG_UNMANAGED)
                continue;
            // A member's heartbeat is now, as a snapshot reads it.
            auto b = beats.find(hk);
            int64_t beat = b != beats.end() ? t : -1;
            claim.compare.push_back(mod_is(hk, b != beats.end() ? b->second->mod_revision : 0));
            if (beat >= alive_after) {
                if (holder)
                    *holder = n.name;
                return fail(RMX_ERR_REFUSED, "node " + n.name + " still holds the group");
            }
            claim.success.push_back(Request::put(rk, state_json(RMX_RG_OFFLINE, t)));
            for (const KeyValue &kv : held.ranges[2 * i + 1]) {
                StateRec rs;
                if (!state_of(kv, &rs))
                    return RMX_ERR_INTERNAL;
                std::string name = kv.key.substr((keys_.node_state(n.name) + "rs/").size());
                if (members.count(name) && rs.value != RMX_RS_OFFLINE)
                    claim.success.push_back(Request::put(kv.key, state_json(RMX_RS_OFFLINE, t)));
            }
        }
        std::string mine = keys_.rg(self.name, group);
        claim.success.push_back(Request::put(mine, state_json(RMX_RG_PENDING_ONLINE, t, token)));
        claim.success.push_back(
            Request::put(ok, json{{"node", self.name}, {"by", token}}.dump(), lease.id));
        claim.failure.push_back(Request::range(mine));
        etcd::TxnResult r;
        etcd::Error e;
        int rc;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rc = client_.txn(claim, &r, &e);
        }
        if (rc && lease_gone(e))
            return lease_ended(lease.id);
        if (rc)
            return client_error(e);
        if (r.succeeded)
            return 0;
        std::string by;
        StateRec st;
        if (r.ranges.size() == 1 && r.ranges[0].size() == 1 && state_of(r.ranges[0][0], &st, &by) &&
            by == token)
            return 0;
        *again = true;
        return fail(RMX_ERR_BUSY, "the group's state changed while it was claimed");
    }

    // The group's event number and the revision of its key, from RANGE.
    static int seq_of(const std::vector<KeyValue> &range, int64_t *n, int64_t *mod) {
        *n = 0;
        *mod = 0;
        if (range.empty())
            return 0;
        if (!trace_seq_of(range[0], n))
            return RMX_ERR_INTERNAL;
        *mod = range[0].mod_revision;
        return 0;
    }

    etcd::Client client_;
    std::string cluster_;
    Keys keys_;
    // The trace: each group's event number as this process last knew it
    // (by its key: number, revision), and Event_history as read, which a
    // writer goes by for a while rather than read it with every event.
    static constexpr int64_t kHistoryKeptUs = 10 * 1000000;
    std::mutex trace_mu_;
    std::map<std::string, std::pair<int64_t, int64_t>> trace_seqs_;
    int64_t history_ = 0;
    int64_t history_read_us_ = INT64_MIN / 2;
    Decoded decoded_;
    bool method_ = false;             // a method program's (-R): what it reads is foreseen
    std::vector<std::string> ahead_;  // configuration keys for the next snapshot to read
    // The snapshot whose read was sent last (boot_us()), for
    // config_snapshot().
    struct Latest {
        int64_t sent = INT64_MIN / 2;
        int64_t rev = 0, gen = 0, gen_mod = 0;
    } latest_;
    std::mutex mu_;           // the client: one request at a time; and the reads kept
    int64_t cached_rev_ = 0;  // of the latest snapshot
    Kept cached_;
    std::map<std::string, int> singles_;  // single state reads at it, by node
    // The prefixes read whole at an earlier revision: a reader that went
    // through all of one then (orchd) does so again at each new one.
    std::set<std::string> whole_;
    int64_t config_mod_ = 0;  // of the latest snapshot's generation key
    Kept config_;

    // The node's lease, and the member keys known to be on it.
    std::mutex lease_mu_;
    LeaseRec lease_;
    std::set<std::string> on_lease_;
    uint64_t member_events_ = 0;  // member keys that the watch saw go or move
    bool watching_ = false;       // the change watch is in place

    // The change watch, started by the first change_fd().
    std::mutex watch_mu_;
    int change_fd_ = -1;
    std::unique_ptr<etcd::Stream> stream_;
    std::thread watcher_;
};

const Keys &EtcdSnapshot::keys() const {
    return store_->keys();
}

bool EtcdSnapshot::decoded(const KeyValue &kv, TypeObj *out) {
    return store_->decoded(kv, type_of, &EtcdStore::Decoded::types, out);
}
bool EtcdSnapshot::decoded(const KeyValue &kv, GroupObj *out) {
    return store_->decoded(kv, group_of, &EtcdStore::Decoded::groups, out);
}
bool EtcdSnapshot::decoded(const KeyValue &kv, ResourceObj *out) {
    return store_->decoded(kv, resource_of, &EtcdStore::Decoded::resources, out);
}

int EtcdSnapshot::one(const std::string &key, std::optional<KeyValue> *out) {
    std::vector<KeyValue> kvs;
    std::string nodes = keys().p + "state/node/";
    size_t slash =
        key.compare(0, nodes.size(), nodes) == 0 ? key.find('/', nodes.size()) : std::string::npos;
    std::string placements = keys().placements();
    if (slash == std::string::npos && key.compare(0, placements.size(), placements) == 0)
        slash = placements.size() - 1;
    // orchd reads every group's owner at each change it hears of: one read
    // a group made a reading of 200 groups cost 200 requests, on every node.
    std::string owners = keys().owners();
    if (slash == std::string::npos && key.compare(0, owners.size(), owners) == 0)
        slash = owners.size() - 1;
    if (slash != std::string::npos) {
        if (int rc = store_->read_under(key.substr(0, slash + 1), key, rev_, &kvs))
            return rc;
    } else if (int rc = store_->read(key, {}, rev_, &kvs, nullptr, config_mod(key))) {
        return rc;
    }
    if (kvs.empty())
        out->reset();
    else
        *out = std::move(kvs[0]);
    return 0;
}

int EtcdSnapshot::range(const std::string &prefix, std::vector<KeyValue> *out) {
    return store_->read(prefix, etcd::prefix_end(prefix), rev_, out, nullptr, config_mod(prefix));
}

}  // namespace

int etcd_value_reread(EtcdValue what, const KeyValue &kv, std::string *again) {
    std::string text;
    bool ok = false;
    switch (what) {
        case EtcdValue::Node: {
            NodeRec n;
            if ((ok = node_of(kv, &n)))
                text = node_json(n).dump();
            break;
        }
        case EtcdValue::Type: {
            TypeObj t;
            if ((ok = type_of(kv, &t)))
                text = type_json(t).dump();
            break;
        }
        case EtcdValue::Group: {
            GroupObj g;
            if ((ok = group_of(kv, &g)))
                text = group_json(g).dump();
            break;
        }
        case EtcdValue::Resource: {
            ResourceObj o;
            if ((ok = resource_of(kv, &o)))
                text = resource_json(o).dump();
            break;
        }
        case EtcdValue::Cluster: {
            ClusterRec c;
            if ((ok = cluster_of(kv, &c)))
                text = json{{"props", props_json(c.props)}}.dump();
            break;
        }
        case EtcdValue::Generation: {
            Generation g;
            if ((ok = generation_of(kv, &g)))
                text = generation_json(g.value, g.by);
            break;
        }
        case EtcdValue::State: {
            StateRec st;
            std::string by;
            if ((ok = state_of(kv, &st, &by)))
                text = state_json(st.value, st.time, by);
            break;
        }
        case EtcdValue::Failure: {
            int64_t t = 0;
            if ((ok = time_of(kv, &t)))
                text = json{{"time", t}}.dump();
            break;
        }
        case EtcdValue::Status: {
            StatusRec st;
            if ((ok = status_of(kv, &st)))
                text =
                    json{{"status", st.status}, {"message", st.message}, {"time", st.time}}.dump();
            break;
        }
        case EtcdValue::Placement: {
            PlacementRec p;
            std::string by;
            if ((ok = placement_of(kv, &p, &by)))
                text = placement_obj(p, by).dump();
            break;
        }
        case EtcdValue::Owner: {
            std::string node;
            if ((ok = owner_of(kv, &node)))
                text = json{{"node", node}}.dump();
            break;
        }
        case EtcdValue::Seq: {
            int64_t n = 0;
            if ((ok = trace_seq_of(kv, &n)))
                text = json{{"seq", n}}.dump();
            break;
        }
        case EtcdValue::Event: {
            EventRec ev;
            if ((ok = event_of(kv, &ev)))
                text = event_json(ev).dump();
            break;
        }
        case EtcdValue::Counter: {
            CounterRec c;
            if ((ok = counter_of(kv, &c)))
                text = json{{"resource", c.resource}, {"node", c.node},   {"name", c.name},
                            {"key", c.key},           {"value", c.value}, {"time_ns", c.time_ns}}
                           .dump();
            break;
        }
        case EtcdValue::Probe: {
            ProbeHistoryRec h;
            if ((ok = probe_of(kv, &h)))
                text = probe_json(h).dump();
            break;
        }
    }
    if (!ok)
        return RMX_ERR_INTERNAL;
    *again = std::move(text);
    return 0;
}

int open_etcd_store(const std::string &url, Store::Mode mode, std::unique_ptr<Store> *out) {
    std::vector<etcd::Endpoint> endpoints;
    std::string cluster, error;
    if (etcd::parse_url(url, &endpoints, &cluster, &error))
        return fail(RMX_ERR_CLUSTER, error);
    auto store = std::make_unique<EtcdStore>(std::move(endpoints), std::move(cluster));
    if (int rc = store->open(mode))
        return rc;
    *out = std::move(store);
    return 0;
}

}  // namespace orch
