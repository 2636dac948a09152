// Listening sockets of the socket library on loopback: accepted connections
// read and write as connected ones, many clients, clients that leave at
// once, closing the listener (also inside its callback) with connections
// open, IPv6, running out of descriptors and memory without a busy loop,
// and an idle listener that costs no loop turns.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "loop_wait.h"
#include "loopback_peer.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

using tolvnet_test::ConnectTo;
using tolvnet_test::LoopbackAddress;
using tolvnet_test::ReadSome;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::SendAll;

// ---------------------------------------------------------------------------
// Counted system calls: the loop's waits (its turns) and the accepts.

namespace counted {
unsigned long loop_waits = 0;
unsigned long accepts = 0;
}  // namespace counted

template <typename F>
static F real_function(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
    static auto real = real_function<int (*)(int, struct epoll_event *, int, int)>("epoll_wait");
    counted::loop_waits++;
    return real(epfd, events, maxevents, timeout);
}

extern "C" int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
    static auto real = real_function<int (*)(int, struct sockaddr *, socklen_t *, int)>("accept4");
    counted::accepts++;
    return real(fd, addr, len, flags);
}

namespace {

// One accepted connection as its owner sees it.
struct Conn {
    csock *sock = nullptr;
    std::string data;
    bool echo = true;
    int closed = 0;
    int reason = -1;
};

int conn_receive(csock *s, void *u) {
    Conn *c = static_cast<Conn *>(u);
    char buf[4096];
    size_t n;
    while ((n = csock_getdata(s, buf, sizeof buf)) > 0) {
        c->data.append(buf, n);
        if (c->echo && (csock_bwrite(s, buf, n) != (int)n || csock_flush(s, 0, 0) != 0))
            csock_fastclose(s);
    }
    return 0;
}

int conn_closed(csock *s, void *u) {
    Conn *c = static_cast<Conn *>(u);
    char buf[4096];
    size_t n;
    while ((n = csock_getdata(s, buf, sizeof buf)) > 0)  // what the peer sent before it left
        c->data.append(buf, n);
    c->closed++;
    c->reason = csock_get_reason(s);
    c->sock = nullptr;
    return 0;
}

// A listener and what it accepted.
struct Server {
    csock_listener *listener = nullptr;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<int> troubles;
    std::string greeting = "hello\n";  // written in the accept callback
    bool register_conn = true;         // else kept in unregistered, unless accept_result is -1
    int accept_result = 0;
    std::vector<csock *> unregistered;
    bool close_in_accept = false;
    int refused_registrations = 0;

    bool Listen(const csock_sockaddr &at, int backlog = 0) {
        listener = csock_listen(&at, backlog, on_accept, on_trouble, this);
        return listener != nullptr;
    }
    csock_sockaddr address() const {
        csock_sockaddr a;
        EXPECT_EQ(csock_listen_address(listener, &a), 0);
        return a;
    }
    void Close() {
        csock_listen_close(listener);
        listener = nullptr;
    }
    size_t open_conns() const {
        size_t n = 0;
        for (const auto &c : conns)
            n += c->sock != nullptr;
        return n;
    }
    ~Server() {
        Close();
        for (csock *s : unregistered)
            csock_fastclose(s);
        for (auto &c : conns)
            if (c->sock)
                csock_fastclose(c->sock);
        RunLoopUntil([&] { return open_conns() == 0; });
    }

    static int on_accept(csock_listener *l, csock *s, void *u) {
        Server *srv = static_cast<Server *>(u);
        EXPECT_EQ(l, srv->listener);
        if (!srv->greeting.empty())
            csock_bwrite(s, srv->greeting.data(), srv->greeting.size());
        if (srv->close_in_accept)
            srv->Close();
        if (!srv->register_conn) {
            if (srv->accept_result == 0)
                srv->unregistered.push_back(s);
            return srv->accept_result;
        }
        srv->conns.emplace_back(new Conn);
        Conn *c = srv->conns.back().get();
        c->sock = s;
        if (csock_connection(s, conn_receive, conn_closed, c) != 0) {
            srv->refused_registrations++;
            c->sock = nullptr;
            return -1;
        }
        csock_flush(s, 0, 0);
        return 0;
    }
    static void on_trouble(csock_listener *, int reason, void *u) {
        static_cast<Server *>(u)->troubles.push_back(reason);
    }
};

// Reads from fd until want bytes came, the peer closed, or the bound passed.
std::string ReadUntil(int fd, size_t want, bool *eof = nullptr) {
    std::string got;
    bool end = false;
    RunLoopUntil([&] { return !ReadSome(fd, &got, &end) || end || got.size() >= want; });
    if (eof)
        *eof = end;
    return got;
}

// n plain client connections to at (waiting in the listener's queue until
// the loop runs); empty when one could not be made.
std::vector<int> ConnectClients(const csock_sockaddr &at, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = ConnectTo(at);
        if (fd < 0) {
            for (int made : fds)
                close(made);
            return {};
        }
        fds.push_back(fd);
    }
    return fds;
}

