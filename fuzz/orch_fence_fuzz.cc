// The node's fence file, which every supervisor of a fenced tag reads at
// its deadline: any bytes are either refused or read into a fence that
// writes back to the very same text, so that no two texts mean one fence.
#include <string.h>

#include "fuzz_support.h"
#include "orch_fence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    struct orch_fence_rec rec;
    if (orch_fence_parse(reinterpret_cast<const char *>(data), size, &rec) != 0)
        return 0;
    fuzz::check(rec.deadline_ms >= 0, "a deadline is not negative");
    fuzz::check(strlen(rec.boot) == ORCH_FENCE_BOOT_LEN, "a boot id has its length");
    char text[ORCH_FENCE_TEXT_MAX];
    int n = orch_fence_format(&rec, text, sizeof text);
    fuzz::check(n > 0, "a fence read writes back");
    fuzz::check((size_t)n == size && memcmp(text, data, size) == 0, "as the text it was read from");
    return 0;
}
