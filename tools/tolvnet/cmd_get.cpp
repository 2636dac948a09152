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

#include <algorithm>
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
    kExitBadClientCertificate = 58,
    kExitEmptyReply = 52,
    kExitSendError = 55,
    kExitReceiveError = 56,
    kExitCertificate = 60,
    kExitBadContentEncoding = 61,
    kExitLoginDenied = 67,
    kExitCacertFile = 77,
};

const char kUsage[] = "[OPTIONS] URL...";

void help() {
    printf("usage: tolvnet get %s\n\n", kUsage);
    printf("Sends a request to each URL in turn (http:// or https://, user:password@\n"
           "allowed) and writes the content of each response, after removing the chunked,\n"
           "gzip and deflate codings, to standard output or FILE.  Options take curl's\n"
           "names and meanings and apply to every URL:\n\n"
           "  -X, --request METHOD    GET, POST, PUT, HEAD, PROPFIND, PATCH or DELETE\n"
           "                          (default GET, POST when a body is given, PUT with -T);\n"
           "                          kept for the requests of -L redirections\n"
           "  -d, --data DATA|@FILE   the request body, application/x-www-form-urlencoded\n"
           "                          (several are joined with '&'; CR and LF of a file are\n"
           "                          left out)\n"
           "      --data-binary DATA|@FILE  the same, the bytes as they are\n"
           "      --data-raw DATA     the same as -d, '@' not special\n"
           "      --data-urlencode [NAME]=VALUE|[NAME]@FILE  a percent-encoded -d piece\n"
           "  -G, --get               send the -d data as the URL's query, with GET\n"
           "  -T, --upload-file FILE  PUT the file (to URL/FILE when URL ends with '/')\n"
           "  -H, --header 'NAME: VALUE'  a header line; one of the same name replaces the\n"
           "                          tool's own (Host, User-Agent, Content-Type,\n"
           "                          Accept-Encoding); 'NAME:' removes that one\n"
           "  -A, --user-agent AGENT  the User-Agent value\n"
           "  -e, --referer URL       the Referer value\n"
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
           "  -o, --output FILE       write the content to FILE, made when the first byte of\n"
           "                          content arrives (each -o or -O goes with the next URL)\n"
           "  -O, --remote-name       write it to the file named by the URL's last segment\n"
           "  -s, --silent            no progress meter and no error messages\n"
           "  -S, --show-error        error messages even with -s\n"
           "  -f, --fail              exit 22 for a status of 400 or above, without content\n"
           "  -w, --write-out FORMAT  after each transfer, print FORMAT to standard output:\n"
           "                          %%{http_code} %%{content_type} %%{redirect_url}\n"
           "                          %%{num_redirects} %%{size_download} %%{time_total}\n"
           "                          %%{time_connect} %%{url_effective} %%{exitcode}, \\n \\t;\n"
           "                          @FILE reads FORMAT from FILE\n"
           "  -v, --verbose           the exchange on the wire, on standard error; the values\n"
           "                          of Authorization, Cookie and Set-Cookie are masked\n"
           "      --compressed        ask for a deflate or gzip response (it is decoded)\n"
           "  -F, --form NAME=VALUE|NAME=@FILE  a part of a multipart/form-data body\n"
           "  -x, --proxy [http://]HOST:PORT  through an HTTP proxy tunnel (plain http only)\n"
           "      --resolve HOST:PORT:ADDRESS  connect to ADDRESS for HOST (the Host value\n"
           "                          and the certificate check stay HOST's)\n"
           "      --cacert FILE       trusted certificates (PEM) instead of the system's\n"
           "  -E, --cert FILE[:PASSWORD]  a client certificate (PEM), with its key unless\n"
           "                          --key gives it\n"
           "      --key FILE          the client certificate's private key (PEM)\n"
           "      --pass PASSWORD     the passphrase of an encrypted key\n"
           "  -k, --insecure          do not verify the server's certificate\n"
           "      --retry N           try a transfer again up to N times after a timeout, a\n"
           "                          name not resolved, or status 408, 429, 500, 502, 503\n"
           "                          or 504 (waiting 1 s, then twice as long each time)\n"
           "      --retry-delay SECONDS  wait that long between tries instead\n"
           "      --retry-connrefused  also try again after a refused connection\n"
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
           "Options of the tool's own (curl has no such option):\n"
           "      --gzip              compress the request body with gzip\n"
           "      --chunked           send the request body with the chunked coding\n"
           "      --idle-timeout SECONDS  as above\n\n"
           "A progress meter goes to standard error when the content goes to a file and\n"
           "standard error is a terminal.\n\n"
           "A URL or a redirection holding a control character or a space, and a header\n"
           "value (-H, -A, -b, the user name of -u) holding a control character other\n"
           "than tab, are refused.\n\n"
           "Exit status (curl's numbers; with several URLs, the last one's): 0 done (any\n"
           "status without -f); 1 unsupported protocol (also a reply that is not HTTP);\n"
           "2 usage error; 3 malformed URL; 5 proxy host not resolved; 6 host not resolved;\n"
           "7 connection failed or refused; 8 response not readable; 18 partial content;\n"
           "22 status 400 or above with -f; 23 write error; 26 a -d @FILE, -T or -F file\n"
           "could not be read; 28 timeout; 35 TLS handshake failed; 47 too many\n"
           "redirections; 52 empty reply; 55 the request could not be sent; 56 receive\n"
           "failure (also a proxy that refused the tunnel, or a TLS alert from the server);\n"
           "58 the client certificate or key could not be used; 60 certificate not trusted\n"
           "or not for this host; 61 the content's coding (gzip, deflate) is broken; 67 the\n"
           "server refused the credentials; 77 the --cacert file could not be read.\n");
}

