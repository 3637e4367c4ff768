// Microsoft key blobs (PUBLICKEYBLOB, PRIVATEKEYBLOB) and PVK private-key
// files for RSA and DSA keys.  Every field is little endian and read or
// written byte by byte, so the big-endian target and the little-endian
// host see the same files.  A PVK body may be RC4-encrypted under SHA-1 of
// a salt and a passphrase (the "weak" form keeps 40 bits of that key).
// Passphrases, derived keys and every buffer that held private key bytes
// are wiped on every exit.
#include "internal/owned.h"
#include "internal/pem.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>

#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/dsa.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/rsa.h"

#include <climits>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// The first byte of a blob: 6 for a public key, 7 for a private one. kvrl_do_blob_header turns it
// into *pispub, and the magic further on must then agree with it.
constexpr uint8_t kPublicKeyBlob = 6;
constexpr uint8_t kPrivateKeyBlob = 7;
constexpr uint8_t kBlobVersion = 2;
constexpr uint32_t kRsa1 = 0x31415352;  // "RSA1" in file order
// The last character of the magic tells the halves apart: "RSA1" and "DSS1" head public blobs,
// "RSA2" and "DSS2" private ones. do_PVK_body also uses the two private values to tell whether a
// decryption came out right.
constexpr uint32_t kRsa2 = 0x32415352;
constexpr uint32_t kDss1 = 0x31535344;  // "DSS1"
constexpr uint32_t kDss2 = 0x32535344;
// Algorithm identifiers for bytes 4 to 7 of a blob header. They are written for other readers of
// the format; the parser here takes the key's kind from the magic alone.
constexpr uint32_t kKeyExchangeRsa = 0xA400;
constexpr uint32_t kSignatureDss = 0x2200;
constexpr uint32_t kPvkMagic = 0xB0B5F11E;
// The key type field of a PVK header: 1 stands for RSA and 2 for DSA in both the reader and the
// writer here.
constexpr uint32_t kPvkKeyExchange = 1;
constexpr uint32_t kPvkSignature = 2;
// One type byte, one version byte, two reserved bytes, then the algorithm, the magic and the bit
// length at four bytes each: 4 + 3 * 4 = 16.
constexpr unsigned kBlobHeaderBytes = 16;
// Six 32-bit fields: magic, reserved, key type, encryption flag, salt length and key length.
constexpr unsigned kPvkHeaderBytes = 24;
// The lengths in a header come from the input, so these limits bound what is allocated before the
// body has been read. They also keep saltlen + keylen at 112640 or less, far from wrapping an
// unsigned.
constexpr unsigned kMaxBlobBody = 102400;
constexpr unsigned kMaxPvkSalt = 10240;
constexpr unsigned kMaxPvkKey = 102400;
constexpr unsigned kPvkSaltBytes = 16;
// Key type numbers as EVP_PKEY_get_base_type_id returns them. That kTypeRsa and kPublicKeyBlob are
// both 6 is no link between the two.
constexpr int kTypeRsa = 6;
constexpr int kTypeDsa = 116;
// The DSA layout has fixed 20-byte fields for q and the private value, so only keys with a 160-bit
// q can be written.
constexpr int kDsaQBytes = 20;
constexpr int kDsaSeedBytes = 24;
constexpr size_t kDerivedKeyBytes = 20;  // SHA-1
constexpr size_t kRc4KeyBytes = 16;

// A reason recorded under the routine it belongs to (helpers below carry
// the name of the routine whose step they are).
void raise(int reason, const char *func) { kvrl_err_raise(ERR_LIB_PEM, reason, __FILE__, __LINE__, func, nullptr); }

// A block that held key bytes: wiped over its length when it goes.
struct WipedBlock {
    // Null only when the allocation failed, since an empty request still takes one byte. The
    // constructor reports nothing itself, so each user tests p before touching the block.
    unsigned char *p = nullptr;
    size_t n = 0;
    explicit WipedBlock(size_t len) : p(static_cast<unsigned char *>(KVRL_MALLOC(len == 0 ? 1 : len))), n(len) {}
    ~WipedBlock() { KVRL_CLEAR_FREE(p, n); }
    // Two copies would wipe and free the same memory twice.
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
};

