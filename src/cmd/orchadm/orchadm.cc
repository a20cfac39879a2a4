// orchadm: the administrator's command for the cluster configuration.
//
// Every change is read, checked and written as one store Change applied at
// the generation it was read at, so that a refused change writes nothing and
// a change that raced another one is checked again from the start.
// Failures are thrown as Failure (exit 1) or Usage (exit 2) and reported
// once, in main, as one line "orchadm: ...".
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "cmdline.h"
#include "model.h"
#include "orch_settings.h"
#include "process.h"
#include "registration.h"
#include "rmx.h"
#include "store.h"

namespace orchadm {
namespace {

using nlohmann::ordered_json;
using orch::Kind;
using orch::ParamDecl;
using orch::Snapshot;
using orch::Store;
using orch::Value;
namespace model = orch::model;
namespace fs = std::filesystem;

const char kUsage[] =
    "usage:\n"
    "  orchadm init [-c CLUSTER]\n"
    "  orchadm node add NODE [-i ID]\n"
    "  orchadm node list [--json]\n"
    "  orchadm node remove NODE\n"
    "  orchadm type register FILE [-b RT_BASEDIR]\n"
    "  orchadm group create GROUP [-p NAME=VALUE]...\n"
    "  orchadm group set GROUP -p NAME=VALUE...\n"
    "  orchadm group show GROUP [--json]\n"
    "  orchadm group delete GROUP\n"
    "  orchadm group online GROUP [-n NODE]\n"
    "  orchadm group offline GROUP\n"
    "  orchadm group switch GROUP -n NODE\n"
    "  orchadm group restart GROUP\n"
    "  orchadm resource create RES -g GROUP -t TYPE [-p NAME=VALUE]... [-x NAME=VALUE]...\n"
    "  orchadm resource set RES [-p NAME=VALUE]... [-x NAME=VALUE]...\n"
    "  orchadm resource show RES [--json]\n"
    "  orchadm resource delete RES\n"
    "  orchadm resource enable|disable|monitor|unmonitor RES\n"
    "  orchadm resource clear RES [-n NODE]\n"
    "  orchadm status [GROUP] [--json] [--watch]\n"
    "  orchadm loglevel TYPE N\n"
    "-p sets a system-defined property, -x an extension property; a list is\n"
    "written comma-separated (Port_list=389/tcp,636/tcp), an empty value is\n"
    "the empty list.\n"
    "group online, offline, switch and restart and resource clear are carried\n"
    "out by this node's orchd; they wait until the group has settled.\n";

// NAME as an error message may quote it: on one line, control characters
// escaped, and cut short past 64 bytes.
std::string quoted_name(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size() && i < 64; ++i) {
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    if (name.size() > 64)
        out += "... (" + std::to_string(name.size()) + " bytes)";
    return out;
}

void check_name(const std::string &name, const char *what) {
    if (!model::valid_name(name))
        throw Failure(std::string("invalid ") + what + " name '" + quoted_name(name) +
                      "': use letters, digits, '.', '_' and '-'");
}

// ---- the store ----

std::string store_failure(int rc) {
    std::string detail = orch::store_error();
    return std::string("cluster store: ") + rmx_strerror(rc) +
           (detail.empty() ? "" : " (" + detail + ")");
}

void check(int rc) {
    if (rc)
        throw Failure(store_failure(rc));
}

std::unique_ptr<Store> open_store() {
    std::unique_ptr<Store> s;
    int rc = Store::open(orch_store(), Store::Mode::Existing, &s);
    if (rc == RMX_ERR_CLUSTER)
        throw Failure(std::string("no cluster store at ") + orch_store() + " (run orchadm init)");
    check(rc);
    return s;
}

std::unique_ptr<Snapshot> snapshot(Store &store) {
    std::unique_ptr<Snapshot> s;
    check(store.snapshot(&s));
    return s;
}

// Reads, checks and applies one change.  BUILD fills in the ops from the
// snapshot (throwing Failure to refuse) and returns false when there is
// nothing to do.  A change that lost a race with another is built again.
void commit(Store &store, const std::function<bool(Snapshot &, orch::Change &)> &build) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        orch::Change change;
        {
            std::unique_ptr<Snapshot> snap = snapshot(store);
            if (!build(*snap, change))
                return;
            change.expect_generation = snap->generation();
        }
        int rc = store.apply(change, nullptr);
        if (rc == RMX_ERR_SEQID)
            continue;
        check(rc);
        return;
    }
    throw Failure("the cluster configuration keeps changing; try again");
}

orch::TypeRec get_type(Snapshot &s, const std::string &name) {
    orch::TypeRec t;
    int rc = s.type(name, &t);
    if (rc == RMX_ERR_RT)
        throw Failure("no such resource type " + quoted_name(name));
    check(rc);
    return t;
}

orch::GroupRec get_group(Snapshot &s, const std::string &name) {
    orch::GroupRec g;
    int rc = s.group(name, &g);
    if (rc == RMX_ERR_RG)
        throw Failure("no such resource group " + quoted_name(name));
    check(rc);
    return g;
}

orch::ResourceRec get_resource(Snapshot &s, const std::string &name) {
    orch::ResourceRec r;
    int rc = s.resource(name, &r);
    if (rc == RMX_ERR_RSRC)
        throw Failure("no such resource " + quoted_name(name));
    check(rc);
    return r;
}

bool node_exists(Snapshot &s, const std::string &name, orch::NodeRec *n) {
    int rc = s.node(name, n);
    if (rc == RMX_ERR_NODE)
        return false;
    check(rc);
    return true;
}

bool resource_exists(Snapshot &s, const std::string &name) {
    orch::ResourceRec r;
    int rc = s.resource(name, &r);
    if (rc == RMX_ERR_RSRC)
        return false;
    check(rc);
    return true;
}

std::string host_name() {
    char *n = nullptr;
    if (int rc = rmx_cluster_getnodename(&n))
        throw Failure(std::string("host name: ") + rmx_strerror(rc));
    std::string s = n;
    free(n);
    return s;
}

int32_t next_free_id(Snapshot &s) {
    std::vector<orch::NodeRec> nodes;
    check(s.nodes(&nodes));
    std::set<int32_t> used;
    for (const auto &n : nodes)
        used.insert(n.id);
    int32_t id = 1;
    while (used.count(id))
        ++id;
    return id;
}

// By value: callers pass a temporary as the fallback, which a returned
// reference would outlive.
Value prop(const orch::PropMap &m, const char *name, const Value &fallback) {
    auto it = m.find(name);
    return it == m.end() ? fallback : it->second;
}

// ---- output ----

ordered_json to_json(const Value &v) {
    switch (v.kind) {
        case Kind::Int:
            return v.num;
        case Kind::Boolean:
            return v.num != 0;
        case Kind::StringArray:
            return v.items;
        default:
            return v.text;
    }
}

