// Challenges and Authorization values of http_client: Basic, Digest (MD5,
// MD5-sess, qop auth, nonce counts) and ready tokens.  The Digest responses
// are checked against MD5 computed with OpenSSL (Md5Hex), independently of
// the platform hash library.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "digest_checker.h"
#include "dovovi_slab.h"
#include "http_client.h"
#include "http_client_internal.h"
#include "test_bytes.h"
#include "zelslab.h"
#include "zelslab_control.h"

using Access = dovovi::http_client_access;

using dovovi::http_client;
using tolvnet_test::Md5Hex;

namespace {

// RFC 2617 3.2.2 with qop=auth, as the test server side computes it.
std::string expected_response(const std::string &alg, const std::string &user, const std::string &realm,
                              const std::string &pass, const std::string &nonce, const std::string &cnonce,
                              const std::string &nc, const std::string &method, const std::string &uri) {
    // Every argument here is a string, so a swapped pair still compiles. The checker is built from
    // realm, user, password, while this function takes user before realm, and Expected wants nc
    // ahead of cnonce, whereas digest_calc_response takes cnonce early and nc late.
    tolvnet_test::DigestChecker server(realm, user, pass);
    server.SetAlgorithm(alg);
    return server.Expected(method, uri, nonce, nc, cnonce);
}

// Takes ownership of a value returned by CalcAuthHeader: the text is copied first, then the slab
// block is released, so the caller must not use the pointer again. A null result becomes "(null)",
// which lets it be compared and printed like other values.
std::string take(char *s) {
    std::string out = s ? s : "(null)";
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return out;
}

// Building a std::string from a null pointer is undefined, so null is mapped to a marker text.
// Both sides of a comparison go through it, and an expected nullptr then matches a field that is
// null. The string is borrowed, not freed.
std::string field(const char *s) { return s ? s : "(null)"; }

// A client with credentials and the request a challenge is answered for.
void set_request(http_client &c, const char *user, const char *password, const char *request_uri,
                 dovovi::ehttpmethod m) {
    // The strings are slab allocations, matching the DOVOVI_SLAB_FREE a later test uses on the
    // password. Earlier field values are overwritten without being freed, so this is meant for a
    // client that has just been constructed.
    c.username = DOVOVI_SLAB_STRDUP(user);
    c.password = DOVOVI_SLAB_STRDUP(password);
    Access::uri(c) = DOVOVI_SLAB_STRDUP(request_uri);
    Access::method(c) = m;
}

}  // namespace

TEST(DigestCalcResponse, Rfc2617Example) {
    // An MD5 response is 32 hex digits, and the 33rd byte holds the terminator.
    char response[33];
    EXPECT_EQ(digest_calc_response("dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "Mufasa", "testrealm@host.com",
                                   "Circle Of Life", "MD5", "00000001", "GET", "/dir/index.html", response),
              0);
    // The fixed text comes first and the DigestChecker result second. Agreement with both also
    // anchors the checker itself, which later tests rely on where a random client nonce rules out
    // a fixed text.
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(response, expected_response("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                          "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "GET",
                                          "/dir/index.html"));
}

TEST(DigestCalcResponse, Md5Sess) {
    char response[33];
    // With MD5-sess the nonce and cnonce enter H(A1) as well as the final hash, so a mistake in
    // either changes the response twice over. The count 00000002 shows that the nc text passed in
    // is what gets hashed.
    digest_calc_response("n0nce", "c0nce", "u", "r", "p", "MD5-sess", "00000002", "POST", "/x", response);
    EXPECT_EQ(response, expected_response("MD5-sess", "u", "r", "p", "n0nce", "c0nce", "00000002", "POST", "/x"));
}

