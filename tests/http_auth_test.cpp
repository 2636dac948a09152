// Challenges and Authorization values of http_client: Basic, Digest (MD5,
// MD5-sess, qop auth, nonce counts) and ready tokens.  The Digest responses
// are checked against MD5 computed with OpenSSL (Md5Hex), independently of
// the platform hash library.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "alloc_failure.h"
#include "dovovi_slab.h"
#include "http_client.h"
#include "test_bytes.h"
#include "zelslab.h"
#include "zelslab_control.h"

using dovovi::http_client;
using tolvnet_test::Md5Hex;

namespace {

// RFC 2617 3.2.2 with qop=auth.
std::string expected_response(const std::string &alg, const std::string &user, const std::string &realm,
                              const std::string &pass, const std::string &nonce, const std::string &cnonce,
                              const std::string &nc, const std::string &method, const std::string &uri) {
    std::string ha1 = Md5Hex(user + ":" + realm + ":" + pass);
    if (alg == "MD5-sess")
        ha1 = Md5Hex(ha1 + ":" + nonce + ":" + cnonce);
    std::string ha2 = Md5Hex(method + ":" + uri);
    return Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

std::string take(char *s) {
    std::string out = s ? s : "(null)";
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return out;
}

std::string field(const char *s) { return s ? s : "(null)"; }

}  // namespace

TEST(DigestCalcResponse, Rfc2617Example) {
    char response[33];
    EXPECT_EQ(digest_calc_response("dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "Mufasa", "testrealm@host.com",
                                   "Circle Of Life", "MD5", "00000001", "GET", "/dir/index.html", response),
              0);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(response, expected_response("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                          "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "GET",
                                          "/dir/index.html"));
}

TEST(DigestCalcResponse, Md5Sess) {
    char response[33];
    digest_calc_response("n0nce", "c0nce", "u", "r", "p", "MD5-sess", "00000002", "POST", "/x", response);
    EXPECT_EQ(response, expected_response("MD5-sess", "u", "r", "p", "n0nce", "c0nce", "00000002", "POST", "/x"));
}

TEST(MakeNonce, SixteenHexDigitsOnlyWithRoom) {
    char buf[40];
    memset(buf, 'Z', sizeof buf);
    MakeNonce(buf, 32);
    for (char ch : buf)
        EXPECT_EQ(ch, 'Z');
    MakeNonce(buf, 33);
    EXPECT_EQ(strlen(buf), 16u);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("[0-9a-f]{16}")));
    char other[40];
    MakeNonce(other, sizeof other);
    EXPECT_STRNE(buf, other);
}

TEST(ParseServerAuthHeader, Challenges) {
    struct Case {
        const char *value;
        bool basic;
        const char *realm;
        const char *nonce;
        const char *opaque;
        const char *algorithm;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\"", false, "r", "n", nullptr, "MD5"},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", algorithm=MD5-sess", false, "r", "n", nullptr,
         "MD5-sess"},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\"", false, "r", "n", nullptr, "MD5"},
        {"Digest realm=\"a, b\", nonce=\"n\", opaque=\"o\", qop=auth, stale=false", false, "a, b", "n", "o", "MD5"},
        {"DIGEST realm=\"r\", nonce=\"n\"", false, "r", "n", nullptr, "MD5"},
        // Blanks around the elements of a list (RFC 9110 section 5.6.1);
        // algorithm names are compared without regard to case.
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", false, "r", "n", nullptr, "MD5"},
        {"Digest realm=\"r\", nonce=\"n\", qop=\" auth \", algorithm=md5-SESS", false, "r", "n", nullptr, "MD5-sess"},
        // RFC 7616.
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", false, "r", "n", nullptr, "SHA-256"},
        {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-256-sess", false, "r", "n", nullptr, "SHA-256-sess"},
        {"Basic realm=\"x\"", true, "x", nullptr, nullptr, nullptr},
        {"basic", true, nullptr, nullptr, nullptr, nullptr},
        // Challenges that cannot be answered leave nothing behind.
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false, nullptr, nullptr, nullptr, nullptr},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth2\"", false, nullptr, nullptr, nullptr, nullptr},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", false, nullptr, nullptr, nullptr, nullptr},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256x", false, nullptr, nullptr, nullptr, nullptr},
        {"Digest REALM=\"r\", nonce=\"n\"", false, nullptr, nullptr, nullptr, nullptr},
        {"Digest realm=\"r\"", false, nullptr, nullptr, nullptr, nullptr},
        {"Digest nonce=\"n\", opaque=\"o\"", false, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        http_client client;
        client.basic_auth = !c.basic;
        // An earlier challenge is always forgotten first.
        client.ParseServerAuthHeader("Digest realm=\"old\", nonce=\"old\", opaque=\"old\"");
        client.ParseServerAuthHeader(c.value);
        EXPECT_EQ(client.basic_auth, c.basic) << c.value;
        EXPECT_EQ(field(client.realm), field(c.realm)) << c.value;
        EXPECT_EQ(field(client.nonce), field(c.nonce)) << c.value;
        EXPECT_EQ(field(client.opaque), field(c.opaque)) << c.value;
        EXPECT_EQ(field(client.algorithm), field(c.algorithm)) << c.value;
    }
}

