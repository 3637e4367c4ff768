// Public-key operation contexts: creation, duplication and release, the
// accessors, the routing of parameters to the operation's provider
// context, and the legacy controls with the distinguishing-identifier
// cache.
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/evp_pkey_op.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

using kvrl::call_app;

// The context's operation method, with the kind its group gives.
const kvrl_pkey_op_kind *op_method_kind(const EVP_PKEY_CTX *ctx) {
    // Both parts are needed: an operation in one of the four provider groups and a fetched method.
    // A null answer lets callers skip the method table without looking at op_method themselves.
    const kvrl_pkey_op_kind *kind = evp_pkey_ctx_op_kind(ctx);
    return kind != nullptr && ctx->op_method != nullptr ? kind : nullptr;
}

// A copy of a text, or null for null; false when memory runs out.
[[nodiscard]] bool copy_text(char *&to, const char *from) {
    // The output is set before any return, so the caller's pointer is null, and can be freed, even
    // when the copy fails.
    to = nullptr;
    if (from == nullptr) {
        return true;
    }
    return (to = KVRL_STRDUP(from)) != nullptr;
}

// Frees the stored name and identifier and resets the length and flag with them. The pointers are
// nulled, so the function can run again, as it does when a store fails halfway and later at
// release.
void clear_cached_id(EVP_PKEY_CTX *ctx) {
    KVRL_FREE(ctx->cached_name);
    ctx->cached_name = nullptr;
    KVRL_FREE(ctx->cached_id);
    ctx->cached_id = nullptr;
    ctx->cached_id_len = 0;
    ctx->cache_flags &= ~KVRL_PKEY_CTX_ID_CACHED;
}

// Whether every key of params is in the list.
bool all_listed(const KVRL_PARAM *params, const KVRL_PARAM *list) {
    // An empty set passes even against a null list, since the loop body never runs. A null list
    // refuses any set that has at least one entry.
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        if (list == nullptr || KVRL_PARAM_find_const(list, p->key) == nullptr) {
            return false;
        }
    }
    return true;
}

// The mark handling of a control offered to the identifier cache: -2
// (not a cached command) leaves nothing on the queue and goes on; any
// other answer stays, and ends the control when it failed or the context
// has no operation yet.
bool offer_to_cache(EVP_PKEY_CTX *ctx, int cached, int &result, kvrl::err::Mark &mark) {
    // The -2 answer raised an error on the queue. It is unwound here because the real control is
    // still to run and will report for itself.
    if (cached == -2) {
        mark.unwind();
        return true;
    }
    mark.keep();
    // With no operation yet, a stored identifier (cached 1) ends the control with result 1, and
    // evp_pkey_signature_init_helper can replay it later. With an operation in progress, the same
    // 1 lets the control go on to the provider as well.
    if (cached <= 0 || ctx->operation == EVP_PKEY_OP_UNDEFINED) {
        result = cached;
        return false;
    }
    return true;
}

}  // namespace