// RFC 7616 section 3.9.1: the SHA-256 example (its printed MD5 value is a
// known erratum; the MD5 one here is computed independently).
TEST(DigestCalcResponse, Rfc7616Example) {
    const char *nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char *cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    // Sized for the longest digest the function writes: the SHA-256 response below has 64 hex
    // digits, against 32 for MD5, plus the terminator.
    char response[dovovi::kDigestHexMax + 1];
    // The second argument selects the form with qop=auth, which hashes nc and cnonce too. Passing
    // false selects the older form tested further down.
    ASSERT_TRUE(dovovi::digest_response("SHA-256", true, nonce, cnonce, "Mufasa", "http-auth@example.org",
                                        "Circle of Life", "00000001", "GET", "/dir/index.html", response));
    EXPECT_STREQ(response, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    ASSERT_TRUE(dovovi::digest_response("MD5", true, nonce, cnonce, "Mufasa", "http-auth@example.org", "Circle of Life",
                                        "00000001", "GET", "/dir/index.html", response));
    EXPECT_STREQ(response, "8ca523f5e9506fed4657c9700eebdbec");
    // The exported 32-digit function has no room for SHA-256.
    char small[33];
    // The refusal must show in the return value and also leave an empty string, since the buffer
    // starts uninitialised and a caller that ignores -1 would otherwise read whatever was there.
    EXPECT_EQ(digest_calc_response(nonce, cnonce, "Mufasa", "http-auth@example.org", "Circle of Life", "SHA-256",
                                   "00000001", "GET", "/dir/index.html", small),
              -1);
    EXPECT_STREQ(small, "");
}

TEST(DigestCalcResponse, Sha256SessAndTheFormWithoutQop) {
    using tolvnet_test::Sha256Hex;
    char response[dovovi::kDigestHexMax + 1];
    ASSERT_TRUE(
        dovovi::digest_response("SHA-256-sess", true, "n", "c", "u", "r", "p", "0000000a", "POST", "/x", response));
    // The session form hashes twice: H("u:r:p") is first taken as hex text, then joined with nonce
    // "n" and cnonce "c" and hashed again. The count 0000000a enters the next step as the same
    // eight characters, not as the number ten.
    std::string ha1 = Sha256Hex(Sha256Hex("u:r:p") + ":n:c");
    EXPECT_EQ(response, Sha256Hex(ha1 + ":n:0000000a:c:auth:" + Sha256Hex("POST:/x")));
    // RFC 2069: H(H(A1):nonce:H(A2)).
    ASSERT_TRUE(dovovi::digest_response("SHA-256", false, "n", "c", "u", "r", "p", "00000001", "GET", "/x", response));
    // The call still passes cnonce "c" and count 00000001, but with qop off neither may influence
    // the result, so the expected hash is built from H(A1), the nonce and H(A2).
    EXPECT_EQ(response, Sha256Hex(Sha256Hex("u:r:p") + ":n:" + Sha256Hex("GET:/x")));
    ASSERT_TRUE(dovovi::digest_response("MD5", false, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "c", "Mufasa",
                                        "testrealm@host.com", "Circle Of Life", "00000001", "GET", "/dir/index.html",
                                        response));
    EXPECT_STREQ(response, "670fd8c2df070c60b045671b8b24ff02");
    EXPECT_EQ(response, Md5Hex(Md5Hex("Mufasa:testrealm@host.com:Circle Of Life") +
                               ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + Md5Hex("GET:/dir/index.html")));
}

// A challenge without qop is answered in the RFC 2069 form, as curl sends
// it: no qop, nc or cnonce, the response over nonce and H(A2) alone.
TEST(CalcAuthHeader, ChallengeWithoutQopGetsTheRfc2069Form) {
    http_client c;
    set_request(c, "Mufasa", "Circle Of Life", "/dir/index.html", dovovi::GET);
    // No algorithm is named here, so the client falls back to MD5, and the answer states
    // algorithm=MD5 all the same.
    c.ParseServerAuthHeader("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    const std::string expected = "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                                 "response=\"670fd8c2df070c60b045671b8b24ff02\", "
                                 "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5";
    EXPECT_EQ(take(c.CalcAuthHeader()), expected);
    EXPECT_EQ(take(c.CalcAuthHeader()), expected);  // nothing in it counts
    // MD5-sess without qop still names the cnonce its H(A1) was made with.
    c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess");
    std::string sess = take(c.CalcAuthHeader());
    std::smatch m;
    // The client nonce is generated, so the value cannot be compared with a fixed text. The
    // pattern fixes the order and quoting of the fields, captures the cnonce as group 1 and the
    // response as group 2, and the response is then recomputed from the captured cnonce.
    ASSERT_TRUE(std::regex_match(sess, m,
                                 std::regex("Digest username=\"Mufasa\", realm=\"r\", nonce=\"n\", "
                                            "uri=\"/dir/index.html\", cnonce=\"([0-9a-f]{16})\", "
                                            "response=\"([0-9a-f]{32})\", algorithm=MD5-sess")))
        << sess;
    // H(A1) needs the cnonce even without qop, which is why it must be sent: a server that did not
    // receive it could not repeat this step. The final hash below still leaves out nc and cnonce.
    std::string ha1 = Md5Hex(Md5Hex("Mufasa:r:Circle Of Life") + ":n:" + m[1].str());
    EXPECT_EQ(m[2].str(), Md5Hex(ha1 + ":n:" + Md5Hex("GET:/dir/index.html")));
}

TEST(CalcAuthHeader, Sha256Answer) {
    http_client c;
    set_request(c, "u", "p", "/cwmp", dovovi::POST);
    // The challenge quotes its qop value, yet the answer is expected to carry qop and nc unquoted.
    // The algorithm decides the response length as well: 64 digits here instead of 32.
    c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256");
    std::string value = take(c.CalcAuthHeader());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(value, m,
                                 std::regex("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/cwmp\", "
                                            "qop=auth, nc=00000001, cnonce=\"([0-9a-f]{16})\", "
                                            "response=\"([0-9a-f]{64})\", algorithm=SHA-256")))
        << value;
    // The same layout as the MD5 answer with SHA-256 used for all three hashes: H("u:r:p"),
    // H("POST:/cwmp") and the outer one. Mixing in MD5 for an inner hash would fail here.
    EXPECT_EQ(m[2].str(), tolvnet_test::Sha256Hex(tolvnet_test::Sha256Hex("u:r:p") + ":n:00000001:" + m[1].str() +
                                                  ":auth:" + tolvnet_test::Sha256Hex("POST:/cwmp")));
}

// Several challenges of one response: the strongest is kept, whatever the
// order; the first of a response always replaces what was stored.
TEST(ParseServerAuthHeader, StrongestOfSeveral) {
    // The values are fed in the listed order. A null algorithm and nonce mean that no Digest
    // challenge may remain stored. The first two rows hold an MD5 and a SHA-256 challenge in
    // opposite orders, and nonce "s" must survive in both, which shows that the kept nonce belongs
    // to the kept algorithm.
    const struct {
        std::vector<const char *> values;
        const char *algorithm;
        const char *nonce;
        bool basic;
    } cases[] = {
        {{"Digest realm=\"r\", nonce=\"m\"", "Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256"},
         "SHA-256",
         "s",
         false},
        {{"Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256-sess", "Digest realm=\"r\", nonce=\"m\""},
         "SHA-256-sess",
         "s",
         false},
        {{"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"m\", algorithm=MD5-sess"}, "MD5-sess", "m", false},
        {{"Digest realm=\"r\", nonce=\"m\"", "Basic realm=\"r\"", "Negotiate"}, "MD5", "m", false},
        {{"Negotiate", "Basic realm=\"r\""}, nullptr, nullptr, true},
    };
    for (const auto &c : cases) {
        http_client client;
        // The leftover challenge uses SHA-256 on purpose. In the rows whose best offer is MD5 or
        // Basic it would win a comparison of strength, so they pass only if the first call of a
        // response discards it without comparing.
        client.ParseServerAuthHeader("Digest realm=\"old\", nonce=\"old\", algorithm=SHA-256");
        bool first = true;
        for (const char *v : c.values) {
            // The two calls are not interchangeable: ParseServerAuthHeader starts a new response
            // and forgets the old state, while ParseFurtherServerAuthHeader weighs its value
            // against what this response has already stored. Using the first one throughout would
            // simply keep the last challenge.
            if (first)
                client.ParseServerAuthHeader(v);
            else
                client.ParseFurtherServerAuthHeader(v);
            first = false;
        }
        EXPECT_EQ(field(Access::algorithm(client)), field(c.algorithm)) << c.values[0];
        EXPECT_EQ(field(Access::nonce(client)), field(c.nonce)) << c.values[0];
        EXPECT_EQ(Access::basic_auth(client), c.basic) << c.values[0];
    }
}

// The nonce count starts again only with a new server nonce; the reasons
// of the challenges that cannot be answered are named.
TEST(ParseServerAuthHeader, CountPerNonceAndNamedFailures) {
    http_client c;
    c.username = DOVOVI_SLAB_STRDUP("u");
    c.password = DOVOVI_SLAB_STRDUP("p");
    c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"a\", qop=auth");
    EXPECT_TRUE(c.CanAnswerChallenge());
    EXPECT_FALSE(Access::auth_stale(c));
    // Each answer computed uses up one count, whether or not it is ever sent. The two values are
    // dropped here because just their effect on the counter matters.
    slab_cbcontext_free(c.CalcAuthHeader(), __FILE__, __LINE__);
    slab_cbcontext_free(c.CalcAuthHeader(), __FILE__, __LINE__);
    EXPECT_EQ(Access::nonce_count(c), 2u);
    // The nonce is still "a", so the count must stay at 2: starting again would repeat an nc
    // already used with that nonce. The stale flag is read from the same header, and its value
    // TRUE is accepted in capitals.
    c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"a\", qop=auth, stale=TRUE");
    EXPECT_EQ(Access::nonce_count(c), 2u);
    EXPECT_TRUE(Access::auth_stale(c));
    // With nonce "b" the stored count goes back to 0, meaning that the next answer would carry
    // nc=00000001.
    c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"b\", qop=auth");
    EXPECT_EQ(Access::nonce_count(c), 0u);
    const struct {
        const char *value;
        int failure;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", dovovi::HTTP_AUTH_QOP_UNSUPPORTED},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", dovovi::HTTP_AUTH_UNKNOWN_ALGORITHM},
        {"Digest nonce=\"n\"", dovovi::HTTP_AUTH_INCOMPLETE},
        {"Bearer realm=\"r\"", dovovi::HTTP_AUTH_UNKNOWN_SCHEME},
    };
    // One client serves all rows, with user and password set, so each failure comes from the
    // challenge and not from missing credentials. It also means that every row must overwrite the
    // reason left by the row before.
    for (const auto &k : cases) {
        c.ParseServerAuthHeader(k.value);
        EXPECT_FALSE(c.CanAnswerChallenge()) << k.value;
        EXPECT_EQ(c.auth_failure, k.failure) << k.value;
        EXPECT_EQ(Access::nonce(c), nullptr) << k.value;
        EXPECT_EQ(Access::nonce_count(c), 0u) << k.value;
    }
    // A usable challenge lifts the failure left by the last row of the table.
    c.ParseServerAuthHeader("Basic realm=\"r\"");
    EXPECT_TRUE(c.CanAnswerChallenge());
    DOVOVI_SLAB_FREE(c.password);
    // The pointer must be cleared after the free, or the client would go on holding a dangling
    // password.
    c.password = nullptr;
    // Nothing is parsed between the removal of the password and this check, so it is
    // CanAnswerChallenge itself that records HTTP_AUTH_NO_CREDENTIALS. Reading auth_failure before
    // the call would not show it.
    EXPECT_FALSE(c.CanAnswerChallenge());
    EXPECT_EQ(c.auth_failure, dovovi::HTTP_AUTH_NO_CREDENTIALS);
}

