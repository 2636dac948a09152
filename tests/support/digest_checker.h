// The server side of HTTP Digest for tests, as a server that checks what
// it is sent would do: challenges with the nonces the test chooses, and a
// verdict on each Authorization value (RFC 7616 section 3.4, RFC 2069 for a
// challenge without qop) that also remembers the last nonce count of every
// nonce and refuses a count that does not go up (a replay).  The hashes are
// OpenSSL's (test_bytes.h), independent of the library's.
//
//   tolvnet_test::DigestChecker acs("acs", "cpe", "pw");
//   server.Respond([&](const RecordedRequest &q, ScriptedHttpServer::After *after) {
//       *after = ScriptedHttpServer::After::kClose;
//       return acs.Check(q).empty() ? ok_response : acs.Unauthorized("n1", false);
//   });
#ifndef TOLVNET_TEST_DIGEST_CHECKER_H
#define TOLVNET_TEST_DIGEST_CHECKER_H

#include <map>
#include <string>
#include <vector>

#include "scripted_http_server.h"

namespace tolvnet_test {

// The parameters of a Digest Authorization (or WWW-Authenticate) value,
// quotes removed; "" when the value is not Digest.
std::map<std::string, std::string> DigestParams(const std::string &value);

class DigestChecker {
  public:
    DigestChecker(std::string realm, std::string user, std::string password)
        : realm_(std::move(realm)), user_(std::move(user)), password_(std::move(password)) {}

    // "MD5" (the default), "MD5-sess", "SHA-256" or "SHA-256-sess".
    void SetAlgorithm(const std::string &algorithm) { algorithm_ = algorithm; }
    // Challenge with qop="auth" (the default) or without qop (RFC 2069).
    void SetQop(bool on) { qop_ = on; }

    // The WWW-Authenticate value for nonce.
    std::string Challenge(const std::string &nonce, bool stale = false) const;
    // A whole 401 response with that challenge (Connection: close when
    // close is set).
    std::string Unauthorized(const std::string &nonce, bool stale, bool close) const;

    // The response digest a client must send.
    std::string Expected(const std::string &method, const std::string &uri, const std::string &nonce,
                         const std::string &nc, const std::string &cnonce) const;

    // "" when the request's Authorization is a correct answer with a count
    // above the last one seen for its nonce (which is then recorded);
    // otherwise why not.
    std::string Check(const RecordedRequest &request);

    // The nonce counts accepted, in order.
    const std::vector<std::string> &AcceptedCounts() const { return accepted_; }

  private:
    std::string realm_, user_, password_;
    std::string algorithm_ = "MD5";
    bool qop_ = true;
    std::map<std::string, unsigned long> last_count_;
    std::vector<std::string> accepted_;
};

}  // namespace tolvnet_test

#endif
