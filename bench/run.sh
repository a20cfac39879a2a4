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
/*) bin="$build/bin" ;;
*) bin="$top/$build/bin" ;;
esac

BENCHES="ward_restart"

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
    need_packages runit s6 || echo "runit or s6 could not be installed; compared without them"
    PATH="$PATH:/usr/bin:/usr/sbin:/sbin" "$bin/ward_restart" ${WARD_RESTART_ARGS:-}
}

[ $# -gt 0 ] && BENCHES="$*"
for b in $BENCHES; do
    printf '\n== %s\n' "$b"
    "bench_$b"
done
