// Punycode against the sample strings of RFC 3492, section 7.1, with and
// without case flags.  "U+" marks a code point whose case flag is set, "u+"
// one whose flag is clear, as in the RFC.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "charencoding.h"

namespace {

// Each table row holds one text twice, as code points and as Punycode, so a row can be run through
// the codec in both directions. Parse turns the code point text into two parallel vectors, and
// WithoutFlags derives the string expected when no flags are passed. The three tests walk the
// whole table: encoding with flags, encoding without them, and decoding both spellings. The last
// two also try buffers one element too small.
struct Sample {
    const char *name;
    // Tokens separated by white space, each a two-character prefix followed by hexadecimal digits;
    // Parse relies on this form.
    const char *codepoints;
    const char *punycode;
};

// Where a code point list spans several literals, each piece but the last must end in a space.
// Without it two tokens would join, and since std::stoul stops at the first non-hex character,
// Parse would silently drop the second one.
const Sample kSamples[] = {
    {"A Arabic (Egyptian)",
     "u+0644 u+064A u+0647 u+0645 u+0627 u+0628 u+062A u+0643 u+0644 u+0645 u+0648 u+0634 u+0639 u+0631 "
     "u+0628 u+064A u+061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"B Chinese (simplified)", "u+4ED6 u+4EEC u+4E3A u+4EC0 u+4E48 u+4E0D u+8BF4 u+4E2D u+6587",
     "ihqwcrb4cv8a8dqg056pqjye"},
    {"C Chinese (traditional)", "u+4ED6 u+5011 u+7232 u+4EC0 u+9EBD u+4E0D u+8AAA u+4E2D u+6587",
     "ihqwctvzc91f659drss3x8bo0yb"},
    {"D Czech",
     "U+0050 u+0072 u+006F u+010D u+0070 u+0072 u+006F u+0073 u+0074 u+011B u+006E u+0065 u+006D u+006C "
     "u+0075 u+0076 u+00ED u+010D u+0065 u+0073 u+006B u+0079",
     "Proprostnemluvesky-uyb24dma41a"},
    {"E Hebrew",
     "u+05DC u+05DE u+05D4 u+05D4 u+05DD u+05E4 u+05E9 u+05D5 u+05D8 u+05DC u+05D0 u+05DE u+05D3 u+05D1 "
     "u+05E8 u+05D9 u+05DD u+05E2 u+05D1 u+05E8 u+05D9 u+05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"F Hindi (Devanagari)",
     "u+092F u+0939 u+0932 u+094B u+0917 u+0939 u+093F u+0928 u+094D u+0926 u+0940 u+0915 u+094D u+092F "
     "u+094B u+0902 u+0928 u+0939 u+0940 u+0902 u+092C u+094B u+0932 u+0938 u+0915 u+0924 u+0947 u+0939 "
     "u+0948 u+0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"G Japanese (kanji and hiragana)",
     "u+306A u+305C u+307F u+3093 u+306A u+65E5 u+672C u+8A9E u+3092 u+8A71 u+3057 u+3066 u+304F u+308C "
     "u+306A u+3044 u+306E u+304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"H Korean (Hangul syllables)",
     "u+C138 u+ACC4 u+C758 u+BAA8 u+B4E0 u+C0AC u+B78C u+B4E4 u+C774 u+D55C u+AD6D u+C5B4 u+B97C u+C774 "
     "u+D574 u+D55C u+B2E4 u+BA74 u+C5BC u+B9C8 u+B098 u+C88B u+C744 u+AE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"I Russian (Cyrillic)",
     "U+043F u+043E u+0447 u+0435 u+043C u+0443 u+0436 u+0435 u+043E u+043D u+0438 u+043D u+0435 u+0433 "
     "u+043E u+0432 u+043E u+0440 u+044F u+0442 u+043F u+043E u+0440 u+0443 u+0441 u+0441 u+043A u+0438",
     "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {"J Spanish",
     "U+0050 u+006F u+0072 u+0071 u+0075 u+00E9 u+006E u+006F u+0070 u+0075 u+0065 u+0064 u+0065 u+006E "
     "u+0073 u+0069 u+006D u+0070 u+006C u+0065 u+006D u+0065 u+006E u+0074 u+0065 u+0068 u+0061 u+0062 "
     "u+006C u+0061 u+0072 u+0065 u+006E U+0045 u+0073 u+0070 u+0061 u+00F1 u+006F u+006C",
     "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"K Vietnamese",
     "U+0054 u+1EA1 u+0069 u+0073 u+0061 u+006F u+0068 u+1ECD u+006B u+0068 u+00F4 u+006E u+0067 u+0074 "
     "u+0068 u+1EC3 u+0063 u+0068 u+1EC9 u+006E u+00F3 u+0069 u+0074 u+0069 u+1EBF u+006E u+0067 U+0056 "
     "u+0069 u+1EC7 u+0074",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"L 3nenBgumi", "u+0033 u+5E74 U+0042 u+7D44 u+91D1 u+516B u+5148 u+751F", "3B-ww4c5e180e575a65lsy2b"},
    {"M -with-SUPER-MONKEYS",
     "u+5B89 u+5BA4 u+5948 u+7F8E u+6075 u+002D u+0077 u+0069 u+0074 u+0068 u+002D U+0053 U+0055 U+0050 "
     "U+0045 U+0052 u+002D U+004D U+004F U+004E U+004B U+0045 U+0059 U+0053",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"N Hello-Another-Way",
     "U+0048 u+0065 u+006C u+006C u+006F u+002D U+0041 u+006E u+006F u+0074 u+0068 u+0065 u+0072 u+002D "
     "U+0057 u+0061 u+0079 u+002D u+305D u+308C u+305E u+308C u+306E u+5834 u+6240",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"O hitotsu yane no shita 2", "u+3072 u+3068 u+3064 u+5C4B u+6839 u+306E u+4E0B u+0032", "2-u9tlzr9756bt3uc0v"},
    {"P MajiKoi5", "U+004D u+0061 u+006A u+0069 u+3067 U+004B u+006F u+0069 u+3059 u+308B u+0035 u+79D2 u+524D",
     "MajiKoi5-783gue6qz075azm5e"},
    {"Q pafii de runba", "u+30D1 u+30D5 u+30A3 u+30FC u+0064 u+0065 u+30EB u+30F3 u+30D0", "de-jg4avhby1noc0d"},
    {"R sono supiido de", "u+305D u+306E u+30B9 u+30D4 u+30FC u+30C9 u+3067", "d9juau41awczczp"},
    {"S ASCII", "u+002D u+003E u+0020 u+0024 u+0031 u+002E u+0030 u+0030 u+0020 u+003C u+002D", "-> $1.00 <--"},
};

// Appends to both vectors without clearing them, so callers pass empty ones. Entry i of flags
// belongs to entry i of cps.
void Parse(const char *text, std::vector<unsigned int> *cps, std::vector<unsigned char> *flags) {
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // The flag is stored as 1 or 0, which lets the decoding test compare whole flag vectors.
        flags->push_back(token[0] == 'U');
        cps->push_back((unsigned int)std::stoul(token.substr(2), nullptr, 16));
    }
}

