// String transcoders against glibc's iconv, and the IDNA conversion against
// libidn2's idn2_to_ascii_8z, on the same input.
//
// The to-UTF-8 cases produce a new string on both sides (iconv into a block
// of the worst-case size from malloc); the in-place cases copy the UTF-8 text
// into a work buffer first on our side (the conversion overwrites it) and
// convert into a fixed buffer on iconv's.  Every case checks that both sides
// give the same bytes before it is timed.
//
// The *_nonascii cases convert mostly non-ASCII text of 4 KiB, 64 KiB and
// 1 MiB of input (the argument) into UTF-8: their time must grow in
// proportion to the size.
//
// The IDNA case is not the same amount of work on both sides: libidn2 also
// normalises each name (NFC) and checks the contextual rules of IDNA 2008,
// which our conversion does not do.  Its name says so.
//
// Each case reports the whole process's heap per conversion
// (heap_bytes_per_op, heap_allocs_per_op) and, for ours, the slab's share.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <idn2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "charencoding.h"
#include "heap_counter.h"
#include "zelslab.h"

namespace {

// About 4 KiB of European text: mostly ASCII, some Latin-1 letters.
const std::string &LatinUtf8() {
    static const std::string text = [] {
        const char *para =
            "Der Gr\xC3\xB6\xC3\x9F" "enwahn des K\xC3\xB6nigs \xC3\xBC" "berstieg alles. "
            "Le ch\xC3\xA2teau \xC3\xA9tait d\xC3\xA9j\xC3\xA0 en ruine, mais la fa\xC3\xA7" "ade tenait. "
            "El ni\xC3\xB1o comi\xC3\xB3 una pi\xC3\xB1" "a en la ma\xC3\xB1" "ana. "
            "Device 7 reported status OK at 12:00, uptime 345600 s, firmware 2.4.1. ";
        std::string s;
        while (s.size() < 4096)
            s += para;
        return s;
    }();
    return text;
}

// About 4 KiB of text with Windows-1252 punctuation and the euro sign.
const std::string &Cp1252Utf8() {
    static const std::string text = [] {
        const char *para = "Price \xE2\x80\x9C" "basic\xE2\x80\x9D: 12 \xE2\x82\xAC \xE2\x80\x93 "
                           "\xC5\x93uvre \xE2\x80\xA6 caf\xC3\xA9 \xE2\x84\xA2 plain text follows here. ";
        std::string s;
        while (s.size() < 4096)
            s += para;
        return s;
    }();
    return text;
}

// About 4 KiB of text for code page 437: accents and box drawing.
const std::string &Cp437Utf8() {
    static const std::string text = [] {
        const char *para = "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90 M\xC3\xBCnchen \xC3\xA9t\xC3\xA9 "
                           "\xE2\x94\x82 status \xE2\x96\x91\xE2\x96\x92\xE2\x96\x93 ok \xC2\xB1" "5\xC2\xB0 "
                           "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x98 ";
        std::string s;
        while (s.size() < 4096)
            s += para;
        return s;
    }();
    return text;
}

// About 2 KiB of Chinese (three UTF-8 bytes per character).
const std::string &CjkUtf8() {
    static const std::string text = [] {
        const char *para = "\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D"
                           "\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87";
        std::string s;
        while (s.size() < 2048)
            s += para;
        return s;
    }();
    return text;
}

// Mostly non-ASCII Latin-1 text (about three letters in four from 0xA0 up)
// as UTF-8, long enough that its ISO-8859-1 form has `size` bytes.
std::string NonAsciiLatinUtf8(size_t size) {
    const char *word = "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC\xC3\x9F\xC3\xA7\xC3\xB1 \xC3\x85\xC3\xA6"
                       "\xC3\xB8\xC2\xAB\xC2\xBB\xC2\xB0 ";  // 14 letters and 2 spaces
    std::string s;
    size_t chars = 0;
    while (chars < size) {
        s += word;
        chars += 16;
    }
    // Cut at a character boundary to exactly `size` characters.
    size_t i = 0;
    for (size_t n = 0; n < size; n++)
        i += ((unsigned char)s[i] < 0x80) ? 1 : 2;
    return s.substr(0, i);
}

// Chinese with a space now and then, as UTF-8, of `units` characters.
std::string NonAsciiCjkUtf8(size_t units) {
    const char *para = "\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D"
                       "\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87 ";  // 9 characters and a space
    std::string s;
    size_t n = 0;
    while (n + 10 <= units) {
        s += para;
        n += 10;
    }
    for (; n < units; n++)
        s += " ";
    return s;
}

// iconv of a whole buffer into out; false on any failure.
bool IconvAll(iconv_t cd, const std::string &in, char *out, size_t out_size, size_t *out_len) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data()), *op = out;
    size_t il = in.size(), ol = out_size;
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1)
        return false;
    *out_len = (size_t)(op - out);
    return true;
}

