// tolvnet idna [--email] NAME...: the ASCII (IDNA) form of host names or
// e-mail addresses.
#include <stdio.h>
#include <string.h>

#include "charencoding.h"
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "zelslab.h"

namespace {

void help() {
    printf("usage: tolvnet idna [--email] [--] NAME...\n"
           "Prints the ASCII form of each UTF-8 host NAME on a line of its own: every\n"
           "label with a non-ASCII character becomes \"xn--\" and its Punycode, after\n"
           "simple lowercase folding (names of plain ASCII are printed unchanged).\n"
           "The full stops U+3002, U+FF0E and U+FF61 separate labels like '.'.\n"
           "With --email each NAME is an e-mail address: the part after the first '@'\n"
           "is converted, the part before it is kept.  Use -- before a NAME that\n"
           "begins with '-'.\n"
           "Exit status: 0 when every NAME was converted, 1 when one could not be\n"
           "(invalid UTF-8, a label beginning or ending with '-', \"--\" in the third\n"
           "and fourth place of a non-ASCII label, a label longer than 63 characters,\n"
           "no '@' with --email), 2 for a usage error.\n");
}

int run_idna(int argc, char **argv) {
    bool email = false;
    std::vector<std::string> names;
    int r = tolvnet_tool::ReadArguments(
        "idna", argc, argv, {{"email", 0, false, 1}},
        [&](int, const char *) {
            email = true;
            return true;
        },
        &names, help);
    if (r >= 0)
        return r;
    if (names.empty()) {
        tolvnet_tool::UsageError("idna", "no NAME given");
        return tolvnet_tool::kUsageError;
    }
    int status = 0;
    for (const std::string &name : names) {
        char *converted = email ? ConvertEmailAddrFromUTF8ToIDNA_WithAlloc(name.c_str())
                                : ConvertStringFromUTF8ToIDNA_WithAlloc(name.c_str());
        if (!converted) {
            fprintf(stderr, "tolvnet idna: %s: cannot be converted\n", name.c_str());
            status = 1;
            continue;
        }
        printf("%s\n", converted);
        slab_cbcontext_free(converted, __FILE__, __LINE__);
    }
    return status;
}

}  // namespace

TOLVNET_COMMAND(idna, "idna", "[--email] [--] NAME...", "ASCII (IDNA, Punycode) form of host names or e-mail addresses",
                run_idna);
