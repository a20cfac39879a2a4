// /: the status page, one HTML document that fetches nothing else: its
// style and script are inline (under the response's nonce), the timeline
// is inline SVG drawn here.  Every text from the store goes through esc(),
// names included, whatever rules orchadm holds them to: the store may have
// been written by anything.  The script fetches / again every few seconds
// and swaps the board in, so the page stays current while it is open and
// shows the same without script, as of its load.
#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "names.h"
#include "orchd.h"
#include "orchd_http.h"
#include "rmx.h"

namespace orchd {

namespace {

// Used twice in render_page: as the script's interval in milliseconds and, divided by 1000, in the
// sentence about refreshing. Integer division makes 3000 read as 3 s, so keep it a multiple of
// 1000.
constexpr int kRefreshMs = 3000;

// Appends the parts from left to right and escapes nothing: store text has to pass through esc()
// first. Parts must be strings or C strings, which is why numbers go through std::to_string() or
// fixed().
template <typename... T>
void put(std::string &o, const T &...parts) {
    (o.append(parts), ...);
}

// Both kinds of quote are replaced too, so the result fits inside a quoted attribute as well as
// between tags. One pass over the input means that the ampersands of the entities it writes are
// not escaped again; calling it twice on a text would do that.
std::string esc(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Takes seconds since the epoch and writes local time. Zero or less stands for no time and gives a
// dash, which group_part relies on when it passes 0 for a status that is not set.
std::string clock_text(int64_t t) {
    time_t tt = (time_t)t;
    struct tm tm;
    char buf[32];
    if (t <= 0 || !localtime_r(&tt, &tm) ||
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "-";
    return buf;
}

// A CSS class for a state or status, from a fixed set: never a name.
const char *tone(const std::string &state) {
    if (state == "ONLINE" || state == "OK")
        return "good";
    if (state == "OFFLINE" || state == "UNKNOWN" || state == "UNMANAGED")
        return "idle";
    // rfind with position 0 can match only at the start, so this is a prefix test that covers
    // PENDING_ONLINE and PENDING_OFFLINE.
    if (state == "DEGRADED" || state == "ONLINE_NOT_MONITORED" || state.rfind("PENDING", 0) == 0 ||
        state == "STARTING" || state == "STOPPING")
        return "warn";
    // Whatever is not listed above ends here: the failed states and FAULTED, but also a name this
    // function does not know. A new harmless state must be added above or it shows in red.
    return "bad";
}

// The classes good, idle, warn and bad are the ones tone() returns. The colours of the legend's
// .sw and .dot rules repeat those in state_fill() and mark_of(), so a change there needs the same
// change here or the legend no longer matches the drawing.
const char kStyle[] = R"(
body{font:14px/1.4 sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.15em;margin:1.2em 0 .4em}
h3{font-size:1.05em;margin:1em 0 .3em}
table{border-collapse:collapse;margin:.3em 0}
th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left;vertical-align:top}
th{background:#eee}
.good{color:#176b1f;font-weight:bold}.idle{color:#666}.warn{color:#9a6700;font-weight:bold}
.bad{color:#b00020;font-weight:bold}
.group{background:#fff;border:1px solid #ddd;padding:.2em 1em 1em;margin:1em 0}
.meta{color:#555}.error{color:#b00020;font-weight:bold}
h4{font-size:1em;margin:.8em 0 .2em}
svg.timeline{background:#fff;border:1px solid #ddd;max-width:100%;height:auto}
.legend{color:#555;font-size:12px;margin:.2em 0 .5em}
.sw,.dot{display:inline-block;width:12px;height:10px;margin:0 3px 0 8px;vertical-align:middle}
.dot{border-radius:50%;width:10px}.dot.died{background:none;border:3px solid #c62828;width:6px;height:6px}
.sw.on{background:#43a047}.sw.pend{background:#fbc02d}.sw.err{background:#c62828}
.dot.rst{background:#1565c0}.dot.give{background:#6a1b9a}
.dot.probe{background:#ef6c00}.dot.meth{background:#ad1457}
table.events td{font-size:13px}table.events td:nth-child(-n+3){white-space:nowrap}tr.marked td{background:#fff3e0}
)";

// Ends in the middle of the setInterval call: render_page appends the interval and the closing
// parenthesis. A failed fetch or an answer that is not OK leaves the old board standing until the
// next turn. Only the element with id board is replaced; the script sits outside it, so its timer
// goes on and no second one starts.
const char kScript[] = R"(
setInterval(async () => {
  try {
    const r = await fetch('/', {cache: 'no-store'});
    if (!r.ok) return;
    const doc = new DOMParser().parseFromString(await r.text(), 'text/html');
    const fresh = doc.getElementById('board');
    if (fresh) document.getElementById('board').replaceWith(document.adoptNode(fresh));
  } catch (e) {}
}, )";

// Takes nanoseconds since the epoch, unlike clock_text, which takes seconds. The milliseconds are
// cut off, not rounded: 1234567890 ns is 1234 ms, and the remainder by 1000 gives .234.
std::string ns_text(int64_t ns) {
    time_t tt = (time_t)(ns / 1000000000);
    struct tm tm;
    char buf[48];
    if (ns <= 0 || !localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0)
        return "-";
    char ms[8];
    snprintf(ms, sizeof ms, ".%03d", (int)(ns / 1000000 % 1000));
    return std::string(buf) + ms;
}

// One decimal is a tenth of a drawing unit, fine enough for coordinates and short in the markup.
std::string fixed(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The fill of a lane while the group is in STATE there; null: none drawn.
const char *state_fill(const std::string &state) {
    // Null for OFFLINE, UNMANAGED or an unknown name lets the lane's grey background show through.
    if (state == "ONLINE")
        return "#43a047";
    if (state == "PENDING_ONLINE" || state == "PENDING_OFFLINE")
        return "#fbc02d";
    if (state == "ERROR_STOP_FAILED")
        return "#c62828";
    return nullptr;
}

// Events that the timeline marks, and how: a fixed set of shapes.
struct Mark {
    // Both point at string literals and go into the page without esc(), so they must never be set
    // from store text.
    const char *fill;
    const char *label;
};
// Returns whether the event is marked, and fills in m only then. The timeline uses both; the event
// table needs only the answer, to highlight the row. A probe event counts unless it says ONLINE,
// and a method event only with an answer that is neither empty nor ok.
bool mark_of(const orch::EventRec &ev, Mark *m) {
    if (ev.kind == orch::kEventAction) {
        *m = {"#c62828", "server died"};
    } else if (ev.kind == orch::kEventRestart) {
        *m = {"#1565c0", "restart"};
    } else if (ev.kind == orch::kEventGiveover) {
        *m = {"#6a1b9a", "give-over"};
    } else if (ev.kind == orch::kEventProbe && ev.what != "ONLINE") {
        *m = {"#ef6c00", "probe"};
    } else if (ev.kind == orch::kEventMethod && !ev.answer.empty() && ev.answer != "ok") {
        *m = {"#ad1457", "method failed"};
    } else {
        return false;
    }
    return true;
}

// Drawing units: the left 150 hold the node names and the right 20 are margin, so time is spread
// over 960 - 150 - 20 = 790. The 22 at the top leave room for the labels of the moves.
const int kWidth = 960, kLeft = 150, kRight = 20, kLane = 28, kTop = 22;

// Each group's last events: the nodes of its Nodelist as lanes, filled
// while the group was online (green), pending (yellow) or failed to stop
// (red) there, marks at its restarts, give-overs, the server's deaths and
// failed probes, a line where its placement or owner moved; then the
// events themselves, newest first.
void timeline_part(std::string &o, const BoardGroup &g, int64_t now_ns) {
    o += "<h4>Timeline</h4>\n";
    // Must come before front() is called below, which needs at least one event.
    if (g.events.empty()) {
        o += "<p class=\"meta\">no events of this group yet</p>\n";
        return;
    }
    // From a little before its first event (at least the last 10 s) to now.
    int64_t t1 = now_ns;
    // Takes the first element as the oldest event. The floor of 10 s also keeps the span above
    // zero, by which x() divides.
    int64_t t0 = std::min<int64_t>(g.events.front().time_ns, now_ns - 10 * 1000000000LL);
    // Adds a fiftieth of the window on the left, so the first mark does not sit on the edge: with
    // a first event 60 s ago the window starts 61.2 s ago.
    t0 -= (t1 - t0) / 50;
    double span = (double)(t1 - t0);
    // Maps t0 to 150 and t1 to 940. It captures t0 and span by reference, and both are final by
    // now.
    auto x = [&](int64_t t) {
        return kLeft + (double)(kWidth - kLeft - kRight) * (double)(t - t0) / span;
    };
    size_t lanes = g.nodelist.size();
    // The last 24 units are for the axis and its times. Two lanes give 22 + 56 + 24 = 102.
    int height = kTop + (int)lanes * kLane + 24;
    put(o, "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"",
        std::to_string(kWidth), "\" height=\"", std::to_string(height), "\" viewBox=\"0 0 ",
        std::to_string(kWidth), " ", std::to_string(height), "\" role=\"img\">\n");
    put(o, "<title>Timeline of group ", esc(g.name), "</title>\n");
    for (size_t i = 0; i < lanes; ++i) {
        int y = kTop + (int)i * kLane;
        const std::string &node = g.nodelist[i];
        // The background bar is drawn first, since SVG paints in document order and the coloured
        // segments must cover it. It is 20 high in a lane of 28, which leaves a gap of 4 above and
        // below.
        put(o, "<text x=\"4\" y=\"", std::to_string(y + 18), "\" font-size=\"13\">", esc(node),
            "</text>\n<rect x=\"", std::to_string(kLeft), "\" y=\"", std::to_string(y + 4),
            "\" width=\"", std::to_string(kWidth - kLeft - kRight), "\" height=\"",
            std::to_string(kLane - 8), "\" fill=\"#eeeeee\"/>\n");
        // The state before the first change of the window is what that
        // change came from; without one, the state now.
        std::string state;
        for (const orch::EventRec &ev : g.events)
            if (ev.kind == orch::kEventState && orch::iequals(ev.node, node)) {
                state = ev.from;
                break;
            }
        // Also reached when the first change has an empty from.
        if (state.empty())
            state = orch::rg_state_name(g.states[i].set ? g.states[i].value : RMX_RG_OFFLINE,
                                        kUnknownGroupState);
        int64_t since = t0;
        // Draws the stretch from since to until in the current state. Both state and since are
        // captured by reference, so the caller must draw first and update them afterwards.
        auto segment = [&](int64_t until) {
            const char *fill = state_fill(state);
            // The second test drops stretches of no length, as when two changes carry the same
            // time.
            if (!fill || until <= since)
                return;
            // A width of at least 1 keeps short states visible: in a window of about an hour, one
            // second would be only some 0.2 units wide.
            put(o, "<rect x=\"", fixed(x(since)), "\" y=\"", std::to_string(y + 4), "\" width=\"",
                fixed(std::max(1.0, x(until) - x(since))), "\" height=\"",
                std::to_string(kLane - 8), "\" fill=\"", fill, "\"><title>", esc(node), ": ",
                esc(state), " from ", ns_text(since), " to ", ns_text(until), "</title></rect>\n");
        };
        // With a change from OFFLINE to ONLINE at A and one to PENDING_OFFLINE at B, nothing is
        // drawn up to A, then green from A to B, and yellow from B on, which the call after the
        // loop draws.
        for (const orch::EventRec &ev : g.events)
            if (ev.kind == orch::kEventState && orch::iequals(ev.node, node)) {
                segment(ev.time_ns);
                state = ev.what;
                since = ev.time_ns;
            }
        // The last state has no later change to end it, so it is drawn up to the time of the
        // reading.
        segment(t1);
        // A second pass over the events, after the segments, so that the marks lie on top of the
        // bars.
        for (const orch::EventRec &ev : g.events) {
            Mark m;
            if (!orch::iequals(ev.node, node) || !mark_of(ev, &m))
                continue;
            // The server's death as a ring, so that the restart it brings at
            // the same moment still shows inside it.
            bool ring = ev.kind == orch::kEventAction;
            // The two literals end in different attributes, so the mark's colour lands in stroke
            // for the ring and in fill for the dot. Radius 10 against 6 leaves the dot visible
            // within the ring.
            put(o, "<circle cx=\"", fixed(x(ev.time_ns)), "\" cy=\"", std::to_string(y + kLane / 2),
                ring ? "\" r=\"10\" fill=\"none\" stroke-width=\"3\" stroke=\""
                     : "\" r=\"6\" stroke=\"#fff\" stroke-width=\"1.5\" fill=\"",
                m.fill, "\"><title>", m.label, ": ", esc(orch::event_line(ev)),
                "</title></circle>\n");
        }
    }
    // Moves: a line across the lanes where the placement or the owner
    // changed, with where to.
    int bottom = kTop + (int)lanes * kLane;
    for (const orch::EventRec &ev : g.events) {
        bool owner = ev.kind == orch::kEventOwner;
        if (!owner && ev.kind != orch::kEventPlacement)
            continue;
        std::string cx = fixed(x(ev.time_ns));
        const char *color = owner ? "#6a1b9a" : "#37474f";
        // An event that names no node, as when the group is placed nowhere, still gets a readable
        // label.
        std::string to = ev.what.empty() ? std::string("no node") : ev.what;
        // Drawn after the lanes so that the line crosses over them. To the right of 840 the label
        // is anchored at its end and runs leftwards, or it could leave the picture at 960.
        put(o, "<line x1=\"", cx, "\" y1=\"", std::to_string(kTop - 4), "\" x2=\"", cx, "\" y2=\"",
            std::to_string(bottom), "\" stroke=\"", color, "\" stroke-dasharray=\"4 3\"><title>",
            esc(orch::event_line(ev)), "</title></line>\n<text x=\"", cx, "\" y=\"",
            std::to_string(kTop - 8), "\" font-size=\"11\" text-anchor=\"",
            x(ev.time_ns) > kWidth - 120 ? "end" : "start", "\" fill=\"", color, "\">",
            owner ? "owner " : "placed on ", esc(to), "</text>\n");
    }
    // The axis: its two ends and a tick between.
    for (int i = 0; i <= 4; ++i) {
        // Five ticks at quarters of the window, at x 150, 347.5, 545, 742.5 and 940. The outer two
        // times are anchored inwards to stay within the plot.
        int64_t t = t0 + (int64_t)((double)(t1 - t0) * i / 4);
        std::string tx = fixed(x(t));
        put(o, "<line x1=\"", tx, "\" y1=\"", std::to_string(bottom), "\" x2=\"", tx, "\" y2=\"",
            std::to_string(bottom + 5), "\" stroke=\"#888\"/><text x=\"", tx, "\" y=\"",
            std::to_string(bottom + 18), "\" font-size=\"11\" text-anchor=\"",
            i == 0 ? "start" : (i == 4 ? "end" : "middle"), "\" fill=\"#555\">", ns_text(t),
            "</text>\n");
    }
    o += "</svg>\n<p class=\"legend\"><span class=\"sw on\"></span>online "
         "<span class=\"sw pend\"></span>pending <span class=\"sw err\"></span>stop failed "
         "<span class=\"dot died\"></span>server died <span class=\"dot rst\"></span>restart "
         "<span class=\"dot give\"></span>give-over <span class=\"dot probe\"></span>failed probe "
         "<span class=\"dot meth\"></span>failed method; dashed: placed or owned elsewhere</p>\n";

    o += "<table class=\"events\"><tr><th>time</th><th>node</th><th>resource</th><th>event</th>"
         "</tr>\n";
    // The test looks at i before lowering it, so the loop visits the last index down to 0 and
    // stops there, though size_t cannot go below zero.
    for (size_t i = g.events.size(); i-- > 0;) {
        const orch::EventRec &ev = g.events[i];
        Mark m;
        put(o, "<tr", mark_of(ev, &m) ? " class=\"marked\"" : "", "><td>", ns_text(ev.time_ns),
            "</td><td>", esc(ev.node), "</td><td>", esc(ev.resource), "</td><td>",
            esc(orch::event_text(ev)), "</td></tr>\n");
    }
    o += "</table>\n";
}

void nodes_part(std::string &o, const Board &b) {
    o += "<h2>Nodes</h2>\n<table><tr><th>node</th><th>id</th><th>in the cluster</th></tr>\n";
    // Each of the two literals closes the class attribute and brings the cell's text with it, so
    // colour and word cannot disagree.
    for (const BoardNode &n : b.nodes)
        put(o, "<tr><td>", esc(n.name), "</td><td>", std::to_string(n.id), "</td><td class=\"",
            n.member ? "good\">yes" : "bad\">no", "</td></tr>\n");
    o += "</table>\n";
}

void group_part(std::string &o, const BoardGroup &g, int64_t now_ns) {
    put(o, "<section class=\"group\"><h3>Group ", esc(g.name), "</h3>\n<p class=\"meta\">");
    if (g.placement.node.empty())
        o += "placed on no node";
    else
        put(o, "placed on ", esc(g.placement.node));
    // The owner is added only when there is one; no owner is not the same as no placement, which
    // gets words of its own above.
    if (!g.owner.empty())
        put(o, "; owned by ", esc(g.owner));
    o += "</p>\n<table><tr><th>node</th><th>group state</th></tr>\n";
    for (size_t i = 0; i < g.nodelist.size(); ++i) {
        std::string st = orch::rg_state_name(g.states[i].set ? g.states[i].value : RMX_RG_OFFLINE,
                                             kUnknownGroupState);
        // The class needs no esc() because tone() returns one of four literals, but the name
        // itself is escaped.
        put(o, "<tr><td>", esc(g.nodelist[i]), "</td><td class=\"", tone(st), "\">", esc(st),
            "</td></tr>\n");
    }
    o += "</table>\n<table><tr><th>resource</th><th>type</th><th>node</th><th>state</th>"
         "<th>status</th><th>message</th><th>since</th></tr>\n";
    for (const BoardResource &r : g.resources)
        for (const BoardCell &c : r.cells) {
            // A cell with nothing set shows OFFLINE, UNKNOWN and a dash for the time, both names
            // in the idle tone, so a resource that has not reported does not look failed.
            std::string st = orch::rs_state_name(c.state.set ? c.state.value : RMX_RS_OFFLINE);
            std::string status =
                orch::status_name(c.status.set ? c.status.status : RMX_STATUS_UNKNOWN);
            put(o, "<tr><td>", esc(r.name), "</td><td>", esc(r.type), "</td><td>", esc(c.node),
                "</td><td class=\"", tone(st), "\">", esc(st), "</td><td class=\"", tone(status),
                "\">", esc(status), "</td><td>", esc(c.status.message), "</td><td>",
                clock_text(c.status.set ? c.status.time : 0), "</td></tr>\n");
        }
    o += "</table>\n";
    // The timeline ends at the time of the board's reading, not at the time of drawing, so that it
    // agrees with the tables above it.
    timeline_part(o, g, now_ns);
    o += "</section>\n";
}

}  // namespace

// The nonce is written without escaping and must already be fit for a quoted attribute. It has to
// be the one the response's policy announces, or the browser refuses the style and the script.
std::string render_page(const Board &b, const std::string &node, const std::string &nonce) {
    std::string o = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    put(o, "<title>Cluster ", esc(b.cluster), " - orchd on ", esc(node), "</title>\n");
    // The board's element opens here and closes just before the script. What has to change on a
    // refresh belongs inside it; the title and the style stay as first loaded.
    put(o, "<style nonce=\"", nonce, "\">", kStyle, "</style></head><body>\n<div id=\"board\">\n");
    put(o, "<h1>Cluster ", esc(b.cluster), "</h1>\n<p class=\"meta\">as the orchd of node ",
        esc(node), " read it at ", clock_text(b.read_at));
    if (b.ok)
        put(o, " (configuration generation ", std::to_string(b.generation), ")");
    put(o, "; read-only, refreshed every ", std::to_string(kRefreshMs / 1000), " s</p>\n");
    // The error takes the place of the nodes and groups but stays inside the board, so an open
    // page recovers by itself once a later reading succeeds.
    if (!b.ok) {
        put(o, "<p class=\"error\">", esc(b.error), "</p>\n");
    } else {
        nodes_part(o, b);
        o += "<h2>Groups</h2>\n";
        if (b.groups.empty())
            o += "<p class=\"meta\">no resource group</p>\n";
        for (const BoardGroup &g : b.groups)
            group_part(o, g, b.read_ns);
    }
    // Completes the call that kScript left open, giving "}, 3000);" at the end of the script.
    put(o, "</div>\n<script nonce=\"", nonce, "\">", kScript, std::to_string(kRefreshMs),
        ");\n</script>\n</body></html>\n");
    return o;
}

}  // namespace orchd
