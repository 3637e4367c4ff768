// Construction and release of item values: one walker each over the item
// and template tables.
#include "internal/asn1_item.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1.h"
#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::asn1 {

namespace {

// Only a boolean without custom functions matches, since such functions may keep the value in a
// form of their own. asn1_item_clear asks this to decide between a default int and a null pointer.
bool is_boolean(const ASN1_ITEM *it) noexcept {
    return it->itype == ASN1_ITYPE_PRIMITIVE && it->templates == nullptr && it->utype == V_ASN1_BOOLEAN &&
           (it->funcs == nullptr);
}

// A boolean is stored as an int in the slot itself and not behind a pointer, so the slot must
// never be dereferenced or tested for null as a sign of absence: a stored 0 is a real value.
int *as_bool(ASN1_VALUE **pval) noexcept { return reinterpret_cast<int *>(pval); }

// NULL values are a non-null marker: the value is present, it owns nothing.
ASN1_VALUE *null_marker() noexcept { return reinterpret_cast<ASN1_VALUE *>(1); }

// Builds one leaf value. Custom functions get the first say; an item whose table lacks the fitting
// function falls through to the built-in kinds below. For an embedded value, *pval already points
// at storage inside the parent, so that storage is filled in place and nothing is allocated for
// it.
bool asn1_primitive_new(ASN1_VALUE **pval, const ASN1_ITEM *it, bool embed) noexcept {
    if (const auto *pf = static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs)) {
        if (embed && pf->prim_clear != nullptr) {
            // Clearing is how an embedded custom value is set up, because prim_new would have to
            // supply storage of its own. No result is read from prim_clear, so this path reports
            // success whatever happens.
            kvrl::call_app(pf->prim_clear, pval, it);
            return true;
        }
        if (!embed && pf->prim_new != nullptr) {
            return kvrl::call_app(pf->prim_new, pval, it) != 0;
        }
    }
    // A multi-string item has no single type yet, so it takes -1 and ends up in the string code
    // after the switch.
    const int utype = it->itype == ASN1_ITYPE_MSTRING ? -1 : it->utype;
    switch (utype) {
    case V_ASN1_OBJECT:
        *pval = reinterpret_cast<ASN1_VALUE *>(OBJ_nid2obj(NID_UNDEF));
        return true;
    // For a boolean item, size is not a byte count but the default value. With size -1 the new
    // field reads -1, with size 0 it reads 0.
    case V_ASN1_BOOLEAN:
        *as_bool(pval) = it->size;
        return true;
    case V_ASN1_NULL:
        *pval = null_marker();
        return true;
    case V_ASN1_ANY: {
        auto *typ = static_cast<ASN1_TYPE *>(KVRL_ZALLOC(sizeof(ASN1_TYPE)));
        if (typ == nullptr) {
            return false;
        }
        // The record exists but has no content yet: the type is -1 and the zeroed value is null.
        // asn1_primitive_free relies on that null to return early for an ANY that was never
        // filled.
        typ->type = -1;
        *pval = reinterpret_cast<ASN1_VALUE *>(typ);
        return true;
    }
    default:
        break;
    }
    ASN1_STRING *str;
    if (embed) {
        // The template walker hands an embedded field over as the address
        // of a pointer to it, as it does to the primitive functions.
        str = reinterpret_cast<ASN1_STRING *>(*pval);
        std::memset(str, 0, sizeof *str);
        str->type = utype;
        // The flag records that this string header lies inside its parent, as opposed to the
        // header allocated in the other branch.
        str->flags = ASN1_STRING_FLAG_EMBED;
    } else {
        str = ASN1_STRING_type_new(utype);
        if (str == nullptr) {
            return false;
        }
        *pval = reinterpret_cast<ASN1_VALUE *>(str);
    }
    if (it->itype == ASN1_ITYPE_MSTRING) {
        // Added with |= so that the embed flag set above survives.
        str->flags |= ASN1_STRING_FLAG_MSTRING;
    }
    return true;
}

