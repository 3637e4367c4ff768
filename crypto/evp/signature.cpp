// The signature front end: the signature method built from a provider's
// dispatch table, its fetch and accessors, the init that sets a key
// context up for signing or verification, and the operations on it.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/evp_pkey_op.h"
#include "internal/evp_signature.h"

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts: the context pair, the inits and one counter per
// parameter pair.
enum : int { kContext = 1, kInit, kGetPair, kSetPair, kGetMdPair, kSetMdPair };

// The table ties provider function ids to the slots of EVP_SIGNATURE, and take() fills a record
// from it. A second argument puts a slot into one of the groups that broken_rule counts. Slots
// without one are tested there by pointer, except dupctx and query_key_types, which a provider may
// leave out without being refused.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_SIGNATURE::newctx>(KVRL_FUNC_SIGNATURE_NEWCTX, kContext),
    field<&EVP_SIGNATURE::sign_init>(KVRL_FUNC_SIGNATURE_SIGN_INIT, kInit),
    field<&EVP_SIGNATURE::sign>(KVRL_FUNC_SIGNATURE_SIGN),
    field<&EVP_SIGNATURE::sign_message_init>(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, kInit),
    field<&EVP_SIGNATURE::sign_message_update>(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE),
    field<&EVP_SIGNATURE::sign_message_final>(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL),
    field<&EVP_SIGNATURE::verify_init>(KVRL_FUNC_SIGNATURE_VERIFY_INIT, kInit),
    field<&EVP_SIGNATURE::verify>(KVRL_FUNC_SIGNATURE_VERIFY),
    field<&EVP_SIGNATURE::verify_message_init>(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, kInit),
    field<&EVP_SIGNATURE::verify_message_update>(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE),
    field<&EVP_SIGNATURE::verify_message_final>(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL),
    field<&EVP_SIGNATURE::verify_recover_init>(KVRL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT, kInit),
    field<&EVP_SIGNATURE::verify_recover>(KVRL_FUNC_SIGNATURE_VERIFY_RECOVER),
    field<&EVP_SIGNATURE::digest_sign_init>(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, kInit),
    field<&EVP_SIGNATURE::digest_sign_update>(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE),
    field<&EVP_SIGNATURE::digest_sign_final>(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL),
    field<&EVP_SIGNATURE::digest_sign>(KVRL_FUNC_SIGNATURE_DIGEST_SIGN),
    field<&EVP_SIGNATURE::digest_verify_init>(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, kInit),
    field<&EVP_SIGNATURE::digest_verify_update>(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE),
    field<&EVP_SIGNATURE::digest_verify_final>(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL),
    field<&EVP_SIGNATURE::digest_verify>(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY),
    field<&EVP_SIGNATURE::freectx>(KVRL_FUNC_SIGNATURE_FREECTX, kContext),
    field<&EVP_SIGNATURE::dupctx>(KVRL_FUNC_SIGNATURE_DUPCTX),
    field<&EVP_SIGNATURE::get_ctx_params>(KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, kGetPair),
    field<&EVP_SIGNATURE::gettable_ctx_params>(KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, kGetPair),
    field<&EVP_SIGNATURE::set_ctx_params>(KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, kSetPair),
    field<&EVP_SIGNATURE::settable_ctx_params>(KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, kSetPair),
    field<&EVP_SIGNATURE::get_ctx_md_params>(KVRL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS, kGetMdPair),
    field<&EVP_SIGNATURE::gettable_ctx_md_params>(KVRL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS, kGetMdPair),
    field<&EVP_SIGNATURE::set_ctx_md_params>(KVRL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS, kSetMdPair),
    field<&EVP_SIGNATURE::settable_ctx_md_params>(KVRL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS, kSetMdPair),
    field<&EVP_SIGNATURE::query_key_types>(KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES));

// Exactly one of two.
constexpr bool one_of(const void *a, const void *b) { return (a != nullptr) != (b != nullptr); }

