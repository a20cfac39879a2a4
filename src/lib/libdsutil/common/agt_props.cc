// The method command line, the property table and its loaders: Port_list
// parsing, the resource, group and type readers, the table dump and the
// proposed values of a validation.

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "libdsutil.h"

// Turns a method's argument vector into a property table and keeps that table consistent with the
// framework. agt_initialize scans the options, then agt_process_ptable opens the group, type and
// resource handles and reads the properties through them. When a create or update is proposed, it
// then lays the -r, -x and -g values over what was read. The three handles here are process-wide:
// the readers use them without opening them, so the loader must run first. A configuration change
// met during a read restarts the whole load. agt_cleanup releases the table and then closes the
// handles.
rmx_handle_t *rs_handle = nullptr;
rmx_handle_t *rg_handle = nullptr;
rmx_handle_t *rt_handle = nullptr;

// The codes are the IP protocol numbers of TCP and UDP. The entry with a null name ends the walk
// in string_to_code, so it must stay last. Codes of real entries must not be negative, because the
// port parser takes a negative result as an unknown protocol.
const agt_name_code_t proto_names[] = {{"tcp", 6}, {"udp", 17}, {nullptr, -1}};

// Used directly as a format string. It takes exactly one argument, the program name for %s.
#define AGT_USAGE                                                              \
    "Usage: %s [-c|-u] -R <resource-name> -T <type-name> -G <group-name> [-r " \
    "sys_def_prop=values ...] [-x ext_prop=values ...]."

// One heap piece that a record of the table owns.
struct agt_owned {
    // Links are added at the head, so pieces are released newest first. The struct stands outside
    // the unnamed namespace because the property records of the header carry a pointer to it.
    agt_owned *next;
    // One of the OwnedKind values; it selects the release function for ptr.
    int kind;
    void *ptr;
    uint32_t count;  // entries of a port array
};

