/*
 * Creates, starts, stops and removes throwaway 389 Directory Server instances for tests, each on
 * loopback ports and under a name that ends in the test process's pid. The order is create(), then
 * start(), then stop() or kill_server() with further starts as wanted, then remove(), which the
 * destructor also calls. The server puts itself in the background, so control goes through its pid
 * file and /proc rather than through a child handle. Instances live in system directories such as
 * /etc/dirsrv; the pid in the name lets a later run recognise and delete what a dead process left
 * there. Failures come back as false with a text in an optional err.
 */
#include "dirsrv.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace orchtest {

namespace {

namespace fs = std::filesystem;

const char kDefaultsInf[] = "/usr/share/dirsrv/inf/defaults.inf";
// sweep_stale() deletes instances by this prefix and a dead pid at the end, so it must never match
// the name of an instance that matters.
const char kNamePrefix[] = "orchtest-";

// Bounds for a loaded CI machine; a healthy one needs a fraction.
constexpr int kCreateSecs = 300;
// The Secs values go to run_logged(), the Ms values to loops that compare against now_ms(). This
// one covers just the start script; the wait for the port has its own bound, kReadyMs.
constexpr int kScriptSecs = 60;
constexpr int kReadyMs = 120000;
constexpr int kTermMs = 60000;
constexpr int kDeathMs = 30000;
constexpr int kRemoveSecs = 120;

// The monotonic clock keeps deadlines right when the wall clock is set. For example, 12 s and
// 345678901 ns give 12345.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A null err means the caller does not want the text, as in the destructor.
void set_err(std::string *err, const std::string &text) {
    if (err != nullptr)
        *err = text;
}

// A missing or unreadable file gives the same empty string as an empty one; pid_from_file() and
// process_state() rely on that to report "none". Reading to the end also suits /proc files, whose
// reported size is 0.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// MAX does not count the dots: 5000 bytes become "..." and the last 3000.
std::string tail(const std::string &text, size_t max = 3000) {
    return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Searches PATH first, then the system directories, since a PATH without the sbin ones is common.
// The result carries its directory because run_logged() uses execv, which does no search of its
// own. Empty means not found.
std::string find_program(const std::string &name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty())
            continue;
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

// Runs ARGV with standard input from /dev/null and its output appended to
// LOG; returns its exit status, 128 + signal, or -1 when it could not run or
// did not end within SECS (it is killed, with its process group, then).
int run_logged(const std::vector<std::string> &argv, const std::string &log, int secs) {
    // Built before the fork so that the child need not allocate. The pointers lead into argv,
    // which must stay unchanged until the exec.
    std::vector<char *> cargv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    // Appending lets repeated installer runs and the removal share one log.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    std::string banner = "+";
    for (const auto &a : argv)
        banner += " " + a;
    banner += "\n";
    if (write(out, banner.data(), banner.size()) < 0) {
        // The log is for diagnosis only.
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both make this call: whichever runs first, the group exists before the
        // parent can signal it with kill(-pid).
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // The copies made by dup2 do not inherit close-on-exec, so they survive the exec although
        // out itself has the flag.
        dup2(out, 1);
        dup2(out, 2);
        // A daemon started from here must hold none of the test's pipes
        // open: whoever waits for their end would wait for the server's.
        close_range(3, ~0U, 0);
        execv(cargv[0], cargv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice. A failed exec thus reaches the caller as status
        // 127.
        _exit(127);
    }
    close(out);
    if (pid < 0)
        return -1;
    setpgid(pid, pid);
    long long deadline = now_ms() + (long long)secs * 1000;
    int st = 0;
    for (;;) {
        // waitpid has no timeout, hence the polling. An EINTR falls through to the deadline check
        // and the next round.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        if (now_ms() > deadline) {
            // The negative pid reaches helpers the program started in its group too; the waitpid
            // after it reaps the direct child so that no zombie stays.
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        usleep(20000);
    }
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Returns the state letter from /proc, or 0 when there is no such process. The command name may
// itself hold spaces and parentheses, so it runs from the first '(' to the last ')': "42 (a) b) S
// 1" gives the name "a) b" and the state S, two characters after the last ')'.
char process_state(pid_t pid, std::string *comm) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return 0;
    if (comm != nullptr)
        *comm = stat.substr(open + 1, close - open - 1);
    return stat[close + 2];
}

// A live ns-slapd: a zombie is dead already, though kill(pid, 0) says
// otherwise until someone reaps it.
bool alive_slapd(pid_t pid) {
    // Covers the -1 of pid_from_file(). It also keeps end_server() from passing -1 to kill, which
    // would signal every process it may.
    if (pid <= 0)
        return false;
    std::string comm;
    char state = process_state(pid, &comm);
    // The name is compared because a stale pid file can hold a number that the kernel has since
    // given to another program.
    return comm == "ns-slapd" && state != 0 && state != 'Z' && state != 'X';
}

pid_t pid_from_file(const std::string &path) {
    std::string text = slurp(path);
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // Text without a leading number makes strtol return 0, so it is refused here; "1234\n" gives
    // 1234. The upper bound keeps the cast within a 32-bit pid_t.
    if (text.empty() || v <= 0 || v > 0x3fffffff)
        return -1;
    return (pid_t)v;
}

// Polls instead of calling waitpid, since the backgrounded server is not a child of this process.
// A zombie counts as dead.
bool wait_dead(pid_t pid, int ms) {
    long long deadline = now_ms() + ms;
    while (alive_slapd(pid)) {
        if (now_ms() > deadline)
            return false;
        usleep(20000);
    }
    return true;
}

std::string lock_dir(const std::string &name) {
    return "/run/dirsrv/slapd-" + name + ".lock";
}

// Ends the server whose pid file is PIDFILE: SIGTERM, or SIGKILL at once
// when HARD, SIGKILL too when SIGTERM takes too long.
bool end_server(const std::string &name, const std::string &pidfile, bool hard, std::string *err) {
    // A missing pid file, a dead pid or a pid now used by another program all count as already
    // ended, so stopping twice succeeds.
    pid_t pid = pid_from_file(pidfile);
    if (!alive_slapd(pid))
        return true;
    if (!hard) {
        kill(pid, SIGTERM);
        if (wait_dead(pid, kTermMs))
            return true;
    }
    // Reached at once when HARD, otherwise after kTermMs without an end. The result of kill is not
    // looked at; wait_dead() decides.
    kill(pid, SIGKILL);
    if (!wait_dead(pid, kDeathMs)) {
        set_err(err, "ns-slapd " + std::to_string(pid) + " outlived SIGKILL");
        return false;
    }
    // Until its zombie is reaped, which on a machine whose init is slow to
    // reap can take seconds, ns-slapd would take its lock for a live server
    // and refuse to start.
    std::error_code ec;
    fs::remove(lock_dir(name) + "/server/" + std::to_string(pid), ec);
    return true;
}

// What dsctl remove leaves behind, and what ns-slapd leaves when killed.
void remove_runtime_files(const std::string &name) {
    // The error_code overloads do not throw, and files that are already gone are no failure here.
    std::error_code ec;
    for (const char *suffix : {".pid", ".socket", ".stats"})
        fs::remove("/run/dirsrv/slapd-" + name + suffix, ec);
    fs::remove_all(lock_dir(name), ec);
    fs::remove("/dev/shm/sem.slapd-" + name + ".stats", ec);
    fs::remove_all("/etc/dirsrv/slapd-" + name + ".removed", ec);
}

bool remove_instance(const std::string &name, const std::string &log, std::string *err) {
    std::string config = "/etc/dirsrv/slapd-" + name;
    std::error_code ec;
    // The server must end while its pid file still exists: once remove_runtime_files() has deleted
    // that, nothing here could find the process. On failure the files stay, so a later call can
    // try again.
    if (!end_server(name, "/run/dirsrv/slapd-" + name + ".pid", false, err))
        return false;
    // Without dse.ldif there is no configured instance for dsctl to work on, only remains for the
    // deletions below.
    if (fs::exists(config + "/dse.ldif", ec)) {
        std::string dsctl = find_program("dsctl");
        if (!dsctl.empty())
            run_logged({dsctl, name, "remove", "--do-it"}, log, kRemoveSecs);
    }
    // Should dsctl be missing or fail, the instance's directories go anyway.
    for (const std::string &dir :
         {config, "/var/lib/dirsrv/slapd-" + name, "/var/log/dirsrv/slapd-" + name})
        fs::remove_all(dir, ec);
    remove_runtime_files(name);
    // Success is judged by the configuration directory alone, the place where sweep_stale() looks
    // for leftovers.
    if (fs::exists(config, ec)) {
        set_err(err, "cannot remove " + config);
        return false;
    }
    return true;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// port is free only at that moment, as closing the socket gives it up; create_once() therefore
// retries. Returns -1 on failure.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// A completed TCP connect is enough; no LDAP message is exchanged.
bool port_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

std::string random_password() {
    // Letters and digits that are easily confused, such as O and 0, are left out. With no
    // punctuation, the password needs no quoting in the installer's file.
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    unsigned char raw[24];
    size_t got = 0;
    // getrandom may be interrupted by a signal, so the loop goes on until the buffer is full.
    // Other errors give an empty password, which create_once() refuses.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (errno != EINTR)
            return "";
    }
    std::string pw;
    // The - 1 leaves out the terminating NUL, so the divisor is 57: byte 60 gives index 3, 'D'.
    for (unsigned char c : raw)
        pw += kChars[c % (sizeof kChars - 1)];
    return pw;
}

// The installer asks systemd to run the instance when the defaults say so;
// where no systemd runs, it must be told otherwise.
bool allow_without_systemd(std::string *err) {
    std::error_code ec;
    if (fs::exists("/run/systemd/system", ec))
        return true;
    std::string text = slurp(kDefaultsInf);
    std::string out;
    bool changed = false;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        // Blanks are dropped for the comparison only, so "with_systemd = 1" matches while
        // "with_systemd = 10" or a commented line does not. Other lines are copied as they are.
        std::string bare;
        for (char c : line) {
            if (c != ' ' && c != '\t')
                bare += c;
        }
        if (bare == "with_systemd=1") {
            line = "with_systemd = 0";
            changed = true;
        }
        out += line + "\n";
    }
    // The file is written only when there is something to change, so later calls leave it alone. A
    // missing file also ends here.
    if (!changed)
        return true;
    // Renamed into place, so that an installer running at the same time in
    // another test process reads the old file or the new one, never half.
    std::string tmp = std::string(kDefaultsInf) + ".orchtest-" + std::to_string(getpid());
    {
        // The inner scope closes the stream, and so flushes it, before the rename makes the file
        // visible to others.
        std::ofstream f(tmp, std::ios::trunc);
        f << out;
        if (!f) {
            set_err(err, std::string("cannot write ") + tmp);
            return false;
        }
    }
    // Sets the mode whatever the umask was.
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), kDefaultsInf) != 0) {
        unlink(tmp.c_str());
        set_err(err, std::string("cannot replace ") + kDefaultsInf + ": " + strerror(errno));
        return false;
    }
    return true;
}