// Accepts fractions such as 1.5 and refuses empty text, trailing characters as in "10s", zero,
// negative numbers and more than 30 days. That upper limit is 2,592,000 seconds or 2,592,000,000
// ms, which still fits the uint32_t that set_up_exchange converts to. On failure *out is
// unchanged.
bool parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || !end || end == text || *end || v <= 0 || v > 86400 * 30)
        return false;
    *out = v;
    return true;
}

long long monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

long long monotonic_ms() { return monotonic_us() / 1000; }

// One -H argument as on_option splits it. The value is empty exactly when remove is true.
struct Header {
    std::string name;   // as given
    std::string value;  // after the colon and its blanks
    bool remove;        // "NAME:" alone
};

// Where the content of one URL goes: -o FILE, or -O (the URL's last segment).
struct OutputTarget {
    std::string file;
    bool remote = false;
};

struct Options {
    std::string method;
    std::vector<std::string> data;  // -d, --data-binary, --data-raw and --data-urlencode pieces
    bool has_data = false;
    bool get = false;    // -G
    std::string upload;  // -T FILE
    std::vector<Header> headers;
    std::string agent = "tolvnet/1.0";
    bool agent_set = false;
    std::string referer;
    std::string user, password;
    bool has_user = false;
    bool basic = false, gzip = false, chunked = false, insecure = false;
    bool include = false, head = false, location = false, location_trusted = false;
    long max_redirs = 50;
    std::vector<OutputTarget> outputs;  // -o and -O in order, one per URL
    bool silent = false, show_error = false, fail = false;
    bool write_out = false;
    std::string write_format;
    bool verbose = false, compressed = false, progress_bar = false;
    struct Part {
        std::string name, value;
        // When true, value is the path without its '@', and the content is held in Body::files.
        bool file;
    };
    std::vector<Part> parts;  // -F, --form
    std::string proxy_host, cacert, cookie_in, cookie_jar;
    std::string cert, key, key_password;  // --cert FILE[:PASSWORD], --key, --pass
    struct Resolve {
        std::string host;
        unsigned port;
        std::string address;
    };
    std::vector<Resolve> resolve;  // --resolve HOST:PORT:ADDRESS
    unsigned proxy_port = 0;
    double max_time = 0, connect_timeout = 0;
    unsigned idle_timeout = 30;
    long retries = 0;        // --retry
    double retry_delay = 0;  // --retry-delay; 0: 1 s, doubled each time
    bool retry_connrefused = false;
};

enum OptionId {
    kRequest,
    kData,
    kDataBinary,
    kDataRaw,
    kDataUrlencode,
    kGet,
    kUpload,
    kReferer,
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
    kResolve,
    kCert,
    kKey,
    kPass,
    kRetry,
    kRetryDelay,
    kRetryConnrefused,
};

const std::vector<tolvnet_tool::Option> kOptions = {
    {"request", 'X', true, kRequest},
    {"data", 'd', true, kData},
    {"data-binary", 0, true, kDataBinary},
    {"data-raw", 0, true, kDataRaw},
    {"data-urlencode", 0, true, kDataUrlencode},
    {"get", 'G', false, kGet},
    {"upload-file", 'T', true, kUpload},
    {"referer", 'e', true, kReferer},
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
    {"form", 'F', true, kFormPart},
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
    {"resolve", 0, true, kResolve},
    {"cert", 'E', true, kCert},
    {"key", 0, true, kKey},
    {"pass", 0, true, kPass},
    {"retry", 0, true, kRetry},
    {"retry-delay", 0, true, kRetryDelay},
    {"retry-connrefused", 0, false, kRetryConnrefused},
};

// Exit 26 for a -d @FILE that cannot be read is decided while reading the
// arguments; this carries it out.
int g_read_error = 0;

// The bytes of FILE ("-": standard input) for -d @FILE and the like.
bool read_data_file(const char *path, std::string *out) {
    std::vector<unsigned char> bytes;
    if (!tolvnet_tool::ReadWholeFile(path, &bytes)) {
        fprintf(stderr, "tolvnet get: cannot read %s: %s\n", path, strerror(errno));
        g_read_error = kExitReadError;
        return false;
    }
    out->assign(bytes.begin(), bytes.end());
    return true;
}

// A -d or --data-binary value: the text, or with '@' a file's bytes; -d
// leaves out the file's CR and LF bytes, as curl does.
bool read_data(const char *value, bool binary, std::string *out) {
    if (value[0] != '@') {
        *out = value;
        return true;
    }
    if (!read_data_file(value + 1, out))
        return false;
    if (!binary) {
        std::string kept;
        for (char c : *out)
            if (c != '\r' && c != '\n')
                kept += c;
        out->swap(kept);
    }
    return true;
}

// Percent-encoding of everything but letters, digits and "-._~", a space
// as '+', as curl's --data-urlencode does.
std::string url_encode(const std::string &in) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += (char)c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A --data-urlencode value: "content", "=content", "name=content",
// "@file" or "name@file"; the name is sent as it is.
bool read_urlencoded(const std::string &value, std::string *out) {
    size_t eq = value.find('='), at = value.find('@');
    if (eq != std::string::npos && (at == std::string::npos || eq < at)) {
        std::string name = value.substr(0, eq);
        *out = (name.empty() ? "" : name + "=") + url_encode(value.substr(eq + 1));
        return true;
    }
    if (at != std::string::npos) {
        std::string content;
        if (!read_data_file(value.c_str() + at + 1, &content))
            return false;
        std::string name = value.substr(0, at);
        *out = (name.empty() ? "" : name + "=") + url_encode(content);
        return true;
    }
    *out = url_encode(value);
    return true;
}

