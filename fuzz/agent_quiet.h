// The toolkit's messages go to a sink that drops them: the system log would
// fill with millions of lines and slow every run down.  The sink still gets
// every formatted text, so the formatting itself is exercised.
#ifndef FUZZ_AGENT_QUIET_H
#define FUZZ_AGENT_QUIET_H

#include <string.h>

#include "libdsutil.h"

namespace fuzz {

inline void drop_line(int, int, const char *ident, const char *text) {
    // Reading both texts makes a bad pointer or a missing terminator show.
    volatile size_t n = strlen(ident) + strlen(text);
    (void)n;
}

inline void quiet_agent(int debuglevel) {
    agt_syslog_set_sink(drop_line);
    agt_syslog_debuglevel = debuglevel;
}

}  // namespace fuzz

#endif
