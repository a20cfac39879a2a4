// The toolkit's logging and status reporting, the text conversions that
// the property loaders share, and the storage, probe-value and security
// checks of the configuration validation.

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <mntent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "libdsutil.h"
#include "orch_settings.h"

// Messages passed to agt_syslog_debug are written only when their level is not above this number,
// so at the initial 0 a level 1 message is dropped. agt_syslog_set_debug_level replaces it with a
// value from 0 to INT_MAX.
int32_t agt_syslog_debuglevel = 0;
char agt_syslog_tag[AGT_SYSLOG_TAG_SIZE];
// Holds the text of the latest status message. Every agt_syslog_and_setstatus call overwrites it,
// so callers must not run in parallel or keep relying on its content across calls.
char agt_syslog_buf[AGT_SYSLOG_BUF_SIZE];

namespace {

agt_syslog_sink_fn g_sink = nullptr;
// Set once openlog has run and never cleared. It decides which facility and identity a sink is
// given.
bool g_log_opened = false;

void write_line(int priority, const char *text) {
    // A sink replaces the system log rather than adding to it: a message goes to one or the other.
    if (g_sink != nullptr) {
        // Before openlog the system log would use its defaults: the program's
        // short name and LOG_USER; the sink sees the same.
        g_sink(g_log_opened ? LOG_LOCAL7 : LOG_USER, priority,
               g_log_opened ? agt_syslog_tag : program_invocation_short_name, text);
        return;
    }
    // The finished text goes in as an argument, not as the format, so a percent sign in a path or
    // name is not interpreted a second time.
    syslog(priority, "%s", text);
}

void vwrite(int priority, const char *format, va_list ap) {
    char buf[2048];
    va_list again;
    // The first vsnprintf uses up ap, so a second formatting run needs its own copy. Each return
    // path below has to end that copy, while ap itself stays the caller's to end.
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    // vsnprintf returns the full length without the terminator: 2047 characters still fit in buf,
    // and 2048 go to the heap branch.
    if ((size_t)n < sizeof buf) {
        write_line(priority, buf);
        va_end(again);
        return;
    }
    // A message is never cut: a long path or list in it is what the
    // administrator needs to see.
    char *big = static_cast<char *>(malloc((size_t)n + 1));
    // When memory is short or the second run fails, the first 2047 characters in buf are logged
    // instead, so the message is shortened rather than lost.
    if (big != nullptr && vsnprintf(big, (size_t)n + 1, format, again) >= 0)
        write_line(priority, big);
    else
        write_line(priority, buf);
    free(big);
    va_end(again);
}

}  // namespace

extern "C" {

// Passing null removes the sink and sends later messages to syslog again.
void agt_syslog_set_sink(agt_syslog_sink_fn fn) {
    g_sink = fn;
}

void agt_syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vwrite(priority, format, ap);
    va_end(ap);
}

void agt_syslog_debug(int level, const char *format, ...) {
    if (level > agt_syslog_debuglevel)
        return;
    va_list ap;
    va_start(ap, format);
    vwrite(LOG_DEBUG, format, ap);
    va_end(ap);
}

