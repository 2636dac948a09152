// Sockets: a record around one file descriptor with one persistent event on
// it (reading, writing, or both), input and output buffers, and for TLS an
// OpenSSL session driven without blocking.
//
// Life of a socket:
//   CONNECTING  connect() under way (the write event waits for it)
//   HANDSHAKE   TLS handshake under way (SSL_connect, read or write event)
//   OPEN        connected; input and output flow
//   CLOSING     csock_close(): output drains, then the socket closes
//   CLOSED      the descriptor is gone; callbacks still due are delivered
//
// Input.  A readable descriptor is read in large blocks (at least
// kReadBlock, or the size csock_setibuf() asked for) as long as the kernel
// fills them, one receive callback per block.  A socket with no unread input
// reads into one block shared by every socket of the loop (callbacks run
// one at a time), so that a connection at rest holds no input buffer; what
// the owner leaves unread when its callback returns moves into a buffer of
// the socket's own, which later reads append to and which goes once it is
// empty.  Reading pauses while kInputLimit bytes wait unread and goes on as
// the owner takes input.
//
// No busy loop: a receive callback comes only for progress, that is when
// input arrived since the last callback, or when the owner took input in the
// last callback and input still waits.  The input timeout is re-armed when
// bytes arrive or the owner takes them, never for a callback, so that it
// fires in every state (reading paused, handshake under way).
//
// Every callback runs from the loop.  Work that an operation starts but must
// not do inside the call (the failure and closed callbacks, a receive for
// input that waited before csock_connection, an output resume, sending what
// was queued, a send error) is marked "due" and done from the loop by one
// event that runs the sockets with work due in turn, and after them the
// timers of interval 0 (timer.cpp), in the same turn.  The record itself is
// released only there, after the last callback, so that a pointer the owner
// holds stays valid for as long as any callback of the socket can still run.
#include "zelcsock_internal.h"
#include "zelcsock_loop.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelcsock;

namespace {

enum State { CONNECTING, HANDSHAKE, OPEN, CLOSING, CLOSED };

// Reading pauses while this much input waits unread.
constexpr size_t kInputLimit = 1024 * 1024;
// The least number of bytes asked of the kernel in one read, and the size
// of the block shared by the sockets of the loop.
constexpr size_t kReadBlock = 128 * 1024;
// Reads of one socket per readiness report before the loop's other events
// get their turn (the descriptor is reported again while input waits).
constexpr int kReadsPerEvent = 8;
// An orderly close waits this long for the queued output to leave.
constexpr int kDrainSeconds = 30;
// Output is composed in one block shared by the loop's sockets (one socket
// holds it at a time) and normally leaves from there when csock_flush()
// sends it; output the kernel does not take at once, or more than the
// block holds, moves into a buffer of the socket's own, which goes once it
// is sent.  A connection at rest holds no output buffer either.
constexpr size_t kStageBlock = 16 * 1024;
constexpr size_t kFirstOutput = 1024;

alignas(64) char g_read_block[kReadBlock];
alignas(64) char g_out_stage[kStageBlock];
csock *g_stage_holder = nullptr;

}  // namespace

struct csock {
    State state;
    int fd;
    int family;
    event *io;        // persistent, on fd: EV_READ while reading, EV_WRITE while
                      // connect(), the handshake or output waits for the kernel
    event *in_timer;  // input timeout; the drain limit while CLOSING
    event *hs_timer;  // TLS handshake time limit
    SSL *ssl;
    TlsSettings tls;
    ConnectorJob *job;

    csock_cb on_connected, on_failed, on_receive, on_closed, on_timeout, on_resume;
    void *user;
    int reason;
    int io_error;  // a send failed: the connection ends from the loop
    int timeout_s;
    size_t resume_mark;
    size_t ibuf;
    tcclass_value tcclass;
    uint32_t netmark;
    char *line;  // the last line csock_getline() handed out
    size_t line_cap;

    // Input: in_buf[in_start, in_end) is unread; in_buf is g_read_block
    // (in_shared) or own, a block of own_cap bytes.  The first no_eol
    // unread bytes hold no line feed (csock_getline does not scan them again).
    char *in_buf;
    size_t in_start, in_end, no_eol;
    bool in_shared;
    char *own;
    size_t own_cap;
    // Output: out[out_start, out_end) is queued.
    char *out;
    size_t out_start, out_end, out_cap;

    bool reading;  // io waits for EV_READ
    bool writing;  // io waits for EV_WRITE
    bool tls_read_wants_write, tls_write_wants_read;
    bool in_receive;      // the receive callback runs
    bool consumed;        // the owner took input during it
    bool fresh;           // progress since the last receive callback
    bool had_connection;  // csock_connection() registered the callbacks
    bool failed_due, closed_due, receive_due, resume_due, send_due;
    bool finished;  // no callback is left: release when its due work runs next
    bool queued;    // in the list of sockets with work due
    csock *due_prev, *due_next;
};

namespace zelcsock {

int reason_from_errno(int err) {
    switch (err) {
    case 0: return CSOCK_REASON_FAILURE;
    case ECONNREFUSED: return CSOCK_REASON_REFUSED;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED: return CSOCK_REASON_RESET;
    case ETIMEDOUT: return CSOCK_REASON_TIMED_OUT;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL: return CSOCK_REASON_UNREACHABLE;
    case ENOMEM:
    case ENOBUFS: return CSOCK_REASON_NO_MEMORY;
    default: return CSOCK_REASON_SOCKET_ERROR;
    }
}

}  // namespace zelcsock

