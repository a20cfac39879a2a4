// /metrics: Prometheus's text exposition format 0.0.4.  States are
// numbers (the rmx codes, listed in each HELP), never free text: a status
// message belongs on the page, not in a label.  The store's series are the
// cluster's and read the same from every node; orch_method_* and
// orch_lease_* are this orchd's own.
#include <math.h>
#include <stdio.h>

#include "orchd_http.h"
#include "rmx.h"

namespace orchd {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(const std::string &v) {
    std::string out;
    // The bytes go through one at a time, and only these three ASCII characters are replaced, so
    // multi-byte UTF-8 text passes unchanged. A value such as a"b comes out as a\"b.
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Seventeen significant digits let a reader get back the very same double, at the price of output
// such as 0.10000000000000001 for 0.1; whole numbers stay short, 3 being written as 3. Infinity is
// taken out first because printf would write inf, not the +Inf that the format documents.
std::string number(double v) {
    if (isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Builds the exposition text in one string. The caller keeps the order: family() first, then the
// samples of that family, before the next family starts, since the format wants the lines of one
// metric together. Nothing here checks it.
class Out {
   public:
    // HELP is written as given, without escaping, so a help text must hold no line feed or
    // backslash. The callers pass literals.
    void family(const char *name, const char *type, const char *help) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // With no labels the braces are left out, so a line reads "orch_store_up 1". Label values are
    // escaped here and must arrive raw; label names and the metric name are written as they are.
    void sample(const std::string &name,
                const std::vector<std::pair<const char *, std::string>> &labels, double v) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i)
                    text_ += ',';
                text_ += labels[i].first;
                text_ += "=\"";
                text_ += label(labels[i].second);
                text_ += '"';
            }
            text_ += '}';
        }
        text_ += ' ';
        text_ += number(v);
        text_ += '\n';
    }
    // The counts in h are per bucket, while the format wants each bucket to include the lower
    // ones, so they are summed on the way. Bounds 0.5 and 1 with counts 2 and 3 and a total of 6
    // give le="0.5" 2, le="1" 5 and le="+Inf" 6. The labels are taken by value because le is added
    // to them here.
    void histogram(const std::string &name,
                   std::vector<std::pair<const char *, std::string>> labels, const Histogram &h) {
        uint64_t cum = 0;
        labels.emplace_back("le", "");
        for (size_t i = 0; i < h.bounds->size(); ++i) {
            // Where counts is shorter than bounds, the bucket adds zero, so its line still appears
            // and repeats the sum so far.
            cum += i < h.counts.size() ? h.counts[i] : 0;
            labels.back().second = number((*h.bounds)[i]);
            sample(name + "_bucket", labels, (double)cum);
        }
        labels.back().second = "+Inf";
        // The last bucket takes the total and not the running sum, so it also covers values above
        // the highest bound and equals _count, as the format requires.
        sample(name + "_bucket", labels, (double)h.count);
        // Only the buckets carry le; it has to go before the sum and the count are written.
        labels.pop_back();
        sample(name + "_sum", labels, h.sum);
        sample(name + "_count", labels, (double)h.count);
    }
    // Moves the text out, so this is the last call on an Out.
    std::string take() { return std::move(text_); }

   private:
    std::string text_;
};

// The store's counters of one NAME as a counter family, the counter's key
// under LABEL.
void counter_family(Out &o, const Board &b, const char *family, const char *name, const char *label,
                    const char *help) {
    // The header is written even when no counter matches, so the family is announced before its
    // first count.
    o.family(family, "counter", help);
    for (const BoardGroup &g : b.groups)
        for (const BoardResource &r : g.resources)
            for (const orch::CounterRec &c : r.counters)
                if (c.name == name)
                    o.sample(
                        family,
                        {{"group", g.name}, {"resource", r.name}, {"node", c.node}, {label, c.key}},
                        (double)c.value);
}

void probe_part(Out &o, const Board &b) {
    o.family("orch_probe_response_seconds", "gauge",
             "The mean response time of the fault monitor's successful probes.");
    // A record without a positive mean gets no sample, because a zero would read as an instant
    // answer. Microseconds become seconds: 250000 is written as 0.25.
    for (const BoardGroup &g : b.groups)
        for (const BoardResource &r : g.resources)
            for (const orch::ProbeHistoryRec &p : r.probes)
                if (p.mean_response_us > 0)
                    o.sample("orch_probe_response_seconds",
                             {{"group", g.name}, {"resource", r.name}, {"node", p.node}},
                             (double)p.mean_response_us / 1e6);
    o.family("orch_probe_window_failures", "gauge",
             "Failed probes within the resource's Retry_interval, as the fault monitor's last "
             "decision saw them.");
    // Unlike the response time, the failures are written for each probe record, zero included:
    // here zero is a real reading.
    for (const BoardGroup &g : b.groups)
        for (const BoardResource &r : g.resources)
            for (const orch::ProbeHistoryRec &p : r.probes)
                o.sample("orch_probe_window_failures",
                         {{"group", g.name}, {"resource", r.name}, {"node", p.node}}, p.failures);
    counter_family(o, b, "orch_probe_failures_total", orch::kCounterProbeFailures, "score",
                   "Failed probes of the fault monitor, by score (100: a complete failure).");
    counter_family(o, b, "orch_restarts_total", orch::kCounterRestarts, "by",
                   "Restarts of the resource, by who restarted it.");
    counter_family(o, b, "orch_restart_requests_total", orch::kCounterRestartRequests, "answer",
                   "The fault monitor's restart requests, by the manager's answer.");
    counter_family(o, b, "orch_giveover_requests_total", orch::kCounterGiveoverRequests, "answer",
                   "The fault monitor's give-over requests, by the manager's answer.");
}

