// The connection lifecycle of http_client: connecting by address, by name
// and through a proxy tunnel, the callback cell, connection errors and
// disconnection reasons, TLS context reuse, and the small accessors.
//
// A few platform calls are interposed here (this executable defines them
// and forwards to the platform) so that the tests can make them fail at
// chosen moments and count TLS contexts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "client_fixture.h"
#include "dezivoclient_control.h"
#include "http_client.h"
#include "loop_wait.h"
#include "loopback_peer.h"
#include "private_resolver.h"
#include "raw_http_receiver.h"
#include "scripted_http_server.h"
#include "tls_test.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"
#include "zelslab.h"
#include "http_client_internal.h"

using Access = dovovi::http_client_access;

using dovovi::http_client;
using tolvnet_test::RawHttpReceiver;
using tolvnet_test::RunLoopUntil;
using tolvnet_test::ScriptedHttpServer;

// ---------------------------------------------------------------------------
// Interposed platform calls

namespace inject {
// These switches are plain globals shared by the interposed functions and the tests. A test turns
// one on just before the step that should fail, and SetUp turns them off again, so a switch does
// not leak from one test into the next.
bool fail_connection = false;       // csock_connection refuses
// The match is on the exact number of seconds, so a test picks which timeout fails: 180 hits the
// client's TLS handshake timeout and leaves a 30 second input timeout alone. With -1 the switch is
// off.
int fail_timeout_seconds = -1;      // csock_setinputtimeout with these seconds fails
int shorten_timeout_seconds = -1;   // ... with these seconds is armed for one second
bool connect_fails_inside = false;  // csock_connect reports failure before it returns
// Here connector_start_ex calls the failure callback without a socket and still returns 0, so the
// client has to notice by itself that the job it just started is already over.
bool connector_fails_inside = false;
bool connector_held = false;  // connector_start_ex takes the job and never runs it
// The two totals run on through the whole executable and SetUp does not reset them. A test
// therefore notes the values first and compares differences such as made + 1.
int ssl_contexts_made = 0;
int ssl_contexts_freed = 0;
}  // namespace inject

// RTLD_NEXT asks the dynamic linker for the next definition after the one in this executable. A
// plain lookup by name could find the interposed function again, which would then call itself
// without end. The cast is unchecked, so F must match the signature of the platform function
// exactly.
template <typename F>
static F real_function(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" int csock_connection(csock *s, csock_cb receive, csock_cb closed, void *user) {
    // The static local makes the lookup run once, on the first call; later calls reuse the
    // pointer. The other wrappers do the same.
    static auto real = real_function<int (*)(csock *, csock_cb, csock_cb, void *)>("csock_connection");
    // The refusal returns before the platform sees the callbacks. Nothing is registered for the
    // socket, so the client cannot count on a closed callback to finish the connection.
    if (inject::fail_connection)
        return -1;
    return real(s, receive, closed, user);
}

extern "C" int csock_setinputtimeout(csock *s, int seconds, csock_cb cb) {
    static auto real = real_function<int (*)(csock *, int, csock_cb)>("csock_setinputtimeout");
    // Failure is tested before shortening, so if both switches held the same number the call would
    // fail and nothing would be armed.
    if (seconds == inject::fail_timeout_seconds)
        return -1;
    if (seconds == inject::shorten_timeout_seconds)
        seconds = 1;
    return real(s, seconds, cb);
}

extern "C" csock *csock_connect(const csock_sockaddr *remote, const csock_sockaddr *local, int flags,
                                csock_cb connected, csock_cb failed, csock_cb preconnect, void *user) {
    static auto real = real_function<csock *(*)(const csock_sockaddr *, const csock_sockaddr *, int, csock_cb, csock_cb,
                                                csock_cb, void *)>("csock_connect");
    // The real attempt is started first, so s is a genuine socket. With the switch on, the
    // client's failure callback has already run by the time the caller receives that non-null
    // socket, and the caller must not treat it as a connection under way.
    csock *s = real(remote, local, flags, connected, failed, preconnect, user);
    // A platform that finds the failure at once may report it inside the
    // call and still hand the socket back.
    if (s && inject::connect_fails_inside)
        failed(s, user);
    return s;
}

extern "C" int connector_start_ex(const char *host, uint16_t port, const csock_sockaddr *local, int flags,
                                  csock_cb connected, connector_fail_cb failed, csock_cb preconnect, int tls,
                                  zelssl_ctx *ctx, void *user) {
    static auto real =
        real_function<int (*)(const char *, uint16_t, const csock_sockaddr *, int, csock_cb, connector_fail_cb,
                              csock_cb, int, zelssl_ctx *, void *)>("connector_start_ex");
    // Neither the host nor the port is looked at on this path: no lookup starts and no socket
    // exists, hence the null socket handed to the callback.
    if (inject::connector_fails_inside) {
        // The job fails at once, inside the call, and is over.
        failed(nullptr, CONNECTOR_SOCKET_ERROR, user);
        return 0;
    }
    // Returning 0 without keeping the callbacks leaves the client waiting on a job that will not
    // report, so a test can deliver the outcome itself at a moment it chooses.
    if (inject::connector_held)
        return 0;
    return real(host, port, local, flags, connected, failed, preconnect, tls, ctx, user);
}

extern "C" zelssl_ctx *csock_ssl_context_client_alloc(const zelssl_params *params) {
    static auto real = real_function<zelssl_ctx *(*)(const zelssl_params *)>("csock_ssl_context_client_alloc");
    zelssl_ctx *ctx = real(params);
    // A failed allocation is not counted, and csock_ssl_context_free below skips null in the same
    // way. Both totals therefore speak of real contexts, and their difference is the number still
    // alive.
    if (ctx)
        inject::ssl_contexts_made++;
    return ctx;
}

extern "C" void csock_ssl_context_free(zelssl_ctx *ctx) {
    static auto real = real_function<void (*)(zelssl_ctx *)>("csock_ssl_context_free");
    if (ctx)
        inject::ssl_contexts_freed++;
    real(ctx);
}

// ---------------------------------------------------------------------------
// Fixture

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// The base fixture supplies client_, the receiver rx_ and WaitOutcome. This class adds name
// resolution shared by the whole suite and a clean set of failure switches for each test.
class HttpClientTest : public tolvnet_test::HttpClientFixture {
  protected:
    static void SetUpTestSuite() {
        HttpClientFixture::SetUpTestSuite();
        // Names resolve through a hosts file and a responder of the test's
        // own; nothing reaches the machine's name server.
        resolver_ = new tolvnet_test::PrivateResolver({"127.0.0.1 http-client.test", "::1 http-client6.test"});
        // The two names give the two ways a lookup can fail: the responder denies missing.test,
        // which becomes error 3, and leaves silent.test unanswered, which becomes error 4 once the
        // lookup times out.
        resolver_->dns.SetNxdomain("missing.test");
        resolver_->dns.SetSilent("silent.test");
        EXPECT_TRUE(resolver_->Apply(100, 1));
    }
    static void TearDownTestSuite() {
        // The resolver is made once per suite and owned by this raw pointer, so it is released
        // here and not in a per-test TearDown.
        delete resolver_;
        resolver_ = nullptr;
    }

    void SetUp() override {
        // The switches are cleared at the start of a test and not at its end, because a fatal
        // assertion may leave a test early. They are cleared before the base SetUp, so its
        // platform calls go through unaltered.
        inject::fail_connection = false;
        inject::fail_timeout_seconds = -1;
        inject::shorten_timeout_seconds = -1;
        inject::connect_fails_inside = false;
        inject::connector_fails_inside = false;
        inject::connector_held = false;
        HttpClientFixture::SetUp();
    }
    // TearDown: sockets still open get their closed callbacks, which release
    // the emptied cells; then every block is back.

