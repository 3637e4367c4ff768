// BN_CTX: a pool of scratch numbers handed out in nested frames.  The pool
// grows by blocks of 16 numbers and never shrinks; numbers keep their word
// arrays between uses, so a warm context allocates nothing.
#include "internal/bn.h"

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/bio.h>

#include <cstring>

namespace {

// BN_CTX_start saves the count of numbers in use, BN_CTX_get takes the next one from the pool, and
// BN_CTX_end hands back everything taken since the matching start. Numbers are therefore released
// strictly last in, first out, and a pointer from BN_CTX_get must not be used after its frame
// ends. A failed start or get is remembered in the context, so later gets return null while starts
// and ends still pair up.
constexpr unsigned kPoolSize = 16;
constexpr unsigned kStartFrames = 32;

struct BN_POOL_ITEM {
    BIGNUM vals[kPoolSize];
    BN_POOL_ITEM *prev;
    BN_POOL_ITEM *next;
};

struct BN_POOL {
    BN_POOL_ITEM *head, *current, *tail;
    // Both count numbers, not blocks; size is a multiple of kPoolSize.
    unsigned used, size;
};

struct BN_STACK {
    // Each entry is the context's used count at the moment its frame was opened.
    unsigned *indexes;
    unsigned depth, size;
};

}  // namespace

struct bignum_ctx {
    BN_POOL pool;
    BN_STACK stack;
    // Moves in step with pool.used: both rise on a successful get and fall together at the end of
    // a frame.
    unsigned used;
    // Counts the open frames that were never pushed on the stack, so that their ends pop nothing.
    int err_stack;
    int too_many;
    int flags;
    KVRL_LIB_CTX *libctx;
};

namespace {

void pool_release_all(BN_POOL *p) {
    while (p->head != nullptr) {
        BIGNUM *bn = p->head->vals;
        for (unsigned i = 0; i < kPoolSize; ++i, ++bn) {
            // The numbers are embedded in the block, so those holding a word array are cleared one
            // by one before the block itself is freed.
            if (bn->d != nullptr) {
                BN_clear_free(bn);
            }
        }
        p->current = p->head->next;
        KVRL_FREE(p->head);
        p->head = p->current;
    }
}

BIGNUM *pool_get(BN_POOL *p, int flag) {
    // Every block is full, so a new one is linked at the tail. If the allocation fails, the pool
    // is left unchanged.
    if (p->used == p->size) {
        auto *item = static_cast<BN_POOL_ITEM *>(KVRL_MALLOC(sizeof(BN_POOL_ITEM)));
        if (item == nullptr) {
            return nullptr;
        }
        for (BIGNUM &bn : item->vals) {
            bn_init(&bn);
            if ((flag & BN_FLG_SECURE) != 0) {
                BN_set_flags(&bn, BN_FLG_SECURE);
            }
        }
        item->prev = p->tail;
        item->next = nullptr;
        if (p->head == nullptr) {
            p->head = p->current = p->tail = item;
        } else {
            p->tail->next = item;
            p->tail = item;
            p->current = item;
        }
        p->size += kPoolSize;
        p->used++;
        return item->vals;
    }
    // After a full release current may be null, so it is set again from head.
    if (p->used == 0) {
        p->current = p->head;
    } else if ((p->used % kPoolSize) == 0) {
        p->current = p->current->next;
    }
    return p->current->vals + ((p->used++) % kPoolSize);
}

void pool_release(BN_POOL *p, unsigned num) {
    // Walks back from the last number in use, changing block whenever it passes index 0. With used
    // 18 and num 3, offset goes 1, 0, 15 (previous block), 14, and used becomes 15. The caller
    // must not pass more than used.
    unsigned offset = (p->used - 1) % kPoolSize;
    p->used -= num;
    while (num-- != 0) {
        if (offset == 0) {
            offset = kPoolSize - 1;
            p->current = p->current->prev;
        } else {
            --offset;
        }
    }
}

int stack_push(BN_STACK *st, unsigned idx) {
    if (st->depth == st->size) {
        // Capacity runs 32, 48, 72 and so on. The old array is freed only after the copy, so a
        // failed allocation leaves the open frames intact.
        unsigned newsize = st->size == 0 ? kStartFrames : st->size * 3 / 2;
        auto *newitems = static_cast<unsigned *>(KVRL_MALLOC_ARRAY(newsize, sizeof(unsigned)));
        if (newitems == nullptr) {
            return 0;
        }
        if (st->depth != 0) {
            std::memcpy(newitems, st->indexes, sizeof(unsigned) * st->depth);
        }
        KVRL_FREE(st->indexes);
        st->indexes = newitems;
        st->size = newsize;
    }
    st->indexes[st->depth++] = idx;
    return 1;
}

BN_CTX *ctx_new(KVRL_LIB_CTX *libctx, int flags) {
    // Zero filling is what makes the pool and stack valid and empty; no block is allocated until
    // the first BN_CTX_get.
    auto *ret = static_cast<BN_CTX *>(KVRL_ZALLOC(sizeof(BN_CTX)));
    if (ret == nullptr) {
        return nullptr;
    }
    ret->libctx = libctx;
    ret->flags = flags;
    return ret;
}

}  // namespace

