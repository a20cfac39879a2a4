/*
 * orvel_ward_action: the process monitor's action program for a directory
 * server.
 *
 *   orvel_ward_action EVENT TAG
 *
 * The process monitor runs it when the server started under TAG
 * (<group>,<resource>,<instance>.svc) has died and no restart is left.  It
 * hands "EVENT TAG" to the resource's fault monitor over its notification
 * socket, so that the death enters the probe history and can give the
 * group over, and exits with the fault monitor's answer.  It reads no
 * configuration: the tag names the group and the resource.  It waits as
 * long as the fault monitor takes to answer.
 *
 * Exit status (0 lets the process monitor restart the server):
 *   0    the fault monitor answered 0; or no answer could be had: not
 *        exactly two arguments (nothing logged), a tag without a group or
 *        resource, a request that does not fit, no fault monitor reachable
 *   1    the fault monitor gave the group over, or it closed the
 *        connection without an answer
 *   other: whatever value the fault monitor answered, reduced to 8 bits
 */
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "libdsutil.h"

namespace {

const char kType[] = "ZELT.orvel";

// Point into the tag's private copy, which lives as long as the process.
char *group, *resource;

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 3)
        return 0;
    const char *event = argv[1];
    const char *tag = argv[2];
    if (agt_ward_parse_tag(tag, &group, &resource) != 0)
        return 0;
    agt_syslog_init(resource, group, kType, base_name(argv[0]));

    char msg[1024];
    int len = snprintf(msg, sizeof msg, "%s %s", event, tag);
    if (len < 0 || (size_t)len >= sizeof msg) {
        agt_internal_error("String handling error creating message to send to the fault monitor");
        return 0;
    }
    int rc = agt_fm_sendmsg(group, resource, msg, (size_t)len);
    if (rc < 0) {
        agt_syslog(LOG_ERR, "Unable to contact fault monitor, restarting service.");
        return 0;
    }
    agt_syslog_debug(9, "Action script for resource group <%s> resource <%s> exit with <%d>.",
                     group, resource, rc);
    return rc;
}
