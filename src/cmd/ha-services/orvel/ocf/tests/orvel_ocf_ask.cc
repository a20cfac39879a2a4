// Sends one request to the node's resource group manager, as the fault
// monitor does: orvel_ocf_ask TAG GROUP RESOURCE.  Exit status: the answer's
// code (0 granted), 255 on a usage error.
#include <stdio.h>

#include "rmx.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: orvel_ocf_ask TAG GROUP RESOURCE\n");
        return 255;
    }
    int rc = rmx_control(argv[1], argv[2], argv[3]);
    printf("%d\n", rc);
    return rc;
}
