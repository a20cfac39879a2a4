/*
 * ldapwriter: a directory client that adds numbered entries and later
 * proves that none it saw acknowledged was lost.
 *
 *   ldapwriter write  --uri ldap://HOST:PORT --bind-dn DN --password-file FILE
 *                     --base DN --log FILE [--prefix P] [--interval-ms N]
 *                     (--duration SECONDS | --until-signal) [--timeout-ms N]
 *   ldapwriter verify --uri ldap://HOST:PORT --bind-dn DN --password-file FILE
 *                     --base DN --log FILE [--timeout-ms N]
 *
 * The password is read from FILE only (never from the command line or the
 * environment, where other users could see it): its first line, at most 255
 * bytes.  FILE must be a regular file owned by this user or root that
 * neither group nor others can read or write (mode 0600 or stricter); any
 * other is refused, as ssh refuses a private key that others could read.
 *
 * write adds "cn=P-<n>,BASE" (objectClass organizationalRole) for n = 1, 2,
 * ... one after another, waiting --interval-ms (default 10) between adds,
 * for --duration SECONDS (a decimal number) or until SIGTERM, SIGINT or
 * SIGHUP; a signal also ends a --duration run early.  P defaults to
 * "w-<unix seconds>-<pid>", so that a rerun never meets the entries of an
 * earlier one; a caller that gives P puts a run id of its own in it.  Each
 * connection attempt, bind and add waits at most --timeout-ms (default
 * 2000): LDAP_OPT_NETWORK_TIMEOUT for the connect, a result time limit for
 * each request.  A connection that fails or times out is dropped and made
 * anew, binding again, after a pause of 50 ms that doubles up to 200 ms
 * and starts afresh after a successful bind.
 *
 * What each outcome of an add counts as:
 *   success                    acknowledged
 *   a result code from the     not applied, and the server said so: the
 *   server that refuses it     number counts as failed and the next follows
 *   (busy, unavailable, ...)
 *   no answer: time limit,     unknown: the add may or may not have been
 *   connection lost, a send    applied.  The same number is added again, as
 *   that failed, or "other"    the first request on the next connection, up
 *   (80) from the server       to 3 more times.  Nobody else writes P's
 *                              entries, so "already exists" (68) answering
 *                              such a retry means an earlier try was
 *                              applied: acknowledged, logged as "exists".
 *                              A number still unknown after its retries, or
 *                              when the run ends, counts as failed and
 *                              unknown; it is never acknowledged.
 *   "already exists" on the    the entry was there before this run: the
 *   first try of a number      prefix was used before; write stops (exit 4)
 * Only acknowledged numbers go into the log, so an unknown one that was in
 * fact applied is an entry that verify does not look for, never one it
 * wrongly expects.
 *
 * The log is opened for appending after the first successful bind (nothing
 * is written when the first bind is refused).  A run writes
 *   # ldapwriter write prefix=P started=<CLOCK_REALTIME ns> base=BASE
 * then one line per acknowledged add, written whole and fdatasync'ed before
 * the next add, so that a writer killed at any time leaves a right log up to
 * its last line:
 *   P <n> <CLOCK_REALTIME ns at the acknowledgement> added|exists
 * and at its end the summary that it also prints on standard output:
 *   # summary attempted=A acknowledged=K failed=F unknown=U longest_gap_ms=G
 * attempted = acknowledged + failed counts numbers, not requests; unknown
 * is the part of failed whose outcome was never learnt; longest_gap_ms is
 * the longest time without an acknowledgement, from the start to the
 * first, between two, and from the last to the end.  It is an outage's
 * length give or take 200 ms (the longest pause between connection
 * attempts) plus a connect's time limit where connecting hangs.  Before
 * its first add, write prints "prefix=P" on standard output.
 *
 * verify reads every acknowledged line of the log (each run's header must
 * name BASE) and looks up each entry "cn=P-<n>,BASE" with a base search
 * under a time and size limit, then prints
 *   acknowledged writes lost: K of N
 * N being the distinct acknowledged entries in the log and K those not
 * found, followed, when K > 0, by "lost:" and the first 20 of them.  A last
 * line without its newline (torn by a crash while written) is not counted.
 * A search that gets no answer is asked again on a new connection, up to 3
 * times.
 *
 * Exit status:
 *   0  write: the run ended at its duration or on a signal, and at least
 *      one add was acknowledged; verify: no acknowledged entry is missing
 *   1  verify: some acknowledged entries are missing
 *   2  usage error; the password file refused or unreadable; the server
 *      refused the bind's credentials; verify: the log unreadable or
 *      malformed, or written under another base
 *   3  the server could not be reached: write: no add was acknowledged in
 *      the whole run; verify: some entry could not be looked up (no answer,
 *      or an answer that is neither found nor not found), so that nothing
 *      can be told
 *   4  write stopped early: the log could not be written, or an entry
 *      existed before its first add
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ldap.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

enum { kOk = 0, kLost = 1, kUsage = 2, kUnreachable = 3, kStopped = 4 };

constexpr size_t kPasswordMax = 255;
constexpr size_t kPrefixMax = 64;
constexpr size_t kUriMax = 256;
constexpr size_t kDnMax = 512;
// A DN of ours: "cn=" PREFIX "-" NUMBER "," BASE.
constexpr size_t kEntryDnMax = kDnMax + kPrefixMax + 32;
// The header carries the base; an acknowledgement line is far shorter.
constexpr size_t kLineMax = kDnMax + kPrefixMax + 128;
constexpr size_t kEntriesMax = 10000000;
constexpr int kRetriesMax = 3;
constexpr int kConnectTriesVerify = 3;
constexpr long kBackoffFirstMs = 50;
// Short, so that the first add after a failover is not held back much
// longer than the server was away: the longest gap is a failover's time.
constexpr long kBackoffMaxMs = 200;
constexpr int kLostShown = 20;

const char kUsageText[] =
    "usage: ldapwriter write --uri ldap://HOST:PORT --bind-dn DN --password-file FILE\n"
    "                        --base DN --log FILE [--prefix P] [--interval-ms N]\n"
    "                        (--duration SECONDS | --until-signal) [--timeout-ms N]\n"
    "       ldapwriter verify --uri ldap://HOST:PORT --bind-dn DN --password-file FILE\n"
    "                        --base DN --log FILE [--timeout-ms N]\n";

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "ldapwriter: %s\n", buf);
}

int usage(const char *why) {
    if (why != nullptr)
        say("%s", why);
    fputs(kUsageText, stderr);
    return kUsage;
}

long long clock_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long mono_ms() {
    return clock_ns(CLOCK_MONOTONIC) / 1000000;
}

// Sleeps MS, less when a stop signal comes or when DEADLINE_MS (monotonic,
// 0 for none) is nearer.
void pause_ms(long ms, long long deadline_ms) {
    if (deadline_ms > 0) {
        long long left = deadline_ms - mono_ms();
        if (left < ms)
            ms = left > 0 ? (long)left : 0;
    }
    if (ms <= 0 || g_stop)
        return;
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    // A signal cuts it short (the handler has no SA_RESTART).
    nanosleep(&ts, nullptr);
}

struct Options {
    bool write = false;
    std::string uri, bind_dn, password_file, base, log, prefix;
    long interval_ms = 10;
    long long duration_ms = 0;
    bool until_signal = false;
    long timeout_ms = 2000;
};

int parse_long(const char *s, long min, long max, long *out) {
    if (s == nullptr || *s < '0' || *s > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return -1;
    *out = v;
    return 0;
}

// Seconds as a decimal number (e.g. "2" or "2.5"), more than 0 and at most
// a day, in milliseconds.
int parse_duration(const char *s, long long *out_ms) {
    if (s == nullptr || !((*s >= '0' && *s <= '9') || *s == '.'))
        return -1;
    errno = 0;
    char *end = nullptr;
    double v = strtod(s, &end);
    if (errno != 0 || *end != '\0' || !(v > 0) || v > 86400)
        return -1;
    long long ms = (long long)(v * 1000 + 0.5);
    if (ms < 1)
        return -1;
    *out_ms = ms;
    return 0;
}

bool valid_prefix(const std::string &p) {
    if (p.empty() || p.size() > kPrefixMax)
        return false;
    for (char c : p) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A DN of our own making goes into filters, logs and requests: no control
// characters, within its bound.
bool valid_dn(const std::string &dn) {
    if (dn.empty() || dn.size() > kDnMax)
        return false;
    for (unsigned char c : dn) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

int parse_options(int argc, char **argv, Options *o) {
    if (argc < 2)
        return usage(nullptr);
    if (strcmp(argv[1], "write") == 0)
        o->write = true;
    else if (strcmp(argv[1], "verify") != 0)
        return usage("the first word is write or verify");
    // Names match whole: getopt_long would take "--password SECRET" for
    // an abbreviation of --password-file.
    enum { kUri, kBindDn, kPwFile, kBase, kLog, kPrefix, kInterval, kDuration, kUntil, kTimeout };
    static const struct {
        const char *name;
        bool takes_value;
    } kNames[] = {
        {"--uri", true},         {"--bind-dn", true},  {"--password-file", true},
        {"--base", true},        {"--log", true},      {"--prefix", true},
        {"--interval-ms", true}, {"--duration", true}, {"--until-signal", false},
        {"--timeout-ms", true},
    };
    bool have_duration = false, have_prefix = false, have_interval = false;
    for (int i = 2; i < argc; ++i) {
        int which = -1;
        for (int k = 0; k < (int)(sizeof kNames / sizeof kNames[0]); ++k) {
            if (strcmp(argv[i], kNames[k].name) == 0)
                which = k;
        }
        if (which < 0) {
            say("unknown argument %s", argv[i]);
            return usage(nullptr);
        }
        const char *value = nullptr;
        if (kNames[which].takes_value) {
            if (i + 1 >= argc)
                return usage("an option's value is missing");
            value = argv[++i];
        }
        switch (which) {
            case kUri:
                o->uri = value;
                break;
            case kBindDn:
                o->bind_dn = value;
                break;
            case kPwFile:
                o->password_file = value;
                break;
            case kBase:
                o->base = value;
                break;
            case kLog:
                o->log = value;
                break;
            case kPrefix:
                o->prefix = value;
                have_prefix = true;
                break;
            case kInterval:
                if (parse_long(value, 0, 60000, &o->interval_ms) != 0)
                    return usage("--interval-ms takes 0 to 60000");
                have_interval = true;
                break;
            case kDuration:
                if (parse_duration(value, &o->duration_ms) != 0)
                    return usage("--duration takes seconds, more than 0 and at most 86400");
                have_duration = true;
                break;
            case kUntil:
                o->until_signal = true;
                break;
            case kTimeout:
                if (parse_long(value, 100, 60000, &o->timeout_ms) != 0)
                    return usage("--timeout-ms takes 100 to 60000");
                break;
        }
    }
    if (o->uri.empty() || o->bind_dn.empty() || o->password_file.empty() || o->base.empty() ||
        o->log.empty())
        return usage("--uri, --bind-dn, --password-file, --base and --log are required");
    if (o->uri.size() > kUriMax || o->uri.compare(0, 7, "ldap://") != 0)
        return usage("--uri takes ldap://HOST:PORT");
    if (!valid_dn(o->bind_dn) || !valid_dn(o->base))
        return usage("a DN is empty, longer than 512 bytes or holds control characters");
    if (o->write) {
        if (have_duration == o->until_signal)
            return usage("write takes one of --duration and --until-signal");
        if (have_prefix && !valid_prefix(o->prefix))
            return usage("--prefix takes 1 to 64 letters, digits, '-', '_' or '.'");
        if (!have_prefix) {
            char p[kPrefixMax + 1];
            snprintf(p, sizeof p, "w-%lld-%d", (long long)time(nullptr), (int)getpid());
            o->prefix = p;
        }
    } else if (have_duration || o->until_signal || have_prefix || have_interval) {
        return usage("verify takes no --prefix, --interval-ms, --duration or --until-signal");
    }
    return kOk;
}

// The password: the first line of PATH, which must be ours (or root's), a
// regular file, and closed to group and others.
int read_password(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        say("cannot open the password file %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        say("cannot stat the password file %s: %s", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        say("the password file %s is not a regular file", path.c_str());
        close(fd);
        return -1;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        say("the password file %s belongs to uid %u, neither this user nor root", path.c_str(),
            (unsigned)st.st_uid);
        close(fd);
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        say("permissions %04o of the password file %s are too open: it must not be readable or "
            "writable by group or others (chmod 600)",
            (unsigned)(st.st_mode & 07777), path.c_str());
        close(fd);
        return -1;
    }
    char buf[kPasswordMax + 3];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            say("cannot read the password file %s: %s", path.c_str(), strerror(errno));
            close(fd);
            explicit_bzero(buf, sizeof buf);
            return -1;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    size_t len = 0;
    while (len < got && buf[len] != '\n')
        ++len;
    bool whole_line = len < got || got < sizeof buf;
    size_t pw_len = len;
    if (pw_len > 0 && buf[pw_len - 1] == '\r')
        --pw_len;
    int rc = -1;
    if (!whole_line || pw_len > kPasswordMax)
        say("the password in %s is longer than %zu bytes", path.c_str(), kPasswordMax);
    else if (pw_len == 0)
        say("the password file %s holds no password on its first line", path.c_str());
    else if (memchr(buf, '\0', pw_len) != nullptr)
        say("the password in %s holds a NUL byte", path.c_str());
    else {
        out->assign(buf, pw_len);
        rc = 0;
    }
    explicit_bzero(buf, sizeof buf);
    return rc;
}

// What became of a request, as far as this client can tell.
enum class Outcome {
    kDone,     // the server answered; its result code is in *code
    kUnknown,  // no answer: time limit, connection lost, request not sent whole
};

// Result codes the server sends (as opposed to libldap's own, 0x51 and up,
// and negative ones, which say the connection failed).
bool from_server(int code) {
    return code >= 0 && code < LDAP_SERVER_DOWN;
}

int conn_error(LDAP *ld) {
    int code = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    return code;
}

// One connection to the server, bound; dropped on any doubt.
class Conn {
   public:
    Conn() = default;
    ~Conn() { drop(); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    LDAP *ld() const { return ld_; }
    bool up() const { return ld_ != nullptr; }
    void drop() {
        if (ld_ != nullptr)
            ldap_unbind_ext(ld_, nullptr, nullptr);
        ld_ = nullptr;
    }

    // Connects and binds.  kOk; kUsage when the server refused the
    // credentials (the reason in WHY); kUnreachable otherwise.
    int open(const Options &o, const std::string &password, std::string *why);
    // Waits for the whole answer to MSGID within the time limit.  On
    // kDone, *RES holds it (the caller frees it) and *CODE its result.
    Outcome await(int msgid, long timeout_ms, int all, LDAPMessage **res, int *code);

   private:
    LDAP *ld_ = nullptr;
};

int Conn::open(const Options &o, const std::string &password, std::string *why) {
    drop();
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, o.uri.c_str());
    if (rc != LDAP_SUCCESS || ld == nullptr) {
        *why = std::string("bad URI: ") + ldap_err2string(rc);
        return kUsage;
    }
    ld_ = ld;
    int version = LDAP_VERSION3;
    struct timeval tv = {o.timeout_ms / 1000, (o.timeout_ms % 1000) * 1000};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    std::vector<char> pw(password.begin(), password.end());
    struct berval cred = {(ber_len_t)pw.size(), pw.data()};
    int msgid = -1;
    rc = ldap_sasl_bind(ld, o.bind_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
    explicit_bzero(pw.data(), pw.size());
    if (rc != LDAP_SUCCESS) {
        *why = std::string("bind: ") + ldap_err2string(rc);
        drop();
        return kUnreachable;
    }
    LDAPMessage *res = nullptr;
    int code = LDAP_OTHER;
    if (await(msgid, o.timeout_ms, LDAP_MSG_ALL, &res, &code) == Outcome::kUnknown) {
        *why = std::string("bind: ") + ldap_err2string(code);
        drop();
        return kUnreachable;
    }
    ldap_msgfree(res);
    if (code == LDAP_SUCCESS)
        return kOk;
    *why = std::string("bind as ") + o.bind_dn + ": " + ldap_err2string(code);
    drop();
    // Credentials that the server refuses will not do better next time.
    if (code == LDAP_INVALID_CREDENTIALS || code == LDAP_INAPPROPRIATE_AUTH ||
        code == LDAP_INVALID_DN_SYNTAX || code == LDAP_INSUFFICIENT_ACCESS)
        return kUsage;
    return kUnreachable;
}

Outcome Conn::await(int msgid, long timeout_ms, int all, LDAPMessage **res, int *code) {
    *res = nullptr;
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    LDAPMessage *msg = nullptr;
    int got = ldap_result(ld_, msgid, all, &tv, &msg);
    if (got <= 0) {
        *code = got == 0 ? LDAP_TIMEOUT : conn_error(ld_);
        // The caller drops the connection: nothing more is read from it.
        if (msg != nullptr)
            ldap_msgfree(msg);
        return Outcome::kUnknown;
    }
    int err = LDAP_OTHER;
    int rc = ldap_parse_result(ld_, msg, &err, nullptr, nullptr, nullptr, nullptr, 0);
    if (rc != LDAP_SUCCESS) {
        *code = rc;
        ldap_msgfree(msg);
        return Outcome::kUnknown;
    }
    *code = err;
    *res = msg;
    return Outcome::kDone;
}

int entry_dn(const std::string &prefix, unsigned long long n, const std::string &base, char *out,
             size_t cap) {
    int len = snprintf(out, cap, "cn=%s-%llu,%s", prefix.c_str(), n, base.c_str());
    if (len < 0 || (size_t)len >= cap) {
        say("the DN of %s-%llu under %s does not fit in %zu bytes", prefix.c_str(), n, base.c_str(),
            cap);
        return -1;
    }
    return 0;
}

// The record of acknowledged adds: appended, one whole line per write,
// synced before the next add.
class AckLog {
   public:
    ~AckLog() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    int open(const std::string &path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            say("cannot open the log %s: %s", path.c_str(), strerror(errno));
            return -1;
        }
        path_ = path;
        return 0;
    }
    int append(const char *line, size_t len) {
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(fd_, line + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                say("cannot write the log %s: %s", path_.c_str(), n < 0 ? strerror(errno) : "");
                return -1;
            }
            done += (size_t)n;
        }
        while (fdatasync(fd_) != 0) {
            if (errno != EINTR) {
                say("cannot sync the log %s: %s", path_.c_str(), strerror(errno));
                return -1;
            }
        }
        return 0;
    }

   private:
    int fd_ = -1;
    std::string path_;
};

struct Tally {
    unsigned long long attempted = 0, acknowledged = 0, failed = 0, unknown = 0;
    long long longest_gap_ms = 0;
    long long last_ack_ms = 0;

    void ack_at(long long now_ms) {
        ++acknowledged;
        note_gap(now_ms);
        last_ack_ms = now_ms;
    }
    void note_gap(long long now_ms) {
        if (now_ms - last_ack_ms > longest_gap_ms)
            longest_gap_ms = now_ms - last_ack_ms;
    }
};

enum class AddResult { kAcked, kExisted, kRefused, kUnknown, kExistedBefore };

// One add of number N on CONN.  RETRY: an earlier try of N had no answer.
AddResult add_entry(Conn *conn, const Options &o, unsigned long long n, bool retry) {
    char dn[kEntryDnMax];
    char cn[kPrefixMax + 24];
    if (entry_dn(o.prefix, n, o.base, dn, sizeof dn) != 0)
        return AddResult::kRefused;
    snprintf(cn, sizeof cn, "%s-%llu", o.prefix.c_str(), n);
    char top[] = "top", role[] = "organizationalRole";
    char *oc_vals[] = {top, role, nullptr};
    char *cn_vals[] = {cn, nullptr};
    char oc_name[] = "objectClass", cn_name[] = "cn";
    LDAPMod oc = {}, cnm = {};
    oc.mod_op = LDAP_MOD_ADD;
    oc.mod_type = oc_name;
    oc.mod_values = oc_vals;
    cnm.mod_op = LDAP_MOD_ADD;
    cnm.mod_type = cn_name;
    cnm.mod_values = cn_vals;
    LDAPMod *mods[] = {&oc, &cnm, nullptr};
    int msgid = -1;
    int rc = ldap_add_ext(conn->ld(), dn, mods, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) {
        // Part of it may have gone out before the send failed.
        say("add %s: %s", dn, ldap_err2string(rc));
        conn->drop();
        return AddResult::kUnknown;
    }
    LDAPMessage *res = nullptr;
    int code = LDAP_OTHER;
    if (conn->await(msgid, o.timeout_ms, LDAP_MSG_ALL, &res, &code) == Outcome::kUnknown) {
        say("add %s: no answer (%s)", dn, ldap_err2string(code));
        conn->drop();
        return AddResult::kUnknown;
    }
    ldap_msgfree(res);
    if (code == LDAP_SUCCESS)
        return AddResult::kAcked;
    if (code == LDAP_ALREADY_EXISTS) {
        if (retry)
            return AddResult::kExisted;
        say("add %s: the entry exists already, before its first add: the prefix %s was used "
            "before",
            dn, o.prefix.c_str());
        return AddResult::kExistedBefore;
    }
    say("add %s: %s", dn, ldap_err2string(code));
    if (code == LDAP_OTHER || !from_server(code)) {
        // "Other" is the server's word for a failure inside it, which may
        // come after the entry was written.
        conn->drop();
        return AddResult::kUnknown;
    }
    return AddResult::kRefused;
}

int print_summary(const Tally &t, AckLog *log) {
    char line[256];
    int len = snprintf(line, sizeof line,
                       "summary attempted=%llu acknowledged=%llu failed=%llu unknown=%llu "
                       "longest_gap_ms=%lld\n",
                       t.attempted, t.acknowledged, t.failed, t.unknown, t.longest_gap_ms);
    fputs(line, stdout);
    fflush(stdout);
    if (log->is_open()) {
        std::string text = "# ";
        text.append(line, (size_t)len);
        return log->append(text.data(), text.size());
    }
    return 0;
}

int run_write(const Options &o, const std::string &password) {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    printf("prefix=%s\n", o.prefix.c_str());
    fflush(stdout);
    long long start_ms = mono_ms();
    long long deadline_ms = o.until_signal ? 0 : start_ms + o.duration_ms;
    auto running = [&] { return !g_stop && (deadline_ms == 0 || mono_ms() < deadline_ms); };

    Tally t;
    t.last_ack_ms = start_ms;
    Conn conn;
    AckLog log;
    long backoff_ms = kBackoffFirstMs;
    unsigned long long next = 1;
    unsigned long long pending = 0;  // a number whose outcome is unknown
    int pending_tries = 0;
    int status = kOk;
    bool was_down = false;
    while (running()) {
        if (!conn.up()) {
            std::string why;
            int rc = conn.open(o, password, &why);
            if (rc == kUsage) {
                say("%s", why.c_str());
                status = kUsage;
                break;
            }
            if (rc != kOk) {
                if (!was_down)
                    say("%s; connecting again", why.c_str());
                was_down = true;
                pause_ms(backoff_ms, deadline_ms);
                backoff_ms = backoff_ms * 2 > kBackoffMaxMs ? kBackoffMaxMs : backoff_ms * 2;
                continue;
            }
            if (was_down)
                say("connected again");
            was_down = false;
            backoff_ms = kBackoffFirstMs;
            if (!log.is_open()) {
                if (log.open(o.log) != 0) {
                    status = kStopped;
                    break;
                }
                char head[kLineMax];
                int len = snprintf(head, sizeof head,
                                   "# ldapwriter write prefix=%s started=%lld base=%s\n",
                                   o.prefix.c_str(), clock_ns(CLOCK_REALTIME), o.base.c_str());
                if (len < 0 || (size_t)len >= sizeof head || log.append(head, (size_t)len) != 0) {
                    status = kStopped;
                    break;
                }
            }
        }
        bool retry = pending != 0;
        unsigned long long n = retry ? pending : next++;
        if (!retry)
            ++t.attempted;
        AddResult r = add_entry(&conn, o, n, retry);
        long long now = mono_ms();
        if (r == AddResult::kUnknown) {
            if (pending_tries < kRetriesMax) {
                pending = n;
                ++pending_tries;
            } else {
                say("%s-%llu: outcome still unknown after %d retries: counted as failed",
                    o.prefix.c_str(), n, kRetriesMax);
                ++t.failed;
                ++t.unknown;
                pending = 0;
                pending_tries = 0;
            }
            pause_ms(o.interval_ms, deadline_ms);
            continue;
        }
        pending = 0;
        pending_tries = 0;
        if (r == AddResult::kExistedBefore) {
            ++t.failed;
            status = kStopped;
            break;
        }
        if (r == AddResult::kRefused) {
            ++t.failed;
            if (retry)
                ++t.unknown;  // refused now, but the earlier try may have been applied
        } else {
            t.ack_at(now);
            char line[kLineMax];
            int len =
                snprintf(line, sizeof line, "%s %llu %lld %s\n", o.prefix.c_str(), n,
                         clock_ns(CLOCK_REALTIME), r == AddResult::kAcked ? "added" : "exists");
            if (len < 0 || (size_t)len >= sizeof line || log.append(line, (size_t)len) != 0) {
                status = kStopped;
                break;
            }
        }
        pause_ms(o.interval_ms, deadline_ms);
    }
    if (pending != 0) {
        ++t.failed;
        ++t.unknown;
    }
    t.note_gap(mono_ms());
    if (print_summary(t, &log) != 0 && status == kOk)
        status = kStopped;
    if (status == kOk && t.acknowledged == 0) {
        say("no add was acknowledged in the whole run");
        status = kUnreachable;
    }
    return status;
}

struct Acked {
    std::string prefix;
    unsigned long long n;
};

bool parse_u64(const char *s, size_t len, unsigned long long *out) {
    if (len == 0 || len > 19)
        return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (unsigned long long)(s[i] - '0');
    }
    *out = v;
    return true;
}

// "P N NS added|exists" into *A; false when the line is not of that form.
bool parse_ack(const char *line, Acked *a) {
    const char *f[4];
    size_t flen[4];
    const char *p = line;
    for (int i = 0; i < 4; ++i) {
        const char *e = strchr(p, i < 3 ? ' ' : '\0');
        if (e == nullptr)
            return false;
        f[i] = p;
        flen[i] = (size_t)(e - p);
        p = e + 1;
    }
    std::string prefix(f[0], flen[0]);
    std::string how(f[3], flen[3]);
    unsigned long long n = 0, ns = 0;
    if (!valid_prefix(prefix) || !parse_u64(f[1], flen[1], &n) || n == 0 ||
        !parse_u64(f[2], flen[2], &ns) || (how != "added" && how != "exists"))
        return false;
    a->prefix = prefix;
    a->n = n;
    return true;
}

// Every distinct acknowledged entry of the log at PATH, in its order.
int read_log(const Options &o, std::vector<Acked> *out) {
    FILE *f = fopen(o.log.c_str(), "re");
    if (f == nullptr) {
        say("cannot open the log %s: %s", o.log.c_str(), strerror(errno));
        return -1;
    }
    std::set<std::pair<std::string, unsigned long long>> seen;
    char line[kLineMax];
    unsigned long lineno = 0;
    int rc = 0;
    const std::string head = "# ldapwriter write prefix=";
    while (fgets(line, sizeof line, f) != nullptr) {
        ++lineno;
        size_t len = strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            if (feof(f)) {
                say("%s:%lu: the last line has no end (torn while written): not counted",
                    o.log.c_str(), lineno);
                break;
            }
            say("%s:%lu: line longer than %zu bytes", o.log.c_str(), lineno, kLineMax - 1);
            rc = -1;
            break;
        }
        line[len - 1] = '\0';
        if (line[0] == '#') {
            // A run's header names its base; the entries are looked up under ours.
            if (strncmp(line, head.c_str(), head.size()) == 0) {
                const char *b = strstr(line, " base=");
                if (b == nullptr || strcmp(b + 6, o.base.c_str()) != 0) {
                    say("%s:%lu: the run was written under another base than %s", o.log.c_str(),
                        lineno, o.base.c_str());
                    rc = -1;
                    break;
                }
            }
            continue;
        }
        Acked a;
        if (!parse_ack(line, &a)) {
            say("%s:%lu: not an acknowledgement line: %s", o.log.c_str(), lineno, line);
            rc = -1;
            break;
        }
        if (!seen.insert({a.prefix, a.n}).second)
            continue;
        if (out->size() >= kEntriesMax) {
            say("%s: more than %zu acknowledged entries", o.log.c_str(), kEntriesMax);
            rc = -1;
            break;
        }
        out->push_back(a);
    }
    if (rc == 0 && ferror(f)) {
        say("cannot read the log %s", o.log.c_str());
        rc = -1;
    }
    fclose(f);
    return rc;
}

enum class Lookup { kFound, kMissing, kNoAnswer, kUnclear };

Lookup look_up(Conn *conn, const Options &o, const char *dn) {
    char filter[] = "(objectClass=*)";
    char no_attrs[] = LDAP_NO_ATTRS;
    char *attrs[] = {no_attrs, nullptr};
    struct timeval limit = {o.timeout_ms / 1000 > 0 ? o.timeout_ms / 1000 : 1, 0};
    int msgid = -1;
    int rc = ldap_search_ext(conn->ld(), dn, LDAP_SCOPE_BASE, filter, attrs, 1, nullptr, nullptr,
                             &limit, 1, &msgid);
    if (rc != LDAP_SUCCESS) {
        say("search %s: %s", dn, ldap_err2string(rc));
        conn->drop();
        return Lookup::kNoAnswer;
    }
    LDAPMessage *res = nullptr;
    int code = LDAP_OTHER;
    if (conn->await(msgid, o.timeout_ms, LDAP_MSG_ALL, &res, &code) == Outcome::kUnknown) {
        say("search %s: no answer (%s)", dn, ldap_err2string(code));
        conn->drop();
        return Lookup::kNoAnswer;
    }
    int entries = ldap_count_entries(conn->ld(), res);
    ldap_msgfree(res);
    if (code == LDAP_SUCCESS)
        return entries > 0 ? Lookup::kFound : Lookup::kMissing;
    if (code == LDAP_NO_SUCH_OBJECT)
        return Lookup::kMissing;
    say("search %s: %s", dn, ldap_err2string(code));
    return from_server(code) ? Lookup::kUnclear : Lookup::kNoAnswer;
}

int connect_for_verify(Conn *conn, const Options &o, const std::string &password) {
    long backoff_ms = 200;
    for (int i = 0; i < kConnectTriesVerify; ++i) {
        std::string why;
        int rc = conn->open(o, password, &why);
        if (rc == kOk)
            return kOk;
        if (rc == kUsage || i + 1 == kConnectTriesVerify) {
            say("%s", why.c_str());
            return rc;
        }
        pause_ms(backoff_ms, 0);
        backoff_ms *= 2;
    }
    return kUnreachable;
}

int run_verify(const Options &o, const std::string &password) {
    std::vector<Acked> acked;
    if (read_log(o, &acked) != 0)
        return kUsage;
    Conn conn;
    int rc = connect_for_verify(&conn, o, password);
    if (rc != kOk)
        return rc;
    std::vector<const Acked *> lost;
    for (const Acked &a : acked) {
        char dn[kEntryDnMax];
        if (entry_dn(a.prefix, a.n, o.base, dn, sizeof dn) != 0)
            return kUsage;
        Lookup l = Lookup::kNoAnswer;
        for (int tries = 0; tries <= kRetriesMax && l == Lookup::kNoAnswer; ++tries) {
            if (!conn.up() && (rc = connect_for_verify(&conn, o, password)) != kOk)
                return rc;
            l = look_up(&conn, o, dn);
        }
        if (l == Lookup::kNoAnswer || l == Lookup::kUnclear) {
            say("cannot tell whether %s is there", dn);
            return kUnreachable;
        }
        if (l == Lookup::kMissing)
            lost.push_back(&a);
    }
    printf("acknowledged writes lost: %zu of %zu\n", lost.size(), acked.size());
    if (!lost.empty()) {
        std::string names = "lost:";
        for (size_t i = 0; i < lost.size() && i < (size_t)kLostShown; ++i) {
            names += ' ';
            names += lost[i]->prefix;
            names += '-';
            names += std::to_string(lost[i]->n);
        }
        if (lost.size() > (size_t)kLostShown)
            names += " ...";
        printf("%s\n", names.c_str());
    }
    fflush(stdout);
    return lost.empty() ? kOk : kLost;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int rc = parse_options(argc, argv, &o);
    if (rc != kOk)
        return rc;
    std::string password;
    if (read_password(o.password_file, &password) != 0)
        return kUsage;
    rc = o.write ? run_write(o, password) : run_verify(o, password);
    explicit_bzero(password.data(), password.size());
    return rc;
}
