// Sockets of the socket library on loopback: callback order, lines and
// blocks, orderly and fast close, exactly one closed callback, failures,
// input timeout, output resume against a slow reader.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "loop_wait.h"
#include "loopback_peer.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

using tolvnet_test::LoopbackListener;
using tolvnet_test::ReadSome;
using tolvnet_test::RunLoopFor;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::SendAll;

namespace {

// What one client socket went through.
struct Client {
    // Set by start() and put back to null by on_closed and on_failed, so a null here after a
    // successful connect means the library is done with the socket. Cleanup code waits for exactly
    // that.
    csock *sock = nullptr;
    // Callback names in the order they ran, with a few notes of trouble between them. Several
    // tests compare the whole vector, so a callback that comes twice or unexpectedly fails them.
    std::vector<std::string> log;
    bool in_call = false;           // inside csock_connect
    bool callback_in_call = false;  // a callback ran inside it
    // When false, on_connected leaves the socket without receive and closed callbacks. No closed
    // callback then resets sock, so a test that closes such a socket must null the pointer itself
    // before the Pair is destroyed.
    bool register_on_connect = true;
    // Handed back by on_connected as it is. With -1 and no registration the library closes the
    // socket on its own.
    int connected_result = 0;
    bool read_lines = true;
    bool leave_input = false;  // receive reads nothing
    bool peek = false;         // receive reads with csock_peekdata and csock_consume, 700 bytes a time
    bool fastclose_on_timeout = true;
    std::vector<std::string> lines;
    std::string data;
    std::string left_in_closed;  // input read inside the closed callback
    // Both stay -1 until the matching callback has run.
    int reason_in_closed = -1, reason_in_failed = -1;
    int closed = 0, failed = 0, connected = 0, timeouts = 0, resumes = 0;
    size_t left_at_resume = 0;

