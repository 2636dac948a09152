// The HTTP response receiver: the standard IHttpReceiver of an http_client.
//
// One receiver serves one client.  The client tells it when the connection
// is up (connected), whenever input waits on the socket (receive) and when
// the connection has ended (disconnected).  The receiver reads each response
// from the client's socket, by lines for the status line, the headers and
// the chunk framing and by blocks for the body; it interprets the headers,
// removes the chunked transfer coding and the gzip content coding, and
// writes the content to an IOutputStream, line by line for text or block by
// block for binary content.  At the end of every response it decides what
// becomes of the connection: kept for the next request, closed, used once
// more for the same request with credentials after a 401, or given up with a
// request to the owner to reconnect (NeedReconnect).
//
// Setting up: construct it with the client and the output stream (or fill
// the owner members below before the first connection); every other member
// starts zero, false or null.  With a BufferOutputStream as the output, the
// stream's owner receives the whole content at End and, from within that
// call, asks the receiver for the status code, the header values and whether
// the content arrived complete (GotCompleteContent).
//
// Content delivery: Start, Line and Binary reach the output only for status
// codes that carry content (200-299 and 400-599 except 401); other bodies are
// read and dropped.  End comes for every status from 200 to 599 except 401.
// With deliver_every_status set, the content of redirections (300-399) and
// of a 401 that ends the request (one the client will not answer again: no
// credentials, or credentials refused) reaches the output as well, and such
// a 401 gets its End (before on_auth_failed); a 401 that is answered with a
// repeated request stays undelivered.
// Text lines end at LF or CR LF (the line end is not delivered); a line of
// 1023 bytes without an end goes out as a Binary block of that size.
// Binary content without gzip goes out in Binary blocks of at most
// kPlainBinaryBlock bytes, handed over straight from the socket's input.
//
// Header lines: a line that starts with a blank or a tab continues the
// header before it (obsolete folding) and is joined to it with one blank; a
// header acts once the next line has shown that no continuation follows.
// What a response may send as lines is limited (the limits below, settable
// per receiver): a line too long, a header too large or with too many lines
// fails the response and closes the connection at once.  Content-Length is
// digits only (blanks around them allowed), up to kMaxBodyLength, and two
// that differ fail the response; chunk sizes are hexadecimal digits only,
// extensions after ';' skipped.  A header or trailer line holding a NUL, a
// CR or another control character but tab fails the response
// (RF_HeaderControlChar).  Every failure (failure_code) closes the
// connection at once.
//
// Framing (RFC 9112 section 6): Transfer-Encoding, all its lines one list of
// codings, is chunked framing when its last coding is chunked, with gzip (or
// x-gzip) before it taken off as the content's coding; one that does not end
// in chunked runs to the close.  Transfer-Encoding overrides Content-Length,
// and a response with both closes the connection after it.  The trailer
// section after the last chunk is read up to its empty line (its fields are
// not acted on), and the response ends there, once.
//
// The end of a response: the client counts the requests it has sent whose
// responses have not ended (several when its owner sends a request before
// the last response ended).  Input that follows a response with none due,
// and any input on an idle kept connection, is no answer to anything: the
// connection is closed (HTTP_CLOSE_UNEXPECTED_INPUT) and the bytes are never
// read.
//
// gzip content (Content-Encoding: gzip, with a length, chunked or until the
// close) is inflated as it arrives and never held whole: binary content goes
// out in Binary blocks of at most kGzipBinaryBlock bytes, text line by line
// as above.  One member is taken, with any header RFC 1952 allows (its
// extra field, file name and comment are skipped, its header CRC checked)
// up to kGzipHeaderLimit bytes; its CRC-32 and length are checked.  Bytes
// after the member, a cut member or a wrong trailer leave the content
// incomplete (GotCompleteContent false); a header or deflate data that
// cannot be read fails the response (gzip_failed, the connection closed).
// The decoder (72 KiB of input and output blocks beside zlib's inflate
// state and window, about 40 KiB) is made at the first gzip response and
// kept for later ones until destroy_zstream or the destructor.
//
// Lifetime of the values: location, links and the wanted header value are
// valid from their header until the next status line is read (read them
// during End, or take the wanted value with GetWantedHeaderValue);
// response_content_type and retry_after stay until the same header of a
// later response replaces them.  Strings handed out stay owned by the
// receiver unless said otherwise.
//
// Threads: everything runs on the event-loop thread of the client's socket;
// nothing is locked.  The output stream's callbacks must not destroy the
// receiver or its client.
#ifndef DOVOVI_HTTP_RECEIVER_H
#define DOVOVI_HTTP_RECEIVER_H

