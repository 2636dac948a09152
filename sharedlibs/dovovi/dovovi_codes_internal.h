// The texts of named result codes: one table of {code, text} per family and
// one lookup, shared by the *_strerror functions of every module.
#ifndef DOVOVI_CODES_INTERNAL_H
#define DOVOVI_CODES_INTERNAL_H

#include <stddef.h>

namespace dovovi {

struct CodeText {
    int code;
    const char *text;
};

// The text every *_strerror function gives for a value it does not know.
constexpr const char *kUnknownCodeText = "unknown";

// The text of code in table, or NULL when the table has no such code.
template <size_t N>
const char *find_code_text(const CodeText (&table)[N], int code) {
    for (const CodeText &row : table)
        if (row.code == code)
            return row.text;
    return nullptr;
}

// The text of code in table, or unknown (kUnknownCodeText unless a family
// has its own).
template <size_t N>
const char *code_text(const CodeText (&table)[N], int code, const char *unknown = kUnknownCodeText) {
    const char *text = find_code_text(table, code);
    return text ? text : unknown;
}

}  // namespace dovovi

#endif