// The encoding without case flags: basic code points as they are, every
// digit in lower case.
std::string WithoutFlags(const std::string &published) {
    // Punycode digits are letters and numbers only, so the last hyphen is the delimiter even when
    // the text itself has hyphens, as in "Hello-Another-Way--fc4qua05auwb3674vfr0b".
    size_t delim = published.rfind('-');
    std::string s = published;
    for (size_t i = delim == std::string::npos ? 0 : delim + 1; i < s.size(); i++)
        s[i] = (char)tolower((unsigned char)s[i]);
    return s;
}

}  // namespace

TEST(PunycodeRfc3492, EncodeWithCaseFlags) {
    for (const Sample &s : kSamples) {
        std::vector<unsigned int> cps;
        std::vector<unsigned char> flags;
        Parse(s.codepoints, &cps, &flags);
        char out[128];
        // On input the room in out, on success the number of characters written; it has to be set
        // anew for each sample.
        unsigned int len = sizeof out;
        ASSERT_EQ(punycode_encode(cps.size(), cps.data(), flags.data(), &len, out), punycode_success) << s.name;
        // The length comes from len, so the comparison needs no terminating zero in out.
        EXPECT_EQ(std::string(out, len), s.punycode) << s.name;
    }
}

TEST(PunycodeRfc3492, EncodeWithoutCaseFlags) {
    for (const Sample &s : kSamples) {
        std::vector<unsigned int> cps;
        std::vector<unsigned char> flags;
        Parse(s.codepoints, &cps, &flags);
        char out[128];
        unsigned int len = sizeof out;
        // A null flag array is how the caller asks for an encoding without case flags.
        ASSERT_EQ(punycode_encode(cps.size(), cps.data(), nullptr, &len, out), punycode_success) << s.name;
        EXPECT_EQ(std::string(out, len), WithoutFlags(s.punycode)) << s.name;
        // Exactly the room it needs is enough; one less is not.
        unsigned int exact = len;
        EXPECT_EQ(punycode_encode(cps.size(), cps.data(), nullptr, &exact, out), punycode_success) << s.name;
        // Sample S has 11 code points and needs 12 characters with its delimiter, so a room of 11
        // must be refused.
        unsigned int short_room = len - 1;
        EXPECT_EQ(punycode_encode(cps.size(), cps.data(), nullptr, &short_room, out), punycode_big_output) << s.name;
    }
}

TEST(PunycodeRfc3492, DecodeWithAndWithoutCaseFlags) {
    for (const Sample &s : kSamples) {
        std::vector<unsigned int> cps;
        std::vector<unsigned char> flags;
        Parse(s.codepoints, &cps, &flags);
        // The two strings differ only for sample I, whose first code point is the one non-ASCII
        // entry with its flag set.
        for (const std::string &encoded : {std::string(s.punycode), WithoutFlags(s.punycode)}) {
            unsigned int out[128];
            unsigned char got_flags[128];
            unsigned int len = 128;
            ASSERT_EQ(punycode_decode(encoded.size(), encoded.data(), &len, out, got_flags), punycode_success)
                << s.name;
            EXPECT_EQ(std::vector<unsigned int>(out, out + len), cps) << s.name;
            // Lowercasing the digits loses the flag of a non-ASCII code point, so flags are
            // compared only when the string equals the published one.
            if (encoded == s.punycode) {
                EXPECT_EQ(std::vector<unsigned char>(got_flags, got_flags + len), flags) << s.name;
            }
            // The previous call replaced len with the count of decoded code points, so the full
            // room must be restored.
            len = 128;
            ASSERT_EQ(punycode_decode(encoded.size(), encoded.data(), &len, out, nullptr), punycode_success);
            EXPECT_EQ(len, cps.size());
            // One code point less room is not enough.
            len = cps.size() - 1;
            // Room is counted in code points, not bytes: sample S decodes to 11, so 10 must fail.
            // The subtraction cannot wrap because no sample is empty.
            EXPECT_EQ(punycode_decode(encoded.size(), encoded.data(), &len, out, nullptr), punycode_big_output)
                << s.name;
        }
    }
}
