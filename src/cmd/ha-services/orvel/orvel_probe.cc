/*
 * orvel_probe: the fault monitor of a directory server resource.
 *
 *   orvel_probe -R resource -T type -G group
 *
 * The process monitor runs it for MONITOR_START and it runs until it is
 * stopped or killed.  Once per Thorough_probe_interval it probes every port
 * of every address of the resource's network address resources and hands
 * each result to the probe history, which reports the resource's status
 * and restarts the server or gives the group over.  Between rounds it
 * listens on /tmp/.<group>_<resource>.sock (below ORCH_ROOT) for the action
 * program, which reports that the process monitor gave up on the server.
 *
 * What it holds for its whole life is set up once and never refreshed: a
 * change of the network address resources, of the security mode or of
 * Probe_timeout takes effect when the monitor is started again (UPDATE).
 *
 * The loop:
 *
 *   state    event                           action                           next
 *   -------  ------------------------------  -------------------------------  -------
 *   waiting  a connection on the socket      read the request; "failed":      waiting
 *                                            evaluate a complete failure and   (a whole
 *                                            reply 0 or 1; any other event:    new
 *                                            INTERNAL ERROR and reply 0;       interval)
 *                                            nothing read: no reply
 *   waiting  the connection cannot be        no reply; the next wait ignores  waiting
 *            accepted (descriptors or        the socket and so ends with its   (a whole
 *            memory run short)               interval                          interval)
 *   waiting  the interval passed, or the     -                                probing
 *            wait failed
 *   probing  a port of an address is left    probe it; evaluate its own       probing
 *                                            status with its own
 *                                            milliseconds; after a restart
 *                                            of ours, drop the LDAP
 *                                            connection
 *   probing  every port has been probed      -                                waiting
 *
 * A round is never interrupted: a report that arrives meanwhile waits in
 * the socket's backlog and is served by the next wait, which returns at
 * once, unless the round restarted the server: the reports queued then are
 * about the server it replaced, already counted, and are answered 0 unread.
 * A "failed" report also drops the LDAP connection that the probe keeps
 * between rounds, since it led to the process that died; so does every
 * restart that the monitor runs itself.
 *
 * Each probe enters the history once, with its own status and duration:
 * one failed port among several counts 1.0, not once more with every
 * healthy port after it.  A crash seen on two ports is two observations
 * only when the restart that the first one led to did not help, since the
 * second probe looks at the restarted server.
 *
 * While the socket cannot accept (no descriptor left), the pending
 * connection would make every wait return at once: the toolkit then skips
 * the socket for one wait, so rounds keep their schedule and the failure
 * is logged once, not on every turn.
 *
 * Exit status:
 *   255  start-up failed: the command line, the framework, no network
 *        address resource, or a server root that does not fit (logged)
 *   it never exits otherwise; SIGTERM ends it, and a restart that it runs
 *   at that moment (see on_term).  So does the death of its supervisor.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "libdsutil.h"
#include "orvel.h"

namespace {

// What the monitor keeps for its whole life.  File scope, so that what it
// points to stays reachable until the process ends.
struct Monitor {
    agt_ptable_t *table = nullptr;
    int last_status = 0;
    int sock = -1;
    agt_probe_summary_t *history = nullptr;
    agt_net_resource_list_t *nets = nullptr;
    int secure = 0;
    int probe_timeout = 0;
};

Monitor mon;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// MONITOR_STOP ends the fault monitor with SIGTERM, which the process
// monitor sends to it alone (its tag holds the command only).  A restart
// under way runs as a shell and clockcap in our process group: left alone,
// its START would go on after the group went offline, and could start the
// server there.  They get the signal too (clockcap passes it on to the
// method), and then it ends us as before.
void on_term(int sig) {
    signal(sig, SIG_IGN);
    kill(0, sig);
    signal(sig, SIG_DFL);
    raise(sig);
}

int start_up(int argc, char *argv[]) {
    // Only a group of our own (as the process monitor starts us) is ours
    // to signal.
    if (getpgrp() == getpid()) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_term;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        // Our parent is the tag's supervisor.  Should it be killed, we
        // would probe on without a tag, where MONITOR_STOP cannot reach
        // us, and outlive the group's going offline: we end with it.
        pid_t supervisor = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != supervisor)
            raise(SIGTERM);
    }
    if (agt_initialize(argc, argv, &mon.table) != 0)
        return -1;
    agt_ptable_t *t = mon.table;
    mon.last_status = t->r_props->status_node;

    // Without a socket the monitor still probes on schedule; the action
    // program then cannot reach it and lets the process monitor restart.
    mon.sock = agt_fm_opensock(agt_fm_sockname(t->rg_name, t->r_name));
    agt_fm_init(&mon.history, t);

    if (agt_get_ipaddrs_to_use(t, &mon.nets) != 0 || mon.nets == nullptr ||
        mon.nets->num_entries == 0) {
        agt_syslog(LOG_ERR, "No LogicalHostname resource in resource group.");
        return -1;
    }
    if (svc_security_mode(t, &mon.secure) != 0)
        return -1;
    mon.probe_timeout = t->r_props->ext_props->probe_timeout;
    return 0;
}

void serve_notification() {
    char *msg = agt_fm_getmsg(mon.sock);
    if (msg == nullptr)
        return;
    char event[SVC_NOTIFY_WORD], arg[SVC_NOTIFY_WORD];
    if (svc_read_notification(msg, event, arg) == 1) {
        agt_syslog_debug(1, "Probe received communication from the action script for resource %s.",
                         mon.table->r_name);
        int given_over =
            agt_fm_act_after_wardaction(&mon.history, 1.0f, 0.0f, mon.table, &mon.last_status);
        // The LDAP connection kept between probes led to the process that
        // died: a search over it would fail once more and count the same
        // death a second time, giving the group over although the process
        // monitor restarts the server.  The next probe connects afresh.
        svc_probe_release();
        agt_fm_sendreply(mon.sock, given_over);
        return;
    }
    agt_internal_error(
        "Unknown event %s, arg %s, received from process monitor facility action script", event,
        arg);
    agt_fm_sendreply(mon.sock, 0);
}

// Reports already queued when a restart of ours returns are about the
// server it replaced: the probe has counted that death, and the supervisor
// that asked went away with the STOP, so its verdict no longer matters.
// Counting them again would give the group over after one death.  Bounded,
// so that a socket whose accept keeps failing cannot hold the loop.
void drop_replaced_reports() {
    for (int i = 0; i < 16 && agt_fm_waitsock(mon.sock, 0) != -1; ++i) {
        if (agt_fm_getmsg(mon.sock) == nullptr)
            continue;
        agt_syslog_debug(1, "Ignoring a report about the server that the restart replaced.");
        agt_fm_sendreply(mon.sock, 0);
    }
}

void probe_round() {
    const agt_sysdef_props_t *sp = mon.table->r_props->sysdef_props;
    uint32_t nports = sp->port_list != nullptr && sp->ports != nullptr ? sp->port_list->count : 0;
    for (int32_t i = 0; i < mon.nets->num_entries; ++i) {
        const agt_net_resource_t *net = &mon.nets->entries[i];
        for (int32_t j = 0; j < net->num_ip; ++j) {
            for (uint32_t k = 0; k < nports; ++k) {
                int port = sp->ports[k].port;
                agt_syslog_debug(1, "Performing %s probe of port %d.",
                                 mon.secure ? "secure" : "non-secure", port);
                int64_t start = now_ns();
                float status =
                    svc_probe(net->ip_list[j], port, mon.secure, mon.probe_timeout, mon.table, 1);
                float ms = (float)((float)(now_ns() - start) / 1000000.0);
                int acted =
                    agt_fm_act_after_probe(&mon.history, status, ms, mon.table, &mon.last_status);
                // 2 and 3: STOP ran, and START after it unless STOP failed.
                // The kept connection led to the server that STOP ended: a
                // search over it would fail and count a second failure
                // against the server that START brought up.
                if (acted == 2 || acted == 3)
                    svc_probe_release();
                if (acted == 2)
                    drop_replaced_reports();
            }
        }
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    if (start_up(argc, argv) != 0)
        return -1;
    for (;;) {
        int interval = mon.table->r_props->sysdef_props->thorough_probe_interval;
        if (agt_fm_waitsock(mon.sock, interval) != -1)
            serve_notification();
        else
            probe_round();
    }
}
