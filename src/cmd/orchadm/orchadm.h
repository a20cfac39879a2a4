// What orchadm's subcommands share: names in messages, the store and its
// records, output, the VALIDATE run and the requests to this node's orchd;
// and the subcommands themselves, one file per noun.
//
// Every change is read, checked and written as one store Change applied at
// the generation it was read at, so that a refused change writes nothing and
// a change that raced another one is checked again from the start.  A
// command that meets the SQLite file locked by other processes waits for
// it, up to 30 s, before it gives up and says so.
// Failures are thrown as Failure (exit 1) or Usage (exit 2) and reported
// once, in main, as one line "orchadm: ...".
#ifndef ORCHADM_ORCHADM_H
#define ORCHADM_ORCHADM_H

#include <stdint.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmdline.h"
#include "model.h"
#include "process.h"
#include "registration.h"
#include "store.h"

namespace orchadm {

using nlohmann::ordered_json;
using orch::Kind;
using orch::ParamDecl;
using orch::Snapshot;
using orch::Store;
using orch::Value;
namespace model = orch::model;
namespace fs = std::filesystem;

// ---- names ----

// NAME as an error message may quote it.
std::string quoted_name(const std::string &name);
// Throws Failure unless NAME is a valid name; WHAT says of what.
void check_name(const std::string &name, const char *what);

// ---- the store ----

std::string store_failure(int rc);
// Throws Failure for a store error RC.
void check(int rc);
// The store that orch_store() names (the node's store file, ORCH_STORE).
std::unique_ptr<Store> open_store();
// The store at PATH (a file or an etcd:// URL), for --store.
std::unique_ptr<Store> open_store_at(const std::string &path, Store::Mode mode);
// PATH of --store, or orch_store(); a store the node's store file names
// but may not be believed is a Failure.
std::string store_path(const Args &a);
// Whether the store at PATH keeps owners of groups (etcd).
bool keeps_owners(const std::string &path);

// The node's store file (ORCH_STORE_FILE below ORCH_ROOT), replaced whole:
// prepare() writes the text into a file of its own beside it, before the
// cluster store is touched, so that a file that cannot be written stops
// the command while it has changed nothing; install() renames it into
// place once the store's change is made.  One not installed is removed,
// with the directories made for it.
class StoreFile {
   public:
    StoreFile() = default;
    StoreFile(const StoreFile &) = delete;
    StoreFile &operator=(const StoreFile &) = delete;
    ~StoreFile();
    void prepare(const std::string &store);
    void install();

   private:
    std::string path_, tmp_, store_, old_;
    std::vector<std::string> made_;  // directories it made
    bool installed_ = false;
};
std::unique_ptr<Snapshot> snapshot(Store &store);
// Reads, checks and applies one change (common.cc).
void commit(Store &store, const std::function<bool(Snapshot &, orch::Change &)> &build);

// The records by name; a missing one is a Failure.
orch::TypeRec get_type(Snapshot &s, const std::string &name);
orch::GroupRec get_group(Snapshot &s, const std::string &name);
orch::ResourceRec get_resource(Snapshot &s, const std::string &name);
bool node_exists(Snapshot &s, const std::string &name, orch::NodeRec *n);
bool resource_exists(Snapshot &s, const std::string &name);

std::string host_name();
int32_t next_free_id(Snapshot &s);
Value prop(const orch::PropMap &m, const char *name, const Value &fallback);
// Whether type T may run on NODE.
bool installed_on(const orch::TypeRec &t, const std::string &node);

// ---- output ----

ordered_json to_json(const Value &v);
void print_json(const ordered_json &j);

// ---- outside orchadm ----

// Runs the VALIDATE method of type T (validate.cc).
void run_validate(const orch::TypeRec &t, const std::string &res, const std::string &group,
                  const std::vector<std::string> &opts, int timeout);
int validate_timeout(const orch::TypeRec &t, const orch::ResourceRec &r);

// One request to this node's orchd; no orchd, or a refusal, is a Failure.
ManagerAnswer ask(const std::string &request);

// ---- the subcommands: ARGV[0] is their last word ----

void cmd_init(int argc, char **argv);  // cluster.cc
void cmd_cluster_set(int argc, char **argv);
void cmd_cluster_show(int argc, char **argv);

void cmd_node_add(int argc, char **argv);  // node.cc
void cmd_node_list(int argc, char **argv);
void cmd_node_remove(int argc, char **argv);

void cmd_type_register(int argc, char **argv);  // type.cc
void cmd_type_list(int argc, char **argv);

void cmd_group_create(int argc, char **argv);  // group.cc
void cmd_group_set(int argc, char **argv);
void cmd_group_show(int argc, char **argv);
void cmd_group_delete(int argc, char **argv);
void cmd_group_online(int argc, char **argv);
void cmd_group_offline(int argc, char **argv);
void cmd_group_switch(int argc, char **argv);
void cmd_group_restart(int argc, char **argv);

void cmd_resource_create(int argc, char **argv);  // resource.cc
void cmd_resource_set(int argc, char **argv);
void cmd_resource_show(int argc, char **argv);
void cmd_resource_delete(int argc, char **argv);
void cmd_resource_enable(int argc, char **argv);
void cmd_resource_disable(int argc, char **argv);
void cmd_resource_monitor(int argc, char **argv);
void cmd_resource_unmonitor(int argc, char **argv);
void cmd_resource_clear(int argc, char **argv);

void cmd_status(int argc, char **argv);  // status.cc

void cmd_events(int argc, char **argv);  // events.cc

void cmd_loglevel(int argc, char **argv);  // loglevel.cc

}  // namespace orchadm

#endif
