// RSAES-OAEP encoding and its constant-time decoding (RFC 8017 section
// 7.1), and the mask generation function MGF1 (appendix B.2.1).
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using M = kvrl::ct::Mask<unsigned>;
using Block = kvrl::bn::ClearedBlock<unsigned char>;

}  // namespace

extern "C" {

// Each round hashes the seed followed by a four-byte big-endian counter, and the digests are laid
// end to end until len bytes are filled. Both OAEP and PSS take their masks from here. It returns
// 0 on success and -1 on failure, so callers test for a negative result, unlike the padding
// functions, where 0 means failure.
int kvrl_rsa_mgf1_expand(unsigned char *mask, long len, const unsigned char *seed, long seedlen, const EVP_MD *dgst) {
    const int mdlen = EVP_MD_get_size(dgst);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    if (mdlen <= 0 || c == nullptr) {
        return -1;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> md;
    long outlen = 0;
    for (uint32_t i = 0; outlen < len; ++i) {
        unsigned char cnt[4];
        kvrl::store_be32(cnt, i);
        if (!EVP_DigestInit_ex(c.get(), dgst, nullptr) ||
            !EVP_DigestUpdate(c.get(), seed, static_cast<size_t>(seedlen)) || !EVP_DigestUpdate(c.get(), cnt, 4)) {
            return -1;
        }
        // Whole digests go straight into the mask. The last partial one passes through md, because
        // finalising writes mdlen bytes and would run past the end. With len 223 and a 32-byte
        // digest, six rounds fill 192 bytes and the seventh copies 31.
        if (outlen + mdlen <= len) {
            if (!EVP_DigestFinal_ex(c.get(), mask + outlen, nullptr)) {
                return -1;
            }
            outlen += mdlen;
        } else {
            if (!EVP_DigestFinal_ex(c.get(), md.v, nullptr)) {
                return -1;
            }
            std::memcpy(mask + outlen, md.v, static_cast<size_t>(len - outlen));
            outlen = len;
        }
    }
    return 0;
}

// Builds the block in place in to, as 0x00, the masked seed and the masked DB, filling exactly
// tlen bytes. md hashes the label and fixes the layout, while mgf1md only drives the masks. After
// a return of 0, to may hold an unfinished block.
int kvrl_rsa_padding_add_PKCS1_OAEP_mgf1_ex(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen,
                                            const unsigned char *from, int flen, const unsigned char *param, int plen,
                                            const EVP_MD *md, const EVP_MD *mgf1md) {
    if (md == nullptr) {
        md = EVP_sha1();
    }
    // Has to follow the SHA-1 default above, so that two null digests mean SHA-1 for both.
    if (mgf1md == nullptr) {
        mgf1md = md;
    }
    const int mdlen = EVP_MD_get_size(md);
    if (mdlen <= 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_LENGTH);
        return 0;
    }
    // RFC 8017 7.1.1 step 1.b, then the room for the two hashes and bytes.
    if (flen > tlen - 2 * mdlen - 2) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    if (tlen - 1 < 2 * mdlen + 1) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL);
        return 0;
    }
    const int dblen = tlen - mdlen - 1;
    unsigned char *seed = to + 1;
    unsigned char *db = to + 1 + mdlen;
    to[0] = 0x00;
    if (!EVP_Digest(param, static_cast<size_t>(plen), db, nullptr, md, nullptr)) {
        return 0;
    }
    // With tlen 256, a 32-byte digest and flen 100, dblen is 223: the label hash takes db[0..31],
    // 90 zeros follow, 0x01 stands at db[122] and the message fills db[123..222]. For the longest
    // message, 190 bytes, the run of zeros is empty.
    std::memset(db + mdlen, 0, static_cast<size_t>(dblen - flen - 1 - mdlen));
    db[dblen - flen - 1] = 0x01;
    if (flen > 0) {  // an empty message may come without a buffer
        std::memcpy(db + dblen - flen, from, static_cast<size_t>(flen));
    }
    if (RAND_bytes_ex(libctx, seed, static_cast<size_t>(mdlen), 0) <= 0) {
        return 0;
    }
    Block dbmask(static_cast<size_t>(dblen));
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> seedmask;
    if (dbmask.get() == nullptr || kvrl_rsa_mgf1_expand(dbmask.get(), dblen, seed, mdlen, mgf1md) < 0) {
        return 0;
    }
    for (int i = 0; i < dblen; ++i) {
        db[i] ^= dbmask.get()[i];
    }
    // The order is fixed: the DB mask comes from the clear seed, the seed mask from the DB that is
    // already masked. Decoding undoes the two steps in reverse.
    if (kvrl_rsa_mgf1_expand(seedmask.v, mdlen, db, dblen, mgf1md) < 0) {
        return 0;
    }
    for (int i = 0; i < mdlen; ++i) {
        seed[i] ^= seedmask.v[i];
    }
    return 1;
}

int RSA_padding_add_PKCS1_OAEP_mgf1_noctx(unsigned char *to, int tlen, const unsigned char *from, int flen,
                                          const unsigned char *param, int plen, const EVP_MD *md,
                                          const EVP_MD *mgf1md) {
    return kvrl_rsa_padding_add_PKCS1_OAEP_mgf1_ex(nullptr, to, tlen, from, flen, param, plen, md, mgf1md);
}

