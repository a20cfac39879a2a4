/*
 * Captures what programs write to the system log so that tests can check it. Setup gives the
 * process its own /dev and binds a socket at /dev/log; a detached thread then parses each datagram
 * and appends it to a shared list under a mutex. Tests take a mark, run something, then read, wait
 * for or dump the lines from that mark on, with predicates to pick out the wanted ones. Capture
 * has to be installed before the programs under test start, as they see the private /dev only by
 * inheriting the mount namespace.
 */
#include "orvel_syslog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "orch_test.h"

namespace orveltest {

// ---------------------------------------------------------------- syslog

namespace {

// Guards g_lines, which the reader thread appends to while tests copy from it. Lines are never
// removed, so an index taken as a mark stays valid.
std::mutex g_log_mu;
std::vector<SysLine> g_lines;
// Empty means capture works; the initial text makes a query before install() report a reason too.
std::string g_unavailable = "the system log is not set up";

// "<PRI>Mmm dd hh:mm:ss IDENT: TEXT", as syslog(3) writes it.
bool parse_line(const std::string &raw, SysLine *out) {
    if (raw.size() < 3 || raw[0] != '<')
        return false;
    size_t gt = raw.find('>');
    if (gt == std::string::npos)
        return false;
    // atoi stops at the '>'. The low three bits are the priority and the rest the facility, left
    // unshifted: <30> gives facility 24 and priority 6.
    int pri = atoi(raw.c_str() + 1);
    out->facility = pri & ~7;
    out->priority = pri & 7;
    size_t body = gt + 1 + 16;  // the time stamp and its blank
    if (body > raw.size())
        return false;
    // The first ": " ends the ident, so later ones stay in the text. A line without one is kept
    // whole as text, with an empty ident.
    size_t colon = raw.find(": ", body);
    if (colon == std::string::npos) {
        out->ident.clear();
        out->text = raw.substr(body);
    } else {
        out->ident = raw.substr(body, colon - body);
        out->text = raw.substr(colon + 2);
    }
    out->program = out->ident;
    // For an ident of the form QM[...], the program is what follows the last comma: "QM[a,b]" has
    // its comma at 4 and size 7, so one character from 5 gives "b". Without a comma the whole
    // ident stands.
    if (out->ident.rfind("QM[", 0) == 0 && out->ident.back() == ']') {
        size_t comma = out->ident.rfind(',');
        if (comma != std::string::npos)
            out->program = out->ident.substr(comma + 1, out->ident.size() - comma - 2);
    }
    return true;
}

void read_log(int fd) {
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        SysLine l;
        if (!parse_line(std::string(buf.data(), (size_t)n), &l))
            continue;
        std::lock_guard<std::mutex> g(g_log_mu);
        g_lines.push_back(std::move(l));
    }
}

// Lays a tmpfs over /dev in this process's own mount namespace, with every
// entry of the real /dev bound or linked into it, and binds a datagram
// socket at its /dev/log.  "" or why it could not.
std::string private_dev_log() {
    if (geteuid() != 0)
        return "a private /dev/log needs root (a mount namespace of our own)";
    // Affects the calling thread and the threads and processes it creates afterwards, so threads
    // already running keep the old /dev.
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // Nothing mounted from here on may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + strerror(errno);
    // This descriptor keeps the real /dev reachable through /proc/self/fd once the tmpfs covers
    // its path.
    int old = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old < 0)
        return std::string("open /dev: ") + strerror(errno);
    std::string olddir = "/proc/self/fd/" + std::to_string(old);
    std::vector<std::string> names;
    if (DIR *d = opendir(olddir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            // "log" is left out because bind() below fails if the name already exists.
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
                strcmp(e->d_name, "log") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        close(old);
        return std::string("mounting a tmpfs on /dev: ") + strerror(errno);
    }
    for (const std::string &name : names) {
        std::string from = olddir + "/" + name, to = "/dev/" + name;
        struct stat st;
        // lstat, not stat, so that a symlink is recreated as a link instead of being taken for its
        // target.
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                if (symlink(target, to.c_str()) != 0) {
                }
            }
            continue;
        }
        // A bind mount needs an existing target of matching kind: a directory for a directory, a
        // plain file for a device node.
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(to.c_str(), st.st_mode & 07777) != 0)
                continue;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
            close(fd);
        } else {
            continue;
        }
        // MS_REC also brings along file systems mounted below an entry, such as /dev/pts.
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        }
    }
    close(old);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + strerror(errno);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "/dev/log");
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return std::string("bind /dev/log: ") + strerror(errno);
    }
    // bind() applies the umask, and a sender needs write permission on the socket, so programs
    // running as other users depend on this.
    chmod("/dev/log", 0666);
    // Every program of a test writes here; a bigger buffer keeps a burst of
    // debug lines from holding a writer up while we copy.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::thread(read_log, fd).detach();
    return "";
}

}  // namespace

void Syslog::install() {
    // Set before the attempt, so a failed setup is not retried and its reason stays.
    static bool done = false;
    if (done)
        return;
    done = true;
    g_unavailable = private_dev_log();
}

const std::string &Syslog::unavailable() {
    return g_unavailable;
}

std::vector<SysLine> Syslog::lines() {
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_lines;
}

size_t Syslog::mark() {
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_lines.size();
}

std::vector<SysLine> Syslog::since(size_t mark) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (mark >= g_lines.size())
        return {};
    return std::vector<SysLine>(g_lines.begin() + (long)mark, g_lines.end());
}

bool Syslog::wait_for(const std::function<bool(const SysLine &)> &pred, double secs, size_t mark) {
    // Kept outside the lambda so that each try starts where the last one stopped and no line is
    // tested twice. pred works on a copy, without the lock held.
    size_t seen = mark;
    return orchtest::eventually(
        [&] {
            std::vector<SysLine> got = since(seen);
            for (const SysLine &l : got) {
                if (pred(l))
                    return true;
            }
            seen += got.size();
            return false;
        },
        secs);
}

namespace {
std::string chomp(const std::string &s) {
    return !s.empty() && s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
}
}  // namespace

// An empty program or a negative priority matches anything. One trailing newline is ignored on
// either side, and the arguments are captured by value, so the predicate may outlive them.
std::function<bool(const SysLine &)> line(const std::string &program, int priority,
                                          const std::string &text) {
    return [=](const SysLine &l) {
        return (program.empty() || l.program == program) &&
               (priority < 0 || l.priority == priority) && chomp(l.text) == chomp(text);
    };
}

std::function<bool(const SysLine &)> line_prefix(const std::string &program, int priority,
                                                 const std::string &prefix) {
    return [=](const SysLine &l) {
        // rfind from position 0 can match only at the start of the text; an empty prefix matches
        // every text.
        return (program.empty() || l.program == program) &&
               (priority < 0 || l.priority == priority) && l.text.rfind(prefix, 0) == 0;
    };
}

std::string dump(size_t mark, const std::string &program) {
    std::ostringstream out;
    for (const SysLine &l : Syslog::since(mark)) {
        // Filters on the program but prints the full ident.
        if (!program.empty() && l.program != program)
            continue;
        out << "  <" << l.priority << "> " << l.ident << ": " << chomp(l.text) << "\n";
    }
    return out.str();
}

}  // namespace orveltest
