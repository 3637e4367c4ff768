// Store contexts, info objects and search criteria.
//
// A context fetches the loader of the URI's scheme, lets it open the
// location and returns its objects one at a time as infos: a PKCS#12
// input's several infos wait in the context's cache, an expected type
// drops the other objects (names always pass), and a post-process callback
// may replace or drop each.  The passphrase source is asked at most once
// per object (the cache is cleared after every load).
#include "internal/store.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>

#include "internal/bio_core.h"
#include "internal/bridge.h"
#include "internal/core_dispatch.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::call_app;
using kvrl::store::InfoType;

// The limit bounds only the copy from which KVRL_STORE_open_ex and KVRL_STORE_delete read the
// scheme. The loaders are still given the caller's whole URI.
constexpr size_t kSchemeMax = 256;  // 255 characters and the terminator

bool eq_nocase(const char *a, const char *b) { return KOVREL_str_compare_nocase(a, b) == 0; }

// The schemes to try for a URI, "file" first unless the URI names another
// one with an authority ("scheme://...").
struct Schemes {
    // The constructor cuts this copy of the URI at its first colon, and list may point into it. A
    // copied Schemes would therefore point into the object it was copied from and must not outlive
    // it.
    char buf[kSchemeMax];
    const char *list[2];
    size_t count = 0;

    explicit Schemes(const char *uri) {
        KOVREL_str_copy_bounded(buf, uri, sizeof buf);
        list[count++] = "file";
        char *colon = std::strchr(buf, ':');
        if (colon == nullptr) {
            return;
        }
        // The second slash is looked at only if the first one is there, so a URI that ends right
        // after its colon is not read past its terminator.
        const bool authority = colon[1] == '/' && colon[2] == '/';
        *colon = '\0';
        if (eq_nocase(buf, "file")) {
            return;
        }
        if (authority) {
            // Resetting the count lets the next store overwrite "file" in slot 0. With an
            // authority present the URI is not tried as a plain path.
            count = 0;
        }
        list[count++] = buf;
    }
};

// Hands the caller's parameters and property query to a loader context that is already open. On 0
// the context stays open, so the caller has to close it.
int store_loader_set_params(const KVRL_STORE_LOADER *loader, void *loader_ctx, const KVRL_PARAM params[],
                            const char *propq) {
    if (params != nullptr) {
        // Explicit parameters that the loader has no function for are a failure, not something to
        // drop silently. A property query alone is treated more mildly below: without a setter it
        // is skipped and the result is still 1.
        if (loader->set_ctx_params == nullptr || !call_app(loader->set_ctx_params, loader_ctx, params)) {
            return 0;
        }
    }
    // A properties entry in the caller's own params wins over propq, so propq is sent only when
    // params lacks that key.
    if (propq != nullptr && loader->set_ctx_params != nullptr &&
        (params == nullptr || KVRL_PARAM_find_const(params, KVRL_STORE_PARAM_PROPERTIES) == nullptr)) {
        // The array lives on the stack and points at the caller's propq, so it is valid only for
        // the duration of the call.
        KVRL_PARAM p[2] = {KVRL_PARAM_make_utf8_string(KVRL_STORE_PARAM_PROPERTIES, const_cast<char *>(propq), 0),
                           KVRL_PARAM_make_end()};
        return call_app(loader->set_ctx_params, loader_ctx, static_cast<const KVRL_PARAM *>(p));
    }
    return 1;
}

// Infos still in the stack were never returned to a caller and belong to the context, so they are
// freed before the stack that holds them.
void free_info_stack(KOVREL_SK *st) {
    for (int i = 0; i < KOVREL_sk_count(st); ++i) {
        KVRL_STORE_INFO_free(static_cast<KVRL_STORE_INFO *>(KOVREL_sk_get(st, i)));
    }
    KOVREL_sk_release(st);
}

