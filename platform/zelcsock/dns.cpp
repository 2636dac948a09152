// Name lookups: address literals, the hosts table, "localhost", then A and
// AAAA queries through libevent's resolver.
//
// A query record lives until its result was delivered (or it was cancelled)
// and every resolver request it made has called back: a cancelled resolver
// request still calls back once, with DNS_ERR_CANCEL.  The result always
// reaches the caller from the query's own deferred event, so no callback
// runs inside the call that started the lookup.
#include "zelcsock_internal.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <string.h>
#include <strings.h>

using namespace zelcsock;

namespace {

constexpr unsigned kMaxPerFamily = 16;
constexpr int kPending = -1;

}  // namespace

namespace zelcsock {

struct DnsQuery {
    DnsQuery *prev, *next;  // queries whose result is not delivered yet
    int refs;               // 1 until delivered or cancelled, +1 per request
    bool delivered;         // the result went out, or the query was cancelled
    bool ready;             // the result is known; the deferred event delivers it
    char name[256];
    int family;  // 0, AF_INET or AF_INET6
    uint16_t port;
    dns_result_cb cb;
    void *user;
    evdns_base *dns;      // the resolver asked
    evdns_base *own_dns;  // a resolver of its own for a caller's name server
    evdns_request *req4, *req6;
    int status4, status6;  // resolver result per family, kPending while asked
    csock_sockaddr addrs[2 * kMaxPerFamily];
    unsigned n4, n6;
    csock_sockaddr a6[kMaxPerFamily];
    int status;  // the result delivered
    event *deferred;
    event *timer;
};

}  // namespace zelcsock

namespace {

DnsQuery *g_pending = nullptr;

void link(DnsQuery *q) {
    q->next = g_pending;
    if (g_pending)
        g_pending->prev = q;
    g_pending = q;
}

void unlink(DnsQuery *q) {
    if (q->prev)
        q->prev->next = q->next;
    else if (g_pending == q)
        g_pending = q->next;
    if (q->next)
        q->next->prev = q->prev;
    q->prev = q->next = nullptr;
}

void free_base_later(evutil_socket_t, short, void *arg) { evdns_base_free(static_cast<evdns_base *>(arg), 0); }

void unref(DnsQuery *q) {
    if (--q->refs > 0)
        return;
    if (q->deferred)
        event_free(q->deferred);
    if (q->timer)
        event_free(q->timer);
    if (q->own_dns) {
        // Possibly inside one of that resolver's callbacks: free it from the loop.
        struct timeval now = {0, 0};
        if (event_base_once(loop_base(), -1, EV_TIMEOUT, free_base_later, q->own_dns, &now) != 0)
            evdns_base_free(q->own_dns, 0);
    }
    ZC_FREE(q);
}

void cancel_requests(DnsQuery *q) {
    // Their callbacks still come, with DNS_ERR_CANCEL, and drop their refs.
    if (q->status4 == kPending && q->req4)
        evdns_cancel_request(q->dns, q->req4);
    if (q->status6 == kPending && q->req6)
        evdns_cancel_request(q->dns, q->req6);
}

void finish(DnsQuery *q, int status) {
    if (q->delivered || q->ready)
        return;
    q->ready = true;
    q->status = status;
    if (q->timer)
        evtimer_del(q->timer);
    cancel_requests(q);
    event_active(q->deferred, EV_TIMEOUT, 1);
}

void deliver_cb(evutil_socket_t, short, void *arg) {
    DnsQuery *q = static_cast<DnsQuery *>(arg);
    if (q->delivered)
        return;
    q->delivered = true;
    unlink(q);
    unsigned count = q->status == 0 ? q->n4 + q->n6 : 0;
    // IPv4 first, then IPv6.
    if (count > 0)
        memcpy(q->addrs + q->n4, q->a6, q->n6 * sizeof(csock_sockaddr));
    q->cb(q->status, count > 0 ? q->addrs : nullptr, count, q->user);
    unref(q);
}

bool has(const csock_sockaddr *list, unsigned n, const csock_sockaddr &a) {
    for (unsigned i = 0; i < n; i++)
        if (memcmp(&list[i], &a, sizeof a) == 0)
            return true;
    return false;
}

void add_address(DnsQuery *q, const csock_sockaddr &a) {
    csock_sockaddr copy = a;
    if (copy.u.sa.sa_family == AF_INET) {
        copy.u.in4.sin_port = htons(q->port);
        if (q->n4 < kMaxPerFamily && !has(q->addrs, q->n4, copy))
            q->addrs[q->n4++] = copy;
    } else if (copy.u.sa.sa_family == AF_INET6) {
        copy.u.in6.sin6_port = htons(q->port);
        if (q->n6 < kMaxPerFamily && !has(q->a6, q->n6, copy))
            q->a6[q->n6++] = copy;
    }
}

// The result once every resolver request has answered.
int combined_status(DnsQuery *q) {
    if (q->n4 + q->n6 > 0)
        return 0;
    int statuses[2] = {q->status4, q->status6};
    bool any_notexist = false, all_empty = true, any_timeout = false;
    for (int st : statuses) {
        if (st == kPending - 1)
            continue;  // family not asked
        any_notexist |= st == DNS_ERR_NOTEXIST;
        any_timeout |= st == DNS_ERR_TIMEOUT;
        all_empty &= st == DNS_ERR_NONE || st == DNS_ERR_NODATA;
    }
    if (any_notexist || all_empty)
        return 2;
    if (any_timeout)
        return 3;
    return 4;
}

void resolved(DnsQuery *q, bool v6, int result, char type, int count, void *addresses) {
    if (v6) {
        q->status6 = result;
        q->req6 = nullptr;
    } else {
        q->status4 = result;
        q->req4 = nullptr;
    }
    if (!q->delivered && !q->ready && result == DNS_ERR_NONE) {
        for (int i = 0; i < count; i++) {
            csock_sockaddr a;
            if (type == DNS_IPv4_A && !v6) {
                uint32_t addr4;
                memcpy(&addr4, static_cast<char *>(addresses) + 4 * i, 4);
                csock_sockaddr_set_ipv4(&a, ntohl(addr4), 0);
                add_address(q, a);
            } else if (type == DNS_IPv6_AAAA && v6) {
                csock_sockaddr_set_ipv6(&a, static_cast<uint8_t *>(addresses) + 16 * i, 0);
                add_address(q, a);
            }
        }
    }
    if (q->status4 != kPending && q->status6 != kPending)
        finish(q, combined_status(q));
    unref(q);
}

void resolved4(int result, char type, int count, int, void *addresses, void *arg) {
    resolved(static_cast<DnsQuery *>(arg), false, result, type, count, addresses);
}

void resolved6(int result, char type, int count, int, void *addresses, void *arg) {
    resolved(static_cast<DnsQuery *>(arg), true, result, type, count, addresses);
}

void timer_cb(evutil_socket_t, short, void *arg) { finish(static_cast<DnsQuery *>(arg), 3); }

bool valid_name(const char *name) {
    if (!name)
        return false;
    size_t n = strlen(name);
    if (n == 0 || n > 254 || (n == 254 && name[253] != '.'))
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)name[i] <= 0x20 || (unsigned char)name[i] >= 0x7F)
            return false;
    return true;
}

