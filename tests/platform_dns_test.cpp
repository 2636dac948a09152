// Name lookup and the connector, through the test's own hosts file and a DNS
// responder on loopback: no query goes to the machine's name server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "dns_responder.h"
#include "lookup_result.h"
#include "loop_wait.h"
#include "loopback_peer.h"
#include "private_resolver.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

using tolvnet_test::DnsResponder;
using tolvnet_test::LoopbackListener;
using tolvnet_test::PrivateResolver;
using tolvnet_test::RunLoopFor;
using tolvnet_test::RunLoopUntil;

namespace {

using Lookup = tolvnet_test::LookupResult;

// Every test resolves through this configuration only.
class Resolver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // db.test has one address of each family on separate lines, db-alias.test stands on the
        // IPv4 line only and six.test on the IPv6 line only. Mixed.Test tries capitals and a
        // trailing comment, and the last line has no valid address. The responder below knows
        // other names, so its query counts show which source answered.
        resolver_ = new PrivateResolver({"# test hosts", "127.0.0.1 db.test db-alias.test", "::1 db.test six.test",
                                         "127.0.0.1 Mixed.Test  # comment", "not-an-address bad.test"});
        resolver_->dns.AddAddress("svc.test", "127.0.0.1");
        resolver_->dns.AddAddress("svc.test", "::1");
        resolver_->dns.AddAddress("v4only.test", "127.0.0.1");
        resolver_->dns.SetNxdomain("gone.test");
        resolver_->dns.SetSilent("silent.test");
    }
    static void TearDownTestSuite() {
        delete resolver_;
        resolver_ = nullptr;
    }
    // Applied anew before each test, because several tests empty the name server list or change
    // the timeout and do not put them back.
    void SetUp() override { ASSERT_TRUE(resolver_->Apply(300, 1)); }
    static PrivateResolver *resolver_;
};

PrivateResolver *Resolver::resolver_ = nullptr;

// The name is matched without regard to case and with or without a final dot. Each lookup goes
// through the entry point for its family, and the order of the wanted addresses counts.
TEST_F(Resolver, HostsFileAnswersFirstWithIPv4BeforeIPv6AndHonoursTheFamily) {
    struct Case {
        const char *name;
        int family;  // 0, 4, 6
        std::vector<std::string> want;
    } cases[] = {
        {"db.test", 0, {"127.0.0.1:0", "[::1]:0"}},
        {"DB.TEST.", 0, {"127.0.0.1:0", "[::1]:0"}},
        {"db-alias.test", 0, {"127.0.0.1:0"}},
        {"mixed.test", 0, {"127.0.0.1:0"}},
        {"db.test", 4, {"127.0.0.1:0"}},
        {"db.test", 6, {"[::1]:0"}},
        {"six.test", 6, {"[::1]:0"}},
    };
    for (const Case &c : cases) {
        Lookup l;
        int rc = c.family == 4   ? dns_gethostbyname4(c.name, Lookup::Callback, &l)
                 : c.family == 6 ? dns_gethostbyname6(c.name, Lookup::Callback, &l)
                                 : dns_gethostbyname(c.name, Lookup::Callback, &l);
        ASSERT_EQ(rc, 0) << c.name;
        // The callback may run only from the loop, which Wait drives. Callers can thus finish
        // their own setup after the call returns.
        EXPECT_EQ(l.calls, 0) << "never inside the call";
        ASSERT_TRUE(l.Wait()) << c.name;
        EXPECT_EQ(l.status, 0) << c.name;
        EXPECT_EQ(l.addrs, c.want) << c.name << " family " << c.family;
    }
    // No lookup above may have reached the name server, not even for the family that a hosts line
    // lacks, as with db-alias.test.
    EXPECT_EQ(resolver_->dns.QueriesFor("db.test"), 0);
}

