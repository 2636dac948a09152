// The connector: a job that resolves a host name and connects to one of its
// addresses after the other, directly or over TLS.  Jobs are found by their
// user data (connector_abort).
//
// A job record is held while its code runs a caller's callback (refs), so
// that connector_abort() or csock_fastclose() from inside that callback
// only marks it over; the record goes when the last holder lets it go.
#include "zelcsock_internal.h"

#include <string.h>

using namespace zelcsock;

namespace zelcsock {

struct ConnectorJob {
    ConnectorJob *prev, *next;
    int refs;
    bool over;  // finished, failed or aborted: no callback of the job any more
    char *host;
    uint16_t port;
    bool has_local;
    csock_sockaddr local;
    csock_cb connected;
    connector_fail_cb failed;
    csock_cb preconnect;
    zelssl_ctx *ctx;  // NULL without TLS
    void *user;
    DnsQuery *lookup;
    csock_sockaddr *addrs;  // slab copy of the lookup's result
    unsigned count, next_addr;
    csock *sock;  // the attempt under way
};

}  // namespace zelcsock

namespace {

ConnectorJob *g_jobs = nullptr;

void release(ConnectorJob *job) {
    if (--job->refs > 0)
        return;
    ZC_FREE(job->addrs);
    ZC_FREE(job->host);
    ZC_FREE(job);
}

// Ends the job: out of the list, lookup stopped, socket forgotten.
void end_job(ConnectorJob *job) {
    if (job->over)
        return;
    job->over = true;
    if (job->prev)
        job->prev->next = job->next;
    else if (g_jobs == job)
        g_jobs = job->next;
    if (job->next)
        job->next->prev = job->prev;
    job->prev = job->next = nullptr;
    if (job->lookup) {
        dns_cancel(job->lookup);
        job->lookup = nullptr;
    }
    if (job->sock) {
        sock_clear_job(job->sock);
        job->sock = nullptr;
    }
    release(job);  // the list's reference
}

void report_failure(ConnectorJob *job, csock *sock, connector_error err) {
    job->refs++;
    end_job(job);
    if (job->failed)
        job->failed(sock, err, job->user);
    release(job);
}

// Starts the next attempt; reports failure when no address is left.
// last_socket_error: the last attempt could not even make a socket.
void try_next(ConnectorJob *job, bool last_socket_error) {
    job->refs++;
    while (!job->over && job->next_addr < job->count) {
        const csock_sockaddr *remote = &job->addrs[job->next_addr++];
        csock *s = sock_start(remote, job->has_local ? &job->local : nullptr, job->ctx, job->ctx ? job->host : nullptr,
                              job->connected, nullptr, job->preconnect, job->user, job);
        if (!s) {
            last_socket_error = true;
            continue;
        }
        if (!job->over) {
            job->sock = s;  // now the socket tells the job how it went
        } else {
            // Aborted inside the preconnect callback, before the job knew
            // its socket.
            sock_clear_job(s);
            sock_discard(s);
        }
        release(job);
        return;
    }
    if (!job->over)
        report_failure(job, nullptr, last_socket_error ? CONNECTOR_SOCKET_ERROR : CONNECTOR_CONNECT_ERROR);
    release(job);
}

void lookup_done(int status, const csock_sockaddr *addrs, unsigned count, void *arg) {
    ConnectorJob *job = static_cast<ConnectorJob *>(arg);
    job->lookup = nullptr;
    if (job->over)
        return;
    if (status != 0 || count == 0) {
        connector_error err = status == 2   ? CONNECTOR_HOST_NOT_FOUND
                              : status == 3 ? CONNECTOR_LOOKUP_TIMEOUT
                                            : CONNECTOR_LOOKUP_ERROR;
        report_failure(job, nullptr, err);
        return;
    }
    job->addrs = static_cast<csock_sockaddr *>(ZC_MALLOC(count * sizeof(csock_sockaddr)));
    if (!job->addrs) {
        report_failure(job, nullptr, CONNECTOR_SOCKET_ERROR);
        return;
    }
    memcpy(job->addrs, addrs, count * sizeof(csock_sockaddr));
    job->count = count;
    try_next(job, false);
}

}  // namespace

namespace zelcsock {

int connector_socket_connected(ConnectorJob *job, csock *sock) {
    job->refs++;
    job->sock = nullptr;
    sock_clear_job(sock);
    end_job(job);
    int rc = job->connected ? job->connected(sock, job->user) : 0;
    release(job);
    return rc;
}

void connector_socket_failed(ConnectorJob *job, csock *sock) {
    job->sock = nullptr;
    sock_clear_job(sock);
    if (job->over)
        return;
    int reason = sock_reason(sock);
    bool tls_failure = reason >= 100 && reason <= 103;
    if (!tls_failure && job->next_addr < job->count) {
        try_next(job, false);
        return;
    }
    report_failure(job, sock, CONNECTOR_CONNECT_ERROR);
}

void connector_socket_closed_by_owner(ConnectorJob *job, csock *sock) {
    if (job->sock == sock)
        job->sock = nullptr;
    end_job(job);
}

}  // namespace zelcsock

extern "C" {

int connector_start_ex(const char *host, uint16_t port, const csock_sockaddr *local, int flags, csock_cb connected,
                       connector_fail_cb failed, csock_cb preconnect, int tls, zelssl_ctx *ctx, void *user) {
    if (!host || !*host || port == 0 || flags != 0 || (tls != 0 && tls != 1) || (tls == 1 && !ctx))
        return -1;
    if (local && local->u.sa.sa_family != AF_INET && local->u.sa.sa_family != AF_INET6)
        return -1;
    ConnectorJob *job = static_cast<ConnectorJob *>(ZC_CALLOC(1, sizeof(ConnectorJob)));
    if (!job)
        return -1;
    job->host = ZC_STRDUP(host);
    if (!job->host) {
        ZC_FREE(job);
        return -1;
    }
    job->refs = 1;
    job->port = port;
    if (local) {
        job->has_local = true;
        job->local = *local;
    }
    job->connected = connected;
    job->failed = failed;
    job->preconnect = preconnect;
    job->ctx = tls ? ctx : nullptr;
    job->user = user;
    // Only the addresses of the local address's family can be used from it.
    int family = 0;
    if (local) {
        bool any = local->u.sa.sa_family == AF_INET
                       ? local->u.in4.sin_addr.s_addr == 0 && local->u.in4.sin_port == 0
                       : IN6_IS_ADDR_UNSPECIFIED(&local->u.in6.sin6_addr) && local->u.in6.sin6_port == 0;
        if (!any)
            family = local->u.sa.sa_family;
    }
    job->lookup = dns_start(host, family, port, 0, nullptr, lookup_done, job);
    if (!job->lookup) {
        release(job);
        return -1;
    }
    job->next = g_jobs;
    if (g_jobs)
        g_jobs->prev = job;
    g_jobs = job;
    return 0;
}

int connector_abort(const char *, uint16_t, csock_cb, void *user) {
    int found = -1;
    ConnectorJob *job = g_jobs;
    while (job) {
        ConnectorJob *next = job->next;
        if (job->user == user) {
            found = 0;
            csock *s = job->sock;
            end_job(job);
            if (s)
                sock_discard(s);  // no callback of the socket either
        }
        job = next;
    }
    return found;
}

}  // extern "C"
