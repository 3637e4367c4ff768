// The TLS 1.3 key schedule: HKDF-Expand-Label (shared with QUIC packet
// protection), the secrets of RFC 8446 section 7.1, traffic keys and IVs,
// Finished keys and MACs, key updates and the exporters.  Every HKDF step
// goes through the "TLS13-KDF" of the connection's library context and
// property query, fetched per step; this file only assembles its
// parameters.
#include "tls13_enc.h"

#include "d1_lib.h"
#include "ssl_alerts.h"
#include "ssl_ciph.h"
#include "record/recordmethod.h"
#include "ssl_kex.h"
#include "ssl_ciph_impl.h"
#include "ssl_session.h"
#include "statem/statem_local.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// The trailing space belongs to the label, so "key" goes into the KDF as "tls13 key", 9 bytes. The
// array has no terminating NUL, which makes sizeof exactly the 6 bytes that kMaxLabel allows for.
constexpr unsigned char kTls13Prefix[] = {'t', 'l', 's', '1', '3', ' '};
// RFC 8446's HkdfLabel carries the label, prefix included, behind a one-byte
// length: 255 - 6 bytes of label at most.
constexpr size_t kMaxLabel = 249;
// Stands in for a null label so that the parameter still has a valid address; the length given
// with it is 0.
constexpr unsigned char kNothing[1] = {0};

using KdfCtx = kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;

// A context of the "TLS13-KDF" of libctx under propq, or none; a KDF that
// cannot be fetched leaves no error of the fetch's behind (the callers
// decide what to report).
KdfCtx tls13_kdf(KVRL_LIB_CTX *libctx, const char *propq) {
    // The fetched EVP_KDF is released when this function returns, so the context handed back has
    // to live on a reference of its own.
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(
        kvrl::err::quietly([&] { return EVP_KDF_fetch(libctx, "TLS13-KDF", propq); }));
    return KdfCtx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
}

// HKDF-Expand-Label of secret (the digest's size) under prefix and label
// over the context data (null: none) into outlen bytes of out.
int hkdf_expand(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const unsigned char *secret,
                const unsigned char *prefix, size_t prefixlen, const unsigned char *label, size_t labellen,
                const unsigned char *data, size_t datalen, unsigned char *out, size_t outlen, int raise_errors) {
    // A KDF that cannot be fetched is the one failure here that raises nothing even with
    // raise_errors set.
    const KdfCtx kctx = tls13_kdf(libctx, propq);
    if (kctx == nullptr) {
        return 0;
    }
    // A label of 249 bytes still fits, since 6 + 249 = 255, while 250 would overflow the length
    // byte. The error speaks of exporters because their labels come from the application; the key
    // schedule's own labels here are short literals.
    if (labellen > kMaxLabel) {
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL);
        }
        return 0;
    }
    // The length of secret is not a parameter: it is taken to be the digest's size, so the caller
    // must supply at least that many bytes. A null md yields size 0 and is refused together with
    // null buffers.
    const int mdsize = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (mdsize <= 0 || secret == nullptr || out == nullptr) {
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    int mode = 2;  // expand only
    // Exactly full in the longest case: mode, digest, key, prefix, label, data and properties make
    // seven, and the end marker is the eighth. One more parameter needs a larger array.
    KVRL_PARAM params[8];
    size_t n = 0;
    params[n++] = KVRL_PARAM_make_int("mode", &mode);
    params[n++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
    params[n++] = KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(secret), static_cast<size_t>(mdsize));
    params[n++] = KVRL_PARAM_make_octet_string("prefix", const_cast<unsigned char *>(prefix), prefixlen);
    params[n++] = KVRL_PARAM_make_octet_string(
        "label", const_cast<unsigned char *>(label != nullptr ? label : kNothing), label != nullptr ? labellen : 0);
    if (data != nullptr) {
        params[n++] = KVRL_PARAM_make_octet_string("data", const_cast<unsigned char *>(data), datalen);
    }
    // Lets the KDF look up its digest under the same property query that selected the KDF itself.
    if (propq != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
    }
    params[n] = KVRL_PARAM_make_end();
    // A failed derivation may have written part of the output, so the whole of out is wiped before
    // returning and no caller can pick up half a key.
    if (EVP_KDF_derive(kctx.get(), out, outlen, params) <= 0) {
        KOVREL_mem_wipe(out, outlen);
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}

}  // namespace

// The entry point for callers without a connection: the prefix is always "tls13 ", and failure is
// only returned, and raised if asked for, with no alert sent. Code that holds a connection uses
// tls13_hkdf_expand, which picks the prefix by protocol.
int tls13_hkdf_expand_label(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const unsigned char *secret,
                            const unsigned char *label, size_t labellen, const unsigned char *data, size_t datalen,
                            unsigned char *out, size_t outlen, int raise_errors) {
    return hkdf_expand(libctx, propq, md, secret, kTls13Prefix, sizeof kTls13Prefix, label, labellen, data, datalen,
                       out, outlen, raise_errors);
}

// ---- The key schedule of a connection (RFC 8446 section 7) ----

