// What the tests of handed-out functions share: the application's side of a
// call (no data base installed), an opener's data, allocation hooks that
// count, every opener index taken, and 68k addresses of native ones.
#pragma once

#include "test/support/session.h"

#include "platform/handout.h"

#include <kovrel/interface.h>

#include "internal/entry.h"
#include "internal/m68k.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace handout_test {

// The application side: no opener's data installed.
struct Outside {
    kvrl::DataBaseScope none{nullptr};
};

inline char *data_of(const kvrl_test::Session &s) { return static_cast<char *>(s.iface()->Data.environment); }

// Allocation hooks that count the allocations of the openers they are set in.
inline int g_counted;
inline void *count_alloc(size_t n, const char *, int) {
    ++g_counted;
    return std::malloc(n);
}
inline void *count_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
inline void count_release(void *p, const char *, int) { std::free(p); }

// Openers holding every index, so that the next opener has none.
struct EveryIndexTaken {
    std::vector<std::unique_ptr<kvrl_test::Session>> live;
    EveryIndexTaken() {
        for (unsigned k = 0; k < kvrl::handout::kOpeners; ++k) {
            live.push_back(std::make_unique<kvrl_test::Session>(false));
        }
    }
    bool ok() const {
        for (const auto &s : live) {
            if (!s->ok()) {
                return false;
            }
        }
        return true;
    }
};

// An opener that finds every index taken.
struct OpenerWithoutIndex {
    EveryIndexTaken taken;
    kvrl_test::Session s{false};
    bool ok() const { return taken.ok() && s.ok(); }
};

// A library context with a provider activated in it, made through an
// interface as an application makes them.  release gives the provider back:
// 1, or 0 when it was not activated.
struct AppProvider {
    explicit AppProvider(KovrelIFace *iface, const char *name = "default")
        : i(iface), ctx(i->KVRL_LIB_CTX_new(i)), prov(i->KVRL_PROVIDER_activate_by_name(i, ctx, name)) {}
    ~AppProvider() {
        release();
        i->KVRL_LIB_CTX_free(i, ctx);
    }
    AppProvider(const AppProvider &) = delete;
    AppProvider &operator=(const AppProvider &) = delete;
    int release() {
        const int r = prov != nullptr ? i->KVRL_PROVIDER_release(i, prov) : 0;
        prov = nullptr;
        return r;
    }
    KovrelIFace *i;
    KVRL_LIB_CTX *ctx;
    KVRL_PROVIDER *prov;
};

inline kvrl_m68k_reg addr(const void *p) { return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(p)); }
template <class T = void>
T *native(kvrl_m68k_reg a) {
    return reinterpret_cast<T *>(kvrl::m68k::to_native(a));
}

}  // namespace handout_test
