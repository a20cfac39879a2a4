// The names of the rmx codes of group states, resource states and
// statuses, as every command, page, metric and trace shows them: one
// table, so that a name shown by orchadm is the name orchd traces.
// A code outside the table (a store written by a newer version, or torn)
// is shown as UNKNOWN, a text of the caller's choosing, never read out of
// bounds.
#ifndef ORCH_NAMES_H
#define ORCH_NAMES_H

#include <stdint.h>

namespace orch {

// RG_state (rmx_rg_state_t): "UNMANAGED", "ONLINE", ... "ERROR_STOP_FAILED".
const char *rg_state_name(int32_t code, const char *unknown = "UNKNOWN");
// Resource_state (rmx_rs_state_t): "ONLINE", ... "STOPPING".
const char *rs_state_name(int32_t code, const char *unknown = "UNKNOWN");
// Status (rmx_status_t): "ONLINE", "OFFLINE", "FAULTED", "DEGRADED", "UNKNOWN".
const char *status_name(int32_t code, const char *unknown = "UNKNOWN");

}  // namespace orch

#endif
