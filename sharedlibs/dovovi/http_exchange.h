// One HTTP request and its complete response, with the connection handling
// a daemon would otherwise write around every http_client and http_receiver
// (compiled in header_examples.cpp):
//
//   dovovi::http_exchange x(&my_stream);  // any IOutputStream
//   x.client.user_agent = DOVOVI_SLAB_STRDUP("agent/1.0");
//   if (x.SetTarget(url) != 0)
//       return -1;  // not an http:// or https:// URL
//   dovovi::http_exchange_request req;
//   req.method = dovovi::POST;
//   req.body = text;
//   req.body_length = n;  // stays valid until done
//   if (x.Start(req, on_done, ctx) != 0)
//       return -1;  // on_done will not come
//   while (!ctx->done)
//       csock_loop_run_once(100);  // on_done(&x, outcome, ctx) runs in here
//
// Start either returns 0, and then on_done comes exactly once from the loop,
// or returns a failure (HTTP_EXCHANGE_BUSY, HTTP_EXCHANGE_BAD_TARGET), and
// then on_done never comes for that call: a loop that waits for on_done must
// only wait after a 0.
//
// The exchange owns one http_client (client) and one http_receiver (its
// receiver(), whose output is the stream given to the constructor or to
// SetOutput).  A request goes out on the open connection when there is one
// and otherwise on a new connection to the target; the exchange connects
// again and repeats the request when the server closed a kept connection
// before answering it (a stale keep-alive connection), when the receiver asks
// for a new connection (NeedReconnect: a 401 that cannot be answered on the
// connection it came on), and after a response with "Connection: close",
// for the next request.  401 challenges are answered as the client does
// (set client.username and client.password).  The connection stays open
// after a response unless the server closes it.
//
// The content goes to the output stream as the receiver delivers it (for a
// BufferOutputStream: to its owner at End, whole).  The completion callback
// runs once per Start, from the event loop (never inside the receiver or
// the caller's own call), with an outcome from the list below; from within
// it the caller may read the status and headers through receiver(), start
// the next request, or destroy the exchange.  (Only when the platform has no
// memory left for the timer that brings it does the callback come at once,
// inside the library's call that ended the exchange; the exchange must then
// not be destroyed inside it.)
//
// Threads: everything runs on the event-loop thread.  The strings handed to
// Start must stay valid until the completion callback.
#ifndef DOVOVI_HTTP_EXCHANGE_H
#define DOVOVI_HTTP_EXCHANGE_H

#include <stdint.h>

#include "dovovi_export.h"
#include "dovoviio_base.h"
#include "http_client.h"
#include "http_receiver.h"
#include "zelcsock.h"

