// orchadm resource: resources, their properties and switches.
#include <stdio.h>

#include <set>

#include "names.h"
#include "orch_settings.h"
#include "orchadm.h"
#include "rmx.h"

namespace orchadm {

namespace {

// -c with every value the new resource has; -u with the values given.
void validate_resource(const orch::TypeRec &t, const orch::ResourceRec &r,
                       const std::vector<Assign> &sys, const std::vector<Assign> &ext,
                       bool create) {
    // The options are built from R, not from the command line, so set_resource_props must have
    // laid the new values over R before this is called. Both callers add their change only after
    // this returns, so an exception from run_validate leaves nothing to be stored.
    std::vector<std::string> opts = {create ? "-c" : "-u"};
    auto add = [&](const char *opt, const std::string &name, const Value &v) {
        opts.push_back(opt);
        opts.push_back(name + "=" + model::format_value(v));
    };
    if (create) {
        for (const auto &[name, v] : r.props) {
            // Only properties whose presence is Always or Declared are passed on; a name the model
            // does not know, or one with another presence, is left out without an error.
            const model::SysProp *sp = model::find_sysprop(name);
            if (sp && (sp->presence == model::Presence::Always ||
                       sp->presence == model::Presence::Declared))
                add("-r", name, v);
        }
        for (const auto &[name, v] : r.ext)
            add("-x", name, v);
    } else {
        // Only the names come from the command. The value is looked up in R, so the method is
        // handed the parsed value in format_value's form under the stored spelling, not the text
        // as typed.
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

// Returns quietly when D may be set now and throws otherwise. ENABLED matters only to a
// when_disabled property of an existing resource: at creation such a property is accepted although
// the new resource starts enabled. Never refuses in both cases, which is why read_decl demands a
// default for it.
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
    // Read once, before a value is laid over R, so that nothing given in the same command can
    // change the answer. A record without the switch counts as enabled.
    bool enabled = prop(r->props, "On_off_switch", Value::boolean(true)).num != 0;
    // One set serves both loops and compares names with CaseLess, so a property repeated in
    // another spelling of the same name is caught as well.
    std::set<std::string, orch::CaseLess> seen;
    for (const Assign &x : sys) {
        const model::SysProp *sp = model::find_sysprop(x.name);
        // Before a name is called unknown it is looked up among the type's extension properties,
        // so that a mere mix-up of -p and -x gets a message naming the right option. The -x loop
        // does the same the other way round.
        if (!sp) {
            if (model::ext_decl(t, x.name))
                throw Failure(x.name + " is an extension property of type " + t.name +
                              ": give it with -x");
            throw Failure("unknown resource property " + x.name);
        }
        if (sp->presence == model::Presence::Derived || sp->presence == model::Presence::State)
            throw Failure(std::string(sp->name) + " cannot be set");
        ParamDecl d;
        // The model table says which properties exist; sysprop_decl says whether this type has the
        // property, and fills D with the declaration that the checks below go by.
        if (!model::sysprop_decl(t, *sp, &d))
            throw Failure("type " + t.name + " does not declare " + sp->name);
        if (!seen.insert(d.name).second)
            throw Failure(d.name + " is given twice");
        check_tunable(d, create, enabled, r->name);
        Value v;
        std::string why;
        if (!model::parse_value(d, x.text, &v, &why))
            throw Failure(d.name + ": " + why);
        // The value is stored under the declared name, not the typed one, so validate_resource and
        // later readers find one spelling.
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
    // A change stops here: properties not named in the command keep what is stored, or stay
    // absent. Only a new resource is filled up with defaults.
    if (!create)
        return;
    // The walk goes over the model's table, not over T, and skips what the type does not have and
    // what the command has already set. A property left without a value or a default ends the
    // creation.
    for (const model::SysProp *sp = model::kSysProps; sp->name; ++sp) {
        ParamDecl d;
        if (!model::sysprop_decl(t, *sp, &d) || r->props.count(d.name))
            continue;
        if (!d.has_default)
            throw Failure(d.name + " must be given when a resource of type " + t.name +
                          " is created");
        r->props[d.name] = d.default_value;
    }
    // T.params mixes both sorts of declaration; the system-defined ones were dealt with in the
    // loop above, so only those flagged as extension count here.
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
    // R is checked as a whole, after the new values are laid over it, so on a change the
    // references stored earlier are tested again too. A list that R does not have is skipped.
    for (const char *p :
         {"Resource_dependencies", "Resource_dependencies_weak", "Network_resources_used"}) {
        auto it = r.props.find(p);
        if (it == r.props.end())
            continue;
        // The set starts afresh for each property, so a resource may stand in two of the lists but
        // not twice in one.
        std::set<std::string> seen;
        for (const std::string &n : it->second.items) {
            // This comes before the existence test because a resource being created is not in the
            // snapshot yet and would be reported as missing instead.
            if (n == r.name)
                throw Failure(std::string(p) + ": " + r.name + " cannot name itself");
            if (!seen.insert(n).second)
                throw Failure(std::string(p) + ": " + n + " is named twice");
            if (!resource_exists(s, n))
                throw Failure(std::string(p) + ": no such resource " + n);
        }
    }
}

// The fault monitor of a resource and the action program that reports to
// it meet at a socket named from the group and the resource joined by '_'
// ("%s/.%s_%s.sock" below the node's /tmp), so group a_b with resource c
// and group a with resource b_c would meet at one socket, and each monitor
// would take the other's reports.  Checked against the snapshot the
// creation is applied at, so that two racing creations cannot both pass.
void check_socket_name(Snapshot &s, const std::string &group, const std::string &res) {
    // Within one group two joined names can be equal only if the resource names are, and
    // cmd_resource_create has already refused an existing name. A clash found here is therefore
    // with a resource of another group.
    std::string key = group + "_" + res;
    std::vector<std::string> all;
    check(s.resources(&all));
    // Each resource has to be read, since the list gives names alone and the group is needed to
    // build the other key.
    for (const std::string &other : all) {
        orch::ResourceRec o = get_resource(s, other);
        if (o.group + "_" + o.name == key)
            throw Failure("resource " + res + " of group " + group +
                          " cannot be created: its fault monitor socket " + orch_root() + "/tmp/." +
                          key + ".sock would be that of resource " + o.name + " of group " +
                          o.group);
    }
}

}  // namespace

// The command line is checked before the store is opened, and all that depends on stored records
// is done inside the function given to commit, against the snapshot it is handed. That function
// builds its records afresh and leaves SYS and EXT alone.
void cmd_resource_create(int argc, char **argv) {
    const char *usage =
        "orchadm resource create RES -g GROUP -t TYPE [-p NAME=VALUE]... [-x NAME=VALUE]...\n"
        "Creates resource RES of type TYPE in GROUP, enabled and monitored, once\n"
        "the type's VALIDATE method has accepted it.\n"
        "  -g GROUP       its resource group\n"
        "  -t TYPE        its resource type, registered\n"
        "  -p NAME=VALUE  a system-defined property (the type's page lists them)\n"
        "  -x NAME=VALUE  an extension property of the type\n"
        "A property that the type declares without a default must be given.\n";
    Args a = parse_args(argc, argv, "g:t:p:x:", false, 1, usage);
    const std::string *group = a.last('g'), *type = a.last('t');
    // With both options missing, -g is the one named; -t is named only when a group was given.
    if (!group || !type)
        throw Usage(std::string(group ? "-t TYPE" : "-g GROUP") +
                    " is missing; usage: " + synopsis(usage));
    std::string name = a.pos[0];
    check_name(name, "resource");
    std::vector<Assign> sys = assignments(a.all('p'), 'p', usage);
    std::vector<Assign> ext = assignments(a.all('x'), 'x', usage);
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        // The lookup takes no group, so a resource name must be unique across all groups, not just
        // within its own.
        if (resource_exists(s, name))
            throw Failure("resource " + name + " exists");
        orch::GroupRec g = get_group(s, *group);
        orch::TypeRec t = get_type(s, *type);
        // From here on the names in the records G and T are used, not those typed.
        check_socket_name(s, g.name, name);
        // An absent Single_instance counts as false. Otherwise one resource of the type, in
        // whatever group, is enough to refuse another.
        if (prop(t.props, "Single_instance", Value::boolean(false)).num) {
            std::vector<std::string> others;
            check(s.resources_of_type(t.name, &others));
            if (!others.empty())
                throw Failure("type " + t.name + " is single-instance and has resource " +
                              others[0]);
        }
        // Defaults decide when a property is absent: a type without Failover is not a failover
        // type, and a group without RG_mode is taken as Failover. Only an explicit pairing of the
        // two is refused.
        if (prop(t.props, "Failover", Value::boolean(false)).num &&
            prop(g.props, "RG_mode", Value::enumeration("Failover")).text == "Scalable")
            throw Failure("a resource of failover type " + t.name +
                          " cannot be in Scalable group " + g.name);
        // The type must be installed on each node of the group's Nodelist, so a single node
        // without it refuses the creation. An empty or absent Nodelist passes.
        for (const std::string &n : prop(g.props, "Nodelist", Value::list({})).items)
            if (!installed_on(t, n))
                throw Failure("type " + t.name + " is not installed on node " + n + " of group " +
                              g.name);
        orch::ResourceRec r;
        r.name = name;
        r.group = g.name;
        r.type = t.name;
        set_resource_props(t, sys, ext, true, &r);
        // Set after set_resource_props, so the type's present version stands whatever was laid
        // there before. cmd_resource_set does not write it again.
        r.props["Type_version"] = Value::str(prop(t.props, "RT_version", Value::str("")).text);
        check_references(s, r);
        // The type's program runs last, when the record is complete and has passed the checks made
        // here, and before the change is queued.
        validate_resource(t, r, sys, ext, true);
        // The flag is true for a new resource; cmd_resource_set and set_switch pass false when
        // they write an existing one back.
        c.ops.push_back(orch::PutResource{r, true});
        return true;
    });
}

void cmd_resource_set(int argc, char **argv) {
    const char *usage =
        "orchadm resource set RES [-p NAME=VALUE]... [-x NAME=VALUE]...\n"
        "Changes properties of RES, once its type's VALIDATE method has accepted\n"
        "them; each must be tunable then (anytime, or when_disabled while RES\n"
        "is disabled).\n"
        "  -p NAME=VALUE  a system-defined property\n"
        "  -x NAME=VALUE  an extension property\n";
    Args a = parse_args(argc, argv, "p:x:", false, 1, usage);
    std::vector<Assign> sys = assignments(a.all('p'), 'p', usage);
    std::vector<Assign> ext = assignments(a.all('x'), 'x', usage);
    // Without this test an empty command would run the VALIDATE method and write the record back
    // unchanged.
    if (sys.empty() && ext.empty())
        throw Usage(std::string("nothing to set; usage: ") + synopsis(usage));
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        // R starts as the stored record, and the type is found through it. Values are laid over
        // that copy, so properties not named are written back as they were.
        orch::ResourceRec r = get_resource(s, a.pos[0]);
        orch::TypeRec t = get_type(s, r.type);
        orch::GroupRec g = get_group(s, r.group);
        set_resource_props(t, sys, ext, false, &r);
        // The references are tested before the program is run, as at creation, so it is not
        // started for a record that would be refused anyway.
        check_references(s, r);
        validate_resource(t, r, sys, ext, false);
        c.ops.push_back(orch::PutResource{r, false});
        return true;
    });
}

