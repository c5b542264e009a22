// AVL tree. Insertion and removal recurse to the leaf and rebalance on the
// way back, stopping the height bookkeeping as soon as a subtree's height is
// unchanged.

#include "libmxutil/tree.h"

#include "libmxutil/mem.h"
#include "libmxutil/tree_internal.h"

extern "C" const int mx_tree_node_size = sizeof(MxTreeNode);

namespace kv {
namespace {

using Cmp = int (*)(void *key, const void *b);

// Restores balance at *tp, whose state is +-2. Returns true when the
// subtree became one level lower than it was while unbalanced.
bool rebalance(MxTreeNode **tp)
{
    MxTreeNode *t = *tp;
    const int d = t->state > 0 ? 1 : 0; // the heavy side
    const int s = d ? 1 : -1;
    MxTreeNode *c = t->child[d];
    if (c->state == -s) { // double rotation
        MxTreeNode *g = c->child[1 - d];
        t->child[d] = g->child[1 - d];
        c->child[1 - d] = g->child[d];
        g->child[1 - d] = t;
        g->child[d] = c;
        t->state = g->state == s ? -s : 0;
        c->state = g->state == -s ? s : 0;
        g->state = 0;
        *tp = g;
        return true;
    }
    t->child[d] = c->child[1 - d];
    c->child[1 - d] = t;
    *tp = c;
    if (c->state == 0) { // only after a removal
        t->state = s;
        c->state = -s;
        return false;
    }
    t->state = 0;
    c->state = 0;
    return true;
}

// Returns true when the subtree grew by one level.
bool insert(MxTreeNode **tp, void *key, Cmp cmp, MxTreeNode *node)
{
    MxTreeNode *t = *tp;
    if (!t) {
        node->child[0] = node->child[1] = nullptr;
        node->elem = key;
        node->state = 0;
        *tp = node;
        return true;
    }
    const int d = cmp(key, t->elem) > 0;
    if (!insert(&t->child[d], key, cmp, node))
        return false;
    t->state += d ? 1 : -1;
    if (t->state == 0)
        return false;
    if (t->state == 1 || t->state == -1)
        return true;
    rebalance(tp);
    return false; // a rotation after an insertion restores the old height
}

// Side d of *tp lost one level; returns true when *tp lost one too.
bool shrunk(MxTreeNode **tp, int d)
{
    MxTreeNode *t = *tp;
    t->state -= d ? 1 : -1;
    if (t->state == 0)
        return true;
    if (t->state == 1 || t->state == -1)
        return false;
    return rebalance(tp);
}

// Unlinks a node holding the extreme element on side dir of *tp; *elem
// receives that element and *out the node handed back.
bool remove_extreme(MxTreeNode **tp, int dir, void **elem, MxTreeNode **out)
{
    MxTreeNode *t = *tp;
    if (t->child[dir])
        return remove_extreme(&t->child[dir], dir, elem, out) && shrunk(tp, dir);
    *elem = t->elem;
    if (MxTreeNode *leaf = t->child[1 - dir]) { // balanced: the only child is a leaf
        t->elem = leaf->elem;
        t->child[1 - dir] = nullptr;
        t->state = 0;
        *out = leaf;
    } else {
        *out = t;
        *tp = nullptr;
    }
    return true;
}

// Returns true when the subtree lost one level; *out receives the node
// handed back (stays NULL when key is absent).
bool remove(MxTreeNode **tp, void *key, Cmp cmp, MxTreeNode **out)
{
    MxTreeNode *t = *tp;
    if (!t)
        return false;
    const int c = cmp(key, t->elem);
    if (c == 0) {
        if (!t->child[0] && !t->child[1]) {
            *out = t;
            *tp = nullptr;
            return true;
        }
        // Take the nearest smaller element when there is a first subtree,
        // else the nearest larger one.
        const int d = t->child[0] ? 0 : 1;
        void *elem = nullptr;
        const bool lower = remove_extreme(&t->child[d], 1 - d, &elem, out);
        t->elem = elem;
        return lower && shrunk(tp, d);
    }
    const int d = c > 0;
    return remove(&t->child[d], key, cmp, out) && shrunk(tp, d);
}

void *extreme(const MxTreeNode *t, int dir)
{
    while (t->child[dir])
        t = t->child[dir];
    return t->elem;
}

} // namespace
} // namespace kv

extern "C" void *mx_tree_find(const MxTreeNode *t, void *key, int (*cmp)(void *key, const void *b), void *next[2])
{
    if (!cmp)
        return nullptr;
    while (t) {
        const int c = cmp(key, t->elem);
        if (c == 0) {
            if (next) {
                if (t->child[0])
                    next[0] = kv::extreme(t->child[0], 1);
                if (t->child[1])
                    next[1] = kv::extreme(t->child[1], 0);
            }
            return t->elem;
        }
        if (next)
            next[c < 0] = t->elem; // key below elem: elem is a larger neighbour
        t = t->child[c > 0];
    }
    return nullptr;
}

extern "C" void *mx_tree_insert(MxTreeNode **rootp, void *key, int (*cmp)(void *key, const void *b), MxTreeNode **next)
{
    if (!rootp || !cmp || !next)
        return nullptr;
    if (!*next) {
        kv::remove(rootp, key, cmp, next);
        return nullptr;
    }
    if (void *found = mx_tree_find(*rootp, key, cmp, nullptr))
        return found;
    kv::insert(rootp, key, cmp, *next);
    *next = nullptr;
    return nullptr;
}

extern "C" void mx_tree_destroy(MxTreeNode *t)
{
    if (!t)
        return;
    mx_tree_destroy(t->child[0]);
    mx_tree_destroy(t->child[1]);
    mx_free(t);
}

extern "C" void mx_tree_enumerate(MxTreeNode *t, void *opaque, int (*cmp)(void *opaque, void *elem),
                                  int (*enu)(void *opaque, void *elem))
{
    if (!t || !enu)
        return;
    const int v = cmp ? cmp(opaque, t->elem) : 0;
    if (v >= 0)
        mx_tree_enumerate(t->child[0], opaque, cmp, enu);
    if (v == 0)
        enu(opaque, t->elem);
    if (v <= 0)
        mx_tree_enumerate(t->child[1], opaque, cmp, enu);
}
