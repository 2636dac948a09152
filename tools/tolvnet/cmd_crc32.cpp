// tolvnet crc32 [FILE...]: the CRC-32 of each file, or of standard input.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "crc32.h"

namespace {

// Checksums one open stream; false on a read error (errno tells which).
bool checksum_stream(FILE *in, uint32_t *result) {
    uint32_t crc;
    // Callers print strerror(errno) for any failure, so errno is set here to give them a
    // meaningful message.
    if (!CRC32_Init(&crc)) {
        errno = ENOMEM;
        return false;
    }
    // Static, to keep 64 KB off the stack. The calls share it, so two streams cannot be read at
    // the same time from different threads.
    static unsigned char buf[64 * 1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        CRC32_UpdateBytes(&crc, buf, n);
    // fread returns 0 both at the end of the input and on an error; only ferror tells them apart.
    // On an error *result is left untouched.
    if (ferror(in))
        return false;
    CRC32_Final(&crc);
    *result = crc;
    return true;
}

void help() {
    printf("usage: tolvnet crc32 [--] [FILE...]\n"
           "Prints the CRC-32 (as zlib and gzip compute it) of each FILE as eight\n"
           "hexadecimal digits followed by the file's name ('-' is standard input);\n"
           "without FILE, the digits alone for standard input.\n"
           "Exit status: 0 when every FILE was read, 1 when one could not be, 2 for a\n"
           "usage error.\n");
}

int run_crc32(int argc, char **argv) {
    std::vector<std::string> files;
    int r = tolvnet_tool::ReadArguments(
        "crc32", argc, argv, {}, [](int, const char *) { return true; }, &files, help);
    if (r >= 0)
        return r;
    // Without operands the digits stand alone. An explicit "-" goes through the loop below instead
    // and is printed with "-" as its name.
    if (files.empty()) {
        uint32_t crc;
        if (!checksum_stream(stdin, &crc)) {
            fprintf(stderr, "tolvnet crc32: standard input: %s\n", strerror(errno));
            return 1;
        }
        printf("%08x\n", (unsigned)crc);
        return 0;
    }
    // Becomes 1 at the first file that fails and stays so, while the remaining files are still
    // read and printed.
    int status = 0;
    for (const std::string &file : files) {
        const char *name = file.c_str();
        bool is_stdin = strcmp(name, "-") == 0;
        FILE *in = is_stdin ? stdin : fopen(name, "rb");
        if (!in) {
            fprintf(stderr, "tolvnet crc32: %s: %s\n", name, strerror(errno));
            status = 1;
            continue;
        }
        uint32_t crc;
        bool ok = checksum_stream(in, &crc);
        // Saved before fclose, which may change errno and so spoil the message below.
        int saved = errno;
        if (!is_stdin)
            fclose(in);
        if (!ok) {
            fprintf(stderr, "tolvnet crc32: %s: %s\n", name, strerror(saved));
            status = 1;
            continue;
        }
        printf("%08x  %s\n", (unsigned)crc, name);
    }
    return status;
}

}  // namespace

TOLVNET_COMMAND(crc32, "crc32", "[--] [FILE...]", "CRC-32 of each file (standard input without FILE)", run_crc32);
