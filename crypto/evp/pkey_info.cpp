// Questions about key objects whatever their origin: equality of keys and
// of domain parameters, missing and copied parameters, text printing,
// size, bits and security strength, the default digest and type names.
#include <kovrel/bio.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/strings.h"

namespace {

using kvrl::call_app;

// These three sort key objects into exactly one kind each: a key management makes a key provider
// backed whatever its type, a type without one makes it legacy, and neither makes it blank.
bool provider_backed(const EVP_PKEY *pk) { return pk->keymgmt != nullptr; }
bool legacy(const EVP_PKEY *pk) { return pk->type != EVP_PKEY_NONE && pk->keymgmt == nullptr; }
bool blank(const EVP_PKEY *pk) { return pk->type == EVP_PKEY_NONE && pk->keymgmt == nullptr; }

// The key data of a key for another key management, through its export
// cache; the key object's own.
void *export_for(const EVP_PKEY *pk, EVP_KEYMGMT *keymgmt) {
    // The export may change the pointer it is given, so the hold is taken and dropped on a local
    // slot. The key data outlives the drop because the key object's cache keeps it; callers must
    // not free it.
    EVP_KEYMGMT *slot = keymgmt;
    evp_keymgmt_hold(slot);
    void *keydata = evp_pkey_export_to_keymgmt(const_cast<EVP_PKEY *>(pk), nullptr, &slot, nullptr);
    evp_keymgmt_drop(slot);
    return keydata;
}

using LegacyPrint = int (*)(BIO *, const EVP_PKEY *, int, ASN1_PCTX *);

// What each printer selects: the key part with every parameter (the
// public part, the key pair, the parameters alone).
constexpr int kPrintParams = KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
constexpr int kPrintPrivate = kPrintParams | KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
constexpr int kPrintPublic = kPrintParams | KVRL_KEYMGMT_SELECT_PUBLIC_KEY;

// One of the three printers.  A text encoder for the key and the selection
// writes when one applies; else the key's legacy printer, or one line says
// the key cannot be printed.
int print_text(const EVP_PKEY *pkey, BIO *out, int indent, int selection, LegacyPrint legacy_print, ASN1_PCTX *pctx) {
    // Returns 1 when the text was written and 0 when it was not, except that a legacy printer's
    // own result is passed on unchanged.
    if (out == nullptr) {
        return 0;
    }
    long saved_indent = 0;
    BIO *prefix = nullptr;
    BIO *to = out;
    if (indent > 0) {
        // A BIO that can indent takes the setting directly, and its old value is kept to be put
        // back at the end. A negative answer counts as an indentation of 0.
        saved_indent = BIO_ctrl(out, BIO_C_GET_INDENT, 0, nullptr);
        if (saved_indent < 0) {
            saved_indent = 0;
        }
        if (BIO_ctrl(out, BIO_C_SET_INDENT, indent, nullptr) <= 0) {
            // The BIO cannot indent: a prefix filter in front of it does.
            if ((prefix = BIO_new(BIO_f_prefix())) == nullptr) {
                return 0;
            }
            // From here on, to is the top of the chain, with the filter in front of out, so what
            // is written through it reaches out indented.
            to = BIO_push(prefix, out);
            if (BIO_ctrl(to, BIO_C_SET_INDENT, indent, nullptr) <= 0) {
                // The filter is taken off the chain before it is freed, which leaves the caller's
                // out standing on its own.
                BIO_pop(prefix);
                BIO_free(prefix);
                return 0;
            }
        }
    }
    int r = 0;
    // A context may exist with no encoder in it, so the count is tested too, and a count of 0
    // gives the legacy printer its turn. An encoder that is there but fails gives 0 with no
    // fallback, as part of the text may already be out.
    KVRL_ENCODER_CTX *text = KVRL_ENCODER_CTX_new_for_pkey(pkey, selection, "TEXT", nullptr, nullptr);
    if (text != nullptr && KVRL_ENCODER_CTX_get_num_encoders(text) > 0) {
        r = KVRL_ENCODER_to_bio(text, to) == 1 ? 1 : 0;
    } else if (legacy_print != nullptr) {
        // The legacy printer is told an indentation of 0 because the BIO already indents; passing
        // indent as well would apply it twice.
        r = call_app(legacy_print, to, pkey, 0, pctx);
    } else {
        const char *name = OBJ_nid2ln(pkey->type);
        r = BIO_indent(to, 0, 128) &&
                    BIO_printf(to, "%s algorithm \"%s\" unsupported\n", "Public Key", name != nullptr ? name : "") > 0
                ? 1
                : 0;
    }
    KVRL_ENCODER_CTX_free(text);
    // Undoes whichever indentation was set up, on success and failure alike. A filter is removed;
    // otherwise out gets its earlier value back, so later output of the caller is not shifted.
    if (prefix != nullptr) {
        BIO_pop(prefix);
        BIO_free(prefix);
    } else if (indent > 0) {
        BIO_ctrl(out, BIO_C_SET_INDENT, saved_indent, nullptr);
    }
    return r;
}

// The size queries: the legacy method's answer when it has one, else the
// value cached from the provider; 0 with the reason when not positive.
int size_query(const EVP_PKEY *pkey, int (*EVP_PKEY_LEGACY_ASN1_METHOD::*op)(const EVP_PKEY *),
               int32_t EVP_PKEY::*cached, int reason) {
    // Zero stands for unknown, so a null key and a key without a size take the same error path. An
    // answer of 2048 is returned as it is; 0 or -1 raises the reason and gives 0.
    int v = 0;
    if (pkey != nullptr) {
        // This has to come before the reads below, which take the method and the cached value as
        // they stand in the object.
        evp_pkey_settle_key_info(pkey);
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
        v = m != nullptr && m->*op != nullptr ? call_app(m->*op, pkey) : pkey->*cached;
    }
    if (v <= 0) {
        KVRL_RAISE(ERR_LIB_EVP, reason);
        return 0;
    }
    return v;
}

}  // namespace

