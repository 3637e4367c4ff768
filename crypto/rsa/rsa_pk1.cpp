// PKCS #1 v1.5 blocks (RFC 8017 sections 7.2 and 9.2): type 1 for
// signatures, type 2 for encryption with its constant-time check, implicit
// rejection (draft-irtf-cfrg-rsa-guidance section 7), and the check of a
// decrypted TLS premaster secret (RFC 5246 section 7.4.7.1).
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/hmac.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using M = kvrl::ct::Mask<unsigned>;
using Block = kvrl::bn::ClearedBlock<unsigned char>;

// With two header bytes in front, eight bytes of padding put the earliest separator at index 10
// and the earliest message byte at 11.
constexpr int kMinPadding = 8;
constexpr size_t kPremasterLen = 48;

}  // namespace

extern "C" {

// The size check leaves room for at least eight bytes of 0xFF. With tlen 256 and flen 51, pad is
// 202, the closing zero stands at index 204 and the data starts at 205.
int RSA_padding_add_PKCS1_type_1(unsigned char *to, int tlen, const unsigned char *from, int flen) {
    if (flen > tlen - KVRL_RSA_PKCS1_PADDING_SIZE) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    const int pad = tlen - 3 - flen;
    to[0] = 0x00;
    to[1] = 0x01;
    std::memset(to + 2, 0xFF, static_cast<size_t>(pad));
    to[2 + pad] = 0x00;
    if (flen > 0) {  // an empty message may come without a buffer
        std::memcpy(to + 3 + pad, from, static_cast<size_t>(flen));
    }
    return 1;
}

// Walks the block and stops at the first wrong byte with an error of its own, so its running time
// depends on the contents, unlike the type 2 checks. It returns the data length, 0 for empty data,
// or -1.
int RSA_padding_check_PKCS1_type_1(unsigned char *to, int tlen, const unsigned char *from, int flen, int num) {
    if (num < KVRL_RSA_PKCS1_PADDING_SIZE) {
        return -1;
    }
    const unsigned char *p = from;
    // The block may come with or without its leading zero.
    if (flen == num) {
        if (*p++ != 0x00) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_PADDING);
            return -1;
        }
        --flen;
    }
    // Both accepted forms arrive here with flen equal to num - 1 and p at the type byte. For any
    // other length the test stops before that byte is read.
    if (num != flen + 1 || *p++ != 0x01) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_BLOCK_TYPE_IS_NOT_01);
        return -1;
    }
    const int rest = flen - 1;
    int i = 0;
    for (; i < rest; ++i, ++p) {
        if (*p == 0xFF) {
            continue;
        }
        if (*p == 0x00) {
            ++p;
            break;
        }
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_FIXED_HEADER_DECRYPT);
        return -1;
    }
    // i counts the 0xFF bytes and reaches rest only when no zero was met. A zero in the very last
    // place breaks out at rest - 1 and gives empty data.
    if (i == rest) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_NULL_BEFORE_BLOCK_MISSING);
        return -1;
    }
    if (i < kMinPadding) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_PAD_BYTE_COUNT);
        return -1;
    }
    // With num 256, rest is 254; after 202 padding bytes and the zero, 51 bytes of data are left.
    const int j = rest - i - 1;  // the data after the zero
    if (j > tlen) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
        return -1;
    }
    if (j > 0) {
        std::memcpy(to, p, static_cast<size_t>(j));
    }
    return j;
}