// Makes a zeroed context with its passphrase source but without a loader, which the callers fill
// in once the opening has worked. KVRL_STORE_open_ex asks for passphrase caching and
// KVRL_STORE_attach does not.
KVRL_STORE_CTX *new_ctx(const UI_METHOD *ui_method, void *ui_data, bool caching) {
    auto *ctx = static_cast<KVRL_STORE_CTX *>(KVRL_ZALLOC(sizeof(KVRL_STORE_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    if (ui_method != nullptr && (!kvrl_pw_set_ui_method(&ctx->pwdata, ui_method, ui_data) ||
                                 (caching && !kvrl_pw_enable_passphrase_caching(&ctx->pwdata)))) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_CRYPTO_LIB);
        // The UI method may already be set when enabling the cache fails, so the passphrase data
        // is cleared before the record that contains it goes away.
        kvrl_pw_clear_passphrase_data(&ctx->pwdata);
        KVRL_FREE(ctx);
        return nullptr;
    }
    return ctx;
}

// Releases what the context owns but does not close loader_ctx. Callers run the loader's closefn
// first, since the loader reference that keeps this function reachable is given back here.
void free_ctx(KVRL_STORE_CTX *ctx) {
    free_info_stack(ctx->cached_info);
    KVRL_STORE_LOADER_free(ctx->fetched_loader);
    KVRL_FREE(ctx->properties);
    kvrl_pw_clear_passphrase_data(&ctx->pwdata);
    KVRL_FREE(ctx);
}

// The typed constructors share this null check. When it or the allocation fails, the object still
// belongs to the caller, because only a finished info takes it over.
KVRL_STORE_INFO *new_info_checked(InfoType type, void *obj) {
    if (obj == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return kvrl_store_info_new(type, obj);
}

// The object of an info of the type, else null (no error).
void *object_of(const KVRL_STORE_INFO *info, InfoType type) {
    // A null info, another type and a null object all look alike to the caller. The get0 functions
    // pass that null on, while the get1 functions turn it into an error with their own reason.
    return info != nullptr && info->type == type ? info->object : nullptr;
}

// Serves the get1 functions for the three types that hold an EVP_PKEY. The reference is added for
// the caller, who must release it; the info keeps its own, so either may be freed first.
EVP_PKEY *pkey_ref(const KVRL_STORE_INFO *info, InfoType type, int reason) {
    auto *pkey = static_cast<EVP_PKEY *>(object_of(info, type));
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, reason);
        return nullptr;
    }
    return EVP_PKEY_add_ref(pkey) ? pkey : nullptr;
}

// The record is zeroed, so the fields that a kind of search does not use read as null or 0 through
// the get0 functions.
KVRL_STORE_SEARCH *new_search(int type) {
    auto *s = static_cast<KVRL_STORE_SEARCH *>(KVRL_ZALLOC(sizeof(KVRL_STORE_SEARCH)));
    if (s != nullptr) {
        s->search_type = type;
    }
    return s;
}

}  // namespace

// The info takes obj over without copying it or adding a reference: KVRL_STORE_INFO_free later
// releases it according to type. A type that does not match the object would therefore release it
// with the wrong function.
KVRL_STORE_INFO *kvrl_store_info_new(InfoType type, void *obj) {
    auto *info = static_cast<KVRL_STORE_INFO *>(KVRL_ZALLOC(sizeof(KVRL_STORE_INFO)));
    if (info == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_STORE_LIB);
        return nullptr;
    }
    info->type = type;
    info->object = obj;
    return info;
}

