// Dictionary: matching rules, ordering after replacement and deletion,
// append and ownership flags, and failure without damage.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mem.h"

namespace {

// Lists the entries as "key=value" in stored order. An empty key is a prefix of any key, so with
// MX_DICT_IGNORE_SUFFIX each call returns the entry after e, and null ends the loop. A null
// dictionary gives an empty list.
std::vector<std::string> dump(const MxDictionary *m)
{
    std::vector<std::string> out;
    for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(m, "", e, MX_DICT_IGNORE_SUFFIX));)
        out.push_back(std::string(e->key) + "=" + e->value);
    return out;
}

using Entries = std::vector<std::string>;

TEST(Dict, MatchingRules)
{
    // A null pointer is a valid empty dictionary; the first mx_dict_set allocates it.
    MxDictionary *m = nullptr;
    ASSERT_EQ(mx_dict_set(&m, "Title", "t", 0), 0);
    ASSERT_EQ(mx_dict_set(&m, "title_sort", "s", 0), 0);
    ASSERT_EQ(mx_dict_set(&m, "artist", "a", 0), 0);

    const MxDictionaryEntry *e = mx_dict_get(m, "TITLE", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "t");
    // Keys are compared without regard to case unless MX_DICT_MATCH_CASE is given.
    EXPECT_EQ(mx_dict_get(m, "TITLE", nullptr, MX_DICT_MATCH_CASE), nullptr);
    EXPECT_STREQ(mx_dict_get(m, "Title", nullptr, MX_DICT_MATCH_CASE)->value, "t");
    // Without MX_DICT_IGNORE_SUFFIX the whole key has to match.
    EXPECT_EQ(mx_dict_get(m, "tit", nullptr, 0), nullptr);

    // A prefix matches with IGNORE_SUFFIX, and prev continues the search.
    e = mx_dict_get(m, "tit", nullptr, MX_DICT_IGNORE_SUFFIX);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "t");
    e = mx_dict_get(m, "tit", e, MX_DICT_IGNORE_SUFFIX);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "s");
    EXPECT_EQ(mx_dict_get(m, "tit", e, MX_DICT_IGNORE_SUFFIX), nullptr);

    EXPECT_EQ(dump(m), (Entries{"Title=t", "title_sort=s", "artist=a"}));
    EXPECT_EQ(mx_dict_count(m), 3);
    EXPECT_EQ(mx_dict_get(nullptr, "", nullptr, MX_DICT_IGNORE_SUFFIX), nullptr);
    mx_dict_free(&m);
    EXPECT_EQ(m, nullptr);
    // The first call set the pointer to null, and freeing a null dictionary again has no effect.
    mx_dict_free(&m);
}

TEST(Dict, ReplaceDeleteAppendOverwrite)
{
    MxDictionary *m = nullptr;
    mx_dict_set(&m, "a", "1", 0);
    mx_dict_set(&m, "b", "2", 0);
    mx_dict_set(&m, "c", "3", 0);

    // Deleting moves the last entry into the freed place.
    ASSERT_EQ(mx_dict_set(&m, "a", nullptr, 0), 0);
    // From a, b, c the entry c drops into slot 0, so stored order is not insertion order once
    // something was removed.
    EXPECT_EQ(dump(m), (Entries{"c=3", "b=2"}));
    // Replacing does the same and appends the new entry.
    ASSERT_EQ(mx_dict_set(&m, "c", "x", 0), 0);
    EXPECT_EQ(dump(m), (Entries{"b=2", "c=x"}));

    // Keeping the old value counts as success, so the return value does not tell whether the new
    // one was stored.
    ASSERT_EQ(mx_dict_set(&m, "b", "new", MX_DICT_DONT_OVERWRITE), 0);
    EXPECT_STREQ(mx_dict_get(m, "b", nullptr, 0)->value, "2");
    ASSERT_EQ(mx_dict_set(&m, "d", "new", MX_DICT_DONT_OVERWRITE), 0);
    EXPECT_STREQ(mx_dict_get(m, "d", nullptr, 0)->value, "new");

    ASSERT_EQ(mx_dict_set(&m, "e", "a", 0), 0);
    // "E" finds the entry "e" because case is ignored; the values are joined to "ab", but the
    // entry takes the new spelling of the key.
    ASSERT_EQ(mx_dict_set(&m, "E", "b", MX_DICT_APPEND), 0);
    EXPECT_STREQ(mx_dict_get(m, "e", nullptr, 0)->value, "ab");
    EXPECT_STREQ(mx_dict_get(m, "e", nullptr, 0)->key, "E");
    ASSERT_EQ(mx_dict_set(&m, "f", "z", MX_DICT_APPEND), 0); // nothing to append to
    EXPECT_STREQ(mx_dict_get(m, "f", nullptr, 0)->value, "z");

    // Deleting a missing key changes nothing; deleting the last entry frees it all.
    ASSERT_EQ(mx_dict_set(&m, "zz", nullptr, 0), 0);
    // The key "e" removes the entry now spelled "E". When the fifth entry goes, the dictionary
    // itself is freed and m becomes null.
    for (const char *k : {"b", "c", "d", "e", "f"})
        ASSERT_EQ(mx_dict_set(&m, k, nullptr, 0), 0);
    EXPECT_EQ(m, nullptr);
    // Deleting from a null dictionary must not allocate one.
    EXPECT_EQ(mx_dict_set(&m, "x", nullptr, 0), 0);
    EXPECT_EQ(m, nullptr);
}

