// Checking the enveloped signature over the Body of a signed SOAP message,
// step by step:
//
//   soap_verify KEY.pem MESSAGE.xml
//
// 1. The tokenizer reads the whole message with signature capture on
//    (EnableSoapSignatureExtraction) and hands out four texts
//    (GetExtractedSoapSignature): the Body without its Signature, the
//    DigestValue, the SignedInfo element and the SignatureValue.  While it
//    reads, we note the namespace declarations in force outside Body and
//    outside SignedInfo: the cut-out texts do not say.
// 2. The SignedInfo names the algorithms; we accept one Reference with the
//    enveloped-signature transform, SHA-1 or SHA-256, RSA with SHA-1 or
//    SHA-256, and Exclusive or inclusive Canonical XML.
// 3. XML_CanonicalizeInContext makes the canonical Body and SignedInfo, each
//    by its method (Canonical XML 1.0, or the exclusive form with its
//    InclusiveNamespaces prefixes) and given the declarations in force
//    around it in a CDictionary (prefix -> URI).
// 4. The digest of the canonical Body must equal the DigestValue.
// 5. The SignatureValue must verify over the canonical SignedInfo.
// The steps are in tools/tolvnet/soap_signature.cpp, which `tolvnet
// soap-verify` uses as well.
#include <openssl/evp.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "read_file.h"
#include "soap_signature.h"

using namespace tolvnet_tool;

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s KEY.pem MESSAGE.xml\n", argv[0]);
        return 2;
    }
    std::string why;
    EVP_PKEY *key = LoadPublicKey(argv[1], &why);
    std::vector<unsigned char> message;
    if (!key || !ReadWholeFile(argv[2], &message)) {
        fprintf(stderr, "%s\n", key ? "cannot read the message" : why.c_str());
        EVP_PKEY_free(key);
        return 2;
    }

    SoapSignatureParts parts;
    SignedInfoAlgorithms algorithms;
    std::string body, signed_info;
    bool ok = false;
    if (!CaptureSoapSignature(message, &parts, &why)) {
        printf("1. capture failed: %s\n", why.c_str());
    } else {
        printf("1. captured a Body of %zu bytes (its prefix bound to '%s') and a SignedInfo of "
               "%zu bytes\n",
               parts.body.size(), parts.body_uri.c_str(), parts.signed_info.size());
        if (!ReadSignedInfo(parts.signed_info, &algorithms, &why)) {
            printf("2. %s\n", why.c_str());
        } else {
            printf("2. digest %s, signature %s, %s canonicalization of SignedInfo\n",
                   algorithms.digest_name, algorithms.signature_name,
                   algorithms.exclusive ? "exclusive" : "inclusive");
            if (!CanonicalizeParts(parts, algorithms, &body, &signed_info, &why)) {
                printf("3. %s\n", why.c_str());
            } else {
                printf("3. canonical Body %zu bytes, canonical SignedInfo %zu bytes\n",
                       body.size(), signed_info.size());
                if (!CheckDigest(body, parts, algorithms, &why)) {
                    printf("4. %s\n", why.c_str());
                } else {
                    printf("4. the Body's digest matches the DigestValue\n");
                    ok = CheckSignature(signed_info, parts, algorithms, key, &why);
                    printf("5. %s\n", ok ? "the signature verifies" : why.c_str());
                }
            }
        }
    }
    EVP_PKEY_free(key);
    printf("%s\n", ok ? "signature valid" : "signature NOT valid");
    return ok ? 0 : 1;
}
