// The cluster store: the one narrow interface between every reader and
// writer of the cluster's configuration and state and the place that keeps
// them.  librmx, orchadm and orchd go through it and nothing else; the
// embedded backend is an SQLite file (store_sqlite.cc), and a distributed
// one can stand behind the same interface without touching the callers.
//
// Two kinds of data, with different rules:
//   configuration  nodes, resource types, groups, resources and their
//                  properties, the cluster's own properties.  Changed only
//                  through apply(), one atomic Change at a time; every
//                  applied Change raises the cluster-wide generation by one
//                  in the same transaction.
//   state          heartbeats, a resource's state and status per node, a
//                  group's state per node.  Written one value at a time and
//                  never raises the generation.
//
// A Snapshot is one read transaction: everything read through it, the
// generation included, belongs to one consistent moment.
//
// Every function returns 0 or an rmx_err_t code (rmx.h).  Outputs are left
// untouched on failure.  Built without exceptions; allocation failure ends
// the process.
#ifndef ORCH_STORE_H
#define ORCH_STORE_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orch {

// The kind of a property value; the codes are those of rmx_proptype_t.
enum class Kind : int32_t { String = 0, Int = 1, Boolean = 2, Enum = 3, StringArray = 4 };

struct Value {
    Kind kind = Kind::String;
    std::string text;                // String and Enum
    int32_t num = 0;                 // Int; Boolean as 1 or 0
    std::vector<std::string> items;  // StringArray

    static Value str(std::string s) {
        Value v;
        v.text = std::move(s);
        return v;
    }
    static Value integer(int32_t n) {
        Value v;
        v.kind = Kind::Int;
        v.num = n;
        return v;
    }
    static Value boolean(bool b) {
        Value v;
        v.kind = Kind::Boolean;
        v.num = b ? 1 : 0;
        return v;
    }
    static Value enumeration(std::string s) {
        Value v;
        v.kind = Kind::Enum;
        v.text = std::move(s);
        return v;
    }
    static Value list(std::vector<std::string> items) {
        Value v;
        v.kind = Kind::StringArray;
        v.items = std::move(items);
        return v;
    }
    bool operator==(const Value &) const = default;
};

// Property names are compared ignoring ASCII case, as the tags of rmx.h are.
struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
bool iequals(std::string_view a, std::string_view b);

using PropMap = std::map<std::string, Value, CaseLess>;

// When a resource property may change.
enum class Tunable : int32_t { Never = 0, AtCreation = 1, WhenDisabled = 2, Anytime = 3 };

// One resource property that a type declares: a system-defined one (its kind
// fixed by the framework) or an extension property.  Bounds that are not set
// are not checked.  Lengths bound a text, or each item of a list.
struct ParamDecl {
    std::string name;
    bool extension = false;
    Kind kind = Kind::String;
    bool has_default = false;
    Value default_value;
    bool has_min = false, has_max = false;
    int32_t min = 0, max = 0;
    bool has_minlength = false, has_maxlength = false;
    int32_t minlength = 0, maxlength = 0;
    bool has_array_minsize = false, has_array_maxsize = false;
    int32_t array_minsize = 0, array_maxsize = 0;
    std::vector<std::string> choices;  // Enum
    Tunable tunable = Tunable::Anytime;
    std::string description;
    bool operator==(const ParamDecl &) const = default;
};

struct ClusterRec {
    PropMap props;  // Cluster_name, Heartbeat_timeout
};

struct NodeRec {
    int32_t id = 0;
    std::string name;
    bool has_heartbeat = false;  // state: filled by reads, ignored by apply()
    int64_t heartbeat = 0;       // seconds since the epoch
};

struct TypeRec {
    std::string name;
    PropMap props;                  // RT_basedir, RT_version, START, Failover ...
    std::vector<ParamDecl> params;  // in declaration order
};

struct GroupRec {
    std::string name;
    PropMap props;                       // Nodelist, RG_mode ...
    std::vector<std::string> resources;  // derived: its resources in creation order
};

struct ResourceRec {
    std::string name;
    std::string group;
    std::string type;
    PropMap props;  // system-defined properties with a value of their own
    PropMap ext;    // extension properties with a value of their own
};

// A state value that no one has written yet reads with set == false.
struct StateRec {
    bool set = false;
    int32_t value = 0;
    int64_t time = 0;
};

