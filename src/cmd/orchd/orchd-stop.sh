#!/bin/sh
# orchd-stop UNIT: the ExecStop of orchd's service unit.
#
# A stop of the unit is orchd's orderly shutdown (orchd -k): the groups
# online here move to the next node of their Nodelist or go offline.  In
# the stop half of a restart (the unit's job is then a restart) orchd ends
# leaving every group and its servers as they are (orchd -q), and the orchd
# that the start half runs takes them back.  When the job cannot be told,
# it is a stop: a group offline is the safe side of a doubt.
set -u
unit=${1:-orchd.service}
orchd="${ORCH_ROOT:-}/usr/cluster/bin/orchd"
pidfile="${ORCH_ROOT:-}/var/run/orch/orchd.pid"
# No orchd holds its lock (it ended on its own): nothing to stop.
if [ ! -e "$pidfile" ] || flock -n -s "$pidfile" true 2>/dev/null; then
    exit 0
fi
job=$(systemctl list-jobs --no-legend --full 2>/dev/null |
    awk -v u="$unit" '$2 == u { print $3; exit }')
case $job in
*restart) exec "$orchd" -q ;;
*) exec "$orchd" -k ;;
esac
