// SRTPKDF: the key derivation of SRTP (RFC 3711, section 4.3) with AES in
// counter mode, with the header-encryption labels of RFC 6904: one session
// key, authentication key or salt per label, each of its own exact length.
#include "kdf_common.h"

#include <kovrel/bn.h>
#include "kdf_tables.h"

#include <bit>
#include <cstddef>

#include "internal/handout.h"

namespace {

using kvrl::kdf::Cipher;
using kvrl::kdf::Octets;

constexpr size_t kSaltUsed = 14;  // bytes of the master salt that enter x
constexpr uint32_t kMaxLabel = 7;
constexpr uint32_t kMaxRateLog = 24;

// Labels 3 to 5 (SRTCP) take a 32-bit index, the others a 48-bit one.
constexpr size_t index_width(uint32_t label) noexcept { return label >= 3 && label <= 5 ? 4 : 6; }

// The output length of a label: the session key, a 160-bit
// authentication key or a 112-bit salt.
constexpr size_t label_length(uint32_t label, size_t keylen) noexcept {
    switch (label) {
    case 1:
    case 4:
        return 20;
    case 2:
    case 5:
    case 7:
        return 14;
    default:
        return keylen;
    }
}

struct SrtpKdf {
    PROV_CTX *provctx;
    Cipher cipher;
    Octets key;
    Octets salt;
    Octets index;
    uint32_t kdr = 0;
    uint32_t kdr_log = 0;
    uint32_t label = 0;

    explicit SrtpKdf(PROV_CTX *p) : provctx(p) {}

    bool copy_from(const SrtpKdf &o) {
        kdr = o.kdr;
        kdr_log = o.kdr_log;
        label = o.label;
        return key.copy_from(o.key) && salt.copy_from(o.salt) && index.copy_from(o.index) && cipher.copy_from(o.cipher);
    }

    struct Entries {
        const KVRL_PARAM *propq = nullptr, *cipher = nullptr, *key = nullptr, *salt = nullptr, *index = nullptr,
                         *kdr = nullptr, *label = nullptr;
    };

    static constexpr kvrl::params::Field<Entries> kSet[] = {
        kvrl::params::locate<&Entries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
        kvrl::params::locate<&Entries::cipher>("cipher", KVRL_PARAM_UTF8_TEXT),
        kvrl::params::locate<&Entries::key>("key", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::salt>("salt", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::index>("index", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::kdr>("kdr", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::label>("label", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    };
    static constexpr auto kSetList = kvrl::params::describe(kSet);
};

// With a cipher, the key must be there and of its key length.
int kdf_srtpkdf_check_key(const SrtpKdf *ctx) {
    const EVP_CIPHER *c = ctx->cipher.cipher();
    if (c == nullptr) {
        return 1;
    }
    if (!ctx->key.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_KEY);
    }
    if (ctx->key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(c))) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
    }
    return 1;
}

int kdf_srtpkdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<SrtpKdf *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    SrtpKdf::Entries e;
    if (!kvrl::params::decode(params, SrtpKdf::kSet, e)) {
        return 0;
    }
    if (e.cipher != nullptr) {
        if (!ctx->cipher.load(e.cipher, e.propq, kvrl::kdf::libctx_of(ctx->provctx)) ||
            ctx->cipher.cipher() == nullptr) {
            return 0;
        }
        const EVP_CIPHER *c = ctx->cipher.cipher();
        if (EVP_CIPHER_is_a(c, "AES-128-CTR") == 0 && EVP_CIPHER_is_a(c, "AES-192-CTR") == 0 &&
            EVP_CIPHER_is_a(c, "AES-256-CTR") == 0) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_CIPHER);
        }
    }
    if (e.key != nullptr && (!ctx->key.set(*e.key) || kdf_srtpkdf_check_key(ctx) == 0)) {
        return 0;
    }
    if (e.salt != nullptr) {
        if (!ctx->salt.set(*e.salt)) {
            return 0;
        }
        if (ctx->salt.size() < kSaltUsed) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_SALT_LENGTH);
        }
    }
    if (e.kdr != nullptr) {
        uint32_t v = 0;
        if (!kvrl::kdf::read(e.kdr, v)) {
            return 0;
        }
        ctx->kdr = v;
        if (v != 0) {
            if (!std::has_single_bit(v) || static_cast<uint32_t>(std::countr_zero(v)) > kMaxRateLog) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_KDR);
            }
            ctx->kdr_log = static_cast<uint32_t>(std::countr_zero(v));
        }
    }
    if (e.label != nullptr) {
        if (!kvrl::kdf::read(e.label, ctx->label)) {
            return 0;
        }
        if (ctx->label > kMaxLabel) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_LABEL);
        }
    }
    return e.index == nullptr || ctx->index.set(*e.index) ? 1 : 0;
}

