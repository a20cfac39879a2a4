/*
 * Gives tests a private root directory, a way to run programs, and helpers to watch processes and
 * files. TempRoot points ORCH_ROOT and ORCH_STORE at its directory for its lifetime, so programs
 * started through run() inherit them, and started_under can later find processes by that ORCH_ROOT
 * value. The process helpers read /proc through read_file, and stop_process waits by way of
 * eventually. Because TempRoot changes the environment of the whole process, overlapping instances
 * have to end in reverse order for the old values to come back.
 */
#include "orch_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "orch_settings.h"

extern char **environ;

namespace orchtest {

std::string bindir() {
    return ORCH_TEST_BINDIR;
}
std::string bin(const std::string &program) {
    return bindir() + "/" + program;
}

TempRoot::TempRoot() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orchtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    namespace fs = std::filesystem;
    for (const char *d : {"/usr/cluster/bin", "/var/cluster/orch/rt", "/var/run/orch", "/tmp"})
        fs::create_directories(path_ + d);
    std::error_code ec;
    // With the error code, a bindir that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto &e : fs::directory_iterator(bindir(), ec)) {
        if (e.is_regular_file())
            fs::create_symlink(e.path(),
                               path_ + "/usr/cluster/bin/" + e.path().filename().string());
    }
    const char *r = getenv("ORCH_ROOT");
    const char *s = getenv("ORCH_STORE");
    // The flags tell an unset variable from one set to an empty string, so the destructor can
    // restore either. The values are copied because setenv below may invalidate what getenv
    // returned.
    had_root_ = r != nullptr;
    had_store_ = s != nullptr;
    if (r)
        old_root_ = r;
    if (s)
        old_store_ = s;
    setenv("ORCH_ROOT", path_.c_str(), 1);
    setenv("ORCH_STORE", store().c_str(), 1);
    // Has to follow both setenv calls, so that the reload sees the new values.
    orch_settings_reload();
}

