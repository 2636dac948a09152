// The hash library (MD5 and the RFC 2617 Digest computations) and the
// statistics client's records.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "dezivoclient.h"
#include "dezivoclient_control.h"
#include "zelhmac.h"

namespace {

// Feeds data in chunks of piece bytes, the last one cut to what is left: 80 bytes in pieces of 64
// go in as 64 and 16. Empty data means no HASH_Update at all. piece must not be 0, or the loop
// would not advance.
std::string md5_hex(const std::string &data, size_t piece) {
    HASH_CTX ctx;
    EXPECT_EQ(HASH_Init(&ctx, MD5_Environ()), 0);
    for (size_t at = 0; at < data.size(); at += piece)
        EXPECT_EQ(HASH_Update(&ctx, data.data() + at, (unsigned)std::min(piece, data.size() - at)), 0);
    unsigned char digest[HASHLEN];
    unsigned int len = 0;
    EXPECT_EQ(HASH_Final(&ctx, digest, &len), 0);
    EXPECT_EQ(len, 16u);
    // CvtHex ends the digits with a NUL, which the conversion to std::string on return relies on.
    HASHHEX hex;
    CvtHex(digest, hex);
    return hex;
}

TEST(Md5, KnownDigestsWhateverTheSplittingOfTheInput) {
    // RFC 1321, appendix A.5.
    struct Case {
        const char *in, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // MD5 works on blocks of 64 bytes. Pieces of 1 and 7 fill a block bit by bit, 64 matches it,
    // and 1000 passes each input in one call; the 80-byte input also runs over into a second
    // block.
    for (const Case &c : cases)
        for (size_t piece : {1u, 7u, 64u, 1000u})
            EXPECT_EQ(md5_hex(c.in, piece), c.digest) << c.in << " in pieces of " << piece;
}

TEST(Md5, FinalWithoutInitAndUpdateAfterFinalFail) {
    HASH_CTX ctx;
    ASSERT_EQ(HASH_Init(&ctx, MD5_Environ()), 0);
    unsigned char digest[HASHLEN];
    // The length pointer may be null. Final ends the context, so a further Update or Final returns
    // -1 until the next Init.
    ASSERT_EQ(HASH_Final(&ctx, digest, nullptr), 0);
    EXPECT_EQ(HASH_Update(&ctx, "x", 1), -1);
    EXPECT_EQ(HASH_Final(&ctx, digest, nullptr), -1);
    EXPECT_EQ(HASH_Init(&ctx, nullptr), -1);
}

TEST(CvtHex, WritesLowerCaseDigitsAndANul) {
    unsigned char bin[HASHLEN];
    // i * 17 repeats one hex digit: 1 gives 0x11 and 15 gives 0xff. All sixteen digits thus occur,
    // and a wrong letter case would show.
    for (int i = 0; i < HASHLEN; i++)
        bin[i] = (unsigned char)(i * 17);
    // Room for the digits, the NUL at index HASHHEXLEN and one guard byte after it. The guard must
    // still be 'Z' at the end, which shows that CvtHex wrote nothing beyond the NUL.
    char hex[HASHHEXLEN + 2];
    memset(hex, 'Z', sizeof hex);
    CvtHex(bin, hex);
    EXPECT_STREQ(hex, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(hex[HASHHEXLEN + 1], 'Z');
}

TEST(Digest, Rfc2617ExampleGivesTheRfcsResponse) {
    const char *nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093", *cnonce = "0a4f113b";
    HASHHEX ha1, response;
    // The order is algorithm, user, realm, password, nonce, cnonce. The result is hex text, and in
    // that form it goes into DigestCalcResponse.
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, cnonce, ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    DigestCalcResponse(ha1, nonce, "00000001", cnonce, "auth", "GET", "/dir/index.html", nullptr, response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, SessionKeysQopVariantsAndAlgorithmCase) {
    const char *nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093", *cnonce = "0a4f113b";
    // Expected values computed independently from the RFC's formulas.
    struct Case {
        // The -sess rows have another ha1, because only there do nonce and cnonce enter it. A null
        // qop and an empty one both select the older formula without nonce count and cnonce.
        // hentity, the hash of the entity body, matters for auth-int alone.
        const char *alg, *qop, *method, *uri, *hentity, *ha1, *response;
    } cases[] = {
        {"md5", "auth", "GET", "/dir/index.html", nullptr, "939e7578ed9e3c518a452acee763bce9",
         "6629fae49393a05397450978507c4ef1"},
        {"MD5-sess", "auth", "GET", "/dir/index.html", nullptr, "5edb191b66dce1584c16cb7e7346fcee",
         "8e3825c57e897f5a0dec6c2d4e5059d0"},
        {"md5-SESS", "auth", "GET", "/dir/index.html", nullptr, "5edb191b66dce1584c16cb7e7346fcee",
         "8e3825c57e897f5a0dec6c2d4e5059d0"},
        {"MD5", "", "GET", "/dir/index.html", nullptr, "939e7578ed9e3c518a452acee763bce9",
         "670fd8c2df070c60b045671b8b24ff02"},
        {"MD5", nullptr, "GET", "/dir/index.html", nullptr, "939e7578ed9e3c518a452acee763bce9",
         "670fd8c2df070c60b045671b8b24ff02"},
        {"MD5", "auth-int", "POST", "/x", "841a2d689ad86bd1611447453c22c6fc", "939e7578ed9e3c518a452acee763bce9",
         "d5c70b23cc5d9669d9147927081bae95"},
    };
    for (const Case &c : cases) {
        HASHHEX ha1, response;
        DigestCalcHA1(c.alg, "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, cnonce, ha1);
        EXPECT_STREQ(ha1, c.ha1) << c.alg;
        DigestCalcResponse(ha1, nonce, "00000001", cnonce, c.qop, c.method, c.uri, c.hentity, response);
        EXPECT_STREQ(response, c.response) << c.alg << " qop " << (c.qop ? c.qop : "(null)");
    }
}

TEST(Dezivo, RecordsEachSubmittedCodeAndKeepsTheLast256) {
    // The records belong to the process, not to a test, so they are cleared at the start and again
    // at the end.
    dezivo_records_clear();
    EXPECT_EQ(dezivo_record_count(), 0u);
    EXPECT_EQ(dezivo_client_submit_code("acs.example", "/cwmp", 200), 0);
    EXPECT_EQ(dezivo_client_submit_code("[fe80::1]", "/x?y", 401), 0);
    ASSERT_EQ(dezivo_record_count(), 2u);
    dezivo_record r;
    ASSERT_EQ(dezivo_record_get(0, &r), 0);
    EXPECT_STREQ(r.host, "acs.example");
    EXPECT_STREQ(r.uri, "/cwmp");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(dezivo_record_get(1, &r), 0);
    EXPECT_STREQ(r.host, "[fe80::1]");
    EXPECT_EQ(r.status, 401);
    // Valid indexes run from 0 to count - 1; the count itself is refused.
    EXPECT_EQ(dezivo_record_get(2, &r), -1);

    std::string long_host(400, 'h');
    // The host is cut to 255 characters plus NUL, and a null uri is stored as an empty string.
    // Neither makes the record get lost.
    dezivo_client_submit_code(long_host.c_str(), nullptr, 500);
    ASSERT_EQ(dezivo_record_get(2, &r), 0);
    EXPECT_EQ(strlen(r.host), 255u);
    EXPECT_STREQ(r.uri, "");

    // With the three records above, 303 have been submitted and 256 are kept, so 47 drop out:
    // those three and statuses 0 to 43. Index 0 is therefore 44 and index 255 is 299.
    for (int i = 0; i < 300; i++)
        dezivo_client_submit_code("h", "/", i);
    EXPECT_EQ(dezivo_record_count(), 256u);
    ASSERT_EQ(dezivo_record_get(0, &r), 0);
    EXPECT_EQ(r.status, 44);  // the oldest kept of the 300
    ASSERT_EQ(dezivo_record_get(255, &r), 0);
    EXPECT_EQ(r.status, 299);
    dezivo_records_clear();
    EXPECT_EQ(dezivo_record_count(), 0u);
}

}  // namespace
