// The struct-to-XML generator: typed writers, member types and flags, the
// SOAP envelope and extra namespaces, array types, document shape.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string>

#include "alloc_failure.h"
#include "xmldata.h"
#include "zelcsock.h"
#include "zelslab_control.h"
#include "string_sink.h"

using namespace dovovi;

namespace {

using tolvnet_test::StringSink;

// Ends each member table. A description holds only a size, a name and a pointer to its rows, no
// count, so a table without this row would be read past its end.
constexpr XMLStructMember kEnd = {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0};

// Builds the common kind of row. The offset comes before the flags here, the other way round from
// the structure itself. Rows that need list links, union alternatives or a type offset are written
// out in full instead.
XMLStructMember row(const char *name, uint32_t type, size_t offset, uint32_t flags = 0,
                    XMLStructDescription *desc = nullptr) {
    return XMLStructMember{name, type, flags, offset, desc, nullptr, nullptr, 0};
}

// Generates the structure and returns the text.
std::string gen(XMLStructDescription *desc, void *data, xml_generator *g = nullptr) {
    StringSink sink;
    // Used when the caller brings no generator: UTF-8 and no extra namespaces.
    xml_generator own(&sink, true);
    xml_generator &w = g ? *g : own;
    // A generator passed in keeps its namespace settings but writes to the local sink from here
    // on. That sink ends with this call, so such a generator is used again only through gen, which
    // points it at a new one.
    if (g)
        g->out = &sink;
    w.GenStructOptional("", desc, data);
    EXPECT_EQ(w.error, 0);
    // No node may be left open: the generation has to close every element it opened without help
    // from leave_all_nodes.
    EXPECT_EQ(w.nodes, nullptr);
    return sink.text;
}

// The declarations a soap:Envelope root carries, in the order they are written. Elements below it
// then use these four prefixes without declaring them again.
const char kSoapNs[] = " xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
                       " xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\""
                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                       " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
// The same declarations one by one, as the generator writes them where it
// uses a prefix that no open element declares.
const std::string kSoapDecl = " xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"";
const std::string kEncDecl = " xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\"";
const std::string kXsiDecl = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
const std::string kXsdDecl = " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";

}  // namespace

TEST(XmlGenerator, DocumentShape) {
    struct Body {
        char *name;
    };
    struct Env {
        Body body;
    };
    XMLStructMember body_members[] = {row("Name", MT_String, offsetof(Body, name)), kEnd};
    // The empty name means that the structure brings no element of its own, so the only tag around
    // Name is soap:Body from the row in the outer table.
    XMLStructDescription body_desc = {sizeof(Body), "", body_members};
    XMLStructMember env_members[] = {row("soap:Body", MT_Struct, offsetof(Env, body), MF_AnyName, &body_desc), kEnd};
    XMLStructDescription env_desc = {sizeof(Env), "soap:Envelope", env_members};
    char value[] = "a<b";
    Env env = {{value}};
    // The name soap:Envelope alone brings the four declarations; nothing was set on the generator.
    // MF_AnyName leaves no trace in the text: the tag is written with the prefix given in the row.
    EXPECT_EQ(gen(&env_desc, &env), std::string("\n<soap:Envelope") + kSoapNs +
                                        ">\n<soap:Body>\n<Name>a&lt;b</Name></soap:Body></soap:Envelope>");
}

TEST(XmlGenerator, ScalarMembers) {
    struct S {
        int boolint;
        bool b;
        int i;
        unsigned u;
        unsigned short us;
        long long ll;
        int unknown;
    };
    XMLStructMember members[] = {
        row("BI", MT_BoolInt, offsetof(S, boolint)),
        row("B", MT_Bool, offsetof(S, b)),
        row("I", MT_Int, offsetof(S, i)),
        row("U", MT_UInt, offsetof(S, u)),
        row("US", MT_UShort, offsetof(S, us)),
        row("LL", MT_LongLong, offsetof(S, ll)),
        row("X", 18, offsetof(S, unknown)),
        kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    // The limits of each type. The two minimum values are written as a subtraction because
    // 2147483648 does not fit an int and 9223372036854775808 does not fit a long long, so neither
    // can simply be negated.
    S s = {7, true, -2147483647 - 1, 4294967295u, 65535, -9223372036854775807LL - 1, 1};
    // A BoolInt of 7 is written as true, like any other non-zero value would be in C. The member X
    // has type 18, which the generator does not know: it writes nothing for it and reports no
    // error.
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<BI>true</BI>\n<B>true</B>\n<I>-2147483648</I>\n<U>4294967295</U>\n<US>65535</US>"
                              "\n<LL>-9223372036854775808</LL></S>");
    S zero = {};
    // Zero is a value like the others as long as the row has no MF_OmitEmpty, so each known member
    // still gets its element.
    EXPECT_EQ(gen(&desc, &zero), "\n<S>\n<BI>false</BI>\n<B>false</B>\n<I>0</I>\n<U>0</U>\n<US>0</US>\n<LL>0</LL></S>");
}

