// Primality testing (trial division, then Miller-Rabin as in FIPS 186-5
// B.3.1 with its enhanced form B.3.2) and prime generation by a sieve on
// the residues of the small primes.
#include "internal/bn.h"

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

#include "bn_tables.inc"

constexpr int NUMPRIMES = 2048;

// The squares of the table primes fit in a word: the sieve compares with them.
using prime_t = uint16_t;

class ResidueArray {
  public:
    ResidueArray() : p_(static_cast<prime_t *>(KVRL_ZALLOC_ARRAY(NUMPRIMES, sizeof(prime_t)))) {}
    ~ResidueArray() { KVRL_FREE(p_); }
    ResidueArray(const ResidueArray &) = delete;
    ResidueArray &operator=(const ResidueArray &) = delete;
    prime_t *get() const { return p_; }

  private:
    prime_t *p_;
};

// Moves the candidate rnd + delta upward by step until no table prime
// divides it (nor, for safe primes, its half); false when delta would pass
// maxdelta.
bool sieve(const BIGNUM *rnd, int bits, int safe, const prime_t *mods, int trial_divisions, BN_ULONG step,
           BN_ULONG maxdelta, BN_ULONG &delta) {
    for (int i = 1; i < trial_divisions; ++i) {
        // A small candidate below the square of the next prime is prime.
        if (bits <= 31 && delta <= 0x7FFFFFFF &&
            static_cast<BN_ULONG>(primes[i]) * primes[i] > BN_get_word(rnd) + delta) {
            break;
        }
        BN_ULONG r = (mods[i] + delta) % primes[i];
        // Safe: r = 1 means the prime divides (candidate - 1) / 2.
        if (safe ? r <= 1 : r == 0) {
            delta += step;
            if (delta > maxdelta) {
                return false;
            }
            i = 0;  // scan again from the first prime
        }
    }
    return true;
}

// A random odd candidate of bits bits with its two top bits set, moved
// upward past every multiple of the table primes (and, for safe primes,
// every candidate whose half is such a multiple).
int probable_prime(BIGNUM *rnd, int bits, int safe, prime_t *mods, BN_CTX *ctx) {
    int trial_divisions = calc_trial_divisions(bits);
    BN_ULONG maxdelta = BN_MASK2 - primes[trial_divisions - 1];
    for (;;) {
        if (!BN_priv_rand_ex(rnd, bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD, 0, ctx)) {
            return 0;
        }
        if (safe && !BN_set_bit(rnd, 1)) {
            return 0;
        }
        for (int i = 1; i < trial_divisions; ++i) {
            BN_ULONG mod = BN_mod_word(rnd, static_cast<BN_ULONG>(primes[i]));
            if (mod == BN_MASK2) {
                return 0;
            }
            mods[i] = static_cast<prime_t>(mod);
        }
        BN_ULONG delta = 0;
        if (!sieve(rnd, bits, safe, mods, trial_divisions, safe ? 4 : 2, maxdelta, delta)) {
            continue;
        }
        if (!BN_add_word(rnd, delta)) {
            return 0;
        }
        if (BN_num_bits(rnd) != bits) {
            continue;
        }
        return 1;
    }
}

