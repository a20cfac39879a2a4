// ZELT.LogicalHostname: the addresses of HostnameList, made local to the
// node where the group runs.
//
// START makes each address local: one that already is (a loopback
// address, or one configured by the node's own network setup) is left
// alone; any other is added with `ip addr add` to the interface named in
// NetIfList or to the one whose subnet holds it, and announced with a
// gratuitous ARP (an announcement sent at once, without waiting for an
// answer that none gives; the guard sends kAnnouncements - 1 more, one
// every kAnnounceGapMs, for a neighbour that missed it).  What START added is
// written to $ORCH_ROOT/var/run/orch/hafoip/RESOURCE, and STOP removes
// exactly that, so that an address the node had of its own stays.
// VALIDATE checks that every name resolves to an IPv4 address.
//
// An address is not a process, so the node's fence (orch_fence.h), which
// has every tag of a START killed by its own supervisor at the deadline,
// would leave it up on a node that has lost its lease while a survivor
// adds it.  Under a fence (ORCH_FENCE set) START therefore starts the
// address guard, hafoip_guard, under the tag GROUP,RESOURCE,0.addr, held
// to the fence like every tag a START runs, before it adds the first
// address (local ones need none); STOP stops the guard before it removes
// them.  The guard reads the fence and START's record every
// kGuardPeriodMs; once the deadline is kGuardMarginMs away or less it
// removes every recorded address still on its interface, and puts back
// what it removed should the fence move on again (orchd's keepalive came
// late, but came); past the deadline, or with a fence that cannot be
// read, it removes them and exits kGuardFenced.  Its supervisor kills it
// at the deadline in any case, which is why the guard acts before it.
//
// A guard that dies otherwise is restarted at once, up to kGuardRetries
// times within kGuardRetryPeriodS; past that the supervisor runs
// `hafoip_guard failed TAG`, which removes the addresses, marks the
// resource faulted and declines the restart: the addresses are never up
// without a guard beyond the moment of a restart.  Without a fence (one
// machine, the SQLite store) nothing can lose the node its group, and no
// guard runs.
#ifndef HAFOIP_H
#define HAFOIP_H

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "ha_method.h"

namespace hafoip {

// How often the guard reads the fence and the record.
constexpr int64_t kGuardPeriodMs = 100;
// How long before the deadline the guard removes the addresses.  The
// supervisor's SIGKILL comes at the deadline itself, and the guard, woken
// by a timer at deadline - margin, needs one `ip addr del` per address
// (2 to 5 ms each here, tens on a loaded machine) before then: 300 ms
// leaves room for a handful of addresses on a busy node.  It is far below
// what a fence renewed on time keeps ahead: orchd moves the deadline to
// the keepalive's send time + TTL - max(1 s, TTL/5) every TTL/5, so at
// the shortest lease (3 s) at least 1.4 s remain before each renewal.
constexpr int64_t kGuardMarginMs = 300;
// Gratuitous ARPs for each address added, kAnnounceGapMs apart: START
// sends the first as it adds the address, and returns; the guard, which
// lives as long as the address, the others.  A neighbour that lost the
// first still learns within a second that the address has moved here.
constexpr int kAnnouncements = 3;
constexpr int64_t kAnnounceGapMs = 1000;
// Restarts of a guard that died while the fence held, within kGuardRetryPeriodS.
constexpr int kGuardRetries = 3;
constexpr int kGuardRetryPeriodS = 60;

// The guard's exit codes; the supervisor's SIGKILL at the deadline aside.
constexpr int kGuardFailed = 1;    // it cannot run (no fence named, a path too long)
constexpr int kGuardUsage = 2;     // a bad command line
constexpr int kGuardFenced = 3;    // the fence passed or cannot be read: the addresses are removed
constexpr int kGuardDeclined = 1;  // as the action: addresses removed, no restart

int start(const ha::MethodArgs &a);
int stop(const ha::MethodArgs &a);
int validate(const ha::MethodArgs &a);

// The guard's loop; returns only with one of its exit codes.
int guard(const ha::MethodArgs &a);
// The guard's action program, `hafoip_guard failed TAG`: removes what the
// guard held and returns kGuardDeclined.
int guard_failed(const char *tag);

// Announces that A is at IFNAME's hardware address: one gratuitous ARP,
// broadcast on the link.  0; 1 when IFNAME has no ARP (loopback, a
// point-to-point link: nothing there caches the address); -1 with WHY.
int announce(struct in_addr a, const std::string &ifname, std::string *why);

// The guard's tag into *TAG; false when the names cannot make one.
bool guard_tag(const ha::MethodArgs &a, std::string *tag);

}  // namespace hafoip

#endif
