/*
 * Where the service is reached: node ids, the node that hosts a group, the
 * network address resources a resource uses and their IPv4 addresses, and
 * time-limited TCP operations for probing them.
 *
 * Every framework handle opened here is closed before the function that
 * opened it returns.  Reads that answer RMX_ERR_SEQID (the configuration
 * changed under us) are read again from a fresh handle, without limit:
 * the framework raises the generation only on an administrator's change,
 * so a retry loop ends as soon as the change has been committed.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "libdsutil.h"

namespace {

// Closes a framework handle when the scope ends, whatever the path.
template <int (*Close)(rmx_handle_t *)>
struct Handle {
    // Null means nothing is open. The open calls write straight into this member through its
    // address, so it has to be null or already released before each open.
    rmx_handle_t *h = nullptr;
    Handle() = default;
    // Two copies would hold the same handle and each would close it, so copying is ruled out.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }
    // Clearing the pointer after the close lets the owner reset early or reopen into the same
    // object, and the destructor then finds nothing left to close a second time.
    void reset() {
        if (h)
            Close(h);
        h = nullptr;
    }
};
using GroupHandle = Handle<rmx_resourcegroup_close>;
using ResourceHandle = Handle<rmx_resource_close>;
using TypeHandle = Handle<rmx_resourcetype_close>;
using ClusterHandle = Handle<rmx_cluster_close>;

// The longest host text the toolkit keeps: the name field of
// agt_service_ip_t less its terminating zero.  No real host name is longer
// (DNS names stop at 253), so a longer text is a configuration fault, and
// it is refused before it reaches the resolver.
constexpr size_t kHostMax = sizeof(((agt_service_ip_t *)nullptr)->name) - 1;

// The scan stops one character past the limit, so the cost is bounded however long the text is.
// With a limit of 255, a text of 255 characters passes, and one of 256 or more gives 256 and is
// refused.
bool host_too_long(const char *host) {
    return strnlen(host, kHostMax + 1) > kHostMax;
}

// The resolver's text for a getaddrinfo error.
const char *gai_text(int rc) {
    // For EAI_SYSTEM the real cause is in errno, so this must be called before another library
    // call can overwrite it.
    return rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
}

}  // namespace

/* ---------------------------------------------------------------- nodes */

extern "C" int agt_get_nodeid(const char *nodename, int *nodeid) {
    // Stores the id through the pointer and returns 0, or returns -1 with the id left at -1. The
    // pointer is tested first because the very next step writes through it.
    if (nodeid == nullptr) {
        agt_internal_error(
            "Cannot convert the nodename to nodeid; No space allocated for the node id");
        return -1;
    }
    *nodeid = -1;
    if (nodename == nullptr) {
        agt_internal_error("Cannot convert nodename to nodeid; Nodename is null");
        return -1;
    }
    // The destructor closes this on each return below, including the one after a failed open,
    // where the handle may still be null.
    ClusterHandle cl;
    int rc = rmx_cluster_open(&cl.h);
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to retrieve the cluster handle : %s.", agt_error_string(rc));
        return -1;
    }
    // Starting at -1 means that a lookup which fills in nothing still yields a value the callers
    // recognise as no id; primary_node_attempt tests for exactly that.
    int32_t id = -1;
    rc = rmx_cluster_get(cl.h, "NodeId_Nodename", nodename, &id);
    if (rc == RMX_ERR_SEQID) {
        // A node keeps its id across configuration changes around it, and
        // the framework still fills in the current value.
        agt_syslog(LOG_INFO, "Ignoring the RMX_ERR_SEQID while retrieving %s", "NodeId_Nodename");
    } else if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to retrieve the property %s for %s: %s.", "NodeId_Nodename",
                   nodename, agt_error_string(rc));
        return -1;
    }
    *nodeid = id;
    return 0;
}

// Gives the node id as the return value itself instead of through a pointer, with the same lookup
// and the same tolerance of RMX_ERR_SEQID as agt_get_nodeid.
extern "C" int agt_nodename_to_nodeid(const char *nodename) {
    if (nodename == nullptr) {
        agt_internal_error("Cannot convert nodename to nodeid; Nodename is null");
        return 1;
    }
    ClusterHandle cl;
    int rc = rmx_cluster_open(&cl.h);
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to initialize the cluster handle: %s.", agt_error_string(rc));
        return 1;
    }
    int32_t id = -1;
    rc = rmx_cluster_get(cl.h, "NodeId_Nodename", nodename, &id);
    if (rc == RMX_ERR_SEQID) {
        agt_syslog(LOG_INFO, "Ignoring the RMX_ERR_SEQID while retrieving %s", "NodeId_Nodename");
    } else if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to retrieve the node id for node %s : %s.", nodename,
                   agt_error_string(rc));
        return 1;
    }
    return id;
}