// Settles the key type from one of three sources, takes a reference to a key management for it,
// and builds a context with no operation set. An explicit id wins, then the type of a key without
// key management, then the name of the key's management or the caller's name.
EVP_PKEY_CTX *int_ctx_new(KVRL_LIB_CTX *libctx, EVP_PKEY *pkey, const char *keytype, const char *propquery, int id) {
    if (id != -1) {
        keytype = OBJ_nid2sn(id);
    } else if (pkey != nullptr && pkey->keymgmt == nullptr) {
        id = pkey->type;
        keytype = OBJ_nid2sn(id);
    } else {
        // A key that has a key management overrides a name passed in, so the context cannot
        // describe another type than its key.
        if (pkey != nullptr) {
            keytype = EVP_KEYMGMT_get0_type_name(pkey->keymgmt);
        }
        // A name with a known numeric type is replaced by that type's short name. Other names stay
        // as given with id -1, which is how types without a number get through.
        if (const int known = evp_pkey_name_to_type_id(keytype); known != EVP_PKEY_NONE) {
            id = known;
            keytype = OBJ_nid2sn(id);
        }
    }
    if (keytype == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
        return nullptr;
    }
    EVP_KEYMGMT *keymgmt = nullptr;
    if (pkey != nullptr && pkey->keymgmt != nullptr) {
        // The key's own management is used instead of a fetch, so the key and the context agree on
        // the implementation. The extra hold gives the context its own reference, matched by the
        // drop at release.
        keymgmt = pkey->keymgmt;
        evp_keymgmt_hold(keymgmt);
    } else if ((keymgmt = evp_keymgmt_fetch_held(libctx, keytype, propquery)) == nullptr) {
        return nullptr;
    }
    // A management that reports a numeric type must agree with the id settled above. If the id is
    // still -1 it takes the reported one; two different numbers are an internal error, and the
    // reference is given back.
    if (const int legacy = evp_keymgmt_get_legacy_type(keymgmt); legacy != EVP_PKEY_NONE) {
        if (id == -1) {
            id = legacy;
        } else if (id != legacy) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            evp_keymgmt_drop(keymgmt);
            return nullptr;
        }
    }
    // Zeroed memory matters: the release function frees every owned field, so those not yet filled
    // have to be null.
    auto *ctx = static_cast<EVP_PKEY_CTX *>(KVRL_ZALLOC(sizeof(EVP_PKEY_CTX)));
    if (ctx == nullptr || !copy_text(ctx->propquery, propquery)) {
        // Only the bare block is freed here, because keymgmt has not been stored in it yet and is
        // dropped separately. From the assignment below onwards, EVP_PKEY_CTX_release covers both.
        KVRL_FREE(ctx);
        evp_keymgmt_drop(keymgmt);
        return nullptr;
    }
    ctx->libctx = libctx;
    // Borrowed: a caller's own name text must outlive the context.
    ctx->keytype = keytype;
    ctx->keymgmt = keymgmt;
    ctx->legacy_keytype = id;
    ctx->operation = EVP_PKEY_OP_UNDEFINED;
    if (pkey != nullptr) {
        // The key is stored only after its reference is taken. On failure ctx->pkey is still null,
        // so the release does not give back a reference that was never obtained.
        if (!EVP_PKEY_add_ref(pkey)) {
            EVP_PKEY_CTX_release(ctx);
            return nullptr;
        }
        ctx->pkey = pkey;
    }
    return ctx;
}

// Tells which route parameters and controls take: none without an operation, provider once the
// operation has its provider context, legacy otherwise. A signature operation whose algctx is
// still null therefore counts as legacy.
kvrl_pkey_op_state evp_pkey_ctx_op_state(const EVP_PKEY_CTX *ctx) {
    if (ctx->operation == EVP_PKEY_OP_UNDEFINED) {
        return kvrl_pkey_op_state::none;
    }
    if (evp_pkey_ctx_is_gen(ctx)) {
        return ctx->genctx != nullptr ? kvrl_pkey_op_state::provider : kvrl_pkey_op_state::legacy;
    }
    const bool operation_group = evp_pkey_ctx_is_derive(ctx) || evp_pkey_ctx_is_signature(ctx) ||
                                 evp_pkey_ctx_is_crypt(ctx) || evp_pkey_ctx_is_kem(ctx);
    // Callers rely on this pairing: a provider answer outside generation means that
    // evp_pkey_ctx_op_kind finds a kind, so they use its result without a null check.
    return operation_group && ctx->algctx != nullptr ? kvrl_pkey_op_state::provider : kvrl_pkey_op_state::legacy;
}

