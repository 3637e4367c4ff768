// SRTPKDF: the key derivation of SRTP (RFC 3711, section 4.3) with AES in
// counter mode, with the header-encryption labels of RFC 6904: one session
// key, authentication key or salt per label, each of its own exact length.
#include "kdf_common.h"
#include "kdf_tables.h"

#include <bit>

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

    // With a cipher, the key must be there and of its key length.
    bool check_key(size_t len, bool have) const {
        const EVP_CIPHER *c = cipher.cipher();
        if (c == nullptr) {
            return true;
        }
        if (!have) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_KEY);
        }
        if (len != static_cast<size_t>(EVP_CIPHER_get_key_length(c))) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        return true;
    }

    struct Entries {
        const KVRL_PARAM *propq = nullptr, *cipher = nullptr, *key = nullptr, *salt = nullptr, *index = nullptr,
                         *kdr = nullptr, *label = nullptr;
    };

    bool set(const KVRL_PARAM *params) {
        Entries e;
        if (!kvrl::params::decode(params, kSet, e)) {
            return false;
        }
        if (e.cipher != nullptr) {
            if (!cipher.load(e.cipher, e.propq, kvrl::kdf::libctx_of(provctx)) || cipher.cipher() == nullptr) {
                return false;
            }
            const EVP_CIPHER *c = cipher.cipher();
            if (EVP_CIPHER_is_a(c, "AES-128-CTR") == 0 && EVP_CIPHER_is_a(c, "AES-192-CTR") == 0 &&
                EVP_CIPHER_is_a(c, "AES-256-CTR") == 0) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_CIPHER);
            }
        }
        if (e.key != nullptr) {
            const void *v = nullptr;
            size_t n = 0;
            if (KVRL_PARAM_get_octet_string_ptr(e.key, &v, &n) == 0 || !check_key(n, true) || !key.assign(v, n)) {
                return false;
            }
        }
        if (e.salt != nullptr) {
            const void *v = nullptr;
            size_t n = 0;
            if (KVRL_PARAM_get_octet_string_ptr(e.salt, &v, &n) == 0) {
                return false;
            }
            if (n < kSaltUsed) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_SALT_LENGTH);
            }
            if (!salt.assign(v, n)) {
                return false;
            }
        }
        if (e.kdr != nullptr) {
            uint32_t v = 0;
            if (!kvrl::kdf::read(e.kdr, v)) {
                return false;
            }
            if (v != 0 && (!std::has_single_bit(v) || static_cast<uint32_t>(std::countr_zero(v)) > kMaxRateLog)) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_KDR);
            }
            kdr = v;
            if (v != 0) {
                kdr_log = static_cast<uint32_t>(std::countr_zero(v));
            }
        }
        if (e.label != nullptr) {
            uint32_t v = 0;
            if (!kvrl::kdf::read(e.label, v)) {
                return false;
            }
            if (v > kMaxLabel) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_LABEL);
            }
            label = v;
        }
        return e.index == nullptr || index.set(*e.index);
    }

    bool derive(unsigned char *out, size_t outlen) const {
        const EVP_CIPHER *c = cipher.cipher();
        if (c == nullptr) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_CIPHER);
        }
        if (!check_key(key.size(), key.present())) {
            return false;
        }
        if (!salt.present()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_SALT);
        }
        if (out == nullptr || label > kMaxLabel) {
            return false;
        }
        // Each label has one length: asking for another is an error, not
        // a shorter or silently partial answer.
        const size_t want = label_length(label, key.size());
        if (outlen != want || want > EVP_MAX_KEY_LENGTH) {
            return KVRL_KDF_FAIL(PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
        }
        const size_t width = index_width(label);
        kvrl::Wiped<unsigned char[16]> iv;
        std::memcpy(iv.v, salt.data(), kSaltUsed);
        if (index.present() && index.size() != 0 && kdr != 0) {
            if (index.size() < width) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_INDEX_LENGTH);
            }
            // r = index DIV kdr, as many bytes as the index is wide, XORed
            // into the salt's last bytes.
            uint64_t idx = 0;
            for (size_t i = 0; i < width; ++i) {
                idx = idx << 8 | index.data()[i];
            }
            const uint64_t r = idx >> kdr_log;
            for (size_t i = 0; i < width; ++i) {
                iv.v[kSaltUsed - 1 - i] ^= static_cast<unsigned char>(r >> (8 * i));
            }
        }
        iv.v[kSaltUsed - 1 - width] ^= static_cast<unsigned char>(label);
        kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
        static constexpr unsigned char kZeros[EVP_MAX_KEY_LENGTH] = {};  // the keystream's plaintext
        int n = 0, fin = 0;
        if (cctx == nullptr || EVP_EncryptInit_ex(cctx.get(), c, nullptr, key.data(), iv.v) == 0 ||
            EVP_CIPHER_CTX_set_padding(cctx.get(), 0) == 0 ||
            EVP_EncryptUpdate(cctx.get(), out, &n, kZeros, static_cast<int>(want)) == 0 ||
            EVP_EncryptFinal_ex(cctx.get(), out + n, &fin) == 0) {
            KOVREL_mem_wipe(out, outlen);
            return false;
        }
        return true;
    }

    int get(const KVRL_PARAM *params) const {
        return kvrl::kdf::get_size(params, [this](size_t &v) {
            const EVP_CIPHER *c = cipher.cipher();
            if (c == nullptr) {
                return false;
            }
            v = static_cast<size_t>(EVP_CIPHER_get_key_length(c));
            return true;
        });
    }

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
    static constexpr const KVRL_PARAM *kSettable = kSetList.data();
    static constexpr const KVRL_PARAM *kGettable = kvrl::kdf::kSizeOnly;
};

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_srtpkdf_functions, KVRL_KDF_ROWS(SrtpKdf));
