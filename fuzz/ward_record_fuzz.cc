// A tag's record, the file a supervisor keeps of the processes it tracks
// and that wardctl reads back once the supervisor is gone: any text is
// either refused or read into a record that writes back to a text which
// reads as the same record.
#include "fuzz_support.h"
#include "ward.h"

namespace {

bool same(const ward::Record &a, const ward::Record &b) {
    if (a.tag != b.tag || a.level != b.level || a.restarts != b.restarts ||
        a.command != b.command || a.fence != b.fence || a.procs.size() != b.procs.size())
        return false;
    for (size_t i = 0; i < a.procs.size(); ++i)
        if (a.procs[i].pid != b.procs[i].pid || a.procs[i].start != b.procs[i].start ||
            a.procs[i].level != b.procs[i].level)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    ward::Record rec;
    if (ward::parse_record(text, &rec) != 0)
        return 0;
    fuzz::check(ward::tag_valid(rec.tag.c_str()), "a record names a valid tag");
    fuzz::check(rec.fence.empty() || ward::fence_path_valid(rec.fence),
                "a fenced record names its fence by an absolute path");
    for (const ward::Tracked &p : rec.procs)
        fuzz::check(p.pid > 0 && p.level >= 0, "a recorded process has a pid and a depth");
    std::string again = ward::format_record(rec);
    ward::Record back;
    fuzz::check(ward::parse_record(again, &back) == 0, "a written record reads back");
    fuzz::check(same(rec, back), "and reads back the same");
    fuzz::check(ward::format_record(back) == again, "and writes the same text again");
    return 0;
}
