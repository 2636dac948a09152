// Texts of the HTTP client's disconnection reasons and request results.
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
    {HTTP_REQ_ERR_WRITE, "the request could not be written whole (connection closed)"},
};

}  // namespace

const char *http_close_reason_strerror(int reason) {
    const char *text = find_code_text(kCloseTexts, reason);
    return text ? text : csock_reason_strerror(reason);
}

const char *http_request_strerror(int code) { return code_text(kRequestTexts, code); }

}  // namespace dovovi
