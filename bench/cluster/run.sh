#!/bin/bash
# The node-loss benchmark, side by side: the directory server group under
# orchd (Node_lease_ttl 5 and 3) and under Pacemaker with Corosync (their
# default timings and the shortest that their documentation allows), on
# the same test bed of three nodes with the same 389 instance and the same
# start script.  Root only.
#
#   bench/cluster/run.sh [BUILD]
#     SAMPLES=K      samples of each fault in each configuration (default 5)
#     ONLY=ours|pacemaker   one side only
#
# Faults: the owner's power cut (testbed.sh power-off), and the owner
# partitioned from every other host, both ways (testbed.sh partition).  For
# each: the time from the fault until cn=monitor answers through the moving
# address 10.77.0.200 from the client namespace (a search every 50 ms, each
# in the background with a limit of its own); for the partition also the
# gap from the old server's death to the new one's start (negative: both
# ran at once).  Each partition sample of orchd's has a bed of its own:
# the partitioned owner may keep the group ERROR_STOP_FAILED once it is
# back (counted and shown), which would bar the next failover.
# Everything the bench makes (bed "pk", instance "pkbench",
# BUILD/bench-cluster) is removed at its end, also when it fails or is
# interrupted; the samples stay in BUILD/bench-cluster-results.
set -u

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$top/$build ;; esac
bin=$build/bin
samples=${SAMPLES:-5}
only=${ONLY:-}
bed=pk
instance=pkbench
work=$build/bench-cluster
results=$build/bench-cluster-results
srv=$work/srv/slapd-$instance
addr=10.77.0.200
group=pk-rg
client_ns=orchtb-$bed-client
nodes="tbnode1 tbnode2 tbnode3"
# Bounds, in rounds: 50 ms rounds of searches (60 s), 20 ms rounds of the
# server watch (60 s), tenths of a second of the other waits.
POLL_ROUNDS=1200
WATCH_ROUNDS=3000
WAIT_LONG=900

unset ORCH_ROOT ORCH_STORE ORCH_FENCE TESTBED_NAME

# shellcheck source=scripts/lib/time.sh
. "$top/scripts/lib/time.sh"
# shellcheck source=scripts/lib/bed.sh
. "$top/scripts/lib/bed.sh"
say() { printf '%s bench-cluster: %s\n' "$(date +%T)" "$*" >&2; }
die() {
    say "$*"
    exit 1
}

pk() { bash "$top/scripts/testbed-pacemaker.sh" --name "$bed" "$@"; }

answers() {
    nsenter --net="/run/netns/$client_ns" timeout 4 ldapsearch -x -H "ldap://$addr:389" \
        -b cn=monitor -s base -o nettimeout=2 -l 2 currentconnections >/dev/null 2>&1
}

# ---- cleanup ----------------------------------------------------------------

watcher=""
cleanup() {
    local rc=$? n
    trap - EXIT INT TERM HUP
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null
    wait 2>/dev/null
    if [ "$rc" -ne 0 ]; then
        # The nodes' logs outlive a failed run.
        for n in $nodes; do
            mkdir -p "$results/failed/$n"
            cp "$work/bed/$n"/bed/*.log "$work/bed/$n"/pcmk/var-log-*/*.log "$results/failed/$n/" 2>/dev/null
        done
        cp "/var/log/dirsrv/slapd-$instance/errors" "$results/failed/" 2>/dev/null
        tb status >"$results/failed/status" 2>&1
        say "the nodes' logs: $results/failed"
    fi
    say "taking down bed $bed and instance $instance"
    pk down >/dev/null 2>&1 || tb down
    mkdir -p "$work/state"
    sh "$top/scripts/demo-dirsrv.sh" remove "$instance" "$work/state" || true
    rm -rf "$work"
}

# ---- measuring --------------------------------------------------------------

# The ms of the first answer of cn=monitor through the address after the
# fault; "" when none came within POLL_ROUNDS.
poll_answer() { first_success "$work/poll" "$POLL_ROUNDS" 0.05 answers | cut -d' ' -f2; }

# The instance's live ns-slapd processes, "PID:START_MS" each, START_MS its
# start on the wall clock (the kernel's start in ticks since boot, moved by
# the offset between the wall clock and the time since boot).
servers() {
    local p st ticks up off tck
    tck=$(getconf CLK_TCK)
    for p in $(pgrep -x ns-slapd); do
        tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" | grep -qF "/slapd-$instance " || continue
        st=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null) || continue
        case ${st%% *} in Z | X | '') continue ;; esac
        ticks=$(echo "$st" | cut -d' ' -f20)
        up=$(cut -d' ' -f1 /proc/uptime)
        off=$(($(now_ms) - $(echo "$up" | tr -d .)0))
        printf ' %s:%s' "$p" "$((off + ticks * 1000 / tck))"
    done
}

