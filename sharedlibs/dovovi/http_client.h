// The asynchronous HTTP/1.1 client: one connection (by address, by host name
// through the platform connector, through an HTTP proxy tunnel, or over
// TLS), the requests written on it, their authentication and cookies.
//
// Threads: every operation and every callback runs on the thread of the
// platform event loop (zelcsock_loop.h), one at a time; nothing is locked.
//
// Callbacks and lifetime: every platform registration of a client carries a
// callback cell, a slab word holding the client's address.  The client
// empties the cell when it stops taking callbacks (abort_any_connection,
// the destructor, the end of a connection), so a callback that arrives
// later finds no object and only closes its socket.  A client may therefore
// be destroyed at any time outside its own callbacks.
//
// Ownership: strings given to the operations are copied, except the content
// type, whose pointer is stored.  The members user_agent, extra_headers,
// username and password are set by the caller directly with slab strings
// (or a slab string list), which the client then owns and releases
// (DOVOVI_SLAB_STRDUP in dovovi_slab.h; a string from strdup() there ends
// the process with a message when the client releases it).
//
// Credentials: the user name and password go into the Authorization header
// of a request and nowhere else; the wire trace (SetDataDebugHandle) shows
// that header's value masked.
#ifndef DOVOVI_HTTP_CLIENT_H
#define DOVOVI_HTTP_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "dovovi_export.h"
#include "zelcsock.h"

struct z_stream_s;

