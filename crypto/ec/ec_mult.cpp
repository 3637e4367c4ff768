// Scalar multiplication: the Montgomery ladder for a lone (secret) scalar,
// the interleaved windowed-NAF engine for sums of public multiples, and the
// table of generator multiples that engine can use.  The shape of the call
// selects the engine, not the caller.
#include "ec_local.h"

#include "internal/ct.h"
#include "internal/mem.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// Computes sums of scalar multiples of curve points. EC_POINT_mul and EC_POINTs_mul check their
// operands, supply a number context and hand over to the group method's own multiplier, or to
// kvrl_ec_wNAF_mul where there is none. That function sends a lone scalar to the ladder and works
// longer sums from signed-digit strings that share one chain of doublings. The reference-counted
// table holds odd multiples of the generator, block by block; kvrl_ec_wNAF_precompute_mult builds
// it and attaches it to the group, and the windowed engine uses it while its first point still
// equals the generator.
struct ec_generator_table_st {
    const EC_GROUP *group;  // the group it was built for (not owned)
    uint32_t block_size;    // bits of scalar per block
    // Stays 0 until the table is complete; kvrl_ec_wNAF_mul passes over a table whose count is 0.
    uint32_t block_count;
    // Digit width w: each block stores the 2^(w-1) odd multiples 1, 3, ..., 2^w - 1 of its base.
    uint32_t window;
    EC_POINT **points;  // block after block, null-terminated
    // Must equal block_count x 2^(window-1), since rows are found by that stride; the
    // multiplication refuses a table where it does not.
    uint32_t point_count;
    // Lives in zero-allocated raw memory, so it is constructed by placement new and destroyed by
    // hand.
    std::atomic<int> references;
};

namespace {

constexpr size_t kBlockSize = 8;

// The window width of a windowed-NAF term whose scalar has b bits.
int window_for_bits(int b) {
    if (b >= 2000) {
        return 6;
    }
    if (b >= 800) {
        return 5;
    }
    if (b >= 300) {
        return 4;
    }
    if (b >= 70) {
        return 3;
    }
    if (b >= 20) {
        return 2;
    }
    return 1;
}

// Exchanges two points by a secret bit: the coordinates over `words` words
// and the z_one flags, with the same accesses either way.
void swap_points(BN_ULONG bit, EC_POINT *a, EC_POINT *b, int words) {
    BN_consttime_swap(bit, a->x, b->x, words);
    BN_consttime_swap(bit, a->y, b->y, words);
    BN_consttime_swap(bit, a->z, b->z, words);
    const auto m = kvrl::ct::Mask<BN_ULONG>::from_bit(bit);
    // The difference of the flags, kept only when bit is 1; XORing it into both exchanges them,
    // and XORing 0 leaves them alone.
    const int d = static_cast<int>(m.if_set(static_cast<BN_ULONG>(a->z_one ^ b->z_one)));
    a->z_one ^= d;
    b->z_one ^= d;
}

// Bit i of a fixed-width number, read without a branch on its value.
BN_ULONG bit_of(const BIGNUM *k, int i) { return (k->d[i / BN_BITS2] >> (i % BN_BITS2)) & 1; }

// swap_points touches a fixed number of words of each coordinate, so each needs that much room
// even when its value is shorter.
bool grow_point(EC_POINT *p, int words) {
    return bn_wexpand(p->x, words) != nullptr && bn_wexpand(p->y, words) != nullptr &&
           bn_wexpand(p->z, words) != nullptr;
}

// Whether k has more than cb bits, read from its words without a branch
// on them; the verdict is made public (a scalar in range never has).
bool longer_than(const BIGNUM *k, int cb) {
    const int top = bn_get_top(k);
    BN_ULONG over = 0;
    // With 64-bit words and cb = 257, word 4 is shifted right by 1 and later words count whole.
    // When cb is a multiple of the word size the shift is 0 and the first word looked at counts
    // whole too.
    for (int i = cb / BN_BITS2; i < top; ++i) {
        over |= i == cb / BN_BITS2 ? k->d[i] >> (cb % BN_BITS2) : k->d[i];
    }
    return kvrl::ct::Mask<BN_ULONG>::is_nonzero(over).as_bool();
}

// The scalar k of the ladder: k mod (order x cofactor), brought to a
// value with bit cb set (k + c or k + 2c, whichever has it, chosen by a
// mask) so that the ladder always runs cb rounds.  CT: whether the scalar
// is negative or has more than cb bits leaks (a scalar in range has not).
bool ladder_scalar(BIGNUM *k, BIGNUM *lambda, const BIGNUM *cardinality, const BIGNUM *scalar, int cb, BN_CTX *ctx) {
    const int t = bn_get_top(cardinality);
    // Two words beyond the cardinality leave room for the carries of k + 2c.
    if (bn_wexpand(k, t + 2) == nullptr || bn_wexpand(lambda, t + 2) == nullptr || BN_copy(k, scalar) == nullptr) {
        return false;
    }
    BN_set_flags(k, BN_FLG_CONSTTIME);
    // A value between the cardinality and 2^cb is not reduced: the additions below still bring it
    // to exactly cb + 1 bits.
    if (BN_is_negative(k) || bn_get_top(k) > t || longer_than(k, cb)) {
        if (!BN_nnmod(k, k, cardinality, ctx)) {
            return false;
        }
    }
    // From here k is t words wide whatever its value, so the additions run over the same number of
    // words for each scalar.
    if (!bn_set_top_fixed(k, t) || bn_wexpand(k, t + 2) == nullptr) {
        return false;
    }
    BN_ULONG *kd = k->d;
    BN_ULONG *ld = lambda->d;
    const BN_ULONG *cd = cardinality->d;
    // lambda = k + c over t + 1 words; k = lambda + c over t + 2 words.
    ld[t] = bn_add_words(ld, kd, cd, t);
    // Clears the highest word, since the swap below covers t + 2 words of both numbers.
    ld[t + 1] = 0;
    BN_ULONG carry = bn_add_words(kd, ld, cd, t);
    const BN_ULONG top = ld[t] + carry;
    kd[t] = top;
    // The sum of the top word and the carry wraps exactly when it is smaller than the carry, which
    // gives the last carry without a branch.
    kd[t + 1] = static_cast<BN_ULONG>(top < carry);
    lambda->top = t + 2;
    lambda->neg = 0;
    k->top = t + 2;
    k->neg = 0;
    BN_set_flags(lambda, BN_FLG_CONSTTIME);
    // As 2^(cb-1) <= c < 2^cb, either k + c reaches bit cb, or k + c < 2^cb and then k + 2c lies
    // between 2^cb and 2^(cb+1). With c = 13 and cb = 4, k = 5 gives 18, which is swapped in,
    // while k = 2 gives 15, too short, so 28 is kept.
    BN_consttime_swap(bit_of(lambda, cb), k, lambda, t + 2);
    return true;
}

}  // namespace

