// CDictionary: unique keys, owned copies, removal, sorting.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "net_dictionary.h"
#include "zelslab_control.h"

using dovovi::CDictionary;
using dovovi::KeyValue;
using tolvnet_test::ForEachAllocationFailure;
using tolvnet_test::LiveBlocks;

// Tests a dictionary that is a singly linked list with new entries put at the head. This helper
// turns the list into a vector of keys, so that a test can compare content and order in one step.
// Counts of live blocks, taken before a dictionary is filled and after it is emptied or destroyed,
// show whether its entries were all released.
static std::vector<std::string> keys(const CDictionary &d) {
    std::vector<std::string> out;
    for (KeyValue *kv = d.head; kv; kv = kv->next)
        out.push_back(kv->key);
    return out;
}

static int by_key(KeyValue *a, KeyValue *b) { return strcmp(a->key, b->key); }

TEST(CDictionary, AddKeepsCopiesNewestFirstAndRefusesDuplicates) {
    // Taken outside the inner block, so that the destructor has run by the time the counts are
    // compared.
    size_t live = LiveBlocks();
    {
        CDictionary d;
        // Writable arrays instead of literals, because the test overwrites them after Add.
        char key[] = "ns", value[] = "urn:a";
        EXPECT_EQ(d.Add(key, value), 1);
        key[0] = 'X';
        value[0] = 'X';  // the dictionary holds its own copies
        EXPECT_STREQ(d.Find("ns"), "urn:a");
        EXPECT_EQ(d.Find("Xs"), nullptr);
        EXPECT_EQ(d.Add("ns", "urn:b"), 0);  // the first one stays
        EXPECT_STREQ(d.Find("ns"), "urn:a");
        EXPECT_EQ(d.Add("", "urn:default"), 1);  // the empty key is a key like any other
        EXPECT_EQ(d.Add("p", ""), 1);
        EXPECT_EQ(keys(d), (std::vector<std::string>{"p", "", "ns"}));
        EXPECT_STREQ(d.Find(""), "urn:default");
        EXPECT_STREQ(d.Find("p"), "");
    }
    EXPECT_EQ(LiveBlocks(), live);  // the destructor released everything
}

TEST(CDictionary, RemoveUnlinksOneEntryAnywhereInTheList) {
    size_t live = LiveBlocks();
    CDictionary d;
    // Each entry goes to the front, so the list reads d, c, b, a. That is why "d" is the head and
    // "a" the tail in the removals below.
    for (const char *k : {"a", "b", "c", "d"})
        ASSERT_EQ(d.Add(k, k), 1);
    d.Remove("b");   // middle
    d.Remove("d");   // head
    d.Remove("a");   // tail
    d.Remove("zz");  // absent: nothing happens
    EXPECT_EQ(keys(d), (std::vector<std::string>{"c"}));
    EXPECT_EQ(d.Add("b", "again"), 1);  // a removed key can come back
    d.FreeAll();
    EXPECT_EQ(d.head, nullptr);
    EXPECT_EQ(LiveBlocks(), live);
    d.FreeAll();  // on an empty dictionary
    d.Remove("x");
}

TEST(CDictionary, SortOrdersByTheComparisonAndKeepsTies) {
    CDictionary empty;
    empty.Sort(by_key);
    EXPECT_EQ(empty.head, nullptr);

    // Covers a single entry, odd and even counts, a power of two and a long list. The size also
    // seeds the shuffle, so each run sees the same orders.
    for (int n : {1, 2, 3, 7, 64, 1000}) {
        std::vector<std::string> names;
        for (int i = 0; i < n; i++)
            names.push_back("k" + std::to_string(i));
        std::mt19937 rng(n);
        std::shuffle(names.begin(), names.end(), rng);
        CDictionary d;
        for (const auto &k : names)
            ASSERT_EQ(d.Add(k.c_str(), "v"), 1);
        d.Sort(by_key);
        // Both sides order by characters, not by number: "k10" comes before "k2".
        std::vector<std::string> expected = names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys(d), expected) << n << " entries";
    }

    // Equal under the comparison (same first letter): list order is kept.
    CDictionary d;
    for (const char *k : {"b2", "a1", "b1", "a2"})
        ASSERT_EQ(d.Add(k, ""), 1);
    d.Sort([](KeyValue *a, KeyValue *b) { return a->key[0] - b->key[0]; });
    // Before sorting the list reads a2, b1, a1, b2, newest first. Comparing first letters alone
    // must keep a2 ahead of a1 and b1 ahead of b2.
    EXPECT_EQ(keys(d), (std::vector<std::string>{"a2", "a1", "b1", "b2"}));
}

TEST(CDictionary, AddUnderAllocationFailureReportsAndLeaksNothing) {
    // The body runs repeatedly with a different allocation failing. It returns false when a
    // failure stopped it and true when it got to the end.
    ForEachAllocationFailure([](const tolvnet_test::AllocRun &) {
        CDictionary d;
        if (d.Add("prefix", "urn:x") != 1) {
            EXPECT_EQ(d.head, nullptr);  // nothing half-made
            return false;
        }
        if (d.Add("other", "urn:y") != 1) {
            // A failed second Add must leave the first entry in place and reachable.
            EXPECT_EQ(keys(d), std::vector<std::string>{"prefix"});
            return false;
        }
        return true;
    });
}