// Compares two keys when at least one is provider backed. Two legacy keys give -2, as their own
// methods compare them in the callers. For a mixed pair, -1 means the types differ and -2 that no
// comparison could be made.
int evp_pkey_compare_any(const EVP_PKEY *a, const EVP_PKEY *b, int selection) {
    if (provider_backed(a) && provider_backed(b)) {
        return evp_keymgmt_util_match(a, b, selection);
    }
    if (!provider_backed(a) && !provider_backed(b)) {
        return -2;
    }
    const EVP_PKEY *lk = provider_backed(a) ? b : a;  // the legacy side
    const EVP_PKEY *pk = provider_backed(a) ? a : b;
    // The legacy type must be among the names of the other side's key management. A blank key has
    // no type to test and goes on to the export.
    if (lk->type != EVP_PKEY_NONE && !EVP_KEYMGMT_has_name(pk->keymgmt, OBJ_nid2sn(lk->type))) {
        return -1;
    }
    // Tested before the export, so that no key data is moved for a comparison that cannot take
    // place.
    if (pk->keymgmt->match == nullptr) {
        return -2;
    }
    // The legacy side is the one that moves, after which both sets of key data belong to the same
    // key management and can be matched directly.
    void *keydata = export_for(lk, pk->keymgmt);
    if (keydata == nullptr) {
        return -2;
    }
    return evp_keymgmt_compare_keydata(pk->keymgmt, keydata, pk->keydata, selection);
}

// Two nulls count as equal, and a null and a key as different. Once a provider backed key is
// involved, evp_pkey_compare_any decides; otherwise types must agree (-1 if not) and the legacy
// method compares, with -2 when it cannot.
int evp_pkey_compare_parameters_int(const EVP_PKEY *a, const EVP_PKEY *b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 1 : 0;
    }
    if (provider_backed(a) || provider_backed(b)) {
        return evp_pkey_compare_any(a, b, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS);
    }
    if (a->type != b->type) {
        return -1;
    }
    if (a->legacy_meth == nullptr || a->legacy_meth->param_cmp == nullptr) {
        return -2;
    }
    return call_app(a->legacy_meth->param_cmp, a, b);
}

