// lighttpd from Debian as a test's peer for HTTP authentication: the
// configuration of a server on 127.0.0.1 that serves the folder's docs/,
// with Digest over /secret/ (realm "tolvnet", user "cpe", password
// "pa55 word"), Digest SHA-256 alone over /sha256/ and Digest with two
// challenges, MD5 and SHA-256, over /strongest/ (both realm "tolvnet256",
// the same user and password), and, when asked, Basic over /basic/.
#ifndef TOLVNET_TEST_LIGHTTPD_CONFIG_H
#define TOLVNET_TEST_LIGHTTPD_CONFIG_H

#include <stdint.h>

#include <string>

#include "temp_dir.h"

namespace tolvnet_test {

// Writes htdigest and lighttpd.conf into dir (docs/ is made too) and returns
// the configuration's path, for `lighttpd -D -f PATH`.
std::string WriteLighttpdAuthConfig(const TempDir &dir, uint16_t port, bool with_basic);

}  // namespace tolvnet_test

#endif
