#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "libmxutil/mem.h"
#include "libmxutil/tree.h"
#include "libmxutil/tree_internal.h"

namespace {

int cmp_int(void *key, const void *b)
{
    const int x = *static_cast<const int *>(key), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// Height of t, or -1 when a node's balance state is wrong or unbalanced.
int checked_height(const MxTreeNode *t)
{
    if (!t)
        return 0;
    const int l = checked_height(t->child[0]), r = checked_height(t->child[1]);
    if (l < 0 || r < 0 || r - l != t->state || std::abs(r - l) > 1)
        return -1;
    return 1 + std::max(l, r);
}

int collect(void *opaque, void *elem)
{
    static_cast<std::vector<int> *>(opaque)->push_back(*static_cast<int *>(elem));
    return 0;
}

class Tree : public ::testing::Test {
protected:
    ~Tree() override { mx_tree_destroy(root); }

    // Inserts the value at values[i] (stable storage).
    void *insert(int *key)
    {
        MxTreeNode *node = static_cast<MxTreeNode *>(mx_mallocz(size_t(mx_tree_node_size)));
        MxTreeNode *next = node;
        void *r = mx_tree_insert(&root, key, cmp_int, &next);
        mx_free(next); // unused when an equal element existed
        return r;
    }

    bool remove(int *key)
    {
        MxTreeNode *next = nullptr;
        mx_tree_insert(&root, key, cmp_int, &next);
        const bool removed = next != nullptr;
        mx_free(next);
        return removed;
    }

    std::vector<int> in_order()
    {
        std::vector<int> v;
        mx_tree_enumerate(root, &v, nullptr, collect);
        return v;
    }

    MxTreeNode *root = nullptr;
};

TEST_F(Tree, EqualElementIsReturnedAndNodeLeftToCaller)
{
    int a = 5, b = 5;
    EXPECT_EQ(insert(&a), nullptr);
    MxTreeNode *node = static_cast<MxTreeNode *>(mx_mallocz(size_t(mx_tree_node_size)));
    MxTreeNode *next = node;
    EXPECT_EQ(mx_tree_insert(&root, &b, cmp_int, &next), &a);
    EXPECT_EQ(next, node) << "the node stays with the caller";
    mx_free(node);
    EXPECT_EQ(mx_tree_find(root, &b, cmp_int, nullptr), &a);
}

// AVL height bound: h < 1.4405 log2(n + 2) - 0.3277.
TEST_F(Tree, AscendingInsertionsStayBalanced)
{
    std::vector<int> v(1000);
    for (int i = 0; i < 1000; i++)
        v[size_t(i)] = i + 1;
    for (int &x : v)
        ASSERT_EQ(insert(&x), nullptr);
    const int h = checked_height(root);
    ASSERT_GT(h, 0) << "balance states are consistent";
    EXPECT_LT(h, 1.4405 * std::log2(1000 + 2) - 0.3277);
    EXPECT_EQ(in_order(), v);
}

// Random inserts and removals against std::set, checking order, balance and
// neighbour lookups along the way.
TEST_F(Tree, RandomOperationsMatchStdSet)
{
    std::vector<int> storage(500);
    for (int i = 0; i < 500; i++)
        storage[size_t(i)] = i * 2; // even values: odd keys fall between
    std::set<int> ref;
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; round++) {
        int *key = &storage[rng() % storage.size()];
        if (rng() % 3) {
            const bool fresh = !ref.count(*key);
            void *r = insert(key);
            EXPECT_EQ(r == nullptr, fresh);
            ref.insert(*key);
        } else {
            EXPECT_EQ(remove(key), ref.erase(*key) == 1);
        }
        if (round % 500 == 0) {
            ASSERT_GE(checked_height(root), 0) << "round " << round;
            ASSERT_EQ(in_order(), std::vector<int>(ref.begin(), ref.end()));
            int probe = int(rng() % 1001);
            void *next[2] = {nullptr, nullptr};
            void *found = mx_tree_find(root, &probe, cmp_int, next);
            EXPECT_EQ(found != nullptr, ref.count(probe) == 1);
            auto hi = ref.upper_bound(probe);
            auto lo = ref.lower_bound(probe);
            if (hi == ref.end())
                EXPECT_EQ(next[1], nullptr);
            else
                EXPECT_EQ(*static_cast<int *>(next[1]), *hi);
            if (lo == ref.begin())
                EXPECT_EQ(next[0], nullptr);
            else
                EXPECT_EQ(*static_cast<int *>(next[0]), *std::prev(lo));
        }
    }
    int absent = 1;
    EXPECT_FALSE(remove(&absent));
}

int range_10_20(void *, void *elem)
{
    const int v = *static_cast<int *>(elem);
    return v < 10 ? -1 : v > 20 ? 1 : 0;
}

TEST_F(Tree, EnumerateRestrictedToARange)
{
    std::vector<int> v(40);
    for (int i = 0; i < 40; i++)
        v[size_t(i)] = (i * 17) % 40;
    for (int &x : v)
        insert(&x);
    std::vector<int> got;
    mx_tree_enumerate(root, &got, range_10_20, collect);
    std::vector<int> expected;
    for (int i = 10; i <= 20; i++)
        expected.push_back(i);
    EXPECT_EQ(got, expected);
}

} // namespace
