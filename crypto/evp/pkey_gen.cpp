// Keys coming into being on a key context: parameter and key generation
// with the progress bridge, import from parameter arrays, the export of a
// key's material to the caller, and the key checks.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::call_app;

// Returns 1 with a generation context ready, -2 when the context or its key management cannot
// generate, and 0 when the key management fails to begin. Past the null test, each failure sets
// the operation back to undefined, so EVP_PKEY_paramgen and EVP_PKEY_keygen turn the context away
// afterwards.
int gen_init(EVP_PKEY_CTX *ctx, int operation) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    // What an earlier operation left on the context goes first, because genctx is about to be
    // overwritten.
    evp_pkey_ctx_drop_operation(ctx);
    ctx->operation = operation;
    if (ctx->keymgmt == nullptr || ctx->keymgmt->gen_init == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        evp_pkey_ctx_drop_operation(ctx);
        ctx->operation = EVP_PKEY_OP_UNDEFINED;
        return -2;
    }
    // Parameter generation asks for the parameters alone, key generation for the whole pair. The
    // choice is made when the generation begins; EVP_PKEY_generate does not pass a selection
    // again.
    const int selection =
        operation == EVP_PKEY_OP_PARAMGEN ? KVRL_KEYMGMT_SELECT_ALL_PARAMETERS : KVRL_KEYMGMT_SELECT_KEYPAIR;
    ctx->genctx = evp_keymgmt_gen_begin(ctx->keymgmt, selection, nullptr);
    if (ctx->genctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        evp_pkey_ctx_drop_operation(ctx);
        ctx->operation = EVP_PKEY_OP_UNDEFINED;
        return 0;
    }
    return 1;
}

// The generation information lives on the generating call's stack and is
// detached on every way out.
class ProgressInfo {
  public:
    // The context gets a pointer into this object's own array, so the object has to outlive each
    // callback that may read it. Members are initialized before the body runs, so an early reader
    // finds two zeros.
    explicit ProgressInfo(EVP_PKEY_CTX *ctx) noexcept : ctx_(ctx) {
        ctx_->keygen_info = info_;
        ctx_->keygen_info_count = 2;
    }
    ~ProgressInfo() {
        ctx_->keygen_info = nullptr;
        ctx_->keygen_info_count = 0;
    }
    // Destroying a copy would detach the context while the first object was still in use.
    ProgressInfo(const ProgressInfo &) = delete;
    ProgressInfo &operator=(const ProgressInfo &) = delete;

  private:
    EVP_PKEY_CTX *ctx_;
    int info_[2] = {};
};

// Stores the two numbers where EVP_PKEY_CTX_get_progress_info finds them, then calls the
// application and hands its result back to the generator. With no callback set the answer is 1, so
// silence does not count as a failure.
int report_progress(EVP_PKEY_CTX *ctx, int a, int b) {
    if (ctx->pkey_gencb == nullptr) {
        return 1;
    }
    // EVP_PKEY_generate provides the slots for the length of its call. If the big number bridge
    // gets here at another time, the callback still runs but the numbers are not kept.
    if (ctx->keygen_info != nullptr && ctx->keygen_info_count >= 2) {
        ctx->keygen_info[0] = a;
        ctx->keygen_info[1] = b;
    }
    return call_app(ctx->pkey_gencb, ctx);
}

// Beginning an import needs no generation context, only a key type and a key management.
// EVP_PKEY_fromdata_settable_list passes the undefined operation, since it wants these checks
// without starting an import.
int fromdata_init(EVP_PKEY_CTX *ctx, int operation) {
    if (ctx == nullptr || ctx->keytype == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        if (ctx != nullptr) {
            ctx->operation = EVP_PKEY_OP_UNDEFINED;
        }
        return -2;
    }
    evp_pkey_ctx_drop_operation(ctx);
    if (ctx->keymgmt == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        ctx->operation = EVP_PKEY_OP_UNDEFINED;
        return -2;
    }
    ctx->operation = operation;
    return 1;
}

// A legacy export handed to the caller's callback: each array its
// legacy method builds goes to the callback as it is.
struct ExportTarget {
    KVRL_CALLBACK cb;
    void *cbarg;
};

// Adapts the legacy export signature to the caller's callback. The target is the ExportTarget
// built in EVP_PKEY_export; the unnamed int is ignored because the callback takes just the array
// and the caller's argument.
int export_to_callback(void *target, int, const KVRL_PARAM params[]) {
    const auto *t = static_cast<const ExportTarget *>(target);
    return call_app(t->cb, params, t->cbarg);
}

