#!/bin/bash
# testbed-pacemaker.sh: Pacemaker with Corosync on the test bed, the peer
# that the node-loss benchmark compares orchd with.  Root only.
#
# The same namespaces, addresses, bridge and client as every bed
# (testbed.sh up N --net-only); on each node, in place of etcd and orchd,
# corosync (knet on the node's 10.77.0.K) and pacemakerd, both in the
# foreground.  Each node has a mount namespace of its own (held by a process
# of the bed's, ROOT/bed/mnt.pid) in which its state directories are bound
# from the node's directory:
#   /etc/corosync /var/lib/corosync /var/log/corosync /var/lib/pacemaker
#   /var/log/pacemaker /run/resource-agents /dev/shm
# and /run is a tmpfs of its own (so is /run/dirsrv: ns-slapd's pid and lock
# files are per machine; the instance's other files are shared);
# and /usr/lib/ocf/resource.d holds, beside the machine's own providers,
# the bench's "orvelbench" provider (and "orvel", with --agent).  Nothing is
# written to the machine's own directories of these names.  /run/orvel-ocf
# is the node's own directory ROOT/pcmk/orvel-ocf, which outlives a power
# cycle as a disk would: the state_dir of ocf:orvel:dirsrv on the bed (its
# default, /var/lib/orvel-ocf, is the machine's, which every node sees).
# The directory server's configuration and database are the ones every
# namespace sees, as on the bed of orchd.
#
# Usage (NAME as for testbed.sh, default "pk"):
#
#   testbed-pacemaker.sh [--name NAME] up N [--timing default|short] [--dir DIR] [--agent FILE]
#     N nodes, each with corosync and pacemakerd, all online with quorum.
#     default: Corosync's and Pacemaker's own timings.  short: the shortest
#     that their documentation allows (see totem_timing and properties).
#     --agent: FILE (a built ocf:orvel:dirsrv) is the provider orvel's
#     dirsrv on every node.
#   testbed-pacemaker.sh [--name NAME] group SERVER_ROOT
#     The group "pkgrp": ocf:heartbeat:IPaddr2 on 10.77.0.200/24 (eth0),
#     then ocf:orvelbench:slapd, which runs SERVER_ROOT/start-slapd, the
#     script that the agent's START runs; it is started, and this returns
#     when it runs.
#   testbed-pacemaker.sh [--name NAME] where [NODE]
#     The node where the group has started, as NODE (or the first node
#     that answers) sees it; nothing when it has not.
#   testbed-pacemaker.sh [--name NAME] wait-online
#     Waits (60 s at most) until node 1 sees every node online with quorum.
#   testbed-pacemaker.sh [--name NAME] exec NODE COMMAND [ARG]...
#     COMMAND in the node's namespaces (crm_mon, crm_resource, ...).
#   testbed-pacemaker.sh [--name NAME] power-on NODE
#     testbed.sh power-on, then the node's corosync and pacemakerd.
#   testbed-pacemaker.sh [--name NAME] down
#     Everything of the bed, also after an interrupted up.
# Every other verb (status, power-off, partition, heal) is testbed.sh's.
#
# There is no fencing device: stonith-enabled=false, which favours
# Pacemaker: a real cluster fences a lost node before it starts its
# resources elsewhere, which takes longer.
set -u

SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$SCRIPT_DIR")
# shellcheck source=scripts/lib/bed-record.sh
. "$SCRIPT_DIR/lib/bed-record.sh"
# shellcheck source=scripts/lib/bed-daemon.sh
. "$SCRIPT_DIR/lib/bed-daemon.sh"
NAME=${TESTBED_NAME:-pk}
RUN_BASE=/run/orchpk
BASE_PATH=/usr/sbin:/usr/bin:/sbin:/bin
OCF_DIR=/usr/lib/ocf/resource.d
AGENT_SRC=$REPO/bench/cluster/ocf/slapd
ADDR=10.77.0.200
# Bounds of the waits, in tenths of a second.
WAIT_PIDFILE=50
WAIT_ONLINE=600
WAIT_GROUP=600