// Lays the block out as type 1 does, but with type byte 2 and random nonzero padding. If the
// generator fails, it returns 0 with to partly written.
int kvrl_rsa_padding_add_PKCS1_type_2_ex(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen, const unsigned char *from,
                                         int flen) {
    if (flen > tlen - KVRL_RSA_PKCS1_PADDING_SIZE) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    // A negative length passes the check above and would make the padding longer than the block:
    // tlen 256 with flen -5 would give a pad of 258.
    if (flen < 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_LENGTH);
        return 0;
    }
    const int pad = tlen - 3 - flen;
    unsigned char *p = to + 2;
    to[0] = 0x00;
    to[1] = 0x02;
    if (RAND_bytes_ex(libctx, p, static_cast<size_t>(pad), 0) <= 0) {
        return 0;
    }
    // Decoding takes the first zero after the header as the end of the padding, so a zero drawn
    // here would cut the padding short and add the rest to the message. Each such byte is drawn
    // again alone until it is nonzero.
    for (int i = 0; i < pad; ++i) {
        while (p[i] == 0x00) {
            if (RAND_bytes_ex(libctx, p + i, 1, 0) <= 0) {
                return 0;
            }
        }
    }
    to[2 + pad] = 0x00;
    if (flen > 0) {  // an empty message may come without a buffer
        std::memcpy(to + 3 + pad, from, static_cast<size_t>(flen));
    }
    return 1;
}

int RSA_padding_add_PKCS1_type_2_noctx(unsigned char *to, int tlen, const unsigned char *from, int flen) {
    return kvrl_rsa_padding_add_PKCS1_type_2_ex(nullptr, to, tlen, from, flen);
}

// Sizes are checked with plain branches. After that, the header, the padding length and the room
// in to are folded into good, and the outcome is selected by mask: the message length, or -1 with
// to unchanged.
int RSA_padding_check_PKCS1_type_2(unsigned char *to, int tlen, const unsigned char *from, int flen, int num) {
    if (tlen <= 0 || flen <= 0) {
        return -1;
    }
    if (flen > num || num < KVRL_RSA_PKCS1_PADDING_SIZE) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR);
        return -1;
    }
    const auto n = static_cast<unsigned>(num);
    Block em(n);
    if (em.get() == nullptr) {
        return -1;
    }
    unsigned char *e = em.get();
    kvrl::ct::left_pad(e, n, from, static_cast<size_t>(flen));

    M good = M::is_zero(e[0]) & M::equal(e[1], 2);
    // The index counts from the start of e, header included, which is why the minimum below is 2 +
    // kMinPadding.
    const auto zero_index = static_cast<unsigned>(kvrl::ct::first_index_of(e, 2, n, 0));
    // At least eight padding bytes (RFC 8017 7.2.2 step 3).
    good = good & ~M::less(zero_index, 2 + kMinPadding);
    const unsigned mlen = n - zero_index - 1;
    good = good & ~M::less(static_cast<unsigned>(tlen), mlen);

    // The message to position 11, then out where it fits.
    const unsigned room = n - KVRL_RSA_PKCS1_PADDING_SIZE;
    const unsigned limit = static_cast<unsigned>(tlen) < room ? static_cast<unsigned>(tlen) : room;
    // With n 256 and the zero at index 204, mlen is 51 and room is 245, so the shift of 194 brings
    // e[205] to e[11]. The real offset would reveal the message length, so the copy loop reads
    // from a fixed one.
    kvrl::ct::shift_down(e + KVRL_RSA_PKCS1_PADDING_SIZE, room, room - mlen);
    for (unsigned i = 0; i < limit; ++i) {
        const M out = good & M::less(i, mlen);
        to[i] = static_cast<unsigned char>(out.select(e[KVRL_RSA_PKCS1_PADDING_SIZE + i], to[i]));
    }
    // The error is raised for good and bad blocks alike and then flagged through the mask, so that
    // the work on the error queue does not branch on the outcome.
    KVRL_RAISE(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR);
    ERR_flag_newest_cleared(static_cast<int>(good.if_set(1)));
    return static_cast<int>(good.select(mlen, static_cast<unsigned>(-1)));
}

