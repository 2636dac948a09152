#include "lookup_result.h"

#include <arpa/inet.h>

#include "loop_wait.h"

namespace tolvnet_test {

std::string AddressText(const csock_sockaddr &a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.u.sa.sa_family == AF_INET) {
        inet_ntop(AF_INET, &a.u.in4.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a.u.in4.sin_port));
    }
    inet_ntop(AF_INET6, &a.u.in6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.u.in6.sin6_port));
}

void LookupResult::Callback(int status, const csock_sockaddr *addrs, unsigned count, void *user) {
    LookupResult *l = static_cast<LookupResult *>(user);
    l->calls++;
    l->status = status;
    for (unsigned i = 0; i < count; i++)
        l->addrs.push_back(AddressText(addrs[i]));
}

bool LookupResult::Wait() {
    return RunLoopUntil([&] { return calls > 0; });
}

}  // namespace tolvnet_test