namespace {

// Lets unique_ptr hold memory that came from strdup or calloc, which must go back through free and
// not delete.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using unique_text = std::unique_ptr<char, FreeDeleter>;

// OWN_TEXT has no case of its own in release_piece: it takes the default branch, a plain free. A
// new kind that needs more than that must get its own case there.
enum OwnedKind { OWN_TEXT, OWN_LIST, OWN_PORTS };

// COUNT matters only for OWN_PORTS, since a port array does not carry its own length and the host
// record of each entry has to be freed too.
void release_piece(int kind, void *ptr, uint32_t count) {
    switch (kind) {
        case OWN_LIST:
            agt_free_strarray(static_cast<agt_strarray_t *>(ptr));
            break;
        case OWN_PORTS:
            agt_free_port_list(static_cast<agt_port_list_t *>(ptr), count);
            break;
        default:
            free(ptr);
            break;
    }
}

// Hands PTR to the record's owned list.  When that fails, PTR is released
// and "Out of memory." logged.
int own(agt_owned **head, int kind, void *ptr, uint32_t count = 0) {
    // A null piece counts as success and adds no node, so callers may pass on an empty result
    // without testing it first.
    if (ptr == nullptr)
        return 0;
    agt_owned *node = static_cast<agt_owned *>(calloc(1, sizeof *node));
    if (node == nullptr) {
        // Releasing the piece here means ownership passes to this function whatever it returns; a
        // caller that freed PTR after a failure would free it twice.
        release_piece(kind, ptr, count);
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    node->kind = kind;
    node->ptr = ptr;
    node->count = count;
    node->next = *head;
    *head = node;
    return 0;
}

// Unlinks a node before releasing it, so the head is valid at each step and ends up null. A second
// call on the same head does nothing.
void release_owned(agt_owned **head) {
    while (*head != nullptr) {
        agt_owned *node = *head;
        *head = node->next;
        release_piece(node->kind, node->ptr, node->count);
        free(node);
    }
}

// Frees only what the toolkit allocated and put on the owned list. Values read through the
// resource handle are stored as plain pointers in the fields and are not freed here, so a field
// set to new heap memory must also be registered with own.
void free_sysdef(agt_sysdef_props_t *sp) {
    if (sp == nullptr)
        return;
    release_owned(&sp->owned);
    free(sp);
}

void free_ext(agt_ext_props_t *ep) {
    if (ep == nullptr)
        return;
    release_owned(&ep->owned);
    free(ep);
}

// Accepts a half-built record: both parts may still be null, as they are when a reader fails early
// or an allocation in the create branch of load_once fails.
void free_r(agt_r_props_t *r) {
    if (r == nullptr)
        return;
    free_sysdef(r->sysdef_props);
    free_ext(r->ext_props);
    free(r);
}

void free_rg(agt_rg_props_t *rg) {
    if (rg == nullptr)
        return;
    release_owned(&rg->owned);
    free(rg);
}

// svc_name is the only field allocated here, so this record needs no owned list. The other
// pointers come from the type handle and are left alone.
void free_rt(agt_rt_props_t *rt) {
    if (rt == nullptr)
        return;
    free(rt->svc_name);
    free(rt);
}

// Setting the handles to null makes repeated calls harmless. That is relied on: the loader closes
// before it opens, and both give_up and agt_cleanup close again whatever the state.
void close_handles() {
    if (rs_handle != nullptr)
        rmx_resource_close(rs_handle);
    if (rt_handle != nullptr)
        rmx_resourcetype_close(rt_handle);
    if (rg_handle != nullptr)
        rmx_resourcegroup_close(rg_handle);
    rs_handle = nullptr;
    rt_handle = nullptr;
    rg_handle = nullptr;
}

// One scan of the method command line.  The scan ends at the first word
// that is not an option ("+"), and getopt prints nothing itself: the toolkit
// logs its own usage message.  glibc keeps scan state beyond optind (the
// position inside a group of letters such as -cu, the permutation bounds),
// and only optind = 0 makes it start afresh at argv[1]; setting 1 would carry
// a half-read group over from an earlier scan that stopped inside one.
class OptionScan {
   public:
    // getopt keeps its position in globals, so only one scan may be in progress at a time.
    // Starting a second one inside the loop of another would move the first one's position.
    OptionScan(int argc, char *argv[]) : argc_(argc), argv_(argv), saved_opterr_(opterr) {
        opterr = 0;
        optind = 0;
    }
    // Gives the process its own opterr setting back on every way out of a scan, early returns
    // included. optind is left where the scan stopped.
    ~OptionScan() { opterr = saved_opterr_; }
    // A copy would restore opterr a second time, possibly after another scan had changed it.
    OptionScan(const OptionScan &) = delete;
    OptionScan &operator=(const OptionScan &) = delete;

    // A letter followed by a colon takes a value, delivered in optarg; c and u take none. An
    // unknown letter or a missing value comes back as '?' with the letter in optopt. All scans
    // share this string, so a new option has to be handled in each of the three loops that call
    // next.
    int next() { return getopt(argc_, argv_, "+R:T:G:r:x:g:cu"); }

   private:
    int argc_;
    char **argv_;
    int saved_opterr_;
};

// Gives usage messages and the method name a string that is never null, even when argv is null or
// argc is 0.
const char *program_name(int argc, char *argv[]) {
    return argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
}

// Keeps a null pointer from reaching a %s conversion, which would be undefined behaviour.
const char *or_null(const char *s) {
    return s != nullptr ? s : "NULL";
}

}  // namespace

extern "C" {

/* ---------------------------------------------------------------------- */
/* Release                                                                 */

void agt_free_ptable_elements(agt_ptable_t *table) {
    // Clears the three property parts but keeps the names, the opcode and current_method, which is
    // what lets a retry load into the same table without scanning the names again.
    if (table == nullptr)
        return;
    free_r(table->r_props);
    free_rg(table->rg_props);
    free_rt(table->rt_props);
    // The pointers are cleared so that a later agt_free_ptable, after a retry that fails to open
    // the group, does not free the parts again.
    table->r_props = nullptr;
    table->rg_props = nullptr;
    table->rt_props = nullptr;
}

void agt_free_ptable(agt_ptable_t *table) {
    if (table == nullptr)
        return;
    agt_free_ptable_elements(table);
    // The resource, type and group names are not freed: they point into argv.
    free(table->current_method);
    free(table);
}

// The order is table first, handles second, so that no table holding values read through a handle
// outlives it. The caller's table pointer is not cleared and must not be used afterwards.
void agt_cleanup(agt_ptable_t *table) {
    agt_free_ptable(table);
    close_handles();
}

// COUNT must be the number of entries the array was allocated with. Entries without a host hold
// null there, which free ignores, so an array from calloc that was filled only in part can be
// released too.
void agt_free_port_list(agt_port_list_t *ports, uint32_t count) {
    if (ports == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free(ports[i].host);
    free(ports);
}

/* ---------------------------------------------------------------------- */
/* Command line and loading                                                */

int agt_init_ptable(int argc, char *argv[], agt_ptable_t **table) {
    const char *prog = program_name(argc, argv);
    if (table == nullptr) {
        agt_internal_error(
            "Failed to retrieve the resource information: Null property table passed ");
        return -1;
    }
    *table = nullptr;
    // Seven words are the program name plus three options with separate values: -R r -T t -G g
    // gives 1 + 3 * 2 = 7. Joined forms such as -Rname use fewer words and do not reach this
    // number by themselves.
    if (argc < 7 || argv == nullptr) {
        agt_syslog(LOG_ERR, AGT_USAGE, prog);
        return -1;
    }

    // Zeroed memory leaves the names and the three property parts null, which the release
    // functions depend on if the scan below fails.
    agt_ptable_t *t = static_cast<agt_ptable_t *>(calloc(1, sizeof *t));
    if (t == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Keeps only the last path component: "/opt/app/bin/web_start" becomes "web_start", and a name
    // without a slash is taken whole.
    const char *slash = strrchr(prog, '/');
    t->current_method = strdup(slash != nullptr ? slash + 1 : prog);
    if (t->current_method == nullptr) {
        free(t);
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }

    OptionScan scan(argc, argv);
    int c;
    while ((c = scan.next()) != -1) {
        switch (c) {
            case 'R':
                // The names are borrowed from argv and not copied, so the argument vector must
                // stay alive and unchanged as long as the table is in use.
                t->r_name = optarg;
                break;
            case 'T':
                t->rt_name = optarg;
                break;
            case 'G':
                t->rg_name = optarg;
                break;
            case 'c':
                t->method_opcode = AGT_OPCODE_CREATE_R;
                break;
            case 'u':
                t->method_opcode = AGT_OPCODE_UPDATE_R;
                break;
            case 'g':
                // A create keeps its opcode when -g values follow it, since the proposed group
                // values are then part of the creation: "-c -g a=b" stays a create, while "-u -g
                // a=b" becomes a group update.
                if (t->method_opcode != AGT_OPCODE_CREATE_R)
                    t->method_opcode = AGT_OPCODE_UPDATE_RG;
                break;
            // The values are only skipped here. apply_overrides scans the arguments a second time,
            // once there are records to put them in.
            case 'r':
            case 'x':
                break;
            default:
                agt_syslog(LOG_ERR, AGT_USAGE, prog);
                // The caller's pointer is still null at this point, because it is set only after a
                // complete scan.
                agt_free_ptable(t);
                return -1;
        }
    }
    *table = t;
    return 0;
}

// Scan, set up logging, load, in that order. The log setup needs the names found by the scan, and
// it comes before the load so that it is in place for the messages of the load. On failure *table
// is null and there is nothing for the caller to release.
int agt_initialize(int argc, char *argv[], agt_ptable_t **table) {
    if (table == nullptr) {
        agt_internal_error(
            "Failed to retrieve the resource information: Null property table passed ");
        return -1;
    }
    if (agt_init_ptable(argc, argv, table) != 0) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource information.");
        return -1;
    }
    agt_ptable_t *t = *table;
    agt_syslog_init(t->r_name, t->rg_name, t->rt_name, t->current_method);
    return agt_process_ptable(argc, argv, table);
}

namespace {

// The outcome of one attempt. Both failed and aborted end the load; they differ in that aborted
// follows a handle that would not open, and gets no further summary message from
// agt_process_ptable.
enum class Load { ok, retry, failed, aborted };

// What the end of a failed load does with a result: start again when the
// framework's configuration changed, otherwise give up.
Load after_failure(int result) {
    // Two spellings of the same event arrive here: the readers translate RMX_ERR_SEQID to -2,
    // while load_once also passes the raw code of its own Resource_list call.
    return result == RMX_ERR_SEQID || result == -2 ? Load::retry : Load::failed;
}

// Applies the proposed values in command-line order, so when a property is given twice the later
// value is the one left in the record. The records must exist already; load_once either reads them
// or allocates empty ones. Values applied before a bad one stay in the table, which the caller
// then discards.
Load apply_overrides(int argc, char *argv[], agt_ptable_t *t) {
    OptionScan scan(argc, argv);
    int c;
    while ((c = scan.next()) != -1) {
        int r = 0;
        switch (c) {
            case 'r':
                r = agt_process_sysdef_prop(optarg, &t->r_props->sysdef_props);
                break;
            case 'x':
                r = agt_process_common_extprop(optarg, &t->r_props->ext_props);
                break;
            case 'g':
                r = agt_process_rg_prop(optarg, &t->rg_props);
                break;
            // These were consumed by agt_init_ptable and need nothing more, but they must be
            // listed or the default case would refuse them.
            case 'R':
            case 'T':
            case 'G':
            case 'c':
            case 'u':
                break;
            default:
                // For an unknown letter or a missing value getopt returns '?', and the letter at
                // fault is in optopt.
                agt_syslog(LOG_ERR, "Invalid option -%c for the validate method.",
                           c == '?' ? optopt : c);
                return Load::failed;
        }
        if (r != 0)
            return after_failure(r);
    }
    return Load::ok;
}

// One attempt at the load, with the group handle open.
Load load_once(int argc, char *argv[], agt_ptable_t *t) {
    int rc = rmx_resourcetype_open(t->rt_name, &rt_handle);
    if (rc != 0) {
        // A handle is reset after a failed open so that close_handles cannot pass on whatever the
        // call left in it. The same is done for the resource and the group.
        rt_handle = nullptr;
        agt_syslog(LOG_ERR, "Failed to retrieve the resource type handle: %s.",
                   agt_error_string(rc));
        return Load::aborted;
    }
    int r = agt_get_rt_info(t->rt_name, &t->rt_props);
    if (r != 0)
        return after_failure(r);

    if (t->method_opcode == AGT_OPCODE_CREATE_R) {
        // The resource does not exist yet: empty parts for the proposed
        // values to fill.
        t->rg_props = static_cast<agt_rg_props_t *>(calloc(1, sizeof *t->rg_props));
        // Each allocation is tried only if the one before it succeeded, so the single test at the
        // end covers all four: ext_props can be set only when the others are. Fields that no
        // option sets stay zero or null in these records.
        if (t->rg_props != nullptr)
            t->r_props = static_cast<agt_r_props_t *>(calloc(1, sizeof *t->r_props));
        if (t->r_props != nullptr)
            t->r_props->sysdef_props =
                static_cast<agt_sysdef_props_t *>(calloc(1, sizeof(agt_sysdef_props_t)));
        if (t->r_props != nullptr && t->r_props->sysdef_props != nullptr)
            t->r_props->ext_props =
                static_cast<agt_ext_props_t *>(calloc(1, sizeof(agt_ext_props_t)));
        if (t->r_props == nullptr || t->r_props->ext_props == nullptr) {
            agt_syslog(LOG_ERR, "Out of memory.");
            return Load::failed;
        }
    } else {
        // The resource handle has to be open before agt_get_r_info, which reads through the global
        // and does not open it.
        rc = rmx_resource_open(t->r_name, t->rg_name, &rs_handle);
        if (rc != 0) {
            rs_handle = nullptr;
            agt_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.",
                       agt_error_string(rc));
            return Load::aborted;
        }
        r = agt_get_r_info(t->r_name, &t->r_props);
        if (r != 0)
            return after_failure(r);
        r = agt_get_rg_info(t->rg_name, &t->rg_props);
        if (r != 0)
            return after_failure(r);
    }

    // A program that is not validating a proposal never applies -r/-x/-g.
    if (t->method_opcode == AGT_OPCODE_NONE)
        return Load::ok;

    // Overrides come after the readers so that a proposed value replaces the stored one. In the
    // other order the readers would replace the whole records and lose the proposal.
    Load l = apply_overrides(argc, argv, t);
    if (l != Load::ok)
        return l;

    // A new resource still joins an existing group, so its member list is read from the group
    // itself. For an update agt_get_rg_info has already fetched it.
    if (t->method_opcode == AGT_OPCODE_CREATE_R) {
        rc = rmx_resourcegroup_get(rg_handle, "Resource_list", &t->rg_props->resource_list);
        if (rc != 0) {
            // A failed call may have touched the field, so it is put back to a known value.
            t->rg_props->resource_list = nullptr;
            agt_syslog(LOG_ERR, "Failed to retreive the resource group property %s: %s.",
                       "Resource_list", agt_error_string(rc));
            return after_failure(rc);
        }
    }
    return Load::ok;
}

// Assumes rg_handle holds nothing that needs closing, since the open overwrites it. Both callers
// run close_handles first.
int open_group(const agt_ptable_t *t) {
    int rc = rmx_resourcegroup_open(t->rg_name, &rg_handle);
    if (rc != 0) {
        rg_handle = nullptr;
        agt_syslog(LOG_ERR, "Failed to retrieve the resource group handle: %s.",
                   agt_error_string(rc));
        return -1;
    }
    return 0;
}

// A failed load leaves nothing behind: no table, no open handles.
int give_up(agt_ptable_t **table) {
    // Takes the caller's table as well, so after a failed agt_process_ptable the pointer passed in
    // is null and must not be released again.
    agt_free_ptable(*table);
    *table = nullptr;
    close_handles();
    return -1;
}

}  // namespace

// Needs a table from agt_init_ptable and the same argument vector, which is scanned again for the
// proposed values. On success the handles stay open and belong to the process until agt_cleanup or
// the next load. On failure the table is gone.
int agt_process_ptable(int argc, char *argv[], agt_ptable_t **table) {
    if (table == nullptr || *table == nullptr) {
        agt_internal_error(
            "Failed to retrieve the resource information: Null property table passed ");
        return -1;
    }
    agt_ptable_t *t = *table;
    // Handles of an earlier load in this process would be overwritten.
    close_handles();
    if (open_group(t) != 0)
        return give_up(table);

    for (;;) {
        switch (load_once(argc, argv, t)) {
            case Load::ok:
                return 0;
            case Load::aborted:
                return give_up(table);
            case Load::failed:
                agt_syslog(LOG_ERR, "Failed to process the resource information.");
                return give_up(table);
            case Load::retry:
                // The configuration changed while it was read: read all of it
                // again, from fresh handles, so that the table is one snapshot.
                agt_syslog(LOG_ERR, "Retrying to retrieve the resource information.");
                // The property records go before the handles they were read through. The names and
                // the opcode survive, and the next attempt needs them.
                agt_free_ptable_elements(t);
                close_handles();
                if (open_group(t) != 0)
                    return give_up(table);
                // Leaves only the switch; the surrounding loop then starts the next attempt. There
                // is no limit on attempts: the loop runs until one ends in something other than
                // retry.
                break;
        }
    }
}

/* ---------------------------------------------------------------------- */
/* Port list                                                               */

int string_to_code(const char *text, const agt_name_code_t *table) {
    if (text == nullptr || table == nullptr)
        return -1;
    // Case is ignored, so "TCP" and "tcp" both give 6. Text that matches no entry gives -1, as
    // does a null table.
    for (; table->name != nullptr; ++table)
        if (strcasecmp(text, table->name) == 0)
            return table->code;
    return -1;
}

// Despite its name it also resolves host names: numeric text is converted directly, and anything
// else goes to the resolver. The result is an IPv4 address in network byte order. ADDR is written
// only on success.
int agt_dotted_decimal_to_hostip(const char *host, uint32_t *addr) {
    if (host == nullptr || addr == nullptr) {
        agt_internal_error(
            "Conversion of host names failed;NULL value passed for hostname or IP address");
        return -1;
    }
    in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        *addr = numeric;
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Restricting the lookup to IPv4 is what allows the result to be read as a sockaddr_in below.
    // Without it an IPv6 address could come back first.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr || res->ai_addr == nullptr) {
        // EAI_SYSTEM means that the real reason is in errno; the other codes have their own text.
        // It is fetched before the log call, which could change errno.
        const char *why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        agt_syslog(LOG_ERR, "Failed to retrieve the host information for %s: %s.", host, why);
        if (res != nullptr)
            freeaddrinfo(res);
        return -1;
    }
    struct sockaddr_in sin;
    // Only the first address of the result is used. The copy into a local struct avoids reading
    // the generic sockaddr through a pointer of another type.
    memcpy(&sin, res->ai_addr, sizeof sin);
    *addr = sin.sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

namespace {

// Reports a bad item: the code, and a copy of the part of it at fault for a
// caller that wants it.
int item_error(int *err_code, char **err_text, int code, const char *text) {
    *err_code = code;
    // The result is -1 in all cases, so the parser can return this call directly.
    if (err_text == nullptr)
        return -1;
    *err_text = nullptr;
    // The text is duplicated because it usually points into the parser's working copy, which is
    // freed as the parser returns. The caller owns the duplicate.
    if (text != nullptr) {
        *err_text = strdup(text);
        if (*err_text == nullptr)
            *err_code = AGT_PORTLIST_NOMEM;
    }
    return -1;
}

}  // namespace

// Each item has the form [host/]port/protocol. The caller supplies ENTRIES with room for
// list->count elements, zeroed, because on failure only the items before the bad one are filled
// and the caller releases the whole array. The function stops at the first bad item and returns -1
// with its code.
int agt_parse_port_list(const agt_strarray_t *list, int32_t scalable, const agt_name_code_t *table,
                        int *err_code, char **err_text, agt_port_list_t *entries) {
    // Gives the code a place to go when the caller does not want it, so the rest can write it
    // without testing.
    int unused_code;
    if (err_code == nullptr)
        err_code = &unused_code;
    *err_code = 0;
    if (err_text != nullptr)
        *err_text = nullptr;

    if (list == nullptr || list->count == 0) {
        // An empty list is an error only when SCALABLE is exactly 1; otherwise it is success with
        // nothing written, and ENTRIES may be null.
        if (scalable == 1)
            return item_error(err_code, err_text, AGT_PORTLIST_EMPTY, nullptr);
        return 0;
    }
    if (entries == nullptr || list->items == nullptr) {
        *err_code = -1;  // reported by the caller as an unknown error
        return -1;
    }

    for (uint32_t i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        if (item == nullptr)
            return item_error(err_code, err_text, AGT_PORTLIST_NULL_ITEM, nullptr);
        // The item is cut up in place below, so the work is done on a copy and the caller's list
        // stays intact.
        unique_text copy(strdup(item));
        if (!copy)
            return item_error(err_code, err_text, AGT_PORTLIST_NOMEM, nullptr);

        char *last = strrchr(copy.get(), '/');
        if (last == nullptr)
            return item_error(err_code, err_text, AGT_PORTLIST_NO_PROTO, copy.get());
        *last = '\0';
        const char *proto_text = last + 1;
        int proto = string_to_code(proto_text, table);
        if (proto < 0)
            return item_error(err_code, err_text, AGT_PORTLIST_BAD_PROTO, proto_text);

        char *host = nullptr;
        char *port_text = copy.get();
        char *first = strchr(copy.get(), '/');
        if (first != nullptr) {
            *first = '\0';
            host = copy.get();
            port_text = first + 1;
        }
        agt_syslog_debug(1, "IP = %s and port = %s", host != nullptr ? host : "NULL", port_text);

        agt_service_ip_t *hostrec = nullptr;
        if (host != nullptr) {
            size_t len = strlen(host);
            // The host field holds 255 characters; a longer host is refused
            // rather than looked up under a shortened name.
            if (len >= sizeof hostrec->name)
                return item_error(err_code, err_text, AGT_PORTLIST_BAD_HOST, host);
            // Until it is stored in the entry this record belongs to the loop body, so each error
            // exit after this point has to free it.
            hostrec = static_cast<agt_service_ip_t *>(calloc(1, sizeof *hostrec));
            if (hostrec == nullptr)
                return item_error(err_code, err_text, AGT_PORTLIST_NOMEM, nullptr);
            // Copies the terminating null too; the length check above guarantees that len + 1
            // bytes fit.
            memcpy(hostrec->name, host, len + 1);
            if (agt_dotted_decimal_to_hostip(host, &hostrec->addr) != 0) {
                agt_syslog(LOG_ERR, "Conversion of hostnames failed.");
                free(hostrec);
                // HOST points into the working copy and not into the record just freed, so it is
                // still valid for the message.
                return item_error(err_code, err_text, AGT_PORTLIST_BAD_HOST, host);
            }
        }

        // strtol reports an overflow only through errno and never clears it, so a value left from
        // an earlier call would look like a failure here.
        errno = 0;
        char *end = nullptr;
        // The end pointer catches both text without digits (end stays at the start) and trailing
        // characters, as in "80x". On a system with 64-bit long, 4294967376 parses without
        // overflow and would be stored in 32 bits as 80; the upper bound stops that.
        long port = strtol(port_text, &end, 10);
        // The field is 32 bits: a number beyond it would be stored wrapped.
        if (errno == ERANGE || end == port_text || *end != '\0' || port < 1 || port > INT32_MAX) {
            free(hostrec);
            return item_error(err_code, err_text, AGT_PORTLIST_BAD_PORT, port_text);
        }

        // An entry is written only when the whole item is accepted. From here the host record
        // belongs to the array and is freed by agt_free_port_list.
        entries[i].port = (int32_t)port;
        entries[i].proto = proto;
        entries[i].has_host = hostrec != nullptr ? 1 : 0;
        entries[i].host = hostrec;
    }
    return 0;
}

// Returns 0 for success, 1 when the value itself is bad and 2 for lack of memory or an internal
// error. On success the caller owns *PORTS, an array of list->count entries, or null if the list
// is empty. VALUE is used only in messages.
int agt_process_r_sys_prop_port_list(const agt_strarray_t *list, const char *value,
                                     int32_t scalable, agt_port_list_t **ports) {
    if (ports == nullptr) {
        agt_internal_error("Unknown error processing system property %s with value %s", "Port_list",
                           or_null(value));
        return 2;
    }
    *ports = nullptr;
    uint32_t n = list != nullptr ? list->count : 0;
    agt_port_list_t *entries = nullptr;
    if (n > 0) {
        // The zeroing matters: if the parser stops half-way, the host pointers of entries it did
        // not reach are null and the array can still be released as a whole.
        entries = static_cast<agt_port_list_t *>(calloc(n, sizeof *entries));
        if (entries == nullptr) {
            agt_syslog(LOG_ERR, "Out of memory.");
            return 2;
        }
    }

    // The code stays 0 only on success; the parser sets a code before each failing return.
    int code = 0;
    char *text = nullptr;
    if (agt_parse_port_list(list, scalable, proto_names, &code, &text, entries) == 0) {
        *ports = entries;
        return 0;
    }
    // Takes over the copy made by item_error, so it is freed after the messages below have used
    // it. It may be null, which is why they print it through or_null.
    unique_text text_owner(text);
    const char *prop = "Port_list";
    int result = 1;
    switch (code) {
        case AGT_PORTLIST_NOMEM:
            agt_syslog(LOG_ERR, "Out of memory.");
            result = 2;
            break;
        case AGT_PORTLIST_EMPTY:
            agt_syslog(LOG_ERR, "System property %s is empty.", prop);
            break;
        case AGT_PORTLIST_NULL_ITEM:
            agt_syslog(LOG_ERR, "System property %s with value %s has an empty list element.", prop,
                       or_null(value));
            break;
        case AGT_PORTLIST_NO_PROTO:
            agt_syslog(LOG_ERR,
                       "This list element in System property %s is missing a protocol: %s.", prop,
                       or_null(text));
            break;
        case AGT_PORTLIST_BAD_PROTO:
            agt_syslog(LOG_ERR,
                       "This list element in System property %s has an invalid protocol: %s.", prop,
                       or_null(text));
            break;
        case AGT_PORTLIST_BAD_PORT:
            agt_syslog(LOG_ERR,
                       "This list element in System property %s has an invalid port number: %s.",
                       prop, or_null(text));
            break;
        case AGT_PORTLIST_BAD_HOST:
            agt_syslog(LOG_ERR,
                       "This list element in System property %s has an invalid IP address "
                       "(hostname): %s.",
                       prop, or_null(text));
            break;
        // Reached by codes without a message of their own, such as the -1 the parser gives when it
        // has items but no array to fill.
        default:
            agt_internal_error("Unknown error processing system property %s with value %s", prop,
                               or_null(value));
            result = 2;
            break;
    }
    // Frees the entries that were parsed before the bad item along with the rest; with an empty
    // list ENTRIES is null and nothing happens.
    agt_free_port_list(entries, n);
    return result;
}

/* ---------------------------------------------------------------------- */
/* Readers                                                                 */

namespace {

bool ext_type_fits(int32_t have, int32_t want) {
    // An enumeration value is accepted where a string is wanted, since both are held as character
    // pointers. The reverse is refused, as is any other mismatch.
    if (want == RMX_PROP_STRING)
        return have == RMX_PROP_STRING || have == RMX_PROP_ENUM;
    return have == want;
}

}  // namespace

// Reads through rs_handle, which must be open; the name is only tested for null. Returns 0, -1, or
// -2 when the configuration changed during the reading, which makes the loader start again.
// *R_PROPS is set only when the whole record is complete.
int agt_get_r_info(const char *resource, agt_r_props_t **r_props) {
    if (r_props == nullptr)
        return -1;
    *r_props = nullptr;
    if (resource == nullptr)
        return -1;

    char node[1024];
    if (gethostname(node, sizeof node) != 0) {
        agt_internal_error("Failed to retrieve the local node name: %s", strerror(errno));
        return -1;
    }
    // POSIX leaves it open whether a name cut to fit the buffer is terminated, so the terminator
    // is forced.
    node[sizeof node - 1] = '\0';

    agt_r_props_t *r = static_cast<agt_r_props_t *>(calloc(1, sizeof *r));
    if (r == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Frees the whole record, after which r is dangling. Every use must therefore be part of a
    // return. The record already holds its finished parts, so this one call covers a failure at
    // any later point.
    auto end = [&](int rc) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource information.");
        free_r(r);
        return rc == RMX_ERR_SEQID ? -2 : -1;
    };
    auto failed = [&](const char *prop, int rc) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", prop,
                   agt_error_string(rc));
        return end(rc);
    };
    int rc;

