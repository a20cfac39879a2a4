// ZELT.LogicalHostname: the addresses of HostnameList, made local to the
// node where the group runs.
//
// START makes each address local: one that already is (a loopback
// address, or one configured by the node's own network setup) is left
// alone; any other is added with `ip addr add` to the interface named in
// NetIfList or to the one whose subnet holds it, and announced with a
// gratuitous ARP (`arping -U`, when installed).  What START added is
// written to $ORCH_ROOT/var/run/orch/hafoip/RESOURCE, and STOP removes
// exactly that, so that an address the node had of its own stays.
// VALIDATE checks that every name resolves to an IPv4 address.
#ifndef HAFOIP_H
#define HAFOIP_H

#include "ha_method.h"

namespace hafoip {

int start(const ha::MethodArgs &a);
int stop(const ha::MethodArgs &a);
int validate(const ha::MethodArgs &a);

}  // namespace hafoip

#endif
