/*
 * The directory server data service: security mode, the health probe,
 * the configuration checks and the lifecycle of the server and its fault
 * monitor under the process monitor.
 *
 * The LDAP probe keeps one connection for the whole process, whatever the
 * address it is asked about: a healthy server is probed over one long-lived
 * connection, and the connection is renewed after any failed search and
 * whenever the server's operation counter shows that it did next to
 * nothing since the last probe.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <lber.h>
#include <ldap.h>

#include "orvel.h"

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kCmdSize = 1024;
// Room for a quoted path: every character may become four ('\'') and then
// gain a backslash inside double quotes.
constexpr size_t kQuotedSize = 8 * kPathSize;

const char kServer[] = "Directory Server";

/* The kept connection and the operation count its last search saw. */
LDAP *kept_ld = nullptr;
int32_t last_opscompleted = 0;

// Formats into BUF of SIZE bytes: true when the whole text fits.
__attribute__((format(printf, 3, 4))) bool fits(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n >= 0 && (size_t)n < size;
}

const char *rname(const agt_ptable_t *t) {
    return t != nullptr && t->r_name != nullptr ? t->r_name : "";
}

// The first Confdir_list entry, or null when there is none (logged): a
// caller that runs before validation must not read past an empty list.
const char *server_root_of(const agt_ptable_t *t) {
    const agt_ext_props_t *xp =
        t != nullptr && t->r_props != nullptr ? t->r_props->ext_props : nullptr;
    if (xp == nullptr || xp->confdir_list == nullptr || xp->confdir_list->count < 1 ||
        xp->confdir_list->items == nullptr || xp->confdir_list->items[0] == nullptr) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Confdir_list");
        return nullptr;
    }
    return xp->confdir_list->items[0];
}

// TEXT with a backslash before each character that stays special between
// double quotes, so that an outer shell hands it on unchanged.
bool dq_escape(const char *text, char *buf, size_t size) {
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        bool special = *p == '\\' || *p == '$' || *p == '`' || *p == '"';
        if (n + (special ? 2 : 1) >= size)
            return false;
        if (special)
            buf[n++] = '\\';
        buf[n++] = *p;
    }
    buf[n] = '\0';
    return true;
}

// PATH as one word of a shell that itself runs inside double quotes of an
// outer shell.
bool inner_word(const char *path, char *buf, size_t size) {
    char quoted[kQuotedSize];
    return agt_shell_quote(path, quoted, sizeof quoted) == 0 && dq_escape(quoted, buf, size);
}

// The seconds of LIMIT left since START, never below zero: libldap takes a
// negative time-out as no time-out at all, and a probe must never wait
// without end.
struct timeval time_left(int limit, time_t start) {
    struct timeval tv;
    long long left = (long long)limit - (long long)(time(nullptr) - start);
    if (left < 0)
        left = 0;
    if (left > INT_MAX)
        left = INT_MAX;
    tv.tv_sec = (time_t)left;
    tv.tv_usec = 0;
    return tv;
}

// While one exists, a write to a connection that the server has closed
// fails with EPIPE instead of ending the process: libldap writes with
// write(), and the server going away is what the probe is there to see.
class NoSigpipe {
   public:
    NoSigpipe() {
        struct sigaction ign;
        memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        saved_ok_ = sigaction(SIGPIPE, &ign, &saved_) == 0;
    }
    ~NoSigpipe() {
        if (saved_ok_)
            sigaction(SIGPIPE, &saved_, nullptr);
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

   private:
    struct sigaction saved_;
    bool saved_ok_ = false;
};

void drop_kept() {
    if (kept_ld != nullptr)
        ldap_unbind(kept_ld);
    kept_ld = nullptr;
}

int first_int(char **values) {
    // atoi's result, without its undefined behaviour for a number out of
    // range.
    return (int)strtol(values[0], nullptr, 10);
}

}  // namespace

/* ---------------------------------------------------------------- LDAP */

