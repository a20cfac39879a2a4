// The method command line, the proposed-value overrides, the command-line
// extension lookup and the table dump.

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include "libdsutil.h"
#include "log_capture.h"

using agttest::LogCapture;

namespace {

// An argument vector over texts that the test keeps alive.
class Argv {
   public:
    // The pointers are taken after words_ is complete, since short strings keep their characters
    // inside the string object and a growing vector would move them. A copied Argv would still
    // point into the original's words, so instances are built in place and not copied.
    Argv(std::initializer_list<std::string> words) : words_(words) {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        // The closing null mirrors the argv of main, where argv[argc] is null. It makes ptrs_ one
        // entry longer than words_.
        ptrs_.push_back(nullptr);
    }
    // Counts words_ rather than ptrs_, so the closing null is not taken for an argument.
    int argc() const { return (int)words_.size(); }
    char **argv() { return ptrs_.data(); }

   private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// Copies a list into a vector that gtest can compare and print. A null list and a list with count
// 0 both come out empty, so tests that must tell them apart look at the pointer or the count
// directly.
std::vector<std::string> items(const agt_strarray_t *l) {
    std::vector<std::string> out;
    if (l == nullptr)
        return out;
    for (uint32_t i = 0; i < l->count; ++i)
        out.emplace_back(l->items[i]);
    return out;
}

// The part of the usage message that follows the program name. Tests put "Usage: " and argv[0] in
// front of it, hence the leading space.
const std::string kUsage =
    " [-c|-u] -R <resource-name> -T <type-name> -G <group-name> [-r sys_def_prop=values ...] "
    "[-x ext_prop=values ...].";

// A table shaped like a loaded one, with the parts the overrides write to.
struct Table {
    agt_ptable_t *t;
    // Everything comes from calloc or strdup because the destructor hands the whole table to
    // agt_free_ptable. Fields that are not set start as zero or null, and rt_props stays null,
    // which the dump tests rely on.
    Table() {
        t = static_cast<agt_ptable_t *>(calloc(1, sizeof *t));
        t->current_method = strdup("orvel_validate");
        t->r_props = static_cast<agt_r_props_t *>(calloc(1, sizeof *t->r_props));
        t->r_props->sysdef_props =
            static_cast<agt_sysdef_props_t *>(calloc(1, sizeof(agt_sysdef_props_t)));
        t->r_props->ext_props = static_cast<agt_ext_props_t *>(calloc(1, sizeof(agt_ext_props_t)));
        t->rg_props = static_cast<agt_rg_props_t *>(calloc(1, sizeof *t->rg_props));
    }
    // Releases whatever the overrides stored in the table as well. A test that hangs its own stack
    // memory in rt_props or paramtable_version has to take it out again before this runs.
    ~Table() { agt_free_ptable(t); }
    agt_sysdef_props_t *sp() const { return t->r_props->sysdef_props; }
    agt_ext_props_t *ep() const { return t->r_props->ext_props; }
    agt_rg_props_t *rg() const { return t->rg_props; }
};

}  // namespace

// --- command line -------------------------------------------------------

struct OpcodeCase {
    const char *name;
    std::vector<std::string> options;  // after -R r -T t -G g
    int opcode;
    // gtest finds this overload by argument-dependent lookup and prints the case name in its
    // messages instead of the raw bytes of the struct.
    friend void PrintTo(const OpcodeCase &c, std::ostream *os) { *os << c.name; }
};

class AgtOpcode : public ::testing::TestWithParam<OpcodeCase> {};

TEST_P(AgtOpcode, PrecedenceOfCreateUpdateAndGroup) {
    // These seven words are the shortest command line that agt_init_ptable accepts; six are
    // refused in BadCommandLinesLogTheUsage. The "none" case therefore sits exactly on the limit.
    std::vector<std::string> words = {
        "/opt/orvel/bin/orvel_validate", "-R", "r", "-T", "t", "-G", "g"};
    for (const auto &o : GetParam().options)
        words.push_back(o);
    // A separate pass after the last push_back, because adding a word may reallocate the vector
    // and leave earlier pointers dangling.
    std::vector<char *> ptrs;
    for (auto &w : words)
        ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
    agt_ptable_t *t = nullptr;
    // ASSERT leaves the test on failure, when t would be null and the next line would dereference
    // it.
    ASSERT_EQ(agt_init_ptable((int)words.size(), ptrs.data(), &t), 0);
    EXPECT_EQ(t->method_opcode, GetParam().opcode);
    agt_free_ptable(t);
}

// -c and -u each overwrite the opcode, so the later one wins, also inside a grouped word: -cu
// gives UPDATE_R and -uc gives CREATE_R. -g turns an earlier -u into UPDATE_RG but leaves an
// earlier -c alone. Order matters: "-u -g" ends as UPDATE_RG, while "-g ... -u" ends as UPDATE_R.
INSTANTIATE_TEST_SUITE_P(
    Options, AgtOpcode,
    ::testing::Values(
        OpcodeCase{"none", {}, AGT_OPCODE_NONE},
        OpcodeCase{"create_then_group", {"-c", "-g", "Nodelist=a"}, AGT_OPCODE_CREATE_R},
        OpcodeCase{"group_then_create", {"-g", "Nodelist=a", "-c"}, AGT_OPCODE_CREATE_R},
        OpcodeCase{"update_then_group", {"-u", "-g", "Nodelist=a"}, AGT_OPCODE_UPDATE_RG},
        OpcodeCase{"group_then_update", {"-g", "Nodelist=a", "-u"}, AGT_OPCODE_UPDATE_R},
        OpcodeCase{"create_then_update", {"-c", "-u"}, AGT_OPCODE_UPDATE_R},
        OpcodeCase{"update_then_create", {"-u", "-c"}, AGT_OPCODE_CREATE_R},
        OpcodeCase{"grouped_letters", {"-cu"}, AGT_OPCODE_UPDATE_R},
        OpcodeCase{"grouped_reversed", {"-uc"}, AGT_OPCODE_CREATE_R},
        OpcodeCase{"values_only", {"-r", "Retry_count=1", "-x", "A=b"}, AGT_OPCODE_NONE},
        // The scan ends at the first word that is no option.
        OpcodeCase{"after_a_stray_word", {"stray", "-c"}, AGT_OPCODE_NONE},
        OpcodeCase{"after_double_dash", {"--", "-u"}, AGT_OPCODE_NONE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgtCommandLine, NamesLastOccurrenceWinsAndProgramBaseName) {
    // R is given twice and in both spellings, with the value attached (-Rfirst) and as a separate
    // word (-R second). Index 5 is the word "rg", which the pointer comparison below depends on.
    Argv a{"/opt/orvel/bin/orvel_svc_start",
           "-Rfirst",
           "-T",
           "ZELT.orvel",
           "-G",
           "rg",
           "-R",
           "second"};
    agt_ptable_t *t = nullptr;
    ASSERT_EQ(agt_init_ptable(a.argc(), a.argv(), &t), 0);
    EXPECT_STREQ(t->r_name, "second");
    EXPECT_STREQ(t->rt_name, "ZELT.orvel");
    EXPECT_STREQ(t->rg_name, "rg");
    // Compares addresses, not texts. Because the name is not copied, the argument vector must
    // outlive the table.
    EXPECT_EQ(t->rg_name, a.argv()[5]);  // points into the command line
    EXPECT_STREQ(t->current_method, "orvel_svc_start");
    // Parsing the command line fills in the names, method and opcode but creates no property
    // record. That is why the override tests build theirs through Table.
    EXPECT_EQ(t->r_props, nullptr);
    agt_free_ptable(t);
}

TEST(AgtCommandLine, SevenWordsOfValuesOnlyLeaveTheNamesNull) {
    // Seven words satisfy the length check although -R, -T and -G are all absent. agt_init_ptable
    // still returns 0, so a caller cannot take the names for granted after success.
    Argv a{"prog", "-r", "A=1", "-r", "B=2", "-r", "C=3"};
    agt_ptable_t *t = nullptr;
    ASSERT_EQ(agt_init_ptable(a.argc(), a.argv(), &t), 0);
    EXPECT_EQ(t->r_name, nullptr);
    EXPECT_EQ(t->rt_name, nullptr);
    EXPECT_EQ(t->rg_name, nullptr);
    agt_free_ptable(t);
}

TEST(AgtCommandLine, BadCommandLinesLogTheUsage) {
    // The three cases reach the usage message by different routes. The first has six words, too
    // few to be accepted. The other two have eight each, so the length is fine and the failure
    // comes from the letter z or from the -G that has no value after it.
    struct Case {
        const char *name;
        Argv argv;
    } cases[] = {
        {"six_words", {"./orvel_svc_stop", "-R", "r", "-T", "t", "-G"}},
        {"unknown_letter", {"./orvel_svc_stop", "-R", "r", "-T", "t", "-G", "g", "-z"}},
        {"missing_value", {"./orvel_svc_stop", "-c", "-u", "-R", "r", "-T", "t", "-G"}},
    };
    for (auto &c : cases) {
        LogCapture log;
        // A made-up address that is not null, so the check below can see that a failing call
        // resets the output pointer. It is not dereferenced.
        agt_ptable_t *t = reinterpret_cast<agt_ptable_t *>(0x1);
        EXPECT_EQ(agt_init_ptable(c.argv.argc(), c.argv.argv(), &t), -1) << c.name;
        EXPECT_EQ(t, nullptr) << c.name;
        // The message repeats argv[0] as it was given, including "./", whereas current_method
        // holds just the base name.
        EXPECT_EQ(log.texts_at(LOG_ERR),
                  std::vector<std::string>{"Usage: ./orvel_svc_stop" + kUsage})
            << c.name;
    }
}

namespace {

// Runs in a fresh process, where nothing has opened the log yet.
void initialize_with_six_words() {
    LogCapture log;
    Argv a{"orvel_svc_start", "-R", "r", "-T", "t", "-G"};
    agt_ptable_t *t = nullptr;
    int r = agt_initialize(a.argc(), a.argv(), &t);
    // The result has to travel back as an exit status, so the checks are collected in one flag
    // instead of EXPECT macros. The size is tested before the two lines are indexed, and && stops
    // there if a line is missing.
    bool ok = r == -1 && t == nullptr && log.lines().size() == 2 &&
              log.lines()[0].text == "Usage: orvel_svc_start" + kUsage &&
              log.lines()[1].text == "Failed to retrieve the resource information.";
    // With the log still unopened, messages must carry the default facility LOG_USER and an ident
    // that does not begin with "QM[". rfind with position 0 can match at the very start alone, so
    // it returns 0 for that prefix and npos otherwise.
    for (const auto &l : log.lines())
        ok = ok && l.facility == LOG_USER && l.ident.rfind("QM[", 0) != 0;
    exit(ok ? 0 : 1);
}

}  // namespace

TEST(AgtCommandLine, InitializeReportsABadCommandLineBeforeTheLogIsOpened) {
    // The threadsafe style runs the test binary again for the child instead of just forking. A log
    // opened by an earlier test in this process is therefore not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(initialize_with_six_words(), ::testing::ExitedWithCode(0), "");
}

TEST(AgtCommandLine, NullTableAddressIsAnInternalError) {
    // A complete command line of seven words, so the null table address is the one thing that can
    // make the call fail.
    Argv a{"p", "-R", "r", "-T", "t", "-G", "g"};
    LogCapture log;
    EXPECT_EQ(agt_initialize(a.argc(), a.argv(), nullptr), -1);
    // Exactly one line is expected: neither the usage nor the "Failed to retrieve the resource
    // information." of the bad command line follows it.
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"INTERNAL ERROR: Failed to retrieve the resource "
                                       "information: Null property table passed ."});
}

TEST(AgtCommandLine, EachScanStartsAfreshAfterOneThatStoppedInsideAGroup) {
    // The first scan stops at z, in the middle of -zc; a scan that did not
    // really restart would go on with the c of that old word.
    Argv bad{"p", "-zc", "-R", "r", "-T", "t", "-G", "g"};
    agt_ptable_t *t = nullptr;
    {
        // Absorbs the usage message of the failing scan. Its scope ends before the second scan
        // starts.
        LogCapture quiet;
        ASSERT_EQ(agt_init_ptable(bad.argc(), bad.argv(), &t), -1);
    }
    Argv good{"p", "-R", "r", "-T", "t", "-G", "g"};
    ASSERT_EQ(agt_init_ptable(good.argc(), good.argv(), &t), 0);
    // A leftover c from -zc would have made this CREATE_R, so NONE shows that the scan position
    // was reset.
    EXPECT_EQ(t->method_opcode, AGT_OPCODE_NONE);
    EXPECT_STREQ(t->r_name, "r");
    agt_free_ptable(t);
}

// --- extension property from the command line --------------------------

TEST(AgtExtPropFromArgs, FindsConvertsOrReports) {
    // One command line serves all the lookups below. The -r entry comes before the -x entries of
    // the same name to show that system-defined values are passed over, and the two spellings of
    // the timeout show that the first -x match is taken, not the last.
    Argv a{"p",  "-R",
           "r",  "-T",
           "t",  "-G",
           "g",  "-u",
           "-r", "Probe_timeout=5",
           "-x", "Probe_timeout=30",
           "-x", "PROBE_TIMEOUT=40",
           "-x", "Bad=abc",
           "-x", "Empty=",
           "-x", "List=a,,b",
           "-x", "Flag=true",
           "-x", "Mode=Fast"};
    rmx_extprop_t *v = nullptr;

    // The return value is 0 when the property was found and converted, 1 when it is not on the
    // command line and 2 on an error. The name is matched without regard to case. On success the
    // caller owns the returned struct.
    ASSERT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "probe_timeout", RMX_PROP_INT, &v), 0);
    EXPECT_EQ(v->type, RMX_PROP_INT);
    EXPECT_EQ(v->val.val_int, 30);  // the first match, not the -r value
    free(v);

    LogCapture log;
    EXPECT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Bad", RMX_PROP_INT, &v), 2);
    // v still held the address freed above, so null here means that the failing call cleared it.
    EXPECT_EQ(v, nullptr);
    // A value that does not convert is reported through the return code alone. The override
    // functions, by contrast, log an error for the same text.
    EXPECT_TRUE(log.lines().empty());

    // An empty value converts to 0 here. The overrides treat it differently: "Retry_count=" leaves
    // the stored number as it was.
    ASSERT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Empty", RMX_PROP_INT, &v), 0);
    EXPECT_EQ(v->val.val_int, 0);
    free(v);

    // The text that failed as an integer is fine as a string, because the requested type alone
    // decides the conversion. The string is a separate allocation and is freed before the struct
    // that points to it.
    ASSERT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Bad", RMX_PROP_STRING, &v), 0);
    EXPECT_STREQ(v->val.val_str, "abc");
    free(v->val.val_str);
    free(v);

    // An enum value is handed back as its text, with the case kept, and is freed separately like a
    // string.
    ASSERT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Mode", RMX_PROP_ENUM, &v), 0);
    EXPECT_STREQ(v->val.val_enum, "Fast");
    free(v->val.val_enum);
    free(v);

    ASSERT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Flag", RMX_PROP_BOOLEAN, &v), 0);
    EXPECT_EQ(v->val.val_boolean, 1);
    free(v);

    // Two commas in a row give an empty item, so "a,,b" has three items. The list has its own
    // release function, and the struct is still freed after it.
    ASSERT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "List", RMX_PROP_STRINGARRAY, &v), 0);
    EXPECT_EQ(items(v->val.val_strarray), (std::vector<std::string>{"a", "", "b"}));
    agt_free_strarray(v->val.val_strarray);
    free(v);

    // An empty list value counts as found: the call returns 0 with a struct whose list pointer is
    // null. The struct must still be freed.
    ASSERT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Empty", RMX_PROP_STRINGARRAY, &v), 0);
    EXPECT_EQ(v->val.val_strarray, nullptr);
    free(v);

    EXPECT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Missing", RMX_PROP_INT, &v), 1);
    // Flag is on the command line, so it is the unknown type 9 that produces the 2.
    EXPECT_EQ(agt_get_ext_prop_from_args(a.argc(), a.argv(), "Flag", 9, &v), 2);
    // The capture has been running since before the first failing lookup. This single line
    // therefore also shows that the missing property was not logged.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"INTERNAL ERROR: Invalid property type."});
}

