// The manual pages as built, read as man reads them, and held against the
// programs' own --help: a command, an option or a synopsis that one of
// them has and the other has not is a page that misleads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orch_test.h"

namespace {

using Strings = std::vector<std::string>;
using Set = std::set<std::string>;

const std::string kMan = MAN_BUILD_DIR;

// A page as scdoc wrote it: its lines, by section (.SH), in order.
struct Page {
    std::string file;
    std::vector<std::pair<std::string, Strings>> sections;

    const Strings &section(const std::string &name) const {
        static const Strings none;
        for (const auto &[n, lines] : sections)
            if (n == name)
                return lines;
        return none;
    }
    bool has(const std::string &name) const {
        for (const auto &s : sections)
            if (s.first == name)
                return true;
        return false;
    }
};

Page read_page(const std::string &name) {
    Page p;
    p.file = kMan + "/" + name;
    std::istringstream in(orchtest::read_file(p.file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            std::string title = line.substr(4);
            if (title.size() >= 2 && title.front() == '"' && title.back() == '"')
                title = title.substr(1, title.size() - 2);
            p.sections.emplace_back(title, Strings{});
        } else if (!p.sections.empty()) {
            p.sections.back().second.push_back(line);
        }
    }
    return p;
}

// A line of roff as a reader sees it: no font changes, no zero-width
// escapes.
std::string plain(const std::string &roff) {
    static const std::regex font(R"(\\f[BIRP])");
    std::string s = std::regex_replace(roff, font, "");
    for (size_t at; (at = s.find("\\&")) != std::string::npos;)
        s.erase(at, 2);
    for (size_t at; (at = s.find("\\-")) != std::string::npos;)
        s.erase(at, 1);
    return s;
}

// The options a roff text sets in bold: "-n", "--json".
Set bold_options(const Strings &lines) {
    static const std::regex bold(R"(\\fB(--?[A-Za-z][A-Za-z-]*)\\f[RP])");
    Set out;
    for (const std::string &l : lines)
        for (std::sregex_iterator it(l.begin(), l.end(), bold), end; it != end; ++it)
            out.insert((*it)[1]);
    return out;
}

// The options a help text describes: those that begin one of its lines
// after a margin ("  -n NODE  on NODE"); the way to ask for help itself
// aside.
Set help_options(const std::string &text) {
    static const std::regex opt(R"(^\s+(--?[A-Za-z][A-Za-z-]*))");
    Set out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, opt))
            out.insert(m[1]);
    }
    out.erase("-h");
    out.erase("--help");
    return out;
}

// The options a synopsis names: "-n" of "[-n NODE]".
Set synopsis_options(const std::string &synopsis) {
    static const std::regex opt(R"((^|[\s\[|])(--?[A-Za-z][A-Za-z-]*))");
    Set out;
    for (std::sregex_iterator it(synopsis.begin(), synopsis.end(), opt), end; it != end; ++it)
        out.insert((*it)[2]);
    return out;
}

Set without_help(Set s) {
    s.erase("-h");
    s.erase("--help");
    return s;
}

std::string joined(const Set &s) {
    std::string out;
    for (const std::string &x : s)
        out += (out.empty() ? "" : " ") + x;
    return out;
}

Strings lines_of(const std::string &text) {
    Strings out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// PROGRAM's path from PATH, or "" with a failure saying what is missing.
std::string tool(const std::string &program, const char *package) {
    std::stringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');) {
        std::string p = dir + "/" + program;
        if (!dir.empty() && access(p.c_str(), X_OK) == 0)
            return p;
    }
    ADD_FAILURE() << program << " is not installed (scripts/deps.sh installs " << package << ")";
    return "";
}

const Strings kPages = {"orchadm.8",        "orchd.8",      "wardctl.8",
                        "clockcap.1",       "ZELT.orvel.5", "ZELT.LogicalHostname.5",
                        "ZELT.MountGuard.5"};

// A node directory of its own, so that no command here can reach the
// machine's store even when its --help is broken.
class Man : public ::testing::Test {
   protected:
    orchtest::TempRoot root;

    orchtest::RunResult adm(Strings args) {
        args.insert(args.begin(), orchtest::bin("orchadm"));
        return orchtest::run(args);
    }
};

// ---- the pages as man shows them ----