// The checks: the context's key, moved to the context's key management
// and validated there.
int try_provided_check(EVP_PKEY_CTX *ctx, int selection, int checktype) {
    if (ctx->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
        return 0;
    }
    if (ctx->keymgmt == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    // The export takes the key management by address and may change it, so it works on a local
    // pointer with its own hold, and ctx->keymgmt stays as it was.
    EVP_KEYMGMT *keymgmt = ctx->keymgmt;
    evp_keymgmt_hold(keymgmt);
    void *keydata = evp_pkey_export_to_keymgmt(ctx->pkey, ctx->libctx, &keymgmt, ctx->propquery);
    if (keydata == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    // Validation goes through the key management that came back from the export, since the key
    // data was made for that one. The hold is dropped only once the check is done.
    const int r = evp_keymgmt_check_keydata(keymgmt, keydata, selection, checktype);
    evp_keymgmt_drop(keymgmt);
    // -1: the provider cannot check this; -2: it has no check at all.
    if (r == -1 || r == -2) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    return r;
}

// A null context is the one case that answers -1, because try_provided_check has turned a
// provider's -1 into -2. Callers can thus tell a missing context from an unsupported check.
int check(EVP_PKEY_CTX *ctx, int selection, int checktype) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return try_provided_check(ctx, selection, checktype);
}

}  // namespace

// Export callback that keeps a duplicate, so the result does not depend on the exporter's array.
// The copy argument is the address of a KVRL_PARAM pointer that must be null or own an array, as
// it is released first. If the callback runs twice, the second array replaces the first; nothing
// is merged.
int evp_pkey_params_copier(const KVRL_PARAM params[], void *copy) {
    auto **out = static_cast<KVRL_PARAM **>(copy);
    KVRL_PARAM_release(*out);
    *out = KVRL_PARAM_dup(params);
    return *out != nullptr ? 1 : 0;
}

// Turns a parameter array into the two numbers of report_progress. Both entries must be present
// and readable as int, else the result is 0 and the application is not called. With potential 2
// and iteration 5, the callback reads 2 at index 0 and 5 at index 1.
int evp_pkey_gen_progress_bridge(const KVRL_PARAM params[], void *arg) {
    auto *ctx = static_cast<EVP_PKEY_CTX *>(arg);
    if (ctx->pkey_gencb == nullptr) {
        return 1;
    }
    int potential = 0;
    int iteration = 0;
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_GEN_PARAM_POTENTIAL);
    if (p == nullptr || !KVRL_PARAM_get_int(p, &potential)) {
        return 0;
    }
    p = KVRL_PARAM_find_const(params, KVRL_GEN_PARAM_ITERATION);
    if (p == nullptr || !KVRL_PARAM_get_int(p, &iteration)) {
        return 0;
    }
    return report_progress(ctx, potential, iteration);
}

// The same report for code that counts progress through a BN_GENCB. The cb->arg must be the key
// context, which evp_pkey_set_bn_progress arranges.
int evp_pkey_bn_progress_bridge(int a, int b, BN_GENCB *cb) {
    return report_progress(static_cast<EVP_PKEY_CTX *>(cb->arg), a, b);
}

// The context has to stay alive for as long as cb is in use, because the bridge reaches the
// application's callback through it.
void evp_pkey_set_bn_progress(BN_GENCB *cb, EVP_PKEY_CTX *ctx) { BN_GENCB_set(cb, evp_pkey_bn_progress_bridge, ctx); }

int evp_pkey_public_check_combined(EVP_PKEY_CTX *ctx, int checktype) {
    return check(ctx, KVRL_KEYMGMT_SELECT_PUBLIC_KEY, checktype);
}

int evp_pkey_param_check_combined(EVP_PKEY_CTX *ctx, int checktype) {
    return check(ctx, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, checktype);
}