// The installer sets up no listen address: it would be every interface.
bool listen_on_loopback_only(const std::string &config_dir, std::string *err) {
    std::string path = config_dir + "/dse.ldif";
    std::string text = slurp(path);
    // The line feeds on both sides make the match cover the whole line, so "dn:
    // cn=encryption,cn=config" is not taken for it.
    const std::string entry = "\ndn: cn=config\n";
    size_t at = text.find(entry);
    if (at == std::string::npos) {
        set_err(err, "no cn=config entry in " + path);
        return false;
    }
    if (text.find("\nnsslapd-listenhost:") != std::string::npos)
        return true;
    // Goes directly below the dn line, as the first attribute of cn=config. The server must not be
    // running during this edit, since it writes dse.ldif itself; the installer's "start = False"
    // sees to that.
    text.insert(at + entry.size(), "nsslapd-listenhost: 127.0.0.1\n");
    // Written in place: the file keeps the owner and mode the server needs.
    std::ofstream f(path, std::ios::trunc);
    f << text;
    if (!f) {
        set_err(err, "cannot write " + path);
        return false;
    }
    return true;
}

// The label ends up in paths, in the instance name and unquoted in the start script, so blanks,
// slashes and shell characters must stay out. Dots are refused too: sweep_stale() skips entries
// that have one.
bool valid_label(const std::string &label) {
    if (label.empty() || label.size() > 40)
        return false;
    for (char c : label) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!(isalnum((unsigned char)c) || c == '-'))
            return false;
    }
    return true;
}

