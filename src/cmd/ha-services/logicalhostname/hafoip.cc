#include "hafoip.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <ifaddrs.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "orch_fd.h"
#include "orch_fence.h"
#include "orch_settings.h"
#include "rmx.h"

namespace hafoip {

namespace {

// The IPv4 addresses NAME stands for; false with WHY when none.
bool resolve(const std::string &name, std::vector<struct in_addr> *out, std::string *why) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        *why = gai_strerror(rc);
        return false;
    }
    for (struct addrinfo *p = res; p; p = p->ai_next) {
        struct in_addr a = ((struct sockaddr_in *)p->ai_addr)->sin_addr;
        bool seen = false;
        for (const auto &x : *out)
            seen |= x.s_addr == a.s_addr;
        if (!seen)
            out->push_back(a);
    }
    freeaddrinfo(res);
    return true;
}

// An address is local when a socket can be bound to it.
bool is_local(struct in_addr a) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    bool ok = bind(s, (struct sockaddr *)&sa, sizeof sa) == 0;
    close(s);
    return ok;
}

// The interface for A: NetIfList's first entry that has an IPv4 subnet
// holding A (any NetIfList entry when none does), else any interface whose
// subnet holds it.
bool interface_for(struct in_addr a, const std::vector<std::string> &netifs, std::string *ifname,
                   int *prefix) {
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *i = all; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        bool allowed = netifs.empty();
        for (const auto &n : netifs)
            allowed |= n == i->ifa_name;
        if (!allowed)
            continue;
        uint32_t mask = ntohl(((struct sockaddr_in *)i->ifa_netmask)->sin_addr.s_addr);
        uint32_t net = ntohl(((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr) & mask;
        if ((ntohl(a.s_addr) & mask) != net)
            continue;
        *ifname = i->ifa_name;
        *prefix = __builtin_popcount(mask);
        found = true;
    }
    freeifaddrs(all);
    if (!found && !netifs.empty()) {
        *ifname = netifs[0];
        *prefix = 32;
        found = true;
    }
    return found;
}

std::string added_file(const ha::MethodArgs &a) {
    char dir[1024];
    if (orch_path(dir, sizeof dir, "/var/run/orch/hafoip") != 0)
        return "";
    mkdir(dir, 0755);
    return std::string(dir) + "/" + a.resource;
}

std::string text(struct in_addr a) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// One line of START's record: an address with its prefix, and where it is.
struct Added {
    std::string cidr, ifname;
    bool operator==(const Added &o) const { return cidr == o.cidr && ifname == o.ifname; }
};

// A record larger than this is none that START wrote.
constexpr off_t kRecordMax = 65536;

// START's record in FILE into *OUT (empty when there is none); false with
// WHY when it cannot be read whole.  A last line without its newline is
// one START is still writing: it counts at the next reading.
bool read_record(const std::string &file, std::vector<Added> *out, std::string *why) {
    out->clear();
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        *why = strerror(errno);
        return false;
    }
    if (st.st_size > kRecordMax) {
        *why = "it is larger than " + std::to_string((long long)kRecordMax) + " bytes";
        return false;
    }
    std::ifstream in(file);
    if (!in) {
        *why = strerror(errno);
        return false;
    }
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::istringstream w(all.substr(start, nl - start));
        Added x;
        if (w >> x.cidr >> x.ifname)
            out->push_back(x);
    }
    return true;
}

// Whether the address of CIDR is on IFNAME: 1, 0, or -1 when the node's
// addresses cannot be read.
int on_interface(const Added &x) {
    struct in_addr a;
    std::string ip = x.cidr.substr(0, x.cidr.find('/'));
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1)
        return 0;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return -1;
    int found = 0;
    for (struct ifaddrs *i = all; i && !found; i = i->ifa_next)
        found = i->ifa_addr && i->ifa_addr->sa_family == AF_INET && x.ifname == i->ifa_name &&
                ((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == a.s_addr;
    freeifaddrs(all);
    return found;
}

}  // namespace

