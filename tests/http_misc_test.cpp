// Header-value tokens, URL parsing and form escaping.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "http_misc.h"
#include "zelslab.h"
#include "zelslab_control.h"

namespace {

std::vector<std::string> all_tokens(const char *text) {
    std::vector<char> copy(text, text + strlen(text) + 1);
    char *cursor = copy.data();
    std::vector<std::string> out;
    while (char *t = GetToken(&cursor))
        out.push_back(t);
    return out;
}

void free_str(char *s) { slab_cbcontext_free(s, __FILE__, __LINE__); }

}  // namespace

TEST(GetToken, SplitsAtSeparatorsOutsideQuotes) {
    EXPECT_EQ(all_tokens("Digest realm=\"a, b\", nonce=x"),
              (std::vector<std::string>{"Digest", "realm=\"a, b\"", "nonce=x"}));
    EXPECT_EQ(all_tokens("\ta;b , c;;d\t"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Either quote character closes a quote the other one opened.
    EXPECT_EQ(all_tokens("x=\"a b' c d"), (std::vector<std::string>{"x=\"a b'", "c", "d"}));
    EXPECT_EQ(all_tokens("q='1;2' r"), (std::vector<std::string>{"q='1;2'", "r"}));
    // An unclosed quote runs to the end.
    EXPECT_EQ(all_tokens("a=\"b c"), (std::vector<std::string>{"a=\"b c"}));
}

TEST(GetToken, CursorStopsAtTheEndingCharacter) {
    char text[] = "  first,second";
    char *cursor = text;
    char *t = GetToken(&cursor);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "first");
    EXPECT_EQ(cursor, text + 7);
    EXPECT_EQ(*cursor, ',');
}

TEST(GetToken, OnlySeparatorsGiveNullAndLeaveTheCursor) {
    char text[] = " ,; \t,";
    char *cursor = text;
    EXPECT_EQ(GetToken(&cursor), nullptr);
    EXPECT_EQ(cursor, text);
    char empty[] = "";
    cursor = empty;
    EXPECT_EQ(GetToken(&cursor), nullptr);
    EXPECT_EQ(cursor, empty);
}

TEST(GetToken, NoTemporaryBufferGivesNullAndLeavesTheCursor) {
    tolvnet_test::SettleTemporaryBuffers();
    char text[] = "abc def";
    char *cursor = text;
    slab_fail_nth(1);
    EXPECT_EQ(GetToken(&cursor), nullptr);
    slab_fail_nth(0);
    EXPECT_EQ(cursor, text);
}

TEST(SplitToken, Cases) {
    struct Case {
        const char *token;
        int result;
        const char *name;
        const char *value;
    } cases[] = {
        {"qop=\"auth,auth-int\"", 1, "qop", "auth,auth-int"},
        {"a=", 1, "a", ""},
        {"a=b=c", 1, "a", "b=c"},
        {"realm=\"x\"junk", 1, "realm", "x"},
        {"nonce=\"open", 1, "nonce", "open"},
        {"n=v\"q\"", 1, "n", "v\"q\""},
        {"=x", 0, nullptr, nullptr},
        {"noequals", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        char *name = nullptr;
        char *value = nullptr;
        EXPECT_EQ(SplitToken(c.token, &name, &value), c.result) << c.token;
        if (c.result == 1) {
            EXPECT_STREQ(name, c.name) << c.token;
            EXPECT_STREQ(value, c.value) << c.token;
        } else {
            EXPECT_EQ(name, nullptr) << c.token;
            EXPECT_EQ(value, nullptr) << c.token;
        }
    }
}

TEST(SplitToken, EitherBufferFailingGivesZero) {
    for (int n = 1; n <= 2; n++) {
        tolvnet_test::SettleTemporaryBuffers();
        char *name = nullptr;
        char *value = nullptr;
        slab_fail_nth(n);
        EXPECT_EQ(SplitToken("a=b", &name, &value), 0) << n;
        slab_fail_nth(0);
    }
}

namespace {

struct UrlCase {
    const char *url;
    int result;
    int is_https;
    const char *host;
    unsigned int port;
    const char *path;
};

}  // namespace

TEST(HttpParseUrl, Cases) {
    const UrlCase cases[] = {
        {"https://[fe80::1]:443/x", 0, 1, "fe80::1", 443, "/x"},
        {"http://host", 0, 0, "host", 80, "/"},
        {"http://host?a=1", 0, 0, "host?a=1", 80, "/"},
        {"http://host#frag", 0, 0, "host#frag", 80, "/"},
        {"https://example.com/a/b?c=d", 0, 1, "example.com", 443, "/a/b?c=d"},
        {"http://example.com:8080", 0, 0, "example.com", 8080, "/"},
        {"http://h:1/", 0, 0, "h", 1, "/"},
        {"http://h:65535/p", 0, 0, "h", 65535, "/p"},
        {"http://h:81junk/p", 0, 0, "h", 81, "/p"},
        {"http://h:+82/", 0, 0, "h", 82, "/"},
        {"http://h:%2083/", -5, 0, nullptr, 0, nullptr},
        {"http://[::1]/", 0, 0, "::1", 80, "/"},
        {"http://[::1]ignored:99/z", 0, 0, "::1", 99, "/z"},
        {"http://[::1]", 0, 0, "::1", 80, "/"},
        // The closing bracket counts as the host's character.
        {"http://[]/", 0, 0, "", 80, "/"},
        {"http://host:0/", -6, 0, nullptr, 0, nullptr},
        {"http://host:65536/", -6, 0, nullptr, 0, nullptr},
        {"http://host:-1/", -6, 0, nullptr, 0, nullptr},
        {"http://host:99999999999999999999/", -6, 0, nullptr, 0, nullptr},
        {"http://:80/", -7, 0, nullptr, 0, nullptr},
        {"http:///path", -7, 0, nullptr, 0, nullptr},
        {"http://", -7, 0, nullptr, 0, nullptr},
        {"HTTP://host/", -2, 0, nullptr, 0, nullptr},
        {"ftp://host/", -2, 0, nullptr, 0, nullptr},
        {"http:/host/", -2, 0, nullptr, 0, nullptr},
        {"", -2, 0, nullptr, 0, nullptr},
        {"http://[::1/", -3, 0, nullptr, 0, nullptr},
        {"http://user:secret@host/", -5, 0, nullptr, 0, nullptr},
        {"http://host:/", -5, 0, nullptr, 0, nullptr},
        {"http://host:x/", -5, 0, nullptr, 0, nullptr},
        // Dot segments of the path go (RFC 3986 section 5.2.4); the query
        // keeps its own, and "%2e" is no dot.
        {"http://h/echo/../x", 0, 0, "h", 80, "/x"},
        {"http://h/a/./b/../../../c/.?q=/../x", 0, 0, "h", 80, "/c/?q=/../x"},
        {"http://h/a/%2e%2e/b", 0, 0, "h", 80, "/a/%2e%2e/b"},
        // Control characters and spaces would go into the request line as
        // they stand: refused anywhere, also in the host and the query.
        {"http://h/dev?x\r\nX-Injected: 1", -10, 0, nullptr, 0, nullptr},
        {"http://h/a\nb", -10, 0, nullptr, 0, nullptr},
        {"http://h/a b", -10, 0, nullptr, 0, nullptr},
        {"http://h/a\tb", -10, 0, nullptr, 0, nullptr},
        {"http://h/a\x7f", -10, 0, nullptr, 0, nullptr},
        {"http://h\r\nX: 1/", -10, 0, nullptr, 0, nullptr},
        {"http://h: 83/", -10, 0, nullptr, 0, nullptr},
        {"http://h/#\x01", -10, 0, nullptr, 0, nullptr},
    };
    for (const UrlCase &c : cases) {
        int https = 77;
        char *host = nullptr;
        unsigned int port = 77;
        char *path = nullptr;
        EXPECT_EQ(http_parse_url(c.url, &https, &host, &port, &path), c.result) << c.url;
        if (c.result == 0) {
            EXPECT_EQ(https, c.is_https) << c.url;
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_STREQ(path, c.path) << c.url;
        } else {
            // Failures leave the other outputs alone.
            EXPECT_EQ(https, 77) << c.url;
            EXPECT_EQ(port, 77u) << c.url;
            EXPECT_EQ(path, nullptr) << c.url;
            EXPECT_EQ(host, nullptr) << c.url;
        }
        free_str(host);
        free_str(path);
    }
}

TEST(HttpParseUrl, NullUrl) {
    char *host = nullptr;
    char *path = nullptr;
    unsigned int port = 0;
    int https = 0;
    EXPECT_EQ(http_parse_url(nullptr, &https, &host, &port, &path), -1);
}

TEST(HttpParseUrl, AllocationFailures) {
    // Allocation 1 is the working copy, 2 the host, 3 the path.
    const int expected[] = {-1, -8, -9};
    for (int n = 1; n <= 3; n++) {
        size_t live = tolvnet_test::LiveBlocks();
        char *host = reinterpret_cast<char *>(1);
        char *path = nullptr;
        unsigned int port = 5;
        int https = 5;
        slab_fail_nth(n);
        EXPECT_EQ(http_parse_url("https://h:8443/p", &https, &host, &port, &path), expected[n - 1]);
        slab_fail_nth(0);
        if (n >= 2) {
            EXPECT_EQ(host, nullptr);
        }
        EXPECT_EQ(path, nullptr);
        EXPECT_EQ(port, 5u);
        EXPECT_EQ(https, 5);
        EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
    }
}

// The removal as RFC 3986 gives it (section 5.2.4 and the examples of
// section 5.4, merged paths), done in place.
TEST(RemoveDotSegments, RfcExamplesAndEdges) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
        {"/b/c/./g", "/b/c/g"},
        {"/b/c/.", "/b/c/"},
        {"/b/c/./", "/b/c/"},
        {"/b/c/..", "/b/"},
        {"/b/c/../", "/b/"},
        {"/b/c/../g", "/b/g"},
        {"/b/c/../..", "/"},
        {"/b/c/../../g", "/g"},
        {"/b/c/../../../g", "/g"},
        {"/b/c/../../../../g", "/g"},
        {"/./g", "/g"},
        {"/../g", "/g"},
        {"/b/c/g.", "/b/c/g."},
        {"/b/c/.g", "/b/c/.g"},
        {"/b/c/g..", "/b/c/g.."},
        {"/b/c/..g", "/b/c/..g"},
        {"/b/c/./../g", "/b/g"},
        {"/b/c/./g/.", "/b/c/g/"},
        {"/b/c/g/./h", "/b/c/g/h"},
        {"/b/c/g/../h", "/b/c/h"},
        {"/..", "/"},
        {"/.", "/"},
        {"/", "/"},
        {"", ""},
        {"..", ""},
        {"../a", "a"},
        {"//a/../b", "//b"},
        {"/a/%2e%2e/b", "/a/%2e%2e/b"},
        // The query and the fragment are not paths.
        {"/a/..?x=/../y", "/?x=/../y"},
        {"/a/./b#/../c", "/a/b#/../c"},
        {"/x/..#", "/#"},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        http_remove_dot_segments(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
    http_remove_dot_segments(nullptr);
}

TEST(HasControlCharacter, LineBreaksAndTabs) {
    EXPECT_FALSE(http_has_control_character(nullptr, false));
    EXPECT_FALSE(http_has_control_character("agent/1.0 (x; y)", false));
    EXPECT_FALSE(http_has_control_character("caf\xc3\xa9", false));  // bytes above 127 are no control
    EXPECT_TRUE(http_has_control_character("a\r\nX-Injected: 1", true));
    EXPECT_TRUE(http_has_control_character("a\nb", true));
    EXPECT_TRUE(http_has_control_character("a\rb", true));
    EXPECT_TRUE(http_has_control_character("\x7f", true));
    EXPECT_TRUE(http_has_control_character("a\x01", true));
    EXPECT_TRUE(http_has_control_character("a\tb", false));
    EXPECT_FALSE(http_has_control_character("a\tb", true));
}

TEST(FtpParseUrl, Cases) {
    const UrlCase cases[] = {
        {"ftp://host", 0, 0, "host", 21, ""},
        {"ftp://host/", 0, 0, "host", 21, "/"},
        {"ftp://host:2121/dir/file", 0, 0, "host", 2121, "/dir/file"},
        // No bracket form: the host "[" ends at the first ':', and ":1]" is
        // no port.
        {"ftp://[::1]/", -5, 0, nullptr, 0, nullptr},
        {"http://host/", -2, 0, nullptr, 0, nullptr},
        {"ftp://host:0", -6, 0, nullptr, 0, nullptr},
        {"ftp://:21/", -7, 0, nullptr, 0, nullptr},
        {"ftp://host:abc", -5, 0, nullptr, 0, nullptr},
        {"ftp://host/a\r\nDELE x", -10, 0, nullptr, 0, nullptr},
        // The path as written.
        {"ftp://host/a/../b", 0, 0, "host", 21, "/a/../b"},
    };
    for (const UrlCase &c : cases) {
        char *host = nullptr;
        unsigned int port = 77;
        char *path = nullptr;
        EXPECT_EQ(ftp_parse_url(c.url, &host, &port, &path), c.result) << c.url;
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_STREQ(path, c.path) << c.url;
        } else {
            EXPECT_EQ(port, 77u) << c.url;
            EXPECT_EQ(path, nullptr) << c.url;
        }
        free_str(host);
        free_str(path);
    }
}

TEST(Rfc3986Escape, Cases) {
    struct Case {
        const char *in;
        int plus;
        const char *out;
    } cases[] = {
        {"a b&c/d", 1, "a+b%26c%2fd"},
        {"a b&c/d", 0, "a%20b%26c%2fd"},
        {"!#$%&'()*+,/:;=?@[] ", 0, "%21%23%24%25%26%27%28%29%2a%2b%2c%2f%3a%3b%3d%3f%40%5b%5d%20"},
        {"\"<>~\x01\x7f\xc3\xa9-_.", 0, "\"<>~\x01\x7f\xc3\xa9-_."},
        {"", 1, ""},
    };
    for (const Case &c : cases) {
        char *out = rfc3986_escape(c.in, c.plus);
        ASSERT_NE(out, nullptr) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        free_str(out);
    }
    EXPECT_EQ(rfc3986_escape(nullptr, 1), nullptr);
}

TEST(Rfc3986Escape, LongInputIsEscapedWhole) {
    std::string in(5000, '&');
    std::string expected;
    for (int i = 0; i < 5000; i++)
        expected += "%26";
    char *out = rfc3986_escape(in.c_str(), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), expected);
    free_str(out);
}

TEST(Rfc3986Escape, AllocationFailures) {
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        char *out = rfc3986_escape("&&&&&&&& spaces and / slashes &&&&&&&&&&&&&&&&&&&&", 1);
        if (!out)
            return false;
        bool ok = strcmp(out, "%26%26%26%26%26%26%26%26+spaces+and+%2f+slashes+%26%26%26%26%26%26%26%26%"
                              "26%26%26%26%26%26%26%26%26%26%26%26") == 0;
        free_str(out);
        return ok;
    });
}
