// Logging, the debug level file and the text conversions.

#include <gtest/gtest.h>
#include <limits.h>
#include <syslog.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libdsutil.h"
#include "log_capture.h"
#include "orch_test.h"

using agttest::LogCapture;

namespace {

// Copies the list's strings so a whole list can be compared in one step. A null list gives an
// empty vector just as a list of no items does, so a test that must tell the two apart checks the
// pointer first.
std::vector<std::string> items(const agt_strarray_t *l) {
    std::vector<std::string> out;
    if (l == nullptr)
        return out;
    for (uint32_t i = 0; i < l->count; ++i)
        out.emplace_back(l->items[i]);
    return out;
}

// The file is put at the path the library reads for that type below the temporary root, so it must
// be written before the level is read.
void write_level(const orchtest::TempRoot &root, const std::string &type, const std::string &text) {
    orchtest::write_file(root.at("/var/cluster/orch/rt/" + type + "/loglevel"), text);
}

}  // namespace

// --- identity and level -------------------------------------------------

TEST(AgtSyslog, IdentityNamesTypeGroupResourceProgramOnLocal7) {
    orchtest::TempRoot root;
    LogCapture log;
    agt_syslog_init("ldap-rs", "ldap-rg", "ZELT.orvel", "orvel_svc_start");
    agt_syslog(LOG_ERR, "Something %s.", "failed");
    // The fresh root holds no level file, so the level is 0 and init writes no line of its own.
    // That is why exactly one line is expected here.
    ASSERT_EQ(log.lines().size(), 1u);
    const auto &l = log.lines()[0];
    EXPECT_EQ(l.ident, "QM[ZELT.orvel,ldap-rg,ldap-rs,orvel_svc_start]");
    EXPECT_EQ(std::string(agt_syslog_tag), l.ident);
    EXPECT_EQ(l.facility, LOG_LOCAL7);
    EXPECT_EQ(l.priority, LOG_ERR);
    EXPECT_EQ(l.text, "Something failed.");
}

