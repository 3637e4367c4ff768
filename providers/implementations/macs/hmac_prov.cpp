// The HMAC provider: HMAC (RFC 2104) over any digest that can be fetched,
// with its own copy of the key, and the TLS record mode, in which it
// computes the MAC of a CBC-decrypted record in constant time with respect
// to the record's data length.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/handout.h"
#include "internal/hmac.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"
#include "internal/cbc_record_mac.h"
#include "mac_common.h"
#include "mac_tables.h"
#include "prov_skey.h"

#include <climits>
#include <cstring>

namespace {

using kvrl::macs::kRecordHeaderLen;

struct HmacCtx {
    PROV_CTX *provctx;  // borrowed
    HMAC_CTX *ctx;
    PROV_DIGEST digest;
    // The key copy: null until a key is set; key_inline for a key of up
    // to a digest block (so a new key costs no allocation), else a block
    // of its own, never shorter than 1 byte.
    unsigned char *key;
    size_t keylen;
    unsigned char key_inline[KVRL_HMAC_MAX_MD_CBLOCK];
    size_t tls_data_size;  // non-zero: the TLS record mode
    unsigned char tls_header[kRecordHeaderLen];
    int tls_header_set;
    unsigned char tls_mac_out[EVP_MAX_MD_SIZE];
    size_t tls_mac_out_size;
};

void drop_key(HmacCtx *m) {
    if (m->key == m->key_inline) {
        KOVREL_mem_wipe(m->key_inline, m->keylen);
    } else if (m->key != nullptr) {
        KVRL_CLEAR_FREE(m->key, m->keylen);
    }
    m->key = nullptr;
    m->keylen = 0;
}

// Room for a key of keylen bytes in m->key; false when an allocation fails.
[[nodiscard]] bool room_for_key(HmacCtx *m, size_t keylen) {
    m->key = keylen <= sizeof m->key_inline ? m->key_inline : static_cast<unsigned char *>(KVRL_MALLOC(keylen));
    return m->key != nullptr;
}

// A record's MAC is the state of one record only: a new MAC starts without
// the header and without the last record's result.
void clear_record(HmacCtx *m) {
    m->tls_header_set = 0;
    if (m->tls_data_size != 0 || m->tls_mac_out_size != 0) {
        KOVREL_mem_wipe(m->tls_mac_out, sizeof m->tls_mac_out);
    }
    m->tls_mac_out_size = 0;
}

void *hmac_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *m = static_cast<HmacCtx *>(KVRL_ZALLOC(sizeof(HmacCtx)));
    if (m == nullptr) {
        return nullptr;
    }
    m->ctx = kvrl_hmac_ctx_new();
    if (m->ctx == nullptr) {
        KVRL_FREE(m);
        return nullptr;
    }
    m->provctx = static_cast<PROV_CTX *>(provctx);
    return m;
}

void hmac_free(void *vctx) {
    auto *m = static_cast<HmacCtx *>(vctx);
    if (m == nullptr) {
        return;
    }
    kvrl_hmac_ctx_free(m->ctx);
    kvrl_prov_digest_reset(&m->digest);
    drop_key(m);
    KVRL_CLEAR_FREE(m, sizeof *m);
}

void *hmac_dup(void *vsrc) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    const auto *src = static_cast<const HmacCtx *>(vsrc);
    auto *dst = static_cast<HmacCtx *>(hmac_new(src->provctx));
    if (dst == nullptr) {
        return nullptr;
    }
    HMAC_CTX *const state = dst->ctx;
    std::memcpy(dst, src, sizeof *dst);
    dst->ctx = state;
    dst->digest = {};
    dst->key = nullptr;
    dst->keylen = 0;
    KOVREL_mem_wipe(dst->key_inline, sizeof dst->key_inline);
    bool ok = kvrl_hmac_ctx_copy(dst->ctx, src->ctx) != 0 && kvrl_prov_digest_copy(&dst->digest, &src->digest) != 0;
    if (ok && src->key != nullptr) {
        ok = room_for_key(dst, src->keylen);
        if (ok) {
            std::memcpy(dst->key, src->key, src->keylen);
            dst->keylen = src->keylen;
        }
    }
    if (!ok) {
        hmac_free(dst);
        return nullptr;
    }
    return dst;
}

[[nodiscard]] bool set_key(HmacCtx &m, const unsigned char *key, size_t keylen) {
    drop_key(&m);
    // A length without bytes is no key (and nothing to copy).
    if (keylen > INT_MAX || (key == nullptr && keylen > 0)) {
        return false;
    }
    if (!room_for_key(&m, keylen)) {
        return false;
    }
    if (keylen > 0) {
        std::memcpy(m.key, key, keylen);
    }
    m.keylen = keylen;
    const EVP_MD *md = kvrl_prov_digest_md(&m.digest);
    if (key != nullptr) {
        return kvrl_hmac_init(m.ctx, key, static_cast<int>(keylen), md, nullptr) != 0;
    }
    if (m.tls_data_size == 0 && md != nullptr) {
        return kvrl_hmac_init(m.ctx, nullptr, 0, md, nullptr) != 0;
    }
    return true;
}

