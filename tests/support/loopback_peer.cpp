#include "loopback_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tolvnet_test {

int ListenOnLoopback(int family, int backlog, uint16_t *port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    csock_sockaddr a = LoopbackAddress(family, 0);
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, &a.u.sa, len) != 0 || listen(fd, backlog) != 0 || getsockname(fd, &a.u.sa, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(family == AF_INET6 ? a.u.in6.sin6_port : a.u.in4.sin_port);
    return fd;
}

LoopbackListener::LoopbackListener(int family) : family_(family) {
    int fd = ListenOnLoopback(family, 64, &port_);
    if (fd < 0)
        return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
}

LoopbackListener::~LoopbackListener() { Close(); }

void LoopbackListener::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

csock_sockaddr LoopbackListener::address() const { return LoopbackAddress(family_, port_); }

int LoopbackListener::TryAccept() {
    if (fd_ < 0)
        return -1;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd;
}

uint16_t RefusingPort() {
    LoopbackListener l(AF_INET);
    return l.port();  // closed when l goes; nothing listens there afterwards
}

bool ReadSome(int fd, std::string *out, bool *eof) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out->append(buf, (size_t)n);
            continue;
        }
        if (n == 0) {
            if (eof)
                *eof = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        if (eof && (errno == ECONNRESET || errno == EPIPE))
            *eof = true;
        return false;
    }
}

bool SendAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

std::string ExchangeOnLoopback(uint16_t port, const std::string &request, int timeout_seconds) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    timeval tv = {timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && SendAll(fd, request)) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

csock_sockaddr AddressOf(const char *literal, uint16_t port) {
    csock_sockaddr a;
    memset(&a, 0, sizeof a);
    struct in_addr a4;
    uint8_t a6[16];
    if (inet_pton(AF_INET, literal, &a4) == 1)
        csock_sockaddr_set_ipv4(&a, ntohl(a4.s_addr), port);
    else if (inet_pton(AF_INET6, literal, a6) == 1)
        csock_sockaddr_set_ipv6(&a, a6, port);
    return a;
}

int ConnectTo(const csock_sockaddr &to) {
    int fd = socket(to.u.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = to.u.sa.sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (fd < 0)
        return -1;
    if (connect(fd, &to.u.sa, len) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

csock_sockaddr LoopbackAddress(int family, uint16_t port) {
    return AddressOf(family == AF_INET6 ? "::1" : "127.0.0.1", port);
}

}  // namespace tolvnet_test
