/*
 * Fault handling inside the fault monitor: the clock that the probe
 * history, the simple probe and the start-up wait share.
 */
#include <time.h>

#include "libdsutil.h"

namespace {
agt_clock_fn clock_fn = nullptr;
}  // namespace

extern "C" uint32_t agt_fm_timesec(void) {
    return clock_fn ? clock_fn() : (uint32_t)time(nullptr);
}

extern "C" void agt_fm_set_clock(agt_clock_fn fn) { clock_fn = fn; }
