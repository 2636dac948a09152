// The tolvnet idna and transcode subcommands: output, zero bytes kept, exit
// status on refused input and on usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_command.h"
#include "temp_dir.h"

namespace {

using Result = tolvnet_test::CommandResult;

// Runs "tolvnet ARGS" with stdin_data on its standard input.
Result RunTool(const std::string &args, const std::string &stdin_data = "") {
    return tolvnet_test::RunCommand(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " " + args + " 2>/dev/null",
                                    stdin_data);
}

// The same with standard output thrown away: what it writes to standard
// error, and its exit status.
Result RunToolErrors(const std::string &args, const std::string &stdin_data) {
    return tolvnet_test::RunCommand(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " " + args + " 2>&1 >/dev/null",
                                    stdin_data);
}

// The tool reads its input in blocks of this size.
const size_t kBlock = 64 * 1024;

}  // namespace

TEST(TolvnetIdna, Names) {
    Result r = RunTool("idna 'b\xC3\xBC"
                       "cher.example' 'B\xC3\x9C"
                       "CHER\xE3\x80\x82"
                       "Example' EXAMPLE.com");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "xn--bcher-kva.example\nxn--bcher-kva.example\nEXAMPLE.com\n");
    // A refused name is reported and the others still converted.
    r = RunTool("idna -- '-b\xC3\xBC"
                "cher.example' '\xC3\xBC'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "xn--tda\n");
    r = RunTool("idna --email 'j\xC3\xB6rg@b\xC3\xBC"
                "cher.example' no-at-sign");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "j\xC3\xB6rg@xn--bcher-kva.example\n");
    EXPECT_EQ(RunTool("idna").status, 2);
    EXPECT_EQ(RunTool("idna --frobnicate x").status, 2);
}

