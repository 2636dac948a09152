// Arbitrary lines through the receiver's status line reader and through
// sscanf(line, "HTTP/1.%u %u"), the conversion it stands in for: both take
// the same lines with the same numbers.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "http_status_line_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.c_str();  // the receiver's lines end at their first NUL
    unsigned int minor = 0, status = 0, want_minor = 0, want_status = 0;
    bool ours = dovovi::parse_status_line(line.c_str(), &minor, &status);
    bool theirs = sscanf(line.c_str(), "HTTP/1.%u %u", &want_minor, &want_status) == 2;
    if (ours != theirs || (ours && (minor != want_minor || status != want_status)))
        abort();
    return 0;
}
