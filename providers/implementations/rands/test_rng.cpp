// "TEST-RAND": a generator whose output is bytes the caller supplied, or a
// fixed pseudo-random sequence, so that generator chains and known answers
// can run on chosen entropy and nonces.  It answers to no other name, so
// the library's chain never fetches it unless a caller names it.
#include "rand_tables.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"

#include <cstring>

namespace {

// Produces predictable bytes in one of two modes, chosen by the generate flag: a repeatable
// shift-and-xor sequence, or the entropy and nonce buffers supplied through parameters. A set call
// copies those buffers and sets the strength, and instantiate applies its own parameters the same
// way before it rewinds both the sequence and the entropy position. Generate uses up the entropy
// buffer step by step, while the nonce and get-seed calls read from the start each time. The
// strength begins at 0, so it has to be raised before, or in the same call as, an instantiation
// that asks for more.
constexpr uint32_t kSeedStart = 0x2545f491u;

struct TEST_RNG {
    PROV_CTX *provctx;
    // Non-zero selects the computed sequence for output and nonces; zero selects the supplied
    // buffers.
    unsigned int generate;
    int state;
    // The highest strength a request may ask for; instantiate, generate and nonce refuse anything
    // above it.
    unsigned int strength;
    size_t max_request;
    // An own copy of the caller's bytes, replaced as a whole by each new "test_entropy".
    unsigned char *entropy;
    unsigned char *nonce;
    size_t entropy_len;
    // Bytes of entropy already handed out by generate. It must not exceed entropy_len, because the
    // bytes left are computed by an unsigned subtraction.
    size_t entropy_pos;
    size_t nonce_len;
    // Null until locking is enabled, and lock and unlock then do nothing.
    CRYPTO_LOCK *lock;
    // State of the sequence. It must not be 0, for the shifts and xors would then yield 0 for
    // ever; instantiate sets the starting value.
    uint32_t seed;
};

TEST_RNG *of(void *v) { return static_cast<TEST_RNG *>(v); }

// One xorshift step of 32 bits, of which the low byte is returned. From state 1 the first shift
// gives 0x2001, the second changes nothing and the third gives 0x42021, so the byte is 0x21.
unsigned char next_byte(TEST_RNG *t) {
    uint32_t s = t->seed;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    t->seed = s;
    return static_cast<unsigned char>(s);
}

// Accepts a parent and ignores it. The zeroed memory means buffer mode, strength 0 and no buffers.
void *test_rng_new(void *provctx, void *, const KVRL_DISPATCH *) {
    auto *t = static_cast<TEST_RNG *>(KVRL_ZALLOC(sizeof(TEST_RNG)));
    if (t != nullptr) {
        t->provctx = static_cast<PROV_CTX *>(provctx);
        t->max_request = 2147483647;
    }
    return t;
}

// Accepts null. Both buffers are cleared with their stored lengths, so each length has to match
// its allocation's contents.
void test_free(void *v) {
    TEST_RNG *t = of(v);
    if (t == nullptr) {
        return;
    }
    KVRL_CLEAR_FREE(t->entropy, t->entropy_len);
    KVRL_CLEAR_FREE(t->nonce, t->nonce_len);
    CRYPTO_lock_destroy(t->lock);
    KVRL_FREE(t);
}

// Copies the new bytes before it releases the old ones, so a failure leaves buf and len as they
// were.
[[nodiscard]] bool replace(unsigned char *&buf, size_t &len, const KVRL_PARAM &p) {
    const void *data = nullptr;
    size_t n = 0;
    if (!KVRL_PARAM_get_octet_string_ptr(&p, &data, &n)) {
        return false;
    }
    // Asks for at least one byte, since an allocation of size 0 may return null and would look
    // like a failure. An empty value thus gives a non-null buffer of length 0.
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(n > 0 ? n : 1));
    if (copy == nullptr) {
        return false;
    }
    if (n > 0) {
        std::memcpy(copy, data, n);
    }
    KVRL_CLEAR_FREE(buf, len);
    buf = copy;
    len = n;
    return true;
}

// The entries of a set call, as its decoder found them.
struct TestSetEntries {
    const KVRL_PARAM *test_entropy = nullptr;
    const KVRL_PARAM *test_nonce = nullptr;
    const KVRL_PARAM *strength = nullptr;
    const KVRL_PARAM *max_request = nullptr;
    const KVRL_PARAM *generate = nullptr;
};