TempRoot::~TempRoot() {
    if (had_root_)
        setenv("ORCH_ROOT", old_root_.c_str(), 1);
    else
        unsetenv("ORCH_ROOT");
    if (had_store_)
        setenv("ORCH_STORE", old_store_.c_str(), 1);
    else
        unsetenv("ORCH_STORE");
    orch_settings_reload();
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &input) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.emplace_back(*e);
    // An entry replaces every inherited one of the same name, since a duplicate could hide it.
    // "HOME=/x" removes "HOME=/root" but not "HOMEPAGE=y", because the comparison includes the
    // equals sign.
    for (const auto &kv : env) {
        std::string name = kv.substr(0, kv.find('='));
        for (auto it = envs.begin(); it != envs.end();)
            it = it->compare(0, name.size() + 1, name + "=") == 0 ? envs.erase(it) : it + 1;
        envs.push_back(kv);
    }
    // These arrays point into argv and envs, which must not change until the exec. They are built
    // before the fork, leaving the child only dup2, execve and _exit.
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // execve does not search PATH, so argv[0] has to be a path; a failure shows up as status
        // 127.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult r;
    size_t written = 0;
    // Without input the pipe closes at once, so a child that reads its standard input gets end of
    // file instead of waiting forever.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    signal(SIGPIPE, SIG_IGN);
    bool out_open = true, err_open = true;
    // All three pipes are served together: writing all input first could deadlock with a child
    // blocked on a full output pipe. The loop ends at end of file on both outputs, so a background
    // process that keeps one open also keeps run() waiting.
    while (out_open || err_open || in[1] >= 0) {
        struct pollfd p[3];
        int n = 0;
        if (out_open)
            p[n++] = {out[0], POLLIN, 0};
        if (err_open)
            p[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0)
            p[n++] = {in[1], POLLOUT, 0};
        if (poll(p, n, -1) < 0)
            continue;
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents)
                continue;
            if (p[i].fd == in[1]) {
                ssize_t w = write(in[1], input.data() + written, input.size() - written);
                if (w > 0)
                    written += (size_t)w;
                // A child may exit or close its input before reading everything; the failed write
                // just ends the feeding.
                if (w <= 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char chunk[4096];
            ssize_t got = read(p[i].fd, chunk, sizeof chunk);
            if (got <= 0) {
                close(p[i].fd);
                (p[i].fd == out[0] ? out_open : err_open) = false;
            } else {
                (p[i].fd == out[0] ? r.out : r.err).append(chunk, (size_t)got);
            }
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last sleep.
bool eventually(const std::function<bool()> &cond, double secs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string proc_file(pid_t pid, const char *name) {
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The stat line reads like "42 (a) b) S 1 ...", where the name may itself hold spaces and
// parentheses. The last ')' therefore marks its end, and the state letter stands two characters
// on. A zombie (Z) or dead (X) process counts as not alive, as does one whose file cannot be read.
bool alive(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return false;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

bool stop_process(pid_t pid, double secs) {
    if (kill(pid, SIGSTOP) != 0)
        return false;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // kill returns before every thread has halted, so each thread's state is polled until all show
    // T or t (stopped by a tracer). A process that vanished lists no threads and must not pass as
    // stopped, hence the check on seen.
    return eventually(
        [&] {
            std::error_code ec;
            int seen = 0;
            for (const auto &e : std::filesystem::directory_iterator(tasks, ec)) {
                std::string stat = read_file(e.path().string() + "/stat");
                size_t paren = stat.rfind(')');
                if (paren == std::string::npos || paren + 2 >= stat.size())
                    continue;  // a thread that ended meanwhile
                char state = stat[paren + 2];
                if (state != 'T' && state != 't')
                    return false;
                ++seen;
            }
            return !ec && seen > 0;
        },
        secs);
}

std::vector<pid_t> started_under(const std::string &root) {
    std::vector<pid_t> pids;
    std::string mark = "ORCH_ROOT=" + root;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = (pid_t)std::stol(name);
        if (pid == getpid() || !alive(pid))
            continue;
        // environ holds NUL-separated entries as they were at exec. Whole entries are compared, so
        // a root of "/tmp/a" does not match "/tmp/ab". A process whose environment cannot be read
        // is left out.
        std::string env = proc_file(pid, "environ");
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos)
                end = env.size();
            if (env.compare(at, end - at, mark) == 0) {
                pids.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return pids;
}

void write_file(const std::string &path, const std::string &text) {
    std::filesystem::path p(path);
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path());
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// Reads to end of file instead of asking for the size, which /proc files report as 0. A file that
// cannot be opened gives an empty string, just like an empty one.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added, and the string reopened: it's becomes 'it'\''s'.
std::string sh_quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

bool make_stamping_agent_dir(const std::string &dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return false;
    for (const char *prog :
         {"orvel_validate", "orvel_update", "orvel_monitor_start", "orvel_monitor_stop",
          "orvel_monitor_check", "orvel_probe", "orvel_ward_action"}) {
        // Fails if the name already exists, so a second call on the same directory returns false.
        std::filesystem::create_symlink(bin(prog), dir + "/" + prog, ec);
        if (ec)
            return false;
    }
    for (const char *prog : {"orvel_svc_start", "orvel_svc_stop"}) {
        std::string path = dir + "/" + prog;
        // The script appends its name and the time in nanoseconds to $ORCH_ROOT/calls, then
        // becomes the real program through exec, which keeps the pid, arguments and exit status.
        // ORCH_ROOT is expanded when the script runs, not here.
        std::string script = "#!/bin/sh\necho \"";
        script += prog;
        script += " $(date +%s%N)\" >> \"$ORCH_ROOT/calls\"\nexec ";
        script += sh_quoted(bin(prog));
        script += " \"$@\"\n";
        write_file(path, script);
        std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
        if (ec)
            return false;
    }
    return true;
}

// Columns are separated by tabs: name, state, restarts, supervisor pid, and a comma-separated pid
// list. "4712,4713" gives two pids; text that is not a positive number, such as "-", gives none.
// Rows with fewer than five columns or an empty name are skipped.
std::vector<WardRow> ward_rows(const std::string &text) {
    std::vector<WardRow> out;
    std::istringstream in(text);
    std::string row;
    std::getline(in, row);  // the heading
    while (std::getline(in, row)) {
        std::vector<std::string> cols;
        std::istringstream fields(row);
        for (std::string c; std::getline(fields, c, '\t');)
            cols.push_back(c);
        if (cols.size() < 5 || cols[0].empty())
            continue;
        WardRow w;
        w.name = cols[0];
        w.state = cols[1];
        w.restarts = atoi(cols[2].c_str());
        w.supervisor = (pid_t)atoi(cols[3].c_str());
        std::istringstream pids(cols[4]);
        for (std::string p; std::getline(pids, p, ',');)
            if (atoi(p.c_str()) > 0)
                w.pids.push_back((pid_t)atoi(p.c_str()));
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace orchtest
