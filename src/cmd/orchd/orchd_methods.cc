// Method processes.  Each runs in a process group of its own, so that a
// time-out ends the method and whatever it forked; its standard output and
// error come back through one pipe, line by line into the log.  Reaping is
// the poll loop's (SIGCHLD through a signalfd).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "orch_spawn.h"
#include "orchd.h"

namespace orchd {

namespace {
constexpr size_t kMaxLine = 1024;

void log_line(const Job &job, const std::string &line) {
    logf(LOG_INFO, "%s/%s %s: %s", job.group.c_str(), job.resource.c_str(), meth_name(job.meth),
         line.c_str());
}
}  // namespace

int start_job(Daemon &d, const ResView &r, const std::string &group, Meth m, Job *job) {
    std::string path = r.basedir + "/" + r.programs.at(m);
    // The method's first request goes where ours went last: on a node's
    // loss, the first member of the list may be the one gone with it, and
    // every method of the failover would wait its connect time-out first.
    std::string store = d.store->name_for_children();
    if (!store.empty() && setenv("ORCH_STORE", store.c_str(), 1) != 0)
        logf(LOG_WARNING, "cannot set ORCH_STORE for the methods: %s", strerror(errno));
    std::vector<std::string> args = {path, "-R", r.name, "-T", r.type, "-G", group};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    Fd rd;
    const char *step = "";
    if (int err = orch::spawn_captured(path.c_str(), argv.data(), &pid, &rd, &step)) {
        if (std::string(step) == "pipe")
            logf(LOG_ERR, "%s/%s %s: pipe: %s", group.c_str(), r.name.c_str(), meth_name(m),
                 strerror(err));
        else
            logf(LOG_ERR, "%s/%s %s: cannot run %s: %s", group.c_str(), r.name.c_str(),
                 meth_name(m), path.c_str(), strerror(err));
        return err;
    }
    fcntl(rd.get(), F_SETFL, fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
    job->pid = pid;
    job->group = group;
    job->resource = r.name;
    job->type = r.type;
    job->meth = m;
    job->started = mono_ms();
    job->deadline = job->started + (int64_t)r.timeouts.at(m) * 1000;
    job->out = std::move(rd);
    logf(LOG_INFO, "%s/%s %s: running %s (pid %d, time-out %d s)", group.c_str(), r.name.c_str(),
         meth_name(m), path.c_str(), (int)pid, r.timeouts.at(m));
    return 0;
}

bool drain_job(Job &job) {
    if (!job.out.ok())
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(job.out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        if (n <= 0) {
            if (!job.pending.empty())
                log_line(job, job.pending);
            job.pending.clear();
            job.out.reset();
            return false;
        }
        job.pending.append(buf, (size_t)n);
        size_t nl;
        while ((nl = job.pending.find('\n')) != std::string::npos) {
            log_line(job, job.pending.substr(0, nl));
            job.pending.erase(0, nl + 1);
        }
        if (job.pending.size() > kMaxLine) {
            log_line(job, job.pending);
            job.pending.clear();
        }
    }
}

void check_deadline(Job &job, int64_t now) {
    if (job.exited || job.timed_out || now < job.deadline)
        return;
    job.timed_out = true;
    logf(LOG_ERR, "%s/%s %s: timed out; killing process group %d", job.group.c_str(),
         job.resource.c_str(), meth_name(job.meth), (int)job.pid);
    kill(-job.pid, SIGKILL);
}

bool job_succeeded(const Job &job) {
    return !job.timed_out && WIFEXITED(job.status) && WEXITSTATUS(job.status) == 0;
}

}  // namespace orchd