bool parse_count(const char *text, long *out) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno || !end || *end || end == text || n < 0 || n > 1000000)
        return false;
    *out = n;
    return true;
}

// A control character other than tab: it would end a header line early or
// add one.
bool has_control(const std::string &s) { return http_has_control_character(s.c_str(), true); }

// -x [http://]HOST:PORT into the proxy's host and port; false when it is
// not of that form.
bool read_proxy(std::string s, Options *o) {
    if (s.compare(0, 7, "http://") == 0)
        s = s.substr(7);
    if (!s.empty() && s.back() == '/')
        s.pop_back();
    size_t colon = s.rfind(':');
    unsigned long port = colon == std::string::npos ? 0 : strtoul(s.c_str() + colon + 1, nullptr, 10);
    if (colon == std::string::npos || colon == 0 || port == 0 || port > 65535)
        return false;
    o->proxy_host = s.substr(0, colon);
    o->proxy_port = (unsigned)port;
    return true;
}

// --resolve HOST:PORT:ADDRESS, the address an IPv4 or IPv6 literal
// (brackets allowed); false when it is not of that form.
bool read_resolve(const std::string &s, Options::Resolve *r) {
    size_t first = s.find(':'), second = first == std::string::npos ? first : s.find(':', first + 1);
    char *end = nullptr;
    unsigned long port = second == std::string::npos ? 0 : strtoul(s.c_str() + first + 1, &end, 10);
    std::string address = second == std::string::npos ? "" : s.substr(second + 1);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (first == 0 || second == std::string::npos || end != s.c_str() + second || port == 0 || port > 65535 ||
        address.empty() || address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
        return false;
    *r = {s.substr(0, first), (unsigned)port, address};
    return true;
}

bool on_option(Options *o, int id, const char *v) {
    using tolvnet_tool::UsageError;
    std::string s = v ? v : "";
    switch (id) {
    case kRequest: o->method = s; break;
    case kData:
    case kDataBinary:
    case kDataRaw:
    case kDataUrlencode: {
        std::string piece = s;
        if (id == kDataUrlencode ? !read_urlencoded(s, &piece)
            : id != kDataRaw     ? !read_data(v, id == kDataBinary, &piece)
                                 : false)
            return false;
        o->data.push_back(piece);
        o->has_data = true;
        break;
    }
    case kGet: o->get = true; break;
    case kUpload: o->upload = s; break;
    case kReferer: o->referer = s; break;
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
    case kOutput: o->outputs.push_back({s, false}); break;
    case kRemoteName: o->outputs.push_back({"", true}); break;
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
    case kFormPart: {
        size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0)
            return UsageError("get", "-F (--form) takes NAME=VALUE or NAME=@FILE");
        bool file = s.size() > eq + 1 && s[eq + 1] == '@';
        o->parts.push_back({s.substr(0, eq), s.substr(eq + (file ? 2 : 1)), file});
        break;
    }
    case kProxy:
        if (!read_proxy(s, o))
            return UsageError("get", "--proxy takes [http://]HOST:PORT");
        break;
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
    case kResolve: {
        Options::Resolve r;
        if (!read_resolve(s, &r))
            return UsageError("get", "--resolve takes HOST:PORT:ADDRESS (an IPv4 or IPv6 address): %s", v);
        o->resolve.push_back(r);
        break;
    }
    case kCert: {
        // FILE[:PASSWORD]; a ':' after a Windows-style drive letter is not
        // taken for the separator.
        size_t colon = s.find(':', s.size() > 1 && s[1] == ':' ? 2 : 0);
        o->cert = s.substr(0, colon);
        if (colon != std::string::npos)
            o->key_password = s.substr(colon + 1);
        break;
    }
    case kKey: o->key = s; break;
    case kPass: o->key_password = s; break;
    case kRetry:
        if (!parse_count(v, &o->retries))
            return UsageError("get", "--retry takes a number of tries from 0 on");
        break;
    case kRetryDelay: {
        long secs = 0;
        if (!parse_count(v, &secs))
            return UsageError("get", "--retry-delay takes a number of seconds from 0 on");
        o->retry_delay = (double)secs;
        break;
    }
    case kRetryConnrefused: o->retry_connrefused = true; break;
    }
    return true;
}

// Compares without regard to case, so -X post works. A method outside the table is refused, and *m
// is written only on a match, which lets plan_request pass in a variable that already holds the
// default.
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

// Returns the last header of that name, compared without regard to case, so a later -H overrides
// an earlier one. The result points into o.headers and holds only while that vector is unchanged.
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
    // Has to be set before the exchange starts, since Start, Line and Binary use it without a
    // test; run_get does so right after creating the Transfer.
    Transfer *t = nullptr;
    void Start(bool) override;
    void Line(char *text) override;
    void Binary(unsigned char *data, unsigned long n) override;
    void End() override {}
};

struct Transfer {
    Options *o = nullptr;
    // The content goes to standard output, or to out_name, which is made
    // (or truncated) only when the first byte for it arrives.
    FILE *out = stdout;
    std::string out_name;
    bool write_error = false;
    bool content_started = false;  // a byte of content (not of -i's headers) was written
    bool not_http = false;         // lines came that were no status line (the receiver drops them)
    bool suppress = false;         // -f and a status of 400 or above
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