extern "C" {

// Computes scalar x point, or scalar x generator when point is null. Two accumulators stay one P
// apart: a round replaces the multiples m and m + 1 by 2m and 2m + 1, or by 2m + 1 and 2m + 2,
// according to the next scalar bit. The bit only steers masked swaps, so the order of field
// operations does not follow it.
int kvrl_ec_scalar_mul_ladder(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, const EC_POINT *point,
                              BN_CTX *ctx) {
    if (point != nullptr && EC_POINT_is_at_infinity(group, point)) {
        return EC_POINT_set_to_infinity(group, r);
    }
    if (BN_is_zero(group->order)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNKNOWN_ORDER);
        return 0;
    }
    if (BN_is_zero(group->cofactor)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNKNOWN_COFACTOR);
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    kvrl::ec::PointHolder p(EC_POINT_new(group));
    kvrl::ec::PointHolder s(EC_POINT_new(group), true);
    if (p.get() == nullptr || s.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // Working on a copy lets the point be normalised below without changing the caller's, and lets
    // r be the same object as the input point.
    if (!EC_POINT_copy(p.get(), point == nullptr ? group->generator : point)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    for (EC_POINT *q : {p.get(), r, s.get()}) {
        BN_set_flags(q->x, BN_FLG_CONSTTIME);
        BN_set_flags(q->y, BN_FLG_CONSTTIME);
        BN_set_flags(q->z, BN_FLG_CONSTTIME);
    }
    BIGNUM *cardinality, *lambda, *k;
    if (!frame.get(&cardinality, &lambda, &k) || !BN_mul(cardinality, group->order, group->cofactor, ctx)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    // Both numbers reveal the scalar. Being declared after frame, this is destroyed before it,
    // while the numbers are still held.
    const kvrl::bn::ClearedAtExit clear(lambda, k);
    // The number of rounds comes from order x cofactor alone and so says nothing about the scalar.
    const int cb = BN_num_bits(cardinality);
    if (!ladder_scalar(k, lambda, cardinality, scalar, cb, ctx)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    const int words = bn_get_top(group->field);
    if (!grow_point(s.get(), words) || !grow_point(r, words) || !grow_point(p.get(), words)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    // The ladder needs its base point with z = 1; a point in another form fails here if the method
    // has no routine to convert it.
    if (!p.get()->z_one &&
        (group->method->point_normalise == nullptr || !group->method->point_normalise(group, p.get(), ctx))) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }

    const EC_FIELD_METHOD *m = group->method;
    bool ok;
    if (m->ladder_begin != nullptr) {
        ok = m->ladder_begin(group, r, s.get(), p.get(), ctx) != 0;
    } else {
        // Start state for the implied top bit cb of k: s = P and r = 2P.
        ok = EC_POINT_copy(s.get(), p.get()) && EC_POINT_dbl(group, r, s.get(), ctx);
    }
    if (!ok) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_LADDER_PRE_FAILURE);
        return 0;
    }
    // Tells which accumulator holds the smaller multiple: 1 for s, as at the start, 0 for r.
    BN_ULONG pbit = 1;
    for (int i = cb - 1; i >= 0; --i) {
        // A swap is needed only when this bit differs from the previous one, so undoing the last
        // swap and making the next are merged into one. For k = 28 (11100 in binary), r and s go
        // from 2P, P to 4P, 3P, then 8P, 7P, then swapped to 14P, 15P, and end at 28P, 29P.
        const BN_ULONG kbit = bit_of(k, i) ^ pbit;
        swap_points(kbit, r, s.get(), words);
        if (m->ladder_round != nullptr) {
            ok = m->ladder_round(group, r, s.get(), p.get(), ctx) != 0;
        } else {
            // The sum comes first because it needs r before r is doubled.
            ok = EC_POINT_add(group, s.get(), r, s.get(), ctx) && EC_POINT_dbl(group, r, r, ctx);
        }
        if (!ok) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_LADDER_STEP_FAILURE);
            return 0;
        }
        pbit ^= kbit;
    }
    // Brings the smaller multiple, which is the result, into r; it has to happen before
    // ladder_finish, which takes r and s in that order.
    swap_points(pbit, r, s.get(), words);
    if (m->ladder_finish != nullptr && !m->ladder_finish(group, r, s.get(), p.get(), ctx)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_LADDER_POST_FAILURE);
        return 0;
    }
    return 1;
}

