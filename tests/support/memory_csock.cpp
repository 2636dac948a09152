// The memory socket behind MemoryConnection and the diverted socket calls
// (__wrap_csock_*, reached through the linker's --wrap option).
#include "memory_csock.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "zelcsock.h"

namespace tolvnet_test {

struct MemorySocket {
    MemoryConnection *owner = nullptr;
    csock_cb connected = nullptr, failed = nullptr, receive = nullptr, closed = nullptr;
    csock_cb resume = nullptr;
    void *user = nullptr;
    std::string input;
    size_t start = 0;    // first unread byte of input
    size_t scanned = 0;  // input before this holds no LF (from start on)
    std::string line;    // the last line handed out
    int reason = 0;
    bool registered = false;
    bool closing = false;  // the owner closed it: no receive callback any more
    bool closed_due = false;
    bool resume_due = false;

    size_t left() const { return input.size() - start; }
    void Compact() {
        if (start > 65536 && start > input.size() / 2) {
            input.erase(0, start);
            scanned -= start;
            start = 0;
        }
    }
};

// The one connection whose sockets are memory sockets.
static MemoryConnection *g_current = nullptr;

static csock *Sock(MemorySocket *m) { return reinterpret_cast<csock *>(m); }

MemoryConnection::MemoryConnection() { g_current = this; }

MemoryConnection::~MemoryConnection() {
    // A closed callback still due releases what its owner left to it.
    if (sock_ && sock_->closed_due)
        RunDue();
    delete sock_;
    sock_ = nullptr;
    if (g_current == this)
        g_current = nullptr;
}

void MemoryConnection::RunDue() {
    // Callbacks "from the loop": each runs after the one before returned;
    // a closed callback is the last, and releases the socket.
    for (int guard = 0; sock_ && guard < 64; guard++) {
        MemorySocket *m = sock_;
        if (m->resume_due && !m->closed_due) {
            m->resume_due = false;
            if (m->resume)
                m->resume(Sock(m), m->user);
            continue;
        }
        if (m->closed_due) {
            m->closed_due = false;
            if (m->closed)
                m->closed(Sock(m), m->user);
            delete m;
            sock_ = nullptr;
        }
        break;
    }
}

bool MemoryConnection::Connect() {
    MemorySocket *m = sock_;
    if (m && m->closing && !m->registered) {
        delete m;  // closed by its owner before it connected: no callback
        sock_ = nullptr;
        return false;
    }
    if (!m || m->registered || !m->connected)
        return false;
    int r = m->connected(Sock(m), m->user);
    if (sock_ != m)
        return false;
    if (!m->registered) {
        // Not registered: a result of -1 closes the socket, no callback.
        if (r == -1 || m->closing) {
            delete m;
            sock_ = nullptr;
        }
        return false;
    }
    RunDue();
    // Input that came before the registration is announced now.
    if (sock_ && sock_->left() > 0 && !sock_->closing)
        Feed("");
    return sock_ != nullptr;
}

bool MemoryConnection::Feed(const char *bytes, size_t n) {
    MemorySocket *m = sock_;
    if (!m)
        return false;
    m->input.append(bytes, n);
    if (m->registered && !m->closing && m->receive) {
        receive_calls_++;
        m->receive(Sock(m), m->user);
    }
    RunDue();
    if (sock_)
        sock_->Compact();
    return true;
}

void MemoryConnection::PeerClose(int reason) {
    MemorySocket *m = sock_;
    if (!m)
        return;
    if (!m->registered) {
        delete m;
        sock_ = nullptr;
        return;
    }
    if (!m->closed_due && m->reason == 0)
        m->reason = reason;
    m->closing = true;
    m->closed_due = true;
    RunDue();
}

bool MemoryConnection::open() const { return sock_ != nullptr; }

size_t MemoryConnection::input_left() const { return sock_ ? sock_->left() : 0; }

// Access for the diverted calls below.
struct MemoryCsockAccess {
    static MemoryConnection *current() { return g_current; }
    static MemorySocket *&sock(MemoryConnection *c) { return c->sock_; }
    static std::string &output(MemoryConnection *c) { return c->output_; }
    static void owner_closed(MemoryConnection *c) { c->closed_by_owner_ = true; }
};

}  // namespace tolvnet_test

