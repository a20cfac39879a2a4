/*
 * Builds a cluster test bed around one directory server instance that is set to listen on a moving
 * address, then reports where the server and that address are. ClusterBed::up makes the instance,
 * the bed and two watches, creates the group through orchadm and waits until node 1 serves the
 * client. AddressWatch polls the nodes over netlink on its own thread and keeps its spans under a
 * mutex; queries such as online_node combine those spans with the server watch and the status
 * text. The writer is a child process whose log acknowledged and verify_writes read, so
 * start_writer comes before both. The instance outlives a single bed.
 */
#include "cluster_bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "ldap_client.h"
#include "orch_test.h"
#include "orvel_resource_args.h"

namespace clustertest {

namespace fs = std::filesystem;
using orchtest::wall_ns;

namespace {

// A separator at the end adds no empty field, while one in the middle does: "a\n\nb\n" gives "a",
// "" and "b". An empty string gives an empty vector.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    return out;
}

// The command name in stat stands in parentheses and may itself hold spaces or a ')', so parsing
// starts after the last ')'. From "42 (a) b) S 7" it reads state S and parent 7. Text that does
// not parse gives 0, which ends the walk in orphans.
pid_t parent_of(pid_t pid) {
    std::string stat = orchtest::proc_file(pid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return (pid_t)ppid;
}

std::string describe(pid_t pid) {
    std::string cmd = orchtest::proc_file(pid, "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    std::string d = std::to_string(pid);
    d += " (parent ";
    d += std::to_string(parent_of(pid));
    d += "): ";
    d += cmd;
    return d;
}

// Runs FN on a thread of its own inside the network namespace NETNS, so
// that the sockets it makes (and libldap's) are that namespace's.
template <class Fn>
bool in_netns(const std::string &netns, Fn fn) {
    bool entered = false;
    // setns moves just the calling thread, so the caller stays in its own namespace. A socket made
    // by fn keeps the namespace it was created in even after this thread has ended.
    std::thread t([&] {
        std::string path = "/run/netns/" + netns;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered)
            fn();
    });
    // The join comes before the return, which is what lets fn and this lambda use the caller's
    // locals by reference.
    t.join();
    return entered;
}

// One instance shared by the beds of this process. g_tried makes the first attempt final: after a
// failure later beds get the stored error instead of another try.
orchtest::Dirsrv *g_ds = nullptr;
bool g_tried = false;
std::string g_ds_err;

// The instance listens on the moving address only, as the demo's does:
// a server started on a node without the address fails to bind, and the
// client reaches the server only where the address is.
bool listen_on_moving_address(const orchtest::Dirsrv &ds, std::string *err) {
    std::string path = ds.config_dir() + "/dse.ldif";
    std::string text = orchtest::read_file(path);
    // The newlines on both sides make this match a whole line, not a longer value or an attribute
    // name that merely ends the same way.
    const std::string from = "\nnsslapd-listenhost: 127.0.0.1\n";
    size_t at = text.find(from);
    if (at == std::string::npos) {
        *err = "no nsslapd-listenhost: 127.0.0.1 in " + path;
        return false;
    }
    std::string to = "\nnsslapd-listenhost: ";
    to += kAddress;
    to += '\n';
    text.replace(at, from.size(), to);
    // Written in place: the file keeps the owner and mode the server needs.
    FILE *f = fopen(path.c_str(), "r+");
    // Opening with r+ leaves the position at 0, so after the truncation the new text starts at the
    // beginning of the file.
    bool ok = f != nullptr && ftruncate(fileno(f), 0) == 0 &&
              fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the file only at the close, so a failing fclose counts as a failed
    // write.
    if (f != nullptr && fclose(f) != 0)
        ok = false;
    if (!ok)
        *err = "cannot write " + path;
    return ok;
}

}  // namespace

// ---- AddressWatch -----------------------------------------------------------

AddressWatch::AddressWatch(const std::vector<std::string> &netns, const std::string &address)
    : netns_(netns) {
    struct in_addr a = {};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        error_ = "not an IPv4 address: " + address;
        return;
    }
    // Kept in network byte order, the form netlink delivers, so has_address can compare the four
    // bytes as they are.
    address_ = a.s_addr;
    for (const std::string &ns : netns_) {
        int fd = -1;
        bool in =
            in_netns(ns, [&] { fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); });
        if (!in || fd < 0) {
            error_ = "no netlink socket in " + ns + ": " + strerror(errno);
            break;
        }
        // A receive gives up after one second, so a missing reply makes the round unknown for that
        // node instead of blocking the thread and the destructor's join.
        struct timeval tv = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Pushed in the order of netns, so index i belongs to node i + 1 throughout this class.
        fds_.push_back(fd);
    }
    // After an error no thread runs, and callers learn of it through error(). The destructor still
    // closes the sockets opened so far.
    if (!error_.empty())
        return;
    thread_ = std::thread([this] { run(); });
    // The first sample is taken before the watch counts as started.
    orchtest::eventually([this] { return ready_.load(); }, 5);
}

