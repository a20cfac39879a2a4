// librmx: handles, tagged gets and status, over the cluster store.
//
// Every get takes one snapshot of the store (one read transaction), reads
// the generation and the value in it, copies the value into the handle's
// arena, and answers RMX_ERR_SEQID when the generation is not the one the
// handle was opened at.  A get of the configuration (and an open) takes
// Store::config_snapshot(), which holds every change that had returned
// before it; a get of state (status, states, membership) a new snapshot,
// since state writes do not wait for anyone's reads.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "model.h"
#include "orch_settings.h"
#include "rmx.h"
#include "rmx_internal.h"
#include "rmx_testing.h"

using orch::Kind;
using orch::Value;
namespace model = orch::model;

namespace {

// Memory that the values handed out by a handle's gets live in, freed with
// the handle.
class Arena {
   public:
    Arena() = default;
    // Copying is deleted because a second Arena holding the same pointers would free each block
    // twice.
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() {
        for (void *b : blocks_)
            free(b);
    }
    // Returns zeroed memory that the arena owns, or null when there is none. A request for 0 bytes
    // takes 1, so a null result means failure and not an empty request.
    void *alloc(size_t n) {
        void *p = calloc(1, n ? n : 1);
        if (p)
            blocks_.push_back(p);
        return p;
    }
    // Copies the terminating null along with the text, hence size() + 1 in both the allocation and
    // the copy.
    char *dup(const std::string &s) {
        char *p = (char *)alloc(s.size() + 1);
        if (p)
            memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    // The list with a null after its last item, for callers that walk it.
    rmx_strarray_t *list(const std::vector<std::string> &items) {
        auto *a = (rmx_strarray_t *)alloc(sizeof(rmx_strarray_t));
        // One slot more than there are items: for {"a", "b"} three slots are taken and the third
        // stays null because alloc zeroes its memory. An empty list still gets a real array with
        // one null slot.
        auto **v = (char **)alloc((items.size() + 1) * sizeof(char *));
        if (!a || !v)
            return nullptr;
        // When a copy fails midway, the blocks taken so far stay in the arena and are freed with
        // the handle, so there is nothing to undo here.
        for (size_t i = 0; i < items.size(); ++i)
            if (!(v[i] = dup(items[i])))
                return nullptr;
        a->count = (uint32_t)items.size();
        a->flags = 0;
        a->items = v;
        return a;
    }

   private:
    // Blocks are added by gets and freed only together, so earlier values of a handle stay valid
    // across later gets, and its memory grows with the number of values handed out.
    std::vector<void *> blocks_;
};

// One struct serves all four kinds of handle. The gets and close_handle compare the kind first, so
// a handle passed to the wrong family of calls is answered with RMX_ERR_HANDLE.
enum class HandleKind { Group, Type, Resource, Cluster };

}  // namespace

struct rmx_handle {
    HandleKind kind;
    std::string name;
    // Shared ownership keeps this store open for the handle even after process_store has moved on
    // to another path.
    std::shared_ptr<orch::Store> store;
    // Set once, in open_handle. The gets compare against it and do not advance it, so after a
    // change of configuration the caller has to open a new handle to get rid of RMX_ERR_SEQID.
    int64_t generation = 0;
    Arena arena;
};

namespace orch::rmx {

namespace {
// Guards the three variables below, which change together: the shared store, the path it was
// opened from and the process that opened it.
std::mutex g_store_mu;
std::shared_ptr<Store> g_store;
std::string g_store_path;
pid_t g_store_pid = 0;
}  // namespace

// Hands out the one store this process shares, opening it on first use, after a fork, or when
// orch_store() names a different path than the last time. On failure *out is left as it was.
int process_store(std::shared_ptr<Store> *out) {
    std::lock_guard<std::mutex> lock(g_store_mu);
    std::string path = orch_store();
    if (g_store && g_store_pid != getpid()) {
        // A connection must not be used, nor closed, across fork: let the
        // parent's go.
        new std::shared_ptr<Store>(std::move(g_store));
    }
    // After the branch above g_store is empty, as a moved-from shared_ptr is, so a forked child
    // opens its own connection here even though the path is the same.
    if (!g_store || g_store_path != path) {
        std::unique_ptr<Store> s;
        // The new store stays in a local until the open has succeeded. A failure leaves g_store
        // and its path as they were, and the next call tries again.
        if (int rc = Store::open(path, Store::Mode::Existing, &s))
            return rc;
        // This drops only the process's own reference to an earlier store; handles opened on it
        // still hold theirs.
        g_store = std::move(s);
        g_store_path = path;
        g_store_pid = getpid();
    }
    *out = g_store;
    return 0;
}

int local_node_name(std::string *out) {
    char buf[1025];
    if (gethostname(buf, sizeof buf - 1) != 0)
        return RMX_ERR_INTERNAL;
    // POSIX does not say whether a name cut to fit is terminated. The call was given 1024 of the
    // 1025 bytes, so the last one is free for the null.
    buf[sizeof buf - 1] = '\0';
    *out = buf;
    return 0;
}

int store_and_node(std::shared_ptr<Store> *store, std::string *node) {
    if (int rc = process_store(store))
        return rc;
    return local_node_name(node);
}

}  // namespace orch::rmx

namespace {

using orch::rmx::local_node_name;
using orch::rmx::process_store;
using orch::rmx::store_and_node;

std::atomic<int> g_failpoint{-1};  // -1 until read from the settings

// Takes one from the count and tells whether there was one to take. With a count of 2 the next two
// calls return true and those after them false.
bool failpoint_fires() {
    int v = g_failpoint.load();
    if (v < 0) {
        // Stores the setting only while the count is still -1. If another thread or
        // rmx_failpoint_seqid got there first, its value stands, which is why the count is loaded
        // again. A negative setting leaves it unread and fires nothing.
        g_failpoint.compare_exchange_strong(v, orch_failpoint_seqid());
        v = g_failpoint.load();
    }
    while (v > 0) {
        // A failed exchange reloads v with the current count, so two threads cannot take the same
        // unit, and the loop ends once the count is 0.
        if (g_failpoint.compare_exchange_weak(v, v - 1))
            return true;
    }
    return false;
}

// How the value of a tag is handed out.
enum class Out { Int, String, List, Ext };

// Picks the form from the declared kind. Since an enumeration maps to Int, the caller must first
// replace its text value by Value::integer of the code: deliver reads only the number.
Out out_of(Kind k) {
    switch (k) {
        case Kind::String:
            return Out::String;
        case Kind::StringArray:
            return Out::List;
        default:  // enumerations are answered by their code
            return Out::Int;
    }
}

// Decides whether the caller passed a node name ahead of the output pointer, so it must agree with
// how the tag is called. Case is ignored, and "_Node" alone does not count because something must
// stand before it.
bool ends_with_node(std::string_view tag) {
    return tag.size() > 5 && orch::iequals(tag.substr(tag.size() - 5), "_Node");
}

// Writes V to OUT in the form OUT_KIND asks for, from HANDLE's arena.
int deliver(rmx_handle_t *h, Out out_kind, const Value &v, void *out) {
    // The output pointer is untyped: out_kind alone says whether it is taken as int32_t *, char
    // **, rmx_strarray_t ** or rmx_extprop_t **. It is written only after the allocations have
    // succeeded, so RMX_ERR_NOMEM leaves the caller's variable untouched.
    switch (out_kind) {
        case Out::Int:
            *(int32_t *)out = v.num;
            return 0;
        case Out::String: {
            char *s = h->arena.dup(v.text);
            if (!s)
                return RMX_ERR_NOMEM;
            *(char **)out = s;
            return 0;
        }
        case Out::List: {
            rmx_strarray_t *a = h->arena.list(v.items);
            if (!a)
                return RMX_ERR_NOMEM;
            *(rmx_strarray_t **)out = a;
            return 0;
        }
        case Out::Ext: {
            auto *x = (rmx_extprop_t *)h->arena.alloc(sizeof(rmx_extprop_t));
            if (!x)
                return RMX_ERR_NOMEM;
            // The kind travels with the value, since a caller cannot know from the Extension tag
            // which member of val to read. An extension enumeration is handed out as its text,
            // unlike the system-defined ones, which become codes.
            x->type = (int32_t)v.kind;
            switch (v.kind) {
                case Kind::Int:
                    x->val.val_int = v.num;
                    break;
                case Kind::Boolean:
                    x->val.val_boolean = v.num;
                    break;
                case Kind::StringArray:
                    if (!(x->val.val_strarray = h->arena.list(v.items)))
                        return RMX_ERR_NOMEM;
                    break;
                case Kind::Enum:
                    if (!(x->val.val_enum = h->arena.dup(v.text)))
                        return RMX_ERR_NOMEM;
                    break;
                default:
                    if (!(x->val.val_str = h->arena.dup(v.text)))
                        return RMX_ERR_NOMEM;
            }
            *(rmx_extprop_t **)out = x;
            return 0;
        }
    }
    return RMX_ERR_INTERNAL;
}

// The record of node NAME, or of this host's when NAME is null.
int node_named(orch::Snapshot &snap, const char *name, orch::NodeRec *n) {
    // Declared outside the branch so that the view passed to snap.node below still points at a
    // live string.
    std::string local;
    if (!name) {
        if (int rc = local_node_name(&local))
            return rc;
    }
    return snap.node(name ? std::string_view(name) : std::string_view(local), n);
}

// The node that a per-node tag asks about.  NAME null means this host,
// whose membership is not in question (the caller runs on it); a named node
// must be in the cluster.  Either way an unknown node is not in the cluster.
int node_for(orch::Snapshot &snap, const char *name, int32_t *id) {
    orch::NodeRec n;
    int rc = node_named(snap, name, &n);
    // The lookup's "no such node" becomes "not in the cluster" for a named node and for this host
    // alike.
    if (rc == RMX_ERR_NODE)
        return RMX_ERR_MEMBER;
    if (rc)
        return rc;
    if (name) {
        // The timeout comes from the same snapshot as the node's record, so both sides of the
        // membership test belong to one state of the store.
        orch::ClusterRec c;
        if (int rc2 = snap.cluster(&c))
            return rc2;
        if (!orch::is_member(n, orch::heartbeat_timeout(c), orch::now()))
            return RMX_ERR_MEMBER;
    }
    *id = n.id;
    return 0;
}

// The node that a per-node resource tag asks about.  Unlike a group's
// state, a resource's state on a node that has left the cluster is still
// an answer: it runs nothing there, so its state reads OFFLINE, and its
// status is the last one reported.  Refusing instead would fail every
// method program's load on a node that has no heartbeat yet, and every
// storage check while one node of a group's Nodelist is down.  A name
// that is no node at all is RMX_ERR_NODE.
int resource_node_for(orch::Snapshot &snap, const char *name, int32_t *id, bool *member) {
    orch::NodeRec n;
    // An unknown name is the caller's mistake and stays RMX_ERR_NODE. An unknown local host, where
    // no name was given, means this machine is not part of the cluster.
    if (int rc = node_named(snap, name, &n))
        return rc == RMX_ERR_NODE && !name ? RMX_ERR_MEMBER : rc;
    *member = true;
    if (name) {
        orch::ClusterRec c;
        if (int rc = snap.cluster(&c))
            return rc;
        *member = orch::is_member(n, orch::heartbeat_timeout(c), orch::now());
    }
    *id = n.id;
    return 0;
}

// Resource and type records as read at a generation.  They are
// configuration, and any change of configuration raises the generation, so
// a record read at the generation a snapshot sees is still what that
// snapshot would read.  Without this every get reads its resource and its
// type again, and a type with its parameter table costs more to read than
// all else a method program does.  One cache per process and store; it is
// emptied when the generation moves.
class ConfigCache {
   public:
    int type(const std::shared_ptr<orch::Store> &store, orch::Snapshot &snap,
             const std::string &name, std::shared_ptr<const orch::TypeRec> *out) {
        return get(store, snap, name, &types_, out,
                   [&](orch::TypeRec *r) { return snap.type(name, r); });
    }
    int resource(const std::shared_ptr<orch::Store> &store, orch::Snapshot &snap,
                 const std::string &name, std::shared_ptr<const orch::ResourceRec> *out) {
        return get(store, snap, name, &resources_, out,
                   [&](orch::ResourceRec *r) { return snap.resource(name, r); });
    }

