// What the MAC implementations share: writing through the entries of a get
// call, the octets of an entry, the life cycle of a flat context, and the
// fixed 16-byte size of the MACs that report it per algorithm.  (Entries
// are located with kvrl::params::locate, internal/param_decode.h.)
#pragma once

#include <kovrel/core.h>
#include <kovrel/params.h>

#include "internal/mem.h"
#include "internal/param_decode.h"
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

// The algorithm-level "size" of GMAC and Poly1305: always 16.
int fixed16_get_params(KVRL_PARAM params[]);
const KVRL_PARAM *fixed16_gettable_params(void *provctx);

}  // namespace kvrl::macs