namespace dovovi {

// Receives the events of an http_client's connection.  The client never
// owns or deletes its receiver.
class DOVOVI_EXPORT IHttpReceiver {
  public:
    // The connection is up: the receiver may prepare for a response and the
    // caller may begin a request.
    virtual void connected() = 0;
    // Input is waiting on the client's socket (GetCsock()).
    virtual void receive() = 0;
    // The connection ended or the attempt failed.  reason (HTTP_CLOSE_*
    // below, http_close_reason_strerror gives the text): 0 closed in order
    // by the owner's disconnect(), 1 a failure the client found
    // (registration, timeout set-up, name lookup, refused proxy tunnel), 2
    // the input timeout expired, 3 closed by the receiver at the end of a
    // response (the server asked with Connection: close or HTTP/1.0, a HEAD
    // answer, a body that could not be decoded, or a 401 that cannot be
    // answered on this connection): the next request needs a new
    // connection; 4 closed by the receiver because the server sent bytes
    // that no request asked for (after the end of a response, or on an idle
    // kept connection); 5 closed by the client because a request could not
    // be queued whole (HTTP_REQ_ERR_WRITE); otherwise the platform's close
    // reason (csock_get_reason,
    // CSOCK_REASON_* in zelcsock.h: 10 the server closed, 100 to 103 TLS
    // failures).
    virtual void disconnected(int reason) = 0;
    virtual ~IHttpReceiver() {}
};

// The request method; GetRequestMethodString() gives its text.
enum ehttpmethod : uint32_t { GET = 0, POST = 1, PUT = 2, HEAD = 3, PROPFIND = 4, PATCH = 5, DELETE = 6 };

// One block of the request body buffer: 4096 bytes in all.
struct post_node {
    post_node *next;
    uint64_t used;  // bytes of data filled
    char data[4080];
};

// One cookie of the store, in the order the cookies were first set.
struct cookie_entry {
    cookie_entry *next;
    char *name;       // owned
    char *value;      // owned
    char *path;       // owned: the cookie's path (Path, or the default path of the request that set it)
    bool secure;      // Secure: sent over TLS only
    int64_t expires;  // seconds since the epoch after which the cookie is gone; 0: when the client goes
};

// Connection error codes (pop_connection_error).
enum {
    HTTP_CONN_ERR_NONE = 0,
    HTTP_CONN_ERR_CONNECT = 1,         // connector error 0, or the proxy refused the tunnel
    HTTP_CONN_ERR_SOCKET = 2,          // connector error 1
    HTTP_CONN_ERR_DNS_NOT_FOUND = 3,   // connector error 2
    HTTP_CONN_ERR_DNS_TIMEOUT = 4,     // connector error 3
    HTTP_CONN_ERR_DNS = 5,             // connector error 4
    HTTP_CONN_ERR_CONNECT_FAILED = 6,  // not set by the client
    HTTP_CONN_ERR_CONNECT_EX = 7,      // the connect call failed before returning
    HTTP_CONN_ERR_CONNECTOR = 8,       // the connector failed before returning, or was cancelled
    HTTP_CONN_ERR_INPUT_TIMEOUT = 9    // the TLS handshake timeout could not be armed
};

// Reasons given to IHttpReceiver::disconnected by the client itself.  Every
// other value is the platform's close reason (CSOCK_REASON_* in zelcsock.h),
// passed on unchanged; the values never collide.
enum {
    HTTP_CLOSE_DISCONNECT = 0,        // closed in order by the owner's disconnect()
    HTTP_CLOSE_FAILURE = 1,           // a failure the client found (set-up, name lookup, tunnel)
    HTTP_CLOSE_INPUT_TIMEOUT = 2,     // no input arrived within the input timeout
    HTTP_CLOSE_AFTER_RESPONSE = 3,    // the receiver closed the connection at the end of a response
    HTTP_CLOSE_UNEXPECTED_INPUT = 4,  // the server sent bytes no request asked for: closed, never read
    HTTP_CLOSE_WRITE_FAILED = 5       // a request could not be queued whole: closed, so no part of it is sent
};

// The text of a disconnection reason: the client's own (HTTP_CLOSE_*) and
// the platform's (csock_reason_strerror); "unknown" for any other value.  A
// static string.
DOVOVI_EXPORT const char *http_close_reason_strerror(int reason);

// Results of the request operations (send_header, end_chunk, request_end,
// request_again, StartMultipartFormdataPart, the body calls).
enum {
    HTTP_REQ_OK = 0,           // done
    HTTP_REQ_HELD_BACK = 1,    // chunked output held back; it goes out when output resumes
    HTTP_REQ_ERR_FAILED = -1,  // no connection, a wrong mode or method, or no memory
    HTTP_REQ_ERR_METHOD = -2,  // a method without text, or a multipart header not formatted
    HTTP_REQ_ERR_GZIP = -3,    // the gzip body could not be finished
    HTTP_REQ_ERR_TARGET = -4,  // the request target or the Host value holds a control character or a space
    HTTP_REQ_ERR_HEADER = -5,  // a header value or extra line would break the header (see send_header)
    HTTP_REQ_ERR_WRITE = -6    // the socket took no more output (no memory for it): the connection is
                               // closed (HTTP_CLOSE_WRITE_FAILED), the request is not sent
};

// The text of a request result; "unknown" for any other value.  A static
// string.
DOVOVI_EXPORT const char *http_request_strerror(int code);

// Why a 401 was not answered (http_client::auth_failure).  A challenge the
// client cannot answer ends the request at once with one of these, instead
// of a second request without credentials.
enum {
    HTTP_AUTH_OK = 0,                 // no failure
    HTTP_AUTH_UNKNOWN_SCHEME = 1,     // a scheme other than Basic and Digest
    HTTP_AUTH_UNKNOWN_ALGORITHM = 2,  // Digest with an algorithm other than MD5, SHA-256 and their -sess forms
    HTTP_AUTH_QOP_UNSUPPORTED = 3,    // Digest whose qop list lacks "auth" (auth-int only)
    HTTP_AUTH_INCOMPLETE = 4,         // Digest without nonce or realm
    HTTP_AUTH_NO_CREDENTIALS = 5,     // no user name and password to answer with
    HTTP_AUTH_REFUSED = 6,            // the credentials were sent and refused (the nonce was not stale)
    HTTP_AUTH_NO_CHALLENGE = 7,       // a 401 without any challenge (and Basic not chosen by the caller)
    HTTP_AUTH_NOT_SENT = 8            // the answer could not be sent (no memory for it or for the request)
};

// The text of an authentication failure; "unknown" for any other value.  A
// static string.
DOVOVI_EXPORT const char *http_auth_strerror(int code);

class DOVOVI_EXPORT http_client {
  public:
    http_client();
    // Drops any connection or attempt without telling the receiver and
    // releases everything the client owns.
    ~http_client();
    http_client(const http_client &) = delete;
    http_client &operator=(const http_client &) = delete;