// Stretches the 32 bytes at kdk to tlen bytes. Each 32-byte piece is the HMAC-SHA-256 of a
// two-byte counter, the label and the output length in bits. Equal inputs give equal output, and
// the label keeps the uses of one key apart. Returns 0, or -1 on failure.
int kvrl_rsa_prf(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen, const char *label, int llen,
                 const unsigned char *kdk, uint16_t bitlen) {
    // This also stops lengths whose bit count does not fit 16 bits: for 8192 bytes the caller's
    // cast turns 65536 into 0, which does not match.
    if (tlen < 0 || static_cast<long>(tlen) * 8 != bitlen) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> sha256(EVP_MD_fetch(libctx, "sha256", nullptr));
    kvrl::Owned<HMAC_CTX, kvrl_hmac_ctx_free> hmac(kvrl_hmac_ctx_new());
    if (sha256 == nullptr || hmac == nullptr || !kvrl_hmac_init(hmac.get(), kdk, 32, sha256.get(), nullptr)) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    kvrl::Wiped<unsigned char[32]> block;
    unsigned char be_bits[2];
    kvrl::store_be16(be_bits, bitlen);
    uint16_t counter = 0;
    for (int pos = 0; pos < tlen; pos += 32, ++counter) {
        unsigned char be_counter[2];
        kvrl::store_be16(be_counter, counter);
        unsigned int len = 0;
        // The null key and digest start a new HMAC under the key set before the loop.
        if (!kvrl_hmac_init(hmac.get(), nullptr, 0, nullptr, nullptr) || !kvrl_hmac_update(hmac.get(), be_counter, 2) ||
            !kvrl_hmac_update(hmac.get(), reinterpret_cast<const unsigned char *>(label), static_cast<size_t>(llen)) ||
            !kvrl_hmac_update(hmac.get(), be_bits, 2) || !kvrl_hmac_final(hmac.get(), block.v, &len) || len != 32) {
            KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
            return -1;
        }
        // The last piece is cut to what is left: a tlen of 100 takes 32 bytes three times and then
        // 4.
        std::memcpy(to + pos, block.v, static_cast<size_t>(tlen - pos < 32 ? tlen - pos : 32));
    }
    return 0;
}

