// SNMPKDF: the password-to-key and key localisation of the SNMP user-based
// security model (RFC 3414, appendix A.2): Ku = H(the password repeated to
// one megabyte), the output H(Ku || engine id || Ku), exactly one digest
// long.
#include "kdf_common.h"
#include "kdf_tables.h"

#include "internal/handout.h"

namespace {

using kvrl::kdf::Digest;
using kvrl::kdf::Octets;

// Derives an SNMP key bound to one engine from a password, an engine id and a digest. The setter
// checks the password's length and stores the inputs; derive hashes the stretched password into an
// intermediate key, then hashes that key around the engine id. The stretching loop has no bounds
// check of its own and relies on the setter's. The output size is fixed by the digest, so a digest
// must be set before the size can be asked for.
constexpr size_t kStretched = 1048576;  // bytes of repeated password hashed into Ku
// The lower bound also keeps an empty password out of the stretching loop, which would never
// advance with a size of zero.
constexpr size_t kMinPass = 8;

struct SnmpKdf {
    PROV_CTX *provctx;
    Digest digest;
    Octets eid;
    Octets pass;

    explicit SnmpKdf(PROV_CTX *p) : provctx(p) {}

    // The provider context is not copied: the new object has its own from the constructor.
    bool copy_from(const SnmpKdf &o) {
        return eid.copy_from(o.eid) && pass.copy_from(o.pass) && digest.copy_from(o.digest);
    }

    struct Entries {
        const KVRL_PARAM *digest = nullptr, *eid = nullptr, *pass = nullptr, *propq = nullptr;
    };

    bool derive(unsigned char *out, size_t outlen) const {
        const EVP_MD *md = digest.md();
        if (md == nullptr) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
        }
        if (!eid.present()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_EID);
        }
        if (!pass.present()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_PASS);
        }
        if (out == nullptr || outlen == 0) {
            return false;
        }
        kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
        if (mctx == nullptr) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
        }
        const int d = EVP_MD_get_size(md);
        if (d <= 0) {
            return false;
        }
        // The caller must ask for precisely the digest's size, for example 20 bytes with SHA-1;
        // shorter output is not cut from the hash.
        if (outlen != static_cast<size_t>(d)) {
            return KVRL_KDF_FAIL(PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
        }
        // Whole copies of the password while they fit, then the first part
        // of one more: exactly 1048576 bytes.
        kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> ku;
        if (EVP_DigestInit_ex(mctx.get(), md, nullptr) == 0) {
            return false;
        }
        size_t fed = 0;
        // The setter keeps the size at or below kStretched, so the subtraction cannot wrap. A
        // 10-byte password is fed 104857 times here, which makes 1048570 bytes, and the update
        // after the loop adds its first 6. With 8 bytes the loop stops at 1048568 and that update
        // adds one last whole copy. A password of the full 1048576 bytes skips the loop.
        for (; fed < kStretched - pass.size(); fed += pass.size()) {
            if (EVP_DigestUpdate(mctx.get(), pass.data(), pass.size()) == 0) {
                return false;
            }
        }
        if (EVP_DigestUpdate(mctx.get(), pass.data(), kStretched - fed) == 0) {
            return false;
        }
        unsigned int kulen = 0;
        // The order of this chain matters: the final call fills ku and kulen, the init then
        // restarts the same context for the second hash, and the updates use both values.
        if (EVP_DigestFinal_ex(mctx.get(), ku.v, &kulen) == 0 || EVP_DigestInit_ex(mctx.get(), md, nullptr) == 0 ||
            EVP_DigestUpdate(mctx.get(), ku.v, kulen) == 0 ||
            EVP_DigestUpdate(mctx.get(), eid.data(), eid.size()) == 0 ||
            EVP_DigestUpdate(mctx.get(), ku.v, kulen) == 0) {
            return false;
        }
        // The result is built here and copied out at the end, so a failing digest call leaves the
        // caller's buffer untouched.
        kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> kul;
        unsigned int kullen = 0;
        if (EVP_DigestFinal_ex(mctx.get(), kul.v, &kullen) == 0) {
            return false;
        }
        std::memcpy(out, kul.v, outlen);
        return true;
    }

    static constexpr kvrl::params::Field<Entries> kSet[] = {
        kvrl::params::locate<&Entries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
        kvrl::params::locate<&Entries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
        kvrl::params::locate<&Entries::pass>("pass", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::eid>("eid", KVRL_PARAM_OCTETS),
    };
    static constexpr auto kSetList = kvrl::params::describe(kSet);
};

int kdf_snmpkdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    // No parameters means nothing to change, and this succeeds even for a null context. Derive
    // therefore tests the context itself before calling.
    if (params == nullptr) {
        return 1;
    }
    auto *ctx = static_cast<SnmpKdf *>(vctx);
    SnmpKdf::Entries e;
    if (ctx == nullptr || !kvrl::params::decode(params, SnmpKdf::kSet, e)) {
        return 0;
    }
    // The password's length is checked before anything is applied.
    if (e.pass != nullptr) {
        // The entry is only looked at here and stored further down, so a password of refused
        // length leaves the digest and the other inputs as they were.
        const void *v = nullptr;
        size_t n = 0;
        if (KVRL_PARAM_get_octet_string_ptr(e.pass, &v, &n) == 0) {
            return 0;
        }
        if (n < kMinPass || n > kStretched) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_INPUT_LENGTH);
        }
    }
    if (!ctx->digest.load(e.digest, e.propq, kvrl::kdf::libctx_of(ctx->provctx))) {
        return 0;
    }
    // The password is stored before the engine id; if the second fails, the first stays changed.
    return (e.pass == nullptr || ctx->pass.set(*e.pass)) && (e.eid == nullptr || ctx->eid.set(*e.eid)) ? 1 : 0;
}

// The digest's size, or 0 (with "missing message digest" raised when there
// is no digest).
size_t kdf_snmpkdf_size(const SnmpKdf *ctx) {
    const EVP_MD *md = ctx->digest.md();
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_MESSAGE_DIGEST);
        return 0;
    }
    const int d = EVP_MD_get_size(md);
    // A negative size from the digest layer becomes 0 too, so callers have one failure value to
    // test.
    return d > 0 ? static_cast<size_t>(d) : 0;
}

int kdf_snmpkdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *ctx = static_cast<const SnmpKdf *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    // A size of 0 is turned into a failure here instead of being reported as a length.
    return kvrl::kdf::get_size(params, [ctx](size_t &v) {
        v = kdf_snmpkdf_size(ctx);
        return v != 0;
    });
}

int kdf_snmpkdf_derive(void *vctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<SnmpKdf *>(vctx);
    // The context test has to come before the setter, which accepts a null context when params is
    // null.
    if (!kvrl_prov_is_running() || ctx == nullptr || kdf_snmpkdf_set_ctx_params(ctx, params) == 0) {
        return 0;
    }
    return ctx->derive(key, keylen) ? 1 : 0;
}

const KVRL_PARAM *kdf_snmpkdf_settable(void *, void *) { return SnmpKdf::kSetList.data(); }

using Fns = kvrl::kdf::Functions<SnmpKdf>;

}  // namespace

// The size query is this KDF's own function because the answer depends on the digest loaded in the
// context.
KVRL_KDF_TABLE(kvrl_snmpkdf_functions, SnmpKdf, Fns::newctx, kdf_snmpkdf_derive, kdf_snmpkdf_settable,
               kdf_snmpkdf_set_ctx_params, kvrl::kdf::size_gettable, kdf_snmpkdf_get_ctx_params);
