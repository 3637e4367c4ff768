// EMSA-PSS encoding and verification (RFC 8017 section 9.1), the
// restrictions an RSA-PSS key carries, and the digests RSA-PSS and RSA-OAEP
// parameters may name.
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using Block = kvrl::bn::ClearedBlock<unsigned char>;

constexpr unsigned char kZeroes[8] = {};
// Last byte of the encoded message: the encoder writes it, and verification checks it before
// unmasking anything.
constexpr unsigned char kTrailer = 0xBC;

// The salt-length rule stands for the maximum the block allows.
constexpr bool is_max_rule(int sLen) {
    // The digest-length rule is not listed, because the encoder has already replaced it with hLen
    // when it asks.
    return sLen == KVRL_RSA_PSS_SALTLEN_AUTO || sLen == KVRL_RSA_PSS_SALTLEN_MAX ||
           sLen == KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX;
}

// H = Hash(eight zero bytes || mHash || salt).
[[nodiscard]] bool pss_hash(unsigned char *H, const EVP_MD *Hash, const unsigned char *mHash, int hLen,
                            const unsigned char *salt, int sLen) noexcept {
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    // The chain stops at the first failure, a failed allocation included. With sLen 0 the salt
    // pointer is not used.
    return c != nullptr && EVP_DigestInit_ex(c.get(), Hash, nullptr) &&
           EVP_DigestUpdate(c.get(), kZeroes, sizeof kZeroes) &&
           EVP_DigestUpdate(c.get(), mHash, static_cast<size_t>(hLen)) &&
           (sLen == 0 || EVP_DigestUpdate(c.get(), salt, static_cast<size_t>(sLen))) &&
           EVP_DigestFinal_ex(c.get(), H, nullptr);
}

struct DigestName {
    int nid;
    const char *name;
};
// Serves both directions, NID to name and digest to NID, so a digest missing here gets a null name
// and NID 0.
constexpr DigestName kPssDigests[] = {
    {NID_SHA1, "SHA1"},
    {NID_SHA224, "SHA2-224"},
    {NID_SHA256, "SHA2-256"},
    {NID_SHA384, "SHA2-384"},
    {NID_SHA512, "SHA2-512"},
    {NID_SHA512_224, "SHA2-512/224"},
    {NID_SHA512_256, "SHA2-512/256"},
};

// The default parameters of RFC 8017: SHA-1, MGF1 with SHA-1, a 20-byte salt and trailer field 1.
// The getters fall back on them for a null pointer.
constexpr RSA_PSS_RESTRICTIONS kDefaults = {NID_SHA1, NID_MGF1, NID_SHA1, 20, 1};

}  // namespace

