// ASN.1 items handed to callers.
//
// An item names library functions: its templates' item accessors, and the
// primitive functions, callbacks or external functions of its funcs
// record.  An application that reads an item (ASN1_ITEM_lookup,
// ASN1_ITEM_get, an item accessor) may call them directly, outside every
// entry of the library (internal/handout.h).  So an item that holds
// functions is handed out as a copy per opener index, made from the item
// at compile time: its templates' accessors return the copies of their
// items for the same index, and its funcs record holds the index's entries
// of the functions; a 68k caller gets the copy whose functions are trap
// records.  Items without functions leave as they are.
//
// The copies of every item live in the section "kvrl_handout_items", so
// that an item coming back through a slot is known for a copy by its
// address alone; the section "kvrl_handout_item_list" lists them.  Records
// under ANY DEFINED BY (ASN1_ADB) are not copied: a copy's ANY DEFINED BY
// template keeps the item's own accessor of the record (native callers may
// read it, the accessor returns a constant), and its 68k form has none.
#pragma once

#include <kovrel/asn1.h>

#include "internal/handout.h"
#include "internal/m68k.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kvrl::asn1::handed {

using handout::kOpeners;

// The records as a 68k caller gets them: every function a 68k entry
// (internal/handout.h, Stubs68k).
struct M68kTemplate {
    uint32_t flags;
    int32_t tag;
    uint32_t offset;
    const char *field_name;
    const void *item;
};
struct M68kItem {
    char itype;
    int32_t utype;
    const M68kTemplate *templates;
    int32_t tcount;
    const void *funcs;
    int32_t size;
    const char *sname;
};
struct M68kPrimitiveFuncs {
    void *app_data;
    uint32_t flags;
    const void *prim_new, *prim_free, *prim_clear, *prim_c2i, *prim_i2c, *prim_print;
};
struct M68kAux {
    void *app_data;
    int32_t flags, ref_offset, ref_lock;
    const void *asn1_cb;
    int32_t enc_offset;
    const void *asn1_const_cb;
};
struct M68kExternFuncs {
    void *app_data;
    const void *asn1_ex_new, *asn1_ex_free, *asn1_ex_clear, *asn1_ex_d2i, *asn1_ex_i2d, *asn1_ex_print, *asn1_ex_new_ex,
        *asn1_ex_d2i_ex;
};
static_assert(sizeof(M68kTemplate) == sizeof(ASN1_TEMPLATE) &&
              offsetof(M68kTemplate, item) == offsetof(ASN1_TEMPLATE, item));
static_assert(sizeof(M68kItem) == sizeof(ASN1_ITEM) &&
              offsetof(M68kItem, templates) == offsetof(ASN1_ITEM, templates) &&
              offsetof(M68kItem, funcs) == offsetof(ASN1_ITEM, funcs));
static_assert(sizeof(M68kPrimitiveFuncs) == sizeof(ASN1_PRIMITIVE_FUNCS) &&
              offsetof(M68kPrimitiveFuncs, prim_print) == offsetof(ASN1_PRIMITIVE_FUNCS, prim_print));
static_assert(sizeof(M68kAux) == sizeof(ASN1_AUX) && offsetof(M68kAux, asn1_cb) == offsetof(ASN1_AUX, asn1_cb) &&
              offsetof(M68kAux, asn1_const_cb) == offsetof(ASN1_AUX, asn1_const_cb));
static_assert(sizeof(M68kExternFuncs) == sizeof(ASN1_EXTERN_FUNCS) &&
              offsetof(M68kExternFuncs, asn1_ex_d2i_ex) == offsetof(ASN1_EXTERN_FUNCS, asn1_ex_d2i_ex));

// The copies of one item: per opener index, native and 68k.
struct ItemCopies {
    const ASN1_ITEM *own;
    ASN1_ITEM native[kOpeners];
    M68kItem m68k[kOpeners];
};

// The copy of an item for opener index i (the item itself when it has
// none), as the accessors of the copies' templates return them.
const ASN1_ITEM *native_copy(const ASN1_ITEM *own, unsigned i) noexcept;
const M68kItem *m68k_copy(const ASN1_ITEM *own, unsigned i) noexcept;

// An item accessor in a copy's template: the copy of index I of the
// accessor's item (the accessors return constants: no data base needed;
// the 68k entry of index I finds I in D1).
template <ASN1_ITEM_EXP *Acc>
struct Accessor {
    template <unsigned I>
    static const ASN1_ITEM *native() {
        return native_copy(Acc(), I);
    }
    static kvrl_m68k_reg m68k_form(kvrl_m68k_reg *regs) noexcept {
        return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(m68k_copy(Acc(), regs[kvrl::m68k::kD1])));
    }
    static constexpr const void *m68k(unsigned i) { return handout::Stubs68k<&m68k_form>::entry(i); }
};

