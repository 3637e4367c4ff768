// AES, vector-permutation family: key schedules (shared by both forms) and
// the portable form of the block and CBC routines.
//
// CT: every S-box evaluation is a fixed sequence of lookups in 16- and
// 32-entry tables that each lie in one cache line (crypto/aes/
// vpaes_tables.h), with no branch on key or data; MixColumns and the key
// schedule's field arithmetic are masks and shifts.
#include "internal/aes.h"

#include "aes_sbox.h"
#include "vpaes_common.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

namespace {

namespace vp = kvrl::vpaes;
using vp::kTables;

using State = uint8_t[16];

// Rotation of the four bytes within each column: out[4c+r] = in[4c+(r+1)%4].
void rotate_columns(const State in, State out) noexcept {
    // Input and output must be different arrays: `in[c]` is read last, after `out[c]` has been
    // written, so rotating in place would lose the first byte of each column. Callers therefore
    // alternate between scratch arrays.
    for (int c = 0; c < 16; c += 4) {
        out[c] = in[c + 1];
        out[c + 1] = in[c + 2];
        out[c + 2] = in[c + 3];
        out[c + 3] = in[c];
    }
}

// Bytes are stored column by column, so row r moves left by r columns, with the mask wrapping the
// index. For c = 3, r = 1 the source column is (3 + 1) & 3 = 0, so `out[13]` takes `in[1]`.
void shift_rows(const State in, State out) noexcept {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            out[4 * c + r] = in[4 * ((c + r) & 3) + r];
        }
    }
}

// Undoes `shift_rows`. The difference c - r can be negative, and masking with 3 still wraps it: c
// = 0, r = 1 gives -1 & 3 = 3, so `out[1]` takes `in[13]`.
void inv_shift_rows(const State in, State out) noexcept {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            out[4 * c + r] = in[4 * ((c - r) & 3) + r];
        }
    }
}

void add_key(State s, const uint32_t *rk) noexcept {
    for (int n = 0; n < 16; ++n) {
        s[n] ^= vp::key_byte(rk, n);
    }
}

// The state stays in the table basis from the first key addition until the final S-box lookup, so
// the key must come from `kvrl_vpaes_set_encrypt_key`, which converts every round key but the
// last. `out` is written only at the end, so it may be the same buffer as `in`.
void encrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY *key) noexcept {
    const uint32_t *rk = key->round_keys;
    State s;
    for (int n = 0; n < 16; ++n) {
        s[n] = vp::to_state(in[n]);
    }
    add_key(s, rk);
    for (int r = 1; r < key->rounds; ++r) {
        State p, a, b, t, u;
        shift_rows(s, p);
        for (int n = 0; n < 16; ++n) {
            uint8_t io, jo;
            // One evaluation yields the index pair for both table pairs, so the doubled S-box
            // value needs no separate field multiplication.
            vp::core(p[n], io, jo);
            a[n] = static_cast<uint8_t>(kTables.sb1u[io] ^ kTables.sb1t[jo]);  // S(x)
            b[n] = static_cast<uint8_t>(kTables.sb2u[io] ^ kTables.sb2t[jo]);  // 2 S(x)
        }
        // MixColumns: 2a_r + 3a_(r+1) + a_(r+2) + a_(r+3)
        //           = b + rot(a + b) + rot^2(a + rot(a)).
        for (int n = 0; n < 16; ++n) {
            t[n] = static_cast<uint8_t>(a[n] ^ b[n]);
        }
        // `u` takes rot(a + b) before `t` is reused for rot(a). The order matters because `t`
        // still holds a + b here.
        rotate_columns(t, u);
        rotate_columns(a, t);
        for (int n = 0; n < 16; ++n) {
            t[n] ^= a[n];
        }
        // Two single rotations make rot^2. `p` is free as scratch because the S-box loop has
        // already consumed the shifted state.
        rotate_columns(t, p);
        rotate_columns(p, t);
        for (int n = 0; n < 16; ++n) {
            s[n] = static_cast<uint8_t>(b[n] ^ u[n] ^ t[n]);
        }
        add_key(s, rk + 4 * r);
    }
    State p;
    shift_rows(s, p);
    for (int n = 0; n < 16; ++n) {
        uint8_t io, jo;
        vp::core(p[n], io, jo);
        // These tables give the S-box output as ordinary AES bytes, leaving the state basis, which
        // is why the last round key is stored unconverted. There is no MixColumns in this round.
        s[n] = static_cast<uint8_t>(kTables.sbou[io] ^ kTables.sbot[jo]);
    }
    add_key(s, rk + 4 * key->rounds);
    for (int n = 0; n < 16; ++n) {
        out[n] = s[n];
    }
}

