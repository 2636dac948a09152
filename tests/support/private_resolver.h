// The loop's name lookups through a hosts file and a DNS responder of the
// test's own, so that no query reaches the machine's name server; the loop
// is reset to no hosts file and no name servers when the object goes.
//
//   static tolvnet_test::PrivateResolver *resolver_;   // in the fixture
//   resolver_ = new tolvnet_test::PrivateResolver({"127.0.0.1 db.test"});
//   resolver_->dns.AddAddress("svc.test", "127.0.0.1");
//   ASSERT_TRUE(resolver_->Apply());   // in SetUp (or once for the suite)
//   ... resolver_->dns.QueriesFor("svc.test") ...
//   delete resolver_;                  // in TearDownTestSuite
#ifndef TOLVNET_TEST_PRIVATE_RESOLVER_H
#define TOLVNET_TEST_PRIVATE_RESOLVER_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_responder.h"

namespace tolvnet_test {

class PrivateResolver {
  public:
    // hosts_lines: the lines of the hosts file.
    explicit PrivateResolver(const std::vector<std::string> &hosts_lines) : hosts(hosts_lines) {}
    ~PrivateResolver();
    PrivateResolver(const PrivateResolver &) = delete;
    PrivateResolver &operator=(const PrivateResolver &) = delete;

    // Sets the hosts file and the responder on the loop, and a resolver
    // timeout of timeout_ms per query with attempts sends; a failure names
    // the setting the loop refused.
    ::testing::AssertionResult Apply(unsigned timeout_ms = 300, unsigned attempts = 1) const;

    DnsResponder dns;
    HostsFile hosts;
};

}  // namespace tolvnet_test

#endif