say() { printf 'pacemaker bed %s: %s\n' "$NAME" "$*" >&2; }
UPPING=0
die() {
    say "$*"
    [ "$UPPING" -eq 0 ] || up_failed
    exit 1
}
nap() { sleep 0.1; }

tb() { bash "$SCRIPT_DIR/testbed.sh" --name "$NAME" "$@"; }

set_paths() {
    RUN_DIR=$RUN_BASE/$NAME
    BED=/run/orchtb/$NAME/bed
}

# Sets H_NAME H_NS H_ADDR H_ROOT H_UTS from NODE (tbnodeK or K).
node_of() {
    local want=${1#tbnode} line
    line=$(awk -v w="$want" '$1 == "host" && $2 == w && $2 ~ /^[0-9]+$/ { print; exit }' "$BED" 2>/dev/null)
    [ -n "$line" ] || return 1
    read -r _ _ H_NAME H_NS H_ADDR _ H_ROOT H_UTS _ <<<"$line"
}

# The pid of the process that holds node H_*'s mount namespace
# (ROOT/bed/mnt.pid, a process of the bed's) while it lives.
holder_pid() {
    local p
    p=$(cat "$H_ROOT/bed/mnt.pid" 2>/dev/null)
    [ -n "$p" ] && grep -qzx "ORCH_TESTBED=$NAME" "/proc/$p/environ" 2>/dev/null && echo "$p"
}

# Sets H_MNT to node H_*'s mount namespace.
node_mnt() {
    local p
    p=$(holder_pid) || {
        say "no mount namespace for $H_NAME"
        return 1
    }
    H_MNT=/proc/$p/ns/mnt
}

# Runs COMMAND... in the node's mount, network and UTS namespaces.
in_node() {
    node_mnt || return 1
    nsenter --mount="$H_MNT" --net="/run/netns/$H_NS" --uts="$H_UTS" -- \
        env -i PATH="$BASE_PATH" ORCH_TESTBED="$NAME" LC_ALL=C "$@"
}

# ---- the node's state -------------------------------------------------------

# Corosync's timings.  The defaults are corosync.conf(5)'s: token 3000 ms,
# plus token_coefficient 650 ms for each node beyond two, consensus 1.2 x
# token.  The shortest: corosync.conf(5) sets token_retransmit's minimum at
# 30 ms and asks that token / (token_retransmits_before_loss_const + 0.2)
# stay above it, so token > 30 x 4.2 = 126 ms with the default 4
# retransmits; token_coefficient can be 0, and consensus "must be" at least
# 1.2 x token.
totem_timing() {
    case $1 in
    default) ;;
    short)
        echo "	token: 130"
        echo "	token_coefficient: 0"
        echo "	consensus: 156"
        ;;
    esac
}

# In a subshell: node_of of each node must not change the caller's H_*.
write_corosync_conf() (
    conf=$1
    timing=$2
    {
        echo "totem {"
        echo "	version: 2"
        echo "	cluster_name: $NAME"
        echo "	transport: knet"
        echo "	crypto_cipher: none"
        echo "	crypto_hash: none"
        totem_timing "$timing"
        echo "}"
        echo "logging {"
        echo "	to_stderr: no"
        echo "	to_syslog: no"
        echo "	to_logfile: yes"
        echo "	logfile: /var/log/corosync/corosync.log"
        echo "	timestamp: hires"
        echo "}"
        echo "quorum {"
        echo "	provider: corosync_votequorum"
        echo "}"
        # Pacemaker's daemons that run as hacluster talk to corosync too.
        echo "uidgid {"
        echo "	uid: hacluster"
        echo "	gid: haclient"
        echo "}"
        echo "nodelist {"
        for k in $(node_numbers); do
            node_of "$k"
            echo "	node {"
            echo "		name: $H_NAME"
            echo "		nodeid: $k"
            echo "		ring0_addr: $H_ADDR"
            echo "	}"
        done
        echo "}"
    } >"$conf"
)

