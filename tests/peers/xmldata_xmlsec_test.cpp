// Signature capture against xmlsec1: SOAP messages are signed here with a
// fresh key (enveloped signature over the Body, exclusive canonicalization,
// RSA-SHA256), and the four texts that GetExtractedSoapSignature hands out
// must verify with independent tools: the Body without its Signature,
// canonicalized by xmllint, hashes to the DigestValue, and the SignedInfo
// (given its namespace and canonicalized) carries the SignatureValue.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "temp_dir.h"
#include "test_files.h"
#include "xmldata.h"
#include "zelslab.h"

using namespace dovovi;
using tolvnet_test::ReadFile;

namespace {

// Must be the URI that the template in Sign binds to ds. ExpectVerifies writes it into the
// captured SignedInfo, and the canonical text, which the signature covers, contains the
// declaration byte for byte.
const char kDsNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
// Tells xmlsec1 that Id on the SOAP Body is an XML ID. The documents carry no DTD to say so, and
// without this the Reference to "#body" would find no element, in signing and in verifying alike.
const char kIdAttr[] = "--id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body";

void WriteFile(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Gives the command's exit status, or -1 when the shell could not be run or was ended by a signal.
// Callers compare with 0 only.
int Shell(const std::string &command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Line breaks and blanks are dropped first, because base64 in XML may be wrapped and
// EVP_DecodeBlock does not accept white space inside its input. The result is raw bytes, empty for
// empty or malformed text.
std::string Base64Decode(const std::string &text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            clean += c;
    // Four characters decode to three bytes, so a buffer as long as the input is more than enough.
    std::string out(clean.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(clean.data()), (int)clean.size());
    if (n < 0)
        return "";
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these have to be cut off. A SHA-256
    // digest is 44 characters ending in one '=': n is 33, pad is 1, and 32 bytes remain.
    size_t pad = 0;
    while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=')
        pad++;
    out.resize(n - pad);
    return out;
}

// Returns the 32 raw bytes, not hex, so that they compare directly with a decoded DigestValue.
std::string Sha256(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(md), n);
}

// Checks sig, already base64-decoded, over the exact bytes of data. A key file that cannot be
// opened or parsed gives false, the same as a wrong signature.
bool VerifyRsaSha256(const std::string &pub_pem_path, const std::string &data, const std::string &sig) {
    FILE *f = fopen(pub_pem_path.c_str(), "r");
    if (!f)
        return false;
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!key)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Success is exactly 1: OpenSSL reports a mismatch as 0 and some errors as negative numbers,
    // which would pass as true in a plain test.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The four strings are filled only when code is 0. The -1 it starts with remains if the parser
// refuses to enable extraction.
struct Pieces {
    int code = -1;
    std::string body, digest_value, signed_info, signature_value;
};

// Takes over one buffer from GetExtractedSoapSignature: copies it up to its NUL, then gives it
// back to the slab allocator it came from. The pointer must not be used afterwards.
std::string Own(unsigned char *s) {
    std::string r(reinterpret_cast<char *>(s));
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

// Runs the whole document through the streaming parser, then collects the four texts.
Pieces Capture(const std::string &doc) {
    // The stream takes a writable pointer, so it gets a copy. The copy is declared before the
    // stream and the parser and therefore outlives both.
    std::string bytes = doc;
    BufferInputStream in(&bytes[0], bytes.size(), true);
    XMLStreamParserInput p(&in);
    Pieces out;
    if (p.EnableSoapSignatureExtraction() != 0)
        return out;
    XMLBasicElement *e;
    int r;
    // The elements are of no interest here; pulling them drives the parser through the input. 0
    // means one more element, and -1 is the result expected at the end of the document.
    while ((r = p.GetNextXMLElement(&e)) == 0) {
    }
    EXPECT_EQ(r, -1);
    // Left unset on purpose: they are read only after a return of 0.
    unsigned char *b, *d, *si, *sv;
    out.code = p.GetExtractedSoapSignature(&b, &d, &si, &sv);
    if (out.code == 0) {
        out.body = Own(b);
        out.digest_value = Own(d);
        out.signed_info = Own(si);
        out.signature_value = Own(sv);
    }
    return out;
}

// A test usually goes from Sign through Capture to ExpectVerifies. The helpers use fixed file
// names in the one shared folder, so each call overwrites what the previous one wrote; results are
// handed on as strings, not as paths.
class XmlsecSignature : public ::testing::Test {
  protected:
    // One folder and one key for the suite: making RSA keys is slow.
    static void SetUpTestSuite() {
        temp_ = new tolvnet_test::TempDir("tolvnet-xmlsec");
        ASSERT_TRUE(temp_->ok());
        dir_ = temp_->path();
        // key.pem signs in Sign; pub.pem is the half that both xmlsec1 and VerifyRsaSha256 check
        // with.
        ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir_ +
                        "/key.pem 2>/dev/null && openssl pkey -in " + dir_ + "/key.pem -pubout -out " + dir_ +
                        "/pub.pem"),
                  0);
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
        dir_.clear();
    }

    // Signs an Inform whose parameter list is payload; the signed document.
    std::string Sign(const std::string &payload) {
        // DigestValue and SignatureValue are empty for xmlsec1 to fill in. The Body repeats
        // xmlns:soap although the Envelope has it, so that the captured Body parses as a document
        // of its own. The ds prefix is declared on Signature, outside SignedInfo, so a captured
        // SignedInfo lacks it.
        std::string tmpl =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>"
            "<cwmp:ID xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\" soap:mustUnderstand=\"1\">1</cwmp:ID>"
            "</soap:Header>\n"
            "<soap:Body xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" Id=\"body\">\n"
            "<cwmp:Inform xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n<ParameterList>" +
            payload +
            "</ParameterList>\n</cwmp:Inform>\n"
            "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n<ds:SignedInfo>\n"
            "<ds:CanonicalizationMethod "
            "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></ds:CanonicalizationMethod>\n"
            "<ds:SignatureMethod "
            "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"></ds:SignatureMethod>\n"
            "<ds:Reference URI=\"#body\">\n<ds:Transforms>\n"
            "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></ds:Transform>\n"
            "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></ds:Transform>\n"
            "</ds:Transforms>\n"
            "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></ds:DigestMethod>\n"
            "<ds:DigestValue></ds:DigestValue>\n</ds:Reference>\n</ds:SignedInfo>\n"
            "<ds:SignatureValue></ds:SignatureValue>\n</ds:Signature>\n</soap:Body>\n</soap:Envelope>\n";
        WriteFile(dir_ + "/tmpl.xml", tmpl);
        EXPECT_EQ(Shell("xmlsec1 --sign --privkey-pem " + dir_ + "/key.pem " + kIdAttr + " --output " + dir_ +
                        "/signed.xml " + dir_ + "/tmpl.xml"),
                  0);
        // xmlsec1 has to accept its own output first; a later mismatch then points to the capture.
        EXPECT_EQ(Verify("signed.xml", dir_ + "/pub.pem"), 0);
        return ReadFile(dir_ + "/signed.xml");
    }

    // file is a name inside dir_, while pub is a full path, since the checked-in key lies
    // elsewhere.
    int Verify(const std::string &file, const std::string &pub) {
        return Shell("xmlsec1 --verify --pubkey-pem " + pub + " " + kIdAttr + " " + dir_ + "/" + file +
                     " >/dev/null 2>&1");
    }

    // xmllint parses the text, so xml must be well formed by itself, with its prefixes declared.
    // Its output passes through a file to keep the bytes exact.
    std::string ExclusiveC14N(const std::string &xml) {
        WriteFile(dir_ + "/part.xml", xml);
        EXPECT_EQ(Shell("xmllint --exc-c14n " + dir_ + "/part.xml > " + dir_ + "/part.c14n"), 0);
        return ReadFile(dir_ + "/part.c14n");
    }

    // Whether the four pieces verify: the digest of the canonical Body, and
    // the signature over the canonical SignedInfo.
    void ExpectVerifies(const Pieces &p, const std::string &pub, bool digest_matches = true) {
        ASSERT_EQ(p.code, 0);
        // The enveloped-signature transform takes out the Signature element alone. The newlines
        // before and after it still count in the digest, so the captured Body must have kept them.
        std::string body_c14n = ExclusiveC14N(p.body);
        ASSERT_FALSE(body_c14n.empty());
        if (digest_matches)
            EXPECT_EQ(Sha256(body_c14n), Base64Decode(p.digest_value)) << "digest of the captured Body";
        else
            EXPECT_NE(Sha256(body_c14n), Base64Decode(p.digest_value));
        // The SignedInfo inherits the ds prefix from its Signature element.
        std::string si = p.signed_info;
        // The insertion below relies on this start tag, so it is checked first. The outcome begins
        // <ds:SignedInfo xmlns:ds="...">.
        const std::string head = "<ds:SignedInfo";
        ASSERT_EQ(si.compare(0, head.size(), head), 0);
        si.insert(head.size(), std::string(" xmlns:ds=\"") + kDsNamespace + "\"");
        EXPECT_TRUE(VerifyRsaSha256(pub, ExclusiveC14N(si), Base64Decode(p.signature_value)))
            << "signature over the captured SignedInfo";
    }

    static tolvnet_test::TempDir *temp_;
    static std::string dir_;  // temp_'s path
};

tolvnet_test::TempDir *XmlsecSignature::temp_ = nullptr;
std::string XmlsecSignature::dir_;

// Appends whole entries until min_size is reached, so 1 gives a single entry of 154 bytes. The
// values hold a two-byte UTF-8 letter and escaped characters, which a capture that decoded or
// re-encoded text would alter.
std::string Parameters(size_t min_size) {
    std::string s;
    for (int i = 0; s.size() < min_size; i++)
        s += "<ParameterValueStruct><Name>InternetGatewayDevice.LANDevice.1.Hosts.Host." + std::to_string(i) +
             ".HostName</Name><Value>h\xC3\xB8st-" + std::to_string(i) +
             " &amp; &lt;lan&gt;</Value>"
             "</ParameterValueStruct>\n";
    return s;
}

}  // namespace

