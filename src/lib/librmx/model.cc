/*
 * Keeps the tables of the properties that resources, groups and resource types can have, and the
 * rules for reading, checking and printing their values. A table row, or a type's own declaration,
 * is turned into a ParamDecl, which carries kind, limits, choices and default in one form for all
 * three tables. Text comes in through parse_value(), which builds a Value of the declared kind and
 * hands it to check_value() for the limits; format_value() turns it back into text.
 * effective_value() then chooses between a value that was set and the default. The tables are
 * constant and the functions keep no state between calls.
 */
#include "model.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>

namespace orch::model {

namespace {
constexpr Kind S = Kind::String, I = Kind::Int, B = Kind::Boolean, E = Kind::Enum,
               L = Kind::StringArray;
constexpr Presence Always = Presence::Always, Declared = Presence::Declared,
                   Derived = Presence::Derived, State = Presence::State;
constexpr Tunable Any = Tunable::Anytime, Never = Tunable::Never, Creation = Tunable::AtCreation;
}  // namespace

// The row with the null name ends the table and must stay last, as find_sysprop() walks until it.
// A default is text that set_default() parses by the row's kind, so it must be valid for that kind
// or the property ends up without one. Only Always rows have a default here; for a Declared row it
// comes from the resource type.
const SysProp kSysProps[] = {
    {"On_off_switch", B, Always, Any, false, "TRUE", {}},
    {"Monitored_switch", B, Always, Any, false, "TRUE", {}},
    {"R_description", S, Always, Any, false, "", {}},
    {"Resource_dependencies", L, Always, Any, false, "", {}},
    {"Resource_dependencies_weak", L, Always, Any, false, "", {}},
    {"Failover_mode",
     E,
     Always,
     Any,
     true,
     "NONE",
     {"NONE", "HARD", "SOFT", "RESTART_ONLY", "LOG_ONLY", nullptr}},
    {"Type", S, Derived, Never, false, nullptr, {}},
    {"Type_version", S, Derived, Never, false, nullptr, {}},
    {"Group", S, Derived, Never, false, nullptr, {}},
    {"Status", I, State, Never, false, nullptr, {}},
    {"Status_Node", I, State, Never, false, nullptr, {}},
    {"Status_msg", S, State, Never, false, nullptr, {}},
    {"Status_msg_Node", S, State, Never, false, nullptr, {}},
    {"Resource_state", I, State, Never, false, nullptr, {}},
    {"Resource_state_Node", I, State, Never, false, nullptr, {}},
    {"Port_list", L, Declared, Any, true, nullptr, {}},
    {"Network_resources_used", L, Declared, Any, true, nullptr, {}},
    {"Scalable", B, Declared, Creation, true, nullptr, {}},
    {"Cheap_probe_interval", I, Declared, Any, true, nullptr, {}},
    {"Thorough_probe_interval", I, Declared, Any, true, nullptr, {}},
    {"Retry_count", I, Declared, Any, true, nullptr, {}},
    {"Retry_interval", I, Declared, Any, true, nullptr, {}},
    {"START_TIMEOUT", I, Declared, Any, true, nullptr, {}},
    {"STOP_TIMEOUT", I, Declared, Any, true, nullptr, {}},
    {"VALIDATE_TIMEOUT", I, Declared, Any, true, nullptr, {}},
    {"UPDATE_TIMEOUT", I, Declared, Any, true, nullptr, {}},
    {"MONITOR_START_TIMEOUT", I, Declared, Any, true, nullptr, {}},
    {"MONITOR_STOP_TIMEOUT", I, Declared, Any, true, nullptr, {}},
    {"MONITOR_CHECK_TIMEOUT", I, Declared, Any, true, nullptr, {}},
    {nullptr, S, Always, Any, false, nullptr, {}},
};

// A null default means none, while "" is a real one: an empty string, or an empty list. The number
// before the choices is a minimum that counts only when the flag before it is true, so
// Maximum_primaries starts at 1 and Desired_primaries may be 0.
const GroupProp kGroupProps[] = {
    {"Nodelist", L, true, nullptr, false, 0, {}},
    {"Maximum_primaries", I, true, "1", true, 1, {}},
    {"Desired_primaries", I, true, "1", true, 0, {}},
    {"Global_resources_used", L, true, "", false, 0, {}},
    {"RG_mode", E, true, "Failover", false, 0, {"Failover", "Scalable", nullptr}},
    {"Implicit_network_dependencies", B, true, "TRUE", false, 0, {}},
    {"Pathprefix", S, true, "", false, 0, {}},
    {"Pingpong_interval", I, true, "3600", true, 0, {}},
    {"Failback", B, true, "FALSE", false, 0, {}},
    {"RG_description", S, true, "", false, 0, {}},
    {"Resource_list", L, false, nullptr, false, 0, {}},
    {"RG_state", I, false, nullptr, false, 0, {}},
    {"RG_state_Node", I, false, nullptr, false, 0, {}},
    {nullptr, S, false, nullptr, false, 0, {}},
};

// Ends with a null name like the tables above, for find_type_prop().
const TypeProp kTypeProps[] = {
    {"RT_basedir", S, true, nullptr, {}},
    {"RT_version", S, false, nullptr, {}},
    {"RT_description", S, false, nullptr, {}},
    {"START", S, true, nullptr, {}},
    {"STOP", S, true, nullptr, {}},
    {"VALIDATE", S, false, nullptr, {}},
    {"UPDATE", S, false, nullptr, {}},
    {"MONITOR_START", S, false, nullptr, {}},
    {"MONITOR_STOP", S, false, nullptr, {}},
    {"MONITOR_CHECK", S, false, nullptr, {}},
    {"Single_instance", B, false, "FALSE", {}},
    {"Failover", B, false, "FALSE", {}},
    {"Is_Logical_hostname", B, false, "FALSE", {}},
    {"Is_Shared_address", B, false, "FALSE", {}},
    {"Init_nodes", E, false, "RG_primaries", {"RG_primaries", "RT_installed_nodes", nullptr}},
    {"API_version", I, false, "2", {}},
    {"Installed_nodes", L, false, kAllNodes, {}},
    {nullptr, S, false, nullptr, {}},
};

// The result points into the constant table, so it stays valid for the whole run. nullptr means no
// system property has that name; a type's extension properties are found with ext_decl().
const SysProp *find_sysprop(std::string_view name) {
    for (const SysProp *p = kSysProps; p->name; ++p)
        if (iequals(p->name, name))
            return p;
    return nullptr;
}

const GroupProp *find_group_prop(std::string_view name) {
    for (const GroupProp *p = kGroupProps; p->name; ++p)
        if (iequals(p->name, name))
            return p;
    return nullptr;
}

const TypeProp *find_type_prop(std::string_view name) {
    for (const TypeProp *p = kTypeProps; p->name; ++p)
        if (iequals(p->name, name))
            return p;
    return nullptr;
}

namespace {

// Stops at the null that ends the list or after N slots, whichever is first. N must not be more
// than the size of the row's array: Failover_mode fills five of its six slots, and the null takes
// the last.
void add_choices(const char *const *choices, size_t n, ParamDecl *d) {
    for (size_t i = 0; i < n && choices[i]; ++i)
        d->choices.emplace_back(choices[i]);
}

// Call this last, when kind, limits and choices are in place, because parse_value() judges the
// text by them: an Enum default would be refused while the choices are still empty. Refused text
// leaves has_default false.
void set_default(const char *def, ParamDecl *d) {
    if (!def)
        return;
    std::string why;
    d->has_default = parse_value(*d, def, &d->default_value, &why);
}

}  // namespace

bool sysprop_decl(const TypeRec &type, const SysProp &p, ParamDecl *out) {
    // These have no declaration to give, so they are turned away before the type's own list is
    // searched.
    if (p.presence == Presence::Derived || p.presence == Presence::State)
        return false;
    for (const ParamDecl &d : type.params) {
        if (!d.extension && iequals(d.name, p.name)) {
            *out = d;
            // The type's entry decides limits, default and tunability, but the name gets the
            // table's spelling and the kind is the table's, whatever the type said. For an Enum
            // the choices are the table's too.
            out->name = p.name;
            out->kind = p.kind;
            if (p.kind == Kind::Enum) {
                out->choices.clear();
                add_choices(p.choices, 6, out);
            }
            return true;
        }
    }
    // A Declared property that the type does not list does not exist for its resources. An Always
    // property does, with the table's default: Failover_mode is then NONE.
    if (p.presence != Presence::Always)
        return false;
    ParamDecl d;
    d.name = p.name;
    d.kind = p.kind;
    d.tunable = p.tunable;
    add_choices(p.choices, 6, &d);
    set_default(p.def, &d);
    *out = std::move(d);
    return true;
}

// Only extension entries count, so an extension property and a system property of the same name do
// not get mixed up. The pointer is into type.params and is good only while that vector is
// unchanged.
const ParamDecl *ext_decl(const TypeRec &type, std::string_view name) {
    for (const ParamDecl &d : type.params)
        if (d.extension && iequals(d.name, name))
            return &d;
    return nullptr;
}

bool effective_value(const PropMap &own, const ParamDecl &decl, Value *out) {
    auto it = own.find(decl.name);
    // A stored value whose kind no longer matches the declaration is passed over as if it had not
    // been set, and the default applies.
    if (it != own.end() && it->second.kind == decl.kind) {
        *out = it->second;
        return true;
    }
    if (decl.has_default) {
        *out = decl.default_value;
        // The kind is set again because sysprop_decl() may have replaced the declared kind after
        // the default was parsed.
        out->kind = decl.kind;
        return true;
    }
    // A string or a list with neither value nor default is simply empty. The other kinds have no
    // such neutral value, so for them the answer is false and *OUT is left as it was.
    if (decl.kind == Kind::StringArray || decl.kind == Kind::String) {
        Value v;
        v.kind = decl.kind;
        *out = std::move(v);
        return true;
    }
    return false;
}

ParamDecl group_decl(const GroupProp &p) {
    ParamDecl d;
    d.name = p.name;
    d.kind = p.kind;
    d.has_min = p.has_min;
    d.min = p.min;
    add_choices(p.choices, 3, &d);
    // Comes after the minimum and the choices, so the default is checked against both: the "1" of
    // Maximum_primaries passes its minimum of 1.
    set_default(p.def, &d);
    return d;
}

ParamDecl type_decl(const TypeProp &p) {
    ParamDecl d;
    d.name = p.name;
    d.kind = p.kind;
    add_choices(p.choices, 3, &d);
    set_default(p.def, &d);
    return d;
}

// SOFT, RESTART_ONLY, LOG_ONLY and any text not known here all give 2, so a code cannot be turned
// back into its mode.
int32_t failover_mode_code(std::string_view mode) {
    if (iequals(mode, "NONE"))
        return 0;
    if (iequals(mode, "HARD"))
        return 1;
    return 2;
}

// Any text other than Scalable, the empty one included, counts as Failover.
int32_t rg_mode_code(std::string_view mode) {
    return iequals(mode, "Scalable") ? 2 : 1;
}

int32_t init_nodes_code(std::string_view v) {
    return iequals(v, "RT_installed_nodes") ? 1 : 0;
}

std::string one_line(std::string_view v) {
    std::string out;
    // The char has to be unsigned: where char is signed, bytes from 0x80 up would be negative,
    // pass the test below 0x20 and be escaped. As it is they go through unchanged, so UTF-8 text
    // stays readable. A newline becomes the four characters \x0a.
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Cuts first and escapes afterwards, so the result can be up to four times kShownBytes long. The
// cut counts bytes and may fall inside a UTF-8 character.
std::string shown_head(std::string_view v) {
    return one_line(v.substr(0, kShownBytes));
}

namespace {

// A value as a message quotes it: in quotes, with the length of one cut short.
std::string shown(const std::string &v) {
    std::string out = "'";
    out += shown_head(v);
    out += "'";
    if (v.size() > kShownBytes)
        out += " (cut short, " + std::to_string(v.size()) + " bytes)";
    return out;
}

}  // namespace

// *OUT is written only on success, after check_value() has passed the finished value.
bool parse_value(const ParamDecl &decl, std::string_view text, Value *out, std::string *why) {
    Value v;
    v.kind = decl.kind;
    std::string t(text);
    switch (decl.kind) {
        case Kind::Int: {
            char *end = nullptr;
            // strtol tells an overflow only through errno, so it is cleared first. Where long has
            // 64 bits, 3000000000 gets past strtol and is stopped by the INT32_MAX test. Empty
            // text needs its own test, since *end is then '\0' and it would read as 0. Blanks in
            // front are taken, blanks behind are not: " 7" is 7, "7 " is refused.
            errno = 0;
            long n = strtol(t.c_str(), &end, 10);
            if (t.empty() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
                *why = shown(t) + " is not an integer";
                return false;
            }
            v.num = (int32_t)n;
            break;
        }
        case Kind::Boolean:
            if (iequals(t, "TRUE")) {
                v.num = 1;
            } else if (iequals(t, "FALSE")) {
                v.num = 0;
            } else {
                *why = shown(t) + " is not TRUE or FALSE";
                return false;
            }
            break;
        case Kind::Enum: {
            bool found = false;
            for (const std::string &c : decl.choices) {
                if (iequals(c, t)) {
                    // Stores the spelling of the declaration, not the one given, because
                    // check_value() compares choices exactly.
                    v.text = c;
                    found = true;
                    break;
                }
            }
            if (!found) {
                std::string all;
                for (const std::string &c : decl.choices)
                    all += (all.empty() ? "" : ", ") + c;
                *why = shown(t) + " is not one of " + all;
                return false;
            }
            break;
        }
        case Kind::StringArray:
            // Empty text is a list of no items, not of one empty item. "a,b" gives two items;
            // "a,,b", ",a" and "a," are refused for the empty one.
            if (!t.empty()) {
                size_t start = 0;
                for (;;) {
                    size_t comma = t.find(',', start);
                    // For the last item COMMA is npos, which as a count makes substr take all that
                    // is left.
                    std::string item =
                        t.substr(start, comma == std::string::npos ? comma : comma - start);
                    if (item.empty()) {
                        *why = shown(t) + " has an empty item";
                        return false;
                    }
                    v.items.push_back(std::move(item));
                    if (comma == std::string::npos)
                        break;
                    start = comma + 1;
                }
            }
            break;
        default:
            v.text = std::move(t);
    }
    if (!check_value(decl, v, why))
        return false;
    *out = std::move(v);
    return true;
}

// Can be called on its own for a Value that did not come from text, so it also tests what
// parse_value() already rules out, such as a comma inside a list item.
bool check_value(const ParamDecl &decl, const Value &v, std::string *why) {
    if (v.kind != decl.kind) {
        *why = "a value of the wrong kind";
        return false;
    }
    // Lengths are in bytes, so a two-byte UTF-8 character counts as two. For a list the limits
    // apply to each item, not to the joined text.
    auto length_ok = [&](const std::string &s) {
        if (decl.has_minlength && s.size() < (size_t)decl.minlength) {
            *why = shown(s) + " is shorter than " + std::to_string(decl.minlength) + " characters";
            return false;
        }
        if (decl.has_maxlength && s.size() > (size_t)decl.maxlength) {
            *why = shown(s) + " is longer than " + std::to_string(decl.maxlength) + " characters";
            return false;
        }
        return true;
    };
    switch (v.kind) {
        case Kind::Int:
            if (decl.has_min && v.num < decl.min) {
                *why = std::to_string(v.num) + " is below the minimum " + std::to_string(decl.min);
                return false;
            }
            if (decl.has_max && v.num > decl.max) {
                *why = std::to_string(v.num) + " is above the maximum " + std::to_string(decl.max);
                return false;
            }
            return true;
        case Kind::Boolean:
            return v.num == 0 || v.num == 1;
        case Kind::Enum:
            // An exact match: for the choice HARD the text "hard" fails here, unless parse_value()
            // has replaced it with the declared spelling.
            for (const std::string &c : decl.choices)
                if (c == v.text)
                    return true;
            *why = shown(v.text) + " is not one of its choices";
            return false;
        case Kind::StringArray:
            if (decl.has_array_minsize && v.items.size() < (size_t)decl.array_minsize) {
                *why = "the list needs at least " + std::to_string(decl.array_minsize) + " items";
                return false;
            }
            if (decl.has_array_maxsize && v.items.size() > (size_t)decl.array_maxsize) {
                *why = "the list takes at most " + std::to_string(decl.array_maxsize) + " items";
                return false;
            }
            for (const std::string &item : v.items) {
                if (item.empty()) {
                    *why = "the list has an empty item";
                    return false;
                }
                // The comma separates items in the text form, so an item "a,b" would be printed by
                // format_value() and read back as two.
                if (item.find(',') != std::string::npos) {
                    *why = "list item '" + item + "' holds a comma";
                    return false;
                }
                if (!length_ok(item))
                    return false;
            }
            return true;
        default:
            return length_ok(v.text);
    }
}

// The reverse of parse_value(): a value that passed check_value() gives text that parses to the
// same value under the same declaration. An empty list becomes "".
std::string format_value(const Value &v) {
    switch (v.kind) {
        case Kind::Int:
            return std::to_string(v.num);
        case Kind::Boolean:
            return v.num ? "TRUE" : "FALSE";
        case Kind::StringArray: {
            std::string s;
            for (size_t i = 0; i < v.items.size(); ++i)
                s += (i ? "," : "") + v.items[i];
            return s;
        }
        default:
            return v.text;
    }
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName)
        return false;
    // The ranges are spelled out so that the locale has no say in what a letter is. Since the
    // comma is not among them, a valid name can always be an item of a list.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace orch::model