    int ConnectPlain(uint16_t port, unsigned timeout = 30) {
        // The call asks for no TLS, no parameter record and no TLS callback. The timeout is the
        // input timeout in seconds; a test that wants a silent connection to end soon passes 1.
        return client_->connect(false, kLoopback, port, timeout, nullptr, nullptr, &rx_);
    }
    static tolvnet_test::PrivateResolver *resolver_;
};

tolvnet_test::PrivateResolver *HttpClientTest::resolver_ = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TEST_F(HttpClientTest, NewClientIsIdleWithItsDefaults) {
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_STREQ(Access::content_type(*client_), "text/xml");
    EXPECT_TRUE(Access::utf8_content_type(*client_));
    EXPECT_EQ(Access::data_debug_handle(*client_), -1);
    EXPECT_EQ(client_->GetCsock(), nullptr);
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_FALSE(client_->IsConnected());
    EXPECT_EQ(client_->pop_connection_error(), 0);
}

TEST_F(HttpClientTest, MethodTexts) {
    const char *texts[] = {"GET", "POST", "PUT", "HEAD", "PROPFIND", "PATCH", "DELETE"};
    // The methods are set by number, which ties the enum's order to the texts: 0 must give GET and
    // 6 must give DELETE. Reordering the enum without the texts fails here.
    for (uint32_t m = 0; m < 7; m++) {
        Access::method(*client_) = static_cast<dovovi::ehttpmethod>(m);
        EXPECT_STREQ(client_->GetRequestMethodString(), texts[m]);
    }
    // Seven is the first value past the last method. The answer is a null pointer and not an empty
    // string, so callers that may hold such a value have to check before they print it.
    Access::method(*client_) = static_cast<dovovi::ehttpmethod>(7);
    EXPECT_EQ(client_->GetRequestMethodString(), nullptr);
}

TEST_F(HttpClientTest, ConnectionErrorTextsAndPopping) {
    const char *texts[] = {"None (0)",
                           "Connect error (1)",
                           "Socket error (2)",
                           "DNS not found (3)",
                           "DNS timeout (4)",
                           "DNS error (5)",
                           "Connect failed (6)",
                           "Connect_ex failed (7)",
                           "Connector failed (8)",
                           "Set input timeout failed (9)"};
    // Popping reads the code and sets it back to 0 in one step. The text has to be chosen before
    // the reset, or each code would come out as "None (0)".
    for (uint32_t e = 0; e < 10; e++) {
        Access::connection_error(*client_) = e;
        EXPECT_STREQ(client_->pop_connection_error_str(), texts[e]);
        EXPECT_EQ(Access::connection_error(*client_), 0u);
    }
    // Ten is the first code without a text of its own. It yields a fixed string and not a read
    // past the end of the texts.
    Access::connection_error(*client_) = 10;
    EXPECT_STREQ(client_->pop_connection_error_str(), "Unknown error");
    Access::connection_error(*client_) = 4;
    // A second pop returns 0, so an error is handed out once and cannot be mistaken for the result
    // of a later attempt.
    EXPECT_EQ(client_->pop_connection_error(), 4);
    EXPECT_EQ(client_->pop_connection_error(), 0);
}

TEST_F(HttpClientTest, StatusCodesAreReportedWithTheHostWithoutItsPort) {
    struct Case {
        const char *host;
        const char *reported;
    } cases[] = {
        {"[fe80::1]:8080", "[fe80::1]"},
        {"example:81", "example"},
        {"[fe80::1]", "[fe80::1]"},
        {"plain.example", "plain.example"},
        {":81", ""},
    };
    // A colon inside brackets does not start a port: "[fe80::1]:8080" loses just ":8080", and
    // "[fe80::1]" stays whole. For ":81" nothing is left in front of the port, yet a record with
    // an empty host is still made, because the host itself is not null.
    for (const Case &c : cases) {
        dezivo_records_clear();
        // The strings are put in behind the client's back, so they come from the slab allocator
        // and go back to it at the end of the pass. The pointers are then set to null so that the
        // client holds nothing that has been released.
        Access::host(*client_) = slab_dstrdup(c.host, __FILE__, __LINE__);
        Access::uri(*client_) = slab_dstrdup("/acs", __FILE__, __LINE__);
        client_->SubmitStatusCodeForKPI(204);
        ASSERT_EQ(dezivo_record_count(), 1u) << c.host;
        dezivo_record r;
        ASSERT_EQ(dezivo_record_get(0, &r), 0);
        EXPECT_STREQ(r.host, c.reported) << c.host;
        EXPECT_STREQ(r.uri, "/acs");
        EXPECT_EQ(r.status, 204);
        slab_cbcontext_free(Access::host(*client_), __FILE__, __LINE__);
        slab_cbcontext_free(Access::uri(*client_), __FILE__, __LINE__);
        Access::host(*client_) = Access::uri(*client_) = nullptr;
    }
    // A name before a port is cut to 255 characters.
    std::string long_name(300, 'n');
    dezivo_records_clear();
    // Only the host is set here; the uri is still null from the last pass of the loop. The record
    // must be made all the same. Of the 300 letters in front of ":80", 255 remain.
    Access::host(*client_) = slab_dstrdup((long_name + ":80").c_str(), __FILE__, __LINE__);
    client_->SubmitStatusCodeForKPI(200);
    dezivo_record r;
    ASSERT_EQ(dezivo_record_get(0, &r), 0);
    EXPECT_EQ(std::string(r.host), std::string(255, 'n'));
    // Without a host nothing is reported.
    slab_cbcontext_free(Access::host(*client_), __FILE__, __LINE__);
    Access::host(*client_) = nullptr;
    // Clearing first makes the count of 0 below meaningful, since the record of the long name
    // would otherwise still be there.
    dezivo_records_clear();
    client_->SubmitStatusCodeForKPI(500);
    EXPECT_EQ(dezivo_record_count(), 0u);
}

// ---------------------------------------------------------------------------
// Connecting by address

TEST_F(HttpClientTest, ConnectByAddressAndDisconnectInOrder) {
    ScriptedHttpServer server;
    ASSERT_TRUE(server.ok());
    // Both values are set while there is no socket. The client has to remember them and apply them
    // to the socket it makes later, which is where they are read back after the connection is up.
    client_->SetTrafficClass(0x20);
    client_->SetNetmark(7);
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    EXPECT_FALSE(client_->IsDisconnected());
    // The address and port are already recorded when connect returns, before the loop has run and
    // before the outcome is known.
    EXPECT_EQ(Access::ipv4_address(*client_), kLoopback);
    EXPECT_EQ(Access::port(*client_), server.port());
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(rx_.connected_count, 1);
    EXPECT_TRUE(rx_.reasons.empty());
    EXPECT_TRUE(client_->IsConnected());
    ASSERT_NE(client_->GetCsock(), nullptr);
    EXPECT_EQ(csock_get_tcclass(client_->GetCsock()), 0x20u);
    EXPECT_EQ(csock_get_netmark(client_->GetCsock()), 7u);

    // Disconnecting has two stages. The client gives up the socket inside the call, so GetCsock is
    // null at once, while the receiver learns of it later from the loop, with reason 0 for an end
    // the client asked for.
    EXPECT_EQ(client_->disconnect(), 0);
    EXPECT_EQ(client_->GetCsock(), nullptr);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    EXPECT_EQ(rx_.reasons, std::vector<int>{0});
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_FALSE(client_->IsConnected());
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
}

TEST_F(HttpClientTest, ConnectByIpv6Address) {
    ScriptedHttpServer::Options o;
    o.ipv6 = true;
    ScriptedHttpServer server(o);
    ASSERT_TRUE(server.ok());
    // connect takes a 32-bit IPv4 number, so an IPv6 target goes through connect_ex, which accepts
    // a socket address of either family.
    csock_sockaddr to = tolvnet_test::AddressOf("::1", server.port());
    ASSERT_EQ(client_->connect_ex(false, &to, 30, nullptr, nullptr, &rx_), 0);
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(rx_.connected_count, 1);
    EXPECT_EQ(Access::port(*client_), server.port());
    // This is ::1 in the byte order of an IPv6 socket address: fifteen zero bytes and a final 1.
    static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(Access::ipv6_address(*client_), loopback6, 16), 0);
}