// Guards g_names. Two objects with the same label in one process would get the same instance name,
// as the pid does not tell them apart.
std::mutex g_names_mu;
std::set<std::string> g_names;  // instances of this process's live objects

}  // namespace

// An empty result means that instances can be made here; otherwise the text gives the reason. The
// ns-slapd path is fixed because the start script uses that same path.
std::string dirsrv_unavailable() {
    if (find_program("dscreate").empty())
        return "389 Directory Server is not installed (dscreate not found; Debian package "
               "389-ds-base)";
    if (access("/usr/sbin/ns-slapd", X_OK) != 0)
        return "389 Directory Server is not installed (no /usr/sbin/ns-slapd)";
    if (geteuid() != 0)
        return "making a 389 Directory Server instance needs root (it writes /etc/dirsrv)";
    return "";
}

// Makes only the working directory; the instance waits for create(). A failed mkdtemp leaves work_
// empty, which create_once() reports, as a constructor has no err to fill.
Dirsrv::Dirsrv(const std::string &label, const std::string &parent, const DirsrvOptions &options)
    : label_(label), options_(options) {
    name_ = kNamePrefix + label + "-" + std::to_string(getpid());
    if (parent.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orchtest-dirsrv-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
        // NUL.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            work_ = buf.data();
        }
    } else {
        work_ = parent + "/dirsrv-" + label;
        std::error_code ec;
        fs::create_directories(work_, ec);
    }
    server_root_ = work_ + "/slapd-" + name_;
}

