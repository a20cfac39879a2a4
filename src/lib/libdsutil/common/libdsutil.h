/*
 * libdsutil: the agent toolkit.
 *
 * Every agent program links this static library.  It gives a method program
 * its resource context (the command line the framework passed, the resource,
 * its group and its type loaded into one property table) and the logging and
 * status reporting that every program uses.
 *
 * Conventions: plain records and free functions; integer results, 0 for
 * success and -1 (or a documented code) for failure; every failure is logged
 * once, where it is detected, at LOG_ERR.  Texts and lists read from the
 * framework belong to its handles; what the toolkit allocates for a property
 * table lives until the program exits (or until the table is released).
 *
 * Sections:
 *   1. Records: lists, port entries, the property table
 *   2. Logging and status reporting
 *   3. Method command line and property table
 *   4. Text conversions
 *   5. Port list parsing and host addresses
 *   6. Property readers
 *   7. Property table dump
 *   8. Proposed-value overrides
 *   9. Shell quoting
 *  10. Nodes and network address resources
 *  11. TCP probe primitives
 *  12. Storage dependency, probe-value and security checks
 *  13. Clock, restart and give-over requests
 *  14. Probe history and failure evaluation
 *  15. Fault monitor notification socket
 *  16. Process monitor control
 *  17. Testing hooks
 */
#ifndef LIBDSUTIL_H
#define LIBDSUTIL_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "rmx.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define AGT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define AGT_PRINTF(fmt, args)
#endif

/* ======================================================================
 * 1. Records
 * ====================================================================== */

/* A list of texts: count, flags (0, never read) and the items in order. */
typedef rmx_strarray_t agt_strarray_t;

/*
 * Heap pieces that a record of the property table owns (lists and texts made
 * from -r/-x/-g values, the parsed port entries).  Toolkit-private: released
 * with the record by agt_free_ptable_elements() and agt_free_ptable().
 */
struct agt_owned;

/* A host with its IPv4 address (network byte order). */
typedef struct agt_service_ip {
    char name[256]; /* at most 255 characters and a terminating zero */
    uint32_t addr;
} agt_service_ip_t;

/* One parsed Port_list item: [host/]port/protocol. */
typedef struct agt_port_list {
    int32_t port;           /* at least 1 */
    int32_t proto;          /* IP protocol number: 6 tcp, 17 udp */
    int32_t has_host;       /* 1 when the item named a host */
    agt_service_ip_t *host; /* the host and its address, or null */
} agt_port_list_t;

/* A name with its code; tables of them end with a null name and code -1. */
typedef struct agt_name_code {
    const char *name;
    int32_t code;
} agt_name_code_t;

/* The protocol table of Port_list: ("tcp", 6), ("udp", 17). */
extern const agt_name_code_t proto_names[];

typedef enum agt_method_opcode {
    AGT_OPCODE_NONE = 0,
    AGT_OPCODE_CREATE_R = 1, /* -c: validation of a resource being created */
    AGT_OPCODE_UPDATE_R = 2, /* -u: validation of a resource change */
    AGT_OPCODE_UPDATE_RG = 3 /* -g: validation of a change of its group */
} agt_method_opcode_t;

/* The resource's system-defined properties (times in seconds). */
typedef struct agt_sysdef_props {
    agt_strarray_t *resource_dependencies;
    agt_strarray_t *resource_dependencies_weak;
    agt_strarray_t *network_resources_used;
    int32_t failover_mode; /* 0 NONE, 1 HARD, 2 any other mode */
    int32_t cheap_probe_interval;
    int32_t thorough_probe_interval;
    int32_t retry_count;
    int32_t retry_interval;
    int32_t scalable; /* boolean */
    /* The raw entries: an empty list when the property has no value; null in
     * a Create_R table that got no Port_list argument. */
    agt_strarray_t *port_list;
    /* port_list's count of parsed entries; null when port_list is null or
     * empty. */
    agt_port_list_t *ports;
    int32_t start_timeout;
    int32_t stop_timeout;
    int32_t monitor_stop_timeout;
    struct agt_owned *owned; /* toolkit-private */
} agt_sysdef_props_t;

/* Value of an extension integer that the resource does not define. */
#define AGT_EXTPROP_NOT_SET (-99)