static int get_lderrno(LDAP *ld) {
    int err = 0;
    if (ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &err) == LDAP_OPT_ERROR) {
        agt_internal_error("get_lderrno() passed a NULL pointer.");
        exit(1);
    }
    return err;
}

static void get_results(LDAP *ld, LDAPMessage *reply, int *curconns, int *opscompleted) {
    *curconns = -1;
    *opscompleted = -1;
    LDAPMessage *entry = reply != nullptr ? ldap_first_entry(ld, reply) : nullptr;
    if (entry == nullptr)
        return;
    agt_syslog_debug(2, "Total %d entries", ldap_count_entries(ld, reply));

    char **values = ldap_get_values(ld, entry, "objectClass");
    if (values == nullptr)
        return;
    ldap_value_free(values);

    values = ldap_get_values(ld, entry, "currentconnections");
    if (values == nullptr)
        return;
    int cur = first_int(values);
    ldap_value_free(values);

    values = ldap_get_values(ld, entry, "opscompleted");
    if (values == nullptr)
        return;
    int ops = first_int(values);
    ldap_value_free(values);

    *curconns = cur;
    *opscompleted = ops;
    agt_syslog_debug(1, "Cur_connections = %d, Cur_ops = %d.", *curconns, *opscompleted);
}

static LDAP *create_ldap_connection(const agt_ptable_t *table, const char *host, int port,
                                    int timeout, float *status) {
    time_t start = time(nullptr);
    *status = ORVEL_PROBE_OK;

    LDAP *ld = ldap_init(host, port);
    if (ld == nullptr) {
        agt_syslog(LOG_ERR,
                   "Error initializing LDAP library to probe %s port %d for non-secure resource "
                   "%s: %s",
                   host, port, rname(table), strerror(errno));
        *status = ORVEL_PROBE_PARTIAL;
        return nullptr;
    }
    int limit = timeout;
    (void)ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &limit);
    // The TCP connect happens inside the bind below and is not bounded by
    // any of the probe's time-outs; an address that drops the handshake
    // would hold the fault monitor far beyond Probe_timeout without this.
    struct timeval connect_limit = {timeout > 0 ? timeout : 1, 0};
    (void)ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect_limit);

    int msgid = ldap_simple_bind(ld, "", "");
    if (msgid == -1) {
        int saved = errno;
        agt_syslog(LOG_ERR, "Error binding to %s port %d for non-secure resource %s: %s (%s)", host,
                   port, rname(table), ldap_err2string(get_lderrno(ld)), strerror(saved));
        ldap_unbind(ld);
        *status = ORVEL_PROBE_FAILED;
        return nullptr;
    }

    struct timeval tv = time_left(timeout, start);
    LDAPMessage *reply = nullptr;
    int got = ldap_result(ld, msgid, 1, &tv, &reply);
    if (reply != nullptr)
        ldap_msgfree(reply);
    if (got == -1) {
        agt_syslog(LOG_ERR,
                   "Error retrieving result of bind to %s port %d for non-secure resource %s: %s",
                   host, port, rname(table), ldap_err2string(get_lderrno(ld)));
        ldap_unbind(ld);
        *status = ORVEL_PROBE_FAILED;
        return nullptr;
    }
    if (got == 0) {
        agt_syslog(LOG_ERR,
                   "Timeout retrieving result of bind to %s port %d for non-secure resource %s",
                   host, port, rname(table));
        ldap_unbind(ld);
        *status = ORVEL_PROBE_PARTIAL;
        return nullptr;
    }
    agt_syslog_debug(
        9, "Successfully created new connection to %s port %d for non-secure resource %s.", host,
        port, rname(table));
    return ld;
}

/* ------------------------------------------------------ security mode */

extern "C" int ns_is_secure(const char *server_root, int *secure) {
    *secure = 0;
    char path[kPathSize];
    if (!fits(path, sizeof path, "%s/keypass", server_root != nullptr ? server_root : "")) {
        agt_internal_error(
            "String handling error creating path to keypass. The path may be too long");
        return -1;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        *secure = 1;
        agt_syslog_debug(1, "Directory Server considered secure, keypass file found\n");
    } else {
        agt_syslog_debug(1, "Directory Server considered non-secure, keypass file not found\n");
    }
    return 0;
}

