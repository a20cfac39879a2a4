/*
 * orvel_monitor_stop: the MONITOR_STOP method of a directory server
 * resource.
 *
 *   orvel_monitor_stop -R resource -T type -G group
 *
 * Stops the fault monitor under the process monitor with SIGTERM within
 * the resource's MONITOR_STOP_TIMEOUT.
 *
 * Exit status:
 *   0    the fault monitor is not running (any more)
 *   1    the command line or the framework failed (nothing was done)
 *   255  it could not be stopped
 */
#include "libdsutil.h"
#include "orvel.h"

namespace {
agt_ptable_t *table;
}  // namespace

int main(int argc, char *argv[]) {
    if (agt_initialize(argc, argv, &table) != 0)
        return 1;
    return svc_fm_stop(table);
}
