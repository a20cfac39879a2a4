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
# shellcheck source=scripts/lib/ports.sh
. "$top/scripts/lib/ports.sh"

BENCHES="ward_restart method_latency probe_cost recovery hang giveover"

# What every benchmark leaves behind goes below $work; each goal it checks
# is a line "goal|measured|target|met" in $summary, printed at the end.
work=$(mktemp -d /tmp/orchbench-run-XXXXXX)
summary=$work/summary
: >"$summary"
goal() { printf '%s|%s|%s|%s\n' "$1" "$2" "$3" "$4" >>"$summary"; }

# The processes whose environment names $1: what a benchmark started below
# a directory of its own, daemons included, whoever their parent now is.
env_pids() {
    for p in /proc/[0-9]*; do
        [ "${p#/proc/}" != "$$" ] || continue
        if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qF -- "$1"; then echo "${p#/proc/}"; fi
    done
}

kill_env_pids() {
    for _ in 1 2 3 4 5; do
        pids=$(env_pids "$1")
        [ -n "$pids" ] || return 0
        for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
        sleep 0.2
    done
}

# Whatever a benchmark set up is taken down when the run ends, also when a
# benchmark fails half-way or the run is interrupted.
on_exit() {
    trap '' INT TERM HUP
    runsv_down
    dirsrv_down
    [ -z "${ward_dir:-}" ] || kill_env_pids "$ward_dir"
    etcd_down
    rm -rf "$work"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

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

# wardctl's restart and action latency beside runsv, s6-supervise, supervise,
# supervisord and a bare fork-exec loop, one sample of each in turn.
bench_ward_restart() {
    need_packages runit s6 daemontools supervisor || echo "runit, s6, daemontools or supervisor could not be installed; compared without them"
    ward_dir=$work/ward_restart
    mkdir -p "$ward_dir"
    PATH="$PATH:/usr/bin:/usr/sbin:/sbin" "$bin/ward_restart" -d "$ward_dir" \
        ${WARD_RESTART_ARGS:-} | tee "$work/ward_restart.out"
    kill_env_pids "$ward_dir"
    ward_dir=
    # Rows: a label of 30 columns, then the median.
    awk '{ split(substr($0, 31), v, " ") }
        /^wardctl -a: action program/ { a = v[1] } /^wardctl -n: restart/ { r = v[1] }
        /^fork-exec loop/ { f = v[1] }
        END {
            if (a != "") printf "death to action program, ms|%s|<= 2|%s\n", a, (a <= 2 ? "met" : "NOT met")
            if (r != "" && f != "")
                printf "restart, over the fork-exec floor|%.2f|<= 1.5|%s\n", r / f, (r <= 1.5 * f ? "met" : "NOT met")
        }' "$work/ward_restart.out" >>"$summary"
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

# Three etcd members on free loopback ports below $1, with the test
# fixture's timings; $etcd_eps is their client endpoints, comma-separated.
# Each member carries $1 in its environment, which is how etcd_down finds
# it whoever its parent is by then.
etcd_up() {
    etcd_dir=$1
    mkdir -p "$etcd_dir"
    port=23790
    etcd_eps=
    initial=
    ports=
    for m in 0 1 2; do
        while ! port_free "$port" || ! port_free "$((port + 1))"; do
            port=$((port + 2))
            [ "$port" -lt 24800 ] || { echo "no free loopback ports for etcd"; return 1; }
        done
        ports="$ports $port"
        etcd_eps="$etcd_eps${etcd_eps:+,}127.0.0.1:$port"
        initial="$initial${initial:+,}m$m=http://127.0.0.1:$((port + 1))"
        port=$((port + 2))
    done
    m=0
    for p in $ports; do
        (cd "$etcd_dir" && env -i PATH=/usr/bin:/bin ORCHBENCH_ETCD="$etcd_dir" setsid /usr/bin/etcd \
            --name="m$m" --data-dir="$etcd_dir/m$m" \
            --listen-client-urls="http://127.0.0.1:$p" --advertise-client-urls="http://127.0.0.1:$p" \
            --listen-peer-urls="http://127.0.0.1:$((p + 1))" \
            --initial-advertise-peer-urls="http://127.0.0.1:$((p + 1))" \
            --initial-cluster="$initial" --initial-cluster-token="orchbench-$$" \
            --initial-cluster-state=new --heartbeat-interval=50 --election-timeout=500 \
            --logger=zap --log-level=warn </dev/null >>"$etcd_dir/m$m.log" 2>&1 &)
        m=$((m + 1))
    done
    for p in $ports; do
        tries=0
        until curl -sf -m 1 "http://127.0.0.1:$p/health" 2>/dev/null | grep -q '"health":"true"'; do
            tries=$((tries + 1))
            [ "$tries" -lt 100 ] || { echo "etcd member on port $p not healthy; see $etcd_dir"; return 1; }
            sleep 0.1
        done
    done
}

etcd_down() {
    [ -n "${etcd_dir:-}" ] || return 0
    kill_env_pids "$etcd_dir"
    rm -rf "$etcd_dir"
    etcd_dir=
}

# The requests that every member of $etcd_eps has served through its
# gateway so far (the gateway calls the members' gRPC services).
etcd_requests() {
    for e in $(echo "$etcd_eps" | tr , ' '); do
        curl -sf -m 2 "http://$e/metrics"
    done | awk '/^grpc_server_handled_total\{/ && /grpc_service="etcdserverpb.KV"/ { n += $2 }
        END { printf "%d\n", n }'
}

# The median milliseconds of the row labelled $2 in run_latency output $1.
latency_median() { awk -v l="$2" 'substr($0, 1, 34) ~ "^" l " *$" { split(substr($0, 35), v, " "); print v[1] }' "$1"; }

# VALIDATE and MONITOR_CHECK from fork to exit, on a store of 10 resources
# and on one of 1,000, beside a program that only loads libldap; and on
# the same 1,000 resources on a three-member etcd, in the same turns.
bench_method_latency() {
    tmp=$work/methods
    mkdir -p "$tmp/srv"
    printf '#!/bin/sh\nexit 0\n' >"$tmp/srv/start-slapd"
    chmod 0755 "$tmp/srv/start-slapd"
    make_node "$tmp/n10"
    fill_node "$tmp/n10" 1 "$tmp/srv"
    make_node "$tmp/n1000"
    fill_node "$tmp/n1000" 100 "$tmp/srv"
    etcd_store=
    if [ ! -x /usr/bin/etcd ]; then
        echo "etcd not measured: etcd-server is not installed"
    elif etcd_up "$work/etcd"; then
        etcd_store="etcd://$etcd_eps/bench"
        (export ORCH_STORE="$etcd_store" && make_node "$tmp/e1000" && fill_node "$tmp/e1000" 100 "$tmp/srv") ||
            { echo "etcd not measured: the store could not be filled"; etcd_store=; }
    fi
    args="-R ds-0-4 -T ZELT.orvel -G g0"
    set --
    for n in 10 1000; do
        b="$tmp/n$n/opt/ZELTorvel/bin"
        set -- "$@" "VALIDATE, $n resources" "/usr/bin/env ORCH_ROOT=$tmp/n$n $b/orvel_validate $args" \
            "MONITOR_CHECK, $n resources" "/usr/bin/env ORCH_ROOT=$tmp/n$n $b/orvel_monitor_check $args"
    done
    if [ -n "$etcd_store" ]; then
        b="$tmp/e1000/opt/ZELTorvel/bin"
        e="/usr/bin/env ORCH_ROOT=$tmp/e1000 ORCH_STORE=$etcd_store"
        set -- "$@" "VALIDATE, 1000 on etcd" "$e $b/orvel_validate $args" \
            "MONITOR_CHECK, 1000 on etcd" "$e $b/orvel_monitor_check $args"
    fi
    "$bin/run_latency" -n "${METHOD_ROUNDS:-50}" "libldap only (env)" "/usr/bin/env $bin/ldap_only" "$@" |
        tee "$tmp/out"
    # Rows: a label of 34 columns, then the median.
    awk '/^(VALIDATE|MONITOR_CHECK), 1000 resources/ {
            split(substr($0, 35), v, " ")
            split($1, w, ",")
            printf "%s at 1,000 resources, ms|%s|<= 12|%s\n", w[1], v[1], (v[1] <= 12 ? "met" : "NOT met")
        }' "$tmp/out" >>"$summary"
    if [ -n "$etcd_store" ]; then
        for m in VALIDATE MONITOR_CHECK; do
            s=$(latency_median "$tmp/out" "$m, 1000 resources")
            e=$(latency_median "$tmp/out" "$m, 1000 on etcd")
            [ -n "$s" ] && [ -n "$e" ] || continue
            awk -v m="$m" -v s="$s" -v e="$e" 'BEGIN {
                printf "etcd over SQLite, %s at 1,000|%.2f|<= 1.5|%s\n", m, e / s, (e <= 1.5 * s ? "met" : "NOT met") }' >>"$summary"
        done
        # What one run asks of etcd: the members' request counters around
        # a few runs of each method.
        for m in validate monitor_check; do
            before=$(etcd_requests)
            for _ in 1 2 3 4 5 6 7 8 9 10; do
                env ORCH_ROOT="$tmp/e1000" ORCH_STORE="$etcd_store" "$tmp/e1000/opt/ZELTorvel/bin/orvel_$m" $args \
                    >/dev/null 2>&1 || true
            done
            after=$(etcd_requests)
            echo "orvel_$m on etcd: $(((after - before) / 10)) requests to etcd per run"
        done
    fi
    etcd_down
    rm -rf "$tmp"
}

