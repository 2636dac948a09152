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

#include <functional>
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
        // When given: recognises this nginx once its ports take connections
        // (for instance by a token only its configuration serves).
        std::function<bool()> probe = nullptr;
        // For a benchmark's load: lines for the main context, the events
        // block's worker_connections, parameters after the plain listen
        // address (" backlog=4096") and the error log's level.
        std::string main_extra = "";
        unsigned worker_connections = 1024;
        std::string listen_extra = "";
        std::string error_log_level = "info";
        // The http block's types; empty: nginx's built-in ones (.txt is then
        // served as the default type, application/octet-stream).
        std::string types = "text/plain txt; text/html html;";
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
