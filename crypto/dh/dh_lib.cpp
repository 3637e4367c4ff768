// The DH key record: creation and release, the key method and the
// accessors.
#include "internal/dh.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/ex_data.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/ex_data.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

namespace {

// Creates, shares and destroys DH key records and gives access to their numbers, flags and method.
// A new record takes the default method's pointer and flags and then runs its init hook; the last
// release runs the finish hook before the record is torn down. The built-in method's hooks switch
// on and later free the Montgomery context that the key operations cache in the record. Setters
// named set0 take ownership of the numbers they store, while the get0 getters lend pointers that
// stay the key's. Changes to the numbers raise dirty_cnt.
extern "C" int dh_kvrl_mod_exp(const DH *, BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx,
                               BN_MONT_CTX *m_ctx) {
    // In this signature p is the exponent and m the modulus: r = a^p mod m. The key operations
    // pass the private value as p and the group's prime as m.
    return BN_mod_exp_mont(r, a, p, m, ctx, m_ctx);
}

// Sets the flag that makes the key operations build method_mont_p when they first need it; nothing
// is computed here.
extern "C" int dh_kvrl_init_hook(DH *dh) {
    dh->flags |= KVRL_DH_FLAG_CACHE_MONT_P;
    dh->dirty_cnt++;
    return 1;
}

// The pointer is nulled because the record can outlive this call: DH_set_key_method runs the hook
// on a live key, and a later finish would otherwise free the same context twice.
extern "C" int dh_kvrl_finish_hook(DH *dh) {
    BN_MONT_CTX_free(dh->method_mont_p);
    dh->method_mont_p = nullptr;
    return 1;
}

constexpr DH_KEY_METHOD kBuiltinMethod = {
    "Kovrel DH Method",  generate_key,      kvrl_dh_compute_key,
    dh_kvrl_mod_exp,     dh_kvrl_init_hook, dh_kvrl_finish_hook,
    KVRL_DH_FLAG_METHOD, nullptr,           nullptr,
};

// Read when a key is created. Changing it affects later keys only, since each record keeps its own
// meth pointer.
KVRL_OPENER_DATA kvrl::OpenerVar<const DH_KEY_METHOD *> g_default_method{&kBuiltinMethod};

// A method without an init hook counts as initialised.
[[nodiscard]] bool run_init(DH *dh) noexcept {
    return dh->meth->init == nullptr || kvrl::call_app(dh->meth->init, dh) != 0;
}

// The hook's result is ignored, as teardown goes on either way.
void run_finish(DH *dh) noexcept {
    if (dh->meth->finish != nullptr) {
        kvrl::call_app(dh->meth->finish, dh);
    }
}

// Frees what the record owns (the values cleared) and the record.
void free_record(DH *dh) noexcept {
    // Does not run the finish hook or destroy ex_data; DH_release does both first. Called directly
    // only for a record that has no method yet.
    CRYPTO_lock_destroy(dh->lock);
    kvrl_ffc_params_clear(&dh->params);
    BN_clear_free(dh->pub_key);
    BN_clear_free(dh->priv_key);
    // The record was built by placement new in a raw block, so the destructor is called by hand
    // and the block is then wiped and freed.
    dh->~DH();
    KVRL_CLEAR_FREE(dh, sizeof *dh);
}

DH *dh_new_intern(KVRL_LIB_CTX *libctx) noexcept {
    void *block = KVRL_ZALLOC(sizeof(DH));
    if (block == nullptr) {
        return nullptr;
    }
    DH *dh = new (block) DH{};
    dh->references.store(1, std::memory_order_relaxed);
    kvrl_ffc_params_setup(&dh->params);
    dh->lock = CRYPTO_lock_create();
    // meth is still null here, so DH_release, which reads dh->meth in run_finish, cannot be used
    // for this failure.
    if (dh->lock == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_CRYPTO_LIB);
        free_record(dh);
        return nullptr;
    }
    dh->libctx = libctx;
    dh->meth = DH_get_default_key_method();
    // Must come before run_init: the built-in init hook ORs its cache flag into flags, and this
    // assignment would erase it.
    dh->flags = dh->meth->flags;
    // From here the key has its method: a failure gives it back through
    // the release, which runs the method's finish hook.
    if (!kvrl_ex_data_create_ex(libctx, CRYPTO_EX_INDEX_DH, dh, &dh->ex_data)) {
        DH_release(dh);
        return nullptr;
    }
    if (!run_init(dh)) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_INIT_FAIL);
        DH_release(dh);
        return nullptr;
    }
    return dh;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle and method