// Adds the prefix and the closing full stop itself, so formats should leave the stop out. Unlike
// agt_syslog, it cuts the caller's part at 1023 characters, and it logs an empty text if
// formatting fails.
void agt_internal_error(const char *format, ...) {
    char inner[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(inner, sizeof inner, format, ap);
    va_end(ap);
    if (n < 0)
        inner[0] = '\0';
    agt_syslog(LOG_ERR, "INTERNAL ERROR: %s.", inner);
}

const char *agt_error_string(int code) {
    return rmx_strerror(code);
}

void agt_syslog_set_debug_level(const char *type) {
    // Cleared first, so that a null type, an absent file or an unusable number all leave debugging
    // at 0 instead of at an earlier type's level.
    agt_syslog_debuglevel = 0;
    if (type == nullptr)
        return;

    char dir[1024];
    char path[1024];
    if (orch_path(dir, sizeof dir, "/var/cluster/orch/rt") != 0) {
        agt_internal_error("The debug level directory below %s is too long", orch_root());
        return;
    }
    int n = snprintf(path, sizeof path, "%s/%s/%s", dir, type, "loglevel");
    if (n < 0 || (size_t)n >= sizeof path) {
        agt_internal_error("The debug level file of type %s has a path that is too long", type);
        return;
    }

    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return;
    // scanf "%d" rules, but without its undefined behaviour on overflow: a
    // huge level means "everything".
    int c;
    do
        c = getc(f);
    while (c != EOF && isspace(c));
    bool negative = false;
    // A single sign is accepted. After a minus the digits are still read, but the level stays 0,
    // as it does when no digit follows.
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = getc(f);
    }
    long long level = 0;
    bool digits = false;
    while (c != EOF && isdigit(c)) {
        digits = true;
        // Digits stop being added once the level has passed INT_MAX, so it peaks near 21 billion
        // and cannot overflow a long long. For example, "12abc" gives 12 and "99999999999" ends as
        // INT_MAX.
        if (level <= INT_MAX)
            level = level * 10 + (c - '0');
        c = getc(f);
    }
    fclose(f);
    if (!digits || negative)
        return;
    agt_syslog_debuglevel = level > INT_MAX ? INT_MAX : (int32_t)level;
}

void agt_syslog_init(const char *resource, const char *group, const char *type,
                     const char *program) {
    // Null names become empty fields, so the tag keeps its three commas and each name its
    // position.
    if (resource == nullptr)
        resource = "";
    if (group == nullptr)
        group = "";
    if (type == nullptr)
        type = "";
    if (program == nullptr)
        program = "";

    // The identity is in place before the level file is read, so that a
    // report about that file already names the resource.
    snprintf(agt_syslog_tag, sizeof agt_syslog_tag, "QM[%s%c%s%c%s%c%s]", type, ',', group, ',',
             resource, ',', program);
    // openlog keeps the pointer and does not copy the text, so the identity must live in a static
    // buffer. A local one would leave later messages with a dangling tag.
    openlog(agt_syslog_tag, LOG_CONS, LOG_LOCAL7);
    g_log_opened = true;

    agt_syslog_set_debug_level(type);
    agt_syslog_debug(1, "Debug Level is agt_syslog_debuglevel <%d>\n", agt_syslog_debuglevel);
}

// Formats the message once into agt_syslog_buf, so that the log and the resource's status carry
// the same text, cut to that buffer's size. No argument may point into agt_syslog_buf, since
// source and target would then overlap. The result is that of rmx_resource_setstatus; a logging
// problem is not reported.
int agt_syslog_and_setstatus(const char *resource, const char *group, int status, int priority,
                             const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(agt_syslog_buf, sizeof agt_syslog_buf, format, ap);
    va_end(ap);
    if (n < 0)
        agt_syslog_buf[0] = '\0';
    agt_syslog(priority, "%s", agt_syslog_buf);
    return rmx_resource_setstatus(resource, group, status, agt_syslog_buf);
}

// Returns 1 for a number, 0 for null or blank text, -1 when no digit follows the optional sign,
// and -2 outside the 32-bit range. Text after the digits is ignored: " 42s" gives 42, "- 5" gives
// -1 and "3000000000" gives -2. The value is written only when the result is 1.
int agt_scan_int(const char *text, int32_t *value) {
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (isspace((unsigned char)*p))
        ++p;
    if (*p == '\0')
        return 0;
    const char *digits = p;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (!isdigit((unsigned char)*digits))
        return -1;
    // strtoll does not clear errno on success, so an old ERANGE would otherwise make a good number
    // look out of range.
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(p, &end, 10);
    if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
        return -2;
    if (value != nullptr)
        *value = (int32_t)n;
    return 1;
}

// Null or blank text counts as success and leaves *value untouched, so the caller's preset default
// survives. Here 1 means failure, whereas for agt_scan_int it means a number was found.
int str_to_int(const char *text, int32_t *value) {
    if (text == nullptr)
        return 0;
    int32_t n = 0;
    int r = agt_scan_int(text, &n);
    if (r == 0)
        return 0;
    // A number too large for the field would be stored wrapped; it is
    // refused like a text that is no number.
    if (r < 0 || value == nullptr) {
        agt_internal_error("Failed to convert string %s to int", text);
        return 1;
    }
    *value = n;
    return 0;
}

