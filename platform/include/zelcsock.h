/*
 * zelcsock.h - the platform socket and utility library (libzelcsock.so).
 *
 * Event-driven sockets with buffered input and output, TLS, listening
 * sockets, an asynchronous connector that resolves host names, timers, shared-memory mappings, name
 * lookup, debug handles, the temporary-buffer lock, and small string and
 * list services.
 *
 * Threads: every operation and every callback belongs to the thread that
 * runs the event loop (see zelcsock_loop.h), except the temporary-buffer
 * lock, which may be taken from any thread.
 *
 * Memory: every string these services hand out is a slab block (zelslab.h)
 * and is released with slab_cbcontext_free().
 */
#ifndef ZELCSOCK_H
#define ZELCSOCK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zelslab.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Formatted strings                                                        */

/*
 * Formats into a new slab string stored in *out (which the caller set to
 * NULL).  On failure *out is NULL.  Returns the length, or -1.
 */
int cstr_asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cstr_vasprintf(char **out, const char *fmt, va_list ap);

/* ------------------------------------------------------------------------ */
/* Base64 (standard alphabet, padded)                                       */

/*
 * Size of the output buffer for encoding len bytes, the NUL included;
 * 0 on failure.  mode, flags and reserved must be 0.
 */
size_t cbase64_encode_size(int mode, size_t len, int flags, int reserved);
/*
 * Encodes in[0..len) into out as NUL-terminated text.  Returns outsize when
 * the text and its NUL filled the buffer exactly as cbase64_encode_size()
 * announced; any other result is failure.
 */
size_t cbase64_encode(int mode, char *out, size_t outsize, const void *in, size_t len, int flags, int reserved);

/* ------------------------------------------------------------------------ */
/* Random numbers                                                           */

/* A 32-bit value from a cryptographically strong source. */
uint32_t utillib_random(void);

/* ------------------------------------------------------------------------ */
/* Owned text fields: a char* that is NULL or holds a slab string           */

/* Replaces the field's text with a copy of text (NULL text clears it).
 * On allocation failure the field is NULL. */
void str___set_text(char **field, const char *text);
/* Releases the field's text, if any, and sets the field to NULL. */
void str___clear_text(char **field);

/* ------------------------------------------------------------------------ */
/* String lists                                                             */

typedef struct stringlist {
    struct stringlist *next; /* following node or NULL */
    char *str;               /* NUL-terminated, owned by the list, writable */
} stringlist;