   private:
    // Looks the record up under the lock, reads it from the snapshot without the lock when it is
    // missing, then locks again to keep it. Slow reads therefore do not hold up other threads; two
    // of them may read the same record at once, and the later one simply replaces an equal copy.
    template <typename Rec, typename Read>
    int get(const std::shared_ptr<orch::Store> &store, orch::Snapshot &snap,
            const std::string &name, std::map<std::string, std::shared_ptr<const Rec>> *recs,
            std::shared_ptr<const Rec> *out, Read read) {
        int64_t gen = snap.generation();
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Any difference counts, an older generation included: with the cache at 8, a thread
            // still holding a snapshot of 7 empties it and sets it back to 7. That costs extra
            // reads but cannot mix generations. Both maps go together because they share one gen_.
            if (!same_store(store) || gen != gen_) {
                types_.clear();
                resources_.clear();
                store_ = store;
                gen_ = gen;
            }
            auto it = recs->find(name);
            if (it != recs->end()) {
                *out = it->second;
                return RMX_OK;
            }
        }
        // A failed read returns before anything is kept, so a name that was not found is looked up
        // again the next time.
        auto rec = std::make_shared<Rec>();
        if (int rc = read(rec.get()))
            return rc;
        std::lock_guard<std::mutex> lock(mu_);
        // Another thread may have moved the cache on while the lock was released. A record read at
        // 7 must not enter a cache now at 8; it is still right for this caller's snapshot and is
        // returned without being kept.
        if (same_store(store) && gen == gen_)
            (*recs)[name] = rec;
        *out = std::move(rec);
        return RMX_OK;
    }

