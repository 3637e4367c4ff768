// The built-in providers' side of the BIO bridge: the core's BIO upcalls,
// taken from its dispatch table at a provider's start and kept for the
// opener's life, and the run-time method "BIO to Core filter" whose BIOs
// read and write the core's BIOs through them.
#include "internal/prov_common.h"

#include "internal/bio.h"
#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/opener_data.h"
#include "internal/platform.h"

#include <atomic>
#include <cstdarg>

namespace {

// Stores the BIO functions that a core offers and wraps them so that provider code can call them
// without checking which ones exist. A start fills the slots through kvrl_prov_take_bio_upcalls,
// and the kvrl_prov_upcall_ functions read them, giving a failure value for an empty slot. The
// method callbacks sit on top: each takes the core's BIO from the data pointer of the provider's
// BIO and forwards to an upcall. The slots are shared by the providers of one opener, so they are
// read and written atomically.
struct bio_upcalls {
    KVRL_CORE_BIO *(*new_file)(const char *, const char *);
    KVRL_CORE_BIO *(*new_membuf)(const void *, int);
    int (*read_ex)(KVRL_CORE_BIO *, void *, size_t, size_t *);
    int (*write_ex)(KVRL_CORE_BIO *, const void *, size_t, size_t *);
    int (*up_ref)(KVRL_CORE_BIO *);
    int (*free)(KVRL_CORE_BIO *);
    int (*vprintf)(KVRL_CORE_BIO *, const char *, va_list);
    int (*puts)(KVRL_CORE_BIO *, const char *);
    int (*gets)(KVRL_CORE_BIO *, char *, int);
    int (*ctrl)(KVRL_CORE_BIO *, int, long, void *);
};

KVRL_OPENER_DATA kvrl::OpenerVar<bio_upcalls> g_upcalls;

// The first function stored for an identifier stays; providers may start
// on several tasks at once, so the slots change atomically.
constexpr auto keep = [](auto &slot, auto fn) {
    // The exchange succeeds only while the slot is null. When a second provider starts, it fails
    // and leaves the first function in place, which is no error, so its result is dropped.
    decltype(fn) expected = nullptr;
    std::atomic_ref<decltype(fn)>(slot).compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
};

template <class F>
F get(F &slot) {
    // Pairs with the release half of the exchange in keep.
    return std::atomic_ref<F>(slot).load(std::memory_order_acquire);
}

// The upcall's answer, or fallback when the core offered none.
template <class F, class R, class... A>
R call_or(F &slot, R fallback, A... args) {
    // Loaded once into a local, so the pointer that is tested is also the one that is called.
    const F f = get(slot);
    return f != nullptr ? kvrl::call_app(f, args...) : fallback;
}

// The data pointer is the one kvrl_bio_new_from_core_bio stores.
KVRL_CORE_BIO *handle_of(BIO *b) { return static_cast<KVRL_CORE_BIO *>(BIO_get_data(b)); }

int prov_write_ex(BIO *b, const char *data, size_t len, size_t *written) {
    return kvrl_prov_upcall_write_ex(handle_of(b), data, len, written);
}
int prov_read_ex(BIO *b, char *data, size_t len, size_t *read) {
    return kvrl_prov_upcall_read_ex(handle_of(b), data, len, read);
}
int prov_puts(BIO *b, const char *text) { return kvrl_prov_upcall_puts(handle_of(b), text); }
int prov_gets(BIO *b, char *buf, int size) { return kvrl_prov_upcall_gets(handle_of(b), buf, size); }
// The upcall answers with an int, widened here; -1 also stands for a core that offers no ctrl.
long prov_ctrl(BIO *b, int cmd, long num, void *ptr) { return kvrl_prov_upcall_ctrl(handle_of(b), cmd, num, ptr); }
// Marks the BIO ready although it has no core BIO yet; kvrl_bio_new_from_core_bio attaches that
// right after creation.
int prov_new(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}
// Gives back the reference that kvrl_bio_new_from_core_bio took. The upcall's answer is ignored,
// so destroying the BIO reports success either way.
int prov_free(BIO *b) {
    BIO_set_init(b, 0);
    kvrl_prov_upcall_free(handle_of(b));
    return 1;
}

}  // namespace

int kvrl_prov_take_bio_upcalls(const KVRL_DISPATCH *in) {
    using kvrl::dispatch::bind;
    bio_upcalls &u = *g_upcalls;
    // A function missing from the table is no failure here: its slot stays empty and shows up
    // later as the fallback of the matching upcall.
    kvrl::dispatch::take(
        in, keep, bind(KVRL_FUNC_BIO_NEW_FILE, u.new_file), bind(KVRL_FUNC_BIO_NEW_MEMBUF, u.new_membuf),
        bind(KVRL_FUNC_BIO_READ_EX, u.read_ex), bind(KVRL_FUNC_BIO_WRITE_EX, u.write_ex),
        bind(KVRL_FUNC_BIO_UP_REF, u.up_ref), bind(KVRL_FUNC_BIO_FREE, u.free), bind(KVRL_FUNC_BIO_VPRINTF, u.vprintf),
        bind(KVRL_FUNC_BIO_PUTS, u.puts), bind(KVRL_FUNC_BIO_GETS, u.gets), bind(KVRL_FUNC_BIO_CTRL, u.ctrl));
    return 1;
}