/* The extension properties that every data service of this toolkit declares. */
typedef struct agt_ext_props {
    agt_strarray_t *confdir_list;   /* null when not defined */
    char *paramtable_version;       /* null when not defined */
    int32_t monitor_retry_count;    /* AGT_EXTPROP_NOT_SET when not defined */
    int32_t monitor_retry_interval; /* seconds; AGT_EXTPROP_NOT_SET ... */
    int32_t probe_timeout;          /* seconds; AGT_EXTPROP_NOT_SET ... */
    struct agt_owned *owned;        /* toolkit-private */
} agt_ext_props_t;

/* The resource part. */
typedef struct agt_r_props {
    int32_t on_off_switch;
    int32_t monitored_switch;    /* 1 enabled */
    int32_t status;              /* rmx_status_t */
    int32_t status_node;         /* rmx_status_t on the local node */
    int32_t resource_state;      /* 0 online */
    int32_t resource_state_node; /* 0 online, on the local node */
    agt_sysdef_props_t *sysdef_props;
    agt_ext_props_t *ext_props;
} agt_r_props_t;

/* The group part. */
typedef struct agt_rg_props {
    agt_strarray_t *nodelist;
    int32_t maximum_primaries;
    int32_t desired_primaries;
    agt_strarray_t *global_resources_used;
    agt_strarray_t *resource_list;
    int32_t rg_mode;                       /* 1 failover, 2 scalable */
    int32_t implicit_network_dependencies; /* boolean */
    char *pathprefix;
    int32_t pingpong_interval; /* only a -g argument sets it, otherwise 0 */
    struct agt_owned *owned;   /* toolkit-private */
} agt_rg_props_t;

/* The type part. */
typedef struct agt_rt_props {
    char *svc_name; /* heap copy: the type name after its first dot */
    int32_t single_instance;
    int32_t init_nodes;
    agt_strarray_t *installed_nodes;
    int32_t failover;
    int32_t api_version;
    char *rt_version; /* null when the type has none */
    char *rt_basedir;
    char *start_method;
    char *stop_method;
} agt_rt_props_t;

/* The property table: one per process, on the heap. */
typedef struct agt_ptable {
    char *r_name;  /* -R, points into the command line */
    char *rt_name; /* -T */
    char *rg_name; /* -G */
    agt_r_props_t *r_props;
    agt_rg_props_t *rg_props;
    agt_rt_props_t *rt_props;
    char *current_method;  /* heap copy of the program's base name */
    int32_t method_opcode; /* agt_method_opcode_t */
} agt_ptable_t;

/* The framework handles that agt_initialize() opens for the process: the
 * resource (-R; never opened for Create_R), the group (-G), the type (-T).
 * Null while closed. */
extern rmx_handle_t *rs_handle;
extern rmx_handle_t *rg_handle;
extern rmx_handle_t *rt_handle;

/* ======================================================================
 * 2. Logging and status reporting
 *
 * Messages go to the system log under the identity
 * QM[<type>,<group>,<resource>,<program>] with LOG_CONS and LOG_LOCAL7.
 * Messages written before agt_syslog_init() go out with the system log's
 * default identity and facility.
 * ====================================================================== */

#define AGT_SYSLOG_TAG_SIZE 2048
#define AGT_SYSLOG_BUF_SIZE 2048

/* Highest debug level written; 0 at start. */
extern int32_t agt_syslog_debuglevel;
/* The identity handed to the system log. */
extern char agt_syslog_tag[AGT_SYSLOG_TAG_SIZE];
/* The last formatted status message. */
extern char agt_syslog_buf[AGT_SYSLOG_BUF_SIZE];

/* Sets the debug level from the type's level file and opens the log; null
 * arguments count as empty texts. */
void agt_syslog_init(const char *resource, const char *group, const char *type,
                     const char *program);

/* Reads the debug level from <ORCH_ROOT>/var/cluster/orch/rt/<type>/loglevel:
 * 0 when the type is null or the file is missing, unreadable, not a number
 * or negative. */
void agt_syslog_set_debug_level(const char *type);

void agt_syslog(int priority, const char *format, ...) AGT_PRINTF(2, 3);

/* Written at LOG_DEBUG when LEVEL <= agt_syslog_debuglevel. */
void agt_syslog_debug(int level, const char *format, ...) AGT_PRINTF(2, 3);

/* Formats the message into agt_syslog_buf (cut to 2047 characters), logs it
 * at PRIORITY and sets it with STATUS (rmx_status_t) as the resource's
 * status; returns the framework's code. */
int agt_syslog_and_setstatus(const char *resource, const char *group, int status, int priority,
                             const char *format, ...) AGT_PRINTF(5, 6);

/* The framework's text for an error code. */
const char *agt_error_string(int code);