// The entries of one set-parameters call, applied in a fixed order: the
// digest before the key, so that a key set with a digest keys that digest.
struct Located {
    const KVRL_PARAM *digest = nullptr;
    const KVRL_PARAM *properties = nullptr;
    const KVRL_PARAM *key = nullptr;
    const KVRL_PARAM *tls_data_size = nullptr;
};

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::params::locate<&Located::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Located::properties>("properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Located::key>("key", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Located::tls_data_size>("tls-data-size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

bool apply(HmacCtx &m, const Located &l) {
    if (l.digest != nullptr &&
        !kvrl_prov_digest_load_from_params(&m.digest, l.digest, l.properties, kvrl_prov_ctx_get0_libctx(m.provctx))) {
        return false;
    }
    return kvrl::macs::apply_key(m, l.key, set_key) &&
           (l.tls_data_size == nullptr || KVRL_PARAM_get_size_t(l.tls_data_size, &m.tls_data_size) != 0);
}

// A new MAC starts without the last record's header and result.
bool new_key(HmacCtx &m, const unsigned char *key, size_t keylen) {
    clear_record(&m);
    return set_key(m, key, keylen);
}
int restart(HmacCtx &m) {
    clear_record(&m);
    return kvrl_hmac_init(m.ctx, nullptr, 0, nullptr, nullptr);
}

constexpr auto hmac_set_ctx_params = kvrl::macs::set_ctx_params<HmacCtx, Located, kSet, apply>;
constexpr auto hmac_init = kvrl::macs::init<HmacCtx, hmac_set_ctx_params, new_key, restart>;

// Keyed by an opaque key of this provider's key management: its raw bytes.
int hmac_init_skey(void *vctx, void *skeydata, const KVRL_PARAM params[]) {
    const auto *key = static_cast<const PROV_SKEY *>(skeydata);
    if (key == nullptr || key->data == nullptr) {
        return 0;
    }
    return hmac_init(vctx, key->data, key->length, params);
}

int hmac_update(void *vctx, const unsigned char *data, size_t len) {
    auto *m = static_cast<HmacCtx *>(vctx);
    if (m->tls_data_size == 0) {
        return kvrl_hmac_update(m->ctx, data, len);
    }
    if (m->tls_header_set == 0) {
        if (len != kRecordHeaderLen) {
            return 0;
        }
        std::memcpy(m->tls_header, data, kRecordHeaderLen);
        m->tls_header_set = 1;
        return 1;
    }
    // Without a key the record MAC would be one anyone can make.
    // The data's length is the record's secret: only the verdict, which
    // holds for every record the record layer passes, is made public.
    if (kvrl::ct::declassify(len > m->tls_data_size) || m->key == nullptr) {
        return 0;
    }
    const EVP_MD *md = kvrl_prov_digest_md(&m->digest);
    return kvrl::macs::tls_cbc_record_mac(md, m->tls_mac_out, &m->tls_mac_out_size, m->tls_header, data, len,
                                          m->tls_data_size, m->key, m->keylen, nullptr)
               ? 1
               : 0;
}

int hmac_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    auto *m = static_cast<HmacCtx *>(vctx);
    if (!kvrl_prov_is_running() || out == nullptr) {
        return 0;
    }
    if (m->tls_data_size > 0) {
        if (m->tls_mac_out_size == 0 || outsize < m->tls_mac_out_size) {
            return 0;
        }
        if (outl != nullptr) {
            *outl = m->tls_mac_out_size;
        }
        std::memcpy(out, m->tls_mac_out, m->tls_mac_out_size);
        return 1;
    }
    const size_t size = kvrl_hmac_size(m->ctx);
    if (size == 0 || outsize < size) {
        return 0;
    }
    unsigned int written = 0;
    if (kvrl_hmac_final(m->ctx, out, &written) == 0) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = written;
    }
    return 1;
}

constexpr kvrl::params::Field<const HmacCtx> kGet[] = {
    {"size",
     [](const KVRL_PARAM &p, const HmacCtx &m) {
         return KVRL_PARAM_set_size_t(kvrl::macs::out_entry(p), kvrl_hmac_size(m.ctx)) != 0;
     },
     1, nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)},
    {"block-size",
     [](const KVRL_PARAM &p, const HmacCtx &m) {
         const EVP_MD *md = kvrl_prov_digest_md(&m.digest);
         return KVRL_PARAM_set_int(kvrl::macs::out_entry(p), md != nullptr ? EVP_MD_get_block_size(md) : 0) != 0;
     },
     1, nullptr, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)},
};
constexpr auto kGetList = kvrl::params::describe(kGet);

int hmac_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *m = static_cast<const HmacCtx *>(vctx);
    return m != nullptr && kvrl::params::decode(params, kGet, *m) ? 1 : 0;
}

const KVRL_PARAM *hmac_gettable_ctx_params(void *, void *) { return kGetList.data(); }
const KVRL_PARAM *hmac_settable_ctx_params(void *, void *) { return kSetList.data(); }

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_hmac_functions, (KVRL_FUNC_MAC_NEWCTX, &hmac_new), (KVRL_FUNC_MAC_DUPCTX, &hmac_dup),
                    (KVRL_FUNC_MAC_FREECTX, &hmac_free), (KVRL_FUNC_MAC_INIT, hmac_init),
                    (KVRL_FUNC_MAC_INIT_SKEY, &hmac_init_skey), (KVRL_FUNC_MAC_UPDATE, &hmac_update),
                    (KVRL_FUNC_MAC_FINAL, &hmac_final), (KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS, &hmac_gettable_ctx_params),
                    (KVRL_FUNC_MAC_GET_CTX_PARAMS, &hmac_get_ctx_params),
                    (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &hmac_settable_ctx_params),
                    (KVRL_FUNC_MAC_SET_CTX_PARAMS, hmac_set_ctx_params));

bool kvrl::hmac::is_own_mac(const EVP_MAC *mac) noexcept {
    if (mac == nullptr || mac->init == nullptr) {
        return false;
    }
    for (const KVRL_DISPATCH *d = kvrl_hmac_functions; d->function_id != 0; ++d) {
        if (d->function_id == KVRL_FUNC_MAC_INIT) {
            return reinterpret_cast<void (*)(void)>(mac->init) == d->function;
        }
    }
    return false;
}