// Exactly len bytes from the BIO, or false.
bool read_exactly(BIO *in, unsigned char *buf, size_t len) {
    size_t got = 0;
    // A BIO may hand over fewer bytes than asked, so the read goes on until the count is full. A
    // result of zero or less ends it as a failure, and the bytes already taken are not put back.
    // With len 0 nothing is read and the answer is true.
    while (got < len) {
        // BIO_read takes an int, so a larger request goes in pieces of at most INT_MAX.
        const size_t want = len - got > INT_MAX ? INT_MAX : len - got;
        const int n = BIO_read(in, buf + got, static_cast<int>(want));
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// A little-endian number of len bytes at the cursor, which advances; a
// secure number for private values.
BIGNUM *read_number(const unsigned char *&p, unsigned len, bool secret, const char *func) {
    // The cursor carries no end, so the caller must have checked that len bytes are there. The
    // bytes 01 00 01 00 with len 4 give 65537. On failure the cursor stays where it was and the
    // error is recorded under func; on success the caller owns the number.
    BIGNUM *bn = secret ? BN_secure_new() : BN_new();
    if (bn == nullptr || BN_lebin2bn(p, static_cast<int>(len), bn) == nullptr) {
        BN_clear_free(bn);
        raise(ERR_R_BN_LIB, func);
        return nullptr;
    }
    p += len;
    return bn;
}

// Writes the number little endian, padded with zeros to len bytes, and moves the cursor past the
// field. A number too long for the field gives false and leaves the cursor in place. The caller
// provides the room.
bool write_number(unsigned char *&p, const BIGNUM *bn, unsigned len) {
    if (BN_bn2lebinpad(bn, p, static_cast<int>(len)) < 0) {
        return false;
    }
    p += len;
    return true;
}

void put_le32(unsigned char *&p, uint32_t v) {
    kvrl::store_le32(p, v);
    p += 4;
}

// ---- Blob bodies ----------------------------------------------------------------

unsigned body_length(unsigned bitlen, int isdss, int ispub) {
    // The sums are done in 64 bits because bitlen may be any 32-bit value from a header: near the
    // top, adding 15 in 32 bits would wrap to a tiny size. n is the byte width of a full-size
    // number, h that of a half-size one.
    const uint64_t n = (uint64_t{bitlen} + 7) / 8;
    const uint64_t h = (uint64_t{bitlen} + 15) / 16;
    uint64_t len;
    if (isdss != 0) {
        // DSA public: p, g and y at n bytes, plus 20 for q and 24 for the seed, which is 44 + 3n.
        // Private: p and g at n, plus q, x and the seed, 20 + 20 + 24 = 64. With 1024 bits n is
        // 128, giving 428 and 320.
        len = ispub != 0 ? 44 + 3 * n : 64 + 2 * n;
    } else {
        // RSA public: four bytes of exponent and the modulus. Private: the modulus and d at n
        // bytes and five values (both primes, both CRT exponents, the coefficient) at h. With 2048
        // bits that is 4 + 256 = 260 and 4 + 512 + 640 = 1156.
        len = ispub != 0 ? 4 + n : 4 + 2 * n + 5 * h;
    }
    return len > UINT_MAX ? UINT_MAX : static_cast<unsigned>(len);
}

// Header and body from memory into an RSA or DSA key.
void *do_b2i_key(const unsigned char **in, unsigned length, int *isdss, int *ispub) {
    // Works on a copy of the cursor, so *in moves only when a key is returned. *isdss and *ispub
    // go in as a demand (0 or 1) or as -1 for either kind, and come back as what the header said.
    const unsigned char *p = *in;
    unsigned magic = 0;
    unsigned bitlen = 0;
    if (kvrl_do_blob_header(&p, length, &magic, &bitlen, isdss, ispub) <= 0) {
        raise(PEM_R_KEYBLOB_HEADER_PARSE_ERROR, "do_b2i_key");
        return nullptr;
    }
    // The subtraction cannot wrap, since the header parser succeeds only with at least 16 bytes.
    // This check is what lets the body readers run without bounds of their own.
    if (length - kBlobHeaderBytes < kvrl_blob_length(bitlen, *isdss, *ispub)) {
        raise(PEM_R_KEYBLOB_TOO_SHORT, "do_b2i_key");
        return nullptr;
    }
    // The result is untyped: *isdss, settled by the header, is the only record of whether it is an
    // RSA or a DSA, and the caller must cast by it.
    void *key = *isdss != 0 ? static_cast<void *>(kvrl_b2i_DSA_after_header(&p, bitlen, *ispub))
                            : static_cast<void *>(kvrl_b2i_RSA_after_header(&p, bitlen, *ispub));
    if (key == nullptr) {
        raise(PEM_R_UNSUPPORTED_PUBLIC_KEY_TYPE, "do_b2i_key");
        return nullptr;
    }
    *in = p;
    return key;
}

// A key object holding the key (a new reference); the caller's reference
// goes in every case.
EVP_PKEY *evp_pkey_new0_key(void *key, int type) {
    // A failed read passes straight through as null, with its errors already on the queue. Callers
    // lean on this and do not test the key first.
    if (key == nullptr) {
        return nullptr;
    }
    // Exactly one of the two owners takes the key, chosen by type, so type must match what the
    // pointer really is. The owner drops the caller's reference on return, while the set1 call
    // gives the key object its own.
    kvrl::own::Rsa rsa(type == kTypeRsa ? static_cast<RSA *>(key) : nullptr);
    kvrl::own::Dsa dsa(type == kTypeDsa ? static_cast<DSA *>(key) : nullptr);
    if (rsa == nullptr && dsa == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> pkey(EVP_PKEY_new());
    if (pkey == nullptr || (rsa != nullptr ? EVP_PKEY_set1_RSA_inner(pkey.get(), rsa.get())
                                           : EVP_PKEY_set1_DSA_inner(pkey.get(), dsa.get())) == 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_EVP_LIB);
        return nullptr;
    }
    return pkey.release();
}

// ---- Blob writing -------------------------------------------------------------

// Whether every number is there and fits its field.  The widths and the
// numbers' presence are public, their lengths need not be (a private
// exponent's top bits): the lengths are compared without branches and only
// the one answer is made public, which the refusal reports anyway.
// constant time: only the answer leaks.
bool all_fit(std::initializer_list<std::pair<const BIGNUM *, unsigned>> numbers) {
    using Mask = kvrl::ct::Mask<unsigned>;
    // The mask gathers the answer over all the numbers with no early exit on a length; only a
    // missing number returns at once. A field of 20 bytes takes a 20-byte value and refuses one of
    // 21.
    Mask ok = Mask::from_bool(true);
    for (const auto &[bn, bytes] : numbers) {
        if (bn == nullptr) {
            return false;
        }
        ok = ok & ~Mask::less(bytes, static_cast<unsigned>(BN_num_bytes(bn)));
    }
    return ok.as_bool();
}

// What a key's blob needs: its kind, magic and bit length, after the
// checks that its numbers fit the layout.
struct BlobPlan {
    // Filled by plan_blob only when it returns 1. One of the two key pointers is then set, the one
    // that dsa selects; both are borrowed from the key object, which must outlive the plan.
    bool dsa = false;
    uint32_t magic = 0;
    unsigned bitlen = 0;
    const RSA *rsa = nullptr;
    const DSA *dsa_key = nullptr;
};

// 1 planned, 0 not an RSA or DSA key (no error), -1 numbers that do not fit.
int plan_blob(const EVP_PKEY *pk, bool ispub, BlobPlan &plan) {
    const int type = EVP_PKEY_get_base_type_id(pk);
    if (type == kTypeRsa) {
        const RSA *rsa = EVP_PKEY_get0_RSA_inner(pk);
        if (rsa == nullptr) {
            return 0;
        }
        const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
        RSA_get0_key_parts(rsa, &n, &e, &d);
        // The blob gives the public exponent a fixed 32-bit field, and write_body takes it with
        // BN_get_word, so a longer exponent has to be refused here.
        if (n == nullptr || e == nullptr || BN_num_bits(e) > 32) {
            return -1;
        }
        const unsigned bitlen = static_cast<unsigned>(BN_num_bits(n));
        // A private blob needs d and all five factor and CRT values. A key holding only its public
        // part, or one without its CRT values, fails in all_fit on the null entry and gives -1.
        if (!ispub) {
            const unsigned nb = (bitlen + 7) / 8;
            const unsigned hb = (bitlen + 15) / 16;
            const BIGNUM *p = nullptr, *q = nullptr, *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
            RSA_get0_prime_factors(rsa, &p, &q);
            RSA_get0_crt_values(rsa, &dmp1, &dmq1, &iqmp);
            if (!all_fit({{d, nb}, {p, hb}, {q, hb}, {dmp1, hb}, {dmq1, hb}, {iqmp, hb}})) {
                return -1;
            }
        }
        plan = {false, ispub ? kRsa1 : kRsa2, bitlen, rsa, nullptr};
        return 1;
    }
    if (type == kTypeDsa) {
        const DSA *dsa = EVP_PKEY_get0_DSA_inner(pk);
        if (dsa == nullptr) {
            return 0;
        }
        const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *pub = nullptr, *priv = nullptr;
        DSA_get0_domain_params(dsa, &p, &q, &g);
        DSA_get0_key_pair(dsa, &pub, &priv);
        if (p == nullptr || q == nullptr || g == nullptr) {
            return -1;
        }
        // The bit length in a DSA header has to be that of p, and this writer takes only whole
        // bytes. q must be exactly 160 bits, while g and the public value may be shorter than p,
        // as write_number pads them.
        const int pbits = BN_num_bits(p);
        // A private value of at most 160 bits is one of at most 20 bytes.
        if (pbits % 8 != 0 || BN_num_bits(q) != 160 || BN_num_bits(g) > pbits ||
            (ispub ? (pub == nullptr || BN_num_bits(pub) > pbits) : !all_fit({{priv, kDsaQBytes}}))) {
            return -1;
        }
        plan = {true, ispub ? kDss1 : kDss2, static_cast<unsigned>(pbits), nullptr, dsa};
        return 1;
    }
    return 0;
}

// Writes the fields in the very order the two after-header readers take them, and as many bytes as
// body_length counts. The three have to change together. It relies on plan_blob having checked
// presence and sizes, and false means that a number did not fit after all.
bool write_body(unsigned char *&p, const BlobPlan &plan, bool ispub) {
    const unsigned nb = (plan.bitlen + 7) / 8;
    const unsigned hb = (plan.bitlen + 15) / 16;
    if (plan.dsa) {
        const BIGNUM *dp = nullptr, *q = nullptr, *g = nullptr, *pub = nullptr, *priv = nullptr;
        DSA_get0_domain_params(plan.dsa_key, &dp, &q, &g);
        DSA_get0_key_pair(plan.dsa_key, &pub, &priv);
        if (!write_number(p, dp, nb) || !write_number(p, q, kDsaQBytes) || !write_number(p, g, nb) ||
            !(ispub ? write_number(p, pub, nb) : write_number(p, priv, kDsaQBytes))) {
            return false;
        }
        // The DSA layout ends in a 24-byte seed field. No seed is taken from the key, so the field
        // is filled with 0xFF; the reader takes no value from it.
        std::memset(p, 0xFF, kDsaSeedBytes);
        p += kDsaSeedBytes;
        return true;
    }
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    RSA_get0_key_parts(plan.rsa, &n, &e, &d);
    put_le32(p, static_cast<uint32_t>(BN_get_word(e)));
    if (!write_number(p, n, nb)) {
        return false;
    }
    if (ispub) {
        return true;
    }
    const BIGNUM *rp = nullptr, *q = nullptr, *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
    RSA_get0_prime_factors(plan.rsa, &rp, &q);
    RSA_get0_crt_values(plan.rsa, &dmp1, &dmq1, &iqmp);
    // d is written last, after the CRT values, and at the full width nb rather than the half width
    // hb.
    return write_number(p, rp, hb) && write_number(p, q, hb) && write_number(p, dmp1, hb) &&
           write_number(p, dmq1, hb) && write_number(p, iqmp, hb) && write_number(p, d, nb);
}

// A null blob pointer makes do_i2b_key allocate, so the buffer belongs to this function and is
// wiped for both kinds of key. A short write counts as a failure; otherwise the length of the blob
// is returned.
int i2b_bio(BIO *out, const EVP_PKEY *pk, bool ispub) {
    unsigned char *blob = nullptr;
    const int len = do_i2b_key(&blob, pk, ispub ? 1 : 0);
    if (len < 0) {
        return -1;
    }
    const int written = BIO_write(out, blob, len);
    KVRL_CLEAR_FREE(blob, static_cast<size_t>(len));
    return written == len ? len : -1;
}

// ---- PVK ----------------------------------------------------------------------

// The passphrase into buf (PEM_BUFSIZE bytes): the caller's callback
// through the bridge, else the default prompt.
int get_passphrase(pem_password_cb *cb, char *buf, int rwflag, void *u) {
    // rwflag is 0 when reading a key and 1 when writing one. The result is the passphrase length,
    // which the callers check against the buffer before using it.
    return cb != nullptr ? kvrl::call_app(cb, buf, PEM_BUFSIZE, rwflag, u)
                         : PEM_def_callback(buf, PEM_BUFSIZE, rwflag, u);
}

// SHA-1 of the salt and the passphrase through the "PVKKDF" derivation.
bool derive_pvk_key(unsigned char *key, const unsigned char *salt, unsigned saltlen, const char *pass, int passlen,
                    KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "PVKKDF", propq));
    if (kdf == nullptr) {
        return false;
    }
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (ctx == nullptr) {
        return false;
    }
    static constexpr char kSha1[] = "SHA1";
    static constexpr unsigned char kNone = 0;
    // Room for the largest set: salt, passphrase, digest, the optional properties and the end
    // marker. Another parameter needs a larger array.
    KVRL_PARAM params[5];
    int i = 0;
    // An empty entry still points at a byte.
    void *none = const_cast<unsigned char *>(&kNone);
    params[i++] =
        KVRL_PARAM_make_octet_string("salt", saltlen != 0 ? const_cast<unsigned char *>(salt) : none, saltlen);
    params[i++] = KVRL_PARAM_make_octet_string(
        "pass", passlen != 0 ? static_cast<void *>(const_cast<char *>(pass)) : none, static_cast<size_t>(passlen));
    params[i++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(kSha1), 0);
    if (propq != nullptr) {
        params[i++] = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
    }
    params[i] = KVRL_PARAM_make_end();
    return EVP_KDF_derive(ctx.get(), key, kDerivedKeyBytes, params) == 1;
}

