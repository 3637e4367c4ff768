// The TLS 1.3 key schedule: HKDF-Expand-Label (shared with QUIC packet
// protection), the secrets of RFC 8446 section 7.1, traffic keys and IVs,
// Finished keys and MACs, key updates and the exporters.
#include "tls13_enc.h"

#include "d1_lib.h"
#include "ssl_alerts.h"
#include "ssl_ciph.h"
#include "ssl_kex.h"
#include "ssl_ciph_impl.h"
#include "ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/hmac.h"
#include "internal/mem.h"

#include <cstring>

namespace {

constexpr unsigned char kTls13Prefix[] = {'t', 'l', 's', '1', '3', ' '};
// RFC 8446's HkdfLabel carries the label, prefix included, behind a one-byte
// length: 255 - 6 bytes of label at most.
constexpr size_t kMaxLabel = 249;
constexpr unsigned char kNothing[1] = {0};

using KdfCtx = kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;

KdfCtx tls13_kdf(KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "TLS13-KDF", propq));
    return KdfCtx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
}

// A KDF context for a connection of ctx: on the KDF the context fetched
// once, so that a handshake fetches nothing per derivation.
KdfCtx tls13_kdf(const SSL_CTX *ctx) {
    return ctx->tls13_kdf != nullptr ? KdfCtx(EVP_KDF_CTX_new(ctx->tls13_kdf)) : tls13_kdf(ctx->libctx, ctx->propq);
}

// Whether the key schedule of a connection of ctx computes with md on the
// digest's core: where the context's TLS 1.3 KDF and HMAC are the default
// provider's, the core computes what they would, without a KDF or MAC
// context, fetch or parameter per step.  This is the one place that
// chooses, for the derivations (schedule_engine) and for the Finished and
// binder MACs (tls13_hmac) alike; null: through the provider.
const kvrl::hmac::Core *schedule_core(const SSL_CTX *ctx, const EVP_MD *md) {
    return ctx->tls13_kdf_on_core && md != nullptr ? kvrl::hmac::core_for(md) : nullptr;
}

// How a derivation of the schedule computes: on the core schedule_core
// gives, else on a context of the KDF.  Every derivation takes one.
struct Engine {
    const kvrl::hmac::Core *core = nullptr;
    KdfCtx kdf;  // null on the core, or when the KDF cannot be had
};

Engine schedule_engine(const SSL_CTX *ctx, const EVP_MD *md) {
    Engine e;
    e.core = schedule_core(ctx, md);
    if (e.core == nullptr) {
        e.kdf = tls13_kdf(ctx);
    }
    return e;
}

// HKDF-Expand (RFC 5869) of RFC 8446's HkdfLabel under k, keyed with the
// secret: T(i) = HMAC(T(i-1) || HkdfLabel || i).  The label's length is
// checked by the caller.
bool core_expand_label(const kvrl::hmac::Keyed &k, const unsigned char *prefix, size_t prefixlen,
                       const unsigned char *label, size_t labellen, const unsigned char *data, size_t datalen,
                       unsigned char *out, size_t outlen) {
    const size_t n = k.core->size;
    if (outlen > 0xFFFF || prefixlen + labellen > 0xFF || datalen > 0xFF || (outlen + n - 1) / n > 255) {
        return false;
    }
    const unsigned char head[3] = {static_cast<unsigned char>(outlen >> 8), static_cast<unsigned char>(outlen),
                                   static_cast<unsigned char>(prefixlen + labellen)};
    const unsigned char data_head = static_cast<unsigned char>(datalen);
    kvrl::Wiped<unsigned char[64]> t;
    kvrl::hmac::CoreState work;
    unsigned char counter = 0;
    for (size_t done = 0; done < outlen;) {
        k.start(work);
        if (counter != 0) {
            k.update(work, t.v, n);
        }
        ++counter;
        k.update(work, head, sizeof head);
        k.update(work, prefix, prefixlen);
        k.update(work, label, labellen);
        k.update(work, &data_head, 1);
        if (datalen > 0) {
            k.update(work, data, datalen);
        }
        k.update(work, &counter, 1);
        k.finish(work, t.v);
        const size_t take = outlen - done < n ? outlen - done : n;
        std::memcpy(out + done, t.v, take);
        done += take;
    }
    KOVREL_mem_wipe(&work, sizeof work);
    return true;
}