extern "C" {

// ---- Opening and closing ----------------------------------------------------

KVRL_STORE_CTX *KVRL_STORE_open_ex(const char *uri, KVRL_LIB_CTX *libctx, const char *propq, const UI_METHOD *ui_method,
                                   void *ui_data, const KVRL_PARAM params[],
                                   KVRL_STORE_post_process_info_fn post_process, void *post_process_data) {
    if (uri == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Stays alive for the whole function, since the scheme strings passed to the fetch below may
    // point into it.
    const Schemes schemes(uri);
    // Several schemes may fail before one opens. The failure paths keep the errors raised since
    // this mark, and success unwinds them, so that a failed first try does not show after a good
    // open.
    kvrl::err::Mark mark;
    // The context is made before any loader is tried because open_ex is handed the address of its
    // pwdata and may ask for a passphrase while opening.
    KVRL_STORE_CTX *ctx = new_ctx(ui_method, ui_data, true);
    if (ctx == nullptr) {
        mark.keep();
        return nullptr;
    }
    KVRL_STORE_LOADER *loader = nullptr;
    void *loader_ctx = nullptr;
    // After each round loader and loader_ctx are either both set or both null. The first scheme
    // that opens ends the loop; for "foo:bar" the "foo" loader is tried only after the "file"
    // loader has failed.
    for (size_t i = 0; i < schemes.count && loader_ctx == nullptr; ++i) {
        loader = KVRL_STORE_LOADER_fetch(libctx, schemes.list[i], propq);
        if (loader != nullptr) {
            void *provctx = kvrl_store_loader_provctx(loader);
            const KVRL_PASSPHRASE_CALLBACK pw_cb = kvrl_store_handed_pw_cb(loader);
            // open_ex is preferred, as it takes the parameters and the passphrase callback in one
            // call. The plain open takes only the URI, so its parameters follow through
            // store_loader_set_params. If open_ex was called and failed, open is not tried for
            // that scheme.
            if (loader->open_ex != nullptr && pw_cb != nullptr) {
                loader_ctx = call_app(loader->open_ex, provctx, uri, params, pw_cb, static_cast<void *>(&ctx->pwdata));
            } else if (loader->open != nullptr) {
                loader_ctx = call_app(loader->open, provctx, uri);
                if (loader_ctx != nullptr && !store_loader_set_params(loader, loader_ctx, params, propq)) {
                    (void)call_app(loader->closefn, loader_ctx);
                    // Clearing the pointer after the close makes a refused parameter count as a
                    // failed open, so the loader is released below and the next scheme gets its
                    // turn.
                    loader_ctx = nullptr;
                }
            }
            if (loader_ctx == nullptr) {
                KVRL_STORE_LOADER_free(loader);
                loader = nullptr;
            }
        }
        // A passphrase entered for one attempt must not be reused silently for the next scheme or
        // for the first object loaded.
        kvrl_pw_clear_passphrase_cache(&ctx->pwdata);
    }
    // The second half also stores the copy of propq that free_ctx releases. A failed copy arrives
    // here with an open loader, which is why closing depends on loader_ctx.
    if (loader_ctx == nullptr || (propq != nullptr && (ctx->properties = KVRL_STRDUP(propq)) == nullptr)) {
        mark.keep();
        if (loader_ctx != nullptr) {
            (void)call_app(loader->closefn, loader_ctx);
        }
        // ctx->fetched_loader is not set yet, so free_ctx does not release this loader a second
        // time.
        KVRL_STORE_LOADER_free(loader);
        free_ctx(ctx);
        return nullptr;
    }
    // loader and fetched_loader name the same loader, whose single reference moves into the
    // context here. fetched_loader is the one that free_ctx releases and that the other functions
    // test.
    ctx->loader = loader;
    ctx->fetched_loader = loader;
    ctx->loader_ctx = loader_ctx;
    ctx->post_process = post_process;
    ctx->post_process_data = post_process_data;
    mark.unwind();
    return ctx;
}

KVRL_STORE_CTX *KVRL_STORE_open(const char *uri, const UI_METHOD *ui_method, void *ui_data,
                                KVRL_STORE_post_process_info_fn post_process, void *post_process_data) {
    return KVRL_STORE_open_ex(uri, nullptr, nullptr, ui_method, ui_data, nullptr, post_process, post_process_data);
}

// Reads objects from an existing BIO instead of a URI. Nothing is parsed and no second scheme is
// tried: the one given, or "file", must have a loader with an attach function. The caller's BIO is
// not freed here.
KVRL_STORE_CTX *KVRL_STORE_attach(BIO *bp, const char *scheme, KVRL_LIB_CTX *libctx, const char *propq,
                                  const UI_METHOD *ui_method, void *ui_data, const KVRL_PARAM params[],
                                  KVRL_STORE_post_process_info_fn post_process, void *post_process_data) {
    if (bp == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (scheme == nullptr) {
        scheme = "file";
    }
    kvrl::err::Mark mark;
    KVRL_STORE_LOADER *loader = KVRL_STORE_LOADER_fetch(libctx, scheme, propq);
    void *loader_ctx = nullptr;
    if (loader != nullptr && loader->attach != nullptr) {
        KVRL_CORE_BIO *cbio = kvrl_core_bio_new_from_bio(bp);
        if (cbio != nullptr) {
            loader_ctx = call_app(loader->attach, kvrl_store_loader_provctx(loader), cbio);
            if (loader_ctx != nullptr && !store_loader_set_params(loader, loader_ctx, params, propq)) {
                (void)call_app(loader->closefn, loader_ctx);
                loader_ctx = nullptr;
            }
            (void)kvrl_core_bio_free(cbio);  // the loader keeps its own reference
        }
    }
    KVRL_STORE_CTX *ctx = nullptr;
    // The context is made only once the loader is attached, so a failure at this point may leave
    // an open loader_ctx, which has to be closed while the loader is still held.
    if (loader_ctx == nullptr || (ctx = new_ctx(ui_method, ui_data, false)) == nullptr) {
        if (loader_ctx != nullptr) {
            (void)call_app(loader->closefn, loader_ctx);
        }
        KVRL_STORE_LOADER_free(loader);
        mark.keep();
        return nullptr;
    }
    ctx->loader = loader;
    ctx->fetched_loader = loader;
    ctx->loader_ctx = loader_ctx;
    ctx->post_process = post_process;
    ctx->post_process_data = post_process_data;
    mark.unwind();
    return ctx;
}

// The context is freed whatever closefn reports, so it must not be used again even after a 0.
// Closing null counts as success.
int KVRL_STORE_close(KVRL_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    int ok = 0;
    if (ctx->fetched_loader != nullptr) {
        // This must run before free_ctx, which gives back the loader that provides closefn.
        ok = call_app(ctx->loader->closefn, ctx->loader_ctx);
    }
    free_ctx(ctx);
    return ok;
}

// Deletes the object a URI names without opening a context. The result is that of the loader's
// delete function, or 0 when there is no loader, no such function or no callback to hand it.
int KVRL_STORE_delete(const char *uri, KVRL_LIB_CTX *libctx, const char *propq, const UI_METHOD *ui_method,
                      void *ui_data, const KVRL_PARAM params[]) {
    if (uri == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    char scheme[kSchemeMax];
    KOVREL_str_copy_bounded(scheme, uri, sizeof scheme);
    char *colon = std::strchr(scheme, ':');
    // Unlike opening, deleting does not fall back to "file": a URI without a scheme returns 0 and
    // raises no error here.
    if (colon == nullptr) {
        return 0;
    }
    *colon = '\0';
    // No context exists to hold the passphrase data, so it lives on the stack for this one call
    // and is cleared on every path that has set it up.
    kvrl_passphrase_data pwdata{};
    if (ui_method != nullptr &&
        (!kvrl_pw_set_ui_method(&pwdata, ui_method, ui_data) || !kvrl_pw_enable_passphrase_caching(&pwdata))) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_CRYPTO_LIB);
        kvrl_pw_clear_passphrase_data(&pwdata);
        return 0;
    }
    int ok = 0;
    KVRL_STORE_LOADER *loader = KVRL_STORE_LOADER_fetch(libctx, scheme, propq);
    if (loader != nullptr && loader->delete_fn != nullptr) {
        const KVRL_PASSPHRASE_CALLBACK pw_cb = kvrl_store_handed_pw_cb(loader);
        if (pw_cb != nullptr) {
            ok = call_app(loader->delete_fn, kvrl_store_loader_provctx(loader), uri, params, pw_cb,
                          static_cast<void *>(&pwdata));
        }
    }
    kvrl_pw_clear_passphrase_data(&pwdata);
    KVRL_STORE_LOADER_free(loader);
    return ok;
}

// ---- Reading ---------------------------------------------------------------

int KVRL_STORE_expect(KVRL_STORE_CTX *ctx, int expected_type) {
    // The type is converted before anything changes, so an unknown number leaves the context as it
    // was.
    InfoType type{};
    if (ctx == nullptr || !kvrl::store::info_type_from_int(expected_type, &type)) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // KVRL_STORE_load sets this flag at its first call and nothing here resets it, so the type
    // must be chosen before reading starts.
    if (ctx->loading) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_LOADING_STARTED);
        return 0;
    }
    // Telling the loader is only a hint that may spare it work. KVRL_STORE_load filters by this
    // field itself, so a loader without a setter still gives the right result and 1 is returned.
    ctx->expected_type = type;
    if (ctx->fetched_loader != nullptr && ctx->loader->set_ctx_params != nullptr) {
        KVRL_PARAM p[2] = {KVRL_PARAM_make_int(KVRL_STORE_PARAM_EXPECT, &expected_type), KVRL_PARAM_make_end()};
        return call_app(ctx->loader->set_ctx_params, ctx->loader_ctx, static_cast<const KVRL_PARAM *>(p));
    }
    return 1;
}