    // Counted from the log instead of a counter of its own, so receive callbacks other than
    // on_receive are included as long as they note "receive".
    size_t receive_count() const {
        size_t n = 0;
        for (const std::string &e : log)
            n += e == "receive";
        return n;
    }
    // in_call is true only while csock_connect runs, so a callback noted in that span came from
    // inside the call and not from the loop.
    void note(const std::string &what) {
        log.push_back(what);
        if (in_call)
            callback_in_call = true;
    }
};

// The modes are tried in order: leave_input wins over peek, and peek over read_lines. Apart from
// leave_input, each mode reads until the library has nothing more to give, so one callback takes
// all that waits.
int on_receive(csock *s, void *u) {
    Client *c = static_cast<Client *>(u);
    c->note("receive");
    if (c->leave_input)
        return 0;
    if (c->peek) {
        const void *d = nullptr;
        size_t n;
        while ((n = csock_peekdata(s, &d)) > 0) {
            // Taking less than the run that is shown makes the next peek start in the middle of
            // it: 1500 waiting bytes go as 700, 700 and 100. The bytes are copied before
            // csock_consume gives them up.
            size_t take = n < 700 ? n : 700;
            c->data.append(static_cast<const char *>(d), take);
            csock_consume(s, take);
        }
        // The loop ends with a peek that returned 0, and that call must also have set d to null. A
        // pointer left from the round before is logged, and the peek test counts these entries.
        if (d)
            c->note("data without bytes");
        return 0;
    }
    if (c->read_lines) {
        char *line;
        int rc;
        // A result of 1 brings a whole line, which is copied into the vector before the next call.
        // A negative result is taken as a failed allocation; otherwise no complete line waits and
        // a partial one stays queued.
        while ((rc = csock_getline(s, &line)) == 1)
            c->lines.push_back(line);
        if (rc < 0) {
            c->note("no memory for the line");
            // The closed callback follows later from the loop and nulls c->sock. Its reason need
            // not be the out-of-memory one, which is why the note above is what the allocation
            // test looks for.
            csock_fastclose(s);  // give up on the connection
        }
    } else {
        char buf[1000];
        size_t n;
        while ((n = csock_getdata(s, buf, sizeof buf)) > 0)
            c->data.append(buf, n);
    }
    return 0;
}

// Input that was never taken can still be read here, so it is drained into left_in_closed. The
// pointer is dropped last, because the owner must not use the socket once this callback has
// returned.
int on_closed(csock *s, void *u) {
    Client *c = static_cast<Client *>(u);
    c->note("closed");
    c->closed++;
    c->reason_in_closed = csock_get_reason(s);
    char buf[100];
    size_t n;
    while ((n = csock_getdata(s, buf, sizeof buf)) > 0)
        c->left_in_closed.append(buf, n);
    c->sock = nullptr;
    return 0;
}

// Registers from within the callback, so receiving is set up before the loop goes on to deliver
// input. The user pointer is passed again because csock_connection takes its own, which need not
// be the one given to csock_connect.
int on_connected(csock *s, void *u) {
    Client *c = static_cast<Client *>(u);
    c->note("connected");
    c->connected++;
    if (c->register_on_connect && csock_connection(s, on_receive, on_closed, c) != 0)
        c->note("connection refused");
    return c->connected_result;
}

// Ends the life of a socket that never connected. No closed callback comes after it, so this is
// the place where sock is nulled for that case.
int on_failed(csock *s, void *u) {
    Client *c = static_cast<Client *>(u);
    c->note("failed");
    c->failed++;
    c->reason_in_failed = csock_get_reason(s);
    c->sock = nullptr;
    return 0;
}

// Writes to the log directly and not through note(): this callback is expected inside
// csock_connect and must not set callback_in_call.
int on_preconnect(csock *, void *u) {
    static_cast<Client *>(u)->log.push_back("preconnect");
    return 0;
}

// With the fast close, one timeout leads to one closed callback. Without it the connection stays
// open and the timeout can come again after the next quiet period.
int on_timeout(csock *s, void *u) {
    Client *c = static_cast<Client *>(u);
    c->note("timeout");
    c->timeouts++;
    if (c->fastclose_on_timeout)
        csock_fastclose(s);
    return 0;
}

// Records how much output was still queued at the moment of the call, for comparison with the mark
// given to csock_setoutputresume.
int on_resume(csock *s, void *u) {
    Client *c = static_cast<Client *>(u);
    c->note("resume");
    c->resumes++;
    c->left_at_resume = csock_output_bytes_left(s);
    return 0;
}

// c.sock is assigned only after csock_connect has returned, so the preconnect callback must use
// its own socket argument. The result is null when the connect fails at once.
csock *start(Client &c, const csock_sockaddr &to) {
    c.in_call = true;
    c.sock = csock_connect(&to, nullptr, 0, on_connected, on_failed, on_preconnect, &c);
    c.in_call = false;
    return c.sock;
}

// Returns the number of bytes taken into the output, or -1 when the socket does not accept output.
int bwrite(csock *s, const std::string &text) { return csock_bwrite(s, text.data(), text.size()); }

// Reaches csock_vprintf through a va_list and returns its result, the length of the formatted
// text.
int printf_to(csock *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = csock_vprintf(s, fmt, ap);
    va_end(ap);
    return n;
}

// A connected client and the server end of its connection.
struct Pair {
    LoopbackListener server;
    Client client;
    // A test that closes this descriptor itself sets it back to -1; otherwise the destructor would
    // close the number a second time, when it may already belong to another file.
    int peer = -1;
    explicit Pair(int family = AF_INET) : server(family) {}
    // The client is the user data of the callbacks, so it must not go away while the library can
    // still call them. The loop therefore runs, for at most 5 seconds, until on_closed has nulled
    // the pointer.
    ~Pair() {
        if (peer >= 0)
            close(peer);
        if (client.sock) {
            csock_fastclose(client.sock);
            RunLoopUntil([&] { return client.sock == nullptr; }, 5000);
        }
    }
    bool Connect() {
        if (!server.ok() || !start(client, server.address()))
            return false;
        // TryAccept is called only after the client has reported the connection, and its result
        // goes into peer within the condition. The wait ends when both ends are usable.
        return RunLoopUntil([&] { return client.connected > 0 && (peer = server.TryAccept()) >= 0; });
    }
};

// The parameter is the address family for the listener, so the test below runs once over IPv4 and
// once over IPv6.
class SocketFamilies : public ::testing::TestWithParam<int> {};

TEST_P(SocketFamilies, ConnectSendAndReceiveLinesInOrder) {
    Pair p(GetParam());
    ASSERT_TRUE(p.Connect());
    EXPECT_EQ(p.client.log, (std::vector<std::string>{"preconnect", "connected"}));
    EXPECT_FALSE(p.client.callback_in_call);

    // The count includes the line end: 14 characters and CR LF make 16. The header line and the
    // empty line after it make 20, so the peer waits for 36 bytes in all.
    ASSERT_EQ(bwrite(p.client.sock, "GET / HTTP/1.1\r\n"), 16);
    ASSERT_EQ(printf_to(p.client.sock, "Host: %s:%d\r\n\r\n", "example", 80), 20);
    ASSERT_EQ(csock_flush(p.client.sock, 0, 0), 0);
    std::string got;
    // The stream may deliver the two writes in any pieces, so the text is gathered until its full
    // length is there.
    ASSERT_TRUE(RunLoopUntil([&] { return ReadSome(p.peer, &got) && got.size() >= 36; }));
    EXPECT_EQ(got, "GET / HTTP/1.1\r\nHost: example:80\r\n\r\n");

    // Lines end with CR LF or LF; an empty line arrives as ""; a line
    // without its end waits.
    ASSERT_TRUE(SendAll(p.peer, "line one\r\nline two\n\r\npart"));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 3; }));
    EXPECT_EQ(p.client.lines, (std::vector<std::string>{"line one", "line two", ""}));
    // The three line ends complete three lines, and the 4 bytes of "part" stay queued in the
    // socket.
    EXPECT_EQ(csock_input_bytes_left(p.client.sock), 4u);
    ASSERT_TRUE(SendAll(p.peer, "ial\r"));
    // That something does not happen cannot be waited for, so the loop runs a fixed time in which
    // a wrong callback would show. Other tests use RunLoopFor in the same way.
    RunLoopFor(50);
    EXPECT_EQ(p.client.lines.size(), 3u);  // CR alone does not end a line
    ASSERT_TRUE(SendAll(p.peer, "\nlast\n"));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 5; }));
    EXPECT_EQ(p.client.lines[3], "partial");
    EXPECT_EQ(p.client.lines[4], "last");

    // Peer closes: one closed callback, reason "peer closed".
    close(p.peer);
    p.peer = -1;
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.closed > 0; }));
    RunLoopFor(50);
    EXPECT_EQ(p.client.closed, 1);
    EXPECT_EQ(p.client.reason_in_closed, CSOCK_REASON_PEER_CLOSED);
    EXPECT_EQ(p.client.log.back(), "closed");
}

