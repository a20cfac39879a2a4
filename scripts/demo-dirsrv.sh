#!/bin/sh
# The demonstration's 389 Directory Server instance.
#
#   demo-dirsrv.sh create NAME PORT SERVER_ROOT STATE_DIR [ADDRESS]
#   demo-dirsrv.sh remove NAME STATE_DIR
#
# create makes the instance with dscreate from an inf file (no TLS, a
# generated root password kept in STATE_DIR/dirsrv-password, listening on
# ADDRESS:PORT only, 127.0.0.1 when no ADDRESS is given) and writes
# SERVER_ROOT/start-slapd, the script that the agent's START runs.  The
# server is not started: that is the agent's job.
#
# remove stops the server and removes the instance and what ns-slapd and
# dsctl leave behind: its directories below /etc/dirsrv, /var/lib/dirsrv and
# /var/log/dirsrv, its runtime files in /run/dirsrv, its statistics
# semaphore in /dev/shm.  Where the installer had to be told to do without
# systemd, the change to its defaults file (recorded in STATE_DIR) is undone.
#
# The installer's output goes to STATE_DIR/dirsrv.log.
set -eu

defaults_inf=/usr/share/dirsrv/inf/defaults.inf
systemd_mark=with_systemd.changed

die() {
    printf 'demo-dirsrv: %s\n' "$*" >&2
    exit 1
}

# The state letter of process $1 from /proc, empty when there is none.
proc_state() {
    sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null || true
}

# A live ns-slapd: a zombie is dead already, though kill -0 says otherwise
# until its parent (init, once the process monitor has gone) reaps it.
alive_slapd() {
    [ -n "$1" ] || return 1
    [ "$(cat "/proc/$1/comm" 2>/dev/null || true)" = ns-slapd ] || return 1
    case "$(proc_state "$1")" in
        '' | Z | X) return 1 ;;
    esac
    return 0
}

# Waits up to $2 tenths of a second for ns-slapd $1 to end.
wait_dead() {
    n=0
    while alive_slapd "$1"; do
        [ "$n" -lt "$2" ] || return 1
        sleep 0.1
        n=$((n + 1))
    done
}

pid_of() {
    sed -n '1s/^\([0-9][0-9]*\).*$/\1/p' "/run/dirsrv/slapd-$1.pid" 2>/dev/null || true
}

stop_server() {
    pid=$(pid_of "$1")
    alive_slapd "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_dead "$pid" 600; then
        kill -KILL "$pid" 2>/dev/null || true
        wait_dead "$pid" 300 || die "ns-slapd $pid outlived SIGKILL"
    fi
}

remove_instance() {
    name=$1
    log=$2
    stop_server "$name"
    if [ -f "/etc/dirsrv/slapd-$name/dse.ldif" ] && command -v dsctl >/dev/null 2>&1; then
        timeout 120 dsctl "$name" remove --do-it >>"$log" 2>&1 </dev/null || true
    fi
    # Should dsctl be missing or fail, the instance's files go all the same.
    rm -rf "/etc/dirsrv/slapd-$name" "/etc/dirsrv/slapd-$name.removed" \
        "/var/lib/dirsrv/slapd-$name" "/var/log/dirsrv/slapd-$name" \
        "/run/dirsrv/slapd-$name.lock"
    rm -f "/run/dirsrv/slapd-$name.pid" "/run/dirsrv/slapd-$name.socket" \
        "/run/dirsrv/slapd-$name.stats" "/dev/shm/sem.slapd-$name.stats"
    [ ! -e "/etc/dirsrv/slapd-$name" ] || die "cannot remove /etc/dirsrv/slapd-$name"
}

# The installer asks systemd to run the instance when its defaults say so;
# where no systemd runs it must be told otherwise.  The file is replaced by
# a rename, so that an installer running meanwhile reads it whole.
allow_without_systemd() {
    state=$1
    [ ! -d /run/systemd/system ] || return 0
    grep -Eq '^[[:space:]]*with_systemd[[:space:]]*=[[:space:]]*1[[:space:]]*$' "$defaults_inf" ||
        return 0
    tmp="$defaults_inf.orvel-demo.$$"
    sed -E 's/^[[:space:]]*with_systemd[[:space:]]*=[[:space:]]*1[[:space:]]*$/with_systemd = 0/' \
        "$defaults_inf" >"$tmp"
    chmod 0644 "$tmp"
    mv -f "$tmp" "$defaults_inf"
    : >"$state/$systemd_mark"
}