// Translates a search into parameters and passes them to the loader, which does the matching. Like
// KVRL_STORE_expect it must come before the first load. The context keeps no pointer to the
// search.
int KVRL_STORE_find(KVRL_STORE_CTX *ctx, const KVRL_STORE_SEARCH *search) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ctx->loading) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_LOADING_STARTED);
        return 0;
    }
    if (search == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ctx->fetched_loader == nullptr) {
        return 1;
    }
    // Unlike an expected type, a search is not applied by KVRL_STORE_load, so a loader that takes
    // no parameters has to be reported as unsupported.
    if (ctx->loader->set_ctx_params == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_UNSUPPORTED_OPERATION);
        return 0;
    }
    KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
    if (bld == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_CRYPTO_LIB);
        return 0;
    }
    unsigned char *der = nullptr;
    int der_len = 0;
    BIGNUM *serial = nullptr;
    bool built = false;
    // Each case stops at its first failing step and leaves built false. An unknown search type
    // does the same, so the loader is never called with half a criterion.
    switch (search->search_type) {
    case KVRL_STORE_SEARCH_BY_NAME:
        built = kvrl::store::name_to_der(search->name, &der, &der_len) &&
                KVRL_PARAM_BLD_push_octet_string(bld, KVRL_STORE_PARAM_SUBJECT, der, static_cast<size_t>(der_len));
        break;
    // Issuer and serial together identify a certificate. The name travels as DER under the issuer
    // key here, while a search by name sends it under the subject key.
    case KVRL_STORE_SEARCH_BY_ISSUER_SERIAL:
        built = kvrl::store::name_to_der(search->name, &der, &der_len) &&
                (serial = ASN1_INTEGER_to_BN(search->serial, nullptr)) != nullptr &&
                KVRL_PARAM_BLD_push_octet_string(bld, KVRL_STORE_PARAM_ISSUER, der, static_cast<size_t>(der_len)) &&
                KVRL_PARAM_BLD_push_BN(bld, KVRL_STORE_PARAM_SERIAL, serial);
        break;
    case KVRL_STORE_SEARCH_BY_KEY_FINGERPRINT:
        built =
            KVRL_PARAM_BLD_push_utf8_string(bld, KVRL_STORE_PARAM_DIGEST, EVP_MD_get0_name(search->digest), 0) &&
            KVRL_PARAM_BLD_push_octet_string(bld, KVRL_STORE_PARAM_FINGERPRINT, search->string, search->stringlength);
        break;
    case KVRL_STORE_SEARCH_BY_ALIAS:
        built = KVRL_PARAM_BLD_push_utf8_string(bld, KVRL_STORE_PARAM_ALIAS,
                                                reinterpret_cast<const char *>(search->string), search->stringlength);
        break;
    default:
        break;
    }
    int ok = 0;
    KVRL_PARAM *params = built ? KVRL_PARAM_BLD_to_param(bld) : nullptr;
    if (params != nullptr) {
        ok = call_app(ctx->loader->set_ctx_params, ctx->loader_ctx, static_cast<const KVRL_PARAM *>(params));
    }
    // One exit serves success and failure. The DER and the serial number are released last, after
    // the loader call and the builder that was given them.
    KVRL_PARAM_release(params);
    KVRL_PARAM_BLD_release(bld);
    BN_free(serial);
    KVRL_FREE(der);
    return ok;
}