std::string IconvString(const char *to, const char *from, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    std::vector<char> out(in.size() * 4 + 16);
    size_t n = 0;
    bool ok = cd != (iconv_t)-1 && IconvAll(cd, in, out.data(), out.size(), &n);
    if (cd != (iconv_t)-1)
        iconv_close(cd);
    return ok ? std::string(out.data(), n) : std::string("(iconv failed)");
}

std::string Ucs2Le(const std::string &utf8) { return IconvString("UCS-2LE", "UTF-8", utf8); }
std::string Latin1(const std::string &utf8) { return IconvString("ISO-8859-1", "UTF-8", utf8); }

// ---------------------------------------------------------------------------
// Into UTF-8

// Ours on the input, checked against iconv's result before timing.
void OursToUtf8(benchmark::State &state, const char *from, const std::string &in,
                char *(*convert)(const std::string &)) {
    char *check = convert(in);
    bool same = check && IconvString("UTF-8", from, in) == check;
    slab_cbcontext_free(check, __FILE__, __LINE__);
    if (!same) {
        state.SkipWithError("result differs from iconv's");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        char *s = convert(in);
        benchmark::DoNotOptimize(s);
        slab_cbcontext_free(s, __FILE__, __LINE__);
    }
    heap.Report(state, true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

char *IsoOf(const std::string &in) { return ConvertStringFromISO8859_1ToUTF8_WithAlloc(in.c_str()); }
char *Ucs2LeOf(const std::string &in) {
    return ConvertLenStringFromUCS2LEToUTF8_WithAlloc(reinterpret_cast<const unsigned char *>(in.data()), in.size());
}

void BM_IsoToUtf8_Tolvnet(benchmark::State &state) {
    OursToUtf8(state, "ISO-8859-1", Latin1(LatinUtf8()), IsoOf);
}

void IconvToUtf8(benchmark::State &state, const char *from, const std::string &in) {
    iconv_t cd = iconv_open("UTF-8", from);
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        size_t size = in.size() * 3 + 1, n = 0;
        char *out = static_cast<char *>(malloc(size));
        if (!IconvAll(cd, in, out, size - 1, &n)) {
            free(out);
            state.SkipWithError("iconv failed");
            break;
        }
        out[n] = 0;
        benchmark::DoNotOptimize(out);
        free(out);
    }
    heap.Report(state, false);
    iconv_close(cd);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_IsoToUtf8_Iconv(benchmark::State &state) { IconvToUtf8(state, "ISO-8859-1", Latin1(LatinUtf8())); }

void Ucs2ToUtf8Ours(benchmark::State &state, const std::string &utf8) {
    OursToUtf8(state, "UCS-2LE", Ucs2Le(utf8), Ucs2LeOf);
}

void BM_Ucs2LatinToUtf8_Tolvnet(benchmark::State &state) { Ucs2ToUtf8Ours(state, LatinUtf8()); }
void BM_Ucs2LatinToUtf8_Iconv(benchmark::State &state) { IconvToUtf8(state, "UCS-2LE", Ucs2Le(LatinUtf8())); }
void BM_Ucs2CjkToUtf8_Tolvnet(benchmark::State &state) { Ucs2ToUtf8Ours(state, CjkUtf8()); }
void BM_Ucs2CjkToUtf8_Iconv(benchmark::State &state) { IconvToUtf8(state, "UCS-2LE", Ucs2Le(CjkUtf8())); }

// Mostly non-ASCII text of state.range(0) input bytes.
const std::string &NonAsciiIso(int64_t size) {
    static std::string k4 = Latin1(NonAsciiLatinUtf8(4096)), k64 = Latin1(NonAsciiLatinUtf8(65536)),
                       k1m = Latin1(NonAsciiLatinUtf8(1 << 20));
    return size <= 4096 ? k4 : size <= 65536 ? k64 : k1m;
}
const std::string &NonAsciiUcs2Latin(int64_t size) {
    static std::string k4 = Ucs2Le(NonAsciiLatinUtf8(2048)), k64 = Ucs2Le(NonAsciiLatinUtf8(32768)),
                       k1m = Ucs2Le(NonAsciiLatinUtf8(1 << 19));
    return size <= 4096 ? k4 : size <= 65536 ? k64 : k1m;
}
const std::string &NonAsciiUcs2Cjk(int64_t size) {
    static std::string k4 = Ucs2Le(NonAsciiCjkUtf8(2048)), k64 = Ucs2Le(NonAsciiCjkUtf8(32768)),
                       k1m = Ucs2Le(NonAsciiCjkUtf8(1 << 19));
    return size <= 4096 ? k4 : size <= 65536 ? k64 : k1m;
}

void BM_IsoNonAscii_Tolvnet(benchmark::State &state) {
    OursToUtf8(state, "ISO-8859-1", NonAsciiIso(state.range(0)), IsoOf);
}
void BM_IsoNonAscii_Iconv(benchmark::State &state) { IconvToUtf8(state, "ISO-8859-1", NonAsciiIso(state.range(0))); }
void BM_Ucs2LatinNonAscii_Tolvnet(benchmark::State &state) {
    OursToUtf8(state, "UCS-2LE", NonAsciiUcs2Latin(state.range(0)), Ucs2LeOf);
}
void BM_Ucs2LatinNonAscii_Iconv(benchmark::State &state) {
    IconvToUtf8(state, "UCS-2LE", NonAsciiUcs2Latin(state.range(0)));
}
void BM_Ucs2CjkNonAscii_Tolvnet(benchmark::State &state) {
    OursToUtf8(state, "UCS-2LE", NonAsciiUcs2Cjk(state.range(0)), Ucs2LeOf);
}
void BM_Ucs2CjkNonAscii_Iconv(benchmark::State &state) { IconvToUtf8(state, "UCS-2LE", NonAsciiUcs2Cjk(state.range(0))); }

// ---------------------------------------------------------------------------
// Out of UTF-8, in place

typedef int (*InPlace)(char *, unsigned char);

int ToWindows1252(char *text, unsigned char fallback) {
    return ConvertStringFromUTF8ToWindows1252_With_Fallback(text, (char)fallback);
}

void FromUtf8Ours(benchmark::State &state, InPlace fn, const char *charset, const std::string &in) {
    std::vector<char> work(in.size() + 1);
    memcpy(work.data(), in.c_str(), in.size() + 1);
    if (fn(work.data(), 0) != 0 || IconvString(charset, "UTF-8", in) != work.data()) {
        state.SkipWithError("result differs from iconv's");
        return;
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        memcpy(work.data(), in.c_str(), in.size() + 1);
        int rc = fn(work.data(), 0);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(work.data());
    }
    heap.Report(state, true);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void FromUtf8Iconv(benchmark::State &state, const char *charset, const std::string &in) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    std::vector<char> out(in.size() + 1);
    bench_heap::HeapMeter heap;
    for (auto _ : state) {
        size_t n = 0;
        if (!IconvAll(cd, in, out.data(), out.size() - 1, &n)) {
            state.SkipWithError("iconv failed");
            break;
        }
        out[n] = 0;
        benchmark::DoNotOptimize(out.data());
    }
    heap.Report(state, false);
    iconv_close(cd);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_Utf8ToIso_Tolvnet(benchmark::State &state) {
    FromUtf8Ours(state, ConvertStringFromUTF8ToISO8859_1_With_Fallback, "ISO-8859-1", LatinUtf8());
}
void BM_Utf8ToIso_Iconv(benchmark::State &state) { FromUtf8Iconv(state, "ISO-8859-1", LatinUtf8()); }
void BM_Utf8ToCp437_Tolvnet(benchmark::State &state) {
    FromUtf8Ours(state, ConvertStringFromUTF8ToCP437_With_Fallback, "IBM437", Cp437Utf8());
}
void BM_Utf8ToCp437_Iconv(benchmark::State &state) { FromUtf8Iconv(state, "IBM437", Cp437Utf8()); }
void BM_Utf8ToCp1252_Tolvnet(benchmark::State &state) { FromUtf8Ours(state, ToWindows1252, "CP1252", Cp1252Utf8()); }
void BM_Utf8ToCp1252_Iconv(benchmark::State &state) { FromUtf8Iconv(state, "CP1252", Cp1252Utf8()); }

// ---------------------------------------------------------------------------
// IDNA

// Names both sides convert alike: lower case, composed, valid characters.
const std::vector<std::string> &Names() {
    static const std::vector<std::string> names = {
        "b\xC3\xBC" "cher.example",
        "www.m\xC3\xBCller-b\xC3\xA4" "ckerei.de",
        "fran\xC3\xA7" "ais.example",
        "\xC5\x82\xC3\xB3" "d\xC5\xBA.pl",
        "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.gr",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
        "\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp",
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4.kr",
        "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.th",
        "\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.example",
        "\xD7\x93\xD7\x95\xD7\x92\xD7\x9E\xD7\x94.example",
        "acs.provider.example",  // pure ASCII, as most names are
        "cwmp.isp.example.net",
    };
    return names;
}

void BM_Idna_Tolvnet(benchmark::State &state) {
    for (const std::string &n : Names()) {
        char *ours = ConvertStringFromUTF8ToIDNA_WithAlloc(n.c_str());
        char *theirs = nullptr;
        bool same = ours && idn2_to_ascii_8z(n.c_str(), &theirs, IDN2_NONTRANSITIONAL) == IDN2_OK &&
                    strcmp(ours, theirs) == 0;
        slab_cbcontext_free(ours, __FILE__, __LINE__);
        idn2_free(theirs);
        if (!same) {
            state.SkipWithError(("results differ for " + n).c_str());
            return;
        }
    }
    bench_heap::HeapMeter heap;
    for (auto _ : state)
        for (const std::string &n : Names()) {
            char *s = ConvertStringFromUTF8ToIDNA_WithAlloc(n.c_str());
            benchmark::DoNotOptimize(s);
            slab_cbcontext_free(s, __FILE__, __LINE__);
        }
    heap.Report(state, true);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)Names().size());
}

void BM_Idna_Libidn2(benchmark::State &state) {
    bench_heap::HeapMeter heap;
    for (auto _ : state)
        for (const std::string &n : Names()) {
            char *s = nullptr;
            int rc = idn2_to_ascii_8z(n.c_str(), &s, IDN2_NONTRANSITIONAL);
            benchmark::DoNotOptimize(rc);
            idn2_free(s);
        }
    heap.Report(state, false);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)Names().size());
}

}  // namespace

