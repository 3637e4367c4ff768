// The RSA key record: creation and release, the key method, the setters and
// getters of its numbers, flags and PSS data, and the security strength of
// a modulus size.
#include "internal/rsa.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/ex_data.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <utility>

namespace {

// The per-opener default method; null stands for the built-in one.
KVRL_OPENER_DATA kvrl::OpenerVar<const RSA_KEY_METHOD *> g_default_method{nullptr};

// A key may be given no method at all (RSA_null_key_method): then it has no
// hook to run either.
[[nodiscard]] bool run_init(RSA *r) noexcept {
    // A missing method or hook counts as success. Where a hook exists, an answer of 0 is the
    // failure that makes rsa_new_intern give the key up.
    return r->meth == nullptr || r->meth->init == nullptr || kvrl::call_app(r->meth->init, r) != 0;
}

// Run while the key is still whole: RSA_release calls it before freeing anything, and
// RSA_set_key_method calls it before the old method pointer is lost.
void run_finish(RSA *r) noexcept {
    if (r->meth != nullptr && r->meth->finish != nullptr) {
        kvrl::call_app(r->meth->finish, r);
    }
}

// Replaces a number the key holds by a given one (the old one freed, cleared
// when secret); null keeps the old one.
void replace(BIGNUM *&slot, BIGNUM *value, bool secret) noexcept {
    // Handing back the number the key already holds must do nothing; without this test it would be
    // freed and then stored again as a dangling pointer.
    if (value == nullptr || value == slot) {
        return;
    }
    // A secret number is wiped as it is freed, and its successor is marked so that BIGNUM
    // operations on it take their constant-time paths.
    if (secret) {
        BN_clear_free(slot);
        BN_set_flags(value, BN_FLG_CONSTTIME);
    } else {
        BN_free(slot);
    }
    slot = value;
}

// Called after the key's numbers change, so the counter's value differs from the one before the
// change. The relaxed order makes the increment atomic but orders no other memory access around
// it.
void bump(RSA *r) noexcept { r->dirty_cnt.fetch_add(1, std::memory_order_relaxed); }

// These two adapt the record destructors to the void pointer callback of KOVREL_sk_release_all.
// The first frees the numbers r, d and t with the record; the second leaves them alone, for error
// paths where they still belong to the caller.
void free_prime_info(void *p) { kvrl_rsa_prime_info_free(static_cast<RSA_PRIME_INFO *>(p)); }
void free_prime_info_product(void *p) { kvrl_rsa_prime_info_free_product(static_cast<RSA_PRIME_INFO *>(p)); }

RSA_PRIME_INFO *prime_info_at(const RSA *r, int i) {
    return static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(r->prime_infos, i));
}

// A record holding the given numbers in place of its fresh r, d and t.
RSA_PRIME_INFO *prime_info_of(BIGNUM *r, BIGNUM *d, BIGNUM *t) noexcept {
    // On a null return the three numbers have not been touched. On success the record points at
    // them, so until the caller has truly given them up it must be undone with
    // kvrl_rsa_prime_info_free_product, not kvrl_rsa_prime_info_free.
    RSA_PRIME_INFO *info = kvrl_rsa_prime_info_new();
    if (info == nullptr) {
        return nullptr;
    }
    BN_clear_free(info->r);
    BN_clear_free(info->d);
    BN_clear_free(info->t);
    info->r = r;
    info->d = d;
    info->t = t;
    for (BIGNUM *b : {r, d, t}) {
        BN_set_flags(b, BN_FLG_CONSTTIME);
    }
    return info;
}

int bits_or_zero(const BIGNUM *b) { return b == nullptr ? 0 : BN_num_bits(b); }

// Strength of a modulus of n bits outside the canonical sizes, as the
// formula of FIPS 140-2 IG 7.5, in unsigned 64-bit fixed point with 18
// fraction bits.
constexpr int kScale = 18;
constexpr uint64_t kOne = uint64_t{1} << kScale;
constexpr uint64_t kLn2 = 181704;     // 2^18 ln 2
constexpr uint64_t kLog2e = 378193;   // 2^18 log2 e
constexpr uint64_t kC1923 = 504102;   // 2^18 1.923
constexpr uint64_t kC4690 = 1229455;  // 2^18 4.690

