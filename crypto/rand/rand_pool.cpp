// The entropy pool, the platform's entropy and nonce sources and the
// core's seeding upcalls.
//
// The only source credited with entropy is the task's entropy unit, whose
// bytes count 8 bits each.  Clock jitter is not gathered as a top-up: its
// samples (the E-clock's low byte after a one-microsecond wait) would be
// credited 2 bits each with no health test behind the credit, and a seed
// that rests on such a guess may be far weaker than its count says.  When
// the unit delivers too little the pool stays short and every caller
// fails: seeding fails closed.
#include "internal/rand.h"

#include <kovrel/err.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/threads.h"

#include <cstring>

namespace {

// Starting sizes for a pool whose min_len is no larger; kvrl_rand_pool_new picks one by kind and
// rand_pool_grow enlarges the buffer later.
constexpr size_t kSecureStart = 16;
constexpr size_t kPlainStart = 48;
// Four 32-bit words at offsets 0, 4, 8 and 12: task, thread, seconds and microseconds.
constexpr size_t kNonceRecord = 16;

// The flag given here must also be given to pool_release for the same block; the pool record keeps
// it so that the two agree.
unsigned char *pool_alloc(size_t n, bool secure) {
    return static_cast<unsigned char *>(secure ? CRYPTO_secure_mem_alloc_zero(n, __FILE__, __LINE__)
                                               : CRYPTO_mem_alloc_zero(n, __FILE__, __LINE__));
}

void pool_release(unsigned char *p, size_t n, bool secure) {
    if (secure) {
        CRYPTO_secure_mem_wipe_release(p, n, __FILE__, __LINE__);
    } else {
        CRYPTO_mem_wipe_release(p, n, __FILE__, __LINE__);
    }
}

// Makes room for needed more bytes by moving the contents to a larger zeroed buffer. On failure
// the old buffer and contents stay as they were. On success the buffer may have moved, so pointers
// taken into it earlier are stale.
[[nodiscard]] int rand_pool_grow(RAND_POOL *pool, size_t needed) {
    if (pool->alloc_len - pool->len >= needed) {
        return 1;
    }
    // An attached pool borrows its buffer, so it must not be replaced or released here. The
    // max_len test also makes the loop below end: once cap equals max_len the room is enough.
    if (pool->attached != 0 || pool->max_len - pool->len < needed) {
        KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    size_t cap = pool->alloc_len;
    // Doubles until the room fits, then settles for max_len where doubling would reach or pass it.
    // With cap 48, len 40, needed 100 and max_len 150, cap goes 48, 96, 150 and leaves 110 free.
    // Comparing with max_len / 2 also keeps cap * 2 from overflowing.
    while (cap - pool->len < needed) {
        cap = cap < pool->max_len / 2 ? cap * 2 : pool->max_len;
    }
    unsigned char *fresh = pool_alloc(cap, pool->secure != 0);
    if (fresh == nullptr) {
        return 0;
    }
    if (pool->len > 0) {
        std::memcpy(fresh, pool->buffer, pool->len);
    }
    // The old block still holds the copied bytes, so it is wiped over its whole allocated size,
    // not just len.
    pool_release(pool->buffer, pool->alloc_len, pool->secure != 0);
    pool->buffer = fresh;
    pool->alloc_len = cap;
    return 1;
}

void put_word(unsigned char *p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// Builds an empty pool that owns its buffer. The buffer starts at the larger of min_len and the
// start size, cut to max_len: with min_len 10 and max_len 12 a secure pool starts at 12, not 16.
RAND_POOL *kvrl_rand_pool_new(int entropy_requested, int secure, size_t min_len, size_t max_len) {
    auto *pool = static_cast<RAND_POOL *>(KVRL_ZALLOC(sizeof(RAND_POOL)));
    if (pool == nullptr) {
        return nullptr;
    }
    pool->min_len = min_len;
    pool->max_len = max_len > KVRL_RAND_POOL_MAX_LENGTH ? KVRL_RAND_POOL_MAX_LENGTH : max_len;
    size_t start = secure != 0 ? kSecureStart : kPlainStart;
    pool->alloc_len = min_len > start ? min_len : start;
    if (pool->alloc_len > pool->max_len) {
        pool->alloc_len = pool->max_len;
    }
    // A max_len of zero still gets a one-byte block, so that a null buffer can only mean a failed
    // allocation here and a detached buffer later.
    pool->buffer = pool_alloc(pool->alloc_len > 0 ? pool->alloc_len : 1, secure != 0);
    if (pool->buffer == nullptr) {
        KVRL_FREE(pool);
        return nullptr;
    }
    // A negative request becomes zero; cast directly it would turn into a huge size_t.
    pool->entropy_requested = entropy_requested > 0 ? static_cast<size_t>(entropy_requested) : 0;
    pool->secure = secure != 0 ? 1 : 0;
    return pool;
}

// Wraps len bytes that stay the caller's. All the lengths are equal, so nothing can be added, and
// entropy_requested stays zero, so kvrl_rand_pool_entropy_available reports the given entropy as
// it is.
RAND_POOL *kvrl_rand_pool_attach(const unsigned char *buffer, size_t len, size_t entropy) {
    auto *pool = static_cast<RAND_POOL *>(KVRL_ZALLOC(sizeof(RAND_POOL)));
    if (pool == nullptr) {
        return nullptr;
    }
    pool->buffer = const_cast<unsigned char *>(buffer);
    pool->len = pool->min_len = pool->max_len = pool->alloc_len = len;
    pool->attached = 1;
    pool->entropy = entropy;
    return pool;
}

void kvrl_rand_pool_free(RAND_POOL *pool) {
    if (pool == nullptr) {
        return;
    }
    // Skips a borrowed buffer, which is the caller's, and a detached one, which has a new owner.
    if (pool->attached == 0 && pool->buffer != nullptr) {
        pool_release(pool->buffer, pool->alloc_len, pool->secure != 0);
    }
    KVRL_FREE(pool);
}

const unsigned char *kvrl_rand_pool_buffer(RAND_POOL *pool) { return pool->buffer; }
size_t kvrl_rand_pool_length(RAND_POOL *pool) { return pool->len; }
size_t kvrl_rand_pool_entropy(RAND_POOL *pool) { return pool->entropy; }

// Hands the buffer to the caller, who must release it with the matching allocator or give it back
// through kvrl_rand_pool_reattach. len is kept, because reattaching uses it as the number of bytes
// to wipe.
unsigned char *kvrl_rand_pool_detach(RAND_POOL *pool) {
    unsigned char *b = pool->buffer;
    pool->buffer = nullptr;
    pool->entropy = 0;
    return b;
}

// Expects the buffer that was detached from this pool, since alloc_len and the secure flag still
// describe that one. The pool is empty afterwards but keeps its room.
void kvrl_rand_pool_reattach(RAND_POOL *pool, unsigned char *buffer) {
    pool->buffer = buffer;
    KOVREL_mem_wipe(pool->buffer, pool->len);
    pool->len = 0;
}

// All or nothing: zero unless both the entropy request and min_len are met, so a partly filled
// pool reads as a failure.
size_t kvrl_rand_pool_entropy_available(RAND_POOL *pool) {
    if (pool->entropy < pool->entropy_requested || pool->len < pool->min_len) {
        return 0;
    }
    return pool->entropy;
}

size_t kvrl_rand_pool_entropy_needed(RAND_POOL *pool) {
    return pool->entropy < pool->entropy_requested ? pool->entropy_requested - pool->entropy : 0;
}

// Turns the missing entropy into a byte count and reserves that room. entropy_factor is the number
// of data bits that carry one bit of entropy. Zero can mean failure or that nothing is missing, so
// callers have to judge the result by kvrl_rand_pool_entropy_available.
size_t kvrl_rand_pool_bytes_needed(RAND_POOL *pool, unsigned int entropy_factor) {
    const size_t e = kvrl_rand_pool_entropy_needed(pool);
    if (entropy_factor == 0) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_ARGUMENT_OUT_OF_RANGE);
        return 0;
    }
    // Rounds up to whole bytes: 100 missing bits at factor 2 give (200 + 7) / 8 = 25 bytes.
    size_t n = (entropy_factor * e + 7) / 8;
    if (n > pool->max_len - pool->len) {
        KVRL_RAISE_DATA(ERR_LIB_RAND, RAND_R_RANDOM_POOL_OVERFLOW,
                        "entropy_factor=%u, entropy_needed=%zu, bytes_needed=%zu,pool->max_len=%zu, pool->len=%zu",
                        entropy_factor, e, n, pool->max_len, pool->len);
        return 0;
    }
    // min_len can ask for more than the entropy does. With 256 bits missing, an empty pool and
    // min_len 48, n rises from 32 to 48.
    if (pool->len < pool->min_len && pool->min_len - pool->len > n) {
        n = pool->min_len - pool->len;
    }
    // Zeroing both lengths leaves no room, so later non-empty additions are refused instead of
    // filling a pool that could not grow.
    if (!rand_pool_grow(pool, n)) {
        pool->len = 0;
        pool->max_len = 0;
        return 0;
    }
    return n;
}

size_t kvrl_rand_pool_bytes_remaining(RAND_POOL *pool) { return pool->max_len - pool->len; }

// Copies data in and credits entropy, counted in bits, on the caller's word.
int kvrl_rand_pool_add(RAND_POOL *pool, const unsigned char *data, size_t len, size_t entropy) {
    if (len > pool->max_len - pool->len) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_ENTROPY_INPUT_TOO_LONG);
        return 0;
    }
    if (pool->buffer == nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (len == 0) {
        return 1;
    }
    // The alloc_len test matters when the buffer is full: its end address may then be the start of
    // an unrelated block, which is a valid source.
    if (data == pool->buffer + pool->len && pool->len < pool->alloc_len) {
        // The bytes were written in place: that is add_begin/add_end's job.
        KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (!rand_pool_grow(pool, len)) {
        return 0;
    }
    std::memcpy(pool->buffer + pool->len, data, len);
    pool->len += len;
    pool->entropy += entropy;
    return 1;
}

// First half of an in-place write: returns where up to len bytes may be written, but counts
// nothing. kvrl_rand_pool_add_end must follow before any other addition, or the bytes are
// overwritten.
unsigned char *kvrl_rand_pool_add_begin(RAND_POOL *pool, size_t len) {
    if (len == 0) {
        return nullptr;
    }
    if (len > pool->max_len - pool->len) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_RANDOM_POOL_OVERFLOW);
        return nullptr;
    }
    if (pool->buffer == nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    if (!rand_pool_grow(pool, len)) {
        return nullptr;
    }
    return pool->buffer + pool->len;
}

