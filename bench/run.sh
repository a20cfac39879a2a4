#!/bin/sh
# Runs the benchmarks against a build tree:
#   sh bench/run.sh [BUILD] [NAME]...
# NAME selects benchmarks (default: all of BENCHES).  A benchmark is a
# function bench_NAME; add one and list it in BENCHES.
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in
/*) build_dir=$build ;;
*) build_dir="$top/$build" ;;
esac
bin="$build_dir/bin"

BENCHES="ward_restart method_latency probe_cost recovery hang giveover"

# Installs Debian packages that a comparison needs, only those missing.
# Benchmarks only: the test suite never depends on them.
need_packages() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    echo "installing:$missing"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q >/dev/null
    $SUDO apt-get install -y -q --no-install-recommends $missing >/dev/null
}

# wardctl's restart and action latency beside runit's runsv and s6-supervise.
bench_ward_restart() {
    need_packages runit s6 daemontools supervisor || echo "runit, s6, daemontools or supervisor could not be installed; compared without them"
    PATH="$PATH:/usr/bin:/usr/sbin:/sbin" "$bin/ward_restart" ${WARD_RESTART_ARGS:-}
}

# A node of its own below $1 (ORCH_ROOT): the programs installed there, a
# cluster of one and both resource types registered.  orchd is not started.
make_node() {
    node=$1
    mkdir -p "$node/tmp"
    chmod 1777 "$node/tmp"
    cmake --install "$build_dir" --prefix "$node" >/dev/null
    ORCH_ROOT=$node "$node/usr/cluster/bin/orchadm" init >/dev/null
    ORCH_ROOT=$node "$node/usr/cluster/bin/orchadm" type register \
        "$node/usr/cluster/lib/rt/hafoip/ZELT.LogicalHostname.json" \
        -b "$node/usr/cluster/lib/rt/hafoip" >/dev/null
    ORCH_ROOT=$node "$node/usr/cluster/bin/orchadm" type register \
        "$top/src/cmd/ha-services/orvel/ZELT.orvel.json" -b "$node/opt/ZELTorvel/bin" >/dev/null
}

# Groups g0 .. g$(($2 - 1)) in node $1, each of a logical host name and nine
# directory server resources (ds-G-0 .. ds-G-8) with server root $3.
fill_node() {
    node=$1
    i=0
    while [ "$i" -lt "$2" ]; do
        echo "$i"
        i=$((i + 1))
    done | xargs -I G sh -c '
        a="$1/usr/cluster/bin/orchadm"
        export ORCH_ROOT=$1
        "$a" group create gG >/dev/null &&
        "$a" resource create lh-G -g gG -t ZELT.LogicalHostname -x HostnameList=127.0.0.1 >/dev/null &&
        for r in 0 1 2 3 4 5 6 7 8; do
            "$a" resource create ds-G-$r -g gG -t ZELT.orvel -x "Confdir_list=$2" \
                -p Port_list=3389/tcp >/dev/null || exit 1
        done' sh "$node" "$3"
}

# VALIDATE and MONITOR_CHECK from fork to exit, on a store of 10 resources
# and on one of 1,000, beside a program that only loads libldap.
bench_method_latency() {
    tmp=$(mktemp -d /tmp/orchbench-methods-XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/srv"
    printf '#!/bin/sh\nexit 0\n' >"$tmp/srv/start-slapd"
    chmod 0755 "$tmp/srv/start-slapd"
    make_node "$tmp/n10"
    fill_node "$tmp/n10" 1 "$tmp/srv"
    make_node "$tmp/n1000"
    fill_node "$tmp/n1000" 100 "$tmp/srv"
    set --
    for n in 10 1000; do
        b="$tmp/n$n/opt/ZELTorvel/bin"
        args="-R ds-0-4 -T ZELT.orvel -G g0"
        set -- "$@" "VALIDATE, $n resources" "/usr/bin/env ORCH_ROOT=$tmp/n$n $b/orvel_validate $args" \
            "MONITOR_CHECK, $n resources" "/usr/bin/env ORCH_ROOT=$tmp/n$n $b/orvel_monitor_check $args"
    done
    "$bin/run_latency" -n "${METHOD_ROUNDS:-50}" "libldap only (env)" "/usr/bin/env $bin/ldap_only" "$@"
    rm -rf "$tmp"
    trap - EXIT
}

# ---- a node with a real 389 Directory Server under the agent

port_free() { [ -z "$(ss -Htan "sport = :$1")" ]; }

# The pids of processes run from the programs of node $1.
node_pids() {
    for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null || true)" in
            "$1"/*) echo "${p#/proc/}" ;;
        esac
    done
}

# The pid of the fault monitor in node $1, empty when none runs.
probe_pid() { node_pids "$1" | while read -r p; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = orvel_probe ] && echo "$p" && break
done; }

# Sets up below $ds_tmp: an instance orchbench-PID on a free port ($ds_port),
# a node ($ds_node) whose orchd runs, and the group bench-rg with a logical
# host name and the resource bench-ds (its properties: $@) online.
dirsrv_up() {
    ds_tmp=$(mktemp -d /tmp/orchbench-dirsrv-XXXXXX)
    ds_name=orchbench-$$
    ds_node=$ds_tmp/node
    trap dirsrv_down EXIT
    ds_port=13389
    while ! port_free "$ds_port" || ! port_free "$((ds_port + 247))"; do ds_port=$((ds_port + 1)); done
    sh "$top/scripts/demo-dirsrv.sh" create "$ds_name" "$ds_port" "$ds_tmp/srv" "$ds_tmp/state" || return 1
    make_node "$ds_node"
    a="$ds_node/usr/cluster/bin/orchadm"
    (export ORCH_ROOT=$ds_node && setsid "$ds_node/usr/cluster/bin/orchd" </dev/null >>"$ds_tmp/orchd.log" 2>&1 &)
    n=0
    while [ ! -S "$ds_node/var/run/orch/orchd.sock" ]; do
        n=$((n + 1))
        [ "$n" -lt 100 ] || { echo "orchd did not start; see $ds_tmp/orchd.log"; return 1; }
        sleep 0.1
    done
    export ORCH_ROOT=$ds_node
    "$a" group create bench-rg >/dev/null
    "$a" resource create bench-lh -g bench-rg -t ZELT.LogicalHostname -x HostnameList=127.0.0.1 >/dev/null
    args=""
    for p in "$@"; do args="$args -p $p"; done
    # shellcheck disable=SC2086
    "$a" resource create bench-ds -g bench-rg -t ZELT.orvel -x "Confdir_list=$ds_tmp/srv" \
        -p "Port_list=$ds_port/tcp" $args >/dev/null
    "$a" group online bench-rg >/dev/null || { echo "bench-rg did not come online"; return 1; }
    n=0
    while [ -z "$(probe_pid "$ds_node")" ]; do
        n=$((n + 1))
        [ "$n" -lt 300 ] || { echo "no fault monitor runs"; return 1; }
        sleep 0.1
    done
    unset ORCH_ROOT
}

dirsrv_down() {
    [ -n "${ds_tmp:-}" ] || return 0
    if [ -S "$ds_node/var/run/orch/orchd.sock" ]; then
        ORCH_ROOT=$ds_node timeout 120 "$ds_node/usr/cluster/bin/orchadm" group offline bench-rg >/dev/null 2>&1 || true
        ORCH_ROOT=$ds_node timeout 60 "$ds_node/usr/cluster/bin/orchd" -k >/dev/null 2>&1 || true
    fi
    for _ in 1 2 3 4 5; do
        pids=$(node_pids "$ds_node")
        [ -n "$pids" ] || break
        for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
        sleep 0.2
    done
    sh "$top/scripts/demo-dirsrv.sh" remove "$ds_name" "$ds_tmp/state" >/dev/null 2>&1 || true
    rm -rf "$ds_tmp"
    ds_tmp=
    trap - EXIT
}

# The fault monitor's CPU time per probe and its peak RSS, probing every
# second, beside ldapsearch forked per probe and a kept libldap connection.
bench_probe_cost() {
    need_packages 389-ds-base ldap-utils || true
    if [ "$(id -u)" -ne 0 ] || ! command -v dscreate >/dev/null 2>&1; then
        echo "not measured: a 389 Directory Server instance needs root and 389-ds-base"
        return 0
    fi
    if ! dirsrv_up Thorough_probe_interval=1; then
        echo "not measured: the server could not be set up under the agent"
        dirsrv_down
        return 0
    fi
    "$bin/probe_cost" -p "$(probe_pid "$ds_node")" -P "$ds_port" -n "${PROBE_ROUNDS:-60}"
    dirsrv_down
}

# Median, min, max and count of the numbers on standard input, and the
# median's ratio to $2 when given, in a row labelled $1.
row() {
    sort -n | awk -v label="$1" -v base="${2:-}" '
        { v[NR] = $1 }
        END {
            if (NR == 0) { printf "%-36s not measured\n", label; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%-36s %9.1f %9.1f %9.1f %5d", label, m, v[1], v[NR], NR
            if (base != "" && base > 0) printf " %7.2f", m / base
            printf "\n"
        }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# kill -9 of ns-slapd under the agent until cn=monitor answers again, beside
# runsv running the server in the foreground and the server's clean start.
bench_recovery() {
    need_packages 389-ds-base runit || true
    if [ "$(id -u)" -ne 0 ] || ! command -v dscreate >/dev/null 2>&1; then
        echo "not measured: a 389 Directory Server instance needs root and 389-ds-base"
        return 0
    fi
    # Ten restarts allowed in the retry interval: fewer samples than that
    # never lead to a give-over.
    if ! dirsrv_up Thorough_probe_interval=1 Retry_count=10; then
        echo "not measured: the server could not be set up under the agent"
        dirsrv_down
        return 0
    fi
    pidfile=/run/dirsrv/slapd-$ds_name.pid
    n=${RECOVERY_SAMPLES:-8}
    "$bin/recovery" -P "$ds_port" -f "$pidfile" -n "$n" kill >"$ds_tmp/agent.ms" || echo "the agent's samples stopped early"
    ORCH_ROOT=$ds_node "$ds_node/usr/cluster/bin/orchadm" group offline bench-rg >/dev/null
    "$bin/recovery" -P "$ds_port" -f "$pidfile" -n "$n" start "$ds_tmp/srv/start-slapd" >"$ds_tmp/clean.ms" || echo "the clean starts stopped early"
    if command -v runsv >/dev/null 2>&1; then
        mkdir -p "$ds_tmp/sv"
        printf '#!/bin/sh\nexec /usr/sbin/ns-slapd -D /etc/dirsrv/slapd-%s -i %s -d 0 >/dev/null 2>&1\n' \
            "$ds_name" "$pidfile" >"$ds_tmp/sv/run"
        chmod 0755 "$ds_tmp/sv/run"
        runsv "$ds_tmp/sv" </dev/null >/dev/null 2>&1 &
        runsv_pid=$!
        "$bin/recovery" -P "$ds_port" -f "$pidfile" -n "$n" kill >"$ds_tmp/runsv.ms" || echo "runsv's samples stopped early"
        kill -KILL "$runsv_pid" 2>/dev/null || true
        wait "$runsv_pid" 2>/dev/null || true
        p=$(sed -n 1p "$pidfile" 2>/dev/null || true)
        [ -z "$p" ] || kill -TERM "$p" 2>/dev/null || true
        sleep 1
    fi
    clean=$(median <"$ds_tmp/clean.ms")
    printf '%-36s %9s %9s %9s %5s %7s\n' "ms to cn=monitor answering" median min max n ratio
    row "clean start (start-slapd)" "$clean" <"$ds_tmp/clean.ms"
    row "kill -9 under the agent" "$clean" <"$ds_tmp/agent.ms"
    if [ -f "$ds_tmp/runsv.ms" ]; then row "kill -9 under runsv (-d 0)" "$clean" <"$ds_tmp/runsv.ms"; else echo "runsv: not installed"; fi
    agent=$(median <"$ds_tmp/agent.ms")
    if [ -n "$agent" ] && [ -n "$clean" ]; then
        awk -v a="$agent" -v c="$clean" 'BEGIN { printf "goal, at most the clean start plus 50 ms: %s\n", a <= c + 50 ? "met" : "NOT met" }'
    fi
    dirsrv_down
}

# SIGSTOP of ns-slapd until it answers again (Thorough_probe_interval 2,
# Probe_timeout 2), against 2 x (interval + time-out) + the start time.
bench_hang() { echo "not measured"; }

# From the GIVEOVER request to cn=monitor answering on the other node.
bench_giveover() { echo "not measured"; }

[ $# -gt 0 ] && BENCHES="$*"
for b in $BENCHES; do
    printf '\n== %s\n' "$b"
    "bench_$b"
done
