#!/bin/bash
# testbed.sh: a cluster of machines on this one, for tests, demonstrations
# and benchmarks of node loss and partitions.  Root only.
#
# Each node is a network namespace with a UTS namespace of its own (its host
# name, so its node name, is tbnodeK), its own ORCH_ROOT (DIR/tbnodeK) and
# the address 10.77.0.K/24 on its link eth0, a veth whose other end is the
# port nK of a bridge.  The bridge lives in a namespace of its own, so the
# machine's own network is not touched: nothing is added to the root
# namespace, and no namespace of the bed has a route beyond 10.77.0.0/24
# (IPv6 is off on its links), so its traffic reaches only the bed's hosts
# and each namespace's loopback.
# The first three nodes (--members) each run an etcd member on their address
# (client port 2379, peer port 2380), every node runs orchd with ORCH_STORE
# naming those members, and a client namespace (tbclient, 10.77.0.100)
# reaches the nodes over the bridge only.  Everything else, a directory
# server's files for one, is on the file system that every namespace sees,
# as shared storage would be.
#
# Usage (NAME, default "tb" or $TESTBED_NAME, tells parallel beds apart):
#
#   testbed.sh [--name NAME] up N [OPTION]...   N nodes (1 to 99)
#       --dir DIR          node directories below DIR (default build/testbed/NAME)
#       --bin DIR          the programs (default build/bin); each node's
#                          usr/cluster/bin links to them
#       --cluster NAME     the store's cluster name (default tb)
#       --members M        etcd members on the first M nodes (default min(3, N))
#       --lease-ttl S      Node_lease_ttl of the cluster (default: the cluster's)
#       --etcd-timing HB:ELECTION  etcd's heartbeat and election time-out in ms
#                          (default 100:1000, etcd's own)
#       --store-only       etcd members and the cluster made, no orchd started
#       --net-only         the namespaces and node directories only: no etcd,
#                          no cluster, no orchd (for another cluster stack)
#     A bed of the same NAME that is there already (or left by an interrupted
#     run) is taken down first.  A failing up takes down what it made.
#   testbed.sh [--name NAME] down [--keep-files]
#     Kills every process of each namespace of the bed (and any process
#     whose environment holds ORCH_TESTBED=NAME), removes the namespaces,
#     the node directories (unless --keep-files) and the bed's record; does
#     what is left to do after an interrupted up or down, and nothing when
#     there is no bed.
#   testbed.sh [--name NAME] status
#   testbed.sh [--name NAME] exec HOST COMMAND [ARG]...
#     COMMAND in HOST's namespaces, with ORCH_ROOT, ORCH_STORE and PATH of
#     the node (HOST: tbnodeK, K, or client).
#   testbed.sh [--name NAME] start HOST etcd|orchd
#   testbed.sh [--name NAME] kill HOST etcd|orchd [SIGNAL]   (default KILL)
#   testbed.sh [--name NAME] power-off HOST
#     The node's link down at the bridge and its own end, then every process
#     of its namespace SIGKILLed, then its addresses gone: a machine whose
#     power was cut sends nothing more, not even the close of a connection.
#   testbed.sh [--name NAME] power-on HOST
#     Its var/run emptied, as a boot empties /run; its link up with its
#     address; its etcd member (from its data) and orchd started again.
#   testbed.sh [--name NAME] partition HOST [PEER]...
#     Drops every frame (ARP too) between HOST and each PEER, both ways, in
#     the bridge (nftables, table bridge part_PORT); with no PEER, between
#     HOST and every other host.  A second partition of HOST replaces it; a
#     partition outlives a power cycle of HOST, and only heal ends it.
#   testbed.sh [--name NAME] heal [HOST]
#     Ends HOST's partition and slow link (no HOST: every one).
#   testbed.sh [--name NAME] slow HOST DELAY_MS JITTER_MS [LOSS_PERCENT]
#     HOST's link to the bridge made slow: every frame, both ways, waits
#     DELAY_MS +- JITTER_MS (uniform, JITTER_MS <= DELAY_MS, in order: a
#     late frame holds back the ones after it) and LOSS_PERCENT of them (a
#     decimal number, default 0) are dropped.  Its port leaves the bridge
#     for a bridge of its own (sb-PORT) with a vde_switch's tap (va-PORT);
#     a wirefilter joins that switch to a tap on the bridge (vb-PORT).  A
#     second slow of HOST replaces the first; a slow link outlives a power
#     cycle of HOST (frames already on it still arrive after a power-off),
#     and a partition of HOST holds on it as well.  Needs vde_switch and
#     wirefilter (vde2).
#   testbed.sh [--name NAME] fast HOST
#     HOST's plain link back: the frames still on the slow link delivered
#     first (new ones pass at once behind them), then its vde processes
#     and taps gone and its port on the bridge again.
#
# The bed's record is /run/orchtb/NAME/bed, one KEY=VALUE a line and one
# line per host:
#   host K NAME NETNS ADDRESS PORT ROOT UTSFILE ROLE
# K is the node's number (client for the client), PORT its bridge port in
# the bridge namespace (NETNS of the host "bridge" line), ROOT its ORCH_ROOT
# ("-" for the client), UTSFILE the bind mount of its UTS namespace, ROLE
# "member" for a node with an etcd member, else "-".  Each node's daemons
# write ROOT/bed/etcd.pid and ROOT/bed/orchd.pid, and log to
# ROOT/bed/etcd.log and ROOT/bed/orchd.log; ROOT/bed/power holds "off" while
# the node is powered off.  A slow link keeps its sockets, logs and settings
# ("DELAY JITTER LOSS" in the file link) in /run/orchtb/NAME/slow/PORT.
# Namespaces are named orchtb-NAME-n1 ..., orchtb-NAME-client and
# orchtb-NAME-br.
set -u

SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$SCRIPT_DIR")
# shellcheck source=scripts/lib/bed-record.sh
. "$SCRIPT_DIR/lib/bed-record.sh"
# shellcheck source=scripts/lib/bed-daemon.sh
. "$SCRIPT_DIR/lib/bed-daemon.sh"
RUN_BASE=/run/orchtb
SUBNET=10.77.0
CLIENT_ADDR=$SUBNET.100
ETCD_CLIENT_PORT=2379
ETCD_PEER_PORT=2380
BASE_PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Bounds of every wait, in rounds of a tenth of a second (each round also
# takes what it runs).
WAIT_ETCD=300
WAIT_MEMBERS=300
WAIT_PIDFILE=50
WAIT_KILL=50
WAIT_DRAIN=100

NAME=${TESTBED_NAME:-tb}
# A mark that this script's own children must not carry (see marked_pids).
unset ORCH_TESTBED

say() { printf 'testbed %s: %s\n' "$NAME" "$*" >&2; }
die() {
    say "$*"
    exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
nap() { sleep 0.1; }

check_name() {
    case $NAME in
    '' | *[!a-z0-9]*) die "the name must be 1 to 16 lower-case letters or digits: '$NAME'" ;;
    esac
    [ ${#NAME} -le 16 ] || die "the name must be 1 to 16 lower-case letters or digits: '$NAME'"
}

set_paths() {
    RUN_DIR=$RUN_BASE/$NAME
    BED=$RUN_DIR/bed
    PREFIX=orchtb-$NAME-
    BRIDGE_NS=${PREFIX}br
}

need_root() {
    [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
    command -v ip >/dev/null || die "needs ip (iproute2)"
    command -v nsenter >/dev/null && command -v unshare >/dev/null ||
        die "needs nsenter and unshare (util-linux)"
}

# One up or down at a time on the machine, on a lock that no down removes
# (as ip leaves /run/netns): a lock file of each bed, removed with it, could
# be held by two at once.
lock_bed() {
    mkdir -p "$RUN_BASE" || die "cannot make $RUN_BASE"
    exec 9<"$RUN_BASE" || die "cannot open $RUN_BASE"
    flock -w 120 9 || die "another up or down holds $RUN_BASE for 120 s"
}

# ---- the record -------------------------------------------------------------

# Sets H_K H_NAME H_NS H_ADDR H_PORT H_ROOT H_UTS H_ROLE from HOST (tbnodeK,
# K, client or bridge); false when the bed has no such host.
host_of() {
    local want=$1 line
    case $want in
    tbnode[0-9]*) want=${want#tbnode} ;;
    esac
    [ -r "$BED" ] || return 1
    line=$(awk -v w="$want" '$1 == "host" && ($2 == w || $3 == w) { print; exit }' "$BED")
    [ -n "$line" ] || return 1
    # shellcheck disable=SC2034  # read by the callers
    read -r _ H_K H_NAME H_NS H_ADDR H_PORT H_ROOT H_UTS H_ROLE <<<"$line"
}

need_bed() {
    [ -r "$BED" ] || die "no bed (no $BED)"
    [ "$(bed_get state)" = up ] || die "the bed is not up (state $(bed_get state))"
}

need_host() {
    host_of "$1" || die "no host '$1' in the bed"
    [ "$H_K" != bridge ] || die "'$1' is not a host"
}

# ---- processes --------------------------------------------------------------

# The inode of a namespace file ("" when it is not one).
ns_inode() { stat -L -c %i "$1" 2>/dev/null; }

# Whether PID runs (not a zombie) in the network namespace of the file NSF.
runs_in() {
    local pid=$1 nsf=$2 st link
    [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
    st=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ] || return 1
    link=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || return 1
    [ "$link" = "net:[$(ns_inode "$nsf")]" ]
}

# The pid of the node's daemon WHAT when it runs, else "".
daemon_pid() {
    local pid
    pid=$(cat "$H_ROOT/bed/$1.pid" 2>/dev/null) || return 0
    if runs_in "$pid" "/run/netns/$H_NS"; then echo "$pid"; fi
}

# SIGKILL to the processes that COMMAND... lists, until it lists none
# (bounded); those left are told as the processes of WHAT.
kill_listed() {
    local what=$1 i pids
    shift
    for ((i = 0; i < WAIT_KILL; i++)); do
        pids=$("$@")
        [ -n "$pids" ] || return 0
        # shellcheck disable=SC2086  # a list of numbers
        kill -9 $pids 2>/dev/null
        nap
    done
    say "processes of $what still there: $pids"
    return 1
}

# The processes of the netns NS...
netns_pids() {
    local ns
    for ns in "$@"; do
        [ ! -e "/run/netns/$ns" ] || ip netns pids "$ns" 2>/dev/null
    done
}

# SIGKILL to every process of the netns NS... until none is left (bounded).
kill_netns() { kill_listed "$*" netns_pids "$@"; }

# Every process but this one and its ancestors whose environment holds
# ORCH_TESTBED=NAME: one on its way into a namespace when up was stopped.
marked_pids() {
    local self=" $$ " p=$$
    while [ "$p" -gt 1 ] 2>/dev/null; do
        p=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null) || break
        [ -n "$p" ] || break
        self="$self$p "
    done
    grep -lzx "ORCH_TESTBED=$NAME" /proc/[0-9]*/environ 2>/dev/null |
        sed 's|^/proc/||; s|/environ$||' | while read -r p; do
        case $self in *" $p "*) ;; *) echo "$p" ;; esac
    done
}

kill_marked() { kill_listed "the bed" marked_pids; }

# Runs COMMAND... in host H_*'s namespaces with the node's environment.
in_host() {
    local envs=(ORCH_TESTBED="$NAME")
    if [ "$H_ROOT" != - ]; then
        envs+=(ORCH_ROOT="$H_ROOT" PATH="$H_ROOT/usr/cluster/bin:$BASE_PATH")
        local store
        store=$(bed_get store)
        [ -z "$store" ] || envs+=(ORCH_STORE="$store")
    fi
    nsenter --net="/run/netns/$H_NS" --uts="$H_UTS" -- env "${envs[@]}" "$@"
}

# Starts the node's daemon WHAT (etcd or orchd) in its namespaces, detached,
# with a clean environment, and waits for its pid file.
spawn() {
    local what=$1
    shift
    local pidf=$H_ROOT/bed/$what.pid log=$H_ROOT/bed/$what.log
    local envs=(PATH="$H_ROOT/usr/cluster/bin:$BASE_PATH" HOME="$H_ROOT" ORCH_TESTBED="$NAME")
    if [ "$what" = orchd ]; then
        envs+=(ORCH_ROOT="$H_ROOT" ORCH_STORE="$(bed_get store)")
    else
        # etcd takes ETCD_* variables for flags; a few cores are plenty.
        envs+=(GOMAXPROCS=2)
    fi
    rm -f "$pidf"
    printf '==== %s started %s\n' "$what" "$(date '+%F %T')" >>"$log"
    # The mark in the environment from the first fork on, so that a down
    # that runs while this is on its way finds it.
    env ORCH_TESTBED="$NAME" setsid -f \
        nsenter --net="/run/netns/$H_NS" --uts="$H_UTS" -- env -i "${envs[@]}" \
        /bin/bash -c "$BED_EXEC" "$pidf" "$@" </dev/null >>"$log" 2>&1 9>&-
    wait_pidfile "$pidf" && return 0
    say "$what of $H_NAME did not start"
    return 1
}

start_etcd() {
    local init="" k hb el timing
    timing=$(bed_get etcd_timing)
    hb=${timing%%:*}
    el=${timing##*:}
    for k in $(node_numbers); do
        [ "$k" -le "$(bed_get members)" ] || continue
        init="$init${init:+,}tbnode$k=http://$SUBNET.$k:$ETCD_PEER_PORT"
    done
    spawn etcd /usr/bin/etcd --name="$H_NAME" --data-dir="$H_ROOT/bed/etcd" \
        --listen-client-urls="http://$H_ADDR:$ETCD_CLIENT_PORT" \
        --advertise-client-urls="http://$H_ADDR:$ETCD_CLIENT_PORT" \
        --listen-peer-urls="http://$H_ADDR:$ETCD_PEER_PORT" \
        --initial-advertise-peer-urls="http://$H_ADDR:$ETCD_PEER_PORT" \
        --initial-cluster="$init" --initial-cluster-token="$PREFIX$(bed_get cluster)" \
        --initial-cluster-state=new --heartbeat-interval="$hb" --election-timeout="$el" \
        --pre-vote=true --logger=zap --log-level=warn
}

start_orchd() { spawn orchd "$H_ROOT/usr/cluster/bin/orchd"; }

start_daemon() {
    local what=$1
    if [ -n "$(daemon_pid "$what")" ]; then
        say "$what of $H_NAME runs already"
        return 0
    fi
    case $what in
    etcd)
        [ "$H_ROLE" = member ] || die "$H_NAME has no etcd member"
        start_etcd
        ;;
    orchd)
        [ "$(bed_get mode)" != net-only ] || die "a bed made with --net-only has no cluster"
        start_orchd
        ;;
    *) die "start etcd or orchd, not '$what'" ;;
    esac
}

