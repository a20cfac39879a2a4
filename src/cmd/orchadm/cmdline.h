// The options of orchadm's subcommands, read without touching the store so
// that any command line can be tried on its own.
#ifndef ORCHADM_CMDLINE_H
#define ORCHADM_CMDLINE_H

#include <stddef.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orchadm {

// A bad command line: exit status 2; what() is the text after "orchadm: ".
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --help or -h on a subcommand's line: its help on standard output, exit
// status 0, nothing else done.
struct Help {
    std::string text;
};

// A subcommand's USAGE is its help: the synopsis on the first line (what
// errors quote after "usage: "), then what it does and its options.
std::string synopsis(const char *usage);

struct Args {
    std::vector<std::pair<char, std::string>> opts;
    std::vector<std::string> pos;
    bool json = false;
    bool has_store = false;  // --store STORE, the last one given
    std::string store;

    std::vector<std::string> all(char o) const {
        std::vector<std::string> v;
        for (const auto &[k, val] : opts)
            if (k == o)
                v.push_back(val);
        return v;
    }
    const std::string *last(char o) const {
        const std::string *v = nullptr;
        for (const auto &[k, val] : opts)
            if (k == o)
                v = &val;
        return v;
    }
};

// Parses the options of one subcommand.  ARGV[0] is the subcommand's last
// word; SHORTOPTS lists its options with values; JSON allows --json; NPOS
// operands are wanted; STORE allows --store STORE.  Throws Usage, or Help
// for --help and -h, which every subcommand takes.
Args parse_args(int argc, char **argv, const char *shortopts, bool json, size_t npos,
                const char *usage, bool store = false);

// The same for a subcommand that takes --json and one operand or none,
// whose own flags were taken out of its ARGV into REST.
Args parse_args_upto_one(std::vector<char *> rest, const char *usage);

struct Assign {
    std::string name;
    std::string text;
};

// Splits each NAME=VALUE of option OPT; throws Usage for one without a name.
std::vector<Assign> assignments(const std::vector<std::string> &raw, char opt, const char *usage);

}  // namespace orchadm

#endif
