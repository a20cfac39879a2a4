# shellcheck shell=bash
# For testbed.sh and the beds made on it (bash; sourced): the bed's record,
# the options before the verb, and the start of a bed's daemon.

# The value of KEY $1 in the record $BED.
bed_get() { sed -n "s/^$1=//p" "$BED" 2>/dev/null | head -n 1; }

# The node numbers of the bed, in order.
node_numbers() { awk '$1 == "host" && $2 ~ /^[0-9]+$/ { print $2 }' "$BED" 2>/dev/null; }

# The options --name NAME before the verb: NAME from the last one, and in
# NAME_WORDS the words that they take, for the caller to shift.
name_options() {
    NAME_WORDS=0
    while [ $# -gt 0 ] && [ "$1" = --name ]; do
        # shellcheck disable=SC2034  # the caller's
        NAME=${2:?--name needs a name}
        shift 2
        NAME_WORDS=$((NAME_WORDS + 2))
    done
}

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
