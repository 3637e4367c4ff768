// Holders of a fetched cipher or digest for the implementations that use
// one underneath (KDFs, MACs, signatures), and the loading of a MAC context,
// from the parameter entries the caller located.
#include "internal/prov_common.h"

#include <kovrel/evp.h>

namespace {

// The text of a UTF-8 string entry; false for an entry of another type.
[[nodiscard]] bool entry_text(const KVRL_PARAM *p, const char **text) {
    // An absent entry is not an error: it yields a null text, which callers read as not given.
    if (p == nullptr) {
        *text = nullptr;
        return true;
    }
    if (p->data_type != KVRL_PARAM_UTF8_TEXT) {
        return false;
    }
    *text = static_cast<const char *>(p->data);
    return true;
}

// What a holder does with the method kinds it holds.
template <class M>
struct Kind;
template <>
struct Kind<EVP_CIPHER> {
    static void free(EVP_CIPHER *m) { EVP_CIPHER_free(m); }
    static int up_ref(EVP_CIPHER *m) { return EVP_CIPHER_up_ref(m); }
    static EVP_CIPHER *fetch(KVRL_LIB_CTX *c, const char *n, const char *q) { return EVP_CIPHER_fetch(c, n, q); }
};
template <>
struct Kind<EVP_MD> {
    static void free(EVP_MD *m) { EVP_MD_free(m); }
    static int up_ref(EVP_MD *m) { return EVP_MD_up_ref(m); }
    static EVP_MD *fetch(KVRL_LIB_CTX *c, const char *n, const char *q) { return EVP_MD_fetch(c, n, q); }
};

// A holder is the method in use and, when the holder fetched it, the same
// pointer owning the fetch's reference.
template <class M>
void reset(const M *&used, M *&owned) {
    // Only a fetched method is given back. A borrowed one sits in used alone and is merely
    // forgotten.
    Kind<M>::free(owned);
    owned = nullptr;
    used = nullptr;
}

template <class M>
int copy(const M *&dst_used, M *&dst_owned, const M *src_used, M *src_owned) {
    // The reference is taken before dst changes, so a failed copy leaves dst as it was. A borrowed
    // method has no owned pointer and is shared without a reference.
    if (src_owned != nullptr && Kind<M>::up_ref(src_owned) == 0) {
        return 0;
    }
    // The former pointers of dst are overwritten, not released, so dst must not own a reference
    // when copy is called.
    dst_used = src_used;
    dst_owned = src_owned;
    return 1;
}

template <class M>
const M *fetch(const M *&used, M *&owned, KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    // The old method goes before the new one is fetched. A failed fetch therefore leaves the
    // holder empty instead of keeping the earlier method.
    reset(used, owned);
    owned = Kind<M>::fetch(libctx, name, propq);
    used = owned;
    return used;
}

template <class M>
int load(const M *&used, M *&owned, const KVRL_PARAM *name, const KVRL_PARAM *propq, KVRL_LIB_CTX *libctx) {
    const char *query = nullptr;
    const char *text = nullptr;
    // Both entries are checked before the holder is touched, so an entry of the wrong type leaves
    // the current method in place.
    if (!entry_text(propq, &query) || !entry_text(name, &text)) {
        return 0;
    }
    // A property query by itself does not refetch the method already held; it matters only
    // together with a name.
    if (name == nullptr) {
        return 1;  // nothing to change
    }
    return fetch(used, owned, libctx, text, query) != nullptr ? 1 : 0;
}

}  // namespace

void kvrl_prov_cipher_reset(PROV_CIPHER *pc) { reset(pc->cipher, pc->alloc_cipher); }

int kvrl_prov_cipher_copy(PROV_CIPHER *dst, const PROV_CIPHER *src) {
    return copy(dst->cipher, dst->alloc_cipher, src->cipher, src->alloc_cipher);
}

const EVP_CIPHER *kvrl_prov_cipher_cipher(const PROV_CIPHER *pc) { return pc->cipher; }

int kvrl_prov_cipher_load_from_params(PROV_CIPHER *pc, const KVRL_PARAM *name, const KVRL_PARAM *propq,
                                      KVRL_LIB_CTX *libctx) {
    return load(pc->cipher, pc->alloc_cipher, name, propq, libctx);
}

