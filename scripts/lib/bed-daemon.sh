# shellcheck shell=bash
# The start of a bed's daemon, for testbed.sh and the beds made on it
# (bash; sourced).

# The program that a bed's daemon starts as, after its namespaces and
# environment: /bin/bash -c "$BED_EXEC" PIDFILE COMMAND...  It closes every
# descriptor beyond the standard three (a test's pipe held by a daemon
# would never end), writes its pid to PIDFILE whole, and runs COMMAND in
# its place.
# shellcheck disable=SC2016,SC2034  # for the inner shell, and the callers'
BED_EXEC='for f in /proc/self/fd/*; do
    n=${f##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"
done
echo $$ >"$0.new" && mv "$0.new" "$0" && exec "$@"'

# Waits for the pid file $1 of a daemon on its way (WAIT_PIDFILE tenths of
# a second at most): 1 when it did not come.
wait_pidfile() {
    local i
    for ((i = 0; i < WAIT_PIDFILE; i++)); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
