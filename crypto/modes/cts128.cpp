// CBC with ciphertext stealing (SP 800-38A addendum): the swapping flavour
// CS3 (RFC 2040, RFC 3962), which always exchanges the last two blocks, and
// the NIST flavour CS1, which keeps the order.
#include "internal/modes.h"

using kvrl::modes::Block;
using kvrl::modes::Routine;
using kvrl::modes::xor16;

namespace {

// Swap stands for CS3 and Nist for CS1. The choice decides where the last full cipher block and
// the short piece lie in the output, and how a length that is a multiple of 16 is treated.
enum class Flavour { Swap, Nist };

// Length of the tail handled apart from plain CBC. Swap gives 1 to 16, so 32 bytes leave a tail of
// 16 and the last two blocks still trade places; Nist gives 0 to 15, and 0 means that plain CBC
// does the whole job.
size_t residue(size_t len, Flavour f) noexcept {
    const size_t r = len % 16;
    return (r == 0 && f == Flavour::Swap) ? 16 : r;
}

// Stealing needs a whole block before the tail. Swap therefore starts at 17 bytes, while Nist also
// takes exactly 16, which is one plain CBC block. The callers rely on this when they subtract r,
// or 16 + r, from len.
bool too_short(size_t len, Flavour f) noexcept { return f == Flavour::Swap ? len <= 16 : len < 16; }

// Returns len, or 0 for input that is too short, with out and ivec left untouched. On success ivec
// ends as the block enciphered last, wherever that block lies in the output.
size_t encrypt_block(const unsigned char *in, unsigned char *out, size_t len, const void *key, unsigned char *ivec,
                     block128_f block, Flavour f) noexcept {
    if (too_short(len, f)) {
        return 0;
    }
    const size_t r = residue(len, f);
    // Leaves C_(n-1) both in ivec and in the 16 bytes before the tail's output; the steps below
    // need both copies.
    CRYPTO_cbc128_encrypt(in, out, len - r, key, ivec, block);
    if (r == 0) {
        return len;
    }
    in += len - r;
    out += len - r;
    // Only r bytes are XORed, which equals CBC over a tail padded with zeros. The tail is read in
    // full before anything is written at out, so in and out may be the same buffer.
    for (size_t i = 0; i < r; ++i) {
        ivec[i] ^= in[i];
    }
    const Block e(block, key);
    e(ivec, ivec);
    if (f == Flavour::Swap) {
        // The first r bytes of C_(n-1) must move to the end before the last block overwrites them.
        // With len 20, r is 4: bytes 0-3 go to 16-19, then the last block fills 0-15.
        std::memcpy(out, out - 16, r);
        std::memcpy(out - 16, ivec, 16);
    } else {
        // The last block covers the end of C_(n-1), leaving its first r bytes in place. With len
        // 20 it fills bytes 4-19, behind the 4 kept bytes.
        std::memcpy(out + r - 16, ivec, 16);
    }
    return len;
}

// Same result as encrypt_block, but by a CBC routine whose last argument is 1 to encrypt and 0 to
// decrypt. It chains through ivec from the first call to the second.
size_t encrypt_cbc(const unsigned char *in, unsigned char *out, size_t len, const void *key, unsigned char *ivec,
                   cbc128_f cbc, Flavour f) noexcept {
    if (too_short(len, f)) {
        return 0;
    }
    const Routine<cbc128_f> run(cbc);
    const size_t r = residue(len, f);
    run(in, out, len - r, key, ivec, 1);
    if (r == 0) {
        return len;
    }
    in += len - r;
    out += len - r;
    unsigned char tmp[16] = {};
    // The routine takes whole blocks, so the tail is padded with zeros here. The copy also has to
    // come before the writes to out, which may be the same buffer as in.
    std::memcpy(tmp, in, r);
    if (f == Flavour::Swap) {
        std::memcpy(out, out - 16, r);
        run(static_cast<const unsigned char *>(tmp), out - 16, size_t{16}, key, ivec, 1);
    } else {
        run(static_cast<const unsigned char *>(tmp), out + r - 16, size_t{16}, key, ivec, 1);
    }
    return len;
}

size_t decrypt_block(const unsigned char *in, unsigned char *out, size_t len, const void *key, unsigned char *ivec,
                     block128_f block, Flavour f) noexcept {
    if (too_short(len, f)) {
        return 0;
    }
    const size_t r = residue(len, f);
    if (r == 0) {
        CRYPTO_cbc128_decrypt(in, out, len, key, ivec, block);
        return len;
    }
    // Cannot go below zero: r is not 0 here, and too_short has refused every length under 17.
    const size_t head = len - 16 - r;
    CRYPTO_cbc128_decrypt(in, out, head, key, ivec, block);
    in += head;
    out += head;
    // F: the full block of the final pair; S: the r stolen bytes.
    const unsigned char *full = f == Flavour::Swap ? in : in + r;
    // With len 36, r is 4 and head 16: Swap has the full block at 16-31 and the stolen bytes at
    // 32-35, Nist the stolen bytes at 16-19 and the full block at 20-35.
    const unsigned char *stolen = f == Flavour::Swap ? in + 16 : in;
    unsigned char s[32];
    unsigned char fcopy[16];
    unsigned char scopy[16];
    // Both pieces are copied first because, when decrypting in place, the writes to out below
    // would destroy them while they are still needed.
    std::memcpy(fcopy, full, 16);
    std::memcpy(scopy, stolen, r);
    const Block d(block, key);
    d(fcopy, s + 16);
    // D(F) is the zero-padded P_n XOR C_(n-1), so its bytes from r on are the bytes of C_(n-1)
    // that were never sent. The stolen bytes supply the first r.
    std::memcpy(s, s + 16, 16);
    std::memcpy(s, scopy, r);  // rebuilds C_(n-1)
    d(s, s);
    for (int i = 0; i < 16; ++i) {
        // ivec is the cipher block before the final pair, or the caller's IV when head is 0.
        const unsigned char p = static_cast<unsigned char>(s[i] ^ ivec[i]);
        out[i] = p;
    }
    for (size_t i = 0; i < r; ++i) {
        out[16 + i] = static_cast<unsigned char>(s[16 + i] ^ scopy[i]);
    }
    std::memcpy(ivec, fcopy, 16);
    return len;
}

size_t decrypt_cbc(const unsigned char *in, unsigned char *out, size_t len, const void *key, unsigned char *ivec,
                   cbc128_f cbc, Flavour f) noexcept {
    if (too_short(len, f)) {
        return 0;
    }
    const Routine<cbc128_f> run(cbc);
    const size_t r = residue(len, f);
    if (r == 0) {
        run(in, out, len, key, ivec, 0);
        return len;
    }
    const size_t head = len - 16 - r;
    // With 17 to 32 bytes there may be nothing ahead of the final pair, and the routine is then
    // not called with a length of 0.
    if (head != 0) {
        run(in, out, head, key, ivec, 0);
    }
    in += head;
    out += head;
    const unsigned char *full = f == Flavour::Swap ? in : in + r;
    const unsigned char *stolen = f == Flavour::Swap ? in + 16 : in;
    unsigned char s[32] = {};
    unsigned char zero_iv[16] = {};
    // D(F) in the first half, F (left in the scratch IV) in the second.
    run(full, s, size_t{16}, key, zero_iv, 0);
    std::memcpy(s + 16, zero_iv, 16);
    unsigned char scopy[16];
    std::memcpy(scopy, stolen, r);
    // First half: C_(n-1) rebuilt; decrypting both blocks in CBC order gives
    // P_(n-1) and (D(F) xor C_(n-1)) = P_n padded.
    unsigned char c[32];
    std::memcpy(c, s, 16);
    std::memcpy(c, scopy, r);
    std::memcpy(c + 16, s + 16, 16);
    unsigned char p[32];
    unsigned char iv2[16];
    std::memcpy(iv2, ivec, 16);
    run(static_cast<const unsigned char *>(c), p, size_t{32}, key, iv2, 0);
    // CBC decryption of c gives P_(n-1) = D(C_(n-1)) xor ivec and
    // D(F) xor C_(n-1); the latter's first r bytes are P_n.
    std::memcpy(out, p, 16 + r);
    std::memcpy(ivec, s + 16, 16);
    return len;
}

}  // namespace

