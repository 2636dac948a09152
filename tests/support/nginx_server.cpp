#include "nginx_server.h"

#include <sys/stat.h>

namespace tolvnet_test {

std::string NginxServer::File(const std::string &name, const std::string &content) const {
    mkdir((dir.path() + "/www").c_str(), 0700);
    return dir.Write("www/" + name, content);
}

std::string NginxServer::Url(const std::string &path, bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? tls_port : port) + path;
}

::testing::AssertionResult NginxServer::Start(const std::string &locations, const Options &options) {
    const std::string d = dir.path();
    mkdir((d + "/www").c_str(), 0700);
    return WithRetries([&]() -> ::testing::AssertionResult {
        port = FreeLoopbackPort();
        tls_port = options.cert.empty() ? 0 : FreeLoopbackPort();
        std::string body = "    root " + d + "/www;\n" + locations;
        std::string servers =
            "  server {\n    listen 127.0.0.1:" + std::to_string(port) + options.listen_extra + ";\n" + body + "  }\n";
        if (tls_port)
            servers += "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n" +
                       "    ssl_certificate " + options.cert + ";\n    ssl_certificate_key " + options.key + ";\n" +
                       body + "  }\n";
        std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "pid " +
            d + "/nginx.pid;\nerror_log " + d + "/error.log " + options.error_log_level + ";\n" +
            (options.echo_module ? "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n" : "") +
            options.main_extra + "events { worker_connections " + std::to_string(options.worker_connections) +
            "; }\n"
            "http {\n  access_log off;\n  default_type application/octet-stream;\n" +
            (options.types.empty() ? "" : "  types { " + options.types + " }\n") + "  client_body_temp_path " + d +
            "/body;\n  proxy_temp_path " + d +
            "/proxy;\n"
            "  fastcgi_temp_path " +
            d + "/fcgi;\n  uwsgi_temp_path " + d +
            "/uwsgi;\n"
            "  scgi_temp_path " +
            d + "/scgi;\n" + options.http_extra + servers + "}\n";
        dir.Write("nginx.conf", conf);
        std::vector<uint16_t> ports = {port};
        if (tls_port)
            ports.push_back(tls_port);
        return process.Start({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/out.log", ports, options.probe);
    });
}

}  // namespace tolvnet_test