Dirsrv::~Dirsrv() {
    // Comes before work_ is deleted because the removal logs into that directory.
    remove(nullptr);
    std::error_code ec;
    if (!work_.empty())
        fs::remove_all(work_, ec);
    std::lock_guard<std::mutex> lock(g_names_mu);
    g_names.erase(name_);
}

std::string Dirsrv::uri() const {
    return "ldap://127.0.0.1:" + std::to_string(port_);
}

// The installer work is tried once per object. Later calls repeat the stored result, and a call
// after remove() does not make a new instance.
bool Dirsrv::create(std::string *err) {
    if (!tried_) {
        tried_ = true;
        created_ = create_once(&create_err_);
    }
    if (!created_)
        set_err(err, create_err_);
    return created_;
}

bool Dirsrv::create_once(std::string *err) {
    std::string why = dirsrv_unavailable();
    if (!why.empty()) {
        set_err(err, why);
        return false;
    }
    if (!valid_label(label_)) {
        set_err(err, "bad instance label \"" + label_ + "\" (letters, digits and '-')");
        return false;
    }
    if (work_.empty()) {
        set_err(err, "cannot make a temporary directory");
        return false;
    }
    {
        // The name is claimed before anything is removed: remove_instance() below would otherwise
        // delete the running instance of another object with the same label.
        std::lock_guard<std::mutex> lock(g_names_mu);
        if (!g_names.insert(name_).second) {
            set_err(err, "instance " + name_ + " is in use by another object of this process");
            return false;
        }
    }
    // Once per process is enough. The sweep passes over names with our own pid, since this process
    // is alive, which is why the removal of name_ below is a separate step.
    static std::once_flag swept;
    std::call_once(swept, [] { sweep_stale(); });
    if (!allow_without_systemd(err))
        return false;
    std::string log = work_ + "/dirsrv.log";
    // A process of an earlier run with our pid left it: it is not ours.
    if (!remove_instance(name_, log, err))
        return false;

    root_password_ = random_password();
    if (root_password_.empty()) {
        set_err(err, "cannot generate a password");
        return false;
    }
    std::string inf = work_ + "/" + name_ + ".inf";
    std::string dscreate = find_program("dscreate");
    int st = -1;
    // The chosen port may be taken before the installer binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt draws new ports, so a clash on one does not repeat by itself.
        port_ = free_loopback_port();
        int secure_port = free_loopback_port();
        std::ostringstream o;
        // "start = False" keeps the server down until the listen address is set. The lock_dir and
        // ldapi paths must agree with those that remove_runtime_files() deletes.
        o << "[general]\n"
          << "full_machine_name = localhost\n"
          << "strict_host_checking = False\n"
          << "start = False\n"
          << "[slapd]\n"
          << "instance_name = " << name_ << "\n"
          << "port = " << port_ << "\n"
          << "secure_port = " << secure_port << "\n"
          << "self_sign_cert = False\n"
          << "root_dn = " << root_dn_ << "\n"
          << "root_password = " << root_password_ << "\n"
          << "ldapi = /run/dirsrv/slapd-" << name_ << ".socket\n"
          << "lock_dir = " << lock_dir(name_) << "\n"
          << "db_home_dir = /var/lib/dirsrv/slapd-" << name_ << "/db\n";
        // Without a suffix the section is left out and the installer is asked for no backend.
        if (!options_.suffix.empty()) {
            o << "[backend-userroot]\n"
              << "suffix = " << options_.suffix << "\n"
              << "create_suffix_entry = True\n";
        }
        // Created with mode 0600, so the password is never in a file that other users can open.
        int fd = open(inf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string text = o.str();
        // A short write counts as a failure: the installer must not see half a configuration.
        bool written = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
        if (fd >= 0)
            close(fd);
        if (!written) {
            unlink(inf.c_str());
            set_err(err, "cannot write " + inf);
            return false;
        }
        st = run_logged({dscreate, "from-file", inf}, log, kCreateSecs);
        unlink(inf.c_str());  // it holds the password
        if (st == 0)
            break;
        // What the failed attempt left behind has to go before the same name is installed again.
        // Its error is dropped in favour of the installer's own.
        std::string why;
        remove_instance(name_, log, &why);
        if (slurp(log).find("already in use") == std::string::npos)
            break;
    }
    if (st != 0) {
        set_err(err, "dscreate from-file failed (status " + std::to_string(st) + "):\n" +
                         tail(slurp(log)));
        return false;
    }
    // created_ is still false at this point, so remove() would do nothing; the cleanup calls
    // remove_instance() directly.
    if (!listen_on_loopback_only(config_dir(), err) || !write_start_script(err)) {
        std::string why;
        remove_instance(name_, log, &why);
        return false;
    }
    return true;
}

