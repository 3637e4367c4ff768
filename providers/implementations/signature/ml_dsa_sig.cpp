// ML-DSA signatures (FIPS 204) for ML-DSA-44, ML-DSA-65 and ML-DSA-87.
// There are no plain sign or verify inits: after a sign-message or
// verify-message init, sign and verify take the whole message (or, with
// "mu" set, the 64-byte message representative itself), and a message may
// also be streamed through the mu hash (message update and final).
// Digest-sign and digest-verify are one-shot, and name no digest: ML-DSA
// hashes the message itself.
//
// The context borrows the key: the envelope keeps the key object alive
// for as long as the operation context, so no reference is taken.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/ml_dsa.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"

#include <cstring>

namespace {

constexpr size_t kRandBytes = KVRL_ML_DSA_RND_BYTES;

struct ml_dsa_sig_ctx {
    ML_DSA_KEY *key = nullptr;  // borrowed
    KVRL_LIB_CTX *libctx;
    uint8_t context[KVRL_ML_DSA_MAX_CONTEXT];
    size_t context_len = 0;
    kvrl::Wiped<uint8_t[kRandBytes]> entropy;  // test entropy, when entropy_len is 32
    size_t entropy_len = 0;
    int msg_encode = 1;
    int deterministic = 0;
    int nid;
    unsigned char aid[256];
    size_t aid_len = 0;
    int mu = 0;  // sign and verify take mu itself
    int operation = 0;
    EVP_MD_CTX *mu_ctx = nullptr;  // a streamed message's mu hash
    uint8_t *sig = nullptr;        // the signature verify-message final checks
    size_t sig_len = 0;

    ml_dsa_sig_ctx(KVRL_LIB_CTX *l, int n) noexcept : libctx(l), nid(n) {}
    ~ml_dsa_sig_ctx() {
        drop_mu();
        KVRL_FREE(sig);
    }
    ml_dsa_sig_ctx(const ml_dsa_sig_ctx &) = delete;
    ml_dsa_sig_ctx &operator=(const ml_dsa_sig_ctx &) = delete;

    void drop_mu() noexcept {
        EVP_MD_CTX_free(mu_ctx);
        mu_ctx = nullptr;
    }
};

ml_dsa_sig_ctx *ctx_of(void *vctx) { return static_cast<ml_dsa_sig_ctx *>(vctx); }

template <int Nid>
void *ml_dsa_newctx(void *provctx, const char *) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<ml_dsa_sig_ctx>(kvrl::pkey::libctx_of(provctx), Nid);
}

void ml_dsa_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

void *ml_dsa_dupctx(void *vctx) {
    const ml_dsa_sig_ctx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    ml_dsa_sig_ctx *dst = kvrl::create<ml_dsa_sig_ctx>(src->libctx, src->nid);
    if (dst == nullptr) {
        return nullptr;
    }
    dst->key = src->key;
    std::memcpy(dst->context, src->context, src->context_len);
    dst->context_len = src->context_len;
    std::memcpy(dst->entropy.v, src->entropy.v, sizeof dst->entropy.v);
    dst->entropy_len = src->entropy_len;
    dst->msg_encode = src->msg_encode;
    dst->deterministic = src->deterministic;
    std::memcpy(dst->aid, src->aid, src->aid_len);
    dst->aid_len = src->aid_len;
    dst->mu = src->mu;
    dst->operation = src->operation;
    if ((src->sig != nullptr && (dst->sig = static_cast<uint8_t *>(
                                     KOVREL_mem_clone(src->sig, src->sig_len, __FILE__, __LINE__))) == nullptr) ||
        (src->mu_ctx != nullptr && (dst->mu_ctx = EVP_MD_CTX_dup(src->mu_ctx)) == nullptr)) {
        kvrl::destroy(dst);
        return nullptr;
    }
    dst->sig_len = src->sig_len;
    return dst;
}

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    const KVRL_PARAM *context = nullptr, *entropy = nullptr, *deterministic = nullptr, *encode = nullptr;
    const KVRL_PARAM *mu = nullptr, *sig = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::context>("context-string", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::entropy>("test-entropy", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::deterministic>("deterministic", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&SetEntries::encode>("message-encoding", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&SetEntries::mu>("mu", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&SetEntries::sig>(KVRL_SIGNATURE_PARAM_SIGNATURE, KVRL_PARAM_OCTETS),
};
// Every context decodes all six; only a verify-message context lists (and
// takes) the signature.
constexpr kvrl::params::Field<SetEntries> kSetNoSignature[] = {kSetFields[0], kSetFields[1], kSetFields[2],
                                                               kSetFields[3], kSetFields[4]};
constexpr auto kSettableVerifyMessage = kvrl::params::describe(kSetFields);
constexpr auto kSettable = kvrl::params::describe(kSetNoSignature);

[[nodiscard]] bool read_int(const KVRL_PARAM *p, int &out) { return p == nullptr || KVRL_PARAM_get_int(p, &out) != 0; }

[[nodiscard]] bool apply_params(ml_dsa_sig_ctx &c, const KVRL_PARAM *params) {
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e)) {
        return false;
    }
    if (e.context != nullptr) {
        void *buf = c.context;
        if (KVRL_PARAM_get_octet_string(e.context, &buf, sizeof c.context, &c.context_len) == 0) {
            c.context_len = 0;
            return false;
        }
    }
    if (e.entropy != nullptr) {
        c.entropy_len = 0;
        void *buf = c.entropy.v;
        size_t len = 0;
        if (KVRL_PARAM_get_octet_string(e.entropy, &buf, sizeof c.entropy.v, &len) == 0) {
            return false;
        }
        if (len != kRandBytes) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SEED_LENGTH);
            return false;
        }
        c.entropy_len = len;
    }
    if (!read_int(e.deterministic, c.deterministic) || !read_int(e.encode, c.msg_encode) || !read_int(e.mu, c.mu)) {
        return false;
    }
    if (e.sig != nullptr && c.operation == EVP_PKEY_OP_VERIFYMSG) {
        KVRL_FREE(c.sig);
        c.sig = nullptr;
        c.sig_len = 0;
        void *buf = nullptr;
        if (KVRL_PARAM_get_octet_string(e.sig, &buf, 0, &c.sig_len) == 0) {
            c.sig_len = 0;
            return false;
        }
        c.sig = static_cast<uint8_t *>(buf);
    }
    return true;
}

