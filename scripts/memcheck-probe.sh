#!/bin/sh
# The fault monitor under valgrind's memcheck for ROUNDS probe rounds:
#
#   sh scripts/memcheck-probe.sh [BUILD] [ROUNDS]     (default build, 100)
#
# A node of its own below a temporary directory (the programs installed
# there, a cluster of one, orchd running) keeps a group online with a
# logical host name on 127.0.0.1 and a directory server resource probed
# every second.  The server is ldapfix, started by the resource's
# start-slapd under the process monitor like a real server.  Once the group
# is online, the fault monitor that MONITOR_START started is stopped with
# MONITOR_STOP and the same program runs in its place, with the same
# arguments, under memcheck (--leak-check=full).  Along the way:
#   - three kill -9 of the server: the process monitor runs the action
#     program, which reports the death to the fault monitor (and the one
#     the retry window cannot take asks for a give-over, which a cluster of
#     one refuses);
#   - the server closing every connection, then answering nothing: failed
#     and timed-out probes, until the fault monitor restarts the server
#     through STOP and START.
# valgrind's gdbserver reads the leak summary of the running monitor after
# 10 rounds and after ROUNDS; the run passes when memcheck found no error
# and neither definitely nor indirectly lost bytes grew.  Exit status 0
# passed, 1 failed, 2 could not be set up.  Everything lives and ends below
# the temporary directory (MEMCHECK_KEEP=1 keeps it, with valgrind's log).
set -eu
build=${1:-build}
rounds=${2:-100}
[ "$rounds" -ge 20 ] || {
    echo "memcheck-probe: at least 20 rounds" >&2
    exit 2
}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in
/*) build_dir=$build ;;
*) build_dir="$top/$build" ;;
esac
[ -x "$build_dir/bin/orvel_probe" ] || {
    echo "memcheck-probe: $build_dir/bin/orvel_probe is not built" >&2
    exit 2
}
sh "$top/scripts/deps.sh" valgrind

tmp=$(mktemp -d /tmp/orvel-memcheck-XXXXXX)
node=$tmp/node
srv=$tmp/srv
adm=$node/usr/cluster/bin/orchadm
bin=$node/opt/ZELTorvel/bin
vg_pid=
export ORCH_ROOT=$node
R=mc-ds
G=mc-rg
T=ZELT.orvel

# The pids of processes run from the programs of the node or from the
# build (ldapfix), and of valgrind running the monitor.
node_pids() {
    for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null || true)" in
            "$node"/* | "$build_dir"/bin/ldapfix) ;;
            *) continue ;;
        esac
        # ldapfix of this run only: its command line names our port.
        case "$(readlink "$p/exe")" in
            "$build_dir"/bin/ldapfix)
                tr '\0' ' ' <"$p/cmdline" | grep -q -- "-p $port " || continue
                ;;
        esac
        echo "${p#/proc/}"
    done
}

cleanup() {
    set +e
    [ -n "$vg_pid" ] && kill -TERM "$vg_pid" 2>/dev/null && wait "$vg_pid" 2>/dev/null
    if [ -S "$node/var/run/orch/orchd.sock" ]; then
        timeout 60 "$adm" group offline "$G" >/dev/null 2>&1
        timeout 30 "$node/usr/cluster/bin/orchd" -k >/dev/null 2>&1
    fi
    for _ in 1 2 3 4 5; do
        pids=$(node_pids)
        [ -n "$pids" ] || break
        for p in $pids; do kill -KILL "$p" 2>/dev/null; done
        sleep 0.2
    done
    exec 3>&-
    if [ "${MEMCHECK_KEEP:-0}" = 1 ]; then echo "kept: $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM

die() {
    echo "memcheck-probe: $*" >&2
    [ -f "$tmp/vg.log" ] && tail -n 40 "$tmp/vg.log" >&2
    exit 2
}

# Waits up to $1 tenths of a second for the command in the other arguments.
wait_for() {
    n=$1
    shift
    while ! "$@" >/dev/null 2>&1; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}

# ---- the node and its server
port=23389
while [ -n "$(ss -Htan "sport = :$port")" ]; do port=$((port + 1)); done
mkdir -p "$node/tmp" "$srv"
chmod 1777 "$node/tmp"
cmake --install "$build_dir" --prefix "$node" >/dev/null
"$adm" init >/dev/null
"$adm" type register "$node/usr/cluster/lib/rt/hafoip/ZELT.LogicalHostname.json" \
    -b "$node/usr/cluster/lib/rt/hafoip" >/dev/null
"$adm" type register "$top/src/cmd/ha-services/orvel/ZELT.orvel.json" -b "$bin" >/dev/null

# ldapfix reads its fault modes from a FIFO that this script holds open
# for reading and writing, so that the server never sees its end.
mkfifo "$srv/ldapfix.ctl"
exec 3<>"$srv/ldapfix.ctl"
echo healthy >"$srv/start-mode"
cat >"$srv/start-slapd" <<EOF
#!/bin/sh
dir=\$(dirname "\$0")
echo started >>"\$dir/starts"
exec '$build_dir/bin/ldapfix' -p $port -v -m "\$(cat "\$dir/start-mode")" \\
    <"\$dir/ldapfix.ctl" >/dev/null 2>>"\$dir/requests.log"
EOF
chmod 0755 "$srv/start-slapd"

(setsid "$node/usr/cluster/bin/orchd" </dev/null >>"$tmp/orchd.log" 2>&1 &)
wait_for 100 test -S "$node/var/run/orch/orchd.sock" || die "orchd did not start"
"$adm" group create "$G" >/dev/null
"$adm" resource create mc-lh -g "$G" -t ZELT.LogicalHostname -x HostnameList=127.0.0.1 >/dev/null
"$adm" resource create "$R" -g "$G" -t "$T" -x "Confdir_list=$srv" -p "Port_list=$port/tcp" \
    -p Thorough_probe_interval=1 -p Retry_count=2 -p Retry_interval=60 -x Probe_timeout=2 \
    -p START_TIMEOUT=30 -p STOP_TIMEOUT=10 >/dev/null
"$adm" group online "$G" >/dev/null || die "the group did not come online"

# ---- the fault monitor under memcheck in place of the one MONITOR_START ran
"$bin/orvel_monitor_stop" -R "$R" -T "$T" -G "$G" >/dev/null || die "MONITOR_STOP failed"
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-fds=no --num-callers=30 \
    --vgdb=yes --vgdb-error=1000000 --vgdb-prefix="$tmp/vgdb" --log-file="$tmp/vg.log" \
    "$bin/orvel_probe" -R "$R" -T "$T" -G "$G" </dev/null >/dev/null 2>&1 &
vg_pid=$!

# A round is one search of cn=monitor by the monitor.
searches() { grep -c 'search of cn=monitor' "$srv/requests.log" 2>/dev/null || echo 0; }
base=$(searches)
round() { echo $(($(searches) - base)); }
await_round() {
    n=0
    while [ "$(round)" -lt "$1" ]; do
        kill -0 "$vg_pid" 2>/dev/null || die "the fault monitor ended"
        n=$((n + 1))
        [ "$n" -lt 3000 ] || die "round $1 never came"
        sleep 0.1
    done
}

# definitely and indirectly lost bytes, from a leak summary on stdin.
lost() { awk '/definitely lost:/ { d = $4 } /indirectly lost:/ { i = $4 } END { gsub(",", "", d); gsub(",", "", i); print d + 0, i + 0 }'; }
# With the heuristics of the check at exit: SQLite's allocator hands out
# pointers past a length word of its own, which would otherwise read as
# possibly lost.
leak_summary() { vgdb --vgdb-prefix="$tmp/vgdb" --pid="$vg_pid" leak_check summary heuristics all 2>/dev/null; }
errors_now() { vgdb --vgdb-prefix="$tmp/vgdb" --pid="$vg_pid" v.info n_errs_found 2>/dev/null |
    sed -n 's/^n_errs_found \([0-9]*\).*/\1/p'; }

