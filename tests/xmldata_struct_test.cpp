// Described structures: allocation, shallow and deep release, emptiness,
// and the string list.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "dovovi_alloc.h"
#include "dovovi_slab.h"
#include "xmldata.h"
#include "xmldata_internal.h"
#include "zelcsock.h"
#include "zelslab_control.h"

using namespace dovovi;

namespace {

// Walks the next links and copies each string, so the result stays usable after the list is freed.
// A null list gives an empty vector, which lets a test compare an empty list with Strings{}.
std::vector<std::string> items(const string_list_elem *l) {
    std::vector<std::string> v;
    for (; l; l = l->next)
        v.push_back(l->str);
    return v;
}

using Strings = std::vector<std::string>;

// A target holding a string; an outer structure with a string, a string
// list, a platform string list, a pointer to a target, an inline target, a
// list of items and a union of two alternatives.
struct Target {
    char *text;
};
// One row for each described field, tied to it by offsetof. No row count is passed along with a
// table: the row with the null name ends it, so a new row has to go above that one.
XMLStructMember target_members[] = {
    {"Text", MT_String, 0, offsetof(Target, text), nullptr, nullptr, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription target_desc = {sizeof(Target), "Target", target_members};

// The two links have no row in item_members. They are found through item_links instead, so the
// member table holds just the payload.
struct Item {
    Item *next;
    Item *prev;
    char *name;
};
XMLStructMember item_members[] = {
    {"Name", MT_String, 0, offsetof(Item, name), nullptr, nullptr, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription item_desc = {sizeof(Item), "Item", item_members};
XMLStructListDescription item_links = {offsetof(Item, next), offsetof(Item, prev)};

// This alternative owns a string and a list, while AltB owns one string. Releasing the union with
// the wrong description would therefore treat the same bytes as different members.
struct AltA {
    char *a;
    string_list_elem *list;
};
struct AltB {
    char *b;
};
XMLStructMember alt_a_members[] = {
    {"A", MT_String, 0, offsetof(AltA, a), nullptr, nullptr, nullptr, 0},
    {"L", MT_Stringlist, 0, offsetof(AltA, list), nullptr, nullptr, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructMember alt_b_members[] = {
    {"B", MT_String, 0, offsetof(AltB, b), nullptr, nullptr, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription alt_a_desc = {sizeof(AltA), "AltA", alt_a_members};
XMLStructDescription alt_b_desc = {sizeof(AltB), "AltB", alt_b_members};

struct Outer {
    char *name;
    char *raw;
    string_list_elem *list;
    stringlist *plist;
    Target *ptr;
    Target inline_target;
    Item *items;
    uint32_t which;
    union {
        AltA a;
        AltB b;
    } u;
    // Pairs with the type 99 row in outer_members, which lies past the last known member type. It
    // is a plain int, so a release that took it for a pointer would act on a bogus address.
    int unknown;
};
// Each row gives a key, the offset of the alternative and its description. Both offsets are the
// same because the alternatives share storage. The row with key 0xFFFFFFFF and a null description
// ends the table.
XMLUnionMember outer_alts[] = {
    {1, offsetof(Outer, u), &alt_a_desc},
    {2, offsetof(Outer, u), &alt_b_desc},
    {0xFFFFFFFFu, 0, nullptr},
};
// The offset in the union row is that of the selector, which, and not that of u. Where the
// alternative itself lies comes from outer_alts once the key has matched. The rows with nested
// data name the description of the target, and the list row also needs item_links.
XMLStructMember outer_members[] = {
    {"Name", MT_String, 0, offsetof(Outer, name), nullptr, nullptr, nullptr, 0},
    {"Raw", MT_RawString, 0, offsetof(Outer, raw), nullptr, nullptr, nullptr, 0},
    {"List", MT_Stringlist, 0, offsetof(Outer, list), nullptr, nullptr, nullptr, 0},
    {"PList", MT_ZelcsockStringlist, 0, offsetof(Outer, plist), nullptr, nullptr, nullptr, 0},
    {"Ptr", MT_StructPtr, 0, offsetof(Outer, ptr), &target_desc, nullptr, nullptr, 0},
    {"Inline", MT_Struct, 0, offsetof(Outer, inline_target), &target_desc, nullptr, nullptr, 0},
    {"Items", MT_StructList, 0, offsetof(Outer, items), &item_desc, &item_links, nullptr, 0},
    {"*Alt", MT_Union, 0, offsetof(Outer, which), nullptr, nullptr, outer_alts, 0},
    {"Unknown", 99, 0, offsetof(Outer, unknown), nullptr, nullptr, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
};
XMLStructDescription outer_desc = {sizeof(Outer), "Outer", outer_members};

// Makes two blocks, the structure and its text, and the caller owns both through the returned
// pointer. The check is an EXPECT because a fatal ASSERT can't be used in a function that returns
// a value.
Target *new_target(const char *text) {
    void *p = nullptr;
    EXPECT_EQ(AllocXMLParsedStruct(&target_desc, &p), 0);
    Target *t = static_cast<Target *>(p);
    t->text = DOVOVI_SLAB_STRDUP(text);
    return t;
}

}  // namespace

TEST(DescribedStruct, AllocZeroFillsAndReportsFailure) {
    // Starts as a non-null value, so that a pointer that was left unwritten can't pass for a
    // result.
    void *p = reinterpret_cast<void *>(1);
    ASSERT_EQ(AllocXMLParsedStruct(&outer_desc, &p), 0);
    ASSERT_NE(p, nullptr);
    const unsigned char *bytes = static_cast<unsigned char *>(p);
    // Checks each byte and not each field, so padding, the union and the selector are covered too.
    // Tests below rely on this: they fill in a few members and release the rest as null pointers.
    for (size_t i = 0; i < sizeof(Outer); i++)
        ASSERT_EQ(bytes[i], 0) << i;
    // Releasing an untouched structure must succeed: its pointers are null, and the selector 0
    // matches neither key 1 nor key 2.
    EXPECT_EQ(FreeParsedXMLStructComplete(&outer_desc, p), 0);

    // Makes the next slab allocation fail; the argument 0 further down switches this off again, so
    // that later tests are not affected.
    slab_fail_nth(1);
    // Set to non-null again, so that the null seen afterwards must have been written by the
    // failing call itself.
    p = reinterpret_cast<void *>(1);
    EXPECT_EQ(AllocXMLParsedStruct(&outer_desc, &p), -19);
    EXPECT_EQ(p, nullptr);
    slab_fail_nth(0);
}

TEST(DescribedStruct, DeepAndShallowRelease) {
    // A string, a string list and a pointer to a target holding a string:
    // the deep release frees all five blocks, the shallow one leaves the
    // string list's two blocks.
    size_t live = tolvnet_test::LiveBlocks();
    for (bool deep : {true, false}) {
        void *p = nullptr;
        ASSERT_EQ(AllocXMLParsedStruct(&outer_desc, &p), 0);
        Outer *o = static_cast<Outer *>(p);
        o->name = DOVOVI_SLAB_STRDUP("n");
        ASSERT_EQ(XML_AddListElement(&o->list, "l"), 0);
        o->ptr = new_target("t");
        // Six blocks: the outer structure, its name, the list node, the node's string, the target
        // and the target's text.
        EXPECT_EQ(tolvnet_test::LiveBlocks(), live + 6);
        // The release frees the outer structure, and o->list can't be read after that. In the
        // shallow pass this copy is the one way left to reach the list. In the deep pass it
        // dangles, so that branch leaves it alone.
        string_list_elem *kept = o->list;
        EXPECT_EQ(deep ? FreeParsedXMLStructComplete(&outer_desc, p) : FreeParsedXMLStruct(&outer_desc, p), 0);
        if (deep) {
            EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
        } else {
            // Four of the six blocks are gone: the outer structure, its name, the target and the
            // target's text. A shallow release thus still frees strings and pointer targets, but
            // leaves the list node and its string to whoever holds the list.
            EXPECT_EQ(tolvnet_test::LiveBlocks(), live + 2);
            xmldata_string_list_free(&kept);
            EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
        }
    }
}

TEST(DescribedStruct, DeepReleaseReachesEveryKind) {
    size_t live = tolvnet_test::LiveBlocks();
    void *p = nullptr;
    ASSERT_EQ(AllocXMLParsedStruct(&outer_desc, &p), 0);
    Outer *o = static_cast<Outer *>(p);
    o->name = DOVOVI_SLAB_STRDUP("n");
    o->raw = DOVOVI_SLAB_STRDUP("<r/>");
    XML_AppendListElement(&o->list, "x");
    XML_AppendListElement(&o->list, "y");
    stringlist_append_string(&o->plist, "p");
    o->ptr = new_target("t");
    o->inline_target.text = DOVOVI_SLAB_STRDUP("i");
    // Three items, linked both ways; the release follows next_offset.
    Item *prev = nullptr;
    // Each pass hangs the new item on the previous one, or on o->items when it is the first. The
    // last item keeps the null next it got from the zero-filled allocation, and that ends the
    // list.
    for (int i = 0; i < 3; i++) {
        void *ip = nullptr;
        ASSERT_EQ(AllocXMLParsedStruct(&item_desc, &ip), 0);
        Item *it = static_cast<Item *>(ip);
        it->name = DOVOVI_SLAB_STRDUP("item");
        it->prev = prev;
        if (prev)
            prev->next = it;
        else
            o->items = it;
        prev = it;
    }
    // Key 1 selects alt_a_desc in outer_alts. It has to agree with the alternative filled in
    // below, because the release picks the description by this number.
    o->which = 1;
    o->u.a.a = DOVOVI_SLAB_STRDUP("a");
    // A list inside an alternative: to free it, the release has to go through the member table of
    // the chosen alternative and not just free a single pointer.
    XML_AddListElement(&o->u.a.list, "al");
    o->unknown = 12345;  // a member type the release does not know
    // Guards the final comparison: if the block counter did not move at all, equal counts at the
    // end would prove nothing.
    EXPECT_GT(tolvnet_test::LiveBlocks(), live);
    FreeParsedXMLStructComplete(&outer_desc, p);
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

TEST(DescribedStruct, UnionWithoutMatchingKeyReleasesNoAlternative) {
    size_t live = tolvnet_test::LiveBlocks();
    void *p = nullptr;
    ASSERT_EQ(AllocXMLParsedStruct(&outer_desc, &p), 0);
    Outer *o = static_cast<Outer *>(p);
    // Matches neither 1 nor 2, so no description applies to the bytes of u and the release has to
    // leave them alone.
    o->which = 7;
    // The local copy of the pointer outlives the structure, so the test can free the string itself
    // once the release has passed it by.
    char *kept = DOVOVI_SLAB_STRDUP("b");
    o->u.b.b = kept;
    FreeParsedXMLStructComplete(&outer_desc, p);
    // The one block left is the string. The outer structure is gone although its union could not
    // be resolved.
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live + 1);
    slab_cbcontext_free(kept, __FILE__, __LINE__);
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

TEST(DescribedStruct, ShallowReleaseIsShallowAllTheWayDown) {
    // A pointer target is released shallowly too: its own lists survive.
    struct Holder {
        Outer *outer;
    };
    // These tables are local to the test. The description points into them, so they have to exist
    // for as long as holder_desc is used.
    XMLStructMember holder_members[] = {
        {"Outer", MT_StructPtr, 0, offsetof(Holder, outer), &outer_desc, nullptr, nullptr, 0},
        {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    };
    XMLStructDescription holder_desc = {sizeof(Holder), "Holder", holder_members};
    size_t live = tolvnet_test::LiveBlocks();
    void *hp = nullptr, *op = nullptr;
    ASSERT_EQ(AllocXMLParsedStruct(&holder_desc, &hp), 0);
    ASSERT_EQ(AllocXMLParsedStruct(&outer_desc, &op), 0);
    static_cast<Holder *>(hp)->outer = static_cast<Outer *>(op);
    Outer *o = static_cast<Outer *>(op);
    o->raw = DOVOVI_SLAB_STRDUP("raw");
    o->ptr = new_target("deep");
    XML_AddListElement(&o->list, "left");
    string_list_elem *kept = o->list;
    FreeParsedXMLStruct(&holder_desc, hp);
    // Seven blocks were made: the holder, the outer structure, raw, the target, its text, the list
    // node and the node's string. The last two remain. The target two levels down is freed, which
    // shows that the shallow release follows pointers from structure to structure.
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live + 2);
    xmldata_string_list_free(&kept);
    EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
}

TEST(DescribedStruct, Emptiness) {
    // A 4-byte member is followed by other bytes of its structure: only the
    // member's own bytes count, whichever the byte order.
    struct Case {
        // Types without an emptiness check count as not empty even when their value is 0, so a
        // zero MT_Int is not empty while a zero MT_UInt is. The value 42 stands in for a type past
        // the end of the type table. The value 0x10000 has its two low bytes clear, so a check
        // that reads too few bytes would wrongly call it empty.
        eMemberType type;
        uint32_t value;
        bool empty;
    } cases[] = {
        {MT_BoolInt, 0, true},       {MT_BoolInt, 1, false},       {MT_BoolInt, 0x10000, false},
        {MT_UInt, 0, true},          {MT_UInt, 7, false},          {MT_UInt, 0x80000000u, false},
        {MT_Int, 0, false},          {MT_UShort, 0, false},        {MT_LongLong, 0, false},
        {MT_DateTime, 0, false},     {MT_DateTimeLocal, 0, false}, {MT_Stringlist, 0, false},
        {MT_StructPtr, 0, false},    {MT_StructList, 0, false},    {MT_Union, 0, false},
        {(eMemberType)42, 0, false},
    };
    for (const Case &c : cases) {
        // The neighbour is all ones. A check that reads eight bytes instead of four would see them
        // and report a zero member as not empty.
        struct {
            uint32_t member;
            uint32_t next;
        } storage = {c.value, 0xFFFFFFFFu};
        EXPECT_EQ(XML_MemberIsEmpty(c.type, &storage), c.empty) << c.type << " " << c.value;
    }
    // MT_Bool is checked on a real bool, apart from the table above, because its storage differs
    // from the 4-byte member used there.
    bool b = false;
    EXPECT_TRUE(XML_MemberIsEmpty(MT_Bool, &b));
    b = true;
    EXPECT_FALSE(XML_MemberIsEmpty(MT_Bool, &b));
    // The check receives the address of the member, here the address of the pointer, and not the
    // text. A null pointer and a pointer to a zero-length string both count as empty.
    char *s = nullptr;
    EXPECT_TRUE(XML_MemberIsEmpty(MT_String, &s));
    char empty[] = "";
    s = empty;
    EXPECT_TRUE(XML_MemberIsEmpty(MT_RawString, &s));
    char text[] = "x";
    s = text;
    EXPECT_FALSE(XML_MemberIsEmpty(MT_String, &s));
}

TEST(DescribedStruct, StructEmptinessLooksIntoInlineStructures) {
    struct Inner {
        uint32_t count;
        char *text;
    };
    struct Wrap {
        uint32_t flag;
        Inner inner;
    };
    XMLStructMember inner_members[] = {
        {"Count", MT_UInt, 0, offsetof(Inner, count), nullptr, nullptr, nullptr, 0},
        {"Text", MT_String, 0, offsetof(Inner, text), nullptr, nullptr, nullptr, 0},
        {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    };
    XMLStructDescription inner_desc = {sizeof(Inner), "", inner_members};
    XMLStructMember wrap_members[] = {
        {"Flag", MT_BoolInt, 0, offsetof(Wrap, flag), nullptr, nullptr, nullptr, 0},
        {"Inner", MT_Struct, 0, offsetof(Wrap, inner), &inner_desc, nullptr, nullptr, 0},
        {nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    };
    Wrap w = {};
    // MT_Struct has no emptiness check of its own in the type table, so this result depends on
    // XML_StructIsEmpty walking the inline structure's own member table.
    EXPECT_TRUE(XML_StructIsEmpty(wrap_members, &w));
    char text[] = "t";
    w.inner.text = text;
    EXPECT_FALSE(XML_StructIsEmpty(wrap_members, &w));
    // Cleared again so that the next check depends on the flag alone: one non-empty member, at
    // either level, is enough to make the whole structure non-empty.
    w.inner.text = nullptr;
    w.flag = 1;
    EXPECT_FALSE(XML_StructIsEmpty(wrap_members, &w));
    // With no members described, the structure is empty even though w.flag is still 1. What counts
    // is what the table names, not the raw bytes.
    XMLStructMember none[] = {{nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0}};
    EXPECT_TRUE(XML_StructIsEmpty(none, &w));
}

// Add puts the string at the front and Append puts it at the end. The list goes from first, to
// first last, to front first last. A null string is refused with -1 and leaves the list as it was.
TEST(StringList, AddAppendFreeOrder) {
    string_list_elem *l = nullptr;
    EXPECT_EQ(XML_AddListElement(&l, "first"), 0);
    EXPECT_EQ(XML_AppendListElement(&l, "last"), 0);
    EXPECT_EQ(XML_AddListElement(&l, "front"), 0);
    EXPECT_EQ(items(l), (Strings{"front", "first", "last"}));
    EXPECT_EQ(XML_AddListElement(&l, nullptr), -1);
    EXPECT_EQ(XML_AppendListElement(&l, nullptr), -1);
    EXPECT_EQ(items(l).size(), 3u);
    size_t live = tolvnet_test::LiveBlocks();
    for (int which = 0; which < 2; which++) {
        // A new element takes two allocations, the node and its string, so n = 1 and n = 2 fail
        // each in turn. Either way the call must give back what it got and leave the list
        // unchanged.
        for (unsigned long n = 1; n <= 2; n++) {
            slab_fail_nth(n);
            EXPECT_EQ(which ? XML_AppendListElement(&l, "x") : XML_AddListElement(&l, "x"), -1);
            slab_fail_nth(0);
            EXPECT_EQ(tolvnet_test::LiveBlocks(), live);
            EXPECT_EQ(items(l), (Strings{"front", "first", "last"}));
        }
    }
    // Also clears the caller's pointer, which is why the second call below works on an empty list
    // and not on freed nodes.
    xmldata_string_list_free(&l);
    EXPECT_EQ(l, nullptr);
    xmldata_string_list_free(&l);  // the empty list too
}

// The separator goes between elements and not after the last, so a and an empty string joined with
// - give a-. When the joined text would have no characters there is no result: two empty strings
// give null with an empty separator, but + with a + between them.
TEST(StringList, Join) {
    struct Case {
        Strings in;
        const char *sep;
        const char *out;  // NULL: no result
    } cases[] = {
        {{"a", "b", "c"}, ", ", "a, b, c"},
        {{""}, ",", nullptr},
        {{"a", ""}, "-", "a-"},
        {{"", ""}, "", nullptr},
        {{"", ""}, "+", "+"},
        {{"only"}, "::", "only"},
        {{"x", "y"}, "", "xy"},
    };
    for (const Case &c : cases) {
        string_list_elem *l = nullptr;
        for (const std::string &s : c.in)
            XML_AppendListElement(&l, s.c_str());
        char *joined = xmldata_string_list_join(l, c.sep);
        if (c.out)
            EXPECT_STREQ(joined, c.out);
        else
            EXPECT_EQ(joined, nullptr);
        // The joined string belongs to the caller. In the cases without a result this call gets
        // null.
        slab_cbcontext_free(joined, __FILE__, __LINE__);
        xmldata_string_list_free(&l);
    }
    string_list_elem *l = nullptr;
    XML_AppendListElement(&l, "a");
    EXPECT_EQ(xmldata_string_list_join(nullptr, ","), nullptr);
    EXPECT_EQ(xmldata_string_list_join(l, nullptr), nullptr);
    // Fails the first allocation of the join. The source list must survive that, and it is freed
    // right after.
    slab_fail_nth(1);
    EXPECT_EQ(xmldata_string_list_join(l, ","), nullptr);
    slab_fail_nth(0);
    xmldata_string_list_free(&l);
}

// The delimiters are a set of characters, not one longer separator: space and tab each split on
// their own. Empty pieces are dropped, so ,a,,b, gives a and b, and ,,, gives an empty list. With
// no delimiters the text stays in one piece.
TEST(StringList, Create) {
    struct Case {
        const char *text, *delims;
        Strings out;
    } cases[] = {
        {",a,,b,", ",", {"a", "b"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"a,b", "", {"a,b"}},
    };
    for (const Case &c : cases) {
        string_list_elem *l = xmldata_string_list_create(c.text, c.delims);
        EXPECT_EQ(items(l), c.out) << c.text;
        xmldata_string_list_free(&l);
    }
    EXPECT_EQ(xmldata_string_list_create(nullptr, ","), nullptr);
    EXPECT_EQ(xmldata_string_list_create("a", nullptr), nullptr);
    // Creation is all or nothing: if one allocation fails, the strings already split off are freed
    // and the result is null, not a shortened list. The returned flag tells the helper whether
    // this run completed.
    tolvnet_test::ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        string_list_elem *l = xmldata_string_list_create("one;two;three", ";");
        bool ok = items(l) == Strings{"one", "two", "three"};
        if (!ok) {
            EXPECT_EQ(l, nullptr);
        }
        xmldata_string_list_free(&l);
        return ok;
    });
}

TEST(MemberTypeTable, EveryTypeHasItsRow) {
    // Which operations each type has: read (false: written only, skipped
    // when met), owns (deep release), shallow (FreeParsedXMLStruct), and
    // whether it can be empty for MF_OmitEmpty.
    struct Expect {
        eMemberType type;
        bool read, owns, shallow, can_be_empty;
    } rows[] = {
        {MT_BoolInt, true, false, false, true},        {MT_Bool, true, false, false, true},
        {MT_Int, true, false, false, false},           {MT_UInt, true, false, false, true},
        {MT_UShort, true, false, false, false},        {MT_LongLong, true, false, false, false},
        {MT_String, true, true, true, true},           {MT_RawString, false, true, true, true},
        {MT_DateTime, true, false, false, false},      {MT_DateTimeLocal, true, false, false, false},
        {MT_Stringlist, true, true, false, false},     {MT_ZelcsockStringlist, true, true, false, false},
        {MT_Struct, true, true, false, false},         {MT_StructPtr, true, true, true, false},
        {MT_StructList, true, true, false, false},     {MT_Union, true, true, false, false},
        {MT_StringMultiple, true, true, false, false}, {MT_ZelcsockStringMultiple, true, true, false, false},
    };
    // A member type added without a row here stops the test at this point. It also keeps rows[t]
    // within its bounds in the loop below.
    ASSERT_EQ(kXmlMemberTypeCount, sizeof rows / sizeof rows[0]);
    for (uint32_t t = 0; t < kXmlMemberTypeCount; t++) {
        const Expect &e = rows[t];
        // Rows are picked by position, so a row out of order would test one type against the
        // expectations of another.
        ASSERT_EQ((uint32_t)e.type, t) << "the expectations are in enumerator order";
        XmlMemberType const *row = xmldata_member_type(t);
        ASSERT_NE(row, nullptr) << t;
        EXPECT_NE(row->write, nullptr) << t;
        EXPECT_EQ(row->read != nullptr, e.read) << t;
        EXPECT_EQ(row->release != nullptr, e.owns) << t;
        EXPECT_EQ(row->release_shallow != nullptr, e.shallow) << t;
        EXPECT_EQ(row->is_empty != nullptr, e.can_be_empty) << t;
    }
    // The first value past the table and the largest possible value both give null, so a lookup
    // with an unknown type doesn't read past the rows.
    EXPECT_EQ(xmldata_member_type(kXmlMemberTypeCount), nullptr);
    EXPECT_EQ(xmldata_member_type(0xFFFFFFFFu), nullptr);
}
