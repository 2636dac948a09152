// http_client: construction and teardown, the connection state machine, the
// platform callbacks, connection errors, TLS contexts and small accessors.
//
// The connection state (conn_state, moved by move_to alone; the diagram is
// in docs/developing.md, "HTTP client connection states"):
//   idle            no socket, no connector job (IsDisconnected)
//   by_address      csock_connect / csock_connect_ssl under way
//   by_name         a connector job runs (connector_host); its socket from
//                   the preconnect callback on
//   tunnelling      the proxy's socket registered, CONNECT sent, its first
//                   answer awaited
//   connected       receive and closed callbacks registered, the receiver is
//                   driven (IsConnected)
//   closing         connected, and the client let the socket go (disconnect
//                   in order, input timeout, a refused write): requests may
//                   still begin, nothing is written, the closed callback
//                   reports (IsConnected until then)
//   tunnel_closing  tunnelling, and the input timeout let the socket go: the
//                   closed callback reports the failed tunnel
//   cancelled       tunnelling, and disconnect() closed the socket: the
//                   closed callback only releases the cell
// A failed attempt ends through attempt_failed, which reports to the
// receiver once.  Every platform registration carries the callback cell
// (cbdata): a slab word holding the client's address.  Leaving a
// registration behind always empties the cell first; whoever is the last to
// hold it releases it.
#include "http_client.h"

#include <arpa/inet.h>
#include <assert.h>
#include <string.h>
#include <type_traits>
#include <zlib.h>

#include "dezivoclient.h"
#include "dovovi_alloc.h"
#include "http_client_internal.h"