    // ---- Connection operations: 0 when the attempt is under way, -1
    // otherwise (the receiver may already have been told, when a failure
    // callback ran inside the platform call).  Each first drops the previous
    // connection without telling the receiver.  timeout is the input timeout
    // in seconds once connected.  With ssl, params is the TLS parameter
    // record (NULL: verify the server against the system's trust store);
    // tls_cb is stored into it as the key passphrase callback.
    int connect(bool ssl, unsigned int address, unsigned short port, unsigned int timeout, zelssl_params *params,
                int (*tls_cb)(char *, int, int, void *), IHttpReceiver *receiver);
    // By IPv4 or IPv6 address; -1 for any other address family.
    int connect_ex(bool ssl, csock_sockaddr *address, unsigned int timeout, zelssl_params *params,
                   int (*tls_cb)(char *, int, int, void *), IHttpReceiver *receiver);
    // By host name through the platform connector, through an HTTP proxy
    // when proxy_host and a non-zero proxy_port are given (never with ssl:
    // -1).  gzip compresses request bodies.
    int connector_ex(bool ssl, const char *host, unsigned short port, unsigned int timeout, zelssl_params *params,
                     int (*tls_cb)(char *, int, int, void *), IHttpReceiver *receiver, bool gzip,
                     const char *proxy_host, unsigned short proxy_port);
    int connector(bool ssl, const char *host, unsigned short port, unsigned int timeout, zelssl_params *params,
                  int (*tls_cb)(char *, int, int, void *), IHttpReceiver *receiver, bool gzip);
    int connector_http_proxy(const char *proxy_host, unsigned short proxy_port, const char *host, unsigned short port,
                             unsigned int timeout, IHttpReceiver *receiver);
    // Closes the connection in order (the receiver hears disconnected(0)
    // from the closed callback), or cancels a connector job (the receiver is
    // not told; connection error 8).  Returns 0.
    int disconnect();
    // disconnect(), the receiver then hearing reason instead of 0 unless a
    // reason was recorded before (an input timeout, a refused write): for a
    // receiver that ends the connection itself (HTTP_CLOSE_AFTER_RESPONSE,
    // HTTP_CLOSE_UNEXPECTED_INPUT).  Returns 0.
    int disconnect_with_reason(int reason);
    // Drops the connection or attempt at once; the receiver is not told.
    void abort_any_connection();

    // ---- Queries and settings
    // No connection up or starting (nor a socket whose closed callback is
    // still due).
    bool IsDisconnected() const { return state_ == conn_state::idle; }
    // From connected() until the receiver hears disconnected(): requests
    // may begin (after a write failure or an input timeout they are no
    // longer written).
    bool IsConnected() const { return state_ == conn_state::connected || state_ == conn_state::closing; }
    // Text of method, NULL for a value outside ehttpmethod.
    const char *GetRequestMethodString() const;
    csock *GetCsock() const { return sock; }
    // The last connection error code, reset to 0.
    int pop_connection_error();
    // Pops the code and returns its text ("None (0)", "Connect error (1)", ...).
    const char *pop_connection_error_str();
    int GetPeerCertificateCommonName(char *buffer, unsigned long size);
    bool IsPeerCertifiedAsHost(const char *host);
    // Applied to the next socket at its preconnect and again when connected.
    void SetTrafficClass(tcclass_value value) { tcclass = value; }
    void SetNetmark(int mark) { netmark = mark; }
    // Local address of the connector operations (a copy is kept; NULL: any).
    void SetMySockaddr(csock_sockaddr *address);
    // Hooks around TLS connection set-up; their results are ignored.
    void SetWatchdog(int (*start)(), int (*stop)()) {
        watchdog_start = start;
        watchdog_stop = stop;
    }
    // The debug channel (debug_gethandle) of the wire trace: with a handle
    // and a trace descriptor (csock_loop_set_trace in zelcsock_loop.h) the
    // request and response headers and the body sizes of this client are
    // traced, credential and cookie values masked.  -1 (the default): none.
    void SetDataDebugHandle(int handle) { data_debug_handle = handle; }
    // Reports a response status for host (without its port) and uri.
    void SubmitStatusCodeForKPI(unsigned int status);