// RC4 over len bytes in place (or from in to out) with the first 16 bytes
// of key.
bool rc4(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, bool enc, unsigned char *out,
         const unsigned char *in, unsigned len) {
    // The init call sets the key afresh, so one context can serve several attempts. The length
    // check makes sure that the cipher takes 16 bytes, the part of the 20-byte digest that is used
    // here, and the last line that as many bytes came out as went in.
    int outl = 0;
    int fin = 0;
    if (EVP_CipherInit_ex2(ctx, cipher, key, nullptr, enc ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_get_key_length(ctx) != static_cast<int>(kRc4KeyBytes) ||
        EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx, out + outl, &fin) != 1) {
        return false;
    }
    return static_cast<unsigned>(outl + fin) == len;
}

// Bytes 5 to 15 zeroed: the 40-bit key of the weak form.
void weaken(unsigned char *key) { std::memset(key + 5, 0, kRc4KeyBytes - 5); }

// Takes the salt and the key blob that follows it in buf and returns an untyped RSA or DSA, as
// do_b2i_key does. The salt length decides the path: zero means a plain blob and no passphrase is
// asked for.
void *do_PVK_body(const unsigned char *buf, unsigned saltlen, unsigned keylen, pem_password_cb *cb, void *u, int *isdss,
                  int *ispub, KVRL_LIB_CTX *libctx, const char *propq) {
    const unsigned char *p = buf;
    kvrl::own::CipherCtx cctx(EVP_CIPHER_CTX_new());
    if (cctx == nullptr) {
        raise(ERR_R_EVP_LIB, "do_PVK_key_bio");
        return nullptr;
    }
    if (saltlen == 0) {
        return do_b2i_key(&p, keylen, isdss, ispub);
    }
    kvrl::Wiped<char[PEM_BUFSIZE]> pass;
    const int passlen = get_passphrase(cb, pass.v, 0, u);
    // The length comes from the application's callback, and derive_pvk_key will read that many
    // bytes of pass, so a value beyond the buffer must stop here. An empty passphrase is accepted
    // when reading.
    if (passlen < 0 || passlen > PEM_BUFSIZE) {
        raise(PEM_R_BAD_PASSWORD_READ, "do_PVK_key_bio");
        return nullptr;
    }
    // The eight spare bytes keep the magic check within the block even for the smallest body: with
    // keylen 8 there are 16 bytes, and the check loads bytes 8 to 11.
    WipedBlock plain(keylen + 8);
    if (plain.p == nullptr) {
        return nullptr;
    }
    kvrl::Wiped<unsigned char[kDerivedKeyBytes]> key;
    if (!derive_pvk_key(key.v, p, saltlen, pass.v, passlen, libctx, propq)) {
        return nullptr;
    }
    p += saltlen;
    // This must come before the keylen - 8 below, which would otherwise wrap to a huge unsigned
    // length.
    if (keylen < 8) {
        raise(PEM_R_PVK_TOO_SHORT, "do_PVK_key_bio");
        return nullptr;
    }
    // The first eight bytes of the blob (type, version, reserved, algorithm) are never encrypted.
    // They are copied as they are, and the cipher starts at the magic.
    std::memcpy(plain.p, p, 8);
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(libctx, "RC4", propq));
    if (cipher == nullptr) {
        return nullptr;
    }
    // Nothing in the file says which key strength was used, so a private magic at offset 8 serves
    // as the sign that the key was right. Fewer than 12 bytes cannot hold a magic and so fail.
    auto private_magic = [&] {
        const uint32_t magic = kvrl::load_le32(plain.p + 8);
        return keylen >= 12 && (magic == kRsa2 || magic == kDss2);
    };
    // Decrypts from buf into plain rather than in place: the encrypted bytes stay intact for the
    // second attempt.
    if (!rc4(cctx.get(), cipher.get(), key.v, false, plain.p + 8, p + 8, keylen - 8)) {
        raise(ERR_R_EVP_LIB, "do_PVK_key_bio");
        return nullptr;
    }
    // The full 16-byte key is tried first, then the weak form with the same first five bytes. If
    // neither gives a private magic, the passphrase is taken to be wrong, hence the bad decrypt
    // reason.
    if (!private_magic()) {
        weaken(key.v);
        if (!rc4(cctx.get(), cipher.get(), key.v, false, plain.p + 8, p + 8, keylen - 8)) {
            raise(ERR_R_EVP_LIB, "do_PVK_key_bio");
            return nullptr;
        }
        if (!private_magic()) {
            raise(PEM_R_BAD_DECRYPT, "do_PVK_key_bio");
            return nullptr;
        }
    }
    // plain now holds a whole blob, clear start and decrypted rest, so it is parsed like one from
    // memory, and the parser checks its length against the bit length it states.
    const unsigned char *q = plain.p;
    return do_b2i_key(&q, keylen, isdss, ispub);
}

