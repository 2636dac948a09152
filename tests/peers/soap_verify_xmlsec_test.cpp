// tolvnet soap-verify against signatures made by xmlsec1: enveloped
// signatures over a SOAP Body with RSA-SHA1 and RSA-SHA256, SHA-1 and SHA-256
// digests, Exclusive and inclusive Canonical XML, in several namespace
// layouts.  Every message signed the way the canonicalizer can reproduce
// verifies; copies with one byte of the Body changed or a damaged signature
// value do not; that holds too where the namespaces the Body and the
// SignedInfo use are declared outside them (on the Envelope, the Body, or
// both), for Exclusive and inclusive canonicalization alike.
// Messages xmlsec1 signs and accepts with what the tool does not check (a
// second Reference, other transforms, methods and algorithms) are refused
// with their cause, as are a Signature or SignedInfo outside the XML
// Signature namespace and keys that are not RSA; a certificate serves as the
// key.  The example examples/soap_verify walks the same road step by step.
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "temp_dir.h"

namespace {

const char kSoap[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kExc[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kInc[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

struct Algorithms {
    const char *name;
    const char *signature;
    const char *digest;
};
const Algorithms kAlgorithms[] = {
    {"RSA-SHA256/SHA-256", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
     "http://www.w3.org/2001/04/xmlenc#sha256"},
    {"RSA-SHA1/SHA-1", "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2000/09/xmldsig#sha1"},
    {"RSA-SHA256/SHA-1", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "http://www.w3.org/2000/09/xmldsig#sha1"},
    {"RSA-SHA1/SHA-256", "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2001/04/xmlenc#sha256"},
};

void ReplaceAll(std::string *s, const std::string &from, const std::string &to) {
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

// The signature template; P is the prefix with its colon ("ds:" or "").
std::string SignatureTemplate(const std::string &p, const std::string &declaration, const char *si_c14n,
                              const char *body_c14n, const Algorithms &a) {
    std::string t = "<PSignature " + declaration +
                    ">\n"
                    "    <PSignedInfo>\n"
                    "      <PCanonicalizationMethod Algorithm=\"" +
                    si_c14n +
                    "\"/>\n"
                    "      <PSignatureMethod Algorithm=\"" +
                    a.signature +
                    "\"/>\n"
                    "      <PReference URI=\"#body\">\n"
                    "        <PTransforms>\n"
                    "          <PTransform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>\n"
                    "          <PTransform Algorithm=\"" +
                    body_c14n +
                    "\"/>\n"
                    "        </PTransforms>\n"
                    "        <PDigestMethod Algorithm=\"" +
                    a.digest +
                    "\"/>\n"
                    "        <PDigestValue></PDigestValue>\n"
                    "      </PReference>\n"
                    "    </PSignedInfo>\n"
                    "    <PSignatureValue/>\n"
                    "  </PSignature>";
    ReplaceAll(&t, "<P", "<" + p);
    ReplaceAll(&t, "</P", "</" + p);
    return t;
}

const std::string kDsPrefixed = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
const std::string kDsDefault = "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"";

// A message layout: the text with SIGNATURE where the Signature goes, the
// way the Signature is written, and the text "MARK" somewhere in the Body.
struct Layout {
    const char *what;
    std::string message;
    std::string signature_prefix;
    std::string signature_declaration;
};

std::vector<Layout> PositiveLayouts() {
    const std::string envelope = std::string("<soap:Envelope xmlns:soap=\"") + kSoap + "\">\n";
    return {
        {"prefixed Body",
         envelope + "<soap:Header/>\n<soap:Body Id=\"body\">\n"
                    "  <m:Request xmlns:m=\"urn:example:m\"><m:Arg>MARK</m:Arg></m:Request>\n"
                    "  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"nested declarations",
         envelope + "<soap:Body Id=\"body\">\n"
                    "  <a:Outer xmlns:a=\"urn:a\">\n"
                    "    <b:Inner xmlns:b=\"urn:b\"><a:Again xmlns:a=\"urn:a\">MARK</a:Again>"
                    "<b:Re xmlns:b=\"urn:b2\">x</b:Re></b:Inner>\n"
                    "    <c:Deep xmlns:c=\"urn:c\"><c:Deeper><d:Deepest xmlns:d=\"urn:d\"/>"
                    "</c:Deeper></c:Deep>\n"
                    "  </a:Outer>\n  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"default namespace inside the Body",
         envelope + "<soap:Body Id=\"body\">\n"
                    "  <Request xmlns=\"urn:example:d\"><Item>MARK</Item>"
                    "<Plain xmlns=\"\"><Leaf/></Plain><Item xmlns=\"urn:example:d\">2</Item>"
                    "</Request>\n  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"attributes out of order",
         envelope + "<soap:Body Id=\"body\">\n"
                    "  <m:R xmlns:m=\"urn:m\" zeta=\"1\" alpha='2' mid=\"3\" Zed=\"4\">MARK"
                    "<m:S b=\"\" a=\"x y\"/></m:R>\n  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"empty elements",
         envelope + "<soap:Body Id=\"body\">\n"
                    "  <m:R xmlns:m=\"urn:m\"><m:E/><m:F></m:F><m:G a=\"1\"/>MARK<m:H /></m:R>\n"
                    "  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"references",
         envelope + "<soap:Body Id=\"body\">\n"
                    "  <m:R xmlns:m=\"urn:m\" v=\"&lt;&amp;&quot;&#x41;&#9;\">MARK 1 &lt; 2 &amp;"
                    " 3 &gt; 2 &#x20AC;&#65;&#13; &quot;q&quot; &apos;<m:C/>tail &amp; more</m:R>\n"
                    "  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"non-ASCII text",
         envelope + "<soap:Body Id=\"body\">\n"
                    "  <m:Gr\xC3\xBC\xC3\x9F"
                    "e xmlns:m=\"urn:m\" wert=\"\xC3\xBCn\xE2\x82\xAC\">"
                    "MARK gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80</m:Gr\xC3\xBC\xC3\x9F"
                    "e>\n  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"Signature in the default namespace",
         envelope + "<soap:Body Id=\"body\">\n"
                    "  <m:R xmlns:m=\"urn:m\">MARK</m:R>\n  SIGNATURE\n</soap:Body>\n"
                    "</soap:Envelope>\n",
         "", kDsDefault},
    };
}

// A message where the Body and the SignedInfo see no namespace from outside
// but their own prefix's: inclusive canonicalization gives the same form.
Layout InclusiveLayout() {
    return {"default-namespace Envelope, Signature redeclaring the default",
            std::string("<Envelope xmlns=\"") + kSoap +
                "\">\n<Header/>\n<Body Id=\"body\">\n"
                "  <m:R xmlns:m=\"urn:m\" b=\"2\" a=\"1\">MARK<m:E/>tail</m:R>\n"
                "  SIGNATURE\n</Body>\n</Envelope>\n",
            "", kDsDefault};
}

using Outcome = tolvnet_test::CommandResult;

// Standard output and standard error of a command line, and its exit status.
Outcome Command(const std::string &cmd) { return tolvnet_test::RunCommand(cmd + " 2>&1"); }

class SoapVerifyXmlsec : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tolvnet_test::TempDir("tolvnet-soapsig");
        ASSERT_TRUE(dir_->ok());
        ASSERT_TRUE(WriteKeyFiles("signer", EVP_RSA_gen(2048))) << "cannot make an RSA key";
        ASSERT_TRUE(WriteKeyFiles("other", EVP_RSA_gen(2048)));
        ASSERT_TRUE(WriteKeyFiles("ec", EVP_EC_gen("P-256"))) << "cannot make an EC key";
        ASSERT_TRUE(WriteKeyFiles("ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
    }
    static void TearDownTestSuite() {
        if (dir_ && !dir_->Remove())
            ADD_FAILURE() << "cannot remove " << dir_->path();
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(system("xmlsec1 --version >/dev/null 2>&1"), 0) << "xmlsec1 (Debian package xmlsec1) is needed";
    }

    // Takes key and writes NAME-key.pem (private key), NAME-pub.pem (public
    // key), NAME-cert.pem (a self-signed certificate) and, for RSA,
    // NAME-rsapub.pem (the public key as PKCS#1 "RSA PUBLIC KEY").
    static bool WriteKeyFiles(const std::string &name, EVP_PKEY *key) {
        if (!key)
            return false;
        FILE *priv = fopen(Path(name + "-key.pem").c_str(), "w");
        FILE *pub = fopen(Path(name + "-pub.pem").c_str(), "w");
        FILE *cert = fopen(Path(name + "-cert.pem").c_str(), "w");
        X509 *x = X509_new();
        bool ok = priv && pub && cert && x &&
                  PEM_write_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                  PEM_write_PUBKEY(pub, key) == 1;
        // Valid from an hour ago for a day; Ed25519 signs without a digest.
        bool ed = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
        ok = ok && X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
             X509_set_pubkey(x, key) == 1 &&
             X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0) == 1 &&
             X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 &&
             X509_sign(x, key, ed ? nullptr : EVP_sha256()) > 0 && PEM_write_X509(cert, x) == 1;
        if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
            OSSL_ENCODER_CTX *ctx =
                OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
            unsigned char *data = nullptr;
            size_t len = 0;
            ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
            if (ok) {
                std::string text(reinterpret_cast<char *>(data), len);
                ok = text.find("BEGIN RSA PUBLIC KEY") != std::string::npos;
                Write(name + "-rsapub.pem", text);
            }
            OPENSSL_free(data);
            OSSL_ENCODER_CTX_free(ctx);
        }
        for (FILE *f : {priv, pub, cert})
            if (f)
                fclose(f);
        X509_free(x);
        EVP_PKEY_free(key);
        return ok;
    }

    static std::string Path(const std::string &name) { return dir_->path() + "/" + name; }

    static void Write(const std::string &name, const std::string &text) {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    static std::string Read(const std::string &name) {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The layout with its signature template.
    static std::string Template(const Layout &layout, const char *si_c14n, const char *body_c14n, const Algorithms &a) {
        std::string text = layout.message;
        ReplaceAll(&text, "SIGNATURE",
                   SignatureTemplate(layout.signature_prefix, layout.signature_declaration, si_c14n, body_c14n, a));
        return text;
    }

    // xmlsec1's options for the signer's keys: a private or public RSA key
    // file, or a file whose bytes are an HMAC key.
    static std::string SigningKey() { return "--privkey-pem '" + Path("signer-key.pem") + "'"; }
    static std::string CheckingKey() { return "--pubkey-pem '" + Path("signer-pub.pem") + "'"; }
    static std::string HmacKey() { return "--hmackey '" + Path("signer-pub.pem") + "'"; }

    // Signs a message template with xmlsec1 (Id attributes of Body and
    // Header are IDs); the signed message's text.
    static std::string SignText(const std::string &text, const std::string &what,
                                const std::string &key = SigningKey()) {
        Write("template.xml", text);
        Outcome r = Command("xmlsec1 --sign " + key + " --id-attr:Id " + kSoap + ":Body --id-attr:Id " + kSoap +
                            ":Header --output '" + Path("signed.xml") + "' '" + Path("template.xml") + "'");
        EXPECT_EQ(r.status, 0) << what << ": xmlsec1 cannot sign it: " << r.out;
        return Read("signed.xml");
    }

    // Signs the layout with xmlsec1; the signed message's text.
    static std::string Sign(const Layout &layout, const char *si_c14n, const char *body_c14n, const Algorithms &a) {
        return SignText(Template(layout, si_c14n, body_c14n, a), layout.what);
    }

    static bool XmlsecAccepts(const std::string &message, const std::string &key = CheckingKey()) {
        Write("check.xml", message);
        return Command("xmlsec1 --verify " + key + " --id-attr:Id " + kSoap + ":Body --id-attr:Id " + kSoap +
                       ":Header '" + Path("check.xml") + "'")
                   .status == 0;
    }

    static Outcome Verify(const std::string &message, const char *key = "signer-pub.pem") {
        Write("message.xml", message);
        return Command(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " soap-verify --pubkey '" + Path(key) + "' '" +
                       Path("message.xml") + "'");
    }

    static void ExpectValid(const std::string &message, const std::string &what) {
        Outcome r = Verify(message);
        EXPECT_EQ(r.status, 0) << what << ": " << r.out;
        EXPECT_NE(r.out.find("signature valid"), std::string::npos) << what << ": " << r.out;
    }
    static void ExpectRejected(const std::string &message, const std::string &cause, const std::string &what,
                               const char *key = "signer-pub.pem") {
        Outcome r = Verify(message, key);
        EXPECT_EQ(r.status, 1) << what << ": " << r.out;
        EXPECT_NE(r.out.find("NOT valid"), std::string::npos) << what << ": " << r.out;
        EXPECT_NE(r.out.find(cause), std::string::npos) << what << ": " << r.out;
    }

    // examples/soap_verify comes to the same verdict.
    static void ExpectExampleAgrees(const std::string &message, bool valid, const std::string &what) {
        Write("example.xml", message);
        Outcome r = Command(tolvnet_test::ProgramCommand(SOAP_VERIFY_EXAMPLE_PATH) + " '" + Path("signer-pub.pem") +
                            "' '" + Path("example.xml") + "'");
        EXPECT_EQ(r.status, valid ? 0 : 1) << what << ": " << r.out;
        const std::string verdict = valid ? "\nsignature valid\n" : "\nsignature NOT valid\n";
        EXPECT_NE(("\n" + r.out).find(verdict), std::string::npos) << what << ": " << r.out;
    }

    static tolvnet_test::TempDir *dir_;
};

tolvnet_test::TempDir *SoapVerifyXmlsec::dir_ = nullptr;

// One byte of the Body changed: MARK becomes MARQ.
std::string ChangeBody(std::string message) {
    size_t at = message.find("MARK");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        message[at + 3] = 'Q';
    return message;
}

// One character of the Base64 signature value changed.
std::string DamageSignature(std::string message) {
    size_t at = message.find("SignatureValue>");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos)
        return message;
    at += strlen("SignatureValue>") + 10;
    message[at] = message[at] == 'A' ? 'B' : 'A';
    return message;
}

TEST_F(SoapVerifyXmlsec, ExclusiveC14nSignaturesVerifyInEveryLayout) {
    for (const Layout &layout : PositiveLayouts()) {
        std::string signed_message;
        for (const Algorithms &a : kAlgorithms) {
            std::string what = std::string(layout.what) + ", " + a.name;
            std::string one = Sign(layout, kExc, kExc, a);
            ExpectValid(one, what);
            if (signed_message.empty())
                signed_message = one;
        }
        // The signer's own check, and tampering, with the first pair of
        // algorithms.
        ASSERT_TRUE(XmlsecAccepts(signed_message)) << layout.what;
        std::string changed = ChangeBody(signed_message);
        EXPECT_FALSE(XmlsecAccepts(changed)) << layout.what;
        ExpectRejected(changed, "digest mismatch", std::string(layout.what) + ", Body changed");
        ExpectRejected(DamageSignature(signed_message), "signature mismatch",
                       std::string(layout.what) + ", damaged signature value");
    }
}

TEST_F(SoapVerifyXmlsec, InclusiveC14nVerifiesWhereNoOutsideNamespaceIsInScope) {
    Layout layout = InclusiveLayout();
    const char *methods[][2] = {{kInc, kInc}, {kExc, kInc}, {kInc, kExc}, {kExc, kExc}};
    std::string signed_message;
    for (const auto &m : methods) {
        for (const Algorithms &a : {kAlgorithms[0], kAlgorithms[1]}) {
            std::string what = std::string(layout.what) + ", SignedInfo " + m[0] + ", Body " + m[1] + ", " + a.name;
            std::string one = Sign(layout, m[0], m[1], a);
            ASSERT_TRUE(XmlsecAccepts(one)) << what;
            ExpectValid(one, what);
            if (signed_message.empty())
                signed_message = one;  // inclusive for both, the first algorithms
        }
    }
    ExpectRejected(ChangeBody(signed_message), "digest mismatch", "inclusive, Body changed");
    ExpectRejected(DamageSignature(signed_message), "signature mismatch", "inclusive, damaged signature value");
}

// Shapes a hostile peer may send, signed by xmlsec1: a Body with thousands
// of attributes and declarations on one element and a long chain of nested
// elements, each with a prefix of its own and a rebinding of one above
// (inclusive C14N for the Body, so that the unused declarations count);
// and a SignedInfo with an element below the four levels that are read
// (InclusiveNamespaces in the Body's transform), after which the
// DigestMethod must still be found.
TEST_F(SoapVerifyXmlsec, LargeBodiesAndDeepSignedInfoVerify) {
    std::string many = "<m:Many xmlns:m=\"urn:m\"";
    for (int i = 2999; i >= 0; i--)
        many += " a" + std::to_string((i * 7919) % 3000) + "=\"" + std::to_string(i) + "\"" + " xmlns:p" +
                std::to_string(i) + "=\"urn:" + std::to_string(i % 7) + "\"";
    many += ">MARK</m:Many>";
    std::string chain, tail;
    for (int i = 0; i < 200; i++) {
        std::string p = "p" + std::to_string(i), q = "p" + std::to_string(i / 2);
        chain += "<" + p + ":e xmlns:" + p + "=\"urn:" + std::to_string(i % 7) + "\"";
        if (i > 0)
            chain += " xmlns:" + q + "=\"urn:" + std::to_string(i % 5) + "\"";
        chain += ">";
        tail = "</" + p + ":e>" + tail;
    }
    const std::string envelope = std::string("<soap:Envelope xmlns:soap=\"") + kSoap + "\">\n";
    Layout large = {"large Body",
                    envelope + "<soap:Body Id=\"body\">\n  " + many + chain + "x" + tail +
                        "\n  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
                    "ds:", kDsPrefixed};
    std::string signed_message = Sign(large, kExc, kInc, kAlgorithms[0]);
    ASSERT_TRUE(XmlsecAccepts(signed_message));
    ExpectValid(signed_message, large.what);
    ExpectRejected(ChangeBody(signed_message), "digest mismatch", "large Body changed");

    std::string message = Template(PositiveLayouts()[0], kExc, kExc, kAlgorithms[0]);
    const std::string transform = "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>";
    ASSERT_NE(message.find(transform), std::string::npos);
    ReplaceAll(&message, transform,
               "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
               "<ec:InclusiveNamespaces xmlns:ec=\"http://www.w3.org/2001/10/xml-exc-c14n#\" "
               "PrefixList=\"m\"/></ds:Transform>");
    message = SignText(message, "deep SignedInfo");
    ASSERT_TRUE(XmlsecAccepts(message));
    ExpectValid(message, "an element five levels down in the SignedInfo");
}

// Text after a child element is covered by the digest: changing it breaks
// the signature.
TEST_F(SoapVerifyXmlsec, TextAfterAChildElementIsCovered) {
    Layout layout = PositiveLayouts()[5];  // references, with "tail" after <m:C/>
    std::string signed_message = Sign(layout, kExc, kExc, kAlgorithms[0]);
    ExpectValid(signed_message, "before the change");
    std::string changed = signed_message;
    size_t at = changed.find("tail");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 4, "TAIL");
    EXPECT_FALSE(XmlsecAccepts(changed));
    ExpectRejected(changed, "digest mismatch", "tail text changed");
}

// The usual signed-SOAP layouts, where the namespaces the Body and the
// SignedInfo use are declared outside them: on the Envelope (as xmlsec1 and
// most toolkits sign a CWMP message), on the Body, or some on each; with a
// default namespace from the Envelope, attributes in an outside namespace,
// and declarations the Body makes but only its content uses.  Signed by
// xmlsec1 with exclusive and inclusive canonicalization of the Body and of
// the SignedInfo (and an InclusiveNamespaces prefix list), every message
// verifies with xmlsec1, the tool and the example alike, and every tampered
// copy fails with all three.
TEST_F(SoapVerifyXmlsec, OutsideNamespacesInEveryLayoutVerify) {
    const std::string soap = std::string("xmlns:soap=\"") + kSoap + "\"";
    const std::string cwmp = "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"";
    const std::string xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    const std::string xsd = "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    const std::string inform = "  <cwmp:Inform><DeviceId><Manufacturer>MARK</Manufacturer></DeviceId>"
                               "<Value xsi:type=\"xsd:string\">v</Value></cwmp:Inform>\n";
    const std::vector<Layout> layouts = {
        {"every namespace on the Envelope",
         "<soap:Envelope " + soap + " " + cwmp + " " + xsi + " " + xsd + " " + kDsPrefixed +
             ">\n<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">1</cwmp:ID></soap:Header>\n"
             "<soap:Body Id=\"body\">\n" +
             inform + "  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", ""},
        {"namespaces on the Body",
         "<soap:Envelope " + soap + ">\n<soap:Body Id=\"body\" " + cwmp + " " + xsi + " " + xsd + ">\n" + inform +
             "  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"mixed: some on the Envelope, some on the Body, one redeclared inside",
         "<soap:Envelope " + soap + " " + xsi + " xmlns:m=\"urn:outer\">\n<soap:Body Id=\"body\" " + cwmp + " " + xsd +
             ">\n" + inform + "  <m:R m:a=\"1\"><m:S xmlns:m=\"urn:inner\">MARK</m:S></m:R>\n" +
             "  SIGNATURE\n</soap:Body>\n</soap:Envelope>\n",
         "ds:", kDsPrefixed},
        {"a default namespace from the Envelope",
         std::string("<Envelope xmlns=\"") + kSoap +
             "\" xmlns:m=\"urn:m\">\n<Header/>\n<Body Id=\"body\">\n"
             "  <m:R>MARK<Plain xmlns=\"\"><Leaf/></Plain></m:R>\n  SIGNATURE\n</Body>\n</Envelope>\n",
         "", kDsDefault},
    };
    const char *methods[][2] = {{kExc, kExc}, {kInc, kInc}, {kExc, kInc}, {kInc, kExc}};
    for (const Layout &layout : layouts) {
        for (const auto &m : methods) {
            std::string what = std::string(layout.what) + ", SignedInfo " + m[0] + ", Body " + m[1];
            std::string message = Sign(layout, m[0], m[1], kAlgorithms[0]);
            ASSERT_TRUE(XmlsecAccepts(message)) << what;
            ExpectValid(message, what);
            ExpectExampleAgrees(message, true, what);
            std::string changed = ChangeBody(message);
            EXPECT_FALSE(XmlsecAccepts(changed)) << what;
            ExpectRejected(changed, "digest mismatch", what + ", Body changed");
            ExpectExampleAgrees(changed, false, what + ", Body changed");
            std::string damaged = DamageSignature(message);
            EXPECT_FALSE(XmlsecAccepts(damaged)) << what;
            ExpectRejected(damaged, "signature mismatch", what + ", damaged signature value");
            ExpectExampleAgrees(damaged, false, what + ", damaged signature value");
        }
    }
    // An InclusiveNamespaces prefix list on both exclusive methods: the
    // listed prefixes are declared where they are in force even unused.
    const struct {
        size_t layout;
        const char *list;
    } lists[] = {{0, "xsd #default soap"}, {3, "#default m"}, {2, "xsi m"}};
    for (const auto &l : lists) {
        const Layout &layout = layouts[l.layout];
        const std::string what = std::string(layout.what) + ", PrefixList " + l.list;
        const std::string p = layout.signature_prefix;
        std::string message = Template(layout, kExc, kExc, kAlgorithms[0]);
        const std::string exc = std::string("Algorithm=\"") + kExc + "\"/>";
        const std::string list = std::string("Algorithm=\"") + kExc +
                                 "\"><ec:InclusiveNamespaces xmlns:ec=\"http://www.w3.org/2001/10/xml-exc-c14n#\" "
                                 "PrefixList=\"" +
                                 l.list + "\"/>";
        // The CanonicalizationMethod first, then the Transform.
        size_t at = message.find(exc);
        ASSERT_NE(at, std::string::npos);
        message.replace(at, exc.size(), list + "</" + p + "CanonicalizationMethod>");
        at = message.find(exc, at);
        ASSERT_NE(at, std::string::npos);
        message.replace(at, exc.size(), list + "</" + p + "Transform>");
        message = SignText(message, what);
        ASSERT_TRUE(XmlsecAccepts(message)) << what;
        ExpectValid(message, what);
        ExpectExampleAgrees(message, true, what);
        EXPECT_FALSE(XmlsecAccepts(ChangeBody(message))) << what;
        ExpectRejected(ChangeBody(message), "digest mismatch", what + ", Body changed");
    }
}

TEST_F(SoapVerifyXmlsec, WrongKeyAndBrokenMessagesAreRejectedWithTheirCause) {
    Layout layout = PositiveLayouts()[0];
    std::string signed_message = Sign(layout, kExc, kExc, kAlgorithms[0]);
    ExpectRejected(signed_message, "signature mismatch", "another key", "other-pub.pem");
    ExpectRejected(signed_message.substr(0, signed_message.size() / 2), "not well-formed", "truncated message");
    std::string mismatched = signed_message;
    ReplaceAll(&mismatched, "</soap:Body>", "</soap:Bodx>");
    ExpectRejected(mismatched, "tokenizer error -8: the end tag does not match the innermost open element",
                   "mismatched end tag");

    std::string unsigned_message = layout.message;
    ReplaceAll(&unsigned_message, "SIGNATURE", "");
    ExpectRejected(unsigned_message, "no Signature", "message without a signature");

    std::string two_bodies = signed_message;
    ReplaceAll(&two_bodies, "</soap:Body>",
               "</soap:Body><soap:Body><m:Evil xmlns:m=\"urn:m\"/>"
               "</soap:Body>");
    ExpectRejected(two_bodies, "more than one Body", "second Body after the signed one");

    std::string other_digest = signed_message;
    ReplaceAll(&other_digest, "http://www.w3.org/2001/04/xmlenc#sha256", "http://www.w3.org/2001/04/xmldsig-more#md5");
    ExpectRejected(other_digest, "unsupported digest method", "MD5 digest");

    Outcome usage = Command(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " soap-verify");
    EXPECT_EQ(usage.status, 2);
    Outcome no_key = Command(tolvnet_test::ProgramCommand(TOLVNET_TOOL_PATH) + " soap-verify --pubkey '" +
                             Path("missing.pem") + "' '" + Path("signed.xml") + "'");
    EXPECT_EQ(no_key.status, 2);
    EXPECT_NE(no_key.out.find("missing.pem"), std::string::npos) << no_key.out;
}

// Text replacements made to a message, each of which must apply.
struct Edit {
    const char *from;
    const char *to;
};

void ApplyEdits(std::string *message, const std::vector<Edit> &edits, const std::string &what) {
    for (const Edit &e : edits) {
        EXPECT_NE(message->find(e.from), std::string::npos) << what << ": no " << e.from;
        ReplaceAll(message, e.from, e.to);
    }
}

const char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";

// The prefixed layout's Signature moved out of the XML Signature namespace
// (its children stay in it).
const std::vector<Edit> kSignatureInOtherNamespace = {
    {"<ds:Signature xmlns:ds=", "<x:Signature xmlns:x=\"urn:example:other\" xmlns:ds="},
    {"</ds:Signature>", "</x:Signature>"}};

// Messages the signer made with what the tool does not check are refused,
// each with its cause; so are enveloped signatures that are no XML Signature.
// Those xmlsec1 can sign it also accepts: the refusal is not a mismatch.
TEST_F(SoapVerifyXmlsec, WhatCannotBeCheckedIsRefusedWithItsCause) {
    enum Made { kSignedAfterEdit, kEditedAfterSigning, kHmacSignedAfterEdit };
    struct Refusal {
        const char *what;
        size_t layout;  // in PositiveLayouts(): 0 prefixed, 7 default namespace
        Made made;
        std::vector<Edit> edits;
        std::string cause;
    };
    const char *second_reference =
        "<ds:Reference URI=\"#hdr\"><ds:Transforms><ds:Transform Algorithm=\""
        "http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms><ds:DigestMethod Algorithm="
        "\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue></ds:DigestValue>"
        "</ds:Reference></ds:SignedInfo>";
    const char *body_c14n = "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>";
    const std::string xpath = "http://www.w3.org/TR/1999/REC-xpath-19991116";
    const std::string xpath_transform = "<ds:Transform Algorithm=\"" + xpath +
                                        "\"><ds:XPath>not(self::comment())</ds:XPath>"
                                        "</ds:Transform>" +
                                        body_c14n;
    const std::string with_comments = std::string(kExc) + "WithComments";
    const std::string with_comments_transform = "<ds:Transform Algorithm=\"" + with_comments + "\"/>";
    const std::string si_with_comments = std::string(kInc) + "#WithComments";
    const std::string si_with_comments_method = "<ds:CanonicalizationMethod Algorithm=\"" + si_with_comments + "\"/>";
    const std::string default_dsig = std::string("<SignedInfo xmlns=\"") + kDsig + "\">";

    const Refusal kRefusals[] = {
        {"a second Reference, to the Header",
         0,
         kSignedAfterEdit,
         {{"<soap:Header/>", "<soap:Header Id=\"hdr\"><m:H xmlns:m=\"urn:m\">h</m:H></soap:Header>"},
          {"</ds:SignedInfo>", second_reference}},
         "the SignedInfo has more than one Reference"},
        {"an XPath transform",
         0,
         kSignedAfterEdit,
         {{body_c14n, xpath_transform.c_str()}},
         "unsupported transform '" + xpath + "'"},
        {"exclusive C14N with comments as transform",
         0,
         kSignedAfterEdit,
         {{body_c14n, with_comments_transform.c_str()}},
         "unsupported transform '" + with_comments + "'"},
        {"inclusive C14N with comments for SignedInfo",
         0,
         kSignedAfterEdit,
         {{"<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
           si_with_comments_method.c_str()}},
         "unsupported canonicalization method '" + si_with_comments + "'"},
        {"SHA-512 digest",
         0,
         kSignedAfterEdit,
         {{"xmlenc#sha256\"", "xmlenc#sha512\""}},
         "unsupported digest method 'http://www.w3.org/2001/04/xmlenc#sha512'"},
        {"RSA-SHA512 signature",
         0,
         kSignedAfterEdit,
         {{"xmldsig-more#rsa-sha256\"", "xmldsig-more#rsa-sha512\""}},
         "unsupported signature method 'http://www.w3.org/2001/04/xmldsig-more#rsa-sha512'"},
        // The public key file's bytes as an HMAC key: whoever has the public
        // key could sign so.
        {"HMAC-SHA256 keyed with the public key file",
         0,
         kHmacSignedAfterEdit,
         {{"xmldsig-more#rsa-sha256\"", "xmldsig-more#hmac-sha256\""}},
         "unsupported signature method 'http://www.w3.org/2001/04/xmldsig-more#hmac-sha256'"},
        {"no enveloped-signature transform",
         0,
         kEditedAfterSigning,
         {{"<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>", ""}},
         "the Reference does not use the enveloped-signature transform"},
        {"SignedInfo in another namespace",
         0,
         kEditedAfterSigning,
         {{"<ds:SignedInfo>", "<ds:SignedInfo xmlns:ds=\"urn:example:other\">"}},
         "the SignedInfo element is not in the XML Signature namespace"},
        {"SignedInfo in no namespace",
         7,
         kEditedAfterSigning,
         {{"<SignedInfo>", "<SignedInfo xmlns=\"\">"}},
         "the SignedInfo element is not in the XML Signature namespace"},
        {"Signature in another namespace", 0, kEditedAfterSigning, kSignatureInOtherNamespace,
         "the Signature element is not in the XML Signature namespace"},
        {"Signature in no namespace",
         0,
         kEditedAfterSigning,
         {{"<ds:Signature xmlns:ds=", "<Signature xmlns:ds="}, {"</ds:Signature>", "</Signature>"}},
         "the Signature element is not in the XML Signature namespace"},
        {"Signature in another default namespace, SignedInfo declaring it",
         7,
         kEditedAfterSigning,
         {{"<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">", "<Signature xmlns=\"urn:example:other\">"},
          {"<SignedInfo>", default_dsig.c_str()}},
         "the Signature element is not in the XML Signature namespace"},
    };
    for (const Refusal &c : kRefusals) {
        const Layout layout = PositiveLayouts()[c.layout];
        std::string message = Template(layout, kExc, kExc, kAlgorithms[0]);
        if (c.made == kEditedAfterSigning) {
            message = SignText(message, c.what);
            ApplyEdits(&message, c.edits, c.what);
        } else {
            bool hmac = c.made == kHmacSignedAfterEdit;
            ApplyEdits(&message, c.edits, c.what);
            message = SignText(message, c.what, hmac ? HmacKey() : SigningKey());
            EXPECT_TRUE(XmlsecAccepts(message, hmac ? HmacKey() : CheckingKey())) << c.what;
        }
        ExpectRejected(message, c.cause, c.what);
    }
}

// KEY.pem may hold a public key (SubjectPublicKeyInfo or PKCS#1) or a
// certificate, whose key is then used; keys that are not RSA are refused
// when the signature is checked, files without a public key at once.
TEST_F(SoapVerifyXmlsec, KeyFilesAndKeyTypes) {
    std::string signed_message = Sign(PositiveLayouts()[0], kExc, kExc, kAlgorithms[0]);
    Write("junk.pem", "no key in here\n");
    const struct {
        const char *file;
        int status;
        const char *says;
    } kCases[] = {
        {"signer-pub.pem", 0, "signature valid"},
        {"signer-rsapub.pem", 0, "signature valid"},
        {"signer-cert.pem", 0, "signature valid"},
        {"other-cert.pem", 1, "signature mismatch"},
        {"ec-pub.pem", 1, "the public key is not an RSA key"},
        {"ec-cert.pem", 1, "the public key is not an RSA key"},
        {"ed25519-pub.pem", 1, "the public key is not an RSA key"},
        {"signer-key.pem", 2, "signer-key.pem: no PEM public key or certificate"},
        {"junk.pem", 2, "junk.pem: no PEM public key or certificate"},
    };
    for (const auto &c : kCases) {
        Outcome r = Verify(signed_message, c.file);
        EXPECT_EQ(r.status, c.status) << c.file << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.file << ": " << r.out;
        if (c.status != 0) {
            EXPECT_EQ(r.out.find("signature valid"), std::string::npos) << c.file << ": " << r.out;
        }
    }
}

// examples/soap_verify reports the step where a message fails and ends with
// the verdict; it exits 0 only for a valid signature.
TEST_F(SoapVerifyXmlsec, ExampleReportsEachStep) {
    std::string good = Sign(PositiveLayouts()[0], kExc, kExc, kAlgorithms[0]);
    std::string md5 = good;
    ReplaceAll(&md5, "http://www.w3.org/2001/04/xmlenc#sha256", "http://www.w3.org/2001/04/xmldsig-more#md5");
    std::string foreign = good;
    ApplyEdits(&foreign, kSignatureInOtherNamespace, "foreign Signature");
    const struct {
        const char *what;
        std::string message;
        const char *key;
        int status;
        std::vector<std::string> lines;  // lines the output must hold
    } kCases[] = {
        {"signed",
         good,
         "signer-pub.pem",
         0,
         {"2. digest SHA-256, signature RSA-SHA256, exclusive canonicalization of SignedInfo",
          "4. the Body's digest matches the DigestValue", "5. the signature verifies", "signature valid"}},
        {"certificate as key", good, "signer-cert.pem", 0, {"5. the signature verifies"}},
        {"Body changed",
         ChangeBody(good),
         "signer-pub.pem",
         1,
         {"4. digest mismatch: the SHA-256 digest of the canonical Body differs from the "
          "DigestValue"}},
        {"damaged signature value",
         DamageSignature(good),
         "signer-pub.pem",
         1,
         {"4. the Body's digest matches the DigestValue"}},
        {"another key",
         good,
         "other-pub.pem",
         1,
         {"5. signature mismatch: the RSA-SHA256 SignatureValue does not verify over the "
          "canonical SignedInfo with this key"}},
        {"EC key", good, "ec-pub.pem", 1, {"5. the public key is not an RSA key"}},
        {"MD5 digest",
         md5,
         "signer-pub.pem",
         1,
         {"2. unsupported digest method 'http://www.w3.org/2001/04/xmldsig-more#md5'"}},
        {"Signature in another namespace",
         foreign,
         "signer-pub.pem",
         1,
         {"1. capture failed: the Signature element is not in the XML Signature namespace"}},
    };
    for (const auto &c : kCases) {
        Write("message.xml", c.message);
        Outcome r = Command(tolvnet_test::ProgramCommand(SOAP_VERIFY_EXAMPLE_PATH) + " '" + Path(c.key) + "' '" +
                            Path("message.xml") + "'");
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out;
        std::string lines = "\n" + r.out;
        for (const std::string &line : c.lines)
            EXPECT_NE(lines.find("\n" + line + "\n"), std::string::npos) << c.what << ": no line '" << line << "' in\n"
                                                                         << r.out;
        const std::string verdict = c.status == 0 ? "\nsignature valid\n" : "\nsignature NOT valid\n";
        EXPECT_TRUE(lines.size() >= verdict.size() &&
                    lines.compare(lines.size() - verdict.size(), verdict.size(), verdict) == 0)
            << c.what << ": the last line is not the verdict:\n"
            << r.out;
    }
    Outcome usage =
        Command(tolvnet_test::ProgramCommand(SOAP_VERIFY_EXAMPLE_PATH) + " '" + Path("signer-pub.pem") + "'");
    EXPECT_EQ(usage.status, 2) << usage.out;
    EXPECT_NE(usage.out.find("usage:"), std::string::npos) << usage.out;
    Outcome no_key = Command(tolvnet_test::ProgramCommand(SOAP_VERIFY_EXAMPLE_PATH) + " '" + Path("missing.pem") +
                             "' '" + Path("message.xml") + "'");
    EXPECT_EQ(no_key.status, 2) << no_key.out;
    EXPECT_NE(no_key.out.find("missing.pem"), std::string::npos) << no_key.out;
}

}  // namespace
