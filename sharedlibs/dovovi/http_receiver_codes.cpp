// Texts of the response receiver's failure codes.
#include "dovovi_codes_internal.h"
#include "http_receiver.h"

namespace dovovi {

namespace {

const CodeText kFailureTexts[] = {
    {http_receiver::RF_None, "no failure"},
    {http_receiver::RF_StatusBelow100, "status code below 100"},
    {http_receiver::RF_FirstChunkSize, "the first chunk-size line holds no chunk size"},
    {http_receiver::RF_NextChunkSize, "a later chunk-size line holds no chunk size"},
    {http_receiver::RF_HeaderWithoutColon, "a header or trailer line without ':'"},
    {http_receiver::RF_ContentLengthNaN, "Content-Length is not a number"},
    {http_receiver::RF_ContentLengthHuge, "Content-Length above 9223372036854775807"},
    {http_receiver::RF_ChunkEnd, "no empty line after the data of a chunk"},
    {http_receiver::RF_LineTooLong, "a line longer than the line limit"},
    {http_receiver::RF_HeaderTooLarge, "a header larger than the header limit"},
    {http_receiver::RF_TooManyHeaders, "more header lines than the limit"},
    {http_receiver::RF_ContentLengthDiffers, "Content-Length values that differ"},
    {http_receiver::RF_NoMemory, "no memory to read or hold a line"},
    {http_receiver::RF_HeaderControlChar, "a header line holding a NUL or another control character"},
};

const CodeText kPayloadTexts[] = {
    {http_receiver::GP_BadGzipHeader, "the gzip header is not as expected"},
    {http_receiver::GP_InflateError, "inflate failed or the gzip trailer does not match"},
    {http_receiver::GP_StreamSetup, "the inflate stream could not be set up"},
};

}  // namespace

const char *http_receiver_strerror(uint32_t failure_code) {
    return failure_code > 0x7fffffffu ? kUnknownCodeText : code_text(kFailureTexts, (int)failure_code);
}

const char *http_receiver_payload_strerror(int code) { return code_text(kPayloadTexts, code); }

}  // namespace dovovi
