// tolvnet soap-verify --pubkey KEY.pem MESSAGE.xml: checks the enveloped
// signature over the Body of a SOAP message.
#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "read_file.h"
#include "soap_signature.h"

namespace {

const char kUsage[] = "usage: tolvnet soap-verify --pubkey KEY.pem [--] MESSAGE.xml\n"
                      "Checks the enveloped XML signature over the Body of the SOAP message in\n"
                      "MESSAGE.xml ('-': standard input): the Signature inside the Body must hold\n"
                      "one Reference whose digest (SHA-1 or SHA-256) matches the canonical Body\n"
                      "without the Signature, and its SignatureValue (RSA with SHA-1 or SHA-256)\n"
                      "must verify over the canonical SignedInfo with the public key in KEY.pem\n"
                      "(a PEM public key or certificate).  Exclusive (with InclusiveNamespaces)\n"
                      "and inclusive Canonical XML are accepted as methods, with the namespace\n"
                      "declarations in force around the Body and the SignedInfo (on the Envelope,\n"
                      "the Body or the Signature) taken into the canonical form.\n"
                      "Prints whether the signature holds; exits 0 only when it does, 1 when it\n"
                      "does not (the cause is printed), 2 on a usage, file or key error.\n";

int run_soap_verify(int argc, char **argv) {
    std::string key_path;
    std::vector<std::string> messages;
    int r = tolvnet_tool::ReadArguments(
        "soap-verify", argc, argv, {{"pubkey", 0, true, 1}},
        [&](int, const char *value) {
            key_path = value;
            return true;
        },
        &messages, [] { fputs(kUsage, stdout); });
    if (r >= 0)
        return r;
    if (key_path.empty() || messages.size() != 1) {
        tolvnet_tool::UsageError("soap-verify", "%s",
                                 key_path.empty()   ? "--pubkey KEY.pem is needed"
                                 : messages.empty() ? "no MESSAGE given"
                                                    : "only one MESSAGE");
        return tolvnet_tool::kUsageError;
    }
    const char *message_path = messages[0].c_str();
    std::string why;
    EVP_PKEY *key = tolvnet_tool::LoadPublicKey(key_path.c_str(), &why);
    if (!key) {
        fprintf(stderr, "tolvnet soap-verify: %s\n", why.c_str());
        return 2;
    }
    std::vector<unsigned char> message;
    if (!tolvnet_tool::ReadWholeFile(message_path, &message)) {
        fprintf(stderr, "tolvnet soap-verify: %s: %s\n", message_path, strerror(errno));
        EVP_PKEY_free(key);
        return 2;
    }
    std::string report;
    bool valid = tolvnet_tool::VerifySoapSignature(message, key, &report);
    EVP_PKEY_free(key);
    if (valid) {
        printf("%s: signature valid: %s\n", message_path, report.c_str());
        return 0;
    }
    printf("%s: signature NOT valid: %s\n", message_path, report.c_str());
    return 1;
}

}  // namespace

TOLVNET_COMMAND(soap_verify, "soap-verify", "--pubkey KEY.pem [--] MESSAGE.xml",
                "check the enveloped signature over a SOAP message's Body (exit 0 only if valid)", run_soap_verify);