// The first rule a table breaks, as the data text of "invalid provider
// functions" (type name, description), or null for a usable table.
const char *broken_rule(const kvrl::dispatch::Counts &n, const EVP_SIGNATURE &s) {
    // Both halves of the context pair must be there. A table with newctx but no freectx counts 1
    // and is refused here. The text returned by any rule becomes the format string of
    // KVRL_RAISE_DATA, so a new rule needs two %s in the same order.
    if (n[kContext] != 2) {
        return "missing %s newctx or freectx:%s";
    }
    // A parameter pair may be missing altogether (0) or complete (2). A count of 1 means a getter
    // or setter came without its list of names, or the list without its function.
    if (n[kGetPair] == 1 || n[kSetPair] == 1 || n[kGetMdPair] == 1 || n[kSetMdPair] == 1) {
        return "missing %s params getter or setter:%s";
    }
    // Seven inits share this counter and one is enough here. The rules below then check that the
    // inits present match the operations present.
    if (n[kInit] == 0) {
        return "missing %s init:%s";
    }
    // Streaming counts as a way to sign only when update and final are both there.
    const bool msg_sign = s.sign_message_update != nullptr && s.sign_message_final != nullptr;
    // A plain sign_init needs the one-shot sign, while sign_message_init is content with either
    // sign or the streaming pair. With sign_message_init and sign_message_update alone, msg_sign
    // is false and sign is null, so the table already fails here and not at the later update and
    // final rule.
    if ((s.sign_init != nullptr && s.sign == nullptr) ||
        (s.sign_message_init != nullptr && s.sign == nullptr && !msg_sign)) {
        return "missing %s signing function:%s";
    }
    // The reverse direction: a signing function that no init could ever lead to. Either of the two
    // inits will do, because EVP_PKEY_sign accepts both operation codes.
    if ((s.sign != nullptr || s.sign_message_update != nullptr || s.sign_message_final != nullptr) &&
        s.sign_init == nullptr && s.sign_message_init == nullptr) {
        return "missing %s sign_init or sign_message_init:%s";
    }
    const bool msg_verify = s.verify_message_update != nullptr && s.verify_message_final != nullptr;
    // The same two directions as for signing, with verify and the verify_message pair in place of
    // sign and the sign_message pair.
    if ((s.verify_init != nullptr && s.verify == nullptr) ||
        (s.verify_message_init != nullptr && s.verify == nullptr && !msg_verify)) {
        return "missing %s verification function:%s";
    }
    if ((s.verify != nullptr || s.verify_message_update != nullptr || s.verify_message_final != nullptr) &&
        s.verify_init == nullptr && s.verify_message_init == nullptr) {
        return "missing %s verify_init or verify_message_init:%s";
    }
    if (s.verify_recover_init != nullptr && s.verify_recover == nullptr) {
        return "missing %s verify_recover:%s";
    }
    // The digest init is satisfied by the one-shot function or by update and final together, so a
    // table may offer one style without the other.
    if (s.digest_sign_init != nullptr && s.digest_sign == nullptr &&
        (s.digest_sign_update == nullptr || s.digest_sign_final == nullptr)) {
        return "missing %s digest_sign function:%s";
    }
    if (s.digest_verify_init != nullptr && s.digest_verify == nullptr &&
        (s.digest_verify_update == nullptr || s.digest_verify_final == nullptr)) {
        return "missing %s digest_verify function:%s";
    }
    // A lone digest function is refused without its init. Unlike plain signing there is a single
    // init here, so no alternative is looked for.
    if ((s.digest_sign != nullptr || s.digest_sign_update != nullptr || s.digest_sign_final != nullptr) &&
        s.digest_sign_init == nullptr) {
        return "missing %s digest_sign_init:%s";
    }
    if ((s.digest_verify != nullptr || s.digest_verify_update != nullptr || s.digest_verify_final != nullptr) &&
        s.digest_verify_init == nullptr) {
        return "missing %s digest_verify_init:%s";
    }
    // This catches what the one-shot function hid from the rules above. A table with
    // sign_message_init, sign and sign_message_update but no final passes them, since sign alone
    // is enough there, and fails here. The three rules that follow do the same for the other
    // streaming pairs.
    if (one_of(reinterpret_cast<const void *>(s.sign_message_update),
               reinterpret_cast<const void *>(s.sign_message_final))) {
        return "only one of %s message signing update and final available:%s";
    }
    if (one_of(reinterpret_cast<const void *>(s.verify_message_update),
               reinterpret_cast<const void *>(s.verify_message_final))) {
        return "only one of %s message verification update and final available:%s";
    }
    if (one_of(reinterpret_cast<const void *>(s.digest_sign_update),
               reinterpret_cast<const void *>(s.digest_sign_final))) {
        return "only one of %s digest signing update and final available:%s";
    }
    if (one_of(reinterpret_cast<const void *>(s.digest_verify_update),
               reinterpret_cast<const void *>(s.digest_verify_final))) {
        return "only one of %s digest verification update and final available:%s";
    }
    return nullptr;
}

