/* Layout of a search tree node, for code that walks the tree directly.
 * Not installed. */
#ifndef LIBMXUTIL_TREE_INTERNAL_H
#define LIBMXUTIL_TREE_INTERNAL_H

#include "libmxutil/tree.h"

struct MxTreeNode {
    struct MxTreeNode *child[2];
    void *elem;
    int state; /* height of child[1] minus height of child[0]: -1, 0 or 1 */
};

#endif