# ---- etcd and the cluster ---------------------------------------------------

etcd_endpoints() {
    local k eps=""
    for k in $(node_numbers); do
        [ "$k" -le "$(bed_get members)" ] || continue
        eps="$eps${eps:+,}$SUBNET.$k:$ETCD_CLIENT_PORT"
    done
    echo "$eps"
}

etcdctl_in() {
    ETCDCTL_API=3 in_host timeout 10 etcdctl --endpoints="$(etcd_endpoints)" \
        --dial-timeout=1s --command-timeout=2s "$@"
}

wait_etcd() {
    local i
    host_of client
    for ((i = 0; i < WAIT_ETCD; i++)); do
        etcdctl_in endpoint health >/dev/null 2>&1 && return 0
        nap
    done
    etcdctl_in endpoint health >&2
    say "etcd not healthy within $((WAIT_ETCD / 10)) s"
    return 1
}

# orchadm on node K; false (with its output) when it fails.
adm_on() {
    local k=$1 out
    shift
    host_of "$k"
    out=$(in_host timeout 30 "$H_ROOT/usr/cluster/bin/orchadm" "$@" 2>&1) && return 0
    say "orchadm $* on $H_NAME failed: $out"
    return 1
}

# The nodes that `orchadm status` on the first node lists in the cluster.
in_cluster() {
    host_of "$(node_numbers | head -n 1)"
    in_host timeout 10 "$H_ROOT/usr/cluster/bin/orchadm" status 2>/dev/null |
        awk '$1 == "Node" && $3 == "in" && $4 == "cluster" { print $2 }'
}