int announce(struct in_addr a, const std::string &ifname, std::string *why) {
    struct ifreq ifr = {};
    if (ifname.empty() || ifname.size() >= sizeof ifr.ifr_name) {
        *why = "no interface of that name";
        return -1;
    }
    memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    orch::Fd s(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (!s.ok()) {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
        *why = strerror(errno);
        return -1;
    }
    if (ifr.ifr_flags & (IFF_NOARP | IFF_LOOPBACK))
        return 1;
    if (ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0) {
        *why = strerror(errno);
        return -1;
    }
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return 1;
    int index = (int)if_nametoindex(ifname.c_str());
    if (index == 0) {
        *why = strerror(errno);
        return -1;
    }
    // RFC 5227's announcement: a request whose sender and target are both
    // the address, the target's hardware address unknown (zero).  Linux
    // takes it over a cached entry at once, even within its locktime.
    unsigned char frame[sizeof(struct arphdr) + 2 * (ETH_ALEN + 4)];
    struct arphdr h = {};
    h.ar_hrd = htons(ARPHRD_ETHER);
    h.ar_pro = htons(ETH_P_IP);
    h.ar_hln = ETH_ALEN;
    h.ar_pln = 4;
    h.ar_op = htons(ARPOP_REQUEST);
    unsigned char *p = frame;
    memcpy(p, &h, sizeof h);
    p += sizeof h;
    memcpy(p, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
    memcpy(p + ETH_ALEN, &a.s_addr, 4);
    memset(p + ETH_ALEN + 4, 0, ETH_ALEN);
    memcpy(p + 2 * ETH_ALEN + 4, &a.s_addr, 4);
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = index;
    to.sll_halen = ETH_ALEN;
    memset(to.sll_addr, 0xff, ETH_ALEN);
    if (sendto(s.get(), frame, sizeof frame, 0, (struct sockaddr *)&to, sizeof to) !=
        (ssize_t)sizeof frame) {
        *why = strerror(errno);
        return -1;
    }
    return 0;
}

namespace {

// Announces the address of X, saying what failed.
void announce_added(const Added &x) {
    struct in_addr a;
    std::string ip = x.cidr.substr(0, x.cidr.find('/')), why;
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1)
        return;
    if (announce(a, x.ifname, &why) < 0)
        ha::say(LOG_WARNING, "The gratuitous ARP for %s on %s failed: %s.", ip.c_str(),
                x.ifname.c_str(), why.c_str());
}

// The node's wardctl, or "" when its path does not fit.
std::string wardctl() {
    char path[1024];
    if (orch_path(path, sizeof path, "/usr/cluster/bin/wardctl") != 0)
        return "";
    return path;
}

// The directory of this program, where the guard is installed beside it.
std::string own_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || (size_t)n >= sizeof buf)
        return "";
    std::string self(buf, (size_t)n);
    return self.substr(0, self.rfind('/'));
}

// How long the fence of ORCH_FENCE still holds, in ms (0 or less: it has
// passed); false with WHY when it cannot be read, which counts as passed.
bool fence_left(int64_t *left, std::string *why) {
    int64_t deadline;
    if (orch_fence_read(orch_fence_path(), &deadline) != 0) {
        *why = orch_fence_strerror(errno);
        return false;
    }
    *left = deadline - orch_fence_now();
    return true;
}

// Starts the guard of A's addresses under its tag; false after a message.
bool start_guard(const ha::MethodArgs &a) {
    std::string tag, w = wardctl(), dir = own_dir();
    if (!guard_tag(a, &tag)) {
        ha::say(LOG_ERR, "The names of %s and %s make no tag for the address guard.",
                a.group.c_str(), a.resource.c_str());
        return false;
    }
    if (w.empty() || dir.empty()) {
        ha::say(LOG_ERR, "The path of wardctl or of the address guard is too long.");
        return false;
    }
    std::string guard = dir + "/hafoip_guard";
    int rc = ha::run({w, "-c", tag, "-n", std::to_string(kGuardRetries), "-t",
                      std::to_string(kGuardRetryPeriodS), "-C", "0", "-a", guard, guard, "-R",
                      a.resource, "-T", a.type, "-G", a.group});
    switch (rc) {
        case 0:
            ha::say(LOG_INFO, "Started the address guard %s.", tag.c_str());
            return true;
        case 3:
            // A guard of an earlier START still holds the record; it reads
            // what this one adds.
            ha::say(LOG_INFO, "The address guard %s runs already.", tag.c_str());
            return true;
        case 7:
            ha::say(LOG_ERR, "The fence of this node has passed: no address is added.");
            return false;
        default:
            ha::say(LOG_ERR, "Cannot start the address guard %s: wardctl exited %d.", tag.c_str(),
                    rc);
            return false;
    }
}