// Reads a PVK file in two steps, the fixed header and then as much as the header announces. The
// header settles *isdss, and the blob inside must then be of that same kind, or do_b2i_key refuses
// it.
void *do_PVK_key_bio(BIO *in, pem_password_cb *cb, void *u, int *isdss, int *ispub, KVRL_LIB_CTX *libctx,
                     const char *propq) {
    unsigned char header[kPvkHeaderBytes];
    if (in == nullptr || !read_exactly(in, header, sizeof header)) {
        raise(PEM_R_PVK_DATA_TOO_SHORT, "do_PVK_key_bio");
        return nullptr;
    }
    const unsigned char *p = header;
    unsigned saltlen = 0;
    unsigned keylen = 0;
    if (kvrl_do_PVK_header(&p, sizeof header, 0, isdss, &saltlen, &keylen) == 0) {
        return nullptr;
    }
    // The salt and the blob are read as one run, the salt first. The block is wiped in the end
    // because with no salt the blob in it is a plain private key.
    WipedBlock buf(saltlen + keylen);
    if (buf.p == nullptr) {
        return nullptr;
    }
    if (!read_exactly(in, buf.p, buf.n)) {
        raise(PEM_R_PVK_DATA_TOO_SHORT, "do_PVK_key_bio");
        return nullptr;
    }
    return do_PVK_body(buf.p, saltlen, keylen, cb, u, isdss, ispub, libctx, propq);
}

