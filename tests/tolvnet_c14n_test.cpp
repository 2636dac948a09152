// The tolvnet c14n subcommand: output, inherited namespaces, exit codes.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"
#include "temp_dir.h"

namespace {

using tolvnet_test::CommandResult;

class TolvnetC14n : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override { EXPECT_TRUE(dir_.Remove()) << "cannot remove " << dir_.path(); }
    std::string File(const std::string &text) { return dir_.Write("in.xml", text); }
    // Standard output and exit status of "tolvnet c14n ARGS".
    CommandResult Invoke(const std::string &args, const std::string &stdin_text = "") {
        return tolvnet_test::RunCommand(
            tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " c14n " + args + " 2>/dev/null", stdin_text);
    }
    tolvnet_test::TempDir dir_{"tolvnet_c14n"};
};

TEST_F(TolvnetC14n, WritesTheCanonicalForm) {
    CommandResult r = Invoke("'" + File("<a b='2' a=\"1\"><c/>t&#13;\r\n</a>") + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<a a=\"1\" b=\"2\"><c></c>t&#xD;\n</a>");
    r = Invoke("-", "<x>&lt;</x>");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<x>&lt;</x>");
}

TEST_F(TolvnetC14n, InheritDeclaresTheFirstElementsPrefix) {
    std::string path = File("<ds:SignedInfo><ds:X/></ds:SignedInfo>");
    CommandResult r = Invoke("--inherit SignedInfo=urn:ds --inherit=Body=urn:soap '" + path + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<ds:SignedInfo xmlns:ds=\"urn:ds\"><ds:X></ds:X></ds:SignedInfo>");
    // A URI may itself hold '=': only the first one separates.
    r = Invoke("--inherit 'SignedInfo=urn:x?a=b' '" + path + "'");
    EXPECT_EQ(r.out, "<ds:SignedInfo xmlns:ds=\"urn:x?a=b\"><ds:X></ds:X></ds:SignedInfo>");
}

TEST_F(TolvnetC14n, MalformedInputExitsWithOne) {
    CommandResult r = Invoke("'" + File("<a><b></a>") + "'");  // b is left open
    EXPECT_EQ(r.status, 1);
    r = Invoke("'" + File("<a>&unknown;</a>") + "'");
    EXPECT_EQ(r.status, 1);
}

TEST_F(TolvnetC14n, UsageAndFileErrorsExitWithTwo) {
    EXPECT_EQ(Invoke("").status, 2);
    EXPECT_EQ(Invoke("--inherit nothing '" + File("<a/>") + "'").status, 2);
    EXPECT_EQ(Invoke("--inherit =urn:x '" + File("<a/>") + "'").status, 2);
    EXPECT_EQ(Invoke("--bogus x").status, 2);
    EXPECT_EQ(Invoke("'" + dir_.path() + "/missing.xml'").status, 2);
    EXPECT_EQ(Invoke("--help").status, 0);
}

}  // namespace