INSTANTIATE_TEST_SUITE_P(IPv4AndIPv6, SocketFamilies, ::testing::Values(AF_INET, AF_INET6));

// First reads a large block through csock_getdata, then stops reading and lets the peer leave, so
// that the last bytes can only be picked up by on_closed.
TEST(Socket, BlocksArriveWholeAndInputLeftUnreadIsReadableInTheClosedCallback) {
    Pair p;
    p.client.read_lines = false;
    ASSERT_TRUE(p.Connect());
    std::string block;
    for (int i = 0; i < 300000; i++)
        block += (char)('a' + i % 26);
    block[1000] = '\0';  // binary data passes as it is
    ASSERT_TRUE(SendAll(p.peer, block));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.data.size() == block.size(); }));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(p.client.data == block);

    p.client.leave_input = true;
    ASSERT_TRUE(SendAll(p.peer, "tail"));
    ASSERT_TRUE(RunLoopUntil([&] { return csock_input_bytes_left(p.client.sock) == 4; }));
    close(p.peer);
    p.peer = -1;
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.closed > 0; }));
    EXPECT_EQ(p.client.left_in_closed, "tail");
}

// Input taken without a copy: csock_peekdata shows what waits in one run,
// csock_consume takes part of it, and reading goes on as with csock_getdata
// (also past the 1 MiB at which reading pauses).
TEST(Socket, PeekedInputIsTakenByConsume) {
    Pair p;
    p.client.peek = true;
    ASSERT_TRUE(p.Connect());
    std::string block;
    for (int i = 0; i < 3000000; i++)
        block += (char)('a' + i % 23);
    block[1000] = '\0';
    // The block is larger than the 1 MiB at which reading pauses, so the sender may have to wait
    // for the loop to take input. It gets its own thread because this one has to run the loop.
    std::thread sender([&] { SendAll(p.peer, block); });
    bool whole = RunLoopUntil([&] { return p.client.data.size() == block.size(); });
    // Joined before the assertion: ASSERT_TRUE returns from the test on failure, and destroying a
    // thread that is still joinable ends the process.
    sender.join();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(p.client.data == block);
    EXPECT_EQ(std::count(p.client.log.begin(), p.client.log.end(), "data without bytes"), 0);

    // Consuming more than waits takes what waits; then lines go on after it.
    p.client.peek = false;
    // on_receive now takes nothing, so the test itself can peek and consume between turns of the
    // loop.
    p.client.leave_input = true;
    ASSERT_TRUE(SendAll(p.peer, "abc"));
    ASSERT_TRUE(RunLoopUntil([&] { return csock_input_bytes_left(p.client.sock) == 3; }));
    const void *d = nullptr;
    ASSERT_EQ(csock_peekdata(p.client.sock, &d), 3u);
    EXPECT_EQ(std::string(static_cast<const char *>(d), 3), "abc");
    csock_consume(p.client.sock, 1);
    ASSERT_EQ(csock_peekdata(p.client.sock, &d), 2u);
    EXPECT_EQ(std::string(static_cast<const char *>(d), 2), "bc");
    // After one byte of "abc" was taken, 2 are left. Asking for 100 takes those 2, and the next
    // peek reports no bytes and a null pointer.
    csock_consume(p.client.sock, 100);
    EXPECT_EQ(csock_peekdata(p.client.sock, &d), 0u);
    EXPECT_EQ(d, nullptr);
    // read_lines is still true, so input goes through csock_getline again. The line must start
    // right after the consumed bytes, with nothing of "abc" in front of it.
    p.client.leave_input = false;
    ASSERT_TRUE(SendAll(p.peer, "line\n"));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 1; }));
    EXPECT_EQ(p.client.lines[0], "line");
}

TEST(Socket, OrderlyCloseSendsEverythingQueuedThenOneClosedCallback) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    std::string big(2 * 1024 * 1024, 'x');
    ASSERT_EQ(bwrite(p.client.sock, big), (int)big.size());
    // The close returns while output may still be queued. The loop goes on sending as the peer
    // reads, and the closed callback comes only after that.
    csock_close(p.client.sock, 0);
    csock_close(p.client.sock, 0);  // a second close changes nothing
    EXPECT_EQ(bwrite(p.client.sock, "late"), -1);
    EXPECT_EQ(p.client.closed, 0);  // never inside the call
    std::string got;
    bool eof = false;
    // Reading and running the loop alternate in one thread: each check takes what has arrived,
    // which makes room for the client to send more.
    ASSERT_TRUE(RunLoopUntil([&] { return ReadSome(p.peer, &got, &eof) && eof; }));
    EXPECT_EQ(got.size(), big.size());
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.closed > 0; }));
    RunLoopFor(50);
    EXPECT_EQ(p.client.closed, 1);
    // The owner closed the connection itself, so no failure or peer close is reported as the
    // reason.
    EXPECT_EQ(p.client.reason_in_closed, CSOCK_REASON_NONE);
}