// Builds the whole file in memory and writes it only at the end, so a failure before the final
// write sends nothing to out. enclevel 0 leaves the blob plain, 1 encrypts with the 40-bit key and
// any other value with the full key.
int i2b_PVK(BIO *out, const EVP_PKEY *pk, int enclevel, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx,
            const char *propq) {
    // A null out asks for the length alone. A 2048-bit RSA key gives 16 + 1156 = 1172 bytes, and
    // an encrypted file then takes 24 + 16 + 1172 = 1212.
    const int bloblen = do_i2b_key(nullptr, pk, 0);
    if (bloblen < 0) {
        return -1;
    }
    const unsigned saltlen = enclevel != 0 ? kPvkSaltBytes : 0;
    const size_t total = kPvkHeaderBytes + saltlen + static_cast<size_t>(bloblen);
    if (total > INT_MAX) {
        return -1;
    }
    WipedBlock buf(total);
    kvrl::own::CipherCtx cctx(EVP_CIPHER_CTX_new());
    if (buf.p == nullptr || cctx == nullptr) {
        return -1;
    }
    unsigned char *p = buf.p;
    put_le32(p, kPvkMagic);
    put_le32(p, 0);
    put_le32(p, EVP_PKEY_get_type_id(pk) == kTypeRsa ? kPvkKeyExchange : kPvkSignature);
    put_le32(p, enclevel != 0 ? 1 : 0);
    put_le32(p, saltlen);
    put_le32(p, static_cast<uint32_t>(bloblen));
    unsigned char *salt = p;
    if (saltlen != 0) {
        if (RAND_bytes_ex(libctx, salt, saltlen, 0) != 1) {
            return -1;
        }
        p += saltlen;
    }
    // The start is kept because do_i2b_key moves p to the end of what it writes, and the
    // encryption below needs the start again.
    unsigned char *blob = p;
    if (do_i2b_key(&p, pk, 0) < 0) {
        return -1;
    }
    if (saltlen != 0) {
        kvrl::Wiped<char[PEM_BUFSIZE]> pass;
        const int passlen = get_passphrase(cb, pass.v, 1, u);
        // Unlike the reader, the writer refuses an empty passphrase.
        if (passlen <= 0 || passlen > PEM_BUFSIZE) {
            raise(PEM_R_BAD_PASSWORD_READ, "i2b_PVK");
            return -1;
        }
        kvrl::Wiped<unsigned char[kDerivedKeyBytes]> key;
        if (!derive_pvk_key(key.v, salt, saltlen, pass.v, passlen, libctx, propq)) {
            return -1;
        }
        kvrl::own::Cipher cipher(EVP_CIPHER_fetch(libctx, "RC4", propq));
        if (cipher == nullptr) {
            return -1;
        }
        if (enclevel == 1) {
            weaken(key.v);
        }
        // Encrypts in place and leaves the first eight bytes clear, matching do_PVK_body. The
        // subtraction cannot wrap, as a blob has at least its 16-byte header.
        if (!rc4(cctx.get(), cipher.get(), key.v, true, blob + 8, blob + 8, static_cast<unsigned>(bloblen) - 8)) {
            raise(ERR_R_EVP_LIB, "i2b_PVK");
            return -1;
        }
    }
    if (BIO_write(out, buf.p, static_cast<int>(total)) != static_cast<int>(total)) {
        raise(PEM_R_BIO_WRITE_FAILURE, "i2b_PVK_bio_ex");
        return -1;
    }
    return static_cast<int>(total);
}

}  // namespace

// ---- Internal calls -------------------------------------------------------------

int kvrl_do_blob_header(const unsigned char **in, unsigned length, unsigned *pmagic, unsigned *pbitlen, int *pisdss,
                        int *pispub) {
    // Returns 1 when the header is good, 0 or -1 when not, so callers must test for <= 0. *in
    // moves only on success, but the other outputs may already have been changed by a refused
    // header.
    const unsigned char *p = *in;
    if (length < kBlobHeaderBytes) {
        return 0;
    }
    switch (p[0]) {
    case kPublicKeyBlob:
        if (*pispub == 0) {
            raise(PEM_R_EXPECTING_PRIVATE_KEY_BLOB, "kvrl_do_blob_header");
            return 0;
        }
        *pispub = 1;
        break;
    case kPrivateKeyBlob:
        if (*pispub == 1) {
            raise(PEM_R_EXPECTING_PUBLIC_KEY_BLOB, "kvrl_do_blob_header");
            return 0;
        }
        *pispub = 0;
        break;
    default:
        return 0;
    }
    if (p[1] != kBlobVersion) {
        raise(PEM_R_BAD_VERSION_NUMBER, "kvrl_do_blob_header");
        return 0;
    }
    // Bytes 2 to 7 (reserved, key algorithm) are not looked at.
    *pmagic = kvrl::load_le32(p + 8);
    *pbitlen = kvrl::load_le32(p + 12);
    // By now *pispub holds what the type byte said, so this also catches a header that contradicts
    // itself: type 6 with an "RSA2" magic is refused even when the caller would take either kind.
    switch (*pmagic) {
    case kRsa1:
    case kDss1:
        if (*pispub == 0) {
            raise(PEM_R_EXPECTING_PRIVATE_KEY_BLOB, "kvrl_do_blob_header");
            return 0;
        }
        break;
    case kRsa2:
    case kDss2:
        if (*pispub == 1) {
            raise(PEM_R_EXPECTING_PUBLIC_KEY_BLOB, "kvrl_do_blob_header");
            return 0;
        }
        break;
    default:
        raise(PEM_R_BAD_MAGIC_NUMBER, "kvrl_do_blob_header");
        return -1;
    }
    // *isdss follows the same rule: 0 and 1 are demands, -1 takes either, and the kind found is
    // stored for the caller to cast by.
    if (*pmagic == kDss1 || *pmagic == kDss2) {
        if (*pisdss == 0) {
            raise(PEM_R_EXPECTING_DSS_KEY_BLOB, "kvrl_do_blob_header");
            return 0;
        }
        *pisdss = 1;
    } else {
        if (*pisdss == 1) {
            raise(PEM_R_EXPECTING_RSA_KEY_BLOB, "kvrl_do_blob_header");
            return 0;
        }
        *pisdss = 0;
    }
    *in = p + kBlobHeaderBytes;
    return 1;
}

