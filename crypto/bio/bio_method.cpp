// Method records: records built by applications, the adapters that let
// old-style (int-length) operations serve the object layer, and the
// allocator of type indexes for new kinds.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

#include <atomic>
#include <climits>

namespace {

struct type_index_state {
    CRYPTO_ONCE_WORD once;
    int initialised;
    // The last index handed out. It starts at BIO_KIND_DYNAMIC_BASE, so the first new kind gets
    // the value after it.
    int counter;
};
KVRL_OPENER_DATA kvrl::OpenerVar<type_index_state> g_type_index;

void bio_type_index_init() {
    g_type_index->counter = BIO_KIND_DYNAMIC_BASE;
    // Lets BIO_get_new_index confirm that the counter was set, besides the result of the once
    // call.
    g_type_index->initialised = 1;
}

}  // namespace

extern "C" {

// Turns an int result into a status and a count: 5 becomes 1 with *written at 5, while 0 and -1
// are returned as they are with *written at 0.
int bio_write_old_adapter(BIO *b, const char *data, size_t len, size_t *written) {
    // The old operation takes an int, so a longer request is served in part, and *written tells
    // how much was taken.
    if (len > INT_MAX) {
        len = INT_MAX;
    }
    int r = kvrl::call_app(b->method->bwrite, b, data, static_cast<int>(len));
    if (r > 0) {
        *written = static_cast<size_t>(r);
        return 1;
    }
    *written = 0;
    return r;
}

int bio_read_old_adapter(BIO *b, char *data, size_t len, size_t *readbytes) {
    // An empty read succeeds without calling bread, whose 0 would be taken for the end of input.
    if (len == 0) {
        *readbytes = 0;
        return 1;
    }
    if (len > INT_MAX) {
        len = INT_MAX;
    }
    int r = kvrl::call_app(b->method->bread, b, data, static_cast<int>(len));
    // Cleared after bread has run, so the flag describes the latest read that reached it.
    b->flags &= ~BIO_FLAG_ZERO_READ_EOF;
    if (r == 0) {
        // An old-style read of 0 ends the input even for a kind that does
        // not answer the end-of-input control.
        if (BIO_ctrl(b, BIO_C_EOF, 0, nullptr) == 0) {
            b->flags |= BIO_FLAG_ZERO_READ_EOF;
        }
        *readbytes = 0;
        return 0;
    }
    if (r < 0) {
        *readbytes = 0;
        return r;
    }
    *readbytes = static_cast<size_t>(r);
    return 1;
}

// The record keeps its own copy of name, so the caller's string need not outlive the call. If the
// copy fails, the record is destroyed and null returned.
BIO_METHOD *BIO_meth_new(int type, const char *name) {
    auto *m = kvrl::create<BIO_METHOD>();
    if (m == nullptr) {
        return nullptr;
    }
    char *copy = name != nullptr ? KVRL_STRDUP(name) : nullptr;
    if (name != nullptr && copy == nullptr) {
        kvrl::destroy(m);
        return nullptr;
    }
    m->type = type;
    m->name = copy;
    return m;
}

// Fits records from BIO_meth_new: their name is a heap copy that may be freed, while static tables
// such as kMem point at literals.
void BIO_meth_free(BIO_METHOD *biom) {
    if (biom != nullptr) {
        KVRL_FREE(const_cast<char *>(biom->name));
        kvrl::destroy(biom);
    }
}

int BIO_meth_assign_write(BIO_METHOD *biom, BIO_write_fn fn) {
    biom->bwrite = fn;
    biom->bwrite_ex = bio_write_old_adapter;
    return 1;
}

int BIO_meth_assign_write_ex(BIO_METHOD *biom, BIO_write_ex_fn fn) {
    // The two styles replace one another. Installing the _ex function clears the int-length slot,
    // while BIO_meth_assign_write fills that slot and puts the adapter in front of it; the last
    // call wins.
    biom->bwrite = nullptr;
    biom->bwrite_ex = fn;
    return 1;
}

int BIO_meth_assign_read(BIO_METHOD *biom, BIO_read_fn fn) {
    biom->bread = fn;
    biom->bread_ex = bio_read_old_adapter;
    return 1;
}

int BIO_meth_assign_read_ex(BIO_METHOD *biom, BIO_read_ex_fn fn) {
    biom->bread = nullptr;
    biom->bread_ex = fn;
    return 1;
}

int BIO_meth_assign_puts(BIO_METHOD *biom, BIO_puts_fn fn) {
    biom->bputs = fn;
    return 1;
}

int BIO_meth_assign_gets(BIO_METHOD *biom, BIO_gets_fn fn) {
    biom->bgets = fn;
    return 1;
}

int BIO_meth_assign_ctrl(BIO_METHOD *biom, BIO_ctrl_fn fn) {
    biom->ctrl = fn;
    return 1;
}

int BIO_meth_assign_create(BIO_METHOD *biom, BIO_create_fn fn) {
    biom->create = fn;
    return 1;
}

int BIO_meth_assign_destroy(BIO_METHOD *biom, BIO_destroy_fn fn) {
    biom->destroy = fn;
    return 1;
}

int BIO_meth_assign_callback_ctrl(BIO_METHOD *biom, BIO_callback_ctrl_fn fn) {
    biom->callback_ctrl = fn;
    return 1;
}

int BIO_meth_assign_sendmmsg(BIO_METHOD *biom, BIO_mmsg_fn fn) {
    biom->sendmmsg = fn;
    return 1;
}

int BIO_meth_assign_recvmmsg(BIO_METHOD *biom, BIO_mmsg_fn fn) {
    biom->recvmmsg = fn;
    return 1;
}

int BIO_get_new_index(void) {
    if (!CRYPTO_once_run(&g_type_index->once, bio_type_index_init) || !g_type_index->initialised) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_CRYPTO_LIB);
        return -1;
    }
    // The counter keeps growing past the last index, so every later call
    // also answers -1.
    int v = std::atomic_ref<int>(g_type_index->counter).fetch_add(1, std::memory_order_acq_rel) + 1;
    // The add is atomic, so concurrent callers get different values.
    return v <= 255 ? v : -1;
}

const BIO_METHOD *BIO_s_unavailable(void) { return nullptr; }

}  // extern "C"
