// The Keccak-f[1600] sponge of FIPS 202 below the providers: one context for
// SHA-3, the pre-standard Keccak padding, SHAKE and the KMAC/cSHAKE padding,
// with repeated squeezing; and the NIST SP 800-185 encodings used by KMAC
// and cSHAKE.
//
// The state is 25 lanes, each bit-interleaved in two 32-bit words: the
// pair, read as one 64-bit number, holds the odd-numbered bits of the
// lane's value (the little-endian reading of its 8 message bytes) in its
// high 32 bits, bit 2k+1 at bit 32 + k, and the even-numbered bits in its
// low 32 bits, bit 2k at bit k, so that every 64-bit rotation is two 32-bit
// rotations; the context keeps them so from the first round to the last
// and between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVRL_KECCAK1600_WIDTH 1600
#define KVRL_KECCAK_MAX_RATE 168
// out_len of a context with no fixed output length (SHAKE until one is set).
#define KVRL_KECCAK_XOF_LEN 0xFFFFFFFFu

// Phases of a context.
#define KVRL_KECCAK_PHASE_INIT 0
#define KVRL_KECCAK_PHASE_ABSORB 1
#define KVRL_KECCAK_PHASE_FINAL 2
#define KVRL_KECCAK_PHASE_SQUEEZE 3

struct kvrl_keccak1600_ctx_st;

// The method record: absorb returns the number of bytes left over (fewer
// than a block); final pads and writes the output; squeeze streams output
// (null in the records of fixed-length digests).
typedef struct {
    size_t (*absorb)(struct kvrl_keccak1600_ctx_st *ctx, const void *data, size_t len);
    int (*final)(struct kvrl_keccak1600_ctx_st *ctx, uint8_t *out, size_t len);
    int (*squeeze)(struct kvrl_keccak1600_ctx_st *ctx, uint8_t *out, size_t len);
} KECCAK1600_METHOD;

// A context holds nothing that points into itself: a copy made by
// assignment is a saved state to go on from (SLH-DSA keeps one that has
// absorbed PK.seed and copies it for every hash).
typedef struct kvrl_keccak1600_ctx_st {
    uint32_t lanes[25][2];                // lane (x, y) at 5y + x, bit-interleaved
    uint8_t block[KVRL_KECCAK_MAX_RATE];  // pending input, or the last squeezed block
    uint32_t rate;                        // block size in bytes
    uint32_t out_len;                     // output length of the final
    uint32_t fill;                        // bytes of block in use (see above)
    uint8_t pad_byte;                     // first padding byte (domain bits)
    KECCAK1600_METHOD meth;
    uint32_t phase;
} KECCAK1600_CTX;

