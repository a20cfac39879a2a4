// orchadm's bash completion, loaded by a real bash with bash-completion
// as an interactive shell loads it, completing against the built orchadm
// and a store in the test's own node directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "orch_test.h"

namespace {

using Strings = std::vector<std::string>;

const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

// Sets COMP_WORDS and the rest as bash does for a TAB at the end of the
// line, calls the function that `complete` registered for orchadm, and
// prints one candidate per line.
const char kComplete[] = R"(
source "$1" || exit 90
source "$2" || exit 91
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
spec=$(complete -p orchadm) || exit 92
f=${spec#*-F }
f=${f%% *}
"$f" orchadm "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

class Completion : public ::testing::Test {
   protected:
    orchtest::TempRoot root;
    std::string host;

    void SetUp() override {
        if (access(kBashCompletion, R_OK) != 0)
            GTEST_SKIP() << "bash-completion is not installed (scripts/deps.sh installs it)";
        char buf[256] = {};
        ASSERT_EQ(0, gethostname(buf, sizeof buf - 1));
        host = buf;
        orchtest::write_file(root.path() + "/bare.json", R"({
  "resource_type": "T.bare",
  "RT_basedir": "/opt/bare",
  "methods": {"START": "s", "STOP": "t"}
})");
        // T.spare is registered, and no resource uses it.
        orchtest::write_file(root.path() + "/spare.json", R"({
  "resource_type": "T.spare",
  "RT_basedir": "/opt/spare",
  "methods": {"START": "s", "STOP": "t"}
})");
        for (Strings args : {Strings{"init"},
                             {"type", "register", root.path() + "/bare.json"},
                             {"type", "register", root.path() + "/spare.json"},
                             {"group", "create", "web-rg"},
                             {"group", "create", "db-rg"},
                             {"resource", "create", "web-ip", "-g", "web-rg", "-t", "T.bare"}}) {
            args.insert(args.begin(), orchtest::bin("orchadm"));
            auto r = orchtest::run(args);
            ASSERT_EQ(0, r.status) << args[1] << ": " << r.err;
        }
    }

    // The candidates for WORDS after orchadm, the last one being
    // completed; sorted.
    Strings complete(const Strings &words, const std::vector<std::string> &env = {}) {
        Strings argv = {
            "/bin/bash",     "--norc",           "--noprofile",           "-c", kComplete, "bash",
            kBashCompletion, ORCHADM_COMPLETION, orchtest::bin("orchadm")};
        argv.insert(argv.end(), words.begin(), words.end());
        auto r = orchtest::run(argv, env);
        EXPECT_EQ(0, r.status) << r.err;
        Strings out;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            if (!l.empty())
                out.push_back(l);
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct Case {
    Strings words;
    Strings want;  // sorted; "@host" stands for this host's name
};

TEST_F(Completion, OffersCommandsOptionsAndTheClustersNames) {
    const std::vector<Case> cases = {
        {{""},
         {"--help", "cluster", "events", "group", "help", "init", "loglevel", "node", "resource",
          "status", "type"}},
        {{"gr"}, {"group"}},
        {{"group", ""},
         {"--help", "create", "delete", "offline", "online", "restart", "set", "show", "switch"}},
        {{"resource", "un"}, {"unmonitor"}},
        {{"group", "online", ""}, {"db-rg", "web-rg"}},
        {{"group", "online", "w"}, {"web-rg"}},
        {{"group", "online", "web-rg", "-"}, {"--help", "-n"}},
        {{"group", "online", "web-rg", "-n", ""}, {"@host"}},
        {{"group", "switch", "-n", "@host", ""}, {"db-rg", "web-rg"}},
        {{"resource", "create", "new", "-g", ""}, {"db-rg", "web-rg"}},
        {{"resource", "create", "new", "-t", ""}, {"T.bare", "T.spare"}},
        {{"resource", "create", "new", "-t", "T.s"}, {"T.spare"}},
        {{"resource", "create", "new", "-"}, {"--help", "-g", "-p", "-t", "-x"}},
        {{"resource", "show", ""}, {"web-ip"}},
        {{"resource", "disable", ""}, {"web-ip"}},
        {{"status", ""}, {"db-rg", "web-ip", "web-rg"}},
        {{"status", "--"}, {"--help", "--json", "--watch"}},
        {{"events", "--"}, {"--follow", "--help", "--json", "--since"}},
        {{"node", "remove", ""}, {"@host"}},
        {{"loglevel", ""}, {"T.bare", "T.spare"}},
        {{"type", ""}, {"--help", "list", "register"}},
        {{"type", "list", "-"}, {"--help", "--json"}},
        // Names that the command makes, and values of no known kind, are
        // the administrator's to write.
        {{"resource", "create", ""}, {}},
        {{"group", "create", ""}, {}},
        {{"node", "add", ""}, {}},
        {{"events", "--since", ""}, {}},
        {{"loglevel", "T.bare", ""}, {}},
        {{"group", "online", "web-rg", ""}, {}},
    };
    for (const Case &c : cases) {
        Strings words = c.words, want = c.want;
        for (Strings *v : {&words, &want})
            for (std::string &w : *v)
                if (w == "@host")
                    w = host;
        std::sort(want.begin(), want.end());
        std::string line;
        for (const std::string &w : words)
            line += " " + w;
        EXPECT_EQ(want, complete(words)) << "orchadm" << line << "<TAB>";
    }
}

TEST_F(Completion, OffersRegistrationFiles) {
    orchtest::write_file(root.path() + "/reg/ZELT.x.json", "{}");
    orchtest::write_file(root.path() + "/reg/notes.txt", "");
    Strings got = complete({"type", "register", root.path() + "/reg/"});
    EXPECT_EQ(Strings{root.path() + "/reg/ZELT.x.json"}, got);
}

// Without a store the commands and options still complete, and the names
// are none, at once.
TEST_F(Completion, WithoutAStoreOffersNoNames) {
    std::vector<std::string> env = {"ORCH_STORE=" + root.path() + "/none/ccr.db"};
    EXPECT_EQ(Strings{}, complete({"group", "online", ""}, env));
    EXPECT_EQ((Strings{"--help", "-n"}), complete({"group", "online", "x", "-"}, env));
    EXPECT_EQ((Strings{"resource"}), complete({"res"}, env));
}

}  // namespace