void kvrl_prov_digest_reset(PROV_DIGEST *pd) { reset(pd->md, pd->alloc_md); }

int kvrl_prov_digest_copy(PROV_DIGEST *dst, const PROV_DIGEST *src) {
    return copy(dst->md, dst->alloc_md, src->md, src->alloc_md);
}

const EVP_MD *kvrl_prov_digest_md(const PROV_DIGEST *pd) { return pd->md; }

// The holder keeps the reference, so the returned pointer is good only until the holder is reset
// or loaded again, unless the caller takes a reference.
const EVP_MD *kvrl_prov_digest_fetch(PROV_DIGEST *pd, KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    return fetch(pd->md, pd->alloc_md, libctx, name, propq);
}

// Takes over the caller's reference without adding one; the caller must not free md afterwards.
void kvrl_prov_digest_set_md(PROV_DIGEST *pd, EVP_MD *md) {
    kvrl_prov_digest_reset(pd);
    pd->alloc_md = md;
    pd->md = md;
}

int kvrl_prov_digest_load_from_params(PROV_DIGEST *pd, const KVRL_PARAM *name, const KVRL_PARAM *propq,
                                      KVRL_LIB_CTX *libctx) {
    return load(pd->md, pd->alloc_md, name, propq, libctx);
}

int kvrl_prov_macctx_set_names(EVP_MAC_CTX *macctx, const char *cipher, const char *digest, const char *propq,
                               const KVRL_PARAM extra[]) {
    // Room for the three optional names and the end marker.
    KVRL_PARAM names[4];
    size_t n = 0;
    if (digest != nullptr) {
        names[n++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digest), 0);
    }
    if (cipher != nullptr) {
        names[n++] = KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>(cipher), 0);
    }
    if (propq != nullptr) {
        names[n++] = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
    }
    names[n] = KVRL_PARAM_make_end();
    if (extra == nullptr) {
        return EVP_MAC_CTX_set_params(macctx, names);
    }
    // The merged array is a separate allocation, released below whether or not setting the
    // parameters succeeded.
    KVRL_PARAM *merged = KVRL_PARAM_merge(names, extra);
    if (merged == nullptr) {
        return 0;
    }
    int ret = EVP_MAC_CTX_set_params(macctx, merged);
    KVRL_PARAM_release(merged);
    return ret;
}

// Names passed as arguments win over the entries, which are read only where an argument is null. A
// MAC name replaces the context in *macctx; without one, the existing context is kept and only its
// cipher, digest and properties are set.
int kvrl_prov_macctx_load_from_params(EVP_MAC_CTX **macctx, const KVRL_PARAM *mac_entry, const KVRL_PARAM *cipher_entry,
                                      const KVRL_PARAM *digest_entry, const KVRL_PARAM *propq_entry,
                                      const char *macname, const char *ciphername, const char *mdname,
                                      KVRL_LIB_CTX *libctx) {
    const char *propq = nullptr;
    if (macname == nullptr && !entry_text(mac_entry, &macname)) {
        return 0;
    }
    if (!entry_text(propq_entry, &propq)) {
        return 0;
    }
    if (macname != nullptr) {
        EVP_MAC *mac = EVP_MAC_fetch(libctx, macname, propq);
        // The old context is gone even if the fetch failed; *macctx is then null and the call
        // returns 0.
        EVP_MAC_CTX_free(*macctx);
        *macctx = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
        EVP_MAC_free(mac);  // the context holds its own reference
        if (*macctx == nullptr) {
            return 0;
        }
    }
    // No MAC name and no earlier context leave nothing to configure. This counts as success, so a
    // caller must still check *macctx before using it.
    if (*macctx == nullptr) {
        return 1;
    }
    // An entry of the wrong type fails here but leaves the context in *macctx, whereas a failure
    // to set the names below frees it and stores null.
    if ((ciphername == nullptr && !entry_text(cipher_entry, &ciphername)) ||
        (mdname == nullptr && !entry_text(digest_entry, &mdname))) {
        return 0;
    }
    if (kvrl_prov_macctx_set_names(*macctx, ciphername, mdname, propq, nullptr) == 0) {
        EVP_MAC_CTX_free(*macctx);
        *macctx = nullptr;
        return 0;
    }
    return 1;
}