    bool open_output() {
        if (out || write_error)
            return out != nullptr;
        if (!(out = fopen(out_name.c_str(), "wb"))) {
            fprintf(stderr, "tolvnet get: cannot write %s: %s\n", out_name.c_str(), strerror(errno));
            write_error = true;
        }
        return out != nullptr;
    }
    void write(const void *data, size_t n) {
        if (n && (!open_output() || fwrite(data, 1, n, out) != n))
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

// Other 3xx statuses, such as 304, are final answers even if they carry a Location.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void OutputStream::Start(bool) {
    dovovi::http_receiver &rx = t->x->receiver();
    unsigned status = rx.GetHttpStatusCode();
    t->total = rx.content_length;
    t->size_download = 0;
    // The content of every answer is written, as curl writes it, but for
    // that of a redirection -L follows and, with -f, of an error.
    bool followed = t->o->location && is_redirect(status) && rx.GetLocationHeader();
    t->suppress = (t->o->fail && status >= 400) || followed;
}

void OutputStream::Line(char *text) {
    if (t->suppress)
        return;
    t->content_started = true;
    size_t n = strlen(text);
    t->write(text, n);
    t->write("\n", 1);
    t->size_download += n + 1;
    t->show_progress(false);
}

void OutputStream::Binary(unsigned char *data, unsigned long n) {
    if (t->suppress)
        return;
    t->content_started = true;
    t->write(data, n);
    t->size_download += n;
    t->show_progress(false);
}

void on_header_line(const char *line, void *context) {
    Transfer *t = static_cast<Transfer *>(context);
    // Not a status line: curl takes no HTTP/0.9.
    if (t->x->receiver().GetHttpStatusCode() == 0 && strncmp(line, "HTTP/", 5) != 0) {
        t->not_http = true;
        return;
    }
    static const char kSetCookie[] = "Set-Cookie:";
    if (t->cookie_engine && strncasecmp(line, kSetCookie, sizeof kSetCookie - 1) == 0)
        t->jar.Receive(line + sizeof kSetCookie - 1, t->hop, (long long)time(nullptr));
    // After the content, only the fields of a chunked body's trailer are
    // written, not the empty line that ends it (curl writes none either).
    if (!t->o->include || (t->content_started && !*line))
        return;
    t->write(line, strlen(line));
    t->write("\r\n", 2);
}

// The pieces of the request body that go out again on every new connection.
struct Body {
    const Options *o;
    std::string data;     // the joined -d pieces, or the -T file
    bool upload = false;  // -T: the bytes as they are, no Content-Type
    // Starts as Plan::has_body. follow clears it when a redirection turns the request into a GET,
    // and compose then sends no body on that hop or any later one.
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
        return 0;
    }
    // -d's type is curl's unless -H gives one; -T sends none.
    if (b->remove_content_type || (b->upload && !b->content_type)) {
        c->request_set_content_type(nullptr);
    } else {
        c->request_set_content_type(b->content_type ? b->content_type : "application/x-www-form-urlencoded");
        c->request_set_utf8_content_type(false);
    }
    if (!b->data.empty() && c->post_data(b->data.data(), b->data.size()) < 0)
        return -1;
    return 0;
}

// Runs from within the event loop when the exchange has ended; storing the outcome lets the loop
// in follow stop.
void on_done(dovovi::http_exchange *, int outcome, void *arg) { static_cast<Transfer *>(arg)->outcome = outcome; }

// Silent with -s unless -S is given too. Usage errors do not come through here but through
// UsageError, and are printed in any case.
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

// "HOST port N" of a URL, for the messages.
std::string where(const tolvnet_tool::SplitUrl &u) {
    bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + " port " + std::to_string(u.port);
}

// A TLS alert or another TLS failure on the established connection: the
// server refused something after the handshake (under TLS 1.3, a client
// certificate it does not accept).
bool tls_failed_after_handshake(dovovi::http_exchange &x) { return x.GetCloseReason() == CSOCK_REASON_TLS_ERROR; }