// The length of the body alone; the 16-byte header is not counted.
unsigned kvrl_blob_length(unsigned bitlen, int isdss, int ispub) { return body_length(bitlen, isdss, ispub); }

// The caller must have checked that kvrl_blob_length bytes are at *in, since nothing here looks
// for the end. The order of the reads is the order in the blob: e, n, then for a private key both
// primes, the three CRT values and d.
RSA *kvrl_b2i_RSA_after_header(const unsigned char **in, unsigned bitlen, int ispub) {
    const unsigned nb = (bitlen + 7) / 8;
    const unsigned hb = (bitlen + 15) / 16;
    const unsigned char *p = *in;
    kvrl::own::Rsa rsa(RSA_create());
    if (rsa == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_RSA_LIB);
        return nullptr;
    }
    kvrl::own::SecretBn e(read_number(p, 4, false, "kvrl_b2i_RSA_after_header"));
    // Each read runs only if the one before it succeeded. Otherwise a later number would be taken
    // from the wrong place and a second error recorded.
    kvrl::own::SecretBn n(e != nullptr ? read_number(p, nb, false, "kvrl_b2i_RSA_after_header") : nullptr);
    if (n == nullptr) {
        return nullptr;
    }
    kvrl::own::SecretBn d;
    if (ispub == 0) {
        kvrl::own::SecretBn rp(read_number(p, hb, true, "kvrl_b2i_RSA_after_header"));
        kvrl::own::SecretBn q(rp != nullptr ? read_number(p, hb, true, "kvrl_b2i_RSA_after_header") : nullptr);
        kvrl::own::SecretBn dmp1(q != nullptr ? read_number(p, hb, true, "kvrl_b2i_RSA_after_header") : nullptr);
        kvrl::own::SecretBn dmq1(dmp1 != nullptr ? read_number(p, hb, true, "kvrl_b2i_RSA_after_header") : nullptr);
        kvrl::own::SecretBn iqmp(dmq1 != nullptr ? read_number(p, hb, true, "kvrl_b2i_RSA_after_header") : nullptr);
        d.reset(iqmp != nullptr ? read_number(p, nb, true, "kvrl_b2i_RSA_after_header") : nullptr);
        if (d == nullptr) {
            return nullptr;
        }
        // A set0 call takes over the numbers only when it succeeds, so they are released from
        // their owners after it and not before. On failure the owners still wipe and free them,
        // and rsa frees what it was already given.
        if (RSA_set0_prime_factors(rsa.get(), rp.get(), q.get()) == 0) {
            KVRL_RAISE(ERR_LIB_PEM, ERR_R_RSA_LIB);
            return nullptr;
        }
        (void)rp.release();
        (void)q.release();
        if (RSA_set0_crt_values(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get()) == 0) {
            KVRL_RAISE(ERR_LIB_PEM, ERR_R_RSA_LIB);
            return nullptr;
        }
        (void)dmp1.release();
        (void)dmq1.release();
        (void)iqmp.release();
    }
    // For a public blob d is still null here, which leaves the key without a private exponent.
    if (RSA_set0_key_parts(rsa.get(), n.get(), e.get(), d.get()) == 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_RSA_LIB);
        return nullptr;
    }
    (void)n.release();
    (void)e.release();
    (void)d.release();
    *in = p;
    return rsa.release();
}

// Has the same precondition as the RSA reader and the same chain of dependent reads: p, q and g,
// then y for a public blob or x for a private one. A key from a private blob still ends up with
// both halves, y being computed.
DSA *kvrl_b2i_DSA_after_header(const unsigned char **in, unsigned bitlen, int ispub) {
    const unsigned nb = (bitlen + 7) / 8;
    const unsigned char *p = *in;
    kvrl::own::Dsa dsa(DSA_create());
    if (dsa == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_DSA_LIB);
        return nullptr;
    }
    kvrl::own::SecretBn dp(read_number(p, nb, false, "kvrl_b2i_DSA_after_header"));
    kvrl::own::SecretBn q(dp != nullptr ? read_number(p, kDsaQBytes, false, "kvrl_b2i_DSA_after_header") : nullptr);
    kvrl::own::SecretBn g(q != nullptr ? read_number(p, nb, false, "kvrl_b2i_DSA_after_header") : nullptr);
    if (g == nullptr) {
        return nullptr;
    }
    kvrl::own::SecretBn pub;
    kvrl::own::SecretBn priv;
    if (ispub != 0) {
        pub.reset(read_number(p, nb, false, "kvrl_b2i_DSA_after_header"));
        if (pub == nullptr) {
            return nullptr;
        }
    } else {
        // Deriving y costs an exponentiation modulo p: a hostile blob's
        // huge p would stall the reader, so p stays within DSA's limit.
        if (bitlen > static_cast<unsigned>(KVRL_DSA_MAX_MODULUS_BITS)) {
            KVRL_RAISE(ERR_LIB_PEM, ERR_R_DSA_LIB);
            return nullptr;
        }
        priv.reset(read_number(p, kDsaQBytes, true, "kvrl_b2i_DSA_after_header"));
        if (priv == nullptr) {
            return nullptr;
        }
        // The exponent below is the private value, and the flag asks the exponentiation for its
        // constant-time path. It has to be set before BN_mod_exp is called.
        BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
        // The public value is not in a private blob: y = g^x mod p.
        kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
        pub.reset(BN_new());
        if (ctx == nullptr || pub == nullptr || BN_mod_exp(pub.get(), g.get(), priv.get(), dp.get(), ctx.get()) == 0) {
            KVRL_RAISE(ERR_LIB_PEM, ERR_R_BN_LIB);
            return nullptr;
        }
    }
    if (DSA_set0_domain_params(dsa.get(), dp.get(), q.get(), g.get()) == 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_DSA_LIB);
        return nullptr;
    }
    (void)dp.release();
    (void)q.release();
    (void)g.release();
    // For a public blob priv is still null, so the key gets its public half only.
    if (DSA_set0_key_pair(dsa.get(), pub.get(), priv.get()) == 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_DSA_LIB);
        return nullptr;
    }
    (void)pub.release();
    (void)priv.release();
    *in = p;
    return dsa.release();
}

