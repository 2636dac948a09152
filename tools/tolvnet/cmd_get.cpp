// tolvnet get: HTTP requests through the library's exchange helper, with
// curl's option names, meanings and exit codes for what the library does.
#include <errno.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "dovovi_slab.h"
#include "get_cookies.h"
#include "get_url.h"
#include "http_client.h"
#include "http_exchange.h"
#include "http_misc.h"
#include "http_receiver.h"
#include "read_file.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"
#include "zelslab.h"

namespace {

// Exit codes, as curl's for the same outcome.
enum Exit {
    kExitOk = 0,
    kExitUnsupportedProtocol = 1,
    kExitUsage = tolvnet_tool::kUsageError,  // 2 (curl: failed initialisation)
    kExitMalformedUrl = 3,
    kExitProxyNotResolved = 5,
    kExitHostNotResolved = 6,
    kExitConnectFailed = 7,
    kExitWeirdReply = 8,
    kExitPartial = 18,
    kExitHttpError = 22,
    kExitWriteError = 23,
    kExitReadError = 26,
    kExitTimeout = 28,
    kExitTlsHandshake = 35,
    kExitTooManyRedirects = 47,
    kExitEmptyReply = 52,
    kExitSendError = 55,
    kExitReceiveError = 56,
    kExitCertificate = 60,
    kExitLoginDenied = 67,
};

const char kUsage[] = "[OPTIONS] URL";

void help() {
    printf("usage: tolvnet get %s\n\n", kUsage);
    printf("Sends a request to URL (http:// or https://, user:password@ allowed) and writes\n"
           "the content of the response, after removing the chunked and gzip codings, to\n"
           "standard output or FILE.  Options take curl's names and meanings:\n\n"
           "  -X, --request METHOD    GET, POST, PUT, HEAD, PROPFIND, PATCH or DELETE\n"
           "                          (default GET, POST when a body is given)\n"
           "  -d, --data DATA|@FILE   the request body (several are joined with '&')\n"
           "      --data-binary DATA|@FILE  the same, the bytes as they are\n"
           "  -H, --header 'NAME: VALUE'  a header line; one of the same name replaces the\n"
           "                          tool's own (Host, User-Agent, Content-Type,\n"
           "                          Accept-Encoding); 'NAME:' removes that one\n"
           "  -A, --user-agent AGENT  the User-Agent value\n"
           "  -u, --user USER:PASSWORD  credentials for a 401 challenge (Digest or Basic)\n"
           "      --basic             send Basic credentials with the first request\n"
           "      --digest            answer Digest challenges (the default)\n"
           "  -i, --include           write the response headers before the content\n"
           "  -I, --head              send HEAD and write the response headers\n"
           "  -L, --location          follow redirections (301, 302, 303, 307, 308); the\n"
           "                          credentials (-u, the URL's, -H Authorization) and\n"
           "                          -H Cookie and -b NAME=VALUE go only to the first\n"
           "                          URL's scheme, host and port\n"
           "      --max-redirs N      at most N of them (default 50, -1: no limit)\n"
           "      --location-trusted  -L, and send those to the hosts redirected to as well\n"
           "  -o, --output FILE       write the content to FILE\n"
           "  -O, --remote-name       write it to the file named by the URL's last segment\n"
           "  -s, --silent            no progress meter and no error messages\n"
           "  -S, --show-error        error messages even with -s\n"
           "  -f, --fail              exit 22 for a status of 400 or above, without content\n"
           "  -w, --write-out FORMAT  after the transfer, print FORMAT to standard output:\n"
           "                          %%{http_code} %%{content_type} %%{redirect_url}\n"
           "                          %%{num_redirects} %%{size_download} %%{time_total}\n"
           "                          %%{time_connect} %%{url_effective} %%{exitcode}, \\n \\t;\n"
           "                          @FILE reads FORMAT from FILE\n"
           "  -v, --verbose           the exchange on the wire, on standard error; the values\n"
           "                          of Authorization, Cookie and Set-Cookie are masked\n"
           "      --compressed        ask for a gzip response (it is decoded)\n"
           "      --gzip              compress the request body with gzip\n"
           "      --chunked           send the request body with the chunked coding\n"
           "      --form NAME=VALUE   a form field (application/x-www-form-urlencoded)\n"
           "  -F NAME=VALUE|NAME=@FILE  a part of a multipart/form-data body\n"
           "  -x, --proxy [http://]HOST:PORT  through an HTTP proxy tunnel (plain http only)\n"
           "      --cacert FILE       trusted certificates (PEM) instead of the system's\n"
           "  -k, --insecure          do not verify the server's certificate\n"
           "  -m, --max-time SECONDS  a limit for the whole transfer, redirections included\n"
           "      --connect-timeout SECONDS  a limit for setting up each connection\n"
           "      --idle-timeout SECONDS  the longest silence of the server (default 30;\n"
           "                          --timeout is the old name)\n"
           "  -b, --cookie FILE|'NAME=VALUE; ...'  cookies to send: a cookie file in the\n"
           "                          Netscape format (as curl writes it) or the cookies;\n"
           "                          with a file (or -c) the cookies the servers set are\n"
           "                          kept and sent back to the hosts and paths they\n"
           "                          belong to\n"
           "  -c, --cookie-jar FILE   write the cookies kept at the end to FILE (Netscape)\n"
           "  -#, --progress-bar      a progress bar instead of the meter\n"
           "  -h, --help, --version\n\n"
           "A progress meter goes to standard error when the content goes to a file and\n"
           "standard error is a terminal.\n\n"
           "A URL or a redirection holding a control character or a space, and a header\n"
           "value (-H, -A, -b, the user name of -u) holding a control character other\n"
           "than tab, are refused.\n\n"
           "Exit status (curl's numbers): 0 done (any status without -f); 1 unsupported\n"
           "protocol; 2 usage error; 3 malformed URL; 5 proxy host not resolved; 6 host not\n"
           "resolved; 7 connection failed or refused; 8 response not readable; 18 partial\n"
           "content; 22 status 400 or above with -f; 23 write error; 26 a -d @FILE or -F\n"
           "file could not be read; 28 timeout; 35 TLS handshake failed; 47 too many\n"
           "redirections; 52 empty reply; 55 the request could not be sent; 56 receive\n"
           "failure (also a proxy that refused the tunnel); 60 certificate not trusted or\n"
           "not for this host; 67 the server refused the credentials.\n");
}

bool parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || !end || end == text || *end || v <= 0 || v > 86400 * 30)
        return false;
    *out = v;
    return true;
}

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct Header {
    std::string name;   // as given
    std::string value;  // after the colon and its blanks
    bool remove;        // "NAME:" alone
};

