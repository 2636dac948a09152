// tolvnet transcode --from ENC --to ENC [--fallback C]: standard input to
// standard output through the library's string transcoders.
#include <stdint.h>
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
                 "The input is converted in blocks as it arrives: on an error, what came\n"
                 "before it has been written.  UCS-2 without a byte order mark takes the\n"
                 "byte order guessed from its first 64 KiB.\n"
                 "Exit status: 0 on success, 1 for invalid UTF-8 or a character without\n"
                 "fallback, 2 for a usage error.\n");
}

// The input is converted block by block: each block of standard input is
// converted and written before the next one is read, so that memory stays
// the same whatever the input's size.  A character cut by the end of a block
// (a UTF-8 sequence, a UCS-2 unit) is carried over to the next one.
constexpr size_t kBlock = 64 * 1024;

// Reads up to n bytes (fewer only at the end of the input or on an error).
size_t read_block(unsigned char *buf, size_t n, bool *failed) {
    size_t got = fread(buf, 1, n, stdin);
    if (got < n && ferror(stdin))
        *failed = true;
    return got;
}

bool write_out(const void *data, size_t n) { return n == 0 || fwrite(data, 1, n, stdout) == n; }

// Where the last complete UTF-8 character of buf[0, n) ends: the bytes from
// there on are the start of a sequence that the next block completes.  Bytes
// that can never become a character are left in the block for the converter
// to refuse.
size_t utf8_complete(const unsigned char *buf, size_t n) {
    size_t i = n, back = 0;
    while (i > 0 && back < 4 && (buf[i - 1] & 0xC0) == 0x80) {
        i--;
        back++;
    }
    if (i == 0 || back >= 4)
        return n;
    unsigned char lead = buf[i - 1];
    size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    return need > back + 1 ? i - 1 : n;
}

typedef int (*InPlace)(char *, unsigned char);

// What happened to one piece.
enum Outcome { kDone, kInvalid, kUnmapped, kNoMemory, kWriteFailed };

// The output side: UTF-8 text (NUL-terminated, n bytes) is written as it is
// or converted in place into the target code page first.
struct Sink {
    InPlace convert;
    unsigned char fallback;

    Outcome Put(char *utf8, size_t n) const {
        if (convert && n) {
            int rc = convert(utf8, fallback);
            if (rc == -1)
                return kInvalid;
            if (rc == -2)
                return kUnmapped;
            n = strlen(utf8);
        }
        return write_out(utf8, n) ? kDone : kWriteFailed;
    }
    // A zero character of the input, which every target keeps.
    Outcome Zero() const { return write_out("", 1) ? kDone : kWriteFailed; }
};

// Takes a converter's new string for a piece of `in` characters and hands it
// on; a piece that came back empty ran out of memory.
Outcome put_new(char *s, size_t in, const Sink &sink) {
    if (!s)
        return kNoMemory;
    size_t n = strlen(s);
    Outcome o = n == 0 && in != 0 ? kNoMemory : sink.Put(s, n);
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return o;
}

// Hands the pieces of [0, n) between zero characters to convert(start,
// stop), writing a zero character after each but the last; next_zero(at)
// is the first zero character at or after at, or n.
template <typename NextZero, typename Convert>
Outcome for_each_piece(size_t n, NextZero next_zero, Convert convert, const Sink &sink) {
    for (size_t at = 0;;) {
        size_t stop = next_zero(at);
        Outcome o = stop > at ? convert(at, stop) : kDone;
        if (o == kDone && stop < n)
            o = sink.Zero();
        if (o != kDone || stop >= n)
            return o;
        at = stop + 1;
    }
}

// The first zero byte in buf[at, n), or n.
size_t next_zero_byte(const unsigned char *buf, size_t at, size_t n) {
    const void *zero = memchr(buf + at, 0, n - at);
    return zero ? (size_t)(static_cast<const unsigned char *>(zero) - buf) : n;
}

// UTF-8 input: blocks cut after their last complete character, split at
// zero bytes.
Outcome stream_utf8(const Sink &sink, bool *read_failed) {
    static unsigned char buf[kBlock + 4 + 1];
    size_t carry = 0;
    for (;;) {
        size_t n = carry + read_block(buf + carry, kBlock, read_failed);
        bool last = n == carry;
        if (n == 0)
            return kDone;
        if (!sink.convert) {  // UTF-8 to UTF-8: copied as it is
            if (!write_out(buf, n))
                return kWriteFailed;
            carry = 0;
            if (last)
                return kDone;
            continue;
        }
        size_t end = last ? n : utf8_complete(buf, n);
        unsigned char rest[4];
        carry = n - end;
        memcpy(rest, buf + end, carry);
        buf[end] = 0;
        Outcome o = for_each_piece(
            end, [&](size_t at) { return next_zero_byte(buf, at, end); },
            [&](size_t at, size_t stop) { return sink.Put(reinterpret_cast<char *>(buf + at), stop - at); }, sink);
        if (o != kDone)
            return o;
        memcpy(buf, rest, carry);
        if (last)
            return kDone;
    }
}

