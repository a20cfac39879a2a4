# shellcheck shell=sh
# Free TCP ports on this machine (POSIX sh; sourced).

port_free() { [ -z "$(ss -Htan "sport = :$1")" ]; }

# A port for a 389 Directory Server instance from $1 up to $2 (not
# included): the first whose TLS port, which the installer also wants
# unused, the port + 247, is free too.  1 when there is none.
dirsrv_port() {
    dp_port=$1
    while ! port_free "$dp_port" || ! port_free "$((dp_port + 247))"; do
        dp_port=$((dp_port + 1))
        [ "$dp_port" -lt "$2" ] || return 1
    done
    echo "$dp_port"
}