# ---- a node with a real 389 Directory Server under the agent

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

# Starts the orchd of node $1 (ORCH_ROOT) and waits for its socket; with
# a node name $2, in a UTS namespace of its own whose host name that is.
orchd_up() {
    if [ -n "${2:-}" ]; then
        (export ORCH_ROOT="$1" ORCH_STORE="$ds_store" &&
            setsid "$bin/orchtest_onnode" "$2" "$1/usr/cluster/bin/orchd" </dev/null >>"$1.orchd.log" 2>&1 &)
    else
        (export ORCH_ROOT="$1" ORCH_STORE="$ds_store" &&
            setsid "$1/usr/cluster/bin/orchd" </dev/null >>"$1.orchd.log" 2>&1 &)
    fi
    tries=0
    while [ ! -S "$1/var/run/orch/orchd.sock" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { echo "orchd did not start; see $1.orchd.log"; return 1; }
        sleep 0.1
    done
}

# Sets up below $ds_tmp: an instance orchbench-PID on a free port ($ds_port),
# a node ($ds_node) whose orchd runs, and the group bench-rg with a logical
# host name and the resource bench-ds (its properties: $@, NAME=VALUE; the
# type's extension properties among them are told apart by name) online.
# With ds_second=NODE, a second node NODE of the same cluster runs as well
# ($ds_node2, its own ORCH_ROOT, the store shared), and the group may run
# on both, this host first.
dirsrv_up() {
    ds_tmp=$(mktemp -d /tmp/orchbench-dirsrv-XXXXXX)
    ds_name=orchbench-$$
    ds_node=$ds_tmp/node
    ds_node2=
    ds_store=$ds_node/var/cluster/orch/ccr.db
    ds_pidfile=/run/dirsrv/slapd-$ds_name.pid
    ds_port=$(dirsrv_port 13389 65289) || { echo "no free port for a 389 instance from 13389 on"; return 1; }
    sh "$top/scripts/demo-dirsrv.sh" create "$ds_name" "$ds_port" "$ds_tmp/srv" "$ds_tmp/state" || return 1
    make_node "$ds_node"
    orchd_up "$ds_node" || return 1
    a="$ds_node/usr/cluster/bin/orchadm"
    group_props=""
    if [ -n "${ds_second:-}" ]; then
        ds_node2=$ds_tmp/$ds_second
        mkdir -p "$ds_node2/tmp"
        chmod 1777 "$ds_node2/tmp"
        cmake --install "$build_dir" --prefix "$ds_node2" >/dev/null
        ORCH_ROOT=$ds_node "$a" node add "$ds_second" >/dev/null
        orchd_up "$ds_node2" "$ds_second" || return 1
        group_props="Nodelist=$(hostname),$ds_second"
    fi
    export ORCH_ROOT="$ds_node"
    "$a" group create bench-rg ${group_props:+-p "$group_props"} >/dev/null
    "$a" resource create bench-lh -g bench-rg -t ZELT.LogicalHostname -x HostnameList=127.0.0.1 >/dev/null
    set -- "Confdir_list=$ds_tmp/srv" "Port_list=$ds_port/tcp" "$@"
    for p in "$@"; do
        case $p in
            Confdir_list=* | Probe_timeout=* | Monitor_retry_count=* | Monitor_retry_interval=*)
                set -- "$@" -x "$p" ;;
            *) set -- "$@" -p "$p" ;;
        esac
        shift
    done
    "$a" resource create bench-ds -g bench-rg -t ZELT.orvel "$@" >/dev/null
    if ! "$a" group online bench-rg >/dev/null; then
        echo "bench-rg did not come online"
        unset ORCH_ROOT
        return 1
    fi
    unset ORCH_ROOT
    n=0
    while [ -z "$(probe_pid "$ds_node")" ]; do
        n=$((n + 1))
        [ "$n" -lt 300 ] || { echo "no fault monitor runs"; return 1; }
        sleep 0.1
    done
}