TEST(TolvnetTranscode, Conversions) {
    struct Case {
        const char *args;
        std::string in;
        int status;
        std::string out;
    } cases[] = {
        {"--from utf-8 --to iso-8859-1", "caf\xC3\xA9", 0, "caf\xE9"},
        {"--from utf-8 --to iso-8859-1", "\xE2\x82\xAC", 1, ""},
        {"--from utf-8 --to iso-8859-1 --fallback '?'", "5 \xE2\x82\xAC", 0, "5 ?"},
        {"--from utf-8 --to cp437 --fallback '\xC2\xB7'", "\xE2\x82\xAC\xC3\xA4", 0, "\xFA\x84"},
        {"--from utf-8 --to windows-1252", "\xE2\x82\xAC\xC5\xB8", 0, "\x80\x9F"},
        {"--from utf-8 --to cp437", "a\xFF", 1, ""},
        {"--from utf-8 --to iso-8859-1", std::string("a\0\xC3\xA9", 4), 0, std::string("a\0\xE9", 3)},
        {"--from iso-8859-1 --to utf-8", std::string("\xE9\0\xFC", 3), 0, std::string("\xC3\xA9\0\xC3\xBC", 5)},
        {"--from ucs-2 --to utf-8", std::string("\xFF\xFE\x41\x00\xAC\x20", 6), 0, "A\xE2\x82\xAC"},
        {"--from ucs-2 --to utf-8", std::string("\x00\x41\x00\x00\x00\x42", 6), 0, std::string("A\0B", 3)},
        {"--from UCS-2LE --to cp1252", std::string("\xAC\x20\x41\x00", 4), 0,
         "\x80"
         "A"},
        {"--from ucs-2be --to utf-8", std::string("\x20\xAC", 2), 0, "\xE2\x82\xAC"},
        // Usage errors.
        {"--from utf-8", "", 2, ""},
        {"--from cp437 --to utf-8", "", 2, ""},
        {"--from utf-8 --to ucs-2", "", 2, ""},
        {"--from utf-8 --to utf-8 --fallback '?'", "", 2, ""},
        {"--from utf-8 --to iso-8859-1 --fallback '\xE2\x82\xAC'", "", 2, ""},
        {"--from utf-8 --to iso-8859-1 --fallback ab", "", 2, ""},
    };
    for (const Case &c : cases) {
        Result r = RunTool(std::string("transcode ") + c.args, c.in);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
}

// A character cut by the end of a block of input comes out whole, wherever
// the cut falls in it (at the first and the second block boundary), in
// every direction that reads UTF-8; zero bytes and zero units on a boundary
// are kept.
TEST(TolvnetTranscode, CharactersSplitAcrossBlocks) {
    struct Char {
        const char *args;
        std::string utf8;
        std::string out;  // the character in the target
    } chars[] = {
        {"--from utf-8 --to iso-8859-1", "\xC3\xA9", "\xE9"},
        {"--from utf-8 --to windows-1252", "\xE2\x82\xAC", "\x80"},
        {"--from utf-8 --to cp437", "\xE2\x95\xAC", "\xCE"},
        {"--from utf-8 --to iso-8859-1 --fallback '?'", "\xF0\x9F\x98\x80", "?"},
        {"--from utf-8 --to utf-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Char &c : chars)
        for (size_t boundary : {kBlock, 2 * kBlock})
            for (size_t before = 1; before < c.utf8.size(); before++) {
                std::string lead(boundary - before, 'a');
                std::string in = lead + c.utf8 + "z" + c.utf8;
                Result r = RunTool(std::string("transcode ") + c.args, in);
                std::string what =
                    std::string(c.args) + ", " + std::to_string(before) + " byte(s) before " + std::to_string(boundary);
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_TRUE(r.out == lead + c.out + "z" + c.out) << what << ": " << r.out.size() << " bytes";
            }
    // A zero byte as the last of a block and as the first of the next.
    for (size_t at : {kBlock - 1, kBlock}) {
        std::string in(2 * kBlock, 'b');
        in[at] = '\0';
        in[kBlock + 5] = '\xC3';  // an e acute across nothing in particular
        in.insert(kBlock + 6, 1, '\xA9');
        std::string expected(in);
        expected.replace(kBlock + 5, 2, "\xE9");
        Result r = RunTool("transcode --from utf-8 --to iso-8859-1", in);
        EXPECT_EQ(r.status, 0) << at;
        EXPECT_TRUE(r.out == expected) << at;
    }
    // UCS-2 over several blocks: a mark, a zero unit at a boundary, an odd
    // byte at the end (ignored), from ISO-8859-1 a zero byte on a boundary.
    std::string ucs2 = "\xFF\xFE", expected;
    while (ucs2.size() < 3 * kBlock) {
        ucs2 += ucs2.size() == kBlock ? std::string("\0\0", 2) : std::string("\xAC\x20", 2);
        expected += ucs2.size() == kBlock + 2 ? std::string(1, '\0') : std::string("\xE2\x82\xAC");
    }
    Result r = RunTool("transcode --from ucs-2 --to utf-8", ucs2 + "x");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes, " << expected.size() << " expected";
    std::string latin(2 * kBlock + 3, '\xE9');
    latin[kBlock] = '\0';
    std::string latin_out;
    for (size_t i = 0; i < latin.size(); i++)
        latin_out += i == kBlock ? std::string(1, '\0') : std::string("\xC3\xA9");
    r = RunTool("transcode --from iso-8859-1 --to utf-8", latin);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == latin_out);
}

// Refused input gives the messages and exit statuses it always gave, also
// when the fault lies in a later block or across a boundary.
TEST(TolvnetTranscode, ErrorsKeepTheirMessages) {
    const std::string invalid = "tolvnet transcode: the input is not valid UTF-8\n";
    const std::string unmapped = "tolvnet transcode: a character has no form in iso-8859-1 (see --fallback)\n";
    std::string a(kBlock - 2, 'a');
    struct Case {
        const char *what;
        std::string in;
        std::string message;
    } cases[] = {
        {"a lone FF", "x\xFFy", invalid},
        {"a truncated sequence at the end", "x\xE2\x82", invalid},
        {"a truncated sequence across a boundary", a + "\xE2\x82z", invalid},
        {"a truncated sequence ending the input on a boundary", a + "\xE2\x82", invalid},
        {"a lone FF in the second block", std::string(kBlock + 10, 'a') + "\xFF", invalid},
        {"the euro sign", "x\xE2\x82\xAC", unmapped},
        {"the euro sign across a boundary", a + "\xE2\x82\xAC", unmapped},
        {"the euro sign after a zero byte", std::string("a\0\xE2\x82\xAC", 5), unmapped},
    };
    for (const Case &c : cases) {
        Result r = RunToolErrors("transcode --from utf-8 --to iso-8859-1", c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, c.message) << c.what;
    }
    Result r = RunToolErrors("transcode --from utf-8 --to windows-1252", "\xC2\x81");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "tolvnet transcode: a character has no form in windows-1252 (see --fallback)\n");
}

// Memory does not grow with the input: 48 MiB more input takes less than
// 8 MiB more of the process's peak memory (the bound is relative, so that
// an emulator's own memory does not count).
TEST(TolvnetTranscode, MemoryDoesNotGrowWithTheInput) {
    tolvnet_test::TempDir dir("tolvnet-transcode");
    ASSERT_TRUE(dir.ok());
    std::string small_in = dir.Write("small", std::string(1u << 20, 'a') + "caf\xC3\xA9");
    std::string big;
    big.reserve(49u << 20);
    while (big.size() < (49u << 20))
        big += "caf\xC3\xA9 na\xC3\xAFve plain text ";
    std::string big_in = dir.Write("big", big);
    big.clear();
    big.shrink_to_fit();
    struct Direction {
        std::vector<std::string> args;
    } directions[] = {
        {{"transcode", "--from", "utf-8", "--to", "iso-8859-1"}},
        {{"transcode", "--from", "iso-8859-1", "--to", "utf-8"}},
        {{"transcode", "--from", "ucs-2", "--to", "windows-1252", "--fallback", "?"}},
    };
    for (const Direction &d : directions) {
        std::vector<std::string> argv = tolvnet_test::ProgramArgv(TOLVNET_TOOL_PATH);
        argv.insert(argv.end(), d.args.begin(), d.args.end());
        long small_kib = 0, big_kib = 0;
        EXPECT_EQ(tolvnet_test::RunWithFiles(argv, small_in, dir.path() + "/out", &small_kib), 0) << d.args[2];
        EXPECT_EQ(tolvnet_test::RunWithFiles(argv, big_in, dir.path() + "/out", &big_kib), 0) << d.args[2];
        EXPECT_GT(small_kib, 0);
        EXPECT_LT(big_kib - small_kib, 8 * 1024)
            << d.args[2] << ": " << small_kib << " KiB for 1 MiB, " << big_kib << " KiB for 49 MiB";
    }
}