// The same in the residue class rem (mod add).
int probable_prime_dh(BIGNUM *rnd, int bits, int safe, prime_t *mods, const BIGNUM *add, const BIGNUM *rem,
                      BN_CTX *ctx) {
    int trial_divisions = calc_trial_divisions(bits);
    BN_ULONG maxdelta = BN_MASK2 - primes[trial_divisions - 1];
    BN_ULONG add_word = BN_get_word(add);
    if (BN_MASK2 - add_word < maxdelta) {
        maxdelta = BN_MASK2 - add_word;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *t1 = BN_CTX_get(ctx);
    if (t1 == nullptr) {
        return 0;
    }
    for (;;) {
        if (!BN_rand_ex(rnd, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD, 0, ctx)) {
            return 0;
        }
        // rnd := rnd - (rnd mod add) + rem
        if (!BN_div(nullptr, t1, rnd, add, ctx) || !BN_sub(rnd, rnd, t1)) {
            return 0;
        }
        if (rem == nullptr) {
            if (!BN_add_word(rnd, safe ? 3u : 1u)) {
                return 0;
            }
        } else if (!BN_add(rnd, rnd, rem)) {
            return 0;
        }
        if (BN_num_bits(rnd) < bits || BN_get_word(rnd) < (safe ? 5u : 3u)) {
            if (!BN_add(rnd, rnd, add)) {
                return 0;
            }
        }
        for (int i = 1; i < trial_divisions; ++i) {
            BN_ULONG mod = BN_mod_word(rnd, static_cast<BN_ULONG>(primes[i]));
            if (mod == BN_MASK2) {
                return 0;
            }
            mods[i] = static_cast<prime_t>(mod);
        }
        BN_ULONG delta = 0;
        if (!sieve(rnd, bits, safe, mods, trial_divisions, add_word, maxdelta, delta)) {
            continue;
        }
        return BN_add_word(rnd, delta);
    }
}

// The state of one Miller-Rabin test of w: w - 1 = 2^a * m with m odd,
// the Montgomery context of w, and x, z for the rounds.
struct MillerRabin {
    const BIGNUM *w;
    BIGNUM *w1, *m, *x, *z;
    int a;
    kvrl::Owned<BN_MONT_CTX, BN_MONT_CTX_free> mont;

    // w1 := w - 1, w3 := w - 3, a and m, the context; false for w <= 3.
    [[nodiscard]] bool start(BIGNUM *w3, BN_CTX *ctx) {
        if (BN_copy(w1, w) == nullptr || !BN_sub_word(w1, 1) || BN_copy(w3, w) == nullptr || !BN_sub_word(w3, 3)) {
            return false;
        }
        if (BN_is_zero(w3) || BN_is_negative(w3)) {
            return false;
        }
        a = 1;
        while (!BN_is_bit_set(w1, a)) {
            ++a;
        }
        if (!BN_rshift(m, w1, a)) {
            return false;
        }
        mont.reset(BN_MONT_CTX_new());
        return mont != nullptr && BN_MONT_CTX_set(mont.get(), w, ctx);
    }

    // One round with witness b: *composite when b proves w composite, with
    // x then b^((w-1)/2^j) whose square is 1 (a non-trivial root of one),
    // or b^(w-1) when the powers never reach 1.
    [[nodiscard]] bool round(const BIGNUM *b, BN_CTX *ctx, bool *composite) {
        if (!BN_mod_exp_mont(z, b, m, w, ctx, mont.get())) {
            return false;
        }
        if (BN_is_one(z) || BN_cmp(z, w1) == 0) {
            return true;
        }
        for (int j = 1; j < a; ++j) {
            if (BN_copy(x, z) == nullptr || !BN_mod_mul(z, x, x, w, ctx)) {
                return false;
            }
            if (BN_cmp(z, w1) == 0) {
                return true;
            }
            if (BN_is_one(z)) {
                *composite = true;
                return true;
            }
        }
        if (BN_copy(x, z) == nullptr || !BN_mod_mul(z, x, x, w, ctx)) {
            return false;
        }
        // z = 1: x = b^((w-1)/2) is a non-trivial root of one.
        if (!BN_is_one(z) && BN_copy(x, z) == nullptr) {
            return false;
        }
        *composite = true;
        return true;
    }
};

}  // namespace

