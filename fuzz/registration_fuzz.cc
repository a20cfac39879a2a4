// A resource type's registration file.  Refusal is Failure, whose text
// orchadm shows; any other exception would reach the user as a bare
// library message, so it is left to escape and counts as a finding.
#include "fuzz_support.h"
#include "registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    try {
        orch::TypeRec t = orchadm::parse_registration(text, "fuzz.json");
        fuzz::check(!t.name.empty(), "an accepted registration has a name");
    } catch (const orchadm::Failure &) {
    }
    return 0;
}
