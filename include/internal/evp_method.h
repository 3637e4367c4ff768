// What the envelope layer's method records share: the headers of the MAC,
// KDF and random-generator records and of the key layer's kinds (the same
// fields, reached by name, in each record's own order), made
// from an algorithm entry through the kind's binding table, counted and
// freed alike; the digest and cipher records keep the same fields loose,
// in the order their callers rely on, and are counted and freed the same
// way.
#pragma once

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_fetch.h"
#include "internal/mem.h"
#include "internal/provider.h"

namespace kvrl::evp {

// The provider context handed to a method's operations.
template <class M>
void *provctx_of(const M *m) noexcept {
    return kvrl_provider_ctx(m->h.prov);
}

// The header fields of a record: in its header h, or loose (digests and
// ciphers).
template <class M>
constexpr bool kHasHead = requires(M &m) {
    m.h;
};

template <class M>
std::atomic<int32_t> &refcnt_of(M &m) noexcept {
    if constexpr (kHasHead<M>) {
        return m.h.refcnt;
    } else {
        return m.refcnt;
    }
}

template <class M>
KVRL_PROVIDER *&prov_of(M &m) noexcept {
    if constexpr (kHasHead<M>) {
        return m.h.prov;
    } else {
        return m.prov;
    }
}

template <class M>
char *&type_name_of(M &m) noexcept {
    if constexpr (kHasHead<M>) {
        return m.h.type_name;
    } else {
        return m.type_name;
    }
}

// A zeroed record of type M with its header filled but for the provider;
// null on failure, with nothing raised (*no_memory, when given, tells an
// allocation failure from a name that could not be copied).
template <class M>
M *new_method(int name_id, const KVRL_ALGORITHM *algo, int no_store, bool *no_memory = nullptr) noexcept {
    auto *m = static_cast<M *>(KVRL_ZALLOC(sizeof(M)));
    if (no_memory != nullptr) {
        *no_memory = m == nullptr;
    }
    if (m == nullptr) {
        return nullptr;
    }
    new (&m->h.refcnt) std::atomic<int32_t>(1);
    m->h.name_id = name_id;
    m->h.no_store = no_store != 0;
    m->h.description = algo->algorithm_description;
    if ((m->h.type_name = kvrl_algorithm_get1_first_name(algo)) == nullptr) {
        KVRL_FREE(m);
        return nullptr;
    }
    return m;
}

template <class M>
void free_record(M *m) noexcept {
    KVRL_FREE(type_name_of(*m));
    kvrl_provider_free(prov_of(*m));
    m->~M();
    KVRL_FREE(m);
}

// Drops one reference; the last frees the record.
template <class M>
void release(M *m) noexcept {
    if (m != nullptr && refcnt_of(*m).fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        free_record(m);
    }
}

// Adds one reference (the method store's and the public up-ref).
template <class M>
int add_ref(M *m) noexcept {
    refcnt_of(*m).fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Takes the provider reference of a finished record; on failure the
// record goes.
template <class M>
M *attach_provider(M *m, KVRL_PROVIDER *prov) noexcept {
    if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
        release(m);
        return nullptr;
    }
    prov_of(*m) = prov;
    return m;
}

// A method of a kind with the shared header, built from an algorithm entry
// through the kind's binding table, taking the provider reference first
// when attach is set: see the two forms below.
template <class M, size_t N, class Complete>
M *build_method(int name_id, const KVRL_ALGORITHM *algo, bool attach, KVRL_PROVIDER *prov, int no_store,
                const kvrl::dispatch::Fields<M, N> &fields, Complete complete, const char *func) noexcept {
    bool no_memory = false;
    M *m = new_method<M>(name_id, algo, no_store, &no_memory);
    if (m == nullptr) {
        if (no_memory) {
            kvrl_err_raise(ERR_LIB_EVP, ERR_R_EVP_LIB, __FILE__, __LINE__, func, nullptr);
        }
        return nullptr;
    }
    if (attach && (m = attach_provider(m, prov)) == nullptr) {
        kvrl_err_raise(ERR_LIB_EVP, ERR_R_EVP_LIB, __FILE__, __LINE__, func, nullptr);
        return nullptr;
    }
    if (!complete(kvrl::dispatch::take(algo->implementation, *m, fields), *m)) {
        kvrl_err_raise(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS, __FILE__, __LINE__, func, nullptr);
        release(m);
        return nullptr;
    }
    return m;
}

// complete(counts, method) says whether the functions the table brought
// make a usable method ("invalid provider functions" when not).  The
// provider is not attached yet.  Null on failure: "EVP lib" when there is
// no memory, "invalid provider functions" for an unusable set, both raised
// under the name of the kind's constructor (the caller); nothing when the
// name could not be copied.
template <class M, size_t N, class Complete>
M *from_algorithm(int name_id, const KVRL_ALGORITHM *algo, int no_store, const kvrl::dispatch::Fields<M, N> &fields,
                  Complete complete, const char *func = __builtin_FUNCTION()) noexcept {
    return build_method(name_id, algo, false, nullptr, no_store, fields, complete, func);
}

// The same for the key-operation kinds (key exchange, KEM, asymmetric
// cipher), whose record takes its provider reference as soon as it is
// allocated, before the functions are read: "EVP lib" when either the
// record or the reference cannot be had, and an unusable set releases
// the reference with the record.
template <class M, size_t N, class Complete>
M *from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store,
                  const kvrl::dispatch::Fields<M, N> &fields, Complete complete,
                  const char *func = __builtin_FUNCTION()) noexcept {
    return build_method(name_id, algo, true, prov, no_store, fields, complete, func);
}

