/*
 * Turns a subcommand's argument vector into an Args value, throwing Help or Usage instead of
 * printing or exiting. Parsing runs on getopt_long, whose state is global, so it is reset on each
 * call and must not be used from two threads at once. Error messages carry just the first line of
 * the usage text, while help carries all of it.
 */
#include "cmdline.h"

#include <getopt.h>
#include <string.h>

namespace orchadm {

std::string synopsis(const char *usage) {
    const char *nl = strchr(usage, '\n');
    return nl ? std::string(usage, nl) : std::string(usage);
}

Args parse_args(int argc, char **argv, const char *shortopts, bool json, size_t npos,
                const char *full_usage, bool store) {
    std::string line = synopsis(full_usage);
    const char *usage = line.c_str();
    // The leading colon makes getopt_long return ':' for a missing value and '?' for an unknown
    // option, which the branches below tell apart.
    std::string optstring = std::string(":") + shortopts + "h";
    // Codes past every character, so that no short option can stand for
    // them.
    enum { kJson = 0x100, kStore, kHelp };
    static const struct option longopts[] = {{"json", no_argument, nullptr, kJson},
                                             {"store", required_argument, nullptr, kStore},
                                             {"help", no_argument, nullptr, kHelp},
                                             {nullptr, 0, nullptr, 0}};
    Args a;
    // Needed because parse_args_upto_one may scan the same vector twice.
    optind = 0;  // a full re-initialisation of GNU getopt
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring.c_str(), longopts, nullptr)) != -1) {
        if (c == kHelp || c == 'h') {
            std::string text = std::string("usage: ") + full_usage;
            if (text.back() != '\n')
                text += '\n';
            throw Help{text};
        } else if (c == kJson && json) {
            a.json = true;
        } else if (c == kStore && store) {
            a.has_store = true;
            a.store = optarg;
        } else if (c == ':' && optopt == kStore && store) {
            throw Usage(std::string("option --store needs a value; usage: ") + usage);
        } else if (c == kJson || c == kStore || (c == ':' && optopt == kStore)) {
            // Both long options are always in the table, so a command that does not take one must
            // refuse it here.
            throw Usage(std::string("unknown option --") + (c == kJson ? "json" : "store") +
                        "; usage: " + usage);
        } else if (c == ':') {
            throw Usage(std::string("option -") + (char)optopt + " needs a value; usage: " + usage);
        } else if (c == '?') {
            // For an unknown long option optopt is 0, so the word itself is taken from argv, which
            // optind has already passed.
            std::string opt = optopt ? std::string("-") + (char)optopt : argv[optind - 1];
            throw Usage("unknown option " + opt + "; usage: " + usage);
        } else {
            a.opts.emplace_back((char)c, optarg ? optarg : "");
        }
    }
    // By default GNU getopt_long has moved the operands behind the options by now.
    for (int i = optind; i < argc; ++i)
        a.pos.emplace_back(argv[i]);
    if (a.pos.size() != npos)
        throw Usage(std::string(a.pos.size() < npos ? "missing argument" : "too many arguments") +
                    "; usage: " + usage);
    return a;
}

// Tries one operand, then none. With two operands both attempts fail, and the caller gets the
// second one's error. As with argv, the first element is skipped as a name and a null ends the
// vector.
Args parse_args_upto_one(std::vector<char *> rest, const char *usage) {
    rest.push_back(nullptr);
    int n = (int)rest.size() - 1;
    try {
        return parse_args(n, rest.data(), "", true, 1, usage);
    } catch (const Usage &) {
        return parse_args(n, rest.data(), "", true, 0, usage);
    }
}

std::vector<Assign> assignments(const std::vector<std::string> &raw, char opt, const char *usage) {
    std::vector<Assign> v;
    for (const std::string &r : raw) {
        size_t eq = r.find('=');
        // Splits at the first '=': "a=b=c" gives a and "b=c", "a=" gives an empty value, and "=x"
        // is refused.
        if (eq == std::string::npos || eq == 0)
            throw Usage(std::string("-") + opt + " wants NAME=VALUE, not '" + r +
                        "'; usage: " + synopsis(usage));
        v.push_back({r.substr(0, eq), r.substr(eq + 1)});
    }
    return v;
}

}  // namespace orchadm
