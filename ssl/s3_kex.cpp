// Key exchange: ephemeral keys for a named group, the shared secret by key
// agreement or KEM (the ML-KEM hybrids are KEMs of their own), the PSK
// pre-master layout of RFC 4279 section 2, the master secret, and the hello
// random with its downgrade sentinel (RFC 8446 section 4.1.3).
#include "ssl_kex.h"

#include "ssl_alerts.h"
#include "ssl_ciph.h"
#include "ssl_groups.h"
#include "ssl_groups_ctx.h"
#include "ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>

#include "internal/core.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using PkeyCtx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;
using Pkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;

// Each side has its own bit in the connection's mode, and ssl_make_hello_random tests only the one
// for the role it is filling the random for.
constexpr uint32_t kModeClientTime = 0x20, kModeServerTime = 0x40;

// Ids resolve through the connection's own context. A null result means that the context has no
// such group, and every caller has to handle it before reading the record.
const TLS_GROUP_RECORD *group_of(const SSL_CONNECTION *sc, uint16_t id) {
    return tls1_group_info_by_id(sc->base.ctx, id);
}

// A secret block that is wiped and freed unless handed over.
struct SecretBlock {
    // When p is set, len must cover the whole allocation by the time the destructor runs, since
    // that is how much it wipes. ssl_derive shortens len for a moment and has to put it back.
    unsigned char *p = nullptr;
    size_t len = 0;
    SecretBlock() = default;
    SecretBlock(const SecretBlock &) = delete;
    SecretBlock &operator=(const SecretBlock &) = delete;
    ~SecretBlock() {
        if (p != nullptr) {
            KVRL_CLEAR_FREE(p, len);
        }
    }
    // To be called once per block, because p is overwritten without freeing what it held. After a
    // failed allocation len is set but p is null, so the destructor does nothing.
    bool alloc(size_t n) {
        p = static_cast<unsigned char *>(KVRL_MALLOC(n));
        len = n;
        return p != nullptr;
    }
    // Whoever takes the pointer must wipe and free it. len keeps its value, but it no longer
    // describes anything the block owns.
    unsigned char *release() {
        unsigned char *r = p;
        p = nullptr;
        return r;
    }
};

// The secret goes to the key schedule (and is wiped here), or becomes the
// connection's pre-master secret.
int hand_on(SSL_CONNECTION *sc, SecretBlock &secret, int install) {
    // The callee only borrows the bytes: ownership stays with the caller's SecretBlock, which
    // wipes and frees them when it goes out of scope, whether the install succeeds or not.
    if (install) {
        return ssl_install_shared_secret(sc, secret.p, secret.len);
    }
    SSL_TLS_STATE &ts = sc->tls_state;
    // A pre-master secret left from an earlier exchange has to go first, or its buffer would leak
    // with the secret still in it.
    if (ts.premaster_secret != nullptr) {
        KVRL_CLEAR_FREE(ts.premaster_secret, ts.premaster_secret_len);
    }
    // From here the connection owns the buffer, and this length is what a later wipe of it will
    // cover.
    ts.premaster_secret_len = secret.len;
    ts.premaster_secret = secret.release();
    return 1;
}

}  // namespace