TEST_F(Resolver, LiteralsAndLocalhostNeedNoQuery) {
    struct Case {
        const char *name;
        int status;
        std::vector<std::string> want;
    } cases[] = {
        {"127.0.0.1", 0, {"127.0.0.1:8080"}},
        {"::1", 0, {"[::1]:8080"}},
        {"[::1]", 0, {"[::1]:8080"}},
        {"localhost", 0, {"127.0.0.1:8080", "[::1]:8080"}},
        {"api.localhost", 0, {"127.0.0.1:8080", "[::1]:8080"}},
    };
    // The responder is shared by the suite and its count keeps growing, so the test compares with
    // the value at its start.
    int before = resolver_->dns.queries();
    for (const Case &c : cases) {
        Lookup l;
        // The arguments after the name are name server, family, port and time limit. The port is
        // copied into each address found, hence 8080 here and 0 from the shorter calls.
        ASSERT_EQ(dns_gethostbyname_ex(c.name, nullptr, 0, 8080, 0, Lookup::Callback, &l), 0);
        ASSERT_TRUE(l.Wait());
        EXPECT_EQ(l.status, c.status) << c.name;
        EXPECT_EQ(l.addrs, c.want) << c.name;
    }
    // An IPv4 literal asked for as IPv6 is not a bad argument: the call returns 0, and status 2
    // comes through the callback without a query.
    Lookup wrong_family;
    ASSERT_EQ(dns_gethostbyname6("127.0.0.1", Lookup::Callback, &wrong_family), 0);
    ASSERT_TRUE(wrong_family.Wait());
    EXPECT_EQ(wrong_family.status, 2);
    EXPECT_EQ(resolver_->dns.queries(), before);
}

