// orchadm loglevel: the debug level of a type's programs.
#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <fstream>

#include "orch_settings.h"
#include "orchadm.h"

namespace orchadm {

void cmd_loglevel(int argc, char **argv) {
    Args a = parse_args(argc, argv, "", false, 2,
                        "orchadm loglevel TYPE N\n"
                        "Sets the debug level of resource type TYPE's programs on this\n"
                        "node to N (0: none).\n");
    const std::string &type = a.pos[0], &level = a.pos[1];
    // TYPE becomes a directory name in the path below, so it is checked before the path is built.
    check_name(type, "resource type");
    char *end = nullptr;
    errno = 0;
    long n = strtol(level.c_str(), &end, 10);
    // strtol turns an empty string into 0 with *end at the terminator, so emptiness is tested on
    // its own. For 3x, *end is x; 2147483648 is one above INT_MAX and is refused as well.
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
        // Closing flushes the buffer, so a full disk shows in the stream's state here, before the
        // rename could put a short file in place.
        f.close();
        if (!f)
            throw Failure("cannot write " + tmp.string());
    }
    fs::rename(tmp, p, ec);
    if (ec)
        throw Failure("cannot write " + p.string() + ": " + ec.message());
}

}  // namespace orchadm