namespace {

// The outcome of one pass over a handle. kRetry means the handle is stale and a new one must be
// opened, kFail means the reason has already been logged, and kDone means the candidate holds the
// answer, which may be -1.
enum Attempt { kDone, kRetry, kFail };

// One attempt of agt_get_rg_primary_node on an open group handle.
Attempt primary_node_attempt(rmx_handle_t *rg, const char *rgname, int *candidate) {
    // Both limits are held to the same rule, so they share one loop; the second column only
    // supplies the word for the log message.
    static const struct {
        const char *tag;
        const char *word;
    } limits[] = {{"Maximum_primaries", "Maximum"}, {"Desired_primaries", "Desired"}};
    for (const auto &l : limits) {
        int32_t v = 0;
        int rc = rmx_resourcegroup_get(rg, l.tag, &v);
        if (rc == RMX_ERR_SEQID) {
            agt_syslog(LOG_INFO, "Retrying to retrieve the resource group information.");
            return kRetry;
        }
        if (rc != RMX_OK) {
            agt_syslog(LOG_ERR, "Failed to retrieve the resource group property %s: %s.", l.tag,
                       agt_error_string(rc));
            return kFail;
        }
        // Only a value above 1 is refused, because a single node id cannot describe a group with
        // several primaries. A value of 0 passes and the node walk then decides.
        if (v > 1) {
            agt_syslog(LOG_ERR, "%s Primaries is %d. It should be 1.", l.word, v);
            return kFail;
        }
    }
    agt_strarray_t *nodes = nullptr;
    int rc = rmx_resourcegroup_get(rg, "Nodelist", &nodes);
    if (rc == RMX_ERR_SEQID) {
        agt_syslog(LOG_INFO, "Retrying to retrieve the resource group information.");
        return kRetry;
    }
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource group property %s: %s.", "Nodelist",
                   agt_error_string(rc));
        return kFail;
    }
    if (nodes == nullptr) {
        agt_syslog(LOG_ERR, "Resource group nodelist is empty.");
        return kFail;
    }
    *candidate = -1;
    // An empty node list, or one with no online node, leaves the candidate at -1 and still ends in
    // kDone: being offline is an answer, not an error.
    for (uint32_t i = 0; i < nodes->count; ++i) {
        const char *node = nodes->items[i];
        int32_t state = 0;
        rc = rmx_resourcegroup_get(rg, "RG_state_Node", node, &state);
        // A candidate found earlier in this walk is abandoned with the retry, since node states
        // read before and after a configuration change must not be mixed.
        if (rc == RMX_ERR_SEQID) {
            agt_syslog(LOG_INFO, "Retrying to retrieve the resource group information.");
            return kRetry;
        }
        // A listed node that is not a cluster member is passed over, so one absent node does not
        // fail the whole query.
        if (rc == RMX_ERR_MEMBER) {
            agt_syslog_debug(9, "node <%s> is not in the cluster\n", node);
            continue;
        }
        if (rc != RMX_OK) {
            agt_syslog(LOG_ERR, "Failed to retrieve the resource group property %s: %s.",
                       "RG_state_Node", agt_error_string(rc));
            return kFail;
        }
        // Any state other than online, including those on the way up or down, counts as not
        // hosting the group.
        if (state != RMX_RG_ONLINE)
            continue;
        if (*candidate != -1)
            agt_syslog(LOG_ERR, "Resource group is online on more than one node.");
        // The last online node in Nodelist order decides, even when its id
        // cannot be had: the answer is then "online nowhere we can name".
        if (agt_get_nodeid(node, candidate) != 0 || *candidate == -1)
            agt_syslog(LOG_ERR, "Failed to retrieve nodeid.");
        else
            agt_syslog_debug(9, "RG <%s> is online on nodeid <%d>\n", rgname, *candidate);
    }
    if (*candidate == -1)
        agt_syslog_debug(1, "RG <%s> is not online on any of its primaries\n", rgname);
    return kDone;
}

}  // namespace