/* Logs "INTERNAL ERROR: %s." at LOG_ERR around the inner text, formatted
 * into a 1024-byte buffer (a longer inner text is cut). */
void agt_internal_error(const char *format, ...) AGT_PRINTF(1, 2);

/* ======================================================================
 * 3. Method command line and property table
 *
 * Command line: -R resource -T type -G group, and for a validation -c, -u
 * or -g with the proposed values -r NAME=VALUE (system-defined),
 * -x NAME=VALUE (extension) and -g NAME=VALUE (group).
 * ====================================================================== */

/* Checks the command line, starts logging, opens the handles and loads the
 * table, applying the proposed values of a validation.  0 with *TABLE set;
 * -1 with *TABLE null (nothing to release). */
int agt_initialize(int argc, char *argv[], agt_ptable_t **table);

/* A new table with the names, current_method and method_opcode.  0; -1. */
int agt_init_ptable(int argc, char *argv[], agt_ptable_t **table);

/* Opens the handles and loads *TABLE; starts again whenever the framework's
 * configuration changes during the load.  0; -1 with the table released and
 * *TABLE null. */
int agt_process_ptable(int argc, char *argv[], agt_ptable_t **table);

/* Releases the resource, group and type parts (and what the toolkit made for
 * them) and sets their pointers to null; the table stays. */
void agt_free_ptable_elements(agt_ptable_t *table);

/* Releases the parts, current_method and the table; null is ignored. */
void agt_free_ptable(agt_ptable_t *table);

/* agt_free_ptable(), then closes the resource, type and group handles. */
void agt_cleanup(agt_ptable_t *table);

/* ======================================================================
 * 4. Text conversions
 * ====================================================================== */

/* Copies TEXT and splits it at its first '=': *KEY is the heap copy (release
 * it with free), *VALUE points after the '='.  0; -1 when TEXT is null or
 * has no '=' (no message) or when memory runs out ("Out of memory."). */
int str_kv(const char *text, char **key, char **value);

/* A decimal number with scanf "%d" rules; trailing characters ignored.  0:
 * stored, or TEXT null, empty or blank (*VALUE unchanged); 1: TEXT does not
 * begin with a number or the number does not fit 32 bits (logged). */
int str_to_int(const char *text, int32_t *value);

/* Reads a decimal number with scanf "%d" rules, without a message: 1 stored
 * in *VALUE; 0 TEXT is null, empty or blank; -1 TEXT does not begin with a
 * number; -2 the number does not fit 32 bits. */
int agt_scan_int(const char *text, int32_t *value);

/* 1 for "TRUE" in any case, else 0. */
int str_to_bool(const char *text);

/* 2 for "Scalable" in any case, else 1. */
int str_to_rgmode(const char *text);

/* Splits TEXT at every comma into a new list; empty pieces stay items.  A
 * null or empty TEXT gives a null list.  0; 2 out of memory (*LIST null). */
int str_to_strarray(const char *text, agt_strarray_t **list);

/* Releases a list made by str_to_strarray(); null is ignored. */
void agt_free_strarray(agt_strarray_t *list);

/* ======================================================================
 * 5. Port list parsing and host addresses
 * ====================================================================== */

/* Error codes of agt_parse_port_list(). */
#define AGT_PORTLIST_NOMEM 1     /* memory exhausted */
#define AGT_PORTLIST_EMPTY 2     /* scalable and the list is empty */
#define AGT_PORTLIST_NULL_ITEM 3 /* an item is null */
#define AGT_PORTLIST_NO_PROTO 4  /* the item has no '/' */
#define AGT_PORTLIST_BAD_PROTO 5 /* the protocol is not in the table */
#define AGT_PORTLIST_BAD_PORT 6  /* the port is not a positive number */
#define AGT_PORTLIST_BAD_HOST 7  /* the host has no address (or is too long) */

/* Parses LIST (scalable: the resource's Scalable value) into a new array of
 * LIST->count entries stored in *PORTS (null for an empty list).  VALUE is
 * what messages show as the property's value.  0; 1 an item is invalid; 2
 * out of memory or internal error.  On failure everything is released and
 * *PORTS is null. */
int agt_process_r_sys_prop_port_list(const agt_strarray_t *list, const char *value,
                                     int32_t scalable, agt_port_list_t **ports);

/* Fills ENTRIES (LIST->count of them) from LIST, stopping at the first bad
 * item; entries before it stay filled (release them with
 * agt_free_port_list()).  0; -1 with *ERR_CODE one of AGT_PORTLIST_* and
 * *ERR_TEXT a heap text (the part of the item at fault, or null) that the
 * caller releases; either address may be null. */
