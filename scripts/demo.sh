#!/bin/sh
# The demonstration: a one-node cluster in a directory of its own, a real
# 389 Directory Server instance kept online by the agent, a crash of the
# server and its return.
#
#   demo.sh [BUILD]           set it all up and leave it running
#   demo.sh --clean [BUILD]   take it all down again
#
# What it touches outside BUILD/demo-node, all of which --clean undoes:
# the instance's files (demo-dirsrv.sh), and, when no system log daemon
# listens on /dev/log, a private rsyslogd that it starts, writing to
# BUILD/demo-node/var/log/messages.  A second run tears the first down
# before it starts again.
set -eu

mode=run
if [ "${1:-}" = --clean ]; then
    mode=clean
    shift
fi
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
node="$top/$build/demo-node"
state="$node/demo"
obin="$node/usr/cluster/bin"
agent_bin="$node/opt/ZELTorvel/bin"
hafoip_bin="$node/usr/cluster/lib/rt/hafoip"
instance=orvel-demo
server_root="$node/srv/slapd-$instance"
# Names that the test suites do not use: they log to the same system log.
group=demo-rg
lh=demo-lh
rs=demo-ds
addr=127.0.0.1
messages="$node/var/log/messages"
# The fault monitor's probe period: the default minute would keep a
# restarted server's status "faulted" for that long.
probe_interval=10

export ORCH_ROOT="$node"
unset ORCH_STORE ORCH_MNTTAB ORCH_FAILPOINT_SEQID

me=demo
# shellcheck source=scripts/lib/time.sh
. "$top/scripts/lib/time.sh"
# shellcheck source=scripts/lib/narration.sh
. "$top/scripts/lib/narration.sh"
# shellcheck source=scripts/lib/ports.sh
. "$top/scripts/lib/ports.sh"
t_demo=$(now_ms)

# ---- processes

proc_state() { sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null || true; }

# Process $1 lives and is named $2 (a zombie is dead: init may be slow to
# reap what the process monitor left).
alive() {
    [ -n "$1" ] || return 1
    [ "$(cat "/proc/$1/comm" 2>/dev/null || true)" = "$2" ] || return 1
    case "$(proc_state "$1")" in
        '' | Z | X) return 1 ;;
    esac
}

gone() { ! alive "$1" "$2"; }

# Waits up to $3 tenths of a second for process $1 named $2 to end.
wait_gone() { wait_for "$3" gone "$1" "$2"; }

