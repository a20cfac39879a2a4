/*
 * librmx: the cluster framework's query and control library.
 *
 * Every program of a node reads the cluster configuration and state through
 * this interface: resource groups, resource types, resources and the cluster
 * itself are opened, read with tagged gets and closed; a resource's status is
 * set; the resource group manager is asked for CHECK_RESTART, RESTART and
 * GIVEOVER.
 *
 * Every operation returns an error code: 0 (RMX_OK) or one of rmx_err_t,
 * which rmx_strerror() turns into a text.  Three codes are fixed, because
 * callers tell them apart:
 *   7  RMX_ERR_SEQID   the configuration changed after the handle was opened;
 *                      the value is still filled in, from the current one.
 *   11 RMX_ERR_MEMBER  the named node is not in the cluster ("_Node" tags).
 *   15 RMX_ERR_PROP    the property is not defined for this resource or type.
 *
 * Values written by a get belong to the handle and stay valid until the
 * handle is closed; the caller never frees them.
 *
 * Gets are variadic.  After the tag come, in order:
 *   - for a tag that ends in "_Node": the node name (const char *);
 *   - for the tag "Extension": the extension property's name (const char *);
 *   - the address of the value, whose kind the tag determines:
 *       integer, enumeration, boolean   int32_t *
 *       string                          char **
 *       string array                    rmx_strarray_t **
 *       extension property              rmx_extprop_t **
 *
 * Tags (case is ignored), with their kinds:
 *   resource:  On_off_switch, Monitored_switch (bool: 1 enabled),
 *              R_description (string),
 *              Status, Status_Node (rmx_status_t on the local / named node),
 *              Status_msg, Status_msg_Node (string),
 *              Resource_state, Resource_state_Node (rmx_rs_state_t),
 *              Type, Group, Type_version (string),
 *              Cheap_probe_interval, Thorough_probe_interval, Retry_count,
 *              Retry_interval, START_TIMEOUT, STOP_TIMEOUT, VALIDATE_TIMEOUT,
 *              UPDATE_TIMEOUT, MONITOR_START_TIMEOUT, MONITOR_STOP_TIMEOUT,
 *              MONITOR_CHECK_TIMEOUT (int),
 *              Failover_mode (rmx_failover_mode_t), Scalable (bool),
 *              Resource_dependencies, Resource_dependencies_weak,
 *              Network_resources_used, Port_list (string array),
 *              Extension (rmx_extprop_t, by name).
 *   group:     Nodelist, Resource_list, Global_resources_used (string array),
 *              Maximum_primaries, Desired_primaries, Pingpong_interval (int),
 *              RG_mode (rmx_rg_mode_t), Implicit_network_dependencies,
 *              Failback (bool), Pathprefix, RG_description (string),
 *              RG_state, RG_state_Node (rmx_rg_state_t on the local / named
 *              node; 11 when that node is not in the cluster).
 *   type:      RT_basedir, RT_version, RT_description, START, STOP,
 *              VALIDATE, UPDATE, MONITOR_START, MONITOR_STOP, MONITOR_CHECK
 *              (string), Single_instance, Failover, Is_Logical_hostname,
 *              Is_Shared_address (bool), Init_nodes (rmx_init_nodes_t),
 *              API_version (int), Installed_nodes, Resource_list (string array).
 *   cluster:   NodeId_Nodename (int, by node name), Nodename_NodeId (string,
 *              by id as int32_t), Nodes (string array), Cluster_name (string),
 *              Heartbeat_timeout (int, seconds).
 * A resource property that its type does not declare answers 15, as does a
 * type property that the type's registration leaves out (RT_version, a method).
 * An unknown tag answers RMX_ERR_INVAL.
 *
 * Which resource properties exist: every resource has On_off_switch,
 * Monitored_switch, R_description, Status(_Node), Status_msg(_Node),
 * Resource_state(_Node), Type, Type_version (its type's RT_version when it
 * was created), Group, Resource_dependencies(_weak) and Failover_mode
 * (NONE unless the type declares another default); every other one, and
 * every extension property, only when its type declares it.  A declared
 * list or text that has no value (a type re-registered with a new property
 * without default) reads as the empty list or text; a declared integer,
 * boolean or enumeration without a value answers 15.
 *
 * Values before the resource group manager has written any: Status
 * RMX_STATUS_UNKNOWN with an empty Status_msg, Resource_state
 * RMX_RS_OFFLINE, RG_state RMX_RG_OFFLINE.  Installed_nodes of a type
 * installed on all nodes lists every node of the cluster.
 *
 * Membership: a node is in the cluster while its heartbeat (written by its
 * resource group manager) is younger than the cluster's Heartbeat_timeout
 * (10 seconds unless set).  RG_state_Node answers 11 for a node that is not
 * in the cluster, and for a name that is no node at all.  The resource's
 * "_Node" tags answer for any node of the cluster, member or not: on a node
 * that is not in the cluster Resource_state_Node reads RMX_RS_OFFLINE (it
 * runs nothing there) and Status_Node the last status reported; a name
 * that is no node answers RMX_ERR_NODE.  The forms without "_Node" read
 * this host's value without asking about its heartbeat, and answer 11 only
 * when this host is no node of the cluster.
 *
 * Generation: every configuration change (nodes, types, groups, resources,
 * their properties) raises the cluster's generation; status and state
 * writes do not.  A handle remembers the generation it was opened at, and
 * each get reads the generation and the value at one moment: a get that
 * sees a newer generation answers RMX_ERR_SEQID with the current value
 * filled in, and so does every later get until the handle is reopened.
 * rmx_testing.h can make gets answer RMX_ERR_SEQID on purpose.
 */