// Stops the guard of A's addresses; true when none runs afterwards.
bool stop_guard(const ha::MethodArgs &a) {
    std::string tag, w = wardctl();
    // Without wardctl, or with names that make no tag, no guard was started.
    if (!guard_tag(a, &tag) || w.empty() || access(w.c_str(), X_OK) != 0)
        return true;
    // Asked first, so that a node without guards hears nothing of them.
    if (ha::run({w, "-q", tag}) == 1)
        return true;
    int rc = ha::run({w, "-s", tag, "TERM", "-w", "10"});
    if (rc == 5)
        rc = ha::run({w, "-s", tag, "KILL", "-w", "5"});
    if (rc == 0)
        ha::say(LOG_INFO, "Stopped the address guard %s.", tag.c_str());
    if (rc == 0 || rc == 1)
        return true;
    ha::say(LOG_ERR, "Cannot stop the address guard %s: wardctl exited %d.", tag.c_str(), rc);
    return false;
}

// Removes each address of RECORD that is still on its interface, saying
// REASON; what went is added to *REMOVED (when given).
void drop(const std::vector<Added> &record, const std::string &reason,
          std::vector<Added> *removed) {
    for (const Added &x : record) {
        if (on_interface(x) == 0)
            continue;
        if (ha::run({"ip", "addr", "del", x.cidr, "dev", x.ifname}) != 0) {
            ha::say(LOG_ERR, "Cannot remove %s from %s.", x.cidr.c_str(), x.ifname.c_str());
            continue;
        }
        ha::say(LOG_NOTICE, "%s: removed %s from %s.", reason.c_str(), x.cidr.c_str(),
                x.ifname.c_str());
        if (removed && std::find(removed->begin(), removed->end(), x) == removed->end())
            removed->push_back(x);
    }
}

}  // namespace

bool guard_tag(const ha::MethodArgs &a, std::string *tag) {
    std::string t = a.group + "," + a.resource + ",0.addr";
    // As wardctl takes a tag, and split again by the guard's action.
    if (a.group.empty() || a.resource.empty() || t.size() > 1023 ||
        a.group.find(',') != std::string::npos || a.resource.find(',') != std::string::npos)
        return false;
    for (char c : t)
        if (c == '/' || (unsigned char)c < 0x20 || c == 0x7f)
            return false;
    *tag = t;
    return true;
}

int start(const ha::MethodArgs &a) {
    std::vector<std::string> names, netifs;
    if (!ha::ext_list(a, "HostnameList", &names) || !ha::ext_list(a, "NetIfList", &netifs))
        return 1;
    std::string file = added_file(a);
    if (file.empty()) {
        ha::say(LOG_ERR, "The run directory path is too long.");
        return 1;
    }
    // Under a fence, the guard before the first address added: an address
    // must never be up here without one.  Local addresses need none.
    bool fenced = orch_fence_path()[0] != '\0';
    bool guarded = false;
    int failures = 0;
    for (const std::string &name : names) {
        std::vector<struct in_addr> addrs;
        std::string why;
        if (!resolve(name, &addrs, &why)) {
            ha::say(LOG_ERR, "Cannot resolve %s: %s.", name.c_str(), why.c_str());
            ++failures;
            continue;
        }
        for (struct in_addr addr : addrs) {
            if (is_local(addr))
                continue;
            std::string ifname;
            int prefix = 32;
            if (!interface_for(addr, netifs, &ifname, &prefix)) {
                ha::say(LOG_ERR, "No interface of this node is on the subnet of %s.",
                        text(addr).c_str());
                ++failures;
                continue;
            }
            std::string cidr = text(addr) + "/" + std::to_string(prefix);
            if (fenced && !guarded) {
                if (!start_guard(a)) {
                    ha::set_status(a, RMX_STATUS_FAULTED,
                                   "Some addresses could not be made local.");
                    return 1;
                }
                guarded = true;
            }
            // The guard would take it down again at once, or, past the
            // deadline, no longer runs to do so.
            int64_t left = 0;
            std::string why;
            if (fenced && (!fence_left(&left, &why) || left <= kGuardMarginMs)) {
                ha::say(LOG_ERR, "The fence of this node has passed: %s is not added.",
                        cidr.c_str());
                ++failures;
                continue;
            }
            if (ha::run({"ip", "addr", "add", cidr, "dev", ifname}) != 0) {
                ha::say(LOG_ERR, "Cannot add %s to %s.", cidr.c_str(), ifname.c_str());
                ++failures;
                continue;
            }
            // Recorded at once, so that STOP removes it even if a later
            // address fails this START.
            std::ofstream f(file, std::ios::app);
            f << cidr << " " << ifname << "\n";
            f.close();
            ha::say(LOG_INFO, "Added %s to %s.", cidr.c_str(), ifname.c_str());
            // The first of kAnnouncements; the guard sends the others.
            announce_added({cidr, ifname});
        }
    }
    if (failures) {
        ha::set_status(a, RMX_STATUS_FAULTED, "Some addresses could not be made local.");
        return 1;
    }
    ha::set_status(a, RMX_STATUS_OK, "LogicalHostname online.");
    return 0;
}