// Commits len bytes already written at the end of the pool. The check is against alloc_len because
// those bytes must lie inside the present buffer.
int kvrl_rand_pool_add_end(RAND_POOL *pool, size_t len, size_t entropy) {
    if (len > pool->alloc_len - pool->len) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_RANDOM_POOL_OVERFLOW);
        return 0;
    }
    if (len > 0) {
        pool->len += len;
        pool->entropy += entropy;
    }
    return 1;
}

// Folds additional input into the existing bytes without changing length or credited entropy. An
// empty pool is refused, as the index below would divide by zero.
int kvrl_rand_pool_adin_mix_in(RAND_POOL *pool, const unsigned char *adin, size_t adin_len) {
    if (adin == nullptr || adin_len == 0) {
        return 1;
    }
    if (pool->buffer == nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (pool->len == 0) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_RANDOM_POOL_IS_EMPTY);
        return 0;
    }
    // Input longer than the pool wraps around: with len 32, adin[32] lands on buffer[0] again.
    for (size_t i = 0; i < adin_len; ++i) {
        pool->buffer[i % pool->len] ^= adin[i];
    }
    return 1;
}

// Fills the pool by repeated reads, because one read may deliver less than asked. For 256 bits n
// starts at 32; a read of 20 bytes credits 160 bits and leaves 12 to fetch.
// kvrl_rand_pool_bytes_needed has reserved the full amount, so the buffer does not move between
// reads.
size_t kvrl_pool_acquire_entropy(RAND_POOL *pool) {
    size_t n = kvrl_rand_pool_bytes_needed(pool, 1);
    while (n > 0) {
        unsigned char *p = kvrl_rand_pool_add_begin(pool, n);
        size_t actual = 0;
        if (p == nullptr || !kvrl::sys::task_read_entropy(p, n, &actual)) {
            break;
        }
        if (actual > n) {
            // More than asked is counted as what was asked, and ends it.
            (void)kvrl_rand_pool_add_end(pool, n, 8 * n);
            break;
        }
        // A transfer of nothing without an error would ask again for ever.
        if (actual == 0 || !kvrl_rand_pool_add_end(pool, actual, 8 * actual)) {
            break;
        }
        n -= actual;
    }
    // Every exit from the loop ends here, so an early break yields zero unless the request was
    // already met.
    return kvrl_rand_pool_entropy_available(pool);
}