// A funcs record's function for index I: its native entry, or its 68k entry.
template <auto F, unsigned I>
constexpr auto native_fn() {
    if constexpr (F == nullptr) {
        return F;
    } else {
        return handout::Entries<F>::native[I];
    }
}
template <auto F, unsigned I>
constexpr const void *trap_fn() {
    if constexpr (F == nullptr) {
        return nullptr;
    } else {
        return handout::Entries<F>::M68k::entry(I);
    }
}

// The funcs record of an item that has none.
struct NoFuncs {};
inline constexpr NoFuncs kNoFuncs{};

template <const auto &Funcs, unsigned I>
struct FuncsCopy;

template <const ASN1_PRIMITIVE_FUNCS &F, unsigned I>
struct FuncsCopy<F, I> {
    static constexpr ASN1_PRIMITIVE_FUNCS native = {F.app_data,
                                                    F.flags,
                                                    native_fn<F.prim_new, I>(),
                                                    native_fn<F.prim_free, I>(),
                                                    native_fn<F.prim_clear, I>(),
                                                    native_fn<F.prim_c2i, I>(),
                                                    native_fn<F.prim_i2c, I>(),
                                                    native_fn<F.prim_print, I>()};
    static constexpr M68kPrimitiveFuncs m68k = {F.app_data,
                                                F.flags,
                                                trap_fn<F.prim_new, I>(),
                                                trap_fn<F.prim_free, I>(),
                                                trap_fn<F.prim_clear, I>(),
                                                trap_fn<F.prim_c2i, I>(),
                                                trap_fn<F.prim_i2c, I>(),
                                                trap_fn<F.prim_print, I>()};
};

template <const ASN1_AUX &F, unsigned I>
struct FuncsCopy<F, I> {
    static constexpr ASN1_AUX native = {F.app_data,
                                        F.flags,
                                        F.ref_offset,
                                        F.ref_lock,
                                        native_fn<F.asn1_cb, I>(),
                                        F.enc_offset,
                                        native_fn<F.asn1_const_cb, I>()};
    static constexpr M68kAux m68k = {F.app_data,
                                     F.flags,
                                     F.ref_offset,
                                     F.ref_lock,
                                     trap_fn<F.asn1_cb, I>(),
                                     F.enc_offset,
                                     trap_fn<F.asn1_const_cb, I>()};
};

template <const ASN1_EXTERN_FUNCS &F, unsigned I>
struct FuncsCopy<F, I> {
    static constexpr ASN1_EXTERN_FUNCS native = {F.app_data,
                                                 native_fn<F.asn1_ex_new, I>(),
                                                 native_fn<F.asn1_ex_free, I>(),
                                                 native_fn<F.asn1_ex_clear, I>(),
                                                 native_fn<F.asn1_ex_d2i, I>(),
                                                 native_fn<F.asn1_ex_i2d, I>(),
                                                 native_fn<F.asn1_ex_print, I>(),
                                                 native_fn<F.asn1_ex_new_ex, I>(),
                                                 native_fn<F.asn1_ex_d2i_ex, I>()};
    static constexpr M68kExternFuncs m68k = {F.app_data,
                                             trap_fn<F.asn1_ex_new, I>(),
                                             trap_fn<F.asn1_ex_free, I>(),
                                             trap_fn<F.asn1_ex_clear, I>(),
                                             trap_fn<F.asn1_ex_d2i, I>(),
                                             trap_fn<F.asn1_ex_i2d, I>(),
                                             trap_fn<F.asn1_ex_print, I>(),
                                             trap_fn<F.asn1_ex_new_ex, I>(),
                                             trap_fn<F.asn1_ex_d2i_ex, I>()};
};

// The copies of item X, whose funcs record is Funcs (kNoFuncs for none).
template <const ASN1_ITEM &X, const auto &Funcs = kNoFuncs>
struct Copies {
    static constexpr bool kHasFuncs = !std::is_same_v<std::remove_cvref_t<decltype(Funcs)>, NoFuncs>;
    static_assert(X.funcs == (kHasFuncs ? static_cast<const void *>(&Funcs) : nullptr),
                  "the funcs record given is the item's");
    static_assert(X.templates != nullptr || kHasFuncs, "an item without functions is handed out as it is");
    // A template item has one template and a count of 0.
    static constexpr size_t kTemplates = X.templates == nullptr ? 0 : X.tcount > 0 ? size_t(X.tcount) : 1;

