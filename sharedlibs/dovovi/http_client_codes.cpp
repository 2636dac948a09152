// Texts of the HTTP client's disconnection reasons, request results and
// authentication failures.
#include "dovovi_codes_internal.h"
#include "http_client.h"

namespace dovovi {

namespace {

const CodeText kCloseTexts[] = {
    {HTTP_CLOSE_DISCONNECT, "closed in order by disconnect()"},
    {HTTP_CLOSE_FAILURE, "a failure found by the client"},
    {HTTP_CLOSE_INPUT_TIMEOUT, "timed out waiting for the server"},
    {HTTP_CLOSE_AFTER_RESPONSE, "closed after the response (the next request needs a new connection)"},
    {HTTP_CLOSE_UNEXPECTED_INPUT, "closed: the server sent data no request asked for"},
    {HTTP_CLOSE_WRITE_FAILED, "closed: the request could not be written whole"},
};

const CodeText kRequestTexts[] = {
    {HTTP_REQ_OK, "done"},
    {HTTP_REQ_HELD_BACK, "output held back until the socket takes more"},
    {HTTP_REQ_ERR_FAILED, "no connection, wrong mode or method, or no memory"},
    {HTTP_REQ_ERR_METHOD, "a method without text, or a multipart header that could not be formatted"},
    {HTTP_REQ_ERR_GZIP, "the gzip body could not be finished"},
    {HTTP_REQ_ERR_TARGET, "a control character or a space in the request target or the Host value"},
    {HTTP_REQ_ERR_HEADER, "a header value with a control character, or an extra line that is no \"Name: value\""},
    {HTTP_REQ_ERR_WRITE, "the request could not be written whole (connection closed)"},
};

const CodeText kAuthTexts[] = {
    {HTTP_AUTH_OK, "no failure"},
    {HTTP_AUTH_UNKNOWN_SCHEME, "the challenge's scheme is neither Basic nor Digest"},
    {HTTP_AUTH_UNKNOWN_ALGORITHM, "the Digest algorithm is none of MD5, MD5-sess, SHA-256 and SHA-256-sess"},
    {HTTP_AUTH_QOP_UNSUPPORTED, "the Digest challenge offers no qop \"auth\" (auth-int only)"},
    {HTTP_AUTH_INCOMPLETE, "the Digest challenge lacks its nonce or realm"},
    {HTTP_AUTH_NO_CREDENTIALS, "no user name and password to answer the challenge with"},
    {HTTP_AUTH_REFUSED, "the credentials were refused"},
    {HTTP_AUTH_NO_CHALLENGE, "the 401 carried no challenge"},
    {HTTP_AUTH_NOT_SENT, "the answer to the challenge could not be sent"},
};

}  // namespace

const char *http_close_reason_strerror(int reason) {
    const char *text = find_code_text(kCloseTexts, reason);
    return text ? text : csock_reason_strerror(reason);
}

const char *http_request_strerror(int code) { return code_text(kRequestTexts, code); }

const char *http_auth_strerror(int code) { return code_text(kAuthTexts, code); }

}  // namespace dovovi
