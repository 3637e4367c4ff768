// Two small services of the protocol core: the max_fragment_length code a
// client requests (RFC 6066 section 4) with the one a session remembers,
// and the finite-field DH parameters of a DHE key exchange when the
// application asked for automatic ones.
#include "ssl_cert.h"

#include "ssl_ciph.h"
#include "ssl_session.h"

#include <kovrel/bn.h>
#include <kovrel/params.h>

#include "internal/err.h"

namespace {

// Codes 1 to 4 ask for 512, 1024, 2048 or 4096 bytes; 0 asks for nothing.
constexpr uint8_t kMaxFragmentCode = 4;

}  // namespace

namespace kvrl::ssl {

EVP_PKEY *ssl_pick_dh_params(const SSL_CONNECTION *s) {
    int bits;
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    if (s->cert->dh_params_auto == 2) {
        bits = 80;
    } else if (c != nullptr && (c->auth_bits & (0x4 | 0x10)) != 0) {
        // No certificate to measure: the suite's strength decides.
        bits = c->strength_bits == 256 ? 128 : 80;
    } else {
        // The key of the slot this handshake chose.
        const SSL_CERT_KEY_SLOT *chosen = s->tls_state.handshake_key_slot;
        if (chosen == nullptr || chosen->private_key == nullptr) {
            return nullptr;
        }
        bits = EVP_PKEY_get_security_bits(chosen->private_key);
    }
    const int min_bits = ssl_security_level_min_bits(s, nullptr, nullptr);
    if (bits < min_bits) {
        bits = min_bits;
    }
    BIGNUM *p;
    if (bits >= 192) {
        p = BN_get_rfc3526_prime_8192(nullptr);
    } else if (bits >= 152) {
        p = BN_get_rfc3526_prime_4096(nullptr);
    } else if (bits >= 128) {
        p = BN_get_rfc3526_prime_3072(nullptr);
    } else if (bits >= 112) {
        p = BN_get_rfc3526_prime_2048(nullptr);
    } else {
        p = BN_get_rfc2409_prime_1024(nullptr);
    }
    const SSL_CTX *ctx = s->base.ctx;
    EVP_PKEY *dh = nullptr;
    KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
    KVRL_PARAM *params = nullptr;
    EVP_PKEY_CTX *pctx = nullptr;
    if (p != nullptr && bld != nullptr && KVRL_PARAM_BLD_push_BN(bld, "p", p) == 1 &&
        KVRL_PARAM_BLD_push_uint(bld, "g", 2) == 1 && (params = KVRL_PARAM_BLD_to_param(bld)) != nullptr &&
        (pctx = EVP_PKEY_CTX_new_for_name(ctx->libctx, "DH", ctx->propq)) != nullptr &&
        EVP_PKEY_init_fromdata(pctx) == 1) {
        if (EVP_PKEY_fromdata(pctx, &dh, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, params) != 1) {
            dh = nullptr;
        }
    }
    EVP_PKEY_CTX_release(pctx);
    KVRL_PARAM_release(params);
    KVRL_PARAM_BLD_release(bld);
    BN_free(p);
    return dh;
}

}  // namespace kvrl::ssl

extern "C" {

int SSL_CTX_set_tlsext_max_fragment_length(SSL_CTX *ctx, uint8_t mode) {
    if (mode > kMaxFragmentCode) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_EXT_INVALID_MAX_FRAGMENT_LENGTH);
        return 0;
    }
    ctx->max_fragment_len_mode = mode;
    return 1;
}

int SSL_set_tlsext_max_fragment_length(SSL *s, uint8_t mode) {
    if (s != nullptr && s->type == kvrl::ssl::kind_quic_connection) {
        // QUIC has no fragments of its own to limit.
        return mode == 0 ? 1 : 0;
    }
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? kvrl::ssl::connection_of(s) : nullptr;
    if (sc == nullptr) {
        return 0;
    }
    if (mode > kMaxFragmentCode) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_EXT_INVALID_MAX_FRAGMENT_LENGTH);
        return 0;
    }
    sc->extension_state.max_fragment_len_mode = mode;
    return 1;
}

uint8_t SSL_SESSION_get_max_frag_len_code(const SSL_SESSION *ss) {
    return ss->tlsext_max_fragment_len_mode != 255 ? ss->tlsext_max_fragment_len_mode : 0;
}

}  // extern "C"