int agt_parse_port_list(const agt_strarray_t *list, int32_t scalable, const agt_name_code_t *table,
                        int *err_code, char **err_text, agt_port_list_t *entries);

/* Releases COUNT entries' host records and the array; null is ignored. */
void agt_free_port_list(agt_port_list_t *ports, uint32_t count);

/* The code of the first name in TABLE equal to TEXT ignoring case; -1. */
int string_to_code(const char *text, const agt_name_code_t *table);

/* A numeric IPv4 address (inet_addr rules) or a host name looked up for
 * IPv4; *ADDR in network byte order.  0; -1 (logged). */
int agt_dotted_decimal_to_hostip(const char *host, uint32_t *addr);

/* ======================================================================
 * 6. Property readers
 *
 * The table readers use the process-wide handles; on a result other than 0
 * the part's pointer is null.  -2 means the framework's configuration
 * changed meanwhile (the caller loads again).
 * ====================================================================== */

int agt_get_r_info(const char *resource, agt_r_props_t **r_props);
int agt_get_rg_info(const char *group, agt_rg_props_t **rg_props);
int agt_get_rt_info(const char *type, agt_rt_props_t **rt_props);

/* The -x NAME=VALUE of the command line, converted by TYPE (rmx_proptype_t)
 * into a new record that the caller owns (with its text or list).  0 found;
 * 1 not on the command line; 2 error. */
int agt_get_ext_prop_from_args(int argc, char *argv[], const char *name, int type,
                               rmx_extprop_t **value);

/* The resource's extension property NAME from the framework (the value
 * belongs to the resource handle).  0 found; 1 not defined; 2 error. */
int agt_get_ext_prop_from_conf(const char *name, rmx_extprop_t **value);

/* The command line's value when there is one, else the framework's. */
int agt_get_ext_prop(int argc, char *argv[], const char *name, int type, rmx_extprop_t **value);

/* ======================================================================
 * 7. Property table dump
 * ====================================================================== */

/* Writes the table as debug lines at LEVEL (at most 9). */
void agt_print_ptable(int level, const agt_ptable_t *table);

/* The items joined by commas in a new heap text ("NULL" for a null or empty
 * list); a join longer than 1023 characters is cut to its first 1020 and
 * ends in "...".  Null when memory runs out. */
char *strarray_to_str(const agt_strarray_t *list);

/* ======================================================================
 * 8. Proposed-value overrides (one NAME=VALUE each; names ignore case)
 * ====================================================================== */

int agt_process_sysdef_prop(const char *arg, agt_sysdef_props_t **sysdef_props);
int agt_process_common_extprop(const char *arg, agt_ext_props_t **ext_props);
int agt_process_rg_prop(const char *arg, agt_rg_props_t **rg_props);

/* ======================================================================
 * 9. Shell quoting
 *
 * Command lines that run through system() carry names that come from the
 * configuration; each one is quoted so that the shell sees it as one word
 * whatever it holds.
 * ====================================================================== */

/* Writes TEXT into BUF as one single-quoted shell word ('it'\''s').  0, or
 * -1 when it does not fit SIZE bytes (BUF then holds an empty string). */
int agt_shell_quote(const char *text, char *buf, size_t size);

/* ======================================================================
 * 10. Nodes and network address resources
 *
 * A node id of -1 stands for no node.  Every framework handle opened here
 * is closed before the call returns; reads answered with RMX_ERR_SEQID are
 * made again from a fresh handle, without limit and without pause.
 * ====================================================================== */

/* The node id of NODENAME into *NODEID.  0; -1 with *NODEID -1 (when
 * NODEID is not null). */
int agt_get_nodeid(const char *nodename, int *nodeid);

/* The id of the node on which GROUP is online into *NODEID, -1 when it is
 * online on none of its nodes (0 all the same); when it is online on
 * several, the last of them in Nodelist order answers.  -1 on failure or
 * when the group may have more than one primary. */
int agt_get_rg_primary_node(const char *group, int *nodeid);

/* The node id of NODENAME; 1 on failure (which a node with id 1 cannot be
 * told from: use agt_get_nodeid() where that matters). */
int agt_nodename_to_nodeid(const char *nodename);

/* One network address resource: its name, the node that hosts its group
 * (-1: online nowhere) and the IPv4 addresses (network byte order) of its
 * HostnameList that resolve, in that order.  ip_list has room for one
 * address per host name; the first num_ip are used. */