// A block with bad padding is not reported. The caller gets a synthetic message derived from kdk
// instead, the same one whenever the inputs repeat. -1 therefore stands only for unusable sizes,
// failed allocation or failed derivation, and a length returned does not prove that the padding
// was right. Real and synthetic data are both prepared before a mask picks one.
int kvrl_rsa_padding_check_PKCS1_type_2(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen, const unsigned char *from,
                                        int flen, int num, const unsigned char *kdk) {
    // The synthetic length rule needs flen - 10 > 0; shorter blocks cannot
    // hold a PKCS #1 message at all.
    if (flen != num || tlen <= 0 || num < KVRL_RSA_PKCS1_PADDING_SIZE) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    const auto n = static_cast<unsigned>(flen);
    Block synthetic(n);
    Block out(n);
    kvrl::Wiped<unsigned char[256]> candidates;
    if (synthetic.get() == nullptr || out.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    if (kvrl_rsa_prf(libctx, synthetic.get(), flen, "message", 7, kdk, static_cast<uint16_t>(flen * 8)) < 0 ||
        kvrl_rsa_prf(libctx, candidates.v, 256, "length", 6, kdk, 2048) < 0) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    // The synthetic length: the last of 128 candidates, masked to the bit
    // length of the largest message, that is below it.
    const unsigned max = static_cast<uint16_t>(flen - 10);
    // Copies the top bit of max into all lower places; shifts of 1, 2, 4 and 8 cover its 16 bits.
    // For a block of 256 bytes, max is 246 and the mask becomes 255.
    unsigned mask = max;
    for (unsigned s = 1; s < 16; s <<= 1) {
        mask |= mask >> s;
    }
    unsigned synthetic_length = 0;
    for (int i = 0; i < 128; ++i) {
        const unsigned c = kvrl::load_be16(candidates.v + 2 * i) & mask;
        // All candidates are read, and each one below max replaces the one before. With max 246, a
        // masked value of 250 is passed over, while 245, the longest message a 256-byte block can
        // carry, is taken. If none fits, the length stays 0.
        synthetic_length = M::less(c, max).select(c, synthetic_length);
    }
    const unsigned synth_index = n - synthetic_length;

    M good = M::is_zero(from[0]) & M::equal(from[1], 2);
    const auto zero_index = static_cast<unsigned>(kvrl::ct::first_index_of(from, 2, n, 0));
    good = good & ~M::less(zero_index, 2 + kMinPadding);
    const unsigned msg_index_real = zero_index + 1;
    good = good & ~M::less(static_cast<unsigned>(tlen), n - msg_index_real);
    // synthetic_length is at most n - 11, so the synthetic message starts at index 11 or later,
    // just as a real one does.
    const unsigned msg_index = good.select(msg_index_real, synth_index);

    // Either block, shifted so that the message starts at 0, then out as
    // far as it and the output reach.
    unsigned char *o = out.get();
    for (unsigned i = 0; i < n; ++i) {
        o[i] = static_cast<unsigned char>(good.select(from[i], synthetic.get()[i]));
    }
    kvrl::ct::shift_down(o, n, msg_index);
    const unsigned len = n - msg_index;
    const unsigned limit = static_cast<unsigned>(tlen) < n ? static_cast<unsigned>(tlen) : n;
    for (unsigned j = 0; j < limit; ++j) {
        to[j] = static_cast<unsigned char>(M::less(j, len).select(o[j], to[j]));
    }
    // A synthetic message longer than the output is cut to it.
    return static_cast<int>(M::less(limit, len).select(limit, len));
}

// to receives 48 bytes and the result is 48 whether the block was good or not; a bad one yields
// random bytes and raises no error. -1 is kept for unusable sizes and a failed generator. from
// must include the leading zero of the block, as its first two bytes are tested as the header.
int kvrl_rsa_padding_check_PKCS1_type_2_TLS(KVRL_LIB_CTX *libctx, unsigned char *to, size_t tlen,
                                            const unsigned char *from, size_t flen, int client_version,
                                            int alt_version) {
    if (flen < KVRL_RSA_PKCS1_PADDING_SIZE + kPremasterLen || tlen < kPremasterLen) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR);
        return -1;
    }
    // Drawn before the block is looked at, so that the cost of the random bytes does not depend on
    // the padding.
    kvrl::Wiped<unsigned char[kPremasterLen]> rnd;
    if (RAND_priv_bytes_ex(libctx, rnd.v, kPremasterLen, 0) <= 0) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    M good = M::is_zero(from[0]) & M::equal(from[1], 2);
    // The secret has a fixed length, so the separator has just one allowed place. With flen 256,
    // bytes 2 to 206 must be nonzero, byte 207 must be zero, and the secret fills 208 to 255. The
    // smallest flen, 59, still leaves eight padding bytes.
    for (size_t i = 2; i < flen - kPremasterLen - 1; ++i) {
        good = good & M::is_nonzero(from[i]);
    }
    good = good & M::is_zero(from[flen - kPremasterLen - 1]);
    const unsigned char *secret = from + flen - kPremasterLen;
    const auto cv = static_cast<unsigned>(client_version);
    // The secret begins with the protocol version, high byte first: 0x0303 needs 3 in both places.
    M version_good = M::equal(secret[0], (cv >> 8) & 0xFF) & M::equal(secret[1], cv & 0xFF);
    // A zero or negative alt_version turns the second choice off. This branch depends on the
    // argument alone, not on the secret.
    if (alt_version > 0) {
        const auto av = static_cast<unsigned>(alt_version);
        version_good = version_good | (M::equal(secret[0], (av >> 8) & 0xFF) & M::equal(secret[1], av & 0xFF));
    }
    good = good & version_good;
    for (size_t i = 0; i < kPremasterLen; ++i) {
        to[i] = static_cast<unsigned char>(good.select(secret[i], rnd.v[i]));
    }
    return static_cast<int>(kPremasterLen);
}

}  // extern "C"