TEST(XmlGenerator, StringMembersAndFlags) {
    struct S {
        char *plain;
        char *raw;
        char *typed;
        // Holds the data type for typed. The two are tied together by the last field of the Typed
        // row, which gives the offset of this member.
        uint32_t type;
        char *must;
        char *anon;
        char *hidden;
        char *omitted;
        char *null_string;
    };
    XMLStructMember members[] = {
        row("Plain", MT_String, offsetof(S, plain)),
        row("Raw", MT_RawString, offsetof(S, raw)),
        {"Typed", MT_String, MF_WithXsiType, offsetof(S, typed), nullptr, nullptr, nullptr, offsetof(S, type)},
        row("cwmp:ID", MT_String, offsetof(S, must), MF_MustUnderstand),
        row("Anon", MT_String, offsetof(S, anon), MF_Anonymous),
        row("Hidden", MT_String, offsetof(S, hidden), MF_NoGenerate),
        row("Omitted", MT_String, offsetof(S, omitted), MF_OmitEmpty),
        row("Null", MT_String, offsetof(S, null_string)),
        kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    char plain[] = "<&>", raw[] = "<b>x</b>", typed[] = "42", must[] = "7", anon[] = "a&", hidden[] = "h", empty[] = "";
    S s = {plain, raw, typed, DT_Int, must, anon, hidden, empty, nullptr};
    // Plain is escaped and Raw is copied as it is. Anon leaves only its escaped text without a
    // tag, and Hidden, the empty Omitted and the null string leave nothing. Typed and cwmp:ID are
    // siblings under a root without declarations, so each declares the prefixes it uses; cwmp
    // stays undeclared because this generator was given no URI for it.
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<Plain>&lt;&amp;&gt;</Plain>\n<Raw><b>x</b></Raw>\n<Typed" + kXsiDecl + kXsdDecl +
                                  " xsi:type=\"xsd:int\">42</Typed>\n<cwmp:ID" + kSoapDecl +
                                  " soap:mustUnderstand=\"1\">7</cwmp:ID>a&amp;</S>");
    // An empty string without MF_OmitEmpty is written with a separate end tag.
    s.plain = empty;
    // The same "<&>" buffer now arrives through the other member, which shows that MF_OmitEmpty
    // drops only empty strings and that a filled one is escaped as usual.
    s.omitted = plain;
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<Plain></Plain>\n<Raw><b>x</b></Raw>\n<Typed" + kXsiDecl + kXsdDecl +
                                  " xsi:type=\"xsd:int\">42</Typed>\n<cwmp:ID" + kSoapDecl +
                                  " soap:mustUnderstand=\"1\">7</cwmp:ID>a&amp;\n<Omitted>&lt;&amp;&gt;</Omitted></S>");
}

TEST(XmlGenerator, XsiTypes) {
    // Indexed by the numeric value of eDataType. The values 0 and 7 have no type name, and their
    // element is written without the attribute and without any declaration.
    const char *expected[] = {nullptr,       "xsd:string",   "xsd:int",    "xsd:unsignedInt",
                              "xsd:boolean", "xsd:dateTime", "xsd:base64", nullptr};
    for (int t = 0; t < 8; t++) {
        // A new generator for each type, so each text starts from nothing and shows its own
        // declarations. The value "x" is written even under xsd:int: the type is a label and the
        // text is not checked against it.
        StringSink sink;
        xml_generator g(&sink, false);
        g.GenStringWithType("V", "x", (eDataType)t, true);
        std::string want =
            expected[t] ? "\n<V" + kXsiDecl + kXsdDecl + " xsi:type=\"" + expected[t] + "\">x</V>" : "\n<V>x</V>";
        EXPECT_EQ(sink.text, want) << t;
    }
    // Without a name there is no element to carry the type.
    StringSink sink;
    xml_generator g(&sink, false);
    g.add_node("P");
    g.GenStringWithType("", "x", DT_String, true);
    g.GenStringWithType(nullptr, "y", DT_String, true);
    g.leave_node();
    // Both an empty and a null name add their text straight to the open P, and dropping the type
    // is not counted as an error.
    EXPECT_EQ(sink.text, "\n<P>xy</P>");
    EXPECT_EQ(g.error, 0);
}