# A new node's first configuration: no fencing device, so no fencing; and
# dc-deadtime, the wait for a DC at start-up, at 2 s rather than 20: the
# nodes start together, and a node that comes back finds its peers' DC at
# once either way.  A node that has one (after a power cycle) keeps it.
# pacemaker-based takes a file without its digest (.sig) and writes both
# from then on.
seed_cib() {
    local d=$1
    [ ! -e "$d/cib.xml" ] || return 0
    cat >"$d/cib.xml" <<'EOF'
<cib crm_feature_set="3.0.0" validate-with="pacemaker-3.0" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="cib-bootstrap-options-stonith-enabled" name="stonith-enabled" value="false"/>
        <nvpair id="cib-bootstrap-options-dc-deadtime" name="dc-deadtime" value="2s"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources/>
    <constraints/>
  </configuration>
  <status/>
</cib>
EOF
    chown hacluster:haclient "$d/cib.xml" && chmod 0600 "$d/cib.xml"
}

# The node's directories below ROOT/pcmk and its mount namespace.
make_node_state() {
    local timing=$1 s=$H_ROOT/pcmk agent
    mkdir -p "$s"/{etc-corosync/uidgid.d,var-lib-corosync,var-log-corosync,run-ra,shm,orvel-ocf} \
        "$s"/var-lib-pacemaker/{cib,pengine,blackbox,cores,lrm} "$s/var-log-pacemaker/bundles" \
        "$s"/ocf/{heartbeat,pacemaker,orvelbench} "$H_ROOT/bed" || return 1
    chown -R hacluster:haclient "$s/var-lib-pacemaker" "$s/var-log-pacemaker" || return 1
    chmod 0750 "$s"/var-lib-pacemaker/*
    chmod 0770 "$s/var-log-pacemaker"
    chmod 01777 "$s/shm" "$s/run-ra"
    install -m 0755 "$AGENT_SRC" "$s/ocf/orvelbench/slapd" || return 1
    agent=""
    [ ! -f "$RUN_DIR/agent" ] || agent=$(cat "$RUN_DIR/agent")
    if [ -n "$agent" ]; then
        mkdir -p "$s/ocf/orvel" && install -m 0755 "$agent" "$s/ocf/orvel/dirsrv" || return 1
    fi
    write_corosync_conf "$s/etc-corosync/corosync.conf" "$timing" || return 1
    seed_cib "$s/var-lib-pacemaker/cib" || return 1
    # /run is the node's own, as on a machine of its own: corosync locks
    # /run/corosync.pid, one per node; and /run/dirsrv, where ns-slapd
    # keeps its pid and lock files, is not shared, or the lock of a server
    # still running on a node cut off would stop its successor from
    # starting, which separate machines would not see.
    # The mounts reach no other namespace (private propagation).  The
    # namespace is held by a process of its own, outside the node's network
    # namespace so that a power cut leaves it, and marked as the bed's so
    # that down ends it: a namespace bound to a file instead cannot be
    # relied on from a mount namespace other than the machine's first (a
    # test's, which has a /dev/log of its own), where Linux 6.18 refuses
    # the bind (EINVAL) now and then, and then again on every try.
    local pidf=$H_ROOT/bed/mnt.pid
    rm -f "$pidf"
    # shellcheck disable=SC2016  # for the inner shell
    env ORCH_TESTBED="$NAME" setsid -f unshare --mount --propagation private /bin/bash -euc '
        for f in /proc/self/fd/*; do
            n=${f##*/}
            if [ "$n" -gt 2 ]; then eval "exec $n>&-"; fi
        done
        s=$1 ocf=$2 pidf=$3
        for d in heartbeat pacemaker; do
            [ ! -d "$ocf/$d" ] || mount --rbind "$ocf/$d" "$s/ocf/$d"
        done
        mount --rbind "$s/ocf" "$ocf"
        mount --bind "$s/etc-corosync" /etc/corosync
        mount --bind "$s/var-lib-corosync" /var/lib/corosync
        mount --bind "$s/var-log-corosync" /var/log/corosync
        mount --bind "$s/var-lib-pacemaker" /var/lib/pacemaker
        mount --bind "$s/var-log-pacemaker" /var/log/pacemaker
        mount --bind "$s/shm" /dev/shm
        mount -t tmpfs -o mode=0755,size=64m pkrun /run
        mkdir -p /run/crm /run/lock /run/resource-agents /run/dirsrv /run/orvel-ocf
        chmod 01777 /run/lock
        chmod 0770 /run/dirsrv
        ! id dirsrv >/dev/null 2>&1 || chown dirsrv:dirsrv /run/dirsrv
        mount --bind "$s/run-ra" /run/resource-agents
        mount --bind "$s/orvel-ocf" /run/orvel-ocf
        echo $$ >"$pidf.new" && mv "$pidf.new" "$pidf"
        exec sleep infinity' sh "$s" "$OCF_DIR" "$pidf" </dev/null >>"$H_ROOT/bed/mnt.out" 2>&1 8<&- 9<&-
    wait_pidfile "$pidf" && return 0
    say "no mount namespace for $H_NAME"
    return 1
}