// The thread is joined before the sockets are closed, because a round in progress still uses them.
AddressWatch::~AddressWatch() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : fds_)
        close(fd);
}

// Asks the kernel for a dump of the IPv4 addresses in the socket's namespace. Gives 1 if the
// watched address is among them, 0 if a complete dump lacks it, and -1 if no complete answer came,
// which run treats as unknown.
int AddressWatch::has_address(int fd, uint32_t seq) {
    struct {
        struct nlmsghdr nh;
        struct ifaddrmsg ifa;
    } req = {};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    req.nh.nlmsg_type = RTM_GETADDR;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = seq;
    req.ifa.ifa_family = AF_INET;
    if (send(fd, &req, req.nh.nlmsg_len, 0) < 0)
        return -1;
    bool found = false;
    // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
    alignas(struct nlmsghdr) char buf[16384];
    // A dump of a node's few addresses fits a handful of datagrams.
    for (int part = 0; part < 64; ++part) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        size_t left = (size_t)n;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // A reply to an earlier request that timed out may still be queued; its older sequence
            // number keeps it out of this answer.
            if (h->nlmsg_seq != seq)
                continue;
            // Absence is certain only at the end of the dump, so the result waits for this message
            // even when the address was found earlier.
            if (h->nlmsg_type == NLMSG_DONE)
                return found ? 1 : 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (h->nlmsg_type != RTM_NEWADDR)
                continue;
            struct ifaddrmsg *ifa = (struct ifaddrmsg *)NLMSG_DATA(h);
            int len = (int)IFA_PAYLOAD(h);
            // One message carries several attributes. The payload size is checked before the four
            // bytes are compared.
            for (struct rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
                if ((rta->rta_type == IFA_LOCAL || rta->rta_type == IFA_ADDRESS) &&
                    RTA_PAYLOAD(rta) == 4 && memcmp(RTA_DATA(rta), &address_, 4) == 0)
                    found = true;
        }
    }
    return -1;
}