// Decides from the parameters the loader says it can take, without setting any, so it can be asked
// at any time. A loader that publishes no list supports nothing.
int KVRL_STORE_supports_search(KVRL_STORE_CTX *ctx, int search_type) {
    if (ctx == nullptr || ctx->fetched_loader == nullptr || ctx->loader->settable_ctx_params == nullptr) {
        return 0;
    }
    const KVRL_PARAM *p = call_app(ctx->loader->settable_ctx_params, kvrl_store_loader_provctx(ctx->loader));
    auto has = [p](const char *key) { return p != nullptr && KVRL_PARAM_find_const(p, key) != nullptr; };
    switch (search_type) {
    case KVRL_STORE_SEARCH_BY_NAME:
        return has(KVRL_STORE_PARAM_SUBJECT) ? 1 : 0;
    case KVRL_STORE_SEARCH_BY_ISSUER_SERIAL:
        // Both keys are required, because KVRL_STORE_find sends both for this kind of search.
        return has(KVRL_STORE_PARAM_ISSUER) && has(KVRL_STORE_PARAM_SERIAL) ? 1 : 0;
    case KVRL_STORE_SEARCH_BY_KEY_FINGERPRINT:
        return has(KVRL_STORE_PARAM_FINGERPRINT) ? 1 : 0;
    case KVRL_STORE_SEARCH_BY_ALIAS:
        return has(KVRL_STORE_PARAM_ALIAS) ? 1 : 0;
    default:
        return 0;
    }
}

