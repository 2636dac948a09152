// tolvnet-cwmp's connection request listener in this process: requests are
// taken and answered by the loop alone (no call of the owner's), with Digest
// checked per nonce, over IPv4 and IPv6; a limit of connections at once;
// closing it with connections under way.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "listener.h"
#include "loop_wait.h"
#include "loopback_peer.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"
#include "zelhmac.h"

using tolvnet_cwmp::ConnectionRequestListener;
using tolvnet_test::ConnectTo;
using tolvnet_test::LoopbackAddress;
using tolvnet_test::ReadSome;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::SendAll;

namespace {

std::string Between(const std::string &s, const std::string &from, const std::string &to) {
    size_t a = s.find(from);
    if (a == std::string::npos)
        return "";
    a += from.size();
    size_t b = s.find(to, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

struct Fixture {
    int requested = 0;
    ConnectionRequestListener listener{[](std::string *u, std::string *p) {
                                           *u = "acs";
                                           *p = "cr secret";
                                       },
                                       [this]() { requested++; }};
    csock_sockaddr to;
    std::string path;

    bool Open(int family) {
        std::string error;
        if (!listener.Open(family == AF_INET6 ? "::1" : "127.0.0.1", 0, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        const std::string &url = listener.url();
        std::string port = Between(url, family == AF_INET6 ? "http://[::1]:" : "http://127.0.0.1:", "/");
        path = url.substr(url.find("/cr-"));
        to = LoopbackAddress(family, (uint16_t)atoi(port.c_str()));
        return !port.empty();
    }
    // One request on its own connection; the whole answer up to the
    // listener's close, with only the loop running meanwhile.
    std::string Exchange(const std::string &request) {
        int fd = ConnectTo(to);
        if (fd < 0)
            return "no connection";
        std::string got;
        bool eof = false;
        if (SendAll(fd, request))
            RunLoopUntil([&] { return !ReadSome(fd, &got, &eof) || eof; });
        close(fd);
        return got;
    }
    std::string Authorized(const std::string &nonce, const char *nc) {
        HASHHEX ha1, response;
        DigestCalcHA1("MD5", "acs", "tolvnet-cwmp", "cr secret", nonce.c_str(), "c0ffee", ha1);
        DigestCalcResponse(ha1, nonce.c_str(), nc, "c0ffee", "auth", "GET", path.c_str(), nullptr, response);
        return "GET " + path +
               " HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username=\"acs\", realm=\"tolvnet-cwmp\", nonce=\"" +
               nonce + "\", uri=\"" + path + "\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" + response +
               "\"\r\n\r\n";
    }
};

class ListenerFamilies : public ::testing::TestWithParam<int> {};

TEST_P(ListenerFamilies, RequestsAreAnsweredByTheLoopWithDigestCheckedPerNonce) {
    Fixture f;
    ASSERT_TRUE(f.Open(GetParam()));
    std::string challenge = f.Exchange("GET " + f.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(challenge.compare(0, 13, "HTTP/1.1 401 "), 0) << challenge;
    EXPECT_NE(challenge.find("Connection: close\r\n"), std::string::npos);
    std::string nonce = Between(challenge, "nonce=\"", "\"");
    ASSERT_NE(nonce, "");
    EXPECT_EQ(f.Exchange(f.Authorized(nonce, "00000001")).compare(0, 13, "HTTP/1.1 200 "), 0);
    EXPECT_EQ(f.requested, 1);
    // The same nonce count again is a replay; a higher one is taken.
    EXPECT_EQ(f.Exchange(f.Authorized(nonce, "00000001")).compare(0, 13, "HTTP/1.1 401 "), 0);
    EXPECT_EQ(f.requested, 1);
    EXPECT_EQ(f.Exchange(f.Authorized(nonce, "00000002")).compare(0, 13, "HTTP/1.1 200 "), 0);
    EXPECT_EQ(f.requested, 2);
    // A head in pieces, and one that is too large.
    int fd = ConnectTo(f.to);
    ASSERT_GE(fd, 0);
    std::string got;
    bool eof = false;
    ASSERT_TRUE(SendAll(fd, "GET " + f.path + " HT"));
    tolvnet_test::RunLoopFor(30);
    ASSERT_TRUE(SendAll(fd, "TP/1.1\r\nHost: x\r\n\r\n"));
    RunLoopUntil([&] { return !ReadSome(fd, &got, &eof) || eof; });
    close(fd);
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 401 "), 0) << got;
    std::string large = f.Exchange("GET " + f.path + " HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n");
    EXPECT_EQ(large.compare(0, 13, "HTTP/1.1 431 "), 0) << large;
    EXPECT_TRUE(RunLoopUntil([&] { return f.listener.Idle(); }));
}

INSTANTIATE_TEST_SUITE_P(IPv4AndIPv6, ListenerFamilies, ::testing::Values(AF_INET, AF_INET6));

TEST(Listener, ConnectionsBeyondTheLimitAreClosedAndOthersStillServed) {
    Fixture f;
    ASSERT_TRUE(f.Open(AF_INET));
    std::vector<int> silent;
    for (int i = 0; i < 16; i++) {
        silent.push_back(ConnectTo(f.to));
        ASSERT_GE(silent.back(), 0);
    }
    ASSERT_TRUE(RunLoopUntil([&] {
        int probe = ConnectTo(f.to);  // turned away at once while 16 wait
        std::string got;
        bool eof = false;
        bool refused = probe >= 0 && RunLoopUntil([&] { return !ReadSome(probe, &got, &eof) || eof; }, 2000) && eof;
        if (probe >= 0)
            close(probe);
        return refused && got.empty();
    }));
    close(silent[0]);
    // The slot that came free takes a request again.
    ASSERT_TRUE(RunLoopUntil(
        [&] { return f.Exchange("GET " + f.path + " HTTP/1.1\r\n\r\n").compare(0, 13, "HTTP/1.1 401 ") == 0; }));
    for (size_t i = 1; i < silent.size(); i++)
        close(silent[i]);
    EXPECT_TRUE(RunLoopUntil([&] { return f.listener.Idle(); }));
}

TEST(Listener, CloseWithConnectionsUnderWayDropsThemAndRefusesNewOnes) {
    Fixture f;
    ASSERT_TRUE(f.Open(AF_INET));
    int fd = ConnectTo(f.to);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET "));
    ASSERT_TRUE(RunLoopUntil([&] { return !f.listener.Idle(); }));
    f.listener.Close();
    EXPECT_TRUE(RunLoopUntil([&] { return f.listener.Idle(); }));
    std::string got;
    bool eof = false;
    RunLoopUntil([&] { return !ReadSome(fd, &got, &eof) || eof; });
    EXPECT_TRUE(got.empty());
    close(fd);
    EXPECT_EQ(ConnectTo(f.to), -1);
    EXPECT_EQ(f.requested, 0);
}

}  // namespace
