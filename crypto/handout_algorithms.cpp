// Algorithm tables handed to callers (internal/handout.h, Algorithms).
//
// A provider's algorithm table names, per row, the dispatch table of an
// implementation.  The built-in providers' implementation tables hold the
// library's functions, which an application calls directly: it must get
// the calling opener's rows of entries instead.  KVRL_DISPATCH_TABLE keeps
// the constant entries of every row, with a record in the section
// "kvrl_handout_rows"; the opener's rows are made from them at a table's
// first hand-out, and so is the copy of the algorithm table that names
// them.  Both are kept until the opener's clean-up; a table without
// library rows (an application provider's, or an empty one) is handed out
// as it is.
#include "internal/handout.h"

#include "internal/mem.h"
#include "internal/opener_data.h"

#include <atomic>
#include <cstring>

// The records of every table defined with KVRL_DISPATCH_TABLE (weak: a
// program without such tables has no section).
extern "C" [[gnu::weak]] const kvrl::handout::ImplRows *const __start_kvrl_handout_rows[];
extern "C" [[gnu::weak]] const kvrl::handout::ImplRows *const __stop_kvrl_handout_rows[];

namespace {

using kvrl::handout::TrapEntry;

// An opener's form of one table (an implementation's rows, or an algorithm
// table): the native form, then the form with trap records.
template <class T>
struct Copy {
    const T *own;
    T *native;
    T *m68k;
    Copy *next;
};
using RowsCopy = Copy<KVRL_DISPATCH>;
using TableCopy = Copy<KVRL_ALGORITHM>;

// Copies are added without a lock: a thread that loses the race for a
// table frees its copy and takes the winner's.
struct copies_state {
    RowsCopy *rows;
    TableCopy *tables;
};
KVRL_OPENER_DATA kvrl::OpenerVar<copies_state> g_copies;

template <class T>
std::atomic_ref<Copy<T> *> head_of();
template <>
std::atomic_ref<RowsCopy *> head_of<KVRL_DISPATCH>() {
    return std::atomic_ref<RowsCopy *>(g_copies->rows);
}
template <>
std::atomic_ref<TableCopy *> head_of<KVRL_ALGORITHM>() {
    return std::atomic_ref<TableCopy *>(g_copies->tables);
}

template <class T, class Match>
Copy<T> *find(Match match) {
    for (Copy<T> *c = head_of<T>().load(std::memory_order_acquire); c != nullptr; c = c->next) {
        if (match(*c)) {
            return c;
        }
    }
    return nullptr;
}

// A block for the copy of n elements (the end one included) in both forms.
template <class T>
Copy<T> *new_copy(const T *own, size_t n) {
    auto *c = static_cast<Copy<T> *>(KVRL_ZALLOC(sizeof(Copy<T>) + 2 * n * sizeof(T)));
    if (c != nullptr) {
        c->own = own;
        c->native = reinterpret_cast<T *>(c + 1);
        c->m68k = c->native + n;
    }
    return c;
}

// Adds c unless a copy of the same table came first; the copy to use.
template <class T>
Copy<T> *publish(Copy<T> *c) {
    Copy<T> *head = head_of<T>().load(std::memory_order_acquire);
    do {
        for (Copy<T> *d = head; d != nullptr; d = d->next) {
            if (d->own == c->own) {
                KVRL_FREE(c);
                return d;
            }
        }
        c->next = head;
    } while (!head_of<T>().compare_exchange_weak(head, c, std::memory_order_acq_rel, std::memory_order_acquire));
    return c;
}

template <class T>
void free_all() {
    Copy<T> *c = head_of<T>().exchange(nullptr, std::memory_order_acq_rel);
    while (c != nullptr) {
        Copy<T> *next = c->next;
        KVRL_FREE(c);
        c = next;
    }
}

// The opener's rows of an implementation's table, or null.
const RowsCopy *rows_for(const kvrl::handout::ImplRows &r, unsigned index) {
    if (RowsCopy *c = find<KVRL_DISPATCH>([&r](const RowsCopy &c) { return c.own == r.own; })) {
        return c;
    }
    RowsCopy *c = new_copy(r.own, r.count + 1);
    if (c == nullptr) {
        return nullptr;
    }
    auto *traps = reinterpret_cast<TrapEntry *>(c->m68k);
    for (size_t k = 0; k < r.count; ++k) {
        c->native[k] = {r.own[k].function_id, r.rows[k].native(index)};
        traps[k] = {r.own[k].function_id, r.rows[k].m68k + kvrl::handout::kM68kEntrySize * index};
    }
    return publish(c);
}

size_t row_count(const KVRL_ALGORITHM *t) {
    size_t n = 0;
    while (t[n].algorithm_names != nullptr) {
        ++n;
    }
    return n;
}

bool holds_library_rows(const KVRL_ALGORITHM *t) {
    for (; t->algorithm_names != nullptr; ++t) {
        if (kvrl::handout::rows_of(t->implementation) != nullptr) {
            return true;
        }
    }
    return false;
}

// The opener's copy of an algorithm table, or null.
const TableCopy *table_for(const KVRL_ALGORITHM *own, unsigned index) {
    const size_t n = row_count(own) + 1;  // with the end row
    TableCopy *c = new_copy(own, n);
    if (c == nullptr) {
        return nullptr;
    }
    for (size_t k = 0; k < n; ++k) {
        c->native[k] = own[k];
        c->m68k[k] = own[k];
        if (const kvrl::handout::ImplRows *r = kvrl::handout::rows_of(own[k].implementation)) {
            const RowsCopy *rows = rows_for(*r, index);
            if (rows == nullptr) {
                KVRL_FREE(c);
                return nullptr;
            }
            c->native[k].implementation = rows->native;
            c->m68k[k].implementation = rows->m68k;
        }
    }
    return publish(c);
}

}  // namespace

namespace kvrl::handout {

const ImplRows *rows_of(const KVRL_DISPATCH *own) noexcept {
    if (own == nullptr || __start_kvrl_handout_rows == nullptr) {
        return nullptr;
    }
    for (const ImplRows *const *r = __start_kvrl_handout_rows; r != __stop_kvrl_handout_rows; ++r) {
        if ((*r)->own == own) {
            return *r;
        }
    }
    return nullptr;
}

const KVRL_ALGORITHM *Algorithms::out(const KVRL_ALGORITHM *own) noexcept {
    if (own == nullptr) {
        return nullptr;
    }
    if (const TableCopy *c = find<KVRL_ALGORITHM>([own](const TableCopy &c) { return c.own == own; })) {
        return c->native;
    }
    if (!holds_library_rows(own)) {
        return own;
    }
    const unsigned index = calling_index();
    const TableCopy *c = index < kOpeners ? table_for(own, index) : nullptr;
    return c != nullptr ? c->native : nullptr;
}

const KVRL_ALGORITHM *Algorithms::for_m68k(const KVRL_ALGORITHM *p) noexcept {
    const TableCopy *c =
        p != nullptr ? find<KVRL_ALGORITHM>([p](const TableCopy &c) { return c.native == p; }) : nullptr;
    return c != nullptr ? c->m68k : p;
}

const KVRL_ALGORITHM *Algorithms::in(const KVRL_ALGORITHM *p) noexcept {
    const TableCopy *c =
        p != nullptr ? find<KVRL_ALGORITHM>([p](const TableCopy &c) { return c.native == p || c.m68k == p; }) : nullptr;
    return c != nullptr ? c->own : p;
}

void algorithms_cleanup() noexcept {
    free_all<KVRL_ALGORITHM>();
    free_all<KVRL_DISPATCH>();
}

}  // namespace kvrl::handout