extern "C" {

// The same object on both sides gives 1 with no method asked, and so do two nulls. For legacy keys
// -1 means different types and -2 that there is no method to compare with.
int EVP_PKEY_compare_keys(const EVP_PKEY *a, const EVP_PKEY *b) {
    if (a == b) {
        return 1;
    }
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    if (provider_backed(a) || provider_backed(b)) {
        // Public keys decide when both have one; otherwise the key pairs.
        const bool both_public = evp_keymgmt_util_has_selection(a, KVRL_KEYMGMT_SELECT_PUBLIC_KEY) == 1 &&
                                 evp_keymgmt_util_has_selection(b, KVRL_KEYMGMT_SELECT_PUBLIC_KEY) == 1;
        // Domain parameters are in both selections, so equal key values over different parameters
        // are not taken for the same key.
        const int selection = both_public ? KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS
                                          : KVRL_KEYMGMT_SELECT_KEYPAIR | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
        return evp_pkey_compare_any(a, b, selection);
    }
    if (a->type != b->type) {
        return -1;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = a->legacy_meth;
    if (m == nullptr) {
        return -2;
    }
    if (m->param_cmp != nullptr) {
        // Parameters go first for legacy keys. A result of 0 or below ends the comparison and is
        // returned as it is; only a positive one lets the public parts decide.
        if (const int r = call_app(m->param_cmp, a, b); r <= 0) {
            return r;
        }
    }
    return m->pub_cmp != nullptr ? call_app(m->pub_cmp, a, b) : -2;
}

int EVP_PKEY_compare_keys_entry(const EVP_PKEY *a, const EVP_PKEY *b) { return EVP_PKEY_compare_keys(a, b); }

int EVP_PKEY_compare_parameters(const EVP_PKEY *a, const EVP_PKEY *b) { return evp_pkey_compare_parameters_int(a, b); }

// Returns 1 when parameters are missing. For a provider backed key anything but a clear yes to
// having them counts as missing. A legacy key whose method cannot tell counts as complete, so key
// types without parameters pass.
int EVP_PKEY_lacks_parameters(const EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        return 0;
    }
    if (provider_backed(pkey)) {
        return evp_keymgmt_util_has_selection(pkey, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) == 1 ? 0 : 1;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    return m != nullptr && m->param_missing != nullptr ? call_app(m->param_missing, pkey) : 0;
}

// Gives the target the domain parameters of the source. A target that already has parameters is
// not overwritten: equal ones count as success, different ones as an error.
int EVP_PKEY_copy_parameters(EVP_PKEY *to, const EVP_PKEY *from) {
    if (to == nullptr || from == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    EVP_PKEY *downgraded = nullptr;
    // A legacy target takes the parameters of a legacy copy of the source.
    if (legacy(to) && provider_backed(from)) {
        if (!evp_pkey_copy_downgraded(&downgraded, from)) {
            return 0;
        }
        // The source now points at a temporary legacy copy owned by downgraded, so each return
        // below has to release that copy and must not do so before the last use of from.
        from = downgraded;
    }
    int r = 0;
    // A blank target first takes on the source's kind, either its legacy type or its key
    // management. This stays in place even when a later step fails.
    if (blank(to)) {
        const int typed = legacy(from) ? pkey_set_type(to, from->type, nullptr, -1, nullptr)
                                       : EVP_PKEY_set_type_by_keymgmt(to, from->keymgmt);
        if (!typed) {
            EVP_PKEY_release(downgraded);
            return 0;
        }
    } else if (legacy(to) && to->type != from->type) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DIFFERENT_KEY_TYPES);
        EVP_PKEY_release(downgraded);
        return 0;
    }
    // A source without parameters is refused before the target is looked at, even if the target
    // has its own.
    if (EVP_PKEY_lacks_parameters(from)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_MISSING_PARAMETERS);
    } else if (!EVP_PKEY_lacks_parameters(to)) {
        // Equal parameters are already there.
        r = EVP_PKEY_compare_parameters(to, from) == 1 ? 1 : 0;
        if (r == 0) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_DIFFERENT_PARAMETERS);
        }
    } else if (provider_backed(to) && provider_backed(from)) {
        // Both keys have a key management, so no export is needed and only the domain parameters
        // are carried over.
        r = evp_keymgmt_util_copy(to, from, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS);
    } else if (provider_backed(to) && to->keydata == nullptr) {
        // A provider backed target that holds no key data yet takes it from a legacy source,
        // exported to the target's key management.
        void *exported = export_for(from, to->keymgmt);
        if (exported == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_DIFFERENT_KEY_TYPES);
        } else {
            // The exported data still belongs to the source's cache, so the target gets its own
            // duplicate, limited to the domain parameters.
            to->keydata = evp_keymgmt_copy_keydata(to->keymgmt, exported, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS);
            r = to->keydata != nullptr ? 1 : 0;
        }
    } else if (from->legacy_meth != nullptr && from->legacy_meth->param_copy != nullptr) {
        // Here a legacy source copies through its own method. When no branch applies, r keeps its
        // 0 and the call fails.
        r = call_app(from->legacy_meth->param_copy, to, from);
    }
    EVP_PKEY_release(downgraded);
    return r;
}