// The caller owns the reference this returns. EVP_SIGNATURE_fetch_named hands it on through
// for_caller, while EVP_PKEY_signing_supported drops it itself with kvrl::evp::release.
EVP_SIGNATURE *fetch_held(KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    return static_cast<EVP_SIGNATURE *>(
        evp_generic_fetch(libctx, kvrl_evp_signature_kind.operation, name, propq, kvrl_evp_signature_kind.new_method,
                          kvrl_evp_signature_kind.up_ref, kvrl_evp_signature_kind.free_method));
}

// Whether an explicitly given method takes the context's key type.
bool takes_key_type(const EVP_PKEY_CTX *ctx, const EVP_SIGNATURE *s) {
    // A method that can list its key types is judged by that list alone. If the list is null,
    // empty or has no match, the answer is no, and the name tests below are not tried.
    if (s->query_key_types != nullptr) {
        const char **types = call_app(s->query_key_types);
        for (; types != nullptr && *types != nullptr; ++types) {
            if (evp_pkey_ctx_has_key_type(ctx, *types)) {
                return true;
            }
        }
        return false;
    }
    // Without a list, the names decide. The method is accepted if it goes by the name of the key
    // type itself.
    const char *type = EVP_KEYMGMT_get0_type_name(ctx->keymgmt);
    if (type != nullptr && kvrl::evp::is_a(s, type)) {
        return true;
    }
    // Otherwise the key management may name a different algorithm for signatures. If the key type
    // were EC and its operation name ECDSA, a method known only as ECDSA would fail the first test
    // and pass this one.
    const char *opname = evp_keymgmt_util_operation_name(ctx->keymgmt, KVRL_OP_SIGNATURE);
    return opname != nullptr && kvrl::evp::is_a(s, opname);
}

// An init slot of the operation code and the text of its message.
struct InitSlot {
    // The five init slots share this signature (provider context, key data, parameters), which
    // lets evp_pkey_signature_init call whichever was chosen through one member pointer.
    int (*EVP_SIGNATURE::*slot)(void *, void *, const KVRL_PARAM[]);
    // Used when the slot is null in the method, with the type name and description filling the two
    // %s.
    const char *text;
};

// The code is compared whole, not as a mask, so a combination of operation codes is not accepted.
// On false, out is left as it was, which is why the caller clears it first.
bool init_slot_of(int operation, InitSlot &out) {
    switch (operation) {
    case EVP_PKEY_OP_SIGN:
        out = {&EVP_SIGNATURE::sign_init, "%s sign_init:%s"};
        return true;
    case EVP_PKEY_OP_VERIFY:
        out = {&EVP_SIGNATURE::verify_init, "%s verify_init:%s"};
        return true;
    case EVP_PKEY_OP_VERIFYRECOVER:
        out = {&EVP_SIGNATURE::verify_recover_init, "%s verify_recover_init:%s"};
        return true;
    case EVP_PKEY_OP_SIGNMSG:
        out = {&EVP_SIGNATURE::sign_message_init, "%s sign_message_init:%s"};
        return true;
    case EVP_PKEY_OP_VERIFYMSG:
        out = {&EVP_SIGNATURE::verify_message_init, "%s verify_message_init:%s"};
        return true;
    default:
        return false;
    }
}

// A failed set-up: the operation ends and the code goes back to none.
int clean_up(EVP_PKEY_CTX *ctx, int result) {
    // The result passes through unchanged, so a failing step can end the operation and return its
    // own code in one statement.
    kvrl_pkey_op_abort(ctx);
    return result;
}