// ISO-8859-1 input: every byte is a character; split at zero bytes.
Outcome stream_iso8859_1(const Sink &sink, bool *read_failed) {
    static unsigned char buf[kBlock + 1];
    for (;;) {
        size_t n = read_block(buf, kBlock, read_failed);
        if (n == 0)
            return kDone;
        buf[n] = 0;
        Outcome o = for_each_piece(
            n, [&](size_t at) { return next_zero_byte(buf, at, n); },
            [&](size_t at, size_t stop) {
                return put_new(ConvertStringFromISO8859_1ToUTF8_WithAlloc(reinterpret_cast<char *>(buf + at)),
                               stop - at, sink);
            },
            sink);
        if (o != kDone)
            return o;
        if (n < kBlock)
            return kDone;
    }
}

// The first zero unit in u[from, units), or units.
size_t next_zero_unit(const unsigned char *u, size_t from, size_t units) {
    size_t i = from;
    // Four units at a time: a 16-bit lane that is zero (the classic
    // has-zero test on 16-bit lanes; byte order does not matter for zero).
    for (; i + 4 <= units; i += 4) {
        uint64_t w;
        memcpy(&w, u + 2 * i, 8);
        if ((w - 0x0001000100010001ull) & ~w & 0x8000800080008000ull)
            break;
    }
    for (; i < units; i++)
        if (u[2 * i] == 0 && u[2 * i + 1] == 0)
            return i;
    return units;
}

// The byte order of UCS-2 input by the rule of
// ConvertLenStringFromUCS2ToUTF8_WithAlloc, from its first n bytes: a byte
// order mark (*skip set to its 2 bytes), else more pairs (00, x) than
// (x, 00) mean big-endian.
bool ucs2_big_endian(const unsigned char *buf, size_t n, size_t *skip) {
    if (n >= 2 && ((buf[0] == 0xFE && buf[1] == 0xFF) || (buf[0] == 0xFF && buf[1] == 0xFE))) {
        *skip = 2;
        return buf[0] == 0xFE;
    }
    long score = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        bool a = buf[i] == 0, b = buf[i + 1] == 0;
        score += a && !b ? 1 : !a && b ? -1 : 0;
    }
    return score > 0;
}

// UCS-2 input: blocks of whole units (an odd byte carried over, and
// ignored at the end), split at zero units.  With from kUcs2 the byte order
// comes from a byte order mark, else is guessed from the first block by
// the rule of ConvertLenStringFromUCS2ToUTF8_WithAlloc.
Outcome stream_ucs2(Encoding from, const Sink &sink, bool *read_failed) {
    static unsigned char buf[kBlock + 2];
    size_t carry = 0;
    bool first = true, big = from == kUcs2Be;
    for (;;) {
        size_t n = carry + read_block(buf + carry, kBlock, read_failed);
        bool last = n < kBlock + carry;
        size_t skip = 0;
        if (first && from == kUcs2)
            big = ucs2_big_endian(buf, n, &skip);
        first = false;
        const unsigned char *u = buf + skip;
        size_t units = (n - skip) / 2;
        Outcome o = for_each_piece(
            units, [&](size_t at) { return next_zero_unit(u, at, units); },
            [&](size_t at, size_t stop) {
                const unsigned char *p = u + 2 * at;
                unsigned long len = (unsigned long)(2 * (stop - at));
                return put_new(big ? ConvertLenStringFromUCS2BEToUTF8_WithAlloc(p, len)
                                   : ConvertLenStringFromUCS2LEToUTF8_WithAlloc(p, len),
                               stop - at, sink);
            },
            sink);
        if (o != kDone)
            return o;
        carry = (n - skip) % 2;
        if (carry)
            buf[0] = buf[n - 1];
        if (last)
            return kDone;
    }
}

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

    Sink sink = {convert, fallback};
    bool read_failed = false;
    Outcome o = from == kUtf8        ? stream_utf8(sink, &read_failed)
                : from == kIso8859_1 ? stream_iso8859_1(sink, &read_failed)
                                     : stream_ucs2(from, sink, &read_failed);
    if (read_failed) {
        perror("tolvnet transcode: standard input");
        return 1;
    }
    switch (o) {
    case kDone: break;
    case kInvalid: fprintf(stderr, "tolvnet transcode: the input is not valid UTF-8\n"); return 1;
    case kUnmapped:
        fprintf(stderr, "tolvnet transcode: a character has no form in %s (see --fallback)\n", to_arg);
        return 1;
    case kNoMemory: fprintf(stderr, "tolvnet transcode: out of memory\n"); return 1;
    case kWriteFailed: perror("tolvnet transcode: standard output"); return 1;
    }
    if (fflush(stdout) != 0) {
        perror("tolvnet transcode: standard output");
        return 1;
    }
    return 0;
}

}  // namespace

TOLVNET_COMMAND(transcode, "transcode", "--from ENC --to ENC [--fallback C]",
                "convert standard input between UTF-8, ISO-8859-1, UCS-2, CP437 and Windows-1252", run_transcode);