int stop(const ha::MethodArgs &a) {
    std::string file = added_file(a);
    if (file.empty()) {
        ha::say(LOG_ERR, "The run directory path is too long.");
        return 1;
    }
    // Stopped first, so that it cannot put back an address removed here.
    if (!stop_guard(a)) {
        ha::set_status(a, RMX_STATUS_FAULTED, "Some addresses could not be removed.");
        return 1;
    }
    std::ifstream in(file);
    std::string kept;
    int failures = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string cidr, ifname;
        if (!(w >> cidr >> ifname))
            continue;
        // The guard, or its action, may have taken it down for the fence.
        if (on_interface({cidr, ifname}) == 0) {
            ha::say(LOG_INFO, "%s is no longer on %s.", cidr.c_str(), ifname.c_str());
            continue;
        }
        if (ha::run({"ip", "addr", "del", cidr, "dev", ifname}) != 0) {
            ha::say(LOG_ERR, "Cannot remove %s from %s.", cidr.c_str(), ifname.c_str());
            kept += line + "\n";
            ++failures;
        } else {
            ha::say(LOG_INFO, "Removed %s from %s.", cidr.c_str(), ifname.c_str());
        }
    }
    in.close();
    if (failures) {
        std::ofstream out(file, std::ios::trunc);
        out << kept;
        ha::set_status(a, RMX_STATUS_FAULTED, "Some addresses could not be removed.");
        return 1;
    }
    unlink(file.c_str());
    ha::set_status(a, RMX_STATUS_OFFLINE, "LogicalHostname offline.");
    return 0;
}