/* Appends a node holding a copy of s; 0 on success, -1 on failure. */
int stringlist_append_string(stringlist **head, const char *s);
/* Appends a node holding the formatted text; 0 on success, -1 on failure. */
int stringlist_append_sprintf(stringlist **head, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Inserts a node holding a copy of s at the front; 0 on success, -1 on failure. */
int stringlist_prepend_string(stringlist **head, const char *s);
/* 1 when a node holds a string equal to s (byte-wise), else 0. */
int stringlist_in(const stringlist *head, const char *s);
/* Number of nodes. */
uint32_t stringlist_len(const stringlist *head);
/*
 * Splits s at every one of the delimiter characters into a new list of the
 * pieces in order.  Empty pieces are kept as empty strings; white space is
 * not trimmed.  NULL on allocation failure or when s is NULL.
 */
stringlist *stringlist_split(const char *s, const char *delims);
/* Releases every node and string; the head is NULL afterwards. */
void stringlist_free(stringlist **head);

/* ------------------------------------------------------------------------ */
/* Temporary-buffer lock and debug handles                                  */

/* A process-wide lock around updates of the library's temporary buffers. */
void csock_tmpbuf_lock(void);
void csock_tmpbuf_unlock(void);

/* A handle for the debug channel of that name; the same name gives the same
 * handle.  A channel's output is the wire trace: nothing unless the daemon
 * chose a descriptor with csock_loop_set_trace() (zelcsock_loop.h). */
int debug_gethandle(const char *name);
/* -1 when nothing written for handle goes anywhere (no trace descriptor, or
 * not a handle of debug_gethandle()); otherwise the trace flags
 * (CSOCK_TRACE_* in zelcsock_loop.h). */
int debug_trace_flags(int handle);
/* Writes len bytes of text to the trace descriptor, whole (one write as far
 * as the system allows), when debug_trace_flags(handle) is not -1. */
void debug_trace_write(int handle, const char *text, size_t len);

/* ------------------------------------------------------------------------ */
/* Socket addresses                                                         */

/*
 * An IPv4 or IPv6 socket address, copied whole by value.  The family
 * (AF_INET = 2, AF_INET6 = 10), the port in network byte order and the
 * address are read through the system forms in the union.
 */
typedef struct csock_sockaddr {
    union {
        struct sockaddr sa;
        struct sockaddr_in in4;
        struct sockaddr_in6 in6;
    } u;
} csock_sockaddr;

/* Fills an IPv4 address; addr and port in host byte order ((0, 0) is the
 * unspecified local address). */
void csock_sockaddr_set_ipv4(csock_sockaddr *sa, uint32_t addr, uint16_t port);
/* Fills an IPv6 address from its 16 bytes; port in host byte order. */
void csock_sockaddr_set_ipv6(csock_sockaddr *sa, const uint8_t addr[16], uint16_t port);

/* ------------------------------------------------------------------------ */
/* Sockets                                                                  */

typedef struct csock csock;     /* opaque socket handle */
typedef uint32_t tcclass_value; /* traffic class, passed through */

/* Socket callback: the socket and the user data given at registration.
 * Returns 0 when the event was handled, -1 when the object behind the user
 * data is gone.  The platform acts on the value in one place only: a
 * connected callback that returns -1 without having called
 * csock_connection() gets its socket closed (no further callback). */
typedef int (*csock_cb)(csock *sock, void *user);

/*
 * Order of the callbacks of one socket: preconnect (inside the connect
 * call), then exactly one of connected or failed (always from the loop,
 * never inside the call); after csock_connection(), any number of receive,
 * input-timeout and output-resume callbacks; last, exactly one closed
 * callback.  The socket is released by the platform after the failed or
 * the closed callback returns, and must not be used afterwards.
 *
 * A socket that never had csock_connection() and is closed by its owner
 * (csock_close or csock_fastclose, also inside preconnect or the input
 * timeout callback) gets no callback at all afterwards: the owner may
 * release its user data at once.  A connection that ends after the
 * connected callback but before csock_connection() is reported by a closed
 * callback as soon as csock_connection() registers it.
 */

/*
 * Starts a connection to remote from local (NULL, or the unspecified
 * address with port 0: any).  flags must be 0.  The preconnect callback
 * receives the socket before the attempt (tcclass and netmark may be set
 * there); connected or failed follows from the loop, the failed callback
 * with csock_get_reason() telling why (for instance 12, refused).
 * Returns the socket, or NULL when no attempt was started (bad address,
 * family of local differs from remote, no memory, socket() or bind()
 * failed, or the preconnect callback closed the socket); no callback
 * follows a NULL result.
 */
csock *csock_connect(const csock_sockaddr *remote, const csock_sockaddr *local, int flags, csock_cb connected,
                     csock_cb failed, csock_cb preconnect, void *user);

typedef struct zelssl_ctx zelssl_ctx; /* TLS client context */

/* As csock_connect(), over TLS with the context (required): connected
 * follows the handshake and the verification of the peer's certificate
 * chain that the context asks for (by address there is no host name to
 * check; csock_ssl_check_host() checks one afterwards).  A failed handshake
 * reports a reason from 100 to 103 to the failed callback. */
csock *csock_connect_ssl(zelssl_ctx *ctx, const csock_sockaddr *remote, const csock_sockaddr *local, int flags,
                         csock_cb connected, csock_cb failed, csock_cb preconnect, void *user);

/*
 * Registers the receive and closed callbacks of a connected socket and
 * replaces its user data (also that of the input-timeout and output-resume
 * callbacks).  0 when in place; -1 for a socket that is not connected yet
 * or was closed by its owner.  A registered socket may be registered again
 * while its connection is open: the new callbacks and user data replace the
 * old ones (-1 once the connection has ended).  Input that arrived before
 * the registration is announced by a receive callback from the loop.  After this, exactly one closed callback follows for the socket,
 * whatever ends it (also csock_close or csock_fastclose by the owner);
 * csock_get_reason() still answers inside it, input that was left unread
 * after the peer closed can still be read inside it, and the socket is
 * gone once it returns.
 */
int csock_connection(csock *sock, csock_cb receive, csock_cb closed, void *user);

/* Sets the size of a read: each read asks the kernel for at least this
 * many bytes (and at least 128 KiB, up to 1 MiB), and the socket reads
 * again as long as the kernel fills the block.  Reading pauses while 1 MiB
 * of input waits unread, and goes on as the owner takes input.  A receive
 * callback comes for progress only: when input arrived since the last one,
 * or when the owner took input in the last one and input still waits; the
 * input timeout counts from the last byte that arrived or was taken. */
void csock_setibuf(csock *sock, size_t size);
/*
 * Runs cb(sock, user) when no input arrived for seconds, and again after
 * every further such period while the socket stays open; 0 (or a NULL cb)
 * turns it off.  It may be set while the connection (or the TLS handshake)
 * is still under way, and then also covers that time.  No timeout callback
 * comes after csock_close() or csock_fastclose().  <0 on a closed socket or
 * a negative value.
 */
int csock_setinputtimeout(csock *sock, int seconds, csock_cb cb);
/* Traffic class (IP_TOS, or IPV6_TCLASS for IPv6) and firewall mark
 * (SO_MARK, which needs CAP_NET_ADMIN): set on the descriptor where the
 * kernel allows it, and kept either way (csock_get_tcclass() and
 * csock_get_netmark() in zelcsock_loop.h read them back). */
void csock_set_tcclass(csock *sock, tcclass_value value);
void csock_set_netmark(csock *sock, uint32_t mark);

/*
 * Reason of the close or failure; also answers inside the failure and
 * closed callbacks.  0 when none is known, which is what a close by the
 * owner (csock_close, csock_fastclose) leaves when nothing went wrong
 * before.  The values never collide with the HTTP client's own reasons
 * (0 closed by the client, 1 failure found by the client, 2 input timeout,
 * 3 closed by the receiver at the end of a response, 4 closed by the
 * receiver for input no request asked for, 5 a request not written whole).
 */
#define CSOCK_REASON_NONE 0
#define CSOCK_REASON_FAILURE 1      /* unclassified failure */
#define CSOCK_REASON_PEER_CLOSED 10 /* the peer ended the stream */
#define CSOCK_REASON_RESET 11       /* connection reset or aborted by the peer */
#define CSOCK_REASON_REFUSED 12     /* connection refused */
#define CSOCK_REASON_UNREACHABLE 13 /* network or host unreachable, address not available */
/* connect timed out in the kernel, or the output of an orderly close did not
 * leave within 30 seconds */
#define CSOCK_REASON_TIMED_OUT 14
#define CSOCK_REASON_SOCKET_ERROR 15 /* any other system error on the socket */
#define CSOCK_REASON_NO_MEMORY 16    /* the platform ran out of memory */
/* TLS failure on an established connection: a fatal alert from the peer, a
 * record that does not decrypt, a protocol error */
#define CSOCK_REASON_TLS_ERROR 17
/* the peer ended the TCP stream of a TLS connection without close_notify:
 * what came may be cut short (an orderly end with close_notify is 10) */
#define CSOCK_REASON_TLS_TRUNCATED 18
/* a listening socket could not take a connection: the process or the system
 * has no file descriptor left (EMFILE, ENFILE) */
#define CSOCK_REASON_NO_DESCRIPTORS 19
/* 100 to 103: the TLS connection could not be set up (the connected callback
 * never came). */
/* handshake failed: protocol error, an alert, no common version or cipher,
 * the peer left */
#define CSOCK_REASON_TLS_HANDSHAKE 100
/* peer certificate chain not trusted (unknown issuer, expired, self-signed, ...) */
#define CSOCK_REASON_TLS_UNTRUSTED 101
#define CSOCK_REASON_TLS_NAME_MISMATCH 102 /* certificate not valid for the host name */
#define CSOCK_REASON_TLS_TIMEOUT 103       /* handshake not done within its time limit */
int csock_get_reason(csock *sock);
/* The text of a reason above (CSOCK_REASON_*): a static string, "unknown"
 * for any other value. */
const char *csock_reason_strerror(int reason);

/* Copies up to size input bytes out; the number copied, 0 when none. */
size_t csock_getdata(csock *sock, void *buf, size_t size);
/* The input bytes waiting, without a copy: *data points at the first of
 * them, which lie in one run; their number, 0 (and *data NULL) when none.
 * The bytes stay valid and unread until the next call that reads or drops
 * input on this socket (csock_getdata, csock_getline, csock_consume) or the
 * return of the receive callback.  csock_consume takes them as read. */
size_t csock_peekdata(csock *sock, const void **data);
/* Takes n of the waiting input bytes (at most all of them) as read, as
 * csock_getdata would have. */
void csock_consume(csock *sock, size_t n);
/*
 * 1 when a complete line is ready: *line then points at writable,
 * NUL-terminated text without its CR LF or LF (an empty line is ""),
 * owned by the socket and valid until the next call on this socket.
 * 0 when no complete line is buffered; -1 when memory for the line ran out
 * (the line stays buffered).
 */
int csock_getline(csock *sock, char **line);
/* Input bytes waiting in the buffer. */
size_t csock_input_bytes_left(csock *sock);

/* Queue output on a connected socket (not before the connected callback,
 * not after csock_close); the number of bytes queued, or -1. */
int csock_vprintf(csock *sock, const char *fmt, va_list ap);
int csock_bwrite(csock *sock, const void *data, size_t len);
/* Queued output leaves as soon as the kernel takes it: up to 16 KiB queued
 * since the queue was last empty are handed to the kernel inside this call
 * (no callback runs; a failure ends the connection from the loop), a larger
 * queue from the loop.  a and b are 0.  0, or -1 on a socket that cannot
 * send. */
int csock_flush(csock *sock, int a, int b);
/* Bytes queued and not yet handed to the kernel. */
size_t csock_output_bytes_left(csock *sock);
/* Calls cb once, from the loop, when the queued output has fallen to mark
 * bytes or fewer (at the next turn when it already has).  A new call
 * replaces the pending one.  0, or -1 on a socket that cannot send. */
int csock_setoutputresume(csock *sock, size_t mark, csock_cb cb);

/* Closes once the queued output is sent (waiting at most 30 seconds for
 * it; no receive or input-timeout callback comes meanwhile); the closed
 * callback follows from the loop.  flags is 0.  A socket still connecting
 * is closed at once, as by csock_fastclose(). */
void csock_close(csock *sock, int flags);
/* Closes at once, dropping queued input and output; for a socket that had
 * csock_connection() the closed callback follows from the loop, for any
 * other socket nothing follows.  Never runs a callback inside the call. */
void csock_fastclose(csock *sock);

/* ------------------------------------------------------------------------ */
/* Listening sockets                                                        */

typedef struct csock_listener csock_listener; /* opaque listening socket */

/*
 * Accept callback: a new connection (getpeername() on csock_get_fd() tells
 * the peer's address).  The socket is open: it is written to at once, and read once
 * csock_connection() registered its receive and closed callbacks, exactly
 * as a socket in its connected callback (input that came first is
 * announced after the registration; a peer that left first is reported by
 * the closed callback).  Returning -1 without having called
 * csock_connection() gets the socket closed with no further callback.
 */
typedef int (*csock_accept_cb)(csock_listener *listener, csock *sock, void *user);
/*
 * Trouble callback: accepting ran into reason and pauses for half a second
 * (the connections that wait in the kernel's queue stay there), then goes
 * on by itself: CSOCK_REASON_NO_DESCRIPTORS (EMFILE, ENFILE),
 * CSOCK_REASON_NO_MEMORY (the kernel, or the platform's record for the
 * connection, which is then closed), or CSOCK_REASON_SOCKET_ERROR.
 */
typedef void (*csock_listen_cb)(csock_listener *listener, int reason, void *user);

/*
 * Listens on local (IPv4 or IPv6, a given address or the unspecified one;
 * port 0: a free port, which csock_listen_address() tells).  An IPv6
 * listener takes IPv6 connections only (IPV6_V6ONLY).  backlog is the
 * kernel's queue of connections not yet accepted (0: the system's
 * maximum).  Every connection waiting is accepted at each readiness of the
 * descriptor, each handed to accepted(listener, sock, user) from the loop;
 * trouble (may be NULL) hears of the pauses.  NULL when nothing listens
 * (bad address or backlog, NULL accepted, no memory, or socket(), bind()
 * or listen() failed: errno tells).
 */
csock_listener *csock_listen(const csock_sockaddr *local, int backlog, csock_accept_cb accepted,
                             csock_listen_cb trouble, void *user);
/* The address the listener is bound to (with the port the kernel chose for
 * port 0).  0, or -1 when it cannot be read. */
int csock_listen_address(csock_listener *listener, csock_sockaddr *out);
/*
 * Stops listening and releases the listener; no callback of it follows,
 * also when called inside one.  Connections it accepted stay open and go
 * on as their owners see fit.  Every listener is closed before
 * csock_loop_shutdown().
 */
void csock_listen_close(csock_listener *listener);

/* ------------------------------------------------------------------------ */
/* TLS                                                                      */

/*
 * TLS client parameters.  The first nine fields are the ones a caller
 * normally sets; the rest is copied with the record.  Strings are read
 * while the context is made and not kept.
 *
 * A record that is all zero except verify = 3 (also a NULL record) asks for
 * the defaults: the system's trust store, verification of the peer's
 * certificate chain, and for connections by name (the connector) of the
 * host name; TLS 1.2 or later; a 30-second handshake limit.
 */
typedef struct zelssl_params {
    /* PEM file of trusted CA certificates; with ca_path, they replace the
     * system's trust store.  NULL (and ca_path NULL): the system's store. */
    char *ca_file;
    /* PEM client certificate (chain), or NULL for none. */
    char *cert_file;
    /* PEM private key of cert_file; NULL: the key is in cert_file. */
    char *key_file;
    /* Lowest protocol version: 0 or 12 TLS 1.2, 13 TLS 1.3; others refused. */
    int32_t min_version;
    /* CSOCK_SSL_VERIFY_* below.  0 means the default 3: leaving the field
     * zero never turns verification off; only CSOCK_SSL_VERIFY_NONE does. */
    int32_t verify;
    /* Folder of CA certificates in OpenSSL's hashed layout, or NULL. */
    char *ca_path;
    /* OpenSSL cipher list for TLS 1.2, or NULL for OpenSSL's default. */
    char *ciphers;
    /* Passphrase callback for an encrypted key (OpenSSL's pem_password_cb:
     * fills buf of size bytes, returns the length), or NULL; with its user
     * pointer.  Called only while the context is made. */
    int (*passwd_cb)(char *buf, int size, int rwflag, void *user);
    void *passwd_user;
    /* Time limit of a handshake in milliseconds (reason 103); 0: 30 s. */
    uint32_t handshake_timeout_ms;
    uint32_t reserved[3]; /* 0 */
} zelssl_params;

#define CSOCK_SSL_VERIFY_PEER 1 /* the peer's certificate chain must be trusted */
/* by name, the certificate must be valid for it (implies CSOCK_SSL_VERIFY_PEER) */
#define CSOCK_SSL_VERIFY_HOST 2
#define CSOCK_SSL_VERIFY_NONE 0x100 /* no verification at all (tests, explicit opt-out) */

/* A client context made from the record (which may be freed afterwards),
 * or NULL for a record it cannot honour (unknown verify bits or version,
 * unreadable files, a bad cipher list, a key that does not fit).  The
 * context is a slab block.
 *
 * The context keeps the TLS sessions its connections get (TLS 1.2 session
 * ids and tickets, TLS 1.3 tickets) and offers each again to the next
 * connection to the same peer: the same host name (as sent in SNI; by
 * address, the same address) and port.  At most 8 peers' sessions are kept,
 * each until its lifetime passes, a TLS 1.3 ticket for one use; the session
 * of a connection that ended in a TLS error is dropped.  Sessions never
 * pass from one context to another, so none is offered under other trust
 * settings or another client certificate than its own.  A resumed
 * connection is checked against the host name as a new one is. */
zelssl_ctx *csock_ssl_context_client_alloc(const zelssl_params *params);
/* Releases the context; sockets made with it keep working. */
void csock_ssl_context_free(zelssl_ctx *ctx);
/* 0 when the TLS socket's handshake is done, the peer's certificate chain
 * verified against the context's trust store, and the certificate is valid
 * for host (a DNS name, with wildcards for one whole label, or an IP
 * address literal); -1 otherwise, also for a plain socket. */
int csock_ssl_check_host(csock *sock, const char *host);
/* Copies the common name of the peer certificate (UTF-8) and a NUL into
 * buf; its length, or -1 when there is none, it does not fit whole in size
 * bytes, or it holds a NUL byte. */
int csock_ssl_get_peer_certificate_common_name(csock *sock, char *buf, size_t size);

/* ------------------------------------------------------------------------ */
/* Connector: name resolution and connection in the background             */

typedef enum connector_error {
    CONNECTOR_CONNECT_ERROR = 0,
    CONNECTOR_SOCKET_ERROR = 1,
    CONNECTOR_HOST_NOT_FOUND = 2,
    CONNECTOR_LOOKUP_TIMEOUT = 3,
    CONNECTOR_LOOKUP_ERROR = 4
} connector_error;

typedef int (*connector_fail_cb)(csock *sock, connector_error err, void *user);

/*
 * Resolves host (a name, an IPv4 literal, or an IPv6 literal with or
 * without brackets) as dns_gethostbyname() does and connects to port,
 * trying the addresses in turn (IPv4 first) until one connects; over TLS
 * with ctx when tls is 1 (ctx must stay alive until the job is over; the
 * host name is sent as SNI and verified as the context asks).  flags is 0.
 *
 * Callbacks, all from the loop and never inside this call: preconnect
 * receives each socket before its attempt; connected receives the socket
 * once it is up (after the handshake with TLS); failed receives a
 * connector_error: 2, 3 or 4 for the name lookup (sock NULL), 1 when no
 * socket could be made (sock NULL), 0 when connecting failed (sock is the
 * last socket tried: csock_get_reason() tells why, 100-103 for TLS; it is
 * released when the callback returns).  A TLS failure is not retried on the
 * next address.  The socket's user data is user throughout.
 *
 * Returns 0 when the job started, <0 on bad arguments or no memory (no
 * callback follows).  The job is known by its user data.  A job whose
 * socket its owner closes (csock_close or csock_fastclose, for example in
 * preconnect) ends without further callbacks.
 */
int connector_start_ex(const char *host, uint16_t port, const csock_sockaddr *local, int flags, csock_cb connected,
                       connector_fail_cb failed, csock_cb preconnect, int tls, zelssl_ctx *ctx, void *user);
/*
 * Cancels every job started with user (host, port and connected are not
 * used to find it: a job through a proxy is cancelled by the target's name
 * too).  The lookup is stopped and a socket the job made is closed; no
 * callback of the job runs inside this call or afterwards.  0 when a job
 * was found, -1 otherwise.
 */
int connector_abort(const char *host, uint16_t port, csock_cb connected, void *user);

/* ------------------------------------------------------------------------ */
/* Timers                                                                   */

typedef struct ctimer ctimer;
/* The timer kind (argument a2) every caller passes: intervals in milliseconds. */
#define CTIMER_KIND 2
/* Timer callback: the handle that fired (already gone from its slot, and
 * released once the callback returns) and the user data. */
typedef int (*ctimer_cb)(ctimer *handle, void *user);

/*
 * Arms a one-shot timer that calls cb(handle, user) once, from the loop,
 * interval milliseconds from now.  Interval 0: as soon as the callback that
 * runs now has returned and the sockets' callbacks that are due have run,
 * in the same turn of the loop (armed outside the loop's callbacks: when
 * the loop runs next; armed from the callback of such a timer: at the next
 * turn, so that the loop keeps polling).  The
 * handle goes into *slot; the slot is cleared before cb runs, so that an
 * empty slot means "not armed" and cb may arm the slot again.  A timer
 * already armed in the slot is stopped first.
 *
 * The other arguments are fixed: owner NULL (reserved), a2 CTIMER_KIND (the
 * interval is in milliseconds), repeat 1 (one shot), r1 and r2 NULL (reserved);
 * mode 0, or 2 for a timer that may run late by up to a tenth of its
 * interval (this stand-in runs both on time).  Other values of a2, repeat
 * or mode are refused.  0 on success; -1 on bad arguments or when the timer
 * cannot be made (the slot is then empty).  The timer record is a slab block
 * (for interval 0 one of a few records the socket library keeps, while they
 * last).
 */
int ctimer_setup_internal(void *owner, ctimer **slot, int a2, int mode, unsigned long interval, int repeat,
                          ctimer_cb cb, void *user, void *r1, void *r2);
/* Stops the timer in *slot, if any, and clears the slot; 0 when one was
 * stopped, -1 when the slot was empty.  a2 is CTIMER_KIND. */
int ctimer_unsetup_internal(ctimer **slot, int a2);

/* ------------------------------------------------------------------------ */
/* Shared memory                                                            */

typedef struct cmmap cmmap;

/*
 * Maps the named shared area of size bytes (POSIX shared memory object
 * "/name"; a leading '/' in name is optional, no other '/' is allowed),
 * creating it when it does not exist: a fresh area reads as zeros.  Its
 * permissions are 0660 (owner and group) less the process's file-creation
 * mask: processes that share an area run as one user or share a group;
 * other users can neither read nor change it.  Every
 * process must map the area with the same size; another size, or an object
 * of that name that is not such an area, gives NULL.  The cross-process
 * lock is kept in a control block in front of the caller's bytes.  The
 * handle is a slab block.  NULL on failure.
 */
cmmap *cmmap_mapmem(const char *name, size_t size);
/*
 * Waits for exclusive access across processes and threads; returns the
 * start of the caller's area (64-byte aligned), valid until cmmap_unlock().
 * A holder that died holding the lock releases it: the next caller gets the
 * lock and the area as the dead holder left it.  NULL when the calling
 * thread already holds it: the lock is not recursive.  A taker that finds
 * the lock held spins for a short while (on more than one core) before it
 * sleeps.
 */
void *cmmap_lock(cmmap *map);
/* As cmmap_lock(); in addition *holder_died (when not NULL) is set to 1 when
 * the lock came from a holder that died holding it (the area is then as
 * that holder left it, possibly in the middle of a change), else to 0.  Of
 * the callers that follow a dead holder, only the first learns of it. */
void *cmmap_lock_ex(cmmap *map, int *holder_died);
/* Releases the lock the calling thread holds; does nothing otherwise. */
void cmmap_unlock(cmmap *map);
/* Releases the lock if the calling thread holds it, then the mapping and
 * the handle.  The area and its contents stay for the other processes
 * (cmmap_unlink() in zelcsock_loop.h removes it). */
void cmmap_unmap(cmmap *map);

/* ------------------------------------------------------------------------ */
/* Name lookup                                                              */

/*
 * Result of a lookup, from the loop: status 0 with count addresses (IPv4
 * ones first, no duplicates, each with the port asked for: 0 for the plain
 * functions), or status 2 name not found (NXDOMAIN, or no address of the
 * families asked for), 3 timed out, 4 other error (no name servers, server
 * failure, a refused or malformed answer, the name servers changed), with
 * count 0 and addrs NULL.  addrs is valid while the callback runs.
 */
typedef void (*dns_result_cb)(int status, const csock_sockaddr *addrs, unsigned int count, void *user);

/*
 * Looks up IPv4 and IPv6 addresses (dns_gethostbyname4: IPv4 only,
 * dns_gethostbyname6: IPv6 only) of name in the background, in the order
 * that zelcsock_loop.h describes; cb(status, addrs, count, user) runs once,
 * from the loop, never inside the call.  0 when started, -1 otherwise
 * (NULL or empty name or callback, a name longer than 253 characters, no
 * memory); no callback follows -1.
 */
int dns_gethostbyname(const char *name, dns_result_cb cb, void *user);
int dns_gethostbyname4(const char *name, dns_result_cb cb, void *user);
int dns_gethostbyname6(const char *name, dns_result_cb cb, void *user);
/*
 * As dns_gethostbyname() with options:
 *   nameserver  when not NULL, the one name server asked (port 0: 53),
 *               instead of the configured ones; the hosts file and
 *               literals still come first;
 *   family      0 both, 4 IPv4 only, 6 IPv6 only (others: -1);
 *   port        written into every address (host byte order, at most 65535);
 *   timeout_ms  limit of the whole lookup in milliseconds, status 3 when it
 *               passes; 0: the resolver's own timeouts only.
 */
int dns_gethostbyname_ex(const char *name, const csock_sockaddr *nameserver, uint32_t family, uint32_t port,
                         uint32_t timeout_ms, dns_result_cb cb, void *user);

#ifdef __cplusplus
}
#endif

#endif /* ZELCSOCK_H */
