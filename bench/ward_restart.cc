/*
 * ward_restart: how soon after the death of a tag's last process the process
 * monitor starts what follows, beside runit's runsv, daemontools' supervise,
 * s6-supervise and supervisord measured in the same run on the same machine,
 * and beside a bare loop of fork, exec and wait: the floor that no
 * supervisor can beat.
 *
 *   ward_restart [-n SAMPLES] [-l LIFE_MS] [-d DIR]
 *
 * The supervisors take turns: in each of SAMPLES rounds every one of them
 * is started, gives one sample and is stopped, so that the machine's drift
 * over the run falls on all of them alike.  Their files go below DIR
 * (default: a directory of its own in /tmp, removed at the end), one
 * directory a round.
 *
 * Every supervisor runs ward_stamp, which notes its start and, LIFE_MS later,
 * its death (CLOCK_MONOTONIC).  A sample is the time from a death to the
 * next start (wardctl -n, runsv, s6-supervise), to the start of the action
 * program (wardctl -a), or to the start of the service's ./finish, which
 * runsv and s6-supervise run at once on a death, as wardctl runs its action.
 * runsv holds back a restart until a second after the previous start, so
 * LIFE_MS stays above that (default 1100); s6-supervise pauses a second
 * after every death before it restarts, which its restart figure includes;
 * supervise, likewise, holds a restart back until a second after the
 * previous start.  The ratio column is a row's median over the floor's.
 * wardctl and ward_stamp are taken from this program's directory, the
 * others from PATH; a missing one is reported as such.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Event {
    char what;
    long long ns;
    pid_t pid;
};

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

std::string find_in_path(const std::string &prog) {
    const char *path = getenv("PATH");
    std::istringstream in(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(in, dir, ':')) {
        std::string p = dir + "/" + prog;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

std::vector<Event> read_events(const std::string &log) {
    std::vector<Event> ev;
    std::ifstream in(log);
    Event e;
    while (in >> e.what >> e.ns >> e.pid)
        ev.push_back(e);
    return ev;
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Runs ARGV to its end; its exit status, or -1.
int run(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

pid_t spawn(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Waits until LOG holds SAMPLES pairs of a death and the event FOLLOW that
// comes after it; the delays in milliseconds.
std::vector<double> collect(const std::string &log, char follow, int samples, long life_ms) {
    long long budget_ms = (long long)samples * (life_ms + 2000) + 10000;
    std::vector<double> out;
    for (long long waited = 0; waited < budget_ms; waited += 20) {
        std::vector<Event> ev = read_events(log);
        out.clear();
        for (size_t i = 0; i < ev.size(); ++i) {
            if (ev[i].what != 'D')
                continue;
            for (size_t j = i + 1; j < ev.size(); ++j) {
                if (ev[j].what == follow) {
                    out.push_back((double)(ev[j].ns - ev[i].ns) / 1e6);
                    break;
                }
            }
        }
        if ((int)out.size() >= samples) {
            out.resize((size_t)samples);
            return out;
        }
        sleep_ms(20);
    }
    fprintf(stderr, "ward_restart: only %zu of %d samples in %s\n", out.size(), samples,
            log.c_str());
    return out;
}

// Ends the services a foreign supervisor left behind.
void kill_services(const std::string &log) {
    for (const Event &e : read_events(log))
        if (e.what == 'S')
            kill(e.pid, SIGKILL);
}

double g_floor = 0;  // the fork-exec loop's median, once measured

void report(const char *what, std::vector<double> v) {
    if (v.empty()) {
        printf("%-30s %s\n", what, "no samples");
        return;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    double p90 = v[std::min(n - 1, (size_t)((double)n * 0.9))];
    printf("%-30s %8.3f %8.3f %8.3f %8.3f %6zu", what, median, v.front(), p90, v.back(), n);
    if (g_floor > 0)
        printf(" %7.2f", median / g_floor);
    printf("\n");
}

double median_of(std::vector<double> v) {
    if (v.empty())
        return 1e9;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Setup {
    std::string dir, wardctl, stamp;
    int samples;
    long life_ms;
};

std::vector<double> bench_ward(const Setup &s, bool action) {
    std::string log = s.dir + (action ? "/ward-action.log" : "/ward-restart.log");
    setenv("STAMP_LOG", log.c_str(), 1);
    std::string tag = action ? "bench-action" : "bench-restart";
    std::vector<std::string> argv = {s.wardctl, "-c", tag};
    if (action)
        argv.insert(argv.end(), {"-a", s.stamp});
    else
        argv.insert(argv.end(), {"-n", "1000000"});
    argv.push_back(s.stamp);
    if (run(argv) != 0) {
        fprintf(stderr, "ward_restart: wardctl -c failed\n");
        return {};
    }
    std::vector<double> v = collect(log, action ? 'A' : 'S', s.samples, s.life_ms);
    run({s.wardctl, "-s", tag, "-w", "10", "9"});
    return v;
}

// runsv and s6-supervise both run ./run of the directory they are given
// and, when it dies, ./finish at once if there is one; the restart of ./run
// follows.  With FINISH the delay to ./finish is measured, else to ./run.
std::vector<double> bench_foreign(const Setup &s, const std::string &prog, const char *name,
                                  bool finish) {
    std::string svc = s.dir + "/" + name + (finish ? "-finish" : "-run");
    std::string log = svc + ".log";
    mkdir(svc.c_str(), 0755);
    if (symlink(s.stamp.c_str(), (svc + "/run").c_str()) != 0)
        return {};
    if (finish && symlink(s.stamp.c_str(), (svc + "/finish").c_str()) != 0)
        return {};
    setenv("STAMP_LOG", log.c_str(), 1);
    pid_t sup = spawn({prog, svc});
    std::vector<double> v = collect(log, finish ? 'F' : 'S', s.samples, s.life_ms);
    kill(sup, SIGKILL);
    waitpid(sup, nullptr, 0);
    kill_services(log);
    return v;
}

// daemontools' supervise: ./run only, no ./finish.
std::vector<double> bench_supervise(const Setup &s, const std::string &prog) {
    std::string svc = s.dir + "/supervise-run";
    std::string log = svc + ".log";
    mkdir(svc.c_str(), 0755);
    if (symlink(s.stamp.c_str(), (svc + "/run").c_str()) != 0)
        return {};
    setenv("STAMP_LOG", log.c_str(), 1);
    pid_t sup = spawn({prog, svc});
    std::vector<double> v = collect(log, 'S', s.samples, s.life_ms);
    kill(sup, SIGKILL);
    waitpid(sup, nullptr, 0);
    kill_services(log);
    return v;
}

// supervisord, told to restart at once (startsecs=0, autorestart).
std::vector<double> bench_supervisord(const Setup &s, const std::string &prog) {
    std::string log = s.dir + "/supervisord-run.log";
    std::string conf = s.dir + "/supervisord.conf";
    std::ofstream f(conf);
    f << "[supervisord]\nnodaemon=true\nlogfile=" << s.dir << "/supervisord.out\n"
      << "pidfile=" << s.dir << "/supervisord.pid\n"
      << "[program:stamp]\ncommand=" << s.stamp << "\nautorestart=true\nstartsecs=0\n"
      << "startretries=1000000\nstdout_logfile=NONE\nstderr_logfile=NONE\n"
      << "environment=STAMP_LOG=\"" << log << "\",STAMP_LIFE_MS=\"" << s.life_ms << "\"\n";
    f.close();
    pid_t sup = spawn({prog, "-n", "-c", conf});
    std::vector<double> v = collect(log, 'S', s.samples, s.life_ms);
    kill(sup, SIGKILL);
    waitpid(sup, nullptr, 0);
    kill_services(log);
    return v;
}

// The floor: a loop that forks, execs the stamp program and waits for it.
std::vector<double> bench_floor(const Setup &s) {
    std::string log = s.dir + "/floor.log";
    setenv("STAMP_LOG", log.c_str(), 1);
    pid_t loop = fork();
    if (loop == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        char *argv[] = {const_cast<char *>(s.stamp.c_str()), nullptr};
        for (;;) {
            pid_t pid = fork();
            if (pid == 0) {
                execv(argv[0], argv);
                _exit(127);
            }
            if (pid < 0 || waitpid(pid, nullptr, 0) != pid)
                _exit(1);
        }
    }
    std::vector<double> v = collect(log, 'S', s.samples, s.life_ms);
    kill(loop, SIGKILL);
    waitpid(loop, nullptr, 0);
    kill_services(log);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    Setup s;
    s.samples = 15;
    s.life_ms = 1100;
    std::string dir;
    int opt;
    while ((opt = getopt(argc, argv, "n:l:d:")) != -1) {
        if (opt == 'n')
            s.samples = atoi(optarg);
        else if (opt == 'l')
            s.life_ms = atol(optarg);
        else if (opt == 'd')
            dir = optarg;
        else
            return 2;
    }
    if (s.samples < 1 || s.life_ms < 0)
        return 2;

    bool own_dir = dir.empty();
    char tmpl[] = "/tmp/ward_restart-XXXXXX";
    if (own_dir) {
        if (mkdtemp(tmpl) == nullptr)
            return 1;
        dir = tmpl;
    }
    std::string bin = self_dir();
    s.wardctl = bin + "/wardctl";
    s.stamp = bin + "/ward_stamp";
    // A node of its own for wardctl: its sockets live there.
    setenv("ORCH_ROOT", dir.c_str(), 1);
    setenv("STAMP_LIFE_MS", std::to_string(s.life_ms).c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // rows as they come, even into a file

    struct Contender {
        std::string label;
        std::function<std::vector<double>(const Setup &)> run;  // empty: not installed
        std::vector<double> v;
    };
    std::vector<Contender> all;
    all.push_back({"fork-exec loop (floor)", bench_floor, {}});
    all.push_back({"wardctl -n: restart", [](const Setup &r) { return bench_ward(r, false); }, {}});
    all.push_back(
        {"wardctl -a: action program", [](const Setup &r) { return bench_ward(r, true); }, {}});
    std::string supervise = find_in_path("supervise");
    all.push_back({"supervise: restart", nullptr, {}});
    if (!supervise.empty())
        all.back().run = [supervise](const Setup &r) { return bench_supervise(r, supervise); };
    std::string supervisord = find_in_path("supervisord");
    all.push_back({"supervisord: restart", nullptr, {}});
    if (!supervisord.empty())
        all.back().run = [supervisord](const Setup &r) {
            return bench_supervisord(r, supervisord);
        };
    for (const char *prog : {"runsv", "s6-supervise"}) {
        std::string path = find_in_path(prog);
        for (bool finish : {false, true}) {
            all.push_back({std::string(prog) + (finish ? ": ./finish" : ": restart"), nullptr, {}});
            if (!path.empty())
                all.back().run = [path, prog, finish](const Setup &r) {
                    return bench_foreign(r, path, prog, finish);
                };
        }
    }

    printf("time from the death of the last process to the start of what follows, ms\n");
    printf("(%d rounds of one sample each, services living %ld ms)\n", s.samples, s.life_ms);
    for (int round = 0; round < s.samples; ++round) {
        Setup r = s;
        r.samples = 1;
        r.dir = dir + "/round-" + std::to_string(round);
        mkdir(r.dir.c_str(), 0755);
        for (Contender &c : all) {
            if (!c.run)
                continue;
            std::vector<double> v = c.run(r);
            c.v.insert(c.v.end(), v.begin(), v.end());
        }
    }
    g_floor = median_of(all[0].v);
    printf("%-30s %8s %8s %8s %8s %6s %7s\n", "", "median", "min", "p90", "max", "n", "ratio");
    for (const Contender &c : all) {
        if (!c.run)
            printf("%-30s not installed\n", c.label.c_str());
        else
            report(c.label.c_str(), c.v);
    }
    printf("goal, action program median at most 2 ms: %s\n",
           median_of(all[2].v) <= 2 ? "met" : "NOT met");
    printf("goal, restart median at most 1.5 times the floor: %s\n",
           median_of(all[1].v) <= 1.5 * g_floor ? "met" : "NOT met");
    if (own_dir)
        run({"/bin/rm", "-rf", dir});
    return 0;
}
