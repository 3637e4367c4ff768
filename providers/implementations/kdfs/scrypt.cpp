// scrypt (RFC 7914): PBKDF2-HMAC-SHA256 of one iteration around ROMix over
// the Salsa20/8 BlockMix.  The whole working memory is one allocation,
// sized and checked against the memory limit before it is made.
#include "kdf_common.h"
#include "kdf_tables.h"

#include "internal/endian.h"
#include "internal/evp_pbe.h"
#include "internal/scrypt.h"
#include "internal/handout.h"
#include "internal/strings.h"

#include <bit>
#include <climits>

namespace {

using kvrl::kdf::Octets;

// Turns a password, a salt and three costs into key bytes of a chosen length. Setting parameters
// checks each value by itself and stores it in the context. Deriving applies the parameters of its
// own call first, then requires password and salt, fetches SHA-256 if the context holds none, and
// only then computes. The costs are judged together at that last stage, because their limits
// depend on products of n, r and p.
constexpr uint64_t kDefaultN = uint64_t{1} << 20;
constexpr uint64_t kDefaultR = 8;
constexpr uint64_t kDefaultP = 1;
// The defaults need 1024 bytes for b and 1024 * (1048576 + 2) for the rest, 1073744896 in all,
// which fits under these 1074790400 bytes.
constexpr uint64_t kDefaultMaxMem = uint64_t{1025} * 1024 * 1024;
// Whatever the limit asked, no more than 4 GiB - 1 is ever allocated.
constexpr uint64_t kMemCeiling = 0xFFFFFFFFu;

struct EvpMdFree {
    void operator()(EVP_MD *md) const noexcept { EVP_MD_free(md); }
};

// Returns false so that a limit check in run can raise the error and leave in one statement.
bool memory_refused() {
    KVRL_RAISE(ERR_LIB_EVP, EVP_R_MEMORY_LIMIT_EXCEEDED);
    return false;
}

// The context owns propq and frees it in the destructor, so plain copying is deleted and a
// duplicate is filled through copy_from. A null sha256 means that no digest has been fetched yet.
struct Scrypt {
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    Octets pass;
    Octets salt;
    uint64_t n = kDefaultN, r = kDefaultR, p = kDefaultP, maxmem = kDefaultMaxMem;
    std::unique_ptr<EVP_MD, EvpMdFree> sha256;

    // The library context is taken from the provider context at creation
    // and passed on to a duplicate; the provider context is not kept.
    explicit Scrypt(PROV_CTX *pc) : libctx(kvrl::kdf::libctx_of(pc)) {}
    explicit Scrypt(KVRL_LIB_CTX *lc) : libctx(lc) {}
    ~Scrypt() { KVRL_FREE(propq); }
    Scrypt(const Scrypt &) = delete;
    Scrypt &operator=(const Scrypt &) = delete;

    // Password, salt and the costs go; the query and its digest stay.
    void reset() {
        pass.clear();
        salt.clear();
        n = kDefaultN;
        r = kDefaultR;
        p = kDefaultP;
        maxmem = kDefaultMaxMem;
    }

    bool set_propq(const char *q) {
        // The old string goes first and the pointer is cleared, so a failed duplication leaves no
        // query rather than a freed pointer. A null q just removes the query.
        KVRL_FREE(propq);
        propq = nullptr;
        if (q != nullptr) {
            propq = KVRL_STRDUP(q);
            if (propq == nullptr) {
                return false;
            }
        }
        return true;
    }

    bool fetch_sha256() {
        // The digest held before is released even if the fetch fails; sha256 is then null and a
        // later derive tries again.
        sha256.reset(EVP_MD_fetch(libctx, "sha256", propq));
        return sha256 != nullptr || KVRL_KDF_FAIL(PROV_R_UNABLE_TO_LOAD_SHA256);
    }

    bool copy_from(const Scrypt &o) {
        if (o.sha256 != nullptr) {
            // Both contexts release the digest in the end, so the second reference must exist
            // before the pointer is stored here.
            if (EVP_MD_up_ref(o.sha256.get()) == 0) {
                return false;
            }
            sha256.reset(o.sha256.get());
        }
        n = o.n;
        r = o.r;
        p = o.p;
        maxmem = o.maxmem;
        return set_propq(o.propq) && salt.copy_from(o.salt) && pass.copy_from(o.pass);
    }

    struct Entries {
        const KVRL_PARAM *pass = nullptr, *salt = nullptr, *n = nullptr, *r = nullptr, *p = nullptr, *maxmem = nullptr,
                         *propq = nullptr;
    };

    // A positive 64-bit count, or false without an error.
    static bool positive(const KVRL_PARAM *e, uint64_t &out) {
        // Read into a local, so that a failed read or a zero leaves the stored cost as it was.
        uint64_t v = 0;
        if (!kvrl::kdf::read(e, v) || v == 0) {
            return false;
        }
        out = v;
        return true;
    }

