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

BENCHES="ward_restart method_latency"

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

[ $# -gt 0 ] && BENCHES="$*"
for b in $BENCHES; do
    printf '\n== %s\n' "$b"
    "bench_$b"
done
