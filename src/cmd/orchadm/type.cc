// orchadm type: registering a resource type from its file.
#include "orchadm.h"

namespace orchadm {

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

}  // namespace orchadm
