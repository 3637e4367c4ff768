// The key derivations of IKEv2 (RFC 7296 sections 2.13, 2.14, 2.17 and
// 2.18) with HMAC over SHA-1 or SHA-2 as prf: SKEYSEED, the keying
// material prf+ of IKE and child SAs, and SKEYSEED of a rekeyed IKE SA.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// Selects the formula in derive. The setter accepts the range from kSkeyseed to kRekey, so the
// values must stay contiguous, and derive handles kRekey in its default case.
enum Mode : int { kSkeyseed = 0, kDkm = 1, kRekey = 2 };

// Longest output of kDkm in bytes. With SHA-1, the shortest digest on the list, it takes 103
// blocks of 20 bytes, well within the 255 that the one-byte counter of prf+ allows.
constexpr size_t kMaxDkm = 2048;

// Inputs of all three modes, kept between calls. The setter stores them, and derive checks which
// are there and picks the formula by mode. Since nothing is dropped after a derive, an input left
// from an earlier one still counts in the next, which matters in kDkm, where the mere presence of
// a field chooses the formula.
struct Ikev2Ctx {
    PROV_CTX *provctx;
    kvrl::kdf::Digest digest;
    Octets secret;  // g^ir (the new g^ir when rekeying)
    Octets seed;    // SKEYSEED
    Octets ni;
    Octets nr;
    Octets spii;
    Octets spir;
    Octets key;  // SK_d
    int mode = kSkeyseed;

    explicit Ikev2Ctx(PROV_CTX *p) : provctx(p) {}
    // Saves provctx, then destroys and rebuilds the object in place, which drops all inputs and
    // puts the mode back to kSkeyseed.
    void reset() {
        PROV_CTX *p = provctx;
        this->~Ikev2Ctx();
        new (this) Ikev2Ctx(p);
    }
    // Stops at the first copy that fails, so a false return can leave the target partly filled.
    // provctx is not copied; the target keeps its own.
    [[nodiscard]] bool copy_from(const Ikev2Ctx &s) {
        mode = s.mode;
        return digest.copy_from(s.digest) && secret.copy_from(s.secret) && seed.copy_from(s.seed) &&
               ni.copy_from(s.ni) && nr.copy_from(s.nr) && spii.copy_from(s.spii) && spir.copy_from(s.spir) &&
               key.copy_from(s.key);
    }
};

// Indices into Located::at, tied to the parameter names by kSet; a null entry means the caller did
// not pass that parameter.
enum Slot : size_t { kProps, kDigest, kNi, kNr, kSpii, kSpir, kSeed, kKey, kSecret, kMode };