    // Required: a failure of any kind ends the reader.
    if ((rc = rmx_resource_get(rs_handle, "On_off_switch", &r->on_off_switch)) != 0)
        return failed("On_off_switch", rc);
    if ((rc = rmx_resource_get(rs_handle, "Monitored_switch", &r->monitored_switch)) != 0)
        return failed("Monitored_switch", rc);
    if ((rc = rmx_resource_get(rs_handle, "Status", &r->status)) != 0)
        return failed("Status", rc);
    // The _Node forms take the node name before the output pointer, so these ask for this node's
    // own value.
    if ((rc = rmx_resource_get(rs_handle, "Status_Node", node, &r->status_node)) != 0)
        return failed("Status_Node", rc);
    if ((rc = rmx_resource_get(rs_handle, "Resource_state", &r->resource_state)) != 0)
        return failed("Resource_state", rc);
    if ((rc = rmx_resource_get(rs_handle, "Resource_state_Node", node, &r->resource_state_node)) !=
        0)
        return failed("Resource_state_Node", rc);

    agt_sysdef_props_t *sp = static_cast<agt_sysdef_props_t *>(calloc(1, sizeof *sp));
    if (sp == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        free_r(r);
        return -1;
    }
    // Attached before it is filled, so that a failure in any of the reads below releases it
    // through free_r.
    r->sysdef_props = sp;