// The kinds with the shared header (MAC, KDF, random generator, key
// management, signature, key exchange, KEM, asymmetric cipher, symmetric
// key management), like the digest and cipher records (by their no-store
// flag bit), count by the counted flag
// (the header's no_store): the public add-ref and release count only a
// record built for one fetch, and a store-held record handed to an
// application is borrowed, living as long as the store keeps it.  The
// library's own holders count with add_ref and release, whatever the flag.
template <class M>
int counted_add_ref(M *m) noexcept {
    if (m != nullptr && m->h.no_store) {
        add_ref(m);
    }
    return 1;
}

template <class M>
void counted_release(M *m) noexcept {
    if (m != nullptr && m->h.no_store) {
        release(m);
    }
}

// A fetched record as an application receives it: the fetch's reference
// stays with a counted record; a store-held one is borrowed, so the
// fetch's reference goes back, unless it is the last (the store let the
// record go meanwhile), which then stays rather than leave the caller
// a freed record.
template <class M>
M *for_caller(M *m, bool no_store) noexcept {
    if (m == nullptr || no_store) {
        return m;
    }
    std::atomic<int32_t> &n = refcnt_of(*m);
    int32_t seen = n.load(std::memory_order_relaxed);
    while (seen > 1 && !n.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) {
    }
    return m;
}

template <class M>
M *for_caller(M *m) noexcept {
    return m != nullptr ? for_caller(m, m->h.no_store != 0) : nullptr;
}

template <class M>
int names_do_all(const M *m, EVP_names_do_all_fn fn, void *data) noexcept {
    if (m == nullptr || m->h.prov == nullptr) {
        return 1;
    }
    return evp_names_do_all(m->h.prov, m->h.name_id, fn, data);
}

template <class M>
int is_a(const M *m, const char *name) noexcept {
    return m != nullptr ? evp_is_a(m->h.prov, m->h.name_id, nullptr, name) : 0;
}

// The parameter tables and parameter calls of a method and of a context
// (a context's state, or null for the method's own tables).
template <class M>
const KVRL_PARAM *gettable_params(const M *m) noexcept {
    return m != nullptr && m->gettable_params != nullptr ? kvrl::call_app(m->gettable_params, provctx_of(m)) : nullptr;
}

template <class M, class Op>
const KVRL_PARAM *ctx_table(const M *m, Op M::*op, void *state) noexcept {
    return m != nullptr && m->*op != nullptr ? kvrl::call_app(m->*op, state, provctx_of(m)) : nullptr;
}

// get_params of a method: 1 when it has none (nothing to answer).
template <class M>
int get_params(const M *m, KVRL_PARAM params[]) noexcept {
    if (m == nullptr) {
        return 0;
    }
    return m->get_params != nullptr ? kvrl::call_app(m->get_params, params) : 1;
}

// get_ctx_params of a context's method: 1 when it has none.
template <class M>
int get_ctx_params(const M *m, void *state, KVRL_PARAM params[]) noexcept {
    return m->get_ctx_params != nullptr ? kvrl::call_app(m->get_ctx_params, state, params) : 1;
}

// set_ctx_params of a context's method: 1 when it has none.
template <class M>
int set_ctx_params(const M *m, void *state, const KVRL_PARAM params[]) noexcept {
    return m->set_ctx_params != nullptr ? kvrl::call_app(m->set_ctx_params, state, params) : 1;
}

// Calls the application's function of a do-all with every method.
template <class M, class Fn>
struct DoAll {
    Fn fn;
    void *arg;
    static void call(void *method, void *data) {
        auto *d = static_cast<DoAll *>(data);
        kvrl::call_app(d->fn, static_cast<M *>(method), d->arg);
    }
};

}  // namespace kvrl::evp