// With skip_magic set the caller has already consumed the magic, and 20 bytes are enough instead
// of 24. *isdss is a demand or -1, as in the blob header. *in moves only on success, to the first
// byte of the salt.
int kvrl_do_PVK_header(const unsigned char **in, unsigned length, int skip_magic, int *isdss, unsigned *psaltlen,
                       unsigned *pkeylen) {
    const unsigned char *p = *in;
    if (length < (skip_magic != 0 ? kPvkHeaderBytes - 4 : kPvkHeaderBytes)) {
        raise(PEM_R_PVK_TOO_SHORT, "kvrl_do_PVK_header");
        return 0;
    }
    if (skip_magic == 0) {
        if (kvrl::load_le32(p) != kPvkMagic) {
            raise(PEM_R_BAD_MAGIC_NUMBER, "kvrl_do_PVK_header");
            return 0;
        }
        p += 4;
    }
    p += 4;  // reserved
    switch (kvrl::load_le32(p)) {
    case kPvkKeyExchange:
        if (*isdss == 1) {
            raise(PEM_R_EXPECTING_RSA_KEY_BLOB, "kvrl_do_PVK_header");
            return 0;
        }
        *isdss = 0;
        break;
    case kPvkSignature:
        if (*isdss == 0) {
            raise(PEM_R_EXPECTING_DSS_KEY_BLOB, "kvrl_do_PVK_header");
            return 0;
        }
        *isdss = 1;
        break;
    default:
        raise(PEM_R_UNSUPPORTED_PVK_KEY_TYPE, "kvrl_do_PVK_header");
        return 0;
    }
    // p stands at the key type field, so the flag, salt length and key length follow at 4, 8 and
    // 12, and the header ends at p + 16.
    const uint32_t encrypted = kvrl::load_le32(p + 4);
    *psaltlen = kvrl::load_le32(p + 8);
    *pkeylen = kvrl::load_le32(p + 12);
    if (*pkeylen > kMaxPvkKey || *psaltlen > kMaxPvkSalt) {
        return 0;
    }
    // Encryption without a salt contradicts itself: do_PVK_body takes an empty salt to mean a
    // plain blob and would parse encrypted bytes as a key.
    if (encrypted != 0 && *psaltlen == 0) {
        raise(PEM_R_INCONSISTENT_HEADER, "kvrl_do_PVK_header");
        return 0;
    }
    *in = p + 16;
    return 1;
}

// Takes either kind of key and lets the header decide. When the read fails, isdss may still be -1,
// but the key is then null and the type passed along does not matter.
EVP_PKEY *kvrl_b2i(const unsigned char **in, unsigned length, int *ispub) {
    int isdss = -1;
    void *key = do_b2i_key(in, length, &isdss, ispub);
    return evp_pkey_new0_key(key, isdss == 1 ? kTypeDsa : kTypeRsa);
}

// The stream form of kvrl_b2i: the body length is not known until the header has been parsed, so
// it reads 16 bytes first and then exactly the body.
EVP_PKEY *kvrl_b2i_bio(BIO *in, int *ispub) {
    unsigned char header[kBlobHeaderBytes];
    if (in == nullptr || !read_exactly(in, header, sizeof header)) {
        raise(PEM_R_KEYBLOB_TOO_SHORT, "kvrl_b2i_bio");
        return nullptr;
    }
    const unsigned char *p = header;
    unsigned magic = 0;
    unsigned bitlen = 0;
    int isdss = -1;
    if (kvrl_do_blob_header(&p, sizeof header, &magic, &bitlen, &isdss, ispub) <= 0) {
        return nullptr;
    }
    // The size follows from the stated bit length alone and is checked before allocating. A
    // private RSA header claiming 1000000 bits would need 4 + 250000 + 312500 = 562504 bytes and
    // is refused.
    const unsigned length = kvrl_blob_length(bitlen, isdss, *ispub);
    if (length > kMaxBlobBody) {
        raise(PEM_R_HEADER_TOO_LONG, "kvrl_b2i_bio");
        return nullptr;
    }
    // The body holds private numbers for a private blob: wiped after.
    WipedBlock body(length);
    if (body.p == nullptr) {
        return nullptr;
    }
    if (!read_exactly(in, body.p, length)) {
        raise(PEM_R_KEYBLOB_TOO_SHORT, "kvrl_b2i_bio");
        return nullptr;
    }
    const unsigned char *q = body.p;
    // The header is already consumed, so the body readers are called directly instead of through
    // do_b2i_key, which expects header and body together.
    void *key = isdss != 0 ? static_cast<void *>(kvrl_b2i_DSA_after_header(&q, bitlen, *ispub))
                           : static_cast<void *>(kvrl_b2i_RSA_after_header(&q, bitlen, *ispub));
    if (key == nullptr) {
        raise(PEM_R_UNSUPPORTED_PUBLIC_KEY_TYPE, "kvrl_b2i_bio");
        return nullptr;
    }
    return evp_pkey_new0_key(key, isdss != 0 ? kTypeDsa : kTypeRsa);
}