// Adds data meant to differ between tasks, threads and moments, credited with no entropy.
// Addresses are cut to 32 bits, and if the clock cannot be read the last two words stay zero.
int kvrl_pool_add_nonce_data(RAND_POOL *pool) {
    unsigned char record[kNonceRecord] = {};
    put_word(record, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kvrl::sys::current_task())));
    put_word(record + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kvrl_current_thread())));
    uint32_t secs = 0, micros = 0;
    if (kvrl::sys::task_system_time(&secs, &micros)) {
        put_word(record + 8, secs);
        put_word(record + 12, micros);
    }
    return kvrl_rand_pool_add(pool, record, sizeof record, 0);
}

// Succeeds only if the task has a record and the system clock can be read.
int kvrl_rand_pool_init(void) {
    uint32_t secs = 0, micros = 0;
    return current_task_record() != nullptr && kvrl::sys::task_system_time(&secs, &micros) ? 1 : 0;
}

void kvrl_rand_pool_cleanup(void) {}

void kvrl_rand_pool_keep_random_devices_open(int) {}

// Returns a secure buffer through pout, to be released with kvrl_rand_cleanup_entropy, or zero
// with pout untouched.
size_t kvrl_rand_get_entropy(KVRL_LIB_CTX *, unsigned char **pout, int entropy, size_t min_len, size_t max_len) {
    RAND_POOL *pool = kvrl_rand_pool_new(entropy, 1, min_len, max_len);
    if (pool == nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, KVRL_R_RAND_LIB);
        return 0;
    }
    size_t ret = 0;
    if (kvrl_pool_acquire_entropy(pool) != 0) {
        ret = kvrl_rand_pool_length(pool);
        *pout = kvrl_rand_pool_detach(pool);
    }
    // After a detach this frees just the record; after a failure it also wipes the bytes gathered
    // so far.
    kvrl_rand_pool_free(pool);
    return ret;
}