const char *name_of(int32_t code, const std::vector<const char *> &names) {
    return code >= 0 && (size_t)code < names.size() ? names[(size_t)code] : "UNKNOWN";
}
const std::vector<const char *> kRsStates = {
    "ONLINE",   "OFFLINE", "START_FAILED", "STOP_FAILED", "MONITOR_FAILED", "ONLINE_NOT_MONITORED",
    "STARTING", "STOPPING"};
const std::vector<const char *> kStatuses = {"ONLINE", "OFFLINE", "FAULTED", "DEGRADED", "UNKNOWN"};
const std::vector<const char *> kRgStates = {
    "UNMANAGED", "ONLINE", "OFFLINE", "PENDING_ONLINE", "PENDING_OFFLINE", "ERROR_STOP_FAILED"};

void print_json(const ordered_json &j) {
    std::cout << j.dump(2) << "\n";
}

// ---- init and nodes ----

void cmd_init(int argc, char **argv) {
    const char *usage = "orchadm init [-c CLUSTER]";
    Args a = parse_args(argc, argv, "c:", false, 0, usage);
    const std::string *cluster = a.last('c');
    if (cluster)
        check_name(*cluster, "cluster");
    std::string host = host_name();
    check_name(host, "node (this host's)");

    fs::path path = orch_store();
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw Failure("cannot create " + path.parent_path().string() + ": " + ec.message());
    std::unique_ptr<Store> store;
    check(Store::open(path, Store::Mode::Create, &store));

    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ClusterRec rec;
        check(s.cluster(&rec));
        auto it = rec.props.find("Cluster_name");
        if (it == rec.props.end()) {
            c.ops.push_back(
                orch::SetClusterProp{"Cluster_name", Value::str(cluster ? *cluster : "cluster")});
        } else if (cluster && it->second.text != *cluster) {
            throw Failure("this store's cluster is called " + it->second.text + ", not " +
                          *cluster);
        }
        if (!rec.props.count("Heartbeat_timeout"))
            c.ops.push_back(orch::SetClusterProp{"Heartbeat_timeout",
                                                 Value::integer(orch::kDefaultHeartbeatTimeout)});
        orch::NodeRec n;
        if (!node_exists(s, host, &n)) {
            n.id = next_free_id(s);
            n.name = host;
            c.ops.push_back(orch::PutNode{n, true});
        }
        return !c.ops.empty();
    });
}

void cmd_node_add(int argc, char **argv) {
    const char *usage = "orchadm node add NODE [-i ID]";
    Args a = parse_args(argc, argv, "i:", false, 1, usage);
    std::string name = a.pos[0];
    check_name(name, "node");
    int32_t id = 0;
    if (const std::string *i = a.last('i')) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(i->c_str(), &end, 10);
        if (i->empty() || *end || errno || v < 1 || v > INT32_MAX)
            throw Failure("node id '" + *i + "' is not a positive integer");
        id = (int32_t)v;
    }
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::NodeRec n;
        if (node_exists(s, name, &n))
            throw Failure("node " + n.name + " exists (id " + std::to_string(n.id) + ")");
        if (id) {
            orch::NodeRec other;
            if (s.node_by_id(id, &other) == 0)
                throw Failure("node id " + std::to_string(id) + " is taken by " + other.name);
        }
        n.id = id ? id : next_free_id(s);
        n.name = name;
        c.ops.push_back(orch::PutNode{n, true});
        return true;
    });
}

void cmd_node_list(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 0, "orchadm node list [--json]");
    auto store = open_store();
    auto s = snapshot(*store);
    std::vector<orch::NodeRec> nodes;
    check(s->nodes(&nodes));
    orch::ClusterRec c;
    check(s->cluster(&c));
    int32_t timeout = orch::heartbeat_timeout(c);
    int64_t now = orch::now();
    if (a.json) {
        ordered_json j = ordered_json::array();
        for (const auto &n : nodes) {
            ordered_json e = {
                {"id", n.id}, {"name", n.name}, {"in_cluster", orch::is_member(n, timeout, now)}};
            e["heartbeat"] = n.has_heartbeat ? ordered_json(n.heartbeat) : ordered_json(nullptr);
            j.push_back(e);
        }
        print_json(j);
        return;
    }
    printf("%-6s %-30s %s\n", "ID", "NAME", "MEMBERSHIP");
    for (const auto &n : nodes)
        printf("%-6d %-30s %s\n", n.id, n.name.c_str(),
               orch::is_member(n, timeout, now) ? "in cluster" : "not in cluster");
}

// ---- types ----

void cmd_type_register(int argc, char **argv) {
    const char *usage = "orchadm type register FILE [-b RT_BASEDIR]";
    Args a = parse_args(argc, argv, "b:", false, 1, usage);
    orch::TypeRec t = read_registration(a.pos[0]);
    if (const std::string *b = a.last('b')) {
        if (b->empty() || (*b)[0] != '/')
            throw Failure("RT_basedir '" + *b + "' is not an absolute path");
        t.props["RT_basedir"] = Value::str(*b);
    }
    auto store = open_store();
    commit(*store, [&](Snapshot &, orch::Change &c) {
        c.ops.push_back(orch::PutType{t});
        return true;
    });
}

// ---- validation by the type's own program ----

constexpr int kDefaultValidateTimeout = 300;

// Runs the VALIDATE method of type T for resource RES of GROUP with OPTS
// (-c or -u and the -r/-x values, or the -g values) and refuses the change
// when it fails, after printing what the program wrote.  A type without a
// VALIDATE method, or whose program is not installed yet, is not asked.
void run_validate(const orch::TypeRec &t, const std::string &res, const std::string &group,
                  const std::vector<std::string> &opts, int timeout) {
    auto m = t.props.find("VALIDATE");
    if (m == t.props.end() || m->second.text.empty())
        return;
    std::string basedir = prop(t.props, "RT_basedir", Value::str("")).text;
    std::string path = basedir + "/" + m->second.text;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        fprintf(stderr, "orchadm: note: VALIDATE program %s of type %s is not installed; not run\n",
                path.c_str(), t.name.c_str());
        return;
    }
    std::vector<std::string> argv = {path, "-R", res, "-T", t.name, "-G", group};
    argv.insert(argv.end(), opts.begin(), opts.end());
    ProgramResult r = run_program(argv, timeout);
    if (!r.ran)
        throw Failure("cannot run VALIDATE program " + path + ": " + r.why);
    if (r.status == 0 && !r.timed_out)
        return;
    if (!r.output.empty()) {
        fputs(r.output.c_str(), stderr);
        if (r.output.back() != '\n')
            fputc('\n', stderr);
    }
    if (r.timed_out)
        throw Failure("VALIDATE of " + res + " (type " + t.name + ") did not finish within " +
                      std::to_string(timeout) + " s; nothing changed");
    throw Failure("VALIDATE of " + res + " (type " + t.name + ") refused the change (exit status " +
                  std::to_string(r.status) + "); nothing changed");
}

