// TLS 1.0-1.2 (and DTLS 1.0/1.2) key derivation: the PRF (RFC 5246
// section 5, RFC 2246 section 5 through the "TLS1-PRF" KDF), the master
// secret with and without the session hash (RFC 7627), the key block, one
// direction's keys for the record layer, the Finished verify data and the
// keying-material exporter (RFC 5705).
#include "ssl_kex.h"

#include "d1_lib.h"
#include "ssl_alerts.h"
#include "ssl_ciph.h"
#include "ssl_ciph_impl.h"
#include "ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "statem/statem_local.h"

#include <cstring>

namespace {

constexpr char kKeyExpansion[] = "key expansion";
constexpr char kMasterSecret[] = "master secret";
constexpr char kExtendedMasterSecret[] = "extended master secret";
// Fixed size of a TLS master secret (RFC 5246 section 8.1); output buffers for it must hold this
// many bytes.
constexpr size_t kMasterLen = 48;

// Bits of mac_flags, one pair per direction, so that changing the read keys leaves the write
// side's settings alone and the reverse.
constexpr uint32_t kMacStreamRead = 0x1, kMacStreamWrite = 0x2, kMacTreeRead = 0x4, kMacTreeWrite = 0x8;
constexpr uint32_t kEncCCM8 = kvrl::ciph::kEncAES128CCM8 | kvrl::ciph::kEncAES256CCM8;
constexpr uint32_t kKxGOST18 = kvrl::ciph::kKxGOST18;

// Reports a PRF failure in one of two ways. A fatal one goes through KEX_FATAL as an internal
// error of the handshake; the other puts the reason on the error queue, so a failed export need
// not end the connection.
int fail(SSL_CONNECTION *sc, int fatal, int reason) {
    if (fatal) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, reason);
    }
    KVRL_RAISE(ERR_LIB_SSL, reason);
    return 0;
}

// The fixed part of the nonce for GCM and CCM (RFC 5288, RFC 6655), the
// cipher's IV otherwise; negative when the cipher cannot tell.
int record_iv_length(const EVP_CIPHER *c) {
    const int mode = EVP_CIPHER_get_mode(c);
    if (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE) {
        // Only the 4-byte salt comes from the key block, since the other 8 bytes of the 12-byte
        // nonce travel with each record. ChaCha20-Poly1305 is in neither mode and takes its whole
        // IV from the block.
        return 4;
    }
    return EVP_CIPHER_get_iv_length(c);
}

// Points into the session rather than copying, so the session must be non-null and must outlive
// the use of the pointer.
unsigned char *session_master(SSL_CONNECTION *sc) { return sc->session->master_key; }
size_t session_master_len(const SSL_CONNECTION *sc) { return sc->session->master_key_length; }

}  // namespace

