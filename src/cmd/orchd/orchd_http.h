// orchd's HTTP listener (ORCH_HTTP=[ADDR:]PORT): metrics for Prometheus at
// /metrics and a read-only status page at /, nothing else.
//
//   orchd_http.cc     the listener (libmicrohttpd, in a thread of its own),
//                     the setting, and the figures that orchd measures itself
//   orchd_board.cc    what the listener reads from the store
//   orchd_metrics.cc  /metrics, in Prometheus's text exposition format
//   orchd_page.cc     /, one self-contained HTML page
//
// The listener never touches the Daemon: it reads the store through a
// handle of its own, and what only orchd knows (its method runs, its lease
// renewals) reaches it through the figures, under a mutex of their own.
#ifndef ORCHD_HTTP_H
#define ORCHD_HTTP_H

#include <stdint.h>

#include <array>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "store.h"

namespace orchd {

// ---- the setting ----
struct HttpAddr {
    std::string host;  // a numeric IPv4 or IPv6 address
    bool v6 = false;
    int port = 0;  // 0: any free port (the log says which)
};
// Parses ORCH_HTTP's value: PORT, ADDR:PORT or [ADDR6]:PORT.  0, or -1
// with *WHY saying what is wrong; *OUT is left untouched then.
int parse_http(const std::string &text, HttpAddr *out, std::string *why);

// ---- the listener ----
// Whether ORCH_HTTP, when set, is well formed: 0, or -1 (logged).  Asked
// before orchd says it started.
int http_check();
// Starts it when ORCH_HTTP is set, logging where it listens; NODE names
// this node on the page.  0 (also when unset), -1 (logged) when it cannot.
int http_start(const std::string &node);
// Stops it: open connections are closed.
void http_stop();

// ---- what orchd measures itself ----
struct Histogram {
    const std::vector<double> *bounds = nullptr;  // upper bounds, ascending
    std::vector<uint64_t> counts;                 // per bound, not cumulative
    uint64_t count = 0;
    double sum = 0;
    void add(double v);
};

struct Figures {
    // (method, type, exit) -> runs; exit is the status, "timeout" or "signal".
    std::map<std::tuple<std::string, std::string, std::string>, uint64_t> runs;
    // (method, type) -> durations in seconds.
    std::map<std::pair<std::string, std::string>, Histogram> durations;
    bool leased = false;  // the store keeps leases: renewals are measured
    Histogram renewals;   // seconds from a keepalive's send to its answer
};

// A method of TYPE ended with EXIT after SECONDS.
void note_method(const char *method, const std::string &type, const std::string &exit,
                 double seconds);
// A lease keepalive was answered after SECONDS.
void note_renewal(double seconds);
// A copy, for one rendering.
Figures figures();

extern const std::vector<double> kMethodBuckets;
extern const std::vector<double> kRenewalBuckets;

// ---- what the store says, read once for a rendering ----
struct BoardNode {
    std::string name;
    int32_t id = 0;
    bool member = false;
};

struct BoardCell {  // one resource on one node
    std::string node;
    orch::StateRec state;
    orch::StatusRec status;
};

struct BoardResource {
    std::string name, type;
    std::vector<BoardCell> cells;  // the group's Nodelist, in its order
    std::vector<orch::CounterRec> counters;
    std::vector<orch::ProbeHistoryRec> probes;  // per node the fault monitor wrote
};

struct BoardGroup {
    std::string name;
    std::vector<std::string> nodelist;   // known nodes only
    std::vector<orch::StateRec> states;  // per Nodelist node
    orch::PlacementRec placement;
    std::string owner;  // "" without leases or owner
    std::vector<BoardResource> resources;
    std::vector<orch::EventRec> events;  // its last kBoardEvents, oldest first
};

constexpr size_t kBoardEvents = 60;

struct Board {
    bool ok = false;
    std::string error;    // why not, when not
    int64_t read_at = 0;  // seconds since the epoch
    int64_t read_ns = 0;  // the same in nanoseconds, as events have it
    int64_t generation = -1;
    std::string cluster;  // Cluster_name
    std::vector<BoardNode> nodes;
    std::vector<BoardGroup> groups;
};

// Reads the board from STORE; on failure *OUT says why (ok false).
void read_board(orch::Store &store, Board *out);

// ---- renderings ----
std::string render_metrics(const Board &b, const Figures &f);
// NONCE: the page's script and style carry it, as its policy asks.
std::string render_page(const Board &b, const std::string &node, const std::string &nonce);

}  // namespace orchd

#endif
