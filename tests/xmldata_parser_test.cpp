// The XML-to-struct parser: member rules, every parse function and result
// code, and the releases that keep hostile input from leaking.
#include <gtest/gtest.h>

#include <stddef.h>
#include <functional>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "leak_checked_test.h"
#include "xmldata.h"
#include "xmldata_internal.h"
#include "zelcsock.h"
#include "zelslab_control.h"

using namespace dovovi;

namespace {

using Strings = std::vector<std::string>;

// Ends a member table. The descriptions below give a size, a name and a pointer to the rows but no
// count, so the row with the null name is what marks the end; a table without it would be read
// past its last row.
constexpr XMLStructMember kEnd = {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0};

// Takes the offset before the flags so that the flags can default to 0, while the aggregate itself
// wants flags first; the swap happens here. The last two fields are always null and 0, so a union
// row, which needs its table of alternatives, cannot be built with this helper and is written out
// in full.
XMLStructMember row(const char *name, uint32_t type, size_t offset, uint32_t flags = 0,
                    XMLStructDescription *desc = nullptr, XMLStructListDescription *links = nullptr) {
    return XMLStructMember{name, type, flags, offset, desc, links, nullptr, 0};
}

// Copies the strings in link order, so a test can compare a whole list with one literal. A null
// list gives an empty vector. The nodes are left alone and the caller still has to release them.
Strings items(const string_list_elem *l) {
    Strings v;
    for (; l; l = l->next)
        v.push_back(l->str);
    return v;
}

// The same walk for the other list type. The two node types are unrelated, so the overload is
// picked by the type of the field being checked.
Strings items(const stringlist *l) {
    Strings v;
    for (; l; l = l->next)
        v.push_back(l->str);
    return v;
}

// A document held in memory with its tokenizer.
struct Doc {
    // Must stay the first member: members are built in the order they are declared, and stream is
    // constructed from the address and size of this string, input from the address of stream, and
    // parser from the address of input. For an empty document &text[0] is still valid and points
    // at the terminating null.
    std::string text;
    BufferInputStream stream;
    XMLStreamParserInput input;
    xml_to_data_parser parser;
    explicit Doc(const std::string &t, bool skip_white_space = true)
        : text(t), stream(&text[0], text.size(), true), input(&stream), parser(&input) {
        input.SetUTF8(true);
        // With true, the default, white space around text is trimmed. Tests that pass false get
        // indentation and line ends as text of their own, which the parser then has to pass over
        // between elements.
        input.SetSkipWhiteSpace(skip_white_space);
    }
    // The first false makes the parser allocate the structure and store its address through out.
    // The in-place test calls the parser itself with true there, and then out is taken as the
    // structure's own storage.
    int parse(XMLStructDescription *desc, void **out) { return parser.ParseStructOptional(desc, out, false, false); }
};

// The server of the classic example: a string, a number, a string list and
// a wrapped list of items.
struct Item {
    // The links live inside the item itself. They have no row in item_members, so no element can
    // write them; the parser reaches them through the offsets in item_links.
    Item *next;
    Item *prev;
    char *label;
    long when;
};
XMLStructMember item_members[] = {row("Label", MT_String, offsetof(Item, label)),
                                  row("When", MT_DateTime, offsetof(Item, when)), kEnd};
XMLStructDescription item_desc = {sizeof(Item), "Item", item_members};
// Tells the list code where next and prev sit in an Item, so one routine can chain and release
// structures of different types. The offsets have to belong to the same structure as the
// description they are used with.
XMLStructListDescription item_links = {offsetof(Item, next), offsetof(Item, prev)};

// Holds both kinds of string list on purpose, since they fill in opposite directions: hosts gets
// each new item at its head, aliases at its end. Both top-level and nested parses reuse this type.
struct Server {
    char *name;
    unsigned port;
    string_list_elem *hosts;
    Item *items;
    stringlist *aliases;
};
// Items carries MF_Wrapped because its Item elements sit inside one <Items> element. Hosts and
// Aliases need no flag: their readers take the list element themselves and treat its children as
// the strings. The order of the rows need not follow the order of elements in a document.
XMLStructMember server_members[] = {
    row("Name", MT_String, offsetof(Server, name)),
    row("Port", MT_UInt, offsetof(Server, port)),
    row("Hosts", MT_Stringlist, offsetof(Server, hosts)),
    row("Items", MT_StructList, offsetof(Server, items), MF_Wrapped, &item_desc, &item_links),
    row("Aliases", MT_ZelcsockStringlist, offsetof(Server, aliases)),
    kEnd,
};
// The prefix in the name plays no part in matching, so documents starting with <Server> or
// <x:Server> both fit this description.
XMLStructDescription server_desc = {sizeof(Server), "cfg:Server", server_members};

// Fixture: checks at the end of each test that every block was released.
class Parser : public tolvnet_test::LeakCheckedTest {};

}  // namespace

namespace {

// A scripted input: hands out the given records, then -1.
class ScriptInput : public IXMLParserInput {
  public:
    // The kind is a plain number, so a script can also hold one that the parser has no case for,
    // such as 7. The name stands for the tag name or, in a text record, for the text.
    struct Rec {
        uint32_t kind;
        const char *name;
    };
    explicit ScriptInput(std::vector<Rec> recs) : recs_(std::move(recs)) {}
    // A pushed-back record goes out again before the script moves on. Each call hands out the
    // address of the same cur_, so a record is good until the next one is read. Unlike the
    // tokenizer, which gives -12 when data ends inside an element, this input gives a bare -1
    // wherever the script stops.
    int GetNextXMLElement(XMLBasicElement **out) override {
        if (ungot_) {
            ungot_ = false;
            *out = &cur_;
            return 0;
        }
        if (pos_ >= recs_.size())
            return -1;
        cur_.kind = recs_[pos_].kind;
        // The record's name field is a non-const pointer, while the scripts use string literals,
        // so nothing may write through it.
        cur_.name = const_cast<char *>(recs_[pos_].name);
        cur_.attributes = nullptr;
        pos_++;
        have_ = true;
        *out = &cur_;
        return 0;
    }
    // Keeps one level of push-back: a second call without a read in between gives -2, and a call
    // before the first read gives -3. After a successful call the next read returns the same
    // record, as pos_ has already moved past it and cur_ still holds it.
    int UngetLastXMLElement() override {
        if (ungot_)
            return -2;
        if (!have_)
            return -3;
        ungot_ = true;
        return 0;
    }
    void SetUTF8(bool) override {}
    // Stored so that the getter can report it back. The records themselves go out as scripted,
    // whatever the setting.
    void SetSkipWhiteSpace(bool skip) override { skip_ = skip; }
    bool GetSkipWhiteSpace() override { return skip_; }

