// BIOs over core BIOs for library contexts made from a core dispatch
// table: the context keeps the core's BIO functions (object index 17), and
// the static method "BIO to Core filter" finds them there.
#include "internal/bio.h"
#include "internal/bio_core.h"

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"

namespace {

// The result may be null, and each user of the table checks for that before calling through it.
BIO_CORE_UPCALLS *upcalls_of(KVRL_LIB_CTX *ctx) {
    return static_cast<BIO_CORE_UPCALLS *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_BIO_CORE_INDEX));
}

BIO_CORE_UPCALLS *upcalls_of(BIO *b) { return upcalls_of(b->library_context); }

KVRL_CORE_BIO *handle_of(BIO *b) { return static_cast<KVRL_CORE_BIO *>(b->data); }

// A missing table or function counts as a failed call: 0 here and in the write, which report
// lengths through a pointer, but -1 from gets, puts and ctrl, whose result is itself the answer.
int core_read_ex(BIO *b, char *data, size_t len, size_t *read) {
    BIO_CORE_UPCALLS *u = upcalls_of(b);
    return u != nullptr && u->read_ex != nullptr ? kvrl::call_app(u->read_ex, handle_of(b), data, len, read) : 0;
}

int core_write_ex(BIO *b, const char *data, size_t len, size_t *written) {
    BIO_CORE_UPCALLS *u = upcalls_of(b);
    return u != nullptr && u->write_ex != nullptr ? kvrl::call_app(u->write_ex, handle_of(b), data, len, written) : 0;
}

int core_gets(BIO *b, char *buf, int size) {
    BIO_CORE_UPCALLS *u = upcalls_of(b);
    return u != nullptr && u->gets != nullptr ? kvrl::call_app(u->gets, handle_of(b), buf, size) : -1;
}

int core_puts(BIO *b, const char *text) {
    BIO_CORE_UPCALLS *u = upcalls_of(b);
    return u != nullptr && u->puts != nullptr ? kvrl::call_app(u->puts, handle_of(b), text) : -1;
}

long core_ctrl(BIO *b, int cmd, long num, void *ptr) {
    BIO_CORE_UPCALLS *u = upcalls_of(b);
    return u != nullptr && u->ctrl != nullptr ? kvrl::call_app(u->ctrl, handle_of(b), cmd, num, ptr) : -1;
}

// Marks the BIO ready before it has a handle; BIO_new_over_core_handle stores the handle
// afterwards.
int core_new(BIO *b) {
    b->init = 1;
    return 1;
}

// Gives the core back the reference that BIO_new_over_core_handle took. The core's free function
// is optional, and its result is not looked at.
int core_free(BIO *b) {
    BIO_CORE_UPCALLS *u = upcalls_of(b);
    if (u == nullptr) {
        return 0;
    }
    b->init = 0;
    if (u->free != nullptr) {
        kvrl::call_app(u->free, handle_of(b));
    }
    return 1;
}

constexpr BIO_METHOD kCoreUpcalls = {
    .type = BIO_TYPE_CORE_UPCALLS,
    .name = "BIO to Core filter",
    .bwrite_ex = core_write_ex,
    .bread_ex = core_read_ex,
    .bputs = core_puts,
    .bgets = core_gets,
    .ctrl = core_ctrl,
    .create = core_new,
    .destroy = core_free,
};

}  // namespace

BIO_CORE_UPCALLS *kvrl_bio_core_globals_new(KVRL_LIB_CTX *) {
    // Zeroed memory leaves every function pointer null, which is how the calls above recognise a
    // function the core did not supply.
    return static_cast<BIO_CORE_UPCALLS *>(KVRL_ZALLOC(sizeof(BIO_CORE_UPCALLS)));
}

void kvrl_bio_core_globals_free(BIO_CORE_UPCALLS *upcalls) { KVRL_FREE(upcalls); }

// Fills the context's table from the core's dispatch entries. It succeeds even if none of them is
// a BIO function; that shows only when a BIO is made or used.
int kvrl_bio_init_core(KVRL_LIB_CTX *ctx, const KVRL_DISPATCH *in) {
    BIO_CORE_UPCALLS *u = upcalls_of(ctx);
    if (u == nullptr) {
        return 0;
    }
    using kvrl::dispatch::bind;
    kvrl::dispatch::take(in, kvrl::dispatch::kFirstWins, bind(KVRL_FUNC_BIO_READ_EX, u->read_ex),
                         bind(KVRL_FUNC_BIO_WRITE_EX, u->write_ex), bind(KVRL_FUNC_BIO_GETS, u->gets),
                         bind(KVRL_FUNC_BIO_PUTS, u->puts), bind(KVRL_FUNC_BIO_CTRL, u->ctrl),
                         bind(KVRL_FUNC_BIO_UP_REF, u->up_ref), bind(KVRL_FUNC_BIO_FREE, u->free));
    return 1;
}

extern "C" {

const BIO_METHOD *BIO_s_core_upcalls(void) { return &kCoreUpcalls; }

BIO *BIO_new_over_core_handle(KVRL_LIB_CTX *libctx, KVRL_CORE_BIO *corebio) {
    BIO_CORE_UPCALLS *u = upcalls_of(libctx);
    // The core must offer at least one direction of transfer and a way to take a reference. The
    // remaining functions may be missing, and their calls then fail one by one.
    if (u == nullptr || (u->read_ex == nullptr && u->write_ex == nullptr) || u->up_ref == nullptr) {
        return nullptr;
    }
    BIO *b = BIO_new_ex(libctx, &kCoreUpcalls);
    if (b == nullptr) {
        return nullptr;
    }
    // The BIO holds its own reference, so the caller may drop its handle while the BIO lives on.
    if (!kvrl::call_app(u->up_ref, corebio)) {
        BIO_free(b);
        return nullptr;
    }
    // The handle is stored only once the reference is held; from here on, all calls on the BIO
    // pass it to the core.
    b->data = corebio;
    return b;
}

}  // extern "C"
