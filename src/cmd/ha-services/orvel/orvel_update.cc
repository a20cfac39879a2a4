/*
 * orvel_update: the UPDATE method of a directory server resource.
 *
 *   orvel_update -R resource -T type -G group
 *
 * The framework runs it after the resource's properties changed.  The
 * fault monitor reads its configuration once, at its start, so it is
 * restarted under the process monitor; a resource that is not monitored is
 * left alone.
 *
 * Exit status:
 *   0    restarted, or monitoring is switched off ("Completed successfully.")
 *   1    the command line or the framework failed, or the fault monitor
 *        could not be restarted ("Failed to restart fault monitor.")
 */
#include <syslog.h>

#include "libdsutil.h"
#include "orvel.h"

namespace {
agt_ptable_t *table;
}  // namespace

int main(int argc, char *argv[]) {
    if (agt_initialize(argc, argv, &table) != 0)
        return 1;
    if (agt_restart_monitor(table) != 0) {
        agt_syslog(LOG_ERR, "Failed to restart fault monitor.");
        return 1;
    }
    agt_syslog(LOG_INFO, "Completed successfully.");
    return 0;
}