extern "C" {

// EM takes a whole block of modulus length, and mHash must hold hLen bytes. *sLenOut carries the
// wanted salt length or rule in and, on success only, the length used out.
int kvrl_rsa_padding_add_PKCS1_PSS_mgf1(RSA *rsa, unsigned char *EM, const unsigned char *mHash, const EVP_MD *Hash,
                                        const EVP_MD *mgf1Hash, int *sLenOut) {
    if (mgf1Hash == nullptr) {
        mgf1Hash = Hash;
    }
    const int hLen = EVP_MD_get_size(Hash);
    if (hLen <= 0) {
        return 0;
    }
    int sLen = *sLenOut;
    if (sLen == KVRL_RSA_PSS_SALTLEN_DIGEST) {
        sLen = hLen;
    } else if (sLen < KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX) {
        // The digest-max rule is the lowest value accepted; anything below it is neither a rule
        // nor a length.
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_SALT_LENGTH_CHECK_FAILED);
        return 0;
    }
    // emBits = modBits - 1 (RFC 8017 8.1.1 step 1): a top byte of the
    // modulus with one bit gives an encoded message one byte shorter.
    const int MSBits = (BN_num_bits(rsa->n) - 1) & 0x7;
    int emLen = RSA_get_modulus_bytes(rsa);
    // A 2048-bit modulus gives MSBits 7, and all 256 bytes carry the encoding. With 2049 bits
    // MSBits is 0: the block has 257 bytes, the first is set to zero and the other 256 carry the
    // encoding.
    if (MSBits == 0) {
        *EM++ = 0;
        --emLen;
    }
    if (emLen < hLen + 2) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    if (is_max_rule(sLen)) {
        // Has to be read before sLen is overwritten. With emLen 256 and a 32-byte hash the maximum
        // is 222, which the digest-max rule lowers to 32.
        const bool digest_max = sLen == KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX;
        sLen = emLen - hLen - 2;
        if (digest_max && sLen > hLen) {
            sLen = hLen;
        }
    } else if (sLen > emLen - hLen - 2) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    // Asks for at least one byte, so that an empty salt does not depend on what a zero-size
    // allocation returns.
    Block salt(sLen > 0 ? static_cast<size_t>(sLen) : 1);
    if (salt.get() == nullptr ||
        (sLen > 0 && RAND_bytes_ex(rsa->libctx, salt.get(), static_cast<size_t>(sLen), 0) <= 0)) {
        return 0;
    }
    const int maskedDBLen = emLen - hLen - 1;
    unsigned char *H = EM + maskedDBLen;
    // H goes directly behind the DB and is the seed of its mask, so it must be written first. The
    // mask is generated straight into EM, where XORing in the separator and the salt turns it into
    // the masked DB.
    if (!pss_hash(H, Hash, mHash, hLen, salt.get(), sLen) ||
        kvrl_rsa_mgf1_expand(EM, maskedDBLen, H, hLen, mgf1Hash) < 0) {
        return 0;
    }
    // DB = PS || 0x01 || salt: PS is zero, so its mask stays as it is.
    unsigned char *p = EM + emLen - sLen - hLen - 2;
    *p++ ^= 0x1;
    // With emLen 256 and hash and salt of 32 bytes each, the 0x01 went to index 190; the salt
    // covers 191 to 222 and H starts at 223.
    for (int i = 0; i < sLen; ++i) {
        *p++ ^= salt.get()[i];
    }
    // Clears the bits above emBits, so that the block as a number stays below the modulus. For
    // MSBits 7 the mask is 0x7F; for 0 the first byte of the encoding is used in full.
    if (MSBits != 0) {
        EM[0] &= static_cast<unsigned char>(0xFF >> (8 - MSBits));
    }
    EM[emLen - 1] = kTrailer;
    *sLenOut = sLen;
    return 1;
}