// The _block functions take a single-block cipher and the others a whole CBC routine; for the same
// flavour, cipher and key both give the same bytes.
extern "C" size_t CRYPTO_cts128_encrypt_block(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                              unsigned char *ivec, block128_f block) {
    return encrypt_block(in, out, len, key, ivec, block, Flavour::Swap);
}
extern "C" size_t CRYPTO_nistcts128_encrypt_block(const unsigned char *in, unsigned char *out, size_t len,
                                                  const void *key, unsigned char *ivec, block128_f block) {
    return encrypt_block(in, out, len, key, ivec, block, Flavour::Nist);
}
extern "C" size_t CRYPTO_cts128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                        unsigned char *ivec, cbc128_f cbc) {
    return encrypt_cbc(in, out, len, key, ivec, cbc, Flavour::Swap);
}
extern "C" size_t CRYPTO_nistcts128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                            unsigned char *ivec, cbc128_f cbc) {
    return encrypt_cbc(in, out, len, key, ivec, cbc, Flavour::Nist);
}
extern "C" size_t CRYPTO_cts128_decrypt_block(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                              unsigned char *ivec, block128_f block) {
    return decrypt_block(in, out, len, key, ivec, block, Flavour::Swap);
}
extern "C" size_t CRYPTO_nistcts128_decrypt_block(const unsigned char *in, unsigned char *out, size_t len,
                                                  const void *key, unsigned char *ivec, block128_f block) {
    return decrypt_block(in, out, len, key, ivec, block, Flavour::Nist);
}
extern "C" size_t CRYPTO_cts128_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                        unsigned char *ivec, cbc128_f cbc) {
    return decrypt_cbc(in, out, len, key, ivec, cbc, Flavour::Swap);
}
extern "C" size_t CRYPTO_nistcts128_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                            unsigned char *ivec, cbc128_f cbc) {
    return decrypt_cbc(in, out, len, key, ivec, cbc, Flavour::Nist);
}
