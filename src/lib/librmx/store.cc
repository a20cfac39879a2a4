// What the cluster store's backends share: opening by path or URL, name
// comparison, membership and the clock.
#include "store.h"

#include <stdio.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <string>

#include "rmx.h"
#include "store_etcd.h"
#include "store_sqlite.h"

namespace orch {

namespace {
// Null means the system clock. Only now() consults this; now_ns(), which stamps in nanoseconds,
// does not.
std::atomic<int64_t (*)()> g_clock{nullptr};
}

// Compares the common length first and lets the shorter name sort first on a tie, so "Retry" comes
// before "retry_count". Names that differ only in case order neither way and are therefore one key
// in a PropMap.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = strncasecmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
}

// The length test comes first, so the bounded comparison never reads past either view, which need
// not end in a null.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The prefix test is case-sensitive, and a path shorter than seven characters simply fails it and
// goes to SQLite.
int Store::open(const std::string &path, Mode mode, std::unique_ptr<Store> *out) {
    // The backend is chosen by the form of the path, so that callers never
    // name one.
    if (path.compare(0, 7, "etcd://") == 0)
        return open_etcd_store(path, mode, out);
    return open_sqlite_store(path, mode, out);
}

// A new snapshot already holds every change that returned before the call, so it meets the
// contract; a backend that caches can override this.
int Store::config_snapshot(std::unique_ptr<Snapshot> *out) {
    return snapshot(out);
}

// What a store without leases answers.
int Snapshot::owner(std::string_view, std::string *node) {
    // Cleared so that a name left in the caller's string is not taken for an owner.
    node->clear();
    return 0;
}
int Store::lease(LeaseRec *out) {
    *out = LeaseRec{};
    return 0;
}
int Store::resume_lease(std::string_view, int64_t) {
    // Unlike the other defaults this one reports an error, since success would tell the caller
    // that it holds a lease.
    return RMX_ERR_LEASE;
}
int Store::end_lease() {
    return 0;
}
int Store::release_group(std::string_view, std::string_view) {
    return 0;
}
int Store::change_fd() {
    // poll() ignores negative descriptors, so a caller may pass this on and rely on its time-out.
    return -1;
}
void Store::change_ack() {}

int32_t node_lease_ttl(const ClusterRec &cluster) {
    auto it = cluster.props.find("Node_lease_ttl");
    if (it == cluster.props.end() || it->second.kind != Kind::Int || it->second.num <= 0)
        return kDefaultNodeLeaseTtl;
    return it->second.num;
}

int32_t event_history(const ClusterRec &cluster) {
    auto it = cluster.props.find("Event_history");
    // A value out of range falls back to the default and is not clamped: 5 gives 200, not 10.
    if (it == cluster.props.end() || it->second.kind != Kind::Int ||
        it->second.num < kMinEventHistory || it->second.num > kMaxEventHistory)
        return kDefaultEventHistory;
    return it->second.num;
}

