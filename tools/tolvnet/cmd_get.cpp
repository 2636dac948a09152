// tolvnet get: one HTTP request through the library's client and receiver,
// the content to standard output or a file.
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "http_client.h"
#include "http_misc.h"
#include "http_receiver.h"
#include "read_file.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"
#include "zelslab.h"

namespace {

const char kUsage[] =
    "[-X METHOD] [-d DATA | -d @FILE] [-H LINE]... [-A AGENT] [-u USER:PASSWORD] [--basic] [--gzip] "
    "[--chunked] [--form NAME=VALUE]... [-F NAME=@FILE]... [--proxy HOST:PORT] [--cacert FILE] "
    "[--insecure] [--timeout SECONDS] [-o FILE] [-w] [-v] URL";

void help() {
    printf("usage: tolvnet get %s\n\n", kUsage);
    printf("Sends one request to URL (http:// or https://) and writes the content of the\n"
           "response, exactly as it arrived after removing the chunked and gzip codings, to\n"
           "standard output or FILE.\n\n"
           "  -X METHOD          GET, POST, PUT, HEAD, PROPFIND, PATCH or DELETE (default GET,\n"
           "                     POST when a body is given)\n"
           "  -d DATA, -d @FILE  the request body (text/xml unless a form is sent)\n"
           "  -H LINE            an extra header line, e.g. -H 'Accept-Encoding: gzip'\n"
           "  -A AGENT           the User-Agent value\n"
           "  -u USER:PASSWORD   credentials for a 401 challenge (Digest or Basic)\n"
           "  --basic            send Basic credentials with the first request\n"
           "  --gzip             compress the request body with gzip\n"
           "  --chunked          send the request body with the chunked coding\n"
           "  --form NAME=VALUE  a form field (application/x-www-form-urlencoded)\n"
           "  -F NAME=@FILE      a file as a part of a multipart/form-data body\n"
           "  --proxy HOST:PORT  through an HTTP proxy tunnel (CONNECT; plain http only)\n"
           "  --cacert FILE      trusted certificates (PEM) instead of the system's\n"
           "  --insecure         do not verify the server's certificate\n"
           "  --timeout SECONDS  input timeout (default 30)\n"
           "  -o FILE            write the content to FILE\n"
           "  -w                 print the status code and the Content-Type, Location, Link\n"
           "                     and Retry-After values to standard error\n"
           "  -v                 trace the request and response headers and the body sizes\n"
           "                     to standard error (credential and cookie values masked)\n\n"
           "Exit status: 0 for a complete 2xx or 3xx response; 1 for bad arguments or a\n"
           "local error, 2 when the connection failed, 3 for any other status, 4 when the\n"
           "content arrived incomplete, 5 when authentication failed, 6 on a timeout.\n");
}

char *dup(const char *s) { return slab_dstrdup(s, __FILE__, __LINE__); }

// Writes the content as it comes.
class FileStream : public dovovi::IOutputStream {
  public:
    FILE *out = stdout;
    bool write_error = false;
    std::function<void()> on_end;
    void Start(bool) override {}
    void Line(char *text) override {
        if (fputs(text, out) < 0 || fputc('\n', out) < 0)
            write_error = true;
    }
    void Binary(unsigned char *data, unsigned long n) override {
        if (fwrite(data, 1, n, out) != n)
            write_error = true;
    }
    void End() override {
        if (on_end)
            on_end();
    }
};

struct Outcome {
    bool done = false;
    bool ended = false;      // End came
    unsigned status = 0;
    bool complete = false;
    bool auth_failed = false;
    int reason = -1;         // of a disconnection before the end
    bool need_reconnect = false;
};

// The receiver with the tool's own view of the connection's end.
class GetReceiver : public dovovi::http_receiver {
  public:
    std::function<void()> on_connected;
    std::function<void(int)> on_disconnected;
    void connected() override {
        http_receiver::connected();
        if (on_connected)
            on_connected();
    }
    void disconnected(int reason) override {
        http_receiver::disconnected(reason);
        if (on_disconnected)
            on_disconnected(reason);
    }
};

Outcome *g_outcome;

// The text of a disconnection reason, with its number.
std::string reason_text(int reason) {
    return std::string(dovovi::http_close_reason_strerror(reason)) + " (reason " + std::to_string(reason) + ")";
}

struct Options {
    std::string method;
    std::vector<std::string> data;  // -d (concatenated)
    bool has_data = false;
    std::vector<std::string> headers;
    std::string agent = "tolvnet/1.0";
    std::string user, password;
    bool has_user = false;
    bool basic = false, gzip = false, chunked = false, insecure = false, write_out = false;
    bool verbose = false;
    std::vector<std::pair<std::string, std::string>> form, files;
    std::string proxy_host, cacert, output, url;
    unsigned proxy_port = 0;
    unsigned timeout = 30;
};

bool need_arg(int &i, int argc, char **argv, std::string *out) {
    if (i + 1 >= argc) {
        fprintf(stderr, "tolvnet get: %s needs a value\n", argv[i]);
        return false;
    }
    *out = argv[++i];
    return true;
}

int parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], v;
        if (a == "--help" || a == "-h") {
            help();
            return 0;
        } else if (a == "-X") {
            if (!need_arg(i, argc, argv, &o->method))
                return 1;
        } else if (a == "-d") {
            if (!need_arg(i, argc, argv, &v))
                return 1;
            if (!v.empty() && v[0] == '@') {
                std::vector<unsigned char> bytes;
                if (!tolvnet_tool::ReadWholeFile(v.c_str() + 1, &bytes)) {
                    fprintf(stderr, "tolvnet get: %s: %s\n", v.c_str() + 1, strerror(errno));
                    return 1;
                }
                v.assign(bytes.begin(), bytes.end());
            }
            o->data.push_back(v);
            o->has_data = true;
        } else if (a == "-H") {
            if (!need_arg(i, argc, argv, &v))
                return 1;
            o->headers.push_back(v);
        } else if (a == "-A") {
            if (!need_arg(i, argc, argv, &o->agent))
                return 1;
        } else if (a == "-u") {
            if (!need_arg(i, argc, argv, &v))
                return 1;
            size_t colon = v.find(':');
            if (colon == std::string::npos) {
                fprintf(stderr, "tolvnet get: -u takes USER:PASSWORD\n");
                return 1;
            }
            o->user = v.substr(0, colon);
            o->password = v.substr(colon + 1);
            o->has_user = true;
        } else if (a == "--basic") {
            o->basic = true;
        } else if (a == "--gzip") {
            o->gzip = true;
        } else if (a == "--chunked") {
            o->chunked = true;
        } else if (a == "--form" || a == "-F") {
            if (!need_arg(i, argc, argv, &v))
                return 1;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                fprintf(stderr, "tolvnet get: %s takes NAME=%s\n", a.c_str(), a == "-F" ? "@FILE" : "VALUE");
                return 1;
            }
            if (a == "-F") {
                if (v[eq + 1] != '@') {
                    fprintf(stderr, "tolvnet get: -F takes NAME=@FILE\n");
                    return 1;
                }
                o->files.emplace_back(v.substr(0, eq), v.substr(eq + 2));
            } else {
                o->form.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            }
        } else if (a == "--proxy") {
            if (!need_arg(i, argc, argv, &v))
                return 1;
            size_t colon = v.rfind(':');
            unsigned long port = colon == std::string::npos ? 0 : strtoul(v.c_str() + colon + 1, nullptr, 10);
            if (colon == std::string::npos || colon == 0 || port == 0 || port > 65535) {
                fprintf(stderr, "tolvnet get: --proxy takes HOST:PORT\n");
                return 1;
            }
            o->proxy_host = v.substr(0, colon);
            o->proxy_port = (unsigned)port;
        } else if (a == "--cacert") {
            if (!need_arg(i, argc, argv, &o->cacert))
                return 1;
        } else if (a == "--insecure" || a == "-k") {
            o->insecure = true;
        } else if (a == "--timeout") {
            if (!need_arg(i, argc, argv, &v))
                return 1;
            char *end = nullptr;
            unsigned long t = strtoul(v.c_str(), &end, 10);
            if (!end || *end || t == 0 || t > 86400) {
                fprintf(stderr, "tolvnet get: --timeout takes 1 to 86400 seconds\n");
                return 1;
            }
            o->timeout = (unsigned)t;
        } else if (a == "-o") {
            if (!need_arg(i, argc, argv, &o->output))
                return 1;
        } else if (a == "-w") {
            o->write_out = true;
        } else if (a == "-v") {
            o->verbose = true;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "tolvnet get: unknown option %s\n", a.c_str());
            return 1;
        } else if (o->url.empty()) {
            o->url = a;
        } else {
            fprintf(stderr, "tolvnet get: one URL only\n");
            return 1;
        }
    }
    if (o->url.empty()) {
        fprintf(stderr, "usage: tolvnet get %s\n", kUsage);
        return 1;
    }
    return -1;  // go on
}

