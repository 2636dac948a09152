// The string transcoders against glibc's iconv: the code page tables byte by
// byte, and ISO-8859-1 and UCS-2 text both ways.
#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "charencoding.h"
#include "zelslab.h"

namespace {

// iconv of a whole buffer; false when iconv refuses any of it.
bool Iconv(const char *to, const char *from, const std::string &in, std::string *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
        return false;
    }
    std::vector<char> buf(in.size() * 4 + 16);
    char *ip = const_cast<char *>(in.data()), *op = buf.data();
    size_t il = in.size(), ol = buf.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == (size_t)-1)
        return false;
    out->assign(buf.data(), op - buf.data());
    return true;
}

std::string Utf8(unsigned long cp) {
    unsigned char b[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(cp, b, 4, '.');
    return std::string(reinterpret_cast<char *>(b), n);
}

// Our in-place conversion of one character without fallback: the byte, or -1.
int Ours(int (*fn)(char *, unsigned char), unsigned long cp) {
    std::string s = Utf8(cp) + '\0';
    if (fn(&s[0], 0) != 0)
        return -1;
    EXPECT_EQ(s[1], '\0');
    return (unsigned char)s[0];
}

// iconv's conversion of single characters into a one-byte code page.
class IconvToCodePage {
  public:
    explicit IconvToCodePage(const char *charset) : cd_(iconv_open(charset, "UTF-8")) {
        EXPECT_NE(cd_, (iconv_t)-1) << charset;
    }
    ~IconvToCodePage() { iconv_close(cd_); }
    // The byte for cp, or -1.
    int Map(unsigned long cp) {
        std::string in = Utf8(cp);
        char out[8];
        char *ip = &in[0], *op = out;
        size_t il = in.size(), ol = sizeof out;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &ip, &il, &op, &ol) == (size_t)-1 || op - out != 1)
            return -1;
        return (unsigned char)out[0];
    }

  private:
    iconv_t cd_;
};

int ToWindows1252(char *text, unsigned char fallback) {
    return ConvertStringFromUTF8ToWindows1252_With_Fallback(text, (char)fallback);
}

std::string Take(char *s) {
    std::string r = s ? s : "(null)";
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

std::string Hex(const std::string &b) {
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

// Random BMP text without surrogates and without U+0000, weighted towards
// the ranges that text in these encodings has.
std::vector<unsigned long> RandomText(std::mt19937 &rng, size_t n, unsigned long max) {
    std::vector<unsigned long> cps;
    std::uniform_int_distribution<unsigned long> any(1, max), low(1, 0xFF);
    std::bernoulli_distribution pick_low(0.6);
    while (cps.size() < n) {
        unsigned long cp = pick_low(rng) ? low(rng) : any(rng);
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        cps.push_back(cp);
    }
    return cps;
}

}  // namespace

// Each byte of code page 437 as iconv reads it, through our converter.  The
// one difference is 0x7F: iconv reads it as DEL; we write U+2302 (the house
// symbol the code page shows there) as 0x7F and give DEL the fallback.
TEST(CodePagesAgainstIconv, Cp437ByteByByte) {
    for (int b = 1; b <= 0xFF; b++) {
        std::string cp_utf8;
        ASSERT_TRUE(Iconv("UTF-8", "IBM437", std::string(1, (char)b), &cp_utf8)) << b;
        unsigned long used;
        unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(
            reinterpret_cast<const unsigned char *>(cp_utf8.data()), cp_utf8.size(), &used);
        if (b == 0x7F) {
            EXPECT_EQ(cp, 0x7Fu);
            EXPECT_EQ(Ours(ConvertStringFromUTF8ToCP437_With_Fallback, 0x7F), -1);
            EXPECT_EQ(Ours(ConvertStringFromUTF8ToCP437_With_Fallback, 0x2302), 0x7F);
            continue;
        }
        EXPECT_EQ(Ours(ConvertStringFromUTF8ToCP437_With_Fallback, cp), b) << "byte " << std::hex << b << " U+" << cp;
    }
}

// Windows-1252: iconv refuses the five unassigned bytes, and we never write
// them.
TEST(CodePagesAgainstIconv, Windows1252ByteByByte) {
    for (int b = 1; b <= 0xFF; b++) {
        std::string cp_utf8;
        bool assigned = Iconv("UTF-8", "CP1252", std::string(1, (char)b), &cp_utf8);
        bool unassigned = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        EXPECT_EQ(assigned, !unassigned) << std::hex << b;
        if (!assigned)
            continue;
        unsigned long used;
        unsigned long cp = ConvertSingle_UTF8_ToUnicodeCodepoint(
            reinterpret_cast<const unsigned char *>(cp_utf8.data()), cp_utf8.size(), &used);
        EXPECT_EQ(Ours(ToWindows1252, cp), b) << "byte " << std::hex << b << " U+" << cp;
    }
}

// The other way round over the whole Basic Multilingual Plane: a character
// maps in our converter exactly when it does in iconv, to the same byte.
TEST(CodePagesAgainstIconv, EveryBmpCharacter) {
    struct Page {
        const char *iconv_name;
        int (*fn)(char *, unsigned char);
    } pages[] = {
        {"ISO-8859-1", ConvertStringFromUTF8ToISO8859_1_With_Fallback},
        {"IBM437", ConvertStringFromUTF8ToCP437_With_Fallback},
        {"CP1252", ToWindows1252},
    };
    for (const Page &p : pages) {
        int differences = 0;
        IconvToCodePage theirs_map(p.iconv_name);
        for (unsigned long cp = 1; cp <= 0xFFFF; cp++) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            int ours = Ours(p.fn, cp), theirs = theirs_map.Map(cp);
            bool cp437_house = std::string(p.iconv_name) == "IBM437" && (cp == 0x7F || cp == 0x2302);
            if (cp437_house)
                continue;  // the one intended difference, checked above
            if (ours != theirs && ++differences <= 10)
                ADD_FAILURE() << p.iconv_name << " U+" << std::hex << cp << ": ours " << ours << ", iconv " << theirs;
        }
        EXPECT_EQ(differences, 0) << p.iconv_name;
    }
}

