// The digest filter: every byte that passes, in either direction, goes
// into a digest context and on unchanged; a gets call gives the digest.
// The BIO's data is the digest context itself; "initialised" means that
// a digest is set.
#include <kovrel/bio.h>
#include <kovrel/evp.h>

#include "internal/bio.h"

namespace {

// Data meets next first and the digest second: a read digests the bytes next returned, a write
// those next accepted. Both directions feed the one context in the BIO's data, so reads and writes
// on the same BIO add to a single running digest. BIO_C_SET_MD picks the algorithm before data
// passes, md_gets finishes the computation, and BIO_C_RESET starts it again with the same
// algorithm. Commands without a case in md_ctrl go on to next.
EVP_MD_CTX *context(BIO *b) { return static_cast<EVP_MD_CTX *>(b->data); }

int md_new(BIO *b) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return 0;
    }
    b->data = ctx;
    b->flags = 0;
    b->init = 1;
    return 1;
}

// Frees whichever context the BIO holds now, which after BIO_C_SET_MD_CTX is the one the caller
// handed over.
int md_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    EVP_MD_CTX_free(context(b));
    kvrl::bio::detach(b);
    return 1;
}

int md_read(BIO *b, char *out, int outl) {
    if (out == nullptr || context(b) == nullptr || b->next == nullptr) {
        return 0;
    }
    const int r = BIO_read(b->next, out, outl);
    if (b->init != 0 && r > 0 && EVP_DigestUpdate(context(b), out, static_cast<size_t>(r)) == 0) {
        return -1;
    }
    // The retry state is taken over from next, so a caller who gets r <= 0 can ask this BIO
    // whether to try again.
    kvrl::bio::clear_retry(b);
    BIO_copy_next_retry(b);
    return r;
}

// The result is next's own count: of 100 bytes offered with 60 taken, 60 are digested and
// returned, and the caller offers the other 40 again.
int md_write(BIO *b, const char *in, int inl) {
    if (in == nullptr || inl <= 0) {
        return 0;
    }
    int r = 0;
    if (context(b) != nullptr && b->next != nullptr) {
        r = BIO_write(b->next, in, inl);
    }
    // Only what next took is digested, so a short write and its retry
    // digest every byte once.
    if (b->init != 0 && r > 0 && EVP_DigestUpdate(context(b), in, static_cast<size_t>(r)) == 0) {
        // Next already has the bytes here; with the retry state cleared, the 0 does not ask the
        // caller to send them again.
        kvrl::bio::clear_retry(b);
        return 0;
    }
    if (b->next != nullptr) {
        kvrl::bio::clear_retry(b);
        BIO_copy_next_retry(b);
    }
    return r;
}

int md_gets(BIO *b, char *buf, int size) {
    EVP_MD_CTX *ctx = context(b);
    // The digest is given whole or not at all: with SHA-256, a size of 31 returns 0 and leaves the
    // running digest untouched, while 32 is enough.
    if (size < EVP_MD_CTX_get_size_ex(ctx)) {
        return 0;
    }
    unsigned int len = 0;
    // This ends the computation in the context itself, so a reset or a new BIO_C_SET_MD must come
    // before more data is digested.
    if (EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char *>(buf), &len) == 0) {
        return -1;
    }
    return static_cast<int>(len);
}

long forward_with_retry(BIO *b, int cmd, long num, void *ptr) {
    kvrl::bio::clear_retry(b);
    const long r = BIO_ctrl(b->next, cmd, num, ptr);
    BIO_copy_next_retry(b);
    return r;
}

long md_ctrl(BIO *b, int cmd, long num, void *ptr) {
    EVP_MD_CTX *ctx = context(b);
    switch (cmd) {
    case BIO_C_RESET: {
        if (b->init == 0) {
            return 0;
        }
        // Initialising with the context's own algorithm drops the bytes digested so far; next is
        // reset only if this succeeds.
        const int r = EVP_DigestInit_ex(ctx, EVP_MD_CTX_get0_md(ctx), nullptr);
        return r > 0 ? BIO_ctrl(b->next, cmd, num, ptr) : r;
    }
    case BIO_C_EOF:
        return ctx == nullptr || b->next == nullptr ? 1 : BIO_ctrl(b->next, cmd, num, ptr);
    case BIO_C_FLUSH:
    case BIO_C_RUN_STATE_MACHINE:
        return forward_with_retry(b, cmd, num, ptr);
    case BIO_C_DUP_STATE: {
        BIO *dup = static_cast<BIO *>(ptr);
        // The copy includes the running state, so both chains continue from the bytes digested up
        // to here. The target needs its own context beforehand.
        if (EVP_MD_CTX_copy_ex(context(dup), ctx) == 0) {
            return 0;
        }
        b->init = 1;
        return 1;
    }
    case BIO_C_SET_MD: {
        const int r = EVP_DigestInit_ex(ctx, static_cast<const EVP_MD *>(ptr), nullptr);
        if (r > 0) {
            b->init = 1;
        }
        return r;
    }
    case BIO_C_GET_MD:
        if (b->init == 0) {
            return 0;
        }
        *static_cast<const EVP_MD **>(ptr) = EVP_MD_CTX_get0_md(ctx);
        return 1;
    case BIO_C_GET_MD_CTX:
        *static_cast<EVP_MD_CTX **>(ptr) = ctx;
        // The pointer given out stays owned by the BIO. A caller can set a digest through it
        // directly, without BIO_C_SET_MD, and md_read and md_write digest only while init is set.
        b->init = 1;
        return 1;
    case BIO_C_SET_MD_CTX:
        if (b->init == 0) {
            return 0;
        }
        // The BIO owns the context it is given, and the one it held goes:
        // nobody else would free it.
        if (ptr != ctx) {
            EVP_MD_CTX_free(ctx);
            b->data = ptr;
        }
        return 1;
    default:
        return BIO_ctrl(b->next, cmd, num, ptr);
    }
}

long md_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    return b->next != nullptr ? BIO_callback_ctrl(b->next, cmd, fp) : 0;
}

constexpr BIO_METHOD kMessageDigest = {
    .type = BIO_TYPE_MD,
    .name = "message digest",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = md_write,
    .bread_ex = bio_read_old_adapter,
    .bread = md_read,
    .bgets = md_gets,
    .ctrl = md_ctrl,
    .create = md_new,
    .destroy = md_free,
    .callback_ctrl = md_callback_ctrl,
};

}  // namespace

extern "C" const BIO_METHOD *BIO_f_md(void) { return &kMessageDigest; }
