// Checking an enveloped signature over a SOAP Body: see soap_signature.h.
#include "soap_signature.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <utility>

#include "charencoding.h"
#include "dovoviio_base.h"
#include "net_dictionary.h"
#include "xmlcanon.h"
#include "xmldata.h"
#include "zelslab.h"

namespace tolvnet_tool {

namespace {

const char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
const char kC14n[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const char kExcC14n[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

struct Algorithm {
    const char *uri;
    const char *name;
    const EVP_MD *(*md)();
};
const Algorithm kDigests[] = {
    {"http://www.w3.org/2000/09/xmldsig#sha1", "SHA-1", EVP_sha1},
    {"http://www.w3.org/2001/04/xmlenc#sha256", "SHA-256", EVP_sha256},
};
const Algorithm kSignatures[] = {
    {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", "RSA-SHA1", EVP_sha1},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "RSA-SHA256", EVP_sha256},
};

// The row of table whose URI is uri: its hash into *md and its name into
// *name; false, with why naming the unsupported method, when there is none.
template <size_t N>
bool ChooseAlgorithm(const Algorithm (&table)[N], const char *what, const std::string &uri, const EVP_MD **md,
                     const char **name, std::string *why) {
    for (const auto &a : table)
        if (uri == a.uri) {
            *md = a.md();
            *name = a.name;
            return true;
        }
    *why = std::string("unsupported ") + what + " method '" + uri + "'";
    return false;
}

// The next start or end tag of the tokenizer into *e, text passed over: 1,
// 0 at the end of the input, or the tokenizer's negative code.
int NextTag(dovovi::XMLStreamParserInput &tokenizer, dovovi::XMLBasicElement **e) {
    for (;;) {
        int r = tokenizer.GetNextXMLElement(e);
        if (r == dovovi::XMLTOK_END)
            return 0;
        if (r < 0)
            return r;
        if ((*e)->kind == dovovi::XMLBasicElement::kStartTag || (*e)->kind == dovovi::XMLBasicElement::kEndTag)
            return 1;
    }
}

struct SlabDeleter {
    void operator()(unsigned char *p) const { slab_cbcontext_free(p, __FILE__, __LINE__); }
};
using SlabText = std::unique_ptr<unsigned char, SlabDeleter>;

// The part of a tag name after its last ':' (what the capture compares).
std::string LastLocal(const std::string &name) {
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Prefix and local name split at the first ':' (as the canonicalizer does).
void SplitName(const std::string &name, std::string *prefix, std::string *local) {
    size_t colon = name.find(':');
    *prefix = colon == std::string::npos ? "" : name.substr(0, colon);
    *local = colon == std::string::npos ? name : name.substr(colon + 1);
}

void AppendUtf8(std::string *out, unsigned long cp) {
    unsigned char bytes[4];
    unsigned long n = ConvertSingleUnicodeCodepointTo_UTF8_WithFallback(cp, bytes, 4, '.');
    out->append(reinterpret_cast<char *>(bytes), n);
}

// A value with the predefined and numeric references resolved; others stay
// as written (the canonicalizer reports them).
std::string ResolveReferences(const std::string &raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        size_t semi = raw[i] == '&' ? raw.find(';', i) : std::string::npos;
        if (semi == std::string::npos) {
            out += raw[i];
            continue;
        }
        std::string name = raw.substr(i + 1, semi - i - 1);
        static const std::pair<const char *, char> kNamed[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        bool done = false;
        for (const auto &n : kNamed)
            if (name == n.first) {
                out += n.second;
                done = true;
            }
        if (!done && name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x';
            const char *digits = name.c_str() + (hex ? 2 : 1);
            char *end = nullptr;
            unsigned long cp = strtoul(digits, &end, hex ? 16 : 10);
            if (*digits && end && *end == '\0' && cp > 0 && cp <= 0x10FFFF) {
                AppendUtf8(&out, cp);
                done = true;
            }
        }
        if (!done) {
            out += raw[i];
            continue;
        }
        i = semi;
    }
    return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name="value" pairs of a start tag's raw attribute text.  Reading stops
// at anything malformed: the canonicalizer reports that later.
std::vector<std::pair<std::string, std::string>> ParseAttributes(const char *raw) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!raw)
        return out;
    const char *p = raw;
    for (;;) {
        while (IsSpace(*p))
            p++;
        const char *name = p;
        while (*p && *p != '=' && !IsSpace(*p) && *p != '/')
            p++;
        std::string key(name, (size_t)(p - name));
        while (IsSpace(*p))
            p++;
        if (key.empty() || *p != '=')
            return out;
        p++;
        while (IsSpace(*p))
            p++;
        char quote = *p;
        if (quote != '"' && quote != '\'')
            return out;
        const char *value = ++p;
        while (*p && *p != quote)
            p++;
        if (!*p)
            return out;
        out.emplace_back(key, ResolveReferences(std::string(value, (size_t)(p - value))));
        p++;
    }
}

std::string Attribute(const char *raw, const char *name) {
    for (const auto &a : ParseAttributes(raw))
        if (a.first == name)
            return a.second;
    return std::string();
}

// The namespace declarations in force, one frame per open element.
class NamespaceTracker {
  public:
    void Open(const char *raw_attributes) {
        frames_.emplace_back();
        for (const auto &a : ParseAttributes(raw_attributes)) {
            if (a.first == "xmlns")
                frames_.back().emplace_back("", a.second);
            else if (a.first.compare(0, 6, "xmlns:") == 0)
                frames_.back().emplace_back(a.first.substr(6), a.second);
        }
    }
    void Close() {
        if (!frames_.empty())
            frames_.pop_back();
    }
    // The URI of prefix, looking from the innermost frame outwards but
    // skipping the `skip` innermost ones; NULL when unbound.
    const std::string *Lookup(const std::string &prefix, size_t skip) const {
        if (skip > frames_.size())
            return nullptr;
        for (size_t i = frames_.size() - skip; i > 0; i--)
            for (const auto &d : frames_[i - 1])
                if (d.first == prefix)
                    return &d.second;
        return nullptr;
    }

    // Every declaration in force, skipping the `skip` innermost frames: the
    // innermost of each prefix.
    std::vector<std::pair<std::string, std::string>> InForce(size_t skip) const {
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = frames_.size() > skip ? frames_.size() - skip : 0; i > 0; i--)
            for (const auto &d : frames_[i - 1]) {
                bool seen = false;
                for (const auto &o : out)
                    seen = seen || o.first == d.first;
                if (!seen)
                    out.push_back(d);
            }
        return out;
    }

  private:
    std::vector<std::vector<std::pair<std::string, std::string>>> frames_;
};

// A capture of the tokenizer, mirrored: waiting (0), running (depth), done.
struct Mirror {
    int depth = 0;  // 0 waiting, n >= 1 running, -1 done
    bool Running() const { return depth >= 1; }
    void Open() {
        if (depth >= 1)
            depth++;
    }
    void Close() {
        if (depth == 1)
            depth = -1;
        else if (depth > 1)
            depth--;
    }
};

int AppendByte(void *context, unsigned char b) {
    static_cast<std::string *>(context)->push_back((char)b);
    return 0;
}

// Base64 text with white space (as in DigestValue and SignatureValue):
// whole groups of four characters, padding only at the end.
bool DecodeBase64(const std::string &text, std::vector<unsigned char> *out) {
    out->clear();
    unsigned long bits = 0;
    int nbits = 0;
    size_t symbols = 0, pad = 0;
    for (char c : text) {
        if (IsSpace(c))
            continue;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            pad++;
            continue;
        } else
            return false;
        if (pad)
            return false;  // data after padding
        symbols++;
        bits = (bits << 6) | (unsigned long)v;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out->push_back((unsigned char)(bits >> nbits));
            bits &= (1ul << nbits) - 1;
        }
    }
    bool groups = (symbols + pad) % 4 == 0 && pad <= 2 && (pad == 0 || symbols % 4 == 4 - pad);
    return groups && bits == 0 && !out->empty();
}

}  // namespace

bool CaptureSoapSignature(const std::vector<unsigned char> &message, SoapSignatureParts *parts, std::string *why) {
    dovovi::BufferInputStream in(const_cast<char *>(reinterpret_cast<const char *>(message.data())), message.size(),
                                 true);
    dovovi::XMLStreamParserInput tokenizer(&in);
    tokenizer.SetUTF8(true);
    if (tokenizer.EnableSoapSignatureExtraction() != 0) {
        *why = "out of memory";
        return false;
    }

    // Read the whole message, keeping track of namespaces and of where the
    // tokenizer's captures of Body, Signature and SignedInfo start.
    NamespaceTracker namespaces;
    Mirror body, signature;
    bool body_seen = false, signed_info_seen = false;
    std::string signature_namespace;
    dovovi::XMLBasicElement *e = nullptr;
    int r;
    while ((r = NextTag(tokenizer, &e)) > 0) {
        if (e->kind == dovovi::XMLBasicElement::kEndTag) {
            namespaces.Close();
            body.Close();
            signature.Close();
            continue;
        }
        std::string name = e->name, prefix, local;
        SplitName(name, &prefix, &local);
        std::string last_local = LastLocal(name);
        namespaces.Open(e->attributes);
        body.Open();
        signature.Open();
        if (!body_seen && last_local == "Body") {
            body_seen = true;
            body.depth = 1;
            const std::string *uri = namespaces.Lookup(prefix, 1);
            parts->body_local = local;
            parts->body_uri = uri ? *uri : "";
            parts->body_outside = namespaces.InForce(1);
        } else if (body.Running() && signature.depth == 0 && last_local == "Signature") {
            signature.depth = 1;
            const std::string *own = namespaces.Lookup(prefix, 0);
            signature_namespace = own ? *own : "";
        } else if (signature.Running() && !signed_info_seen && last_local == "SignedInfo") {
            signed_info_seen = true;
            const std::string *own = namespaces.Lookup(prefix, 0);
            parts->signed_info_local = local;
            parts->signed_info_namespace = own ? *own : "";
            parts->signed_info_outside = namespaces.InForce(1);
        }
    }
    if (r < 0) {
        char buf[192];
        snprintf(buf, sizeof buf, "the message is not well-formed XML (tokenizer error %d: %s)", r,
                 dovovi::xmldata_tokenizer_strerror(r));
        *why = buf;
        return false;
    }

    unsigned char *b = nullptr, *dv = nullptr, *si = nullptr, *sv = nullptr;
    if (tokenizer.GetExtractedSoapSignature(&b, &dv, &si, &sv) != 0) {
        *why = !body_seen             ? "the message has no Body"
               : signature.depth == 0 ? "the Body holds no Signature"
                                      : "no enveloped signature in the Body (a part of Signature is missing, or "
                                        "the message has more than one Body)";
        return false;
    }
    SlabText body_text(b), digest_value(dv), signed_info(si), signature_value(sv);
    parts->body = reinterpret_cast<char *>(b);
    parts->digest_value = reinterpret_cast<char *>(dv);
    parts->signed_info = reinterpret_cast<char *>(si);
    parts->signature_value = reinterpret_cast<char *>(sv);
    // The capture goes by local name.  An element called Signature in any
    // other namespace is content of the Body, not a signature: leaving it out
    // of the digest would let whatever it holds pass unsigned.
    if (signature_namespace != kDsigNamespace) {
        *why = "the Signature element is not in the XML Signature namespace";
        return false;
    }
    if (parts->signed_info_namespace != kDsigNamespace) {
        *why = "the SignedInfo element is not in the XML Signature namespace";
        return false;
    }
    return true;
}

bool ReadSignedInfo(const std::string &signed_info, SignedInfoAlgorithms *algorithms, std::string *why) {
    dovovi::BufferInputStream in(const_cast<char *>(signed_info.data()), signed_info.size(), true);
    dovovi::XMLStreamParserInput tokenizer(&in);
    tokenizer.SetUTF8(true);
    // Local names of the open elements down to the deepest that counts
    // (a Transform's InclusiveNamespaces, five levels down): deeper ones
    // only count in depth, so that a deep SignedInfo costs no more than its
    // length.
    const size_t kDeepest = 5;
    std::vector<std::string> path;
    size_t depth = 0;
    std::string canonicalization, signature_method, digest_method;
    std::vector<std::string> transforms;
    int references = 0;
    dovovi::XMLBasicElement *e = nullptr;
    int r;
    while ((r = NextTag(tokenizer, &e)) > 0) {
        if (e->kind == dovovi::XMLBasicElement::kEndTag) {
            if (depth > 0 && path.size() == depth--)
                path.pop_back();
            continue;
        }
        if (++depth > kDeepest)
            continue;
        std::string local = LastLocal(e->name);
        path.push_back(local);
        std::string where;
        for (const auto &p : path)
            where += "/" + p;
        if (where == "/SignedInfo/CanonicalizationMethod")
            canonicalization = Attribute(e->attributes, "Algorithm");
        else if (where == "/SignedInfo/SignatureMethod")
            signature_method = Attribute(e->attributes, "Algorithm");
        else if (where == "/SignedInfo/Reference") {
            references++;
            algorithms->reference_uri = Attribute(e->attributes, "URI");
        } else if (where == "/SignedInfo/Reference/Transforms/Transform")
            transforms.push_back(Attribute(e->attributes, "Algorithm"));
        else if (where == "/SignedInfo/CanonicalizationMethod/InclusiveNamespaces")
            algorithms->signed_info_prefixes = Attribute(e->attributes, "PrefixList");
        else if (where == "/SignedInfo/Reference/Transforms/Transform/InclusiveNamespaces" && !transforms.empty() &&
                 transforms.back() == kExcC14n)
            algorithms->body_prefixes = Attribute(e->attributes, "PrefixList");
        else if (where == "/SignedInfo/Reference/DigestMethod")
            digest_method = Attribute(e->attributes, "Algorithm");
    }
    if (r < 0) {
        *why = "the SignedInfo element cannot be read";
        return false;
    }

    if (references != 1) {
        *why = references == 0 ? "the SignedInfo has no Reference"
                               : "the SignedInfo has more than one Reference; only a single "
                                 "Reference to the Body is checked";
        return false;
    }
    if (canonicalization == kExcC14n) {
        algorithms->exclusive = true;
    } else if (canonicalization != kC14n) {
        *why = "unsupported canonicalization method '" + canonicalization + "'";
        return false;
    }
    bool enveloped = false;
    for (const auto &t : transforms) {
        if (t == kEnveloped)
            enveloped = true;
        else if (t == kExcC14n || t == kC14n)
            algorithms->body_exclusive = t == kExcC14n;
        else {
            *why = "unsupported transform '" + t + "'";
            return false;
        }
    }
    if (!enveloped) {
        *why = "the Reference does not use the enveloped-signature transform";
        return false;
    }
    return ChooseAlgorithm(kDigests, "digest", digest_method, &algorithms->digest, &algorithms->digest_name, why) &&
           ChooseAlgorithm(kSignatures, "signature", signature_method, &algorithms->signature,
                           &algorithms->signature_name, why);
}

bool CanonicalizeElement(const std::string &text, const std::string &what,
                         const std::vector<std::pair<std::string, std::string>> &outside, bool exclusive,
                         const std::string &inclusive_prefixes, std::string *canonical, std::string *why) {
    dovovi::CDictionary in_force;
    for (const auto &d : outside)
        if (in_force.Add(d.first.c_str(), d.second.c_str()) != 1) {
            *why = "out of memory";
            return false;
        }
    dovovi::XMLCanonContext ns = {&in_force, exclusive, inclusive_prefixes.c_str()};
    canonical->clear();
    std::vector<unsigned char> block(text.begin(), text.end());
    int errors = XML_CanonicalizeInContext(canonical, block.data(), block.size(), &ns, AppendByte);
    if (errors != 0) {
        *why = "the " + what + " element cannot be canonicalized (" + std::to_string(errors) +
               (errors == 1 ? " error)" : " errors)");
        return false;
    }
    return true;
}

bool CanonicalizeParts(const SoapSignatureParts &parts, const SignedInfoAlgorithms &algorithms, std::string *body,
                       std::string *signed_info, std::string *why) {
    return CanonicalizeElement(parts.body, parts.body_local, parts.body_outside, algorithms.body_exclusive,
                               algorithms.body_prefixes, body, why) &&
           CanonicalizeElement(parts.signed_info, parts.signed_info_local, parts.signed_info_outside,
                               algorithms.exclusive, algorithms.signed_info_prefixes, signed_info, why);
}

bool CheckDigest(const std::string &canonical_body, const SoapSignatureParts &parts,
                 const SignedInfoAlgorithms &algorithms, std::string *why) {
    std::vector<unsigned char> expected;
    if (!DecodeBase64(parts.digest_value, &expected)) {
        *why = "the DigestValue is not Base64";
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(canonical_body.data(), canonical_body.size(), md, &n, algorithms.digest, nullptr) != 1) {
        *why = "the digest cannot be computed";
        return false;
    }
    if (expected.size() != n || CRYPTO_memcmp(expected.data(), md, n) != 0) {
        *why = std::string("digest mismatch: the ") + algorithms.digest_name +
               " digest of the canonical Body differs from the DigestValue";
        return false;
    }
    return true;
}

bool CheckSignature(const std::string &canonical_signed_info, const SoapSignatureParts &parts,
                    const SignedInfoAlgorithms &algorithms, EVP_PKEY *key, std::string *why) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        *why = "the public key is not an RSA key";
        return false;
    }
    std::vector<unsigned char> signature;
    if (!DecodeBase64(parts.signature_value, &signature)) {
        *why = "the SignatureValue is not Base64";
        return false;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, algorithms.signature, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char *>(canonical_signed_info.data()),
                               canonical_signed_info.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        *why = std::string("signature mismatch: the ") + algorithms.signature_name +
               " SignatureValue does not verify over the canonical SignedInfo with this key";
        return false;
    }
    return true;
}

bool VerifySoapSignature(const std::vector<unsigned char> &message, EVP_PKEY *key, std::string *report) {
    SoapSignatureParts parts;
    SignedInfoAlgorithms algorithms;
    std::string body, signed_info;
    if (!CaptureSoapSignature(message, &parts, report) || !ReadSignedInfo(parts.signed_info, &algorithms, report) ||
        !CanonicalizeParts(parts, algorithms, &body, &signed_info, report) ||
        !CheckDigest(body, parts, algorithms, report) || !CheckSignature(signed_info, parts, algorithms, key, report))
        return false;
    *report = std::string("the ") + algorithms.digest_name + " digest of the Body and the " +
              algorithms.signature_name + " signature over the SignedInfo verify";
    return true;
}

EVP_PKEY *LoadPublicKey(const char *path, std::string *why) {
    FILE *f = fopen(path, "r");
    if (!f) {
        *why = std::string(path) + ": " + strerror(errno);
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    if (!key) {
        rewind(f);
        X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        if (cert) {
            key = X509_get_pubkey(cert);
            X509_free(cert);
        }
    }
    fclose(f);
    if (!key)
        *why = std::string(path) + ": no PEM public key or certificate";
    return key;
}

}  // namespace tolvnet_tool