// Where a group is wanted: the placement that the resource group managers
// act on.  It is state (no generation), changed only by compare-and-set on
// SEQ, so that two managers that decide at once cannot both win.
struct PlacementRec {
    bool set = false;      // false: never placed (reads as node "", seq 0)
    std::string node;      // the node that should host the group; "": none
    int64_t seq = 0;       // raised by every set_placement
    int64_t restarts = 0;  // raised by every set_placement with RESTART
    int64_t time = 0;
};

struct StatusRec {
    bool set = false;
    int32_t status = 0;
    std::string message;
    int64_t time = 0;
};

// ---- the decision trace ----
// Every decision of the cluster (a probe result that changed a status, a
// restart or give-over request and its answer, a report of the action
// program, a method run, a change of a group's state or owner) is an
// event, kept in the store beside the state: the last Event_history of
// each group (events of no group count as one group of their own).
// Writing one is one small write; readers get them in the order they were
// stored.  Events are state: they never raise the generation, and they
// name their group and resource by name, so they outlive the objects.
//
// A number that does not apply is kEventUnset, a text that does not, "".
constexpr int64_t kEventUnset = INT64_MIN;

constexpr int32_t kDefaultEventHistory = 200;  // events per group
constexpr int32_t kMinEventHistory = 10;
constexpr int32_t kMaxEventHistory = 100000;

// The cluster's Event_history property, or the default.
int32_t event_history(const ClusterRec &cluster);

// Kinds of events (EventRec::kind).
constexpr const char *kEventProbe = "probe";                // a probe changed the status
constexpr const char *kEventRestart = "restart_request";    // a restart asked for
constexpr const char *kEventGiveover = "giveover_request";  // a give-over asked for
constexpr const char *kEventAction = "action_report";       // the action program's report
constexpr const char *kEventMethod = "method";              // a method program ran
constexpr const char *kEventState = "state";                // a group's state changed
constexpr const char *kEventOwner = "owner";                // a group's owner changed
constexpr const char *kEventPlacement = "placement";        // where a group is wanted changed

// Who asked (EventRec::by).
constexpr const char *kByAdministrator = "administrator";
constexpr const char *kByFaultMonitor = "fault monitor";
constexpr const char *kByLeaseLoss = "lease loss";
constexpr const char *kByFence = "fence";
constexpr const char *kByOrchd = "orchd";
constexpr const char *kByProcessMonitor = "process monitor";

struct EventRec {
    int64_t seq = 0;      // set by the store: rises with every event of the cluster
                          // (not by one; SQLite a row id, etcd the revision that wrote it)
    int64_t time_ns = 0;  // wall clock, nanoseconds since the epoch; 0 when added: now
    std::string node;     // where it happened; "" when added: unknown
    std::string group;
    std::string resource;  // "" for a group's own events
    std::string kind;      // kEvent...
    std::string what;      // probe: the status (ONLINE, DEGRADED, FAULTED); method: its name
                           // (START ...); state: the new state; owner: the new owner ("" none);
                           // action_report: the process monitor's event (failed); requests:
                           // RESTART or GIVEOVER; placement: the node ("" none)
    std::string from;      // state, owner, placement: what it was before ("" unknown or none)
    std::string why;       // probe: the status message; others: the reason, free text
    std::string by;        // kBy...: who asked or decided
    std::string answer;    // requests: "granted" or "refused: <why>"; action_report: what the
                           // fault monitor answered; method: "ok", "failed", "timed out";
                           // placement: "restart" for one that restarts the group
    int64_t score = kEventUnset;           // probe: 0 success .. 100 complete failure
    int64_t response_ms = kEventUnset;     // probe: its response time
    int64_t exit_status = kEventUnset;     // method
    int64_t duration_ms = kEventUnset;     // method
    int64_t failures = kEventUnset;        // requests: failed probes in the window
    int64_t window_sum = kEventUnset;      // requests: their scores' sum (100 each complete one)
    int64_t retry_count = kEventUnset;     // requests: the resource's Retry_count
    int64_t retry_interval = kEventUnset;  // requests: its Retry_interval, seconds
    bool operator==(const EventRec &) const = default;
};

// What a reader asks for: the events of GROUP ("" every group) after
// SINCE_SEQ and at or after SINCE_NS (0: from the first kept), the last
// LIMIT of them (0: all kept), in store order.
struct EventQuery {
    std::string group;
    int64_t since_seq = 0;
    int64_t since_ns = 0;
    size_t limit = 0;
};