// Anything but "TRUE" in any letter case is false, including null, "yes" and "1".
int str_to_bool(const char *text) {
    return text != nullptr && strcasecmp(text, "TRUE") == 0;
}

// "Scalable" in any letter case gives 2; every other text, and null, gives 1.
int str_to_rgmode(const char *text) {
    return text != nullptr && strcasecmp(text, "Scalable") == 0 ? 2 : 1;
}

// Splits at the first equals sign, so "a=b=c" gives the key "a" and the value "b=c". Both point
// into one allocation that starts at the key: the caller frees *key and must not free *value. On
// failure, each output that was supplied is null.
int str_kv(const char *text, char **key, char **value) {
    if (key != nullptr)
        *key = nullptr;
    if (value != nullptr)
        *value = nullptr;
    if (text == nullptr || key == nullptr || value == nullptr)
        return -1;
    if (strchr(text, '=') == nullptr)
        return -1;
    char *copy = strdup(text);
    if (copy == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    char *eq = strchr(copy, '=');
    *eq = '\0';
    *key = copy;
    *value = eq + 1;
    return 0;
}

int str_to_strarray(const char *text, agt_strarray_t **list) {
    if (list == nullptr) {
        agt_internal_error("Failed to convert string %s to a list: Invalid address",
                           text != nullptr ? text : "NULL");
        return 2;
    }
    *list = nullptr;
    // Empty text is a success with a null list, so callers have to accept null as "no items".
    if (text == nullptr || *text == '\0')
        return 0;

    agt_strarray_t *l = static_cast<agt_strarray_t *>(calloc(1, sizeof *l));
    char *copy = l != nullptr ? strdup(text) : nullptr;
    if (copy == nullptr) {
        free(l);
        agt_syslog(LOG_ERR, "Out of memory.");
        return 2;
    }
    // The items point into the one copy; items[0] is its start.
    char *piece = copy;
    for (;;) {
        // The array grows by one slot per piece. The result goes into a separate variable because
        // a failed realloc leaves the old array allocated, and it must still be reachable to be
        // freed.
        char **grown = static_cast<char **>(realloc(l->items, (l->count + 1) * sizeof *grown));
        if (grown == nullptr) {
            free(l->items);
            free(copy);
            free(l);
            agt_syslog(LOG_ERR, "Out of memory.");
            return 2;
        }
        l->items = grown;
        // Empty pieces are kept: "a,,b" gives the three items "a", "" and "b", and a trailing
        // comma adds an empty last item. Blanks around a comma stay in the items.
        l->items[l->count++] = piece;
        char *comma = strchr(piece, ',');
        if (comma == nullptr)
            break;
        *comma = '\0';
        piece = comma + 1;
    }
    l->flags = 0;
    *list = l;
    return 0;
}

void agt_free_strarray(agt_strarray_t *list) {
    if (list == nullptr)
        return;
    // Freeing items[0] releases the text of all the items, because they share one copy. Code that
    // reorders or replaces the first item, or frees one separately, breaks this.
    if (list->count > 0 && list->items != nullptr)
        free(list->items[0]);
    free(list->items);
    free(list);
}

/* ---------------------------------------------------------------- quoting */

int agt_shell_quote(const char *text, char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return -1;
    size_t n = 0;
    // Refuses a character unless one more byte stays free behind it, which reserves room for the
    // terminator.
    auto put = [&](char c) {
        if (n + 1 >= size)
            return false;
        buf[n++] = c;
        return true;
    };
    bool ok = put('\'');
    // Null is quoted like an empty text and gives two quotes, so the argument keeps its place on
    // the command line. As an example, it's becomes 'it'\''s', nine characters, and needs a buffer
    // of ten bytes.
    for (const char *p = text ? text : ""; ok && *p; ++p) {
        // A quote cannot stand inside single quotes: close, escape, reopen.
        if (*p == '\'')
            ok = put('\'') && put('\\') && put('\'') && put('\'');
        else
            ok = put(*p);
    }
    ok = ok && put('\'');
    // Leaves an empty string on overflow, so that a half-quoted word with an open quote cannot end
    // up in a command.
    if (!ok) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return 0;
}

}  // extern "C"