// clang-format off
constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kNi>("ni", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kNr>("nr", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSpii>("spii", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSpir>("spir", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSeed>("seed", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kKey>("key", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSecret>("secret", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kMode>("mode", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// clang-format on

constexpr const char *kDigests[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

// The new nonce is stored first and then checked: a refused length stays
// stored, and a derive checks only that both nonces are present.
bool set_nonce(Octets &nonce, const KVRL_PARAM &p) {
    if (!nonce.set(p)) {
        return false;
    }
    if (nonce.size() < 8 || nonce.size() > 256) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_NONCE_LENGTH);
    }
    return true;
}

// Applies the parameters one after another without rollback: when one is refused, those handled
// before it stay stored.
int kdf_ikev2kdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<Ikev2Ctx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSet, l, "ikev2_set_ctx_params_decoder")) {
        return 0;
    }
    if (l.at[kDigest] != nullptr) {
        if (kvrl_prov_digest_load_from_params(&c->digest.held, l.at[kDigest], l.at[kProps],
                                              kvrl::kdf::libctx_of(c->provctx)) == 0) {
            return 0;
        }
        const EVP_MD *md = c->digest.md();
        if (md == nullptr) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
        }
        // Only the digests listed in kDigests may serve as prf; one match is enough.
        bool allowed = false;
        for (const char *name : kDigests) {
            allowed = allowed || EVP_MD_is_a(md, name) != 0;
        }
        if (!allowed) {
            return 0;  // no error; the digest stays loaded
        }
    }
    if ((l.at[kNi] != nullptr && !set_nonce(c->ni, *l.at[kNi])) ||
        (l.at[kNr] != nullptr && !set_nonce(c->nr, *l.at[kNr]))) {
        return 0;
    }
    const std::pair<Slot, Octets *> fields[] = {
        {kSpii, &c->spii}, {kSpir, &c->spir}, {kSecret, &c->secret}, {kSeed, &c->seed}, {kKey, &c->key}};
    for (const auto &[slot, field] : fields) {
        if (l.at[slot] != nullptr && !field->set(*l.at[slot])) {
            return 0;
        }
    }
    // The mode is read into a local and checked first, so a refused value leaves the old mode in
    // force.
    if (const KVRL_PARAM *p = l.at[kMode]; p != nullptr) {
        int mode = 0;
        if (KVRL_PARAM_get_int(p, &mode) == 0) {
            return 0;
        }
        if (mode < kSkeyseed || mode > kRekey) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_MODE);
        }
        c->mode = mode;
    }
    return 1;
}

// The shared secret as long as its group's element: a length from 28 to
// 1023 that is no group's is padded with leading zeros to the next one.
int ikev2_check_secret_and_pad(Ikev2Ctx *ctx) {
    static constexpr size_t kSizes[] = {32, 48, 66, 128, 256, 384, 512, 768, 1024};
    const size_t n = ctx->secret.size();
    // No secret is fine here, because kDkm may run without g^ir; the modes that need one have
    // refused an empty secret before calling.
    if (n == 0) {
        return 1;
    }
    for (size_t s : kSizes) {
        if (n == s) {
            return 1;
        }
    }
    if (n < 28 || n > 1023) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_SECRET_LENGTH);
    }
    // Takes the first size above n, which relies on kSizes being in ascending order. As n is at
    // most 1023 here, 1024 is always left as a last choice and target cannot stay 0.
    size_t target = 0;
    for (size_t s : kSizes) {
        if (target == 0 && s > n) {
            target = s;
        }
    }
    Octets padded;
    if (!padded.zeroed(target)) {
        return KVRL_KDF_FAIL(ERR_R_MALLOC_FAILURE);
    }
    // Right-aligns the secret in the zeroed buffer: 60 bytes become 66, with six zeros in front.
    // The padded value replaces the stored one, so a second derive finds an exact size and changes
    // nothing.
    std::memcpy(padded.data() + target - n, ctx->secret.data(), n);
    return ctx->secret.assign(padded.data(), padded.size()) ? 1 : 0;
}

// prf+ (RFC 7296 section 2.13): T1 = prf(K, [prefix] | S1 | S2 | [S3 | S4]
// | 0x01), Tn = prf(K, Tn-1 | ... | n), the blocks gathered in one buffer
// of whole blocks and the first out_len bytes copied out.
int ikev2_prf_plus(KVRL_LIB_CTX *libctx, unsigned char *out, size_t out_len, const EVP_MD *md, const unsigned char *key,
                   size_t key_len, const unsigned char *s1, size_t s1_len, const unsigned char *s2, size_t s2_len,
                   const unsigned char *s3, size_t s3_len, const unsigned char *s4, size_t s4_len,
                   const unsigned char *prefix, size_t prefix_len) {
    const size_t h = kvrl::kdf::md_size(md);
    if (h == 0) {
        return 0;
    }
    if (out_len == 0) {
        return 1;
    }
    // Rounds up to whole blocks: 100 bytes with a 32-byte digest give (100 + 31) / 32 = 4 blocks,
    // a buffer of 128 bytes. More than 255 blocks would wrap the one-byte counter.
    const size_t blocks = (out_len + h - 1) / h;
    Octets buf;
    if (blocks > 255 || !buf.zeroed(blocks * h)) {
        return 0;
    }
    kvrl::kdf::MacCtx m = kvrl::kdf::hmac_new(libctx, nullptr, md);
    if (!m) {
        return 0;
    }
    // Empty pieces count as success and are skipped without calling the MAC.
    const auto feed = [&m](const unsigned char *p, size_t n) { return n == 0 || EVP_MAC_update(m.get(), p, n) != 0; };
    for (size_t i = 1; i <= blocks; ++i) {
        const unsigned char counter = static_cast<unsigned char>(i);
        unsigned char *t = buf.data() + (i - 1) * h;
        size_t outl = 0;
        // Each block starts a new HMAC under the same key. From the second on, the previous block,
        // which lies h bytes before t, goes in first; the prefix and the seeds are then repeated
        // in full, and the counter comes last. s4 is fed only if s3 is given.
        if (EVP_MAC_init(m.get(), key, key_len, nullptr) == 0 || (i > 1 && !feed(t - h, h)) ||
            (prefix != nullptr && !feed(prefix, prefix_len)) || !feed(s1, s1_len) || !feed(s2, s2_len) ||
            (s3 != nullptr && (!feed(s3, s3_len) || !feed(s4, s4_len))) || !feed(&counter, 1) ||
            EVP_MAC_final(m.get(), t, &outl, h) == 0 || outl != h) {
            return 0;
        }
    }
    std::memcpy(out, buf.data(), out_len);
    return 1;
}