TEST(XmlGenerator, MustUnderstandWithoutNameLandsOnTheOpenTag) {
    StringSink sink;
    xml_generator g(&sink, false);
    g.add_node("ID");
    // The start tag of ID is still open at this point, so the attribute can go there; writing the
    // text then closes the tag.
    g.GenStringMustUnderstand(nullptr, "5", true);
    g.GenStringMustUnderstand("", "6", true);  // the tag is closed now
    g.leave_node();
    EXPECT_EQ(sink.text, "\n<ID" + kSoapDecl + " soap:mustUnderstand=\"1\">56</ID>");
    // The second attribute has nowhere to go, which sets the error, but its text 6 is still
    // written after the 5.
    EXPECT_EQ(g.error, 1);
}

TEST(XmlGenerator, OmitEmptyByType) {
    struct Inner {
        unsigned count;
    };
    struct S {
        int i;
        unsigned u;
        int bi;
        bool b;
        Inner inner;
        Inner *ptr;
    };
    XMLStructMember inner_members[] = {row("Count", MT_UInt, offsetof(Inner, count)), kEnd};
    XMLStructDescription inner_desc = {sizeof(Inner), "", inner_members};
    XMLStructMember members[] = {
        row("I", MT_Int, offsetof(S, i), MF_OmitEmpty),
        row("U", MT_UInt, offsetof(S, u), MF_OmitEmpty),
        row("BI", MT_BoolInt, offsetof(S, bi), MF_OmitEmpty),
        row("B", MT_Bool, offsetof(S, b), MF_OmitEmpty),
        row("Inner", MT_Struct, offsetof(S, inner), MF_OmitEmpty, &inner_desc),
        row("Ptr", MT_StructPtr, offsetof(S, ptr), MF_OmitEmpty, &inner_desc),
        kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    S s = {};
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<I>0</I></S>");
    Inner target = {0};
    s.inner.count = 3;
    s.ptr = &target;  // a pointer is never empty, whatever it points to
    // A count of 3 is enough to bring Inner back. Ptr appears with a Count of 0, since the Count
    // row itself does not omit zeros.
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<I>0</I>\n<Inner>\n<Count>3</Count></Inner>\n<Ptr>\n<Count>0</Count></Ptr></S>");
}

TEST(XmlGenerator, DateTimes) {
    // Local times depend on the zone of the process, so it is fixed to UTC; tzset makes the C
    // library take over the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    struct S {
        long utc;
        long local;
    };
    XMLStructMember members[] = {row("T", MT_DateTime, offsetof(S, utc)),
                                 row("L", MT_DateTimeLocal, offsetof(S, local)), kEnd};
    XMLStructDescription desc = {sizeof(S), "S", members};
    // For MT_DateTime, -1 stands for the first moment of year 1. A small local value such as 300
    // is counted in seconds from that same moment, which gives 00:05:00, and is written without an
    // offset.
    S s = {-1, 300};
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<T>0001-01-01T00:00:00Z</T>\n<L>0001-01-01T00:05:00</L></S>");
    // Both members hold the same moment. The first is marked with Z, the local one with its offset
    // from UTC, which is +00:00 here because of the zone set above.
    s = {1709294400, 1709294400};
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<T>2024-03-01T12:00:00Z</T>\n<L>2024-03-01T12:00:00+00:00</L></S>");
    s = {0, -1};  // no special value for local time
    // A UTC value of 0 is written as the start of 1970 without the Z. The local -1 is simply one
    // second before the start of year 1, hence the last second of year 0000.
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<T>1970-01-01T00:00:00</T>\n<L>0000-12-31T23:59:59</L></S>");
    unsetenv("TZ");
    // The change to the environment outlives the test, so the variable is removed and the library
    // told again before other tests run.
    tzset();
}

