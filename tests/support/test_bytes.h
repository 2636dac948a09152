// Bytes for tests: a reproducible run of random bytes, and the MD5 digest of
// a text in lower-case hexadecimal, computed with OpenSSL (independently of
// the platform's hash library, so that checks against it stay independent).
//
//   std::string body = tolvnet_test::RandomBytes(65536, 7);
//   EXPECT_EQ(tolvnet_test::Md5Hex(received), tolvnet_test::Md5Hex(body));
#ifndef TOLVNET_TEST_TEST_BYTES_H
#define TOLVNET_TEST_TEST_BYTES_H

#include <stddef.h>

#include <string>

namespace tolvnet_test {

// n bytes of any value from a Mersenne twister seeded with seed: the same
// seed gives the same bytes on every machine.
std::string RandomBytes(size_t n, unsigned seed);

// The 32 lower-case hexadecimal digits of the MD5 digest of s.
std::string Md5Hex(const std::string &s);
// SHA-256 of s as 64 lower-case hexadecimal digits (OpenSSL).
std::string Sha256Hex(const std::string &s);

}  // namespace tolvnet_test

#endif