// The whole blob's length, or -1; with out given, the blob is written (see
// the header for the three cursor forms).
int do_i2b_key(unsigned char **out, const EVP_PKEY *pk, int ispub) {
    BlobPlan plan;
    const int planned = plan_blob(pk, ispub != 0, plan);
    // A key that is neither RSA nor DSA returns -1 without an error recorded here, while one whose
    // numbers do not fit the layout gets a reason.
    if (planned <= 0) {
        if (planned < 0) {
            raise(PEM_R_UNSUPPORTED_KEY_COMPONENTS, "do_i2b_key");
        }
        return -1;
    }
    const unsigned total = kBlobHeaderBytes + body_length(plan.bitlen, plan.dsa ? 1 : 0, ispub != 0 ? 1 : 0);
    if (total > INT_MAX) {
        raise(PEM_R_UNSUPPORTED_KEY_COMPONENTS, "do_i2b_key");
        return -1;
    }
    // Length only: the key has passed the plan's checks, but nothing is written.
    if (out == nullptr) {
        return static_cast<int>(total);
    }
    unsigned char *start = *out;
    // With *out null the block is allocated here, and on success the caller owns it and must free
    // it. Otherwise *out is the caller's own buffer, which must have room for the total length.
    const bool made = start == nullptr;
    if (made && (start = static_cast<unsigned char *>(KVRL_MALLOC(total))) == nullptr) {
        return -1;
    }
    unsigned char *p = start;
    *p++ = ispub != 0 ? kPublicKeyBlob : kPrivateKeyBlob;
    *p++ = kBlobVersion;
    *p++ = 0;
    *p++ = 0;
    put_le32(p, plan.dsa ? kSignatureDss : kKeyExchangeRsa);
    put_le32(p, plan.magic);
    put_le32(p, plan.bitlen);
    if (!write_body(p, plan, ispub != 0)) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_BN_LIB);
        // Only a block made here is freed, and it is wiped because part of a private key may be in
        // it. *out is left as it was.
        if (made) {
            KVRL_CLEAR_FREE(start, total);
        }
        return -1;
    }
    // A new block is handed over by its start so that it can be freed; a caller's cursor is moved
    // past the blob so that more can be written after it.
    if (made) {
        *out = start;
    } else {
        *out = p;
    }
    return static_cast<int>(total);
}

// ---- Exported calls ----------------------------------------------------------------

extern "C" {

// The 0 in ispub is a demand, so a public blob is refused. On success *in moves past the parts of
// the blob that were read.
EVP_PKEY *b2i_PrivateKey(const unsigned char **in, long length) {
    int ispub = 0;
    if (in == nullptr || length < 0) {
        return nullptr;
    }
    // The parser counts in unsigned, so where long is wider a larger length is clipped to UINT_MAX
    // instead of losing its high bits.
    return kvrl_b2i(in, static_cast<unsigned long>(length) > UINT_MAX ? UINT_MAX : static_cast<unsigned>(length),
                    &ispub);
}

EVP_PKEY *b2i_PublicKey(const unsigned char **in, long length) {
    int ispub = 1;
    if (in == nullptr || length < 0) {
        return nullptr;
    }
    return kvrl_b2i(in, static_cast<unsigned long>(length) > UINT_MAX ? UINT_MAX : static_cast<unsigned>(length),
                    &ispub);
}

EVP_PKEY *b2i_PrivateKey_bio(BIO *in) {
    int ispub = 0;
    return kvrl_b2i_bio(in, &ispub);
}

EVP_PKEY *b2i_PublicKey_bio(BIO *in) {
    int ispub = 1;
    return kvrl_b2i_bio(in, &ispub);
}

int i2b_PrivateKey_bio(BIO *out, const EVP_PKEY *pk) { return i2b_bio(out, pk, false); }

int i2b_PublicKey_bio(BIO *out, const EVP_PKEY *pk) { return i2b_bio(out, pk, true); }

// isdss 0 demands RSA from both the PVK header and the blob within, and that is what makes the
// cast from the untyped result valid. The DSA call does the same with 1.
RSA *b2i_RSA_PVK_bio_ex(BIO *in, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq) {
    int isdss = 0;
    int ispub = 0;
    return static_cast<RSA *>(do_PVK_key_bio(in, cb, u, &isdss, &ispub, libctx, propq));
}

RSA *b2i_RSA_PVK_bio(BIO *in, pem_password_cb *cb, void *u) { return b2i_RSA_PVK_bio_ex(in, cb, u, nullptr, nullptr); }

DSA *b2i_DSA_PVK_bio_ex(BIO *in, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq) {
    int isdss = 1;
    int ispub = 0;
    return static_cast<DSA *>(do_PVK_key_bio(in, cb, u, &isdss, &ispub, libctx, propq));
}

DSA *b2i_DSA_PVK_bio(BIO *in, pem_password_cb *cb, void *u) { return b2i_DSA_PVK_bio_ex(in, cb, u, nullptr, nullptr); }

// With both at -1 the file itself decides. The PVK header sets isdss to 0 or 1 before any key is
// built, so the type passed on matches the object.
EVP_PKEY *b2i_PVK_bio(BIO *in, pem_password_cb *cb, void *u) {
    int isdss = -1;
    int ispub = -1;
    void *key = do_PVK_key_bio(in, cb, u, &isdss, &ispub, nullptr, nullptr);
    return evp_pkey_new0_key(key, isdss == 1 ? kTypeDsa : kTypeRsa);
}

EVP_PKEY *b2i_PVK_bio_ex(BIO *in, pem_password_cb *cb, void *u) { return b2i_PVK_bio(in, cb, u); }

// Returns the number of bytes written, or -1. enclevel, cb and u go unchanged to i2b_PVK, and the
// callback is not called when enclevel is 0.
int i2b_PVK_bio_ex(BIO *out, const EVP_PKEY *pk, int enclevel, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx,
                   const char *propq) {
    return i2b_PVK(out, pk, enclevel, cb, u, libctx, propq);
}

int i2b_PVK_bio(BIO *out, const EVP_PKEY *pk, int enclevel, pem_password_cb *cb, void *u) {
    return i2b_PVK(out, pk, enclevel, cb, u, nullptr, nullptr);
}

}  // extern "C"