  private:
    std::vector<Rec> recs_;
    size_t pos_ = 0;
    XMLBasicElement cur_ = {0, nullptr, nullptr};
    bool ungot_ = false, have_ = false, skip_ = true;
};

}  // namespace

// Runs the usual path once from end to end. Elements come in another order than the rows, carry
// foreign prefixes or none, and include a <Comment> without a row, which is skipped with its
// nested elements. The third host is called <other> and is still collected, because the children
// of a string list are taken whatever their name.
TEST_F(Parser, FillsTheServerExample) {
    Doc d("<?xml version=\"1.0\"?>\n<!-- config -->\n<x:Server xmlns:x=\"urn:x\">\n"
          "  <Port>8080</Port>\n"
          "  <Comment><p>skipped <b>whole</b></p></Comment>\n"
          "  <a:Name>alpha &amp; beta</a:Name>\n"
          "  <Hosts><h>one</h><h>two</h><other>three</other></Hosts>\n"
          "  <Items><Item><Label>first</Label></Item><b:Item><Label>second</Label>"
          "<When>2024-03-01T12:00:00Z</When></b:Item></Items>\n"
          "  <Aliases><s>a1</s><s>a2</s></Aliases>\n"
          "</x:Server>");
    void *out = nullptr;
    // Stops the test on failure, since out is dereferenced right below.
    ASSERT_EQ(d.parse(&server_desc, &out), 0);
    Server *s = static_cast<Server *>(out);
    EXPECT_STREQ(s->name, "alpha & beta");
    EXPECT_EQ(s->port, 8080u);
    EXPECT_EQ(items(s->hosts), (Strings{"three", "two", "one"}));  // last item first
    EXPECT_EQ(items(s->aliases), (Strings{"a1", "a2"}));           // document order
    ASSERT_NE(s->items, nullptr);
    Item *first = s->items;
    ASSERT_NE(first->next, nullptr);
    EXPECT_STREQ(first->label, "first");
    EXPECT_EQ(first->when, 0);  // absent: keeps its zero value
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_STREQ(first->next->label, "second");
    // 2024-03-01 is day 19783 after 1970-01-01, and 19783 * 86400 = 1709251200; twelve hours add
    // 43200, which gives 1709294400.
    EXPECT_EQ(first->next->when, 1709294400);
    EXPECT_EQ(first->next->prev, first);
    EXPECT_EQ(first->next->next, nullptr);
    FreeParsedXMLStructComplete(&server_desc, out);
    // The end of the document follows.
    XMLBasicElement *e;
    EXPECT_EQ(d.input.GetNextXMLElement(&e), -1);
}