TEST_F(HttpClientTest, UnknownAddressFamilyFailsAfterDroppingTheConnection) {
    ScriptedHttpServer server;
    // A working connection is made first so that the order inside connect_ex shows: the old
    // connection is dropped before the address family is found to be unusable. A failing call
    // therefore still costs the caller the connection it had.
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    ASSERT_TRUE(WaitOutcome());
    csock_sockaddr bad;
    memset(&bad, 0, sizeof bad);
    // AF_UNIX is neither IPv4 nor IPv6, and the rest of the address is zero, so the family is the
    // one thing the client can object to.
    bad.u.sa.sa_family = AF_UNIX;
    EXPECT_EQ(client_->connect_ex(false, &bad, 30, nullptr, nullptr, &rx_), -1);
    EXPECT_EQ(client_->GetCsock(), nullptr);
    EXPECT_TRUE(client_->IsDisconnected());
    ASSERT_TRUE(RunLoopUntil([&] { return server.PeerClosed(0); }));
    EXPECT_TRUE(rx_.reasons.empty());  // dropped silently
}

TEST_F(HttpClientTest, RefusedPortReportsThePlatformReasonOnce) {
    // The call itself succeeds, because the refusal is known only once the loop runs. It then
    // reaches the receiver as a disconnection reason, without a connected event before it.
    ASSERT_EQ(ConnectPlain(tolvnet_test::RefusingPort()), 0);
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_EQ(rx_.reasons, std::vector<int>{CSOCK_REASON_REFUSED});
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_EQ(client_->GetCsock(), nullptr);
}

TEST_F(HttpClientTest, NewConnectionDropsTheOldOneSilently) {
    ScriptedHttpServer server;
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    ASSERT_TRUE(WaitOutcome());
    void *first_cell = Access::cbdata(*client_);
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    EXPECT_NE(Access::cbdata(*client_), nullptr);
    // Both halves of the condition matter: the second connection must be up, and the server must
    // have seen the first one close. The empty reason list checked next then shows that replacing
    // a connection is not reported as a disconnection.
    ASSERT_TRUE(RunLoopUntil([&] { return rx_.connected_count == 2 && server.PeerClosed(0); }));
    EXPECT_TRUE(rx_.reasons.empty());
    (void)first_cell;
}

