// Named result and reason codes: every family's constants keep their values,
// each has a text of its own, unknown values read as "unknown", and the
// operations really return the constants their documentation names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "charencoding.h"
#include "http_client.h"
#include "http_misc.h"
#include "http_receiver.h"
#include "soap_gen.h"
#include "xml_tokens.h"
#include "xmldata.h"
#include "zelcsock.h"
#include "zelslab.h"

namespace {

struct Family {
    const char *name;
    const char *(*text)(int);
    // Each named constant with the value it has always had.
    std::vector<std::pair<int, int>> codes;  // {constant, value}
    // Values no constant of the family has.
    std::vector<int> unknown;
};

const char *receiver_text(int code) { return dovovi::http_receiver_strerror((uint32_t)code); }

std::vector<Family> Families() {
    using namespace dovovi;
    return {
        {"tokenizer",
         xmldata_tokenizer_strerror,
         {{XMLTOK_OK, 0},
          {XMLTOK_END, -1},
          {XMLTOK_TEXT_OUTSIDE_MARKUP, -2},
          {XMLTOK_EOF_AFTER_LT, -3},
          {XMLTOK_END_TAG_NOT_OPEN, -5},
          {XMLTOK_EOF_IN_END_TAG, -6},
          {XMLTOK_SPACE_IN_END_TAG, -7},
          {XMLTOK_END_TAG_MISMATCH, -8},
          {XMLTOK_EOF_IN_MARKUP, -10},
          {XMLTOK_EOF_IN_CONTENT, -12},
          {XMLTOK_EMPTY_NAME, -13},
          {XMLTOK_EOF_IN_ATTRIBUTES, -14},
          {XMLTOK_NO_MEMORY, -20},
          {XMLTOK_TAG_NOT_CLOSED, -22}},
         {-4, -9, -11, -21, -23, 1, -980}},
        {"struct parser",
         xmldata_parser_strerror,
         {{XMLPARSE_OK, 0},
          {XMLPARSE_BAD_DATETIME, -1},
          {XMLPARSE_NOT_SIMPLE, -2},
          {XMLPARSE_BAD_NUMBER, -4},
          {XMLPARSE_RANGE_OR_MEMORY, -5},
          {XMLPARSE_ELEMENT_IN_SIMPLE, -8},
          {XMLPARSE_SIMPLE_NOT_CLOSED, -9},
          {XMLPARSE_WRITE_ONLY_MEMBER, -10},
          {XMLPARSE_NO_MEMORY, -19},
          {XMLPARSE_SECOND_ONCE, -980},
          {XMLPARSE_WRAPPER_EXTRA, -992},
          {XMLPARSE_TEXT_BETWEEN_MEMBERS, -994},
          {XMLPARSE_UNKNOWN_RECORD, -995},
          {XMLPARSE_EOF_IN_STRUCT, -996},
          {XMLPARSE_BAD_FIRST_RECORD, -997},
          {XMLPARSE_NAME_MISMATCH, -998}},
         {-979, -981, -993, -999, -11, 1}},
        {"request",
         http_request_strerror,
         {{HTTP_REQ_OK, 0},
          {HTTP_REQ_HELD_BACK, 1},
          {HTTP_REQ_ERR_FAILED, -1},
          {HTTP_REQ_ERR_METHOD, -2},
          {HTTP_REQ_ERR_GZIP, -3},
          {HTTP_REQ_ERR_TARGET, -4},
          {HTTP_REQ_ERR_HEADER, -5},
          {HTTP_REQ_ERR_WRITE, -6}},
         {2, -7, -100}},
        {"authentication failure",
         http_auth_strerror,
         {{HTTP_AUTH_OK, 0},
          {HTTP_AUTH_UNKNOWN_SCHEME, 1},
          {HTTP_AUTH_UNKNOWN_ALGORITHM, 2},
          {HTTP_AUTH_QOP_UNSUPPORTED, 3},
          {HTTP_AUTH_INCOMPLETE, 4},
          {HTTP_AUTH_NO_CREDENTIALS, 5},
          {HTTP_AUTH_REFUSED, 6},
          {HTTP_AUTH_NO_CHALLENGE, 7},
          {HTTP_AUTH_NOT_SENT, 8}},
         {9, -1, 100}},
        {"close reason",
         http_close_reason_strerror,
         {{HTTP_CLOSE_DISCONNECT, 0},
          {HTTP_CLOSE_FAILURE, 1},
          {HTTP_CLOSE_INPUT_TIMEOUT, 2},
          {HTTP_CLOSE_AFTER_RESPONSE, 3},
          {HTTP_CLOSE_UNEXPECTED_INPUT, 4},
          {HTTP_CLOSE_WRITE_FAILED, 5},
          {CSOCK_REASON_PEER_CLOSED, 10},
          {CSOCK_REASON_RESET, 11},
          {CSOCK_REASON_REFUSED, 12},
          {CSOCK_REASON_UNREACHABLE, 13},
          {CSOCK_REASON_TIMED_OUT, 14},
          {CSOCK_REASON_SOCKET_ERROR, 15},
          {CSOCK_REASON_NO_MEMORY, 16},
          {CSOCK_REASON_TLS_ERROR, 17},
          {CSOCK_REASON_TLS_TRUNCATED, 18},
          {CSOCK_REASON_NO_DESCRIPTORS, 19},
          {CSOCK_REASON_TLS_HANDSHAKE, 100},
          {CSOCK_REASON_TLS_UNTRUSTED, 101},
          {CSOCK_REASON_TLS_NAME_MISMATCH, 102},
          {CSOCK_REASON_TLS_TIMEOUT, 103}},
         {6, 9, 20, 99, 104, -1}},
        {"platform reason",
         csock_reason_strerror,
         {{CSOCK_REASON_NONE, 0},
          {CSOCK_REASON_FAILURE, 1},
          {CSOCK_REASON_PEER_CLOSED, 10},
          {CSOCK_REASON_RESET, 11},
          {CSOCK_REASON_REFUSED, 12},
          {CSOCK_REASON_UNREACHABLE, 13},
          {CSOCK_REASON_TIMED_OUT, 14},
          {CSOCK_REASON_SOCKET_ERROR, 15},
          {CSOCK_REASON_NO_MEMORY, 16},
          {CSOCK_REASON_TLS_ERROR, 17},
          {CSOCK_REASON_TLS_TRUNCATED, 18},
          {CSOCK_REASON_NO_DESCRIPTORS, 19},
          {CSOCK_REASON_TLS_HANDSHAKE, 100},
          {CSOCK_REASON_TLS_UNTRUSTED, 101},
          {CSOCK_REASON_TLS_NAME_MISMATCH, 102},
          {CSOCK_REASON_TLS_TIMEOUT, 103}},
         {2, 3, 9, 20, 99, 104, -1}},
        {"receiver failure",
         receiver_text,
         {{http_receiver::RF_None, 0},
          {http_receiver::RF_StatusBelow100, 2},
          {http_receiver::RF_FirstChunkSize, 4},
          {http_receiver::RF_NextChunkSize, 5},
          {http_receiver::RF_HeaderWithoutColon, 6},
          {http_receiver::RF_ContentLengthNaN, 7},
          {http_receiver::RF_ContentLengthHuge, 8},
          {http_receiver::RF_ChunkEnd, 11},
          {http_receiver::RF_LineTooLong, 12},
          {http_receiver::RF_HeaderTooLarge, 13},
          {http_receiver::RF_TooManyHeaders, 14},
          {http_receiver::RF_ContentLengthDiffers, 15},
          {http_receiver::RF_NoMemory, 16},
          {http_receiver::RF_HeaderControlChar, 17}},
         {1, 3, 9, 10, 18, -1}},
        {"receiver payload",
         http_receiver_payload_strerror,
         {{http_receiver::GP_BadGzipHeader, -1},
          {http_receiver::GP_InflateError, -2},
          {http_receiver::GP_StreamSetup, -3}},
         {0, -4, 1}},
        {"URL",
         http_url_strerror,
         {{URL_OK, 0},
          {URL_ERR_NULL, -1},
          {URL_ERR_SCHEME, -2},
          {URL_ERR_BRACKET, -3},
          {URL_ERR_PORT_SYNTAX, -5},
          {URL_ERR_PORT_RANGE, -6},
          {URL_ERR_EMPTY_HOST, -7},
          {URL_ERR_HOST_COPY, -8},
          {URL_ERR_PATH_COPY, -9},
          {URL_ERR_CHARACTER, -10}},
         {-4, -11, 1}},
        {"charset",
         charencoding_strerror,
         {{CHARSET_OK, 0}, {CHARSET_INVALID_UTF8, -1}, {CHARSET_UNREPRESENTABLE, -2}},
         {-3, 1}},
        {"punycode",
         punycode_strerror,
         {{punycode_success, 0}, {punycode_bad_input, 1}, {punycode_big_output, 2}, {punycode_overflow, 3}},
         {4, -1}},
        // The node writer's error field.
        {"node writer",
         xmlgen_strerror,
         {{XMLGEN_OK, 0}, {XMLGEN_FAILED, 1}, {XMLGEN_FORBIDDEN_CHARACTER, 2}},
         {3, -1}},
    };
}

}  // namespace