TEST(Socket, FastCloseDropsOutputAndGivesOneClosedCallbackFromTheLoop) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    csock *s = p.client.sock;
    // The write only queues. The peer later finds no byte at all, although the call reported 7 as
    // taken.
    ASSERT_EQ(bwrite(s, "dropped"), 7);
    csock_fastclose(s);
    EXPECT_EQ(p.client.closed, 0);
    // The pointer is still usable here, because the closed callback that ends its life needs a
    // turn of the loop, and none has run since the fast close.
    csock_close(s, 0);  // after a fast close: nothing more
    csock_fastclose(s);
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.closed > 0; }));
    std::string got;
    bool eof = false;
    // A failed read and an orderly end of the stream both count as the end here; what matters is
    // that no data came before it.
    ASSERT_TRUE(RunLoopUntil([&] { return !ReadSome(p.peer, &got, &eof) || eof; }));
    EXPECT_EQ(got, "");
    RunLoopFor(50);
    EXPECT_EQ(p.client.closed, 1);
    EXPECT_EQ(p.client.reason_in_closed, CSOCK_REASON_NONE);
    size_t receives = 0;
    for (const std::string &e : p.client.log)
        receives += e == "receive";
    EXPECT_EQ(receives, 0u);
}

TEST(Socket, CloseInsideTheReceiveCallbackStillGivesExactlyOneClosedCallback) {
    struct Local {
        static int receive(csock *s, void *u) {
            Client *c = static_cast<Client *>(u);
            c->note("receive");
            // Mixes both kinds of close within one callback. Only the first may have an effect on
            // the number of closed callbacks, and that callback must wait until this function has
            // returned.
            csock_close(s, 0);
            csock_fastclose(s);
            csock_close(s, 0);
            return 0;
        }
        static int connected(csock *s, void *u) {
            static_cast<Client *>(u)->connected++;
            // The result of the registration is the result of the callback, so a refused
            // registration is passed on to the library as -1.
            return csock_connection(s, receive, on_closed, u);
        }
    };
    LoopbackListener server;
    Client c;
    csock_sockaddr to = server.address();
    c.sock = csock_connect(&to, nullptr, 0, Local::connected, on_failed, nullptr, &c);
    ASSERT_NE(c.sock, nullptr);
    int peer = -1;
    // The accept may succeed before the client has seen its connection. The byte sent next then
    // waits in the kernel until the client has registered its receive callback.
    ASSERT_TRUE(RunLoopUntil([&] { return (peer = server.TryAccept()) >= 0; }));
    ASSERT_TRUE(SendAll(peer, "x"));
    ASSERT_TRUE(RunLoopUntil([&] { return c.closed > 0; }));
    RunLoopFor(50);
    EXPECT_EQ(c.closed, 1);
    close(peer);
}

TEST(Socket, RefusedPortGivesOneFailureCallbackFromTheLoopWithTheReason) {
    Client c;
    uint16_t port = tolvnet_test::RefusingPort();
    ASSERT_NE(start(c, tolvnet_test::AddressOf("127.0.0.1", port)), nullptr);
    ASSERT_TRUE(RunLoopUntil([&] { return c.failed > 0; }));
    RunLoopFor(50);
    // The preconnect entry comes from inside csock_connect and the failure from the loop, which is
    // why callback_in_call must still be false.
    EXPECT_EQ(c.log, (std::vector<std::string>{"preconnect", "failed"}));
    EXPECT_FALSE(c.callback_in_call);
    EXPECT_EQ(c.reason_in_failed, CSOCK_REASON_REFUSED);
}

// Four calls that cannot start: an address family that is not IP, a local address of another
// family than the target, a third argument of 1 where the other calls pass 0, and a null first
// argument to csock_connect_ssl.
TEST(Socket, ImmediateFailuresReturnNullWithoutCallbacks) {
    Client c;
    csock_sockaddr bad;
    memset(&bad, 0, sizeof bad);
    bad.u.sa.sa_family = AF_UNIX;
    EXPECT_EQ(start(c, bad), nullptr);
    csock_sockaddr v4 = tolvnet_test::AddressOf("127.0.0.1", 9);
    csock_sockaddr local6 = tolvnet_test::AddressOf("::1", 0);
    EXPECT_EQ(csock_connect(&v4, &local6, 0, on_connected, on_failed, nullptr, &c), nullptr);
    EXPECT_EQ(csock_connect(&v4, nullptr, 1, on_connected, on_failed, nullptr, &c), nullptr);
    EXPECT_EQ(csock_connect_ssl(nullptr, &v4, nullptr, 0, on_connected, on_failed, nullptr, &c), nullptr);
    RunLoopFor(50);
    // The first call did pass a preconnect callback, so the empty log also shows that a bad
    // address is refused before preconnect runs.
    EXPECT_TRUE(c.log.empty());
}

TEST(Socket, OwnerClosingBeforeRegistrationGetsNoCallbackAtAll) {
    struct Local {
        static int preconnect_close(csock *s, void *u) {
            static_cast<Client *>(u)->log.push_back("preconnect");
            // The owner gives the socket up before csock_connect has returned. The call then
            // returns null, so the owner never holds a pointer to the closed socket.
            csock_fastclose(s);
            return 0;
        }
    };
    LoopbackListener server;
    Client a, b;
    csock_sockaddr to = server.address();
    // Closed inside preconnect: NULL, nothing follows.
    EXPECT_EQ(csock_connect(&to, nullptr, 0, on_connected, on_failed, Local::preconnect_close, &a), nullptr);
    // Closed while connecting: nothing follows either.
    b.sock = csock_connect(&to, nullptr, 0, on_connected, on_failed, nullptr, &b);
    ASSERT_NE(b.sock, nullptr);
    // No closed callback is registered yet, so nothing resets b.sock. The pointer is stale from
    // here on and is not used again.
    csock_fastclose(b.sock);
    RunLoopFor(200);
    EXPECT_EQ(a.log, (std::vector<std::string>{"preconnect"}));
    EXPECT_TRUE(b.log.empty());
}

