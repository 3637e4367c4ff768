// SLH-DSA signatures (FIPS 205) for the twelve parameter sets, one-shot
// only: after a sign-message or verify-message init (or a digest-sign or
// digest-verify init naming no digest), sign and verify take the whole
// message; there are no update or final operations.
//
// The context borrows the key (the envelope keeps the key object alive for
// as long as the operation context) and owns the hashing record made for
// it at init.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/strings.h"
#include "internal/prov_der.h"
#include "internal/slh_dsa.h"

#include <cstring>

namespace {

// State of one signing or verifying operation. The key pointer and hctx change together in
// slh_dsa_signverify_msg_init, so a non-null hctx implies a non-null key; slh_dsa_sign relies on
// this when it asks the key for n after checking hctx alone.
struct slh_dsa_sig_ctx {
    SLH_DSA_KEY *key = nullptr;            // borrowed
    SLH_DSA_HASH_CONTEXT *hctx = nullptr;  // made for the key at init
    // Only the first context_len bytes are meaningful; the array has no initialiser, so nothing
    // may read past that length.
    uint8_t context[KVRL_SLH_DSA_MAX_CONTEXT];
    size_t context_len = 0;
    kvrl::Wiped<uint8_t[KVRL_SLH_DSA_MAX_N]> add_rand;  // n bytes when add_rand_len is not 0
    size_t add_rand_len = 0;
    // Passed to both signing and verifying, so the two sides must use the same value as well as
    // the same context string.
    int msg_encode = 1;
    int deterministic = 0;
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    // Points at the name handed to the constructor and is not copied or freed here; the init
    // compares each new key against it.
    const char *set;
    unsigned char aid[256];
    size_t aid_len = 0;