TEST(MakeNonce, SixteenHexDigitsOnlyWithRoom) {
    char buf[40];
    // 'Z' is not a hex digit, so any byte written by the call, a terminator included, is noticed.
    memset(buf, 'Z', sizeof buf);
    MakeNonce(buf, 32);
    for (char ch : buf)
        EXPECT_EQ(ch, 'Z');
    // The size limit is larger than what gets written: 33 bytes are demanded, though the result
    // takes 17 with its terminator. At 32 the buffer is left untouched, not even made an empty
    // string, so callers must pass enough room to have a readable result.
    MakeNonce(buf, 33);
    EXPECT_EQ(strlen(buf), 16u);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("[0-9a-f]{16}")));
    char other[40];
    MakeNonce(other, sizeof other);
    // Two calls must give different text, since a repeated client nonce would defeat its purpose.
    EXPECT_STRNE(buf, other);
}

TEST(ParseServerAuthHeader, Challenges) {
    // Null members stand for fields that must be null after parsing. Names have to match as a
    // whole: qop "auth-int,auth2" does not count as offering auth, and SHA-256x is not taken for
    // SHA-256. A comma inside quotes belongs to the value, as in realm "a, b". The stored
    // algorithm has one spelling, so md5-SESS is kept as MD5-sess.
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
        // Starting from the opposite mode makes sure that the expected one was set by parsing and
        // is not just the initial value.
        Access::basic_auth(client) = !c.basic;
        // An earlier challenge is always forgotten first.
        client.ParseServerAuthHeader("Digest realm=\"old\", nonce=\"old\", opaque=\"old\"");
        client.ParseServerAuthHeader(c.value);
        EXPECT_EQ(Access::basic_auth(client), c.basic) << c.value;
        EXPECT_EQ(field(Access::realm(client)), field(c.realm)) << c.value;
        EXPECT_EQ(field(Access::nonce(client)), field(c.nonce)) << c.value;
        EXPECT_EQ(field(Access::opaque(client)), field(c.opaque)) << c.value;
        EXPECT_EQ(field(Access::algorithm(client)), field(c.algorithm)) << c.value;
    }
}

