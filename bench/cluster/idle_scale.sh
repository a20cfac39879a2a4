#!/bin/bash
# idle_scale.sh: what a cluster on etcd costs at rest, and how it takes over
# when one node of sixteen loses its power with 200 groups online (root).
#
#   bench/cluster/idle_scale.sh [BUILD] [OPTION]...
#       BUILD                 the build directory (default build); its bin/
#                             holds the programs
#       --idle-secs S         the window of each idle measurement (default 60)
#       --groups G            light groups (default 200)
#       --nodes N             nodes of the scale bed (default 16)
#       --small N             nodes of the first idle bed (default 3)
#       --victim K            the node powered off (default 5, not an etcd
#                             member; 1 is the member every node asks first)
#       --lease-ttl S         Node_lease_ttl (default 5, the cluster's own)
#       --parallel P          orchadm commands at once while bringing the
#                             groups online (default 6)
#       --name NAME           the test bed's name (default sc)
#       --only idle|scale     one part: the small bed's idle cost, or the
#                             large bed (its idle cost, then the power loss)
#
# Each group lgI has one resource lfI of the type BENCH.light (light/): an
# ldapfix under the process monitor, held to the node's fence, listening
# on 127.0.0.1:(20000 + I) in its node's namespace.  Its Nodelist is three
# nodes: its home (I - 1) mod N + 1, then one that differs from group to
# group among the other nodes, then the one after that; so the groups of
# a node that goes are taken by many survivors at once, not by one.
#
# Idle: the groups online, nothing asked of the cluster for S seconds.
#   - per node: the requests it sends to etcd, counted in its own network
#     namespace (nftables, the output hook, destination port 2379): a
#     segment whose payload begins with an HTTP/2 HEADERS frame is a gRPC
#     call (librmx's ranges and transactions), one that begins with "POST"
#     a request to etcd's JSON gateway (keepalives, watches); new
#     connections too.  A member's gateway speaks gRPC to its own member on
#     a connection of its own: that one is left out, as it repeats what a
#     node asked through the gateway.
#   - per member: the gRPC messages that etcd received (its /metrics,
#     grpc_server_msg_received_total, which counts the gateway's calls
#     once), by method, and etcd's CPU (process_cpu_seconds_total).
#   - orchd's CPU on each node (utime + stime of /proc/PID/stat).
# Scale: the victim's power cut (testbed.sh power-off).  Every 0.2 s a
# census of the bed's ldapfix processes (by network namespace and port)
# tells where each group runs; a group seen on two nodes at once is a
# failure.  Every 0.5 s the client reads the store (orchadm status --json,
# on a node directory of its own, counted apart) and a group starting or
# online on two nodes of the cluster is a failure too.  Every second the
# members' counters are read, for etcd's load during the takeover.  The
# survivors' orchd logs give each group's times.  Then the victim is powered
# on again: it must rejoin and start none of the groups.
#
# Each wait is bounded; the bed is taken down at the end, on failure and on
# an interrupt.  Not part of the test suite (make bench-cluster-scale).
set -u

REPO=$(cd "$(dirname "$0")/../.." && pwd)
TESTBED=$REPO/scripts/testbed.sh
LIGHT=$REPO/bench/cluster/light
BUILD=build
IDLE_SECS=60
GROUPS_N=200
NODES=16
SMALL=3
VICTIM=5
TTL=5
PARALLEL=6
NAME=sc
ONLY=""
# Bounds, in seconds.
WAIT_ONLINE=600
WAIT_TAKEOVER=120
WAIT_REJOIN=60
SETTLE=10

while [ $# -gt 0 ]; do
    case $1 in
    --idle-secs) IDLE_SECS=${2:?}; shift ;;
    --groups) GROUPS_N=${2:?}; shift ;;
    --nodes) NODES=${2:?}; shift ;;
    --small) SMALL=${2:?}; shift ;;
    --victim) VICTIM=${2:?}; shift ;;
    --lease-ttl) TTL=${2:?}; shift ;;
    --parallel) PARALLEL=${2:?}; shift ;;
    --name) NAME=${2:?}; shift ;;
    --only) ONLY=${2:?}; shift ;;
    -h | --help)
        sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "idle_scale: unknown option $1" >&2
        exit 2
        ;;
    *) BUILD=$1 ;;
    esac
    shift