// Computes scalar x generator plus the sum of scalars[i] x points[i]. Each scalar becomes a string
// of signed digits, zero or odd, and one pass from the highest digit position down doubles r once
// per position and adds the matching odd multiple for each nonzero digit. The digits decide
// branches and table lookups, so the running time depends on the scalars.
int kvrl_ec_wNAF_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t count, const EC_POINT *points[],
                     const BIGNUM *scalars[], BN_CTX *ctx) {
    // A lone scalar is taken as secret and gets the ladder, whatever the
    // caller marks on the number; the group's own order object (the group
    // check) and groups whose order or cofactor is unknown take the
    // windowed engine.
    if (!BN_is_zero(group->order) && !BN_is_zero(group->cofactor)) {
        // The order is recognised by address: an equal value held in another number still goes to
        // the ladder.
        if (scalar != nullptr && count == 0 && scalar != group->order) {
            return kvrl_ec_scalar_mul_ladder(group, r, scalar, nullptr, ctx);
        }
        if (scalar == nullptr && count == 1 && scalars[0] != group->order) {
            return kvrl_ec_scalar_mul_ladder(group, r, scalars[0], points[0], ctx);
        }
    }

    const EC_GENERATOR_TABLE *table = nullptr;
    size_t blocks = 0;
    size_t ordinary = count;  // terms with their own odd multiples
    if (scalar != nullptr) {
        if (group->generator == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_UNDEFINED_GENERATOR);
            return 0;
        }
        // The comparison with the first table point, which is 1 x generator, keeps a table built
        // for a different generator from being used.
        if (group->precomp_kind == EC_PRECOMP_WNAF && group->precomp != nullptr && group->precomp->block_count != 0 &&
            EC_POINT_cmp(group, group->generator, group->precomp->points[0], ctx) == 0) {
            table = group->precomp;
            // A digit string can be one longer than the scalar has bits, hence the extra block. A
            // 256-bit scalar gives 33, cut to the 32 blocks of a table for a 256-bit order; the
            // last block then takes the surplus digit.
            blocks = static_cast<size_t>(BN_num_bits(scalar)) / kBlockSize + 1;
            if (blocks > table->block_count) {
                blocks = table->block_count;
            }
            if (table->point_count != table->block_count * (size_t{1} << (table->window - 1))) {
                KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
                return 0;
            }
        } else {
            blocks = 1;
            ++ordinary;  // the generator as one more term
        }
    }
    const size_t total = count + blocks;

    // Per-term arrays, released (digit strings and multiples too) on every path.
    struct Arrays {
        // Each array gets total + 1 zeroed entries, so the null after the last filled one ends the
        // loops, also when fewer blocks are used than total allows for. Rows that point into the
        // generator table are borrowed; only the points in val are released here.
        size_t total;
        int *wsize = nullptr;
        size_t *wnaf_len = nullptr;
        signed char **wnaf = nullptr;
        EC_POINT ***rows = nullptr;
        EC_POINT **val = nullptr;
        EC_POINT *tmp = nullptr;
        ~Arrays() {
            if (wnaf != nullptr) {
                for (size_t i = 0; i < total && wnaf[i] != nullptr; ++i) {
                    KVRL_FREE(wnaf[i]);
                }
            }
            if (val != nullptr) {
                for (EC_POINT **v = val; *v != nullptr; ++v) {
                    EC_POINT_wipe_release(*v);
                }
            }
            EC_POINT_release(tmp);
            KVRL_FREE(wsize);
            KVRL_FREE(wnaf_len);
            KVRL_FREE(wnaf);
            KVRL_FREE(rows);
            KVRL_FREE(val);
        }
    } arr{total};
    arr.wsize = static_cast<int *>(KVRL_ZALLOC_ARRAY(total + 1, sizeof(int)));
    arr.wnaf_len = static_cast<size_t *>(KVRL_ZALLOC_ARRAY(total + 1, sizeof(size_t)));
    arr.wnaf = static_cast<signed char **>(KVRL_ZALLOC_ARRAY(total + 1, sizeof(signed char *)));
    arr.rows = static_cast<EC_POINT ***>(KVRL_ZALLOC_ARRAY(total + 1, sizeof(EC_POINT **)));
    if (arr.wsize == nullptr || arr.wnaf_len == nullptr || arr.wnaf == nullptr || arr.rows == nullptr) {
        return 0;
    }

    size_t max_len = 0;
    size_t num_val = 0;
    for (size_t i = 0; i < ordinary; ++i) {
        const BIGNUM *s = i < count ? scalars[i] : scalar;
        arr.wsize[i] = window_for_bits(BN_num_bits(s));
        // Digits are odd and below 2^w in size, so 2^(w-1) multiples cover them.
        num_val += size_t{1} << (arr.wsize[i] - 1);
        arr.wnaf[i] = bn_compute_wNAF(s, arr.wsize[i], &arr.wnaf_len[i]);
        if (arr.wnaf[i] == nullptr) {
            return 0;
        }
        if (arr.wnaf_len[i] > max_len) {
            max_len = arr.wnaf_len[i];
        }
    }

    if (table != nullptr) {
        if (ordinary != count) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        const int tw = static_cast<int>(table->window);
        const size_t per_block = size_t{1} << (tw - 1);
        size_t len = 0;
        signed char *digits = bn_compute_wNAF(scalar, tw, &len);
        if (digits == nullptr) {
            return 0;
        }
        // The other terms already call for at least this many doublings, so splitting the
        // generator's digits would save none.
        if (len <= max_len) {
            // One block takes every digit and uses the table's first block.
            arr.wsize[count] = tw;
            arr.wnaf[count] = digits;
            arr.wnaf_len[count] = len;
            arr.rows[count] = table->points;
            blocks = 1;
        } else {
            if (len < blocks * kBlockSize) {
                blocks = (len + kBlockSize - 1) / kBlockSize;
                if (blocks > table->block_count) {
                    KVRL_FREE(digits);
                    KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
                    return 0;
                }
            }
            const signed char *pp = digits;
            size_t left = len;
            bool bad = false;
            // Block j takes the digits from position 8j on, and its row holds multiples of 2^(8j)
            // x generator, so all blocks are worked in parallel. A 257-digit string in 32 blocks
            // needs at most 9 digit positions instead of 257: 31 blocks of 8 digits and a last one
            // of 9.
            for (size_t j = 0; j < blocks && !bad; ++j) {
                const size_t i = count + j;
                size_t take = kBlockSize;
                if (j + 1 == blocks) {
                    take = left;
                } else if (left < kBlockSize) {
                    bad = true;
                    break;
                }
                arr.wsize[i] = tw;
                arr.wnaf_len[i] = take;
                arr.wnaf[i] = static_cast<signed char *>(KVRL_ZALLOC(take == 0 ? 1 : take));
                if (arr.wnaf[i] == nullptr) {
                    KVRL_FREE(digits);
                    return 0;
                }
                std::memcpy(arr.wnaf[i], pp, take);
                pp += take;
                left -= take;
                if (take > max_len) {
                    max_len = take;
                }
                if (table->points[j * per_block] == nullptr) {
                    bad = true;
                    break;
                }
                arr.rows[i] = table->points + j * per_block;
            }
            KVRL_FREE(digits);
            if (bad) {
                KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
                return 0;
            }
        }
    }

    // The odd multiples of the ordinary terms.
    arr.val = static_cast<EC_POINT **>(KVRL_ZALLOC_ARRAY(num_val + 1, sizeof(EC_POINT *)));
    if (arr.val == nullptr) {
        return 0;
    }
    size_t vi = 0;
    for (size_t i = 0; i < ordinary; ++i) {
        // Rows are slices of the one array val, so a single normalising call handles the multiples
        // of all terms.
        arr.rows[i] = arr.val + vi;
        for (size_t j = 0; j < (size_t{1} << (arr.wsize[i] - 1)); ++j) {
            arr.val[vi] = EC_POINT_new(group);
            if (arr.val[vi] == nullptr) {
                return 0;
            }
            ++vi;
        }
    }
    if (vi != num_val) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    arr.tmp = EC_POINT_new(group);
    if (arr.tmp == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < ordinary; ++i) {
        EC_POINT **row = arr.rows[i];
        if (!EC_POINT_copy(row[0], i < count ? points[i] : group->generator)) {
            return 0;
        }
        // With w = 1 the only nonzero digits are 1 and -1, and the point itself is enough.
        // Otherwise 2P is added repeatedly: P, 3P, 5P and so on.
        if (arr.wsize[i] > 1) {
            if (!EC_POINT_dbl(group, arr.tmp, row[0], ctx)) {
                return 0;
            }
            for (size_t j = 1; j < (size_t{1} << (arr.wsize[i] - 1)); ++j) {
                if (!EC_POINT_add(group, row[j], row[j - 1], arr.tmp, ctx)) {
                    return 0;
                }
            }
        }
    }
    if (group->method->points_normalise == nullptr || !group->method->points_normalise(group, num_val, arr.val, ctx)) {
        return 0;
    }

    // Means that nothing has been put into r yet, not that its value is infinity: a sum that
    // cancels out later leaves the flag false.
    bool r_is_inf = true;
    // When set, r holds the negative of the running sum. Negative digits are thus handled by
    // negating r at a change of sign, and the stored multiples, which may belong to a shared
    // table, stay unmodified.
    bool r_is_inverted = false;
    // Counts down from max_len - 1 to 0 without the unsigned index wrapping inside the body; with
    // max_len = 0 the body does not run.
    for (size_t k = max_len; k-- > 0;) {
        if (!r_is_inf && !EC_POINT_dbl(group, r, r, ctx)) {
            return 0;
        }
        for (size_t i = 0; i < total && arr.wnaf[i] != nullptr; ++i) {
            if (k >= arr.wnaf_len[i]) {
                continue;
            }
            int digit = arr.wnaf[i][k];
            if (digit == 0) {
                continue;
            }
            const bool neg = digit < 0;
            if (neg) {
                digit = -digit;
            }
            // For a digit -3, r is first turned into -r and 3P is added, which gives -(r - 3P).
            // While r is still empty only the flag changes.
            if (neg != r_is_inverted) {
                if (!r_is_inf && !EC_POINT_invert(group, r, ctx)) {
                    return 0;
                }
                r_is_inverted = !r_is_inverted;
            }
            // Halving an odd digit gives its place in the row: 1, 3, 5, 7 become 0, 1, 2, 3.
            const EC_POINT *entry = arr.rows[i][digit >> 1];
            if (r_is_inf) {
                if (!EC_POINT_copy(r, entry)) {
                    return 0;
                }
                // Randomise the accumulator's projective form once it holds
                // a value, so that its coordinates are not predictable.
                if (!kvrl_ec_point_blind(group, r, ctx)) {
                    KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_COORDINATES_BLIND_FAILURE);
                    return 0;
                }
                r_is_inf = false;
            } else if (!EC_POINT_add(group, r, r, entry, ctx)) {
                return 0;
            }
        }
    }
    if (r_is_inf) {
        return EC_POINT_set_to_infinity(group, r);
    }
    if (r_is_inverted && !EC_POINT_invert(group, r, ctx)) {
        return 0;
    }
    return 1;
}