// Maps the operation group to its table of method functions. Generation has no entry and gives
// null, since it runs through the key management rather than an operation method.
const kvrl_pkey_op_kind *evp_pkey_ctx_op_kind(const EVP_PKEY_CTX *ctx) {
    if (evp_pkey_ctx_is_derive(ctx)) {
        return &kvrl_evp_keyexch_op;
    }
    if (evp_pkey_ctx_is_signature(ctx)) {
        return &kvrl_evp_signature_op;
    }
    if (evp_pkey_ctx_is_crypt(ctx)) {
        return &kvrl_evp_asym_cipher_op;
    }
    if (evp_pkey_ctx_is_kem(ctx)) {
        return &kvrl_evp_kem_op;
    }
    return nullptr;
}

// Frees the provider side of the current operation. It picks the branch from ctx->operation, so it
// must run before that field is changed; the field itself is left as it was.
void evp_pkey_ctx_drop_operation(EVP_PKEY_CTX *ctx) {
    if (const kvrl_pkey_op_kind *kind = evp_pkey_ctx_op_kind(ctx); kind != nullptr) {
        if (ctx->op_method != nullptr) {
            // The provider context goes first, because the method that is released next supplies
            // the function that frees it.
            if (ctx->algctx != nullptr) {
                kind->free_ctx(ctx->op_method, ctx->algctx);
            }
            kind->fetch->free_method(ctx->op_method);
        }
        // Nulling both fields makes a second call harmless and turns the state back from provider
        // to legacy.
        ctx->op_method = nullptr;
        ctx->algctx = nullptr;
    } else if (evp_pkey_ctx_is_gen(ctx)) {
        // Finishing a generation needs the key management, so the context must still hold its
        // reference here.
        if (ctx->genctx != nullptr && ctx->keymgmt != nullptr) {
            evp_keymgmt_gen_finish(ctx->keymgmt, ctx->genctx);
        }
        ctx->genctx = nullptr;
    }
}

// With a key management the question goes to its names, so aliases it knows match too. Without
// one, the name is turned into a numeric type and compared with the stored one.
int evp_pkey_ctx_has_key_type(const EVP_PKEY_CTX *ctx, const char *name) {
    if (ctx->keymgmt != nullptr) {
        return EVP_KEYMGMT_has_name(ctx->keymgmt, name);
    }
    return ctx->legacy_keytype == evp_pkey_name_to_type_id(name) ? 1 : 0;
}

int evp_pkey_ctx_apply_settable_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM *params) {
    if (ctx == nullptr || params == nullptr) {
        return 0;
    }
    // One unlisted key refuses the whole set with -2 before anything is applied, so the caller
    // never gets a partial change from an unknown name. Without a key management there is no list
    // to check and the set goes straight on.
    if (ctx->keymgmt != nullptr && !all_listed(params, EVP_PKEY_CTX_list_settable_params(ctx))) {
        return -2;
    }
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

int evp_pkey_ctx_read_gettable_params(EVP_PKEY_CTX *ctx, KVRL_PARAM *params) {
    if (ctx == nullptr || params == nullptr) {
        return 0;
    }
    // Same rule as for setting: -2 means a key the operation does not list, and 0 is left for null
    // arguments or a failed read.
    if (ctx->keymgmt != nullptr && !all_listed(params, EVP_PKEY_CTX_list_gettable_params(ctx))) {
        return -2;
    }
    return EVP_PKEY_CTX_get_params(ctx, params);
}

// Checks a numeric control against the operation in progress and passes it to the parameter
// translation. The answer -1 means no operation or the wrong one; -2 means that the command has no
// route.
int evp_pkey_ctx_ctrl_int(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1, void *p2) {
    if (ctx->operation == EVP_PKEY_OP_UNDEFINED) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_OPERATION_SET);
        return -1;
    }
    // optype is a bit mask, so one value can admit several operations; -1 skips the check.
    if (optype != -1 && (ctx->operation & optype) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_OPERATION);
        return -1;
    }
    // Controls are served by translation to provider parameters, so an operation without a
    // provider context ends in the -2 below.
    if (evp_pkey_ctx_op_state(ctx) == kvrl_pkey_op_state::provider) {
        return evp_pkey_ctx_ctrl_to_param(ctx, keytype, optype, cmd, p1, p2);
    }
    KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
    return -2;
}

