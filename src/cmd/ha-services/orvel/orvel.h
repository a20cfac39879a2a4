/*
 * The directory server data service: what the agent knows of a 389
 * Directory Server instance.  Its security mode (a "keypass" file in the
 * server root), the health probe of one address and port (a TCP connect
 * when secure; otherwise an anonymous bind and a base search of
 * "cn=monitor" on a connection kept between probes), the configuration
 * checks, and how the server and its fault monitor are started, awaited
 * and stopped under the process monitor.
 *
 * The server root is the first entry of the resource's Confdir_list.
 */
#ifndef ORVEL_H
#define ORVEL_H

#include <stdint.h>

#include "libdsutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Probe statuses: the exact values that the probe history sums. */
#define ORVEL_PROBE_OK 0.0f
#define ORVEL_PROBE_PARTIAL 0.5f
#define ORVEL_PROBE_FAILED 1.0f

/* ---- security mode and health probe ---- */

/* *SECURE becomes 1 when SERVER_ROOT/keypass exists, else 0.  0, or -1 when
 * the keypass path does not fit (the flag is then 0). */
int ns_is_secure(const char *server_root, int *secure);

/* The security decision that every caller makes the same way: copies the
 * server root, asks ns_is_secure() and takes a failure to decide as secure.
 * 0 with *SECURE set; -1 when the server root does not fit (logged). */
int svc_security_mode(const agt_ptable_t *table, int *secure);

/* Probes one address (network byte order) and port: ORVEL_PROBE_OK,
 * ORVEL_PROBE_PARTIAL or ORVEL_PROBE_FAILED.  LOG_FAILURE matters only for
 * a secure server (the fault monitor passes 1, the start-up wait 0). */
float svc_probe(uint32_t addr, int port, int secure, int timeout, agt_ptable_t *table,
                int log_failure);

/* The text of an LDAP result code or client-side code, as libldap's
 * ldap_err2string() gives it: the probe's messages quote it. */
const char *svc_ldap_err2string(int code);

/* The resource's Probe_timeout. */
int svc_get_probe_timeout(const agt_ptable_t *table);

/* ---- configuration checks ---- */

/* Every check of the configuration in its fixed order; 0, or -1 at the
 * first failure (logged once). */
int svc_validate(agt_ptable_t *table);

/* The Port_list rules of the security mode: one entry (two for a secure
 * server), distinct port numbers.  0 or -1. */
int validate_port_list(int secure, const agt_strarray_t *texts, const agt_port_list_t *ports);

/* ---- server and fault monitor lifecycle ---- */

/* Validates, then starts start-slapd under the process monitor: 0 started;
 * 2 the configuration is not valid; -1 a path or command did not fit;
 * otherwise the process monitor's refusal. */
int svc_start(agt_ptable_t *table);

/* The command that svc_start() hands to the process monitor for the server
 * in SERVER_ROOT, into BUF of SIZE bytes: the quoted start-slapd path, or,
 * when SECURE is 1,
 *   /bin/sh -c "'ROOT/start-slapd' < 'ROOT/keypass' > /dev/null 2>&1 "
 * with each path quoted so that both shells that read the line (system()
 * and the one that /bin/sh -c starts) take it as one word.  0, or -1 when a
 * path or the command does not fit (logged). */
int svc_start_command(const char *server_root, int secure, char *buf, size_t size);

/* Waits until every address and port of the resource answers in one pass:
 * 0; -1 when the server root does not fit.  Ends the process with a
 * failure status when the resource has no network address. */
int svc_wait(agt_ptable_t *table);

/* The resource's START_TIMEOUT. */
int svc_get_rs_start_timeout(const agt_ptable_t *table);

/* Stops the server with SIGTERM, then SIGKILL: 0 stopped, -1 not. */
int svc_stop(agt_ptable_t *table);

/* Starts and stops the fault monitor under the process monitor: 0 or -1. */
int svc_fm_start(agt_ptable_t *table);
int svc_fm_stop(agt_ptable_t *table);

/* ---- the action program's report ---- */

/* Reads a request from the notification socket the way the fault monitor
 * acts on it: its first two blank-separated words into EVENT and ARG (each
 * of SVC_NOTIFY_WORD bytes; a request holds at most 1023 bytes, so either
 * word fits).  Returns 1 for the event "failed", the one event there is,
 * else 0. */
#define SVC_NOTIFY_WORD 1024
int svc_read_notification(const char *msg, char event[SVC_NOTIFY_WORD], char arg[SVC_NOTIFY_WORD]);

/* ---- testing ---- */

/* 1 while the LDAP probe holds its kept connection, else 0. */
int svc_probe_connected(void);

/* The opscompleted count that the kept connection's last search saw. */
int32_t svc_probe_last_opscompleted(void);

/* Closes and forgets the kept connection, as at program start.  The fault
 * monitor calls it when the action program reports the server dead, and
 * after every restart it runs itself: the connection led to the server
 * that went away, and probing over it again would count a failure against
 * the one that replaced it. */
void svc_probe_release(void);

#ifdef __cplusplus
}
#endif

#endif
