#!/bin/sh
# deb-check.sh DEB_DIR: the Debian packages on this machine, from install
# to purge (root; make test-deb, after make deb has built them in DEB_DIR).
#
# It rebuilds the packages with a higher version from the build tree that
# make deb left (a changelog entry, no new compile), then installs the
# first version, makes a one-node cluster on the default SQLite store,
# runs orchd from the installed files under the process monitor, as a
# machine without systemd does, and brings a group with a real 389
# Directory Server instance online.  The upgrade to the second version
# must leave the server's and orchd's pids as they were, orchd running the
# new program file, and no method run.  A removal of the platform while
# the server is online is refused; once the server's resource is disabled
# (stopped) the agent goes, and the platform's removal takes the group,
# online with its logical host name, offline with orchd's orderly
# shutdown.  After the purge no file is left below
# /etc, /usr, /var and /opt that was not there before (apt's and dpkg's
# own records aside, and the files of other tests' 389 instances).
#
# This is the one test that touches the system: whatever happens, its
# trap stops what it started, purges the packages and removes the
# instance.
set -eu

die() {
    printf 'deb-check: %s\n' "$*" >&2
    exit 1
}
say() { printf '== %s\n' "$*"; }

[ "$(id -u)" -eq 0 ] || die "run as root: it installs the packages on this machine"
[ $# -eq 1 ] || die "usage: deb-check.sh DEB_DIR"
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib/time.sh
. "$top/scripts/lib/time.sh"
# shellcheck source=scripts/lib/ports.sh
. "$top/scripts/lib/ports.sh"
debs=$(cd "$1" && pwd)
src=$debs/orvel
[ -d "$src/debian" ] || die "no build tree in $src: make deb first"
if dpkg-query -W -f='${Status}\n' orvel-platform orvel-dirsrv 2>/dev/null | grep -q installed; then
    die "orvel packages are installed already; this check installs and purges its own"
fi
# The purge removes the node's files: none may be there before.
for f in /var/cluster/orch /etc/orch /var/run/orch /usr/cluster /opt/ZELTorvel /etc/default/orvel; do
    [ ! -e "$f" ] || die "$f exists: this machine is, or was, a node; the check needs one that is not"
done

# The installed node, not a test's directory.
unset ORCH_ROOT ORCH_STORE ORCH_FENCE ORCH_HTTP
export DEBIAN_FRONTEND=noninteractive
bin=/usr/cluster/bin
instance=orvel-debcheck
group=debcheck-rg
ds=debcheck-ds
lh=debcheck-lh
state=$(mktemp -d /tmp/orvel-debcheck.XXXXXX)
server_root=$state/server
installed=0
made_instance=0

# Every path below /etc /usr /var /opt, but apt's and dpkg's records and
# caches, the manual pages' index, and other tests' 389 instances.
listing() {
    find /etc /usr /var /opt -xdev \
        \( -path /var/cache/apt -o -path /var/lib/apt -o -path /var/log/apt \
        -o -path /var/lib/dpkg -o -path /var/cache/debconf -o -path /var/cache/man \
        -o -path /var/cache/ldconfig -o -path /var/tmp \
        -o \( -path '*/dirsrv/slapd-*' ! -path "*/slapd-$instance*" \) \) -prune -o -print |
        sort
}

slapd_pid() { sed -n '1s/^\([0-9][0-9]*\).*$/\1/p' "/run/dirsrv/slapd-$instance.pid" 2>/dev/null || true; }
orchd_pid() { cat /var/run/orch/orchd.pid 2>/dev/null | tr -d '\n' || true; }
alive() { [ -n "$1" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# The state of group $1 on this node, as orchadm status says it.
node=$(hostname)
group_state() {
    "$2"/orchadm status --json 2>/dev/null | python3 -c '
import json, sys
for g in json.load(sys.stdin)["groups"]:
    if g["name"] == sys.argv[1]:
        for n in g["nodes"]:
            if n["node"].lower() == sys.argv[2].lower():
                print(n["state"])
' "$1" "$node"
}
online() { [ "$(group_state "$1" "$bin")" = ONLINE ]; }
# Method events of the node so far.
methods() { "$bin"/orchadm events --json | grep -c '"kind":"method"' || true; }

cleanup() {
    st=$?
    set +e
    if [ "$st" -ne 0 ] && [ -e "$state/orchd.log" ]; then
        echo "-- orchd's output (the last 40 lines):"
        tail -n 40 "$state/orchd.log"
    fi
    if [ "$installed" -eq 1 ] && [ -x "$bin/orchadm" ]; then
        timeout 120 "$bin"/orchadm group offline "$group" >/dev/null 2>&1
    fi
    if [ -x "$bin/wardctl" ]; then
        "$bin"/wardctl -s orchd -w 120 TERM >/dev/null 2>&1
        for t in $("$bin"/wardctl -l 2>/dev/null | awk 'NR > 1 { print $1 }'); do
            "$bin"/wardctl -s "$t" -w 10 KILL >/dev/null 2>&1
        done
    fi
    if [ -n "$(dpkg-query -W -f='${db:Status-Abbrev}\n' orvel-platform orvel-dirsrv 2>/dev/null | grep -v '^un')" ]; then
        # With nothing running, a store that still says ONLINE must not
        # keep the prerm scripts from letting go.
        rm -rf /var/cluster/orch
        dpkg --purge orvel-dirsrv orvel-platform >"$state/purge-cleanup.log" 2>&1 ||
            cat "$state/purge-cleanup.log"
    fi
    if [ "$made_instance" -eq 1 ]; then
        sh "$top/scripts/demo-dirsrv.sh" remove "$instance" "$state" >/dev/null 2>&1 ||
            echo "deb-check: the instance $instance was not removed; see /etc/dirsrv/slapd-$instance" >&2
    fi
    left=$(dpkg -l 'orvel*' 2>/dev/null | grep '^[a-z][a-z] ' | grep -v '^un' || true)
    [ -z "$left" ] || { echo "deb-check: still installed:" >&2; echo "$left" >&2; st=1; }
    rm -rf "$state"
    if [ "$st" -eq 0 ]; then echo "deb-check: passed"; else echo "deb-check: FAILED" >&2; fi
    exit "$st"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "the upgrade's packages: a higher version from the same build tree"
v1=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
v2=$v1+check1
mkdir -p "$state/v1" "$state/v2"
cp "$debs"/orvel-platform_"$v1"_*.deb "$debs"/orvel-dirsrv_"$v1"_*.deb "$state/v1/" ||
    die "no packages of version $v1 in $debs"
cp "$src/debian/changelog" "$state/changelog"
(
    cd "$src"
    DEBFULLNAME="orvel developers" DEBEMAIL=orvel@orvel.invalid \
        dch -v "$v2" -D unstable --force-distribution "A rebuild that checks an upgrade." 2>/dev/null
    dpkg-buildpackage -us -uc -b -nc >"$state/rebuild.log" 2>&1
) || { cp "$state/changelog" "$src/debian/changelog"; tail -n 30 "$state/rebuild.log"; die "the rebuild failed"; }
cp "$state/changelog" "$src/debian/changelog"
mv "$debs"/orvel-platform_"$v2"_*.deb "$debs"/orvel-dirsrv_"$v2"_*.deb "$state/v2/"
rm -f "$debs"/orvel_"$v2"_*.buildinfo "$debs"/orvel_"$v2"_*.changes

listing >"$state/before"

say "installing $v1"
installed=1
apt-get install -y -q --no-install-recommends "$state"/v1/*.deb >"$state/install.log" 2>&1 ||
    { cat "$state/install.log"; die "apt-get install failed"; }
[ "$(dpkg-query -W -f='${Version}' orvel-platform)" = "$v1" ] || die "orvel-platform is not $v1"
unit=$(dpkg -L orvel-platform | grep '/systemd/system/orchd\.service$')
# Its manual page comes with the manual pages' build; systemd is not PID 1
# here, but the unit's keys, commands and orderings are checked.
systemd-analyze verify --man=no "$unit" || die "systemd-analyze verify $unit failed"

say "a cluster of one node, orchd under the process monitor"
"$bin"/orchadm init
set -a
. /etc/default/orvel
set +a
"$bin"/wardctl -c orchd -C 0 -n -1 \
    sh -c 'exec /usr/cluster/bin/orchd >>"$1" 2>&1' orchd "$state/orchd.log"
wait_for 100 test -S /var/run/orch/orchd.sock || die "orchd does not answer"
in_cluster() { ! "$bin"/orchadm node list 2>/dev/null | grep -q 'not in cluster'; }
wait_for 100 in_cluster || die "this node is not in the cluster"
"$bin"/orchadm type register /usr/cluster/lib/rt/hafoip/ZELT.LogicalHostname.json
"$bin"/orchadm type register /opt/ZELTorvel/etc/ZELT.orvel.json

say "a 389 Directory Server instance, $instance"
port=$(dirsrv_port 3400 3500) || die "no free port between 3400 and 3499"
made_instance=1
sh "$top/scripts/demo-dirsrv.sh" create "$instance" "$port" "$server_root" "$state"

say "the group online: a logical host name on 127.0.0.1, the directory server"
"$bin"/orchadm group create "$group"
"$bin"/orchadm resource create "$lh" -g "$group" -t ZELT.LogicalHostname -x HostnameList=127.0.0.1
"$bin"/orchadm resource create "$ds" -g "$group" -t ZELT.orvel \
    -x "Confdir_list=$server_root" -p "Port_list=$port/tcp"
"$bin"/orchadm group online "$group"
wait_for 600 online "$group" || die "$group is not online"
search() { ldapsearch -x -H "ldap://127.0.0.1:$port" -b cn=monitor -s base >/dev/null 2>&1; }
wait_for 300 search || die "cn=monitor does not answer on port $port"
slapd=$(slapd_pid)
orchd=$(orchd_pid)
alive "$slapd" || die "no ns-slapd runs"
alive "$orchd" || die "no orchd runs"
ran=$(methods)
"$bin"/orchadm status

say "upgrading to $v2 under the running server (ns-slapd $slapd, orchd $orchd)"
apt-get install -y -q --no-install-recommends "$state"/v2/*.deb >"$state/upgrade.log" 2>&1 ||
    { cat "$state/upgrade.log"; die "the upgrade failed"; }
grep 'orvel-platform:' "$state/upgrade.log" || true
[ "$(dpkg-query -W -f='${Version}' orvel-platform)" = "$v2" ] || die "orvel-platform is not $v2"
[ "$(dpkg-query -W -f='${Version}' orvel-dirsrv)" = "$v2" ] || die "orvel-dirsrv is not $v2"
[ "$(orchd_pid)" = "$orchd" ] && alive "$orchd" || die "orchd $orchd did not stay (now: $(orchd_pid))"
exe=$(readlink "/proc/$orchd/exe")
[ "$exe" = "$bin/orchd" ] || die "orchd runs $exe, not the new $bin/orchd"
grep -q "started again in process $orchd" "$state/orchd.log" || die "orchd did not re-execute"
[ "$(slapd_pid)" = "$slapd" ] && alive "$slapd" || die "ns-slapd $slapd did not stay (now: $(slapd_pid))"
online "$group" || die "$group is not online after the upgrade"
search || die "cn=monitor does not answer after the upgrade"
[ "$(methods)" = "$ran" ] || { "$bin"/orchadm events; die "methods ran for the upgrade"; }
"$bin"/wardctl -l orchd | awk 'NR == 2 && $3 != 0 { exit 1 }' ||
    die "the process monitor restarted orchd"
echo "ns-slapd $slapd and orchd $orchd as they were, orchd running $exe, no method run"

say "removing the platform while the directory server is online: refused"
if apt-get remove -y -q orvel-platform >"$state/remove1.log" 2>&1; then
    cat "$state/remove1.log"
    die "the platform was removed under an online directory server"
fi
grep 'not removed' "$state/remove1.log" || { cat "$state/remove1.log"; die "no reason given"; }
dpkg-query -W -f='${Status}\n' orvel-dirsrv | grep -q ' installed$' || die "orvel-dirsrv went"
[ "$(slapd_pid)" = "$slapd" ] && alive "$slapd" || die "ns-slapd $slapd did not stay"
online "$group" || die "$group is not online after the refusal"

say "the directory server's resource disabled (stopped); the agent goes"
"$bin"/orchadm resource disable "$ds"
wait_for 300 sh -c "! [ -d /proc/$slapd ]" || die "ns-slapd $slapd still runs"
apt-get remove -y -q orvel-dirsrv >"$state/remove2.log" 2>&1 ||
    { cat "$state/remove2.log"; die "the agent's removal failed"; }

say "removing the platform: orchd's orderly shutdown takes $group offline"
cp "$bin/orchadm" "$state/orchadm"
online "$group" || die "$group is not online with its logical host name"
apt-get remove -y -q orvel-platform >"$state/remove3.log" 2>&1 ||
    { cat "$state/remove3.log"; die "the platform's removal failed"; }
grep 'orvel-platform:' "$state/remove3.log" || true
alive "$orchd" && die "orchd $orchd still runs"
[ "$(group_state "$group" "$state")" = OFFLINE ] ||
    die "$group is not offline: $(group_state "$group" "$state")"

say "purge"
# dpkg: apt knows no package of these files once they are removed.
dpkg --purge orvel-dirsrv orvel-platform >"$state/purge.log" 2>&1 ||
    { cat "$state/purge.log"; die "the purge failed"; }
installed=0
sh "$top/scripts/demo-dirsrv.sh" remove "$instance" "$state"
made_instance=0
listing >"$state/after"
if ! diff "$state/before" "$state/after" >"$state/diff"; then
    cat "$state/diff"
    die "the files below /etc /usr /var /opt are not as before"
fi
for f in /run/orch /tmp/.${group}_${ds}.sock; do
    [ ! -e "$f" ] || die "$f is left"
done
echo "nothing left"