struct Options {
    std::string method;
    std::vector<std::string> data;  // -d and --data-binary pieces
    bool has_data = false;
    std::vector<Header> headers;
    std::string agent = "tolvnet/1.0";
    bool agent_set = false;
    std::string user, password;
    bool has_user = false;
    bool basic = false, gzip = false, chunked = false, insecure = false;
    bool include = false, head = false, location = false, location_trusted = false;
    long max_redirs = 50;
    bool remote_name = false, silent = false, show_error = false, fail = false;
    bool write_out = false;
    std::string write_format;
    bool verbose = false, compressed = false, progress_bar = false;
    std::vector<std::pair<std::string, std::string>> form;  // --form
    struct Part {
        std::string name, value;
        bool file;
    };
    std::vector<Part> parts;  // -F
    std::string proxy_host, cacert, output, url, cookie_in, cookie_jar;
    unsigned proxy_port = 0;
    double max_time = 0, connect_timeout = 0;
    unsigned idle_timeout = 30;
};

enum OptionId {
    kRequest,
    kData,
    kDataBinary,
    kHeader,
    kAgent,
    kUser,
    kBasic,
    kDigest,
    kInclude,
    kHead,
    kLocation,
    kMaxRedirs,
    kLocationTrusted,
    kOutput,
    kRemoteName,
    kSilent,
    kShowError,
    kFail,
    kWriteOut,
    kVerbose,
    kCompressed,
    kGzip,
    kChunked,
    kForm,
    kFormPart,
    kProxy,
    kCacert,
    kInsecure,
    kMaxTime,
    kConnectTimeout,
    kIdleTimeout,
    kCookie,
    kCookieJar,
    kProgressBar,
};

const std::vector<tolvnet_tool::Option> kOptions = {
    {"request", 'X', true, kRequest},
    {"data", 'd', true, kData},
    {"data-binary", 0, true, kDataBinary},
    {"header", 'H', true, kHeader},
    {"user-agent", 'A', true, kAgent},
    {"user", 'u', true, kUser},
    {"basic", 0, false, kBasic},
    {"digest", 0, false, kDigest},
    {"include", 'i', false, kInclude},
    {"head", 'I', false, kHead},
    {"location", 'L', false, kLocation},
    {"max-redirs", 0, true, kMaxRedirs},
    {"location-trusted", 0, false, kLocationTrusted},
    {"output", 'o', true, kOutput},
    {"remote-name", 'O', false, kRemoteName},
    {"silent", 's', false, kSilent},
    {"show-error", 'S', false, kShowError},
    {"fail", 'f', false, kFail},
    {"write-out", 'w', true, kWriteOut},
    {"verbose", 'v', false, kVerbose},
    {"compressed", 0, false, kCompressed},
    {"gzip", 0, false, kGzip},
    {"chunked", 0, false, kChunked},
    {"form", 0, true, kForm},
    {nullptr, 'F', true, kFormPart},
    {"proxy", 'x', true, kProxy},
    {"cacert", 0, true, kCacert},
    {"insecure", 'k', false, kInsecure},
    {"max-time", 'm', true, kMaxTime},
    {"connect-timeout", 0, true, kConnectTimeout},
    {"idle-timeout", 0, true, kIdleTimeout},
    {"timeout", 0, true, kIdleTimeout},
    {"cookie", 'b', true, kCookie},
    {"cookie-jar", 'c', true, kCookieJar},
    {"progress-bar", '#', false, kProgressBar},
};

// Exit 26 for a -d @FILE that cannot be read is decided while reading the
// arguments; this carries it out.
int g_read_error = 0;

bool read_data(const char *value, std::string *out) {
    if (value[0] != '@') {
        *out = value;
        return true;
    }
    std::vector<unsigned char> bytes;
    if (!tolvnet_tool::ReadWholeFile(value + 1, &bytes)) {
        fprintf(stderr, "tolvnet get: %s: %s\n", value + 1, strerror(errno));
        g_read_error = kExitReadError;
        return false;
    }
    out->assign(bytes.begin(), bytes.end());
    return true;
}

// A control character other than tab: it would end a header line early or
// add one.
bool has_control(const std::string &s) { return http_has_control_character(s.c_str(), true); }