    // ---- Requests
    //
    // A request runs: request_begin_ex -> optional settings (chunked mode,
    // multipart mode, content type) -> body calls -> request_end.  Outside
    // chunked mode nothing is written before request_end, which sends the
    // header and the body with a Content-Length; the body stays buffered
    // until the next request_begin_ex so that request_again() can repeat the
    // request (after a 401).  In chunked mode the header goes out with the
    // first end_chunk (or with request_end), each end_chunk sends what is
    // buffered as one chunk, and request_end sends the rest and the
    // terminating chunk.  Operations return -1 unless a connection is up.

    // Starts a request: empties the body, copies host (the Host value) and
    // uri, leaves chunked and multipart mode.  0, -1, or HTTP_REQ_ERR_TARGET
    // (nothing changed) when uri or host holds a control character (CR, LF,
    // tab, ...) or a space: either would change the request line or add
    // header lines.
    int request_begin_ex(ehttpmethod m, const char *host_value, const char *request_uri);
    int request_begin(bool post, const char *host_value, const char *request_uri);
    // The body's content type; the pointer is stored and must stay valid.
    void request_set_content_type(const char *type) { content_type = type; }
    // Append "; charset=\"utf-8\"" to the content type.
    void request_set_utf8_content_type(bool on) { utf8_content_type = on; }
    // Chunked transfer coding for the current request; done(arg) is called
    // when output that was held back (end_chunk returned 1) has drained.
    void SetChunkedEncoding(void (*done)(void *), void *arg);
    bool GetChunkedEncoding() const { return chunked; }
    // Multipart form data with the given boundary, or a random one of 64
    // letters when boundary is NULL.  0, or -1 when no copy could be made.
    int SetMultipartFormdataMode(const char *boundary_text);
    // Starts one part: delimiter, Content-Disposition (with the filename
    // when given) and Content-Type (when given).  0, 1 (chunked output held
    // back), -1 (no connection, no multipart mode, or no memory for the
    // body), -2 (a header piece could not be formatted).
    int StartMultipartFormdataPart(const char *name, const char *part_content_type, const char *filename);

    // Appends to the body, compressed when gzip is on; length 0 means
    // strlen(data).  -1 for GET, for NULL or empty data, or when memory runs
    // out (what was appended stays).
    int post_data(const char *data, unsigned long length);
    // post_data, then end_chunk(); -1 for a length of 0 or less.
    int request_post_data_ex(const char *data, int length);
    int request_post_data(const char *text);
    // One form argument name=value, preceded by '&' after the first; both
    // are escaped when the content type is application/x-www-form-urlencoded.
    int add_post_data_arg(const char *name, const char *value);

