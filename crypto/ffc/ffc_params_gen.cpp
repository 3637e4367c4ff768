// Generation and verification of finite-field domain parameters: FIPS
// 186-4 appendix A.1.1.2 (probable primes p and q from a seed), A.2.1
// (unverifiable g) and A.2.3 (canonical g), and the FIPS 186-2 appendix 2
// method kept for parameters made that way.
//
// One routine per method runs both ways: generating fills a working copy
// and stores it into the record at the end, verifying regenerates from
// the recorded seed and compares.  Progress goes to the caller's callback
// as (0, attempt) before each attempt at q or at p after the first, (2, 0)
// and (3, 0) once q is found, (2, 1) once p is found, (3, 1) once g is
// done; a callback that answers 0 stops the routine.
#include "internal/ffc.h"

#include <kovrel/bn.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

constexpr int kMaxDigest = EVP_MAX_MD_SIZE;

// The digest of a run: the one the record names, else the one N implies
// (N = 0: SHA-256 with N = 256 from L = 2048 on, else SHA-1 with N = 160).
// N = 0 after a named digest becomes the digest's bits.
kvrl::own::Md choose_digest(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, size_t L, size_t &N, int &res) noexcept {
    const char *name = params->mdname;
    if (name == nullptr) {
        if (N == 0) {
            N = L >= 2048 ? 256 : 160;
        }
        switch (N) {
        case 160:
            name = "SHA1";
            break;
        case 224:
            name = "SHA-224";
            break;
        case 256:
            name = "SHA-256";
            break;
        default:
            res = FFC_FAULT_BAD_Q_SIZE;
            return nullptr;
        }
    }
    kvrl::own::Md md(EVP_MD_fetch(libctx, name, params->mdprops));
    if (md == nullptr || EVP_MD_get_size(md.get()) <= 0) {
        return nullptr;
    }
    if (N == 0) {
        N = static_cast<size_t>(EVP_MD_get_size(md.get())) * 8;
    }
    return md;
}

// The (L, N) pairs of FIPS 186-4 section 4.2 for DSA and SP 800-56A for DH.
// 1 when the pair passes, else 0 with FFC_FAULT_L_N_REFUSED in *res.
int ffc_validate_LN(size_t L, size_t N, int type, int *res) noexcept {
    if (N >= L) {
        *res = FFC_FAULT_L_N_REFUSED;
        return 0;
    }
    if (type == FFC_KIND_DH) {
        if ((L == 1024 && N == 160) || (L == 2048 && (N == 224 || N == 256))) {
            return 1;
        }
        KVRL_RAISE_DATA(ERR_LIB_DH, DH_R_BAD_FFC_PARAMETERS,
                        "(L, N)=(%zu, %zu) should be (1024, 160), (2048, 224), or (2048, 256)", L, N);
    } else if (type == FFC_KIND_DSA) {
        if (N > 512) {
            KVRL_RAISE_DATA(ERR_LIB_DSA, DSA_R_BAD_FFC_PARAMETERS, "N is %zu, but the maximum supported N is 512", N);
        } else if ((L >= 3072 && N >= 256) || (L >= 2048 && N >= 224) || (L >= 1024 && N >= 160)) {
            return 1;
        } else {
            KVRL_RAISE_DATA(ERR_LIB_DSA, DSA_R_BAD_FFC_PARAMETERS, "(L, N)=(%zu, %zu) should be at least (1024, 160)",
                            L, N);
        }
    }
    *res = FFC_FAULT_L_N_REFUSED;
    return 0;
}

// A big-endian number of len bytes plus one, in place.
void increment(unsigned char *buf, size_t len) noexcept {
    for (size_t i = len; i-- > 0;) {
        if (++buf[i] != 0) {
            break;
        }
    }
}

// The state of one run of either method.
struct Run {
    KVRL_LIB_CTX *libctx;
    const FFC_PARAMS *params;
    bool verify;
    uint32_t flags;
    int *res;
    BN_GENCB *cb;
    kvrl::own::Md md;
    kvrl::own::MdCtx mdctx;
    kvrl::own::BnCtx ctx;
    int mdsize = 0;
    // The numbers found (or taken from the record).
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    int counter = -1;
    int h = 0;

