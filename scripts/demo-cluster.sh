#!/bin/sh
# The demonstration of a failover: a cluster of three nodes on the test bed
# (scripts/testbed.sh, bed "demo"), a real 389 Directory Server instance
# whose files are on the file system that every node sees, as shared
# storage would be, listening only on a logical address that moves with its
# group; the owner's power cut, the time until the server answers again
# through the address from the client, and the node's return.
#
#   demo-cluster.sh [BUILD]           set it all up and leave it running
#   demo-cluster.sh --clean [BUILD]   take it all down again
#
# What it touches outside BUILD/demo-cluster, all of which --clean undoes:
# the bed's namespaces and its record in /run/orchtb/demo (testbed.sh), and
# the instance's files (demo-dirsrv.sh).  A second run tears the first down
# before it starts again.  Nothing of it meets the one-node demo (demo.sh):
# both can run at once.
set -eu

mode=run
if [ "${1:-}" = --clean ]; then
    mode=clean
    shift
fi
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in
    /*) bdir=$build ;;
    *) bdir=$top/$build ;;
esac
bin="$bdir/bin"
state="$bdir/demo-cluster"
beddir="$state/bed"
bed=demo
instance=orvel-cluster-demo
server_root="$state/srv/slapd-$instance"
group=demo-cluster-rg
lh=demo-cluster-lh
rs=demo-cluster-ds
addr=10.77.0.200
port=389
nodes="tbnode1 tbnode2 tbnode3"
# The nodes' lease, the default.  A node renews it every second and fences
# itself 4 s after the last renewal that was answered: the machine, busy with
# the demo and whatever else runs, may stall it for three seconds without a
# false failover (at 3 s, two seconds would do).
lease_ttl=5
# The fault monitor's probe period: the default minute would keep a
# restarted server's status "faulted" for that long.
probe_interval=10
# The START pauses for 2 % of its time-out (whole seconds) before its first
# probe, and probes again only 3 s after one that is refused; start-slapd
# returns as soon as ns-slapd is in the background, before it listens (a
# quarter of a second later here, database recovery after a power loss
# included).  One second's pause lets the first probe find it listening.
start_timeout=60

unset ORCH_ROOT ORCH_STORE ORCH_MNTTAB ORCH_FAILPOINT_SEQID ORCH_FENCE TESTBED_NAME

me=demo-cluster
# shellcheck source=scripts/lib/time.sh
. "$top/scripts/lib/time.sh"
# shellcheck source=scripts/lib/narration.sh
. "$top/scripts/lib/narration.sh"
# shellcheck source=scripts/lib/bed.sh
. "$top/scripts/lib/bed.sh"
t_demo=$(now_ms)

run_tb() {
    printf '%s$ scripts/testbed.sh --name %s %s%s\n' "$dim" "$bed" "$*" "$plain"
    tb "$@"
}

# orchadm on node $1, shown as it is run.
adm() {
    n=$1
    shift
    printf '%s%s$ orchadm %s%s\n' "$dim" "$n" "$*" "$plain"
    tb exec "$n" timeout 120 orchadm "$@"
}

# orchadm on node $1, quietly; its output on stdout.
adm_q() {
    n=$1
    shift
    tb exec "$n" timeout 20 orchadm "$@" 2>/dev/null
}

bed_up() { [ "$(sed -n 's/^state=//p' "/run/orchtb/$bed/bed" 2>/dev/null)" = up ]; }

# ---- where things are

proc_state() { sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null || true; }

slapd_pid() {
    p=$(sed -n '1s/^\([0-9][0-9]*\).*$/\1/p' "/run/dirsrv/slapd-$instance.pid" 2>/dev/null || true)
    [ -n "$p" ] || return 0
    [ "$(cat "/proc/$p/comm" 2>/dev/null || true)" = ns-slapd ] || return 0
    case "$(proc_state "$p")" in
        '' | Z | X) return 0 ;;
    esac
    echo "$p"
}

# The node whose namespace runs the server, or "none".
server_node() {
    p=$(slapd_pid)
    if [ -n "$p" ]; then
        ns=$(ip netns identify "$p" 2>/dev/null || true)
        for n in $nodes; do
            if [ "$ns" = "$(netns_of "$n")" ]; then
                echo "$n"
                return 0
            fi
        done
    fi
    echo none
}

# The nodes that have the logical address on their link, or "none".
address_nodes() {
    found=
    for n in $nodes; do
        if ip -n "$(netns_of "$n")" -o -4 addr show dev eth0 2>/dev/null | grep -qF " $addr/"; then
            found="$found${found:+ }$n"
        fi
    done
    echo "${found:-none}"
}

monitor_answers() {
    tb exec client timeout 5 ldapsearch -x -H "ldap://$addr:$port" -b cn=monitor -s base \
        -o nettimeout=2 -l 2 currentconnections >/dev/null 2>&1
}

# The state of the group on node $1 as node $2 sees it.
group_state() {
    adm_q "$2" status "$group" | awk -v n="$1" '/^  [^ ]/ && $1 == n { print $2; exit }'
}

group_online_on() { [ "$(group_state "$1" "$2")" = ONLINE ]; }

in_cluster() {
    adm_q "$2" status | awk -v n="$1" '$1 == "Node" && $2 == n { print $3; exit }' | grep -qx in
}

# The group's tags in the process monitor of node $1.
group_tags() {
    tb exec "$1" timeout 10 wardctl -l 2>/dev/null | awk -v g="$group," 'index($1, g) == 1 { print $1 }'
}

# The lines of node $1's orchd log from line $2 on; with $3 (ms since the
# epoch), each with its time since then.
orchd_lines() {
    f="$beddir/$1/bed/orchd.log"
    printf '%sorchd of %s (%s)%s:%s\n' "$dim" "$1" "$f" "${3:+, from the power loss on}" "$plain"
    # orchd stamps its lines with the local time of day.
    base=
    [ -z "${3:-}" ] || base=$(($3 % 1000 + 1000 * $(date -d "@$(($3 / 1000))" '+((%-H * 60 + %-M) * 60 + %-S)')))
    tail -n "+$2" "$f" 2>/dev/null | awk -v base="$base" '
        base != "" && $1 ~ /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]$/ {
            split($1, t, /[:.]/)
            d = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] - base
            if (d < -43200000) d += 86400000
            printf "  +%.3f s  %s\n", d / 1000, $0
            next
        }
        { print "  " $0 }' || true
}

orchd_mark() {
    f="$beddir/$1/bed/orchd.log"
    if [ -f "$f" ]; then echo $(($(wc -l <"$f") + 1)); else echo 1; fi
}

# ---- tearing down

demo_exists() {
    [ -e "/run/orchtb/$bed" ] || [ -d "$state" ] || [ -d "/etc/dirsrv/slapd-$instance" ] ||
        ip netns list 2>/dev/null | grep -q "^orchtb-$bed-"
}

teardown() {
    step "Tearing down the cluster demo (bed $bed, instance $instance)"
    if bed_up; then
        # In order while the nodes run: the agent stops the server cleanly.
        for n in $nodes; do
            if adm_q "$n" group show "$group" >/dev/null; then
                adm "$n" group offline "$group" 2>&1 || true
                break
            fi
        done
    fi
    run_tb down
    note "the test bed: down"
    mkdir -p "$state"
    run sh "$top/scripts/demo-dirsrv.sh" remove "$instance" "$state"
    note "389 instance $instance: removed"
    rm -rf "$state"
    note "$state: removed"
}

if [ "$mode" = clean ]; then
    [ "$(id -u)" -eq 0 ] || die "run as root: the test bed and the directory server instance need it"
    if demo_exists; then
        teardown
    else
        note "nothing of the cluster demo is left (bed $bed, $state)"
    fi
    exit 0
fi

# ---- the demonstration

[ "$(id -u)" -eq 0 ] || die "run as root: the test bed's namespaces and the instance below /etc/dirsrv need it"
for p in orchd orchadm wardctl hafoip_start hafoip_stop hafoip_validate hafoip_guard \
    orvel_svc_start orvel_svc_stop orvel_validate orvel_monitor_start orvel_monitor_stop \
    orvel_monitor_check orvel_probe orvel_ward_action; do
    [ -x "$bin/$p" ] || die "no $bin/$p: build first (make demo-cluster does)"
done

printf '%sorvel: a directory server that fails over between machines%s\n' "$bold" "$plain"
if demo_exists; then teardown; fi

step "A test bed of three nodes: network namespaces, an etcd member and orchd on each"
mkdir -p "$state"
t0=$(now_ms)
run_tb up 3 --dir "$beddir" --bin "$bin" --cluster democluster --lease-ttl "$lease_ttl"
at "$t0" "the bed is up: Node_lease_ttl $lease_ttl s"
run_tb status

step "A 389 Directory Server instance, $instance, listening on $addr:$port only"
t0=$(now_ms)
run sh "$top/scripts/demo-dirsrv.sh" create "$instance" "$port" "$server_root" "$state" "$addr"
at "$t0" "made with dscreate: /etc/dirsrv/slapd-$instance, /var/lib/dirsrv/slapd-$instance"
note "every node sees these files, as it would see shared storage; the start script,"
note "which the agent's START runs under the process monitor on the node that owns the group:"
sed 's/^/    /' "$server_root/start-slapd"

step "The resource types: the framework's logical host name, the directory server agent"
adm tbnode1 type register "$top/src/cmd/ha-services/logicalhostname/ZELT.LogicalHostname.json" -b "$bin"
adm tbnode1 type register "$top/src/cmd/ha-services/orvel/ZELT.orvel.json" -b "$bin"
for n in $nodes; do adm_q "$n" loglevel ZELT.orvel 1 >/dev/null; done

step "A failover group on the three nodes: the moving address $addr, the directory server"
adm tbnode1 group create "$group" -p "Nodelist=tbnode1,tbnode2,tbnode3"
adm tbnode1 resource create "$lh" -g "$group" -t ZELT.LogicalHostname -x "HostnameList=$addr" \
    -x NetIfList=eth0
adm tbnode1 resource create "$rs" -g "$group" -t ZELT.orvel \
    -x "Confdir_list=$server_root" -p "Port_list=$addr/$port/tcp" \
    -p "Thorough_probe_interval=$probe_interval" -p "START_TIMEOUT=$start_timeout" \
    -p STOP_TIMEOUT=60
adm tbnode1 status

step "Bringing the group online on tbnode1"
t0=$(now_ms)
adm tbnode1 group online "$group" -n tbnode1
at "$t0" "orchadm: the group has settled"
wait_for 600 group_online_on tbnode1 tbnode1 || die "the group did not come ONLINE on tbnode1"
at "$t0" "the group is ONLINE on tbnode1"
wait_for 300 monitor_answers || die "the server does not answer on $addr:$port from the client"
at "$t0" "cn=monitor answers through $addr:$port from the client (10.77.0.100)"
printf '%sclient$ ldapsearch -LLL -x -H ldap://%s:%s -b cn=monitor -s base currentconnections opscompleted%s\n' \
    "$dim" "$addr" "$port" "$plain"
tb exec client timeout 10 ldapsearch -LLL -x -H "ldap://$addr:$port" -b cn=monitor -s base \
    -o nettimeout=2 -l 2 currentconnections opscompleted
adm tbnode1 status
note "the server runs on $(server_node) (ns-slapd $(slapd_pid)), the address is on $(address_nodes)"

owner=tbnode1
leader=$(etcd_leader)
if [ "$leader" = "$owner" ]; then
    # A new etcd leader gives every lease a whole TTL from its election:
    # the leader's loss would add its election, and up to a TTL/5, to the
    # node's.
    step "etcd's leader is the member on $owner: moving it to tbnode3 first"
    id=$(member_id tbnode3)
    [ -n "$id" ] || die "no etcd member tbnode3"
    printf '%sclient$ etcdctl move-leader %s%s\n' "$dim" "$id" "$plain"
    etcdctl_bed move-leader "$id"
    # The move renewed every lease too: past it, the owner's lease runs
    # from its last keepalive alone.
    sleep "$lease_ttl"
    leader=$(etcd_leader)
fi
note "etcd's leader: the member on ${leader:-(none known)}"

step "Power loss of $owner: its link down, every process of its namespace killed"
marks=
for n in $nodes; do marks="$marks $n:$(orchd_mark "$n")"; done
t_off=$(now_ms)
run_tb power-off "$owner"
at "$t_off" "$owner is off"
# One search every tenth of a second, each with a limit of its own.
first=$(first_success "$state/poll" 600 0.1 monitor_answers)
[ -n "$first" ] || die "cn=monitor did not answer through $addr within 60 s of the power loss"
read -r t_sent t_ans i <<EOF
$first
EOF
printf '%s  [%s  +%s] cn=monitor answers through %s:%s again (that search was sent at +%s; %d searches)%s\n' \
    "$bold" "$(stamp)" "$(ms_between "$t_off" "$t_ans")" "$addr" "$port" \
    "$(ms_between "$t_off" "$t_sent")" "$i" "$plain"
ms_between "$t_off" "$t_ans" >"$state/failover-time"

# The node that took the group: its owner, as the others see it.
group_owner() {
    for n in $nodes; do
        [ "$n" != "$owner" ] || continue
        o=$(adm_q "$n" status "$group" | sed -n 's/^Group .*, owner \([^ )]*\))$/\1/p')
        if [ -n "$o" ]; then
            echo "$o"
            return 0
        fi
    done
}
survivor=$(group_owner)
case $survivor in '' | "$owner") die "no survivor owns the group" ;; esac
note "the group's new owner: $survivor"
wait_for 600 group_online_on "$survivor" "$survivor" || die "the group did not come ONLINE on $survivor"
at "$t_off" "the group is ONLINE on $survivor (its fault monitor started)"
adm "$survivor" status
note "the server runs on $(server_node) (ns-slapd $(slapd_pid)), the address is on $(address_nodes)"
for m in $marks; do
    n=${m%%:*}
    [ "$n" = "$survivor" ] || continue
    orchd_lines "$n" "${m#*:}" "$t_off"
done

step "Power back on $owner: it rejoins, and starts nothing of the group"
t0=$(now_ms)
mark=$(orchd_mark "$owner")
run_tb power-on "$owner"
wait_for 300 in_cluster "$owner" "$survivor" || die "$owner did not rejoin the cluster within 30 s"
at "$t0" "$owner is in the cluster again"
# A lease's time on: what it would start it would have started by then.
bad=
n_check=0
t_check=$(now_ms)
while [ $(($(now_ms) - t_check)) -lt $((lease_ttl * 1000)) ] && [ "$n_check" -lt 200 ]; do
    s=$(server_node)
    a=$(address_nodes)
    [ "$s" = "$survivor" ] || bad="$bad server on $s;"
    [ "$a" = "$survivor" ] || bad="$bad address on $a;"
    n_check=$((n_check + 1))
    [ -z "$bad" ] || break
    sleep 0.1
done
tags=$(group_tags "$owner")
[ -z "$tags" ] || bad="$bad tags on $owner: $tags;"
[ -z "$bad" ] || die "after $owner came back:$bad"
at "$t0" "for ${lease_ttl} s ($n_check looks): the server and the address on $survivor only, no tag of the group on $owner"
adm "$owner" status
orchd_lines "$owner" "$mark"

step "Done in $(since "$t_demo"): the directory server answered again $(cat "$state/failover-time") after its node's power was cut"
tbc="$top/scripts/testbed.sh --name $bed"
cat <<EOF
  the bed:        $tbc status
  watch it:       $tbc exec $survivor orchadm status --watch
  the server:     $tbc exec client ldapsearch -x -H ldap://$addr:$port -b cn=monitor -s base
  the logs:       $beddir/tbnodeK/bed/orchd.log, /var/log/dirsrv/slapd-$instance/errors
  cut it again:   $tbc power-off $survivor
  tear it down:   make demo-clean
EOF