namespace dovovi {

// Outcomes of an exchange (the completion callback's outcome argument).
enum {
    HTTP_EXCHANGE_OK = 0,               // a response arrived whole (any status: see GetStatus)
    HTTP_EXCHANGE_INCOMPLETE = 1,       // the response's content ended early or its coding was broken
    HTTP_EXCHANGE_AUTH_FAILED = 2,      // a 401 that could not be answered or was answered in vain
    HTTP_EXCHANGE_RESOLVE_FAILED = 3,   // the host name (or the proxy's) could not be resolved
    HTTP_EXCHANGE_CONNECT_FAILED = 4,   // no connection: refused, unreachable, a refused proxy tunnel
    HTTP_EXCHANGE_TLS_FAILED = 5,       // TLS set-up failed: handshake, trust or host name
    HTTP_EXCHANGE_TIMEOUT = 6,          // the input timeout or the exchange's time limit passed
    HTTP_EXCHANGE_EMPTY_REPLY = 7,      // the server closed the connection without answering
    HTTP_EXCHANGE_RECEIVE_FAILED = 8,   // the connection broke while the response arrived
    HTTP_EXCHANGE_BAD_RESPONSE = 9,     // the response could not be read (receiver failure code)
    HTTP_EXCHANGE_REQUEST_FAILED = 10,  // the request could not be written (no memory, compose failed)
    HTTP_EXCHANGE_BUSY = 11,            // Start while an exchange was running (its callback is not called)
    HTTP_EXCHANGE_CANCELLED = 12,       // Cancel()
    HTTP_EXCHANGE_BAD_TARGET = 13,      // no target set, or a URL that SetTarget refused
    HTTP_EXCHANGE_BAD_HEADER = 14       // a request target or header value would break the request (nothing sent)
};

// GetCloseReason when no connection ended the exchange.
enum { HTTP_EXCHANGE_NOT_CLOSED = -1 };

// Text of an outcome ("ok", "authentication failed", ...); "unknown outcome"
// for any other value.
DOVOVI_EXPORT const char *http_exchange_strerror(int outcome);

// The request of one exchange.  Nothing is copied: the strings must stay
// valid until the completion callback.
struct DOVOVI_EXPORT http_exchange_request {
    ehttpmethod method = GET;
    const char *uri = nullptr;           // the request target; NULL: the target URL's path
    const char *host = nullptr;          // the Host value; NULL: from the target URL
    const char *body = nullptr;          // the body, or NULL
    unsigned long body_length = 0;       // its length; 0 with a body: strlen(body)
    const char *content_type = nullptr;  // NULL: the client's default (text/xml)
    const char *soap_action = nullptr;   // sent with POST when not NULL
    bool chunked = false;                // send the body with the chunked coding
    // Instead of body: writes the body on the client after request_begin_ex
    // (post_data, add_post_data_arg, multipart parts, ...), again each time
    // the request goes out on a new connection.  0, or -1 to give up
    // (HTTP_EXCHANGE_REQUEST_FAILED).
    int (*compose)(http_client *client, void *arg) = nullptr;
    void *compose_arg = nullptr;
};

class http_exchange;

typedef void (*http_exchange_done_cb)(http_exchange *exchange, int outcome, void *arg);

class DOVOVI_EXPORT http_exchange {
  public:
    explicit http_exchange(IOutputStream *output = nullptr);
    // Drops any connection at once; no callback follows.
    ~http_exchange();
    http_exchange(const http_exchange &) = delete;
    http_exchange &operator=(const http_exchange &) = delete;

    // ---- Set-up (before Start; the target may change between exchanges,
    // which closes a connection to another target)
    // "http://" or "https://" URL: host, port, TLS and the default request
    // target (its dot segments removed).  0, or a URL_ERR_* code of
    // http_parse_url (URL_ERR_CHARACTER for a control character or a space
    // anywhere in it); a refused URL leaves the target as it was.
    int SetTarget(const char *url);
    // The TLS record used for https targets (copied by the client at
    // connection time; NULL: verify against the system's trust store).  The
    // record must stay valid while the exchange may connect.
    void SetTls(zelssl_params *params) { tls_params = params; }
    // Through an HTTP proxy tunnel (plain http only); NULL: directly.
    // The host is copied.  0, or -1 when no copy could be made.
    int SetProxy(const char *host, unsigned short port);
    // Input timeout in seconds once connected (default 30; 0 is taken as
    // 30), and the limit of a TLS handshake.
    void SetInputTimeout(unsigned int seconds) { input_timeout = seconds ? seconds : 30; }
    // A limit of the whole exchange in milliseconds, from Start to the
    // outcome, reconnections included (0: none, the default).
    void SetTimeLimit(unsigned long ms) { time_limit_ms = ms; }
    // A limit in milliseconds for each connection to be set up (name
    // lookup, TCP, proxy tunnel, TLS handshake); 0: none, the default.
    void SetConnectTimeLimit(unsigned long ms) { connect_limit_ms = ms; }
    // Compress request bodies with gzip.
    void SetRequestGzip(bool on) { gzip = on; }
    // Where the content goes (the receiver's output).
    void SetOutput(IOutputStream *out);
    // At most this many new connections for one exchange beyond the first
    // (default 3).
    void SetMaxReconnects(unsigned int n) { max_reconnects = n; }

    // ---- Running
    // Sends the request; done(this, outcome, arg) follows from the loop.
    // 0 when under way; HTTP_EXCHANGE_BUSY while an exchange runs;
    // HTTP_EXCHANGE_BAD_TARGET without a target (done is then not called).
    // Other failures come through done.
    int Start(const http_exchange_request &request, http_exchange_done_cb done, void *arg);
    // Ends the running exchange: the connection is dropped and done comes
    // with HTTP_EXCHANGE_CANCELLED, from the loop.
    void Cancel();
    bool IsRunning() const { return running; }