// The absent value of an OPTIONAL field.
void asn1_item_clear(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept {
    switch (it->itype) {
    case ASN1_ITYPE_EXTERN: {
        const auto *ef = static_cast<const ASN1_EXTERN_FUNCS *>(it->funcs);
        if (ef != nullptr && ef->asn1_ex_clear != nullptr) {
            kvrl::call_app(ef->asn1_ex_clear, pval, it);
        } else {
            *pval = nullptr;
        }
        return;
    }
    case ASN1_ITYPE_PRIMITIVE:
        if (it->templates != nullptr) {
            const ASN1_TEMPLATE *tt = it->templates;
            // An absent stack is a null pointer, unlike the empty stack that asn1_template_new
            // creates for a required one. Any other template takes the absent value of the item it
            // refers to, found by recursion.
            if (tt->flags & (ASN1_TFLG_SK_MASK | ASN1_TFLG_ADB_MASK)) {
                *pval = nullptr;
            } else {
                asn1_item_clear(pval, item_of(tt));
            }
            return;
        }
        if (const auto *pf = static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs);
            pf != nullptr && pf->prim_clear != nullptr) {
            kvrl::call_app(pf->prim_clear, pval, it);
            return;
        }
        if (is_boolean(it)) {
            *as_bool(pval) = it->size;
            return;
        }
        *pval = nullptr;
        return;
    case ASN1_ITYPE_MSTRING:
    case ASN1_ITYPE_SEQUENCE:
    case ASN1_ITYPE_NDEF_SEQUENCE:
    case ASN1_ITYPE_CHOICE:
        *pval = nullptr;
        return;
    default:
        return;  // kinds without work leave the slot as it is
    }
}

}  // namespace

// Sets up one field according to its template. The order of the tests matters: OPTIONAL is checked
// first, so an optional stack starts as null and not as an empty stack, and only a plain required
// field reaches the full item constructor.
bool asn1_template_new(ASN1_VALUE **pval, const ASN1_TEMPLATE *tt, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    const ASN1_ITEM *it = item_of(tt);
    const bool embed = (tt->flags & ASN1_TFLG_EMBED) != 0;
    ASN1_VALUE *tval;
    // For an embedded field pval is the address of the field's own bytes, while the helpers expect
    // the address of a pointer. The local tval supplies that extra level. Any helper that assigns
    // *pval then changes only tval, so setting an optional embedded field to null leaves the bytes
    // in the parent as they were.
    if (embed) {
        tval = reinterpret_cast<ASN1_VALUE *>(pval);
        pval = &tval;
    }
    if (tt->flags & ASN1_TFLG_OPTIONAL) {
        asn1_item_clear(pval, it);
        return true;
    }
    // The type of such a field depends on a selector elsewhere in the parent, so nothing can be
    // built for it yet.
    if (tt->flags & ASN1_TFLG_ADB_MASK) {
        *pval = nullptr;
        return true;
    }
    if (tt->flags & ASN1_TFLG_SK_MASK) {
        KOVREL_SK *sk = KOVREL_sk_create();
        if (sk == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_CRYPTO_LIB);
            return false;
        }
        *pval = reinterpret_cast<ASN1_VALUE *>(sk);
        return true;
    }
    return asn1_item_embed_new(pval, it, embed, libctx, propq);
}