// The checks every operation makes before it calls its slot: the
// provider context of an accepted operation, and the slot; the method, or
// null with the answer in result.
template <class Slot>
EVP_SIGNATURE *ready(EVP_PKEY_CTX *ctx, int accepted, Slot EVP_SIGNATURE::*slot, const char *text, int &result) {
    // Misuse by the caller (no context, or the wrong operation) gives -1. A method that cannot do
    // the work gives -2. The order matters, since each test reads something that the one before
    // has shown to be usable.
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        result = -1;
        return nullptr;
    }
    // The operation codes are bits and accepted may hold several. After an init for
    // EVP_PKEY_OP_SIGNMSG both EVP_PKEY_sign and EVP_PKEY_sign_message_update get past this, while
    // after one for EVP_PKEY_OP_SIGN the update is turned away with -1.
    if ((ctx->operation & accepted) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        result = -1;
        return nullptr;
    }
    EVP_SIGNATURE *s = evp_pkey_ctx_signature(ctx);
    // algctx is the first argument of every slot called after this check, so a method without a
    // provider context is no use.
    if (s == nullptr || ctx->algctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        result = -2;
        return nullptr;
    }
    // A method can be valid and still lack this slot. broken_rule accepts sign_message_init with
    // just the one-shot sign, so EVP_PKEY_sign_message_update can find a null slot here.
    if (s->*slot == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_NOT_SUPPORTED, text, s->h.type_name,
                        evp_signature_descr(s));
        result = -2;
        return nullptr;
    }
    // On success result is not written, and the caller goes by the non-null method.
    return s;
}

// A provider's answer: one of 0 or less adds "provider signature failure".
int answered(const EVP_SIGNATURE *s, int r, const char *text) {
    // The value goes back as the provider gave it, so the caller can still tell 0 from a negative
    // answer. The error is added on top of whatever the provider raised itself.
    if (r <= 0) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_FAILURE, text, s->h.type_name, evp_signature_descr(s));
    }
    return r;
}

}  // namespace

// One bundle of operation id, store index and callbacks, shared by the fetch, the fetch from one
// provider and the walk over all methods. Using the same callbacks everywhere keeps the reference
// counting of stored methods consistent.
const kvrl_method_kind kvrl_evp_signature_kind = {KVRL_OP_SIGNATURE, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX,
                                                  evp_signature_from_algorithm, evp_signature_store_add_ref,
                                                  evp_signature_store_release};
// This wraps the method kind for the shared key operation code, which evp_pkey_signature_init
// calls to adopt, pick and attach a method.
const kvrl_pkey_op_kind kvrl_evp_signature_op =
    kvrl::pkey_op::kind<EVP_SIGNATURE>(&kvrl_evp_signature_kind, EVP_PKEY_OP_TYPE_SIG);

void *evp_signature_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted) {
    // Only a failed allocation is "EVP lib"; a type name that cannot be
    // copied just gives no method.
    bool no_memory = false;
    auto *s = kvrl::evp::new_method<EVP_SIGNATURE>(name_id, algo, counted, &no_memory);
    if (s == nullptr) {
        if (no_memory) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        }
        return nullptr;
    }
    // The method holds a reference on its provider, because its slots point at the provider's
    // functions.
    if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        kvrl::evp::release(s);
        return nullptr;
    }
    // Stored once the reference has been taken, so the record released on the failure above does
    // not name a provider it holds no reference on.
    s->h.prov = prov;
    // broken_rule takes the record by reference and its body runs after take() has returned, so it
    // sees the filled slots whichever argument is evaluated first.
    if (const char *rule = broken_rule(kvrl::dispatch::take(algo->implementation, *s, kFields), *s)) {
        // Raised before the release, since the text reads the type name and description out of the
        // record.
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS, rule, s->h.type_name, evp_signature_descr(s));
        kvrl::evp::release(s);
        return nullptr;
    }
    return s;
}

// The store handles methods as void pointers, so this and the release below only restore the type.
// A pointer of another method type must never reach them.
int evp_signature_store_add_ref(void *signature) { return kvrl::evp::add_ref(static_cast<EVP_SIGNATURE *>(signature)); }