// Both names are cut after their last colon and the rest is compared exactly, with case. So
// "a:b:Envelope" is compared as "Envelope", the pattern "Nam:e" as "e", and "x:" fits ":" because
// both local parts are empty. A pattern starting with a star matches no element, not even one
// spelled the same way.
TEST(ParserNames, MatchLocalParts) {
    struct Case {
        const char *element, *pattern;
        bool match;
    } cases[] = {
        {"Envelope", "soap:Envelope", true},
        {"SOAP-ENV:Envelope", "soap:Envelope", true},
        {"a:b:Envelope", "Envelope", true},
        {"Envelope", "Envelop", false},
        {"envelope", "Envelope", false},
        {"x:", ":", true},
        {"Any", "*Any", false},
        {"*Any", "*Any", false},
        {"Any", "ns:*", false},
        {"*", "x*", false},
        // Patterns whose earlier parts, or the start of their local part,
        // look like the name.
        {"Name", "a:b:Name", true},
        {"Name", "Name:Name", true},
        {"Name", "Name:x", false},
        {"Name", "Name:", false},
        {"Name", "xName", false},
        {"Name", "x:Names", false},
        {"Name", "Nam:e", false},
        {"e", "Nam:e", true},
        {"x:", "a:b:", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(XML_NameMatches(c.element, c.pattern), c.match) << c.element << " / " << c.pattern;
        // The member lookup of the parser agrees.
        struct One {
            char *s;
        };
        // The table is built anew for each case because the pattern under test is the name of its
        // single row.
        XMLStructMember members[] = {row(c.pattern, MT_String, offsetof(One, s)), kEnd};
        XMLStructDescription desc = {sizeof(One), "One", members};
        Doc d(std::string("<One><") + c.element + ">v</" + c.element + "></One>");
        void *out = nullptr;
        ASSERT_EQ(d.parse(&desc, &out), 0) << c.element;
        // An element that fits no row is skipped and the parse still returns 0, so the return code
        // cannot tell a match from a miss. The structure starts out zeroed, which makes a non-null
        // pointer the sign that the row was found.
        EXPECT_EQ(static_cast<One *>(out)->s != nullptr, c.match) << c.element << " / " << c.pattern;
        FreeParsedXMLStructComplete(&desc, out);
    }
}

namespace {

// One field per value type, except that t is written by two rows, T for date-times with a zone and
// TL for local ones. The string member S shares its name with the structure; they do not clash,
// because the outer element is checked against the description and the inner one against the rows.
struct Scalars {
    int boolint;
    bool b;
    int i;
    unsigned u;
    unsigned short us;
    long long ll;
    long t;
    char *s;
};
XMLStructMember scalar_members[] = {
    row("BI", MT_BoolInt, offsetof(Scalars, boolint)),
    row("B", MT_Bool, offsetof(Scalars, b)),
    row("I", MT_Int, offsetof(Scalars, i)),
    row("U", MT_UInt, offsetof(Scalars, u)),
    row("US", MT_UShort, offsetof(Scalars, us)),
    row("LL", MT_LongLong, offsetof(Scalars, ll)),
    row("T", MT_DateTime, offsetof(Scalars, t)),
    row("TL", MT_DateTimeLocal, offsetof(Scalars, t)),
    row("S", MT_String, offsetof(Scalars, s)),
    kEnd,
};
XMLStructDescription scalars_desc = {sizeof(Scalars), "S", scalar_members};

}  // namespace

// Several inputs are picked so that wrapped arithmetic would give a believable small value.
// 4294967297 is 2^32 + 1 and would become 1, as would 18446744073709551617, which is 2^64 + 1. The
// year 4294969296 is 2^32 + 2000 and would read as the year 2000. An offset of 1193047 hours is
// 4294969200 seconds, or 2^32 + 1904.
TEST_F(Parser, IntegersReadTheirWholeRangeAndFailBeyondIt) {
    // Every integer member type reads its whole range exactly; beyond it,
    // and a minus before an unsigned value, is XMLPARSE_OUT_OF_RANGE (-5),
    // never a wrapped value.  Date-time fields the same (-1).
    struct Case {
        // The letters choose both the element to write and the field to read back: I, U, US, LL or
        // T.
        const char *element;
        const char *text;
        int rc;
        long long value;
    } cases[] = {
        {"I", "2147483647", 0, 2147483647},
        {"I", "-2147483648", 0, -2147483648LL},
        {"I", "2147483648", -5, 0},
        {"I", "-2147483649", -5, 0},
        {"I", "99999999999999999999999", -5, 0},
        {"I", "00000000000000000000042", 0, 42},
        {"U", "4294967295", 0, 4294967295LL},
        {"U", "+4294967295", 0, 4294967295LL},
        {"U", "4294967296", -5, 0},
        {"U", "99999999999", -5, 0},
        {"U", "-0", 0, 0},
        {"U", "-4294967295", -5, 0},
        {"U", "-", -4, 0},
        {"US", "65535", 0, 65535},
        {"US", "65536", -5, 0},
        {"US", "4294967297", -5, 0},
        {"US", "-1", -5, 0},
        {"US", "-4294967295", -5, 0},
        {"LL", "9223372036854775807", 0, INT64_MAX},
        {"LL", "-9223372036854775808", 0, INT64_MIN},
        {"LL", "9223372036854775808", -5, 0},
        {"LL", "-9223372036854775809", -5, 0},
        {"LL", "18446744073709551617", -5, 0},
        {"T", "4294967295-01-01T00:00:00Z", 0, 135536014602748800LL},
        {"T", "4294969296-01-01T00:00:00Z", -1, 0},
        {"T", "2024-03-01T12:00:00+1193047:00", -1, 0},
        {"T", "2024-03-01T12:00:00-00:4294967296", -1, 0},
        {"T", "2024--3-01T12:00:00Z", -1, 0},
        {"T", "-2024-03-01T12:00:00Z", -1, 0},
        {"T", "0000-00-00T4294967296:00:00", -1, 0},
        {"T", "0000-00-00T1193047:00:00", 0, 4294969200LL},
    };
    for (const Case &c : cases) {
        // A value a 32-bit time_t cannot hold is -1 there too.
        bool fits = c.element[0] != 'T' || (time_t)c.value == c.value;
        std::string xml = std::string("<S><") + c.element + ">" + c.text + "</" + c.element + "></S>";
        Doc d(xml);
        void *out = nullptr;
        int rc = d.parse(&scalars_desc, &out);
        EXPECT_EQ(rc, fits ? c.rc : -1) << xml;
        // Goes by the code actually returned, not the expected one, so an unexpected failure is
        // reported by the check above without a null pointer being dereferenced below.
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        Scalars *s = static_cast<Scalars *>(out);
        // The first letter settles I, L and T; what is left is U or US, told apart by the second
        // character, which for "U" is the terminating null. The result type is long long, so
        // 4294967295 from the unsigned field stays positive and compares equal to the table.
        long long got = c.element[0] == 'I'   ? s->i
                        : c.element[0] == 'L' ? s->ll
                        : c.element[0] == 'T' ? (long long)s->t
                        : c.element[1] == 'S' ? s->us
                                              : s->u;
        EXPECT_EQ(got, c.value) << xml;
        FreeParsedXMLStructComplete(&scalars_desc, out);
    }
    // Ties the name to the bare -5 used in the table above.
    EXPECT_EQ(XMLPARSE_OUT_OF_RANGE, -5);
}

// Numbers are read up to the first character that does not belong to them, so "12abc" gives 12,
// while text with no leading digits gives -4. Booleans take exactly 1, true, 0 and false, in lower
// case. With +01:00 the noon date lands an hour earlier: 1709294400 - 3600 = 1709290800. The date
// 0001-01-01 adds nothing, so five minutes past midnight is 300.
TEST_F(Parser, ScalarConversions) {
    struct Case {
        const char *element;
        const char *text;  // NULL: written as an empty element
        int rc;
        long long value;  // read from the member on success
    } cases[] = {
        {"BI", "1", 0, 1},
        {"BI", "true", 0, 1},
        {"BI", "0", 0, 0},
        {"BI", "false", 0, 0},
        {"BI", "TRUE", -4, 0},
        {"BI", "2", -4, 0},
        {"BI", nullptr, -4, 0},
        {"B", "true", 0, 1},
        {"B", "yes", -4, 0},
        {"I", "12abc", 0, 12},
        {"I", "-5", 0, -5},
        {"I", "+7", 0, 7},
        {"I", "abc", -4, 0},
        {"I", nullptr, -4, 0},
        {"U", "4294967295", 0, 4294967295LL},
        {"U", "-1", -5, 0},
        {"U", "x1", -4, 0},
        {"US", "65535", 0, 65535},
        {"US", "65536", -5, 0},
        {"US", "0", 0, 0},
        {"LL", "-9223372036854775808", 0, INT64_MIN},
        {"LL", "9223372036854775807", 0, INT64_MAX},
        {"LL", "", -4, 0},
        {"T", "0001-01-01T00:00:00Z", 0, 0},
        {"T", "2024-03-01T12:00:00+01:00", 0, 1709290800},
        {"T", "not a date", -1, 0},
        {"TL", "0001-01-01T00:05:00", 0, 300},
    };
    for (const Case &c : cases) {
        std::string xml = std::string("<S><") + c.element + ">" + (c.text ? c.text : "") + "</" + c.element + "></S>";
        // A null text produces <I/>, with no separate end tag, while an empty string produces
        // <I></I>. Both forms have to fail for a number.
        if (!c.text)
            xml = std::string("<S><") + c.element + "/></S>";
        Doc d(xml);
        void *out = nullptr;
        int rc = d.parse(&scalars_desc, &out);
        ASSERT_EQ(rc, c.rc) << xml;
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        Scalars *s = static_cast<Scalars *>(out);
        long long got = 0;
        // B and BI start with the same letter, so BI is mapped to a lower-case b to get its own
        // case. Reading the wrong one would look at the int where the bool was written. T and TL
        // share a case because they share the field.
        switch (c.element[0] == 'B' && c.element[1] == 'I' ? 'b' : c.element[0]) {
        case 'b': got = s->boolint; break;
        case 'B': got = s->b; break;
        case 'I': got = s->i; break;
        case 'U': got = c.element[1] == 'S' ? s->us : s->u; break;
        case 'L': got = s->ll; break;
        case 'T': got = s->t; break;
        }
        EXPECT_EQ(got, c.value) << xml;
        FreeParsedXMLStructComplete(&scalars_desc, out);
    }
}

TEST_F(Parser, SimpleElementProtocol) {
    Scalars s = {};
    // Direct calls on simple elements.
    {
        // One document serves four calls in a row. Each successful call reads through the end tag
        // of its element, so the next call starts exactly at the next element.
        Doc d("<a>x</a><b/><c></c><d><e/></d>");
        char *text = nullptr;
        EXPECT_EQ(d.parser.ParseString(&text), 0);
        EXPECT_STREQ(text, "x");
        EXPECT_EQ(d.parser.ParseString(&text), 0);  // the old string is released
        EXPECT_STREQ(text, "");
        EXPECT_EQ(d.parser.ParseString(&text), 0);
        EXPECT_STREQ(text, "");
        // An element inside: the (empty) text before it is not followed by
        // the end tag, so the target is released.
        EXPECT_EQ(d.parser.ParseString(&text), -9);
        EXPECT_EQ(text, nullptr);
    }
    {
        // An element directly after the start tag (another input may do
        // that): -8, target unchanged.
        ScriptInput in({{XMLBasicElement::kStartTag, "a"}, {XMLBasicElement::kStartTag, "b"}});
        xml_to_data_parser p(&in);
        // The old value has to come from the slab allocator, because the parser releases a string
        // it replaces. With -8 it is untouched, so the test still owns it and frees it below;
        // after the -9 cases the pointer is null and there is nothing left to free.
        char *text = slab_dstrdup("old", __FILE__, __LINE__);
        EXPECT_EQ(p.ParseString(&text), -8);
        EXPECT_STREQ(text, "old");
        slab_cbcontext_free(text, __FILE__, __LINE__);
    }
    {
        // Text followed by an element: -9, and the target is released.
        Doc d("<a>x<b/></a>");
        char *text = slab_dstrdup("old", __FILE__, __LINE__);
        EXPECT_EQ(d.parser.ParseString(&text), -9);
        EXPECT_EQ(text, nullptr);
    }
    {
        // An end tag or text where the element should be: -2, pushed back.
        Doc d("<p></p>");
        XMLBasicElement *e;
        // Takes the start tag by hand, which leaves the reader inside <p>, where no further
        // element begins.
        ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
        int v = 5;
        EXPECT_EQ(d.parser.ParseInt(&v), -2);
        EXPECT_EQ(v, 5);
        // Reading once more shows that the end tag was put back, so whoever handles the enclosing
        // element still finds it.
        ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
        EXPECT_EQ(e->kind, XMLBasicElement::kEndTag);
    }
    {
        Doc d("<p>text</p>");
        XMLBasicElement *e;
        ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
        char *text = nullptr;
        EXPECT_EQ(d.parser.ParseString(&text), -2);
        ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
        // A text record carries its text in the name field.
        EXPECT_STREQ(e->name, "text");
    }
    {
        // A number that fails keeps the old value.
        Doc d("<n>zz</n>");
        s.i = 41;
        EXPECT_EQ(d.parser.ParseInt(&s.i), -4);
        EXPECT_EQ(s.i, 41);
    }
    {
        // End of data: the tokenizer's code.
        Doc d("");
        char *text = nullptr;
        EXPECT_EQ(d.parser.ParseString(&text), -1);
    }
}

// The outer <S> is the structure and the inner ones are its string member. The second string
// replaces the first, and the first must be released at that point, since the structure keeps no
// other pointer to it and the fixture would count it as leaked.
TEST_F(Parser, RepeatedStringWinsAndEmptyIntegerFails) {
    Doc d("<S><S>first</S><S>second</S></S>");
    void *out = nullptr;
    ASSERT_EQ(d.parse(&scalars_desc, &out), 0);
    EXPECT_STREQ(static_cast<Scalars *>(out)->s, "second");
    FreeParsedXMLStructComplete(&scalars_desc, out);
    Doc d2("<S><I></I></S>");
    EXPECT_EQ(d2.parse(&scalars_desc, &out), -4);
}

TEST_F(Parser, StringLists) {
    {
        Doc d("<L><a>1</a><b>2</b><c>3</c></L>");
        string_list_elem *l = nullptr;
        // A list that is not empty beforehand shows that the reader adds to it: each new string
        // goes in front, giving 3, 2, 1, and the old entry stays at the end.
        XML_AddListElement(&l, "kept");
        EXPECT_EQ(d.parser.ParseStringlist(&l), 0);
        EXPECT_EQ(items(l), (Strings{"3", "2", "1", "kept"}));
        xmldata_string_list_free(&l);
    }
    {
        Doc d("<L/>");
        string_list_elem *l = nullptr;
        EXPECT_EQ(d.parser.ParseStringlist(&l), 0);
        EXPECT_EQ(l, nullptr);
    }
    struct Case {
        // Each text is run through both list readers, which have to agree on the code. The second
        // run gets its own Doc because the first has already consumed its input.
        const char *xml;
        int rc;
    } failures[] = {
        {"<L><a>1</a>text</L>", -9},         // text after the items
        {"<L><a>1</a><b><c/></b></L>", -9},  // an item holding an element
        {"<L><a>1</a>", -9},                 // cut off
        {"text", -2},                        // not an element at all (tokenizer: -2 too)
    };
    for (const Case &c : failures) {
        Doc d(c.xml);
        string_list_elem *l = nullptr;
        XML_AddListElement(&l, "old");
        EXPECT_EQ(d.parser.ParseStringlist(&l), c.rc) << c.xml;
        if (c.rc == -9) {
            EXPECT_EQ(l, nullptr) << c.xml;
        }
        // Runs after either outcome: following -9 the head is already null, following -2 the list
        // still holds "old" and this is what releases it.
        xmldata_string_list_free(&l);
        stringlist *pl = nullptr;
        stringlist_append_string(&pl, "old");
        Doc d2(c.xml);
        EXPECT_EQ(d2.parser.ParseZelcsockStringlist(&pl), c.rc) << c.xml;
        stringlist_free(&pl);
    }
    {
        // No list element: -2, and the record read is not pushed back.
        Doc d("<p></p>");
        XMLBasicElement *e;
        ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
        string_list_elem *l = nullptr;
        EXPECT_EQ(d.parser.ParseStringlist(&l), -2);  // took the empty text
        ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
        EXPECT_EQ(e->kind, XMLBasicElement::kEndTag);
    }
}

TEST_F(Parser, StructAbsentAndCutOff) {
    {
        // An end tag in place of the structure: absent, pointer set NULL.
        Doc d("<p></p>");
        XMLBasicElement *e;
        ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
        // Starts as some non-null address that is never dereferenced, so the null found afterwards
        // must have been stored by the parser and cannot be a leftover.
        void *out = reinterpret_cast<void *>(&e);
        EXPECT_EQ(d.parser.ParseStructOptional(&server_desc, &out, false, false), 0);
        EXPECT_EQ(out, nullptr);
    }
    {
        Doc d("");
        void *out = nullptr;
        EXPECT_EQ(d.parse(&server_desc, &out), -1);
    }
    // Cut off inside: the tokenizer reports the end of data inside an
    // element (-12), and the caller's pointer stays as it was.
    for (const char *xml :
         {"<Server><Name>x</Name>", "<Server><Hosts><h>a</h></Hosts><Items><Item>", "<Server><Unknown><deep>"}) {
        Doc d(xml);
        void *earlier = nullptr;
        // A real block instead of a made-up address: were the parser to release or overwrite the
        // caller's old structure on failure, the comparison or the free below would show it.
        ASSERT_EQ(AllocXMLParsedStruct(&server_desc, &earlier), 0);
        void *out = earlier;
        EXPECT_EQ(d.parse(&server_desc, &out), -12) << xml;
        EXPECT_EQ(out, earlier);
        FreeParsedXMLStructComplete(&server_desc, earlier);
    }
    // An input that simply ends inside a structure: -996.
    using K = ScriptInput::Rec;
    // The scripts stop in three different places: between members, inside an unknown element being
    // skipped, and inside an item of a wrapped list. In each the input's plain -1 has to come out
    // as -996, so that a structure cut short is not taken for the regular end of the data.
    std::vector<std::vector<K>> scripts = {
        {{XMLBasicElement::kStartTag, "Server"}, {XMLBasicElement::kText, ""}},
        {{XMLBasicElement::kStartTag, "Server"},
         {XMLBasicElement::kStartTag, "Unknown"},
         {XMLBasicElement::kStartTag, "deep"}},
        {{XMLBasicElement::kStartTag, "Server"},
         {XMLBasicElement::kStartTag, "Items"},
         {XMLBasicElement::kStartTag, "Item"}},
    };
    for (auto &script : scripts) {
        ScriptInput in(script);
        xml_to_data_parser p(&in);
        void *out = nullptr;
        EXPECT_EQ(p.ParseStructOptional(&server_desc, &out, false, false), -996);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(Parser, NameChecksAndFlags) {
    struct Inner {
        int v;
    };
    struct Outer {
        Inner strict;
        Inner any;
        Inner once;
    };
    XMLStructMember inner_members[] = {row("V", MT_Int, offsetof(Inner, v)), kEnd};
    XMLStructDescription inner_desc = {sizeof(Inner), "Inner", inner_members};
    // All three rows use a description named Inner. <Strict> finds its row, but the element's own
    // name is then checked against the description and fails with -998. MF_AnyName drops that
    // second check for <Any>. The third row's name agrees with the description, so it passes, and
    // MF_Once limits it to a single element; a different prefix on the second one does not get
    // round that.
    XMLStructMember outer_members[] = {
        row("Strict", MT_Struct, offsetof(Outer, strict), 0, &inner_desc),
        row("Any", MT_Struct, offsetof(Outer, any), MF_AnyName, &inner_desc),
        row("p:Inner", MT_Struct, offsetof(Outer, once), MF_Once, &inner_desc),
        kEnd,
    };
    XMLStructDescription outer_desc = {sizeof(Outer), "Outer", outer_members};
    struct Case {
        const char *xml;
        int rc;
    } cases[] = {
        {"<Outer><Strict><V>1</V></Strict></Outer>", -998},
        {"<Outer><Any><V>1</V></Any></Outer>", 0},
        {"<Outer><q:Inner><V>1</V></q:Inner><Inner><V>2</V></Inner></Outer>", -980},
        {"<Outer><Inner><V>1</V></Inner></Outer>", 0},
        {"<soap:Outer/>", 0},
        {"<Other/>", -998},
    };
    for (const Case &c : cases) {
        Doc d(c.xml);
        void *out = nullptr;
        EXPECT_EQ(d.parse(&outer_desc, &out), c.rc) << c.xml;
        // A failed parse leaves out null, so there is something to release only after a success.
        if (out)
            FreeParsedXMLStructComplete(&outer_desc, out);
    }
    Doc d("<Outer><Any><V>1</V></Any><Any><V>2</V></Any></Outer>");
    void *out = nullptr;
    ASSERT_EQ(d.parse(&outer_desc, &out), 0);
    EXPECT_EQ(static_cast<Outer *>(out)->any.v, 2);  // parsed again in place
    FreeParsedXMLStructComplete(&outer_desc, out);

    // Whichever allocation fails, a second MF_Once element never passes.
    tolvnet_test::AllocFailureOptions options;
    options.expect_reported_failure = false;
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &run) {
            // Built inside the callback because each run consumes its document and must start with
            // a fresh one.
            Doc twice("<Outer><q:Inner><V>1</V></q:Inner><Inner><V>2</V></Inner></Outer>");
            void *parsed = nullptr;
            int rc = twice.parse(&outer_desc, &parsed);
            EXPECT_NE(rc, 0) << "allocation " << run.fail_at;
            EXPECT_EQ(parsed, nullptr);
            // The document is wrong by design, so true here means that the run got as far as the
            // repeated element and refused it with -980. Any other failure counts as a run stopped
            // earlier by the missing allocation.
            return rc == -980;
        },
        options);
}

// With trimming on, blank text never counts as content, and "stray" between members is refused
// with -994. With trimming off, indentation arrives as ordinary text records, so the parser passes
// over text between members, and "stray" goes with it.
TEST_F(Parser, WrappersAndTextBetweenMembers) {
    struct Case {
        const char *xml;
        bool skip_white_space;
        int rc;
    } cases[] = {
        {"<Server><Items>\n  \n</Items></Server>", true, 0},
        {"<Server><Items><Item/></Items></Server>", true, 0},
        {"<Server><Name>a</Name>stray<Port>1</Port></Server>", true, -994},
        {"<Server><Name>a</Name>stray<Port>1</Port></Server>", false, 0},
        {"<Server>\n  <Name>a</Name>\n  <Port>1</Port>\n</Server>", false, 0},
    };
    for (const Case &c : cases) {
        Doc d(c.xml, c.skip_white_space);
        void *out = nullptr;
        EXPECT_EQ(d.parse(&server_desc, &out), c.rc) << c.xml;
        if (out)
            FreeParsedXMLStructComplete(&server_desc, out);
    }
    // A wrapper holding more than its value element: -992.
    struct W {
        char *s;
    };
    // For a wrapped string the text belongs to the element inside the wrapper, here <v>, whose
    // name is not checked. After that element just the wrapper's end tag may follow, which is why
    // <extra/> fails while the blanks around <v> in the second document do not.
    XMLStructMember w_members[] = {row("Wrap", MT_String, offsetof(W, s), MF_Wrapped), kEnd};
    XMLStructDescription w_desc = {sizeof(W), "W", w_members};
    Doc d("<W><Wrap><v>x</v><extra/></Wrap></W>");
    void *out = nullptr;
    EXPECT_EQ(d.parse(&w_desc, &out), -992);
    Doc d2("<W><Wrap> <v>x</v> </Wrap></W>");
    ASSERT_EQ(d2.parse(&w_desc, &out), 0);
    EXPECT_STREQ(static_cast<W *>(out)->s, "x");
    FreeParsedXMLStructComplete(&w_desc, out);
}

// A wrapper with nothing but blanks is a valid empty list: the parse succeeds and the field stays
// null, instead of pointing to an item without content.
TEST_F(Parser, EmptyStructListWrapperGivesNull) {
    Doc d("<Server><Items>  </Items></Server>");
    void *out = nullptr;
    ASSERT_EQ(d.parse(&server_desc, &out), 0);
    EXPECT_EQ(static_cast<Server *>(out)->items, nullptr);
    FreeParsedXMLStructComplete(&server_desc, out);
}

TEST_F(Parser, StructListDirectly) {
    // Every start tag up to the enclosing end tag is an item, whatever its
    // name; the list is given at head and tail.
    Doc d("<L><Item><Label>a</Label></Item><Other><Label>b</Label></Other><x/></L>");
    XMLBasicElement *e;
    // The list reader starts at the first item, so the enclosing start tag has to be consumed
    // first. ParseStringlist differs here, as it reads its list element itself.
    ASSERT_EQ(d.input.GetNextXMLElement(&e), 0);
    // The tail begins as a non-null dummy so that the checks can tell a stored value from an
    // untouched one, both here and in the failing case further down.
    void *head = nullptr, *tail = reinterpret_cast<void *>(1);
    ASSERT_EQ(d.parser.ParseStructList(&item_desc, &item_links, &head, &tail), 0);
    Item *first = static_cast<Item *>(head);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    ASSERT_NE(first->next->next, nullptr);
    EXPECT_EQ(tail, first->next->next);
    EXPECT_STREQ(first->next->label, "b");
    // The third item came from <x/>: it counts as an item although it has no members, and its
    // fields keep their zero values.
    EXPECT_EQ(first->next->next->label, nullptr);
    xmldata_free_struct_list(&item_links, &item_desc, head);
    // Top-level items until the end of the data.
    Doc top("<Item/><Item/>");
    head = nullptr;
    // The tail argument may be null when the caller has no use for it. At the top level no end tag
    // closes the list, so the end of the data ends it with success.
    ASSERT_EQ(top.parser.ParseStructList(&item_desc, &item_links, &head, nullptr), 0);
    ASSERT_NE(head, nullptr);
    EXPECT_NE(static_cast<Item *>(head)->next, nullptr);
    xmldata_free_struct_list(&item_links, &item_desc, head);
    // A failing item: head unchanged, tail NULL, items released.
    Doc bad("<L><Item><Label>a</Label></Item><Item><Label><x/></Label></Item></L>");
    ASSERT_EQ(bad.input.GetNextXMLElement(&e), 0);
    head = nullptr;
    tail = reinterpret_cast<void *>(1);
    EXPECT_EQ(bad.parser.ParseStructList(&item_desc, &item_links, &head, &tail), -9);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
}

TEST_F(Parser, UnreadableDateInsideAListItemFailsTheList) {
    // The -1 of an unreadable date-time is not the end of the data: the
    // list fails instead of ending early and leaving the rest misread.
    Doc d("<Server><Items><Item><When>soon</When><Label>x</Label></Item></Items><Name>n</Name></Server>");
    void *out = nullptr;
    EXPECT_EQ(d.parse(&server_desc, &out), -1);
    EXPECT_EQ(out, nullptr);
}

// These two types have rows that match by name but cannot be read, and the parse stops with -10.
// That differs from raw strings and unknown type numbers, which are skipped without an error.
TEST_F(Parser, WriteOnlyTypesAreRejected) {
    struct M {
        string_list_elem *multi;
        stringlist *pmulti;
    };
    XMLStructMember members[] = {row("M", MT_StringMultiple, offsetof(M, multi)),
                                 row("PM", MT_ZelcsockStringMultiple, offsetof(M, pmulti)), kEnd};
    XMLStructDescription desc = {sizeof(M), "M", members};
    for (const char *xml : {"<M><M>a</M></M>", "<M><PM>a</PM></M>"}) {
        Doc d(xml);
        void *out = nullptr;
        EXPECT_EQ(d.parse(&desc, &out), -10) << xml;
    }
}

// The same foreign kind gives a different code depending on where it turns up: -997 where a
// structure should start, -995 between the members of one, and -2 where a simple element is
// expected.
TEST_F(Parser, RecordsOfUnknownKinds) {
    {
        ScriptInput in({{7, "odd"}});
        xml_to_data_parser p(&in);
        void *out = nullptr;
        EXPECT_EQ(p.ParseStructOptional(&server_desc, &out, false, false), -997);
    }
    {
        ScriptInput in({{0, "Server"}, {2, ""}, {7, "odd"}});
        xml_to_data_parser p(&in);
        void *out = nullptr;
        EXPECT_EQ(p.ParseStructOptional(&server_desc, &out, false, false), -995);
    }
    {
        ScriptInput in({{7, "odd"}});
        xml_to_data_parser p(&in);
        char *s = nullptr;
        EXPECT_EQ(p.ParseString(&s), -2);
    }
}

// ---------------------------------------------------------------------------
// Faults of hostile input: nothing may leak, nothing may loop.

TEST_F(Parser, FailedParseReleasesEverythingCollected) {
    // String lists, platform string lists, structure lists and nested
    // structures collected before the failure are all released.
    const char *xml = "<Server><Name>n</Name><Hosts><h>a</h><h>b</h></Hosts><Aliases><s>x</s></Aliases>"
                      "<Items><Item><Label>1</Label></Item><Item><Label>2</Label></Item></Items>"
                      "<Port>not a number</Port></Server>";
    // The bad port comes last, so the name, both string lists and two items are already stored
    // when the parse fails. The caller gets a null pointer and has no way to release them; the
    // parser has to do it by walking the half-filled structure with its description.
    Doc d(xml);
    void *out = nullptr;
    EXPECT_EQ(d.parse(&server_desc, &out), -4);
    EXPECT_EQ(out, nullptr);
    // A failure deep inside a list item inside a pointer target.
    struct Holder {
        Server *server;
        char *after;
    };
    XMLStructMember holder_members[] = {row("Server", MT_StructPtr, offsetof(Holder, server), 0, &server_desc),
                                        row("After", MT_String, offsetof(Holder, after)), kEnd};
    XMLStructDescription holder_desc = {sizeof(Holder), "Holder", holder_members};
    Doc d2("<Holder><After>x</After><Server><Hosts><h>a</h></Hosts><Items><Item><Label>1</Label></Item>"
           "<Item><Label>2<bad/></Label></Item></Items></Server></Holder>");
    // Here the failing label sits three levels down: in the second item, of a list in a Server,
    // behind a pointer in a Holder. Each level has to release its own part on the way out,
    // including the string After that was filled first.
    EXPECT_EQ(d2.parse(&holder_desc, &out), -9);
}

TEST_F(Parser, RepeatedElementsReleaseWhatTheyReplace) {
    struct Holder {
        Server *server;
    };
    // Both rows store into the same pointer, once from a plain element and once from inside a
    // wrapper, so either kind may find a target left by an earlier element and has to release it
    // before storing.
    XMLStructMember holder_members[] = {
        row("Server", MT_StructPtr, offsetof(Holder, server), 0, &server_desc),
        row("Wrapped", MT_StructPtr, offsetof(Holder, server), MF_Wrapped, &server_desc),
        kEnd,
    };
    XMLStructDescription holder_desc = {sizeof(Holder), "Holder", holder_members};
    {
        // A repeated list element replaces (and releases) the earlier list;
        // a repeated pointer target too.
        Doc d("<Holder><Server><Items><Item><Label>1</Label></Item><Item><Label>2</Label></Item></Items>"
              "<Items><Item><Label>3</Label></Item></Items><Hosts><h>a</h></Hosts><Hosts><h>b</h></Hosts></Server>"
              "<Server><Name>second</Name><Items><Item/></Items></Server></Holder>");
        void *out = nullptr;
        ASSERT_EQ(d.parse(&holder_desc, &out), 0);
        Server *s = static_cast<Holder *>(out)->server;
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->name, "second");
        ASSERT_NE(s->items, nullptr);
        // The second <Server> is a new structure, not a merge with the first: its list holds its
        // own single item, and the first server went away with its list and its hosts.
        EXPECT_EQ(s->items->next, nullptr);
        FreeParsedXMLStructComplete(&holder_desc, out);
    }
    {
        Doc d("<Holder><Server><Items><Item><Label>1</Label></Item></Items><Items><Item><Label>3</Label></Item>"
              "</Items></Server></Holder>");
        void *out = nullptr;
        ASSERT_EQ(d.parse(&holder_desc, &out), 0);
        Server *s = static_cast<Holder *>(out)->server;
        ASSERT_NE(s->items, nullptr);
        // A repeated list element replaces the list instead of extending it, so the item labelled
        // 3 stands alone.
        EXPECT_STREQ(s->items->label, "3");
        FreeParsedXMLStructComplete(&holder_desc, out);
    }
    {
        // An empty wrapper after a filled one stores NULL: the earlier
        // target is released.
        Doc d("<Holder><Wrapped><Server><Name>x</Name></Server></Wrapped><Wrapped>  </Wrapped></Holder>");
        void *out = nullptr;
        ASSERT_EQ(d.parse(&holder_desc, &out), 0);
        EXPECT_EQ(static_cast<Holder *>(out)->server, nullptr);
        FreeParsedXMLStructComplete(&holder_desc, out);
    }
}

