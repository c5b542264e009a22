/* A balanced (AVL) search tree of caller-owned elements. */
#ifndef LIBMXUTIL_TREE_H
#define LIBMXUTIL_TREE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque tree node; allocate mx_tree_node_size bytes with mx_mallocz. */
typedef struct MxTreeNode MxTreeNode;

/* Size in bytes of an MxTreeNode. */
extern const int mx_tree_node_size;

/**
 * Finds the element equal to key (cmp(key, elem) == 0).
 *
 * @param next NULL, or two entries: next[0] receives the nearest smaller and
 *        next[1] the nearest larger element; an entry stays unchanged where
 *        there is none
 * @return the element (transfer none), or NULL
 */
void *mx_tree_find(const MxTreeNode *root, void *key, int (*cmp)(void *key, const void *b), void *next[2]);

/**
 * Inserts or removes an element and keeps the tree balanced.
 *
 * Insertion: *next points to a caller-allocated node. When no element equals
 * key, key is inserted, the node is consumed and *next is set to NULL. When
 * one does, nothing changes, the node stays with the caller and the existing
 * element is returned.
 *
 * Removal: *next is NULL. The element equal to key is removed and a node is
 * handed back through *next (transfer full, free it with mx_free); *next
 * stays NULL when there was no such element.
 *
 * @return the existing equal element when an insertion found one, else key
 *         or NULL (look at *next to tell what happened)
 */
void *mx_tree_insert(MxTreeNode **rootp, void *key, int (*cmp)(void *key, const void *b), MxTreeNode **next);

/* Frees every node with mx_free (not the elements). */
void mx_tree_destroy(MxTreeNode *t);

/**
 * Calls enu for the elements in order. With cmp given, only elements with
 * cmp(opaque, elem) == 0 are visited: cmp is negative for an element below
 * the range and positive above it, and subtrees wholly outside are skipped.
 * The results of enu are ignored.
 */
void mx_tree_enumerate(MxTreeNode *t, void *opaque, int (*cmp)(void *opaque, void *elem),
                       int (*enu)(void *opaque, void *elem));

#ifdef __cplusplus
}
#endif

#endif
