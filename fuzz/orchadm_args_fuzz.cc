// orchadm's option reading: the first byte chooses one subcommand's option
// set, the rest is split at newlines into its arguments; -p and -x
// values then go through the NAME=VALUE split.
#include <string.h>

#include "cmdline.h"
#include "fuzz_support.h"

namespace {

// The first input byte picks a row of the table, and that row serves twice: it configures the
// parser, then it is what the parser's result is checked against. Usage and Help are normal
// endings, while an exception of another type escapes and ends the run. Nothing carries over from
// one input to the next.
struct Spec {
    const char *shortopts;
    bool json;
    size_t npos;
};

// The option sets orchadm's subcommands use.
const Spec kSpecs[] = {
    {"c:", false, 0}, {"i:", false, 1}, {"", true, 0},          {"b:", false, 1},
    {"p:", false, 1}, {"", true, 1},    {"g:t:p:x:", false, 1}, {"p:x:", false, 1},
    {"", false, 1},   {"n:", false, 1}, {"", false, 2},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The remainder keeps the index within the 11 rows: a first byte of 13 gives 2, the row with
    // --json and no operands. Adding a row changes which one a stored input selects.
    const Spec &spec = kSpecs[data[0] % (sizeof kSpecs / sizeof kSpecs[0])];
    std::vector<std::string> args = {"verb"};
    for (std::string &w : fuzz::split(data + 1, size - 1, '\n', 64)) {
        // argv holds C strings, so each word ends at its first zero byte.
        w.resize(strnlen(w.c_str(), w.size()));
        args.push_back(w);
    }
    // These pointers go into the strings of args, so args must be complete first: a later
    // push_back could move them.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    try {
        orchadm::Args a = orchadm::parse_args((int)args.size(), argv.data(), spec.shortopts,
                                              spec.json, spec.npos, "orchadm verb");
        fuzz::check(a.pos.size() == spec.npos, "the operands wanted");
        fuzz::check(!a.json || spec.json, "--json only where allowed");
        // The ':' needs its own test because strchr would find it in a set such as "c:".
        for (const auto &[opt, val] : a.opts)
            fuzz::check(opt != ':' && strchr(spec.shortopts, opt) != nullptr,
                        "only the subcommand's options");
        for (char o : {'p', 'x'}) {
            for (const orchadm::Assign &as : orchadm::assignments(a.all(o), o, "orchadm verb")) {
                fuzz::check(!as.name.empty(), "a name before the '='");
                fuzz::check(as.name.find('=') == std::string::npos, "the name ends at the '='");
            }
        }
    } catch (const orchadm::Usage &) {
    } catch (const orchadm::Help &h) {
        fuzz::check(h.text.rfind("usage: orchadm verb\n", 0) == 0, "help begins with the usage");
    }
    return 0;
}
