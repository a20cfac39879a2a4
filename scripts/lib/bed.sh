# shellcheck shell=sh disable=SC2154  # top and bed are the caller's
# A test bed of three nodes (scripts/testbed.sh up 3) as its users drive
# it from outside (POSIX sh; sourced): the caller sets top (the tree) and
# bed (the bed's name).

tb() { bash "$top/scripts/testbed.sh" --name "$bed" "$@"; }

etcdctl_bed() {
    tb exec client timeout 10 etcdctl --endpoints=10.77.0.1:2379,10.77.0.2:2379,10.77.0.3:2379 \
        --dial-timeout=2s --command-timeout=5s "$@"
}

# The node whose etcd member leads, or "".
etcd_leader() {
    etcdctl_bed endpoint status 2>/dev/null |
        awk -F', ' '$5 == "true" { sub(/^10\.77\.0\./, "tbnode", $1); sub(/:.*$/, "", $1); print $1; exit }'
}

# The etcd member id of node $1, or "".
member_id() { etcdctl_bed member list 2>/dev/null | awk -F', ' -v n="$1" '$3 == n { print $1; exit }'; }

# The network namespace of host $1.
netns_of() { tb env "$1" | sed -n 's/^NETNS=//p'; }
