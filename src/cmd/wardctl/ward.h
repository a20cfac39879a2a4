/*
 * The process monitor: what wardctl (the command) and wardsvd (the per-tag
 * supervisor that wardctl -c forks) share.
 *
 * Layout below $ORCH_ROOT/var/run/orch/ward (a 0700 directory owned by the
 * user that runs the supervisors):
 *   NAME.sock   the supervisor's UNIX stream control socket
 *   NAME.lock   flock()ed by the supervisor for its whole life; whoever
 *               holds it owns the tag, so a socket whose lock is free is stale
 *   NAME.pids   the record of the processes the supervisor tracks
 *               (ward_record.cc), replaced whole whenever they change and
 *               removed when the tag ends.  A record that outlives its
 *               supervisor (killed outright) while some of its processes
 *               live makes the tag "orphaned": wardctl answers for it
 *               itself, from the record, until those processes end.
 * NAME is the tag itself when it is at most kDirectNameMax bytes long, and
 * '#' followed by 16 hex digits of a hash of the tag otherwise, so that every
 * socket address fits sun_path whatever the tag's length.
 *
 * Requests are one line, fields separated by tabs, the tag last:
 *   Q<TAB>TAG                      query
 *   L                              query, whatever the tag (for -l)
 *   S<TAB>SIGNAL<TAB>WAIT<TAB>TAG  stop monitoring; SIGNAL 0 sends none,
 *                                  WAIT -1 does not wait
 *   K<TAB>SIGNAL<TAB>WAIT<TAB>TAG  signal without stopping
 * The reply is a line holding one of the exit statuses below, for Q and L
 * followed by "key<TAB>value" lines; then the supervisor closes.  A request
 * that answers later (S and K that wait, S of a tag that ends at once) is
 * first acknowledged with a line kAccepted, at once: a supervisor that
 * does not even acknowledge within wardctl's reply limit is not waiting
 * but stuck.  A supervisor serving kMaxClients connections already answers
 * a new one with a line kBusy alone, without reading it, and closes it.
 * The supervisor listens on its socket itself (after wardctl bound it), so
 * that a client's SO_PEERCRED names the supervisor's pid.
 */
#ifndef WARD_H
#define WARD_H

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orch_fd.h"
#include "orch_unix.h"

