// The tolvnet tool's overview: every subcommand listed once, in order, with
// the arguments its own --help shows; the overview on standard error and
// exit status 2 without a command or with an unknown one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_command.h"

namespace {

using Result = tolvnet_test::CommandResult;

// Every subcommand the tool has, in the overview's (alphabetical) order.  A
// new subcommand belongs here too.
const std::vector<std::string> kCommands = {"c14n", "crc32",       "get",
                                            "idna", "soap-verify", "transcode"};

Result RunTool(const std::string &args) {
    return tolvnet_test::RunCommand(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + args);
}

struct Listed {
    std::string name;
    std::string arguments;
    std::string summary;
};

// The overview's entries: "  NAME ARGUMENTS" followed by "      SUMMARY".
std::vector<Listed> Entries(const std::string &overview) {
    std::vector<Listed> entries;
    std::istringstream in(overview);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "  ") != 0 || line[2] == ' ')
            continue;
        Listed e;
        size_t space = line.find(' ', 2);
        e.name = line.substr(2, space == std::string::npos ? std::string::npos : space - 2);
        if (space != std::string::npos)
            e.arguments = line.substr(space + 1);
        std::string next;
        if (std::getline(in, next) && next.compare(0, 6, "      ") == 0)
            e.summary = next.substr(6);
        entries.push_back(e);
    }
    return entries;
}

bool StartsWith(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

std::vector<std::string> Names(const std::vector<Listed> &entries) {
    std::vector<std::string> names;
    for (const Listed &e : entries)
        names.push_back(e.name);
    return names;
}

}  // namespace

TEST(TolvnetCommands, OverviewListsEverySubcommandWithItsSummary) {
    Result help = RunTool(" --help 2>/dev/null");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(StartsWith(help.out, "usage: tolvnet COMMAND [ARGUMENTS]\n")) << help.out;
    std::vector<Listed> entries = Entries(help.out);
    EXPECT_EQ(Names(entries), kCommands) << help.out;
    for (const Listed &e : entries)
        EXPECT_FALSE(e.summary.empty()) << e.name << " has no summary line:\n" << help.out;
    for (const char *other : {" -h", " help"}) {
        Result r = RunTool(std::string(other) + " 2>/dev/null");
        EXPECT_EQ(r.status, 0) << other;
        EXPECT_EQ(r.out, help.out) << other;
    }
}

// What the overview says a subcommand takes is the first line of its own
// --help, and a listed name is one the tool runs.
TEST(TolvnetCommands, EachListedSubcommandShowsTheSameUsage) {
    std::vector<Listed> entries = Entries(RunTool(" --help 2>/dev/null").out);
    ASSERT_FALSE(entries.empty());
    for (const Listed &e : entries) {
        Result r = RunTool(" '" + e.name + "' --help 2>/dev/null");
        EXPECT_EQ(r.status, 0) << e.name;
        std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(first, "usage: tolvnet " + e.name + " " + e.arguments) << e.name;
    }
}

TEST(TolvnetCommands, NoOrUnknownCommandShowsTheOverviewOnStandardError) {
    // Standard error only: "2>&1 >/dev/null" sends the first to the pipe.
    Result none = RunTool(" 2>&1 >/dev/null");
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(Names(Entries(none.out)), kCommands) << none.out;
    EXPECT_EQ(RunTool(" 2>/dev/null").out, "");

    Result unknown = RunTool(" soap_verify 2>&1 >/dev/null");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(StartsWith(unknown.out, "tolvnet: unknown command 'soap_verify'\n")) << unknown.out;
    EXPECT_EQ(Names(Entries(unknown.out)), kCommands) << unknown.out;
    EXPECT_EQ(RunTool(" soap_verify 2>/dev/null").out, "");
}
