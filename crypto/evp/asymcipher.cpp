// The asymmetric-encryption front end: the asymmetric-cipher method built
// from a provider's dispatch table, its fetch and accessors, the init that
// sets a key context up for encryption or decryption, the two operations
// and the decryption into a new buffer.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_op.h"
#include "internal/mem.h"

// Runs public-key encryption and decryption through functions supplied by a provider. A dispatch
// table is turned into this method record and kept only if its functions form usable pairs. An
// init call marks the key context with an operation code, picks a method and key data for it,
// attaches them and calls the provider's init function. The run calls accept only a context whose
// code matches their direction, so init must succeed first. Both directions share the same two
// routines, steered by a small constant description of each.
struct evp_asym_cipher_st {
    kvrl_evp_pkey_method_head h;
    void *(*newctx)(void *provctx);                                            // 1
    // provkey is the provider's own key object, which cipher_init takes from the picked key data
    // rather than from the public key structure.
    int (*encrypt_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);  // 2
    // outsize is the room in out. For a size query out is null and cipher_run passes 0.
    int (*encrypt)(void *ctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in,
                   size_t inlen);                                              // 3
    int (*decrypt_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);  // 4
    int (*decrypt)(void *ctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in,
                   size_t inlen);                                        // 5
    void (*freectx)(void *ctx);                                          // 6
    // This slot belongs to no counted pair, so a method may be accepted with it null.
    void *(*dupctx)(void *ctx);                                          // 7
    int (*get_ctx_params)(void *ctx, KVRL_PARAM params[]);               // 8
    const KVRL_PARAM *(*gettable_ctx_params)(void *ctx, void *provctx);  // 9
    int (*set_ctx_params)(void *ctx, const KVRL_PARAM params[]);         // 10
    const KVRL_PARAM *(*settable_ctx_params)(void *ctx, void *provctx);  // 11
};

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts: one per pair.
enum : int { kContext = 1, kEncrypt, kDecrypt, kGetPair, kSetPair };

// Each row ties a dispatch number to a slot and, apart from dupctx, to the pair whose count it
// raises. A provider offering newctx, freectx, encrypt_init and encrypt gives kContext 2, kEncrypt
// 2 and 0 elsewhere, which usable accepts.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_ASYM_CIPHER::newctx>(KVRL_FUNC_ASYM_CIPHER_NEWCTX, kContext),
    field<&EVP_ASYM_CIPHER::encrypt_init>(KVRL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, kEncrypt),
    field<&EVP_ASYM_CIPHER::encrypt>(KVRL_FUNC_ASYM_CIPHER_ENCRYPT, kEncrypt),
    field<&EVP_ASYM_CIPHER::decrypt_init>(KVRL_FUNC_ASYM_CIPHER_DECRYPT_INIT, kDecrypt),
    field<&EVP_ASYM_CIPHER::decrypt>(KVRL_FUNC_ASYM_CIPHER_DECRYPT, kDecrypt),
    field<&EVP_ASYM_CIPHER::freectx>(KVRL_FUNC_ASYM_CIPHER_FREECTX, kContext),
    field<&EVP_ASYM_CIPHER::dupctx>(KVRL_FUNC_ASYM_CIPHER_DUPCTX),
    field<&EVP_ASYM_CIPHER::get_ctx_params>(KVRL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, kGetPair),
    field<&EVP_ASYM_CIPHER::gettable_ctx_params>(KVRL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, kGetPair),
    field<&EVP_ASYM_CIPHER::set_ctx_params>(KVRL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, kSetPair),
    field<&EVP_ASYM_CIPHER::settable_ctx_params>(KVRL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, kSetPair));

// Every pair complete or absent, and at least one direction.
bool usable(const kvrl::dispatch::Counts &n, const EVP_ASYM_CIPHER &) {
    // A count of 1 means half a pair, such as encrypt without encrypt_init, and makes the whole
    // method unusable.
    const auto pair = [](int c) { return c == 0 || c == 2; };
    // The context pair may not be absent, because both operations work on a context that newctx
    // makes and freectx frees.
    return n[kContext] == 2 && pair(n[kEncrypt]) && pair(n[kDecrypt]) && pair(n[kGetPair]) && pair(n[kSetPair]) &&
           (n[kEncrypt] == 2 || n[kDecrypt] == 2);
}

// One record holds the operation number and the three callbacks, so fetching by name, fetching
// from a given provider and listing all use the same set.
constexpr kvrl_method_kind kFetch = {KVRL_OP_ASYM_CIPHER, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX,
                                     evp_asym_cipher_from_algorithm, evp_asym_cipher_store_add_ref,
                                     evp_asym_cipher_store_release};