server_pid() {
    for p in $(node_pids); do
        [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$build_dir/bin/ldapfix" ] && echo "$p" && return
    done
}
# The resource's status message, as the fault monitor last set it, and how
# often the server was started.
status_text() {
    "$adm" status "$G" 2>/dev/null | grep -A 1 "Resource $R " | sed -n '2s/^.*status //p'
    echo "(server started $(wc -l <"$srv/starts") times)"
}
# The action program's report reaches the fault monitor, which marks the
# resource faulted; then the process monitor restarts the server.
kill_server() {
    p=$(server_pid)
    [ -n "$p" ] || die "no server to kill"
    echo "round $(round): kill -9 of the server ($p)"
    kill -KILL "$p"
    wait_for 300 sh -c "'$adm' status '$G' | grep -q 'Service daemon not running'" ||
        die "the fault monitor never heard of the death"
    echo "round $(round): reported: $(status_text)"
    wait_for 300 sh -c "[ -n \"\$(ldapsearch -x -LLL -H ldap://127.0.0.1:$port -b cn=monitor -s base -l 2 -o nettimeout=2 dn 2>/dev/null)\" ]" ||
        die "the server did not come back"
    echo "round $(round): the server answers again"
}
mode() {
    echo "round $(round): server mode $1"
    echo "mode $1" >&3
}

await_round 10
s10=$(leak_summary) || die "vgdb could not read the leak summary"
set -- $(echo "$s10" | lost)
d10=$1 i10=$2
echo "round $(round): definitely lost $d10 bytes, indirectly lost $i10 bytes"
echo "$s10" | sed -n '/LEAK SUMMARY/,/suppressed/p'

# Events at fixed shares of the run, for runs longer than 20 rounds.
at() { await_round $((rounds * $1 / 100)); }
at 15
kill_server
at 30
kill_server
at 40
mode close
at 42
echo "round $(round): $(status_text)"
at 45
mode silent
at 47
echo "round $(round): $(status_text)"
# Up to the fault monitor's own restart of the server (STOP, then START).
at 60
echo "round $(round): $(status_text)"
mode healthy
at 70
kill_server
await_round "$rounds"
echo "round $(round): $(status_text)"

sN=$(leak_summary) || die "vgdb could not read the leak summary"
vgdb --vgdb-prefix="$tmp/vgdb" --pid="$vg_pid" leak_check full kinds definite,indirect,possible \
    heuristics all any >"$tmp/leaks.txt" 2>&1 || true
set -- $(echo "$sN" | lost)
dN=$1 iN=$2
errs=$(errors_now)
echo "round $(round): definitely lost $dN bytes, indirectly lost $iN bytes; errors: ${errs:-?}"
echo "$sN" | sed -n '/LEAK SUMMARY/,/suppressed/p'

kill -TERM "$vg_pid" 2>/dev/null || true
wait "$vg_pid" 2>/dev/null || true
vg_pid=
final=$(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$tmp/vg.log" | tail -n 1)
echo "valgrind at exit: $(grep 'ERROR SUMMARY' "$tmp/vg.log" | tail -n 1 | sed 's/^==[0-9]*== //')"

status=0
if [ "${errs:-1}" != 0 ] || [ "${final:-1}" != 0 ]; then
    echo "FAILED: memcheck found errors; see below"
    grep -v '^==[0-9]*== *$' "$tmp/vg.log" | sed -n '/Invalid\|uninitialised\|definitely lost in\|indirectly lost in/,+25p' | head -n 200
    status=1
fi
if [ "$dN" -gt "$d10" ] || [ "$iN" -gt "$i10" ]; then
    echo "FAILED: lost bytes grew between round 10 and round $rounds"
    status=1
fi
[ "$status" = 0 ] && echo "passed: no errors, no growth of lost bytes over $rounds rounds"
exit "$status"
