// Listening sockets: a non-blocking listening descriptor with one persistent
// read event.  Each readiness accepts every connection the kernel has queued
// (until EAGAIN) and hands each to the owner as an open socket (socket.cpp's
// sock_adopt); nothing runs while no connection comes.
//
// Accepting that fails for want of a descriptor (EMFILE, ENFILE) or memory
// would be reported again at once by the level-triggered event, a busy loop
// for as long as the shortage lasts: the listener instead stops watching its
// descriptor for kPauseMs, tells the owner why, and then watches it again.
// The connections that came meanwhile wait in the kernel's queue.
#include "zelcsock_internal.h"
#include "zelcsock_loop.h"

#include <errno.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelcsock;

namespace {

constexpr int kPauseMs = 500;

}  // namespace

struct csock_listener {
    int fd;
    int family;
    event *io;     // EV_READ | EV_PERSIST on fd, deleted while paused
    event *pause;  // ends a pause
    csock_accept_cb accepted;
    csock_listen_cb trouble;
    void *user;
    bool in_callback;  // the accept event runs: release waits for its end
    bool closed;
};

namespace {

void release(csock_listener *l) {
    if (l->io)
        event_free(l->io);
    if (l->pause)
        event_free(l->pause);
    ZC_FREE(l);
}

void pause_accepting(csock_listener *l, int reason) {
    event_del(l->io);
    struct timeval tv = {kPauseMs / 1000, (kPauseMs % 1000) * 1000};
    evtimer_add(l->pause, &tv);
    if (l->trouble)
        l->trouble(l, reason, l->user);
}

int accept_failure_reason(int err) {
    switch (err) {
    case EMFILE:
    case ENFILE: return CSOCK_REASON_NO_DESCRIPTORS;
    case ENOBUFS:
    case ENOMEM: return CSOCK_REASON_NO_MEMORY;
    default: return CSOCK_REASON_SOCKET_ERROR;
    }
}

// Errors of one connection that left the queue (accept(2), "Error
// handling"): the next one may be fine.
bool error_of_one_connection(int err) {
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused it
        return true;
    default: return false;
    }
}

void accept_ready(evutil_socket_t, short, void *arg) {
    csock_listener *l = static_cast<csock_listener *>(arg);
    l->in_callback = true;
    while (!l->closed) {
        int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                break;
            if (error_of_one_connection(err))
                continue;
            pause_accepting(l, accept_failure_reason(err));
            break;
        }
        csock *s = sock_adopt(fd, l->family);
        if (!s) {
            close(fd);
            pause_accepting(l, CSOCK_REASON_NO_MEMORY);
            break;
        }
        sock_owner_answered(s, l->accepted(l, s, l->user));
    }
    l->in_callback = false;
    if (l->closed)
        release(l);
}

void pause_over(evutil_socket_t, short, void *arg) {
    csock_listener *l = static_cast<csock_listener *>(arg);
    if (!l->closed)
        event_add(l->io, nullptr);  // connections that wait are reported at once
}

socklen_t addr_len(int family) { return family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in); }

}  // namespace

extern "C" {

csock_listener *csock_listen(const csock_sockaddr *local, int backlog, csock_accept_cb accepted,
                             csock_listen_cb trouble, void *user) {
    if (!local || !accepted || backlog < 0 || (local->u.sa.sa_family != AF_INET && local->u.sa.sa_family != AF_INET6)) {
        errno = EINVAL;
        return nullptr;
    }
    event_base *base = loop_base();
    if (!base) {
        errno = ENOMEM;
        return nullptr;
    }
    csock_listener *l = static_cast<csock_listener *>(ZC_CALLOC(1, sizeof(csock_listener)));
    if (!l) {
        errno = ENOMEM;
        return nullptr;
    }
    l->family = local->u.sa.sa_family;
    l->accepted = accepted;
    l->trouble = trouble;
    l->user = user;
    l->fd = socket(l->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    bool ok = l->fd >= 0 && setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              (l->family != AF_INET6 || setsockopt(l->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0) &&
              bind(l->fd, &local->u.sa, addr_len(l->family)) == 0 &&
              listen(l->fd, backlog == 0 ? SOMAXCONN : backlog) == 0;
    if (ok) {
        l->io = event_new(base, l->fd, EV_READ | EV_PERSIST, accept_ready, l);
        l->pause = evtimer_new(base, pause_over, l);
        ok = l->io && l->pause && event_add(l->io, nullptr) == 0;
        if (!ok)
            errno = ENOMEM;
    }
    if (!ok) {
        int err = errno;
        if (l->fd >= 0)
            close(l->fd);
        release(l);
        errno = err;
        return nullptr;
    }
    return l;
}

int csock_listen_address(csock_listener *l, csock_sockaddr *out) {
    if (!l || !out || l->closed)
        return -1;
    memset(out, 0, sizeof *out);
    socklen_t len = sizeof out->u;
    return getsockname(l->fd, &out->u.sa, &len) == 0 ? 0 : -1;
}

void csock_listen_close(csock_listener *l) {
    if (!l || l->closed)
        return;
    l->closed = true;
    event_del(l->io);
    evtimer_del(l->pause);
    close(l->fd);
    l->fd = -1;
    if (!l->in_callback)
        release(l);
}

}  // extern "C"