// The seeds are handed to the KDF in argument order and callers put the label first, as RFC 5246
// defines the input as label followed by seed. Reordering them changes the output and breaks
// interoperability. A null seed counts as empty whatever its length says.
int tls1_PRF(SSL_CONNECTION *sc, const void *seed1, size_t seed1_len, const void *seed2, size_t seed2_len,
             const void *seed3, size_t seed3_len, const void *seed4, size_t seed4_len, const void *seed5,
             size_t seed5_len, const unsigned char *secret, size_t secret_len, unsigned char *out, size_t out_len,
             int fatal) {
    const EVP_MD *md = kvrl::ssl::ssl_get_prf_digest(sc);
    if (md == nullptr) {
        return fail(sc, fatal, ERR_R_INTERNAL_ERROR);
    }
    const SSL_CTX *ctx = sc->base.ctx;
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(ctx->prf_kdf != nullptr ? EVP_KDF_CTX_new(ctx->prf_kdf) : nullptr);
    if (kctx == nullptr) {
        return fail(sc, fatal, ERR_R_INTERNAL_ERROR);
    }
    // Gives an absent seed a valid address to go with its zero length, so that the parameter never
    // carries a null pointer.
    static const unsigned char kEmpty[1] = {0};
    auto seed = [](const void *p) {
        return const_cast<unsigned char *>(p != nullptr ? static_cast<const unsigned char *>(p) : kEmpty);
    };
    // Exactly enough for the fullest case: digest, secret, five seeds, properties and the end
    // marker make 9. A further parameter needs a larger array.
    KVRL_PARAM params[9];
    size_t n = 0;
    params[n++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
    params[n++] = KVRL_PARAM_make_octet_string("secret", const_cast<unsigned char *>(secret), secret_len);
    params[n++] = KVRL_PARAM_make_octet_string("seed", seed(seed1), seed1 != nullptr ? seed1_len : 0);
    params[n++] = KVRL_PARAM_make_octet_string("seed", seed(seed2), seed2 != nullptr ? seed2_len : 0);
    params[n++] = KVRL_PARAM_make_octet_string("seed", seed(seed3), seed3 != nullptr ? seed3_len : 0);
    params[n++] = KVRL_PARAM_make_octet_string("seed", seed(seed4), seed4 != nullptr ? seed4_len : 0);
    params[n++] = KVRL_PARAM_make_octet_string("seed", seed(seed5), seed5 != nullptr ? seed5_len : 0);
    if (ctx->propq != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string("properties", ctx->propq, 0);
    }
    params[n] = KVRL_PARAM_make_end();
    if (EVP_KDF_derive(kctx.get(), out, out_len, params) <= 0) {
        // Wipes whatever the KDF may have written before it failed, so that a caller cannot go on
        // with partial key material.
        KOVREL_mem_wipe(out, out_len);
        return fail(sc, fatal, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// Picks the cipher and digest of the session and derives the key block for both directions. It
// needs the master secret and both randoms in place, and must run before tls1_change_cipher_state,
// which cuts its keys out of this block.
int tls1_setup_key_block(SSL_CONNECTION *sc) {
    SSL_KEX_STATE &k = sc->kex;
    SSL_TLS_STATE &ts = sc->tls_state;
    // A nonzero length marks a block that already exists, so a second call within the handshake
    // changes nothing. It has to be reset to 0 before new keys can be derived.
    if (ts.pending_key_block_len != 0) {
        return 1;
    }
    const EVP_CIPHER *cipher = nullptr;
    const EVP_MD *md = nullptr;
    int mac_type = 0;
    size_t mac_size = 0;
    if (ssl_session_cipher_impls(sc->base.ctx, sc->session, nullptr, &cipher, &md, &mac_type, &mac_size, nullptr,
                                 k.use_etm) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CIPHER_TYPE);
        return kvrl::ssl::kex_enter_error(sc, AD_INTERNAL_ERROR);
    }
    // Releases the algorithms held from before, and has to come before the assignments below
    // overwrite the pointers to them.
    kvrl::ssl::release_record_algorithms(ts.new_cipher_impl, ts.new_digest_impl);
    ts.new_cipher_impl = cipher;
    ts.new_digest_impl = md;
    ts.new_mac_key_type = mac_type;
    ts.new_mac_secret_length = mac_size;
    const int iv_len = record_iv_length(cipher);
    const int key_len = EVP_CIPHER_get_key_length(cipher);
    // Both lengths are signed because the cipher may report an error; a negative one converted to
    // size_t would give a huge block size.
    if (iv_len < 0 || key_len < 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // Each side gets a MAC secret, a key and an IV. A 16-byte key, 20-byte MAC and 16-byte IV make
    // 2 * 52 = 104 bytes; AES-128-GCM with no MAC secret makes 2 * (16 + 0 + 4) = 40.
    const size_t total = 2 * (size_t(key_len) + mac_size + size_t(iv_len));
    if (ts.pending_key_block != nullptr) {
        KVRL_CLEAR_FREE(ts.pending_key_block, ts.pending_key_block_len);
        ts.pending_key_block = nullptr;
    }
    ts.pending_key_block_len = 0;
    auto *block = static_cast<unsigned char *>(KVRL_MALLOC(total));
    if (block == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    ts.pending_key_block = block;
    ts.pending_key_block_len = total;
    // Here the server random precedes the client random (RFC 5246 section 6.3), the reverse of the
    // master secret's order. Swapping them gives keys the peer does not have.
    return tls1_PRF(sc, kKeyExpansion, sizeof kKeyExpansion - 1, sc->tls_state.server_random, 32,
                    sc->tls_state.client_random, 32, nullptr, 0, nullptr, 0, session_master(sc), session_master_len(sc),
                    block, total, 1);
}

// Writes 48 bytes to out, which the caller provides, and sets out_len on success alone. The
// premaster secret is neither wiped nor freed here and stays the caller's. The session flag for
// the extended form has to be settled before this call, as it selects both label and seed.
int tls1_derive_master_secret(SSL_CONNECTION *sc, unsigned char *out, const unsigned char *pms, size_t pms_len,
                              size_t *out_len) {
    if (sc->session != nullptr && (sc->session->flags & kvrl::ssl::session_flag_extms) != 0) {
        // RFC 7627 section 4: the session hash replaces both randoms.
        kvrl::Wiped<unsigned char[64]> hash;
        size_t hash_len = 0;
        // The hash covers the handshake messages up to this point, so both peers must derive at
        // the same place in the handshake or their secrets differ.
        if (ssl3_digest_cached_records(sc, 1) == 0 || ssl_handshake_hash(sc, hash.v, sizeof hash.v, &hash_len) == 0) {
            return 0;
        }
        if (tls1_PRF(sc, kExtendedMasterSecret, sizeof kExtendedMasterSecret - 1, hash.v, hash_len, nullptr, 0, nullptr,
                     0, nullptr, 0, pms, pms_len, out, kMasterLen, 1) == 0) {
            return 0;
        }
    } else if (tls1_PRF(sc, kMasterSecret, sizeof kMasterSecret - 1, nullptr, 0, sc->tls_state.client_random, 32,
                        sc->tls_state.server_random, 32, nullptr, 0, pms, pms_len, out, kMasterLen, 1) == 0) {
        return 0;
    }
    *out_len = kMasterLen;
    return 1;
}

// Installs the keys of one direction. The argument joins a side, cs_client or cs_server, with
// cs_read or cs_write. The key block is read but not consumed, since the call for the other
// direction needs it too.
int tls1_change_cipher_state(SSL_CONNECTION *sc, int which) {
    SSL_KEX_STATE &k = sc->kex;
    SSL_TLS_STATE &ts = sc->tls_state;
    const EVP_CIPHER *cipher = ts.new_cipher_impl;
    if (cipher == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const int iv_len = record_iv_length(cipher);
    const int key_len_i = EVP_CIPHER_get_key_length(cipher);
    if (iv_len < 0 || key_len_i < 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const size_t mac_len = ts.new_mac_secret_length, key_len = size_t(key_len_i), ivl = size_t(iv_len);
    // Rejects a block that is absent or too short for the current lengths, before any pointer into
    // it is formed.
    if (ts.pending_key_block == nullptr || ts.pending_key_block_len < 2 * (mac_len + key_len + ivl)) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    using namespace kvrl::ssl;
    // Keys belong to the side that writes with them: the client half serves a writing client and a
    // reading server, and the server half the other two cases.
    const bool client_half = which == (cs_client | cs_write) || which == (cs_server | cs_read);
    const unsigned char *p = ts.pending_key_block;
    // The block holds both MAC secrets, then both keys, then both IVs, client first in each pair.
    // With a 20-byte MAC, 16-byte key and 16-byte IV, the server half starts at 20, 40 + 16 = 56
    // and 72 + 16 = 88, and ends at 104.
    const unsigned char *mac_key = p + (client_half ? 0 : mac_len);
    p += 2 * mac_len;
    const unsigned char *key = p + (client_half ? 0 : key_len);
    p += 2 * key_len;
    const unsigned char *iv = p + (client_half ? 0 : ivl);

    const SSL_CIPHER_SUITE *suite = negotiated_suite(sc);
    const int mode = EVP_CIPHER_get_mode(cipher);
    // Without an AEAD cipher the record's tag is the MAC itself. The AEAD cases replace this with
    // their own tag size, and CCM needs the suite because the mode does not tell 8-byte tags from
    // 16-byte ones.
    size_t tag_len = mac_len;
    if (mode == EVP_CIPH_GCM_MODE) {
        tag_len = 16;
    } else if (mode == EVP_CIPH_CCM_MODE) {
        tag_len = suite != nullptr && (suite->enc_bits & kEncCCM8) != 0 ? 8 : 16;
    } else if (EVP_CIPHER_is_a(cipher, "CHACHA20-POLY1305")) {
        tag_len = 16;
    }
    const uint32_t dflags = suite != nullptr ? suite->digest_and_flags : 0;
    const bool stream = (dflags & kvrl::ciph::kSuiteStreamMac) != 0, tree = (dflags & kvrl::ciph::kSuiteTlsTree) != 0;
    // Clears as well as sets, so that a bit left from the previous keys does not carry over into a
    // suite without that feature.
    auto setbit = [](uint32_t &w, uint32_t bit, bool on) { w = on ? (w | bit) : (w & ~bit); };
    const bool read = (which & cs_read) != 0;
    // The direction not being changed may still be running on its old keys, so its flags must stay
    // as they are.
    if (read) {
        setbit(sc->tls_state.state_flags, S3FLAG_ETM_READ, k.use_etm != 0);
        setbit(sc->mac_flags, kMacStreamRead, stream);
        setbit(sc->mac_flags, kMacTreeRead, tree);
    } else {
        setbit(sc->tls_state.state_flags, S3FLAG_ETM_WRITE, k.use_etm != 0);
        setbit(sc->mac_flags, kMacStreamWrite, stream);
        setbit(sc->mac_flags, kMacTreeWrite, tree);
    }
    // DTLS: the new keys belong to the direction's next epoch.
    if (is_dtls(sc) && dtls1_advance_epoch(sc, which) == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // Comes after the flags and the epoch step, so the new layer starts with both in place. Key,
    // IV and MAC secret are passed as pointers into the pending key block.
    return ssl_set_new_record_layer(sc, sc->version, read ? 0 : 1, 3, nullptr, 0, key, nullptr, key_len, iv, ivl,
                                    mac_key, mac_len, nullptr, cipher, tag_len, ts.new_mac_key_type, ts.new_digest_impl,
                                    nullptr, nullptr) != 0
               ? 1
               : 0;
}

// Returns the length of the verify data, or 0 on failure. It is 12 bytes, or 32 for the GOST 2018
// key exchange, so out must have room for 32. The label tells the two sides' values apart and
// comes from the caller.
size_t tls1_compute_finished_mac(SSL_CONNECTION *sc, const char *label, size_t label_len, unsigned char *out) {
    const SSL_CIPHER_SUITE *suite = kvrl::ssl::negotiated_suite(sc);
    const size_t len = suite != nullptr && (suite->kx_bits & kKxGOST18) != 0 ? 32 : 12;
    kvrl::Wiped<unsigned char[64]> hash;
    size_t hash_len = 0;
    if (ssl3_digest_cached_records(sc, 0) == 0 || ssl_handshake_hash(sc, hash.v, sizeof hash.v, &hash_len) == 0) {
        return 0;
    }
    if (tls1_PRF(sc, label, label_len, hash.v, hash_len, nullptr, 0, nullptr, 0, nullptr, 0, session_master(sc),
                 session_master_len(sc), out, len, 1) == 0) {
        return 0;
    }
    return len;
}

// Builds label, client random, server random and, if asked for, a two-byte context length with the
// context, then runs the PRF over it with the master secret. An empty context differs from none:
// it still adds two zero bytes and so changes the output.
int tls1_export_keying_material(SSL_CONNECTION *sc, unsigned char *out, size_t out_len, const char *label,
                                size_t label_len, const unsigned char *context, size_t context_len, int use_context) {
    // The context length is encoded in two bytes, so anything above 65535 could not be
    // represented.
    if (context_len > 0xFFFF) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const size_t extra = use_context ? 2 + context_len : 0;
    // Checks by subtraction, because the sum itself could wrap and lead to a buffer too small for
    // the copies below.
    if (label_len > SIZE_MAX - 64 - extra) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // A 10-byte label with a 5-byte context needs 10 + 64 + 2 + 5 = 81 bytes.
    const size_t len = label_len + 64 + extra;
    auto *value = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (value == nullptr) {
        return 0;
    }
    unsigned char *p = value;
    if (label_len != 0) {
        std::memcpy(p, label, label_len);
    }
    p += label_len;
    std::memcpy(p, sc->tls_state.client_random, 32);
    p += 32;
    std::memcpy(p, sc->tls_state.server_random, 32);
    p += 32;
    if (use_context) {
        kvrl::store_be16(p, uint16_t(context_len));
        p += 2;
        if (context_len != 0) {
            std::memcpy(p, context, context_len);
        }
    }
    // RFC 5705 section 4: labels that would collide with the handshake's
    // own PRF uses are refused, also as a prefix of a longer label.
    static const char *const kReserved[] = {"client finished", "server finished", kMasterSecret, kExtendedMasterSecret,
                                            kKeyExpansion};
    int rv = 1;
    for (const char *r : kReserved) {
        const size_t rl = std::strlen(r);
        // Compares against the assembled buffer, not the bare label, so a short label is also
        // refused if the random bytes after it happen to complete a reserved string. The buffer
        // holds at least the 64 random bytes, longer than any entry in the list.
        if (len >= rl && std::memcmp(value, r, rl) == 0) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL);
            rv = 0;
            break;
        }
    }
    if (rv == 1) {
        // The whole buffer goes in as the first seed, label included. The final 0 makes a failure
        // non-fatal, as an export is not part of the handshake.
        rv = tls1_PRF(sc, value, len, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, session_master(sc),
                      session_master_len(sc), out, out_len, 0);
    }
    // Reached on refusal and on success alike, which is why the loop breaks instead of returning.
    KVRL_CLEAR_FREE(value, len);
    return rv;
}

// Returns the code to put on the wire, or -1 if there is none. For example 40 stays 40, 109
// becomes handshake_failure, and a number outside the list such as 1 gives -1.
int tls1_map_alert_code(int code) {
    // The registered TLS alerts (RFC 8446 section 6 and earlier) stand for
    // themselves.
    static constexpr uint8_t kWire[] = {0,  10, 20, 21, 22, 30, 40, 42,  43,  44,  45,  46,  47,  48,  49,  50,
                                        51, 60, 70, 71, 80, 86, 90, 100, 110, 111, 112, 113, 114, 115, 120, 121};
    for (const uint8_t w : kWire) {
        if (code == w) {
            return code;
        }
    }
    // missing_extension and certificate_required have no TLS 1.2 form.
    if (code == 109 || code == 116) {
        return AD_HANDSHAKE_FAILURE;
    }
    return -1;
}