namespace {

using kvrl::ssl::Tls13Secret;

// Unlike the TLS prefix it has no trailing space, so "key" becomes "dtls13key". Both prefixes are
// 6 bytes long, which keeps the kMaxLabel limit right for either protocol.
constexpr unsigned char kDtls13Prefix[] = {'d', 't', 'l', 's', '1', '3'};
// Sizes the buffers for secrets, transcript hashes and record keys alike; SHA-512's 64 bytes just
// fit. derive_secret_key_and_iv also uses it as the upper bound for a record key.
constexpr size_t kMaxHash = 64;
// Either bit in a suite's enc_bits selects the 8-byte tag: 0x20000 & 0x30000 is nonzero, so taglen
// becomes 8 instead of 16.
constexpr uint32_t kEncCCM8 = 0x10000 | 0x20000;

// Points at one of the two static arrays and owns nothing, so it can be passed by value freely.
struct Prefix {
    const unsigned char *p;
    size_t len;
};
Prefix prefix_of(const SSL_CONNECTION *sc) {
    return kvrl::ssl::is_dtls(sc) ? Prefix{kDtls13Prefix, sizeof kDtls13Prefix}
                                  : Prefix{kTls13Prefix, sizeof kTls13Prefix};
}

// Carries no length. Most calls write the count beside the literal, 8 for "finished" or 11 for "c
// e traffic", so a changed literal needs its count changed too, or the KDF gets a different label
// from the peer's.
const unsigned char *lbl(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

// Folds a null digest and an error from the size query into 0, so callers have a single value to
// test before they use the size as a length.
size_t md_size(const EVP_MD *md) {
    const int n = md != nullptr ? EVP_MD_get_size(md) : 0;
    return n > 0 ? size_t(n) : 0;
}

}  // namespace

// fatal decides who reports a failure. When set, hkdf_expand stays silent and KEX_FATAL reports
// once and fails the connection, as the handshake needs. When zero, the error is only raised, so a
// failed export leaves the connection usable.
int tls13_hkdf_expand(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret, const unsigned char *label,
                      size_t label_len, const unsigned char *data, size_t data_len, unsigned char *out, size_t out_len,
                      int fatal) {
    const Prefix pre = prefix_of(sc);
    if (hkdf_expand(sc->base.ctx->libctx, sc->base.ctx->propq, md, secret, pre.p, pre.len, label, label_len, data,
                    data_len, out, out_len, fatal ? 0 : 1) == 0) {
        if (fatal) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}

// The base is a traffic secret, not one of the schedule's main secrets: a handshake traffic secret
// for the two handshake Finished messages, the client application traffic secret for
// post-handshake authentication. There is no context, and out_len is the digest's size.
int tls13_derive_finished_key(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret, unsigned char *out,
                              size_t out_len) {
    return tls13_hkdf_expand(sc, md, secret, lbl("finished"), 8, nullptr, 0, out, out_len, 1);
}

// One step down the chain early, handshake, master. In extract mode the KDF first expands prev
// under "derived" over the hash of nothing, then extracts input with that result as the salt,
// which is why an extract call also needs a prefix and a label. Exactly one digest size is written
// to out.
int tls13_generate_secret(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *prev, const unsigned char *input,
                          size_t input_len, unsigned char *out) {
    const KdfCtx kctx = tls13_kdf(sc->base.ctx->libctx, sc->base.ctx->propq);
    if (kctx == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const size_t n = md_size(md);
    if (n == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const Prefix pre = prefix_of(sc);
    int mode = 1;  // extract only
    KVRL_PARAM params[8];
    size_t i = 0;
    params[i++] = KVRL_PARAM_make_int("mode", &mode);
    params[i++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
    // A missing input or prev is left out of the list instead of being passed as empty; the KDF
    // then uses a digest's length of zeros, as RFC 8446 prescribes. The master secret has no
    // input, and the first secret of the chain has no prev.
    if (input != nullptr) {
        params[i++] = KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(input), input_len);
    }
    if (prev != nullptr) {
        // prev comes without a length and is read as n bytes, so it must have been made with a
        // digest of the same size.
        params[i++] = KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(prev), n);
    }
    params[i++] = KVRL_PARAM_make_octet_string("prefix", const_cast<unsigned char *>(pre.p), pre.len);
    params[i++] = KVRL_PARAM_make_octet_string("label", const_cast<unsigned char *>(lbl("derived")), 7);
    params[i] = KVRL_PARAM_make_end();
    if (EVP_KDF_derive(kctx.get(), out, n, params) <= 0) {
        KOVREL_mem_wipe(out, n);
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// Expects the early secret in its slot already, even without a PSK, because it is the salt here.
// secret is the output of the key exchange, and the result goes to the slot that the handshake
// traffic secrets are derived from.
int tls13_derive_handshake_secret(SSL_CONNECTION *sc, const unsigned char *secret, size_t len) {
    using namespace kvrl::ssl;
    return tls13_generate_secret(sc, ssl_get_handshake_digest(sc), tls13_secret(sc, ts_early), secret, len,
                                 tls13_secret(sc, ts_handshake));
}

// The unnamed size is ignored, since prev is read as one digest size. *out_len is set before the
// derivation runs, so only the return value tells whether out holds a secret.
int tls13_generate_master_secret(SSL_CONNECTION *sc, unsigned char *out, const unsigned char *prev, size_t,
                                 size_t *out_len) {
    const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(sc);
    *out_len = md_size(md);
    return tls13_generate_secret(sc, md, prev, nullptr, 0, out);
}

namespace {

// The traffic secret under label from insecret over the transcript hash
// (none: no context), then its key, IV and, for DTLS, record-number key.
// *iv is the caller's 16-byte buffer; a longer IV gets one allocated here,
// which the caller frees after installation.
int derive_secret_key_and_iv(SSL_CONNECTION *sc, const EVP_MD *md, const EVP_CIPHER *ciph, int mac_type,
                             const EVP_MD *mac_md, const unsigned char *insecret, const unsigned char *hash,
                             const unsigned char *label, size_t labellen, unsigned char *secret, unsigned char *snkey,
                             unsigned char *key, size_t *keylen, unsigned char **iv, size_t *ivlen, size_t *taglen) {
    const size_t hashlen = md_size(md);
    if (hashlen == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    // A null hash gives an empty context, which is what a key update uses; all other callers pass
    // a transcript hash of the digest's size. The expansions at the end start from this new
    // secret, not from insecret.
    if (tls13_hkdf_expand(sc, md, insecret, label, labellen, hash, hash != nullptr ? hashlen : 0, secret, hashlen, 1) ==
        0) {
        return 0;
    }
    if (ciph == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (EVP_CIPHER_is_a(ciph, "NULL") && mac_md != nullptr && mac_type == EVP_PKEY_HMAC) {
        // RFC 9150 integrity-only suites: the HMAC key is the record key
        // and the tag and nonce are the digest's size.
        const size_t n = md_size(mac_md);
        if (n == 0) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        *taglen = *ivlen = n;
        // Early keys come before the suite is pending on a client: the MAC
        // key of such a suite is as long as its digest.
        *keylen = sc->tls_state.new_mac_secret_length != 0 ? sc->tls_state.new_mac_secret_length : n;
    } else {
        const int kl = EVP_CIPHER_get_key_length(ciph);
        if (kl < 0) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        }
        *keylen = size_t(kl);
        if (EVP_CIPHER_get_mode(ciph) == EVP_CIPH_CCM_MODE) {
            // The CCM cipher alone does not tell an 8-byte tag from a 16-byte one, so the suite
            // must. Early keys can be needed before new_suite is set, hence the fallback to the
            // session's suite and then to that of the PSK session.
            const SSL_CIPHER_SUITE *suite = sc->tls_state.new_suite;
            if (suite == nullptr && sc->session != nullptr) {
                suite = sc->session->cipher;
            }
            if (suite == nullptr && sc->psk_session != nullptr) {
                suite = sc->psk_session->cipher;
            }
            if (suite == nullptr) {
                return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
            }
            *ivlen = 12;
            *taglen = (suite->enc_bits & kEncCCM8) != 0 ? 8 : 16;
        } else {
            const int ivl = EVP_CIPHER_get_iv_length(ciph);
            if (ivl < 0) {
                return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
            }
            *ivlen = size_t(ivl);
            *taglen = 16;
        }
    }
    // key and snkey are both kMaxHash bytes in KeyBlock and both are filled with *keylen bytes, so
    // this one test protects the two writes.
    if (*keylen > kMaxHash) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // AEAD suites with a 12-byte IV stay in the caller's buffer. An integrity-only suite on
    // SHA-256 has an IV of 32 bytes and takes the allocation. *ivlen is already set, so KeyBlock's
    // destructor clears the right length even if a later step fails.
    if (*ivlen > 16) {
        *iv = static_cast<unsigned char *>(KVRL_MALLOC(*ivlen));
        if (*iv == nullptr) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_MALLOC_FAILURE);
        }
    }
    // The expansions stop at the first failure, which has already been reported because each
    // passes fatal as 1. The record-number key has the same length as the record key.
    return tls13_hkdf_expand(sc, md, secret, lbl("key"), 3, nullptr, 0, key, *keylen, 1) != 0 &&
                   tls13_hkdf_expand(sc, md, secret, lbl("iv"), 2, nullptr, 0, *iv, *ivlen, 1) != 0 &&
                   // DTLS: the record-number key, always under "dtls13".
                   (!kvrl::ssl::is_dtls(sc) ||
                    tls13_hkdf_expand(sc, md, secret, lbl("sn"), 2, nullptr, 0, snkey, *keylen, 1) != 0)
               ? 1
               : 0;
}

// The work buffers of one installation, wiped (and an allocated IV freed)
// however the scope ends.
struct KeyBlock {
    kvrl::Wiped<unsigned char[kMaxHash]> secret, key, snkey;
    kvrl::Wiped<unsigned char[16]> iv_small;
    // Points into the object itself until derive_secret_key_and_iv replaces it with an allocation.
    // A copy would point at the other object's buffer or free the same allocation twice, hence the
    // deleted copy operations.
    unsigned char *iv = iv_small.v;
    size_t keylen = 0, ivlen = 0, taglen = 0;
    KeyBlock() = default;
    KeyBlock(const KeyBlock &) = delete;
    KeyBlock &operator=(const KeyBlock &) = delete;
    ~KeyBlock() {
        // The address alone tells who owns the IV: anything other than the built-in buffer was
        // allocated during derivation.
        if (iv != iv_small.v) {
            KVRL_CLEAR_FREE(iv, ivlen);
        }
    }
};

// Hands finished key material to the record layer. direction is 1 for writing and 0 for reading;
// level is 1 for early data, 2 for the handshake and 3 for application data. For DTLS the epoch
// must already have moved, as the callers see to.
int install(SSL_CONNECTION *sc, int direction, int level, const EVP_MD *md, const SSL_CIPHER_SUITE *suite,
            const EVP_CIPHER *cipher, int mac_type, const EVP_MD *mac_md, const KeyBlock &d, int plain_alerts) {
    // DTLS 1.3 masks each record number with the cipher that goes with
    // the suite's (RFC 9147 section 4.2.3): looked up here, held only for
    // the installation, since the new instance keeps its own context.
    const EVP_CIPHER *sn_cipher = nullptr;
    if (kvrl::ssl::is_dtls(sc)) {
        if (suite == nullptr || ssl_header_protection_cipher(sc->base.ctx, suite, &sn_cipher) == 0) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
    }
    // The record-number key is passed only along with its cipher, so TLS gets null for both.
    const int ok = ssl_set_new_record_layer(sc, sc->version, direction, level, d.secret.v, md_size(md), d.key.v,
                                            sn_cipher != nullptr ? d.snkey.v : nullptr, d.keylen, d.iv, d.ivlen,
                                            nullptr, 0, sn_cipher, cipher, d.taglen, mac_type, mac_md, nullptr, md);
    // Released before the result is looked at, so that success and failure both give the cipher
    // back.
    ssl_release_fetched_cipher(sn_cipher);
    if (ok == 0) {
        return 0;
    }
    // Whether alerts may leave unprotected goes to the write instance the
    // installation made current: only a client's early-data keys allow it.
    SSL_RLAYER &rl = sc->record_front;
    if (direction == 1 && rl.write_method->set_plain_alerts != nullptr) {
        rl.write_method->set_plain_alerts(rl.write_layer, plain_alerts);
    }
    return 1;
}

// DTLS: the direction's epoch moves on before its new keys go in, unless
// the caller keeps it; handshake records use epoch 2 even when no early
// data took epoch 1 (RFC 9147 section 6.1).
int advance_dtls_epoch(SSL_CONNECTION *sc, int which, int level) {
    using namespace kvrl::ssl;
    // TLS has no epochs, so this succeeds without doing anything and callers need not test the
    // protocol first.
    if (!is_dtls(sc)) {
        return 1;
    }
    if ((which & cs_keep_epoch) == 0 && dtls1_advance_epoch(sc, which) == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // Without early data the step above takes the epoch from 0 to 1, and this one moves it on to
    // 2. If early data already used 1, the step above reaches 2 and this is skipped.
    if (level == 2 && dtls1_current_epoch(sc, which) == 1 && dtls1_advance_epoch(sc, which) == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// The hash of the buffered handshake messages (the early-data keys come
// before the transcript digest is chosen).
int hash_buffered(SSL_CONNECTION *sc, const EVP_MD *md, unsigned char *out) {
    char *buffered = nullptr;
    // Yields the length and a pointer into the BIO's own memory; nothing is copied, so the data
    // must not be freed and is good only while the buffer stays unchanged.
    long len = sc->transcript_buffer != nullptr ? BIO_ctrl(sc->transcript_buffer, BIO_C_INFO, 0, &buffered) : 0;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(buffered);
    bool dtls_headers = kvrl::ssl::is_dtls(sc);
    // Under an ECH offer the early data belongs to the inner hello, which
    // carries the ticket: a server that opens the offer reads that hello,
    // not the outer one we buffered (RFC 9849, section 6.1).
    size_t inner_len = 0;
    if (const unsigned char *inner = kvrl::ech::client_early_hello(sc, &inner_len); inner != nullptr) {
        data = inner;
        len = static_cast<long>(inner_len);
        // The inner hello is hashed as plain handshake bytes, so the DTLS header conversion must
        // not run on it even on a DTLS connection.
        dtls_headers = false;
    }
    // Covers a missing buffer as well as an empty one. Going on would derive keys from the hash of
    // nothing, which no peer would share.
    if (len <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, SSL_R_BAD_HANDSHAKE_LENGTH);
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> d(EVP_MD_CTX_new());
    if (d == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    unsigned int n = 0;
    // The buffered DTLS messages carry their 12-byte headers; the
    // transcript takes each with its type and length only.
    if (EVP_DigestInit_ex(d.get(), md, nullptr) <= 0 ||
        (dtls_headers ? dtls13_transcript_update(d.get(), data, static_cast<size_t>(len))
                      : EVP_DigestUpdate(d.get(), data, static_cast<size_t>(len))) <= 0 ||
        EVP_DigestFinal_ex(d.get(), out, &n) <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// The transcript digest has to be started before it can be read. out must have room for kMaxHash
// bytes, and *len receives the length of the hash.
int current_hash(SSL_CONNECTION *sc, unsigned char *out, size_t *len) {
    return kvrl::ssl::transcript_start(sc, true) != 0 && kvrl::ssl::transcript_hash(sc, out, kMaxHash, len) != 0 ? 1
                                                                                                                 : 0;
}

// Derives the early exporter secret and the client's early traffic keys, both from the early
// secret over the buffered hello. The same secret serves both ends: the client installs it for
// writing, the server for reading. The suite comes from the session being resumed, since none may
// have been negotiated yet.
int change_early(SSL_CONNECTION *sc, int which) {
    using namespace kvrl::ssl;
    SSL_SESSION *sess = sc->session;
    // While a client is still connecting with early data, the keys must follow the session that
    // the data is sent under, which can differ from sc->session. Unequal early-data limits mean
    // the two do not belong together, and the handshake ends.
    if (!sc->server && sc->early_data_state == EARLY_PROGRESS_CONNECTING && sc->early_data_session != nullptr) {
        if (sc->early_data_session->max_early_data != sc->session->max_early_data) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        sess = sc->early_data_session;
    }
    const SSL_CIPHER_SUITE *suite = sess != nullptr ? sess->cipher : nullptr;
    if (suite == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, SSL_R_BAD_PSK);
    }
    const EVP_CIPHER *cipher = nullptr;
    const EVP_MD *mac_md = nullptr;
    int mac_type = 0;
    size_t mac_size = 0;
    if (ssl_session_cipher_impls(sc->base.ctx, sess, nullptr, &cipher, &mac_md, &mac_type, &mac_size, nullptr, 0) ==
        0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CIPHER_TYPE);
        return kex_enter_error(sc, AD_INTERNAL_ERROR);
    }
    // The cipher and MAC digest obtained above belong to this function. Releasing them in a
    // destructor covers every return below, including the successful one after installation.
    struct Release {
        const EVP_CIPHER *c;
        const EVP_MD *m;
        ~Release() { release_record_algorithms(c, m); }
    } release{cipher, mac_md};
    // The low byte of digest_and_flags is the digest's index; the higher bits must be masked off
    // before the lookup.
    const EVP_MD *md = ssl_md_by_index(sc->base.ctx, int(suite->digest_and_flags & 0xFF));
    const size_t hashlen = md_size(md);
    kvrl::Wiped<unsigned char[kMaxHash]> hash;
    if (hashlen == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (hash_buffered(sc, md, hash.v) == 0) {
        return 0;
    }
    unsigned char *eem = tls13_secret(sc, ts_early_exporter_master);
    if (tls13_hkdf_expand(sc, md, tls13_secret(sc, ts_early), lbl("e exp master"), 12, hash.v, hashlen, eem, hashlen,
                          1) == 0 ||
        ssl_log_labelled_secret(sc, "EARLY_EXPORTER_SECRET", eem, hashlen) == 0) {
        return 0;
    }
    KeyBlock d;
    if (derive_secret_key_and_iv(sc, md, cipher, mac_type, mac_md, tls13_secret(sc, ts_early), hash.v,
                                 lbl("c e traffic"), 11, d.secret.v, d.snkey.v, d.key.v, &d.keylen, &d.iv, &d.ivlen,
                                 &d.taglen) == 0 ||
        ssl_log_labelled_secret(sc, "CLIENT_EARLY_TRAFFIC_SECRET", d.secret.v, hashlen) == 0) {
        return 0;
    }
    const bool write = (which & cs_write) != 0;
    // The epoch moves only after all derivations and key logging have succeeded, and right before
    // the installation that uses it.
    if (advance_dtls_epoch(sc, which, 1) == 0) {
        return 0;
    }
    // Only a client writes with early keys, so write also serves as plain_alerts: the client may
    // send unprotected alerts in this phase, while a server reading early data passes 0.
    return install(sc, write ? 1 : 0, 1, md, suite, cipher, mac_type, mac_md, d, write ? 1 : 0);
}

}  // namespace

// Prepares what tls13_change_cipher_state and tls13_update_key read from tls_state, so it must run
// before handshake or application keys are derived. The session's suite is corrected first because
// the implementations are looked up through the session.
int tls13_select_record_algorithms(SSL_CONNECTION *sc) {
    using namespace kvrl::ssl;
    SSL_TLS_STATE &ts = sc->tls_state;
    const SSL_CIPHER_SUITE *suite = sc->tls_state.new_suite;
    if (sc->session != nullptr && suite != nullptr &&
        (sc->session->cipher != suite || sc->session->cipher_code != suite->id)) {
        // A resumption may change the suite (same hash): recorded in the
        // connection's own session, never in one it shares.
        SSL_SESSION *ss = session_to_write(sc);
        if (ss == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, kErrSslLib);
            return kex_enter_error(sc, AD_INTERNAL_ERROR);
        }
        ss->cipher = suite;
        ss->cipher_code = suite->id;
    }
    const EVP_CIPHER *cipher = nullptr;
    const EVP_MD *mac_md = nullptr;
    int mac_type = 0;
    size_t mac_size = 0;
    if (suite == nullptr || ssl_session_cipher_impls(sc->base.ctx, sc->session, nullptr, &cipher, &mac_md, &mac_type,
                                                     &mac_size, nullptr, 0) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CIPHER_TYPE);
        return kex_enter_error(sc, AD_INTERNAL_ERROR);
    }
    // The previous implementations are given up only once the new ones are in hand, so a failed
    // lookup leaves tls_state holding valid references.
    release_record_algorithms(ts.new_cipher_impl, ts.new_digest_impl);
    ts.new_cipher_impl = cipher;
    ts.new_digest_impl = mac_md;
    ts.new_mac_key_type = mac_type;
    ts.new_mac_secret_length = mac_size;
    return 1;
}

// Derives and installs one direction's keys for one phase, along with the secrets that fall due at
// that moment: Finished keys in the handshake phase, the resumption or exporter master secret in
// the application phase. Early keys take their own path because they need neither a negotiated
// suite nor the transcript digest.
int tls13_change_cipher_state(SSL_CONNECTION *sc, int which) {
    using namespace kvrl::ssl;
    if ((which & cs_early) != 0) {
        return change_early(sc, which);
    }
    // Both bits of a pair must match. A client that writes and a server that reads use the
    // client's keys; cs_client with cs_read matches neither pair and so means the server's keys.
    const bool client_keys = (which & (cs_client | cs_write)) == (cs_client | cs_write) ||
                             (which & (cs_server | cs_read)) == (cs_server | cs_read);
    const bool handshake = (which & cs_handshake) != 0;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    const SSL_TLS_STATE &ts = sc->tls_state;
    size_t hashlen = md_size(md);
    if (md == nullptr || hashlen == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    kvrl::Wiped<unsigned char[kMaxHash]> hash;
    // The hash of the transcript as it stands now. It is the context for the server's handshake
    // secret and for the resumption master secret; the other secrets here use transcripts saved
    // earlier.
    if (current_hash(sc, hash.v, &hashlen) == 0) {
        return 0;
    }
    const unsigned char *insecret;
    const unsigned char *context;
    const char *label;
    const char *log_label;
    unsigned char *finished = nullptr;
    if (handshake) {
        insecret = tls13_secret(sc, ts_handshake);
        if (client_keys) {
            // The client's handshake keys hash through ServerHello, however
            // far the transcript has gone when they are installed.
            context = tls13_secret(sc, ts_handshake_traffic_transcript);
            label = "c hs traffic";
            log_label = "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
            finished = tls13_secret(sc, ts_client_finished_key);
        } else {
            // Uses the live transcript, so the server's handshake keys have to be derived while it
            // still ends with ServerHello. One more message would give a secret the peer does not
            // have.
            context = hash.v;
            label = "s hs traffic";
            log_label = "SERVER_HANDSHAKE_TRAFFIC_SECRET";
            finished = tls13_secret(sc, ts_server_finished_key);
        }
    } else {
        insecret = tls13_secret(sc, ts_master);
        // Both application secrets are bound to the transcript through the server's Finished, so
        // tls13_save_server_finished_transcript must have run before either direction changes
        // keys.
        context = tls13_secret(sc, ts_server_finished_transcript);
        label = client_keys ? "c ap traffic" : "s ap traffic";
        log_label = client_keys ? "CLIENT_TRAFFIC_SECRET_0" : "SERVER_TRAFFIC_SECRET_0";
    }
    // The resumption master secret covers the transcript through the client's Finished, so the
    // client's application keys must be changed after that message was added and before any other
    // is.
    if (!handshake && client_keys &&
        tls13_hkdf_expand(sc, md, insecret, lbl("res master"), 10, hash.v, hashlen,
                          tls13_secret(sc, ts_resumption_master), hashlen, 1) == 0) {
        return 0;
    }
    KeyBlock d;
    if (derive_secret_key_and_iv(sc, md, ts.new_cipher_impl, ts.new_mac_key_type, ts.new_digest_impl, insecret, context,
                                 lbl(label), std::strlen(label), d.secret.v, d.snkey.v, d.key.v, &d.keylen, &d.iv,
                                 &d.ivlen, &d.taglen) == 0) {
        return 0;
    }
    // The application secrets are kept because tls13_update_key derives each next generation from
    // them. The exporter master secret is made along with the server's keys, since its context
    // also ends at the server's Finished.
    if (!handshake) {
        if (client_keys) {
            std::memcpy(tls13_secret(sc, ts_client_app_traffic), d.secret.v, hashlen);
        } else {
            std::memcpy(tls13_secret(sc, ts_server_app_traffic), d.secret.v, hashlen);
            if (tls13_hkdf_expand(sc, md, insecret, lbl("exp master"), 10, context, hashlen,
                                  tls13_secret(sc, ts_exporter_master), hashlen, 1) == 0 ||
                ssl_log_labelled_secret(sc, "EXPORTER_SECRET", tls13_secret(sc, ts_exporter_master), hashlen) == 0) {
                return 0;
            }
        }
    }
    if (ssl_log_labelled_secret(sc, log_label, d.secret.v, hashlen) == 0) {
        return 0;
    }
    // finished is set only in the handshake phase. The key stored here is the one
    // tls13_final_finish_mac later picks for that side's Finished.
    if (finished != nullptr && tls13_derive_finished_key(sc, md, d.secret.v, finished, hashlen) == 0) {
        return 0;
    }
    const bool write = (which & cs_write) != 0;
    if (advance_dtls_epoch(sc, which, handshake ? 2 : 3) == 0) {
        return 0;
    }
    return install(sc, write ? 1 : 0, handshake ? 2 : 3, md, kvrl::ssl::negotiated_suite(sc), ts.new_cipher_impl,
                   ts.new_mac_key_type, ts.new_digest_impl, d, 0);
}

// Replaces one direction's application traffic secret by its successor and installs the keys made
// from it. The other direction is untouched, so the two sides can be at different generations.
int tls13_update_key(SSL_CONNECTION *sc, int sending) {
    using namespace kvrl::ssl;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    const size_t hashlen = md_size(md);
    if (hashlen == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // True for a server that sends and for a client that receives, the two cases that use the
    // server's secret. For a client that sends, 1 == 0 is false and the client's secret is chosen.
    const bool server_dir = (sending != 0) == (sc->server != 0);
    unsigned char *stored = tls13_secret(sc, server_dir ? ts_server_app_traffic : ts_client_app_traffic);
    const SSL_TLS_STATE &ts = sc->tls_state;
    KeyBlock d;
    if (derive_secret_key_and_iv(sc, md, ts.new_cipher_impl, ts.new_mac_key_type, ts.new_digest_impl, stored, nullptr,
                                 lbl("traffic upd"), 11, d.secret.v, d.snkey.v, d.key.v, &d.keylen, &d.iv, &d.ivlen,
                                 &d.taglen) == 0) {
        return 0;
    }
    // Overwrites the old generation, which cannot be computed back from the new one. The next
    // update starts from this value.
    std::memcpy(stored, d.secret.v, hashlen);
    // As for the other installations, the epoch moves before the new keys go in.
    // advance_dtls_epoch is not needed, since an update always takes a new epoch and has no epoch
    // to skip.
    if (is_dtls(sc) && dtls1_advance_epoch(sc, sending ? cs_write : cs_read) == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (install(sc, sending ? 1 : 0, 3, md, kvrl::ssl::negotiated_suite(sc), ts.new_cipher_impl, ts.new_mac_key_type,
                ts.new_digest_impl, d, 0) == 0) {
        return 0;
    }
    return ssl_log_labelled_secret(sc, server_dir ? "SERVER_TRAFFIC_SECRET_N" : "CLIENT_TRAFFIC_SECRET_N", stored,
                                   hashlen);
}

// Computes the Finished value for either side, to be sent or to check the peer's. Returns the
// length of the MAC, or 0 on failure. out must have room for 128 bytes, the size passed on to
// tls13_hmac.
size_t tls13_final_finish_mac(SSL_CONNECTION *sc, const char *label, size_t, unsigned char *out) {
    using namespace kvrl::ssl;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    if (md == nullptr) {
        return size_t(KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR));
    }
    kvrl::Wiped<unsigned char[kMaxHash]> hash, local_key;
    size_t hashlen = 0;
    if (current_hash(sc, hash.v, &hashlen) == 0) {
        return 0;
    }
    // The label's text, not the role of this end, selects the server's key, so a client checking
    // the server's Finished gets it too. Otherwise the handshake key of the client applies as long
    // as one of the two Finished values is missing; once both exist the handshake is over and only
    // post-handshake authentication gets here.
    const unsigned char *key;
    const char *server_label = sc->base.method->enc->server_label;
    if (server_label != nullptr && label != nullptr && std::strcmp(label, server_label) == 0) {
        key = tls13_secret(sc, ts_server_finished_key);
    } else if (sc->tls_state.own_finished_value_len == 0 || sc->tls_state.peer_finished_value_len == 0) {
        key = tls13_secret(sc, ts_client_finished_key);
    } else {
        // Post-handshake authentication (RFC 8446 section 4.6.2): the key
        // comes from the current client application traffic secret.
        if (tls13_derive_finished_key(sc, md, tls13_secret(sc, ts_client_app_traffic), local_key.v, hashlen) == 0) {
            return 0;
        }
        key = local_key.v;
    }
    // One-shot "HMAC" with the digest's name, under the context's
    // library context and property query.
    const size_t out_len = tls13_hmac(sc->base.ctx, md, key, hashlen, hash.v, hashlen, out, 128);
    if (out_len == 0) {
        return size_t(KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR));
    }
    return out_len;
}

// Sends no alert on failure but returns 0, which leaves it to the caller to end the connection.
// The property query is given both for fetching the MAC and as a parameter, for the digest the MAC
// fetches in turn.
size_t tls13_hmac(const SSL_CTX *ctx, const EVP_MD *md, const unsigned char *key, size_t keylen,
                  const unsigned char *data, size_t datalen, unsigned char *out, size_t outsize) {
    if (ctx == nullptr || md == nullptr || out == nullptr) {
        return 0;
    }
    KVRL_PARAM params[2];
    size_t n = 0;
    if (ctx->propq != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string("properties", ctx->propq, 0);
    }
    params[n] = KVRL_PARAM_make_end();
    size_t out_len = 0;
    if (EVP_Q_mac(ctx->libctx, "HMAC", ctx->propq, EVP_MD_get0_name(md), params, key, keylen, data, datalen, out,
                  outsize, &out_len) == nullptr) {
        return 0;
    }
    return out_len;
}

// These two codes go out unchanged, while all others take the mapping of the earlier TLS versions.
int tls13_map_alert_code(int code) {
    if (code == 109 || code == 116) {
        return code;
    }
    return tls1_map_alert_code(code);
}

namespace {

// RFC 8446 section 7.5: Derive-Secret(secret, label, "") then
// HKDF-Expand-Label(that, "exporter", Hash(context), length).
int export_from(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret, unsigned char *out, size_t out_len,
                const char *label, size_t label_len, const unsigned char *context, size_t context_len) {
    const size_t hash_len = md_size(md);
    kvrl::Wiped<unsigned char[kMaxHash]> ctx_hash, empty_hash, derived;
    unsigned int n = 0;
    // Gives the digest calls a valid address when there is nothing to hash. A null context and an
    // empty one therefore hash alike and export the same bytes.
    static const unsigned char kNone[1] = {0};
    if (hash_len == 0 ||
        EVP_Digest(context != nullptr ? context : kNone, context != nullptr ? context_len : 0, ctx_hash.v, &n, md,
                   nullptr) <= 0 ||
        EVP_Digest(kNone, 0, empty_hash.v, &n, md, nullptr) <= 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // With SHA-256 the first expansion gives 32 bytes bound to the caller's label, and the second
    // stretches them to out_len under "exporter". fatal is 0 in both, so an overlong label or a
    // bad length fails the export and not the connection.
    if (tls13_hkdf_expand(sc, md, secret, lbl(label), label_len, empty_hash.v, hash_len, derived.v, hash_len, 0) == 0 ||
        tls13_hkdf_expand(sc, md, derived.v, lbl("exporter"), 8, ctx_hash.v, hash_len, out, out_len, 0) == 0) {
        return 0;
    }
    return 1;
}

}  // namespace

int tls13_keying_material_export(SSL_CONNECTION *sc, unsigned char *out, size_t out_len, const char *label,
                                 size_t label_len, const unsigned char *context, size_t context_len, int use_context) {
    using namespace kvrl::ssl;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    // The exporter master secret exists once the server Finished has been
    // sent or seen; a server that is still writing its Finished (its
    // message callback, say) has not derived it yet.
    const size_t server_finished =
        sc->server ? sc->tls_state.own_finished_value_len : sc->tls_state.peer_finished_value_len;
    // Refusing here matters because the slot would otherwise be read before
    // tls13_change_cipher_state has filled it.
    if (md == nullptr || server_finished == 0 || sc->handshake_machine.hand_state == HS_SW_FINISHED) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // With use_context zero the context is dropped, which gives the same result as an empty one.
    return export_from(sc, md, tls13_secret(sc, ts_exporter_master), out, out_len, label, label_len,
                       use_context ? context : nullptr, use_context ? context_len : 0);
}

int tls13_early_keying_material_export(SSL_CONNECTION *sc, unsigned char *out, size_t out_len, const char *label,
                                       size_t label_len, const unsigned char *context, size_t context_len) {
    using namespace kvrl::ssl;
    // A server needs early_data to be 2, while for a client it is enough that its early-data state
    // is nonzero.
    const bool allowed = sc->extension_state.early_data == 2 || (!sc->server && sc->early_data_state != 0);
    // Prefers the early-data session on a client, so that the digest is the one change_early used
    // for the secret being exported from.
    const SSL_CIPHER_SUITE *suite = !sc->server && sc->early_data_session != nullptr
                                        ? sc->early_data_session->cipher
                                        : (sc->session != nullptr ? sc->session->cipher : nullptr);
    // A masked index lies between 0 and 255, so -1 cannot be mistaken for the digest of a suite.
    const int word = suite != nullptr ? int(suite->digest_and_flags & 0xFF) : -1;
    const EVP_MD *md = ssl_md_by_index(sc->base.ctx, word);
    if (!allowed || md == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return export_from(sc, md, tls13_secret(sc, ts_early_exporter_master), out, out_len, label, label_len, context,
                       context_len);
}

namespace {

// Freezes the current transcript hash in a slot for later derivations. What the slot covers
// depends entirely on when this is called, since the live transcript keeps growing.
int save_transcript(SSL_CONNECTION *sc, Tls13Secret where) {
    size_t len = 0;
    kvrl::Wiped<unsigned char[kMaxHash]> hash;
    if (current_hash(sc, hash.v, &len) == 0) {
        return 0;
    }
    std::memcpy(kvrl::ssl::tls13_secret(sc, where), hash.v, len);
    return 1;
}

}  // namespace

// Call it when the server's Finished is the last message in the transcript. Both application
// traffic secrets and the exporter master secret take their context from this slot.
int tls13_save_server_finished_transcript(SSL_CONNECTION *sc) {
    return save_transcript(sc, kvrl::ssl::ts_server_finished_transcript);
}

// Call it right after ServerHello has been added. The client's handshake keys may be installed
// only after more messages have followed, and they still need the hash up to this point.
int tls13_save_handshake_traffic_transcript(SSL_CONNECTION *sc) {
    return save_transcript(sc, kvrl::ssl::ts_handshake_traffic_transcript);
}