TEST_F(XmlsecSignature, SmallInformVerifies) {
    std::string doc = Sign(Parameters(1));
    Pieces p = Capture(doc);
    ExpectVerifies(p, dir_ + "/pub.pem");
    // The payload does not contain this word, so a hit would be a remnant of the removed element.
    EXPECT_EQ(p.body.find("Signature"), std::string::npos);
}

TEST_F(XmlsecSignature, BodyOf300KiBVerifies) {
    std::string doc = Sign(Parameters(300 * 1024));
    ASSERT_GT(doc.size(), 300u * 1024);
    Pieces p = Capture(doc);
    // Checked apart from the digest, to show that a Body of this size arrives in full.
    ASSERT_GT(p.body.size(), 300u * 1024);
    ExpectVerifies(p, dir_ + "/pub.pem");
}

TEST_F(XmlsecSignature, TamperedBodyDoesNotVerify) {
    std::string doc = Sign(Parameters(2000));
    // 2000 bytes make 13 entries, numbered 0 to 12, so Host.7 is present.
    size_t at = doc.find("Host.7.HostName");
    ASSERT_NE(at, std::string::npos);
    // "Host." is five characters, so this replaces the digit 7. The length and the XML structure
    // stay as they were.
    doc[at + 5] = '8';
    WriteFile(dir_ + "/tampered.xml", doc);
    EXPECT_NE(Verify("tampered.xml", dir_ + "/pub.pem"), 0);
    // SignedInfo was not touched, so its signature still holds; only the digest of the Body must
    // differ.
    ExpectVerifies(Capture(doc), dir_ + "/pub.pem", false);
}

TEST_F(XmlsecSignature, CheckedInFixtureVerifies) {
    // Uses a stored document and its public key, so this test does not depend on the key made for
    // the suite. Its SignedInfo has to use the ds prefix too, as ExpectVerifies expects.
    std::string data = tolvnet_test::SourcePath("tests/data/xmldata/");
    std::string doc = ReadFile(data + "signed_inform.xml");
    ASSERT_FALSE(doc.empty());
    WriteFile(dir_ + "/fixture.xml", doc);
    EXPECT_EQ(Verify("fixture.xml", data + "signed_inform_key.pub.pem"), 0);
    ExpectVerifies(Capture(doc), data + "signed_inform_key.pub.pem");
}
