/*
 * Makes sure that configured mount points are in the mounted file system table, mounting those
 * that only fstab lists, and reports the outcome as 0 or 1. start and validate read the same list
 * and carry on after a bad entry, so one run can log several. start looks paths up through plain
 * and listed, and asks the mount table again after a mount command that returned 0.
 */
#include "mountguard.h"

#include <mntent.h>
#include <paths.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include "orch_settings.h"
#include "rmx.h"

namespace mountguard {

namespace {

// Turns "/data/" into "/data" so both spellings compare equal; the size test leaves "/" whole and
// keeps back() off an empty string.
std::string plain(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Does TABLE (a mount table or fstab) list MOUNT_POINT?  -1 when it cannot
// be read.
int listed(const char *table, const std::string &mount_point) {
    FILE *f = setmntent(table, "r");
    if (!f)
        return -1;
    int found = 0;
    struct mntent m, *e;
    char buf[4096];
    // Only the table's side is normalized here, so callers pass a mount point that has already
    // been through plain().
    while (!found && (e = getmntent_r(f, &m, buf, sizeof buf)) != nullptr)
        found = plain(e->mnt_dir) == mount_point;
    endmntent(f);
    return found;
}

}  // namespace

int start(const ha::MethodArgs &a) {
    std::vector<std::string> points;
    if (!ha::ext_list(a, "FilesystemMountPoints", &points))
        return 1;
    int failures = 0;
    for (const std::string &raw : points) {
        std::string mp = plain(raw);
        int m = listed(orch_mnttab(), mp);
        if (m < 0) {
            ha::say(LOG_ERR, "Cannot read the mount table %s.", orch_mnttab());
            return 1;
        }
        if (m == 1)
            continue;
        // Both 0 and -1 fail this mount point alone; the remaining ones are still tried.
        if (listed(_PATH_MNTTAB, mp) != 1) {
            ha::say(LOG_ERR, "%s is not mounted, and %s has no entry for it.", mp.c_str(),
                    _PATH_MNTTAB);
            ++failures;
            continue;
        }
        ha::say(LOG_INFO, "Mounting %s.", mp.c_str());
        if (ha::run({"mount", mp}) != 0 || listed(orch_mnttab(), mp) != 1) {
            ha::say(LOG_ERR, "%s could not be mounted.", mp.c_str());
            ++failures;
        }
    }
    if (failures) {
        ha::set_status(a, RMX_STATUS_FAULTED, "File systems are not mounted.");
        return 1;
    }
    ha::set_status(a, RMX_STATUS_OK, "File systems are mounted.");
    return 0;
}

int stop(const ha::MethodArgs &a) {
    ha::set_status(a, RMX_STATUS_OFFLINE, "Offline.");
    return 0;
}

int validate(const ha::MethodArgs &a) {
    std::vector<std::string> points;
    if (!ha::ext_list(a, "FilesystemMountPoints", &points))
        return 1;
    int failures = 0;
    for (const std::string &mp : points) {
        struct stat st;
        // The empty test must come first, before mp[0] is looked at. stat() follows symbolic
        // links, so a link to a directory passes.
        if (mp.empty() || mp[0] != '/') {
            ha::say(LOG_ERR, "FilesystemMountPoints: %s is not an absolute path.", mp.c_str());
            ++failures;
        } else if (stat(mp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ha::say(LOG_ERR, "FilesystemMountPoints: %s is not a directory.", mp.c_str());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

}  // namespace mountguard