using tolvnet_test::MemoryCsockAccess;
using tolvnet_test::MemorySocket;

extern "C" {

csock *__real_csock_connect(const csock_sockaddr *remote, const csock_sockaddr *local, int flags, csock_cb connected,
                            csock_cb failed, csock_cb preconnect, void *user);
int __real_csock_connection(csock *sock, csock_cb receive, csock_cb closed, void *user);
void __real_csock_setibuf(csock *sock, size_t size);
int __real_csock_setinputtimeout(csock *sock, int seconds, csock_cb cb);
void __real_csock_set_tcclass(csock *sock, tcclass_value value);
void __real_csock_set_netmark(csock *sock, uint32_t mark);
int __real_csock_get_reason(csock *sock);
size_t __real_csock_getdata(csock *sock, void *buf, size_t size);
int __real_csock_getline(csock *sock, char **line);
size_t __real_csock_peekdata(csock *sock, const void **data);
void __real_csock_consume(csock *sock, size_t n);
size_t __real_csock_input_bytes_left(csock *sock);
int __real_csock_vprintf(csock *sock, const char *fmt, va_list ap);
int __real_csock_bwrite(csock *sock, const void *data, size_t len);
int __real_csock_flush(csock *sock, int a, int b);
size_t __real_csock_output_bytes_left(csock *sock);
int __real_csock_setoutputresume(csock *sock, size_t mark, csock_cb cb);
void __real_csock_close(csock *sock, int flags);
void __real_csock_fastclose(csock *sock);

csock *__wrap_csock_connect(const csock_sockaddr *remote, const csock_sockaddr *local, int flags, csock_cb connected,
                            csock_cb failed, csock_cb preconnect, void *user) {
    tolvnet_test::MemoryConnection *c = MemoryCsockAccess::current();
    if (!c || MemoryCsockAccess::sock(c))
        return __real_csock_connect(remote, local, flags, connected, failed, preconnect, user);
    MemorySocket *m = new MemorySocket;
    m->owner = c;
    m->connected = connected;
    m->failed = failed;
    m->user = user;
    MemoryCsockAccess::sock(c) = m;
    if (preconnect) {
        preconnect(reinterpret_cast<csock *>(m), user);
        if (m->closing) {
            delete m;
            MemoryCsockAccess::sock(c) = nullptr;
            return nullptr;
        }
    }
    return reinterpret_cast<csock *>(m);
}

static MemorySocket *Mem(csock *s) {
    tolvnet_test::MemoryConnection *c = MemoryCsockAccess::current();
    MemorySocket *m = c ? MemoryCsockAccess::sock(c) : nullptr;
    return m && reinterpret_cast<csock *>(m) == s ? m : nullptr;
}

int __wrap_csock_connection(csock *sock, csock_cb receive, csock_cb closed, void *user) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_connection(sock, receive, closed, user);
    if (m->closing && !m->registered)
        return -1;
    m->receive = receive;
    m->closed = closed;
    m->user = user;
    m->registered = true;
    return 0;
}

void __wrap_csock_setibuf(csock *sock, size_t size) {
    if (!Mem(sock))
        __real_csock_setibuf(sock, size);
}

int __wrap_csock_setinputtimeout(csock *sock, int seconds, csock_cb cb) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_setinputtimeout(sock, seconds, cb);
    return seconds < 0 || m->closing ? -1 : 0;
}

void __wrap_csock_set_tcclass(csock *sock, tcclass_value value) {
    if (!Mem(sock))
        __real_csock_set_tcclass(sock, value);
}

void __wrap_csock_set_netmark(csock *sock, uint32_t mark) {
    if (!Mem(sock))
        __real_csock_set_netmark(sock, mark);
}

int __wrap_csock_get_reason(csock *sock) {
    MemorySocket *m = Mem(sock);
    return m ? m->reason : __real_csock_get_reason(sock);
}