    [[nodiscard]] bool hash(const unsigned char *in, size_t len, unsigned char *out) const noexcept {
        return EVP_DigestInit_ex(mdctx.get(), md.get(), nullptr) && EVP_DigestUpdate(mdctx.get(), in, len) &&
               EVP_DigestFinal_ex(mdctx.get(), out, nullptr);
    }
    [[nodiscard]] bool progress(int event, int n) const noexcept { return BN_GENCB_call(cb, event, n) != 0; }
    void fault(int bits) const noexcept { *res |= bits; }
};

// The common start: the digest, the (L, N) pair for FIPS 186-4, and the
// contexts.  N may be filled in from the digest.
[[nodiscard]] bool start(Run &run, size_t L, size_t &N, int type, bool check_LN) noexcept {
    run.md = choose_digest(run.libctx, run.params, L, N, *run.res);
    if (run.md == nullptr) {
        return false;
    }
    run.mdsize = EVP_MD_get_size(run.md.get());
    if (check_LN && !ffc_validate_LN(L, N, type, run.res)) {
        return false;
    }
    run.mdctx.reset(EVP_MD_CTX_new());
    run.ctx.reset(BN_CTX_new_ex(run.libctx));
    return run.mdctx != nullptr && run.ctx != nullptr;
}

// What must be present before anything is regenerated.
[[nodiscard]] bool check_presence(const Run &run) noexcept {
    const FFC_PARAMS *pp = run.params;
    if (!run.verify) {
        if ((pp->p == nullptr) != (pp->q == nullptr)) {
            run.fault(FFC_FAULT_P_Q_UNPAIRED);
            return false;
        }
        return true;
    }
    if ((run.flags & FFC_FLAG_VALIDATE_PQ) != 0 && (pp->seed == nullptr || pp->pcounter < 0)) {
        run.fault(FFC_FAULT_NO_SEED_OR_COUNTER);
        return false;
    }
    if ((run.flags & FFC_FLAG_VALIDATE_G) != 0 && pp->g == nullptr) {
        run.fault(FFC_FAULT_BAD_G);
        return false;
    }
    // A p taken as it is (p and q not regenerated) needs its q: g is checked
    // against q and e = (p - 1) / q is divided by it.
    if ((run.flags & FFC_FLAG_VALIDATE_PQ) == 0 && pp->p != nullptr && pp->q == nullptr) {
        run.fault(FFC_FAULT_P_Q_UNPAIRED);
        return false;
    }
    return true;
}

// A.1.1.2 steps 11.1 to 11.10 (and FIPS 186-2 steps 7 to 10): the
// candidates p = X - (X mod 2q - 1) for counter 0, 1, ... up to
// max_counter, each X built from n + 1 hashes of the incremented buffer.
// 1 found (p and *counter set), 0 not found (FFC_FAULT_P_NOT_PRIME in
// *res), -1 on error or a stop from the callback.
int search_prime_p(BN_CTX *ctx, const EVP_MD *evpmd, int max_counter, int n, unsigned char *buf, size_t buf_len,
                   const BIGNUM *q, BIGNUM *p, int L, BN_GENCB *cb, int *counter, int *res) noexcept {
    if (max_counter < 0) {
        *res |= FFC_FAULT_P_NOT_PRIME;
        return 0;
    }
    const int mdsize = EVP_MD_get_size(evpmd);
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *W = BN_CTX_get(ctx), *X = BN_CTX_get(ctx), *c = BN_CTX_get(ctx), *test = BN_CTX_get(ctx);
    BIGNUM *tmp = BN_CTX_get(ctx);
    kvrl::own::MdCtx mdctx(EVP_MD_CTX_new());
    if (mdsize <= 0 || tmp == nullptr || mdctx == nullptr || !BN_lshift(test, BN_value_one(), L - 1)) {
        return -1;
    }
    unsigned char md[kMaxDigest];
    for (int i = 0;;) {
        BN_zero(W);
        for (int j = 0; j <= n; ++j) {
            increment(buf, buf_len);
            if (!EVP_DigestInit_ex(mdctx.get(), evpmd, nullptr) || !EVP_DigestUpdate(mdctx.get(), buf, buf_len) ||
                !EVP_DigestFinal_ex(mdctx.get(), md, nullptr) || BN_bin2bn(md, mdsize, tmp) == nullptr ||
                !BN_lshift(tmp, tmp, 8 * mdsize * j) || !BN_add(W, W, tmp)) {
                return -1;
            }
        }
        if (!BN_mask_bits(W, L - 1) || BN_copy(X, W) == nullptr || !BN_add(X, X, test) || !BN_lshift1(tmp, q) ||
            !BN_div(nullptr, c, X, tmp, ctx) || !BN_sub(tmp, c, BN_value_one()) || !BN_sub(p, X, tmp)) {
            return -1;
        }
        if (BN_cmp(p, test) >= 0) {
            const int prime = BN_check_prime(p, ctx, cb);
            if (prime > 0) {
                *counter = i;
                return 1;
            }
            if (prime < 0) {
                return -1;
            }
        }
        if (++i > max_counter) {
            *res |= FFC_FAULT_P_NOT_PRIME;
            return 0;
        }
        if (!BN_GENCB_call(cb, 0, i)) {
            return -1;
        }
    }
}

