// gzip content of responses: the 10-byte header, raw inflate of the deflate
// data through the 256-byte input buffer, and the CRC-32 and length trailer.
//
// The trailer is found where the deflate data ends (inflate reports the end
// of the stream), so neither the header nor the trailer needs to arrive in
// one read: parts of them wait in the socket or in the receiver until the
// rest has come.
#include "http_receiver.h"
#include "http_receiver_internal.h"

#include <string.h>
#include <zlib.h>

#include "dovovi_alloc.h"

namespace dovovi {

namespace {

voidpf zalloc_slab(voidpf, uInt items, uInt size) { return DV_CALLOC(items, size); }
void zfree_slab(voidpf, voidpf p) { DV_FREE(p); }

// gzip magic, method deflate, no flags, modification time 0.
const unsigned char kGzipHeader[8] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};

void put_le32(unsigned char *p, unsigned long v) {
    p[0] = (unsigned char)(v & 0xff);
    p[1] = (unsigned char)((v >> 8) & 0xff);
    p[2] = (unsigned char)((v >> 16) & 0xff);
    p[3] = (unsigned char)((v >> 24) & 0xff);
}

}  // namespace

void http_receiver::gzip_fail() {
    connection_close = true;
    gzip_failed = true;
    ContentEnded();
}

void http_receiver::gzip_setup() {
    z_stream *zs = inflate_stream;
    if (!zs) {
        zs = static_cast<z_stream *>(DV_CALLOC(1, sizeof(z_stream)));
        if (!zs) {
            gzip_fail();
            return;
        }
        zs->zalloc = zalloc_slab;
        zs->zfree = zfree_slab;
        zs->opaque = nullptr;
        zs->next_in = inflate_input;
        zs->avail_in = 0;
        if (inflateInit2(zs, -15) != Z_OK) {
            DV_FREE(zs);
            gzip_fail();
            return;
        }
        inflate_stream = zs;
    } else if (inflateReset(zs) == Z_STREAM_ERROR) {
        gzip_fail();
        return;
    }
    zs->next_in = inflate_input;
    zs->avail_in = 0;
    inflate_crc = crc32(0L, Z_NULL, 0);
    gzip_header_done = false;
    inflate_total = 0;
    gzip_response = true;
    gzip_complete = false;
    inflate_done = false;
    inflate_out_full = false;
    trailer_len = 0;
}

void http_receiver::destroy_zstream() {
    if (!inflate_stream)
        return;
    inflateEnd(inflate_stream);
    DV_FREE(inflate_stream);
    inflate_stream = nullptr;
}

