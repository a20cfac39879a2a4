// The proposed values of a validation: one line per argument, its first
// character 'r' (-r, system-defined), 'x' (-x, extension) or anything else
// (-g, group), the rest NAME=VALUE.  They are applied in order to one table,
// which is then dumped at debug level 9 and released.
#include <string.h>

#include "agent_quiet.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_agent(9);
    return 0;
}

namespace {

template <typename T>
T *zeroed() {
    return static_cast<T *>(calloc(1, sizeof(T)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    agt_ptable_t *t = zeroed<agt_ptable_t>();
    t->r_props = zeroed<agt_r_props_t>();
    t->r_props->sysdef_props = zeroed<agt_sysdef_props_t>();
    t->r_props->ext_props = zeroed<agt_ext_props_t>();
    t->rg_props = zeroed<agt_rg_props_t>();
    t->r_props->ext_props->probe_timeout = AGT_EXTPROP_NOT_SET;

    for (const std::string &line : fuzz::split(data, size, '\n', 64)) {
        if (line.empty())
            continue;
        std::string arg = line.substr(1);
        arg.resize(strnlen(arg.c_str(), arg.size()));
        int rc;
        if (line[0] == 'r')
            rc = agt_process_sysdef_prop(arg.c_str(), &t->r_props->sysdef_props);
        else if (line[0] == 'x')
            rc = agt_process_common_extprop(arg.c_str(), &t->r_props->ext_props);
        else
            rc = agt_process_rg_prop(arg.c_str(), &t->rg_props);
        fuzz::check(rc == 0 || rc == -1, "an override gives 0 or -1");
        if (rc == -1 && arg.find('=') == std::string::npos)
            continue;

        const agt_sysdef_props_t *sp = t->r_props->sysdef_props;
        if (rc == 0 && sp->ports != nullptr) {
            fuzz::check(sp->port_list != nullptr && sp->port_list->count > 0,
                        "entries come with their list");
            for (uint32_t i = 0; i < sp->port_list->count; ++i)
                fuzz::check(sp->ports[i].port >= 1, "a parsed port is positive");
        }
    }
    agt_print_ptable(9, t);
    agt_free_ptable(t);
    return 0;
}