TEST_F(Parser, MembersWithoutReaderAreSkipped) {
    struct AltA {
        char *a;
    };
    struct S {
        char *raw;
        int unknown;
        char *after;
        uint32_t which;
        AltA alt;
    };
    XMLStructMember a_members[] = {row("A", MT_String, offsetof(AltA, a)), kEnd};
    XMLStructDescription a_desc = {sizeof(AltA), "AltA", a_members};
    // Each alternative gives the number to store, the offset of its storage and its description;
    // the entry numbered 0xFFFFFFFF ends the table. The offset in the union's own row points to
    // the field that receives the number, which here is 1 once <AltA> has been read.
    XMLUnionMember alts[] = {{1, offsetof(S, alt), &a_desc}, {0xFFFFFFFFu, 0, nullptr}};
    // The type numbers 18 and 0xFFFFFFFF have no reader, and the parser must step over such
    // elements with their content and go on to the next member. A <Choice> element is skipped
    // likewise: the row's name does not open the union, whereas an <AltA> directly inside <S>
    // does.
    XMLStructMember members[] = {
        row("Raw", MT_RawString, offsetof(S, raw)),
        row("Unknown", 18, offsetof(S, unknown)),
        row("Huge", 0xFFFFFFFFu, offsetof(S, unknown)),
        {"Choice", MT_Union, 0, offsetof(S, which), nullptr, nullptr, alts, 0},
        row("After", MT_String, offsetof(S, after)),
        kEnd,
    };
    XMLStructDescription desc = {sizeof(S), "S", members};
    Doc d("<S><Raw><b>bold</b></Raw><Unknown>5<x/></Unknown><Huge/>"
          "<Choice><AltA><A>ignored</A></AltA></Choice><After>yes</After><AltA><A>chosen</A></AltA></S>");
    void *out = nullptr;
    ASSERT_EQ(d.parse(&desc, &out), 0);
    S *s = static_cast<S *>(out);
    EXPECT_EQ(s->raw, nullptr);
    EXPECT_EQ(s->unknown, 0);
    EXPECT_STREQ(s->after, "yes");
    EXPECT_EQ(s->which, 1u);
    EXPECT_STREQ(s->alt.a, "chosen");
    FreeParsedXMLStructComplete(&desc, out);
    // A skipped element cut off: the tokenizer's -12, or -996 where the
    // input just ends.
    Doc cut("<S><Raw><b>bold");
    EXPECT_EQ(cut.parse(&desc, &out), -12);
    // The inner <b> is closed but <Raw> is not, so the skipping code has to track depth: taking
    // the first end tag for the end of the skipped element would be wrong.
    ScriptInput in({{XMLBasicElement::kStartTag, "S"},
                    {XMLBasicElement::kStartTag, "Raw"},
                    {XMLBasicElement::kStartTag, "b"},
                    {XMLBasicElement::kEndTag, "b"}});
    xml_to_data_parser p(&in);
    EXPECT_EQ(p.ParseStructOptional(&desc, &out, false, false), -996);
}

