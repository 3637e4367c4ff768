// The byte-oriented DES, triple-DES and DESX mode routines.
#include "internal/block64.h"
#include "internal/des.h"
#include "internal/opener_data.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

using kvrl::block64::Order;

// Adapts the DES block functions to the chaining and feedback modes. Each exported mode wraps
// kvrl_des_encrypt1, or the kvrl_des_encrypt3 and kvrl_des_decrypt3 pair, in a lambda over two
// words and hands it to a block64 template or to cfb_bits. CBC and DESX supply both directions,
// while CFB and OFB supply the encrypt direction alone. Chaining state stays in the caller's ivec,
// and in num for the 64-bit feedback modes, so the options text is the one thing kept here between
// calls.
struct OptionsText {
    int init;  // 1 until the text is in place
    char text[12];
};
KVRL_OPENER_DATA kvrl::OpenerVar<OptionsText> g_options{OptionsText{1, {}}};

// Shifts the 16-byte string reg || seg left by bits (1 to 63) and keeps the
// first 8 bytes: the register after a CFB step of that many bits.
void shift_in(unsigned char reg[8], const unsigned char seg[8], int bits) {
    // The copy lets reg be overwritten in place. For bits = 12, bytes is 1 and rest is 4, so
    // reg[0] becomes the low half of old reg[1] and the high half of old reg[2], and reg[7] takes
    // the top 4 bits of its value from the low half of seg[0].
    unsigned char buf[16];
    std::memcpy(buf, reg, 8);
    std::memcpy(buf + 8, seg, 8);
    const int bytes = bits / 8, rest = bits % 8;
    for (int i = 0; i < 8; ++i) {
        const unsigned hi = buf[i + bytes];
        const unsigned lo = i + bytes + 1 < 16 ? buf[i + bytes + 1] : 0;
        // The mask drops the bits of hi that the shift pushes above bit 7; they belong to the byte
        // before.
        reg[i] = static_cast<unsigned char>(rest == 0 ? hi : ((hi << rest) | (lo >> (8 - rest))) & 0xff);
    }
}

// CFB with a segment of numbits (1 to 64; anything else does nothing) over
// whole segments, with e the block function in the encrypt direction.
template <class Enc>
void cfb_bits(const unsigned char *in, unsigned char *out, int numbits, size_t len, unsigned char ivec[8], int enc,
              Enc e) {
    if (numbits < 1 || numbits > 64) {
        return;
    }
    // Segments occupy whole bytes in the buffers: numbits = 12 gives n = 19 / 8 = 2. len counts
    // bytes, and a tail shorter than n is left unprocessed.
    const size_t n = static_cast<size_t>(numbits + 7) / 8;
    unsigned char reg[8], seg[8];
    kvrl::Wiped<unsigned char[8]> keystream;
    auto &ks_block = keystream.v;
    std::memcpy(reg, ivec, 8);
    for (; len >= n; len -= n, in += n, out += n) {
        kvrl::block64::ecb<Order::little>(reg, ks_block, e);
        // shift_in copies all eight bytes of seg, so those past n need a defined value too.
        std::memset(seg, 0, sizeof seg);
        for (size_t i = 0; i < n; ++i) {
            // The input byte is saved before out is written, because in and out may be the same
            // buffer and decryption still needs the ciphertext for feedback.
            const unsigned char c = in[i];
            out[i] = static_cast<unsigned char>(c ^ ks_block[i]);
            // Ciphertext is what enters the register in both directions: the output when
            // encrypting, the input when decrypting.
            seg[i] = enc != 0 ? out[i] : c;
        }
        if (numbits == 64) {
            std::memcpy(reg, seg, 8);
        } else {
            shift_in(reg, seg, numbits);
        }
    }
    // Only the register is handed back, with no position inside a segment, so a message split over
    // calls must be split at multiples of n bytes.
    std::memcpy(ivec, reg, 8);
}

}  // namespace

extern "C" {

void kvrl_des_ncbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                           unsigned char ivec[8], int enc) {
    kvrl::block64::cbc<Order::little>(
        in, out, len, ivec, enc, [ks](uint32_t w[2]) { kvrl_des_encrypt1(w, ks, 1); },
        [ks](uint32_t w[2]) { kvrl_des_encrypt1(w, ks, 0); });
}

// Both lambdas pass the schedules in the same order, so callers never swap ks1 and ks3 to decrypt.
void kvrl_des_ede3_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks1,
                               const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int enc) {
    kvrl::block64::cbc<Order::little>(
        in, out, len, ivec, enc, [=](uint32_t w[2]) { kvrl_des_encrypt3(w, ks1, ks2, ks3); },
        [=](uint32_t w[2]) { kvrl_des_decrypt3(w, ks1, ks2, ks3); });
}

