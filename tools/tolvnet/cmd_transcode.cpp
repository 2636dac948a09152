// tolvnet transcode --from ENC --to ENC [--fallback C]: standard input to
// standard output through the library's string transcoders.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "charencoding.h"
#include "args.h"
#include "command.h"
#include "zelslab.h"

namespace {

enum Encoding { kNone, kUtf8, kIso8859_1, kUcs2, kUcs2Le, kUcs2Be, kCp437, kWindows1252 };

struct Name {
    const char *name;
    Encoding enc;
};

const Name kNames[] = {
    {"utf-8", kUtf8},           {"utf8", kUtf8},
    {"iso-8859-1", kIso8859_1}, {"latin1", kIso8859_1},
    {"ucs-2", kUcs2},           {"ucs-2le", kUcs2Le},
    {"ucs-2be", kUcs2Be},       {"cp437", kCp437},
    {"ibm437", kCp437},         {"windows-1252", kWindows1252},
    {"cp1252", kWindows1252},
};

Encoding parse_encoding(const char *s) {
    for (const Name &n : kNames)
        if (strcasecmp(s, n.name) == 0)
            return n.enc;
    return kNone;
}

void usage(FILE *out) {
    fprintf(out, "usage: tolvnet transcode --from ENC --to ENC [--fallback C]\n"
                 "Converts standard input to standard output.\n"
                 "  --from: utf-8, iso-8859-1, ucs-2 (byte order from a byte order mark,\n"
                 "          else guessed from the zero bytes), ucs-2le, ucs-2be\n"
                 "  --to:   utf-8, iso-8859-1, cp437, windows-1252\n"
                 "  --fallback C: the character written for one the target cannot hold\n"
                 "          (a single character, itself in the target); without it such a\n"
                 "          character is an error.\n"
                 "UCS-2 is read one 16-bit unit per character: surrogate pairs are not\n"
                 "combined.  Input that is not UTF-8 is converted to UTF-8 first.  Zero\n"
                 "bytes (zero units in UCS-2) are kept.  Code page 437 writes U+2302 as\n"
                 "0x7F; DEL takes the fallback.\n"
                 "Exit status: 0 on success, 1 for invalid UTF-8 or a character without\n"
                 "fallback, 2 for a usage error.\n");
}

bool read_all(FILE *in, std::string *data) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        data->append(buf, n);
    return !ferror(in);
}

// Takes a converter's new string; false when there was none.
bool take(char *s, std::string *out) {
    if (!s)
        return false;
    out->append(s);
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return true;
}

// UCS-2 byte order by the rule of ConvertLenStringFromUCS2ToUTF8_WithAlloc:
// a byte order mark, else more pairs (00, x) than (x, 00) mean big-endian.
// Needed only for input holding zero units, which is converted in pieces.
bool ucs2_big_endian(const std::string &d, size_t *skip) {
    *skip = 0;
    if (d.size() >= 2 && (unsigned char)d[0] == 0xFE && (unsigned char)d[1] == 0xFF) {
        *skip = 2;
        return true;
    }
    if (d.size() >= 2 && (unsigned char)d[0] == 0xFF && (unsigned char)d[1] == 0xFE) {
        *skip = 2;
        return false;
    }
    long score = 0;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        bool a = d[i] == 0, b = d[i + 1] == 0;
        score += a && !b ? 1 : !a && b ? -1 : 0;
    }
    return score > 0;
}

// Input in any source encoding into UTF-8; zero characters are kept.
// False when memory ran short (a converter returned less than it was given).
bool to_utf8(Encoding from, const std::string &in, std::string *out) {
    if (from == kUtf8) {
        *out = in;
        return true;
    }
    if (from == kIso8859_1) {
        size_t start = 0;
        for (;;) {
            size_t end = in.find('\0', start);
            std::string piece = in.substr(start, end == std::string::npos ? std::string::npos : end - start);
            size_t before = out->size();
            if (!take(ConvertStringFromISO8859_1ToUTF8_WithAlloc(piece.c_str()), out) ||
                NumberOfUTF8Chars(out->c_str() + before) != piece.size())
                return false;
            if (end == std::string::npos)
                return true;
            out->push_back('\0');
            start = end + 1;
        }
    }
    // UCS-2: without zero units the whole input goes to the converter as it
    // is; otherwise piece by piece between the zero units.
    const unsigned char *u = reinterpret_cast<const unsigned char *>(in.data());
    size_t units = in.size() / 2;
    bool has_zero = false;
    for (size_t i = 0; i < units && !has_zero; i++)
        has_zero = u[2 * i] == 0 && u[2 * i + 1] == 0;
    if (!has_zero) {
        char *s = from == kUcs2     ? ConvertLenStringFromUCS2ToUTF8_WithAlloc(u, in.size())
                  : from == kUcs2Le ? ConvertLenStringFromUCS2LEToUTF8_WithAlloc(u, in.size())
                                    : ConvertLenStringFromUCS2BEToUTF8_WithAlloc(u, in.size());
        if (!take(s, out))
            return false;
        size_t expected = units;
        if (from == kUcs2 && in.size() >= 2 && ((u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE)))
            expected--;
        return NumberOfUTF8Chars(out->c_str()) == expected;
    }
    size_t skip = 0;
    bool big = from == kUcs2Be;
    if (from == kUcs2)
        big = ucs2_big_endian(in, &skip);
    // Converts [start, end) and appends it; false when memory ran short.
    auto piece = [&](size_t start, size_t end) {
        size_t before = out->size();
        char *s = big ? ConvertLenStringFromUCS2BEToUTF8_WithAlloc(u + start, end - start)
                      : ConvertLenStringFromUCS2LEToUTF8_WithAlloc(u + start, end - start);
        return take(s, out) && NumberOfUTF8Chars(out->c_str() + before) == (end - start) / 2;
    };
    size_t start = skip;
    for (size_t i = skip; i + 1 < in.size(); i += 2) {
        if (u[i] != 0 || u[i + 1] != 0)
            continue;
        if (!piece(start, i))
            return false;
        out->push_back('\0');
        start = i + 2;
    }
    return piece(start, in.size());
}