void evp_signature_store_release(void *signature) { kvrl::evp::release(static_cast<EVP_SIGNATURE *>(signature)); }

// Looks at this one provider and not at the whole library context. Without a provider the answer
// is null and no error is raised here.
EVP_SIGNATURE *evp_signature_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq) {
    if (prov == nullptr) {
        return nullptr;
    }
    return static_cast<EVP_SIGNATURE *>(evp_generic_fetch_from_prov(
        prov, kvrl_evp_signature_kind.operation, name, propq, kvrl_evp_signature_kind.new_method,
        kvrl_evp_signature_kind.up_ref, kvrl_evp_signature_kind.free_method));
}

// The pointer is read without a test, so the caller must have a method in hand.
int evp_signature_name_id(const EVP_SIGNATURE *signature) { return signature->h.name_id; }

// The common path of all the init functions: start the operation, settle on a method, attach it to
// the context, then run the provider's init for the operation code. A null signature means that
// the method is found from the key. A null context gives -1, an unsupported key or operation -2,
// and most other failures 0. A provider's own answer of 0 or less is returned as it is.
int evp_pkey_signature_init(EVP_PKEY_CTX *ctx, EVP_SIGNATURE *signature, int operation, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // Started before anything can fail, so that clean_up below has an operation to abort.
    kvrl_pkey_op_start(ctx, operation);
    const kvrl_pkey_op_kind &kind = kvrl_evp_signature_op;
    // Collects the outcome of the choice, key data included, from either branch until it is
    // attached to the context.
    kvrl::pkey_op::Picked picked(kind);
    if (signature != nullptr) {
        if (ctx->pkey == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
            return clean_up(ctx, 0);
        }
        // A key the method's provider cannot take: nothing to run on.
        if (kvrl_pkey_op_adopt(ctx, kind, signature, picked) != kvrl_pkey_pick::ok) {
            return 0;
        }
        // A method given by the caller was not looked up through the key, so nothing has yet shown
        // that the two belong together.
        if (!takes_key_type(ctx, signature)) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_SIGNATURE_TYPE_AND_KEY_TYPE_INCOMPATIBLE);
            return -2;
        }
    } else {
        // The attempts that find no implementation leave nothing on the
        // queue.
        kvrl::err::Mark mark;
        // Here the key decides which method is used. The cases differ in what becomes of errors
        // raised during the search: kept beneath the new error where they explain the failure,
        // dropped where they come from candidates that were merely tried.
        switch (kvrl_pkey_op_pick(ctx, kind, nullptr, picked)) {
        case kvrl_pkey_pick::ok:
            mark.unwind();
            break;
        case kvrl_pkey_pick::no_key:
            mark.keep();
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
            return clean_up(ctx, 0);
        case kvrl_pkey_pick::foreign_keymgmt:
            mark.keep();
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            return clean_up(ctx, 0);
        case kvrl_pkey_pick::no_name:
        case kvrl_pkey_pick::extra_failed:
            mark.keep();
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
            return clean_up(ctx, 0);
        // The attempts are wiped first, so the caller sees one plain error and not the failed
        // lookups behind it.
        default:  // no key management, or no implementation for the key
            mark.unwind();
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
            return -2;
        }
    }
    // Copied out before picked is handed to attach, because the provider's init below still needs
    // it.
    void *keydata = picked.keydata;
    if (!kvrl_pkey_op_attach(ctx, kind, picked)) {
        return clean_up(ctx, 0);
    }
    // Read back from the context and not from the parameter, which is null when the method was
    // found from the key.
    EVP_SIGNATURE *s = evp_pkey_ctx_signature(ctx);
    InitSlot init{};
    // By now the method is attached, so an operation code without a slot has to go through
    // clean_up.
    if (!init_slot_of(operation, init)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return clean_up(ctx, 0);
    }
    // broken_rule asks for one init of any sort, not for this one. A method that can only verify
    // is valid, yet it ends here with -2 when asked to sign.
    if (s->*init.slot == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_NOT_SUPPORTED, init.text, s->h.type_name,
                        evp_signature_descr(s));
        return clean_up(ctx, -2);
    }
    // params may be null, as it is from EVP_PKEY_init_sign, and goes to the provider untouched. A
    // failure adds no error of its own here, so any detail has to come from the provider.
    const int r = call_app(s->*init.slot, ctx->algctx, keydata, params);
    if (r <= 0) {
        return clean_up(ctx, r);
    }
    // The helper has the last word: its result is the result of the whole init.
    return evp_pkey_signature_init_helper(ctx);
}