// Counters of what happened to a resource on a node, for the metrics that
// the trace alone cannot give once old events are trimmed: each one only
// rises.  Names and their keys:
//   probe_failures     key: the score ("100", "50" ...): failed probes
//   restarts           key: who restarted ("fault monitor", "process monitor")
//   restart_requests   key: the answer ("granted", "refused")
//   giveover_requests  key: the answer ("granted", "refused")
//   method_runs        key: "<METHOD> <ok|failed>" (orchd's runs)
constexpr const char *kCounterProbeFailures = "probe_failures";
constexpr const char *kCounterRestarts = "restarts";
constexpr const char *kCounterRestartRequests = "restart_requests";
constexpr const char *kCounterGiveoverRequests = "giveover_requests";
constexpr const char *kCounterMethodRuns = "method_runs";

struct CounterRec {
    std::string resource;
    std::string node;
    std::string name;
    std::string key;
    int64_t value = 0;
    int64_t time_ns = 0;  // of the last change
    bool operator==(const CounterRec &) const = default;
};

// The fault monitor's probe history of a resource on a node, as its last
// decision saw it: what `orchadm status RESOURCE` shows.  Written by the
// fault monitor when it changes (at most one write per probe round).
struct ProbeHistoryRec {
    std::string resource;
    std::string node;
    int32_t failures = 0;         // failed probes within Retry_interval
    int32_t window_sum = 0;       // their scores' sum; a complete failure is 100
    int32_t retry_count = 0;      // the resource's Retry_count
    int32_t retry_interval = 0;   // its Retry_interval, seconds
    int64_t last_failure_ns = 0;  // wall clock; 0: none seen
    int32_t last_failure_score = 0;
    std::string last_failure_message;
    int32_t restarts = 0;          // restarts within Retry_interval
    int64_t mean_response_us = 0;  // moving mean of successful probes; 0: none yet
    int64_t probes = 0;            // probes since the fault monitor started
    int64_t time_ns = 0;           // when written; 0 when set: now
    bool operator==(const ProbeHistoryRec &) const = default;
};

// The wall clock in nanoseconds since the epoch.
int64_t now_ns();

// One readable line of EV, without a newline:
//   2026-12-22 18:03:11.204 NODE GROUP/RESOURCE TEXT
// in local time; what orchadm events prints.
std::string event_line(const EventRec &ev);
// The TEXT part alone.
std::string event_text(const EventRec &ev);

// ---- configuration changes ----
// A Put replaces the whole object; with create set it fails with
// RMX_ERR_EXISTS when the name is taken, without it the object must exist
// (RMX_ERR_NODE / RT / RG / RSRC otherwise) -- except PutType, which
// registers or re-registers.  Resources keep their creation order across
// Puts.  Removing an object removes its properties and state; a group or
// type that still has resources cannot be removed (RMX_ERR_INVAL).
struct PutNode {
    NodeRec node;
    bool create = true;
};
struct RemoveNode {
    std::string name;
};
struct PutType {
    TypeRec type;
};
struct RemoveType {
    std::string name;
};
struct PutGroup {
    GroupRec group;  // resources is ignored
    bool create = false;
};
struct RemoveGroup {
    std::string name;
};
struct PutResource {
    ResourceRec resource;
    bool create = false;
};
struct RemoveResource {
    std::string name;
};
struct SetClusterProp {
    std::string name;
    Value value;
};
using Op = std::variant<PutNode, RemoveNode, PutType, RemoveType, PutGroup, RemoveGroup,
                        PutResource, RemoveResource, SetClusterProp>;

struct Change {
    // When not negative, the change applies only while the store is at this
    // generation, and fails with RMX_ERR_SEQID otherwise: read, check, then
    // apply with the generation that was read.
    int64_t expect_generation = -1;
    std::vector<Op> ops;
};

// ---- reading ----
// A Snapshot must not outlive the Store it came from.
class Snapshot {
   public:
    virtual ~Snapshot() = default;
    virtual int64_t generation() const = 0;