int evp_pkey_ctx_ctrl_str_int(EVP_PKEY_CTX *ctx, const char *name, const char *value) {
    if (ctx == nullptr || evp_pkey_ctx_op_state(ctx) != kvrl_pkey_op_state::provider) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    return evp_pkey_ctx_ctrl_str_translate(ctx, name, value);
}

// Keeps a distinguishing identifier in the context, so that it can be given before the operation
// exists. The answer is 1 when stored, -2 when the command is not one for the cache or its key
// type cannot be checked, -1 for a wrong key type or operation, and 0 for a length or memory
// failure.
int evp_pkey_ctx_store_cached_data(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, const char *name,
                                   const void *data, size_t data_len) {
    // A name decides alone when there is one, and cmd is then ignored; the text route passes -1
    // for it. Both text names store their value as text, so the hexadecimal form is not decoded
    // here.
    const bool cached_command = name != nullptr
                                    ? std::strcmp(name, "distid") == 0 || std::strcmp(name, "hexdistid") == 0
                                    : cmd == EVP_PKEY_CTRL_SET1_ID;
    if (!cached_command) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    // A specific key type can only be checked against a provider operation's key management. With
    // -1 the identifier is accepted before any operation has been set.
    if (keytype != -1) {
        if (evp_pkey_ctx_op_state(ctx) != kvrl_pkey_op_state::provider || ctx->keymgmt == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
            return -2;
        }
        if (!EVP_KEYMGMT_has_name(ctx->keymgmt, evp_pkey_type_id_to_name(keytype))) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_OPERATION);
            return -1;
        }
    }
    if (optype != -1 && (ctx->operation & optype) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_OPERATION);
        return -1;
    }
    if (static_cast<uint64_t>(data_len) > UINT32_MAX) {
        return 0;  // the length is kept in 32 bits: refused before the cache changes
    }
    // The old identifier goes only after all the checks have passed, so a refused call leaves the
    // earlier one in place. A memory failure below leaves the cache empty.
    clear_cached_id(ctx);
    if (name != nullptr && (ctx->cached_name = KVRL_STRDUP(name)) == nullptr) {
        return 0;
    }
    if (data != nullptr && data_len > 0) {
        ctx->cached_id = static_cast<unsigned char *>(KVRL_MEMDUP(data, data_len));
        if (ctx->cached_id == nullptr) {
            // This also frees the name copied just above, so no name is left behind without its
            // data.
            clear_cached_id(ctx);
            return 0;
        }
    }
    // A null pointer is stored with length 0 whatever length came in, and still counts as cached.
    // The flag, not the pointer, says whether an identifier was given.
    ctx->cached_id_len = data != nullptr ? static_cast<uint32_t>(data_len) : 0;
    ctx->cache_flags |= KVRL_PKEY_CTX_ID_CACHED;
    return 1;
}

// Replays the cached identifier into an operation that now has a provider context. Success without
// a cached identifier lets a caller run it unconditionally.
int evp_pkey_signature_init_helper(EVP_PKEY_CTX *ctx) {
    if ((ctx->cache_flags & KVRL_PKEY_CTX_ID_CACHED) == 0) {
        return 1;
    }
    // A stored name means that the value came as text, so it is replayed by name. The cast holds
    // because EVP_PKEY_CTX_ctrl_by_name stored the terminating zero: "abc" is kept as 4 bytes.
    if (ctx->cached_name != nullptr) {
        return evp_pkey_ctx_ctrl_str_int(ctx, ctx->cached_name, reinterpret_cast<const char *>(ctx->cached_id));
    }
    // Passing the current operation as optype satisfies the mask check. The length came from a
    // non-negative int in EVP_PKEY_CTX_ctrl, so the cast back loses nothing.
    return evp_pkey_ctx_ctrl_int(ctx, -1, ctx->operation, EVP_PKEY_CTRL_SET1_ID, static_cast<int>(ctx->cached_id_len),
                                 ctx->cached_id);
}