bool on_option(Options *o, int id, const char *v) {
    using tolvnet_tool::UsageError;
    std::string s = v ? v : "";
    switch (id) {
    case kRequest: o->method = s; break;
    case kData:
    case kDataBinary: {
        std::string piece;
        if (!read_data(v, &piece))
            return false;
        o->data.push_back(piece);
        o->has_data = true;
        break;
    }
    case kHeader: {
        if (has_control(s))
            return UsageError("get", "-H holds a line break or another control character");
        size_t colon = s.find(':');
        if (colon == std::string::npos || colon == 0)
            return UsageError("get", "-H takes 'NAME: VALUE' (or 'NAME:' to remove a header): %s", v);
        size_t start = s.find_first_not_of(" \t", colon + 1);
        Header h{s.substr(0, colon), start == std::string::npos ? "" : s.substr(start), false};
        h.remove = h.value.empty();
        if (h.remove && strcasecmp(h.name.c_str(), "Host") == 0)
            return UsageError("get", "the Host header cannot be removed (HTTP/1.1 requires it)");
        o->headers.push_back(h);
        break;
    }
    case kAgent:
        if (has_control(s))
            return UsageError("get", "-A holds a line break or another control character");
        o->agent = s;
        o->agent_set = true;
        break;
    case kUser: {
        size_t colon = s.find(':');
        if (colon == std::string::npos)
            return UsageError("get", "-u takes USER:PASSWORD");
        o->user = s.substr(0, colon);
        o->password = s.substr(colon + 1);
        // The user name goes into a Digest answer as it stands.
        if (has_control(o->user))
            return UsageError("get", "the user name of -u holds a line break or another control character");
        o->has_user = true;
        break;
    }
    case kBasic: o->basic = true; break;
    case kDigest: o->basic = false; break;
    case kInclude: o->include = true; break;
    case kHead: o->head = true; break;
    case kLocation: o->location = true; break;
    case kMaxRedirs: {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (!end || *end || end == v || n < -1)
            return UsageError("get", "--max-redirs takes a number of -1 or more");
        o->max_redirs = n;
        break;
    }
    case kLocationTrusted:
        o->location = true;
        o->location_trusted = true;
        break;
    case kOutput: o->output = s; break;
    case kRemoteName: o->remote_name = true; break;
    case kSilent: o->silent = true; break;
    case kShowError: o->show_error = true; break;
    case kFail: o->fail = true; break;
    case kWriteOut:
        o->write_out = true;
        if (!s.empty() && s[0] == '@') {
            std::vector<unsigned char> bytes;
            if (!tolvnet_tool::ReadWholeFile(s.c_str() + 1, &bytes))
                return UsageError("get", "-w %s: %s", v, strerror(errno));
            o->write_format.assign(bytes.begin(), bytes.end());
        } else {
            o->write_format = s;
        }
        break;
    case kVerbose: o->verbose = true; break;
    case kCompressed: o->compressed = true; break;
    case kGzip: o->gzip = true; break;
    case kChunked: o->chunked = true; break;
    case kForm:
    case kFormPart: {
        size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0)
            return UsageError("get", "%s takes NAME=%s", id == kForm ? "--form" : "-F",
                              id == kForm ? "VALUE" : "VALUE or NAME=@FILE");
        if (id == kForm) {
            o->form.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        } else {
            bool file = s.size() > eq + 1 && s[eq + 1] == '@';
            o->parts.push_back({s.substr(0, eq), s.substr(eq + (file ? 2 : 1)), file});
        }
        break;
    }
    case kProxy: {
        if (s.compare(0, 7, "http://") == 0)
            s = s.substr(7);
        if (!s.empty() && s.back() == '/')
            s.pop_back();
        size_t colon = s.rfind(':');
        unsigned long port = colon == std::string::npos ? 0 : strtoul(s.c_str() + colon + 1, nullptr, 10);
        if (colon == std::string::npos || colon == 0 || port == 0 || port > 65535)
            return UsageError("get", "--proxy takes [http://]HOST:PORT");
        o->proxy_host = s.substr(0, colon);
        o->proxy_port = (unsigned)port;
        break;
    }
    case kCacert: o->cacert = s; break;
    case kInsecure: o->insecure = true; break;
    case kMaxTime:
        if (!parse_seconds(v, &o->max_time))
            return UsageError("get", "--max-time takes a number of seconds above 0");
        break;
    case kConnectTimeout:
        if (!parse_seconds(v, &o->connect_timeout))
            return UsageError("get", "--connect-timeout takes a number of seconds above 0");
        break;
    case kIdleTimeout: {
        char *end = nullptr;
        unsigned long t = strtoul(v, &end, 10);
        if (!end || *end || end == v || t == 0 || t > 86400)
            return UsageError("get", "--idle-timeout takes 1 to 86400 seconds");
        o->idle_timeout = (unsigned)t;
        break;
    }
    case kCookie:
        if (tolvnet_tool::IsCookieText(s) && has_control(s))
            return UsageError("get", "-b holds a line break or another control character");
        o->cookie_in = s;
        break;
    case kCookieJar: o->cookie_jar = s; break;
    case kProgressBar: o->progress_bar = true; break;
    }
    return true;
}

