// Server programs from Debian (nginx, lighttpd, tinyproxy, ...) started by a
// test on 127.0.0.1, and the port helpers they need.
//
//   uint16_t port = tolvnet_test::FreeLoopbackPort();
//   tolvnet_test::ServerProcess nginx;
//   ASSERT_TRUE(nginx.Start({"nginx", "-c", conf}, log, {port}));
//
// Other tests, run in parallel, take free ports too, so a port found free
// may be taken before the server binds it.  A probe given to Start checks
// that the server answering is this one (for instance by a token only its
// configuration serves); WithRetries then starts again on another port.
#ifndef TOLVNET_TEST_SERVER_PROCESS_H
#define TOLVNET_TEST_SERVER_PROCESS_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvnet_test {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none was found).
uint16_t FreeLoopbackPort();
// Whether something on 127.0.0.1:port takes connections.
bool LoopbackPortAccepts(uint16_t port);
// A word no other server on this machine answers with.
std::string UniqueToken();

// Runs argv to its end with standard output into out_file and standard
// error discarded; its exit status, or -1.
int RunToFile(const std::vector<std::string> &argv, const std::string &out_file);

// A server process of the test's own, stopped when this goes.
class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts argv with its output in log and waits (at most 20 seconds)
    // until every one of ports takes connections and, when given, probe()
    // recognises the server; the server is stopped when it does not.
    ::testing::AssertionResult Start(const std::vector<std::string> &argv, const std::string &log,
                                     const std::vector<uint16_t> &ports, const std::function<bool()> &probe = nullptr);
    // SIGTERM, then SIGKILL after 5 seconds.
    void Stop();

  private:
    pid_t pid_ = -1;
};

// Runs start (which picks a port and starts a server on it) until it
// succeeds, a few times at most.
::testing::AssertionResult WithRetries(const std::function<::testing::AssertionResult()> &start);

}  // namespace tolvnet_test

#endif
