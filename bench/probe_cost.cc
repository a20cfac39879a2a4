/*
 * probe_cost: what one probe of a directory server costs the running fault
 * monitor, beside ldapsearch forked for every probe and a libldap program
 * that keeps its connection, all three searching cn=monitor of the same
 * server in the same rounds; then, on a server left idle, beside a plain
 * socket that renews its connection as the monitor's renewal rule does.
 *
 *   probe_cost -p PID -P PORT [-n ROUNDS] [-c CYCLES]
 *
 * PID is the fault monitor's process.  Its CPU time is the sum over its
 * threads of the scheduler's run time in /proc/PID/task/T/schedstat, in
 * nanoseconds: the tick-counted times of /proc/PID/stat are far coarser
 * than a probe.  A probe is a burst of run time after a quiet spell; once
 * it has ended, ldapsearch runs once (its CPU time from wait4), the kept
 * libldap connection searches once and so does a kept plain socket that
 * writes the request's bytes and reads the reply's with nothing else (each
 * its thread's CPU clock: the floor of any search over TCP on this
 * machine at this moment), so that none of them overlaps the monitor's
 * probe.  The monitor's peak RSS is VmHWM.
 *
 * Those searches keep the server busy, and the monitor keeps its
 * connection.  On an idle server it renews it every other probe: one probe
 * connects, binds and searches, the next searches and unbinds, because
 * fewer than two operations completed between them.  For CYCLES such
 * pairs nothing else searches while the monitor holds its connection;
 * once it has let it go (its socket to PORT is gone), a plain socket
 * makes the same two exchanges, connect, bind and search, then search
 * and unbind: the floor of that pattern.  Each exchange comes out of a
 * wait of a quarter second, and its thread's CPU clock spans the wait,
 * as the monitor's burst spans its wake-up: a process that slept finds
 * its caches cold, and that costs either the same.  The probe and the
 * floor are compared per probe, a pair's CPU time halved.
 */
#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace {

long long now_ns(clockid_t c = CLOCK_MONOTONIC) {
    struct timespec ts;
    clock_gettime(c, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The run time of every thread of PID, or -1 once it is gone.
long long run_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    long long sum = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (f >> ns)
            sum += ns;
    }
    closedir(d);
    return sum;
}