restore_systemd_default() {
    state=$1
    [ -f "$state/$systemd_mark" ] || return 0
    tmp="$defaults_inf.orvel-demo.$$"
    sed -E 's/^[[:space:]]*with_systemd[[:space:]]*=[[:space:]]*0[[:space:]]*$/with_systemd = 1/' \
        "$defaults_inf" >"$tmp"
    chmod 0644 "$tmp"
    mv -f "$tmp" "$defaults_inf"
    rm -f "$state/$systemd_mark"
}

# The installer sets no listen address, which would be every interface.
# Written in place: dse.ldif keeps the owner and mode that the server needs.
listen_on_only() {
    dse="/etc/dirsrv/slapd-$1/dse.ldif"
    grep -q '^nsslapd-listenhost:' "$dse" && return 0
    grep -q '^dn: cn=config$' "$dse" || die "no cn=config entry in $dse"
    tmp="$2/dse.ldif.new"
    awk -v a="$3" '{ print } $0 == "dn: cn=config" && !done { print "nsslapd-listenhost: " a; done = 1 }' \
        "$dse" >"$tmp"
    cat "$tmp" >"$dse"
    rm -f "$tmp"
}

create() {
    name=$1
    port=$2
    server_root=$3
    state=$4
    address=${5:-}
    log="$state/dirsrv.log"
    command -v dscreate >/dev/null 2>&1 || die "dscreate not found (Debian package 389-ds-base)"
    [ -x /usr/sbin/ns-slapd ] || die "no /usr/sbin/ns-slapd (Debian package 389-ds-base)"
    [ "$(id -u)" -eq 0 ] || die "making a 389 Directory Server instance needs root"
    mkdir -p "$state" "$server_root"
    allow_without_systemd "$state"
    remove_instance "$name" "$log"

    password=$(tr -dc 'A-HJ-NP-Za-km-z2-9' </dev/urandom | head -c 24)
    (umask 077 && printf '%s\n' "$password" >"$state/dirsrv-password")
    inf="$state/$name.inf"
    # The secure port is required by the installer though TLS stays off:
    # nothing listens on it.
    secure_port=$((port + 247))
    (umask 077 && cat >"$inf" <<EOF
[general]
full_machine_name = localhost
strict_host_checking = False
start = False
[slapd]
instance_name = $name
port = $port
secure_port = $secure_port
self_sign_cert = False
root_dn = cn=Directory Manager
root_password = $password
ldapi = /run/dirsrv/slapd-$name.socket
lock_dir = /run/dirsrv/slapd-$name.lock
db_home_dir = /var/lib/dirsrv/slapd-$name/db
EOF
    )
    st=0
    timeout 300 dscreate from-file "$inf" >>"$log" 2>&1 </dev/null || st=$?
    rm -f "$inf"  # it holds the password
    if [ "$st" -ne 0 ]; then
        tail -n 20 "$log" >&2
        remove_instance "$name" "$log" || true
        die "dscreate from-file failed (status $st); see $log"
    fi
    listen_on_only "$name" "$state" "${address:-127.0.0.1}"

    cat >"$server_root/start-slapd" <<EOF
#!/bin/sh
# Starts the 389 Directory Server instance $name.
# ns-slapd puts itself in the background once it has read its
# configuration; its pid file tells where it went.
exec /usr/sbin/ns-slapd -D /etc/dirsrv/slapd-$name -i /run/dirsrv/slapd-$name.pid
EOF
    chmod 0755 "$server_root/start-slapd"
}

remove() {
    name=$1
    state=$2
    log=/dev/null
    [ -d "$state" ] && log="$state/dirsrv.log"
    remove_instance "$name" "$log"
    [ ! -d "$state" ] || restore_systemd_default "$state"
}

case "${1:-}" in
    create)
        [ "$#" -eq 5 ] || [ "$#" -eq 6 ] ||
            die "usage: demo-dirsrv.sh create NAME PORT SERVER_ROOT STATE_DIR [ADDRESS]"
        create "$2" "$3" "$4" "$5" "${6:-}"
        ;;
    remove)
        [ "$#" -eq 3 ] || die "usage: demo-dirsrv.sh remove NAME STATE_DIR"
        remove "$2" "$3"
        ;;
    *)
        die "usage: demo-dirsrv.sh create NAME PORT SERVER_ROOT STATE_DIR [ADDRESS] | remove NAME STATE_DIR"
        ;;
esac
