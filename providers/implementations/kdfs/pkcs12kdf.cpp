// PKCS12KDF: the key, IV and MAC-key derivation of PKCS #12 (RFC 7292,
// appendix B.2).  The password arrives already in the form the standard
// hashes (a BMPString with its two zero bytes); the KDF does not convert it.
#include "kdf_common.h"
#include "kdf_tables.h"

#include "internal/handout.h"

namespace {

using Entries = kvrl::kdf::PasswordEntries;

struct Pkcs12Kdf : kvrl::kdf::Password {
    int id = 0;

    // The count starts at 0: 0 and 1 both hash once.
    explicit Pkcs12Kdf(PROV_CTX *p) : Password(p) {}

    bool copy_from(const Pkcs12Kdf &o) {
        id = o.id;
        return Password::copy_from(o);
    }

    static constexpr auto kSet = kvrl::kdf::password::table(
        kvrl::kdf::password::kIter, kvrl::params::locate<&Entries::own>("id", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)));
    static constexpr auto kSetList = kvrl::params::describe(kSet.fields);
    static constexpr const KVRL_PARAM *kSettable = kSetList.data();

    bool set(const KVRL_PARAM *params) {
        Entries e;
        return kvrl::params::decode(params, kSet.fields, e) && apply(e) &&
               (e.own == nullptr || kvrl::kdf::read(e.own, id)) && (e.iter == nullptr || kvrl::kdf::read(e.iter, iter));
    }

    // The generation function once the inputs are there.
    bool generate(unsigned char *out, size_t outlen) const {
        kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
        if (mctx == nullptr) {
            return KVRL_KDF_FAIL(ERR_R_EVP_LIB);
        }
        // Without a digest the digest layer names the missing digest first.
        const EVP_MD *md = digest.md();
        const int vi = EVP_MD_get_block_size(md);
        const int ui = EVP_MD_get_size(md);
        if (vi < 1 || ui < 1 || ui > EVP_MAX_MD_SIZE) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_DIGEST_SIZE);
        }
        const size_t v = static_cast<size_t>(vi), u = static_cast<size_t>(ui);
        const size_t slen = v * ((salt.size() + v - 1) / v);
        const size_t plen = v * ((pass.size() + v - 1) / v);
        if (slen + plen < slen) {
            return false;
        }
        // D, the hash A, B (v + 1 bytes, v of them used) and I, each wiped
        // when freed.
        kvrl::kdf::WipedBlock dblock(v), ablock(u), bblock(v + 1), iblock(slen + plen);
        if (!dblock || !ablock || !bblock || (slen + plen != 0 && !iblock)) {
            return false;
        }
        unsigned char *d = dblock.get(), *a = ablock.get(), *b = bblock.get(), *ibuf = iblock.get();
        std::memset(d, id & 0xFF, v);
        for (size_t i = 0; i < slen; ++i) {
            ibuf[i] = salt.data()[i % salt.size()];
        }
        for (size_t i = 0; i < plen; ++i) {
            ibuf[slen + i] = pass.data()[i % pass.size()];
        }
        for (;;) {
            if (!hash_iterated(mctx.get(), md, d, v, ibuf, slen + plen, a, u)) {
                return false;
            }
            const size_t n = u < outlen ? u : outlen;
            if (n > 0) {  // an empty output may come as a null pointer
                std::memcpy(out, a, n);
            }
            if (u >= outlen) {
                return true;
            }
            out += u;
            outlen -= u;
            // B = A repeated to v bytes; every v-byte block of I becomes
            // (I_j + B + 1) mod 2^(8v), as big-endian numbers.
            for (size_t i = 0; i < v; ++i) {
                b[i] = a[i % u];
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

    // A = H^iter(D || I) through a digest context.
    bool hash_iterated(EVP_MD_CTX *mctx, const EVP_MD *md, const unsigned char *d, size_t v, const unsigned char *ibuf,
                       size_t ilen, unsigned char *a, size_t u) const {
        unsigned int alen = 0;
        if (EVP_DigestInit_ex(mctx, md, nullptr) == 0 || EVP_DigestUpdate(mctx, d, v) == 0 ||
            EVP_DigestUpdate(mctx, ibuf, ilen) == 0 || EVP_DigestFinal_ex(mctx, a, &alen) == 0) {
            return false;
        }
        for (uint64_t j = 1; j < iter; ++j) {
            if (EVP_DigestInit_ex(mctx, md, nullptr) == 0 || EVP_DigestUpdate(mctx, a, u) == 0 ||
                EVP_DigestFinal_ex(mctx, a, &alen) == 0) {
                return false;
            }
        }
        return true;
    }
};

using Fns = kvrl::kdf::Functions<Pkcs12Kdf>;

int kdf_pkcs12_derive(void *vctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<Pkcs12Kdf *>(vctx);
    if (!kvrl_prov_is_running() || ctx == nullptr || Fns::set_ctx_params(ctx, params) == 0 || !ctx->have_inputs()) {
        return 0;
    }
    return ctx->generate(key, keylen) ? 1 : 0;
}

}  // namespace

KVRL_KDF_TABLE(kvrl_pkcs12kdf_functions, Pkcs12Kdf, Fns::newctx, kdf_pkcs12_derive, Fns::settable, Fns::set_ctx_params,
               kvrl::kdf::size_gettable, Fns::get_ctx_params);
