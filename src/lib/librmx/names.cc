#include "names.h"

#include <stddef.h>

#include "rmx.h"

namespace orch {

namespace {

// Indexed by code: the asserts tie each table's length to the last code
// of its enum in rmx.h, so that a code added there without its name here
// does not build.
const char *const kRgStates[] = {"UNMANAGED",      "ONLINE",          "OFFLINE",
                                 "PENDING_ONLINE", "PENDING_OFFLINE", "ERROR_STOP_FAILED"};
static_assert(sizeof kRgStates / sizeof *kRgStates == (size_t)RMX_RG_ERROR_STOP_FAILED + 1);

const char *const kRsStates[] = {"ONLINE",      "OFFLINE",        "START_FAILED",
                                 "STOP_FAILED", "MONITOR_FAILED", "ONLINE_NOT_MONITORED",
                                 "STARTING",    "STOPPING"};
static_assert(sizeof kRsStates / sizeof *kRsStates == (size_t)RMX_RS_STOPPING + 1);

const char *const kStatuses[] = {"ONLINE", "OFFLINE", "FAULTED", "DEGRADED", "UNKNOWN"};
static_assert(sizeof kStatuses / sizeof *kStatuses == (size_t)RMX_STATUS_UNKNOWN + 1);

template <size_t N>
const char *name_in(const char *const (&names)[N], int32_t code, const char *unknown) {
    return code >= 0 && (size_t)code < N ? names[code] : unknown;
}

}  // namespace

const char *rg_state_name(int32_t code, const char *unknown) {
    return name_in(kRgStates, code, unknown);
}

const char *rs_state_name(int32_t code, const char *unknown) {
    return name_in(kRsStates, code, unknown);
}

const char *status_name(int32_t code, const char *unknown) {
    return name_in(kStatuses, code, unknown);
}

}  // namespace orch