// A.2.1: g = h^e mod p, e = (p - 1) / q, for the first h from 2 that gives
// g > 1; that h goes to *hout.  0 when h reaches p - 1 or on error.
[[nodiscard]] bool derive_unverifiable_generator(BN_CTX *ctx, BN_MONT_CTX *mont, const BIGNUM *p, const BIGNUM *e,
                                                 BIGNUM *g, int *hout) noexcept {
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *hn = BN_CTX_get(ctx), *pm1 = BN_CTX_get(ctx);
    if (pm1 == nullptr || BN_copy(pm1, p) == nullptr || !BN_sub_word(pm1, 1) || !BN_set_word(hn, 1)) {
        return false;
    }
    for (;;) {
        if (!BN_add_word(hn, 1) || BN_cmp(hn, pm1) >= 0) {
            return false;
        }
        if (!BN_mod_exp_mont(g, hn, e, p, ctx, mont)) {
            return false;
        }
        if (!BN_is_one(g)) {
            *hout = static_cast<int>(BN_get_word(hn));
            return true;
        }
    }
}

// A.2.3: W = Hash(seed || "ggen" || index || count), g = W^e mod p, for
// count from 1 until g > 1.
[[nodiscard]] bool derive_canonical_generator(Run &run, BN_MONT_CTX *mont, const BIGNUM *e, const unsigned char *seed,
                                              size_t seedlen, int gindex, BIGNUM *g) noexcept {
    BN_CTX *ctx = run.ctx.get();
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *w = BN_CTX_get(ctx);
    if (w == nullptr) {
        return false;
    }
    static constexpr unsigned char ggen[] = {'g', 'g', 'e', 'n'};
    unsigned char md[kMaxDigest];
    for (unsigned count = 1; count <= 0xFFFF; ++count) {
        const unsigned char tail[3] = {static_cast<unsigned char>(gindex & 0xFF),
                                       static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
        if (!EVP_DigestInit_ex(run.mdctx.get(), run.md.get(), nullptr) ||
            !EVP_DigestUpdate(run.mdctx.get(), seed, seedlen) ||
            !EVP_DigestUpdate(run.mdctx.get(), ggen, sizeof ggen) ||
            !EVP_DigestUpdate(run.mdctx.get(), tail, sizeof tail) ||
            !EVP_DigestFinal_ex(run.mdctx.get(), md, nullptr) || BN_bin2bn(md, run.mdsize, w) == nullptr ||
            !BN_mod_exp_mont(g, w, e, run.p, ctx, mont)) {
            return false;
        }
        if (!BN_is_zero(g) && !BN_is_one(g)) {
            return true;
        }
    }
    return false;
}

// Replaces the record's numbers by copies of those found (unless they are
// the record's own) and stores the evidence.
[[nodiscard]] bool store_result(Run &run, FFC_PARAMS *params, const unsigned char *seed, size_t seedlen) noexcept {
    if (run.p == nullptr || run.q == nullptr || run.g == nullptr) {
        return false;
    }
    auto copy = [](BIGNUM *mine, BIGNUM *held) -> BIGNUM * { return mine == held ? held : BN_dup(mine); };
    BIGNUM *p = copy(run.p, params->p), *q = copy(run.q, params->q), *g = copy(run.g, params->g);
    if (p == nullptr || q == nullptr || g == nullptr) {
        if (p != params->p) {
            BN_free(p);
        }
        if (q != params->q) {
            BN_free(q);
        }
        if (g != params->g) {
            BN_free(g);
        }
        return false;
    }
    kvrl_ffc_params_set0_numbers(params, p, q, g);
    if (!kvrl_ffc_params_store_validation(params, seed, seedlen, run.counter)) {
        return false;
    }
    kvrl_ffc_params_store_h(params, run.h);
    return true;
}

// The g half, common to both methods: the generator check in verify mode,
// then a canonical g where the record asks for one and a seed is at hand,
// else (generating only) an unverifiable one.  canonical tells which.
[[nodiscard]] bool make_or_check_g(Run &run, const unsigned char *seed, size_t seedlen, bool allow_canonical,
                                   bool &canonical) noexcept {
    canonical = false;
    BN_CTX *ctx = run.ctx.get();
    kvrl::own::MontCtx mont(BN_MONT_CTX_new());
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *e = BN_CTX_get(ctx), *tmp = BN_CTX_get(ctx);
    if (mont == nullptr || tmp == nullptr || !BN_MONT_CTX_set(mont.get(), run.p, ctx)) {
        return false;
    }
    const FFC_PARAMS *pp = run.params;
    if (run.verify && (run.flags & FFC_FLAG_VALIDATE_G) != 0 &&
        !kvrl_ffc_generator_check(ctx, mont.get(), run.p, run.q, pp->g, tmp, run.res)) {
        return false;
    }
    if (BN_copy(e, run.p) == nullptr || !BN_sub_word(e, 1) || !BN_div(e, nullptr, e, run.q, ctx)) {
        return false;
    }
    if (allow_canonical && seed != nullptr && pp->gindex != -1) {
        if (!derive_canonical_generator(run, mont.get(), e, seed, seedlen, pp->gindex, run.g)) {
            run.fault(FFC_FAULT_BAD_G);
            return false;
        }
        if (run.verify && BN_cmp(run.g, pp->g) != 0) {
            run.fault(FFC_FAULT_G_DIFFERS);
            return false;
        }
        canonical = true;
    } else if (!run.verify && !derive_unverifiable_generator(ctx, mont.get(), run.p, e, run.g, &run.h)) {
        return false;
    }
    return run.progress(3, 1);
}

// Working numbers of a run, freed with it.
struct Numbers {
    kvrl::own::Bn p{BN_new()}, q{BN_new()}, g{BN_new()};
    [[nodiscard]] bool ok() const noexcept { return p != nullptr && q != nullptr && g != nullptr; }
};

// The largest counter at which p may be found: 4L - 1, or when verifying
// the recorded one, which must not exceed that.
[[nodiscard]] bool counter_limit(Run &run, size_t L, int &max_counter) noexcept {
    max_counter = static_cast<int>(4 * L - 1);
    if (!run.verify) {
        return true;
    }
    if (run.params->pcounter > max_counter) {
        run.fault(FFC_FAULT_COUNTER_TOO_LARGE);
        return false;
    }
    max_counter = run.params->pcounter;
    return true;
}

// The start of an attempt at q: its progress report, and a fresh seed of
// len random bytes into seed unless seed is null (the seed is given).
[[nodiscard]] bool begin_attempt(Run &run, int attempt, unsigned char *seed, size_t len) noexcept {
    return run.progress(0, attempt) &&
           (seed == nullptr || RAND_bytes_ex(kvrl_bn_get_libctx(run.ctx.get()), seed, len, 0) > 0);
}

// Both methods' last step towards q: the qsize bytes with their top and
// bottom bits set, as a number tested for primality.  1 prime, 0 not
// prime, -1 error.
int candidate_q(Run &run, unsigned char *buf, size_t qsize, BIGNUM *q) noexcept {
    buf[0] |= 0x80;
    buf[qsize - 1] |= 0x01;
    if (BN_bin2bn(buf, static_cast<int>(qsize), q) == nullptr) {
        return -1;
    }
    const int prime = BN_check_prime(q, run.ctx.get(), run.cb);
    return prime > 0 ? 1 : prime < 0 ? -1 : 0;
}

// A.1.1.2 steps 5 to 9: q from the seed's hash.  1 found, 0 not prime
// (another seed may be tried), -1 error.
int fips186_4_q(Run &run, const unsigned char *seed, size_t seedlen, size_t qsize, BIGNUM *q) noexcept {
    unsigned char u[kMaxDigest];
    unsigned char qbuf[kMaxDigest] = {};
    if (!run.hash(seed, seedlen, u)) {
        return -1;
    }
    const size_t md = static_cast<size_t>(run.mdsize);
    if (md >= qsize) {
        std::memcpy(qbuf, u + md - qsize, qsize);  // U mod 2^N
    } else {
        std::memcpy(qbuf, u, md);
    }
    return candidate_q(run, qbuf, qsize, q);
}

}  // namespace