class ListenFamilies : public ::testing::TestWithParam<int> {};

TEST_P(ListenFamilies, AcceptedConnectionExchangesBytesBothWaysAndReportsThePeersClose) {
    Server srv;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(GetParam(), 0)));
    csock_sockaddr at = srv.address();
    EXPECT_EQ(at.u.sa.sa_family, GetParam());
    EXPECT_NE(GetParam() == AF_INET6 ? at.u.in6.sin6_port : at.u.in4.sin_port, 0);
    int fd = ConnectTo(at);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return srv.conns.size() == 1; }));
    EXPECT_EQ(ReadUntil(fd, 6), "hello\n");
    // A block larger than one read of the kernel, both ways.
    std::string big(300000, 'b');
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = (char)('a' + i % 26);
    ASSERT_TRUE(SendAll(fd, big));
    std::string back = ReadUntil(fd, big.size());
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big);
    EXPECT_EQ(srv.conns[0]->data, big);
    // The peer's address is the client's.
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(csock_get_fd(srv.conns[0]->sock), reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(peer.ss_family, GetParam());
    close(fd);
    ASSERT_TRUE(RunLoopUntil([&] { return srv.conns[0]->closed > 0; }));
    EXPECT_EQ(srv.conns[0]->closed, 1);
    EXPECT_EQ(srv.conns[0]->reason, CSOCK_REASON_PEER_CLOSED);
    EXPECT_TRUE(srv.troubles.empty());
}

INSTANTIATE_TEST_SUITE_P(IPv4AndIPv6, ListenFamilies, ::testing::Values(AF_INET, AF_INET6));

TEST(Listen, BadArgumentsListenNowhere) {
    csock_sockaddr none;
    memset(&none, 0, sizeof none);
    csock_sockaddr lo = LoopbackAddress(AF_INET, 0);
    auto accept_any = [](csock_listener *, csock *, void *) { return 0; };
    EXPECT_EQ(csock_listen(nullptr, 0, accept_any, nullptr, nullptr), nullptr);
    EXPECT_EQ(csock_listen(&none, 0, accept_any, nullptr, nullptr), nullptr);
    EXPECT_EQ(csock_listen(&lo, -1, accept_any, nullptr, nullptr), nullptr);
    EXPECT_EQ(csock_listen(&lo, 0, nullptr, nullptr, nullptr), nullptr);
    // A port that is taken.
    Server first;
    ASSERT_TRUE(first.Listen(lo));
    csock_sockaddr taken = first.address();
    errno = 0;
    EXPECT_EQ(csock_listen(&taken, 0, accept_any, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    csock_listen_close(nullptr);
}

TEST(Listen, ManyClientsEachGetTheirOwnBytesBack) {
    Server srv;
    srv.greeting.clear();
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET, 0), 128));
    csock_sockaddr at = srv.address();
    // All of them wait in the kernel's queue before the loop runs.
    std::vector<int> fds;
    for (int i = 0; i < 60; i++) {
        int fd = ConnectTo(at);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
        ASSERT_TRUE(SendAll(fd, "client " + std::to_string(i) + "\n"));
    }
    ASSERT_TRUE(RunLoopUntil([&] { return srv.conns.size() == fds.size(); })) << srv.conns.size();
    for (size_t i = 0; i < fds.size(); i++) {
        std::string want = "client " + std::to_string(i) + "\n";
        EXPECT_EQ(ReadUntil(fds[i], want.size()), want);
        close(fds[i]);
    }
    ASSERT_TRUE(RunLoopUntil([&] { return srv.open_conns() == 0; }));
    for (const auto &c : srv.conns)
        EXPECT_EQ(c->closed, 1);
    EXPECT_TRUE(srv.troubles.empty());
}