    virtual int cluster(ClusterRec *out) = 0;
    virtual int nodes(std::vector<NodeRec> *out) = 0;           // by id
    virtual int node(std::string_view name, NodeRec *out) = 0;  // RMX_ERR_NODE
    virtual int node_by_id(int32_t id, NodeRec *out) = 0;       // RMX_ERR_NODE
    virtual int types(std::vector<std::string> *out) = 0;
    virtual int type(std::string_view name, TypeRec *out) = 0;  // RMX_ERR_RT
    virtual int groups(std::vector<std::string> *out) = 0;
    virtual int group(std::string_view name, GroupRec *out) = 0;  // RMX_ERR_RG
    // All resources, or those of one type, in creation order.
    virtual int resources(std::vector<std::string> *out) = 0;
    virtual int resources_of_type(std::string_view type, std::vector<std::string> *out) = 0;
    virtual int resource(std::string_view name, ResourceRec *out) = 0;  // RMX_ERR_RSRC

    // State on the node with id NODE_ID.
    virtual int resource_state(std::string_view resource, int32_t node_id, StateRec *out) = 0;
    virtual int resource_status(std::string_view resource, int32_t node_id, StatusRec *out) = 0;
    virtual int group_state(std::string_view group, int32_t node_id, StateRec *out) = 0;

    // The group's placement (set == false and seq 0 before the first one).
    virtual int placement(std::string_view group, PlacementRec *out) = 0;
    // When the group last failed on the node (set == false: never).
    virtual int group_failure(std::string_view group, int32_t node_id, StateRec *out) = 0;

    // The node that owns GROUP ("" when none).  Only a store with leases
    // (etcd) keeps owners; the others answer "".
    virtual int owner(std::string_view group, std::string *node);

    // The decision trace (see EventRec): events as QUERY asks, in store order.
    virtual int events(const EventQuery &query, std::vector<EventRec> *out) = 0;
    // Counters of RESOURCE ("" every resource), by resource, node, name, key.
    virtual int counters(std::string_view resource, std::vector<CounterRec> *out) = 0;
    // The probe history of RESOURCE on every node that has one, by node.
    virtual int probe_history(std::string_view resource, std::vector<ProbeHistoryRec> *out) = 0;
};

// ---- membership and ownership on a store with leases ----
// On etcd a node is in the cluster exactly while its member key lives, on
// a lease that its orchd keeps alive; a group may run only on the node
// whose lease holds the group's owner key.  NodeRec's heartbeat then reads
// as fresh (now) while the member key exists and as absent otherwise, so
// that is_member() means the same on both stores.  The SQLite file has no
// leases: heartbeats count there, and the calls below do nothing.
constexpr int32_t kDefaultNodeLeaseTtl = 5;  // seconds
constexpr int32_t kMinNodeLeaseTtl = 3;
constexpr int32_t kMaxNodeLeaseTtl = 120;

// The cluster's Node_lease_ttl property, or the default.
int32_t node_lease_ttl(const ClusterRec &cluster);

struct LeaseRec {
    bool leased = false;     // false: no lease (a store without leases, or none granted yet)
    int64_t id = 0;          // etcd's lease ID
    int32_t ttl = 0;         // seconds, as etcd last granted or renewed it
    int64_t renewed_at = 0;  // orch_fence_now() when the request of the grant or of the
                             // last keepalive that succeeded was sent
};

// ---- the store ----
class Store {
   public:
    enum class Mode { Existing, Create };

    // Opens the store at PATH.  Mode::Existing fails with RMX_ERR_CLUSTER when
    // there is none; Mode::Create makes it (not its parent directories) when
    // absent, at generation 0 with no configuration.
    static int open(const std::string &path, Mode mode, std::unique_ptr<Store> *out);

    virtual ~Store() = default;

    virtual int snapshot(std::unique_ptr<Snapshot> *out) = 0;
    // A snapshot for reads of the configuration alone (librmx's opens and
    // gets of properties): it holds every configuration change that had
    // returned before the call, but may be one taken a moment before, its
    // state then of that moment.  SQLite: a new snapshot.
    virtual int config_snapshot(std::unique_ptr<Snapshot> *out);

    // Applies every op of CHANGE or none; on success *GENERATION (may be
    // null) is the new generation.
    virtual int apply(const Change &change, int64_t *generation) = 0;

    // State writes, by name; TIME in seconds since the epoch.
    virtual int set_resource_state(std::string_view resource, std::string_view node,
                                   int32_t state) = 0;
    virtual int set_group_state(std::string_view group, std::string_view node, int32_t state) = 0;
    virtual int set_resource_status(std::string_view resource, std::string_view node,
                                    int32_t status, std::string_view message, int64_t time) = 0;
    // SQLite: the node's heartbeat row.  etcd: the first call grants the
    // node's lease (Node_lease_ttl) and puts its member key on it, later
    // calls keep the lease alive; RMX_ERR_LEASE when it has ended (the
    // member key and every owner key on it are gone), and the next call
    // grants a new one.  TIME is ignored on etcd.
    virtual int heartbeat(std::string_view node, int64_t time) = 0;