TEST(Iso8859AgainstIconv, BothWays) {
    std::string all;
    for (int b = 1; b <= 0xFF; b++)
        all += (char)b;
    std::mt19937 rng(1);
    std::vector<std::string> texts = {all,
                                      "Gr\xFC\xDF"
                                      "e aus K\xF6ln",
                                      ""};
    for (int i = 0; i < 50; i++) {
        std::string t;
        for (unsigned long cp : RandomText(rng, 1 + i * 7, 0xFF))
            t += (char)cp;
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        std::string expected;
        ASSERT_TRUE(Iconv("UTF-8", "ISO-8859-1", t, &expected));
        std::string utf8 = Take(ConvertStringFromISO8859_1ToUTF8_WithAlloc(t.c_str()));
        ASSERT_EQ(Hex(utf8), Hex(expected));
        std::string back = utf8 + '\0';
        ASSERT_EQ(ConvertStringFromUTF8ToISO8859_1_With_Fallback(&back[0], 0), 0);
        EXPECT_EQ(Hex(std::string(back.c_str())), Hex(t));
    }
}

// UCS-2 of random BMP text against iconv's UCS-2LE and UCS-2BE, and our
// byte-order detection against iconv's UNICODE (which honours a mark).
// Differences, not compared here: iconv refuses surrogate halves, which we
// write as three-byte sequences each; without a mark, iconv assumes the
// machine's order where we guess from the zero bytes.
TEST(Ucs2AgainstIconv, RandomText) {
    std::mt19937 rng(2);
    for (int i = 0; i < 60; i++) {
        std::vector<unsigned long> cps = RandomText(rng, 1 + i * 5, 0xFFFF);
        std::string le, be;
        for (unsigned long cp : cps) {
            le += (char)(cp & 0xFF);
            le += (char)(cp >> 8);
            be += (char)(cp >> 8);
            be += (char)(cp & 0xFF);
        }
        std::string expected;
        ASSERT_TRUE(Iconv("UTF-8", "UCS-2LE", le, &expected));
        const unsigned char *ule = reinterpret_cast<const unsigned char *>(le.data());
        const unsigned char *ube = reinterpret_cast<const unsigned char *>(be.data());
        EXPECT_EQ(Hex(Take(ConvertLenStringFromUCS2LEToUTF8_WithAlloc(ule, le.size()))), Hex(expected));
        std::string expected_be;
        ASSERT_TRUE(Iconv("UTF-8", "UCS-2BE", be, &expected_be));
        EXPECT_EQ(Hex(Take(ConvertLenStringFromUCS2BEToUTF8_WithAlloc(ube, be.size()))), Hex(expected_be));

        for (const std::string &marked : {std::string("\xFF\xFE", 2) + le, std::string("\xFE\xFF", 2) + be}) {
            std::string theirs;
            ASSERT_TRUE(Iconv("UTF-8", "UNICODE", marked, &theirs));
            EXPECT_EQ(Hex(Take(ConvertLenStringFromUCS2ToUTF8_WithAlloc(
                          reinterpret_cast<const unsigned char *>(marked.data()), marked.size()))),
                      Hex(theirs));
        }
    }
}