// One HKDF-Expand-Label on kctx, or on the core under core_key (keyed with
// the secret) when that is given.  A KDF context that has expanded under
// this secret and digest before (keyed) is given only the label and
// context, so that the KDF keeps the HMAC it keyed for the secret.
int hkdf_expand_on(EVP_KDF_CTX *kctx, bool keyed, const kvrl::hmac::Keyed *core_key, const char *propq,
                   const EVP_MD *md, const unsigned char *secret, const unsigned char *prefix, size_t prefixlen,
                   const unsigned char *label, size_t labellen, const unsigned char *data, size_t datalen,
                   unsigned char *out, size_t outlen, int raise_errors) {
    if (kctx == nullptr && core_key == nullptr) {
        return 0;
    }
    if (labellen > kMaxLabel) {
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL);
        }
        return 0;
    }
    const int mdsize = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (mdsize <= 0 || secret == nullptr || out == nullptr) {
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    if (core_key != nullptr) {
        if (!core_expand_label(*core_key, prefix, prefixlen, label != nullptr ? label : kNothing,
                               label != nullptr ? labellen : 0, data, data != nullptr ? datalen : 0, out, outlen)) {
            KOVREL_mem_wipe(out, outlen);
            if (raise_errors) {
                KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
            }
            return 0;
        }
        return 1;
    }
    int mode = 2;  // expand only
    KVRL_PARAM params[8];
    size_t n = 0;
    if (!keyed) {
        params[n++] = KVRL_PARAM_make_int("mode", &mode);
        params[n++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
        params[n++] =
            KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(secret), static_cast<size_t>(mdsize));
        if (propq != nullptr) {
            params[n++] = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
        }
    }
    params[n++] = KVRL_PARAM_make_octet_string("prefix", const_cast<unsigned char *>(prefix), prefixlen);
    params[n++] = KVRL_PARAM_make_octet_string(
        "label", const_cast<unsigned char *>(label != nullptr ? label : kNothing), label != nullptr ? labellen : 0);
    // Always given, empty when there is none, so that a context used again
    // holds no earlier one.
    params[n++] = KVRL_PARAM_make_octet_string("data", const_cast<unsigned char *>(data != nullptr ? data : kNothing),
                                               data != nullptr ? datalen : 0);
    params[n] = KVRL_PARAM_make_end();
    if (EVP_KDF_derive(kctx, out, outlen, params) <= 0) {
        KOVREL_mem_wipe(out, outlen);
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}

int hkdf_expand(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const unsigned char *secret,
                const unsigned char *prefix, size_t prefixlen, const unsigned char *label, size_t labellen,
                const unsigned char *data, size_t datalen, unsigned char *out, size_t outlen, int raise_errors) {
    const KdfCtx kctx = tls13_kdf(libctx, propq);
    return hkdf_expand_on(kctx.get(), false, nullptr, propq, md, secret, prefix, prefixlen, label, labellen, data,
                          datalen, out, outlen, raise_errors);
}

}  // namespace

int tls13_hkdf_expand_label(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const unsigned char *secret,
                            const unsigned char *label, size_t labellen, const unsigned char *data, size_t datalen,
                            unsigned char *out, size_t outlen, int raise_errors) {
    return hkdf_expand(libctx, propq, md, secret, kTls13Prefix, sizeof kTls13Prefix, label, labellen, data, datalen,
                       out, outlen, raise_errors);
}

// ---- The key schedule of a connection (RFC 8446 section 7) ----

