// RSA key encapsulation by secret-value encapsulation (RSASVE, NIST SP
// 800-56B section 7.2.1) through the KEM contract: a random z with
// 1 < z < n - 1 is the shared secret (nlen bytes, big-endian), and z^e mod
// n, of the same length, is what travels.  The context holds a reference
// on the key; "RSASVE" is the only operation.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rsa.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"
#include "internal/rsa.h"
#include "internal/strings.h"

#include <cstring>

namespace {

namespace check = kvrl::prov_check;

// Wraps raw RSA as a KEM: init vets a key and takes a reference on it, rsasve_generate draws a
// random number and encrypts it without padding, and rsasve_recover decrypts it again after a
// range check. The number itself is the shared secret, so secret and ciphertext are both as long
// as the modulus. Both operations need a prior init and return 0 on failure, or -2 when the
// context's mode is not RSASVE. A null output buffer asks only for sizes.
constexpr int kModeRsasve = 0;
// Returned by mode_of for a name it does not know; the set call refuses it, so it does not reach a
// context.
constexpr int kModeUnset = -1;

// Owns one reference on rsa, given back by the destructor. A member-wise copy would release that
// reference twice, so copying is deleted and rsakem_dupctx takes a reference of its own. The mode
// starts as RSASVE, so callers need not set "operation".
struct rsa_kem_ctx {
    KVRL_LIB_CTX *libctx;
    RSA *rsa = nullptr;  // one reference held
    int mode = kModeRsasve;

    explicit rsa_kem_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~rsa_kem_ctx() { RSA_release(rsa); }
    rsa_kem_ctx(const rsa_kem_ctx &) = delete;
    rsa_kem_ctx &operator=(const rsa_kem_ctx &) = delete;
};

rsa_kem_ctx *ctx_of(void *vctx) { return static_cast<rsa_kem_ctx *>(vctx); }

void *rsakem_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<rsa_kem_ctx>(kvrl::pkey::libctx_of(provctx));
}

void rsakem_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

void *rsakem_dupctx(void *vctx) {
    const rsa_kem_ctx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    rsa_kem_ctx *dst = kvrl::create<rsa_kem_ctx>(src->libctx);
    if (dst == nullptr) {
        return nullptr;
    }
    // The reference is taken before dst->rsa is assigned. If that fails, dst still holds null, and
    // destroying it cannot release a reference it does not own.
    if (src->rsa != nullptr && !RSA_add_ref(src->rsa)) {
        kvrl::destroy(dst);
        return nullptr;
    }
    dst->rsa = src->rsa;
    dst->mode = src->mode;
    return dst;
}

// A null operation after decoding means the caller did not pass one, which leaves the mode as it
// was.
struct SetEntries {
    const KVRL_PARAM *operation = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::operation>("operation", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);
constexpr KVRL_PARAM kGettable[] = {{nullptr, 0, nullptr, 0, 0}};

// The mode an "operation" entry names ("RSASVE", in any case), or unset.
int mode_of(const KVRL_PARAM &p) {
    const char *name = nullptr;
    // The type is checked first, so that an entry of another kind is reported as an unknown mode
    // and not read as text.
    if (p.data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(&p, &name) || name == nullptr) {
        return kModeUnset;
    }
    return KOVREL_str_compare_nocase(name, "RSASVE") == 0 ? kModeRsasve : kModeUnset;
}

int rsakem_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    rsa_kem_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "rsakem_set_ctx_params_decoder")) {
        return 0;
    }
    if (e.operation != nullptr) {
        const int mode = mode_of(*e.operation);
        // An unknown name fails the call and leaves the earlier mode in force.
        if (mode == kModeUnset) {
            return 0;
        }
        c->mode = mode;
    }
    return 1;
}

const KVRL_PARAM *rsakem_settable_ctx_params(void *, void *) { return kSettable.data(); }

// Succeeds without filling anything in, in line with the empty gettable list.
int rsakem_get_ctx_params(void *, KVRL_PARAM *) { return 1; }

const KVRL_PARAM *rsakem_gettable_ctx_params(void *, void *) { return kGettable; }