    // ---- After the outcome (valid until the next Start)
    http_receiver &receiver() { return rx; }
    unsigned int GetStatus() const { return status; }
    // The client's close reason of the connection that ended the exchange
    // (IHttpReceiver::disconnected's reasons: HTTP_CLOSE_* and the platform's
    // csock_get_reason values; HTTP_CLOSE_INPUT_TIMEOUT also when a time
    // limit passed), or HTTP_EXCHANGE_NOT_CLOSED when none ended it.
    int GetCloseReason() const { return close_reason; }
    // The client's connection error (HTTP_CONN_ERR_*) of a failed attempt.
    int GetConnectionError() const { return connection_error; }
    // The client's request result (HTTP_REQ_ERR_*) behind
    // HTTP_EXCHANGE_BAD_HEADER and HTTP_EXCHANGE_REQUEST_FAILED (-1 also
    // when the compose callback gave up); 0 otherwise.
    int GetRequestError() const { return request_error; }
    // The receiver's failure code (RF_*) behind HTTP_EXCHANGE_BAD_RESPONSE.
    uint32_t GetFailureCode() const { return failure_code; }
    // New connections made for the last exchange (0 when the first served).
    unsigned int GetReconnects() const { return reconnects; }
    // Whether the request went out on a connection kept from before.
    bool ReusedConnection() const { return reused; }
    // Microseconds from Start until the connection that served the request
    // was up (name lookup, TCP, proxy tunnel and TLS handshake included); 0
    // for a connection kept from before.  GetConnectMs: the same in
    // milliseconds, rounded down.
    unsigned long long GetConnectUs() const { return connect_us; }
    unsigned long GetConnectMs() const { return (unsigned long)(connect_us / 1000); }

    http_client client;  // set user_agent, extra_headers, credentials here

  private:
    // The pieces the exchange wires between its client, its receiver and
    // the caller's output stream.
    class events_receiver : public http_receiver {
      public:
        void connected() override;
        void receive() override;
        void disconnected(int reason) override;
        http_exchange *exchange = nullptr;
    };
    class events_stream : public IOutputStream {
      public:
        void Start(bool discard) override;
        void Line(char *text) override;
        void Binary(unsigned char *data, unsigned long n) override;
        void End() override;
        http_exchange *exchange = nullptr;
        IOutputStream *target = nullptr;
    };

    int Connect();
    void Send();
    void OnConnected();
    void OnDisconnected(int reason);
    void OnReceived();
    void OnEnd();
    // Records the outcome and schedules the callback.
    void Finish(int outcome);
    int Reconnect();
    static int FireDone(ctimer *t, void *arg);
    static int FireLimit(ctimer *t, void *arg);
    static int FireConnectLimit(ctimer *t, void *arg);

    events_receiver rx;
    events_stream stream;
    char *host = nullptr;        // owned block: the host, then path and host_value
    char *path = nullptr;        // in host's block: the default request target
    char *host_value = nullptr;  // in host's block: the Host value
    char *proxy_host = nullptr;  // owned
    unsigned short port = 0;
    unsigned short proxy_port = 0;
    bool ssl = false;
    zelssl_params *tls_params = nullptr;
    unsigned int input_timeout = 30;
    unsigned long time_limit_ms = 0;
    unsigned long connect_limit_ms = 0;
    bool gzip = false;
    unsigned int max_reconnects = 3;

    http_exchange_request request;
    http_exchange_done_cb done = nullptr;
    void *done_arg = nullptr;
    bool running = false;
    bool finished = false;  // outcome recorded, callback pending
    bool sent = false;      // the request went out on the current connection
    bool ended = false;     // End came for this exchange
    bool reused = false;
    bool connected_target = false;  // the client's connection is to the current target
    int outcome = HTTP_EXCHANGE_OK;
    unsigned int status = 0;
    int close_reason = HTTP_EXCHANGE_NOT_CLOSED;
    int connection_error = 0;
    int request_error = 0;
    uint32_t failure_code = 0;
    unsigned int reconnects = 0;
    unsigned long long connect_us = 0;
    long long started_us = 0;  // monotonic clock at Start, microseconds
    ctimer *done_timer = nullptr;
    ctimer *limit_timer = nullptr;
    ctimer *connect_timer = nullptr;
};

}  // namespace dovovi

#endif