// Samples the nodes in turn, then sleeps 50 ms. An address that appears opens a span, and one that
// disappears closes it.
void AddressWatch::run() {
    uint32_t seq = 0;
    // Holds an index into spans_, or -1 when the node has no open span. Indexes stay valid when
    // push_back moves the vector's elements, as pointers would not.
    std::vector<int> open(fds_.size(), -1);  // the open span of each node
    while (!stop_) {
        // One stamp, taken before the first query, serves the whole round. A move from node 1 to
        // node 2 seen within one round therefore closes one span and opens the other at the same
        // time.
        int64_t now = wall_ns();
        std::vector<int> up;
        {
            // Held for the whole round, so readers see complete rounds only; they may have to wait
            // while a node's reply is outstanding.
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t i = 0; i < fds_.size(); ++i) {
                int has = has_address(fds_[i], ++seq);
                if (has < 0)
                    continue;  // unknown this round: the span stays as it was
                if (has == 1 && open[i] < 0) {
                    open[i] = (int)spans_.size();
                    spans_.push_back(Span{(int)i + 1, now, -1});
                } else if (has == 0 && open[i] >= 0) {
                    spans_[open[i]].down = now;
                    open[i] = -1;
                }
            }
            // Counted after the sampling loop from the open spans, so a node that was unknown this
            // round counts by its last known state.
            for (size_t i = 0; i < open.size(); ++i)
                if (open[i] >= 0)
                    up.push_back((int)i + 1);
            // Only a new maximum is recorded: with 1, 2 and 2 nodes in three rounds, worst_
            // describes the second round.
            if ((int)up.size() > most_) {
                most_ = (int)up.size();
                std::ostringstream o;
                o << " at " << now << " on nodes";
                for (int k : up)
                    o << ' ' << k;
                worst_ = o.str();
            }
        }
        ++rounds_;
        // Set after a full round, which releases the wait in the constructor.
        ready_ = true;
        usleep(50000);
    }
}

// Returns a copy made under the lock, so on() and up_on() can loop over it while the thread goes
// on adding spans.
std::vector<AddressWatch::Span> AddressWatch::spans() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
}

std::vector<AddressWatch::Span> AddressWatch::on(int node) const {
    std::vector<Span> v;
    for (const Span &s : spans())
        if (s.node == node)
            v.push_back(s);
    return v;
}

// A span is opened with down at -1 and gets its time when it closes, so a negative value means the
// address is still there.
bool AddressWatch::up_on(int node) const {
    for (const Span &s : on(node))
        if (s.down < 0)
            return true;
    return false;
}

std::string AddressWatch::worst() const {
    std::lock_guard<std::mutex> lock(mu_);
    return worst_;
}

// ---- ClusterBed -------------------------------------------------------------

std::string ClusterBed::unavailable() {
    // Gives the first reason why the bed cannot run here, or an empty string if none was found.
    std::string why = orchtest::Testbed::unavailable();
    if (!why.empty())
        return why;
    why = orchtest::dirsrv_unavailable();
    if (!why.empty())
        return why;
    for (const char *prog : {"orchd", "orchadm", "wardctl", "clockcap", "hafoip_start",
                             "hafoip_guard", "orvel_svc_start", "orvel_probe"})
        if (access(orchtest::bin(prog).c_str(), X_OK) != 0)
            return std::string(prog) + " is not built";
    return "";
}

orchtest::Dirsrv *ClusterBed::instance(std::string *err) {
    if (!g_tried) {
        g_tried = true;
        orchtest::DirsrvOptions o;
        o.suffix = kSuffix;
        g_ds = new orchtest::Dirsrv("cluster", "", o);
        // The address is rewritten once create has produced dse.ldif. If either step fails the
        // instance is dropped, and g_ds_err keeps the reason.
        if (!g_ds->create(&g_ds_err) || !listen_on_moving_address(*g_ds, &g_ds_err)) {
            delete g_ds;
            g_ds = nullptr;
        }
    }
    *err = g_ds_err;
    return g_ds;
}

// Beds hold the raw pointer, so this belongs after the last bed is gone. g_tried stays set, so no
// second instance is made.
void ClusterBed::remove_instance() {
    delete g_ds;
    g_ds = nullptr;
}

ClusterBed::ClusterBed() = default;

ClusterBed::~ClusterBed() {
    // The writer is a direct child, so it is both killed and reaped here, before the bed it talks
    // to goes away.
    if (writer_ > 0) {
        kill(writer_, SIGKILL);
        waitpid(writer_, nullptr, 0);
    }
    addresses_.reset();
    // Taken down before the watch ends, so that the server's end is seen.
    bed_.reset();
    servers_.reset();
    // The instance is shared, and a server left running would make the next bed's up() fail at its
    // first check.
    if (ds_ != nullptr && ds_->running()) {
        fprintf(stderr, "the instance still runs after the bed went down: killed\n");
        ds_->kill_server();
    }
    // basedir_ is set only after mkdtemp succeeded, so nothing is removed unless this bed made the
    // directory.
    if (!basedir_.empty())
        fs::remove_all(top());
}

