// "NULL": the identity cipher, for the TLS NULL cipher suites; decrypting,
// it can split a record's MAC off its end.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/err.h"

#include <cstring>

namespace {

namespace c = kvrl::ciphers;

struct PROV_NULL_CIPHER_CTX {
    int encrypting;
    size_t tls_mac_size;
    const unsigned char *tls_mac;  // into the caller's input of the last record
};

struct GetEntries {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *tls_mac = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::tls_mac>("tls-mac", KVRL_PARAM_OCTETS_PTR),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);
struct SetEntries {
    const KVRL_PARAM *tls_mac_size = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::tls_mac_size>("tls-mac-size", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

PROV_NULL_CIPHER_CTX *as_null(void *p) { return static_cast<PROV_NULL_CIPHER_CTX *>(p); }

void *null_newctx(void *) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    return KVRL_ZALLOC(sizeof(PROV_NULL_CIPHER_CTX));
}

// A copy of the record, as every duplicate is: its direction and MAC size
// go with it.  A fresh record in its place would drop the MAC size, and
// the copy would hand the record's MAC on as data.
void *null_dupctx(void *vctx) {
    if (kvrl_prov_is_running() == 0 || vctx == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_NULL_CIPHER_CTX *>(KVRL_MALLOC(sizeof(PROV_NULL_CIPHER_CTX)));
    if (dst != nullptr) {
        std::memcpy(dst, vctx, sizeof *dst);
    }
    return dst;
}

void null_freectx(void *vctx) { KVRL_FREE(vctx); }

// Each initialisation sets the direction: a decrypt initialisation that
// left an earlier encrypt initialisation's direction in place would copy
// the whole record, the MAC with it, into the decrypted data.
int null_init(void *vctx, bool enc) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    as_null(vctx)->encrypting = enc ? 1 : 0;
    return 1;
}

int null_einit(void *vctx, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *) {
    return null_init(vctx, true);
}

int null_dinit(void *vctx, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *) {
    return null_init(vctx, false);
}

int cipher_null_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                       size_t inl) {
    PROV_NULL_CIPHER_CTX *ctx = as_null(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (!ctx->encrypting && ctx->tls_mac_size > 0) {
        if (inl < ctx->tls_mac_size) {
            return 0;
        }
        ctx->tls_mac = in + inl - ctx->tls_mac_size;
        inl -= ctx->tls_mac_size;
    }
    if (outsize < inl) {
        return 0;
    }
    // An empty update may come with no input at all.
    if (inl > 0 && out != nullptr && out != in) {
        std::memcpy(out, in, inl);
    }
    *outl = inl;
    return 1;
}

int null_final(void *, unsigned char *, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    *outl = 0;
    return 1;
}

int null_get_params(KVRL_PARAM params[]) { return kvrl_cipher_generic_get_params(params, c::kStream, 0, 0, 8, 0); }

int null_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_NULL_CIPHER_CTX *ctx = as_null(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "null_get_ctx_params_decoder")) {
        return 0;
    }
    if ((e.ivlen != nullptr && KVRL_PARAM_set_size_t(e.ivlen, 0) == 0) ||
        (e.keylen != nullptr && KVRL_PARAM_set_size_t(e.keylen, 0) == 0) ||
        (e.tls_mac != nullptr && KVRL_PARAM_set_octet_ptr(e.tls_mac, ctx->tls_mac, ctx->tls_mac_size) == 0)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return 0;
    }
    return 1;
}

int null_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_NULL_CIPHER_CTX *ctx = as_null(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "null_set_ctx_params_decoder")) {
        return 0;
    }
    if (e.tls_mac_size != nullptr) {
        size_t sz = 0;
        if (KVRL_PARAM_get_size_t(e.tls_mac_size, &sz) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
            return 0;
        }
        ctx->tls_mac_size = sz;
    }
    return 1;
}

const KVRL_PARAM *null_gettable_ctx_params(void *, void *) { return kGettable.data(); }
const KVRL_PARAM *null_settable_ctx_params(void *, void *) { return kSettable.data(); }

// The identity in both directions, one-shot as update.
constexpr c::Entries kNull = {.newctx = null_newctx,
                              .einit = null_einit,
                              .dinit = null_dinit,
                              .update = cipher_null_update,
                              .final = null_final,
                              .cipher = cipher_null_update,
                              .freectx = null_freectx,
                              .dupctx = null_dupctx,
                              .get_params = null_get_params,
                              .get_ctx_params = null_get_ctx_params,
                              .set_ctx_params = null_set_ctx_params,
                              .gettable_params = kvrl_cipher_generic_gettable_params,
                              .gettable_ctx_params = null_gettable_ctx_params,
                              .settable_ctx_params = null_settable_ctx_params};

}  // namespace

extern "C" KVRL_CIPHER_DISPATCH_TABLE(kvrl_null_functions, kNull);
