// wardctl's command line, split at newlines into arguments (after argv[0]).
// Nothing is started: the request is only read and checked.
#include <string.h>

#include "fuzz_support.h"
#include "ward_args.h"

namespace {

// The parser is given this one stream for its output, opened once and shared by all inputs, so
// usage texts do not flood the fuzzer's log. Each input becomes an argument vector, and an
// accepted request is then checked by its mode, with 'h' and 'F' leaving early because the later
// rules do not apply to them.
FILE *devnull = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    devnull = fopen("/dev/null", "w");
    return devnull != nullptr ? 0 : -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words = fuzz::split(data, size, '\n', 64);
    std::vector<std::string> args = {"wardctl"};
    for (std::string &w : words) {
        w.resize(strnlen(w.c_str(), w.size()));
        args.push_back(w);
    }
    std::vector<char *> argv;
    // Runs only once args is full, as a push_back after this could move the strings pointed to.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    ward::Request req;
    int rc = ward::parse_command_line((int)args.size(), argv.data(), &req, devnull);
    if (rc != 0) {
        fuzz::check(rc == ward::kUsage, "a refusal is a usage error");
        return 0;
    }
    // strchr also matches the terminating zero, so an unset mode has to be excluded separately.
    fuzz::check(strchr("hcqsklF", req.mode) != nullptr && req.mode != 0, "a known mode");
    if (req.mode == 'h')
        return 0;
    if (req.mode == 'F') {
        fuzz::check(req.tag == nullptr, "-F names no tag");
        // 10^9 seconds are 10^12 ms. The bound is exclusive and one second higher, so
        // 1000000000999 still passes.
        fuzz::check(req.fence_ms >= 0 && req.fence_ms < 1000000001000LL,
                    "-F moves the fence ahead, by at most 10^9 seconds");
        return 0;
    }
    // -l may come with or without a tag, but one that is given must still be valid.
    if (req.mode != 'l')
        fuzz::check(req.tag != nullptr, "every mode but -l names a tag");
    if (req.tag != nullptr)
        fuzz::check(ward::tag_valid(req.tag), "the tag is valid");
    if (req.mode == 'k')
        fuzz::check(req.sig > 0, "-k has a signal");
    fuzz::check(req.wait >= -1, "a wait is -1 or seconds");
    if (req.mode == 'c') {
        fuzz::check(!req.cfg.argv.empty(), "-c has a command");
        fuzz::check(req.cfg.tag == req.tag, "the supervisor gets the tag");
        fuzz::check(req.cfg.retries >= -1 && req.cfg.period >= 0 && req.cfg.level >= -1,
                    "the limits are in range");
    }
    return 0;
}