DH *kvrl_dh_new_for_libctx(KVRL_LIB_CTX *libctx) { return dh_new_intern(libctx); }

DH *DH_create(void) { return dh_new_intern(nullptr); }

// Engines are not supported: a non-null engine gives null, and a null one gives an ordinary key.
DH *DH_create_for_engine(void *engine) { return engine != nullptr ? nullptr : DH_create(); }

// fetch_add returns the old count, so going from 1 to 2 tests 2 > 1 and returns 1. The caller must
// already hold a reference.
int DH_add_ref(DH *dh) { return dh->references.fetch_add(1, std::memory_order_relaxed) + 1 > 1 ? 1 : 0; }

// With two holders the first call computes 2 - 1 = 1 and returns; the second computes 0 and
// destroys the key. The acquire-release order makes the other holders' writes visible before the
// teardown.
void DH_release(DH *dh) {
    if (dh == nullptr || dh->references.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) {
        return;
    }
    run_finish(dh);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_DH, dh, &dh->ex_data);
    free_record(dh);
}

// The old method's finish must run while dh->meth still points to it, so that it frees what its
// own init or operations left in the key. The method is not copied and must outlive the key.
int DH_set_key_method(DH *dh, const DH_KEY_METHOD *meth) {
    run_finish(dh);
    dh->meth = meth;
    // The new method's init answers for nothing here: the key holds the
    // new method either way.
    (void)run_init(dh);
    return 1;
}

const DH_KEY_METHOD *DH_get_key_method(const DH *dh) { return dh->meth; }
const DH_KEY_METHOD *DH_builtin_key_method(void) { return &kBuiltinMethod; }
const DH_KEY_METHOD *DH_get_default_key_method(void) { return *g_default_method; }
void DH_set_default_key_method(const DH_KEY_METHOD *meth) { *g_default_method = meth; }

// ---------------------------------------------------------------------------
// Accessors

KVRL_LIB_CTX *kvrl_dh_libctx(const DH *dh) { return dh->libctx; }
void kvrl_dh_set_libctx(DH *dh, KVRL_LIB_CTX *libctx) { dh->libctx = libctx; }

int DH_set_extra_data(DH *dh, int idx, void *arg) { return CRYPTO_set_ex_data(&dh->ex_data, idx, arg); }
void *DH_get_extra_data(const DH *dh, int idx) { return CRYPTO_fetch_ex_data(&dh->ex_data, idx); }

int DH_get_prime_bits(const DH *dh) { return dh->params.p != nullptr ? BN_num_bits(dh->params.p) : -1; }

// Rounds up to whole bytes: 2048 bits give 256, 2049 give 257. This is the length that
// DH_derive_shared_secret_padded pads to. Without p the answer is -1.
int DH_get_prime_bytes(const DH *dh) { return dh->params.p != nullptr ? (BN_num_bits(dh->params.p) + 7) / 8 : -1; }

int DH_get_security_strength(const DH *dh) {
    if (dh->params.p == nullptr) {
        return -1;
    }
    // The private key's size bounds the strength: the bits of q if there is one, else the set
    // private length, else -1 for unknown.
    int N = -1;
    if (dh->params.q != nullptr) {
        N = BN_num_bits(dh->params.q);
    } else if (dh->length != 0) {
        N = dh->length;
    }
    return BN_security_bits(BN_num_bits(dh->params.p), N);
}