TEST(AgtExtPropFromArgs, MalformedCommandLines) {
    rmx_extprop_t *v = nullptr;
    // The word without an equals sign comes first and ends the lookup with 2, although a usable
    // Probe_timeout follows it. These are just five words, and no usage is logged, so the minimum
    // length of agt_init_ptable does not apply here.
    Argv no_equals{"p", "-x", "Other", "-x", "Probe_timeout=3"};
    LogCapture log;
    EXPECT_EQ(agt_get_ext_prop_from_args(no_equals.argc(), no_equals.argv(), "Probe_timeout",
                                         RMX_PROP_INT, &v),
              2);
    EXPECT_TRUE(log.lines().empty());

    // -q is not a known letter and stands before the wanted property, so the scan fails before it
    // gets there. Unlike a missing equals sign, this does log the usage.
    Argv unknown{"prog", "-R", "r", "-q", "-x", "Probe_timeout=3"};
    EXPECT_EQ(agt_get_ext_prop_from_args(unknown.argc(), unknown.argv(), "Probe_timeout",
                                         RMX_PROP_INT, &v),
              2);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Usage: prog" + kUsage});

    log.clear();
    // The same faulty command line now logs no usage, which shows that the output address is
    // checked before the scan begins.
    EXPECT_EQ(agt_get_ext_prop_from_args(unknown.argc(), unknown.argv(), "X", 1, nullptr), 2);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"INTERNAL ERROR: Failed to retrieve the extension property: "
                                       "Invalid address."});
}