    bool run(unsigned char *out, size_t outlen) const {
        // r is a divisor in the checks below, so zero has to be refused before them.
        if (r == 0 || p == 0 || n < 2 || !std::has_single_bit(n)) {
            return false;
        }
        // The limits, each before the product it guards is formed.
        if (p > ((uint64_t{1} << 30) - 1) / r) {
            return memory_refused();
        }
        // n must stay below 2^(16r): with r = 1, 32768 passes and 65536 is refused. From r = 4 on
        // the bound is 2^64 or more, which no 64-bit n reaches and which the shift could not form.
        if (16 * r <= 63 && n >= uint64_t{1} << (16 * r)) {
            return memory_refused();
        }
        // r * p is at most 2^30 - 1 here, so the product stays below 2^37 and cannot wrap.
        const uint64_t blen = 128 * r * p;
        // PBKDF2 takes this length as an int. With r = 8 the largest p that passes is 2097151.
        if (blen > INT_MAX) {
            return memory_refused();
        }
        // n is a power of two, so at most 2^63, and n + 2 cannot wrap. Dividing the maximum keeps
        // the test itself from overflowing.
        if (n + 2 > (UINT64_MAX / 128) / r) {
            return memory_refused();
        }
        // Units of 128 * r bytes: one for x, one for t and n for v.
        const uint64_t vlen = 128 * r * (n + 2);
        if (blen > UINT64_MAX - vlen) {
            return memory_refused();
        }
        const uint64_t limit = maxmem < kMemCeiling ? maxmem : kMemCeiling;
        if (blen + vlen > limit || blen + vlen > SIZE_MAX) {
            return memory_refused();
        }
        // Without an output buffer the call only reports whether the costs are acceptable, before
        // anything is allocated.
        if (out == nullptr) {
            return true;
        }
        if (outlen > INT_MAX || pass.size() > INT_MAX || salt.size() > INT_MAX) {
            return false;
        }
        kvrl::kdf::WipedBlock mem(static_cast<size_t>(blen + vlen));
        if (!mem) {
            return false;
        }
        unsigned char *b = mem.get();
        // blen is a multiple of 128, so the words after b are aligned as well as the block itself.
        // Each step of 32 * r words is 128 * r bytes.
        auto *x = reinterpret_cast<uint32_t *>(b + blen);
        uint32_t *t = x + 32 * r;
        uint32_t *v = t + 32 * r;
        const char *pw = reinterpret_cast<const char *>(pass.data());
        if (kvrl_pkcs5_pbkdf2_hmac_ex(pw, static_cast<int>(pass.size()), salt.data(), static_cast<int>(salt.size()), 1,
                                      sha256.get(), static_cast<int>(blen), b, libctx, propq) == 0) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_PBKDF2_ERROR);
            return false;
        }
        // The p parts of b are mixed one after another through the same x, t and v, so a larger p
        // lengthens b but needs no second table.
        for (uint64_t i = 0; i < p; ++i) {
            kvrl::scrypt::ro_mix(b + 128 * r * i, r, n, x, t, v);
        }
        // The mixed b now takes the place of the salt, and the output may have any length up to
        // INT_MAX.
        if (kvrl_pkcs5_pbkdf2_hmac_ex(pw, static_cast<int>(pass.size()), b, static_cast<int>(blen), 1, sha256.get(),
                                      static_cast<int>(outlen), out, libctx, propq) == 0) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_PBKDF2_ERROR);
            return false;
        }
        return true;
    }

    int get(const KVRL_PARAM *params) const {
        return kvrl::kdf::get_size(params, [](size_t &sz) {
            sz = kvrl::kdf::kUnbounded;
            return true;
        });
    }

    static constexpr kvrl::params::Field<Entries> kSet[] = {
        kvrl::params::locate<&Entries::pass>("pass", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::salt>("salt", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::n>("n", KVRL_PARAM_UNSIGNED_INTEGER, 8),
        kvrl::params::locate<&Entries::r>("r", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::p>("p", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::maxmem>("maxmem_bytes", KVRL_PARAM_UNSIGNED_INTEGER, 8),
        kvrl::params::locate<&Entries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
    };
    static constexpr auto kSetList = kvrl::params::describe(kSet);
};

int kdf_scrypt_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<Scrypt *>(vctx);
    Scrypt::Entries e;
    if (c == nullptr) {
        return 0;
    }
    if (!kvrl::params::decode(params, Scrypt::kSet, e)) {
        return 0;
    }
    // Values are stored as they are accepted: if a later entry is refused, the earlier ones of the
    // same call stay in the context.
    if ((e.pass != nullptr && !c->pass.set(*e.pass)) || (e.salt != nullptr && !c->salt.set(*e.salt))) {
        return 0;
    }
    if (e.n != nullptr) {
        uint64_t v = 0;
        if (!kvrl::kdf::read(e.n, v) || v < 2 || !std::has_single_bit(v)) {
            return 0;
        }
        c->n = v;
    }
    if ((e.r != nullptr && !Scrypt::positive(e.r, c->r)) || (e.p != nullptr && !Scrypt::positive(e.p, c->p)) ||
        (e.maxmem != nullptr && !Scrypt::positive(e.maxmem, c->maxmem))) {
        return 0;
    }
    // A new query fetches its digest at once, so the two stay in step. Without this entry the
    // fetch is left to derive.
    if (e.propq != nullptr) {
        if (e.propq->data_type != KVRL_PARAM_UTF8_TEXT || !c->set_propq(static_cast<const char *>(e.propq->data))) {
            return 0;
        }
        if (!c->fetch_sha256()) {
            return 0;
        }
    }
    return 1;
}

int kdf_scrypt_derive(void *vctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *c = static_cast<Scrypt *>(vctx);
    // The setter refuses a null context, so c may be used once this test has passed.
    if (!kvrl_prov_is_running() || kdf_scrypt_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (!c->pass.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_PASS);
    }
    if (!c->salt.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SALT);
    }
    if (c->sha256 == nullptr && !c->fetch_sha256()) {
        return 0;
    }
    return c->run(key, keylen) ? 1 : 0;
}

const KVRL_PARAM *kdf_scrypt_settable(void *, void *) { return Scrypt::kSetList.data(); }

using Fns = kvrl::kdf::Functions<Scrypt>;

}  // namespace

KVRL_KDF_TABLE(kvrl_scrypt_functions, Scrypt, Fns::newctx, kdf_scrypt_derive, kdf_scrypt_settable,
               kdf_scrypt_set_ctx_params, kvrl::kdf::size_gettable, Fns::get_ctx_params);