// The keystream of the label's length under the master key, the IV built
// from the salt, r = index DIV kdr and the label.
int kdf_srtpkdf_derive(void *vctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<SrtpKdf *>(vctx);
    if (!kvrl_prov_is_running() || kdf_srtpkdf_set_ctx_params(ctx, params) == 0) {
        return 0;
    }
    const EVP_CIPHER *c = ctx->cipher.cipher();
    if (c == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_CIPHER);
    }
    if (kdf_srtpkdf_check_key(ctx) == 0) {
        return 0;
    }
    if (!ctx->salt.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SALT);
    }
    // A short salt refused when set stays stored; x takes its first 14
    // bytes, which it does not have.
    if (ctx->salt.size() < kSaltUsed) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_SALT_LENGTH);
    }
    const uint32_t label = ctx->label;
    if (key == nullptr || static_cast<ptrdiff_t>(keylen) < 0 || label > kMaxLabel) {
        return 0;
    }
    const size_t want = label_length(label, ctx->key.size());
    if (keylen < want || want > EVP_MAX_KEY_LENGTH) {
        return 0;
    }
    // A longer buffer would come back with success and only its first
    // bytes written, the rest of what the caller takes for key material
    // left as it was: refused.
    if (keylen != want) {
        return KVRL_KDF_FAIL(PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
    }
    const size_t width = index_width(label);
    kvrl::Wiped<unsigned char[16]> iv;
    std::memcpy(iv.v, ctx->salt.data(), kSaltUsed);
    const Octets &index = ctx->index;
    if (index.present() && index.size() != 0 && ctx->kdr != 0) {
        if (index.size() < width) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_INDEX_LENGTH);
        }
        // r = index DIV kdr; its minimal big-endian bytes are XORed into the
        // salt's last bytes.
        kvrl::Owned<BIGNUM, BN_clear_free> bn_index(BN_bin2bn(index.data(), static_cast<int>(width), nullptr));
        kvrl::Owned<BIGNUM, BN_clear_free> bn_r(BN_new());
        if (bn_index == nullptr || bn_r == nullptr ||
            BN_rshift(bn_r.get(), bn_index.get(), static_cast<int>(ctx->kdr_log)) == 0) {
            return 0;
        }
        kvrl::Wiped<unsigned char[16]> r;
        const int rlen = BN_bn2bin(bn_r.get(), r.v);
        if (rlen < 0 || static_cast<size_t>(rlen) > width) {
            return 0;
        }
        for (int i = 0; i < rlen; ++i) {
            iv.v[kSaltUsed - static_cast<size_t>(rlen) + static_cast<size_t>(i)] ^= r.v[i];
        }
    }
    iv.v[kSaltUsed - 1 - width] ^= static_cast<unsigned char>(label);
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
    static constexpr unsigned char kZeros[EVP_MAX_KEY_LENGTH] = {};  // the keystream's plaintext
    int n = 0, fin = 0;
    if (cctx == nullptr || EVP_EncryptInit_ex(cctx.get(), c, nullptr, ctx->key.data(), iv.v) == 0 ||
        EVP_CIPHER_CTX_set_padding(cctx.get(), 0) == 0 ||
        EVP_EncryptUpdate(cctx.get(), key, &n, kZeros, static_cast<int>(want)) == 0 ||
        EVP_EncryptFinal_ex(cctx.get(), key + n, &fin) == 0) {
        KOVREL_mem_wipe(key, want);
        return 0;
    }
    return 1;
}

int kdf_srtpkdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *ctx = static_cast<const SrtpKdf *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    return kvrl::kdf::get_size(params, [ctx](size_t &v) {
        const EVP_CIPHER *c = ctx->cipher.cipher();
        if (c == nullptr) {
            return false;
        }
        v = static_cast<size_t>(EVP_CIPHER_get_key_length(c));
        return true;
    });
}

const KVRL_PARAM *kdf_srtpkdf_settable(void *, void *) { return SrtpKdf::kSetList.data(); }

using Fns = kvrl::kdf::Functions<SrtpKdf>;

}  // namespace

KVRL_KDF_TABLE(kvrl_srtpkdf_functions, SrtpKdf, Fns::newctx, kdf_srtpkdf_derive, kdf_srtpkdf_settable,
               kdf_srtpkdf_set_ctx_params, kvrl::kdf::size_gettable, kdf_srtpkdf_get_ctx_params);
