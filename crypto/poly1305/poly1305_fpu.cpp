// Poly1305 in double precision.  Both r and the accumulator h are held in
// radix 2^32: limb k is an integer multiple of 2^(32 k) kept exactly in a
// double.  Each 32-bit quarter of r is split again at its middle, so that
// every product of a limb and a part of r, and every sum of four of them,
// stays within the 53 bits of a double; the parts of r that meet limbs at
// 2^128 and above are kept times 5 / 2^130 (2^130 == 5 modulo 2^130 - 5).
//
// Values are cut at a fixed bit position with a bias: for 0 <= x < B,
// where B is a power of two, x + B rounded toward zero and less B is x with
// the bits below the unit in the last place of B cleared.  The cuts need
// rounding toward zero (to nearest would leave signed remainders), so each
// routine saves the caller's floating-point status and control register,
// sets rounding toward zero with nothing else enabled, and puts the saved
// register back before it returns: the caller sees neither the rounding
// mode nor the inexact flags of the cuts.
#include "internal/poly1305.h"

#include "poly1305_local.h"
#include "internal/endian.h"

#include <kovrel/crypto.h>

#include <bit>
#include <new>

#if !defined(__powerpc__)
#include <cfenv>
#endif

namespace kvrl {
namespace {

// The constants of the form, read-only, in the order the routines take
// them, and after them the status and control register image that selects
// rounding toward zero with every exception disabled and every flag clear.
struct Constants {
    double bias[4];     // 2^52, 2^84, 2^116, 2^148: quarter k in the low half of bias[k]; cuts at 2^(32 (k - 1))
    double top;         // 2^182: cuts at 2^130
    double fold;        // 5 / 2^130
    double r_split[4];  // 2^68, 2^100, 2^132, 2^164: cut quarter k of r at 2^(32 k + 16)
    double s_split[3];  // 2^-28, 2^4, 2^36: cut quarter k (1 to 3) times 5 / 2^130 at 2^(32 k - 112)
    uint64_t round_toward_zero;
};
constexpr Constants kC = {
    {0x1p52, 0x1p84, 0x1p116, 0x1p148}, 0x1p182, 0x5p-130, {0x1p68, 0x1p100, 0x1p132, 0x1p164},
    {0x1p-28, 0x1p4, 0x1p36},           1};  // the rounding field, the register's low two bits: 01, toward zero

// The upper words of the four biases: a double with one of them as its
// upper and a 32-bit word w as its lower word is bias[k] + w * 2^(32 k).
constexpr uint32_t bias_high(int k) noexcept {
    return static_cast<uint32_t>(std::bit_cast<uint64_t>(kC.bias[k]) >> 32);
}

// State of the form: the accumulator as biased doubles (limb k plus
// bias[k]) and, for each quarter k of the clamped r, its value r_k 2^(32 k)
// in a low part (below 2^(32 k + 16)) and a high part, and the same value
// times 5 / 2^130 split alike (k = 1 to 3; slot 0 stays 0).
struct FpuState {
    double h[4];
    double rl[4], rh[4];
    double sl[4], sh[4];
};
static_assert(sizeof(FpuState) <= sizeof(POLY1305_CTX::opaque));

inline double biased(uint32_t high, uint32_t low) noexcept {
    return std::bit_cast<double>((uint64_t{high} << 32) | low);
}

// x with the bits below the unit in the last place of b cleared; 0 <= x < b.
inline double cut(double x, double b) noexcept { return (x + b) - b; }

// The caller's floating-point status and control register, saved while a
// routine runs with rounding toward zero.  The barriers keep the
// arithmetic between the two switches.
class RoundTowardZero {
  public:
    RoundTowardZero() noexcept {
#if defined(__powerpc__)
        __asm__ volatile("mffs %0" : "=f"(saved_) : : "memory");
        const double image = std::bit_cast<double>(kC.round_toward_zero);
        __asm__ volatile("mtfsf 0xff,%0" : : "f"(image) : "memory");
#else
        std::feholdexcept(&saved_);
        std::fesetround(FE_TOWARDZERO);
#endif
    }
    ~RoundTowardZero() {
#if defined(__powerpc__)
        __asm__ volatile("mtfsf 0xff,%0" : : "f"(saved_) : "memory");
#else
        std::fesetenv(&saved_);
#endif
    }
    RoundTowardZero(const RoundTowardZero &) = delete;
    RoundTowardZero &operator=(const RoundTowardZero &) = delete;