#include <stdint.h>

#include "dovovi_export.h"
#include "dovoviio_base.h"
#include "http_client.h"
#include "zelcsock.h"

struct z_stream_s;

namespace dovovi {

class DOVOVI_EXPORT http_receiver : public IHttpReceiver {
  public:
    // Parse states (parse_state).
    enum {
        RS_StatusLine = 0,      // a status line
        RS_Headers = 1,         // a header line, or the empty line after them
        RS_InterimHeaders = 2,  // header lines of a 1xx response, skipped
        RS_FirstChunkSize = 3,  // the first chunk-size line of a chunked body
        RS_Body = 4,            // body bytes, read in blocks
        RS_ChunkEnd = 5,        // the empty line after the data of a chunk
        RS_NextChunkSize = 6,   // a further chunk-size line
        RS_Trailers = 7         // the trailer section after the last chunk, up to its empty line
    };

    // Reasons that stop the parsing of a response (failure_code).  Every
    // one closes the connection at once: nothing more of it is read.
    enum {
        RF_None = 0,
        RF_StatusBelow100 = 2,         // status code below 100
        RF_FirstChunkSize = 4,         // first chunk-size line: no hexadecimal number (or above kMaxBodyLength)
        RF_NextChunkSize = 5,          // a later chunk-size line: the same
        RF_HeaderWithoutColon = 6,     // a header or trailer line without ':'
        RF_ContentLengthNaN = 7,       // Content-Length is not a number
        RF_ContentLengthHuge = 8,      // Content-Length above kMaxBodyLength
        RF_ChunkEnd = 11,              // a non-empty line where the empty line after chunk data belongs
        RF_LineTooLong = 12,           // a line read as a line (status, header, chunk size, chunk end,
                                       // a 206 body) reached line_limit without its end
        RF_HeaderTooLarge = 13,        // the header of a response outgrew header_bytes_limit
        RF_TooManyHeaders = 14,        // the header of a response has more lines than header_lines_limit
        RF_ContentLengthDiffers = 15,  // two Content-Length values differ
        RF_NoMemory = 16,              // no memory to read a line, or to hold a header line until the next one
        RF_HeaderControlChar = 17      // a header or trailer line holding a NUL, a CR or another control
                                       // character other than tab
    };

    // Limits on what one response may send as lines (owner members below;
    // 0 there means the default).  A line counts with its line end.
    //   line_limit: bytes of one line; a line that reaches it without its
    //     end fails the response with RF_LineTooLong.  Values above
    //     kMaxLineLimit (half the socket's input buffer of 1 MiB, so that
    //     the limit is reached before the socket pauses reading) are taken
    //     as kMaxLineLimit.
    //   header_bytes_limit: bytes of the status line and header lines of a
    //     response, interim (1xx) responses before it included: beyond it,
    //     RF_HeaderTooLarge.
    //   header_lines_limit: header lines of a response, continuation lines
    //     and interim headers included: beyond it, RF_TooManyHeaders.
    static const uint32_t kDefaultLineLimit = 65536;
    static const uint32_t kMaxLineLimit = 524288;
    static const uint32_t kDefaultHeaderBytesLimit = 262144;
    static const uint32_t kDefaultHeaderLinesLimit = 1000;

    // Failures of get_payload (its negative results).
    enum {
        GP_BadGzipHeader = -1,  // the gzip header is not one taken (or longer than kGzipHeaderLimit)
        GP_InflateError = -2,   // inflate failed, or the trailer does not match
        GP_StreamSetup = -3     // the inflate stream could not be set up
    };

    // remaining of a body read until the connection closes.
    static constexpr uint64_t kOpenEnded = UINT64_MAX;
    // The largest Content-Length and chunk size taken (2^63 - 1).  The body
    // is streamed, never held whole, so any such length can be read, also
    // where size_t has 32 bits.
    static constexpr uint64_t kMaxBodyLength = INT64_MAX;
    // The longest gzip header taken: the ten fixed bytes, the extra field,
    // the file name, the comment and the header CRC together.  A longer one
    // fails the response like a header that is not gzip.
    static const uint32_t kGzipHeaderLimit = 65536;
    // The largest Binary block of inflated content.
    static const uint32_t kGzipBinaryBlock = 1024;
    // The largest Binary block of content without gzip (as a full line
    // buffer gives).
    static const uint32_t kPlainBinaryBlock = 1023;

    explicit http_receiver(http_client *c = nullptr, IOutputStream *out = nullptr) : client(c), output(out) {}
    http_receiver(const http_receiver &) = delete;
    http_receiver &operator=(const http_receiver &) = delete;