// The three printers differ in their selection and in the legacy function they offer as a
// fallback. A key without a legacy method offers none, which leaves print_text the encoder or the
// line saying the key cannot be printed.
int EVP_PKEY_print_public_part(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx) {
    if (pkey == nullptr) {
        return 0;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    return print_text(pkey, out, indent, kPrintPublic, m != nullptr ? m->pub_print : nullptr, pctx);
}

int EVP_PKEY_print_private_part(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx) {
    if (pkey == nullptr) {
        return 0;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    return print_text(pkey, out, indent, kPrintPrivate, m != nullptr ? m->priv_print : nullptr, pctx);
}

int EVP_PKEY_print_domain_params(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx) {
    if (pkey == nullptr) {
        return 0;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    return print_text(pkey, out, indent, kPrintParams, m != nullptr ? m->param_print : nullptr, pctx);
}

int EVP_PKEY_get_bits(const EVP_PKEY *pkey) {
    return size_query(pkey, &EVP_PKEY_LEGACY_ASN1_METHOD::pkey_bits, &EVP_PKEY::cache_bits, EVP_R_UNKNOWN_BITS);
}

int EVP_PKEY_get_security_bits(const EVP_PKEY *pkey) {
    return size_query(pkey, &EVP_PKEY_LEGACY_ASN1_METHOD::pkey_security_bits, &EVP_PKEY::cache_security_bits,
                      EVP_R_UNKNOWN_SECURITY_BITS);
}

int EVP_PKEY_get_size(const EVP_PKEY *pkey) {
    return size_query(pkey, &EVP_PKEY_LEGACY_ASN1_METHOD::pkey_size, &EVP_PKEY::cache_max_size, EVP_R_UNKNOWN_MAX_SIZE);
}

int EVP_PKEY_get_sec_category(const EVP_PKEY *pkey) {
    evp_pkey_settle_key_info(pkey);
    return pkey != nullptr ? pkey->cache_security_category : -1;
}

// Without a legacy method the key management supplies the name. A legacy method answers with a nid
// that is turned into a short name here; -2 means it has no control function. On this path mdname
// is written only when the result is positive.
int EVP_PKEY_get_default_md_name(EVP_PKEY *pkey, char *mdname, size_t mdname_sz) {
    if (pkey == nullptr || mdname == nullptr) {
        return 0;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    if (m == nullptr) {
        return evp_keymgmt_util_default_digest_name(pkey->keymgmt, pkey->keydata, mdname, mdname_sz);
    }
    if (m->pkey_ctrl == nullptr) {
        return -2;
    }
    int nid = NID_UNDEF;
    const int r = call_app(m->pkey_ctrl, pkey, EVP_PKEY_CTRL_DEFAULT_MD_NID, 0L, static_cast<void *>(&nid));
    if (r > 0) {
        const char *name = OBJ_nid2sn(nid);
        // The copy is bounded by mdname_sz, and a nid without a name gives an empty string.
        KOVREL_str_copy_bounded(mdname, name != nullptr ? name : "", mdname_sz);
    }
    return r;
}

// The same question as EVP_PKEY_get_default_md_name, answered as a nid. A key without a legacy
// method is asked through the control translation, so callers need not know which kind they hold.
int EVP_PKEY_get_default_md_nid(EVP_PKEY *pkey, int *pnid) {
    if (pkey == nullptr || pnid == nullptr) {
        return 0;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    if (m == nullptr) {
        return evp_pkey_legacy_control_to_param(pkey, EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, pnid);
    }
    if (m->pkey_ctrl == nullptr) {
        return -2;
    }
    return call_app(m->pkey_ctrl, pkey, EVP_PKEY_CTRL_DEFAULT_MD_NID, 0L, static_cast<void *>(pnid));
}

// A provider backed key is asked by name, so each alias its key management knows will match. A
// legacy key matches when the name resolves to its type id.
int EVP_PKEY_has_type_name(const EVP_PKEY *pkey, const char *name) {
    if (pkey == nullptr || name == nullptr) {
        return 0;
    }
    if (provider_backed(pkey)) {
        return EVP_KEYMGMT_has_name(pkey->keymgmt, name);
    }
    // The test for no type comes first, so a blank key does not match a name that resolves to that
    // same value.
    return pkey->type != EVP_PKEY_NONE && pkey->type == evp_pkey_name_to_type_id(name) ? 1 : 0;
}

// A blank key has no names, so fn is not called and the result is 0. A legacy key has one, its
// short name, so fn runs once.
int EVP_PKEY_for_each_type_name(const EVP_PKEY *pkey, EVP_names_do_all_fn fn, void *data) {
    if (pkey == nullptr || fn == nullptr || blank(pkey)) {
        return 0;
    }
    if (provider_backed(pkey)) {
        return EVP_KEYMGMT_for_each_name(pkey->keymgmt, fn, data);
    }
    call_app(fn, OBJ_nid2sn(pkey->type), data);
    return 1;
}

}  // extern "C"
