// The configuration checks over a real cluster store (configured with
// orchadm, read through librmx) and real files in a server root of the
// test's own.  Proposed values come in as the framework hands them to a
// validation: -r and -x arguments laid over the stored configuration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "log_capture.h"
#include "orch_settings.h"
#include "orch_test.h"
#include "orvel.h"

using agttest::Cluster;
using agttest::hostname;
using agttest::LogCapture;
using agttest::MountTableAt;
using Words = std::vector<std::string>;

namespace {

// Builds the message expected for a list property with no usable value and also for a number given
// as -99, so "Probe_timeout=-99" is expected to log "Property Probe_timeout is not set."
std::string not_set(const char *property) {
    return std::string("Property ") + property + " is not set.";
}

// Expected at LOG_ERR, for a group without an address resource and also when
// Network_resources_used names only a resource that is not one, such as ldap-rs itself.
const char kNoNetwork[] = "No LogicalHostname resource in resource group.";
// Expected at LOG_INFO, since skipping is not a failure by itself. The text is compared whole, so
// it has to match the logged spelling letter for letter.
const char kSkipping[] = "Skipping checks dependant on MountGuard resources on this node.";

// ldap-rs of group ldap-rg (Nodelist: this host, node-b), with the
// logical host name lh-a (127.0.0.1) and a server root holding an
// executable start-slapd.  Mount guards for each storage state: mg-local
// (mounted here), mg-there (online on node-b), mg-nowhere (online
// nowhere), mg-other (in another group).  ldap-bare of bare-rg has no
// network address.
class Validate : public Cluster {
   protected:
    void SetUp() override {
        Cluster::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be tested
        // again here. Without this the commands below would run with no cluster to configure.
        if (IsSkipped())
            return;
        host_ = hostname();
        // Only /srv/a is listed besides the root, so of the guards' mount points that one alone
        // counts as mounted on this host. /srv/d and /srv/e are left out on purpose of the rows
        // that need storage elsewhere or nowhere.
        orchtest::write_file(root_->at("/mnttab"),
                             "/dev/sda1 / ext4 rw 0 0\n"
                             "/dev/sdb1 /srv/a ext4 rw 0 0\n");
        mnttab_ = std::make_unique<MountTableAt>(root_->at("/mnttab"));
        // Only the path names are fixed here, because the resources below store them in
        // Confdir_list. Nothing is created at them until a test calls fresh_files().
        ds_ = root_->at("/ds/slapd-a");
        script_ = ds_ + "/start-slapd";

        // node-b is added before the groups are created because two of them name it in their
        // Nodelist.
        adm({"node", "add", "node-b"});
        beat("node-b");
        adm({"group", "create", "ldap-rg", "-p", "Nodelist=" + host_ + ",node-b"});
        adm({"group", "create", "other-rg", "-p", "Nodelist=" + host_ + ",node-b"});
        adm({"group", "create", "bare-rg", "-p", "Nodelist=" + host_});
        adm({"resource", "create", "lh-a", "-g", "ldap-rg", "-t", "ZELT.LogicalHostname", "-x",
             "HostnameList=127.0.0.1"});
        // No Port_list is given, so the rows without a -r Port_list argument run with the value
        // the resource gets by itself. The "valid" row passes the nonsecure rule, which means that
        // value has exactly one entry.
        adm({"resource", "create", "ldap-rs", "-g", "ldap-rg", "-t", "ZELT.orvel", "-x",
             "Confdir_list=" + ds_});
        adm({"resource", "create", "ldap-bare", "-g", "bare-rg", "-t", "ZELT.orvel", "-x",
             "Confdir_list=" + ds_});
        // mg-local and mg-nowhere are created alike and neither is given a state below. What tells
        // them apart is the mount point: /srv/a is in the mount table, /srv/e is not.
        guard("mg-local", "ldap-rg", "/srv/a");
        guard("mg-there", "ldap-rg", "/srv/d");
        // This state is what separates mg-there from mg-nowhere: neither is mounted here, but
        // mg-there is online on another node, so the checks on its files are skipped and not
        // failed.
        resource_state("mg-there", "node-b", RMX_RS_ONLINE);
        guard("mg-nowhere", "ldap-rg", "/srv/e");
        guard("mg-other", "other-rg", "/srv/a");
        group_state("ldap-rg", host_, RMX_RG_ONLINE);
    }