TEST_F(Man, EveryPageRendersWithoutWarnings) {
    std::string groff = tool("groff", "groff-base"), man = tool("man", "man-db");
    ASSERT_FALSE(groff.empty() || man.empty());
    for (const std::string &name : kPages) {
        SCOPED_TRACE(name);
        std::string file = kMan + "/" + name;
        auto g = orchtest::run({groff, "-man", "-ww", "-z", file});
        EXPECT_EQ(0, g.status) << g.err;
        EXPECT_EQ("", g.err);
        auto m = orchtest::run({man, "-l", "--warnings", file},
                               {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"});
        EXPECT_EQ(0, m.status) << m.err;
        EXPECT_EQ("", m.err);
        EXPECT_NE(std::string::npos, m.out.find("NAME")) << m.out;
        // Nothing runs past the width, examples included.
        int n = 0;
        for (const std::string &l : lines_of(m.out)) {
            ++n;
            // Columns, not bytes: the hyphen man puts at a break is three.
            size_t cols = 0;
            for (unsigned char c : l)
                cols += (c & 0xC0) != 0x80;
            EXPECT_LE(cols, 80u) << "line " << n << ": " << l;
        }
    }
}

// What a reader looks for, and what whatis and apropos read: "NAME - what
// it is" as the NAME section's one line.
TEST_F(Man, EveryPageHasItsSections) {
    const Strings common = {"NAME", "SYNOPSIS", "DESCRIPTION", "EXAMPLES", "SEE ALSO"};
    // clockcap reads no file and no variable of its own.
    const std::map<std::string, Strings> more = {
        {"orchadm.8", {"COMMANDS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS"}},
        {"orchd.8", {"OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS"}},
        {"wardctl.8", {"OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS"}},
        {"clockcap.1", {"OPTIONS", "EXIT STATUS"}},
        {"ZELT.orvel.5", {"PROPERTIES", "FILES"}},
        {"ZELT.LogicalHostname.5", {"PROPERTIES", "FILES"}},
        {"ZELT.MountGuard.5", {"PROPERTIES", "ENVIRONMENT", "FILES"}},
    };
    for (const std::string &name : kPages) {
        SCOPED_TRACE(name);
        Page p = read_page(name);
        Strings want = common;
        for (const std::string &s : more.at(name))
            want.push_back(s);
        for (const std::string &s : want)
            EXPECT_TRUE(p.has(s)) << "no section " << s;
        std::string title = name.substr(0, name.rfind('.'));
        std::string line;
        for (const std::string &l : p.section("NAME"))
            if (!l.empty() && l[0] != '.')
                line += plain(l);
        EXPECT_EQ(0u, line.rfind(title + " - ", 0)) << line;
    }
}

// A reference to one of these pages names the section it is in.
TEST_F(Man, ReferencesToThesePagesNameTheirSections) {
    std::map<std::string, std::string> section;
    for (const std::string &name : kPages)
        section[name.substr(0, name.rfind('.'))] = name.substr(name.rfind('.') + 1);
    static const std::regex ref(R"(\b(orchadm|orchd|wardctl|clockcap|ZELT\.[A-Za-z]+)\((\w+)\))");
    for (const std::string &name : kPages) {
        SCOPED_TRACE(name);
        std::string text = plain(orchtest::read_file(kMan + "/" + name));
        int seen = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
            ++seen;
            std::string to = (*it)[1], sec = (*it)[2];
            ASSERT_TRUE(section.count(to)) << "no page " << to;
            EXPECT_EQ(section[to], sec) << (*it)[0];
        }
        EXPECT_GT(seen, 0) << "refers to no other page of the system";
    }
}

// ---- orchadm(8) against orchadm's --help ----

// One command of orchadm(8)'s COMMANDS: its heading as a reader sees it
// and the options its entry sets in bold.
struct Entry {
    std::string heading;
    Set options;
};

std::vector<Entry> command_entries(const Page &p) {
    std::vector<Entry> out;
    for (const std::string &l : p.section("COMMANDS")) {
        if (l.rfind("\\fBorchadm ", 0) == 0) {
            out.push_back({plain(l), bold_options({l})});
        } else if (!out.empty() && l.rfind(".SS", 0) != 0) {
            for (const std::string &o : bold_options({l}))
                out.back().options.insert(o);
        }
    }
    return out;
}

// "orchadm resource enable|disable RES" -> the commands it stands for,
// each with its own synopsis.
std::vector<std::pair<Strings, std::string>> commands_of(const std::string &synopsis) {
    std::istringstream in(synopsis);
    Strings words;
    for (std::string w; in >> w;)
        words.push_back(w);
    // The command's words: lower-case ones after "orchadm".
    size_t n = 1;
    while (n < words.size() && std::regex_match(words[n], std::regex("[a-z|]+")))
        ++n;
    Strings cmd(words.begin() + 1, words.begin() + n);
    std::vector<std::pair<Strings, std::string>> out;
    std::string last = cmd.empty() ? "" : cmd.back();
    std::stringstream alts(last);
    for (std::string verb; std::getline(alts, verb, '|');) {
        Strings c = cmd;
        c.back() = verb;
        std::string s = "orchadm";
        for (const std::string &w : c)
            s += " " + w;
        for (size_t i = n; i < words.size(); ++i)
            s += " " + words[i];
        out.emplace_back(c, s);
    }
    return out;
}

TEST_F(Man, OrchadmPageHasEveryCommandOfTheHelpAndNoOther) {
    auto r = adm({"--help"});
    ASSERT_EQ(0, r.status) << r.err;
    Set help;
    for (const std::string &l : lines_of(r.out))
        if (l.rfind("  orchadm ", 0) == 0)
            help.insert(l.substr(2));
    ASSERT_FALSE(help.empty()) << r.out;
    Set page;
    for (const Entry &e : command_entries(read_page("orchadm.8")))
        page.insert(e.heading);
    for (const std::string &s : help)
        EXPECT_TRUE(page.count(s)) << "orchadm(8) has no entry \"" << s << "\"";
    for (const std::string &s : page)
        EXPECT_TRUE(help.count(s)) << "orchadm --help does not list \"" << s << "\"";
}

// Each command's own --help begins with its synopsis as orchadm(8) and
// orchadm --help write it, and describes the options that its entry of
// the page describes: no more, no fewer, and every one of its synopsis.
TEST_F(Man, EachCommandsHelpAgreesWithItsEntry) {
    std::vector<Entry> entries = command_entries(read_page("orchadm.8"));
    ASSERT_FALSE(entries.empty());
    for (const Entry &e : entries) {
        for (const auto &[words, synopsis] : commands_of(e.heading)) {
            SCOPED_TRACE(synopsis);
            Strings args = words;
            args.push_back("--help");
            auto r = adm(args);
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_EQ("", r.err);
            EXPECT_EQ("usage: " + synopsis, lines_of(r.out).at(0));
            Set described = help_options(r.out);
            EXPECT_EQ(joined(without_help(e.options)), joined(described))
                << "the page's options, then those the help describes:\n"
                << r.out;
            for (const std::string &o : synopsis_options(synopsis))
                EXPECT_TRUE(described.count(o)) << "the help does not describe " << o;
            // -h is the same request, and no command is run for either.
            args.back() = "-h";
            auto h = adm(args);
            EXPECT_EQ(0, h.status);
            EXPECT_EQ(r.out, h.out);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root.store())) << "a --help made the store";
}

// orchadm NOUN --help lists the noun's commands, as orchadm --help does.
TEST_F(Man, NounHelpListsTheNounsCommands) {
    auto all = adm({"--help"});
    ASSERT_EQ(0, all.status);
    for (const char *noun : {"cluster", "node", "type", "group", "resource"}) {
        SCOPED_TRACE(noun);
        std::string want = "usage:\n";
        for (const std::string &l : lines_of(all.out))
            if (l.rfind(std::string("  orchadm ") + noun + " ", 0) == 0)
                want += l + "\n";
        auto r = adm({noun, "--help"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(want, r.out);
        EXPECT_NE("usage:\n", want);
    }
}

// ---- the other programs ----

struct ProgramCase {
    const char *program;
    const char *help;  // the option that asks for it
    const char *page;
};

void PrintTo(const ProgramCase &c, std::ostream *os) {
    *os << c.program << " " << c.help;
}

class ProgramHelp : public Man, public ::testing::WithParamInterface<ProgramCase> {};

// Every synopsis of the usage is one of the page's, and the options the
// help describes are those that the page's SYNOPSIS and OPTIONS set in
// bold, every one of its synopses among them.
TEST_P(ProgramHelp, AgreesWithThePage) {
    const ProgramCase &c = GetParam();
    auto r = orchtest::run({orchtest::bin(c.program), c.help});
    ASSERT_EQ(0, r.status) << r.err;
    Page p = read_page(c.page);
    Set synopses;
    for (const std::string &l : p.section("SYNOPSIS"))
        if (!l.empty() && l[0] != '.')
            synopses.insert(plain(l));
    for (const std::string &l : lines_of(r.out)) {
        std::string s;
        if (l.rfind("usage: ", 0) == 0)
            s = l.substr(7);
        else if (l.rfind("       ", 0) == 0 && l.find(c.program) == 7)
            s = l.substr(7);
        else
            continue;
        EXPECT_TRUE(synopses.count(s)) << c.page << " has no synopsis \"" << s << "\"";
        for (const std::string &o : without_help(synopsis_options(s)))
            EXPECT_TRUE(help_options(r.out).count(o)) << "the help does not describe " << o;
    }
    Strings page_lines = p.section("SYNOPSIS");
    for (const std::string &l : p.section("OPTIONS"))
        page_lines.push_back(l);
    EXPECT_EQ(joined(without_help(bold_options(page_lines))), joined(help_options(r.out)))
        << "the page's options, then those the help describes:\n"
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramHelp,
                         ::testing::Values(ProgramCase{"orchd", "--help", "orchd.8"},
                                           ProgramCase{"wardctl", "--help", "wardctl.8"},
                                           ProgramCase{"clockcap", "--help", "clockcap.1"}),
                         [](const auto &info) { return std::string(info.param.program); });

// ---- the registration files, as the build reads them ----

// A registration with one property that lacks its description, and the same
// with it: each generator the build runs on a registration file must stop
// on the first, naming the property, and write nothing; the second shows
// that nothing else in the file stops it.
TEST(Registration, APropertyWithoutADescriptionStopsEachGenerator) {
    orchtest::TempRoot root;
    const std::string dir = root.path() + "/tmp", src = ORCH_SOURCE_DIR;
    auto registration = [](bool described) {
        std::string probe = R"("type": "int", "default": 30, "min": 1)";
        if (described)
            probe += R"(, "description": "Time-out of one probe")";
        return std::string(R"({"resource_type": "ZELT.t", "RT_basedir": "/opt/t",)"
                           R"( "RT_version": "1.0", "methods": {"START": "t_start"},)"
                           R"( "system_properties": {"START_TIMEOUT": {"default": 300,)"
                           R"( "min": 1, "description": "Seconds that START may take"}},)"
                           R"( "extension_properties": {"Probe_timeout": {)") +
               probe + "}}}\n";
    };
    orchtest::write_file(dir + "/page.5.scd.in", "@PROPERTIES@\n");
    orchtest::write_file(dir + "/ocf.cmake",
                         "cmake_minimum_required(VERSION 3.25)\n"
                         "include(${PROJECT_SOURCE_DIR}/src/cmd/ha-services/orvel/ocf/"
                         "ocf_metadata.cmake)\n"
                         "orvel_ocf_from_registration(${REG})\n"
                         "file(WRITE ${OUT} \"${ORVEL_OCF_PARAMETERS}\")\n");
    struct Generator {
        const char *name;
        Strings args;  // after -DREG= and -DOUT=
    };
    const std::vector<Generator> generators = {
        {"type_page", {"-DIN=" + dir + "/page.5.scd.in", "-P", src + "/man/type_page.cmake"}},
        {"ocf_metadata", {"-DPROJECT_SOURCE_DIR=" + src, "-P", dir + "/ocf.cmake"}},
    };
    for (const Generator &g : generators) {
        for (bool described : {false, true}) {
            SCOPED_TRACE(std::string(g.name) + (described ? ", described" : ", not described"));
            const std::string reg = dir + "/" + g.name + ".json", out = dir + "/" + g.name + ".out";
            orchtest::write_file(reg, registration(described));
            std::filesystem::remove(out);
            Strings argv = {ORCH_CMAKE, "-DREG=" + reg, "-DOUT=" + out};
            argv.insert(argv.end(), g.args.begin(), g.args.end());
            auto r = orchtest::run(argv);
            if (described) {
                EXPECT_EQ(0, r.status) << r.err;
                EXPECT_NE(std::string::npos, orchtest::read_file(out).find("Probe_timeout"));
                continue;
            }
            EXPECT_NE(0, r.status);
            // cmake folds a long message over lines.
            std::string err = std::regex_replace(r.err, std::regex("\\s+"), " ");
            EXPECT_NE(std::string::npos,
                      err.find(reg + ": extension_properties Probe_timeout has no description"))
                << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

}  // namespace
