// The key-operations records: the built-in one, the opener's default, and
// records made at run time for an application's own operations.
#include "internal/ec_key.h"
#include "internal/ecdsa.h"

#include "internal/mem.h"
#include "internal/opener_data.h"

namespace {

// The record is built at compile time, so it is ready before any run-time initialiser could ask
// for it. Members the lambda does not assign keep the state that m{} gives them. It does not set
// the dynamic flag, which is what makes EC_KEY_OPS_release pass over this record.
constexpr EC_KEY_OPS kBuiltin = [] {
    EC_KEY_OPS m{};
    m.label = "Kovrel EC_KEY method";
    m.make_key_pair = EC_KEY_default_keygen;
    m.compute_shared_secret = kvrl_ecdh_compute_key;
    m.sign_der = kvrl_ecdsa_der_sign;
    m.precompute_sign = kvrl_ecdsa_sign_setup;
    m.sign_value = kvrl_ecdsa_sign_sig;
    m.verify_der = kvrl_ecdsa_der_verify;
    m.verify_value = kvrl_ecdsa_verify_sig;
    return m;
}();

// Null stands for "no choice made" and is turned into kBuiltin by EC_KEY_OPS_get_default. The
// pointer is borrowed, not owned.
KVRL_OPENER_DATA kvrl::OpenerVar<const EC_KEY_OPS *> g_default_ops{nullptr};

// Skips a null destination, so a caller of the getters below can pass null for the operations it
// does not want.
template <class T>
void put(T *out, T value) {
    if (out != nullptr) {
        *out = value;
    }
}

}  // namespace

extern "C" {

const EC_KEY_OPS *EC_KEY_OPS_builtin(void) { return &kBuiltin; }

const EC_KEY_OPS *EC_KEY_OPS_get_default(void) {
    // Read once into a local, so that the null test and the returned pointer agree.
    const EC_KEY_OPS *ops = *g_default_ops;
    return ops != nullptr ? ops : &kBuiltin;
}

// Stores the pointer itself, without a copy, and does not release the one it replaces. The record
// must therefore stay alive for as long as it is the default. Passing null brings the built-in
// record back.
void EC_KEY_OPS_set_default(const EC_KEY_OPS *ops) { *g_default_ops = ops; }

EC_KEY_OPS *EC_KEY_OPS_create(const EC_KEY_OPS *tmpl) {
    auto *ops = static_cast<EC_KEY_OPS *>(KVRL_ZALLOC(sizeof(EC_KEY_OPS)));
    if (ops == nullptr) {
        return nullptr;
    }
    // Without a template the record stays zeroed. With one, the struct assignment is shallow, so
    // what the template points to, such as its label, is shared.
    if (tmpl != nullptr) {
        *ops = *tmpl;
    }
    // This must follow the copy, which overwrites the flags. With kBuiltin as template, a flag set
    // earlier would be lost and EC_KEY_OPS_release would never free the block.
    ops->ops_flags |= EC_KEY_OPS_FLAG_DYNAMIC;
    return ops;
}

void EC_KEY_OPS_release(EC_KEY_OPS *ops) {
    // Records without the flag are left alone, so passing the built-in one does nothing.
    if ((ops->ops_flags & EC_KEY_OPS_FLAG_DYNAMIC) != 0) {
        KVRL_FREE(ops);
    }
}

// Replaces the six hooks together, and a null argument clears its hook. To change a single one,
// read the others with EC_KEY_OPS_get_hooks and pass them back.
void EC_KEY_OPS_set_hooks(EC_KEY_OPS *ops, kvrl_ec_key_create_fn on_create, kvrl_ec_key_destroy_fn on_destroy,
                          kvrl_ec_key_copy_fn on_copy, kvrl_ec_key_set_group_fn on_set_group,
                          kvrl_ec_key_set_private_fn on_set_private, kvrl_ec_key_set_public_fn on_set_public) {
    ops->on_create = on_create;
    ops->on_destroy = on_destroy;
    ops->on_copy = on_copy;
    ops->on_set_group = on_set_group;
    ops->on_set_private = on_set_private;
    ops->on_set_public = on_set_public;
}

void EC_KEY_OPS_set_make_key_pair(EC_KEY_OPS *ops, kvrl_ec_key_keygen_fn make_key_pair) {
    ops->make_key_pair = make_key_pair;
}

void EC_KEY_OPS_set_compute_shared_secret(EC_KEY_OPS *ops, kvrl_ec_key_shared_secret_fn compute) {
    ops->compute_shared_secret = compute;
}

// The three signing operations are stored as a set, so a null argument removes that operation
// instead of keeping the earlier one.
void EC_KEY_OPS_set_signers(EC_KEY_OPS *ops, kvrl_ec_key_sign_der_fn sign_der, kvrl_ec_key_sign_setup_fn setup,
                            kvrl_ec_key_sign_value_fn sign_value) {
    ops->sign_der = sign_der;
    ops->precompute_sign = setup;
    ops->sign_value = sign_value;
}

void EC_KEY_OPS_set_verifiers(EC_KEY_OPS *ops, kvrl_ec_key_verify_der_fn verify_der,
                              kvrl_ec_key_verify_value_fn verify_value) {
    ops->verify_der = verify_der;
    ops->verify_value = verify_value;
}

void EC_KEY_OPS_get_hooks(const EC_KEY_OPS *ops, kvrl_ec_key_create_fn *on_create, kvrl_ec_key_destroy_fn *on_destroy,
                          kvrl_ec_key_copy_fn *on_copy, kvrl_ec_key_set_group_fn *on_set_group,
                          kvrl_ec_key_set_private_fn *on_set_private, kvrl_ec_key_set_public_fn *on_set_public) {
    put(on_create, ops->on_create);
    put(on_destroy, ops->on_destroy);
    put(on_copy, ops->on_copy);
    put(on_set_group, ops->on_set_group);
    put(on_set_private, ops->on_set_private);
    put(on_set_public, ops->on_set_public);
}

void EC_KEY_OPS_get_make_key_pair(const EC_KEY_OPS *ops, kvrl_ec_key_keygen_fn *make_key_pair) {
    put(make_key_pair, ops->make_key_pair);
}

void EC_KEY_OPS_get_compute_shared_secret(const EC_KEY_OPS *ops, kvrl_ec_key_shared_secret_fn *compute) {
    put(compute, ops->compute_shared_secret);
}

void EC_KEY_OPS_get_signers(const EC_KEY_OPS *ops, kvrl_ec_key_sign_der_fn *sign_der, kvrl_ec_key_sign_setup_fn *setup,
                            kvrl_ec_key_sign_value_fn *sign_value) {
    put(sign_der, ops->sign_der);
    put(setup, ops->precompute_sign);
    put(sign_value, ops->sign_value);
}

void EC_KEY_OPS_get_verifiers(const EC_KEY_OPS *ops, kvrl_ec_key_verify_der_fn *verify_der,
                              kvrl_ec_key_verify_value_fn *verify_value) {
    put(verify_der, ops->verify_der);
    put(verify_value, ops->verify_value);
}

}  // extern "C"