int validate_timeout(const orch::TypeRec &t, const orch::ResourceRec &r) {
    const model::SysProp *sp = model::find_sysprop("VALIDATE_TIMEOUT");
    ParamDecl d;
    Value v;
    if (sp && model::sysprop_decl(t, *sp, &d) && model::effective_value(r.props, d, &v) &&
        v.num > 0)
        return v.num;
    return kDefaultValidateTimeout;
}

// -c with every value the new resource has; -u with the values given.
void validate_resource(const orch::TypeRec &t, const orch::ResourceRec &r,
                       const std::vector<Assign> &sys, const std::vector<Assign> &ext,
                       bool create) {
    std::vector<std::string> opts = {create ? "-c" : "-u"};
    auto add = [&](const char *opt, const std::string &name, const Value &v) {
        opts.push_back(opt);
        opts.push_back(name + "=" + model::format_value(v));
    };
    if (create) {
        for (const auto &[name, v] : r.props) {
            const model::SysProp *sp = model::find_sysprop(name);
            if (sp && (sp->presence == model::Presence::Always ||
                       sp->presence == model::Presence::Declared))
                add("-r", name, v);
        }
        for (const auto &[name, v] : r.ext)
            add("-x", name, v);
    } else {
        for (const Assign &x : sys) {
            auto it = r.props.find(x.name);
            if (it != r.props.end())
                add("-r", it->first, it->second);
        }
        for (const Assign &x : ext) {
            auto it = r.ext.find(x.name);
            if (it != r.ext.end())
                add("-x", it->first, it->second);
        }
    }
    run_validate(t, r.name, r.group, opts, validate_timeout(t, r));
}

// ---- groups ----

void set_group_props(const std::vector<Assign> &as, orch::PropMap *props) {
    std::set<std::string, orch::CaseLess> seen;
    for (const Assign &x : as) {
        const model::GroupProp *gp = model::find_group_prop(x.name);
        if (!gp)
            throw Failure("unknown resource group property " + x.name);
        if (!gp->settable)
            throw Failure(std::string(gp->name) + " cannot be set" +
                          (std::string_view(gp->name) == "Resource_list"
                               ? ": it lists the group's resources"
                               : ""));
        if (!seen.insert(gp->name).second)
            throw Failure(std::string(gp->name) + " is given twice");
        Value v;
        std::string why;
        if (!model::parse_value(model::group_decl(*gp), x.text, &v, &why))
            throw Failure(std::string(gp->name) + ": " + why);
        (*props)[gp->name] = std::move(v);
    }
}

bool installed_on(const orch::TypeRec &t, const std::string &node) {
    const Value inst = prop(t.props, "Installed_nodes", Value::list({model::kAllNodes}));
    for (const auto &n : inst.items)
        if (n == model::kAllNodes || orch::iequals(n, node))
            return true;
    return false;
}

// Checks a group's properties together, and against its resources' types.
// Node names in the Nodelist take the case the cluster knows them by.
void check_group(Snapshot &s, orch::GroupRec *g) {
    Value &nodelist = g->props["Nodelist"];
    if (nodelist.items.empty())
        throw Failure("the Nodelist of " + g->name + " is empty");
    std::set<std::string, orch::CaseLess> seen;
    for (std::string &n : nodelist.items) {
        orch::NodeRec rec;
        if (!node_exists(s, n, &rec))
            throw Failure("Nodelist: no such node " + n);
        if (!seen.insert(n).second)
            throw Failure("Nodelist: node " + n + " is named twice");
        n = rec.name;
    }
    int32_t max = g->props["Maximum_primaries"].num, desired = g->props["Desired_primaries"].num;
    if (desired > max)
        throw Failure("Desired_primaries (" + std::to_string(desired) +
                      ") is above Maximum_primaries (" + std::to_string(max) + ")");
    if ((size_t)max > nodelist.items.size())
        throw Failure("Maximum_primaries (" + std::to_string(max) +
                      ") is above the number of nodes in the Nodelist (" +
                      std::to_string(nodelist.items.size()) + ")");
    bool failover = g->props["RG_mode"].text == "Failover";
    if (failover && max != 1)
        throw Failure("a Failover group has Maximum_primaries 1");
    for (const std::string &rname : g->resources) {
        orch::ResourceRec r = get_resource(s, rname);
        orch::TypeRec t = get_type(s, r.type);
        if (!failover && prop(t.props, "Failover", Value::boolean(false)).num)
            throw Failure("resource " + rname + " of failover type " + t.name +
                          " cannot be in a Scalable group");
        for (const std::string &n : nodelist.items)
            if (!installed_on(t, n))
                throw Failure("type " + t.name + " of resource " + rname +
                              " is not installed on node " + n);
    }
}

void cmd_group_create(int argc, char **argv) {
    const char *usage = "orchadm group create GROUP [-p NAME=VALUE]...";
    Args a = parse_args(argc, argv, "p:", false, 1, usage);
    std::string name = a.pos[0];
    check_name(name, "resource group");
    std::vector<Assign> as = assignments(a.all('p'), 'p', usage);
    std::string host = host_name();
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::GroupRec g;
        if (s.group(name, &g) == 0)
            throw Failure("resource group " + name + " exists");
        g = orch::GroupRec{};
        g.name = name;
        for (const model::GroupProp *gp = model::kGroupProps; gp->name; ++gp) {
            ParamDecl d = model::group_decl(*gp);
            if (gp->settable && d.has_default)
                g.props[gp->name] = d.default_value;
        }
        bool nodelist_given = false;
        for (const Assign &x : as)
            nodelist_given |= orch::iequals(x.name, "Nodelist");
        if (!nodelist_given) {
            orch::NodeRec n;
            if (!node_exists(s, host, &n))
                throw Failure("this host (" + host +
                              ") is no node of the cluster: give -p Nodelist=...");
            g.props["Nodelist"] = Value::list({n.name});
        }
        set_group_props(as, &g.props);
        check_group(s, &g);
        c.ops.push_back(orch::PutGroup{g, true});
        return true;
    });
}