    // The lease that heartbeat() holds (leased false when none).
    virtual int lease(LeaseRec *out);
    // Goes on with lease ID, granted to NODE by an earlier run of its
    // orchd, while it lives: 0, RMX_ERR_LEASE when it has ended (nothing is
    // held then).  Stores without leases answer RMX_ERR_LEASE.
    virtual int resume_lease(std::string_view node, int64_t id);
    // Revokes the lease at once: the member key and what it owns go.
    virtual int end_lease();
    // Gives up NODE's ownership of GROUP, if NODE holds it.
    virtual int release_group(std::string_view group, std::string_view node);

    // A descriptor that becomes readable when anything of the cluster
    // changes in the store (etcd: one watch of the cluster's keys), so
    // that a caller waits in poll() instead of re-reading on a timer; -1
    // for a store without one.  change_ack() drains it before a re-read.
    virtual int change_fd();
    virtual void change_ack();

    // Placement: NODE ("" for none) becomes the group's placement when its
    // seq is still EXPECT_SEQ (RMX_ERR_SEQID otherwise); RESTART also raises
    // its restart count.  *SEQ (may be null) is the new seq.
    virtual int set_placement(std::string_view group, int64_t expect_seq, std::string_view node,
                              bool restart, int64_t *seq) = 0;

    // One transaction that lets NODE begin to bring the group online: the
    // placement is still SEQ and names NODE (RMX_ERR_SEQID otherwise), and
    // no other node whose heartbeat is at ALIVE_AFTER or later holds the
    // group in a state other than OFFLINE or UNMANAGED (RMX_ERR_REFUSED,
    // with that node in *HOLDER).  The rows of nodes without such a
    // heartbeat are reset to OFFLINE, the group's and its resources', and
    // NODE's group state becomes PENDING_ONLINE.  On a store with leases the
    // same transaction takes the group's owner key on this store's lease:
    // refused (RMX_ERR_REFUSED, the owner in *HOLDER) while another node,
    // or NODE on another lease, owns the group, whatever the states say;
    // RMX_ERR_LEASE when the store holds no lease.
    virtual int claim_group(std::string_view group, std::string_view node, int64_t seq,
                            int64_t alive_after, std::string *holder) = 0;

    // Records that the group failed on NODE at TIME (for Pingpong_interval).
    virtual int record_group_failure(std::string_view group, std::string_view node,
                                     int64_t time) = 0;

    // Waits up to TIMEOUT_MS for the generation to differ from KNOWN and
    // stores it in *CURRENT (also when it did not change in time).
    virtual int watch(int64_t known, int timeout_ms, int64_t *current) = 0;

    // ---- the decision trace ----
    // Adds EV (its seq ignored; time_ns 0: now) and trims its group to the
    // cluster's Event_history, in one write; *SEQ (may be null) its seq.
    // The group and resource need not exist.
    virtual int add_event(const EventRec &ev, int64_t *seq) = 0;
    // Adds DELTA to a counter (created at 0).
    virtual int add_counter(std::string_view resource, std::string_view node, std::string_view name,
                            std::string_view key, int64_t delta) = 0;
    // Replaces the probe history of REC.resource on REC.node.
    virtual int set_probe_history(const ProbeHistoryRec &rec) = 0;
    // Events as QUERY asks, through a snapshot of their own.
    int events(const EventQuery &query, std::vector<EventRec> *out);
};

// What went wrong in the last failed store call of this thread, for a
// caller that reports it (orchadm); "" when nothing is known.
const char *store_error();

// ---- cluster rules shared by every caller ----
constexpr int32_t kDefaultHeartbeatTimeout = 10;  // seconds

// The cluster's heartbeat time-out: its Heartbeat_timeout property, or the
// default.
int32_t heartbeat_timeout(const ClusterRec &cluster);

// A node is in the cluster while its heartbeat is fresher than the time-out.
bool is_member(const NodeRec &node, int32_t heartbeat_timeout, int64_t now);

// Seconds since the epoch, through a clock that tests may replace (null
// restores time(NULL)).
int64_t now();
void set_clock(int64_t (*clock)());

}  // namespace orch

#endif
