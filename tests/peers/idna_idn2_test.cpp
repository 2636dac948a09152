// Host names in many scripts through ConvertStringFromUTF8ToIDNA_WithAlloc
// against the idn2 tool (libidn2, IDNA2008 with the UTS 46 mapping for
// lookups).  Where the two standards agree (text that needs no normalisation
// and no IDNA2008-specific rule) the results must be the same; the names
// where they part are listed below with the reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "charencoding.h"
#include "temp_dir.h"
#include "zelslab.h"

namespace {

std::string Ours(const std::string &name) {
    char *s = ConvertStringFromUTF8ToIDNA_WithAlloc(name.c_str());
    std::string r = s ? s : "(null)";
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

// Runs idn2 once over names (one per line on its standard input); returns
// its output lines, or "(error)" as the last one when it stopped on a name.
class Idn2 {
  public:
    Idn2() : dir_("tolvnet-idn2") {}

    std::vector<std::string> Convert(const std::vector<std::string> &names) {
        std::vector<std::string> lines;
        if (!dir_.ok()) {
            ADD_FAILURE() << "no temporary folder";
            return lines;
        }
        std::string in;
        for (const std::string &n : names)
            in += n + "\n";
        const std::string &d = dir_.path();
        std::string cmd = "LC_ALL=C.UTF-8 idn2 <" + dir_.Write("in", in) + " >" + d + "/out 2>" + d + "/err";
        int status = system(cmd.c_str());
        std::istringstream out(dir_.Read("out"));
        std::string line;
        while (std::getline(out, line))
            lines.push_back(line);
        if (status != 0) {
            last_error_ = dir_.Read("err");
            lines.push_back("(error)");
        }
        return lines;
    }

    const std::string &last_error() const { return last_error_; }

  private:
    tolvnet_test::TempDir dir_;
    std::string last_error_;
};

bool HaveIdn2() { return system("command -v idn2 >/dev/null 2>&1") == 0; }

}  // namespace

// Lower-case, already composed names of valid characters: both standards
// give the same ASCII form.
TEST(IdnaAgainstIdn2, NamesBothStandardsAgreeOn) {
    ASSERT_TRUE(HaveIdn2()) << "the idn2 tool is missing (Debian package idn2)";
    const std::vector<std::string> names = {
        "b\xC3\xBC"
        "cher.example",  // German
        "www.m\xC3\xBCller-b\xC3\xA4"
        "ckerei.de",
        "fran\xC3\xA7"
        "ais.example",  // French
        "espa\xC3\xB1"
        "a.es",  // Spanish
        "\xC4\x8D"
        "e\xC5\xA1tina.cz",  // Czech
        "\xC5\x82\xC3\xB3"
        "d\xC5\xBA.pl",                                                       // Polish
        "f\xC3\xB8royar.fo",                                                  // Faroese
        "vi\xE1\xBB\x87tnam.vn",                                              // Vietnamese
        "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.gr",                // Greek
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",  // Russian
        "\xD0\xB8\xD1\x81\xD0\xBF\xD1\x8B\xD1\x82\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5.example",
        "\xD1\x83\xD0\xBA\xD1\x80.example",                                                         // Ukrainian
        "\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95",                                        // Chinese
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp",                                                  // Japanese kanji
        "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA.jp",                                      // hiragana
        "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A.jp",                                      // katakana
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4.kr",                                                  // Korean
        "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.th",                                                  // Thai
        "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80.in",              // Hindi
        "\xE0\xAE\xA4\xE0\xAE\xAE\xE0\xAE\xBF\xE0\xAE\xB4\xE0\xAF\x8D.in",                          // Tamil
        "\xE0\xA6\xAC\xE0\xA6\xBE\xE0\xA6\x82\xE0\xA6\xB2\xE0\xA6\xBE.bd",                          // Bengali
        "\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.example",                                                 // Arabic
        "\xD7\x93\xD7\x95\xD7\x92\xD7\x9E\xD7\x94.example",                                         // Hebrew
        "\xE1\x83\xA5\xE1\x83\x90\xE1\x83\xA0\xE1\x83\x97\xE1\x83\xA3\xE1\x83\x9A\xE1\x83\x98.ge",  // Georgian
        "\xD5\xB0\xD5\xA1\xD5\xB5\xD5\xA5\xD6\x80\xD5\xA5\xD5\xB6.am",                              // Armenian
        "\xE1\x8A\xA2\xE1\x89\xB5\xE1\x8B\xAE\xE1\x8C\xB5\xE1\x8B\xAB.et",                          // Ethiopic
        // Upper case folds the same way in both where the simple mapping is
        // the whole story.
        "B\xC3\x9C"
        "CHER.EXAMPLE",
        "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4",
        "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3.gr",
        // Other separators, empty labels and a final dot.
        "b\xC3\xBC"
        "cher\xE3\x80\x82"
        "example",
        "b\xC3\xBC"
        "cher\xEF\xBC\x8E"
        "example",
        "b\xC3\xBC"
        "cher..example",
        "b\xC3\xBC"
        "cher.example.",
        "x_y.b\xC3\xBC"
        "cher",
    };
    Idn2 idn2;
    std::vector<std::string> theirs = idn2.Convert(names);
    ASSERT_EQ(theirs.size(), names.size()) << "idn2 stopped: " << idn2.last_error();
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(Ours(names[i]), theirs[i]) << names[i];
}

// Where the two part, and why.  Each entry is converted by idn2 on its own.
TEST(IdnaAgainstIdn2, KnownDifferences) {
    ASSERT_TRUE(HaveIdn2()) << "the idn2 tool is missing (Debian package idn2)";
    struct Difference {
        std::string name;
        std::string ours;
        const char *why;
    } differences[] = {
        {"EXAMPLE.COM", "EXAMPLE.COM", "pure ASCII names are copied unchanged; idn2 lowercases them"},
        {"ab--cd.b\xC3\xBC"
         "cher",
         "ab--cd.xn--bcher-kva",
         "'--' in third and fourth place is refused only in non-ASCII labels here, in every label by IDNA2008"},
        {"bu\xCC\x88"
         "cher.example",
         "xn--bucher-xyd.example",
         "no normalisation here: u + combining diaeresis stays two code points; idn2 composes it to u-umlaut"},
        {"\xE2\x98\x83.net", "xn--n3h.net", "no repertoire check here; IDNA2008 disallows symbols"},
        {"\xC2\xBD.example", "xn--0ba.example", "no repertoire check here; IDNA2008 disallows fractions"},
        {"a\xE2\x80\x8D"
         "b.example",
         "xn--ab-m1t.example", "no context rules here; IDNA2008 allows a zero width joiner only after a virama"},
        {"\xC4\xB0stanbul.tr", "istanbul.tr",
         "the simple lowercase of U+0130 is i; the UTS 46 mapping makes it i + combining dot above"},
        {"\xE1\xBA\x9E.de", "xn--zca.de",
         "the simple lowercase of capital sharp s is U+00DF; the UTS 46 mapping makes it ss"},
        {"\xC7\x85.example", "xn--lja.example",
         "the simple lowercase of U+01C5 is U+01C6; the UTS 46 mapping decomposes it to d + z caron"},
        {"\xE2\x85\xAB.example", "xn--i5g.example",
         "the simple lowercase of roman numeral twelve is its small form; UTS 46 maps it to xii"},
    };
    for (const Difference &d : differences) {
        EXPECT_EQ(Ours(d.name), d.ours) << d.name;
        Idn2 idn2;
        std::vector<std::string> theirs = idn2.Convert({d.name});
        ASSERT_FALSE(theirs.empty()) << d.name;
        EXPECT_NE(theirs[0], d.ours) << d.name << " is no longer a difference: " << d.why;
    }
}
