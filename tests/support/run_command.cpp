#include "run_command.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

namespace tolvnet_test {

CommandResult RunCommand(const std::string &command) {
    CommandResult r;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << command;
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

CommandResult RunCommand(const std::string &command, const std::string &input) {
    TempDir dir("tolvnet-stdin");
    if (!dir.ok()) {
        ADD_FAILURE() << "cannot make a folder for the standard input of " << command;
        return CommandResult();
    }
    return RunCommand(command + " <'" + dir.Write("stdin", input) + "'");
}

}  // namespace tolvnet_test