// Builds a value of any item kind, calling asn1_template_new for fields, which calls back here for
// nested items. With embed set, *pval must already point at storage of at least it->size bytes for
// the structured kinds; otherwise the storage is allocated here and stored in *pval.
bool asn1_item_embed_new(ASN1_VALUE **pval, const ASN1_ITEM *it, bool embed, KVRL_LIB_CTX *libctx,
                         const char *propq) noexcept {
    switch (it->itype) {
    case ASN1_ITYPE_EXTERN: {
        const auto *ef = static_cast<const ASN1_EXTERN_FUNCS *>(it->funcs);
        if (ef != nullptr) {
            int ok = 1;
            if (ef->asn1_ex_new_ex != nullptr) {
                ok = kvrl::call_app(ef->asn1_ex_new_ex, pval, it, libctx, propq);
            } else if (ef->asn1_ex_new != nullptr) {
                ok = kvrl::call_app(ef->asn1_ex_new, pval, it);
            }
            if (!ok) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
                return false;
            }
        }
        return true;
    }
    case ASN1_ITYPE_PRIMITIVE:
        // A primitive with a template is only a wrapper around that single template, for example a
        // stack used as a top-level type. Without one it is a leaf and shares the code for
        // multi-strings.
        if (it->templates != nullptr) {
            if (!asn1_template_new(pval, it->templates, libctx, propq)) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
                return false;
            }
            return true;
        }
        [[fallthrough]];
    case ASN1_ITYPE_MSTRING:
        if (!asn1_primitive_new(pval, it, embed)) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
            return false;
        }
        return true;
    case ASN1_ITYPE_CHOICE:
    case ASN1_ITYPE_SEQUENCE:
    case ASN1_ITYPE_NDEF_SEQUENCE: {
        const int pre = call_aux_cb(it, ASN1_OP_NEW_PRE, pval, nullptr);
        if (pre == 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_AUX_ERROR);
            return false;
        }
        // A result of 2 means the callback has built the value itself, so allocation, field setup
        // and the NEW_POST call are all skipped.
        if (pre == 2) {
            return true;
        }
        if (embed) {
            // Zeroing matters beyond tidiness: if a later step fails, the release code walks every
            // field, and those not yet built must read as null.
            std::memset(*pval, 0, static_cast<size_t>(it->size));
        } else {
            *pval = static_cast<ASN1_VALUE *>(KVRL_ZALLOC(static_cast<size_t>(it->size)));
            if (*pval == nullptr) {
                return false;
            }
        }
        if (it->itype == ASN1_ITYPE_CHOICE) {
            // With selector -1 no alternative is chosen. asn1_item_embed_free tests the selector
            // against 0 and tcount, so a fresh choice releases no field.
            kvrl_asn1_set_choice_selector(pval, -1, it);
        } else {
            // The reference count must be ready before any field is built, because the failure
            // paths below go through asn1_item_embed_free, which drops it. If this step itself
            // fails, there is no count to drop and no field to release, so the memory is freed
            // directly.
            if (kvrl_asn1_do_lock(pval, 0, it) < 0) {
                if (!embed) {
                    KVRL_FREE(*pval);
                    *pval = nullptr;
                }
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
                return false;
            }
            kvrl_asn1_enc_init(pval, it);
            for (int i = 0; i < it->tcount; ++i) {
                const ASN1_TEMPLATE *tt = &it->templates[i];
                if (!asn1_template_new(kvrl_asn1_get_field_ptr(pval, tt), tt, libctx, propq)) {
                    // Releases a partly built value. With tcount 3 and a failure at i = 1, field 0
                    // is complete while field 2 is still zero, and the walk from 2 down to 0 skips
                    // the null pointers.
                    asn1_item_embed_free(pval, it, embed);
                    KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
                    return false;
                }
            }
        }
        if (call_aux_cb(it, ASN1_OP_NEW_POST, pval, nullptr) == 0) {
            asn1_item_embed_free(pval, it, embed);
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_AUX_ERROR);
            return false;
        }
        return true;
    }
    default:
        return true;
    }
}