    // Runs after a skipped SetUp too, when mnttab_ is still null and the reset does nothing.
    // Otherwise the replaced mount table stays in place until the cluster has been taken down.
    void TearDown() override {
        Cluster::TearDown();
        mnttab_.reset();
    }

    void guard(const std::string &name, const std::string &group, const std::string &points) {
        adm({"resource", "create", name, "-g", group, "-t", "ZELT.MountGuard", "-x",
             "FilesystemMountPoints=" + points});
    }

    // The server root as it was made: an executable script, no keypass.
    void fresh_files() {
        // The error_code form does not throw, and a missing directory is no error to it. Removing
        // the whole of /ds also clears what an earlier row left: a keypass, a changed mode, or a
        // plain file where the server root should be.
        std::error_code ec;
        std::filesystem::remove_all(root_->at("/ds"), ec);
        orchtest::write_file(script_, "#!/bin/sh\nexit 0\n");
        // Set explicitly because a newly written file is not executable, and the permission check
        // wants the owner's execute bit: the rows accept 0700 and 0100 but refuse 0644 and 0055.
        chmod(script_.c_str(), 0755);
    }

    // The presence of keypass turns the instance secure for svc_validate, which then accepts one
    // or two ports where a nonsecure one must have exactly one.
    void secure() { orchtest::write_file(ds_ + "/keypass", "key\n"); }

    // Loads RES as a validation of a change (-u) with these -r and -x
    // arguments would, into table_.
    int load_with(const Words &args, const std::string &res = "ldap-rs",
                  const std::string &group = "ldap-rg") {
        // Eight words come before the arguments of the row, so one "-r", "Port_list=" pair makes
        // argc 10.
        Words words = {
            "/opt/orvel/bin/orvel_validate", "-u", "-R", res, "-T", "ZELT.orvel", "-G", group};
        words.insert(words.end(), args.begin(), args.end());
        // The words are stored on the heap first and the pointers are taken from that stored copy,
        // not from the local one, which is gone when this function returns.
        argv_.push_back(std::make_unique<Words>(words));
        ptrs_.push_back(std::make_unique<std::vector<char *>>());
        for (auto &w : *argv_.back())
            ptrs_.back()->push_back(w.data());
        // Ends the array as argv[argc] does. It is not counted in the argc passed below, so 8
        // words give 9 pointers.
        ptrs_.back()->push_back(nullptr);
        // The handle of the previous row is released before a new one is made. Setting it to null
        // means that a failed agt_initialize cannot leave a released handle behind for the next
        // cleanup.
        agt_cleanup(table_);
        table_ = nullptr;
        return agt_initialize((int)words.size(), ptrs_.back()->data(), &table_);
    }

    std::string host_, ds_, script_;
    std::unique_ptr<MountTableAt> mnttab_;

