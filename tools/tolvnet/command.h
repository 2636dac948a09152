// Subcommands of the tolvnet tool register themselves here.
#ifndef TOLVNET_TOOL_COMMAND_H
#define TOLVNET_TOOL_COMMAND_H

namespace tolvnet_tool {

// argv[0] is the subcommand's name.  Returns the process exit code.
typedef int (*CommandFn)(int argc, char **argv);

struct Command {
    const char *name;
    const char *usage;    // one line: the arguments
    const char *summary;  // one line: what it does
    CommandFn run;
};

// Adds a command to the table (called from static initialisers).
bool RegisterCommand(const Command &command);

}  // namespace tolvnet_tool

#define TOLVNET_COMMAND(ident, name, usage, summary, fn)                                                               \
    static const bool tolvnet_command_registered_##ident =                                                             \
        ::tolvnet_tool::RegisterCommand(::tolvnet_tool::Command{name, usage, summary, fn})

#endif