extern "C" {

int EVP_PKEY_init_paramgen(EVP_PKEY_CTX *ctx) { return gen_init(ctx, EVP_PKEY_OP_PARAMGEN); }

int EVP_PKEY_init_keygen(EVP_PKEY_CTX *ctx) { return gen_init(ctx, EVP_PKEY_OP_KEYGEN); }

// Runs what gen_init prepared, for either kind of generation, and returns 1 on success. With
// *ppkey null a new key object is made and stored there; otherwise the caller's object is filled.
// The failures are 0 for a refused template or failed generation, -1 for a bad call or failed
// allocation, and -2 where generation is not supported.
int EVP_PKEY_generate(EVP_PKEY_CTX *ctx, EVP_PKEY **ppkey) {
    if (ppkey == nullptr) {
        return -1;
    }
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    if ((ctx->operation & EVP_PKEY_OP_TYPE_GEN) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        return -1;
    }
    EVP_PKEY *made = nullptr;
    if (*ppkey == nullptr) {
        if ((made = *ppkey = EVP_PKEY_new()) == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
            return -1;
        }
    }
    // The variable made stays null when the caller brought the object, which is how this knows
    // whose it is: one made here is released and *ppkey set back to null, the caller's is left in
    // place.
    auto fail = [&](int r) {
        if (made != nullptr) {
            EVP_PKEY_release(made);
            *ppkey = nullptr;
        }
        return r;
    };
    if (ctx->genctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return fail(-2);
    }
    // From here to the return, EVP_PKEY_CTX_get_progress_info reports a count of 2; afterwards it
    // reports 0.
    ProgressInfo info(ctx);
    if (ctx->pkey != nullptr) {
        // A template, such as domain parameters for a key generation.
        EVP_KEYMGMT *keymgmt = ctx->keymgmt;
        evp_keymgmt_hold(keymgmt);
        void *templ = evp_pkey_export_to_keymgmt(ctx->pkey, ctx->libctx, &keymgmt, ctx->propquery);
        // A null pointer coming back means the template found no key management to go to, so the
        // call ends before the generator sees templ.
        if (keymgmt == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
            return fail(-2);
        }
        const int used = evp_keymgmt_gen_use_template(ctx->keymgmt, ctx->genctx, templ);
        evp_keymgmt_drop(keymgmt);
        if (!used) {
            return fail(0);
        }
    }
    const bool generated =
        evp_keymgmt_util_generate(*ppkey, ctx->keymgmt, ctx->genctx, evp_pkey_gen_progress_bridge, ctx) != nullptr;
    // The key object takes the context's type id whether the generation
    // succeeded or not; a generated key keeps the method's names.
    (*ppkey)->type = ctx->legacy_keytype;
    // The type is written before fail runs, because fail may release the object and null *ppkey.
    return generated ? 1 : fail(0);
}

// Insists on the exact operation, where EVP_PKEY_generate accepts either kind. A context prepared
// with EVP_PKEY_init_keygen gets -1 here.
int EVP_PKEY_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY **ppkey) {
    if (ctx == nullptr || ctx->operation != EVP_PKEY_OP_PARAMGEN) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        return -1;
    }
    return EVP_PKEY_generate(ctx, ppkey);
}

// After EVP_PKEY_init_paramgen this answers -1, so a caller asking for a key is not handed bare
// parameters.
int EVP_PKEY_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY **ppkey) {
    if (ctx == nullptr || ctx->operation != EVP_PKEY_OP_KEYGEN) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        return -1;
    }
    return EVP_PKEY_generate(ctx, ppkey);
}

// A null cb turns reporting off, since the progress functions test for it before each call.
void EVP_PKEY_CTX_set_progress_callback(EVP_PKEY_CTX *ctx, EVP_PKEY_gen_cb cb) {
    if (ctx != nullptr) {
        ctx->pkey_gencb = cb;
    }
}

EVP_PKEY_gen_cb EVP_PKEY_CTX_get_progress_callback(EVP_PKEY_CTX *ctx) {
    return ctx != nullptr ? ctx->pkey_gencb : nullptr;
}

// An idx of -1 asks for the number of slots. During a generation -1 gives 2, while 0 and 1 give
// the stored numbers and 2 is out of range and gives 0. That 0 cannot be told from a stored zero.
int EVP_PKEY_CTX_get_progress_info(EVP_PKEY_CTX *ctx, int idx) {
    if (ctx == nullptr) {
        return 0;
    }
    if (idx == -1) {
        return ctx->keygen_info_count;
    }
    if (idx < 0 || idx >= ctx->keygen_info_count || ctx->keygen_info == nullptr) {
        return 0;
    }
    return ctx->keygen_info[idx];
}

int EVP_PKEY_init_fromdata(EVP_PKEY_CTX *ctx) { return fromdata_init(ctx, EVP_PKEY_OP_FROMDATA); }

