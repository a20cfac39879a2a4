/*
 * Builds the argument list by pairing each default with its option and leaving out those whose
 * property name the caller's list already holds, so no default appears beside its replacement.
 */
#include "orvel_resource_args.h"

#include <utility>

namespace orveltest {

std::vector<std::string> resource_create_args(const std::string &resource, const std::string &group,
                                              const std::string &type,
                                              const std::string &server_root, int port,
                                              const std::vector<std::string> &props) {
    std::vector<std::pair<std::string, std::string>> defaults = {
        {"-x", "Confdir_list=" + server_root},
        {"-p", "Port_list=" + std::to_string(port) + "/tcp"},
        {"-p", "Thorough_probe_interval=1"},
        {"-p", "START_TIMEOUT=30"},
        {"-p", "STOP_TIMEOUT=10"},
        {"-p", "MONITOR_STOP_TIMEOUT=10"},
        {"-x", "Probe_timeout=2"}};
    std::vector<std::string> args = {"resource", "create", resource, "-g", group, "-t", type};
    // With no '=', find gives npos and the whole string is the name; "Port_list=389/tcp" gives
    // "Port_list".
    auto name = [](const std::string &assignment) {
        return assignment.substr(0, assignment.find('='));
    };
    for (const auto &[opt, assignment] : defaults) {
        bool overridden = false;
        // Assignments sit at odd indexes, after their options. Only names are compared, so a "-x"
        // entry also displaces a "-p" default.
        for (size_t i = 1; i < props.size(); i += 2)
            overridden = overridden || name(props[i]) == name(assignment);
        if (!overridden) {
            args.push_back(opt);
            args.push_back(assignment);
        }
    }
    // Copied unchanged, so repeats within props remain.
    args.insert(args.end(), props.begin(), props.end());
    return args;
}

}  // namespace orveltest
