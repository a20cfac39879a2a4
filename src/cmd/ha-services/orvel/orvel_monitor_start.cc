/*
 * orvel_monitor_start: the MONITOR_START method of a directory server
 * resource.
 *
 *   orvel_monitor_start -R resource -T type -G group
 *
 * Has the process monitor run the fault monitor, <RT_basedir>/orvel_probe
 * -R -T -G, with the resource's Monitor_retry_count and
 * Monitor_retry_interval.
 *
 * Exit status:
 *   0    the fault monitor runs
 *   1    the command line or the framework failed (nothing was started)
 *   255  the process monitor did not start it (it runs already, the retry
 *        properties are not set, or wardctl failed)
 */
#include "libdsutil.h"
#include "orvel.h"

namespace {
agt_ptable_t *table;
}  // namespace

int main(int argc, char *argv[]) {
    if (agt_initialize(argc, argv, &table) != 0)
        return 1;
    return svc_fm_start(table);
}