int RSA_padding_add_PKCS1_OAEP_sha1(unsigned char *to, int tlen, const unsigned char *from, int flen,
                                    const unsigned char *param, int plen) {
    return kvrl_rsa_padding_add_PKCS1_OAEP_mgf1_ex(nullptr, to, tlen, from, flen, param, plen, nullptr, nullptr);
}

// num is the modulus length; flen may be smaller when leading zeros were dropped. The result is
// the message length, which may be 0, or -1. Checks on sizes return at once, but what the
// decrypted block holds only feeds the mask good, so that neither an early return nor a separate
// error tells which check failed.
int RSA_padding_check_PKCS1_OAEP_mgf1(unsigned char *to, int tlen, const unsigned char *from, int flen, int num,
                                      const unsigned char *param, int plen, const EVP_MD *md, const EVP_MD *mgf1md) {
    if (md == nullptr) {
        md = EVP_sha1();
    }
    if (mgf1md == nullptr) {
        mgf1md = md;
    }
    const int mdlen = EVP_MD_get_size(md);
    if (tlen <= 0 || flen <= 0 || mdlen <= 0) {
        return -1;
    }
    // RFC 8017 7.1.2 step 1.b; the block also holds the two hashes.
    if (num < flen || num < 2 * mdlen + 2) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_OAEP_DECODING_ERROR);
        return -1;
    }
    const auto n = static_cast<unsigned>(num);
    const auto hlen = static_cast<unsigned>(mdlen);
    const unsigned dblen = n - hlen - 1;
    Block db(dblen);
    Block em(n);
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> seed;
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> phash;
    if (db.get() == nullptr || em.get() == nullptr) {
        return -1;
    }
    unsigned char *e = em.get();
    unsigned char *d = db.get();
    // Brings the block to exactly n bytes, since the fixed offsets of seed and DB below count from
    // its leading zero.
    kvrl::ct::left_pad(e, n, from, static_cast<size_t>(flen));
    M good = M::is_zero(e[0]);
    const unsigned char *masked_seed = e + 1;
    const unsigned char *masked_db = e + 1 + hlen;
    if (kvrl_rsa_mgf1_expand(seed.v, mdlen, masked_db, dblen, mgf1md) < 0) {
        return -1;
    }
    for (unsigned i = 0; i < hlen; ++i) {
        seed.v[i] ^= masked_seed[i];
    }
    if (kvrl_rsa_mgf1_expand(d, dblen, seed.v, mdlen, mgf1md) < 0) {
        return -1;
    }
    for (unsigned i = 0; i < dblen; ++i) {
        d[i] ^= masked_db[i];
    }
    if (!EVP_Digest(param, static_cast<size_t>(plen), phash.v, nullptr, md, nullptr)) {
        return -1;
    }
    good = good & M::from_bit(kvrl::ct::equal(d, phash.v, hlen).if_set(1));

    // DB = lHash || PS (zeros) || 0x01 || M.
    M found_one = M::from_bool(false);
    unsigned one_index = 0;
    for (unsigned i = hlen; i < dblen; ++i) {
        const M is_one = M::equal(d[i], 1);
        // Only the first 0x01 sets the index, because found_one is still false there; later ones
        // belong to the message. Up to that point a byte other than zero clears good. The loop
        // runs to the end of DB wherever the separator stands.
        one_index = (~found_one & is_one).select(i, one_index);
        found_one = found_one | is_one;
        good = good & (found_one | M::is_zero(d[i]));
    }
    good = good & found_one;
    const unsigned mlen = dblen - one_index - 1;
    good = good & ~M::less(static_cast<unsigned>(tlen), mlen);

    // The message to position hlen + 1, then out where it fits.
    const unsigned room = dblen - hlen - 1;
    const unsigned limit = static_cast<unsigned>(tlen) < room ? static_cast<unsigned>(tlen) : room;
    // With n 256 and hlen 32, room is 190. A separator at d[122] gives mlen 100, so the shift is
    // 90 and d[123] moves to d[33]. The copy below can then start at a fixed place, whatever the
    // message length.
    kvrl::ct::shift_down(d + hlen + 1, room, room - mlen);
    for (unsigned i = 0; i < limit; ++i) {
        const M out = good & M::less(i, mlen);
        // Past the end of the message, or for a bad block, the old byte is written back. A
        // rejected block therefore leaves to unchanged.
        to[i] = static_cast<unsigned char>(out.select(d[hlen + 1 + i], to[i]));
    }
    // One error for every kind of bad block, withdrawn for a good one.
    KVRL_RAISE(ERR_LIB_RSA, RSA_R_OAEP_DECODING_ERROR);
    ERR_flag_newest_cleared(static_cast<int>(good.if_set(1)));
    return static_cast<int>(good.select(mlen, static_cast<unsigned>(-1)));
}

int RSA_padding_check_PKCS1_OAEP_sha1(unsigned char *to, int tlen, const unsigned char *from, int flen, int num,
                                      const unsigned char *param, int plen) {
    return RSA_padding_check_PKCS1_OAEP_mgf1(to, tlen, from, flen, num, param, plen, nullptr, nullptr);
}

}  // extern "C"