namespace ward {

// Exit statuses of wardctl; the supervisor answers with the same numbers.
enum {
    kOk = 0,
    kNotRunning = 1,   // -q: the tag does not run; other requests: no such tag
    kUsage = 2,        // bad command line, nothing done
    kExists = 3,       // -c: the tag already exists
    kCannotStart = 4,  // -c: the command could not be executed
    kTimedOut = 5,     // -w: processes still alive when the wait ran out
    kSystemError = 6,  // the monitor itself failed (files, sockets, fork), or
                       // cannot tell: the supervisor gave no answer, or stayed busy
    kFenced = 7,       // -c: the node's fence has passed, or cannot be read
};

// Reply lines that are no exit status of wardctl's.
enum {
    kBusy = 64,      // too many connections at once; the request was not read
    kAccepted = 65,  // the request is being carried out; its status follows
};

// Connections a supervisor serves at once, waits included.
constexpr size_t kMaxClients = 64;
// The backlog of a supervisor's socket.
constexpr int kListenBacklog = 64;

// Longest tag accepted; tags are built into 1024-byte buffers by the agent.
constexpr size_t kTagMax = 1023;
// Longest tag that names its files directly.
constexpr size_t kDirectNameMax = 64;
// The name the supervisors give themselves (their comm), so that one
// supervisor started from inside another tag's tree is left to itself.
constexpr const char *kSupervisorName = "wardsvd";

using Fd = orch::Fd;

// Milliseconds of CLOCK_MONOTONIC.
int64_t now_ms();

// Parses a decimal integer within [MIN, MAX]; 0 or -1.
int parse_int(const char *s, long long min, long long max, long long *out);
// A signal given as a number or a name (TERM, SIGTERM, term); -1 if neither.
int parse_signal(const char *s);

// Non-empty, at most kTagMax bytes, no '/' and no control characters.
bool tag_valid(const char *tag);

struct TagFiles {
    char sock[96];
    char lock[96];
    char record[96];
};
void tag_files(const char *tag, TagFiles *out);

// Opens the socket directory as an O_PATH descriptor.  With CREATE it is made
// (with its parents) when missing.  0; 1 when it does not exist and CREATE
// is false; -1 after a message on stderr (unusable path, wrong owner or mode).
int ward_dir(bool create, Fd *out);

// Socket address of NAME inside DIR_FD, reached through /proc/self/fd so
// that a long ORCH_ROOT cannot overflow sun_path.  0 or -1.
int sock_addr(int dir_fd, const char *name, struct sockaddr_un *sa, socklen_t *len);

// Takes the tag's lock without blocking: 0 held by us (in OUT), 1 held by
// someone else, -1 on error.
int lock_tag(int dir_fd, const char *lock_name, Fd *out);
// Removes the lock file while still holding it, then releases it.
void unlock_tag(int dir_fd, const char *lock_name, Fd *lock);

// Closes every descriptor from FIRST up.
void close_from(int first);

// The process tree, read from /proc.
//
// Children of every thread of PID, appended to OUT.  0, or -1 when the
// process is gone.
int proc_children(pid_t pid, std::vector<pid_t> *out);
// Start time (clock ticks since boot) and state letter of PID; -1 when gone.
int proc_stat(pid_t pid, uint64_t *start, char *state, std::string *comm);
// PID still lives and is the process that had START (not a zombie).
bool proc_alive(pid_t pid, uint64_t start);
// Sends SIG to PID only while it is the process that had START.  0, or -1
// (with errno) when it is gone or cannot be signalled.
int proc_signal(pid_t pid, uint64_t start, int sig);

// A process of a tag, as its record keeps it.
struct Tracked {
    pid_t pid;
    uint64_t start;
    int level;
};

// What a supervisor records of its tag; see ward_record.cc.
struct Record {
    std::string tag;
    int level = -1;  // the tag's depth (Config::level)
    long restarts = 0;
    std::string command;
    std::string fence;  // the node's fence the tag is held to; empty: none
    std::vector<Tracked> procs;
};

// The record as text, and back: 0, or -1 when TEXT is not a whole record.
std::string format_record(const Record &rec);
int parse_record(const std::string &text, Record *rec);
// Replaces the record NAME in DIR_FD with REC at once (a temporary file
// renamed over it).  0, or an errno value.
int write_record(int dir_fd, const char *name, const Record &rec);
// 0 with *REC; 1 when there is none; -1 when it cannot be read, is not a
// record, or is not a regular file of this user that only this user may
// write (after a message on ERR, unless it is null).
int read_record(int dir_fd, const char *name, Record *rec, FILE *err);
// Removes the record NAME and any temporary file of it.
void remove_record(int dir_fd, const char *name);

// The processes of a tag whose supervisor is gone: those of REC that are
// still the processes recorded, and their descendants within the tag's
// depth (another supervisor's tree aside), in tree order.
std::vector<Tracked> orphan_procs(const Record &rec);

// What wardctl -c asks the supervisor to do.
struct Config {
    std::string tag;
    std::vector<std::string> argv;  // the command
    std::string action;             // empty: none
    int retries = 0;                // restarts allowed; -1 without limit
    int period = 0;                 // seconds; 0 counts over the tag's life
    int level = -1;                 // depth of descendants tracked; -1 all
    std::string fence;              // ORCH_FENCE at the start; empty: not fenced
    int64_t fence_deadline = 0;     // its deadline then (orch_fence_now())
};

// Longest path of a fence: it goes into 1024-byte buffers.
constexpr size_t kFencePathMax = 1023;
// An absolute path of one line (it is a line of the record), at most
// kFencePathMax bytes.
bool fence_path_valid(const std::string &path);

// The node's fence (orch_fence.h) that a tag started under it is held to
// (ward_fence.cc).  0 while it holds, with its deadline in *DEADLINE; -1
// when it has passed or cannot be trusted, with the reason in *WHY.  A
// fence that cannot be read counts as passed: nothing then says that the
// node still holds its lease.
int fence_holds(const std::string &path, int64_t *deadline, std::string *why);

// What the supervisor reports instead of an errno when the fence passed
// before the command could be started.
constexpr int32_t kReportFenced = -1;

// The supervisor: runs in the child that wardctl -c forks.  LISTEN is bound
// and listening, LOCK holds the tag, REPORT receives a 4-byte errno once the
// command runs (0) or could not be started (or kReportFenced).  FENCE_TIMER
// is a CLOCK_BOOTTIME timerfd for a fenced tag, empty otherwise.  Returns
// the process's exit status; never returns before the tag ends.
int supervise(const Config &cfg, Fd dir, const TagFiles &files, Fd lock, Fd listen, Fd report,
              Fd fence_timer);

// Orphaned tags (ward_orphan.cc): wardctl's answers for a tag that no
// supervisor answers for, from its record in DIR_FD.
//
// What is left of the tag: kOk with the record in *REC and its live
// processes in *PROCS; kNotRunning when there is no record of TAG (of any
// tag when TAG is null) or nothing of it lives, in which case the record is
// removed; kSystemError after a message.
int orphan_find(int dir_fd, const TagFiles &f, const char *tag, Record *rec,
                std::vector<Tracked> *procs);
// -s and -k for an orphaned tag, as its supervisor would do them: SIG (0:
// none) to every process of the tag; then, unless DEADLINE (now_ms()) is
// -1, -s waits until then for the tag to end, -k for the processes
// signalled.  kOk or kTimedOut.
int orphan_stop(int dir_fd, const TagFiles &f, Record rec, int sig, int64_t deadline);
int orphan_signal(int dir_fd, const TagFiles &f, Record rec, int sig, int64_t deadline);
// The fence of an orphaned tag, which no supervisor holds it to any more:
// once it has passed, SIGKILL to every process of REC's tag, and a short
// wait for them to end.  True when the fence has passed.
bool orphan_fence(Record *rec);

// The command's requests.  Each returns an exit status.
int start_tag(const Config &cfg);
int query_tag(const char *tag);
int stop_tag(const char *tag, int sig, long long wait_secs);
int signal_tag(const char *tag, int sig, long long wait_secs);
int list_tags(const char *tag);  // TAG may be null: every tag
int renew_fence(int64_t ms);     // -F: the fence of ORCH_FENCE, MS from now

}  // namespace ward

#endif