// Runs the rounds in the same order as encryption, with InvMixColumns ahead of the key addition.
// That works only with keys from `kvrl_vpaes_set_decrypt_key`, which are reversed, and mixed for
// the middle rounds.
void decrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY *key) noexcept {
    const uint32_t *rk = key->round_keys;
    State s;
    for (int n = 0; n < 16; ++n) {
        s[n] = vp::to_dec_state(in[n]);
    }
    add_key(s, rk);
    for (int r = 1; r < key->rounds; ++r) {
        State p, x9, x11, x13, x14, t;
        inv_shift_rows(s, p);
        for (int n = 0; n < 16; ++n) {
            uint8_t io, jo;
            vp::core(p[n], io, jo);
            x9[n] = static_cast<uint8_t>(kTables.ds9u[io] ^ kTables.ds9t[jo]);
            x11[n] = static_cast<uint8_t>(kTables.ds11u[io] ^ kTables.ds11t[jo]);
            x13[n] = static_cast<uint8_t>(kTables.ds13u[io] ^ kTables.ds13t[jo]);
            x14[n] = static_cast<uint8_t>(kTables.ds14u[io] ^ kTables.ds14t[jo]);
        }
        // InvMixColumns: 14x + rot(11x + rot(13x + rot(9x))).
        rotate_columns(x9, t);
        for (int n = 0; n < 16; ++n) {
            t[n] ^= x13[n];
        }
        // Nested evaluation: each further rotation also moves the terms already gathered, so x9
        // ends up rotated three times, x13 twice, x11 once and x14 not at all.
        rotate_columns(t, p);
        for (int n = 0; n < 16; ++n) {
            p[n] ^= x11[n];
        }
        rotate_columns(p, t);
        for (int n = 0; n < 16; ++n) {
            s[n] = static_cast<uint8_t>(t[n] ^ x14[n]);
        }
        add_key(s, rk + 4 * r);
    }
    State p;
    inv_shift_rows(s, p);
    for (int n = 0; n < 16; ++n) {
        uint8_t io, jo;
        vp::core(p[n], io, jo);
        s[n] = static_cast<uint8_t>(kTables.dsou[io] ^ kTables.dsot[jo]);
    }
    add_key(s, rk + 4 * key->rounds);
    for (int n = 0; n < 16; ++n) {
        out[n] = s[n];
    }
}

// Key schedule arithmetic, constant-time.
uint8_t sub_byte(uint8_t x) noexcept {
    uint8_t io, jo;
    vp::core(vp::to_state(x), io, jo);
    return static_cast<uint8_t>(kTables.sbou[io] ^ kTables.sbot[jo]);
}

// Doubles x in the AES field. The cast drops the bit shifted out, and the mask folds in 0x1b only
// if that bit was set: 0x57 gives 0xae, and 0xae gives 0x5c ^ 0x1b = 0x47.
uint8_t xtime(uint8_t x) noexcept {
    return static_cast<uint8_t>((x << 1) ^
                                kvrl::ct::Mask<uint8_t>::from_bit(static_cast<uint8_t>(x >> 7)).if_set(0x1b));
}

// Adds up the doublings of x selected by the bits of e. For x = 0x80, e = 9, the doublings are
// 0x1b, 0x36, 0x6c, and the result is 0x80 ^ 0x6c = 0xec. The branch and loop count depend on e
// alone, never on x.
uint8_t gmul(uint8_t x, unsigned e) noexcept {  // e a public constant
    uint8_t r = 0;
    for (; e != 0; e >>= 1, x = xtime(x)) {
        if (e & 1) {
            r ^= x;
        }
    }
    return r;
}

uint32_t sub_word(uint32_t w) noexcept {
    return uint32_t(sub_byte(static_cast<uint8_t>(w >> 24))) << 24 |
           uint32_t(sub_byte(static_cast<uint8_t>(w >> 16))) << 16 |
           uint32_t(sub_byte(static_cast<uint8_t>(w >> 8))) << 8 | sub_byte(static_cast<uint8_t>(w));
}

// The FIPS 197 expansion into big-endian words: 4 * (rounds + 1) of them.
int expand(const unsigned char *user_key, int bits, uint32_t w[60]) noexcept {
    return kvrl::aes_detail::expand_key(user_key, bits, w, sub_word);
}

// A word's four bytes in the state basis.
uint32_t word_to_state(uint32_t w) noexcept {
    return uint32_t(vp::to_state(static_cast<uint8_t>(w >> 24))) << 24 |
           uint32_t(vp::to_state(static_cast<uint8_t>(w >> 16))) << 16 |
           uint32_t(vp::to_state(static_cast<uint8_t>(w >> 8))) << 8 | vp::to_state(static_cast<uint8_t>(w));
}

