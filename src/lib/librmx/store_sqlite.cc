// The embedded cluster store: one SQLite file in WAL mode, shared by every
// process of every simulated node of one cluster.
//
// Schema (version 1):
//   meta(key, value)              'schema' = 1, 'generation' = N
//   cluster_props(name, kind, value)
//   nodes(id, name)               name unique, ignoring case
//   rtypes(id, name)              rtype_props(rtype_id, name, kind, value)
//   paramtable(rtype_id, seq, name, extension, kind, has_default,
//              default_value, min, max, minlength, maxlength,
//              array_minsize, array_maxsize, choices, tunable, description)
//   rgroups(id, name)             rgroup_props(rgroup_id, name, kind, value)
//   resources(id, name, rgroup_id, rtype_id)
//                                 resource_props(resource_id, extension,
//                                                name, kind, value)
//   state, outside the generation:
//   node_heartbeats(node_id, time)
//   resource_states(resource_id, node_id, state, time)
//   resource_statuses(resource_id, node_id, status, message, time)
//   rgroup_states(rgroup_id, node_id, state, time)
//   rgroup_placement(rgroup_id, node_id, seq, restarts, time)
//   rgroup_failures(rgroup_id, node_id, time)
//   the decision trace, by names (it outlives the objects):
//   events(seq, grp, time_ns, node, resource, kind, what, prior, why,
//          asked_by, answer, score, response_ms, exit_status, duration_ms,
//          failures, window_sum, retry_count, retry_interval)
//                                 a number that does not apply is NULL
//   counters(resource, node, name, key, value, time_ns)
//   probe_history(resource, node, failures, window_sum, retry_count,
//                 retry_interval, last_failure_ns, last_failure_score,
//                 last_failure_message, restarts, mean_response_us, probes,
//                 time_ns)
// The placement's two tables and the trace's came after the first stores
// were made; connect() adds them to a store that lacks them.
// A value is an INTEGER for Int and Boolean, TEXT for String and Enum, and
// a JSON array of texts for StringArray (read directly when it is as
// json_list writes it, else with json_each).  Resource ids are
// AUTOINCREMENT, so id order is creation order.
//
// Readers never block writers in WAL mode; writers queue on the busy
// time-out.  A write transaction starts IMMEDIATE so that two writers never
// both read and then fail to upgrade.
#include "store_sqlite.h"

#include <ctype.h>
#include <errno.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "rmx.h"

namespace orch {
namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 5000;

// Statements kept prepared per connection and reused. A method program
// reads the store a few dozen times as it starts, and preparing each read
// again cost more than running it. A connection serves one thread at a time;
// the mutex guards only the map of connections, which is never destroyed so
// that a store closed late in exit still finds it.
class StmtCache {
   public:
    // A prepared statement for sql on db, reset and without bindings, or
    // nullptr with *rc set. *cached tells whether it goes back with give()
    // or is the caller's to finalize: a statement already in use (a nested
    // read of the same text) or one past the limit is prepared afresh.
    static sqlite3_stmt *take(sqlite3 *db, const char *sql, bool *cached, int *rc) {
        *cached = false;
        *rc = SQLITE_OK;
        std::string_view key(sql);
        {
            std::lock_guard<std::mutex> lock(mu());
            Stmts &stmts = all()[db];
            auto it = stmts.find(key);
            if (it != stmts.end() && !it->second.busy) {
                it->second.busy = true;
                *cached = true;
                return it->second.stmt;
            }
        }
        sqlite3_stmt *s = nullptr;
        *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        if (*rc != SQLITE_OK || !s)
            return s;  // an error, or SQL without a statement: not kept
        std::lock_guard<std::mutex> lock(mu());
        Stmts &stmts = all()[db];
        if (stmts.size() < kLimit && stmts.find(key) == stmts.end()) {
            stmts.emplace(std::string(key), Entry{s, true});
            *cached = true;
        }
        return s;
    }
    // Returns a statement from take() for the next use of its text.
    static void give(sqlite3 *db, sqlite3_stmt *s) {
        // The reset also ends the statement's part in any read transaction,
        // as finalizing it did.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        std::lock_guard<std::mutex> lock(mu());
        for (auto &e : all()[db])
            if (e.second.stmt == s)
                e.second.busy = false;
    }
    // Finalizes the connection's statements; it must be closing.
    static void drop(sqlite3 *db) {
        std::lock_guard<std::mutex> lock(mu());
        auto it = all().find(db);
        if (it == all().end())
            return;
        for (auto &e : it->second)
            sqlite3_finalize(e.second.stmt);
        all().erase(it);
    }

