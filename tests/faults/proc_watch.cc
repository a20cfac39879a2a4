/*
 * Follows this process and its descendants through the kernel's process events and keeps a list of
 * those that died of a crash signal. proc_watch_start subscribes and hands the socket to a
 * detached thread; read_events unpacks each message there and on_event updates the map of live
 * processes and the list of deaths. Both are shared with the callers' threads under one mutex. A
 * caller takes a mark first and later asks for the deaths after it. Without a successful start the
 * list stays empty, so no crash is reported.
 */
#include "proc_watch.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "orch_test.h"

namespace faults {

namespace {

std::mutex g_mu;
std::unordered_map<pid_t, std::string> g_ours;  // descendants alive, and their names
// Only ever appended to, so an index taken by proc_watch_mark stays valid for the life of the
// process.
std::vector<Death> g_deaths;

std::string comm_of(pid_t pid) {
    std::string c = orchtest::proc_file(pid, "comm");
    if (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

// SIGKILL and SIGTERM are left out on purpose: the scenarios send SIGKILL themselves, and such a
// death is no crash.
bool crash_signal(int sig) {
    return sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
}

void on_event(const struct proc_event *ev) {
    std::lock_guard<std::mutex> g(g_mu);
    switch (ev->what) {
        case proc_event::PROC_EVENT_FORK: {
            pid_t parent = ev->event_data.fork.parent_tgid;
            pid_t child = ev->event_data.fork.child_tgid;
            // A new thread of a process is no new process.
            if (ev->event_data.fork.child_pid != child)
                return;
            // A child is ours if its parent is, so the map grows from the one entry
            // proc_watch_start puts in. The child keeps its parent's name until an exec or comm
            // event changes it.
            auto it = g_ours.find(parent);
            if (it != g_ours.end())
                g_ours[child] = it->second;
            return;
        }
        case proc_event::PROC_EVENT_EXEC: {
            auto it = g_ours.find(ev->event_data.exec.process_tgid);
            if (it != g_ours.end())
                it->second = comm_of(it->first);
            return;
        }
        case proc_event::PROC_EVENT_COMM: {
            auto it = g_ours.find(ev->event_data.comm.process_tgid);
            if (it != g_ours.end())
                it->second =
                    std::string(ev->event_data.comm.comm,
                                strnlen(ev->event_data.comm.comm, sizeof ev->event_data.comm.comm));
            return;
        }
        case proc_event::PROC_EVENT_EXIT: {
            // A thread that ends while its process lives on has a pid other than its tgid; only
            // the thread group leader's exit counts.
            if (ev->event_data.exit.process_pid != ev->event_data.exit.process_tgid)
                return;
            auto it = g_ours.find(ev->event_data.exit.process_tgid);
            if (it == g_ours.end())
                return;
            // The exit code has the layout of a wait status, so the wait macros apply: 11 means
            // killed by SIGSEGV, while 256 means a plain exit with code 1 and records nothing.
            int status = (int)ev->event_data.exit.exit_code;
            if (WIFSIGNALED(status) && crash_signal(WTERMSIG(status)))
                g_deaths.push_back({it->first, it->second, WTERMSIG(status)});
            // Dropped after any kind of exit, or a later process that gets the same pid would pass
            // for ours. The death is recorded first because it reads the entry.
            g_ours.erase(it);
            return;
        }
        default:
            return;
    }
}

void read_events(int fd) {
    alignas(struct nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            // ENOBUFS: events were lost in a burst; the watch goes on.
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            return;
        }
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n);
             h = NLMSG_NEXT(h, n)) {
            // NLMSG_DONE is not skipped here: connector messages carry that type themselves.
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP)
                continue;
            struct cn_msg *cn = (struct cn_msg *)NLMSG_DATA(h);
            if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC)
                continue;
            // The event follows a 20-byte header: copied out, so that its
            // 8-byte fields are read aligned.
            struct proc_event ev;
            // A shorter event from the kernel leaves the remaining fields zero, and a longer one
            // is cut to the struct known here.
            size_t len = cn->len < sizeof ev ? cn->len : sizeof ev;
            memset(&ev, 0, sizeof ev);
            memcpy(&ev, cn->data, len);
            on_event(&ev);
        }
    }
}

}  // namespace

std::string proc_watch_start() {
    int fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd < 0)
        return std::string("netlink connector socket: ") + strerror(errno);
    struct sockaddr_nl sa {};
    sa.nl_family = AF_NETLINK;
    // This is a bit mask of groups; CN_IDX_PROC is 1, which selects group 1, the one process
    // events are sent to.
    sa.nl_groups = CN_IDX_PROC;
    sa.nl_pid = 0;
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        // The reason is put together before close, which may change errno.
        std::string why = std::string("binding the proc connector: ") + strerror(errno);
        close(fd);
        return why;
    }
    // Every process of the machine reports here; a large buffer keeps a
    // burst of other work from costing us events.
    int size = 8 << 20;
    // The result is ignored: if the larger buffer is refused the watch still runs, only with more
    // risk of ENOBUFS.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // A netlink header, a connector header and the operation, packed as
    // the kernel reads them.
    alignas(struct nlmsghdr) char
        req[NLMSG_SPACE(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op))] = {};
    struct nlmsghdr *h = (struct nlmsghdr *)req;
    // The length counts the headers and the payload without trailing padding: 16 + 20 + 4 = 40
    // bytes.
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op));
    h->nlmsg_type = NLMSG_DONE;
    h->nlmsg_pid = (uint32_t)getpid();
    struct cn_msg *cn = (struct cn_msg *)NLMSG_DATA(h);
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(enum proc_cn_mcast_op);
    enum proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    memcpy(cn->data, &op, sizeof op);
    if (send(fd, req, h->nlmsg_len, 0) != (ssize_t)h->nlmsg_len) {
        std::string why = std::string("asking for process events: ") + strerror(errno);
        close(fd);
        return why;
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        // This process is the root of the tree and must be in the map before the reader starts.
        // Events that arrive since the subscription wait in the socket until then; read earlier, a
        // fork of ours would find no parent and be dropped.
        g_ours[getpid()] = comm_of(getpid());
    }
    std::thread(read_events, fd).detach();
    return "";
}

size_t proc_watch_mark() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_deaths.size();
}

std::vector<Death> crashes_since(size_t mark) {
    std::lock_guard<std::mutex> g(g_mu);
    // A mark equal to the size means nothing died since. With a mark of 2 and five deaths, entries
    // 2, 3 and 4 are returned.
    if (mark >= g_deaths.size())
        return {};
    return std::vector<Death>(g_deaths.begin() + (long)mark, g_deaths.end());
}

}  // namespace faults
