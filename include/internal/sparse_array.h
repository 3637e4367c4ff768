// A map from a 64-bit index to a pointer: a radix tree of 16-way nodes.
// The array takes no locks; its users serialise access.
#pragma once

#include <cstddef>
#include <cstdint>

struct KVRL_SPARSE_ARRAY;

extern "C" {
KVRL_SPARSE_ARRAY *kvrl_sparse_new(void);
void kvrl_sparse_release(KVRL_SPARSE_ARRAY *sa);
void kvrl_sparse_release_all(KVRL_SPARSE_ARRAY *sa);
size_t kvrl_sparse_count(const KVRL_SPARSE_ARRAY *sa);
void *kvrl_sparse_get(const KVRL_SPARSE_ARRAY *sa, uint64_t index);
int kvrl_sparse_set(KVRL_SPARSE_ARRAY *sa, uint64_t index, void *value);
void kvrl_sparse_for_each(KVRL_SPARSE_ARRAY *sa, void (*fn)(uint64_t index, void *value));
void kvrl_sparse_for_each_arg(KVRL_SPARSE_ARRAY *sa, void (*fn)(uint64_t index, void *value, void *arg), void *arg);
}