void cmd_group_set(int argc, char **argv) {
    const char *usage = "orchadm group set GROUP -p NAME=VALUE...";
    Args a = parse_args(argc, argv, "p:", false, 1, usage);
    std::vector<Assign> as = assignments(a.all('p'), 'p', usage);
    if (as.empty())
        throw Usage(std::string("nothing to set; usage: ") + usage);
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::GroupRec g = get_group(s, a.pos[0]);
        for (const model::GroupProp *gp = model::kGroupProps; gp->name; ++gp) {
            ParamDecl d = model::group_decl(*gp);
            if (gp->settable && d.has_default && !g.props.count(gp->name))
                g.props[gp->name] = d.default_value;
        }
        set_group_props(as, &g.props);
        check_group(s, &g);
        std::vector<std::string> opts;
        for (const Assign &x : as) {
            auto it = g.props.find(x.name);
            opts.push_back("-g");
            opts.push_back(it->first + "=" + model::format_value(it->second));
        }
        for (const std::string &rname : g.resources) {
            orch::ResourceRec r = get_resource(s, rname);
            orch::TypeRec t = get_type(s, r.type);
            run_validate(t, r.name, g.name, opts, validate_timeout(t, r));
        }
        c.ops.push_back(orch::PutGroup{g, false});
        return true;
    });
}

void cmd_group_show(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 1, "orchadm group show GROUP [--json]");
    auto store = open_store();
    auto s = snapshot(*store);
    orch::GroupRec g = get_group(*s, a.pos[0]);
    ordered_json props = ordered_json::object();
    std::vector<std::pair<std::string, std::string>> lines;
    for (const model::GroupProp *gp = model::kGroupProps; gp->name; ++gp) {
        if (!gp->settable)
            continue;
        Value v;
        if (!model::effective_value(g.props, model::group_decl(*gp), &v))
            continue;
        props[gp->name] = to_json(v);
        lines.emplace_back(gp->name, model::format_value(v));
    }
    props["Resource_list"] = g.resources;
    lines.emplace_back("Resource_list", model::format_value(Value::list(g.resources)));
    ordered_json state = ordered_json::object();
    for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items) {
        orch::NodeRec rec;
        if (!node_exists(*s, n, &rec))
            continue;
        orch::StateRec st;
        check(s->group_state(g.name, rec.id, &st));
        state[rec.name] = name_of(st.set ? st.value : RMX_RG_OFFLINE, kRgStates);
    }
    if (a.json) {
        print_json({{"name", g.name}, {"properties", props}, {"state", state}});
        return;
    }
    printf("Resource group: %s\n", g.name.c_str());
    for (const auto &[k, v] : lines)
        printf("  %s: %s\n", k.c_str(), v.c_str());
    printf("State:\n");
    for (const auto &[n, st] : state.items())
        printf("  %s: %s\n", n.c_str(), st.get<std::string>().c_str());
}

// ---- resources ----

void check_tunable(const ParamDecl &d, bool create, bool enabled, const std::string &res) {
    switch (d.tunable) {
        case orch::Tunable::Never:
            throw Failure(d.name + " is not tunable");
        case orch::Tunable::AtCreation:
            if (!create)
                throw Failure(d.name + " can be set only when the resource is created");
            break;
        case orch::Tunable::WhenDisabled:
            if (!create && enabled)
                throw Failure(d.name + " can be changed only while " + res + " is disabled");
            break;
        case orch::Tunable::Anytime:
            break;
    }
}

// Lays the -p and -x values over R, checking each against its declaration.
// On a new resource every declared property gets its value or default
// written, so that later changes of the type's defaults leave it alone.
void set_resource_props(const orch::TypeRec &t, const std::vector<Assign> &sys,
                        const std::vector<Assign> &ext, bool create, orch::ResourceRec *r) {
    bool enabled = prop(r->props, "On_off_switch", Value::boolean(true)).num != 0;
    std::set<std::string, orch::CaseLess> seen;
    for (const Assign &x : sys) {
        const model::SysProp *sp = model::find_sysprop(x.name);
        if (!sp) {
            if (model::ext_decl(t, x.name))
                throw Failure(x.name + " is an extension property of type " + t.name +
                              ": give it with -x");
            throw Failure("unknown resource property " + x.name);
        }
        if (sp->presence == model::Presence::Derived || sp->presence == model::Presence::State)
            throw Failure(std::string(sp->name) + " cannot be set");
        ParamDecl d;
        if (!model::sysprop_decl(t, *sp, &d))
            throw Failure("type " + t.name + " does not declare " + sp->name);
        if (!seen.insert(d.name).second)
            throw Failure(d.name + " is given twice");
        check_tunable(d, create, enabled, r->name);
        Value v;
        std::string why;
        if (!model::parse_value(d, x.text, &v, &why))
            throw Failure(d.name + ": " + why);
        r->props[d.name] = std::move(v);
    }
    for (const Assign &x : ext) {
        const ParamDecl *d = model::ext_decl(t, x.name);
        if (!d) {
            if (model::find_sysprop(x.name))
                throw Failure(x.name + " is a system-defined property: give it with -p");
            throw Failure("type " + t.name + " has no extension property " + x.name);
        }
        if (!seen.insert(d->name).second)
            throw Failure(d->name + " is given twice");
        check_tunable(*d, create, enabled, r->name);
        Value v;
        std::string why;
        if (!model::parse_value(*d, x.text, &v, &why))
            throw Failure(d->name + ": " + why);
        r->ext[d->name] = std::move(v);
    }
    if (!create)
        return;
    for (const model::SysProp *sp = model::kSysProps; sp->name; ++sp) {
        ParamDecl d;
        if (!model::sysprop_decl(t, *sp, &d) || r->props.count(d.name))
            continue;
        if (!d.has_default)
            throw Failure(d.name + " must be given when a resource of type " + t.name +
                          " is created");
        r->props[d.name] = d.default_value;
    }
    for (const ParamDecl &d : t.params) {
        if (!d.extension || r->ext.count(d.name))
            continue;
        if (!d.has_default)
            throw Failure("extension property " + d.name +
                          " must be given when a resource of type " + t.name + " is created");
        r->ext[d.name] = d.default_value;
    }
}

// Dependencies and network resources name other, existing resources.
void check_references(Snapshot &s, const orch::ResourceRec &r) {
    for (const char *p :
         {"Resource_dependencies", "Resource_dependencies_weak", "Network_resources_used"}) {
        auto it = r.props.find(p);
        if (it == r.props.end())
            continue;
        std::set<std::string> seen;
        for (const std::string &n : it->second.items) {
            if (n == r.name)
                throw Failure(std::string(p) + ": " + r.name + " cannot name itself");
            if (!seen.insert(n).second)
                throw Failure(std::string(p) + ": " + n + " is named twice");
            if (!resource_exists(s, n))
                throw Failure(std::string(p) + ": no such resource " + n);
        }
    }
}

