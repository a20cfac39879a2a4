// orchadm events: the decision trace of the cluster, one line per event,
// once or followed.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string_view>

#include "orchadm.h"
#include "rmx.h"

namespace orchadm {

namespace {

// Turns the store's event records into text or JSON lines and, with --follow, polls for more until
// a signal sets g_stop. cmd_events takes its own flags out of the arguments, leaves the rest to
// the shared parser, and fills one EventQuery that serves both the first listing and the later
// polls. The listing has to come first, because the seq of its last event is where polling starts.
// g_stop is the one thing shared with the signal handler, hence its type.
volatile sig_atomic_t g_stop = 0;

// Sets the flag and nothing more, since little else is allowed in a signal handler; the polling
// loop does the leaving.
void on_stop(int) {
    g_stop = 1;
}

// The time of --since in nanoseconds since the epoch: a relative form (N
// followed by s, m, h or d: that long ago) or a local date and time
// (YYYY-MM-DD, optionally with [T ]HH:MM[:SS[.fff]]).
bool parse_since(const std::string &text, int64_t now_ns, int64_t *out) {
    // An option written as --since= with nothing after it arrives here as an empty string.
    if (text.empty())
        return false;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // The relative form is one to nine digits and exactly one more character: 10m has digits 2 and
    // size 3, and gives now less 10 * 60 seconds. The limit of nine keeps stoll from throwing. A
    // date such as 2024-05-01 has more than one character after its first digits and goes on to
    // the forms below.
    if (digits > 0 && digits < 10 && digits + 1 == text.size()) {
        int64_t n = std::stoll(text.substr(0, digits));
        int64_t unit = 0;
        switch (text[digits]) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                return false;
        }
        *out = now_ns - n * unit * 1000000000LL;
        return true;
    }
    static const char *const forms[] = {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M",
                                        "%Y-%m-%d %H:%M", "%Y-%m-%d"};
    // A form counts only when it uses up the whole text, apart from a fraction. For "2024-05-01
    // 12:30" the first three forms fail in strptime and the fourth matches.
    for (const char *form : forms) {
        struct tm tm;
        // strptime sets just the fields its form names, and a form that failed may have set some;
        // zeroing makes a bare date mean midnight.
        memset(&tm, 0, sizeof tm);
        const char *end = strptime(text.c_str(), form, &tm);
        if (!end)
            continue;
        int64_t frac_ns = 0;
        // The scale starts at tenths of a second: .25 adds 2 * 100000000 and 5 * 10000000, which
        // is 250000000 ns. After the ninth digit it is 0, so further digits are accepted but add
        // nothing.
        if (*end == '.') {
            int64_t scale = 100000000;
            ++end;
            if (*end < '0' || *end > '9')
                continue;
            for (; *end >= '0' && *end <= '9'; ++end, scale /= 10)
                frac_ns += (*end - '0') * scale;
        }
        if (*end != '\0')
            continue;
        // With -1 mktime works out whether daylight saving time applies on that date; the 0 from
        // memset would say that it does not.
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t == (time_t)-1)
            continue;
        *out = (int64_t)t * 1000000000LL + frac_ns;
        return true;
    }
    return false;
}

// Local time with its offset, such as 2024-05-01T12:30:05.250+0200. Milliseconds are cut off, not
// rounded, and the result is empty when localtime_r fails.
std::string iso_time(int64_t ns) {
    time_t secs = (time_t)(ns / 1000000000);
    struct tm tm;
    char buf[64] = "";
    if (localtime_r(&secs, &tm)) {
        char zone[16];
        strftime(zone, sizeof zone, "%z", &tm);
        snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (int)((ns % 1000000000) / 1000000), zone);
    }
    return buf;
}

ordered_json event_json(const orch::EventRec &e) {
    ordered_json j = {{"seq", e.seq},         {"time", iso_time(e.time_ns)},
                      {"time_ns", e.time_ns}, {"node", e.node},
                      {"group", e.group},     {"resource", e.resource},
                      {"kind", e.kind},       {"what", e.what},
                      {"from", e.from},       {"why", e.why},
                      {"by", e.by},           {"answer", e.answer}};
    const std::pair<const char *, int64_t> nums[] = {{"score", e.score},
                                                     {"response_ms", e.response_ms},
                                                     {"exit_status", e.exit_status},
                                                     {"duration_ms", e.duration_ms},
                                                     {"failures", e.failures},
                                                     {"window_sum", e.window_sum},
                                                     {"retry_count", e.retry_count},
                                                     {"retry_interval", e.retry_interval}};
    // An unset number becomes null, so its key is always present and a reader never meets the
    // marker value.
    for (const auto &[name, v] : nums)
        j[name] = v == orch::kEventUnset ? ordered_json(nullptr) : ordered_json(v);
    j["text"] = orch::event_text(e);
    return j;
}

