# shellcheck shell=sh
# Clocks and bounded waits for the scripts (POSIX sh; sourced).

now_ms() { date +%s%3N; }
stamp() { date +%H:%M:%S.%3N; }

# Seconds, with milliseconds, from $1 (ms) until $2 (ms, default now).
ms_between() {
    d=$((${2:-$(now_ms)} - $1))
    printf '%d.%03d s' "$((d / 1000))" "$((d % 1000))"
}
since() { ms_between "$1"; }

# Runs the command $2... every tenth of a second until it succeeds, $1
# times at most: 0 once it has, 1 when it never did.
wait_for() {
    wait_tries=$1
    shift
    while [ "$wait_tries" -gt 0 ]; do
        if "$@"; then return 0; fi
        wait_tries=$((wait_tries - 1))
        [ "$wait_tries" -eq 0 ] || sleep 0.1
    done
    return 1
}

# Starts the command $4... in the background every $3 seconds, $2 times at
# most, until one run has succeeded; the command bounds each run itself.
# Not one run after the other: a run that waits (a search sent while the
# address is nowhere waits for its connection) would hide the moment that
# the next one would succeed.  Prints "SENT DONE RUNS" of the success that
# ended first (ms since the epoch of its start and of its end; RUNS, how
# many were started), nothing when none succeeded.  Its files are in the
# directory $1, which it makes and removes.
first_success() {
    fs_dir=$1
    fs_rounds=$2
    fs_period=$3
    shift 3
    rm -rf "$fs_dir"
    mkdir -p "$fs_dir"
    fs_runs=0
    fs_pids=
    while [ "$fs_runs" -lt "$fs_rounds" ]; do
        (
            s=$(now_ms)
            # Renamed into place: a file that is there is whole.
            if "$@"; then
                echo "$s $(now_ms)" >"$fs_dir/t.$fs_runs" && mv "$fs_dir/t.$fs_runs" "$fs_dir/ok.$fs_runs"
            fi
        ) >/dev/null &
        fs_pids="$fs_pids $!"
        sleep "$fs_period"
        fs_runs=$((fs_runs + 1))
        if ls "$fs_dir"/ok.* >/dev/null 2>&1; then break; fi
    done
    # The runs still on their way may have succeeded earlier.
    for fs_p in $fs_pids; do wait "$fs_p" 2>/dev/null || true; done
    fs_first=$(cat "$fs_dir"/ok.* 2>/dev/null | sort -n -k 2 | head -n 1)
    rm -rf "$fs_dir"
    [ -z "$fs_first" ] || echo "$fs_first $fs_runs"
}
