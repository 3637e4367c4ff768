// Holders of a fetched cipher or digest for the implementations that use
// one underneath (KDFs, MACs, signatures), and the loading of a MAC context,
// from the parameter entries the caller located.
#include "internal/prov_common.h"

#include <kovrel/evp.h>

#include <cstring>

namespace {

// The text of a UTF-8 string entry; false for an entry of another type.
[[nodiscard]] bool entry_text(const KVRL_PARAM *p, const char **text) {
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

}  // namespace

void kvrl_prov_cipher_reset(PROV_CIPHER *pc) {
    EVP_CIPHER_free(pc->alloc_cipher);
    pc->alloc_cipher = nullptr;
    pc->cipher = nullptr;
}

int kvrl_prov_cipher_copy(PROV_CIPHER *dst, const PROV_CIPHER *src) {
    if (src->alloc_cipher != nullptr && EVP_CIPHER_up_ref(src->alloc_cipher) == 0) {
        return 0;
    }
    dst->cipher = src->cipher;
    dst->alloc_cipher = src->alloc_cipher;
    return 1;
}

const EVP_CIPHER *kvrl_prov_cipher_cipher(const PROV_CIPHER *pc) { return pc->cipher; }

int kvrl_prov_cipher_load_from_params(PROV_CIPHER *pc, const KVRL_PARAM *name, const KVRL_PARAM *propq,
                                      KVRL_LIB_CTX *libctx) {
    const char *query = nullptr;
    const char *text = nullptr;
    if (!entry_text(propq, &query) || !entry_text(name, &text)) {
        return 0;
    }
    if (name == nullptr) {
        return 1;
    }
    kvrl_prov_cipher_reset(pc);
    pc->alloc_cipher = EVP_CIPHER_fetch(libctx, text, query);
    pc->cipher = pc->alloc_cipher;
    return pc->cipher != nullptr ? 1 : 0;
}

void kvrl_prov_digest_reset(PROV_DIGEST *pd) {
    EVP_MD_free(pd->alloc_md);
    pd->alloc_md = nullptr;
    pd->md = nullptr;
}

int kvrl_prov_digest_copy(PROV_DIGEST *dst, const PROV_DIGEST *src) {
    if (src->alloc_md != nullptr && EVP_MD_up_ref(src->alloc_md) == 0) {
        return 0;
    }
    dst->md = src->md;
    dst->alloc_md = src->alloc_md;
    return 1;
}

const EVP_MD *kvrl_prov_digest_md(const PROV_DIGEST *pd) { return pd->md; }

const EVP_MD *kvrl_prov_digest_fetch(PROV_DIGEST *pd, KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    kvrl_prov_digest_reset(pd);
    pd->alloc_md = EVP_MD_fetch(libctx, name, propq);
    pd->md = pd->alloc_md;
    return pd->md;
}

void kvrl_prov_digest_set_md(PROV_DIGEST *pd, EVP_MD *md) {
    kvrl_prov_digest_reset(pd);
    pd->alloc_md = md;
    pd->md = md;
}

int kvrl_prov_digest_load_from_params(PROV_DIGEST *pd, const KVRL_PARAM *name, const KVRL_PARAM *propq,
                                      KVRL_LIB_CTX *libctx) {
    const char *query = nullptr;
    const char *text = nullptr;
    if (!entry_text(propq, &query) || !entry_text(name, &text)) {
        return 0;
    }
    if (name == nullptr) {
        return 1;
    }
    return kvrl_prov_digest_fetch(pd, libctx, text, query) != nullptr ? 1 : 0;
}

int kvrl_prov_macctx_set_names(EVP_MAC_CTX *macctx, const char *cipher, const char *digest, const char *propq,
                               const KVRL_PARAM extra[]) {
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
    KVRL_PARAM *merged = KVRL_PARAM_merge(names, extra);
    if (merged == nullptr) {
        return 0;
    }
    int ret = EVP_MAC_CTX_set_params(macctx, merged);
    KVRL_PARAM_release(merged);
    return ret;
}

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
        EVP_MAC_CTX_free(*macctx);
        *macctx = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
        EVP_MAC_free(mac);  // the context holds its own reference
        if (*macctx == nullptr) {
            return 0;
        }
    }
    if (*macctx == nullptr) {
        return 1;
    }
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
