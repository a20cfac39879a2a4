// A method program's reads through librmx, in a process started as the
// framework starts one (-R RESOURCE -T TYPE -G GROUP, then SYNCDIR): its
// type, resource, group and the cluster opened, some of their properties
// and the resource's state read, and the group's other resource MATE
// opened and read; then, once SYNCDIR/go is there (which the test makes
// when it has changed the store; SYNCDIR/ready says that the first reads
// are done; 20 s at most), the same reads again through the same
// handles.  Each read is one line: WHAT CODE VALUE.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "rmx.h"

namespace {

void show(const char *what, int rc, const std::string &value) {
    printf("%s %d %s\n", what, rc, value.c_str());
}

std::string text(const char *s) {
    return s ? s : "(null)";
}

std::string list(const rmx_strarray_t *a) {
    std::string s;
    for (uint32_t i = 0; a && i < a->count; ++i) {
        if (i)
            s += ',';
        s += text(a->items[i]);
    }
    return s;
}

void reads(rmx_handle_t *rt, rmx_handle_t *rs, rmx_handle_t *rg, rmx_handle_t *cl,
           const char *mate) {
    char *s = nullptr;
    rmx_strarray_t *a = nullptr;
    rmx_extprop_t *x = nullptr;
    int32_t v = -1;
    int rc = rmx_resourcetype_get(rt, "RT_basedir", &s);
    show("RT_basedir", rc, text(s));
    rc = rmx_resource_get(rs, "Type", &s);
    show("Type", rc, text(s));
    rc = rmx_resource_get(rs, "Port_list", &a);
    show("Port_list", rc, list(a));
    rc = rmx_resource_get(rs, "Extension", "Estr", &x);
    show("Estr", rc, rc == 0 || rc == RMX_ERR_SEQID ? text(x->val.val_str) : "");
    rc = rmx_resource_get(rs, "Status", &v);
    show("Status", rc, std::to_string(v));
    rc = rmx_resource_get(rs, "Status_msg", &s);
    show("Status_msg", rc, text(s));
    rc = rmx_resource_get(rs, "Resource_state", &v);
    show("Resource_state", rc, std::to_string(v));
    rc = rmx_resourcegroup_get(rg, "Resource_list", &a);
    show("Resource_list", rc, list(a));
    rc = rmx_cluster_get(cl, "Cluster_name", &s);
    show("Cluster_name", rc, text(s));
    rmx_handle_t *m = nullptr;
    rc = rmx_resource_open(mate, nullptr, &m);
    show("mate", rc, mate);
    if (rc == 0) {
        rc = rmx_resource_get(m, "Type", &s);
        show("mate.Type", rc, text(s));
        rc = rmx_resource_get(m, "Type_version", &s);
        show("mate.Type_version", rc, text(s));
        rmx_resource_close(m);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *resource = nullptr, *type = nullptr, *group = nullptr;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!strcmp(argv[i], "-R"))
            resource = argv[i + 1];
        else if (!strcmp(argv[i], "-T"))
            type = argv[i + 1];
        else if (!strcmp(argv[i], "-G"))
            group = argv[i + 1];
    }
    if (!resource || !type || !group || i + 2 != argc)
        return 2;
    std::string sync = argv[i];
    const char *mate = argv[i + 1];
    rmx_handle_t *rt = nullptr, *rs = nullptr, *rg = nullptr, *cl = nullptr;
    int rc = rmx_resourcetype_open(type, &rt);
    if (!rc)
        rc = rmx_resource_open(resource, group, &rs);
    if (!rc)
        rc = rmx_resourcegroup_open(group, &rg);
    if (!rc)
        rc = rmx_cluster_open(&cl);
    if (rc) {
        fprintf(stderr, "open: %s\n", rmx_strerror(rc));
        return 1;
    }
    reads(rt, rs, rg, cl, mate);
    fflush(stdout);
    int ready = open((sync + "/ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (ready >= 0)
        close(ready);
    std::string go = sync + "/go";
    for (int n = 0; access(go.c_str(), F_OK) != 0; ++n) {
        if (n == 2000)
            return 3;
        struct timespec t = {0, 10 * 1000000L};
        nanosleep(&t, nullptr);
    }
    printf("--\n");
    reads(rt, rs, rg, cl, mate);
    rmx_resourcetype_close(rt);
    rmx_resource_close(rs);
    rmx_resourcegroup_close(rg);
    rmx_cluster_close(cl);
    return 0;
}
