// MAC methods and MAC contexts, and the one-shot EVP_Q_mac.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/evp_method.h"
#include "internal/evp_skey.h"
#include "internal/err.h"

#include <cstring>

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts of a MAC's functions.
enum : int { kContext = 1, kMac, kInit };

// The table binds each provider function id to the EVP_MAC field that holds it, and the second
// argument, where given, names the completeness count that the entry adds to. Entries without a
// count are optional as far as the check in evp_mac_from_algorithm goes, so code that calls one of
// them directly has to test the field for null first. A new function that a MAC cannot work
// without needs a count here and a matching term in that check.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_MAC::newctx>(KVRL_FUNC_MAC_NEWCTX, kContext), field<&EVP_MAC::dupctx>(KVRL_FUNC_MAC_DUPCTX),
    field<&EVP_MAC::freectx>(KVRL_FUNC_MAC_FREECTX, kContext), field<&EVP_MAC::init>(KVRL_FUNC_MAC_INIT, kInit),
    field<&EVP_MAC::update>(KVRL_FUNC_MAC_UPDATE, kMac), field<&EVP_MAC::final>(KVRL_FUNC_MAC_FINAL, kMac),
    field<&EVP_MAC::get_params>(KVRL_FUNC_MAC_GET_PARAMS),
    field<&EVP_MAC::get_ctx_params>(KVRL_FUNC_MAC_GET_CTX_PARAMS),
    field<&EVP_MAC::set_ctx_params>(KVRL_FUNC_MAC_SET_CTX_PARAMS),
    field<&EVP_MAC::gettable_params>(KVRL_FUNC_MAC_GETTABLE_PARAMS),
    field<&EVP_MAC::gettable_ctx_params>(KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS),
    field<&EVP_MAC::settable_ctx_params>(KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS),
    field<&EVP_MAC::init_skey>(KVRL_FUNC_MAC_INIT_SKEY, kInit));

// One bundle of operation number, store index and callbacks, so that both fetches and the walk
// over all MACs build, reference and release records in the same way.
constexpr kvrl_method_kind kKind = {KVRL_OP_MAC, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, evp_mac_from_algorithm,
                                    evp_mac_store_up_ref, evp_mac_store_free};

}  // namespace

// Constructor callback of the generic fetch, hence the untyped result. It fills a record from the
// provider's dispatch table and yields null when the table is incomplete.
void *evp_mac_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    EVP_MAC *mac = kvrl::evp::from_algorithm(name_id, algo, no_store, kFields,
                                             [](const kvrl::dispatch::Counts &n, const EVP_MAC &) {
                                                 // Contexts need both newctx and freectx, and
                                                 // computing needs both update and final, but one way
                                                 // of keying is enough. A provider with those four
                                                 // and only init_skey counts 2, 2 and 1 and is
                                                 // accepted, which is why EVP_MAC_init and
                                                 // EVP_MAC_init_SKEY each test their own function
                                                 // before the call.
                                                 return n[kContext] == 2 && n[kMac] == 2 && n[kInit] > 0;
                                             });
    // The provider is attached only to a record that passed the check; a failed build has nothing
    // to attach to.
    return mac != nullptr ? kvrl::evp::attach_provider(mac, prov) : nullptr;
}

// Untyped adapter for the callback slot in kKind. It goes through add_ref, while the public
// EVP_MAC_up_ref goes through counted_add_ref, so the two are not interchangeable.
int evp_mac_store_up_ref(void *mac) { return kvrl::evp::add_ref(static_cast<EVP_MAC *>(mac)); }

void evp_mac_store_free(void *mac) { kvrl::evp::release(static_cast<EVP_MAC *>(mac)); }