extern "C" int svc_security_mode(const agt_ptable_t *table, int *secure) {
    const char *root = server_root_of(table);
    if (root == nullptr)
        return -1;
    char server_root[kPathSize];
    if (!fits(server_root, sizeof server_root, "%s", root)) {
        agt_internal_error(
            "String handling error creating path to server root dir. The path may be too long");
        return -1;
    }
    if (ns_is_secure(server_root, secure) != 0) {
        *secure = 1;
        agt_syslog(LOG_ERR, "Cannot determine if the server is secure: assuming secure.");
    } else if (*secure == 1) {
        agt_syslog_debug(1, "Determined the server is SECURE.");
    } else {
        agt_syslog_debug(1, "Determined the server is NOT SECURE.");
    }
    return 0;
}

/* --------------------------------------------------------------- probe */

extern "C" float svc_probe(uint32_t addr, int port, int secure, int timeout, agt_ptable_t *table,
                           int log_failure) {
    char dotted[INET_ADDRSTRLEN];
    char host[kPathSize];
    struct in_addr in;
    in.s_addr = addr;
    if (inet_ntop(AF_INET, &in, dotted, sizeof dotted) == nullptr ||
        !fits(host, sizeof host, "%s", dotted)) {
        agt_internal_error(
            "String handling error creating logical hostname. The path may be too long");
        return ORVEL_PROBE_FAILED;
    }

    if (secure == 1) {
        if (agt_simple_probe(host, port, timeout) == 0) {
            agt_syslog_debug(9, "Successfully connected to %s port %d for secure resource %s.",
                             host, port, rname(table));
            return ORVEL_PROBE_OK;
        }
        if (log_failure)
            agt_syslog(LOG_ERR, "Failed to connect to %s port %d for secure resource %s.", host,
                       port, rname(table));
        return ORVEL_PROBE_FAILED;
    }

    NoSigpipe no_sigpipe;
    time_t start = time(nullptr);
    if (kept_ld == nullptr) {
        last_opscompleted = 0;
        float status = ORVEL_PROBE_OK;
        kept_ld = create_ldap_connection(table, host, port, timeout, &status);
        if (kept_ld == nullptr)
            return status;
    }

    struct timeval tv = time_left(timeout, start);
    LDAPMessage *reply = nullptr;
    int rc = ldap_search_st(kept_ld, "cn=monitor", LDAP_SCOPE_BASE, "objectClass=*", nullptr, 0,
                            &tv, &reply);
    if (rc != LDAP_SUCCESS) {
        // Whatever went wrong, the next probe starts on a fresh connection.
        drop_kept();
        if (reply != nullptr)
            ldap_msgfree(reply);
        reply = nullptr;
    }

    switch (rc) {
        case LDAP_SUCCESS: {
            agt_syslog_debug(9, "Successfully probed %s port %d for non-secure resource %s.", host,
                             port, rname(table));
            int curconns = -1, ops = -1;
            get_results(kept_ld, reply, &curconns, &ops);
            ldap_msgfree(reply);
            if (curconns == -1) {
                agt_syslog_debug(1, "Incomplete search result from LDAP server host %s port %d.",
                                 host, port);
                return ORVEL_PROBE_PARTIAL;
            }
            // In 64 bits: a counter that wrapped must not overflow the
            // difference.
            if ((int64_t)ops - (int64_t)last_opscompleted < 2) {
                agt_syslog_debug(9,
                                 "LDAP server %s port %d appears inactive. Recycling connection.",
                                 host, port);
                drop_kept();
            }
            last_opscompleted = ops;
            return ORVEL_PROBE_OK;
        }
        case LDAP_BUSY:
            agt_syslog_debug(9, "Successfully probed %s port %d for non-secure resource %s.", host,
                             port, rname(table));
            agt_syslog_debug(1, "Incomplete search result from LDAP server host %s port %d.", host,
                             port);
            return ORVEL_PROBE_PARTIAL;
        case LDAP_TIMELIMIT_EXCEEDED:
        case LDAP_LOCAL_ERROR:
        case LDAP_TIMEOUT:
        case LDAP_NO_MEMORY:
            agt_syslog(LOG_ERR,
                       "Partially successful probe of %s port %d for non-secure resource %s. (%s)",
                       host, port, rname(table), ldap_err2string(rc));
            return ORVEL_PROBE_PARTIAL;
        default:
            // LDAP_UNAVAILABLE, LDAP_SERVER_DOWN and every other code.
            agt_syslog(LOG_ERR, "Unsuccessful probe of %s port %d for non-secure resource %s. (%s)",
                       host, port, rname(table), ldap_err2string(rc));
            return ORVEL_PROBE_FAILED;
    }
}