TEST(Socket, ConnectedCallbackReturningMinusOneWithoutRegisteringGetsTheSocketClosed) {
    Pair p;
    p.client.register_on_connect = false;
    p.client.connected_result = -1;
    // Connect still succeeds, because on_connected counts the connection before it returns -1.
    ASSERT_TRUE(p.Connect());
    p.client.sock = nullptr;  // the platform owns it now
    std::string got;
    bool eof = false;
    ASSERT_TRUE(RunLoopUntil([&] { return !ReadSome(p.peer, &got, &eof) || eof; }));
    RunLoopFor(50);
    // Neither "failed" nor "closed" follows: the closed callback was never registered, and the
    // connection had not failed.
    EXPECT_EQ(p.client.log, (std::vector<std::string>{"preconnect", "connected"}));
}

TEST(Socket, RegistrationAfterThePeerLeftReportsTheCloseAndEarlyInput) {
    Pair p;
    p.client.register_on_connect = false;
    ASSERT_TRUE(p.Connect());
    csock *s = p.client.sock;
    EXPECT_EQ(bwrite(s, "ok"), 2);  // a connected socket takes output before registration
    ASSERT_TRUE(SendAll(p.peer, "early\n"));
    // All 6 bytes of "early\n" arrive while no receive callback exists, and the socket keeps them.
    ASSERT_TRUE(RunLoopUntil([&] { return csock_input_bytes_left(s) == 6; }));
    // No further input is sent after this, so the line can only appear if registering announces
    // what is already waiting.
    ASSERT_EQ(csock_connection(s, on_receive, on_closed, &p.client), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 1; }));
    EXPECT_EQ(p.client.lines[0], "early");
    close(p.peer);
    p.peer = -1;
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.closed == 1; }));
}

TEST(Socket, SecondRegistrationReplacesTheCallbacksWhileOpen) {
    // The HTTP client reads a proxy's answer with one receive callback and
    // the tunnel with another: a later registration takes over the
    // callbacks and the user data.
    Pair p;
    ASSERT_TRUE(p.Connect());
    csock *s = p.client.sock;
    ASSERT_TRUE(SendAll(p.peer, "first\n"));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 1; }));
    // Declared after the Pair and so destroyed before it. The callbacks must point back to
    // p.client by then, since the destructor of the Pair may still run the loop.
    Client other;
    other.sock = s;
    other.leave_input = true;
    ASSERT_EQ(csock_connection(s, on_receive, on_closed, &other), 0);
    ASSERT_TRUE(SendAll(p.peer, "second\n"));
    // The 7 bytes of "second\n" stay queued, because this client leaves its input alone.
    ASSERT_TRUE(RunLoopUntil([&] { return other.receive_count() > 0 && csock_input_bytes_left(s) == 7; }));
    // Input left waiting is announced to the next registration.
    ASSERT_EQ(csock_connection(s, on_receive, on_closed, &p.client), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 2; }));
    EXPECT_EQ(p.client.lines[1], "second");
    close(p.peer);
    p.peer = -1;
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.closed == 1; }));
    // The close goes to the registration in force when it happens; the one that was replaced hears
    // nothing.
    EXPECT_EQ(other.closed, 0);
}

TEST(Socket, OwnerClosingASocketWhosePeerLeftBeforeRegistrationReleasesIt) {
    // Counted before the Pair exists and compared after its scope has ended, so whatever its
    // destructor releases is part of the balance.
    size_t live = tolvnet_test::LiveBlocks();
    {
        Pair p;
        p.client.register_on_connect = false;
        ASSERT_TRUE(p.Connect());
        csock *s = p.client.sock;
        ASSERT_TRUE(SendAll(p.peer, "x"));
        close(p.peer);
        p.peer = -1;
        // The end of the stream is seen while nobody is registered.
        ASSERT_TRUE(RunLoopUntil([&] { return csock_get_reason(s) == CSOCK_REASON_PEER_CLOSED; }));
        // With nobody registered there is no callback to wait for, so the close itself lets the
        // library release the socket. The pointer is nulled next to keep the destructor of the
        // Pair away from it.
        csock_close(s, 0);
        p.client.sock = nullptr;
        RunLoopFor(50);
        EXPECT_EQ(p.client.closed, 0);
    }
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

TEST(Socket, OrderlyCloseOfAnUnregisteredSocketDrainsAndReleasesIt) {
    size_t live = tolvnet_test::LiveBlocks();
    {
        Pair p;
        p.client.register_on_connect = false;
        ASSERT_TRUE(p.Connect());
        csock *s = p.client.sock;
        ASSERT_EQ(bwrite(s, "bye"), 3);
        // Three bytes are still queued and no callback will tell when they are gone. The peer must
        // receive them before it sees the end of the stream.
        csock_close(s, 0);
        p.client.sock = nullptr;  // the platform lets it go once drained
        std::string got;
        bool eof = false;
        ASSERT_TRUE(RunLoopUntil([&] { return !ReadSome(p.peer, &got, &eof) || eof; }));
        EXPECT_EQ(got, "bye");
        RunLoopFor(50);
        EXPECT_EQ(p.client.closed, 0);
    }
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

TEST(Socket, NothingIsWrittenOrRegisteredBeforeTheConnectionIsUp) {
    LoopbackListener server;
    Client c;
    csock *s = start(c, server.address());
    ASSERT_NE(s, nullptr);
    // The loop has not run since csock_connect, so the connection is not reported yet. Writing,
    // registering and setting a resume mark are refused with -1, and the output count is 0.
    EXPECT_EQ(bwrite(s, "x"), -1);
    EXPECT_EQ(csock_connection(s, on_receive, on_closed, &c), -1);
    EXPECT_EQ(csock_setoutputresume(s, 10, on_resume), -1);
    EXPECT_EQ(csock_output_bytes_left(s), 0u);
    // The refused calls must leave the attempt intact: on_connected still comes, and its own
    // registration delivers the closed callback at the end.
    ASSERT_TRUE(RunLoopUntil([&] { return c.closed + c.connected > 0; }));
    ASSERT_NE(c.sock, nullptr);
    csock_fastclose(c.sock);
    ASSERT_TRUE(RunLoopUntil([&] { return c.closed == 1; }));
}

TEST(Socket, InputTimeoutRunsAfterSilenceAndNotWhileInputFlows) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    EXPECT_EQ(csock_setinputtimeout(p.client.sock, -1, on_timeout), -1);
    // Taken before the timeout is set, so the measured time cannot come out shorter than the real
    // wait. The timeout is given in seconds; 950 ms leaves 50 ms of slack below 1 s.
    long long start = tolvnet_test::MonotonicMs();
    ASSERT_EQ(csock_setinputtimeout(p.client.sock, 1, on_timeout), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.timeouts > 0; }));
    EXPECT_GE(tolvnet_test::MonotonicMs() - start, 950);
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.closed > 0; }));
    EXPECT_EQ(p.client.timeouts, 1);
    EXPECT_EQ(p.client.closed, 1);
    // The log already holds "preconnect" and "connected", so stepping back two entries stays
    // inside it. The last two must be the timeout and the close it caused, with nothing between
    // them.
    std::vector<std::string> tail(p.client.log.end() - 2, p.client.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"timeout", "closed"}));
}

