// Name lookups of internationalised names: the resolver is asked for the
// ASCII form, through the test's own hosts file and a DNS responder on
// loopback (no query goes to the machine's name server).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idn_dns.h"
#include "lookup_result.h"
#include "loop_wait.h"
#include "private_resolver.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"
#include "zelslab_control.h"

using tolvnet_test::PrivateResolver;
using tolvnet_test::RunLoopFor;
using tolvnet_test::RunLoopUntil;

namespace {

using Lookup = tolvnet_test::LookupResult;

// Checks that names written in UTF-8 reach the resolver in their xn-- form. The suite shares one
// PrivateResolver: its host lines answer for some names and its DNS responder for another, whose
// query counters show whether a question went out. A test starts a lookup with a LookupResult as
// the callback's argument, waits on the loop until the callback has come, then compares status and
// addresses. Refused names are checked the other way round: the counters and the number of live
// blocks must stand still.
class IdnLookup : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        resolver_ =
            new PrivateResolver({"127.0.0.1 xn--bcher-kva.test", "::1 xn--bcher-kva.test", "127.0.0.1 plain.test"});
        resolver_->dns.AddAddress("xn--e1afmkfd.test", "127.0.0.1");
        resolver_->dns.AddAddress("xn--e1afmkfd.test", "::1");
    }
    static void TearDownTestSuite() {
        delete resolver_;
        resolver_ = nullptr;
    }
    // Applied before each test, not once for the suite, because a test may replace the loop's name
    // servers. If it fails, the fatal assertion keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(resolver_->Apply(300, 1)); }
    static PrivateResolver *resolver_;
};

PrivateResolver *IdnLookup::resolver_ = nullptr;

// The capital letters matter: the hosts line is in lower case, so the conversion has to fold case
// before encoding. The literal is split because the C of CHER is a hex digit and would be read as
// part of the \x9C escape.
const char kBuecher[] = "B\xC3\x9C"
                        "CHER.test";                                                        // in the hosts file
// The last three bytes before "test" are U+3002, the ideographic full stop. It has to count as a
// label separator, since the responder knows the name with an ordinary dot.
const char kPrimer[] = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80\xE3\x80\x82test";  // at the responder

}  // namespace

TEST_F(IdnLookup, HostsFileAnswersForTheAsciiForm) {
    struct Case {
        int (*fn)(const char *, dns_result_cb, void *);
        std::vector<std::string> want;
    } cases[] = {
        {idn_dns_gethostbyname, {"127.0.0.1:0", "[::1]:0"}},
        {idn_dns_gethostbyname4, {"127.0.0.1:0"}},
        {idn_dns_gethostbyname6, {"[::1]:0"}},
    };
    for (const Case &c : cases) {
        Lookup l;
        // Starting must succeed before waiting makes sense, as a refused lookup brings no
        // callback. The name is the same in each row, so the differing addresses come from the
        // function alone.
        ASSERT_EQ(c.fn(kBuecher, Lookup::Callback, &l), 0);
        ASSERT_TRUE(l.Wait());
        EXPECT_EQ(l.status, 0);
        EXPECT_EQ(l.addrs, c.want);
    }
}

TEST_F(IdnLookup, NameServerIsAskedForTheAsciiForm) {
    // The responder outlives single tests and its counter keeps growing, so the test compares with
    // the value before the lookup instead of a fixed number.
    int before = resolver_->dns.QueriesFor("xn--e1afmkfd.test");
    Lookup l;
    ASSERT_EQ(idn_dns_gethostbyname(kPrimer, Lookup::Callback, &l), 0);
    ASSERT_TRUE(l.Wait());
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.addrs, (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
    EXPECT_GT(resolver_->dns.QueriesFor("xn--e1afmkfd.test"), before);

    // The extended form passes family, port and time limit on.
    Lookup ex;
    // Of the two addresses known for the name, family 6 leaves just ::1, and the port comes back
    // in the result: [::1]:7547.
    ASSERT_EQ(idn_dns_gethostbyname_ex(kPrimer, nullptr, 6, 7547, 10000, Lookup::Callback, &ex), 0);
    ASSERT_TRUE(ex.Wait());
    EXPECT_EQ(ex.status, 0);
    EXPECT_EQ(ex.addrs, (std::vector<std::string>{"[::1]:7547"}));

    // With a name server of its own.
    csock_sockaddr server;
    csock_sockaddr_set_ipv4(&server, 0x7F000001u, resolver_->dns.port());
    // The loop's own name server setting is dropped first, so that the answer has to come through
    // the server passed in the call.
    ASSERT_EQ(csock_loop_set_nameservers(nullptr), 0);
    Lookup own;
    ASSERT_EQ(idn_dns_gethostbyname_ex(kPrimer, &server, 4, 80, 0, Lookup::Callback, &own), 0);
    ASSERT_TRUE(own.Wait());
    EXPECT_EQ(own.status, 0);
    EXPECT_EQ(own.addrs, (std::vector<std::string>{"127.0.0.1:80"}));
}

TEST_F(IdnLookup, AsciiNamesGoToTheResolverAsTheyAre) {
    Lookup l;
    ASSERT_EQ(idn_dns_gethostbyname4("plain.test", Lookup::Callback, &l), 0);
    ASSERT_TRUE(l.Wait());
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.addrs, (std::vector<std::string>{"127.0.0.1:0"}));
}

// A name that cannot be converted gives -1 at once: no lookup, no
// callback, no query, nothing leaked.
TEST_F(IdnLookup, RefusedNamesStartNoLookup) {
    // One name for each kind of refusal: a label starting with a hyphen, a byte that cannot occur
    // in UTF-8, hyphens in third and fourth place, and C0 AE, an overlong encoding of the dot.
    const char *refused[] = {"-b\xC3\xBC"
                             "cher.test",
                             "b\xC3\xBC\xFF.test", "ab--\xC3\xBC.test",
                             "b\xC3\xBC"
                             "cher\xC0\xAE"
                             "test"};
    int queries = resolver_->dns.queries();
    size_t live = slab_live_blocks();
    for (const char *name : refused) {
        Lookup l;
        EXPECT_EQ(idn_dns_gethostbyname(name, Lookup::Callback, &l), -1) << name;
        EXPECT_EQ(idn_dns_gethostbyname4(name, Lookup::Callback, &l), -1) << name;
        EXPECT_EQ(idn_dns_gethostbyname6(name, Lookup::Callback, &l), -1) << name;
        EXPECT_EQ(idn_dns_gethostbyname_ex(name, nullptr, 0, 0, 0, Lookup::Callback, &l), -1) << name;
        // The loop runs for a while so that a callback delivered late would still be counted.
        RunLoopFor(50);
        EXPECT_EQ(l.calls, 0) << name;
    }
    EXPECT_EQ(idn_dns_gethostbyname(nullptr, Lookup::Callback, nullptr), -1);
    EXPECT_EQ(resolver_->dns.queries(), queries);
    EXPECT_EQ(slab_live_blocks(), live);

    // So does a conversion that runs out of memory.
    Lookup l;
    // Makes the next slab allocation fail; the 0 afterwards switches this off again, so that
    // running the loop is not affected.
    slab_fail_nth(1);
    EXPECT_EQ(idn_dns_gethostbyname(kBuecher, Lookup::Callback, &l), -1);
    slab_fail_nth(0);
    RunLoopFor(50);
    EXPECT_EQ(l.calls, 0);
    EXPECT_EQ(slab_live_blocks(), live);
}