# Starts WHAT (corosync or pacemakerd) in the node's namespaces, detached,
# its pid in ROOT/bed/WHAT.pid, its output in ROOT/bed/WHAT.out.
spawn() {
    local what=$1 pidf=$H_ROOT/bed/$1.pid out=$H_ROOT/bed/$1.out
    shift
    rm -f "$pidf"
    node_mnt || return 1
    env ORCH_TESTBED="$NAME" setsid -f \
        nsenter --mount="$H_MNT" --net="/run/netns/$H_NS" --uts="$H_UTS" -- \
        env -i PATH="$BASE_PATH" ORCH_TESTBED="$NAME" LC_ALL=C "$@" \
        /bin/bash -c "$BED_EXEC" "$pidf" "$what" -f </dev/null >>"$out" 2>&1 9>&-
    wait_pidfile "$pidf" && return 0
    say "$what of $H_NAME did not start"
    return 1
}

start_node() {
    spawn corosync || return 1
    # pacemakerd gives up when corosync is not there yet.
    local i
    for ((i = 0; i < WAIT_PIDFILE; i++)); do
        in_node corosync-cfgtool -s >/dev/null 2>&1 && break
        nap
    done
    spawn pacemakerd PCMK_logfile=/var/log/pacemaker/pacemaker.log PCMK_logfacility=none
}

# Whether crm_mon on node K sees every node online and a DC.
all_online() {
    local out
    node_of "$1"
    out=$(in_node timeout 10 crm_mon -1 -r 2>/dev/null) || return 1
    echo "$out" | grep -q 'Current DC: tbnode.*partition with quorum' || return 1
    local want n
    want=$(bed_get nodes)
    n=$(echo "$out" | sed -n 's/^ *\* Online: \[ \(.*\) \]$/\1/p' | wc -w)
    [ "$n" -eq "$want" ]
}

wait_online() {
    local i
    for ((i = 0; i < WAIT_ONLINE; i++)); do
        all_online 1 && return 0
        nap
    done
    die "not every node online within $((WAIT_ONLINE / 10)) s"
}

# ---- verbs ------------------------------------------------------------------

cmd_down() {
    # testbed.sh kills every process of the namespaces, ours included, and
    # every process marked as the bed's: the holders of the nodes' mount
    # namespaces, which go with them.
    tb down || return 1
    rm -rf "$RUN_DIR"
}

