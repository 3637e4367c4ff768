// The pseudo-random function of TLS 1.0 to 1.2 (RFC 2246 and RFC 5246
// section 5): P_hash over one digest, or for "MD5-SHA1" the XOR of P_MD5
// and P_SHA1 over the two halves of the secret.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// Whether sha1_mac is set is also the mode switch: prf runs the two-hash XOR form exactly when it
// holds a context.
struct Tls1PrfCtx {
    PROV_CTX *provctx;
    kvrl::kdf::MacCtx mac;       // HMAC over the digest, or over MD5
    kvrl::kdf::MacCtx sha1_mac;  // HMAC over SHA-1 in the MD5/SHA-1 form only
    Octets secret;
    Octets seed;  // every seed piece since the last reset

    explicit Tls1PrfCtx(PROV_CTX *p) : provctx(p) {}
    void reset() {
        PROV_CTX *p = provctx;
        this->~Tls1PrfCtx();
        new (this) Tls1PrfCtx(p);
    }
    // Stops at the first failure with the target partly overwritten, so a caller must not go on
    // using it as a copy.
    [[nodiscard]] bool copy_from(const Tls1PrfCtx &s) {
        return kvrl::kdf::dup_mac(mac, s.mac) && kvrl::kdf::dup_mac(sha1_mac, s.sha1_mac) &&
               secret.copy_from(s.secret) && seed.copy_from(s.seed);
    }
};

// Slots of the single-valued parameters. The seed has none: up to several pieces may come in one
// call, and they are read from Located::many.
enum Slot : size_t { kProps, kDigest, kSecret };

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kSecret>("secret", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::many("seed", 6, KVRL_PARAM_OCTETS),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// (Re)makes *m as HMAC over the named digest.
bool load_hmac(Tls1PrfCtx &c, kvrl::kdf::MacCtx &m, const char *digest, const KVRL_PARAM *propq) {
    EVP_MAC_CTX *raw = m.release();
    const int ok = kvrl_prov_macctx_load_from_params(&raw, nullptr, nullptr, nullptr, propq, "HMAC", nullptr, digest,
                                                     kvrl::kdf::libctx_of(c.provctx));
    m.reset(raw);
    return ok != 0;
}

int kdf_tls1_prf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<Tls1PrfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSet, l)) {
        return 0;
    }
    if (const KVRL_PARAM *d = l.at[kDigest]; d != nullptr) {
        const KVRL_PARAM *propq = l.at[kProps];
        const char *name = nullptr;
        if (KVRL_PARAM_get_utf8_string_ptr(d, &name) == 0 || name == nullptr) {
            return 0;
        }
        // The combined name is compared without regard to case and becomes two separate HMACs,
        // fetched with the same properties.
        if (KOVREL_str_compare_nocase(name, "MD5-SHA1") == 0) {
            if (!load_hmac(*c, c->mac, "MD5", propq) || !load_hmac(*c, c->sha1_mac, "SHA1", propq)) {
                return 0;
            }
        } else {
            // Dropped before the new load. Otherwise a context that went from "MD5-SHA1" to a
            // single digest would keep running the XOR form.
            c->sha1_mac.reset();
            if (!load_hmac(*c, c->mac, name, propq)) {
                return 0;
            }
        }
        // The digest itself only for the test of its kind; the MAC
        // contexts are already replaced.
        kvrl::kdf::Digest probe;
        if (kvrl_prov_digest_load_from_params(&probe.held, d, propq, kvrl::kdf::libctx_of(c->provctx)) == 0) {
            return 0;
        }
        if (probe.md() != nullptr && EVP_MD_xof(probe.md()) != 0) {
            return KVRL_KDF_FAIL(PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        }
    }
    if (l.at[kSecret] != nullptr && !c->secret.set(*l.at[kSecret])) {
        return 0;
    }
    // Seed pieces accumulate over calls; empty ones add nothing.
    size_t total = c->seed.size();
    for (size_t i = 0; i < l.nmany; ++i) {
        const KVRL_PARAM *p = l.many[i];
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return 0;
        }
        if (p->data != nullptr && p->data_size > 0) {
            if (total > SIZE_MAX - p->data_size) {
                return 0;
            }
            total += p->data_size;
        }
    }
    // An unchanged total means there is nothing to append. Otherwise the old seed and the new
    // pieces are joined in a separate buffer, in the order given, so a failed allocation leaves
    // the stored seed as it was.
    if (total != c->seed.size()) {
        Octets grown;
        if (!grown.zeroed(total)) {
            return 0;
        }
        size_t at = c->seed.size();
        if (at > 0) {
            std::memcpy(grown.data(), c->seed.data(), at);
        }
        for (size_t i = 0; i < l.nmany; ++i) {
            const KVRL_PARAM *p = l.many[i];
            if (p->data != nullptr && p->data_size > 0) {
                std::memcpy(grown.data() + at, p->data, p->data_size);
                at += p->data_size;
            }
        }
        if (!c->seed.assign(grown.data(), grown.size())) {
            return 0;
        }
    }
    return 1;
}