wait_members() {
    local i k want have
    want=$(bed_get nodes)
    for ((i = 0; i < WAIT_MEMBERS; i++)); do
        for k in $(node_numbers); do
            host_of "$k"
            [ -n "$(daemon_pid orchd)" ] || {
                say "orchd of $H_NAME ended"
                return 1
            }
        done
        have=$(in_cluster | wc -l)
        [ "$have" -eq "$want" ] && return 0
        nap
    done
    say "only $have of $want nodes in the cluster within $((WAIT_MEMBERS / 10)) s"
    return 1
}

# ---- up ---------------------------------------------------------------------

make_root() {
    local root=$1 bin=$2 f progs=()
    mkdir -p "$root/usr/cluster/bin" "$root/var/cluster/orch/rt" "$root/var/run/orch" \
        "$root/tmp" "$root/bed" || return 1
    chmod 01777 "$root/tmp"
    for f in "$bin"/*; do
        if [ -f "$f" ] && [ -x "$f" ]; then progs+=("$f"); fi
    done
    [ ${#progs[@]} -eq 0 ] || ln -sf "${progs[@]}" "$root/usr/cluster/bin/"
}

# A host's namespaces: its netns, its UTS namespace with its host name, and
# its veth to the bridge port PORT with ADDRESS.
make_host() {
    local ns=$1 uts=$2 hn=$3 port=$4 addr=$5
    ip netns add "$ns" || return 1
    touch "$uts" && unshare --uts="$uts" hostname "$hn" || return 1
    # Only loopback keeps IPv6; the link gets none, so it sends no router
    # or neighbour solicitations either.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 || return 1
    ip -n "$BRIDGE_NS" link add "$port" type veth peer name eth0 netns "$ns" || return 1
    ip -n "$BRIDGE_NS" link set "$port" master br0 up || return 1
    ip -n "$ns" link set lo up || return 1
    ip -n "$ns" addr add "$addr/24" dev eth0 || return 1
    ip -n "$ns" link set eth0 up
}

up_failed() {
    trap - ERR INT TERM HUP
    local log
    # The logs go with the bed: their ends first.
    for log in $(awk '$1 == "host" && $7 != "-" { print $7 }' "$BED" 2>/dev/null | sed 's|$|/bed/*.log|'); do
        [ -s "$log" ] || continue
        echo "---- $log" >&2
        tail -n 20 "$log" >&2
    done
    say "up failed after $(since "$T0") s; taking down what it made"
    do_down 0 >/dev/null 2>&1
    exit 1
}

cmd_up() {
    local n="" dir="" bin="" cluster=tb members="" ttl="" timing=100:1000 mode=full
    while [ $# -gt 0 ]; do
        case $1 in
        --dir) dir=${2:?--dir needs a directory}; shift ;;
        --bin) bin=${2:?--bin needs a directory}; shift ;;
        --cluster) cluster=${2:?--cluster needs a name}; shift ;;
        --members) members=${2:?--members needs a number}; shift ;;
        --lease-ttl) ttl=${2:?--lease-ttl needs seconds}; shift ;;
        --etcd-timing) timing=${2:?--etcd-timing needs HB:ELECTION}; shift ;;
        --store-only) mode="store-only" ;;
        --net-only) mode="net-only" ;;
        -*) die "up: unknown option $1" ;;
        *)
            [ -z "$n" ] || die "up: one number of nodes"
            n=$1
            ;;
        esac
        shift
    done
    case $n in '' | *[!0-9]*) die "up: how many nodes (1 to 99)?" ;; esac
    [ "$n" -ge 1 ] && [ "$n" -le 99 ] || die "up: 1 to 99 nodes"
    [ -n "$members" ] || members=$((n < 3 ? n : 3))
    case $members in '' | *[!0-9]*) die "--members: a number" ;; esac
    [ "$members" -ge 1 ] && [ "$members" -le "$n" ] || die "--members: 1 to $n"
    case $timing in [0-9]*:[0-9]*) ;; *) die "--etcd-timing: HEARTBEAT_MS:ELECTION_MS" ;; esac
    case $cluster in '' | *[!A-Za-z0-9_.-]*) die "--cluster: letters, digits, _ . -" ;; esac
    [ -n "$dir" ] || dir=$REPO/build/testbed/$NAME
    [ -n "$bin" ] || bin=$REPO/build/bin
    mkdir -p "$(dirname "$dir")" || die "cannot make the parent of $dir"
    dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")
    if [ "$mode" != net-only ]; then
        bin=$(cd "$bin" 2>/dev/null && pwd) || die "no program directory $bin (build first)"
        for f in orchd orchadm wardctl; do
            [ -x "$bin/$f" ] || die "no $bin/$f (build first)"
        done
        [ -x /usr/bin/etcd ] && command -v etcdctl >/dev/null ||
            die "needs etcd and etcdctl (etcd-server, etcd-client)"
    fi
    case $ttl in '' | [0-9]*) ;; *) die "--lease-ttl: seconds" ;; esac

    T0=$(now)
    lock_bed
    if [ -e "$BED" ] || [ -n "$(ip netns list | awk -v p="$PREFIX" 'index($1, p) == 1')" ]; then
        say "a bed of this name is there; taking it down first"
        do_down 0 || die "could not take the old bed down"
    fi
    trap up_failed ERR
    trap 'say interrupted; up_failed' INT TERM HUP
    set -E

    local dir_made=0
    [ -d "$dir" ] || dir_made=1
    mkdir -p "$RUN_DIR/uts" "$dir"
    # The whole bed is written down before any of it is made, so that a
    # down after an interruption finds all of it.
    local eps="" k
    for ((k = 1; k <= members; k++)); do eps="$eps${eps:+,}$SUBNET.$k:$ETCD_CLIENT_PORT"; done
    {
        echo "name=$NAME"
        echo "state=making"
        echo "mode=$mode"
        echo "dir=$dir"
        echo "dir_made=$dir_made"
        echo "bin=$bin"
        echo "nodes=$n"
        echo "members=$members"
        echo "cluster=$cluster"
        echo "etcd_timing=$timing"
        [ "$mode" = net-only ] || echo "store=etcd://$eps/$cluster"
        echo "host bridge - $BRIDGE_NS - - - - -"
        for ((k = 1; k <= n; k++)); do
            echo "host $k tbnode$k ${PREFIX}n$k $SUBNET.$k n$k $dir/tbnode$k $RUN_DIR/uts/tbnode$k" \
                "$([ "$k" -le "$members" ] && echo member || echo -)"
        done
        echo "host client tbclient ${PREFIX}client $CLIENT_ADDR cl - $RUN_DIR/uts/tbclient -"
    } >"$BED.new"
    mv "$BED.new" "$BED"

    ip netns add "$BRIDGE_NS"
    ip netns exec "$BRIDGE_NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
        net.ipv6.conf.default.disable_ipv6=1
    ip -n "$BRIDGE_NS" link set lo up
    ip -n "$BRIDGE_NS" link add br0 type bridge
    ip -n "$BRIDGE_NS" link set br0 up
    for k in $(node_numbers) client; do
        host_of "$k"
        make_host "$H_NS" "$H_UTS" "$H_NAME" "$H_PORT" "$H_ADDR"
        [ "$H_ROOT" = - ] || make_root "$H_ROOT" "$bin"
    done
    local t_net
    t_net=$(since "$T0")

    if [ "$mode" != net-only ]; then
        for ((k = 1; k <= members; k++)); do
            host_of "$k"
            start_etcd
        done
        wait_etcd
        adm_on 1 init -c "$cluster" --store "$(bed_get store)"
        [ -z "$ttl" ] || adm_on 1 cluster set -p "Node_lease_ttl=$ttl"
        for ((k = 2; k <= n; k++)); do
            adm_on "$k" node add "tbnode$k" --store "$(bed_get store)"
        done
        if [ "$mode" = full ]; then
            for ((k = 1; k <= n; k++)); do
                host_of "$k"
                start_orchd
            done
            wait_members
        fi
    fi
    sed -i 's/^state=making$/state=up/' "$BED"
    trap - ERR INT TERM HUP
    say "up: $n nodes ($members etcd members, $mode) in $(since "$T0") s" \
        "(namespaces $t_net s); record $BED"
}

# ---- down -------------------------------------------------------------------

# KEEP_FILES: 1 keeps the node directories.
do_down() {
    local keep=$1 nss ns uts root ok=0
    nss=$( (
        awk '$1 == "host" { print $4 }' "$BED" 2>/dev/null
        ip netns list 2>/dev/null | awk -v p="$PREFIX" 'index($1, p) == 1 { print $1 }'
    ) | sort -u)
    # shellcheck disable=SC2086  # names without blanks
    kill_netns $nss || ok=1
    kill_marked || ok=1
    for ns in $nss; do
        [ -e "/run/netns/$ns" ] || continue
        ip netns del "$ns" || ok=1
    done
    for uts in "$RUN_DIR"/uts/*; do
        [ -e "$uts" ] || continue
        umount "$uts" 2>/dev/null
        rm -f "$uts" || ok=1
    done
    if [ "$keep" -eq 0 ] && [ -r "$BED" ]; then
        for root in $(awk '$1 == "host" && $7 != "-" { print $7 }' "$BED"); do
            case $root in /?*/tbnode[0-9]*) rm -rf "$root" || ok=1 ;; esac
        done
        [ "$(bed_get dir_made)" != 1 ] || rmdir "$(bed_get dir)" 2>/dev/null
    fi
    [ "$ok" -ne 0 ] || rm -rf "$RUN_DIR"
    return "$ok"
}