TEST_F(HttpClientTest, PeerCloseAndInputTimeoutReachTheReceiver) {
    ScriptedHttpServer server;
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    ASSERT_TRUE(WaitOutcome());
    // The client can be connected while the server has not accepted yet. Close(0) refers to the
    // server's first connection, so the test waits until that connection exists.
    ASSERT_TRUE(RunLoopUntil([&] { return server.ConnectionCount() == 1; }));
    server.Close(0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    EXPECT_EQ(rx_.reasons, std::vector<int>{CSOCK_REASON_PEER_CLOSED});

    // A one-second input timeout on a silent connection.
    rx_.reasons.clear();
    // The same client and server are used again with a timeout of one second. Nobody sends
    // anything on the new connection, so the timeout is what ends it, and the receiver gets reason
    // 2.
    ASSERT_EQ(ConnectPlain(server.port(), 1), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    EXPECT_EQ(rx_.reasons, std::vector<int>{2});
    EXPECT_TRUE(client_->IsDisconnected());
}

TEST_F(HttpClientTest, ReceiveIsPassedToTheReceiver) {
    ScriptedHttpServer server;
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    ASSERT_TRUE(WaitOutcome());
    // Send addresses connection 0 on the server side, so it has to have been accepted first.
    ASSERT_TRUE(RunLoopUntil([&] { return server.ConnectionCount() == 1; }));
    server.Send(0, "HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_TRUE(RunLoopUntil([&] { return rx_.responses.size() == 1; }));
    EXPECT_EQ(rx_.responses[0].status, 204u);
}

// ---------------------------------------------------------------------------
// The callback cell

TEST_F(HttpClientTest, LateCallbacksAfterAbortFindAnEmptyCell) {
    ScriptedHttpServer server;
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    ASSERT_TRUE(WaitOutcome());
    ASSERT_TRUE(RunLoopUntil([&] { return server.ConnectionCount() == 1; }));
    // The cell is a small block holding a pointer back to the client, and the platform callbacks
    // are given the cell instead of the client. The pointer is saved here because the client
    // forgets the cell on abort, while the test still wants to look inside it.
    http_client **cell = Access::cbdata(*client_);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(*cell, client_.get());
    // Input is on its way when the client lets go.
    server.Send(0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The loop has not run since the server sent, so the input has not been delivered yet.
    // Aborting empties the cell first; a receive or closed callback that comes later finds null
    // there and has no client to call.
    client_->abort_any_connection();
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_TRUE(client_->IsDisconnected());
    // The emptied cell stays alive with the socket's registration (reading
    // it here would be caught by AddressSanitizer if it had been released)
    // ...
    EXPECT_EQ(*cell, nullptr);
    // ... and the client is gone before any callback runs.  The closed
    // callback releases the cell (the fixture checks that every block is
    // back).
    client_.reset();
    ASSERT_TRUE(RunLoopUntil([&] { return server.PeerClosed(0); }));
    // The extra 50 ms give a late callback time to arrive after the close has been seen, so that
    // the zero receive count is not just a matter of looking too early.
    tolvnet_test::RunLoopFor(50);
    EXPECT_EQ(rx_.receive_count, 0);
    EXPECT_TRUE(rx_.reasons.empty());
}

TEST_F(HttpClientTest, ReceiverMayDestroyTheClientInsideItsEvents) {
    // Daemons end a client from inside its events; nothing of the client is
    // touched afterwards (AddressSanitizer watches).
    ScriptedHttpServer server;
    // The proxy answers the CONNECT request with a 403, so the tunnel case ends in a disconnection
    // without any help from the test.
    ScriptedHttpServer proxy;
    proxy.Reply("HTTP/1.1 403 Forbidden\r\n\r\n");
    // Each case names how the attempt starts, what makes the peer act, and from which event the
    // client is deleted. With both flags false the deletion happens in the disconnected event.
    struct Case {
        const char *name;
        std::function<int(http_client &)> start;
        std::function<void()> provoke;
        bool in_connected;
        bool in_receive;
    } cases[] = {
        {"refused",
         [](http_client &c) {
             // The receiver is a local of the loop below and out of reach for this table. The loop
             // stores it in the client first, and the start functions hand the same pointer back
             // in.
             return c.connect(false, kLoopback, tolvnet_test::RefusingPort(), 30, nullptr, nullptr,
                              Access::receiver(c));
         },
         [] {}, false, false},
        {"peer close",
         [&](http_client &c) {
             return c.connect(false, kLoopback, server.port(), 30, nullptr, nullptr, Access::receiver(c));
         },
         [&] { server.Close(server.ConnectionCount() - 1); }, false, false},
        {"proxy refusal",
         [&](http_client &c) {
             return c.connector_http_proxy("127.0.0.1", proxy.port(), "t.example", 80, 30, Access::receiver(c));
         },
         [] {}, false, false},
        {"inside connected",
         [&](http_client &c) {
             return c.connect(false, kLoopback, server.port(), 30, nullptr, nullptr, Access::receiver(c));
         },
         [] {}, true, false},
        {"inside receive",
         [&](http_client &c) {
             return c.connect(false, kLoopback, server.port(), 30, nullptr, nullptr, Access::receiver(c));
         },
         [&] { server.Send(server.ConnectionCount() - 1, "HTTP/1.1 200 OK\r\n\r\n"); }, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpReceiver rx;
        // The client is made with new and not taken from the fixture, because the test itself
        // deletes it from within one of its own callbacks.
        http_client *client = new http_client;
        rx.client = client;
        Access::receiver(*client) = &rx;
        bool gone = false;
        // More than one event may lead here, so gone makes sure that the client is deleted once.
        // It is set before the delete, which keeps an event raised during destruction from
        // deleting a second time. The receiver lives on, so its client pointer is cleared.
        auto end_it = [&] {
            if (!gone) {
                gone = true;
                delete client;
                rx.client = nullptr;
            }
        };
        rx.on_disconnected = [&](int) { end_it(); };
        if (c.in_connected)
            rx.on_connected = end_it;
        if (c.in_receive)
            rx.on_receive = end_it;
        // The cases share one server, so its connections pile up. Waiting for the count to pass
        // this value proves that the new connection was accepted, and ConnectionCount() - 1 is
        // then its index in provoke.
        size_t connections = server.ConnectionCount();
        ASSERT_EQ(c.start(*client), 0);
        // The refused and proxy cases end by themselves, and in the connected case the client is
        // already gone by the time there would be something to provoke. The remaining cases need a
        // live connection on both sides first.
        if (!c.in_connected && c.name != std::string("refused") && c.name != std::string("proxy refusal")) {
            ASSERT_TRUE(RunLoopUntil([&] { return rx.connected_count > 0 && server.ConnectionCount() > connections; }));
            c.provoke();
        }
        EXPECT_TRUE(RunLoopUntil([&] { return gone; }));
        // Running the loop a little longer gives a callback that still points at the deleted
        // client the chance to run while AddressSanitizer is watching.
        tolvnet_test::RunLoopFor(50);
        if (!gone)
            delete client;
    }
}

TEST_F(HttpClientTest, DestroyingTheClientWhileConnectingLeavesNoCallback) {
    // By address: the attempt is closed and the cell released at once.
    ScriptedHttpServer server;
    // The loop does not run between connect and the reset, so the attempt is still open when the
    // client is destroyed, even though the server is ready to accept.
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    client_.reset();
    tolvnet_test::RunLoopFor(100);
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_TRUE(rx_.reasons.empty());
    // By name: the connector job is cancelled.
    client_.reset(new http_client);
    // The receiver still refers to the client destroyed above, so it is pointed at the new one
    // before any event can arrive.
    rx_.client = client_.get();
    ASSERT_EQ(client_->connector(false, "http-client.test", server.port(), 30, nullptr, nullptr, &rx_, false), 0);
    client_.reset();
    tolvnet_test::RunLoopFor(100);
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_TRUE(rx_.reasons.empty());
}

TEST_F(HttpClientTest, DisconnectWhileConnectingByAddress) {
    ScriptedHttpServer server;
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    // Again the loop has not run, so no connection exists yet. Ending an attempt differs from
    // ending a connection: the receiver was not told of a connection and is not told of a
    // disconnection either, whereas an established one gives reason 0.
    EXPECT_EQ(client_->disconnect(), 0);
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    tolvnet_test::RunLoopFor(100);
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_TRUE(rx_.reasons.empty());
}

// ---------------------------------------------------------------------------
// Connecting by name

TEST_F(HttpClientTest, ConnectorResolvesThroughTheTestHostsFile) {
    ScriptedHttpServer server;
    ASSERT_EQ(client_->connector(false, "http-client.test", server.port(), 30, nullptr, nullptr, &rx_, false), 0);
    // connector_host holds the name for as long as the job runs and goes back to null when the job
    // is over. Several tests below use it to tell whether a job is still pending.
    EXPECT_STREQ(Access::connector_host(*client_), "http-client.test");
    EXPECT_FALSE(client_->IsDisconnected());
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(rx_.connected_count, 1);
    EXPECT_EQ(Access::connector_host(*client_), nullptr);
    EXPECT_TRUE(client_->IsConnected());
    EXPECT_TRUE(RunLoopUntil([&] { return server.ConnectionCount() == 1; }));
}

TEST_F(HttpClientTest, ConnectorUsesTheLocalAddress) {
    ScriptedHttpServer server;
    // Port 0 leaves the choice of the local port to the system; only the source address is fixed.
    csock_sockaddr local = tolvnet_test::AddressOf("127.0.0.1", 0);
    client_->SetMySockaddr(&local);
    ASSERT_NE(Access::my_sockaddr(*client_), nullptr);
    // The client holds its own copy, so the caller's structure may go out of scope before the
    // connection is made. Passing null below drops the copy.
    EXPECT_NE(Access::my_sockaddr(*client_), &local);
    ASSERT_EQ(client_->connector(false, "127.0.0.1", server.port(), 30, nullptr, nullptr, &rx_, false), 0);
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(rx_.connected_count, 1);
    client_->SetMySockaddr(nullptr);
    EXPECT_EQ(Access::my_sockaddr(*client_), nullptr);
}

TEST_F(HttpClientTest, NameLookupFailuresGiveTheirErrorCodes) {
    struct Case {
        const char *name;
        int error;
        const char *text;
    } cases[] = {
        {"missing.test", 3, "DNS not found (3)"},
        {"silent.test", 4, "DNS timeout (4)"},
    };
    // The same client goes through both failures, which also shows that a failed lookup leaves it
    // ready for another attempt.
    for (const Case &c : cases) {
        rx_.reasons.clear();
        ASSERT_EQ(client_->connector(false, c.name, 80, 30, nullptr, nullptr, &rx_, false), 0);
        ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); })) << c.name;
        EXPECT_EQ(rx_.reasons, std::vector<int>{1}) << c.name;
        // The code is read directly before the pop, because popping resets it. The reason is 1 in
        // both cases, so this code is what tells the two failures apart.
        EXPECT_EQ(Access::connection_error(*client_), (uint32_t)c.error) << c.name;
        EXPECT_STREQ(client_->pop_connection_error_str(), c.text);
        EXPECT_TRUE(client_->IsDisconnected());
        EXPECT_EQ(Access::connector_host(*client_), nullptr);
        EXPECT_EQ(Access::cbdata(*client_), nullptr);
    }
}

TEST_F(HttpClientTest, ConnectorErrorsMapToConnectionErrors) {
    // Every connector error as the failure callback hands it over without a
    // socket (the platform does so for the lookup errors and when it could
    // not make a socket) to a job under way: code error + 1, reason 1,
    // reported once.
    inject::connector_held = true;
    for (int e = 0; e <= 4; e++) {
        // The receiver is declared before the client and so is destroyed after it, which keeps the
        // client's receiver pointer valid up to the end of its destructor.
        RawHttpReceiver rx;
        http_client c;
        rx.client = &c;
        ASSERT_EQ(c.connector(false, "http-client.test", 80, 30, nullptr, nullptr, &rx, false), 0);
        // The callback is called twice on purpose. The first call ends the attempt and tells the
        // receiver; the second finds nothing under way and must return 0 without another report.
        EXPECT_EQ(Access::connector_connectfailed(c, nullptr, static_cast<connector_error>(e)), 0);
        EXPECT_EQ(Access::connector_connectfailed(c, nullptr, static_cast<connector_error>(e)), 0);
        EXPECT_EQ(rx.reasons, std::vector<int>{1}) << e;
        // The shift by one keeps 0 free for "no error". For example, connector error 2 becomes 3,
        // whose text is "DNS not found (3)".
        EXPECT_EQ(c.pop_connection_error(), e + 1) << e;
    }
}

TEST_F(HttpClientTest, NoNameServerIsADnsError) {
    // The name server list belongs to the loop and not to this client. It is therefore set back to
    // the suite's responder once the result is in, or the later lookups would fail as well.
    csock_loop_set_nameservers("");
    ASSERT_EQ(client_->connector(false, "nowhere.test", 80, 30, nullptr, nullptr, &rx_, false), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    csock_loop_set_nameservers(resolver_->dns.server().c_str());
    EXPECT_EQ(rx_.reasons, std::vector<int>{1});
    EXPECT_STREQ(client_->pop_connection_error_str(), "DNS error (5)");
}

TEST_F(HttpClientTest, ConnectorRefusedGivesConnectErrorWithTheReason) {
    ASSERT_EQ(client_->connector(false, "127.0.0.1", tolvnet_test::RefusingPort(), 30, nullptr, nullptr, &rx_, false),
              0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    // Here the lookup was not the problem: a connection was tried and refused. The receiver gets
    // the platform's own reason instead of the general 1, and the error code 1 says that
    // connecting failed.
    EXPECT_EQ(rx_.reasons, std::vector<int>{CSOCK_REASON_REFUSED});
    EXPECT_EQ(client_->pop_connection_error(), 1);
}

TEST_F(HttpClientTest, DisconnectWhileResolvingCancelsWithoutTellingTheReceiver) {
    ASSERT_EQ(client_->connector(false, "silent.test", 80, 30, nullptr, nullptr, &rx_, false), 0);
    EXPECT_EQ(client_->disconnect(), 0);
    // The cancelled job leaves code 8 behind for whoever asks, although the receiver hears
    // nothing. The caller ended the attempt and needs no event to learn of it.
    EXPECT_EQ(Access::connection_error(*client_), 8u);
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_EQ(Access::connector_host(*client_), nullptr);
    tolvnet_test::RunLoopFor(300);  // longer than the lookup's own timeout
    EXPECT_TRUE(rx_.reasons.empty());
    EXPECT_EQ(rx_.connected_count, 0);
}

// ---------------------------------------------------------------------------
// Proxy tunnel

namespace {

// This is a success answer with no headers beyond the status line; the empty line ends it, so any
// byte after it would already belong to the tunnel.
const char kTunnelOpen[] = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

TEST_F(HttpClientTest, ProxyTunnelSendsConnectAndOpensOnTwoHundred) {
    ScriptedHttpServer proxy;
    // Replies are used in order. The first answers the CONNECT request and the second answers the
    // GET that later travels over the same connection.
    proxy.Reply(kTunnelOpen);
    proxy.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(client_->connector_http_proxy("127.0.0.1", proxy.port(), "acs.example", 7547, 30, &rx_), 0);
    ASSERT_TRUE(WaitOutcome());
    ASSERT_EQ(rx_.connected_count, 1) << "reasons: " << rx_.reasons.size();
    ASSERT_EQ(proxy.RequestCount(), 1u);
    // The whole request is compared byte for byte: one line with the target host and port, then
    // the empty line, and no headers at all.
    EXPECT_EQ(proxy.GetRequest(0).raw, "CONNECT acs.example:7547 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Access::connector_host(*client_), nullptr);
    EXPECT_TRUE(client_->IsConnected());
    // The tunnel now carries the requests.
    ASSERT_EQ(client_->request_begin_ex(dovovi::GET, "acs.example:7547", "/x"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return rx_.responses.size() == 1; }));
    EXPECT_EQ(rx_.responses[0].body, "ok");
    ASSERT_EQ(proxy.RequestCount(), 2u);
    // Connection 0 is the one that carried the CONNECT request, so this shows that the GET went
    // through the tunnel and not over a new connection.
    EXPECT_EQ(proxy.GetRequest(1).connection, 0u);
    EXPECT_EQ(proxy.GetRequest(1).request_line, "GET /x HTTP/1.1");
}

TEST_F(HttpClientTest, ProxyRefusalsGiveConnectErrorAndOneDisconnection) {
    struct Case {
        const char *answer;
        bool close_after;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\n", false},  // " 200 " must be within 15 bytes of 15 at least
        {"HTTP/1 200 OK\n", false},      // fewer than 15 bytes
        {"HTTP/1.1 403 No\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        ScriptedHttpServer proxy;
        proxy.Reply(c.answer, c.close_after ? ScriptedHttpServer::After::kClose : ScriptedHttpServer::After::kKeepOpen);
        rx_.reasons.clear();
        rx_.connected_count = 0;
        ASSERT_EQ(client_->connector_http_proxy("127.0.0.1", proxy.port(), "t.example", 80, 30, &rx_), 0);
        ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty() || rx_.connected_count > 0; })) << c.answer;
        // The expected outcome is worked out from the answer by the client's own rule: it must
        // contain " 200 " and have at least 15 bytes. "HTTP/1.1 200 OK\r\n" has 17 and opens the
        // tunnel even without an empty line, "HTTP/1 200 OK\n" has 14 and is refused, and the 407
        // and 403 answers lack the " 200 ".
        bool open = strstr(c.answer, " 200 ") && strlen(c.answer) >= 15;
        if (open) {
            EXPECT_EQ(rx_.connected_count, 1) << c.answer;
            // The open tunnel is dropped silently, so the next case starts without a connection
            // and without a stray disconnection in the reason list.
            client_->abort_any_connection();
            continue;
        }
        EXPECT_EQ(rx_.connected_count, 0) << c.answer;
        EXPECT_EQ(rx_.reasons, std::vector<int>{1}) << c.answer;
        EXPECT_EQ(client_->pop_connection_error(), 1) << c.answer;
        EXPECT_TRUE(client_->IsDisconnected());
        EXPECT_EQ(Access::cbdata(*client_), nullptr);
        // The refused socket is closed by the client.
        if (!c.close_after) {
            ASSERT_TRUE(RunLoopUntil([&] { return proxy.PeerClosed(0); })) << c.answer;
        }
        tolvnet_test::RunLoopFor(50);
        // Two things can end a refused tunnel, the client's decision and the closing of the
        // socket, above all where the proxy closes as well. The receiver must hear about it once,
        // however they overlap.
        EXPECT_EQ(rx_.reasons.size(), 1u) << c.answer;
    }
}

TEST_F(HttpClientTest, ProxyClosingBeforeItAnswersIsAConnectError) {
    ScriptedHttpServer proxy;
    proxy.CloseWithoutReply();
    ASSERT_EQ(client_->connector_http_proxy("127.0.0.1", proxy.port(), "t.example", 80, 30, &rx_), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    // A connection to the proxy did exist for a moment, but the receiver is not told of it:
    // connected means that the tunnel is open.
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_EQ(rx_.reasons.size(), 1u);
    EXPECT_EQ(client_->pop_connection_error(), 1);
    EXPECT_TRUE(client_->IsDisconnected());
}

TEST_F(HttpClientTest, TlsIsNeverTunnelledAndPortZeroMeansNoProxy) {
    // The combination is turned down before the client touches its state, so neither the receiver
    // nor the host is stored. This differs from connect_ex with an unknown address family, which
    // drops the old connection before it fails.
    EXPECT_EQ(client_->connector_ex(true, "t.example", 443, 30, nullptr, nullptr, &rx_, false, "127.0.0.1", 3128), -1);
    EXPECT_EQ(Access::connector_host(*client_), nullptr);
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_EQ(Access::receiver(*client_), nullptr);  // nothing changed
    ScriptedHttpServer server;
    ASSERT_EQ(
        client_->connector_ex(false, "127.0.0.1", server.port(), 30, nullptr, nullptr, &rx_, false, "127.0.0.1", 0), 0);
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(rx_.connected_count, 1);
    // Direct: no CONNECT request was sent.
    ASSERT_EQ(client_->request_begin_ex(dovovi::GET, "h", "/"), 0);
    ASSERT_EQ(client_->request_end(nullptr), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return server.RequestCount() == 1; }));
    // A CONNECT request would have been the first thing the server saw. The first request being
    // the GET shows that the proxy host is ignored when its port is 0.
    EXPECT_EQ(server.GetRequest(0).method, "GET");
}

// ---------------------------------------------------------------------------
// Failures inside the platform calls

TEST_F(HttpClientTest, RegistrationFailureReportsReasonOne) {
    ScriptedHttpServer server;
    inject::fail_connection = true;
    // The call still returns 0, because the callbacks are registered only once the connection is
    // up. The failure therefore reaches the caller as an event and not as a return value.
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_EQ(rx_.reasons, std::vector<int>{1});
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_EQ(client_->GetCsock(), nullptr);
    // The platform closes the socket the client did not take.
    ASSERT_TRUE(RunLoopUntil([&] { return server.PeerClosed(0); }));
}

TEST_F(HttpClientTest, InputTimeoutThatCannotBeArmedEndsTheConnection) {
    ScriptedHttpServer server;
    // The number equals the input timeout passed to ConnectPlain on the next line, so arming that
    // timeout is the call that fails.
    inject::fail_timeout_seconds = 30;
    ASSERT_EQ(ConnectPlain(server.port(), 30), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    // The receiver never saw the connection as usable... it was registered,
    // so the closed callback reports reason 1.
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_EQ(rx_.reasons, std::vector<int>{1});
    EXPECT_TRUE(client_->IsDisconnected());
}

TEST_F(HttpClientTest, TlsHandshakeTimeoutThatCannotBeArmedIsErrorNine) {
    ScriptedHttpServer server;
    // 180 seconds is the handshake timeout the client sets for a TLS attempt, independent of the
    // 30 seconds given as input timeout. connect_ex arms it before it returns, which is why this
    // failure shows up as -1.
    inject::fail_timeout_seconds = 180;
    csock_sockaddr to = tolvnet_test::AddressOf("127.0.0.1", server.port());
    int starts = 0, stops = 0;
    // The hooks are lambdas without captures, so they cannot hold references to the local
    // counters. The static pointers give them a way there, and they are set anew on each run of
    // the test.
    static int *s_starts, *s_stops;
    s_starts = &starts;
    s_stops = &stops;
    client_->SetWatchdog([] { return ++*s_starts; }, [] { return ++*s_stops; });
    EXPECT_EQ(client_->connect_ex(true, &to, 30, nullptr, nullptr, &rx_), -1);
    EXPECT_EQ(client_->pop_connection_error(), 9);
    EXPECT_EQ(Access::close_reason(*client_), 1);
    EXPECT_EQ(client_->GetCsock(), nullptr);
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    // The watchdog had been started before the timeout failed, so the failing call has to stop it
    // as well. One start and one stop show that the pair is kept even when connect_ex returns -1.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    tolvnet_test::RunLoopFor(50);
    // The caller already has the -1, so the receiver is not told a second time through an event.
    EXPECT_TRUE(rx_.reasons.empty());
}

TEST_F(HttpClientTest, FailureInsideConnectIsErrorSeven) {
    ScriptedHttpServer server;
    inject::connect_fails_inside = true;
    // The platform did return a socket, yet the result must be -1: the failure callback ran inside
    // the call and ended the attempt. Trusting the returned socket would leave the client with a
    // connection that has already been given up.
    EXPECT_EQ(ConnectPlain(server.port()), -1);
    // The failure callback already told the receiver.
    EXPECT_EQ(rx_.reasons.size(), 1u);
    EXPECT_EQ(client_->pop_connection_error(), 7);
    EXPECT_EQ(Access::close_reason(*client_), 1);
    EXPECT_EQ(client_->GetCsock(), nullptr);
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
}

TEST_F(HttpClientTest, FailureInsideTheConnectorIsErrorEight) {
    inject::connector_fails_inside = true;
    EXPECT_EQ(client_->connector(false, "http-client.test", 80, 30, nullptr, nullptr, &rx_, false), -1);
    EXPECT_EQ(rx_.reasons, std::vector<int>{1});
    // The connector itself returned 0, so the client must have seen that its job ended during the
    // call. The code left at the end is 8, for a connector that could not start, and not one of
    // the codes 1 to 5 that a failure callback sets for a running job.
    EXPECT_EQ(client_->pop_connection_error(), 8);
    EXPECT_EQ(Access::connector_host(*client_), nullptr);
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(HttpClientTest, TlsHandshakeFailureReportsTheTlsReason) {
    // A plain server answers the handshake with nothing useful.
    ScriptedHttpServer server;
    ASSERT_TRUE(server.ok());
    csock_sockaddr to = tolvnet_test::AddressOf("127.0.0.1", server.port());
    int starts = 0, stops = 0;
    static int *s_starts, *s_stops;
    s_starts = &starts;
    s_stops = &stops;
    client_->SetWatchdog([] { return ++*s_starts; }, [] { return ++*s_stops; });
    ASSERT_EQ(client_->connect_ex(true, &to, 30, nullptr, nullptr, &rx_), 0);
    // The server can answer only on an accepted connection, so the test waits for it before it
    // sends plain text into the handshake and closes.
    ASSERT_TRUE(RunLoopUntil([&] { return server.ConnectionCount() == 1; }));
    server.Send(0, "HTTP/1.1 400 Bad Request\r\n\r\n");
    server.Close(0);
    ASSERT_TRUE(WaitOutcome());
    ASSERT_EQ(rx_.reasons.size(), 1u);
    // TLS failures have reasons of their own, from 100 upwards, which keeps them apart from the
    // small general codes such as 1 and 2. The test fixes the range and not the exact value.
    EXPECT_GE(rx_.reasons[0], 100);
    EXPECT_LE(rx_.reasons[0], 103);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(client_->IsDisconnected());
}

// A TLS server that never answers the handshake, with a certificate for
// name from a CA of its own, and a parameter record that trusts that CA.
struct StalledTlsServer {
    // The members are destroyed in reverse order, so the server goes before the certificate store
    // it was set up from.
    tolvnet_test::TestPki pki;
    std::unique_ptr<tolvnet_test::TlsTestServer> server;
    std::string ca;
    // The record borrows its ca_file pointer from the string ca above, so ca must not change or go
    // away while params is in use.
    zelssl_params params = {};
    explicit StalledTlsServer(const char *name) {
        std::string cert, key;
        // On failure the server pointer stays null and ok() returns false. The constructor cannot
        // use a fatal assertion to stop the test, so each test has to check ok() before it goes
        // on.
        if (!pki.IssueServer("stall", {name}, &cert, &key))
            return;
        server.reset(new tolvnet_test::TlsTestServer(cert, key));
        if (!server->ok()) {
            server.reset();
            return;
        }
        server->SetStall(true);
        ca = pki.ca_file();
        params.ca_file = const_cast<char *>(ca.c_str());
        // This is the same verify value that the client's default record carries, as the context
        // test below checks.
        params.verify = 3;
    }
    bool ok() const { return server != nullptr; }
};

TEST_F(HttpClientTest, TlsHandshakeThatNeverEndsTimesOut) {
    // The handshake timeout (armed for one second here instead of 180) on
    // a server that never answers: a socket that is still connecting gets
    // no closed callback, so the client ends the attempt itself.
    StalledTlsServer stall("http-client.test");
    ASSERT_TRUE(stall.ok());
    tolvnet_test::TlsTestServer &stalled = *stall.server;
    // The client still asks for 180 seconds; the interposed function arms one second instead.
    // Other timeouts, such as the 30 seconds of the input timeout, pass unchanged.
    inject::shorten_timeout_seconds = 180;
    zelssl_params &p = stall.params;
    p.handshake_timeout_ms = 60000;  // the platform's own limit comes later
    csock_sockaddr to = stalled.address();
    ASSERT_EQ(client_->connect_ex(true, &to, 30, &p, nullptr, &rx_), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    // Reason 2 is the client's own timeout, the same code an input timeout gives on a plain
    // connection. The platform's handshake limit would be reported with a reason of its own.
    EXPECT_EQ(rx_.reasons, std::vector<int>{2});
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_EQ(client_->GetCsock(), nullptr);
    // By name: the connector job is ended with it.
    rx_.reasons.clear();
    // The second round goes through the connector, where a job and its host name have to be
    // cleaned up in addition to the socket. The shortened timeout is still switched on.
    ASSERT_EQ(client_->connector(true, "http-client.test", stalled.port(), 30, &p, nullptr, &rx_, false), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    EXPECT_EQ(rx_.reasons, std::vector<int>{2});
    EXPECT_EQ(Access::connector_host(*client_), nullptr);
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    tolvnet_test::RunLoopFor(100);
    EXPECT_EQ(rx_.reasons.size(), 1u);
}

// Counts the client's watchdog hooks; every TLS attempt must stop what it
// started, however it ends.
struct WatchdogCount {
    // The counters are static because the hooks are lambdas without captures and take no
    // arguments, so they have no other way to find them.
    static int starts, stops;
    static void Install(http_client *client) {
        // Both counters restart at zero here, so each case can expect exactly one start and one
        // stop, whatever ran before it.
        starts = stops = 0;
        client->SetWatchdog([] { return ++starts; }, [] { return ++stops; });
    }
};
int WatchdogCount::starts;
int WatchdogCount::stops;

TEST_F(HttpClientTest, TlsAttemptEndedByTheCallerStopsTheWatchdog) {
    StalledTlsServer stall("http-client.test");
    ASSERT_TRUE(stall.ok());
    tolvnet_test::TlsTestServer &stalled = *stall.server;
    zelssl_params &p = stall.params;
    csock_sockaddr to = stalled.address();
    struct Case {
        const char *name;
        bool by_name;
        // A plain function pointer is enough, because each way of ending the attempt needs nothing
        // but the client.
        void (*end)(http_client *);
    };
    const Case cases[] = {
        {"by address, abort_any_connection", false, [](http_client *c) { c->abort_any_connection(); }},
        {"by address, disconnect", false, [](http_client *c) { c->disconnect(); }},
        {"by name, abort_any_connection", true, [](http_client *c) { c->abort_any_connection(); }},
        {"by name, disconnect", true, [](http_client *c) { c->disconnect(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogCount::Install(client_.get());
        int started = c.by_name
                          ? client_->connector(true, "http-client.test", stalled.port(), 30, &p, nullptr, &rx_, false)
                          : client_->connect_ex(true, &to, 30, &p, nullptr, &rx_);
        ASSERT_EQ(started, 0);
        // By name there is a first phase without a socket. A host that is still set together with
        // a socket means that the lookup is over and the job is not, so the attempt is ended in
        // the middle of its handshake, like the cases by address.
        if (c.by_name)
            ASSERT_TRUE(RunLoopUntil([&] { return Access::connector_host(*client_) && client_->GetCsock(); }));
        tolvnet_test::RunLoopFor(20);
        EXPECT_EQ(WatchdogCount::starts, 1);
        EXPECT_EQ(WatchdogCount::stops, 0);
        c.end(client_.get());
        // The stop has to happen inside the ending call, before the loop runs again. The second
        // check, after another 20 ms, shows that late callbacks do not stop the watchdog a second
        // time.
        EXPECT_EQ(WatchdogCount::stops, 1);
        EXPECT_TRUE(client_->IsDisconnected());
        tolvnet_test::RunLoopFor(20);
        EXPECT_EQ(WatchdogCount::stops, 1);
    }
}

TEST_F(HttpClientTest, ConnectorTlsTimeoutThatCannotBeArmedReportsOnce) {
    ScriptedHttpServer server;
    inject::fail_timeout_seconds = 180;
    WatchdogCount::Install(client_.get());
    // Unlike connect_ex with the same failure, this call succeeds: the connector has no socket to
    // arm a timeout on yet. The failure comes later from the loop, so the receiver is told, once
    // and with reason 1.
    ASSERT_EQ(client_->connector(true, "http-client.test", server.port(), 30, nullptr, nullptr, &rx_, false), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    tolvnet_test::RunLoopFor(100);
    EXPECT_EQ(rx_.reasons, std::vector<int>{1});
    EXPECT_EQ(rx_.connected_count, 0);
    EXPECT_TRUE(client_->IsDisconnected());
    EXPECT_EQ(Access::connector_host(*client_), nullptr);
    EXPECT_EQ(Access::cbdata(*client_), nullptr);
    EXPECT_EQ(WatchdogCount::starts, 1);
    EXPECT_EQ(WatchdogCount::stops, 1);
}

TEST_F(HttpClientTest, TlsContextIsKeptWhileTheRecordStaysEqual) {
    // Nothing listens on this port, and that does not matter: the context is built or reused
    // inside the connecting call, before the outcome is known. The loop need not run between the
    // calls, and each new attempt simply replaces the last.
    uint16_t port = tolvnet_test::RefusingPort();
    csock_sockaddr to = tolvnet_test::AddressOf("127.0.0.1", port);
    int made = inject::ssl_contexts_made;
    int freed = inject::ssl_contexts_freed;

    // The default record, twice: one context.
    ASSERT_EQ(client_->connect_ex(true, &to, 30, nullptr, nullptr, &rx_), 0);
    zelssl_ctx *first = Access::ssl_ctx(*client_);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Access::ssl_params_copy(*client_).verify, 3);
    // The attempt before this one is dropped, but its context is not: it belongs to the client and
    // outlives the single connection.
    ASSERT_EQ(client_->connect_ex(true, &to, 30, nullptr, nullptr, &rx_), 0);
    EXPECT_EQ(inject::ssl_contexts_made, made + 1);
    EXPECT_EQ(Access::ssl_ctx(*client_), first);

    // A caller's record with strings: equal text in other buffers is equal.
    char ciphers_a[] = "HIGH:!aNULL";
    char ciphers_b[] = "HIGH:!aNULL";
    zelssl_params p;
    memset(&p, 0, sizeof p);
    p.verify = 1;
    p.ciphers = ciphers_a;
    auto tls_cb = [](char *, int, int, void *) { return 0; };
    ASSERT_EQ(client_->connect_ex(true, &to, 30, &p, tls_cb, &rx_), 0);
    // Two contexts have been made by now, the default one and this one. The client keeps a single
    // context, so building the second released the first, which is the one free counted below.
    EXPECT_EQ(inject::ssl_contexts_made, made + 2);
    EXPECT_EQ(inject::ssl_contexts_freed, freed + 1);
    // The callback went into the caller's record, with a NULL user pointer.
    EXPECT_EQ(p.passwd_cb, static_cast<int (*)(char *, int, int, void *)>(tls_cb));
    EXPECT_EQ(p.passwd_user, nullptr);
    // The copy must not share the caller's buffers. If it did, a caller who later wrote into the
    // buffer would change both sides of the comparison, and the client would see no difference.
    EXPECT_NE(Access::ssl_params_copy(*client_).ciphers, ciphers_a);  // a deep copy
    EXPECT_STREQ(Access::ssl_params_copy(*client_).ciphers, "HIGH:!aNULL");
    p.ciphers = ciphers_b;
    // Two things change and neither may matter: the text sits in another buffer, and the attempt
    // goes by name. Both ways of connecting share one context and compare strings by content.
    ASSERT_EQ(client_->connector(true, "127.0.0.1", port, 30, &p, tls_cb, &rx_, false), 0);
    EXPECT_EQ(inject::ssl_contexts_made, made + 2);

    // One string differing in text builds a new context.
    char other[] = "HIGH:!aNULL:!MD5";
    p.ciphers = other;
    ASSERT_EQ(client_->connect_ex(true, &to, 30, &p, tls_cb, &rx_), 0);
    EXPECT_EQ(inject::ssl_contexts_made, made + 3);
    EXPECT_EQ(inject::ssl_contexts_freed, freed + 2);
    // So does another callback.
    ASSERT_EQ(client_->connect_ex(true, &to, 30, &p, nullptr, &rx_), 0);
    EXPECT_EQ(inject::ssl_contexts_made, made + 4);

    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
    client_.reset();
    // Four contexts were made: the default, the caller's, the one with other ciphers and the one
    // without the callback. Three were released when they were replaced, and the last goes with
    // the client.
    EXPECT_EQ(inject::ssl_contexts_freed, freed + 4);
}

TEST_F(HttpClientTest, TlsContextIsRebuiltWhenAnyOtherFieldChanges) {
    // Every field of the record goes into the context: a change of any one
    // of them alone builds a new context, and the same record again keeps
    // it.
    tolvnet_test::TestPki pki;
    std::string cert, key;
    ASSERT_TRUE(pki.IssueServer("client", {"cpe.test"}, &cert, &key));
    std::string ca = pki.ca_file();
    // The directory is the path of the CA file up to its last slash, so ca_path names a directory
    // that really exists.
    std::string ca_dir = ca.substr(0, ca.rfind('/'));
    csock_sockaddr to = tolvnet_test::AddressOf("127.0.0.1", tolvnet_test::RefusingPort());
    struct Case {
        const char *field;
        std::function<void(zelssl_params &)> change;
    } cases[] = {
        {"handshake_timeout_ms", [](zelssl_params &p) { p.handshake_timeout_ms = 5000; }},
        {"min_version", [](zelssl_params &p) { p.min_version = 13; }},
        {"verify (chain only)", [](zelssl_params &p) { p.verify = 1; }},
        {"verify (none)", [](zelssl_params &p) { p.verify = CSOCK_SSL_VERIFY_NONE; }},
        {"ca_file", [&](zelssl_params &p) { p.ca_file = const_cast<char *>(ca.c_str()); }},
        {"ca_path", [&](zelssl_params &p) { p.ca_path = const_cast<char *>(ca_dir.c_str()); }},
        {"cert_file and key_file",
         [&](zelssl_params &p) {
             p.cert_file = const_cast<char *>(cert.c_str());
             p.key_file = const_cast<char *>(key.c_str());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        zelssl_params base;
        memset(&base, 0, sizeof base);
        base.verify = 3;
        // Each case begins by going back to the base record. Without this step a case would differ
        // from the previous one in two fields, and a field missing from the comparison could go
        // unnoticed.
        ASSERT_EQ(client_->connect_ex(true, &to, 30, &base, nullptr, &rx_), 0);
        zelssl_params changed = base;
        c.change(changed);
        // The counts are taken after the base connection, since that one may itself have replaced
        // the context left by the case before.
        int made = inject::ssl_contexts_made, freed = inject::ssl_contexts_freed;
        ASSERT_EQ(client_->connect_ex(true, &to, 30, &changed, nullptr, &rx_), 0);
        EXPECT_EQ(inject::ssl_contexts_made, made + 1);
        EXPECT_EQ(inject::ssl_contexts_freed, freed + 1);
        // Connecting again with the changed record must keep this very context. That rules out a
        // client that passes the check above by simply rebuilding on each call.
        zelssl_ctx *ctx = Access::ssl_ctx(*client_);
        ASSERT_EQ(client_->connect_ex(true, &to, 30, &changed, nullptr, &rx_), 0);
        EXPECT_EQ(inject::ssl_contexts_made, made + 1);
        EXPECT_EQ(Access::ssl_ctx(*client_), ctx);
    }
    ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
}

TEST_F(HttpClientTest, ChangedHandshakeLimitTakesEffectOnTheNextConnection) {
    // A handshake that never ends: with a long limit first, then a short
    // one, which must be the one the platform applies.
    StalledTlsServer stall("127.0.0.1");
    ASSERT_TRUE(stall.ok());
    zelssl_params &p = stall.params;
    // This is ten minutes in milliseconds, far longer than the test would wait. If the client kept
    // using this context after the change to 200 ms, the wait below would not end in time.
    p.handshake_timeout_ms = 600000;
    csock_sockaddr to = stall.server->address();
    ASSERT_EQ(client_->connect_ex(true, &to, 30, &p, nullptr, &rx_), 0);
    zelssl_ctx *long_limit = Access::ssl_ctx(*client_);
    ASSERT_NE(long_limit, nullptr);
    client_->abort_any_connection();

    p.handshake_timeout_ms = 200;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "changed limit" : "same record again");
        rx_.reasons.clear();
        int made = inject::ssl_contexts_made;
        ASSERT_EQ(client_->connect_ex(true, &to, 30, &p, nullptr, &rx_), 0);
        // The first round must build a context, as the limit went from 600000 to 200. The second
        // round uses an equal record and must build none, yet still time out quickly, which shows
        // that the kept context carries the new limit.
        EXPECT_EQ(inject::ssl_contexts_made, made + (round == 0 ? 1 : 0));
        // The bound is far below the long limit and the client's own 180 s.
        ASSERT_TRUE(RunLoopUntil([&] { return !rx_.reasons.empty(); }));
        // This reason comes from the platform's handshake limit. The client's own 180 second
        // timeout would have given 2, so the value also shows which of the two limits ended the
        // attempt.
        EXPECT_EQ(rx_.reasons, std::vector<int>{CSOCK_REASON_TLS_TIMEOUT});
        EXPECT_EQ(rx_.connected_count, 0);
        EXPECT_TRUE(client_->IsDisconnected());
    }
}

TEST_F(HttpClientTest, PeerCertificateQueriesWithoutTls) {
    char buf[64];
    // The queries are tried without a socket and then on a plain connection. In both cases there
    // is no certificate to read, so the name query fails with -1 and the host check says no, even
    // for the address the client is connected to.
    EXPECT_EQ(client_->GetPeerCertificateCommonName(buf, sizeof buf), -1);
    EXPECT_FALSE(client_->IsPeerCertifiedAsHost("example"));
    ScriptedHttpServer server;
    ASSERT_EQ(ConnectPlain(server.port()), 0);
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(client_->GetPeerCertificateCommonName(buf, sizeof buf), -1);
    EXPECT_FALSE(client_->IsPeerCertifiedAsHost("127.0.0.1"));
}

// ---------------------------------------------------------------------------
// Allocation failures while connecting

TEST_F(HttpClientTest, AllocationFailuresWhileConnecting) {
    ScriptedHttpServer server;
    struct Way {
        const char *name;
        std::function<int(http_client &, RawHttpReceiver &)> start;
    } ways[] = {
        {"address",
         [&](http_client &c, RawHttpReceiver &r) {
             return c.connect(false, kLoopback, server.port(), 30, nullptr, nullptr, &r);
         }},
        {"name",
         [&](http_client &c, RawHttpReceiver &r) {
             return c.connector(false, "http-client.test", server.port(), 30, nullptr, nullptr, &r, false);
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        tolvnet_test::ForEachAllocationFailure(
            [&](const tolvnet_test::AllocRun &) {
                // The result is declared outside the inner block so that the client and its
                // receiver are already destroyed when the body returns. Whatever they held must be
                // back by then, also after a run that failed halfway.
                bool ok;
                {
                    http_client c;
                    RawHttpReceiver r(&c);
                    ok = way.start(c, r) == 0;
                    if (ok) {
                        // A start that returned 0 may still run out of memory later, while the
                        // loop is working. The client then owes the receiver a reason; an attempt
                        // that ended with no event at all would fail here.
                        EXPECT_TRUE(RunLoopUntil([&] { return r.connected_count > 0 || !r.reasons.empty(); }));
                        // A run counts as successful only with one connected event and no
                        // disconnection. A failure reported properly, by return value or by
                        // reason, makes the run unsuccessful without failing the test.
                        ok = r.connected_count == 1 && r.reasons.empty();
                    }
                }
                return ok;
            },
            tolvnet_test::LoopSettledOptions());
    }
}
