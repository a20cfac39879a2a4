#include "hafoip.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

}  // namespace

int start(const ha::MethodArgs &a) {
    std::vector<std::string> names, netifs;
    if (!ha::ext_list(a, "HostnameList", &names) || !ha::ext_list(a, "NetIfList", &netifs))
        return 1;
    std::string file = added_file(a);
    if (file.empty()) {
        ha::say(LOG_ERR, "The run directory path is too long.");
        return 1;
    }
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
            if (ha::have_program("arping")) {
                if (ha::run({"arping", "-q", "-U", "-c", "1", "-I", ifname, text(addr)}) != 0)
                    ha::say(LOG_WARNING, "The gratuitous ARP for %s failed.", text(addr).c_str());
            } else {
                ha::say(LOG_WARNING, "arping is not installed: no gratuitous ARP for %s.",
                        text(addr).c_str());
            }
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
    std::ifstream in(file);
    std::string kept;
    int failures = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string cidr, ifname;
        if (!(w >> cidr >> ifname))
            continue;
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

}  // namespace hafoip