  private:
#if defined(__powerpc__)
    double saved_;
#else
    std::fenv_t saved_;
#endif
};

}  // namespace

void poly1305_init_fpu(void *state, const unsigned char key[16]) {
    const RoundTowardZero rtz;
    auto *st = new (state) FpuState{};
    for (int k = 0; k < 4; ++k) {
        // The clamp of RFC 8439: the top four bits of each word, the low
        // two bits of the upper three.
        const uint32_t word = load_le32(key + 4 * k) & (k == 0 ? 0x0fffffffu : 0x0ffffffcu);
        const double r = biased(bias_high(k), word) - kC.bias[k];
        st->rh[k] = cut(r, kC.r_split[k]);
        st->rl[k] = r - st->rh[k];
        if (k != 0) {
            // Exact: r_k has at most 26 significant bits (the clamp), 5 r_k 29.
            const double s = r * kC.fold;
            st->sh[k] = cut(s, kC.s_split[k - 1]);
            st->sl[k] = s - st->sh[k];
        }
        st->h[k] = kC.bias[k];  // h = 0
    }
}

// The routines work on the state in the context itself: no copy of it is
// made, so none needs wiping; the final wipes the context once.
//
// Bounds, with limbs taken relative to 2^(32 k): on entry to a block h0 is
// below 2^32 + 2^20, h1 and h2 below 2^32, h3 below 2^34; with the block
// added, below 2^33 + 2^20, 2^33, 2^33 and 1.5 * 2^34.  The low parts of
// r and of 5 r / 2^130 are below 2^16, the high parts below 2^12.4 (in
// units of 2^16), so column sums of four products stay below 2^51.6 and
// every sum below is exact.
void poly1305_blocks_fpu(void *state, const unsigned char *in, size_t len, uint32_t padbit) {
    const RoundTowardZero rtz;
    FpuState &st = *std::launder(static_cast<FpuState *>(state));
    const double *b = kC.bias;
    double h0 = st.h[0] - b[0], h1 = st.h[1] - b[1], h2 = st.h[2] - b[2], h3 = st.h[3] - b[3];
    const double rl0 = st.rl[0], rl1 = st.rl[1], rl2 = st.rl[2], rl3 = st.rl[3];
    const double rh0 = st.rh[0], rh1 = st.rh[1], rh2 = st.rh[2], rh3 = st.rh[3];
    const double sl1 = st.sl[1], sl2 = st.sl[2], sl3 = st.sl[3];
    const double sh1 = st.sh[1], sh2 = st.sh[2], sh3 = st.sh[3];
    // padbit * 2^128 is bit 32 of the last quarter's biased double, the
    // lowest bit of its upper word.
    const uint32_t last_high = bias_high(3) | padbit;
    while (len >= 16) {
        h0 += biased(bias_high(0), load_le32(in)) - b[0];
        h1 += biased(bias_high(1), load_le32(in + 4)) - b[1];
        h2 += biased(bias_high(2), load_le32(in + 8)) - b[2];
        h3 += biased(last_high, load_le32(in + 12)) - b[3];

        // Columns at 2^(16 c): limb i times the part of r at 2^(16 c - 32 i),
        // or of 5 r / 2^130 where that lies at 2^128 or above.
        const double c0 = h0 * rl0 + h1 * sl3 + h2 * sl2 + h3 * sl1;
        const double c1 = h0 * rh0 + h1 * sh3 + h2 * sh2 + h3 * sh1;
        const double c2 = h0 * rl1 + h1 * rl0 + h2 * sl3 + h3 * sl2;
        const double c3 = h0 * rh1 + h1 * rh0 + h2 * sh3 + h3 * sh2;
        const double c4 = h0 * rl2 + h1 * rl1 + h2 * rl0 + h3 * sl3;
        const double c5 = h0 * rh2 + h1 * rh1 + h2 * rh0 + h3 * sh3;
        const double c6 = h0 * rl3 + h1 * rl2 + h2 * rl1 + h3 * rl0;
        const double c7 = h0 * rh3 + h1 * rh2 + h2 * rh1 + h3 * rh0;

        // The odd columns' bits from the next limb up go there; the bits of
        // the last column from 2^130 up wrap around times 5.
        const double hi1 = cut(c1, b[1]);
        const double hi3 = cut(c3, b[2]);
        const double hi5 = cut(c5, b[3]);
        const double hi7 = cut(c7, kC.top);
        h0 = c0 + (c1 - hi1) + hi7 * kC.fold;
        h1 = c2 + (c3 - hi3) + hi1;
        h2 = c4 + (c5 - hi5) + hi3;
        h3 = c6 + (c7 - hi7) + hi5;

        // Carries, leaving the reduction partial.
        double c = cut(h0, b[1]);
        h0 -= c;
        h1 += c;
        c = cut(h1, b[2]);
        h1 -= c;
        h2 += c;
        c = cut(h2, b[3]);
        h2 -= c;
        h3 += c;
        c = cut(h3, kC.top);
        h3 -= c;
        h0 += c * kC.fold;

        in += 16;
        len -= 16;
    }
    st.h[0] = h0 + b[0];
    st.h[1] = h1 + b[1];
    st.h[2] = h2 + b[2];
    st.h[3] = h3 + b[3];
}

void poly1305_emit_fpu(void *state, unsigned char mac[16], const uint32_t nonce[4]) {
    const RoundTowardZero rtz;
    const FpuState &st = *std::launder(static_cast<const FpuState *>(state));
    // Limb k over 2^(32 k) is the low 52 bits of its biased double (below
    // 2^35); summing them into 32-bit words gives h below 2^131.
    uint32_t h[5];
    uint64_t t = 0;
    for (int k = 0; k < 4; ++k) {
        t += std::bit_cast<uint64_t>(st.h[k]) & ((uint64_t{1} << 52) - 1);
        h[k] = static_cast<uint32_t>(t);
        t >>= 32;
    }
    h[4] = static_cast<uint32_t>(t);
    poly1305_detail::finish(h, mac, nonce);
}

}  // namespace kvrl