one_server() { [ "$(servers | wc -w)" -eq 1 ]; }

# In the background: a line "MS SERVER..." in $1 each time the set of
# servers changes, until $1.stop is there (bounded by WATCH_ROUNDS).
start_watch() {
    local f=$1
    rm -f "$f" "$f.stop"
    (
        prev=x
        for ((i = 0; i < WATCH_ROUNDS; i++)); do
            cur=$(servers)
            # The start of a pid is fixed: compare the pids alone.
            here=$(echo "$cur" | sed 's/:[0-9]*//g')
            if [ "$here" != "$prev" ]; then
                echo "$(now_ms)$cur" >>"$f"
                prev=$here
            fi
            [ ! -e "$f.stop" ] || break
            sleep 0.02
        done
    ) &
    watcher=$!
}

stop_watch() {
    : >"$1.stop"
    wait "$watcher" 2>/dev/null
    watcher=""
}

# From a watch file: "DEATH_MS NEWSTART_MS" of the first server listed and
# of the first other one; "-" for what did not happen.
lives() {
    awk '
        NR == 1 { split($2, a, ":"); old = a[1] }
        {
            seen = 0
            for (i = 2; i <= NF; i++) {
                split($i, a, ":")
                if (a[1] == old) seen = 1
                else if (newstart == "") newstart = a[2]
            }
            if (!seen && death == "") death = $1
        }
        END { print (death == "" ? "-" : death), (newstart == "" ? "-" : newstart) }' "$1"
}

# Waits until the old server is dead and a new one started (bounded).
wait_lives() {
    local f=$1 i
    for ((i = 0; i < WAIT_LONG; i++)); do
        case $(lives "$f") in *-*) ;; *) return 0 ;; esac
        sleep 0.1
    done
    return 1
}

# Fault $1 (power or partition) on node $2, the servers watched into $3
# from a moment before; t0 (the caller's), the fault's ms since the epoch.
strike() {
    start_watch "$3"
    sleep 0.2
    t0=$(now_ms)
    if [ "$1" = power ]; then
        tb power-off "$2" 2>/dev/null
    else
        tb partition "$2" 2>/dev/null
    fi
}

record() { echo "$*" >>"$results/samples"; }

secs() { awk -v d="$1" 'BEGIN { printf "%.3f", d / 1000 }'; }

# Seconds from $1 to $2 (ms), or "-" when $2 is.
ms_from() { if [ "$2" = - ]; then echo -; else secs $(($2 - $1)); fi; }

# ---- orchd ------------------------------------------------------------------

adm() {
    local n=$1
    shift
    tb exec "$n" timeout 60 orchadm "$@"
}

etcd_healthy() { [ "$(etcdctl_bed endpoint health 2>&1 | grep -c 'is healthy')" -eq 3 ]; }

# The group's owner as node $1 sees it.
ours_owner() {
    adm "$1" status "$group" 2>/dev/null | sed -n 's/^Group .*, owner \([^ )]*\))$/\1/p'
}

# The group's state on node $1 as node $2 sees it.
ours_state() {
    adm "$2" status "$group" 2>/dev/null | awk -v n="$1" '/^  [^ ]/ && $1 == n { print $2; exit }'
}

ours_online_on() { [ "$(ours_state "$1" "$2")" = ONLINE ]; }

ours_settled_on() { case $(ours_state "$1" "$2") in OFFLINE | ERROR_STOP_FAILED) return 0 ;; esac; return 1; }

ours_in_cluster() {
    adm "$2" status 2>/dev/null | awk -v n="$1" '$1 == "Node" && $2 == n { print $3; exit }' | grep -qx in
}