int rsakem_init(void *vctx, void *keydata, const KVRL_PARAM params[], int operation) {
    rsa_kem_ctx *c = ctx_of(vctx);
    auto *rsa = static_cast<RSA *>(keydata);
    if (!kvrl_prov_is_running() || c == nullptr || rsa == nullptr) {
        return 0;
    }
    int protect = 0;
    // The key is vetted for this operation before the context is touched, so a refused key leaves
    // the previous one in place.
    if (kvrl_rsa_key_op_get_protect(rsa, operation, &protect) == 0) {
        return 0;
    }
    if (!RSA_add_ref(rsa)) {
        return 0;
    }
    // The new reference is taken before the old one is released. When init is called again with
    // the same key, the opposite order could free it while it is still needed.
    RSA_release(c->rsa);
    c->rsa = rsa;
    const BIGNUM *e = RSA_get0_public_exponent(rsa);
    // With an exponent of 1 the ciphertext z^1 mod n would be the secret itself, and with 0 it
    // would be 1 for every z.
    if (e == nullptr || BN_is_zero(e) || BN_is_one(e)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    return rsakem_set_ctx_params(c, params);
}

int rsakem_encapsulate_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return rsakem_init(vctx, keydata, params, check::kOpEncapsulate);
}

int rsakem_decapsulate_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return rsakem_init(vctx, keydata, params, check::kOpDecapsulate);
}

// z, uniform with 2 <= z <= n - 2, into secret as nlen big-endian bytes
// (SP 800-56B section 7.2.1.2, RSASVE.GENERATE step 2).
// CT: z comes from the private generator and is written at its padded
// length; only nlen leaks.
[[nodiscard]] bool random_secret(const rsa_kem_ctx &c, unsigned char *secret, int nlen) {
    kvrl::Owned<BN_CTX, BN_CTX_free> bnctx(BN_CTX_secure_new_ex(c.libctx));
    if (bnctx == nullptr) {
        return false;
    }
    kvrl::bn::Frame frame(bnctx.get());
    // For a toy modulus of 15, range becomes 12, the draw gives 0 to 11, and adding 2 gives 2 to
    // 13, which is n - 2. This excludes 0, 1 and n - 1, the same values that ciphertext_in_range
    // refuses.
    BIGNUM *range = nullptr, *z = nullptr;
    if (!frame.get(&range, &z)) {
        return false;
    }
    // Declared after frame and bnctx, so it is destroyed before them and clears z while the number
    // still belongs to the frame.
    const kvrl::bn::ClearedAtExit<1> clear(z);
    BN_set_flags(z, BN_FLG_CONSTTIME);
    // range = n - 3, z in [0, n - 3), then z + 2 in [2, n - 1).
    return BN_copy(range, RSA_get0_modulus(c.rsa)) != nullptr && BN_sub_word(range, 3) &&
           BN_priv_rand_range_ex(z, range, 0, bnctx.get()) && BN_add_word(z, 2) &&
           BN_bn2binpad(z, secret, nlen) == nlen;
}

int rsasve_generate(void *vctx, unsigned char *enc, size_t *enclen, unsigned char *secret, size_t *secretlen) {
    rsa_kem_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->rsa == nullptr) {
        return 0;
    }
    if (c->mode != kModeRsasve) {
        return -2;
    }
    // The modulus length in bytes sets every size here: a 2048-bit key gives a 256-byte secret and
    // a 256-byte ciphertext.
    const int nlen = RSA_get_modulus_bytes(c->rsa);
    // In a size query, either length pointer may be null but not both, and a key without a modulus
    // length is an error.
    if (enc == nullptr) {
        if (nlen == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
            return 0;
        }
        if (enclen == nullptr && secretlen == nullptr) {
            return 0;
        }
        if (enclen != nullptr) {
            *enclen = static_cast<size_t>(nlen);
        }
        if (secretlen != nullptr) {
            *secretlen = static_cast<size_t>(nlen);
        }
        return 1;
    }
    // Both buffers come with their sizes: the secret cannot be written
    // anywhere else, nor into a buffer of unknown size.
    if (secret == nullptr || enclen == nullptr || secretlen == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (*enclen < static_cast<size_t>(nlen) || *secretlen < static_cast<size_t>(nlen)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_OUTPUT_LENGTH);
        return 0;
    }
    // The secret is written straight into the caller's buffer, which then serves as the input of
    // the encryption; it is wiped on each failure from here on.
    if (!random_secret(*c, secret, nlen)) {
        KOVREL_mem_wipe(secret, static_cast<size_t>(nlen));
        return 0;
    }
    // Without padding, RSA needs an input of exactly nlen bytes whose value is below n. The
    // zero-padded z meets both conditions, and a result of any other length counts as failure.
    if (RSA_encrypt_with_public(nlen, secret, enc, c->rsa, KVRL_RSA_PAD_NONE) != nlen) {
        KOVREL_mem_wipe(secret, static_cast<size_t>(nlen));
        return 0;
    }
    *enclen = static_cast<size_t>(nlen);
    *secretlen = static_cast<size_t>(nlen);
    return 1;
}