void cmd_resource_show(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 1,
                        "orchadm resource show RES [--json]\n"
                        "Shows RES's properties and its state and status on each node of\n"
                        "its group's Nodelist.\n"
                        "  --json  as one JSON object\n");
    auto store = open_store();
    // One snapshot serves all the reads below, so the resource, its type, its group and its states
    // belong together. Nothing is written, hence no commit.
    auto s = snapshot(*store);
    orch::ResourceRec r = get_resource(*s, a.pos[0]);
    orch::TypeRec t = get_type(*s, r.type);
    orch::GroupRec g = get_group(*s, r.group);
    std::string version = prop(r.props, "Type_version", Value::str("")).text;

    // Each property is collected twice, as JSON and as formatted text, so that both forms of
    // output show the same set in the same order.
    ordered_json props = ordered_json::object(), ext = ordered_json::object();
    std::vector<std::pair<std::string, std::string>> plines, xlines;
    // A property is left out when the type does not have it or effective_value finds no value for
    // it.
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
        // A name in the Nodelist with no node record is passed over: states and statuses are
        // looked up by the id in that record.
        if (!node_exists(*s, n, &rec))
            continue;
        orch::StateRec st;
        orch::StatusRec status;
        check(s->resource_state(r.name, rec.id, &st));
        check(s->resource_status(r.name, rec.id, &status));
        // A state never recorded is shown as offline and a status never recorded as unknown, so a
        // resource that has not run yet still gets a line for each node.
        nodes.push_back(
            {{"node", rec.name},
             {"state", orch::rs_state_name(st.set ? st.value : RMX_RS_OFFLINE)},
             {"status", orch::status_name(status.set ? status.status : RMX_STATUS_UNKNOWN)},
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
    // The text form reads the node entries back from the JSON array, so renaming a key above means
    // renaming it here too.
    for (const auto &n : nodes)
        printf("  %s: %s, status %s \"%s\"\n", n["node"].get<std::string>().c_str(),
               n["state"].get<std::string>().c_str(), n["status"].get<std::string>().c_str(),
               n["status_msg"].get<std::string>().c_str());
}

void cmd_resource_delete(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 1,
                        "orchadm resource delete RES\n"
                        "Deletes RES; refused while it is neither offline nor\n"
                        "START_FAILED on a node, or another resource names it.\n");
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ResourceRec r = get_resource(s, a.pos[0]);
        std::vector<orch::NodeRec> nodes;
        // Every node in the store is asked, not only those in the group's Nodelist, so a state
        // left on a node outside it still counts.
        check(s.nodes(&nodes));
        for (const auto &n : nodes) {
            orch::StateRec st;
            check(s.resource_state(r.name, n.id, &st));
            // A state never recorded passes like OFFLINE. STOP_FAILED is not among the exceptions,
            // so such a resource has to be cleared first.
            if (st.set && st.value != RMX_RS_OFFLINE && st.value != RMX_RS_START_FAILED)
                throw Failure("resource " + r.name + " is " + orch::rs_state_name(st.value) +
                              " on " + n.name + ": disable it or take its group offline first");
        }
        std::vector<std::string> all;
        check(s.resources(&all));
        for (const std::string &other : all) {
            if (other == r.name)
                continue;
            orch::ResourceRec o = get_resource(s, other);
            // These are the three properties that check_references tests when they are set; the
            // two lists must stay in step, or a deletion could leave a name that points at
            // nothing.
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
        // Reached only when neither loop has thrown. Both looked at the snapshot that commit
        // handed over, not at one read earlier.
        c.ops.push_back(orch::RemoveResource{r.name});
        return true;
    });
}

