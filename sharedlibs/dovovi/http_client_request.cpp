// http_client: request composition and body transfer.
//
// The body is collected in a chain of 4080-byte blocks exactly as it goes
// on the wire (compressed when gzip is on), so appending never copies what
// is already buffered.  Output is held back while more than 65536 bytes
// wait in the socket's send queue: resume_node then marks the first block
// still to be written, every writer checks it so that no byte overtakes
// bytes still waiting, and output_resume carries on when the platform
// reports room again (resume mark 32768).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include "dovovi_alloc.h"
#include "http_client.h"
#include "http_client_internal.h"
#include "http_misc.h"

namespace dovovi {

namespace {

constexpr size_t kBlockData = sizeof(((post_node *)nullptr)->data);
static_assert(sizeof(post_node) == 4096, "a body block is one 4096-byte allocation");
constexpr size_t kGzipOutSize = 4080;
constexpr size_t kSuspendAbove = 65536;
constexpr size_t kResumeMark = 32768;

const unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

// zlib's working memory comes from the slab allocator like every other block.
voidpf zalloc_slab(voidpf, uInt items, uInt size) { return DV_CALLOC(items, size); }
void zfree_slab(voidpf, voidpf p) { DV_FREE(p); }

uint64_t chain_bytes(const post_node *n) {
    uint64_t sum = 0;
    for (; n; n = n->next)
        sum += n->used;
    return sum;
}

// Appends the formatted text to the body: 0, -2 when it cannot be
// formatted, or what post_data returns.
__attribute__((format(printf, 2, 3))) int post_formatted(http_client *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *piece = nullptr;
    cstr_vasprintf(&piece, format, ap);
    va_end(ap);
    if (!piece)
        return HTTP_REQ_ERR_METHOD;
    int r = c->post_data(piece, 0);
    DV_FREE(piece);
    return r;
}

// A request target or Host value may hold no control character and no
// space: either would change the request line or begin a header line.
bool breaks_request_line(const char *text) {
    if (!text)
        return false;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; s++)
        if (*s <= ' ' || *s == 0x7f)
            return true;
    return false;
}

// The characters of a header field name (RFC 9110 section 5.6.2, token).
bool is_token_char(unsigned char c) { return c > ' ' && c < 0x7f && !strchr("\"(),/:;<=>?@[\\]{}", c); }

// An extra header line of the caller: "Name:" and a value without control
// characters other than tab.
bool is_header_line(const char *line) {
    const char *p = line;
    while (is_token_char((unsigned char)*p))
        p++;
    return p != line && *p == ':' && !http_has_control_character(p + 1, true);
}

// Composes the request header in one block of the stack and queues it on
// the socket with csock_bwrite when the block is full and at the end: the
// bytes are those of one formatted write per line, without formatting.
// Each line (a piece) is traced as its own formatted write would be.
// The block and the trace copy may hold credentials: both are wiped.
// finish() tells whether the socket took every byte.
class header_writer {
  public:
    header_writer(csock *sock, int handle) : sock_(sock), handle_(handle), tracing_(log_csock_tracing(handle)) {}
    ~header_writer() {
        flush();
        explicit_bzero(buf_, high_);
        if (tracing_)
            explicit_bzero(piece_, sizeof piece_);
    }
    header_writer(const header_writer &) = delete;
    header_writer &operator=(const header_writer &) = delete;