    // Writes the request header: 0, -1 without a socket, -2 for a method
    // without text, -3 when the gzip body cannot be finished,
    // HTTP_REQ_ERR_TARGET for a uri or host that request_begin_ex would
    // refuse, HTTP_REQ_ERR_HEADER (nothing written) when a value would end
    // its header line early or add one: a control character other than tab
    // in the user agent, the content type, the multipart boundary, the
    // SOAPAction value, a cookie or the Authorization value (a user name
    // holding a line break), or an extra header line that is not
    // "Name: value" (a field name of token characters, then ':', then a
    // value without control characters other than tab).
    int send_header();
    // In chunked mode sends everything buffered as one chunk: 0 (also
    // outside chunked mode), 1 when output is held back (the data goes out
    // with the resumed output), -1 without a socket, or send_header's error
    // (the header then goes out with the next chunk).
    int end_chunk();
    // Completes the request and sends it (or its last chunks); soap_action
    // (copied; NULL for none) is sent with POST.  HTTP_REQ_ERR_HEADER
    // (nothing sent) for a soap_action holding a control character other
    // than tab.
    int request_end(const char *soap_action_value);
    // Writes the header and the buffered body again; -1 in chunked mode for
    // a method with a body.
    int request_again();
    // Empties the body buffer and resets the transfer and compression state.
    void PurgePostBuffer();

    // ---- Authentication
    void request_set_basic_auth(bool on) { basic_auth = on; }
    // A ready Authorization value (copied; NULL clears it), sent when no
    // user name and password answer a challenge.
    void request_set_authtoken(const char *token);
    // Reads one WWW-Authenticate value (the text after the colon): the
    // first challenge of a response, which replaces the stored one.  A
    // Digest challenge with a nonce other than the stored one starts the
    // nonce count again; the same nonce keeps counting, also on a new
    // connection.
    void ParseServerAuthHeader(const char *value);
    // A further WWW-Authenticate value of the same response: taken only
    // when it is a stronger challenge than the stored one (Digest SHA-256
    // over Digest MD5 over Basic over one that cannot be answered).
    void ParseFurtherServerAuthHeader(const char *value);
    // Whether the stored challenge can be answered with the credentials
    // set; otherwise auth_failure says why not.
    bool CanAnswerChallenge();
    // Whether the next request must carry credentials: a user name and a
    // password with Basic chosen or a complete Digest challenge stored.
    bool AuthorizationDue() const;
    // The Authorization value of the current request as a new slab string
    // (the caller releases it), or NULL when there is none (or, when
    // AuthorizationDue, no memory for it: send_header then fails).
    char *CalcAuthHeader();
    // nonce_count as eight hexadecimal digits, in a process-wide buffer
    // valid until the next call.
    char *GetNonceCountString();

    // ---- Cookies
    // Stores a Set-Cookie value "name=value[; attributes]" (RFC 6265
    // section 5.2) for the current request (uri): Path (a path that does
    // not start with '/' means the default path of uri), Secure, Max-Age and
    // Expires are kept; Max-Age 0 or below, an Expires not after now or an
    // empty value removes the cookie of that name and path (a new name with
    // an empty value is stored empty).  At most 64 cookies are kept: a new
    // one beyond them is dropped.
    void SetCookie(const char *cookie, bool replace_all);
    // One "name=value" string per cookie not expired, in store order, as a
    // new string list the caller frees with stringlist_free; NULL when there
    // is none.
    stringlist *GetCookie();
    void FreeCookie();
    // Drops the cookies whose expiry is not after now (seconds since the
    // epoch).
    void RemoveExpiredCookies(int64_t now);

    // ---- What the caller sets (slab strings the client then owns and
    // releases) and reads
    char *user_agent;           // the User-Agent value
    stringlist *extra_headers;  // complete header lines, in order
    char *username;             // credentials answering a challenge
    char *password;
    cookie_entry *cookies;  // the cookie store, in store order (read it; change it through the calls above)
    int auth_failure;       // HTTP_AUTH_*: why the stored challenge cannot be answered (read it)

  private:
    // The library's receiver and exchange drive the client from inside;
    // http_client_access (http_client_internal.h) opens it to the tests.
    friend class http_receiver;
    friend class http_exchange;
    friend struct http_client_access;