void put_round_key(AES_KEY *key, int r, const uint8_t k[16]) noexcept {
    for (int c = 0; c < 4; ++c) {
        key->round_keys[4 * r + c] = kvrl::load_be32(k + 4 * c);
    }
}

const AES_KEY *as_key(const void *key) noexcept { return static_cast<const AES_KEY *>(key); }

}  // namespace

// Only the first 4 * rounds words change basis. The last four meet the state after `encrypt_block`
// has returned to ordinary bytes, so converting them too would corrupt the output. The 60-word
// buffer covers the largest case, 4 * (14 + 1).
extern "C" int kvrl_vpaes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    kvrl::Wiped<uint32_t[60]> w;
    const int rounds = expand(user_key, bits, w.v);
    for (int i = 0; i < 4 * rounds; ++i) {
        key->round_keys[i] = word_to_state(w.v[i]);
    }
    for (int i = 4 * rounds; i < 4 * rounds + 4; ++i) {
        key->round_keys[i] = w.v[i];
    }
    key->rounds = rounds;
    return 0;
}

extern "C" int kvrl_vpaes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    kvrl::Wiped<uint32_t[60]> w;
    kvrl::Wiped<uint8_t[16]> src_bytes, key_bytes;
    uint8_t *const k = key_bytes.v;
    const int rounds = expand(user_key, bits, w.v);
    for (int r = 0; r <= rounds; ++r) {
        uint8_t *const src = src_bytes.v;
        for (int c = 0; c < 4; ++c) {
            // Decryption consumes the schedule backwards: with 10 rounds, r = 0 reads words 40 to
            // 43 and r = 10 reads words 0 to 3.
            kvrl::store_be32(src + 4 * c, w.v[4 * (rounds - r) + c]);
        }
        if (r == rounds) {
            for (int n = 0; n < 16; ++n) {
                k[n] = src[n];
            }
        } else {
            for (int c = 0; c < 16; c += 4) {
                for (int b = 0; b < 4; ++b) {
                    uint8_t v = src[c + b];
                    // Key 0 is added before any InvMixColumns and stays unmixed. The middle keys
                    // are added after that step, so they must pass through the same linear map,
                    // with the same coefficients as in `decrypt_block`.
                    if (r != 0) {
                        v = static_cast<uint8_t>(gmul(src[c + b], 14) ^ gmul(src[c + ((b + 1) & 3)], 11) ^
                                                 gmul(src[c + ((b + 2) & 3)], 13) ^ gmul(src[c + ((b + 3) & 3)], 9));
                    }
                    // Each of these keys is added just before an inverse S-box, so the constant
                    // that step needs is folded in here. It is the same for every byte, so the row
                    // shift in between leaves it unchanged. The final key precedes no S-box and
                    // goes without it.
                    k[c + b] = static_cast<uint8_t>(vp::to_dec_state(v) ^ vp::kT63);
                }
            }
        }
        put_round_key(key, r, k);
    }
    key->rounds = rounds;
    return 0;
}

extern "C" void kvrl_vpaes_encrypt_portable(const unsigned char in[16], unsigned char out[16], const void *key) {
    encrypt_block(in, out, as_key(key));
}

extern "C" void kvrl_vpaes_decrypt_portable(const unsigned char in[16], unsigned char out[16], const void *key) {
    decrypt_block(in, out, as_key(key));
}

// Handles whole blocks only: a tail shorter than 16 bytes is neither read nor written, and with no
// full block `ivec` keeps its value.
extern "C" void kvrl_vpaes_cbc_encrypt_portable(const unsigned char *in, unsigned char *out, size_t len,
                                                const void *key, unsigned char ivec[16], int enc) {
    const AES_KEY *k = as_key(key);
    uint8_t iv[16];
    for (int n = 0; n < 16; ++n) {
        iv[n] = ivec[n];
    }
    for (; len >= 16; len -= 16, in += 16, out += 16) {
        uint8_t blk[16];
        if (enc != 0) {
            for (int n = 0; n < 16; ++n) {
                blk[n] = static_cast<uint8_t>(in[n] ^ iv[n]);
            }
            encrypt_block(blk, out, k);
            for (int n = 0; n < 16; ++n) {
                iv[n] = out[n];
            }
        } else {
            // The ciphertext block is saved before `out` is written, since it is the next chaining
            // value and would be lost when decrypting in place.
            uint8_t c[16];
            for (int n = 0; n < 16; ++n) {
                c[n] = in[n];
            }
            decrypt_block(c, blk, k);
            for (int n = 0; n < 16; ++n) {
                out[n] = static_cast<uint8_t>(blk[n] ^ iv[n]);
                iv[n] = c[n];
            }
        }
    }
    // Hands back the last ciphertext block, so a following call with the same `ivec` continues the
    // chain.
    for (int n = 0; n < 16; ++n) {
        ivec[n] = iv[n];
    }
}