// Releases one leaf value and resets its slot. A null item means that *pval is an ASN1_TYPE record
// whose contents, but not the record, are to be released; the V_ASN1_ANY case below calls back in
// that way.
void asn1_primitive_free(ASN1_VALUE **pval, const ASN1_ITEM *it, bool embed) noexcept {
    int utype;
    if (it != nullptr) {
        if (const auto *pf = static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs);
            pf != nullptr && it->itype == ASN1_ITYPE_PRIMITIVE) {
            if (embed) {
                if (pf->prim_clear != nullptr) {
                    kvrl::call_app(pf->prim_clear, pval, it);
                    return;
                }
            } else if (pf->prim_free != nullptr) {
                kvrl::call_app(pf->prim_free, pval, it);
                return;
            }
        }
    }
    if (it == nullptr) {
        // The contents of an ANY: the record's type tells the kind.
        auto *typ = reinterpret_cast<ASN1_TYPE *>(*pval);
        utype = typ->type;
        pval = &typ->value.asn1_value;
        // The null test leaves out booleans because their slot holds an int, where 0 is a value
        // and still has to be reset.
        if (utype != V_ASN1_BOOLEAN && *pval == nullptr) {
            return;
        }
    } else if (it->itype == ASN1_ITYPE_MSTRING) {
        utype = -1;
        if (*pval == nullptr) {
            return;
        }
    } else {
        utype = it->utype;
        if (utype != V_ASN1_BOOLEAN && *pval == nullptr) {
            return;
        }
    }
    switch (utype) {
    case V_ASN1_OBJECT:
        ASN1_OBJECT_free(reinterpret_cast<ASN1_OBJECT *>(*pval));
        break;
    case V_ASN1_BOOLEAN:
        // Nothing is owned here, so the slot goes back to its default, or to -1 inside an ANY.
        // There the whole pointer is cleared first, since the int may cover only part of it.
        if (it != nullptr) {
            *as_bool(pval) = it->size;
        } else {
            *pval = nullptr;
            *as_bool(pval) = -1;
        }
        return;
    // The slot holds the marker from null_marker, which is no real address and must not reach a
    // free function. Resetting the slot is enough.
    case V_ASN1_NULL:
        break;
    case V_ASN1_ANY:
        // Contents first, then the record. The inner call moves only its own copy of pval to the
        // value field, so *pval here still points at the record to be freed.
        asn1_primitive_free(pval, nullptr, false);
        KVRL_FREE(*pval);
        break;
    default:
        kvrl_asn1_string_embed_free(reinterpret_cast<ASN1_STRING *>(*pval), false, embed);
        break;
    }
    *pval = nullptr;
}

// Counterpart of asn1_template_new, with the same extra pointer level for embedded fields. For a
// stack, the elements are released one by one before the stack that lists them.
void asn1_template_free(ASN1_VALUE **pval, const ASN1_TEMPLATE *tt) noexcept {
    const bool embed = (tt->flags & ASN1_TFLG_EMBED) != 0;
    ASN1_VALUE *tval;
    if (embed) {
        tval = reinterpret_cast<ASN1_VALUE *>(pval);
        pval = &tval;
    }
    if (tt->flags & ASN1_TFLG_SK_MASK) {
        auto *sk = reinterpret_cast<KOVREL_SK *>(*pval);
        const ASN1_ITEM *it = item_of(tt);
        for (int i = 0; sk != nullptr && i < KOVREL_sk_count(sk); ++i) {
            auto *v = static_cast<ASN1_VALUE *>(KOVREL_sk_get(sk, i));
            asn1_item_embed_free(&v, it, embed);
        }
        KOVREL_sk_release(sk);
        *pval = nullptr;
    } else {
        asn1_item_embed_free(pval, item_of(tt), embed);
    }
}