    // ---- The connection state (http_client.cpp describes each and the
    // moves between them)
    enum class conn_state : uint8_t {
        idle = 0,
        by_address,
        by_name,
        tunnelling,
        connected,
        closing,
        tunnel_closing,
        cancelled
    };
    // The one move between states; it does what entering the state means
    // for the socket and the cell, and asserts in debug builds that the
    // move is one of the diagram's.
    void move_to(conn_state next);
    static bool move_allowed(conn_state from, conn_state to);
    bool socket_registered() const;
    void attempt_failed(int reason);
    void let_socket_go();
    bool give_up_socket(int reason);
    void tunnel_refused(csock *s);

    // ---- Connecting
    int prepare_ssl(zelssl_params *params, int (*tls_cb)(char *, int, int, void *));
    static bool arm_handshake(csock *s);
    void start_watchdog();
    void stop_watchdog();
    // The connect paths' common steps: the set-up of an attempt, its end
    // when the platform takes no registration, and its end when the failure
    // callback ran inside the platform call (both return -1).
    void begin_attempt(bool ssl, unsigned int timeout, IHttpReceiver *receiver);
    int attempt_refused();
    int failed_inside_call(uint32_t error);
    // The callback cell, made on first use; NULL when memory runs out.
    void *my_cbdata();
    // Stops taking callbacks: empties and releases the cell, forgets the
    // socket (without closing it).
    void NoMoreCallback();

    // ---- Event handlers, called by the static callbacks
    int connected();
    void receive();
    void timeout();
    void closed(int reason);
    void failed(int reason);
    void connect_failed(csock *s);
    void preconnect(csock *s);
    void connector_preconnect(csock *s);
    int connector_connectfailed(csock *s, connector_error error);
    int connected_http_proxy();
    int proxy_answer(csock *s);
    void output_resume(csock *s);

    // ---- Static callbacks registered with the platform; the user data is
    // the callback cell.
    static int static_preconnect(csock *s, void *cell);
    static int static_connected(csock *s, void *cell);
    static int static_connect_failed(csock *s, void *cell);
    static int static_connector_preconnect(csock *s, void *cell);
    static int static_connector_failed(csock *s, connector_error error, void *cell);
    static int static_proxy_connected(csock *s, void *cell);
    static int static_proxy_receive(csock *s, void *cell);
    static int static_receive(csock *s, void *cell);
    static int static_timeout(csock *s, void *cell);
    static int static_closed(csock *s, void *cell);
    static int static_output_resume(csock *s, void *cell);

    // ---- Writing requests
    // Appends bytes to the body buffer as they are.
    int request_post_data_internal(const char *data, unsigned long length);
    // Appends a multipart delimiter: CRLF, "--", the boundary, then tail.
    int post_delimiter(const char *tail);
    // Whether every value the caller gave goes into the header as one line
    // of its own: 0, HTTP_REQ_ERR_TARGET or HTTP_REQ_ERR_HEADER.
    int check_header_values() const;
    bool body_method() const;
    int write_chunk_size(uint64_t size);
    // Writes the body blocks from n on: 0, 1 when output is held back
    // (resume_node then marks the block to go on with), or
    // HTTP_REQ_ERR_WRITE.
    int write_blocks(post_node *n);
    // Checks the result of a write: true when the socket took it all;
    // otherwise the connection is closed (write_failed) and false.
    bool wrote(int result);
    // A write the socket refused: the request cannot be sent whole, so the
    // connection is closed at once, with whatever of it was queued.
    void write_failed();
    void drop_body_blocks();
    // Flow control: true (and the resume callback registered) when more
    // than 65536 bytes wait in the socket's output queue.
    bool suspend_output();
    int initialize_compression();
    int flush_compression_buffer();

