// A registration file is one JSON object (the format is described in
// docs/registration.md).  Everything in it is checked here, strictly: an
// unknown key is refused rather than ignored, because a misspelt bound or
// default would otherwise be lost without a word.
#include "registration.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "model.h"

namespace orchadm {

namespace {

using nlohmann::ordered_json;
using orch::Kind;
using orch::ParamDecl;
using orch::Tunable;
using orch::Value;
namespace model = orch::model;

// The words finish json_value's "must be" message. Kind::String has no case of its own and falls
// to the default, as it does in json_value's switch.
const char *kind_word(Kind k) {
    switch (k) {
        case Kind::Int:
            return "an integer";
        case Kind::Boolean:
            return "true or false";
        case Kind::Enum:
            return "one of its values";
        case Kind::StringArray:
            return "a list of texts";
        default:
            return "a text";
    }
}

// An integer of J that fits 32 bits into *OUT.  The library keeps numbers
// above INT64_MAX unsigned, and reading one of them as int64_t would wrap
// it into range (18446744073709551615 would pass as -1).
bool int32_of(const ordered_json &j, int32_t *out) {
    // The unsigned test comes first because is_number_integer is true of unsigned numbers as well.
    // 2147483648 is refused here and -2147483649 by the signed branch, while 1.0 is refused
    // because the library holds it as a floating-point number. On refusal *OUT is left alone.
    if (j.is_number_unsigned()) {
        if (j.get<uint64_t>() > (uint64_t)INT32_MAX)
            return false;
    } else if (!j.is_number_integer() || j.get<int64_t>() < INT32_MIN ||
               j.get<int64_t>() > INT32_MAX) {
        return false;
    }
    *out = (int32_t)j.get<int64_t>();
    return true;
}

// Converts J to a value of DECL's kind; WHAT names it in messages.
Value json_value(const ordered_json &j, const ParamDecl &decl, const std::string &what) {
    // OK records only whether J has the right JSON type and leads to the one message below the
    // switch. A value that passes is then put to model::check_value with the whole of DECL, so
    // DECL must be complete before this is called.
    Value v;
    v.kind = decl.kind;
    bool ok = true;
    switch (decl.kind) {
        case Kind::Int:
            ok = int32_of(j, &v.num);
            break;
        case Kind::Boolean:
            ok = j.is_boolean();
            if (ok)
                v.num = j.get<bool>() ? 1 : 0;
            break;
        case Kind::Enum: {
            ok = j.is_string();
            if (!ok)
                break;
            // A text that parse_value turns down throws at once with its reason; a J that is no
            // text at all gets the message below the switch instead.
            std::string why;
            if (!model::parse_value(decl, j.get<std::string>(), &v, &why))
                throw Failure(what + ": " + why);
            break;
        }
        case Kind::StringArray:
            ok = j.is_array();
            // A J that is not an array is still walked, since the library iterates over a single
            // value as one item. OK is false by then and nothing in the loop sets it back, so
            // items gathered that way are never returned.
            for (const auto &item : j) {
                if (!item.is_string()) {
                    ok = false;
                    break;
                }
                v.items.push_back(item.get<std::string>());
            }
            break;
        default:
            ok = j.is_string();
            if (ok)
                v.text = j.get<std::string>();
    }
    if (!ok)
        throw Failure(what + " must be " + kind_word(decl.kind));
    std::string why;
    if (!model::check_value(decl, v, &why))
        throw Failure(what + ": " + why);
    return v;
}

// Spellings are compared exactly, and a J that is not a text ends at the same message as an
// unknown word. "none" becomes Tunable::Never.
Tunable tunable_of(const ordered_json &j, const std::string &what) {
    if (j.is_string()) {
        std::string t = j.get<std::string>();
        if (t == "none")
            return Tunable::Never;
        if (t == "at_creation")
            return Tunable::AtCreation;
        if (t == "when_disabled")
            return Tunable::WhenDisabled;
        if (t == "anytime")
            return Tunable::Anytime;
    }
    throw Failure(what + " must be \"none\", \"at_creation\", \"when_disabled\" or \"anytime\"");
}

// read_decl calls this for extension properties alone; a system-defined one has its kind copied
// from the model table by read_params.
Kind kind_of(const ordered_json &j, const std::string &what) {
    if (j.is_string()) {
        std::string t = j.get<std::string>();
        if (t == "string")
            return Kind::String;
        if (t == "int")
            return Kind::Int;
        if (t == "boolean")
            return Kind::Boolean;
        if (t == "enum")
            return Kind::Enum;
        if (t == "stringarray")
            return Kind::StringArray;
    }
    throw Failure(what + " must be \"string\", \"int\", \"boolean\", \"enum\" or \"stringarray\"");
}

// V holds nothing until int32_of succeeds, so it must not be read before the throw. A whole number
// outside 32 bits, such as 3000000000, is refused here too.
int32_t int_of(const ordered_json &j, const std::string &what) {
    int32_t v;
    if (!int32_of(j, &v))
        throw Failure(what + " must be an integer");
    return v;
}

// Reads the declaration J of one resource property into D, whose name,
// extension flag and (for a system-defined one) kind and choices are set.
void read_decl(const ordered_json &j, const std::string &where, ParamDecl *d) {
    if (!j.is_object())
        throw Failure(where + " must be an object");
    std::string p = where + ": ";
    // The keys are all looked at before one is used, so an unknown key is reported ahead of a bad
    // value. The empty branches accept a key: a new one needs its name here as well as the code
    // below that reads it.
    for (const auto &[key, val] : j.items()) {
        if (key == "type" || key == "values") {
            if (!d->extension)
                throw Failure(p + "the kind of a system-defined property is fixed");
        } else if (key == "default" || key == "tunable" || key == "description") {
        } else if (key == "min" || key == "max" || key == "minlength" || key == "maxlength" ||
                   key == "array_minsize" || key == "array_maxsize") {
        } else {
            throw Failure(p + "unknown key \"" + key + "\"");
        }
    }
    // J is const, and the library's operator[] on a const object requires the key to exist, so
    // each lookup in this function stands behind a contains test. Kind and choices are settled
    // first because the bounds and the default are judged by them.
    if (d->extension) {
        if (!j.contains("type"))
            throw Failure(p + "\"type\" is missing");
        d->kind = kind_of(j["type"], p + "\"type\"");
        if (d->kind == Kind::Enum) {
            if (!j.contains("values") || !j["values"].is_array() || j["values"].empty())
                throw Failure(p + "an enum needs a non-empty list of \"values\"");
            for (const auto &c : j["values"]) {
                if (!c.is_string() || !model::valid_name(c.get<std::string>()))
                    throw Failure(p + "enum values must be names");
                // Each value is compared by iequals with the choices kept so far, which hold the
                // file's order and spelling.
                for (const auto &seen : d->choices)
                    if (orch::iequals(seen, c.get<std::string>()))
                        throw Failure(p + "enum value " + seen + " is given twice");
                d->choices.push_back(c.get<std::string>());
            }
        } else if (j.contains("values")) {
            throw Failure(p + "\"values\" belongs to an enum");
        }
    }
    // The flag is kept apart from the number so that a bound of 0 differs from no bound. A key
    // that is absent leaves both untouched.
    auto bound = [&](const char *key, bool *has, int32_t *v) {
        if (j.contains(key)) {
            *has = true;
            *v = int_of(j[key], p + "\"" + key + "\"");
        }
    };
    bound("min", &d->has_min, &d->min);
    bound("max", &d->has_max, &d->max);
    bound("minlength", &d->has_minlength, &d->minlength);
    bound("maxlength", &d->has_maxlength, &d->maxlength);
    bound("array_minsize", &d->has_array_minsize, &d->array_minsize);
    bound("array_maxsize", &d->has_array_maxsize, &d->array_maxsize);
    // The bounds are matched to the kind only after they are read, so a well-formed bound on the
    // wrong kind is still refused. A boolean or an enum takes none of the six.
    bool numeric = d->kind == Kind::Int;
    bool lengths = d->kind == Kind::String || d->kind == Kind::StringArray;
    if ((d->has_min || d->has_max) && !numeric)
        throw Failure(p + "min and max bound integers");
    if ((d->has_minlength || d->has_maxlength) && !lengths)
        throw Failure(p + "minlength and maxlength bound texts");
    if ((d->has_array_minsize || d->has_array_maxsize) && d->kind != Kind::StringArray)
        throw Failure(p + "array_minsize and array_maxsize bound lists");
    // A pair is compared only when both halves are given. Equal bounds pass: min 5 with max 5
    // leaves one value, while min 6 with max 5 is refused.
    if ((d->has_min && d->has_max && d->min > d->max) ||
        (d->has_minlength && d->has_maxlength && d->minlength > d->maxlength) ||
        (d->has_array_minsize && d->has_array_maxsize && d->array_minsize > d->array_maxsize))
        throw Failure(p + "a lower bound is above its upper bound");
    // Without this key D keeps the tunability it came with, which for a system-defined property is
    // the model table's.
    if (j.contains("tunable"))
        d->tunable = tunable_of(j["tunable"], p + "\"tunable\"");
    if (j.contains("description")) {
        if (!j["description"].is_string())
            throw Failure(p + "\"description\" must be a text");
        d->description = j["description"].get<std::string>();
    }
    // The default is read last because json_value checks it against *D, whose kind, choices and
    // bounds must be final by then.
    if (j.contains("default")) {
        d->has_default = true;
        d->default_value = json_value(j["default"], *d, p + "the default");
    } else if (d->tunable == Tunable::Never) {
        // check_tunable refuses such a property even at creation, so without a default
        // set_resource_props could never complete a resource of this type.
        throw Failure(p + "a property that is never tunable needs a default");
    }
}

// The method programs are the type's texts other than RT_basedir,
// RT_version and RT_description.
bool is_method(const model::TypeProp &tp) {
    // parse_registration uses this test both ways: a name under "methods" must pass it, and a key
    // at the top level must fail it.
    return tp.kind == Kind::String && !std::string_view(tp.name).starts_with("RT_");
}

// Both sections append to the same T->params, told apart later by the extension flag. Name, kind
// and choices are prepared here, and read_decl fills in the rest from the declaration.
void read_params(const ordered_json &j, bool extension, orch::TypeRec *t) {
    const char *section = extension ? "extension_properties" : "system_properties";
    if (!j.is_object())
        throw Failure(std::string("\"") + section + "\" must be an object");
    for (const auto &[name, decl] : j.items()) {
        std::string where = std::string(section) + " " + name;
        ParamDecl d;
        d.extension = extension;
        const model::SysProp *sp = model::find_sysprop(name);
        if (extension) {
            if (!model::valid_name(name))
                throw Failure(where + ": not a valid property name");
            // The two sorts of property must not share a name: set_resource_props tracks the names
            // given with -p and -x in one set, and points the user from one option to the other by
            // looking a name up in both places.
            if (sp)
                throw Failure(where + ": the name of a system-defined property");
            d.name = name;
        } else {
            if (!sp)
                throw Failure(where + ": no such system-defined property");
            if (!sp->declarable)
                throw Failure(where + ": not a property that a type declares");
            // The model's own spelling is stored, not the file's. Kind, tunability and choices are
            // copied before read_decl runs, since it relies on them.
            d.name = sp->name;
            d.kind = sp->kind;
            d.tunable = sp->tunable;
            // The list of choices ends at a null pointer, and the loop reads its first entry at
            // once, so the list itself must not be null.
            for (const char *const *c = sp->choices; *c; ++c)
                d.choices.emplace_back(*c);
        }
        for (const ParamDecl &seen : t->params)
            if (orch::iequals(seen.name, d.name))
                throw Failure(where + ": declared twice");
        read_decl(decl, where, &d);
        t->params.push_back(std::move(d));
    }
}

}  // namespace

// The keys may come in any order, so each is checked and stored as it is met, and only afterwards
// is the record tested for what is missing and given its defaults. No partly filled record is
// returned, since each problem throws.
orch::TypeRec parse_registration(const std::string &text, const std::string &source) {
    ordered_json j;
    try {
        j = ordered_json::parse(text);
    } catch (const ordered_json::exception &e) {
        // Not only parse_error: a number too large for any C++ type is an
        // out_of_range, and a file is refused the same way whatever the
        // library calls its fault.
        std::string what = e.what();
        size_t at = what.find("] ");  // drop the library's own error id
        throw Failure(source + ": " + (at == std::string::npos ? what : what.substr(at + 2)));
    }
    if (!j.is_object())
        throw Failure(source + ": a registration is a JSON object");
    std::string p = source + ": ";
    orch::TypeRec t;
    // Messages thrown inside this block do not name the file. The catch at its end puts SOURCE in
    // front of them once, so code added here should not do so itself.
    try {
        for (const auto &[key, val] : j.items()) {
            if (key == "resource_type") {
                if (!val.is_string() || !model::valid_name(val.get<std::string>()))
                    throw Failure("\"resource_type\" must be a valid type name");
                t.name = val.get<std::string>();
            } else if (key == "methods") {
                if (!val.is_object())
                    throw Failure("\"methods\" must be an object");
                for (const auto &[m, prog] : val.items()) {
                    const model::TypeProp *tp = model::find_type_prop(m);
                    // Besides being found, the name must equal the model's spelling exactly, and
                    // so must the keys at the top level.
                    if (!tp || tp->name != m || !is_method(*tp))
                        throw Failure("methods: no such method " + m);
                    // A slash is refused so that the entry stays a plain name below RT_basedir and
                    // cannot be a path. Whether the program exists is not looked at here.
                    if (!prog.is_string() || prog.get<std::string>().empty() ||
                        prog.get<std::string>().find('/') != std::string::npos)
                        throw Failure("methods " + m + " must name a program in RT_basedir");
                    t.props[tp->name] = Value::str(prog.get<std::string>());
                }
            } else if (key == "system_properties") {
                read_params(val, false, &t);
            } else if (key == "extension_properties") {
                read_params(val, true, &t);
            } else {
                const model::TypeProp *tp = model::find_type_prop(key);
                if (!tp || tp->name != key || is_method(*tp))
                    throw Failure("unknown key \"" + key + "\"");
                ParamDecl d = model::type_decl(*tp);
                // "all" is a text where a list is otherwise expected, so it is handled before
                // json_value could refuse it. It is stored as a list of the single item kAllNodes,
                // and the continue skips the checks on node names.
                if (key == "Installed_nodes" && val.is_string()) {
                    if (val.get<std::string>() != "all")
                        throw Failure("Installed_nodes must be \"all\" or a list of node names");
                    t.props[tp->name] = Value::list({model::kAllNodes});
                    continue;
                }
                Value v = json_value(val, d, key);
                if (key == "Installed_nodes") {
                    if (v.items.empty())
                        throw Failure("Installed_nodes lists no node");
                    for (const auto &n : v.items)
                        if (!model::valid_name(n))
                            throw Failure("Installed_nodes: " + n + " is not a node name");
                }
                // The test for an empty text must stay ahead of the look at its first character.
                if (key == "RT_basedir" && (v.text.empty() || v.text[0] != '/'))
                    throw Failure("RT_basedir must be an absolute path");
                t.props[tp->name] = std::move(v);
            }
        }
        if (t.name.empty())
            throw Failure("\"resource_type\" is missing");
        // The table ends at an entry with a null name. A missing required property throws, a
        // missing optional one gets its default, and one with neither stays out of the map, where
        // readers such as prop supply their own fallback.
        for (const model::TypeProp *tp = model::kTypeProps; tp->name; ++tp) {
            if (t.props.count(tp->name))
                continue;
            if (tp->required)
                throw Failure(std::string(tp->name) + " is missing" +
                              (is_method(*tp) ? " from \"methods\"" : ""));
            ParamDecl d = model::type_decl(*tp);
            if (d.has_default)
                t.props[tp->name] = d.default_value;
        }
    } catch (const Failure &e) {
        throw Failure(p + e.what());
    }
    return t;
}

orch::TypeRec read_registration(const std::string &path) {
    std::ifstream f(path);
    if (!f)
        throw Failure(path + ": cannot be read");
    // The whole file is gathered before parsing. An empty file leaves SS empty, and the parser
    // then refuses the empty text as it would other bad JSON.
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad())
        throw Failure(path + ": cannot be read");
    return parse_registration(ss.str(), path);
}

}  // namespace orchadm