// Two factors with 18 fraction bits give a product with 36, and the shift brings it back to 18,
// rounding down. The full product must fit in 64 bits before the shift.
constexpr uint64_t fixed_mul(uint64_t a, uint64_t b) { return (a * b) >> kScale; }

// Expects x of at least kOne. Halving x until it lies below 2 counts the whole part; then each
// squaring doubles the remaining logarithm, and a result of 2 or more yields the next fraction
// bit. For x = 8 * kOne the first loop runs three times, the second adds nothing, and the result
// is 3 * kOne.
constexpr uint64_t fixed_log2(uint64_t x) {
    uint64_t r = 0;
    while (x >= 2 * kOne) {
        x >>= 1;
        r += kOne;
    }
    for (uint64_t i = kOne >> 1; i != 0; i >>= 1) {
        x = (x * x) >> kScale;
        if (x >= 2 * kOne) {
            x >>= 1;
            r += i;
        }
    }
    return r;
}

// Divides log2 x by log2 e. The dividend is shifted up first so that the quotient keeps its 18
// fraction bits.
constexpr uint64_t fixed_ln(uint64_t x) { return (fixed_log2(x) << kScale) / kLog2e; }

// Cube root rounded down, found one result bit per three input bits from the top. With r already
// doubled, b is (r + 1)^3 - r^3, the amount that setting the new low bit uses up. For x = 27, the
// step s = 3 takes 8 and leaves 19 with r = 1; at s = 0, r becomes 2, b is 19, and the result is
// 3.
constexpr uint64_t integer_cbrt(uint64_t x) {
    uint64_t r = 0;
    for (int s = 63; s >= 0; s -= 3) {
        r <<= 1;
        const uint64_t b = 3 * r * (r + 1) + 1;
        if ((x >> s) >= b) {
            x -= b << s;
            r += 1;
        }
    }
    return r;
}

// Callers must keep n within 8 to 687736, as kvrl_modulus_security_bits does. Here x is ln(2^n),
// and the estimate is (1.923 * cbrt(x * ln(x)^2) - 4.690) / ln 2. For n = 1024, x is about 709.8,
// its logarithm about 6.565 and the cube root about 31.3, which gives about 80.
constexpr uint16_t formula_strength(int n) {
    const uint64_t cap = n <= 7680 ? 192 : n <= 15360 ? 256 : 1200;
    const uint64_t x = static_cast<uint64_t>(n) * kLn2;
    const uint64_t lx = fixed_ln(x);
    // The cube root of a value scaled by 2^18 is scaled by 2^6, so the shift by 12 restores the
    // common scale.
    const uint64_t c = integer_cbrt(fixed_mul(fixed_mul(x, lx), lx)) << 12;
    auto y = static_cast<uint16_t>((fixed_mul(kC1923, c) - kC4690) / kLn2);
    // Rounds to the nearest multiple of 8: 76 to 83 all become 80. The cap is applied afterwards,
    // so rounding cannot lift the result above it.
    y = static_cast<uint16_t>((y + 4) & ~7u);
    return y > cap ? static_cast<uint16_t>(cap) : y;
}

// Evaluated at compile time, so a change to the constants or the fixed-point steps that moves
// either of these sizes stops the build.
static_assert(formula_strength(1024) == 80 && formula_strength(512) == 56);

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Creation and release

namespace {

// Builds a key with one reference and the default method. Each failure undoes what was built so
// far and returns null.
RSA *rsa_new_intern(KVRL_LIB_CTX *libctx) {
    RSA *r = kvrl::create<RSA>();
    if (r == nullptr) {
        return nullptr;
    }
    r->lock = CRYPTO_lock_create();
    if (r->lock == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_CRYPTO_LIB);
        // The reference count has not been set to 1 yet, so RSA_release cannot be used here; the
        // failures further down can rely on it.
        kvrl::destroy(r);
        return nullptr;
    }
    r->references.store(1, std::memory_order_relaxed);
    r->blindings = kvrl_rsa_new_blinding_cache();
    if (r->blindings == nullptr) {
        RSA_release(r);
        return nullptr;
    }
    r->libctx = libctx;
    r->meth = RSA_get_default_key_method();
    // The default method is dereferenced without a test because RSA_get_default_key_method
    // replaces a null setting by the built-in method. Flags that concern the method alone are not
    // copied into the key.
    r->flags = r->meth->flags & ~KVRL_RSA_FLAG_METHOD_ONLY;
    if (!kvrl_ex_data_create_ex(libctx, CRYPTO_EX_INDEX_RSA, r, &r->ex_data)) {
        RSA_release(r);
        return nullptr;
    }
    // The hook comes last so that it sees a key with its lock, context, flags and extra data in
    // place. When it fails, RSA_release still runs the finish hook of the same method.
    if (!run_init(r)) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INIT_FAIL);
        RSA_release(r);
        return nullptr;
    }
    return r;
}

}  // namespace

