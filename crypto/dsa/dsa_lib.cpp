// The DSA key record: creation and release, the key method, the
// accessors and the conversion to a DH key.
#include "internal/dsa.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/ex_data.h>

#include "internal/bridge.h"
#include "internal/dh.h"
#include "internal/err.h"
#include "internal/ex_data.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

namespace {

// Keeps reference-counted DSA keys and the default method that new keys start with. Creation
// builds the record in stages (numbers, lock, method, ex data, the method's init), and the last
// release runs the method's finish, then drops the ex data, then the record. The accessors lend
// out pointers that the key still owns. The setters of the numbers store the caller's own pointers
// and raise dirty_cnt.
KVRL_OPENER_DATA kvrl::OpenerVar<const DSA_KEY_METHOD *> g_default_method{nullptr};

[[nodiscard]] bool run_init(DSA *dsa) noexcept {
    return dsa->meth->init == nullptr || kvrl::call_app(dsa->meth->init, dsa) != 0;
}

void run_finish(DSA *dsa) noexcept {
    if (dsa->meth->finish != nullptr) {
        kvrl::call_app(dsa->meth->finish, dsa);
    }
}

// Frees the record alone, without the method's finish or the ex data, so creation can call it
// before either has been set up.
void free_record(DSA *dsa) noexcept {
    CRYPTO_lock_destroy(dsa->lock);
    kvrl_ffc_params_clear(&dsa->params);
    BN_clear_free(dsa->pub_key);
    BN_clear_free(dsa->priv_key);
    // The object was built by placement new in a raw block, so its destructor is called by hand
    // before the block is wiped and freed.
    dsa->~DSA();
    KVRL_CLEAR_FREE(dsa, sizeof *dsa);
}

DSA *dsa_new_intern(KVRL_LIB_CTX *libctx) noexcept {
    void *block = KVRL_ZALLOC(sizeof(DSA));
    if (block == nullptr) {
        return nullptr;
    }
    DSA *dsa = new (block) DSA{};
    // Relaxed order is enough here: no other thread can hold the pointer yet.
    dsa->references.store(1, std::memory_order_relaxed);
    kvrl_ffc_params_setup(&dsa->params);
    dsa->lock = CRYPTO_lock_create();
    if (dsa->lock == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_CRYPTO_LIB);
        free_record(dsa);
        return nullptr;
    }
    dsa->libctx = libctx;
    // The method has to be in place before the flags are taken from it and before run_init calls
    // through it.
    dsa->meth = DSA_get_default_key_method();
    dsa->flags = dsa->meth->flags & ~KVRL_DSA_FLAG_METHOD;
    if (!kvrl_ex_data_create_ex(libctx, CRYPTO_EX_INDEX_DSA, dsa, &dsa->ex_data)) {
        // The method's init has not run yet, so its finish must not run either; DSA_release would
        // call it.
        free_record(dsa);
        return nullptr;
    }
    if (!run_init(dsa)) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_INIT_FAIL);
        // From here a failure goes through DSA_release: the count drops from 1 to 0, finish runs
        // although init answered 0, and the ex data goes too.
        DSA_release(dsa);
        return nullptr;
    }
    return dsa;
}

}  // namespace

// A key made for the default context holds that context itself, not null:
// a provider activated by name on the default context hands its key
// management a null context, and signing takes deterministic nonces only
// from a key that names one.
DSA *kvrl_dsa_new_for_libctx(KVRL_LIB_CTX *libctx) { return dsa_new_intern(kvrl_lib_ctx_get_concrete(libctx)); }
DSA *DSA_create(void) { return dsa_new_intern(nullptr); }
DSA *DSA_create_for_engine(void *engine) { return engine != nullptr ? nullptr : DSA_create(); }

// fetch_add gives the count before the addition: 1 becomes 2 and answers 1, while a count of 0
// becomes 1 and answers 0.
int DSA_add_ref(DSA *dsa) { return dsa->references.fetch_add(1, std::memory_order_relaxed) + 1 > 1 ? 1 : 0; }

void DSA_release(DSA *dsa) {
    // With two holders the first release takes 2 to 1 and returns; the second reaches 0 and tears
    // down. The acquire-release order lets the last holder see what the others wrote before they
    // let go.
    if (dsa == nullptr || dsa->references.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) {
        return;
    }
    run_finish(dsa);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_DSA, dsa, &dsa->ex_data);
    free_record(dsa);
}

int DSA_set_key_method(DSA *dsa, const DSA_KEY_METHOD *meth) {
    // The old method cleans up while it is still installed, since run_finish calls through
    // dsa->meth. The new one is read straight afterwards, so meth must not be null. The key's
    // flags stay as the earlier method left them.
    run_finish(dsa);
    dsa->meth = meth;
    // The method is installed whatever its init answers.
    (void)run_init(dsa);
    return 1;
}

const DSA_KEY_METHOD *DSA_get_key_method(const DSA *dsa) { return dsa->meth; }

const DSA_KEY_METHOD *DSA_get_default_key_method(void) {
    const DSA_KEY_METHOD *m = *g_default_method;
    // A null default stands for the built-in method, so callers get a usable table before one is
    // ever set.
    return m != nullptr ? m : DSA_builtin_key_method();
}

// Null brings back the built-in method. Existing keys keep the method they have, but
// kvrl_dsa_sign_digest compares it with the current default, so a change here can alter which path
// those keys sign by.
void DSA_set_default_key_method(const DSA_KEY_METHOD *meth) { *g_default_method = meth; }

