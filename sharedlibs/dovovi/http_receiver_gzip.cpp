// gzip content of responses, in three steps over one input block:
//
//   header   the member's header as RFC 1952 allows it: the ten fixed bytes
//            (magic, method deflate, flags, any modification time, XFL and
//            OS), then the optional extra field, file name and comment,
//            which are skipped, and the header CRC, which is checked;
//   inflate  raw inflate of the deflate data into the output block;
//   trailer  the CRC-32 (of the library's crc32 module) and the length of
//            the content, compared with what was inflated.
//
// get_payload refills the input block from the socket with every byte of
// the body that is waiting (at most one block) and hands it to the step the
// member is in.  None of the steps needs its part to arrive in one read or
// in one chunk of a chunked body: each takes what the block holds and keeps
// its place in the decoder.  The header is bounded (kGzipHeaderLimit); the
// output of one call is bounded by the output block, whatever the input
// inflates to.
#include "http_receiver.h"
#include "http_receiver_internal.h"

#include <assert.h>
#include <stddef.h>
#include <string.h>
#include <zlib.h>

#include "crc32.h"
#include "dovovi_alloc.h"
#include "dovovi_bytes_internal.h"

namespace dovovi {

namespace {

// Compressed bytes taken from the socket at a time, and inflated bytes made
// at a time (then delivered in blocks of kGzipBinaryBlock).  inflate copies
// what it makes into its 32 KiB window at the end of every call: an output
// block twice that size halves the copying, and fewer matches reach back
// into the window (about 7% less time than 32 KiB on a 1 MiB body).
constexpr size_t kInputBlock = 8192;
constexpr size_t kInflateBlock = 65536;

// Header flags (FLG).
constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagsReserved = 0xe0;

// Where the header is; each part follows the one before when its flag is
// set, in this order.
enum HeaderPart {
    HP_Fixed,        // the ten fixed bytes
    HP_ExtraLength,  // XLEN, two bytes
    HP_Extra,        // XLEN bytes of the extra field, skipped
    HP_Name,         // the file name up to its NUL, skipped
    HP_Comment,      // the comment up to its NUL, skipped
    HP_HeaderCrc,    // CRC16, two bytes: the low half of the CRC-32 of the header before it
    HP_Done
};

// What a step did with the input block.
enum StepResult {
    SR_NeedInput,  // took all of the block and wants more
    SR_Done,       // its part of the member is complete
    SR_Full,       // (inflate) the output block is full
    SR_Failed
};

// Where a gzip body is; each part follows the one before.
enum GzipPhase : uint8_t {
    GZ_Header,   // the member's header (bare deflate data has none)
    GZ_Inflate,  // the deflate data
    GZ_Trailer,  // the CRC-32 and length (none after bare deflate data)
    GZ_Complete  // all of it read and checked: what follows is excess
};

// The decoder of one gzip (or deflate) body at a time: one slab block made at
// the first gzip response and reused.  The stream comes first, so that
// inflate_stream points at the block.
struct gzip_decoder {
    z_stream zs;  // its next_in and avail_in: the unread part of `in`

    uint8_t phase;  // GzipPhase

    // header
    uint32_t part;            // HeaderPart
    unsigned char flags;      // FLG of this member
    uint32_t header_bytes;    // bytes of the header taken so far
    uint32_t field_have;      // bytes of the current fixed-size part collected
    uint32_t extra_left;      // bytes of the extra field still to skip
    uint32_t header_crc;      // running CRC-32 of the header bytes (for FHCRC)
    unsigned char field[10];  // the current fixed-size part

    // inflate
    bool out_full;        // the last inflate filled the output block: more may follow without input
    uint32_t crc;         // running CRC-32 (crc32.h) of the bytes inflated so far
    unsigned long total;  // bytes inflated so far

    // Content-Encoding: deflate, which servers send in two forms: the zlib
    // format of RFC 1950 (what the name means) and bare deflate data (what
    // some servers send under it).  The first bytes tell which (a zlib
    // header: method 8, a window of at most 32 KiB, a check that divides by
    // 31); neither has a gzip header or trailer.
    bool deflate;
    bool form_known;  // inflate was set up for the form the first bytes showed

