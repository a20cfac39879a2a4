// A type's VALIDATE program, asked before a change is written.
#include <stdio.h>

#include "orchadm.h"

namespace orchadm {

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

}  // namespace orchadm