ours_up() {
    local ttl=$1
    tb up 3 --dir "$work/bed" --bin "$bin" --cluster pkbench --lease-ttl "$ttl" >/dev/null ||
        die "the bed did not come up"
    adm tbnode1 type register "$top/src/cmd/ha-services/logicalhostname/ZELT.LogicalHostname.json" \
        -b "$bin" >/dev/null || die "type register"
    adm tbnode1 type register "$top/src/cmd/ha-services/orvel/ZELT.orvel.json" -b "$bin" \
        >/dev/null || die "type register"
    adm tbnode1 group create "$group" -p "Nodelist=tbnode1,tbnode2,tbnode3" >/dev/null || die "group"
    adm tbnode1 resource create pk-lh -g "$group" -t ZELT.LogicalHostname -x "HostnameList=$addr" \
        -x NetIfList=eth0 >/dev/null || die "resource pk-lh"
    # As the cluster demo has it: a probe every 10 s, START within 60 s.
    adm tbnode1 resource create pk-ds -g "$group" -t ZELT.orvel -x "Confdir_list=$srv" \
        -p "Port_list=$addr/389/tcp" -p Thorough_probe_interval=10 -p START_TIMEOUT=60 \
        -p STOP_TIMEOUT=60 >/dev/null || die "resource pk-ds"
    adm tbnode1 group online "$group" -n tbnode1 >/dev/null || die "group online"
    wait_for "$WAIT_LONG" ours_online_on tbnode1 tbnode1 || die "the group is not ONLINE on tbnode1"
    wait_for "$WAIT_LONG" answers || die "cn=monitor does not answer through $addr"
}

# Moves etcd's leadership off the owner $1 and waits a lease ($2 s): a new
# leader gives every lease a whole TTL again, which would add an election
# and a lease to the figure.
leader_off() {
    local owner=$1 ttl=$2 leader to id
    leader=$(etcd_leader)
    [ "$leader" = "$owner" ] || return 0
    for to in $nodes; do [ "$to" = "$owner" ] || break; done
    id=$(member_id "$to")
    etcdctl_bed move-leader "$id" >/dev/null 2>&1 || say "move-leader to $to failed"
    sleep "$ttl"
}

# The lines of file $1 from line $2 on that hold a time of day
# (HH:MM:SS.mmm) in field $4, each after its time from $3 (ms since the
# epoch): orchd's lines have it first, Corosync's and Pacemaker's third.
stamped() {
    local base
    base=$(($3 % 1000 + 1000 * $(date -d "@$(($3 / 1000))" '+((%-H * 60 + %-M) * 60 + %-S)')))
    tail -n "+$2" "$1" 2>/dev/null | awk -v base="$base" -v f="$4" '
        $f ~ /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]$/ {
            split($f, t, /[:.]/)
            d = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] - base
            if (d < -43200000) d += 86400000
            printf "+%.3f %s\n", d / 1000, $0
        }'
}

mark() { if [ -f "$1" ]; then echo $(($(wc -l <"$1") + 1)); else echo 1; fi; }

# The seconds from the fault of the first line of the stamped file $1 that
# matches $2, or "-".
first_at() { [ -f "$1" ] || { echo - && return; }; awk -v re="$2" '$0 ~ re { sub(/^\+/, "", $1); print $1; found = 1; exit } END { if (!found) print "-" }' "$1"; }

# One line of the breakdown file: the sample's steps, in seconds from the
# fault, NAME=SECONDS each.
steps() { echo "$*" >>"$results/steps"; }

# Moves etcd's leadership to the owner $1 and waits a lease ($2 s).
leader_on() {
    local owner=$1 ttl=$2 id
    [ "$(etcd_leader)" != "$owner" ] || return 0
    id=$(member_id "$owner")
    etcdctl_bed move-leader "$id" >/dev/null 2>&1 || say "move-leader to $owner failed"
    sleep "$ttl"
}