extern "C" int svc_get_probe_timeout(const agt_ptable_t *table) {
    return table->r_props->ext_props->probe_timeout;
}

extern "C" int svc_probe_connected(void) {
    return kept_ld != nullptr ? 1 : 0;
}

extern "C" int32_t svc_probe_last_opscompleted(void) {
    return last_opscompleted;
}

extern "C" void svc_probe_release(void) {
    NoSigpipe no_sigpipe;
    drop_kept();
    last_opscompleted = 0;
}

/* ----------------------------------------------------------- validation */

extern "C" int validate_port_list(int secure, const agt_strarray_t *texts,
                                  const agt_port_list_t *ports) {
    uint32_t n = texts != nullptr ? texts->count : 0;
    if (secure == 1) {
        if (n != 1 && n != 2) {
            agt_syslog(LOG_ERR,
                       "%d entries found in property %s.  For a secure Directory Server instance "
                       "%s should have one or two entries.",
                       (int)n, "Port_list", "Port_list");
            return -1;
        }
    } else if (n != 1) {
        agt_syslog(LOG_ERR,
                   "%d entries found in property %s.  For a nonsecure Directory Server instance %s "
                   "should have exactly one entry.",
                   (int)n, "Port_list", "Port_list");
        return -1;
    }
    if (ports == nullptr)
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            if (ports[i].port == ports[j].port) {
                agt_syslog(LOG_ERR,
                           "The entry %s and entry %s in property %s have the same port number: "
                           "%d.",
                           texts->items[i], texts->items[j], "Port_list", ports[i].port);
                return -1;
            }
        }
    }
    return 0;
}