   private:
    // Argument words and the pointer arrays into them, one entry for each load_with() call. They
    // are kept until the fixture is destroyed, so a pointer into argv held by a loaded table stays
    // valid. The words must not be changed once their pointers are taken.
    std::vector<std::unique_ptr<Words>> argv_;
    std::vector<std::unique_ptr<std::vector<char *>>> ptrs_;
};

// One validation: what is changed, what svc_validate must return and what it must log. Both
// message lists are compared whole, so an extra message fails the row just as a missing one does.
struct Case {
    std::string what;
    Words args;                   // -r / -x arguments of the validation
    std::function<void()> files;  // changes to the fresh server root, or null
    // A name given here also switches the group to bare-rg, so ldap-bare is the one other resource
    // that fits.
    std::string resource;         // "" for ldap-rs
    int rc;
    std::vector<std::string> errors;  // LOG_ERR, in order
    std::vector<std::string> infos;   // LOG_INFO, in order
};

TEST_F(Validate, EachCheckWithItsMessage) {
    const std::string nowhere = "Resource mg-nowhere is not online anywhere.";
    // 1101 characters, too long for a server root by itself. The later row with 1015 passes that
    // check and fails the next, because the 12 characters of "/start-slapd" bring it to 1027.
    const std::string long_root = "/" + std::string(1100, 'r');
    // Each row appends the system's error text, which shows why the script could not be reached.
    const std::string cannot_access = "Cannot access start script " + script_ + ": ";
    Case cases[] = {
        {"valid", {}, nullptr, "", 0, {}, {}},
        {"Confdir_list with two entries",
         {"-x", "Confdir_list=" + ds_ + "," + ds_},
         nullptr,
         "",
         -1,
         {not_set("Confdir_list")},
         {}},
        {"Confdir_list empty",
         {"-x", "Confdir_list="},
         nullptr,
         "",
         -1,
         {not_set("Confdir_list")},
         {}},
        // Storage.
        {"storage in another group",
         {"-r", "Resource_dependencies=mg-other"},
         nullptr,
         "",
         -1,
         {"Resource <mg-other> must be in the same resource group as <ldap-rs>."},
         {}},
        {"storage online nowhere",
         {"-r", "Resource_dependencies=mg-nowhere"},
         nullptr,
         "",
         -1,
         {"Resource depends on a ZELT.MountGuard type resource that is not online anywhere."},
         {nowhere}},
        {"storage mounted here", {"-r", "Resource_dependencies=mg-local"}, nullptr, "", 0, {}, {}},
        {"storage mounted here as a weak dependency",
         {"-r", "Resource_dependencies_weak=mg-local"},
         nullptr,
         "",
         0,
         {},
         {}},
        // Paths that do not fit.
        {"server root too long",
         {"-x", "Confdir_list=" + long_root},
         nullptr,
         "",
         -1,
         {"INTERNAL ERROR: String handling error creating path to server root dir. The path may "
          "be too long."},
         {}},
        {"Port_list empty", {"-r", "Port_list="}, nullptr, "", -1, {not_set("Port_list")}, {}},
        // Fits as a server root, not with "/start-slapd" after it.
        {"start script path too long",
         {"-x", "Confdir_list=" + std::string(1015, 'r')},
         nullptr,
         "",
         -1,
         {"INTERNAL ERROR: String handling error creating path to start-slapd. The path may be "
          "too long."},
         {}},
        // The start script.
        {"no start script",
         {},
         [&] { unlink(script_.c_str()); },
         "",
         -1,
         {cannot_access + "No such file or directory"},
         {}},
        {"no start script, storage mounted here",
         {"-r", "Resource_dependencies=mg-local"},
         [&] { unlink(script_.c_str()); },
         "",
         -1,
         {cannot_access + "No such file or directory"},
         {}},
        // The storage is on another node: what lies on it is not checked
        // here, the port rules included; the rest is.
        {"no start script, storage elsewhere",
         {"-r", "Resource_dependencies=mg-there", "-r", "Port_list=389/tcp,390/tcp"},
         [&] { unlink(script_.c_str()); },
         "",
         0,
         {},
         {kSkipping}},
        {"no start script, storage elsewhere, no network address",
         {"-r", "Resource_dependencies=mg-there", "-r", "Network_resources_used=ldap-rs"},
         [&] { unlink(script_.c_str()); },
         "",
         -1,
         {kNoNetwork},
         {kSkipping}},
        {"server root is a file, storage elsewhere",
         {"-r", "Resource_dependencies=mg-there"},
         [&] {
             // With a plain file in place of the directory, looking up the script fails with "Not
             // a directory". Storage on another node excuses only a script that does not exist, so
             // this row fails where the one with the unlinked script passes.
             std::filesystem::remove_all(ds_);
             orchtest::write_file(ds_, "");
         },
         "",
         -1,
         {cannot_access + "Not a directory"},
         {}},
        {"script not executable by its owner, storage elsewhere",
         {"-r", "Resource_dependencies=mg-there"},
         [&] { chmod(script_.c_str(), 0644); },
         "",
         -1,
         {"Incorrect permissions set for " + script_ + "."},
         {}},
        {"script mode 0644",
         {},
         [&] { chmod(script_.c_str(), 0644); },
         "",
         -1,
         {"Incorrect permissions set for " + script_ + "."},
         {}},
        {"script mode 0055",
         {},
         [&] { chmod(script_.c_str(), 0055); },
         "",
         -1,
         {"Incorrect permissions set for " + script_ + "."},
         {}},
        {"script mode 0700", {}, [&] { chmod(script_.c_str(), 0700); }, "", 0, {}, {}},
        {"script mode 0100", {}, [&] { chmod(script_.c_str(), 0100); }, "", 0, {}, {}},
        // Port counts by security mode.
        {"non-secure, two ports",
         {"-r", "Port_list=389/tcp,390/tcp"},
         nullptr,
         "",
         -1,
         {"2 entries found in property Port_list.  For a nonsecure Directory Server instance "
          "Port_list should have exactly one entry."},
         {}},
        {"secure, one port", {}, [&] { secure(); }, "", 0, {}, {}},
        {"secure, two ports",
         {"-r", "Port_list=389/tcp,636/tcp"},
         [&] { secure(); },
         "",
         0,
         {},
         {}},
        {"secure, three ports",
         {"-r", "Port_list=389/tcp,636/tcp,637/tcp"},
         [&] { secure(); },
         "",
         -1,
         {"3 entries found in property Port_list.  For a secure Directory Server instance "
          "Port_list should have one or two entries."},
         {}},
        {"secure, one port twice",
         {"-r", "Port_list=389/tcp,389/udp"},
         [&] { secure(); },
         "",
         -1,
         {"The entry 389/tcp and entry 389/udp in property Port_list have the same port number: "
          "389."},
         {}},
        // Addresses and probe settings.
        {"no network address resource", {}, nullptr, "ldap-bare", -1, {kNoNetwork}, {}},
        {"probe values",
         {"-r", "Thorough_probe_interval=200"},  // 200 x 2 retries > 300 s
         nullptr,
         "",
         -1,
         {"Invalid probe values."},
         {}},
        {"Monitor_retry_count",
         {"-x", "Monitor_retry_count=-99"},
         nullptr,
         "",
         -1,
         {not_set("Monitor_retry_count")},
         {}},
        {"Monitor_retry_interval",
         {"-x", "Monitor_retry_interval=-99"},
         nullptr,
         "",
         -1,
         {not_set("Monitor_retry_interval")},
         {}},
        {"Probe_timeout",
         {"-x", "Probe_timeout=-99"},
         nullptr,
         "",
         -1,
         {not_set("Probe_timeout")},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Files are reset first and then changed by the row, so no row depends on the ones before
        // it.
        fresh_files();
        if (c.files)
            c.files();
        // A failed load ends the whole test, since svc_validate would have no table to work on.
        ASSERT_EQ(load_with(c.args, c.resource.empty() ? "ldap-rs" : c.resource,
                            c.resource.empty() ? "ldap-rg" : "bare-rg"),
                  0);
        // Opened after the load, so that only messages of svc_validate are compared, and closed at
        // the end of each round.
        LogCapture log;
        EXPECT_EQ(svc_validate(table_), c.rc);
        // The two priorities are compared separately: order is checked within each, but not
        // between an error and an information line.
        EXPECT_EQ(log.texts_at(LOG_ERR), c.errors);
        EXPECT_EQ(log.texts_at(LOG_INFO), c.infos);
    }
}

// With every check failing at once, each fix brings out the next check's
// message, in the fixed order.
TEST_F(Validate, FirstFailingCheckDecides) {
    // One way to make one check fail. The order of the array is itself the expectation: it must
    // follow the order in which svc_validate makes its checks, so a new check needs its entry at
    // the matching place.
    struct Fault {
        Words args;
        std::function<void()> files;
        std::string message;
    } faults[] = {
        {{"-x", "Confdir_list=" + ds_ + "," + ds_}, nullptr, not_set("Confdir_list")},
        {{"-r", "Resource_dependencies=mg-nowhere"},
         nullptr,
         "Resource depends on a ZELT.MountGuard type resource that is not online anywhere."},
        {{"-r", "Port_list="}, nullptr, not_set("Port_list")},
        {{},
         [&] { chmod(script_.c_str(), 0644); },
         "Incorrect permissions set for " + script_ + "."},
        {{"-r", "Network_resources_used=ldap-rs"}, nullptr, kNoNetwork},
        {{"-r", "Thorough_probe_interval=200"}, nullptr, "Invalid probe values."},
        {{"-x", "Monitor_retry_count=-99"}, nullptr, not_set("Monitor_retry_count")},
        {{"-x", "Monitor_retry_interval=-99"}, nullptr, not_set("Monitor_retry_interval")},
        {{"-x", "Probe_timeout=-99"}, nullptr, not_set("Probe_timeout")},
    };
    const size_t n = sizeof faults / sizeof faults[0];
    // Round FIRST has the faults before it mended and the rest still present. In round 3 the root,
    // storage and port list are good, so the script mode 0644 decides. The last round, with first
    // equal to n, has no fault left and must pass.
    for (size_t first = 0; first <= n; ++first) {
        SCOPED_TRACE(first);
        fresh_files();
        Words args;
        for (size_t k = first; k < n; ++k) {
            // The arguments can be joined because no two faults set the same property, so none
            // hides another.
            args.insert(args.end(), faults[k].args.begin(), faults[k].args.end());
            if (faults[k].files)
                faults[k].files();
        }
        ASSERT_EQ(load_with(args), 0);
        LogCapture log;
        EXPECT_EQ(svc_validate(table_), first < n ? -1 : 0);
        std::vector<std::string> expected;
        // Exactly one error is expected although later faults are present too, which proves that
        // validation stops at the first failure.
        if (first < n)
            expected.push_back(faults[first].message);
        EXPECT_EQ(log.texts_at(LOG_ERR), expected);
    }
}

// The port rules on their own, over entries parsed as the toolkit parses
// Port_list: only the port number makes two entries the same.
TEST_F(Validate, PortListRules) {
    // One direct call of validate_port_list. SECURE is an int and not a bool so that a value such
    // as 2 can be passed.
    struct Row {
        int secure;
        Words texts;
        int rc;
        std::string error;
    } rows[] = {
        {0, {"389/tcp"}, 0, ""},
        {0,
         {},
         -1,
         "0 entries found in property Port_list.  For a nonsecure Directory Server instance "
         "Port_list should have exactly one entry."},
        {2,
         {"389/tcp", "636/tcp"},
         -1,  // only exactly 1 is secure
         "2 entries found in property Port_list.  For a nonsecure Directory Server instance "
         "Port_list should have exactly one entry."},
        {1,
         {},
         -1,
         "0 entries found in property Port_list.  For a secure Directory Server instance "
         "Port_list should have one or two entries."},
        {1, {"389/tcp"}, 0, ""},
        {1, {"127.0.0.1/389/tcp", "636/tcp"}, 0, ""},
        {1,
         {"127.0.0.1/636/tcp", "127.0.0.2/636/udp"},
         -1,
         "The entry 127.0.0.1/636/tcp and entry 127.0.0.2/636/udp in property Port_list have the "
         "same port number: 636."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.texts));
        agttest::StrArray texts(row.texts);
        agt_port_list_t *ports = nullptr;
        // An empty row is not parsed, so validate_port_list gets a null port list with a count of
        // 0 and must still report "0 entries found".
        if (!row.texts.empty()) {
            ASSERT_EQ(agt_process_r_sys_prop_port_list(texts.get(), "", 0, &ports), 0);
        }
        LogCapture log;
        EXPECT_EQ(validate_port_list(row.secure, texts.get(), ports), row.rc);
        // An empty error means that no line at all is expected, not one line with empty text.
        EXPECT_EQ(log.texts_at(LOG_ERR), row.error.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{row.error});
        // The count comes from the texts the ports were parsed from, so these must still be alive
        // here. The checks above are EXPECTs, so a failed one does not skip this release.
        agt_free_port_list(ports, texts.get()->count);
    }
}

}  // namespace
