/*
 * The action program's report as the fault monitor reads it.  Apart from
 * the monitor's loop so that the reading can be fuzzed on its own.
 */
#include <stdio.h>
#include <string.h>

#include "orvel.h"

extern "C" int svc_read_notification(const char *msg, char event[SVC_NOTIFY_WORD],
                                     char arg[SVC_NOTIFY_WORD]) {
    event[0] = '\0';
    arg[0] = '\0';
    if (msg == nullptr)
        return 0;
    // The widths keep either word inside its buffer whatever was sent.
    sscanf(msg, "%1023s %1023s", event, arg);
    return strcmp(event, "failed") == 0 ? 1 : 0;
}