#ifndef RMX_H
#define RMX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum rmx_err {
    RMX_OK = 0,
    RMX_ERR_NOMEM = 1,    /* out of memory */
    RMX_ERR_HANDLE = 2,   /* null or invalid handle */
    RMX_ERR_INVAL = 3,    /* invalid argument: null name, unknown tag */
    RMX_ERR_INTERNAL = 4, /* the store failed (I/O error, corrupt file) */
    RMX_ERR_CLUSTER = 5,  /* no cluster store here (orchadm init not run) */
    RMX_ERR_ACCESS = 6,   /* permission denied */
    RMX_ERR_SEQID = 7,    /* the configuration changed since the open */
    RMX_ERR_RSRC = 8,     /* no such resource (or not in the named group) */
    RMX_ERR_RG = 9,       /* no such resource group */
    RMX_ERR_RT = 10,      /* no such resource type */
    RMX_ERR_MEMBER = 11,  /* the node is not in the cluster */
    RMX_ERR_NODE = 12,    /* no such node */
    RMX_ERR_NORGM = 13,   /* no resource group manager reachable on this node */
    RMX_ERR_REFUSED = 14, /* the resource group manager refused the request */
    RMX_ERR_PROP = 15,    /* the property is not defined */
    RMX_ERR_TIMEOUT = 16, /* the resource group manager did not answer in time */
    RMX_ERR_BUSY = 17,    /* the store stayed locked past its busy time-out */
    /* 18 is left unused: the toolkit's storage check returns it itself. */
    RMX_ERR_EXISTS = 19, /* the name is already taken (configuration changes) */
    /* Refusals of the resource group manager (rmx_control, orchadm): */
    RMX_ERR_NOTONLINE = 20,  /* the group is not online on this node */
    RMX_ERR_PENDING = 21,    /* the group is changing state on this node */
    RMX_ERR_NOTARGET = 22,   /* no other node of the Nodelist is in the cluster */
    RMX_ERR_PINGPONG = 23,   /* every other node failed the group within
                                its Pingpong_interval */
    RMX_ERR_STOPFAILED = 24, /* a stop failed: the group waits for a clear */
    RMX_ERR_SHUTDOWN = 25,   /* the resource group manager is shutting down */
    RMX_ERR_LEASE = 26       /* this node's lease in the cluster store has ended:
                                it is out of the cluster and owns nothing */
} rmx_err_t;

/* Resource status, as set by rmx_resource_setstatus(). */
typedef enum rmx_status {
    RMX_STATUS_OK = 0, /* online */
    RMX_STATUS_OFFLINE = 1,
    RMX_STATUS_FAULTED = 2,
    RMX_STATUS_DEGRADED = 3,
    RMX_STATUS_UNKNOWN = 4 /* nothing set yet */
} rmx_status_t;

/* Resource state on a node, kept by the resource group manager. */
typedef enum rmx_rs_state {
    RMX_RS_ONLINE = 0,
    RMX_RS_OFFLINE = 1,
    RMX_RS_START_FAILED = 2,
    RMX_RS_STOP_FAILED = 3,
    RMX_RS_MONITOR_FAILED = 4,
    RMX_RS_ONLINE_NOT_MONITORED = 5,
    RMX_RS_STARTING = 6,
    RMX_RS_STOPPING = 7
} rmx_rs_state_t;