TEST(Dict, OwnershipFlagsAndCopy)
{
    MxDictionary *m = nullptr;
    // With these flags the dictionary takes over the blocks it is given, so they come from
    // mx_strdup and the caller must not free them.
    ASSERT_EQ(mx_dict_set(&m, mx_strdup("k"), mx_strdup("v"), MX_DICT_DONT_STRDUP_KEY | MX_DICT_DONT_STRDUP_VAL), 0);
    // Taken blocks that are not stored are released (the leak checker watches).
    ASSERT_EQ(mx_dict_set(&m, mx_strdup("k"), mx_strdup("w"),
                          MX_DICT_DONT_STRDUP_KEY | MX_DICT_DONT_STRDUP_VAL | MX_DICT_DONT_OVERWRITE),
              0);
    // Taking over the value wins over appending: the old "v" is replaced and the result is
    // "taken", not "vtaken".
    ASSERT_EQ(mx_dict_set(&m, "k", mx_strdup("taken"), MX_DICT_DONT_STRDUP_VAL | MX_DICT_APPEND), 0);
    EXPECT_STREQ(mx_dict_get(m, "k", nullptr, 0)->value, "taken");
    // Nothing is stored for this missing key, yet the key block was handed over and has to be
    // released by the call.
    ASSERT_EQ(mx_dict_set(&m, mx_strdup("gone"), nullptr, MX_DICT_DONT_STRDUP_KEY), 0);

    mx_dict_set(&m, "b", "2", 0);
    MxDictionary *copy = nullptr;
    ASSERT_EQ(mx_dict_copy(&copy, m, MX_DICT_DONT_STRDUP_VAL), 0); // never takes src's blocks
    EXPECT_EQ(dump(copy), dump(m));
    // The lists above are equal, so index 0 is the same entry in both; different pointers prove
    // that the value was duplicated despite the flag.
    EXPECT_NE(copy->elems[0].value, m->elems[0].value);
    // A null source adds nothing and leaves the entries already in copy alone.
    ASSERT_EQ(mx_dict_copy(&copy, nullptr, 0), 0);
    mx_dict_free(&m);
    EXPECT_EQ(dump(copy), (Entries{"k=taken", "b=2"}));
    mx_dict_free(&copy);
}

TEST(Dict, AllocationFailureLeavesDictionaryValid)
{
    MxDictionary *m = nullptr;
    mx_dict_set(&m, "a", "1", 0);
    mx_dict_set(&m, "b", "2", 0);
    std::string big(4096, 'x');
    // The limit affects later allocations in the whole process. The results are therefore stored
    // first and the limit is lifted before any assertion can leave the test.
    mx_max_alloc(1024);
    int ret_new = mx_dict_set(&m, "c", big.c_str(), 0);
    int ret_append = mx_dict_set(&m, "a", big.c_str(), MX_DICT_APPEND);
    int ret_replace = mx_dict_set(&m, "b", big.c_str(), 0);
    mx_max_alloc(INT_MAX);
    EXPECT_EQ(ret_new, MXERROR(ENOMEM));
    EXPECT_EQ(ret_append, MXERROR(ENOMEM));
    EXPECT_EQ(ret_replace, MXERROR(ENOMEM));
    // The failed replacement of "b" must not have removed the old entry, nor may the failed append
    // have changed "a".
    EXPECT_EQ(dump(m), (Entries{"a=1", "b=2"}));
    mx_dict_free(&m);
}

} // namespace