    // Properties a type may leave out keep their zero or null.
    struct Optional {
        const char *tag;
        int32_t *field;
    };
    const Optional probes[] = {{"Cheap_probe_interval", &sp->cheap_probe_interval},
                               {"Thorough_probe_interval", &sp->thorough_probe_interval},
                               {"Retry_count", &sp->retry_count},
                               {"Retry_interval", &sp->retry_interval}};
    // RMX_ERR_PROP means that the type does not declare the property, which is acceptable for
    // these four. Any other error, a configuration change included, still fails the reader.
    for (const Optional &o : probes) {
        rc = rmx_resource_get(rs_handle, o.tag, o.field);
        if (rc == RMX_ERR_PROP)
            *o.field = 0;
        else if (rc != 0)
            return failed(o.tag, rc);
    }
    if ((rc = rmx_resource_get(rs_handle, "Failover_mode", &sp->failover_mode)) != 0)
        return failed("Failover_mode", rc);
    if ((rc = rmx_resource_get(rs_handle, "Resource_dependencies", &sp->resource_dependencies)) !=
        0)
        return failed("Resource_dependencies", rc);
    if ((rc = rmx_resource_get(rs_handle, "Resource_dependencies_weak",
                               &sp->resource_dependencies_weak)) != 0)
        return failed("Resource_dependencies_weak", rc);
    rc = rmx_resource_get(rs_handle, "Network_resources_used", &sp->network_resources_used);
    if (rc == RMX_ERR_PROP)
        sp->network_resources_used = nullptr;
    else if (rc != 0)
        return failed("Network_resources_used", rc);
    if ((rc = rmx_resource_get(rs_handle, "START_TIMEOUT", &sp->start_timeout)) != 0)
        return failed("START_TIMEOUT", rc);
    if ((rc = rmx_resource_get(rs_handle, "STOP_TIMEOUT", &sp->stop_timeout)) != 0)
        return failed("STOP_TIMEOUT", rc);
    if ((rc = rmx_resource_get(rs_handle, "MONITOR_STOP_TIMEOUT", &sp->monitor_stop_timeout)) != 0)
        return failed("MONITOR_STOP_TIMEOUT", rc);
    rc = rmx_resource_get(rs_handle, "Scalable", &sp->scalable);
    if (rc == RMX_ERR_PROP)
        sp->scalable = 0;
    else if (rc != 0)
        return failed("Scalable", rc);
    rc = rmx_resource_get(rs_handle, "Port_list", &sp->port_list);
    if (rc == RMX_ERR_PROP)
        sp->port_list = nullptr;
    else if (rc != 0)
        return failed("Port_list", rc);