void asn1_item_embed_free(ASN1_VALUE **pval, const ASN1_ITEM *it, bool embed) noexcept {
    if (pval == nullptr) {
        return;
    }
    // Primitives go past this test because a boolean slot of 0 looks like a null pointer;
    // asn1_primitive_free makes the finer check.
    if (it->itype != ASN1_ITYPE_PRIMITIVE && *pval == nullptr) {
        return;
    }
    switch (it->itype) {
    case ASN1_ITYPE_PRIMITIVE:
        if (it->templates != nullptr) {
            asn1_template_free(pval, it->templates);
        } else {
            asn1_primitive_free(pval, it, embed);
        }
        return;
    case ASN1_ITYPE_MSTRING:
        asn1_primitive_free(pval, it, embed);
        return;
    case ASN1_ITYPE_CHOICE: {
        // On a result of 2 the callback has taken over the release, so the fields, the memory and
        // *pval are left alone.
        if (call_aux_cb(it, ASN1_OP_FREE_PRE, pval, nullptr) == 2) {
            return;
        }
        const int sel = kvrl_asn1_get_choice_selector(pval, it);
        // The range check covers a choice that was never set. With tcount 3, selectors 0 to 2 name
        // a field, while -1 or 3 release nothing and just the structure itself goes.
        if (sel >= 0 && sel < it->tcount) {
            const ASN1_TEMPLATE *tt = &it->templates[sel];
            asn1_template_free(kvrl_asn1_get_field_ptr(pval, tt), tt);
        }
        call_aux_cb(it, ASN1_OP_FREE_POST, pval, nullptr);
        if (!embed) {
            KVRL_FREE(*pval);
            *pval = nullptr;
        }
        return;
    }
    case ASN1_ITYPE_EXTERN: {
        const auto *ef = static_cast<const ASN1_EXTERN_FUNCS *>(it->funcs);
        if (ef != nullptr && ef->asn1_ex_free != nullptr) {
            kvrl::call_app(ef->asn1_ex_free, pval, it);
        }
        return;
    }
    case ASN1_ITYPE_SEQUENCE:
    case ASN1_ITYPE_NDEF_SEQUENCE: {
        // Dropping the count comes before everything else, callbacks included, so that fields are
        // not torn down while another owner uses them. The caller's pointer is still set to null,
        // as its own reference is gone.
        if (kvrl_asn1_do_lock(pval, -1, it) != 0) {
            // Other owners remain.  An embedded value is never shared.
            if (embed) {
                kvrl_fatal_internal_error("assertion failed: embed == 0", __FILE__, __LINE__);
            }
            *pval = nullptr;
            return;
        }
        if (call_aux_cb(it, ASN1_OP_FREE_PRE, pval, nullptr) == 2) {
            return;
        }
        kvrl_asn1_enc_free(pval, it);
        // Last first, so that an ANY DEFINED BY field is released while its
        // selector can still be read.
        for (int i = it->tcount - 1; i >= 0; --i) {
            const ASN1_TEMPLATE *tt = kvrl_asn1_do_adb(*pval, &it->templates[i], false);
            // A null template means that no field type could be settled for this entry, and the
            // entry is skipped.
            if (tt != nullptr) {
                asn1_template_free(kvrl_asn1_get_field_ptr(pval, tt), tt);
            }
        }
        // The callback runs after the fields are gone but before the structure is freed, so it may
        // still read the structure's memory.
        call_aux_cb(it, ASN1_OP_FREE_POST, pval, nullptr);
        if (!embed) {
            KVRL_FREE(*pval);
        }
        *pval = nullptr;
        return;
    }
    default:
        return;
    }
}

bool kvrl_asn1_item_ex_new_intern(ASN1_VALUE **pval, const ASN1_ITEM *it, KVRL_LIB_CTX *libctx,
                                  const char *propq) noexcept {
    return asn1_item_embed_new(pval, it, false, libctx, propq);
}

}  // namespace kvrl::asn1

extern "C" {

ASN1_VALUE *ASN1_item_new_ex(const ASN1_ITEM *it, KVRL_LIB_CTX *libctx, const char *propq) {
    // Starting from null matters for item kinds that succeed without writing the slot, such as an
    // extern item without constructors, and for booleans, which write only an int into it.
    ASN1_VALUE *ret = nullptr;
    if (it == nullptr || !kvrl::asn1::asn1_item_embed_new(&ret, it, false, libctx, propq)) {
        return nullptr;
    }
    return ret;
}

ASN1_VALUE *ASN1_item_new(const ASN1_ITEM *it) { return ASN1_item_new_ex(it, nullptr, nullptr); }

int ASN1_item_ex_new(ASN1_VALUE **pval, const ASN1_ITEM *it) {
    return kvrl::asn1::kvrl_asn1_item_ex_new_intern(pval, it, nullptr, nullptr) ? 1 : 0;
}

// Works on a copy of the pointer, so the caller's variable keeps its old value and must not be
// used afterwards. ASN1_item_ex_free takes the address instead and can reset the caller's slot.
void ASN1_item_free(ASN1_VALUE *val, const ASN1_ITEM *it) {
    if (it != nullptr) {
        kvrl::asn1::asn1_item_embed_free(&val, it, false);
    }
}

void ASN1_item_ex_free(ASN1_VALUE **pval, const ASN1_ITEM *it) {
    if (it != nullptr) {
        kvrl::asn1::asn1_item_embed_free(pval, it, false);
    }
}

}  // extern "C"
