/*
 * zelcsock_loop.h - the event loop of libzelcsock.so as the daemon drives it,
 * the resolver configuration, and a few controls for daemons and tests.
 *
 * Every socket, connector, timer and name-lookup callback of zelcsock.h runs
 * from this loop, on the thread that runs it, one at a time.  The loop is
 * made on first use by any operation that needs it; csock_loop_init() only
 * makes that moment explicit.  A process has one loop.  Making it sets
 * SIGPIPE to be ignored when the signal still has its default action, so
 * that a write to a connection the peer closed fails instead of ending the
 * process.
 *
 * Resolver.  Without a configuration of its own the resolver reads the
 * system's /etc/resolv.conf and /etc/hosts when the first lookup is made.
 * Once csock_loop_set_hosts_file() or csock_loop_set_nameservers() has been
 * called, the system's files are never read: only the configured hosts file
 * and name servers are used (none configured: lookups that miss the hosts
 * file fail with status 4 at once, and no query leaves the process).
 * Lookup order: address literals, then the hosts file, then the name
 * "localhost" (and names ending in ".localhost"), which is answered with
 * the loopback addresses, then the name servers (A and AAAA queries).
 */
#ifndef ZELCSOCK_LOOP_H
#define ZELCSOCK_LOOP_H

#include <stddef.h>
#include <stdint.h>

#include "zelcsock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* The loop                                                                 */

/* Makes the loop (and its resolver) if there is none yet.  0 on success,
 * -1 when libevent could not make it. */
int csock_loop_init(void);

/*
 * Runs the loop until csock_loop_stop() is called from a callback (or from
 * a signal handler), or until nothing at all is left to wait for.  Returns
 * 0 after a stop or when nothing is left, -1 on failure.  Must not be
 * called from inside a callback.
 */
int csock_loop_run(void);

/*
 * Waits at most timeout_ms milliseconds for events, runs the callbacks of
 * those that are ready (a callback made ready by another one in this pass
 * may run too), and returns.  0 on success, -1 on failure.  Must not be
 * called from inside a callback.
 */
int csock_loop_run_once(unsigned int timeout_ms);

/* Makes csock_loop_run() return once the callback that is running returns. */
void csock_loop_stop(void);

/*
 * Releases the loop and its resolver.  Every socket, listener, connector
 * job, timer and lookup must be over first; what is still pending is dropped without
 * callbacks.  A later operation makes a new loop.
 */
void csock_loop_shutdown(void);

/* ------------------------------------------------------------------------ */
/* Resolver configuration                                                   */

/*
 * Uses the hosts file at path (lines "address name [aliases...]", '#'
 * starts a comment) instead of the system's, replacing any earlier hosts
 * file.  The file is read now.  NULL clears the hosts table.  0 on success,
 * -1 when the file cannot be read (the table is then empty).
 */
int csock_loop_set_hosts_file(const char *path);

/*
 * Uses the listed name servers instead of the system's: a comma-separated
 * list of "address" or "address:port" for IPv4, and "address" or
 * "[address]:port" for IPv6 (port 53 when none is given).  An empty string
 * or NULL leaves no name servers.  Lookups already under way are failed.
 * 0 on success, -1 when an entry cannot be parsed (no name servers are then
 * configured).
 */
int csock_loop_set_nameservers(const char *servers);

/*
 * How long one query waits for an answer (milliseconds, at least 10) and
 * how many times it is sent before the lookup times out (status 3), for
 * every lookup without a time limit of its own.  The defaults are 5000 ms
 * and 3 attempts.  0 on success, -1 on bad values.
 */
int csock_loop_set_resolver_timeout(unsigned int timeout_ms, unsigned int attempts);

/* ------------------------------------------------------------------------ */
/* Wire trace of the debug channels                                         */

/*
 * Sends the trace of every debug channel (debug_gethandle() in zelcsock.h)
 * to the file descriptor fd, which the daemon keeps open; -1 (the default)
 * turns the trace off.  What a channel writes is its owner's choice; the
 * HTTP client (through its SetDataDebugHandle) writes one line per request
 * and response header line ("> " sent, "< " received), with the values of
 * Authorization, Proxy-Authorization, Cookie and Set-Cookie replaced by
 * "[masked]", and bodies as their sizes, or in full with CSOCK_TRACE_BODIES.
 * 0 on success, -1 for fd below -1 or unknown flags (nothing changes).
 */
/* Bodies in full instead of their sizes.  They show whatever they hold
 * (a SOAP body may carry passwords): for tests and trusted consoles only. */
#define CSOCK_TRACE_BODIES 0x1u
int csock_loop_set_trace(int fd, unsigned int flags);

/* ------------------------------------------------------------------------ */
/* Socket inspection                                                        */

/* The socket's file descriptor, -1 when it has none (closed). */
int csock_get_fd(csock *sock);
/* The values last given to csock_set_tcclass() and csock_set_netmark()
 * (0 when never set).  They are applied to the file descriptor where the
 * kernel allows it (IP_TOS or IPV6_TCLASS, SO_MARK) and kept either way. */
tcclass_value csock_get_tcclass(csock *sock);
uint32_t csock_get_netmark(csock *sock);

/* ------------------------------------------------------------------------ */
/* TLS sessions                                                             */

/*
 * 1 when the TLS socket's handshake resumed a session the context kept
 * (csock_ssl_context_client_alloc in zelcsock.h), 0 when it was a full
 * handshake, -1 for a plain socket or one whose handshake is not done.
 */
int csock_ssl_session_reused(csock *sock);
/* The number of sessions the context keeps for resumption (at most 8, one
 * per peer), those whose lifetime has passed not counted. */
unsigned csock_ssl_context_sessions(zelssl_ctx *ctx);

/* ------------------------------------------------------------------------ */
/* Shared memory                                                            */

/*
 * Removes the named shared area from the system (mappings that exist keep
 * working; the next cmmap_mapmem() of the name makes a fresh, zeroed area).
 * 0 on success, -1 when there is no such area or the name is invalid.
 */
int cmmap_unlink(const char *name);
/*
 * The takers of the area's lock that sleep on it, or are about to: bit i
 * set while sleeper slot i is taken (a slot whose taker died stays marked
 * until a release finds nobody to wake).  For tests and diagnostics.
 */
uint32_t cmmap_sleepers(cmmap *map);

#ifdef __cplusplus
}
#endif

#endif /* ZELCSOCK_LOOP_H */
