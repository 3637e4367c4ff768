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

constexpr size_t kStretched = 1048576;  // bytes of repeated password hashed into Ku
constexpr size_t kMinPass = 8;

struct SnmpKdf {
    PROV_CTX *provctx;
    Digest digest;
    Octets eid;
    Octets pass;

    explicit SnmpKdf(PROV_CTX *p) : provctx(p) {}

    bool copy_from(const SnmpKdf &o) {
        return eid.copy_from(o.eid) && pass.copy_from(o.pass) && digest.copy_from(o.digest);
    }

    struct Entries {
        const KVRL_PARAM *digest = nullptr, *eid = nullptr, *pass = nullptr, *propq = nullptr;
    };

    bool set(const KVRL_PARAM *params) {
        Entries e;
        if (!kvrl::params::decode(params, kSet, e)) {
            return false;
        }
        // The password's length is checked before anything is applied.
        if (e.pass != nullptr) {
            const void *v = nullptr;
            size_t n = 0;
            if (KVRL_PARAM_get_octet_string_ptr(e.pass, &v, &n) == 0) {
                return false;
            }
            if (n < kMinPass || n > kStretched) {
                return KVRL_KDF_FAIL(PROV_R_INVALID_INPUT_LENGTH);
            }
        }
        if (!digest.load(e.digest, e.propq, kvrl::kdf::libctx_of(provctx))) {
            return false;
        }
        return (e.pass == nullptr || pass.set(*e.pass)) && (e.eid == nullptr || eid.set(*e.eid));
    }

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
        if (outlen != static_cast<size_t>(d)) {
            return KVRL_KDF_FAIL(PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
        }
        // The repeated password is the same stream whatever the pieces it
        // is fed in: a kilobyte at a time, cycling through the password.
        kvrl::Wiped<unsigned char[1024]> chunk;
        kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> ku;
        if (EVP_DigestInit_ex(mctx.get(), md, nullptr) == 0) {
            return false;
        }
        size_t at = 0;
        for (size_t fed = 0; fed < kStretched; fed += sizeof chunk.v) {
            for (unsigned char &b : chunk.v) {
                b = pass.data()[at];
                at = at + 1 == pass.size() ? 0 : at + 1;
            }
            if (EVP_DigestUpdate(mctx.get(), chunk.v, sizeof chunk.v) == 0) {
                return false;
            }
        }
        unsigned int kulen = 0;
        if (EVP_DigestFinal_ex(mctx.get(), ku.v, &kulen) == 0 || EVP_DigestInit_ex(mctx.get(), md, nullptr) == 0 ||
            EVP_DigestUpdate(mctx.get(), ku.v, kulen) == 0 ||
            EVP_DigestUpdate(mctx.get(), eid.data(), eid.size()) == 0 ||
            EVP_DigestUpdate(mctx.get(), ku.v, kulen) == 0) {
            return false;
        }
        kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> kul;
        unsigned int kullen = 0;
        if (EVP_DigestFinal_ex(mctx.get(), kul.v, &kullen) == 0) {
            return false;
        }
        std::memcpy(out, kul.v, outlen);
        return true;
    }

    int get(const KVRL_PARAM *params) const {
        return kvrl::kdf::get_size(params, [this](size_t &v) {
            const EVP_MD *md = digest.md();
            if (md == nullptr) {
                return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
            }
            const int d = EVP_MD_get_size(md);
            v = d > 0 ? static_cast<size_t>(d) : 0;
            return d > 0;
        });
    }

    static constexpr kvrl::params::Field<Entries> kSet[] = {
        kvrl::params::locate<&Entries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
        kvrl::params::locate<&Entries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
        kvrl::params::locate<&Entries::pass>("pass", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::eid>("eid", KVRL_PARAM_OCTETS),
    };
    static constexpr auto kSetList = kvrl::params::describe(kSet);
    static constexpr const KVRL_PARAM *kSettable = kSetList.data();
    static constexpr const KVRL_PARAM *kGettable = kvrl::kdf::kSizeOnly;
};

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_snmpkdf_functions, KVRL_KDF_ROWS(SnmpKdf));
