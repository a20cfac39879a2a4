// Reading a resource type's registration file (docs/registration.md).
#ifndef ORCHADM_REGISTRATION_H
#define ORCHADM_REGISTRATION_H

#include <stdexcept>
#include <string>

#include "store.h"

namespace orchadm {

// A failure that ends the command with exit status 1; what() is the text
// after "orchadm: ".
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads and checks the registration in TEXT (SOURCE names it in messages).
// Throws Failure on the first problem.
orch::TypeRec parse_registration(const std::string &text, const std::string &source);

// The same, from the file at PATH.
orch::TypeRec read_registration(const std::string &path);

}  // namespace orchadm

#endif