void cmd_resource_create(int argc, char **argv) {
    const char *usage =
        "orchadm resource create RES -g GROUP -t TYPE [-p NAME=VALUE]... [-x NAME=VALUE]...";
    Args a = parse_args(argc, argv, "g:t:p:x:", false, 1, usage);
    const std::string *group = a.last('g'), *type = a.last('t');
    if (!group || !type)
        throw Usage(std::string(group ? "-t TYPE" : "-g GROUP") + " is missing; usage: " + usage);
    std::string name = a.pos[0];
    check_name(name, "resource");
    std::vector<Assign> sys = assignments(a.all('p'), 'p', usage);
    std::vector<Assign> ext = assignments(a.all('x'), 'x', usage);
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        if (resource_exists(s, name))
            throw Failure("resource " + name + " exists");
        orch::GroupRec g = get_group(s, *group);
        orch::TypeRec t = get_type(s, *type);
        if (prop(t.props, "Single_instance", Value::boolean(false)).num) {
            std::vector<std::string> others;
            check(s.resources_of_type(t.name, &others));
            if (!others.empty())
                throw Failure("type " + t.name + " is single-instance and has resource " +
                              others[0]);
        }
        if (prop(t.props, "Failover", Value::boolean(false)).num &&
            prop(g.props, "RG_mode", Value::enumeration("Failover")).text == "Scalable")
            throw Failure("a resource of failover type " + t.name +
                          " cannot be in Scalable group " + g.name);
        for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items)
            if (!installed_on(t, n))
                throw Failure("type " + t.name + " is not installed on node " + n + " of group " +
                              g.name);
        orch::ResourceRec r;
        r.name = name;
        r.group = g.name;
        r.type = t.name;
        set_resource_props(t, sys, ext, true, &r);
        r.props["Type_version"] = Value::str(prop(t.props, "RT_version", Value::str("")).text);
        check_references(s, r);
        validate_resource(t, r, sys, ext, true);
        c.ops.push_back(orch::PutResource{r, true});
        return true;
    });
}

void cmd_resource_set(int argc, char **argv) {
    const char *usage = "orchadm resource set RES [-p NAME=VALUE]... [-x NAME=VALUE]...";
    Args a = parse_args(argc, argv, "p:x:", false, 1, usage);
    std::vector<Assign> sys = assignments(a.all('p'), 'p', usage);
    std::vector<Assign> ext = assignments(a.all('x'), 'x', usage);
    if (sys.empty() && ext.empty())
        throw Usage(std::string("nothing to set; usage: ") + usage);
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ResourceRec r = get_resource(s, a.pos[0]);
        orch::TypeRec t = get_type(s, r.type);
        orch::GroupRec g = get_group(s, r.group);
        set_resource_props(t, sys, ext, false, &r);
        check_references(s, r);
        validate_resource(t, r, sys, ext, false);
        c.ops.push_back(orch::PutResource{r, false});
        return true;
    });
}

void cmd_resource_show(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 1, "orchadm resource show RES [--json]");
    auto store = open_store();
    auto s = snapshot(*store);
    orch::ResourceRec r = get_resource(*s, a.pos[0]);
    orch::TypeRec t = get_type(*s, r.type);
    orch::GroupRec g = get_group(*s, r.group);
    std::string version = prop(r.props, "Type_version", Value::str("")).text;

    ordered_json props = ordered_json::object(), ext = ordered_json::object();
    std::vector<std::pair<std::string, std::string>> plines, xlines;
    for (const model::SysProp *sp = model::kSysProps; sp->name; ++sp) {
        ParamDecl d;
        Value v;
        if (!model::sysprop_decl(t, *sp, &d) || !model::effective_value(r.props, d, &v))
            continue;
        props[d.name] = to_json(v);
        plines.emplace_back(d.name, model::format_value(v));
    }
    for (const ParamDecl &d : t.params) {
        Value v;
        if (!d.extension || !model::effective_value(r.ext, d, &v))
            continue;
        ext[d.name] = to_json(v);
        xlines.emplace_back(d.name, model::format_value(v));
    }
    ordered_json nodes = ordered_json::array();
    for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items) {
        orch::NodeRec rec;
        if (!node_exists(*s, n, &rec))
            continue;
        orch::StateRec st;
        orch::StatusRec status;
        check(s->resource_state(r.name, rec.id, &st));
        check(s->resource_status(r.name, rec.id, &status));
        nodes.push_back(
            {{"node", rec.name},
             {"state", name_of(st.set ? st.value : RMX_RS_OFFLINE, kRsStates)},
             {"status", name_of(status.set ? status.status : RMX_STATUS_UNKNOWN, kStatuses)},
             {"status_msg", status.message}});
    }
    if (a.json) {
        print_json({{"name", r.name},
                    {"type", r.type},
                    {"type_version", version},
                    {"group", r.group},
                    {"properties", props},
                    {"extension_properties", ext},
                    {"nodes", nodes}});
        return;
    }
    printf("Resource: %s\n  Type: %s\n  Type_version: %s\n  Group: %s\n", r.name.c_str(),
           r.type.c_str(), version.c_str(), r.group.c_str());
    for (const auto &[k, v] : plines)
        printf("  %s: %s\n", k.c_str(), v.c_str());
    printf("Extension properties:\n");
    for (const auto &[k, v] : xlines)
        printf("  %s: %s\n", k.c_str(), v.c_str());
    printf("State:\n");
    for (const auto &n : nodes)
        printf("  %s: %s, status %s \"%s\"\n", n["node"].get<std::string>().c_str(),
               n["state"].get<std::string>().c_str(), n["status"].get<std::string>().c_str(),
               n["status_msg"].get<std::string>().c_str());
}

// ---- removal ----

void cmd_node_remove(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1, "orchadm node remove NODE");
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::NodeRec n;
        if (!node_exists(s, a.pos[0], &n))
            throw Failure("no such node " + quoted_name(a.pos[0]));
        std::vector<std::string> groups;
        check(s.groups(&groups));
        for (const std::string &gname : groups) {
            orch::GroupRec g = get_group(s, gname);
            for (const std::string &m : prop(g.props, "Nodelist", Value::list({})).items)
                if (orch::iequals(m, n.name))
                    throw Failure("node " + n.name + " is in the Nodelist of group " + gname);
        }
        orch::ClusterRec cl;
        check(s.cluster(&cl));
        if (orch::is_member(n, orch::heartbeat_timeout(cl), orch::now()))
            throw Failure("node " + n.name + " is in the cluster: stop its orchd first");
        c.ops.push_back(orch::RemoveNode{n.name});
        return true;
    });
}

// True when G is offline on every node and placed on none.
bool group_idle(Snapshot &s, const orch::GroupRec &g, std::string *where) {
    orch::PlacementRec p;
    check(s.placement(g.name, &p));
    std::vector<orch::NodeRec> nodes;
    check(s.nodes(&nodes));
    for (const auto &n : nodes) {
        orch::StateRec st;
        check(s.group_state(g.name, n.id, &st));
        if (st.set && st.value != RMX_RG_OFFLINE && st.value != RMX_RG_UNMANAGED) {
            *where = n.name;
            return false;
        }
    }
    if (!p.node.empty()) {
        *where = p.node;
        return false;
    }
    return true;
}

