// The names of the rmx codes: each code of rmx.h by the name of its
// enumerator (Status OK shows as ONLINE, as the framework's tools print
// it), and any other number by the caller's fallback, never by a read
// past a table.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "names.h"
#include "rmx.h"

namespace rmxtest {
namespace {

using Namer = const char *(*)(int32_t, const char *);

struct Named {
    int32_t code;
    const char *name;
};

// The expected name comes from the enumerator's own spelling, so that a
// table here cannot agree with a wrong one in the library by copying it.
#define RG(x)          \
    Named {            \
        RMX_RG_##x, #x \
    }
#define RS(x)          \
    Named {            \
        RMX_RS_##x, #x \
    }
#define ST(x)              \
    Named {                \
        RMX_STATUS_##x, #x \
    }

struct Table {
    const char *what;
    Namer namer;
    std::vector<Named> codes;
    int32_t past_last;
};

const Table kTables[] = {
    {"group state",
     orch::rg_state_name,
     {RG(UNMANAGED), RG(ONLINE), RG(OFFLINE), RG(PENDING_ONLINE), RG(PENDING_OFFLINE),
      RG(ERROR_STOP_FAILED)},
     RMX_RG_ERROR_STOP_FAILED + 1},
    {"resource state",
     orch::rs_state_name,
     {RS(ONLINE), RS(OFFLINE), RS(START_FAILED), RS(STOP_FAILED), RS(MONITOR_FAILED),
      RS(ONLINE_NOT_MONITORED), RS(STARTING), RS(STOPPING)},
     RMX_RS_STOPPING + 1},
    {"status",
     orch::status_name,
     {Named{RMX_STATUS_OK, "ONLINE"}, ST(OFFLINE), ST(FAULTED), ST(DEGRADED), ST(UNKNOWN)},
     RMX_STATUS_UNKNOWN + 1},
};

TEST(Names, EveryCodeHasItsEnumeratorsName) {
    for (const Table &t : kTables)
        for (const Named &n : t.codes) {
            SCOPED_TRACE(std::string(t.what) + " " + std::to_string(n.code));
            EXPECT_STREQ(n.name, t.namer(n.code, "fallback"));
        }
}

TEST(Names, OtherNumbersGetTheFallback) {
    for (const Table &t : kTables) {
        SCOPED_TRACE(t.what);
        for (int32_t code : {-1, t.past_last, t.past_last + 1, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE(code);
            static const char kMine[] = "?";
            // The caller's own text, not a copy: it is shown as it is.
            EXPECT_EQ(kMine, t.namer(code, kMine));
        }
    }
    // Without one, as orchadm and the metrics show it.
    EXPECT_STREQ("UNKNOWN", orch::rg_state_name(-1));
    EXPECT_STREQ("UNKNOWN", orch::rs_state_name(RMX_RS_STOPPING + 1));
    EXPECT_STREQ("UNKNOWN", orch::status_name(INT32_MAX));
}

}  // namespace
}  // namespace rmxtest