EVP_ASYM_CIPHER *cipher_of(const EVP_PKEY_CTX *ctx) {
    return kvrl::pkey_op::method_of<EVP_ASYM_CIPHER>(ctx, kvrl_evp_asym_cipher_op);
}

// The text goes into "%s" messages, where a null pointer must not be passed, so a missing
// description becomes an empty string.
const char *descr_of(const EVP_ASYM_CIPHER *c) { return c->h.description != nullptr ? c->h.description : ""; }

// A failed init: the operation ends and the code goes back to none.
int clean_up(EVP_PKEY_CTX *ctx, int result = 0) {
    // Returning the code lets each failure path abort and leave in one statement. The default 0 is
    // a plain failure; callers pass -2 for an unsupported direction, or the provider's own result.
    kvrl_pkey_op_abort(ctx);
    return result;
}

// One direction of the operation: its code, init slot, operation slot and
// the texts of its messages.
struct Direction {
    int operation;
    // A pointer to member selects the slot, to be applied to whichever method is attached. It is
    // null for an operation code that is neither encryption nor decryption.
    int (*EVP_ASYM_CIPHER::*init)(void *, void *, const KVRL_PARAM[]);
    int (*EVP_ASYM_CIPHER::*run)(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t);
    const char *init_text;
    const char *run_text;
};

constexpr Direction kEncryption{EVP_PKEY_OP_ENCRYPT, &EVP_ASYM_CIPHER::encrypt_init, &EVP_ASYM_CIPHER::encrypt,
                                "%s encrypt_init:%s", "%s encrypt:%s"};
constexpr Direction kDecryption{EVP_PKEY_OP_DECRYPT, &EVP_ASYM_CIPHER::decrypt_init, &EVP_ASYM_CIPHER::decrypt,
                                "%s decrypt_init:%s", "%s decrypt:%s"};

int cipher_init(EVP_PKEY_CTX *ctx, const Direction &d, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    // The code is set before anything is picked, so every later failure has to go through
    // clean_up. Otherwise cipher_run would find a matching operation on a context that was never
    // fully set up.
    kvrl_pkey_op_start(ctx, d.operation);
    // The attempts that find no implementation leave their errors as the
    // only report; everything else reports its own.
    kvrl::err::Mark mark;
    kvrl::pkey_op::Picked picked(kvrl_evp_asym_cipher_op);
    // Picking may try several candidates and queue errors on the way. They are dropped on success
    // and kept on failure, and only some of the outcomes add an error of their own.
    switch (kvrl_pkey_op_pick(ctx, kvrl_evp_asym_cipher_op, nullptr, picked)) {
    case kvrl_pkey_pick::ok:
        mark.unwind();
        break;
    case kvrl_pkey_pick::no_key:
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
        return clean_up(ctx);
    case kvrl_pkey_pick::foreign_keymgmt:
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return clean_up(ctx);
    case kvrl_pkey_pick::no_name:
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return clean_up(ctx);
    default:  // no key management, or no implementation for the key
        mark.keep();
        return clean_up(ctx);
    }
    // The key data is read out before picked is handed to the attach step, so the init call
    // further down does not depend on what that step leaves in it.
    void *keydata = picked.keydata;
    if (!kvrl_pkey_op_attach(ctx, kvrl_evp_asym_cipher_op, picked)) {
        return clean_up(ctx);
    }
    const EVP_ASYM_CIPHER *c = cipher_of(ctx);
    // This has to precede the next test, since applying a null pointer to member is undefined.
    // Only the default case of evp_pkey_asym_cipher_init brings a null here.
    if (d.init == nullptr) {  // neither encryption nor decryption
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return clean_up(ctx);
    }
    // Here the direction is valid but the method lacks it, which usable allows: one complete
    // direction is enough. The -2 sets this apart from an ordinary failure.
    if (c->*d.init == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_ASYM_CIPHER_NOT_SUPPORTED, d.init_text, c->h.type_name,
                        descr_of(c));
        return clean_up(ctx, -2);
    }
    const int r = call_app(c->*d.init, ctx->algctx, keydata, params);
    // Any positive provider result becomes 1. Zero and negative results are passed on after the
    // operation has been ended.
    return r > 0 ? 1 : clean_up(ctx, r);
}

