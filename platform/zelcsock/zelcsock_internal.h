// Private declarations shared by the source files of libzelcsock.so.
#ifndef ZELCSOCK_INTERNAL_H
#define ZELCSOCK_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zelcsock.h"
#include "zelslab.h"

struct event_base;
struct evdns_base;
typedef struct ssl_st SSL;

namespace zelcsock {

// The loop's event base, made on first use; NULL when libevent fails.
event_base *loop_base();
// The resolver of the loop; NULL when it cannot be made.  When no test
// configuration was given, the system's resolver files are read on the first
// call that passes load_system = true.
evdns_base *loop_dns(bool load_system);
// Addresses of name in the configured hosts table (port 0), family 0 for
// both families.  Returns how many were written (at most max).
unsigned hosts_lookup(const char *name, int family, csock_sockaddr *out, unsigned max);
// Per-query timeout (ms) and attempts the resolver is configured with.
void resolver_timeouts(unsigned *timeout_ms, unsigned *attempts);

// Fails every lookup under way with status 4 (the name servers changed).
void dns_fail_all_pending();

// Name lookups for the connector: cb runs from the loop, never inside
// dns_start(); after dns_cancel() it does not run at all.
struct DnsQuery;
DnsQuery *dns_start(const char *name, int family, uint16_t port, uint32_t timeout_ms, const csock_sockaddr *nameserver,
                    dns_result_cb cb, void *user);
void dns_cancel(DnsQuery *q);

// TLS pieces the sockets use (tls.cpp).
struct TlsSettings {
    bool verify_chain;
    bool verify_host;
    unsigned handshake_ms;
};
// A new TLS session for a connection to host (NULL: by address) at remote
// and the context's settings, offering the session the context keeps for
// that peer; NULL on failure.
SSL *tls_new_session(zelssl_ctx *ctx, const char *host, const csock_sockaddr *remote, TlsSettings *settings);
// After a handshake that succeeded: 0, or for a resumed session whose
// verification result or peer certificate does not hold for the
// connection's host, the close reason (101 or 102).
int tls_resumed_check(SSL *ssl, const TlsSettings &settings);
// Why the input of a TLS connection ended (SSL_ERROR_ZERO_RETURN): 10 after
// the peer's close_notify, 18 when the TCP stream ended without it.
int tls_end_reason(SSL *ssl);
// Drops the session the context keeps for the connection's peer (the
// connection ended in a TLS failure).
void tls_forget_session(SSL *ssl);
// The close reason (100-102) of a handshake that failed.
int tls_failure_reason(SSL *ssl, const TlsSettings &settings);

// Sockets made for a connector job (socket.cpp, connector.cpp).
struct ConnectorJob;
// Starts a connection as csock_connect()/csock_connect_ssl() do, with the
// job told of the outcome instead of the connected and failed callbacks.
// NULL when no socket could be made.
csock *sock_start(const csock_sockaddr *remote, const csock_sockaddr *local, zelssl_ctx *ctx, const char *host,
                  csock_cb connected, csock_cb failed, csock_cb preconnect, void *user, ConnectorJob *job);
// Closes a socket that never had csock_connection(), with no callback.
void sock_discard(csock *sock);
// An accepted connection's descriptor (non-blocking) as an open socket that
// reads as soon as the owner registers it; NULL when no record could be made
// (the descriptor is then still the caller's).
csock *sock_adopt(int fd, int family);
// The owner's callback for a socket handed to it returned rc: -1 without
// csock_connection() gets the socket closed, with no callback.
void sock_owner_answered(csock *sock, int rc);
// Forgets the job (the job is over).
void sock_clear_job(csock *sock);
// The socket's close reason.
int sock_reason(csock *sock);
// Releases what the sockets keep for the loop (csock_loop_shutdown).
void sock_loop_shutdown();
// Asks the loop to run the due work (sockets' callbacks, then timers of
// interval 0) once the callback running now has returned, or at the next
// run of the loop; false when the loop's event for it cannot be made.
bool sock_wake_due();
// Runs the first timer of interval 0 that waits; false when none waits
// (the due work calls it once the sockets have nothing left).
bool timer_run_immediate();
// Whether a timer of interval 0 waits.
bool timer_immediate_waiting();
// Forgets the timers of interval 0 that wait (csock_loop_shutdown).
void timer_loop_shutdown();
// The socket's TLS session once its handshake is done, else NULL.
SSL *sock_ssl(csock *sock);
// Hooks the sockets call (from the loop) for a socket of a job.
// (connected returns what the owner's connected callback returned)
int connector_socket_connected(ConnectorJob *job, csock *sock);
void connector_socket_failed(ConnectorJob *job, csock *sock);
void connector_socket_closed_by_owner(ConnectorJob *job, csock *sock);

// Which source file made a slab block (the allocator's bookkeeping).
#define ZC_MALLOC(size) slab_dmalloc((size), __FILE__, __LINE__)
#define ZC_CALLOC(n, size) slab_dcalloc((n), (size), __FILE__, __LINE__)
#define ZC_STRDUP(s) slab_dstrdup((s), __FILE__, __LINE__)
#define ZC_FREE(p) slab_cbcontext_free((p), __FILE__, __LINE__)

}  // namespace zelcsock

#endif