namespace {

// Two alternatives sharing storage, the first with a string and a list.
struct AltA {
    char *a;
    string_list_elem *list;
};
struct AltB {
    char *b;
    int n;
};
// The two alternatives overlap byte for byte, so a and b are the same pointer slot and the list
// pointer shares its place with n. The value of which therefore decides which description may be
// used to read or release the storage; 0, the value after allocation, means that none has been
// chosen.
struct U {
    uint32_t which;
    union {
        AltA a;
        AltB b;
    } u;
    char *tail;
};
XMLStructMember alt_a_members[] = {row("A", MT_String, offsetof(AltA, a)),
                                   row("L", MT_Stringlist, offsetof(AltA, list)), kEnd};
XMLStructMember alt_b_members[] = {row("B", MT_String, offsetof(AltB, b)), row("N", MT_Int, offsetof(AltB, n)), kEnd};
XMLStructDescription alt_a_desc = {sizeof(AltA), "AltA", alt_a_members};
XMLStructDescription alt_b_desc = {sizeof(AltB), "AltB", alt_b_members};
XMLUnionMember u_alts[] = {
    {1, offsetof(U, u), &alt_a_desc}, {2, offsetof(U, u), &alt_b_desc}, {0xFFFFFFFFu, 0, nullptr}};
// The leading star keeps an element from ever matching this row by name, so the union is reached
// through the names of its alternatives alone.
XMLStructMember u_members[] = {{"*Choice", MT_Union, 0, offsetof(U, which), nullptr, nullptr, u_alts, 0},
                               row("Tail", MT_String, offsetof(U, tail)),
                               kEnd};
XMLStructDescription u_desc = {sizeof(U), "U", u_members};

}  // namespace