typedef int (*InPlace)(char *, unsigned char);

int to_windows1252(char *text, unsigned char fallback) {
    return ConvertStringFromUTF8ToWindows1252_With_Fallback(text, (char)fallback);
}

InPlace in_place(Encoding to) {
    switch (to) {
    case kIso8859_1: return ConvertStringFromUTF8ToISO8859_1_With_Fallback;
    case kCp437: return ConvertStringFromUTF8ToCP437_With_Fallback;
    case kWindows1252: return to_windows1252;
    default: return nullptr;
    }
}

int run_transcode(int argc, char **argv) {
    std::string from_value, to_value, fallback_value;
    bool has_fallback = false;
    std::vector<std::string> operands;
    enum { kFrom, kTo, kFallback };
    int r = tolvnet_tool::ReadArguments(
        "transcode", argc, argv, {{"from", 0, true, kFrom}, {"to", 0, true, kTo}, {"fallback", 0, true, kFallback}},
        [&](int id, const char *value) {
            if (id == kFrom)
                from_value = value;
            else if (id == kTo)
                to_value = value;
            else {
                fallback_value = value;
                has_fallback = true;
            }
            return true;
        },
        &operands, [] { usage(stdout); });
    if (r >= 0)
        return r;
    if (from_value.empty() || to_value.empty() || !operands.empty()) {
        tolvnet_tool::UsageError("transcode", "%s",
                                 !operands.empty() ? "no operands are taken: the text comes on standard input"
                                                   : "--from ENC and --to ENC are needed");
        return tolvnet_tool::kUsageError;
    }
    const char *from_arg = from_value.c_str(), *to_arg = to_value.c_str();
    const char *fallback_arg = has_fallback ? fallback_value.c_str() : nullptr;
    Encoding from = parse_encoding(from_arg), to = parse_encoding(to_arg);
    if (from == kNone || from == kCp437 || from == kWindows1252) {
        fprintf(stderr, "tolvnet transcode: cannot read from '%s'\n", from_arg);
        return 2;
    }
    if (to != kUtf8 && !in_place(to)) {
        fprintf(stderr, "tolvnet transcode: cannot write to '%s'\n", to_arg);
        return 2;
    }
    InPlace convert = in_place(to);

    // The fallback: one character, itself written in the target code page.
    unsigned char fallback = 0;
    if (fallback_arg) {
        if (!convert) {
            fprintf(stderr, "tolvnet transcode: --fallback applies to one-byte code pages only\n");
            return 2;
        }
        std::string f = fallback_arg;
        if (f.empty() || NumberOfUTF8Chars(f.c_str()) != 1 || convert(&f[0], 0) != 0 || f[0] == 0) {
            fprintf(stderr, "tolvnet transcode: --fallback needs one character that %s holds\n", to_arg);
            return 2;
        }
        fallback = (unsigned char)f[0];
    }

    std::string input;
    if (!read_all(stdin, &input)) {
        perror("tolvnet transcode: standard input");
        return 1;
    }
    std::string utf8;
    if (!to_utf8(from, input, &utf8)) {
        fprintf(stderr, "tolvnet transcode: out of memory\n");
        return 1;
    }

    std::string output;
    if (!convert) {
        output.swap(utf8);
    } else {
        // Piece by piece between zero bytes, which every target keeps.
        size_t start = 0;
        for (;;) {
            size_t end = utf8.find('\0', start);
            std::string piece = utf8.substr(start, end == std::string::npos ? std::string::npos : end - start);
            int rc = convert(&piece[0], fallback);
            if (rc == -1) {
                fprintf(stderr, "tolvnet transcode: the input is not valid UTF-8\n");
                return 1;
            }
            if (rc == -2) {
                fprintf(stderr, "tolvnet transcode: a character has no form in %s (see --fallback)\n", to_arg);
                return 1;
            }
            output.append(piece.c_str());
            if (end == std::string::npos)
                break;
            output.push_back('\0');
            start = end + 1;
        }
    }
    if (fwrite(output.data(), 1, output.size(), stdout) != output.size() || fflush(stdout) != 0) {
        perror("tolvnet transcode: standard output");
        return 1;
    }
    return 0;
}

}  // namespace

TOLVNET_COMMAND(transcode, "transcode", "--from ENC --to ENC [--fallback C]",
                "convert standard input between UTF-8, ISO-8859-1, UCS-2, CP437 and Windows-1252", run_transcode);
