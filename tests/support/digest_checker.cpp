#include "digest_checker.h"

#include <stdlib.h>
#include <strings.h>

#include "test_bytes.h"

namespace tolvnet_test {

std::map<std::string, std::string> DigestParams(const std::string &value) {
    std::map<std::string, std::string> out;
    if (strncasecmp(value.c_str(), "Digest ", 7) != 0)
        return out;
    size_t i = 7;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == ','))
            i++;
        size_t eq = value.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string name = value.substr(i, eq - i);
        i = eq + 1;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            size_t close = value.find('"', i + 1);
            if (close == std::string::npos)
                close = value.size();
            v = value.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t end = value.find(',', i);
            if (end == std::string::npos)
                end = value.size();
            v = value.substr(i, end - i);
            i = end;
        }
        out[name] = v;
    }
    return out;
}

std::string DigestChecker::Challenge(const std::string &nonce, bool stale) const {
    std::string v = "Digest realm=\"" + realm_ + "\", nonce=\"" + nonce + "\"";
    if (qop_)
        v += ", qop=\"auth\"";
    v += ", algorithm=" + algorithm_;
    if (stale)
        v += ", stale=true";
    return v;
}

std::string DigestChecker::Unauthorized(const std::string &nonce, bool stale, bool close) const {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + Challenge(nonce, stale) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "Content-Length: 0\r\n\r\n";
}

std::string DigestChecker::Expected(const std::string &method, const std::string &uri, const std::string &nonce,
                                    const std::string &nc, const std::string &cnonce) const {
    bool sha = algorithm_.compare(0, 7, "SHA-256") == 0;
    auto h = [sha](const std::string &s) { return sha ? Sha256Hex(s) : Md5Hex(s); };
    std::string ha1 = h(user_ + ":" + realm_ + ":" + password_);
    if (algorithm_.size() > 5 && algorithm_.compare(algorithm_.size() - 5, 5, "-sess") == 0)
        ha1 = h(ha1 + ":" + nonce + ":" + cnonce);
    std::string ha2 = h(method + ":" + uri);
    if (!qop_)
        return h(ha1 + ":" + nonce + ":" + ha2);
    return h(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

std::string DigestChecker::Check(const RecordedRequest &request) {
    std::string value = request.Header("Authorization");
    if (value.empty())
        return "no Authorization";
    std::map<std::string, std::string> p = DigestParams(value);
    if (p.empty())
        return "not Digest: " + value;
    if (p["username"] != user_ || p["realm"] != realm_ || p["uri"] != request.target)
        return "wrong user, realm or uri: " + value;
    if (!p.count("algorithm") || strcasecmp(p["algorithm"].c_str(), algorithm_.c_str()) != 0)
        return "wrong algorithm: " + value;
    if (qop_ != (p.count("qop") != 0) || qop_ != (p.count("nc") != 0))
        return "qop and nc do not follow the challenge: " + value;
    if (p["response"] != Expected(request.method, request.target, p["nonce"], p["nc"], p["cnonce"]))
        return "wrong response: " + value;
    if (qop_) {
        unsigned long nc = strtoul(p["nc"].c_str(), nullptr, 16);
        auto it = last_count_.find(p["nonce"]);
        if (it != last_count_.end() && nc <= it->second)
            return "replayed nonce count " + p["nc"] + ": " + value;
        last_count_[p["nonce"]] = nc;
        accepted_.push_back(p["nc"]);
    } else {
        accepted_.push_back("");
    }
    return "";
}

}  // namespace tolvnet_test
