// Names quoted for the shell reach a command as one word, whatever they hold.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "libdsutil.h"

namespace {

// Runs `printf '%s\n' WORD` through the shell and returns what it printed.
std::string through_shell(const std::string &quoted) {
    std::string cmd = "printf '[%s]\\n' " + quoted;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

TEST(ShellQuote, EveryTextStaysOneWord) {
    const char *texts[] = {"plain", "with blank", "it's", "''", "$(touch x); `id`", "a\"b\\c",
                           "*", "-n", "", "new\nline"};
    for (const char *t : texts) {
        char q[256];
        ASSERT_EQ(agt_shell_quote(t, q, sizeof q), 0) << t;
        EXPECT_EQ(through_shell(q), std::string("[") + t + "]\n") << q;
    }
}

TEST(ShellQuote, TooLongIsRefusedNotShortened) {
    char q[8];
    EXPECT_EQ(agt_shell_quote("abcde", q, sizeof q), 0);  // 'abcde' and the zero
    EXPECT_STREQ(q, "'abcde'");
    EXPECT_EQ(agt_shell_quote("abcdef", q, sizeof q), -1);
    EXPECT_STREQ(q, "");
    EXPECT_EQ(agt_shell_quote("a'b", q, 8), -1);  // 'a'\''b' needs 9
    EXPECT_EQ(agt_shell_quote("x", nullptr, 8), -1);
}

}  // namespace