int kvrl_ffc_fips186_4_run(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int mode, int type, size_t L, size_t N, int *res,
                           BN_GENCB *cb) noexcept {
    int local = 0;
    res = res != nullptr ? res : &local;
    *res = 0;
    if (params == nullptr) {
        return FFC_STATUS_FAILED;
    }
    const bool verify = mode == FFC_RUN_VERIFY;
    Run run{libctx, params, verify, verify ? params->flags : 0u, res, cb, nullptr, nullptr, nullptr};
    if (!start(run, L, N, type, true) || !check_presence(run)) {
        return FFC_STATUS_FAILED;
    }
    const size_t seedlen = params->seedlen != 0 ? params->seedlen : static_cast<size_t>(run.mdsize);
    const size_t qsize = N / 8;
    Numbers num;
    if (!num.ok()) {
        return FFC_STATUS_FAILED;
    }
    run.g = num.g.get();
    // The seed p and q come from, kept for a canonical g.
    kvrl::OwnedBlock<> working;
    const unsigned char *seed = params->seed;
    if (params->p != nullptr && (run.flags & FFC_FLAG_VALIDATE_PQ) == 0) {
        run.p = params->p;
        run.q = params->q;
        run.counter = params->pcounter;
    } else {
        if (seedlen * 8 < N) {
            run.fault(FFC_FAULT_SEED_TOO_SHORT);
            return FFC_STATUS_FAILED;
        }
        kvrl::OwnedBlock<> scratch(static_cast<unsigned char *>(KVRL_MALLOC(seedlen)));
        if (scratch == nullptr) {
            return FFC_STATUS_FAILED;
        }
        const bool given = params->seed != nullptr;
        if (!given) {
            if (verify) {
                run.fault(FFC_FAULT_NO_SEED_OR_COUNTER);
                return FFC_STATUS_FAILED;
            }
            working.reset(static_cast<unsigned char *>(KVRL_MALLOC(seedlen)));
            if (working == nullptr) {
                return FFC_STATUS_FAILED;
            }
            seed = working.get();
        }
        int max_counter = 0;
        if (!counter_limit(run, L, max_counter)) {
            return FFC_STATUS_FAILED;
        }
        const int n = static_cast<int>((L - 1) / (8 * static_cast<size_t>(run.mdsize)));
        run.p = num.p.get();
        run.q = num.q.get();
        for (int attempt = 0;; ++attempt) {
            if (!begin_attempt(run, attempt, given ? nullptr : working.get(), seedlen)) {
                return FFC_STATUS_FAILED;
            }
            const int found_q = fips186_4_q(run, seed, seedlen, qsize, run.q);
            if (found_q < 0) {
                return FFC_STATUS_FAILED;
            }
            if (found_q == 0) {
                if (given) {
                    run.fault(FFC_FAULT_Q_NOT_PRIME);
                    return FFC_STATUS_FAILED;
                }
                continue;
            }
            if (verify && BN_cmp(run.q, params->q) != 0) {
                run.fault(FFC_FAULT_Q_DIFFERS);
                return FFC_STATUS_FAILED;
            }
            if (!run.progress(2, 0) || !run.progress(3, 0)) {
                return FFC_STATUS_FAILED;
            }
            std::memcpy(scratch.get(), seed, seedlen);
            const int found_p = search_prime_p(run.ctx.get(), run.md.get(), max_counter, n, scratch.get(), seedlen,
                                               run.q, run.p, static_cast<int>(L), run.cb, &run.counter, res);
            if (found_p < 0) {
                return FFC_STATUS_FAILED;
            }
            if (found_p > 0) {
                break;
            }
            if (given) {
                *res = FFC_FAULT_P_NOT_PRIME;
                return FFC_STATUS_FAILED;
            }
        }
        if (!run.progress(2, 1)) {
            return FFC_STATUS_FAILED;
        }
        if (verify && (run.counter != max_counter || BN_cmp(run.p, params->p) != 0)) {
            return FFC_STATUS_FAILED;
        }
        if ((run.flags & FFC_FLAG_VALIDATE_PQG) == FFC_FLAG_VALIDATE_PQ) {
            return FFC_STATUS_OK;
        }
    }
    bool canonical = false;
    if (!make_or_check_g(run, seed, seedlen, true, canonical)) {
        return FFC_STATUS_FAILED;
    }
    if (!verify && !store_result(run, params, seed, seedlen)) {
        return FFC_STATUS_FAILED;
    }
    return (run.flags & FFC_FLAG_VALIDATE_G) != 0 && !canonical ? FFC_STATUS_G_UNVERIFIED : FFC_STATUS_OK;
}

