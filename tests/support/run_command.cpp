#include "run_command.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

namespace tolvnet_test {

std::vector<std::string> ProgramArgv(const std::string &path) {
    std::vector<std::string> words;
#ifdef TOLVNET_TEST_EMULATOR
    // The emulator and its arguments, separated by spaces.
    std::string list = TOLVNET_TEST_EMULATOR;
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(' ', at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at)
            words.push_back(list.substr(at, end - at));
        at = end + 1;
    }
#endif
    words.push_back(path);
    return words;
}

bool UnderEmulator() { return ProgramArgv("").size() > 1; }

std::string ProgramCommand(const std::string &path) {
    std::string line;
    for (const std::string &w : ProgramArgv(path)) {
        if (!line.empty())
            line += ' ';
        line += '\'';
        for (char c : w)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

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

int RunWithFiles(const std::vector<std::string> &argv, const std::string &in_path, const std::string &out_path,
                 long *peak_rss_kib) {
    *peak_rss_kib = 0;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0)
            _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return -1;
    *peak_rss_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tolvnet_test