extern "C" {

EVP_SIGNATURE *EVP_SIGNATURE_fetch_named(KVRL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    return kvrl::evp::for_caller(fetch_held(ctx, algorithm, properties));
}

int EVP_SIGNATURE_add_ref(EVP_SIGNATURE *signature) { return kvrl::evp::counted_add_ref(signature); }

void EVP_SIGNATURE_release(EVP_SIGNATURE *signature) { kvrl::evp::counted_release(signature); }

const KVRL_PROVIDER *EVP_SIGNATURE_get0_prov(const EVP_SIGNATURE *signature) {
    return signature != nullptr ? signature->h.prov : nullptr;
}

const char *EVP_SIGNATURE_get0_type_name(const EVP_SIGNATURE *signature) {
    return signature != nullptr ? signature->h.type_name : nullptr;
}

const char *EVP_SIGNATURE_get0_descr(const EVP_SIGNATURE *signature) {
    return signature != nullptr ? signature->h.description : nullptr;
}

int EVP_SIGNATURE_has_name(const EVP_SIGNATURE *signature, const char *name) {
    return kvrl::evp::is_a(signature, name);
}

// Both directions are needed, so a method that streams only signing answers 0. The finals need no
// test, because broken_rule refuses a method that has an update without its final.
int EVP_SIGNATURE_supports_message_streaming(const EVP_SIGNATURE *signature) {
    return signature != nullptr && signature->sign_message_update != nullptr &&
                   signature->verify_message_update != nullptr
               ? 1
               : 0;
}

void EVP_SIGNATURE_for_each_provided(KVRL_LIB_CTX *libctx, EVP_SIGNATURE_provided_fn fn, void *arg) {
    // The typed callback and its argument travel behind one untyped pointer, and the static call
    // function of the adapter turns each method found back into an EVP_SIGNATURE.
    kvrl::evp::DoAll<EVP_SIGNATURE, EVP_SIGNATURE_provided_fn> d{fn, arg};
    evp_generic_do_all(libctx, kvrl_evp_signature_kind.operation, decltype(d)::call, &d,
                       kvrl_evp_signature_kind.new_method, kvrl_evp_signature_kind.up_ref,
                       kvrl_evp_signature_kind.free_method);
}

int EVP_SIGNATURE_for_each_name(const EVP_SIGNATURE *signature, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(signature, fn, data);
}

const KVRL_PARAM *EVP_SIGNATURE_list_gettable_ctx_params(const EVP_SIGNATURE *signature) {
    if (signature == nullptr || signature->gettable_ctx_params == nullptr) {
        return nullptr;
    }
    // There is no operation context at this point, so the provider gets null for it and has to
    // answer from its own context alone.
    return call_app(signature->gettable_ctx_params, static_cast<void *>(nullptr), kvrl::evp::provctx_of(signature));
}

const KVRL_PARAM *EVP_SIGNATURE_list_settable_ctx_params(const EVP_SIGNATURE *signature) {
    if (signature == nullptr || signature->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return call_app(signature->settable_ctx_params, static_cast<void *>(nullptr), kvrl::evp::provctx_of(signature));
}

// Without a method argument the key in the context picks the method. The init functions from here
// on differ only in operation code and in whether they pass on a method and parameters.
int EVP_PKEY_init_sign(EVP_PKEY_CTX *ctx) { return evp_pkey_signature_init(ctx, nullptr, EVP_PKEY_OP_SIGN, nullptr); }

int EVP_PKEY_init_sign_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, nullptr, EVP_PKEY_OP_SIGN, params);
}

// A null signature is accepted and then works like EVP_PKEY_init_sign_params.
int EVP_PKEY_init_sign_with(EVP_PKEY_CTX *ctx, EVP_SIGNATURE *signature, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, signature, EVP_PKEY_OP_SIGN, params);
}