namespace dovovi {

const char *const http_client_debug_tag = "http_client";

namespace {

// The process-wide debug handle, taken by the first constructor.
int g_debug_handle = -1;
bool g_debug_handle_taken = false;

http_client *client_of(void *cell) { return cell ? *static_cast<http_client **>(cell) : nullptr; }

// What a socket callback does with its socket when the client has gone.
constexpr bool kCloseWhenGone = true;

// The trampoline of a socket callback whose cell holds the client: -1 when
// the client has gone (after closing the socket if close_when_gone), else
// the handler's result (0 for a handler without one).  The handler takes the
// socket or nothing.
template <auto Handler, bool close_when_gone = false>
int forward(csock *s, void *cell) {
    http_client *c = client_of(cell);
    if (!c) {
        if constexpr (close_when_gone)
            csock_fastclose(s);
        return -1;
    }
    if constexpr (std::is_invocable_v<decltype(Handler), http_client *, csock *>) {
        if constexpr (std::is_void_v<std::invoke_result_t<decltype(Handler), http_client *, csock *>>) {
            (c->*Handler)(s);
            return 0;
        } else {
            return (c->*Handler)(s);
        }
    } else if constexpr (std::is_void_v<std::invoke_result_t<decltype(Handler), http_client *>>) {
        (c->*Handler)();
        return 0;
    } else {
        return (c->*Handler)();
    }
}

bool same_text(const char *a, const char *b) {
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// Two TLS parameter records make the same context.
bool ssl_params_equal(const zelssl_params &a, const zelssl_params &b) {
    return same_text(a.ca_file, b.ca_file) && same_text(a.cert_file, b.cert_file) &&
           same_text(a.key_file, b.key_file) && same_text(a.ca_path, b.ca_path) && same_text(a.ciphers, b.ciphers) &&
           a.min_version == b.min_version && a.verify == b.verify && a.passwd_cb == b.passwd_cb &&
           a.passwd_user == b.passwd_user && a.handshake_timeout_ms == b.handshake_timeout_ms &&
           memcmp(a.reserved, b.reserved, sizeof a.reserved) == 0;
}

void free_ssl_params_copy(zelssl_params *p) {
    DV_FREE(p->ca_file);
    DV_FREE(p->cert_file);
    DV_FREE(p->key_file);
    DV_FREE(p->ca_path);
    DV_FREE(p->ciphers);
    memset(p, 0, sizeof *p);
}

char *dup_or_null(const char *s) { return s ? DV_STRDUP(s) : nullptr; }

// A deep copy: the five strings are duplicated.  A string that cannot be
// copied stays NULL, which only makes the next comparison rebuild the
// context.
void copy_ssl_params(zelssl_params *dst, const zelssl_params &src) {
    *dst = src;
    dst->ca_file = dup_or_null(src.ca_file);
    dst->cert_file = dup_or_null(src.cert_file);
    dst->key_file = dup_or_null(src.key_file);
    dst->ca_path = dup_or_null(src.ca_path);
    dst->ciphers = dup_or_null(src.ciphers);
}

const char *const kConnectionErrorText[] = {
    "None (0)",
    "Connect error (1)",
    "Socket error (2)",
    "DNS not found (3)",
    "DNS timeout (4)",
    "DNS error (5)",
    "Connect failed (6)",
    "Connect_ex failed (7)",
    "Connector failed (8)",
    "Set input timeout failed (9)",
};

const char *const kMethodText[] = {"GET", "POST", "PUT", "HEAD", "PROPFIND", "PATCH", "DELETE"};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

http_client::http_client() {
    memset(static_cast<void *>(this), 0, sizeof *this);
    state_ = conn_state::idle;
    content_type = "text/xml";
    utf8_content_type = true;
    data_debug_handle = -1;
    method = GET;
    if (!g_debug_handle_taken) {
        g_debug_handle_taken = true;
        g_debug_handle = debug_gethandle("http_client");
    }
}

http_client::~http_client() {
    abort_any_connection();
    FreeCookie();
    DV_FREE(uri);
    DV_FREE(host);
    DV_FREE(soap_action);
    PurgePostBuffer();
    DV_FREE_FIELD(username);
    wipe_string(password);
    DV_FREE_FIELD(password);
    wipe_string(authtoken);
    DV_FREE(authtoken);
    DV_FREE_FIELD(user_agent);
    stringlist_free(&extra_headers);
    DV_FREE(my_sockaddr);
    str___clear_text(&nonce);
    str___clear_text(&realm);
    str___clear_text(&opaque);
    str___clear_text(&algorithm);
    receiver = nullptr;
    if (ssl_ctx)
        csock_ssl_context_free(ssl_ctx);
    ssl_ctx = nullptr;
    free_ssl_params_copy(&ssl_params_copy);
    if (zstream)
        deflateEnd(zstream);
    DV_FREE(gzip_outbuf);
    DV_FREE(zstream);
    DV_FREE(boundary);
}

// ---------------------------------------------------------------------------
// The callback cell

void *http_client::my_cbdata() {
    if (!cbdata) {
        cbdata = static_cast<http_client **>(DV_MALLOC(sizeof(http_client *)));
        if (cbdata)
            *cbdata = this;
    }
    return cbdata;
}

void http_client::NoMoreCallback() {
    sock = nullptr;
    if (cbdata) {
        *cbdata = nullptr;
        DV_FREE(cbdata);
        cbdata = nullptr;
    }
}

// Leaves the current cell, emptied, to a registration that will still hand
// it to a callback (whose static side releases it).
static void leave_cell(http_client **&cell) {
    if (cell) {
        *cell = nullptr;
        cell = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The connection state

// The moves of the diagram at the top of this file (for the debug-build
// checks).  Any state may end in idle (abort_any_connection); an attempt
// starts from idle only.
bool http_client::move_allowed(conn_state from, conn_state to) {
    if (to == conn_state::idle)
        return true;
    switch (from) {
    case conn_state::idle: return to == conn_state::by_address || to == conn_state::by_name;
    case conn_state::by_address: return to == conn_state::connected;
    case conn_state::by_name: return to == conn_state::tunnelling || to == conn_state::connected;
    case conn_state::tunnelling:
        return to == conn_state::connected || to == conn_state::tunnel_closing || to == conn_state::cancelled;
    case conn_state::connected: return to == conn_state::closing;
    case conn_state::closing:
    case conn_state::tunnel_closing:
    case conn_state::cancelled: return false;
    }
    return false;
}

void http_client::move_to(conn_state next) {
    assert(move_allowed(state_, next));
    // The watchdog covers a TLS attempt up to its end, whichever way it ends.
    if (next != conn_state::by_address && next != conn_state::by_name)
        stop_watchdog();
    switch (next) {
    case conn_state::idle:
        // Over: no connector job, no socket, and no registration holds the
        // cell any more, so it goes now (a cell still due to a closed
        // callback was emptied and left to it before).
        str___clear_text(&connector_host);
        NoMoreCallback();
        break;
    case conn_state::by_address:
    case conn_state::by_name:
        // The platform registration about to be made holds the cell.
        assert(cbdata && *cbdata == this && !sock);
        break;
    case conn_state::tunnelling:
    case conn_state::connected:
        // The socket's receive and closed callbacks are registered with the
        // cell.
        assert(cbdata && sock);
        break;
    case conn_state::closing:
    case conn_state::tunnel_closing:
    case conn_state::cancelled:
        // The client lets the registered socket go; its closed callback is
        // due and still holds the cell.
        assert(cbdata);
        sock = nullptr;
        break;
    }
    state_ = next;
}

// The watchdog hooks come in pairs: one stop for every start, the start
// with a TLS attempt, the stop when its handshake ends or the attempt does.
void http_client::start_watchdog() {
    if (!use_ssl || watchdog_running)
        return;
    watchdog_running = true;
    if (watchdog_start)
        watchdog_start();
}

void http_client::stop_watchdog() {
    if (!watchdog_running)
        return;
    watchdog_running = false;
    if (watchdog_stop)
        watchdog_stop();
}

bool http_client::socket_registered() const {
    return state_ == conn_state::tunnelling || state_ == conn_state::connected;
}

// The one end of a failed attempt: the connector job, the socket and the
// cell are over (no callback of the attempt follows), and the receiver
// hears reason once: a failure that was reported already (inside the
// platform call that started the attempt) left the client idle.
void http_client::attempt_failed(int reason) {
    bool report = state_ != conn_state::idle;
    move_to(conn_state::idle);
    if (report && receiver)
        receiver->disconnected(reason);  // may destroy the client
}

// The registered socket is closed at once; its closed callback, now due,
// ends the connection or the tunnel and reports.
void http_client::let_socket_go() {
    csock_fastclose(sock);
    move_to(state_ == conn_state::connected ? conn_state::closing : conn_state::tunnel_closing);
}

// The client gives its socket up for reason (unless a reason was recorded
// first): a registered socket is let go, and true; false for a socket
// still connecting, which the caller ends.
bool http_client::give_up_socket(int reason) {
    if (close_reason == HTTP_CLOSE_DISCONNECT)
        close_reason = reason;
    if (!socket_registered())
        return false;
    let_socket_go();  // the closed callback reports to the receiver
    return true;
}

// The proxy refused the tunnel, or the CONNECT request could not be queued:
// a connect error.  The socket's closed callback still holds the cell: it
// is left to that callback, emptied, and the socket is closed after the
// report (which may destroy the client).
void http_client::tunnel_refused(csock *s) {
    leave_cell(cbdata);
    connector_connectfailed(s, CONNECTOR_CONNECT_ERROR);
    csock_fastclose(s);
}

// ---------------------------------------------------------------------------
// TLS context

int http_client::prepare_ssl(zelssl_params *params, int (*tls_cb)(char *, int, int, void *)) {
    zelssl_params defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.verify = 3;
    if (!params)
        params = &defaults;
    params->passwd_cb = tls_cb;
    params->passwd_user = nullptr;
    if (ssl_ctx && !ssl_params_equal(*params, ssl_params_copy)) {
        csock_ssl_context_free(ssl_ctx);
        ssl_ctx = nullptr;
        free_ssl_params_copy(&ssl_params_copy);
    }
    if (!ssl_ctx) {
        ssl_ctx = csock_ssl_context_client_alloc(params);
        if (!ssl_ctx)
            return -1;
        copy_ssl_params(&ssl_params_copy, *params);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Connection operations

int http_client::connect(bool ssl, unsigned int address, unsigned short port_number, unsigned int timeout_seconds,
                         zelssl_params *params, int (*tls_cb)(char *, int, int, void *), IHttpReceiver *r) {
    csock_sockaddr sa;
    memset(&sa, 0, sizeof sa);
    csock_sockaddr_set_ipv4(&sa, address, port_number);
    return connect_ex(ssl, &sa, timeout_seconds, params, tls_cb, r);
}

// One attempt's set-up, shared by the connect paths: the previous
// connection or attempt is dropped without a report, then the fields of an
// attempt start afresh.
void http_client::begin_attempt(bool ssl, unsigned int timeout_seconds, IHttpReceiver *r) {
    abort_any_connection();
    input_timeout = timeout_seconds;
    use_ssl = ssl;
    receiver = r;
    PurgePostBuffer();
    close_reason = HTTP_CLOSE_DISCONNECT;
}

// The platform took no registration (or the client gave its socket up at
// once): nothing holds the cell, the connector job is over.
int http_client::attempt_refused() {
    stop_watchdog();
    move_to(conn_state::idle);
    return -1;
}

// The failure callback ran inside the platform call and has reported to the
// receiver: the call fails with error as the connection error.
int http_client::failed_inside_call(uint32_t error) {
    close_reason = HTTP_CLOSE_FAILURE;
    connection_error = error;
    if (sock)
        csock_fastclose(sock);
    sock = nullptr;
    return -1;
}

// A TLS socket reads its handshake through a 32 KiB buffer under a
// 180-second input timeout; false when the timeout cannot be set.
bool http_client::arm_handshake(csock *s) {
    csock_setibuf(s, 32768);
    return csock_setinputtimeout(s, 180, static_timeout) >= 0;
}

int http_client::connect_ex(bool ssl, csock_sockaddr *address, unsigned int timeout_seconds, zelssl_params *params,
                            int (*tls_cb)(char *, int, int, void *), IHttpReceiver *r) {
    int family = address ? address->u.sa.sa_family : AF_UNSPEC;
    if (family != AF_INET && family != AF_INET6) {
        abort_any_connection();
        return -1;
    }
    begin_attempt(ssl, timeout_seconds, r);
    csock_sockaddr local;
    memset(&local, 0, sizeof local);
    if (family == AF_INET) {
        ipv4_address = ntohl(address->u.in4.sin_addr.s_addr);
        port = ntohs(address->u.in4.sin_port);
        csock_sockaddr_set_ipv4(&local, 0, 0);
    } else {
        port = ntohs(address->u.in6.sin6_port);
        memcpy(ipv6_address, &address->u.in6.sin6_addr, 16);
        static const uint8_t any[16] = {0};
        csock_sockaddr_set_ipv6(&local, any, 0);
    }

    if (ssl && prepare_ssl(params, tls_cb) != 0)
        return -1;
    void *cell = my_cbdata();
    if (!cell)
        return -1;
    start_watchdog();
    move_to(conn_state::by_address);
    if (ssl)
        sock = csock_connect_ssl(ssl_ctx, address, &local, 0, static_connected, static_connect_failed,
                                 static_preconnect, cell);
    else
        sock = csock_connect(address, &local, 0, static_connected, static_connect_failed, static_preconnect, cell);
    if (!sock)
        return attempt_refused();
    // An attempt that failed inside the call left the client idle.
    if (ssl && state_ != conn_state::idle && !arm_handshake(sock)) {
        close_reason = HTTP_CLOSE_FAILURE;
        connection_error = HTTP_CONN_ERR_INPUT_TIMEOUT;
        // No closed callback follows for a socket still connecting: the
        // cell can go at once.
        csock_fastclose(sock);
        return attempt_refused();
    }
    if (state_ == conn_state::idle)
        return failed_inside_call(HTTP_CONN_ERR_CONNECT_EX);
    return 0;
}

int http_client::connector_ex(bool ssl, const char *host_name, unsigned short port_number, unsigned int timeout_seconds,
                              zelssl_params *params, int (*tls_cb)(char *, int, int, void *), IHttpReceiver *r,
                              bool use_gzip, const char *proxy_host, unsigned short proxy_port) {
    bool via_proxy = proxy_host && proxy_port != 0;
    if (ssl && via_proxy)
        return -1;  // TLS is never tunnelled
    begin_attempt(ssl, timeout_seconds, r);
    gzip = use_gzip;
    port = port_number;
    auth_sent = false;
    need_reconnect = false;

    str___set_text(&connector_host, host_name);
    if (!connector_host)
        return -1;
    void *cell = my_cbdata();
    if (!cell || (ssl && prepare_ssl(params, tls_cb) != 0)) {
        str___clear_text(&connector_host);
        return -1;
    }
    start_watchdog();
    move_to(conn_state::by_name);
    int result;
    if (via_proxy)
        result = connector_start_ex(proxy_host, proxy_port, my_sockaddr, 0, static_proxy_connected,
                                    static_connector_failed, static_connector_preconnect, 0, nullptr, cell);
    else
        result = connector_start_ex(connector_host, port, my_sockaddr, 0, static_connected, static_connector_failed,
                                    static_connector_preconnect, ssl ? 1 : 0, ssl ? ssl_ctx : nullptr, cell);
    if (result < 0)
        return attempt_refused();
    if (state_ == conn_state::idle)
        return failed_inside_call(HTTP_CONN_ERR_CONNECTOR);
    if (gzip)
        initialize_compression();
    return 0;
}

int http_client::connector(bool ssl, const char *host_name, unsigned short port_number, unsigned int timeout_seconds,
                           zelssl_params *params, int (*tls_cb)(char *, int, int, void *), IHttpReceiver *r,
                           bool use_gzip) {
    return connector_ex(ssl, host_name, port_number, timeout_seconds, params, tls_cb, r, use_gzip, nullptr, 0);
}

int http_client::connector_http_proxy(const char *proxy_host, unsigned short proxy_port, const char *host_name,
                                      unsigned short port_number, unsigned int timeout_seconds, IHttpReceiver *r) {
    return connector_ex(false, host_name, port_number, timeout_seconds, nullptr, nullptr, r, false, proxy_host,
                        proxy_port);
}

void http_client::abort_any_connection() {
    switch (state_) {
    case conn_state::by_name:
        // No callback of the job runs after this; a socket it made is
        // closed by the connector.
        if (cbdata)
            connector_abort(connector_host, port, static_connected, cbdata);
        break;
    case conn_state::by_address:
        // A socket still connecting gets no further callback after the
        // fast close, so the cell goes now.
        csock_fastclose(sock);
        break;
    case conn_state::tunnelling:
    case conn_state::connected:
        // A socket with its receive and closed callbacks in place gets its
        // closed callback, which releases the emptied cell.
        leave_cell(cbdata);
        csock_fastclose(sock);
        break;
    case conn_state::closing:
    case conn_state::tunnel_closing:
    case conn_state::cancelled:
        leave_cell(cbdata);  // to the closed callback that is due
        break;
    case conn_state::idle: break;
    }
    move_to(conn_state::idle);
}

int http_client::disconnect() {
    switch (state_) {
    case conn_state::by_name:
        if (cbdata)
            connector_abort(connector_host, port, static_connected, cbdata);
        move_to(conn_state::idle);
        close_reason = HTTP_CLOSE_FAILURE;
        connection_error = HTTP_CONN_ERR_CONNECTOR;
        break;
    case conn_state::by_address:
        // No closed callback would follow a close, so the attempt is
        // dropped here like a cancelled connector job (the receiver is not
        // told).
        csock_fastclose(sock);
        move_to(conn_state::idle);
        close_reason = HTTP_CLOSE_FAILURE;
        break;
    case conn_state::tunnelling:
        // A tunnel still being set up ends without a report, like a
        // cancelled connector job; the closed callback releases the cell.
        csock_close(sock, 0);
        move_to(conn_state::cancelled);
        break;
    case conn_state::connected:
        // In order; the closed callback reports (with reason 0) once the
        // queued output is sent.
        csock_close(sock, 0);
        move_to(conn_state::closing);
        break;
    default: break;  // idle, or the closed callback is due already
    }
    return 0;
}

int http_client::disconnect_with_reason(int reason) {
    if (close_reason == HTTP_CLOSE_DISCONNECT && sock)
        close_reason = reason;
    return disconnect();
}

// ---------------------------------------------------------------------------
// Event handlers

void http_client::preconnect(csock *s) {
    csock_set_tcclass(s, tcclass);
    csock_set_netmark(s, (uint32_t)netmark);
}

void http_client::connector_preconnect(csock *s) {
    sock = s;
    if (use_ssl && !arm_handshake(s)) {
        close_reason = HTTP_CLOSE_FAILURE;
        // A connector job whose socket is closed by its owner ends without
        // further callbacks: the job and the cell are over.
        csock_fastclose(s);
        attempt_failed(HTTP_CLOSE_FAILURE);
        return;
    }
    preconnect(s);
}

int http_client::connected() {
    stop_watchdog();
    str___clear_text(&connector_host);
    // The Digest nonce count goes on: it counts the requests made with the
    // server's nonce, on whatever connection (RFC 7616 section 3.4).
    responses_due = 0;
    if (!cbdata || !sock || csock_connection(sock, static_receive, static_closed, cbdata) != 0) {
        // Nothing will use the socket now.  A tunnel socket keeps its
        // earlier registration: close it, and its closed callback releases
        // the emptied cell.  Otherwise this runs in the connected callback,
        // whose -1 makes the platform close the socket without any further
        // callback, so the cell goes now.
        if (sock && state_ == conn_state::tunnelling) {
            leave_cell(cbdata);
            csock_fastclose(sock);
        }
        close_reason = HTTP_CLOSE_FAILURE;
        attempt_failed(HTTP_CLOSE_FAILURE);
        return -1;
    }
    move_to(conn_state::connected);
    preconnect(sock);
    if (csock_setinputtimeout(sock, (int)input_timeout, static_timeout) < 0) {
        close_reason = HTTP_CLOSE_FAILURE;
        let_socket_go();  // the closed callback reports to the receiver
        return -1;
    }
    if (receiver)
        receiver->connected();
    return 0;
}

int http_client::connected_http_proxy() {
    if (!cbdata || !sock || csock_connection(sock, static_proxy_receive, static_closed, cbdata) != 0) {
        // The -1 of this connected callback makes the platform close the
        // socket; no callback follows, so the cell goes now.
        close_reason = HTTP_CLOSE_FAILURE;
        attempt_failed(HTTP_CLOSE_FAILURE);
        return -1;
    }
    move_to(conn_state::tunnelling);
    if (HC_PRINTF("CONNECT %s:%u HTTP/1.1\r\n\r\n", connector_host, (unsigned int)port) < 0) {
        tunnel_refused(sock);  // as a refused tunnel
        return 0;
    }
    csock_flush(sock, 0, 0);
    str___clear_text(&connector_host);
    return 0;
}

// Only the first block of the proxy's answer is judged: the tunnel is open
// when it is at least 15 bytes long and " 200 " occurs within its first 15
// bytes.  The rest of the answer is dropped.
int http_client::proxy_answer(csock *s) {
    char answer[128];
    size_t n = csock_getdata(s, answer, sizeof answer);
    log_csock_trace_received_text(data_debug_handle, answer, n);
    bool open = false;
    if (n >= 15) {
        for (int i = 0; i + 5 <= 15; i++)
            if (memcmp(answer + i, " 200 ", 5) == 0) {
                open = true;
                break;
            }
    }
    char drain[128];
    while (csock_getdata(s, drain, sizeof drain) > 0) {
    }
    if (open)
        return connected() < 0 ? -1 : 0;
    tunnel_refused(s);
    return 0;
}

void http_client::receive() {
    if (IsConnected() && receiver)
        receiver->receive();
}

void http_client::timeout() {
    if (!sock || give_up_socket(HTTP_CLOSE_INPUT_TIMEOUT))
        return;
    // The timeout of a TLS handshake: no closed callback will follow, so
    // the attempt ends here as a failure.
    if (state_ == conn_state::by_name) {
        if (cbdata)
            connector_abort(connector_host, port, static_connected, cbdata);
    } else {
        csock_fastclose(sock);
    }
    failed(HTTP_CLOSE_INPUT_TIMEOUT);
}

void http_client::closed(int reason) {
    cbdata = nullptr;  // released by the static callback
    if (close_reason == HTTP_CLOSE_DISCONNECT && sock)
        close_reason = reason;
    conn_state was = state_;
    move_to(conn_state::idle);
    if (was == conn_state::connected || was == conn_state::closing) {
        if (receiver)
            receiver->disconnected(close_reason);
    } else if (was == conn_state::tunnelling || was == conn_state::tunnel_closing) {
        // The proxy closed (or the input timeout ended the wait) before it
        // answered the CONNECT request.
        connection_error = HTTP_CONN_ERR_CONNECT;
        if (close_reason == HTTP_CLOSE_DISCONNECT)
            close_reason = reason ? reason : HTTP_CLOSE_FAILURE;
        if (receiver)
            receiver->disconnected(close_reason);
    }
}

void http_client::failed(int reason) {
    stop_watchdog();
    attempt_failed(reason);
}

void http_client::connect_failed(csock *s) {
    int r = s ? csock_get_reason(s) : 0;
    failed(r ? r : HTTP_CLOSE_FAILURE);
}

int http_client::connector_connectfailed(csock *s, connector_error error) {
    stop_watchdog();
    if (state_ == conn_state::idle)
        return 0;  // reported already, inside the call that started the job
    if ((int)error >= 0 && (int)error <= 4)
        connection_error = (uint32_t)error + 1;
    int reason = HTTP_CLOSE_FAILURE;
    if (s && error != CONNECTOR_HOST_NOT_FOUND && error != CONNECTOR_LOOKUP_TIMEOUT &&
        error != CONNECTOR_LOOKUP_ERROR) {
        reason = csock_get_reason(s);
        if (reason == 0)
            reason = HTTP_CLOSE_FAILURE;
    }
    attempt_failed(reason);
    return 0;
}

// ---------------------------------------------------------------------------
// Static callbacks

int http_client::static_preconnect(csock *s, void *cell) { return forward<&http_client::preconnect>(s, cell); }

int http_client::static_connected(csock *s, void *cell) { return forward<&http_client::connected>(s, cell); }

int http_client::static_connect_failed(csock *s, void *cell) { return forward<&http_client::connect_failed>(s, cell); }

int http_client::static_connector_preconnect(csock *s, void *cell) {
    return forward<&http_client::connector_preconnect>(s, cell);
}

int http_client::static_connector_failed(csock *s, connector_error error, void *cell) {
    http_client *c = client_of(cell);
    if (!c)
        return -1;
    c->connector_connectfailed(s, error);
    return 0;
}

int http_client::static_proxy_connected(csock *s, void *cell) {
    return forward<&http_client::connected_http_proxy>(s, cell);
}

int http_client::static_proxy_receive(csock *s, void *cell) {
    return forward<&http_client::proxy_answer, kCloseWhenGone>(s, cell);
}

int http_client::static_receive(csock *s, void *cell) {
    return forward<&http_client::receive, kCloseWhenGone>(s, cell);
}

int http_client::static_timeout(csock *s, void *cell) {
    return forward<&http_client::timeout, kCloseWhenGone>(s, cell);
}

int http_client::static_closed(csock *s, void *cell) {
    http_client *c = client_of(cell);
    DV_FREE(cell);
    if (!c)
        return -1;
    c->closed(csock_get_reason(s));
    return 0;
}

int http_client::static_output_resume(csock *s, void *cell) { return forward<&http_client::output_resume>(s, cell); }

// ---------------------------------------------------------------------------
// Queries and settings

const char *http_client::GetRequestMethodString() const {
    if ((uint32_t)method < sizeof kMethodText / sizeof kMethodText[0])
        return kMethodText[method];
    return nullptr;
}

int http_client::pop_connection_error() {
    int e = (int)connection_error;
    connection_error = HTTP_CONN_ERR_NONE;
    return e;
}

const char *http_client::pop_connection_error_str() {
    unsigned int e = (unsigned int)pop_connection_error();
    if (e < sizeof kConnectionErrorText / sizeof kConnectionErrorText[0])
        return kConnectionErrorText[e];
    return "Unknown error";
}

int http_client::GetPeerCertificateCommonName(char *buffer, unsigned long size) {
    if (!sock)
        return -1;
    return csock_ssl_get_peer_certificate_common_name(sock, buffer, size);
}

bool http_client::IsPeerCertifiedAsHost(const char *host_name) {
    return sock && host_name && csock_ssl_check_host(sock, host_name) == 0;
}

void http_client::SetMySockaddr(csock_sockaddr *address) {
    DV_FREE(my_sockaddr);
    my_sockaddr = nullptr;
    if (address) {
        my_sockaddr = static_cast<csock_sockaddr *>(DV_MALLOC(sizeof(csock_sockaddr)));
        if (my_sockaddr)
            *my_sockaddr = *address;
    }
}

void http_client::SubmitStatusCodeForKPI(unsigned int status) {
    if (!host)
        return;
    // The host without its port: "[v6]" from "[v6]:port", "name" from
    // "name:port"; a name cut from before a port is at most 255 characters.
    char name[256];
    const char *report = host;
    const char *sep = nullptr;
    size_t len = 0;
    if (host[0] == '[') {
        sep = strstr(host, "]:");
        if (sep)
            len = (size_t)(sep - host) + 1;
    } else {
        sep = strchr(host, ':');
        if (sep)
            len = (size_t)(sep - host);
    }
    if (sep) {
        if (len > sizeof name - 1)
            len = sizeof name - 1;
        memcpy(name, host, len);
        name[len] = '\0';
        report = name;
    }
    dezivo_client_submit_code(report, uri ? uri : "", (int)status);
}

}  // namespace dovovi
