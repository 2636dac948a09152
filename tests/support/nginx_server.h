// nginx from Debian as a test's peer: its configuration built from the
// locations a test gives, in a temporary folder of its own, on 127.0.0.1 and
// a free port (and a TLS port when a certificate is given).
//
//   tolvnet_test::NginxServer nginx("tolvnet-curl-peer");
//   nginx.File("final.txt", "done\n");
//   ASSERT_TRUE(nginx.Start("    location = /old { return 301 /final.txt; }\n"));
//   ... nginx.Url("/old") ...
#ifndef TOLVNET_TEST_NGINX_SERVER_H
#define TOLVNET_TEST_NGINX_SERVER_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "server_process.h"
#include "temp_dir.h"

namespace tolvnet_test {

class NginxServer {
  public:
    explicit NginxServer(const std::string &stem = "tolvnet-nginx") : dir(stem) {}

    struct Options {
        std::string cert, key;     // PEM files: a TLS server beside the plain one
        bool echo_module = false;  // load ngx_http_echo_module (echo_duplicate, echo_flush)
        std::string http_extra;    // lines for the http block
    };
    // Starts nginx with locations (lines for each server block; the root is
    // the folder's www/), retrying on another port when one was taken.
    ::testing::AssertionResult Start(const std::string &locations, const Options &options);
    ::testing::AssertionResult Start(const std::string &locations) { return Start(locations, Options()); }

    // A file under www/; its path.
    std::string File(const std::string &name, const std::string &content) const;
    std::string Url(const std::string &path, bool tls = false) const;

    TempDir dir;
    ServerProcess process;
    uint16_t port = 0;
    uint16_t tls_port = 0;
};

}  // namespace tolvnet_test

#endif
