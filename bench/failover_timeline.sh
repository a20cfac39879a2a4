#!/bin/bash
# Where the seconds of a failover on node loss go: the directory server's
# group on the test bed (scripts/testbed.sh), its owner's power cut, and a
# timeline of each sample from the moments that the bed, etcd, orchd, the
# agent's methods, ns-slapd and the client leave behind.  Root only.
#
#   failover_timeline.sh [-n SAMPLES] [-t TTL] [-b BUILD] [-l]
#       -n  power losses to time (default 3)
#       -t  Node_lease_ttl (default 5)
#       -b  the build directory (default build)
#       -l  leave etcd's leadership where it is, even on the owner
#       -L  move etcd's leadership to the owner first (its loss then costs
#           an election, and a new leader gives every lease a whole TTL)
#       -o DIR  keep the nodes' orchd logs in DIR
#
# Every stamp is in seconds from the power loss:
#   ka      the dead owner's last keepalive (from its fence file: the
#           deadline is the keepalive's send time + TTL - max(1 s, TTL/5))
#   expiry  etcd's deletion of its member key, as a watch on the client sees it
#   moved   the survivor's orchd moves the group ("has left the cluster")
#   going   the new owner's orchd claimed it ("going online")
#   lh      the address's START: begin and end
#   ds      the server's START: begin
#   exec    ns-slapd started (its start time in /proc)
#   listen  ns-slapd listening (its errors log)
#   answer  cn=monitor answers through the address from the client
#   online  the group ONLINE (the server's START ended)
# and arp: whether the client's neighbour entry of the address named the
# new owner's link address at the first answer.
#
# It uses the bed "sp" and the instance "orvel-sp" and takes both down at
# its end, also when it fails.
set -eu