// Each step relies on the ones before it: the watches need the bed's namespaces, and the group
// needs the instance and the cluster. On failure error_ tells why, and whatever was already made
// is left to the destructor.
bool ClusterBed::up() {
    ds_ = instance(&error_);
    if (ds_ == nullptr)
        return false;
    if (ds_->running()) {
        error_ = "the instance runs before the bed is up";
        return false;
    }
    orchtest::TestbedOptions o;
    o.lease_ttl = kLeaseTtl;
    o.etcd_timing = "50:500";
    bed_ = std::make_unique<orchtest::Testbed>(o);
    if (!bed_->ok()) {
        error_ = "the bed did not come up: " + bed_->error();
        return false;
    }
    std::vector<std::string> netns;
    for (int k = 1; k <= bed_->size(); ++k)
        netns.push_back(bed_->host(k).netns);
    addresses_ = std::make_unique<AddressWatch>(netns, kAddress);
    if (!addresses_->error().empty()) {
        error_ = addresses_->error();
        return false;
    }
    const std::string needle = "slapd-" + ds_->name();
    const orchtest::Testbed *bed = bed_.get();
    servers_ = std::make_unique<orchtest::ServerWatch>(
        [bed, needle](pid_t pid, const std::string &cmdline) -> std::string {
            // Both tests must pass: the command line names the server program, with or without a
            // path, and it mentions this instance's directory. Other instances' servers and
            // programs that merely mention the directory give an empty string.
            if (cmdline.rfind("/ns-slapd") == std::string::npos &&
                cmdline.compare(0, 8, "ns-slapd") != 0)
                return "";
            if (cmdline.find(needle) == std::string::npos)
                return "";
            int k = bed->host_of(pid);
            if (k >= 1)
                return bed->host(k).name;
            // A process that ended during the lookup has no node either, so only a live one is
            // reported as outside the bed.
            return orchtest::alive(pid) ? "outside the bed" : "";
        });
    if (!make_group())
        return false;
    // The client's attempt is made only once online_node reports node 1, since && stops at the
    // first false.
    if (!orchtest::eventually([&] { return online_node() == 1 && answers(1); }, 60)) {
        error_ =
            "the group is not online on tbnode1 answering through the address; "
            "tbnode1 says:\n" +
            bed_->adm(1, {"status"}).out;
        return false;
    }
    return true;
}

// As an administrator sets up the demo's group on the cluster that the
// bed made: the types registered, the server's methods reached through
// the stamping scripts.
bool ClusterBed::make_group() {
    const char *tmpdir = std::getenv("TMPDIR");
    std::string tmp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    tmp += "/orchcl-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in NUL.
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) == nullptr) {
        error_ = "mkdtemp " + tmp + ": " + strerror(errno);
        return false;
    }
    std::string top = tmpl.data();
    // Set before the steps that can still fail, so that the destructor removes the directory in
    // those cases too.
    basedir_ = top + "/bin";
    if (!orchtest::make_stamping_agent_dir(basedir_)) {
        error_ = "cannot make the agent's programs in " + basedir_;
        return false;
    }
    std::string nodelist = "Nodelist=";
    for (int k = 1; k <= bed_->size(); ++k) {
        if (k > 1)
            nodelist += ',';
        nodelist += node(k);
    }
    // The order matters: a resource needs its type and its group, and the group goes online last,
    // on node 1. Only the second type is registered with the stamping directory.
    std::vector<std::vector<std::string>> steps = {
        {"type", "register", LH_REGISTRATION, "-b", orchtest::bindir()},
        {"type", "register", ORVEL_REGISTRATION, "-b", basedir_},
        {"group", "create", kGroup, "-p", nodelist},
        {"resource", "create", kLh, "-g", kGroup, "-t", "ZELT.LogicalHostname", "-x",
         std::string("HostnameList=") + kAddress},
        orveltest::resource_create_args(kDs, kGroup, "ZELT.orvel", ds_->server_root(), ds_->port(),
                                        {}),
        {"group", "online", kGroup, "-n", node(1)},
    };
    // Stops at the first command that fails, with the full command and its output in error_.
    for (const auto &args : steps) {
        orchtest::RunResult r = bed_->adm(1, args);
        if (r.status != 0) {
            error_ = "orchadm";
            for (const std::string &a : args)
                error_ += " " + a;
            error_ += ": " + r.err + r.out;
            return false;
        }
    }
    return true;
}