// Bytes that arrive start the quiet period again, whether the owner takes
// them in its receive callback or leaves them waiting.
TEST(Socket, InputTimeoutStartsAgainWithEachArrivalTakenOrLeft) {
    for (bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "input left waiting" : "input taken");
        Pair p;
        p.client.fastclose_on_timeout = false;
        p.client.leave_input = leave;
        ASSERT_TRUE(p.Connect());
        ASSERT_EQ(csock_setinputtimeout(p.client.sock, 1, on_timeout), 0);
        long long last = 0;
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(write(p.peer, "x\n", 2), 2);
            last = tolvnet_test::MonotonicMs();
            // Read after the write but before the loop runs again, so the callback for these bytes
            // cannot be in the count yet.
            size_t seen = p.client.receive_count();
            ASSERT_TRUE(RunLoopUntil([&] { return p.client.receive_count() > seen; }));
            RunLoopFor(450);
        }
        EXPECT_EQ(p.client.timeouts, 0);  // 1.35 s without a silence of 1 s
        ASSERT_TRUE(RunLoopUntil([&] { return p.client.timeouts > 0; }));
        EXPECT_GE(tolvnet_test::MonotonicMs() - last, 950);
        // Three arrivals of 2 bytes each leave 6 when nothing was taken.
        EXPECT_EQ(csock_input_bytes_left(p.client.sock), leave ? 6u : 0u);
    }
}

TEST(Socket, InputTimeoutComesAgainForEachQuietPeriodAndZeroTurnsItOff) {
    Pair p;
    p.client.fastclose_on_timeout = false;
    ASSERT_TRUE(p.Connect());
    ASSERT_EQ(csock_setinputtimeout(p.client.sock, 1, on_timeout), 0);
    // A second timeout without any input or new call shows that the quiet period starts again by
    // itself.
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.timeouts >= 2; }));
    ASSERT_EQ(csock_setinputtimeout(p.client.sock, 0, on_timeout), 0);
    int seen = p.client.timeouts;
    // Longer than the 1 s period, so a timeout that was still armed would show up.
    RunLoopFor(1300);
    EXPECT_EQ(p.client.timeouts, seen);
}

TEST(Socket, OutputResumeComesOnceWhenASlowReaderHasTakenTheQueue) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    // Far more than the kernel buffers of a loopback connection hold.
    std::string big(32 * 1024 * 1024, 'r');
    ASSERT_EQ(bwrite(p.client.sock, big), (int)big.size());
    RunLoopFor(100);
    // Twice the mark of 32768 set next, so the queue is well above it and the callback has a
    // reason to wait.
    ASSERT_GT(csock_output_bytes_left(p.client.sock), 65536u);
    ASSERT_EQ(csock_setoutputresume(p.client.sock, 32768, on_resume), 0);
    RunLoopFor(100);
    EXPECT_EQ(p.client.resumes, 0);  // the reader has not read yet
    std::string got;
    // The slow reader starts only here. Each check reads what has arrived, and the turns of the
    // loop between the checks refill the connection from the queue.
    ASSERT_TRUE(RunLoopUntil([&] {
        ReadSome(p.peer, &got);
        return got.size() == big.size();
    }));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.resumes > 0; }));
    EXPECT_LE(p.client.left_at_resume, 32768u);
    RunLoopFor(50);
    // One setting gives one callback, even though the queue goes on shrinking below the mark. A
    // further callback needs a new csock_setoutputresume.
    EXPECT_EQ(p.client.resumes, 1);
    // Already below the mark: the callback comes from the loop, not inside.
    ASSERT_EQ(csock_setoutputresume(p.client.sock, 32768, on_resume), 0);
    EXPECT_EQ(p.client.resumes, 1);
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.resumes == 2; }));
}