    // ---- IHttpReceiver, called by the client
    // Clears the authentication and TLS flags and readies the first response.
    void connected() override;
    // Reads and parses all input that is waiting now.
    void receive() override;
    // Ends a response that was still running.  reason is the client's close
    // reason; 100 to 103 (TLS set-up failures) set IsSSLConnectError().
    void disconnected(int reason) override;
    // Ends the inflate stream and releases every string the receiver owns.
    ~http_receiver() override;

    // ---- Operations
    // Readies the receiver for the next response (status line state, body
    // flags cleared); keeps the header values, the content type, Retry-After,
    // the inflate stream and the authentication flags.
    void expect_response();
    // Releases location and the wanted header value and frees links.
    void InitHeaderValues();
    // Finishes the current response: End, the 401 retry, disconnection.
    void ContentEnded();
    // Reads body bytes from sock into out (at most size bytes), inflating
    // them for a gzip response: all that is waiting of the body, until out
    // is full or the deflate data ends.  *consumed: bytes taken from the
    // socket, *produced: bytes written to out.  Returns the count produced,
    // 0, or a negative failure (GP_*), which has ended the response.
    int get_payload(csock *sock, unsigned char *out, unsigned long size, unsigned long *consumed,
                    unsigned long *produced);
    // Ends and releases the inflate stream, if any.
    void destroy_zstream();
    // Whether the content of the current response arrived complete; meant
    // to be asked from within End.
    bool GotCompleteContent();
    // The client asks to repeat the request on a new connection.
    bool NeedReconnect();
    // One further header whose value the owner wants (compared without
    // regard to case); a copy of name is kept.
    void SetWantedHeaderName(const char *name);
    // Hands the wanted header's value over (release it with
    // slab_cbcontext_free): 0, or -1 when there is none.
    int GetWantedHeaderValue(char **value);

    // ---- Accessors (strings and lists stay owned by the receiver)
    bool IsAuthError() const { return auth_error; }
    const char *GetLocationHeader() const { return location; }
    stringlist *GetLinkHeaderList() const { return links; }
    bool IsConnectionClosed() const { return connection_close; }
    unsigned int GetHttpStatusCode() const { return status_code; }
    const char *GetContentType() const { return response_content_type; }
    unsigned long GetRetryAfterSeconds() const { return (unsigned long)retry_after; }
    bool IsSSLConnectError() const { return ssl_connect_error; }

    // ---- Members (owner: filled by the owner before the first connection)
    http_client *client = nullptr;          // owner; not owned
    IOutputStream *output = nullptr;        // owner; not owned
    uint32_t failure_code = 0;              // RF_*: why parsing of this response stopped
    uint32_t status_code = 0;               // of the current response; 0 between responses
    uint32_t parse_state = 0;               // RS_*
    uint64_t remaining = 0;                 // body or chunk bytes still expected; kOpenEnded
    char *response_content_type = nullptr;  // owned copy of the last Content-Type
    uint64_t content_length = 0;            // of the current response; 0 without the header (or when
                                            // Transfer-Encoding overrides it)
    bool binary_content = false;            // content goes out in Binary blocks
    bool charset_utf8 = false;              // the last text Content-Type named utf-8
    bool chunked_response = false;          // Transfer-Encoding: chunked
    bool base64_encoded = false;            // Transfer-Encoding: base64 (not decoded)
    char line_buffer[1024] = {};            // the current content line
    char *buffer_pos = nullptr;             // end of the bytes collected in line_buffer
    uint32_t buffer_room = 0;               // bytes still free in line_buffer (1023 when empty)
    uint32_t auth_retried = 0;              // times the request was repeated after a 401 on this connection
    bool connection_close = false;          // the connection ends after this response
    bool auth_error = false;                // authentication failed
    bool binary_default = false;            // owner: binary_content at the start of a response
    bool deliver_every_status = false;      // owner: also the content of 3xx and of a final 401 (above)
    void (*on_unauthorized)() = nullptr;    // owner: called at the end of every 401
    int (*on_server_error)(unsigned int status, void *context) = nullptr;  // owner: 5xx, before End
    void *server_error_context = nullptr;                                  // owner
    // owner: called with each status line and header line as it arrives
    // (without its line end; those of 1xx responses too), before the
    // receiver reads it.
    void (*on_header_line)(const char *line, void *context) = nullptr;
    void *header_line_context = nullptr;   // owner
    void (*on_auth_failed)() = nullptr;    // owner: a 401 can no longer be answered
    char *location = nullptr;              // owned copy of Location
    stringlist *links = nullptr;           // owned Link values in order of arrival
    uint64_t retry_after = 0;              // seconds (Retry-After); kept until the next one
    char *wanted_header_name = nullptr;    // owned
    char *wanted_header_value = nullptr;   // owned until taken
    bool gzip_response = false;            // Content-Encoding: gzip
    z_stream_s *inflate_stream = nullptr;  // owned, with the decoder's input and output blocks
                                           // after it; reset and reused across responses
    bool gzip_header_done = false;         // the gzip header was read
    unsigned long inflate_crc = 0;         // running CRC-32 (crc32.h) of the bytes inflated so far
    unsigned long inflate_total = 0;       // bytes inflated so far
    bool gzip_failed = false;              // gzip decoding of this response failed
    bool gzip_complete = false;            // the gzip trailer was verified
    bool ssl_connect_error = false;        // the last disconnection was a TLS set-up failure