TEST_F(Parser, UnionChangingItsAlternativeReleasesTheOld) {
    {
        Doc d("<U><AltA><A>first</A><L><s>x</s><s>y</s></L></AltA><AltB><B>second</B><N>3</N></AltB></U>");
        void *out = nullptr;
        ASSERT_EQ(d.parse(&u_desc, &out), 0);
        U *u = static_cast<U *>(out);
        EXPECT_EQ(u->which, 2u);
        EXPECT_STREQ(u->u.b.b, "second");
        // N lies where the list pointer of the first alternative was. The two list strings must be
        // released before this number is written, as the pointer to them is lost afterwards.
        EXPECT_EQ(u->u.b.n, 3);
        FreeParsedXMLStructComplete(&u_desc, out);
    }
    {
        // The same alternative twice is parsed again in place.
        Doc d("<U><AltA><A>first</A></AltA><AltA><L><s>z</s></L></AltA></U>");
        void *out = nullptr;
        ASSERT_EQ(d.parse(&u_desc, &out), 0);
        U *u = static_cast<U *>(out);
        EXPECT_EQ(u->which, 1u);
        // Survives because the second <AltA> holds just a list; members that do not occur again
        // keep their values when the same alternative is parsed in place.
        EXPECT_STREQ(u->u.a.a, "first");
        EXPECT_EQ(items(u->u.a.list), (Strings{"z"}));
        FreeParsedXMLStructComplete(&u_desc, out);
    }
    {
        // A second alternative that fails half-way: nothing of either is
        // left behind.
        Doc d("<U><AltA><A>first</A><L><s>x</s></L></AltA><AltB><B>second</B><N>zz</N></AltB></U>");
        void *out = nullptr;
        // When N fails, the first alternative must already be gone and the string B is the sole
        // thing in the shared storage. Releasing it with the description of the first alternative
        // would read the bytes of N as a list pointer.
        EXPECT_EQ(d.parse(&u_desc, &out), -4);
    }
    {
        // A first alternative that fails half-way, with no alternative
        // chosen yet.
        Doc d("<U><AltA><A>first</A><L><s>x</s></L><L><bad><x/></bad></L></AltA></U>");
        void *out = nullptr;
        EXPECT_EQ(d.parse(&u_desc, &out), -9);
    }
}

