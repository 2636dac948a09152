// Verbatim capture of elements and the pieces of an enveloped SOAP signature.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "test_files.h"
#include "xml_tokens.h"
#include "xmldata.h"
#include "zelslab.h"
#include "zelslab_control.h"

using namespace dovovi;
using tolvnet_test::ForwardingStream;

namespace {

// Member order matters here, because members are initialised in the order they are declared: bytes
// must exist before the two streams take pointers into its buffer, and a stream must exist before
// p takes its address. A Doc therefore has to stay where it was built; a copied parser would still
// refer to the stream inside the first object.
struct Doc {
    std::string bytes;
    BufferInputStream plain;
    ForwardingStream forwarding;
    XMLStreamParserInput p;
    // Builds both streams over the same buffer but gives the parser just one of them, chosen by
    // forward, so a test can run the same bytes through either. An empty document is passed as a
    // null pointer with length 0.
    Doc(const std::string &b, bool forward = false, bool source_utf8 = true)
        : bytes(b), plain(bytes.empty() ? nullptr : &bytes[0], bytes.size(), source_utf8),
          forwarding(bytes.empty() ? nullptr : &bytes[0], bytes.size(), source_utf8),
          p(forward ? static_cast<IInputStream *>(&forwarding) : static_cast<IInputStream *>(&plain)) {}
    // Reads every token; the final code.
    int Read() {
        XMLBasicElement *e;
        int r;
        // A result of 0 means that another token was delivered; the tokens themselves are dropped,
        // since these tests look only at the captures. Anything else ends the loop and is
        // returned: -1 is the regular end of a document, while other values such as -12 report an
        // error.
        while ((r = p.GetNextXMLElement(&e)) == 0) {
        }
        return r;
    }
};

// Takes out a capture as a std::string; "<null>" for NULL.
std::string Take(XMLStreamParserInput &p, const char *name) {
    // GetExtract removes the capture from the parser and passes its ownership on, so a second Take
    // of the same name gives "<null>". That marker keeps a missing capture distinct from an empty
    // one.
    char *s = p.GetExtract(name);
    if (!s)
        return "<null>";
    std::string r(s);
    // The text has been copied into r by now; the buffer belongs to the slab allocator and has to
    // go back there rather than to free() or delete.
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

// Result of one TakeSignature call. The four strings are filled only when code is 0; after a
// failure they stay empty and say nothing about the document.
struct Signature {
    int code;
    std::string body, digest_value, signed_info, signature_value;
};

// Copies one output buffer and releases it, so the pointer passed in must not be used afterwards.
// A null output shows up as the text "<null>" in a comparison instead of passing for an empty
// value.
std::string Own(unsigned char *s) {
    std::string r(s ? reinterpret_cast<char *>(s) : "<null>");
    slab_cbcontext_free(s, __FILE__, __LINE__);
    return r;
}

// Fetches the four signature parts in one call and takes ownership of them. Success empties the
// parser's captures, so a second call on the same parser returns -1.
Signature TakeSignature(XMLStreamParserInput &p) {
    unsigned char *b = nullptr, *d = nullptr, *si = nullptr, *sv = nullptr;
    Signature s;
    s.code = p.GetExtractedSoapSignature(&b, &d, &si, &sv);
    if (s.code != 0) {
        // The pointers start out null, so one that is set here was handed out together with a
        // failure code, and a caller that stops at the code would leak it.
        EXPECT_TRUE(!b && !d && !si && !sv) << "outputs left set after a failure";
        return s;
    }
    s.body = Own(b);
    s.digest_value = Own(d);
    s.signed_info = Own(si);
    s.signature_value = Own(sv);
    return s;
}

// The text from the first occurrence of begin to the end of the first
// occurrence of end after it.
std::string Slice(const std::string &s, const std::string &begin, const std::string &end) {
    // Both markers belong to the result. For "x<a>1</a>" with "<a>" and "</a>", a is 1 and b is 5,
    // so the length is 5 + 4 - 1 = 8 and the result is "<a>1</a>".
    size_t a = s.find(begin);
    size_t b = s.find(end, a);
    EXPECT_NE(a, std::string::npos) << begin;
    EXPECT_NE(b, std::string::npos) << end;
    return s.substr(a, b + end.size() - a);
}

// Like Slice, but without the markers: for "x<a>1</a>" the text starts at 1 + 3 = 4 and has length
// 5 - 1 - 3 = 1, which gives "1". The search for end starts behind begin.
std::string Between(const std::string &s, const std::string &begin, const std::string &end) {
    size_t a = s.find(begin);
    size_t b = s.find(end, a + begin.size());
    return s.substr(a + begin.size(), b - a - begin.size());
}

// Works on its own copy of s, so the caller's text stays whole, and removes the first occurrence
// of part only. White space around the removed part remains, as it does in a captured body.
std::string Without(std::string s, const std::string &part) {
    size_t at = s.find(part);
    EXPECT_NE(at, std::string::npos);
    return s.erase(at, part.size());
}

std::string ReadFixture(const std::string &name) { return tolvnet_test::ReadSourceFile("tests/data/xmldata/" + name); }

}  // namespace

TEST(XMLExtract, CapturesAreVerbatim) {
    struct Case {
        const char *what;
        std::string doc;
        const char *name;
        std::string expected;
        // Defaults to true, so only the row that needs untrimmed text names it.
        bool skip_white_space = true;
    } cases[] = {
        {"prefixed element", "<e><soap:Body a='1'>x</soap:Body></e>", "Body", "<soap:Body a='1'>x</soap:Body>"},
        {"references unresolved", "<Body>1 &lt; 2 &#x41;&amp;</Body>", "Body", "<Body>1 &lt; 2 &#x41;&amp;</Body>"},
        {"white space kept while trimming", "<r><Body>\n  <a> t </a>\n</Body>\n</r>", "Body",
         "<Body>\n  <a> t </a>\n</Body>"},
        {"white space kept without trimming", "<Body>\n <a> t </a> </Body>", "Body", "<Body>\n <a> t </a> </Body>",
         false},
        {"empty element", "<r>\n<s:Body x=\"1\"/>\n</r>", "Body", "<s:Body x=\"1\"/>"},
        {"empty element without attributes", "<r><Body/></r>", "Body", "<Body/>"},
        {"line break after the name", "<Body\n\tx='1'\n>y</Body>", "Body", "<Body\n\tx='1'\n>y</Body>"},
        {"comments, PIs and CDATA kept", "<Body><!-- c --><?pi?><![CDATA[<x>]]></Body>", "Body",
         "<Body><!-- c --><?pi?><![CDATA[<x>]]></Body>"},
        {"nested element of the same name", "<a><a>x</a><b/></a>", "a", "<a><a>x</a><b/></a>"},
        {"only the first element", "<r><a>1</a><a>2</a></r>", "a", "<a>1</a>"},
        {"non-ASCII content", "<Body>Ærø €</Body>", "Body", "<Body>Ærø €</Body>"},
        {"non-ASCII name", "<r><p:Größe>x</p:Größe></r>", "Größe", "<p:Größe>x</p:Größe>"},
        {"attributes with slashes and quotes", "<Body a=\"/>\" b='\"'>z</Body>", "Body",
         "<Body a=\"/>\" b='\"'>z</Body>"},
        {"prefixed registration matches nothing", "<p:Body>x</p:Body>", "p:Body", "<null>"},
        {"not present", "<r/>", "Body", "<null>"},
    };
    // Each row runs with both SetUTF8 settings and both streams, and the expected text is the same
    // for all four: a capture copies the source markup and does not depend on how tokens are
    // trimmed, unescaped or delivered.
    for (const Case &c : cases)
        for (bool utf8 : {false, true})
            for (bool forward : {false, true}) {
                Doc d(c.doc, forward);
                d.p.SetUTF8(utf8);
                d.p.SetSkipWhiteSpace(c.skip_white_space);
                // Registration has to come before reading. The name is compared with the part
                // after the prefix: "Body" captures <soap:Body>, whereas registering "p:Body" does
                // not even match an element written exactly that way.
                ASSERT_NE(d.p.AddExtractTagname(c.name, nullptr), nullptr);
                EXPECT_EQ(d.Read(), -1) << c.what;
                EXPECT_EQ(Take(d.p, c.name), c.expected) << c.what << " utf8=" << utf8 << " forwarding=" << forward;
            }
}

TEST(XMLExtract, ByteModeSourceIsCapturedAsUTF8) {
    // With source_utf8 false the single byte 0xE9 counts as the character U+00E9, whose UTF-8 form
    // is the two bytes C3 A9. The conversion has to reach attribute values as well as text.
    Doc d("<Body a='\xE9'>\xE9</Body>", false, false);
    d.p.AddExtractTagname("Body", nullptr);
    EXPECT_EQ(d.Read(), -1);
    EXPECT_EQ(Take(d.p, "Body"), "<Body a='\xC3\xA9'>\xC3\xA9</Body>");
}

TEST(XMLExtract, ParentRegistrations) {
    const std::string doc =
        "<r><x><Inner>outside</Inner></x><Outer><Inner>first</Inner><Inner>second</Inner></Outer></r>";
    Doc d(doc);
    ExtractInfo *outer = d.p.AddExtractTagname("Outer", nullptr);
    // With outer as its parent, this registration waits until an Outer is open. The Inner inside x
    // comes first in the document and is passed over; the first one inside Outer is taken and the
    // second ignored.
    ExtractInfo *inner = d.p.AddExtractTagname("Inner", outer);
    ASSERT_TRUE(outer && inner);
    EXPECT_EQ(d.p.extracts, inner);  // newest first
    EXPECT_EQ(d.Read(), -1);
    // A depth of -1 marks a finished capture, which is why the second Inner does not start it
    // again. A registration that has not started yet has depth 0.
    EXPECT_EQ(inner->depth, -1);
    EXPECT_EQ(Take(d.p, "Inner"), "<Inner>first</Inner>");
    // The two captures overlapped: while Inner was being recorded, the same source text also went
    // to Outer, which kept both Inner elements.
    EXPECT_EQ(Take(d.p, "Outer"), "<Outer><Inner>first</Inner><Inner>second</Inner></Outer>");
    // Taken out: a second time gives nothing.
    EXPECT_EQ(Take(d.p, "Outer"), "<null>");
    EXPECT_EQ(Take(d.p, "Unknown"), "<null>");
}

TEST(XMLExtract, WaitingChildOfAParentThatNeverRuns) {
    Doc d("<r><Inner>x</Inner></r>");
    ExtractInfo *outer = d.p.AddExtractTagname("Outer", nullptr);
    ExtractInfo *inner = d.p.AddExtractTagname("Inner", outer);
    EXPECT_EQ(d.Read(), -1);
    // The document has no Outer, so neither registration leaves the waiting state, even though an
    // Inner element does go by.
    EXPECT_EQ(outer->depth, 0);
    EXPECT_EQ(inner->depth, 0);
    EXPECT_EQ(Take(d.p, "Inner"), "<null>");
}

TEST(XMLExtract, UnfinishedCaptureIsTakenOutAsFarAsItGot) {
    Doc d("<r><Body><a>x</a>tail");
    d.p.AddExtractTagname("Body", nullptr);
    // The input ends while Body and r are still open, which is reported as -12 instead of -1.
    // GetExtract hands out the partial text all the same, so only the result of reading tells a
    // caller that the capture is incomplete.
    EXPECT_EQ(d.Read(), -12);
    EXPECT_EQ(Take(d.p, "Body"), "<Body><a>x</a>tail");
    // The capture stopped there: nothing more is appended anywhere.
    EXPECT_EQ(d.p.unescaper->extracts, nullptr);
}

TEST(XMLExtract, CaptureStillRunningIsReleasedWithTheTokenizer) {
    // The baseline is taken before the parser exists and compared after the inner scope has
    // destroyed it, so a block that a running capture still holds would show up as a difference.
    size_t live = slab_live_blocks();
    {
        Doc d("<Body><a>");
        d.p.EnableSoapSignatureExtraction();
        XMLBasicElement *e;
        // One token is enough to open Body and start its capture; nothing in this document can
        // finish it.
        ASSERT_EQ(d.p.GetNextXMLElement(&e), 0);
    }
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(XMLExtract, LargeBodyIsCapturedWhole) {
    // A Body of about 300 KiB, far beyond the 64 KiB up to which a capture
    // could grow byte by byte.
    std::string items;
    // The loop runs until the text is large enough, not for a fixed count. The running number
    // makes every item different, so a lost, repeated or swapped piece changes the result.
    for (int i = 0; items.size() < 300 * 1024; i++)
        items += "<ParameterValueStruct><Name>InternetGatewayDevice.LANDevice.1.Hosts.Host." + std::to_string(i) +
                 ".HostName</Name><Value>h\xC3\xB8st-" + std::to_string(i) + "</Value></ParameterValueStruct>\n";
    std::string signature = "<ds:Signature xmlns:ds='urn:ds'><ds:SignedInfo><ds:DigestValue>ZGlnZXN0</ds:DigestValue>"
                            "</ds:SignedInfo><ds:SignatureValue>c2ln</ds:SignatureValue></ds:Signature>";
    std::string body = "<soap:Body>\n<cwmp:Inform>\n" + items + "</cwmp:Inform>\n" + signature + "\n</soap:Body>";
    std::string doc = "<soap:Envelope xmlns:soap='urn:s'>" + body + "</soap:Envelope>";
    ASSERT_GT(body.size(), 300u * 1024);
    for (bool forward : {false, true}) {
        Doc whole(doc, forward);
        whole.p.AddExtractTagname("Body", nullptr);
        EXPECT_EQ(whole.Read(), -1);
        std::string got = Take(whole.p, "Body");
        EXPECT_EQ(got.size(), body.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300 KiB each;
        // the size check above already gives a first hint.
        EXPECT_TRUE(got == body) << "capture differs from the source";

        Doc signed_doc(doc, forward);
        ASSERT_EQ(signed_doc.p.EnableSoapSignatureExtraction(), 0);
        EXPECT_EQ(signed_doc.Read(), -1);
        Signature s = TakeSignature(signed_doc.p);
        ASSERT_EQ(s.code, 0);
        // The signature sits inside the body it signs, so it is cut out of the captured body. The
        // line breaks before and after it stay, leaving two in a row.
        EXPECT_TRUE(s.body == Without(body, signature));
        EXPECT_EQ(s.digest_value, "ZGlnZXN0");
        EXPECT_EQ(s.signed_info, "<ds:SignedInfo><ds:DigestValue>ZGlnZXN0</ds:DigestValue></ds:SignedInfo>");
        EXPECT_EQ(s.signature_value, "c2ln");
    }
}

TEST(XMLExtract, SignedSoapMessage) {
    // Signed with xmlsec1 (see tests/data/xmldata/README).
    const std::string doc = ReadFixture("signed_inform.xml");
    ASSERT_FALSE(doc.empty());
    const std::string body = Slice(doc, "<soap:Body", "</soap:Body>");
    // The final '>' of the end marker matters: without it the search would stop at
    // "</ds:SignatureValue>", which closes earlier inside the same element.
    const std::string signature = Slice(doc, "<ds:Signature", "</ds:Signature>");
    const std::string signed_info = Slice(doc, "<ds:SignedInfo>", "</ds:SignedInfo>");
    const std::string digest_value = Between(doc, "<ds:DigestValue>", "</ds:DigestValue>");
    const std::string signature_value = Between(doc, "<ds:SignatureValue>", "</ds:SignatureValue>");
    // The expected values come from a plain text search in the fixture, so these two checks make
    // sure that the file still has a digest of the known length and a signature value broken over
    // several lines.
    ASSERT_EQ(digest_value.size(), 44u);
    ASSERT_NE(signature_value.find('\n'), std::string::npos);  // Base64 with line breaks
    for (bool utf8 : {false, true})
        for (bool forward : {false, true}) {
            Doc d(doc, forward);
            d.p.SetUTF8(utf8);
            ASSERT_EQ(d.p.EnableSoapSignatureExtraction(), 0);
            ASSERT_EQ(d.Read(), -1);
            Signature s = TakeSignature(d.p);
            ASSERT_EQ(s.code, 0);
            EXPECT_EQ(s.body, Without(body, signature));
            EXPECT_EQ(s.digest_value, digest_value);
            EXPECT_EQ(s.signed_info, signed_info);
            EXPECT_EQ(s.signature_value, signature_value);
            // Everything was taken out.
            EXPECT_EQ(TakeSignature(d.p).code, -1);
        }
}

TEST(XMLExtract, SignatureCaptureFailures) {
    const std::string sig = "<ds:Signature><ds:SignedInfo><ds:DigestValue>D</ds:DigestValue></ds:SignedInfo>"
                            "<ds:SignatureValue>S</ds:SignatureValue></ds:Signature>";
    struct Case {
        const char *what;
        std::string doc;
        // Code 0 needs a single outermost Body containing a Signature with SignedInfo,
        // SignatureValue and, inside SignedInfo, a DigestValue. A part in the wrong place counts
        // as missing. A Body nested in the captured one is part of its content, not a second body.
        int code;
    } cases[] = {
        {"complete", "<E><B:Body>x" + sig + "</B:Body></E>", 0},
        {"signature outside the body", "<E><Header>" + sig + "</Header><Body>x</Body></E>", -1},
        {"no body", "<E>" + sig + "</E>", -1},
        {"no digest value", "<Body><Signature><SignedInfo/><SignatureValue>S</SignatureValue></Signature></Body>", -1},
        {"no signed info", "<Body><Signature><SignatureValue>S</SignatureValue></Signature></Body>", -1},
        {"no signature value",
         "<Body><Signature><SignedInfo><DigestValue>D</DigestValue></SignedInfo></Signature></Body>", -1},
        {"digest value outside signed info",
         "<Body><Signature><SignedInfo/><DigestValue>D</DigestValue><SignatureValue>S</SignatureValue>"
         "</Signature></Body>",
         -1},
        // A second Body is what a struct parser would read while the
        // signature covers the first one.
        {"second body after the signed one", "<E><Body>x" + sig + "</Body><Body>evil</Body></E>", -1},
        {"signed body hidden in the header", "<E><Header><Body>x" + sig + "</Body></Header><Body>evil</Body></E>", -1},
        {"body nested inside the signed body", "<E><Body><Body>inner</Body>" + sig + "</Body></E>", 0},
    };
    for (const Case &c : cases) {
        Doc d(c.doc);
        ASSERT_EQ(d.p.EnableSoapSignatureExtraction(), 0);
        EXPECT_EQ(d.Read(), -1) << c.what;
        EXPECT_EQ(TakeSignature(d.p).code, c.code) << c.what;
    }
    // Missing output pointers.
    Doc d("<Body>" + sig + "</Body>");
    d.p.EnableSoapSignatureExtraction();
    d.Read();
    // Left unset on purpose: the call is refused for its null fourth pointer, and none of the
    // three is read afterwards.
    unsigned char *a, *b, *e;
    EXPECT_EQ(d.p.GetExtractedSoapSignature(&a, &b, &e, nullptr), -1);
    EXPECT_EQ(TakeSignature(d.p).code, 0);  // nothing was taken out by the refused call
}

TEST(XMLExtract, InnerTexts) {
    struct Case {
        std::string digest_element;
        // The raw text between the start tag and the end tag: line breaks, nested markup and
        // references such as &lt; stay as written, and <DigestValue/> gives the same empty text as
        // a start tag followed directly by its end tag.
        std::string digest_value;
    } cases[] = {
        {"<DigestValue>abc=</DigestValue>", "abc="},
        {"<ds:DigestValue>\n  abc\n  def=\n</ds:DigestValue>", "\n  abc\n  def=\n"},
        {"<DigestValue/>", ""},
        {"<DigestValue></DigestValue>", ""},
        {"<DigestValue a='>'>x</DigestValue>", "'>x"},  // the first '>' ends the start tag
        {"<DigestValue>a<b>c</b>d</DigestValue>", "a<b>c</b>d"},
        {"<DigestValue>x&lt;y</DigestValue>", "x&lt;y"},
    };
    for (const Case &c : cases) {
        Doc d("<Body><Signature><SignedInfo>" + c.digest_element +
              "</SignedInfo><SignatureValue> s </SignatureValue></Signature></Body>");
        d.p.EnableSoapSignatureExtraction();
        EXPECT_EQ(d.Read(), -1) << c.digest_element;
        Signature s = TakeSignature(d.p);
        ASSERT_EQ(s.code, 0) << c.digest_element;
        EXPECT_EQ(s.digest_value, c.digest_value) << c.digest_element;
        EXPECT_EQ(s.signature_value, " s ");
        // The signature was the only content of Body, so removing it leaves just the two tags.
        EXPECT_EQ(s.body, "<Body></Body>");
    }
}

TEST(XMLExtract, AllocationFailuresDuringSignatureCapture) {
    const std::string doc = ReadFixture("signed_inform.xml");
    ASSERT_FALSE(doc.empty());
    // The expected parts are read once before any allocation is made to fail, so they can serve as
    // the reference for all the runs below.
    Doc reference(doc);
    reference.p.EnableSoapSignatureExtraction();
    ASSERT_EQ(reference.Read(), -1);
    const Signature expected = TakeSignature(reference.p);
    ASSERT_EQ(expected.code, 0);
    tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
        Doc d(doc);
        if (d.p.EnableSoapSignatureExtraction() != 0)
            return false;
        int r = d.Read();
        // Called even when reading failed, so the rule that a failure leaves all four outputs null
        // is also checked on a parser that stopped halfway.
        Signature s = TakeSignature(d.p);
        if (r != -1)
            return false;  // the tokenizer reported it (-20), or had no unescaper
        if (s.code != 0)
            return false;
        // Whatever is handed out is exact.
        EXPECT_EQ(s.body, expected.body);
        EXPECT_EQ(s.digest_value, expected.digest_value);
        EXPECT_EQ(s.signed_info, expected.signed_info);
        EXPECT_EQ(s.signature_value, expected.signature_value);
        return true;
    });
}

TEST(XMLExtract, AllocationFailuresNeverHandOutACutCapture) {
    // Several captures run at once; a failure in one of them must not end
    // or cut another.
    std::string inner(3000, 'i');
    const std::string doc = "<r><Outer><Mid><Inner>" + inner + "</Inner></Mid><Mid>2</Mid></Outer></r>";
    const std::string outer_text = "<Outer><Mid><Inner>" + inner + "</Inner></Mid><Mid>2</Mid></Outer>";
    tolvnet_test::AllocFailureOptions options;
    // Losing a capture does not have to fail the parse: Read can still return -1 while the capture
    // is simply absent, so a run may lack an error code although an allocation failed.
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            Doc d(doc);
            ExtractInfo *outer = d.p.AddExtractTagname("Outer", nullptr);
            // Each registration is made only if the one before it succeeded, so testing the last
            // pointer covers all three. Mid depends on Outer, while Inner has no parent.
            ExtractInfo *mid = outer ? d.p.AddExtractTagname("Mid", outer) : nullptr;
            ExtractInfo *in = mid ? d.p.AddExtractTagname("Inner", nullptr) : nullptr;
            if (!in)
                return false;
            if (d.Read() != -1)
                return false;
            std::string o = Take(d.p, "Outer"), m = Take(d.p, "Mid"), i = Take(d.p, "Inner");
            // A capture may be absent or complete, but a shortened text fails the test. Each of
            // the three is judged alone, because losing one must not affect the others.
            EXPECT_TRUE(o == "<null>" || o == outer_text);
            EXPECT_TRUE(m == "<null>" || m == "<Mid><Inner>" + inner + "</Inner></Mid>");
            EXPECT_TRUE(i == "<null>" || i == "<Inner>" + inner + "</Inner>");
            return o != "<null>" && m != "<null>" && i != "<null>";
        },
        options);
}