    header_writer &add(const char *text, size_t n) {
        if (tracing_ && piece_len_ < sizeof piece_) {
            size_t take = sizeof piece_ - piece_len_;
            if (take > n)
                take = n;
            memcpy(piece_ + piece_len_, text, take);
            piece_len_ += take;
        }
        piece_total_ += n;
        if (n > sizeof buf_ - used_) {
            flush();
            if (n >= sizeof buf_) {
                put(text, n);
                return *this;
            }
        }
        memcpy(buf_ + used_, text, n);
        used_ += n;
        if (used_ > high_)
            high_ = used_;
        return *this;
    }
    header_writer &add(const char *text) { return add(text, strlen(text)); }
    template <size_t N>
    header_writer &lit(const char (&text)[N]) {
        return add(text, N - 1);
    }
    header_writer &decimal(uint64_t v) {
        char digits[24];
        size_t i = sizeof digits;
        do {
            digits[--i] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        return add(digits + i, sizeof digits - i);
    }
    // Ends a line: it is traced as the formatted write of it was.
    void end() {
        if (tracing_ && piece_total_ > 0)
            log_csock_trace_sent_text(handle_, piece_, piece_len_);
        piece_len_ = 0;
        piece_total_ = 0;
    }

    // Queues what is left; true when every byte of the header was taken.
    bool finish() {
        flush();
        return ok_;
    }

  private:
    void put(const char *data, size_t n) {
        // After a refused write nothing more is queued: the header would
        // go out with a hole in it.
        if (ok_ && csock_bwrite(sock_, data, n) != (int)n)
            ok_ = false;
    }
    void flush() {
        if (used_ > 0)
            put(buf_, used_);
        used_ = 0;
    }

    csock *sock_;
    int handle_;
    bool tracing_;
    bool ok_ = true;
    size_t used_ = 0, high_ = 0;
    size_t piece_len_ = 0, piece_total_ = 0;
    char buf_[1024];
    char piece_[1024];
};

}  // namespace

int http_client::check_header_values() const {
    if (breaks_request_line(uri) || breaks_request_line(host))
        return HTTP_REQ_ERR_TARGET;
    if (http_has_control_character(user_agent, true) || http_has_control_character(content_type, true) ||
        http_has_control_character(boundary, true) || http_has_control_character(soap_action, true))
        return HTTP_REQ_ERR_HEADER;
    for (const cookie_entry *e = cookies; e; e = e->next)
        if (http_has_control_character(e->name, true) || http_has_control_character(e->value, true))
            return HTTP_REQ_ERR_HEADER;
    for (const stringlist *l = extra_headers; l; l = l->next)
        if (l->str && !is_header_line(l->str))
            return HTTP_REQ_ERR_HEADER;
    return HTTP_REQ_OK;
}

int http_client::post_delimiter(const char *tail) {
    int r = post_data("\r\n--", 0);
    if (r == 0)
        r = post_data(boundary, 0);
    if (r == 0)
        r = post_data(tail, 0);
    return r;
}

bool http_client::body_method() const {
    return method == POST || method == PUT || method == PROPFIND || method == PATCH;
}

int http_client::write_chunk_size(uint64_t size) {
    return wrote(HC_PRINTF("%llX\r\n", (unsigned long long)size)) ? 0 : HTTP_REQ_ERR_WRITE;
}

bool http_client::wrote(int result) {
    if (result >= 0)
        return true;
    write_failed();
    return false;
}

void http_client::write_failed() {
    if (!sock)
        return;
    // Part of the request may be queued already; it must not reach the
    // server as if it were whole, so the queue goes with the connection.
    // The receiver hears the reason from the closed callback.
    if (!give_up_socket(HTTP_CLOSE_WRITE_FAILED)) {
        csock_fastclose(sock);  // a header written while connecting
        sock = nullptr;
    }
    resume_node = nullptr;
    again_pending = false;
    final_chunk_pending = false;
}

// Releases the body blocks and the transfer marks, keeping the compression
// state (a chunked gzip body is one gzip member across its chunks).
void http_client::drop_body_blocks() {
    release_list(post_head, [](post_node *n) { DV_FREE(n); });
    post_head = post_tail = nullptr;
    resume_node = nullptr;
    chunk_last_node = nullptr;
    chunk_last_len = 0;
}

void http_client::PurgePostBuffer() {
    drop_body_blocks();
    gzip_started = false;
    gzip_finished = false;
    if (zstream) {
        gzip_crc = crc32(0L, Z_NULL, 0);
        gzip_in_bytes = 0;
        deflateReset(zstream);
        zstream->next_out = reinterpret_cast<Bytef *>(gzip_outbuf);
        zstream->avail_out = (uInt)kGzipOutSize;
    }
}

// ---------------------------------------------------------------------------
// Beginning and describing a request

int http_client::request_begin_ex(ehttpmethod m, const char *host_value, const char *request_uri) {
    if (!IsConnected() || !host_value || !request_uri)
        return HTTP_REQ_ERR_FAILED;
    if (breaks_request_line(host_value) || breaks_request_line(request_uri))
        return HTTP_REQ_ERR_TARGET;
    // The previous request is still being written: dropping its body now
    // would leave the server waiting for bytes that never come.
    if (resume_node)
        return HTTP_REQ_ERR_FAILED;
    PurgePostBuffer();
    // The same URI and host as the last request (the common case on a
    // kept connection) keep their copies.
    if (!uri || strcmp(uri, request_uri) != 0)
        str___set_text(&uri, request_uri);
    if (!host || strcmp(host, host_value) != 0)
        str___set_text(&host, host_value);
    if (!uri || !host)
        return HTTP_REQ_ERR_FAILED;
    method = m;
    DV_FREE(boundary);
    boundary = nullptr;
    chunked = false;
    header_sent = false;
    again_pending = false;
    final_chunk_pending = false;
    chunk_done_cb = nullptr;
    chunk_done_arg = nullptr;
    body_posted = false;
    return HTTP_REQ_OK;
}

int http_client::request_begin(bool post, const char *host_value, const char *request_uri) {
    return request_begin_ex(post ? POST : GET, host_value, request_uri);
}

void http_client::SetChunkedEncoding(void (*done)(void *), void *arg) {
    chunked = true;
    chunk_done_cb = done;
    chunk_done_arg = arg;
}

int http_client::SetMultipartFormdataMode(const char *boundary_text) {
    DV_FREE(boundary);
    boundary = nullptr;
    if (boundary_text) {
        boundary = DV_STRDUP(boundary_text);
        return boundary ? HTTP_REQ_OK : HTTP_REQ_ERR_FAILED;
    }
    // 16 random values, 4 bytes each, most significant first; every byte
    // becomes a letter: lower case below 128, upper case from 128.
    boundary = static_cast<char *>(DV_MALLOC(65));
    if (!boundary)
        return HTTP_REQ_ERR_FAILED;
    for (int i = 0; i < 16; i++) {
        uint32_t v = utillib_random();
        for (int k = 0; k < 4; k++) {
            unsigned char b = (unsigned char)(v >> (24 - 8 * k));
            boundary[4 * i + k] = (char)(b < 128 ? 'a' + b % 26 : 'A' + b % 26);
        }
    }
    boundary[64] = '\0';
    return HTTP_REQ_OK;
}

int http_client::StartMultipartFormdataPart(const char *name, const char *part_content_type, const char *filename) {
    if (!IsConnected() || !boundary || !name)
        return HTTP_REQ_ERR_FAILED;
    int r = post_delimiter("\r\n");
    if (r == 0)
        r = post_formatted(this, "Content-Disposition: form-data; name=\"%s\"", name);
    if (r == 0 && filename)
        r = post_formatted(this, "; filename=\"%s\"", filename);
    if (r == 0)
        r = post_data("\r\n", 0);
    if (r == 0 && part_content_type)
        r = post_formatted(this, "Content-Type: %s\r\n", part_content_type);
    if (r == 0)
        r = post_data("\r\n", 0);
    return r != 0 ? r : end_chunk();
}

// ---------------------------------------------------------------------------
// Collecting the body

int http_client::request_post_data_internal(const char *data, unsigned long length) {
    if (!IsConnected())
        return HTTP_REQ_ERR_FAILED;
    // A body with a Content-Length that is still being written takes no
    // more bytes: they would go out after the announced length, where the
    // server reads them as the start of another request.
    if (resume_node && !chunked)
        return HTTP_REQ_ERR_FAILED;
    if (length == 0)
        return HTTP_REQ_OK;
    if (!data)
        return HTTP_REQ_ERR_FAILED;
    while (length > 0) {
        if (!post_tail || post_tail->used >= kBlockData) {
            post_node *n = static_cast<post_node *>(DV_MALLOC(sizeof(post_node)));
            if (!n)
                return HTTP_REQ_ERR_FAILED;
            n->next = nullptr;
            n->used = 0;
            if (post_tail)
                post_tail->next = n;
            else
                post_head = n;
            post_tail = n;
        }
        size_t room = kBlockData - (size_t)post_tail->used;
        size_t take = length < room ? (size_t)length : room;
        memcpy(post_tail->data + post_tail->used, data, take);
        post_tail->used += take;
        data += take;
        length -= take;
    }
    return HTTP_REQ_OK;
}

int http_client::post_data(const char *data, unsigned long length) {
    if (!IsConnected() || method == GET || !data)
        return HTTP_REQ_ERR_FAILED;
    if (length == 0)
        length = strlen(data);
    if (length == 0)
        return HTTP_REQ_ERR_FAILED;
    // Compression needs a deflate stream, and a chunked header already sent
    // without "Content-Encoding: gzip" keeps the body plain.
    bool compress = gzip && zstream && gzip_outbuf && !(chunked && header_sent && !gzip_started);
    if (!compress) {
        int r = request_post_data_internal(data, length);
        if (r == 0)
            body_posted = true;
        return r;
    }
    if (gzip_finished)
        return HTTP_REQ_ERR_FAILED;  // the gzip member of this body is complete already
    if (!gzip_started) {
        if (request_post_data_internal(reinterpret_cast<const char *>(kGzipHeader), sizeof kGzipHeader) != 0)
            return HTTP_REQ_ERR_FAILED;
        gzip_started = true;
    }
    const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
    unsigned long left = length;
    while (left > 0) {
        uInt slice = left > 0x40000000ul ? 0x40000000u : (uInt)left;
        zstream->next_in = const_cast<Bytef *>(in);
        zstream->avail_in = slice;
        while (zstream->avail_in > 0) {
            int zr = deflate(zstream, Z_NO_FLUSH);
            if (zr != Z_OK && zr != Z_BUF_ERROR)
                return HTTP_REQ_ERR_FAILED;
            if (zstream->avail_out == 0) {
                if (request_post_data_internal(gzip_outbuf, kGzipOutSize) != 0)
                    return HTTP_REQ_ERR_FAILED;
                zstream->next_out = reinterpret_cast<Bytef *>(gzip_outbuf);
                zstream->avail_out = (uInt)kGzipOutSize;
            }
        }
        gzip_crc = crc32(gzip_crc, in, slice);
        gzip_in_bytes += slice;
        in += slice;
        left -= slice;
    }
    body_posted = true;
    return HTTP_REQ_OK;
}

int http_client::request_post_data_ex(const char *data, int length) {
    if (length <= 0)
        return HTTP_REQ_ERR_FAILED;
    int r = post_data(data, (unsigned long)length);
    if (r != 0)
        return r;
    return end_chunk();
}

int http_client::request_post_data(const char *text) {
    if (!text)
        return HTTP_REQ_ERR_FAILED;
    size_t n = strlen(text);
    if (n > 0x7fffffff)
        return HTTP_REQ_ERR_FAILED;
    return request_post_data_ex(text, (int)n);
}

int http_client::add_post_data_arg(const char *name, const char *value) {
    if (!name || !value)
        return HTTP_REQ_ERR_FAILED;
    char *escaped_name = nullptr;
    char *escaped_value = nullptr;
    if (content_type && strcmp(content_type, "application/x-www-form-urlencoded") == 0) {
        escaped_name = rfc3986_escape(name, 1);
        escaped_value = rfc3986_escape(value, 1);
        if (!escaped_name || !escaped_value) {
            // Unescaped text would change the form ("a&b" would become two
            // arguments): without memory for the escape nothing is added.
            DV_FREE(escaped_name);
            DV_FREE(escaped_value);
            return HTTP_REQ_ERR_FAILED;
        }
    }
    const char *n = escaped_name ? escaped_name : name;
    const char *v = escaped_value ? escaped_value : value;
    // Arguments already buffered, or already sent as chunks, are followed
    // by '&'.
    bool has_data = body_posted || (post_head && post_head->used > 0);
    int r = 0;
    if (has_data)
        r = request_post_data("&");
    if (r >= 0)
        r = request_post_data(n);
    if (r >= 0)
        r = request_post_data("=");
    if (r >= 0)
        r = request_post_data(v);
    DV_FREE(escaped_name);
    DV_FREE(escaped_value);
    return r;
}

// ---------------------------------------------------------------------------
// Compression

int http_client::initialize_compression() {
    gzip_crc = crc32(0L, Z_NULL, 0);
    if (!zstream) {
        gzip_outbuf = static_cast<char *>(DV_CALLOC(kGzipOutSize, 1));
        zstream = static_cast<z_stream_s *>(DV_CALLOC(1, sizeof(z_stream)));
        bool ready = gzip_outbuf && zstream;
        if (ready) {
            zstream->zalloc = zalloc_slab;
            zstream->zfree = zfree_slab;
            zstream->opaque = Z_NULL;
            ready = deflateInit2_(zstream, -1, 8, -15, 6, 0, ZLIB_VERSION, (int)sizeof(z_stream)) == Z_OK;
        }
        if (!ready) {
            // Without a deflate stream the bodies go out plain.
            DV_FREE(gzip_outbuf);
            DV_FREE(zstream);
            gzip_outbuf = nullptr;
            zstream = nullptr;
            gzip = false;
            return HTTP_REQ_ERR_FAILED;
        }
    }
    zstream->next_out = reinterpret_cast<Bytef *>(gzip_outbuf);
    zstream->avail_out = (uInt)kGzipOutSize;
    return HTTP_REQ_OK;
}

int http_client::flush_compression_buffer() {
    if (!zstream || !gzip_outbuf)
        return HTTP_REQ_ERR_FAILED;
    int zr;
    do {
        zr = deflate(zstream, Z_FINISH);
        size_t produced = kGzipOutSize - zstream->avail_out;
        if (produced > 0 && request_post_data_internal(gzip_outbuf, produced) != 0)
            return HTTP_REQ_ERR_FAILED;
        zstream->next_out = reinterpret_cast<Bytef *>(gzip_outbuf);
        zstream->avail_out = (uInt)kGzipOutSize;
    } while (zr == Z_OK);
    if (zr != Z_STREAM_END)
        return HTTP_REQ_ERR_FAILED;
    unsigned char trailer[8];
    uint32_t crc = (uint32_t)gzip_crc;
    uint32_t size = (uint32_t)gzip_in_bytes;
    for (int i = 0; i < 4; i++) {
        trailer[i] = (unsigned char)(crc >> (8 * i));
        trailer[4 + i] = (unsigned char)(size >> (8 * i));
    }
    if (request_post_data_internal(reinterpret_cast<const char *>(trailer), sizeof trailer) != 0)
        return HTTP_REQ_ERR_FAILED;
    gzip_finished = true;
    return HTTP_REQ_OK;
}

// ---------------------------------------------------------------------------
// Sending

int http_client::send_header() {
    if (!sock)
        return HTTP_REQ_ERR_FAILED;
    const char *method_text = GetRequestMethodString();
    if (!method_text)
        return HTTP_REQ_ERR_METHOD;
    int bad_value = check_header_values();
    if (bad_value != HTTP_REQ_OK)
        return bad_value;
    // A gzip body outside chunked mode is finished before its length is
    // written; a chunked one is finished by request_end.
    bool gzip_body = gzip && gzip_started;
    if (gzip_body && !chunked && !gzip_finished && flush_compression_buffer() != 0)
        return HTTP_REQ_ERR_GZIP;
    // The Authorization value before any byte is queued: credentials that
    // are due but could not be made (no memory) fail the request rather
    // than letting it go without them.
    // Nor may a user name with a line break in it reach the wire.
    char *auth = CalcAuthHeader();
    if (!auth && AuthorizationDue())
        return HTTP_REQ_ERR_FAILED;
    if (auth && http_has_control_character(auth, true)) {
        wipe_string(auth);
        DV_FREE(auth);
        return HTTP_REQ_ERR_HEADER;
    }

    header_writer h(sock, data_debug_handle);
    h.add(method_text).lit(" ").add(uri ? uri : "/").lit(" HTTP/1.1\r\n").end();
    h.lit("Host: ").add(host ? host : "").lit("\r\n").end();
    if (user_agent)
        h.lit("User-Agent: ").add(user_agent).lit("\r\n").end();
    // One Cookie line (RFC 6265 section 5.4) straight from the store: the
    // cookies this request may carry, joined by "; " in store order.
    int64_t now = (int64_t)time(nullptr);
    RemoveExpiredCookies(now);
    bool cookie_line = false;
    for (const cookie_entry *e = cookies; e; e = e->next)
        if (cookie_to_send(e, use_ssl, uri, now)) {
            h.add(cookie_line ? "; " : "Cookie: ").add(e->name).lit("=").add(e->value);
            cookie_line = true;
        }
    if (cookie_line)
        h.lit("\r\n").end();
    auth_sent = false;
    if (auth) {
        h.lit("Authorization: ").add(auth).lit("\r\n").end();
        wipe_string(auth);
        DV_FREE(auth);
        auth_sent = true;
    }
    for (stringlist *l = extra_headers; l; l = l->next)
        if (l->str)
            h.add(l->str).lit("\r\n").end();
    if (gzip_body)
        h.lit("Content-Encoding: gzip\r\n").end();
    if (body_method()) {
        uint64_t length = chain_bytes(post_head);
        if (chunked)
            h.lit("Transfer-Encoding: chunked\r\n").end();
        else
            h.lit("Content-Length: ").decimal((size_t)length).lit("\r\n").end();
        if (length != 0 || chunked) {
            if (boundary)
                h.lit("Content-Type: multipart/form-data; boundary=").add(boundary).lit("\r\n").end();
            else if (content_type && utf8_content_type)
                h.lit("Content-Type: ").add(content_type).lit("; charset=\"utf-8\"\r\n").end();
            else if (content_type)
                h.lit("Content-Type: ").add(content_type).lit("\r\n").end();
        }
        if (method == POST && soap_action) {
            if (*soap_action)
                h.lit("SOAPAction: \"").add(soap_action).lit("\"\r\n").end();
            else
                h.lit("SOAPAction:\r\n").end();
        }
    }
    h.lit("\r\n").end();
    if (!h.finish()) {
        write_failed();
        return HTTP_REQ_ERR_WRITE;
    }
    // The one place that marks the header of this request as written: a
    // header refused above is written again by the next call.
    header_sent = true;
    responses_due++;
    return HTTP_REQ_OK;
}

bool http_client::suspend_output() {
    if (sock && csock_output_bytes_left(sock) > kSuspendAbove) {
        csock_setoutputresume(sock, kResumeMark, static_output_resume);
        return true;
    }
    return false;
}

int http_client::write_blocks(post_node *n) {
    for (; n; n = n->next) {
        if (suspend_output()) {
            resume_node = n;
            csock_flush(sock, 0, 0);
            return HTTP_REQ_HELD_BACK;
        }
        if (n->used > 0 && !wrote(HC_BWRITE(n->data, (size_t)n->used)))
            return HTTP_REQ_ERR_WRITE;
    }
    return HTTP_REQ_OK;
}

int http_client::end_chunk() {
    if (!chunked)
        return HTTP_REQ_OK;
    if (!sock)
        return HTTP_REQ_ERR_FAILED;
    if (resume_node)
        return HTTP_REQ_HELD_BACK;
    if (!header_sent) {
        int r = send_header();
        if (r != 0)
            return r;
    }
    // A method without a body gets no chunk framing: its header was all.
    if (!body_method()) {
        drop_body_blocks();
        return HTTP_REQ_OK;
    }
    uint64_t sum = chain_bytes(post_head);
    chunk_last_node = post_tail;
    chunk_last_len = post_tail ? post_tail->used : 0;
    if (sum == 0) {
        drop_body_blocks();
        return HTTP_REQ_OK;
    }
    int r = write_chunk_size(sum);
    if (r == 0)
        r = write_blocks(post_head);
    if (r != 0)
        return r;
    if (!wrote(HC_PRINTF("\r\n")))
        return HTTP_REQ_ERR_WRITE;
    drop_body_blocks();
    return HTTP_REQ_OK;
}

int http_client::request_again() {
    if (!IsConnected())
        return HTTP_REQ_ERR_FAILED;
    if (chunked && body_method())
        return HTTP_REQ_ERR_FAILED;  // a chunked body is consumed while it is sent
    if (resume_node) {
        again_pending = true;
        return HTTP_REQ_OK;
    }
    int r = send_header();
    if (r != 0)
        return r;
    if (body_method()) {
        r = write_blocks(post_head);
        if (r == HTTP_REQ_HELD_BACK)
            return HTTP_REQ_OK;  // the rest goes out with the resumed output
        if (r != 0)
            return r;
    }
    csock_flush(sock, 0, 0);
    return HTTP_REQ_OK;
}

int http_client::request_end(const char *soap_action_value) {
    if (!IsConnected())
        return HTTP_REQ_ERR_FAILED;
    if (http_has_control_character(soap_action_value, true))
        return HTTP_REQ_ERR_HEADER;
    str___set_text(&soap_action, soap_action_value);
    if (soap_action_value && !soap_action)
        return HTTP_REQ_ERR_FAILED;
    if (boundary) {
        int r = post_delimiter("--\r\n");
        if (r != 0)
            return r;
        r = end_chunk();
        if (r < 0)
            return r;
    }
    if (!chunked)
        return request_again();

    // Chunked: the gzip member ends with this request, and whatever is
    // still buffered goes out as a last data chunk before the terminating
    // chunk.
    if (gzip && gzip_started && !gzip_finished && flush_compression_buffer() != 0)
        return HTTP_REQ_ERR_GZIP;
    if (resume_node) {
        final_chunk_pending = true;
        return HTTP_REQ_OK;
    }
    int r = end_chunk();
    if (r < 0)
        return r;
    if (r == HTTP_REQ_HELD_BACK) {
        final_chunk_pending = true;
        return HTTP_REQ_OK;
    }
    if (!header_sent) {
        r = send_header();
        if (r != 0)
            return r;
    }
    if (body_method() && !wrote(HC_PRINTF("0\r\n\r\n")))
        return HTTP_REQ_ERR_WRITE;
    csock_flush(sock, 0, 0);
    return HTTP_REQ_OK;
}

void http_client::output_resume(csock *s) {
    (void)s;
    if (!resume_node || !sock)
        return;
    post_node *n = resume_node;
    while (n) {
        if (suspend_output()) {
            resume_node = n;
            csock_flush(sock, 0, 0);
            return;
        }
        if (chunked && n == chunk_last_node) {
            // Only the first chunk_last_len bytes belong to the chunk that
            // was announced; bytes appended since move to the front.
            size_t len = (size_t)chunk_last_len;
            if (len > 0 && !wrote(HC_BWRITE(n->data, len)))
                return;  // the connection is closed; the receiver hears why
            memmove(n->data, n->data + len, (size_t)n->used - len);
            n->used -= len;
            if (n->used == 0 && !n->next)
                break;
            // The announced chunk is complete; what was appended meanwhile
            // is announced as the next one.
            if (!wrote(HC_PRINTF("\r\n")))
                return;
            uint64_t sum = chain_bytes(n);
            chunk_last_node = post_tail;
            chunk_last_len = post_tail->used;
            if (write_chunk_size(sum) != 0)
                return;
            if (n->used > 0)
                continue;
        } else {
            if (n->used > 0 && !wrote(HC_BWRITE(n->data, (size_t)n->used)))
                return;
            if (chunked)
                n->used = 0;
        }
        n = n->next;
    }

    resume_node = nullptr;
    chunk_last_node = nullptr;
    chunk_last_len = 0;
    if (chunked) {
        // (A repeat is never pending here: a chunked body cannot be sent
        // twice, and a method without a body writes no chunks.)
        again_pending = false;
        if (!wrote(HC_PRINTF("\r\n")))
            return;
        drop_body_blocks();
        if (final_chunk_pending) {
            final_chunk_pending = false;
            if (!header_sent && send_header() != 0) {
                write_failed();  // the terminating chunk cannot follow a header never sent
                return;
            }
            if (!wrote(HC_PRINTF("0\r\n\r\n")))
                return;
        }
        csock_flush(sock, 0, 0);
        // The callback may go on with the next piece of the body, or end
        // the client: nothing of this object is touched after it.
        if (chunk_done_cb)
            chunk_done_cb(chunk_done_arg);
        return;
    }
    csock_flush(sock, 0, 0);
    if (again_pending) {
        again_pending = false;
        request_again();
    }
}

}  // namespace dovovi
