// ChaCha20 on the integer unit, and the front end that picks a form.
#include "internal/chacha.h"

#include "internal/cpu.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

namespace kvrl {
namespace {

// "expand 32-byte k" (RFC 8439 section 2.3).
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Each step reads the result of the one before, so none can be moved. The additions wrap modulo
// 2^32.
inline void quarter_round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) noexcept {
    a += b;
    d = rotl32(d ^ a, 16);
    c += d;
    b = rotl32(b ^ c, 12);
    a += b;
    d = rotl32(d ^ a, 8);
    c += d;
    b = rotl32(b ^ c, 7);
}

// One 64-byte keystream block of the 16-word state.
void chacha_block(uint8_t out[64], const uint32_t state[16]) noexcept {
    // The rounds run on a copy, because the input state is added back at the end and the caller
    // uses it again for the next block.
    kvrl::Wiped<uint32_t[16]> words;
    uint32_t *const x = words.v;
    for (int i = 0; i < 16; ++i) {
        x[i] = state[i];
    }
    // One pass is two rounds, first the four columns and then the four diagonals, so ten passes
    // make the twenty rounds.
    for (int i = 0; i < 10; ++i) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) {
        // Without this addition the rounds could be run backwards from the output to the state,
        // and so to the key.
        store_le32(out + 4 * i, x[i] + state[i]);
    }
}

}  // namespace

// The caller's counter is not changed, so continuing a stream means advancing it outside.
// Keystream left over from a partial last block is dropped, so a following call has to start on a
// block boundary.
void chacha20_ctr32_int(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]) {
    if (len == 0) {
        return;
    }
    kvrl::Wiped<uint32_t[16]> words;
    kvrl::Wiped<uint8_t[64]> keystream;
    uint32_t *const state = words.v;
    uint8_t *const block = keystream.v;
    for (int i = 0; i < 4; ++i) {
        state[i] = kSigma[i];
        state[12 + i] = counter[i];
    }
    for (int i = 0; i < 8; ++i) {
        state[4 + i] = key[i];
    }
    while (len > 0) {
        chacha_block(block, state);
        // A length of 100 is handled as 64 bytes and then 36.
        size_t n = len < sizeof keystream.v ? len : sizeof keystream.v;
        for (size_t i = 0; i < n; ++i) {
            out[i] = static_cast<uint8_t>(in[i] ^ block[i]);
        }
        ++state[12];  // wraps modulo 2^32: the caller carries into word 1
        in += n;
        out += n;
        len -= n;
    }
}

}  // namespace kvrl

extern "C" void kvrl_chacha20_ctr32(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8],
                                    const uint32_t counter[4]) {
    kvrl::chacha::form_for(kvrl_cpu_caps()).ctr32(out, in, len, key, counter);
}
