#!/bin/sh
# The demonstration: a one-node cluster in a directory of its own (the
# embedded SQLite store), the directory server type registered, a failover
# group with a directory server resource in it, and what the framework and
# the toolkit see of them.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/bin"
node="$top/$build/demo-node"

rm -rf "$node"
mkdir -p "$node"
export ORCH_ROOT="$node"
unset ORCH_STORE

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

step "A cluster of one node, its store in $node/var/cluster/orch/ccr.db"
run "$bin/orchadm" init
run "$bin/orchadm" node list

step "The directory server agent's resource type"
run "$bin/orchadm" type register "$top/src/cmd/ha-services/orvel/ZELT.orvel.json" -b "$node/opt/ZELTorvel/bin"

step "A failover group with a directory server resource"
run "$bin/orchadm" group create ldap-rg
run "$bin/orchadm" resource create ldap-rs -g ldap-rg -t ZELT.orvel \
    -x Confdir_list=/var/lib/dirsrv/slapd-demo -p Port_list=389/tcp
run "$bin/orchadm" group show ldap-rg
run "$bin/orchadm" resource show ldap-rs

step "Tuning: a change the type allows, and one it refuses"
run "$bin/orchadm" resource set ldap-rs -x Probe_timeout=45
if "$bin/orchadm" resource set ldap-rs -p Retry_count=abc; then
    echo "unexpected: a bad value was accepted" >&2
    exit 1
fi

step "The debug level of the type's programs"
run "$bin/orchadm" loglevel ZELT.orvel 1

printf '\nThe cluster is configured.  Bringing the group online under the\n'
printf 'resource group manager, with the fault monitor probing a live\n'
printf 'directory server, arrives with the manager and the agent programs.\n'
