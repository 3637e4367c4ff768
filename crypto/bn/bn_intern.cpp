// Recoding of a scalar into modified width-(w+1) non-adjacent form, the
// signed digits of elliptic-curve scalar multiplication (Moeller, "Improved
// techniques for fast exponentiation", 2002).
#include "internal/bn.h"

#include "internal/err.h"
#include "internal/mem.h"

extern "C" {

// Scans the scalar's magnitude from its lowest bit through a sliding window of w+1 bits, emitting
// one digit per bit position, least significant first. Each digit is zero or odd with magnitude
// below 2^w, and a negative scalar negates every digit. The caller owns the returned array; on
// failure the result is null and *ret_len is left unset.
signed char *bn_compute_wNAF(const BIGNUM *scalar, int w, size_t *ret_len) {
    if (BN_is_zero(scalar)) {
        auto *r = static_cast<signed char *>(KVRL_MALLOC(1));
        if (r == nullptr) {
            return nullptr;
        }
        r[0] = 0;
        *ret_len = 1;
        return r;
    }
    // With w at most 7, digits stay within -127..127 and fit a signed char.
    if (w <= 0 || w > 7) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    int bit = 1 << w;
    int next_bit = bit << 1;
    int mask = next_bit - 1;
    int sign = 1;
    if (BN_is_negative(scalar)) {
        sign = -1;
    }
    if (scalar->d == nullptr || scalar->top == 0) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    size_t len = static_cast<size_t>(BN_num_bits(scalar));
    auto *r = static_cast<signed char *>(KVRL_MALLOC(len + 1));
    if (r == nullptr) {
        return nullptr;
    }
    int window_val = static_cast<int>(scalar->d[0] & static_cast<BN_ULONG>(mask));
    size_t j = 0;
    // The window holds bits j to j+w, so the loop ends once it is empty and no higher bits remain.
    while (window_val != 0 || j + static_cast<size_t>(w) + 1 < len) {
        int digit = 0;
        if ((window_val & 1) != 0) {
            if ((window_val & bit) != 0) {
                digit = window_val - next_bit;
                // No further bits enter the window: a positive digit saves
                // the top digit (the modified form).
                if (j + static_cast<size_t>(w) + 1 >= len) {
                    // For 7 with w = 2 this gives 3, 0, 1 instead of -1, 0, 0, 1.
                    digit = window_val & (mask >> 1);
                }
            } else {
                digit = window_val;
            }
            if (digit <= -bit || digit >= bit || (digit & 1) == 0) {
                KVRL_RAISE(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
                KVRL_FREE(r);
                return nullptr;
            }
            window_val -= digit;
            if (window_val != 0 && window_val != next_bit && window_val != bit) {
                KVRL_RAISE(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
                KVRL_FREE(r);
                return nullptr;
            }
        }
        r[j++] = static_cast<signed char>(sign * digit);
        window_val >>= 1;
        // Added, not ORed: a negative digit leaves a carry at this position, so the sum may reach
        // next_bit and ripple upward.
        window_val += bit * BN_is_bit_set(scalar, static_cast<int>(j) + w);
        if (window_val > next_bit) {
            KVRL_RAISE(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
            KVRL_FREE(r);
            return nullptr;
        }
    }
    if (j > len + 1) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
        KVRL_FREE(r);
        return nullptr;
    }
    *ret_len = j;
    return r;
}

}  // extern "C"