TEST_F(Parser, InPlaceTopLevelKeepsWhatItFilled) {
    // A caller's own storage: filled directly and left to the caller.
    Server s = {};
    Doc d("<Server><Name>n</Name><Port>1</Port></Server>");
    // With true the second argument is the address of the structure itself and not of a pointer to
    // one, hence the cast.
    ASSERT_EQ(d.parser.ParseStructOptional(&server_desc, reinterpret_cast<void **>(&s), true, false), 0);
    EXPECT_STREQ(s.name, "n");
    EXPECT_EQ(s.port, 1u);
    // The structure is on the stack, so just the string the parser allocated is released, and not
    // the whole block as after the other parses.
    slab_cbcontext_free(s.name, __FILE__, __LINE__);
}

namespace {

// The server document parsed under every single allocation failure: a
// failed parse hands nothing out; one reported as done has every field
// (complete() says so).
void ParseServerUnderAllocationFailures(const std::string &xml, bool skip_white_space,
                                        const std::function<bool(const Server *)> &complete) {
    // Each run repeats the whole parse with a new document. The callback returns false when the
    // parse failed and true when it finished, and both outcomes are allowed as long as the checks
    // for that outcome hold.
    tolvnet_test::ForEachAllocationFailure([&](const tolvnet_test::AllocRun &run) {
        Doc d(xml, skip_white_space);
        void *out = nullptr;
        int rc = d.parse(&server_desc, &out);
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
            // The document is valid, so the failed allocation is the sole accepted reason for an
            // error code.
            EXPECT_TRUE(run.failure_injected()) << rc;
            return false;
        }
        // Guards against a failure that goes unnoticed: a parse that returns 0 with, say, one host
        // missing would otherwise look like a success.
        EXPECT_TRUE(complete(static_cast<Server *>(out))) << "allocation " << run.fail_at;
        FreeParsedXMLStructComplete(&server_desc, out);
        return true;
    });
}

}  // namespace