TEST(ParseServerAuthHeader, OtherSchemesClearAndKeepTheMode) {
    for (const char *value : {"Negotiate abc", "", "   ", "NTLM"}) {
        http_client client;
        client.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\"");
        client.ParseServerAuthHeader(value);
        EXPECT_FALSE(client.basic_auth) << value;
        EXPECT_EQ(client.realm, nullptr) << value;
        EXPECT_EQ(client.nonce, nullptr) << value;
        EXPECT_EQ(client.algorithm, nullptr) << value;
    }
}

TEST(CalcAuthHeader, BasicEncodesUserAndPassword) {
    http_client c;
    c.username = DOVOVI_SLAB_STRDUP("Aladdin");
    c.password = DOVOVI_SLAB_STRDUP("open sesame");
    c.ParseServerAuthHeader("Basic realm=\"x\"");
    EXPECT_EQ(take(c.CalcAuthHeader()), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // Chosen by the caller without a challenge, too.
    http_client d;
    d.username = DOVOVI_SLAB_STRDUP("u");
    d.password = DOVOVI_SLAB_STRDUP("");
    d.request_set_basic_auth(true);
    EXPECT_EQ(take(d.CalcAuthHeader()), "Basic dTo=");
}

TEST(CalcAuthHeader, DigestFormatAndNonceCounts) {
    http_client c;
    c.username = DOVOVI_SLAB_STRDUP("Mufasa");
    c.password = DOVOVI_SLAB_STRDUP("Circle Of Life");
    c.uri = DOVOVI_SLAB_STRDUP("/dir/index.html");
    c.method = dovovi::GET;
    c.ParseServerAuthHeader(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    const std::regex format("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
                            "nc=(0000000[0-9a-f]), cnonce=\"([0-9a-f]{16})\", response=\"([0-9a-f]{32})\", "
                            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5");
    std::string cnonce;
    for (const char *nc : {"00000001", "00000002"}) {
        std::string value = take(c.CalcAuthHeader());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(value, m, format)) << value;
        EXPECT_EQ(m[1].str(), nc);
        if (cnonce.empty())
            cnonce = m[2].str();
        EXPECT_EQ(m[2].str(), cnonce);  // one client nonce per connection
        EXPECT_EQ(m[3].str(),
                  expected_response("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", cnonce, nc, "GET", "/dir/index.html"));
        EXPECT_EQ(value.find("Circle"), std::string::npos);
    }
    EXPECT_STREQ(c.GetNonceCountString(), "00000002");
    // The same nonce challenged again (a new 401, another connection) goes
    // on counting with the same client nonce.
    c.ParseServerAuthHeader(
        "Digest realm=\"testrealm@host.com\", qop=auth, nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"");
    std::string third = take(c.CalcAuthHeader());
    EXPECT_NE(third.find("nc=00000003, cnonce=\"" + cnonce + "\""), std::string::npos) << third;
    EXPECT_EQ(third.find("opaque"), std::string::npos);
    // A new nonce starts the count again with a new client nonce.
    c.ParseServerAuthHeader("Digest realm=\"testrealm@host.com\", qop=auth, nonce=\"second\"");
    std::string fourth = take(c.CalcAuthHeader());
    EXPECT_NE(fourth.find("nonce=\"second\""), std::string::npos) << fourth;
    EXPECT_NE(fourth.find("nc=00000001, "), std::string::npos) << fourth;
    EXPECT_EQ(fourth.find(cnonce), std::string::npos) << fourth;
}

TEST(CalcAuthHeader, Md5SessAndMethodsWithoutText) {
    http_client c;
    c.username = DOVOVI_SLAB_STRDUP("u");
    c.password = DOVOVI_SLAB_STRDUP("p");
    c.uri = DOVOVI_SLAB_STRDUP("/cwmp");
    c.method = static_cast<dovovi::ehttpmethod>(42);  // hashed as PUT
    c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5-sess");
    std::string value = take(c.CalcAuthHeader());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(value, m, std::regex("cnonce=\"([0-9a-f]{16})\", response=\"([0-9a-f]{32})\"")));
    EXPECT_EQ(m[2].str(), expected_response("MD5-sess", "u", "r", "p", "n", m[1].str(), "00000001", "PUT", "/cwmp"));
    EXPECT_NE(value.find(", algorithm=MD5-sess"), std::string::npos);
}

TEST(CalcAuthHeader, TokensAndMissingCredentials) {
    http_client c;
    EXPECT_EQ(c.CalcAuthHeader(), nullptr);
    c.request_set_authtoken("Bearer abc");
    EXPECT_EQ(take(c.CalcAuthHeader()), "Bearer abc");
    // Digest without a complete challenge falls back to the token.
    c.username = DOVOVI_SLAB_STRDUP("u");
    c.password = DOVOVI_SLAB_STRDUP("p");
    EXPECT_EQ(take(c.CalcAuthHeader()), "Bearer abc");
    c.ParseServerAuthHeader("Digest realm=\"r\"");
    EXPECT_EQ(take(c.CalcAuthHeader()), "Bearer abc");
    c.request_set_authtoken(nullptr);
    EXPECT_EQ(c.CalcAuthHeader(), nullptr);
    EXPECT_EQ(c.authtoken, nullptr);
}

TEST(CalcAuthHeader, FailingBasicEncodingSendsNoToken) {
    // The allocations of a Basic value: the "user:password" text, the
    // encoding buffer, the result.  Whichever fails, the result is NULL,
    // even with a token set, and nothing leaks.
    for (int n = 1; n <= 3; n++) {
        http_client c;
        c.username = DOVOVI_SLAB_STRDUP("u");
        c.password = DOVOVI_SLAB_STRDUP("p");
        c.basic_auth = true;
        c.request_set_authtoken("tok");
        size_t live = tolvnet_test::LiveBlocks();
        slab_fail_nth(n);
        char *value = c.CalcAuthHeader();
        slab_fail_nth(0);
        EXPECT_EQ(value, nullptr) << n;
        EXPECT_EQ(tolvnet_test::LiveBlocks(), live) << n;
    }
}

TEST(CalcAuthHeader, DigestAllocationFailures) {
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        http_client c;
        c.username = DOVOVI_SLAB_STRDUP("u");
        c.password = DOVOVI_SLAB_STRDUP("p");
        c.uri = DOVOVI_SLAB_STRDUP("/");
        c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\", opaque=\"o\"");
        char *value = c.CalcAuthHeader();
        bool ok =
            value && strstr(value, "uri=\"/\"") && strstr(value, "algorithm=MD5") && strstr(value, "opaque=\"o\"");
        slab_cbcontext_free(value, __FILE__, __LINE__);
        return ok;
    });
}
