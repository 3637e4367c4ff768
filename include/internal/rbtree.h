// An intrusive red-black tree: the elements are the caller's records, each
// with a KVRL_RB_NODE at a fixed offset.  The tree never allocates; it links
// and unlinks nodes.  Elements must not compare equal to one another.
#pragma once

#include <cstddef>

struct KVRL_RB_NODE {
    KVRL_RB_NODE *parent;
    KVRL_RB_NODE *left;
    KVRL_RB_NODE *right;
    int colour;  // KVRL_RB_RED or KVRL_RB_BLACK
};

enum { KVRL_RB_BLACK = 0, KVRL_RB_RED = 1 };

// The compare callback takes a key or new element first and a tree element
// second; it may be application code and is called through the bridge.
struct KVRL_RB_TYPE {
    int (*compare)(const void *a, const void *b);
    size_t offset;  // of the KVRL_RB_NODE inside each element
};

// The tree: a pointer to the root's node, null when empty.
using KVRL_RB_HEAD = KVRL_RB_NODE *;

extern "C" {
// Null when inserted, else the element already in the tree that compares
// equal (the new one is then not inserted).
void *kvrl_rb_insert(const KVRL_RB_TYPE *type, KVRL_RB_HEAD *head, void *elm);
// elm must be in the tree; returns it.
void *kvrl_rb_remove(const KVRL_RB_TYPE *type, KVRL_RB_HEAD *head, void *elm);
void *kvrl_rb_find(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head, const void *key);
// The smallest element not below the key, or null.
void *kvrl_rb_lower_bound(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head, const void *key);
void *kvrl_rb_min(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head);
void *kvrl_rb_max(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head);
void *kvrl_rb_next(const KVRL_RB_TYPE *type, void *elm);
void *kvrl_rb_previous(const KVRL_RB_TYPE *type, void *elm);
void *kvrl_rb_top(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head);
void *kvrl_rb_up(const KVRL_RB_TYPE *type, void *elm);
void *kvrl_rb_down_left(const KVRL_RB_TYPE *type, void *elm);
void *kvrl_rb_down_right(const KVRL_RB_TYPE *type, void *elm);
void kvrl_rb_link_up(const KVRL_RB_TYPE *type, void *elm, void *other);
void kvrl_rb_link_left(const KVRL_RB_TYPE *type, void *elm, void *other);
void kvrl_rb_link_right(const KVRL_RB_TYPE *type, void *elm, void *other);
// Clears the parent, left and right links (not the colour).
void kvrl_rb_node_reset(const KVRL_RB_TYPE *type, void *elm);
}