done
for v in "$IDLE_SECS" "$GROUPS_N" "$NODES" "$SMALL" "$VICTIM" "$TTL" "$PARALLEL"; do
    case $v in '' | *[!0-9]*)
        echo "idle_scale: not a number: '$v'" >&2
        exit 2
        ;;
    esac
done
case $ONLY in '' | idle | scale) ;; *)
    echo "idle_scale: --only idle or scale" >&2
    exit 2
    ;;
esac
[ "$GROUPS_N" -ge 1 ] && [ "$GROUPS_N" -le 9999 ] || { echo "idle_scale: 1 to 9999 groups" >&2; exit 2; }
[ "$NODES" -ge 4 ] && [ "$VICTIM" -ge 1 ] && [ "$VICTIM" -le "$NODES" ] ||
    { echo "idle_scale: at least 4 nodes, and the victim one of them" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "idle_scale: needs root (the test bed)" >&2; exit 1; }
BIN=$(cd "$BUILD/bin" 2>/dev/null && pwd) || { echo "idle_scale: no $BUILD/bin (build first)" >&2; exit 1; }
for f in orchd orchadm wardctl ldapfix; do
    [ -x "$BIN/$f" ] || { echo "idle_scale: no $BIN/$f (build first)" >&2; exit 1; }
done
for c in nft jq curl ps; do
    command -v "$c" >/dev/null || { echo "idle_scale: needs $c" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/idle_scale.XXXXXX) || exit 1
BED_UP=0
BG_PIDS=()
FAILED=0
HZ=$(getconf CLK_TCK)

say() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
fail() {
    say "FAILED: $*"
    FAILED=1
}
tb() { "$TESTBED" --name "$NAME" "$@"; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

stop_bg() {
    local p
    for p in "${BG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${BG_PIDS[@]}"; do wait "$p" 2>/dev/null; done
    BG_PIDS=()
}

bed_down() {
    [ "$BED_UP" -eq 1 ] || return 0
    stop_bg
    tb down >/dev/null 2>&1 || say "testbed down left something behind: run $TESTBED --name $NAME down"
    BED_UP=0
}

cleanup() {
    trap - EXIT INT TERM HUP
    bed_down
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'say interrupted; exit 130' INT TERM HUP

# ---- the bed and its groups --------------------------------------------------

bed_up() {
    local n=$1 t0
    t0=$(now)
    BED_UP=1
    tb up "$n" --dir "$WORK/bed" --bin "$BIN" --lease-ttl "$TTL" >"$WORK/up.log" 2>&1 || {
        cat "$WORK/up.log" >&2
        return 1
    }
    STORE=$(tb env 1 | sed -n 's/^ORCH_STORE=//p')
    # The client reads the store on a node directory of its own.
    mkdir -p "$WORK/client/tmp"
    chmod 01777 "$WORK/client/tmp"
    NSINODES=()
    local k
    for ((k = 1; k <= n; k++)); do
        NSINODES[k]=$(stat -L -c %i "/run/netns/orchtb-$NAME-n$k")
    done
    say "bed of $n nodes up in $(secs "$t0" "$(now)") s"
}

root_of() { echo "$WORK/bed/tbnode$1"; }

# The Nodelist of group I on a bed of N nodes (see the heading).
nodelist_of() {
    local i=$1 n=$2 home second third
    home=$(((i - 1) % n + 1))
    second=$(((home - 1 + 1 + ((i - 1) / n) % (n - 1)) % n + 1))
    third=$((second % n + 1))
    [ "$third" -ne "$home" ] || third=$((third % n + 1))
    echo "tbnode$home,tbnode$second,tbnode$third"
}

adm_on() {
    local k=$1
    shift
    tb exec "$k" timeout 60 orchadm "$@"
}

make_groups() {
    local n=$1 i t0 out
    t0=$(now)
    adm_on 1 type register "$LIGHT/BENCH.light.json" -b "$LIGHT" >/dev/null || return 1
    for ((i = 1; i <= GROUPS_N; i++)); do
        out=$(adm_on 1 group create "lg$i" -p "Nodelist=$(nodelist_of "$i" "$n")" 2>&1 &&
            adm_on 1 resource create "lf$i" -g "lg$i" -t BENCH.light 2>&1) || {
            say "group lg$i: $out"
            return 1
        }
    done
    T_CONFIG=$(secs "$t0" "$(now)")
    say "$GROUPS_N groups with their resources made in $T_CONFIG s ($((2 * GROUPS_N)) orchadm commands, one after another)"
}

# Where each group's ldapfix runs now: "PORT NODE" lines (NODE 0: outside
# the bed's nodes, not counted), from one ps.
census() {
    ps -o netns=,args= -C ldapfix 2>/dev/null | awk -v inodes="${NSINODES[*]}" '
        BEGIN { n = split(inodes, a, " "); for (k = 1; k <= n; k++) node[a[k]] = k }
        ($1 in node) { for (f = 2; f < NF; f++) if ($f == "-p") print $(f + 1) - 20000, node[$1] }'
}

online_all() {
    local n=$1 i t0 t_cmds deadline have
    t0=$(now)
    for ((i = 1; i <= GROUPS_N; i++)); do
        echo "$(((i - 1) % n + 1)) $i"
    done | xargs -P "$PARALLEL" -n 2 sh -c '"$0" --name "$1" exec "$2" timeout 120 orchadm group online "lg$3" >/dev/null 2>&1 || echo "orchadm group online lg$3 on tbnode$2 failed" >&2' "$TESTBED" "$NAME"
    t_cmds=$(secs "$t0" "$(now)")
    deadline=$(($(date +%s) + WAIT_ONLINE))
    while :; do
        have=$(census | awk -v n="$n" '$2 == ($1 - 1) % n + 1' | sort -u | wc -l)
        [ "$have" -lt "$GROUPS_N" ] || break
        if [ "$(date +%s)" -ge "$deadline" ]; then
            fail "only $have of $GROUPS_N groups run on their home nodes after $WAIT_ONLINE s"
            return 1
        fi
        sleep 0.5
    done
    T_ONLINE=$(secs "$t0" "$(now)")
    say "$GROUPS_N groups online on their home nodes in $T_ONLINE s (the orchadm commands, $PARALLEL at once, took $t_cmds s)"
}

# ---- counters ----------------------------------------------------------------

# A table of counters in node K's namespace (K client: the client's),
# made afresh: the requests this host sends to port 2379, but for the
# member's own gateway connections.
count_on() {
    local k=$1 gw
    gw=$(tb exec "$k" ss -Htnp state established '( dport = :2379 )' 2>/dev/null |
        awk '/"etcd"/ { n = split($3, a, ":"); print a[n] }' | paste -sd, -)
    tb exec "$k" nft -f - <<EOF
table inet scbench
delete table inet scbench
table inet scbench {
    counter conns {}
    counter grpc {}
    counter http1 {}
    counter pkts {}
    set gateway { type inet_service; elements = { 0${gw:+, $gw} }; }
    chain requests {
        type filter hook output priority 0; policy accept;
        tcp dport 2379 tcp sport @gateway return
        tcp dport 2379 counter name pkts
        tcp dport 2379 tcp flags & (syn | ack) == syn counter name conns
        tcp dport 2379 tcp doff 8 @th,280,8 0x01 counter name grpc
        tcp dport 2379 tcp doff 8 @th,256,32 0x504f5354 counter name http1
    }
}
EOF
}

# "grpc http1 conns pkts" of host K's table.
counted() {
    tb exec "$1" nft -j list counters table inet scbench 2>/dev/null |
        jq -r '[.nftables[] | select(.counter) | .counter | {(.name): .packets}] | add |
               "\(.grpc // 0) \(.http1 // 0) \(.conns // 0) \(.pkts // 0)"'
}

# One line of member K's counters: "range txn keepalive watch grant other
# renewed cpu" (renewed: leases renewed, counted by the leader only).
member_counters() {
    tb exec client curl -s -m 2 "http://10.77.0.$1:2379/metrics" 2>/dev/null | awk '
        /^grpc_server_msg_received_total/ {
            seen = 1
            m = $0; sub(/.*grpc_method="/, "", m); sub(/".*/, "", m)
            v = $NF + 0
            if (m == "Range") r += v; else if (m == "Txn") t += v
            else if (m == "LeaseKeepAlive") k += v; else if (m == "Watch") w += v
            else if (m == "LeaseGrant") g += v; else o += v
        }
        /^etcd_debugging_lease_renewed_total / { ren = $2 }
        /^process_cpu_seconds_total / { cpu = $2 }
        END { if (seen) printf "%d %d %d %d %d %d %d %s\n", r, t, k, w, g, o, ren, cpu == "" ? "0" : cpu }'
}

# utime + stime of node K's orchd, in ticks.
orchd_ticks() {
    local pid
    pid=$(cat "$(root_of "$1")/bed/orchd.pid" 2>/dev/null) || { echo 0; return; }
    sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }'
}

# Waits until the members have seen no range or transaction for 3 s in a
# row (bounded): the last groups' state writes, and every node's reading of
# them, are over before an idle window opens.
wait_quiet() {
    local members=$1 k deadline calm=0 was="" is
    deadline=$(($(date +%s) + 60))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        is=$(for ((k = 1; k <= members; k++)); do member_counters "$k" | awk '{ print $1 + $2 }'; done | awk '{ s += $1 } END { print s }')
        if [ "$is" = "$was" ]; then
            calm=$((calm + 1))
            [ "$calm" -lt 3 ] || return 0
        else
            calm=0
        fi
        was=$is
        sleep 1
    done
    say "the members still see reads or writes after 60 s; measuring all the same"
}

measure_idle() {
    local label=$1 n=$2 k t0 t1 el members
    members=$((n < 3 ? n : 3))
    wait_quiet "$members"
    for ((k = 1; k <= n; k++)); do count_on "$k" || return 1; done
    local -a cpu0 cpu1 m0 m1
    for ((k = 1; k <= n; k++)); do cpu0[k]=$(orchd_ticks "$k"); done
    for ((k = 1; k <= members; k++)); do m0[k]=$(member_counters "$k"); done
    t0=$(now)
    say "$label: measuring $IDLE_SECS s at rest"
    sleep "$IDLE_SECS"
    for ((k = 1; k <= n; k++)); do cpu1[k]=$(orchd_ticks "$k"); done
    for ((k = 1; k <= members; k++)); do m1[k]=$(member_counters "$k"); done
    t1=$(now)
    el=$(secs "$t0" "$t1")
    {
        echo
        echo "== idle: $label ($n nodes, $GROUPS_N groups online, Node_lease_ttl $TTL, $el s)"
        printf '%-9s %10s %10s %10s %10s %12s\n' node "grpc/s" "gateway/s" "requests/s" "conns" "orchd CPU"
        for ((k = 1; k <= n; k++)); do
            echo "tbnode$k $(counted "$k") ${cpu0[k]} ${cpu1[k]}"
        done | awk -v el="$el" -v hz="$HZ" '
            { g = $2 / el; h = $3 / el; c = ($7 - $6) / hz / el * 1000
              printf "%-9s %10.2f %10.2f %10.2f %10d %9.2f ms/s\n", $1, g, h, g + h, $4, c
              sg += g; sh += h; sc += c; cn += $4; n++ }
            END { printf "%-9s %10.2f %10.2f %10.2f %10d %9.2f ms/s\n", "all", sg, sh, sg + sh, cn, sc
                  printf "%-9s %10.2f %10.2f %10.2f %10s %9.2f ms/s\n", "per node", sg / n, sh / n, (sg + sh) / n, "", sc / n }'
        echo
        printf '%-9s %9s %9s %11s %9s %9s %9s %10s %10s\n' member "Range/s" "Txn/s" "KeepAlv/s" "Watch/s" "other/s" "all/s" "renewed/s" "etcd CPU"
        for ((k = 1; k <= members; k++)); do
            echo "tbnode$k ${m0[k]} ${m1[k]}"
        done | awk -v el="$el" '
            { r = ($10 - $2) / el; t = ($11 - $3) / el; k = ($12 - $4) / el; w = ($13 - $5) / el
              o = ($14 - $6 + $15 - $7) / el; ren = ($16 - $8) / el; cpu = ($17 - $9) / el * 1000
              a = r + t + k + w + o
              printf "%-9s %9.2f %9.2f %11.2f %9.2f %9.2f %9.2f %10.2f %7.1f ms/s\n", $1, r, t, k, w, o, a, ren, cpu
              sa += a; sr += r; st += t; sk += k; sw += w; so += o; sren += ren; scpu += cpu }
            END { printf "%-9s %9.2f %9.2f %11.2f %9.2f %9.2f %9.2f %10.2f %7.1f ms/s\n", "all", sr, st, sk, sw, so, sa, sren, scpu }'
    } | tee -a "$WORK/report"
}

# ---- the power loss ----------------------------------------------------------

# Samplers of the takeover, each bounded by WAIT_TAKEOVER, in the background.
sample_members() {
    local end=$(($(date +%s) + WAIT_TAKEOVER + SETTLE + 10)) k t sum
    while [ "$(date +%s)" -lt "$end" ]; do
        # One round: the live members' messages together, at the round's
        # middle.
        t=$(now)
        sum=$(for k in 1 2 3; do
            [ "$k" -ne "$VICTIM" ] || continue
            member_counters "$k"
        done | awk '{ s += $1 + $2 + $3 + $4 + $5 + $6; n++ } END { print n + 0, s + 0 }')
        echo "$(awk -v a="$t" -v b="$(now)" 'BEGIN { printf "%.3f", (a + b) / 2 }') $sum"
        sleep 1
    done
}

sample_status() {
    local end=$(($(date +%s) + WAIT_TAKEOVER + SETTLE + 10)) t eps prefix
    eps=${STORE#etcd://}
    prefix=/orch/${eps##*/}/
    eps=${eps%/*}
    while [ "$(date +%s)" -lt "$end" ]; do
        t=$(now)
        # Two ranges: the members, then every node's group rows.
        {
            tb exec client env ETCDCTL_API=3 timeout 5 etcdctl --endpoints="$eps" \
                --command-timeout=2s get --prefix "${prefix}members/" --keys-only 2>/dev/null
            echo "--"
            tb exec client env ETCDCTL_API=3 timeout 5 etcdctl --endpoints="$eps" \
                --command-timeout=2s get --prefix "${prefix}state/node/" 2>/dev/null
        } | awk -v t="$t" -v p="$prefix" '
            $0 == "--" { rows = 1; next }
            !rows && index($0, p "members/") == 1 { member[substr($0, length(p) + 9)] = 1; next }
            rows && key == "" && index($0, p "state/node/") == 1 && $0 ~ /\/rg\// { key = $0; next }
            rows && key != "" {
                split(substr(key, length(p) + 12), a, "/"); key = ""
                s = $0; sub(/.*"state":/, "", s); s += 0
                # Starting, online, stopping or stuck in a failed stop.
                if ((a[1] in member) && s != 0 && s != 2) { c[a[3]]++; w[a[3]] = w[a[3]] a[1] "=" s "," }
                g[a[3]] = 1 }
            END { for (x in g) printf "%s %s %d %s\n", t, x, c[x] + 0, w[x] }'
        sleep 0.5
    done
}

# Milliseconds since midnight of a log line's "HH:MM:SS.mmm".
log_ms() { awk -F'[:. ]' '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'; }

scale_run() {
    local n=$NODES k i t0 t0_ms deadline victims=() done_at=() where=()
    for ((i = 1; i <= GROUPS_N; i++)); do
        [ $(((i - 1) % n + 1)) -ne "$VICTIM" ] || victims+=("$i")
    done
    [ "$(census | awk -v v="$VICTIM" '$2 == v' | wc -l)" -eq "${#victims[@]}" ] ||
        { fail "tbnode$VICTIM does not run its ${#victims[@]} groups"; return 1; }
    for k in 1 2 3 client; do
        [ "$k" = "$VICTIM" ] || count_on "$k" >/dev/null
    done
    for ((k = 1; k <= n; k++)); do [ "$k" -eq "$VICTIM" ] || count_on "$k" >/dev/null; done
    sample_members >"$WORK/members.samples" &
    BG_PIDS+=($!)
    sample_status >"$WORK/status.samples" &
    BG_PIDS+=($!)
    sleep 3
    t0=$(now)
    t0_ms=$(date -d "@${t0%.*}" +%T).${t0#*.}
    t0_ms=$(echo "${t0_ms:0:12}" | log_ms)
    tb power-off "$VICTIM" >/dev/null 2>&1 || { fail "power-off tbnode$VICTIM"; return 1; }
    say "tbnode$VICTIM powered off; ${#victims[@]} groups to take over"
    deadline=$(($(date +%s) + WAIT_TAKEOVER))
    local left=${#victims[@]} dup=0 snap
    while [ "$left" -gt 0 ] && [ "$(date +%s)" -lt "$deadline" ]; do
        snap=$(census)
        # Two nodes with the same group's port at once.
        if [ -n "$(echo "$snap" | awk '{ print $1 }' | sort | uniq -d)" ]; then
            dup=1
            say "a group runs on two nodes at once: $(echo "$snap" | awk '{ c[$1]++; w[$1] = w[$1] " tbnode" $2 } END { for (g in c) if (c[g] > 1) printf "lg%s:%s ", g, w[g] }')"
        fi
        left=0
        for i in "${victims[@]}"; do
            if [ -z "${where[i]:-}" ]; then
                k=$(echo "$snap" | awk -v g="$i" -v v="$VICTIM" '$1 == g && $2 != v { print $2; exit }')
                if [ -n "$k" ]; then
                    where[i]=$k
                    done_at[i]=$(secs "$t0" "$(now)")
                else
                    left=$((left + 1))
                fi
            fi
        done
        sleep 0.2
    done
    [ "$dup" -eq 0 ] || fail "a group ran on two nodes at once (see above)"
    [ "$left" -eq 0 ] || fail "$left of ${#victims[@]} groups not running elsewhere after $WAIT_TAKEOVER s"
    say "every group of tbnode$VICTIM runs elsewhere; watching $SETTLE s more"
    # The whole bed stays as it is: every group once, none moves again.
    local end=$(($(date +%s) + SETTLE)) bad
    while [ "$(date +%s)" -lt "$end" ]; do
        bad=$(census | awk '{ c[$1]++ } END { for (g in c) if (c[g] > 1) print g }')
        [ -z "$bad" ] || { fail "groups on two nodes: $bad"; break; }
        sleep 0.2
    done
    local total
    total=$(census | awk '{ print $1 }' | sort -u | wc -l)
    [ "$total" -eq "$GROUPS_N" ] || fail "$total of $GROUPS_N groups run after the takeover"
    stop_bg

    # Times from the survivors' logs (the day's milliseconds; the run is
    # taken not to cross midnight).
    local logs=() lines
    for ((k = 1; k <= n; k++)); do
        [ "$k" -eq "$VICTIM" ] || logs+=("$(root_of "$k")/bed/orchd.log")
    done
    lines=$WORK/takeover.lines
    : >"$lines"
    for ((k = 1; k <= n; k++)); do
        [ "$k" -eq "$VICTIM" ] || sed -n "s/^\([0-9:.]*\) orchd\[[0-9]*\]: /\1 tbnode$k /p" "$(root_of "$k")/bed/orchd.log" >>"$lines"
    done
    local vre
    vre=$(printf 'lg%s|' "${victims[@]}")
    vre="group (${vre%|}):"
    {
        echo
        echo "== power loss of tbnode$VICTIM ($n nodes, $GROUPS_N groups, ${#victims[@]} on tbnode$VICTIM, Node_lease_ttl $TTL)"
        echo "from the survivors' orchd logs, seconds after the power cut:"
        grep -E " $vre" "$lines" | awk -v t0="$t0_ms" -v vre="$vre" '
            { split($1, a, "[:.]"); ms = ((a[1] * 60 + a[2]) * 60 + a[3]) * 1000 + a[4]
              d = (ms - t0) / 1000; if (d < -43200) d += 86400; if (d < 0) next
              g = $4; sub(/:$/, "", g)
              if ($0 ~ /has left the cluster/) { if (!(g in left)) left[g] = d; movers[g] = movers[g] + 1 }
              else if ($0 ~ /: placed on /) placed[g]++
              else if ($0 ~ /: going online$/) { going[g] = d; starts[g]++ }
              else if ($0 ~ /: online$/) { on[g] = d; node[g] = $2 }
              else if ($0 ~ /cannot claim/) claimfail++
              else if ($0 ~ /cannot place/) placefail++ }
            END {
              n = 0; for (g in on) { n++; if (first == "" || on[g] < first) first = on[g]; if (on[g] > last) last = on[g] }
              for (g in left) if (lf == "" || left[g] < lf) lf = left[g]
              for (g in left) if (left[g] > ll) ll = left[g]
              for (g in starts) if (starts[g] > 1) twice++
              for (g in movers) { mv += movers[g]; nm++ }
              for (g in placed) pl += placed[g]
              printf "  the node seen gone (first, last group):  %.2f  %.2f\n", lf, ll
              printf "  groups online elsewhere:               %d, the first at %.2f, the last at %.2f\n", n, first, last
              printf "  placements written: %d; nodes that saw the loss and tried to move each group: %.1f on average\n", pl, nm ? mv / nm : 0
              printf "  groups started more than once: %d; claims refused: %d; placements refused: %d\n", twice + 0, claimfail + 0, placefail + 0
              for (g in on) per[node[g]]++
              printf "  taken by:"; for (x in per) printf " %s:%d", x, per[x]; printf "\n" }'
        echo "from the process census (every 0.2 s): the last group's ldapfix seen at $(for i in "${victims[@]}"; do echo "${done_at[i]:-never}"; done | sort -g | tail -n 1) s"
        echo "the store's group rows read by the client (every 0.5 s): $(awk '$3 > 1' "$WORK/status.samples" | wc -l) samples with a group starting or online on two nodes, of $(wc -l <"$WORK/status.samples") group rows"
    } | tee -a "$WORK/report"
    [ "$(awk '$3 > 1' "$WORK/status.samples" | wc -l)" -eq 0 ] || {
        awk '$3 > 1' "$WORK/status.samples" | head -n 5 >&2
        fail "the store showed a group on two nodes"
    }

    # etcd's load: the messages between two rounds of the members' counters,
    # as a rate, at the second (since the power cut) of the later round.
    # A round that missed a member (it did not answer in time) is left out.
    local want=$((VICTIM <= 3 ? 2 : 3))
    awk -v t0="$t0" -v want="$want" '
        $2 != want { next }
        { if (pt != "") { s = int($1 - t0 + 100) - 100; r[++n] = ($3 - pv) / ($1 - pt); at[n] = s
                            if (s >= 0 && base == "") base = pv; if (s <= 15) last = $3 }
          pt = $1; pv = $3 }
        END {
          for (i = 1; i <= n; i++) if (r[i] > peak) { peak = r[i]; pk = at[i] }
          printf "etcd during the takeover: gRPC messages received per second at the live members together (the client'"'"'s reads included); peak %.0f/s at %+ds\n", peak, pk
          for (i = 1; i <= n; i++) printf "%s %+3ds %5.0f%s", (i % 8 == 1 ? " " : ""), at[i], r[i], (i % 8 == 0 || i == n) ? "\n" : ""
          printf "  messages from the power cut to +15 s: %d\n", last - base
        }' "$WORK/members.samples" | tee -a "$WORK/report"
    local cg ch
    read -r cg ch _ _ <<<"$(counted client)"
    echo "  the client's own store reads meanwhile: $cg gRPC calls, $ch gateway requests" | tee -a "$WORK/report"

    # Back on: it rejoins and starts none of what moved.
    tb power-on "$VICTIM" >/dev/null 2>&1 || { fail "power-on tbnode$VICTIM"; return 1; }
    deadline=$(($(date +%s) + WAIT_REJOIN))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        adm_on 1 status 2>/dev/null | grep -q "^Node tbnode$VICTIM  *in cluster" && break
        sleep 0.5
    done
    adm_on 1 status 2>/dev/null | grep -q "^Node tbnode$VICTIM  *in cluster" ||
        fail "tbnode$VICTIM not back in the cluster within $WAIT_REJOIN s"
    sleep $((2 * TTL))
    local back on2
    back=$(census | awk -v v="$VICTIM" '$2 == v' | wc -l)
    on2=$(census | awk '{ c[$1]++ } END { for (g in c) if (c[g] > 1) print g }' | wc -l)
    echo "tbnode$VICTIM powered on again: back in the cluster; it runs $back groups; groups on two nodes: $on2" |
        tee -a "$WORK/report"
    [ "$back" -eq 0 ] && [ "$on2" -eq 0 ] || fail "after the power-on: $back groups on tbnode$VICTIM, $on2 on two nodes"
}

# The $1 bed, of $2 nodes, up with every group online, and its cost at rest
# measured; the run ends when its groups are not all online.
idle_bed() {
    bed_up "$2" || exit 1
    make_groups "$2" && online_all "$2" || { fail "the $1 bed's groups"; exit 1; }
    echo "== start: $2 nodes: $GROUPS_N groups made in $T_CONFIG s, online in $T_ONLINE s" >>"$WORK/report"
    measure_idle "$1 bed" "$2" || fail "idle measurement"
}

# ---- main --------------------------------------------------------------------

: >"$WORK/report"
if [ "$ONLY" != scale ]; then
    idle_bed small "$SMALL"
    bed_down
fi
if [ "$ONLY" != idle ]; then
    idle_bed large "$NODES"
    scale_run
    bed_down
fi
echo
echo "==== idle_scale summary"
cat "$WORK/report"
[ "$FAILED" -eq 0 ] || { echo "idle_scale: FAILED (see above)"; exit 1; }
