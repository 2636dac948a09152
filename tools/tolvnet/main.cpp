// tolvnet: the library's functions from the command line.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "args.h"
#include "command.h"

namespace tolvnet_tool {

static std::vector<Command> &table() {
    static std::vector<Command> commands;
    return commands;
}

bool RegisterCommand(const Command &command) {
    table().push_back(command);
    return true;
}

}  // namespace tolvnet_tool

static void usage(FILE *out) {
    auto commands = tolvnet_tool::table();
    std::sort(commands.begin(), commands.end(), [](const tolvnet_tool::Command &a, const tolvnet_tool::Command &b) {
        return strcmp(a.name, b.name) < 0;
    });
    fprintf(out, "usage: tolvnet COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const auto &c : commands)
        fprintf(out, "  %s %s\n      %s\n", c.name, c.usage, c.summary);
    fprintf(out, "\n'tolvnet COMMAND --help' describes one command; 'tolvnet --version' prints the\n"
                 "versions of the tool and of the library.\n");
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        tolvnet_tool::PrintVersion();
        return 0;
    }
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto &c : tolvnet_tool::table())
        if (strcmp(c.name, argv[1]) == 0)
            return c.run(argc - 1, argv + 1);
    fprintf(stderr, "tolvnet: unknown command '%s'\n\n", argv[1]);
    usage(stderr);
    return 2;
}