/* Resource group state on a node. */
typedef enum rmx_rg_state {
    RMX_RG_UNMANAGED = 0,
    RMX_RG_ONLINE = 1,
    RMX_RG_OFFLINE = 2,
    RMX_RG_PENDING_ONLINE = 3,
    RMX_RG_PENDING_OFFLINE = 4,
    RMX_RG_ERROR_STOP_FAILED = 5
} rmx_rg_state_t;

typedef enum rmx_failover_mode {
    RMX_FOMODE_NONE = 0,
    RMX_FOMODE_HARD = 1,
    RMX_FOMODE_SOFT = 2
} rmx_failover_mode_t;

typedef enum rmx_rg_mode { RMX_RGMODE_FAILOVER = 1, RMX_RGMODE_SCALABLE = 2 } rmx_rg_mode_t;

typedef enum rmx_init_nodes {
    RMX_INIT_RG_PRIMARIES = 0,
    RMX_INIT_RT_INSTALLED_NODES = 1
} rmx_init_nodes_t;

/* A list of texts; flags is 0 and never read.  librmx puts a null after the
 * last item (items[count] == NULL), also for an empty list. */
typedef struct rmx_strarray {
    uint32_t count;
    int32_t flags;
    char **items;
} rmx_strarray_t;

/* Type codes of an extension property value. */
typedef enum rmx_proptype {
    RMX_PROP_STRING = 0,
    RMX_PROP_INT = 1,
    RMX_PROP_BOOLEAN = 2,
    RMX_PROP_ENUM = 3, /* held as its text */
    RMX_PROP_STRINGARRAY = 4
} rmx_proptype_t;

/* An extension property value: its type code and the value word. */
typedef struct rmx_extprop {
    int32_t type;
    union {
        char *val_str;
        int32_t val_int;
        int32_t val_boolean;
        char *val_enum;
        rmx_strarray_t *val_strarray;
    } val;
} rmx_extprop_t;

typedef struct rmx_handle rmx_handle_t;

/* Each _close accepts a null handle (and answers 0); a handle of another
 * kind answers RMX_ERR_HANDLE.  RMX_ERR_CLUSTER when there is no store. */

int rmx_resourcegroup_open(const char *group, rmx_handle_t **handle);
int rmx_resourcegroup_close(rmx_handle_t *handle);
int rmx_resourcetype_open(const char *type, rmx_handle_t **handle);
int rmx_resourcetype_close(rmx_handle_t *handle);
/* GROUP may be null: the resource is then looked up by name alone. */
int rmx_resource_open(const char *resource, const char *group, rmx_handle_t **handle);
int rmx_resource_close(rmx_handle_t *handle);
int rmx_cluster_open(rmx_handle_t **handle);
int rmx_cluster_close(rmx_handle_t *handle);

int rmx_resource_get(rmx_handle_t *handle, const char *tag, ...);
int rmx_resourcetype_get(rmx_handle_t *handle, const char *tag, ...);
int rmx_resourcegroup_get(rmx_handle_t *handle, const char *tag, ...);
int rmx_cluster_get(rmx_handle_t *handle, const char *tag, ...);

/* The local node's name as a heap text (malloc) that the caller frees. */
int rmx_cluster_getnodename(char **name);

/*
 * Stores STATUS (0 to 3 of rmx_status_t) and MESSAGE (null: empty) for the
 * resource on this node, with the time.  GROUP may be null; when given, the
 * resource must be in it (RMX_ERR_RSRC).  RMX_ERR_MEMBER when this host is
 * no node of the cluster.
 */
int rmx_resource_setstatus(const char *resource, const char *group, int status,
                           const char *message);

/*
 * Hands "CHECK_RESTART", "RESTART" or "GIVEOVER" for the resource to this
 * node's resource group manager and returns its answer: 0 granted or done.
 * RMX_ERR_NORGM when no resource group manager is reachable, RMX_ERR_ACCESS
 * when the one listening is neither root nor this user, RMX_ERR_TIMEOUT
 * when it does not answer within 30 seconds.  (The socket and its line
 * protocol are described in control.cc.)
 */
int rmx_control(const char *tag, const char *group, const char *resource);

/* The text of an error code; never null. */
const char *rmx_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