bool method_of(const std::string &name, dovovi::ehttpmethod *m) {
    static const struct {
        const char *name;
        dovovi::ehttpmethod m;
    } methods[] = {{"GET", dovovi::GET},      {"POST", dovovi::POST},         {"PUT", dovovi::PUT},
                   {"HEAD", dovovi::HEAD},    {"PROPFIND", dovovi::PROPFIND}, {"PATCH", dovovi::PATCH},
                   {"DELETE", dovovi::DELETE}};
    for (const auto &e : methods)
        if (strcasecmp(name.c_str(), e.name) == 0) {
            *m = e.m;
            return true;
        }
    return false;
}

const Header *find_header(const Options &o, const char *name) {
    const Header *found = nullptr;
    for (const Header &h : o.headers)
        if (strcasecmp(h.name.c_str(), name) == 0)
            found = &h;
    return found;
}

// ---------------------------------------------------------------------------
// The transfer

struct Transfer;

// The content (and with -i the headers) as they come.
class OutputStream : public dovovi::IOutputStream {
  public:
    Transfer *t = nullptr;
    void Start(bool) override;
    void Line(char *text) override;
    void Binary(unsigned char *data, unsigned long n) override;
    void End() override {}
};

struct Transfer {
    Options *o = nullptr;
    FILE *out = stdout;
    bool write_error = false;
    bool suppress = false;  // -f and a status of 400 or above
    unsigned long long size_download = 0;
    bool progress = false;
    long long last_progress_ms = 0;
    unsigned long long total = 0;
    long long start_ms = 0;
    OutputStream stream;
    dovovi::http_exchange *x = nullptr;
    int outcome = -1;
    // Cookies: the jar (kept with -b FILE or -c, as curl's cookie engine)
    // and the pairs of -b NAME=VALUE.
    bool cookie_engine = false;
    tolvnet_tool::CookieJar jar;
    std::vector<std::string> cookie_pairs;
    tolvnet_tool::SplitUrl hop;  // the URL of the exchange under way

    void write(const void *data, size_t n) {
        if (n && fwrite(data, 1, n, out) != n)
            write_error = true;
    }
    void show_progress(bool last) {
        if (!progress)
            return;
        long long now = monotonic_ms();
        if (!last && now - last_progress_ms < 200)
            return;
        last_progress_ms = now;
        // The length of the content being received; kept past its end,
        // when the receiver has readied itself for the next response.
        if (x && x->receiver().content_length)
            total = x->receiver().content_length;
        double secs = (now - start_ms) / 1000.0;
        double rate = secs > 0 ? size_download / secs : 0;
        if (o->progress_bar && total) {
            int width = 60, filled = (int)(width * (double)size_download / (double)total);
            if (filled > width)
                filled = width;
            fprintf(stderr, "\r%.*s%*s %5.1f%%", filled, "############################################################",
                    width - filled, "", 100.0 * (double)size_download / (double)total);
        } else if (total) {
            fprintf(stderr, "\r%3d%%  %llu of %llu bytes  %.0f bytes/s   ", (int)(100.0 * size_download / total),
                    size_download, total, rate);
        } else {
            fprintf(stderr, "\r%llu bytes  %.0f bytes/s   ", size_download, rate);
        }
        if (last)
            fputc('\n', stderr);
    }
};

void OutputStream::Start(bool) {
    unsigned status = t->x->receiver().GetHttpStatusCode();
    t->total = t->x->receiver().content_length;
    t->size_download = 0;
    t->suppress = t->o->fail && status >= 400;
}

void OutputStream::Line(char *text) {
    if (t->suppress)
        return;
    size_t n = strlen(text);
    t->write(text, n);
    t->write("\n", 1);
    t->size_download += n + 1;
    t->show_progress(false);
}

void OutputStream::Binary(unsigned char *data, unsigned long n) {
    if (t->suppress)
        return;
    t->write(data, n);
    t->size_download += n;
    t->show_progress(false);
}

void on_header_line(const char *line, void *context) {
    Transfer *t = static_cast<Transfer *>(context);
    static const char kSetCookie[] = "Set-Cookie:";
    if (t->cookie_engine && strncasecmp(line, kSetCookie, sizeof kSetCookie - 1) == 0)
        t->jar.Receive(line + sizeof kSetCookie - 1, t->hop, (long long)time(nullptr));
    if (!t->o->include)
        return;
    t->write(line, strlen(line));
    t->write("\r\n", 2);
}

// The pieces of the request body that go out again on every new connection.
struct Body {
    const Options *o;
    std::string data;  // the joined -d pieces
    bool with_body;
    std::vector<std::vector<unsigned char>> files;  // of -F NAME=@FILE, in order
    const char *content_type = nullptr;             // -H Content-Type, or NULL
    bool remove_content_type = false;
};