extern "C" int svc_validate(agt_ptable_t *table) {
    agt_ext_props_t *xp = table->r_props->ext_props;
    agt_sysdef_props_t *sp = table->r_props->sysdef_props;

    if (xp->confdir_list == nullptr || xp->confdir_list->count != 1) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Confdir_list");
        return -1;
    }

    int storage = 0;
    if (agt_mountguard_check(table, &storage) != 0)
        return -1;
    if (storage == AGT_MOUNTGUARD_OFFLINE) {
        agt_syslog(LOG_ERR,
                   "Resource depends on a ZELT.MountGuard type resource that is not online "
                   "anywhere.");
        return -1;
    }
    if (storage == AGT_MOUNTGUARD_OTHER_GROUP)
        return -1;

    char server_root[kPathSize];
    if (!fits(server_root, sizeof server_root, "%s", xp->confdir_list->items[0])) {
        agt_internal_error(
            "String handling error creating path to server root dir. The path may be too long");
        return -1;
    }

    if (sp->port_list == nullptr || sp->port_list->count == 0) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Port_list");
        return -1;
    }

    char script[kPathSize];
    if (!fits(script, sizeof script, "%s/start-slapd", server_root)) {
        agt_internal_error(
            "String handling error creating path to start-slapd. The path may be too long");
        return -1;
    }

    struct stat st;
    if (stat(script, &st) != 0) {
        int err = errno;
        if (storage == AGT_MOUNTGUARD_ELSEWHERE && err == ENOENT) {
            // The storage is mounted on another node: what lies on it
            // cannot be checked from here.
            agt_syslog(LOG_INFO, "Skipping checks dependant on MountGuard resources on this node.");
        } else {
            agt_syslog(LOG_ERR, "Cannot access start script %s: %s", script, strerror(err));
            return -1;
        }
    } else {
        if ((st.st_mode & S_IXUSR) == 0) {
            agt_syslog(LOG_ERR, "Incorrect permissions set for %s.", script);
            return -1;
        }
        int secure = 0;
        if (svc_security_mode(table, &secure) != 0)
            return -1;
        if (validate_port_list(secure, sp->port_list, sp->ports) != 0)
            return -1;
    }

    agt_net_resource_list_t *list = nullptr;
    int rc = agt_get_ipaddrs_to_use(table, &list);
    bool none = rc != 0 || list == nullptr || list->num_entries == 0;
    agt_free_net_resource_list(list);
    if (none) {
        agt_syslog(LOG_ERR, "No LogicalHostname resource in resource group.");
        return -1;
    }

    if (agt_validate_probe_values(table) != 0) {
        agt_syslog(LOG_ERR, "Invalid probe values.");
        return -1;
    }
    if (xp->monitor_retry_count == AGT_EXTPROP_NOT_SET) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Monitor_retry_count");
        return -1;
    }
    if (xp->monitor_retry_interval == AGT_EXTPROP_NOT_SET) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Monitor_retry_interval");
        return -1;
    }
    if (xp->probe_timeout == AGT_EXTPROP_NOT_SET) {
        agt_syslog(LOG_ERR, "Property %s is not set.", "Probe_timeout");
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------ lifecycle */

extern "C" int svc_start_command(const char *server_root, int secure, char *buf, size_t size) {
    char script[kPathSize];
    if (!fits(script, sizeof script, "%s/start-slapd", server_root)) {
        agt_internal_error(
            "String handling error creating path to start-slapd. The path may be too long");
        return -1;
    }
    // The command runs through system() (the process monitor's command
    // line) and, when secure, once more through /bin/sh -c: each path is
    // one quoted word for the shell that finally reads it, whatever it
    // holds.
    if (secure == 1) {
        char keypass[kPathSize];
        if (!fits(keypass, sizeof keypass, "%s/keypass", server_root)) {
            agt_internal_error(
                "String handling error creating path to keypass file. The path may be too long");
            return -1;
        }
        char qscript[kQuotedSize], qkeypass[kQuotedSize];
        if (!inner_word(script, qscript, sizeof qscript) ||
            !inner_word(keypass, qkeypass, sizeof qkeypass) ||
            !fits(buf, size, "/bin/sh -c \"%s < %s > /dev/null 2>&1 \"", qscript, qkeypass)) {
            agt_internal_error(
                "String handling error creating path to secure LDAP start command. The path may "
                "be too long");
            return -1;
        }
        return 0;
    }
    if (agt_shell_quote(script, buf, size) != 0) {
        agt_internal_error(
            "String handling error creating path to non-secure LDAP start command. The path may "
            "be too long");
        return -1;
    }
    return 0;
}

extern "C" int svc_start(agt_ptable_t *table) {
    if (svc_validate(table) != 0) {
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_FAULTED, LOG_ERR,
                                 "Failed to validate configuration.");
        return 2;
    }

    int secure = 0;
    if (svc_security_mode(table, &secure) != 0)
        return -1;
    char cmd[kCmdSize];
    if (svc_start_command(table->r_props->ext_props->confdir_list->items[0], secure, cmd,
                          sizeof cmd) != 0)
        return -1;
    if (secure == 1)
        agt_syslog_debug(1, "Starting ORVEL server in secure mode withcommand %s.", cmd);
    else
        agt_syslog_debug(1, "Starting ORVEL server in non secure mode with command %s.", cmd);

    int rc = agt_ward_start(AGT_WARD_SVC, table, 0, cmd);
    if (rc == 0)
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_OK, LOG_INFO,
                                 "Completed successfully.");
    else
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_FAULTED, LOG_ERR,
                                 "Failed to start %s.", kServer);
    return rc;
}