    if (sp->port_list == nullptr) {
        agt_strarray_t *empty = static_cast<agt_strarray_t *>(calloc(1, sizeof *empty));
        if (empty == nullptr) {
            agt_syslog(LOG_ERR, "Out of memory.");
            return end(-1);
        }
        if (own(&sp->owned, OWN_LIST, empty) != 0)
            return end(-1);
        sp->port_list = empty;
    } else if (sp->port_list->count > 0) {
        agt_port_list_t *ports = nullptr;
        // The first item serves only as the value shown in error messages. Since the count is
        // above 0 here, that item exists to be looked at.
        if (agt_process_r_sys_prop_port_list(sp->port_list, sp->port_list->items[0], sp->scalable,
                                             &ports) != 0)
            return end(-1);
        // The count recorded must be the one the array was allocated with, because it decides how
        // many host records are freed later.
        if (own(&sp->owned, OWN_PORTS, ports, sp->port_list->count) != 0)
            return end(-1);
        sp->ports = ports;
    }

    agt_ext_props_t *ep = static_cast<agt_ext_props_t *>(calloc(1, sizeof *ep));
    if (ep == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return end(-1);
    }
    r->ext_props = ep;

    // The value word is taken in the kind the field holds; a record of
    // another kind (a misdeclared type) would be read as the wrong member
    // of the value and is refused.
    auto ext = [&](const char *name, int32_t want, rmx_extprop_t **out) {
        *out = nullptr;
        // Returns 0 with a null record when the property is not declared, so callers must test the
        // pointer before using the value. A nonzero result has already gone through end: r is
        // freed and the code is ready to be returned as it is.
        int code = rmx_resource_get(rs_handle, "Extension", name, out);
        if (code == RMX_ERR_PROP) {
            *out = nullptr;
            return 0;
        }
        if (code != 0)
            return failed(name, code);
        if (*out == nullptr) {
            agt_syslog(LOG_ERR, "NULL value returned for the extension property %s.", name);
            return end(-1);
        }
        if (!ext_type_fits((*out)->type, want)) {
            agt_internal_error("Extension property %s has type code %d, not %d", name,
                               (int)(*out)->type, (int)want);
            return end(-1);
        }
        return 0;
    };
    rmx_extprop_t *v = nullptr;
    if ((rc = ext("Paramtable_version", RMX_PROP_STRING, &v)) != 0)
        return rc;
    // Only the pointer inside the value is kept. Neither it nor the record is copied or put on the
    // owned list, so free_ext leaves it alone.
    ep->paramtable_version = v != nullptr ? v->val.val_str : nullptr;
    if ((rc = ext("Confdir_list", RMX_PROP_STRINGARRAY, &v)) != 0)
        return rc;
    ep->confdir_list = v != nullptr ? v->val.val_strarray : nullptr;
    if ((rc = ext("Monitor_retry_count", RMX_PROP_INT, &v)) != 0)
        return rc;
    // AGT_EXTPROP_NOT_SET lets users tell a property that is not declared from one configured as
    // 0.
    ep->monitor_retry_count = v != nullptr ? v->val.val_int : AGT_EXTPROP_NOT_SET;
    if ((rc = ext("Monitor_retry_interval", RMX_PROP_INT, &v)) != 0)
        return rc;
    ep->monitor_retry_interval = v != nullptr ? v->val.val_int : AGT_EXTPROP_NOT_SET;

    // Probe_timeout may be missing or unreadable: only a configuration change
    // fails the reader.
    v = nullptr;
    // Asked for directly and not through ext, which would fail the reader on a wrong type or an
    // unexpected error. Here those cases just give AGT_EXTPROP_NOT_SET.
    rc = rmx_resource_get(rs_handle, "Extension", "Probe_timeout", &v);
    if (rc == RMX_ERR_SEQID)
        return failed("Probe_timeout", rc);
    ep->probe_timeout =
        rc == 0 && v != nullptr && v->type == RMX_PROP_INT ? v->val.val_int : AGT_EXTPROP_NOT_SET;

    *r_props = r;
    return 0;
}

// Reads through rg_handle, with the same results as agt_get_r_info: 0, -1, or -2 for a changed
// configuration. No property is optional here, so any error ends the reader.
int agt_get_rg_info(const char *group, agt_rg_props_t **rg_props) {
    if (rg_props == nullptr)
        return -1;
    *rg_props = nullptr;
    if (group == nullptr)
        return -1;
    agt_rg_props_t *g = static_cast<agt_rg_props_t *>(calloc(1, sizeof *g));
    if (g == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Frees g, so each use has to return at once. The owned list is still empty at this stage, as
    // only the overrides add to it.
    auto failed = [&](const char *prop, int rc) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource group property %s: %s.", prop,
                   agt_error_string(rc));
        agt_syslog(LOG_ERR, "Failed to retrieve the resource group information.");
        free_rg(g);
        return rc == RMX_ERR_SEQID ? -2 : -1;
    };
    int rc;
    if ((rc = rmx_resourcegroup_get(rg_handle, "Nodelist", &g->nodelist)) != 0)
        return failed("Nodelist", rc);
    if ((rc = rmx_resourcegroup_get(rg_handle, "Maximum_primaries", &g->maximum_primaries)) != 0)
        return failed("Maximum_primaries", rc);
    if ((rc = rmx_resourcegroup_get(rg_handle, "Desired_primaries", &g->desired_primaries)) != 0)
        return failed("Desired_primaries", rc);
    if ((rc = rmx_resourcegroup_get(rg_handle, "Global_resources_used",
                                    &g->global_resources_used)) != 0)
        return failed("Global_resources_used", rc);
    if ((rc = rmx_resourcegroup_get(rg_handle, "Resource_list", &g->resource_list)) != 0)
        return failed("Resource_list", rc);
    if ((rc = rmx_resourcegroup_get(rg_handle, "RG_mode", &g->rg_mode)) != 0)
        return failed("RG_mode", rc);
    if ((rc = rmx_resourcegroup_get(rg_handle, "Implicit_network_dependencies",
                                    &g->implicit_network_dependencies)) != 0)
        return failed("Implicit_network_dependencies", rc);
    if ((rc = rmx_resourcegroup_get(rg_handle, "Pathprefix", &g->pathprefix)) != 0)
        return failed("Pathprefix", rc);
    *rg_props = g;
    return 0;
}

