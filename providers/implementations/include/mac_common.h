// What the MAC implementations share: writing through the entries of a get
// call, the octets of an entry, the life cycles of a flat context and of a
// context over an inner context, the set
// and init entries over a context's own steps, the loading of a cipher of
// one mode, and the fixed 16-byte size of the MACs that report it per
// algorithm.  (Entries are located with kvrl::params::locate and the
// parameter lists derived from those tables with kvrl::params::describe,
// internal/param_decode.h.)
#pragma once

#include <kovrel/core.h>
#include <kovrel/params.h>

#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstddef>
#include <cstring>

namespace kvrl::macs {

// The decoder's entries are the caller's own array: writing through them
// is what a get-parameters call does.
inline KVRL_PARAM *out_entry(const KVRL_PARAM &p) { return const_cast<KVRL_PARAM *>(&p); }

// The octet string of an entry; false for an entry of another type.
[[nodiscard]] inline bool octets(const KVRL_PARAM &p, const unsigned char **data, size_t *len) {
    if (p.data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    *data = static_cast<const unsigned char *>(p.data);
    *len = p.data_size;
    return true;
}

// New, free and duplicate for a context that is one record holding its
// state (no pointers but the borrowed provider context, in a member
// provctx): allocated zeroed, duplicated by copy, wiped when freed since
// the state is keyed.
template <class Ctx>
struct Flat {
    static void *newctx(void *provctx) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        auto *m = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
        if (m != nullptr) {
            m->provctx = provctx;
        }
        return m;
    }
    static void freectx(void *vctx) { KVRL_CLEAR_FREE(vctx, sizeof(Ctx)); }
    static void *dupctx(void *vsrc) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        void *dst = KVRL_MALLOC(sizeof(Ctx));
        if (dst != nullptr) {
            std::memcpy(dst, vsrc, sizeof(Ctx));
        }
        return dst;
    }
};

// New, free and duplicate for a context over an inner context and a held
// provider method (CMAC and GMAC over a cipher, KMAC over a digest): the
// borrowed provider context in provctx, the inner context in ctx, made by
// New and freed by Free, and the holder Held (a member), released by
// Release.  Copy duplicates what the source holds into a new context (the
// inner context, the holder and the MAC's own fields).  The record is
// wiped when freed, since it may hold a key.
template <class Ctx, auto New, auto Free, auto Held, auto Release, bool (*Copy)(Ctx &, const Ctx &)>
struct OverContext {
    static void freectx(void *vctx) {
        auto *m = static_cast<Ctx *>(vctx);
        if (m == nullptr) {
            return;
        }
        Free(m->ctx);
        Release(&(m->*Held));
        KVRL_CLEAR_FREE(m, sizeof *m);
    }
    // A zeroed record with its inner context, for a new entry that sets up
    // more (no running check here).
    static Ctx *make(void *provctx) {
        auto *m = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
        if (m == nullptr) {
            return nullptr;
        }
        m->provctx = static_cast<PROV_CTX *>(provctx);
        m->ctx = New();
        if (m->ctx == nullptr) {
            freectx(m);
            return nullptr;
        }
        return m;
    }
    static void *newctx(void *provctx) { return kvrl_prov_is_running() ? make(provctx) : nullptr; }
    static void *dupctx(void *vsrc) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        const auto *src = static_cast<const Ctx *>(vsrc);
        Ctx *dst = make(src->provctx);
        if (dst != nullptr && !Copy(*dst, *src)) {
            freectx(dst);
            return nullptr;
        }
        return dst;
    }
};

// The set-parameters entry of a MAC over its context Ctx: a null context
// fails; the entries are located by Table (kvrl::params::Field rows of
// Located, whose described list is the settable list) and applied by Apply in the
// MAC's own order (a cipher or digest before the key, a key before the IV,
// whatever their order in the array).
template <class Ctx, class Located, const auto &Table, bool (*Apply)(Ctx &, const Located &)>
int set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *m = static_cast<Ctx *>(vctx);
    Located l;
    return m != nullptr && kvrl::params::decode(params, Table, l) && Apply(*m, l) ? 1 : 0;
}

// The init entry: fails unless the provider runs and the parameters
// apply; then a key keys the context (SetKey), and no key starts a new
// message under the key already set (Restart).
template <class Ctx, int (*Set)(void *, const KVRL_PARAM *), bool (*SetKey)(Ctx &, const unsigned char *, size_t),
          int (*Restart)(Ctx &)>
int init(void *vctx, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *m = static_cast<Ctx *>(vctx);
    if (!kvrl_prov_is_running() || Set(m, params) == 0) {
        return 0;
    }
    return key != nullptr ? (SetKey(*m, key, keylen) ? 1 : 0) : Restart(*m);
}

// A located "key" entry given to set_key; true without one, false for an
// entry that is no octet string or a key set_key refuses.
template <class Ctx>
[[nodiscard]] bool apply_key(Ctx &m, const KVRL_PARAM *p, bool (*set_key)(Ctx &, const unsigned char *, size_t)) {
    const unsigned char *key = nullptr;
    size_t keylen = 0;
    return p == nullptr || (octets(*p, &key, &keylen) && set_key(m, key, keylen));
}

// Loads "cipher" (with "properties") into the holder.  A cipher of
// another mode than mode is not kept, so that a later key cannot install
// it (CMAC keyed over an ECB cipher would chain nothing and give a wrong
// MAC); the caller raises "invalid mode" for it under its own name.
enum class Loaded { failed, wrong_mode, ok };
[[nodiscard]] Loaded load_cipher(PROV_CIPHER &pc, const KVRL_PARAM *name, const KVRL_PARAM *propq, PROV_CTX *provctx,
                                 int mode);

// The algorithm-level "size" of GMAC and Poly1305: always 16.  decoder
// names the MAC's decoder for a refused repeat.
int fixed16_get_params(KVRL_PARAM params[], const char *decoder);
const KVRL_PARAM *fixed16_gettable_params(void *provctx);

}  // namespace kvrl::macs
