// Multi-reference accessors (href="#id" and the element with that id): every
// member type read through a reference gives what the same document without
// references gives; the faults of references (never resolved, duplicate ids,
// cycles, limits, storage replaced) fail with their own results and leak
// nothing; a document as gSOAP writes it; allocation failures.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "leak_checked_test.h"
#include "test_files.h"
#include "cwmp/cwmp_samples.h"
#include "cwmp/cwmp_tables.h"
#include "tr069_datetime.h"
#include "xmldata.h"
#include "zelcsock.h"

using namespace dovovi;

namespace {

// A structure with a member of every readable type.
struct Inner {
    char *a;
    uint32_t n;
};
// Items nest in two ways: next links the siblings of one list and is set by the list description,
// not by an XML member of its own, while sub and alt each own a further Item. That recursion is
// what lets a document build cycles and doubling graphs from a single type.
struct Item {
    Item *next;
    char *name;
    int32_t v;
    Item *sub;
    // Gives a target a second outgoing reference besides Sub, which the doubling graphs need.
    // describe does not print it.
    Item *alt;
};
// The member types have to match the MT_ kinds in types_members, because the tables hand over only
// an offset and a kind. MT_BoolInt goes into an int and MT_Bool into a bool, for instance, though
// both read the same XML text.
struct Types {
    int bool_int;
    bool flag;
    int32_t i;
    uint32_t u;
    uint16_t us;
    int64_t ll;
    char *s;
    // Holds seconds since 1970 in UTC, so the zone offset in the XML is already applied and the
    // fraction of a second is gone.
    long t;
    string_list_elem *names;
    stringlist *zl;
    Inner inner;
    Inner *ptr;
    Item *items;
};

// For members that need no further description. Structures and lists are written out by hand in
// the tables because they also carry a pointer to the description of what they hold.
#define FIELD(name, type, st, f)                                                                                       \
    { name, type, 0, offsetof(st, f), nullptr, nullptr, nullptr, 0 }
XMLStructMember inner_members[] = {
    FIELD("A", MT_String, Inner, a),
    FIELD("N", MT_UInt, Inner, n),
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription inner_desc = {sizeof(Inner), "Inner", inner_members};
// Declared ahead of its definition because the two refer to each other: item_members needs the
// address of item_desc for Sub and Alt, and item_desc points back at item_members.
extern XMLStructDescription item_desc;
XMLStructMember item_members[] = {
    FIELD("Name", MT_String, Item, name),
    FIELD("V", MT_Int, Item, v),
    {"Sub", MT_StructPtr, 0, offsetof(Item, sub), &item_desc, nullptr, nullptr, 0},
    {"Alt", MT_StructPtr, 0, offsetof(Item, alt), &item_desc, nullptr, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription item_desc = {sizeof(Item), "Item", item_members};
// Tells the parser where an Item keeps its link to the next one. A wrong offset here would chain
// the list through another member.
XMLStructListDescription item_links = {offsetof(Item, next), (size_t)-1};
// Items is the one entry with MF_Wrapped: its Item elements sit inside a single Items element, and
// a reference may therefore stand for the whole wrapper or for one Item in it. The entry with a
// null name closes the table.
XMLStructMember types_members[] = {
    FIELD("BoolInt", MT_BoolInt, Types, bool_int),
    FIELD("Flag", MT_Bool, Types, flag),
    FIELD("I", MT_Int, Types, i),
    FIELD("U", MT_UInt, Types, u),
    FIELD("US", MT_UShort, Types, us),
    FIELD("LL", MT_LongLong, Types, ll),
    FIELD("S", MT_String, Types, s),
    FIELD("T", MT_DateTime, Types, t),
    FIELD("Names", MT_Stringlist, Types, names),
    FIELD("ZL", MT_ZelcsockStringlist, Types, zl),
    {"Inner", MT_Struct, 0, offsetof(Types, inner), &inner_desc, nullptr, nullptr, 0},
    {"Ptr", MT_StructPtr, 0, offsetof(Types, ptr), &inner_desc, nullptr, nullptr, 0},
    {"Items", MT_StructList, MF_Wrapped, offsetof(Types, items), &item_desc, &item_links, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription types_desc = {sizeof(Types), "Types", types_members};

// The quotes keep a null pointer apart from an empty string and from the text NULL: the three give
// NULL, "" and "NULL".
std::string str(const char *s) { return s ? std::string("\"") + s + "\"" : "NULL"; }

// Turns a parsed tree into lines of values, so that two trees compare equal whatever their
// addresses are. BoolInt to T come first and always give one line each, which fixes their indexes
// (T is 7); the lists after them give as many lines as they have entries.
std::vector<std::string> describe(const Types *t) {
    std::vector<std::string> out;
    out.push_back("BoolInt=" + std::to_string(t->bool_int));
    out.push_back("Flag=" + std::to_string(t->flag));
    out.push_back("I=" + std::to_string(t->i));
    out.push_back("U=" + std::to_string(t->u));
    out.push_back("US=" + std::to_string(t->us));
    out.push_back("LL=" + std::to_string(t->ll));
    out.push_back("S=" + str(t->s));
    out.push_back("T=" + std::to_string(t->t));
    for (const string_list_elem *e = t->names; e; e = e->next)
        out.push_back("Names[]=" + str(e->str));
    for (const stringlist *e = t->zl; e; e = e->next)
        out.push_back("ZL[]=" + str(e->str));
    out.push_back("Inner=" + str(t->inner.a) + "," + std::to_string(t->inner.n));
    // A null Ptr adds no line, so a member that was not filled shows up as a shorter vector.
    if (t->ptr)
        out.push_back("Ptr=" + str(t->ptr->a) + "," + std::to_string(t->ptr->n));
    for (const Item *i = t->items; i; i = i->next) {
        out.push_back("Items[]=" + str(i->name) + "," + std::to_string(i->v));
        // Walks down the Sub chain only, one line per level. It ends only because the chain is
        // finite, so it must not be called on a tree that contains a cycle.
        for (const Item *sub = i->sub; sub; sub = sub->sub)
            out.push_back("  Sub=" + str(sub->name) + "," + std::to_string(sub->v));
    }
    return out;
}

// Returns the parser's result, 0 for success. The caller starts with a null pointer in *out and,
// after success, releases the tree with FreeParsedXMLStructComplete and the same description.
int parse(XMLStructDescription *desc, const std::string &xml, void **out) {
    // The stream wants a writable buffer, and the caller's text is const and used again. The copy
    // is gone when this function returns, so whatever the tests read from the tree afterwards must
    // not point into it.
    std::string copy = xml;
    BufferInputStream stream(&copy[0], copy.size(), true);
    XMLStreamParserInput input(&stream);
    input.SetUTF8(true);
    xml_to_data_parser parser(&input);
    return parser.ParseStructOptional(desc, out, false, false);
}

// The description must be the one later given to FreeParsedXMLStructComplete, since the void
// pointer carries no type.
int parse_envelope(const std::string &xml, cwmp::Envelope **env) {
    // Starting from null means that *env becomes null when a parse fails without storing anything,
    // whatever the caller had in it.
    void *p = nullptr;
    int rc = parse(&cwmp::envelope_desc, xml, &p);
    *env = static_cast<cwmp::Envelope *>(p);
    return rc;
}

std::string read_fixture(const std::string &name) { return tolvnet_test::ReadSourceFile("tests/data/xmldata/" + name); }

// Every member of Types written out.
const char kPlain[] = "<Types><BoolInt>true</BoolInt><Flag>1</Flag><I>-42</I><U>4000000000</U><US>65535</US>"
                      "<LL>-9000000000</LL><S>shared &amp; text</S><T>2024-03-01T14:34:56.250000+02:00</T>"
                      "<Names><string>a</string><string>b</string></Names><ZL><string>x</string><string>y</string></ZL>"
                      "<Inner><A>in</A><N>7</N></Inner><Ptr><A>p</A><N>8</N></Ptr>"
                      "<Items><Item><Name>i1</Name><V>1</V><Sub><Name>w1</Name><V>3</V></Sub></Item>"
                      "<Item><Name>i2</Name><V>2</V></Item></Items></Types>";

// The leak check comes from the base class. It matters most for the failing parses, where the test
// gets no pointer to free and anything left over belongs to the parser.
class MultiRef : public tolvnet_test::LeakCheckedTest {};

}  // namespace

TEST_F(MultiRef, EveryMemberTypeThroughAReferenceEqualsItsPlainForm) {
    // The document without references sets the expected values. Comparing parse with parse would
    // miss an error common to both, which is why the time is also checked against a fixed number:
    // 14:34:56.25 at +02:00 is 12:34:56 UTC, and the fraction is dropped.
    void *plain = nullptr;
    ASSERT_EQ(parse(&types_desc, kPlain, &plain), 0);
    const std::vector<std::string> expected = describe(static_cast<Types *>(plain));
    FreeParsedXMLStructComplete(&types_desc, plain);
    EXPECT_EQ(expected[7], "T=1709296496");  // 12:34:56Z

    // Each document must give exactly the lines of kPlain. Between them they vary the element
    // name, prefix, quotes and spacing of a target, the level at which a reference stands (member,
    // list item, inside another target) and whether the target comes earlier or later. In the last
    // one S goes through #1 and #2 before it finds its text in #3.
    struct Case {
        const char *name;
        const char *xml;
    } cases[] = {
        {"every member forward, targets after the members, names of any kind",
         "<Types><BoolInt href=\"#b1\"/><Flag href=\"#b2\"/><I href=\"#i\"/><U href=\"#u\"/><US href=\"#us\"/>"
         "<LL href=\"#ll\"/><S href=\"#s\"/><T href=\"#t\"/><Names href=\"#names\"/><ZL href=\"#zl\"/>"
         "<Inner href=\"#inner\"/><Ptr href=\"#ptr\"/><Items href=\"#items\"/>"
         "<id id=\"b1\">true</id><id id=\"b2\" xsi:type=\"xsd:boolean\">1</id><x:id id=\"i\">-42</x:id>"
         "<id id='u'>4000000000</id><id  id = \"us\" >65535</id><id id=\"ll\">-9000000000</id>"
         "<id id=\"s\" xsi:type=\"xsd:string\">shared &amp; text</id>"
         "<id id=\"t\">2024-03-01T14:34:56.250000+02:00</id>"
         "<SOAP-ENC:Array id=\"names\"><string>a</string><string>b</string></SOAP-ENC:Array>"
         "<a id=\"zl\"><string>x</string><string>y</string></a>"
         "<Other id=\"inner\"><A>in</A><N>7</N></Other><id id=\"ptr\"><A>p</A><N>8</N></id>"
         "<id id=\"items\"><Item><Name>i1</Name><V>1</V><Sub href=\"#w\"/></Item><Item><Name>i2</Name><V>2</V>"
         "</Item></id><id id=\"w\"><Name>w1</Name><V>3</V></id></Types>"},
        {"one string for many members, items and a nested structure",
         "<Types><BoolInt>true</BoolInt><Flag>1</Flag><I>-42</I><U>4000000000</U><US>65535</US>"
         "<LL>-9000000000</LL><S href=\"#s\"/><T>2024-03-01T14:34:56.250000+02:00</T>"
         "<Names><string href=\"#a\"/><string>b</string></Names><ZL><string>x</string><string href=\"#y\"/></ZL>"
         "<Inner><A href=\"#in\"/><N>7</N></Inner><Ptr><A>p</A><N>8</N></Ptr>"
         "<Items><Item href=\"#i1\"/><Item><Name>i2</Name><V>2</V></Item></Items>"
         "<id id=\"s\">shared &amp; text</id><id id=\"a\">a</id><id id=\"y\">y</id><id id=\"in\">in</id>"
         "<id id=\"i1\"><Name>i1</Name><V>1</V><Sub><Name href=\"#w1\"/><V>3</V></Sub></id>"
         "<id id=\"w1\">w1</id></Types>"},
        {"targets before their references and references inside targets (gSOAP's order)",
         "<Types><id id=\"n7\">7</id><id id=\"in\">in</id><BoolInt>true</BoolInt><Flag>1</Flag><I>-42</I>"
         "<U>4000000000</U><US>65535</US><LL>-9000000000</LL><S>shared &amp; text</S>"
         "<T>2024-03-01T14:34:56.250000+02:00</T><Names><string>a</string><string>b</string></Names>"
         "<ZL><string>x</string><string>y</string></ZL><Inner href=\"#inner\"/><Ptr href=\"#ptr\"/>"
         "<Items><Item><Name>i1</Name><V>1</V><Sub><Name>w1</Name><V>3</V></Sub></Item>"
         "<Item><Name>i2</Name><V>2</V></Item></Items>"
         "<id id=\"inner\"><A href=\"#in\"/><N href=\"#n7\"/></id><id id=\"ptr\"><A>p</A><N>8</N></id></Types>"},
        {"a chain of references",
         "<Types><BoolInt>true</BoolInt><Flag>1</Flag><I>-42</I><U>4000000000</U><US>65535</US>"
         "<LL>-9000000000</LL><S href=\"#1\"/><T>2024-03-01T14:34:56.250000+02:00</T>"
         "<Names><string>a</string><string>b</string></Names><ZL><string>x</string><string>y</string></ZL>"
         "<Inner><A>in</A><N>7</N></Inner><Ptr><A>p</A><N>8</N></Ptr>"
         "<Items><Item><Name>i1</Name><V>1</V><Sub><Name>w1</Name><V>3</V></Sub></Item>"
         "<Item><Name>i2</Name><V>2</V></Item></Items>"
         "<id id=\"1\" href=\"#2\"/><id id=\"2\" href=\"#3\"/><id id=\"3\">shared &amp; text</id></Types>"},
    };
    for (const Case &c : cases) {
        void *out = nullptr;
        // Stops the test on failure, because the next lines read through out.
        ASSERT_EQ(parse(&types_desc, c.xml, &out), 0) << c.name;
        EXPECT_EQ(describe(static_cast<Types *>(out)), expected) << c.name;
        FreeParsedXMLStructComplete(&types_desc, out);
    }
}

TEST_F(MultiRef, FaultsOfReferencesFailWithTheirOwnResults) {
    struct Case {
        const char *name;
        const char *xml;
        // The named results belong to references. The plain -4 and -9 are for bad content inside a
        // target: text that is no number for an int, and an element where a string is read.
        int rc;
    } cases[] = {
        {"target never comes", "<Types><S href=\"#gone\"/><id id=\"other\">x</id></Types>", kXmlHrefUnresolved},
        {"one of two targets missing", "<Types><S href=\"#a\"/><I href=\"#b\"/><id id=\"a\">x</id></Types>",
         kXmlHrefUnresolved},
        {"href that is no fragment", "<Types><S href=\"http://x/#a\"/><id id=\"a\">x</id></Types>", kXmlHrefUnresolved},
        {"empty fragment", "<Types><S href=\"#\"/></Types>", kXmlHrefUnresolved},
        {"target read as a member is no target", "<Types><S href=\"#a\"/><I id=\"a\">1</I></Types>",
         kXmlHrefUnresolved},
        {"duplicate id", "<Types><S href=\"#a\"/><id id=\"a\">x</id><id id=\"a\">y</id></Types>", kXmlIdDuplicate},
        {"duplicate id, never referenced", "<Types><id id=\"a\">x</id><id id=\"a\">y</id></Types>", kXmlIdDuplicate},
        {"a structure holding a reference to itself",
         "<Types><Items><Item href=\"#p\"/></Items><id id=\"p\"><Name>x</Name><Sub href=\"#p\"/></id></Types>",
         kXmlHrefCycle},
        {"self-reference in a member of the target",
         "<Types><Inner href=\"#p\"/><id id=\"p\"><A href=\"#p\"/></id></Types>", kXmlHrefCycle},
        {"two targets naming each other, the second after the first was read",
         "<Types><Items><Item href=\"#p\"/></Items><id id=\"p\"><Sub href=\"#q\"/></id>"
         "<id id=\"q\"><Sub href=\"#p\"/></id></Types>",
         kXmlHrefCycle},
        {"an element naming itself", "<Types><S href=\"#p\"/><id id=\"p\" href=\"#p\"/></Types>", kXmlHrefCycle},
        {"a referenced list replaced while a reference waits",
         "<Types><Items><Item href=\"#a\"/></Items><Items><Item/></Items><id id=\"a\"><Name>x</Name></id></Types>",
         kXmlHrefReplaced},
        {"a referenced structure replaced while a reference waits",
         "<Types><Ptr><A href=\"#a\"/></Ptr><Ptr/><id id=\"a\">x</id></Types>", kXmlHrefReplaced},
        {"a value of the wrong type", "<Types><I href=\"#a\"/><id id=\"a\">many</id></Types>", -4},
        {"a target holding an element where text belongs", "<Types><S href=\"#a\"/><id id=\"a\"><b/></id></Types>", -9},
    };
    for (const Case &c : cases) {
        void *out = nullptr;
        // Every call starts with a fresh null out, so the check below shows that no partly built
        // tree is handed back. Were one returned, nothing here would free it.
        EXPECT_EQ(parse(&types_desc, c.xml, &out), c.rc) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
}

TEST_F(MultiRef, HostileGraphsAreBounded) {
    // A chain of references past the depth limit: each target is met before
    // the one naming it, so each reference is read at once inside the last.
    std::string chain = "<Types><id id=\"0\">end</id>";
    // Gives ids 1 to kXmlMaxHrefDepth + 1, each naming the id one lower, down to the text in id 0.
    for (unsigned i = 1; i <= kXmlMaxHrefDepth + 1; i++)
        chain += "<id id=\"" + std::to_string(i) + "\" href=\"#" + std::to_string(i - 1) + "\"/>";
    // S is one reference and ids kXmlMaxHrefDepth - 1 down to 1 add one each, which makes exactly
    // kXmlMaxHrefDepth and must pass. The two higher ids are still in the document but nobody
    // names them, so they do not count. This copy has to be made before the next line closes
    // chain.
    std::string within = chain + "<S href=\"#" + std::to_string(kXmlMaxHrefDepth - 1) + "\"/></Types>";
    // Starts two ids higher than the passing document, so the path is kXmlMaxHrefDepth + 2
    // references long.
    chain += "<S href=\"#" + std::to_string(kXmlMaxHrefDepth + 1) + "\"/></Types>";
    void *out = nullptr;
    EXPECT_EQ(parse(&types_desc, chain, &out), kXmlHrefLimit);
    ASSERT_EQ(parse(&types_desc, within, &out), 0);
    EXPECT_STREQ(static_cast<Types *>(out)->s, "end");
    FreeParsedXMLStructComplete(&types_desc, out);
    // The tree has just been freed. Without the reset, out would keep the old address, and the
    // later checks for null after a failing parse would see it.
    out = nullptr;

    // A flood of waiting references.
    std::string flood = "<Types><Names>";
    // Runs one past the limit. All of the references wait at the same time, because their target
    // comes only after the list.
    for (unsigned i = 0; i <= kXmlMaxPendingHrefs; i++)
        flood += "<s href=\"#x\"/>";
    flood += "</Names><id id=\"x\">v</id></Types>";
    EXPECT_EQ(parse(&types_desc, flood, &out), kXmlHrefLimit);
    // As many references as the limit allows are all filled.
    std::string full = "<Types><Names>";
    // One reference fewer than in the flood, exactly the limit, so the pair of documents pins the
    // boundary from both sides.
    for (unsigned i = 0; i < kXmlMaxPendingHrefs; i++)
        full += "<s href=\"#x\"/>";
    full += "</Names><id id=\"x\">v</id></Types>";
    ASSERT_EQ(parse(&types_desc, full, &out), 0);
    unsigned n = 0;
    for (string_list_elem *e = static_cast<Types *>(out)->names; e; e = e->next, n++)
        ASSERT_STREQ(e->str, "v");
    // The count proves that no item was dropped; the loop above alone would also pass on a short
    // or empty list.
    EXPECT_EQ(n, (unsigned)kXmlMaxPendingHrefs);
    FreeParsedXMLStructComplete(&types_desc, out);
    out = nullptr;

    // Too many distinct ids.
    std::string ids = "<Types>";
    // One id more than the limit. No reference is needed, since the ids are counted as they are
    // met.
    for (unsigned i = 0; i <= kXmlMaxMultiRefIds; i++)
        ids += "<id id=\"" + std::to_string(i) + "\"/>";
    ids += "</Types>";
    EXPECT_EQ(parse(&types_desc, ids, &out), kXmlHrefLimit);

    // Doubling at every level: each target names the next one twice, so
    // the values would grow to 2^30 items (within the depth limit).  Targets after their references
    // double the waiting references (their limit ends it); targets before
    // them are read back at once (the read-back budget ends it).
    std::string forward = "<Types><Items><Item href=\"#0\"/></Items>";
    std::string backward = "<Types><id id=\"30\"><Name>leaf</Name></id>";
    static_assert(30 < kXmlMaxHrefDepth, "the budget, not the depth, is to end it");
    // The longest path is the reference in Items plus one from each of ids 0 to 29, 31 in all. The
    // assertion above guarantees that this many are allowed.
    for (unsigned i = 0; i < 30; i++) {
        std::string next = "#" + std::to_string(i + 1);
        forward += "<id id=\"" + std::to_string(i) + "\"><Name>" + std::string(100, 'p') + "</Name><Sub href=\"" +
                   next + "\"/><Alt href=\"" + next + "\"/></id>";
        // Writes the same graph from the leaf upwards: the first round gives id 29 naming #30, the
        // last gives id 0 naming #1. Each target's references therefore point at ids already met.
        unsigned j = 29 - i;
        next = "#" + std::to_string(j + 1);
        backward += "<id id=\"" + std::to_string(j) + "\"><Name>" + std::string(100, 'p') + "</Name><Sub href=\"" +
                    next + "\"/><Alt href=\"" + next + "\"/></id>";
    }
    forward += "<id id=\"30\"><Name>leaf</Name></id></Types>";
    // Items comes last here, so reading #0 starts the whole expansion when every id is known.
    backward += "<Items><Item href=\"#0\"/></Items></Types>";
    // The waiting references grow as 1, 2, 4 and so on: target 0 fills one and leaves two, target
    // 1 fills those two and leaves four.
    EXPECT_EQ(parse(&types_desc, forward, &out), kXmlHrefLimit);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(parse(&types_desc, backward, &out), kXmlHrefLimit);
    EXPECT_EQ(out, nullptr);
}

TEST_F(MultiRef, GsoapInformFixtureGivesEveryValue) {
    // Written by gSOAP: OUI, both CommandKeys and the parameter's Value
    // share one string, sent once after the Inform.
    const std::string xml = read_fixture("gsoap_inform_multiref.xml");
    // Makes sure the fixture still contains references. With a file of plain values the rest of
    // the test would pass without testing them.
    ASSERT_NE(xml.find("href=\"#_3\""), std::string::npos);
    cwmp::Envelope *env = nullptr;
    ASSERT_EQ(parse_envelope(xml, &env), 0);
    // The method tells which member of the union u is in use, so it must be checked before
    // u.inform is read.
    ASSERT_EQ(env->body.method, (uint32_t)cwmp::kInform);
    const cwmp::Inform &in = env->body.u.inform;
    EXPECT_STREQ(in.device_id.manufacturer, "ACME");
    EXPECT_STREQ(in.device_id.oui, "key-A");
    ASSERT_NE(in.events, nullptr);
    EXPECT_STREQ(in.events->event_code, "1 BOOT");
    EXPECT_STREQ(in.events->command_key, "key-A");
    ASSERT_NE(in.events->next, nullptr);
    // The second event names the same target as the first, so this shows that one string serves
    // several references.
    EXPECT_STREQ(in.events->next->command_key, "key-A");
    // This is 2024-03-01 14:34:56 UTC.
    EXPECT_EQ(in.current_time, 1709303696);
    ASSERT_NE(in.parameters, nullptr);
    EXPECT_STREQ(in.parameters->name, "A.B");
    EXPECT_STREQ(in.parameters->value, "key-A");
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
}

// Parses with failing allocations, first the gSOAP fixture and then a document with references in
// most member types. A run must either fail cleanly or give the complete result.
TEST(MultiRefAllocationFailures, FixtureAndEveryMemberType) {
    const std::string fixture = read_fixture("gsoap_inform_multiref.xml");
    // An undisturbed parse supplies the values to compare with, and it is freed before the failure
    // runs begin.
    cwmp::Envelope *ref = nullptr;
    ASSERT_EQ(parse_envelope(fixture, &ref), 0);
    const std::vector<std::string> fixture_fields = cwmp::Describe(ref, false);
    FreeParsedXMLStructComplete(&cwmp::envelope_desc, ref);
    tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &run) {
        cwmp::Envelope *env = nullptr;
        int rc = parse_envelope(fixture, &env);
        if (rc != 0) {
            // An error is accepted only in a run where an allocation was really made to fail;
            // otherwise it is a fault of the parser and must not be hidden.
            EXPECT_TRUE(run.failure_injected()) << rc;
            EXPECT_EQ(env, nullptr);
            return false;
        }
        // Also guards against a lost allocation that is passed over in silence: a parse that
        // reports success must have filled every member.
        EXPECT_EQ(cwmp::Describe(env, false), fixture_fields);
        FreeParsedXMLStructComplete(&cwmp::envelope_desc, env);
        return true;
    });

    void *plain = nullptr;
    ASSERT_EQ(parse(&types_desc, kPlain, &plain), 0);
    const std::vector<std::string> expected = describe(static_cast<Types *>(plain));
    FreeParsedXMLStructComplete(&types_desc, plain);
    // Mixes both orders. Target b comes first and serves BoolInt and Flag at once, its 1 reading
    // as true for both, just as kPlain has true and 1. The other targets follow their references,
    // and w is named only from inside i1, so a reference found while filling another is covered
    // too.
    const std::string xml =
        "<Types><id id=\"b\">1</id><BoolInt href=\"#b\"/><Flag href=\"#b\"/><I>-42</I><U>4000000000</U>"
        "<US>65535</US><LL>-9000000000</LL><S href=\"#s\"/><T>2024-03-01T14:34:56.250000+02:00</T>"
        "<Names><string href=\"#a\"/><string>b</string></Names><ZL><string>x</string><string href=\"#y\"/></ZL>"
        "<Inner href=\"#inner\"/><Ptr href=\"#ptr\"/><Items><Item href=\"#i1\"/><Item><Name>i2</Name><V>2</V>"
        "</Item></Items><id id=\"s\">shared &amp; text</id><id id=\"a\">a</id>"
        "<id id=\"y\">y</id><id id=\"inner\"><A>in</A><N>7</N></id><id id=\"ptr\"><A>p</A><N>8</N></id>"
        "<id id=\"i1\"><Name>i1</Name><V>1</V><Sub href=\"#w\"/></id><id id=\"w\"><Name>w1</Name><V>3</V></id></Types>";
    tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &run) {
        void *out = nullptr;
        int rc = parse(&types_desc, xml, &out);
        if (rc != 0) {
            EXPECT_TRUE(run.failure_injected()) << rc;
            EXPECT_EQ(out, nullptr);
            return false;
        }
        // The same expected lines as for kPlain, so a member left empty by a failed allocation
        // would show as a difference.
        EXPECT_EQ(describe(static_cast<Types *>(out)), expected);
        FreeParsedXMLStructComplete(&types_desc, out);
        return true;
    });
}