RSA *RSA_create(void) { return rsa_new_intern(nullptr); }

RSA *kvrl_rsa_new_for_libctx(KVRL_LIB_CTX *libctx) { return rsa_new_intern(libctx); }

// No key can be bound to an engine: a handle other than null gives null, and a null handle gives
// an ordinary key.
RSA *RSA_create_for_engine(void *handle) { return handle != nullptr ? nullptr : rsa_new_intern(nullptr); }

void RSA_release(RSA *r) {
    // fetch_sub returns the count before the decrement, so a value above 1 means that other
    // holders remain. The acquire and release order makes their earlier writes to the key visible
    // to the thread that tears it down.
    if (r == nullptr || r->references.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return;
    }
    run_finish(r);
    // Like the finish hook, this is handed the key itself, so it must run while the key's numbers
    // still exist.
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_RSA, r, &r->ex_data);
    CRYPTO_lock_destroy(r->lock);
    // The modulus and the public exponent are not secret and are freed plainly; the private
    // numbers below are wiped as well.
    BN_free(r->n);
    BN_free(r->e);
    for (BIGNUM *b : {r->d, r->p, r->q, r->dmp1, r->dmq1, r->iqmp}) {
        BN_clear_free(b);
    }
    RSA_PSS_PARAMS_release(r->pss);
    KOVREL_sk_release_all(r->prime_infos, free_prime_info);
    kvrl_rsa_free_thread_blindings(r);
    // A method other than the built-in one may have left them.
    BN_MONT_CTX_free(r->mont_n);
    BN_MONT_CTX_free(r->mont_p);
    BN_MONT_CTX_free(r->mont_q);
    kvrl::destroy(r);
}

// Answers 1 when the count was at least 1 before the call: an old count of 1 becomes 2 and passes,
// an old count of 0 becomes 1 and gives 0. Relaxed order is enough because the caller already
// holds a reference.
int RSA_add_ref(RSA *r) { return r->references.fetch_add(1, std::memory_order_relaxed) + 1 > 1 ? 1 : 0; }

KVRL_LIB_CTX *kvrl_rsa_libctx(RSA *r) { return r->libctx; }

void kvrl_rsa_set_libctx(RSA *r, KVRL_LIB_CTX *libctx) { r->libctx = libctx; }

int RSA_set_extra_data(RSA *r, int idx, void *value) { return CRYPTO_set_ex_data(&r->ex_data, idx, value); }

void *RSA_get_extra_data(const RSA *r, int idx) { return CRYPTO_fetch_ex_data(&r->ex_data, idx); }

// ---------------------------------------------------------------------------
// The key method

const RSA_KEY_METHOD *RSA_get_key_method(const RSA *r) { return r->meth; }

// The old method's finish must run before the pointer changes, since run_finish looks the hook up
// through r->meth. The key's flags stay as they were; the new method's flags are not merged in. A
// null method is accepted.
int RSA_set_key_method(RSA *r, const RSA_KEY_METHOD *meth) {
    run_finish(r);
    r->meth = meth;
    // The method is installed whatever its init answers; the answer is
    // not the caller's to act on.
    (void)run_init(r);
    return 1;
}

const RSA_KEY_METHOD *RSA_get_default_key_method(void) {
    const RSA_KEY_METHOD *m = *g_default_method;
    return m != nullptr ? m : RSA_builtin_key_method();
}

// Null brings back the built-in method. Existing keys keep the method pointer they were created
// with or given; later calls of rsa_new_intern pick up the new one.
void RSA_set_default_key_method(const RSA_KEY_METHOD *meth) { *g_default_method = meth; }

const RSA_KEY_METHOD *RSA_null_key_method(void) { return nullptr; }

// ---------------------------------------------------------------------------
// Setters