   private:
    // Bounds the cache should a caller build SQL text of many shapes.
    static constexpr size_t kLimit = 64;
    struct Entry {
        sqlite3_stmt *stmt;
        bool busy;
    };
    using Stmts = std::map<std::string, Entry, std::less<>>;
    static std::mutex &mu() {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static std::unordered_map<sqlite3 *, Stmts> &all() {
        static auto *m = new std::unordered_map<sqlite3 *, Stmts>;
        return *m;
    }
};

struct DbClose {
    void operator()(sqlite3 *db) const {
        // close_v2 would leave the connection open while statements live.
        StmtCache::drop(db);
        sqlite3_close_v2(db);
    }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

thread_local std::string g_error;

int map_error(sqlite3 *db, int rc) {
    g_error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return RMX_ERR_BUSY;
        case SQLITE_NOMEM:
            return RMX_ERR_NOMEM;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return RMX_ERR_ACCESS;
        default:
            return RMX_ERR_INTERNAL;
    }
}

std::string json_list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += '"';
        for (unsigned char c : items[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += (char)c;
            } else if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

// A prepared statement with its connection, for short call sites; taken
// from the connection's cache and given back to it.
class Stmt {
   public:
    Stmt(sqlite3 *db, const char *sql) : db_(db) {
        bool cached = false;
        sqlite3_stmt *s = StmtCache::take(db, sql, &cached, &rc_);
        s_ = s;
        if (cached)
            cached_ = s;
        else
            stmt_.reset(s);
        if (rc_ != SQLITE_OK)
            err_ = map_error(db, rc_);
    }
    ~Stmt() {
        if (cached_)
            StmtCache::give(db_, cached_);
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    // 0 after a good prepare and binds, else the first failure's code.
    int error() const { return err_; }

    Stmt &bind(int i, int64_t v) {
        if (!err_)
            check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Stmt &bind(int i, std::string_view v) {
        if (!err_)
            check(sqlite3_bind_text(s_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt &bind_null(int i) {
        if (!err_)
            check(sqlite3_bind_null(s_, i));
        return *this;
    }
    Stmt &bind_value(int i, const Value &v) {
        switch (v.kind) {
            case Kind::Int:
            case Kind::Boolean:
                return bind(i, (int64_t)v.num);
            case Kind::StringArray:
                return bind(i, json_list(v.items));
            default:
                return bind(i, v.text);
        }
    }

    // true with a row; false at the end or on failure (then error() != 0).
    bool row() {
        if (err_)
            return false;
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            err_ = map_error(db_, rc);
        return false;
    }
    // Runs a statement that returns no rows.
    int exec() {
        while (row()) {
        }
        return err_;
    }

    int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        const unsigned char *t = sqlite3_column_text(s_, c);
        return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(s_, c))
                 : std::string();
    }

   private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            err_ = map_error(db_, rc);
    }
    sqlite3 *db_;
    sqlite3_stmt *s_ = nullptr;
    sqlite3_stmt *cached_ = nullptr;  // the cache's, given back at the end
    StmtPtr stmt_;                    // else ours
    int rc_ = SQLITE_OK;
    int err_ = 0;
};

int exec_sql(sqlite3 *db, const char *sql) {
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    return rc == SQLITE_OK ? 0 : map_error(db, rc);
}

// Reads a list as json_list writes it, without SQLite: preparing a
// json_each statement for every list took most of a method program's
// start-up.  False for anything else, which json_each then reads.
bool decode_own_list(const std::string &json, std::vector<std::string> *out) {
    size_t n = json.size(), i = 1;
    if (n < 2 || json[0] != '[')
        return false;
    std::vector<std::string> items;
    if (json[1] == ']') {
        out->clear();
        return n == 2;
    }
    for (;;) {
        if (i >= n || json[i] != '"')
            return false;
        ++i;
        std::string item;
        for (;;) {
            if (i >= n)
                return false;
            unsigned char c = (unsigned char)json[i++];
            if (c == '"')
                break;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                item += (char)c;
                continue;
            }
            if (i >= n)
                return false;
            char e = json[i++];
            if (e == '"' || e == '\\') {
                item += e;
                continue;
            }
            if (e != 'u' || i + 4 > n || json[i] != '0' || json[i + 1] != '0' ||
                !isxdigit((unsigned char)json[i + 2]) || !isxdigit((unsigned char)json[i + 3]))
                return false;
            unsigned v = (unsigned)strtoul(json.substr(i + 2, 2).c_str(), nullptr, 16);
            if (v >= 0x80)
                return false;
            item += (char)v;
            i += 4;
        }
        items.push_back(std::move(item));
        if (i >= n)
            return false;
        if (json[i] == ']') {
            if (i + 1 != n)
                return false;
            break;
        }
        if (json[i++] != ',')
            return false;
    }
    *out = std::move(items);
    return true;
}

int decode_list(sqlite3 *db, const std::string &json, std::vector<std::string> *out) {
    if (decode_own_list(json, out))
        return 0;
    Stmt s(db, "SELECT value FROM json_each(?) ORDER BY key");
    s.bind(1, json);
    std::vector<std::string> items;
    while (s.row())
        items.push_back(s.text(0));
    if (s.error())
        return s.error();
    *out = std::move(items);
    return 0;
}

// Reads column C of S as a value of KIND.
int column_value(sqlite3 *db, const Stmt &s, int c, Kind kind, Value *out) {
    Value v;
    v.kind = kind;
    switch (kind) {
        case Kind::Int:
        case Kind::Boolean:
            v.num = (int32_t)s.i64(c);
            break;
        case Kind::StringArray:
            if (int rc = decode_list(db, s.text(c), &v.items))
                return rc;
            break;
        default:
            v.text = s.text(c);
    }
    *out = std::move(v);
    return 0;
}

bool valid_kind(int64_t k) {
    return k >= 0 && k <= 4;
}

// Reads NAME, KIND, VALUE rows of a property table into OUT.
int read_props(sqlite3 *db, Stmt &s, PropMap *out) {
    PropMap props;
    while (s.row()) {
        int64_t k = s.i64(1);
        if (!valid_kind(k)) {
            g_error = "bad value kind in the store";
            return RMX_ERR_INTERNAL;
        }
        Value v;
        if (int rc = column_value(db, s, 2, (Kind)k, &v))
            return rc;
        props[s.text(0)] = std::move(v);
    }
    if (s.error())
        return s.error();
    *out = std::move(props);
    return 0;
}

const char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS cluster_props(
  name TEXT PRIMARY KEY COLLATE NOCASE, kind INTEGER NOT NULL, value);
CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS rtypes(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS rtype_props(
  rtype_id INTEGER NOT NULL REFERENCES rtypes(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE, kind INTEGER NOT NULL, value,
  PRIMARY KEY(rtype_id, name));
CREATE TABLE IF NOT EXISTS paramtable(
  rtype_id INTEGER NOT NULL REFERENCES rtypes(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,
  extension INTEGER NOT NULL, kind INTEGER NOT NULL,
  has_default INTEGER NOT NULL, default_value,
  min INTEGER, max INTEGER, minlength INTEGER, maxlength INTEGER,
  array_minsize INTEGER, array_maxsize INTEGER,
  choices TEXT NOT NULL, tunable INTEGER NOT NULL, description TEXT NOT NULL,
  PRIMARY KEY(rtype_id, name));
CREATE TABLE IF NOT EXISTS rgroups(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS rgroup_props(
  rgroup_id INTEGER NOT NULL REFERENCES rgroups(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE, kind INTEGER NOT NULL, value,
  PRIMARY KEY(rgroup_id, name));
CREATE TABLE IF NOT EXISTS resources(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  rgroup_id INTEGER NOT NULL REFERENCES rgroups(id),
  rtype_id INTEGER NOT NULL REFERENCES rtypes(id));
CREATE TABLE IF NOT EXISTS resource_props(
  resource_id INTEGER NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
  extension INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,
  kind INTEGER NOT NULL, value,
  PRIMARY KEY(resource_id, extension, name));
CREATE TABLE IF NOT EXISTS node_heartbeats(
  node_id INTEGER PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE,
  time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS resource_states(
  resource_id INTEGER NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  state INTEGER NOT NULL, time INTEGER NOT NULL,
  PRIMARY KEY(resource_id, node_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS resource_statuses(
  resource_id INTEGER NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  status INTEGER NOT NULL, message TEXT NOT NULL, time INTEGER NOT NULL,
  PRIMARY KEY(resource_id, node_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rgroup_states(
  rgroup_id INTEGER NOT NULL REFERENCES rgroups(id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  state INTEGER NOT NULL, time INTEGER NOT NULL,
  PRIMARY KEY(rgroup_id, node_id)) WITHOUT ROWID;
INSERT OR IGNORE INTO meta(key, value) VALUES('schema', 1), ('generation', 0);
)";

// Tables of the placement, added after the first stores were made.
const char kPlacementSchema[] = R"(
CREATE TABLE IF NOT EXISTS rgroup_placement(
  rgroup_id INTEGER PRIMARY KEY REFERENCES rgroups(id) ON DELETE CASCADE,
  node_id INTEGER REFERENCES nodes(id) ON DELETE SET NULL,
  seq INTEGER NOT NULL, restarts INTEGER NOT NULL, time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS rgroup_failures(
  rgroup_id INTEGER NOT NULL REFERENCES rgroups(id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  time INTEGER NOT NULL,
  PRIMARY KEY(rgroup_id, node_id)) WITHOUT ROWID;
)";

// Tables of the decision trace, added after the placement's.  Events are
// trimmed by group in seq order, hence the index.
const char kTraceSchema[] = R"(
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, grp TEXT NOT NULL, time_ns INTEGER NOT NULL,
  node TEXT NOT NULL, resource TEXT NOT NULL, kind TEXT NOT NULL, what TEXT NOT NULL,
  prior TEXT NOT NULL, why TEXT NOT NULL, asked_by TEXT NOT NULL, answer TEXT NOT NULL,
  score INTEGER, response_ms INTEGER, exit_status INTEGER, duration_ms INTEGER,
  failures INTEGER, window_sum INTEGER, retry_count INTEGER, retry_interval INTEGER);
CREATE INDEX IF NOT EXISTS events_by_group ON events(grp, seq);
CREATE TABLE IF NOT EXISTS counters(
  resource TEXT NOT NULL, node TEXT NOT NULL, name TEXT NOT NULL, key TEXT NOT NULL,
  value INTEGER NOT NULL, time_ns INTEGER NOT NULL,
  PRIMARY KEY(resource, node, name, key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS probe_history(
  resource TEXT NOT NULL, node TEXT NOT NULL, failures INTEGER NOT NULL,
  window_sum INTEGER NOT NULL, retry_count INTEGER NOT NULL, retry_interval INTEGER NOT NULL,
  last_failure_ns INTEGER NOT NULL, last_failure_score INTEGER NOT NULL,
  last_failure_message TEXT NOT NULL, restarts INTEGER NOT NULL,
  mean_response_us INTEGER NOT NULL, probes INTEGER NOT NULL, time_ns INTEGER NOT NULL,
  PRIMARY KEY(resource, node)) WITHOUT ROWID;
)";

// Runs SQL in one write transaction of its own.
int exec_in_transaction(sqlite3 *db, const char *sql) {
    if (int e = exec_sql(db, "BEGIN IMMEDIATE;"))
        return e;
    int e = exec_sql(db, sql);
    if (e) {
        exec_sql(db, "ROLLBACK;");
        return e;
    }
    return exec_sql(db, "COMMIT;");
}

int connect(const std::string &path, bool create, DbPtr *out) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        struct stat st;
        if (!create && stat(path.c_str(), &st) != 0 && errno == ENOENT) {
            g_error = "no cluster store at " + path;
            return RMX_ERR_CLUSTER;
        }
        int code = map_error(db.get(), rc);
        if ((rc & 0xff) == SQLITE_CANTOPEN)
            code = access(path.c_str(), R_OK | W_OK) ? RMX_ERR_ACCESS : RMX_ERR_INTERNAL;
        g_error = path + ": " + g_error;
        return code;
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    if (int e = exec_sql(db.get(), "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"))
        return e;
    if (create) {
        if (int e = exec_sql(db.get(), "PRAGMA journal_mode=WAL;"))
            return e;
        if (int e = exec_sql(db.get(), "BEGIN IMMEDIATE;"))
            return e;
        int e = exec_sql(db.get(), kSchema);
        if (e) {
            exec_sql(db.get(), "ROLLBACK;");
            return e;
        }
        if (int e2 = exec_sql(db.get(), "COMMIT;"))
            return e2;
    }
    // A file without our schema (or of another version) is no cluster store.
    bool have = false, have_trace = false;
    {
        Stmt s(db.get(), "SELECT value FROM meta WHERE key = 'schema'");
        if (!s.row()) {
            if (s.error() == RMX_ERR_BUSY)
                return RMX_ERR_BUSY;
            g_error = path + ": not a cluster store";
            return RMX_ERR_CLUSTER;
        }
        if (s.i64(0) != kSchemaVersion) {
            g_error = path + ": cluster store of schema version " + std::to_string(s.i64(0));
            return RMX_ERR_INTERNAL;
        }
        Stmt t(db.get(),
               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'rgroup_failures'");
        have = t.row();
        if (t.error())
            return t.error();
        Stmt u(db.get(),
               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'probe_history'");
        have_trace = u.row();
        if (u.error())
            return u.error();
    }
    // The reads above end first: a write begun inside a read cannot wait
    // for another writer, and SQLite refuses it at once when one is there.
    if (!have)
        if (int e = exec_in_transaction(db.get(), kPlacementSchema))
            return e;
    if (!have_trace)
        if (int e = exec_in_transaction(db.get(), kTraceSchema))
            return e;
    *out = std::move(db);
    return 0;
}

// Looks an object's row id up by name; NOTFOUND when there is none.
int find_id(sqlite3 *db, const char *sql, std::string_view name, int notfound, int64_t *id) {
    Stmt s(db, sql);
    s.bind(1, name);
    if (s.row()) {
        *id = s.i64(0);
        return 0;
    }
    if (s.error())
        return s.error();
    g_error = "no such object: " + std::string(name);
    return notfound;
}

constexpr const char *kNodeId = "SELECT id FROM nodes WHERE name = ?";
constexpr const char *kTypeId = "SELECT id FROM rtypes WHERE name = ?";
constexpr const char *kGroupId = "SELECT id FROM rgroups WHERE name = ?";
constexpr const char *kResourceId = "SELECT id FROM resources WHERE name = ?";

class SqliteStore;

class SqliteSnapshot : public Snapshot {
   public:
    SqliteSnapshot(SqliteStore *store, DbPtr db, int64_t gen)
        : store_(store), db_(std::move(db)), gen_(gen) {}
    ~SqliteSnapshot() override;

    int64_t generation() const override { return gen_; }

    int cluster(ClusterRec *out) override {
        Stmt s(db(), "SELECT name, kind, value FROM cluster_props");
        ClusterRec c;
        if (int rc = read_props(db(), s, &c.props))
            return rc;
        *out = std::move(c);
        return 0;
    }

    int nodes(std::vector<NodeRec> *out) override {
        Stmt s(db(),
               "SELECT n.id, n.name, h.time FROM nodes n "
               "LEFT JOIN node_heartbeats h ON h.node_id = n.id ORDER BY n.id");
        std::vector<NodeRec> v;
        while (s.row())
            v.push_back(node_row(s));
        if (s.error())
            return s.error();
        *out = std::move(v);
        return 0;
    }

    int node(std::string_view name, NodeRec *out) override {
        Stmt s(db(),
               "SELECT n.id, n.name, h.time FROM nodes n "
               "LEFT JOIN node_heartbeats h ON h.node_id = n.id WHERE n.name = ?");
        s.bind(1, name);
        return one_node(s, out);
    }

    int node_by_id(int32_t id, NodeRec *out) override {
        Stmt s(db(),
               "SELECT n.id, n.name, h.time FROM nodes n "
               "LEFT JOIN node_heartbeats h ON h.node_id = n.id WHERE n.id = ?");
        s.bind(1, (int64_t)id);
        return one_node(s, out);
    }

    int types(std::vector<std::string> *out) override {
        return names("SELECT name FROM rtypes ORDER BY id", {}, out);
    }

    int type(std::string_view name, TypeRec *out) override {
        int64_t id = 0;
        if (int rc = find_id(db(), kTypeId, name, RMX_ERR_RT, &id))
            return rc;
        TypeRec t;
        t.name = std::string(name);
        Stmt p(db(), "SELECT name, kind, value FROM rtype_props WHERE rtype_id = ?");
        p.bind(1, id);
        if (int rc = read_props(db(), p, &t.props))
            return rc;
        Stmt s(db(),
               "SELECT name, extension, kind, has_default, default_value, min, max, minlength,"
               " maxlength, array_minsize, array_maxsize, choices, tunable, description"
               " FROM paramtable WHERE rtype_id = ? ORDER BY seq");
        s.bind(1, id);
        while (s.row()) {
            ParamDecl d;
            d.name = s.text(0);
            d.extension = s.i64(1) != 0;
            if (!valid_kind(s.i64(2))) {
                g_error = "bad value kind in the store";
                return RMX_ERR_INTERNAL;
            }
            d.kind = (Kind)s.i64(2);
            d.has_default = s.i64(3) != 0;
            if (d.has_default) {
                if (int rc = column_value(db(), s, 4, d.kind, &d.default_value))
                    return rc;
            } else {
                d.default_value.kind = d.kind;
            }
            bound(s, 5, &d.has_min, &d.min);
            bound(s, 6, &d.has_max, &d.max);
            bound(s, 7, &d.has_minlength, &d.minlength);
            bound(s, 8, &d.has_maxlength, &d.maxlength);
            bound(s, 9, &d.has_array_minsize, &d.array_minsize);
            bound(s, 10, &d.has_array_maxsize, &d.array_maxsize);
            if (int rc = decode_list(db(), s.text(11), &d.choices))
                return rc;
            int64_t tun = s.i64(12);
            d.tunable = tun >= 0 && tun <= 3 ? (Tunable)tun : Tunable::Never;
            d.description = s.text(13);
            t.params.push_back(std::move(d));
        }
        if (s.error())
            return s.error();
        *out = std::move(t);
        return 0;
    }

    int groups(std::vector<std::string> *out) override {
        return names("SELECT name FROM rgroups ORDER BY id", {}, out);
    }

    int group(std::string_view name, GroupRec *out) override {
        int64_t id = 0;
        if (int rc = find_id(db(), kGroupId, name, RMX_ERR_RG, &id))
            return rc;
        GroupRec g;
        g.name = std::string(name);
        Stmt p(db(), "SELECT name, kind, value FROM rgroup_props WHERE rgroup_id = ?");
        p.bind(1, id);
        if (int rc = read_props(db(), p, &g.props))
            return rc;
        Stmt r(db(), "SELECT name FROM resources WHERE rgroup_id = ? ORDER BY id");
        r.bind(1, id);
        while (r.row())
            g.resources.push_back(r.text(0));
        if (r.error())
            return r.error();
        *out = std::move(g);
        return 0;
    }

    int resources(std::vector<std::string> *out) override {
        return names("SELECT name FROM resources ORDER BY id", {}, out);
    }

    int resources_of_type(std::string_view type, std::vector<std::string> *out) override {
        return names(
            "SELECT r.name FROM resources r JOIN rtypes t ON t.id = r.rtype_id"
            " WHERE t.name = ? ORDER BY r.id",
            type, out);
    }

    int resource(std::string_view name, ResourceRec *out) override {
        Stmt s(db(),
               "SELECT r.id, g.name, t.name FROM resources r JOIN rgroups g ON g.id = r.rgroup_id"
               " JOIN rtypes t ON t.id = r.rtype_id WHERE r.name = ?");
        s.bind(1, name);
        if (!s.row()) {
            if (s.error())
                return s.error();
            g_error = "no such resource: " + std::string(name);
            return RMX_ERR_RSRC;
        }
        ResourceRec r;
        int64_t id = s.i64(0);
        r.name = std::string(name);
        r.group = s.text(1);
        r.type = s.text(2);
        Stmt p(
            db(),
            "SELECT name, kind, value FROM resource_props WHERE resource_id = ? AND extension = 0");
        p.bind(1, id);
        if (int rc = read_props(db(), p, &r.props))
            return rc;
        Stmt x(
            db(),
            "SELECT name, kind, value FROM resource_props WHERE resource_id = ? AND extension = 1");
        x.bind(1, id);
        if (int rc = read_props(db(), x, &r.ext))
            return rc;
        *out = std::move(r);
        return 0;
    }

    int resource_state(std::string_view resource, int32_t node_id, StateRec *out) override {
        return state(
            "SELECT s.state, s.time FROM resource_states s JOIN resources r ON r.id = s.resource_id"
            " WHERE r.name = ? AND s.node_id = ?",
            kResourceId, RMX_ERR_RSRC, resource, node_id, out);
    }

    int group_state(std::string_view group, int32_t node_id, StateRec *out) override {
        return state(
            "SELECT s.state, s.time FROM rgroup_states s JOIN rgroups g ON g.id = s.rgroup_id"
            " WHERE g.name = ? AND s.node_id = ?",
            kGroupId, RMX_ERR_RG, group, node_id, out);
    }

    int resource_status(std::string_view resource, int32_t node_id, StatusRec *out) override {
        int64_t id = 0;
        if (int rc = find_id(db(), kResourceId, resource, RMX_ERR_RSRC, &id))
            return rc;
        Stmt s(db(),
               "SELECT status, message, time FROM resource_statuses"
               " WHERE resource_id = ? AND node_id = ?");
        s.bind(1, id).bind(2, (int64_t)node_id);
        StatusRec st;
        if (s.row()) {
            st.set = true;
            st.status = (int32_t)s.i64(0);
            st.message = s.text(1);
            st.time = s.i64(2);
        }
        if (s.error())
            return s.error();
        *out = std::move(st);
        return 0;
    }

    int placement(std::string_view group, PlacementRec *out) override {
        int64_t id = 0;
        if (int rc = find_id(db(), kGroupId, group, RMX_ERR_RG, &id))
            return rc;
        Stmt s(db(),
               "SELECT n.name, p.seq, p.restarts, p.time FROM rgroup_placement p"
               " LEFT JOIN nodes n ON n.id = p.node_id WHERE p.rgroup_id = ?");
        s.bind(1, id);
        PlacementRec p;
        if (s.row()) {
            p.set = true;
            p.node = s.text(0);
            p.seq = s.i64(1);
            p.restarts = s.i64(2);
            p.time = s.i64(3);
        }
        if (s.error())
            return s.error();
        *out = std::move(p);
        return 0;
    }

    int group_failure(std::string_view group, int32_t node_id, StateRec *out) override {
        return state(
            "SELECT 0, f.time FROM rgroup_failures f JOIN rgroups g ON g.id = f.rgroup_id"
            " WHERE g.name = ? AND f.node_id = ?",
            kGroupId, RMX_ERR_RG, group, node_id, out);
    }

    int events(const EventQuery &q, std::vector<EventRec> *out) override {
        // The last LIMIT that match: read newest first, then turned round.
        Stmt s(db(),
               "SELECT seq, grp, time_ns, node, resource, kind, what, prior, why, asked_by,"
               " answer, score, response_ms, exit_status, duration_ms, failures, window_sum,"
               " retry_count, retry_interval FROM events"
               " WHERE (?1 = 0 OR grp = ?2) AND seq > ?3 AND time_ns >= ?4"
               " ORDER BY seq DESC LIMIT ?5");
        s.bind(1, (int64_t)(q.group.empty() ? 0 : 1)).bind(2, q.group).bind(3, q.since_seq);
        s.bind(4, q.since_ns).bind(5, q.limit ? (int64_t)q.limit : (int64_t)-1);
        std::vector<EventRec> v;
        while (s.row()) {
            EventRec e;
            e.seq = s.i64(0);
            e.group = s.text(1);
            e.time_ns = s.i64(2);
            e.node = s.text(3);
            e.resource = s.text(4);
            e.kind = s.text(5);
            e.what = s.text(6);
            e.from = s.text(7);
            e.why = s.text(8);
            e.by = s.text(9);
            e.answer = s.text(10);
            int64_t *nums[] = {&e.score,    &e.response_ms, &e.exit_status, &e.duration_ms,
                               &e.failures, &e.window_sum,  &e.retry_count, &e.retry_interval};
            for (int i = 0; i < 8; ++i)
                *nums[i] = s.null(11 + i) ? kEventUnset : s.i64(11 + i);
            v.push_back(std::move(e));
        }
        if (s.error())
            return s.error();
        std::reverse(v.begin(), v.end());
        *out = std::move(v);
        return 0;
    }

    int counters(std::string_view resource, std::vector<CounterRec> *out) override {
        Stmt s(db(),
               "SELECT resource, node, name, key, value, time_ns FROM counters"
               " WHERE ?1 = '' OR resource = ?1 ORDER BY resource, node, name, key");
        s.bind(1, resource);
        std::vector<CounterRec> v;
        while (s.row())
            v.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.i64(4), s.i64(5)});
        if (s.error())
            return s.error();
        *out = std::move(v);
        return 0;
    }

    int probe_history(std::string_view resource, std::vector<ProbeHistoryRec> *out) override {
        Stmt s(db(),
               "SELECT node, failures, window_sum, retry_count, retry_interval, last_failure_ns,"
               " last_failure_score, last_failure_message, restarts, mean_response_us, probes,"
               " time_ns FROM probe_history WHERE resource = ? ORDER BY node");
        s.bind(1, resource);
        std::vector<ProbeHistoryRec> v;
        while (s.row()) {
            ProbeHistoryRec h;
            h.resource = std::string(resource);
            h.node = s.text(0);
            h.failures = (int32_t)s.i64(1);
            h.window_sum = (int32_t)s.i64(2);
            h.retry_count = (int32_t)s.i64(3);
            h.retry_interval = (int32_t)s.i64(4);
            h.last_failure_ns = s.i64(5);
            h.last_failure_score = (int32_t)s.i64(6);
            h.last_failure_message = s.text(7);
            h.restarts = (int32_t)s.i64(8);
            h.mean_response_us = s.i64(9);
            h.probes = s.i64(10);
            h.time_ns = s.i64(11);
            v.push_back(std::move(h));
        }
        if (s.error())
            return s.error();
        *out = std::move(v);
        return 0;
    }

   private:
    sqlite3 *db() const { return db_.get(); }

    static void bound(const Stmt &s, int c, bool *has, int32_t *v) {
        *has = !s.null(c);
        *v = *has ? (int32_t)s.i64(c) : 0;
    }

    static NodeRec node_row(const Stmt &s) {
        NodeRec n;
        n.id = (int32_t)s.i64(0);
        n.name = s.text(1);
        n.has_heartbeat = !s.null(2);
        n.heartbeat = s.i64(2);
        return n;
    }

    int one_node(Stmt &s, NodeRec *out) {
        if (s.row()) {
            *out = node_row(s);
            return 0;
        }
        if (s.error())
            return s.error();
        g_error = "no such node";
        return RMX_ERR_NODE;
    }

    int names(const char *sql, std::string_view arg, std::vector<std::string> *out) {
        Stmt s(db(), sql);
        if (!arg.empty())
            s.bind(1, arg);
        std::vector<std::string> v;
        while (s.row())
            v.push_back(s.text(0));
        if (s.error())
            return s.error();
        *out = std::move(v);
        return 0;
    }

    int state(const char *sql, const char *id_sql, int notfound, std::string_view name,
              int32_t node_id, StateRec *out) {
        int64_t id = 0;
        if (int rc = find_id(db(), id_sql, name, notfound, &id))
            return rc;
        Stmt s(db(), sql);
        s.bind(1, name).bind(2, (int64_t)node_id);
        StateRec st;
        if (s.row()) {
            st.set = true;
            st.value = (int32_t)s.i64(0);
            st.time = s.i64(1);
        }
        if (s.error())
            return s.error();
        *out = st;
        return 0;
    }

    SqliteStore *store_;
    DbPtr db_;
    int64_t gen_;
};

class SqliteStore : public Store {
   public:
    SqliteStore(std::string path, DbPtr db) : path_(std::move(path)), db_(std::move(db)) {}

    int snapshot(std::unique_ptr<Snapshot> *out) override {
        DbPtr db;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!idle_.empty()) {
                db = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!db) {
            if (int rc = connect(path_, false, &db))
                return rc;
        }
        if (int rc = exec_sql(db.get(), "BEGIN"))
            return rc;
        // The first read starts the read transaction: the generation and
        // every later read of this snapshot see the same moment.
        Stmt s(db.get(), "SELECT value FROM meta WHERE key = 'generation'");
        int64_t gen = s.row() ? s.i64(0) : -1;
        int err = s.error();
        if (gen < 0) {
            exec_sql(db.get(), "ROLLBACK");
            if (!err)
                g_error = "cluster store without a generation";
            return err ? err : RMX_ERR_INTERNAL;
        }
        *out = std::make_unique<SqliteSnapshot>(this, std::move(db), gen);
        return 0;
    }

    void give_back(DbPtr db) {
        if (exec_sql(db.get(), "ROLLBACK"))
            return;  // a broken connection is dropped
        std::lock_guard<std::mutex> lock(mu_);
        if (idle_.size() < 4)
            idle_.push_back(std::move(db));
    }

    int apply(const Change &change, int64_t *generation) override {
        std::lock_guard<std::mutex> lock(mu_);
        sqlite3 *db = db_.get();
        if (int rc = exec_sql(db, "BEGIN IMMEDIATE"))
            return rc;
        int64_t gen = 0;
        int rc = apply_locked(db, change, &gen);
        if (rc == 0)
            rc = exec_sql(db, "COMMIT");
        if (rc != 0) {
            std::string keep = g_error;
            exec_sql(db, "ROLLBACK");
            g_error = keep;
            return rc;
        }
        if (generation)
            *generation = gen;
        return 0;
    }

    int set_resource_state(std::string_view resource, std::string_view node,
                           int32_t state) override {
        return write_state(
            kResourceId, RMX_ERR_RSRC, resource, node,
            "INSERT INTO resource_states(resource_id, node_id, state, time) VALUES(?, ?, ?, ?)"
            " ON CONFLICT(resource_id, node_id) DO UPDATE SET state = excluded.state,"
            " time = excluded.time",
            state);
    }

    int set_group_state(std::string_view group, std::string_view node, int32_t state) override {
        return write_state(
            kGroupId, RMX_ERR_RG, group, node,
            "INSERT INTO rgroup_states(rgroup_id, node_id, state, time) VALUES(?, ?, ?, ?)"
            " ON CONFLICT(rgroup_id, node_id) DO UPDATE SET state = excluded.state,"
            " time = excluded.time",
            state);
    }

    int set_resource_status(std::string_view resource, std::string_view node, int32_t status,
                            std::string_view message, int64_t time) override {
        std::lock_guard<std::mutex> lock(mu_);
        sqlite3 *db = db_.get();
        int64_t rid = 0, nid = 0;
        if (int rc = find_id(db, kResourceId, resource, RMX_ERR_RSRC, &rid))
            return rc;
        if (int rc = find_id(db, kNodeId, node, RMX_ERR_NODE, &nid))
            return rc;
        Stmt s(db,
               "INSERT INTO resource_statuses(resource_id, node_id, status, message, time)"
               " VALUES(?, ?, ?, ?, ?) ON CONFLICT(resource_id, node_id) DO UPDATE SET"
               " status = excluded.status, message = excluded.message, time = excluded.time");
        s.bind(1, rid).bind(2, nid).bind(3, (int64_t)status).bind(4, message).bind(5, time);
        return s.exec();
    }

    int heartbeat(std::string_view node, int64_t time) override {
        std::lock_guard<std::mutex> lock(mu_);
        sqlite3 *db = db_.get();
        int64_t nid = 0;
        if (int rc = find_id(db, kNodeId, node, RMX_ERR_NODE, &nid))
            return rc;
        Stmt s(db,
               "INSERT INTO node_heartbeats(node_id, time) VALUES(?, ?)"
               " ON CONFLICT(node_id) DO UPDATE SET time = excluded.time");
        s.bind(1, nid).bind(2, time);
        return s.exec();
    }

    int set_placement(std::string_view group, int64_t expect_seq, std::string_view node,
                      bool restart, int64_t *seq) override {
        return transaction([&](sqlite3 *db) {
            int64_t gid = 0, nid = 0;
            if (int rc = find_id(db, kGroupId, group, RMX_ERR_RG, &gid))
                return rc;
            if (!node.empty())
                if (int rc = find_id(db, kNodeId, node, RMX_ERR_NODE, &nid))
                    return rc;
            int64_t cur = 0;
            if (int rc = placement_seq(db, gid, &cur))
                return rc;
            if (cur != expect_seq) {
                g_error = "the placement changed meanwhile";
                return (int)RMX_ERR_SEQID;
            }
            Stmt s(db,
                   "INSERT INTO rgroup_placement(rgroup_id, node_id, seq, restarts, time)"
                   " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(rgroup_id) DO UPDATE SET"
                   " node_id = excluded.node_id, seq = excluded.seq,"
                   " restarts = restarts + ?4, time = excluded.time");
            s.bind(1, gid);
            if (node.empty())
                s.bind_null(2);
            else
                s.bind(2, nid);
            s.bind(3, cur + 1).bind(4, (int64_t)(restart ? 1 : 0)).bind(5, now());
            if (int rc = s.exec())
                return rc;
            if (seq)
                *seq = cur + 1;
            return 0;
        });
    }

    int claim_group(std::string_view group, std::string_view node, int64_t seq, int64_t alive_after,
                    std::string *holder) override {
        return transaction([&](sqlite3 *db) {
            int64_t gid = 0, nid = 0;
            if (int rc = find_id(db, kGroupId, group, RMX_ERR_RG, &gid))
                return rc;
            if (int rc = find_id(db, kNodeId, node, RMX_ERR_NODE, &nid))
                return rc;
            Stmt p(db, "SELECT node_id, seq FROM rgroup_placement WHERE rgroup_id = ?");
            p.bind(1, gid);
            bool placed = p.row() && !p.null(0) && p.i64(0) == nid && p.i64(1) == seq;
            if (p.error())
                return p.error();
            if (!placed) {
                g_error = "the placement changed meanwhile";
                return (int)RMX_ERR_SEQID;
            }
            Stmt h(db,
                   "SELECT n.name, coalesce(b.time, -1) >= ? FROM rgroup_states s"
                   " JOIN nodes n ON n.id = s.node_id"
                   " LEFT JOIN node_heartbeats b ON b.node_id = s.node_id"
                   " WHERE s.rgroup_id = ? AND s.node_id != ? AND s.state NOT IN (?, ?)");
            h.bind(1, alive_after).bind(2, gid).bind(3, nid);
            h.bind(4, (int64_t)RMX_RG_OFFLINE).bind(5, (int64_t)RMX_RG_UNMANAGED);
            std::vector<std::string> gone;
            while (h.row()) {
                if (h.i64(1)) {
                    if (holder)
                        *holder = h.text(0);
                    g_error = "node " + h.text(0) + " still holds the group";
                    return (int)RMX_ERR_REFUSED;
                }
                gone.push_back(h.text(0));
            }
            if (h.error())
                return h.error();
            int64_t t = now();
            for (const std::string &g : gone) {
                Stmt u(db,
                       "UPDATE rgroup_states SET state = ?, time = ? WHERE rgroup_id = ?"
                       " AND node_id = (SELECT id FROM nodes WHERE name = ?)");
                u.bind(1, (int64_t)RMX_RG_OFFLINE).bind(2, t).bind(3, gid).bind(4, g);
                if (int rc = u.exec())
                    return rc;
                Stmt r(db,
                       "UPDATE resource_states SET state = ?, time = ? WHERE node_id ="
                       " (SELECT id FROM nodes WHERE name = ?) AND resource_id IN"
                       " (SELECT id FROM resources WHERE rgroup_id = ?) AND state != ?");
                r.bind(1, (int64_t)RMX_RS_OFFLINE).bind(2, t).bind(3, g).bind(4, gid);
                r.bind(5, (int64_t)RMX_RS_OFFLINE);
                if (int rc = r.exec())
                    return rc;
            }
            Stmt w(db,
                   "INSERT INTO rgroup_states(rgroup_id, node_id, state, time) VALUES(?, ?, ?, ?)"
                   " ON CONFLICT(rgroup_id, node_id) DO UPDATE SET state = excluded.state,"
                   " time = excluded.time");
            w.bind(1, gid).bind(2, nid).bind(3, (int64_t)RMX_RG_PENDING_ONLINE).bind(4, t);
            return w.exec();
        });
    }

    int record_group_failure(std::string_view group, std::string_view node, int64_t time) override {
        return transaction([&](sqlite3 *db) {
            int64_t gid = 0, nid = 0;
            if (int rc = find_id(db, kGroupId, group, RMX_ERR_RG, &gid))
                return rc;
            if (int rc = find_id(db, kNodeId, node, RMX_ERR_NODE, &nid))
                return rc;
            Stmt s(db,
                   "INSERT INTO rgroup_failures(rgroup_id, node_id, time) VALUES(?, ?, ?)"
                   " ON CONFLICT(rgroup_id, node_id) DO UPDATE SET time = excluded.time");
            s.bind(1, gid).bind(2, nid).bind(3, time);
            return s.exec();
        });
    }

    int watch(int64_t known, int timeout_ms, int64_t *current) override {
        // Polled for now; a distributed backend watches its key instead.
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            std::unique_ptr<Snapshot> snap;
            if (int rc = snapshot(&snap))
                return rc;
            int64_t gen = snap->generation();
            snap.reset();
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            int64_t elapsed =
                (t.tv_sec - start.tv_sec) * 1000 + (t.tv_nsec - start.tv_nsec) / 1000000;
            if (gen != known || elapsed >= timeout_ms) {
                *current = gen;
                return 0;
            }
            int64_t nap = timeout_ms - elapsed < 50 ? timeout_ms - elapsed : 50;
            struct timespec ts = {0, (long)nap * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }

    int add_event(const EventRec &ev, int64_t *seq) override {
        if (ev.kind.empty()) {
            g_error = "an event without a kind";
            return RMX_ERR_INVAL;
        }
        return transaction([&](sqlite3 *db) {
            Stmt s(db,
                   "INSERT INTO events(grp, time_ns, node, resource, kind, what, prior, why,"
                   " asked_by, answer, score, response_ms, exit_status, duration_ms, failures,"
                   " window_sum, retry_count, retry_interval)"
                   " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            s.bind(1, ev.group).bind(2, ev.time_ns ? ev.time_ns : now_ns()).bind(3, ev.node);
            s.bind(4, ev.resource).bind(5, ev.kind).bind(6, ev.what).bind(7, ev.from);
            s.bind(8, ev.why).bind(9, ev.by).bind(10, ev.answer);
            const int64_t nums[] = {ev.score,    ev.response_ms, ev.exit_status, ev.duration_ms,
                                    ev.failures, ev.window_sum,  ev.retry_count, ev.retry_interval};
            for (int i = 0; i < 8; ++i) {
                if (nums[i] == kEventUnset)
                    s.bind_null(11 + i);
                else
                    s.bind(11 + i, nums[i]);
            }
            if (int rc = s.exec())
                return rc;
            int64_t added = sqlite3_last_insert_rowid(db);
            // The group keeps its last Event_history; the index makes this
            // one step down it.
            int64_t keep = kDefaultEventHistory;
            {
                Stmt c(db, "SELECT kind, value FROM cluster_props WHERE name = 'Event_history'");
                if (c.row() && c.i64(0) == (int64_t)Kind::Int) {
                    ClusterRec rec;
                    rec.props["Event_history"] = Value::integer((int32_t)c.i64(1));
                    keep = event_history(rec);
                }
                if (c.error())
                    return c.error();
            }
            Stmt t(db,
                   "DELETE FROM events WHERE grp = ?1 AND seq <= (SELECT seq FROM events"
                   " WHERE grp = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
            t.bind(1, ev.group).bind(2, keep);
            if (int rc = t.exec())
                return rc;
            if (seq)
                *seq = added;
            return 0;
        });
    }

    int add_counter(std::string_view resource, std::string_view node, std::string_view name,
                    std::string_view key, int64_t delta) override {
        std::lock_guard<std::mutex> lock(mu_);
        Stmt s(db_.get(),
               "INSERT INTO counters(resource, node, name, key, value, time_ns)"
               " VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(resource, node, name, key) DO UPDATE SET"
               " value = value + excluded.value, time_ns = excluded.time_ns");
        s.bind(1, resource).bind(2, node).bind(3, name).bind(4, key).bind(5, delta);
        s.bind(6, now_ns());
        return s.exec();
    }

    int set_probe_history(const ProbeHistoryRec &h) override {
        std::lock_guard<std::mutex> lock(mu_);
        Stmt s(db_.get(),
               "INSERT OR REPLACE INTO probe_history(resource, node, failures, window_sum,"
               " retry_count, retry_interval, last_failure_ns, last_failure_score,"
               " last_failure_message, restarts, mean_response_us, probes, time_ns)"
               " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, h.resource).bind(2, h.node).bind(3, (int64_t)h.failures);
        s.bind(4, (int64_t)h.window_sum).bind(5, (int64_t)h.retry_count);
        s.bind(6, (int64_t)h.retry_interval).bind(7, h.last_failure_ns);
        s.bind(8, (int64_t)h.last_failure_score).bind(9, h.last_failure_message);
        s.bind(10, (int64_t)h.restarts).bind(11, h.mean_response_us).bind(12, h.probes);
        s.bind(13, h.time_ns ? h.time_ns : now_ns());
        return s.exec();
    }

   private:
    // Runs BODY in one write transaction on the write connection; a
    // failure rolls everything back and keeps its message.
    template <typename Body>
    int transaction(Body body) {
        std::lock_guard<std::mutex> lock(mu_);
        sqlite3 *db = db_.get();
        if (int rc = exec_sql(db, "BEGIN IMMEDIATE"))
            return rc;
        int rc = body(db);
        if (rc == 0)
            rc = exec_sql(db, "COMMIT");
        if (rc != 0) {
            std::string keep = g_error;
            exec_sql(db, "ROLLBACK");
            g_error = keep;
        }
        return rc;
    }

    static int placement_seq(sqlite3 *db, int64_t gid, int64_t *seq) {
        Stmt s(db, "SELECT seq FROM rgroup_placement WHERE rgroup_id = ?");
        s.bind(1, gid);
        *seq = s.row() ? s.i64(0) : 0;
        return s.error();
    }

    int write_state(const char *id_sql, int notfound, std::string_view name, std::string_view node,
                    const char *sql, int32_t state) {
        std::lock_guard<std::mutex> lock(mu_);
        sqlite3 *db = db_.get();
        int64_t oid = 0, nid = 0;
        if (int rc = find_id(db, id_sql, name, notfound, &oid))
            return rc;
        if (int rc = find_id(db, kNodeId, node, RMX_ERR_NODE, &nid))
            return rc;
        Stmt s(db, sql);
        s.bind(1, oid).bind(2, nid).bind(3, (int64_t)state).bind(4, now());
        return s.exec();
    }

    static int exists(sqlite3 *db, const char *sql, std::string_view name, bool *found) {
        int64_t id = 0;
        int rc = find_id(db, sql, name, -1, &id);
        if (rc == -1) {
            *found = false;
            return 0;
        }
        if (rc)
            return rc;
        *found = true;
        return 0;
    }

    static int taken(std::string_view what, std::string_view name) {
        g_error = std::string(what) + " " + std::string(name) + " exists";
        return RMX_ERR_EXISTS;
    }

    static int write_props(sqlite3 *db, const char *sql, int64_t owner, const PropMap &props) {
        for (const auto &[name, v] : props) {
            Stmt s(db, sql);
            s.bind(1, owner).bind(2, name).bind(3, (int64_t)v.kind).bind_value(4, v);
            if (int rc = s.exec())
                return rc;
        }
        return 0;
    }

    static int write_resource_props(sqlite3 *db, int64_t id, const ResourceRec &r) {
        for (int ext = 0; ext < 2; ++ext) {
            for (const auto &[name, v] : ext ? r.ext : r.props) {
                Stmt s(db,
                       "INSERT INTO resource_props(resource_id, extension, name, kind, value)"
                       " VALUES(?, ?, ?, ?, ?)");
                s.bind(1, id).bind(2, (int64_t)ext).bind(3, name).bind(4, (int64_t)v.kind);
                s.bind_value(5, v);
                if (int rc = s.exec())
                    return rc;
            }
        }
        return 0;
    }

    static int remove(sqlite3 *db, const char *sql, std::string_view name, int notfound) {
        Stmt s(db, sql);
        s.bind(1, name);
        if (int rc = s.exec())
            return rc;
        if (sqlite3_changes(db) == 0) {
            g_error = "no such object: " + std::string(name);
            return notfound;
        }
        return 0;
    }

    static int still_used(sqlite3 *db, const char *sql, std::string_view name, bool *used) {
        Stmt s(db, sql);
        s.bind(1, name);
        *used = s.row();
        return s.error();
    }

    int op(sqlite3 *db, const PutNode &o) {
        bool found = false;
        if (int rc = exists(db, kNodeId, o.node.name, &found))
            return rc;
        if (o.create) {
            if (found)
                return taken("node", o.node.name);
            Stmt id(db, "SELECT 1 FROM nodes WHERE id = ?");
            id.bind(1, (int64_t)o.node.id);
            if (id.row())
                return taken("node id", std::to_string(o.node.id));
            if (id.error())
                return id.error();
            Stmt s(db, "INSERT INTO nodes(id, name) VALUES(?, ?)");
            s.bind(1, (int64_t)o.node.id).bind(2, o.node.name);
            return s.exec();
        }
        if (!found) {
            g_error = "no such node: " + o.node.name;
            return RMX_ERR_NODE;
        }
        Stmt s(db, "UPDATE nodes SET id = ? WHERE name = ?");
        s.bind(1, (int64_t)o.node.id).bind(2, o.node.name);
        return s.exec();
    }

    int op(sqlite3 *db, const RemoveNode &o) {
        return remove(db, "DELETE FROM nodes WHERE name = ?", o.name, RMX_ERR_NODE);
    }

    int op(sqlite3 *db, const PutType &o) {
        const TypeRec &t = o.type;
        Stmt up(db, "INSERT INTO rtypes(name) VALUES(?) ON CONFLICT(name) DO NOTHING");
        up.bind(1, t.name);
        if (int rc = up.exec())
            return rc;
        int64_t id = 0;
        if (int rc = find_id(db, kTypeId, t.name, RMX_ERR_RT, &id))
            return rc;
        for (const char *sql : {"DELETE FROM rtype_props WHERE rtype_id = ?",
                                "DELETE FROM paramtable WHERE rtype_id = ?"}) {
            Stmt d(db, sql);
            d.bind(1, id);
            if (int rc = d.exec())
                return rc;
        }
        if (int rc = write_props(db,
                                 "INSERT INTO rtype_props(rtype_id, name, kind, value)"
                                 " VALUES(?, ?, ?, ?)",
                                 id, t.props))
            return rc;
        int64_t seq = 0;
        for (const ParamDecl &d : t.params) {
            Stmt s(db,
                   "INSERT INTO paramtable(rtype_id, seq, name, extension, kind, has_default,"
                   " default_value, min, max, minlength, maxlength, array_minsize, array_maxsize,"
                   " choices, tunable, description)"
                   " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            s.bind(1, id).bind(2, seq++).bind(3, d.name).bind(4, (int64_t)d.extension);
            s.bind(5, (int64_t)d.kind).bind(6, (int64_t)d.has_default);
            if (d.has_default) {
                Value v = d.default_value;
                v.kind = d.kind;
                s.bind_value(7, v);
            } else {
                s.bind_null(7);
            }
            auto opt = [&s](int i, bool has, int32_t v) {
                if (has)
                    s.bind(i, (int64_t)v);
                else
                    s.bind_null(i);
            };
            opt(8, d.has_min, d.min);
            opt(9, d.has_max, d.max);
            opt(10, d.has_minlength, d.minlength);
            opt(11, d.has_maxlength, d.maxlength);
            opt(12, d.has_array_minsize, d.array_minsize);
            opt(13, d.has_array_maxsize, d.array_maxsize);
            s.bind(14, json_list(d.choices)).bind(15, (int64_t)d.tunable).bind(16, d.description);
            if (int rc = s.exec())
                return rc;
        }
        return 0;
    }

    int op(sqlite3 *db, const RemoveType &o) {
        bool used = false;
        if (int rc = still_used(db,
                                "SELECT 1 FROM resources r JOIN rtypes t ON t.id = r.rtype_id"
                                " WHERE t.name = ?",
                                o.name, &used))
            return rc;
        if (used) {
            g_error = "type " + o.name + " still has resources";
            return RMX_ERR_INVAL;
        }
        return remove(db, "DELETE FROM rtypes WHERE name = ?", o.name, RMX_ERR_RT);
    }

    int op(sqlite3 *db, const PutGroup &o) {
        const GroupRec &g = o.group;
        bool found = false;
        if (int rc = exists(db, kGroupId, g.name, &found))
            return rc;
        if (o.create && found)
            return taken("resource group", g.name);
        if (!o.create && !found) {
            g_error = "no such resource group: " + g.name;
            return RMX_ERR_RG;
        }
        if (!found) {
            Stmt s(db, "INSERT INTO rgroups(name) VALUES(?)");
            s.bind(1, g.name);
            if (int rc = s.exec())
                return rc;
        }
        int64_t id = 0;
        if (int rc = find_id(db, kGroupId, g.name, RMX_ERR_RG, &id))
            return rc;
        Stmt d(db, "DELETE FROM rgroup_props WHERE rgroup_id = ?");
        d.bind(1, id);
        if (int rc = d.exec())
            return rc;
        return write_props(
            db, "INSERT INTO rgroup_props(rgroup_id, name, kind, value) VALUES(?, ?, ?, ?)", id,
            g.props);
    }

    int op(sqlite3 *db, const RemoveGroup &o) {
        bool used = false;
        if (int rc = still_used(db,
                                "SELECT 1 FROM resources r JOIN rgroups g ON g.id = r.rgroup_id"
                                " WHERE g.name = ?",
                                o.name, &used))
            return rc;
        if (used) {
            g_error = "resource group " + o.name + " still has resources";
            return RMX_ERR_INVAL;
        }
        return remove(db, "DELETE FROM rgroups WHERE name = ?", o.name, RMX_ERR_RG);
    }

    int op(sqlite3 *db, const PutResource &o) {
        const ResourceRec &r = o.resource;
        int64_t gid = 0, tid = 0;
        if (int rc = find_id(db, kGroupId, r.group, RMX_ERR_RG, &gid))
            return rc;
        if (int rc = find_id(db, kTypeId, r.type, RMX_ERR_RT, &tid))
            return rc;
        bool found = false;
        if (int rc = exists(db, kResourceId, r.name, &found))
            return rc;
        if (o.create && found)
            return taken("resource", r.name);
        if (!o.create && !found) {
            g_error = "no such resource: " + r.name;
            return RMX_ERR_RSRC;
        }
        if (found) {
            Stmt s(db, "UPDATE resources SET rgroup_id = ?, rtype_id = ? WHERE name = ?");
            s.bind(1, gid).bind(2, tid).bind(3, r.name);
            if (int rc = s.exec())
                return rc;
        } else {
            // AUTOINCREMENT ids never come back, so id order stays creation order.
            Stmt s(db, "INSERT INTO resources(name, rgroup_id, rtype_id) VALUES(?, ?, ?)");
            s.bind(1, r.name).bind(2, gid).bind(3, tid);
            if (int rc = s.exec())
                return rc;
        }
        int64_t id = 0;
        if (int rc = find_id(db, kResourceId, r.name, RMX_ERR_RSRC, &id))
            return rc;
        Stmt d(db, "DELETE FROM resource_props WHERE resource_id = ?");
        d.bind(1, id);
        if (int rc = d.exec())
            return rc;
        return write_resource_props(db, id, r);
    }

    int op(sqlite3 *db, const RemoveResource &o) {
        return remove(db, "DELETE FROM resources WHERE name = ?", o.name, RMX_ERR_RSRC);
    }

    int op(sqlite3 *db, const SetClusterProp &o) {
        Stmt s(db,
               "INSERT INTO cluster_props(name, kind, value) VALUES(?, ?, ?)"
               " ON CONFLICT(name) DO UPDATE SET kind = excluded.kind, value = excluded.value");
        s.bind(1, o.name).bind(2, (int64_t)o.value.kind).bind_value(3, o.value);
        return s.exec();
    }

    int apply_locked(sqlite3 *db, const Change &change, int64_t *gen) {
        Stmt g(db, "SELECT value FROM meta WHERE key = 'generation'");
        if (!g.row())
            return g.error() ? g.error() : RMX_ERR_INTERNAL;
        int64_t current = g.i64(0);
        if (change.expect_generation >= 0 && change.expect_generation != current) {
            g_error = "the configuration changed meanwhile";
            return RMX_ERR_SEQID;
        }
        for (const Op &o : change.ops) {
            int rc = std::visit([&](const auto &x) { return op(db, x); }, o);
            if (rc)
                return rc;
        }
        Stmt u(db, "UPDATE meta SET value = value + 1 WHERE key = 'generation'");
        if (int rc = u.exec())
            return rc;
        *gen = current + 1;
        return 0;
    }

    std::string path_;
    std::mutex mu_;  // the write connection and the idle list
    DbPtr db_;
    std::vector<DbPtr> idle_;
};

SqliteSnapshot::~SqliteSnapshot() {
    store_->give_back(std::move(db_));
}

}  // namespace

const char *store_error() {
    return g_error.c_str();
}

std::string &store_error_text() {
    return g_error;
}

int open_sqlite_store(const std::string &path, Store::Mode mode, std::unique_ptr<Store> *out) {
    DbPtr db;
    if (int rc = connect(path, mode == Store::Mode::Create, &db))
        return rc;
    *out = std::make_unique<SqliteStore>(path, std::move(db));
    return 0;
}

}  // namespace orch