// The range check of SP 800-56B section 7.2.1.3 step 2 on the public
// ciphertext: 1 < c < n - 1.
[[nodiscard]] bool ciphertext_in_range(const RSA *rsa, const unsigned char *enc, int nlen) {
    // For a modulus of 15, the values 2 to 13 pass. 0, 1 and n - 1 are refused because an odd
    // private exponent maps each of them to itself, so the secret would be known without the key.
    kvrl::Owned<BIGNUM, BN_free> cnum(BN_bin2bn(enc, nlen, nullptr));
    kvrl::Owned<BIGNUM, BN_free> nm1(BN_dup(RSA_get0_modulus(rsa)));
    if (cnum == nullptr || nm1 == nullptr || !BN_sub_word(nm1.get(), 1)) {
        return false;
    }
    if (BN_cmp(cnum.get(), BN_value_one()) <= 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_SMALL);
        return false;
    }
    if (BN_cmp(cnum.get(), nm1.get()) >= 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
        return false;
    }
    return true;
}

// CT: the private operation is crypto/rsa's, blinded and constant-time;
// the range check reads only the public ciphertext.
int rsasve_recover(void *vctx, unsigned char *secret, size_t *secretlen, const unsigned char *enc, size_t enclen) {
    rsa_kem_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->rsa == nullptr || secretlen == nullptr) {
        return 0;
    }
    if (c->mode != kModeRsasve) {
        return -2;
    }
    const int nlen = RSA_get_modulus_bytes(c->rsa);
    // A size query reads neither enc nor enclen, so they may be null and zero.
    if (secret == nullptr) {
        if (nlen == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
            return 0;
        }
        *secretlen = static_cast<size_t>(nlen);
        return 1;
    }
    // A ciphertext shorter than the modulus is refused even if its value would be in range;
    // leading zero bytes must be sent.
    if (enc == nullptr || enclen != static_cast<size_t>(nlen)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_BAD_LENGTH);
        return 0;
    }
    if (*secretlen < static_cast<size_t>(nlen)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_OUTPUT_LENGTH);
        return 0;
    }
    // Runs before the private key is used, so an out-of-range value never reaches the decryption.
    if (!ciphertext_in_range(c->rsa, enc, nlen)) {
        return 0;
    }
    // Without padding to strip, the output is the full-length number, leading zeros included, and
    // so matches the bytes the sender kept.
    const int ret = RSA_decrypt_with_private(nlen, enc, secret, c->rsa, KVRL_RSA_PAD_NONE);
    if (ret <= 0) {
        return 0;
    }
    *secretlen = static_cast<size_t>(ret);
    return 1;
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_rsa_kem_functions, (KVRL_FUNC_KEM_NEWCTX, &rsakem_newctx),
                    (KVRL_FUNC_KEM_ENCAPSULATE_INIT, &rsakem_encapsulate_init),
                    (KVRL_FUNC_KEM_ENCAPSULATE, &rsasve_generate),
                    (KVRL_FUNC_KEM_DECAPSULATE_INIT, &rsakem_decapsulate_init),
                    (KVRL_FUNC_KEM_DECAPSULATE, &rsasve_recover), (KVRL_FUNC_KEM_FREECTX, &rsakem_freectx),
                    (KVRL_FUNC_KEM_DUPCTX, &rsakem_dupctx), (KVRL_FUNC_KEM_GET_CTX_PARAMS, &rsakem_get_ctx_params),
                    (KVRL_FUNC_KEM_GETTABLE_CTX_PARAMS, &rsakem_gettable_ctx_params),
                    (KVRL_FUNC_KEM_SET_CTX_PARAMS, &rsakem_set_ctx_params),
                    (KVRL_FUNC_KEM_SETTABLE_CTX_PARAMS, &rsakem_settable_ctx_params));