// Adds one owner, who must later call the release function. Relaxed order is enough because the
// caller already holds a reference that keeps the table alive.
EC_GENERATOR_TABLE *kvrl_ec_generator_table_share(EC_GENERATOR_TABLE *table) {
    if (table != nullptr) {
        table->references.fetch_add(1, std::memory_order_relaxed);
    }
    return table;
}

void kvrl_ec_generator_table_release(EC_GENERATOR_TABLE *table) {
    // fetch_sub gives the count before the decrement, so a value above 1 means other owners
    // remain. Acquire-release order makes their earlier accesses complete before the last owner
    // frees the memory.
    if (table == nullptr || table->references.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return;
    }
    if (table->points != nullptr) {
        // Stops at the first null, so a table whose construction broke off half way is released
        // correctly too.
        for (EC_POINT **p = table->points; *p != nullptr; ++p) {
            EC_POINT_release(*p);
        }
        KVRL_FREE(table->points);
    }
    table->references.~atomic();
    KVRL_FREE(table);
}

// Gives up the group's reference only; the table itself lives on while others share it.
void kvrl_ec_group_drop_generator_table(EC_GROUP *group) {
    if (group->precomp_kind == EC_PRECOMP_WNAF) {
        kvrl_ec_generator_table_release(group->precomp);
    }
    group->precomp = nullptr;
    group->precomp_kind = EC_PRECOMP_NONE;
}

