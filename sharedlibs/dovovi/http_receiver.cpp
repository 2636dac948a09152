// The HTTP response receiver: connection events, the parse states of a
// response, the plain body, the end of a response and the accessors.
#include "http_receiver.h"
#include "http_receiver_internal.h"

#include <assert.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "dovovi_alloc.h"
#include "http_status_line_internal.h"

namespace dovovi {

namespace {

// A line that ends the headers: empty, or starting with a line-end byte.
bool is_empty_line(const char *line) { return line[0] == '\0' || line[0] == '\r' || line[0] == '\n'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A chunk-size line: blanks, hexadecimal digits and nothing else but blanks
// and extensions after ';'.  Sizes above the largest body length are
// refused.
bool parse_chunk_size(const char *line, uint64_t *size) {
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (hex_value(*p) < 0)
        return false;
    uint64_t v = 0;
    for (int d; (d = hex_value(*p)) >= 0; p++) {
        if (v > (http_receiver::kMaxBodyLength - (uint64_t)d) / 16)
            return false;
        v = v * 16 + (uint64_t)d;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0' && *p != ';')
        return false;
    *size = v;
    return true;
}

// Whether a header or trailer line, as csock_getline gave it (taken: its
// bytes on the wire with the line end), holds only what a field line may:
// no NUL, no CR and no other control character but tab (RFC 9110 section
// 5.5).  A NUL is found by the length: the text before it is shorter than
// the line less its end.  (A NUL right before a bare LF reads like a CR and
// is not seen; it hides no text.)
bool clean_field_line(const char *line, size_t taken) {
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(line); *p; p++, n++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f)
            return false;
    return taken <= n + 2;
}

}  // namespace

http_receiver::chunk_decoder::Step http_receiver::chunk_decoder::read_line(uint32_t state, const char *line,
                                                                           uint64_t *size, uint32_t *failure) {
    switch (state) {
    case RS_FirstChunkSize:
    case RS_NextChunkSize:
        if (!parse_chunk_size(line, size)) {
            *failure = state == RS_FirstChunkSize ? RF_FirstChunkSize : RF_NextChunkSize;
            return CS_Failed;
        }
        return *size == 0 ? CS_LastChunk : CS_Data;
    case RS_ChunkEnd:
        if (line[0] == '\0')
            return CS_ChunkEnded;
        *failure = RF_ChunkEnd;
        return CS_Failed;
    default:
        // The trailer section: field lines up to the empty line, which ends
        // the response.  Their values are not taken (RFC 9110 section
        // 6.5.1); a line that is no field line fails the response, whose
        // content then counts as incomplete.  Nothing in it can start
        // another response.
        if (line[0] == '\0')
            return CS_End;
        if (line[0] != ' ' && line[0] != '\t' && !strchr(line, ':')) {
            *failure = RF_HeaderWithoutColon;
            return CS_Failed;
        }
        return CS_Field;
    }
}

http_receiver::~http_receiver() {
    destroy_zstream();
    DV_FREE(location);
    location = nullptr;
    DV_FREE(response_content_type);
    response_content_type = nullptr;
    DV_FREE(wanted_header_name);
    wanted_header_name = nullptr;
    DV_FREE(wanted_header_value);
    wanted_header_value = nullptr;
    stringlist_free(&links);
    drop_held_block();
}

void http_receiver::assert_state() const {
#ifndef NDEBUG
    assert((phase == PH_Failed) == (failure_code != RF_None));
    assert(parse_state <= RS_Trailers);
    switch (phase) {
    case PH_Idle: assert(status_code == 0 && parse_state == RS_StatusLine && !header_held); break;
    case PH_Head:
        assert(status_code >= 100);
        assert(parse_state == RS_StatusLine || parse_state == RS_Headers || parse_state == RS_InterimHeaders);
        break;
    case PH_Body:
        assert(status_code >= 200 && !header_held);
        assert(parse_state != RS_StatusLine && parse_state != RS_Headers && parse_state != RS_InterimHeaders);
        break;
    case PH_Failed: break;
    }
    assert(!buffer_pos ||
           (buffer_pos >= line_buffer && buffer_pos + buffer_room == line_buffer + sizeof line_buffer - 1));
#endif
}

void http_receiver::connected() {
    assert_state();
    auth_retried = 0;
    auth_error = false;
    expect_response();
    InitHeaderValues();
    ssl_connect_error = false;
}

void http_receiver::expect_response() {
    content_length = 0;
    binary_content = binary_default;
    failure_code = RF_None;
    phase = PH_Idle;
    status_code = 0;
    parse_state = RS_StatusLine;
    remaining = kOpenEnded;
    chunked_response = false;
    base64_encoded = false;
    connection_close = false;
    gzip_response = false;
    gzip_complete = false;
    notes = response_notes();
    header_held = false;
}

void http_receiver::InitHeaderValues() {
    DV_FREE(location);
    location = nullptr;
    DV_FREE(wanted_header_value);
    wanted_header_value = nullptr;
    stringlist_free(&links);
}

bool http_receiver::still_on(csock *sock) const { return client && client->GetCsock() == sock; }

bool http_receiver::delivering() const {
    if (!output)
        return false;
    if (status_has_content(status_code))
        return true;
    if (!deliver_every_status)
        return false;
    return (status_code >= 300 && status_code <= 399) || (status_code == 401 && unauthorized_failure() != HTTP_AUTH_OK);
}

int http_receiver::unauthorized_failure() const {
    // Credentials already sent are sent once more when the server gives a
    // new challenge on a kept connection, and (once more, or on a new
    // connection) when it says that only the nonce was stale (RFC 7616
    // section 3.3); a challenge that cannot be answered ends the request,
    // without a second request that carries no credentials.
    if (!client)
        return HTTP_AUTH_NO_CREDENTIALS;
    bool sent = client->auth_sent;
    bool stale = sent && notes.challenge_seen && client->auth_stale;
    bool may_retry = auth_retried == 0 || (stale && auth_retried == 1);
    if (!client->username || !client->password)
        return HTTP_AUTH_NO_CREDENTIALS;
    if (!client->basic_auth && !client->CanAnswerChallenge())
        return client->auth_failure;
    if (!may_retry || (sent && !stale && (connection_close || client->GetChunkedEncoding())))
        return HTTP_AUTH_REFUSED;
    return HTTP_AUTH_OK;
}

void http_receiver::deliver_start() {
    if (delivering())
        output->Start(status_code > 399);
}

void http_receiver::empty_line_buffer() {
    buffer_pos = line_buffer;
    buffer_room = sizeof line_buffer - 1;
}

void http_receiver::flush_line_buffer() {
    if (!buffer_pos)
        return;
    size_t n = (size_t)(buffer_pos - line_buffer);
    if (n == 0)
        return;
    if (delivering()) {
        if (binary_content) {
            output->Binary(reinterpret_cast<unsigned char *>(line_buffer), n);
        } else {
            // A CR at the very end of the content ends the last line.
            if (line_buffer[n - 1] == '\r')
                n--;
            line_buffer[n] = '\0';
            output->Line(line_buffer);
        }
    }
    empty_line_buffer();
}

void http_receiver::scan_text(char *scan_from) {
    char *line_start = line_buffer;
    char *p = scan_from;
    while (p < buffer_pos) {
        char *lf = static_cast<char *>(memchr(p, '\n', (size_t)(buffer_pos - p)));
        if (!lf)
            break;
        // LF or CR LF ends the line; the CR may have arrived in an earlier
        // read, so it is looked for before the new bytes too.
        char *end = lf;
        if (end > line_start && end[-1] == '\r')
            end--;
        *end = '\0';
        if (delivering())
            output->Line(line_start);
        line_start = lf + 1;
        p = lf + 1;
    }
    size_t rest = (size_t)(buffer_pos - line_start);
    if (line_start != line_buffer && rest > 0)
        memmove(line_buffer, line_start, rest);
    buffer_pos = line_buffer + rest;
    buffer_room = (uint32_t)(sizeof line_buffer - 1 - rest);
    if (buffer_room == 0) {
        // 1023 bytes without a line end go out as one block.  A CR at the
        // end may still begin a CR LF: it stays for the next bytes.
        size_t n = sizeof line_buffer - 1;
        bool keep_cr = line_buffer[n - 1] == '\r';
        if (keep_cr)
            n--;
        if (delivering())
            output->Binary(reinterpret_cast<unsigned char *>(line_buffer), n);
        empty_line_buffer();
        if (keep_cr) {
            line_buffer[0] = '\r';
            buffer_pos++;
            buffer_room--;
        }
    }
}

void http_receiver::text_bytes(const unsigned char *data, unsigned long n) {
    if (!buffer_pos)
        empty_line_buffer();
    while (n > 0) {
        size_t k = n < buffer_room ? n : buffer_room;
        char *from = buffer_pos;
        memcpy(buffer_pos, data, k);
        buffer_pos += k;
        buffer_room -= (uint32_t)k;
        data += k;
        n -= k;
        scan_text(from);
    }
}

bool http_receiver::body_out_of_input() {
    // A count still expected, or a body that runs until the close: wait for
    // more input; a partial line stays in the line buffer.
    if (remaining != 0)
        return false;
    if (chunked_response) {
        parse_state = RS_ChunkEnd;
        return false;
    }
    flush_line_buffer();
    ContentEnded();
    return true;
}

void http_receiver::read_binary_body(csock *sock) {
    for (;;) {
        // The blocks go to the output straight from the socket's input,
        // which stays in place until it is taken as read; the output may
        // change the bytes it is given.  What waits is taken in one go,
        // unless the output has let go of the connection meanwhile.
        const void *data = nullptr;
        size_t waiting = remaining != 0 ? csock_peekdata(sock, &data) : 0;
        if (remaining != kOpenEnded && waiting > remaining)
            waiting = (size_t)remaining;
        if (waiting == 0 || !data) {
            body_out_of_input();
            return;
        }
        unsigned char *bytes = static_cast<unsigned char *>(const_cast<void *>(data));
        size_t taken = 0;
        bool deliver = delivering();
        while (taken < waiting) {
            size_t n = waiting - taken < kPlainBinaryBlock ? waiting - taken : kPlainBinaryBlock;
            log_csock_trace_received_body(client->data_debug_handle, bytes + taken, n, n);
            if (deliver)
                output->Binary(bytes + taken, n);
            taken += n;
            if (deliver && !still_on(sock))
                break;
        }
        csock_consume(sock, taken);
        if (remaining != kOpenEnded)
            remaining -= taken;
        if (remaining == 0) {
            body_out_of_input();
            return;
        }
        if (!still_on(sock))
            return;
    }
}

void http_receiver::read_body(csock *sock) {
    if (!buffer_pos)
        empty_line_buffer();
    // Binary content needs no line buffer.  (A switch of the content kind
    // inside a body cannot happen: it is fixed with the headers, and the
    // line buffer is empty at the start of every body.)
    if (binary_content && buffer_pos == line_buffer) {
        read_binary_body(sock);
        return;
    }
    for (;;) {
        uint32_t n = (remaining == kOpenEnded || remaining > buffer_room) ? buffer_room : (uint32_t)remaining;
        size_t got = n ? csock_getdata(sock, buffer_pos, n) : 0;
        if (got == 0 || got > n) {
            body_out_of_input();
            return;
        }
        log_csock_trace_received_body(client->data_debug_handle, buffer_pos, got, got);
        if (remaining != kOpenEnded)
            remaining -= got;
        char *from = buffer_pos;
        buffer_pos += got;
        buffer_room -= (uint32_t)got;
        if (binary_content) {
            if (delivering())
                output->Binary(reinterpret_cast<unsigned char *>(line_buffer), got);
            empty_line_buffer();
        } else {
            scan_text(from);
        }
        if (remaining == 0) {
            body_out_of_input();
            return;
        }
    }
}

uint32_t http_receiver::effective_line_limit() const {
    if (line_limit == 0)
        return kDefaultLineLimit;
    return line_limit < kMaxLineLimit ? line_limit : kMaxLineLimit;
}

// Closes the connection at the end of a response.  The decision is the
// receiver's, not the owner's: the receiver then hears
// HTTP_CLOSE_AFTER_RESPONSE, not the HTTP_CLOSE_DISCONNECT of an owner's
// disconnect().
static void close_after_response(http_client *c) { c->disconnect_with_reason(HTTP_CLOSE_AFTER_RESPONSE); }

void http_receiver::fail(uint32_t code) {
    assert(code != RF_None);
    failure_code = code;
    phase = PH_Failed;
}

void http_receiver::fail_and_close(uint32_t code) {
    fail(code);
    connection_close = true;
    if (client)
        close_after_response(client);
}

void http_receiver::close_for_stray_input() {
    if (!client || !client->GetCsock())
        return;
    if (client->close_reason == HTTP_CLOSE_DISCONNECT)
        client->close_reason = HTTP_CLOSE_UNEXPECTED_INPUT;
    client->disconnect();
}

bool http_receiver::note_end_of_response() {
    if (!client)
        return false;
    if (client->responses_due > 0)
        client->responses_due--;
    // The bytes of this response have all been taken: anything waiting now
    // arrived before any further request was sent, unless the caller sent
    // one before this response ended.  It is not an answer to anything (a
    // second response smuggled behind the first, say): it is never read.
    csock *sock = client->GetCsock();
    return sock && client->responses_due == 0 && csock_input_bytes_left(sock) > 0;
}

void http_receiver::settle_framing() {
    if (!notes.chunks.announced())
        return;
    // RFC 9112 section 6.3: Transfer-Encoding overrides Content-Length.  A
    // message with both may be an attempt at smuggling a response: its
    // connection is not used again.
    if (notes.content_length_seen)
        connection_close = true;
    content_length = 0;
    remaining = kOpenEnded;
    if (notes.chunks.chunked_last()) {
        chunked_response = true;
    } else {
        // Without chunked as the last coding the body runs to the close.
        chunked_response = false;
        connection_close = true;
    }
    // gzip under the chunked framing (or alone) is the content's coding; a
    // second gzip coding beside Content-Encoding: gzip cannot be taken off
    // by the one decoder.  After an inner chunked coding the gzip data is
    // not the content's: it is delivered as it arrives.
    if (notes.chunks.gzip_content()) {
        if (gzip_response)
            gzip_fail();
        else
            gzip_setup();
    }
}

bool http_receiver::count_header_line(size_t taken, bool header) {
    uint32_t byte_limit = header_bytes_limit ? header_bytes_limit : kDefaultHeaderBytesLimit;
    uint32_t line_count_limit = header_lines_limit ? header_lines_limit : kDefaultHeaderLinesLimit;
    if (notes.header_bytes > byte_limit || taken > byte_limit - notes.header_bytes) {
        fail_and_close(RF_HeaderTooLarge);
        return false;
    }
    notes.header_bytes += (uint32_t)taken;
    if (header && ++notes.header_lines > line_count_limit) {
        fail_and_close(RF_TooManyHeaders);
        return false;
    }
    return true;
}

void http_receiver::receive() {
    assert_state();
    csock *sock = client ? client->GetCsock() : nullptr;
    if (!sock)
        return;
    read_input(sock);
    settle_held_header();
}

void http_receiver::read_input(csock *sock) {
    for (;;) {
        if (!still_on(sock))
            return;
        if (phase == PH_Failed) {
            // Nothing more of this connection is read: a server that keeps
            // sending cannot keep the receiver busy.
            fail_and_close(failure_code);
            return;
        }
        // Between responses with no request waiting for one, any input is
        // an answer nobody asked for: the connection is closed unread.
        if (phase == PH_Idle && client->responses_due == 0) {
            if (csock_input_bytes_left(sock) > 0)
                close_for_stray_input();
            return;
        }
        if (parse_state == RS_Body) {
            if (gzip_response)
                read_gzip_body(sock);
            else
                read_body(sock);
            // The body either waits for more input (still in RS_Body), or
            // reached the end of a chunk, or the response was finished.
            if (parse_state == RS_Body || !still_on(sock))
                return;
            continue;
        }
        char *line = nullptr;
        size_t taken = 0;
        if (!next_line(sock, &line, &taken)) {
            if (phase == PH_Failed)
                continue;
            return;
        }
        if (!take_line(sock, line, taken))
            return;
    }
}

bool http_receiver::next_line(csock *sock, char **line, size_t *taken) {
    // A line that has reached the limit without its end can only grow: the
    // response fails at once, and so does a complete line longer than the
    // limit, whatever the cut into reads.
    size_t waiting = csock_input_bytes_left(sock);
    int got = csock_getline(sock, line);
    if (got != 1 || !*line) {
        if (got == 0 && waiting >= effective_line_limit())
            fail_and_close(RF_LineTooLong);
        else if (got < 0)
            fail_and_close(RF_NoMemory);  // the line stays buffered, but no further input need come to try again
        return false;
    }
    size_t left = csock_input_bytes_left(sock);
    *taken = left < waiting ? waiting - left : strlen(*line) + 1;
    if (*taken > effective_line_limit()) {
        fail_and_close(RF_LineTooLong);
        return false;
    }
    return true;
}

bool http_receiver::take_line(csock *sock, char *line, size_t taken) {
    log_csock_trace_received_line(client->data_debug_handle, line);
    // (A line that starts with a CR still ends the headers, as it always
    // has: only field lines are checked.)
    bool field_line = parse_state == RS_Trailers || (parse_state == RS_Headers && !is_empty_line(line));
    if (field_line && !clean_field_line(line, taken)) {
        fail(RF_HeaderControlChar);
        return true;
    }
    bool head = parse_state == RS_StatusLine || parse_state == RS_Headers || parse_state == RS_InterimHeaders;
    if (head && on_header_line)
        on_header_line(line, header_line_context);
    switch (parse_state) {
    case RS_StatusLine: status_line(line, taken); return true;
    case RS_InterimHeaders:
        if (count_header_line(taken, !is_empty_line(line)) && is_empty_line(line))
            parse_state = RS_StatusLine;
        return true;
    case RS_Headers:
        if (!count_header_line(taken, !is_empty_line(line)))
            return true;
        if (!is_empty_line(line)) {
            take_header_line(line);
            return !gzip_failed && still_on(sock);  // a failed gzip set-up has ended the response
        }
        return end_of_headers(sock);
    case RS_FirstChunkSize:
    case RS_ChunkEnd:
    case RS_NextChunkSize:
    case RS_Trailers: return chunk_line(sock, line, taken);
    default: parse_state = RS_StatusLine; return true;
    }
}

void http_receiver::status_line(const char *line, size_t taken) {
    InitHeaderValues();
    unsigned int minor = 0, status = 0;
    if (!parse_status_line(line, &minor, &status))
        return;  // not a status line: dropped
    if (!count_header_line(taken, false))
        return;
    if (minor == 0)
        connection_close = true;
    status_code = status;
    phase = PH_Head;
    gzip_failed = false;
    if (client)
        client->SubmitStatusCodeForKPI(status);
    if (status < 100)
        fail(RF_StatusBelow100);
    else if (status <= 199)
        parse_state = RS_InterimHeaders;
    else if (status == 206)
        ;  // partial content is not taken: its lines are dropped as candidate status lines
    else
        parse_state = RS_Headers;
}

bool http_receiver::end_of_headers(csock *sock) {
    release_held_header();
    // The block of the held line is not kept between responses: an idle
    // kept connection holds no header text.
    drop_held_block();
    if (failure_code == RF_None && !gzip_failed)
        settle_framing();
    if (gzip_failed || !still_on(sock))
        return false;
    if (failure_code != RF_None)
        return true;
    // 204 and 304 answers and the answer to HEAD have no body, whatever
    // their headers say.
    if (status_code == 204 || status_code == 304 || (client && client->method == HEAD)) {
        remaining = 0;
        content_length = 0;
        chunked_response = false;
    }
    if (gzip_response && remaining == 0)
        gzip_complete = true;
    phase = PH_Body;
    if (chunked_response) {
        parse_state = RS_FirstChunkSize;
    } else {
        empty_line_buffer();
        parse_state = RS_Body;
        deliver_start();
    }
    return true;
}

bool http_receiver::chunk_line(csock *sock, const char *line, size_t taken) {
    if (parse_state == RS_Trailers && !count_header_line(taken, line[0] != '\0'))
        return true;
    uint64_t size = 0;
    uint32_t failure = RF_None;
    bool first = parse_state == RS_FirstChunkSize;
    switch (chunk_decoder::read_line(parse_state, line, &size, &failure)) {
    case chunk_decoder::CS_Data:
        // (With gzip the chunks' data is the gzip member, inflated as it
        // comes; a partial line stays across chunks.)
        remaining = size;
        if (first)
            empty_line_buffer();
        parse_state = RS_Body;
        if (first)
            deliver_start();
        return true;
    case chunk_decoder::CS_LastChunk:
        if (first) {
            remaining = 0;  // the body is complete
            if (gzip_response)
                gzip_complete = true;  // and empty, as with Content-Length 0
            deliver_start();
        } else {
            flush_line_buffer();
        }
        parse_state = RS_Trailers;
        return true;
    case chunk_decoder::CS_ChunkEnded: parse_state = RS_NextChunkSize; return true;
    case chunk_decoder::CS_Field: return true;
    case chunk_decoder::CS_End: ContentEnded(); return still_on(sock);
    case chunk_decoder::CS_Failed: fail(failure); return true;
    }
    return true;
}

// The owner's callbacks that come before the connection's fate is decided:
// the owner may send the next request from End, which the decision then
// sees (its method), and may set credentials on on_unauthorized.
void http_receiver::announce_end(uint32_t s) {
    if (status_ends_with_end(s)) {
        auth_retried = 0;
        if (s >= 500 && s <= 599 && on_server_error)
            on_server_error(s, server_error_context);
        if (output)
            output->End();
    } else if (s == 401 && on_unauthorized) {
        on_unauthorized();
    }
}

http_receiver::EndDisposition http_receiver::end_disposition(uint32_t s, bool stray, int *auth_failure) const {
    if (s == 401) {
        *auth_failure = unauthorized_failure();
        if (*auth_failure != HTTP_AUTH_OK)
            return ED_AuthFailed;
        // (Not on a connection that already brought input no request asked
        // for: the repeat's answer could not be told from it.)
        if (!connection_close && !client->GetChunkedEncoding() && !stray)
            return ED_AnswerChallenge;
        return ED_Reconnect;  // the challenge is answered on the next connection
    }
    if (status_ends_with_end(s))
        return client && (connection_close || client->method == HEAD) ? ED_Close : ED_Keep;
    return connection_close ? ED_Close : ED_Keep;
}

void http_receiver::give_up_auth(int failure) {
    auth_error = true;
    if (client) {
        client->auth_failure = failure;
        client->need_reconnect = false;
        close_after_response(client);
    }
    if (on_auth_failed)
        on_auth_failed();
}

void http_receiver::ContentEnded() {
    assert_state();
    assert(phase != PH_Idle);
    if (client)
        log_csock_trace_received_end(client->data_debug_handle);
    uint32_t s = status_code;
    bool with_end = status_ends_with_end(s);
    // Whether input waits that follows this response: taken before End, in
    // which the owner may already send the next request.
    bool stray = s >= 200 && note_end_of_response();
    announce_end(s);
    int auth_failure = HTTP_AUTH_OK;
    switch (end_disposition(s, stray, &auth_failure)) {
    case ED_Keep:
        if (with_end && client)
            client->need_reconnect = false;
        expect_response();
        if (stray)
            close_for_stray_input();
        return;
    case ED_Close:
        if (!with_end)
            auth_error = false;
        if (client) {
            client->need_reconnect = false;
            close_after_response(client);
        }
        expect_response();
        return;
    case ED_AnswerChallenge:
        auth_retried++;
        expect_response();
        if (client->request_again() < 0)
            give_up_auth(HTTP_AUTH_NOT_SENT);  // nothing went out: no answer is coming on this connection
        return;
    case ED_Reconnect:
        auth_retried++;
        client->need_reconnect = true;
        if (stray)
            close_for_stray_input();
        else
            close_after_response(client);
        expect_response();
        return;
    case ED_AuthFailed:
        // (A 401 whose content was delivered ends like any response.)
        if (deliver_every_status && output)
            output->End();
        give_up_auth(auth_failure);
        expect_response();
        return;
    }
}

void http_receiver::disconnected(int reason) {
    assert_state();
    ssl_connect_error = reason >= 100 && reason <= 103;
    if (client)
        log_csock_trace_received_end(client->data_debug_handle);
    // No continuation can follow: the header line held back for one acts
    // now, as it would have without folding.
    if (failure_code == RF_None && parse_state == RS_Headers)
        release_held_header();
    // A redirection ends here as well, so that its owner gets End (and the
    // Location) also when the server sent no length and closed instead.
    if (status_ends_with_end(status_code)) {
        // What arrived of the last line is delivered too; in a chunked body
        // a partial line is kept across chunks.
        if (failure_code == RF_None &&
            (parse_state == RS_Body || parse_state == RS_ChunkEnd || parse_state == RS_NextChunkSize))
            flush_line_buffer();
        // A chunked body is whole only with its last chunk and the end of
        // the trailer section, which end the response before any close:
        // here it was cut short, even between chunks, where no byte count
        // is left (or before the headers that announced it had ended).
        if (chunked_response || notes.chunks.chunked_last())
            notes.framing_cut = true;
        // A body that runs to the close is whole only with a close of the
        // server's own: over TLS that is its close_notify.  A TCP end
        // without it, or a fatal alert, may have cut the body anywhere
        // (RFC 9112 section 9.8).
        if (remaining == kOpenEnded && (reason == CSOCK_REASON_TLS_TRUNCATED || reason == CSOCK_REASON_TLS_ERROR))
            notes.framing_cut = true;
        if (remaining == kOpenEnded) {
            ContentEnded();
        } else if (output) {
            output->End();
        }
    } else if (status_code == 401) {
        // The connection is gone: the request can only be repeated on a new
        // one.
        connection_close = true;
        ContentEnded();
    }
}

bool http_receiver::GotCompleteContent() {
    assert_state();
    if (failure_code != RF_None || gzip_failed || notes.framing_cut)
        return false;
    if (client && client->method == HEAD)
        return true;
    if (gzip_response && (!gzip_complete || gzip_excess()))
        return false;
    if (remaining == 0)
        return true;
    if (!connection_close)
        return false;
    return remaining == kOpenEnded;
}

bool http_receiver::NeedReconnect() { return client && client->need_reconnect; }

void http_receiver::SetWantedHeaderName(const char *name) {
    DV_FREE(wanted_header_name);
    wanted_header_name = name ? DV_STRDUP(name) : nullptr;
}

int http_receiver::GetWantedHeaderValue(char **value) {
    if (!wanted_header_value || !value)
        return -1;
    *value = wanted_header_value;
    wanted_header_value = nullptr;
    return 0;
}

}  // namespace dovovi
