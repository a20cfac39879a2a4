# shellcheck shell=sh disable=SC2154  # me is the caller's
# The demonstrations' narration (POSIX sh; sourced after time.sh): steps
# with the time of day, commands shown as they run, moments timed from a
# start.  The caller names itself in $me, for die.

if [ -t 1 ]; then
    bold=$(printf '\033[1m')
    dim=$(printf '\033[2m')
    plain=$(printf '\033[0m')
else
    bold='' dim='' plain=''
fi

step() { printf '\n%s== [%s] %s%s\n' "$bold" "$(stamp)" "$*" "$plain"; }
note() { printf '%s\n' "$*"; }
# Text $2, with the time since $1 (ms).
at() { printf '  [%s  +%s] %s\n' "$(stamp)" "$(since "$1")" "$2"; }
run() {
    printf '%s$ %s%s\n' "$dim" "$*" "$plain"
    "$@"
}
die() {
    printf '%s%s: %s%s\n' "$bold" "$me" "$*" "$plain" >&2
    exit 1
}
