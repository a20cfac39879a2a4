// A real cluster store in a private node directory, configured with orchadm
// and read through the real librmx: this host as a node with a heartbeat,
// the shipped logical host name and mount guard types, and the directory
// server type for loading property tables.
#ifndef AGT_CLUSTER_FIXTURE_H
#define AGT_CLUSTER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libdsutil.h"
#include "orch_settings.h"
#include "orch_test.h"
#include "rmx_testing.h"
#include "store.h"

namespace agttest {

// Points ORCH_MNTTAB at PATH for the life of the object.
class MountTableAt {
   public:
    explicit MountTableAt(const std::string &path) {
        const char *old = getenv("ORCH_MNTTAB");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("ORCH_MNTTAB", path.c_str(), 1);
        orch_settings_reload();
    }
    ~MountTableAt() {
        if (had_)
            setenv("ORCH_MNTTAB", old_.c_str(), 1);
        else
            unsetenv("ORCH_MNTTAB");
        orch_settings_reload();
    }

   private:
    bool had_ = false;
    std::string old_;
};

inline std::string hostname() {
    char buf[1025] = {0};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

inline std::vector<std::string> items(const agt_strarray_t *l) {
    std::vector<std::string> out;
    if (l == nullptr)
        return out;
    for (uint32_t i = 0; i < l->count; ++i)
        out.emplace_back(l->items[i] ? l->items[i] : "(null)");
    return out;
}

// A list in the framework's form over strings that outlive it.
class StrArray {
   public:
    explicit StrArray(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
        list_.count = (uint32_t)words_.size();
        list_.flags = 0;
        list_.items = ptrs_.data();
    }
    StrArray(const StrArray &) = delete;
    StrArray &operator=(const StrArray &) = delete;
    agt_strarray_t *get() { return &list_; }

   private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
    agt_strarray_t list_;
};

class Cluster : public ::testing::Test {
   protected:
    void SetUp() override {
        if (access(orchtest::bin("orchadm").c_str(), X_OK) != 0)
            GTEST_SKIP() << "orchadm is not built";
        root_ = std::make_unique<orchtest::TempRoot>();
        adm({"init"});
        adm({"type", "register", LH_REGISTRATION, "-b", root_->at("/opt/lh/bin")});
        adm({"type", "register", MG_REGISTRATION, "-b", root_->at("/opt/mg/bin")});
        adm({"type", "register", ORVEL_REGISTRATION, "-b", root_->at("/opt/orvel/bin")});
        beat(hostname());
    }

    void TearDown() override {
        agt_cleanup(table_);
        table_ = nullptr;
        rmx_failpoint_seqid(0);
        agt_syslog_debuglevel = 0;
    }

    static void adm(std::vector<std::string> args) {
        args.insert(args.begin(), orchtest::bin("orchadm"));
        orchtest::RunResult r = orchtest::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static std::unique_ptr<orch::Store> store() {
        std::unique_ptr<orch::Store> s;
        EXPECT_EQ(orch::Store::open(orch_store(), orch::Store::Mode::Existing, &s), 0);
        return s;
    }

    // A heartbeat, as the node's resource group manager writes it: a node
    // without one is not in the cluster.
    static void beat(const std::string &node) {
        auto s = store();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->heartbeat(node, orch::now()), 0);
    }

    static int32_t node_id(const std::string &node) {
        auto s = store();
        std::unique_ptr<orch::Snapshot> snap;
        EXPECT_EQ(s->snapshot(&snap), 0);
        orch::NodeRec rec;
        EXPECT_EQ(snap->node(node, &rec), 0) << node;
        return rec.id;
    }

    static void group_state(const std::string &group, const std::string &node, int32_t state) {
        ASSERT_EQ(store()->set_group_state(group, node, state), 0);
    }

    static void resource_state(const std::string &res, const std::string &node, int32_t state) {
        ASSERT_EQ(store()->set_resource_state(res, node, state), 0);
    }

    // Registers a type of its own from a JSON text with the given top-level
    // keys (after the name and base directory) and extension properties.
    void register_type(const std::string &type, const std::string &keys,
                       const std::string &extprops) {
        std::string text = "{\"resource_type\": \"" + type +
                           "\", \"RT_basedir\": \"/opt/x/bin\", " + keys +
                           ", \"methods\": {\"START\": \"x_start\", \"STOP\": \"x_stop\"}, "
                           "\"extension_properties\": {" +
                           extprops + "}}";
        std::string file = root_->at("/reg/" + type + ".json");
        orchtest::write_file(file, text);
        adm({"type", "register", file});
    }

    // Loads the property table of the directory server resource RES in
    // GROUP into table_, as its START method would.
    int load(const std::string &res, const std::string &group) {
        std::vector<std::string> words = {
            "/opt/orvel/bin/orvel_svc_start", "-R", res, "-T", "ZELT.orvel", "-G", group};
        argv_words_.push_back(std::make_unique<std::vector<std::string>>(words));
        auto &w = *argv_words_.back();
        argv_ptrs_.push_back(std::make_unique<std::vector<char *>>());
        auto &p = *argv_ptrs_.back();
        for (auto &s : w)
            p.push_back(s.data());
        p.push_back(nullptr);
        agt_cleanup(table_);
        table_ = nullptr;
        return agt_initialize((int)w.size(), p.data(), &table_);
    }

    agt_sysdef_props_t *sp() const { return table_->r_props->sysdef_props; }

    std::unique_ptr<orchtest::TempRoot> root_;
    agt_ptable_t *table_ = nullptr;

   private:
    std::vector<std::unique_ptr<std::vector<std::string>>> argv_words_;
    std::vector<std::unique_ptr<std::vector<char *>>> argv_ptrs_;
};

}  // namespace agttest

#endif