// EM is the block recovered from the signature, in full modulus length. The salt is read back out
// of it, and the hash made with that salt must equal the stored H. *sLenOut receives the salt
// length found before that last comparison, so it can change even when the result is 0.
int kvrl_rsa_verify_PKCS1_PSS_mgf1(RSA *rsa, const unsigned char *mHash, const EVP_MD *Hash, const EVP_MD *mgf1Hash,
                                   const unsigned char *EM, int *sLenOut) {
    if (mgf1Hash == nullptr) {
        mgf1Hash = Hash;
    }
    const int hLen = EVP_MD_get_size(Hash);
    if (hLen <= 0) {
        return 0;
    }
    int sLen = *sLenOut;
    if (sLen == KVRL_RSA_PSS_SALTLEN_DIGEST) {
        sLen = hLen;
    } else if (sLen < KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_SALT_LENGTH_CHECK_FAILED);
        return 0;
    }
    const int MSBits = (BN_num_bits(rsa->n) - 1) & 0x7;
    int emLen = RSA_get_modulus_bytes(rsa);
    // With MSBits 7 this tests the bit 0x80. With MSBits 0 it tests the whole first byte, so it
    // has to run before EM is moved past that byte.
    if ((EM[0] & (0xFF << MSBits)) != 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_FIRST_OCTET_INVALID);
        return 0;
    }
    if (MSBits == 0) {
        ++EM;
        --emLen;
    }
    if (emLen < hLen + 2) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
        return 0;
    }
    // The MAX rule demands exactly the longest salt. The two AUTO rules keep their values, and the
    // comparison further down lets them accept whatever length is found.
    if (sLen == KVRL_RSA_PSS_SALTLEN_MAX) {
        sLen = emLen - hLen - 2;
    } else if (sLen > emLen - hLen - 2) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
        return 0;
    }
    if (EM[emLen - 1] != kTrailer) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_LAST_OCTET_INVALID);
        return 0;
    }
    const int maskedDBLen = emLen - hLen - 1;
    const unsigned char *H = EM + maskedDBLen;
    Block db(static_cast<size_t>(maskedDBLen));
    if (db.get() == nullptr || kvrl_rsa_mgf1_expand(db.get(), maskedDBLen, H, hLen, mgf1Hash) < 0) {
        return 0;
    }
    unsigned char *DB = db.get();
    for (int i = 0; i < maskedDBLen; ++i) {
        DB[i] ^= EM[i];
    }
    // The encoder cleared these bits after masking, so the XOR leaves bits of the mask in them.
    // Without this step the search for the separator could stop at the first byte.
    if (MSBits != 0) {
        DB[0] &= static_cast<unsigned char>(0xFF >> (8 - MSBits));
    }
    int i = 0;
    // Stops at the last byte at the latest, so the read below stays inside the buffer; a DB of
    // zeros alone then fails the test for 0x01.
    while (DB[i] == 0 && i < maskedDBLen - 1) {
        ++i;
    }
    if (DB[i++] != 0x1) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_SALT_LENGTH_RECOVERY_FAILED);
        return 0;
    }
    // i is now just past the separator. With maskedDBLen 223 and the separator at 190, i is 191
    // and found is 32; a separator in the last byte means an empty salt.
    const int found = maskedDBLen - i;
    if (sLen != KVRL_RSA_PSS_SALTLEN_AUTO && sLen != KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX && found != sLen) {
        KVRL_RAISE_DATA(ERR_LIB_RSA, RSA_R_SALT_LENGTH_CHECK_FAILED, "expected: %d retrieved: %d", sLen, found);
        return 0;
    }
    unsigned char Hp[EVP_MAX_MD_SIZE];
    if (!pss_hash(Hp, Hash, mHash, hLen, DB + i, found)) {
        return 0;
    }
    *sLenOut = found;
    if (std::memcmp(Hp, H, static_cast<size_t>(hLen)) != 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
        return 0;
    }
    return 1;
}

// sLen is a local copy here, so the length a rule resolves to is not passed back to the caller.
int RSA_pss_encode_with_mgf1(RSA *rsa, unsigned char *EM, const unsigned char *mHash, const EVP_MD *Hash,
                             const EVP_MD *mgf1Hash, int sLen) {
    return kvrl_rsa_padding_add_PKCS1_PSS_mgf1(rsa, EM, mHash, Hash, mgf1Hash, &sLen);
}

int RSA_pss_encode(RSA *rsa, unsigned char *EM, const unsigned char *mHash, const EVP_MD *Hash, int sLen) {
    return kvrl_rsa_padding_add_PKCS1_PSS_mgf1(rsa, EM, mHash, Hash, nullptr, &sLen);
}

int RSA_pss_verify_with_mgf1(RSA *rsa, const unsigned char *mHash, const EVP_MD *Hash, const EVP_MD *mgf1Hash,
                             const unsigned char *EM, int sLen) {
    return kvrl_rsa_verify_PKCS1_PSS_mgf1(rsa, mHash, Hash, mgf1Hash, EM, &sLen);
}

int RSA_pss_verify(RSA *rsa, const unsigned char *mHash, const EVP_MD *Hash, const unsigned char *EM, int sLen) {
    return kvrl_rsa_verify_PKCS1_PSS_mgf1(rsa, mHash, Hash, nullptr, EM, &sLen);
}

// ---------------------------------------------------------------------------
// The restrictions of an RSA-PSS key

int kvrl_rsa_pss_restrictions_set_defaults(RSA_PSS_RESTRICTIONS *rsp) {
    if (rsp == nullptr) {
        return 0;
    }
    *rsp = kDefaults;
    return 1;
}