extern "C" {

int bn_is_prime_int(const BIGNUM *w, int checks, BN_CTX *ctx, int do_trial_division, BN_GENCB *cb) {
    // w <= 1 is not prime
    if (BN_cmp(w, BN_value_one()) <= 0) {
        return 0;
    }
    if (!BN_is_odd(w)) {
        return BN_is_word(w, 2);
    }
    if (BN_is_word(w, 3)) {
        return 1;
    }
    if (do_trial_division) {
        int trial_divisions = calc_trial_divisions(BN_num_bits(w));
        for (int i = 1; i < trial_divisions; ++i) {
            BN_ULONG mod = BN_mod_word(w, primes[i]);
            if (mod == BN_MASK2) {
                return -1;
            }
            if (mod == 0) {
                return BN_is_word(w, primes[i]);
            }
        }
        if (!BN_GENCB_call(cb, 1, -1)) {
            return -1;
        }
    }
    kvrl::bn::CtxHolder holder(ctx);
    if (holder.get() == nullptr) {
        return -1;
    }
    int status = 0;
    if (!kvrl_bn_miller_rabin_is_prime(w, checks, holder.get(), cb, 0, &status)) {
        return -1;
    }
    return status == BN_PRIMETEST_PROBABLY_PRIME ? 1 : 0;
}

int calc_trial_divisions(int bits) {
    if (bits <= 512) {
        return 64;
    }
    if (bits <= 1024) {
        return 128;
    }
    if (bits <= 2048) {
        return 384;
    }
    if (bits <= 4096) {
        return 1024;
    }
    return NUMPRIMES;
}

int bn_mr_min_checks(int bits) { return bits > 2048 ? 128 : 64; }

int BN_GENCB_call(BN_GENCB *cb, int a, int b) {
    if (cb == nullptr) {
        return 1;
    }
    switch (cb->ver) {
    case 1:
        if (cb->cb.cb_1 != nullptr) {
            kvrl::call_app(cb->cb.cb_1, a, b, cb->arg);
        }
        return 1;
    case 2:
        return kvrl::call_app(cb->cb.cb_2, a, b, cb);
    default:
        return 0;
    }
}

int kvrl_bn_miller_rabin_is_prime(const BIGNUM *w, int iterations, BN_CTX *ctx, BN_GENCB *cb, int enhanced,
                                  int *status) {
    if (!BN_is_odd(w)) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    MillerRabin mr{};
    mr.w = w;
    BIGNUM *g, *w3, *b;
    const bool got = frame.get(&g, &w3, &b, &mr.w1, &mr.m, &mr.x, &mr.z);
    // The witnesses and powers are wiped whatever the way out.
    const kvrl::bn::ClearedAtExit clear(g, mr.w1, w3, mr.x, mr.m, mr.z, b);
    if (!got || !mr.start(w3, ctx)) {
        return 0;
    }
    // A count of 0 asks for the minimum; a negative count would run no
    // round and report "probably prime", so it takes the minimum too.
    if (iterations <= 0) {
        iterations = bn_mr_min_checks(BN_num_bits(w));
    }
    for (int i = 0; i < iterations; ++i) {
        // b in [2, w - 2]
        if (!BN_priv_rand_range_ex(b, w3, 0, ctx) || !BN_add_word(b, 2)) {
            return 0;
        }
        if (enhanced) {
            if (!BN_gcd(g, b, w, ctx)) {
                return 0;
            }
            if (!BN_is_one(g)) {
                *status = BN_PRIMETEST_COMPOSITE_WITH_FACTOR;
                return 1;
            }
        }
        bool composite = false;
        if (!mr.round(b, ctx, &composite)) {
            return 0;
        }
        if (composite) {
            if (!enhanced) {
                *status = BN_PRIMETEST_COMPOSITE;
                return 1;
            }
            // A factor shows when x - 1 shares one with w.
            if (!BN_sub_word(mr.x, 1) || !BN_gcd(g, mr.x, w, ctx)) {
                return 0;
            }
            *status = BN_is_one(g) ? BN_PRIMETEST_COMPOSITE_NOT_POWER_OF_PRIME : BN_PRIMETEST_COMPOSITE_WITH_FACTOR;
            return 1;
        }
        if (!BN_GENCB_call(cb, 1, i)) {
            return 0;
        }
    }
    *status = BN_PRIMETEST_PROBABLY_PRIME;
    return 1;
}

int BN_check_prime(const BIGNUM *p, BN_CTX *ctx, BN_GENCB *cb) {
    return bn_is_prime_int(p, bn_mr_min_checks(BN_num_bits(p)), ctx, 1, cb);
}

int kvrl_bn_check_generated_prime(const BIGNUM *w, int checks, BN_CTX *ctx, BN_GENCB *cb) {
    return bn_is_prime_int(w, checks, ctx, 1, cb);
}

int kvrl_bn_check_prime(const BIGNUM *w, int checks, BN_CTX *ctx, int do_trial_division, BN_GENCB *cb) {
    int min_checks = bn_mr_min_checks(BN_num_bits(w));
    if (checks < min_checks) {
        checks = min_checks;
    }
    return bn_is_prime_int(w, checks, ctx, do_trial_division, cb);
}

int BN_generate_prime_ex2(BIGNUM *ret, int bits, int safe, const BIGNUM *add, const BIGNUM *rem, BN_GENCB *cb,
                          BN_CTX *ctx) {
    if (bits < 2) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
        return 0;
    }
    if (add == nullptr && safe && bits < 6 && bits != 3) {
        // Safe primes of 4 or 5 bits have no candidate of the form the
        // generator draws.
        KVRL_RAISE(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
        return 0;
    }
    if (add != nullptr) {
        // Candidates are rem (default 1, or 3 for safe primes) modulo add:
        // when the two share a factor no prime lies in that class and the
        // sieve would search for ever, so refuse it.
        kvrl::bn::Frame frame(ctx);
        BIGNUM *g = BN_CTX_get(ctx);
        if (g == nullptr) {
            return 0;
        }
        const BIGNUM *residue = rem;
        if (residue == nullptr) {
            if (!BN_set_word(g, safe ? 3 : 1)) {
                return 0;
            }
            residue = g;
        }
        if (!BN_gcd(g, residue, add, ctx)) {
            return 0;
        }
        if (!BN_is_one(g)) {
            KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
    }
    int checks = bn_mr_min_checks(bits);
    ResidueArray mods;
    if (mods.get() == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t == nullptr) {
        return 0;
    }
    for (int c1 = 0;;) {
        if (add == nullptr) {
            if (!probable_prime(ret, bits, safe, mods.get(), ctx)) {
                return 0;
            }
        } else if (!probable_prime_dh(ret, bits, safe, mods.get(), add, rem, ctx)) {
            return 0;
        }
        if (!BN_GENCB_call(cb, 0, c1++)) {
            return 0;
        }
        if (!safe) {
            int i = bn_is_prime_int(ret, checks, ctx, 0, cb);
            if (i == -1) {
                return 0;
            }
            if (i == 0) {
                continue;
            }
            return 1;
        }
        // Safe: (p - 1)/2 = p >> 1 since p is odd; test both, one round at
        // a time, so that a composite half ends the candidate early.
        if (!BN_rshift1(t, ret)) {
            return 0;
        }
        bool found = true;
        for (int i = 0; i < checks; ++i) {
            int j = bn_is_prime_int(ret, 1, ctx, 0, cb);
            if (j == -1) {
                return 0;
            }
            if (j == 0) {
                found = false;
                break;
            }
            j = bn_is_prime_int(t, 1, ctx, 0, cb);
            if (j == -1) {
                return 0;
            }
            if (j == 0) {
                found = false;
                break;
            }
            if (!BN_GENCB_call(cb, 2, c1 - 1)) {
                return 0;
            }
        }
        if (found) {
            return 1;
        }
    }
}

int BN_generate_prime_ex(BIGNUM *ret, int bits, int safe, const BIGNUM *add, const BIGNUM *rem, BN_GENCB *cb) {
    BN_CTX *ctx = BN_CTX_new();
    if (ctx == nullptr) {
        return 0;
    }
    int rv = BN_generate_prime_ex2(ret, bits, safe, add, rem, cb, ctx);
    BN_CTX_free(ctx);
    return rv;
}

}  // extern "C"
