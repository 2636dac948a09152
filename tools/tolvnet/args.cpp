/*
 * Splits a subcommand's arguments into options, which go to a callback as they are met, and
 * operands, which are appended to a vector. ReadArguments walks argv once from index 1, so options
 * ahead of a bad argument have already reached the callback when the error is found. Errors found
 * here are printed through UsageError; a callback that returns false has to print its own message.
 * The caller goes on only when the result is negative.
 */
#include "args.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dovovi_version.h"

namespace tolvnet_tool {

bool UsageError(const char *command, const char *format, ...) {
    fprintf(stderr, "tolvnet %s: ", command);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, "\n(see 'tolvnet %s --help')\n", command);
    return false;
}

void PrintVersion() { printf("tolvnet %s (libtolvnet %s)\n", TOLVNET_TOOL_VERSION, dovovi_version()); }

int ReadArguments(const char *command, int argc, char **argv, const std::vector<Option> &options,
                  const OptionFn &on_option, std::vector<std::string> *operands, void (*help)()) {
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {  // "-" alone is an operand
            operands->push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            help();
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            PrintVersion();
            return 0;
        }
        if (arg[1] == '-') {
            const char *name = arg + 2;
            const char *eq = strchr(name, '=');
            // For --max-redirs=5 the length is 10, so only max-redirs is compared. Length and
            // characters must both agree, which means an abbreviation such as --max is unknown.
            size_t len = eq ? (size_t)(eq - name) : strlen(name);
            const Option *found = nullptr;
            for (const Option &o : options)
                if (o.long_name && strlen(o.long_name) == len && strncmp(o.long_name, name, len) == 0)
                    found = &o;
            if (!found) {
                UsageError(command, "unknown option '--%.*s'", (int)len, name);
                return kUsageError;
            }
            const char *value = nullptr;
            // Text after '=' is the value even when empty, so --name= passes "". Without '=' the
            // next argument is consumed, even if it begins with a dash.
            if (found->takes_value) {
                if (eq)
                    value = eq + 1;
                else if (i + 1 < argc)
                    value = argv[++i];
                else {
                    UsageError(command, "option '--%s' needs a value", found->long_name);
                    return kUsageError;
                }
            } else if (eq) {
                UsageError(command, "option '--%s' takes no value", found->long_name);
                return kUsageError;
            }
            if (!on_option(found->id, value))
                return kUsageError;
            continue;
        }
        // One or more short options: -abc, -oFILE, -o FILE.
        for (const char *p = arg + 1; *p; p++) {
            const Option *found = nullptr;
            for (const Option &o : options)
                if (o.short_name == *p)
                    found = &o;
            if (!found) {
                UsageError(command, "unknown option '-%c'", *p);
                return kUsageError;
            }
            const char *value = nullptr;
            if (found->takes_value) {
                // In -sofile, s takes no value and o then gets "file"; in -so the o takes the next
                // argument.
                if (p[1])
                    value = p + 1;
                else if (i + 1 < argc)
                    value = argv[++i];
                else {
                    UsageError(command, "option '-%c' needs a value", *p);
                    return kUsageError;
                }
            }
            if (!on_option(found->id, value))
                return kUsageError;
            // The value used up the rest of this argument or the next one, so no option letters
            // are left here.
            if (value)
                break;
        }
    }
    return -1;
}

}  // namespace tolvnet_tool