typedef struct agt_net_resource {
    char *name;
    int32_t nodeid;
    int32_t num_ip;
    uint32_t *ip_list;
} agt_net_resource_t;

/* The network address resources a resource uses, in the order of the
 * candidate names; entries is null while there is none.  The list owns its
 * entries, their names and address arrays: agt_free_net_resource_list(). */
typedef struct agt_net_resource_list {
    agt_net_resource_t *entries;
    int32_t num_entries;
} agt_net_resource_list_t;

typedef enum agt_net_resource_type {
    AGT_NET_LOGICAL_HOSTNAME = 0, /* the type has Is_Logical_hostname true */
    AGT_NET_SHARED_ADDRESS = 1,   /* Is_Logical_hostname false, Is_Shared_address true */
    AGT_NET_UNKNOWN = 2,          /* not determined */
    AGT_NET_OTHER = 3             /* no network address resource */
} agt_net_resource_type_t;

/*
 * The list builders.  On success *LIST is null when there was no candidate
 * name at all, or a list (possibly with no entries) of the candidates that
 * are network address resources; both mean "none".  -1 on failure with
 * *LIST null.  A candidate that cannot be opened or is no network address
 * resource is skipped; a host name that does not resolve costs only its
 * address.
 *
 * agt_get_ipaddrs_to_use() takes the resource's Network_resources_used,
 * or, when it is empty, every resource of the group's Resource_list (a
 * scalable resource must name its shared addresses: -1).
 */
int agt_get_ipaddrs_to_use(const agt_ptable_t *table, agt_net_resource_list_t **list);
int agt_get_ipaddrs_from_rg(const char *group, agt_net_resource_list_t **list);
int agt_get_ipaddrs_from_rlist(const agt_strarray_t *names, agt_net_resource_list_t **list);

/* Fills *ENTRY (name left null) from the open resource handle.  0; -2 the
 * configuration changed meanwhile (reopen the handle and call again); -1. */
int agt_get_ipaddrs_from_r(rmx_handle_t *resource, agt_net_resource_t *entry);

/* The kind of the open resource.  0; -2 as above; -1 with *KIND
 * AGT_NET_UNKNOWN. */
int agt_get_net_resource_type(rmx_handle_t *resource, agt_net_resource_type_t *kind);

/* Releases LIST and everything it owns; null is accepted.  Always 0. */
int agt_free_net_resource_list(agt_net_resource_list_t *list);

/* Writes LIST as debug lines at LEVEL. */
void agt_print_snrl(int level, const agt_net_resource_list_t *list);

/* Every address of the resource's network address resources in one new
 * array (*ARRAY, *COUNT elements), each with its dotted-decimal text in
 * name.  0, also when there is none (then both are left untouched); -1.
 * The caller frees the array, also the partly filled one of a -1 after it
 * was stored. */
int agt_get_all_ip_for_r(const agt_ptable_t *table, agt_service_ip_t **array, int *count);

/* ======================================================================
 * 11. TCP probe primitives
 *
 * One probe connection per process.  Each limit, in seconds, is enforced
 * with the alarm signal: for the length of each call agt_onalarm() is the
 * SIGALRM handler and the alarm is armed; afterwards the caller's handler
 * is back and no alarm is pending (an alarm the caller had armed is
 * cancelled).  For one flow of control, not for threads.
 * ====================================================================== */

/* The probe connection's socket, or -1. */
extern int agt_probe;
/* Set to 1 by agt_onalarm(); cleared before each timed call. */
extern volatile sig_atomic_t agt_alarmflag;

/* The alarm handler. */
void agt_onalarm(int sig);

/* Connects to HOST (name or dotted-decimal address) at PORT within LIMIT
 * seconds, releasing an existing connection first.  0; -1.  A connect that
 * is refused or times out holds no connection; a host that does not
 * resolve leaves the new, unconnected socket in agt_probe until the next
 * connect or disconnect.  A host longer than 255 characters and a port
 * outside 1 to 65535 are refused before anything else is done. */
int agt_connect(const char *host, int port, int limit);

/* agt_read: one receive of at most LEN bytes within LIMIT seconds, the
 * bytes received, 0 when the peer has closed.  agt_write: one send, the
 * bytes sent (never SIGPIPE).  -1 on failure; on a time-out the connection
 * is dropped as well, whatever the call did.  A LIMIT of 0 or less arms no
 * alarm: the call may wait without bound. */
