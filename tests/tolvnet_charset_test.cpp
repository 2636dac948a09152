// The tolvnet idna and transcode subcommands: output, zero bytes kept, exit
// status on refused input and on usage errors.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

using Result = tolvnet_test::CommandResult;

// Runs "tolvnet ARGS" with stdin_data on its standard input.
Result RunTool(const std::string &args, const std::string &stdin_data = "") {
    return tolvnet_test::RunCommand(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " " + args + " 2>/dev/null",
                                    stdin_data);
}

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
