// The sparse array: a radix tree of 16-way nodes whose height follows the
// largest index stored.
#include "internal/sparse_array.h"

#include "internal/bridge.h"
#include "internal/mem.h"

namespace {

// Maps 64-bit indexes to pointers through a tree that uses four index bits per level, highest bits
// at the root. Setting an element adds levels on top until the index fits, then creates the
// missing nodes on the way down; lookups follow the same path and allocate nothing. Releases and
// for-each calls share one walk and differ only in the functions they pass to it. Levels are not
// removed when elements are cleared.
constexpr int kBits = 4;
constexpr int kWidth = 1 << kBits;
constexpr int kMaxLevels = 64 / kBits;

}  // namespace

// A node: 16 children, or 16 elements at the lowest level.
struct kvrl_sparse_node {
    void *slot[kWidth];
};

namespace {

using node = kvrl_sparse_node;

// The leaf and node functions of the releases and the for-each forms.
void free_node(node *n) { KVRL_FREE(n); }
// Elements released this way must come from the allocator that KVRL_FREE serves.
void free_element(uint64_t, void *p, void *) { KVRL_FREE(p); }

void for_each_leaf(uint64_t i, void *p, void *arg) {
    // arg points to the caller's function pointer rather than being one, because a function
    // pointer does not portably convert to void *.
    auto fn = *static_cast<void (**)(uint64_t, void *)>(arg);
    kvrl::call_app(fn, i, p);
}

struct ForEachArg {
    void (*fn)(uint64_t index, void *value, void *arg);
    void *arg;
};

void for_each_arg_leaf(uint64_t i, void *p, void *arg) {
    const auto *a = static_cast<const ForEachArg *>(arg);
    kvrl::call_app(a->fn, i, p, a->arg);
}

}  // namespace

extern "C" {

// Depth-first over the tree, children before their parent, elements in
// increasing index order; no recursion, no allocation.  Either function may
// be null.
void kvrl_sparse_walk(KVRL_SPARSE_ARRAY *sa, void (*leaf)(uint64_t index, void *value, void *arg),
                      void (*on_node)(kvrl_sparse_node *n), void *arg) {
    if (sa == nullptr || sa->root == nullptr) {
        return;
    }
    struct frame {
        node *n;
        int next;
    } stack[kMaxLevels];
    int depth = 0;
    // One frame per level is enough, since the walk holds a single path from the root at a time.
    stack[0] = {sa->root, 0};
    uint64_t index = 0;
    while (depth >= 0) {
        frame &f = stack[depth];
        // All 16 slots are done, so nothing below this node is visited again and on_node may free
        // it.
        if (f.next == kWidth) {
            if (on_node != nullptr) {
                on_node(f.n);
            }
            --depth;
            // Drops the digit of the level being left, so index again matches the parent.
            index >>= kBits;
            continue;
        }
        int i = f.next++;
        void *p = f.n->slot[i];
        // The last digit of index is replaced by the slot number. With two levels, root slot 2
        // gives 0x2, the descent shifts it to 0x20, and leaf slot 5 gives 0x25.
        uint64_t idx = (index & ~uint64_t(kWidth - 1)) | static_cast<uint64_t>(i);
        if (p == nullptr) {
            continue;
        }
        if (depth == sa->levels - 1) {
            if (leaf != nullptr) {
                leaf(idx, p, arg);
            }
        } else {
            index = idx << kBits;
            ++depth;
            stack[depth] = {static_cast<node *>(p), 0};
        }
    }
}

KVRL_SPARSE_ARRAY *kvrl_sparse_new(void) {
    return static_cast<KVRL_SPARSE_ARRAY *>(KVRL_ZALLOC(sizeof(KVRL_SPARSE_ARRAY)));
}

// Frees the nodes and the array but not the elements, which stay with the caller.
void kvrl_sparse_release(KVRL_SPARSE_ARRAY *sa) {
    if (sa == nullptr) {
        return;
    }
    kvrl_sparse_walk(sa, nullptr, free_node, nullptr);
    KVRL_FREE(sa);
}

void kvrl_sparse_release_all(KVRL_SPARSE_ARRAY *sa) {
    if (sa == nullptr) {
        return;
    }
    kvrl_sparse_walk(sa, free_element, free_node, nullptr);
    KVRL_FREE(sa);
}

size_t kvrl_sparse_count(const KVRL_SPARSE_ARRAY *sa) { return sa != nullptr ? sa->count : 0; }

void *kvrl_sparse_get(const KVRL_SPARSE_ARRAY *sa, uint64_t index) {
    // An index above top may need more levels than the tree has. Its high digits would be ignored
    // below and it would alias a smaller index.
    if (sa == nullptr || sa->count == 0 || index > sa->top) {
        return nullptr;
    }
    node *n = sa->root;
    for (int level = sa->levels - 1; level > 0; --level) {
        n = static_cast<node *>(n->slot[(index >> (level * kBits)) & (kWidth - 1)]);
        if (n == nullptr) {
            return nullptr;
        }
    }
    return n->slot[index & (kWidth - 1)];
}

int kvrl_sparse_set(KVRL_SPARSE_ARRAY *sa, uint64_t index, void *value) {
    if (sa == nullptr) {
        return 0;
    }
    // One level per hexadecimal digit: 0x123 leaves 0x12, then 0x1, then 0, so needed is 3.
    int needed = 1;
    for (uint64_t rest = index >> kBits; rest != 0 && needed < kMaxLevels; rest >>= kBits) {
        ++needed;
    }
    while (sa->levels < needed) {
        auto *r = static_cast<node *>(KVRL_ZALLOC(sizeof(node)));
        if (r == nullptr) {
            return 0;
        }
        // Indexes stored so far have 0 as their new top digit, so the old tree belongs in slot 0.
        // Root and levels change together, which leaves a valid tree if a later allocation fails.
        r->slot[0] = sa->root;
        sa->root = r;
        ++sa->levels;
    }
    if (index > sa->top) {
        sa->top = index;
    }
    node *n = sa->root;
    for (int level = sa->levels - 1; level > 0; --level) {
        void *&s = n->slot[(index >> (level * kBits)) & (kWidth - 1)];
        if (s == nullptr) {
            s = KVRL_ZALLOC(sizeof(node));
            if (s == nullptr) {
                return 0;
            }
        }
        n = static_cast<node *>(s);
    }
    void *&e = n->slot[index & (kWidth - 1)];
    // Storing null removes the element. count changes only when a slot goes between empty and
    // filled, so replacing a value leaves it alone. The old value is not freed.
    if (value == nullptr && e != nullptr) {
        --sa->count;
    } else if (value != nullptr && e == nullptr) {
        ++sa->count;
    }
    e = value;
    return 1;
}

void kvrl_sparse_for_each(KVRL_SPARSE_ARRAY *sa, void (*fn)(uint64_t index, void *value)) {
    kvrl_sparse_walk(sa, for_each_leaf, nullptr, &fn);
}

void kvrl_sparse_for_each_arg(KVRL_SPARSE_ARRAY *sa, void (*fn)(uint64_t index, void *value, void *arg), void *arg) {
    // Lives on this stack frame, which is enough because the walk finishes before returning.
    ForEachArg a{fn, arg};
    kvrl_sparse_walk(sa, for_each_arg_leaf, nullptr, &a);
}

}  // extern "C"
