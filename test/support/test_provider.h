// Test support: providers for the tests, written the way an application
// writes one (plain functions in dispatch tables, registered with
// KVRL_PROVIDER_add_builtin), described as data.
//
// A provider is a name, a list of offers (operation -> algorithm table),
// whether its tables may be kept in the method store, and the provider
// context its init hands out; its init function is init<P>, its table of
// provider functions (query, unquery-free, teardown and any extra ones)
// provider_table<P>().  The log counts its inits, teardowns and queries and
// keeps the core's table and handle of the last init.
//
//     kvrl_test::TestProvider kToy{"toy", {{KVRL_OP_DIGEST, kDigests.data()}}};
//     ASSERT_TRUE(kvrl_test::add_builtin<kToy>(ctx));
//
// A new operation is one more offer; its dispatch tables are written with
// fns(...), which ends the table, and its algorithm table with
// algorithms(...), which ends that:
//
//     constexpr auto kSign = kvrl_test::fns(kvrl_test::fn(KVRL_FUNC_SIGNATURE_NEWCTX, &newctx), ...);
//     constexpr auto kSigs = kvrl_test::algorithms(KVRL_ALGORITHM{"TOY", "provider=toy", kSign.data(), nullptr});
#pragma once

#include <kovrel/core.h>
#include <kovrel/provider.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>

namespace kvrl_test {

// A dispatch entry of any function.
template <class F>
constexpr KVRL_DISPATCH fn(int id, F *f) noexcept {
    return {id, reinterpret_cast<void (*)(void)>(f)};
}

// A dispatch table of the entries, with its end entry.
template <class... E>
constexpr std::array<KVRL_DISPATCH, sizeof...(E) + 1> fns(E... entries) noexcept {
    return {entries..., KVRL_DISPATCH{0, nullptr}};
}

// An algorithm table of the rows, with its end row.
template <class... R>
constexpr std::array<KVRL_ALGORITHM, sizeof...(R) + 1> algorithms(R... rows) noexcept {
    return {rows..., KVRL_ALGORITHM{nullptr, nullptr, nullptr, nullptr}};
}

// One operation a provider answers, with its algorithm table.
struct Offer {
    int operation;
    const KVRL_ALGORITHM *algorithms;
};

// What a provider has seen.
struct ProviderLog {
    std::atomic<int> inits{0};
    std::atomic<int> teardowns{0};
    std::atomic<int> queries{0};
    const KVRL_DISPATCH *core = nullptr;  // the core's table its last init got
    const KVRL_CORE_HANDLE *handle = nullptr;

    void reset() noexcept {
        inits = 0;
        teardowns = 0;
        queries = 0;
        core = nullptr;
        handle = nullptr;
    }
};

struct TestProvider {
    static constexpr size_t kMaxOffers = 16;
    static constexpr size_t kMaxExtra = 8;

    TestProvider(const char *provider_name, std::initializer_list<Offer> offered, bool keep = true,
                 void *context = nullptr, std::initializer_list<KVRL_DISPATCH> more = {}) noexcept
        : name(provider_name), no_store(!keep), provctx(context) {
        for (const Offer &o : offered) {
            if (offer_count < kMaxOffers) {
                offers[offer_count++] = o;
            }
        }
        for (const KVRL_DISPATCH &d : more) {
            if (extra_count < kMaxExtra) {
                extra[extra_count++] = d;
            }
        }
    }

    // The algorithm table of an operation, or null.
    const KVRL_ALGORITHM *table_of(int operation) const noexcept {
        for (size_t i = 0; i < offer_count; ++i) {
            if (offers[i].operation == operation) {
                return offers[i].algorithms;
            }
        }
        return nullptr;
    }
    // The provider context init hands out: the one given, else the log.
    void *context() noexcept { return provctx != nullptr ? provctx : &log; }

    const char *name;
    Offer offers[kMaxOffers] = {};
    size_t offer_count = 0;
    bool no_store;  // the tables must not be kept in the method store
    void *provctx;
    KVRL_DISPATCH extra[kMaxExtra] = {};  // provider functions beside query and teardown
    size_t extra_count = 0;
    ProviderLog log;
};

template <TestProvider &P>
const KVRL_ALGORITHM *query(void *, int operation, int *no_store) {
    ++P.log.queries;
    *no_store = P.no_store ? 1 : 0;
    return P.table_of(operation);
}

template <TestProvider &P>
void teardown(void *) {
    ++P.log.teardowns;
}

// The provider's table of functions: query, teardown, then the extra ones.
template <TestProvider &P>
const KVRL_DISPATCH *provider_table() {
    static const auto table = [] {
        std::array<KVRL_DISPATCH, TestProvider::kMaxExtra + 3> t{};
        t[0] = fn(KVRL_FUNC_PROVIDER_QUERY_OPERATION, &query<P>);
        t[1] = fn(KVRL_FUNC_PROVIDER_TEARDOWN, &teardown<P>);
        for (size_t i = 0; i < P.extra_count; ++i) {
            t[2 + i] = P.extra[i];
        }
        return t;
    }();
    return table.data();
}

template <TestProvider &P>
int init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    ++P.log.inits;
    P.log.core = in;
    P.log.handle = handle;
    *out = provider_table<P>();
    *provctx = P.context();
    return 1;
}

// Registers the provider under its name in a context.
template <TestProvider &P>
bool add_builtin(KVRL_LIB_CTX *ctx) {
    return KVRL_PROVIDER_add_builtin(ctx, P.name, init<P>) != 0;
}

}  // namespace kvrl_test