namespace {

// A fetched MAC as its caller receives it: a stored record is borrowed
// from the method store, a no-store one keeps the fetch's reference.
EVP_MAC *settle(void *m) noexcept { return kvrl::evp::for_caller(static_cast<EVP_MAC *>(m)); }

// Asks the context for a size, and falls back to the method's own parameters only if the provider
// has no get_ctx_params at all; a failed context query is not retried there. The result is 0 when
// there is no provider state, when the query fails, or when it succeeds without filling in the
// key, so callers cannot tell these apart from a real size of 0.
size_t get_size_t_ctx_param(EVP_MAC_CTX *ctx, const char *key) noexcept {
    size_t sz = 0;
    if (ctx->algctx == nullptr) {
        return 0;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t(key, &sz), KVRL_PARAM_make_end()};
    int ok = 0;
    if (ctx->meth->get_ctx_params != nullptr) {
        ok = call_app(ctx->meth->get_ctx_params, ctx->algctx, params);
    } else if (ctx->meth->get_params != nullptr) {
        ok = call_app(ctx->meth->get_params, params);
    }
    return ok ? sz : 0;
}

// Shared body of the plain and XOF finals. A null out makes it a size query, which leaves the
// provider's state alone, so the same context can still be finalised afterwards; EVP_Q_mac relies
// on this.
int evp_mac_final(EVP_MAC_CTX *ctx, bool xof, unsigned char *out, size_t *outl, size_t outsize) noexcept {
    if (ctx == nullptr || ctx->meth == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_NULL_ALGORITHM);
        return 0;
    }
    if (ctx->meth->final == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_FINAL_ERROR);
        return 0;
    }
    // The size is read before any switch to XOF mode, so the check below uses the size that the
    // context had on entry.
    const size_t macsize = get_size_t_ctx_param(ctx, "size");
    if (out == nullptr) {
        if (outl == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
            return 0;
        }
        *outl = macsize;
        return 1;
    }
    // With a size of 32, an outsize of 20 is refused here before the provider writes anything. If
    // the size is unknown and reads as 0, no outsize is too small and the provider's final has to
    // judge it.
    if (outsize < macsize) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
        return 0;
    }
    // The mode must be set before final runs, since final is what produces the output.
    if (xof) {
        int one = 1;
        KVRL_PARAM params[] = {KVRL_PARAM_make_int("xof", &one), KVRL_PARAM_make_end()};
        if (ctx->meth->set_ctx_params != nullptr && EVP_MAC_CTX_set_params(ctx, params) <= 0) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_SETTING_XOF_FAILED);
            return 0;
        }
    }
    size_t written = 0;
    // The whole outsize is handed over, not macsize, so the provider knows the real room in out.
    // The count comes back through a local because outl may be null.
    const int ret = call_app(ctx->meth->final, ctx->algctx, out, &written, outsize);
    if (outl != nullptr) {
        *outl = written;
    }
    return ret;
}

}  // namespace

EVP_MAC *evp_mac_fetch_from_prov(KVRL_PROVIDER *prov, const char *algorithm, const char *properties) {
    return settle(evp_generic_fetch_from_prov(prov, kKind.operation, algorithm, properties, kKind.new_method,
                                              kKind.up_ref, kKind.free_method));
}

// Unlike the public getters this has no null check, so the caller must pass a real method.
int evp_mac_get_number(const EVP_MAC *mac) { return mac->h.name_id; }