// Returns the next info, which the caller must free, or null. Null means the end or a failure, and
// KVRL_STORE_eof and KVRL_STORE_error tell them apart. Dropped objects make the loop go round
// again instead of ending the read.
KVRL_STORE_INFO *KVRL_STORE_load(KVRL_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    ctx->loading = 1;
    for (;;) {
        // Tested on every round, since a dropped object may have been the last one. The call also
        // removes an emptied cache, so a cached_info that is not null below holds at least one
        // info.
        if (KVRL_STORE_eof(ctx)) {
            return nullptr;
        }
        KVRL_STORE_INFO *info = nullptr;
        if (ctx->cached_info != nullptr) {
            // Taking from the front keeps the order of the input, and the removed info no longer
            // belongs to the context.
            info = static_cast<KVRL_STORE_INFO *>(KOVREL_sk_remove_at(ctx->cached_info, 0));
        } else {
            // Reset only when the loader is really asked again; infos from the cache come from a
            // load that has already succeeded.
            ctx->error_flag = 0;
            // The newest error code is remembered so that a failed load can be told from one that
            // merely ran out of data.
            const uint32_t before = ERR_peek_newest_code();
            // The object callback receives this record. Through it the callback delivers an info
            // and can reach the context, where further infos may be cached.
            kvrl_store_load_result result{nullptr, ctx};
            const KVRL_CALLBACK object_cb = kvrl_store_handed_object_cb(ctx->loader);
            const KVRL_PASSPHRASE_CALLBACK pw_cb = kvrl_store_handed_pw_cb(ctx->loader);
            const int ok = object_cb != nullptr && pw_cb != nullptr &&
                           call_app(ctx->loader->load, ctx->loader_ctx, object_cb, static_cast<void *>(&result), pw_cb,
                                    static_cast<void *>(&ctx->pwdata));
            if (!ok) {
                // The callback may have delivered an info before the loader reported failure;
                // nobody else would free it.
                KVRL_STORE_INFO_free(result.info);
                kvrl_pw_clear_passphrase_cache(&ctx->pwdata);
                // A loader that found only the end of its data (nothing
                // queued, and it says so now) has not failed.
                ctx->error_flag = ERR_peek_newest_code() == before && KVRL_STORE_eof(ctx) ? 0 : 1;
                return nullptr;
            }
            info = result.info;
        }
        if (ctx->post_process != nullptr && info != nullptr) {
            // The callback's result replaces the pointer and the info passed in is not freed here,
            // so a callback that returns null or another info has to dispose of the first one. It
            // runs before the type filter, which therefore judges the replacement.
            info = call_app(ctx->post_process, info, ctx->post_process_data);
            if (info == nullptr) {
                continue;
            }
        }
        kvrl_pw_clear_passphrase_cache(&ctx->pwdata);
        // The loader reported success but no info came of it. error_flag is still 0, so this is
        // not counted as an error.
        if (info == nullptr) {
            return nullptr;
        }
        // Example: with certificates expected, a private key is freed and the next object is read,
        // but a name is returned, since it may lead to further objects.
        if (ctx->expected_type != InfoType::kNone && info->type != InfoType::kName &&
            info->type != ctx->expected_type) {
            KVRL_STORE_INFO_free(info);
            continue;
        }
        return info;
    }
}

// Besides answering, this tidies up: an emptied cache is released here. While infos are waiting
// the answer is 0 even if the loader has finished. Example: if two infos remain from a PKCS#12
// input, two more loads come from the cache before the loader's eof counts.
int KVRL_STORE_eof(KVRL_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    if (ctx->cached_info != nullptr) {
        if (KOVREL_sk_count(ctx->cached_info) > 0) {
            return 0;
        }
        KOVREL_sk_release(ctx->cached_info);
        ctx->cached_info = nullptr;
    }
    if (ctx->fetched_loader == nullptr) {
        return 1;
    }
    return call_app(ctx->loader->eof, ctx->loader_ctx) != 0 ? 1 : 0;
}

// Reports the outcome of the latest request to the loader. A missing context or loader counts as
// an error.
int KVRL_STORE_error(KVRL_STORE_CTX *ctx) {
    if (ctx == nullptr || ctx->fetched_loader == nullptr) {
        return 1;
    }
    return ctx->error_flag;
}

// ---- Infos -----------------------------------------------------------------

KVRL_STORE_INFO *KVRL_STORE_INFO_new(int type, void *data) {
    // Accepts a type chosen at run time. kNone is a valid expectation in KVRL_STORE_expect, where
    // it turns the filter off, but no info can have it, so it is refused separately.
    InfoType t{};
    if (!kvrl::store::info_type_from_int(type, &t) || t == InfoType::kNone) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    return kvrl_store_info_new(t, data);
}

KVRL_STORE_INFO *KVRL_STORE_INFO_new_NAME(char *name) { return new_info_checked(InfoType::kName, name); }

int KVRL_STORE_INFO_set0_NAME_description(KVRL_STORE_INFO *info, char *desc) {
    if (info == nullptr || info->type != InfoType::kName) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The info takes desc over without copying it, so it must be memory that KVRL_FREE can
    // release. An earlier description is freed first. On failure desc stays with the caller.
    KVRL_FREE(info->description);
    info->description = desc;
    return 1;
}

