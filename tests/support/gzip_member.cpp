#include "gzip_member.h"

#include <stdint.h>
#include <string.h>
#include <zlib.h>

namespace tolvnet_test {

namespace {

// Inflates everything z was given into result; inflate's last result.
int InflateAll(z_stream *z, std::string *result) {
    char buf[16384];
    int r;
    do {
        z->next_out = (Bytef *)buf;
        z->avail_out = sizeof buf;
        r = inflate(z, Z_NO_FLUSH);
        result->append(buf, sizeof buf - z->avail_out);
    } while (r == Z_OK);
    return r;
}

uint32_t le32(const std::string &s, size_t at) {
    return (uint32_t)(unsigned char)s[at] | (uint32_t)(unsigned char)s[at + 1] << 8 |
           (uint32_t)(unsigned char)s[at + 2] << 16 | (uint32_t)(unsigned char)s[at + 3] << 24;
}

}  // namespace

std::string GzipMember(const std::string &data, int level) {
    z_stream zs = {};
    deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = (uInt)data.size();
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

::testing::AssertionResult GunzipMember(const std::string &body, std::string *out) {
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    if (body.size() < 18 || memcmp(body.data(), header, 10) != 0)
        return ::testing::AssertionFailure() << "no gzip header";
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK)
        return ::testing::AssertionFailure() << "inflateInit2";
    std::string result;
    z.next_in = (Bytef *)body.data() + 10;
    z.avail_in = (uInt)(body.size() - 18);
    int r = InflateAll(&z, &result);
    size_t left = z.avail_in;
    inflateEnd(&z);
    if (r != Z_STREAM_END || left != 0)
        return ::testing::AssertionFailure() << "deflate data does not end at the trailer: " << r;
    uint32_t crc = (uint32_t)crc32(0, (const Bytef *)result.data(), (uInt)result.size());
    if (le32(body, body.size() - 8) != crc)
        return ::testing::AssertionFailure() << "CRC-32 of the trailer is wrong";
    if (le32(body, body.size() - 4) != (uint32_t)result.size())
        return ::testing::AssertionFailure() << "length of the trailer is wrong";
    *out = result;
    return ::testing::AssertionSuccess();
}

namespace {

void put_le32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; i++)
        s->push_back((char)((v >> (8 * i)) & 0xff));
}

void put_le16(std::string *s, uint32_t v) {
    s->push_back((char)(v & 0xff));
    s->push_back((char)((v >> 8) & 0xff));
}

}  // namespace

std::string GzipHeaderBytes(const GzipHeaderFields &h) {
    unsigned char flags = (h.text ? 0x01 : 0) | (h.header_crc ? 0x02 : 0) | (h.extra ? 0x04 : 0) | (h.name ? 0x08 : 0) |
                          (h.comment ? 0x10 : 0);
    std::string s = {'\x1f', '\x8b', '\x08', (char)flags};
    put_le32(&s, h.mtime);
    s.push_back((char)h.xfl);
    s.push_back((char)h.os);
    if (h.extra) {
        put_le16(&s, (uint32_t)h.extra->size());
        s += *h.extra;
    }
    if (h.name)
        s += *h.name + '\0';
    if (h.comment)
        s += *h.comment + '\0';
    if (h.header_crc)
        put_le16(&s, (uint32_t)crc32(0, (const Bytef *)s.data(), (uInt)s.size()) & 0xffff);
    return s;
}

std::string GzipMemberWith(const std::string &data, const GzipHeaderFields &h, int level) {
    z_stream zs = {};
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string raw(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = (uInt)data.size();
    zs.next_out = reinterpret_cast<Bytef *>(&raw[0]);
    zs.avail_out = (uInt)raw.size();
    deflate(&zs, Z_FINISH);
    raw.resize(zs.total_out);
    deflateEnd(&zs);
    std::string out = GzipHeaderBytes(h) + raw;
    put_le32(&out, (uint32_t)crc32(0, (const Bytef *)data.data(), (uInt)data.size()));
    put_le32(&out, (uint32_t)data.size());
    return out;
}

::testing::AssertionResult GunzipWithZlib(const std::string &member, std::string *out) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return ::testing::AssertionFailure() << "inflateInit2";
    std::string result;
    z.next_in = (Bytef *)member.data();
    z.avail_in = (uInt)member.size();
    int r = InflateAll(&z, &result);
    size_t left = z.avail_in;
    inflateEnd(&z);
    if (r != Z_STREAM_END)
        return ::testing::AssertionFailure() << "zlib does not read the member: " << r;
    if (left != 0)
        return ::testing::AssertionFailure() << left << " bytes after the member";
    *out = result;
    return ::testing::AssertionSuccess();
}

}  // namespace tolvnet_test
