/*
 * run_latency: how long programs take from fork to exit, measured in turns
 * so that the machine's drift falls on all of them alike.
 *
 *   run_latency [-n ROUNDS] LABEL COMMAND [LABEL COMMAND]...
 *
 * COMMAND is split at spaces and run without a shell, with standard output
 * and error to /dev/null; a run that does not exit 0 is reported and not
 * counted.  The first pair is the baseline: the ratio column is each row's
 * median over its median.  Rows: median, min, max in milliseconds.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

std::vector<std::string> split(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// The time ARGV takes, or a negative number when it did not exit 0.
double time_once(const std::vector<std::string> &argv) {
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    double t = now_ms() - t0;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1 - WEXITSTATUS(st);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 50;
    int opt;
    while ((opt = getopt(argc, argv, "n:")) != -1) {
        if (opt != 'n')
            return 2;
        rounds = atoi(optarg);
    }
    int rest = argc - optind;
    if (rounds < 1 || rest < 2 || rest % 2 != 0) {
        fprintf(stderr, "usage: run_latency [-n ROUNDS] LABEL COMMAND [LABEL COMMAND]...\n");
        return 2;
    }
    std::vector<std::string> labels;
    std::vector<std::vector<std::string>> cmds;
    for (int i = optind; i < argc; i += 2) {
        labels.push_back(argv[i]);
        cmds.push_back(split(argv[i + 1]));
    }
    std::vector<std::vector<double>> samples(cmds.size());
    std::vector<int> failed(cmds.size(), 0);
    // One warm-up run each: the first reads the programs from disk.
    for (const auto &c : cmds)
        time_once(c);
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < cmds.size(); ++i) {
            double t = time_once(cmds[i]);
            if (t < 0)
                ++failed[i];
            else
                samples[i].push_back(t);
        }
    }
    double base = median(samples[0]);
    printf("%-34s %8s %8s %8s %6s %7s\n", "ms, fork to exit", "median", "min", "max", "n", "ratio");
    for (size_t i = 0; i < cmds.size(); ++i) {
        std::vector<double> &v = samples[i];
        if (v.empty()) {
            printf("%-34s every run failed\n", labels[i].c_str());
            continue;
        }
        std::sort(v.begin(), v.end());
        printf("%-34s %8.3f %8.3f %8.3f %6zu %7.2f", labels[i].c_str(), median(v), v.front(),
               v.back(), v.size(), base > 0 ? median(v) / base : 0);
        if (failed[i])
            printf("  (%d runs failed)", failed[i]);
        printf("\n");
    }
    return 0;
}