    slh_dsa_sig_ctx(KVRL_LIB_CTX *l, const char *s) noexcept : libctx(l), set(s) {}
    // Also runs for a half-built duplicate, so hctx and propq must be either null or owned by this
    // object at every point. The key is left alone because it is borrowed.
    ~slh_dsa_sig_ctx() {
        kvrl_slh_dsa_hash_ctx_release(hctx);
        KVRL_FREE(propq);
    }
    // A memberwise copy would leave two objects releasing the same hctx and propq; slh_dsa_dupctx
    // makes the deep copy instead.
    slh_dsa_sig_ctx(const slh_dsa_sig_ctx &) = delete;
    slh_dsa_sig_ctx &operator=(const slh_dsa_sig_ctx &) = delete;
};

slh_dsa_sig_ctx *ctx_of(void *vctx) { return static_cast<slh_dsa_sig_ctx *>(vctx); }

// The set index is a template argument because the dispatch entry is a plain function pointer with
// no room for an extra parameter. Each instantiation binds one row of kSlhDsaSets.
template <size_t Set>
void *slh_dsa_newctx(void *provctx, const char *propq) {
    return kvrl::pkey::new_op_ctx<slh_dsa_sig_ctx>(provctx, propq, kvrl::pkey::kSlhDsaSets[Set]);
}

void slh_dsa_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

void *slh_dsa_dupctx(void *vctx) {
    const slh_dsa_sig_ctx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    // The new object starts with null hctx and propq, which lets the failure path below destroy it
    // whichever copy failed.
    slh_dsa_sig_ctx *dst = kvrl::create<slh_dsa_sig_ctx>(src->libctx, src->set);
    if (dst == nullptr) {
        return nullptr;
    }
    // Both contexts now point at the same key object and no reference is taken, so the key must
    // outlive the duplicate too.
    dst->key = src->key;
    std::memcpy(dst->context, src->context, src->context_len);
    dst->context_len = src->context_len;
    std::memcpy(dst->add_rand.v, src->add_rand.v, sizeof dst->add_rand.v);
    dst->add_rand_len = src->add_rand_len;
    dst->msg_encode = src->msg_encode;
    dst->deterministic = src->deterministic;
    std::memcpy(dst->aid, src->aid, src->aid_len);
    dst->aid_len = src->aid_len;
    // A null source field is skipped and stays null in the copy; only a failed copy of a non-null
    // one ends here. The hashing record is duplicated, not shared, since each destructor releases
    // its own.
    if ((src->propq != nullptr && (dst->propq = KVRL_STRDUP(src->propq)) == nullptr) ||
        (src->hctx != nullptr && (dst->hctx = kvrl_slh_dsa_hash_ctx_duplicate(src->hctx)) == nullptr)) {
        kvrl::destroy(dst);
        return nullptr;
    }
    return dst;
}

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    // A null entry means that the caller did not pass the parameter, and the current setting is
    // then kept.
    const KVRL_PARAM *context = nullptr, *entropy = nullptr, *deterministic = nullptr, *encode = nullptr;
};
// One table serves both decoding and the advertised list, so a parameter added here appears in
// slh_dsa_settable_ctx_params as well; apply_params must still act on it.
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::context>("context-string", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::entropy>("test-entropy", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::deterministic>("deterministic", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&SetEntries::encode>("message-encoding", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

// "test-entropy" must be exactly n bytes of the held key's set (a wrong
// length is refused without an error).
[[nodiscard]] bool apply_params(slh_dsa_sig_ctx &c, const KVRL_PARAM *params) {
    // The entries are applied in a fixed order and nothing is rolled back: if the entropy is
    // refused, a context string from the same call has already been stored.
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e)) {
        return false;
    }
    if (e.context != nullptr) {
        void *buf = c.context;
        if (KVRL_PARAM_get_octet_string(e.context, &buf, sizeof c.context, &c.context_len) == 0) {
            // The length may have been written before the failure, so it is reset; the previous
            // context string is not restored.
            c.context_len = 0;
            return false;
        }
    }
    if (e.entropy != nullptr) {
        // The required length comes from the key, so entropy can only be given once a key is held,
        // or in the init call that supplies it.
        if (c.key == nullptr) {
            return false;
        }
        const size_t n = kvrl_slh_dsa_key_n(c.key);
        void *buf = c.add_rand.v;
        // The limit n stops longer input and the comparison stops shorter input. With n = 16, a
        // 10-byte value gives add_rand_len = 10, which differs from 16, so it is refused and the
        // length returns to 0. Signing then acts as if no entropy had been set.
        if (KVRL_PARAM_get_octet_string(e.entropy, &buf, n, &c.add_rand_len) == 0 || c.add_rand_len != n) {
            c.add_rand_len = 0;
            return false;
        }
    }
    return (e.deterministic == nullptr || KVRL_PARAM_get_int(e.deterministic, &c.deterministic) != 0) &&
           (e.encode == nullptr || KVRL_PARAM_get_int(e.encode, &c.msg_encode) != 0);
}

int slh_dsa_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    slh_dsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    return params == nullptr || apply_params(*c, params) ? 1 : 0;
}

const KVRL_PARAM *slh_dsa_settable_ctx_params(void *, void *) { return kSettable.data(); }

struct GetEntries {
    KVRL_PARAM *aid = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::aid>("algorithm-id", KVRL_PARAM_OCTETS),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

int slh_dsa_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const slh_dsa_sig_ctx *c = ctx_of(vctx);
    GetEntries e;
    if (c == nullptr || !kvrl::params::decode(params, kGetFields, e)) {
        return 0;
    }
    // The identifier is built at init; before that aid_len is 0 and an empty value is reported.
    // Not asking for it counts as success.
    return e.aid == nullptr || KVRL_PARAM_set_octet_string(e.aid, c->aid, c->aid_len) != 0 ? 1 : 0;
}

const KVRL_PARAM *slh_dsa_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Inits -------------------------------------------------------------------

// A given key must be of the row's set (another gives 0 without an
// error); its hashing record replaces the one of an earlier key.
int slh_dsa_signverify_msg_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    slh_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (keydata == nullptr && c->key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    if (keydata != nullptr) {
        auto *key = static_cast<SLH_DSA_KEY *>(keydata);
        // Tested before anything is changed, so a key of another set leaves the earlier key and
        // its record usable.
        if (kvrl_slh_dsa_key_is_named(key, c->set) == 0) {
            return 0;
        }
        SLH_DSA_HASH_CONTEXT *hctx = kvrl_slh_dsa_hash_ctx_create(key);
        if (hctx == nullptr) {
            return 0;
        }
        // The old record is released only after the new one exists; a failed creation therefore
        // leaves the context as it was.
        kvrl_slh_dsa_hash_ctx_release(c->hctx);
        c->hctx = hctx;
        c->key = key;
    }
    const SLH_DSA_KEY *key = c->key;
    c->aid_len = kvrl::pkey::rebuild_algorithm_id(
        c->aid, [key](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_SLH_DSA(w, -1, key); });
    // Must follow the key assignment, because entropy is measured against c->key. A failure here
    // still leaves the new key installed.
    return apply_params(*c, params) ? 1 : 0;
}

int slh_dsa_digest_signverify_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    slh_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    // A null name and an empty one are treated alike; any other name is refused, even on a context
    // that already has a key.
    if (mdname != nullptr && mdname[0] != '\0') {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "Explicit digest not supported for SLH-DSA operations");
        return 0;
    }
    // Re-init with the held key only applies parameters, keeping hctx and the stored identifier.
    // With no key on either side, control goes on to the message init, which raises the
    // missing-key error.
    if (keydata == nullptr && c->key != nullptr) {
        return apply_params(*c, params) ? 1 : 0;
    }
    return slh_dsa_signverify_msg_init(c, keydata, params);
}

