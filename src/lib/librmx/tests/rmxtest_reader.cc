// Opens resource ARGV[1] and reads its Retry_count ARGV[2] times, printing
// each answer's code and value on a line.
#include <stdio.h>
#include <stdlib.h>

#include "rmx.h"

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    rmx_handle_t *h = nullptr;
    if (int rc = rmx_resource_open(argv[1], nullptr, &h)) {
        fprintf(stderr, "open: %s\n", rmx_strerror(rc));
        return 1;
    }
    for (int i = 0, n = atoi(argv[2]); i < n; ++i) {
        int32_t v = -1;
        int rc = rmx_resource_get(h, "Retry_count", &v);
        printf("%d %d\n", rc, v);
    }
    rmx_resource_close(h);
    return 0;
}