// The exit code of an outcome other than OK.
int exit_of(const Options &o, dovovi::http_exchange &x, int outcome, bool not_http) {
    int reason = x.GetCloseReason();
    bool proxied = !o.proxy_host.empty();
    switch (outcome) {
    case dovovi::HTTP_EXCHANGE_INCOMPLETE: return x.receiver().gzip_failed ? kExitBadContentEncoding : kExitPartial;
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
    case dovovi::HTTP_EXCHANGE_EMPTY_REPLY:
        // Lines that were no status line: curl refuses such a reply (as
        // HTTP/0.9) with its "unsupported protocol".
        return not_http                        ? kExitUnsupportedProtocol
               : tls_failed_after_handshake(x) ? kExitReceiveError
                                               : kExitEmptyReply;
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
    // Relies on the numbering of the library's reasons: those from HTTP_CLOSE_INPUT_TIMEOUT up are
    // worth showing, those below it yield NULL.
    return reason >= dovovi::HTTP_CLOSE_INPUT_TIMEOUT ? dovovi::http_close_reason_strerror(reason) : nullptr;
}

// The message of a failed exchange: what happened, where, and what to do
// about it when the person running the tool can.
void report_failure(const Options &o, dovovi::http_exchange &x, int outcome, bool not_http,
                    const tolvnet_tool::SplitUrl &u, long long elapsed_ms) {
    std::string at = where(u);
    int reason = x.GetCloseReason();
    const char *why = close_reason_text(reason);
    switch (outcome) {
    case dovovi::HTTP_EXCHANGE_RESOLVE_FAILED:
        if (!o.proxy_host.empty())
            error(o, "could not resolve the proxy host %s (check the name given with -x)", o.proxy_host.c_str());
        else
            error(o, "could not resolve the host %s (check the name, or give its address with --resolve %s:%u:ADDRESS)",
                  u.host.c_str(), u.host.c_str(), u.port);
        break;
    case dovovi::HTTP_EXCHANGE_CONNECT_FAILED:
        if (!o.proxy_host.empty() && exit_of(o, x, outcome, false) == kExitReceiveError)
            error(o, "the proxy %s port %u refused the tunnel to %s", o.proxy_host.c_str(), o.proxy_port, at.c_str());
        else if (!o.proxy_host.empty())
            error(o, "could not connect to the proxy %s port %u: %s", o.proxy_host.c_str(), o.proxy_port,
                  why ? why : "failed");
        else
            error(o, "could not connect to %s: %s%s", at.c_str(), why ? why : "failed",
                  reason == CSOCK_REASON_REFUSED ? " (is the server running, and is the port right?)" : "");
        break;
    case dovovi::HTTP_EXCHANGE_TLS_FAILED:
        if (reason == CSOCK_REASON_TLS_UNTRUSTED)
            error(o,
                  "the certificate of %s is not trusted (--cacert FILE trusts the CA that issued it; -k skips the "
                  "check)",
                  at.c_str());
        else if (reason == CSOCK_REASON_TLS_NAME_MISMATCH)
            error(o,
                  "the certificate of %s is not valid for the name %s (connect by a name it names, or -k skips the "
                  "check)",
                  at.c_str(), u.host.c_str());
        else
            error(o, "the TLS handshake with %s failed: %s", at.c_str(), why ? why : "failed");
        break;
    case dovovi::HTTP_EXCHANGE_TIMEOUT:
        if (reason == CSOCK_REASON_TLS_TIMEOUT)
            error(o, "the TLS handshake with %s timed out: not done within %g seconds (%s sets the limit)", at.c_str(),
                  o.connect_timeout > 0 ? o.connect_timeout : (double)o.idle_timeout,
                  o.connect_timeout > 0 ? "--connect-timeout" : "--connect-timeout, or else --idle-timeout,");
        else if (o.max_time > 0 && elapsed_ms + 50 >= (long long)(o.max_time * 1000))
            error(o, "the transfer from %s took longer than the limit of %g seconds (--max-time)", at.c_str(),
                  o.max_time);
        else if (x.GetConnectUs() == 0 && !x.ReusedConnection() && o.connect_timeout > 0)
            error(o, "no connection to %s within the limit of %g seconds (--connect-timeout)", at.c_str(),
                  o.connect_timeout);
        else
            error(o, "%s sent nothing for %u seconds (the --idle-timeout limit; give a longer one for a slow server)",
                  at.c_str(), o.idle_timeout);
        break;
    case dovovi::HTTP_EXCHANGE_EMPTY_REPLY:
        if (not_http)
            error(o, "the reply of %s is not HTTP (no status line; HTTP/0.9 is not taken)", at.c_str());
        else if (tls_failed_after_handshake(x))
            error(o,
                  "%s ended the TLS connection with an alert before answering (%s); a server that demands a client "
                  "certificate refuses one it does not trust (--cert, --key)",
                  at.c_str(), why ? why : "TLS failure");
        else
            error(o, "%s closed the connection without answering (empty reply)", at.c_str());
        break;
    case dovovi::HTTP_EXCHANGE_RECEIVE_FAILED:
        error(o, "the connection to %s broke while the response arrived: %s", at.c_str(), why ? why : "failed");
        break;
    case dovovi::HTTP_EXCHANGE_AUTH_FAILED:
        error(o, "%s refused the credentials of the user '%s' (status 401; check -u USER:PASSWORD)", at.c_str(),
              o.user.c_str());
        break;
    case dovovi::HTTP_EXCHANGE_INCOMPLETE:
        if (x.receiver().gzip_failed)
            error(o, "the content from %s could not be decoded: its gzip or deflate coding is broken (status %u)",
                  at.c_str(), x.GetStatus());
        else if (reason == dovovi::HTTP_CLOSE_INPUT_TIMEOUT || elapsed_ms + 100 >= (long long)o.idle_timeout * 1000)
            // (The end comes before the close reason is known: a transfer
            // that lasted the idle limit ended at it.)
            error(o,
                  "incomplete content: %s sent nothing for %u seconds in the middle of the response (status %u; "
                  "the --idle-timeout limit)",
                  at.c_str(), o.idle_timeout, x.GetStatus());
        else
            error(o, "incomplete content: the response of %s ended before its end (status %u)%s%s", at.c_str(),
                  x.GetStatus(), why ? ": " : "", why ? why : "");
        break;
    case dovovi::HTTP_EXCHANGE_BAD_RESPONSE:
        error(o, "the response of %s could not be read: %s (%u)", at.c_str(),
              dovovi::http_receiver_strerror(x.GetFailureCode()), x.GetFailureCode());
        break;
    default:
        error(o, "the request to %s could not be sent: %s", at.c_str(), dovovi::http_exchange_strerror(outcome));
        break;
    }
}

// What --write-out can print. follow fills in the values of the last response, run_get the sizes,
// times and exit code. The defaults serve when no response came.
struct WriteOutValues {
    unsigned status = 0;
    std::string content_type, redirect_url, url_effective;
    unsigned redirects = 0;
    unsigned long long size_download = 0;
    double time_total = 0, time_connect = 0;
    int exitcode = 0;
};

// Expands FORMAT in one pass into a string and writes that in a single call. Substituted values
// are not scanned again, so a percent sign within a URL stays as it is.
void write_out(const std::string &format, const WriteOutValues &v) {
    std::string out;
    for (size_t i = 0; i < format.size(); i++) {
        char c = format[i];
        // \n, \t and \r become control characters, and any other character after a backslash
        // stands for itself. A backslash at the very end has nothing to escape and is copied.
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
            // Without a closing brace the percent sign is copied like any other character, and the
            // rest follows literally.
            size_t close = format.find('}', i);
            if (close != std::string::npos) {
                // For %{http_code} at the start, i is 0 and close is 11, so 9 characters from
                // index 2 are taken: http_code.
                std::string name = format.substr(i + 2, close - i - 2);
                char buf[64];
                if (name == "http_code" || name == "response_code") {
                    // Three digits at least, so a transfer without any response prints 000.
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
                    // An unknown name adds nothing to the output and does not change the exit
                    // code.
                    fprintf(stderr, "tolvnet get: unknown --write-out variable: '%s'\n", name.c_str());
                }
                // Continues at the brace, which the loop's own increment then steps over.
                i = close;
                continue;
            }
        }
        out += c;
    }
    fwrite(out.data(), 1, out.size(), stdout);
}