bool Dirsrv::write_start_script(std::string *err) {
    std::error_code ec;
    fs::create_directories(server_root_, ec);
    std::string script = start_script();
    std::ofstream f(script, std::ios::trunc);
    // ns-slapd refuses to start without the lock directory that dscreate
    // made in /run/dirsrv; a /run of a machine's own (a node of the
    // Pacemaker test bed, as a machine after a boot) has none yet.
    std::string lock = lock_dir(name_);
    // The stat runs when the script does, giving the lock directory the owner of the configuration
    // directory. With exec, ns-slapd replaces the shell, so the status that run_logged() sees is
    // that of ns-slapd.
    f << "#!/bin/sh\n"
      << "# Starts the 389 Directory Server instance " << name_ << ".\n"
      << "# ns-slapd puts itself in the background once it has read its\n"
      << "# configuration; its pid file tells where it went.\n"
      << "[ -d " << lock << " ] || { mkdir -p " << lock << " && chown \"$(stat -c %U:%G "
      << config_dir() << ")\" " << lock << " && chmod 0770 " << lock << "; } || exit 1\n"
      << "exec /usr/sbin/ns-slapd -D " << config_dir() << " -i " << pid_file() << "\n";
    // Closing first flushes the text, so that a late write error shows in the check below.
    f.close();
    if (!f || chmod(script.c_str(), 0755) != 0) {
        set_err(err, "cannot write " + script);
        return false;
    }
    return true;
}

