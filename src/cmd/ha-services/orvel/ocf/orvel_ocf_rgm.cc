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
 * and runs until SIGTERM or SIGINT.  Exit status: 0 after a signal, 1 when
 * it cannot start.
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
#include <unistd.h>

#include <memory>
#include <string>

#include "orch_settings.h"
#include "orch_unix.h"
#include "rmx.h"
#include "store.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

constexpr size_t kMaxRequest = 512;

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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: orvel_ocf_rgm NODE GROUP FLAG_FILE\n");
        return 1;
    }
    openlog("orvel_ocf_rgm", LOG_PID, LOG_DAEMON);
    std::string node = argv[1], group = argv[2], flag = argv[3];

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

    struct sigaction act = {};
    act.sa_handler = on_signal;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);

    while (!stop_requested) {
        struct pollfd p = {l.get(), POLLIN, 0};
        int n = poll(&p, 1, 1000);
        if (n < 0 && errno != EINTR)
            break;
        // A heartbeat per second at most, and at least one per second idle:
        // a node without one is out of the cluster for the programs.
        if (keep_online(store.get(), node, group) != 0)
            syslog(LOG_ERR, "Cannot renew the node's heartbeat in %s", orch_store());
        if (n <= 0)
            continue;
        orch::LineClient c;
        c.conn = orch::Fd(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.conn.ok())
            continue;
        if (!orch::peer_trusted(c.conn.get()))
            continue;
        struct timeval tv = {2, 0};
        setsockopt(c.conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        orch::LineRead r = orch::LineRead::kMore;
        for (int i = 0; i < 64 && r == orch::LineRead::kMore; ++i)
            r = orch::read_line(c, kMaxRequest, &line);
        if (r != orch::LineRead::kLine)
            continue;
        std::string out = answer(line, group, flag);
        out.append("\n");
        (void)orch::send_all(c.conn.get(), out);
    }
    unlink(path);
    return 0;
}
