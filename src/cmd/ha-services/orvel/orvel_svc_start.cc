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
 *   1    the command line or the framework failed (nothing was started)
 *   2    the configuration is not valid (the resource is faulted)
 *   255  a path or command did not fit, or the server root does not fit
 *        for the wait
 *   any other: the process monitor's refusal (255 when it could not be
 *        asked, or the tag runs already), the resource faulted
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