int agt_read(char *buf, size_t len, int limit);
int agt_write(const char *data, size_t len, int limit);

/* Closes the connection within LIMIT seconds.  0; -1 with no connection,
 * a LIMIT of 0 or less (the connection is kept) or a close that took too
 * long (the connection is gone). */
int agt_disconnect(int limit);

/* Whether something accepts connections at HOST and PORT: a connect within
 * 90% of LIMIT seconds and a disconnect within what is left.  0; -1. */
int agt_simple_probe(const char *host, int port, int limit);

/* ======================================================================
 * 12. Storage dependency, probe-value and security checks
 * ====================================================================== */

/* Status values of agt_mountguard_check(), about the resource's
 * dependencies (strong, then weak) of type ZELT.MountGuard that list mount
 * points in FilesystemMountPoints. */
#define AGT_MOUNTGUARD_NONE 0        /* there is none */
#define AGT_MOUNTGUARD_OTHER_GROUP 1 /* one is in another resource group */
#define AGT_MOUNTGUARD_OFFLINE 2     /* one is not mounted here and online nowhere */
#define AGT_MOUNTGUARD_ELSEWHERE 3   /* one is not mounted here, online on another node */
#define AGT_MOUNTGUARD_LOCAL 4       /* each is mounted or online here */

/* The code agt_mountguard_check() returns for all of its failures. */
#define AGT_MOUNTGUARD_FAILED 18

/* Sets *STATUS to one of AGT_MOUNTGUARD_*.  0; AGT_MOUNTGUARD_FAILED with
 * *STATUS untouched. */
int agt_mountguard_check(const agt_ptable_t *table, int *status);

/* 1 when Thorough_probe_interval x Retry_count is above Retry_interval
 * (or TABLE is unusable), else 0. */
int agt_validate_probe_values(const agt_ptable_t *table);

/* Whether the server of the configuration file PATH runs in secure mode:
 * its first "Security" line has a value other than "off" (either ignoring
 * case).  0 with *SECURE 1 or 0; -1 with *SECURE 0 when the file cannot be
 * read. */
int agt_ns_is_secure(const char *path, int *secure);

/* Toolkit-internal, declared for its tests: 0 when every path is a mount
 * point in the mounted file system table (ORCH_MNTTAB); -1 when one is not;
 * a positive number when the table cannot be opened or read. */
int are_all_fs_mounted(const agt_strarray_t *paths);

/* ======================================================================
 * 13. Clock, restart and give-over requests
 * ====================================================================== */

/* The current time, time(NULL), in whole seconds since the epoch: the clock
 * of the probe history, the simple probe and the start-up wait. */
uint32_t agt_fm_timesec(void);

/*
 * Restarts the server here: runs the type's STOP method, then (only when
 * STOP exited with 0) its START method, each as
 *   <ORCH_ROOT>/usr/cluster/bin/clockcap -t <timeout> <RT_basedir>/<method>
 *       -R <resource> -T <type> -G <group>
 * through system(), with the resource's STOP_TIMEOUT and START_TIMEOUT.
 * Every word but the limit is quoted for the shell; a line of 1024 bytes or
 * more is refused.  A shell ended by a signal counts as a failure.  0 when
 * both methods succeeded, -1 otherwise (logged).
 */
int agt_svc_restart(const agt_ptable_t *table);

/* Asks the framework to restart the group here ("RESTART").  0 accepted;
 * -1 (logged). */
int agt_rmx_restart(const agt_ptable_t *table);

/* Asks the framework to give the group over to another node ("GIVEOVER"),
 * unless the resource's Failover_mode is NONE.  Logs "Issuing failover
 * request." first.  0 accepted; -1 (logged). */
int agt_rmx_failover(const agt_ptable_t *table);

/* ======================================================================
 * 14. Probe history and failure evaluation
 *
 * The fault monitor keeps the probe results of the last Retry_interval
 * seconds and sums their statuses (0.0 success, 0.5 partial, 1.0 complete
 * failure; each probe's own, entered once): a sum of Retry_count or more
 * gives the group over, a sum of 1 or more restarts the server here, a
 * success never acts.  Sums and statuses are single precision.
 * ====================================================================== */

/* One probe result; allocated zeroed, owned by the summary. */
typedef struct agt_probe_record {
    struct agt_probe_record *p_next; /* the next older record; null for the oldest */
    struct agt_probe_record *p_prev; /* the next newer record; null for the newest */
    uint32_t p_tstamp;               /* agt_fm_timesec() when recorded */
    float p_status;
} agt_probe_record_t;

