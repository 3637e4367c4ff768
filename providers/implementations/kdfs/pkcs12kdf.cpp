// PKCS12KDF: the key, IV and MAC-key derivation of PKCS #12 (RFC 7292,
// appendix B.2).  The password arrives already in the form the standard
// hashes (a BMPString with its two zero bytes); the KDF does not convert it.
#include "kdf_common.h"
#include "kdf_tables.h"

#include "internal/handout.h"

namespace {

using kvrl::kdf::Digest;
using kvrl::kdf::Octets;

struct Pkcs12Kdf {
    PROV_CTX *provctx;
    Digest digest;
    Octets pass;
    Octets salt;
    uint64_t iter = 0;  // 0 and 1 both hash once
    int id = 0;

    explicit Pkcs12Kdf(PROV_CTX *p) : provctx(p) {}

    bool copy_from(const Pkcs12Kdf &o) {
        iter = o.iter;
        id = o.id;
        return salt.copy_from(o.salt) && pass.copy_from(o.pass) && digest.copy_from(o.digest);
    }

    struct Entries {
        const KVRL_PARAM *propq = nullptr, *digest = nullptr, *pass = nullptr, *salt = nullptr, *iter = nullptr,
                         *id = nullptr;
    };

    bool set(const KVRL_PARAM *params) {
        static constexpr kvrl::params::Field<Entries> kFields[] = {
            kvrl::params::locate<&Entries::propq>("properties"), kvrl::params::locate<&Entries::digest>("digest"),
            kvrl::params::locate<&Entries::pass>("pass"),        kvrl::params::locate<&Entries::salt>("salt"),
            kvrl::params::locate<&Entries::iter>("iter"),        kvrl::params::locate<&Entries::id>("id"),
        };
        Entries e;
        if (!kvrl::params::decode(params, kFields, e) ||
            !digest.load(e.digest, e.propq, kvrl::kdf::libctx_of(provctx))) {
            return false;
        }
        if ((e.pass != nullptr && !pass.set(*e.pass)) || (e.salt != nullptr && !salt.set(*e.salt))) {
            return false;
        }
        return (e.id == nullptr || kvrl::kdf::read(e.id, id)) && (e.iter == nullptr || kvrl::kdf::read(e.iter, iter));
    }

    bool derive(unsigned char *out, size_t outlen) const {
        if (!pass.present()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_PASS);
        }
        if (!salt.present()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_SALT);
        }
        kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
        if (mctx == nullptr) {
            return KVRL_KDF_FAIL(ERR_R_EVP_LIB);
        }
        const EVP_MD *md = digest.md();
        const int vi = md != nullptr ? EVP_MD_get_block_size(md) : 0;
        const int ui = md != nullptr ? EVP_MD_get_size(md) : 0;
        if (vi < 1 || ui < 1 || ui > EVP_MAX_MD_SIZE) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_DIGEST_SIZE);
        }
        const size_t v = static_cast<size_t>(vi), u = static_cast<size_t>(ui);
        const size_t slen = v * ((salt.size() + v - 1) / v);
        const size_t plen = v * ((pass.size() + v - 1) / v);
        if (slen + plen < slen) {
            return false;
        }
        // D, B and I in one block, wiped with it: v + v + Slen + Plen bytes.
        const size_t total = 2 * v + slen + plen;
        kvrl::kdf::WipedBlock work(total);
        if (!work) {
            return false;
        }
        unsigned char *d = work.get(), *b = d + v, *ibuf = d + 2 * v;
        std::memset(d, id & 0xFF, v);
        for (size_t i = 0; i < slen; ++i) {
            ibuf[i] = salt.data()[i % salt.size()];
        }
        for (size_t i = 0; i < plen; ++i) {
            ibuf[slen + i] = pass.data()[i % pass.size()];
        }
        kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> a;
        unsigned int alen = 0;
        for (;;) {
            if (EVP_DigestInit_ex(mctx.get(), md, nullptr) == 0 || EVP_DigestUpdate(mctx.get(), d, v) == 0 ||
                EVP_DigestUpdate(mctx.get(), ibuf, slen + plen) == 0 ||
                EVP_DigestFinal_ex(mctx.get(), a.v, &alen) == 0) {
                return false;
            }
            for (uint64_t j = 1; j < iter; ++j) {
                if (EVP_DigestInit_ex(mctx.get(), md, nullptr) == 0 || EVP_DigestUpdate(mctx.get(), a.v, u) == 0 ||
                    EVP_DigestFinal_ex(mctx.get(), a.v, &alen) == 0) {
                    return false;
                }
            }
            const size_t n = u < outlen ? u : outlen;
            std::memcpy(out, a.v, n);
            if (u >= outlen) {
                return true;
            }
            out += u;
            outlen -= u;
            // B = A repeated to v bytes; every v-byte block of I becomes
            // (I_j + B + 1) mod 2^(8v), as big-endian numbers.
            for (size_t i = 0; i < v; ++i) {
                b[i] = a.v[i % u];
            }
            for (size_t j = 0; j < slen + plen; j += v) {
                unsigned carry = 1;
                for (size_t k = v; k-- > 0;) {
                    carry += static_cast<unsigned>(ibuf[j + k]) + b[k];
                    ibuf[j + k] = static_cast<unsigned char>(carry);
                    carry >>= 8;
                }
            }
        }
    }

    int get(const KVRL_PARAM *params) const {
        return kvrl::kdf::get_size(params, [](size_t &v) {
            v = kvrl::kdf::kUnbounded;
            return true;
        });
    }

    static constexpr KVRL_PARAM kSettable[] = {
        kvrl::kdf::text("properties"), kvrl::kdf::text("digest"), kvrl::kdf::octets("pass"), kvrl::kdf::octets("salt"),
        kvrl::kdf::uint_of("iter", 8), kvrl::kdf::int_of("id"),   kvrl::kdf::kListEnd,
    };
    static constexpr const KVRL_PARAM *kGettable = kvrl::kdf::kSizeOnly;
};

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_pkcs12kdf_functions, KVRL_KDF_ROWS(Pkcs12Kdf));