    // Weak: a store is closed by whoever owns it (never by a forked child
    // that inherited it), and one opened later at the same address is not
    // taken for it.
    bool same_store(const std::shared_ptr<orch::Store> &store) const {
        // lock() gives null when no store was recorded yet or when it has been closed. Both count
        // as a different store, so the first get finds no match and adopts its own.
        std::shared_ptr<orch::Store> cur = store_.lock();
        return cur != nullptr && cur == store;
    }

    std::mutex mu_;
    std::weak_ptr<orch::Store> store_;
    // Starts as a value paired with no store; the first get replaces it together with store_.
    int64_t gen_ = -1;
    // The records are const and shared: a get that holds one keeps it alive when another thread
    // clears the maps, and no caller can alter what the others read.
    std::map<std::string, std::shared_ptr<const orch::TypeRec>> types_;
    std::map<std::string, std::shared_ptr<const orch::ResourceRec>> resources_;
};

// Shared by the handles of the whole process. Gets that alternate between two stores empty it at
// each switch, since it remembers one store at a time.
ConfigCache g_config;

// The common end of every get: hand the value out, then tell whether the
// configuration moved since the open.
int finish(rmx_handle_t *h, orch::Snapshot &snap, Out out_kind, const Value &v, void *out) {
    // The value is delivered before the generation is compared, so with RMX_ERR_SEQID the caller
    // still holds the current value, besides learning that it may not fit what was read earlier
    // through this handle.
    if (int rc = deliver(h, out_kind, v, out))
        return rc;
    if (snap.generation() != h->generation)
        return RMX_ERR_SEQID;
    // Asked last, so a failed delivery or a real change of configuration does not use up a count.
    if (failpoint_fires())
        return RMX_ERR_SEQID;
    return RMX_OK;
}

int begin(rmx_handle_t *h, std::unique_ptr<orch::Snapshot> *snap, bool state) {
    return state ? h->store->snapshot(snap) : h->store->config_snapshot(snap);
}

// Answers one tag in four steps: check the arguments, take a snapshot, find the value by the
// property's presence, and hand it out through finish. Argument errors are thus reported without
// touching the store.
int resource_get(rmx_handle_t *h, const char *tag, va_list ap) {
    if (!h || h->kind != HandleKind::Resource)
        return RMX_ERR_HANDLE;
    if (!tag)
        return RMX_ERR_INVAL;
    const model::SysProp *p = nullptr;
    // Extension is not in the table of system properties, so p stays null for it. Each later use
    // of p depends on the !ext test before it.
    bool ext = orch::iequals(tag, "Extension");
    if (!ext && !(p = model::find_sysprop(tag)))
        return RMX_ERR_INVAL;
    const char *arg = nullptr;
    // The variable arguments must be read in the order they were passed: first the extension
    // property's name or the node's name, if the tag takes one, then the output pointer. Skipping
    // the first would take a name for the place to write to.
    if (ext || ends_with_node(tag)) {
        arg = va_arg(ap, const char *);
        if (!arg)
            return RMX_ERR_INVAL;
    }
    void *out = va_arg(ap, void *);
    if (!out)
        return RMX_ERR_INVAL;

    std::unique_ptr<orch::Snapshot> snap;
    if (int rc = begin(h, &snap, !ext && p->presence == model::Presence::State))
        return rc;
    std::shared_ptr<const orch::ResourceRec> rp;
    if (int rc = g_config.resource(h->store, *snap, h->name, &rp))
        return rc;
    // Refers into the cached record, which rp keeps alive until the return.
    const orch::ResourceRec &r = *rp;

    Value v;
    if (!ext && p->presence == model::Presence::Derived) {
        if (orch::iequals(p->name, "Type")) {
            v = Value::str(r.type);
        } else if (orch::iequals(p->name, "Group")) {
            v = Value::str(r.group);
        } else {
            auto it = r.props.find("Type_version");
            v = Value::str(it != r.props.end() ? it->second.text : "");
        }
        return finish(h, *snap, Out::String, v, out);
    }
    if (!ext && p->presence == model::Presence::State) {
        int32_t node = 0;
        bool member = true;
        if (int rc = resource_node_for(*snap, arg, &node, &member))
            return rc;
        std::string_view name = p->name;
        // The prefix matches the plain tag and its _Node form alike; the two differ only in arg,
        // which is null for the plain one.
        if (name.starts_with("Resource_state")) {
            orch::StateRec st;
            if (int rc = snap->resource_state(h->name, node, &st))
                return rc;
            // A state still stored as ONLINE reads OFFLINE once the node is out of the cluster,
            // and so does a resource that has no state recorded there.
            v = Value::integer(st.set && member ? st.value : RMX_RS_OFFLINE);
            return finish(h, *snap, Out::Int, v, out);
        }
        orch::StatusRec st;
        if (int rc = snap->resource_status(h->name, node, &st))
            return rc;
        // Must come before the status code is answered below, because what is left after
        // Resource_state and Status_msg is taken to be the status itself. The member flag plays no
        // part in either.
        if (name.starts_with("Status_msg")) {
            v = Value::str(st.set ? st.message : "");
            return finish(h, *snap, Out::String, v, out);
        }
        v = Value::integer(st.set ? st.status : RMX_STATUS_UNKNOWN);
        return finish(h, *snap, Out::Int, v, out);
    }

    std::shared_ptr<const orch::TypeRec> tp;
    // The type is needed only from here on, for declarations and defaults; derived and state
    // properties have been answered without reading it.
    if (int rc = g_config.type(h->store, *snap, r.type, &tp))
        return rc;
    const orch::TypeRec &t = *tp;
    if (ext) {
        const orch::ParamDecl *d = model::ext_decl(t, arg);
        // An undeclared property and one with neither a value nor a usable default give the same
        // code.
        if (!d || !model::effective_value(r.ext, *d, &v))
            return RMX_ERR_PROP;
        return finish(h, *snap, Out::Ext, v, out);
    }
    orch::ParamDecl d;
    if (!model::sysprop_decl(t, *p, &d) || !model::effective_value(r.props, d, &v))
        return RMX_ERR_PROP;
    // Every enumeration that reaches this line is coded as a failover mode, where an unlisted text
    // gives 2. A system property with other choices would need its own mapping here. d.kind
    // remains Enum, which out_of turns into Int.
    if (v.kind == Kind::Enum)
        v = Value::integer(model::failover_mode_code(v.text));
    return finish(h, *snap, out_of(d.kind), v, out);
}

int group_get(rmx_handle_t *h, const char *tag, va_list ap) {
    if (!h || h->kind != HandleKind::Group)
        return RMX_ERR_HANDLE;
    if (!tag)
        return RMX_ERR_INVAL;
    const model::GroupProp *p = model::find_group_prop(tag);
    if (!p)
        return RMX_ERR_INVAL;
    const char *node_name = nullptr;
    if (ends_with_node(tag)) {
        node_name = va_arg(ap, const char *);
        if (!node_name)
            return RMX_ERR_INVAL;
    }
    void *out = va_arg(ap, void *);
    if (!out)
        return RMX_ERR_INVAL;

    std::unique_ptr<orch::Snapshot> snap;
    if (int rc = begin(h, &snap, std::string_view(p->name).starts_with("RG_state")))
        return rc;
    // Read afresh on each get, as groups are not in the cache. This also comes ahead of the state
    // tags, so a group removed since the open gives an error and not OFFLINE.
    orch::GroupRec g;
    if (int rc = snap->group(h->name, &g))
        return rc;
    std::string_view name = p->name;
    // Membership is kept in the group's record and not among its properties, so it is answered
    // before the general path through the declaration.
    if (name == "Resource_list")
        return finish(h, *snap, Out::List, Value::list(g.resources), out);
    if (name.starts_with("RG_state")) {
        int32_t node = 0;
        // Stricter than for a resource: a named node that is out of the cluster is an error here,
        // not an OFFLINE answer.
        if (int rc = node_for(*snap, node_name, &node))
            return rc;
        orch::StateRec st;
        if (int rc = snap->group_state(h->name, node, &st))
            return rc;
        return finish(h, *snap, Out::Int, Value::integer(st.set ? st.value : RMX_RG_OFFLINE), out);
    }
    orch::ParamDecl d = model::group_decl(*p);
    Value v;
    if (!model::effective_value(g.props, d, &v))
        return RMX_ERR_PROP;
    if (v.kind == Kind::Enum)
        v = Value::integer(model::rg_mode_code(v.text));
    return finish(h, *snap, out_of(d.kind), v, out);
}

int type_get(rmx_handle_t *h, const char *tag, va_list ap) {
    if (!h || h->kind != HandleKind::Type)
        return RMX_ERR_HANDLE;
    if (!tag)
        return RMX_ERR_INVAL;
    // Not a stored property of a type: the list is put together from the resources that use it, so
    // it bypasses the property table.
    bool rlist = orch::iequals(tag, "Resource_list");
    const model::TypeProp *p = rlist ? nullptr : model::find_type_prop(tag);
    if (!rlist && !p)
        return RMX_ERR_INVAL;
    void *out = va_arg(ap, void *);
    if (!out)
        return RMX_ERR_INVAL;

    std::unique_ptr<orch::Snapshot> snap;
    if (int rc = begin(h, &snap, false))
        return rc;
    std::shared_ptr<const orch::TypeRec> tp;
    if (int rc = g_config.type(h->store, *snap, h->name, &tp))
        return rc;
    const orch::TypeRec &t = *tp;
    if (rlist) {
        std::vector<std::string> names;
        if (int rc = snap->resources_of_type(h->name, &names))
            return rc;
        return finish(h, *snap, Out::List, Value::list(std::move(names)), out);
    }
    // No default is filled in here: a property missing from the type's record is answered as
    // undefined. The kind must match the table too, because p->kind later chooses which field of
    // the value deliver reads.
    auto it = t.props.find(p->name);
    if (it == t.props.end() || it->second.kind != p->kind)
        return RMX_ERR_PROP;
    // A copy, because the list may be expanded below while the cached record is shared with other
    // gets.
    Value v = it->second;
    // Only a list that is exactly the one item "*" is expanded. With nodes n1 and n2 in the store
    // it becomes {"n1", "n2"}, whether or not they have a current heartbeat.
    if (orch::iequals(p->name, "Installed_nodes") && v.items.size() == 1 &&
        v.items[0] == model::kAllNodes) {
        std::vector<orch::NodeRec> nodes;
        if (int rc = snap->nodes(&nodes))
            return rc;
        v.items.clear();
        for (const auto &n : nodes)
            v.items.push_back(n.name);
    }
    if (v.kind == Kind::Enum)
        v = Value::integer(model::init_nodes_code(v.text));
    return finish(h, *snap, out_of(p->kind), v, out);
}

int cluster_get(rmx_handle_t *h, const char *tag, va_list ap) {
    if (!h || h->kind != HandleKind::Cluster)
        return RMX_ERR_HANDLE;
    if (!tag)
        return RMX_ERR_INVAL;
    // The tag is settled first because it decides which arguments follow: a name for ByName, a
    // number for ById, and none for the other three before the output pointer.
    enum { ById, ByName, Nodes, Name, Timeout } which;
    if (orch::iequals(tag, "NodeId_Nodename"))
        which = ByName;
    else if (orch::iequals(tag, "Nodename_NodeId"))
        which = ById;
    else if (orch::iequals(tag, "Nodes"))
        which = Nodes;
    else if (orch::iequals(tag, "Cluster_name"))
        which = Name;
    else if (orch::iequals(tag, "Heartbeat_timeout"))
        which = Timeout;
    else
        return RMX_ERR_INVAL;
    const char *name = nullptr;
    int32_t id = 0;
    if (which == ByName) {
        name = va_arg(ap, const char *);
        if (!name)
            return RMX_ERR_INVAL;
    } else if (which == ById) {
        id = va_arg(ap, int32_t);
    }
    void *out = va_arg(ap, void *);
    if (!out)
        return RMX_ERR_INVAL;

    std::unique_ptr<orch::Snapshot> snap;
    if (int rc = begin(h, &snap, false))
        return rc;
    orch::NodeRec n;
    switch (which) {
        case ByName:
            if (int rc = snap->node(name, &n))
                return rc;
            return finish(h, *snap, Out::Int, Value::integer(n.id), out);
        case ById:
            if (int rc = snap->node_by_id(id, &n))
                return rc;
            return finish(h, *snap, Out::String, Value::str(n.name), out);
        case Nodes: {
            std::vector<orch::NodeRec> nodes;
            if (int rc = snap->nodes(&nodes))
                return rc;
            Value v = Value::list({});
            for (const auto &x : nodes)
                v.items.push_back(x.name);
            return finish(h, *snap, Out::List, v, out);
        }
        // Cluster_name and Heartbeat_timeout share this branch since both come from the cluster
        // record. A cluster without a name gives an empty text.
        default: {
            orch::ClusterRec c;
            if (int rc = snap->cluster(&c))
                return rc;
            if (which == Timeout)
                return finish(h, *snap, Out::Int, Value::integer(orch::heartbeat_timeout(c)), out);
            auto it = c.props.find("Cluster_name");
            Value v = Value::str(it != c.props.end() ? it->second.text : "");
            return finish(h, *snap, Out::String, v, out);
        }
    }
}

// Opens a handle of KIND on the object NAME, which CHECK finds in the
// snapshot (0 when it exists).
template <typename Check>
int open_handle(HandleKind kind, const char *name, rmx_handle_t **handle, Check check) {
    if (!handle)
        return RMX_ERR_INVAL;
    // The callers' checks use the name without testing it, so a null one has to be turned away
    // here. A cluster handle has no name.
    if (kind != HandleKind::Cluster && !name)
        return RMX_ERR_INVAL;
    std::shared_ptr<orch::Store> store;
    if (int rc = process_store(&store))
        return rc;
    std::unique_ptr<orch::Snapshot> snap;
    if (int rc = store->config_snapshot(&snap))
        return rc;
    // The object is looked up in the very snapshot whose generation the handle gets. If it was
    // found at generation 12, any later configuration shows as a mismatch in the first get.
    // *handle is written only when everything has succeeded.
    if (int rc = check(*snap))
        return rc;
    auto h = std::make_unique<rmx_handle>();
    h->kind = kind;
    if (name)
        h->name = name;
    h->store = std::move(store);
    h->generation = snap->generation();
    *handle = h.release();
    return RMX_OK;
}

// Closing null does nothing and succeeds. A handle of another kind is refused and stays open,
// still to be closed by its own function.
int close_handle(rmx_handle_t *h, HandleKind kind) {
    if (!h)
        return RMX_OK;
    if (h->kind != kind)
        return RMX_ERR_HANDLE;
    // Frees the arena as well, so every text, list and extension value obtained through this
    // handle ends here and must be copied beforehand if it is to outlive it.
    delete h;
    return RMX_OK;
}

}  // namespace

