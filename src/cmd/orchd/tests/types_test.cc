// The framework's own types, ZELT.LogicalHostname and ZELT.MountGuard, with
// their shipped registrations and method programs, run by orchd and
// validated by orchadm.  Loopback addresses only: they are always local,
// so nothing on the machine changes.
#include <stdlib.h>

#include <filesystem>

#include "orchd_fixture.h"
#include "rmx.h"

namespace orchdtest {
namespace {

// Gives each test a one-node cluster made of this machine, holding group g and the two shipped
// types. The mount table is a file under the test's own root, so a directory counts as mounted by
// being listed there, with no mount made. Tests then go through orchadm and read states and
// messages back.
class Types : public Cluster {
   protected:
    void SetUp() override {
        me = local_node();
        mnttab = root.path() + "/mnttab";
        std::filesystem::create_directories(root.path() + "/mnt/a");
        std::filesystem::create_directories(root.path() + "/mnt/b");
        // Lists mnt/a and leaves mnt/b out, which makes them the mounted and the unmounted case.
        // The entry ends in a slash while the tests pass mnt/a without one, so the two spellings
        // have to match.
        orchtest::write_file(
            mnttab, "/dev/sda1 / ext4 rw 0 0\ntmpfs " + root.path() + "/mnt/a/ tmpfs rw 0 0\n");
        // The environment belongs to the whole test process, which is why TearDown removes the
        // variable again.
        setenv("ORCH_MNTTAB", mnttab.c_str(), 1);
        make_cluster({me});
        ok(me, {"type", "register",
                ORCH_SOURCE "/src/cmd/ha-services/logicalhostname/"
                            "ZELT.LogicalHostname.json",
                "-b", orchtest::bindir()});
        ok(me,
           {"type", "register", ORCH_SOURCE "/src/cmd/ha-services/mountguard/ZELT.MountGuard.json",
            "-b", orchtest::bindir()});
        ok(me, {"group", "create", "g"});
    }
    void TearDown() override { unsetenv("ORCH_MNTTAB"); }

    // Reads the Status_msg of RES in group g. A failed open or get leaves "?", so the caller's
    // comparison fails and shows it. The text is copied to a std::string before the handle is
    // closed.
    std::string status_msg(const std::string &res) {
        rmx_handle_t *h = nullptr;
        char *msg = nullptr;
        std::string out = "?";
        if (rmx_resource_open(res.c_str(), "g", &h) == 0 &&
            rmx_resource_get(h, "Status_msg", &msg) == 0)
            out = msg;
        rmx_resource_close(h);
        return out;
    }

    Node me;
    std::string mnttab;
};

TEST_F(Types, LogicalHostnameValidatesNamesAndLeavesLocalAddressesAlone) {
    // A first label of 64 characters is refused by the resolver itself, so
    // the test never sends a query off this machine.
    const std::string nosuch = std::string(64, 'x') + ".invalid";
    // The first entry is a good loopback address, so one bad name is enough to refuse the whole
    // list.
    auto bad = adm(me, {"resource", "create", "bad", "-g", "g", "-t", "ZELT.LogicalHostname", "-x",
                        "HostnameList=127.0.0.3," + nosuch});
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find(nosuch + " does not resolve")) << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("orchadm: VALIDATE of bad (type "
                                              "ZELT.LogicalHostname) refused the change"))
        << bad.err;
    rmx_handle_t *h = nullptr;
    // A refused create must leave nothing behind: the resource cannot be opened afterwards.
    EXPECT_EQ(RMX_ERR_RSRC, rmx_resource_open("bad", nullptr, &h));

    auto r = adm(me, {"resource", "create", "ip", "-g", "g", "-t", "ZELT.LogicalHostname", "-x",
                      "HostnameList=127.0.0.2,localhost"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err) << "the program is installed: no note";
    ok(me, {"resource", "create", "app", "-g", "g", "-t", "T.test"});

    start(me);
    ok(me, {"group", "online", "g"});
    EXPECT_EQ(RMX_RS_ONLINE, res_state("ip", me));
    EXPECT_EQ("LogicalHostname online.", status_msg("ip"));
    std::string added = me.dir + "/var/run/orch/hafoip/ip";
    EXPECT_EQ("", orchtest::read_file(added)) << "loopback addresses are local already";
    ok(me, {"group", "offline", "g"});
    EXPECT_EQ(RMX_RS_OFFLINE, res_state("ip", me));
    EXPECT_EQ("LogicalHostname offline.", status_msg("ip"));
}

// Covers three cases: a missing directory is refused at create, a listed one goes online, and an
// existing but unlisted one fails only at START.
TEST_F(Types, MountGuardStartsOnlyWithItsFileSystemsMounted) {
    auto bad = adm(me, {"resource", "create", "bad", "-g", "g", "-t", "ZELT.MountGuard", "-x",
                        "FilesystemMountPoints=" + root.path() + "/mnt/none"});
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("/mnt/none is not a directory")) << bad.err;

    ok(me, {"resource", "create", "fs", "-g", "g", "-t", "ZELT.MountGuard", "-x",
            "FilesystemMountPoints=" + root.path() + "/mnt/a"});
    // The reference is kept for the end of the test, where the reason for the failed START is
    // looked up in this daemon's log.
    Orchd &d = start(me);
    ok(me, {"group", "online", "g"});
    EXPECT_EQ(RMX_RS_ONLINE, res_state("fs", me));
    ok(me, {"group", "offline", "g"});

    // mnt/b is a directory, but not mounted, and not in /etc/fstab.
    ok(me, {"resource", "disable", "fs"});
    // This change is accepted although mnt/b is not mounted: validation asks for a directory, and
    // the mount itself is looked for at START.
    ok(me, {"resource", "set", "fs", "-x", "FilesystemMountPoints=" + root.path() + "/mnt/b"});
    ok(me, {"resource", "enable", "fs"});
    auto r = adm(me, {"group", "online", "g"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("START failed for fs")) << r.err;
    EXPECT_EQ(RMX_RS_START_FAILED, res_state("fs", me));
    EXPECT_NE(std::string::npos, d.log().find("/mnt/b is not mounted, and /etc/fstab has no entry"))
        << d.log();
}

}  // namespace
}  // namespace orchdtest