// Takes the seed from the context's seed source. In strict mode a missing or unfit source is an
// error; otherwise the platform's entropy takes its place.
size_t kvrl_rand_get_user_entropy(KVRL_LIB_CTX *libctx, unsigned char **pout, int entropy, size_t min_len,
                                  size_t max_len) {
    EVP_RAND_CTX *s;
    if (rand_seed_is_strict(libctx)) {
        s = rand_get0_seed(libctx);
        if (s == nullptr || !evp_rand_can_seed(s)) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
            return 0;
        }
    } else {
        s = rand_peek_seed(libctx);
        if (s == nullptr || !evp_rand_can_seed(s)) {
            return kvrl_rand_get_entropy(libctx, pout, entropy, min_len, max_len);
        }
    }
    unsigned char *seed = nullptr;
    const size_t len = evp_rand_get_seed(s, &seed, entropy, min_len, max_len, 0, nullptr, 0);
    if (len == 0) {
        return 0;
    }
    // The seed belongs to its source and is cleared there, so the caller gets a copy. Secure
    // memory matches what the fallback path returns, so one cleanup function serves both.
    auto *copy = static_cast<unsigned char *>(CRYPTO_secure_mem_alloc(len, __FILE__, __LINE__));
    if (copy != nullptr) {
        std::memcpy(copy, seed, len);
    }
    // Runs even when the copy failed; the seed must go back to its source either way.
    evp_rand_clear_seed(s, seed, len);
    if (copy == nullptr) {
        return 0;
    }
    *pout = copy;
    return len;
}

