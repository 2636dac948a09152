// Name lookups after the IDNA conversion of the name.
#include "idn_dns.h"

#include "charencoding.h"
#include "dovovi_alloc.h"

// A NULL name is the resolver's to refuse, as it refuses it without us.
static char *to_ascii(const char *name) { return name ? ConvertStringFromUTF8ToIDNA_WithAlloc(name) : nullptr; }

int idn_dns_gethostbyname(const char *name, dns_result_cb cb, void *user) {
    dovovi::SlabGuard<char> ascii(to_ascii(name));
    return ascii.get() ? dns_gethostbyname(ascii.get(), cb, user) : -1;
}

int idn_dns_gethostbyname4(const char *name, dns_result_cb cb, void *user) {
    dovovi::SlabGuard<char> ascii(to_ascii(name));
    return ascii.get() ? dns_gethostbyname4(ascii.get(), cb, user) : -1;
}

int idn_dns_gethostbyname6(const char *name, dns_result_cb cb, void *user) {
    dovovi::SlabGuard<char> ascii(to_ascii(name));
    return ascii.get() ? dns_gethostbyname6(ascii.get(), cb, user) : -1;
}

int idn_dns_gethostbyname_ex(const char *name, const csock_sockaddr *nameserver, uint32_t family, uint32_t port,
                             uint32_t timeout_ms, dns_result_cb cb, void *user) {
    dovovi::SlabGuard<char> ascii(to_ascii(name));
    return ascii.get() ? dns_gethostbyname_ex(ascii.get(), nameserver, family, port, timeout_ms, cb, user) : -1;
}
