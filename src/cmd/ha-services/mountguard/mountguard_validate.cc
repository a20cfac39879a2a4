// The VALIDATE method of ZELT.MountGuard.
#include "mountguard.h"

int main(int argc, char **argv) {
    ha::MethodArgs a;
    if (!ha::parse_args(argc, argv, &a))
        return 1;
    ha::open_log(a, "mountguard_validate");
    return mountguard::validate(a);
}