TEST_F(Resolver, NameServerAnswersKnownNamesAndReportsMissingOnesAsNotFound) {
    Lookup known;
    ASSERT_EQ(dns_gethostbyname("svc.test", Lookup::Callback, &known), 0);
    ASSERT_TRUE(known.Wait());
    EXPECT_EQ(known.status, 0);
    // IPv4 stands first here too, as with the hosts file.
    EXPECT_EQ(known.addrs, (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
    EXPECT_GE(resolver_->dns.QueriesFor("svc.test"), 2);  // A and AAAA

    // Without a family, having no IPv6 address does not spoil the result: the IPv4 address alone
    // is a success.
    Lookup v4only;
    ASSERT_EQ(dns_gethostbyname("v4only.test", Lookup::Callback, &v4only), 0);
    ASSERT_TRUE(v4only.Wait());
    EXPECT_EQ(v4only.addrs, (std::vector<std::string>{"127.0.0.1:0"}));

    Lookup no_v6;
    ASSERT_EQ(dns_gethostbyname6("v4only.test", Lookup::Callback, &no_v6), 0);
    ASSERT_TRUE(no_v6.Wait());
    EXPECT_EQ(no_v6.status, 2);  // the name has no address of that family

    // A name that does not exist ends with the same status 2 as an existing name without an
    // address of the wanted family.
    Lookup gone;
    ASSERT_EQ(dns_gethostbyname("gone.test", Lookup::Callback, &gone), 0);
    ASSERT_TRUE(gone.Wait());
    EXPECT_EQ(gone.status, 2);
    EXPECT_TRUE(gone.addrs.empty());
}

TEST_F(Resolver, SilentNameServerTimesOutWithStatusThree) {
    Lookup l;
    // This lookup passes no limit of its own, so the resolver timeout applied in SetUp ends it.
    ASSERT_EQ(dns_gethostbyname("silent.test", Lookup::Callback, &l), 0);
    ASSERT_TRUE(l.Wait());
    EXPECT_EQ(l.status, 3);
    EXPECT_GE(resolver_->dns.QueriesFor("silent.test"), 1);

    // The lookup's own limit, with a generous resolver timeout.
    ASSERT_EQ(csock_loop_set_resolver_timeout(20000, 1), 0);
    Lookup limited;
    // The limit of 200 ms given below is far under the resolver's 20000. The check for 190 leaves
    // 10 ms for timers and clocks that round differently.
    long long start = tolvnet_test::MonotonicMs();
    ASSERT_EQ(dns_gethostbyname_ex("silent.test", nullptr, 4, 0, 200, Lookup::Callback, &limited), 0);
    ASSERT_TRUE(limited.Wait());
    EXPECT_EQ(limited.status, 3);
    EXPECT_GE(tolvnet_test::MonotonicMs() - start, 190);
    // Runs the loop on after the result, to catch a second callback for the same lookup.
    RunLoopFor(50);
    EXPECT_EQ(limited.calls, 1);
}

TEST_F(Resolver, LookupThroughANameServerOfItsOwn) {
    // A second responder on its own port. The suite's responder does not know the name, so the
    // answer and the zero count at the end both show that the server passed in the call replaced
    // the configured one.
    DnsResponder other;
    other.AddAddress("only-there.test", "::1");
    csock_sockaddr ns = tolvnet_test::AddressOf("127.0.0.1", other.port());
    Lookup l;
    ASSERT_EQ(dns_gethostbyname_ex("only-there.test", &ns, 0, 443, 0, Lookup::Callback, &l), 0);
    ASSERT_TRUE(l.Wait());
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.addrs, (std::vector<std::string>{"[::1]:443"}));
    EXPECT_EQ(resolver_->dns.QueriesFor("only-there.test"), 0);
}

TEST_F(Resolver, WithoutNameServersLookupsFailAtOnceAndNothingIsSent) {
    ASSERT_EQ(csock_loop_set_nameservers(""), 0);
    int before = resolver_->dns.queries();
    Lookup l;
    // Having no server to ask is not refused by the call, which returns 0; the failure arrives as
    // status 4 through the callback.
    ASSERT_EQ(dns_gethostbyname("svc.test", Lookup::Callback, &l), 0);
    ASSERT_TRUE(l.Wait());
    EXPECT_EQ(l.status, 4);
    Lookup hosts;  // the hosts file still answers
    ASSERT_EQ(dns_gethostbyname("db.test", Lookup::Callback, &hosts), 0);
    ASSERT_TRUE(hosts.Wait());
    EXPECT_EQ(hosts.status, 0);
    EXPECT_EQ(resolver_->dns.queries(), before);
}

TEST_F(Resolver, ChangingTheNameServersFailsLookupsUnderWay) {
    Lookup l;
    // With so long a timeout, status 4 below cannot be mistaken for a lookup that ran out of time,
    // which would give 3.
    ASSERT_EQ(csock_loop_set_resolver_timeout(20000, 1), 0);
    ASSERT_EQ(dns_gethostbyname("silent.test", Lookup::Callback, &l), 0);
    // Waits until the query has reached the responder, so that the change really meets a lookup
    // under way.
    ASSERT_TRUE(RunLoopUntil([&] { return resolver_->dns.QueriesFor("silent.test") > 0; }));
    // The same server is set again: setting the list is enough to end pending lookups, whether or
    // not it differs. Even then the callback waits for the loop.
    ASSERT_EQ(csock_loop_set_nameservers(resolver_->dns.server().c_str()), 0);
    EXPECT_EQ(l.calls, 0);
    ASSERT_TRUE(l.Wait());
    EXPECT_EQ(l.status, 4);
}

// A bad argument is answered by -1 from the call itself, and the callback must then stay silent.
TEST_F(Resolver, RefusesBadArgumentsAndBadConfiguration) {
    Lookup l;
    EXPECT_EQ(dns_gethostbyname(nullptr, Lookup::Callback, &l), -1);
    EXPECT_EQ(dns_gethostbyname("", Lookup::Callback, &l), -1);
    EXPECT_EQ(dns_gethostbyname("db.test", nullptr, &l), -1);
    EXPECT_EQ(dns_gethostbyname("bad name", Lookup::Callback, &l), -1);
    // Longer than a DNS name may be, which is at most 255 bytes on the wire.
    EXPECT_EQ(dns_gethostbyname(std::string(300, 'a').c_str(), Lookup::Callback, &l), -1);
    // A family other than 0, 4 or 6 is refused, and so is a port above 65535 on the next line.
    EXPECT_EQ(dns_gethostbyname_ex("db.test", nullptr, 5, 0, 0, Lookup::Callback, &l), -1);
    EXPECT_EQ(dns_gethostbyname_ex("db.test", nullptr, 0, 70000, 0, Lookup::Callback, &l), -1);
    // Gives a callback wrongly queued by one of the refused calls the chance to show itself.
    RunLoopFor(20);
    EXPECT_EQ(l.calls, 0);
    EXPECT_EQ(csock_loop_set_nameservers("not an address"), -1);
    EXPECT_EQ(csock_loop_set_hosts_file("/nonexistent/hosts"), -1);
    EXPECT_EQ(csock_loop_set_resolver_timeout(0, 1), -1);
    EXPECT_EQ(csock_loop_set_resolver_timeout(100, 0), -1);
}

// ---------------------------------------------------------------------------
// The connector

struct Job {
    // Callback names in the order they ran. Done looks at the last one, so connected and failed
    // count as the end of a job.
    std::vector<std::string> log;
    // The socket seen last; null again once it has closed or the attempt has failed, so Close does
    // not touch a dead one.
    csock *sock = nullptr;
    int err = -1;
    int reason = -1;
    bool failed_sock_null = false;
    int preconnects = 0;
    bool abort_in_preconnect = false;
    bool close_in_preconnect = false;
    int closed = 0;

    // Runs once for each address tried, before the connection is made. Depending on the flags it
    // ends the job from inside its own callback.
    static int preconnect(csock *s, void *u) {
        Job *j = static_cast<Job *>(u);
        j->log.push_back("preconnect");
        j->preconnects++;
        j->sock = s;
        // The job was started for another host and port, and the callback passed is null: the user
        // pointer alone must identify it.
        if (j->abort_in_preconnect)
            connector_abort("x", 1, nullptr, u);
        if (j->close_in_preconnect)
            csock_fastclose(s);
        return 0;
    }
    // Counts the closing and forgets the socket. Tests wait for the count before they let the Job
    // go.
    static int closed_cb(csock *, void *u) {
        static_cast<Job *>(u)->closed++;
        static_cast<Job *>(u)->sock = nullptr;
        return 0;
    }
    // From here on closed_cb reports the end of the socket, because csock_connection registers it
    // with the same user pointer. Its result becomes the callback's own.
    static int connected(csock *s, void *u) {
        Job *j = static_cast<Job *>(u);
        j->log.push_back("connected");
        j->sock = s;
        return csock_connection(s, nullptr, closed_cb, u);
    }
    // s is null when the lookup failed and no socket was made. Otherwise the reason is read here,
    // while the socket is at hand.
    static int failed(csock *s, connector_error err, void *u) {
        Job *j = static_cast<Job *>(u);
        j->log.push_back("failed");
        j->err = err;
        j->failed_sock_null = s == nullptr;
        j->reason = s ? csock_get_reason(s) : -1;
        j->sock = nullptr;
        return 0;
    }
    // Hands this to the connector as the user pointer, so the Job must stay in place until its
    // last callback has run.
    int Start(const char *host, uint16_t port) {
        return connector_start_ex(host, port, nullptr, 0, connected, failed, preconnect, 0, nullptr, this);
    }
    bool Done() const { return !log.empty() && (log.back() == "connected" || log.back() == "failed"); }
    // Closes a socket that is still open and runs the loop until closed_cb has been called.
    // Returning earlier could leave a callback pointing at a destroyed Job. After a failed or
    // already closed connection it does nothing.
    void Close() {
        if (sock) {
            csock_fastclose(sock);
            RunLoopUntil([&] { return closed > 0; }, 5000);
        }
    }
};

TEST_F(Resolver, ConnectorConnectsByNameFromTheNameServerAndFromTheHostsFile) {
    LoopbackListener server;
    ASSERT_TRUE(server.ok());
    // One name from each source: the name server, the hosts file and a literal. The exact log also
    // shows that the first address tried, the IPv4 one, was enough.
    for (const char *name : {"svc.test", "db.test", "127.0.0.1"}) {
        Job j;
        ASSERT_EQ(j.Start(name, server.port()), 0);
        EXPECT_TRUE(j.log.empty()) << "no callback inside the call";
        ASSERT_TRUE(RunLoopUntil([&] { return j.Done(); })) << name;
        EXPECT_EQ(j.log, (std::vector<std::string>{"preconnect", "connected"})) << name;
        int peer = -1;
        // TryAccept gives a negative number while no connection is waiting, so it is asked again
        // on each turn of the loop.
        ASSERT_TRUE(RunLoopUntil([&] { return (peer = server.TryAccept()) >= 0; }));
        // Closing the accepted end makes the job's socket close as well. The wait that follows
        // keeps j alive until closed_cb has run.
        close(peer);
        ASSERT_TRUE(RunLoopUntil([&] { return j.closed == 1; }));
    }
}

TEST_F(Resolver, ConnectorTriesTheNextAddressWhenOneRefuses) {
    LoopbackListener server(AF_INET6);  // nothing listens on 127.0.0.1 at this port
    ASSERT_TRUE(server.ok());
    Job j;
    ASSERT_EQ(j.Start("db.test", server.port()), 0);  // 127.0.0.1 first, then ::1
    ASSERT_TRUE(RunLoopUntil([&] { return j.Done(); }));
    EXPECT_EQ(j.log, (std::vector<std::string>{"preconnect", "preconnect", "connected"}));
    j.Close();
}

TEST_F(Resolver, ConnectorReportsLookupAndConnectFailures) {
    struct Case {
        const char *name;
        uint16_t port;
        connector_error err;
        // A lookup failure comes before there is a socket; a refused connection passes one, from
        // which the reason can be read.
        bool sock_null;
    } cases[] = {
        {"gone.test", 80, CONNECTOR_HOST_NOT_FOUND, true},
        {"silent.test", 80, CONNECTOR_LOOKUP_TIMEOUT, true},
        {"v4only.test", tolvnet_test::RefusingPort(), CONNECTOR_CONNECT_ERROR, false},
    };
    for (const Case &c : cases) {
        Job j;
        ASSERT_EQ(j.Start(c.name, c.port), 0);
        ASSERT_TRUE(RunLoopUntil([&] { return j.Done(); })) << c.name;
        EXPECT_EQ(j.log.back(), "failed") << c.name;
        EXPECT_EQ(j.err, c.err) << c.name;
        EXPECT_EQ(j.failed_sock_null, c.sock_null) << c.name;
        if (!c.sock_null) {
            EXPECT_EQ(j.reason, CSOCK_REASON_REFUSED);
        }
    }
    // Done after the loop, since it takes away the responder the cases above need. SetUp restores
    // it for the next test.
    ASSERT_EQ(csock_loop_set_nameservers(""), 0);
    Job no_servers;
    ASSERT_EQ(no_servers.Start("svc.test", 80), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return no_servers.Done(); }));
    EXPECT_EQ(no_servers.err, CONNECTOR_LOOKUP_ERROR);
}