# The server's pid, empty when its pid file names none.
slapd_pid() { sed -n '1s/^\([0-9][0-9]*\).*$/\1/p' "$ds_pidfile" 2>/dev/null || true; }

dirsrv_down() {
    [ -n "${ds_tmp:-}" ] || return 0
    # A hung server left behind by a benchmark cut short must be able to
    # act on SIGTERM.
    p=$(slapd_pid)
    [ -z "$p" ] || kill -CONT "$p" 2>/dev/null || true
    if [ -S "$ds_node/var/run/orch/orchd.sock" ]; then
        ORCH_ROOT=$ds_node timeout 120 "$ds_node/usr/cluster/bin/orchadm" group offline bench-rg >/dev/null 2>&1 || true
    fi
    for nd in "$ds_node" "$ds_node2"; do
        [ -n "$nd" ] && [ -S "$nd/var/run/orch/orchd.sock" ] || continue
        ORCH_ROOT=$nd ORCH_STORE=$ds_store timeout 60 "$nd/usr/cluster/bin/orchd" -k >/dev/null 2>&1 || true
    done
    for _ in 1 2 3 4 5; do
        pids=$(node_pids "$ds_node")
        [ -z "$ds_node2" ] || pids="$pids $(node_pids "$ds_node2")"
        [ -n "$(printf %s "$pids" | tr -d " ")" ] || break
        for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
        sleep 0.2
    done
    sh "$top/scripts/demo-dirsrv.sh" remove "$ds_name" "$ds_tmp/state" >/dev/null 2>&1 || true
    rm -rf "$ds_tmp"
    ds_tmp=
    ds_second=
}