int validate(const ha::MethodArgs &a) {
    std::vector<std::string> names;
    if (!ha::ext_list(a, "HostnameList", &names))
        return 1;
    if (names.empty()) {
        ha::say(LOG_ERR, "HostnameList is empty.");
        return 1;
    }
    int failures = 0;
    for (const std::string &name : names) {
        std::vector<struct in_addr> addrs;
        std::string why;
        if (!resolve(name, &addrs, &why)) {
            ha::say(LOG_ERR, "HostnameList: %s does not resolve to an IPv4 address: %s.",
                    name.c_str(), why.c_str());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

int guard(const ha::MethodArgs &a) {
    if (orch_fence_path()[0] == '\0') {
        ha::say(LOG_ERR, "ORCH_FENCE names no fence: the address guard has nothing to keep.");
        return kGuardFailed;
    }
    std::string file = added_file(a);
    int timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (file.empty() || timer < 0) {
        ha::say(LOG_ERR, "The address guard cannot run: %s.",
                file.empty() ? "the run directory path is too long" : strerror(errno));
        if (timer >= 0)
            close(timer);
        return kGuardFailed;
    }
    std::vector<Added> record, removed;
    std::string record_err;  // the last failure to read it, said once
    // START announced each address once as it added it; the rest are
    // this guard's, while the address is up and the fence holds.
    struct Announcing {
        Added x;
        int sent;
        int64_t next;
    };
    std::vector<Announcing> announcing;
    for (;;) {
        std::string why;
        if (!read_record(file, &record, &why)) {
            // The last good reading stands: nothing shortens what is held.
            if (why != record_err)
                ha::say(LOG_ERR, "Cannot read %s: %s.", file.c_str(), why.c_str());
            record_err = why;
        } else {
            record_err.clear();
        }
        int64_t left = 0;
        bool readable = fence_left(&left, &why);
        if (!readable || left <= 0) {
            drop(record,
                 readable ? std::string("The fence of this node has passed")
                          : "The fence of this node cannot be read (" + why + ")",
                 nullptr);
            close(timer);
            return kGuardFenced;
        }
        if (left <= kGuardMarginMs) {
            drop(record, "The fence of this node passes in " + std::to_string(left) + " ms",
                 &removed);
        } else if (!removed.empty() && left > 2 * kGuardMarginMs) {
            // The keepalive came late, but came: the lease holds, and with
            // it this node's claim to the addresses.  Announced before, so
            // no neighbour's cache points elsewhere: no ARP is needed.
            for (const Added &x : removed) {
                if (std::find(record.begin(), record.end(), x) == record.end() ||
                    on_interface(x) != 0)
                    continue;
                if (ha::run({"ip", "addr", "add", x.cidr, "dev", x.ifname}) != 0)
                    ha::say(LOG_ERR, "Cannot add %s to %s.", x.cidr.c_str(), x.ifname.c_str());
                else
                    ha::say(LOG_NOTICE, "The fence of this node moved on: added %s to %s again.",
                            x.cidr.c_str(), x.ifname.c_str());
            }
            removed.clear();
        }
        int64_t now = orch_fence_now();
        if (left > kGuardMarginMs) {
            // A record entry gone is forgotten: added again, it is new.
            std::erase_if(announcing, [&](const Announcing &n) {
                return std::find(record.begin(), record.end(), n.x) == record.end();
            });
            for (const Added &x : record) {
                auto n = std::find_if(announcing.begin(), announcing.end(),
                                      [&](const Announcing &n) { return n.x == x; });
                if (n == announcing.end())
                    announcing.push_back({x, 1, now + kAnnounceGapMs});
                else if (n->sent < kAnnouncements && now >= n->next && on_interface(x) == 1) {
                    announce_added(x);
                    ++n->sent;
                    n->next = now + kAnnounceGapMs;
                }
            }
        }
        // Awake at the margin itself, not up to a period after it.
        int64_t next = now + kGuardPeriodMs;
        if (left > kGuardMarginMs)
            next = std::min(next, now + left - kGuardMarginMs);
        struct itimerspec it = {};
        it.it_value.tv_sec = (time_t)(next / 1000);
        it.it_value.tv_nsec = (long)(next % 1000) * 1000000;
        struct pollfd p = {timer, POLLIN, 0};
        if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &it, nullptr) != 0 ||
            poll(&p, 1, (int)(2 * kGuardPeriodMs)) < 0) {
            if (errno != EINTR)
                usleep((useconds_t)kGuardPeriodMs * 1000);  // never faster than the period
        }
        uint64_t expirations;
        if (p.revents & POLLIN)
            (void)!read(timer, &expirations, sizeof expirations);
    }
}

int guard_failed(const char *tag) {
    ha::MethodArgs a;
    std::string t = tag;
    size_t c1 = t.find(','), c2 = c1 == std::string::npos ? c1 : t.find(',', c1 + 1);
    a.type = "ZELT.LogicalHostname";
    a.group = t.substr(0, c1);
    if (c2 != std::string::npos)
        a.resource = t.substr(c1 + 1, c2 - c1 - 1);
    std::string check;
    if (!guard_tag(a, &check) || check != t) {
        fprintf(stderr, "hafoip_guard: %s is not the tag of an address guard\n", tag);
        return kGuardDeclined;
    }
    ha::open_log(a, "hafoip_guard");
    std::string file = added_file(a), why;
    std::vector<Added> record;
    if (file.empty() || !read_record(file, &record, &why)) {
        ha::say(LOG_ERR, "Cannot read the record of %s: %s.", a.resource.c_str(),
                file.empty() ? "the run directory path is too long" : why.c_str());
    }
    drop(record, "The address guard " + t + " keeps failing", nullptr);
    ha::set_status(a, RMX_STATUS_FAULTED, "The address guard failed: the addresses are removed.");
    return kGuardDeclined;
}

}  // namespace hafoip
