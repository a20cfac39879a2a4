/*
 * orvel_monitor_stop: the MONITOR_STOP method of a directory server
 * resource.
 *
 *   orvel_monitor_stop -R resource -T type -G group
 *
 * Stops the fault monitor under the process monitor with SIGTERM within
 * the resource's MONITOR_STOP_TIMEOUT, and removes its notification
 * socket: the signal ends it before it could, and a socket that nobody
 * serves would stay behind until the next MONITOR_START.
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
    int rc = svc_fm_stop(table);
    if (rc == 0)
        agt_fm_closesock(-1, agt_fm_sockname(table->rg_name, table->r_name));
    return rc;
}