TEST(Listen, ClientsThatLeaveAtOnceGetOneClosedCallbackAndOthersAreServed) {
    Server srv;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET, 0)));
    csock_sockaddr at = srv.address();
    int gone = ConnectTo(at);  // an orderly end before it was accepted
    ASSERT_GE(gone, 0);
    close(gone);
    int reset = ConnectTo(at);  // a reset before it was accepted
    ASSERT_GE(reset, 0);
    struct linger lg = {1, 0};
    ASSERT_EQ(setsockopt(reset, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    close(reset);
    int fd = ConnectTo(at);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "still here\n"));
    EXPECT_EQ(ReadUntil(fd, 6 + 11), "hello\nstill here\n");
    // Whatever the kernel handed over of the two that left ends with one
    // closed callback each; the one that stays stays open.
    ASSERT_TRUE(RunLoopUntil([&] { return srv.open_conns() == 1; }));
    ASSERT_GE(srv.conns.size(), 2u);
    for (size_t i = 0; i + 1 < srv.conns.size(); i++) {
        EXPECT_EQ(srv.conns[i]->closed, 1);
        EXPECT_TRUE(srv.conns[i]->reason == CSOCK_REASON_PEER_CLOSED || srv.conns[i]->reason == CSOCK_REASON_RESET)
            << srv.conns[i]->reason;
    }
    EXPECT_EQ(srv.conns.back()->data, "still here\n");
    close(fd);
}

TEST(Listen, ARegistrationAfterThePeerLeftStillReportsTheCloseAndTheInput) {
    // Not registered in the accept callback: the socket is kept by the
    // test and registered once the peer has sent and gone.
    Server srv;
    srv.register_conn = false;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET, 0)));
    int fd = ConnectTo(srv.address());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "early"));
    close(fd);
    ASSERT_TRUE(RunLoopUntil([&] { return !srv.unregistered.empty(); }));
    csock *kept = srv.unregistered[0];
    srv.unregistered.clear();      // the closed callback releases it
    tolvnet_test::RunLoopFor(50);  // the end of the stream arrives unregistered
    Conn c;
    c.echo = false;
    c.sock = kept;
    ASSERT_EQ(csock_connection(kept, conn_receive, conn_closed, &c), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return c.closed > 0; }));
    EXPECT_EQ(c.closed, 1);
    EXPECT_EQ(c.data, "early");
}

TEST(Listen, AcceptCallbackReturningMinusOneWithoutRegisteringClosesTheConnection) {
    Server srv;
    srv.greeting.clear();
    srv.register_conn = false;
    srv.accept_result = -1;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET, 0)));
    int fd = ConnectTo(srv.address());
    ASSERT_GE(fd, 0);
    bool eof = false;
    EXPECT_EQ(ReadUntil(fd, 1, &eof), "");
    EXPECT_TRUE(eof);
    close(fd);
}

TEST(Listen, ClosingTheListenerLeavesItsConnectionsOpenAndRefusesNewOnes) {
    Server srv;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET6, 0)));
    csock_sockaddr at = srv.address();
    std::vector<int> fds = ConnectClients(at, 2);
    ASSERT_EQ(fds.size(), 2u);
    int a = fds[0], b = fds[1];
    ASSERT_TRUE(RunLoopUntil([&] { return srv.conns.size() == 2; }));
    srv.Close();
    EXPECT_EQ(ConnectTo(at), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    for (int fd : {a, b}) {
        ASSERT_TRUE(SendAll(fd, "after\n"));
        EXPECT_EQ(ReadUntil(fd, 12), "hello\nafter\n");
    }
    csock_close(srv.conns[0]->sock, 0);
    bool eof = false;
    ReadUntil(a, 1, &eof);
    EXPECT_TRUE(eof);
    close(a);
    close(b);
    ASSERT_TRUE(RunLoopUntil([&] { return srv.open_conns() == 0; }));
    EXPECT_EQ(srv.conns[0]->closed, 1);
    EXPECT_EQ(srv.conns[1]->closed, 1);
}