# The fault monitor's CPU time per probe and its peak RSS, probing every
# second, beside ldapsearch forked per probe and a kept libldap connection;
# then on the server left idle, where it renews its connection every other
# probe, beside a plain socket that renews its own the same way.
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
    "$bin/probe_cost" -p "$(probe_pid "$ds_node")" -P "$ds_port" -n "${PROBE_ROUNDS:-60}" \
        -c "${PROBE_CYCLES:-30}"
    dirsrv_down
}

# Median, min, max and count of the numbers on standard input, and the
# median's ratio to $2 when given, in a row labelled $1.
row() {
    sort -n | awk -v label="$1" -v base="${2:-}" '
        { v[NR] = $1 }
        END {
            if (NR == 0) { printf "%-44s not measured\n", label; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%-44s %9.1f %9.1f %9.1f %5d", label, m, v[1], v[NR], NR
            if (base != "" && base > 0) printf " %7.2f", m / base
            printf "\n"
        }'
}

header() { printf '%-44s %9s %9s %9s %5s %7s\n' "$1" median min max n ratio; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A live ns-slapd $1: a zombie is dead already, though kill -0 says
# otherwise until whoever inherited it reaps it.
slapd_alive() {
    [ "$(cat "/proc/$1/comm" 2>/dev/null || true)" = ns-slapd ] || return 1
    case "$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null || true)" in
        '' | Z | X) return 1 ;;
    esac
}

# Stops the server that the pid file names, SIGKILL after a minute.
slapd_stop() {
    p=$(slapd_pid)
    [ -n "$p" ] && slapd_alive "$p" || return 0
    kill -CONT "$p" 2>/dev/null || true
    kill -TERM "$p" 2>/dev/null || true
    tries=0
    while slapd_alive "$p"; do
        tries=$((tries + 1))
        [ "$tries" -ne 600 ] || kill -KILL "$p" 2>/dev/null || true
        [ "$tries" -lt 900 ] || { echo "ns-slapd $p outlived SIGKILL"; return 1; }
        sleep 0.1
    done
}

group_offline() { ORCH_ROOT=$ds_node "$ds_node/usr/cluster/bin/orchadm" group offline bench-rg >/dev/null; }
group_online() { ORCH_ROOT=$ds_node "$ds_node/usr/cluster/bin/orchadm" group online bench-rg >/dev/null; }

# runsv running the server in the foreground, as a service directory would.
runsv_up() {
    mkdir -p "$ds_tmp/sv"
    printf '#!/bin/sh\nexec /usr/sbin/ns-slapd -D /etc/dirsrv/slapd-%s -i %s -d 0 >/dev/null 2>&1\n' \
        "$ds_name" "$ds_pidfile" >"$ds_tmp/sv/run"
    chmod 0755 "$ds_tmp/sv/run"
    runsv "$ds_tmp/sv" </dev/null >/dev/null 2>&1 &
    runsv_pid=$!
}

runsv_down() {
    [ -n "${runsv_pid:-}" ] || return 0
    kill -KILL "$runsv_pid" 2>/dev/null || true
    wait "$runsv_pid" 2>/dev/null || true
    runsv_pid=
    slapd_stop
}

# The 389 benchmarks need root and the server; $1 the packages to install.
dirsrv_usable() {
    need_packages "$@" || true
    if [ "$(id -u)" -ne 0 ] || ! command -v dscreate >/dev/null 2>&1; then
        echo "not measured: a 389 Directory Server instance needs root and 389-ds-base"
        return 1
    fi
}

# kill -9 of ns-slapd until cn=monitor answers again, under the agent,
# beside the server's clean start and runsv running it in the foreground.
# One sample of each in turn: the group goes offline for the clean start
# and runsv, and online again for the agent's next sample.
bench_recovery() {
    dirsrv_usable 389-ds-base runit || return 0
    # START_TIMEOUT only shortens the pause of START before its first
    # probe, which comes after the server answers: no sample includes it.
    if ! dirsrv_up Thorough_probe_interval=1 Retry_count=10 START_TIMEOUT=60; then
        echo "not measured: the server could not be set up under the agent"
        dirsrv_down
        return 0
    fi
    rounds=${RECOVERY_SAMPLES:-8}
    command -v runsv >/dev/null 2>&1 && with_runsv=1 || with_runsv=
    i=0
    while [ "$i" -lt "$rounds" ]; do
        i=$((i + 1))
        "$bin/recovery" -P "$ds_port" -f "$ds_pidfile" -n 1 kill >>"$ds_tmp/agent.ms" ||
            { echo "the agent's sample $i failed"; break; }
        group_offline
        "$bin/recovery" -P "$ds_port" -f "$ds_pidfile" -n 1 start "$ds_tmp/srv/start-slapd" \
            >>"$ds_tmp/clean.ms" || { echo "clean start $i failed"; break; }
        if [ -n "$with_runsv" ]; then
            runsv_up
            "$bin/recovery" -P "$ds_port" -f "$ds_pidfile" -n 1 kill >>"$ds_tmp/runsv.ms" ||
                { echo "runsv's sample $i failed"; runsv_down; break; }
            runsv_down
        fi
        [ "$i" -ge "$rounds" ] || group_online
    done
    clean=$(median <"$ds_tmp/clean.ms")
    echo "(one sample of each in turn, $rounds rounds)"
    header "ms to cn=monitor answering"
    row "clean start (start-slapd)" "$clean" <"$ds_tmp/clean.ms"
    row "kill -9 under the agent" "$clean" <"$ds_tmp/agent.ms"
    if [ -n "$with_runsv" ]; then row "kill -9 under runsv (-d 0)" "$clean" <"$ds_tmp/runsv.ms"; else echo "runsv: not installed"; fi
    agent=$(median <"$ds_tmp/agent.ms")
    if [ -n "$agent" ] && [ -n "$clean" ]; then
        met=$(awk -v a="$agent" -v c="$clean" 'BEGIN { print (a <= c + 50 ? "met" : "NOT met") }')
        echo "goal, at most the clean start plus 50 ms: $met"
        goal "kill -9 to answer, ms" "$(printf %.1f "$agent")" "<= $(printf %.1f "$clean") + 50" "$met"
    else
        goal "kill -9 to answer, ms" "-" "<= clean start + 50" "not measured"
    fi
    dirsrv_down
}

# SIGSTOP of ns-slapd under the agent until cn=monitor answers again: two
# probes time out, the fault monitor's STOP ends the hung server and START
# runs it again.  Bound: 2 x (interval + time-out) + the clean start's
# median, both measured here in turn (the group offline for the clean start).
bench_hang() {
    dirsrv_usable 389-ds-base || return 0
    interval=2
    probe_timeout=2
    # Ten restarts allowed in the retry interval, and a fresh fault monitor
    # every round: no give-over.
    if ! dirsrv_up Thorough_probe_interval=$interval Probe_timeout=$probe_timeout Retry_count=10 \
        START_TIMEOUT=60; then
        echo "not measured: the server could not be set up under the agent"
        dirsrv_down
        return 0
    fi
    rounds=${HANG_SAMPLES:-7}
    i=0
    while [ "$i" -lt "$rounds" ]; do
        i=$((i + 1))
        "$bin/recovery" -P "$ds_port" -f "$ds_pidfile" -n 1 stop >>"$ds_tmp/agent.ms" \
            2>>"$ds_tmp/agent.err" || { echo "the agent's sample $i failed"; break; }
        group_offline
        "$bin/recovery" -P "$ds_port" -f "$ds_pidfile" -n 1 start "$ds_tmp/srv/start-slapd" \
            >>"$ds_tmp/clean.ms" || { echo "clean start $i failed"; break; }
        [ "$i" -ge "$rounds" ] || group_online
    done
    clean=$(median <"$ds_tmp/clean.ms")
    echo "(Thorough_probe_interval $interval s, Probe_timeout $probe_timeout s; one sample of each in turn, $rounds rounds)"
    header "ms to cn=monitor answering"
    row "clean start (start-slapd)" "$clean" <"$ds_tmp/clean.ms"
    row "SIGSTOP under the agent" "$clean" <"$ds_tmp/agent.ms"
    # Where it goes: the fault monitor's decision ends when STOP continues
    # the server; then its shutdown; then START until it answers.
    awk '$2 == "continued" { print $3 }' "$ds_tmp/agent.err" | row "  until STOP continues it (detection)"
    awk '$2 == "continued" { print $5 - $3 }' "$ds_tmp/agent.err" | row "  its shutdown, SIGCONT to gone"
    awk '$2 == "continued" { print $7 - $5 }' "$ds_tmp/agent.err" | row "  gone to answering (START)"
    grep -v '^recovery: continued' "$ds_tmp/agent.err" || true
    if [ -n "$clean" ] && [ -s "$ds_tmp/agent.ms" ]; then
        bound=$(awk -v c="$clean" -v i="$interval" -v t="$probe_timeout" 'BEGIN { printf "%.1f", 2 * (i + t) * 1000 + c }')
        over=$(awk -v b="$bound" '$1 > b { printf " %.1f", $1 }' "$ds_tmp/agent.ms")
        echo "bound, 2 x ($interval s + $probe_timeout s) + the clean start: $bound ms"
        echo "samples over the bound:${over:- none}"
        [ -z "$over" ] && met=met || met="NOT met"
        echo "goal/bound: $met"
        worst=$(sort -n "$ds_tmp/agent.ms" | tail -n 1)
        goal "hang to answer, ms (slowest sample)" "$(printf %.1f "$worst")" "<= $bound" "$met"
    else
        echo "goal/bound: not measured"
        goal "hang to answer, ms (slowest sample)" "-" "<= 2 x (i + t) + start" "not measured"
    fi
    dirsrv_down
}

# The group's state on node $1, from the store.
group_state() {
    ORCH_ROOT=$ds_node "$ds_node/usr/cluster/bin/orchadm" status bench-rg --json 2>/dev/null |
        python3 -c 'import json, sys
d = json.load(sys.stdin)
for g in d["groups"]:
    for n in g["nodes"]:
        if n["node"] == sys.argv[1]:
            print(n["state"])' "$1"
}

# Waits up to two minutes for the group to be online on node $1.
wait_online_on() {
    tries=0
    while [ "$(group_state "$1")" != ONLINE ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 1200 ] || { echo "bench-rg did not come online on $1"; return 1; }
        sleep 0.1
    done
}

# The ORCH_ROOT of the running server: the node that started it.
slapd_root() {
    p=$(slapd_pid)
    [ -n "$p" ] && { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | sed -n 's/^ORCH_ROOT=//p'
}

# From the request that moves the group to cn=monitor answering on the
# other node: GIVEOVER, as the fault monitor sends it (rmx_control), beside
# the administrator's orchadm group switch.  Two nodes of one cluster on
# this machine: this host and node-b, in a UTS namespace of its own, each
# with its ORCH_ROOT and orchd, the store and the server root shared.  The
# group moves back and forth, by each request in turn and in both
# directions.
bench_giveover() {
    dirsrv_usable 389-ds-base || return 0
    if [ ! -x "$bin/orchtest_onnode" ] || ! command -v python3 >/dev/null 2>&1; then
        echo "not measured: needs orchtest_onnode (built with the tests) and python3"
        return 0
    fi
    ds_second="node-b"
    if ! dirsrv_up Thorough_probe_interval=5 START_TIMEOUT=60; then
        echo "not measured: the two nodes could not be set up"
        dirsrv_down
        return 0
    fi
    # Every give-over records a failure of the node it leaves: without this
    # the group could not come back within the hour.
    ORCH_ROOT=$ds_node "$ds_node/usr/cluster/bin/orchadm" group set bench-rg -p Pingpong_interval=0 >/dev/null
    here=$(hostname) here_root=$ds_node there=node-b there_root=$ds_node2
    rounds=${GIVEOVER_SAMPLES:-6}
    i=0
    failed=
    while [ "$i" -lt "$rounds" ] && [ -z "$failed" ]; do
        i=$((i + 1))
        if [ $((i % 2)) -eq 1 ]; then order="giveover switch"; else order="switch giveover"; fi
        for kind in $order; do
            if [ "$kind" = giveover ]; then
                set --
            else
                set -- "$ds_node/usr/cluster/bin/orchadm" group switch bench-rg -n "$there"
            fi
            if ! ORCH_ROOT=$here_root ORCH_STORE=$ds_store "$bin/giveover" -P "$ds_port" \
                -f "$ds_pidfile" -g bench-rg -r bench-ds "$@" >>"$ds_tmp/$kind.ms" 2>>"$ds_tmp/$kind.err"; then
                echo "$kind $i from $here failed:"
                tail -n 3 "$ds_tmp/$kind.err"
                failed=1
                break
            fi
            wait_online_on "$there" || { failed=1; break; }
            [ "$(slapd_root)" = "$there_root" ] || { echo "the server answering is not node $there's"; failed=1; break; }
            set -- "$here" "$here_root"
            here=$there here_root=$there_root there=$1 there_root=$2
        done
    done
    sw=$(median <"$ds_tmp/switch.ms")
    echo "(nodes $(hostname) and node-b; each request in turn, $i rounds)"
    header "ms from the request to cn=monitor answering"
    row "orchadm group switch" "$sw" <"$ds_tmp/switch.ms"
    row "GIVEOVER (rmx_control)" "$sw" <"$ds_tmp/giveover.ms"
    for kind in switch giveover; do
        sed -n 's/^giveover: the old server was gone after \([0-9.]*\) ms$/\1/p' "$ds_tmp/$kind.err" |
            row "  $kind: until the old server is gone"
    done
    sed -n 's/^giveover: orchd answered the request in \([0-9.]*\) ms$/\1/p' "$ds_tmp/giveover.err" |
        row "  giveover: orchd's answer to the request"
    dirsrv_down
}

# probe_cost prints its own goals; they are read from its output, which
# has a label of 36 columns, then the median.
probe_cost_goals() {
    awk '{ split(substr($0, 37), v, " ") }
        /^orvel_probe, CPU per probe/ { p = v[1] }
        /^ldapsearch forked, CPU per probe/ { l = v[1] }
        /^orvel_probe peak RSS/ { r = $(NF - 1) }
        /^orvel_probe renewing, CPU per probe/ { rp = v[1] }
        /^plain socket renewing, CPU \(floor\)/ { rf = v[1] }
        END {
            if (p == "") exit
            printf "probe CPU per probe, us|%s|<= 60|%s\n", p, (p <= 60 ? "met" : "NOT met")
            if (l != "" && p > 0)
                printf "ldapsearch over the probe, CPU|%.0f|>= 150|%s\n", l / p, (l >= 150 * p ? "met" : "NOT met")
            if (r != "")
                printf "fault monitor peak RSS, kB|%s|<= 6144|%s\n", r, (r >= 0 && r <= 6144 ? "met" : "NOT met")
            if (rp != "" && rf != "" && rf > 0)
                printf "probe over the renewing floor, CPU|%.2f|<= 1.2|%s\n", rp / rf, (rp <= 1.2 * rf ? "met" : "NOT met")
        }' "$1" >>"$summary"
}

# One row per goal: what was measured, against what, and whether it is met.
print_summary() {
    [ -s "$summary" ] || return 0
    printf '\n== summary\n'
    awk -F'|' '
        BEGIN { printf "%-40s %12s %16s  %s\n", "goal", "measured", "target", "" }
        { printf "%-40s %12s %16s  %s\n", $1, $2, $3, $4 }' "$summary"
}

[ $# -gt 0 ] && BENCHES="$*"
for b in $BENCHES; do
    printf '\n== %s\n' "$b"
    case $b in
        # Its table comes at its end: kept to be read for the summary.
        probe_cost)
            bench_probe_cost >"$work/probe_cost.out" 2>&1 || true
            cat "$work/probe_cost.out"
            probe_cost_goals "$work/probe_cost.out"
            ;;
        *) "bench_$b" ;;
    esac
done
print_summary