bool method_of(const std::string &name, dovovi::ehttpmethod *m) {
    static const struct {
        const char *name;
        dovovi::ehttpmethod m;
    } methods[] = {{"GET", dovovi::GET},   {"POST", dovovi::POST},         {"PUT", dovovi::PUT},
                   {"HEAD", dovovi::HEAD}, {"PROPFIND", dovovi::PROPFIND}, {"PATCH", dovovi::PATCH},
                   {"DELETE", dovovi::DELETE}};
    for (const auto &e : methods)
        if (strcasecmp(name.c_str(), e.name) == 0) {
            *m = e.m;
            return true;
        }
    return false;
}

// Begins and sends the request on the connected client; false when the
// client refused a step.
bool send_request(dovovi::http_client &c, const Options &o, dovovi::ehttpmethod m, const std::string &host_value,
                  const std::string &path) {
    if (c.request_begin_ex(m, host_value.c_str(), path.c_str()) != 0)
        return false;
    if (o.chunked)
        c.SetChunkedEncoding(nullptr, nullptr);
    if (!o.files.empty()) {
        if (c.SetMultipartFormdataMode(nullptr) != 0)
            return false;
        for (const auto &f : o.form) {
            if (c.StartMultipartFormdataPart(f.first.c_str(), nullptr, nullptr) < 0)
                return false;
            if (!f.second.empty() && c.post_data(f.second.data(), f.second.size()) < 0)
                return false;
        }
        for (const auto &f : o.files) {
            std::vector<unsigned char> bytes;
            if (!tolvnet_tool::ReadWholeFile(f.second.c_str(), &bytes)) {
                fprintf(stderr, "tolvnet get: %s: %s\n", f.second.c_str(), strerror(errno));
                return false;
            }
            std::string path_copy = f.second;
            if (c.StartMultipartFormdataPart(f.first.c_str(), "application/octet-stream",
                                             basename(&path_copy[0])) < 0)
                return false;
            if (!bytes.empty() && c.post_data(reinterpret_cast<const char *>(bytes.data()), bytes.size()) < 0)
                return false;
        }
    } else if (!o.form.empty()) {
        c.request_set_content_type("application/x-www-form-urlencoded");
        c.request_set_utf8_content_type(false);
        for (const auto &f : o.form)
            if (c.add_post_data_arg(f.first.c_str(), f.second.c_str()) != 0)
                return false;
    } else {
        for (const std::string &d : o.data)
            if (!d.empty() && c.post_data(d.data(), d.size()) < 0)
                return false;
    }
    return c.request_end(nullptr) >= 0;
}