# A sample of fault $2 on the owner, the k-th ($3) at Node_lease_ttl $1;
# with $4 "leader", the owner's etcd member leads when the fault comes.
ours_sample() {
    local ttl=$1 fault=$2 k=$3 cfg="orvel TTL $1" owner t0 ans survivor n marks="" m w lv leader
    owner=$(ours_owner tbnode1)
    [ -n "$owner" ] || owner=$(ours_owner tbnode2)
    [ -n "$owner" ] || die "no owner of $group"
    if [ "${4:-}" = leader ]; then
        cfg="$cfg, owner leads etcd"
        leader_on "$owner" "$ttl"
    else
        leader_off "$owner" "$ttl"
    fi
    leader=$(etcd_leader)
    for n in $nodes; do marks="$marks $n:$(mark "$work/bed/$n/bed/orchd.log")"; done
    w=$results/watch.ours-$ttl-$fault-$k
    strike "$fault" "$owner" "$w"
    ans=$(poll_answer)
    [ -n "$ans" ] || die "$cfg $fault: cn=monitor did not answer within 60 s"
    [ "$fault" = power ] || wait_lives "$w" || say "$cfg $fault: no new server seen"
    stop_watch "$w"
    survivor=""
    for n in $nodes; do
        [ "$n" = "$owner" ] || {
            survivor=$(ours_owner "$n")
            [ -z "$survivor" ] || break
        }
    done
    lv=$(lives "$w")
    record "$cfg|$fault|$k|$t0|$ans|${lv% *}|${lv#* }|$owner|$survivor|etcd leader $leader"
    say "$cfg $fault $k: $owner -> $survivor, answers after $(secs $((ans - t0))) s"
    cp "/var/log/dirsrv/slapd-$instance/errors" "$results/errors.ours-$ttl-$fault-$k" 2>/dev/null
    if [ "$fault" = power ]; then
        tb power-on "$owner" >/dev/null 2>&1 || die "power-on $owner"
    else
        tb heal "$owner" 2>/dev/null
    fi
    wait_for "$WAIT_LONG" ours_in_cluster "$owner" "$survivor" || die "$owner did not rejoin"
    wait_for "$WAIT_LONG" etcd_healthy || die "etcd not healthy after $owner came back"
    wait_for "$WAIT_LONG" ours_online_on "$survivor" "$survivor" || die "not ONLINE on $survivor"
    wait_for "$WAIT_LONG" answers || die "no answer after $owner came back"
    # Cut off from the store, the old owner's stop of what its lost lease
    # left may fail (MONITOR_STOP reads the store): the group then stays
    # ERROR_STOP_FAILED there once it is back, and no other node would
    # start it again without an administrator.  Counted; each partition
    # sample has a bed of its own.
    if [ "$fault" = partition ]; then
        wait_for 100 ours_settled_on "$owner" "$survivor"
        if [ "$(ours_state "$owner" "$survivor")" = ERROR_STOP_FAILED ]; then
            say "$cfg $fault $k: $group is ERROR_STOP_FAILED on $owner once it is back"
            echo "$cfg|$fault|$k|$group ERROR_STOP_FAILED on $owner once it was back" >>"$results/notes"
        fi
    fi
    # The survivor's lines once its group is online, its last step.
    local o=$results/orchd.ours-$ttl-$fault-$k
    for m in $marks; do
        [ "${m%%:*}" = "$survivor" ] || continue
        stamped "$work/bed/$survivor/bed/orchd.log" "${m#*:}" "$t0" 1 >"$o"
    done
    steps "$cfg|$fault|lease end seen=$(first_at "$o" 'has left the cluster')" \
        "|address up=$(first_at "$o" 'pk-lh START: Added')" \
        "|address START done=$(first_at "$o" 'pk-lh START: done')" \
        "|server START=$(first_at "$o" 'pk-ds START: running')" \
        "|ns-slapd started=$(ms_from "$t0" "${lv#* }")" \
        "|answering=$(ms_from "$t0" "$ans")" \
        "|group online=$(first_at "$o" "group $group: online")"
}

# The group offline first: the agent stops the server cleanly.
ours_down() {
    adm tbnode1 group offline "$group" >/dev/null 2>&1
    tb down >/dev/null 2>&1 || die "bed down"
}

run_ours() {
    local ttl k
    for ttl in 5 3; do
        say "orvel: bed up, Node_lease_ttl $ttl"
        ours_up "$ttl"
        for ((k = 1; k <= samples; k++)); do ours_sample "$ttl" power "$k"; done
        if [ "$ttl" = 5 ]; then
            for ((k = 1; k <= samples; k++)); do ours_sample "$ttl" power "$k" leader; done
        fi
        ours_down
        for ((k = 1; k <= samples; k++)); do
            ours_up "$ttl"
            ours_sample "$ttl" partition "$k"
            ours_down
        done
    done
}

# ---- Pacemaker --------------------------------------------------------------

pk_dc() {
    local n
    for n in "$@"; do
        pk exec "$n" timeout 10 crm_mon -1 2>/dev/null |
            sed -n 's/^ *\* Current DC: \([^ ]*\) .*$/\1/p' | grep . && return 0
    done
}

pk_log() {
    case $2 in
    pacemaker) echo "$work/bed/$1/pcmk/var-log-pacemaker/pacemaker.log" ;;
    corosync) echo "$work/bed/$1/pcmk/var-log-corosync/corosync.log" ;;
    esac
}

pk_settled_on() { [ "$(pk where "$1")" = "$1" ] && answers; }