// Sends what the kernel takes of data[*sent..) without waiting.
void SendWhatFits(int fd, const std::string &data, size_t *sent) {
    // The position is kept by the caller, so each call goes on where the last one stopped. A full
    // buffer and an error both end the loop; MSG_DONTWAIT keeps the thread free for the client's
    // loop, and MSG_NOSIGNAL turns a broken connection into an error instead of a signal.
    while (*sent < data.size()) {
        ssize_t n = send(fd, data.data() + *sent, data.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            return;
        *sent += (size_t)n;
    }
}

// A receive callback that takes nothing, and stops the loop should the
// callbacks never end (so that a busy loop shows as a failure, not a hang).
struct Watcher {
    Client *client;
    // Since nothing is taken, the growth of the waiting input between two callbacks is what was
    // read in between: from 32768 to 98304 bytes gives a block of 65536.
    size_t last_left = 0, largest_block = 0;
    static constexpr size_t kRunaway = 5000;
    static int receive(csock *s, void *u) {
        Watcher *w = static_cast<Watcher *>(u);
        w->client->note("receive");
        size_t left = csock_input_bytes_left(s);
        // The first comparison keeps the unsigned difference from wrapping when the waiting input
        // did not grow.
        if (left > w->last_left && left - w->last_left > w->largest_block)
            w->largest_block = left - w->last_left;
        w->last_left = left;
        if (w->client->receive_count() > kRunaway)
            csock_loop_stop();
        return 0;
    }
    // The user data of this registration is the Watcher, so the shared callbacks, which expect a
    // Client, are reached through these two functions.
    static int closed(csock *s, void *u) { return on_closed(s, static_cast<Watcher *>(u)->client); }
    static int timeout(csock *s, void *u) { return on_timeout(s, static_cast<Watcher *>(u)->client); }
};

TEST(Socket, ALineThatNeverEndsPausesReadingWithoutBusyLoopAndTheTimeoutStillFires) {
    Pair p;
    p.client.fastclose_on_timeout = false;
    ASSERT_TRUE(p.Connect());
    csock *s = p.client.sock;
    Watcher w{&p.client};
    // Takes over from the registration made in on_connected. The Watcher is destroyed before the
    // Pair, so p.client is registered again further down.
    ASSERT_EQ(csock_connection(s, Watcher::receive, Watcher::closed, &w), 0);
    csock_setibuf(s, 32768);
    ASSERT_EQ(csock_setinputtimeout(s, 1, Watcher::timeout), 0);

    // 2 MiB without a line end; the owner looks for a line and takes nothing.
    std::string line(2 * 1024 * 1024, 'h');
    size_t sent = 0;
    SendWhatFits(p.peer, line, &sent);
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            SendWhatFits(p.peer, line, &sent);
            return p.client.timeouts > 0 || p.client.receive_count() > Watcher::kRunaway;
        },
        15000));
    size_t receives = p.client.receive_count();
    // 1 MiB in blocks of 32 KiB makes 32 callbacks, so 64 leaves twice that for uneven arrivals,
    // while a loop that calls without new input passes it quickly.
    EXPECT_LE(receives, 64u) << "receive callbacks without progress";
    EXPECT_EQ(p.client.timeouts, 1);
    // Reading paused at exactly 1 MiB unread, read in blocks of at least
    // the input buffer size.
    EXPECT_EQ(csock_input_bytes_left(s), 1024u * 1024u);
    EXPECT_GE(w.largest_block, 32768u);
    // Paused and silent: no callback but the timeout, again and again.
    RunLoopFor(1200);
    // The count has not moved although 1 MiB is still waiting: input that nobody takes is not
    // announced again without new bytes.
    EXPECT_EQ(p.client.receive_count(), receives);
    EXPECT_GE(p.client.timeouts, 2);

    // The owner takes the input (outside any callback): reading goes on, and
    // the rest arrives whole.
    std::string got(1024 * 1024, '\0');
    // Takes the whole 1 MiB at once, which drops the waiting input below the limit and lets the
    // socket read again.
    ASSERT_EQ(csock_getdata(s, &got[0], got.size()), got.size());
    // The rest has no line end either, so on_receive must take it as blocks; csock_getline would
    // leave it waiting.
    p.client.read_lines = false;
    ASSERT_EQ(csock_connection(s, on_receive, on_closed, &p.client), 0);
    ASSERT_TRUE(RunLoopUntil([&] {
        SendWhatFits(p.peer, line, &sent);
        return got.size() + p.client.data.size() == line.size();
    }));
    EXPECT_EQ(p.client.data, std::string(line.size() - got.size(), 'h'));
}

