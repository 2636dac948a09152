// Large inputs from small ones, for the XML targets: a piece of markup
// repeated thousands of times (many attributes or declarations on one
// element, long chains of nested elements), which byte-wise mutation alone
// does not reach within a fuzzing run.  With a per-input time limit, work
// that grows faster than the input becomes a finding.
//
// Layout of the bytes given to Expand: two bytes of repeat count (high byte
// first), then up to five fields separated by zero bytes:
//
//   head, opening, middle, closing, tail
//
// The text is head, `count` copies of opening, middle, `count` copies of
// closing, tail.  In a copy of opening or closing every '#' becomes the
// copy's number in decimal, and the closings come in reverse order, so that
// "<p#:e xmlns:p#='u'>" and "</p#:e>" nest to a depth of count with a prefix
// of its own on every level.  Copies stop at kMaxExpanded bytes.
#ifndef TOLVNET_FUZZ_LARGE_INPUT_H
#define TOLVNET_FUZZ_LARGE_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzzlarge {

constexpr size_t kMaxExpanded = 4u << 20;

inline void AppendCopy(std::string *out, const std::string &piece, size_t number) {
    std::string digits = std::to_string(number);
    for (char c : piece) {
        if (c == '#')
            *out += digits;
        else
            *out += c;
    }
}

inline std::string Expand(const uint8_t *data, size_t size) {
    std::string out;
    if (size < 2)
        return out;
    size_t count = (size_t)data[0] << 8 | data[1];
    std::string fields[5];
    int field = 0;
    for (size_t i = 2; i < size; i++) {
        if (data[i] == 0 && field < 4)
            field++;
        else
            fields[field] += (char)data[i];
    }
    const std::string &head = fields[0], &opening = fields[1], &middle = fields[2],
                      &closing = fields[3], &tail = fields[4];
    out = head;
    // A copy of both pieces takes at most five times their length (numbers
    // have at most five digits).
    size_t per_copy = 5 * (opening.size() + closing.size());
    size_t copies = 0;
    if (per_copy > 0)
        while (copies < count && head.size() + (copies + 1) * per_copy <= kMaxExpanded)
            AppendCopy(&out, opening, copies++);
    out += middle;
    for (size_t i = copies; i-- > 0;)
        AppendCopy(&out, closing, i);
    out += tail;
    return out;
}

}  // namespace fuzzlarge

#endif
