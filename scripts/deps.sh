#!/bin/sh
# Installs the Debian packages that building and testing need, only those
# that are missing, so that a machine that has them all is left alone.
# Arguments name more packages that one target needs (clang: the fuzz
# targets and the clang Release build); "deb" names the tools that build
# and check the Debian packages (make deb, make test-deb; systemd for
# systemd-analyze, which checks the unit).
set -eu
more=""
for p in "$@"; do
    case $p in
    deb) more="$more debhelper dpkg-dev devscripts lintian scdoc systemd" ;;
    *) more="$more $p" ;;
    esac
done
set -- $more
want="build-essential cmake pkg-config libgtest-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev libnghttp2-dev libmicrohttpd-dev etcd-server etcd-client libldap-dev ldap-utils 389-ds-base libfaketime iproute2 nftables vde2 prometheus chromium resource-agents pacemaker-cli-utils pacemaker corosync scdoc man-db bash-completion $*"
missing=""
for p in $want; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
# Packages of servers (etcd, 389, prometheus, corosync, pacemaker) start
# their service when installed; the tests start their own, in their own
# directories, and a system-wide one would hold their ports.  policy-rc.d
# tells the package scripts not to start anything, for the length of the
# install only.
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod 755 "$guard"
    trap '$SUDO rm -f "$guard"' EXIT
fi
$SUDO apt-get update -q >/dev/null
$SUDO apt-get install -y -q --no-install-recommends $missing >/dev/null
# Nor at the next boot: the servers that this run installed are left
# disabled (a machine that had one enabled before keeps it as it was).
if command -v systemctl >/dev/null 2>&1; then
    for pair in etcd-server:etcd prometheus:prometheus corosync:corosync pacemaker:pacemaker; do
        case " $missing " in
        *" ${pair%%:*} "*) $SUDO systemctl disable --quiet "${pair#*:}.service" 2>/dev/null || true ;;
        esac
    done
fi