// Reads through rt_handle, which must be open. TYPE is used only to derive svc_name. RT_version
// may be undeclared and is then null; any other error fails the reader, with -2 for a changed
// configuration.
int agt_get_rt_info(const char *type, agt_rt_props_t **rt_props) {
    if (rt_props == nullptr)
        return -1;
    *rt_props = nullptr;
    if (type == nullptr)
        return -1;
    agt_rt_props_t *t = static_cast<agt_rt_props_t *>(calloc(1, sizeof *t));
    if (t == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Drops the prefix up to the first dot: "VND.web" gives "web", and "VND.web.x" gives "web.x".
    // A name without a dot is kept whole.
    const char *dot = strchr(type, '.');
    t->svc_name = strdup(dot != nullptr ? dot + 1 : type);
    if (t->svc_name == nullptr) {
        free(t);
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    auto failed = [&](const char *prop, int rc) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource type property %s: %s.", prop,
                   agt_error_string(rc));
        agt_syslog(LOG_ERR, "Failed to retrieve the resource type information.");
        free_rt(t);
        return rc == RMX_ERR_SEQID ? -2 : -1;
    };
    int rc;
    if ((rc = rmx_resourcetype_get(rt_handle, "Single_instance", &t->single_instance)) != 0)
        return failed("Single_instance", rc);
    if ((rc = rmx_resourcetype_get(rt_handle, "Init_nodes", &t->init_nodes)) != 0)
        return failed("Init_nodes", rc);
    if ((rc = rmx_resourcetype_get(rt_handle, "Installed_nodes", &t->installed_nodes)) != 0)
        return failed("Installed_nodes", rc);
    if ((rc = rmx_resourcetype_get(rt_handle, "Failover", &t->failover)) != 0)
        return failed("Failover", rc);
    if ((rc = rmx_resourcetype_get(rt_handle, "API_version", &t->api_version)) != 0)
        return failed("API_version", rc);
    rc = rmx_resourcetype_get(rt_handle, "RT_version", &t->rt_version);
    if (rc == RMX_ERR_PROP)
        t->rt_version = nullptr;
    else if (rc != 0)
        return failed("RT_version", rc);
    if ((rc = rmx_resourcetype_get(rt_handle, "RT_basedir", &t->rt_basedir)) != 0)
        return failed("RT_basedir", rc);
    if ((rc = rmx_resourcetype_get(rt_handle, "START", &t->start_method)) != 0)
        return failed("START", rc);
    if ((rc = rmx_resourcetype_get(rt_handle, "STOP", &t->stop_method)) != 0)
        return failed("STOP", rc);
    *rt_props = t;
    return 0;
}

// Looks for NAME among the -x options only. Returns 0 with a new record, 1 when the name is not
// there and 2 on an error; agt_get_ext_prop relies on 1 meaning just "look elsewhere". The record
// and any string or array in it are newly made and belong to the caller.
int agt_get_ext_prop_from_args(int argc, char *argv[], const char *name, int type,
                               rmx_extprop_t **value) {
    if (value == nullptr) {
        agt_internal_error("Failed to retrieve the extension property: Invalid address");
        return 2;
    }
    *value = nullptr;
    if (argc < 1 || argv == nullptr || name == nullptr)
        return 1;

    OptionScan scan(argc, argv);
    int c;
    while ((c = scan.next()) != -1) {
        switch (c) {
            case 'R':
            case 'T':
            case 'G':
            case 'c':
            case 'g':
            case 'r':
            case 'u':
                // This continue goes on with the scan loop, whereas the break for 'x' leaves the
                // switch and reaches the code below.
                continue;
            case 'x':
                break;
            default:
                agt_syslog(LOG_ERR, AGT_USAGE, program_name(argc, argv));
                return 2;
        }
        char *key = nullptr;
        char *val = nullptr;
        if (str_kv(optarg, &key, &val) != 0)
            return 2;
        // Frees the key on every path, the continue for a name that does not match included. VAL
        // is used only while this owner is alive.
        unique_text key_owner(key);
        // The first option whose name matches decides the result, and later ones with the same
        // name are not looked at. Case is ignored.
        if (strcasecmp(key, name) != 0)
            continue;

        rmx_extprop_t *rec = static_cast<rmx_extprop_t *>(calloc(1, sizeof *rec));
        if (rec == nullptr) {
            agt_syslog(LOG_ERR, "Out of memory.");
            return 2;
        }
        rec->type = type;
        switch (type) {
            case RMX_PROP_STRING:
            case RMX_PROP_ENUM: {
                // The record outlives this pass of the loop, so it needs its own copy of the text.
                char *copy = strdup(val);
                if (copy == nullptr) {
                    agt_syslog(LOG_ERR, "Out of memory.");
                    free(rec);
                    return 2;
                }
                if (type == RMX_PROP_STRING)
                    rec->val.val_str = copy;
                else
                    rec->val.val_enum = copy;
                break;
            }
            case RMX_PROP_INT: {
                int32_t n = 0;
                int r = agt_scan_int(val, &n);
                if (r < 0) {
                    free(rec);
                    return 2;
                }
                // Only a result of 1 from agt_scan_int delivers n; any other result that is not
                // negative gives 0, and a negative one fails the call.
                rec->val.val_int = r == 1 ? n : 0;
                break;
            }
            case RMX_PROP_BOOLEAN:
                rec->val.val_boolean = str_to_bool(val);
                break;
            case RMX_PROP_STRINGARRAY:
                if (str_to_strarray(val, &rec->val.val_strarray) != 0) {
                    free(rec);
                    return 2;
                }
                break;
            default:
                agt_internal_error("Invalid property type");
                free(rec);
                return 2;
        }
        *value = rec;
        return 0;
    }
    return 1;
}

// Needs rs_handle open. Returns the same three codes as the command-line search, but the record
// handed out is the framework's pointer and not a new allocation.
int agt_get_ext_prop_from_conf(const char *name, rmx_extprop_t **value) {
    if (value == nullptr) {
        agt_internal_error("Failed to retrieve the extension property: Invalid address");
        return 2;
    }
    *value = nullptr;
    rmx_extprop_t *v = nullptr;
    int rc = rmx_resource_get(rs_handle, "Extension", name, &v);
    if (rc == RMX_ERR_PROP) {
        agt_syslog_debug(9, "<%s> is not a resource extension property\n", or_null(name));
        return 1;
    }
    if (rc == 0 && v != nullptr) {
        *value = v;
        return 0;
    }
    // Shared by two cases: a call that failed with something other than RMX_ERR_PROP, and one that
    // succeeded but delivered no record.
    agt_syslog(LOG_ERR, "NULL value returned for the extension property %s.", or_null(name));
    return 2;
}

// The command line takes precedence, so a validation sees the proposed value and not the stored
// one. Only "not found" falls through to the configuration; an error on the command line is final.
int agt_get_ext_prop(int argc, char *argv[], const char *name, int type, rmx_extprop_t **value) {
    int r = agt_get_ext_prop_from_args(argc, argv, name, type, value);
    if (r != 1)
        return r;
    return agt_get_ext_prop_from_conf(name, value);
}

/* ---------------------------------------------------------------------- */
/* Dump                                                                    */