long status_kb(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t len = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, len, field) == 0)
            return atol(line.c_str() + len + 1);
    return -1;
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// ldapsearch once; its user and system time in microseconds, or -1.
double ldapsearch_us(const std::string &uri) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("ldapsearch", "ldapsearch", "-x", "-LLL", "-H", uri.c_str(), "-b", "cn=monitor",
               "-s", "base", "-l", "5", "-o", "nettimeout=5", (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

LDAP *connect_kept(const std::string &uri) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS)
        return nullptr;
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    struct berval empty = {0, nullptr};
    if (ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

// One search over the kept connection; this thread's CPU time for it in
// microseconds, or -1.
double kept_search_us(LDAP *ld) {
    long long t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    LDAPMessage *res = nullptr;
    struct timeval tv = {5, 0};
    int rc = ldap_search_ext_s(ld, "cn=monitor", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                               nullptr, nullptr, &tv, 0, &res);
    int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : 0;
    ldap_msgfree(res);
    long long t1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    return n == 1 ? (double)(t1 - t0) / 1e3 : -1;
}

// A plain socket with an anonymous LDAPv2 bind done, or -1.
int connect_raw(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reply that does not end as expected gives up instead of hanging.
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    static const unsigned char bind_req[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                             0x02, 0x01, 0x02, 0x04, 0x00, 0x80, 0x00};
    unsigned char buf[256];
    if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        send(fd, bind_req, sizeof bind_req, MSG_NOSIGNAL) != (ssize_t)sizeof bind_req ||
        recv(fd, buf, sizeof buf, 0) <= 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// One base search of cn=monitor over the plain socket, read until the
// search's done (tag 0x65) ends the bytes read: 0, or -1.  Message ids stay
// below 128: one length octet.
int raw_search(int fd, int *msgid) {
    unsigned char req[] = {0x30, 0x2f, 0x02, 0x01, 0x02, 0x63, 0x2a, 0x04, 0x0a, 'c',
                           'n',  '=',  'm',  'o',  'n',  'i',  't',  'o',  'r',  0x0a,
                           0x01, 0x00, 0x0a, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01,
                           0x05, 0x01, 0x01, 0x00, 0x87, 0x0b, 'o',  'b',  'j',  'e',
                           'c',  't',  'C',  'l',  'a',  's',  's',  0x30, 0x00};
    *msgid = *msgid >= 127 ? 2 : *msgid + 1;
    req[4] = (unsigned char)*msgid;
    if (send(fd, req, sizeof req, MSG_NOSIGNAL) != (ssize_t)sizeof req)
        return -1;
    unsigned char buf[16384];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0)
            return -1;
        have += (size_t)n;
        // The done: 30 0c 02 01 ID 65 07 0a 01 00 04 00 04 00 at the end.
        if (have >= 14 && buf[have - 14] == 0x30 && buf[have - 9] == 0x65)
            return 0;
        if (have == sizeof buf)
            return -1;
    }
}

// One search over the kept plain socket; the thread's CPU time for it in
// microseconds, or -1.
double raw_search_us(int fd, int *msgid) {
    long long t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    if (raw_search(fd, msgid) != 0)
        return -1;
    long long t1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    return (double)(t1 - t0) / 1e3;
}

// The wait before each exchange of the renewing floor: two of them and
// their exchanges fit between a probe and the next one a second later.
constexpr int kRenewWaitMs = 250;

// The two exchanges of a connection that the renewal rule lets live for
// two probes: connect, bind and search (*FD the new socket), then search,
// unbind and close.  Each one's thread CPU time in microseconds from
// before its wait, or -1 (the socket closed).
double renewed_open_us(int port, int *fd, int *msgid) {
    long long t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    poll(nullptr, 0, kRenewWaitMs);
    *fd = connect_raw(port);
    *msgid = 1;
    if (*fd < 0)
        return -1;
    if (raw_search(*fd, msgid) != 0) {
        close(*fd);
        *fd = -1;
        return -1;
    }
    long long t1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    return (double)(t1 - t0) / 1e3;
}

double renewed_close_us(int fd, int *msgid) {
    long long t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    poll(nullptr, 0, kRenewWaitMs);
    int rc = raw_search(fd, msgid);
    unsigned char unbind[] = {0x30, 0x05, 0x02, 0x01, 0x00, 0x42, 0x00};
    *msgid = *msgid >= 127 ? 2 : *msgid + 1;
    unbind[4] = (unsigned char)*msgid;
    if (rc == 0 && send(fd, unbind, sizeof unbind, MSG_NOSIGNAL) != (ssize_t)sizeof unbind)
        rc = -1;
    close(fd);
    long long t1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    return rc == 0 ? (double)(t1 - t0) / 1e3 : -1;
}

// Whether PID holds an established TCP connection to PORT on this host: a
// socket among its descriptors whose inode /proc/PID/net/tcp lists with
// that remote port.  -1 when PID is gone.
int holds_connection(pid_t pid, int port) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    std::vector<std::string> inodes;
    char link[64];
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 9 && strncmp(link, "socket:[", 8) == 0 && link[n - 1] == ']')
            inodes.emplace_back(link + 8, (size_t)n - 9);
    }
    closedir(d);
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    char remote[16];
    snprintf(remote, sizeof remote, ":%04X", port);
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
        if (!(in >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
            continue;
        if (st == "01" && rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0 &&
            std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            return 1;
    }
    return 0;
}

struct Row {
    const char *label;
    std::vector<double> v;
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The fault monitor's bursts of run time, one after another.
class Bursts {
   public:
    explicit Bursts(pid_t pid) : pid_(pid), last_(run_ns(pid)) {}
    // The next whole burst's run time in microseconds: 1; 0 when DEADLINE
    // came first; -1 when the process is gone.  What ran between two
    // calls, while the caller worked, is not counted.
    int next(double *us, long long deadline) {
        last_ = run_ns(pid_);
        while (now_ns() < deadline) {
            sleep_ms(2);
            long long cur = run_ns(pid_);
            if (cur < 0) {
                fprintf(stderr, "probe_cost: process %d is gone\n", (int)pid_);
                return -1;
            }
            long long t = now_ns();
            if (cur > last_) {
                burst_ += cur - last_;
                burst_end_ = t;
                in_burst_ = true;
            } else if (in_burst_ && t - burst_end_ > kQuietNs) {
                *us = (double)burst_ / 1e3;
                in_burst_ = false;
                burst_ = 0;
                return 1;
            }
            last_ = cur;
        }
        return 0;
    }

   private:
    // A burst has ended after this long without run time.
    static constexpr long long kQuietNs = 200000000LL;
    pid_t pid_;
    long long last_;
    long long burst_ = 0, burst_end_ = 0;
    bool in_burst_ = false;
};

void print_table(const char *title, std::initializer_list<Row *> rows, double base) {
    printf("%-36s %10s %10s %10s %6s %8s\n", title, "median", "min", "max", "n", "ratio");
    for (Row *r : rows) {
        if (r->v.empty()) {
            printf("%-36s not measured\n", r->label);
            continue;
        }
        std::sort(r->v.begin(), r->v.end());
        printf("%-36s %10.1f %10.1f %10.1f %6zu %8.1f\n", r->label, median(r->v), r->v.front(),
               r->v.back(), r->v.size(), base > 0 ? median(r->v) / base : 0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    pid_t pid = -1;
    int port = 0, rounds = 60, cycles = 30;
    int opt;
    while ((opt = getopt(argc, argv, "p:P:n:c:")) != -1) {
        if (opt == 'p')
            pid = atoi(optarg);
        else if (opt == 'P')
            port = atoi(optarg);
        else if (opt == 'n')
            rounds = atoi(optarg);
        else if (opt == 'c')
            cycles = atoi(optarg);
        else
            return 2;
    }
    if (pid <= 0 || port <= 0 || rounds < 1 || cycles < 1) {
        fprintf(stderr, "usage: probe_cost -p PID -P PORT [-n ROUNDS] [-c CYCLES]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
    LDAP *ld = connect_kept(uri);
    if (ld == nullptr)
        fprintf(stderr, "probe_cost: no kept connection to %s\n", uri.c_str());
    int raw = connect_raw(port), raw_id = 1;
    if (raw < 0)
        fprintf(stderr, "probe_cost: no plain socket to %s\n", uri.c_str());

    Row probe{"orvel_probe, CPU per probe", {}};
    Row fork_each{"ldapsearch forked, CPU per probe", {}};
    Row kept{"libldap kept connection, CPU", {}};
    Row floor{"plain socket kept, CPU (floor)", {}};
    Bursts bursts(pid);
    double us = 0;
    // The first burst may have begun before we looked: it is not counted.
    bool skip = true;
    long long deadline = now_ns() + (long long)(rounds * 3 + 30) * 1000000000LL;
    while ((int)probe.v.size() < rounds && bursts.next(&us, deadline) > 0) {
        if (!skip)
            probe.v.push_back(us);
        skip = false;
        if ((us = ldapsearch_us(uri)) >= 0)
            fork_each.v.push_back(us);
        if (ld != nullptr && (us = kept_search_us(ld)) >= 0)
            kept.v.push_back(us);
        if (raw >= 0 && (us = raw_search_us(raw, &raw_id)) >= 0)
            floor.v.push_back(us);
    }
    if (ld != nullptr)
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    if (raw >= 0)
        close(raw);

    // The idle server: nothing searches while the monitor holds its
    // connection, so that it renews it every other probe; the first probes
    // still see the searches above.  A pair is a probe that connected and
    // kept its connection, then one that let it go.
    Row renew_probe{"orvel_probe renewing, CPU per probe", {}};
    Row renew_floor{"plain socket renewing, CPU (floor)", {}};
    Row probe_open{"  orvel_probe: connect, bind, search", {}};
    Row floor_open{"  floor: connect, bind, search", {}};
    Row probe_close{"  orvel_probe: search, unbind", {}};
    Row floor_close{"  floor: search, unbind", {}};
    int held = holds_connection(pid, port);
    double opened = -1;
    deadline = now_ns() + (long long)(cycles * 2 * 3 + 30) * 1000000000LL;
    while ((int)renew_probe.v.size() < cycles && held >= 0 && bursts.next(&us, deadline) > 0) {
        int now_held = holds_connection(pid, port);
        if (now_held < 0)
            break;
        if (!held && now_held) {
            opened = us;
        } else if (held && !now_held && opened >= 0) {
            probe_open.v.push_back(opened);
            probe_close.v.push_back(us);
            renew_probe.v.push_back((opened + us) / 2);
            opened = -1;
        } else {
            opened = -1;
        }
        held = now_held;
        if (held)
            continue;
        // The monitor's next probe opens a connection of its own, whatever
        // the server did meanwhile.
        int fd = -1, id = 0;
        double open_us = renewed_open_us(port, &fd, &id);
        double close_us = open_us >= 0 ? renewed_close_us(fd, &id) : -1;
        if (close_us >= 0) {
            floor_open.v.push_back(open_us);
            floor_close.v.push_back(close_us);
            renew_floor.v.push_back((open_us + close_us) / 2);
        }
    }
    long hwm = status_kb(pid, "VmHWM:");

    double base = median(probe.v);
    print_table("CPU time, microseconds", {&probe, &fork_each, &kept, &floor}, base);
    printf("orvel_probe peak RSS (VmHWM): %ld kB\n", hwm);
    if (!probe.v.empty()) {
        printf("goal, at most 60 us per probe: %s\n", base <= 60 ? "met" : "NOT met");
        printf("goal, ldapsearch at least 150 times the probe: %s\n",
               !fork_each.v.empty() && median(fork_each.v) >= 150 * base ? "met" : "NOT met");
        printf("goal, peak RSS at most 6 MB: %s\n", hwm >= 0 && hwm <= 6144 ? "met" : "NOT met");
    }

    double renewing = median(renew_probe.v);
    printf("\n");
    print_table("idle server, CPU time, microseconds",
                {&renew_probe, &renew_floor, &probe_open, &floor_open, &probe_close, &floor_close},
                renewing);
    if (!renew_probe.v.empty()) {
        printf(
            "goal, at most 1.2 times the renewing floor: %s\n",
            !renew_floor.v.empty() && renewing <= 1.2 * median(renew_floor.v) ? "met" : "NOT met");
    }
    return 0;
}