    // owner: the limits on what one response may send as lines (above);
    // 0 means the default.
    uint32_t line_limit = 0;          // 0: kDefaultLineLimit
    uint32_t header_bytes_limit = 0;  // 0: kDefaultHeaderBytesLimit
    uint32_t header_lines_limit = 0;  // 0: kDefaultHeaderLinesLimit

  private:
    friend struct header_table;           // the header handlers (http_receiver_headers.cpp)
    friend struct http_receiver_inspect;  // a look for tests (http_receiver_internal.h)

    bool header_held = false;     // held_header waits for a possible continuation line
    char *held_header = nullptr;  // the last header line, continuations joined: owned, or
                                  // inside receive() the block the receivers share
    uint32_t held_length = 0;     // bytes in held_header (without the NUL)
    uint32_t held_capacity = 0;   // bytes allocated for held_header

    // The chunked framing of a body (RFC 9112 section 7.1) and the
    // Transfer-Encoding list that announces it (all the lines of a header
    // taken as one list).  parse_state says which framing line comes next;
    // the decoder says what each one means.
    class chunk_decoder {
      public:
        // What a framing line means.
        enum Step {
            CS_Data,        // a chunk of *size bytes follows (a chunk-size line)
            CS_LastChunk,   // the last chunk: the trailer section follows
            CS_ChunkEnded,  // the empty line after a chunk's data
            CS_Field,       // a trailer field (not taken)
            CS_End,         // the empty line after the trailer section: the response has ended
            CS_Failed       // not what the framing allows (*failure: RF_*)
        };
        // The codings of one Transfer-Encoding line, in the order applied;
        // true when base64 is one of them.
        bool add_codings(const char *value);
        bool announced() const { return last != TE_None; }
        // chunked is the last coding: the body is framed by chunks.
        bool chunked_last() const { return last == TE_Chunked; }
        // gzip (or x-gzip) under the chunked framing, or alone, is the
        // content's coding; after an inner chunked coding it is not.
        bool gzip_content() const { return gzip && !chunked_inner; }
        // A framing line read in state (RS_FirstChunkSize, RS_ChunkEnd,
        // RS_NextChunkSize or RS_Trailers).
        static Step read_line(uint32_t state, const char *line, uint64_t *size, uint32_t *failure);

      private:
        enum LastCoding : uint8_t { TE_None, TE_Chunked, TE_Other };
        LastCoding last = TE_None;   // the last coding so far
        bool chunked_inner = false;  // chunked came before another coding (the body then runs to the close)
        bool gzip = false;           // gzip (or x-gzip) is one of the codings
    };

    // What the receiver notes of the current response beyond the members
    // above; all of it starts over with each response (expect_response).
    struct response_notes {
        bool framing_cut = false;          // the connection ended before the last chunk or inside the
                                           // trailer section
        bool challenge_seen = false;       // this response carried a WWW-Authenticate challenge
        bool content_length_seen = false;  // this response had a Content-Length header
        uint32_t header_bytes = 0;         // bytes of this response's status and header lines so far
        uint32_t header_lines = 0;         // header lines of this response so far
        chunk_decoder chunks;              // its Transfer-Encoding and chunk framing
    };
    response_notes notes;

    // Where the receiver is in the responses of its connection.  parse_state
    // says which line or bytes come next inside a response; the phase says
    // what the response as a whole has come to.
    enum Phase : uint8_t {
        PH_Idle,   // between responses: nothing of the next one read (status_code 0)
        PH_Head,   // a status line was read: interim responses, the header lines
        PH_Body,   // the headers have ended: the body and its chunk framing
        PH_Failed  // parsing stopped (failure_code): nothing more of the connection is read
    };
    Phase phase = PH_Idle;