    // trailer
    uint32_t trailer_len;
    unsigned char trailer[8];  // CRC-32 and ISIZE as they arrived
    bool excess;               // body bytes after the member (or after the deflate data) were dropped

    unsigned char in[kInputBlock];
    unsigned char out[kInflateBlock];

    // Readies the decoder for a new body; crc_start is CRC-32 of nothing.
    void reset(bool deflate_data, uint32_t crc_start);
    // Input taken but not yet used, or inflated output that did not fit.
    bool work_pending() const { return zs.avail_in > 0 || (phase == GZ_Inflate && out_full); }
    // Decodes the body's bytes waiting on sock (at most avail) into out, as
    // get_payload describes; 0 or a GP_* failure.
    int decode(csock *sock, size_t avail, unsigned char *out, unsigned long size, unsigned long *consumed,
               unsigned long *produced);
    // One step of decode on the input block: 0 to go on, 1 when output is
    // due first, or a GP_* failure.
    int step(unsigned char *out, unsigned long size, unsigned long *produced);
};

gzip_decoder *decoder_of(z_stream_s *zs) { return reinterpret_cast<gzip_decoder *>(zs); }

static_assert(offsetof(gzip_decoder, zs) == 0, "inflate_stream points at the decoder");

voidpf zalloc_slab(voidpf, uInt items, uInt size) { return DV_CALLOC(items, size); }
void zfree_slab(voidpf, voidpf p) { DV_FREE(p); }

// The part after `part` in a member with these flags.
uint32_t part_after(uint32_t part, unsigned char flags) {
    switch (part) {
    case HP_Fixed:
        if (flags & kFlagExtra)
            return HP_ExtraLength;
        [[fallthrough]];
    case HP_Extra:
        if (flags & kFlagName)
            return HP_Name;
        [[fallthrough]];
    case HP_Name:
        if (flags & kFlagComment)
            return HP_Comment;
        [[fallthrough]];
    case HP_Comment:
        if (flags & kFlagHeaderCrc)
            return HP_HeaderCrc;
        [[fallthrough]];
    default: return HP_Done;
    }
}

uint32_t field_size(uint32_t part) { return part == HP_Fixed ? 10 : 2; }

// The bytes of the input block that belong to the header, as far as it
// goes.  The header ends with SR_Done, the rest of the block staying for
// inflate.
StepResult take_header(gzip_decoder &gz) {
    z_stream &zs = gz.zs;
    while (zs.avail_in > 0 && gz.part != HP_Done) {
        const unsigned char *p = zs.next_in;
        size_t n = 0;  // bytes of p taken by this part
        bool part_ends = false;
        switch (gz.part) {
        case HP_Fixed:
        case HP_ExtraLength:
        case HP_HeaderCrc: {
            uint32_t want = field_size(gz.part) - gz.field_have;
            n = zs.avail_in < want ? zs.avail_in : want;
            memcpy(gz.field + gz.field_have, p, n);
            gz.field_have += (uint32_t)n;
            part_ends = gz.field_have == field_size(gz.part);
            break;
        }
        case HP_Extra:
            n = zs.avail_in < gz.extra_left ? zs.avail_in : gz.extra_left;
            gz.extra_left -= (uint32_t)n;
            part_ends = gz.extra_left == 0;
            break;
        case HP_Name:
        case HP_Comment: {
            const void *nul = memchr(p, '\0', zs.avail_in);
            n = nul ? (size_t)(static_cast<const unsigned char *>(nul) - p) + 1 : zs.avail_in;
            part_ends = nul != nullptr;
            break;
        }
        }
        if (n > http_receiver::kGzipHeaderLimit - gz.header_bytes)
            return SR_Failed;  // longer than any header we take
        gz.header_bytes += (uint32_t)n;
        if (gz.part != HP_HeaderCrc)
            CRC32_UpdateBytes(&gz.header_crc, p, n);
        zs.next_in += n;
        zs.avail_in -= (uInt)n;
        if (!part_ends)
            continue;

        // The part is complete: check it and go on to the next.
        switch (gz.part) {
        case HP_Fixed:
            if (gz.field[0] != 0x1f || gz.field[1] != 0x8b || gz.field[2] != Z_DEFLATED ||
                (gz.field[3] & kFlagsReserved))
                return SR_Failed;
            gz.flags = gz.field[3];
            break;
        case HP_ExtraLength: gz.extra_left = (uint32_t)gz.field[0] | (uint32_t)gz.field[1] << 8; break;
        case HP_HeaderCrc: {
            uint32_t crc = gz.header_crc;
            CRC32_Final(&crc);
            if (((uint32_t)gz.field[0] | (uint32_t)gz.field[1] << 8) != (crc & 0xffffu))
                return SR_Failed;
            break;
        }
        default: break;
        }
        gz.field_have = 0;
        if (gz.part == HP_ExtraLength)
            gz.part = gz.extra_left ? (uint32_t)HP_Extra : part_after(HP_Extra, gz.flags);
        else
            gz.part = part_after(gz.part, gz.flags);
    }
    return gz.part == HP_Done ? SR_Done : SR_NeedInput;
}

// Inflates the input block into out, after the *produced bytes already
// there, until the input is used up (SR_NeedInput; the rare input inflate
// leaves with room to spare is taken by the next call), out is full
// (SR_Full) or the deflate data ends (SR_Done).
StepResult inflate_block(gzip_decoder &gz, unsigned char *out, unsigned long size, unsigned long *produced) {
    z_stream &zs = gz.zs;
    zs.next_out = out + *produced;
    zs.avail_out = (uInt)(size - *produced);
    uInt had_in = zs.avail_in;
    unsigned long before = *produced;
    int ret = inflate(&zs, Z_NO_FLUSH);
    *produced = size - zs.avail_out;
    if (ret == Z_STREAM_END) {
        gz.out_full = false;
        return SR_Done;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR)
        return SR_Failed;
    gz.out_full = zs.avail_out == 0;
    if (gz.out_full)
        return SR_Full;
    // Room is left, so inflate took all the input it could: input left
    // over without any progress can never be taken.
    if (zs.avail_in > 0 && zs.avail_in == had_in && *produced == before)
        return SR_Failed;
    return SR_NeedInput;
}

// The trailer's bytes from the input block; with all eight, SR_Done.  What
// follows the trailer in the block is dropped (excess set).
StepResult take_trailer(gzip_decoder &gz) {
    z_stream &zs = gz.zs;
    uint32_t n = 8 - gz.trailer_len;
    if (n > zs.avail_in)
        n = zs.avail_in;
    memcpy(gz.trailer + gz.trailer_len, zs.next_in, n);
    gz.trailer_len += n;
    zs.next_in += n;
    zs.avail_in -= n;
    if (gz.trailer_len < 8)
        return SR_NeedInput;
    if (zs.avail_in > 0) {
        gz.excess = true;
        zs.avail_in = 0;
    }
    return SR_Done;
}

// The input block, used up, refilled with at most avail bytes waiting on
// sock; the count read.
size_t refill_input(gzip_decoder &gz, csock *sock, size_t avail) {
    size_t want = avail < sizeof gz.in ? avail : sizeof gz.in;
    size_t got = want ? csock_getdata(sock, gz.in, want) : 0;
    if (got > want)
        got = 0;
    gz.zs.next_in = gz.in;
    gz.zs.avail_in = (uInt)got;
    return got;
}

// Whether a deflate body starts with a zlib header (RFC 1950 section 2.2):
// CMF with method 8 and a window of at most 32 KiB, and, when the second
// byte is there, CMF * 256 + FLG a multiple of 31.  (Bare deflate data whose
// first byte looked like such a CMF would be a stored block with its unused
// bits set, which no compressor writes.)
bool starts_zlib(const unsigned char *p, size_t n) {
    if (n == 0 || (p[0] & 0x0f) != 8 || (p[0] >> 4) > 7)
        return false;
    return n < 2 || ((unsigned)p[0] * 256 + p[1]) % 31 == 0;
}

// The form of a deflate body, from the first bytes that arrived.
StepResult choose_deflate_form(gzip_decoder &gz) {
    if (gz.zs.avail_in == 0)
        return SR_NeedInput;
    int window = starts_zlib(gz.zs.next_in, gz.zs.avail_in) ? 15 : -15;
    if (inflateReset2(&gz.zs, window) != Z_OK)
        return SR_Failed;
    gz.form_known = true;
    return SR_Done;
}

// Whether the trailer holds the CRC-32 (running value crc) and the length
// (modulo 2^32) of what was inflated.
bool trailer_matches(const unsigned char trailer[8], uint32_t crc, unsigned long total) {
    CRC32_Final(&crc);
    return load_le32(trailer) == crc && load_le32(trailer + 4) == (uint32_t)(total & 0xffffffffUL);
}

void gzip_decoder::reset(bool deflate_data, uint32_t crc_start) {
    // Everything from phase up to the blocks is the progress of one body,
    // which starts at zero (GZ_Header, HP_Fixed, nothing taken or inflated).
    static_assert(GZ_Header == 0 && HP_Fixed == 0, "a body's progress starts at zero");
    memset(&phase, 0, offsetof(gzip_decoder, in) - offsetof(gzip_decoder, phase));
    zs.next_in = in;
    zs.avail_in = 0;
    phase = deflate_data ? GZ_Inflate : GZ_Header;
    deflate = deflate_data;
    header_crc = crc_start;
    crc = crc_start;
}

int gzip_decoder::step(unsigned char *out, unsigned long size, unsigned long *produced) {
    switch (phase) {
    case GZ_Header: {
        StepResult r = take_header(*this);
        if (r == SR_Failed)
            return http_receiver::GP_BadGzipHeader;
        if (r == SR_Done)
            phase = GZ_Inflate;
        return 0;
    }
    case GZ_Inflate: {
        unsigned long before = *produced;
        if (deflate && !form_known && choose_deflate_form(*this) == SR_Failed)
            return http_receiver::GP_StreamSetup;
        StepResult r = inflate_block(*this, out, size, produced);
        if (r == SR_Failed)
            return http_receiver::GP_InflateError;
        if (!deflate) {
            CRC32_UpdateBytes(&crc, out + before, *produced - before);
            total += *produced - before;
        }
        if (r == SR_Done)
            phase = deflate ? GZ_Complete : GZ_Trailer;  // no trailer follows deflate data
        // A full block goes out first; so does the last output, before the
        // trailer is checked (a mismatch ends the response).
        return r == SR_Full || (r == SR_Done && *produced > 0) ? 1 : 0;
    }
    case GZ_Trailer:
        if (take_trailer(*this) == SR_NeedInput)
            return 0;
        if (!trailer_matches(trailer, crc, total))
            return http_receiver::GP_InflateError;
        phase = GZ_Complete;
        return 0;
    default:
        // A second member, or anything else: not content we deliver, so the
        // content is not reported complete.
        excess = true;
        zs.avail_in = 0;
        return 0;
    }
}

int gzip_decoder::decode(csock *sock, size_t avail, unsigned char *out, unsigned long size, unsigned long *consumed,
                         unsigned long *produced) {
    for (;;) {
        if (!work_pending()) {
            size_t got = refill_input(*this, sock, avail);
            if (got == 0)
                return 0;
            *consumed += got;
            avail -= got;
        }
        int r = step(out, size, produced);
        if (r != 0)
            return r < 0 ? r : 0;
    }
}

}  // namespace

void http_receiver::gzip_fail() {
    connection_close = true;
    gzip_failed = true;
    ContentEnded();
}

void http_receiver::deflate_setup() { gzip_setup(true); }

void http_receiver::gzip_setup(bool deflate) {
    gzip_decoder *gz = decoder_of(inflate_stream);
    uint32_t crc;
    // The CRC table is the process's; it is built here, before any byte,
    // so that a failure to build it fails the response at once.
    if (!CRC32_Init(&crc)) {
        gzip_fail();
        return;
    }
    if (!gz) {
        gz = static_cast<gzip_decoder *>(DV_CALLOC(1, sizeof(gzip_decoder)));
        if (!gz) {
            gzip_fail();
            return;
        }
        gz->zs.zalloc = zalloc_slab;
        gz->zs.zfree = zfree_slab;
        gz->zs.opaque = nullptr;
        if (inflateInit2(&gz->zs, -15) != Z_OK) {
            DV_FREE(gz);
            gzip_fail();
            return;
        }
        inflate_stream = &gz->zs;
    } else if (inflateReset2(&gz->zs, -15) != Z_OK) {
        gzip_fail();
        return;
    }
    gz->reset(deflate, crc);
    inflate_crc = crc;
    inflate_total = 0;
    gzip_header_done = deflate;  // deflate data has no gzip header
    gzip_response = true;
    gzip_complete = false;
}

void http_receiver::destroy_zstream() {
    if (!inflate_stream)
        return;
    inflateEnd(inflate_stream);
    DV_FREE(decoder_of(inflate_stream));
    inflate_stream = nullptr;
}

bool http_receiver::gzip_work_pending() const {
    const gzip_decoder *gz = decoder_of(inflate_stream);
    return gz && gz->work_pending();
}

bool http_receiver::gzip_excess() const {
    const gzip_decoder *gz = decoder_of(inflate_stream);
    return gz && gz->excess;
}

int http_receiver::get_payload(csock *sock, unsigned char *out, unsigned long size, unsigned long *consumed,
                               unsigned long *produced) {
    assert_state();
    *consumed = 0;
    *produced = 0;
    // Bytes of this body waiting on the socket (never more than the body
    // still holds, so the next response stays where it is).
    size_t avail = csock_input_bytes_left(sock);
    if (remaining != kOpenEnded && (uint64_t)avail > remaining)
        avail = (size_t)remaining;

    if (!gzip_response) {
        size_t n = avail < size ? avail : size;
        n = n ? csock_getdata(sock, out, n) : 0;
        *consumed = *produced = n;
        return 0;
    }
    gzip_decoder *gz = decoder_of(inflate_stream);
    if (!gz) {
        gzip_fail();
        return GP_StreamSetup;
    }
    int failure = gz->decode(sock, avail, out, size, consumed, produced);
    // The decoder's progress, as the members record it.
    inflate_crc = gz->crc;
    inflate_total = gz->total;
    gzip_header_done = gz->phase != GZ_Header;
    if (gz->phase == GZ_Complete)
        gzip_complete = true;
    if (failure) {
        gzip_fail();
        return failure;
    }
    return (int)*produced;
}

void http_receiver::deliver_inflated(unsigned char *data, unsigned long n) {
    if (!delivering())
        return;
    if (!binary_content) {
        text_bytes(data, n);
        return;
    }
    for (unsigned long at = 0; at < n; at += kGzipBinaryBlock)
        output->Binary(data + at, n - at < kGzipBinaryBlock ? n - at : kGzipBinaryBlock);
}

void http_receiver::read_gzip_body(csock *sock) {
    if (!buffer_pos)
        empty_line_buffer();
    gzip_decoder *gz = decoder_of(inflate_stream);
    if (!gz) {
        gzip_fail();
        return;
    }
    for (;;) {
        unsigned long consumed = 0, produced = 0;
        // Output may still be due although the body's bytes have all been
        // taken: input in the block not yet used, or output that did not fit.
        if (remaining != 0 || gzip_work_pending()) {
            if (get_payload(sock, gz->out, sizeof gz->out, &consumed, &produced) < 0)
                return;  // the failure has ended the response
        }
        log_csock_trace_received_body(client->data_debug_handle, gz->out, produced, consumed);
        if (remaining != kOpenEnded)
            remaining -= consumed <= remaining ? (uint64_t)consumed : remaining;
        if (produced > 0)
            deliver_inflated(gz->out, produced);
        if (consumed == 0 && produced == 0) {
            body_out_of_input();
            return;
        }
    }
}

}  // namespace dovovi
