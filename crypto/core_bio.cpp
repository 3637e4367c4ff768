// The core's side of the BIO bridge: the handles through which an
// application's BIO is lent to a provider, and the core's BIO functions
// (identifiers 40 to 50 of the core's dispatch table).
#include "internal/bio_core.h"

#include <kovrel/bio.h>

#include "internal/asn1_stream.h"
#include "internal/bio.h"
#include "internal/core_dispatch.h"
#include "internal/handout.h"
#include "internal/mem.h"

#include <atomic>
#include <cstdio>

// Wraps a BIO in a counted handle, so that a provider can use it without holding the BIO itself.
// Each handle owns one BIO reference, either taken over from a BIO created here or added to a
// caller's BIO, and gives it back when its own count reaches 0. The read, write, text and control
// functions pass through to the BIO inside and expect a live handle. The kvrl::core functions add
// variants of the control call, one of them taking its arguments from m68k registers.
struct kvrl_core_bio_st {
    std::atomic<int> refcnt{1};
    BIO *bio;  // one reference, the handle's
};

namespace {

// A handle that takes over the creation reference of a new BIO.
KVRL_CORE_BIO *wrap_new(BIO *bio) {
    if (bio == nullptr) {
        return nullptr;
    }
    auto *cb = kvrl::create<kvrl_core_bio_st>();
    if (cb == nullptr) {
        // The reference was already this function's to dispose of, so it must go when no handle
        // can hold it.
        BIO_free(bio);
        return nullptr;
    }
    cb->bio = bio;
    return cb;
}

}  // namespace

KVRL_CORE_BIO *kvrl_core_bio_new_from_bio(BIO *bio) {
    auto *cb = kvrl::create<kvrl_core_bio_st>();
    if (cb == nullptr) {
        return nullptr;
    }
    // The caller keeps its own reference; without this extra one the handle's final free would
    // give up the caller's.
    if (!BIO_up_ref(bio)) {
        kvrl::destroy(cb);
        return nullptr;
    }
    cb->bio = bio;
    return cb;
}

KVRL_CORE_BIO *kvrl_core_bio_new_file(const char *filename, const char *mode) {
    return wrap_new(BIO_new_file(filename, mode));
}

KVRL_CORE_BIO *kvrl_core_bio_new_membuf(const void *buf, int len) { return wrap_new(BIO_new_mem_buf(buf, len)); }

int kvrl_core_bio_read_ex(KVRL_CORE_BIO *cb, void *data, size_t dlen, size_t *readbytes) {
    return BIO_read_ex(cb->bio, data, dlen, readbytes);
}

int kvrl_core_bio_write_ex(KVRL_CORE_BIO *cb, const void *data, size_t dlen, size_t *written) {
    return BIO_write_ex(cb->bio, data, dlen, written);
}

int kvrl_core_bio_gets(KVRL_CORE_BIO *cb, char *buf, int size) { return BIO_gets(cb->bio, buf, size); }

int kvrl_core_bio_puts(KVRL_CORE_BIO *cb, const char *text) { return BIO_puts(cb->bio, text); }

int kvrl_core_bio_ctrl(KVRL_CORE_BIO *cb, int cmd, long larg, void *parg) {
    return static_cast<int>(BIO_ctrl(cb->bio, cmd, larg, parg));
}

int kvrl_core_bio_up_ref(KVRL_CORE_BIO *cb) {
    cb->refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int kvrl_core_bio_free(KVRL_CORE_BIO *cb) {
    if (cb == nullptr) {
        return 1;
    }
    // fetch_sub returns the count before the decrement: 2 means another holder remains, 1 means
    // this was the last and the handle goes. The ordering makes writes of earlier holders visible
    // before the handle is destroyed.
    if (cb->refcnt.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return 1;
    }
    const int r = BIO_free(cb->bio);
    kvrl::destroy(cb);
    return r;
}

int kvrl_core_bio_vprintf(KVRL_CORE_BIO *cb, const char *fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int r = BIO_printf_va(cb->bio, fmt, copy);
    va_end(copy);
    return r;
}

namespace kvrl::core {

int bio_ctrl_app(KVRL_CORE_BIO *cb, int cmd, long larg, void *parg) {
    return static_cast<int>(kvrl::asn1::HandedCtrl::call(cb->bio, cmd, larg, parg));
}

namespace {

int bio_ctrl_for_m68k(KVRL_CORE_BIO *cb, int cmd, long larg, void *parg) {
    // Kept as a long until for_m68k has been given it; only the returned value is narrowed to int.
    const long r = kvrl::asn1::HandedCtrl::call(cb->bio, cmd, larg, parg);
    kvrl::asn1::HandedCtrl::for_m68k(r, cb->bio, cmd, larg, parg);
    return static_cast<int>(r);
}

}  // namespace

kvrl_m68k_reg bio_ctrl_m68k(kvrl_m68k_reg *regs) noexcept {
    return kvrl::handout::M68kCall<&bio_ctrl_for_m68k>::call(regs);
}

int bio_write_text(KVRL_CORE_BIO *cb, const char *text, int len) { return BIO_write(cb->bio, text, len); }

int bio_vsnprintf(char *buf, size_t n, const char *fmt, va_list args) {
    const int r = std::vsnprintf(buf, n, fmt, args);
    // With n = 8, seven characters fit and give 7, while eight give -1, because the terminator
    // needs a place. Truncated text thus counts as a failure.
    return r >= 0 && static_cast<size_t>(r) < n ? r : -1;
}

}  // namespace kvrl::core