int RSA_set0_key_parts(RSA *r, BIGNUM *n, BIGNUM *e, BIGNUM *d) {
    // After the call both n and e must be present, whether already held or given now; d may stay
    // missing. The test comes before any replacement, so on 0 the key is unchanged and the caller
    // still owns all its arguments. On 1 the key owns those that are not null.
    if ((r->n == nullptr && n == nullptr) || (r->e == nullptr && e == nullptr)) {
        return 0;
    }
    replace(r->n, n, false);
    replace(r->e, e, false);
    replace(r->d, d, true);
    bump(r);
    return 1;
}

// Moves a set of numbers into an existing key without disturbing its references, lock, method,
// flags or extra data. Swapping allocates nothing and so cannot fail; the old numbers end up in
// from and live until that key is released.
void kvrl_rsa_take_numbers(RSA *to, RSA *from) {
    std::swap(to->n, from->n);
    std::swap(to->e, from->e);
    std::swap(to->d, from->d);
    std::swap(to->p, from->p);
    std::swap(to->q, from->q);
    std::swap(to->dmp1, from->dmp1);
    std::swap(to->dmq1, from->dmq1);
    std::swap(to->iqmp, from->iqmp);
    std::swap(to->prime_infos, from->prime_infos);
    std::swap(to->version, from->version);
    // The caches were made for the numbers just replaced: from takes them
    // away with the old numbers when it is released.
    std::swap(to->mont_n, from->mont_n);
    std::swap(to->mont_p, from->mont_p);
    std::swap(to->mont_q, from->mont_q);
    std::swap(to->blindings, from->blindings);
    bump(to);
}

int RSA_set0_prime_factors(RSA *r, BIGNUM *p, BIGNUM *q) {
    // Both factors are checked before either is replaced, so a refusal never leaves the key with
    // one new factor beside an old one.
    if ((r->p == nullptr && p == nullptr) || (r->q == nullptr && q == nullptr)) {
        return 0;
    }
    replace(r->p, p, true);
    replace(r->q, q, true);
    bump(r);
    return 1;
}

int RSA_set0_crt_values(RSA *r, BIGNUM *dmp1, BIGNUM *dmq1, BIGNUM *iqmp) {
    // The same rule for three numbers: a null argument is allowed where the key already holds that
    // value, and a refusal changes nothing.
    if ((r->dmp1 == nullptr && dmp1 == nullptr) || (r->dmq1 == nullptr && dmq1 == nullptr) ||
        (r->iqmp == nullptr && iqmp == nullptr)) {
        return 0;
    }
    replace(r->dmp1, dmp1, true);
    replace(r->dmq1, dmq1, true);
    replace(r->iqmp, iqmp, true);
    bump(r);
    return 1;
}

// Replaces the whole list of extra primes. The arrays are parallel, with entry i describing one
// prime, and p and q are not part of them. On 0 the numbers still belong to the caller; on 1 they
// belong to the key.
int RSA_set0_extra_primes(RSA *r, BIGNUM *primes[], BIGNUM *exponents[], BIGNUM *coefficients[], int count) {
    if (primes == nullptr || exponents == nullptr || coefficients == nullptr || count <= 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (primes[i] == nullptr || exponents[i] == nullptr || coefficients[i] == nullptr) {
            return 0;
        }
    }
    KOVREL_SK *list = KOVREL_sk_create_reserved(nullptr, count);
    if (list == nullptr) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        RSA_PRIME_INFO *info = prime_info_of(primes[i], exponents[i], coefficients[i]);
        if (info == nullptr || !KOVREL_sk_append(list, info)) {
            // Either info is null, which this accepts, or it was not appended and must be freed
            // apart from the list. Both calls spare the caller's numbers.
            kvrl_rsa_prime_info_free_product(info);
            KOVREL_sk_release_all(list, free_prime_info_product);
            return 0;
        }
    }
    // The products are computed from r->prime_infos, so the new list has to be installed first.
    // The old one is kept until that succeeds, so that a failure can put it back.
    KOVREL_SK *old = r->prime_infos;
    r->prime_infos = list;
    if (!kvrl_rsa_compute_prime_products(r)) {
        r->prime_infos = old;
        KOVREL_sk_release_all(list, free_prime_info_product);
        return 0;
    }
    KOVREL_sk_release_all(old, free_prime_info);
    // Version 1 marks a key with more than two primes; RSA_get_security_strength then checks how
    // many there are.
    r->version = 1;
    bump(r);
    return 1;
}