// One prf: HMAC(key, pieces) into out, which is the digest's size.
bool prf(const Ikev2Ctx &c, const Octets &key, const kvrl::kdf::Piece *pieces, size_t n, unsigned char *out,
         size_t len) {
    kvrl::kdf::MacCtx m = kvrl::kdf::hmac_new(kvrl::kdf::libctx_of(c.provctx), nullptr, c.digest.md());
    if (!m || EVP_MAC_init(m.get(), key.data(), key.size(), nullptr) == 0) {
        return false;
    }
    size_t outl = 0;
    // The output must fill len exactly. Callers check beforehand that len is the digest size.
    return kvrl::kdf::mac_pieces(m.get(), pieces, n, out, len, &outl) && outl == len;
}

// What every mode needs: a digest of some size and both nonces.
int ikev2_common_check_ctx_params(const Ikev2Ctx *ctx) {
    if (ctx->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    if (kvrl::kdf::md_size(ctx->digest.md()) == 0) {
        return 0;
    }
    if (!ctx->ni.present() || !ctx->nr.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_NONCE);
    }
    return 1;
}

// Stores any parameters passed along, then checks what all modes share before turning to the
// chosen one. The lengths and inputs of a mode are checked before its MAC runs.
int kdf_ikev2kdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<Ikev2Ctx *>(vctx);
    if (!kvrl_prov_is_running() || kdf_ikev2kdf_set_ctx_params(ctx, params) == 0 ||
        ikev2_common_check_ctx_params(ctx) == 0) {
        return 0;
    }
    Ikev2Ctx &c = *ctx;
    const size_t h = kvrl::kdf::md_size(c.digest.md());
    KVRL_LIB_CTX *libctx = kvrl::kdf::libctx_of(c.provctx);
    switch (c.mode) {
    case kSkeyseed: {
        // SKEYSEED = prf(Ni | Nr, g^ir)
        if (c.secret.empty()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_SECRET);
        }
        if (len != h) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        Octets nonces;
        // The HMAC key is handed over as a whole, so the nonces are joined in one buffer: 16 and
        // 32 bytes make a 48-byte key. Padding may replace the secret's buffer, so the piece
        // pointing to it is built only afterwards.
        if (ikev2_check_secret_and_pad(&c) == 0 || !nonces.zeroed(c.ni.size() + c.nr.size())) {
            return false;
        }
        std::memcpy(nonces.data(), c.ni.data(), c.ni.size());
        std::memcpy(nonces.data() + c.ni.size(), c.nr.data(), c.nr.size());
        const kvrl::kdf::Piece piece{c.secret.data(), c.secret.size()};
        return prf(c, nonces, &piece, 1, out, len);
    }
    case kDkm:
        // The presence of SPIi selects the key material of an IKE SA; without it the formula for a
        // child SA is used. The first form refuses a held secret, so a context that has just
        // computed SKEYSEED must be reset, and its inputs set again, before it can serve here.
        if (c.spii.present()) {
            // prf+(SKEYSEED, Ni | Nr | SPIi | SPIr)
            if (c.spii.empty() || c.spir.empty() || c.secret.present()) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_PARAMETERS_FOR_DKM);
            }
            if (c.seed.empty()) {
                return KVRL_KDF_FAIL(PROV_R_MISSING_KEY);
            }
            // SKEYSEED is itself a prf output and so exactly one digest long. The output may range
            // from one digest to kMaxDkm, that is 32 to 2048 bytes with SHA-256.
            if (c.seed.size() != h || len < h || len > kMaxDkm) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
            }
            return ikev2_prf_plus(libctx, out, len, c.digest.md(), c.seed.data(), c.seed.size(), c.ni.data(),
                                  c.ni.size(), c.nr.data(), c.nr.size(), c.spii.data(), c.spii.size(), c.spir.data(),
                                  c.spir.size(), nullptr, 0) != 0;
        }
        // prf+(SK_d, [g^ir] | Ni | Nr)
        if (c.spir.present()) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_PARAMETERS_FOR_DKM);
        }
        if (c.key.empty()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_DKM);
        }
        if (len < h || len > kMaxDkm) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        // An absent secret means a derivation without g^ir, while one that was set but is empty is
        // an error.
        if (c.secret.present() && c.secret.size() == 0) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_SECRET);
        }
        // Padding comes first because leading zeros of g^ir are part of the HMAC input. The secret
        // goes in as the prefix, ahead of the nonces in every block, and a null prefix leaves it
        // out.
        return ikev2_check_secret_and_pad(&c) != 0 &&
               ikev2_prf_plus(libctx, out, len, c.digest.md(), c.key.data(), c.key.size(), c.ni.data(), c.ni.size(),
                              c.nr.data(), c.nr.size(), nullptr, 0, nullptr, 0,
                              c.secret.present() ? c.secret.data() : nullptr, c.secret.size()) != 0;
    default: {
        // SKEYSEED = prf(SK_d (old), g^ir (new) | Ni | Nr)
        if (c.secret.empty()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_SECRET);
        }
        if (c.key.empty()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_DKM);
        }
        // The old SK_d is the HMAC key and must be one digest long, as must the output, which is a
        // single prf block.
        if (c.key.size() != h || len != h) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        if (ikev2_check_secret_and_pad(&c) == 0) {
            return false;
        }
        // Built after the padding, which may have moved the secret to a new buffer.
        const kvrl::kdf::Piece pieces[] = {
            {c.secret.data(), c.secret.size()}, {c.ni.data(), c.ni.size()}, {c.nr.data(), c.nr.size()}};
        return prf(c, c.key, pieces, 3, out, len);
    }
    }
}

// Reports the digest size whatever the mode, although kDkm also accepts longer outputs. Without a
// digest there is no size, and the call fails.
bool size_of(const void *vctx, size_t *v) {
    const EVP_MD *md = static_cast<const Ikev2Ctx *>(vctx)->digest.md();
    if (md == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    *v = kvrl::kdf::md_size(md);
    return *v != 0;
}

int kdf_ikev2kdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    return vctx != nullptr ? kvrl::kdf::get_size(params, [vctx](size_t &v) { return size_of(vctx, &v); }) : 0;
}

const KVRL_PARAM *ikev2_settable(void *, void *) { return kSetList.data(); }

using Fns = kvrl::kdf::Functions<Ikev2Ctx>;

}  // namespace

KVRL_KDF_TABLE(kvrl_ikev2_kdf_functions, Ikev2Ctx, Fns::newctx, kdf_ikev2kdf_derive, ikev2_settable,
               kdf_ikev2kdf_set_ctx_params, kvrl::kdf::size_gettable, kdf_ikev2kdf_get_ctx_params);