void cmd_group_delete(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1, "orchadm group delete GROUP");
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::GroupRec g = get_group(s, a.pos[0]);
        if (!g.resources.empty())
            throw Failure("group " + g.name + " still has resources (" + g.resources[0] +
                          (g.resources.size() > 1 ? ", ..." : "") + "): delete them first");
        std::string where;
        if (!group_idle(s, g, &where))
            throw Failure("group " + g.name + " is placed or not offline on " + where +
                          ": orchadm group offline " + g.name + " first");
        c.ops.push_back(orch::RemoveGroup{g.name});
        return true;
    });
}

void cmd_resource_delete(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1, "orchadm resource delete RES");
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ResourceRec r = get_resource(s, a.pos[0]);
        std::vector<orch::NodeRec> nodes;
        check(s.nodes(&nodes));
        for (const auto &n : nodes) {
            orch::StateRec st;
            check(s.resource_state(r.name, n.id, &st));
            if (st.set && st.value != RMX_RS_OFFLINE && st.value != RMX_RS_START_FAILED)
                throw Failure("resource " + r.name + " is " + name_of(st.value, kRsStates) +
                              " on " + n.name + ": disable it or take its group offline first");
        }
        std::vector<std::string> all;
        check(s.resources(&all));
        for (const std::string &other : all) {
            if (other == r.name)
                continue;
            orch::ResourceRec o = get_resource(s, other);
            for (const char *p : {"Resource_dependencies", "Resource_dependencies_weak",
                                  "Network_resources_used"}) {
                auto it = o.props.find(p);
                if (it == o.props.end())
                    continue;
                for (const std::string &n : it->second.items)
                    if (n == r.name)
                        throw Failure("resource " + other + " names " + r.name + " in its " + p);
            }
        }
        c.ops.push_back(orch::RemoveResource{r.name});
        return true;
    });
}

// ---- switches ----

void set_switch(int argc, char **argv, const char *verb, const char *name, bool on) {
    std::string usage = std::string("orchadm resource ") + verb + " RES";
    Args a = parse_args(argc, argv, "", false, 1, usage.c_str());
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ResourceRec r = get_resource(s, a.pos[0]);
        Value v = Value::boolean(on);
        if (prop(r.props, name, Value::boolean(true)) == v)
            return false;
        r.props[name] = v;
        c.ops.push_back(orch::PutResource{r, false});
        return true;
    });
}
void cmd_resource_enable(int argc, char **argv) {
    set_switch(argc, argv, "enable", "On_off_switch", true);
}
void cmd_resource_disable(int argc, char **argv) {
    set_switch(argc, argv, "disable", "On_off_switch", false);
}
void cmd_resource_monitor(int argc, char **argv) {
    set_switch(argc, argv, "monitor", "Monitored_switch", true);
}
void cmd_resource_unmonitor(int argc, char **argv) {
    set_switch(argc, argv, "unmonitor", "Monitored_switch", false);
}

// ---- requests to the resource group manager ----
//
// They go to this node's orchd over its control socket; orchd records the
// new placement in the store, where every node's orchd acts on it.  Then
// orchadm follows the group's state in the store until it has settled.

ManagerAnswer ask(const std::string &request) {
    ManagerAnswer a = ask_manager(request);
    if (!a.reached)
        throw Failure("no resource group manager (orchd) runs on this node: start orchd first");
    if (a.code != 0)
        throw Failure(a.text.empty() ? rmx_strerror(a.code) : a.text);
    return a;
}

struct Settled {
    bool done = false;
    std::string failure;  // when done without reaching what was asked
};

struct GroupNow {
    orch::PlacementRec placement;
    std::vector<std::pair<std::string, int32_t>> states;  // node, RMX_RG_*
    std::vector<std::string> start_failed;                // "res on node"
    int wait_limit = 60;
};

GroupNow read_group_now(Store &store, const std::string &group) {
    auto s = snapshot(store);
    orch::GroupRec g = get_group(*s, group);
    GroupNow now;
    check(s->placement(g.name, &now.placement));
    std::vector<orch::NodeRec> nodes;
    check(s->nodes(&nodes));
    int total = 0;
    for (const std::string &rname : g.resources) {
        orch::ResourceRec r = get_resource(*s, rname);
        orch::TypeRec t = get_type(*s, r.type);
        for (const char *tp :
             {"START_TIMEOUT", "STOP_TIMEOUT", "MONITOR_START_TIMEOUT", "MONITOR_STOP_TIMEOUT"}) {
            ParamDecl d;
            Value v;
            const model::SysProp *sp = model::find_sysprop(tp);
            total += sp && model::sysprop_decl(t, *sp, &d) && model::effective_value(r.props, d, &v)
                         ? v.num
                         : 300;
        }
        for (const auto &n : nodes) {
            orch::StateRec st;
            check(s->resource_state(rname, n.id, &st));
            if (st.set && st.value == RMX_RS_START_FAILED)
                now.start_failed.push_back(rname + " on " + n.name);
        }
    }
    now.wait_limit = 2 * total + 60;
    for (const auto &n : nodes) {
        orch::StateRec st;
        check(s->group_state(g.name, n.id, &st));
        now.states.emplace_back(n.name, st.set ? st.value : RMX_RG_OFFLINE);
    }
    return now;
}

std::string stop_failed_on(const GroupNow &g) {
    for (const auto &[n, st] : g.states)
        if (st == RMX_RG_ERROR_STOP_FAILED)
            return n;
    return "";
}

bool all_offline(const GroupNow &g) {
    for (const auto &[n, st] : g.states)
        if (st != RMX_RG_OFFLINE && st != RMX_RG_UNMANAGED)
            return false;
    return true;
}