// Finds the node that hosts a group. A return of 0 with the id at -1 means no online node could be
// named, so callers must look at the id as well as the return code; -1 as the return code means
// the query itself failed.
extern "C" int agt_get_rg_primary_node(const char *rgname, int *nodeid) {
    if (nodeid == nullptr) {
        agt_internal_error(
            "Failed to retrieve the primary node;No space allocated for the node id");
        return -1;
    }
    *nodeid = -1;
    if (rgname == nullptr) {
        agt_internal_error("Can't get primary node; Resource group name is NULL");
        return -1;
    }
    // One pass per handle. The handle lives inside the loop body, so going round again closes the
    // stale one before the next open.
    for (;;) {
        GroupHandle rg;
        int rc = rmx_resourcegroup_open(rgname, &rg.h);
        if (rc != RMX_OK) {
            agt_syslog(LOG_ERR, "Failed to open the resource group handle: %s.",
                       agt_error_string(rc));
            return -1;
        }
        // Results collect in a local variable, so the caller's id stays at -1 until an attempt has
        // run to its end.
        int candidate = -1;
        switch (primary_node_attempt(rg.h, rgname, &candidate)) {
            case kRetry:
                // Inside the switch this continues the surrounding for loop, which is what reopens
                // the group.
                continue;
            case kFail:
                return -1;
            case kDone:
                *nodeid = candidate;
                return 0;
        }
    }
}

/* ---------------------------------------------- network address resources */

extern "C" int agt_get_net_resource_type(rmx_handle_t *rs, agt_net_resource_type_t *kind) {
    // Classifies a resource by asking its type for two flags. It returns 0, -1 for an error, or -2
    // when the caller's resource handle is stale; only the caller can reopen that one, so the
    // retry is left to it.
    if (rs == nullptr) {
        agt_internal_error(
            "Failed to retrieve the resource type name: Network resource handle is null");
        return -1;
    }
    if (kind == nullptr) {
        agt_internal_error(
            "Failed to get the resource type name: No space allocated for the return buffer");
        return -1;
    }
    *kind = AGT_NET_UNKNOWN;
    char *type = nullptr;
    int rc = rmx_resource_get(rs, "Type", &type);
    if (rc == RMX_ERR_SEQID)
        return -2;
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to get the resource type name: %s.", agt_error_string(rc));
        return -1;
    }
    if (type == nullptr) {
        agt_syslog(LOG_ERR, "Resource type name is null.");
        return -1;
    }
    static const struct {
        const char *tag;
        agt_net_resource_type_t kind;
    } flags[] = {{"Is_Logical_hostname", AGT_NET_LOGICAL_HOSTNAME},
                 {"Is_Shared_address", AGT_NET_SHARED_ADDRESS}};
    // The type handle, unlike the resource handle, is opened here, so a stale one is replaced here
    // too and never surfaces as -2.
    for (;;) {
        TypeHandle rt;
        rc = rmx_resourcetype_open(type, &rt.h);
        if (rc != RMX_OK) {
            agt_syslog(LOG_ERR, "Failed to retrieve the resource type handle: %s.",
                       agt_error_string(rc));
            return -1;
        }
        // A plain continue inside the inner loop would only move on to the next flag. This
        // variable carries the decision out to the outer loop, which opens a new type handle and
        // asks for both flags again.
        bool retry = false;
        for (const auto &f : flags) {
            int32_t set = 0;
            rc = rmx_resourcetype_get(rt.h, f.tag, &set);
            if (rc == RMX_ERR_SEQID) {
                agt_syslog(LOG_INFO, "Retrying to retrieve the resource type information.");
                retry = true;
                break;
            }
            if (rc != RMX_OK) {
                agt_syslog(LOG_ERR, "Failed to retrieve the resource type property %s: %s.", f.tag,
                           agt_error_string(rc));
                return -1;
            }
            // A type that claims both is taken for a logical host name.
            if (set) {
                *kind = f.kind;
                return 0;
            }
        }
        if (retry)
            continue;
        *kind = AGT_NET_OTHER;
        return 0;
    }
}