up_failed() {
    trap - ERR INT TERM HUP
    UPPING=0
    local k
    for k in $(node_numbers); do
        node_of "$k"
        for f in "$H_ROOT"/bed/*.out "$H_ROOT"/pcmk/var-log-corosync/corosync.log \
            "$H_ROOT"/pcmk/var-log-pacemaker/pacemaker.log; do
            [ -s "$f" ] || continue
            echo "---- $f" >&2
            tail -n 15 "$f" >&2
        done
    done
    say "up failed; taking down what it made"
    cmd_down >/dev/null 2>&1
    exit 1
}

cmd_up() {
    local n="" timing=default dir="" agent="" k i
    while [ $# -gt 0 ]; do
        case $1 in
        --timing) timing=${2:?--timing default|short}; shift ;;
        --dir) dir=${2:?--dir needs a directory}; shift ;;
        --agent) agent=${2:?--agent needs a file}; shift ;;
        -*) die "up: unknown option $1" ;;
        *) n=$1 ;;
        esac
        shift
    done
    case $timing in default | short) ;; *) die "--timing default or short" ;; esac
    case $n in '' | *[!0-9]*) die "up: how many nodes?" ;; esac
    [ "$n" -ge 2 ] || die "up: 2 nodes at least"
    for p in corosync pacemakerd crm_mon cibadmin crm_attribute; do
        command -v "$p" >/dev/null || die "needs $p (make bench-cluster installs pacemaker, corosync, resource-agents)"
    done
    [ -x "$OCF_DIR/heartbeat/IPaddr2" ] || die "needs $OCF_DIR/heartbeat/IPaddr2 (resource-agents)"
    id hacluster >/dev/null 2>&1 || die "no user hacluster (pacemaker)"
    if [ -n "$agent" ]; then
        { [ -f "$agent" ] && [ -x "$agent" ]; } || die "--agent: no program $agent"
        agent=$(cd "$(dirname "$agent")" && pwd)/$(basename "$agent")
    fi

    [ ! -e "$RUN_DIR" ] || cmd_down || die "could not take the old bed down"
    [ -n "$dir" ] || dir=$REPO/build/testbed/$NAME
    trap up_failed ERR
    trap 'say interrupted; up_failed' INT TERM HUP
    set -E
    UPPING=1
    tb up "$n" --net-only --dir "$dir"
    mkdir -p "$RUN_DIR"
    [ -z "$agent" ] || echo "$agent" >"$RUN_DIR/agent"
    for k in $(node_numbers); do
        node_of "$k"
        make_node_state "$timing"
    done
    for k in $(node_numbers); do
        node_of "$k"
        start_node
    done
    wait_online || exit 1
    node_of 1
    properties "$timing"
    echo "$timing" >"$RUN_DIR/timing"
    trap - ERR INT TERM HUP
    UPPING=0
    say "up: $n nodes, corosync and pacemakerd on each, $timing timings;" \
        "stonith-enabled=false (no fencing device: favours Pacemaker, a real cluster fences first)"
}

prop() { in_node crm_attribute --type crm_config --name "$1" --update "$2" >/dev/null; }

# The cluster's properties: no fencing device, so no fencing.  At the short
# timings, cluster-recheck-interval at its least: Pacemaker's metadata
# (pacemaker-controld metadata) allows zero (off) or a whole number of
# seconds.  Node loss does not wait on it either way: the controller acts on
# corosync's membership at once.
properties() {
    prop stonith-enabled false
    [ "$1" = short ] || return 0
    prop cluster-recheck-interval 1s
}

# The operations of primitive $1: its monitor every $2 (within 20 s), its
# start and stop within $3.
operations() {
    cat <<EOF
    <operations>
      <op id="$1-mon" name="monitor" interval="$2" timeout="20s"/>
      <op id="$1-start" name="start" interval="0s" timeout="$3"/>
      <op id="$1-stop" name="stop" interval="0s" timeout="$3"/>
    </operations>
EOF
}

# Operations at the default timings are those that the agents' metadata
# advises (IPaddr2: monitor every 10 s, start and stop within 20 s); at the
# short ones the monitors run every second, the least that an interval in
# whole seconds allows.
cmd_group() {
    local root=${1:?group SERVER_ROOT} timing mon i
    [ -x "$root/start-slapd" ] || die "no $root/start-slapd"
    timing=$(cat "$RUN_DIR/timing" 2>/dev/null) || die "no bed"
    mon=10s
    [ "$timing" != short ] || mon=1s
    node_of 1
    in_node cibadmin --create -o resources --xml-text "<group id=\"pkgrp\">
  <primitive id=\"pkip\" class=\"ocf\" provider=\"heartbeat\" type=\"IPaddr2\">
    <instance_attributes id=\"pkip-ia\">
      <nvpair id=\"pkip-ip\" name=\"ip\" value=\"$ADDR\"/>
      <nvpair id=\"pkip-mask\" name=\"cidr_netmask\" value=\"24\"/>
      <nvpair id=\"pkip-nic\" name=\"nic\" value=\"eth0\"/>
    </instance_attributes>
$(operations pkip "$mon" 20s)
  </primitive>
  <primitive id=\"pkds\" class=\"ocf\" provider=\"orvelbench\" type=\"slapd\">
    <instance_attributes id=\"pkds-ia\">
      <nvpair id=\"pkds-root\" name=\"server_root\" value=\"$root\"/>
    </instance_attributes>
$(operations pkds "$mon" 60s)
  </primitive>
</group>" || die "cibadmin: the group was refused"
    for ((i = 0; i < WAIT_GROUP; i++)); do
        [ -n "$(group_node)" ] && return 0
        nap
    done
    in_node crm_mon -1 -r >&2
    die "the group did not start within $((WAIT_GROUP / 10)) s"
}

# The node where the group's last resource has started, as node K (default:
# the first that answers) sees it; "" when it has not.
group_node() {
    local k out
    for k in ${1:-$(node_numbers)}; do
        node_of "$k"
        [ ! -e "$H_ROOT/bed/power" ] || continue
        out=$(in_node timeout 5 crm_mon -1 -r 2>/dev/null) || continue
        echo "$out" | awk '$2 == "pkds" && $4 == "Started" { print $5; exit }'
        return 0
    done
}

# As a boot empties /run and /dev/shm: the node's mount namespace afresh.
cmd_power_on() {
    node_of "${1:?power-on NODE}" || die "no node $1"
    tb power-on "$H_NAME" || return 1
    # The old namespace goes with its holder.
    local p
    if p=$(holder_pid); then
        kill -9 "$p" 2>/dev/null
    fi
    rm -rf "$H_ROOT/pcmk/shm" "$H_ROOT/pcmk/run-ra"
    make_node_state "$(cat "$RUN_DIR/timing")" || die "power-on: no namespace for $H_NAME"
    start_node
}

lock() {
    mkdir -p "$RUN_BASE"
    exec 8<"$RUN_BASE"
    flock -w 300 8 || die "another up or down holds $RUN_BASE"
}

name_options "$@"
shift "$NAME_WORDS"
set_paths
[ "$(id -u)" -eq 0 ] || die "needs root"
verb=${1:-}
[ $# -eq 0 ] || shift
case $verb in
up) lock; cmd_up "$@" ;;
down) lock; cmd_down ;;
group) cmd_group "$@" ;;
where) group_node "$@" ;;
wait-online) wait_online ;;
exec)
    node_of "${1:?exec NODE COMMAND...}" || die "no node $1"
    shift
    in_node "$@"
    ;;
power-on) cmd_power_on "$@" ;;
status | power-off | partition | heal) tb "$verb" "$@" ;;
*)
    sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
