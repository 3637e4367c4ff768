// The copies of ASN.1 items handed to callers (internal/asn1_handout.h).
#include "internal/asn1_handout.h"

#include <cstdint>

using kvrl::asn1::handed::ItemCopies;
using kvrl::asn1::handed::M68kItem;
using kvrl::asn1::handed::M68kTemplate;

// The copies of every item exported with KVRL_ASN1_HANDED_ITEM_EXPORT, and
// the list of them (weak: a program without items has neither section).
extern "C" [[gnu::weak]] const char __start_kvrl_handout_items[];
extern "C" [[gnu::weak]] const char __stop_kvrl_handout_items[];
extern "C" [[gnu::weak]] const ItemCopies *const __start_kvrl_handout_item_list[];
extern "C" [[gnu::weak]] const ItemCopies *const __stop_kvrl_handout_item_list[];

namespace {

using kvrl::handout::kOpeners;

// Every item's copies, in turn, until f answers true.
template <class F>
const ItemCopies *each(F f) {
    if (__start_kvrl_handout_item_list == nullptr) {
        return nullptr;
    }
    for (const ItemCopies *const *c = __start_kvrl_handout_item_list; c != __stop_kvrl_handout_item_list; ++c) {
        if (f(**c)) {
            return *c;
        }
    }
    return nullptr;
}

const ItemCopies *copies_of(const ASN1_ITEM *own) {
    return own != nullptr ? each([own](const ItemCopies &c) { return c.own == own; }) : nullptr;
}

// Whether p lies in the copies at all: one comparison for the items an
// application passes in, which are mostly not copies.
bool among_copies(const void *p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return __start_kvrl_handout_items != nullptr && at >= reinterpret_cast<uintptr_t>(__start_kvrl_handout_items) &&
           at < reinterpret_cast<uintptr_t>(__stop_kvrl_handout_items);
}

// The index of p among the elements of rows, or kOpeners.
template <class T>
unsigned index_in(const T (&rows)[kOpeners], const void *p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto first = reinterpret_cast<uintptr_t>(&rows[0]);
    if (at < first || at >= first + sizeof rows || (at - first) % sizeof(T) != 0) {
        return kOpeners;
    }
    return static_cast<unsigned>((at - first) / sizeof(T));
}

// The copies holding p, native or 68k, with its index.
struct Found {
    const ItemCopies *copies = nullptr;
    unsigned index = kOpeners;
    bool m68k = false;
};

Found find_copy(const void *p) {
    Found f;
    if (!among_copies(p)) {
        return f;
    }
    f.copies = each([&f, p](const ItemCopies &c) {
        f.index = index_in(c.native, p);
        f.m68k = f.index >= kOpeners;
        if (f.m68k) {
            f.index = index_in(c.m68k, p);
        }
        return f.index < kOpeners;
    });
    return f;
}

size_t template_count(const ASN1_ITEM *it) { return it->templates == nullptr ? 0 : it->tcount > 0 ? it->tcount : 1; }

// The item whose own templates hold tt, and tt's place among them.
const ItemCopies *owner_of(const ASN1_TEMPLATE *tt, size_t *k) {
    return each([tt, k](const ItemCopies &c) {
        const ASN1_TEMPLATE *first = c.own->templates;
        if (first == nullptr || tt < first || tt >= first + template_count(c.own)) {
            return false;
        }
        *k = static_cast<size_t>(tt - first);
        return true;
    });
}

// The item whose copy of an index holds tt among its templates (native or
// 68k), with the index and the place.
struct FoundTemplate {
    const ItemCopies *copies = nullptr;
    unsigned index = kOpeners;
    size_t k = 0;
    bool m68k = false;
};

FoundTemplate find_template_copy(const void *tt) {
    FoundTemplate f;
    const auto at = reinterpret_cast<uintptr_t>(tt);
    f.copies = each([&f, at](const ItemCopies &c) {
        const size_t n = template_count(c.own);
        for (unsigned i = 0; n > 0 && i < kOpeners; ++i) {
            const auto native = reinterpret_cast<uintptr_t>(c.native[i].templates);
            const auto m68k = reinterpret_cast<uintptr_t>(c.m68k[i].templates);
            if (at >= native && at < native + n * sizeof(ASN1_TEMPLATE)) {
                f = {nullptr, i, (at - native) / sizeof(ASN1_TEMPLATE), false};
                return true;
            }
            if (at >= m68k && at < m68k + n * sizeof(M68kTemplate)) {
                f = {nullptr, i, (at - m68k) / sizeof(M68kTemplate), true};
                return true;
            }
        }
        return false;
    });
    return f;
}

}  // namespace

namespace kvrl::asn1::handed {

const ASN1_ITEM *native_copy(const ASN1_ITEM *own, unsigned i) noexcept {
    const ItemCopies *c = copies_of(own);
    return c != nullptr && i < kOpeners ? &c->native[i] : own;
}

const M68kItem *m68k_copy(const ASN1_ITEM *own, unsigned i) noexcept {
    const ItemCopies *c = copies_of(own);
    return c != nullptr && i < kOpeners ? &c->m68k[i] : reinterpret_cast<const M68kItem *>(own);
}

const ASN1_ITEM *Items::out(const ASN1_ITEM *own) noexcept {
    const ItemCopies *c = copies_of(own);
    if (c == nullptr) {
        return own;
    }
    const unsigned i = handout::calling_index();
    return i < kOpeners ? &c->native[i] : nullptr;
}

const ASN1_ITEM *Items::for_m68k(const ASN1_ITEM *p) noexcept {
    const Found f = find_copy(p);
    return f.copies != nullptr && !f.m68k ? reinterpret_cast<const ASN1_ITEM *>(&f.copies->m68k[f.index]) : p;
}

const ASN1_ITEM *Items::in(const ASN1_ITEM *p) noexcept {
    const Found f = find_copy(p);
    return f.copies != nullptr ? f.copies->own : p;
}

const ASN1_TEMPLATE *Templates::out(const ASN1_TEMPLATE *own) noexcept {
    size_t k = 0;
    const ItemCopies *c = own != nullptr ? owner_of(own, &k) : nullptr;
    if (c == nullptr) {
        return own;
    }
    const unsigned i = handout::calling_index();
    return i < kOpeners ? &c->native[i].templates[k] : nullptr;
}

const ASN1_TEMPLATE *Templates::for_m68k(const ASN1_TEMPLATE *p) noexcept {
    const FoundTemplate f = p != nullptr ? find_template_copy(p) : FoundTemplate{};
    return f.copies != nullptr && !f.m68k
               ? reinterpret_cast<const ASN1_TEMPLATE *>(&f.copies->m68k[f.index].templates[f.k])
               : p;
}

const ASN1_TEMPLATE *Templates::in(const ASN1_TEMPLATE *p) noexcept {
    const FoundTemplate f = p != nullptr ? find_template_copy(p) : FoundTemplate{};
    return f.copies != nullptr ? &f.copies->own->templates[f.k] : p;
}

}  // namespace kvrl::asn1::handed