TEST(Socket, InputLeftAfterProgressIsAnnouncedAgainAndInputLeftWithoutProgressIsNot) {
    // An owner that takes one line per callback gets every line of one
    // block without further input; a partial line then waits for more input.
    struct OneLine {
        // Takes at most one line per call, so each call that succeeds makes progress and leaves
        // the rest of the block behind.
        static int receive(csock *s, void *u) {
            Client *c = static_cast<Client *>(u);
            c->note("receive");
            char *line;
            if (csock_getline(s, &line) == 1)
                c->lines.push_back(line);
            return 0;
        }
    };
    Pair p;
    ASSERT_TRUE(p.Connect());
    ASSERT_EQ(csock_connection(p.client.sock, OneLine::receive, on_closed, &p.client), 0);
    ASSERT_TRUE(SendAll(p.peer, "one\ntwo\nthree\npart"));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 3; }, 5000));
    RunLoopFor(100);
    EXPECT_EQ(p.client.lines, (std::vector<std::string>{"one", "two", "three"}));
    size_t receives = p.client.receive_count();
    // Three calls take a line each. The fourth finds "part" without an end, takes nothing, and so
    // is not followed by another.
    EXPECT_EQ(receives, 4u);  // the last one found only the partial line
    RunLoopFor(200);
    EXPECT_EQ(p.client.receive_count(), receives);
    ASSERT_TRUE(SendAll(p.peer, "ial\n"));
    ASSERT_TRUE(RunLoopUntil([&] { return p.client.lines.size() == 4; }, 5000));
    EXPECT_EQ(p.client.lines[3], "partial");
}

TEST(Socket, TrafficClassAndNetmarkAreKeptAndAppliedWhereTheKernelAllows) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    // The two lowest bits of the value are zero. Linux keeps those bits of IP_TOS for itself on
    // TCP sockets, so a value that uses them would not read back unchanged.
    csock_set_tcclass(p.client.sock, 0x28);
    csock_set_netmark(p.client.sock, 77);
    EXPECT_EQ(csock_get_tcclass(p.client.sock), 0x28u);
    // Only the value kept by the socket is checked, because setting a mark in the Linux kernel
    // needs a privilege that the test may not have.
    EXPECT_EQ(csock_get_netmark(p.client.sock), 77u);
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(csock_get_fd(p.client.sock), IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 0x28);
}

// Each run connects, receives one line and cleans up. It returns true only if all of that worked,
// and false when a failed allocation was reported on the way.
TEST(Socket, AllocationFailureIsReportedAndLeaksNothing) {
    LoopbackListener server;
    ASSERT_TRUE(server.ok());
    tolvnet_test::AllocFailureOptions options;
    options.settle = [] {};
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            Client c;
            if (!start(c, server.address()))
                return false;
            int peer = -1;
            bool ok = RunLoopUntil([&] { return c.connected > 0 && (peer = server.TryAccept()) >= 0; });
            ok = ok && SendAll(peer, "one line\n");
            ok = ok && RunLoopUntil([&] { return !c.lines.empty() || c.closed > 0; }) && !c.lines.empty();
            if (c.sock)
                csock_fastclose(c.sock);
            // The Client lives on the stack of this run and is the user data of the callbacks, so
            // the run waits until the socket has let go of it.
            RunLoopUntil([&] { return c.sock == nullptr; });
            if (peer >= 0)
                close(peer);
            return ok;
        },
        options);
}

TEST(Socket, AllocationFailureWhileInputWaitsAndOutputQueuesIsReportedAndLeaksNothing) {
    // Input left unread between reads (a line in two pieces) and output
    // larger than the shared block both move into buffers of the socket's
    // own; a failure there ends the connection with reason 16 or fails the
    // write, and nothing leaks.
    LoopbackListener server;
    ASSERT_TRUE(server.ok());
    std::string big(100000, 'o');
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            Client c;
            if (!start(c, server.address()))
                return false;
            int peer = -1;
            // Unlike the test above, a failed connection also satisfies the first half of the
            // condition, and the next line then sorts out which of the two happened.
            bool ok =
                RunLoopUntil([&] { return (c.connected > 0 || c.failed > 0) && (peer = server.TryAccept()) >= 0; });
            ok = ok && c.connected > 0 && c.sock;
            ok = ok && SendAll(peer, "first half ");
            // Waits until the first piece has been announced before sending the second. Sent
            // together, both could arrive in one read, and no partial line would have to be kept
            // between reads.
            ok = ok && RunLoopUntil([&] { return c.receive_count() > 0 || c.closed > 0; }) && c.closed == 0;
            ok = ok && SendAll(peer, "second half\n");
            ok = ok && RunLoopUntil([&] { return !c.lines.empty() || c.closed > 0; }) && !c.lines.empty();
            ok = ok && c.lines[0] == "first half second half";
            ok = ok && c.sock && bwrite(c.sock, big) == (int)big.size() && csock_flush(c.sock, 0, 0) == 0;
            std::string got;
            // A closed connection ends the wait as well, since an allocation that fails while
            // output is being sent means the full text never arrives.
            ok = ok && RunLoopUntil([&] { return (ReadSome(peer, &got) && got.size() >= big.size()) || c.closed > 0; });
            ok = ok && got == big;
            bool line_refused = std::find(c.log.begin(), c.log.end(), "no memory for the line") != c.log.end();
            // A run may fail in two ways: the library closes for lack of memory, or csock_getline
            // reports it and on_receive closes the socket, which gives another reason. A close for
            // any other cause is an error of its own, even when the run counts as failed.
            if (!ok && c.closed > 0 && c.reason_in_closed != CSOCK_REASON_NO_MEMORY && !line_refused)
                ADD_FAILURE() << "closed for reason " << c.reason_in_closed;
            if (c.sock)
                csock_fastclose(c.sock);
            RunLoopUntil([&] { return c.sock == nullptr; });
            if (peer >= 0)
                close(peer);
            return ok;
        },
        tolvnet_test::LoopSettledOptions());
}

}  // namespace