// Takes the factors in list order: p, q, then the extra primes. Numbers the key has accepted are
// removed from the lists, so after success or failure the caller owns what is still in them. A
// failure after the first step can leave the new p and q in the key.
int kvrl_rsa_set0_all_factors(RSA *r, KOVREL_SK *primes, KOVREL_SK *exponents, KOVREL_SK *coefficients) {
    if (primes == nullptr || exponents == nullptr || coefficients == nullptr) {
        return 0;
    }
    const int pnum = KOVREL_sk_count(primes);
    if (pnum < 2) {
        return 0;
    }
    if (!RSA_set0_prime_factors(r, static_cast<BIGNUM *>(KOVREL_sk_get(primes, 0)),
                                static_cast<BIGNUM *>(KOVREL_sk_get(primes, 1)))) {
        return 0;
    }
    KOVREL_sk_take_first(primes);
    KOVREL_sk_take_first(primes);
    // The count is compared with pnum, taken before p and q were removed. Coefficients are one
    // fewer because p has none: three primes come with three exponents and two coefficients. With
    // two primes, a mismatch merely skips the CRT values; with more, it is an error.
    const bool crt = KOVREL_sk_count(exponents) == pnum && KOVREL_sk_count(coefficients) == pnum - 1;
    if (crt) {
        if (!RSA_set0_crt_values(r, static_cast<BIGNUM *>(KOVREL_sk_get(exponents, 0)),
                                 static_cast<BIGNUM *>(KOVREL_sk_get(exponents, 1)),
                                 static_cast<BIGNUM *>(KOVREL_sk_get(coefficients, 0)))) {
            return 0;
        }
        KOVREL_sk_take_first(exponents);
        KOVREL_sk_take_first(exponents);
        KOVREL_sk_take_first(coefficients);
    }
    KOVREL_SK *list = nullptr;
    if (pnum > 2) {
        // Each remaining prime keeps its own exponent and coefficient.  The
        // numbers stay in the caller's lists until the whole set is in
        // place, so that a failure leaves them with the caller.
        const int extra = pnum - 2;
        if (!crt || KOVREL_sk_count(primes) < extra || (list = KOVREL_sk_create_reserved(nullptr, extra)) == nullptr) {
            return 0;
        }
        for (int i = 0; i < extra; ++i) {
            auto *pr = static_cast<BIGNUM *>(KOVREL_sk_get(primes, i));
            auto *ex = static_cast<BIGNUM *>(KOVREL_sk_get(exponents, i));
            auto *co = static_cast<BIGNUM *>(KOVREL_sk_get(coefficients, i));
            RSA_PRIME_INFO *info =
                pr != nullptr && ex != nullptr && co != nullptr ? prime_info_of(pr, ex, co) : nullptr;
            if (info == nullptr || !KOVREL_sk_append(list, info)) {
                kvrl_rsa_prime_info_free_product(info);
                KOVREL_sk_release_all(list, free_prime_info_product);
                return 0;
            }
        }
        KOVREL_SK *old = r->prime_infos;
        r->prime_infos = list;
        if (!kvrl_rsa_compute_prime_products(r)) {
            r->prime_infos = old;
            KOVREL_sk_release_all(list, free_prime_info_product);
            return 0;
        }
        // The records already point at these numbers. Removing them from the lists ends the
        // caller's claim, and nothing after this point can fail.
        for (int i = 0; i < extra; ++i) {
            KOVREL_sk_take_first(primes);
            KOVREL_sk_take_first(exponents);
            KOVREL_sk_take_first(coefficients);
        }
        KOVREL_sk_release_all(old, free_prime_info);
    } else {
        // A key with just two primes must not keep extra primes from an earlier set.
        KOVREL_sk_release_all(r->prime_infos, free_prime_info);
        r->prime_infos = nullptr;
    }
    r->version = pnum > 2 ? 1 : 0;
    bump(r);
    return 1;
}

// ---------------------------------------------------------------------------
// Getters

void RSA_get0_key_parts(const RSA *r, const BIGNUM **n, const BIGNUM **e, const BIGNUM **d) {
    // A null output pointer skips that number. The pointers handed out still belong to the key and
    // must not be freed; they go stale when a setter replaces the number or the key is released.
    if (n != nullptr) {
        *n = r->n;
    }
    if (e != nullptr) {
        *e = r->e;
    }
    if (d != nullptr) {
        *d = r->d;
    }
}