// Read afresh at each call, since the pid changes with every start. A stale pid file gives -1.
pid_t Dirsrv::pid() const {
    pid_t p = pid_from_file(pid_file());
    return alive_slapd(p) ? p : -1;
}

bool Dirsrv::start(std::string *err) {
    if (!created_) {
        set_err(err, "no instance: " + create_err_);
        return false;
    }
    if (running())
        return true;
    std::string log = work_ + "/start-slapd.log";
    // Status 0 says only that the foreground process ended well; wait_ready() finds out whether
    // the server in the background answers.
    int st = run_logged({start_script()}, log, kScriptSecs);
    if (st != 0) {
        set_err(err, "start-slapd failed (status " + std::to_string(st) + "):\n" +
                         tail(slurp(log)) + "\nerrors log:\n" + tail(slurp(errors_log())));
        return false;
    }
    return wait_ready(err);
}

// Needs a live process as well as an answering port, because another program could have taken the
// port while the server was down.
bool Dirsrv::wait_ready(std::string *err) {
    long long deadline = now_ms() + kReadyMs;
    // ns-slapd that fails after it went into the background leaves a pid
    // file with a dead pid, or none: after a while without a live process
    // it is not coming.
    long long no_process_since = now_ms();
    while (now_ms() < deadline) {
        if (running()) {
            // Restarts the 30 s grace period. A server last seen 5 s into the wait is given up
            // after about 35 s instead of the full 120 s.
            no_process_since = now_ms();
            if (port_answers(port_))
                return true;
        } else if (now_ms() - no_process_since > 30000) {
            break;
        }
        usleep(50000);
    }
    set_err(err, "the server did not come up on port " + std::to_string(port_) + "; errors log:\n" +
                     tail(slurp(errors_log())));
    return false;
}

// Ends the server as a crash would, with no chance to shut down cleanly. The instance stays, and
// start() can bring it up again.
bool Dirsrv::kill_server(std::string *err) {
    return end_server(name_, pid_file(), true, err);
}

bool Dirsrv::stop(std::string *err) {
    return end_server(name_, pid_file(), false, err);
}

bool Dirsrv::remove(std::string *err) {
    if (!created_)
        return true;
    // On failure created_ stays true, so a later call, the destructor's included, tries again.
    if (!remove_instance(name_, work_ + "/dirsrv.log", err))
        return false;
    created_ = false;
    std::error_code ec;
    fs::remove_all(server_root_, ec);
    return true;
}

// Deletes instances whose test process is gone, going by the pid at the end of the directory name.
void Dirsrv::sweep_stale() {
    DIR *d = opendir("/etc/dirsrv");
    if (d == nullptr)
        return;
    std::vector<std::string> stale;
    const std::string prefix = std::string("slapd-") + kNamePrefix;
    while (struct dirent *e = readdir(d)) {
        std::string entry = e->d_name;
        // The dot test skips names such as "slapd-orchtest-a-12.removed".
        if (entry.compare(0, prefix.size(), prefix) != 0 || entry.find('.') != std::string::npos)
            continue;
        // Labels may contain hyphens, so the last one counts: "slapd-orchtest-my-db-4711" gives
        // owner 4711 and instance "orchtest-my-db-4711".
        size_t dash = entry.rfind('-');
        char *end = nullptr;
        long owner = strtol(entry.c_str() + dash + 1, &end, 10);
        if (dash == std::string::npos || *end != '\0' || owner <= 0)
            continue;
        // Whatever program now has the pid, a live one spares the instance: a reused number leaves
        // a leftover for a later sweep rather than risking one in use.
        char state = process_state((pid_t)owner, nullptr);
        if (state != 0 && state != 'Z' && state != 'X')
            continue;  // its test process still runs
        // Names are collected first because the removals change the directory being read.
        stale.push_back(entry.substr(strlen("slapd-")));
    }
    closedir(d);
    for (const std::string &name : stale) {
        std::string why;
        // There is no working directory for these, so the output is discarded. A failure is
        // ignored and does not stop the others.
        remove_instance(name, "/dev/null", &why);
    }
}

}  // namespace orchtest