TEST_F(Resolver, ConnectorAbortMidLookupStopsEveryCallback) {
    // Short enough for the 800 ms run below to go well past it.
    ASSERT_EQ(csock_loop_set_resolver_timeout(200, 1), 0);
    Job j;
    ASSERT_EQ(j.Start("silent.test", 80), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return resolver_->dns.QueriesFor("silent.test") > 0; }));
    // The first abort finds the job and the second finds none. The abort must also cut off the
    // pending lookup: j is a local variable, and a late timeout would otherwise write to it.
    EXPECT_EQ(connector_abort("silent.test", 80, Job::connected, &j), 0);
    EXPECT_EQ(connector_abort("silent.test", 80, Job::connected, &j), -1);  // gone
    RunLoopFor(800);                                                        // well past the resolver's timeout
    EXPECT_TRUE(j.log.empty());
}

TEST_F(Resolver, ConnectorAbortOrCloseInsidePreconnectEndsTheJobQuietly) {
    LoopbackListener server;
    // Both jobs run in the same loop, so ending one must not disturb the other.
    Job aborted, closed;
    aborted.abort_in_preconnect = true;
    closed.close_in_preconnect = true;
    ASSERT_EQ(aborted.Start("db.test", server.port()), 0);
    ASSERT_EQ(closed.Start("db.test", server.port()), 0);
    // db.test has two addresses. A job that lived on after its first preconnect would connect or
    // try the next address, and either would add an entry to the log during the extra run below.
    ASSERT_TRUE(RunLoopUntil([&] { return aborted.preconnects > 0 && closed.preconnects > 0; }));
    RunLoopFor(200);
    EXPECT_EQ(aborted.log, (std::vector<std::string>{"preconnect"}));
    EXPECT_EQ(closed.log, (std::vector<std::string>{"preconnect"}));
}