size_t __wrap_csock_getdata(csock *sock, void *buf, size_t size) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_getdata(sock, buf, size);
    if (!buf || size == 0)
        return 0;
    size_t n = m->left() < size ? m->left() : size;
    memcpy(buf, m->input.data() + m->start, n);
    m->start += n;
    if (m->scanned < m->start)
        m->scanned = m->start;
    return n;
}

size_t __wrap_csock_peekdata(csock *sock, const void **data) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_peekdata(sock, data);
    if (!data)
        return 0;
    size_t n = m->left();
    *data = n ? m->input.data() + m->start : nullptr;
    return n;
}

void __wrap_csock_consume(csock *sock, size_t n) {
    MemorySocket *m = Mem(sock);
    if (!m) {
        __real_csock_consume(sock, n);
        return;
    }
    m->start += n < m->left() ? n : m->left();
    if (m->scanned < m->start)
        m->scanned = m->start;
}

int __wrap_csock_getline(csock *sock, char **line) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_getline(sock, line);
    if (!line)
        return 0;
    // Each byte is searched once, however many calls wait for the line end.
    size_t from = m->scanned > m->start ? m->scanned : m->start;
    const char *base = m->input.data();
    const void *lf = from < m->input.size() ? memchr(base + from, '\n', m->input.size() - from) : nullptr;
    if (!lf) {
        m->scanned = m->input.size();
        return 0;
    }
    size_t end = (size_t)(static_cast<const char *>(lf) - base);
    size_t text_end = end > m->start && base[end - 1] == '\r' ? end - 1 : end;
    m->line.assign(base + m->start, text_end - m->start);
    m->start = end + 1;
    m->scanned = m->start;
    *line = &m->line[0];
    return 1;
}

size_t __wrap_csock_input_bytes_left(csock *sock) {
    MemorySocket *m = Mem(sock);
    return m ? m->left() : __real_csock_input_bytes_left(sock);
}

int __wrap_csock_vprintf(csock *sock, const char *fmt, va_list ap) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_vprintf(sock, fmt, ap);
    if (m->closing || !fmt)
        return -1;
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return -1;
    std::string text((size_t)n + 1, '\0');
    vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize((size_t)n);
    MemoryCsockAccess::output(m->owner) += text;
    return n;
}

int __wrap_csock_bwrite(csock *sock, const void *data, size_t len) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_bwrite(sock, data, len);
    if (m->closing || (len > 0 && !data))
        return -1;
    MemoryCsockAccess::output(m->owner).append(static_cast<const char *>(data), len);
    return (int)len;
}

int __wrap_csock_flush(csock *sock, int a, int b) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_flush(sock, a, b);
    return m->closing ? -1 : 0;
}

size_t __wrap_csock_output_bytes_left(csock *sock) {
    MemorySocket *m = Mem(sock);
    return m ? 0 : __real_csock_output_bytes_left(sock);
}

int __wrap_csock_setoutputresume(csock *sock, size_t mark, csock_cb cb) {
    MemorySocket *m = Mem(sock);
    if (!m)
        return __real_csock_setoutputresume(sock, mark, cb);
    if (m->closing)
        return -1;
    m->resume = cb;
    m->resume_due = cb != nullptr;  // the output has always left already
    return 0;
}

static void OwnerCloses(MemorySocket *m) {
    MemoryCsockAccess::owner_closed(m->owner);
    m->closing = true;
    m->resume_due = false;
    // A registered socket gets its closed callback once the current
    // callback returns; any other gets none (Connect then drops it).
    if (m->registered)
        m->closed_due = true;
}

void __wrap_csock_close(csock *sock, int flags) {
    MemorySocket *m = Mem(sock);
    if (!m) {
        __real_csock_close(sock, flags);
        return;
    }
    OwnerCloses(m);
}

void __wrap_csock_fastclose(csock *sock) {
    MemorySocket *m = Mem(sock);
    if (!m) {
        __real_csock_fastclose(sock);
        return;
    }
    m->input.clear();
    m->start = m->scanned = 0;
    OwnerCloses(m);
}

}  // extern "C"
