// orchd's status listener (ORCH_HTTP) on a real orchd: the metrics as
// Prometheus's text format has them, read back by Debian's real prometheus;
// the page's escaping; and clients that misbehave while orchd goes on.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "http_client.h"
#include "orchd_fixture.h"
#include "rmx.h"

namespace orchdtest {
namespace {

namespace fs = std::filesystem;
using orchtest::http_exchange;
using orchtest::http_get;

// A parse of the text exposition format 0.0.4 that holds it to its rules:
// every sample's family has its one TYPE before it, a family's lines are
// together, labels are quoted and escaped as the format says, values are
// numbers, and a histogram's buckets climb to +Inf, which is its count.
// The samples, as "name{label="value",...}" (labels as written) -> value.
struct Exposition {
    std::map<std::string, double> samples;
    std::vector<std::string> errors;

    // A missing series reads as -1, so a test can assert absence with EXPECT_EQ(-1, ...), and a
    // poll for a wanted value simply goes on until the series appears.
    double at(const std::string &key) const {
        auto it = samples.find(key);
        return it == samples.end() ? -1 : it->second;
    }
};

// Reads the text line by line and collects faults in errors instead of stopping at the first, so
// one failing test shows them together. Whether histogram buckets climb is judged after the last
// line, once a series' buckets and its _count have both been seen.
Exposition parse_exposition(const std::string &text) {
    Exposition e;
    static const std::regex type_re(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    static const std::regex help_re(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
    // Group 1 is the name, 3 the labels without their braces and 4 the value. The value may hold
    // no space and the whole line must match, so a sample with a trailing timestamp or an empty
    // line is reported as "not a sample".
    static const std::regex sample_re(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\})? ([^ ]+))");
    std::map<std::string, std::string> types;
    // Families whose block has ended because another TYPE line followed. With TYPE a, TYPE b and
    // then a sample of a, the sample's family is in here and is reported as standing apart.
    std::set<std::string> closed;
    std::string current;
    // Histogram checks: per series without "le", the cumulative counts.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;
    std::map<std::string, double> counts;
    size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without its line feed is reported and not parsed, so its sample is missing
        // from the result too.
        if (nl == std::string::npos) {
            e.errors.push_back("the last line has no line feed");
            break;
        }
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineno;
        std::smatch m;
        // Captures by reference, so it reports the line and number of the current round; it has to
        // be made after both are set.
        auto err = [&](const std::string &what) {
            e.errors.push_back("line " + std::to_string(lineno) + ": " + what + ": " + line);
        };
        if (std::regex_match(line, m, type_re)) {
            std::string name = m[1];
            if (types.count(name))
                err("a second TYPE");
            types[name] = m[2];
            // A new TYPE line ends the block of the family before it. The first one has no
            // predecessor, hence the test for an empty current.
            if (!current.empty())
                closed.insert(current);
            current = name;
            continue;
        }
        if (std::regex_match(line, m, help_re))
            continue;
        if (!std::regex_match(line, m, sample_re)) {
            err("not a sample");
            continue;
        }
        std::string name = m[1], labels = m[3], value = m[4];
        std::string family = name;
        // A histogram's samples carry a suffix that its TYPE line lacks:
        // orch_method_duration_seconds_count belongs to orch_method_duration_seconds. The suffix
        // is dropped only if the shorter name was declared a histogram, so a counter that happens
        // to end in _count stays its own family. The std::min keeps the length from wrapping below
        // zero for names shorter than the suffix.
        for (const char *suffix : {"_bucket", "_sum", "_count"}) {
            std::string base = name.substr(0, name.size() - std::min(name.size(), strlen(suffix)));
            if (name.size() > strlen(suffix) &&
                name.compare(base.size(), std::string::npos, suffix) == 0 && types.count(base) &&
                types[base] == "histogram")
                family = base;
        }
        if (!types.count(family))
            err("no TYPE before it");
        // Being the current family is required as well as not being closed, so a sample without
        // any TYPE gets this error besides the one above.
        if (closed.count(family) || family != current)
            err("apart from its family's other lines");
        char *end = nullptr;
        // strtod must use up the whole value, or the rest of it makes the value no number. The
        // infinity that bucket bounds and values write as "+Inf" is set by hand.
        double v = strtod(value.c_str(), &end);
        if (value == "+Inf")
            v = INFINITY;
        else if (*end != '\0')
            err("a value that is no number");
        e.samples[name + (labels.empty() ? "" : "{" + labels + "}")] = v;
        // The names differ just for the _bucket, _sum and _count samples of a declared histogram,
        // so what follows runs for histograms alone.
        if (family != name) {
            // Takes out le together with the comma before it, so that a bucket and its count share
            // one key: method="START",le="0.5" becomes method="START", which is how the _count
            // sample writes its labels.
            static const std::regex le_re(R"((,?)le="([^"]*)\")");
            std::smatch lm;
            std::string series = labels;
            double le = 0;
            if (std::regex_search(labels, lm, le_re)) {
                le = lm[2] == "+Inf" ? INFINITY : strtod(lm[2].str().c_str(), nullptr);
                series = std::regex_replace(labels, le_re, "");
            }
            if (name == family + "_bucket")
                buckets[family + "{" + series + "}"].push_back({le, v});
            if (name == family + "_count")
                counts[family + "{" + series + "}"] = v;
        }
    }
    // Buckets are compared in the order they were written. Bounds must rise strictly, while the
    // cumulative counts may stay level: bounds 0.1, 0.5, +Inf with counts 1, 1, 4 pass if the
    // series' _count is 4.
    for (const auto &[series, bs] : buckets) {
        for (size_t i = 1; i < bs.size(); ++i)
            if (bs[i].first <= bs[i - 1].first || bs[i].second < bs[i - 1].second)
                e.errors.push_back(series + ": buckets that do not climb");
        // The order of these tests matters: back() needs a bucket to exist, and counts[series]
        // would insert a zero for a series that has no _count.
        if (bs.empty() || !std::isinf(bs.back().first) || !counts.count(series) ||
            counts[series] != bs.back().second)
            e.errors.push_back(series + ": no +Inf bucket equal to its count");
    }
    return e;
}

// One node with group g (db, app of T.test) and the listener on a port of
// its own choosing.
class Http : public Cluster {
   protected:
    // Fixed to SQLite whatever ORCHTEST_STORE says, as the tests here count on a store without a
    // lease; HttpOnEtcd overrides it again.
    Backend backend() const override { return Backend::Sqlite; }

    // Builds the cluster but starts no orchd, so that a test can first write to the store or pick
    // the daemon's environment, and then call start_listening().
    void SetUp() override {
        me = local_node();
        make_cluster({me});
        ok(me, {"group", "create", "g"});
        ok(me, {"resource", "create", "db", "-g", "g", "-t", "T.test"});
        ok(me, {"resource", "create", "app", "-g", "g", "-t", "T.test"});
    }

    // Starts orchd with ORCH_HTTP=127.0.0.1:0 and learns its port.
    void start_listening() {
        // Port 0 lets the kernel pick a free port, so the number has to be read from orchd's log.
        // A failed ASSERT here leaves this helper alone and not the test, which is why the tests
        // call it inside ASSERT_NO_FATAL_FAILURE.
        Orchd &o = start(me, {"ORCH_HTTP=127.0.0.1:0"});
        ASSERT_TRUE(eventually([&] { return orchtest::listener_port(o.log()) > 0; }, 10000))
            << o.log();
        port = orchtest::listener_port(o.log());
    }

    // Each scrape also checks the answer's status, its content type and the whole text format, so
    // a test that calls this for one number covers the format as well. The checks are EXPECTs
    // because gtest's fatal ASSERTs cannot be used in a function that returns a value.
    Exposition metrics() {
        orchtest::HttpAnswer a = http_get(port, "/metrics");
        EXPECT_EQ(200, a.status) << a.head;
        EXPECT_NE(std::string::npos,
                  a.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"))
            << a.head;
        Exposition e = parse_exposition(a.body);
        EXPECT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors) << "\n" << a.body;
        return e;
    }

    // Samples are looked up by their literal text, so LABELS must name the labels in the very
    // order in which the listener writes them.
    std::string key(const std::string &name, const std::string &labels) {
        return name + "{" + labels + "}";
    }

    Node me;
    // Stays 0 until start_listening() has found the port in the log.
    int port = 0;
};

// First an orchd without ORCH_HTTP must log no listener and end with status 0. Then each malformed
// setting must keep orchd from becoming ready and leave a message that names the offending part.
TEST_F(Http, OffUnlessAskedForAndABadSettingStopsOrchd) {
    Orchd &plain = start(me);
    EXPECT_EQ(0, orchtest::listener_port(plain.log())) << plain.log();
    EXPECT_EQ(0, plain.terminate());

    struct {
        const char *setting, *says;
    } bad[] = {
        {"127.0.0.1:70000", "\"70000\" is no port"},
        {"localhost:9464", "\"localhost\" is no numeric IPv4 address"},
        {"[::1]9464", "an IPv6 address is written [ADDR]:PORT"},
        {"9464x", "\"9464x\" is no port"},
    };
    for (const auto &c : bad) {
        // Made directly and not through start(), because this orchd is expected never to be ready;
        // its destructor ends it at the close of each round.
        Orchd o(me, store(), {std::string("ORCH_HTTP=") + c.setting});
        EXPECT_FALSE(o.ready()) << c.setting;
        EXPECT_NE(std::string::npos, o.log().find(c.says)) << c.setting << "\n" << o.log();
        // The log is removed between rounds, so that a later round's search cannot meet the text
        // of an earlier one.
        fs::remove(me.dir + "/orchd.log");
    }
}

// Compares a scrape from before any method ran with one taken after a failed and a successful
// online. The counters keep growing over both attempts, so the expected numbers are sums over the
// whole test.
TEST_F(Http, MetricsFollowTheClusterAndTheMethodsRun) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    std::string host = "node=\"" + me.name + "\"";
    Exposition before = metrics();
    EXPECT_EQ(1, before.at("orch_store_up"));
    EXPECT_EQ(1, before.at(key("orch_node_member", host)));
    EXPECT_EQ((double)RMX_RG_OFFLINE, before.at(key("orch_group_state", "group=\"g\"," + host)));
    // A counter has no series until a method has run with that type and exit status, so this is
    // absence and not zero.
    EXPECT_EQ(-1, before.at(key("orch_method_runs_total",
                                "method=\"START\",type=\"T.test\",exit=\"0\"")));

    // A START of app that fails: the group is cleaned up and stays offline
    // here (no other node), db's START and STOP ran, app's START failed.
    set_ctl(me, "tt_start", "app", "fail");
    // Run with adm() and not ok(), since app's START is made to fail and the command's outcome is
    // not what is tested.
    adm(me, {"group", "online", "g"});
    ASSERT_TRUE(eventually([&] { return group_state("g", me) == RMX_RG_OFFLINE; }));
    // The control file has to go before the next online, or the script would fail app's START
    // again.
    clear_ctl(me, "tt_start", "app", "fail");
    ok(me, {"resource", "clear", "app"});
    ok(me, {"group", "online", "g", "-n", me.name});
    ASSERT_EQ(RMX_RG_ONLINE, group_state("g", me));

    Exposition e;
    // The board is read at most once a second.
    ASSERT_TRUE(eventually(
        [&] {
            // The scrape is kept in the outer e, so the checks below read the same answer that
            // showed the group online and not a later one.
            e = metrics();
            return e.at(key("orch_group_state", "group=\"g\"," + host)) == (double)RMX_RG_ONLINE;
        },
        5000));
    EXPECT_EQ(1, e.at(key("orch_group_placed", "group=\"g\"," + host)));
    for (const char *r : {"db", "app"})
        EXPECT_EQ((double)RMX_RS_ONLINE,
                  e.at(key("orch_resource_state",
                           "group=\"g\",resource=\"" + std::string(r) + "\"," + host)))
            << r;
    // Three successes: db in the failed attempt, then db and app in the second one. With app's one
    // failure, counted under exit="1", that makes the 4 runs in the duration histogram, which has
    // no exit label.
    EXPECT_EQ(3,
              e.at(key("orch_method_runs_total", "method=\"START\",type=\"T.test\",exit=\"0\"")));
    EXPECT_EQ(1,
              e.at(key("orch_method_runs_total", "method=\"START\",type=\"T.test\",exit=\"1\"")));
    EXPECT_EQ(4,
              e.at(key("orch_method_duration_seconds_count", "method=\"START\",type=\"T.test\"")));
    EXPECT_GT(e.at(key("orch_method_duration_seconds_sum", "method=\"START\",type=\"T.test\"")), 0);
    // No lease on SQLite: no renewals to tell of.
    EXPECT_EQ(-1, e.at("orch_lease_renewal_seconds_count"));
}

// What the fault monitor keeps in the store about db, as the agent's
// programs write it, comes out as counters by score, by who and by answer,
// and the probes' mean response time in seconds.
TEST_F(Http, TheFaultMonitorsFiguresBecomeSeries) {
    {
        // The inner block closes this handle on the store before orchd is started on it.
        std::unique_ptr<orch::Store> s;
        ASSERT_EQ(0, orch::Store::open(store(), orch::Store::Mode::Existing, &s));
        // The two probe failure rows share a counter name but not a key, and must come out as two
        // series, 2 under score="100" and 1 under score="50", not as a sum of 3.
        struct {
            const char *name, *key;
            int64_t delta;
        } adds[] = {
            {orch::kCounterProbeFailures, "100", 2},
            {orch::kCounterProbeFailures, "50", 1},
            {orch::kCounterRestarts, orch::kByFaultMonitor, 1},
            {orch::kCounterRestartRequests, "granted", 1},
            {orch::kCounterGiveoverRequests, "refused", 3},
        };
        for (const auto &a : adds)
            ASSERT_EQ(0, s->add_counter("db", me.name, a.name, a.key, a.delta)) << a.name;
        orch::ProbeHistoryRec p;
        p.resource = "db";
        p.node = me.name;
        p.failures = 2;
        // Stored in microseconds and served in seconds: 2500 becomes the 0.0025 expected below.
        p.mean_response_us = 2500;
        ASSERT_EQ(0, s->set_probe_history(p));
    }
    ASSERT_NO_FATAL_FAILURE(start_listening());
    Exposition e = metrics();
    std::string db = "group=\"g\",resource=\"db\",node=\"" + me.name + "\"";
    struct {
        std::string series;
        double value;
    } want[] = {
        {"orch_probe_failures_total{" + db + ",score=\"100\"}", 2},
        {"orch_probe_failures_total{" + db + ",score=\"50\"}", 1},
        {"orch_restarts_total{" + db + ",by=\"fault monitor\"}", 1},
        {"orch_restart_requests_total{" + db + ",answer=\"granted\"}", 1},
        {"orch_giveover_requests_total{" + db + ",answer=\"refused\"}", 3},
        {"orch_probe_response_seconds{" + db + "}", 0.0025},
        {"orch_probe_window_failures{" + db + "}", 2},
    };
    // The doubles are compared exactly, so the listener must print 0.0025 in a form that strtod
    // reads back as the same number.
    for (const auto &w : want)
        EXPECT_EQ(w.value, e.at(w.series)) << w.series;
}

// Puts markup, quotes and a backslash into a node name, a group name and a status message, and
// checks that the page and the metrics each escape them by their own rules.
TEST_F(Http, ThePageAndTheLabelsEscapeEveryName) {
    // Names that orchadm would refuse, written to the store directly: the
    // listener must not trust that nothing else writes it.
    const std::string node = "n<i>&\"'\\", group = "g<script>alert(1)</script>",
                      msg = "<b>bold</b> & \"quoted\" 'too'";
    {
        std::unique_ptr<orch::Store> s;
        ASSERT_EQ(0, orch::Store::open(store(), orch::Store::Mode::Existing, &s));
        orch::Change c;
        orch::NodeRec n;
        n.id = 7;
        n.name = node;
        c.ops.push_back(orch::PutNode{n, true});
        orch::GroupRec g;
        g.name = group;
        // The group lists the odd node along with the real one, so that both names belong to one
        // group.
        g.props["Nodelist"] = orch::Value::list({me.name, node});
        c.ops.push_back(orch::PutGroup{g, true});
        ASSERT_EQ(0, s->apply(c, nullptr)) << orch::store_error();
        ASSERT_EQ(0, s->set_resource_status("db", me.name, RMX_STATUS_DEGRADED, msg, orch::now()));
    }
    ASSERT_NO_FATAL_FAILURE(start_listening());
    orchtest::HttpAnswer page = http_get(port, "/");
    ASSERT_EQ(200, page.status) << page.head;
    // The raw strings must be nowhere in the page, and their escaped forms must be there. Looking
    // for the escaped forms alone would miss a second place that prints the name unescaped.
    for (const std::string &raw : {node, group, msg})
        EXPECT_EQ(std::string::npos, page.body.find(raw)) << raw;
    for (const char *escaped :
         {"n&lt;i&gt;&amp;&quot;&#39;\\", "g&lt;script&gt;alert(1)&lt;/script&gt;",
          "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; &#39;too&#39;"})
        EXPECT_NE(std::string::npos, page.body.find(escaped)) << escaped << "\n" << page.body;
    // The one script of the page is its own, under the response's nonce.
    std::smatch m;
    // The nonce is taken from the response header and must be the one in the page's script tag,
    // since a browser that enforces the policy runs no inline script with another.
    ASSERT_TRUE(std::regex_search(page.head, m,
                                  std::regex("Content-Security-Policy: default-src 'none'; "
                                             "script-src 'nonce-([0-9a-f]{32})'")))
        << page.head;
    EXPECT_NE(std::string::npos, page.body.find("<script nonce=\"" + m[1].str() + "\">"));
    size_t scripts = 0;
    // Stepping at by one after a hit keeps find from returning the same place forever. The group's
    // name does not count, as its bracket is served as &lt;.
    for (size_t at = 0; (at = page.body.find("<script", at)) != std::string::npos; ++at)
        ++scripts;
    EXPECT_EQ(1u, scripts);

    Exposition e = metrics();
    // In a label just the quote and the backslash are escaped, while <, & and ' stay as they are;
    // HTML does the opposite with the backslash. The value is 0 because the node is recorded in
    // the store but no orchd runs there.
    EXPECT_EQ(0, e.at("orch_node_member{node=\"n<i>&\\\"'\\\\\"}"));
    EXPECT_EQ((double)RMX_STATUS_DEGRADED,
              e.at("orch_resource_status{group=\"g\",resource=\"db\",node=\"" + me.name + "\"}"));
}

// A group's story, written to the store as its events: online on this
// node, the server's death and a restart granted, a give-over to node-b
// and online there.  The page draws both lanes and tells each step with
// its reason, as headless chromium shows it.
TEST_F(Http, TheTimelineTellsWhoHeldTheGroupAndWhy) {
    ok(me, {"node", "add", "node-b"});
    ok(me, {"group", "set", "g", "-p", "Nodelist=" + me.name + ",node-b"});
    {
        std::unique_ptr<orch::Store> s;
        ASSERT_EQ(0, orch::Store::open(store(), orch::Store::Mode::Existing, &s));
        // The story starts 50 s ago and its last event is at second 31, so every event lies at
        // least 19 s in the past when the page is asked for.
        int64_t t = orch::now_ns() - 50 * 1000000000LL;
        // Takes the record by value and stamps the copy, so the caller can go on using its own, as
        // giveover does with restart. The ASSERT inside leaves just this lambda.
        auto at = [&](int sec, orch::EventRec ev) {
            ev.time_ns = t + sec * 1000000000LL;
            ev.group = "g";
            ASSERT_EQ(0, s->add_event(ev, nullptr)) << orch::store_error();
        };
        auto state = [&](int sec, const std::string &node, const char *from, const char *to,
                         const char *by, const char *why) {
            orch::EventRec ev;
            ev.node = node;
            ev.kind = orch::kEventState;
            ev.from = from;
            ev.what = to;
            ev.by = by;
            ev.why = why;
            at(sec, ev);
        };
        state(0, me.name, "OFFLINE", "PENDING_ONLINE", orch::kByAdministrator, "orchadm online");
        state(2, me.name, "PENDING_ONLINE", "ONLINE", orch::kByOrchd, "");
        orch::EventRec died;
        died.node = me.name;
        died.resource = "db";
        died.kind = orch::kEventAction;
        died.what = "failed";
        died.answer = "restart";
        at(10, died);
        orch::EventRec restart;
        restart.node = me.name;
        restart.resource = "db";
        restart.kind = orch::kEventRestart;
        restart.what = "RESTART";
        restart.by = orch::kByFaultMonitor;
        restart.answer = "granted";
        restart.why = "the server's processes died";
        restart.failures = 1;
        restart.window_sum = 100;
        restart.retry_count = 2;
        restart.retry_interval = 300;
        at(10, restart);
        // Copied from the restart, so node, resource, requester, the answer "granted" and the
        // Retry_ settings carry over; the fields set below are the ones that differ.
        orch::EventRec giveover = restart;
        giveover.kind = orch::kEventGiveover;
        giveover.what = "GIVEOVER";
        giveover.why = "the second failure within Retry_interval";
        giveover.failures = 2;
        giveover.window_sum = 200;
        at(25, giveover);
        state(26, me.name, "ONLINE", "PENDING_OFFLINE", orch::kByFaultMonitor, "give-over");
        state(28, me.name, "PENDING_OFFLINE", "OFFLINE", orch::kByOrchd, "");
        orch::EventRec owner;
        owner.node = "node-b";
        owner.kind = orch::kEventOwner;
        owner.from = me.name;
        owner.what = "node-b";
        owner.by = orch::kByFaultMonitor;
        at(29, owner);
        state(29, "node-b", "OFFLINE", "PENDING_ONLINE", orch::kByFaultMonitor, "give-over");
        state(31, "node-b", "PENDING_ONLINE", "ONLINE", orch::kByOrchd, "");
    }
    ASSERT_NO_FATAL_FAILURE(start_listening());
    orchtest::HttpAnswer page = http_get(port, "/");
    ASSERT_EQ(200, page.status);
    // An online stretch on each lane, and the marks of the death, the
    // restart and the give-over.
    size_t svg = page.body.find("<svg class=\"timeline\"");
    ASSERT_NE(std::string::npos, svg) << page.body;
    // Cut down to the svg element, so that the titles must be found in the drawing itself and
    // cannot be satisfied by the event text elsewhere on the page.
    std::string drawing = page.body.substr(svg, page.body.find("</svg>", svg) - svg);
    for (const std::string &title :
         {"<title>" + me.name + ": ONLINE from ", std::string("<title>node-b: ONLINE from "),
          std::string("<title>server died: "), std::string("<title>restart: "),
          std::string("<title>give-over: ")})
        EXPECT_NE(std::string::npos, drawing.find(title)) << title << "\n" << drawing;
    EXPECT_NE(std::string::npos, drawing.find(">owner node-b</text>")) << drawing;

    // The skip comes after the checks on the served page, so those still count on a host without a
    // browser.
    if (!orchtest::chromium_installed())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it); the page was "
                        "checked as served";
    orchtest::BrowserView v =
        orchtest::chromium_view("http://127.0.0.1:" + std::to_string(port) + "/", root.path(),
                                root.path() + "/timeline.png");
    ASSERT_TRUE(v.ran) << v.log;
    std::string text = orchtest::visible_text(v.dom);
    for (const char *says :
         {"restart requested: 1 failure (sum 100 of Retry_count 2 within 300 s) -> granted",
          "the server's processes died", "give-over requested: 2 failures",
          "the second failure within Retry_interval", "state PENDING_ONLINE -> ONLINE",
          "owner " /* and the owner's move */})
        EXPECT_NE(std::string::npos, text.find(says)) << says << "\n" << text;
    EXPECT_TRUE(fs::exists(root.path() + "/timeline.png")) << v.log;
    // With this variable set to a path, the screenshot is copied there, over an older one if need
    // be.
    if (getenv("ORCHTEST_KEEP_SCREENSHOT"))
        fs::copy_file(root.path() + "/timeline.png", getenv("ORCHTEST_KEEP_SCREENSHOT"),
                      fs::copy_options::overwrite_existing);
}

// Sends each request raw, so that malformed ones reach the listener as written, and compares the
// status. The binary case gives its length of 15 explicitly, because a string built from the
// literal alone would end at its first zero byte.
TEST_F(Http, RefusesWhatIsNotAPlainGetOfItsTwoPaths) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
    struct {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"POST", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab", 405},
        {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 405},
        {"HEAD", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 405},
        {"a path outside", "GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a path below one", "GET /metrics/x HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a path up and back", "GET /x/../metrics HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a GET with a body", "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
         400},
        {"a GET with a chunked body",
         "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"a header bigger than a connection may take",
         "GET /metrics HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         431},
        {"no version", "GET /metrics\r\n\r\n", 400},
        {"a version of its own", "GET /metrics HTTP/9.9\r\n" + host + "\r\n", 505},
        // Closed without a word (-1).
        {"no HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
         -1},
        {"a word alone", "HELLO\r\n\r\n", -1},
    };
    for (const auto &c : cases) {
        orchtest::HttpAnswer a = http_exchange(port, c.request, 10);
        EXPECT_EQ(c.status, a.status) << c.what << "\n" << a.head;
        // No refused request may carry metrics in its answer, whatever its status.
        EXPECT_EQ(std::string::npos, a.body.find("orch_")) << c.what;
    }
    // After the whole series the same listener must still serve both paths. daemons.back() is the
    // orchd that start_listening() started.
    EXPECT_EQ(200, http_get(port, "/metrics").status);
    EXPECT_EQ(200, http_get(port, "/").status);
    EXPECT_TRUE(daemons.back()->running());
}

// Silent connections, more than the listener serves at once, held while
// an administrator brings the group online and offline: orchd's loop goes
// on as if they were not there, and the listener closes each once it has
// been idle for its limit (5 s), and serves again.
TEST_F(Http, ClientsThatHoldConnectionsStallNeitherOrchdNorTheListenerForLong) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    std::vector<int> held;
    // Closes the sockets on every way out, including a failed ASSERT in the loop below. It refers
    // to the vector instead of copying it, so descriptors added later are closed too.
    struct Closer {
        std::vector<int> &fds;
        ~Closer() {
            for (int fd : fds)
                close(fd);
        }
    } closer{held};
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 32 served at once, 16 waiting in the backlog.
    for (int i = 0; i < 40; ++i) {
        // With 40 connections 8 remain for the backlog, which has room for 16, so each connect can
        // succeed without being served. The 32 bytes sent on odd rounds end after a header line,
        // without the empty line that would complete the request.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        ASSERT_EQ(0, connect(fd, (struct sockaddr *)&sa, sizeof sa)) << i;
        // Half the requests begun and never finished, half not even begun.
        if (i % 2)
            send(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);
    }
    // Runs while the connections are still held, so a listener that blocked orchd's loop would
    // show up here.
    ok(me, {"group", "online", "g", "-n", me.name});
    EXPECT_EQ(RMX_RG_ONLINE, group_state("g", me));
    ok(me, {"group", "offline", "g"});
    EXPECT_EQ(RMX_RG_OFFLINE, group_state("g", me));
    // Each try gives up after 2 s and is repeated, because a place comes free only when held
    // connections reach their idle limit.
    EXPECT_TRUE(eventually([&] { return http_get(port, "/metrics", 2).status == 200; }, 20000));
    // Every held connection is closed from the server's side.
    std::vector<bool> ended(held.size(), false);
    EXPECT_TRUE(eventually(
        [&] {
            size_t n = 0;
            for (size_t i = 0; i < held.size(); ++i) {
                char c;
                if (!ended[i])
                    ended[i] = recv(held[i], &c, 1, MSG_DONTWAIT) == 0 ||
                               (errno != EAGAIN && errno != EWOULDBLOCK);
                n += ended[i];
            }
            return n == held.size();
        },
        20000));
    EXPECT_TRUE(daemons.back()->running());
}

