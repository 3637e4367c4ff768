// The built-in providers' side of the BIO bridge: the core's BIO upcalls,
// taken from its dispatch table at a provider's start and kept for the
// opener's life, and the run-time method "BIO to Core filter" whose BIOs
// read and write the core's BIOs through them.
#include "internal/prov_common.h"

#include "internal/bio.h"
#include "internal/bridge.h"
#include "internal/opener_data.h"
#include "internal/platform.h"

#include <atomic>
#include <cstdarg>

namespace {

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
template <class F>
void keep(F &slot, void (*fn)(void)) {
    F expected = nullptr;
    std::atomic_ref<F>(slot).compare_exchange_strong(expected, reinterpret_cast<F>(fn), std::memory_order_acq_rel);
}

template <class F>
F get(F &slot) {
    return std::atomic_ref<F>(slot).load(std::memory_order_acquire);
}

KVRL_CORE_BIO *handle_of(BIO *b) { return static_cast<KVRL_CORE_BIO *>(BIO_get_data(b)); }

int prov_write_ex(BIO *b, const char *data, size_t len, size_t *written) {
    return kvrl_prov_upcall_write_ex(handle_of(b), data, len, written);
}
int prov_read_ex(BIO *b, char *data, size_t len, size_t *read) {
    return kvrl_prov_upcall_read_ex(handle_of(b), data, len, read);
}
int prov_puts(BIO *b, const char *text) { return kvrl_prov_upcall_puts(handle_of(b), text); }
int prov_gets(BIO *b, char *buf, int size) { return kvrl_prov_upcall_gets(handle_of(b), buf, size); }
long prov_ctrl(BIO *b, int cmd, long num, void *ptr) { return kvrl_prov_upcall_ctrl(handle_of(b), cmd, num, ptr); }
int prov_new(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}
int prov_free(BIO *b) {
    BIO_set_init(b, 0);
    kvrl_prov_upcall_free(handle_of(b));
    return 1;
}

}  // namespace

int kvrl_prov_take_bio_upcalls(const KVRL_DISPATCH *in) {
    bio_upcalls &u = *g_upcalls;
    for (const KVRL_DISPATCH *d = in; d != nullptr && d->function_id != 0; ++d) {
        switch (d->function_id) {
        case KVRL_FUNC_BIO_NEW_FILE:
            keep(u.new_file, d->function);
            break;
        case KVRL_FUNC_BIO_NEW_MEMBUF:
            keep(u.new_membuf, d->function);
            break;
        case KVRL_FUNC_BIO_READ_EX:
            keep(u.read_ex, d->function);
            break;
        case KVRL_FUNC_BIO_WRITE_EX:
            keep(u.write_ex, d->function);
            break;
        case KVRL_FUNC_BIO_UP_REF:
            keep(u.up_ref, d->function);
            break;
        case KVRL_FUNC_BIO_FREE:
            keep(u.free, d->function);
            break;
        case KVRL_FUNC_BIO_VPRINTF:
            keep(u.vprintf, d->function);
            break;
        case KVRL_FUNC_BIO_PUTS:
            keep(u.puts, d->function);
            break;
        case KVRL_FUNC_BIO_GETS:
            keep(u.gets, d->function);
            break;
        case KVRL_FUNC_BIO_CTRL:
            keep(u.ctrl, d->function);
            break;
        default:
            break;
        }
    }
    return 1;
}

KVRL_CORE_BIO *kvrl_prov_upcall_new_file(const char *filename, const char *mode) {
    auto f = get(g_upcalls->new_file);
    return f != nullptr ? kvrl::call_app(f, filename, mode) : nullptr;
}

KVRL_CORE_BIO *kvrl_prov_upcall_new_membuf(const void *buf, int len) {
    auto f = get(g_upcalls->new_membuf);
    return f != nullptr ? kvrl::call_app(f, buf, len) : nullptr;
}

int kvrl_prov_upcall_read_ex(KVRL_CORE_BIO *bio, void *data, size_t len, size_t *read) {
    auto f = get(g_upcalls->read_ex);
    return f != nullptr ? kvrl::call_app(f, bio, data, len, read) : 0;
}

int kvrl_prov_upcall_write_ex(KVRL_CORE_BIO *bio, const void *data, size_t len, size_t *written) {
    auto f = get(g_upcalls->write_ex);
    return f != nullptr ? kvrl::call_app(f, bio, data, len, written) : 0;
}

int kvrl_prov_upcall_gets(KVRL_CORE_BIO *bio, char *buf, int size) {
    auto f = get(g_upcalls->gets);
    return f != nullptr ? kvrl::call_app(f, bio, buf, size) : -1;
}

int kvrl_prov_upcall_puts(KVRL_CORE_BIO *bio, const char *text) {
    auto f = get(g_upcalls->puts);
    return f != nullptr ? kvrl::call_app(f, bio, text) : -1;
}

int kvrl_prov_upcall_ctrl(KVRL_CORE_BIO *bio, int cmd, long num, void *ptr) {
    auto f = get(g_upcalls->ctrl);
    return f != nullptr ? kvrl::call_app(f, bio, cmd, num, ptr) : -1;
}

int kvrl_prov_upcall_up_ref(KVRL_CORE_BIO *bio) {
    auto f = get(g_upcalls->up_ref);
    return f != nullptr ? kvrl::call_app(f, bio) : 0;
}

int kvrl_prov_upcall_free(KVRL_CORE_BIO *bio) {
    auto f = get(g_upcalls->free);
    return f != nullptr ? kvrl::call_app(f, bio) : 0;
}

int kvrl_prov_upcall_vprintf(KVRL_CORE_BIO *bio, const char *fmt, va_list args) {
    auto f = get(g_upcalls->vprintf);
    // A native argument list can be handed only to native code (the core's
    // own function, which is what the built-in providers are given).
    if (f == nullptr || !is_native_code(reinterpret_cast<const void *>(f))) {
        return -1;
    }
    va_list copy;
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

BIO_METHOD *kvrl_prov_make_core_bio_method(void) {
    BIO_METHOD *m = BIO_meth_new(BIO_TYPE_CORE_UPCALLS, "BIO to Core filter");
    if (m == nullptr || !BIO_meth_assign_write_ex(m, prov_write_ex) || !BIO_meth_assign_read_ex(m, prov_read_ex) ||
        !BIO_meth_assign_puts(m, prov_puts) || !BIO_meth_assign_gets(m, prov_gets) ||
        !BIO_meth_assign_ctrl(m, prov_ctrl) || !BIO_meth_assign_create(m, prov_new) ||
        !BIO_meth_assign_destroy(m, prov_free)) {
        BIO_meth_free(m);
        return nullptr;
    }
    return m;
}

BIO *kvrl_bio_new_from_core_bio(const PROV_CTX *ctx, KVRL_CORE_BIO *corebio) {
    BIO_METHOD *m = kvrl_prov_ctx_core_bio_method(ctx);
    if (m == nullptr) {
        return nullptr;
    }
    BIO *b = BIO_new(m);
    if (b == nullptr) {
        return nullptr;
    }
    if (!kvrl_prov_upcall_up_ref(corebio)) {
        BIO_free(b);
        return nullptr;
    }
    BIO_set_data(b, corebio);
    return b;
}
