// The core BIO bridge: the handle through which the core lends an
// application's BIO to a provider, and the BIO upcalls a library context
// keeps when it is made from a core dispatch table.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/core.h>

#include <cstdarg>
#include <cstddef>

// A lent BIO: a reference count (changed atomically) and one reference to
// the BIO.
KVRL_CORE_BIO *kvrl_core_bio_new_from_bio(BIO *bio);

// The core's BIO functions of its dispatch table (identifiers 40 to 46 and
// 48 to 50), each on the handle's BIO.
KVRL_CORE_BIO *kvrl_core_bio_new_file(const char *filename, const char *mode);
KVRL_CORE_BIO *kvrl_core_bio_new_membuf(const void *buf, int len);
int kvrl_core_bio_read_ex(KVRL_CORE_BIO *cb, void *data, size_t dlen, size_t *readbytes);
int kvrl_core_bio_write_ex(KVRL_CORE_BIO *cb, const void *data, size_t dlen, size_t *written);
int kvrl_core_bio_up_ref(KVRL_CORE_BIO *cb);
int kvrl_core_bio_free(KVRL_CORE_BIO *cb);
int kvrl_core_bio_vprintf(KVRL_CORE_BIO *cb, const char *fmt, va_list args);
int kvrl_core_bio_puts(KVRL_CORE_BIO *cb, const char *text);
int kvrl_core_bio_gets(KVRL_CORE_BIO *cb, char *buf, int size);
int kvrl_core_bio_ctrl(KVRL_CORE_BIO *cb, int cmd, long larg, void *parg);

// The BIO upcalls of a context (object index 17), in this order.
struct BIO_CORE_UPCALLS {
    int (*read_ex)(KVRL_CORE_BIO *bio, void *data, size_t len, size_t *read);
    int (*write_ex)(KVRL_CORE_BIO *bio, const void *data, size_t len, size_t *written);
    int (*gets)(KVRL_CORE_BIO *bio, char *buf, int size);
    int (*puts)(KVRL_CORE_BIO *bio, const char *text);
    int (*ctrl)(KVRL_CORE_BIO *bio, int cmd, long num, void *ptr);
    int (*up_ref)(KVRL_CORE_BIO *bio);
    int (*free)(KVRL_CORE_BIO *bio);
};

BIO_CORE_UPCALLS *kvrl_bio_core_globals_new(KVRL_LIB_CTX *ctx);
void kvrl_bio_core_globals_free(BIO_CORE_UPCALLS *upcalls);
// Keeps the BIO functions of a dispatch table in the context's record; the
// first function of an identifier stays.  1, or 0 without a record.
int kvrl_bio_init_core(KVRL_LIB_CTX *ctx, const KVRL_DISPATCH *in);