TEST(ResultCodes, EveryNamedCodeHasItsValueAndATextOfItsOwn) {
    for (const Family &f : Families()) {
        std::set<std::string> texts;
        for (const auto &c : f.codes) {
            EXPECT_EQ(c.first, c.second) << f.name;
            const char *t = f.text(c.first);
            ASSERT_NE(t, nullptr) << f.name << " " << c.first;
            EXPECT_STRNE(t, "") << f.name << " " << c.first;
            EXPECT_STRNE(t, "unknown") << f.name << " " << c.first;
            EXPECT_TRUE(texts.insert(t).second) << f.name << ": text of " << c.first << " repeated: " << t;
        }
        for (int v : f.unknown)
            EXPECT_STREQ(f.text(v), "unknown") << f.name << " " << v;
    }
}

TEST(ResultCodes, ParserTextsCoverTheTokenizerCodesItPassesOn) {
    // A tokenizer code the parser has no meaning of its own for reads as the
    // tokenizer's text; the shared codes name both meanings.
    for (int code : {dovovi::XMLTOK_EOF_AFTER_LT, dovovi::XMLTOK_EOF_IN_END_TAG, dovovi::XMLTOK_EMPTY_NAME,
                     dovovi::XMLTOK_NO_MEMORY, dovovi::XMLTOK_TAG_NOT_CLOSED})
        EXPECT_STREQ(dovovi::xmldata_parser_strerror(code), dovovi::xmldata_tokenizer_strerror(code)) << code;
    for (int code : {-2, -5, -8, -10}) {
        std::string t = dovovi::xmldata_parser_strerror(code);
        EXPECT_NE(t.find("(tokenizer)"), std::string::npos) << code << ": " << t;
    }
}