pk_sample() {
    local timing=$1 fault=$2 k=$3 cfg="Pacemaker $1" dc owner n t0 ans survivor="" w lv others=""
    dc=$(pk_dc $nodes)
    # Not on the DC: its loss would add an election of the DC to the
    # figure, as the etcd leader's would to orchd's.
    for owner in $nodes; do [ "$owner" = "$dc" ] || break; done
    for n in $nodes; do [ "$n" = "$owner" ] || others="$others $n"; done
    pk exec "$dc" crm_resource --move -r pkgrp -N "$owner" >/dev/null 2>&1
    wait_for "$WAIT_LONG" pk_settled_on "$owner" || die "$cfg: the group did not settle on $owner"
    sleep 1
    # At the short timings the survivors' membership may flap and start a
    # second server meanwhile (the table leaves such samples out).
    wait_for 100 one_server || say "$cfg $fault $k: more than one server runs before the fault"
    local marks="" m pl cl
    for n in $nodes; do
        marks="$marks $n:$(mark "$(pk_log "$n" pacemaker)"):$(mark "$(pk_log "$n" corosync)")"
    done
    w=$results/watch.pk-$timing-$fault-$k
    strike "$fault" "$owner" "$w"
    ans=$(poll_answer)
    if [ -z "$ans" ]; then
        say "$cfg $fault $k: cn=monitor did not answer within 60 s"
        ans=-
    fi
    [ "$fault" = power ] || wait_lives "$w" || say "$cfg $fault: no end of the old server or no new one seen"
    stop_watch "$w"
    for n in $others; do
        survivor=$(pk where "$n")
        [ -z "$survivor" ] || break
    done
    lv=$(lives "$w")
    record "$cfg|$fault|$k|$t0|$ans|${lv% *}|${lv#* }|$owner|$survivor|DC $dc"
    [ "$ans" = - ] || say "$cfg $fault $k: $owner -> $survivor, answers after $(secs $((ans - t0))) s"
    pl=$results/pacemaker.pk-$timing-$fault-$k
    cl=$results/corosync.pk-$timing-$fault-$k
    for m in $marks; do
        n=${m%%:*}
        [ "$n" = "$survivor" ] || continue
        m=${m#*:}
        stamped "$(pk_log "$n" pacemaker)" "${m%%:*}" "$t0" 3 >"$pl"
        stamped "$(pk_log "$n" corosync)" "${m#*:}" "$t0" 3 >"$cl"
    done
    if [ -z "$survivor" ]; then : >"$pl" && : >"$cl"; fi
    steps "$cfg|$fault|membership=$(first_at "$cl" 'A new membership')" \
        "|node lost=$(first_at "$pl" 'pacemaker-controld.*(Cluster node [^ ]* is now lost|Node [^ ]* state is now lost)')" \
        "|address START=$(first_at "$pl" 'execution of start operation for pkip')" \
        "|address START done=$(first_at "$pl" 'Result of start operation for pkip')" \
        "|server START=$(first_at "$pl" 'execution of start operation for pkds')" \
        "|ns-slapd started=$(ms_from "$t0" "${lv#* }")" \
        "|answering=$(ms_from "$t0" "$ans")"
    if [ "$fault" = power ]; then
        pk power-on "$owner" >/dev/null 2>&1 || die "power-on $owner"
    else
        tb heal "$owner" 2>/dev/null
    fi
    pk wait-online >/dev/null || die "$cfg: not every node online again"
    # Failed starts of the sample would bar nodes from the next one.
    pk exec "$dc" crm_resource --cleanup -r pkgrp >/dev/null 2>&1
}

run_pacemaker() {
    local timing k
    for timing in default short; do
        say "Pacemaker: bed up, $timing timings"
        pk up 3 --timing "$timing" --dir "$work/bed" || die "the Pacemaker bed did not come up"
        pk group "$srv" || die "the Pacemaker group did not start"
        for ((k = 1; k <= samples; k++)); do pk_sample "$timing" power "$k"; done
        for ((k = 1; k <= samples; k++)); do pk_sample "$timing" partition "$k"; done
        for n in $nodes; do cp "$work/bed/$n/pcmk/var-log-pacemaker/pacemaker.log" \
            "$results/pacemaker-$timing-$n.log" 2>/dev/null; done
        pk down >/dev/null 2>&1 || die "Pacemaker bed down"
    done
}

# ---- the table --------------------------------------------------------------

table() {
    awk -F'|' '
        function stat(cfg, f,   n, i, j, t, v, med) {
            n = cnt[cfg, f]
            if (n == 0) { printf "%-34s %-10s %3d %8s %8s %8s", cfg, f, 0, "-", "-", "-"; return }
            for (i = 1; i <= n; i++) v[i] = d[cfg, f, i]
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            printf "%-34s %-10s %3d %8.3f %8.3f %8.3f", cfg, f, n, med / 1000, v[1] / 1000, v[n] / 1000
        }
        {
            cfg = $1; f = $2
            if (!((cfg, f) in cnt)) { order[++no] = cfg SUBSEP f; cnt[cfg, f] = 0 }
            if (!((cfg, f) in cnt)) { order[++no] = cfg SUBSEP f; cnt[cfg, f] = 0 }
            if ($5 == "-") { lost[cfg, f]++; next }
            # Not a sample of the fault: a server that outlived its node'"'"'s
            # power, or one started before the fault, ran elsewhere already.
            if ((f == "power" && $6 == "-") || ($7 != "-" && $7 < $4)) { bad[cfg, f]++; next }
            i = ++cnt[cfg, f]
            d[cfg, f, i] = $5 - $4
            gap[cfg, f, i] = ($6 == "-" || $7 == "-") ? "n/a" : sprintf("%+.3f", ($7 - $6) / 1000)
        }
        END {
            printf "%-34s %-10s %3s %8s %8s %8s  %s\n", "", "fault", "n", "median", "min", "max",
                "old server death -> new server start, each sample (s)"
            for (o = 1; o <= no; o++) {
                split(order[o], k, SUBSEP)
                stat(k[1], k[2])
                g = ""
                if (k[2] == "partition")
                    for (i = 1; i <= cnt[k[1], k[2]]; i++) g = g " " gap[k[1], k[2], i]
                if ((k[1], k[2]) in lost) g = g "  (" lost[k[1], k[2]] " more: no answer within 60 s)"
                if ((k[1], k[2]) in bad) g = g "  (" bad[k[1], k[2]] " more left out: the server ran on another node than the owner before the fault)"
                printf " %s\n", g
            }
        }' "$results/samples"
}

breakdown() {
    awk -F'|' '
        function median(list,   n, v, i, j, t) {
            n = split(list, v, " ")
            if (n == 0) return "-"
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
            return sprintf("%.3f", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2)
        }
        {
            key = $1 " " $2
            if (!(key in seen)) { seen[key] = 1; order[++no] = key; nst[key] = 0 }
            for (i = 3; i <= NF; i++) {
                split($i, kv, "=")
                name = kv[1]; sub(/^ +/, "", name); sub(/ +$/, "", name)
                if (!((key, name) in has)) { has[key, name] = 1; st[key, ++nst[key]] = name }
                if (kv[2] != "-") val[key, name] = val[key, name] " " kv[2]
            }
        }
        END {
            for (o = 1; o <= no; o++) {
                key = order[o]
                line = sprintf("%-44s", key)
                for (i = 1; i <= nst[key]; i++) line = line sprintf("  %s %s", st[key, i], median(val[key, st[key, i]]))
                print line
            }
        }' "$results/steps"
}

# ---- main -------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || die "run as root: the test bed's namespaces and the 389 instance need it"
case $samples in '' | *[!0-9]* | 0) die "SAMPLES: a number from 1" ;; esac
for p in orchd orchadm wardctl hafoip_start orvel_svc_start orvel_probe; do
    [ -x "$bin/$p" ] || die "no $bin/$p: build first"
done
trap cleanup EXIT
trap 'say interrupted; exit 130' INT TERM HUP
rm -rf "$results"
mkdir -p "$results" "$work/state"
pk down >/dev/null 2>&1
say "a 389 instance $instance listening on $addr:389 only"
sh "$top/scripts/demo-dirsrv.sh" create "$instance" 389 "$srv" "$work/state" "$addr" ||
    die "no 389 instance"
[ "$only" = pacemaker ] || run_ours
[ "$only" = ours ] || run_pacemaker
echo
echo "fault -> cn=monitor answering through $addr from the client (s); $samples samples each"
echo "Pacemaker without a fencing device (stonith-enabled=false): this favours it; a real cluster fences first"
table | tee "$results/table"
if [ -s "$results/notes" ]; then
    echo
    echo "samples after which an administrator would have to step in:"
    sed 's/|/ /g; s/^/  /' "$results/notes" | tee -a "$results/table"
fi
echo
echo "where the time goes: median of each step over the samples, seconds from the fault"
breakdown | tee -a "$results/table"
echo "samples and logs: $results"