TEST_F(Resolver, ConnectorRefusesBadArguments) {
    Job j;
    // Each refusal is the return value alone; neither failed nor preconnect may run afterwards.
    EXPECT_EQ(j.Start(nullptr, 80), -1);
    EXPECT_EQ(j.Start("", 80), -1);
    EXPECT_EQ(j.Start("db.test", 0), -1);
    EXPECT_EQ(connector_start_ex("db.test", 80, nullptr, 0, Job::connected, Job::failed, nullptr, 1, nullptr, &j),
              -1);  // TLS without a context
    RunLoopFor(20);
    EXPECT_TRUE(j.log.empty());
}

TEST_F(Resolver, ConnectorAllocationFailureIsReportedAndLeaksNothing) {
    LoopbackListener server;
    ASSERT_TRUE(server.ok());
    tolvnet_test::AllocFailureOptions options;
    options.settle = [] {};
    // The function returns true only for a run that connected and was accepted. A refused start or
    // a reported failure gives false, which is a proper outcome when an allocation fails; hanging
    // or crashing is not.
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            Job j;
            if (j.Start("svc.test", server.port()) != 0)
                return false;
            if (!RunLoopUntil([&] { return j.Done(); }))
                return false;
            // Stays -1 unless a connection is accepted, so the close below is skipped for runs
            // that failed.
            int peer = -1;
            bool ok = j.log.back() == "connected" && RunLoopUntil([&] { return (peer = server.TryAccept()) >= 0; });
            // Both ends are closed before the run returns, so that an open connection is not taken
            // for a leak.
            j.Close();
            if (peer >= 0)
                close(peer);
            return ok;
        },
        options);
}

}  // namespace