namespace {

// ---- switches ----

void set_switch(int argc, char **argv, const char *verb, const char *name, bool on,
                const char *what) {
    // For enable this yields "Sets RES's On_off_switch on: where its group is online, it is
    // started." The string is a local because parse_args is given a pointer into it.
    std::string usage = std::string("orchadm resource ") + verb + " RES\nSets RES's " + name +
                        (on ? " on" : " off") + ": " + what + ".\n";
    Args a = parse_args(argc, argv, "", false, 1, usage.c_str());
    auto store = open_store();
    commit(*store, [&](Snapshot &s, orch::Change &c) {
        orch::ResourceRec r = get_resource(s, a.pos[0]);
        Value v = Value::boolean(on);
        // A switch already in the wanted position returns false with no operation queued. An
        // absent switch counts as on, so enabling such a resource changes nothing, while disabling
        // it writes the value.
        if (prop(r.props, name, Value::boolean(true)) == v)
            return false;
        // The rest of the record goes back as read. Neither check_tunable nor the VALIDATE method
        // is consulted for a switch.
        r.props[name] = v;
        c.ops.push_back(orch::PutResource{r, false});
        return true;
    });
}

}  // namespace

// On_off_switch is also what set_resource_props reads to decide whether a when_disabled property
// may be changed.
void cmd_resource_enable(int argc, char **argv) {
    set_switch(argc, argv, "enable", "On_off_switch", true,
               "where its group is online, it is started");
}
void cmd_resource_disable(int argc, char **argv) {
    set_switch(argc, argv, "disable", "On_off_switch", false,
               "where its group is online, it is stopped");
}
// Monitored_switch is stored apart from On_off_switch, so disabling a resource and enabling it
// again leaves the choice about monitoring as it was.
void cmd_resource_monitor(int argc, char **argv) {
    set_switch(argc, argv, "monitor", "Monitored_switch", true,
               "where it runs, its fault monitor is started");
}
void cmd_resource_unmonitor(int argc, char **argv) {
    set_switch(argc, argv, "unmonitor", "Monitored_switch", false,
               "where it runs, its fault monitor is stopped");
}

// Unlike the other commands that change something, this one queues no change itself: it looks up
// the group, which the request has to carry, and leaves the rest to orchd.
void cmd_resource_clear(int argc, char **argv) {
    Args a = parse_args(argc, argv, "n:", false, 1,
                        "orchadm resource clear RES [-n NODE]\n"
                        "Clears RES's STOP_FAILED or START_FAILED, through this node's\n"
                        "orchd: it becomes OFFLINE; a group left with no failed stop\n"
                        "leaves ERROR_STOP_FAILED.\n"
                        "  -n NODE  on NODE only (default: on every node)\n");
    const std::string *node = a.last('n');
    std::string group;
    {
        // The block ends the life of the store and the snapshot before orchd is asked; only the
        // group's name is kept.
        auto store = open_store();
        auto s = snapshot(*store);
        group = get_resource(*s, a.pos[0]).group;
    }
    // For resource db in group web this sends "CLEAR web db *" without -n, and "CLEAR web db n1"
    // with -n n1. The node's name goes out as typed, with no lookup here.
    ask("CLEAR " + group + " " + a.pos[0] + " " + (node ? *node : "*"));
}

}  // namespace orchadm
