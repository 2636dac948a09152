// tolvnet c14n [--inherit NAME=URI ...] FILE: the canonical form of the
// element in FILE on standard output.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "net_dictionary.h"
#include "read_file.h"
#include "xmlcanon.h"

namespace {

const char kUsage[] = "usage: tolvnet c14n [--inherit NAME=URI ...] FILE\n"
                      "Writes the canonical form of the XML element in FILE ('-': standard input)\n"
                      "to standard output.  --inherit declares the namespace that the prefix of\n"
                      "the first element is bound to outside FILE, when that element's local name\n"
                      "is NAME (for example --inherit Body=http://schemas.xmlsoap.org/soap/envelope/\n"
                      "for a Body element cut out of its envelope); it may be given several times.\n"
                      "Exits with 1 when the canonicalizer counted errors (the output is then not\n"
                      "a canonical form), 2 on a usage or file error.\n";

// Collects output bytes in a block and writes it out whenever it fills.
struct StdoutSink {
    // Bytes of block filled so far. It never passes the size of block, because put flushes a full
    // block before it stores the next byte.
    size_t used = 0;
    unsigned char block[16 * 1024];
    // Stays true once a write has come up short; later flushes do not clear it, so one test at the
    // end is enough.
    bool failed = false;
    void flush() {
        if (used && fwrite(block, 1, used, stdout) != used)
            failed = true;
        used = 0;
    }
};

// Output callback of the canonicalizer, called with one byte at a time. It returns 0 even after a
// failed write; the failure is kept in the sink and looked at when the run is over.
int put(void *context, unsigned char b) {
    StdoutSink *sink = static_cast<StdoutSink *>(context);
    if (sink->used == sizeof sink->block)
        sink->flush();
    sink->block[sink->used++] = b;
    return 0;
}

int run_c14n(int argc, char **argv) {
    dovovi::CDictionary inherited;
    bool have_inherited = false;
    std::vector<std::string> files;
    int r = tolvnet_tool::ReadArguments(
        "c14n", argc, argv, {{"inherit", 0, true, 1}},
        [&](int, const char *pair) {
            const char *eq = strchr(pair, '=');
            if (!eq || eq == pair)
                return tolvnet_tool::UsageError("c14n", "--inherit wants NAME=URI");
            std::string name(pair, (size_t)(eq - pair));
            // A failed Add has two possible causes, and Find tells them apart: a name that is
            // already there was given twice, otherwise memory ran out.
            if (!inherited.Add(name.c_str(), eq + 1))
                return tolvnet_tool::UsageError("c14n", "%s",
                                                inherited.Find(name.c_str()) ? "--inherit given twice for one NAME"
                                                                             : "out of memory");
            have_inherited = true;
            return true;
        },
        &files, [] { fputs(kUsage, stdout); });
    if (r >= 0)
        return r;
    if (files.size() != 1) {
        tolvnet_tool::UsageError("c14n", files.empty() ? "no FILE given" : "only one FILE");
        return tolvnet_tool::kUsageError;
    }
    const char *file = files[0].c_str();
    std::vector<unsigned char> text;
    if (!tolvnet_tool::ReadWholeFile(file, &text)) {
        fprintf(stderr, "tolvnet c14n: %s: %s\n", file, strerror(errno));
        return 2;
    }
    StdoutSink sink;
    // Without --inherit a null dictionary is passed rather than an empty one, and an empty file is
    // passed as a null pointer with length 0.
    int errors = XML_Canonicalize(&sink, text.empty() ? nullptr : text.data(), text.size(),
                                  have_inherited ? &inherited : nullptr, put);
    // The last block is usually only partly full, so it has to be written here, before fflush and
    // the test of failed.
    sink.flush();
    if (fflush(stdout) != 0 || sink.failed) {
        fprintf(stderr, "tolvnet c14n: standard output: %s\n", strerror(errno));
        return 2;
    }
    // By now the output has been written in full, so the exit status is what tells a caller that
    // it must not be used. A write failure is tested first and gives 2 even when errors were
    // counted.
    if (errors != 0) {
        fprintf(stderr, "tolvnet c14n: %s: %d error%s; the output is not a canonical form\n", file, errors,
                errors == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

}  // namespace

TOLVNET_COMMAND(c14n, "c14n", "[--inherit NAME=URI ...] FILE",
                "canonical XML of the element in FILE (exit 1 when it is malformed)", run_c14n);
