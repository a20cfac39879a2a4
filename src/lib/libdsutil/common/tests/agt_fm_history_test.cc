// The sliding window of probe results and the decisions drawn from it, on
// the injectable clock.
#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "libdsutil.h"
#include "log_capture.h"

namespace {

// Drives the probe history of libdsutil through chosen moments and checks the decision, the window
// sum, the response average and the linked records after each probe. The clock handed to the
// library reads fake_now, so a test ages records by moving that variable instead of sleeping. A
// test calls init() to build a summary from a small table, then eval(), which moves the clock
// before it evaluates, and then looks straight into the summary behind h. The decision cases are a
// table of scenarios run by one parameterized test; the other tests cover record reuse, the
// average and the printed form.
uint32_t fake_now = 1000000;
uint32_t fake_clock() {
    return fake_now;
}

// A table with just what the history reads: Retry_count and Retry_interval.
struct Table {
    // The table points into its own members, so a copied or moved Table would still point at the
    // old one. The fixture keeps it behind a unique_ptr, where its address stays put.
    agt_sysdef_props_t sp{};
    agt_r_props_t rp{};
    agt_ptable_t t{};
    Table(int retry_count, int retry_interval) {
        sp.retry_count = retry_count;
        sp.retry_interval = retry_interval;
        rp.sysdef_props = &sp;
        t.r_props = &rp;
    }
};

class History : public ::testing::Test {
   protected:
    void SetUp() override {
        fake_now = 1000000;
        agt_fm_set_clock(fake_clock);
    }
    void TearDown() override {
        agt_fm_close(&h);
        agt_fm_set_clock(nullptr);
        agt_syslog_debuglevel = 0;
    }
    // May be called repeatedly in one test: the old summary is closed before its table is freed,
    // and closing a null h is fine. It returns void because ASSERT_EQ needs that.
    void init(int count, int interval) {
        agt_fm_close(&h);
        table = std::make_unique<Table>(count, interval);
        ASSERT_EQ(agt_fm_init(&h, &table->t), 0);
    }
    int eval(float status, int64_t advance = 0, float response = 0.0f) {
        // The sum is formed in 64 bits and then narrowed, so a negative advance sets the clock
        // back.
        fake_now = (uint32_t)(fake_now + advance);
        return agt_fm_evaluate(h, status, response);
    }
    // Newest first. The pointers hold only until the next eval(), which may drop or reuse records.
    std::vector<agt_probe_record_t *> records() const {
        std::vector<agt_probe_record_t *> out;
        for (agt_probe_record_t *p = h->s_list; p; p = p->p_next)
            out.push_back(p);
        return out;
    }
    // The links agree in both directions and end at s_list and s_oldest.
    void expect_linked() const {
        agt_probe_record_t *prev = nullptr;
        for (agt_probe_record_t *p = h->s_list; p; p = p->p_next) {
            EXPECT_EQ(p->p_prev, prev);
            prev = p;
        }
        // After the loop prev is the last record reached, or null for an empty list, where
        // s_oldest must be null too.
        EXPECT_EQ(prev, h->s_oldest);
    }
    std::unique_ptr<Table> table;
    agt_probe_summary_t *h = nullptr;
};

TEST_F(History, InitTakesTheWindowAndThresholdFromTheTable) {
    init(2, 300);
    EXPECT_EQ(h->s_list, nullptr);
    EXPECT_EQ(h->s_oldest, nullptr);
    EXPECT_EQ(h->s_interval, 300);
    EXPECT_EQ(h->s_theresold, 2.0f);
    EXPECT_EQ(h->s_current, 0.0f);
    EXPECT_EQ(h->s_perf, 0.0f);

    eval(1.0f);
    eval(1.0f, 1);
    EXPECT_EQ(agt_fm_close(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(agt_fm_close(&h), 0);  // nothing left to free
}

struct First {
    float status;
    int retry_count;
    int expect;
};

TEST_F(History, FirstEvaluationRestartsOnAFailureWhateverRetryCount) {
    // From 1.0 up the first answer is 2, below it 1. Even Retry_count 0 gives 2 here, though a
    // later failure would give 3.
    const First cases[] = {{1.0f, 0, 2}, {1.0f, 2, 2},  {1.0f, 10, 2}, {2.5f, 2, 2},
                           {0.5f, 0, 1}, {0.99f, 0, 1}, {0.0f, 0, 1}};
    for (const First &c : cases) {
        init(c.retry_count, 300);
        EXPECT_EQ(eval(c.status, 0, 42.0f), c.expect) << c.status << " " << c.retry_count;
        // The sum waits for the next evaluation; the average starts even
        // from a failed probe.
        EXPECT_EQ(h->s_current, 0.0f);
        EXPECT_EQ(h->s_perf, 42.0f);
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(h->s_list, h->s_oldest);
        EXPECT_EQ(h->s_list->p_status, c.status);
        EXPECT_EQ(h->s_list->p_tstamp, fake_now);
    }
}

struct Step {
    float status;
    int64_t advance;  // seconds on the clock before this probe; may go back
    // 1 asks for no action, 2 for a restart, 3 for a giveover. After the first probe, a failure
    // gives 3 once the sum reaches Retry_count, else 2 from a sum of 1 up, else 1; a success gives
    // 1 whatever the sum.
    int expect;
    float sum;  // s_current after it
};

struct Scenario {
    // Becomes part of the test's name, so it must be unique and hold no spaces or punctuation.
    const char *name;
    int retry_count, retry_interval;
    std::vector<Step> steps;
    friend void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }
};

// History already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Decisions : public History, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Decisions, FollowTheWindowSum) {
    const Scenario &s = GetParam();
    init(s.retry_count, s.retry_interval);
    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step &st = s.steps[i];
        EXPECT_EQ(eval(st.status, st.advance), st.expect) << "step " << i;
        // Exact comparison works because halves are exact in binary, and the tenths are expected
        // from the same float additions.
        EXPECT_EQ(h->s_current, st.sum) << "step " << i;
        expect_linked();
    }
}