int kvrl_ffc_fips186_4_make(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int type, size_t L, size_t N, int *res,
                            BN_GENCB *cb) noexcept {
    return kvrl_ffc_fips186_4_run(libctx, params, FFC_RUN_GENERATE, type, L, N, res, cb);
}

int kvrl_ffc_fips186_4_check(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res,
                             BN_GENCB *cb) noexcept {
    if (params == nullptr || params->p == nullptr || params->q == nullptr) {
        return FFC_STATUS_FAILED;
    }
    return kvrl_ffc_fips186_4_run(libctx, const_cast<FFC_PARAMS *>(params), FFC_RUN_VERIFY, type,
                                  static_cast<size_t>(BN_num_bits(params->p)),
                                  static_cast<size_t>(BN_num_bits(params->q)), res, cb);
}

// ---------------------------------------------------------------------------
// FIPS 186-2

namespace {

// FIPS 186-2 appendix 2.2 step 2: U = Hash(seed) XOR Hash(seed + 1), its top
// and bottom bits set.  1 prime, 0 not prime, -1 error.
int fips186_2_q(Run &run, const unsigned char *seed, size_t qsize, BIGNUM *q) noexcept {
    unsigned char a[kMaxDigest], b[kMaxDigest], next[kMaxDigest];
    unsigned char u[kMaxDigest] = {};
    std::memcpy(next, seed, qsize);
    increment(next, qsize);
    if (!run.hash(seed, qsize, a) || !run.hash(next, qsize, b)) {
        return -1;
    }
    const size_t take = qsize < static_cast<size_t>(run.mdsize) ? qsize : static_cast<size_t>(run.mdsize);
    for (size_t i = 0; i < take; ++i) {
        u[i] = a[i] ^ b[i];
    }
    return candidate_q(run, u, qsize, q);
}

}  // namespace

