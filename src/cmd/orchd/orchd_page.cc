// /: the status page, one HTML document that fetches nothing else: its
// style and script are inline (under the response's nonce), the timeline
// is inline SVG drawn here.  Every text from the store goes through esc(),
// names included, whatever rules orchadm holds them to: the store may have
// been written by anything.  The script fetches / again every few seconds
// and swaps the board in, so the page stays current while it is open and
// shows the same without script, as of its load.
#include <stdio.h>
#include <time.h>

#include "orchd_http.h"
#include "rmx.h"

namespace orchd {

namespace {

constexpr int kRefreshMs = 3000;

template <typename... T>
void put(std::string &o, const T &...parts) {
    (o.append(parts), ...);
}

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
    if (state == "DEGRADED" || state == "ONLINE_NOT_MONITORED" || state.rfind("PENDING", 0) == 0 ||
        state == "STARTING" || state == "STOPPING")
        return "warn";
    return "bad";
}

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
)";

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

// Each group's last events, drawn as a timeline (filled in with events).
void timeline_part(std::string &, const BoardGroup &) {}

void nodes_part(std::string &o, const Board &b) {
    o += "<h2>Nodes</h2>\n<table><tr><th>node</th><th>id</th><th>in the cluster</th></tr>\n";
    for (const BoardNode &n : b.nodes)
        put(o, "<tr><td>", esc(n.name), "</td><td>", std::to_string(n.id), "</td><td class=\"",
            n.member ? "good\">yes" : "bad\">no", "</td></tr>\n");
    o += "</table>\n";
}

void group_part(std::string &o, const BoardGroup &g) {
    put(o, "<section class=\"group\"><h3>Group ", esc(g.name), "</h3>\n<p class=\"meta\">");
    if (g.placement.node.empty())
        o += "placed on no node";
    else
        put(o, "placed on ", esc(g.placement.node));
    if (!g.owner.empty())
        put(o, "; owned by ", esc(g.owner));
    o += "</p>\n<table><tr><th>node</th><th>group state</th></tr>\n";
    for (size_t i = 0; i < g.nodelist.size(); ++i) {
        std::string st = rg_state_name(g.states[i].set ? g.states[i].value : RMX_RG_OFFLINE);
        put(o, "<tr><td>", esc(g.nodelist[i]), "</td><td class=\"", tone(st), "\">", esc(st),
            "</td></tr>\n");
    }
    o += "</table>\n<table><tr><th>resource</th><th>type</th><th>node</th><th>state</th>"
         "<th>status</th><th>message</th><th>since</th></tr>\n";
    for (const BoardResource &r : g.resources)
        for (const BoardCell &c : r.cells) {
            std::string st = rs_state_name(c.state.set ? c.state.value : RMX_RS_OFFLINE);
            std::string status = status_name(c.status.set ? c.status.status : RMX_STATUS_UNKNOWN);
            put(o, "<tr><td>", esc(r.name), "</td><td>", esc(r.type), "</td><td>", esc(c.node),
                "</td><td class=\"", tone(st), "\">", esc(st), "</td><td class=\"", tone(status),
                "\">", esc(status), "</td><td>", esc(c.status.message), "</td><td>",
                clock_text(c.status.set ? c.status.time : 0), "</td></tr>\n");
        }
    o += "</table>\n";
    timeline_part(o, g);
    o += "</section>\n";
}

}  // namespace

std::string render_page(const Board &b, const std::string &node, const std::string &nonce) {
    std::string o = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    put(o, "<title>Cluster ", esc(b.cluster), " - orchd on ", esc(node), "</title>\n");
    put(o, "<style nonce=\"", nonce, "\">", kStyle, "</style></head><body>\n<div id=\"board\">\n");
    put(o, "<h1>Cluster ", esc(b.cluster), "</h1>\n<p class=\"meta\">as the orchd of node ",
        esc(node), " read it at ", clock_text(b.read_at));
    if (b.ok)
        put(o, " (configuration generation ", std::to_string(b.generation), ")");
    put(o, "; read-only, refreshed every ", std::to_string(kRefreshMs / 1000), " s</p>\n");
    if (!b.ok) {
        put(o, "<p class=\"error\">", esc(b.error), "</p>\n");
    } else {
        nodes_part(o, b);
        o += "<h2>Groups</h2>\n";
        if (b.groups.empty())
            o += "<p class=\"meta\">no resource group</p>\n";
        for (const BoardGroup &g : b.groups)
            group_part(o, g);
    }
    put(o, "</div>\n<script nonce=\"", nonce, "\">", kScript, std::to_string(kRefreshMs),
        ");\n</script>\n</body></html>\n");
    return o;
}

}  // namespace orchd