// Fills one entry with the addresses and current node of a network resource. On success the caller
// owns ip_list and must supply the name, which stays null here. The return codes are those of
// agt_get_net_resource_type, with -2 asking for a new resource handle.
extern "C" int agt_get_ipaddrs_from_r(rmx_handle_t *rs, agt_net_resource_t *entry) {
    if (entry == nullptr) {
        agt_internal_error("No memory allocated for the network resource");
        return -1;
    }
    // The entry is cleared before anything can fail, so after an error return it holds no memory
    // and the caller has nothing to free.
    entry->name = nullptr;
    entry->nodeid = -1;
    entry->num_ip = 0;
    entry->ip_list = nullptr;
    if (rs == nullptr) {
        agt_internal_error("Cannot retrieve hostnames: NULL resource handle ");
        return -1;
    }
    rmx_extprop_t *hosts = nullptr;
    int rc = rmx_resource_get(rs, "Extension", "HostnameList", &hosts);
    if (rc == RMX_ERR_SEQID)
        return -2;
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "HostnameList",
                   agt_error_string(rc));
        return -1;
    }
    if (hosts == nullptr) {
        agt_syslog(LOG_ERR, "NULL value returned for the resource property %s.", "HostnameList");
        return -1;
    }
    // A type that declares the property with another kind would have its
    // value word read as a list pointer.
    if (hosts->type != RMX_PROP_STRINGARRAY) {
        agt_internal_error("Extension property %s has type code %d, not %d", "HostnameList",
                           (int)hosts->type, (int)RMX_PROP_STRINGARRAY);
        return -1;
    }
    const agt_strarray_t *names = hosts->val.val_strarray;
    if (names == nullptr) {
        agt_syslog(LOG_ERR, "NULL value returned for the resource property %s.", "HostnameList");
        return -1;
    }
    // One slot per name; an empty list still gets a block of its own so
    // that ip_list is never null on success.
    uint32_t *ips = static_cast<uint32_t *>(calloc(names->count ? names->count : 1, sizeof *ips));
    if (ips == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Counts the addresses stored, not the names seen, so the array has no gaps. With three names
    // of which the second fails to convert, slots 0 and 1 are filled, num_ip becomes 2 and the
    // third slot is unused.
    int n = 0;
    for (uint32_t i = 0; i < names->count; ++i) {
        const char *host = names->items[i];
        uint32_t addr = 0;
        // The null test keeps strnlen from reading through a null item. A name that is too long
        // costs only its own address; the rest of the list is still converted.
        if (host != nullptr && host_too_long(host)) {
            // Only the first 64 characters are logged, which keeps an oversized name from flooding
            // the log.
            agt_syslog(LOG_ERR, "Host name %.*s... is longer than %zu characters.", 64, host,
                       kHostMax);
            agt_syslog(LOG_ERR, "Conversion of hostnames failed.");
            continue;
        }
        if (agt_dotted_decimal_to_hostip(host, &addr) != 0) {
            agt_syslog(LOG_ERR, "Conversion of hostnames failed.");
            continue;
        }
        ips[n++] = addr;
    }
    char *group = nullptr;
    rc = rmx_resource_get(rs, "Group", &group);
    if (rc != RMX_OK || group == nullptr) {
        // Released before the causes are told apart, so that none of the three outcomes below can
        // leak the array.
        free(ips);
        if (rc == RMX_ERR_SEQID)
            return -2;
        if (rc != RMX_OK)
            agt_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "Group",
                       agt_error_string(rc));
        else
            agt_syslog(LOG_ERR, "Resource group name is null.");
        return -1;
    }
    int nodeid = -1;
    // This call opens its own group handle and repeats stale reads by itself, so its failure is
    // final and is not turned into -2.
    if (agt_get_rg_primary_node(group, &nodeid) != 0) {
        free(ips);
        agt_syslog(LOG_ERR, "Failed to retrieve the current primary node.");
        return -1;
    }
    // The entry takes over the array only now that nothing further can fail. The node id may be -1
    // for a group that is offline, and that still counts as success.
    entry->nodeid = nodeid;
    entry->num_ip = n;
    entry->ip_list = ips;
    return 0;
}

// Releases a list in whatever state it was left. Null lists are accepted, and entries with a null
// name or address array are harmless because free ignores null.
extern "C" int agt_free_net_resource_list(agt_net_resource_list_t *list) {
    if (list == nullptr)
        return 0;
    if (list->entries != nullptr) {
        for (int i = 0; i < list->num_entries; ++i) {
            free(list->entries[i].name);
            free(list->entries[i].ip_list);
        }
        free(list->entries);
    }
    free(list);
    return 0;
}