samples=3
ttl=5
build=build
move_leader=1
keep=
while getopts n:t:b:lLo: o; do
    case $o in
        n) samples=$OPTARG ;;
        t) ttl=$OPTARG ;;
        b) build=$OPTARG ;;
        l) move_leader=0 ;;
        L) move_leader=2 ;;
        o) keep=$OPTARG ;;
        *) exit 2 ;;
    esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in
    /*) bdir=$build ;;
    *) bdir=$top/$build ;;
esac
bin=$bdir/bin
bed=sp
instance=orvel-sp
state=$bdir/failover-timeline
beddir=$state/bed
server_root=$state/srv/slapd-$instance
group=sp-rg
addr=10.77.0.200
port=389
nodes="tbnode1 tbnode2 tbnode3"
members=10.77.0.1:2379,10.77.0.2:2379,10.77.0.3:2379

unset ORCH_ROOT ORCH_STORE ORCH_MNTTAB ORCH_FAILPOINT_SEQID ORCH_FENCE TESTBED_NAME
[ "$(id -u)" -eq 0 ] || {
    echo "failover_timeline: run as root" >&2
    exit 1
}

# shellcheck source=scripts/lib/time.sh
. "$top/scripts/lib/time.sh"
# shellcheck source=scripts/lib/bed.sh
. "$top/scripts/lib/bed.sh"
die() {
    echo "failover_timeline: $*" >&2
    exit 1
}
adm() {
    n=$1
    shift
    tb exec "$n" timeout 60 orchadm "$@"
}
root_of() { tb env "$1" | sed -n 's/^ORCH_ROOT=//p'; }
# Straight into the client's namespace: the bed's script would add its
# own start to each search.
probe() {
    nsenter --net="/run/netns/$client_ns" timeout 5 ldapsearch -x -H "ldap://$addr:$port" \
        -b cn=monitor -s base -o nettimeout=2 -l 2 currentconnections >/dev/null 2>&1
}
monitor_answers() {
    tb exec client timeout 5 ldapsearch -x -H "ldap://$addr:$port" -b cn=monitor -s base \
        -o nettimeout=2 -l 2 currentconnections >/dev/null 2>&1
}
group_owner() {
    for n in $nodes; do
        [ "$n" != "$1" ] || continue
        o=$(adm "$n" status "$group" 2>/dev/null | sed -n 's/^Group .*, owner \([^ )]*\))$/\1/p')
        if [ -n "$o" ]; then
            echo "$o"
            return 0
        fi
    done
}
group_online_on() {
    [ "$(adm "$1" status "$group" 2>/dev/null | awk -v n="$1" '/^  [^ ]/ && $1 == n { print $2; exit }')" = ONLINE ]
}
in_cluster() {
    adm "$2" status 2>/dev/null | awk -v n="$1" '$1 == "Node" && $2 == n { print $3; exit }' | grep -qx in
}

# Milliseconds since the epoch of a time of day $1 (HH:MM:SS.mmm, local)
# of the day of $2 (ms since the epoch).
tod_ms() {
    day=$(date -d "@$(($2 / 1000))" +%F)
    s=$(date -d "$day ${1%.*}" +%s)
    echo $((s * 1000 + 10#${1#*.}))
}
# The time of the first line of file $1 from line $2 on matching the
# extended expression $3, as ms since the epoch ("" when none).
orchd_at() {
    t=$(tail -n "+$2" "$1" | grep -E -m 1 -- "$3" | awk '{ print $1 }')
    [ -n "$t" ] || return 0
    tod_ms "$t" "$t_off"
}
rel() {
    if [ -z "$1" ]; then
        printf '%8s' -
    else
        d=$(($1 - t_off))
        printf '%8s' "$(awk -v d="$d" 'BEGIN { printf "%.3f", d / 1000 }')"
    fi
}

cleanup() {
    set +e
    [ -z "${watch_pid:-}" ] || kill "$watch_pid" 2>/dev/null
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        for n in $nodes; do cp "$beddir/$n/bed/orchd.log" "$keep/$n.orchd.log" 2>/dev/null; done
        cp "$state/watch" "$keep/" 2>/dev/null
    fi
    for n in $nodes; do
        if adm "$n" group show "$group" >/dev/null 2>&1; then
            adm "$n" group offline "$group" >/dev/null 2>&1
            break
        fi
    done
    tb down >/dev/null 2>&1
    mkdir -p "$state"
    sh "$top/scripts/demo-dirsrv.sh" remove "$instance" "$state" >/dev/null 2>&1
    rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rm -rf "$state"
mkdir -p "$state"
tb up 3 --dir "$beddir" --bin "$bin" --cluster spcluster --lease-ttl "$ttl" >"$state/up.log" 2>&1 ||
    die "the bed did not come up (see $state/up.log)"
sh "$top/scripts/demo-dirsrv.sh" create "$instance" "$port" "$server_root" "$state" "$addr" \
    >"$state/dirsrv.log" 2>&1 || die "no directory server instance (see $state/dirsrv.log)"
client_ns=$(netns_of client)
errors=/var/log/dirsrv/slapd-$instance/errors
adm tbnode1 type register "$top/src/cmd/ha-services/logicalhostname/ZELT.LogicalHostname.json" \
    -b "$bin" >/dev/null
adm tbnode1 type register "$top/src/cmd/ha-services/orvel/ZELT.orvel.json" -b "$bin" >/dev/null
adm tbnode1 group create "$group" -p "Nodelist=tbnode1,tbnode2,tbnode3" >/dev/null
adm tbnode1 resource create sp-lh -g "$group" -t ZELT.LogicalHostname -x "HostnameList=$addr" \
    -x NetIfList=eth0 >/dev/null
adm tbnode1 resource create sp-ds -g "$group" -t ZELT.orvel -x "Confdir_list=$server_root" \
    -p "Port_list=$addr/$port/tcp" -p Thorough_probe_interval=10 -p START_TIMEOUT=60 \
    -p STOP_TIMEOUT=60 >/dev/null
adm tbnode1 group online "$group" -n tbnode1 >/dev/null
wait_for 600 group_online_on tbnode1 || die "the group did not come ONLINE on tbnode1"
wait_for 300 monitor_answers || die "no answer through $addr"

# Deletions of member keys, stamped as the client's watch sees them.
(tb exec client etcdctl --endpoints=$members watch --prefix /orch/spcluster/members/ 2>/dev/null |
    while read -r line; do echo "$(now_ms) $line"; done >"$state/watch") &
watch_pid=$!

printf 'TTL %s s; seconds from the power loss\n' "$ttl"
printf '%-8s %-8s %-7s%8s%8s%8s%8s%8s%8s%8s%8s%8s%8s%8s %s\n' owner to leader ka expiry moved \
    going lh-beg lh-end ds-beg exec listen answer online arp
owner=tbnode1
k=0
while [ "$k" -lt "$samples" ]; do
    k=$((k + 1))
    leader=$(etcd_leader)
    if [ "$move_leader" = 1 ] && [ "$leader" = "$owner" ]; then
        for n in $nodes; do [ "$n" = "$owner" ] || to=$n; done
        etcdctl_bed move-leader "$(member_id "$to")" >/dev/null
        sleep "$ttl"
        leader=$(etcd_leader)
    elif [ "$move_leader" = 2 ] && [ "$leader" != "$owner" ]; then
        etcdctl_bed move-leader "$(member_id "$owner")" >/dev/null
        sleep "$ttl"
        leader=$(etcd_leader)
    fi
    # The client's neighbour entry of the address: the owner's link.
    monitor_answers || true
    old_mac=$(ip -n "$(netns_of "$owner")" link show eth0 | awk '/link\/ether/ { print $2 }')
    marks=
    for n in $nodes; do marks="$marks $n:$(($(wc -l <"$beddir/$n/bed/orchd.log") + 1))"; done
    emark=$(($(wc -l <"$errors") + 1))
    fence=$(root_of "$owner")/var/run/orch/fence
    t_off=$(now_ms)
    tb power-off "$owner" >/dev/null 2>&1
    # The last keepalive: CLOCK_BOOTTIME of the fence into the wall clock.
    dl=$(sed -n 's/^deadline //p' "$fence")
    up_ms=$(awk '{ printf "%d", $1 * 1000 }' /proc/uptime)
    # /proc/uptime is CLOCK_BOOTTIME.
    ka=$((dl - up_ms + $(now_ms) - ttl * 1000 + (ttl * 200 > 1000 ? ttl * 200 : 1000)))
    first=$(first_success "$state/poll" 1200 0.05 probe)
    [ -n "$first" ] || die "no answer within 60 s of the power loss"
    t_ans=$(echo "$first" | cut -d' ' -f2)
    to=$(group_owner "$owner")
    [ -n "$to" ] || die "no new owner"
    new_mac=$(ip -n "$(netns_of "$to")" link show eth0 | awk '/link\/ether/ { print $2 }')
    cl_mac=$(ip -n "$(netns_of client)" neigh show "$addr" | awk '{ for (i = 1; i < NF; ++i) if ($i == "lladdr") print $(i + 1) }')
    arp=other
    [ "$cl_mac" != "$new_mac" ] || arp=new
    [ "$cl_mac" != "$old_mac" ] || arp=old
    wait_for 600 group_online_on "$to" || die "the group did not come ONLINE on $to"
    # Timeline.
    expiry=$(awk -v t="$t_off" '$1 >= t && $2 == "DELETE" { print $1; exit }' "$state/watch")
    log=$beddir/$to/bed/orchd.log
    mark=$(echo "$marks" | tr ' ' '\n' | sed -n "s/^$to://p")
    moved=
    for m in $marks; do
        n=${m%%:*}
        [ "$n" != "$owner" ] || continue
        x=$(orchd_at "$beddir/$n/bed/orchd.log" "${m#*:}" "has left the cluster")
        [ -z "$x" ] || { [ -n "$moved" ] && [ "$moved" -le "$x" ]; } || moved=$x
    done
    going=$(orchd_at "$log" "$mark" "group $group: going online")
    lh_beg=$(orchd_at "$log" "$mark" "sp-lh START: running")
    lh_end=$(orchd_at "$log" "$mark" "sp-lh START: done")
    ds_beg=$(orchd_at "$log" "$mark" "sp-ds START: running")
    online=$(orchd_at "$log" "$mark" "group $group: online")
    pid=$(sed -n 1p "/run/dirsrv/slapd-$instance.pid" 2>/dev/null || true)
    exec_ms=
    if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ]; then
        st=$(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $20 }')
        hz=$(getconf CLK_TCK)
        up_ms=$(awk '{ printf "%d", $1 * 1000 }' /proc/uptime)
        exec_ms=$(($(now_ms) - up_ms + st * 1000 / hz))
    fi
    lt=$(tail -n "+$emark" "$errors" | grep -m 1 'slapd started' | sed -n 's/^\[\([^]]*\)\].*$/\1/p')
    listen=
    if [ -n "$lt" ]; then
        # [21/Nov/2025:10:00:00.123456789 +0000]
        d=$(echo "$lt" | sed 's|^\([0-9]*\)/\([A-Za-z]*\)/\([0-9]*\):\([0-9:]*\)\.\([0-9][0-9][0-9]\)[0-9]* \(.*\)$|\1 \2 \3 \4 \6 \5|')
        set -- $d
        listen=$(($(date -d "$1 $2 $3 $4 $5" +%s) * 1000 + 10#$6))
    fi
    printf '%-8s %-8s %-7s%s%s%s%s%s%s%s%s%s%s%s %s\n' "$owner" "$to" "${leader:-?}" \
        "$(rel "$ka")" "$(rel "$expiry")" "$(rel "$moved")" "$(rel "$going")" "$(rel "$lh_beg")" \
        "$(rel "$lh_end")" "$(rel "$ds_beg")" "$(rel "$exec_ms")" "$(rel "$listen")" \
        "$(rel "$t_ans")" "$(rel "$online")" "$arp"
    # The node back, its lease a whole TTL old before the next sample.
    tb power-on "$owner" >/dev/null 2>&1
    wait_for 300 in_cluster "$owner" "$to" || die "$owner did not rejoin"
    sleep "$ttl"
    owner=$to
done