# The pids of the processes run from the demo's programs (the manager, the
# process monitor's supervisors, the agent's programs) and of the private
# rsyslogd: whatever is left once the orderly shutdown is done.
demo_pids() {
    for p in /proc/[0-9]*; do
        pid=${p#/proc/}
        [ "$pid" != "$$" ] || continue
        exe=$(readlink "$p/exe" 2>/dev/null || true)
        case "$exe" in
            "$node"/*)
                echo "$pid"
                continue
                ;;
        esac
        if [ "$(cat "$p/comm" 2>/dev/null || true)" = rsyslogd ] &&
            tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF "$state/"; then
            echo "$pid"
        fi
    done
}

no_demo_pids() { [ -z "$(demo_pids)" ]; }

signal_demo_pids() {
    demo_pids | while read -r pid; do kill "-$1" "$pid" 2>/dev/null || true; done
}

sweep() {
    ! no_demo_pids || return 0
    signal_demo_pids TERM
    wait_for 20 no_demo_pids && return 0
    # The process monitor restarts what dies under it: a few rounds.
    for _ in 1 2 3 4 5; do
        signal_demo_pids KILL
        wait_for 3 no_demo_pids && return 0
    done
    die "processes of the demo outlived SIGKILL: $(demo_pids | tr '\n' ' ')"
}

slapd_pid() {
    p=$(sed -n '1s/^\([0-9][0-9]*\).*$/\1/p' "/run/dirsrv/slapd-$instance.pid" 2>/dev/null || true)
    if alive "$p" ns-slapd; then echo "$p"; fi
}

# ---- the system log

# Whether a daemon takes datagrams on /dev/log.  The probe line is a debug
# line: the least that any daemon keeps.
syslog_listens() {
    logger --socket-errors=on -u /dev/log -p user.debug -t orvel-demo "looking for a system log daemon" \
        2>/dev/null
}

start_private_syslog() {
    mkdir -p "$state/rsyslog" "$(dirname "$messages")"
    cat >"$state/rsyslog.conf" <<EOF
# The demonstration's system log daemon: every line to one file, with
# microsecond times, and no rate limit to hide the agent's bursts.
global(workDirectory="$state/rsyslog")
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
*.* action(type="omfile" file="$messages" template="RSYSLOG_FileFormat")
EOF
    # Nobody listens on it: a dead daemon's socket.
    if [ -S /dev/log ]; then rm -f /dev/log; fi
    rsyslogd -f "$state/rsyslog.conf" -i "$state/rsyslogd.pid" \
        </dev/null >>"$state/rsyslogd.log" 2>&1 || die "rsyslogd did not start; see $state/rsyslogd.log"
    wait_for 50 syslog_listens || die "rsyslogd does not listen on /dev/log; see $state/rsyslogd.log"
    echo "$messages" >"$state/syslog-file"
}

token_found() {
    f=$(grep -rlsF "$1" /var/log 2>/dev/null | head -n 1 || true)
    [ -n "$f" ] || return 1
    echo "$f" >"$state/syslog-file"
}

# A daemon runs already: its file is found by a line of our own.
find_syslog_file() {
    token="orvel-demo-$$-$(now_ms)"
    logger -u /dev/log -p local7.info -t orvel-demo "the agent logs as facility local7 ($token)"
    : >"$state/syslog-file"
    wait_for 20 token_found "$token" || true
}

syslog_file() { cat "$state/syslog-file" 2>/dev/null || true; }

# A position in the system log, for agent_lines.
log_mark() {
    f=$(syslog_file)
    if [ -n "$f" ] && [ -f "$f" ]; then wc -l <"$f"; else echo 0; fi
}

# The demo's lines since mark $1: the agent's, those of the process
# monitor's supervisors of its tags, and the manager's.
agent_lines() {
    f=$(syslog_file)
    if [ -z "$f" ]; then
        note "(the system log's file could not be found: the agent's lines are not shown)"
        return 0
    fi
    sleep 0.3  # the daemon writes asynchronously
    printf '%sthe system log (%s), from the agent (QM[ZELT.orvel,...]), the process monitor (wardsvd), the manager (orchd):%s\n' \
        "$dim" "$f" "$plain"
    orchd_pid=$(cat "$node/var/run/orch/orchd.pid" 2>/dev/null || true)
    tail -n "+$(($1 + 1))" "$f" |
        grep -E "QM\\[[^],]*,$group,|wardsvd\\[[0-9]+\\]: tag $group,|orchd\\[${orchd_pid:-none}\\]" |
        sed -E 's/^([0-9-]+)T([0-9:]+\.[0-9]{3})[0-9]*[^ ]* [^ ]+ /  \2 /' || true
}

# ---- tearing down

# Whether anything of a demo is left: its directory, its processes, its
# instance.
demo_exists() {
    [ -d "$node" ] || [ -n "$(demo_pids)" ] || [ -d "/etc/dirsrv/slapd-$instance" ]
}

teardown() {
    step "Tearing down the demo under $node"
    if [ -x "$obin/orchd" ] && [ -S "$node/var/run/orch/orchd.sock" ]; then
        # In order: the agent stops the server and its fault monitor.
        if "$obin/orchadm" group show "$group" >/dev/null 2>&1; then
            run timeout 300 "$obin/orchadm" group offline "$group" 2>&1 || true
        fi
        run timeout 120 "$obin/orchd" -k 2>&1 || true
    fi
    sweep
    note "processes: none left"
    run sh "$top/scripts/demo-dirsrv.sh" remove "$instance" "$state"
    note "389 instance $instance: removed"
    rsyslog_pid=$(cat "$state/rsyslogd.pid" 2>/dev/null || true)
    if [ -f "$state/syslog-started" ]; then
        if alive "$rsyslog_pid" rsyslogd; then
            kill -TERM "$rsyslog_pid" 2>/dev/null || true
            wait_gone "$rsyslog_pid" rsyslogd 100 || kill -KILL "$rsyslog_pid" 2>/dev/null || true
        fi
        # rsyslogd removes its socket on the way out, unless it was killed.
        if [ -S /dev/log ] && ! syslog_listens; then rm -f /dev/log; fi
        note "the demo's rsyslogd: stopped"
    fi
    rm -rf "$node"
    note "$node: removed"
}

if [ "$mode" = clean ]; then
    [ "$(id -u)" -eq 0 ] || die "run as root: the demo's directory server instance belongs to root"
    if demo_exists; then
        teardown
    else
        note "nothing of the demo is left under $node"
    fi
    exit 0
fi

# ---- the demonstration

[ "$(id -u)" -eq 0 ] || die "run as root: a directory server instance is created below /etc/dirsrv"
[ -x "$top/$build/bin/orchadm" ] || die "no $build/bin/orchadm: build first (make demo does)"

printf '%sorvel: a directory server kept online by a cluster agent%s\n' "$bold" "$plain"
if demo_exists; then teardown; fi

step "Installing the programs into the node's directory, ORCH_ROOT=$node"
mkdir -p "$state"
cmake --install "$top/$build" --prefix "$node" >"$state/install.log"
note "$(grep -c '^-- Installing' "$state/install.log") files; the platform's commands in $obin:"
note "  $(cd "$obin" && echo *)"
missing=
for p in orvel_svc_start orvel_svc_stop orvel_validate orvel_monitor_start orvel_monitor_stop \
    orvel_probe orvel_ward_action; do
    [ -x "$agent_bin/$p" ] || missing="$missing $p"
done
if [ -z "$missing" ]; then
    note "the agent's programs in $agent_bin:"
    note "  $(cd "$agent_bin" && echo *)"
fi

step "The system log"
if syslog_listens; then
    find_syslog_file
    if [ -n "$(syslog_file)" ]; then
        note "a system log daemon runs already; it writes the agent's lines to $(syslog_file)"
    else
        note "a system log daemon runs already, but its file was not found below /var/log"
    fi
else
    note "no daemon listens on /dev/log: starting rsyslogd, writing to $messages"
    sh "$top/scripts/deps.sh" rsyslog
    : >"$state/syslog-started"
    start_private_syslog
    note "rsyslogd $(cat "$state/rsyslogd.pid"), its configuration in $state/rsyslog.conf"
fi

step "A cluster of one node, its store in $node/var/cluster/orch/ccr.db"
run "$obin/orchadm" init

step "The resource group manager of this node (orchd)"
mkdir -p "$node/var/log"
setsid "$obin/orchd" </dev/null >>"$node/var/log/orchd.log" 2>&1 &
orchd_pid=$!
orchd_ready() {
    [ ! -S "$node/var/run/orch/orchd.sock" ] || return 0
    # Not by name: until setsid has run it, the process is not orchd yet.
    case "$(proc_state "$orchd_pid")" in
        '' | Z | X) die "orchd ended at once; see $node/var/log/orchd.log" ;;
    esac
    return 1
}
wait_for 100 orchd_ready || die "orchd does not answer; see $node/var/log/orchd.log"
note "orchd $orchd_pid runs, its output in $node/var/log/orchd.log"
# Its heartbeat makes the node a member of the cluster.
in_cluster() { ! "$obin/orchadm" node list 2>/dev/null | grep -q 'not in cluster'; }
wait_for 50 in_cluster || true
run "$obin/orchadm" node list

step "The resource types: the framework's logical host name, the directory server agent"
run "$obin/orchadm" type register "$hafoip_bin/ZELT.LogicalHostname.json" -b "$hafoip_bin"
if [ -n "$missing" ]; then
    printf '\n%sThe directory server agent is not built yet (missing in %s:%s):%s\n' \
        "$bold" "$build/bin" "$missing" "$plain"
    note "the cluster is set up and its manager runs, but there is no agent to keep a"
    note "directory server online.  Once the agent's programs build, \`make demo\` goes on"
    note "from here.  \`make demo-clean\` takes this down."
    exit 0
fi
run "$obin/orchadm" type register "$top/src/cmd/ha-services/orvel/ZELT.orvel.json" -b "$agent_bin"

step "A 389 Directory Server instance, $instance"
port=$(dirsrv_port 3389 3489) || die "no free port between 3389 and 3488 on $addr"
t0=$(now_ms)
run sh "$top/scripts/demo-dirsrv.sh" create "$instance" "$port" "$server_root" "$state"
at "$t0" "made with dscreate: /etc/dirsrv/slapd-$instance, listening on $addr:$port"
note "its start script, which the agent's START runs under the process monitor:"
sed 's/^/    /' "$server_root/start-slapd"

step "A failover group: a logical host name on a loopback address, the directory server"
run "$obin/orchadm" group create "$group"
run "$obin/orchadm" resource create "$lh" -g "$group" -t ZELT.LogicalHostname -x "HostnameList=$addr"
run "$obin/orchadm" resource create "$rs" -g "$group" -t ZELT.orvel \
    -x "Confdir_list=$server_root" -p "Port_list=$port/tcp" \
    -p "Thorough_probe_interval=$probe_interval"
run "$obin/orchadm" loglevel ZELT.orvel 1
run "$obin/orchadm" status

step "Bringing the group online"
mark=$(log_mark)
t0=$(now_ms)
run "$obin/orchadm" group online "$group"
at "$t0" "orchadm: the group has settled"
group_online() { "$obin/orchadm" status "$group" 2>/dev/null | grep -q "^  [^ ].* ONLINE\$"; }
wait_for 600 group_online || die "the group did not come ONLINE; see $(syslog_file)"
at "$t0" "the group is ONLINE"
# The directory server resource's line of orchadm status.
rs_status() {
    "$obin/orchadm" status "$group" 2>/dev/null |
        awk -v r="Resource $rs " 'index($0, r) { f = 1; next } f && /status/ { print; exit }'
}
monitor_answers() {
    ldapsearch -x -H "ldap://$addr:$port" -b cn=monitor -s base -o nettimeout=2 -l 2 \
        currentconnections opscompleted >/dev/null 2>&1
}
wait_for 600 monitor_answers || die "the server does not answer on $addr:$port"
at "$t0" "cn=monitor answers on ldap://$addr:$port"
run ldapsearch -LLL -x -H "ldap://$addr:$port" -b cn=monitor -s base currentconnections opscompleted
run "$obin/orchadm" status
run "$obin/wardctl" -l
agent_lines "$mark"

step "Crashing the server: kill -9, and the agent brings it back"
old=$(slapd_pid)
[ -n "$old" ] || die "no live ns-slapd for $instance"
mark=$(log_mark)
t0=$(now_ms)
kill -KILL "$old"
at "$t0" "kill -9 $old (ns-slapd)"
wait_gone "$old" ns-slapd 300 || die "ns-slapd $old outlived SIGKILL"
at "$t0" "ns-slapd $old is gone"
restarted() {
    new=$(slapd_pid)
    [ -n "$new" ] && [ "$new" != "$old" ]
}
wait_for 600 restarted || die "the server did not come back within a minute; see $(syslog_file)"
at "$t0" "ns-slapd $new runs, started again by the process monitor"
wait_for 600 monitor_answers || die "the restarted server does not answer on $addr:$port"
at "$t0" "cn=monitor answers again"
run "$obin/orchadm" status "$group"
# The fault monitor, told of the death, set the status faulted; its next
# probe that finds the server answering sets it online again.
status_online() {
    case "$(rs_status)" in
        *'status ONLINE'*) return 0 ;;
    esac
    return 1
}
if wait_for "$(((probe_interval + 20) * 10))" status_online; then
    at "$t0" "the fault monitor's next probe: $(rs_status | sed 's/^.*status //')"
else
    at "$t0" "the fault monitor has not set the status online yet: $(rs_status | sed 's/^.*status //')"
fi
run "$obin/orchadm" status "$group"
run "$obin/wardctl" -l
agent_lines "$mark"

step "Done in $(since "$t_demo"): the directory server stays online under the agent"
cat <<EOF
  ORCH_ROOT=$node
  watch it:       ORCH_ROOT=$node $obin/orchadm status --watch
  the log:        tail -f $(syslog_file)
  the server:     ldapsearch -x -H ldap://$addr:$port -b cn=monitor -s base
  crash it again: kill -9 \$(cat /run/dirsrv/slapd-$instance.pid)
  tear it down:   make demo-clean
A second crash within the resource's Retry_interval (300 s) brings the fault
monitor's count of failures to its Retry_count (2): it asks the manager to
give the group over to another node, which on a cluster of one is refused,
and the server is restarted here again.
EOF