TEST(Listen, ClosingTheListenerInsideItsCallbackEndsTheAccepting) {
    Server srv;
    srv.close_in_accept = true;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET, 0)));
    csock_sockaddr at = srv.address();
    std::vector<int> fds = ConnectClients(at, 3);
    ASSERT_EQ(fds.size(), 3u);
    ASSERT_TRUE(RunLoopUntil([&] { return !srv.conns.empty(); }));
    tolvnet_test::RunLoopFor(50);
    EXPECT_EQ(srv.conns.size(), 1u);
    EXPECT_EQ(srv.listener, nullptr);
    // The first is served, even so.
    bool served = false;
    for (int fd : fds) {
        std::string got;
        bool eof = false;
        ReadSome(fd, &got, &eof);
        served = served || got == "hello\n";
        close(fd);
    }
    EXPECT_TRUE(served);
}

// An idle listener is not looked at: the loop waits once per pass and
// nothing is accepted.  (Polling it, as a timer or a re-activated event
// would, shows as many waits per pass.)
TEST(Listen, AnIdleListenerCostsNoLoopTurns) {
    Server srv;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET, 0)));
    tolvnet_test::RunLoopFor(20);  // what the setup left due runs first
    unsigned long waits = counted::loop_waits, accepts = counted::accepts;
    const unsigned passes = 5;
    for (unsigned i = 0; i < passes; i++)
        csock_loop_run_once(40);
    EXPECT_GE(counted::loop_waits - waits, passes) << "the loop's waits are not counted";
    EXPECT_LE(counted::loop_waits - waits, 2 * passes);
    EXPECT_EQ(counted::accepts - accepts, 0u);
    // It still answers.
    int fd = ConnectTo(srv.address());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadUntil(fd, 6), "hello\n");
    close(fd);
}

// Out of descriptors: accepting pauses, says why, does not spin (each
// accept that fails is one report of a pause), and takes the connections
// that waited once descriptors are free again.
TEST(Listen, OutOfDescriptorsPausesWithTheReasonAndGoesOnAfterwards) {
    Server srv;
    ASSERT_TRUE(srv.Listen(LoopbackAddress(AF_INET, 0)));
    csock_sockaddr at = srv.address();
    std::vector<int> fds = ConnectClients(at, 2);
    ASSERT_EQ(fds.size(), 2u);
    int a = fds[0], b = fds[1];
    // No descriptor can be made: the lowest free one is at the limit.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = (rlim_t)lowest_free;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    unsigned long accepts = counted::accepts, waits = counted::loop_waits;
    bool paused = RunLoopUntil([&] { return !srv.troubles.empty(); });
    for (int i = 0; i < 5; i++)
        csock_loop_run_once(40);
    unsigned long tried = counted::accepts - accepts, turns = counted::loop_waits - waits;
    size_t reports = srv.troubles.size();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(paused);
    EXPECT_EQ(srv.troubles[0], CSOCK_REASON_NO_DESCRIPTORS);
    EXPECT_STREQ(csock_reason_strerror(CSOCK_REASON_NO_DESCRIPTORS), "no file descriptor left to accept a connection");
    EXPECT_TRUE(srv.conns.empty());
    EXPECT_EQ(tried, reports) << "accepts tried while paused";
    EXPECT_LE(turns, 2 * (reports + 5) + 2);
    ASSERT_TRUE(RunLoopUntil([&] { return srv.conns.size() == 2; }));
    for (int fd : {a, b}) {
        EXPECT_EQ(ReadUntil(fd, 6), "hello\n");
        close(fd);
    }
}

TEST(Listen, AllocationFailureOverAcceptIsReportedAndLeaksNothing) {
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            Server srv;
            if (!srv.Listen(LoopbackAddress(AF_INET, 0)))
                return false;
            int fd = ConnectTo(srv.address());
            if (fd < 0)
                return false;
            bool ok = RunLoopUntil([&] { return !srv.conns.empty() || !srv.troubles.empty(); }) && srv.troubles.empty();
            ok = ok && SendAll(fd, "ping\n");
            std::string got;
            bool eof = false;
            ok = ok && RunLoopUntil([&] { return !ReadSome(fd, &got, &eof) || eof || got.size() >= 11; });
            ok = ok && got == "hello\nping\n";
            if (!srv.troubles.empty() && srv.troubles[0] != CSOCK_REASON_NO_MEMORY)
                ADD_FAILURE() << "trouble " << srv.troubles[0];
            close(fd);
            return ok;
        },
        tolvnet_test::LoopSettledOptions());
}

}  // namespace