// The request as the arguments give it.
struct Plan {
    tolvnet_tool::SplitUrl url;
    // The method of the next request; follow changes it to GET where a redirection calls for that.
    dovovi::ehttpmethod method = dovovi::GET;
    bool has_body = false;
    std::string output_name;  // "" for standard output
};

// The -d pieces joined with '&': the request body, or with -G the query.
std::string joined_data(const Options &o) {
    std::string joined;
    for (size_t i = 0; i < o.data.size(); i++)
        joined += (i ? "&" : "") + o.data[i];
    return joined;
}

// The URL, the method, the body's files and the output file from the
// arguments: -1 to go on, or the exit code.  target: the -o or -O that goes
// with this URL, or NULL for standard output.
int plan_request(Options &o, std::string url_text, const OutputTarget *target, Plan *plan, Body *body) {
    // -G: the -d pieces go into the query.
    if (o.get && o.has_data) {
        std::string query = joined_data(o);
        size_t hash = url_text.find('#');
        std::string fragment = hash == std::string::npos ? "" : url_text.substr(hash);
        url_text = url_text.substr(0, hash);
        url_text += (url_text.find('?') == std::string::npos ? "?" : "&") + query + fragment;
    }
    // -T FILE to a URL whose path ends with '/': the file's name is added
    // (before the query).
    if (!o.upload.empty() && o.upload != "-") {
        size_t host_at = url_text.find("://");
        host_at = host_at == std::string::npos ? 0 : host_at + 3;
        size_t path_end = url_text.find_first_of("?#", host_at);
        if (path_end == std::string::npos)
            path_end = url_text.size();
        if (url_text.find('/', host_at) >= path_end)
            url_text.insert(path_end++, "/");
        if (url_text[path_end - 1] == '/') {
            std::string copy = o.upload;
            url_text.insert(path_end, basename(&copy[0]));
        }
    }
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

    plan->has_body = (o.has_data && !o.get) || !o.parts.empty() || !o.upload.empty();
    plan->method = o.head              ? dovovi::HEAD
                   : !o.upload.empty() ? dovovi::PUT
                   : plan->has_body    ? dovovi::POST
                                       : dovovi::GET;
    if (!o.method.empty() && !method_of(o.method, &plan->method)) {
        tolvnet_tool::UsageError("get", "unknown method %s", o.method.c_str());
        return kExitUsage;
    }
    if (o.head)
        o.include = true;

    body->o = &o;
    if (!o.upload.empty()) {
        std::vector<unsigned char> bytes;
        if (!tolvnet_tool::ReadWholeFile(o.upload.c_str(), &bytes)) {
            error(o, "cannot read %s for -T: %s", o.upload.c_str(), strerror(errno));
            return kExitReadError;
        }
        body->data.assign(bytes.begin(), bytes.end());
        body->upload = true;
    } else if (!o.get) {
        body->data = joined_data(o);
    }
    for (const Options::Part &p : o.parts) {
        if (!p.file)
            continue;
        std::vector<unsigned char> bytes;
        if (!tolvnet_tool::ReadWholeFile(p.value.c_str(), &bytes)) {
            error(o, "cannot read %s for -F: %s", p.value.c_str(), strerror(errno));
            return kExitReadError;
        }
        body->files.push_back(bytes);
    }
    if (const Header *h = find_header(o, "Content-Type")) {
        body->content_type = h->remove ? nullptr : h->value.c_str();
        body->remove_content_type = h->remove;
    }
    body->with_body = plan->has_body;

    plan->output_name = target && !target->remote ? target->file : "";
    if (target && target->remote) {
        plan->output_name = tolvnet_tool::RemoteName(plan->url.path);
        if (plan->output_name.empty()) {
            error(o, "the URL %s names no file for -O (give the file with -o FILE)", url_text.c_str());
            return kExitWriteError;
        }
    }
    return -1;
}

// The passphrase of an encrypted --key (--cert FILE:PASSWORD or --pass).
int key_passphrase(char *buf, int size, int, void *user) {
    const std::string *password = static_cast<const std::string *>(user);
    if (size <= 0 || password->size() >= (size_t)size)
        return 0;
    memcpy(buf, password->data(), password->size());
    return (int)password->size();
}

// The files an https request needs, checked before it is made, as curl
// checks them when it sets up TLS: -1 to go on, or the exit code.
int check_tls_files(const Options &o) {
    if (!o.cacert.empty() && access(o.cacert.c_str(), R_OK) != 0) {
        error(o, "cannot read the CA certificate file %s given with --cacert: %s", o.cacert.c_str(), strerror(errno));
        return kExitCacertFile;
    }
    for (const std::string *file : {&o.cert, &o.key}) {
        if (!file->empty() && access(file->c_str(), R_OK) != 0) {
            error(o, "cannot read the client certificate or key %s (--cert, --key): %s", file->c_str(),
                  strerror(errno));
            return kExitBadClientCertificate;
        }
    }
    return -1;
}

