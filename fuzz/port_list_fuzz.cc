// Port_list: the comma split and the [host/]port/protocol parser, through
// both the entry the property table uses and the bare parser.  The first
// byte chooses Scalable; the rest is the property's value.
#include <string.h>

#include "agent_quiet.h"
#include "fuzz_support.h"

// Each input is split once into a list, and that one list goes through two parsers whose verdicts
// must agree. The first allocates its own entries, and they are checked field by field. The second
// fills an array the caller provides and also reports a code and a text. The list has to outlive
// both passes and is released last.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_agent(9);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // Only the lowest bit counts: a first byte of 2 gives 0, and 3 gives 1.
    int32_t scalable = data[0] & 1;
    std::string value = fuzz::text_of(data + 1, size - 1);

    agt_strarray_t *list = nullptr;
    if (str_to_strarray(value.c_str(), &list) != 0)
        return 0;
    uint32_t n = list != nullptr ? list->count : 0;

    // Starts as a non-null pointer that is no real address, so the null check after a refusal
    // proves that the call itself stored null.
    agt_port_list_t *ports = reinterpret_cast<agt_port_list_t *>(1);
    int rc = agt_process_r_sys_prop_port_list(list, value.c_str(), scalable, &ports);
    fuzz::check(rc == 0 || rc == 1, "port list result is 0 or 1");
    if (rc != 0)
        fuzz::check(ports == nullptr, "a refused list leaves no entries");
    if (rc == 0) {
        // An empty list may succeed only when not scalable, and then there is no array at all, so
        // the loop below runs zero times.
        fuzz::check((n == 0) == (ports == nullptr), "entries exist exactly for a non-empty list");
        fuzz::check(!(scalable && n == 0), "an empty list is refused when scalable");
        for (uint32_t i = 0; i < n; ++i) {
            const agt_port_list_t &p = ports[i];
            fuzz::check(p.port >= 1, "port at least 1");
            fuzz::check(p.proto == 6 || p.proto == 17, "protocol tcp or udp");
            fuzz::check(p.has_host == (p.host != nullptr), "has_host matches host");
            if (p.host != nullptr)
                fuzz::check(memchr(p.host->name, '\0', sizeof p.host->name) != nullptr,
                            "host name terminated");
        }
    }
    // After a refusal this passes null together with a count that may be above zero.
    agt_free_port_list(ports, n);

    // The bare parser: the entries before a bad item stay for the caller.
    if (n > 0) {
        // Zeroed because all n entries are released below even when parsing stopped early: those
        // never reached must hold null pointers, not leftover heap bytes.
        agt_port_list_t *entries = static_cast<agt_port_list_t *>(calloc(n, sizeof *entries));
        int code = 0;
        char *text = nullptr;
        int r = agt_parse_port_list(list, scalable, proto_names, &code, &text, entries);
        fuzz::check((r == 0) == (rc == 0), "both entries agree");
        if (r != 0)
            fuzz::check(code >= AGT_PORTLIST_NOMEM && code <= AGT_PORTLIST_BAD_HOST,
                        "a documented error code");
        else
            fuzz::check(text == nullptr, "no error text on success");
        free(text);
        agt_free_port_list(entries, n);
    }
    agt_free_strarray(list);
    return 0;
}
