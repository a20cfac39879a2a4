// Process monitor tags: the agent's split of <group>,<resource>,... and
// wardctl's check of a tag and the file names it gets.
#include <stdlib.h>
#include <string.h>

#include "agent_quiet.h"
#include "fuzz_support.h"
#include "ward.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_agent(9);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string tag = fuzz::text_of(data, size);

    char *group = reinterpret_cast<char *>(1);
    char *resource = reinterpret_cast<char *>(1);
    int rc = agt_ward_parse_tag(tag.c_str(), &group, &resource);
    if (rc == 0) {
        fuzz::check(group != nullptr && resource != nullptr, "both names set");
        fuzz::check(*group != '\0' && *resource != '\0', "empty fields are skipped");
        fuzz::check(strchr(group, ',') == nullptr && strchr(resource, ',') == nullptr,
                    "a name holds no comma");
        fuzz::check(tag.find(group) != std::string::npos && tag.find(resource) != std::string::npos,
                    "the names come from the tag");
        // The copy the names point into is kept by design, one per call; a
        // fuzzer makes millions of calls, so it is released here.  The
        // group begins the copy after the commas that lead the tag: a wrong
        // guess shows as a bad free under the address sanitizer.
        free(group - strspn(tag.c_str(), ","));
    } else {
        fuzz::check(rc == -1 && group == nullptr && resource == nullptr,
                    "a refused tag sets both to null");
    }

    if (!ward::tag_valid(tag.c_str()))
        return 0;
    fuzz::check(!tag.empty() && tag.size() <= ward::kTagMax, "a valid tag's length");
    fuzz::check(tag.find('/') == std::string::npos, "a valid tag has no '/'");
    ward::TagFiles files;
    ward::tag_files(tag.c_str(), &files);
    std::string sock = files.sock, lock = files.lock;
    fuzz::check(sock.size() < sizeof files.sock && lock.size() < sizeof files.lock,
                "the names fit");
    fuzz::check(sock.find('/') == std::string::npos, "the socket stays in its directory");
    fuzz::check(sock != ".sock" && sock.ends_with(".sock") && lock.ends_with(".lock"),
                "the suffixes");
    fuzz::check(sock.substr(0, sock.size() - 5) == lock.substr(0, lock.size() - 5),
                "socket and lock share a name");
    return 0;
}