extern "C" int svc_wait(agt_ptable_t *table) {
    uint32_t t = agt_fm_timesec();

    agt_net_resource_list_t *list = nullptr;
    int rc = agt_get_ipaddrs_to_use(table, &list);
    if (rc != 0 || list == nullptr || list->num_entries == 0) {
        agt_free_net_resource_list(list);
        agt_syslog(LOG_ERR, "No network resources found for resource.");
        // An empty list is no success: nothing has answered.
        exit(rc != 0 ? rc : 1);
    }

    int secure = 0;
    if (svc_security_mode(table, &secure) != 0) {
        agt_free_net_resource_list(list);
        return -1;
    }

    int pause = svc_get_rs_start_timeout(table) * 2 / 100;
    if (pause > 0)
        sleep((unsigned)pause);

    const agt_sysdef_props_t *sp = table->r_props->sysdef_props;
    uint32_t nports = sp->port_list != nullptr && sp->ports != nullptr ? sp->port_list->count : 0;
    int timeout = svc_get_probe_timeout(table);
    for (;;) {
        agt_syslog_debug(9, "Probing service, t = %d\n", (int)t);
        bool answered = true;
        for (int r = 0; answered && r < list->num_entries; ++r) {
            const agt_net_resource_t &e = list->entries[r];
            for (int a = 0; answered && a < e.num_ip; ++a) {
                for (uint32_t p = 0; answered && p < nports; ++p) {
                    agt_syslog_debug(1, "Performing %s probe of port %d.",
                                     secure ? "secure" : "non-secure", sp->ports[p].port);
                    answered = svc_probe(e.ip_list[a], sp->ports[p].port, secure, timeout, table,
                                         0) == ORVEL_PROBE_OK;
                }
            }
        }
        if (answered)
            break;
        sleep(3);
    }
    agt_free_net_resource_list(list);
    return 0;
}

extern "C" int svc_get_rs_start_timeout(const agt_ptable_t *table) {
    return table->r_props->sysdef_props->start_timeout;
}

extern "C" int svc_stop(agt_ptable_t *table) {
    int rc =
        agt_ward_stop(AGT_WARD_SVC, table, 0, SIGTERM, table->r_props->sysdef_props->stop_timeout);
    if (rc != 0)
        rc = agt_ward_stop(AGT_WARD_SVC, table, 0, SIGKILL, INT_MAX);
    if (rc == 0) {
        agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_OFFLINE, LOG_INFO,
                                 "Successfully stopped %s.", kServer);
        return 0;
    }
    agt_syslog_and_setstatus(table->r_name, table->rg_name, RMX_STATUS_FAULTED, LOG_ERR,
                             "Failed to stop %s.", kServer);
    return -1;
}

extern "C" int svc_fm_start(agt_ptable_t *table) {
    agt_syslog_debug(9, "Calling MONITOR_START method for resource %s.", rname(table));
    if (agt_ward_start(AGT_WARD_MON, table, 0, nullptr) != 0) {
        agt_syslog(LOG_ERR, "Failed to start fault monitor.");
        return -1;
    }
    agt_syslog(LOG_INFO, "Started the fault monitor.");
    return 0;
}

extern "C" int svc_fm_stop(agt_ptable_t *table) {
    agt_syslog_debug(9, "Calling MONITOR_STOP method for resource %s.", rname(table));
    if (agt_ward_stop(AGT_WARD_MON, table, 0, SIGTERM,
                      table->r_props->sysdef_props->monitor_stop_timeout) != 0) {
        agt_syslog(LOG_ERR, "Failed to stop fault monitor.");
        return -1;
    }
    agt_syslog(LOG_INFO, "Stopped the fault monitor.");
    return 0;
}
