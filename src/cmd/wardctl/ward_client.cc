// wardctl's side: starting a supervisor and talking to running ones, or,
// for a tag whose supervisor is gone, to what is left of it (ward_orphan.cc).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <set>

#include "ward.h"

namespace ward {

namespace {

// How long a supervisor may take to answer, beyond any wait asked for.
constexpr int64_t kReplyMs = 10000;

struct Reply {
    int code = kSystemError;
    std::map<std::string, std::string> fields;
};

void parse_reply(const std::string &text, Reply *r) {
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (first) {
            long long code;
            r->code = parse_int(line.c_str(), 0, 255, &code) == 0 ? (int)code : kSystemError;
            first = false;
            continue;
        }
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            r->fields[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

// Removes a socket that no supervisor serves; only the lock's holder may.
void clean_stale(int dir_fd, const TagFiles &f) {
    Fd lock;
    if (lock_tag(dir_fd, f.lock, &lock) != 0)
        return;
    unlinkat(dir_fd, f.sock, 0);
    unlock_tag(dir_fd, f.lock, &lock);
}

// Sends REQ to the supervisor behind F and reads its whole reply.  0 with R
// filled in; kNotRunning when no supervisor answers there (a stale socket is
// removed on the way); kSystemError after a message.
int ask(int dir_fd, const TagFiles &f, const std::string &req, int64_t wait_ms, Reply *r) {
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa;
    socklen_t len;
    if (!sock.ok() || sock_addr(dir_fd, f.sock, &sa, &len) != 0) {
        fprintf(stderr, "wardctl: socket: %s\n", strerror(errno));
        return kSystemError;
    }
    int rc;
    do {
        rc = connect(sock.get(), (struct sockaddr *)&sa, len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == ENOENT)
            return kNotRunning;
        if (errno == ECONNREFUSED) {
            clean_stale(dir_fd, f);
            return kNotRunning;
        }
        fprintf(stderr, "wardctl: cannot reach %s: %s\n", f.sock, strerror(errno));
        return kSystemError;
    }
    if (!orch::peer_trusted(sock.get())) {
        fprintf(stderr, "wardctl: %s is served by another user\n", f.sock);
        return kSystemError;
    }
    std::string line = req + "\n";
    if (send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) {
        // The supervisor ended between our connect and our request.
        return kNotRunning;
    }
    int64_t deadline =
        wait_ms > INT64_MAX - kReplyMs - now_ms() ? INT64_MAX : now_ms() + wait_ms + kReplyMs;
    std::string text;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            fprintf(stderr, "wardctl: no answer from the supervisor of %s\n", f.sock);
            return kSystemError;
        }
        struct pollfd p = {sock.get(), POLLIN, 0};
        int n = poll(&p, 1, (int)std::min<int64_t>(left, 60000));
        if (n < 0 && errno != EINTR)
            return kSystemError;
        if (n <= 0)
            continue;
        char buf[4096];
        ssize_t got = recv(sock.get(), buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, (size_t)got);
        if (text.size() > (1u << 20))
            break;
    }
    // Closed without an answer: it ended as we asked.
    if (text.empty())
        return kNotRunning;
    parse_reply(text, r);
    return 0;
}

// The directory, or the status to exit with when it is unusable or absent.
int open_dir(Fd *dir) {
    int rc = ward_dir(false, dir);
    return rc == 0 ? kOk : rc == 1 ? kNotRunning : kSystemError;
}

// The supervisor's answer; when none answers for the tag, ORPHAN's for what
// is left of it, if anything is.
template <typename Orphan>
int ask_tag(const char *tag, const std::string &req, int64_t wait_ms, Reply *r, Orphan orphan) {
    Fd dir;
    int rc = open_dir(&dir);
    if (rc != kOk)
        return rc;
    TagFiles f;
    tag_files(tag, &f);
    rc = ask(dir.get(), f, req, wait_ms, r);
    rc = rc != 0 ? rc : r->code;
    if (rc != kNotRunning)
        return rc;
    Record rec;
    std::vector<Tracked> procs;
    rc = orphan_find(dir.get(), f, tag, &rec, &procs);
    return rc != kOk ? rc : orphan(dir.get(), f, std::move(rec), procs);
}

// An orphaned tag's row, as a supervisor would have answered -l.
void orphan_row(const Record &rec, std::vector<Tracked> procs, Reply *r) {
    std::sort(procs.begin(), procs.end(),
              [](const Tracked &a, const Tracked &b) { return a.pid < b.pid; });
    std::string pids;
    for (const Tracked &p : procs)
        pids.append(pids.empty() ? "" : " ").append(std::to_string(p.pid));
    r->code = kOk;
    r->fields = {
        {"tag", rec.tag},    {"state", "orphaned"}, {"restarts", std::to_string(rec.restarts)},
        {"supervisor", "-"}, {"pids", pids},        {"command", rec.command}};
}

void print_row(const Reply &r) {
    auto get = [&r](const char *k) {
        auto it = r.fields.find(k);
        return it == r.fields.end() ? std::string() : it->second;
    };
    printf("%s\t%s\t%s\t%s\t%s\t%s\n", get("tag").c_str(), get("state").c_str(),
           get("restarts").c_str(), get("supervisor").c_str(), get("pids").c_str(),
           get("command").c_str());
}

const char kHeader[] = "TAG\tSTATE\tRESTARTS\tSUPERVISOR\tPIDS\tCOMMAND\n";

int64_t wait_ms(long long secs) {
    return secs < 0 ? 0 : secs * 1000;
}

int control(char op, const char *tag, int sig, long long wait_secs) {
    char req[64];
    snprintf(req, sizeof req, "%c\t%d\t%lld\t", op, sig, wait_secs);
    Reply r;
    // One wait in all: a supervisor killed while it waited leaves the rest
    // of it to the orphans' stop, not a second wait as long.
    int64_t deadline = -1;
    if (wait_secs >= 0)
        deadline = wait_ms(wait_secs) > INT64_MAX / 2 ? INT64_MAX : now_ms() + wait_ms(wait_secs);
    int rc = ask_tag(tag, std::string(req) + tag, wait_ms(wait_secs), &r,
                     [&](int dir_fd, const TagFiles &f, Record rec, const std::vector<Tracked> &) {
                         return op == 'S' ? orphan_stop(dir_fd, f, std::move(rec), sig, deadline)
                                          : orphan_signal(dir_fd, f, std::move(rec), sig, deadline);
                     });
    if (rc == kNotRunning)
        fprintf(stderr, "wardctl: no such tag: %s\n", tag);
    if (rc == kTimedOut)
        fprintf(stderr, "wardctl: %s: processes still running after %lld seconds\n", tag,
                wait_secs);
    return rc;
}

}  // namespace

int query_tag(const char *tag) {
    Reply r;
    return ask_tag(tag, std::string("Q\t") + tag, 0, &r,
                   [](int, const TagFiles &, Record, const std::vector<Tracked> &) { return kOk; });
}

int stop_tag(const char *tag, int sig, long long wait_secs) {
    return control('S', tag, sig, wait_secs);
}

int signal_tag(const char *tag, int sig, long long wait_secs) {
    return control('K', tag, sig, wait_secs);
}

int list_tags(const char *tag) {
    if (tag != nullptr) {
        Reply r;
        int rc =
            ask_tag(tag, std::string("Q\t") + tag, 0, &r,
                    [&r](int, const TagFiles &, Record rec, const std::vector<Tracked> &procs) {
                        orphan_row(rec, procs, &r);
                        return kOk;
                    });
        if (rc != kOk) {
            if (rc == kNotRunning)
                fprintf(stderr, "wardctl: no such tag: %s\n", tag);
            return rc;
        }
        fputs(kHeader, stdout);
        print_row(r);
        return kOk;
    }
    Fd dir;
    int rc = open_dir(&dir);
    if (rc == kNotRunning) {
        fputs(kHeader, stdout);
        return kOk;
    }
    if (rc != kOk)
        return rc;
    DIR *d = fdopendir(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d == nullptr) {
        fprintf(stderr, "wardctl: cannot list the tags: %s\n", strerror(errno));
        return kSystemError;
    }
    // A tag shows as its socket, or as its record once its supervisor is
    // gone: each name once, whichever file it was found by.
    std::set<std::string> names;
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // Longer names are none of ours.
        if (n <= 5 || n >= sizeof(TagFiles::sock) ||
            (strcmp(e->d_name + n - 5, ".sock") != 0 && strcmp(e->d_name + n - 5, ".pids") != 0))
            continue;
        names.insert(std::string(e->d_name, n - 5));
    }
    closedir(d);
    std::vector<Reply> rows;
    for (const std::string &name : names) {
        TagFiles f;
        snprintf(f.sock, sizeof f.sock, "%s.sock", name.c_str());
        snprintf(f.lock, sizeof f.lock, "%s.lock", name.c_str());
        snprintf(f.record, sizeof f.record, "%s.pids", name.c_str());
        Reply r;
        int got = ask(dir.get(), f, "L", 0, &r);
        if (got == 0 && r.code == kOk) {
            rows.push_back(std::move(r));
            continue;
        }
        if (got != kNotRunning)
            continue;
        Record rec;
        std::vector<Tracked> procs;
        if (orphan_find(dir.get(), f, nullptr, &rec, &procs) == kOk) {
            orphan_row(rec, procs, &r);
            rows.push_back(std::move(r));
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Reply &a, const Reply &b) {
        return a.fields.at("tag") < b.fields.at("tag");
    });
    fputs(kHeader, stdout);
    for (const Reply &r : rows)
        print_row(r);
    return kOk;
}