namespace {

// The settable or gettable description of the operation in progress: the
// generation's through the key management, else the operation method's.
using GenList = const KVRL_PARAM *(*EVP_KEYMGMT::*)(void *, void *);
using OpList = kvrl_pkey_ctx_params_list_fn (*kvrl_pkey_op_kind::*)(const void *);

// One lookup serves both the settable and the gettable lists; the two member pointers choose
// which. Null means that there is no operation, no method or no such list, and all_listed then
// refuses any key.
const KVRL_PARAM *operation_list(EVP_PKEY_CTX *ctx, GenList gen_list, OpList op_list) {
    if (ctx == nullptr || ctx->operation == EVP_PKEY_OP_UNDEFINED) {
        return nullptr;
    }
    if (evp_pkey_ctx_is_gen(ctx)) {
        if (ctx->keymgmt == nullptr || ctx->keymgmt->*gen_list == nullptr) {
            return nullptr;
        }
        return call_app(ctx->keymgmt->*gen_list, ctx->genctx, kvrl::evp::provctx_of(ctx->keymgmt));
    }
    const kvrl_pkey_op_kind *kind = op_method_kind(ctx);
    if (kind == nullptr) {
        return nullptr;
    }
    // The table entry gives the method's list function, not the list, so a second call with the
    // provider context is needed to get the description.
    const kvrl_pkey_ctx_params_list_fn list = (kind->*op_list)(ctx->op_method);
    return list != nullptr ? call_app(list, ctx->algctx, kvrl::pkey_op::provctx_of(ctx->op_method)) : nullptr;
}

}  // namespace