    template <size_t K>
    static constexpr const ASN1_TEMPLATE &tt() {
        return X.templates[K];
    }
    template <size_t K>
    static constexpr bool is_adb() {
        return (X.templates[K].flags & ASN1_TFLG_ADB_MASK) != 0;
    }
    template <unsigned I, size_t K>
    static constexpr ASN1_ITEM_EXP *native_accessor() {
        if constexpr (is_adb<K>()) {
            return X.templates[K].item;
        } else {
            return &Accessor<X.templates[K].item>::template native<I>;
        }
    }
    template <unsigned I, size_t K>
    static constexpr const void *m68k_accessor() {
        if constexpr (is_adb<K>()) {
            return nullptr;
        } else {
            return Accessor<X.templates[K].item>::m68k(I);
        }
    }
    template <unsigned I, size_t... K>
    static constexpr std::array<ASN1_TEMPLATE, sizeof...(K)> native_templates(std::index_sequence<K...>) {
        return {{ASN1_TEMPLATE{tt<K>().flags, tt<K>().tag, tt<K>().offset, tt<K>().field_name,
                               native_accessor<I, K>()}...}};
    }
    template <unsigned I, size_t... K>
    static constexpr std::array<M68kTemplate, sizeof...(K)> m68k_templates(std::index_sequence<K...>) {
        return {
            {M68kTemplate{tt<K>().flags, tt<K>().tag, tt<K>().offset, tt<K>().field_name, m68k_accessor<I, K>()}...}};
    }
    template <unsigned I>
    static constexpr auto tnative = native_templates<I>(std::make_index_sequence<kTemplates>{});
    template <unsigned I>
    static constexpr auto tm68k = m68k_templates<I>(std::make_index_sequence<kTemplates>{});

    template <unsigned I>
    static constexpr const void *native_funcs() {
        if constexpr (kHasFuncs) {
            return &FuncsCopy<Funcs, I>::native;
        } else {
            return nullptr;
        }
    }
    template <unsigned I>
    static constexpr const void *m68k_funcs() {
        if constexpr (kHasFuncs) {
            return &FuncsCopy<Funcs, I>::m68k;
        } else {
            return nullptr;
        }
    }
    template <unsigned I>
    static constexpr ASN1_ITEM native_item() {
        return {X.itype, X.utype, kTemplates > 0 ? tnative<I>.data() : nullptr, X.tcount, native_funcs<I>(),
                X.size,  X.sname};
    }
    template <unsigned I>
    static constexpr M68kItem m68k_item() {
        return {X.itype, X.utype, kTemplates > 0 ? tm68k<I>.data() : nullptr, X.tcount, m68k_funcs<I>(),
                X.size,  X.sname};
    }
    template <size_t... I>
    static constexpr ItemCopies make(std::index_sequence<I...>) {
        return {&X, {native_item<I>()...}, {m68k_item<I>()...}};
    }
    static constexpr ItemCopies make() { return make(std::make_index_sequence<kOpeners>{}); }
};

// Items as records handed out (crypto/asn1/asn1_handout.cpp): leaving, an
// item with copies becomes the calling opener's copy (null when the opener
// has no index); towards a 68k caller, a copy becomes its 68k form; coming
// back, any opener's copy becomes the item again.  Other items pass as
// they are.
struct Items {
    static const ASN1_ITEM *out(const ASN1_ITEM *own) noexcept;
    static const ASN1_ITEM *for_m68k(const ASN1_ITEM *p) noexcept;
    static const ASN1_ITEM *in(const ASN1_ITEM *p) noexcept;
};

// The templates of items, alike (ASN1_SCTX_get_template hands out the
// template being scanned).
struct Templates {
    static const ASN1_TEMPLATE *out(const ASN1_TEMPLATE *own) noexcept;
    static const ASN1_TEMPLATE *for_m68k(const ASN1_TEMPLATE *p) noexcept;
    static const ASN1_TEMPLATE *in(const ASN1_TEMPLATE *p) noexcept;
};

}  // namespace kvrl::asn1::handed

// The accessor of an item that holds no library function (a primitive
// without functions of its own, a string type): handed out as it is.
#define KVRL_ASN1_ITEM_EXPORT(Name, item)                                                      \
    static_assert((item).templates == nullptr && (item).funcs == nullptr,                      \
                  #Name " holds functions: it is exported with KVRL_ASN1_HANDED_ITEM_EXPORT"); \
    extern "C" const ASN1_ITEM *Name##_it(void) { return &(item); }

// The accessor of an item whose templates or funcs record (the further
// argument: the item's funcs record, when it has one) hold library
// functions, and the item's copies for the callers outside the library.
#define KVRL_ASN1_HANDED_ITEM_EXPORT(Name, item, ...)               \
    extern "C" const ASN1_ITEM *Name##_it(void) { return &(item); } \
    KVRL_ASN1_HANDED_ITEM_COPIES(Name, item __VA_OPT__(, ) __VA_ARGS__)

// The copies alone, for an item an exported call of another name returns.
#define KVRL_ASN1_HANDED_ITEM_COPIES(Name, item, ...)                                                            \
    [[gnu::used, gnu::section("kvrl_handout_items")]] constexpr ::kvrl::asn1::handed::ItemCopies Name##_copies = \
        ::kvrl::asn1::handed::Copies<item __VA_OPT__(, ) __VA_ARGS__>::make();                                   \
    [[gnu::used,                                                                                                 \
      gnu::section("kvrl_handout_item_list")]] constexpr const ::kvrl::asn1::handed::ItemCopies *Name##_listed = \
        &Name##_copies;