extern "C" {

BN_CTX *BN_CTX_new_ex(KVRL_LIB_CTX *ctx) { return ctx_new(ctx, 0); }
BN_CTX *BN_CTX_new(void) { return ctx_new(nullptr, 0); }
BN_CTX *BN_CTX_secure_new_ex(KVRL_LIB_CTX *ctx) { return ctx_new(ctx, BN_FLG_SECURE); }
BN_CTX *BN_CTX_secure_new(void) { return ctx_new(nullptr, BN_FLG_SECURE); }

void BN_CTX_free(BN_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    KVRL_FREE(ctx->stack.indexes);
    pool_release_all(&ctx->pool);
    KVRL_FREE(ctx);
}

void BN_CTX_start(BN_CTX *ctx) {
    // Once something has failed, nested starts are only counted, which keeps the stack matched to
    // the frames that were really opened.
    if (ctx->err_stack != 0 || ctx->too_many != 0) {
        ctx->err_stack++;
    } else if (!stack_push(&ctx->stack, ctx->used)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
        ctx->err_stack++;
    }
}

void BN_CTX_end(BN_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->err_stack != 0) {
        ctx->err_stack--;
        return;
    }
    // An end without its start is a broken caller, not an input error:
    // reading the frame array below its bottom would corrupt the pool.
    if (ctx->stack.depth == 0) {
        kvrl_fatal_internal_error("BN_CTX_end without BN_CTX_start", __FILE__, __LINE__);
    }
    unsigned fp = ctx->stack.indexes[--ctx->stack.depth];
    if (fp < ctx->used) {
        pool_release(&ctx->pool, ctx->used - fp);
    }
    ctx->used = fp;
    // The frame in which a get failed is now closed, so the enclosing frame can take numbers
    // again.
    ctx->too_many = 0;
}

BIGNUM *BN_CTX_get(BN_CTX *ctx) {
    if (ctx->err_stack != 0 || ctx->too_many != 0) {
        return nullptr;
    }
    BIGNUM *ret = pool_get(&ctx->pool, ctx->flags);
    if (ret == nullptr) {
        // Makes every later get in this frame return null too, so a caller taking several numbers
        // in a row need only check the last.
        ctx->too_many = 1;
        KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
        return nullptr;
    }
    BN_zero(ret);
    // A number is reused with its old flags, so the constant-time mark of the previous user is
    // removed; a caller that needs it sets it after each get.
    ret->flags &= ~BN_FLG_CONSTTIME;
    ctx->used++;
    return ret;
}

KVRL_LIB_CTX *kvrl_bn_get_libctx(BN_CTX *ctx) { return ctx == nullptr ? nullptr : ctx->libctx; }

void bn_ctx_dump(BIO *bio, const char *text, BN_CTX *ctx) {
    BIO_printf(bio, "%s\n", text);
    BIO_printf(bio, "  (%16p): ", static_cast<void *>(ctx));
    // The numbers in use are the first `used` of the pool, block by block.
    const BN_POOL_ITEM *item = ctx->pool.head;
    for (unsigned i = 0; i < ctx->used; ++i) {
        if (i != 0 && i % kPoolSize == 0) {
            item = item->next;
        }
        // Prints the allocated capacity in words, in hexadecimal, not the number's value.
        BIO_printf(bio, "%03x ", static_cast<unsigned>(item->vals[i % kPoolSize].dmax));
    }
    BIO_printf(bio, "\n");
    // The mark line keeps the listing's established layout: a mark takes
    // two columns of the counter, so marks after the first drift right of
    // their frame's first number.  Nothing in the library reads it.
    BIO_printf(bio, "   %16s : ", "");
    unsigned c = 0;
    for (unsigned f = 0; f < ctx->stack.depth; ++f) {
        for (; c < ctx->stack.indexes[f]; ++c) {
            BIO_printf(bio, "    ");
        }
        BIO_printf(bio, "^^^ ");
        c += 2;
    }
    BIO_printf(bio, "\n");
}

}  // extern "C"
