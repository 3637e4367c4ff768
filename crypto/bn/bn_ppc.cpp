// The PowerPC form of the word-array primitives (kvrl::bn::ppc): the carry
// chains run through the processor's carry bit (addc/adde/addze,
// subfc/subfe) and products through mullw/mulhwu.  Each loop is one asm
// statement, so the carry bit never has to survive code the compiler placed
// between statements.  Only the counts steer the loops; nothing branches on
// the values (how long the 750's multiplier takes may still depend on its
// operands, which no instruction sequence changes).  The tests run this
// form and the portable one over the same cases.
#include "internal/bn.h"

#if defined(__powerpc__)

namespace {

// (c2:c1:c0) += a*b
inline void mul_add_c(BN_ULONG a, BN_ULONG b, BN_ULONG &c0, BN_ULONG &c1, BN_ULONG &c2) {
    BN_ULONG lo, hi;
    __asm__(
        "mullw %0,%5,%6\n\t"
        "mulhwu %1,%5,%6\n\t"
        "addc %2,%2,%0\n\t"
        "adde %3,%3,%1\n\t"
        "addze %4,%4"
        : "=&r"(lo), "=&r"(hi), "+r"(c0), "+r"(c1), "+r"(c2)
        : "r"(a), "r"(b)
        : "xer");
}

// (c2:c1:c0) += 2*a*b
inline void mul_add_c2(BN_ULONG a, BN_ULONG b, BN_ULONG &c0, BN_ULONG &c1, BN_ULONG &c2) {
    BN_ULONG lo, hi;
    __asm__(
        "mullw %0,%5,%6\n\t"
        "mulhwu %1,%5,%6\n\t"
        "addc %2,%2,%0\n\t"
        "adde %3,%3,%1\n\t"
        "addze %4,%4\n\t"
        "addc %2,%2,%0\n\t"
        "adde %3,%3,%1\n\t"
        "addze %4,%4"
        : "=&r"(lo), "=&r"(hi), "+r"(c0), "+r"(c1), "+r"(c2)
        : "r"(a), "r"(b)
        : "xer");
}

// The column routines, unrolled by the compiler from fixed bounds.
template <int N>
inline void mul_comba(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) {
    BN_ULONG c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
    for (int k = 0; k < 2 * N - 1; ++k) {
        const int lo = k < N ? 0 : k - N + 1;
        const int hi = k < N ? k : N - 1;
#pragma GCC unroll 8
        for (int i = lo; i <= hi; ++i) {
            mul_add_c(a[i], b[k - i], c0, c1, c2);
        }
        r[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[2 * N - 1] = c0;
}

template <int N>
inline void sqr_comba(BN_ULONG *r, const BN_ULONG *a) {
    BN_ULONG c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
    for (int k = 0; k < 2 * N - 1; ++k) {
        const int lo = k < N ? 0 : k - N + 1;
        const int hi = k < N ? k : N - 1;
#pragma GCC unroll 8
        for (int i = lo; i <= hi; ++i) {
            const int j = k - i;
            if (i < j) {
                mul_add_c2(a[i], a[j], c0, c1, c2);
            } else if (i == j) {
                mul_add_c(a[i], a[i], c0, c1, c2);
            }
        }
        r[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[2 * N - 1] = c0;
}

}  // namespace

namespace kvrl::bn::ppc {

BN_ULONG add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    if (n <= 0) {
        return 0;
    }
    BN_ULONG c, t0, t1;
    BN_ULONG *rp = r - 1;
    const BN_ULONG *ap = a - 1;
    const BN_ULONG *bp = b - 1;
    __asm__ volatile(
        "mtctr %[n]\n\t"
        "addic %[t0],%[t0],0\n\t"  // clears the carry bit
        "1:\n\t"
        "lwzu %[t0],4(%[ap])\n\t"
        "lwzu %[t1],4(%[bp])\n\t"
        "adde %[t0],%[t0],%[t1]\n\t"
        "stwu %[t0],4(%[rp])\n\t"
        "bdnz 1b\n\t"
        "li %[c],0\n\t"
        "addze %[c],%[c]"
        : [c] "=&r"(c), [t0] "=&r"(t0), [t1] "=&r"(t1), [rp] "+b"(rp), [ap] "+b"(ap), [bp] "+b"(bp)
        : [n] "r"(n)
        : "ctr", "xer", "memory");
    return c;
}

BN_ULONG sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    if (n <= 0) {
        return 0;
    }
    BN_ULONG c, t0, t1;
    BN_ULONG *rp = r - 1;
    const BN_ULONG *ap = a - 1;
    const BN_ULONG *bp = b - 1;
    __asm__ volatile(
        "mtctr %[n]\n\t"
        "subfc %[t0],%[t0],%[t0]\n\t"  // sets the carry bit: no borrow
        "1:\n\t"
        "lwzu %[t0],4(%[ap])\n\t"
        "lwzu %[t1],4(%[bp])\n\t"
        "subfe %[t0],%[t1],%[t0]\n\t"
        "stwu %[t0],4(%[rp])\n\t"
        "bdnz 1b\n\t"
        "subfe %[c],%[c],%[c]\n\t"  // 0 without borrow, -1 with
        "neg %[c],%[c]"
        : [c] "=&r"(c), [t0] "=&r"(t0), [t1] "=&r"(t1), [rp] "+b"(rp), [ap] "+b"(ap), [bp] "+b"(bp)
        : [n] "r"(n)
        : "ctr", "xer", "memory");
    return c;
}

// One word of r = a*w + carry at byte offset OFF of the (pre-decremented)
// pointers; the carry word lives in a register, not in the carry bit.
#define KVRL_MUL_STEP(OFF)        \
    "lwz %[t0]," #OFF             \
    "(%[ap])\n\t"                 \
    "mullw %[lo],%[t0],%[w]\n\t"  \
    "mulhwu %[hi],%[t0],%[w]\n\t" \
    "addc %[lo],%[lo],%[c]\n\t"   \
    "addze %[c],%[hi]\n\t"        \
    "stw %[lo]," #OFF "(%[rp])\n\t"

// One word of r = r + a*w + carry.
#define KVRL_MUL_ADD_STEP(OFF)    \
    "lwz %[t0]," #OFF             \
    "(%[ap])\n\t"                 \
    "lwz %[t1]," #OFF             \
    "(%[rp])\n\t"                 \
    "mullw %[lo],%[t0],%[w]\n\t"  \
    "mulhwu %[hi],%[t0],%[w]\n\t" \
    "addc %[lo],%[lo],%[t1]\n\t"  \
    "addze %[hi],%[hi]\n\t"       \
    "addc %[lo],%[lo],%[c]\n\t"   \
    "addze %[c],%[hi]\n\t"        \
    "stw %[lo]," #OFF "(%[rp])\n\t"

// Four words per pass, then the remaining zero to three one at a time.
BN_ULONG mul_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    BN_ULONG c = 0, t0, lo, hi;
    BN_ULONG *rp = r - 1;
    const BN_ULONG *ap = a - 1;
    int n4 = n > 0 ? n >> 2 : 0;
    int n1 = n > 0 ? n & 3 : 0;
    if (n4 != 0) {
        __asm__ volatile(
            "mtctr %[n]\n\t"
            "1:\n\t"
            KVRL_MUL_STEP(4) KVRL_MUL_STEP(8) KVRL_MUL_STEP(12) KVRL_MUL_STEP(16)
            "addi %[ap],%[ap],16\n\t"
            "addi %[rp],%[rp],16\n\t"
            "bdnz 1b"
            : [c] "+&r"(c), [t0] "=&r"(t0), [lo] "=&r"(lo), [hi] "=&r"(hi), [rp] "+b"(rp), [ap] "+b"(ap)
            : [n] "r"(n4), [w] "r"(w)
            : "ctr", "xer", "memory");
    }
    if (n1 != 0) {
        __asm__ volatile(
            "mtctr %[n]\n\t"
            "1:\n\t"
            KVRL_MUL_STEP(4)
            "addi %[ap],%[ap],4\n\t"
            "addi %[rp],%[rp],4\n\t"
            "bdnz 1b"
            : [c] "+&r"(c), [t0] "=&r"(t0), [lo] "=&r"(lo), [hi] "=&r"(hi), [rp] "+b"(rp), [ap] "+b"(ap)
            : [n] "r"(n1), [w] "r"(w)
            : "ctr", "xer", "memory");
    }
    return c;
}

BN_ULONG mul_add_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    BN_ULONG c = 0, t0, t1, lo, hi;
    BN_ULONG *rp = r - 1;
    const BN_ULONG *ap = a - 1;
    int n4 = n > 0 ? n >> 2 : 0;
    int n1 = n > 0 ? n & 3 : 0;
    if (n4 != 0) {
        __asm__ volatile(
            "mtctr %[n]\n\t"
            "1:\n\t"
            KVRL_MUL_ADD_STEP(4) KVRL_MUL_ADD_STEP(8) KVRL_MUL_ADD_STEP(12) KVRL_MUL_ADD_STEP(16)
            "addi %[ap],%[ap],16\n\t"
            "addi %[rp],%[rp],16\n\t"
            "bdnz 1b"
            : [c] "+&r"(c), [t0] "=&r"(t0), [t1] "=&r"(t1), [lo] "=&r"(lo), [hi] "=&r"(hi), [rp] "+b"(rp),
              [ap] "+b"(ap)
            : [n] "r"(n4), [w] "r"(w)
            : "ctr", "xer", "memory");
    }
    if (n1 != 0) {
        __asm__ volatile(
            "mtctr %[n]\n\t"
            "1:\n\t"
            KVRL_MUL_ADD_STEP(4)
            "addi %[ap],%[ap],4\n\t"
            "addi %[rp],%[rp],4\n\t"
            "bdnz 1b"
            : [c] "+&r"(c), [t0] "=&r"(t0), [t1] "=&r"(t1), [lo] "=&r"(lo), [hi] "=&r"(hi), [rp] "+b"(rp),
              [ap] "+b"(ap)
            : [n] "r"(n1), [w] "r"(w)
            : "ctr", "xer", "memory");
    }
    return c;
}

#undef KVRL_MUL_STEP
#undef KVRL_MUL_ADD_STEP

void sqr_words(BN_ULONG *r, const BN_ULONG *a, int n) {
    if (n <= 0) {
        return;
    }
    BN_ULONG t0, lo, hi;
    BN_ULONG *rp = r - 1;
    const BN_ULONG *ap = a - 1;
    __asm__ volatile(
        "mtctr %[n]\n\t"
        "1:\n\t"
        "lwzu %[t0],4(%[ap])\n\t"
        "mullw %[lo],%[t0],%[t0]\n\t"
        "mulhwu %[hi],%[t0],%[t0]\n\t"
        "stw %[lo],4(%[rp])\n\t"
        "stwu %[hi],8(%[rp])\n\t"
        "bdnz 1b"
        : [t0] "=&r"(t0), [lo] "=&r"(lo), [hi] "=&r"(hi), [rp] "+b"(rp), [ap] "+b"(ap)
        : [n] "r"(n)
        : "ctr", "memory");
}

void mul_comba4(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { mul_comba<4>(r, a, b); }
void mul_comba8(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { mul_comba<8>(r, a, b); }
void sqr_comba4(BN_ULONG *r, const BN_ULONG *a) { sqr_comba<4>(r, a); }
void sqr_comba8(BN_ULONG *r, const BN_ULONG *a) { sqr_comba<8>(r, a); }

}  // namespace kvrl::bn::ppc

#endif  // __powerpc__
