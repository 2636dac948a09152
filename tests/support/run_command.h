// Running a command line from a test (the tolvnet tool, a peer program) and
// collecting what it writes to standard output.
//
//   tolvnet_test::CommandResult r =
//       tolvnet_test::RunCommand(tool + " crc32 2>/dev/null", "123456789");
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "cbf43926\n");
//
// The line goes to the shell as it is: quote file names, and redirect
// standard error where the test wants it.
#ifndef TOLVNET_TEST_RUN_COMMAND_H
#define TOLVNET_TEST_RUN_COMMAND_H

#include <string>
#include <vector>

namespace tolvnet_test {

// The words that start a program of this build: in a cross build the
// emulator's first (CMAKE_CROSSCOMPILING_EMULATOR, e.g. "qemu-arm -L /"),
// then the program's path.  For execvp and ServerProcess.
std::vector<std::string> ProgramArgv(const std::string &path);
// The same words as the start of a shell line, each one quoted.
std::string ProgramCommand(const std::string &path);
// Whether the programs of this build run through an emulator: then a test
// program cannot execute itself again either (as the "threadsafe" style of
// death tests does), only fork.
bool UnderEmulator();

struct CommandResult {
    // The exit status; -1 when the command could not be run or did not exit.
    int status = -1;
    // Everything it wrote to standard output.
    std::string out;
};

// Runs the command line with the test's own standard input.
CommandResult RunCommand(const std::string &command);
// Runs the command line with input (any bytes) on its standard input (that
// of the line's last command).
CommandResult RunCommand(const std::string &command, const std::string &input);

// Runs argv (ProgramArgv's words and the arguments) with standard input from
// the file in_path and standard output into the file out_path (standard
// error stays the test's); the exit status (-1 when it could not be run or
// did not exit) and, in *peak_rss_kib, the process's peak resident memory
// in KiB as the kernel counts it (that of the emulator too, under one).
int RunWithFiles(const std::vector<std::string> &argv, const std::string &in_path, const std::string &out_path,
                 long *peak_rss_kib);

}  // namespace tolvnet_test

#endif