KVRL_CORE_BIO *kvrl_prov_upcall_new_file(const char *filename, const char *mode) {
    return call_or(g_upcalls->new_file, static_cast<KVRL_CORE_BIO *>(nullptr), filename, mode);
}

KVRL_CORE_BIO *kvrl_prov_upcall_new_membuf(const void *buf, int len) {
    return call_or(g_upcalls->new_membuf, static_cast<KVRL_CORE_BIO *>(nullptr), buf, len);
}

int kvrl_prov_upcall_read_ex(KVRL_CORE_BIO *bio, void *data, size_t len, size_t *read) {
    // With no upcall the answer is 0 and *read is not written, so callers must test the result
    // before using the count. The same holds for written below.
    return call_or(g_upcalls->read_ex, 0, bio, data, len, read);
}

int kvrl_prov_upcall_write_ex(KVRL_CORE_BIO *bio, const void *data, size_t len, size_t *written) {
    return call_or(g_upcalls->write_ex, 0, bio, data, len, written);
}

int kvrl_prov_upcall_gets(KVRL_CORE_BIO *bio, char *buf, int size) {
    // The fallback is -1 here and for puts, ctrl and vprintf, while read, write, up_ref and free
    // use 0.
    return call_or(g_upcalls->gets, -1, bio, buf, size);
}

int kvrl_prov_upcall_puts(KVRL_CORE_BIO *bio, const char *text) { return call_or(g_upcalls->puts, -1, bio, text); }

int kvrl_prov_upcall_ctrl(KVRL_CORE_BIO *bio, int cmd, long num, void *ptr) {
    return call_or(g_upcalls->ctrl, -1, bio, cmd, num, ptr);
}

int kvrl_prov_upcall_up_ref(KVRL_CORE_BIO *bio) { return call_or(g_upcalls->up_ref, 0, bio); }

int kvrl_prov_upcall_free(KVRL_CORE_BIO *bio) { return call_or(g_upcalls->free, 0, bio); }

int kvrl_prov_upcall_vprintf(KVRL_CORE_BIO *bio, const char *fmt, va_list args) {
    auto f = get(g_upcalls->vprintf);
    // A native argument list can be handed only to native code (the core's
    // own function, which is what the built-in providers are given).
    if (f == nullptr || !is_native_code(reinterpret_cast<const void *>(f))) {
        return -1;
    }
    va_list copy;
    // The callee consumes the copy, so the caller's own list stays usable after this call.
    va_copy(copy, args);
    const int r = f(bio, fmt, copy);
    va_end(copy);
    return r;
}

int kvrl_prov_core_bio_printf(KVRL_CORE_BIO *bio, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = kvrl_prov_upcall_vprintf(bio, fmt, ap);
    va_end(ap);
    return r;
}

// The caller owns the method. start_with_bio attaches it to the provider context, and the teardown
// of base and default frees it.
BIO_METHOD *kvrl_prov_make_core_bio_method(void) {
    BIO_METHOD *m = BIO_meth_new(BIO_TYPE_CORE_UPCALLS, "BIO to Core filter");
    // The chain stops at the first failure, so a null method never reaches a setter, and a partly
    // filled one is discarded instead of returned.
    if (m == nullptr || !BIO_meth_assign_write_ex(m, prov_write_ex) || !BIO_meth_assign_read_ex(m, prov_read_ex) ||
        !BIO_meth_assign_puts(m, prov_puts) || !BIO_meth_assign_gets(m, prov_gets) ||
        !BIO_meth_assign_ctrl(m, prov_ctrl) || !BIO_meth_assign_create(m, prov_new) ||
        !BIO_meth_assign_destroy(m, prov_free)) {
        BIO_meth_free(m);
        return nullptr;
    }
    return m;
}

// The new BIO holds its own reference to corebio, so the caller keeps its reference and still has
// to drop it.
BIO *kvrl_bio_new_from_core_bio(const PROV_CTX *ctx, KVRL_CORE_BIO *corebio) {
    BIO_METHOD *m = kvrl_prov_ctx_core_bio_method(ctx);
    if (m == nullptr) {
        return nullptr;
    }
    BIO *b = BIO_new(m);
    if (b == nullptr) {
        return nullptr;
    }
    // Also fails when the core offered no up_ref, since the fallback is 0.
    if (!kvrl_prov_upcall_up_ref(corebio)) {
        BIO_free(b);
        return nullptr;
    }
    // Done only once the reference is held, because prov_free drops a reference on whatever core
    // BIO is attached.
    BIO_set_data(b, corebio);
    return b;
}
