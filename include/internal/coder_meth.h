// The method records of encoders and decoders share their head (provider,
// name number, store flag, name, algorithm entry, parsed properties, count)
// and their parameter functions; this is the one form of what is done with
// that part, for both kinds.  M is the record (kvrl_encoder_st or
// kvrl_decoder_st), Lib the error library the calls raise under.
//
// Every record is counted, also one the store holds: the generic fetch
// hands each caller a reference of its own, which the kind's free gives
// back (the decoders' public calls count only the decoders the store does
// not hold, decoder_meth.cpp).
#pragma once

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/evp_fetch.h"
#include "internal/evp_method.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"

#include <atomic>
#include <new>

namespace kvrl::coder {

template <class M, int Lib>
struct Methods {
    static void free_record(M *m) noexcept {
        KVRL_FREE(m->name);
        kvrl_property_free(m->parsed_propdef);
        kvrl_provider_free(m->prov);
        m->refcnt.~atomic();
        KVRL_FREE(m);
    }

    static int store_up_ref(void *m) noexcept {
        static_cast<M *>(m)->refcnt.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }

    static void release(void *p) noexcept {
        auto *m = static_cast<M *>(p);
        if (m != nullptr && m->refcnt.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
            free_record(m);
        }
    }

    // A record of a provider's table: its functions taken by fields, then
    // accepted by usable (the counts of the fields' groups); null, with
    // "invalid provider functions" when usable refuses.
    template <class Fields, class Usable>
    static M *make(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store, const Fields &fields,
                   Usable usable) noexcept {
        KVRL_LIB_CTX *libctx = kvrl_provider_libctx(prov);
        auto *m = static_cast<M *>(KVRL_ZALLOC(sizeof(M)));
        if (m == nullptr) {
            return nullptr;
        }
        new (&m->refcnt) std::atomic<int32_t>(1);
        m->id = id;
        m->no_store = no_store;
        m->algodef = algodef;
        if ((m->name = kvrl_algorithm_get1_first_name(algodef)) == nullptr ||
            (m->parsed_propdef = kvrl_parse_property(libctx, algodef->property_definition)) == nullptr) {
            free_record(m);
            return nullptr;
        }
        if (!usable(kvrl::dispatch::take(algodef->implementation, *m, fields))) {
            free_record(m);
            KVRL_RAISE(Lib, ERR_R_INVALID_PROVIDER_FUNCTIONS);
            return nullptr;
        }
        if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
            free_record(m);
            return nullptr;
        }
        m->prov = prov;
        return m;
    }

    // The calls that refuse a null record with "passed a null parameter".
    static bool given(const M *m) noexcept {
        if (m == nullptr) {
            KVRL_RAISE(Lib, ERR_R_PASSED_NULL_PARAMETER);
            return false;
        }
        return true;
    }
    static const KVRL_PROPERTY_LIST *parsed_properties(const M *m) noexcept {
        return given(m) ? m->parsed_propdef : nullptr;
    }
    static int number(const M *m) noexcept { return given(m) ? m->id : 0; }
    static const KVRL_PROVIDER *provider(const M *m) noexcept { return given(m) ? m->prov : nullptr; }
    static const char *properties(const M *m) noexcept { return given(m) ? m->algodef->property_definition : nullptr; }

    static const char *name(const M *m) noexcept { return m != nullptr ? m->name : nullptr; }
    static const char *description(const M *m) noexcept {
        return m != nullptr ? m->algodef->algorithm_description : nullptr;
    }
    static void *provctx(const M *m) noexcept {
        return m != nullptr && m->prov != nullptr ? kvrl_provider_ctx(m->prov) : nullptr;
    }

    static KVRL_METHOD_STORE *store(KVRL_LIB_CTX *libctx, int index) noexcept {
        return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(libctx, index));
    }
    static int store_cache_flush(KVRL_LIB_CTX *libctx, int index) noexcept {
        KVRL_METHOD_STORE *s = store(libctx, index);
        return s != nullptr ? kvrl_method_store_cache_flush_all(s) : 1;
    }
    static int store_remove_all_provided(const KVRL_PROVIDER *prov, int index) noexcept {
        KVRL_METHOD_STORE *s = store(kvrl_provider_libctx(prov), index);
        return s != nullptr ? kvrl_method_store_remove_all_provided(s, prov) : 1;
    }

    static int is_a(const M *m, const char *n) noexcept {
        if (m == nullptr || m->prov == nullptr || n == nullptr) {
            return 0;
        }
        const KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(m->prov));
        const int id = kvrl_namemap_name2num(map, n);
        return id != 0 && id == m->id ? 1 : 0;
    }

    // The application's callbacks, through the callback bridge.
    template <class Fn>
    static void do_all(KVRL_LIB_CTX *libctx, const kvrl_method_kind *kind, Fn fn, void *arg) noexcept {
        if (fn == nullptr) {
            return;
        }
        kvrl::evp::DoAll<M, Fn> d{fn, arg};
        kvrl_method_do_all(libctx, kind, kvrl::evp::DoAll<M, Fn>::call, &d);
    }
    template <class Fn>
    static int names_do_all(const M *m, Fn fn, void *data) noexcept {
        if (m == nullptr) {
            return 0;
        }
        if (m->prov == nullptr) {
            return 1;
        }
        struct Names {
            Fn fn;
            void *data;
            static void call(const char *name, void *arg) {
                auto *n = static_cast<Names *>(arg);
                kvrl::call_app(n->fn, name, n->data);
            }
        } names{fn, data};
        return kvrl_namemap_doall_names(kvrl_namemap_stored(kvrl_provider_libctx(m->prov)), m->id, Names::call, &names);
    }

    static int get_params(M *m, KVRL_PARAM params[]) noexcept {
        return m != nullptr && m->get_params != nullptr ? kvrl::call_app(m->get_params, params) : 0;
    }
    static const KVRL_PARAM *gettable_params(M *m) noexcept {
        return m != nullptr && m->gettable_params != nullptr ? kvrl::call_app(m->gettable_params, provctx(m)) : nullptr;
    }
    static const KVRL_PARAM *settable_ctx_params(M *m) noexcept {
        return m != nullptr && m->settable_ctx_params != nullptr ? kvrl::call_app(m->settable_ctx_params, provctx(m))
                                                                 : nullptr;
    }
};

}  // namespace kvrl::coder
