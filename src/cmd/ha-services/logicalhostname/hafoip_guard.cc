// The address guard of ZELT.LogicalHostname (see hafoip.h), and its action
// program when its supervisor runs it as `hafoip_guard failed TAG`.
#include <string.h>

#include "hafoip.h"

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "failed") == 0)
        return hafoip::guard_failed(argv[2]);
    ha::MethodArgs a;
    if (!ha::parse_args(argc, argv, &a))
        return hafoip::kGuardUsage;
    ha::open_log(a, "hafoip_guard");
    return hafoip::guard(a);
}