extern "C" {

EVP_PKEY_CTX *EVP_PKEY_CTX_new_for_key(KVRL_LIB_CTX *libctx, EVP_PKEY *pkey, const char *propq) {
    // No name is passed: the type comes from the key itself.
    return int_ctx_new(libctx, pkey, nullptr, propq, -1);
}

EVP_PKEY_CTX *EVP_PKEY_CTX_new_for_name(KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    return int_ctx_new(libctx, nullptr, name, propq, -1);
}

EVP_PKEY_CTX *EVP_PKEY_CTX_new_plain(EVP_PKEY *pkey, ENGINE *e) {
    if (e != nullptr) {
        return nullptr;  // there are no engines
    }
    return int_ctx_new(nullptr, pkey, nullptr, nullptr, -1);
}

EVP_PKEY_CTX *EVP_PKEY_CTX_new_for_type_id(int id, ENGINE *e) {
    if (e != nullptr) {
        return nullptr;
    }
    return int_ctx_new(nullptr, nullptr, nullptr, nullptr, id);
}

// Builds a second context that shares the key, key management and method by reference but gets its
// own provider context. Generation contexts, and operations outside the four method groups, give
// null.
EVP_PKEY_CTX *EVP_PKEY_CTX_duplicate(const EVP_PKEY_CTX *src) {
    if (src == nullptr) {
        return nullptr;
    }
    auto *ctx = static_cast<EVP_PKEY_CTX *>(KVRL_ZALLOC(sizeof(EVP_PKEY_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    // Usable only once the key reference is settled: the release drops whatever the copy holds so
    // far, and the zeroed remainder counts as absent.
    auto fail = [ctx]() -> EVP_PKEY_CTX * {
        EVP_PKEY_CTX_release(ctx);
        return nullptr;
    };
    if (src->pkey != nullptr) {
        if (!EVP_PKEY_add_ref(src->pkey)) {
            // Nothing is held yet, so freeing the block is enough.
            KVRL_FREE(ctx);
            return nullptr;
        }
        ctx->pkey = src->pkey;
    }
    // The operation is copied before anything that can fail through the release, because the
    // release uses it to find how to free op_method and algctx.
    ctx->operation = src->operation;
    ctx->libctx = src->libctx;
    ctx->legacy_keytype = src->legacy_keytype;
    ctx->keymgmt = src->keymgmt;
    evp_keymgmt_hold(ctx->keymgmt);
    ctx->keytype = src->keytype;
    if (!copy_text(ctx->propquery, src->propquery)) {
        return fail();
    }
    if (evp_pkey_ctx_is_derive(src) || evp_pkey_ctx_is_signature(src) || evp_pkey_ctx_is_crypt(src) ||
        evp_pkey_ctx_is_kem(src)) {
        if (const kvrl_pkey_op_kind *kind = op_method_kind(src); kind != nullptr) {
            // The method is stored and its reference taken before the provider context is
            // duplicated. If that fails, algctx is null and the release gives back only the
            // method.
            ctx->op_method = src->op_method;
            (void)kind->fetch->up_ref(ctx->op_method);
            if (src->algctx != nullptr && (ctx->algctx = kind->dup_ctx(src->op_method, src->algctx)) == nullptr) {
                return fail();
            }
        }
        // The provider context carries the peer key.
        return ctx;
    }
    if (evp_pkey_ctx_is_gen(src)) {
        return fail();  // generation contexts cannot be duplicated
    }
    // Reached only when the source has no method-group operation, so a peer key held by the
    // context itself has to be shared here.
    if (src->peerkey != nullptr) {
        if (!EVP_PKEY_add_ref(src->peerkey)) {
            return fail();
        }
        ctx->peerkey = src->peerkey;
    }
    if (ctx->operation != EVP_PKEY_OP_UNDEFINED) {
        return fail();  // an operation without provider context
    }
    if (ctx->pkey != nullptr) {
        // The key management the key settles on serves the copy.
        EVP_KEYMGMT *settled = ctx->keymgmt;
        evp_keymgmt_hold(settled);
        if (evp_pkey_export_to_keymgmt(ctx->pkey, ctx->libctx, &settled, ctx->propquery) != nullptr) {
            evp_keymgmt_drop(ctx->keymgmt);
            ctx->keymgmt = settled;
        }
    }
    return ctx;
}

// Gives back everything the context owns; null is accepted. The application pointers, the
// generation info array, the library context and the key type name belong to others and are not
// freed.
void EVP_PKEY_CTX_release(EVP_PKEY_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // This has to come before the key management is dropped, since finishing a generation goes
    // through it.
    evp_pkey_ctx_drop_operation(ctx);
    clear_cached_id(ctx);
    evp_keymgmt_drop(ctx->keymgmt);
    KVRL_FREE(ctx->propquery);
    EVP_PKEY_release(ctx->pkey);
    EVP_PKEY_release(ctx->peerkey);
    BN_free(ctx->rsa_pubexp);
    KVRL_FREE(ctx);
}

KVRL_LIB_CTX *EVP_PKEY_CTX_libctx(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? ctx->libctx : nullptr; }

const char *EVP_PKEY_CTX_propq(const EVP_PKEY_CTX *ctx) { return ctx != nullptr ? ctx->propquery : nullptr; }

EVP_PKEY *EVP_PKEY_CTX_get0_key(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? ctx->pkey : nullptr; }

EVP_PKEY *EVP_PKEY_CTX_get0_peer(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? ctx->peerkey : nullptr; }

int EVP_PKEY_CTX_get_op_code(const EVP_PKEY_CTX *ctx) {
    return ctx != nullptr ? ctx->operation : EVP_PKEY_OP_UNDEFINED;
}

void EVP_PKEY_CTX_put_app_data(EVP_PKEY_CTX *ctx, void *data) {
    if (ctx != nullptr) {
        ctx->app_data = data;
    }
}

void *EVP_PKEY_CTX_read_app_data(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? ctx->app_data : nullptr; }

void EVP_PKEY_CTX_put_data(EVP_PKEY_CTX *ctx, void *data) {
    if (ctx != nullptr) {
        ctx->data = data;
    }
}

void *EVP_PKEY_CTX_read_data(const EVP_PKEY_CTX *ctx) { return ctx != nullptr ? ctx->data : nullptr; }

void EVP_PKEY_CTX_put_keygen_info(EVP_PKEY_CTX *ctx, int *dat, int datlen) {
    if (ctx != nullptr) {
        // The array is kept by pointer, not copied, so it must outlive its use through the
        // context.
        ctx->keygen_info = dat;
        ctx->keygen_info_count = datlen;
    }
}

const KVRL_PROVIDER *EVP_PKEY_CTX_get0_prov(const EVP_PKEY_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    if (evp_pkey_ctx_is_gen(ctx)) {
        return EVP_KEYMGMT_get0_prov(ctx->keymgmt);
    }
    if (evp_pkey_ctx_is_derive(ctx) || evp_pkey_ctx_is_signature(ctx) || evp_pkey_ctx_is_crypt(ctx) ||
        evp_pkey_ctx_is_kem(ctx)) {
        // The provider is read from the common head of the method, which exists only after a
        // method was fetched; before that the answer is null.
        return op_method_kind(ctx) != nullptr ? kvrl_pkey_op_head(ctx->op_method)->prov : nullptr;
    }
    return nullptr;
}

// Sends parameters by the operation's state: refused with 0 when there is none, translated to
// controls in the legacy state, handed to the provider otherwise.
int EVP_PKEY_CTX_apply_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM *params) {
    if (ctx == nullptr) {
        return 0;
    }
    switch (evp_pkey_ctx_op_state(ctx)) {
    case kvrl_pkey_op_state::none:
        return 0;
    case kvrl_pkey_op_state::legacy:
        return evp_pkey_ctx_set_params_via_ctrl(ctx, params);
    case kvrl_pkey_op_state::provider:
        break;
    }
    if (evp_pkey_ctx_is_gen(ctx)) {
        return evp_keymgmt_gen_put_params(ctx->keymgmt, ctx->genctx, params);
    }
    // The provider state guarantees a kind here. A provider method without a setter gives 0, with
    // no error raised at this point.
    const kvrl_pkey_set_ctx_params_fn set = evp_pkey_ctx_op_kind(ctx)->set_ctx_params(ctx->op_method);
    return set != nullptr ? call_app(set, ctx->algctx, params) : 0;
}

// Mirrors the setter's routing, but a missing operation or a provider without a getter also raises
// an error that carries the operation code.
int EVP_PKEY_CTX_get_params(EVP_PKEY_CTX *ctx, KVRL_PARAM *params) {
    if (ctx == nullptr) {
        return 0;
    }
    switch (evp_pkey_ctx_op_state(ctx)) {
    case kvrl_pkey_op_state::none:
        break;
    case kvrl_pkey_op_state::legacy:
        return evp_pkey_ctx_get_params_via_ctrl(ctx, params);
    case kvrl_pkey_op_state::provider:
        if (evp_pkey_ctx_is_gen(ctx)) {
            // The getter is optional for a generation, so its absence falls through to the error
            // below instead of being called.
            if (ctx->keymgmt->gen_get_params != nullptr) {
                return evp_keymgmt_gen_fetch_params(ctx->keymgmt, ctx->genctx, params);
            }
        } else if (const kvrl_pkey_get_ctx_params_fn get = evp_pkey_ctx_op_kind(ctx)->get_ctx_params(ctx->op_method);
                   get != nullptr) {
            return call_app(get, ctx->algctx, params);
        }
        break;
    }
    KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_GET_CTX_PARAMS_NOT_SUPPORTED, "EVP_PKEY_OP=0x%x",
                    static_cast<unsigned>(ctx->operation));
    return 0;
}

const KVRL_PARAM *EVP_PKEY_CTX_list_settable_params(EVP_PKEY_CTX *ctx) {
    return operation_list(ctx, &EVP_KEYMGMT::gen_settable_params, &kvrl_pkey_op_kind::settable_ctx_params);
}

const KVRL_PARAM *EVP_PKEY_CTX_list_gettable_params(EVP_PKEY_CTX *ctx) {
    return operation_list(ctx, &EVP_KEYMGMT::gen_gettable_params, &kvrl_pkey_op_kind::gettable_ctx_params);
}

// Offers the command to the identifier cache first and then, unless that settles it, runs it on
// the operation. Setting an identifier before initialization thus returns 1 without reaching a
// provider.
int EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1, void *p2) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    // A negative length is refused before the cache sees it. Other commands may use p1 freely,
    // which is why the call below turns a negative p1 into 0 instead of a huge size_t.
    if (cmd == EVP_PKEY_CTRL_SET1_ID && p1 < 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_LENGTH);
        return 0;
    }
    kvrl::err::Mark mark;
    const int cached =
        evp_pkey_ctx_store_cached_data(ctx, keytype, optype, cmd, nullptr, p2, static_cast<size_t>(p1 < 0 ? 0 : p1));
    int result = 0;
    if (!offer_to_cache(ctx, cached, result, mark)) {
        return result;
    }
    return evp_pkey_ctx_ctrl_int(ctx, keytype, optype, cmd, p1, p2);
}

