// Polynomial arithmetic of ML-KEM: the NTT and its inverse, base
// multiplication, sampling, compression and the bit-packed encodings.
#include "ml_kem_local.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::ml_kem {
namespace {

constexpr uint32_t pow_mod(uint32_t b, uint32_t e) {
    uint32_t r = 1;
    for (; e != 0; e >>= 1, b = b * b % kQ) {
        if ((e & 1) != 0) {
            r = r * b % kQ;
        }
    }
    return r;
}

constexpr uint32_t bitrev7(uint32_t i) {
    uint32_t r = 0;
    for (int b = 0; b < 7; ++b) {
        r |= ((i >> b) & 1) << (6 - b);
    }
    return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for zeta = 17 (FIPS 203
// appendix A), and the inverse transform's factors q - zeta^BitRev7(128 - i).
struct Tables {
    uint16_t zetas[128];
    uint16_t gammas[128];
    uint16_t inv_zetas[128];
};

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 128; ++i) {
        t.zetas[i] = static_cast<uint16_t>(pow_mod(17, bitrev7(i)));
        t.gammas[i] = static_cast<uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
    }
    t.inv_zetas[0] = 1;
    for (uint32_t i = 1; i < 128; ++i) {
        t.inv_zetas[i] = static_cast<uint16_t>(kQ - t.zetas[128 - i]);
    }
    return t;
}

constexpr Tables kTables = make_tables();
static_assert(kTables.zetas[1] == 1729 && kTables.zetas[127] == 2154, "FIPS 203 appendix A");
static_assert(kTables.gammas[0] == 17 && kTables.gammas[1] == 3312, "FIPS 203 appendix A");

constexpr uint32_t kInv128 = 3303;  // 128^-1 mod q

// Packs 256 fields of d bits, least significant bit first.  The loop and
// its shifts depend on d only.
template <unsigned D>
void pack_bits(uint8_t *out, const uint16_t *in) noexcept {
    uint32_t acc = 0;
    unsigned bits = 0;
    for (size_t i = 0; i < kN; ++i) {
        acc |= uint32_t{in[i]} << bits;
        bits += D;
        while (bits >= 8) {
            *out++ = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

template <unsigned D>
void unpack_bits(uint16_t *out, const uint8_t *in) noexcept {
    uint32_t acc = 0;
    unsigned bits = 0;
    for (size_t i = 0; i < kN; ++i) {
        while (bits < D) {
            acc |= uint32_t{*in++} << bits;
            bits += 8;
        }
        out[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
        acc >>= D;
        bits -= D;
    }
}

template <class F>
void with_width(unsigned d, F f) noexcept {
    switch (d) {
    case 1:
        f.template operator()<1>();
        break;
    case 4:
        f.template operator()<4>();
        break;
    case 5:
        f.template operator()<5>();
        break;
    case 10:
        f.template operator()<10>();
        break;
    case 11:
        f.template operator()<11>();
        break;
    case 12:
    default:
        f.template operator()<12>();
        break;
    }
}

// A value in [-3, 3] as a coefficient: v + q where it is negative.
[[gnu::always_inline]] inline uint16_t small_to_coeff(uint32_t v) noexcept {
    return static_cast<uint16_t>(v + ct::Mask<uint32_t>::from_bit(v >> 31).if_set(kQ));
}

// CBD_2 (FIPS 203 algorithm 8): byte m gives coefficient 2m from its bits
// 0-3 and 2m + 1 from bits 4-7, each the sum of two bits minus the next two.
void cbd2(Poly &out, const uint8_t buf[128]) noexcept {
    for (size_t i = 0; i < 128 / 4; ++i) {
        const uint32_t w = load_le32(buf + 4 * i);
        const uint32_t t = (w & 0x55555555u) + ((w >> 1) & 0x55555555u);
        for (size_t j = 0; j < 8; ++j) {
            const uint32_t a = (t >> (4 * j)) & 3, b = (t >> (4 * j + 2)) & 3;
            out.c[8 * i + j] = small_to_coeff(a - b);
        }
    }
}

// CBD_3: each three bytes (24 bits, little-endian) give four coefficients,
// each the sum of three bits minus the next three.
void cbd3(Poly &out, const uint8_t buf[192]) noexcept {
    for (size_t i = 0; i < 192 / 3; ++i) {
        const uint32_t w = uint32_t{buf[3 * i]} | uint32_t{buf[3 * i + 1]} << 8 | uint32_t{buf[3 * i + 2]} << 16;
        const uint32_t t = (w & 0x249249u) + ((w >> 1) & 0x249249u) + ((w >> 2) & 0x249249u);
        for (size_t j = 0; j < 4; ++j) {
            const uint32_t a = (t >> (6 * j)) & 7, b = (t >> (6 * j + 3)) & 7;
            out.c[4 * i + j] = small_to_coeff(a - b);
        }
    }
}

}  // namespace

// FIPS 203 algorithm 9 with every butterfly fully reduced: t = zeta b
// mod q, then b = a - t and a = a + t modulo q.
void ntt(Poly &p) noexcept {
    uint16_t *a = p.c;
    size_t k = 1;
    for (size_t len = 128; len >= 2; len >>= 1) {
        for (size_t start = 0; start < kN; start += 2 * len) {
            const uint32_t zeta = kTables.zetas[k++];
            for (size_t j = start; j < start + len; ++j) {
                const uint16_t t = barrett(zeta * a[j + len]);
                a[j + len] = sub_mod(a[j], t);
                a[j] = add_mod(a[j], t);
            }
        }
    }
}

void inverse_ntt(Poly &p) noexcept {
    uint16_t *a = p.c;
    size_t k = 1;
    for (size_t len = 2; len <= 128; len <<= 1) {
        for (size_t start = 0; start < kN; start += 2 * len) {
            const uint32_t c = kTables.inv_zetas[k++];
            for (size_t j = start; j < start + len; ++j) {
                const uint32_t x = a[j], y = a[j + len];
                a[j] = reduce_once(x + y);
                a[j + len] = barrett(c * (x + kQ - y));
            }
        }
    }
    for (uint16_t &v : p.c) {
        v = barrett(v * kInv128);
    }
}

void basemul(Poly &out, const Poly &a, const Poly &b) noexcept {
    for (size_t i = 0; i < kN / 2; ++i) {
        const uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1], b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
        const uint16_t c1 = barrett(a0 * b1 + a1 * b0);
        const uint16_t h = barrett(a1 * b1);
        out.c[2 * i] = barrett(a0 * b0 + kTables.gammas[i] * uint32_t{h});
        out.c[2 * i + 1] = c1;
    }
}

void basemul_acc(Poly &out, const Poly &a, const Poly &b) noexcept {
    for (size_t i = 0; i < kN / 2; ++i) {
        const uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1], b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
        const uint16_t c1 = barrett(a0 * b1 + a1 * b0 + out.c[2 * i + 1]);
        const uint16_t h = barrett(a1 * b1);
        out.c[2 * i] = barrett(a0 * b0 + kTables.gammas[i] * uint32_t{h} + out.c[2 * i]);
        out.c[2 * i + 1] = c1;
    }
}

void add(Poly &out, const Poly &a) noexcept {
    for (size_t i = 0; i < kN; ++i) {
        out.c[i] = add_mod(out.c[i], a.c[i]);
    }
}

void sub(Poly &out, const Poly &a) noexcept {
    for (size_t i = 0; i < kN; ++i) {
        out.c[i] = sub_mod(out.c[i], a.c[i]);
    }
}

int digest_to_length(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen, EVP_MD_CTX *ctx) noexcept {
    if (EVP_DigestUpdate(ctx, in, inlen) != 1) {
        return 0;
    }
    const EVP_MD *md = EVP_MD_CTX_get0_md(ctx);
    if (md != nullptr && EVP_MD_xof(md) != 0) {
        return EVP_DigestFinalXOF(ctx, out, outlen) == 1 ? 1 : 0;
    }
    // The size is checked before finishing: a longer digest would run past
    // out.
    if (md == nullptr || EVP_MD_get_size(md) < 0 || static_cast<size_t>(EVP_MD_get_size(md)) != outlen) {
        return 0;
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == outlen ? 1 : 0;
}

// SampleNTT (FIPS 203 algorithm 7): three bytes give two 12-bit
// candidates, kept when below q.  rho is public, so the loop may branch.
int sample_matrix(EVP_MD_CTX *ctx, ML_KEM_KEY *key) noexcept {
    const size_t k = rank(*key);
    uint8_t in[34];
    std::memcpy(in, key->rho, 32);
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) {
            in[32] = static_cast<uint8_t>(i);
            in[33] = static_cast<uint8_t>(j);
            if (EVP_DigestInit_ex(ctx, key->shake128_md, nullptr) != 1 || EVP_DigestUpdate(ctx, in, sizeof in) != 1) {
                return 0;
            }
            Poly &out = key->m[i * k + j];
            uint8_t block[168];
            size_t n = 0;
            while (n < kN) {
                if (EVP_DigestSqueeze(ctx, block, sizeof block) != 1) {
                    return 0;
                }
                for (size_t off = 0; off < sizeof block && n < kN; off += 3) {
                    const uint32_t d1 = block[off] | (uint32_t{block[off + 1]} & 0x0f) << 8;
                    const uint32_t d2 = uint32_t{block[off + 1]} >> 4 | uint32_t{block[off + 2]} << 4;
                    if (d1 < kQ) {
                        out.c[n++] = static_cast<uint16_t>(d1);
                    }
                    if (d2 < kQ && n < kN) {
                        out.c[n++] = static_cast<uint16_t>(d2);
                    }
                }
            }
        }
    }
    return 1;
}

// PRF_eta(s, N) = SHAKE256(s || N, 64 eta) (FIPS 203 section 4.1), then
// SamplePolyCBD_eta.  The sampled bytes are wiped on every path.
int cbd_eta2(Poly *out, const uint8_t in[33], EVP_MD_CTX *ctx, const ML_KEM_KEY *key) noexcept {
    Wiped<uint8_t[128]> buf;
    if (EVP_DigestInit_ex(ctx, key->shake256_md, nullptr) != 1 ||
        digest_to_length(buf.v, sizeof buf.v, in, 33, ctx) != 1) {
        return 0;
    }
    cbd2(*out, buf.v);
    return 1;
}

int cbd_eta3(Poly *out, const uint8_t in[33], EVP_MD_CTX *ctx, const ML_KEM_KEY *key) noexcept {
    Wiped<uint8_t[192]> buf;
    if (EVP_DigestInit_ex(ctx, key->shake256_md, nullptr) != 1 ||
        digest_to_length(buf.v, sizeof buf.v, in, 33, ctx) != 1) {
        return 0;
    }
    cbd3(*out, buf.v);
    return 1;
}

int sample_noise_vector_ntt(Poly *out, CbdFn cbd, uint8_t *nonce, const uint8_t seed[32], size_t count, EVP_MD_CTX *ctx,
                            const ML_KEM_KEY *key) noexcept {
    Wiped<uint8_t[33]> in;
    std::memcpy(in.v, seed, 32);
    for (size_t i = 0; i < count; ++i) {
        in.v[32] = (*nonce)++;
        if (cbd(&out[i], in.v, ctx, key) != 1) {
            return 0;
        }
        ntt(out[i]);
    }
    return 1;
}

// round(2^d x / q) mod 2^d: the Barrett quotient Q of 2^d x, plus one for
// each of r > 1664 and r > 4993, r the remainder in [0, 2q).
uint16_t compress(uint16_t x, unsigned d) noexcept {
    const uint32_t v = uint32_t{x} << d;
    const auto quot = static_cast<uint32_t>((uint64_t{v} * 5039) >> 24);
    const uint32_t r = v - quot * kQ;
    const uint32_t up =
        (ct::Mask<uint32_t>::less(1664, r).value() & 1) + (ct::Mask<uint32_t>::less(4993, r).value() & 1);
    return static_cast<uint16_t>((quot + up) & ((1u << d) - 1));
}

// round(q y / 2^d): floor(q y / 2^d) plus bit d - 1 of q y.
uint16_t decompress(uint16_t y, unsigned d) noexcept {
    const uint32_t v = uint32_t{y} * kQ;
    return static_cast<uint16_t>((v >> d) + ((v >> (d - 1)) & 1));
}

void encode(uint8_t *out, const Poly &p, unsigned d) noexcept {
    with_width(d, [&]<unsigned D>() { pack_bits<D>(out, p.c); });
}

void decode(Poly &p, const uint8_t *in, unsigned d) noexcept {
    with_width(d, [&]<unsigned D>() { unpack_bits<D>(p.c, in); });
}

void encode12(uint8_t *out, const Poly &p) noexcept { pack_bits<12>(out, p.c); }

// Every coefficient is stored; the answer is whether all were below q.
ct::Mask<uint32_t> decode12(Poly &p, const uint8_t *in) noexcept {
    unpack_bits<12>(p.c, in);
    uint32_t bad = 0;
    for (uint16_t v : p.c) {
        bad |= ct::Mask<uint32_t>::less(kQ - 1, v).value();
    }
    return ct::Mask<uint32_t>::is_zero(bad);
}

void compress_pack(uint8_t *out, const Poly &p, unsigned d) noexcept {
    Poly c;
    for (size_t i = 0; i < kN; ++i) {
        c.c[i] = compress(p.c[i], d);
    }
    encode(out, c, d);
    KOVREL_mem_wipe(&c, sizeof c);
}

void unpack_decompress(Poly &p, const uint8_t *in, unsigned d) noexcept {
    decode(p, in, d);
    for (uint16_t &v : p.c) {
        v = decompress(v, d);
    }
}

void message_to_poly(Poly &p, const uint8_t msg[32]) noexcept {
    for (size_t i = 0; i < 32; ++i) {
        for (size_t j = 0; j < 8; ++j) {
            p.c[8 * i + j] = ct::Mask<uint16_t>::from_bit(static_cast<uint16_t>(msg[i] >> j)).if_set((kQ + 1) / 2);
        }
    }
}

void poly_to_message(uint8_t msg[32], const Poly &p) noexcept {
    for (size_t i = 0; i < 32; ++i) {
        uint8_t b = 0;
        for (size_t j = 0; j < 8; ++j) {
            b = static_cast<uint8_t>(b | compress(p.c[8 * i + j], 1) << j);
        }
        msg[i] = b;
    }
}

}  // namespace kvrl::ml_kem