/* The history: newest to oldest through p_next.  Ages are unsigned 32-bit
 * differences of time stamps, compared unsigned with s_interval. */
typedef struct agt_probe_summary {
    agt_probe_record_t *s_list;   /* the newest record; null when empty */
    agt_probe_record_t *s_oldest; /* the oldest record; null when empty */
    int32_t s_interval;           /* the window: Retry_interval, seconds */
    float s_theresold;            /* the give-over threshold: Retry_count */
    float s_current;              /* the window's sum as of the last insertion */
    float s_perf;                 /* moving average of successful response times */
} agt_probe_summary_t;

/* A new empty history in *HANDLE, with Retry_interval and Retry_count of
 * TABLE.  0; 12 (ENOMEM) with *HANDLE null; 22 (EINVAL) without HANDLE. */
int agt_fm_init(agt_probe_summary_t **handle, const agt_ptable_t *table);

/* Frees every record and the summary and sets *HANDLE to null.  0. */
int agt_fm_close(agt_probe_summary_t **handle);

/* Records STATUS and decides: 1 no action, 2 restart, 3 give over, 4 out of
 * memory (or no summary).  The first result after an empty history is 2
 * for a status of 1.0 or more and 1 otherwise, whatever Retry_count is. */
int agt_fm_evaluate(agt_probe_summary_t *summary, float status, float response);

/*
 * Acts on one probe result.  A failure is first checked with the
 * framework's CHECK_RESTART (refused: dropped, result 1).  The resource
 * status is set, only when it changes from *LAST_STATUS, before acting:
 * online, degraded (then a restart through agt_svc_restart()) or faulted
 * (then a give-over request; refused, the history is started afresh).
 * Results: 1 nothing done; 2 restarted; 3 the restart failed; 4 the
 * give-over was accepted (not expected); 5 the give-over was refused;
 * 6 an argument was missing or memory ran out.
 */
int agt_fm_act_after_probe(agt_probe_summary_t **handle, float status, float response,
                           const agt_ptable_t *table, int *last_status);

/* Acts on the action program's report: the resource status is set faulted
 * ("Service daemon not running.") always, the result is recorded and a
 * give-over asked for when the history calls for one.  1 when it was
 * accepted, else 0: the reply to the action program. */
int agt_fm_act_after_wardaction(agt_probe_summary_t **handle, float status, float response,
                                const agt_ptable_t *table, int *last_status);

/* s_perf; 0.0 for a null summary. */
float agt_fm_perf(const agt_probe_summary_t *summary);

/* Writes the history to the debug log at LEVEL. */
void agt_fm_print_probe_summary(const agt_probe_summary_t *summary, int level);

/* ======================================================================
 * 15. Fault monitor notification socket
 *
 * The fault monitor listens on <ORCH_ROOT>/tmp/.<group>_<resource>.sock;
 * the action program connects, sends its request (no terminating zero) and
 * reads the reply, the decimal text of an int followed by one zero byte.
 * Each side checks the other's credentials: the fault monitor reads only
 * requests of its own user, the sender trusts only a listener that is root
 * or its own user.  A path that does not fit a UNIX address makes both
 * sides fail.
 * ====================================================================== */

/* The socket path in a static buffer that every call overwrites; null
 * (logged) when it does not fit 1024 bytes. */
char *agt_fm_sockname(const char *group, const char *resource);

/* Removes any file at PATH, binds a listening socket there (backlog 5)
 * that only our own user may connect to, whatever the umask.  Its
 * descriptor, or -1 (a bind failure only at debug level 9). */
int agt_fm_opensock(const char *path);

/* 0 when a connection waits on SOCK, or one is already held; -1 after
 * TIMEOUT seconds or on error.  After an agt_fm_getmsg() that could not
 * accept for want of descriptors or memory, the next wait leaves SOCK
 * alone and lasts its whole TIMEOUT. */
int agt_fm_waitsock(int sock, int timeout);

/* Accepts one connection and reads one request of at most 1023 bytes into
 * a static buffer, which it returns; the connection is then held for
 * agt_fm_sendreply().  Null when nothing was read (the connection is closed
 * unanswered; a peer of another user is closed without a message).  A peer
 * that sends nothing is given up on after 5 seconds.  An accept that keeps
 * failing for want of descriptors or memory is logged once, until one
 * succeeds again. */
char *agt_fm_getmsg(int sock);

/* Sends VALUE on the held connection and closes it: the bytes sent, or -1
 * (also when no connection is held).  SOCK is not used. */
