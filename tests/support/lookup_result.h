// What one name lookup of the platform resolver reported, for resolver
// tests:
//
//   tolvnet_test::LookupResult l;
//   ASSERT_EQ(dns_gethostbyname("db.test", tolvnet_test::LookupResult::Callback, &l), 0);
//   ASSERT_TRUE(l.Wait());
//   EXPECT_EQ(l.addrs, (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
#ifndef TOLVNET_TEST_LOOKUP_RESULT_H
#define TOLVNET_TEST_LOOKUP_RESULT_H

#include <string>
#include <vector>

#include "zelcsock.h"

namespace tolvnet_test {

// An address with its port as text: "127.0.0.1:80", "[::1]:443".
std::string AddressText(const csock_sockaddr &a);

struct LookupResult {
    int calls = 0;                   // how often the callback ran
    int status = -1;                 // the status it was last given
    std::vector<std::string> addrs;  // every address it was given, as AddressText

    // The dns_result_cb; user is the LookupResult.
    static void Callback(int status, const csock_sockaddr *addrs, unsigned count, void *user);
    // Runs the loop until the callback has run (false when it does not come).
    bool Wait();
};

}  // namespace tolvnet_test

#endif
