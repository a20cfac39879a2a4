/*
 * orvel_ocf_rgm: the stand-in for orchd that the OCF agent runs beside the
 * data service on a Pacemaker node.  Pacemaker owns placement there; this
 * program owns nothing but the answers that the fault monitor asks orchd
 * for, so that the monitor behaves as it does under orchd:
 *
 *   CHECK_RESTART  granted: the monitor's restart stays local, and
 *                  Pacemaker's fail count never hears of it.
 *   GIVEOVER       accepted and written to FLAG_FILE (the group and
 *                  resource, one line); the agent's next monitor reports a
 *                  failure, and Pacemaker's own policy moves the resource.
 *   RESTART        refused: only Pacemaker restarts a resource here.
 *
 * Usage: orvel_ocf_rgm NODE GROUP FLAG_FILE
 * It keeps NODE's heartbeat fresh and GROUP online on NODE in the node-local
 * store (ORCH_STORE/ORCH_ROOT), listens at $ORCH_ROOT/var/run/orch/orchd.sock
 * and runs until SIGTERM or SIGINT, which end it at once whatever it is
 * doing: the agent's stop, and with it Pacemaker's move of the group, waits
 * for it.  Exit status: 0 after a signal, 1 when it cannot start.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orch_settings.h"
#include "orch_signals.h"
#include "orch_unix.h"
#include "rmx.h"
#include "store.h"

namespace {

constexpr size_t kMaxRequest = 512;
// How long a client may take to send its request line.
constexpr int kRequestMs = 2000;

// Writes TEXT to PATH whole (by rename), so that a monitor never reads half
// a request.
int write_flag(const std::string &path, const std::string &text) {
    std::string tmp = path;
    tmp.append(".new");
    orch::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok())
        return -1;
    ssize_t n = write(fd.get(), text.data(), text.size());
    if (n != (ssize_t)text.size() || fsync(fd.get()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    fd.reset();
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// The answer to one request line.
std::string answer(const std::string &line, const std::string &group, const std::string &flag) {
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos)
        return std::to_string(RMX_ERR_INVAL) + " malformed request";
    std::string tag = line.substr(0, a);
    std::string rg = line.substr(a + 1, b - a - 1);
    std::string rs = line.substr(b + 1);
    if (rg != group)
        return std::to_string(RMX_ERR_REFUSED) + " not a group of this node";
    if (tag == "CHECK_RESTART")
        return "0";
    if (tag == "GIVEOVER") {
        std::string text = rg;
        text.append(" ").append(rs).append("\n");
        if (write_flag(flag, text) != 0) {
            syslog(LOG_ERR, "Cannot record the give-over of %s: %s", rs.c_str(), strerror(errno));
            return std::to_string(RMX_ERR_INTERNAL) + " cannot record the give-over";
        }
        syslog(LOG_NOTICE, "Give-over of %s requested: the next monitor reports a failure",
               rs.c_str());
        return "0";
    }
    if (tag == "RESTART") {
        syslog(LOG_NOTICE, "Restart of %s refused: Pacemaker restarts resources here", rs.c_str());
        return std::to_string(RMX_ERR_REFUSED) + " Pacemaker restarts resources here";
    }
    return std::to_string(RMX_ERR_INVAL) + " unknown request";
}

int keep_online(orch::Store *s, const std::string &node, const std::string &group) {
    if (s->heartbeat(node, orch::now()) != 0 || s->set_group_state(group, node, RMX_RG_ONLINE) != 0)
        return -1;
    return 0;
}

// The heartbeat, renewed every second on a thread of its own: a write that
// waits for the store's lock (a method writing a status) then holds up
// neither the answers nor the end on a signal.
struct Heartbeat {
    orch::Store *store = nullptr;
    std::string node, group;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;     // under mu
    bool writing = false;  // under mu: a renewal is in the store
    std::thread thread;
};

void renew(Heartbeat *h) {
    std::unique_lock<std::mutex> lock(h->mu);
    for (;;) {
        if (h->cv.wait_for(lock, std::chrono::seconds(1), [h] { return h->stop; }))
            return;
        h->writing = true;
        lock.unlock();
        int rc = keep_online(h->store, h->node, h->group);
        lock.lock();
        h->writing = false;
        // A node without a fresh heartbeat is out of the cluster for the
        // programs.
        if (rc != 0)
            syslog(LOG_ERR, "Cannot renew the node's heartbeat in %s", orch_store());
    }
}

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Whether signalfd SIG holds SIGTERM or SIGINT (the others are passed over).
bool told_to_end(int sig) {
    bool end = false;
    orch::drain_signals(sig, [&](uint32_t s) { end = end || s == SIGTERM || s == SIGINT; });
    return end;
}

// Reads the request line of client C, for kRequestMs at most.  False when
// it came to nothing; *ENDING set when a signal to end came meanwhile.
bool read_request(orch::LineClient &c, int sig, std::string *line, bool *ending) {
    int64_t deadline = mono_ms() + kRequestMs;
    for (int round = 0; round < 64; ++round) {
        orch::LineRead r = orch::read_line(c, kMaxRequest, line);
        if (r != orch::LineRead::kMore)
            return r == orch::LineRead::kLine;
        int64_t left = deadline - mono_ms();
        if (left <= 0)
            return false;
        struct pollfd p[2] = {{sig, POLLIN, 0}, {c.conn.get(), POLLIN, 0}};
        if (poll(p, 2, (int)left) < 0 && errno != EINTR)
            return false;
        if ((p[0].revents & POLLIN) && told_to_end(sig)) {
            *ending = true;
            return false;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: orvel_ocf_rgm NODE GROUP FLAG_FILE\n");
        return 1;
    }
    openlog("orvel_ocf_rgm", LOG_PID, LOG_DAEMON);
    std::string node = argv[1], group = argv[2], flag = argv[3];
    // The agent starts us in the background of a shell, which ignores
    // SIGINT for us; until the signalfd below, either signal ends us at
    // once, with nothing of ours to remove yet.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);

    std::unique_ptr<orch::Store> store;
    if (orch::Store::open(orch_store(), orch::Store::Mode::Existing, &store) != 0 ||
        keep_online(store.get(), node, group) != 0) {
        fprintf(stderr, "orvel_ocf_rgm: cannot open the node's store %s\n", orch_store());
        return 1;
    }

    char path[sizeof(sockaddr_un::sun_path)];
    if (orch_path(path, sizeof path, "/var/run/orch/orchd.sock") != 0) {
        fprintf(stderr, "orvel_ocf_rgm: the control socket's path does not fit\n");
        return 1;
    }
    // Blocked before the heartbeat's thread starts, so that it inherits the
    // mask and the signals reach the loop below only.
    orch::Fd sig = orch::signal_fd(SIG_BLOCK);
    if (!sig.ok()) {
        fprintf(stderr, "orvel_ocf_rgm: cannot take signals: %s\n", strerror(errno));
        return 1;
    }
    unlink(path);  // the agent starts one of us per state directory
    orch::Fd l(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
    if (!l.ok() || bind(l.get(), (struct sockaddr *)&sa, sizeof sa) != 0 ||
        listen(l.get(), 16) != 0) {
        fprintf(stderr, "orvel_ocf_rgm: cannot listen at %s: %s\n", path, strerror(errno));
        return 1;
    }

    Heartbeat hb;
    hb.store = store.get();
    hb.node = node;
    hb.group = group;
    hb.thread = std::thread(renew, &hb);

    bool ending = false;
    while (!ending) {
        struct pollfd p[2] = {{sig.get(), POLLIN, 0}, {l.get(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "Cannot wait for requests: %s", strerror(errno));
            break;
        }
        if ((p[0].revents & POLLIN) && told_to_end(sig.get()))
            break;
        if (!(p[1].revents & POLLIN))
            continue;
        orch::LineClient c;
        c.conn = orch::Fd(accept4(l.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!c.conn.ok() || !orch::peer_trusted(c.conn.get()))
            continue;
        std::string line;
        if (!read_request(c, sig.get(), &line, &ending))
            continue;
        std::string out = answer(line, group, flag);
        out.append("\n");
        (void)orch::send_all(c.conn.get(), out);
    }
    unlink(path);
    bool busy;
    {
        std::lock_guard<std::mutex> lock(hb.mu);
        hb.stop = true;
        busy = hb.writing;
    }
    hb.cv.notify_one();
    // A renewal waiting for the store's lock is not waited for: SQLite
    // keeps a write whole or undoes it when the process ends under it.
    if (busy)
        _exit(0);
    hb.thread.join();
    return 0;
}