int run_get(int argc, char **argv) {
    Options o;
    int r = parse(argc, argv, &o);
    if (r >= 0)
        return r;

    int is_https = 0;
    char *host = nullptr, *path = nullptr;
    unsigned int port = 0;
    if (http_parse_url(o.url.c_str(), &is_https, &host, &port, &path) != 0) {
        fprintf(stderr, "tolvnet get: not an http:// or https:// URL: %s\n", o.url.c_str());
        slab_cbcontext_free(host, __FILE__, __LINE__);
        return 1;
    }
    std::string host_name = host, uri = path;
    slab_cbcontext_free(host, __FILE__, __LINE__);
    slab_cbcontext_free(path, __FILE__, __LINE__);
    if (is_https && !o.proxy_host.empty()) {
        fprintf(stderr, "tolvnet get: https is not sent through a proxy tunnel\n");
        return 1;
    }
    bool has_body = o.has_data || !o.form.empty() || !o.files.empty();
    dovovi::ehttpmethod method = has_body ? dovovi::POST : dovovi::GET;
    if (!o.method.empty() && !method_of(o.method, &method)) {
        fprintf(stderr, "tolvnet get: unknown method %s\n", o.method.c_str());
        return 1;
    }
    std::string host_value = host_name.find(':') != std::string::npos ? "[" + host_name + "]" : host_name;
    if (port != (is_https ? 443u : 80u))
        host_value += ":" + std::to_string(port);

    FILE *out = stdout;
    if (!o.output.empty()) {
        out = fopen(o.output.c_str(), "wb");
        if (!out) {
            fprintf(stderr, "tolvnet get: %s: %s\n", o.output.c_str(), strerror(errno));
            return 1;
        }
    }

    int status = 0;
    {
        dovovi::http_client client;
        GetReceiver rx;
        FileStream stream;
        stream.out = out;
        rx.client = &client;
        rx.output = &stream;
        rx.binary_default = true;  // the bytes as they came, line ends included
        if (o.verbose && csock_loop_set_trace(2, 0) == 0)
            client.SetDataDebugHandle(debug_gethandle("http_client"));
        client.user_agent = dup(o.agent.c_str());
        for (const std::string &h : o.headers)
            stringlist_append_string(&client.extra_headers, h.c_str());
        if (o.has_user) {
            client.username = dup(o.user.c_str());
            client.password = dup(o.password.c_str());
            client.request_set_basic_auth(o.basic);
        }

        Outcome outcome;
        g_outcome = &outcome;
        bool request_failed = false;
        rx.on_connected = [&] {
            if (!send_request(client, o, method, host_value, uri)) {
                request_failed = true;
                outcome.done = true;
            }
        };
        stream.on_end = [&] {
            outcome.ended = true;
            outcome.status = rx.GetHttpStatusCode();
            outcome.complete = rx.GotCompleteContent();
            if (o.write_out) {
                fprintf(stderr, "status: %u\n", outcome.status);
                if (rx.GetContentType())
                    fprintf(stderr, "Content-Type: %s\n", rx.GetContentType());
                if (rx.GetLocationHeader())
                    fprintf(stderr, "Location: %s\n", rx.GetLocationHeader());
                for (stringlist *l = rx.GetLinkHeaderList(); l; l = l->next)
                    fprintf(stderr, "Link: %s\n", l->str);
                if (rx.GetRetryAfterSeconds())
                    fprintf(stderr, "Retry-After: %lu\n", rx.GetRetryAfterSeconds());
            }
            outcome.done = true;
        };
        rx.on_auth_failed = [] {
            g_outcome->auth_failed = true;
            g_outcome->done = true;
        };
        rx.on_disconnected = [&](int reason) {
            if (outcome.done)
                return;
            if (rx.IsAuthError()) {
                outcome.auth_failed = true;
                outcome.done = true;
            } else if (rx.NeedReconnect() && !outcome.need_reconnect) {
                outcome.need_reconnect = true;  // once more on a new connection, with credentials
            } else {
                outcome.reason = reason;
                outcome.done = true;
            }
        };

        zelssl_params params = {};
        params.verify = o.insecure ? CSOCK_SSL_VERIFY_NONE : 3;
        if (!o.cacert.empty())
            params.ca_file = const_cast<char *>(o.cacert.c_str());
        auto connect = [&]() {
            return client.connector_ex(is_https != 0, host_name.c_str(), (unsigned short)port, o.timeout,
                                       is_https ? &params : nullptr, nullptr, &rx, o.gzip,
                                       o.proxy_host.empty() ? nullptr : o.proxy_host.c_str(),
                                       (unsigned short)o.proxy_port);
        };
        if (connect() != 0 && !outcome.done) {
            fprintf(stderr, "tolvnet get: cannot connect: %s\n", client.pop_connection_error_str());
            status = 2;
            outcome.done = true;
        }
        // A generous bound beyond the input timeout, for connection set-up.
        time_t deadline = time(nullptr) + 2 * (time_t)o.timeout + 30;
        while (!outcome.done) {
            csock_loop_run_once(200);
            if (outcome.need_reconnect && client.IsDisconnected() && !outcome.done) {
                outcome.need_reconnect = false;
                if (connect() != 0 && !outcome.done) {
                    outcome.reason = 1;
                    outcome.done = true;
                }
            }
            if (time(nullptr) > deadline) {
                outcome.reason = 2;
                outcome.done = true;
            }
        }
        if (status == 0) {
            if (request_failed) {
                fprintf(stderr, "tolvnet get: the request could not be sent\n");
                status = 1;
            } else if (outcome.auth_failed) {
                fprintf(stderr, "tolvnet get: authentication failed (status 401)\n");
                status = 5;
            } else if (!outcome.ended) {
                const char *err = client.pop_connection_error_str();
                if (outcome.reason == 2) {
                    fprintf(stderr, "tolvnet get: %s\n", reason_text(2).c_str());
                    status = 6;
                } else if (strcmp(err, "None (0)") != 0) {
                    if (outcome.reason > 2)
                        fprintf(stderr, "tolvnet get: cannot connect: %s, %s\n", err,
                                reason_text(outcome.reason).c_str());
                    else
                        fprintf(stderr, "tolvnet get: cannot connect: %s\n", err);
                    status = 2;
                } else if (rx.GetHttpStatusCode() == 0 && rx.failure_code == 0) {
                    fprintf(stderr, "tolvnet get: %s\n", reason_text(outcome.reason).c_str());
                    status = 2;
                } else {
                    fprintf(stderr, "tolvnet get: no valid response (%s%s%s)\n", reason_text(outcome.reason).c_str(),
                            rx.failure_code ? ", " : "",
                            rx.failure_code ? dovovi::http_receiver_strerror(rx.failure_code) : "");
                    status = 4;
                }
            } else if (stream.write_error) {
                fprintf(stderr, "tolvnet get: writing the content failed\n");
                status = 1;
            } else if (outcome.status < 200 || outcome.status > 399) {
                fprintf(stderr, "tolvnet get: HTTP status %u\n", outcome.status);
                status = 3;
            } else if (!outcome.complete) {
                fprintf(stderr, "tolvnet get: incomplete content (status %u%s)\n", outcome.status,
                        rx.gzip_failed ? ", gzip decoding failed" : "");
                status = 4;
            }
        }
        client.abort_any_connection();
        csock_loop_run_once(0);
        g_outcome = nullptr;
    }
    if (out != stdout && fclose(out) != 0 && status == 0) {
        fprintf(stderr, "tolvnet get: %s: %s\n", o.output.c_str(), strerror(errno));
        status = 1;
    }
    if (out == stdout && fflush(stdout) != 0 && status == 0)
        status = 1;
    return status;
}

}  // namespace

TOLVNET_COMMAND(get, "get", kUsage, "one HTTP request; the content to standard output or a file", run_get);