cmd_down() {
    local keep=0
    [ "${1:-}" != --keep-files ] || keep=1
    local t0
    t0=$(now)
    lock_bed
    if [ ! -e "$BED" ] && [ ! -d "$RUN_DIR" ] &&
        [ -z "$(ip netns list | awk -v p="$PREFIX" 'index($1, p) == 1')" ] &&
        [ -z "$(marked_pids)" ]; then
        say "no bed"
        return 0
    fi
    do_down "$keep" || die "down left something behind (see above)"
    say "down in $(since "$t0") s"
}

# ---- faults -----------------------------------------------------------------

cmd_power_off() {
    need_host "$1"
    [ "$H_ROOT" != - ] || die "power-off: a node, not the client"
    echo off >"$H_ROOT/bed/power"
    ip -n "$BRIDGE_NS" link set "$H_PORT" down
    ip -n "$H_NS" link set eth0 down
    kill_netns "$H_NS" || die "power-off: processes of $H_NAME are left"
    ip -n "$H_NS" addr flush dev eth0
    ip -n "$H_NS" neigh flush all 2>/dev/null
    say "$H_NAME powered off"
}

cmd_power_on() {
    need_host "$1"
    [ "$H_ROOT" != - ] || die "power-on: a node, not the client"
    if [ -n "$(ip netns pids "$H_NS")" ]; then
        die "power-on: $H_NAME is not off (processes run in it)"
    fi
    rm -rf "$H_ROOT/var/run"
    mkdir -p "$H_ROOT/var/run/orch"
    ip -n "$H_NS" addr flush dev eth0
    ip -n "$H_NS" addr add "$H_ADDR/24" dev eth0
    ip -n "$H_NS" link set eth0 up
    ip -n "$BRIDGE_NS" link set "$H_PORT" up
    rm -f "$H_ROOT/bed/power"
    [ "$H_ROLE" != member ] || [ "$(bed_get mode)" = net-only ] || start_etcd ||
        die "power-on: etcd of $H_NAME did not start"
    [ "$(bed_get mode)" != full ] || start_orchd || die "power-on: orchd of $H_NAME did not start"
    say "$H_NAME powered on"
}