// --resolve: the lookups of the names given go to their addresses; every
// other name is looked up as the system's files say (the hosts file and the
// name servers of /etc/hosts and /etc/resolv.conf, which the resolver no
// longer reads itself once it has a hosts file of its own).  The entries
// apply to the hop's own host and port only.
class Resolves {
  public:
    explicit Resolves(const Options &o) : o_(o) {}
    ~Resolves() {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    // Before each request: false when the resolver cannot be set up.
    bool For(const tolvnet_tool::SplitUrl &u) {
        if (o_.resolve.empty())
            return true;
        if (path_.empty() && !Start())
            return false;
        std::string table;
        for (const Options::Resolve &r : o_.resolve)
            if (strcasecmp(r.host.c_str(), u.host.c_str()) == 0 && r.port == u.port)
                table += r.address + " " + r.host + "\n";
        table += system_hosts_;
        FILE *f = fopen(path_.c_str(), "w");
        bool ok = f && fwrite(table.data(), 1, table.size(), f) == table.size();
        if (f && fclose(f) != 0)
            ok = false;
        return ok && csock_loop_set_hosts_file(path_.c_str()) == 0;
    }

  private:
    bool Start() {
        const char *dir = getenv("TMPDIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/tolvnet-resolve-XXXXXX";
        int fd = mkstemp(&path[0]);
        if (fd < 0)
            return false;
        close(fd);
        path_ = path;
        std::vector<unsigned char> bytes;
        if (tolvnet_tool::ReadWholeFile("/etc/hosts", &bytes))
            system_hosts_.assign(bytes.begin(), bytes.end());
        std::string servers;
        if (tolvnet_tool::ReadWholeFile("/etc/resolv.conf", &bytes)) {
            std::string text(bytes.begin(), bytes.end());
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
                at = end == std::string::npos ? text.size() : end + 1;
                char address[128];
                if (sscanf(line.c_str(), " nameserver %127s", address) == 1)
                    servers += (servers.empty() ? "" : ",") + std::string(address);
            }
        }
        // (A list the resolver cannot take leaves it without name servers:
        // then only the names in the table resolve.)
        csock_loop_set_nameservers(servers.c_str());
        return true;
    }

    const Options &o_;
    std::string path_, system_hosts_;
};

// The exchange's user agent, trace, cookies, TLS record and limits from the
// options: -1 to go on, or the exit code.
int set_up_exchange(const Options &o, Transfer &t, zelssl_params *params) {
    dovovi::http_exchange &x = *t.x;
    dovovi::http_receiver &rx = x.receiver();
    rx.binary_default = true;        // the bytes as they came, line ends included
    rx.deliver_every_status = true;  // redirections and a final 401 have content too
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
    if (!o.cert.empty()) {
        params->cert_file = const_cast<char *>(o.cert.c_str());
        params->key_file = o.key.empty() ? nullptr : const_cast<char *>(o.key.c_str());
    }
    if (!o.key_password.empty()) {
        params->passwd_cb = key_passphrase;
        params->passwd_user = const_cast<std::string *>(&o.key_password);
    }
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
        stringlist_append_string(&c.extra_headers, "Accept-Encoding: deflate, gzip");
    if (!o.referer.empty() && !find_header(o, "Referer"))
        stringlist_append_string(&c.extra_headers, ("Referer: " + o.referer).c_str());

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
int follow(const Options &o, Plan &plan, Body &body, Transfer &t, Resolves &resolves, WriteOutValues *wv,
           std::string *current, tolvnet_tool::SplitUrl *last, int *outcome) {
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
        *last = hop;
        if (hop.https) {
            int r = check_tls_files(o);
            if (r >= 0)
                return r;
        }
        if (!resolves.For(hop)) {
            error(o, "could not set up the addresses of --resolve: %s", strerror(errno));
            return kExitHostNotResolved;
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
        t.content_started = false;
        t.not_http = false;
        if (x.Start(req, on_done, &t) != 0)
            return kExitSendError;
        while (t.outcome < 0)
            csock_loop_run_once(200);
        *outcome = t.outcome;
        if (redirects == 0 || x.GetConnectUs())
            wv->time_connect = x.GetConnectUs() / 1e6;
        wv->status = x.GetStatus();
        wv->content_type = rx.GetContentType() ? rx.GetContentType() : "";
        wv->url_effective = *current;
        wv->redirect_url.clear();
        if (*outcome == dovovi::HTTP_EXCHANGE_AUTH_FAILED && !credentials) {
            // A 401 without credentials to answer it is the server's answer.
            *outcome = dovovi::HTTP_EXCHANGE_OK;
            wv->status = 401;
        } else if (*outcome == dovovi::HTTP_EXCHANGE_OK && wv->status == 401 && credentials &&
                   x.client.auth_failure == dovovi::HTTP_AUTH_REFUSED) {
            // A final 401 (its content written, as curl writes it) for the
            // credentials that were sent: refused, exit 67.  Any other 401
            // is the server's answer, as curl takes it.
            *outcome = dovovi::HTTP_EXCHANGE_AUTH_FAILED;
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
        // into GET; 307 and 308 repeat the method and the body.  A method
        // named with -X stays (as curl keeps it), without the body.
        if ((wv->status == 303 && plan.method != dovovi::HEAD) ||
            ((wv->status == 301 || wv->status == 302) && plan.method == dovovi::POST)) {
            if (o.method.empty())
                plan.method = dovovi::GET;
            body.with_body = false;
        }
        *current = next;
    }
}

// The exit code of the last exchange's outcome, with its message.
int report(const Options &o, const Transfer &t, int outcome, unsigned status, const tolvnet_tool::SplitUrl &last) {
    dovovi::http_exchange &x = *t.x;
    if (outcome != dovovi::HTTP_EXCHANGE_OK) {
        report_failure(o, x, outcome, t.not_http, last, monotonic_ms() - t.start_ms);
        return exit_of(o, x, outcome, t.not_http);
    }
    if (t.write_error) {
        if (t.out)
            error(o, "writing the content to %s failed", t.out_name.empty() ? "standard output" : t.out_name.c_str());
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

// Whether a transfer that ended so is tried again with --retry: curl's
// transient failures (a timeout, a name not resolved, a status that says
// "later"), and a refused connection with --retry-connrefused.
bool transient(const Options &o, dovovi::http_exchange &x, int outcome, unsigned status) {
    switch (outcome) {
    case dovovi::HTTP_EXCHANGE_TIMEOUT:
    case dovovi::HTTP_EXCHANGE_RESOLVE_FAILED: return true;
    case dovovi::HTTP_EXCHANGE_CONNECT_FAILED: return o.retry_connrefused && x.GetCloseReason() == CSOCK_REASON_REFUSED;
    case dovovi::HTTP_EXCHANGE_OK:
        return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    default: return false;
    }
}

// Ends the content of one try: the file closes (a retry makes it anew).
bool close_output(const Options &o, Transfer &t) {
    if (!t.out || t.out == stdout)
        return true;
    bool ok = fclose(t.out) == 0;
    t.out = nullptr;
    if (!ok)
        error(o, "cannot write %s: %s", t.out_name.c_str(), strerror(errno));
    return ok;
}

// One URL with its redirections and tries: the exit code.  *current is the
// last URL asked for.
int run_url(Options &o, const std::string &url, const OutputTarget *target, Transfer &t, Resolves &resolves,
            std::string *current) {
    Plan first_plan;
    Body first_body;
    int r = plan_request(o, url, target, &first_plan, &first_body);
    if (r >= 0)
        return r;
    long tries_left = o.retries;
    double delay = o.retry_delay > 0 ? o.retry_delay : 1;
    for (;;) {
        Plan plan = first_plan;
        Body body = first_body;
        t.out_name = plan.output_name;
        t.out = plan.output_name.empty() ? stdout : nullptr;  // a file is made by the first byte
        t.write_error = false;
        t.size_download = 0;
        t.start_ms = monotonic_ms();
        long long start_us = monotonic_us();
        t.progress = !plan.output_name.empty() && !o.silent && isatty(2);
        WriteOutValues wv;
        tolvnet_tool::SplitUrl last = plan.url;
        int outcome = -1;
        int status = follow(o, plan, body, t, resolves, &wv, current, &last, &outcome);
        wv.size_download = t.size_download;
        t.show_progress(true);
        if (status == kExitOk)
            status = report(o, t, outcome, wv.status, last);
        bool again =
            tries_left > 0 && outcome >= 0 && transient(o, *t.x, outcome, wv.status) &&
            (status == kExitOk || status == kExitHttpError || status == kExitTimeout ||
             status == kExitHostNotResolved || status == kExitProxyNotResolved || status == kExitConnectFailed);
        if (!close_output(o, t) && status == kExitOk)
            status = kExitWriteError;
        // A transfer that succeeded without content still leaves its file.
        if (status == kExitOk && !plan.output_name.empty() && !again && !t.content_started && t.open_output())
            close_output(o, t);
        wv.time_total = (monotonic_us() - start_us) / 1e6;
        if (o.write_out && !again) {
            wv.exitcode = status;
            write_out(o.write_format, wv);
            fflush(stdout);
        }
        if (!again)
            return status;
        tries_left--;
        if (!o.silent || o.show_error)
            fprintf(stderr, "tolvnet get: a transient problem with %s (%s); trying again in %g seconds, %ld %s left\n",
                    where(last).c_str(),
                    outcome == dovovi::HTTP_EXCHANGE_OK ? ("status " + std::to_string(wv.status)).c_str()
                                                        : dovovi::http_exchange_strerror(outcome),
                    delay, tries_left, tries_left == 1 ? "try" : "tries");
        t.x->client.abort_any_connection();
        long long until = monotonic_ms() + (long long)(delay * 1000);
        while (monotonic_ms() < until)
            csock_loop_run_once((int)std::min<long long>(200, until - monotonic_ms()));
        if (o.retry_delay <= 0)
            delay = std::min(delay * 2, 600.0);
    }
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
    if (operands.empty()) {
        tolvnet_tool::UsageError("get", "no URL given");
        return kExitUsage;
    }
    if (o.outputs.size() > operands.size()) {
        tolvnet_tool::UsageError("get", "more -o and -O than URLs");
        return kExitUsage;
    }

    csock_loop_init();
    int status = kExitOk;
    {
        Transfer t;
        t.o = &o;
        t.stream.t = &t;
        dovovi::http_exchange x(&t.stream);
        t.x = &x;
        Resolves resolves(o);
        zelssl_params params = {};
        std::string current;
        if ((r = set_up_exchange(o, t, &params)) >= 0) {
            status = r;
        } else {
            // Each URL in turn; the exit status is the last one's, as curl's.
            for (size_t i = 0; i < operands.size(); i++) {
                current = operands[i];
                status = run_url(o, operands[i], i < o.outputs.size() ? &o.outputs[i] : nullptr, t, resolves, &current);
            }
        }
        if (!o.cookie_jar.empty() && !current.empty() && !save_cookies(o, t) && status == kExitOk)
            status = kExitWriteError;
        x.client.abort_any_connection();
        csock_loop_run_once(0);
    }
    if (fflush(stdout) != 0 && status == kExitOk)
        status = kExitWriteError;
    return status;
}

}  // namespace

TOLVNET_COMMAND(get, "get", kUsage, "HTTP requests with curl's options and exit codes", run_get);