TEST(ParserAllocationFailures, ServerDocument) {
    // Fills every member of Server, so the failing allocation falls in turn on plain strings, both
    // kinds of list node, list items and the structure itself.
    const std::string xml =
        "<Server><Name>n</Name><Hosts><h>a</h><h>b</h><h>c</h></Hosts><Aliases><s>x</s><s>y</s></Aliases>"
        "<Items><Item><Label>1</Label></Item><Item><Label>2</Label><When>2024-03-01T12:00:00Z</When></Item>"
        "</Items><Port>9</Port></Server>";
    ParseServerUnderAllocationFailures(xml, true, [](const Server *s) {
        // The hosts are expected in reverse of the document, the aliases in document order, and
        // the second item must be linked, so a lost node in any of the lists makes this false.
        return s->name && items(s->hosts) == Strings{"c", "b", "a"} && items(s->aliases) == Strings{"x", "y"} &&
               s->items && s->items->next && s->port == 9;
    });
}

TEST(ParserAllocationFailures, PrettyPrintedDocumentWithTrimmingOff) {
    // Indentation passed over between elements, values exact, a CDATA
    // value and a comment inside a value, CR LF line ends.
    const std::string xml =
        "<?xml version='1.0'?>\r\n<Server>\r\n  <Name><![CDATA[ <n> ]]></Name>\r\n  <Hosts>\r\n"
        "    <h> a </h>\r\n    <h>b<!-- c --></h>\r\n  </Hosts>\r\n  <Aliases>\r\n    <s>x\r\ny</s>\r\n"
        "  </Aliases>\r\n  <Port>65535</Port>\r\n</Server>\r\n";
    ParseServerUnderAllocationFailures(xml, false, [](const Server *s) {
        // With trimming off, blanks inside a value belong to it: " a " keeps both, as does the
        // CDATA text, whose angle brackets are plain characters. The comment after b leaves no
        // trace, and the CR LF inside an alias is read as a single line feed, as XML prescribes.
        return s->name && std::string(s->name) == " <n> " && items(s->hosts) == Strings{"b", " a "} &&
               items(s->aliases) == Strings{"x\ny"} && s->port == 65535;
    });
}