// Ten failures of 0.3 add up, in single precision, to 2.9999998: below a
// Retry_count of 3, where a double sum would reach it.
std::vector<Step> tenths_of_three() {
    std::vector<Step> steps = {{0.3f, 0, 1, 0.0f}};
    // Starts at 0.3 although the first step reports 0: the first record is counted from the second
    // evaluation on.
    float sum = 0.3f;
    for (int i = 2; i <= 11; ++i) {
        sum += 0.3f;
        // At i = 3 the sum is about 0.9, so 1; from i = 4 (1.2) it is 2; at i = 10 it is still
        // just under 3; i = 11 gives about 3.3, so 3. The probes span 100 s of a 3600 s window, so
        // none leaves.
        steps.push_back({0.3f, 10, i <= 3 ? 1 : i <= 10 ? 2 : 3, sum});
    }
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Window, Decisions,
    ::testing::Values(
        Scenario{
            "TwoFailuresSixtySecondsApartGiveOver", 2, 300, {{1.0f, 0, 2, 0}, {1.0f, 60, 3, 2}}},
        Scenario{"PartialFailuresAddUpToARestart",
                 2,
                 300,
                 {{0.0f, 0, 1, 0}, {0.5f, 10, 1, 0.5f}, {0.5f, 10, 2, 1.0f}}},
        Scenario{"SuccessNeverActsWhileTheWindowIsFull",
                 3,
                 300,
                 {{1.0f, 0, 2, 0}, {1.0f, 10, 2, 2}, {0.0f, 10, 1, 2}, {1.0f, 10, 3, 3}}},
        Scenario{"RetryCountZeroGivesOverOnEveryLaterFailure",
                 0,
                 300,
                 {{1.0f, 0, 2, 0}, {0.5f, 10, 3, 1.5f}, {0.0f, 10, 1, 1.5f}, {0.5f, 10, 3, 2}}},
        Scenario{"RecordExactlyOneIntervalOldStays", 2, 300, {{1.0f, 0, 2, 0}, {1.0f, 300, 3, 2}}},
        Scenario{"RecordOneSecondMoreLeaves", 2, 300, {{1.0f, 0, 2, 0}, {1.0f, 301, 2, 1}}},
        Scenario{"IntervalZeroKeepsOnlyTheSameSecond",
                 2,
                 0,
                 {{1.0f, 0, 2, 0}, {1.0f, 0, 3, 2}, {1.0f, 1, 2, 1}}},
        Scenario{"ClockSetBackForgetsTheWindow",
                 2,
                 300,
                 {{1.0f, 0, 2, 0}, {0.5f, 10, 2, 1.5f}, {1.0f, -3600, 2, 1}}},
        Scenario{"SinglePrecisionSum", 3, 3600, tenths_of_three()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(History, WindowEdgeDropsExactlyTheRecordsTooOld) {
    init(5, 100);
    eval(0.5f);
    eval(0.25f, 50);
    eval(0.5f, 50);  // the first is exactly 100 s older: kept
    EXPECT_EQ(records().size(), 3u);
    EXPECT_EQ(h->s_current, 1.25f);
    eval(1.0f, 1);  // now it is 101 s older: out (and its record reused)
    // One out and one in: 0.25 + 0.5 + 1.0 = 1.75.
    EXPECT_EQ(records().size(), 3u);
    EXPECT_EQ(h->s_current, 1.75f);
    // 100 s later: the oldest (0.25) is reused, and the insertion drops the
    // third (0.5, now 101 s older) too.
    eval(0.0f, 100);
    // The 1.0 is exactly 100 s old and stays, beside the new 0.0.
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(h->s_current, 1.0f);
    expect_linked();
}

TEST_F(History, ClockSetBackLeavesOnlyTheNewRecord) {
    init(5, 100);
    eval(0.5f);
    eval(0.5f, 10);
    eval(0.5f, 10);
    eval(0.25f, -3600);
    ASSERT_EQ(records().size(), 1u);
    // The three earlier records now lie in the future and must not count, or the sum would be
    // 1.75.
    EXPECT_EQ(h->s_current, 0.25f);
    EXPECT_EQ(h->s_list, h->s_oldest);
    EXPECT_EQ(h->s_list->p_tstamp, fake_now);
    EXPECT_EQ(h->s_list->p_next, nullptr);
    EXPECT_EQ(h->s_list->p_prev, nullptr);
}

TEST_F(History, ExpiredOldestRecordCarriesTheNewResult) {
    init(1000, 10);
    eval(0.0f);
    eval(0.0f, 5);
    agt_probe_record_t *oldest = h->s_oldest;
    agt_probe_record_t *second = h->s_list;
    eval(1.0f, 6);  // the oldest is 11 s old
    // The same record moves from the tail to the head, so the pointers saved above stay valid and
    // have swapped places.
    EXPECT_EQ(h->s_list, oldest);
    EXPECT_EQ(h->s_oldest, second);
    EXPECT_EQ(oldest->p_status, 1.0f);
    EXPECT_EQ(oldest->p_tstamp, fake_now);
    expect_linked();

    // A steady stream holds no more records than one window's worth.
    for (int i = 0; i < 100; ++i)
        eval(0.0f, 1);
    // With an interval of 10 and a probe each second, ages 0 to 10 are kept, both ends included.
    EXPECT_EQ(records().size(), 11u);
    expect_linked();
}

TEST_F(History, ResponseAverageMovesAnEighthOnSuccessOnly) {
    init(5, 300);
    eval(0.0f, 0, 100.0f);
    eval(0.0f, 1, 200.0f);
    // 100 + (200 - 100) / 8 = 112.5.
    EXPECT_EQ(h->s_perf, 112.5f);
    eval(1.0f, 1, 900.0f);
    eval(0.5f, 1, 900.0f);
    EXPECT_EQ(h->s_perf, 112.5f);
    EXPECT_EQ(agt_fm_perf(h), 112.5f);
    EXPECT_EQ(agt_fm_perf(nullptr), 0.0f);
}

TEST_F(History, ZeroFirstResponseKeepsTheAverageAtZeroUntilReset) {
    init(5, 300);
    eval(0.0f, 0, 0.0f);
    eval(0.0f, 1, 200.0f);
    eval(0.0f, 1, 300.0f);
    // An average of 0 is never moved by later responses; only a first evaluation after init() can
    // start it.
    EXPECT_EQ(h->s_perf, 0.0f);
    init(5, 300);
    eval(0.0f, 0, 50.0f);
    EXPECT_EQ(h->s_perf, 50.0f);
}

TEST_F(History, NoSummaryIsNoHistory) {
    // 4 is kept apart from the decisions 1 to 3.
    EXPECT_EQ(agt_fm_evaluate(nullptr, 1.0f, 0.0f), 4);
}

TEST_F(History, PrintWritesEveryRecordAtTheGivenLevel) {
    agttest::LogCapture log;
    init(2, 300);
    eval(1.0f);
    eval(0.5f, 7);
    agt_fm_print_probe_summary(h, 2);
    EXPECT_TRUE(log.lines().empty()) << "written above the debug level";

    agt_syslog_debuglevel = 2;
    agt_fm_print_probe_summary(h, 2);
    char buf[256];
    std::vector<std::string> want;
    snprintf(buf, sizeof buf, "Printing Probe Summary for <%p>\n", (void *)h);
    want.push_back(buf);
    snprintf(buf, sizeof buf, "s_list <%p>:\n", (void *)h->s_list);
    want.push_back(buf);
    // Addresses differ from run to run, so the expected lines are built from the live list, newest
    // record first.
    for (agt_probe_record_t *p = h->s_list; p; p = p->p_next) {
        snprintf(buf, sizeof buf,
                 "\tp=<%p>\tp_prev=<%p>\tp_next=<%p>\tp_tstamp=<%u>\tp_status=<%1.1f>\n", (void *)p,
                 (void *)p->p_prev, (void *)p->p_next, p->p_tstamp, (double)p->p_status);
        want.push_back(buf);
    }
    snprintf(buf, sizeof buf, "s_oldest <%p>\n", (void *)h->s_oldest);
    want.push_back(buf);
    want.push_back("s_interval <300>\n");
    want.push_back("s_theresold <2.00>\n");
    // 1.0 + 0.5, both inside the window and below the threshold of 2.
    want.push_back("s_current <1.50>\n");
    want.push_back("s_perf < 0.00>\n");
    EXPECT_EQ(log.texts(), want);
    for (const auto &l : log.lines())
        EXPECT_EQ(l.priority, LOG_DEBUG);

    log.clear();
    agt_fm_print_probe_summary(nullptr, 2);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Probe Summary is NULL\n"});
}

}  // namespace