// Builds a list of the network address resources among the given names. A resource that cannot be
// opened or classified is skipped, but one known to be a network resource whose addresses cannot
// be read fails the whole call. The caller releases the result with agt_free_net_resource_list.
extern "C" int agt_get_ipaddrs_from_rlist(const agt_strarray_t *names,
                                          agt_net_resource_list_t **out) {
    agt_syslog_debug(9, "Gathering network addresses from the resource list\n");
    // No names is a success with a null list, even when there is nowhere to store it, so this test
    // has to come before the one for a null out.
    if (names == nullptr || names->count == 0) {
        agt_syslog_debug(1, "There were no resources found\n");
        if (out != nullptr)
            *out = nullptr;
        return 0;
    }
    if (out == nullptr)
        return -1;
    *out = nullptr;
    // Zeroed memory gives a null array and a count of 0, so the first realloc acts as a malloc and
    // the failure path can release the list before it has any entry.
    auto *list = static_cast<agt_net_resource_list_t *>(calloc(1, sizeof(agt_net_resource_list_t)));
    if (list == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Releases the entries gathered so far and leaves the caller with null, so no partial list
    // gets out.
    auto fail = [&]() {
        agt_free_net_resource_list(list);
        *out = nullptr;
        return -1;
    };
    for (uint32_t i = 0; i < names->count; ++i) {
        const char *name = names->items[i];
        for (;;) {  // once more for each RMX_ERR_SEQID on this candidate
            ResourceHandle rs;
            int rc = rmx_resource_open(name, nullptr, &rs.h);
            if (rc != RMX_OK) {
                agt_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.",
                           agt_error_string(rc));
                // Leaves the retry loop and goes on to the next name, while continue repeats the
                // same name with a new handle.
                break;
            }
            agt_net_resource_type_t kind = AGT_NET_UNKNOWN;
            rc = agt_get_net_resource_type(rs.h, &kind);
            if (rc == -2) {
                agt_syslog(LOG_INFO, "Retrying to retrieve the resource information.");
                continue;
            }
            if (rc != 0) {
                agt_syslog(LOG_ERR,
                           "Failed to check whether the resource is a network address resource.");
                break;
            }
            if (kind != AGT_NET_LOGICAL_HOSTNAME && kind != AGT_NET_SHARED_ADDRESS) {
                agt_syslog_debug(9, "Resource <%s> is not a network resource\n", name);
                break;
            }
            agt_syslog_debug(9, "Resource <%s> is a network resource\n", name);
            // Needs no initialiser, because agt_get_ipaddrs_from_r clears every field it does not
            // fill before it can return.
            agt_net_resource_t entry;
            rc = agt_get_ipaddrs_from_r(rs.h, &entry);
            // Nothing is held by the entry at this point, so going round again leaks no memory.
            if (rc == -2) {
                agt_syslog(LOG_INFO, "Retrying to retrieve the resource information.");
                continue;
            }
            if (rc != 0) {
                agt_syslog(LOG_ERR, "Failed to get host names from the resource.");
                return fail();
            }
            // The array grows before the count does: a failed realloc must
            // not leave a count that runs past the array for the release.
            auto *grown = static_cast<agt_net_resource_t *>(realloc(
                list->entries, (size_t)(list->num_entries + 1) * sizeof(agt_net_resource_t)));
            if (grown == nullptr) {
                // The entry is not in the list yet, so the common failure path would not find this
                // array; it must be released by hand.
                free(entry.ip_list);
                agt_syslog(LOG_ERR, "Out of memory.");
                return fail();
            }
            // realloc may have moved the block, so the old pointer must be replaced before the
            // list is used or released again.
            list->entries = grown;
            // The list outlives the handles and the caller's name array, so it needs a copy of its
            // own.
            entry.name = strdup(name);
            // Owned by the list from here on, also when the copy failed.
            list->entries[list->num_entries++] = entry;
            if (entry.name == nullptr) {
                agt_syslog(LOG_ERR, "Out of memory.");
                return fail();
            }
            break;
        }
    }
    *out = list;
    // The list may be non-null and still have no entries, when none of the names was a usable
    // network resource. Callers test both the pointer and the count.
    return 0;
}

// Same result as agt_get_ipaddrs_from_rlist, taken over all resources of a group. Those that are
// not network addresses are filtered out there.
extern "C" int agt_get_ipaddrs_from_rg(const char *rgname, agt_net_resource_list_t **out) {
    if (out != nullptr)
        *out = nullptr;
    if (rgname == nullptr) {
        agt_internal_error(
            "Failed to retrieve host names: Null argument passed for resource group name");
        return -1;
    }
    if (out == nullptr)
        return -1;
    GroupHandle rg;
    int rc = rmx_resourcegroup_open(rgname, &rg.h);
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource group handle: %s.",
                   agt_error_string(rc));
        return -1;
    }
    agt_strarray_t *names = nullptr;
    // Each round reads the list again after a reopen. Once the loop ends, rc belongs to the last
    // read, which is why it is tested once more below.
    while ((rc = rmx_resourcegroup_get(rg.h, "Resource_list", &names)) == RMX_ERR_SEQID) {
        agt_syslog(LOG_INFO, "Retrying to retrieve the resource group information.");
        // The stale handle must go before the open, which would otherwise overwrite the only
        // pointer to it.
        rg.reset();
        rc = rmx_resourcegroup_open(rgname, &rg.h);
        if (rc != RMX_OK) {
            agt_syslog(LOG_ERR, "Failed to retrieve the resource group handle: %s.",
                       agt_error_string(rc));
            return -1;
        }
    }
    if (rc != RMX_OK) {
        agt_syslog(LOG_ERR, "Failed to retrieve the resource group property %s: %s.",
                   "Resource_list", agt_error_string(rc));
        return -1;
    }
    // The names belong to the group handle, which stays open until the
    // walk is over.
    rc = agt_get_ipaddrs_from_rlist(names, out);
    rg.reset();
    agt_syslog_debug(9, "Returning <%d> from get ip from rg <%s>\n", rc, rgname);
    return rc;
}

