// Name lookups for internationalised host names: the name is converted to
// its ASCII (IDNA) form with ConvertStringFromUTF8ToIDNA_WithAlloc, then
// handed to the platform resolver (zelcsock.h) with the other arguments
// unchanged.
#ifndef DOVOVI_IDN_DNS_H
#define DOVOVI_IDN_DNS_H

#include <stdint.h>

#include "dovovi_export.h"
#include "zelcsock.h"

// As dns_gethostbyname, dns_gethostbyname4 and dns_gethostbyname6: 0 when
// the lookup was started (cb follows from the loop), the resolver's -1, or
// -1 without any lookup when the name cannot be converted (invalid UTF-8, a
// refused label, no memory).  The converted name is released before the
// call returns; cb receives the addresses as the resolver reports them.
DOVOVI_EXPORT int idn_dns_gethostbyname(const char *name, dns_result_cb cb, void *user);
DOVOVI_EXPORT int idn_dns_gethostbyname4(const char *name, dns_result_cb cb, void *user);
DOVOVI_EXPORT int idn_dns_gethostbyname6(const char *name, dns_result_cb cb, void *user);

// As dns_gethostbyname_ex (name server, family, port and time limit passed
// on unchanged), after the same conversion.
DOVOVI_EXPORT int idn_dns_gethostbyname_ex(const char *name, const csock_sockaddr *nameserver, uint32_t family,
                                           uint32_t port, uint32_t timeout_ms, dns_result_cb cb, void *user);

#endif