char *strarray_to_str(const agt_strarray_t *list) {
    char buf[1024];
    if (list == nullptr || list->count == 0 || list->items == nullptr) {
        strcpy(buf, "NULL");
    } else {
        // A join that does not fit is shown cut, and says so with "...".
        const size_t room = sizeof buf - 1;
        size_t len = 0;
        bool cut = false;
        auto append = [&](const char *s) {
            size_t n = strlen(s);
            if (n > room - len) {
                n = room - len;
                cut = true;
            }
            memcpy(buf + len, s, n);
            len += n;
        };
        for (uint32_t i = 0; i < list->count && !cut; ++i) {
            if (i > 0)
                append(",");
            if (!cut)
                append(list->items[i] != nullptr ? list->items[i] : "");
        }
        buf[len] = '\0';
        // A cut always leaves the buffer full, with len at 1023. The dots therefore replace bytes
        // 1020 to 1022, and the fourth byte copied is the terminator at 1023.
        if (cut)
            memcpy(buf + room - 3, "...", 4);
    }
    char *s = strdup(buf);
    if (s == nullptr)
        agt_syslog(LOG_ERR, "Out of memory.");
    return s;
}

namespace {

// Skips the line when the joined text cannot be allocated, since a dump is not worth failing for;
// strarray_to_str has logged the reason.
void debug_list(int level, const char *label, const agt_strarray_t *list) {
    char *joined = strarray_to_str(list);
    if (joined == nullptr)
        return;
    agt_syslog_debug(level, "%s: %s\n", label, joined);
    free(joined);
}

}  // namespace

// Works on a table that is only partly loaded: missing parts are reported as not available. It
// reads the table and changes nothing in it.
void agt_print_ptable(int level, const agt_ptable_t *t) {
    // Caps the level at 9, so a larger request is logged as level 9.
    if (level > 9)
        level = 9;
    if (t == nullptr)
        return;

    agt_syslog_debug(level, "R_Name: %s\n", t->r_name != nullptr ? t->r_name : "None");
    agt_syslog_debug(level, "RT_Name: %s\n", t->rt_name != nullptr ? t->rt_name : "None");
    agt_syslog_debug(level, "RG_Name: %s\n", t->rg_name != nullptr ? t->rg_name : "None");
    agt_syslog_debug(level, "Current_Method: %s\n",
                     t->current_method != nullptr ? t->current_method : "None");
    switch (t->method_opcode) {
        case AGT_OPCODE_NONE:
            agt_syslog_debug(level, "Method_Opcode: None\n");
            break;
        case AGT_OPCODE_CREATE_R:
            agt_syslog_debug(level, "Method_Opcode: Create_R\n");
            break;
        case AGT_OPCODE_UPDATE_R:
            agt_syslog_debug(level, "Method_Opcode: Update_R\n");
            break;
        case AGT_OPCODE_UPDATE_RG:
            agt_syslog_debug(level, "Method_Opcode: Update_RG\n");
            break;
        default:
            break;
    }

    const agt_r_props_t *r = t->r_props;
    // Both parts are needed, because the block below reads from each without further tests.
    if (r != nullptr && r->sysdef_props != nullptr && r->ext_props != nullptr) {
        const agt_sysdef_props_t *sp = r->sysdef_props;
        const agt_ext_props_t *ep = r->ext_props;
        agt_syslog_debug(level, "=== R properties ===\n");
        debug_list(level, "Strong_Dep", sp->resource_dependencies);
        debug_list(level, "Weak_Dep", sp->resource_dependencies_weak);
        debug_list(level, "Net_Resources_Used", sp->network_resources_used);
        agt_syslog_debug(level, "Failover_Mode: %d\n", sp->failover_mode);
        agt_syslog_debug(level, "Cheap_Probe_Intvl: %d\n", sp->cheap_probe_interval);
        agt_syslog_debug(level, "Thorough_Probe_Intvl: %d\n", sp->thorough_probe_interval);
        agt_syslog_debug(level, "Retry_count: %d\n", sp->retry_count);
        agt_syslog_debug(level, "Retry_Interval: %d\n", sp->retry_interval);
        agt_syslog_debug(level, "Start_Timeout: %d\n", sp->start_timeout);
        agt_syslog_debug(level, "Stop_Timeout: %d\n", sp->stop_timeout);
        agt_syslog_debug(level, "Monitor_Stop_Timeout: %d\n", sp->monitor_stop_timeout);
        agt_syslog_debug(level, "Scalable: %d\n", sp->scalable);
        debug_list(level, "Port_list", sp->port_list);
        debug_list(level, "ConfDirList", ep->confdir_list);
        if (ep->paramtable_version != nullptr)
            agt_syslog_debug(level, "Paramtable_Vers: %s\n", ep->paramtable_version);
        agt_syslog_debug(level, "AGT_EXTPROP_MONITOR_RETRY_COUNT: %d\n", ep->monitor_retry_count);
        agt_syslog_debug(level, "AGT_EXTPROP_MONITOR_RETRY_INTERVAL: %d\n",
                         ep->monitor_retry_interval);
        agt_syslog_debug(level, "Probe_Timeout: %d\n", ep->probe_timeout);
    } else {
        agt_syslog_debug(level, "R props not available\n");
    }

    const agt_rt_props_t *rt = t->rt_props;
    if (rt != nullptr) {
        agt_syslog_debug(level, "=== RT properties ===\n");
        if (rt->svc_name != nullptr)
            agt_syslog_debug(level, "Svc_Name: %s\n", rt->svc_name);
        agt_syslog_debug(level, "Single_Instance: %d\n", rt->single_instance);
        agt_syslog_debug(level, "Init_Nodes: %d\n", rt->init_nodes);
        debug_list(level, "Install_Nodes", rt->installed_nodes);
        agt_syslog_debug(level, "FailOver: %d\n", rt->failover);
        agt_syslog_debug(level, "Api_Version: %d\n", rt->api_version);
        if (rt->rt_version != nullptr)
            agt_syslog_debug(level, "RT_Version: %s\n", rt->rt_version);
        if (rt->rt_basedir != nullptr)
            agt_syslog_debug(level, "BaseDir: %s\n", rt->rt_basedir);
        if (rt->start_method != nullptr)
            agt_syslog_debug(level, "Start_Method: %s\n", rt->start_method);
        if (rt->stop_method != nullptr)
            agt_syslog_debug(level, "Stop_Method: %s\n", rt->stop_method);
    } else {
        agt_syslog_debug(level, "RT props not available\n");
    }

    const agt_rg_props_t *rg = t->rg_props;
    if (rg != nullptr) {
        agt_syslog_debug(level, "=== RG properties ===\n");
        debug_list(level, "Nodelist", rg->nodelist);
        agt_syslog_debug(level, "Max_Primaries: %d\n", rg->maximum_primaries);
        agt_syslog_debug(level, "Desired_Primaries: %d\n", rg->desired_primaries);
        debug_list(level, "Global_R_Used", rg->global_resources_used);
        agt_syslog_debug(level, "RG_mode: %d\n", rg->rg_mode);
        agt_syslog_debug(level, "RG_Impl_Net_Depend: %d\n", rg->implicit_network_dependencies);
        agt_syslog_debug(level, "Path_Prefix: %s\n",
                         rg->pathprefix != nullptr ? rg->pathprefix : "");
    } else {
        agt_syslog_debug(level, "RG props not available\n");
    }
}

/* ---------------------------------------------------------------------- */
/* Proposed-value overrides                                                */

