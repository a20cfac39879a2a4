// The STOP method of ZELT.LogicalHostname.
#include "hafoip.h"

int main(int argc, char **argv) {
    ha::MethodArgs a;
    if (!ha::parse_args(argc, argv, &a))
        return 1;
    ha::open_log(a, "hafoip_stop");
    return hafoip::stop(a);
}