void kvrl_des_xcbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                           unsigned char ivec[8], const unsigned char inw[8], const unsigned char outw[8], int enc) {
    kvrl::Wiped<uint32_t[2]> words_out;
    auto &wo = words_out.v;
    kvrl::Wiped<uint32_t[2]> words_in;
    auto &wi = words_in.v;
    // The whitening values are loaded in the same byte order as the data blocks, so XOR on words
    // equals XOR on bytes.
    kvrl::block64::load<Order::little>(inw, wi);
    kvrl::block64::load<Order::little>(outw, wo);
    // DESX is CBC over the block function x -> DES(x ^ inw) ^ outw.
    kvrl::block64::cbc<Order::little>(
        in, out, len, ivec, enc,
        [&](uint32_t w[2]) {
            w[0] ^= wi[0];
            w[1] ^= wi[1];
            kvrl_des_encrypt1(w, ks, 1);
            w[0] ^= wo[0];
            w[1] ^= wo[1];
        },
        [&](uint32_t w[2]) {
            // Decryption undoes the steps in reverse: outw comes off first, then DES is inverted,
            // then inw comes off.
            w[0] ^= wo[0];
            w[1] ^= wo[1];
            kvrl_des_encrypt1(w, ks, 0);
            w[0] ^= wi[0];
            w[1] ^= wi[1];
        });
}

// Decryption also runs DES forwards, since the cipher output serves only as keystream; enc merely
// tells the template which side is ciphertext.
void kvrl_des_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                            unsigned char ivec[8], int *num, int enc) {
    kvrl::block64::cfb64<Order::little>(in, out, len, ivec, num, enc,
                                        [ks](uint32_t w[2]) { kvrl_des_encrypt1(w, ks, 1); });
}

// There is no enc argument because XOR with the same keystream both encrypts and decrypts.
void kvrl_des_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                            unsigned char ivec[8], int *num) {
    kvrl::block64::ofb64<Order::little>(in, out, len, ivec, num, [ks](uint32_t w[2]) { kvrl_des_encrypt1(w, ks, 1); });
}

// With numbits = 1 each input byte is a segment: the full byte is XORed, but only its top
// ciphertext bit is shifted into the register.
void kvrl_des_cfb_encrypt(const unsigned char *in, unsigned char *out, int numbits, size_t len, const DES_KEY *ks,
                          unsigned char ivec[8], int enc) {
    cfb_bits(in, out, numbits, len, ivec, enc, [ks](uint32_t w[2]) { kvrl_des_encrypt1(w, ks, 1); });
}

// One block without chaining. The input is fully loaded before out is written, so both may be the
// same buffer.
void kvrl_des_ecb3_encrypt(const unsigned char in[8], unsigned char out[8], const DES_KEY *ks1, const DES_KEY *ks2,
                           const DES_KEY *ks3, int enc) {
    kvrl::Wiped<uint32_t[2]> words;
    kvrl::block64::load<Order::little>(in, words.v);
    if (enc != 0) {
        kvrl_des_encrypt3(words.v, ks1, ks2, ks3);
    } else {
        kvrl_des_decrypt3(words.v, ks1, ks2, ks3);
    }
    kvrl::block64::store<Order::little>(out, words.v);
}

void kvrl_des_ede3_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks1,
                                 const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int *num, int enc) {
    kvrl::block64::cfb64<Order::little>(in, out, len, ivec, num, enc,
                                        [=](uint32_t w[2]) { kvrl_des_encrypt3(w, ks1, ks2, ks3); });
}

void kvrl_des_ede3_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks1,
                                 const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int *num) {
    kvrl::block64::ofb64<Order::little>(in, out, len, ivec, num,
                                        [=](uint32_t w[2]) { kvrl_des_encrypt3(w, ks1, ks2, ks3); });
}

void kvrl_des_ede3_cfb_encrypt(const unsigned char *in, unsigned char *out, int numbits, size_t len, const DES_KEY *ks1,
                               const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int enc) {
    cfb_bits(in, out, numbits, len, ivec, enc, [=](uint32_t w[2]) { kvrl_des_encrypt3(w, ks1, ks2, ks3); });
}

// The returned pointer refers to the stored text, not to a copy, so the caller must not free it.
// The literal takes 10 bytes with its terminator and fits the 12-byte field.
const char *kvrl_des_options(void) {
    OptionsText &o = *g_options;
    if (o.init != 0) {
        std::memcpy(o.text, "des(long)", sizeof "des(long)");
        o.init = 0;
    }
    return o.text;
}

}  // extern "C"