int cipher_run(EVP_PKEY_CTX *ctx, const Direction &d, unsigned char *out, size_t *outlen, const unsigned char *in,
               size_t inlen) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    // A context set up for decryption is refused for encryption and the other way round, as is one
    // whose init failed, because clean_up has reset its code.
    if (ctx->operation != d.operation) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        return -1;
    }
    const EVP_ASYM_CIPHER *c = cipher_of(ctx);
    // The direction alone does not prove that a provider method is attached, so the method, its
    // context and the slot are tested before any is used.
    if (c == nullptr || ctx->algctx == nullptr || c->*d.run == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    // This must come before the call below, which reads *outlen whenever out is given.
    if (outlen == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // The mark lets the code count errors raised during the provider call. The general failure
    // message is added only if the provider queued none, so a more specific report is not buried.
    kvrl::err::Mark mark;
    // *outlen is read as the capacity only when there is a buffer: with 256 in it, the provider
    // gets an outsize of 256. For a size query the caller may leave it uninitialised, so 0 is
    // passed instead.
    const int r = call_app(c->*d.run, ctx->algctx, out, outlen, out != nullptr ? *outlen : 0, in, inlen);
    if (r < 1 && mark.count() == 0) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_ASYM_CIPHER_FAILURE, d.run_text, c->h.type_name, descr_of(c));
    }
    mark.keep();
    return r;
}

}  // namespace

// One kind covers both directions, so cipher_init picks and attaches in the same way for
// encryption and decryption.
const kvrl_pkey_op_kind kvrl_evp_asym_cipher_op = kvrl::pkey_op::kind<EVP_ASYM_CIPHER>(&kFetch, EVP_PKEY_OP_TYPE_CRYPT);

// The untyped result lets this function serve as a callback in kFetch. The slots are filled by way
// of kFields, and usable decides whether the method is accepted.
void *evp_asym_cipher_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted) {
    return kvrl::evp::from_algorithm(name_id, algo, prov, counted, kFields, usable);
}

// These two wrappers exist because the kFetch callbacks take untyped pointers; the cast back is
// valid only for methods of this type.
int evp_asym_cipher_store_add_ref(void *cipher) { return kvrl::evp::add_ref(static_cast<EVP_ASYM_CIPHER *>(cipher)); }
void evp_asym_cipher_store_release(void *cipher) { kvrl::evp::release(static_cast<EVP_ASYM_CIPHER *>(cipher)); }

EVP_ASYM_CIPHER *evp_asym_cipher_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq) {
    return kvrl::pkey_op::fetch_from_provider<EVP_ASYM_CIPHER>(prov, &kFetch, name, propq);
}

int evp_asym_cipher_name_id(const EVP_ASYM_CIPHER *cipher) { return cipher != nullptr ? cipher->h.name_id : 0; }

// All four public init functions come through here, the ones without parameters passing null for
// params.
int evp_pkey_asym_cipher_init(EVP_PKEY_CTX *ctx, int operation, const KVRL_PARAM params[]) {
    switch (operation) {
    case EVP_PKEY_OP_ENCRYPT:
        return cipher_init(ctx, kEncryption, params);
    case EVP_PKEY_OP_DECRYPT:
        return cipher_init(ctx, kDecryption, params);
    default: {
        // Another code goes the same way and fails where the direction's
        // init would be called.
        const Direction other{operation, nullptr, nullptr, nullptr, nullptr};
        return cipher_init(ctx, other, params);
    }
    }
}

// On 1 the caller owns the buffer in *outp. On 0 both outputs are cleared. On -1, when sizing or
// allocation failed, they are left untouched, so callers should not read them then.
int evp_pkey_decrypt_alloc(EVP_PKEY_CTX *ctx, unsigned char **outp, size_t *outlenp, size_t expected_outlen,
                           const unsigned char *in, size_t inlen) {
    size_t len = 0;
    // The first call has no buffer and only asks for the size needed, which may be more than the
    // plaintext will take.
    if (EVP_PKEY_decrypt(ctx, nullptr, &len, in, inlen) <= 0) {
        return -1;
    }
    // At least one byte is requested, since an allocation of 0 bytes may return null and look like
    // a lack of memory.
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(len != 0 ? len : 1));
    if (buf == nullptr) {
        return -1;
    }
    // got goes in as the capacity and comes back as the plaintext length. len is kept apart
    // because the clean-up needs the full buffer size.
    size_t got = len;
    // An expected length of 0 accepts any result that is not empty. With a 256-byte buffer and 32
    // expected, a 32-byte plaintext succeeds, while 48 bytes or an empty one is wiped and gives 0.
    if (EVP_PKEY_decrypt(ctx, buf, &got, in, inlen) > 0 && got != 0 &&
        (expected_outlen == 0 || got == expected_outlen)) {
        *outp = buf;
        *outlenp = got;
        return 1;
    }
    KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
    // The whole buffer: a provider may have written more than it reported.
    KVRL_CLEAR_FREE(buf, len != 0 ? len : 1);
    *outp = nullptr;
    *outlenp = 0;
    return 0;
}