// P_hash(secret, seed) into out: A(0) = seed, A(i) = HMAC(secret, A(i-1)),
// the output HMAC(secret, A(i) || seed) for i = 1, 2, ...  The chunk
// context, duplicated once it has taken A(i), also gives A(i+1).
bool p_hash(EVP_MAC_CTX *m, const unsigned char *secret, size_t secret_len, const Octets &seed, unsigned char *out,
            size_t len) {
    // An empty secret is passed as a real pointer with length 0, so that it reads as an empty key
    // and not as no key at all.
    static constexpr unsigned char kNoKey[1] = {0};
    if (EVP_MAC_init(m, secret_len > 0 ? secret : kNoKey, secret_len, nullptr) == 0) {
        return false;
    }
    const size_t n = EVP_MAC_CTX_get_mac_size(m);
    if (n == 0) {
        return false;
    }
    // Holds each A(i) and the final block, and is wiped on leaving. Its size is handed to every
    // final call that writes here.
    kvrl::Wiped<unsigned char[64]> work;
    const auto feed = [](const kvrl::kdf::MacCtx &c, const unsigned char *p, size_t l) {
        return l == 0 || EVP_MAC_update(c.get(), p, l) != 0;
    };
    // Once fed the seed, this context yields A(1) when finalised. m itself is only duplicated from
    // here on, so its keyed state serves all rounds.
    kvrl::kdf::MacCtx a(EVP_MAC_CTX_dup(m));
    if (!a || !feed(a, seed.data(), seed.size())) {
        return false;
    }
    for (;;) {
        size_t outl = 0;
        if (EVP_MAC_final(a.get(), work.v, &outl, sizeof work.v) == 0) {
            return false;
        }
        a.reset();
        kvrl::kdf::MacCtx chunk(EVP_MAC_CTX_dup(m));
        if (!chunk || !feed(chunk, work.v, outl)) {
            return false;
        }
        // Must come before the seed is added: at this point chunk has taken just A(i), which is
        // the whole input of A(i+1). The copy is skipped when this round is the last.
        if (len > n && !(a = kvrl::kdf::MacCtx(EVP_MAC_CTX_dup(chunk.get())))) {
            return false;
        }
        if (!feed(chunk, seed.data(), seed.size())) {
            return false;
        }
        // The last round, full or partial, goes through work. With a 32-byte MAC and len = 72, two
        // rounds write 32 bytes each to out, and the third computes 32 and copies 8.
        if (len <= n) {
            if (EVP_MAC_final(chunk.get(), work.v, &outl, sizeof work.v) == 0) {
                return false;
            }
            std::memcpy(out, work.v, len);
            return true;
        }
        if (EVP_MAC_final(chunk.get(), out, &outl, len) == 0) {
            return false;
        }
        out += n;
        len -= n;
    }
}

bool prf(Tls1PrfCtx &c, unsigned char *out, size_t len) {
    if (!c.sha1_mac) {
        return p_hash(c.mac.get(), c.secret.data(), c.secret.size(), c.seed, out, len);
    }
    // The halves share the middle byte of an odd-length secret.
    const size_t half = (c.secret.size() + 1) / 2;
    Octets sha1_part;
    // P_MD5 is written straight to out, while P_SHA1 needs a buffer of its own until the XOR
    // below. Both run over the same full seed.
    if (!p_hash(c.mac.get(), c.secret.data(), half, c.seed, out, len) || !sha1_part.zeroed(len) ||
        !p_hash(c.sha1_mac.get(), c.secret.data() + c.secret.size() - half, half, c.seed, sha1_part.data(), len)) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        out[i] ^= sha1_part.data()[i];
    }
    return true;
}

// Parameters are applied before the checks, so they may supply what is still missing. Since seeds
// accumulate, a second derive that passes the same seed again runs over both copies unless the
// context was reset in between.
int kdf_tls1_prf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<Tls1PrfCtx *>(vctx);
    if (!kvrl_prov_is_running() || kdf_tls1_prf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (!c->mac) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    if (!c->secret.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SECRET);
    }
    // These checks return before out is written; only prf produces output.
    if (c->seed.size() == 0) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SEED);
    }
    if (len == 0) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
    }
    // A failed derive leaves no partial output behind.
    return kvrl::kdf::finish(prf(*c, out, len), out, len);
}

// The PRF can give any length, so "size" needs neither a digest nor the context's contents.
int tls1_prf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    return vctx != nullptr ? kvrl::kdf::get_size_only(params, kvrl::kdf::kUnbounded) : 0;
}

const KVRL_PARAM *tls1_prf_settable(void *, void *) { return kSetList.data(); }

using Fns = kvrl::kdf::Functions<Tls1PrfCtx>;

}  // namespace

KVRL_KDF_TABLE(kvrl_tls1_prf_functions, Tls1PrfCtx, Fns::newctx, kdf_tls1_prf_derive, tls1_prf_settable,
               kdf_tls1_prf_set_ctx_params, kvrl::kdf::size_gettable, tls1_prf_get_ctx_params);