// Returns a key the caller owns, or null with a fatal error already raised. The record's algorithm
// name picks the implementation, and its internal name then picks the group within it.
EVP_PKEY *ssl_generate_pkey_group(SSL_CONNECTION *sc, uint16_t group_id) {
    const TLS_GROUP_RECORD *g = group_of(sc, group_id);
    if (g == nullptr) {
        KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    const SSL_CTX *ctx = sc->base.ctx;
    PkeyCtx pctx(EVP_PKEY_CTX_new_for_name(ctx->libctx, g->algorithm, ctx->propq));
    EVP_PKEY *raw = nullptr;
    if (pctx == nullptr || EVP_PKEY_init_keygen(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(pctx.get(), g->internal_name) <= 0 || EVP_PKEY_keygen(pctx.get(), &raw) <= 0) {
        // raw is still null here when a step before the key generation failed.
        EVP_PKEY_release(raw);
        KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return nullptr;
    }
    return raw;
}

// Makes domain parameters without a key; ssl_generate_key_from_params can then make a key from
// them. Null does not imply a raised error: only a rejected group name raises one, while an
// unknown group or failed generation leaves the reporting to the caller.
EVP_PKEY *ssl_generate_param_group(SSL_CONNECTION *sc, uint16_t group_id) {
    const TLS_GROUP_RECORD *g = group_of(sc, group_id);
    if (g == nullptr) {
        return nullptr;
    }
    const SSL_CTX *ctx = sc->base.ctx;
    PkeyCtx pctx(EVP_PKEY_CTX_new_for_name(ctx->libctx, g->algorithm, ctx->propq));
    if (pctx == nullptr || EVP_PKEY_init_paramgen(pctx.get()) <= 0) {
        return nullptr;
    }
    if (EVP_PKEY_CTX_set_group_name(pctx.get(), g->internal_name) <= 0) {
        KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return nullptr;
    }
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_paramgen(pctx.get(), &raw) <= 0) {
        EVP_PKEY_release(raw);
        return nullptr;
    }
    return raw;
}

// The new key takes its group from params, which is not consumed and stays the caller's. Every
// failure, null params included, gives null with no fatal error raised.
EVP_PKEY *ssl_generate_key_from_params(SSL_CONNECTION *sc, EVP_PKEY *params) {
    if (params == nullptr) {
        return nullptr;
    }
    const SSL_CTX *ctx = sc->base.ctx;
    PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, params, ctx->propq));
    EVP_PKEY *raw = nullptr;
    if (pctx == nullptr || EVP_PKEY_init_keygen(pctx.get()) <= 0 || EVP_PKEY_keygen(pctx.get(), &raw) <= 0) {
        EVP_PKEY_release(raw);
        return nullptr;
    }
    return raw;
}