// Builds the generator table and attaches it as the last step. The former table is dropped first,
// so after a failure the group has none and multiplication falls back to computing the generator's
// multiples each time.
int kvrl_ec_wNAF_precompute_mult(EC_GROUP *group, BN_CTX *ctx) {
    if (group == nullptr) {
        return 0;
    }
    kvrl_ec_group_drop_generator_table(group);
    auto *pre = static_cast<EC_GENERATOR_TABLE *>(KVRL_ZALLOC(sizeof(EC_GENERATOR_TABLE)));
    if (pre == nullptr) {
        return 0;
    }
    new (&pre->references) std::atomic<int>(1);
    pre->group = group;
    pre->block_size = kBlockSize;
    pre->window = 4;
    // Frees the unfinished table on every early return, until ownership passes to the group at the
    // end.
    struct Release {
        EC_GENERATOR_TABLE *t;
        ~Release() { kvrl_ec_generator_table_release(t); }
    } release{pre};

    if (group->generator == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNDEFINED_GENERATOR);
        return 0;
    }
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr || group->order == nullptr) {
        return 0;
    }
    if (BN_is_zero(group->order)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNKNOWN_ORDER);
        return 0;
    }
    const int bits = BN_num_bits(group->order);
    const size_t w = bits >= 2000 ? 6 : (bits >= 800 ? 5 : 4);
    const size_t per_block = size_t{1} << (w - 1);
    // Rounded up to whole blocks of 8 bits: a 256-bit order gives 32 blocks of 8 points (w = 4),
    // 256 points in all, and a 521-bit order gives 66 blocks.
    const size_t block_count = (static_cast<size_t>(bits) + 7) / 8;
    const size_t num = block_count * per_block;
    pre->points = static_cast<EC_POINT **>(KVRL_ZALLOC_ARRAY(num + 1, sizeof(EC_POINT *)));
    if (pre->points == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    for (size_t i = 0; i < num; ++i) {
        pre->points[i] = EC_POINT_new(group);
        if (pre->points[i] == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return 0;
        }
    }
    kvrl::ec::PointHolder tmp(EC_POINT_new(group));
    kvrl::ec::PointHolder base(EC_POINT_new(group));
    if (tmp.get() == nullptr || base.get() == nullptr || !EC_POINT_copy(base.get(), group->generator)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    EC_POINT **var = pre->points;
    // Block i starts at index i x per_block and holds 1, 3, 5, ... times 2^(8i) x generator;
    // kvrl_ec_wNAF_mul relies on this layout.
    for (size_t i = 0; i < block_count; ++i) {
        if (!EC_POINT_dbl(group, tmp.get(), base.get(), own.get()) || !EC_POINT_copy(*var++, base.get())) {
            return 0;
        }
        for (size_t j = 1; j < per_block; ++j, ++var) {
            if (!EC_POINT_add(group, *var, tmp.get(), *(var - 1), own.get())) {
                return 0;
            }
        }
        // After the last block no further base is needed, so its doublings are saved.
        if (i + 1 < block_count) {
            // base = 2^8 x base: tmp is 2 x base already.
            if (!EC_POINT_dbl(group, base.get(), tmp.get(), own.get())) {
                return 0;
            }
            // base is already 4 times its old value here; the six passes for j = 2 to 7 bring it
            // to 2^8 times.
            for (size_t j = 2; j < kBlockSize; ++j) {
                if (!EC_POINT_dbl(group, base.get(), base.get(), own.get())) {
                    return 0;
                }
            }
        }
    }
    if (group->method->points_normalise == nullptr ||
        !group->method->points_normalise(group, num, pre->points, own.get())) {
        return 0;
    }
    pre->block_count = static_cast<uint32_t>(block_count);
    pre->point_count = static_cast<uint32_t>(num);
    pre->window = static_cast<uint32_t>(w);
    group->precomp_kind = EC_PRECOMP_WNAF;
    group->precomp = pre;
    // The group owns the table now, so the guard must not release it.
    release.t = nullptr;
    return 1;
}

// Follows the same choice as the multiplication: the windowed table serves only methods without a
// multiplier of their own. A method that has one but no precomputation of its own counts as
// success with nothing done.
int EC_GROUP_precompute_generator(EC_GROUP *group, BN_CTX *ctx) {
    if (group->method->multi_scalar_mul == nullptr) {
        return kvrl_ec_wNAF_precompute_mult(group, ctx);
    }
    if (group->method->generator_precompute != nullptr) {
        return group->method->generator_precompute(group, ctx);
    }
    return 1;
}

// Computes g_scalar x generator + p_scalar x point, where a null scalar drops its term; with both
// null the result is infinity.
int EC_POINT_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar, const EC_POINT *point,
                 const BIGNUM *p_scalar, BN_CTX *ctx) {
    if (!kvrl::ec::compatible(group, r) || (point != nullptr && !kvrl::ec::compatible(group, point))) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    if (g_scalar == nullptr && p_scalar == nullptr) {
        return EC_POINT_set_to_infinity(group, r);
    }
    // Asks for secure memory because the temporaries can hold values derived from a secret scalar;
    // a context given by the caller is used as it is.
    kvrl::ec::Ctx own(ctx, group->lib_context, true);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The point counts as a term only together with its scalar; otherwise the one-element arrays
    // below are passed with a count of 0.
    const size_t count = point != nullptr && p_scalar != nullptr ? 1 : 0;
    const EC_POINT *points[1] = {point};
    const BIGNUM *scalars[1] = {p_scalar};
    if (group->method->multi_scalar_mul != nullptr) {
        return group->method->multi_scalar_mul(group, r, g_scalar, count, points, scalars, own.get());
    }
    return kvrl_ec_wNAF_mul(group, r, g_scalar, count, points, scalars, own.get());
}

int EC_POINTs_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t num, const EC_POINT *points[],
                  const BIGNUM *scalars[], BN_CTX *ctx) {
    if (!kvrl::ec::compatible(group, r)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    // All points are checked before r is written, so an incompatible one leaves r unchanged.
    for (size_t i = 0; i < num; ++i) {
        if (!kvrl::ec::compatible(group, points[i])) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
            return 0;
        }
    }
    if (scalar == nullptr && num == 0) {
        return EC_POINT_set_to_infinity(group, r);
    }
    kvrl::ec::Ctx own(ctx, group->lib_context, true);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (group->method->multi_scalar_mul != nullptr) {
        return group->method->multi_scalar_mul(group, r, scalar, num, points, scalars, own.get());
    }
    return kvrl_ec_wNAF_mul(group, r, scalar, num, points, scalars, own.get());
}

}  // extern "C"