KVRL_STORE_INFO *KVRL_STORE_INFO_new_PARAMS(EVP_PKEY *params) { return new_info_checked(InfoType::kParams, params); }
KVRL_STORE_INFO *KVRL_STORE_INFO_new_PUBKEY(EVP_PKEY *pkey) { return new_info_checked(InfoType::kPubkey, pkey); }
KVRL_STORE_INFO *KVRL_STORE_INFO_new_PKEY(EVP_PKEY *pkey) { return new_info_checked(InfoType::kPkey, pkey); }
KVRL_STORE_INFO *KVRL_STORE_INFO_new_SKEY(EVP_SKEY *skey) { return new_info_checked(InfoType::kSkey, skey); }

int KVRL_STORE_INFO_get_type(const KVRL_STORE_INFO *info) { return info != nullptr ? static_cast<int>(info->type) : 0; }

// Works for every type, including certificates and CRLs. The object is lent: it lives only as long
// as the info.
void *KVRL_STORE_INFO_get0_data(int type, const KVRL_STORE_INFO *info) {
    return info != nullptr && static_cast<int>(info->type) == type ? info->object : nullptr;
}

const char *KVRL_STORE_INFO_get0_NAME(const KVRL_STORE_INFO *info) {
    return static_cast<const char *>(object_of(info, InfoType::kName));
}

const char *KVRL_STORE_INFO_get0_NAME_description(const KVRL_STORE_INFO *info) {
    return info != nullptr && info->type == InfoType::kName ? info->description : nullptr;
}

EVP_PKEY *KVRL_STORE_INFO_get0_PARAMS(const KVRL_STORE_INFO *info) {
    return static_cast<EVP_PKEY *>(object_of(info, InfoType::kParams));
}
EVP_PKEY *KVRL_STORE_INFO_get0_PUBKEY(const KVRL_STORE_INFO *info) {
    return static_cast<EVP_PKEY *>(object_of(info, InfoType::kPubkey));
}
EVP_PKEY *KVRL_STORE_INFO_get0_PKEY(const KVRL_STORE_INFO *info) {
    return static_cast<EVP_PKEY *>(object_of(info, InfoType::kPkey));
}
EVP_SKEY *KVRL_STORE_INFO_get0_SKEY(const KVRL_STORE_INFO *info) {
    return static_cast<EVP_SKEY *>(object_of(info, InfoType::kSkey));
}

char *KVRL_STORE_INFO_get1_NAME(const KVRL_STORE_INFO *info) {
    const auto *name = static_cast<const char *>(object_of(info, InfoType::kName));
    if (name == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_NOT_A_NAME);
        return nullptr;
    }
    // The caller owns the copy and frees it. It stays valid after the info is gone, unlike the
    // pointer from KVRL_STORE_INFO_get0_NAME.
    return KVRL_STRDUP(name);
}

char *KVRL_STORE_INFO_get1_NAME_description(const KVRL_STORE_INFO *info) {
    if (info == nullptr || info->type != InfoType::kName) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_NOT_A_NAME);
        return nullptr;
    }
    // A name without a description is not an error: get0 returns null for it, while this still
    // returns a string to free. Null here means the wrong type or a failed allocation.
    return KVRL_STRDUP(info->description != nullptr ? info->description : "");
}

EVP_PKEY *KVRL_STORE_INFO_get1_PARAMS(const KVRL_STORE_INFO *info) {
    return pkey_ref(info, InfoType::kParams, STORE_R_NOT_PARAMETERS);
}
EVP_PKEY *KVRL_STORE_INFO_get1_PUBKEY(const KVRL_STORE_INFO *info) {
    return pkey_ref(info, InfoType::kPubkey, STORE_R_NOT_A_PUBLIC_KEY);
}
EVP_PKEY *KVRL_STORE_INFO_get1_PKEY(const KVRL_STORE_INFO *info) {
    return pkey_ref(info, InfoType::kPkey, STORE_R_NOT_A_PRIVATE_KEY);
}

EVP_SKEY *KVRL_STORE_INFO_get1_SKEY(const KVRL_STORE_INFO *info) {
    auto *skey = static_cast<EVP_SKEY *>(object_of(info, InfoType::kSkey));
    if (skey == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_NOT_A_SYMMETRIC_KEY);
        return nullptr;
    }
    return EVP_SKEY_add_ref(skey) ? skey : nullptr;
}