int compose(dovovi::http_client *c, void *arg) {
    Body *b = static_cast<Body *>(arg);
    const Options &o = *b->o;
    if (o.chunked)
        c->SetChunkedEncoding(nullptr, nullptr);
    if (!b->with_body)
        return 0;
    if (!o.parts.empty()) {
        if (c->SetMultipartFormdataMode(nullptr) != 0)
            return -1;
        size_t file_index = 0;
        for (const Options::Part &p : o.parts) {
            if (!p.file) {
                if (c->StartMultipartFormdataPart(p.name.c_str(), nullptr, nullptr) < 0)
                    return -1;
                if (!p.value.empty() && c->post_data(p.value.data(), p.value.size()) < 0)
                    return -1;
                continue;
            }
            const std::vector<unsigned char> &bytes = b->files[file_index++];
            std::string path_copy = p.value;
            if (c->StartMultipartFormdataPart(p.name.c_str(), "application/octet-stream", basename(&path_copy[0])) < 0)
                return -1;
            if (!bytes.empty() && c->post_data(reinterpret_cast<const char *>(bytes.data()), bytes.size()) < 0)
                return -1;
        }
        for (const auto &f : o.form) {
            if (c->StartMultipartFormdataPart(f.first.c_str(), nullptr, nullptr) < 0)
                return -1;
            if (!f.second.empty() && c->post_data(f.second.data(), f.second.size()) < 0)
                return -1;
        }
        return 0;
    }
    if (!o.form.empty()) {
        c->request_set_content_type(b->content_type ? b->content_type : "application/x-www-form-urlencoded");
        c->request_set_utf8_content_type(false);
        for (const auto &f : o.form)
            if (c->add_post_data_arg(f.first.c_str(), f.second.c_str()) != 0)
                return -1;
        return 0;
    }
    if (b->remove_content_type) {
        c->request_set_content_type(nullptr);
    } else if (b->content_type) {
        c->request_set_content_type(b->content_type);
        c->request_set_utf8_content_type(false);
    }
    if (!b->data.empty() && c->post_data(b->data.data(), b->data.size()) < 0)
        return -1;
    return 0;
}

void on_done(dovovi::http_exchange *, int outcome, void *arg) { static_cast<Transfer *>(arg)->outcome = outcome; }

