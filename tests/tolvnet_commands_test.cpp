// The tolvnet tool's overview: every subcommand listed once, in order, with
// the arguments its own --help shows; the overview on standard error and
// exit status 2 without a command or with an unknown one.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "test_files.h"

namespace {

using Result = tolvnet_test::CommandResult;

// Every subcommand the tool has, in the overview's (alphabetical) order.  A
// new subcommand belongs here too.
const std::vector<std::string> kCommands = {"c14n", "crc32", "get", "idna", "soap-verify", "transcode"};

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

bool StartsWith(const std::string &text, const std::string &start) { return text.compare(0, start.size(), start) == 0; }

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

// Every subcommand reads its arguments alike: --help and -h on standard
// output with exit 0, --version, one wording and exit 2 for an unknown
// option and for a missing value, and "--" before an operand that begins
// with '-'.
TEST(TolvnetCommands, EverySubcommandReadsArgumentsAlike) {
    Result version = RunTool(" --version 2>/dev/null");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(StartsWith(version.out, "tolvnet ")) << version.out;
    EXPECT_NE(version.out.find(" (libtolvnet "), std::string::npos) << version.out;
    for (const std::string &c : kCommands) {
        SCOPED_TRACE(c);
        Result help = RunTool(" " + c + " --help 2>/dev/null");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(RunTool(" " + c + " -h 2>/dev/null").out, help.out);
        Result v = RunTool(" " + c + " --version 2>/dev/null");
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, version.out);
        Result unknown = RunTool(" " + c + " --no-such-option x 2>&1 >/dev/null");
        EXPECT_EQ(unknown.status, 2);
        EXPECT_TRUE(StartsWith(unknown.out, "tolvnet " + c + ": unknown option '--no-such-option'\n")) << unknown.out;
        Result short_unknown = RunTool(" " + c + " -Z x 2>&1 >/dev/null");
        EXPECT_EQ(short_unknown.status, 2);
        EXPECT_TRUE(StartsWith(short_unknown.out, "tolvnet " + c + ": unknown option '-Z'\n")) << short_unknown.out;
    }
    // A missing value, for an option of each command that takes one.
    for (const char *args : {"c14n --inherit", "soap-verify --pubkey", "transcode --from", "get -o"}) {
        Result r = RunTool(std::string(" ") + args + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.out.find("needs a value"), std::string::npos) << args << ": " << r.out;
    }
    // "--" ends the options: "-" is standard input, "--version" a name.
    Result crc = RunTool(" crc32 -- - < /dev/null");
    EXPECT_EQ(crc.status, 0);
    EXPECT_EQ(crc.out, "00000000  -\n");
    Result idna = RunTool(" idna -- --version 2>&1");
    EXPECT_EQ(idna.out, "--version\n");
    // A usage error exits 2 in every subcommand, not 1.
    EXPECT_EQ(RunTool(" crc32 --version-x 2>/dev/null").status, 2);
    EXPECT_EQ(RunTool(" get 2>/dev/null").status, 2);
}

// The manual page names every option that a subcommand's --help names,
// under that subcommand's own section, and every exit status of get.
TEST(TolvnetCommands, ManualNamesEveryOptionOfEveryHelp) {
    ASSERT_NE(getenv("TOLVNET_SOURCE_DIR"), nullptr);
    std::string man = tolvnet_test::ReadSourceFile("docs/tolvnet.1");
    ASSERT_FALSE(man.empty());
    // Troff writes a minus as "\-".
    for (size_t at; (at = man.find("\\-")) != std::string::npos;)
        man.replace(at, 2, "-");
    std::regex option("(^|[\\s\\[,(|])(--[a-z][a-z0-9-]*|-[A-Za-z#])(?=[\\s,=\\])]|$)");
    for (const std::string &c : kCommands) {
        SCOPED_TRACE(c);
        size_t section = man.find(".SS \"tolvnet " + c + " ");
        ASSERT_NE(section, std::string::npos) << "no section for " << c;
        size_t end = man.find("\n.SS ", section + 1);
        std::string text = man.substr(section, end == std::string::npos ? std::string::npos : end - section);
        std::string help = RunTool(" " + c + " --help 2>/dev/null").out;
        std::set<std::string> named;
        for (std::sregex_iterator it(help.begin(), help.end(), option), last; it != last; ++it)
            named.insert((*it)[2]);
        if (c == "get") {
            EXPECT_TRUE(named.count("--location-trusted") && named.count("-#") && named.count("-L")) << help;
        }
        for (const std::string &o : named) {
            if (o == "--help" || o == "-h" || o == "--version" || o == "--")
                continue;  // described once for every command
            EXPECT_NE(text.find(o), std::string::npos) << o << " is in the help of " << c << " but not in its manual";
        }
    }
    for (int code : {0, 1, 2, 3, 5, 6, 7, 8, 18, 22, 23, 26, 28, 35, 47, 52, 55, 56, 58, 60, 61, 67, 77})
        EXPECT_NE(man.find(std::to_string(code) + " "), std::string::npos) << "exit status " << code;
}