TEST(XmlGenerator, StringLists) {
    struct S {
        string_list_elem *list;
        stringlist *plist;
        string_list_elem *multi;
        stringlist *pmulti;
        string_list_elem *empty;
    };
    XMLStructMember members[] = {
        row("Names", MT_Stringlist, offsetof(S, list)),  row("PNames", MT_ZelcsockStringlist, offsetof(S, plist)),
        row("M", MT_StringMultiple, offsetof(S, multi)), row("PM", MT_ZelcsockStringMultiple, offsetof(S, pmulti)),
        row("Empty", MT_Stringlist, offsetof(S, empty)), kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    // The heads have to be null before the first append, since both append functions get the
    // address of the head and work on what it holds.
    S s = {};
    for (const char *t : {"a", "b<", "c"})
        XML_AppendListElement(&s.list, t);
    stringlist_append_string(&s.plist, "p1");
    stringlist_append_string(&s.plist, "p&2");
    XML_AppendListElement(&s.multi, "m1");
    XML_AppendListElement(&s.multi, "m2");
    stringlist_append_string(&s.pmulti, "q");
    // The list types write a wrapper with the item count and one string element per item, in
    // append order. The multiple types repeat the member's own name without a wrapper. An empty
    // list keeps its wrapper with a count of 0. Each wrapper declares soap-enc and xsd anew
    // because the one before it is already closed.
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<Names" + kEncDecl + kXsdDecl +
                                  " soap-enc:arrayType=\"xsd:string[3]\">\n<string>a</string>\n<string>b&lt;</string>"
                                  "\n<string>c</string></Names>\n<PNames" +
                                  kEncDecl + kXsdDecl +
                                  " soap-enc:arrayType=\"xsd:string[2]\">\n<string>p1</string>"
                                  "\n<string>p&amp;2</string></PNames>\n<M>m1</M>\n<M>m2</M>\n<PM>q</PM>"
                                  "\n<Empty" +
                                  kEncDecl + kXsdDecl + " soap-enc:arrayType=\"xsd:string[0]\"/></S>");
    // The two kinds of list come from different libraries, so each goes back to the free function
    // that matches its append function.
    xmldata_string_list_free(&s.list);
    xmldata_string_list_free(&s.multi);
    stringlist_free(&s.plist);
    stringlist_free(&s.pmulti);
}

TEST(XmlGenerator, StructListsAndArrayTypes) {
    struct Item {
        Item *next;
        int v;
    };
    struct S {
        Item *wrapped;
        Item *bare;
    };
    XMLStructMember item_members[] = {row("V", MT_Int, offsetof(Item, v)), kEnd};
    XMLStructDescription item_desc = {sizeof(Item), "Item", item_members};
    // The first field tells the walk where an item keeps its link to the next one; the walk ends
    // at a null link.
    XMLStructListDescription links = {offsetof(Item, next), (size_t)-1};
    XMLStructMember members[] = {
        {"List", MT_StructList, 0, offsetof(S, wrapped), &item_desc, &links, nullptr, 0},
        {"Bare", MT_StructList, MF_Anonymous, offsetof(S, bare), &item_desc, &links, nullptr, 0},
        kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    Item second = {nullptr, 2}, first = {&second, 1};
    // Bare starts at the second item and so shares the tail of the first list. One chain gives a
    // list of two and a list of one.
    S s = {&first, &second};
    const std::string items = "\n<Item>\n<V>1</V></Item>\n<Item>\n<V>2</V></Item>";
    // The wrapped list gets an element with the item count; MF_Anonymous drops that element and
    // the array type with it, leaving just the items.
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<List" + kEncDecl + " soap-enc:arrayType=\"Item[2]\">" + items +
                                  "</List>\n<Item>\n<V>2</V></Item></S>");
    StringSink sink;
    xml_generator g(&sink, true);
    // No element is called "none", so the pair is not declared on any root. Its prefix is still
    // put before the item name in the array type, and List declares ns because it is the element
    // that uses it. The item elements themselves stay unprefixed.
    g.SetNamespaces("none", "ns", "urn:x", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(gen(&desc, &s, &g), "\n<S>\n<List" + kEncDecl + " xmlns:ns=\"urn:x\" soap-enc:arrayType=\"ns:Item[2]\">" +
                                      items + "</List>\n<Item>\n<V>2</V></Item></S>");
    // An empty list keeps its wrapper.
    s = {nullptr, nullptr};
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<List" + kEncDecl + " soap-enc:arrayType=\"Item[0]\"/></S>");
    // A long item name is cut at the 128-byte buffer: the text stays quoted.
    std::string long_name(200, 'L');
    XMLStructDescription long_desc = {sizeof(Item), long_name.c_str(), item_members};
    StringSink sink2;
    xml_generator g2(&sink2, false);
    g2.GenStructList("W", &long_desc, &links, nullptr);
    // 127 letters and the terminator fill the buffer, so the count in brackets is lost along with
    // the rest of the name, while the closing quote still follows.
    EXPECT_EQ(sink2.text, "\n<W" + kEncDecl + " soap-enc:arrayType=\"" + std::string(127, 'L') + "\"/>");
}