void DH_get0_domain_params(const DH *dh, const BIGNUM **p, const BIGNUM **q, const BIGNUM **g) {
    kvrl_ffc_params_get0_numbers(&dh->params, p, q, g);
}

int DH_set0_domain_params(DH *dh, BIGNUM *p, BIGNUM *q, BIGNUM *g) {
    // p and g must each be given now or be present already; q may be missing. On 0 nothing was
    // taken over, and the caller still owns its numbers.
    if ((p == nullptr && dh->params.p == nullptr) || (g == nullptr && dh->params.g == nullptr)) {
        return 0;
    }
    kvrl_ffc_params_set0_numbers(&dh->params, p, q, g);
    // The numbers may now match another named group or none, so the nid is worked out again; a
    // match can also fill in a missing q.
    kvrl_dh_note_named_group(dh);
    dh->dirty_cnt++;
    return 1;
}

int32_t DH_get_private_length(const DH *dh) { return dh->length; }

// Not checked here but when a key is drawn. For an unnamed group without q and a 2048-bit p, 256
// draws 256 bits, 0 draws 2046, and 2048 or more is refused.
int DH_set_private_length(DH *dh, int32_t length) {
    dh->length = length;
    dh->dirty_cnt++;
    return 1;
}

void DH_get0_key_pair(const DH *dh, const BIGNUM **pub_key, const BIGNUM **priv_key) {
    if (pub_key != nullptr) {
        *pub_key = dh->pub_key;
    }
    if (priv_key != nullptr) {
        *priv_key = dh->priv_key;
    }
}

// A null argument leaves that half as it is, so a half can be replaced but not removed. Passing
// the pointer already held is a no-op for that half; without that test the value would be freed
// and then stored again.
int DH_set0_key_pair(DH *dh, BIGNUM *pub_key, BIGNUM *priv_key) {
    if (pub_key != nullptr && pub_key != dh->pub_key) {
        BN_clear_free(dh->pub_key);
        dh->pub_key = pub_key;
    }
    if (priv_key != nullptr && priv_key != dh->priv_key) {
        BN_clear_free(dh->priv_key);
        dh->priv_key = priv_key;
        // Marks the private value so that BN operations on it take their constant-time paths.
        BN_set_flags(priv_key, BN_FLG_CONSTTIME);
    }
    dh->dirty_cnt++;
    return 1;
}

const BIGNUM *DH_get0_prime(const DH *dh) { return dh->params.p; }
const BIGNUM *DH_get0_subgroup_order(const DH *dh) { return dh->params.q; }
const BIGNUM *DH_get0_generator(const DH *dh) { return dh->params.g; }
const BIGNUM *DH_get0_private_bn(const DH *dh) { return dh->priv_key; }
const BIGNUM *DH_get0_public_bn(const DH *dh) { return dh->pub_key; }

void DH_remove_flags(DH *dh, uint32_t flags) { dh->flags &= ~flags; }
uint32_t DH_check_flag_bits(const DH *dh, uint32_t flags) { return dh->flags & flags; }
void DH_add_flags(DH *dh, uint32_t flags) { dh->flags |= flags; }

FFC_PARAMS *kvrl_dh_get0_ffc_params(DH *dh) { return &dh->params; }

// 0 means no named group, and a null key gives the same answer; kvrl_dh_group_nid needs a non-null
// key.
int DH_get_named_group_nid(const DH *dh) { return dh != nullptr ? dh->params.nid : 0; }
int kvrl_dh_group_nid(const DH *dh) { return dh->params.nid; }

int kvrl_dh_has_safe_prime_named_group(const DH *dh) {
    // Relies on the numeric order of the group nids: those above KVRL_FFC_GROUP_DH_2048_256 count
    // as safe-prime groups, so a new nid must keep to that order.
    return dh != nullptr && dh->params.nid > KVRL_FFC_GROUP_DH_2048_256 ? 1 : 0;
}