int EVP_PKEY_init_verify(EVP_PKEY_CTX *ctx) {
    return evp_pkey_signature_init(ctx, nullptr, EVP_PKEY_OP_VERIFY, nullptr);
}

int EVP_PKEY_init_verify_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, nullptr, EVP_PKEY_OP_VERIFY, params);
}

int EVP_PKEY_init_verify_with(EVP_PKEY_CTX *ctx, EVP_SIGNATURE *signature, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, signature, EVP_PKEY_OP_VERIFY, params);
}

int EVP_PKEY_init_verify_recover(EVP_PKEY_CTX *ctx) {
    return evp_pkey_signature_init(ctx, nullptr, EVP_PKEY_OP_VERIFYRECOVER, nullptr);
}

int EVP_PKEY_init_verify_recover_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, nullptr, EVP_PKEY_OP_VERIFYRECOVER, params);
}

int EVP_PKEY_init_verify_recover_with(EVP_PKEY_CTX *ctx, EVP_SIGNATURE *signature, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, signature, EVP_PKEY_OP_VERIFYRECOVER, params);
}

// This prepares for signing a whole message, given either in one EVP_PKEY_sign call or in pieces
// through EVP_PKEY_sign_message_update and EVP_PKEY_sign_message_final. The method must have
// sign_message_init; having only sign_init ends in -2.
int EVP_PKEY_init_sign_message(EVP_PKEY_CTX *ctx, EVP_SIGNATURE *signature, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, signature, EVP_PKEY_OP_SIGNMSG, params);
}

// The counterpart for verification. EVP_PKEY_verify takes the signature as an argument, but the
// streaming calls do not, so for them it has to be set with EVP_PKEY_CTX_set_signature.
int EVP_PKEY_init_verify_message(EVP_PKEY_CTX *ctx, EVP_SIGNATURE *signature, const KVRL_PARAM params[]) {
    return evp_pkey_signature_init(ctx, signature, EVP_PKEY_OP_VERIFYMSG, params);
}

int EVP_PKEY_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs, size_t tbslen) {
    constexpr const char *kText = "%s sign:%s";
    int r = 0;
    // Both codes are accepted, because the same sign slot finishes a plain signing and a one-shot
    // message signing.
    EVP_SIGNATURE *s = ready(ctx, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_SIGNMSG, &EVP_SIGNATURE::sign, kText, r);
    if (s == nullptr) {
        return r;
    }
    // The room in the output buffer. With a buffer and *siglen at 256 the provider is told 256.
    // With a null sig it is told 0 whatever *siglen holds, as there is nothing to write to. A null
    // siglen is not read.
    const size_t size = sig != nullptr && siglen != nullptr ? *siglen : 0;
    return answered(s, call_app(s->sign, ctx->algctx, sig, siglen, size, tbs, tbslen), kText);
}

int EVP_PKEY_verify(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                    size_t tbslen) {
    constexpr const char *kText = "%s verify:%s";
    int r = 0;
    EVP_SIGNATURE *s = ready(ctx, EVP_PKEY_OP_VERIFY | EVP_PKEY_OP_VERIFYMSG, &EVP_SIGNATURE::verify, kText, r);
    if (s == nullptr) {
        return r;
    }
    // Callers should test for a result above 0. A failed check may come back as 0 or as a negative
    // value, and -1 or -2 would count as true in a plain condition.
    return answered(s, call_app(s->verify, ctx->algctx, sig, siglen, tbs, tbslen), kText);
}

int EVP_PKEY_verify_recover(EVP_PKEY_CTX *ctx, unsigned char *rout, size_t *routlen, const unsigned char *sig,
                            size_t siglen) {
    constexpr const char *kText = "%s verify_recover:%s";
    int r = 0;
    EVP_SIGNATURE *s = ready(ctx, EVP_PKEY_OP_VERIFYRECOVER, &EVP_SIGNATURE::verify_recover, kText, r);
    if (s == nullptr) {
        return r;
    }
    // As in EVP_PKEY_sign, the incoming length is the room in rout, and 0 when there is no buffer.
    const size_t size = rout != nullptr && routlen != nullptr ? *routlen : 0;
    return answered(s, call_app(s->verify_recover, ctx->algctx, rout, routlen, size, sig, siglen), kText);
}