bool is_localhost(const char *name) {
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.')
        n--;
    if (n == 9 && strncasecmp(name, "localhost", 9) == 0)
        return true;
    return n > 10 && strncasecmp(name + n - 10, ".localhost", 10) == 0;
}

// Address literals, the hosts table and localhost; true when answered.
bool answer_locally(DnsQuery *q) {
    char literal[256];
    const char *text = q->name;
    size_t n = strlen(text);
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        memcpy(literal, text + 1, n - 2);
        literal[n - 2] = '\0';
        text = literal;
    }
    struct in_addr a4;
    uint8_t a6[16];
    csock_sockaddr a;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        if (q->family != AF_INET6) {
            csock_sockaddr_set_ipv4(&a, ntohl(a4.s_addr), 0);
            add_address(q, a);
        }
        finish(q, q->n4 ? 0 : 2);
        return true;
    }
    if (inet_pton(AF_INET6, text, a6) == 1) {
        if (q->family != AF_INET) {
            csock_sockaddr_set_ipv6(&a, a6, 0);
            add_address(q, a);
        }
        finish(q, q->n6 ? 0 : 2);
        return true;
    }
    csock_sockaddr found[2 * kMaxPerFamily];
    unsigned count = hosts_lookup(q->name, q->family, found, 2 * kMaxPerFamily);
    if (count > 0) {
        for (unsigned i = 0; i < count; i++)
            add_address(q, found[i]);
        finish(q, 0);
        return true;
    }
    if (is_localhost(q->name)) {
        if (q->family != AF_INET6) {
            csock_sockaddr_set_ipv4(&a, INADDR_LOOPBACK, 0);
            add_address(q, a);
        }
        if (q->family != AF_INET) {
            static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            csock_sockaddr_set_ipv6(&a, loop6, 0);
            add_address(q, a);
        }
        finish(q, 0);
        return true;
    }
    return false;
}

evdns_base *own_resolver(const csock_sockaddr *ns) {
    csock_sockaddr server = *ns;
    if (server.u.sa.sa_family == AF_INET && server.u.in4.sin_port == 0)
        server.u.in4.sin_port = htons(53);
    else if (server.u.sa.sa_family == AF_INET6 && server.u.in6.sin6_port == 0)
        server.u.in6.sin6_port = htons(53);
    else if (server.u.sa.sa_family != AF_INET && server.u.sa.sa_family != AF_INET6)
        return nullptr;
    evdns_base *dns = evdns_base_new(loop_base(), EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    if (!dns)
        return nullptr;
    socklen_t len = server.u.sa.sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    if (evdns_base_nameserver_sockaddr_add(dns, &server.u.sa, len, 0) != 0) {
        evdns_base_free(dns, 0);
        return nullptr;
    }
    unsigned timeout_ms, attempts;
    resolver_timeouts(&timeout_ms, &attempts);
    char value[32];
    snprintf(value, sizeof value, "%u.%03u", timeout_ms / 1000, timeout_ms % 1000);
    evdns_base_set_option(dns, "timeout:", value);
    snprintf(value, sizeof value, "%u", attempts);
    evdns_base_set_option(dns, "attempts:", value);
    return dns;
}

}  // namespace