int start_tag(const Config &cfg) {
    // The supervisor and the command live on long after us: whatever else
    // the caller left open (pipes it reads to the end) must not go with them.
    close_from(3);
    Fd dir;
    if (ward_dir(true, &dir) != 0)
        return kSystemError;
    TagFiles f;
    tag_files(cfg.tag.c_str(), &f);
    Fd lock;
    int rc = lock_tag(dir.get(), f.lock, &lock);
    if (rc == 1) {
        fprintf(stderr, "wardctl: tag %s already exists\n", cfg.tag.c_str());
        return kExists;
    }
    if (rc != 0) {
        fprintf(stderr, "wardctl: cannot lock %s: %s\n", f.lock, strerror(errno));
        return kSystemError;
    }
    // A supervisor killed outright leaves its processes running: while any
    // lives, the tag is theirs, and a second server must not start beside
    // the first.  A record whose processes are all gone is stale.
    Record rec;
    rc = read_record(dir.get(), f.record, &rec, stderr);
    if (rc < 0) {
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    if (rc == 0 && !orphan_procs(rec).empty()) {
        fprintf(stderr, "wardctl: tag %s already exists (orphaned: its supervisor is gone)\n",
                cfg.tag.c_str());
        unlock_tag(dir.get(), f.lock, &lock);
        return kExists;
    }
    remove_record(dir.get(), f.record);
    // Holding the lock, any socket there is a dead supervisor's.
    unlinkat(dir.get(), f.sock, 0);
    Fd lsn(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa;
    socklen_t len;
    if (!lsn.ok() || sock_addr(dir.get(), f.sock, &sa, &len) != 0 ||
        bind(lsn.get(), (struct sockaddr *)&sa, len) != 0 || listen(lsn.get(), 64) != 0) {
        fprintf(stderr, "wardctl: cannot serve %s: %s\n", f.sock, strerror(errno));
        unlinkat(dir.get(), f.sock, 0);
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fprintf(stderr, "wardctl: pipe: %s\n", strerror(errno));
        unlinkat(dir.get(), f.sock, 0);
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    Fd rd(p[0]), wr(p[1]);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "wardctl: fork: %s\n", strerror(errno));
        unlinkat(dir.get(), f.sock, 0);
        unlock_tag(dir.get(), f.lock, &lock);
        return kSystemError;
    }
    if (pid == 0) {
        rd.reset();
        exit(supervise(cfg, std::move(dir), f, std::move(lock), std::move(lsn), std::move(wr)));
    }
    // The lock stays with the supervisor: it shares the open file.
    wr.reset();
    int32_t err = 0;
    ssize_t n;
    do {
        n = read(rd.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof err) {
        fprintf(stderr, "wardctl: the supervisor of %s failed to start\n", cfg.tag.c_str());
        return kSystemError;
    }
    if (err != 0) {
        fprintf(stderr, "wardctl: cannot run %s: %s\n", cfg.argv[0].c_str(), strerror(err));
        return kCannotStart;
    }
    return kOk;
}

}  // namespace ward