void error(const Options &o, const char *format, ...) __attribute__((format(printf, 2, 3)));
void error(const Options &o, const char *format, ...) {
    if (o.silent && !o.show_error)
        return;
    fprintf(stderr, "tolvnet get: ");
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// The exit code of an outcome other than OK.
int exit_of(const Options &o, dovovi::http_exchange &x, int outcome) {
    int reason = x.GetCloseReason();
    bool proxied = !o.proxy_host.empty();
    switch (outcome) {
    case dovovi::HTTP_EXCHANGE_INCOMPLETE: return kExitPartial;
    case dovovi::HTTP_EXCHANGE_AUTH_FAILED: return kExitLoginDenied;
    case dovovi::HTTP_EXCHANGE_RESOLVE_FAILED: return proxied ? kExitProxyNotResolved : kExitHostNotResolved;
    case dovovi::HTTP_EXCHANGE_CONNECT_FAILED:
        // A proxy that answered the tunnel request with a refusal.
        if (proxied && x.GetConnectionError() == dovovi::HTTP_CONN_ERR_CONNECT && reason != CSOCK_REASON_REFUSED)
            return kExitReceiveError;
        return kExitConnectFailed;
    case dovovi::HTTP_EXCHANGE_TLS_FAILED:
        return reason == CSOCK_REASON_TLS_UNTRUSTED || reason == CSOCK_REASON_TLS_NAME_MISMATCH ? kExitCertificate
                                                                                                : kExitTlsHandshake;
    case dovovi::HTTP_EXCHANGE_TIMEOUT: return kExitTimeout;
    case dovovi::HTTP_EXCHANGE_EMPTY_REPLY: return kExitEmptyReply;
    case dovovi::HTTP_EXCHANGE_RECEIVE_FAILED: return kExitReceiveError;
    case dovovi::HTTP_EXCHANGE_BAD_RESPONSE: return kExitWeirdReply;
    case dovovi::HTTP_EXCHANGE_REQUEST_FAILED: return kExitSendError;
    case dovovi::HTTP_EXCHANGE_BAD_HEADER:
        return x.GetRequestError() == dovovi::HTTP_REQ_ERR_TARGET ? kExitMalformedUrl : kExitUsage;
    default: return kExitSendError;
    }
}

// The library's text of a close reason that tells more than the outcome;
// NULL for the client's own orderly reasons.
const char *close_reason_text(int reason) {
    return reason >= dovovi::HTTP_CLOSE_INPUT_TIMEOUT ? dovovi::http_close_reason_strerror(reason) : nullptr;
}

struct WriteOutValues {
    unsigned status = 0;
    std::string content_type, redirect_url, url_effective;
    unsigned redirects = 0;
    unsigned long long size_download = 0;
    double time_total = 0, time_connect = 0;
    int exitcode = 0;
};

void write_out(const std::string &format, const WriteOutValues &v) {
    std::string out;
    for (size_t i = 0; i < format.size(); i++) {
        char c = format[i];
        if (c == '\\' && i + 1 < format.size()) {
            char e = format[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            continue;
        }
        if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i++;
            continue;
        }
        if (c == '%' && i + 1 < format.size() && format[i + 1] == '{') {
            size_t close = format.find('}', i);
            if (close != std::string::npos) {
                std::string name = format.substr(i + 2, close - i - 2);
                char buf[64];
                if (name == "http_code" || name == "response_code") {
                    snprintf(buf, sizeof buf, "%03u", v.status);
                    out += buf;
                } else if (name == "content_type") {
                    out += v.content_type;
                } else if (name == "redirect_url") {
                    out += v.redirect_url;
                } else if (name == "num_redirects") {
                    out += std::to_string(v.redirects);
                } else if (name == "size_download") {
                    out += std::to_string(v.size_download);
                } else if (name == "time_total" || name == "time_connect") {
                    snprintf(buf, sizeof buf, "%.6f", name == "time_total" ? v.time_total : v.time_connect);
                    out += buf;
                } else if (name == "url_effective") {
                    out += v.url_effective;
                } else if (name == "exitcode") {
                    out += std::to_string(v.exitcode);
                } else {
                    fprintf(stderr, "tolvnet get: unknown --write-out variable: '%s'\n", name.c_str());
                }
                i = close;
                continue;
            }
        }
        out += c;
    }
    fwrite(out.data(), 1, out.size(), stdout);
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request as the arguments give it.
struct Plan {
    tolvnet_tool::SplitUrl url;
    dovovi::ehttpmethod method = dovovi::GET;
    bool has_body = false;
    std::string output_name;  // "" for standard output
};

// The URL, the method, the body's files and the output file from the
// arguments: -1 to go on, or the exit code.
int plan_request(Options &o, const std::string &url_text, Plan *plan, Body *body) {
    // user:password@ is taken out of the URL (percent-decoded).
    int url_status = tolvnet_tool::SplitUrlText(url_text, &plan->url);
    if (url_status == tolvnet_tool::kUrlUnsupportedScheme) {
        error(o, "unsupported protocol: %s", url_text.c_str());
        return kExitUnsupportedProtocol;
    }
    if (url_status != tolvnet_tool::kUrlOk) {
        error(o, "malformed URL: %s", url_text.c_str());
        return kExitMalformedUrl;
    }
    if (plan->url.has_userinfo && !o.has_user) {
        o.user = plan->url.user;
        o.password = plan->url.password;
        o.has_user = true;
    }
    if (plan->url.https && !o.proxy_host.empty()) {
        error(o, "https is not sent through a proxy tunnel");
        return kExitUnsupportedProtocol;
    }

    plan->has_body = o.has_data || !o.form.empty() || !o.parts.empty();
    plan->method = o.head ? dovovi::HEAD : plan->has_body ? dovovi::POST : dovovi::GET;
    if (!o.method.empty() && !method_of(o.method, &plan->method)) {
        tolvnet_tool::UsageError("get", "unknown method %s", o.method.c_str());
        return kExitUsage;
    }
    if (o.head)
        o.include = true;

    body->o = &o;
    for (size_t i = 0; i < o.data.size(); i++)
        body->data += (i ? "&" : "") + o.data[i];
    for (const Options::Part &p : o.parts) {
        if (!p.file)
            continue;
        std::vector<unsigned char> bytes;
        if (!tolvnet_tool::ReadWholeFile(p.value.c_str(), &bytes)) {
            error(o, "%s: %s", p.value.c_str(), strerror(errno));
            return kExitReadError;
        }
        body->files.push_back(bytes);
    }
    if (const Header *h = find_header(o, "Content-Type")) {
        body->content_type = h->remove ? nullptr : h->value.c_str();
        body->remove_content_type = h->remove;
    }
    body->with_body = plan->has_body;

    plan->output_name = o.output;
    if (o.remote_name && plan->output_name.empty()) {
        plan->output_name = tolvnet_tool::RemoteName(plan->url.path);
        if (plan->output_name.empty()) {
            error(o, "the URL names no file for -O");
            return kExitWriteError;
        }
    }
    return -1;
}

// The exchange's user agent, trace, cookies, TLS record and limits from the
// options: -1 to go on, or the exit code.
int set_up_exchange(const Options &o, Transfer &t, zelssl_params *params) {
    dovovi::http_exchange &x = *t.x;
    dovovi::http_receiver &rx = x.receiver();
    rx.binary_default = true;  // the bytes as they came, line ends included
    rx.on_header_line = on_header_line;
    rx.header_line_context = &t;
    // -v: the wire trace on standard error, secrets masked.
    if (o.verbose && csock_loop_set_trace(2, 0) == 0)
        x.client.SetDataDebugHandle(debug_gethandle("http_client"));

    // Headers: ours are replaced or removed by -H of the same name.
    const Header *agent = find_header(o, "User-Agent");
    if (agent && !agent->remove)
        x.client.user_agent = DOVOVI_SLAB_STRDUP(agent->value.c_str());
    else if (!agent)
        x.client.user_agent = DOVOVI_SLAB_STRDUP(o.agent.c_str());
    // Cookies from a file (which keeps the cookies of the servers too, as
    // -c does) or a string.
    if (!o.cookie_in.empty() && tolvnet_tool::IsCookieText(o.cookie_in)) {
        t.cookie_pairs = tolvnet_tool::SplitCookieText(o.cookie_in);
    } else if (!o.cookie_in.empty()) {
        if (!t.jar.ReadFile(o.cookie_in, (long long)time(nullptr))) {
            error(o, "%s: %s", o.cookie_in.c_str(), strerror(errno));
            return kExitReadError;
        }
        t.cookie_engine = true;
    }
    if (!o.cookie_jar.empty())
        t.cookie_engine = true;

    params->verify = o.insecure ? CSOCK_SSL_VERIFY_NONE : 3;
    if (!o.cacert.empty())
        params->ca_file = const_cast<char *>(o.cacert.c_str());
    // The handshake is bounded by the connection limit, or else by the idle
    // limit.
    params->handshake_timeout_ms =
        o.connect_timeout > 0 ? (uint32_t)(o.connect_timeout * 1000) : o.idle_timeout * 1000u;
    x.SetTls(params);
    x.SetInputTimeout(o.idle_timeout);
    x.SetRequestGzip(o.gzip);
    if (o.connect_timeout > 0)
        x.SetConnectTimeLimit((unsigned long)(o.connect_timeout * 1000));
    if (!o.proxy_host.empty())
        x.SetProxy(o.proxy_host.c_str(), (unsigned short)o.proxy_port);
    return -1;
}

// The extra header lines and the cookies of one request to hop.  The -H
// lines go out as given, all of them, in order ("NAME:" only removes a
// header of the tool's own), except that an Authorization or Cookie line
// goes only where the credentials go (trusted).  A -H Cookie line stands
// alone, as curl's does beside -b NAME=VALUE.
void headers_for(const Options &o, Transfer &t, bool trusted) {
    dovovi::http_client &c = t.x->client;
    stringlist_free(&c.extra_headers);
    for (const Header &h : o.headers) {
        const char *name = h.name.c_str();
        if (h.remove || strcasecmp(name, "Host") == 0 || strcasecmp(name, "User-Agent") == 0 ||
            strcasecmp(name, "Content-Type") == 0)
            continue;
        if (!trusted && (strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Cookie") == 0))
            continue;
        stringlist_append_string(&c.extra_headers, (h.name + ": " + h.value).c_str());
    }
    if (o.compressed && !find_header(o, "Accept-Encoding"))
        stringlist_append_string(&c.extra_headers, "Accept-Encoding: gzip");

    // The client's store holds the cookies of this request only (with the
    // path "/": the jar has chosen them for this request's path).
    c.FreeCookie();
    const Header *cookie = find_header(o, "Cookie");
    if (trusted && cookie && !cookie->remove)
        return;
    std::vector<std::string> pairs;
    if (trusted)
        pairs = t.cookie_pairs;
    if (t.cookie_engine)
        for (const std::string &pair : t.jar.For(t.hop, (long long)time(nullptr)))
            pairs.push_back(pair);
    for (const std::string &pair : pairs)
        c.SetCookie((pair + "; Path=/").c_str(), false);
}

// The credentials (-u or the URL's) go only where trusted: the first URL's
// scheme, host and port, or anywhere with --location-trusted.  An
// Authorization given with -H is sent instead of them, as curl does.
// Whether the client has credentials for this request.
bool credentials_for(const Options &o, bool trusted, dovovi::http_client &c) {
    const Header *custom = find_header(o, "Authorization");
    if (o.has_user && trusted && !(custom && !custom->remove)) {
        if (!c.username) {
            c.username = DOVOVI_SLAB_STRDUP(o.user.c_str());
            c.password = DOVOVI_SLAB_STRDUP(o.password.c_str());
        }
        c.request_set_basic_auth(o.basic);
        return true;
    }
    if (c.username) {
        slab_cbcontext_free(c.username, __FILE__, __LINE__);
        slab_cbcontext_free(c.password, __FILE__, __LINE__);
        c.username = c.password = nullptr;
        c.request_set_basic_auth(false);
    }
    return false;
}

// The requests from the first URL on, following redirections with -L:
// kExitOk while the last exchange's outcome (in *outcome) decides, or the
// exit code of a failure found here.  *current is the last URL.
int follow(const Options &o, Plan &plan, Body &body, Transfer &t, WriteOutValues *wv, std::string *current,
           int *outcome) {
    dovovi::http_exchange &x = *t.x;
    dovovi::http_receiver &rx = x.receiver();
    const Header *host_header = find_header(o, "Host");
    long long deadline = o.max_time > 0 ? t.start_ms + (long long)(o.max_time * 1000) : 0;
    *current = plan.url.without_userinfo;
    for (unsigned redirects = 0;; redirects++) {
        wv->redirects = redirects;
        tolvnet_tool::SplitUrl hop;
        if (tolvnet_tool::SplitUrlText(*current, &hop) != tolvnet_tool::kUrlOk || x.SetTarget(current->c_str()) != 0) {
            error(o, "malformed URL: %s", current->c_str());
            return kExitMalformedUrl;
        }
        bool trusted = o.location_trusted || tolvnet_tool::SameOrigin(hop, plan.url);
        bool credentials = credentials_for(o, trusted, x.client);
        t.hop = hop;
        headers_for(o, t, trusted);
        if (deadline) {
            long long left = deadline - monotonic_ms();
            x.SetTimeLimit(left > 1 ? (unsigned long)left : 1);
        }
        dovovi::http_exchange_request req;
        req.method = plan.method;
        req.host = host_header && redirects == 0 ? host_header->value.c_str() : nullptr;
        req.chunked = o.chunked && body.with_body;
        req.compose = compose;
        req.compose_arg = &body;
        t.outcome = -1;
        if (x.Start(req, on_done, &t) != 0)
            return kExitSendError;
        while (t.outcome < 0)
            csock_loop_run_once(200);
        *outcome = t.outcome;
        if (redirects == 0 || x.GetConnectMs())
            wv->time_connect = x.GetConnectMs() / 1000.0;
        wv->status = x.GetStatus();
        wv->content_type = rx.GetContentType() ? rx.GetContentType() : "";
        wv->url_effective = *current;
        wv->redirect_url.clear();
        if (*outcome == dovovi::HTTP_EXCHANGE_AUTH_FAILED && !credentials) {
            // A 401 without credentials to answer it is the server's answer.
            *outcome = dovovi::HTTP_EXCHANGE_OK;
            wv->status = 401;
        }
        const char *location = rx.GetLocationHeader();
        if (*outcome != dovovi::HTTP_EXCHANGE_OK || !is_redirect(wv->status) || !location)
            return kExitOk;
        std::string next;
        int rs = tolvnet_tool::ResolveLocation(*current, location, &next);
        wv->redirect_url = rs == tolvnet_tool::kUrlOk ? next : "";
        if (!o.location)
            return kExitOk;
        if (rs == tolvnet_tool::kUrlUnsupportedScheme) {
            error(o, "unsupported protocol in the redirection to %s", location);
            return kExitUnsupportedProtocol;
        }
        if (rs != tolvnet_tool::kUrlOk) {
            error(o, "malformed redirection URL: %s", location);
            return kExitMalformedUrl;
        }
        if (o.max_redirs >= 0 && (long)redirects >= o.max_redirs) {
            error(o, "maximum (%ld) redirects followed", o.max_redirs);
            return kExitTooManyRedirects;
        }
        // 303 turns every method but HEAD into GET; 301 and 302 turn POST
        // into GET; 307 and 308 repeat the method and the body.
        if ((wv->status == 303 && plan.method != dovovi::HEAD) ||
            ((wv->status == 301 || wv->status == 302) && plan.method == dovovi::POST)) {
            plan.method = dovovi::GET;
            body.with_body = false;
        }
        *current = next;
    }
}

// The exit code of the last exchange's outcome, with its message.
int report(const Options &o, const Transfer &t, int outcome, unsigned status) {
    dovovi::http_exchange &x = *t.x;
    if (outcome != dovovi::HTTP_EXCHANGE_OK) {
        const char *why = close_reason_text(x.GetCloseReason());
        if (outcome == dovovi::HTTP_EXCHANGE_BAD_RESPONSE)
            error(o, "%s: %s (%u)", dovovi::http_exchange_strerror(outcome),
                  dovovi::http_receiver_strerror(x.GetFailureCode()), x.GetFailureCode());
        else if (why && outcome != dovovi::HTTP_EXCHANGE_INCOMPLETE)
            error(o, "%s: %s", dovovi::http_exchange_strerror(outcome), why);
        else if (outcome == dovovi::HTTP_EXCHANGE_INCOMPLETE && x.receiver().gzip_failed)
            error(o, "incomplete content (status %u, gzip decoding failed)", x.GetStatus());
        else
            error(o, "%s", dovovi::http_exchange_strerror(outcome));
        return exit_of(o, x, outcome);
    }
    if (t.write_error) {
        error(o, "writing the content failed");
        return kExitWriteError;
    }
    if (o.fail && status >= 400) {
        error(o, "the requested URL returned error: %u", status);
        return kExitHttpError;
    }
    return kExitOk;
}

// -c: the cookies kept at the end.
bool save_cookies(const Options &o, const Transfer &t) {
    if (t.jar.WriteFile(o.cookie_jar, (long long)time(nullptr)))
        return true;
    error(o, "%s: %s", o.cookie_jar.c_str(), strerror(errno));
    return false;
}

int run_get(int argc, char **argv) {
    Options o;
    std::vector<std::string> operands;
    int r = tolvnet_tool::ReadArguments(
        "get", argc, argv, kOptions, [&](int id, const char *v) { return on_option(&o, id, v); }, &operands, help);
    if (g_read_error)
        return g_read_error;
    if (r >= 0)
        return r;
    if (operands.size() != 1) {
        tolvnet_tool::UsageError("get", operands.empty() ? "no URL given" : "one URL only");
        return kExitUsage;
    }
    Plan plan;
    Body body;
    if ((r = plan_request(o, operands[0], &plan, &body)) >= 0)
        return r;
    FILE *out = stdout;
    if (!plan.output_name.empty() && !(out = fopen(plan.output_name.c_str(), "wb"))) {
        error(o, "%s: %s", plan.output_name.c_str(), strerror(errno));
        return kExitWriteError;
    }

    csock_loop_init();
    int status = kExitOk;
    WriteOutValues wv;
    {
        Transfer t;
        t.o = &o;
        t.out = out;
        t.stream.t = &t;
        t.start_ms = monotonic_ms();
        t.progress = out != stdout && !o.silent && isatty(2);
        dovovi::http_exchange x(&t.stream);
        t.x = &x;
        zelssl_params params = {};
        std::string current = plan.url.without_userinfo;
        if ((r = set_up_exchange(o, t, &params)) >= 0) {
            status = r;
        } else {
            int outcome = -1;
            status = follow(o, plan, body, t, &wv, &current, &outcome);
            wv.size_download = t.size_download;
            t.show_progress(true);
            if (status == kExitOk)
                status = report(o, t, outcome, wv.status);
        }
        if (!o.cookie_jar.empty() && !save_cookies(o, t) && status == kExitOk)
            status = kExitWriteError;
        x.client.abort_any_connection();
        csock_loop_run_once(0);
        wv.time_total = (monotonic_ms() - t.start_ms) / 1000.0;
    }
    if (out != stdout && fclose(out) != 0 && status == kExitOk) {
        error(o, "%s: %s", plan.output_name.c_str(), strerror(errno));
        status = kExitWriteError;
    }
    if (out == stdout && fflush(stdout) != 0 && status == kExitOk)
        status = kExitWriteError;
    if (o.write_out) {
        wv.exitcode = status;
        write_out(o.write_format, wv);
        fflush(stdout);
    }
    return status;
}

}  // namespace

TOLVNET_COMMAND(get, "get", kUsage, "HTTP requests with curl's options and exit codes", run_get);