KVRL_LIB_CTX *kvrl_dsa_libctx(const DSA *dsa) { return dsa->libctx; }
void kvrl_dsa_set_libctx(DSA *dsa, KVRL_LIB_CTX *libctx) { dsa->libctx = libctx; }

int DSA_set_extra_data(DSA *dsa, int idx, void *arg) { return CRYPTO_set_ex_data(&dsa->ex_data, idx, arg); }
void *DSA_get_extra_data(const DSA *dsa, int idx) { return CRYPTO_fetch_ex_data(&dsa->ex_data, idx); }

void DSA_get0_domain_params(const DSA *dsa, const BIGNUM **p, const BIGNUM **q, const BIGNUM **g) {
    kvrl_ffc_params_get0_numbers(&dsa->params, p, q, g);
}

int DSA_set0_domain_params(DSA *dsa, BIGNUM *p, BIGNUM *q, BIGNUM *g) {
    // Each number may be null only if the key already holds one. On 0 nothing has been stored, and
    // the caller still owns what it passed.
    if ((p == nullptr && dsa->params.p == nullptr) || (q == nullptr && dsa->params.q == nullptr) ||
        (g == nullptr && dsa->params.g == nullptr)) {
        return 0;
    }
    kvrl_ffc_params_set0_numbers(&dsa->params, p, q, g);
    dsa->dirty_cnt++;
    return 1;
}

const BIGNUM *DSA_get0_prime(const DSA *dsa) { return dsa->params.p; }
const BIGNUM *DSA_get0_subgroup_order(const DSA *dsa) { return dsa->params.q; }
const BIGNUM *DSA_get0_generator(const DSA *dsa) { return dsa->params.g; }
const BIGNUM *DSA_get0_public_bn(const DSA *dsa) { return dsa->pub_key; }
const BIGNUM *DSA_get0_private_bn(const DSA *dsa) { return dsa->priv_key; }

void DSA_get0_key_pair(const DSA *dsa, const BIGNUM **pub_key, const BIGNUM **priv_key) {
    if (pub_key != nullptr) {
        *pub_key = dsa->pub_key;
    }
    if (priv_key != nullptr) {
        *priv_key = dsa->priv_key;
    }
}

// Takes over the numbers passed; a null leaves that half as it is, so this cannot remove one.
// Passing the pointer the key already holds is skipped, as freeing it first would leave the key
// with a dead number.
int DSA_set0_key_pair(DSA *dsa, BIGNUM *pub_key, BIGNUM *priv_key) {
    if (pub_key != nullptr && pub_key != dsa->pub_key) {
        BN_free(dsa->pub_key);
        dsa->pub_key = pub_key;
    }
    if (priv_key != nullptr && priv_key != dsa->priv_key) {
        BN_clear_free(dsa->priv_key);
        dsa->priv_key = priv_key;
        // Marks the secret so that arithmetic honouring the flag avoids timing that depends on its
        // value.
        BN_set_flags(priv_key, BN_FLG_CONSTTIME);
    }
    dsa->dirty_cnt++;
    return 1;
}

int DSA_get_security_strength(const DSA *dsa) {
    if (dsa->params.p == nullptr || dsa->params.q == nullptr) {
        return -1;
    }
    return BN_security_bits(BN_num_bits(dsa->params.p), BN_num_bits(dsa->params.q));
}

int DSA_get_prime_bits(const DSA *dsa) { return dsa->params.p != nullptr ? BN_num_bits(dsa->params.p) : -1; }

void DSA_remove_flags(DSA *dsa, uint32_t flags) { dsa->flags &= ~flags; }
uint32_t DSA_check_flag_bits(const DSA *dsa, uint32_t flags) { return dsa->flags & flags; }
void DSA_add_flags(DSA *dsa, uint32_t flags) { dsa->flags |= flags; }

FFC_PARAMS *kvrl_dsa_get0_ffc_params(DSA *dsa) { return &dsa->params; }

int kvrl_dsa_ffc_params_from_param_array(DSA *dsa, const KVRL_PARAM *params) {
    const int ret = kvrl_ffc_params_from_param_array(&dsa->params, params);
    if (ret) {
        dsa->dirty_cnt++;
    }
    return ret;
}

// Builds a separate DH key that the caller owns. Parameters alone, or with a public half, convert;
// a private half without its public one is refused.
DH *DSA_convert_to_DH(const DSA *dsa) {
    if (dsa->priv_key != nullptr && dsa->pub_key == nullptr) {
        return nullptr;
    }
    kvrl::Owned<DH, DH_release> dh(DH_create());
    if (dh == nullptr || !kvrl_ffc_params_duplicate_into(kvrl_dh_get0_ffc_params(dh.get()), &dsa->params)) {
        return nullptr;
    }
    if (dsa->pub_key != nullptr) {
        kvrl::Owned<BIGNUM, BN_clear_free> pub(BN_dup(dsa->pub_key)), priv;
        if (pub == nullptr) {
            return nullptr;
        }
        if (dsa->priv_key != nullptr) {
            priv.reset(BN_dup(dsa->priv_key));
            if (priv == nullptr) {
                return nullptr;
            }
        }
        if (!DH_set0_key_pair(dh.get(), pub.get(), priv.get())) {
            return nullptr;
        }
        // The DH key owns both numbers only once the call above has succeeded. Letting go earlier
        // would leak them on failure; keeping them would free them twice.
        pub.release();
        priv.release();
    }
    return dh.release();
}
