// Captures the toolkit's log lines in process through its log sink.
#ifndef AGT_LOG_CAPTURE_H
#define AGT_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "libdsutil.h"

namespace agttest {

struct LogLine {
    int facility;
    int priority;
    std::string ident;
    std::string text;
};

// While one exists, every line the toolkit writes lands in lines() instead
// of the system log.
class LogCapture {
   public:
    LogCapture() {
        store().clear();
        agt_syslog_set_sink(&LogCapture::sink);
    }
    ~LogCapture() { agt_syslog_set_sink(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const { return store(); }
    void clear() { store().clear(); }

    // Texts only, in order, for comparisons in test output.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &l : store())
            out.push_back(l.text);
        return out;
    }
    std::vector<std::string> texts_at(int priority) const {
        std::vector<std::string> out;
        for (const auto &l : store())
            if (l.priority == priority)
                out.push_back(l.text);
        return out;
    }
    bool has(int priority, const std::string &text) const {
        for (const auto &l : store())
            if (l.priority == priority && l.text == text)
                return true;
        return false;
    }
    int count(const std::string &text) const {
        int n = 0;
        for (const auto &l : store())
            n += l.text == text;
        return n;
    }

   private:
    static std::vector<LogLine> &store() {
        static std::vector<LogLine> lines;
        return lines;
    }
    static void sink(int facility, int priority, const char *ident, const char *text) {
        store().push_back({facility, priority, ident ? ident : "", text ? text : ""});
    }
};

}  // namespace agttest

#endif