void kvrl_rand_cleanup_entropy(KVRL_LIB_CTX *, unsigned char *buf, size_t len) {
    CRYPTO_secure_mem_wipe_release(buf, len, __FILE__, __LINE__);
}

void kvrl_rand_cleanup_user_entropy(KVRL_LIB_CTX *, unsigned char *buf, size_t len) {
    CRYPTO_secure_mem_wipe_release(buf, len, __FILE__, __LINE__);
}

// Builds the nonce from the task, thread and clock record followed by the optional salt. It fails
// when max_len cannot hold both.
size_t kvrl_rand_get_nonce(KVRL_LIB_CTX *, unsigned char **pout, size_t min_len, size_t max_len, const void *salt,
                           size_t salt_len) {
    RAND_POOL *pool = kvrl_rand_pool_new(0, 0, min_len, max_len);
    if (pool == nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, KVRL_R_RAND_LIB);
        return 0;
    }
    if (!kvrl_pool_add_nonce_data(pool) ||
        (salt != nullptr && !kvrl_rand_pool_add(pool, static_cast<const unsigned char *>(salt), salt_len, 0))) {
        kvrl_rand_pool_free(pool);
        return 0;
    }
    const size_t ret = kvrl_rand_pool_length(pool);
    *pout = kvrl_rand_pool_detach(pool);
    kvrl_rand_pool_free(pool);
    return ret;
}

size_t kvrl_rand_get_user_nonce(KVRL_LIB_CTX *libctx, unsigned char **pout, size_t min_len, size_t max_len,
                                const void *salt, size_t salt_len) {
    EVP_RAND_CTX *s;
    if (rand_seed_is_strict(libctx)) {
        s = rand_get0_seed(libctx);
        if (s == nullptr) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_NONCE);
            return 0;
        }
    } else {
        s = rand_peek_seed(libctx);
        if (s == nullptr) {
            return kvrl_rand_get_nonce(libctx, pout, min_len, max_len, salt, salt_len);
        }
    }
    // Plain memory, like the pool behind kvrl_rand_get_nonce, so kvrl_rand_cleanup_user_nonce can
    // release either result. A min_len of zero still allocates one byte.
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(min_len > 0 ? min_len : 1));
    if (buf == nullptr) {
        return 0;
    }
    // The salt goes in as additional input here, whereas the fallback path appends it to the
    // nonce.
    if (!EVP_RAND_generate(s, buf, min_len, 0, 0, static_cast<const unsigned char *>(salt), salt_len)) {
        KVRL_FREE(buf);
        return 0;
    }
    *pout = buf;
    return min_len;
}

void kvrl_rand_cleanup_nonce(KVRL_LIB_CTX *, unsigned char *buf, size_t len) {
    CRYPTO_mem_wipe_release(buf, len, __FILE__, __LINE__);
}

void kvrl_rand_cleanup_user_nonce(KVRL_LIB_CTX *, unsigned char *buf, size_t len) {
    CRYPTO_mem_wipe_release(buf, len, __FILE__, __LINE__);
}