// Picks the resources a service listens on: those named in network_resources_used if there are
// any, otherwise the network resources of its own group. A scalable resource has no such fallback
// and must name them.
extern "C" int agt_get_ipaddrs_to_use(const agt_ptable_t *t, agt_net_resource_list_t **out) {
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (t == nullptr || t->r_props == nullptr || t->r_props->sysdef_props == nullptr)
        return -1;
    const agt_sysdef_props_t *sp = t->r_props->sysdef_props;
    int rc;
    // An empty list is treated like a missing one, so it falls through to the choices below
    // instead of yielding no addresses.
    if (sp->network_resources_used != nullptr && sp->network_resources_used->count > 0) {
        rc = agt_get_ipaddrs_from_rlist(sp->network_resources_used, out);
    } else if (sp->scalable) {
        agt_internal_error(
            "No SharedAddress resources were specified for property Network_resources_used for a "
            "scalable resource.");
        return -1;
    } else {
        if (t->rg_props == nullptr)
            return -1;
        rc = agt_get_ipaddrs_from_rlist(t->rg_props->resource_list, out);
    }
    agt_syslog_debug(9, "Returning <%d> from get ip address to use\n", rc);
    return rc;
}

namespace {

// The dotted-decimal text of an address in network byte order, or null.
const char *dotted(uint32_t addr, char (&text)[INET_ADDRSTRLEN]) {
    struct in_addr a;
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

}  // namespace

extern "C" void agt_print_snrl(int level, const agt_net_resource_list_t *list) {
    if (list == nullptr) {
        agt_syslog_debug(level, "NULL value passed to network resource print\n");
        return;
    }
    agt_syslog_debug(level, "Net Resource List contains <%d> entries:\n", list->num_entries);
    // A missing array ends the dump here, before the loop could index it; a count that disagrees
    // is reported too.
    if (list->entries == nullptr) {
        agt_syslog_debug(level, "\tThe Net Resource List is NULL");
        if (list->num_entries != 0)
            agt_syslog_debug(level,
                             "ERROR: The number of Net Resources is <%d> but list is NULL!\n",
                             list->num_entries);
        return;
    }
    for (int i = 0; i < list->num_entries; ++i) {
        const agt_net_resource_t &e = list->entries[i];
        agt_syslog_debug(level, "[%d]\tName <%s>\tNodeId <%d>\tNumIP <%d>:\n", i,
                         e.name ? e.name : "NULL", e.nodeid, e.num_ip);
        if (e.ip_list == nullptr) {
            agt_syslog_debug(level, "\t\t\tIP list is NULL\n");
            continue;
        }
        for (int k = 0; k < e.num_ip; ++k) {
            char text[INET_ADDRSTRLEN];
            const char *d = dotted(e.ip_list[k], text);
            agt_syslog_debug(level, "\t\t\t<%u>\t<%s>\n", (unsigned)ntohl(e.ip_list[k]),
                             d ? d : "NULL");
        }
    }
}

// Flattens the addresses of all the resource's network resources into one array, in list order.
// The caller owns the array and releases it with free.
extern "C" int agt_get_all_ip_for_r(const agt_ptable_t *t, agt_service_ip_t **array, int *count) {
    // The array would be made and then lost with nowhere to put it.
    if (array == nullptr || count == nullptr) {
        agt_internal_error(
            "Cannot list the addresses of the resource; No space allocated for the address %s",
            array == nullptr ? "array" : "count");
        return -1;
    }
    agt_net_resource_list_t *list = nullptr;
    if (agt_get_ipaddrs_to_use(t, &list) != 0) {
        agt_syslog(LOG_ERR, "No network resources found for resource.");
        return -1;
    }
    if (list == nullptr || list->num_entries == 0) {
        agt_syslog(LOG_ERR, "No network resources found for resource.");
        agt_free_net_resource_list(list);
        return 0;
    }
    int total = 0;
    // Counted first so that one allocation is enough. Resources with 2 and 1 addresses give a
    // total of 3, and the copy loop below fills slots 0 to 2.
    for (int i = 0; i < list->num_entries; ++i)
        total += list->entries[i].num_ip;
    agt_syslog_debug(1, "Found %d IPs for this service entry", total);
    *count = total;
    // A resource whose names all failed to resolve still gets an array of
    // its own, so that the caller frees what it got in every case.
    auto *ips = static_cast<agt_service_ip_t *>(
        calloc(total ? (size_t)total : 1, sizeof(agt_service_ip_t)));
    if (ips == nullptr) {
        agt_syslog(LOG_ERR, "Out of memory.");
        agt_free_net_resource_list(list);
        return -1;
    }
    *array = ips;
    // k runs on across resources and is not reset with j, which is what joins the lists. rc is
    // part of the outer condition because the break below leaves only the inner loop.
    int k = 0, rc = 0;
    for (int i = 0; i < list->num_entries && rc == 0; ++i) {
        const agt_net_resource_t &e = list->entries[i];
        for (int j = 0; j < e.num_ip; ++j, ++k) {
            ips[k].addr = e.ip_list[j];
            char text[INET_ADDRSTRLEN];
            const char *d = dotted(e.ip_list[j], text);
            if (d == nullptr || d[0] == '\0' || strlen(d) > 16) {
                agt_syslog(LOG_ERR, "INTERNAL ERROR: %s",
                           "Network Resource IP address has ill-defined hostname");
                rc = -1;
                break;
            }
            // The name field receives the dotted-decimal text of the address, not the configured
            // host name, which is not kept in the list.
            snprintf(ips[k].name, sizeof ips[k].name, "%s", d);
            agt_syslog_debug(1, "Service IP #%d name = %s.", k, d);
        }
    }
    // Addresses and texts have been copied by now, so nothing in the array points into the list.
    agt_free_net_resource_list(list);
    return rc;
}

/* ----------------------------------------------------- timed TCP probing */

int agt_probe = -1;
// Tells a timeout from other failures. It stays set after the timed call is over so that the
// caller can test it, and the next TimedCall clears it. The type is one that a signal handler may
// write.
volatile sig_atomic_t agt_alarmflag = 0;

// Setting the flag is all that is done here, since very little else may be called from a signal
// handler.
extern "C" void agt_onalarm(int) {
    agt_alarmflag = 1;
}

namespace {

// Arms the alarm for one blocking call and puts everything back on every
// path out of it.  The handler is installed without SA_RESTART so that the
// alarm interrupts the blocked call (EINTR) instead of resuming it.
class TimedCall {
   public:
    // A process has a single alarm, so these objects must not be nested: the inner one would
    // replace and then cancel the outer one's limit.
    explicit TimedCall(int seconds) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = agt_onalarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        // The handler must be in place before the alarm is armed, because the default action of
        // SIGALRM ends the process.
        sigaction(SIGALRM, &sa, &old_);
        // Cleared before arming; done the other way round, it could wipe out an alarm that had
        // just gone off.
        agt_alarmflag = 0;
        // A limit of zero or less arms nothing, and the call may then block for as long as it
        // likes.
        alarm(seconds > 0 ? (unsigned)seconds : 0);
    }
    ~TimedCall() {
        // The alarm is cancelled while our handler is still installed, so a late signal cannot
        // reach the previous one. The flag is left alone for the caller to read.
        alarm(0);
        sigaction(SIGALRM, &old_, nullptr);
    }
    TimedCall(const TimedCall &) = delete;
    TimedCall &operator=(const TimedCall &) = delete;