bool monitor_answers(const orchtest::Testbed &bed, int port, double secs) {
    // A bounded connect first: libldap's own would wait for the kernel's
    // time-out on an address that no node answers.
    if (!bed.connects(orchtest::Testbed::kClient, kAddress, port, secs))
        return false;
    // Stays false if the namespace cannot be entered, because the lambda does not run then.
    bool ok = false;
    in_netns(bed.client().netns, [&] {
        orchtest::LdapClient c(port, kAddress);
        // The LDAP calls get whole seconds, at least one: 0.5 becomes 1 and 2.9 becomes 2.
        int s = std::max(1, (int)secs);
        orchtest::BindReply b = c.bind(s);
        if (b.got != 1 || b.code != LDAP_SUCCESS)
            return;
        orchtest::SearchReply r = c.search(s);
        ok = r.rc == LDAP_SUCCESS && r.entries == 1;
    });
    return ok;
}

bool ClusterBed::answers(double secs) const {
    return monitor_answers(*bed_, ds_->port(), secs);
}

// Gives the lowest-numbered node with a running server, or 0 if there is none.
int ClusterBed::server_node() const {
    for (int k = 1; k <= bed_->size(); ++k)
        if (servers_->running_on(node(k)).pid > 0)
            return k;
    return 0;
}

// Three sources must agree on one node: the server process, the address, and the group state as
// that node itself reports it. The orchadm call comes last, so it is skipped when either of the
// others already says no.
int ClusterBed::online_node() const {
    int k = server_node();
    if (k == 0 || !addresses_->up_on(k))
        return 0;
    return group_state(group_view(k), k) == "ONLINE" ? k : 0;
}

// The file holds pairs of a method and its time. The comparison is strict, so a call stamped
// exactly after_ns is left out.
std::vector<int64_t> ClusterBed::calls(int k, const std::string &method, int64_t after_ns) const {
    std::vector<int64_t> v;
    std::istringstream in(orchtest::read_file(bed_->host(k).root + "/calls"));
    std::string m;
    long long at = 0;
    while (in >> m >> at)
        if (m == method && at > after_ns)
            v.push_back(at);
    return v;
}

std::vector<Tag> ClusterBed::tags(int k) const {
    std::vector<Tag> out;
    return orchtest::ward_rows(bed_->exec(k, {"wardctl", "-l"}, {}, 10).out);
}

// A process counts as owned if it or one of its ancestors is orchd, etcd, a tag's supervisor or a
// tagged process. The others are described, provided they are still alive.
std::vector<std::string> ClusterBed::orphans(int k) const {
    std::set<pid_t> owners;
    for (pid_t p : {bed_->orchd_pid(k), bed_->etcd_pid(k)})
        if (p > 0)
            owners.insert(p);
    for (const Tag &t : tags(k)) {
        owners.insert(t.supervisor);
        owners.insert(t.pids.begin(), t.pids.end());
    }
    std::vector<std::string> out;
    for (pid_t p : bed_->processes(k)) {
        bool owned = false;
        // A process reaches its owner within a few parents.
        int depth = 0;
        // The walk ends at pid 1, or at the 0 that parent_of gives for a process that has gone.
        // The depth limit bounds it even if pids are reused while it runs.
        for (pid_t q = p; q > 1 && !owned && depth < 64; q = parent_of(q), ++depth)
            owned = owners.count(q) != 0;
        if (!owned && orchtest::alive(p))
            out.push_back(describe(p));
    }
    return out;
}

