// PBKDF2 (RFC 8018, section 5.2) over HMAC, with the optional lower bounds
// of NIST SP 800-132 switched on by "pkcs5" = 0.
#include "kdf_common.h"
#include "kdf_tables.h"

#include "internal/endian.h"
#include "internal/handout.h"
#include "internal/hmac.h"

#include <climits>

namespace {

// Stretches a password into a key of the requested length by XORing chains of HMAC outputs, one
// chain per output block. Parameters are checked and stored in the context, which starts with
// SHA1, 2048 iterations and the lower bounds off. The derive applies any parameters passed with
// it, checks the stored values together with the key length, and then lets run fill the buffer.
// The same bounds function serves both stages, with passing values standing in for whatever is not
// being tested.
constexpr uint64_t kDefaultIter = 2048;
constexpr uint64_t kMinIter = 1000;  // with the lower bounds
constexpr size_t kMinSalt = 16;      // bytes
// Compared in bytes: 112 / 8 = 14, so a 13-byte key is refused and a 14-byte key passes.
constexpr size_t kMinKeyBits = 112;

struct Pbkdf2;

// The lower bounds: with checks, a password, a key of 112 bits, a salt of
// 16 bytes and 1000 iterations; without, only a count of at least 1.
int lower_bound_check_passed(const Pbkdf2 *, size_t saltlen, uint64_t iter, size_t keylen, size_t passlen,
                             int lower_bound_checks) {
    if (lower_bound_checks == 0) {
        // A count of 0 must be refused even here: run computes the first HMAC unconditionally, so
        // 0 would give the same key as 1.
        return iter >= 1 ? 1 : KVRL_KDF_FAIL(PROV_R_INVALID_ITERATION_COUNT);
    }
    if (passlen == 0) {
        return KVRL_KDF_FAIL(PROV_R_PASSWORD_STRENGTH_TOO_WEAK);
    }
    if (keylen < kMinKeyBits / 8) {
        return KVRL_KDF_FAIL(PROV_R_KEY_SIZE_TOO_SMALL);
    }
    if (saltlen < kMinSalt) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_SALT_LENGTH);
    }
    if (iter < kMinIter) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_ITERATION_COUNT);
    }
    return 1;
}
// The values that pass, for a test of one value at parameter time.
constexpr size_t kPassSalt = INT_MAX;
// When a salt of 8 bytes is set with the checks on, this count, kPassKey and kPassPass get
// through, so only the salt can fail.
constexpr uint64_t kPassIter = UINT64_MAX;
constexpr size_t kPassKey = SIZE_MAX;
constexpr size_t kPassPass = 1;

struct HmacFree {
    void operator()(HMAC_CTX *h) const noexcept { kvrl_hmac_ctx_free(h); }
};
using Hmac = std::unique_ptr<HMAC_CTX, HmacFree>;

using Entries = kvrl::kdf::PasswordEntries;

struct Pbkdf2 : kvrl::kdf::Password {
    // Nonzero when the bounds apply, the inverse of the "pkcs5" parameter.
    int lower_bound_checks = 0;

    explicit Pbkdf2(PROV_CTX *p) : Password(p, kDefaultIter) {
        // A failed fetch leaves no digest; the derive then fails.
        (void)kvrl_prov_digest_fetch(&digest.held, kvrl::kdf::libctx_of(provctx), "SHA1", nullptr);
    }

    // The flag belongs to this type, so the base copy cannot carry it.
    bool copy_from(const Pbkdf2 &o) {
        lower_bound_checks = o.lower_bound_checks;
        return Password::copy_from(o);
    }

    static constexpr auto kSet = kvrl::kdf::password::table(
        kvrl::kdf::password::kIter,
        kvrl::params::locate<&Entries::own>("pkcs5", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)));
    static constexpr auto kSetList = kvrl::params::describe(kSet.fields);

    // The derivation proper: a template HMAC context keyed once with the
    // password, copied into a working context for every HMAC.
    bool run(const EVP_MD *md, size_t hlen, unsigned char *out, size_t outlen) const {
        // Keying HMAC hashes the padded password; copying the keyed template avoids repeating that
        // for every iteration. The final call uses up the working context, so each HMAC needs a
        // new copy. The cast of the password length relies on the INT_MAX check in the derive.
        Hmac tmpl(kvrl_hmac_ctx_new());
        Hmac work(kvrl_hmac_ctx_new());
        if (tmpl == nullptr || work == nullptr ||
            kvrl_hmac_init(tmpl.get(), pass.data(), static_cast<int>(pass.size()), md, nullptr) == 0) {
            return false;
        }
        kvrl::Wiped<unsigned char[64]> u;
        // Blocks count from 1. With a 20-byte digest and 50 bytes wanted, blocks 1 and 2 give 20
        // bytes each and block 3 gives 10.
        for (uint32_t i = 1; outlen != 0; ++i) {
            const size_t n = outlen < hlen ? outlen : hlen;
            unsigned char counter[4];
            // The counter follows the salt as four big-endian bytes, 00 00 00 01 for the first
            // block.
            kvrl::store_be32(counter, i);
            unsigned int ulen = 0;
            if (kvrl_hmac_ctx_copy(work.get(), tmpl.get()) == 0 ||
                kvrl_hmac_update(work.get(), salt.data(), salt.size()) == 0 ||
                kvrl_hmac_update(work.get(), counter, sizeof counter) == 0 ||
                kvrl_hmac_final(work.get(), u.v, &ulen) == 0) {
                return false;
            }
            std::memcpy(out, u.v, n);
            // Starts at 2 because the first HMAC is already in out; a count of 1 skips the loop.
            // Each round hashes all hlen bytes of u, even when only n of them are XORed into a
            // short last block.
            for (uint64_t j = 2; j <= iter; ++j) {
                if (kvrl_hmac_ctx_copy(work.get(), tmpl.get()) == 0 || kvrl_hmac_update(work.get(), u.v, hlen) == 0 ||
                    kvrl_hmac_final(work.get(), u.v, &ulen) == 0) {
                    return false;
                }
                for (size_t k = 0; k < n; ++k) {
                    out[k] ^= u.v[k];
                }
            }
            out += n;
            outlen -= n;
        }
        return true;
    }
};