void RSA_get0_prime_factors(const RSA *r, const BIGNUM **p, const BIGNUM **q) {
    if (p != nullptr) {
        *p = r->p;
    }
    if (q != nullptr) {
        *q = r->q;
    }
}

void RSA_get0_crt_values(const RSA *r, const BIGNUM **dmp1, const BIGNUM **dmq1, const BIGNUM **iqmp) {
    if (dmp1 != nullptr) {
        *dmp1 = r->dmp1;
    }
    if (dmq1 != nullptr) {
        *dmq1 = r->dmq1;
    }
    if (iqmp != nullptr) {
        *iqmp = r->iqmp;
    }
}

const BIGNUM *RSA_get0_modulus(const RSA *r) { return r->n; }
const BIGNUM *RSA_get0_public_exponent(const RSA *r) { return r->e; }
const BIGNUM *RSA_get0_private_exponent(const RSA *r) { return r->d; }
const BIGNUM *RSA_get0_prime_p(const RSA *r) { return r->p; }
const BIGNUM *RSA_get0_prime_q(const RSA *r) { return r->q; }
const BIGNUM *RSA_get0_exponent_dp(const RSA *r) { return r->dmp1; }
const BIGNUM *RSA_get0_exponent_dq(const RSA *r) { return r->dmq1; }
const BIGNUM *RSA_get0_coefficient_qinv(const RSA *r) { return r->iqmp; }

int RSA_get_extra_prime_count(const RSA *r) { return r->prime_infos == nullptr ? 0 : KOVREL_sk_count(r->prime_infos); }

// The array needs room for RSA_get_extra_prime_count entries, as no length is passed. A key
// without extra primes gives 0 and leaves the array untouched.
int RSA_get0_extra_primes(const RSA *r, const BIGNUM *primes[]) {
    const int count = RSA_get_extra_prime_count(r);
    for (int i = 0; i < count; ++i) {
        primes[i] = prime_info_at(r, i)->r;
    }
    return count > 0 ? 1 : 0;
}

int RSA_get0_extra_prime_crt_values(const RSA *r, const BIGNUM *exponents[], const BIGNUM *coefficients[]) {
    const int count = RSA_get_extra_prime_count(r);
    if (count == 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const RSA_PRIME_INFO *info = prime_info_at(r, i);
        // Either array may be null when the caller wants just the other one.
        if (exponents != nullptr) {
            exponents[i] = info->d;
        }
        if (coefficients != nullptr) {
            coefficients[i] = info->t;
        }
    }
    return 1;
}

// Fills the lists in the order kvrl_rsa_set0_all_factors reads them, but the entries are borrowed
// from the key. A key without p succeeds with nothing added. If an append fails, the lists keep
// what was added before it.
int kvrl_rsa_collect_all_factors(const RSA *r, KOVREL_SK *primes, KOVREL_SK *exponents, KOVREL_SK *coefficients) {
    if (r == nullptr) {
        return 0;
    }
    if (r->p == nullptr) {
        return 1;
    }
    bool ok = KOVREL_sk_append(primes, r->p) && KOVREL_sk_append(primes, r->q) &&
              KOVREL_sk_append(exponents, r->dmp1) && KOVREL_sk_append(exponents, r->dmq1) &&
              KOVREL_sk_append(coefficients, r->iqmp);
    for (int i = 0; ok && i < RSA_get_extra_prime_count(r); ++i) {
        const RSA_PRIME_INFO *info = prime_info_at(r, i);
        ok = KOVREL_sk_append(primes, info->r) && KOVREL_sk_append(exponents, info->d) &&
             KOVREL_sk_append(coefficients, info->t);
    }
    return ok ? 1 : 0;
}