// Debian's prometheus, on loopback in the test's directory, scrapes orchd
// every half second; its HTTP API then answers a query with the group's
// state, and its own up series says the scrape parsed.
TEST_F(Http, PrometheusScrapesAndAnswersAQuery) {
    const char *prometheus = "/usr/bin/prometheus";
    if (access(prometheus, X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed (scripts/deps.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(start_listening());
    // Brought online before prometheus starts, so each scrape it makes already includes the two
    // successful STARTs, of db and app, that the last query expects.
    ok(me, {"group", "online", "g", "-n", me.name});

    std::string dir = root.path() + "/prometheus";
    fs::create_directories(dir + "/data");
    // The timeout has to stay within the interval, as prometheus refuses a configuration whose
    // scrape timeout is longer than its scrape interval.
    orchtest::write_file(dir + "/prometheus.yml",
                         "global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                         "scrape_configs:\n  - job_name: orchd\n    static_configs:\n"
                         "      - targets: ['127.0.0.1:" +
                             std::to_string(port) + "']\n");
    int web = 0;
    pid_t pid = -1;
    std::string log = dir + "/prometheus.log";
    // A port free when asked may be taken by the time prometheus binds it.
    for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
        web = orchtest::free_loopback_port();
        pid = fork();
        if (pid == 0) {
            // The log is opened for appending, so the output of all attempts is there to print if
            // none comes up.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string cfg = "--config.file=" + dir + "/prometheus.yml",
                        data = "--storage.tsdb.path=" + dir + "/data",
                        listen = "--web.listen-address=127.0.0.1:" + std::to_string(web);
            execl(prometheus, prometheus, cfg.c_str(), data.c_str(), listen.c_str(),
                  "--log.level=warn", (char *)nullptr);
            // Reached only when execl failed. _exit ends the child at once, without running the
            // exit handlers it inherited from the test program.
            _exit(127);
        }
        // An answer on the port does not prove that it is this prometheus, since another process
        // may have taken the port first. So the child must also still be running, which waitpid
        // reports as 0 under WNOHANG.
        bool up = eventually(
            [&] {
                return waitpid(pid, nullptr, WNOHANG) == 0 &&
                       http_get(web, "/-/ready", 1).status == 200;
            },
            20000);
        if (!up) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // Makes the loop try again with a new port; after the third attempt it makes the
            // ASSERT below fail and print the log.
            pid = -1;
        }
    }
    ASSERT_GT(pid, 0) << orchtest::read_file(log);
    // Set up after the ASSERT, so it holds a real process id. It ends prometheus when the test
    // body is left, before the fixture's members, root among them, are destroyed.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    auto query = [&](const std::string &q) {
        std::string enc;
        // Everything but letters and digits is percent-encoded, so { becomes %7B. The unsigned
        // type matters: isalnum is undefined for negative values, and %02X would print a
        // sign-extended byte with too many digits for b.
        for (unsigned char c : q) {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            enc += isalnum(c) ? std::string(1, (char)c) : std::string(b);
        }
        return http_get(web, "/api/v1/query?query=" + enc, 2).body;
    };
    std::string answer;
    EXPECT_TRUE(eventually(
        [&] {
            // Both searches are needed, because prometheus answers "success" with an empty result
            // too while nothing has been scraped. It gives a sample as a time and a quoted value,
            // so "1"] is the end of that pair.
            answer = query("orch_group_state{group=\"g\",node=\"" + me.name + "\"}");
            return answer.find("\"status\":\"success\"") != std::string::npos &&
                   answer.find("\"1\"]") != std::string::npos;
        },
        20000))
        << answer << orchtest::read_file(log);
    // Prometheus sets up to 1 for a target whose last scrape succeeded. This and the next query
    // need no polling, since the one above has already returned scraped data.
    answer = query("up{job=\"orchd\"}");
    EXPECT_NE(std::string::npos, answer.find("\"1\"]")) << answer;
    answer = query("orch_method_runs_total{method=\"START\",exit=\"0\"}");
    EXPECT_NE(std::string::npos, answer.find("\"2\"]")) << answer;
}

// On etcd the listener also tells how long this node's lease keepalives
// took to be answered.
class HttpOnEtcd : public Http {
   protected:
    // The inherited SetUp() builds the same group as before; only the store beneath it changes.
    Backend backend() const override { return Backend::Etcd; }
};

TEST_F(HttpOnEtcd, LeaseRenewalsAreMeasured) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    Exposition e;
    // A keepalive every TTL/5: a second at the default TTL.
    ASSERT_TRUE(eventually(
        [&] {
            e = metrics();
            // Before the series exists at() gives -1, so the poll goes on until two keepalives are
            // counted; the 10 s leave ample room at one a second.
            return e.at("orch_lease_renewal_seconds_count") >= 2;
        },
        10000));
    EXPECT_GT(e.at("orch_lease_renewal_seconds_sum"), 0);
    EXPECT_EQ(e.at("orch_lease_renewal_seconds_count"),
              e.at("orch_lease_renewal_seconds_bucket{le=\"+Inf\"}"));
    EXPECT_EQ(1, e.at("orch_node_member{node=\"" + me.name + "\"}"));
}

}  // namespace
}  // namespace orchdtest
