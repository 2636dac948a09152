#include "http_exchange.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dovovi_alloc.h"
#include "dovovi_codes_internal.h"
#include "http_misc.h"

namespace dovovi {

static long long monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

namespace {

const CodeText kOutcomeTexts[] = {
    {HTTP_EXCHANGE_OK, "ok"},
    {HTTP_EXCHANGE_INCOMPLETE, "incomplete content"},
    {HTTP_EXCHANGE_AUTH_FAILED, "authentication failed"},
    {HTTP_EXCHANGE_RESOLVE_FAILED, "host name not resolved"},
    {HTTP_EXCHANGE_CONNECT_FAILED, "connection failed"},
    {HTTP_EXCHANGE_TLS_FAILED, "TLS set-up failed"},
    {HTTP_EXCHANGE_TIMEOUT, "timed out"},
    {HTTP_EXCHANGE_EMPTY_REPLY, "empty reply from the server"},
    {HTTP_EXCHANGE_RECEIVE_FAILED, "receive failure"},
    {HTTP_EXCHANGE_BAD_RESPONSE, "response not readable"},
    {HTTP_EXCHANGE_REQUEST_FAILED, "request not sent"},
    {HTTP_EXCHANGE_BUSY, "an exchange is already running"},
    {HTTP_EXCHANGE_CANCELLED, "cancelled"},
    {HTTP_EXCHANGE_BAD_TARGET, "no usable target URL"},
    {HTTP_EXCHANGE_BAD_HEADER, "a request target or header value would break the request"},
};

}  // namespace

// An outcome the table does not know reads "unknown outcome", as it always
// has (not the shared "unknown").
const char *http_exchange_strerror(int outcome) { return code_text(kOutcomeTexts, outcome, "unknown outcome"); }

// ---------------------------------------------------------------------------
// The receiver and the stream tell the exchange what happens.

void http_exchange::events_receiver::connected() {
    http_receiver::connected();
    if (exchange)
        exchange->OnConnected();
}

void http_exchange::events_receiver::receive() {
    http_receiver::receive();
    if (exchange)
        exchange->OnReceived();
}

void http_exchange::events_receiver::disconnected(int reason) {
    http_receiver::disconnected(reason);
    if (exchange)
        exchange->OnDisconnected(reason);
}

void http_exchange::events_stream::Start(bool discard) {
    if (target)
        target->Start(discard);
}

void http_exchange::events_stream::Line(char *text) {
    if (target)
        target->Line(text);
}

void http_exchange::events_stream::Binary(unsigned char *data, unsigned long n) {
    if (target)
        target->Binary(data, n);
}

void http_exchange::events_stream::End() {
    // The caller's stream first: its owner reads the status and the headers
    // from within End, before the receiver readies the next response.
    if (target)
        target->End();
    if (exchange)
        exchange->OnEnd();
}

// ---------------------------------------------------------------------------

http_exchange::http_exchange(IOutputStream *output) {
    // Events and content reach the exchange through these back pointers to itself, so the object
    // must stay at one address.
    rx.exchange = this;
    rx.client = &client;
    stream.exchange = this;
    stream.target = output;
    rx.output = &stream;
}

http_exchange::~http_exchange() {
    rx.exchange = nullptr;
    stream.exchange = nullptr;
    client.abort_any_connection();
    ctimer_unsetup_internal(&done_timer, CTIMER_KIND);
    ctimer_unsetup_internal(&limit_timer, CTIMER_KIND);
    ctimer_unsetup_internal(&connect_timer, CTIMER_KIND);
    DV_FREE(host);  // with the path and the Host value
    DV_FREE(proxy_host);
}

void http_exchange::SetOutput(IOutputStream *out) { stream.target = out; }

int http_exchange::SetTarget(const char *url) {
    int is_https = 0;
    char *new_host = nullptr, *new_path = nullptr;
    unsigned int new_port = 0;
    int r = http_parse_url(url, &is_https, &new_host, &new_port, &new_path);
    // A refused URL returns before any member changes, so the earlier target stays in force.
    if (r != URL_OK) {
        DV_FREE(new_host);
        return r;
    }
    // The host, the path and the Host value (brackets around an IPv6
    // address, the port unless it is the scheme's own) share one block
    // that starts with the host.
    bool v6 = strchr(new_host, ':') != nullptr;
    unsigned int default_port = is_https ? 443u : 80u;
    char port_text[16] = "";
    if (new_port != default_port)
        snprintf(port_text, sizeof port_text, ":%u", new_port);
    size_t host_len = strlen(new_host), path_len = strlen(new_path);
    size_t value_len = host_len + (v6 ? 2 : 0) + strlen(port_text);
    char *block = static_cast<char *>(DV_MALLOC(host_len + 1 + path_len + 1 + value_len + 1));
    if (!block) {
        DV_FREE(new_host);
        DV_FREE(new_path);
        return URL_ERR_NULL;
    }
    char *value = block + host_len + 1 + path_len + 1;
    memcpy(block, new_host, host_len + 1);
    memcpy(block + host_len + 1, new_path, path_len + 1);
    snprintf(value, value_len + 1, v6 ? "[%s]%s" : "%s%s", new_host, port_text);

    // Compared before the old block is freed. A URL that differs just in its path counts as the
    // same target and keeps the connection.
    bool same = host && strcmp(host, new_host) == 0 && port == new_port && ssl == (is_https != 0);
    DV_FREE(new_host);
    DV_FREE(new_path);
    if (!same && !running) {
        // A kept connection to the old target is of no use any more.
        client.abort_any_connection();
        connected_target = false;
    }
    DV_FREE(host);
    host = block;
    path = block + host_len + 1;
    host_value = value;
    port = (unsigned short)new_port;
    ssl = is_https != 0;
    return URL_OK;
}

int http_exchange::SetProxy(const char *proxy, unsigned short proxy_port_value) {
    char *copy = nullptr;
    // NULL and "" both mean a direct connection. The copy is made before the old name is freed, so
    // a failed allocation leaves the previous proxy in place.
    if (proxy && *proxy) {
        copy = DV_STRDUP(proxy);
        if (!copy)
            return -1;
    }
    DV_FREE(proxy_host);
    proxy_host = copy;
    proxy_port = copy ? proxy_port_value : 0;
    if (!running) {
        client.abort_any_connection();
        connected_target = false;
    }
    return 0;
}

int http_exchange::Start(const http_exchange_request &req, http_exchange_done_cb cb, void *arg) {
    if (running)
        return HTTP_EXCHANGE_BUSY;
    if (!host)
        return HTTP_EXCHANGE_BAD_TARGET;
    request = req;
    done = cb;
    done_arg = arg;
    running = true;
    finished = sent = ended = reused = false;
    // The results of the last exchange start afresh.
    outcome = HTTP_EXCHANGE_OK;
    close_reason = HTTP_EXCHANGE_NOT_CLOSED;
    connection_error = request_error = 0;
    status = reconnects = 0;
    failure_code = 0;
    connect_us = 0;
    started_us = monotonic_us();
    if (time_limit_ms && ctimer_setup_internal(nullptr, &limit_timer, CTIMER_KIND, 0, time_limit_ms, 1, FireLimit, this,
                                               nullptr, nullptr) != 0) {
        Finish(HTTP_EXCHANGE_REQUEST_FAILED);
        return 0;
    }
    if (connected_target && client.IsConnected()) {
        reused = true;
        Send();
        return 0;
    }
    if (Connect() != 0 && !finished)
        Finish(HTTP_EXCHANGE_CONNECT_FAILED);
    return 0;
}

void http_exchange::Cancel() {
    // Between Finish and the callback the recorded outcome is kept, so a late Cancel changes
    // nothing.
    if (!running || finished)
        return;
    client.abort_any_connection();
    connected_target = false;
    Finish(HTTP_EXCHANGE_CANCELLED);
}

int http_exchange::Connect() {
    connected_target = false;
    sent = false;
    if (connect_limit_ms && ctimer_setup_internal(nullptr, &connect_timer, CTIMER_KIND, 0, connect_limit_ms, 1,
                                                  FireConnectLimit, this, nullptr, nullptr) != 0)
        return -1;
    int r = client.connector_ex(ssl, host, port, input_timeout, ssl ? tls_params : nullptr, nullptr, &rx, gzip,
                                proxy_host, proxy_port);
    if (r != 0)
        connection_error = (int)client.connection_error;
    return r;
}

int http_exchange::Reconnect() {
    if (reconnects >= max_reconnects)
        return -1;
    // Counted before the attempt, so a failed one uses up the allowance too. With reused cleared,
    // an empty close on the new connection is no longer taken for a stale one.
    reconnects++;
    reused = false;
    return Connect();
}

void http_exchange::Send() {
    if (!running || finished)
        return;
    sent = true;
    ended = false;
    int r = client.request_begin_ex(request.method, request.host ? request.host : host_value,
                                    request.uri ? request.uri : path);
    if (r == 0 && request.content_type)
        client.request_set_content_type(request.content_type);
    if (r == 0 && request.chunked)
        client.SetChunkedEncoding(nullptr, nullptr);
    if (r == 0 && request.compose) {
        if (request.compose(&client, request.compose_arg) != 0)
            r = HTTP_REQ_ERR_FAILED;
    } else if (r == 0 && request.body) {
        unsigned long n = request.body_length ? request.body_length : (unsigned long)strlen(request.body);
        if (n && client.post_data(request.body, n) < 0)
            r = HTTP_REQ_ERR_FAILED;
    }
    if (r == 0) {
        r = client.request_end(request.method == POST ? request.soap_action : nullptr);
        if (r > 0)
            r = 0;  // held back: the rest goes out as the socket takes it
    }
    if (r != 0) {
        request_error = r;
        client.abort_any_connection();
        connected_target = false;
        Finish(r == HTTP_REQ_ERR_TARGET || r == HTTP_REQ_ERR_HEADER ? HTTP_EXCHANGE_BAD_HEADER
                                                                    : HTTP_EXCHANGE_REQUEST_FAILED);
    }
}

void http_exchange::OnConnected() {
    ctimer_unsetup_internal(&connect_timer, CTIMER_KIND);
    connected_target = true;
    if (running)
        connect_us = (unsigned long long)(monotonic_us() - started_us);
    if (running && !finished && !sent)
        Send();
}

void http_exchange::OnReceived() {
    if (!running || finished)
        return;
    uint32_t code = rx.failure_code;
    if (code != http_receiver::RF_None) {
        // The receiver drops the rest until the connection ends: end it now.
        failure_code = code;
        client.abort_any_connection();
        connected_target = false;
        Finish(HTTP_EXCHANGE_BAD_RESPONSE);
    }
}

void http_exchange::OnEnd() {
    if (!running || finished)
        return;
    ended = true;
    status = rx.GetHttpStatusCode();
    if (rx.IsConnectionClosed())
        connected_target = false;  // the receiver closes it after End
    Finish(rx.GotCompleteContent() ? HTTP_EXCHANGE_OK : HTTP_EXCHANGE_INCOMPLETE);
}

void http_exchange::OnDisconnected(int reason) {
    connected_target = false;
    if (!running || finished)
        return;  // a kept connection ended between exchanges
    if (rx.IsAuthError()) {
        status = 401;
        close_reason = reason;
        Finish(HTTP_EXCHANGE_AUTH_FAILED);
        return;
    }
    // Nothing of a response came on a connection that was kept from before:
    // the server had closed it meanwhile.  And a 401 that needs a new
    // connection for the answer.
    bool nothing_came = rx.GetHttpStatusCode() == 0 && rx.failure_code == 0;
    bool stale =
        sent && reused && nothing_came &&
        (reason == CSOCK_REASON_PEER_CLOSED || reason == CSOCK_REASON_RESET || reason == CSOCK_REASON_TLS_TRUNCATED);
    if (rx.NeedReconnect() || stale) {
        // A challenge still to be answered when no new connection may be
        // made: the server kept asking (a stale nonce on every connection).
        bool challenge_left = rx.NeedReconnect() && reconnects >= max_reconnects;
        if (Reconnect() == 0 || finished)
            return;
        if (challenge_left) {
            status = 401;
            close_reason = reason;
            client.auth_failure = HTTP_AUTH_REFUSED;
            Finish(HTTP_EXCHANGE_AUTH_FAILED);
            return;
        }
    }
    close_reason = reason;
    connection_error = (int)client.connection_error;
    status = rx.GetHttpStatusCode();
    int result;
    if (reason == HTTP_CLOSE_INPUT_TIMEOUT) {
        result = HTTP_EXCHANGE_TIMEOUT;
    } else if (reason >= CSOCK_REASON_TLS_HANDSHAKE && reason <= CSOCK_REASON_TLS_NAME_MISMATCH) {
        result = HTTP_EXCHANGE_TLS_FAILED;
    } else if (reason == CSOCK_REASON_TLS_TIMEOUT) {
        result = HTTP_EXCHANGE_TIMEOUT;
    } else if (reason == HTTP_CLOSE_WRITE_FAILED) {
        result = HTTP_EXCHANGE_REQUEST_FAILED;  // the rest of the body could not be queued
    } else if (!sent) {
        switch (connection_error) {
        case HTTP_CONN_ERR_DNS_NOT_FOUND:
        case HTTP_CONN_ERR_DNS: result = HTTP_EXCHANGE_RESOLVE_FAILED; break;
        case HTTP_CONN_ERR_DNS_TIMEOUT: result = HTTP_EXCHANGE_TIMEOUT; break;
        default: result = reason == CSOCK_REASON_TIMED_OUT ? HTTP_EXCHANGE_TIMEOUT : HTTP_EXCHANGE_CONNECT_FAILED;
        }
    } else if (nothing_came) {
        result = HTTP_EXCHANGE_EMPTY_REPLY;
    } else if (rx.failure_code != 0) {
        failure_code = rx.failure_code;
        result = HTTP_EXCHANGE_BAD_RESPONSE;
    } else {
        result = HTTP_EXCHANGE_RECEIVE_FAILED;
    }
    Finish(result);
}

void http_exchange::Finish(int result) {
    if (finished)
        return;
    finished = true;
    outcome = result;
    ctimer_unsetup_internal(&limit_timer, CTIMER_KIND);
    ctimer_unsetup_internal(&connect_timer, CTIMER_KIND);
    if (ctimer_setup_internal(nullptr, &done_timer, CTIMER_KIND, 0, 0, 1, FireDone, this, nullptr, nullptr) != 0)
        FireDone(nullptr, this);  // no memory for a timer: at once (see the header)
}

int http_exchange::FireDone(ctimer *, void *arg) {
    http_exchange *x = static_cast<http_exchange *>(arg);
    // The state is released before the callback, so that the callback can call Start again.
    // Nothing may touch x after it.
    x->running = false;
    x->finished = false;
    http_exchange_done_cb cb = x->done;
    x->done = nullptr;
    if (cb)
        cb(x, x->outcome, x->done_arg);  // may destroy x
    return 0;
}

int http_exchange::FireConnectLimit(ctimer *, void *arg) {
    http_exchange *x = static_cast<http_exchange *>(arg);
    if (!x->running || x->finished || x->connected_target)
        return 0;
    x->client.abort_any_connection();
    x->close_reason = HTTP_CLOSE_INPUT_TIMEOUT;
    x->Finish(HTTP_EXCHANGE_TIMEOUT);
    return 0;
}

int http_exchange::FireLimit(ctimer *, void *arg) {
    http_exchange *x = static_cast<http_exchange *>(arg);
    if (!x->running || x->finished)
        return 0;
    x->client.abort_any_connection();
    x->connected_target = false;
    x->close_reason = HTTP_CLOSE_INPUT_TIMEOUT;
    x->Finish(HTTP_EXCHANGE_TIMEOUT);
    return 0;
}

}  // namespace dovovi
