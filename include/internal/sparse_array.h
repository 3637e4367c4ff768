// A map from a 64-bit index to a pointer: a radix tree of 16-way nodes.
// The array takes no locks; its users serialise access.
#pragma once

#include <cstddef>
#include <cstdint>

struct kvrl_sparse_node;

struct KVRL_SPARSE_ARRAY {
    int levels;              // height of the tree; 0 while nothing was stored
    uint64_t top;            // the largest index ever stored
    size_t count;            // non-null elements
    kvrl_sparse_node *root;  // null while levels is 0
};

extern "C" {
KVRL_SPARSE_ARRAY *kvrl_sparse_new(void);
void kvrl_sparse_release(KVRL_SPARSE_ARRAY *sa);
void kvrl_sparse_release_all(KVRL_SPARSE_ARRAY *sa);
size_t kvrl_sparse_count(const KVRL_SPARSE_ARRAY *sa);
void *kvrl_sparse_get(const KVRL_SPARSE_ARRAY *sa, uint64_t index);
int kvrl_sparse_set(KVRL_SPARSE_ARRAY *sa, uint64_t index, void *value);
void kvrl_sparse_for_each(KVRL_SPARSE_ARRAY *sa, void (*fn)(uint64_t index, void *value));
void kvrl_sparse_for_each_arg(KVRL_SPARSE_ARRAY *sa, void (*fn)(uint64_t index, void *value, void *arg), void *arg);
// The walk behind the for-each forms and the releases: leaf gets every
// non-null element in increasing index order, on_node every node after its
// children; either may be null.
void kvrl_sparse_walk(KVRL_SPARSE_ARRAY *sa, void (*leaf)(uint64_t index, void *value, void *arg),
                      void (*on_node)(kvrl_sparse_node *n), void *arg);
}