   private:
    // What SIGALRM did before, restored by the destructor.
    struct sigaction old_;
};

// Closes the probe without a time limit and forgets it. Calling it with no probe open does nothing
// harmful.
void drop_probe() {
    if (agt_probe >= 0)
        close(agt_probe);
    agt_probe = -1;
}

// One call of recv or send moves at most INT_MAX bytes, so that its count
// always fits the result.
size_t clamp_len(size_t len) {
    return len > (size_t)INT_MAX ? (size_t)INT_MAX : len;
}

}  // namespace

// Opens the one probe connection that agt_read, agt_write and agt_disconnect then share through
// agt_probe. Returns 0 once connected and -1 otherwise.
extern "C" int agt_connect(const char *host, int port, int timeout) {
    if (timeout <= 0) {
        agt_internal_error("No time allocated for TCP connect operation.");
        return -1;
    }
    if (host == nullptr) {
        agt_internal_error("No host given for TCP connect operation");
        return -1;
    }
    // htons would wrap a larger number onto another port, and a probe of
    // that port would answer for the wrong service.
    if (port < 1 || port > 65535) {
        agt_syslog(LOG_ERR, "Port %d is not a TCP port number.", port);
        return -1;
    }
    if (host_too_long(host)) {
        agt_syslog(LOG_ERR, "Failed to retrieve host information for %.*s...: %s.", 64, host,
                   "the host name is longer than 255 characters");
        return -1;
    }
    // Only one probe is kept, so an earlier one is closed before its descriptor is overwritten.
    // Its result does not matter: with a positive timeout the descriptor is given up either way.
    if (agt_probe >= 0)
        agt_disconnect(timeout);
    // Close-on-exec: the fault monitor runs restart commands through
    // system(), and they must not inherit the probe connection.
    agt_probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (agt_probe < 0)
        return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Restricting the lookup to IPv4 is what makes the cast of the result to sockaddr_in further
    // down valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(host, nullptr, &hints, &res);
    if (gai != 0 || res == nullptr || res->ai_addr == nullptr) {
        agt_syslog(LOG_ERR, "Failed to retrieve host information for %s: %s.", host,
                   gai != 0 ? gai_text(gai) : gai_strerror(EAI_NONAME));
        if (res != nullptr)
            freeaddrinfo(res);
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    // Only the first address found is tried. It is already in network byte order, unlike the port,
    // which needs htons.
    sin.sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    sin.sin_port = htons((uint16_t)port);
    freeaddrinfo(res);
    int rc;
    {
        // The limit covers the connect alone; the name lookup above is outside it. The block ends
        // the alarm before the result is handled.
        TimedCall t(timeout);
        rc = connect(agt_probe, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    }
    // A timeout arrives here as well, as a connect interrupted with EINTR. The socket is dropped
    // because its state after a failed connect is not defined.
    if (rc != 0) {
        drop_probe();
        return -1;
    }
    return 0;
}

// Returns the number of bytes received, 0 when the peer has closed its side, or -1. One call makes
// one recv, so fewer bytes than asked for is normal.
extern "C" int agt_read(char *buf, size_t len, int timeout) {
    if (agt_probe < 0)
        return -1;
    ssize_t n;
    {
        TimedCall t(timeout);
        n = recv(agt_probe, buf, clamp_len(len), 0);
    }
    // The flag decides, not n: an alarm that goes off just after data arrived still counts as a
    // timeout. The connection is then dropped, whereas an ordinary recv error leaves it open for
    // the caller to disconnect.
    if (agt_alarmflag) {
        drop_probe();
        return -1;
    }
    return (int)n;
}

// Returns the number of bytes accepted, which may be less than len; a caller that needs everything
// sent must go on from there. Timeouts are treated as in agt_read.
extern "C" int agt_write(const char *data, size_t len, int timeout) {
    if (agt_probe < 0)
        return -1;
    ssize_t n;
    {
        TimedCall t(timeout);
        // A peer that has gone must cost this write, not the process:
        // without MSG_NOSIGNAL the send would raise SIGPIPE.
        n = send(agt_probe, data, clamp_len(len), MSG_NOSIGNAL);
    }
    if (agt_alarmflag) {
        drop_probe();
        return -1;
    }
    return (int)n;
}

extern "C" int agt_disconnect(int timeout) {
    if (timeout <= 0) {
        agt_internal_error("No time allocated for TCP disconnect operation.");
        return -1;
    }
    // Having no connection to close is reported as a failure, so a second disconnect in a row
    // returns -1.
    if (agt_probe < 0)
        return -1;
    {
        TimedCall t(timeout);
        close(agt_probe);
    }
    // Forgotten even after a timeout: an interrupted close must not be repeated, as the number may
    // already belong to another file.
    agt_probe = -1;
    return agt_alarmflag ? -1 : 0;
}

extern "C" int agt_simple_probe(const char *host, int port, int timeout) {
    // In 64 bits: a limit near INT_MAX would overflow the product.
    int budget = (int)((int64_t)timeout * 90 / 100);
    // Connect gets 90 percent, rounded down, and the rest is kept for the disconnect. A timeout of
    // 10 gives 9 and one of 2 gives 1, but 1 gives 0 and is refused, so 2 is the smallest usable
    // value.
    if (budget <= 0) {
        agt_internal_error("Simple probe attempted to allocate no time for TCP connect operation.");
        return -1;
    }
    uint32_t start = agt_fm_timesec();
    if (agt_connect(host, port, budget) != 0)
        return -1;
    // Widened to signed 64 bits so that an overrun comes out negative instead of wrapping. A
    // timeout of 10 with 3 seconds spent leaves 7; with 12 spent it leaves -2. The name lookup
    // counts here, although the connect limit does not cover it.
    int64_t left = (int64_t)timeout - ((int64_t)agt_fm_timesec() - (int64_t)start);
    int result = 0;
    if (left <= 0) {
        agt_syslog_debug(1,
                         "Simple probe used entire timeout of %d seconds during connect operation "
                         "and exceeded the timeout by %lld seconds. Attempting disconnect with %d "
                         "second timeout.",
                         timeout, (long long)-left, 2);
        // The connection is open and must still be closed, so it gets 2 seconds of its own, but
        // the probe is failed for having overrun.
        left = 2;
        result = -1;
    }
    // If the clock reads earlier than at the start, the remainder exceeds the timeout and might no
    // longer fit the int parameter.
    if (left > INT_MAX)
        left = INT_MAX;
    // The probe succeeds only if the disconnect does too, even when the connect was in time.
    if (agt_disconnect((int)left) != 0)
        return -1;
    return result;
}