// True for a null pointer or a struct of zeros. A struct filled by
// kvrl_rsa_pss_restrictions_set_defaults holds nonzero values and gives 0.
int kvrl_rsa_pss_restrictions_is_default(const RSA_PSS_RESTRICTIONS *rsp) {
    return rsp == nullptr || (rsp->hash_nid == 0 && rsp->mask_gen_nid == 0 && rsp->mgf1_hash_nid == 0 &&
                              rsp->salt_length == 0 && rsp->trailer_field == 0)
               ? 1
               : 0;
}

int kvrl_rsa_pss_restrictions_copy(RSA_PSS_RESTRICTIONS *to, const RSA_PSS_RESTRICTIONS *from) {
    *to = *from;
    return 1;
}

// The comma expression stores the value and yields 1; a null struct yields 0. Like the setters
// below, it stores the value without checking it.
int kvrl_rsa_pss_restrictions_set_digest_nid(RSA_PSS_RESTRICTIONS *rsp, int nid) {
    return rsp == nullptr ? 0 : (rsp->hash_nid = nid, 1);
}

int kvrl_rsa_pss_restrictions_set_mgf1_digest_nid(RSA_PSS_RESTRICTIONS *rsp, int nid) {
    return rsp == nullptr ? 0 : (rsp->mgf1_hash_nid = nid, 1);
}

int kvrl_rsa_pss_restrictions_set_salt_length(RSA_PSS_RESTRICTIONS *rsp, int len) {
    return rsp == nullptr ? 0 : (rsp->salt_length = len, 1);
}

int kvrl_rsa_pss_restrictions_set_trailer(RSA_PSS_RESTRICTIONS *rsp, int trailer) {
    return rsp == nullptr ? 0 : (rsp->trailer_field = trailer, 1);
}

// Only a null struct reads as the defaults; a zeroed one returns its zeros. The other getters do
// the same.
int kvrl_rsa_pss_restrictions_digest_nid(const RSA_PSS_RESTRICTIONS *rsp) {
    return rsp == nullptr ? kDefaults.hash_nid : rsp->hash_nid;
}

int kvrl_rsa_pss_restrictions_mgf_nid(const RSA_PSS_RESTRICTIONS *rsp) {
    return rsp == nullptr ? kDefaults.mask_gen_nid : rsp->mask_gen_nid;
}

int kvrl_rsa_pss_restrictions_mgf1_digest_nid(const RSA_PSS_RESTRICTIONS *rsp) {
    return rsp == nullptr ? kDefaults.mgf1_hash_nid : rsp->mgf1_hash_nid;
}

int kvrl_rsa_pss_restrictions_salt_length(const RSA_PSS_RESTRICTIONS *rsp) {
    return rsp == nullptr ? kDefaults.salt_length : rsp->salt_length;
}

int kvrl_rsa_pss_restrictions_trailer(const RSA_PSS_RESTRICTIONS *rsp) {
    return rsp == nullptr ? kDefaults.trailer_field : rsp->trailer_field;
}

// ---------------------------------------------------------------------------
// Digest names

const char *kvrl_rsa_pss_digest_nid_to_name(int nid) {
    for (const DigestName &d : kPssDigests) {
        if (d.nid == nid) {
            return d.name;
        }
    }
    return nullptr;
}

// Through the bridge, like the other digest calls the key layer makes.
int kvrl_rsa_md_is_named(const EVP_MD *md, const char *name) { return kvrl::call_app(&EVP_MD_is_a, md, name); }

// Matches by name, not by the digest's own NID. A result of 0 covers both a null digest and one
// outside the table.
int kvrl_rsa_pss_digest_to_nid(const EVP_MD *md) {
    if (md == nullptr) {
        return 0;
    }
    for (const DigestName &d : kPssDigests) {
        if (kvrl_rsa_md_is_named(md, d.name)) {
            return d.nid;
        }
    }
    return 0;
}

const char *kvrl_rsa_mgf_nid_to_name(int nid) { return nid == NID_MGF1 ? "MGF1" : nullptr; }

}  // extern "C"