    // ---- Connection
    conn_state state_;
    uint32_t ipv4_address;          // last connect_ex target, host order
    uint8_t ipv6_address[16];       // last connect_ex target
    uint16_t port;                  // target port, host order
    uint32_t input_timeout;         // seconds, applied once connected
    bool use_ssl;                   // the connection uses TLS
    csock *sock;                    // current socket, or NULL
    http_client **cbdata;           // the callback cell
    char *connector_host;           // owned while a connector job runs (until CONNECT is written)
    int close_reason;               // reason given to disconnected()
    uint32_t connection_error;      // HTTP_CONN_ERR_*
    IHttpReceiver *receiver;        // not owned
    zelssl_ctx *ssl_ctx;            // kept across connections
    zelssl_params ssl_params_copy;  // deep copy of the record of ssl_ctx
    tcclass_value tcclass;
    int netmark;
    csock_sockaddr *my_sockaddr;  // owned, or NULL
    int (*watchdog_start)();
    int (*watchdog_stop)();
    bool watchdog_running;  // a watchdog_start is waiting for its stop
    int data_debug_handle;  // -1 at first
    bool need_reconnect;    // set by the receiver

    // ---- The request
    ehttpmethod method;    // of the current request
    post_node *post_head;  // buffered request body
    post_node *post_tail;
    char *uri;                 // owned
    char *host;                // owned: the Host value
    char *soap_action;         // owned
    const char *content_type;  // not owned; "text/xml" at first
    bool utf8_content_type;    // true at first
    char *boundary;            // owned multipart boundary
    bool chunked;
    bool header_sent;            // the header of this request went out (send_header)
    bool body_posted;            // body data was posted for this request
    post_node *resume_node;      // where held-back output resumes
    post_node *chunk_last_node;  // extent of the last chunk announced
    uint64_t chunk_last_len;
    bool again_pending;  // deferred while output is held back
    bool final_chunk_pending;
    void (*chunk_done_cb)(void *);
    void *chunk_done_arg;
    // Requests whose header went out on this connection and whose response
    // has not ended yet (the receiver counts the ends); more than one when
    // the caller sends a request before the last response ended.
    uint32_t responses_due;

    // ---- Compression of request bodies
    bool gzip;               // compress request bodies
    uint64_t gzip_in_bytes;  // uncompressed body length
    char *gzip_outbuf;       // owned 4080-byte deflate output
    bool gzip_started;       // gzip header of the body buffered
    bool gzip_finished;      // the gzip member of this body is complete
    z_stream_s *zstream;     // owned deflate stream
    unsigned long gzip_crc;  // CRC-32 of the uncompressed body

    // ---- Authentication
    bool basic_auth;  // answer with Basic rather than Digest
    char *nonce;      // values of the last challenge, owned
    char *realm;
    char *algorithm;
    char *opaque;
    char *authtoken;         // owned ready Authorization value
    char cnonce[40];         // client nonce text
    uint32_t nonce_count;    // Digest nonce count
    bool auth_sent;          // the last header carried Authorization
    bool digest_qop;         // the stored Digest challenge offered qop "auth" (else the RFC 2069 form)
    bool auth_stale;         // the stored challenge said stale=true
    uint8_t challenge_rank;  // strength of the stored challenge; 0: none the client can answer
};

}  // namespace dovovi

// A client nonce of 16 lower-case hexadecimal digits and a NUL; writes
// nothing when size is 32 or less (33 bytes are used while it is made).
DOVOVI_EXPORT void MakeNonce(char *buffer, unsigned long size);

// The 32-digit Digest response (RFC 2617, qop "auth", algorithm MD5 or
// MD5-sess) and a NUL into response (at least 33 bytes).  Returns 0, or -1
// (response empty) for an algorithm whose response is longer (SHA-256) or
// when the hash could not be computed.
DOVOVI_EXPORT int digest_calc_response(const char *nonce, const char *cnonce, const char *username, const char *realm,
                                       const char *password, const char *algorithm, const char *nonce_count,
                                       const char *method, const char *uri, char *response);

#endif
