#include "private_resolver.h"

#include "zelcsock_loop.h"

namespace tolvnet_test {

PrivateResolver::~PrivateResolver() {
    csock_loop_set_nameservers(nullptr);
    csock_loop_set_hosts_file(nullptr);
}

::testing::AssertionResult PrivateResolver::Apply(unsigned timeout_ms, unsigned attempts) const {
    if (!dns.ok())
        return ::testing::AssertionFailure() << "the DNS responder has no socket";
    if (hosts.path().empty() || csock_loop_set_hosts_file(hosts.path().c_str()) != 0)
        return ::testing::AssertionFailure() << "the loop does not take the hosts file '" << hosts.path() << "'";
    if (csock_loop_set_nameservers(dns.server().c_str()) != 0)
        return ::testing::AssertionFailure() << "the loop does not take the name server " << dns.server();
    if (csock_loop_set_resolver_timeout(timeout_ms, attempts) != 0)
        return ::testing::AssertionFailure()
               << "the loop does not take the resolver timeout " << timeout_ms << " ms x " << attempts;
    return ::testing::AssertionSuccess();
}

}  // namespace tolvnet_test
