/*
 * orvel_svc_stop: the STOP method of a directory server resource.
 *
 *   orvel_svc_stop -R resource -T type -G group
 *
 * Stops the server's processes under the process monitor with SIGTERM
 * within the resource's STOP_TIMEOUT, then with SIGKILL, and reports the
 * resource offline (or faulted when it could not be stopped).
 *
 * Exit status:
 *   0    stopped, or it was not running
 *   1    the command line or the framework failed (nothing was done)
 *   255  the server could not be stopped (the resource is faulted)
 */
#include "libdsutil.h"
#include "orvel.h"

namespace {
agt_ptable_t *table;
}  // namespace

int main(int argc, char *argv[]) {
    if (agt_initialize(argc, argv, &table) != 0)
        return 1;
    return svc_stop(table);
}