// The digest (no extendable output), "pkcs5" (whether the lower bounds
// hold), then the password, salt and count checked against them.
int kdf_pbkdf2_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<Pbkdf2 *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    if (params == nullptr) {
        return 1;
    }
    Entries e;
    if (!kvrl::params::decode(params, Pbkdf2::kSet.fields, e)) {
        return 0;
    }
    if (e.digest != nullptr) {
        if (!ctx->digest.load(e.digest, e.propq, kvrl::kdf::libctx_of(ctx->provctx))) {
            return 0;
        }
        if (EVP_MD_xof(ctx->digest.md()) != 0) {
            return KVRL_KDF_FAIL(PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        }
    }
    // Handled before password, salt and count, so a "pkcs5" in the same call governs them wherever
    // it stands in the array. Switching the checks on does not test values stored earlier; the
    // derive does that.
    if (e.own != nullptr) {
        int v = 0;
        if (!kvrl::kdf::read(e.own, v)) {
            return 0;
        }
        ctx->lower_bound_checks = v == 0 ? 1 : 0;
    }
    if (e.pass != nullptr) {
        const void *v = nullptr;
        size_t n = 0;
        if (KVRL_PARAM_get_octet_string_ptr(e.pass, &v, &n) == 0) {
            return 0;
        }
        // An empty password is accepted while the checks are off.
        if (ctx->lower_bound_checks != 0 && n == 0) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_PASSWORD_STRENGTH_TOO_WEAK,
                            "password length %zu should be at least %d", n, 1);
            return 0;
        }
        if (!ctx->pass.assign(v, n)) {
            return 0;
        }
    }
    if (e.salt != nullptr) {
        const void *v = nullptr;
        size_t n = 0;
        // The length is tested before the assignment, so a salt refused as too short leaves the
        // stored one in place.
        if (KVRL_PARAM_get_octet_string_ptr(e.salt, &v, &n) == 0 ||
            lower_bound_check_passed(ctx, n, kPassIter, kPassKey, kPassPass, ctx->lower_bound_checks) == 0 ||
            !ctx->salt.assign(v, n)) {
            return 0;
        }
    }
    if (e.iter != nullptr) {
        uint64_t v = 0;
        if (!kvrl::kdf::read(e.iter, v) ||
            lower_bound_check_passed(ctx, kPassSalt, v, kPassKey, kPassPass, ctx->lower_bound_checks) == 0) {
            return 0;
        }
        // Reached only with a count of at least 1, or at least 1000 with the checks on.
        ctx->iter = v;
    }
    return 1;
}

int kdf_pbkdf2_derive(void *vctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<Pbkdf2 *>(vctx);
    if (!kvrl_prov_is_running() || ctx == nullptr || kdf_pbkdf2_set_ctx_params(ctx, params) == 0 ||
        !ctx->have_inputs()) {
        return 0;
    }
    const EVP_MD *md = ctx->digest.md();
    // A missing digest gives size 0 and is refused below, which also keeps the division by hlen
    // from dividing by zero.
    const int hi = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (hi < 1 || hi > EVP_MAX_MD_SIZE) {
        return 0;
    }
    const size_t hlen = static_cast<size_t>(hi);
    // The block counter is 32 bits: at most 2^32 - 1 blocks.
    if (static_cast<uint64_t>(keylen) / hlen >= 0xFFFFFFFFu) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
    }
    // Repeats the tests on the stored values because the key length is known only now, and because
    // the checks may have been switched on after the salt or count was set.
    if (lower_bound_check_passed(ctx, ctx->salt.size(), ctx->iter, keylen, ctx->pass.size(), ctx->lower_bound_checks) ==
        0) {
        return 0;
    }
    if (ctx->pass.size() > INT_MAX) {
        return 0;
    }
    if (!ctx->run(md, hlen, key, keylen)) {
        // run writes straight into the caller's buffer, so a failure can leave finished blocks or
        // a partial XOR there.
        KOVREL_mem_wipe(key, keylen);
        return 0;
    }
    return 1;
}

const KVRL_PARAM *kdf_pbkdf2_settable(void *, void *) { return Pbkdf2::kSetList.data(); }

using Fns = kvrl::kdf::Functions<Pbkdf2>;

}  // namespace

KVRL_KDF_TABLE(kvrl_pbkdf2_functions, Pbkdf2, Fns::newctx, kdf_pbkdf2_derive, kdf_pbkdf2_settable,
               kdf_pbkdf2_set_ctx_params, kvrl::kdf::size_gettable, Fns::get_ctx_params);