int agt_fm_sendreply(int sock, int value);

/* Closes SOCK and removes PATH.  0. */
int agt_fm_closesock(int sock, const char *path);

/* Sends MSG (LEN bytes) to the fault monitor of GROUP and RESOURCE and
 * returns its reply value; 1 when it closed the connection without one; -1
 * when it could not be reached (a listener of another user included) or the
 * request could not be sent whole.  No time limit. */
int agt_fm_sendmsg(const char *group, const char *resource, const char *msg, size_t len);

/* ======================================================================
 * 16. Process monitor control
 *
 * The process monitor is driven through <ORCH_ROOT>/usr/cluster/bin/wardctl,
 * run with system().  A program's tag is
 *   <group>,<resource>,<instance><suffix>
 * built into 1024 bytes; command lines are built into 2048 bytes, with every
 * name and path quoted for the shell (the caller's command line goes in as
 * it is).  A shell ended by a signal counts as exit status 128 + signal.
 * ====================================================================== */

/* Program types, indexing agt_ward_tag_suffix. */
typedef enum agt_ward_type {
    AGT_WARD_SVC = 0,        /* the data service's server, ".svc", with an action program */
    AGT_WARD_MON = 1,        /* the fault monitor, ".mon", with retry limits and -C 0 */
    AGT_WARD_OTHER = 2,      /* any other command, no suffix */
    AGT_WARD_SVC_LEVEL1 = 3, /* a server tracked with -C 1, ".svc" */
    AGT_WARD_NTYPES = 4
} agt_ward_type_t;

/* ".svc", ".mon", "", ".svc". */
extern const char *const agt_ward_tag_suffix[AGT_WARD_NTYPES];

/* Starts CMD (a whole shell command; null only for AGT_WARD_MON, which then
 * runs <RT_basedir>/<svc>_probe -R -T -G) under the type's tag.  -1 when it
 * runs already or on any failure here; otherwise wardctl's exit status
 * (0 started). */
int agt_ward_start(int type, const agt_ptable_t *table, int instance, const char *cmd);

/* Stops the tag: SIGCONT first, then SIG (-1: stop monitoring only) with a
 * wait of 80% of TIMEOUT seconds, then SIGKILL with 15% when it still runs.
 * 0 when the tag is not running (before or after); -1 on failure; with SIG
 * -1, wardctl's exit status. */
int agt_ward_stop(int type, const agt_ptable_t *table, int instance, int sig, int timeout);

/* Sends SIG to the tag's processes and waits up to WAIT seconds for them to
 * end.  -1 on failure here; otherwise wardctl's exit status. */
int agt_ward_signal(int type, const agt_ptable_t *table, int instance, int sig, int wait);

/* 1 running; 2 not running; 3 the query could not be made; -1 system()
 * failed. */
int agt_ward_get_tag_status(int type, const agt_ptable_t *table, int instance);

/* The tag into BUF of SIZE bytes.  0; -1 (logged); a tag that does not fit
 * leaves BUF empty, never shortened. */
int agt_ward_get_tag_name(int type, const agt_ptable_t *table, int instance, size_t size,
                          char *buf);

/* Splits TAG into its group and resource names, which point into a private
 * copy kept for the life of the process; empty fields are skipped.  0; -1
 * with both null. */
int agt_ward_parse_tag(const char *tag, char **group, char **resource);

/* Restarts the fault monitor (stop with SIGTERM and MONITOR_STOP_TIMEOUT,
 * then start); 0 also when monitoring is not enabled; -1. */
int agt_restart_monitor(const agt_ptable_t *table);

/* ======================================================================
 * 17. Testing hooks
 * ====================================================================== */

/*
 * A log sink receives every line that the toolkit writes, in place of the
 * system log: the facility (LOG_LOCAL7 once agt_syslog_init() has run,
 * LOG_USER before), the priority, the identity (agt_syslog_tag, or the
 * program's short name before agt_syslog_init()) and the formatted text.
 * Unit tests use it to capture messages in process; a null FN restores the
 * system log.
 */
typedef void (*agt_syslog_sink_fn)(int facility, int priority, const char *ident, const char *text);
void agt_syslog_set_sink(agt_syslog_sink_fn fn);

/* Replaces the clock of agt_fm_timesec(); a null FN restores time(NULL). */
typedef uint32_t (*agt_clock_fn)(void);
void agt_fm_set_clock(agt_clock_fn fn);

#ifdef __cplusplus
}
#endif

#endif