// ---- Sign and verify ------------------------------------------------------

// The additional randomness: the test entropy when set, none for
// "deterministic", else n fresh bytes of the private generator.
// CT: only the lengths leak (kvrl_slh_dsa_sign_message).
int slh_dsa_sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *msg,
                 size_t msglen) {
    const slh_dsa_sig_ctx *c = ctx_of(vctx);
    // A null hctx means no init has supplied a key yet.
    if (!kvrl_prov_is_running() || c == nullptr || c->hctx == nullptr) {
        return 0;
    }
    // Declared outside the branches because add_rand may point into it until the signing call
    // returns.
    kvrl::Wiped<uint8_t[KVRL_SLH_DSA_MAX_N]> fresh;
    const uint8_t *add_rand = nullptr;
    // A call with no signature buffer draws no random bytes. Otherwise the test entropy is looked
    // at first, so it wins even when deterministic is 1.
    if (sig != nullptr) {
        if (c->add_rand_len != 0) {
            add_rand = c->add_rand.v;
        } else if (c->deterministic == 0) {
            if (RAND_priv_bytes_ex(c->libctx, fresh.v, kvrl_slh_dsa_key_n(c->key), 0) <= 0) {
                return 0;
            }
            add_rand = fresh.v;
        }
    }
    // A null add_rand reaches this call in deterministic mode and when sig is null.
    return kvrl_slh_dsa_sign_message(c->hctx, msg, msglen, c->context, c->context_len, add_rand, c->msg_encode, sig,
                                     siglen, sigsize);
}

// Variable time: public data only.
int slh_dsa_verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *msg, size_t msglen) {
    const slh_dsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->hctx == nullptr) {
        return 0;
    }
    // Takes the same context string and encoding as signing but no randomness, so test-entropy and
    // deterministic have no effect here.
    return kvrl_slh_dsa_verify_message(c->hctx, msg, msglen, c->context, c->context_len, c->msg_encode, sig, siglen);
}

}  // namespace

// Only the newctx entry depends on Set; the other functions are shared by all tables and learn the
// set from the context. Signing and verifying also share their init functions, so the context does
// not record which of the two was started.
#define KVRL_SLH_DSA_SIGNATURE_TABLE(name, Set)                                                                       \
    KVRL_DISPATCH_TABLE(                                                                                              \
        name, (KVRL_FUNC_SIGNATURE_NEWCTX, &slh_dsa_newctx<Set>), (KVRL_FUNC_SIGNATURE_SIGN, &slh_dsa_sign),          \
        (KVRL_FUNC_SIGNATURE_VERIFY, &slh_dsa_verify),                                                                \
        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &slh_dsa_digest_signverify_init),                                      \
        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN, &slh_dsa_sign),                                                             \
        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &slh_dsa_digest_signverify_init),                                    \
        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY, &slh_dsa_verify), (KVRL_FUNC_SIGNATURE_FREECTX, &slh_dsa_freectx),        \
        (KVRL_FUNC_SIGNATURE_DUPCTX, &slh_dsa_dupctx), (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &slh_dsa_get_ctx_params), \
        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &slh_dsa_gettable_ctx_params),                                      \
        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &slh_dsa_set_ctx_params),                                                \
        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &slh_dsa_settable_ctx_params),                                      \
        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &slh_dsa_signverify_msg_init),                                        \
        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &slh_dsa_signverify_msg_init))

// The index must select the matching name in kSlhDsaSets; with a wrong one, init would refuse the
// keys this table is meant for.
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_sha2_128s_signature_functions, 0);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_sha2_128f_signature_functions, 1);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_sha2_192s_signature_functions, 2);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_sha2_192f_signature_functions, 3);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_sha2_256s_signature_functions, 4);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_sha2_256f_signature_functions, 5);
// The SHAKE rows continue after the six SHA2 rows, in the same order: the SHA2 192f row is 3, so
// its SHAKE counterpart is 3 + 6 = 9.
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_shake_128s_signature_functions, 6);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_shake_128f_signature_functions, 7);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_shake_192s_signature_functions, 8);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_shake_192f_signature_functions, 9);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_shake_256s_signature_functions, 10);
KVRL_SLH_DSA_SIGNATURE_TABLE(kvrl_slh_dsa_shake_256f_signature_functions, 11);
