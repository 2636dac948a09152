// The tolvnet crc32 subcommand: files, standard input, unreadable files.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"
#include "temp_dir.h"

namespace {

using Result = tolvnet_test::CommandResult;

Result run(const std::string &args, const std::string &stdin_text = "") {
    return tolvnet_test::RunCommand(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " crc32 " + args + " 2>/dev/null",
                                    stdin_text);
}

class TolvnetCrc32 : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string file(const std::string &name, const std::string &content) { return dir.Write(name, content); }
    tolvnet_test::TempDir dir{"tolvnet_crc32"};
};

}  // namespace

TEST_F(TolvnetCrc32, StandardInputWithoutFiles) {
    Result r = run("", "123456789");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cbf43926\n");
    r = run("", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "00000000\n");
}

TEST_F(TolvnetCrc32, EachFileWithItsName) {
    std::string a = file("a", "123456789");
    std::string b = file("b", "The quick brown fox jumps over the lazy dog");
    Result r = run(a + " - " + b, "123456789");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cbf43926  " + a + "\ncbf43926  -\n414fa339  " + b + "\n");
}

TEST_F(TolvnetCrc32, MissingFileFailsButTheOthersAreDone) {
    std::string a = file("a", "123456789");
    Result r = run(dir.path() + "/missing " + a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cbf43926  " + a + "\n");
}