    // What becomes of the connection at the end of a response.
    enum EndDisposition {
        ED_Keep,             // kept for the next request
        ED_Close,            // closed by the receiver
        ED_AnswerChallenge,  // a 401 answered here: the request once more on this connection
        ED_Reconnect,        // a 401 answered on a new connection, which the owner makes (NeedReconnect)
        ED_AuthFailed        // a 401 that ends the request
    };
    // The owner's callbacks at the end of a response that come before the
    // decision (on_server_error and End, or on_unauthorized).
    void announce_end(uint32_t status);
    // Decides what becomes of the connection; *auth_failure gets the
    // HTTP_AUTH_* of a 401 that ends the request.
    EndDisposition end_disposition(uint32_t status, bool stray, int *auth_failure) const;
    // The request's authentication has failed for good (HTTP_AUTH_*).
    void give_up_auth(int failure);
    // Stops parsing of the response with an RF_* code.
    void fail(uint32_t code);
    // Debug builds: the phase agrees with parse_state, status_code,
    // failure_code and the held header line.
    void assert_state() const;

    void read_body(csock *sock);
    // Binary content without gzip: blocks of at most kPlainBinaryBlock
    // bytes from the socket's input to the output, without a copy.
    void read_binary_body(csock *sock);
    // At the end of the headers: the framing Transfer-Encoding and
    // Content-Length give together.
    void settle_framing();
    // The response has ended: whether input waits beyond it with no further
    // response due (the client counts the requests it sent).
    bool note_end_of_response();
    // Closes the connection when input came that no request asked for.
    void close_for_stray_input();
    void read_gzip_body(csock *sock);
    // Returns true when the body has ended and the response was finished.
    bool body_out_of_input();
    void header_line(char *line);
    // A line in RS_Headers other than the empty line: held until the next
    // line shows whether it continues (obsolete folding).
    void take_header_line(const char *line);
    // Acts on the held header line, if any.
    void release_held_header();
    // Lets go of the held line's block (the shared one goes back).
    void drop_held_block();
    // When receive() returns: a line still held moves from the shared block
    // into one of the receiver's own.
    void settle_held_header();
    // The parse loop of receive().
    void read_input(csock *sock);
    // The next line of the response, with the bytes it took on the wire;
    // false without one (the line limit or memory may have failed the
    // response).
    bool next_line(csock *sock, char **line, size_t *taken);
    // Acts on a line by parse_state; false when read_input returns.
    bool take_line(csock *sock, char *line, size_t taken);
    void status_line(const char *line, size_t taken);
    // The empty line after the header lines; false when read_input returns.
    bool end_of_headers(csock *sock);
    // A line of the chunk framing or the trailer section; false when
    // read_input returns.
    bool chunk_line(csock *sock, const char *line, size_t taken);
    // Counts a line of taken bytes against the header limits; false when a
    // limit failed the response.
    bool count_header_line(size_t taken, bool header);
    // Fails the response with code and closes the connection.
    void fail_and_close(uint32_t code);
    uint32_t effective_line_limit() const;
    // Content-Encoding: gzip, or with deflate true deflate (zlib or bare
    // deflate data).
    void gzip_setup(bool deflate = false);
    void deflate_setup();
    void gzip_fail();
    // Input taken but not yet used, or inflated output that did not fit.
    bool gzip_work_pending() const;
    // Body bytes after the gzip member (or the deflate data) were dropped.
    bool gzip_excess() const;
    void deliver_inflated(unsigned char *data, unsigned long n);
    void empty_line_buffer();
    void flush_line_buffer();
    // Text content: finds line ends in the bytes from scan_from to
    // buffer_pos and delivers the complete lines.
    void scan_text(char *scan_from);
    void text_bytes(const unsigned char *data, unsigned long n);
    bool delivering() const;
    // Why the current 401 ends the request (HTTP_AUTH_*), or HTTP_AUTH_OK
    // when the client will answer it with a repeated request.
    int unauthorized_failure() const;
    void deliver_start();
    // The socket the receiver reads is still the client's.
    bool still_on(csock *sock) const;
};

// The text of a failure code (http_receiver::RF_*, failure_code); a static
// string, "unknown" for any other value.
DOVOVI_EXPORT const char *http_receiver_strerror(uint32_t failure_code);
// The text of a get_payload failure (http_receiver::GP_*); "unknown" for any
// other value.
DOVOVI_EXPORT const char *http_receiver_payload_strerror(int code);

}  // namespace dovovi

#endif
