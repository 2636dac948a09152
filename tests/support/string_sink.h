// An XML writer's byte sink that keeps what it receives in a string.
#ifndef TOLVNET_TEST_STRING_SINK_H
#define TOLVNET_TEST_STRING_SINK_H

#include <string>

#include "dovoviio_base.h"

namespace tolvnet_test {

// Appends every byte the writer hands on to text.
struct StringSink : dovovi::IStreamer {
    std::string text;
    void out_bytes(char const *data, unsigned long n) override { text.append(data, n); }
};

}  // namespace tolvnet_test

#endif
