// Checking an enveloped XML signature over the Body of a SOAP message with
// the library's tokenizer, signature capture and canonicalizer, and OpenSSL
// for the digest and the RSA signature.  Used by `tolvnet soap-verify` and by
// examples/soap_verify.cpp.
//
// The road, step by step:
//   1. CaptureSoapSignature: tokenize the whole message with signature
//      capture on, take out the four texts (Body without its Signature,
//      DigestValue, SignedInfo, SignatureValue), and note the namespace
//      declarations in force outside Body and SignedInfo (the canonicalizer
//      cannot see them in the cut-out texts);
//      refusing a Signature or SignedInfo outside the XML Signature
//      namespace;
//   2. ReadSignedInfo: the algorithms the SignedInfo names, refusing what we
//      cannot check (more than one Reference, other transforms, other
//      digests or signature methods);
//   3. CanonicalizeElement: the canonical Body and SignedInfo, each by its
//      method (Canonical XML 1.0 or the exclusive form, with its
//      InclusiveNamespaces prefixes) and with the namespace declarations in
//      force around it in the message;
//   4. CheckDigest: the digest of the canonical Body against the DigestValue;
//   5. CheckSignature: the SignatureValue over the canonical SignedInfo with
//      the public key.
// Every step that fails says why in *why.
#ifndef TOLVNET_TOOL_SOAP_SIGNATURE_H
#define TOLVNET_TOOL_SOAP_SIGNATURE_H

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace tolvnet_tool {

// Step 1's results.
struct SoapSignatureParts {
    std::string body;             // the Body element without its Signature
    std::string digest_value;     // Base64 text of the DigestValue
    std::string signed_info;      // the whole SignedInfo element
    std::string signature_value;  // Base64 text of the SignatureValue
    // For each of Body and SignedInfo: its local name as the canonicalizer
    // splits it (after the first ':'), which names it in messages.
    std::string body_local, signed_info_local;
    // The URI the Body's prefix is bound to outside it ("" when unbound
    // there), for reports.
    std::string body_uri;
    // The namespace SignedInfo is in (its own declarations included).
    std::string signed_info_namespace;
    // The namespace declarations in force outside Body and outside
    // SignedInfo: prefix ("" for the default namespace) and URI, the
    // innermost declaration of each prefix.
    std::vector<std::pair<std::string, std::string>> body_outside, signed_info_outside;
};

bool CaptureSoapSignature(const std::vector<unsigned char> &message, SoapSignatureParts *parts, std::string *why);

// Step 2's results.
struct SignedInfoAlgorithms {
    const EVP_MD *digest = nullptr;  // of the Reference: SHA-1 or SHA-256
    const char *digest_name = "";
    const EVP_MD *signature = nullptr;  // RSA with SHA-1 or SHA-256
    const char *signature_name = "";
    bool exclusive = false;  // SignedInfo canonicalization method
    std::string reference_uri;
    // The InclusiveNamespaces PrefixList of the SignedInfo's exclusive
    // canonicalization.
    std::string signed_info_prefixes;
    // The Body's canonicalization: the Reference's canonicalization
    // transform (Canonical XML 1.0 when it has none), and its PrefixList.
    bool body_exclusive = false;
    std::string body_prefixes;
};

bool ReadSignedInfo(const std::string &signed_info, SignedInfoAlgorithms *algorithms, std::string *why);

// Step 3: the canonical form of an element cut out of a document (`what`
// names it in *why), with the namespace declarations in force outside it,
// exclusive or not, with the exclusive form's inclusive prefixes.
bool CanonicalizeElement(const std::string &text, const std::string &what,
                         const std::vector<std::pair<std::string, std::string>> &outside, bool exclusive,
                         const std::string &inclusive_prefixes, std::string *canonical, std::string *why);
// Step 3 for the Body and the SignedInfo by their methods.
bool CanonicalizeParts(const SoapSignatureParts &parts, const SignedInfoAlgorithms &algorithms, std::string *body,
                       std::string *signed_info, std::string *why);

// Steps 4 and 5.
bool CheckDigest(const std::string &canonical_body, const SoapSignatureParts &parts,
                 const SignedInfoAlgorithms &algorithms, std::string *why);
bool CheckSignature(const std::string &canonical_signed_info, const SoapSignatureParts &parts,
                    const SignedInfoAlgorithms &algorithms, EVP_PKEY *key, std::string *why);

// The whole road.  True when the signature holds; *report says what was
// checked, or why it does not hold.
bool VerifySoapSignature(const std::vector<unsigned char> &message, EVP_PKEY *key, std::string *report);

// The public key in a PEM file holding a public key or a certificate, of
// whatever type (CheckSignature refuses all but RSA); NULL with *why on
// failure.  Released with EVP_PKEY_free.
EVP_PKEY *LoadPublicKey(const char *path, std::string *why);

}  // namespace tolvnet_tool

#endif