BENCHMARK(BM_IsoToUtf8_Tolvnet)->Name("iso8859_1_to_utf8_4k/tolvnet");
BENCHMARK(BM_IsoToUtf8_Iconv)->Name("iso8859_1_to_utf8_4k/iconv");
BENCHMARK(BM_Ucs2LatinToUtf8_Tolvnet)->Name("ucs2le_latin_to_utf8_4k/tolvnet");
BENCHMARK(BM_Ucs2LatinToUtf8_Iconv)->Name("ucs2le_latin_to_utf8_4k/iconv");
BENCHMARK(BM_Ucs2CjkToUtf8_Tolvnet)->Name("ucs2le_cjk_to_utf8_2k/tolvnet");
BENCHMARK(BM_Ucs2CjkToUtf8_Iconv)->Name("ucs2le_cjk_to_utf8_2k/iconv");
BENCHMARK(BM_Utf8ToIso_Tolvnet)->Name("utf8_to_iso8859_1_4k/tolvnet");
BENCHMARK(BM_Utf8ToIso_Iconv)->Name("utf8_to_iso8859_1_4k/iconv");
BENCHMARK(BM_Utf8ToCp437_Tolvnet)->Name("utf8_to_cp437_4k/tolvnet");
BENCHMARK(BM_Utf8ToCp437_Iconv)->Name("utf8_to_cp437_4k/iconv");
BENCHMARK(BM_Utf8ToCp1252_Tolvnet)->Name("utf8_to_cp1252_4k/tolvnet");
BENCHMARK(BM_Utf8ToCp1252_Iconv)->Name("utf8_to_cp1252_4k/iconv");
BENCHMARK(BM_IsoNonAscii_Tolvnet)->Name("iso8859_1_nonascii_to_utf8/tolvnet")->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_IsoNonAscii_Iconv)->Name("iso8859_1_nonascii_to_utf8/iconv")->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Ucs2LatinNonAscii_Tolvnet)
    ->Name("ucs2le_latin_nonascii_to_utf8/tolvnet")->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Ucs2LatinNonAscii_Iconv)->Name("ucs2le_latin_nonascii_to_utf8/iconv")->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Ucs2CjkNonAscii_Tolvnet)->Name("ucs2le_cjk_nonascii_to_utf8/tolvnet")->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Ucs2CjkNonAscii_Iconv)->Name("ucs2le_cjk_nonascii_to_utf8/iconv")->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Idna_Tolvnet)->Name("idna_14_names_unequal_work/tolvnet");
BENCHMARK(BM_Idna_Libidn2)->Name("idna_14_names_unequal_work/libidn2");

int main(int argc, char **argv) {
    printf("Mostly non-ASCII input for the *_nonascii cases: %zu, %zu and %zu bytes\n", NonAsciiIso(4096).size(),
           NonAsciiIso(65536).size(), NonAsciiIso(1 << 20).size());
    printf("idna_14_names_unequal_work: not the same work; libidn2 also normalises (NFC) and checks the\n"
           "  contextual rules of IDNA 2008, which tolvnet does not: the ratio is no like-for-like figure\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