/* ------------------------------------------------- storage dependencies */

namespace {

// Answers whether every path is a mount point in the mounted file system
// table: 0 all mounted, -1 one is not, positive when the table cannot be
// opened or read.
int mounted_all(const agt_strarray_t *paths) {
    // The table is opened even for a null or empty list, so an unreadable table is reported as 1
    // in that case too. With a readable one, such a list counts as mounted.
    FILE *tab = setmntent(orch_mnttab(), "re");
    if (tab == nullptr) {
        agt_internal_error("fopen : %s", strerror(errno));
        return 1;
    }
    int result = 0;
    for (uint32_t i = 0; paths != nullptr && i < paths->count && result == 0; ++i) {
        const char *want = paths->items[i];
        bool found = false;
        errno = 0;
        struct mntent *m;
        while ((m = getmntent(tab)) != nullptr) {
            // The comparison is exact, so "/data/" does not match a table entry "/data". A null
            // item matches nothing and counts as not mounted.
            if (want != nullptr && strcmp(m->mnt_dir, want) == 0) {
                found = true;
                break;
            }
        }
        // getmntent returns null both at the end of the table and on a read error. Only the
        // stream's error flag separates "not mounted" from "cannot tell", which must come out as a
        // positive result.
        if (!found && ferror(tab)) {
            int err = errno != 0 ? errno : EIO;
            agt_internal_error("getmntany : %s", strerror(err));
            result = err > 0 ? err : 1;
        } else if (!found) {
            agt_syslog(LOG_DEBUG, "No filesystem mounted on %s.", want != nullptr ? want : "NULL");
            result = -1;
        }
        // getmntent moves forward through the stream, so the search for the next path has to start
        // at the top again; otherwise an entry already passed would be missed.
        rewind(tab);
    }
    endmntent(tab);
    return result;
}

enum Pass { kPassDone, kPassRetry, kPassFail };

// Keeps the dependency's handle from outliving its step on any path.
struct ResourceGuard {
    rmx_handle_t *h = nullptr;
    ResourceGuard() = default;
    // A copy would close the same handle a second time.
    ResourceGuard(const ResourceGuard &) = delete;
    ResourceGuard &operator=(const ResourceGuard &) = delete;
    ~ResourceGuard() {
        if (h != nullptr)
            rmx_resource_close(h);
    }
};

// Reads one property of a dependency; SEQID asks for a new pass, any other
// error is logged with the property's name.
template <typename... A>
Pass dep_read(rmx_handle_t *h, const char *tag, const char *what, A... args) {
    // The trailing arguments are passed on unchanged, so they must match what the tag expects,
    // ending with the pointer that receives the value. A retry is not logged because the caller
    // repeats the whole pass.
    int rc = rmx_resource_get(h, tag, args...);
    if (rc == RMX_OK)
        return kPassDone;
    if (rc == RMX_ERR_SEQID)
        return kPassRetry;
    agt_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", what,
               agt_error_string(rc));
    return kPassFail;
}