namespace {

// Sockets with work due, in order; one event of the loop does it.
csock *g_due_first = nullptr, *g_due_last = nullptr;
event *g_due = nullptr;

void unqueue(csock *s) {
    if (!s->queued)
        return;
    s->queued = false;
    (s->due_prev ? s->due_prev->due_next : g_due_first) = s->due_next;
    (s->due_next ? s->due_next->due_prev : g_due_last) = s->due_prev;
    s->due_prev = s->due_next = nullptr;
}

void schedule(csock *s) {
    if (!s->queued) {
        s->queued = true;
        s->due_prev = g_due_last;
        s->due_next = nullptr;
        (g_due_last ? g_due_last->due_next : g_due_first) = s;
        g_due_last = s;
    }
    event_active(g_due, EV_TIMEOUT, 1);
}

void io_ready(evutil_socket_t fd, short what, void *arg);

// Makes the socket's event wait for what reading and writing need.
void set_io(csock *s, bool rd, bool wr) {
    if (!s->io || (rd == s->reading && wr == s->writing))
        return;
    s->reading = rd;
    s->writing = wr;
    event_del(s->io);
    short what = (short)((rd ? EV_READ : 0) | (wr ? EV_WRITE : 0));
    if (what == 0)
        return;
    event_assign(s->io, loop_base(), s->fd, (short)(what | EV_PERSIST), io_ready, s);
    event_add(s->io, nullptr);
    if (rd && s->ssl && SSL_has_pending(s->ssl))
        event_active(s->io, EV_READ, 1);  // decrypted input waits in the session
}

void set_reason(csock *s, int reason) {
    if (s->reason == 0)
        s->reason = reason;
}

size_t in_len(const csock *s) { return s->in_end - s->in_start; }
size_t out_len(const csock *s) { return s->out_end - s->out_start; }

void want_read(csock *s, bool on) { set_io(s, on, s->writing); }
void want_write(csock *s, bool on) { set_io(s, s->reading, on); }

void stop_timers(csock *s) {
    if (s->in_timer)
        evtimer_del(s->in_timer);
    if (s->hs_timer)
        evtimer_del(s->hs_timer);
}

void drop_input(csock *s) {
    ZC_FREE(s->own);
    s->own = nullptr;
    s->own_cap = 0;
    s->in_buf = nullptr;
    s->in_start = s->in_end = s->no_eol = 0;
    s->in_shared = false;
}

bool staged(const csock *s) { return s->out == g_out_stage; }

void drop_output(csock *s) {
    if (staged(s))
        g_stage_holder = nullptr;
    else
        ZC_FREE(s->out);
    s->out = nullptr;
    s->out_start = s->out_end = s->out_cap = 0;
}

// The size a buffer of cap bytes grows to when it must hold need bytes:
// twice its size, or need, or least, whichever is largest.
size_t grown_capacity(size_t cap, size_t need, size_t least) {
    size_t grown = cap * 2;
    if (grown < need)
        grown = need;
    if (grown < least)
        grown = least;
    return grown;
}

// Moves the queued output into a new buffer of the socket's own with room
// for extra more bytes; false when memory ran out (nothing changes then).
bool output_to_own(csock *s, size_t extra) {
    size_t queued = s->out_end - s->out_start;
    size_t cap = grown_capacity(s->out_cap, queued + extra, kFirstOutput);
    char *own = static_cast<char *>(ZC_MALLOC(cap));
    if (!own)
        return false;
    if (queued > 0)
        memcpy(own, s->out + s->out_start, queued);
    if (staged(s))
        g_stage_holder = nullptr;
    else
        ZC_FREE(s->out);
    s->out = own;
    s->out_cap = cap;
    s->out_start = 0;
    s->out_end = queued;
    return true;
}

// Moves input left in the shared block into the socket's own buffer, and
// lets an emptied own buffer go.  False when memory for it ran out (the
// input is then dropped).
bool settle_input(csock *s) {
    size_t n = in_len(s);
    if (s->in_shared) {
        s->in_shared = false;
        if (n == 0) {
            s->in_buf = s->own;
            s->in_start = s->in_end = 0;
            return true;
        }
        if (s->own_cap < n) {
            size_t cap = n < 4096 ? 4096 : n;
            char *bigger = static_cast<char *>(ZC_MALLOC(cap));
            if (!bigger) {
                drop_input(s);
                return false;
            }
            ZC_FREE(s->own);
            s->own = bigger;
            s->own_cap = cap;
        }
        memcpy(s->own, s->in_buf + s->in_start, n);
        s->in_buf = s->own;
        s->in_start = 0;
        s->in_end = n;
        return true;
    }
    if (n == 0 && s->own) {
        drop_input(s);  // a connection at rest holds no input buffer
    }
    return true;
}

// Room for want more input bytes at in_buf + in_end; NULL when memory ran
// out.  With no unread input the shared block serves when it is large enough.
char *input_room(csock *s, size_t want) {
    size_t n = in_len(s);
    if (n == 0 && want <= kReadBlock) {
        s->in_buf = g_read_block;
        s->in_shared = true;
        s->in_start = s->in_end = 0;
        return g_read_block;
    }
    if (s->own && s->in_buf == s->own && s->own_cap - s->in_end >= want)
        return s->own + s->in_end;
    if (s->own && s->in_buf == s->own && s->own_cap - n >= want && s->in_start >= n) {
        // The front that was read is at least as large as what is moved:
        // each byte is moved a bounded number of times.
        memcpy(s->own, s->own + s->in_start, n);
    } else {
        size_t cap = grown_capacity(s->own_cap, n + want, 0);
        char *bigger = static_cast<char *>(ZC_MALLOC(cap));
        if (!bigger)
            return nullptr;
        if (n > 0)
            memcpy(bigger, s->in_buf + s->in_start, n);
        ZC_FREE(s->own);
        s->own = bigger;
        s->own_cap = cap;
    }
    s->in_buf = s->own;
    s->in_start = 0;
    s->in_end = n;
    return s->own + n;
}

// Drops the descriptor and, unless keep_input, the buffered input and the
// TLS session.  Queued output goes either way.
void drop_transport(csock *s, bool keep_input) {
    stop_timers(s);
    want_read(s, false);
    want_write(s, false);
    if (!keep_input) {
        drop_input(s);
        if (s->ssl) {
            // OpenSSL would make the session of a connection that sent no
            // close_notify unresumable; only a failed one must not be
            // resumed (OpenSSL and tls_forget_session see to that), not one
            // whose peer left first or that was closed at once.
            SSL_set_shutdown(s->ssl, SSL_get_shutdown(s->ssl) | SSL_SENT_SHUTDOWN);
            SSL_free(s->ssl);
            s->ssl = nullptr;
        }
    }
    drop_output(s);
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

void destroy(csock *s) {
    drop_transport(s, false);
    unqueue(s);
    if (s->io)
        event_free(s->io);
    if (s->in_timer)
        event_free(s->in_timer);
    if (s->hs_timer)
        event_free(s->hs_timer);
    ZC_FREE(s->line);
    ZC_FREE(s);
}

// Releases a socket whose owner let it go before ever registering it, and
// tells its connector job, if any, that the owner closed it.
void discard_unregistered(csock *s) {
    ConnectorJob *job = s->job;
    sock_discard(s);
    if (job)
        connector_socket_closed_by_owner(job, s);
}

// The connection ended (peer, error, or an orderly close that finished).
void end_connection(csock *s, int reason, bool keep_input) {
    if (s->state == CLOSED)
        return;
    bool owner_closed = s->state == CLOSING;  // csock_close() and the output drained
    set_reason(s, reason);
    s->state = CLOSED;
    drop_transport(s, keep_input);
    if (s->had_connection) {
        s->closed_due = true;
        schedule(s);
    } else if (owner_closed) {
        // An orderly close of a socket that was never registered has
        // drained: nobody is left to release it.
        discard_unregistered(s);
    }
    // Otherwise, without csock_connection() no callback follows; the socket
    // waits for its owner to register (the closed callback then follows) or
    // close it.
}

// The connection attempt failed.
void fail_connect(csock *s, int reason) {
    if (s->state == CLOSED)
        return;
    set_reason(s, reason);
    s->state = CLOSED;
    drop_transport(s, false);
    s->failed_due = true;
    schedule(s);
}

void arm_input_timer(csock *s) {
    if (!s->in_timer || s->timeout_s <= 0 || !s->on_timeout || s->state == CLOSING || s->state == CLOSED)
        return;
    struct timeval tv = {s->timeout_s, 0};
    evtimer_add(s->in_timer, &tv);
}

void apply_tcclass(csock *s) {
    if (s->fd < 0)
        return;
    int v = (int)s->tcclass;
    if (s->family == AF_INET6)
        setsockopt(s->fd, IPPROTO_IPV6, IPV6_TCLASS, &v, sizeof v);
    else {
        v &= 0xFF;
        setsockopt(s->fd, IPPROTO_IP, IP_TOS, &v, sizeof v);
    }
}

void apply_netmark(csock *s) {
    if (s->fd < 0)
        return;
    unsigned v = s->netmark;
    setsockopt(s->fd, SOL_SOCKET, SO_MARK, &v, sizeof v);  // needs CAP_NET_ADMIN
}

// The owner took n input bytes.
void consume(csock *s, size_t n) {
    s->in_start += n;
    s->no_eol = s->no_eol > n ? s->no_eol - n : 0;
    if (s->in_start == s->in_end)
        s->in_start = s->in_end = 0;
    if (s->in_receive)
        s->consumed = true;  // the timer is re-armed when the callback returns
    else
        arm_input_timer(s);
    if (s->state == OPEN && !s->reading && in_len(s) < kInputLimit)
        want_read(s, true);  // reading goes on
}

// Tells the owner of progress on its input; the shared block is settled
// afterwards.  *rearmed (when given) tells whether the input timer was
// armed again for input the owner took.  False when the socket can no
// longer hold its input.
bool deliver_receive(csock *s, bool *rearmed = nullptr) {
    if (s->fresh && in_len(s) > 0 && s->state == OPEN && s->had_connection && s->on_receive) {
        s->in_receive = true;
        s->consumed = false;
        s->on_receive(s, s->user);
        s->in_receive = false;
        s->fresh = s->consumed;
        if (s->consumed) {
            arm_input_timer(s);
            if (rearmed)
                *rearmed = true;
            if (in_len(s) > 0 && s->state == OPEN) {
                // Input is still waiting after the owner made progress: it
                // is told again from the loop.
                s->receive_due = true;
                schedule(s);
            }
        }
    }
    return settle_input(s);
}

void push_output(csock *s);

// A TLS write that failed on the transport (the peer reset or closed it):
// when the peer's last record was an alert (a server that refused the
// handshake's client certificate, under TLS 1.3 after the handshake), the
// connection ended for that alert, which is what the owner needs to hear.
// SSL_peek takes in what waits without consuming application data.
int tls_write_failure_reason(csock *s, int transport_reason) {
    ERR_clear_error();
    char byte;
    int n = SSL_peek(s->ssl, &byte, 1);
    int reason = n <= 0 && SSL_get_error(s->ssl, n) == SSL_ERROR_SSL ? CSOCK_REASON_TLS_ERROR : transport_reason;
    ERR_clear_error();
    return reason;
}

// The queue left before the due work came to send it: the socket leaves
// the list of due work unless it has other work there, so that the loop
// does not wake for nothing.
void sent_before_due(csock *s) {
    if (!s->send_due)
        return;
    s->send_due = false;
    if (!s->failed_due && !s->closed_due && !s->receive_due && !s->resume_due && !s->io_error && !s->finished) {
        unqueue(s);
        if (!g_due_first && !timer_immediate_waiting())
            event_del(g_due);
    }
}

// Reads what the kernel (or the TLS session) has, block by block.
void pull_input(csock *s) {
    for (int round = 0; round < kReadsPerEvent && s->state == OPEN; round++) {
        size_t unread = in_len(s);
        if (unread >= kInputLimit) {
            want_read(s, false);  // paused until the owner takes input
            return;
        }
        size_t want = s->ibuf > kReadBlock ? s->ibuf : kReadBlock;
        if (want > kInputLimit - unread)
            want = kInputLimit - unread;
        char *dst = input_room(s, want);
        if (!dst) {
            end_connection(s, CSOCK_REASON_NO_MEMORY, false);
            return;
        }
        size_t got = 0;
        int end_reason = 0;  // the stream ended or failed after the bytes got
        if (!s->ssl) {
            ssize_t n;
            do
                n = recv(s->fd, dst, want, 0);
            while (n < 0 && errno == EINTR);
            if (n > 0)
                got = (size_t)n;
            else if (n == 0)
                end_reason = CSOCK_REASON_PEER_CLOSED;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                end_reason = reason_from_errno(errno);
        } else {
            while (got < want) {
                ERR_clear_error();
                size_t ask = want - got;
                int n = SSL_read(s->ssl, dst + got, ask > (size_t)INT_MAX ? INT_MAX : (int)ask);
                if (n > 0) {
                    got += (size_t)n;
                    continue;
                }
                int err = SSL_get_error(s->ssl, n);
                if (err == SSL_ERROR_WANT_READ)
                    break;
                if (err == SSL_ERROR_WANT_WRITE) {
                    s->tls_read_wants_write = true;
                    want_write(s, true);
                    break;
                }
                // An orderly end (close_notify) is 10, the TCP stream's end
                // without it a truncation (18), an alert or a bad record 17.
                if (err == SSL_ERROR_ZERO_RETURN)
                    end_reason = tls_end_reason(s->ssl);
                else if (err == SSL_ERROR_SYSCALL && errno != 0)
                    end_reason = reason_from_errno(errno);
                else if (err == SSL_ERROR_SYSCALL)
                    end_reason = CSOCK_REASON_TLS_TRUNCATED;
                else
                    end_reason = CSOCK_REASON_TLS_ERROR;
                if (end_reason == CSOCK_REASON_TLS_ERROR)
                    tls_forget_session(s->ssl);  // a session that failed is not resumed
                ERR_clear_error();
                break;
            }
        }
        if (got > 0) {
            s->in_end += got;
            s->fresh = true;
            // Bytes arrived: the input timer starts again, once for the read
            // and the owner's taking of them together.
            bool rearmed = false;
            if (!deliver_receive(s, &rearmed)) {
                end_connection(s, CSOCK_REASON_NO_MEMORY, false);
                return;
            }
            if (!rearmed)
                arm_input_timer(s);
        } else {
            settle_input(s);
        }
        if (end_reason != 0) {
            // Input that waited stays readable in the closed callback.
            end_connection(s, end_reason, true);
            return;
        }
        if (got < want)
            return;  // the kernel has nothing more for now
    }
    // The loop's other events get their turn; decrypted input that waits in
    // the session is not announced by the descriptor.
    if (s->state == OPEN && s->reading && s->ssl && SSL_has_pending(s->ssl))
        event_active(s->io, EV_READ, 1);
}

// Ends an orderly close whose output has left.
void finish_close(csock *s) {
    if (s->ssl) {
        ERR_clear_error();
        SSL_shutdown(s->ssl);  // close_notify, best effort
        ERR_clear_error();
    } else if (s->fd >= 0) {
        shutdown(s->fd, SHUT_WR);
    }
    end_connection(s, 0, false);
}

// Hands queued output to the kernel (or the TLS session) as far as it takes
// it.  Runs no callback: a failure ends the connection from the loop.
void push_output(csock *s) {
    if (s->io_error || (s->state != OPEN && s->state != CLOSING))
        return;
    while (out_len(s) > 0) {
        size_t len = out_len(s);
        const char *from = s->out + s->out_start;
        if (!s->ssl) {
            ssize_t n = send(s->fd, from, len, MSG_NOSIGNAL);
            if (n > 0) {
                s->out_start += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                want_write(s, true);
                break;
            }
            s->io_error = reason_from_errno(n < 0 ? errno : 0);
        } else {
            ERR_clear_error();
            int n = SSL_write(s->ssl, from, len > (size_t)INT_MAX ? INT_MAX : (int)len);
            if (n > 0) {
                s->out_start += (size_t)n;
                continue;
            }
            int err = SSL_get_error(s->ssl, n);
            if (err == SSL_ERROR_WANT_WRITE) {
                want_write(s, true);
                break;
            }
            if (err == SSL_ERROR_WANT_READ) {
                s->tls_write_wants_read = true;
                want_read(s, true);
                break;
            }
            s->io_error = err == SSL_ERROR_SYSCALL && errno != 0 ? reason_from_errno(errno) : CSOCK_REASON_TLS_ERROR;
            ERR_clear_error();
            if (s->io_error != CSOCK_REASON_TLS_ERROR)
                s->io_error = tls_write_failure_reason(s, s->io_error);
        }
        drop_output(s);  // the connection ends: the output is of no use
        schedule(s);
        return;
    }
    if (out_len(s) > 0 && staged(s) && !output_to_own(s, 0)) {
        // What waits for the kernel leaves the shared block.
        drop_output(s);
        s->io_error = CSOCK_REASON_NO_MEMORY;
        schedule(s);
        return;
    }
    if (out_len(s) == 0) {
        sent_before_due(s);
        drop_output(s);
        if (!s->tls_read_wants_write)
            want_write(s, false);
        if (s->state == CLOSING) {
            finish_close(s);
            return;
        }
    }
    if (s->on_resume && out_len(s) <= s->resume_mark && !s->resume_due) {
        s->resume_due = true;
        schedule(s);
    }
}

// Room for n more output bytes at out + out_end; NULL when memory ran out.
char *output_room(csock *s, size_t n) {
    size_t queued = out_len(s);
    if (s->out && s->out_cap - s->out_end >= n)
        return s->out + s->out_end;
    if (!s->out && n <= kStageBlock) {
        // An empty queue takes the shared block; output another socket
        // left there unsent moves into that socket's own buffer.
        if (g_stage_holder && out_len(g_stage_holder) == 0)
            drop_output(g_stage_holder);
        else if (g_stage_holder && !output_to_own(g_stage_holder, 0))
            return output_to_own(s, n) ? s->out : nullptr;
        g_stage_holder = s;
        s->out = g_out_stage;
        s->out_cap = kStageBlock;
        s->out_start = s->out_end = 0;
        return s->out;
    }
    if (staged(s))
        return output_to_own(s, n) ? s->out + s->out_end : nullptr;
    if (s->out && s->out_cap - queued >= n && s->out_start >= queued) {
        memcpy(s->out, s->out + s->out_start, queued);  // the sent front is at least as large
    } else if (!output_to_own(s, n)) {
        return nullptr;
    }
    s->out_start = 0;
    s->out_end = queued;
    return s->out + queued;
}

// New output was queued: it leaves from the loop unless csock_flush()
// sends it first.
void output_queued(csock *s) {
    if (!s->writing && !s->send_due) {
        s->send_due = true;
        schedule(s);
    }
}

void deliver_connected(csock *s) {
    int rc;
    if (s->job)
        rc = connector_socket_connected(s->job, s);
    else
        rc = s->on_connected ? s->on_connected(s, s->user) : 0;
    // -1: the owner is gone.  A socket it did not take would stay open
    // for ever; close it.
    if (rc < 0 && !s->had_connection && s->state == OPEN)
        sock_discard(s);
}

// The TCP connection or the TLS handshake is up.
void now_open(csock *s) {
    s->state = OPEN;
    want_write(s, false);
    want_read(s, true);
    if (s->ssl && SSL_has_pending(s->ssl))
        event_active(s->io, EV_READ, 1);  // application data came with the handshake
    deliver_connected(s);
}

void continue_handshake(csock *s) {
    ERR_clear_error();
    int rc = SSL_connect(s->ssl);
    if (rc == 1) {
        evtimer_del(s->hs_timer);
        int refused = tls_resumed_check(s->ssl, s->tls);
        if (refused != 0) {
            tls_forget_session(s->ssl);
            fail_connect(s, refused);
            return;
        }
        now_open(s);
        return;
    }
    int err = SSL_get_error(s->ssl, rc);
    if (err == SSL_ERROR_WANT_READ) {
        want_write(s, false);
        want_read(s, true);
    } else if (err == SSL_ERROR_WANT_WRITE) {
        want_write(s, true);
    } else {
        int reason = tls_failure_reason(s->ssl, s->tls);
        ERR_clear_error();
        fail_connect(s, reason);
    }
}

void tcp_connected(csock *s) {
    if (!s->ssl) {
        now_open(s);
        return;
    }
    // The handshake's last flight and the first request are two writes
    // before any answer: with Nagle's algorithm the request would wait for
    // the server's delayed acknowledgement (40 ms on Linux) on every
    // resumed TLS 1.2 handshake.
    int one = 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (SSL_set_fd(s->ssl, s->fd) != 1) {
        ERR_clear_error();
        fail_connect(s, CSOCK_REASON_NO_MEMORY);
        return;
    }
    SSL_set_connect_state(s->ssl);
    s->state = HANDSHAKE;
    struct timeval tv = {(time_t)(s->tls.handshake_ms / 1000), (suseconds_t)(s->tls.handshake_ms % 1000) * 1000};
    evtimer_add(s->hs_timer, &tv);
    continue_handshake(s);
}

void connect_ready(csock *s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == EINPROGRESS || err == EINTR)
        return;  // the write event stays
    if (err != 0) {
        fail_connect(s, reason_from_errno(err));
        return;
    }
    tcp_connected(s);
}

void read_ready(evutil_socket_t, short, void *arg) {
    csock *s = static_cast<csock *>(arg);
    switch (s->state) {
    case HANDSHAKE: continue_handshake(s); return;
    case OPEN:
    case CLOSING:
        if (s->tls_write_wants_read) {
            s->tls_write_wants_read = false;
            push_output(s);
        }
        if (s->state == OPEN && in_len(s) < kInputLimit)
            pull_input(s);
        else if (s->state == OPEN || s->state == CLOSING)
            want_read(s, false);  // reading is paused, or over
        return;
    default: return;
    }
}

void write_ready(evutil_socket_t, short, void *arg) {
    csock *s = static_cast<csock *>(arg);
    switch (s->state) {
    case CONNECTING: connect_ready(s); return;
    case HANDSHAKE: continue_handshake(s); return;
    case OPEN:
    case CLOSING:
        if (s->tls_read_wants_write) {
            s->tls_read_wants_write = false;
            if (s->state == OPEN)
                pull_input(s);
        }
        push_output(s);
        if (out_len(s) == 0 && !s->tls_read_wants_write)
            want_write(s, false);
        return;
    default: return;
    }
}

void input_timeout_cb(evutil_socket_t, short, void *arg) {
    csock *s = static_cast<csock *>(arg);
    if (s->state == CLOSING) {
        end_connection(s, CSOCK_REASON_TIMED_OUT, false);  // the output never drained
        return;
    }
    if (s->state == CLOSED || !s->on_timeout)
        return;
    arm_input_timer(s);  // again after another quiet period, unless closed meanwhile
    s->on_timeout(s, s->user);
}

void handshake_timeout_cb(evutil_socket_t, short, void *arg) {
    csock *s = static_cast<csock *>(arg);
    if (s->state == HANDSHAKE)
        fail_connect(s, CSOCK_REASON_TLS_TIMEOUT);
}

void io_ready(evutil_socket_t fd, short what, void *arg) {
    csock *s = static_cast<csock *>(arg);
    if (what & EV_WRITE)
        write_ready(fd, what, arg);
    if ((what & EV_READ) && s->state != CLOSED)
        read_ready(fd, what, arg);
}

// What is due for one socket.
void run_due_work(csock *s) {
    if (s->failed_due && !s->finished) {
        s->failed_due = false;
        s->finished = true;
        if (s->job)
            connector_socket_failed(s->job, s);
        else if (s->on_failed)
            s->on_failed(s, s->user);
    }
    if (s->io_error && !s->finished) {
        int reason = s->io_error;
        s->io_error = 0;
        if (s->state == OPEN || s->state == CLOSING)
            end_connection(s, reason, s->state == OPEN);
    }
    if (s->send_due && !s->finished) {
        s->send_due = false;
        push_output(s);
    }
    if (s->receive_due && !s->finished) {
        s->receive_due = false;
        if (!deliver_receive(s))
            end_connection(s, CSOCK_REASON_NO_MEMORY, false);
    }
    if (s->resume_due && !s->finished) {
        s->resume_due = false;
        csock_cb cb = s->on_resume;
        if (cb && s->state == OPEN && out_len(s) <= s->resume_mark) {
            s->on_resume = nullptr;
            cb(s, s->user);
        }
    }
    if (s->closed_due && !s->finished) {
        s->closed_due = false;
        s->finished = true;
        if (s->on_closed)
            s->on_closed(s, s->user);
    }
    if (s->finished)
        destroy(s);
}

// The sockets' due work first, then the timers of interval 0, one at a time
// (what a timer's callback makes due for a socket comes before the next).
void run_due(evutil_socket_t, short, void *) {
    do {
        while (g_due_first) {
            csock *s = g_due_first;
            unqueue(s);
            run_due_work(s);
        }
    } while (timer_run_immediate());
}

bool valid_family(const csock_sockaddr *a) {
    return a && (a->u.sa.sa_family == AF_INET || a->u.sa.sa_family == AF_INET6);
}

socklen_t addr_len(const csock_sockaddr *a) {
    return a->u.sa.sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// The unspecified address with port 0 of any family: no bind needed.
bool is_any(const csock_sockaddr *a) {
    if (a->u.sa.sa_family == AF_INET)
        return a->u.in4.sin_addr.s_addr == 0 && a->u.in4.sin_port == 0;
    static const struct in6_addr any = IN6ADDR_ANY_INIT;
    return memcmp(&a->u.in6.sin6_addr, &any, sizeof any) == 0 && a->u.in6.sin6_port == 0;
}

csock *new_socket(event_base *base) {
    csock *s = static_cast<csock *>(ZC_CALLOC(1, sizeof(csock)));
    if (!s)
        return nullptr;
    s->fd = -1;
    if (!g_due)
        g_due = event_new(base, -1, 0, run_due, nullptr);
    s->in_timer = evtimer_new(base, input_timeout_cb, s);
    if (!g_due || !s->in_timer) {
        if (s->in_timer)
            event_free(s->in_timer);
        ZC_FREE(s);
        return nullptr;
    }
    return s;
}

bool can_write(csock *s) { return s && s->fd >= 0 && s->state == OPEN; }

}  // namespace

namespace zelcsock {

bool sock_wake_due() {
    if (!g_due) {
        event_base *base = loop_base();
        g_due = base ? event_new(base, -1, 0, run_due, nullptr) : nullptr;
        if (!g_due)
            return false;
    }
    event_active(g_due, EV_TIMEOUT, 1);
    return true;
}

csock *sock_start(const csock_sockaddr *remote, const csock_sockaddr *local, zelssl_ctx *ctx, const char *host,
                  csock_cb connected, csock_cb failed, csock_cb preconnect, void *user, ConnectorJob *job) {
    if (!valid_family(remote))
        return nullptr;
    if (local && !is_any(local) && local->u.sa.sa_family != remote->u.sa.sa_family)
        return nullptr;
    event_base *base = loop_base();
    if (!base)
        return nullptr;
    csock *s = new_socket(base);
    if (!s)
        return nullptr;
    s->family = remote->u.sa.sa_family;
    s->on_connected = connected;
    s->on_failed = failed;
    s->user = user;
    s->job = job;
    if (ctx) {
        s->ssl = tls_new_session(ctx, host, remote, &s->tls);
        s->hs_timer = evtimer_new(base, handshake_timeout_cb, s);
        if (!s->ssl || !s->hs_timer) {
            destroy(s);
            return nullptr;
        }
    }
    s->fd = socket(s->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0 || (local && !is_any(local) && bind(s->fd, &local->u.sa, addr_len(local)) != 0)) {
        destroy(s);
        return nullptr;
    }
    s->io = event_new(base, s->fd, EV_PERSIST, io_ready, s);
    if (!s->io) {
        destroy(s);
        return nullptr;
    }
    s->state = CONNECTING;
    if (preconnect)
        preconnect(s, user);
    if (s->state != CONNECTING)
        return s;  // the owner closed it in the preconnect callback
    int rc = connect(s->fd, &remote->u.sa, addr_len(remote));
    if (rc == 0 || errno == EINPROGRESS) {
        // Done or not, the loop finishes the work: no callback runs inside
        // this call.
        want_write(s, true);
        return s;
    }
    fail_connect(s, reason_from_errno(errno));
    return s;
}

void sock_discard(csock *s) {
    if (!s || s->finished)
        return;
    s->state = CLOSED;
    drop_transport(s, false);
    s->failed_due = s->closed_due = s->receive_due = s->resume_due = s->send_due = false;
    s->io_error = 0;
    s->finished = true;
    s->job = nullptr;
    schedule(s);
}

// An accepted connection as an open socket (listen.cpp).
csock *sock_adopt(int fd, int family) {
    event_base *base = loop_base();
    csock *s = base ? new_socket(base) : nullptr;
    if (!s)
        return nullptr;
    s->family = family;
    s->io = event_new(base, fd, EV_PERSIST, io_ready, s);
    if (!s->io) {
        destroy(s);  // the descriptor stays the caller's
        return nullptr;
    }
    s->fd = fd;
    s->state = OPEN;
    want_read(s, true);
    return s;
}

void sock_owner_answered(csock *s, int rc) {
    if (rc < 0 && !s->had_connection)
        sock_discard(s);
}

void sock_clear_job(csock *s) {
    if (s)
        s->job = nullptr;
}

int sock_reason(csock *s) { return s ? s->reason : 0; }

void sock_loop_shutdown() {
    if (g_due)
        event_free(g_due);
    g_due = nullptr;
    g_due_first = g_due_last = nullptr;  // what was due is dropped with the loop
    g_stage_holder = nullptr;
}

SSL *sock_ssl(csock *s) {
    if (!s || !s->ssl || s->state == CONNECTING || s->state == HANDSHAKE || s->failed_due)
        return nullptr;
    return s->ssl;
}

}  // namespace zelcsock

extern "C" {

csock *csock_connect(const csock_sockaddr *remote, const csock_sockaddr *local, int flags, csock_cb connected,
                     csock_cb failed, csock_cb preconnect, void *user) {
    if (flags != 0)
        return nullptr;
    csock *s = sock_start(remote, local, nullptr, nullptr, connected, failed, preconnect, user, nullptr);
    return s && s->finished ? nullptr : s;
}

csock *csock_connect_ssl(zelssl_ctx *ctx, const csock_sockaddr *remote, const csock_sockaddr *local, int flags,
                         csock_cb connected, csock_cb failed, csock_cb preconnect, void *user) {
    if (flags != 0 || !ctx)
        return nullptr;
    csock *s = sock_start(remote, local, ctx, nullptr, connected, failed, preconnect, user, nullptr);
    return s && s->finished ? nullptr : s;
}

int csock_connection(csock *s, csock_cb receive, csock_cb closed, void *user) {
    if (!s || s->finished || s->state == CONNECTING || s->state == HANDSHAKE)
        return -1;
    if (s->had_connection) {
        // A later registration on an open connection replaces the callbacks
        // and the user data (the HTTP client reads a proxy's answer to
        // CONNECT with one receive callback, then the tunnel with another).
        if (s->state != OPEN)
            return -1;
        s->on_receive = receive;
        s->on_closed = closed;
        s->user = user;
        if (in_len(s) > 0) {
            s->fresh = true;  // news for the new owner
            s->receive_due = true;
            schedule(s);
        }
        return 0;
    }
    s->on_receive = receive;
    s->on_closed = closed;
    s->user = user;
    s->had_connection = true;
    if (s->state == CLOSED) {
        // The connection ended before the owner registered: report it now.
        s->closed_due = true;
        schedule(s);
    } else if (in_len(s) > 0) {
        s->fresh = true;
        s->receive_due = true;  // input that came before the registration
        schedule(s);
    }
    return 0;
}

void csock_setibuf(csock *s, size_t size) {
    if (!s)
        return;
    s->ibuf = size > kInputLimit ? kInputLimit : size;
}

int csock_setinputtimeout(csock *s, int seconds, csock_cb cb) {
    if (!s || s->finished || s->state == CLOSED || s->state == CLOSING || seconds < 0)
        return -1;
    s->timeout_s = seconds;
    s->on_timeout = cb;
    evtimer_del(s->in_timer);
    if (seconds > 0 && cb)
        arm_input_timer(s);
    return 0;
}

void csock_set_tcclass(csock *s, tcclass_value value) {
    if (!s)
        return;
    s->tcclass = value;
    apply_tcclass(s);
}

void csock_set_netmark(csock *s, uint32_t mark) {
    if (!s)
        return;
    s->netmark = mark;
    apply_netmark(s);
}

int csock_get_reason(csock *s) { return s ? s->reason : 0; }

size_t csock_getdata(csock *s, void *buf, size_t size) {
    if (!s || !buf || size == 0)
        return 0;
    size_t n = in_len(s);
    if (n == 0)
        return 0;
    if (n > size)
        n = size;
    memcpy(buf, s->in_buf + s->in_start, n);
    consume(s, n);
    return n;
}

size_t csock_peekdata(csock *s, const void **data) {
    if (!data)
        return 0;
    *data = nullptr;
    size_t n = s ? in_len(s) : 0;
    if (n > 0)
        *data = s->in_buf + s->in_start;
    return n;
}

void csock_consume(csock *s, size_t n) {
    if (!s || n == 0)
        return;
    size_t left = in_len(s);
    consume(s, n < left ? n : left);
}

int csock_getline(csock *s, char **line) {
    if (!s || !line)
        return 0;
    size_t avail = in_len(s);
    if (s->no_eol >= avail)
        return 0;
    const char *from = s->in_buf + s->in_start;
    const char *lf = static_cast<const char *>(memchr(from + s->no_eol, '\n', avail - s->no_eol));
    if (!lf) {
        s->no_eol = avail;  // the next call scans only what arrives later
        return 0;
    }
    size_t eol_at = (size_t)(lf - from);
    size_t n = eol_at > 0 && from[eol_at - 1] == '\r' ? eol_at - 1 : eol_at;
    bool shrink = s->line_cap > 65536 && n < 1024;  // a long line's block is not kept
    if (n + 1 > s->line_cap || shrink) {
        size_t cap = n + 1 < 128 ? 128 : n + 1;
        char *fit = static_cast<char *>(ZC_MALLOC(cap));
        if (fit) {
            ZC_FREE(s->line);
            s->line = fit;
            s->line_cap = cap;
        } else if (!shrink) {
            s->no_eol = eol_at;  // the line stays in the buffer
            return -1;
        }
    }
    memcpy(s->line, from, n);
    s->line[n] = '\0';
    s->no_eol = 0;
    consume(s, eol_at + 1);
    *line = s->line;
    return 1;
}

size_t csock_input_bytes_left(csock *s) { return s ? in_len(s) : 0; }

int csock_vprintf(csock *s, const char *fmt, va_list ap) {
    if (!can_write(s) || !fmt)
        return -1;
    if (!output_room(s, 0))
        return -1;
    size_t room = s->out_cap - s->out_end;
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(room > 0 ? s->out + s->out_end : nullptr, room, fmt, copy);
    va_end(copy);
    if (n < 0)
        return -1;
    if ((size_t)n >= room) {
        char *to = output_room(s, (size_t)n + 1);
        if (!to)
            return -1;
        va_copy(copy, ap);
        vsnprintf(to, (size_t)n + 1, fmt, copy);
        va_end(copy);
    }
    s->out_end += (size_t)n;
    if (n > 0)
        output_queued(s);
    return n;
}

int csock_bwrite(csock *s, const void *data, size_t len) {
    if (!can_write(s) || (len > 0 && !data) || len > (size_t)INT_MAX)
        return -1;
    if (len == 0)
        return 0;
    char *to = output_room(s, len);
    if (!to)
        return -1;
    memcpy(to, data, len);
    s->out_end += len;
    output_queued(s);
    return (int)len;
}

int csock_flush(csock *s, int, int) {
    if (!s || s->fd < 0 || (s->state != OPEN && s->state != CLOSING))
        return -1;
    // What fits the shared block is handed to the kernel now (a request
    // goes out without waiting for the loop); a larger queue leaves from
    // the loop, as does whatever the kernel does not take at once.
    if (!s->writing && staged(s))
        push_output(s);
    else if (out_len(s) > 0)
        output_queued(s);
    return 0;
}

size_t csock_output_bytes_left(csock *s) {
    if (!s || s->state == CLOSED)
        return 0;
    return out_len(s);
}

int csock_setoutputresume(csock *s, size_t mark, csock_cb cb) {
    if (!can_write(s) || !cb)
        return -1;
    s->on_resume = cb;
    s->resume_mark = mark;
    if (out_len(s) <= mark) {
        s->resume_due = true;
        schedule(s);
    }
    return 0;
}

void csock_close(csock *s, int) {
    if (!s || s->finished || s->state == CLOSING)
        return;
    if (s->state == CLOSED) {
        if (!s->had_connection)
            sock_discard(s);  // ended before registration; the owner lets it go
        return;
    }
    if (s->state != OPEN) {
        csock_fastclose(s);  // nothing was sent yet: nothing to wait for
        return;
    }
    s->state = CLOSING;
    s->on_resume = nullptr;
    s->receive_due = false;
    evtimer_del(s->in_timer);
    want_read(s, false);
    if (out_len(s) == 0) {
        finish_close(s);
        return;
    }
    struct timeval drain = {kDrainSeconds, 0};
    evtimer_add(s->in_timer, &drain);
    if (!s->writing && staged(s))
        push_output(s);
    else
        output_queued(s);
}

void csock_fastclose(csock *s) {
    if (!s || s->finished)
        return;
    if (s->state == CLOSED && !s->had_connection) {
        sock_discard(s);  // ended before registration; the owner lets it go
        return;
    }
    if (s->state == CLOSED)
        return;  // the closed callback is due already
    if (!s->had_connection) {
        // A socket that never had csock_connection() goes without callbacks.
        discard_unregistered(s);
        return;
    }
    s->state = CLOSED;
    drop_transport(s, false);
    s->closed_due = true;
    schedule(s);
}

int csock_get_fd(csock *s) { return s ? s->fd : -1; }

int csock_ssl_session_reused(csock *s) {
    SSL *ssl = sock_ssl(s);
    return ssl ? (SSL_session_reused(ssl) ? 1 : 0) : -1;
}

tcclass_value csock_get_tcclass(csock *s) { return s ? s->tcclass : 0; }
uint32_t csock_get_netmark(csock *s) { return s ? s->netmark : 0; }

}  // extern "C"
