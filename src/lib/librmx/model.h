// The framework's property model: which properties resources, groups and
// types have, their kinds, defaults and enumeration codes, and how a value
// given as text is read and checked.  librmx answers gets from it; orchadm
// checks changes against it, so that what one stores the other can read.
#ifndef ORCH_MODEL_H
#define ORCH_MODEL_H

#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace orch::model {

// ---- resources ----
enum class Presence {
    Always,    // every resource has it
    Declared,  // a resource has it only when its type declares it
    Derived,   // computed from the configuration (Type, Group, Type_version)
    State,     // per-node state (Status, Status_msg, Resource_state)
};

struct SysProp {
    const char *name;
    Kind kind;
    Presence presence;
    Tunable tunable;         // when the type's registration says nothing
    bool declarable;         // may appear in a type's system properties
    const char *def;         // default of an Always property, as text
    const char *choices[6];  // Enum: the choices, null-terminated
};

// The system-defined resource properties, ending with a null name.
extern const SysProp kSysProps[];
const SysProp *find_sysprop(std::string_view name);

// The declaration that governs system-defined property P of a resource of
// TYPE: the type's own when it declares P, else the built-in one for an
// Always property; false when a resource of TYPE does not have P.
bool sysprop_decl(const TypeRec &type, const SysProp &p, ParamDecl *out);

// The type's declaration of extension property NAME, or null.
const ParamDecl *ext_decl(const TypeRec &type, std::string_view name);

// The value of a declared property of R: its own, else the declaration's
// default.  A declaration without a default that R never got a value for
// (its type was re-registered with a new required property) gives an empty
// list or an empty text; false for the other kinds, whose value is then
// not defined.
bool effective_value(const PropMap &own, const ParamDecl &decl, Value *out);

// ---- groups ----
struct GroupProp {
    const char *name;
    Kind kind;
    bool settable;    // false: derived or state
    const char *def;  // as text; null for Nodelist (the creating node)
    bool has_min;
    int32_t min;
    const char *choices[3];  // Enum
};
extern const GroupProp kGroupProps[];
const GroupProp *find_group_prop(std::string_view name);
ParamDecl group_decl(const GroupProp &p);

// ---- types ----
struct TypeProp {
    const char *name;
    Kind kind;
    bool required;
    const char *def;  // default when not required and not given; null: none
    const char *choices[3];
};
extern const TypeProp kTypeProps[];
const TypeProp *find_type_prop(std::string_view name);
ParamDecl type_decl(const TypeProp &p);

// The text that stands for "every node of the cluster" in Installed_nodes.
constexpr const char *kAllNodes = "*";

// ---- enumeration codes answered by librmx ----
int32_t failover_mode_code(std::string_view mode);  // NONE 0, HARD 1, other 2
int32_t rg_mode_code(std::string_view mode);        // Failover 1, Scalable 2
int32_t init_nodes_code(std::string_view v);        // RG_primaries 0, RT_installed_nodes 1

// ---- values as text ----
// Reads TEXT as a value of DECL's kind: an integer, TRUE or FALSE (any
// case), one of the choices (any case; stored as declared), a text, or a
// comma-separated list ("" is the empty list).  On failure *WHY says what
// is wrong and false is returned.
bool parse_value(const ParamDecl &decl, std::string_view text, Value *out, std::string *why);

// Checks V against DECL's kind, bounds and choices.
bool check_value(const ParamDecl &decl, const Value &v, std::string *why);

// The text form that parse_value reads back.
std::string format_value(const Value &v);

// V on one line, its control characters escaped as \xNN: a text that
// someone else wrote (a registration, a value in etcd), as a message or a
// line of output shows it whole.
std::string one_line(std::string_view v);

// The first kShownBytes of V as a message shows a value or a name: on one
// line, control characters escaped as \xNN.  The caller tells how much was
// left out.
constexpr size_t kShownBytes = 64;
std::string shown_head(std::string_view v);

// Names of nodes, types, groups and resources: letters, digits, '.', '_'
// and '-', at most kMaxName characters.
constexpr size_t kMaxName = 512;
bool valid_name(std::string_view name);

}  // namespace orch::model

#endif
