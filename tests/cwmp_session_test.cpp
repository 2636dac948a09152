// The CWMP device example through a whole session with the ACS simulator
// (Digest authentication, a cookie session, GetParameterValues, 204): what
// scripts/demo shows, checked.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "run_command.h"

namespace {

// Runs the simulator through the shell and returns its output. If popen fails, the text is empty
// and *status stays untouched, so callers preset it to -1.
std::string RunSession(const std::string &extra, int *status) {
    // The extra options are pasted in unquoted, so they need a leading space; 2>&1 merges error
    // messages into the text searched later.
    std::string cmd = std::string("python3 ") + ACS_SIMULATOR_PATH + extra + " --cpe " +
                      tolvnet_test::ProgramCommand(CWMP_CPE_PATH) + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Read to end of file before pclose, or a child still writing could be cut off.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives a wait status: exit code 3 arrives as 768 on Linux and is unpacked to 3; death
    // by signal becomes -1.
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace

TEST(CwmpSession, RunsToTheEnd) {
    int status = -1;
    std::string out = RunSession("", &status);
    EXPECT_EQ(status, 0) << out;
    // Each step is searched from the start, so their order is not checked.
    for (const char *step :
         {"401: Digest authentication required", "<- 401 Unauthorized", "Digest credentials of user 'cpe' accepted",
          "parsed InformResponse: cwmp:ID inform-1", "session cookie kept: cwmpsession", "empty POST in session",
          "parsed GetParameterValues", "Device.WiFi.SSID.1.SSID = Caf\xC3\xA9 <guests>", "<- 204", "session complete"})
        EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
}

TEST(CwmpSession, WrongPasswordIsRefused) {
    int status = -1;
    std::string out = RunSession(" --password right-one --cpe-password wrong-one", &status);
    // A failed start also gives nonzero, so the messages below must prove the refusal.
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("<- 401 again: the ACS refused the credentials"), std::string::npos) << out;
    EXPECT_NE(out.find("session failed: authentication failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("parsed InformResponse"), std::string::npos) << out;
}

// An ACS as they are met in the field: every answer closes its connection,
// every request must carry a fresh Digest answer (the count checked per
// nonce, a replay refused), and a load balancer sets its cookie before the
// session cookie while the ACS reads only the first Cookie line.
TEST(CwmpSession, OverClosingConnectionsBehindALoadBalancer) {
    for (const char *flags : {" --close --digest-every-request", " --balancer-cookie",
                              " --close --digest-every-request --balancer-cookie"}) {
        int status = -1;
        std::string out = RunSession(flags, &status);
        EXPECT_EQ(status, 0) << flags << "\n" << out;
        for (const char *step : {"parsed InformResponse", "parsed GetParameterValues", "<- 204", "session complete"})
            EXPECT_NE(out.find(step), std::string::npos) << flags << ": " << step << "\n" << out;
    }
}
