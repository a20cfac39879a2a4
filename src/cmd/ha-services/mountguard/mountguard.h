// ZELT.MountGuard: file systems that must be mounted where the group runs.
//
// START succeeds only when every mount point of FilesystemMountPoints is
// in the mounted file system table (ORCH_MNTTAB); one that is not but has
// an entry in /etc/fstab is mounted with `mount MOUNTPOINT` first.  STOP
// leaves the file systems mounted (they belong to the node's setup; the
// guard only refuses to start without them).  VALIDATE checks that every
// mount point is an absolute path to a directory.
#ifndef MOUNTGUARD_H
#define MOUNTGUARD_H

#include "ha_method.h"

namespace mountguard {

int start(const ha::MethodArgs &a);
int stop(const ha::MethodArgs &a);
int validate(const ha::MethodArgs &a);

}  // namespace mountguard

#endif