// Needs EVP_PKEY_init_fromdata first. It fills *ppkey, or a new object when that is null; on
// failure only an object made here is released.
int EVP_PKEY_fromdata(EVP_PKEY_CTX *ctx, EVP_PKEY **ppkey, int selection, KVRL_PARAM params[]) {
    if (ctx == nullptr || (ctx->operation & EVP_PKEY_OP_FROMDATA) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    if (ppkey == nullptr) {
        return -1;
    }
    EVP_PKEY *made = nullptr;
    if (*ppkey == nullptr && (made = *ppkey = EVP_PKEY_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return -1;
    }
    if (evp_keymgmt_util_build_from_params(*ppkey, ctx->keymgmt, selection, params) != nullptr) {
        return 1;
    }
    if (made != nullptr) {
        EVP_PKEY_release(made);
        *ppkey = nullptr;
    }
    return 0;
}

// This goes through fromdata_init, so it drops the context's current operation and leaves it
// undefined. Ask for the list before EVP_PKEY_init_fromdata, not between it and EVP_PKEY_fromdata.
const KVRL_PARAM *EVP_PKEY_fromdata_settable_list(EVP_PKEY_CTX *ctx, int selection) {
    if (fromdata_init(ctx, EVP_PKEY_OP_UNDEFINED) != 1) {
        return nullptr;
    }
    return evp_keymgmt_import_type_list(ctx->keymgmt, selection);
}

int EVP_PKEY_export(const EVP_PKEY *pkey, int selection, KVRL_CALLBACK export_cb, void *export_cbarg) {
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (pkey->keymgmt != nullptr) {
        return evp_keymgmt_util_export_pkey(pkey, selection, export_cb, export_cbarg);
    }
    // A legacy key: its method decides what it exports, whatever selection
    // was asked for.  A blank key object has nothing to export.
    if (pkey->legacy_meth == nullptr || pkey->legacy_meth->export_to == nullptr || export_cb == nullptr) {
        return 0;
    }
    // The pair lives on this stack frame, so the legacy method has to finish with it before
    // returning.
    ExportTarget target{export_cb, export_cbarg};
    return call_app(pkey->legacy_meth->export_to, pkey, static_cast<void *>(&target), &export_to_callback,
                    static_cast<KVRL_LIB_CTX *>(nullptr), static_cast<const char *>(nullptr));
}

int EVP_PKEY_export_to_params(const EVP_PKEY *pkey, int selection, KVRL_PARAM **params) {
    if (params == nullptr) {
        return 0;
    }
    // This must start as null, because evp_pkey_params_copier releases what it finds there. The
    // caller's *params is written only on success and then owns the array; a copy left by a failed
    // export is released here.
    KVRL_PARAM *copy = nullptr;
    if (!EVP_PKEY_export(pkey, selection, evp_pkey_params_copier, &copy)) {
        KVRL_PARAM_release(copy);
        return 0;
    }
    *params = copy;
    return 1;
}

// Runs a whole key generation on a context of its own and returns null on failure. Engines are not
// supported: a non-null e ends the call at once, with no error raised here.
EVP_PKEY *EVP_PKEY_make_mac_key(int type, ENGINE *e, const unsigned char *key, int keylen) {
    if (e != nullptr) {
        return nullptr;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_type_id(type, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    EVP_PKEY *pkey = nullptr;
    // A key that did not take the bytes is not generated: it would come
    // out without them.
    const bool keyed = EVP_PKEY_init_keygen(ctx) > 0 && EVP_PKEY_CTX_put_mac_key(ctx, key, keylen) > 0;
    // A failed EVP_PKEY_init_keygen leaves the operation undefined and is reported here. If the
    // operation is still keygen but the bytes were refused, neither branch runs and pkey stays
    // null.
    if (ctx->operation != EVP_PKEY_OP_KEYGEN) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
    } else if (keyed && EVP_PKEY_generate(ctx, &pkey) <= 0) {
        pkey = nullptr;
    }
    EVP_PKEY_CTX_release(ctx);
    return pkey;
}

// The pair selection covers the private and public parts together; EVP_PKEY_private_check and
// EVP_PKEY_check_public_part each look at one half.
int EVP_PKEY_pairwise_check(EVP_PKEY_CTX *ctx) {
    return check(ctx, KVRL_KEYMGMT_SELECT_KEYPAIR, KVRL_KEYMGMT_VALIDATE_FULL_CHECK);
}

int EVP_PKEY_check_key(EVP_PKEY_CTX *ctx) { return EVP_PKEY_pairwise_check(ctx); }

int EVP_PKEY_check_public_part(EVP_PKEY_CTX *ctx) {
    return evp_pkey_public_check_combined(ctx, KVRL_KEYMGMT_VALIDATE_FULL_CHECK);
}

int EVP_PKEY_check_public_part_quick(EVP_PKEY_CTX *ctx) {
    return evp_pkey_public_check_combined(ctx, KVRL_KEYMGMT_VALIDATE_QUICK_CHECK);
}

int EVP_PKEY_check_parameters_full(EVP_PKEY_CTX *ctx) {
    return evp_pkey_param_check_combined(ctx, KVRL_KEYMGMT_VALIDATE_FULL_CHECK);
}

// The plain name means the quick check here, whereas EVP_PKEY_check_public_part means the full
// one. Use EVP_PKEY_check_parameters_full for full validation of parameters.
int EVP_PKEY_check_parameters(EVP_PKEY_CTX *ctx) {
    return evp_pkey_param_check_combined(ctx, KVRL_KEYMGMT_VALIDATE_QUICK_CHECK);
}

int EVP_PKEY_private_check(EVP_PKEY_CTX *ctx) {
    return check(ctx, KVRL_KEYMGMT_SELECT_PRIVATE_KEY, KVRL_KEYMGMT_VALIDATE_FULL_CHECK);
}

}  // extern "C"
