// orchd: the resource group manager of one node.  What its parts share.
//
// The parts, each in a file of its own:
//   orchd.cc            start, the pid lock, the control socket, the poll loop
//   orchd_log.cc        logging to the system log and to standard error
//   orchd_view.cc       one consistent reading of the store per tick
//   orchd_methods.cc    method processes: spawn, output, time-out, reaping
//   orchd_groups.cc     the per-group state machine and its plans
//   orchd_update.cc     UPDATE after a configuration change of what runs here
//   orchd_placement.cc  where groups should run: targets, failover, membership
//   orchd_lease.cc      the node's lease on a store with leases, and its fence
//   orchd_control.cc    requests on the control socket
//   orchd_http*.cc      metrics and the status page over HTTP (orchd_http.h)
//
// A platform program: C++ with exceptions allowed, but none thrown across
// its parts; every function reports failure by its result.
#ifndef ORCHD_H
#define ORCHD_H

#include <stdint.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orch_fd.h"
#include "orch_unix.h"
#include "store.h"

namespace orchd {

using Fd = orch::Fd;

// ---- logging ----
void log_open(bool to_stderr);
void logf(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int64_t mono_ms();

// ---- what one tick reads from the store ----
enum class Meth { Start, Stop, MonitorStart, MonitorStop, Update };
const char *meth_name(Meth m);

struct ResView {
    std::string name, type;
    bool enabled = true, monitored = true, net = false;
    std::vector<std::string> deps;  // Resource_dependencies
    std::string basedir;
    std::map<Meth, std::string> programs;  // declared methods only
    std::map<Meth, int> timeouts;          // seconds
    int32_t state = 1;                     // RMX_RS_*, this node's row
    // Its own property values, the switches aside (they are acted on, not
    // read by its methods): what an UPDATE tells it about.
    orch::PropMap props, ext;
};

struct NodeView {
    std::string name;
    int32_t id = 0;
    bool member = false;
    int32_t group_state = 2;  // RMX_RG_*, this group's row on the node
    int64_t failed_at = -1;   // when the group last failed there
};

struct GroupView {
    std::string name;
    bool failover = true;
    int32_t pingpong = 3600;
    std::vector<NodeView> nodes;     // the Nodelist, in its order, known nodes only
    std::vector<ResView> resources;  // in online order
    orch::PlacementRec placement;
    orch::PropMap props;   // the group's own property values
    int32_t my_state = 2;  // RMX_RG_*, this node's row
    bool mine = false;     // this node is in the Nodelist
    std::string owner;     // the node that holds its owner key ("": none, or no leases)
};

struct View {
    int64_t generation = -1;
    int32_t heartbeat_timeout = 10;
    std::map<std::string, GroupView> groups;
    std::map<std::string, bool> members;  // node name -> in the cluster
};

// Reads the whole view of node ME; 0 or an rmx code.
int read_view(orch::Store &store, const std::string &me, View *out);

// ---- method processes ----
struct Job {
    pid_t pid = 0;
    std::string group, resource, type;
    Meth meth = Meth::Start;
    int64_t started = 0;   // mono ms
    int64_t deadline = 0;  // mono ms
    bool timed_out = false;
    bool abandoned = false;  // killed because the node lost its lease: its end changes nothing
    bool exited = false;
    int status = 0;
    Fd out;               // the method's stdout and stderr
    std::string pending;  // a partial output line
};

struct Daemon;
// Starts PROGRAM with -R -T -G; 0, or an errno value (logged).
int start_job(Daemon &d, const ResView &r, const std::string &group, Meth m, Job *job);
// Reads what the job wrote, logging whole lines; false at end of output.
bool drain_job(Job &job);
// Kills the job's process group when its time is up.
void check_deadline(Job &job, int64_t now);
// True when the job exited 0 within its time.
bool job_succeeded(const Job &job);

// ---- groups ----
enum GState { kOffline, kStarting, kOnline, kStopping, kStopFailed, kGStateCount };
enum GEvent {
    kPlaced,       // the placement names this node and the claim succeeded
    kUnplaced,     // the placement no longer names this node
    kRestart,      // offline and online again here
    kReconfig,     // the configuration changed while online
    kCleared,      // an administrator cleared the stop failure
    kPlanDone,     // the last step of the plan succeeded
    kStartFailed,  // a START failed
    kStopError,    // a STOP or MONITOR_STOP failed
    kLost,         // the node's lease ended or its fence passed: the group is not ours
    kGEventCount
};
const char *gstate_name(GState s);

struct Step {
    std::string resource;
    Meth meth;
    bool keep_failed = false;  // a STOP after a failed START: the state stays START_FAILED
};

// The configuration a resource's methods read: its own and its group's.
struct Conf {
    orch::PropMap props, ext, group;
    bool operator==(const Conf &) const = default;
};

struct Group {
    std::string name;
    GState state = kOffline;
    std::deque<Step> plan;
    bool busy = false;  // a step's method runs
    int64_t seq = -1;   // the placement seq it was claimed under
    int64_t restarts_seen = 0;
    int64_t generation = -1;                // the configuration its plan was made from
    bool abort = false;                     // the placement moved while starting
    bool restart = false;                   // online again after this stop
    bool failed = false;                    // a START failed: move on after this stop
    bool kick = false;                      // the handler made a plan to run
    std::map<std::string, int32_t> rstate;  // this node's resource states
    int32_t row = 2;                        // this node's group state, as last set (RMX_RG_*)
    // Lost with the node's lease: its plan stops what may be left, and its
    // rows are written once it has settled (lease_settle), not on the way.
    bool lost = false;
    bool fence_wait = false;  // a START waits until the fence is far enough ahead
    bool claim_wait = false;  // a claim waits until the fence is far enough ahead
    bool release = false;     // its owner key is still to be given up
    bool row_error = false;   // writing its rows after a loss failed (logged once)
    // STOP steps of a lost group that failed (with the STOP of a resource
    // whose MONITOR_STOP failed): run again once the store answers, a few
    // times at most, before its rows settle (retry_lost_stops).
    std::vector<Step> lost_failed;
    int lost_tries = 0;
    bool lost_wait = false;  // its plan is done but for LOST_FAILED
    // Who asked for the transition under way (orch::kBy...; "": orchd on its
    // own), and why, for the trace; cleared when it ends.
    std::string cause, cause_why;

    // UPDATE (orchd_update.cc).
    std::map<std::string, Conf> applied;  // what each resource here read at its START or UPDATE
    std::map<std::string, Conf> looked;   // as the last look at a new generation found it
    int64_t conf_generation = -1;         // the generation of that look
    int64_t update_at = 0;                // mono ms when the UPDATEs of a burst are due; 0: none
    int64_t burst_since = 0;              // mono ms of the burst's first change
    std::deque<std::string> updates;      // resources whose UPDATE is to run, in online order
    bool updating = false;                // an UPDATE runs
};

struct Daemon;
void fire(Daemon &d, Group &g, GEvent e);
// Looks at every group after a fresh view and fires what it calls for.
void reconcile(Daemon &d);
// A method of G's current step ended.
void step_finished(Daemon &d, Group &g, bool ok);
// Takes over what this node's rows say from an earlier run; with leases,
// only the groups that this node owns and whose processes the fence has
// kept alive (OWNED), the others are stopped as lost.
void adopt(Daemon &d, bool owned);
// A lost group whose plan ended with STOP methods failed, after a fresh
// view of the store: runs them again, or once they have been tried enough
// settles their resources OFFLINE (the fence has killed what they ran).
void retry_lost_stops(Daemon &d, Group &g);
// Gives up G's owner key now, or at a later tick when the store refuses.
void release(Daemon &d, Group &g);

// ---- UPDATE ----
Conf conf_of(const GroupView &gv, const ResView &r);
// R is about to start: what it reads now is what later changes are told against.
void note_started(Group &g, const GroupView &gv, const ResView &r);
// G is settled online here with nothing running: runs the UPDATEs that
// configuration changes call for, once each burst of changes is over.
void check_updates(Daemon &d, Group &g, const GroupView &gv);
// G's UPDATE ended (orchd.cc logged how); the next one starts at the next look.
void update_finished(Group &g);
// G leaves the online state: what was due is dropped (START reads afresh).
void drop_updates(Group &g);

// ---- placement ----
// The node that G should move to from FROM: the next node of its Nodelist
// after FROM that is in the cluster (and, with PINGPONG, has not failed it
// within its Pingpong_interval).  "" with *WHY an rmx code when none.
std::string pick_target(const Daemon &d, const GroupView &g, const std::string &from, bool pingpong,
                        int *why);
// Moves groups placed on nodes that have left the cluster.
void take_over(Daemon &d);
// Sets G's placement to NODE if it is still at SEQ; 0 or an rmx code.
// BY and WHY say who asked and why, for the trace.
int place(Daemon &d, const std::string &group, int64_t seq, const std::string &node, bool restart,
          const char *by = orch::kByOrchd, const std::string &why = "");
// The earliest heartbeat time that still counts as in the cluster.
int64_t alive_after(const Daemon &d);

// ---- the node's lease and fence (orchd_lease.cc) ----
struct Lease {
    bool kept = false;  // the store keeps leases: seen once a heartbeat held one
    orch::LeaseRec rec;
    std::string fence;     // the node's fence file (ORCH_FENCE)
    std::string file;      // where the lease ID is kept across runs
    int64_t deadline = 0;  // the fence's deadline as last written (orch_fence_now() ms)
    int64_t written = 0;   // the lease ID in the file; 0: none
    // The lease ended or the fence passed: the groups here are being
    // stopped, and the fence is not moved on until they all have settled.
    bool lost = false;
    int lost_groups = 0;  // how many were running when it was lost
    // When the supervisors have surely killed what was lost: the deadline
    // they last read, and the margin for a timer that fires late
    // (orch_fence_now() ms; 0 when nothing was fenced).
    int64_t lost_dead_at = 0;
    bool failing = false;      // keepalives fail (logged once)
    bool fence_error = false;  // the fence cannot be written (logged once)
};

// At start, before anything runs: goes on with the lease of the lease
// file while it lives, or grants one; points ORCH_FENCE at the fence and
// moves it on.  *OWNED: whether the groups this node's rows hold may be
// taken over as they are.  0, or -1 (logged) when orchd cannot start.
int lease_start(Daemon &d, const char *file, bool *owned);
// The heartbeat of a store without leases, the keepalive of one with.
void keepalive(Daemon &d);
// Milliseconds to the next keepalive.
int64_t keepalive_interval(const Daemon &d);
// Milliseconds until every tag of the lost groups is dead by its
// supervisor's hand, 0 when it is.
int64_t lost_fence_left(const Daemon &d);
// The fence's deadline in orch_fence_now() ms when it is to be watched, else 0.
int64_t fence_watch(const Daemon &d);
// Loses every group here when the fence has passed without a renewal.
void check_fence(Daemon &d);
// Whether a START may begin: no leases, or the fence far enough ahead.
bool fence_comfortable(const Daemon &d);
// Whether the fence was just moved on (no leases: true): less than one
// keepalive's interval behind the most a renewal gives.
bool fence_fresh(const Daemon &d);
// At each tick: writes the rows of lost groups that have settled, and
// moves the fence on again once none is left.
void lease_settle(Daemon &d);
// After an orderly shutdown: the lease ends, so that the member key goes now.
void lease_end(Daemon &d);

// ---- the decision trace (orchd_trace.cc) ----
// Each records one event; a failure is logged once and otherwise ignored.
void trace(Daemon &d, orch::EventRec ev);
void trace_count(Daemon &d, const std::string &resource, const char *name, const std::string &key);
// A method ended (ANSWER "ok", "failed", "timed out" ...).
void trace_method(Daemon &d, const Job &job, const char *answer);
// S of G failed after the lease was lost, every time it was tried, and its
// resource was recorded stopped all the same.
void trace_unstopped(Daemon &d, const Group &g, const Step &s, int tries);
// G's row on this node went FROM -> TO, for G's cause.
void trace_state(Daemon &d, Group &g, int32_t from, int32_t to);
void trace_placement(Daemon &d, const std::string &group, const std::string &from,
                     const std::string &to, bool restart, const char *by, const std::string &why);
void trace_owner(Daemon &d, const std::string &group, const std::string &from,
                 const std::string &to, const char *by, const std::string &why);
// A group state outside the rmx codes, as traces and the page show it.
inline constexpr const char kUnknownGroupState[] = "?";

// ---- control socket ----
using Client = orch::LineClient;
// Handles one request line; returns the answer line (without newline).
std::string handle_request(Daemon &d, const std::string &line, uid_t peer);

// ---- the daemon ----
struct Daemon {
    std::string me;
    std::unique_ptr<orch::Store> store;
    View view;
    bool view_ok = false;
    std::map<std::string, Group> groups;
    std::vector<std::unique_ptr<Job>> jobs;
    bool shutting_down = false;
    bool quit = false;
    int64_t next_tick = 0;
    int64_t next_keepalive = 0;
    Lease lease;
    // Work that a control request sets going once its answer is sent.
    std::vector<std::function<void(Daemon &)>> deferred;
    // Asked to leave the groups as they are and end (QUIT) or run its
    // program file afresh in this process (REEXEC), once nothing is under
    // way (settled()).
    enum class Leave { None, Quit, Reexec } leave = Leave::None;
};

// Whether nothing is under way here: no method runs, no plan, UPDATE,
// claim or owner key to give up is due, nothing lost is settling.  What
// this node's rows say is then all a new orchd needs to take over.
bool settled(const Daemon &d);

// Moves what can move away, stops the rest, and ends the loop once every
// group here is offline (or waits for a clear).
void begin_shutdown(Daemon &d);

// Runs the next step of G's plan, or fires kPlanDone when there is none.
void run_next(Daemon &d, Group &g);
// Re-reads the store and reconciles (also called right after events).
void tick(Daemon &d);
// Writes a resource's and a group's state on this node.
void set_rstate(Daemon &d, Group &g, const std::string &res, int32_t st);
void set_gstate(Daemon &d, Group &g, int32_t st);

const ResView *find_res(const GroupView &g, const std::string &name);
const GroupView *find_view(const Daemon &d, const std::string &group);

}  // namespace orchd

#endif