constexpr kvrl::params::Field<TestSetEntries> kSet[] = {
    kvrl::params::locate<&TestSetEntries::test_entropy>("test_entropy", KVRL_PARAM_OCTETS, 0),
    kvrl::params::locate<&TestSetEntries::test_nonce>("test_nonce", KVRL_PARAM_OCTETS, 0),
    kvrl::params::locate<&TestSetEntries::strength>("strength", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    kvrl::params::locate<&TestSetEntries::max_request>("max_request", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    kvrl::params::locate<&TestSetEntries::generate>("generate", KVRL_PARAM_UNSIGNED_INTEGER, 4),
};
// Built from kSet, so the settable list and the decoder agree on the keys.
constexpr auto kSettable = kvrl::params::describe(kSet);

// The whole array is decoded first (a key given twice applies nothing);
// the entries then go in this order whatever their order in the array.
int test_set_ctx_params(void *v, const KVRL_PARAM params[]) {
    TEST_RNG &t = *of(v);
    TestSetEntries e;
    if (!kvrl::params::decode(params, kSet, e, "test_rng_set_ctx_params_decoder")) {
        return 0;
    }
    // From here on entries take effect one by one. If a later one fails, the call returns 0 but
    // the earlier ones stay applied.
    if (e.strength != nullptr && KVRL_PARAM_get_uint(e.strength, &t.strength) == 0) {
        return 0;
    }
    if (e.test_entropy != nullptr) {
        // New entropy is read from its first byte. Rewinding before the swap keeps the position
        // within the buffer whatever its new length.
        t.entropy_pos = 0;
        if (!replace(t.entropy, t.entropy_len, *e.test_entropy)) {
            return 0;
        }
    }
    if (e.test_nonce != nullptr && !replace(t.nonce, t.nonce_len, *e.test_nonce)) {
        return 0;
    }
    if (e.max_request != nullptr && KVRL_PARAM_get_size_t(e.max_request, &t.max_request) == 0) {
        return 0;
    }
    // || binds tighter than ?:, so the result is 1 when the entry is absent or was read
    // successfully.
    return e.generate == nullptr || KVRL_PARAM_get_uint(e.generate, &t.generate) != 0 ? 1 : 0;
}

int test_instantiate(void *v, unsigned int strength, int, const unsigned char *, size_t, const KVRL_PARAM params[]) {
    TEST_RNG *t = of(v);
    // Parameters go first, so a strength given in this very call already counts in the comparison.
    if (!test_set_ctx_params(t, params) || strength > t->strength) {
        return 0;
    }
    // Restarting the sequence makes every instantiation produce the same bytes in generate mode.
    t->seed = kSeedStart;
    t->state = 1;
    t->entropy_pos = 0;
    return 1;
}

// Rewinds the entropy but keeps the buffers, the strength and the mode for another instantiation.
int test_uninstantiate(void *v) {
    TEST_RNG *t = of(v);
    t->state = 0;
    t->entropy_pos = 0;
    return 1;
}

int test_rng_generate(void *v, unsigned char *out, size_t out_len, unsigned int strength, int, const unsigned char *,
                      size_t) {
    TEST_RNG *t = of(v);
    if (strength > t->strength) {
        return 0;
    }
    // The computed sequence has no end, so this mode cannot run out and leaves the entropy buffer
    // untouched.
    if (t->generate != 0) {
        for (size_t i = 0; i < out_len; ++i) {
            out[i] = next_byte(t);
        }
        return 1;
    }
    // A request is served in full or not at all. With 48 bytes supplied and 32 used, a request for
    // 16 succeeds and moves the position to 48; the next one for a single byte is refused.
    if (t->entropy_len - t->entropy_pos < out_len) {
        return 0;
    }
    std::memcpy(out, t->entropy + t->entropy_pos, out_len);
    t->entropy_pos += out_len;
    return 1;
}

// Accepts the call and changes nothing: output continues where it was, so a reseed does not
// disturb a known answer.
int test_reseed(void *, int, const unsigned char *, size_t, const unsigned char *, size_t) { return 1; }

size_t test_rng_nonce(void *v, unsigned char *out, unsigned int strength, size_t min_noncelen, size_t max_noncelen) {
    TEST_RNG *t = of(v);
    if (strength > t->strength) {
        return 0;
    }
    if (t->generate != 0) {
        // A null out just asks for the length, and the sequence is not advanced by it.
        if (out != nullptr) {
            for (size_t i = 0; i < min_noncelen; ++i) {
                out[i] = next_byte(t);
            }
        }
        return min_noncelen;
    }
    if (t->nonce == nullptr) {
        return 0;
    }
    // At most max_noncelen bytes. The result can be below min_noncelen if the supplied nonce is
    // short, so the caller has to look at the returned length. No position is kept, so each call
    // returns the same bytes.
    const size_t n = t->nonce_len < max_noncelen ? t->nonce_len : max_noncelen;
    if (out != nullptr) {
        std::memcpy(out, t->nonce, n);
    }
    return n;
}

int test_rng_enable_locking(void *v) {
    TEST_RNG *t = of(v);
    // A second call keeps the existing lock, so enabling twice is harmless.
    if (t->lock == nullptr && (t->lock = CRYPTO_lock_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_CREATE_LOCK);
        return 0;
    }
    return 1;
}

int test_lock(void *v) {
    TEST_RNG *t = of(v);
    // Without a lock this counts as locked, so callers need not know whether locking was enabled.
    return t->lock == nullptr || CRYPTO_lock_exclusive(t->lock) ? 1 : 0;
}

void test_unlock(void *v) {
    TEST_RNG *t = of(v);
    if (t->lock != nullptr) {
        CRYPTO_lock_leave(t->lock);
    }
}

// Removes const so that the kGet callbacks can write; the array reaches test_get_ctx_params as
// non-const.
KVRL_PARAM *out(const KVRL_PARAM &p) { return const_cast<KVRL_PARAM *>(&p); }

constexpr kvrl::params::Field<TEST_RNG> kGet[] = {
    {"state", [](const KVRL_PARAM &p, TEST_RNG &t) { return KVRL_PARAM_set_int(out(p), t.state) != 0; }},
    {"strength", [](const KVRL_PARAM &p, TEST_RNG &t) { return KVRL_PARAM_set_uint(out(p), t.strength) != 0; }},
    {"max_request", [](const KVRL_PARAM &p, TEST_RNG &t) { return KVRL_PARAM_set_size_t(out(p), t.max_request) != 0; }},
    {"generate", [](const KVRL_PARAM &p, TEST_RNG &t) { return KVRL_PARAM_set_uint(out(p), t.generate) != 0; }},
};

int test_get_ctx_params(void *v, KVRL_PARAM params[]) {
    return kvrl::params::decode(params, kGet, *of(v), "test_rng_get_ctx_params_decoder") ? 1 : 0;
}

// Has to list the same keys as kGet, which is a separate table.
constexpr KVRL_PARAM kGettable[] = {
    {"state", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"strength", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"max_request", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"generate", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

const KVRL_PARAM *test_gettable(void *, void *) { return kGettable; }
const KVRL_PARAM *test_settable(void *, void *) { return kSettable.data(); }

int test_verify_zeroization(void *) { return 1; }

// Lends the object's own entropy buffer instead of a copy. The caller must not free it, and the
// pointer is valid until "test_entropy" is set again or the object is freed. It starts at the
// first byte whatever generate has used, and the length is cut to max_len.
size_t test_get_seed(void *v, unsigned char **pout, int, size_t, size_t max_len, int, const unsigned char *, size_t) {
    TEST_RNG *t = of(v);
    *pout = t->entropy;
    return t->entropy_len < max_len ? t->entropy_len : max_len;
}

}  // namespace

// There is no clear-seed row here, in keeping with test_get_seed, which keeps ownership of the
// buffer.
KVRL_DISPATCH_TABLE(kvrl_test_rng_functions, (KVRL_FUNC_RAND_NEWCTX, &test_rng_new),
                    (KVRL_FUNC_RAND_FREECTX, &test_free), (KVRL_FUNC_RAND_INSTANTIATE, &test_instantiate),
                    (KVRL_FUNC_RAND_UNINSTANTIATE, &test_uninstantiate), (KVRL_FUNC_RAND_GENERATE, &test_rng_generate),
                    (KVRL_FUNC_RAND_RESEED, &test_reseed), (KVRL_FUNC_RAND_NONCE, &test_rng_nonce),
                    (KVRL_FUNC_RAND_ENABLE_LOCKING, &test_rng_enable_locking), (KVRL_FUNC_RAND_LOCK, &test_lock),
                    (KVRL_FUNC_RAND_UNLOCK, &test_unlock), (KVRL_FUNC_RAND_GETTABLE_CTX_PARAMS, &test_gettable),
                    (KVRL_FUNC_RAND_SETTABLE_CTX_PARAMS, &test_settable),
                    (KVRL_FUNC_RAND_GET_CTX_PARAMS, &test_get_ctx_params),
                    (KVRL_FUNC_RAND_SET_CTX_PARAMS, &test_set_ctx_params),
                    (KVRL_FUNC_RAND_VERIFY_ZEROIZATION, &test_verify_zeroization),
                    (KVRL_FUNC_RAND_GET_SEED, &test_get_seed));