# The bridge ports that carry the frames of the host whose port is PORT:
# the port itself, and the wirefilter's tap while its link is slow (named
# whether there is one or not, so that a partition holds across slow and
# fast).
host_ports() { printf '{ "%s", "vb-%s" }' "$1" "$1"; }

cmd_partition() {
    need_host "$1"
    local port=$H_PORT name=$H_NAME rules="" p mine
    mine=$(host_ports "$port")
    shift
    if [ $# -eq 0 ]; then
        rules="iifname $mine drop; oifname $mine drop;"
    fi
    for p in "$@"; do
        need_host "$p"
        [ "$H_PORT" != "$port" ] || die "partition: $name from itself"
        rules="$rules iifname $mine oifname $(host_ports "$H_PORT") drop;"
        rules="$rules iifname $(host_ports "$H_PORT") oifname $mine drop;"
    done
    # Added and replaced in one transaction, so that no frame passes
    # between the old rules and the new.
    ip netns exec "$BRIDGE_NS" nft -f - <<EOF || die "partition: nft failed"
table bridge part_$port
delete table bridge part_$port
table bridge part_$port {
    chain drops {
        type filter hook forward priority 0; policy accept;
        $rules
    }
}
EOF
    say "$name partitioned${1:+ from $*}"
}

cmd_heal() {
    local t k
    if [ $# -gt 0 ]; then
        need_host "$1"
        t=part_$H_PORT
        ip netns exec "$BRIDGE_NS" nft delete table bridge "$t" 2>/dev/null
        slow_off || die "heal: the slow link of $H_NAME is left"
        say "$H_NAME healed"
        return 0
    fi
    for t in $(ip netns exec "$BRIDGE_NS" nft list tables bridge | awk '$3 ~ /^part_/ { print $3 }'); do
        ip netns exec "$BRIDGE_NS" nft delete table bridge "$t"
    done
    for k in $(node_numbers) client; do
        host_of "$k"
        slow_off || die "heal: the slow link of $H_NAME is left"
    done
    say "every partition and slow link healed"
}

# ---- slow links -------------------------------------------------------------

# The parts of host H_*'s slow link in the bridge namespace: a bridge of its
# own for its port, the vde_switch's tap on it, the wirefilter's tap on br0
# (see host_ports), and the directory of their sockets and logs.
slow_names() {
    S_BR=sb-$H_PORT
    S_SWTAP=va-$H_PORT
    S_WFTAP=vb-$H_PORT
    S_DIR=$RUN_DIR/slow/$H_PORT
}

has_link() { ip -n "$BRIDGE_NS" link show "$1" >/dev/null 2>&1; }

# The processes of the bridge namespace that carry host H_*'s slow link:
# those whose command line names its directory.  Found so rather than by
# pid files, which a slow that was interrupted may not have written.
slow_pids() {
    local p
    for p in $(ip netns pids "$BRIDGE_NS" 2>/dev/null); do
        if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -- "$S_DIR/"; then
            echo "$p"
        fi
    done
}

# COMMAND... in the bridge namespace with the bed's mark, its output
# appended to LOG, holding none of this script's descriptors beyond the
# standard three (a test's pipe held by a daemon would never end).
in_bridge() {
    local log=$1
    shift
    # shellcheck disable=SC2016  # for the inner shell
    env ORCH_TESTBED="$NAME" nsenter --net="/run/netns/$BRIDGE_NS" -- /bin/bash -c \
        'for f in /proc/self/fd/*; do
            n=${f##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"
        done
        exec "$@"' - "$@" </dev/null >>"$log" 2>&1
}

# Waits (bounded) for the link or socket WHAT that COMMAND... tells of.
wait_for() {
    local what=$1 i
    shift
    for ((i = 0; i < WAIT_PIDFILE; i++)); do
        "$@" && return 0
        nap
    done
    say "no $what within $((WAIT_PIDFILE / 10)) s"
    return 1
}

# Host H_*'s plain link back; true when nothing of its slow link is left.
# Each step is skipped when done already, so that it also ends a slow that
# was interrupted on its way.
slow_off() {
    slow_names
    local i pids l
    [ -d "$S_DIR" ] || has_link "$S_BR" || has_link "$S_WFTAP" || return 0
    # A link that turns fast still delivers what it carries: the frames in
    # the wirefilter's queues, dropped, would leave TCP waiting out a
    # retransmission timer sized for the slow round trip (a second or
    # more), long enough to cost etcd its leader or a node its fence.  So
    # new frames pass at once (behind the queued ones, in order) and the
    # queues are let run empty, within the longest delay; then the port
    # goes back on the bridge and the processes go, their taps with them.
    slow_drain
    ! has_link "$S_WFTAP" || ip -n "$BRIDGE_NS" link set "$H_PORT" master br0 || return 1
    for ((i = 0; i < WAIT_KILL; i++)); do
        pids=$(slow_pids)
        [ -n "$pids" ] || break
        # shellcheck disable=SC2086  # a list of numbers
        kill -9 $pids 2>/dev/null
        nap
    done
    if [ -n "$(slow_pids)" ]; then
        say "the slow link's processes of $H_NAME are still there: $(slow_pids)"
        return 1
    fi
    for l in "$S_SWTAP" "$S_WFTAP"; do
        ! has_link "$l" || ip -n "$BRIDGE_NS" link del "$l" || return 1
    done
    ip -n "$BRIDGE_NS" link set "$H_PORT" master br0 || return 1
    ! has_link "$S_BR" || ip -n "$BRIDGE_NS" link del "$S_BR" || return 1
    rm -rf "$S_DIR"
}

# The wirefilter's management socket, asked COMMAND; its answer on stdout.
wf_ask() {
    [ -S "$S_DIR/mgmt" ] || return 1
    ip netns exec "$BRIDGE_NS" timeout 2 unixcmd -s "$S_DIR/mgmt" -f /etc/vde2/vdecmd "$@" 2>/dev/null
    return 0
}

slow_drain() {
    local i
    [ -n "$(slow_pids)" ] || return 0
    wf_ask delay 0 >/dev/null || return 0
    wf_ask loss 0 >/dev/null
    for ((i = 0; i < WAIT_DRAIN; i++)); do
        wf_ask showinfo | grep -aq 'Waiting packets in delay queues 0$' && return 0
        nap
    done
    say "the slow link of $H_NAME still held frames after $((WAIT_DRAIN / 10)) s; they are dropped"
}

cmd_slow() {
    need_host "$1"
    local delay=${2:-} jitter=${3:-} loss=${4:-0} spec l
    case $delay in '' | *[!0-9]*) die "slow: DELAY_MS, a whole number of milliseconds" ;; esac
    case $jitter in '' | *[!0-9]*) die "slow: JITTER_MS, a whole number of milliseconds" ;; esac
    [ "$jitter" -le "$delay" ] || die "slow: the jitter ($jitter ms) exceeds the delay ($delay ms)"
    case $loss in
    '' | *[!0-9.]* | *.*.* | . ) die "slow: LOSS_PERCENT, a number from 0 to 100" ;;
    esac
    awk -v l="$loss" 'BEGIN { exit !(l <= 100) }' || die "slow: LOSS_PERCENT, a number from 0 to 100"
    for l in vde_switch wirefilter; do
        command -v "$l" >/dev/null || die "needs $l (vde2)"
    done
    slow_off || die "slow: the earlier slow link of $H_NAME is left"
    spec=$delay
    [ "$jitter" -eq 0 ] || spec="$delay+${jitter}U"
    local wf=(wirefilter --daemon --pidfile "$S_DIR/wirefilter.pid"
        -v "$S_DIR/switch:tap://$S_WFTAP" -d "$spec" -M "$S_DIR/mgmt")
    awk -v l="$loss" 'BEGIN { exit !(l > 0) }' && wf+=(-l "$loss")
    mkdir -p "$S_DIR" || die "slow: cannot make $S_DIR"
    echo "$delay $jitter $loss" >"$S_DIR/link"
    # A hub of two ports: no address to learn on a wire.
    if ! in_bridge "$S_DIR/vde_switch.log" vde_switch --daemon --hub --tap "$S_SWTAP" \
        --sock "$S_DIR/switch" --pidfile "$S_DIR/vde_switch.pid" ||
        ! wait_for "tap $S_SWTAP" has_link "$S_SWTAP" ||
        ! wait_for "socket $S_DIR/switch/ctl" test -S "$S_DIR/switch/ctl" ||
        ! in_bridge "$S_DIR/wirefilter.log" "${wf[@]}" ||
        ! wait_for "tap $S_WFTAP" has_link "$S_WFTAP" ||
        ! ip -n "$BRIDGE_NS" link add "$S_BR" type bridge ||
        ! ip -n "$BRIDGE_NS" link set "$S_SWTAP" master "$S_BR" up ||
        ! ip -n "$BRIDGE_NS" link set "$S_BR" up ||
        ! ip -n "$BRIDGE_NS" link set "$S_WFTAP" master br0 up ||
        ! ip -n "$BRIDGE_NS" link set "$H_PORT" master "$S_BR"; then
        tail -n 5 "$S_DIR"/*.log >&2 2>/dev/null
        slow_off
        die "slow: the slow link of $H_NAME could not be made (its plain link is back)"
    fi
    say "$H_NAME's link slow: $delay +- $jitter ms each way, $loss% lost"
}

cmd_fast() {
    need_host "$1"
    slow_off || die "fast: the slow link of $H_NAME is left"
    say "$H_NAME's link fast"
}

cmd_kill() {
    need_host "$1"
    local what=${2:?kill HOST etcd|orchd [SIGNAL]} sig=${3:-KILL} pid
    case $what in etcd | orchd) ;; *) die "kill etcd or orchd, not '$what'" ;; esac
    pid=$(daemon_pid "$what")
    [ -n "$pid" ] || die "$what of $H_NAME does not run"
    kill -s "$sig" "$pid"
}

# ---- status -----------------------------------------------------------------

cmd_status() {
    [ -r "$BED" ] || {
        echo "no bed $NAME"
        return 0
    }
    local k link pids etcd orchd part slow
    echo "bed $NAME: state $(bed_get state), $(bed_get nodes) nodes, mode $(bed_get mode)," \
        "dir $(bed_get dir)"
    echo "store $(bed_get store)"
    part=$(ip netns exec "$BRIDGE_NS" nft list tables bridge 2>/dev/null | awk '{ print $3 }')
    for k in $(node_numbers) client; do
        host_of "$k"
        link=$(ip -n "$BRIDGE_NS" -o link show "$H_PORT" 2>/dev/null | grep -o 'state [A-Z]*')
        pids=$(ip netns pids "$H_NS" 2>/dev/null | wc -l)
        etcd=- orchd=-
        if [ "$H_ROOT" != - ]; then
            [ "$H_ROLE" != member ] || etcd=$(daemon_pid etcd)
            orchd=$(daemon_pid orchd)
            [ ! -e "$H_ROOT/bed/power" ] || link="$link, powered off"
        fi
        case " $(echo "$part" | tr '\n' ' ') " in *" part_$H_PORT "*) link="$link, partitioned" ;; esac
        slow=$(cat "$RUN_DIR/slow/$H_PORT/link" 2>/dev/null)
        [ -z "$slow" ] || link="$link, slow $(echo "$slow" | awk '{ printf "%s+-%s ms %s%%", $1, $2, $3 }')"
        printf '%-9s %-13s %-14s link %-26s processes %-3s etcd %-8s orchd %s\n' \
            "$H_NAME" "$H_ADDR" "$H_NS" "${link#state }" "$pids" "${etcd:-down}" "${orchd:-down}"
    done
    if [ "$(bed_get mode)" != net-only ] && [ "$(bed_get state)" = up ]; then
        host_of client
        echo "etcd:"
        etcdctl_in endpoint status -w table 2>&1 | sed 's/^/  /'
        host_of "$(node_numbers | head -n 1)"
        echo "orchadm status on $H_NAME:"
        in_host timeout 10 "$H_ROOT/usr/cluster/bin/orchadm" status 2>&1 | sed 's/^/  /'
    fi
}

# ---- main -------------------------------------------------------------------

name_options "$@"
shift "$NAME_WORDS"
check_name
set_paths
verb=${1:-}
[ $# -eq 0 ] || shift
case $verb in
up)
    need_root
    cmd_up "$@"
    ;;
down)
    need_root
    cmd_down "$@"
    ;;
status)
    need_root
    cmd_status
    ;;
exec)
    need_root
    need_bed
    [ $# -ge 2 ] || die "exec HOST COMMAND [ARG]..."
    need_host "$1"
    shift
    in_host "$@"
    ;;
env)
    need_bed
    need_host "${1:?env HOST}"
    echo "ORCH_ROOT=$H_ROOT"
    echo "ORCH_STORE=$(bed_get store)"
    echo "NETNS=$H_NS"
    echo "UTS=$H_UTS"
    echo "ADDRESS=$H_ADDR"
    ;;
start)
    need_root
    need_bed
    [ $# -eq 2 ] || die "start HOST etcd|orchd"
    need_host "$1"
    [ "$H_ROOT" != - ] || die "start: a node, not the client"
    [ ! -e "$H_ROOT/bed/power" ] || die "start: $H_NAME is powered off"
    start_daemon "$2"
    ;;
kill)
    need_root
    need_bed
    cmd_kill "$@"
    ;;
power-off)
    need_root
    need_bed
    cmd_power_off "${1:?power-off HOST}"
    ;;
power-on)
    need_root
    need_bed
    cmd_power_on "${1:?power-on HOST}"
    ;;
partition)
    need_root
    need_bed
    command -v nft >/dev/null || die "needs nft (nftables)"
    cmd_partition "${@:?partition HOST [PEER]...}"
    ;;
heal)
    need_root
    need_bed
    command -v nft >/dev/null || die "needs nft (nftables)"
    cmd_heal "$@"
    ;;
slow)
    need_root
    need_bed
    [ $# -ge 3 ] && [ $# -le 4 ] || die "slow HOST DELAY_MS JITTER_MS [LOSS_PERCENT]"
    cmd_slow "$@"
    ;;
fast)
    need_root
    need_bed
    [ $# -eq 1 ] || die "fast HOST"
    cmd_fast "$1"
    ;;
*)
    sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