// Examines the strong dependencies, then the weak ones, and sets *status only when it returns
// kPassDone. A dependency in another group, or one online nowhere, decides the answer at once; the
// others are counted and judged at the end. The counts are local, so a repeated pass starts
// afresh.
Pass mountguard_pass(const agt_ptable_t *t, const char *thisnode, int *status) {
    int seen = 0, elsewhere = 0;
    const agt_sysdef_props_t *sp = t->r_props->sysdef_props;
    const agt_strarray_t *lists[] = {sp->resource_dependencies, sp->resource_dependencies_weak};
    for (const agt_strarray_t *deps : lists) {
        for (uint32_t i = 0; deps != nullptr && i < deps->count; ++i) {
            const char *dep = deps->items[i];
            // Declared inside the loop, so each handle is closed before the next dependency is
            // opened, also on continue and on early return.
            ResourceGuard rs;
            int rc = rmx_resource_open(dep, nullptr, &rs.h);
            if (rc != RMX_OK) {
                agt_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.",
                           agt_error_string(rc));
                return kPassFail;
            }
            char *type = nullptr;
            rc = rmx_resource_get(rs.h, "Type", &type);
            if (rc == RMX_ERR_SEQID)
                return kPassRetry;
            if (rc != RMX_OK) {
                agt_syslog(LOG_ERR, "Failed to get the resource type name:  %s.",
                           agt_error_string(rc));
                return kPassFail;
            }
            if (type == nullptr || strcmp(type, "ZELT.MountGuard") != 0)
                continue;
            rmx_extprop_t *mp = nullptr;
            Pass p =
                dep_read(rs.h, "Extension", "FilesystemMountPoints", "FilesystemMountPoints", &mp);
            if (p != kPassDone)
                return p;
            // A list field must not take another kind's value word for a
            // list pointer.
            if (mp != nullptr && mp->type != RMX_PROP_STRINGARRAY) {
                agt_internal_error("Extension property %s has type code %d, not %d",
                                   "FilesystemMountPoints", (int)mp->type,
                                   (int)RMX_PROP_STRINGARRAY);
                return kPassFail;
            }
            const agt_strarray_t *points = mp != nullptr ? mp->val.val_strarray : nullptr;
            // A dependency without mount points is not counted, so if there is no other the answer
            // is AGT_MOUNTGUARD_NONE.
            if (points == nullptr || points->count == 0)
                continue;
            char *group = nullptr;
            if ((p = dep_read(rs.h, "Group", "Group", &group)) != kPassDone)
                return p;
            ++seen;
            if (group == nullptr || t->rg_name == nullptr || strcmp(group, t->rg_name) != 0) {
                agt_syslog(LOG_ERR, "Resource <%s> must be in the same resource group as <%s>.",
                           dep, t->r_name != nullptr ? t->r_name : "NULL");
                *status = AGT_MOUNTGUARD_OTHER_GROUP;
                return kPassDone;
            }
            // Zero needs no further check, a positive result means the table could not be read and
            // fails the pass, and -1 leads on to the state queries below.
            int m = mounted_all(points);
            if (m == 0)
                continue;
            if (m > 0)
                return kPassFail;
            int32_t state = -1;
            if ((p = dep_read(rs.h, "Resource_state", "Resource_state", &state)) != kPassDone)
                return p;
            // Counted as local although a mount is absent, since only elsewhere changes the final
            // answer.
            if (state == RMX_RS_ONLINE)
                continue;
            const agt_strarray_t *nodes = t->rg_props != nullptr ? t->rg_props->nodelist : nullptr;
            if (nodes == nullptr) {
                agt_internal_error("nodelist is null");
                return kPassFail;
            }
            bool online_elsewhere = false;
            for (uint32_t n = 0; n < nodes->count && !online_elsewhere; ++n) {
                const char *node = nodes->items[n];
                // The local node is skipped, as the search is for a different node that has the
                // resource online. Node names are compared without regard to case.
                if (node == nullptr || strcasecmp(node, thisnode) == 0)
                    continue;
                int32_t st = -1;
                p = dep_read(rs.h, "Resource_state_Node", "Resource_state_Node", node, &st);
                if (p != kPassDone)
                    return p;
                online_elsewhere = st == RMX_RS_ONLINE;
            }
            if (online_elsewhere) {
                ++elsewhere;
                continue;
            }
            agt_syslog(LOG_INFO, "Resource %s is not online anywhere.", dep);
            *status = AGT_MOUNTGUARD_OFFLINE;
            return kPassDone;
        }
    }
    // One dependency online on another node outweighs any number of local ones: with two local and
    // one elsewhere the answer is AGT_MOUNTGUARD_ELSEWHERE.
    if (elsewhere > 0)
        *status = AGT_MOUNTGUARD_ELSEWHERE;
    else
        *status = seen > 0 ? AGT_MOUNTGUARD_LOCAL : AGT_MOUNTGUARD_NONE;
    return kPassDone;
}

}  // namespace

