/*
 * Runs ldapfix as a child process and talks to it in lines over two pipes: commands go to its
 * standard input, answers come from its standard output. The constructor forks it and takes the
 * first line as its port; after that set_mode and stats each send one command and read one answer
 * line. Standard error collects in a file that err_output can read at any time, even after stop().
 * stop() ends and reaps the child and closes the pipes, and the destructor calls it too.
 */
#include "ldapfix_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "orch_test.h"

namespace orchtest {

namespace {

// Generous: CI may be a loaded machine.
constexpr int kAnswerMs = 30000;
// How long SIGTERM may take to work before stop() turns to SIGKILL.
constexpr int kStopMs = 10000;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// A signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int decode_status(int st) {
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

LdapFix::LdapFix(const std::string &mode, const std::vector<std::string> &extra_args) {
    // Standard error goes to an unlinked file, not a pipe, so that a chatty
    // ldapfix (-v) never blocks on it while the test is busy elsewhere.
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ldapfix-err-XXXXXX";
    // mkostemp writes the final name into its argument, so it needs a writable, NUL-terminated
    // copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    err_fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (err_fd_ < 0)
        throw std::runtime_error("cannot create a file for ldapfix's standard error");
    unlink(name.data());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        close_fd(&err_fd_);
        throw std::runtime_error("pipe failed");
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        close_fd(&err_fd_);
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {bin("ldapfix"), "-m", mode};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    // Holds for the whole process from here on: a write to an ldapfix that has died then fails in
    // command() instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 leaves the copies on 0, 1 and 2 without close-on-exec, while the original pipe ends
        // close at exec. The child thus keeps no write end of its own input and sees end of file
        // when this process goes away.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err_fd_, 2);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(in[0]);
    // With this copy open, read_line would never see end of file after ldapfix ends.
    close(out[1]);
    to_fd_ = in[1];
    from_fd_ = out[0];
    if (pid_ < 0) {
        close_fd(&to_fd_);
        close_fd(&from_fd_);
        close_fd(&err_fd_);
        throw std::runtime_error("fork failed");
    }
    std::string first = read_line(kAnswerMs);
    char *end = nullptr;
    long p = strtol(first.c_str(), &end, 10);
    // An empty line stands for a timeout or an early exit, since execv failing gives no output
    // either; trailing characters after the number are refused too.
    if (first.empty() || *end != '\0' || p <= 0 || p > 65535) {
        // The child is stopped first so that its error output is complete. The destructor does not
        // run after a throw from here, so the file is closed by hand.
        int st = stop();
        std::string why = err_output();
        close_fd(&err_fd_);
        throw std::runtime_error("ldapfix did not start (status " + std::to_string(st) +
                                 "): " + why);
    }
    port_ = (int)p;
}

LdapFix::~LdapFix() {
    stop();
    close_fd(&err_fd_);
}

std::string LdapFix::uri() const {
    return "ldap://127.0.0.1:" + std::to_string(port_);
}

// Bytes after the newline stay in pending_ for the next call. The deadline covers the whole line,
// however many reads it takes. Timeout, end of file and a read error all return an empty string.
std::string LdapFix::read_line(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        long long left = deadline - now_ms();
        if (from_fd_ < 0 || left <= 0)
            return "";
        struct pollfd p = {from_fd_, POLLIN, 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        char chunk[1024];
        ssize_t got = read(from_fd_, chunk, sizeof chunk);
        if (got <= 0) {
            close_fd(&from_fd_);
            return "";
        }
        pending_.append(chunk, (size_t)got);
    }
}

std::string LdapFix::command(const std::string &line) {
    if (to_fd_ < 0)
        return "";
    std::string text = line + "\n";
    if (write(to_fd_, text.data(), text.size()) != (ssize_t)text.size())
        return "";
    return read_line(kAnswerMs);
}

bool LdapFix::set_mode(const std::string &mode, std::string *err) {
    std::string answer = command("mode " + mode);
    if (answer.compare(0, 3, "ok ") == 0)
        return true;
    if (err != nullptr)
        *err = answer.empty() ? "no answer from ldapfix" : answer;
    return false;
}

// An answer such as "stat total=5 binds=2" sets those two counts; names not listed here are
// skipped, and counts not mentioned stay at -1. No answer leaves them all at -1.
LdapFixStats LdapFix::stats() {
    LdapFixStats s;
    std::istringstream in(command("stat"));
    std::string word;
    in >> word;
    if (word != "stat")
        return s;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = word.substr(0, eq);
        long v = strtol(word.c_str() + eq + 1, nullptr, 10);
        if (name == "connections")
            s.connections = v;
        else if (name == "total")
            s.total = v;
        else if (name == "opsinitiated")
            s.opsinitiated = v;
        else if (name == "opscompleted")
            s.opscompleted = v;
        else if (name == "binds")
            s.binds = v;
        else if (name == "searches")
            s.searches = v;
    }
    return s;
}

std::string LdapFix::err_output() {
    std::string all;
    char chunk[4096];
    off_t off = 0;
    ssize_t got;
    // The child shares this descriptor's file offset, so pread with an offset of its own is
    // needed: moving the shared one would make ldapfix write in the wrong place.
    while (err_fd_ >= 0 && (got = pread(err_fd_, chunk, sizeof chunk, off)) > 0) {
        all.append(chunk, (size_t)got);
        off += got;
    }
    return all;
}

int LdapFix::stop() {
    if (pid_ <= 0)
        return status_;
    kill(pid_, SIGTERM);
    long long deadline = now_ms() + kStopMs;
    int st = 0;
    pid_t r;
    // waitpid returns 0 while the child still runs, so this polls every 10 ms until it ends or the
    // deadline passes.
    while ((r = waitpid(pid_, &st, WNOHANG)) == 0 && now_ms() < deadline) {
        usleep(10000);
    }
    if (r == pid_) {
        status_ = decode_status(st);
    } else {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = -1;
    }
    // Marks the child as reaped: later calls return the saved status and never signal a pid that
    // the system may have reused.
    pid_ = -1;
    close_fd(&to_fd_);
    close_fd(&from_fd_);
    return status_;
}

}  // namespace orchtest