TEST(ParseServerAuthHeader, OtherSchemesClearAndKeepTheMode) {
    // None of these values is a Digest or Basic challenge, including the one made of blanks. They
    // still wipe the stored Digest fields, so a later answer cannot be built from a challenge the
    // server has since replaced. The mode stays as the Digest challenge left it, not Basic.
    for (const char *value : {"Negotiate abc", "", "   ", "NTLM"}) {
        http_client client;
        client.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\"");
        client.ParseServerAuthHeader(value);
        EXPECT_FALSE(Access::basic_auth(client)) << value;
        EXPECT_EQ(Access::realm(client), nullptr) << value;
        EXPECT_EQ(Access::nonce(client), nullptr) << value;
        EXPECT_EQ(Access::algorithm(client), nullptr) << value;
    }
}

TEST(CalcAuthHeader, BasicEncodesUserAndPassword) {
    http_client c;
    c.username = DOVOVI_SLAB_STRDUP("Aladdin");
    c.password = DOVOVI_SLAB_STRDUP("open sesame");
    c.ParseServerAuthHeader("Basic realm=\"x\"");
    // The realm of the challenge is not part of a Basic value; just the user and password go into
    // it.
    EXPECT_EQ(take(c.CalcAuthHeader()), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // Chosen by the caller without a challenge, too.
    http_client d;
    d.username = DOVOVI_SLAB_STRDUP("u");
    d.password = DOVOVI_SLAB_STRDUP("");
    // No challenge is parsed for this client, so the setter alone has to switch CalcAuthHeader to
    // Basic.
    d.request_set_basic_auth(true);
    EXPECT_EQ(take(d.CalcAuthHeader()), "Basic dTo=");
}

TEST(CalcAuthHeader, DigestFormatAndNonceCounts) {
    http_client c;
    set_request(c, "Mufasa", "Circle Of Life", "/dir/index.html", dovovi::GET);
    c.ParseServerAuthHeader(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // Group 1 is the count, group 2 the client nonce and group 3 the response. The server offers
    // auth and auth-int, and the answer must settle on auth.
    const std::regex format("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
                            "nc=(0000000[0-9a-f]), cnonce=\"([0-9a-f]{16})\", response=\"([0-9a-f]{32})\", "
                            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5");
    std::string cnonce;
    // The challenge is parsed once and answered twice, so the second round shows the count moving
    // to 00000002 while the client nonce recorded in the first round stays. The response has to
    // change with the count, as nc is part of the hash.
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
        // The password may enter the value through the hash alone, never as readable text.
        EXPECT_EQ(value.find("Circle"), std::string::npos);
    }
    // This gives the count used by the last answer, not the next one. Reading it does not advance
    // the counter: the following answer carries 00000003.
    EXPECT_STREQ(c.GetNonceCountString(), "00000002");
    // The same nonce challenged again (a new 401, another connection) goes
    // on counting with the same client nonce.
    c.ParseServerAuthHeader(
        "Digest realm=\"testrealm@host.com\", qop=auth, nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"");
    std::string third = take(c.CalcAuthHeader());
    EXPECT_NE(third.find("nc=00000003, cnonce=\"" + cnonce + "\""), std::string::npos) << third;
    // The repeated challenge had no opaque. Keeping the count and client nonce for a known nonce
    // must not bring back the other fields of the earlier challenge.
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
    Access::uri(c) = DOVOVI_SLAB_STRDUP("/cwmp");
    Access::method(c) = static_cast<dovovi::ehttpmethod>(42);  // hashed as PUT
    c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5-sess");
    std::string value = take(c.CalcAuthHeader());
    std::smatch m;
    // A search rather than a full match, since the test needs just the generated cnonce and the
    // response computed from it.
    ASSERT_TRUE(std::regex_search(value, m, std::regex("cnonce=\"([0-9a-f]{16})\", response=\"([0-9a-f]{32})\"")));
    EXPECT_EQ(m[2].str(), expected_response("MD5-sess", "u", "r", "p", "n", m[1].str(), "00000001", "PUT", "/cwmp"));
    EXPECT_NE(value.find(", algorithm=MD5-sess"), std::string::npos);
}

TEST(CalcAuthHeader, TokensAndMissingCredentials) {
    http_client c;
    // With neither credentials nor a token there is nothing to send, and the result is null rather
    // than an empty value.
    EXPECT_EQ(c.CalcAuthHeader(), nullptr);
    c.request_set_authtoken("Bearer abc");
    EXPECT_EQ(take(c.CalcAuthHeader()), "Bearer abc");
    // Digest without a complete challenge falls back to the token.
    c.username = DOVOVI_SLAB_STRDUP("u");
    c.password = DOVOVI_SLAB_STRDUP("p");
    // Credentials alone are not enough for Digest: no challenge has supplied a realm and nonce
    // yet.
    EXPECT_EQ(take(c.CalcAuthHeader()), "Bearer abc");
    // The nonce is missing, so this challenge counts as incomplete and the token is used again.
    c.ParseServerAuthHeader("Digest realm=\"r\"");
    EXPECT_EQ(take(c.CalcAuthHeader()), "Bearer abc");
    // Passing null removes the token. With the fallback gone, the same unanswerable challenge now
    // yields null.
    c.request_set_authtoken(nullptr);
    EXPECT_EQ(c.CalcAuthHeader(), nullptr);
    EXPECT_EQ(Access::authtoken(c), nullptr);
}

TEST(CalcAuthHeader, FailingBasicEncodingSendsNoToken) {
    // The allocations of a Basic value: the "user:password" text, the
    // encoding buffer, the result.  Whichever fails, the result is NULL,
    // even with a token set, and nothing leaks.
    for (int n = 1; n <= 3; n++) {
        http_client c;
        c.username = DOVOVI_SLAB_STRDUP("u");
        c.password = DOVOVI_SLAB_STRDUP("p");
        Access::basic_auth(c) = true;
        c.request_set_authtoken("tok");
        // Counted after the setup, so that the client's own strings are in the baseline and a
        // difference can come just from CalcAuthHeader.
        size_t live = tolvnet_test::LiveBlocks();
        // Armed directly before the call so that n counts its allocations and not those of the
        // setup. With n = 3 the text and the encoding buffer have been obtained when the result
        // fails, and both must be released again.
        slab_fail_nth(n);
        char *value = c.CalcAuthHeader();
        // Disarmed before the checks, so that no later allocation is hit in a round where the call
        // made fewer than n.
        slab_fail_nth(0);
        EXPECT_EQ(value, nullptr) << n;
        EXPECT_EQ(tolvnet_test::LiveBlocks(), live) << n;
    }
}

TEST(CalcAuthHeader, Sha256AndRfc2069AllocationFailures) {
    // A challenge read only in part (no memory for a token) is not
    // answered: never an answer with the algorithm or opaque missed.
    const struct {
        // The second member is the text the finished answer must contain. Both rows need a cnonce
        // in the answer, the first for its qop and the second because of MD5-sess.
        const char *challenge, *algorithm;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-256-sess, opaque=\"o\"", "algorithm=SHA-256-sess"},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", "algorithm=MD5-sess"},
    };
    for (const auto &k : cases) {
        const char *challenge = k.challenge;
        const char *algorithm = k.algorithm;
        SCOPED_TRACE(challenge);
        // The setup is inside the lambda on purpose: the copies of user, password and uri, the
        // parsed tokens and the answer are all allocations that may fail. A fresh client in each
        // run keeps one failure from affecting the next.
        tolvnet_test::ForEachAllocationFailure([challenge, algorithm](const tolvnet_test::AllocRun &) {
            http_client c;
            c.username = DOVOVI_SLAB_STRDUP("u");
            c.password = DOVOVI_SLAB_STRDUP("p");
            Access::uri(c) = DOVOVI_SLAB_STRDUP("/");
            c.ParseServerAuthHeader(challenge);
            char *value = c.CalcAuthHeader();
            // A null value ends the test before any strstr reads it. Opaque is demanded just where
            // the challenge has one, so the second row passes without it. The result is worked out
            // before the free below, because the searches read the block.
            bool ok = value && strstr(value, "uri=\"/\"") && strstr(value, "nonce=\"n\"") &&
                      strstr(value, "cnonce=\"") && strstr(value, algorithm) &&
                      (strstr(value, "opaque=\"o\"") || !strstr(challenge, "opaque"));
            slab_cbcontext_free(value, __FILE__, __LINE__);
            return ok;
        });
    }
}

TEST(CalcAuthHeader, DigestAllocationFailures) {
    // The MD5 form without qop, which leaves out nc and cnonce, so neither is looked for. The
    // result is true just when uri, algorithm and opaque all made it into the value; an answer
    // lacking one of them counts as not completed.
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        http_client c;
        c.username = DOVOVI_SLAB_STRDUP("u");
        c.password = DOVOVI_SLAB_STRDUP("p");
        Access::uri(c) = DOVOVI_SLAB_STRDUP("/");
        c.ParseServerAuthHeader("Digest realm=\"r\", nonce=\"n\", opaque=\"o\"");
        char *value = c.CalcAuthHeader();
        bool ok =
            value && strstr(value, "uri=\"/\"") && strstr(value, "algorithm=MD5") && strstr(value, "opaque=\"o\"");
        slab_cbcontext_free(value, __FILE__, __LINE__);
        return ok;
    });
}