int ml_dsa_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    return params == nullptr || apply_params(*c, params) ? 1 : 0;
}

const KVRL_PARAM *ml_dsa_settable_ctx_params(void *vctx, void *) {
    const ml_dsa_sig_ctx *c = ctx_of(vctx);
    return c != nullptr && c->operation == EVP_PKEY_OP_VERIFYMSG ? kSettableVerifyMessage.data() : kSettable.data();
}

struct GetEntries {
    KVRL_PARAM *aid = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::aid>("algorithm-id", KVRL_PARAM_OCTETS),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

int ml_dsa_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const ml_dsa_sig_ctx *c = ctx_of(vctx);
    GetEntries e;
    if (c == nullptr || !kvrl::params::decode(params, kGetFields, e)) {
        return 0;
    }
    return e.aid == nullptr || KVRL_PARAM_set_octet_string(e.aid, c->aid, c->aid_len) != 0 ? 1 : 0;
}

const KVRL_PARAM *ml_dsa_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Inits -------------------------------------------------------------------

// A given key replaces the borrowed one and must be of the row's set (a
// key of another set gives 0 without an error).
//
// A streamed message's mu hash is dropped here too: left in place it would
// carry the message and the public-key hash of an earlier key into the
// next final, which would sign (or check) a mu that belongs to neither.
int ml_dsa_signverify_msg_init(void *vctx, void *keydata, const KVRL_PARAM params[], int operation) {
    ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (keydata == nullptr && c->key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    if (keydata != nullptr) {
        c->key = static_cast<ML_DSA_KEY *>(keydata);
    }
    if (kvrl_ml_dsa_key_matches_nid(c->key, c->nid) == 0) {
        return 0;
    }
    const ML_DSA_KEY *key = c->key;
    c->aid_len = kvrl::pkey::rebuild_algorithm_id(
        c->aid, [key](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_ML_DSA(w, -1, key); });
    c->operation = operation;
    c->mu = 0;
    c->drop_mu();
    return apply_params(*c, params) ? 1 : 0;
}

int ml_dsa_sign_msg_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return ml_dsa_signverify_msg_init(vctx, keydata, params, EVP_PKEY_OP_SIGNMSG);
}

int ml_dsa_verify_msg_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return ml_dsa_signverify_msg_init(vctx, keydata, params, EVP_PKEY_OP_VERIFYMSG);
}

// Digest-sign and digest-verify (both with the sign operation code): no
// digest may be named; without a key (one held) only the settings apply.
int ml_dsa_digest_signverify_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (mdname != nullptr && mdname[0] != '\0') {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "Explicit digest not supported for ML-DSA operations");
        return 0;
    }
    c->mu = 0;
    if (keydata == nullptr && c->key != nullptr) {
        return apply_params(*c, params) ? 1 : 0;
    }
    return ml_dsa_signverify_msg_init(c, keydata, params, EVP_PKEY_OP_SIGN);
}

// ---- Sign and verify ------------------------------------------------------

// The signing randomness: the test entropy when set, 32 zero bytes for
// "deterministic" 1, else fresh bytes of the private generator.
[[nodiscard]] bool randomness(const ml_dsa_sig_ctx &c, uint8_t (&rnd)[kRandBytes]) {
    if (c.entropy_len != 0) {
        std::memcpy(rnd, c.entropy.v, kRandBytes);
        return true;
    }
    if (c.deterministic == 1) {
        std::memset(rnd, 0, kRandBytes);
        return true;
    }
    return RAND_priv_bytes_ex(c.libctx, rnd, kRandBytes, 0) > 0;
}