int32_t state_on(const GroupNow &g, const std::string &node) {
    for (const auto &[n, st] : g.states)
        if (orch::iequals(n, node))
            return st;
    return RMX_RG_OFFLINE;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

enum class Want { Online, Offline, Restart };

// Follows GROUP until it is where WANT asks (ON: a node, or any).
void await_group(const std::string &group, Want want, const std::string &on) {
    auto store = open_store();
    GroupNow first = read_group_now(*store, group);
    int64_t start = orch::now();
    bool left_online = false;
    for (;;) {
        GroupNow g = read_group_now(*store, group);
        std::string sf = stop_failed_on(g);
        if (!sf.empty())
            throw Failure("group " + group + " is ERROR_STOP_FAILED on " + sf +
                          ": a stop method failed (orchadm resource clear when it is stopped)");
        const std::string &p = g.placement.node;
        bool online_there = !p.empty() && state_on(g, p) == RMX_RG_ONLINE;
        bool others_offline = true;
        for (const auto &[n, st] : g.states)
            if (!orch::iequals(n, p) && st != RMX_RG_OFFLINE && st != RMX_RG_UNMANAGED)
                others_offline = false;
        switch (want) {
            case Want::Online:
                if (online_there && others_offline) {
                    if (!on.empty() && !orch::iequals(on, p))
                        throw Failure("group " + group + " came online on " + p + ", not on " + on +
                                      (g.start_failed.empty()
                                           ? ""
                                           : ": START failed for " + joined(g.start_failed)));
                    return;
                }
                if (p.empty() && all_offline(g))
                    throw Failure("group " + group + " did not come online" +
                                  (g.start_failed.empty()
                                       ? ""
                                       : ": START failed for " + joined(g.start_failed)));
                break;
            case Want::Offline:
                if (all_offline(g))
                    return;
                break;
            case Want::Restart:
                if (!online_there)
                    left_online = true;
                if (online_there && others_offline &&
                    (left_online || (orch::now() - start >= 2 && state_on(g, p) == RMX_RG_ONLINE &&
                                     g.placement.restarts > first.placement.restarts)))
                    return;
                if (p.empty() && all_offline(g))
                    throw Failure("group " + group + " did not come back online" +
                                  (g.start_failed.empty()
                                       ? ""
                                       : ": START failed for " + joined(g.start_failed)));
                break;
        }
        if (orch::now() - start > g.wait_limit)
            throw Failure("group " + group + " has not settled after " +
                          std::to_string(g.wait_limit) + " s (orchadm status " + group + ")");
        usleep(100000);
    }
}

void cmd_group_online(int argc, char **argv) {
    Args a = parse_args(argc, argv, "n:", false, 1, "orchadm group online GROUP [-n NODE]");
    const std::string *node = a.last('n');
    {
        auto store = open_store();
        auto s = snapshot(*store);
        get_group(*s, a.pos[0]);
    }
    ask("ONLINE " + a.pos[0] + (node ? " " + *node : ""));
    await_group(a.pos[0], Want::Online, node ? *node : "");
}

void cmd_group_offline(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1, "orchadm group offline GROUP");
    ask("OFFLINE " + a.pos[0]);
    await_group(a.pos[0], Want::Offline, "");
}

void cmd_group_switch(int argc, char **argv) {
    const char *usage = "orchadm group switch GROUP -n NODE";
    Args a = parse_args(argc, argv, "n:", false, 1, usage);
    const std::string *node = a.last('n');
    if (!node)
        throw Usage(std::string("-n NODE is missing; usage: ") + usage);
    ask("SWITCH " + a.pos[0] + " " + *node);
    await_group(a.pos[0], Want::Online, *node);
}

void cmd_group_restart(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1, "orchadm group restart GROUP");
    ask("GROUP_RESTART " + a.pos[0]);
    await_group(a.pos[0], Want::Restart, "");
}

void cmd_resource_clear(int argc, char **argv) {
    Args a = parse_args(argc, argv, "n:", false, 1, "orchadm resource clear RES [-n NODE]");
    const std::string *node = a.last('n');
    std::string group;
    {
        auto store = open_store();
        auto s = snapshot(*store);
        group = get_resource(*s, a.pos[0]).group;
    }
    ask("CLEAR " + group + " " + a.pos[0] + " " + (node ? *node : "*"));
}

// ---- status ----

struct Colours {
    bool on = false;
    std::string paint(const std::string &text) const {
        if (!on)
            return text;
        const char *c = nullptr;
        if (text == "ONLINE")
            c = "32";
        else if (text.find("FAILED") != std::string::npos || text == "FAULTED")
            c = "31";
        else if (text.rfind("PENDING", 0) == 0 || text == "STARTING" || text == "STOPPING" ||
                 text == "DEGRADED" || text == "ONLINE_NOT_MONITORED")
            c = "33";
        else if (text == "OFFLINE" || text == "UNKNOWN")
            c = "2";
        return c ? std::string("\033[") + c + "m" + text + "\033[0m" : text;
    }
};

ordered_json status_json(Store &store, const std::string *only) {
    auto s = snapshot(store);
    orch::ClusterRec cl;
    check(s->cluster(&cl));
    int32_t timeout = orch::heartbeat_timeout(cl);
    int64_t now = orch::now();
    std::vector<orch::NodeRec> nodes;
    check(s->nodes(&nodes));
    ordered_json jn = ordered_json::array();
    for (const auto &n : nodes)
        jn.push_back({{"name", n.name}, {"in_cluster", orch::is_member(n, timeout, now)}});
    std::vector<std::string> groups;
    if (only)
        groups.push_back(get_group(*s, *only).name);
    else
        check(s->groups(&groups));
    ordered_json jg = ordered_json::array();
    for (const std::string &gname : groups) {
        orch::GroupRec g = get_group(*s, gname);
        orch::PlacementRec p;
        check(s->placement(g.name, &p));
        std::vector<orch::NodeRec> list;
        for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items) {
            orch::NodeRec rec;
            if (node_exists(*s, n, &rec))
                list.push_back(rec);
        }
        ordered_json gn = ordered_json::array();
        for (const auto &n : list) {
            orch::StateRec st;
            check(s->group_state(g.name, n.id, &st));
            gn.push_back({{"node", n.name},
                          {"state", name_of(st.set ? st.value : RMX_RG_OFFLINE, kRgStates)},
                          {"in_cluster", orch::is_member(n, timeout, now)}});
        }
        ordered_json jr = ordered_json::array();
        for (const std::string &rname : g.resources) {
            orch::ResourceRec r = get_resource(*s, rname);
            ordered_json rn = ordered_json::array();
            for (const auto &n : list) {
                orch::StateRec st;
                orch::StatusRec status;
                check(s->resource_state(r.name, n.id, &st));
                check(s->resource_status(r.name, n.id, &status));
                rn.push_back({{"node", n.name},
                              {"state", name_of(st.set ? st.value : RMX_RS_OFFLINE, kRsStates)},
                              {"status",
                               name_of(status.set ? status.status : RMX_STATUS_UNKNOWN, kStatuses)},
                              {"status_msg", status.message}});
            }
            jr.push_back(
                {{"name", r.name},
                 {"type", r.type},
                 {"enabled", prop(r.props, "On_off_switch", Value::boolean(true)).num != 0},
                 {"monitored", prop(r.props, "Monitored_switch", Value::boolean(true)).num != 0},
                 {"nodes", rn}});
        }
        jg.push_back({{"name", g.name},
                      {"placed_on", p.node.empty() ? ordered_json(nullptr) : ordered_json(p.node)},
                      {"nodes", gn},
                      {"resources", jr}});
    }
    return {{"nodes", jn}, {"groups", jg}};
}

