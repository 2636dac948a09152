// The argument reader every subcommand uses, so that all of them read
// options alike:
//   --name VALUE, --name=VALUE, -x VALUE, -xVALUE, and -abc for several
//   short options without values; "--" ends the options; everything else is
//   an operand, kept in order;
//   --help and -h print the command's help to standard output (exit 0),
//   --version prints the tool's and the library's version (exit 0);
//   an unknown option or a missing value is a usage error (exit 2) with one
//   wording everywhere.
#ifndef TOLVNET_TOOL_ARGS_H
#define TOLVNET_TOOL_ARGS_H

#include <functional>
#include <string>
#include <vector>

namespace tolvnet_tool {

// Exit code of a usage error, for every subcommand.
constexpr int kUsageError = 2;

struct Option {
    const char *long_name;  // without the dashes; NULL for a short option only
    char short_name;        // 0 for a long option only
    bool takes_value;
    int id;  // handed to the callback
};

// Called for each option in order; value is NULL for an option without a
// value.  Returns false after printing a message with UsageError when the
// value is not acceptable.
typedef std::function<bool(int id, const char *value)> OptionFn;

// Reads argv (argv[0] is the subcommand's name).  Returns -1 when the
// command goes on (operands filled), or the exit code to end with: 0 after
// --help or --version, kUsageError after a usage error (already printed).
int ReadArguments(const char *command, int argc, char **argv, const std::vector<Option> &options,
                  const OptionFn &on_option, std::vector<std::string> *operands, void (*help)());

// Prints "tolvnet COMMAND: MESSAGE" and the hint to --help on standard
// error; returns false, for use in an OptionFn.
bool UsageError(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The version line that --version prints.
void PrintVersion();

}  // namespace tolvnet_tool

#endif
