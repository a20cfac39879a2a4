// orchadm: the administrator's command for the cluster configuration.
//
// This file reads the command's first words and hands the rest to the
// subcommand, one file per noun (orchadm.h); it reports what they throw.
#include <stdio.h>

#include <string>
#include <string_view>

#include "orchadm.h"

namespace orchadm {
namespace {

// noun_usage cuts the help of a noun out of this text, so each command keeps to one line that
// starts with two spaces, orchadm, the noun and a space. A continuation line would be left out of
// that help.
const char kUsage[] =
    "usage:\n"
    "  orchadm init [-c CLUSTER] [--store STORE]\n"
    "  orchadm cluster set -p NAME=VALUE...\n"
    "  orchadm cluster show [--json]\n"
    "  orchadm node add NODE [-i ID] [--store STORE]\n"
    "  orchadm node list [--json]\n"
    "  orchadm node remove NODE\n"
    "  orchadm type register FILE [-b RT_BASEDIR]\n"
    "  orchadm type list [--json]\n"
    "  orchadm group create GROUP [-p NAME=VALUE]...\n"
    "  orchadm group set GROUP -p NAME=VALUE...\n"
    "  orchadm group show GROUP [--json]\n"
    "  orchadm group delete GROUP\n"
    "  orchadm group online GROUP [-n NODE]\n"
    "  orchadm group offline GROUP\n"
    "  orchadm group switch GROUP -n NODE\n"
    "  orchadm group restart GROUP\n"
    "  orchadm resource create RES -g GROUP -t TYPE [-p NAME=VALUE]... [-x NAME=VALUE]...\n"
    "  orchadm resource set RES [-p NAME=VALUE]... [-x NAME=VALUE]...\n"
    "  orchadm resource show RES [--json]\n"
    "  orchadm resource delete RES\n"
    "  orchadm resource enable|disable|monitor|unmonitor RES\n"
    "  orchadm resource clear RES [-n NODE]\n"
    "  orchadm status [GROUP|RESOURCE] [--json] [--watch]\n"
    "  orchadm events [GROUP] [--since TIME] [--follow] [--json]\n"
    "  orchadm loglevel TYPE N\n"
    "-p sets a system-defined property, -x an extension property; a list is\n"
    "written comma-separated (Port_list=389/tcp,636/tcp), an empty value is\n"
    "the empty list.\n"
    "STORE is the cluster store: an SQLite file (an absolute path) or\n"
    "etcd://HOST:PORT[,HOST:PORT]...[/CLUSTER]; init, and node add of this host,\n"
    "write it to this node's store file, where every program of the node finds\n"
    "it when ORCH_STORE is not set.\n"
    "Cluster properties: Heartbeat_timeout (seconds, 2 to 3600), Node_lease_ttl\n"
    "(seconds, 3 to 120), Event_history (events kept per group, 10 to 100000).\n"
    "TIME is a local date and time (YYYY-MM-DD[ HH:MM[:SS]]) or a time ago (10m:\n"
    "s, m, h or d); events --follow goes on until interrupted.\n"
    "group online, offline, switch and restart and resource clear are carried\n"
    "out by this node's orchd; they wait until the group has settled.\n"
    "Each command's own --help tells what it does and what its options mean;\n"
    "orchadm NOUN --help lists the commands of a noun (group, resource, ...).\n";

// The lines of kUsage that begin with "  orchadm NOUN ": a noun's commands.
std::string noun_usage(const std::string &noun) {
    // The space at the end of want keeps a noun from matching a longer word that starts with it.
    // For type, want is "  orchadm type " and two lines are kept, register and list.
    std::string out = "usage:\n", want = "  orchadm " + noun + " ", text = kUsage;
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        // Without a final newline the last line ends at the end of the text; at then becomes size
        // + 1 and the loop stops.
        if (nl == std::string::npos)
            nl = text.size();
        if (text.compare(at, want.size(), want) == 0)
            out.append(text, at, nl - at).append("\n");
    }
    return out;
}

// ---- dispatch ----

struct Command {
    const char *noun;
    const char *verb;  // null: the noun is the whole command
    void (*run)(int, char **);
};

// run scans the table from top to bottom, so rows of one noun need not be adjacent; their order is
// the order of the verbs in its error message. A row with a null verb is taken as soon as it is
// reached, so later rows of the same noun would not be.
const Command kCommands[] = {
    {"init", nullptr, cmd_init},
    {"cluster", "set", cmd_cluster_set},
    {"cluster", "show", cmd_cluster_show},
    {"node", "add", cmd_node_add},
    {"node", "list", cmd_node_list},
    {"type", "register", cmd_type_register},
    {"type", "list", cmd_type_list},
    {"group", "create", cmd_group_create},
    {"group", "set", cmd_group_set},
    {"group", "show", cmd_group_show},
    {"resource", "create", cmd_resource_create},
    {"resource", "set", cmd_resource_set},
    {"resource", "show", cmd_resource_show},
    {"loglevel", nullptr, cmd_loglevel},
    {"node", "remove", cmd_node_remove},
    {"group", "delete", cmd_group_delete},
    {"group", "online", cmd_group_online},
    {"group", "offline", cmd_group_offline},
    {"group", "switch", cmd_group_switch},
    {"group", "restart", cmd_group_restart},
    {"resource", "delete", cmd_resource_delete},
    {"resource", "enable", cmd_resource_enable},
    {"resource", "disable", cmd_resource_disable},
    {"resource", "monitor", cmd_resource_monitor},
    {"resource", "unmonitor", cmd_resource_unmonitor},
    {"resource", "clear", cmd_resource_clear},
    {"status", nullptr, cmd_status},
    {"events", nullptr, cmd_events},
};

// Finds the row for the first one or two words and calls its function. A return means success with
// exit code 0; failures, and the help of a noun, leave as exceptions that main turns into output
// and an exit code.
int run(int argc, char **argv) {
    if (argc < 2)
        throw Usage("no command given (orchadm help lists them)");
    std::string noun = argv[1];
    if (noun == "help" || noun == "--help" || noun == "-h") {
        fputs(kUsage, stdout);
        return 0;
    }
    bool known_noun = false;
    for (const Command &c : kCommands) {
        if (noun != c.noun)
            continue;
        known_noun = true;
        if (!c.verb) {
            c.run(argc - 1, argv + 1);
            return 0;
        }
        // Asked on the noun's first row, before its verbs are compared. A --help after the verb is
        // not seen here and goes on to the subcommand; so does that of status --help, since its
        // row has no verb.
        if (argc >= 3 &&
            (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h"))
            throw Help{noun_usage(noun)};
        if (argc >= 3 && std::string(argv[2]) == c.verb) {
            // orchadm node add n2 -i 4 has argc 6 and passes on argc 4 with add, n2, -i, 4.
            c.run(argc - 2, argv + 2);
            return 0;
        }
    }
    if (!known_noun)
        throw Usage("unknown command " + noun + " (orchadm help lists them)");
    std::string verbs;
    // A noun that gets this far has no null verb in its rows, since such a row would have returned
    // above, so c.verb can be appended.
    for (const Command &c : kCommands)
        if (noun == c.noun)
            verbs += std::string(verbs.empty() ? "" : ", ") + c.verb;
    // orchadm node gives "node needs a subcommand: add, list, remove"; orchadm node drop gives
    // "node drop: unknown; use add, list, remove".
    throw Usage(
        noun +
        (argc < 3 ? " needs a subcommand: " : " " + std::string(argv[2]) + ": unknown; use ") +
        verbs);
}

}  // namespace
}  // namespace orchadm

int main(int argc, char **argv) {
    try {
        return orchadm::run(argc, argv);
    } catch (const orchadm::Help &h) {
        fputs(h.text.c_str(), stdout);
        return 0;
    } catch (const orchadm::Usage &e) {
        fprintf(stderr, "orchadm: %s\n", e.what());
        return 2;
    } catch (const orchadm::Failure &e) {
        fprintf(stderr, "orchadm: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        // Clauses are tried in order, so this general one stays last. It gives a library
        // exception, such as bad_alloc, the same one-line report and exit code 1.
        fprintf(stderr, "orchadm: %s\n", e.what());
        return 1;
    }
}