std::string status_text(const ordered_json &j, const Colours &c) {
    std::string out;
    char line[1024];
    for (const auto &g : j["groups"]) {
        std::string placed = g["placed_on"].is_null() ? "none" : g["placed_on"].get<std::string>();
        snprintf(line, sizeof line, "Group %s (placed on %s)\n",
                 g["name"].get<std::string>().c_str(), placed.c_str());
        out += line;
        for (const auto &n : g["nodes"]) {
            std::string st = n["state"];
            snprintf(line, sizeof line, "  %-20s %s%s\n", n["node"].get<std::string>().c_str(),
                     c.paint(st).c_str(), n["in_cluster"] ? "" : "  (not in cluster)");
            out += line;
        }
        for (const auto &r : g["resources"]) {
            snprintf(line, sizeof line, "  Resource %s (%s)%s%s\n",
                     r["name"].get<std::string>().c_str(), r["type"].get<std::string>().c_str(),
                     r["enabled"] ? "" : " disabled", r["monitored"] ? "" : " unmonitored");
            out += line;
            for (const auto &n : r["nodes"]) {
                std::string st = n["state"], status = n["status"];
                std::string msg = n["status_msg"];
                snprintf(line, sizeof line, "    %-18s %s  status %s%s%s%s\n",
                         n["node"].get<std::string>().c_str(), c.paint(st).c_str(),
                         c.paint(status).c_str(), msg.empty() ? "" : " \"", msg.c_str(),
                         msg.empty() ? "" : "\"");
                out += line;
            }
        }
    }
    if (j["groups"].empty())
        out += "No resource groups.\n";
    return out;
}

void cmd_status(int argc, char **argv) {
    const char *usage = "orchadm status [GROUP] [--json] [--watch]";
    // --watch is this command's own flag: taken out before the parse.
    bool watch = false;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string_view(argv[i]) == "--watch")
            watch = true;
        else
            rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);
    int n = (int)rest.size() - 1;
    Args a;
    try {
        a = parse_args(n, rest.data(), "", true, 1, usage);
    } catch (const Usage &) {
        a = parse_args(n, rest.data(), "", true, 0, usage);
    }
    const std::string *only = a.pos.empty() ? nullptr : &a.pos[0];
    if (watch && a.json)
        throw Usage(std::string("--watch shows a live view; it does not take --json; usage: ") +
                    usage);
    auto store = open_store();
    Colours c;
    const char *term = getenv("TERM");
    c.on = isatty(1) && !getenv("NO_COLOR") && term && std::string_view(term) != "dumb";
    if (a.json) {
        print_json(status_json(*store, only));
        return;
    }
    if (!watch) {
        fputs(status_text(status_json(*store, only), c).c_str(), stdout);
        return;
    }
    for (;;) {
        std::string text = status_text(status_json(*store, only), c);
        fputs("\033[H\033[2J", stdout);
        fputs(text.c_str(), stdout);
        fflush(stdout);
        sleep(1);
    }
}

// ---- debug level ----

void cmd_loglevel(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 2, "orchadm loglevel TYPE N");
    const std::string &type = a.pos[0], &level = a.pos[1];
    check_name(type, "resource type");
    char *end = nullptr;
    errno = 0;
    long n = strtol(level.c_str(), &end, 10);
    if (level.empty() || *end || errno || n < 0 || n > INT_MAX)
        throw Failure("debug level '" + level + "' is not a non-negative integer");
    char path[1024];
    std::string rel = "/var/cluster/orch/rt/" + type + "/loglevel";
    if (orch_path(path, sizeof path, rel.c_str()) != 0)
        throw Failure("the loglevel path is too long");
    fs::path p = path;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec)
        throw Failure("cannot create " + p.parent_path().string() + ": " + ec.message());
    // Written aside and renamed, so that a program reading it never sees
    // an empty file.
    fs::path tmp = p;
    tmp += ".new";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << n << "\n";
        f.close();
        if (!f)
            throw Failure("cannot write " + tmp.string());
    }
    fs::rename(tmp, p, ec);
    if (ec)
        throw Failure("cannot write " + p.string() + ": " + ec.message());
}

// ---- dispatch ----

struct Command {
    const char *noun;
    const char *verb;  // null: the noun is the whole command
    void (*run)(int, char **);
};

const Command kCommands[] = {
    {"init", nullptr, cmd_init},
    {"node", "add", cmd_node_add},
    {"node", "list", cmd_node_list},
    {"type", "register", cmd_type_register},
    {"group", "create", cmd_group_create},
    {"group", "set", cmd_group_set},
    {"group", "show", cmd_group_show},
    {"resource", "create", cmd_resource_create},
    {"resource", "set", cmd_resource_set},
    {"resource", "show", cmd_resource_show},
    {"loglevel", nullptr, cmd_loglevel},
    {"node", "remove", cmd_node_remove},
    {"group", "delete", cmd_group_delete},
    {"group", "online", cmd_group_online},
    {"group", "offline", cmd_group_offline},
    {"group", "switch", cmd_group_switch},
    {"group", "restart", cmd_group_restart},
    {"resource", "delete", cmd_resource_delete},
    {"resource", "enable", cmd_resource_enable},
    {"resource", "disable", cmd_resource_disable},
    {"resource", "monitor", cmd_resource_monitor},
    {"resource", "unmonitor", cmd_resource_unmonitor},
    {"resource", "clear", cmd_resource_clear},
    {"status", nullptr, cmd_status},
};

int run(int argc, char **argv) {
    if (argc < 2)
        throw Usage("no command given (orchadm help lists them)");
    std::string noun = argv[1];
    if (noun == "help" || noun == "--help" || noun == "-h") {
        fputs(kUsage, stdout);
        return 0;
    }
    bool known_noun = false;
    for (const Command &c : kCommands) {
        if (noun != c.noun)
            continue;
        known_noun = true;
        if (!c.verb) {
            c.run(argc - 1, argv + 1);
            return 0;
        }
        if (argc >= 3 && std::string(argv[2]) == c.verb) {
            c.run(argc - 2, argv + 2);
            return 0;
        }
    }
    if (!known_noun)
        throw Usage("unknown command " + noun + " (orchadm help lists them)");
    std::string verbs;
    for (const Command &c : kCommands)
        if (noun == c.noun)
            verbs += std::string(verbs.empty() ? "" : ", ") + c.verb;
    throw Usage(
        noun +
        (argc < 3 ? " needs a subcommand: " : " " + std::string(argv[2]) + ": unknown; use ") +
        verbs);
}

}  // namespace
}  // namespace orchadm

int main(int argc, char **argv) {
    try {
        return orchadm::run(argc, argv);
    } catch (const orchadm::Usage &e) {
        fprintf(stderr, "orchadm: %s\n", e.what());
        return 2;
    } catch (const orchadm::Failure &e) {
        fprintf(stderr, "orchadm: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "orchadm: %s\n", e.what());
        return 1;
    }
}