TEST(XmlGenerator, UnionsAndPointers) {
    struct A {
        int a;
    };
    struct B {
        char *b;
    };
    struct S {
        uint32_t which;
        union {
            A a;
            B b;
        } u;
        A *ptr;
        int after;
    };
    XMLStructMember a_members[] = {row("a", MT_Int, offsetof(A, a)), kEnd};
    XMLStructMember b_members[] = {row("b", MT_String, offsetof(B, b)), kEnd};
    XMLStructDescription a_desc = {sizeof(A), "AltA", a_members};
    XMLStructDescription b_desc = {sizeof(B), "AltB", b_members};
    // Each row pairs a value of which with the place and description of one alternative. Both use
    // the same offset because they share the storage. The table has no count, so the row with
    // 0xFFFFFFFF and no description ends it.
    XMLUnionMember alts[] = {{1, offsetof(S, u), &a_desc}, {2, offsetof(S, u), &b_desc}, {0xFFFFFFFFu, 0, nullptr}};
    XMLStructMember members[] = {
        {"*Choice", MT_Union, 0, offsetof(S, which), nullptr, nullptr, alts, 0},
        row("Ptr", MT_StructPtr, offsetof(S, ptr), 0, &a_desc),
        row("After", MT_Int, offsetof(S, after)),
        kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    S s = {};
    s.which = 1;
    s.u.a.a = 5;
    // The element is named after the chosen description, AltA; the row name *Choice is not
    // written. The null Ptr leaves nothing, and After shows that the walk goes on behind the
    // union.
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<AltA>\n<a>5</a></AltA>\n<After>0</After></S>");
    char text[] = "t";
    s.which = 2;
    // which and the union member have to change together: with 2 the generator reads the storage
    // as a string pointer, with 1 as an int.
    s.u.b.b = text;
    A target = {9};
    s.ptr = &target;
    // For a pointer both names count: the row gives the outer Ptr and the description the AltA
    // inside it.
    EXPECT_EQ(gen(&desc, &s),
              "\n<S>\n<AltB>\n<b>t</b></AltB>\n<Ptr>\n<AltA>\n<a>9</a></AltA></Ptr>\n<After>0</After></S>");
    s.which = 3;  // no row: nothing, and the walk goes on
    s.ptr = nullptr;
    EXPECT_EQ(gen(&desc, &s), "\n<S>\n<After>0</After></S>");
}

TEST(XmlGenerator, ExtraNamespaces) {
    struct S {
        int v;
    };
    XMLStructMember members[] = {row("V", MT_Int, offsetof(S, v)), kEnd};
    XMLStructDescription env = {sizeof(S), "soap:Envelope", members};
    XMLStructDescription other = {sizeof(S), "Other", members};
    S s = {1};
    StringSink sink;
    xml_generator g(&sink, true);
    g.SetNamespaces("soap:Envelope", "cwmp", "urn:dslforum-org:cwmp-1-0", "x", "urn:x", "y", nullptr);
    // The extra pairs follow the standard SOAP declarations. The third pair has a prefix but a
    // null URI and is left out.
    EXPECT_EQ(gen(&env, &s, &g),
              std::string("\n<soap:Envelope") + kSoapNs +
                  " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\" xmlns:x=\"urn:x\">\n<V>1</V></soap:Envelope>");
    // A new call replaces the earlier settings. The gap in the second pair does not hide the
    // third, and this root gets no SOAP declarations because it is not the Envelope.
    g.SetNamespaces("Other", "a", "urn:a", nullptr, nullptr, "c", "urn:c");
    EXPECT_EQ(gen(&other, &s, &g), "\n<Other xmlns:a=\"urn:a\" xmlns:c=\"urn:c\">\n<V>1</V></Other>");
    // Every element of that name gets them.
    struct Two {
        S first, second;
    };
    // Without MF_Anonymous the row name would add a second Other around the one the description
    // brings, as Ptr does around AltA above.
    XMLStructMember two_members[] = {row("Other", MT_Struct, offsetof(Two, first), MF_Anonymous, &other),
                                     row("Other", MT_Struct, offsetof(Two, second), MF_Anonymous, &other), kEnd};
    XMLStructDescription two = {sizeof(Two), "Two", two_members};
    Two t = {{1}, {2}};
    EXPECT_EQ(gen(&two, &t, &g), "\n<Two>\n<Other xmlns:a=\"urn:a\" xmlns:c=\"urn:c\">\n<V>1</V></Other>"
                                 "\n<Other xmlns:a=\"urn:a\" xmlns:c=\"urn:c\">\n<V>2</V></Other></Two>");
    // None without the first pair.
    g.SetNamespaces("Other", nullptr, "urn:a", "b", "urn:b", nullptr, nullptr);
    // Without a prefix in the first pair the complete second pair, b, is ignored too.
    EXPECT_EQ(gen(&other, &s, &g), "\n<Other>\n<V>1</V></Other>");
}

// A caller's own elements and attributes among generated ones get the
// declarations of the prefixes the generator knows, once per scope; unknown
// prefixes and the node writer's own calls declare nothing.
TEST(XmlGenerator, CallersOwnElementsDeclareKnownPrefixes) {
    StringSink sink;
    xml_generator g(&sink, true);
    g.SetNamespaces("none", "cwmp", "urn:c", nullptr, nullptr, nullptr, nullptr);
    g.OpenElement("cwmp:Own");
    // The attribute name needs xsi and its value needs xsd, so both are declared, ahead of the
    // attribute itself.
    g.AddQualifiedAttribute("xsi:type", "xsd:string");
    g.OpenElement("cwmp:Inner");
    // cwmp is already declared on the parent, so the value brings no second declaration; other has
    // no known URI and is written as it stands.
    g.AddQualifiedAttribute("other:a", "cwmp:v");
    g.leave_node();
    g.add_node("xsi:Plain");
    g.leave_node();
    g.OpenElement("u:Unknown");
    // Closes both the unknown element and cwmp:Own, which is still open from the beginning.
    g.leave_all_nodes();
    EXPECT_EQ(g.error, 0);
    EXPECT_EQ(sink.text, "\n<cwmp:Own xmlns:cwmp=\"urn:c\"" + kXsiDecl + kXsdDecl +
                             " xsi:type=\"xsd:string\">\n<cwmp:Inner other:a=\"cwmp:v\"/>\n<xsi:Plain/>"
                             "\n<u:Unknown/></cwmp:Own>");
}

TEST(XmlGenerator, WrapperAndNullData) {
    struct S {
        int v;
    };
    XMLStructMember members[] = {row("V", MT_Int, offsetof(S, v)), kEnd};
    XMLStructDescription named = {sizeof(S), "Named", members};
    XMLStructDescription nameless = {sizeof(S), "", members};
    S s = {4};
    StringSink sink;
    xml_generator g(&sink, false);
    g.GenStructOptional("Wrap", &named, &s);
    g.GenStructOptional("Wrap", &nameless, &s);
    g.GenStructOptional("Wrap", &named, nullptr);
    g.add_node("P");
    g.GenStructOptional(nullptr, &nameless, &s);
    g.leave_node();
    // The wrapper name and the description name each add one element when present. Null data
    // writes nothing, not even the wrapper, and with neither name the members land directly in the
    // open P.
    EXPECT_EQ(sink.text, "\n<Wrap>\n<Named>\n<V>4</V></Named></Wrap>\n<Wrap>\n<V>4</V></Wrap>\n<P>\n<V>4</V></P>");
}

TEST(XmlGenerator, AllocationFailuresNeverLeakOrCrash) {
    struct S {
        char *a;
        string_list_elem *list;
        long t;
    };
    XMLStructMember members[] = {row("A", MT_String, offsetof(S, a)), row("L", MT_Stringlist, offsetof(S, list)),
                                 row("T", MT_DateTime, offsetof(S, t)), kEnd};
    // The name soap:Envelope brings the SOAP and cwmp declarations into play, so writing them is
    // exposed to refused memory as well as the members.
    XMLStructDescription desc = {sizeof(S), "soap:Envelope", members};
    char a[] = "x<y";
    S s = {a, nullptr, 1709294400};
    XML_AppendListElement(&s.list, "one");
    XML_AppendListElement(&s.list, "t&o");
    StringSink reference;
    {
        // The scope ends this generator before the runs begin, leaving only the reference text.
        // The settings here and in the lambda have to stay the same, or a successful run would not
        // match.
        xml_generator g(&reference, true);
        g.SetNamespaces("soap:Envelope", "cwmp", "urn:c", nullptr, nullptr, nullptr, nullptr);
        g.GenStructOptional("", &desc, &s);
    }
    tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &) {
        StringSink sink;
        xml_generator g(&sink, true);
        g.SetNamespaces("soap:Envelope", "cwmp", "urn:c", nullptr, nullptr, nullptr, nullptr);
        g.GenStructOptional("", &desc, &s);
        // Closes what an interrupted generation left open; the error is read only afterwards, so a
        // document cut short is not taken for a whole one.
        g.leave_all_nodes();
        if (g.error == 0) {
            EXPECT_EQ(sink.text, reference.text);
        }
        return g.error == 0;
    });
    // The list was built once before the runs and only read by them, so it is released once, after
    // the last.
    xmldata_string_list_free(&s.list);
}