int EVP_PKEY_CTX_ctrl_by_name(EVP_PKEY_CTX *ctx, const char *name, const char *value) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    if (name == nullptr || value == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::err::Mark mark;
    // The cached identifier keeps the text's terminating zero.
    const int cached = evp_pkey_ctx_store_cached_data(ctx, -1, -1, -1, name, value, std::strlen(value) + 1);
    int result = 0;
    // For names other than the two identifier names the cache answers -2, and the control runs as
    // if the cache had not been asked.
    if (!offer_to_cache(ctx, cached, result, mark)) {
        return result;
    }
    return evp_pkey_ctx_ctrl_str_int(ctx, name, value);
}

int EVP_PKEY_CTX_md(EVP_PKEY_CTX *ctx, int optype, int cmd, const char *md) {
    // The control takes a digest object rather than a name, so the name is resolved first; a null
    // or unknown name ends with 0 and no control is sent.
    const EVP_MD *m = md != nullptr ? EVP_get_digestbyname(md) : nullptr;
    if (m == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_DIGEST);
        return 0;
    }
    return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, 0, const_cast<EVP_MD *>(m));
}

int EVP_PKEY_CTX_ctrl_with_hex(EVP_PKEY_CTX *ctx, int cmd, const char *hex) {
    if (hex == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    long len = 0;
    unsigned char *bin = KOVREL_hex_to_buffer(hex, &len);
    if (bin == nullptr) {
        return 0;
    }
    int r = 0;
    // The control takes its length as an int, so a longer buffer is not sent and the result stays
    // 0.
    if (len <= INT_MAX) {
        r = EVP_PKEY_CTX_ctrl(ctx, -1, -1, cmd, static_cast<int>(len), bin);
    }
    // The decoded bytes live only for the duration of the control. An identifier survives this
    // because the cache stores its own copy.
    KVRL_FREE(bin);
    return r;
}

int EVP_PKEY_CTX_ctrl_with_text(EVP_PKEY_CTX *ctx, int cmd, const char *str) {
    if (str == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The length leaves out the terminating zero, unlike the text route by name: "abc" is sent
    // with length 3.
    const size_t len = std::strlen(str);
    if (len > INT_MAX) {
        return -1;
    }
    return EVP_PKEY_CTX_ctrl(ctx, -1, -1, cmd, static_cast<int>(len), const_cast<char *>(str));
}

int EVP_PKEY_CTX_ctrl_with_uint64(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, uint64_t value) {
    // The control receives the address of this call's own copy, so the pointer is valid only until
    // the control returns.
    return EVP_PKEY_CTX_ctrl(ctx, keytype, optype, cmd, 0, &value);
}

}  // extern "C"