extern "C" {

EVP_ASYM_CIPHER *EVP_ASYM_CIPHER_fetch_named(KVRL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    return kvrl::evp::for_caller(static_cast<EVP_ASYM_CIPHER *>(evp_generic_fetch(
        ctx, kFetch.operation, algorithm, properties, kFetch.new_method, kFetch.up_ref, kFetch.free_method)));
}

int EVP_ASYM_CIPHER_add_ref(EVP_ASYM_CIPHER *cipher) { return kvrl::evp::counted_add_ref(cipher); }

void EVP_ASYM_CIPHER_release(EVP_ASYM_CIPHER *cipher) { kvrl::evp::counted_release(cipher); }

const KVRL_PROVIDER *EVP_ASYM_CIPHER_get0_prov(const EVP_ASYM_CIPHER *cipher) {
    return cipher != nullptr ? cipher->h.prov : nullptr;
}

const char *EVP_ASYM_CIPHER_get0_type_name(const EVP_ASYM_CIPHER *cipher) {
    return cipher != nullptr ? cipher->h.type_name : nullptr;
}

// Unlike descr_of, this passes on a null description, so callers must be ready for null even with
// a valid method.
const char *EVP_ASYM_CIPHER_get0_descr(const EVP_ASYM_CIPHER *cipher) {
    return cipher != nullptr ? cipher->h.description : nullptr;
}

int EVP_ASYM_CIPHER_has_name(const EVP_ASYM_CIPHER *cipher, const char *name) { return kvrl::evp::is_a(cipher, name); }

// d lives on the stack and bundles the caller's typed function with its argument. The walk sees
// only the untyped adapter and the address of d.
void EVP_ASYM_CIPHER_for_each_provided(KVRL_LIB_CTX *libctx, EVP_ASYM_CIPHER_provided_fn fn, void *arg) {
    kvrl::evp::DoAll<EVP_ASYM_CIPHER, EVP_ASYM_CIPHER_provided_fn> d{fn, arg};
    evp_generic_do_all(libctx, kFetch.operation, decltype(d)::call, &d, kFetch.new_method, kFetch.up_ref,
                       kFetch.free_method);
}

int EVP_ASYM_CIPHER_for_each_name(const EVP_ASYM_CIPHER *cipher, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(cipher, fn, data);
}

// The pair behind this table is optional, so the slot can be null in a method that was accepted.
const KVRL_PARAM *EVP_ASYM_CIPHER_list_gettable_ctx_params(const EVP_ASYM_CIPHER *cipher) {
    return kvrl::evp::ctx_table(cipher, &EVP_ASYM_CIPHER::gettable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_ASYM_CIPHER_list_settable_ctx_params(const EVP_ASYM_CIPHER *cipher) {
    return kvrl::evp::ctx_table(cipher, &EVP_ASYM_CIPHER::settable_ctx_params, nullptr);
}

int EVP_PKEY_init_encrypt(EVP_PKEY_CTX *ctx) { return evp_pkey_asym_cipher_init(ctx, EVP_PKEY_OP_ENCRYPT, nullptr); }

int EVP_PKEY_init_encrypt_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    return evp_pkey_asym_cipher_init(ctx, EVP_PKEY_OP_ENCRYPT, params);
}

int EVP_PKEY_init_decrypt(EVP_PKEY_CTX *ctx) { return evp_pkey_asym_cipher_init(ctx, EVP_PKEY_OP_DECRYPT, nullptr); }

int EVP_PKEY_init_decrypt_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    return evp_pkey_asym_cipher_init(ctx, EVP_PKEY_OP_DECRYPT, params);
}

// Callers normally call twice: once with out null to learn the size, then with a buffer and
// *outlen set to its capacity. Success is a positive result, as the provider's code is returned
// unchanged.
int EVP_PKEY_encrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in, size_t inlen) {
    return cipher_run(ctx, kEncryption, out, outlen, in, inlen);
}

// evp_pkey_decrypt_alloc wraps the same two calls for callers that want the buffer allocated for
// them.
int EVP_PKEY_decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in, size_t inlen) {
    return cipher_run(ctx, kDecryption, out, outlen, in, inlen);
}

}  // extern "C"