int http_receiver::get_payload(csock *sock, unsigned char *out, unsigned long size,
                               unsigned long *consumed, unsigned long *produced) {
    *consumed = 0;
    *produced = 0;
    // Bytes of this body waiting on the socket (never more than the body
    // still holds, so the next response stays where it is).
    size_t avail = csock_input_bytes_left(sock);
    if (remaining != kOpenEnded && avail > remaining)
        avail = remaining;

    if (!gzip_response) {
        size_t n = avail < size ? avail : size;
        n = n ? csock_getdata(sock, out, n) : 0;
        *consumed = *produced = n;
        return 0;
    }
    z_stream *zs = inflate_stream;
    if (!zs) {
        gzip_fail();
        return -3;
    }

    if (!gzip_header_done) {
        if (avail < 10) {
            if (remaining != kOpenEnded && remaining < 10) {
                gzip_fail();  // the body is too short to hold the header
                return -1;
            }
            return 0;  // wait for the rest of the header
        }
        size_t got = csock_getdata(sock, inflate_input, 10);
        *consumed += got;
        if (got != 10 || memcmp(inflate_input, kGzipHeader, sizeof kGzipHeader) != 0) {
            gzip_fail();
            return -1;
        }
        avail -= 10;
        gzip_header_done = true;
        gzip_complete = false;
        zs->next_in = inflate_input;
        zs->avail_in = 0;
    }

    if (!inflate_done) {
        zs->next_out = out;
        zs->avail_out = (uInt)size;
        for (;;) {
            if (zs->avail_in > 0 || inflate_out_full) {
                uInt had_in = zs->avail_in;
                int ret = inflate(zs, Z_SYNC_FLUSH);
                unsigned long k = size - zs->avail_out;
                if (k > 0) {
                    inflate_crc = crc32(inflate_crc, out, (uInt)k);
                    inflate_total += k;
                    *produced += k;
                }
                inflate_out_full = zs->avail_out == 0;
                if (ret == Z_STREAM_END) {
                    // What is left of the input is the start of the trailer.
                    inflate_done = true;
                    inflate_out_full = false;
                    uInt extra = zs->avail_in;
                    if (extra > 8) {
                        extra = 8;  // anything after the trailer is dropped
                        gzip_excess = true;
                    }
                    memcpy(trailer, zs->next_in, extra);
                    trailer_len = extra;
                    zs->avail_in = 0;
                    if (k > 0)
                        return (int)k;  // delivered first; the trailer is checked next time
                    break;
                }
                if (ret != Z_OK && ret != Z_BUF_ERROR) {
                    gzip_fail();
                    return -2;
                }
                if (k > 0)
                    return (int)k;
                if (ret == Z_BUF_ERROR && had_in > 0 && zs->avail_in == had_in) {
                    gzip_fail();  // no progress with input and room: never loop on it
                    return -2;
                }
                inflate_out_full = false;
                if (zs->avail_in > 0)
                    continue;
            }
            if (avail == 0)
                return 0;
            size_t want = avail < sizeof inflate_input ? avail : sizeof inflate_input;
            size_t got = csock_getdata(sock, inflate_input, want);
            if (got == 0)
                return 0;
            *consumed += got;
            avail -= got;
            zs->next_in = inflate_input;
            zs->avail_in = (uInt)got;
        }
    }

    // The deflate data has ended: collect and check the trailer, then drop
    // whatever else the body holds.
    if (trailer_len < 8 && avail > 0) {
        size_t want = 8 - trailer_len;
        if (want > avail)
            want = avail;
        size_t got = csock_getdata(sock, trailer + trailer_len, want);
        *consumed += got;
        trailer_len += (uint32_t)got;
        avail -= got;
    }
    if (trailer_len == 8 && !gzip_complete) {
        unsigned char expect[8];
        put_le32(expect, inflate_crc & 0xffffffffUL);
        put_le32(expect + 4, inflate_total & 0xffffffffUL);
        if (memcmp(expect, trailer, 8) != 0) {
            gzip_fail();
            return -2;
        }
        gzip_complete = true;
    }
    if (gzip_complete && avail > 0) {
        // (A second gzip member, or anything else: not content we deliver,
        // so the content is not reported complete.)
        gzip_excess = true;
        unsigned char drop[256];
        size_t want = avail < sizeof drop ? avail : sizeof drop;
        *consumed += csock_getdata(sock, drop, want);
    }
    return (int)*produced;
}

void http_receiver::read_gzip_body(csock *sock) {
    if (!buffer_pos)
        empty_line_buffer();
    for (;;) {
        unsigned char out[1024];
        unsigned long consumed = 0, produced = 0;
        z_stream *zs = inflate_stream;
        // Output may still be due although the body's bytes have all been
        // taken: inflate input not yet used, output that did not fit, or a
        // complete trailer not yet checked.
        bool pending = zs && (inflate_done ? (trailer_len == 8 && !gzip_complete)
                                           : (zs->avail_in > 0 || inflate_out_full));
        if (remaining != 0 || pending) {
            if (get_payload(sock, out, sizeof out, &consumed, &produced) < 0)
                return;  // the failure has ended the response
        }
        log_csock_trace_received_body(client->data_debug_handle, out, produced, consumed);
        if (remaining != kOpenEnded)
            remaining -= consumed <= remaining ? (uint32_t)consumed : remaining;
        if (produced > 0 && delivering()) {
            if (binary_content)
                output->Binary(out, produced);
            else
                text_bytes(out, produced);
        }
        if (consumed == 0 && produced == 0) {
            body_out_of_input();
            return;
        }
    }
}

}  // namespace dovovi
