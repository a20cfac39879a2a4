/*
 * fault_runner: the fault-injection scenarios against the real system.
 *
 *   fault_runner [--quick] [--list] [NAME]...
 *
 * Runs the scenarios of the table (scenarios.cc) one after another, those
 * whose name holds one of the NAMEs when any are given, only the quick
 * selection with --quick.  Each scenario checks its own expected outcome;
 * the audits (run.cc) follow it.  One line per scenario on standard output,
 * "PASS NAME (SECONDS s)" or "FAIL NAME: WHY", then "N of M scenarios
 * passed"; the details of a failure go to standard error (of every
 * scenario with FAULTS_VERBOSE set in the environment).  Exit status 0
 * when all passed, 1 otherwise, 2 for a usage error, 77 when nothing can
 * run here.  Needs root (a private mount namespace for the system log,
 * the process events, 389 instances).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "faults.h"
#include "orvel_syslog.h"
#include "proc_watch.h"

namespace {

// Where the scenarios cannot run at all (no root): what ctest counts as
// skipped.
constexpr int kSkipped = 77;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string one_line(const std::string &text) {
    std::string out = text.substr(0, text.find('\n'));
    return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

std::string scratch_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orchfaults-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "";
    return buf.data();
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false, list = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (strcmp(argv[i], "--list") == 0)
            list = true;
        else if (argv[i][0] == '-') {
            fprintf(stderr, "usage: fault_runner [--quick] [--list] [NAME]...\n");
            return 2;
        } else
            names.emplace_back(argv[i]);
    }
    std::vector<const faults::Scenario *> chosen;
    for (const faults::Scenario &s : faults::scenarios()) {
        bool named = names.empty();
        for (const std::string &n : names)
            named = named || std::string(s.name).find(n) != std::string::npos;
        if (!named || (quick && !s.quick))
            continue;
        // libfaketime preloaded into a program built with ASan: the two
        // interpose the same calls and the program does not start.
        if (s.clock && kSanitized) {
            fprintf(stderr, "fault_runner: %s left out: libfaketime does not mix with ASan\n",
                    s.name);
            continue;
        }
        chosen.push_back(&s);
    }
    if (list) {
        for (const faults::Scenario *s : chosen)
            printf("%s%s\n", s->name, s->quick ? " (quick)" : "");
        return 0;
    }

    // While this process has one thread: the private /dev/log.
    orveltest::Syslog::install();
    if (!orveltest::Syslog::unavailable().empty()) {
        fprintf(stderr, "fault_runner: skipped: cannot read the system log: %s\n",
                orveltest::Syslog::unavailable().c_str());
        return kSkipped;
    }
    std::string watch = faults::proc_watch_start();
    if (!watch.empty())
        fprintf(stderr, "fault_runner: no process events (%s): crashes are found in logs only\n",
                watch.c_str());

    int passed = 0;
    for (const faults::Scenario *s : chosen) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> problems;
        {
            std::string scratch = scratch_dir();
            if (scratch.empty()) {
                problems.push_back("mkdtemp failed");
            } else {
                faults::Run run(scratch);
                try {
                    s->body(run);
                } catch (const std::exception &e) {
                    problems.push_back(e.what());
                }
                try {
                    for (const std::string &p : run.audit())
                        problems.push_back("audit: " + p);
                } catch (const std::exception &e) {
                    problems.push_back(std::string("audit: ") + e.what());
                }
                if (!problems.empty() || getenv("FAULTS_VERBOSE") != nullptr) {
                    if (faults::Cluster *c = run.cluster_if_any()) {
                        for (const auto &[node, dir] : c->nodes())
                            fprintf(stderr, "--- orchd of %s:\n%s", node.c_str(),
                                    c->orchd_log(node).c_str());
                    }
                    fprintf(stderr, "--- the system log of %s:\n%s", s->name,
                            orveltest::dump(run.log_mark()).c_str());
                }
                for (const std::string &p : run.teardown())
                    problems.push_back("teardown: " + p);
            }
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (problems.empty()) {
            ++passed;
            printf("PASS %s (%.1f s)\n", s->name, secs);
        } else {
            printf("FAIL %s: %s\n", s->name, one_line(problems[0]).c_str());
            fprintf(stderr, "=== %s failed after %.1f s:\n", s->name, secs);
            for (const std::string &p : problems)
                fprintf(stderr, "  %s\n", p.c_str());
        }
        fflush(stdout);
        fflush(stderr);
    }
    printf("%d of %zu scenarios passed\n", passed, chosen.size());
    return passed == (int)chosen.size() ? 0 : 1;
}