int kvrl_ffc_fips186_2_run(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int mode, int type, size_t L, size_t N, int *res,
                           BN_GENCB *cb) noexcept {
    int local = 0;
    res = res != nullptr ? res : &local;
    *res = 0;
    if (params == nullptr) {
        return FFC_STATUS_FAILED;
    }
    const bool verify = mode == FFC_RUN_VERIFY;
    Run run{libctx, params, verify, verify ? params->flags : 0u, res, cb, nullptr, nullptr, nullptr};
    if (!start(run, L, N, type, false)) {  // FIPS 186-2 checks no (L, N) pair
        return FFC_STATUS_FAILED;
    }
    const size_t qsize = N != 0 ? N / 8 : static_cast<size_t>(run.mdsize);
    if (L < 512) {
        run.fault(FFC_FAULT_L_N_REFUSED);
        return FFC_STATUS_FAILED;
    }
    if (qsize != 20 && qsize != 28 && qsize != 32) {
        run.fault(FFC_FAULT_BAD_Q_SIZE);
        return FFC_STATUS_FAILED;
    }
    if (params->seed != nullptr && params->seedlen < qsize) {
        run.fault(FFC_FAULT_SEED_TOO_SHORT);
        return FFC_STATUS_FAILED;
    }
    L = (L + 63) / 64 * 64;
    if (!check_presence(run)) {
        return FFC_STATUS_FAILED;
    }
    Numbers num;
    if (!num.ok()) {
        return FFC_STATUS_FAILED;
    }
    run.g = num.g.get();
    unsigned char seed[kMaxDigest];
    unsigned char buf[kMaxDigest];
    bool given = params->seed != nullptr;
    if (given) {
        std::memcpy(seed, params->seed, qsize);
    }
    // Whether seed holds the seed p and q come from: the recorded one, or
    // one drawn below.  p and q taken as given without a recorded seed
    // leave it unfilled, and then no seed is stored.
    bool seeded = given;
    if (params->p != nullptr && (run.flags & FFC_FLAG_VALIDATE_PQ) == 0) {
        run.p = params->p;
        run.q = params->q;
        run.counter = params->pcounter;
    } else if (verify && (!given || params->pcounter < 0)) {
        // Regenerating p and q needs the recorded seed and counter.  This
        // method goes on with random seeds where the given one fails, so
        // without a seed it would verify against random numbers, and with
        // a negative counter (no p can be found) it would never end.
        run.fault(FFC_FAULT_NO_SEED_OR_COUNTER);
        return FFC_STATUS_FAILED;
    } else {
        int max_counter = 0;
        if (!counter_limit(run, L, max_counter)) {
            return FFC_STATUS_FAILED;
        }
        const int n = static_cast<int>((L - 1) / 160);
        run.p = num.p.get();
        run.q = num.q.get();
        seeded = true;
        for (int attempt = 0;; ++attempt) {
            if (!begin_attempt(run, attempt, given ? nullptr : seed, qsize)) {
                return FFC_STATUS_FAILED;
            }
            const int found_q = fips186_2_q(run, seed, qsize, run.q);
            if (found_q < 0) {
                return FFC_STATUS_FAILED;
            }
            if (found_q == 0) {
                // The old method goes on with random seeds, verifying too:
                // a recorded seed without a prime q then ends in a
                // mismatch of the counter or of p.
                given = false;
                continue;
            }
            if (!run.progress(2, 0) || !run.progress(3, 0)) {
                return FFC_STATUS_FAILED;
            }
            std::memcpy(buf, seed, qsize);
            increment(buf, qsize);
            const int found_p = search_prime_p(run.ctx.get(), run.md.get(), max_counter, n, buf, qsize, run.q, run.p,
                                               static_cast<int>(L), run.cb, &run.counter, res);
            if (found_p < 0) {
                return FFC_STATUS_FAILED;
            }
            if (found_p > 0) {
                break;
            }
            given = false;
        }
        if (!run.progress(2, 1)) {
            return FFC_STATUS_FAILED;
        }
        if (verify) {
            if (run.counter != max_counter) {
                run.fault(FFC_FAULT_COUNTER_DIFFERS);
                return FFC_STATUS_FAILED;
            }
            if (BN_cmp(run.p, params->p) != 0) {
                run.fault(FFC_FAULT_P_DIFFERS);
                return FFC_STATUS_FAILED;
            }
        }
        if ((run.flags & FFC_FLAG_VALIDATE_PQG) == FFC_FLAG_VALIDATE_PQ) {
            return FFC_STATUS_OK;
        }
    }
    bool canonical = false;
    if (!make_or_check_g(run, nullptr, 0, false, canonical)) {
        return FFC_STATUS_FAILED;
    }
    if (!verify && !store_result(run, params, seeded ? seed : nullptr, seeded ? qsize : 0)) {
        return FFC_STATUS_FAILED;
    }
    return (run.flags & FFC_FLAG_VALIDATE_G) != 0 ? FFC_STATUS_G_UNVERIFIED : FFC_STATUS_OK;
}

int kvrl_ffc_fips186_2_make(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int type, size_t L, size_t N, int *res,
                            BN_GENCB *cb) noexcept {
    if (kvrl_ffc_fips186_2_run(libctx, params, FFC_RUN_GENERATE, type, L, N, res, cb) == FFC_STATUS_FAILED) {
        return 0;
    }
    kvrl_ffc_params_toggle_flags(params, FFC_FLAG_VALIDATE_LEGACY, 1);
    return 1;
}

int kvrl_ffc_fips186_2_check(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res,
                             BN_GENCB *cb) noexcept {
    if (params == nullptr || params->p == nullptr || params->q == nullptr) {
        if (res != nullptr) {
            *res = FFC_FAULT_P_Q_UNPAIRED;
        }
        return FFC_STATUS_FAILED;
    }
    return kvrl_ffc_fips186_2_run(libctx, const_cast<FFC_PARAMS *>(params), FFC_RUN_VERIFY, type,
                                  static_cast<size_t>(BN_num_bits(params->p)),
                                  static_cast<size_t>(BN_num_bits(params->q)), res, cb);
}