// An item described with a prefix of its own keeps that one prefix in the
// array type; the prefix is declared where the generator knows its URI and
// nothing above declares it, and never twice.
TEST(XmlGenerator, PrefixedItemNamesAreNotPrefixedAgain) {
    struct Item {
        Item *next;
        int v;
    };
    struct S {
        Item *list;
    };
    XMLStructMember item_members[] = {row("V", MT_Int, offsetof(Item, v)), kEnd};
    XMLStructDescription item_desc = {sizeof(Item), "d:Interface", item_members};
    XMLStructListDescription links = {offsetof(Item, next), (size_t)-1};
    XMLStructMember members[] = {{"d:List", MT_StructList, 0, offsetof(S, list), &item_desc, &links, nullptr, 0}, kEnd};
    Item second = {nullptr, 2}, first = {&second, 1};
    S s = {&first};
    const std::string items = "\n<d:Interface>\n<V>1</V></d:Interface>\n<d:Interface>\n<V>2</V></d:Interface>";
    // d declared on the root by SetNamespaces: used below it as it is.
    XMLStructDescription root = {sizeof(S), "d:Root", members};
    StringSink sink;
    xml_generator g(&sink, true);
    // The root's name matches, so d is declared there, and List below it adds only soap-enc. The
    // prefix of the pair is not put before d:Interface, which would otherwise come out as
    // d:d:Interface.
    g.SetNamespaces("d:Root", "d", "urn:d", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(gen(&root, &s, &g), "\n<d:Root xmlns:d=\"urn:d\">\n<d:List" + kEncDecl +
                                      " soap-enc:arrayType=\"d:Interface[2]\">" + items + "</d:List></d:Root>");
    // ns_element elsewhere: the root declares d because its own name uses it.
    XMLStructDescription plain = {sizeof(S), "Root", members};
    StringSink sink2;
    xml_generator g2(&sink2, true);
    g2.SetNamespaces("Other", "d", "urn:d", nullptr, nullptr, nullptr, nullptr);
    // The root is named Root without a prefix and does not match "Other", so it declares nothing.
    // d is declared on d:List, the first element that uses it, and covers the items inside.
    EXPECT_EQ(gen(&plain, &s, &g2), "\n<Root>\n<d:List xmlns:d=\"urn:d\"" + kEncDecl +
                                        " soap-enc:arrayType=\"d:Interface[2]\">" + items + "</d:List></Root>");
    // Inside the Envelope nothing more is declared.
    struct Env {
        S body;
    };
    XMLStructDescription body = {sizeof(S), "", members};
    XMLStructMember env_members[] = {row("soap:Body", MT_Struct, offsetof(Env, body), 0, &body), kEnd};
    XMLStructDescription env_desc = {sizeof(Env), "soap:Envelope", env_members};
    Env env = {{&first}};
    StringSink sink3;
    xml_generator g3(&sink3, true);
    // The second pair reuses the prefix soap, which the Envelope already declares. It is dropped,
    // since XML does not allow the same attribute twice in one tag.
    g3.SetNamespaces("soap:Envelope", "d", "urn:d", "soap", "urn:not-twice", nullptr, nullptr);
    EXPECT_EQ(gen(&env_desc, &env, &g3),
              std::string("\n<soap:Envelope") + kSoapNs +
                  " xmlns:d=\"urn:d\">\n<soap:Body>\n<d:List soap-enc:arrayType=\"d:Interface[2]\">" + items +
                  "</d:List></soap:Body></soap:Envelope>");
}

// A value holding a character XML 1.0 does not allow fails the generation
// with the named code, whichever writer meets it, in both modes; the
// generation goes on, the value is not written.
TEST(XmlGenerator, ForbiddenCharactersFailTheGeneration) {
    struct S {
        char *text;
        char *raw;
        char *typed;
        // Serves two rows: it is the data type of Typed and the number written as Last. DT_String
        // is 1, which explains the 1 looked for at the end.
        uint32_t type;
        string_list_elem *list;
    };
    XMLStructMember members[] = {
        row("Text", MT_String, offsetof(S, text)),
        row("Raw", MT_RawString, offsetof(S, raw)),
        {"Typed", MT_String, MF_WithXsiType, offsetof(S, typed), nullptr, nullptr, nullptr, offsetof(S, type)},
        row("List", MT_Stringlist, offsetof(S, list)),
        row("Last", MT_Int, offsetof(S, type)),
        kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    // utf8_only marks bytes that are wrong only when read as UTF-8. In ISO-8859-1 each byte is a
    // character of its own and these are allowed, while control characters such as 01 are
    // forbidden in both.
    struct Bad {
        const char *what;
        const char *bytes;
        bool utf8_only;
    } bads[] = {
        {"C0 control", "\x01", false},    {"escape", "\x1B", false},        {"form feed", "\x0C", false},
        {"U+FFFE", "\xEF\xBF\xBE", true}, {"U+FFFF", "\xEF\xBF\xBF", true}, {"surrogate", "\xED\xB0\x80", true},
        {"invalid", "\xFE", true},        {"overlong", "\xC1\xBF", true},   {"beyond", "\xF5\x80\x80\x80", true},
        {"truncated", "\xF0\x9F", true},  {"continuation", "\xBF", true},
    };
    char good[] = "ok";
    for (const Bad &b : bads)
        for (bool utf8 : {true, false}) {
            if (b.utf8_only && !utf8)
                continue;
            // One field at a time gets the bad value and the others stay "ok", so the error can
            // only come from the writer under test: 0 is text, 1 raw, 2 typed and 3 a list item.
            for (int field = 0; field < 4; field++) {
                // The bad bytes follow an ordinary x, so the writer meets them after a character
                // it would accept.
                std::string bad = std::string("x") + b.bytes;
                S s = {good, good, good, DT_String, nullptr};
                char *value = &bad[0];
                if (field == 0)
                    s.text = value;
                else if (field == 1)
                    s.raw = value;
                else if (field == 2)
                    s.typed = value;
                else
                    XML_AppendListElement(&s.list, value);
                StringSink sink;
                xml_generator g(&sink, utf8);
                std::string what =
                    std::string(b.what) + (utf8 ? " UTF-8" : " ISO-8859-1") + " field " + std::to_string(field);
                // The return value and the stored error have to carry the same code, so a caller
                // may look at either.
                EXPECT_EQ(g.GenStructOptional("", &desc, &s), XMLGEN_FORBIDDEN_CHARACTER) << what;
                EXPECT_EQ(g.error, XMLGEN_FORBIDDEN_CHARACTER) << what;
                EXPECT_EQ(sink.text.find(bad), std::string::npos) << what;
                // Last comes after all four fields, so finding it with the closing S shows that
                // the members behind the refused value were still written and the root was closed.
                EXPECT_NE(sink.text.find("<Last>1</Last></S>"), std::string::npos) << what << ": " << sink.text;
                // The list is filled only for field 3 and is null otherwise. It belongs to this
                // round, so it is released before the next one builds a new structure.
                xmldata_string_list_free(&s.list);
            }
        }
}