// Undoes what the constructors took over, so the type decides how the object is released. A new
// info type that owns its object needs a case here, or the default branch would leak it.
void KVRL_STORE_INFO_free(KVRL_STORE_INFO *info) {
    if (info == nullptr) {
        return;
    }
    switch (info->type) {
    case InfoType::kName:
        KVRL_FREE(info->object);
        KVRL_FREE(info->description);
        break;
    case InfoType::kParams:
    case InfoType::kPubkey:
    case InfoType::kPkey:
        EVP_PKEY_release(static_cast<EVP_PKEY *>(info->object));
        break;
    case InfoType::kCert:
        kvrl::store::free_certificate(info->object);
        break;
    case InfoType::kCrl:
        kvrl::store::free_crl(info->object);
        break;
    case InfoType::kSkey:
        EVP_SKEY_release(static_cast<EVP_SKEY *>(info->object));
        break;
    default:
        break;
    }
    KVRL_FREE(info);
}

const char *KVRL_STORE_INFO_type_string(int type) {
    static constexpr const char *kNames[] = {"Name",        "Parameters", "Public key",   "Pkey",
                                             "Certificate", "CRL",        "Symmetric key"};
    // Types count from 1 and the table from 0: type 5 reads entry 4, "Certificate", and type 0
    // gives null. The table has to stay in the order of the type numbers and reach up to the bound
    // tested here.
    return type >= 1 && type <= KVRL_STORE_INFO_SKEY ? kNames[type - 1] : nullptr;
}

// ---- Searches --------------------------------------------------------------

KVRL_STORE_SEARCH *KVRL_STORE_SEARCH_by_key_fingerprint(const EVP_MD *digest, const unsigned char *bytes, size_t len) {
    // Example: SHA-256 has a size of 32, so a 20-byte fingerprint is refused with both sizes in
    // the message. A digest without a positive size returns null with no error raised here.
    const int size = EVP_MD_get_size(digest);
    if (size <= 0) {
        return nullptr;
    }
    if (static_cast<size_t>(size) != len) {
        KVRL_RAISE_DATA(ERR_LIB_STORE, STORE_R_FINGERPRINT_SIZE_DOES_NOT_MATCH_DIGEST,
                        "%s size is %d, fingerprint size is %zu", EVP_MD_get0_name(digest), size, len);
        return nullptr;
    }
    KVRL_STORE_SEARCH *s = new_search(KVRL_STORE_SEARCH_BY_KEY_FINGERPRINT);
    if (s != nullptr) {
        // The digest and the bytes are borrowed, not copied, so both must outlive the search.
        s->digest = digest;
        s->string = bytes;
        s->stringlength = len;
    }
    return s;
}

KVRL_STORE_SEARCH *KVRL_STORE_SEARCH_by_alias(const char *alias) {
    if (alias == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    KVRL_STORE_SEARCH *s = new_search(KVRL_STORE_SEARCH_BY_ALIAS);
    if (s != nullptr) {
        s->string = reinterpret_cast<const unsigned char *>(alias);
        // The length leaves the terminator out, and the text itself stays the caller's, who must
        // keep it for as long as the search is used.
        s->stringlength = std::strlen(alias);
    }
    return s;
}

// Frees only the record, as the constructors above borrow what it points to.
void KVRL_STORE_SEARCH_free(KVRL_STORE_SEARCH *search) { KVRL_FREE(search); }

int KVRL_STORE_SEARCH_get_type(const KVRL_STORE_SEARCH *criterion) {
    return criterion != nullptr ? criterion->search_type : 0;
}

const ASN1_INTEGER *KVRL_STORE_SEARCH_get0_serial(const KVRL_STORE_SEARCH *criterion) {
    return criterion != nullptr ? criterion->serial : nullptr;
}

// A null criterion returns before length is written, so a caller must look at the result before
// using the length.
const unsigned char *KVRL_STORE_SEARCH_get0_bytes(const KVRL_STORE_SEARCH *criterion, size_t *length) {
    if (criterion == nullptr) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = criterion->stringlength;
    }
    return criterion->string;
}

// Returns the same pointer as KVRL_STORE_SEARCH_get0_bytes. It is a terminated string for an alias
// search, but a fingerprint is plain bytes and needs its length.
const char *KVRL_STORE_SEARCH_get0_string(const KVRL_STORE_SEARCH *criterion) {
    return criterion != nullptr ? reinterpret_cast<const char *>(criterion->string) : nullptr;
}

const EVP_MD *KVRL_STORE_SEARCH_get0_digest(const KVRL_STORE_SEARCH *criterion) {
    return criterion != nullptr ? criterion->digest : nullptr;
}

}  // extern "C"