void print_events(const std::vector<orch::EventRec> &v, bool json) {
    for (const orch::EventRec &e : v) {
        if (json)
            fputs((event_json(e).dump() + "\n").c_str(), stdout);
        else
            fputs((orch::event_line(e) + "\n").c_str(), stdout);
    }
    // Output to a pipe is buffered in full; without the flush a reader of --follow would see
    // events late.
    fflush(stdout);
}

}  // namespace

void cmd_events(int argc, char **argv) {
    const char *usage =
        "orchadm events [GROUP] [--since TIME] [--follow] [--json]\n"
        "Lists the events of every group, or of GROUP: the methods run, the\n"
        "changes of state and placement, the fault monitors' reports, with who\n"
        "asked.\n"
        "  --since TIME  only those since TIME: a local date and time\n"
        "                (YYYY-MM-DD[ HH:MM[:SS]]) or a time ago (10m: s, m, h or d)\n"
        "  --follow      then the new ones as they come, until interrupted\n"
        "  --json        one JSON object per line\n";
    // --follow and --since are this command's own: taken out before the parse.
    bool follow = false;
    const char *since = nullptr;
    std::vector<char *> rest;
    // Word 0 is passed on untouched, and a repeated --since replaces the earlier one. Both rest
    // and since point into argv.
    for (int i = 0; i < argc; ++i) {
        std::string_view w = argv[i];
        if (i > 0 && w == "--follow") {
            follow = true;
        } else if (i > 0 && w == "--since") {
            if (i + 1 >= argc)
                throw Usage(std::string("--since needs a time; usage: ") + synopsis(usage));
            since = argv[++i];
        } else if (i > 0 && w.rfind("--since=", 0) == 0) {
            since = argv[i] + 8;
        } else {
            rest.push_back(argv[i]);
        }
    }
    Args a = parse_args_upto_one(rest, usage);
    orch::EventQuery q;
    if (!a.pos.empty())
        q.group = a.pos[0];
    // A relative time is resolved once, here, so the polls of --follow keep the same lower bound.
    if (since && !parse_since(since, orch::now_ns(), &q.since_ns))
        throw Usage("--since " + quoted_name(since) +
                    ": not a time (YYYY-MM-DD[ HH:MM[:SS]] or N followed by s, m, h or d)");
    std::string where = store_path(a);
    auto store = open_store_at(where, Store::Mode::Existing);
    if (!q.group.empty()) {
        // Events outlive their group; a name that was never one is a typo.
        auto s = snapshot(*store);
        orch::GroupRec g;
        std::vector<orch::EventRec> any;
        int rc = s->group(q.group, &g);
        if (rc == RMX_ERR_RG) {
            orch::EventQuery probe{q.group, 0, 0, 1};
            check(s->events(probe, &any));
            if (any.empty())
                throw Failure("no resource group " + quoted_name(q.group) +
                              " and no events of one");
        } else {
            check(rc);
        }
    }
    std::vector<orch::EventRec> v;
    check(store->events(q, &v));
    print_events(v, a.json);
    if (!follow)
        return;
    // Installed only for --follow, and after the first listing, so a signal during the listing
    // does not go through on_stop.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    q.since_seq = v.empty() ? 0 : v.back().seq;
    // Polled: the trace is outside the store's change watch, so that no
    // orchd is woken by it; half a second is soon enough for a reader.
    while (!g_stop) {
        struct timespec nap = {0, 500 * 1000000L};
        nanosleep(&nap, nullptr);
        // A signal cuts nanosleep short; this test then leaves without reading the store once
        // more.
        if (g_stop)
            break;
        std::vector<orch::EventRec> more;
        int rc = store->events(q, &more);
        if (rc == RMX_ERR_BUSY)
            continue;  // the store is busy for a moment: the next poll reads it
        check(rc);
        print_events(more, a.json);
        // An empty batch has no back(), and the position already reached must stay.
        if (!more.empty())
            q.since_seq = more.back().seq;
    }
}

}  // namespace orchadm
