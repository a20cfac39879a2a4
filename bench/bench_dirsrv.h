// What the benchmarks that time a directory server share: a monotonic
// clock in milliseconds, the server's pid file, whether cn=monitor answers,
// and a process's state from /proc.
#ifndef BENCH_DIRSRV_H
#define BENCH_DIRSRV_H

#include <ldap.h>
#include <sys/types.h>
#include <time.h>

#include <fstream>
#include <string>

namespace bench {

inline double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

inline pid_t read_pid(const std::string &file) {
    std::ifstream f(file);
    long p = 0;
    return f >> p ? (pid_t)p : -1;
}

// Whether an anonymous bind and a base search of cn=monitor at URI succeed
// within a second each.
inline bool answers(const std::string &uri) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS)
        return false;
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    struct timeval net = {1, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    struct berval empty = {0, nullptr};
    bool ok = false;
    if (ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr) ==
        LDAP_SUCCESS) {
        LDAPMessage *res = nullptr;
        struct timeval tv = {1, 0};
        ok = ldap_search_ext_s(ld, "cn=monitor", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                               nullptr, nullptr, &tv, 0, &res) == LDAP_SUCCESS &&
             ldap_count_entries(ld, res) == 1;
        ldap_msgfree(res);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return ok;
}

// The state letter of PID from /proc, or 0 when there is no such process.
inline char proc_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    size_t c = s.rfind(')');
    return c != std::string::npos && c + 2 < s.size() ? s[c + 2] : 0;
}

// Whether PID runs: a zombie has ended as far as a benchmark cares.
inline bool alive(pid_t pid) {
    char s = proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

}  // namespace bench

#endif
