/*
 * Starts helper programs for tests, waits until they listen on loopback and stops them again. A
 * test picks ports with FreeLoopbackPort, passes them to the program, and Start polls those ports
 * while watching for an early exit. pid_ is above 0 while a child is still to be reaped, and Stop
 * relies on that. The chosen ports are not reserved, so another process can take one first;
 * WithRetries exists for such failed starts.
 */
#include "server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace tolvnet_test {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// In a child: runs argv with standard output on out and standard error on
// err (either may be -1: left as it is).
[[noreturn]] void exec_with(const std::vector<std::string> &argv, int out, int err) {
    if (out >= 0)
        dup2(out, 1);
    if (err >= 0)
        dup2(err, 2);
    // execvp wants a null-terminated array of pointers; these point into argv's strings, which
    // live until the exec.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
    _exit(127);
}

}  // namespace

// A port the system hands out for bind(), released at once.
static uint16_t probe_free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

uint16_t FreeLoopbackPort() {
    // A port that was only bound is free again at once, and the system
    // often hands the same one out to the next bind(): two calls in a row
    // (two servers of one test, started later) would get one port.  The
    // ports handed out lately are skipped.
    static std::mutex mu;
    // A ring of the last 32 ports: the 33rd overwrites the first. Unused slots hold 0, which
    // matches nothing because a probed 0 has already returned.
    static uint16_t recent[32];
    static size_t next = 0;
    std::lock_guard<std::mutex> lock(mu);
    for (int attempt = 0; attempt < 64; attempt++) {
        uint16_t port = probe_free_port();
        if (port == 0)
            return 0;
        bool seen = false;
        for (uint16_t r : recent)
            seen = seen || r == port;
        if (seen)
            continue;
        recent[next++ % (sizeof recent / sizeof recent[0])] = port;
        return port;
    }
    return 0;
}

bool LoopbackPortAccepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string UniqueToken() {
    return "tolvnet-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device()());
}

int RunToFile(const std::vector<std::string> &argv, const std::string &out_file) {
    pid_t pid = fork();
    if (pid == 0)
        exec_with(argv, open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), open("/dev/null", O_WRONLY));
    int status = 0;
    // A child ended by a signal gives -1 as well; 127 can mean that the program could not be
    // executed.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

::testing::AssertionResult ServerProcess::Start(const std::vector<std::string> &argv, const std::string &log,
                                                const std::vector<uint16_t> &ports,
                                                const std::function<bool()> &probe) {
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        exec_with(argv, fd, fd);
    }
    if (pid_ < 0)
        return ::testing::AssertionFailure() << "fork failed";
    // Up to 1000 rounds with 20 ms between them, so about 20 seconds plus the time the checks
    // take.
    for (int i = 0; i < 1000; i++) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped, so its number may be reused; -1 keeps a later Stop from
            // signalling a stranger.
            pid_ = -1;
            std::ifstream in(log);
            std::stringstream s;
            s << in.rdbuf();
            return ::testing::AssertionFailure() << argv[0] << " ended: " << s.str();
        }
        // With no ports given this stays true, and the probe alone decides in the first round.
        bool all = true;
        for (uint16_t p : ports)
            all = all && LoopbackPortAccepts(p);
        if (all) {
            // An open port does not prove who listens there; the probe, if given, tells this
            // server from another that took the port.
            if (!probe || probe())
                return ::testing::AssertionSuccess();
            Stop();
            return ::testing::AssertionFailure() << "a port of " << argv[0] << " is another server's";
        }
        usleep(20000);
    }
    Stop();
    return ::testing::AssertionFailure() << argv[0] << " does not listen";
}

void ServerProcess::Stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // SIGTERM gets about 5 seconds (250 times 20 ms) before SIGKILL, after which the blocking
    // waitpid reaps the child.
    for (int i = 0; i < 250; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

::testing::AssertionResult WithRetries(const std::function<::testing::AssertionResult()> &start) {
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    // A start that picks its ports inside the callback gets different ones on each try, as
    // FreeLoopbackPort skips recent ones. After five failures the last one is returned.
    for (int attempt = 0; attempt < 5; attempt++) {
        r = start();
        if (r)
            return r;
    }
    return r;
}

}  // namespace tolvnet_test
