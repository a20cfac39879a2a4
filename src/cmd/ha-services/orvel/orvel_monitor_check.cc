/*
 * orvel_monitor_check: the MONITOR_CHECK method of a directory server
 * resource.
 *
 *   orvel_monitor_check -R resource -T type -G group
 *
 * Runs the configuration checks of VALIDATE on this node, before the
 * framework moves the resource's group here.
 *
 * Exit status:
 *   0    the configuration is valid
 *   1    the command line or the framework failed (nothing was checked)
 *   255  the configuration is not valid
 */
#include "libdsutil.h"
#include "orvel.h"

namespace {
agt_ptable_t *table;
}  // namespace

int main(int argc, char *argv[]) {
    if (agt_initialize(argc, argv, &table) != 0)
        return 1;
    int rc = svc_validate(table);
    agt_syslog_debug(9, "<%s> for resource <%s> was called and returned <%d>.",
                     table->current_method, table->r_name, rc);
    return rc;
}