extern "C" {

EVP_MAC *EVP_MAC_fetch(KVRL_LIB_CTX *libctx, const char *algorithm, const char *properties) {
    return settle(evp_generic_fetch(libctx, kKind.operation, algorithm, properties, kKind.new_method, kKind.up_ref,
                                    kKind.free_method));
}

void EVP_MAC_do_all_provided(KVRL_LIB_CTX *libctx, EVP_MAC_do_all_fn fn, void *arg) {
    // The adapter carries the typed callback and its argument through the untyped walk. It lives
    // on this stack frame, so nothing may keep its address after the walk returns.
    kvrl::evp::DoAll<EVP_MAC, EVP_MAC_do_all_fn> d{fn, arg};
    evp_generic_do_all(libctx, kKind.operation, decltype(d)::call, &d, kKind.new_method, kKind.up_ref,
                       kKind.free_method);
}

int EVP_MAC_up_ref(EVP_MAC *mac) { return kvrl::evp::counted_add_ref(mac); }
void EVP_MAC_free(EVP_MAC *mac) { kvrl::evp::counted_release(mac); }

const KVRL_PROVIDER *EVP_MAC_get0_provider(const EVP_MAC *mac) { return mac != nullptr ? mac->h.prov : nullptr; }
const char *EVP_MAC_get0_name(const EVP_MAC *mac) { return mac != nullptr ? mac->h.type_name : nullptr; }
const char *EVP_MAC_get0_description(const EVP_MAC *mac) { return mac != nullptr ? mac->h.description : nullptr; }
int EVP_MAC_is_a(const EVP_MAC *mac, const char *name) { return kvrl::evp::is_a(mac, name); }
int EVP_MAC_names_do_all(const EVP_MAC *mac, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(mac, fn, data);
}

const KVRL_PARAM *EVP_MAC_gettable_params(const EVP_MAC *mac) { return kvrl::evp::gettable_params(mac); }

// Without a context the provider is asked with a null state, so the answer describes the method in
// general; the EVP_MAC_CTX variants pass their state and may get a more specific table.
const KVRL_PARAM *EVP_MAC_gettable_ctx_params(const EVP_MAC *mac) {
    return kvrl::evp::ctx_table(mac, &EVP_MAC::gettable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_MAC_settable_ctx_params(const EVP_MAC *mac) {
    return kvrl::evp::ctx_table(mac, &EVP_MAC::settable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_MAC_CTX_gettable_params(EVP_MAC_CTX *ctx) {
    return ctx != nullptr ? kvrl::evp::ctx_table(ctx->meth, &EVP_MAC::gettable_ctx_params, ctx->algctx) : nullptr;
}

const KVRL_PARAM *EVP_MAC_CTX_settable_params(EVP_MAC_CTX *ctx) {
    return ctx != nullptr ? kvrl::evp::ctx_table(ctx->meth, &EVP_MAC::settable_ctx_params, ctx->algctx) : nullptr;
}

int EVP_MAC_get_params(EVP_MAC *mac, KVRL_PARAM params[]) { return kvrl::evp::get_params(mac, params); }

int EVP_MAC_CTX_get_params(EVP_MAC_CTX *ctx, KVRL_PARAM params[]) {
    return ctx != nullptr ? kvrl::evp::get_ctx_params(ctx->meth, ctx->algctx, params) : 0;
}

int EVP_MAC_CTX_set_params(EVP_MAC_CTX *ctx, const KVRL_PARAM params[]) {
    return ctx != nullptr ? kvrl::evp::set_ctx_params(ctx->meth, ctx->algctx, params) : 0;
}

// Creates the provider's state and takes a reference on the method, so the caller may free its own
// reference while the context lives on.
EVP_MAC_CTX *EVP_MAC_CTX_new(EVP_MAC *mac) {
    if (mac == nullptr) {
        return nullptr;  // no method to make a state with
    }
    auto *ctx = static_cast<EVP_MAC_CTX *>(KVRL_ZALLOC(sizeof(EVP_MAC_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->meth = mac;
    ctx->algctx = call_app(mac->newctx, kvrl::evp::provctx_of(mac));
    // The method's reference is not taken yet at this point, so the shell is freed by hand.
    // EVP_MAC_CTX_free would give back a reference that this context never held.
    if (ctx->algctx == nullptr) {
        call_app(mac->freectx, ctx->algctx);
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        KVRL_FREE(ctx);
        return nullptr;
    }
    EVP_MAC_up_ref(mac);
    return ctx;
}

void EVP_MAC_CTX_free(EVP_MAC_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The provider state goes first, because freectx is read from the method and releasing the
    // method may destroy it.
    call_app(ctx->meth->freectx, ctx->algctx);
    ctx->algctx = nullptr;
    EVP_MAC_free(ctx->meth);
    KVRL_FREE(ctx);
}

// Copies the running state, so that two messages with a common beginning can be finished
// separately. It gives null if the provider has no dupctx.
EVP_MAC_CTX *EVP_MAC_CTX_dup(const EVP_MAC_CTX *src) {
    if (src == nullptr || src->algctx == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<EVP_MAC_CTX *>(KVRL_MALLOC(sizeof(EVP_MAC_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    *dst = *src;
    // The struct copy duplicated the method pointer without a reference, so one is taken before
    // anything can fail; the free below then gives back exactly that one.
    EVP_MAC_up_ref(dst->meth);
    // This must replace the copied algctx even when duplication is impossible. Otherwise freeing
    // dst would free the state that still belongs to src.
    dst->algctx = src->meth->dupctx != nullptr ? call_app(src->meth->dupctx, src->algctx) : nullptr;
    if (dst->algctx == nullptr) {
        EVP_MAC_CTX_free(dst);
        return nullptr;
    }
    return dst;
}

EVP_MAC *EVP_MAC_CTX_get0_mac(EVP_MAC_CTX *ctx) { return ctx != nullptr ? ctx->meth : nullptr; }

size_t EVP_MAC_CTX_get_mac_size(EVP_MAC_CTX *ctx) { return ctx != nullptr ? get_size_t_ctx_param(ctx, "size") : 0; }

size_t EVP_MAC_CTX_get_block_size(EVP_MAC_CTX *ctx) {
    return ctx != nullptr ? get_size_t_ctx_param(ctx, "block-size") : 0;
}

// The key and its length reach the provider unchanged, null included, and the provider's own
// result is returned.
int EVP_MAC_init(EVP_MAC_CTX *ctx, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    if (ctx == nullptr || ctx->meth->init == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_UNSUPPORTED);
        return 0;
    }
    return call_app(ctx->meth->init, ctx->algctx, key, keylen, params);
}

int EVP_MAC_init_SKEY(EVP_MAC_CTX *ctx, EVP_SKEY *skey, const KVRL_PARAM params[]) {
    // The key data is the key provider's own: only its MACs read it (a
    // missing key has no provider).
    if (ctx == nullptr || ctx->meth->init_skey == nullptr || skey == nullptr ||
        evp_skey_provider(skey) != ctx->meth->h.prov) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_UNSUPPORTED);
        return 0;
    }
    return call_app(ctx->meth->init_skey, ctx->algctx, skey->keydata, params);
}

int EVP_MAC_update(EVP_MAC_CTX *ctx, const unsigned char *data, size_t datalen) {
    return call_app(ctx->meth->update, ctx->algctx, data, datalen);
}

int EVP_MAC_final(EVP_MAC_CTX *ctx, unsigned char *out, size_t *outl, size_t outsize) {
    return evp_mac_final(ctx, false, out, outl, outsize);
}

// The caller chooses the output length through outsize. No written length is reported back,
// because outl is passed as null.
int EVP_MAC_finalXOF(EVP_MAC_CTX *ctx, unsigned char *out, size_t outsize) {
    return evp_mac_final(ctx, true, out, nullptr, outsize);
}

// Runs fetch, set-up, init, update and final in one call. With a null out the result is allocated
// and belongs to the caller, otherwise out itself is returned. The outlen value is zeroed first
// and filled only at the very end, so it reads 0 after every failure.
unsigned char *EVP_Q_mac(KVRL_LIB_CTX *libctx, const char *name, const char *propq, const char *subalg,
                         const KVRL_PARAM *params, const void *key, size_t keylen, const unsigned char *data,
                         size_t datalen, unsigned char *out, size_t outsize, size_t *outlen) {
    size_t len = 0;
    if (outlen != nullptr) {
        *outlen = 0;
    }
    kvrl::Owned<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(libctx, name, propq));
    if (mac == nullptr) {
        return nullptr;
    }
    // Three slots cover the fullest case: the sub-algorithm, the properties and the end marker.
    KVRL_PARAM subalg_params[3];
    KVRL_PARAM *p = subalg_params;
    if (subalg != nullptr) {
        const KVRL_PARAM *settable = EVP_MAC_settable_ctx_params(mac.get());
        const char *param_name = "digest";
        // The caller does not say what kind of algorithm subalg is, so the MAC's settable
        // parameters decide: digest is tried first, then cipher. An HMAC takes SHA256 as its
        // digest, while a CMAC takes a cipher name. A MAC with neither parameter cannot use
        // subalg, and the call fails.
        if (KVRL_PARAM_find_const(settable, param_name) == nullptr) {
            param_name = "cipher";
            if (KVRL_PARAM_find_const(settable, param_name) == nullptr) {
                KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT);
                return nullptr;
            }
        }
        *p++ = KVRL_PARAM_make_utf8_string(param_name, const_cast<char *>(subalg), 0);
    }
    if (propq != nullptr) {
        *p++ = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
    }
    *p = KVRL_PARAM_make_end();
    // Gives init a pointer for an empty key. The length stays 0, so no byte of data becomes key
    // material.
    if (key == nullptr && keylen == 0) {
        key = data;
    }
    kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    // The sub-algorithm has to be set before init, which may need it to use the key. The caller's
    // params come after it and are given once more to init. With a null out the final here only
    // stores the size in len.
    if (ctx == nullptr || !EVP_MAC_CTX_set_params(ctx.get(), subalg_params) ||
        !EVP_MAC_CTX_set_params(ctx.get(), params) ||
        !EVP_MAC_init(ctx.get(), static_cast<const unsigned char *>(key), keylen, params) ||
        !EVP_MAC_update(ctx.get(), data, datalen) || !evp_mac_final(ctx.get(), false, out, &len, outsize)) {
        return nullptr;
    }
    unsigned char *res = out;
    if (out == nullptr) {
        // The first final only told the size.
        res = static_cast<unsigned char *>(KVRL_MALLOC(len));
        if (res == nullptr) {
            return nullptr;
        }
        // This is the real final for an allocated result; len is both the buffer's size and the
        // length reported to the caller.
        if (!evp_mac_final(ctx.get(), false, res, nullptr, len)) {
            KVRL_FREE(res);
            return nullptr;
        }
    }
    if (outlen != nullptr) {
        *outlen = len;
    }
    return res;
}

}  // extern "C"