extern "C" {

int rmx_resourcegroup_open(const char *group, rmx_handle_t **handle) {
    return open_handle(HandleKind::Group, group, handle, [&](orch::Snapshot &s) {
        orch::GroupRec g;
        return s.group(group, &g);
    });
}
int rmx_resourcegroup_close(rmx_handle_t *h) {
    return close_handle(h, HandleKind::Group);
}

int rmx_resourcetype_open(const char *type, rmx_handle_t **handle) {
    return open_handle(HandleKind::Type, type, handle, [&](orch::Snapshot &s) {
        orch::TypeRec t;
        return s.type(type, &t);
    });
}
int rmx_resourcetype_close(rmx_handle_t *h) {
    return close_handle(h, HandleKind::Type);
}

// A null group skips the group check. With a group given, a resource that exists in a different
// one is answered just like a missing resource.
int rmx_resource_open(const char *resource, const char *group, rmx_handle_t **handle) {
    return open_handle(HandleKind::Resource, resource, handle, [&](orch::Snapshot &s) {
        orch::ResourceRec r;
        if (int rc = s.resource(resource, &r))
            return rc;
        return group && r.group != group ? (int)RMX_ERR_RSRC : 0;
    });
}
int rmx_resource_close(rmx_handle_t *h) {
    return close_handle(h, HandleKind::Resource);
}

// There is no object to look for, but the open still fails when the store cannot be opened or a
// snapshot cannot be taken.
int rmx_cluster_open(rmx_handle_t **handle) {
    return open_handle(HandleKind::Cluster, nullptr, handle, [](orch::Snapshot &) { return 0; });
}
int rmx_cluster_close(rmx_handle_t *h) {
    return close_handle(h, HandleKind::Cluster);
}

// The compiler cannot check what follows the tag, so the caller must match the types that
// resource_get reads. Once ap has been read there, its value here is indeterminate, and va_end is
// all that may be done with it.
int rmx_resource_get(rmx_handle_t *handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    int rc = resource_get(handle, tag, ap);
    va_end(ap);
    return rc;
}

int rmx_resourcetype_get(rmx_handle_t *handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    int rc = type_get(handle, tag, ap);
    va_end(ap);
    return rc;
}

int rmx_resourcegroup_get(rmx_handle_t *handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    int rc = group_get(handle, tag, ap);
    va_end(ap);
    return rc;
}

int rmx_cluster_get(rmx_handle_t *handle, const char *tag, ...) {
    va_list ap;
    va_start(ap, tag);
    int rc = cluster_get(handle, tag, ap);
    va_end(ap);
    return rc;
}

int rmx_cluster_getnodename(char **name) {
    if (!name)
        return RMX_ERR_INVAL;
    std::string n;
    if (int rc = local_node_name(&n))
        return rc;
    // No handle is involved, so the text comes from strdup and the caller frees it, unlike the
    // values of the gets.
    char *s = strdup(n.c_str());
    if (!s)
        return RMX_ERR_NOMEM;
    *name = s;
    return RMX_OK;
}

// Reports a status for this host only, the node name being taken from the system and not from the
// caller.
int rmx_resource_setstatus(const char *resource, const char *group, int status,
                           const char *message) {
    // UNKNOWN lies above DEGRADED and is refused: it is what a get answers when nothing has been
    // reported.
    if (!resource || status < RMX_STATUS_OK || status > RMX_STATUS_DEGRADED)
        return RMX_ERR_INVAL;
    std::shared_ptr<orch::Store> store;
    std::string node;
    if (int rc = store_and_node(&store, &node))
        return rc;
    {
        // The enclosing block ends this read transaction before the write below begins; the checks
        // are made here and only the names are carried over.
        std::unique_ptr<orch::Snapshot> snap;
        if (int rc = store->config_snapshot(&snap))
            return rc;
        orch::ResourceRec r;
        if (int rc = snap->resource(resource, &r))
            return rc;
        if (group && r.group != group)
            return RMX_ERR_RSRC;
        orch::NodeRec n;
        int rc = snap->node(node, &n);
        if (rc == RMX_ERR_NODE)
            return RMX_ERR_MEMBER;
        if (rc)
            return rc;
    }
    return store->set_resource_status(resource, node, status, message ? message : "", orch::now());
}

// The texts are literals, so the caller must not free them. A code without a case gets a text too,
// so the result can be printed without a null test.
const char *rmx_strerror(int code) {
    switch (code) {
        case RMX_OK:
            return "no error";
        case RMX_ERR_NOMEM:
            return "out of memory";
        case RMX_ERR_HANDLE:
            return "invalid handle";
        case RMX_ERR_INVAL:
            return "invalid argument";
        case RMX_ERR_INTERNAL:
            return "cluster store failure";
        case RMX_ERR_CLUSTER:
            return "no cluster configured on this node";
        case RMX_ERR_ACCESS:
            return "permission denied";
        case RMX_ERR_SEQID:
            return "the cluster configuration changed";
        case RMX_ERR_RSRC:
            return "no such resource";
        case RMX_ERR_RG:
            return "no such resource group";
        case RMX_ERR_RT:
            return "no such resource type";
        case RMX_ERR_MEMBER:
            return "the node is not in the cluster";
        case RMX_ERR_NODE:
            return "no such node";
        case RMX_ERR_NORGM:
            return "no resource group manager on this node";
        case RMX_ERR_REFUSED:
            return "the resource group manager refused the request";
        case RMX_ERR_PROP:
            return "the property is not defined";
        case RMX_ERR_TIMEOUT:
            return "the resource group manager did not answer in time";
        case RMX_ERR_BUSY:
            return "the cluster store is busy";
        case RMX_ERR_EXISTS:
            return "the name is already in use";
        case RMX_ERR_NOTONLINE:
            return "the resource group is not online on this node";
        case RMX_ERR_PENDING:
            return "the resource group is changing state on this node";
        case RMX_ERR_NOTARGET:
            return "no other node of the resource group's Nodelist is in the cluster";
        case RMX_ERR_PINGPONG:
            return "every other node of the resource group's Nodelist failed it within its "
                   "Pingpong_interval";
        case RMX_ERR_STOPFAILED:
            return "a stop method failed: the resource group waits for orchadm resource clear";
        case RMX_ERR_SHUTDOWN:
            return "the resource group manager is shutting down";
        case RMX_ERR_LEASE:
            return "this node's lease in the cluster store has ended";
        default:
            return "unknown error";
    }
}

void rmx_failpoint_seqid(int n) {
    // Negative counts become 0, since -1 would mean "not read yet" and bring the setting back. A
    // count of 1 makes the next get that reaches the check answer RMX_ERR_SEQID, and the following
    // ones behave normally.
    g_failpoint.store(n < 0 ? 0 : n);
}

}  // extern "C"