TEST(AgtSyslog, NullArgumentsGiveEmptyFieldsAndTheTypelessLevelFile) {
    orchtest::TempRoot root;
    // With no type the file looked for is rt//loglevel, i.e. rt/loglevel.
    orchtest::write_file(root.at("/var/cluster/orch/rt/loglevel"), "5\n");
    LogCapture log;
    agt_syslog_init(nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(agt_syslog_tag, "QM[,,,]");
    EXPECT_EQ(agt_syslog_debuglevel, 5);
    // Init reports the level through a debug line of level 1, which the level 5 read from the file
    // lets through.
    EXPECT_TRUE(log.has(LOG_DEBUG, "Debug Level is agt_syslog_debuglevel <5>\n"));
}

TEST(AgtSyslog, LinesBeforeInitCarryTheDefaultIdentity) {
    // A fresh process: nothing has opened the log yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary anew for the child, so no earlier test's init
    // has set an identity there. A failed expectation in the child would not reach the parent, so
    // the checks are folded into the exit status.
    EXPECT_EXIT(
        {
            LogCapture log;
            agt_syslog(LOG_ERR, "early");
            const auto &l = log.lines().at(0);
            bool ok = l.facility == LOG_USER && l.ident == program_invocation_short_name &&
                      l.ident.rfind("QM[", 0) != 0 && l.text == "early";
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct LevelCase {
    const char *name;
    // An optional keeps a missing file apart from an empty one; both must end at level 0, but by
    // different paths.
    std::optional<std::string> file;  // no file when empty
    int level;
    friend void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }
};

class AgtDebugLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(AgtDebugLevel, ReadFromTheTypesFile) {
    orchtest::TempRoot root;
    if (GetParam().file)
        write_level(root, "ZELT.orvel", *GetParam().file);
    // The preset 42 is no expected result, so a level that was merely left alone shows up as a
    // failure, above all in the cases that expect 0.
    agt_syslog_debuglevel = 42;
    agt_syslog_set_debug_level("ZELT.orvel");
    EXPECT_EQ(agt_syslog_debuglevel, GetParam().level);
}

// Leading blanks, a plus sign and trailing text are accepted, so "12abc" reads as 12. A negative
// number, a text without digits and a missing file all fall back to 0, while a number too large
// for an int is held at INT_MAX rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    Files, AgtDebugLevel,
    ::testing::Values(LevelCase{"three", "3", 3}, LevelCase{"blanks_and_newline", "  \n\t 3\n", 3},
                      LevelCase{"plus", "+7", 7}, LevelCase{"trailing_text", "12abc", 12},
                      LevelCase{"negative", "-4", 0}, LevelCase{"word", "verbose", 0},
                      LevelCase{"empty", "", 0}, LevelCase{"sign_alone", "-", 0},
                      LevelCase{"huge_is_everything", "99999999999999", INT_MAX},
                      LevelCase{"missing", std::nullopt, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgtSyslog, NullTypeGivesLevelZero) {
    orchtest::TempRoot root;
    agt_syslog_debuglevel = 42;
    agt_syslog_set_debug_level(nullptr);
    EXPECT_EQ(agt_syslog_debuglevel, 0);
}

TEST(AgtSyslog, DebugLinesUpToTheLevelOnly) {
    orchtest::TempRoot root;
    write_level(root, "ZELT.orvel", "3\n");
    LogCapture log;
    agt_syslog_init("rs", "rg", "ZELT.orvel", "prog");
    // Level 3 lets init's own level line through; it is dropped here so that only the loop's lines
    // are compared.
    log.clear();
    for (int level : {0, 1, 2, 3, 4, 9})
        agt_syslog_debug(level, "level %d", level);
    // A line is written when its level is not above the current one: with 3 set, levels 0 to 3
    // pass and 4 and 9 are dropped.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"level 0", "level 1", "level 2", "level 3"}));
    for (const auto &l : log.lines())
        EXPECT_EQ(l.priority, LOG_DEBUG);
}

TEST(AgtSyslog, LevelZeroWritesOnlyLevelZeroAndNoInitLine) {
    orchtest::TempRoot root;
    LogCapture log;
    agt_syslog_init("rs", "rg", "ZELT.orvel", "prog");
    EXPECT_TRUE(log.lines().empty());  // the level line is of level 1
    agt_syslog_debug(1, "detail");
    agt_syslog_debug(0, "always");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"always"});
}

TEST(AgtSyslog, LevelFilePathThatDoesNotFitIsReportedNotShortened) {
    orchtest::TempRoot root;
    // A type whose level path is exactly one file "f" too long: cut to the
    // buffer, the path would name <rt>/d//././.../f, which exists.
    std::string rt = root.at("/var/cluster/orch/rt");
    std::string type = "d/";
    // The loop below adds two characters at a time and must land on 1023 exactly, so the starting
    // length has to be odd. With an rt of 30 characters the sum is 30+1+2+1 = 34, the extra slash
    // makes it 35, and 494 rounds of "./" reach 1023.
    if ((rt.size() + 1 + type.size() + 1) % 2 == 0)
        type += "/";
    while (rt.size() + 1 + type.size() + 1 < 1023)
        type += "./";
    type += "f";
    ASSERT_EQ(rt.size() + 1 + type.size(), 1023u);
    // This is the file a shortened path would reach. Its 7 differs from the expected 0, so reading
    // it by mistake cannot go unnoticed.
    orchtest::write_file(rt + "/d/f", "7\n");
    LogCapture log;
    agt_syslog_set_debug_level(type.c_str());
    EXPECT_EQ(agt_syslog_debuglevel, 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
    EXPECT_EQ(log.lines()[0].text.rfind("INTERNAL ERROR: The debug level file of type d/", 0), 0u);
}

TEST(AgtSyslog, LongMessagesAreWrittenWhole) {
    LogCapture log;
    std::string big(5000, 'x');
    agt_syslog(LOG_INFO, "%s", big.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, big);
}

// The formatted inner text is limited to 1023 characters, but the prefix and the closing full stop
// are added outside that limit, so even a cut message keeps its frame.
TEST(AgtSyslog, InternalErrorWrapsACutInnerText) {
    LogCapture log;
    agt_internal_error("Bad %s", "thing");
    std::string long_inner(3000, 'y');
    agt_internal_error("%s", long_inner.c_str());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, "INTERNAL ERROR: Bad thing.");
    EXPECT_EQ(log.lines()[1].text, "INTERNAL ERROR: " + std::string(1023, 'y') + ".");
}

// --- conversions --------------------------------------------------------

struct IntCase {
    const char *text;
    int result;
    // A value of 77 in a case means that the call must not have written to the field, whether it
    // returned 0 or 1.
    int32_t value;  // with the field preset to 77
    bool logged;
    friend void PrintTo(const IntCase &c, std::ostream *os) { *os << (c.text ? c.text : "(null)"); }
};

class AgtStrToInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(AgtStrToInt, ScanfRules) {
    const IntCase &c = GetParam();
    LogCapture log;
    int32_t v = 77;
    EXPECT_EQ(str_to_int(c.text, &v), c.result);
    EXPECT_EQ(v, c.value);
    // The expected message is built from the text, so a case marked as logged must not have a null
    // text.
    if (c.logged) {
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
        EXPECT_EQ(log.lines()[0].text,
                  std::string("INTERNAL ERROR: Failed to convert string ") + c.text + " to int.");
    } else {
        EXPECT_TRUE(log.lines().empty());
    }
}

// Null, empty and blank texts succeed without writing, so a caller keeps its default. Reading is
// decimal and stops at the first other character, which makes "0x10" a 0. A sign must be followed
// directly by a digit, and a number just outside the int32_t range is an error rather than a
// clipped value.
INSTANTIATE_TEST_SUITE_P(
    Texts, AgtStrToInt,
    ::testing::Values(IntCase{nullptr, 0, 77, false}, IntCase{"", 0, 77, false},
                      IntCase{" \t ", 0, 77, false}, IntCase{"12", 0, 12, false},
                      IntCase{"  -7", 0, -7, false}, IntCase{"+5", 0, 5, false},
                      IntCase{"12abc", 0, 12, false}, IntCase{"0x10", 0, 0, false},
                      IntCase{"2147483647", 0, INT32_MAX, false},
                      IntCase{"-2147483648", 0, INT32_MIN, false}, IntCase{"abc", 1, 77, true},
                      IntCase{"- 5", 1, 77, true}, IntCase{"-", 1, 77, true},
                      IntCase{"2147483648", 1, 77, true}, IntCase{"99999999999", 1, 77, true}));

TEST(AgtConversions, BoolIsTrueOnlyForTrue) {
    EXPECT_EQ(str_to_bool("TRUE"), 1);
    EXPECT_EQ(str_to_bool("true"), 1);
    EXPECT_EQ(str_to_bool("TrUe"), 1);
    // The whole text must match apart from case, so one trailing blank is enough to make it false.
    for (const char *t : {"1", "yes", "", "TRUE ", "FALSE"})
        EXPECT_EQ(str_to_bool(t), 0) << t;
    EXPECT_EQ(str_to_bool(nullptr), 0);
}

TEST(AgtConversions, RgModeIsScalableOnlyForScalable) {
    EXPECT_EQ(str_to_rgmode("Scalable"), 2);
    EXPECT_EQ(str_to_rgmode("SCALABLE"), 2);
    // Anything not recognised gives 1, even "2", which is the number returned for Scalable and not
    // a text it accepts.
    for (const char *t : {"Failover", "scalable ", "", "2"})
        EXPECT_EQ(str_to_rgmode(t), 1) << t;
    EXPECT_EQ(str_to_rgmode(nullptr), 1);
}

struct ListCase {
    const char *text;
    // Tells a null result from a list; when it is set, the items of the case are not looked at.
    bool null_list;
    std::vector<std::string> items;
    friend void PrintTo(const ListCase &c, std::ostream *os) {
        *os << (c.text ? c.text : "(null)");
    }
};

class AgtStrToStrarray : public ::testing::TestWithParam<ListCase> {};

TEST_P(AgtStrToStrarray, SplitsAtEveryComma) {
    const ListCase &c = GetParam();
    // The pointer starts as a non-null value that must not be followed, so the null cases pass
    // only if the call itself stores null.
    agt_strarray_t *l = reinterpret_cast<agt_strarray_t *>(0x1);
    ASSERT_EQ(str_to_strarray(c.text, &l), 0);
    if (c.null_list) {
        EXPECT_EQ(l, nullptr);
        return;
    }
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->flags, 0);
    EXPECT_EQ(items(l), c.items);
    agt_free_strarray(l);
}

// A text of n commas gives n+1 items, so "," is two empty strings and "a," ends in one. Blanks are
// kept. An empty text is the exception: it gives no list instead of one empty item.
INSTANTIATE_TEST_SUITE_P(
    Texts, AgtStrToStrarray,
    ::testing::Values(ListCase{nullptr, true, {}}, ListCase{"", true, {}},
                      ListCase{"a", false, {"a"}}, ListCase{"a,b,c", false, {"a", "b", "c"}},
                      ListCase{"a,,b", false, {"a", "", "b"}}, ListCase{"a,", false, {"a", ""}},
                      ListCase{",", false, {"", ""}}, ListCase{" a , b", false, {" a ", " b"}}));

TEST(AgtConversions, KeyValueSplitsAtTheFirstEquals) {
    struct Case {
        const char *text;
        const char *key;
        const char *value;
    } cases[] = {{"a=b", "a", "b"}, {"a==b", "a", "=b"}, {"a=", "a", ""}, {"=x", "", "x"}};
    for (const auto &c : cases) {
        char *k = nullptr, *v = nullptr;
        ASSERT_EQ(str_kv(c.text, &k, &v), 0) << c.text;
        EXPECT_STREQ(k, c.key);
        EXPECT_STREQ(v, c.value);
        // Only the key is freed: key and value are handled as one allocation that starts at the
        // key.
        free(k);
    }
    LogCapture log;
    // The preset lets the test see that a failed split sets the key to null, so a caller may not
    // count on its old value surviving. The failure is left to the return value and writes no log
    // line.
    char *k = reinterpret_cast<char *>(0x1), *v = nullptr;
    EXPECT_EQ(str_kv("novalue", &k, &v), -1);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(str_kv(nullptr, &k, &v), -1);
    EXPECT_TRUE(log.lines().empty());
}

// The result tells four outcomes apart: 1 for a number read, 0 for blanks alone, -1 for text that
// is no number and -2 for one out of range. The 42 from the first call must survive the other
// three, since they may not write.
TEST(AgtConversions, ScanIntTellsBlankFromBadFromTooLarge) {
    int32_t v = 5;
    EXPECT_EQ(agt_scan_int(" 42x", &v), 1);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(agt_scan_int("   ", &v), 0);
    EXPECT_EQ(agt_scan_int("x", &v), -1);
    EXPECT_EQ(agt_scan_int("-99999999999", &v), -2);
    EXPECT_EQ(v, 42);
}
