// What the fuzz targets share: the input as texts, and a silent log.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace fuzz {

// The input up to its first zero byte: the functions under test take C
// texts, which cannot hold one.
inline std::string text_of(const uint8_t *data, size_t size) {
    std::string s(reinterpret_cast<const char *>(data), size);
    size_t nul = s.find('\0');
    if (nul != std::string::npos)
        s.resize(nul);
    return s;
}

// The input cut at every SEP into at most MAX pieces; the last piece takes
// the rest.  Empty pieces stay: an empty argument is a case of its own.
inline std::vector<std::string> split(const uint8_t *data, size_t size, char sep, size_t max) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == sep && out.size() < max)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// A broken invariant: abort so that the fuzzer records the input, with a
// line that says which one.
[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}

inline void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

}  // namespace fuzz

#endif