// CT: only the lengths and what the signing loop lets FIPS 204 reveal leak
// (kvrl_ml_dsa_sign_message).
int ml_dsa_sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *msg,
                size_t msglen) {
    const ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr) {
        return 0;
    }
    kvrl::Wiped<uint8_t[kRandBytes]> rnd;
    if (sig != nullptr && !randomness(*c, rnd.v)) {
        return 0;
    }
    return kvrl_ml_dsa_sign_message(c->key, c->mu, msg, msglen, c->context, c->context_len,
                                    sig != nullptr ? rnd.v : nullptr, sig != nullptr ? kRandBytes : 0, c->msg_encode,
                                    sig, siglen, sigsize);
}

// Variable time: public data only.
int ml_dsa_verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *msg, size_t msglen) {
    const ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr || sig == nullptr ||
        siglen != kvrl_ml_dsa_key_signature_length(c->key)) {
        return 0;
    }
    return kvrl_ml_dsa_verify_message(c->key, c->mu, msg, msglen, c->context, c->context_len, c->msg_encode, sig,
                                      siglen);
}

// The first update starts the mu hash with the encoding and the context
// string; a context set to take mu itself streams nothing.
int ml_dsa_message_update(void *vctx, const unsigned char *data, size_t datalen) {
    ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr || c->mu != 0 || c->key == nullptr) {
        return 0;
    }
    if (c->mu_ctx == nullptr &&
        (c->mu_ctx = kvrl_ml_dsa_mu_start_for_key(c->key, c->msg_encode, c->context, c->context_len)) == nullptr) {
        return 0;
    }
    return kvrl_ml_dsa_mu_absorb(c->mu_ctx, data, datalen);
}

// mu of the streamed message, and the hash dropped: a second final finds
// no message (squeezing on would sign the next 64 bytes of the stream as
// if they were mu), and the next update starts a new message.
[[nodiscard]] bool squeeze_mu(ml_dsa_sig_ctx &c, uint8_t (&mu)[KVRL_ML_DSA_MU_BYTES]) {
    const bool ok = kvrl_ml_dsa_mu_finalize(c.mu_ctx, mu, sizeof mu) == 1;
    c.drop_mu();
    return ok;
}

int ml_dsa_sign_message_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mu_ctx == nullptr) {
        return 0;
    }
    if (sig == nullptr) {
        return kvrl_ml_dsa_sign_message(c->key, 1, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, siglen, 0);
    }
    kvrl::Wiped<uint8_t[kRandBytes]> rnd;
    kvrl::Wiped<uint8_t[KVRL_ML_DSA_MU_BYTES]> mu;
    if (!randomness(*c, rnd.v) || !squeeze_mu(*c, mu.v)) {
        return 0;
    }
    return kvrl_ml_dsa_sign_message(c->key, 1, mu.v, sizeof mu.v, nullptr, 0, rnd.v, kRandBytes, 0, sig, siglen,
                                    sigsize);
}

int ml_dsa_verify_message_final(void *vctx) {
    ml_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mu_ctx == nullptr) {
        return 0;
    }
    kvrl::Wiped<uint8_t[KVRL_ML_DSA_MU_BYTES]> mu;
    if (!squeeze_mu(*c, mu.v) || c->sig == nullptr || c->sig_len != kvrl_ml_dsa_key_signature_length(c->key)) {
        return 0;
    }
    return kvrl_ml_dsa_verify_message(c->key, 1, mu.v, sizeof mu.v, nullptr, 0, 0, c->sig, c->sig_len);
}

}  // namespace

#define KVRL_ML_DSA_SIGNATURE_TABLE(name, Nid)                                                                        \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_SIGNATURE_NEWCTX, &ml_dsa_newctx<Nid>),                                      \
                        (KVRL_FUNC_SIGNATURE_SIGN, &ml_dsa_sign), (KVRL_FUNC_SIGNATURE_VERIFY, &ml_dsa_verify),       \
                        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &ml_dsa_digest_signverify_init),                       \
                        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN, &ml_dsa_sign),                                              \
                        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &ml_dsa_digest_signverify_init),                     \
                        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY, &ml_dsa_verify),                                          \
                        (KVRL_FUNC_SIGNATURE_FREECTX, &ml_dsa_freectx), (KVRL_FUNC_SIGNATURE_DUPCTX, &ml_dsa_dupctx), \
                        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &ml_dsa_get_ctx_params),                                 \
                        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &ml_dsa_gettable_ctx_params),                       \
                        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &ml_dsa_set_ctx_params),                                 \
                        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &ml_dsa_settable_ctx_params),                       \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &ml_dsa_sign_msg_init),                               \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &ml_dsa_message_update),                            \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &ml_dsa_sign_message_final),                         \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &ml_dsa_verify_msg_init),                           \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE, &ml_dsa_message_update),                          \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &ml_dsa_verify_message_final))

KVRL_ML_DSA_SIGNATURE_TABLE(kvrl_ml_dsa_44_signature_functions, KVRL_NID_ML_DSA_44);
KVRL_ML_DSA_SIGNATURE_TABLE(kvrl_ml_dsa_65_signature_functions, KVRL_NID_ML_DSA_65);
KVRL_ML_DSA_SIGNATURE_TABLE(kvrl_ml_dsa_87_signature_functions, KVRL_NID_ML_DSA_87);