// Everything in this part comes from one Board, so the series of a scrape belong to the same
// reading of the store.
void store_part(Out &o, const Board &b) {
    o.family("orch_store_up", "gauge",
             "Whether this node's status listener could read the cluster store (1) or not (0).");
    o.sample("orch_store_up", {}, b.ok ? 1 : 0);
    // After a failed read only orch_store_up is written, with 0. The other families are left out,
    // so that no default, such as OFFLINE, passes for a reading.
    if (!b.ok)
        return;
    o.family("orch_node_member", "gauge",
             "Whether the node is in the cluster (1) or not (0), as the cluster store says.");
    for (const BoardNode &n : b.nodes)
        o.sample("orch_node_member", {{"node", n.name}}, n.member ? 1 : 0);

    o.family("orch_group_state", "gauge",
             "The group's state on the node: 0 UNMANAGED, 1 ONLINE, 2 OFFLINE, 3 PENDING_ONLINE, "
             "4 PENDING_OFFLINE, 5 ERROR_STOP_FAILED.");
    // States runs parallel to nodelist, and index i must be valid in both. A node whose state was
    // not set counts as OFFLINE, the same default that the page uses.
    for (const BoardGroup &g : b.groups)
        for (size_t i = 0; i < g.nodelist.size(); ++i)
            o.sample("orch_group_state", {{"group", g.name}, {"node", g.nodelist[i]}},
                     g.states[i].set ? g.states[i].value : RMX_RG_OFFLINE);
    o.family("orch_group_placed", "gauge",
             "1 for the node that the group's placement names (none while it is placed nowhere).");
    // A group placed nowhere gets no sample at all, so a query has to test for absence, not for 0.
    for (const BoardGroup &g : b.groups)
        if (!g.placement.node.empty())
            o.sample("orch_group_placed", {{"group", g.name}, {"node", g.placement.node}}, 1);

    o.family("orch_resource_state", "gauge",
             "The resource's state on the node: 0 ONLINE, 1 OFFLINE, 2 START_FAILED, "
             "3 STOP_FAILED, 4 MONITOR_FAILED, 5 ONLINE_NOT_MONITORED, 6 STARTING, 7 STOPPING.");
    for (const BoardGroup &g : b.groups)
        for (const BoardResource &r : g.resources)
            for (const BoardCell &c : r.cells)
                o.sample("orch_resource_state",
                         {{"group", g.name}, {"resource", r.name}, {"node", c.node}},
                         c.state.set ? c.state.value : RMX_RS_OFFLINE);
    o.family("orch_resource_status", "gauge",
             "The resource's status on the node, as its agent set it: 0 OK (online), 1 OFFLINE, "
             "2 FAULTED, 3 DEGRADED, 4 UNKNOWN.");
    // A status that is not set becomes UNKNOWN, whereas a state that is not set becomes OFFLINE
    // above: without a report nothing can be said of the resource's health.
    for (const BoardGroup &g : b.groups)
        for (const BoardResource &r : g.resources)
            for (const BoardCell &c : r.cells)
                o.sample("orch_resource_status",
                         {{"group", g.name}, {"resource", r.name}, {"node", c.node}},
                         c.status.set ? c.status.status : RMX_STATUS_UNKNOWN);
    probe_part(o, b);
}

// Takes nothing from the Board, so these series are written even while the store cannot be read.
void own_part(Out &o, const Figures &f) {
    o.family("orch_method_runs_total", "counter",
             "Method runs by this node's orchd that have ended, by method, resource type and exit "
             "(the exit status, \"timeout\" or \"signal\").");
    // The key is a tuple in the order method, type, exit; the names bound here depend on that
    // order.
    for (const auto &[key, n] : f.runs) {
        const auto &[method, type, exit] = key;
        o.sample("orch_method_runs_total", {{"method", method}, {"type", type}, {"exit", exit}},
                 (double)n);
    }
    o.family("orch_method_duration_seconds", "histogram",
             "How long the method runs of this node's orchd took, by method and resource type.");
    for (const auto &[key, h] : f.durations)
        o.histogram("orch_method_duration_seconds", {{"method", key.first}, {"type", key.second}},
                    h);
    // Without a lease even the header is left out, so the family does not show up as an empty
    // histogram.
    if (f.leased) {
        o.family("orch_lease_renewal_seconds", "histogram",
                 "How long this node's lease keepalives took to be answered (etcd).");
        o.histogram("orch_lease_renewal_seconds", {}, f.renewals);
    }
}

}  // namespace

// The early return in store_part ends only that part; own_part runs in either case.
std::string render_metrics(const Board &b, const Figures &f) {
    Out o;
    store_part(o, b);
    own_part(o, f);
    return o.take();
}

}  // namespace orchd