int Store::events(const EventQuery &query, std::vector<EventRec> *out) {
    // The snapshot lives only for this call, so it cannot outlive the store.
    std::unique_ptr<Snapshot> snap;
    if (int rc = snapshot(&snap))
        return rc;
    return snap->events(query, out);
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds are widened before the multiplication, so the product is computed in 64 bits
    // whatever the width of time_t.
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

namespace {

bool given(int64_t v) {
    return v != kEventUnset;
}

std::string num(int64_t v) {
    return std::to_string(v);
}

// "2 failures (sum 100 of Retry_count 2 within 300 s)": the window that a
// request rests on, with what is known of it.
std::string window_text(const EventRec &ev) {
    // Builds the count and the bracketed part separately, so either can be missing: one failure
    // alone gives "1 failure", an interval of 300 alone "(within 300 s)". With nothing known the
    // result is empty, and callers then leave out their ": " as well.
    std::string out;
    if (given(ev.failures)) {
        out += num(ev.failures);
        out += ev.failures == 1 ? " failure" : " failures";
    }
    std::string in;
    if (given(ev.window_sum)) {
        in += "sum ";
        in += num(ev.window_sum);
    }
    if (given(ev.retry_count)) {
        in += in.empty() ? "" : " of ";
        in += "Retry_count ";
        in += num(ev.retry_count);
    }
    if (given(ev.retry_interval)) {
        in += in.empty() ? "" : " ";
        in += "within ";
        in += num(ev.retry_interval);
        in += " s";
    }
    if (!in.empty()) {
        if (!out.empty())
            out += ' ';
        out += '(';
        out += in;
        out += ')';
    }
    return out;
}

std::string answer_text(const EventRec &ev) {
    if (ev.answer.empty())
        return {};
    std::string out = " -> ";
    // "refused: no other node ..." reads as "refused by orchd: no other node ...".
    size_t colon = ev.answer.find(':');
    // Without a colon, find() gives npos and substr() takes the whole answer: "granted" becomes "
    // -> granted by orchd".
    std::string head = ev.answer.substr(0, colon);
    out += head;
    out += " by orchd";
    if (colon != std::string::npos)
        out += ev.answer.substr(colon);
    return out;
}

// Below one second the value stays exact, as in "999 ms"; from there on it is shown with one
// decimal, so 1500 gives "1.5 s".
std::string duration_text(int64_t ms) {
    char buf[64];
    if (ms < 1000)
        snprintf(buf, sizeof buf, "%lld ms", (long long)ms);
    else
        snprintf(buf, sizeof buf, "%.1f s", (double)ms / 1000.0);
    return buf;
}

}  // namespace

// Picks the wording by kind, leaves out whatever is unset or empty, and appends who decided at the
// end. A kind that is not known here still gives a readable line from its name, what and why.
std::string event_text(const EventRec &ev) {
    std::string out;
    std::string_view kind = ev.kind;
    if (kind == kEventProbe) {
        out = "probe: ";
        out += ev.what.empty() ? "status" : ev.what;
        if (!ev.why.empty()) {
            out += " \"";
            out += ev.why;
            out += '"';
        }
        std::string in;
        // Tests against the unset mark, not zero, so a successful probe still shows "score 0".
        if (given(ev.score)) {
            in += "score ";
            in += num(ev.score);
        }
        if (given(ev.response_ms)) {
            in += in.empty() ? "" : ", ";
            in += num(ev.response_ms);
            in += " ms";
        }
        if (!in.empty()) {
            out += " (";
            out += in;
            out += ')';
        }
    } else if (kind == kEventRestart || kind == kEventGiveover) {
        out = kind == kEventRestart ? "restart requested" : "give-over requested";
        std::string w = window_text(ev);
        if (!w.empty()) {
            out += ": ";
            out += w;
        }
        out += answer_text(ev);
        if (!ev.why.empty()) {
            out += "; ";
            out += ev.why;
        }
    } else if (kind == kEventAction) {
        out = "the process monitor reports the server ";
        out += ev.what.empty() ? "gone" : ev.what;
        std::string w = window_text(ev);
        if (!w.empty()) {
            out += ": ";
            out += w;
        }
        // The answer here comes from the fault monitor, so answer_text(), which credits orchd, is
        // not used.
        if (!ev.answer.empty()) {
            out += " -> ";
            out += ev.answer;
        }
    } else if (kind == kEventMethod) {
        out = ev.what.empty() ? "method" : ev.what;
        // The exit status wins over the answer. A START with status 0 and 1500 ms reads "START
        // exited 0 after 1.5 s"; one without a status but with the answer "timed out" reads "START
        // timed out".
        if (given(ev.exit_status)) {
            out += " exited ";
            out += num(ev.exit_status);
        } else if (!ev.answer.empty()) {
            out += ' ';
            out += ev.answer;
        } else {
            out += " ran";
        }
        if (given(ev.duration_ms)) {
            out += " after ";
            out += duration_text(ev.duration_ms);
        }
        if (!ev.why.empty()) {
            out += " (";
            out += ev.why;
            out += ')';
        }
    } else if (kind == kEventState || kind == kEventOwner) {
        out = kind == kEventState ? "state " : "owner ";
        // A state change always shows both sides, with "?" for an unknown earlier state. An owner
        // change without an earlier owner shows the new one alone, and a lost owner reads "owner A
        // -> none".
        if (kind == kEventState || !ev.from.empty()) {
            out += ev.from.empty() ? (kind == kEventState ? "?" : "none") : ev.from;
            out += " -> ";
        }
        out += ev.what.empty() ? "none" : ev.what;
        if (!ev.why.empty()) {
            out += ": ";
            out += ev.why;
        }
    } else if (kind == kEventPlacement) {
        // A restart placement is told by its answer, not by comparing nodes, so it is tested
        // before the empty node that means "placed on no node".
        if (ev.answer == "restart") {
            out = "placed on ";
            out += ev.what;
            out += " for a restart";
        } else if (ev.what.empty()) {
            out = "placed on no node";
        } else {
            out = "placed on ";
            out += ev.what;
        }
        // The earlier node is left out when it equals the new one, as when a group restarts in
        // place.
        if (!ev.from.empty() && ev.from != ev.what) {
            out += " (was ";
            out += ev.from;
            out += ')';
        }
        if (!ev.why.empty()) {
            out += ": ";
            out += ev.why;
        }
    } else {
        out = ev.kind;
        if (!ev.what.empty()) {
            out += ' ';
            out += ev.what;
        }
        if (!ev.why.empty()) {
            out += ": ";
            out += ev.why;
        }
    }
    // Requests and action reports have fixed wording for the parties involved, so their by field
    // is not printed.
    if (!ev.by.empty() && kind != kEventRestart && kind != kEventGiveover && kind != kEventAction) {
        out += " (by ";
        out += ev.by;
        out += ')';
    }
    return out;
}

std::string event_line(const EventRec &ev) {
    time_t secs = (time_t)(ev.time_ns / 1000000000);
    // The remainder below one second is cut to milliseconds, not rounded: 1204999999 ns gives
    // second 1 and 204 ms.
    int ms = (int)((ev.time_ns % 1000000000) / 1000000);
    struct tm tm;
    // The "?" stays when the time cannot be converted, so the line keeps its leading field.
    char when[64] = "?";
    if (localtime_r(&secs, &tm))
        snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? 0 : ms);
    std::string out = when;
    out += ' ';
    // A dash holds the place of a missing node or group, which keeps the columns in position when
    // the line is split at spaces.
    out += ev.node.empty() ? "-" : ev.node;
    out += ' ';
    out += ev.group.empty() ? "-" : ev.group;
    if (!ev.resource.empty()) {
        out += '/';
        out += ev.resource;
    }
    out += ' ';
    out += event_text(ev);
    return out;
}

// Absent, of another kind, or not positive all mean the default; with a time-out of 0 a heartbeat
// of the current second would already be too old.
int32_t heartbeat_timeout(const ClusterRec &cluster) {
    auto it = cluster.props.find("Heartbeat_timeout");
    if (it == cluster.props.end() || it->second.kind != Kind::Int || it->second.num <= 0)
        return kDefaultHeartbeatTimeout;
    return it->second.num;
}

bool is_member(const NodeRec &node, int32_t timeout, int64_t now) {
    // The limit itself is outside: with a time-out of 10, an age of 9 seconds is a member and 10
    // is not. A heartbeat ahead of this clock gives a negative age and counts as fresh.
    return node.has_heartbeat && now - node.heartbeat < timeout;
}

int64_t now() {
    // Loaded once into a local, so a set_clock(nullptr) on another thread cannot turn the pointer
    // null between the test and the call.
    int64_t (*clock)() = g_clock.load();
    return clock ? clock() : (int64_t)time(nullptr);
}

void set_clock(int64_t (*clock)()) {
    g_clock.store(clock);
}

}  // namespace orch