int EVP_PKEY_sign_message_update(EVP_PKEY_CTX *ctx, const unsigned char *in, size_t inlen) {
    constexpr const char *kText = "%s sign_message_update:%s";
    int r = 0;
    // A context set up with EVP_PKEY_init_sign is refused here. Streaming needs the message init.
    EVP_SIGNATURE *s = ready(ctx, EVP_PKEY_OP_SIGNMSG, &EVP_SIGNATURE::sign_message_update, kText, r);
    if (s == nullptr) {
        return r;
    }
    return answered(s, call_app(s->sign_message_update, ctx->algctx, in, inlen), kText);
}

int EVP_PKEY_sign_message_final(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen) {
    constexpr const char *kText = "%s sign_message_final:%s";
    int r = 0;
    EVP_SIGNATURE *s = ready(ctx, EVP_PKEY_OP_SIGNMSG, &EVP_SIGNATURE::sign_message_final, kText, r);
    if (s == nullptr) {
        return r;
    }
    // The same size rule as in EVP_PKEY_sign: a null sig tells the provider there is no room to
    // write.
    const size_t size = sig != nullptr && siglen != nullptr ? *siglen : 0;
    return answered(s, call_app(s->sign_message_final, ctx->algctx, sig, siglen, size), kText);
}

int EVP_PKEY_verify_message_update(EVP_PKEY_CTX *ctx, const unsigned char *in, size_t inlen) {
    constexpr const char *kText = "%s verify_message_update:%s";
    int r = 0;
    EVP_SIGNATURE *s = ready(ctx, EVP_PKEY_OP_VERIFYMSG, &EVP_SIGNATURE::verify_message_update, kText, r);
    if (s == nullptr) {
        return r;
    }
    return answered(s, call_app(s->verify_message_update, ctx->algctx, in, inlen), kText);
}

int EVP_PKEY_verify_message_final(EVP_PKEY_CTX *ctx) {
    constexpr const char *kText = "%s verify_message_final:%s";
    int r = 0;
    EVP_SIGNATURE *s = ready(ctx, EVP_PKEY_OP_VERIFYMSG, &EVP_SIGNATURE::verify_message_final, kText, r);
    if (s == nullptr) {
        return r;
    }
    // The slot gets no signature and no data. Both must have reached the provider context through
    // earlier calls.
    return answered(s, call_app(s->verify_message_final, ctx->algctx), kText);
}

int EVP_PKEY_CTX_set_signature(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The parameter array is local and merely points at the caller's bytes. The const_cast is
    // there because the constructor takes a writable pointer.
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string(KVRL_SIGNATURE_PARAM_SIGNATURE, const_cast<unsigned char *>(sig), siglen),
        KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

int EVP_PKEY_signing_supported(const EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        return 0;
    }
    // A key held by a provider can sign if a signature method can really be fetched for it. The
    // name is the one its key management gives for signatures, and the search runs in the library
    // context of the key's provider with no property query. No name means no.
    if (pkey->keymgmt != nullptr) {
        const char *name = evp_keymgmt_util_operation_name(pkey->keymgmt, KVRL_OP_SIGNATURE);
        EVP_SIGNATURE *s =
            name != nullptr ? fetch_held(kvrl_provider_libctx(pkey->keymgmt->h.prov), name, nullptr) : nullptr;
        const bool found = s != nullptr;
        // The method was fetched just to see whether it exists, so its reference goes straight
        // back.
        kvrl::evp::release(s);
        return found ? 1 : 0;
    }
    // A key without key management is judged by its base type, so an alias of a type gets the same
    // answer as the type itself.
    switch (EVP_PKEY_base_type_of(pkey->type)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_DSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
        return 1;
    case EVP_PKEY_EC: {
        // An EC key answers for itself (SM2 keys among them).
        const EC_KEY *ec = evp_pkey_get0_EC_KEY_int(pkey);
        return ec != nullptr ? EC_KEY_signing_allowed(ec) : 0;
    }
    default:
        return 0;
    }
}

}  // extern "C"
