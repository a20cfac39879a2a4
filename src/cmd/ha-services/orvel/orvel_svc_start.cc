/*
 * orvel_svc_start: the START method of a directory server resource.
 *
 *   orvel_svc_start -R resource -T type -G group
 *
 * Checks the configuration, starts the server's start-slapd under the
 * process monitor (with orvel_ward_action as its action program), reports
 * the resource online, and then waits until every address and port of the
 * resource answers the health probe in one pass.  The wait has no limit of
 * its own: the framework's START_TIMEOUT ends it.
 *
 * Exit status:
 *   0    started, and one full probe pass succeeded
 *   1    the command line or the framework failed (nothing was started);
 *        or the resource has no network address left to wait for (255
 *        when they could not be read)
 *   2    the configuration is not valid (the resource is faulted)
 *   255  the process monitor refused the start because the tag runs
 *        already or wardctl could not be run (the resource is faulted), or
 *        a path or command did not fit
 *   other  wardctl's own refusal of the start (the resource is faulted)
 */
#include "libdsutil.h"
#include "orvel.h"

namespace {
// Lives until the process exits, as every operation expects.
agt_ptable_t *table;
}  // namespace

int main(int argc, char *argv[]) {
    if (agt_initialize(argc, argv, &table) != 0)
        return 1;
    int rc = svc_start(table);
    if (rc != 0)
        return rc;
    agt_syslog_debug(9, "Done with svc_start, calling svc_wait.");
    rc = svc_wait(table);
    agt_syslog_debug(9, "Done with svc_wait which returned <%d>.", rc);
    return rc;
}
