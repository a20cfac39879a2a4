/*
 * orvel_validate: the VALIDATE method of a directory server resource.
 *
 *   orvel_validate -R resource -T type -G group [-c|-u|-g] [-r|-x|-g NAME=VALUE]...
 *
 * Checks the configuration that the framework proposes (-c for a resource
 * being created, -u for a change of it, -g for a change of its group, with
 * the proposed values laid over the current ones) or, without them, the
 * current one.  The first failing check is logged.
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
    return svc_validate(table);
}