int ssl_derive(SSL_CONNECTION *sc, EVP_PKEY *own, EVP_PKEY *peer, int install) {
    if (own == nullptr || peer == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const SSL_CTX *ctx = sc->base.ctx;
    PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, own, ctx->propq));
    size_t len = 0;
    // The first derive call has no output buffer and only reports how many bytes to allocate. The
    // peer's key must be set before it.
    if (pctx == nullptr || EVP_PKEY_derive_init_noparams(pctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer_validated(pctx.get(), peer) <= 0 || EVP_PKEY_derive(pctx.get(), nullptr, &len) <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // TLS 1.3 keeps a finite-field secret at the prime's full length
    // (RFC 8446 section 7.4.1); TLS 1.2 strips leading zeros.
    if (kvrl::ssl::is_tls13(sc) && EVP_PKEY_has_type_name(own, "DH") == 1 &&
        EVP_PKEY_CTX_set_dh_pad(pctx.get(), 1) <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    SecretBlock secret;
    if (!secret.alloc(len)) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    // Failure at this point is put down to the peer's share, hence illegal_parameter and not the
    // internal error used above.
    if (EVP_PKEY_derive(pctx.get(), secret.p, &len) <= 0) {
        return KEX_FATAL(sc, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
    }
    // The secret's true length (without padding it may be shorter); the
    // whole allocation is still wiped.
    if (len < secret.len) {
        // Say 256 bytes were allocated and the secret came out as 255: the byte at offset 255 is
        // wiped now. If the connection takes the buffer, it records a length of 255, and its later
        // wipe would not reach that byte.
        KOVREL_mem_wipe(secret.p + len, secret.len - len);
    }
    const size_t alloc_len = secret.len;
    // hand_on must see the true length, because the keys are computed over exactly these bytes.
    // The allocated length is restored afterwards for the destructor; if the buffer was handed
    // over, p is null by then and the value no longer matters.
    secret.len = len;
    const int rv = hand_on(sc, secret, install);
    secret.len = alloc_len;
    return rv;
}

int ssl_decapsulate(SSL_CONNECTION *sc, EVP_PKEY *own, const unsigned char *ct, size_t ct_len, int install) {
    if (own == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const SSL_CTX *ctx = sc->base.ctx;
    PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, own, ctx->propq));
    size_t len = 0;
    // As in ssl_derive, the first call only asks for the size. The ciphertext is borrowed and is
    // passed to both calls.
    if (pctx == nullptr || EVP_PKEY_init_decapsulate(pctx.get(), nullptr) <= 0 ||
        EVP_PKEY_decapsulate(pctx.get(), nullptr, &len, ct, ct_len) <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    SecretBlock secret;
    if (!secret.alloc(len)) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    if (EVP_PKEY_decapsulate(pctx.get(), secret.p, &len, ct, ct_len) <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return hand_on(sc, secret, install);
}

// On success the caller owns *ct and must free it. On any failure neither *ct nor *ct_len is
// touched.
int ssl_encapsulate(SSL_CONNECTION *sc, EVP_PKEY *peer, unsigned char **ct, size_t *ct_len, int install) {
    if (peer == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const SSL_CTX *ctx = sc->base.ctx;
    PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, peer, ctx->propq));
    size_t wlen = 0, slen = 0;
    if (pctx == nullptr || EVP_PKEY_init_encapsulate(pctx.get(), nullptr) <= 0 ||
        EVP_PKEY_encapsulate(pctx.get(), nullptr, &wlen, nullptr, &slen) <= 0 || wlen == 0 || slen == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    SecretBlock secret;
    kvrl::OwnedBlock<unsigned char> wrapped(static_cast<unsigned char *>(KVRL_MALLOC(wlen)));
    // Both allocations are tested together; if just one succeeded, its owner frees it on return.
    if (!secret.alloc(slen) || wrapped == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    if (EVP_PKEY_encapsulate(pctx.get(), wrapped.get(), &wlen, secret.p, &slen) <= 0) {
        return KEX_FATAL(sc, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
    }
    // The secret is handed on before the ciphertext is published, so a failure here still frees
    // the ciphertext and the caller gets nothing half done.
    if (hand_on(sc, secret, install) == 0) {
        return 0;
    }
    *ct = wrapped.release();
    *ct_len = wlen;
    return 1;
}

int ssl_install_shared_secret(SSL_CONNECTION *sc, unsigned char *secret, size_t len) {
    if (!kvrl::ssl::is_tls13(sc)) {
        // The final 0 leaves the buffer to its owner: it is wiped there but not freed, as
        // ssl_derive and the KEM calls still hold it in a SecretBlock.
        return ssl_generate_master_secret(sc, secret, len, 0);
    }
    // The handshake secret is derived from the early secret, so that must exist first. On a
    // resumed connection it comes from the PSK, and making it again here without one would put
    // both sides on different keys.
    if (!sc->session_reused) {
        const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(sc);
        if (tls13_generate_secret(sc, md, nullptr, nullptr, 0, kvrl::ssl::tls13_secret(sc, kvrl::ssl::ts_early)) == 0) {
            return 0;
        }
    }
    return tls13_derive_handshake_secret(sc, secret, len);
}

// Uses up pms on every path, failures included: the bytes are wiped, and also freed if free_pms is
// set. pms may be null, as for plain PSK. Returns 1 or 0.
int ssl_generate_master_secret(SSL_CONNECTION *sc, unsigned char *pms, size_t pms_len, int free_pms) {
    SSL_TLS_STATE &ts = sc->tls_state;
    SSL_SESSION *ss = sc->session;
    const SSL_CIPHER_SUITE *suite = kvrl::ssl::negotiated_suite(sc);
    const SSL_ENC_METHOD *enc = sc->base.method->enc;
    int rv = 0;
    if (ss == nullptr || enc->derive_master_secret == nullptr) {
        rv = KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    } else if (suite != nullptr && (suite->kx_bits & kvrl::ciph::kKxPSKFamily) != 0) {
        // RFC 4279 section 2: other_secret and the PSK, each behind a
        // 16-bit length; plain PSK uses as many zeros as the PSK is long.
        const bool plain = suite->kx_bits == kvrl::ciph::kKxPSK;
        // With a 16-byte PSK, plain PSK gives 4 + 16 + 16 = 36 bytes: length 16, 16 zeros, length
        // 16, the PSK. With a 32-byte shared secret in front the block is 4 + 32 + 16 = 52 bytes.
        const size_t other_len = plain ? ts.psk_secret_len : pms_len;
        // Anything larger would be cut by the 16-bit casts below, and the length written would not
        // match the bytes after it.
        if (other_len > 0xFFFF || ts.psk_secret_len > 0xFFFF) {
            rv = KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        } else {
            SecretBlock buf;
            if (!buf.alloc(4 + other_len + ts.psk_secret_len)) {
                rv = KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
            } else {
                unsigned char *p = buf.p;
                kvrl::store_be16(p, uint16_t(other_len));
                p += 2;
                if (plain) {
                    std::memset(p, 0, other_len);
                } else if (other_len != 0) {
                    std::memcpy(p, pms, other_len);
                }
                p += other_len;
                kvrl::store_be16(p, uint16_t(ts.psk_secret_len));
                p += 2;
                if (ts.psk_secret_len != 0) {
                    std::memcpy(p, ts.psk_secret, ts.psk_secret_len);
                }
                // The PSK has been copied into the block and is not needed again, so it is wiped
                // before the derivation and is gone even if that fails.
                if (ts.psk_secret != nullptr) {
                    KVRL_CLEAR_FREE(ts.psk_secret, ts.psk_secret_len);
                }
                ts.psk_secret = nullptr;
                ts.psk_secret_len = 0;
                size_t mlen = 0;
                rv = enc->derive_master_secret(sc, ss->master_key, buf.p, buf.len, &mlen);
                ss->master_key_length = uint32_t(mlen);
            }
        }
    } else {
        size_t mlen = 0;
        rv = enc->derive_master_secret(sc, ss->master_key, pms, pms_len, &mlen);
        ss->master_key_length = uint32_t(mlen);
    }
    if (pms != nullptr) {
        KOVREL_mem_wipe(pms, pms_len);
        if (free_pms) {
            KVRL_FREE(pms);
        }
    }
    if (pms != nullptr && pms == ts.premaster_secret && (free_pms || !sc->server)) {
        // The buffer was the connection's; it is freed now, or belongs to
        // the caller from here on.
        ts.premaster_secret = nullptr;
        ts.premaster_secret_len = 0;
    }
    return rv != 0 ? 1 : 0;
}

// Returns a positive value on success. len must be more than 8 even when no downgrade is marked.
int ssl_make_hello_random(SSL_CONNECTION *sc, int server, unsigned char *out, size_t len, int downgrade) {
    if (len < 4) {
        return 0;
    }
    const uint32_t bit = server ? kModeServerTime : kModeClientTime;
    int rv;
    if ((sc->mode & bit) != 0) {
        // In a 32-byte random, bytes 0 to 3 then hold the seconds, big-endian and cut to 32 bits,
        // and bytes 4 to 31 are random.
        const uint64_t seconds = kvrl_time_now() / kvrl::ssl::ns_per_second;
        kvrl::store_be32(out, uint32_t(seconds));
        rv = RAND_bytes_ex(sc->base.ctx->libctx, out + 4, len - 4, 0);
    } else {
        rv = RAND_bytes_ex(sc->base.ctx->libctx, out, len, 0);
    }
    if (rv <= 0) {
        return rv;
    }
    if (len <= 8) {
        return 0;
    }
    // RFC 8446 section 4.1.3: "DOWNGRD" and 01 (TLS 1.2) or 00 (below).
    static constexpr unsigned char kSentinel[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
    // This has to follow the random fill, which would overwrite it. With len 32 the first seven
    // bytes land at 24 to 30 and the chosen one at 31. Any other downgrade value leaves the random
    // bytes alone.
    if (downgrade == 1 || downgrade == 2) {
        std::memcpy(out + len - 8, kSentinel, 7);
        out[len - 1] = downgrade == 1 ? 0x01 : 0x00;
    }
    return rv;
}
