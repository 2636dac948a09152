// Gzip members for tests: GzipMember makes one as a server sends it,
// GzipMemberWith one with any header, and GunzipMember checks one as the
// HTTP client writes request bodies (the fixed 10-byte header, raw deflate
// data, then the CRC-32 and the length of the content) and gives its
// content; GunzipWithZlib reads any member with zlib's own gzip reader.
#ifndef TOLVNET_TEST_GZIP_MEMBER_H
#define TOLVNET_TEST_GZIP_MEMBER_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <optional>
#include <string>

namespace tolvnet_test {

// data as one gzip member with zlib's own framing (header 1f 8b 08 00,
// modification time 0), compressed at level (-1: zlib's default).
std::string GzipMember(const std::string &data, int level = -1);

// The optional parts of a gzip header (RFC 1952); each one given sets its
// flag.
struct GzipHeaderFields {
    bool text = false;  // FTEXT
    uint32_t mtime = 0;
    unsigned char xfl = 0;
    unsigned char os = 3;
    std::optional<std::string> extra;    // FEXTRA: these bytes after XLEN
    std::optional<std::string> name;     // FNAME, without its NUL
    std::optional<std::string> comment;  // FCOMMENT, without its NUL
    bool header_crc = false;             // FHCRC, computed over the header before it
};

// The header alone, and a whole member with it (raw deflate data at level,
// then the CRC-32 and the length, both computed by zlib).
std::string GzipHeaderBytes(const GzipHeaderFields &h);
std::string GzipMemberWith(const std::string &data, const GzipHeaderFields &h, int level = -1);

// One gzip member decoded by zlib's own gzip reader (header of any form,
// trailer checked, nothing after it): the reference for members that came
// from elsewhere.
::testing::AssertionResult GunzipWithZlib(const std::string &member, std::string *out);

// Success with *out set to the content, or a failure that says what is
// wrong with the member (*out unchanged).
::testing::AssertionResult GunzipMember(const std::string &body, std::string *out);

}  // namespace tolvnet_test

#endif
