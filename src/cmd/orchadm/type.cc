// orchadm type: registering a resource type from its file, and the types
// registered.
#include <stdio.h>

#include "orchadm.h"

namespace orchadm {

// The file and the -b value are checked before the store is opened, so a bad path is refused
// without touching the store.
void cmd_type_register(int argc, char **argv) {
    const char *usage =
        "orchadm type register FILE [-b RT_BASEDIR]\n"
        "Registers the resource type of the registration file FILE (JSON), or\n"
        "replaces its registration.\n"
        "  -b RT_BASEDIR  the directory of its method programs, in place of the\n"
        "                 file's RT_basedir (an absolute path)\n";
    Args a = parse_args(argc, argv, "b:", false, 1, usage);
    orch::TypeRec t = read_registration(a.pos[0]);
    if (const std::string *b = a.last('b')) {
        // Only the first character decides: "/opt/rt" passes, while "opt/rt" and an empty value
        // are refused.
        if (b->empty() || (*b)[0] != '/')
            throw Failure("RT_basedir '" + *b + "' is not an absolute path");
        // Replaces the file's RT_basedir, or adds one when the file has none; without -b the
        // record stays as read.
        t.props["RT_basedir"] = Value::str(*b);
    }
    auto store = open_store();
    commit(*store, [&](Snapshot &, orch::Change &c) {
        // Copies t rather than moving it, so the callback yields the same record however often it
        // is called.
        c.ops.push_back(orch::PutType{t});
        return true;
    });
}

void cmd_type_list(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", true, 0,
                        "orchadm type list [--json]\n"
                        "Lists the registered resource types, in the order they were first\n"
                        "registered: name, RT_version, how many resources are of the type,\n"
                        "and RT_basedir.\n"
                        "  --json  as a JSON array\n");
    auto store = open_store();
    // Names, counts and records all come from this one snapshot, and the rows are complete before
    // anything is printed.
    auto s = snapshot(*store);
    std::vector<std::string> names;
    check(s->types(&names));
    struct Row {
        orch::TypeRec t;
        size_t resources;
    };
    std::vector<Row> rows;
    for (const std::string &name : names) {
        std::vector<std::string> of_type;
        check(s->resources_of_type(name, &of_type));
        rows.push_back({get_type(*s, name), of_type.size()});
    }
    // Points into the record's own props, so the result holds only while rows is left unchanged.
    // Null means the property is absent; an empty text is still a value.
    auto text_of = [](const orch::TypeRec &t, const char *p) -> const std::string * {
        auto it = t.props.find(p);
        return it == t.props.end() ? nullptr : &it->second.text;
    };
    if (a.json) {
        // Starts as an explicit array so that with no types registered the output is [] and not
        // null.
        ordered_json j = ordered_json::array();
        for (const Row &r : rows) {
            const std::string *version = text_of(r.t, "RT_version");
            const std::string *basedir = text_of(r.t, "RT_basedir");
            j.push_back({{"name", r.t.name},
                         {"version", version ? ordered_json(*version) : ordered_json(nullptr)},
                         {"resources", r.resources},
                         {"rt_basedir", basedir ? ordered_json(*basedir) : ordered_json(nullptr)}});
        }
        print_json(j);
        return;
    }
    // A type without an RT_version shows "-": its resources have no
    // Type_version either.
    printf("%-30s %-10s %-9s %s\n", "NAME", "VERSION", "RESOURCES", "RT_BASEDIR");
    for (const Row &r : rows) {
        const std::string *version = text_of(r.t, "RT_version");
        const std::string *basedir = text_of(r.t, "RT_basedir");
        // The strings one_line returns live until the printf call ends, so their c_str() may be
        // passed directly. The widths are minimums: a 34-character name is printed whole and
        // shifts its row by four.
        printf("%-30s %-10s %-9zu %s\n", r.t.name.c_str(),
               version ? model::one_line(*version).c_str() : "-", r.resources,
               basedir ? model::one_line(*basedir).c_str() : "-");
    }
}

}  // namespace orchadm
