// The SSH transport layer's key derivation (RFC 4253 section 7.2): one of
// the six keys and IVs, "A" to "F", from the shared secret K (already
// encoded as it enters the hash), the exchange hash H and the session
// identifier.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// Derives one SSH key or IV per call by chaining hashes over the shared secret, the exchange hash
// and the output made so far. The setter finds the entries by slot and stores them in the context,
// where they remain for later calls. Derive applies its own parameters, checks that each input is
// there, and hands over to the block loop, which relies on a usable digest size. A failure in that
// loop wipes the whole output buffer.
struct SshkdfCtx {
    PROV_CTX *provctx;
    kvrl::kdf::Digest digest;
    Octets key;
    Octets xcghash;
    // Zero means that no type has been set; the accepted letters are all nonzero.
    char type = 0;
    Octets session_id;

    explicit SshkdfCtx(PROV_CTX *p) : provctx(p) {}
    void reset() {
        // The provider context is saved first, because the destructor ends the object it is stored
        // in. The object is then built again in the same place with its fields at their defaults.
        PROV_CTX *p = provctx;
        this->~SshkdfCtx();
        new (this) SshkdfCtx(p);
    }
    [[nodiscard]] bool copy_from(const SshkdfCtx &s) {
        type = s.type;
        return digest.copy_from(s.digest) && key.copy_from(s.key) && xcghash.copy_from(s.xcghash) &&
               session_id.copy_from(s.session_id);
    }
};

// Each value is the index of an entry in Located::at and is tied to a parameter name in kSet, so a
// new parameter needs a line in both.
enum Slot : size_t { kProps, kDigest, kKey, kXcghash, kSessionId, kType };

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kKey>("key", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kXcghash>("xcghash", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSessionId>("session_id", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kType>("type", KVRL_PARAM_UTF8_TEXT, 0),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

int kdf_sshkdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<SshkdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSet, l)) {
        return 0;
    }
    if (l.at[kDigest] != nullptr) {
        if (!c->digest.load(l.at[kDigest], l.at[kProps], kvrl::kdf::libctx_of(c->provctx))) {
            return 0;
        }
        // A refused digest stays loaded.
        if (EVP_MD_xof(c->digest.md()) != 0) {
            return KVRL_KDF_FAIL(PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        }
    }
    // The inputs are stored one after another, so a failure part way leaves the earlier ones
    // replaced.
    if ((l.at[kKey] != nullptr && !c->key.set(*l.at[kKey])) ||
        (l.at[kXcghash] != nullptr && !c->xcghash.set(*l.at[kXcghash])) ||
        (l.at[kSessionId] != nullptr && !c->session_id.set(*l.at[kSessionId]))) {
        return 0;
    }
    if (const KVRL_PARAM *p = l.at[kType]; p != nullptr) {
        const char *t = nullptr;
        // The length must be 1, so an empty string and "AB" both fail here without an error of
        // their own, while a single "G" gets the value error below.
        if (KVRL_PARAM_get_utf8_string_ptr(p, &t) == 0 || t == nullptr || p->data_size != 1) {
            return 0;
        }
        if (t[0] < 'A' || t[0] > 'F') {
            return KVRL_KDF_FAIL(PROV_R_VALUE_ERROR);
        }
        c->type = t[0];
    }
    return 1;
}

// K1 = HASH(K || H || type || session_id); Kn = HASH(K || H || K1 || ... ||
// Kn-1), the whole output so far.
bool derive_blocks(const SshkdfCtx &c, unsigned char *out, size_t len) {
    const EVP_MD *md = c.digest.md();
    // h must not be zero: the loop below would then add nothing to done and never end. Derive
    // checks this before the call.
    const size_t h = kvrl::kdf::md_size(md);
    kvrl::kdf::MdCtx d(EVP_MD_CTX_new());
    // Each hash is finished into this 64-byte block, enough for SHA-512, and then cut to what the
    // output still needs.
    kvrl::Wiped<unsigned char[64]> block;
    if (!d) {
        return false;
    }
    // Both kinds of block begin with K and H, so the context is restarted and fed these two each
    // time.
    auto start = [&]() {
        return EVP_DigestInit_ex(d.get(), md, nullptr) != 0 &&
               EVP_DigestUpdate(d.get(), c.key.data(), c.key.size()) != 0 &&
               EVP_DigestUpdate(d.get(), c.xcghash.data(), c.xcghash.size()) != 0;
    };
    // The type letter and the session identifier enter only this first block; later ones depend on
    // them through the output.
    if (!start() || EVP_DigestUpdate(d.get(), &c.type, 1) == 0 ||
        EVP_DigestUpdate(d.get(), c.session_id.data(), c.session_id.size()) == 0 ||
        EVP_DigestFinal_ex(d.get(), block.v, nullptr) == 0) {
        return false;
    }
    size_t done = len < h ? len : h;
    std::memcpy(out, block.v, done);
    // out is also the input of the next hash, so done must count just the bytes already written.
    // With SHA-256 and len = 80, K1 gives 32 bytes, K2 hashes those 32, and K3 hashes 64 and
    // supplies the last 16.
    while (done < len) {
        if (!start() || EVP_DigestUpdate(d.get(), out, done) == 0 ||
            EVP_DigestFinal_ex(d.get(), block.v, nullptr) == 0) {
            return false;
        }
        const size_t n = len - done < h ? len - done : h;
        std::memcpy(out + done, block.v, n);
        done += n;
    }
    return true;
}

int kdf_sshkdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<SshkdfCtx *>(vctx);
    if (!kvrl_prov_is_running() || kdf_sshkdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    // The digest must be known to exist before its size is asked for on the next check.
    if (c->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    if (kvrl::kdf::md_size(c->digest.md()) == 0) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_DIGEST_SIZE);
    }
    if (!c->key.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_KEY);
    }
    if (!c->xcghash.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_XCGHASH);
    }
    if (!c->session_id.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SESSION_ID);
    }
    if (c->type == 0) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_TYPE);
    }
    if (!derive_blocks(*c, out, len)) {
        // Blocks written before the failure are already key material, so they must not stay in the
        // caller's buffer.
        KOVREL_mem_wipe(out, len);
        return 0;
    }
    return 1;
}

int sshkdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    // The output length is free, so the same unbounded size is reported whatever the context
    // holds.
    return vctx != nullptr ? kvrl::kdf::get_size_only(params, kvrl::kdf::kUnbounded) : 0;
}

const KVRL_PARAM *sshkdf_settable(void *, void *) { return kSetList.data(); }

using Fns = kvrl::kdf::Functions<SshkdfCtx>;

}  // namespace

KVRL_KDF_TABLE(kvrl_sshkdf_functions, SshkdfCtx, Fns::newctx, kdf_sshkdf_derive, sshkdf_settable,
               kdf_sshkdf_set_ctx_params, kvrl::kdf::size_gettable, sshkdf_get_ctx_params);