// d and every factor, exponent and coefficient the key lists no longer
// than the modulus (a missing number counts as 0 bits); 0 as well when the
// lists cannot be made.
int kvrl_rsa_check_factor_set(const RSA *r) {
    // The lists hold borrowed numbers, so they are released without a callback that would free
    // their entries.
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> primes(KOVREL_sk_create());
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> exponents(KOVREL_sk_create());
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> coefficients(KOVREL_sk_create());
    if (primes == nullptr || exponents == nullptr || coefficients == nullptr ||
        !kvrl_rsa_collect_all_factors(r, primes.get(), exponents.get(), coefficients.get())) {
        return 0;
    }
    const int nbits = bits_or_zero(r->n);
    if (bits_or_zero(r->d) > nbits) {
        return 0;
    }
    for (const KOVREL_SK *list : {primes.get(), exponents.get(), coefficients.get()}) {
        for (int i = 0; i < KOVREL_sk_count(list); ++i) {
            if (bits_or_zero(static_cast<const BIGNUM *>(KOVREL_sk_get(list, i))) > nbits) {
                return 0;
            }
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Sizes, strength, flags

int RSA_get_modulus_bits(const RSA *r) { return bits_or_zero(r->n); }

// Rounds up to whole bytes: 1024 bits give 128 and 1025 give 129. A key without a modulus gives 0.
int RSA_get_modulus_bytes(const RSA *r) { return (RSA_get_modulus_bits(r) + 7) / 8; }

// The limit counts p and q. More primes make each one shorter, so larger moduli are allowed more
// of them.
int kvrl_rsa_max_prime_count(int bits) {
    if (bits < 1024) {
        return 2;
    }
    if (bits < 4096) {
        return 3;
    }
    if (bits < 8192) {
        return 4;
    }
    return 5;
}

int RSA_get_security_strength(const RSA *r) {
    const int bits = RSA_get_modulus_bits(r);
    if (r->version == 1) {
        const int extra = RSA_get_extra_prime_count(r);
        // The 2 stands for p and q. A 2048-bit key with two extra primes has four, above its limit
        // of three, and gets strength 0.
        if (extra == 0 || extra + 2 > kvrl_rsa_max_prime_count(bits)) {
            return 0;
        }
    }
    return kvrl_modulus_security_bits(bits);
}

uint16_t kvrl_modulus_security_bits(int n) {
    switch (n) {
    case 2048:
        return 112;
    case 3072:
        return 128;
    case 4096:
        return 152;
    case 6144:
        return 176;
    case 7680:
        return 192;
    case 8192:
        return 200;
    case 15360:
        return 256;
    default:
        break;
    }
    // Above this size the answer is fixed at the formula's own highest cap. The bound also keeps
    // the formula's products within 64 bits: at 687736 the largest is about 5.6 * 10^18, below
    // 2^64.
    if (n > 687736) {
        return 1200;
    }
    // For smaller sizes the unsigned subtraction of kC4690 would wrap: at n = 7 the term before it
    // is about 4.4, less than 4.690.
    if (n < 8) {
        return 0;
    }
    return formula_strength(n);
}

void RSA_add_flags(RSA *r, uint32_t flags) { r->flags |= flags; }

void RSA_remove_flags(RSA *r, uint32_t flags) { r->flags &= ~flags; }

// Returns the matching bits themselves, not 0 or 1, so a caller asking about several flags can
// tell which are set.
uint32_t RSA_check_flag_bits(const RSA *r, uint32_t flags) { return r->flags & flags; }

// The two blinding flags are kept exclusive here and in RSA_enable_blinding; RSA_add_flags does
// not do this for the caller.
void RSA_disable_blinding(RSA *r) {
    r->flags &= ~KVRL_RSA_FLAG_BLINDING;
    r->flags |= KVRL_RSA_FLAG_NO_BLINDING;
}

int RSA_enable_blinding(RSA *r) {
    r->flags &= ~(KVRL_RSA_FLAG_BLINDING | KVRL_RSA_FLAG_NO_BLINDING);
    r->flags |= KVRL_RSA_FLAG_BLINDING;
    return 1;
}

int RSA_get_key_version(const RSA *r) { return r->version; }

// ---------------------------------------------------------------------------
// PSS data

RSA_PSS_RESTRICTIONS *kvrl_rsa_get0_pss_restrictions(RSA *r) { return &r->pss_params; }

const RSA_PSS_PARAMS *kvrl_rsa_get0_legacy_pss_params(const RSA *r) { return r->pss; }

int kvrl_rsa_set0_legacy_pss_params(RSA *r, RSA_PSS_PARAMS *params) {
    // Setting the object already held must not release it. Otherwise the key takes ownership of
    // params, and null just drops the old data.
    if (params != r->pss) {
        RSA_PSS_PARAMS_release(r->pss);
        r->pss = params;
    }
    return 1;
}

}  // extern "C"