TEST(AgtExtProp, CommandLineValueNeedsNoFramework) {
    // No resource handle is open: a look into the framework would fail.
    Argv a{"p", "-R", "r", "-T", "t", "-G", "g", "-x", "Probe_timeout=30"};
    LogCapture log;
    rmx_extprop_t *v = nullptr;
    ASSERT_EQ(agt_get_ext_prop(a.argc(), a.argv(), "Probe_timeout", RMX_PROP_INT, &v), 0);
    EXPECT_EQ(v->val.val_int, 30);
    free(v);
    EXPECT_TRUE(log.lines().empty());
}

// --- proposed-value overrides ------------------------------------------

struct OverrideCase {
    const char *name;
    // Selects which of the three override functions the test body calls, and with it the record
    // that is written.
    char kind;  // 'r', 'x' or 'g'
    // Applied one after another to the same table, so a later entry can replace what an earlier
    // one stored.
    std::vector<std::string> args;
    int result;  // of the last one
    // May be null when the result and the errors say enough. It also runs after a failing case,
    // where it can confirm that the old value survived.
    std::function<void(const Table &)> check;
    // The default is an assertion too: a case that leaves it out expects nothing at LOG_ERR.
    std::vector<std::string> errors = {};
    friend void PrintTo(const OverrideCase &c, std::ostream *os) { *os << c.name; }
};

class AgtOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(AgtOverride, WritesTheFieldOrFails) {
    const OverrideCase &c = GetParam();
    Table tab;
    // What the framework would have loaded.
    tab.sp()->retry_count = 7;
    // Marks an extension property that has no value, as distinct from one set to 0. The presets in
    // this block differ from what the failing and empty cases would write by mistake, so an
    // unwanted change becomes visible.
    tab.ep()->monitor_retry_count = AGT_EXTPROP_NOT_SET;
    tab.ep()->probe_timeout = AGT_EXTPROP_NOT_SET;
    tab.rg()->maximum_primaries = 1;
    LogCapture log;
    // Each call overwrites r, so an earlier failure in the list would show up in the log
    // comparison and not here.
    int r = 0;
    for (const auto &arg : c.args) {
        if (c.kind == 'r')
            r = agt_process_sysdef_prop(arg.c_str(), &tab.t->r_props->sysdef_props);
        if (c.kind == 'x')
            r = agt_process_common_extprop(arg.c_str(), &tab.t->r_props->ext_props);
        if (c.kind == 'g')
            r = agt_process_rg_prop(arg.c_str(), &tab.t->rg_props);
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(log.texts_at(LOG_ERR), c.errors);
    if (c.check)
        c.check(tab);
}

// Names and the failover words are matched without regard to case, with none, hard and soft stored
// as 0, 1 and 2. Integers take their leading digits, so "12abc" gives 12, but "abc" has none and
// fails with the old 7 kept. An unknown name succeeds and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    SystemDefined, AgtOverride,
    ::testing::Values(
        OverrideCase{"failover_none",
                     'r',
                     {"Failover_mode=none"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->failover_mode, 0); }},
        OverrideCase{"failover_hard",
                     'r',
                     {"Failover_mode=Hard"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->failover_mode, 1); }},
        OverrideCase{"failover_soft",
                     'r',
                     {"failover_MODE=SOFT"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->failover_mode, 2); }},
        OverrideCase{"empty_int_keeps_value",
                     'r',
                     {"Retry_count="},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->retry_count, 7); }},
        OverrideCase{"trailing_text",
                     'r',
                     {"Retry_count=12abc"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->retry_count, 12); }},
        OverrideCase{"later_value_stands",
                     'r',
                     {"Retry_count=3", "RETRY_COUNT=5"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->retry_count, 5); }},
        OverrideCase{
            "every_integer",
            'r',
            {"Cheap_probe_interval=1", "Thorough_probe_interval=2", "Retry_interval=3",
             "START_TIMEOUT=4", "stop_timeout=5", "MONITOR_STOP_TIMEOUT=6", "Scalable=TRUE"},
            0,
            [](const Table &t) {
                auto *s = t.sp();
                // One vector comparison covers all seven fields and prints them together on a
                // mismatch. The order follows the arguments, and the final 1 is Scalable=TRUE.
                EXPECT_EQ((std::vector<int>{s->cheap_probe_interval, s->thorough_probe_interval,
                                            s->retry_interval, s->start_timeout, s->stop_timeout,
                                            s->monitor_stop_timeout, s->scalable}),
                          (std::vector<int>{1, 2, 3, 4, 5, 6, 1}));
            }},
        OverrideCase{"not_a_number",
                     'r',
                     {"Retry_count=abc"},
                     -1,
                     [](const Table &t) { EXPECT_EQ(t.sp()->retry_count, 7); },
                     {"INTERNAL ERROR: Failed to convert string abc to int."}},
        OverrideCase{"without_equals",
                     'r',
                     {"Retry_count"},
                     -1,
                     nullptr,
                     {"INTERNAL ERROR: Invalid argument Retry_count."}},
        OverrideCase{"lists_keep_equals_and_empty_pieces",
                     'r',
                     {"Resource_dependencies=a=b,,c", "Resource_dependencies_weak=w",
                      "Network_resources_used=lh1,lh2"},
                     0,
                     [](const Table &t) {
                         // The argument is split at its first equals sign, so the second one stays
                         // in the value and "a=b,,c" yields "a=b", an empty item and "c".
                         EXPECT_EQ(items(t.sp()->resource_dependencies),
                                   (std::vector<std::string>{"a=b", "", "c"}));
                         EXPECT_EQ(items(t.sp()->resource_dependencies_weak),
                                   std::vector<std::string>{"w"});
                         EXPECT_EQ(items(t.sp()->network_resources_used),
                                   (std::vector<std::string>{"lh1", "lh2"}));
                     }},
        OverrideCase{"empty_list_is_null",
                     'r',
                     {"Network_resources_used=a", "Network_resources_used="},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->network_resources_used, nullptr); }},
        OverrideCase{"port_list_two",
                     'r',
                     {"Port_list=389/tcp,636/tcp"},
                     0,
                     [](const Table &t) {
                         // ASSERT guards the indexing below. port_list keeps the items, while
                         // ports is a parallel array of the parsed numbers with its length given
                         // by port_list->count.
                         ASSERT_EQ(t.sp()->port_list->count, 2u);
                         ASSERT_NE(t.sp()->ports, nullptr);
                         EXPECT_EQ(t.sp()->ports[0].port, 389);
                         EXPECT_EQ(t.sp()->ports[1].port, 636);
                     }},
        OverrideCase{"port_list_empty",
                     'r',
                     {"Port_list=389/tcp", "Port_list="},
                     0,
                     [](const Table &t) {
                         // Port_list differs from the other lists: an empty value leaves a list
                         // record with count 0 instead of null. The parsed ports of the earlier
                         // 389/tcp are gone as well.
                         ASSERT_NE(t.sp()->port_list, nullptr);
                         EXPECT_EQ(t.sp()->port_list->count, 0u);
                         EXPECT_EQ(t.sp()->ports, nullptr);
                     }},
        OverrideCase{"port_list_bad",
                     'r',
                     {"Port_list=389"},
                     -1,
                     [](const Table &t) { EXPECT_EQ(t.sp()->ports, nullptr); },
                     {"This list element in System property Port_list is missing a protocol: "
                      "389."}},
        OverrideCase{"port_list_bad_second",
                     'r',
                     {"Port_list=389/tcp,636/xyz"},
                     -1,
                     nullptr,
                     {"This list element in System property Port_list has an invalid protocol: "
                      "xyz."}},
        OverrideCase{"unknown_name",
                     'r',
                     {"Foo=1"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.sp()->retry_count, 7); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Extension properties follow the same rules: the split is at the first equals sign, so the
// version "1.0=b" stays whole, and an empty integer leaves AGT_EXTPROP_NOT_SET in place. Case
// names may repeat those of the other suites because gtest puts the instantiation name in front.
INSTANTIATE_TEST_SUITE_P(
    Extension, AgtOverride,
    ::testing::Values(
        OverrideCase{"confdir_list",
                     'x',
                     {"Confdir_list=/srv/a,/srv/b"},
                     0,
                     [](const Table &t) {
                         EXPECT_EQ(items(t.ep()->confdir_list),
                                   (std::vector<std::string>{"/srv/a", "/srv/b"}));
                     }},
        OverrideCase{"confdir_list_empty",
                     'x',
                     {"Confdir_list=/a", "Confdir_list="},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.ep()->confdir_list, nullptr); }},
        OverrideCase{"integers",
                     'x',
                     {"Monitor_retry_count=4", "monitor_retry_interval=2", "Probe_timeout=30"},
                     0,
                     [](const Table &t) {
                         EXPECT_EQ(t.ep()->monitor_retry_count, 4);
                         EXPECT_EQ(t.ep()->monitor_retry_interval, 2);
                         EXPECT_EQ(t.ep()->probe_timeout, 30);
                     }},
        OverrideCase{"empty_keeps_not_set",
                     'x',
                     {"Probe_timeout="},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.ep()->probe_timeout, AGT_EXTPROP_NOT_SET); }},
        OverrideCase{"paramtable_version",
                     'x',
                     {"Paramtable_version=1.0=b"},
                     0,
                     [](const Table &t) { EXPECT_STREQ(t.ep()->paramtable_version, "1.0=b"); }},
        OverrideCase{"bad_integer",
                     'x',
                     {"Probe_timeout=abc"},
                     -1,
                     nullptr,
                     {"INTERNAL ERROR: Failed to convert string abc to int."}},
        OverrideCase{"without_equals",
                     'x',
                     {"Probe_timeout"},
                     -1,
                     nullptr,
                     {"INTERNAL ERROR: Invalid argument for extension property: Probe_timeout."}},
        OverrideCase{"unknown_name", 'x', {"Foo=1"}, 0, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Resource_list is accepted with 0 but not stored, so a caller gets no sign that it was passed
// over. RG_mode is kept as a number, 2 for scalable and 1 for Failover.
INSTANTIATE_TEST_SUITE_P(
    Group, AgtOverride,
    ::testing::Values(
        OverrideCase{"resource_list_is_not_ours",
                     'g',
                     {"Resource_list=a,b"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.rg()->resource_list, nullptr); }},
        OverrideCase{
            "every_field",
            'g',
            {"Nodelist=n1,n2", "Maximum_primaries=2", "Desired_primaries=2",
             "Global_resources_used=*", "RG_mode=scalable", "Implicit_network_dependencies=TRUE",
             "Pathprefix=/global/rg", "Pingpong_interval=3600"},
            0,
            [](const Table &t) {
                auto *g = t.rg();
                EXPECT_EQ(items(g->nodelist), (std::vector<std::string>{"n1", "n2"}));
                EXPECT_EQ(items(g->global_resources_used), std::vector<std::string>{"*"});
                // The five numbers in field order: both primaries counts are 2, RG_mode=scalable
                // gives 2, TRUE gives 1, and the interval is 3600.
                EXPECT_EQ(
                    (std::vector<int>{g->maximum_primaries, g->desired_primaries, g->rg_mode,
                                      g->implicit_network_dependencies, g->pingpong_interval}),
                    (std::vector<int>{2, 2, 2, 1, 3600}));
                EXPECT_STREQ(g->pathprefix, "/global/rg");
            }},
        OverrideCase{"rg_mode_other",
                     'g',
                     {"RG_mode=Failover"},
                     0,
                     [](const Table &t) { EXPECT_EQ(t.rg()->rg_mode, 1); }},
        OverrideCase{"bad_integer",
                     'g',
                     {"Maximum_primaries=x"},
                     -1,
                     [](const Table &t) { EXPECT_EQ(t.rg()->maximum_primaries, 1); },
                     {"INTERNAL ERROR: Failed to convert string x to int."}},
        OverrideCase{"without_equals",
                     'g',
                     {"Nodelist"},
                     -1,
                     nullptr,
                     {"INTERNAL ERROR: Invalid argument for resource group property: Nodelist."}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgtOverrides, IgnoredNamesAreNamedAtDebugLevelNine) {
    Table tab;
    LogCapture log;
    // The debug level is global to the process, so it goes back to 0 after the calls to keep later
    // tests from logging at level 9.
    agt_syslog_debuglevel = 9;
    EXPECT_EQ(agt_process_sysdef_prop("Foo=1", &tab.t->r_props->sysdef_props), 0);
    EXPECT_EQ(agt_process_common_extprop("Bar=2", &tab.t->r_props->ext_props), 0);
    // An unknown group property also returns 0, but it leaves no debug line, which is why the list
    // below has two entries for three calls.
    EXPECT_EQ(agt_process_rg_prop("Baz=3", &tab.t->rg_props), 0);
    agt_syslog_debuglevel = 0;
    EXPECT_EQ(log.texts_at(LOG_DEBUG),
              (std::vector<std::string>{
                  "Ignore system defined property <Foo> for when parsing argument list\n",
                  "Ignore extension property <Bar> for when parsing argument list\n"}));
}

TEST(AgtOverrides, MissingRecordIsRefusedNotDereferenced) {
    agt_sysdef_props_t *none = nullptr;
    LogCapture log;
    // Both levels of indirection are covered: first a valid address that holds a null record, then
    // no address at all. Each call returns -1 and logs one error.
    EXPECT_EQ(agt_process_sysdef_prop("Retry_count=1", &none), -1);
    EXPECT_EQ(agt_process_sysdef_prop("Retry_count=1", nullptr), -1);
    EXPECT_EQ(log.texts_at(LOG_ERR).size(), 2u);
}

// --- dump ---------------------------------------------------------------

TEST(AgtStrarrayToStr, JoinsWithCommas) {
    char a[] = "a", b[] = "b", c[] = "c";
    char *abc[] = {a, b, c};
    // All lists with items share one array, so the list of one shows that the count, and not the
    // array's own length, ends the join. The empty list has null items as well.
    agt_strarray_t three{3, 0, abc}, one{1, 0, abc}, empty{};
    struct Case {
        const agt_strarray_t *list;
        const char *text;
    } cases[] = {{&three, "a,b,c"}, {&one, "a"}, {&empty, "NULL"}, {nullptr, "NULL"}};
    for (const auto &cs : cases) {
        // The result is on the heap even when the text is "NULL", so the caller frees it in every
        // case.
        char *s = strarray_to_str(cs.list);
        EXPECT_STREQ(s, cs.text);
        free(s);
    }
}

TEST(AgtStrarrayToStr, LongJoinIsCutWithAMarker) {
    std::string item(400, 'x');
    char *p = item.data();
    char *three[] = {p, p, p};  // 1202 characters joined
    agt_strarray_t l{3, 0, three};
    char *s = strarray_to_str(&l);
    std::string joined = item + "," + item + "," + item;
    // The cut keeps 1020 characters and adds three dots, 1023 in all. That equals the longest join
    // that is returned whole: 511 + 1 + 511 below.
    EXPECT_EQ(std::string(s), joined.substr(0, 1020) + "...");
    free(s);

    // 1023 characters still fit.
    std::string a(511, 'a'), b(511, 'b');
    char *two[] = {a.data(), b.data()};
    agt_strarray_t fits{2, 0, two};
    s = strarray_to_str(&fits);
    EXPECT_EQ(std::string(s), a + "," + b);
    free(s);
}

TEST(AgtPrintPtable, CreateTableLinesAtTheCappedLevel) {
    Table tab;
    agt_ptable_t *t = tab.t;
    char r[] = "newres", rt[] = "ZELT.orvel", rg[] = "ldap-rg";
    // The names point to local arrays, just as they point into the command line after a real
    // parse.
    t->r_name = r;
    t->rt_name = rt;
    t->rg_name = rg;
    t->method_opcode = AGT_OPCODE_CREATE_R;
    // The lists are filled through the override functions so that the table owns memory its
    // destructor can release. This happens before the capture starts, which keeps the expected
    // lines to the dump alone.
    ASSERT_EQ(agt_process_sysdef_prop("Port_list=389/tcp,636/tcp", &t->r_props->sysdef_props), 0);
    ASSERT_EQ(agt_process_common_extprop("Confdir_list=/srv/ds", &t->r_props->ext_props), 0);
    ASSERT_EQ(agt_process_rg_prop("Nodelist=n1,n2", &t->rg_props), 0);

    LogCapture log;
    agt_syslog_debuglevel = 9;
    agt_print_ptable(12, t);  // written at 9
    // The whole dump in its fixed order. Numbers that were not set print as 0 and missing lists as
    // NULL, but a missing path prefix prints as nothing. A null paramtable_version gives no line
    // at all, and a null rt_props gives one line in place of the type section.
    std::vector<std::string> expected = {"R_Name: newres\n",
                                         "RT_Name: ZELT.orvel\n",
                                         "RG_Name: ldap-rg\n",
                                         "Current_Method: orvel_validate\n",
                                         "Method_Opcode: Create_R\n",
                                         "=== R properties ===\n",
                                         "Strong_Dep: NULL\n",
                                         "Weak_Dep: NULL\n",
                                         "Net_Resources_Used: NULL\n",
                                         "Failover_Mode: 0\n",
                                         "Cheap_Probe_Intvl: 0\n",
                                         "Thorough_Probe_Intvl: 0\n",
                                         "Retry_count: 0\n",
                                         "Retry_Interval: 0\n",
                                         "Start_Timeout: 0\n",
                                         "Stop_Timeout: 0\n",
                                         "Monitor_Stop_Timeout: 0\n",
                                         "Scalable: 0\n",
                                         "Port_list: 389/tcp,636/tcp\n",
                                         "ConfDirList: /srv/ds\n",
                                         "AGT_EXTPROP_MONITOR_RETRY_COUNT: 0\n",
                                         "AGT_EXTPROP_MONITOR_RETRY_INTERVAL: 0\n",
                                         "Probe_Timeout: 0\n",
                                         "RT props not available\n",
                                         "=== RG properties ===\n",
                                         "Nodelist: n1,n2\n",
                                         "Max_Primaries: 0\n",
                                         "Desired_Primaries: 0\n",
                                         "Global_R_Used: NULL\n",
                                         "RG_mode: 0\n",
                                         "RG_Impl_Net_Depend: 0\n",
                                         "Path_Prefix: \n"};
    EXPECT_EQ(log.texts(), expected);

    log.clear();
    // The requested 12 is capped to 9, and 9 is still above 8, so nothing is written.
    agt_syslog_debuglevel = 8;
    agt_print_ptable(12, t);
    EXPECT_TRUE(log.lines().empty());
    agt_syslog_debuglevel = 0;
    // Level 0 is written even with debugging off. Comparing the number of lines is enough here,
    // since the texts were checked above.
    agt_print_ptable(0, t);
    EXPECT_EQ(log.texts().size(), expected.size());
}

TEST(AgtPrintPtable, TypePartAndMissingNames) {
    Table tab;
    agt_ptable_t *t = tab.t;
    // The name came from strdup in Table, so it is freed before the pointer is cleared.
    free(t->current_method);
    t->current_method = nullptr;
    t->method_opcode = 7;
    agt_rt_props_t rt{};
    char svc[] = "orvel", base[] = "/opt/orvel/bin", start[] = "orvel_svc_start";
    char n1[] = "n1";
    char *nodes[] = {n1};
    agt_strarray_t installed{1, 0, nodes};
    rt.svc_name = svc;
    rt.rt_basedir = base;
    rt.start_method = start;
    rt.installed_nodes = &installed;
    rt.failover = 1;
    rt.api_version = 2;
    // Borrowed from the stack, together with the strings and the node list it points to. It must
    // be taken out of the table before the table is destroyed.
    t->rt_props = &rt;
    agt_ext_props_t *ep = t->r_props->ext_props;
    char vers[] = "1.1";
    ep->paramtable_version = vers;

    LogCapture log;
    agt_syslog_debuglevel = 1;
    agt_print_ptable(1, t);
    agt_syslog_debuglevel = 0;
    t->rt_props = nullptr;  // not the table's memory
    // This too is a stack array that the table must not keep. Both pointers are cleared before any
    // check runs, so no early exit can leave them in place.
    ep->paramtable_version = nullptr;

    auto lines = log.texts();
    auto has = [&](const std::string &s) {
        return std::find(lines.begin(), lines.end(), s) != lines.end();
    };
    EXPECT_EQ(lines[0], "R_Name: None\n");
    EXPECT_EQ(lines[3], "Current_Method: None\n");
    // In the dump with a known opcode this heading has index 5. Here it moves up to 4 because the
    // opcode line is left out rather than printed with a placeholder.
    EXPECT_EQ(lines[4], "=== R properties ===\n");  // no opcode line for 7
    EXPECT_TRUE(has("Paramtable_Vers: 1.1\n"));
    // Takes the lines from the type heading up to, but not including, the group heading. Comparing
    // the whole slice catches extra or reordered lines, which the has() lookup would miss.
    std::vector<std::string> rt_lines(
        std::find(lines.begin(), lines.end(), "=== RT properties ===\n"),
        std::find(lines.begin(), lines.end(), "=== RG properties ===\n"));
    EXPECT_EQ(rt_lines,
              (std::vector<std::string>{
                  "=== RT properties ===\n", "Svc_Name: orvel\n", "Single_Instance: 0\n",
                  "Init_Nodes: 0\n", "Install_Nodes: n1\n", "FailOver: 1\n", "Api_Version: 2\n",
                  "BaseDir: /opt/orvel/bin\n", "Start_Method: orvel_svc_start\n"}));
}

TEST(AgtPrintPtable, NullTableWritesNothing) {
    LogCapture log;
    // Level 0 would be written with debugging off, so the silence comes from the null table and
    // not from the level.
    agt_print_ptable(0, nullptr);
    EXPECT_TRUE(log.lines().empty());
}