extern "C" {

int are_all_fs_mounted(const agt_strarray_t *paths) {
    return mounted_all(paths);
}

// Returns 0 with the answer in *status, or 18 on failure with *status untouched. A pass that meets
// a changed configuration is repeated from the start, without a limit on the number of tries.
int agt_mountguard_check(const agt_ptable_t *t, int *status) {
    char *node = nullptr;
    int rc = rmx_cluster_getnodename(&node);
    if (rc != RMX_OK || node == nullptr) {
        agt_internal_error("%s", agt_error_string(rc != RMX_OK ? rc : RMX_ERR_INTERNAL));
        free(node);
        return 18;
    }
    // Takes over the node name, so every return below frees it, while node stays usable for the
    // passes.
    std::unique_ptr<char, decltype(&free)> own(node, free);
    if (t == nullptr || status == nullptr || t->r_props == nullptr ||
        t->r_props->sysdef_props == nullptr) {
        agt_internal_error("Cannot check the storage dependencies: NULL %s passed",
                           status == nullptr && t != nullptr ? "status" : "property table");
        return 18;
    }
    for (;;) {
        int result = 0;
        switch (mountguard_pass(t, node, &result)) {
            case kPassDone:
                *status = result;
                return 0;
            case kPassFail:
                return 18;
            case kPassRetry:
                // Give the administrator's change a moment to settle.
                sleep(1);
                break;
        }
    }
}

int agt_validate_probe_values(const agt_ptable_t *t) {
    if (t == nullptr || t->r_props == nullptr || t->r_props->sysdef_props == nullptr) {
        agt_internal_error("Cannot validate the probe values: NULL property table passed");
        return 1;
    }
    const agt_sysdef_props_t *sp = t->r_props->sysdef_props;
    // Widened: in 32 bits a large product would wrap into a small or
    // negative one and absurd settings would pass.
    int64_t product = (int64_t)sp->thorough_probe_interval * (int64_t)sp->retry_count;
    // Equality passes. With an interval of 60 and a count of 2 the product 120 fits a retry
    // interval of 300 and gives 0; with a count of 10 the product 600 exceeds it and gives 1.
    return product > (int64_t)sp->retry_interval ? 1 : 0;
}

/* ------------------------------------------ server configuration security */

int agt_ns_is_secure(const char *path, int *secure) {
    if (secure == nullptr) {
        agt_internal_error("Cannot tell the security mode; No space allocated for the answer");
        return -1;
    }
    *secure = 0;
    if (path == nullptr) {
        agt_internal_error("Cannot tell the security mode; Configuration file name is null");
        return -1;
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        agt_syslog(LOG_ERR, "File %s is not readable: %s.", path, strerror(errno));
        return -1;
    }
    // Each read takes at most 1023 characters; the rest of a longer line
    // comes as a line of its own.
    char line[1024];
    for (;;) {
        if (fgets(line, sizeof line, f) == nullptr) {
            // Read before fclose, because the stream must not be touched afterwards. Without this
            // test a read error would pass for a file that has no Security line.
            bool failed = ferror(f) != 0;
            fclose(f);
            if (failed)
                return -1;
            agt_syslog_debug(9, "Service with config file <%s> is insecure\n", path);
            return 0;
        }
        char key[1024], value[1024];
        // Blank lines and lines with a single word are passed over; words after the second are
        // ignored. The width of 1023 leaves room for the terminator in each array.
        if (sscanf(line, "%1023s %1023s", key, value) != 2)
            continue;
        // The first Security line with a value decides, and later ones are not read. Its value
        // counts as secure unless it is "off" in any letter case.
        if (strcasecmp(key, "Security") != 0)
            continue;
        fclose(f);
        if (strcasecmp(value, "off") == 0) {
            agt_syslog_debug(9, "Service with config file <%s> is insecure\n", path);
        } else {
            *secure = 1;
            agt_syslog_debug(9, "Service with config file <%s> is secure\n", path);
        }
        return 0;
    }
}

}  // extern "C"