// The constants are what the operations return.
TEST(ResultCodes, OperationsReturnTheNamedCodes) {
    struct TokCase {
        const char *doc;
        int code;
    } tok[] = {
        {"<a></b>", dovovi::XMLTOK_END_TAG_MISMATCH},
        {"<a>", dovovi::XMLTOK_EOF_IN_CONTENT},
        {"x", dovovi::XMLTOK_TEXT_OUTSIDE_MARKUP},
        {"</a>", dovovi::XMLTOK_END_TAG_NOT_OPEN},
        {"<a/>", dovovi::XMLTOK_END},
        {"<a x='1' / >", dovovi::XMLTOK_TAG_NOT_CLOSED},
    };
    for (const TokCase &c : tok)
        EXPECT_EQ(tolvnet_test::Tokenize(c.doc).code, c.code) << c.doc;

    char *host = nullptr, *path = nullptr;
    int https = 0;
    unsigned int port = 0;
    EXPECT_EQ(http_parse_url("gopher://h/", &https, &host, &port, &path), URL_ERR_SCHEME);
    EXPECT_EQ(http_parse_url("http://h:0/", &https, &host, &port, &path), URL_ERR_PORT_RANGE);
    ASSERT_EQ(http_parse_url("http://h:8/p", &https, &host, &port, &path), URL_OK);
    slab_cbcontext_free(host, __FILE__, __LINE__);
    slab_cbcontext_free(path, __FILE__, __LINE__);

    char bad[] = "\xC0\xAF";
    EXPECT_EQ(ConvertStringFromUTF8ToISO8859_1_With_Fallback(bad, 0), CHARSET_INVALID_UTF8);
    char wide[] = "\xE2\x82\xAC";
    EXPECT_EQ(ConvertStringFromUTF8ToISO8859_1_With_Fallback(wide, 0), CHARSET_UNREPRESENTABLE);

    dovovi::http_client c;
    EXPECT_EQ(c.send_header(), dovovi::HTTP_REQ_ERR_FAILED);
    EXPECT_EQ(c.request_begin_ex(dovovi::GET, "h", "/"), dovovi::HTTP_REQ_ERR_FAILED);
}
