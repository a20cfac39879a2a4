// The toolkit's text conversions: name=value, numbers, booleans, the group
// mode, comma lists and shell quoting.  Each result is checked against what
// the input says it must be, not only for crashes.
#include <string.h>
#include <strings.h>

#include "agent_quiet.h"
#include "fuzz_support.h"

// The whole input is one text, handed in turn to each conversion, and the expected answer is
// worked out here separately with plain string calls. The conversions share no results, apart from
// the two number readers, which are compared with each other. Only the quoting step also uses the
// raw first byte, as its buffer size.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_agent(9);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string s = fuzz::text_of(data, size);
    const char *text = s.c_str();

    char *key = nullptr;
    char *value = nullptr;
    // The first '=' divides the text: "a=b=c" has eq 1, so the key must be "a" and the value
    // "b=c".
    size_t eq = s.find('=');
    int rc = str_kv(text, &key, &value);
    fuzz::check((rc == 0) == (eq != std::string::npos), "str_kv finds the '='");
    if (rc == 0) {
        fuzz::check(s.compare(0, eq, key) == 0 && strlen(key) == eq, "the key ends at the '='");
        fuzz::check(strcmp(value, text + eq + 1) == 0, "the value follows the '='");
        free(key);
    }

    // Both start at 7 so that a write on blank or bad text shows. The two functions signal
    // differently: blank is 0 from both, but a number is 1 from the scan and 0 from the
    // conversion.
    int32_t scanned = 7, converted = 7;
    int sr = agt_scan_int(text, &scanned);
    int cr = str_to_int(text, &converted);
    fuzz::check(sr >= -2 && sr <= 1, "agt_scan_int's documented results");
    if (sr == 1)
        fuzz::check(cr == 0 && converted == scanned, "both read the same number");
    else if (sr == 0)
        fuzz::check(cr == 0 && converted == 7 && scanned == 7, "blank leaves the value");
    else
        fuzz::check(cr == 1 && converted == 7 && scanned == 7, "bad text leaves the value");

    fuzz::check(str_to_bool(text) == (strcasecmp(text, "TRUE") == 0), "str_to_bool");
    fuzz::check(str_to_rgmode(text) == (strcasecmp(text, "Scalable") == 0 ? 2 : 1),
                "str_to_rgmode");

    agt_strarray_t *list = nullptr;
    fuzz::check(str_to_strarray(text, &list) == 0, "str_to_strarray");
    if (s.empty()) {
        fuzz::check(list == nullptr, "an empty text gives no list");
    } else {
        fuzz::check(list != nullptr, "a text gives a list");
        std::string joined;
        // Empty items count: if "a,,b" lost its middle one, the join would give "a,b" and the
        // check below would fail.
        for (uint32_t i = 0; i < list->count; ++i)
            joined.append(i ? "," : "").append(list->items[i]);
        fuzz::check(joined == s, "the items joined give the text back");
        char *back = strarray_to_str(list);
        fuzz::check(back != nullptr, "strarray_to_str");
        // Up to 1023 characters come back whole. A longer text is cut to 1023, with the dots at
        // offsets 1020 to 1022.
        if (s.size() <= 1023)
            fuzz::check(s == back, "a short join is whole");
        else
            fuzz::check(strlen(back) == 1023 && strcmp(back + 1020, "...") == 0,
                        "a long join is cut with ...");
        free(back);
    }
    agt_free_strarray(list);

    // Quoting into a buffer as long as the first byte says, to reach the
    // edge where the quoted text just fits.
    size_t cap = size > 0 ? data[0] : 0;
    // One byte more than the function is told about: buf[cap] is a guard that must still be 'X' at
    // the end. With cap 0 the guard is the entire buffer.
    std::vector<char> buf(cap + 1, 'X');
    int q = agt_shell_quote(text, buf.data(), cap);
    if (cap > 0) {
        // The search is bounded by cap, since strlen would run on if the zero byte were absent.
        fuzz::check(memchr(buf.data(), '\0', cap) != nullptr, "the buffer holds a text");
        if (q != 0)
            fuzz::check(buf[0] == '\0', "a refused quote leaves an empty text");
        else
            fuzz::check(buf[0] == '\'', "a quoted word starts with a quote");
    }
    fuzz::check(buf[cap] == 'X', "nothing is written past the buffer");
    return 0;
}