std::string ClusterBed::group_view(int k) const {
    orchtest::RunResult r = bed_->adm(k, {"status"});
    if (r.status != 0)
        return "orchadm status failed: " + r.err;
    // The group's block: its heading and every indented line below it.
    std::string heading = "Group ";
    heading += kGroup;
    // The trailing space keeps out a group whose name only begins with kGroup.
    heading += ' ';
    std::string view;
    bool in = false;
    for (const std::string &line : split(r.out, '\n')) {
        if (line.rfind(heading, 0) == 0)
            in = true;
        else if (line.empty() || line[0] != ' ')
            in = false;
        if (in)
            view += line + "\n";
    }
    return view;
}

std::string ClusterBed::group_state(const std::string &view, int k) const {
    // The group's own rows are indented by two, its resources' by four.
    std::string row = "  " + node(k) + " ";
    // The row must match from the line's start. Its trailing space keeps tbnode1 from matching
    // tbnode10, and a resource's row fails at its third space. From "  tbnode1 ONLINE" the second
    // word, ONLINE, is returned.
    for (const std::string &line : split(view, '\n'))
        if (line.rfind(row, 0) == 0) {
            std::istringstream in(line);
            std::string name, state;
            in >> name >> state;
            return state;
        }
    return "";
}

// The directory mkdtemp made, which also holds the password file and the writer's files. It is
// meaningful only after make_group has set basedir_.
std::string ClusterBed::top() const {
    return fs::path(basedir_).parent_path().string();
}

