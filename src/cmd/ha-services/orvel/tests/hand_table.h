// A property table put together by hand, for the operations that read only a
// few of its fields (the probe reads the resource name, the security
// decision the server root).
#ifndef ORVEL_HAND_TABLE_H
#define ORVEL_HAND_TABLE_H

#include <string>
#include <vector>

#include "libdsutil.h"

namespace orveltest {

class HandTable {
   public:
    explicit HandTable(const std::string &resource = "ldap-rs") : r_name_(resource) {
        table_.r_name = r_name_.data();
        table_.rt_name = rt_name_.data();
        table_.rg_name = rg_name_.data();
        table_.r_props = &r_;
        r_.sysdef_props = &sp_;
        r_.ext_props = &xp_;
        xp_.monitor_retry_count = AGT_EXTPROP_NOT_SET;
        xp_.monitor_retry_interval = AGT_EXTPROP_NOT_SET;
        xp_.probe_timeout = AGT_EXTPROP_NOT_SET;
    }
    HandTable(const HandTable &) = delete;
    HandTable &operator=(const HandTable &) = delete;

    agt_ptable_t *get() { return &table_; }

    // Confdir_list with these entries (none: the property is missing).
    void confdir(const std::vector<std::string> &entries, bool present = true) {
        words_ = entries;
        ptrs_.clear();
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
        list_.count = (uint32_t)words_.size();
        list_.flags = 0;
        list_.items = ptrs_.data();
        xp_.confdir_list = present ? &list_ : nullptr;
    }

   private:
    std::string r_name_, rt_name_ = "ZELT.orvel", rg_name_ = "ldap-rg";
    agt_ptable_t table_{};
    agt_r_props_t r_{};
    agt_sysdef_props_t sp_{};
    agt_ext_props_t xp_{};
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
    agt_strarray_t list_{};
};

}  // namespace orveltest

#endif