namespace {

// Replaces *FIELD with a list made from VALUE and owned by the record.
int set_list(agt_owned **owned, agt_strarray_t **field, const char *value) {
    // On failure the field keeps its former value. A replaced list is not freed here: if it was on
    // the owned list it stays there until the record goes, and if it came from a handle it was
    // never the record's to free.
    agt_strarray_t *list = nullptr;
    if (str_to_strarray(value, &list) != 0)
        return -1;
    if (own(owned, OWN_LIST, list) != 0)
        return -1;
    *field = list;
    return 0;
}

// Counterpart of set_list for text. The copy is needed because VALUE comes from an argument pair
// that is released when the calling function returns.
int set_text(agt_owned **owned, char **field, const char *value) {
    char *copy = strdup(value);
    if (copy == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    if (own(owned, OWN_TEXT, copy) != 0)
        return -1;
    *field = copy;
    return 0;
}

int set_port_list(agt_sysdef_props_t *sp, const char *value) {
    agt_strarray_t *list = nullptr;
    if (str_to_strarray(value, &list) != 0)
        return -1;
    // Splitting may succeed without delivering a list. An empty one takes its place, so that
    // port_list is not null and its count can be read.
    if (list == nullptr) {
        list = static_cast<agt_strarray_t *>(calloc(1, sizeof *list));
        if (list == nullptr) {
            agt_syslog(LOG_ERR, "Out of memory.");
            return -1;
        }
    }
    if (own(&sp->owned, OWN_LIST, list) != 0)
        return -1;
    // Both fields change together, because ports must describe port_list. The old array is
    // detached before parsing, so if the new value is bad the record is left with null ports and
    // not with entries of the former list.
    sp->port_list = list;
    sp->ports = nullptr;
    if (list->count == 0)
        return 0;
    agt_port_list_t *ports = nullptr;
    if (agt_process_r_sys_prop_port_list(list, value, sp->scalable, &ports) != 0)
        return -1;
    if (own(&sp->owned, OWN_PORTS, ports, list->count) != 0)
        return -1;
    sp->ports = ports;
    return 0;
}

}  // namespace

// Applies one "name=value" argument to the record. Returns 0 also for names it does not know, so
// that a property outside these tables does not fail a validation; -1 means that the argument or
// its value could not be used.
int agt_process_sysdef_prop(const char *arg, agt_sysdef_props_t **sysdef_props) {
    if (sysdef_props == nullptr || *sysdef_props == nullptr) {
        agt_internal_error("No system-defined properties to apply %s to", or_null(arg));
        return -1;
    }
    char *name = nullptr;
    char *value = nullptr;
    if (str_kv(arg, &name, &value) != 0) {
        agt_internal_error("Invalid argument %s", or_null(arg));
        return -1;
    }
    unique_text name_owner(name);
    agt_sysdef_props_t *sp = *sysdef_props;

    // Pairs each property name with a pointer to the member that holds it, so one loop serves them
    // all. A new integer property needs only a row here, and a new list only a row in the table
    // below.
    static const struct {
        const char *name;
        int32_t agt_sysdef_props_t::*field;
    } ints[] = {
        {"Cheap_probe_interval", &agt_sysdef_props_t::cheap_probe_interval},
        {"Thorough_probe_interval", &agt_sysdef_props_t::thorough_probe_interval},
        {"Retry_count", &agt_sysdef_props_t::retry_count},
        {"Retry_interval", &agt_sysdef_props_t::retry_interval},
        {"START_TIMEOUT", &agt_sysdef_props_t::start_timeout},
        {"STOP_TIMEOUT", &agt_sysdef_props_t::stop_timeout},
        {"MONITOR_STOP_TIMEOUT", &agt_sysdef_props_t::monitor_stop_timeout},
    };
    static const struct {
        const char *name;
        agt_strarray_t *agt_sysdef_props_t::*field;
    } lists[] = {
        {"Resource_dependencies", &agt_sysdef_props_t::resource_dependencies},
        {"Resource_dependencies_weak", &agt_sysdef_props_t::resource_dependencies_weak},
        {"Network_resources_used", &agt_sysdef_props_t::network_resources_used},
    };
    for (const auto &p : ints)
        if (strcasecmp(name, p.name) == 0)
            return str_to_int(value, &(sp->*p.field)) == 0 ? 0 : -1;
    for (const auto &p : lists)
        if (strcasecmp(name, p.name) == 0)
            return set_list(&sp->owned, &(sp->*p.field), value);
    if (strcasecmp(name, "Failover_mode") == 0) {
        // NONE gives 0, HARD gives 1 and any other text gives 2. Case is ignored.
        sp->failover_mode = strcasecmp(value, "NONE") == 0   ? 0
                            : strcasecmp(value, "HARD") == 0 ? 1
                                                             : 2;
        return 0;
    }
    if (strcasecmp(name, "Scalable") == 0) {
        sp->scalable = str_to_bool(value);
        return 0;
    }
    if (strcasecmp(name, "Port_list") == 0)
        return set_port_list(sp, value);
    agt_syslog_debug(9, "Ignore system defined property <%s> for when parsing argument list\n",
                     name);
    return 0;
}

// Counterpart of agt_process_sysdef_prop for -x. Names not handled here are logged and accepted,
// since a type may declare extension properties of its own; agt_get_ext_prop can fetch those by
// name.
int agt_process_common_extprop(const char *arg, agt_ext_props_t **ext_props) {
    if (ext_props == nullptr || *ext_props == nullptr) {
        agt_internal_error("No extension properties to apply %s to", or_null(arg));
        return -1;
    }
    char *name = nullptr;
    char *value = nullptr;
    if (str_kv(arg, &name, &value) != 0) {
        agt_internal_error("Invalid argument for extension property: %s", or_null(arg));
        return -1;
    }
    unique_text name_owner(name);
    agt_ext_props_t *ep = *ext_props;

    static const struct {
        const char *name;
        int32_t agt_ext_props_t::*field;
    } ints[] = {
        {"Monitor_retry_count", &agt_ext_props_t::monitor_retry_count},
        {"Monitor_retry_interval", &agt_ext_props_t::monitor_retry_interval},
        {"Probe_timeout", &agt_ext_props_t::probe_timeout},
    };
    for (const auto &p : ints)
        if (strcasecmp(name, p.name) == 0)
            return str_to_int(value, &(ep->*p.field)) == 0 ? 0 : -1;
    if (strcasecmp(name, "Confdir_list") == 0)
        return set_list(&ep->owned, &ep->confdir_list, value);
    if (strcasecmp(name, "Paramtable_version") == 0)
        return set_text(&ep->owned, &ep->paramtable_version, value);
    agt_syslog_debug(9, "Ignore extension property <%s> for when parsing argument list\n", name);
    return 0;
}

// Counterpart of the two functions above for -g. Unlike them it accepts an unknown name without
// logging it.
int agt_process_rg_prop(const char *arg, agt_rg_props_t **rg_props) {
    if (rg_props == nullptr || *rg_props == nullptr) {
        agt_internal_error("No resource group properties to apply %s to", or_null(arg));
        return -1;
    }
    char *name = nullptr;
    char *value = nullptr;
    if (str_kv(arg, &name, &value) != 0) {
        agt_internal_error("Invalid argument for resource group property: %s", or_null(arg));
        return -1;
    }
    // Holds the name until the function returns, because the comparisons and the debugging of a
    // value run up to the last line.
    unique_text name_owner(name);
    agt_rg_props_t *g = *rg_props;

    static const struct {
        const char *name;
        int32_t agt_rg_props_t::*field;
    } ints[] = {
        {"Maximum_primaries", &agt_rg_props_t::maximum_primaries},
        {"Desired_primaries", &agt_rg_props_t::desired_primaries},
        {"Pingpong_interval", &agt_rg_props_t::pingpong_interval},
    };
    for (const auto &p : ints)
        if (strcasecmp(name, p.name) == 0)
            return str_to_int(value, &(g->*p.field)) == 0 ? 0 : -1;
    if (strcasecmp(name, "Nodelist") == 0)
        return set_list(&g->owned, &g->nodelist, value);
    if (strcasecmp(name, "Global_resources_used") == 0)
        return set_list(&g->owned, &g->global_resources_used, value);
    if (strcasecmp(name, "RG_mode") == 0) {
        g->rg_mode = str_to_rgmode(value);
        return 0;
    }
    if (strcasecmp(name, "Implicit_network_dependencies") == 0) {
        g->implicit_network_dependencies = str_to_bool(value);
        return 0;
    }
    if (strcasecmp(name, "Pathprefix") == 0)
        return set_text(&g->owned, &g->pathprefix, value);
    // Resource_list and every other name are the framework's business.
    return 0;
}

}  // extern "C"