bool ClusterBed::start_writer() {
    std::string pw = top() + "/password";
    orchtest::write_file(pw, ds_->root_password() + "\n");
    if (chmod(pw.c_str(), 0600) != 0) {
        error_ = "chmod " + pw + ": " + strerror(errno);
        return false;
    }
    std::string uri = "ldap://";
    uri += kAddress;
    uri += ':';
    uri += std::to_string(ds_->port());
    std::vector<std::string> args = {orchtest::bin("ldapwriter"),
                                     "write",
                                     "--uri",
                                     uri,
                                     "--bind-dn",
                                     ds_->root_dn(),
                                     "--password-file",
                                     pw,
                                     "--base",
                                     kSuffix,
                                     "--log",
                                     top() + "/writes",
                                     "--until-signal",
                                     "--timeout-ms",
                                     "1000"};
    // These pointers lead into the strings of args, so args must stay unchanged until the exec.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Everything the child needs is made before the fork: it only enters
    // the client's namespace and runs the writer.
    std::string ns = "/run/netns/" + bed_->client().netns;
    std::string out = top() + "/writer.out";
    int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    int outfd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || outfd < 0 || in < 0) {
        error_ = "cannot open " + ns + " or " + out + ": " + strerror(errno);
        for (int fd : {nsfd, outfd, in})
            if (fd >= 0)
                close(fd);
        return false;
    }
    fflush(nullptr);
    writer_ = fork();
    if (writer_ == 0) {
        // Without the namespace the writer must not run. _exit leaves without the parent's exit
        // handlers, and its code reaches stop_writer through the wait status.
        if (setns(nsfd, CLONE_NEWNET) != 0)
            _exit(126);
        // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive the exec
        // while the original descriptors close.
        dup2(in, 0);
        dup2(outfd, 1);
        dup2(outfd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copies are closed whether or not the fork worked.
    close(nsfd);
    close(outfd);
    close(in);
    if (writer_ < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    return true;
}

// Asks the writer to end, kills it if it has not done so within 10 seconds, and returns its
// summary line.
std::string ClusterBed::stop_writer() {
    if (writer_ <= 0)
        return "no writer";
    kill(writer_, SIGTERM);
    int status = 0;
    // A successful waitpid reaps the child, so the second waitpid below is made only if this one
    // did not succeed.
    bool ended =
        orchtest::eventually([&] { return waitpid(writer_, &status, WNOHANG) == writer_; }, 10);
    if (!ended) {
        kill(writer_, SIGKILL);
        waitpid(writer_, &status, 0);
    }
    // Cleared once the child is reaped, so the destructor cannot signal a pid that may since
    // belong to another process.
    writer_ = -1;
    std::string text = orchtest::read_file(top() + "/writer.out");
    std::string summary;
    // The last matching line wins.
    for (const std::string &line : split(text, '\n'))
        if (line.find("summary") != std::string::npos ||
            line.find("attempted") != std::string::npos)
            summary = line;
    // On a bad end the full output follows the summary. The number is the raw wait status: a
    // failed exec, exit code 127, shows as 32512.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        summary += " (the writer ended with status " + std::to_string(status) + "): " + text;
    return summary;
}

std::vector<int64_t> ClusterBed::acknowledged() const {
    // "P N NS added|exists" for each; a line torn by a kill is left out.
    std::vector<int64_t> at;
    for (const std::string &line : split(orchtest::read_file(top() + "/writes"), '\n')) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        std::string prefix, outcome;
        long long n = 0, ns = 0;
        // A torn line such as "P 12 17" has no outcome, and one cut to "adde" matches neither
        // word, so neither is counted.
        if (in >> prefix >> n >> ns >> outcome && (outcome == "added" || outcome == "exists"))
            at.push_back(ns);
    }
    return at;
}

// Needs the password file and the log that start_writer set up. Returns the verifier's exit
// status, with its output and errors in out, less the trailing newlines.
int ClusterBed::verify_writes(std::string *out) const {
    std::string uri = "ldap://";
    uri += kAddress;
    uri += ':';
    uri += std::to_string(ds_->port());
    orchtest::RunResult r = bed_->exec(
        orchtest::Testbed::kClient,
        {orchtest::bin("ldapwriter"), "verify", "--uri", uri, "--bind-dn", ds_->root_dn(),
         "--password-file", top() + "/password", "--base", kSuffix, "--log", top() + "/writes"},
        {}, 120);
    *out = r.out + r.err;
    while (!out->empty() && out->back() == '\n')
        out->pop_back();
    return r.status;
}

std::string ClusterBed::dump(int64_t since) const {
    std::ostringstream o;
    // Gives seconds relative to since: 2.5 s after it prints 2.5, and 1.5 s before it prints -1.5.
    // A negative time, as in a span still open, prints -1.
    auto at = [since](int64_t t) { return t < 0 ? -1.0 : (double)(t - since) / 1e9; };
    o << "---- ns-slapd lives (s from the fault) ----\n";
    for (const orchtest::ServerWatch::Life &l : servers_->lives())
        o << "  " << l.pid << " on " << l.node << ": " << at(l.seen) << " .. " << at(l.ended)
          << "\n";
    o << "---- " << kAddress << " up ----\n";
    for (const AddressWatch::Span &s : addresses_->spans())
        o << "  on " << node(s.node) << ": " << at(s.up) << " .. " << at(s.down) << "\n";
    for (int k = 1; k <= bed_->size(); ++k) {
        o << "---- calls on " << node(k) << " ----\n";
        std::istringstream in(orchtest::read_file(bed_->host(k).root + "/calls"));
        std::string m;
        long long t = 0;
        while (in >> m >> t)
            o << "  " << m << " " << at(t) << "\n";
        std::string log = orchtest::read_file(bed_->host(k).root + "/bed/orchd.log");
        // Only the last 6000 bytes of a longer log are shown, with "..." marking the cut.
        if (log.size() > 6000)
            log = "...\n" + log.substr(log.size() - 6000);
        o << "---- orchd of " << node(k) << " ----\n" << log;
    }
    return o.str();
}

}  // namespace clustertest
