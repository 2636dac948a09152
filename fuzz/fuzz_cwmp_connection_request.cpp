// Arbitrary bytes as the head of an HTTP request to tolvnet-cwmp's
// connection request listener: every answer is a whole HTTP response that
// closes the connection, and none lets the request through (no nonce was
// handed out, so no Digest answer can be right).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "listener.h"

using namespace tolvnet_cwmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bool requested = false;
    ConnectionRequestListener listener(
        [](std::string *user, std::string *password) {
            *user = "acs";
            *password = "secret";
        },
        [&requested]() { requested = true; });
    listener.SetPath("/cr-0123");
    std::string answer = listener.Respond(std::string(reinterpret_cast<const char *>(data), size));
    if (requested || answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.find("200 OK") != std::string::npos ||
        answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0 ||
        answer.find("Connection: close\r\n") == std::string::npos)
        abort();
    return 0;
}