namespace zelcsock {

DnsQuery *dns_start(const char *name, int family, uint16_t port, uint32_t timeout_ms, const csock_sockaddr *nameserver,
                    dns_result_cb cb, void *user) {
    if (!valid_name(name) || !cb || (family != 0 && family != AF_INET && family != AF_INET6))
        return nullptr;
    event_base *base = loop_base();
    if (!base)
        return nullptr;
    DnsQuery *q = static_cast<DnsQuery *>(ZC_CALLOC(1, sizeof(DnsQuery)));
    if (!q)
        return nullptr;
    q->refs = 1;
    snprintf(q->name, sizeof q->name, "%s", name);
    q->family = family;
    q->port = port;
    q->cb = cb;
    q->user = user;
    q->status4 = q->status6 = kPending - 1;  // not asked
    q->deferred = event_new(base, -1, 0, deliver_cb, q);
    if (!q->deferred) {
        unref(q);
        return nullptr;
    }
    link(q);
    if (answer_locally(q))
        return q;

    if (nameserver) {
        q->own_dns = own_resolver(nameserver);
        q->dns = q->own_dns;
    } else {
        q->dns = loop_dns(true);
    }
    if (!q->dns) {
        unlink(q);
        unref(q);
        return nullptr;
    }
    if (timeout_ms > 0) {
        q->timer = evtimer_new(base, timer_cb, q);
        if (!q->timer) {
            unlink(q);
            unref(q);
            return nullptr;
        }
        struct timeval tv = {(time_t)(timeout_ms / 1000), (suseconds_t)(timeout_ms % 1000) * 1000};
        evtimer_add(q->timer, &tv);
    }
    if (evdns_base_count_nameservers(q->dns) == 0) {
        finish(q, 4);  // no name server: nothing to ask
        return q;
    }
    if (family != AF_INET6) {
        q->status4 = kPending;
        q->refs++;
        q->req4 = evdns_base_resolve_ipv4(q->dns, q->name, 0, resolved4, q);
        if (!q->req4 && q->status4 == kPending) {
            q->status4 = DNS_ERR_UNKNOWN;
            q->refs--;
        }
    }
    if (family != AF_INET) {
        q->status6 = kPending;
        q->refs++;
        q->req6 = evdns_base_resolve_ipv6(q->dns, q->name, 0, resolved6, q);
        if (!q->req6 && q->status6 == kPending) {
            q->status6 = DNS_ERR_UNKNOWN;
            q->refs--;
        }
    }
    if (q->status4 != kPending && q->status6 != kPending)
        finish(q, combined_status(q));
    return q;
}

void dns_cancel(DnsQuery *q) {
    if (!q || q->delivered)
        return;
    q->delivered = true;
    unlink(q);
    if (q->timer)
        evtimer_del(q->timer);
    cancel_requests(q);
    unref(q);
}

void dns_fail_all_pending() {
    for (DnsQuery *q = g_pending; q; q = q->next)
        if (!q->own_dns)
            finish(q, 4);
}

}  // namespace zelcsock

namespace {

int start_public(const char *name, const csock_sockaddr *ns, int family, uint32_t port, uint32_t timeout_ms,
                 dns_result_cb cb, void *user) {
    if (port > 65535)
        return -1;
    return dns_start(name, family, (uint16_t)port, timeout_ms, ns, cb, user) ? 0 : -1;
}

}  // namespace

extern "C" {

int dns_gethostbyname(const char *name, dns_result_cb cb, void *user) {
    return start_public(name, nullptr, 0, 0, 0, cb, user);
}

int dns_gethostbyname4(const char *name, dns_result_cb cb, void *user) {
    return start_public(name, nullptr, AF_INET, 0, 0, cb, user);
}

int dns_gethostbyname6(const char *name, dns_result_cb cb, void *user) {
    return start_public(name, nullptr, AF_INET6, 0, 0, cb, user);
}

int dns_gethostbyname_ex(const char *name, const csock_sockaddr *nameserver, uint32_t family, uint32_t port,
                         uint32_t timeout_ms, dns_result_cb cb, void *user) {
    int fam = family == 0 ? 0 : family == 4 ? AF_INET : family == 6 ? AF_INET6 : -1;
    if (fam < 0)
        return -1;
    return start_public(name, nameserver, fam, port, timeout_ms, cb, user);
}

}  // extern "C"