namespace {

using kvrl::ssl::Tls13Secret;

constexpr unsigned char kDtls13Prefix[] = {'d', 't', 'l', 's', '1', '3'};
constexpr size_t kMaxHash = 64;
constexpr uint32_t kEncCCM8 = 0x10000 | 0x20000;

struct Prefix {
    const unsigned char *p;
    size_t len;
};
Prefix prefix_of(const SSL_CONNECTION *sc) {
    return kvrl::ssl::is_dtls(sc) ? Prefix{kDtls13Prefix, sizeof kDtls13Prefix}
                                  : Prefix{kTls13Prefix, sizeof kTls13Prefix};
}

const unsigned char *lbl(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

size_t md_size(const EVP_MD *md) {
    const int n = md != nullptr ? EVP_MD_get_size(md) : 0;
    return n > 0 ? size_t(n) : 0;
}

// One direction's derived material, wiped however the scope ends.
struct DerivedKeys {
    kvrl::Wiped<unsigned char[kMaxHash]> secret, key, sn_key;
    kvrl::Wiped<unsigned char[16]> iv_small;
    unsigned char *iv_heap = nullptr;
    size_t iv_heap_len = 0;
    size_t key_len = 0, iv_len = 0, tag_len = 0;
    unsigned char *iv() { return iv_heap != nullptr ? iv_heap : iv_small.v; }
    DerivedKeys() = default;
    DerivedKeys(const DerivedKeys &) = delete;
    DerivedKeys &operator=(const DerivedKeys &) = delete;
    ~DerivedKeys() {
        if (iv_heap != nullptr) {
            KVRL_CLEAR_FREE(iv_heap, iv_heap_len);
        }
    }
};

// The record algorithms for one installation.
struct RecordAlgs {
    const SSL_CIPHER_SUITE *suite;
    const EVP_CIPHER *cipher;
    const EVP_MD *mac_md;
    int32_t mac_type;
    size_t mac_size;
};

// HKDF-Expand-Label of several labels from one secret on one KDF context,
// which keys its HMAC for the secret once.  A failure is the handshake's.
class Expander {
  public:
    Expander(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret)
        : sc_(sc), md_(md), secret_(secret), engine_(schedule_engine(sc->base.ctx, md)) {}
    ~Expander() { key_.wipe(); }
    Expander(const Expander &) = delete;
    Expander &operator=(const Expander &) = delete;
    int expand(const unsigned char *prefix, size_t prefix_len, const char *label, const unsigned char *data,
               size_t data_len, unsigned char *out, size_t out_len) {
        const SSL_CTX *ctx = sc_->base.ctx;
        if (engine_.core != nullptr && !keyed_ && secret_ != nullptr) {
            key_.set(*engine_.core, secret_, md_size(md_));
        }
        if (hkdf_expand_on(engine_.kdf.get(), keyed_, engine_.core != nullptr ? &key_ : nullptr, ctx->propq, md_,
                           secret_, prefix, prefix_len, lbl(label), std::strlen(label), data, data_len, out, out_len,
                           0) == 0) {
            return KEX_FATAL(sc_, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        keyed_ = true;
        return 1;
    }
    // Under the connection's prefix ("tls13 " or "dtls13").
    int expand(const char *label, const unsigned char *data, size_t data_len, unsigned char *out, size_t out_len) {
        const Prefix pre = prefix_of(sc_);
        return expand(pre.p, pre.len, label, data, data_len, out, out_len);
    }

  private:
    SSL_CONNECTION *sc_;
    const EVP_MD *md_;
    const unsigned char *secret_;
    Engine engine_;
    kvrl::hmac::Keyed key_;  // on the core: the secret's keyed states
    bool keyed_ = false;
};

// The traffic secret under label from input over the transcript hash
// (none: no context), then its key, IV and, for DTLS, record-number key,
// and where finished is given, the Finished key.
int derive_secret_key_and_iv(SSL_CONNECTION *sc, const EVP_MD *md, const RecordAlgs &alg, Expander &input,
                             const unsigned char *hash, const char *label, DerivedKeys &out,
                             unsigned char *finished = nullptr) {
    const size_t hash_len = md_size(md);
    if (hash_len == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    if (input.expand(label, hash, hash != nullptr ? hash_len : 0, out.secret.v, hash_len) == 0) {
        return 0;
    }
    const EVP_CIPHER *c = alg.cipher;
    if (c == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (EVP_CIPHER_is_a(c, "NULL") && alg.mac_md != nullptr && alg.mac_type == EVP_PKEY_HMAC) {
        // RFC 9150 integrity-only suites: the HMAC key is the record key
        // and the tag and nonce are the digest's size.
        const size_t n = md_size(alg.mac_md);
        if (n == 0) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        out.tag_len = out.iv_len = n;
        out.key_len = alg.mac_size;
    } else {
        const int kl = EVP_CIPHER_get_key_length(c);
        if (kl < 0) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        }
        out.key_len = size_t(kl);
        if (EVP_CIPHER_get_mode(c) == EVP_CIPH_CCM_MODE) {
            if (alg.suite == nullptr) {
                return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
            }
            out.iv_len = 12;
            out.tag_len = (alg.suite->enc_bits & kEncCCM8) != 0 ? 8 : 16;
        } else {
            const int ivl = EVP_CIPHER_get_iv_length(c);
            if (ivl < 0) {
                return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
            }
            out.iv_len = size_t(ivl);
            out.tag_len = 16;
        }
    }
    if (out.key_len > kMaxHash) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (out.iv_len > sizeof out.iv_small.v) {
        out.iv_heap = static_cast<unsigned char *>(KVRL_MALLOC(out.iv_len));
        if (out.iv_heap == nullptr) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_MALLOC_FAILURE);
        }
        out.iv_heap_len = out.iv_len;
    }
    // The key, IV, record-number key and Finished key come from the
    // traffic secret: one expander for all of them.
    Expander traffic(sc, md, out.secret.v);
    return traffic.expand("key", nullptr, 0, out.key.v, out.key_len) != 0 &&
                   traffic.expand("iv", nullptr, 0, out.iv(), out.iv_len) != 0 &&
                   (!kvrl::ssl::is_dtls(sc) || traffic.expand(kDtls13Prefix, sizeof kDtls13Prefix, "sn", nullptr, 0,
                                                              out.sn_key.v, out.key_len) != 0) &&
                   (finished == nullptr || traffic.expand("finished", nullptr, 0, finished, hash_len) != 0)
               ? 1
               : 0;
}

int install(SSL_CONNECTION *sc, int direction, int level, const EVP_MD *md, const RecordAlgs &alg, const DerivedKeys &d,
            int plain_alerts) {
    SSL_NEW_KEYS keys{};
    keys.version = sc->version;
    keys.direction = direction;
    keys.level = level;
    keys.secret = d.secret.v;
    keys.secret_len = md_size(md);
    keys.key = d.key.v;
    keys.key_len = d.key_len;
    keys.iv = d.iv_heap != nullptr ? d.iv_heap : d.iv_small.v;
    keys.iv_len = d.iv_len;
    keys.sn_key = kvrl::ssl::is_dtls(sc) ? d.sn_key.v : nullptr;
    keys.cipher = alg.cipher;
    keys.tag_len = d.tag_len;
    keys.mac_type = alg.mac_type;
    keys.mac_md = alg.mac_md;
    keys.kdf_md = md;
    keys.allow_plain_alerts = plain_alerts;
    return kvrl::ssl::install_record_keys(sc, keys);
}

// DTLS: the direction's epoch moves on before its new keys go in, unless
// the caller keeps it; handshake records use epoch 2 even when no early
// data took epoch 1 (RFC 9147 section 6.1).
int advance_dtls_epoch(SSL_CONNECTION *sc, int which, int level) {
    using namespace kvrl::ssl;
    if (!is_dtls(sc)) {
        return 1;
    }
    if ((which & cs_keep_epoch) == 0 && dtls1_advance_epoch(sc, which) == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (level == 2 && dtls1_current_epoch(sc, which) == 1 && dtls1_advance_epoch(sc, which) == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

RecordAlgs pending_algs(const SSL_CONNECTION *sc) {
    const SSL_KEX_STATE &k = sc->kex;
    return RecordAlgs{kvrl::ssl::negotiated_suite(sc), k.new_cipher, k.new_digest, k.new_mac_type,
                      k.new_mac_secret_size};
}

// The hash of the buffered handshake messages (the early-data keys come
// before the transcript digest is chosen).
int hash_buffered(SSL_CONNECTION *sc, const EVP_MD *md, unsigned char *out) {
    char *buffered = nullptr;
    long len = sc->transcript_buffer != nullptr ? BIO_ctrl(sc->transcript_buffer, BIO_C_INFO, 0, &buffered) : 0;
    const void *data = buffered;
    // Under an ECH offer the early data belongs to the inner hello, which
    // carries the ticket: a server that opens the offer reads that hello,
    // not the outer one we buffered (RFC 9849, section 6.1).
    size_t inner_len = 0;
    if (const unsigned char *inner = kvrl::ech::client_early_hello(sc, &inner_len); inner != nullptr) {
        data = inner;
        len = static_cast<long>(inner_len);
    }
    if (len <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, SSL_R_BAD_HANDSHAKE_LENGTH);
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> d(EVP_MD_CTX_new());
    if (d == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    unsigned int n = 0;
    if (EVP_DigestInit_ex(d.get(), md, nullptr) <= 0 ||
        EVP_DigestUpdate(d.get(), data, static_cast<size_t>(len)) <= 0 || EVP_DigestFinal_ex(d.get(), out, &n) <= 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

int current_hash(SSL_CONNECTION *sc, unsigned char *out, size_t *len) {
    return kvrl::ssl::transcript_start(sc, true) != 0 && kvrl::ssl::transcript_hash(sc, out, kMaxHash, len) != 0 ? 1
                                                                                                                 : 0;
}

int change_early(SSL_CONNECTION *sc, int which) {
    using namespace kvrl::ssl;
    SSL_SESSION *sess = sc->session;
    if (sc->early_data_session != nullptr && !sc->server) {
        if (sc->early_data_session->max_early_data != sc->session->max_early_data) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        sess = sc->early_data_session;
    }
    const SSL_CIPHER_SUITE *suite = sess != nullptr ? sess->cipher : nullptr;
    if (suite == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, SSL_R_BAD_PSK);
    }
    RecordAlgs alg{suite, nullptr, nullptr, 0, 0};
    int mac_type = 0;
    if (ssl_session_cipher_impls(sc->base.ctx, sess, nullptr, &alg.cipher, &alg.mac_md, &mac_type, &alg.mac_size,
                                 nullptr, 0) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CIPHER_TYPE);
        return kex_enter_error(sc, AD_INTERNAL_ERROR);
    }
    alg.mac_type = mac_type;
    struct Release {
        RecordAlgs &a;
        ~Release() { release_record_algorithms(a.cipher, a.mac_md); }
    } release{alg};
    const int word = int(suite->digest_and_flags & 0xFF);
    const EVP_MD *md = ssl_md_by_index(sc->base.ctx, word);
    const size_t hash_len = md_size(md);
    kvrl::Wiped<unsigned char[kMaxHash]> hash;
    if (hash_len == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (hash_buffered(sc, md, hash.v) == 0) {
        return 0;
    }
    unsigned char *eem = tls13_secret(sc, ts_early_exporter_master);
    Expander early(sc, md, tls13_secret(sc, ts_early));
    if (early.expand("e exp master", hash.v, hash_len, eem, hash_len) == 0 ||
        ssl_log_labelled_secret(sc, "EARLY_EXPORTER_SECRET", eem, hash_len) == 0) {
        return 0;
    }
    DerivedKeys d;
    if (derive_secret_key_and_iv(sc, md, alg, early, hash.v, "c e traffic", d) == 0 ||
        ssl_log_labelled_secret(sc, "CLIENT_EARLY_TRAFFIC_SECRET", d.secret.v, hash_len) == 0) {
        return 0;
    }
    const bool write = (which & cs_write) != 0;
    if (advance_dtls_epoch(sc, which, 1) == 0) {
        return 0;
    }
    return install(sc, write ? 1 : 0, 1, md, alg, d, write ? 1 : 0);
}

// tls13_hkdf_expand on a chosen engine.  Without the fatal flag the
// primitive raises its own errors; with it the failure becomes the
// handshake's.
int expand_label(SSL_CONNECTION *sc, Engine &engine, const EVP_MD *md, const unsigned char *secret,
                 const unsigned char *label, size_t label_len, const unsigned char *data, size_t data_len,
                 unsigned char *out, size_t out_len, int fatal) {
    const Prefix pre = prefix_of(sc);
    kvrl::hmac::Keyed key;
    if (engine.core != nullptr && secret != nullptr) {
        key.set(*engine.core, secret, md_size(md));
    }
    const int ok =
        hkdf_expand_on(engine.kdf.get(), false, engine.core != nullptr ? &key : nullptr, sc->base.ctx->propq, md,
                       secret, pre.p, pre.len, label, label_len, data, data_len, out, out_len, fatal ? 0 : 1);
    key.wipe();
    if (ok == 0) {
        if (fatal) {
            return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}

}  // namespace

int tls13_hkdf_expand(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret, const unsigned char *label,
                      size_t label_len, const unsigned char *data, size_t data_len, unsigned char *out, size_t out_len,
                      int fatal) {
    Engine engine = schedule_engine(sc->base.ctx, md);
    return expand_label(sc, engine, md, secret, label, label_len, data, data_len, out, out_len, fatal);
}

int tls13_derive_finished_key(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret, unsigned char *out,
                              size_t out_len) {
    return tls13_hkdf_expand(sc, md, secret, lbl("finished"), 8, nullptr, 0, out, out_len, 1);
}

namespace {

// HKDF-Extract(salt, input) on the core (salt: the digest's size; a null
// input is that many zero bytes) into out.  CT: only the lengths leak.
void core_extract(const kvrl::hmac::Core &core, const unsigned char *salt, const unsigned char *input, size_t input_len,
                  unsigned char *out) {
    const size_t n = core.size;
    kvrl::hmac::Keyed key;
    key.set(core, salt, n);
    kvrl::hmac::CoreState work;
    key.start(work);
    if (input != nullptr) {
        key.update(work, input, input_len);
    } else {
        kvrl::Wiped<unsigned char[kMaxHash]> zeros;
        key.update(work, zeros.v, n);
    }
    key.finish(work, out);
    key.wipe();
    KOVREL_mem_wipe(&work, sizeof work);
}

// The stages of the schedule whose secrets a step writes or reads, named
// so that no step tells them apart by the buffer that holds them.  Only
// the early secret matters to a step: the handshake secret's salt made
// with the binder key (ts_early_derived) belongs to it.
enum class Tls13Stage { early, handshake, master, other };

// The stage of a secret handed in by a caller that names it by its
// buffer (the binder code keeps the early secret of a client's external
// PSK that early data does not use in that PSK's session, not in the
// connection): the one place where a buffer stands for a stage.
Tls13Stage stage_of(SSL_CONNECTION *sc, const unsigned char *secret) {
    using namespace kvrl::ssl;
    if (secret == tls13_secret(sc, ts_early)) {
        return Tls13Stage::early;
    }
    if (secret == tls13_secret(sc, ts_handshake)) {
        return Tls13Stage::handshake;
    }
    return secret == tls13_secret(sc, ts_master) ? Tls13Stage::master : Tls13Stage::other;
}

// HKDF-Extract(Derive-Secret(prev, "derived", ""), input) into out, the
// secret of stage into; an absent prev or input is n zero bytes (as a key,
// the same as none).
int generate_secret(SSL_CONNECTION *sc, const EVP_MD *md, Engine &engine, const unsigned char *prev,
                    const unsigned char *input, size_t input_len, unsigned char *out, Tls13Stage into) {
    const size_t n = md_size(md);
    if (n == 0 || n > kMaxHash) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const Prefix pre = prefix_of(sc);
    if (into == Tls13Stage::early) {
        // A new early secret: the salt made for the old one goes with it.
        sc->tls13_early_derived_core = nullptr;
    }
    if (engine.core != nullptr) {
        const kvrl::hmac::Core &core = *engine.core;
        kvrl::Wiped<unsigned char[kMaxHash]> salt;
        if (prev != nullptr) {
            unsigned char empty_hash[kMaxHash];
            kvrl::hmac::empty_hash(core, empty_hash);
            kvrl::hmac::Keyed key;
            key.set(core, prev, n);
            const bool ok = core_expand_label(key, pre.p, pre.len, lbl("derived"), 7, empty_hash, n, salt.v, n);
            key.wipe();
            if (!ok) {
                return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
        }
        core_extract(core, salt.v, input, input_len, out);
        return 1;
    }
    if (engine.kdf == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    int mode = 1;  // extract only
    KVRL_PARAM params[8];
    size_t i = 0;
    params[i++] = KVRL_PARAM_make_int("mode", &mode);
    params[i++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
    if (input != nullptr) {
        params[i++] = KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(input), input_len);
    }
    if (prev != nullptr) {
        params[i++] = KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(prev), n);
    }
    params[i++] = KVRL_PARAM_make_octet_string("prefix", const_cast<unsigned char *>(pre.p), pre.len);
    params[i++] = KVRL_PARAM_make_octet_string("label", const_cast<unsigned char *>(lbl("derived")), 7);
    params[i] = KVRL_PARAM_make_end();
    if (EVP_KDF_derive(engine.kdf.get(), out, n, params) <= 0) {
        KOVREL_mem_wipe(out, n);
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

}  // namespace

int tls13_derive_binder_key(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *early,
                            const unsigned char *label, size_t label_len, const unsigned char *empty_hash,
                            unsigned char *binder_key) {
    using namespace kvrl::ssl;
    const size_t n = md_size(md);
    Engine engine = schedule_engine(sc->base.ctx, md);
    // Only the connection's own early secret has a handshake secret to
    // salt; another PSK's binder key is a plain expansion.
    if (engine.core == nullptr || stage_of(sc, early) != Tls13Stage::early || n == 0 || n > kMaxHash) {
        return expand_label(sc, engine, md, early, label, label_len, empty_hash, n, binder_key, n, 1);
    }
    // One keying of the early secret for both expansions.
    unsigned char *salt = tls13_secret(sc, ts_early_derived);
    const Prefix pre = prefix_of(sc);
    kvrl::hmac::Keyed key;
    key.set(*engine.core, early, n);
    const bool ok = core_expand_label(key, pre.p, pre.len, label, label_len, empty_hash, n, binder_key, n) &&
                    core_expand_label(key, pre.p, pre.len, lbl("derived"), 7, empty_hash, n, salt, n);
    key.wipe();
    if (!ok) {
        KOVREL_mem_wipe(binder_key, n);
        KOVREL_mem_wipe(salt, n);
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    sc->tls13_early_derived_core = engine.core;
    return 1;
}

int tls13_generate_secret(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *prev, const unsigned char *input,
                          size_t input_len, unsigned char *out) {
    Engine engine = schedule_engine(sc->base.ctx, md);
    return generate_secret(sc, md, engine, prev, input, input_len, out, stage_of(sc, out));
}

int tls13_derive_handshake_secret(SSL_CONNECTION *sc, const unsigned char *secret, size_t len) {
    using namespace kvrl::ssl;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    Engine engine = schedule_engine(sc->base.ctx, md);
    // The salt made with the binder key, when it is still the early
    // secret's (and made on the same digest).
    if (engine.core != nullptr && sc->tls13_early_derived_core == engine.core) {
        core_extract(*engine.core, tls13_secret(sc, ts_early_derived), secret, len, tls13_secret(sc, ts_handshake));
        return 1;
    }
    return generate_secret(sc, md, engine, tls13_secret(sc, ts_early), secret, len, tls13_secret(sc, ts_handshake),
                           Tls13Stage::handshake);
}

int tls13_generate_master_secret(SSL_CONNECTION *sc, unsigned char *out, const unsigned char *prev, size_t,
                                 size_t *out_len) {
    const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(sc);
    *out_len = md_size(md);
    Engine engine = schedule_engine(sc->base.ctx, md);
    return generate_secret(sc, md, engine, prev, nullptr, 0, out, stage_of(sc, out));
}

int tls13_select_record_algorithms(SSL_CONNECTION *sc) {
    using namespace kvrl::ssl;
    SSL_KEX_STATE &k = sc->kex;
    const SSL_CIPHER_SUITE *suite = sc->tls_state.chosen_suite;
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
    RecordAlgs alg{suite, nullptr, nullptr, 0, 0};
    int mac_type = 0;
    if (suite == nullptr || ssl_session_cipher_impls(sc->base.ctx, sc->session, nullptr, &alg.cipher, &alg.mac_md,
                                                     &mac_type, &alg.mac_size, nullptr, 0) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CIPHER_TYPE);
        return kex_enter_error(sc, AD_INTERNAL_ERROR);
    }
    alg.mac_type = mac_type;
    release_record_algorithms(k.new_cipher, k.new_digest);
    k.new_cipher = alg.cipher;
    k.new_digest = alg.mac_md;
    k.new_mac_type = alg.mac_type;
    k.new_mac_secret_size = alg.mac_size;
    return 1;
}

int tls13_change_cipher_state(SSL_CONNECTION *sc, int which) {
    using namespace kvrl::ssl;
    if ((which & cs_early) != 0) {
        return change_early(sc, which);
    }
    const bool client_keys = (which & (cs_client | cs_write)) == (cs_client | cs_write) ||
                             (which & (cs_server | cs_read)) == (cs_server | cs_read);
    const bool handshake = (which & cs_handshake) != 0;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    const RecordAlgs alg = pending_algs(sc);
    kvrl::Wiped<unsigned char[kMaxHash]> hash;
    size_t hash_len = md_size(md);
    if (md == nullptr || alg.cipher == nullptr || hash_len == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // The traffic secrets hash the transcript saved through ServerHello or
    // the server's Finished; only the resumption master secret (taken with
    // the client's application keys) hashes the transcript as it is now.
    const bool now = !handshake && client_keys;
    if (now ? current_hash(sc, hash.v, &hash_len) == 0 : transcript_start(sc, true) == 0) {
        return 0;
    }
    const unsigned char *input;
    const unsigned char *context;
    const char *label;
    const char *log_label;
    if (handshake) {
        input = tls13_secret(sc, ts_handshake);
        // Both directions' handshake keys hash through ServerHello, however
        // far the transcript has gone when they are installed.
        context = tls13_secret(sc, ts_handshake_traffic_transcript);
        label = client_keys ? "c hs traffic" : "s hs traffic";
        log_label = client_keys ? "CLIENT_HANDSHAKE_TRAFFIC_SECRET" : "SERVER_HANDSHAKE_TRAFFIC_SECRET";
    } else {
        input = tls13_secret(sc, ts_master);
        context = tls13_secret(sc, ts_server_finished_transcript);
        label = client_keys ? "c ap traffic" : "s ap traffic";
        log_label = client_keys ? "CLIENT_TRAFFIC_SECRET_0" : "SERVER_TRAFFIC_SECRET_0";
    }
    // The secrets of one stage (and the resumption and exporter ones from
    // the master secret) share an expander.
    Expander from_input(sc, md, input);
    if (!handshake && client_keys &&
        from_input.expand("res master", hash.v, hash_len, tls13_secret(sc, ts_resumption_master), hash_len) == 0) {
        return 0;
    }
    DerivedKeys d;
    unsigned char *finished =
        handshake ? tls13_secret(sc, client_keys ? ts_client_finished_key : ts_server_finished_key) : nullptr;
    if (derive_secret_key_and_iv(sc, md, alg, from_input, context, label, d, finished) == 0) {
        return 0;
    }
    if (!handshake) {
        if (client_keys) {
            std::memcpy(tls13_secret(sc, ts_client_app_traffic), d.secret.v, hash_len);
        } else {
            std::memcpy(tls13_secret(sc, ts_server_app_traffic), d.secret.v, hash_len);
            if (from_input.expand("exp master", context, hash_len, tls13_secret(sc, ts_exporter_master), hash_len) ==
                    0 ||
                ssl_log_labelled_secret(sc, "EXPORTER_SECRET", tls13_secret(sc, ts_exporter_master), hash_len) == 0) {
                return 0;
            }
        }
    }
    if (ssl_log_labelled_secret(sc, log_label, d.secret.v, hash_len) == 0) {
        return 0;
    }
    const bool write = (which & cs_write) != 0;
    if (advance_dtls_epoch(sc, which, handshake ? 2 : 3) == 0) {
        return 0;
    }
    return install(sc, write ? 1 : 0, handshake ? 2 : 3, md, alg, d, 0);
}

int tls13_update_key(SSL_CONNECTION *sc, int sending) {
    using namespace kvrl::ssl;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    const size_t hash_len = md_size(md);
    if (hash_len == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const bool server_dir = (sending != 0) == (sc->server != 0);
    unsigned char *stored = tls13_secret(sc, server_dir ? ts_server_app_traffic : ts_client_app_traffic);
    const RecordAlgs alg = pending_algs(sc);
    DerivedKeys d;
    Expander from_stored(sc, md, stored);
    if (derive_secret_key_and_iv(sc, md, alg, from_stored, nullptr, "traffic upd", d) == 0) {
        return 0;
    }
    std::memcpy(stored, d.secret.v, hash_len);
    if (is_dtls(sc) && dtls1_advance_epoch(sc, sending ? cs_write : cs_read) == 0) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (install(sc, sending ? 1 : 0, 3, md, alg, d, 0) == 0) {
        return 0;
    }
    return ssl_log_labelled_secret(sc, server_dir ? "SERVER_TRAFFIC_SECRET_N" : "CLIENT_TRAFFIC_SECRET_N", stored,
                                   hash_len);
}

size_t tls13_final_finish_mac(SSL_CONNECTION *sc, const char *label, size_t, unsigned char *out) {
    using namespace kvrl::ssl;
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    if (md == nullptr) {
        return size_t(KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR));
    }
    kvrl::Wiped<unsigned char[kMaxHash]> hash, local_key;
    size_t hash_len = 0;
    const unsigned char *key;
    const char *server_label = sc->base.method->enc->server_label;
    const bool server = server_label != nullptr && label != nullptr && std::strcmp(label, server_label) == 0;
    const bool in_handshake = sc->tls_state.own_finished_len == 0 || sc->tls_state.peer_finished_len == 0;
    // The client's Finished in the handshake hashes the transcript through
    // the server's Finished and whatever the client sent since (its
    // certificate, EndOfEarlyData): with nothing since, the saved hash.
    const size_t saved_len = md_size(md);
    if (!server && in_handshake && saved_len != 0 && sc->server_finished_transcript_mark != 0 &&
        sc->server_finished_transcript_mark == sc->transcript_bytes + 1) {
        std::memcpy(hash.v, tls13_secret(sc, ts_server_finished_transcript), saved_len);
        hash_len = saved_len;
    } else if (current_hash(sc, hash.v, &hash_len) == 0) {
        return 0;
    }
    if (server) {
        key = tls13_secret(sc, ts_server_finished_key);
    } else if (in_handshake) {
        key = tls13_secret(sc, ts_client_finished_key);
    } else {
        // Post-handshake authentication (RFC 8446 section 4.6.2): the key
        // comes from the current client application traffic secret.
        if (tls13_derive_finished_key(sc, md, tls13_secret(sc, ts_client_app_traffic), local_key.v, hash_len) == 0) {
            return 0;
        }
        key = local_key.v;
    }
    const size_t out_len = tls13_hmac(sc->base.ctx, md, key, hash_len, hash.v, hash_len, out, 128);
    if (out_len == 0) {
        return size_t(KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR));
    }
    return out_len;
}

size_t tls13_hmac(const SSL_CTX *ctx, const EVP_MD *md, const unsigned char *key, size_t keylen,
                  const unsigned char *data, size_t datalen, unsigned char *out, size_t outsize) {
    if (ctx == nullptr || md == nullptr || out == nullptr) {
        return 0;
    }
    const kvrl::hmac::Core *core = schedule_core(ctx, md);
    if (core != nullptr) {
        if (core->size > outsize) {
            return 0;
        }
        kvrl::hmac::Keyed k;
        kvrl::hmac::CoreState work;
        k.set(*core, key, keylen);
        k.start(work);
        k.update(work, data, datalen);
        k.finish(work, out);
        k.wipe();
        KOVREL_mem_wipe(&work, sizeof work);
        return core->size;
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
    static const unsigned char kNone[1] = {0};
    if (hash_len == 0 ||
        EVP_Digest(context != nullptr ? context : kNone, context != nullptr ? context_len : 0, ctx_hash.v, &n, md,
                   nullptr) <= 0 ||
        EVP_Digest(kNone, 0, empty_hash.v, &n, md, nullptr) <= 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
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
    const size_t server_finished = sc->server ? sc->tls_state.own_finished_len : sc->tls_state.peer_finished_len;
    if (md == nullptr || server_finished == 0 || sc->handshake_machine.hand_state == HS_SW_FINISHED) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return export_from(sc, md, tls13_secret(sc, ts_exporter_master), out, out_len, label, label_len,
                       use_context ? context : nullptr, use_context ? context_len : 0);
}

int tls13_early_keying_material_export(SSL_CONNECTION *sc, unsigned char *out, size_t out_len, const char *label,
                                       size_t label_len, const unsigned char *context, size_t context_len) {
    using namespace kvrl::ssl;
    const bool allowed = sc->extension_state.early_data == 2 || (!sc->server && sc->early_data_state != 0);
    const SSL_CIPHER_SUITE *suite = !sc->server && sc->early_data_session != nullptr
                                        ? sc->early_data_session->cipher
                                        : (sc->session != nullptr ? sc->session->cipher : nullptr);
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

int tls13_save_server_finished_transcript(SSL_CONNECTION *sc) {
    if (save_transcript(sc, kvrl::ssl::ts_server_finished_transcript) == 0) {
        return 0;
    }
    sc->server_finished_transcript_mark = sc->transcript_bytes + 1;
    return 1;
}

int tls13_save_handshake_traffic_transcript(SSL_CONNECTION *sc) {
    return save_transcript(sc, kvrl::ssl::ts_handshake_traffic_transcript);
}
