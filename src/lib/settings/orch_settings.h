/*
 * The node's settings: where this node's files live and which store it uses.
 *
 * Every absolute path that the agent has built in (/usr/cluster/bin,
 * /var/cluster/orch, /tmp for the notification sockets, /var/run/orch) is
 * put behind ORCH_ROOT, so that a test, a non-root user or a simulated node
 * runs a whole node inside a directory of its own.  The environment is read
 * here and nowhere else, once, on first use.
 *
 *   ORCH_ROOT    prefix of every built-in path (default: empty)
 *   ORCH_STORE   the cluster store (default: what the node's store file
 *                $ORCH_ROOT/etc/orch/store names, else
 *                $ORCH_ROOT/var/cluster/orch/ccr.db)
 *   ORCH_MNTTAB  the mounted file system table (default: /proc/self/mounts)
 *   ORCH_FENCE   the node's fence (orch_fence.h) that tags started by
 *                wardctl -c are held to (default: empty, none); orchd
 *                sets it for the programs it runs
 *   ORCH_HTTP    [ADDR:]PORT where orchd serves its metrics and status
 *                page (default: empty, no listener; 127.0.0.1 when only a
 *                port is given)
 *   ORCH_FAILPOINT_SEQID
 *                testing only: the next N framework reads of this process
 *                answer RMX_ERR_SEQID (default: 0, off)
 */
#ifndef ORCH_SETTINGS_H
#define ORCH_SETTINGS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ORCH_ROOT, or "" when unset. */
const char *orch_root(void);

/*
 * The path or etcd:// URL of the cluster store: ORCH_STORE when set, else
 * what the node's store file names, else the built-in SQLite file.  "" when
 * ORCH_STORE is unset and the store file is there but cannot be used
 * (orch_store_problem() says why): a node must not quietly fall back to
 * another store than the one it was joined to.
 */
const char *orch_store(void);

/*
 * The node's store file, below ORCH_ROOT: one line naming the store, written
 * by orchadm init --store and node add --store so that no program of the node
 * needs ORCH_STORE.  It is believed only when it is a regular file owned by
 * root or by this user and writable by neither group nor others, as anyone
 * who may write it chooses the cluster that this node's programs act on.
 */
#define ORCH_STORE_FILE "/etc/orch/store"
#define ORCH_STORE_MAX 1024 /* bytes of the store's name, as kept in the file */

/* Why the node's store file is not used, or "" when it is used or absent. */
const char *orch_store_problem(void);

/*
 * Whether STORE may name a store in the store file: NULL when it may, else
 * what is wrong with it ("is empty", ...), for a message about it.  A path
 * must be absolute, since every program of the node reads it from its own
 * working directory.
 */
const char *orch_store_check(const char *store);

/* The mounted file system table. */
const char *orch_mnttab(void);

/* ORCH_FENCE, or "" when unset. */
const char *orch_fence_path(void);

/* ORCH_HTTP, or "" when unset (orchd parses it: orchd_http.cc). */
const char *orch_http(void);

/* ORCH_FAILPOINT_SEQID as read at start (0 when unset or not a number). */
int orch_failpoint_seqid(void);

/*
 * Formats ORCH_ROOT followed by ABS_PATH (which starts with '/') into BUF.
 * Returns 0, or -1 when the result does not fit SIZE bytes; BUF is then
 * left holding an empty string, never a shortened path.
 */
int orch_path(char *buf, size_t size, const char *abs_path);

/*
 * Makes $ORCH_ROOT/tmp, where the fault monitors' notification sockets go,
 * when it is missing: with the mode of /tmp (01777, whatever the umask),
 * and the missing directories above it.  Without ORCH_ROOT it is the
 * system's /tmp, left as it is; an existing directory is left as it is too.
 * Returns 0, or -1 with errno set (ENAMETOOLONG: the path does not fit
 * 1024 bytes; ENOTDIR: something that is no directory is in the way).
 */
int orch_make_tmp(void);

/* Reads the environment again; for tests that change it in process. */
void orch_settings_reload(void);

#ifdef __cplusplus
}
#endif

#endif