extern "C" {

// rate = (1600 - 2 * bits) / 8.  0 (nothing changed) when the rate would be
// 0 or above 168 bytes; otherwise zeroes the lanes, sets pad byte, rate,
// out_len = bits / 8 (or output bits / 8), phase 0, fill 0 and returns 1.
// The method record is not set: the caller stores it right after.
int kvrl_sha3_init(KECCAK1600_CTX *ctx, unsigned char pad, size_t bits);
int kvrl_keccak_init(KECCAK1600_CTX *ctx, unsigned char pad, size_t bits, size_t outbits);
// A new message of the same algorithm: lanes zeroed, phase 0, fill 0.
void kvrl_sha3_reset(KECCAK1600_CTX *ctx);
// A SHAKE-256 context from the allocator (null on failure); freed by the caller.
KECCAK1600_CTX *kvrl_shake256_new(void);

// 1, or 0 after a final or a squeeze.
int kvrl_sha3_update(KECCAK1600_CTX *ctx, const void *data, size_t len);
// Exactly len bytes of output; 0 after a final or a squeeze; 1 and no
// change for len 0.
int kvrl_sha3_final(KECCAK1600_CTX *ctx, uint8_t *out, size_t len);
// Continues one output stream over repeated calls; 0 after a final or when
// the method record has no squeeze; 1 and no change for len 0.
int kvrl_sha3_squeeze(KECCAK1600_CTX *ctx, uint8_t *out, size_t len);

// The method records of this opener: for the fixed-length digests (SHA-3,
// Keccak), for the extendable-output forms (SHAKE, KECCAK-KMAC), and the one
// kvrl_shake256_new stores.
const KECCAK1600_METHOD *kvrl_keccak_digest_method(void);
const KECCAK1600_METHOD *kvrl_keccak_xof_method(void);
const KECCAK1600_METHOD *kvrl_keccak_shake256_method(void);

size_t keccak_method_absorb(KECCAK1600_CTX *ctx, const void *data, size_t len);
int keccak_method_final(KECCAK1600_CTX *ctx, uint8_t *out, size_t len);
int keccak_method_squeeze(KECCAK1600_CTX *ctx, uint8_t *out, size_t len);

// While at least rate bytes remain: XORs a block into the lanes and applies
// the permutation.  Returns the bytes left over (fewer than rate).
size_t kvrl_keccak1600_absorb(uint32_t lanes[25][2], const uint8_t *in, size_t len, size_t rate);
// Writes len bytes; the permutation runs before each rate-byte block,
// except before the first when next is 0.
void kvrl_keccak1600_squeeze(uint32_t lanes[25][2], uint8_t *out, size_t len, size_t rate, int next);
// One round (theta, rho, pi, chi, iota) of Keccak-f[1600], index 0 to 23.
void keccak1600_round(uint32_t dst[25][2], const uint32_t src[25][2], size_t round);

// NIST SP 800-185 section 2.3 encodings.  Each takes the output buffer, its
// capacity and a place for the written length first.
//
// encode_string: left_encode(bit length) || string.  A null string writes
// nothing and reports 0 (result 1).  Fails with PROV "length too large"
// when the output is too small or the bit length does not fit in 32 bits.
int kvrl_sp800_185_encode_string(uint8_t *out, size_t outmax, size_t *outlen, const uint8_t *in, size_t inlen);
// bytepad(X || Y, w) with X = in1 and Y = in2 (a null in2 counts as empty).
// A null out is the sizing call: *outlen receives the padded length (PROV
// "passed a null parameter" without an outlen).  outmax 0 means the
// capacity is not checked; a non-zero outmax below the padded length and
// w above 255 give 0 without an error; w 0 gives PROV "passed invalid argument".
int kvrl_sp800_185_bytepad(uint8_t *out, size_t outmax, size_t *outlen, const uint8_t *in1, size_t in1len,
                           const uint8_t *in2, size_t in2len, size_t w);
// right_encode(value); PROV "length too large" when outmax is too small.
int kvrl_sp800_185_right_encode(uint8_t *out, size_t outmax, size_t *outlen, uint32_t value);

}  // extern "C"

namespace kvrl::keccak {

// The permutation over a context's lanes, as the tests and the state
// serialisation reach it: the sponge routines, one round, and the state
// from the lanes' values and back.  There is one form, bit-interleaved
// halves for 32-bit registers.
struct Form {
    const char *name;
    size_t (*absorb)(uint32_t lanes[25][2], const uint8_t *in, size_t len, size_t rate) noexcept;
    void (*squeeze)(uint32_t lanes[25][2], uint8_t *out, size_t len, size_t rate, int next) noexcept;
    void (*round)(uint32_t dst[25][2], const uint32_t src[25][2], size_t round) noexcept;
    void (*set_lanes)(uint32_t lanes[25][2], const uint64_t values[25]) noexcept;
    void (*get_lanes)(const uint32_t lanes[25][2], uint64_t values[25]) noexcept;
};
extern const Form kForms[1];
inline constexpr size_t kBuilt = 0;

}  // namespace kvrl::keccak
