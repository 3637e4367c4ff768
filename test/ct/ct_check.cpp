// The constant-time check.  Each case marks its secret inputs undefined for
// valgrind's memcheck, calls one routine and marks as defined only what the
// routine's caller would make public (a ciphertext, a tag, a verdict).  A
// branch on a secret then shows up as "Conditional jump or move depends on
// uninitialised value(s)", a memory address computed from one as "Use of
// uninitialised value of size N".  Inside the library a verdict becomes
// public through kvrl::ct::declassify (internal/ct.h).
//
//     ct_check --list   one line per case: its name and what valgrind must say
//     ct_check <case>   runs the case; only under valgrind
//
// CTest runs every case in a valgrind of its own (ct_tests.cmake.in).  A new
// routine that handles secrets gets a row in kCases.
#include "test/support/session.h"
#include "test/ssl/layer_capture.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/ec.h>
#include <kovrel/encoder.h>
#include <kovrel/evp.h>
#include <kovrel/err.h>
#include <kovrel/hpke.h>
#include <kovrel/modes.h>
#include <kovrel/objects.h>
#include <kovrel/buffer.h>
#include <kovrel/params.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/crmf.h>
#include <kovrel/pkcs7.h>
#include <kovrel/cms.h>
#include <kovrel/pkey.h>
#include <kovrel/poly1305.h>
#include <kovrel/ssl.h>

#include "internal/aes.h"
#include "internal/bn.h"
#include "internal/chacha.h"
#include "internal/cmp.h"
#include "internal/cmac.h"
#include "internal/curve25519.h"
#include "internal/curve448.h"
#include "internal/ec.h"
#include "internal/ec_key.h"
#include "internal/ct.h"
#include "internal/ecx.h"
#include "internal/ecdsa.h"
#include "internal/evp_pkey.h"
#include "internal/sm2.h"
#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/endian.h"
#include "internal/evp_pkey.h"
#include "internal/hmac.h"
#include "internal/mem.h"
#include "internal/modes.h"
#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "internal/poly1305.h"
#include "internal/scrypt.h"
#include "internal/rsa.h"
#include "internal/slh_dsa.h"
#include "internal/pkcs12.h"
#include "internal/pkcs7.h"
#include "internal/cms.h"
#include "internal/x509.h"
#include "internal/evp_pkey.h"
#include "providers/implementations/include/ciphercommon.h"
#include "providers/implementations/include/mlx_kem.h"
#include "providers/implementations/include/pkey_common.h"
#include "internal/cbc_record_mac.h"
#include "ssl/ech/ech_local.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_groups.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_methods.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "ssl/tls13_enc.h"
#include "ssl/record/methods/recmethod_local.h"
#include "internal/cbc_record_pad.h"

#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Secrets and what becomes public

void secret(const void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void make_public(const void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }
template <class T>
void secret(const T &v) {
    static_assert(!std::is_pointer_v<T>, "the pointer is not the secret");
    secret(&v, sizeof v);
}
template <class T>
T make_public(T v) {
    make_public(&v, sizeof v);
    return v;
}
void secret(const Bytes &b) { secret(b.data(), b.size()); }
void make_public(const Bytes &b) { make_public(b.data(), b.size()); }

// The vector AES's schedules of a key, made in public and then marked
// secret: the round keys, not their count.
struct SecretKey {
    AES_KEY enc, dec;
    explicit SecretKey(const Bytes &key) {
        const int bits = static_cast<int>(8 * key.size());
        kvrl_vpaes_set_encrypt_key(key.data(), bits, &enc);
        kvrl_vpaes_set_decrypt_key(key.data(), bits, &dec);
        secret(enc.round_keys, sizeof enc.round_keys);
        secret(dec.round_keys, sizeof dec.round_keys);
    }
};

// The words of a number are its secret; its length and sign are not.
void secret_number(const BIGNUM *a) { secret(a->d, static_cast<size_t>(a->top) * sizeof(BN_ULONG)); }
// A result is public as a whole: its words and its length (a constant-time
// routine computes the length from the words without branching).
void public_number(const BIGNUM *a) {
    make_public(a, sizeof *a);
    make_public(a->d, static_cast<size_t>(a->dmax) * sizeof(BN_ULONG));
}

Bytes hex(std::string_view h) {
    Bytes out(h.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

using Bn = kvrl::Owned<BIGNUM, BN_free>;
Bn bn(const char *h) {
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, h);
    return Bn(b);
}
// a == b once both are public; fixed-top results come back to normal form first.
bool same(BIGNUM *a, const char *h) {
    public_number(a);
    bn_correct_top(a);
    return BN_cmp(a, bn(h).get()) == 0;
}

// ---------------------------------------------------------------------------
// Numbers (from Python's integers): m odd, 1024 bits; a, p < m.

constexpr const char *kM =
    "f0aa4af5e84e866e04de1559245a803aa32076c9ae261c1161215b557835fa9d38bf877fd732951fff6dfa2f75a2b809f3a31fa9b7a00a01"
    "eb82f42c8cbb91013cff91e3e4955ae69f118a1a0cf8976044c9edaf5f83ad0d43217cb2756786e03b2098a8421291948df6c92d12dd4fb9"
    "c7fbb3d13c0602cb21bc19a0c24e5ccf";
constexpr const char *kA =
    "f3af49cced0a18a74625a36abbf388bea8eee7f6d5567eabbafa63969ea2aefbe5c124585616bfaecdf436a075900b296bd58b2f87cbd174"
    "28a88a02a8e50534ad2faf025e94bad25f831a25706c2266b2c4c1469ab931a218e54c00c08288a6065f88add578e92495075a477c1a4edaa"
    "5ba3863dd5ea29c43a85b594143622";
constexpr const char *kP =
    "99dfdb4f814074e1759064a47fb34bfc9db098d7ee99e9d03d1578aa51c6938516e1ad576a3fc2b1f36ce1463657691f99aabccef9a697c0"
    "05d9d3a4c5effa5edcf2bab56bda8e04bc32db5d1243db9c6e0eb4c29e572757c17adf9b3cde6b17126dbb5d5a651f44d1677c25d6959e60"
    "d170f6a7507fa63238ab16e3828c1404";
// a^p mod m
constexpr const char *kAPowP =
    "67a0cb95977afed5599d0a2089b5cf26a12343995129b05b802d76eaadc3fdb50b6ba0c7ec4bb929eec22f3f08d99e5d7998a5ce62f8ec6b"
    "3549198fcf133472fc09df2069bbf0c0064c3cb4a188c57dabc8c295d1310b7339e99896a9841888ca60fcea0c4b442956c60e32e5f38f46"
    "7dddddfde1895c61f3a6440f237c23f5";
// a * p / 2^1024 mod m: the Montgomery product
constexpr const char *kMontAP =
    "bf5821358502563e63236f3086dcc47625eb470745b8bea5bb2008774b33fb81caa091dab26547c12ee1eaa29f4cb232578e49ec1c10354b"
    "947ebf68f17227796af7a14f8ac5f0af36bc7d093a462d1ce047ad9c4cb95723b97fdd6b9e2a1b8310108003bb61d7a7030af18fa8fcdefa"
    "280031ad910b5a3467cbd3c37c973d2f";
// a^-1 mod m
constexpr const char *kAInv =
    "228f4142797929a1e92c54c84c09a1612f254654580fa0b43a3fe4996052bf83e7d6c76ff1e16af08f36be720e5b49176ef062ce08a95336"
    "2d1e9ef81cbc3258bda1743e0b227b7e4c518da0fdde615eaf4de567b710a4c015e304119fd652da6e2806fe0506d1e46e683bbda15fdab9"
    "019cd0b03b37015a54dcc78154f53ea5";
// An even modulus (as lambda(n) of an RSA key is) and 65537^-1 modulo it.
constexpr const char *kLambda =
    "ddadd6bc5dc4226ebb09a32a34448c68a8405fe395460470aa46336de3b6983da70c53e575c9e3a621f7ce918503912efc80bdb558b529b2"
    "e5d58bd72eaf2ad50e6c4353c80ff2084100c33a796fec13a0f4353e5d1d92079364be37dcdc47725ca0e615bbec8b576e346e3778db813b"
    "a24fbbe2648d681633f66c6e099133d6";
constexpr const char *kEInv =
    "16846ef88949bff9a1741427d8515235db4956b426588b60ea5ae1247b69f3c2e772001fa1bc552c6decdf05b70e2ab42c1fe3a5451279de"
    "db2bbaddabb74d5180fa8c48395d2d479b5ab979fa15dd540d186144296f3483227cac39be6c7db167294cd5ce55f3bd78cb489ac7e2fc18"
    "939f27c592532ecc7a90c068d8fdefd7";

// A Montgomery context over m, a context and the numbers of the cases.
struct BnFixture {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx{BN_CTX_new()};
    Bn m = bn(kM), a = bn(kA), p = bn(kP), r{BN_new()};
    kvrl::Owned<BN_MONT_CTX, BN_MONT_CTX_free> mont{BN_MONT_CTX_new()};
    bool ok() const { return ctx && m && a && p && r && mont && BN_MONT_CTX_set(mont.get(), m.get(), ctx.get()) == 1; }
};

// Runs body on a fresh fixture; false when its set-up fails.
template <class F>
bool with_numbers(F body) {
    BnFixture f;
    return f.ok() && body(f);
}

// The constant-time exponentiation with one operand secret (and flagged so).
bool bn_exp_with_secret(Bn BnFixture::*operand) {
    return with_numbers([operand](BnFixture &f) {
        BIGNUM *s = (f.*operand).get();
        BN_set_flags(s, BN_FLG_CONSTTIME);
        secret_number(s);
        const int ok = BN_mod_exp_mont_consttime(f.r.get(), f.a.get(), f.p.get(), f.m.get(), f.ctx.get(), f.mont.get());
        return make_public(ok) == 1 && same(f.r.get(), kAPowP);
    });
}

bool bn_exp_secret_exponent() { return bn_exp_with_secret(&BnFixture::p); }
bool bn_exp_secret_base() { return bn_exp_with_secret(&BnFixture::a); }

// The product on an even word count below 32 (six words), which takes the
// one-limb-per-pass routine rather than the four-word one; numbers from
// Python's integers.
bool bn_montgomery_product_six_words() {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx{BN_CTX_new()};
    Bn m = bn("f0aa4af5e84e866e04de1559245a803aa32076c9ae261c11"),
       a = bn("495075a477c1a4edaa5ba3863dd5ea29c43a85b594143622"),
       p = bn("d1677c25d6959e60d170f6a7507fa63238ab16e3828c1404"), r{BN_new()};
    kvrl::Owned<BN_MONT_CTX, BN_MONT_CTX_free> mont{BN_MONT_CTX_new()};
    if (!ctx || !m || !a || !p || !r || !mont || BN_MONT_CTX_set(mont.get(), m.get(), ctx.get()) != 1) {
        return false;
    }
    secret_number(a.get());
    secret_number(p.get());
    const int ok = bn_mul_mont_fixed_top(r.get(), a.get(), p.get(), mont.get(), ctx.get());
    return make_public(ok) == 1 && same(r.get(), "212fd617b5fa84455d10a0f4d57c3eab2b6654fc846cd98e");
}

bool bn_montgomery_product() {
    return with_numbers([](BnFixture &f) {
        secret_number(f.a.get());
        secret_number(f.p.get());
        const int ok = bn_mul_mont_fixed_top(f.r.get(), f.a.get(), f.p.get(), f.mont.get(), f.ctx.get());
        return make_public(ok) == 1 && same(f.r.get(), kMontAP);
    });
}

// The constant-time inverse, with the flag and the secret on one operand.
bool bn_inverse(BnFixture &f, BIGNUM *a, BIGNUM *n, BIGNUM *secret_operand, const char *want) {
    BN_set_flags(secret_operand, BN_FLG_CONSTTIME);
    secret_number(secret_operand);
    BIGNUM *inv = BN_mod_inverse(f.r.get(), a, n, f.ctx.get());
    return make_public(inv) == f.r.get() && same(f.r.get(), want);
}

// Blinding inverts a secret modulo a public modulus.
bool bn_inverse_secret_value() {
    return with_numbers([](BnFixture &f) { return bn_inverse(f, f.a.get(), f.m.get(), f.a.get(), kAInv); });
}

// Key generation inverts a public exponent modulo a secret, even modulus.
bool bn_inverse_secret_even_modulus() {
    return with_numbers([](BnFixture &f) {
        Bn lambda = bn(kLambda), e{BN_new()};
        return lambda && e && BN_set_word(e.get(), 65537) == 1 &&
               bn_inverse(f, e.get(), lambda.get(), lambda.get(), kEInv);
    });
}

bool bn_consttime_swap() {
    Bn a = bn(kA), p = bn(kP);
    if (!a || !p || a->top != p->top) {
        return false;
    }
    BN_ULONG condition = 1;
    secret(condition);
    secret_number(a.get());
    secret_number(p.get());
    BN_consttime_swap(condition, a.get(), p.get(), a->top);
    return same(a.get(), kP) && same(p.get(), kA);
}

// The bit length of a number flagged constant-time (the INTEGER writer of a
// private key asks it of every secret number): neither its words nor its
// word count steer a branch or an address.
bool bn_num_bits_consttime() {
    Bn a = bn(kA);
    if (!a) {
        return false;
    }
    const int want = BN_num_bits(a.get());
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    secret_number(a.get());
    secret(a->top);
    const int bits = make_public(BN_num_bits(a.get()));
    make_public(&a->top, sizeof a->top);
    return bits == want;
}

// The bytes of a secret number (a private key's INTEGERs, a padded
// secret): BN_bn2binpad and the INTEGER writer's exact-length form read
// every word of the allocation the same way whatever the words and the
// word count; only the length asked for is public.
bool bn_bytes_of_secret_number() {
    Bn a = bn(kA);
    if (!a) {
        return false;
    }
    const int n = BN_num_bytes(a.get());
    std::vector<unsigned char> want(static_cast<size_t>(n) + 3), padded(want.size()), exact(static_cast<size_t>(n));
    if (BN_bn2binpad(a.get(), want.data(), static_cast<int>(want.size())) != static_cast<int>(want.size())) {
        return false;
    }
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    secret_number(a.get());
    secret(a->top);
    const int padded_len = BN_bn2binpad(a.get(), padded.data(), static_cast<int>(padded.size()));
    const int exact_len = kvrl::bn::bn2bin_exact(a.get(), exact.data(), n);
    make_public(padded.data(), padded.size());
    make_public(exact.data(), exact.size());
    make_public(&a->top, sizeof a->top);
    return make_public(padded_len) == static_cast<int>(padded.size()) && exact_len == n && padded == want &&
           std::equal(exact.begin(), exact.end(), want.begin() + 3);
}

// The DER INTEGER contents of a secret number, as the INTEGER writer of a
// private key makes them: the length from the top nonzero word, the bytes
// a word at a time.  The word count is public here, and so are the zero
// words above the value (the number is brought to a fixed top two words
// longer) and the length; the words' values are not.
bool bn_integer_content_of_secret_number() {
    Bn a = bn(kA);
    if (!a) {
        return false;
    }
    const int n = BN_num_bytes(a.get());
    const int want_len = n + ((BN_num_bits(a.get()) & 7) == 0 ? 1 : 0);
    std::vector<unsigned char> want(static_cast<size_t>(want_len)), got(want.size());
    if (BN_bn2binpad(a.get(), want.data(), want_len) != want_len || !kvrl::bn::pad_consttime(a.get(), a->top + 2)) {
        return false;
    }
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    secret_number(a.get());
    const int len = make_public(kvrl::bn::integer_content_length(a.get()));
    if (len != want_len) {
        return false;
    }
    kvrl::bn::integer_content(a.get(), got.data(), got.size());
    make_public(got.data(), got.size());
    return got == want;
}

// ---------------------------------------------------------------------------
// The vocabulary's own helpers (internal/ct.h), as compiled into a caller

// A swap under a secret condition, of secret words.
bool ct_cond_swap() {
    std::array<uint64_t, 4> a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
    uint64_t condition = 1;
    secret(condition);
    secret(a);
    secret(b);
    kvrl::ct::cond_swap(kvrl::ct::Mask<uint64_t>::from_bit(condition), a.data(), b.data(), a.size());
    make_public(a.data(), sizeof a);
    make_public(b.data(), sizeof b);
    return a == std::array<uint64_t, 4>{5, 6, 7, 8} && b == std::array<uint64_t, 4>{1, 2, 3, 4};
}

// A row of a table (a window of precomputed points, say) at a secret index.
bool ct_lookup() {
    constexpr size_t kRows = 16, kWidth = 24;
    std::array<uint32_t, kRows * kWidth> table;
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<uint32_t>(i * 0x9e3779b9u);
    }
    secret(table);
    size_t index = 11;
    secret(index);
    std::array<uint32_t, kWidth> row;
    kvrl::ct::lookup(row.data(), table.data(), kRows, kWidth, index);
    make_public(row.data(), sizeof row);
    for (size_t j = 0; j < kWidth; ++j) {
        if (row[j] != static_cast<uint32_t>((11 * kWidth + j) * 0x9e3779b9u)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// AES, vector-permutation family (FIPS 197 C.1 and C.3, SP 800-38A F.2)

bool vpaes_key_schedule_and_block(int bits, const char *key_hex, const char *ct_hex) {
    const Bytes key = hex(key_hex), pt = hex("00112233445566778899aabbccddeeff"), want = hex(ct_hex);
    Bytes ct(16), back(16);
    AES_KEY enc, dec;
    secret(key);
    kvrl_vpaes_set_encrypt_key(key.data(), bits, &enc);
    kvrl_vpaes_set_decrypt_key(key.data(), bits, &dec);
    kvrl_vpaes_encrypt_portable(pt.data(), ct.data(), &enc);
    make_public(ct);
    secret(pt);
    kvrl_vpaes_decrypt_portable(ct.data(), back.data(), &dec);
    make_public(back);
    return ct == want && back == hex("00112233445566778899aabbccddeeff");
}

bool vpaes_128() {
    return vpaes_key_schedule_and_block(128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a");
}

bool vpaes_256() {
    return vpaes_key_schedule_and_block(256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                        "8ea2b7ca516745bfeafc49904b496089");
}

// The bitsliced AES: one schedule serves both directions.
bool bsaes_key_schedule_and_block(int bits, const char *key_hex, const char *ct_hex) {
    const Bytes key = hex(key_hex), pt = hex("00112233445566778899aabbccddeeff"), want = hex(ct_hex);
    Bytes ct(16), back(16);
    AES_KEY k;
    secret(key);
    kvrl_bsaes_set_encrypt_key(key.data(), bits, &k);
    secret(pt);
    kvrl_bsaes_encrypt(pt.data(), ct.data(), &k);
    make_public(ct);
    kvrl_bsaes_decrypt(ct.data(), back.data(), &k);
    make_public(back);
    return ct == want && back == hex("00112233445566778899aabbccddeeff");  // pt itself is secret
}

bool bsaes_128() {
    return bsaes_key_schedule_and_block(128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a");
}

bool bsaes_256() {
    return bsaes_key_schedule_and_block(256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                        "8ea2b7ca516745bfeafc49904b496089");
}

// CBC over three blocks (one pass of two, one of one) both ways, and CTR
// over three (SP 800-38A F.2.1, F.2.2 and F.5.1, their first three blocks).
bool bsaes_cbc_ctr() {
    const char *pt_hex =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef";
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), pt = hex(pt_hex);
    AES_KEY k;
    secret(key);
    kvrl_bsaes_set_encrypt_key(key.data(), 128, &k);
    secret(pt);
    Bytes ct(pt.size()), back(pt.size()), ks(pt.size());
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<unsigned char>(i);
    }
    kvrl_bsaes_cbc_encrypt(pt.data(), ct.data(), ct.size(), &k, iv, 1);
    make_public(ct);
    for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<unsigned char>(i);
    }
    kvrl_bsaes_cbc_encrypt(ct.data(), back.data(), ct.size(), &k, iv, 0);
    make_public(back);
    const Bytes ctr = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    kvrl_bsaes_ctr32_encrypt(pt.data(), ks.data(), 3, &k, ctr.data());
    make_public(ks);
    return ct == hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e2222951"
                     "6") &&
           back == hex(pt_hex) &&
           ks ==
               hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab");
}

// CTR over four blocks, the four-block pass (SP 800-38A F.5.1).
bool bsaes_ctr_four() {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"),
                pt =
                    hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    AES_KEY k;
    secret(key);
    kvrl_bsaes_set_encrypt_key(key.data(), 128, &k);
    secret(pt);
    Bytes ct(pt.size());
    const Bytes ctr = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    kvrl_bsaes_ctr32_encrypt(pt.data(), ct.data(), 4, &k, ctr.data());
    make_public(ct);
    return ct == hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
}

// CTR over n blocks with a secret key and data, against the same routine
// a block at a time (the one-block path) on public copies.
bool bsaes_ctr_blocks(size_t n) {
    Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes pt(n * 16);
    for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(7 * i + 1);
    const Bytes ctr = hex("f0f1f2f3f4f5f6f7f8f9fafbfffffffe");
    AES_KEY pub;
    kvrl_bsaes_set_encrypt_key(key.data(), 128, &pub);
    Bytes want(pt.size());
    unsigned char block_ctr[16];
    std::memcpy(block_ctr, ctr.data(), 16);
    for (size_t b = 0; b < n; ++b) {
        kvrl_bsaes_ctr32_encrypt(pt.data() + 16 * b, want.data() + 16 * b, 1, &pub, block_ctr);
        kvrl::store_be32(block_ctr + 12, kvrl::load_be32(block_ctr + 12) + 1);
    }
    AES_KEY k;
    secret(key);
    kvrl_bsaes_set_encrypt_key(key.data(), 128, &k);
    secret(pt);
    Bytes ct(pt.size());
    kvrl_bsaes_ctr32_encrypt(pt.data(), ct.data(), n, &k, ctr.data());
    make_public(ct);
    return ct == want;
}

// CTR over nineteen blocks: one sixteen-block pass where the host has
// 128-bit vectors, then three more.
bool bsaes_ctr_sixteen() { return bsaes_ctr_blocks(19); }

// CTR over nine blocks alone and over a pass and nine more: where the host
// has 128-bit vectors, the nine take one padded sixteen-block pass through
// a buffer.
bool bsaes_ctr_padded() { return bsaes_ctr_blocks(9) && bsaes_ctr_blocks(25); }

// CBC decryption over 21 blocks: a sixteen-block pass where the host has
// 128-bit vectors, four-block passes, and a lone block; against the
// routine a block at a time on public copies.
bool bsaes_cbc_decrypt_passes() {
    Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes ct(21 * 16);
    for (size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<uint8_t>(5 * i + 3);
    AES_KEY pub;
    kvrl_bsaes_set_encrypt_key(key.data(), 128, &pub);
    Bytes want(ct.size());
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
    for (size_t b = 0; b < 21; ++b) {
        kvrl_bsaes_cbc_encrypt(ct.data() + 16 * b, want.data() + 16 * b, 16, &pub, iv, 0);
    }
    AES_KEY k;
    secret(key);
    kvrl_bsaes_set_encrypt_key(key.data(), 128, &k);
    Bytes pt(ct.size());
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
    kvrl_bsaes_cbc_encrypt(ct.data(), pt.data(), ct.size(), &k, iv, 0);
    make_public(pt);
    return pt == want;
}

bool vpaes_cbc() {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"),
                pt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
                want = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    const SecretKey k(key);
    secret(pt);
    Bytes ct(pt.size()), back(pt.size());
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<unsigned char>(i);
    }
    kvrl_vpaes_cbc_encrypt_portable(pt.data(), ct.data(), ct.size(), &k.enc, iv, 1);
    make_public(ct);
    for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<unsigned char>(i);
    }
    kvrl_vpaes_cbc_encrypt_portable(ct.data(), back.data(), ct.size(), &k.dec, iv, 0);
    make_public(back);
    return ct == want && back == hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
}

#if defined(__x86_64__)
// The SSSE3 form of the vector family (valgrind runs SSSE3): its key
// setters and block routines, CBC both ways over the SP 800-38A
// blocks (decryption: one four-block pass), and CBC decryption and CTR
// over lengths that take four-block passes and lone blocks, the counter
// wrapping inside the call, against the routines a block at a time on
// public copies.
bool vpaes_ssse3_block(int bits, const char *key_hex, const char *ct_hex) {
    const Bytes key = hex(key_hex), want = hex(ct_hex);
    Bytes pt = hex("00112233445566778899aabbccddeeff"), ct(16), back(16);
    AES_KEY enc, dec;
    secret(key);
    kvrl_vpaes_set_encrypt_key_ssse3(key.data(), bits, &enc);
    kvrl_vpaes_set_decrypt_key_ssse3(key.data(), bits, &dec);
    secret(pt);
    kvrl_vpaes_encrypt_ssse3(pt.data(), ct.data(), &enc);
    make_public(ct);
    kvrl_vpaes_decrypt_ssse3(ct.data(), back.data(), &dec);
    make_public(back);
    return ct == want && back == hex("00112233445566778899aabbccddeeff");
}

bool vpaes_ssse3_128() {
    return vpaes_ssse3_block(128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a");
}

bool vpaes_ssse3_192() {
    return vpaes_ssse3_block(192, "000102030405060708090a0b0c0d0e0f1011121314151617",
                             "dda97ca4864cdfe06eaf70a0ec0d7191");
}

bool vpaes_ssse3_256() {
    return vpaes_ssse3_block(256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                             "8ea2b7ca516745bfeafc49904b496089");
}

bool vpaes_ssse3_cbc_vectors() {
    const char *pt_hex =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes pt = hex(pt_hex);
    const SecretKey k(key);
    secret(pt);
    Bytes ct(pt.size()), back(pt.size());
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<unsigned char>(i);
    }
    kvrl_vpaes_cbc_encrypt_ssse3(pt.data(), ct.data(), ct.size(), &k.enc, iv, 1);
    make_public(ct);
    make_public(iv, sizeof iv);
    for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<unsigned char>(i);
    }
    kvrl_vpaes_cbc_encrypt_ssse3(ct.data(), back.data(), ct.size(), &k.dec, iv, 0);
    make_public(back);
    return ct == hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7") &&
           back == hex(pt_hex);
}

bool vpaes_ssse3_cbc_decrypt_blocks(size_t n) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes ct(n * 16);
    for (size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<uint8_t>(5 * i + 3);
    AES_KEY pub;
    kvrl_vpaes_set_decrypt_key(key.data(), 128, &pub);
    Bytes want(ct.size());
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
    for (size_t b = 0; b < n; ++b) {
        kvrl_vpaes_cbc_encrypt_ssse3(ct.data() + 16 * b, want.data() + 16 * b, 16, &pub, iv, 0);
    }
    const SecretKey k(key);
    Bytes pt(ct.size());
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
    kvrl_vpaes_cbc_encrypt_ssse3(ct.data(), pt.data(), ct.size(), &k.dec, iv, 0);
    make_public(pt);
    return pt == want;
}

bool vpaes_ssse3_cbc() { return vpaes_ssse3_cbc_vectors() && vpaes_ssse3_cbc_decrypt_blocks(11); }

#endif

// ---------------------------------------------------------------------------
// ChaCha20 and Poly1305 (RFC 8439 sections 2.4.2 and 2.5.2)

bool chacha20() {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                pt =
                    hex("4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a2049662049"
                        "20636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c20"
                        "73756e73637265656e20776f756c642062652069742e");
    const Bytes nonce = hex("000000000000004a00000000");
    uint32_t k[8], counter[4] = {1};
    for (int i = 0; i < 8; ++i) {
        k[i] = kvrl::load_le32(key.data() + 4 * i);
    }
    for (int i = 0; i < 3; ++i) {
        counter[i + 1] = kvrl::load_le32(nonce.data() + 4 * i);
    }
    secret(k);
    secret(pt);
    Bytes ct(pt.size());
    kvrl_chacha20_ctr32(ct.data(), pt.data(), pt.size(), k, counter);
    make_public(ct);
    return ct == hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
                     "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                     "5af90bbf74a35be6b40b8eedf2785e42874d");
}

#if defined(__x86_64__)
// The SSSE3 form over four whole blocks, a rest it takes in four more
// (more than one block) and a rest it gives the integer form, against the
// integer form on public data.
bool chacha20_ssse3() {
    uint32_t k[8] = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
    const uint32_t counter[4] = {0xfffffffe, 0x09000000, 0x4a000000, 0};
    bool ok = true;
    for (size_t len : {size_t{256 + 200}, size_t{512 + 40}}) {
        Bytes pt(len);
        for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(5 * i + 3);
        Bytes want(len);
        kvrl::chacha20_ctr32_int(want.data(), pt.data(), len, k, counter);
        secret(k);
        secret(pt);
        Bytes ct(len);
        kvrl::chacha20_ctr32_ssse3(ct.data(), pt.data(), len, k, counter);
        make_public(ct);
        make_public(k, sizeof k);
        ok = ok && ct == want;
    }
    return ok;
}
#endif

bool poly1305(const kvrl::poly1305::Form &form) {
    const Bytes key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                msg = hex("43727970746f6772617068696320466f72756d2052657365617263682047726f7570");
    secret(key);
    secret(msg);
    POLY1305_CTX ctx;
    kvrl::poly1305::init_form(&ctx, key.data(), form);
    kvrl_poly1305_update(&ctx, msg.data(), 5);  // a partial block first, then the rest
    kvrl_poly1305_update(&ctx, msg.data() + 5, msg.size() - 5);
    Bytes tag(16);
    kvrl_poly1305_final(&ctx, tag.data());
    make_public(tag);
    return tag == hex("a8061dc1305136c6c22b8baf0c0127a9");
}

// Every form of the table, the floating-point one included (exact in IEEE
// double wherever it runs).
const kvrl::poly1305::Form &poly1305_form(const char *name) {
    for (const auto &f : kvrl::poly1305::kForms) {
        if (std::strcmp(f.name, name) == 0) {
            return f;
        }
    }
    return kvrl::poly1305::kForms[0];
}
bool poly1305_integer() { return poly1305(poly1305_form("int")); }
// The floating-point form cuts its carries under rounding toward zero, and
// valgrind's x86-64 emulation rounds SSE arithmetic to nearest whatever the
// control register says: its tag comes out wrong here, so this case asks
// only that valgrind report nothing (the Poly1305 tests check the tag
// natively and under qemu).
bool poly1305_fpu() {
    (void)poly1305(poly1305_form("fpu"));
    return true;
}

// ---------------------------------------------------------------------------
// Comparisons and tag checks: the verdict is public, nothing before it is.

bool crypto_memcmp() {
    Bytes a = hex("00112233445566778899aabbccddeeff"), b = a;
    secret(a);
    secret(b);
    const int equal = make_public(CRYPTO_mem_differ(a.data(), b.data(), a.size()));
    b[0] ^= 1;
    secret(b);
    const int first = make_public(CRYPTO_mem_differ(a.data(), b.data(), a.size()));
    b[0] ^= 1;
    b[15] ^= 0x80;
    secret(b);
    const int last = make_public(CRYPTO_mem_differ(a.data(), b.data(), a.size()));
    return equal == 0 && first != 0 && last != 0;
}

// The password-based MAC of CRMF under a secret password: the base key's
// digests and the HMAC take the secret whole; only the MAC, made public
// afterwards, is compared with a run on the public password.
bool crmf_pbm_secret() {
    KVRL_CRMF_PBMPARAMETER *p = KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, 100, NID_HMAC_SHA1);
    if (p == nullptr) {
        return false;
    }
    const unsigned char msg[] = "protected part";
    Bytes pass = {'c', 'm', 'p', '-', 's', 'e', 'c', 'r', 'e', 't'};
    unsigned char *plain = nullptr;
    unsigned char *hidden = nullptr;
    size_t plain_len = 0;
    size_t hidden_len = 0;
    const bool a =
        KVRL_CRMF_pbm_new(nullptr, nullptr, p, msg, sizeof msg, pass.data(), pass.size(), &plain, &plain_len) == 1;
    secret(pass);
    const bool b =
        KVRL_CRMF_pbm_new(nullptr, nullptr, p, msg, sizeof msg, pass.data(), pass.size(), &hidden, &hidden_len) == 1;
    make_public(pass);
    if (b) {
        make_public(hidden, hidden_len);
    }
    const bool same = a && b && plain_len == hidden_len && std::memcmp(plain, hidden, plain_len) == 0;
    KOVREL_free(plain);
    KOVREL_free(hidden);
    KVRL_CRMF_PBMPARAMETER_free(p);
    return same;
}

// The MAC check of a received CMP message: the shared secret and the
// received protection are secret; the recomputed MAC is compared with it
// whole, and only the verdict is public.
bool cmp_verify_pbmac() {
    KVRL_CMP_CTX *c = KVRL_CMP_CTX_new(nullptr, nullptr);
    const unsigned char pass[] = "cmp-secret";
    const unsigned char ref[] = "ref";
    if (c == nullptr || KVRL_CMP_CTX_set1_secretValue(c, pass, sizeof pass - 1) != 1 ||
        KVRL_CMP_CTX_set1_referenceValue(c, ref, sizeof ref - 1) != 1) {
        KVRL_CMP_CTX_free(c);
        return false;
    }
    KVRL_CMP_MSG *m = kvrl_cmp_genm_from_ctx(c);
    if (m == nullptr) {
        KVRL_CMP_CTX_free(c);
        return false;
    }
    unsigned char *prot = m->protection->data;
    const size_t plen = static_cast<size_t>(m->protection->length);
    secret(c->secretValue->data, static_cast<size_t>(c->secretValue->length));
    secret(prot, plen);
    const int good = make_public(KVRL_CMP_validate_msg(c, m));
    make_public(prot, plen);
    prot[plen - 1] ^= 1;
    secret(prot, plen);
    const int bad = make_public(KVRL_CMP_validate_msg(c, m));
    make_public(prot, plen);
    make_public(c->secretValue->data, static_cast<size_t>(c->secretValue->length));
    ERR_clear_all();
    KVRL_CMP_MSG_free(m);
    KVRL_CMP_CTX_free(c);
    return good == 1 && bad == 0;
}

// The MAC check of a PKCS#12 container under a secret password and a
// secret stored MAC: the key derivation, the HMAC and the comparison of
// the two values; only the verdict is public.
bool pkcs12_mac_check() {
    PKCS12 *p12 = PKCS12_init(NID_pkcs7_data);
    if (p12 == nullptr ||
        !ASN1_OCTET_STRING_set(p12->authsafes->d.data, reinterpret_cast<const unsigned char *>("content"), 7)) {
        PKCS12_free(p12);
        return false;
    }
    unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string pass = "kovrel-pass";
    const bool made = PKCS12_set_mac(p12, pass.c_str(), static_cast<int>(pass.size()), salt, 8, 1, nullptr) == 1;
    ASN1_OCTET_STRING *stored = p12->mac->dinfo->digest;
    auto verdict = [&]() {
        secret(pass.data(), pass.size());
        secret(stored->data, static_cast<size_t>(stored->length));
        return make_public(PKCS12_verify_mac(p12, pass.c_str(), static_cast<int>(pass.size())));
    };
    const int good = verdict();
    stored->data[0] ^= 1;
    const int first = verdict();
    stored->data[0] ^= 1;
    stored->data[stored->length - 1] ^= 0x80;
    const int last = verdict();
    PKCS12_free(p12);
    return made && good == 1 && first == 0 && last == 0;
}

// The check that refuses an all-zero X25519 or X448 secret: only the
// verdict is public.
bool tls_derived_secret_check() {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_name(nullptr, "X25519", nullptr);
    EVP_PKEY *key = nullptr;
    const bool made = ctx != nullptr && EVP_PKEY_init_keygen(ctx) > 0 && EVP_PKEY_generate(ctx, &key) == 1;
    EVP_PKEY_CTX_release(ctx);
    Bytes zero(32, 0), last(32, 0), first(32, 0);
    last[31] = 0x80;
    first[0] = 1;
    int verdicts[3] = {};
    const Bytes *secrets[3] = {&zero, &last, &first};
    for (int i = 0; i < 3 && made; ++i) {
        secret(*secrets[i]);
        verdicts[i] = make_public(ssl_check_derived_secret(key, secrets[i]->data(), secrets[i]->size()));
    }
    EVP_PKEY_release(key);
    return made && verdicts[0] == 0 && verdicts[1] == 1 && verdicts[2] == 1;
}

// The TLS key derivations on a connection, its secrets marked: every key,
// IV and Finished value they hand on is made public and compared with a
// run on public inputs.
struct KexRun {
    SSL_CTX *ctx = nullptr;
    SSL *s = nullptr;
    SSL_CONNECTION *sc = nullptr;
    Bytes out;
    explicit KexRun(const SSL_PROTOCOL_METHOD *m, const SSL_CIPHER_SUITE *suite) {
        ctx = SSL_CTX_create(m);
        s = ctx != nullptr ? SSL_new(ctx) : nullptr;
        if (s == nullptr) {
            return;
        }
        sc = reinterpret_cast<SSL_CONNECTION *>(s);
        sc->session = SSL_SESSION_create();
        sc->server = 1;
        sc->tls_state.new_suite = suite;
        sc->session->cipher = suite;
        capture.attach(sc);
        // The transcript starts as the handshake set-up starts it.
        if (kvrl::ssl::transcript_reset(sc) != 1) {
            sc = nullptr;
        }
    }
    // Appends the keys, IVs and MAC keys handed to the record layer so far.
    void collect() {
        for (const ssl_test::NewLayer &k : capture.installed) {
            out.insert(out.end(), k.key.begin(), k.key.end());
            out.insert(out.end(), k.iv.begin(), k.iv.end());
            out.insert(out.end(), k.mac_key.begin(), k.mac_key.end());
        }
        capture.installed.clear();
    }
    ssl_test::LayerCapture capture;
    ~KexRun() {
        SSL_release(s);
        SSL_CTX_release(ctx);
    }
    KexRun(const KexRun &) = delete;
    KexRun &operator=(const KexRun &) = delete;
};

Bytes tls13_schedule_run(bool secrets) {
    KexRun r(kvrl::ssl::tls13_server_method(), ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256"));
    if (r.sc == nullptr) {
        return {};
    }
    using namespace kvrl::ssl;
    SSL_CONNECTION *sc = r.sc;
    Bytes shared(32), hello = hex("0100000403030102"), server_hello = hex("0200000403030304"),
                      flight = hex("0800000200001400000400000000");
    for (size_t i = 0; i < shared.size(); ++i) {
        shared[i] = static_cast<uint8_t>(i * 29 + 3);
    }
    if (secrets) {
        secret(shared);
    }
    unsigned char fin[128];
    size_t len = 0;
    const bool ok =
        transcript_add(sc, hello.data(), hello.size()) &&
        transcript_add(sc, server_hello.data(), server_hello.size()) && tls13_select_record_algorithms(sc) &&
        tls13_save_handshake_traffic_transcript(sc) && ssl_install_shared_secret(sc, shared.data(), shared.size()) &&
        tls13_change_cipher_state(sc, cs_handshake | cs_server | cs_write) &&
        tls13_change_cipher_state(sc, cs_handshake | cs_server | cs_read) &&
        transcript_add(sc, flight.data(), flight.size()) &&
        tls13_final_finish_mac(sc, "server finished", 15, fin) == 32 &&
        tls13_generate_master_secret(sc, tls13_secret(sc, ts_master), tls13_secret(sc, ts_handshake), 0, &len) &&
        tls13_save_server_finished_transcript(sc) &&
        tls13_change_cipher_state(sc, cs_application | cs_server | cs_write) &&
        tls13_change_cipher_state(sc, cs_application | cs_server | cs_read) && tls13_update_key(sc, 1);
    if (!ok) {
        return {};
    }
    r.collect();
    r.out.insert(r.out.end(), fin, fin + 32);
    make_public(r.out);
    return r.out;
}

bool tls13_key_schedule() {
    const Bytes open = tls13_schedule_run(false);
    return !open.empty() && tls13_schedule_run(true) == open;
}

// The check of a received Finished against the secret expected value:
// only the verdict is public, wherever the values differ.
int tls_finished_verdict(const Bytes &expected, const Bytes &received) {
    KexRun r(kvrl::ssl::tls13_server_method(), ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256"));
    if (r.sc == nullptr) {
        return -1;
    }
    SSL_CONNECTION *sc = r.sc;
    // A post-handshake exchange: no keys to install, the digest kept.
    sc->pha_state = PHA_REQUESTED;
    sc->post_handshake_auth_digest = EVP_MD_CTX_new();
    std::memcpy(sc->tls_state.peer_finished_value, expected.data(), expected.size());
    sc->tls_state.peer_finished_value_len = expected.size();
    secret(sc->tls_state.peer_finished_value, expected.size());
    KVRL_PKT_READER pkt;
    kvrl_pkt_reader_init(&pkt, received.data(), received.size());
    const int verdict = tls_process_finished(sc, &pkt) == MSG_RESULT_FINISHED_READING ? 1 : 0;
    ERR_clear_all();
    return verdict;
}

bool tls_finished_check() {
    Bytes expected(32);
    for (size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    Bytes first = expected, last = expected;
    first[0] ^= 1;
    last[31] ^= 0x80;
    return tls_finished_verdict(expected, expected) == 1 && tls_finished_verdict(expected, first) == 0 &&
           tls_finished_verdict(expected, last) == 0;
}

// A TLS 1.3 PSK binder: made from a public PSK, then checked by a server
// whose PSK is secret; only the verdict is public, wherever the binders
// differ.
int psk_binder_run(const Bytes &psk, const Bytes &hello, unsigned char *binder, bool check) {
    KexRun r(kvrl::ssl::tls13_server_method(), ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256"));
    if (r.sc == nullptr) {
        return -1;
    }
    SSL_SESSION *ss = r.sc->session;
    std::memcpy(ss->master_key, psk.data(), psk.size());
    ss->master_key_length = static_cast<uint32_t>(psk.size());
    if (check) {
        secret(ss->master_key, psk.size());
    }
    const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(r.sc);
    const int v = tls_psk_do_binder(r.sc, md, hello.data(), hello.size() - 35, check ? binder : nullptr,
                                    check ? nullptr : binder, ss, check ? 0 : 1, 0);
    ERR_clear_all();
    return v;
}

bool tls13_psk_binder_check() {
    Bytes psk(32), hello = hex("010000230303");
    for (size_t i = 0; i < psk.size(); ++i) {
        psk[i] = static_cast<uint8_t>(i * 7 + 11);
    }
    hello.resize(hello.size() + 35, 0x20);
    unsigned char binder[32];
    if (psk_binder_run(psk, hello, binder, false) != 1) {
        return false;
    }
    make_public(binder, sizeof binder);
    unsigned char first[32], last[32];
    std::memcpy(first, binder, 32);
    std::memcpy(last, binder, 32);
    first[0] ^= 1;
    last[31] ^= 0x80;
    return psk_binder_run(psk, hello, binder, true) == 1 && psk_binder_run(psk, hello, first, true) == 0 &&
           psk_binder_run(psk, hello, last, true) == 0;
}

// A resumed TLS 1.3 schedule from a secret PSK and a secret shared
// secret: the binder key from the early secret, then the handshake secret
// and its traffic keys.
// The keys and the binder key are made public only for the comparison with
// the run on public inputs.
Bytes psk_schedule_run(bool secrets) {
    KexRun r(kvrl::ssl::tls13_server_method(), ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256"));
    if (r.sc == nullptr) {
        return {};
    }
    using namespace kvrl::ssl;
    SSL_CONNECTION *sc = r.sc;
    Bytes psk(32), shared(32), hello = hex("0100000403030102"), server_hello = hex("0200000403030304");
    for (size_t i = 0; i < psk.size(); ++i) {
        psk[i] = static_cast<uint8_t>(i * 7 + 11);
        shared[i] = static_cast<uint8_t>(i * 29 + 3);
    }
    if (secrets) {
        secret(psk);
        secret(shared);
    }
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    unsigned char empty[32], binder_key[32];
    unsigned int n = 0;
    static const unsigned char kLabel[] = "res binder";
    const bool ok = EVP_Digest("", 0, empty, &n, md, nullptr) > 0 &&
                    tls13_generate_secret(sc, md, nullptr, psk.data(), psk.size(), tls13_secret(sc, ts_early)) &&
                    tls13_hkdf_expand(sc, md, tls13_secret(sc, ts_early), kLabel, 10, empty, sizeof empty, binder_key,
                                      sizeof binder_key, 1) &&
                    transcript_add(sc, hello.data(), hello.size()) &&
                    transcript_add(sc, server_hello.data(), server_hello.size()) &&
                    tls13_select_record_algorithms(sc) && tls13_save_handshake_traffic_transcript(sc) &&
                    tls13_derive_handshake_secret(sc, shared.data(), shared.size()) &&
                    tls13_change_cipher_state(sc, cs_handshake | cs_server | cs_write);
    if (!ok) {
        return {};
    }
    r.collect();
    r.out.insert(r.out.end(), binder_key, binder_key + sizeof binder_key);
    make_public(r.out);
    return r.out;
}

bool tls13_psk_schedule() {
    const Bytes open = psk_schedule_run(false);
    return !open.empty() && psk_schedule_run(true) == open;
}

// The HMAC of the TLS 1.3 binder MAC (tls13_hmac) under a secret key and
// over a secret message, RFC 4231 cases 2 and 6 with SHA-256 and SHA-384:
// only the tag and its length are public.
bool tls13_hmac_secret_key() {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD *sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    bool all = ctx != nullptr && sha256 != nullptr && sha384 != nullptr;
    const std::string m2 = "what do ya want for nothing?",
                      m6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct {
        const EVP_MD *md;
        Bytes key;
        const std::string &msg;
        const char *tag;
    } const cases[] = {
        {sha256, Bytes{'J', 'e', 'f', 'e'}, m2, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {sha384, Bytes{'J', 'e', 'f', 'e'}, m2,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {sha256, Bytes(131, 0xaa), m6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {sha384, Bytes(131, 0xaa), m6,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    };
    for (const auto &c : cases) {
        if (!all) {
            break;
        }
        Bytes key = c.key, msg(c.msg.begin(), c.msg.end()), out(64);
        secret(key);
        secret(msg);
        const size_t n =
            make_public(tls13_hmac(ctx, c.md, key.data(), key.size(), msg.data(), msg.size(), out.data(), out.size()));
        make_public(out);
        out.resize(n);
        all = all && out == hex(c.tag);
    }
    EVP_MD_free(sha384);
    EVP_MD_free(sha256);
    SSL_CTX_release(ctx);
    return all;
}

// TLS 1.2: the master secret from a secret pre-master secret, then the key
// block and both directions' keys, and the Finished value.
Bytes tls12_derivation_run(bool secrets) {
    KexRun r(kvrl::ssl::tls12_generic_method(), ssl3_cipher_by_standard_name("TLS_RSA_WITH_AES_128_CBC_SHA256"));
    if (r.sc == nullptr) {
        return {};
    }
    using namespace kvrl::ssl;
    SSL_CONNECTION *sc = r.sc;
    unsigned char *pms = static_cast<unsigned char *>(KOVREL_malloc(48));
    if (pms == nullptr) {
        return {};
    }
    for (size_t i = 0; i < 48; ++i) {
        pms[i] = static_cast<uint8_t>(i * 17 + 1);
    }
    if (secrets) {
        secret(pms, 48);
    }
    const Bytes messages = hex("14000000");
    unsigned char fin[64];
    const bool ok = ssl_generate_master_secret(sc, pms, 48, 1) && tls1_setup_key_block(sc) &&
                    tls1_change_cipher_state(sc, cs_client | cs_write) &&
                    tls1_change_cipher_state(sc, cs_server | cs_write) &&
                    transcript_add(sc, messages.data(), messages.size()) &&
                    tls1_compute_finished_mac(sc, "client finished", 15, fin) == 12;
    if (!ok) {
        return {};
    }
    r.collect();
    r.out.insert(r.out.end(), fin, fin + 12);
    make_public(r.out);
    return r.out;
}

bool tls12_key_derivation() {
    const Bytes open = tls12_derivation_run(false);
    return !open.empty() && tls12_derivation_run(true) == open;
}

// The key-log line of a secret: written digit by digit without a branch
// or a table on the secret's bytes.
std::string g_key_log_line;
bool tls_key_log_line() {
    KexRun r(kvrl::ssl::tls13_server_method(), ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256"));
    if (r.sc == nullptr) {
        return false;
    }
    SSL_CTX_set_key_log_callback(r.ctx, [](const SSL *, const char *line) {
        // The length is public (label, random and secret lengths); the
        // digits are not, so the line is not scanned for its end.
        g_key_log_line.assign(line, 1 + 1 + 64 + 1 + 12);
    });
    Bytes key = hex("00ff10af9e5a");
    secret(key);
    const int ok = ssl_log_labelled_secret(r.sc, "X", key.data(), key.size());
    make_public(g_key_log_line.data(), g_key_log_line.size());
    return ok == 1 && g_key_log_line.size() == 1 + 1 + 64 + 1 + 12 &&
           g_key_log_line.compare(g_key_log_line.size() - 12, 12, "00ff10af9e5a") == 0;
}

// The tag a forger offers is compared with the one computed; how many of its
// bytes match must not show.  (GHASH's table lookups depend on the key and
// the data, as gcm128.cpp says, so those stay public here.)
bool gcm_tag_check() {
    const Bytes key = hex("feffe9928665731c6d6a8f9467308308"), iv = hex("cafebabefacedbaddecaf888"),
                aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
                ct =
                    hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
                        "ac84aa051ba30b396a0aac973d58e091");
    AES_KEY ks;
    kvrl_vpaes_set_encrypt_key(key.data(), 128, &ks);
    auto verdict = [&](const Bytes &tag) {
        GCM128_CONTEXT gcm;
        CRYPTO_gcm128_init(&gcm, &ks, kvrl_vpaes_encrypt_portable);
        Bytes pt(ct.size());
        if (CRYPTO_gcm128_setiv(&gcm, iv.data(), iv.size()) != 0 ||
            CRYPTO_gcm128_aad(&gcm, aad.data(), aad.size()) != 0 ||
            CRYPTO_gcm128_decrypt(&gcm, ct.data(), pt.data(), pt.size()) != 0) {
            return -2;
        }
        secret(tag);
        return make_public(CRYPTO_gcm128_finish(&gcm, tag.data(), tag.size()));
    };
    Bytes tag = hex("5bc94fbc3221a5db94fae95ae7121a47");
    const int right = verdict(tag);
    tag[15] ^= 1;
    const int wrong = verdict(tag);
    return right == 0 && wrong == 1;
}

// GHASH with the hash key, the state and the data secret: 20 blocks and
// one multiplication, against the same routines on the same inputs made
// public; then a whole GCM seal with secret key and plaintext (McGrew-Viega
// case 4).  Each nibble's table entry is made under masks, not looked up
// at the nibble (gcm128.cpp): a lookup there would show here as a use of a
// secret-derived index.
bool ghash_table() {
    Bytes h = hex("66e94bd4ef8a2c3b884cfa59ca342b2e"), xi = hex("0388dace60b6a392f328c2b971b2fe78");
    Bytes data(20 * 16);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 151 + 7);
    }
    uint64_t ref_table[16][2];
    kvrl_gcm_init_4bit(ref_table, h.data());
    Bytes want = xi;
    kvrl_gcm_ghash_4bit(want.data(), ref_table, data.data(), data.size());
    kvrl_gcm_gmult_4bit(want.data(), ref_table);
    secret(h);
    secret(xi);
    secret(data);
    uint64_t table[16][2];
    kvrl_gcm_init_4bit(table, h.data());
    kvrl_gcm_ghash_4bit(xi.data(), table, data.data(), data.size());
    kvrl_gcm_gmult_4bit(xi.data(), table);
    make_public(xi);
    KOVREL_mem_wipe(table, sizeof table);

    const Bytes key = hex("feffe9928665731c6d6a8f9467308308"), iv = hex("cafebabefacedbaddecaf888"),
                aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    Bytes pt =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
            "b16aedf5aa0de657ba637b39");
    const SecretKey ks(key);
    secret(pt);
    GCM128_CONTEXT gcm;
    CRYPTO_gcm128_init(&gcm, &ks.enc, kvrl_vpaes_encrypt_portable);
    Bytes ct(pt.size()), tag(16);
    const bool sealed = CRYPTO_gcm128_setiv(&gcm, iv.data(), iv.size()) == 0 &&
                        CRYPTO_gcm128_aad(&gcm, aad.data(), aad.size()) == 0 &&
                        CRYPTO_gcm128_encrypt(&gcm, pt.data(), ct.data(), pt.size()) == 0;
    CRYPTO_gcm128_tag(&gcm, tag.data(), tag.size());
    make_public(ct);
    make_public(tag);
    KOVREL_mem_wipe(&gcm, sizeof gcm);
    return xi == want && sealed &&
           ct == hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
                     "1ba30b396a0aac973d58e091") &&
           tag == hex("5bc94fbc3221a5db94fae95ae7121a47");
}

// RFC 5297 A.1, decrypted under secret keys by the SIV context over the
// provider's AES-128-CBC (S2V's CMAC) and AES-128-CTR.
bool siv_tag_check() {
    const Bytes aad = hex("101112131415161718191a1b1c1d1e1f2021222324252627"),
                out = hex("85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c");
    Bytes key = hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    secret(key);
    EVP_CIPHER *cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER *ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    auto decrypt = [&](const Bytes &in, Bytes &pt) {
        SIV128_CONTEXT *s = kvrl_siv128_new(key.data(), 16, cbc, ctr, nullptr, nullptr);
        int ok = -2;
        if (s != nullptr && kvrl_siv128_aad(s, aad.data(), aad.size()) == 1 &&
            kvrl_siv128_set_tag(s, in.data(), 16) == 1) {
            ok = kvrl_siv128_decrypt(s, in.data() + 16, pt.data(), pt.size());
        }
        kvrl_siv128_cleanup(s);
        KVRL_FREE(s);
        make_public(pt);
        return make_public(ok);
    };
    Bytes pt(out.size() - 16), forged = out;
    forged[3] ^= 4;
    const bool usable = cbc != nullptr && ctr != nullptr;
    const int right = usable ? decrypt(out, pt) : -3;
    const bool text = pt == hex("112233445566778899aabbccddee");
    const int wrong = usable ? decrypt(forged, pt) : -3;
    EVP_CIPHER_free(cbc);
    EVP_CIPHER_free(ctr);
    ERR_clear_all();
    return right == 1 && text && wrong == 0 && pt == Bytes(pt.size(), 0);
}

// RFC 7253 A (the 16-byte message with 16 bytes of associated data),
// decrypted under secret keys.
bool ocb_tag_check() {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f"), nonce = hex("bbaa99887766554433221104"),
                aad = hex("000102030405060708090a0b0c0d0e0f"),
                out = hex("571d535b60b277188be5147170a9a22c3ad7a4ff3835b8c5701c1ccec8fc3358");
    const SecretKey k(key);
    auto verdict = [&](const Bytes &in, Bytes &pt) {
        OCB128_CONTEXT ocb;
        if (CRYPTO_ocb128_init(&ocb, &k.enc, &k.dec, kvrl_vpaes_encrypt_portable, kvrl_vpaes_decrypt_portable,
                               nullptr) != 1) {
            return -2;
        }
        int v = -2;
        if (CRYPTO_ocb128_setiv(&ocb, nonce.data(), nonce.size(), 16) == 1 &&
            CRYPTO_ocb128_aad(&ocb, aad.data(), aad.size()) == 1 &&
            CRYPTO_ocb128_decrypt(&ocb, in.data(), pt.data(), pt.size()) == 1) {
            v = make_public(CRYPTO_ocb128_finish(&ocb, in.data() + pt.size(), 16));
        }
        CRYPTO_ocb128_cleanup(&ocb);
        return v;
    };
    Bytes pt(16), forged = out;
    forged[31] ^= 0x10;
    const int right = verdict(out, pt);
    make_public(pt);  // released only after the verdict, by the caller
    const bool text = pt == hex("000102030405060708090a0b0c0d0e0f");
    return right == 0 && text && verdict(forged, pt) == 1;
}

// RFC 3394 4.1 and RFC 5649 6 (the 20-byte key), unwrapped under secret keys.
bool key_wrap_check() {
    const Bytes kek = hex("000102030405060708090a0b0c0d0e0f"),
                wrapped = hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"),
                kek_pad = hex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8"),
                wrapped_pad = hex("138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a");
    const SecretKey k(kek), kp(kek_pad);
    auto unwrap = [&](const SecretKey &key, const Bytes &in, bool pad, Bytes &out) {
        const size_t n =
            pad ? CRYPTO_128_unwrap_pad(&key.dec, nullptr, out.data(), in.data(), in.size(),
                                        kvrl_vpaes_decrypt_portable)
                : CRYPTO_128_unwrap(&key.dec, nullptr, out.data(), in.data(), in.size(), kvrl_vpaes_decrypt_portable);
        make_public(out);
        return make_public(n);
    };
    Bytes out(24), forged = wrapped, forged_pad = wrapped_pad;
    forged[20] ^= 1;
    forged_pad[30] ^= 1;
    const bool plain = unwrap(k, wrapped, false, out) == 16 &&
                       Bytes(out.begin(), out.begin() + 16) == hex("00112233445566778899aabbccddeeff");
    const bool padded = unwrap(kp, wrapped_pad, true, out) == 20 &&
                        Bytes(out.begin(), out.begin() + 20) == hex("c37b7e6492584340bed12207808941155068f738");
    return plain && padded && unwrap(k, forged, false, out) == 0 && unwrap(kp, forged_pad, true, out) == 0;
}

// The padded unwrap's verdict under a secret KEK (RFC 5649 section 6: the
// 7-byte key in one block and the 20-byte key in three), on every way a
// wrapping can be bad: a damaged block, and wrappings made with the KEK in
// public whose prefix, stated length or padding is wrong.  Each verdict
// joins the prefix, the length and the padding without a branch; only
// the answer and, for a sound wrapping, the key's length become public.
bool key_wrap_pad_unwrap() {
    const Bytes kek = hex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8"), key7 = hex("466f7250617369"),
                key20 = hex("c37b7e6492584340bed12207808941155068f738");
    AES_KEY pub;
    kvrl_vpaes_set_encrypt_key(kek.data(), 192, &pub);
    // A wrapping of data with the given 4-byte prefix and stated length.
    auto wrap_raw = [&](uint32_t prefix, uint32_t mli, const Bytes &data) {
        Bytes aiv(8), out(data.size() + 8);
        kvrl::store_be32(aiv.data(), prefix);
        kvrl::store_be32(aiv.data() + 4, mli);
        if (data.size() == 8) {
            Bytes block(aiv);
            block.insert(block.end(), data.begin(), data.end());
            kvrl_vpaes_encrypt_portable(block.data(), out.data(), &pub);
        } else if (CRYPTO_128_wrap(&pub, aiv.data(), out.data(), data.data(), data.size(),
                                   kvrl_vpaes_encrypt_portable) != out.size()) {
            out.clear();
        }
        return out;
    };
    const SecretKey k(kek);
    // The key's length, or 0; what is left in the output is checked too: a
    // refused unwrap leaves none of the decrypted bytes.
    auto unwrap = [&](const Bytes &in, Bytes &out) {
        out.assign(in.size(), 0xAA);
        const size_t n =
            CRYPTO_128_unwrap_pad(&k.dec, nullptr, out.data(), in.data(), in.size(), kvrl_vpaes_decrypt_portable);
        make_public(out);
        return make_public(n);
    };
    constexpr uint32_t kPrefix = 0xA65959A6;
    Bytes one = hex("afbeb0f07dfbf5419200f2ccb50bb24f"),
          three = hex("138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a");
    Bytes out;
    bool all = unwrap(one, out) == 7 && Bytes(out.begin(), out.begin() + 7) == key7 && unwrap(three, out) == 20 &&
               Bytes(out.begin(), out.begin() + 20) == key20;
    Bytes padded20 = key20;
    padded20.resize(24, 0);
    Bytes padded7 = key7;
    padded7.push_back(0);
    Bytes dirty20 = padded20, dirty7 = padded7;
    dirty20[22] = 1;
    dirty7[7] = 0x80;
    auto damaged = [](Bytes b, size_t at) {
        b[at] ^= 1;
        return b;
    };
    const Bytes bad[] = {
        damaged(one, 3),
        damaged(three, 30),
        wrap_raw(kPrefix ^ 0x100, 7, padded7),  // the prefix
        wrap_raw(kPrefix, 9, padded7),          // longer than the block
        wrap_raw(kPrefix, 0, padded7),          // empty
        wrap_raw(kPrefix, 16, padded20),        // fits in fewer blocks
        wrap_raw(kPrefix, 25, padded20),        // longer than the blocks
        wrap_raw(kPrefix, 7, dirty7),           // a padding byte set
        wrap_raw(kPrefix, 20, dirty20),
    };
    // The same wrappings with a sound prefix, length and padding open: the
    // cases above differ from a good one only where they say.
    all = all && unwrap(wrap_raw(kPrefix, 7, padded7), out) == 7 && unwrap(wrap_raw(kPrefix, 20, padded20), out) == 20;
    for (const Bytes &b : bad) {
        all = all && !b.empty() && unwrap(b, out) == 0 &&
              std::all_of(out.begin(), out.begin() + static_cast<long>(b.size() - 8), [](uint8_t v) { return v == 0; });
    }
    return all;
}

// One message through an envelope cipher context under key: its output,
// made public; empty when a step fails (the verdict, made public too).
Bytes envelope_run(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc) {
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> c(EVP_CIPHER_fetch(nullptr, name, nullptr));
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    if (!c || !ctx) {
        return {};
    }
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    const bool ok =
        EVP_CipherInit_ex2(ctx.get(), c.get(), key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0, nullptr) ==
            1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        make_public(EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size()))) == 1 &&
        make_public(EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2)) == 1;
    make_public(out);
    ERR_clear_all();
    if (!ok) {
        return {};
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// AES through the provider ciphers under secret keys: the key schedule of
// each key length and a few blocks of ECB, CBC, CBC-CTS and CTR each way (FIPS 197
// C.1 to C.3 as ECB, SP 800-38A F.2.1 and F.5.5).  The key set-up and the
// rounds of the form the provider picks must touch no address by the key.
bool provider_aes_secret_key() {
    const struct {
        const char *name, *key, *iv, *in, *out;
    } cases[] = {
        {"AES-128-ECB", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"AES-192-ECB", "000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"AES-256-ECB", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"AES-128-CBC", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {"AES-256-CTR", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"},
        // CBC with ciphertext stealing (CS1, its default): a partial last
        // block stolen through the cipher's CBC routine (ACVP CS1 2103).
        {"AES-128-CBC-CTS", "d616101e6ba31cf80e62a6ec8fc74f6f", "7e1e4e5e1a29465bf5987e5020dde649",
         "25e5e1339994fd97a82cfe9b3297e52a64ee0d8914ea206052e7f217c0ef88f333b1e705074b38e4a025098b036ee0017a66db17ba82"
         "210deae97ed1789dbcb2b8020a12985f914006c80c35f70b4ad1b96bb47da140f63dc48065998b3facac5a01964d40996c2fe47d58b1"
         "c0e58d50830a11244917b34f504aac058f75bd5e79cc1b855bcddbca90fe94548f46877186f40f499e25797686f21b1b",
         "d751512c2c7548a71daa70fdaba2a30f15eb09df75d398a03e8cde6f80fbe3335db3c98ef4188692e03bf99ff3bffbf6fa256ee4c06b"
         "936dce72a553fd2d6358dc39392cd84a84f057cf77f834dd157f98f97a79187c883f6c020ee2eea495a91eb272c1308c19ed7402198e"
         "6fd02384f53ddda839d55c902e8e5c01ff3b66a0fed0987d21834a7f36a49bc32452b2dbef92ef40fa4bd25122b39e58"},
    };
    bool all = true;
    for (const auto &c : cases) {
        Bytes key = hex(c.key);
        secret(key);
        const Bytes iv = hex(c.iv), in = hex(c.in), out = hex(c.out);
        all = all && envelope_run(c.name, key, iv, in, true) == out && envelope_run(c.name, key, iv, out, false) == in;
    }
    return all;
}

// AES key wrap through the provider ciphers under secret KEKs and keys:
// RFC 3394 4.1 and 4.6, RFC 5649 section 6 (the 20-byte key), both ways,
// and a damaged wrapping whose integrity check fails with only the
// verdict public.
bool provider_aes_wrap_secret_kek() {
    const struct {
        const char *name, *kek, *key, *wrapped;
    } cases[] = {
        {"AES-128-WRAP", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
        {"AES-256-WRAP", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
         "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
        {"AES-192-WRAP-PAD", "5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8",
         "c37b7e6492584340bed12207808941155068f738",
         "138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a"},
    };
    bool all = true;
    for (const auto &c : cases) {
        Bytes kek = hex(c.kek), key = hex(c.key);
        secret(kek);
        secret(key);
        const Bytes wrapped = hex(c.wrapped);
        Bytes forged = wrapped;
        forged[forged.size() - 3] ^= 1;
        all = all && envelope_run(c.name, kek, {}, key, true) == wrapped &&
              envelope_run(c.name, kek, {}, wrapped, false) == hex(c.key) &&
              envelope_run(c.name, kek, {}, forged, false).empty();
    }
    return all;
}

// RFC 4231 cases 2 and 6 (a key longer than the block is hashed first)
// under secret keys and messages, through the HMAC context over SHA-256.
bool hmac_secret_key() {
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    HMAC_CTX *h = kvrl_hmac_ctx_new();
    if (md == nullptr || h == nullptr) {
        return false;
    }
    auto tag = [&](Bytes key, Bytes msg) {
        secret(key);
        secret(msg);
        Bytes out(32);
        unsigned int len = 0;
        const bool ok = kvrl_hmac_init(h, key.data(), static_cast<int>(key.size()), md, nullptr) &&
                        kvrl_hmac_update(h, msg.data(), msg.size()) && kvrl_hmac_final(h, out.data(), &len);
        make_public(out);
        return ok && make_public(len) == 32 ? out : Bytes{};
    };
    const std::string m2 = "what do ya want for nothing?",
                      m6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    const bool short_key = tag(Bytes{'J', 'e', 'f', 'e'}, Bytes(m2.begin(), m2.end())) ==
                           hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const bool long_key = tag(Bytes(131, 0xaa), Bytes(m6.begin(), m6.end())) ==
                          hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    kvrl_hmac_ctx_free(h);
    EVP_MD_free(md);
    return short_key && long_key;
}

// RFC 4231 cases 2 and 6 with SHA-512, whose core has 64-bit words and
// 128-byte blocks.
bool hmac_sha512_secret_key() {
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    HMAC_CTX *h = kvrl_hmac_ctx_new();
    if (md == nullptr || h == nullptr) {
        return false;
    }
    auto tag = [&](Bytes key, const std::string &text) {
        Bytes msg(text.begin(), text.end());
        secret(key);
        secret(msg);
        Bytes out(64);
        unsigned int len = 0;
        const bool ok = kvrl_hmac_init(h, key.data(), static_cast<int>(key.size()), md, nullptr) &&
                        kvrl_hmac_update(h, msg.data(), msg.size()) && kvrl_hmac_final(h, out.data(), &len);
        make_public(out);
        return ok && make_public(len) == 64 ? out : Bytes{};
    };
    const bool short_key = tag(Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?") ==
                           hex("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
                               "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
    const bool long_key = tag(Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First") ==
                          hex("80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
                              "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598");
    kvrl_hmac_ctx_free(h);
    EVP_MD_free(md);
    return short_key && long_key;
}

// A key and IV derived from a secret password and salt (SHA-256 blocks, as
// sha256sum gives them).
bool bytes_to_key_secret() {
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (aes == nullptr || md == nullptr) {
        return false;
    }
    Bytes pass{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}, salt = hex("0102030405060708");
    secret(pass);
    secret(salt);
    Bytes key(32), iv(16);
    const int n =
        EVP_BytesToKey(aes, md, salt.data(), pass.data(), static_cast<int>(pass.size()), 2, key.data(), iv.data());
    make_public(key);
    make_public(iv);
    EVP_MD_free(md);
    EVP_CIPHER_free(aes);
    return n == 32 && key == hex("ec6c0389c00c123b615172b385c06fade955fc3a7e340907daf3b8ebabf55435") &&
           iv == hex("b6df3a36830910931e284dddf5fb419b");
}

// ---------------------------------------------------------------------------
// Base64 of a key, as in a PEM body: the bytes and the characters that
// carry them are secret; the length, and so where the padding and the
// line ends stand, is not.

bool base64_encode() {
    const Bytes data = hex("00112233445566778899aabbccddeeff01");
    secret(data);
    unsigned char block[25];
    const int n = make_public(EVP_EncodeBlock(block, data.data(), static_cast<int>(data.size())));
    make_public(block, sizeof block);
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    EVP_EncodeInit(ctx);
    unsigned char lines[26];
    int outl = 0;
    const int update = EVP_EncodeUpdate(ctx, lines, &outl, data.data(), static_cast<int>(data.size()));
    int last = 0;
    EVP_EncodeFinal(ctx, lines, &last);
    EVP_ENCODE_CTX_free(ctx);
    make_public(lines, sizeof lines);
    const std::string_view want = "ABEiM0RVZneImaq7zN3u/wE=";
    return n == 24 && std::string_view(reinterpret_cast<char *>(block)) == want && update == 1 && outl == 0 &&
           last == 25 && std::string_view(reinterpret_cast<char *>(lines), 25) == std::string(want) + "\n";
}

bool base64_decode() {
    const std::string_view text = "ABEiM0RVZneImaq7zN3u/wE=\n";
    Bytes t(text.begin(), text.end());
    secret(t.data(), 23);  // the characters in front of the padding
    const Bytes want = hex("00112233445566778899aabbccddeeff01");
    unsigned char block[18];
    const int n = make_public(EVP_DecodeBlock(block, t.data(), 24));
    make_public(block, sizeof block);
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    unsigned char stream[18];
    int outl = 0;
    const int update = make_public(EVP_DecodeUpdate(ctx, stream, &outl, t.data(), static_cast<int>(t.size())));
    EVP_ENCODE_CTX_free(ctx);
    make_public(stream, sizeof stream);
    return n == 18 && Bytes(block, block + 17) == want && block[17] == 0 && update == 0 && make_public(outl) == 17 &&
           Bytes(stream, stream + 17) == want;
}

// ---------------------------------------------------------------------------
// The provider ciphers' padding checks: the decrypted bytes are secret, the
// verdict and the payload length public.

// PKCS#7 removal of a whole last block, good and bad pads of every kind.
bool cipher_unpad_block() {
    bool all = true;
    for (unsigned pad : {1u, 5u, 16u}) {
        for (int fault = 0; fault < 3; ++fault) {
            unsigned char block[16];
            std::memset(block, 0x41, sizeof block);
            std::memset(block + 16 - pad, static_cast<int>(pad), pad);
            if (fault == 1) {
                block[16 - pad] ^= 0x02;  // the far end of the padding
            } else if (fault == 2) {
                block[15] = 0;  // a pad byte of zero
            }
            secret(block, sizeof block);
            size_t len = 16;
            const bool ok = kvrl_cipher_unpadblock(block, &len, 16) != 0;
            ERR_clear_all();
            all = all && ok == (fault == 0) && (!ok || len == 16 - pad);
        }
    }
    return all;
}

int fixed_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    std::memset(buf, 0xEE, len);
    return 1;
}

// A TLS 1.0 CBC record (payload, 20-byte MAC, padding): the padding and
// MAC found without a branch or an address on the record's bytes.
bool cipher_tls_unpad_block() {
    kvrl_bn_set_sources(fixed_random, nullptr);
    bool all = true;
    for (unsigned padlen : {0u, 7u, 40u}) {
        for (bool good : {true, false}) {
            const size_t payload = 11, mac_size = 20, total = payload + mac_size + padlen + 1;
            Bytes rec(total);
            for (size_t i = 0; i < total; ++i) rec[i] = static_cast<uint8_t>(i + 1);
            std::memset(rec.data() + payload + mac_size, static_cast<int>(padlen), padlen + 1);
            if (!good) {
                rec[payload + mac_size] ^= 0x80;
            }
            secret(rec);
            size_t len = rec.size();
            unsigned char *mac = nullptr;
            int owned = 0;
            const bool ok =
                kvrl_cipher_tlsunpadblock(nullptr, 0x0301, rec.data(), &len, 16, &mac, &owned, mac_size, 0) != 0;
            if (!ok || mac == nullptr) {
                all = false;
                continue;
            }
            make_public(mac, mac_size);
            len = make_public(len);  // public with the MAC's verdict
            const Bytes got(mac, mac + mac_size);
            KVRL_FREE(mac);
            const Bytes real(rec.begin() + payload, rec.begin() + static_cast<long>(payload + mac_size));
            make_public(real);
            if (good) {
                all = all && len == payload && got == real;
            } else {
                all = all && len == total - mac_size && got == Bytes(mac_size, 0xEE);
            }
        }
    }
    kvrl_bn_set_sources(nullptr, nullptr);
    return all;
}

// The MAC of a CBC-decrypted TLS record: the data length (where the padding
// starts), the data and the key are secret; only the record's total length
// is public.
bool tls_cbc_record_mac() {
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    if (md == nullptr) {
        return false;
    }
    bool all = true;
    const size_t total = 300;
    for (size_t pad : {size_t{1}, size_t{100}, size_t{256}}) {
        Bytes header(13, 0x17), record(total), key(32, 0x4b);
        for (size_t i = 0; i < total; ++i) record[i] = static_cast<uint8_t>(i * 7 + 1);
        // The plain HMAC of header and data, from public copies.
        size_t len = total - 32 - pad;
        Bytes msg(header);
        msg.insert(msg.end(), record.begin(), record.begin() + static_cast<long>(len));
        unsigned char expect[32];
        unsigned int elen = 0;
        HMAC_CTX *h = kvrl_hmac_ctx_new();
        all = all && h != nullptr && kvrl_hmac_init(h, key.data(), 32, md.get(), nullptr) &&
              kvrl_hmac_update(h, msg.data(), msg.size()) && kvrl_hmac_final(h, expect, &elen);
        kvrl_hmac_ctx_free(h);
        secret(record);
        secret(key);
        secret(len);
        unsigned char out[32];
        size_t outl = 0;
        const bool ok = kvrl::macs::tls_cbc_record_mac(md.get(), out, &outl, header.data(), record.data(), len, total,
                                                       key.data(), key.size()) == 1;
        make_public(out, sizeof out);
        all = all && ok && outl == 32 && std::memcmp(out, expect, 32) == 0;
    }
    return all;
}

// A CBC record's padding and MAC check as the record layer runs it after
// decryption (RFC 5246 section 6.2.3.2; Lucky Thirteen): the decrypted
// record and the MAC key are secret, the padding is removed and the MAC
// computed over as many blocks whatever the padding, and only the verdict
// becomes public.
bool tls_cbc_record_check() {
    kvrl_bn_set_sources(fixed_random, nullptr);
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> aes(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    if (aes == nullptr || md == nullptr) {
        return false;
    }
    bool all = true;
    for (size_t pad : {size_t{0}, size_t{7}, size_t{200}}) {
        for (bool good : {true, false}) {
            const size_t data = 37, mac_size = 32, total = data + mac_size + pad + 1;
            Bytes key(16, 0x11), iv(16, 0x22), mackey(32, 0x33);
            secret(mackey);
            KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
            KVRL_RECORD_LAYER *rl = nullptr;
            if (kvrl_tls_record_method.new_record_layer(
                    nullptr, nullptr, 0x0303, 1, 0, 3, 0, nullptr, 0, nullptr, key.data(), key.size(), iv.data(),
                    iv.size(), mackey.data(), mackey.size(), nullptr, aes.get(), 0, 855, md.get(), nullptr, nullptr,
                    nullptr, nullptr, nullptr, 0, none, none, nullptr, nullptr, nullptr, &rl) != 1) {
                return false;
            }
            // The record's MAC, made in public over a public copy.
            Bytes rec(total);
            for (size_t i = 0; i < data; ++i) rec[i] = static_cast<uint8_t>(i * 5 + 3);
            make_public(mackey);
            Bytes mac_in = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, 0, static_cast<uint8_t>(data)};
            mac_in.insert(mac_in.end(), rec.begin(), rec.begin() + static_cast<long>(data));
            size_t outl = 0;
            if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA2-256", nullptr, mackey.data(), mackey.size(), mac_in.data(),
                          mac_in.size(), rec.data() + data, mac_size, &outl) == nullptr) {
                return false;
            }
            std::memset(rec.data() + data + mac_size, static_cast<int>(pad), pad + 1);
            if (!good) {
                rec[data + mac_size] ^= 0x04;
            }
            secret(rec);
            size_t len = total;
            unsigned char *mac = nullptr;
            int owned = 0;
            const int stripped =
                tls_rl_strip_cbc_padding_and_mac(&len, total, rec.data(), &mac, &owned, 16, mac_size, 0, nullptr);
            TLS_RECORD_SLOT r{};
            r.type = 23;
            r.length = len;
            r.received_length = total;
            r.data = r.input = rec.data();
            unsigned char computed[32];
            const int ok = stripped == 1 ? tls_1_funcs.mac(rl, &r, computed, 0) : 0;
            const int differ = make_public(CRYPTO_mem_differ(computed, mac, mac_size));
            const bool same = ok == 1 && differ == 0;
            all = all && make_public(stripped) == 1 && same == good;
            KVRL_FREE(mac);
            kvrl_tls_record_method.free(rl);
        }
    }
    kvrl_bn_set_sources(nullptr, nullptr);
    return all;
}

// A TLS 1.2 record's MAC as the writing record layer makes it, on the
// keyed states of the HMAC core kept from the key: the MAC key and the
// record's data are secret, the data's length is public.
bool tls_record_mac_sending() {
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> aes(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    bool all = aes != nullptr;
    for (const char *digest : {"SHA1", "SHA2-256", "SHA2-384"}) {
        kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, digest, nullptr));
        if (!all || md == nullptr) {
            return false;
        }
        const size_t mac_size = static_cast<size_t>(EVP_MD_get_size(md.get()));
        Bytes key(16, 0x11), iv(16, 0x22), mackey(mac_size, 0x33), data(100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
        // The expected MAC, made in public.
        Bytes mac_in = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, 0, static_cast<uint8_t>(data.size())};
        mac_in.insert(mac_in.end(), data.begin(), data.end());
        unsigned char expect[64];
        size_t outl = 0;
        if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, mackey.data(), mackey.size(), mac_in.data(),
                      mac_in.size(), expect, sizeof expect, &outl) == nullptr) {
            return false;
        }
        secret(mackey);
        KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
        KVRL_RECORD_LAYER *rl = nullptr;
        if (kvrl_tls_record_method.new_record_layer(
                nullptr, nullptr, 0x0303, 1, 1, 3, 0, nullptr, 0, nullptr, key.data(), key.size(), iv.data(), iv.size(),
                mackey.data(), mackey.size(), nullptr, aes.get(), 0, 855, md.get(), nullptr, nullptr, nullptr, nullptr,
                nullptr, 0, none, none, nullptr, nullptr, nullptr, &rl) != 1) {
            return false;
        }
        make_public(mackey);
        secret(data);
        TLS_RECORD_SLOT r{};
        r.type = 23;
        r.length = data.size();
        r.data = r.input = data.data();
        unsigned char computed[64];
        const int ok = tls_1_funcs.mac(rl, &r, computed, 1);
        make_public(computed, mac_size);
        all = all && ok == 1 && outl == mac_size && std::memcmp(computed, expect, mac_size) == 0;
        kvrl_tls_record_method.free(rl);
    }
    return all;
}

// TLS 1.3 padding removal: the inner plaintext is secret; only the
// content's length and type become public, not where the zeros were.
bool tls13_padding_removal() {
    bool all = true;
    // Whole eight-byte words and a record with a short last word.
    for (auto [content, size] :
         {std::pair{size_t{1}, size_t{64}}, std::pair{size_t{20}, size_t{64}}, std::pair{size_t{63}, size_t{64}},
          std::pair{size_t{3}, size_t{61}}, std::pair{size_t{58}, size_t{61}}, std::pair{size_t{2}, size_t{5}}}) {
        KVRL_RECORD_LAYER rl{};
        rl.version = 0x0304;
        rl.alert = -1;
        Bytes plain(size, 0);
        for (size_t i = 0; i < content; ++i) plain[i] = static_cast<uint8_t>(i + 1);
        plain[content] = 23;
        secret(plain);
        TLS_RECORD_SLOT r{};
        r.type = 23;
        r.length = plain.size();
        r.data = r.input = plain.data();
        const int ok = tls_1_3_funcs.post_process_record(&rl, &r);
        all = all && ok == 1 && r.type == 23 && r.length == content;
    }
    return all;
}

// Whole records opened by the reading record layer under secret keys, as
// they come off the wire: TLS 1.2 GCM, CCM and ChaCha20-Poly1305 (the
// cipher's record mode, one call for nonce, data and tag), CBC with
// HMAC-SHA256 and HMAC-SHA1 (the cipher removes the padding, the record
// layer checks the MAC) and TLS 1.3 GCM, CCM and ChaCha20-Poly1305 (the
// envelope's update and final, then the inner type), each sound and with
// its last byte changed.  The keys are marked
// before the layer is made, so the key schedules, the tags, the padding
// and the data's length are secret; the verdict becomes public where the
// cipher or the record layer gives it, and the data once the record is
// accepted.
struct RecordSuite {
    const char *cipher, *digest;
    int version;
    size_t key_len, iv_len, mac_key_len, tag_len;
};

// The instance for suite, over bio; its keys marked secret while it is
// made when hidden.
KVRL_RECORD_LAYER *record_layer(const RecordSuite &s, int direction, BIO *bio, bool hidden) {
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> c(EVP_CIPHER_fetch(nullptr, s.cipher, nullptr));
    kvrl::Owned<EVP_MD, EVP_MD_free> md(s.digest != nullptr ? EVP_MD_fetch(nullptr, s.digest, nullptr) : nullptr);
    Bytes key(s.key_len, 0x11), iv(s.iv_len, 0x22), mackey(s.mac_key_len, 0x33);
    if (hidden) {
        secret(key);
        secret(mackey);
    }
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    KVRL_RECORD_LAYER *rl = nullptr;
    const int made = kvrl_tls_record_method.new_record_layer(
        nullptr, nullptr, s.version, direction == kvrl::record::kWrite ? 0 : 1, direction,
        kvrl::record::kLevelApplication, 0, nullptr, 0, nullptr, key.data(), key.size(), iv.data(), iv.size(),
        mackey.data(), mackey.size(), nullptr, c.get(), s.tag_len, kvrl::record::kMacTypeHmac, md.get(), nullptr,
        nullptr, nullptr, bio, nullptr, 0, none, none, nullptr, nullptr, nullptr, &rl);
    return made == kvrl::record::kSuccess ? rl : nullptr;
}

// The record suite's layer's bytes for one application-data record of
// data, made in public.
Bytes sealed_record(const RecordSuite &s, const Bytes &data) {
    BIO *bio = BIO_new(BIO_s_mem());
    KVRL_RECORD_LAYER *rl = bio != nullptr ? record_layer(s, kvrl::record::kWrite, bio, false) : nullptr;
    Bytes out(data.size() + 128);
    int n = 0;
    if (rl != nullptr) {
        TLS_WRITE_TEMPLATE t{};
        t.type = 23;
        t.version = s.version == 0x0304 ? 0x0303 : s.version;
        t.buf = data.data();
        t.buffer_length = data.size();
        if (kvrl_tls_record_method.write_records(rl, &t, 1) == kvrl::record::kSuccess) {
            n = BIO_read(bio, out.data(), static_cast<int>(out.size()));
        }
        kvrl_tls_record_method.free(rl);
    }
    BIO_free(bio);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Opens the record; its data, or nothing when the layer refuses it.
std::optional<Bytes> opened_record(const RecordSuite &s, const Bytes &record) {
    BIO *bio = BIO_new_mem_buf(record.data(), static_cast<int>(record.size()));
    KVRL_RECORD_LAYER *rl = bio != nullptr ? record_layer(s, kvrl::record::kRead, bio, true) : nullptr;
    std::optional<Bytes> got;
    if (rl != nullptr) {
        void *h = nullptr;
        int version = 0;
        uint8_t type = 0;
        const unsigned char *data = nullptr;
        size_t len = 0;
        const int r = kvrl_tls_record_method.read_record(rl, &h, &version, &type, &data, &len, nullptr, nullptr);
        if (r == kvrl::record::kSuccess && type == 23) {
            make_public(data, len);
            got = Bytes(data, data + len);
            kvrl_tls_record_method.release_record(rl, h, len);
        }
        kvrl_tls_record_method.free(rl);
    }
    BIO_free(bio);
    ERR_clear_all();
    return got;
}

bool tls_record_open() {
    const RecordSuite suites[] = {
        {"AES-128-GCM", nullptr, 0x0303, 16, 4, 0, 16},        {"AES-128-CCM", nullptr, 0x0303, 16, 4, 0, 16},
        {"ChaCha20-Poly1305", nullptr, 0x0303, 32, 12, 0, 16}, {"AES-128-CBC", "SHA2-256", 0x0303, 16, 16, 32, 0},
        {"AES-256-CBC", "SHA1", 0x0302, 32, 16, 20, 0},        {"AES-128-GCM", nullptr, 0x0304, 16, 12, 0, 16},
        {"AES-128-CCM", nullptr, 0x0304, 16, 12, 0, 16},       {"ChaCha20-Poly1305", nullptr, 0x0304, 32, 12, 0, 16},
    };
    bool all = true;
    // 45 and 100 bytes: the two paths of the ChaCha20-Poly1305 record mode
    // (up to 64 bytes in one keystream call, longer in two).
    for (size_t len : {size_t{45}, size_t{100}}) {
        for (const RecordSuite &s : suites) {
            Bytes data(len);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 9 + 4);
            const Bytes record = sealed_record(s, data);
            Bytes changed = record;
            if (!changed.empty()) {
                changed.back() ^= 0x01;
            }
            const std::optional<Bytes> good = opened_record(s, record);
            const std::optional<Bytes> bad = opened_record(s, changed);
            const bool right = record.size() > 5 + data.size() && good == data && !bad.has_value();
            if (!right) {
                std::fprintf(stderr, "tls_record_open: %s, version %04x, %zu bytes\n", s.cipher,
                             static_cast<unsigned>(s.version), len);
            }
            all = all && right;
        }
    }
    return all;
}

// ---------------------------------------------------------------------------
// The self-test: routines that leak on purpose must be reported, or the
// poisoning does not work and every clean result above means nothing.

volatile int g_sink;
[[gnu::noinline]] void touch() { g_sink = g_sink + 1; }

[[gnu::noinline]] bool leaky_branch() {
    uint8_t s = 0x5a;
    secret(s);
    if ((s & 1) != 0) {  // a call on one side only: no conditional move can stand in
        touch();
    }
    return true;
}

constexpr uint8_t kTable[256] = {1};
[[gnu::noinline]] bool leaky_index() {
    uint8_t s = 0x5a;
    secret(s);
    const volatile uint8_t *t = kTable;
    g_sink = t[s];
    return true;
}

// ---------------------------------------------------------------------------
// The table

enum class Expect {
    clean,   // no report
    branch,  // a conditional jump on a secret
    index,   // a memory address from a secret
    leak,    // a known leak (either report)
};

struct Case {
    const char *name;
    Expect expect;
    bool (*run)();  // true when the routine gave the right answer
};

// The deterministic generators under secret entropy, nonce,
// personalisation and additional input (from a test generator parent):
// instantiate, reseed and generate (with additional input, then without
// it a short and a long request, as the random front end makes them), the
// output made public and compared with the same run on public inputs.
Bytes drbg_run(const char *name, const char *key, const char *value, bool secrets) {
    Bytes entropy(64), nonce(32), pers(32), adin(32), reseed(64);
    for (size_t i = 0; i < 64; ++i) {
        entropy[i] = static_cast<uint8_t>(i * 7 + 1);
        reseed[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    for (size_t i = 0; i < 32; ++i) {
        nonce[i] = static_cast<uint8_t>(i * 3 + 2);
        pers[i] = static_cast<uint8_t>(i ^ 0x5a);
        adin[i] = static_cast<uint8_t>(i * 11);
    }
    if (secrets) {
        for (const Bytes *b : {&entropy, &nonce, &pers, &adin, &reseed}) {
            secret(*b);
        }
    }
    EVP_RAND *tr = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    EVP_RAND *dr = EVP_RAND_fetch(nullptr, name, nullptr);
    EVP_RAND_CTX *t = tr != nullptr ? EVP_RAND_CTX_new(tr, nullptr) : nullptr;
    unsigned int strength = 256;
    KVRL_PARAM tp[] = {KVRL_PARAM_make_uint("strength", &strength),
                       KVRL_PARAM_make_octet_string("test_entropy", entropy.data(), entropy.size()),
                       KVRL_PARAM_make_octet_string("test_nonce", nonce.data(), nonce.size()), KVRL_PARAM_make_end()};
    Bytes out(100), shortreq(16), longreq(300);
    bool ok = t != nullptr && dr != nullptr && EVP_RAND_instantiate(t, 256, 0, nullptr, 0, tp) == 1;
    EVP_RAND_CTX *d = ok ? EVP_RAND_CTX_new(dr, t) : nullptr;
    KVRL_PARAM dp[] = {KVRL_PARAM_make_utf8_string(key, const_cast<char *>(value), 0), KVRL_PARAM_make_end()};
    KVRL_PARAM rp[] = {KVRL_PARAM_make_octet_string("test_entropy", reseed.data(), reseed.size()),
                       KVRL_PARAM_make_end()};
    ok = d != nullptr && EVP_RAND_instantiate(d, 0, 0, pers.data(), pers.size(), dp) == 1 &&
         EVP_RAND_generate(d, out.data(), out.size(), 0, 0, adin.data(), adin.size()) == 1 &&
         EVP_RAND_CTX_set_params(t, rp) == 1 && EVP_RAND_reseed(d, 0, nullptr, 0, adin.data(), adin.size()) == 1 &&
         EVP_RAND_generate(d, out.data(), out.size(), 0, 0, adin.data(), adin.size()) == 1 &&
         EVP_RAND_generate(d, shortreq.data(), shortreq.size(), 0, 0, nullptr, 0) == 1 &&
         EVP_RAND_generate(d, longreq.data(), longreq.size(), 0, 0, nullptr, 0) == 1;
    make_public(out);
    make_public(shortreq);
    make_public(longreq);
    out.insert(out.end(), shortreq.begin(), shortreq.end());
    out.insert(out.end(), longreq.begin(), longreq.end());
    EVP_RAND_CTX_free(d);
    EVP_RAND_CTX_free(t);
    EVP_RAND_free(dr);
    EVP_RAND_free(tr);
    return ok ? out : Bytes{};
}

bool drbg_case(const char *name, const char *key, const char *value) {
    const Bytes plain = drbg_run(name, key, value, false);
    return !plain.empty() && drbg_run(name, key, value, true) == plain;
}

bool drbg_ctr_secret_inputs() { return drbg_case("CTR-DRBG", "cipher", "AES-256-CTR"); }
bool drbg_hash_secret_inputs() { return drbg_case("HASH-DRBG", "digest", "SHA256"); }
bool drbg_hmac_secret_inputs() { return drbg_case("HMAC-DRBG", "digest", "SHA256"); }

// A derivation through the provider KDF under secret inputs (every octet
// string given), its output made public and compared with a published
// answer.  Texts (digest names) and numbers stay public.
struct KdfInput {
    const char *key;
    Bytes octets;  // secret
    const char *text = nullptr;
    uint64_t number = 0;
};

Bytes kdf_run(const char *name, std::vector<KdfInput> in, size_t len) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    std::vector<KVRL_PARAM> params;
    for (KdfInput &i : in) {
        if (i.text != nullptr) {
            params.push_back(KVRL_PARAM_make_utf8_string(i.key, const_cast<char *>(i.text), 0));
        } else if (i.octets.empty()) {
            params.push_back(KVRL_PARAM_make_uint64(i.key, &i.number));
        } else {
            secret(i.octets);
            params.push_back(KVRL_PARAM_make_octet_string(i.key, i.octets.data(), i.octets.size()));
        }
    }
    params.push_back(KVRL_PARAM_make_end());
    Bytes out(len);
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
    make_public(out);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok ? out : Bytes{};
}

Bytes text_bytes(const char *s) { return Bytes(s, s + std::strlen(s)); }

// RFC 5869 test case 1.
bool hkdf_secret_inputs() {
    return kdf_run("HKDF",
                   {{"digest", {}, "SHA256"},
                    {"key", Bytes(22, 0x0b)},
                    {"salt", hex("000102030405060708090a0b0c")},
                    {"info", hex("f0f1f2f3f4f5f6f7f8f9")}},
                   42) == hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// RFC 6070, two iterations.
bool pbkdf2_secret_password() {
    return kdf_run("PBKDF2",
                   {{"digest", {}, "SHA1"},
                    {"pass", text_bytes("password")},
                    {"salt", text_bytes("salt")},
                    {"iter", {}, nullptr, 2}},
                   20) == hex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
}

// Wycheproof's PBKDF2-HMAC-SHA512 (4096 iterations, a second block cut
// short): the iterations run as compressions of blocks built in place.
bool pbkdf2_sha512_secret_password() {
    return kdf_run("PBKDF2",
                   {{"digest", {}, "SHA512"},
                    {"pass", hex("5a30673349567272")},
                    {"salt", hex("84bbd18de5ec10ff")},
                    {"iter", {}, nullptr, 4096}},
                   42) == hex("d1b8e64e3b67a548c8bda3118eab1bc3f81b4cc9ead842eda18f6685533c2c7f4f49b8c7a78fea13b776");
}

// The PKCS#12 KDF over two iterations (an answer of GnuTLS): the second
// hash is the rehash of the first.
bool pkcs12_kdf_iterated() {
    return kdf_run("PKCS12KDF",
                   {{"digest", {}, "SHA1"},
                    {"pass", hex("00700061007300730077006f007200640000")},
                    {"salt", hex("0102030405060708")},
                    {"id", {}, nullptr, 3},
                    {"iter", {}, nullptr, 2}},
                   20) == hex("3053c01d7a4e6680c7f6596d638d57f3a99ee3ca");
}

// RFC 8448's handshake secret: the early secret, expanded with "derived"
// over the digest of the empty string, as the salt of the shared secret.
bool tls13_kdf_secret_inputs() {
    return kdf_run("TLS13-KDF",
                   {{"digest", {}, "SHA256"},
                    {"mode", {}, "EXTRACT_ONLY"},
                    {"prefix", text_bytes("tls13 ")},
                    {"label", text_bytes("derived")},
                    {"salt", hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a")},
                    {"key", hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d")}},
                   32) == hex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
}

// IKEv2's prf+ under secret keys: the keying material of an IKE SA from
// SKEYSEED over the nonces and SPIs (four blocks), and of a child SA from
// SK_d with a fresh shared secret (Botan 2.19's answers, test/vectors).
bool ikev2_prf_plus_secret_key() {
    const Bytes ni = hex("101112131415161718191a1b1c1d1e1f"), nr = hex("202122232425262728292a2b2c2d2e2f");
    const bool ike =
        kdf_run("IKEV2KDF",
                {{"digest", {}, "SHA256"},
                 {"mode", {}, nullptr, 1},
                 {"ni", ni},
                 {"nr", nr},
                 {"seed", hex("091623303d4a5764717e8b98a5b2bfccd9e6f3000d1a2734414e5b6875828f9c")},
                 {"spii", hex("0102030405060708")},
                 {"spir", hex("1112131415161718")}},
                100) == hex("9f50b65722cf00ee46e9f0303dcd67a2d350222da8d43a9ae2befada91ed33d18c082572a46b4d6635562a89b5"
                            "6daf6d2b277ae48c83ee564defc79c3f31224430cb65284ec3a75ca28846a8265fc4cbb6d2a994bdc2a2fbf6f0"
                            "9df334b8938fd011e455");
    const bool child =
        kdf_run("IKEV2KDF",
                {{"digest", {}, "SHA1"},
                 {"mode", {}, nullptr, 1},
                 {"ni", ni},
                 {"nr", nr},
                 {"key", hex("0205080b0e1114171a1d202326292c2f3235383b")},
                 {"secret", hex("000b16212c37424d58636e79848f9aa5b0bbc6d1dce7f2fd08131e29343f4a55606b76818c97a2adb8c3"
                                "ced9e4effa05")}},
                64) == hex("d95f7a356e2a619254cdbf49f029f064fb6f18e82cf855533855c6be0a669248b6262ad5ba6e1093d36cd290b4c"
                           "9a89be510a1c32665d1925aa56b07fda44995");
    return ike && child;
}

// The TLS 1.0-1.2 PRF's P_hash under a secret premaster secret and seed:
// ACVP's extended master secret of TLS 1.2 (SHA-256, two blocks) and the
// master secret of TLS 1.0 (P_MD5 and P_SHA1 over the secret's halves).
bool tls1_prf_p_hash_secret_inputs() {
    const bool v12 =
        kdf_run("TLS1-PRF",
                {{"digest", {}, "SHA256"},
                 {"secret", hex("75BF0F2B5C2058813C4BF66EAE416C57CC05B7F7D631BC2400FE4372B2271C8D94947B0E380387D3B4DAC4"
                                "0F269DEB9D")},
                 {"seed", text_bytes("extended master secret")},
                 {"seed", hex("15D4A2221A31EBD09626E539A1E136811BBD039353019DEC59948B3C1865BCD8")}},
                48) == hex("4EC38663D2CEFE30EDA0F30957649953A5437D37CDBC409408DA44F30BD8D9F280E07EE55233AFA69E1C90D8A24"
                           "239E3");
    const bool v10 =
        kdf_run("TLS1-PRF",
                {{"digest", {}, "MD5-SHA1"},
                 {"secret", hex("CDB5EFE888D59D008AFD3B573E7EE87DCE528FB4FCC05BAFA615A89D24020D49D0B0AC5A47687F3A28560B"
                                "7A049108E7")},
                 {"seed", text_bytes("master secret")},
                 {"seed", hex("BFBE8CD3FF24770F0E79722D71C99A2DAB735A4B1F55EBF33E441231B0F150CD")},
                 {"seed", hex("676B45EEB9A0E3D75B9F43264E5B2A29A63FDEE66C4A40A36B9CA29D632EF2A5")}},
                48) == hex("62223D6597128E34E82CF996688128ADFE49BECA58063533CB70767168E7051A9C4548BE8D51EC85A94BA6A8DED"
                           "99EB5");
    return v12 && v10;
}

// scrypt's Salsa20/8 core on RFC 7914's section 8 input, and BlockMix
// (r = 1) of a secret block pair against the core run twice by hand.
// ROMix is left out: it reads its table at indices taken from its state,
// which is scrypt's design.
bool scrypt_block_mix() {
    const Bytes in =
        hex("7e879a214f3ec9867ca940e641718f26baee555b8c61c1b50df846116dcd3b1d"
            "ee24f319df9b3d8514121e4b5ac5aa3276021d2909c74829edebc68db8b8c25e");
    uint32_t b[16], pair[32], mixed[32];
    for (size_t i = 0; i < 16; ++i) {
        b[i] = kvrl::load_le32(in.data() + 4 * i);
        pair[i] = b[i];
        pair[16 + i] = b[i] ^ static_cast<uint32_t>(0x9e3779b9u * (i + 1));
    }
    // BlockMix with r = 1, by hand on a public copy: X = B1;
    // Y0 = Salsa(X ^ B0); Y1 = Salsa(Y0 ^ B1).
    uint32_t want[32];
    for (size_t i = 0; i < 16; ++i) {
        want[i] = pair[16 + i] ^ pair[i];
    }
    kvrl::scrypt::salsa20_8(want);
    for (size_t i = 0; i < 16; ++i) {
        want[16 + i] = want[i] ^ pair[16 + i];
    }
    kvrl::scrypt::salsa20_8(want + 16);
    secret(b);
    secret(pair);
    kvrl::scrypt::salsa20_8(b);
    kvrl::scrypt::block_mix(pair, mixed, 1);
    make_public(b, sizeof b);
    make_public(mixed, sizeof mixed);
    Bytes out(64);
    for (size_t i = 0; i < 16; ++i) {
        kvrl::store_le32(out.data() + 4 * i, b[i]);
    }
    const bool same = std::memcmp(mixed, want, sizeof want) == 0;
    return same && out == hex("a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29"
                              "b4393168e3c9e6bcfe6bc5b7a06d96bae424cc102c91745c24ad673dc7618f81");
}

// The PKCS#12 password forms of a secret password: UTF-8 with characters
// of every encoding length, text that is not UTF-8, and back.  The shape of
// the text (each character's encoding length, its validity) is public.
Bytes converted(unsigned char *buf, int len) {
    make_public(buf, static_cast<size_t>(len));
    Bytes b(buf, buf + len);
    KOVREL_free(buf);
    return b;
}
bool pkcs12_password_forms() {
    const Bytes utf8 = hex("41c3a9e4b8adf09f9880"), latin1 = hex("70e97721");
    const Bytes want = hex("004100e94e2dd83dde000000"), want_latin1 =
                                                            hex("0070"
                                                                "00e9"
                                                                "0077"
                                                                "0021"
                                                                "0000");
    std::string a(utf8.begin(), utf8.end()), b(latin1.begin(), latin1.end());
    secret(a.data(), a.size());
    secret(b.data(), b.size());
    int la = 0, lb = 0, lc = 0;
    unsigned char *pa = KOVREL_utf82uni(a.data(), static_cast<int>(a.size()), nullptr, &la);
    unsigned char *pb = KOVREL_utf82uni(b.data(), static_cast<int>(b.size()), nullptr, &lb);
    unsigned char *pc = KOVREL_asc2uni(b.data(), static_cast<int>(b.size()), nullptr, &lc);
    if (pa == nullptr || pb == nullptr || pc == nullptr) {
        return false;
    }
    const Bytes ua = converted(pa, la), ub = converted(pb, lb), uc = converted(pc, lc);
    Bytes units = want;
    secret(units);
    char *back = KOVREL_uni2utf8(units.data(), static_cast<int>(units.size()));
    char *low = KOVREL_uni2asc(units.data(), static_cast<int>(units.size()));
    make_public(back, utf8.size() + 1);
    make_public(low, 6);
    const bool round = back != nullptr && Bytes(back, back + utf8.size() + 1) == hex("41c3a9e4b8adf09f988000");
    const bool lows = low != nullptr && Bytes(low, low + 6) == hex("41e92d3d0000");
    KOVREL_free(back);
    KOVREL_free(low);
    return ua == want && ub == want_latin1 && uc == want_latin1 && round && lows;
}

// GnuTLS's answer for the password "smeg" (pkcs12kdf.json), the password a
// secret given as text.
bool pkcs12_key_gen_secret_password() {
    std::string pass = "smeg";
    secret(pass.data(), pass.size());
    Bytes salt = hex("0a58cf64530d823f"), key(24);
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    const int ok = PKCS12_key_gen_utf8(pass.c_str(), 4, salt.data(), 8, PKCS12_KEY_ID, 1, 24, key.data(), sha1);
    EVP_MD_free(sha1);
    make_public(key);
    return make_public(ok) == 1 && key == hex("8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3");
}

// A MAC through the provider under a secret key and message, its tag made
// public and compared with a published answer.
Bytes mac_run(const char *name, Bytes key, Bytes msg, size_t len) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, name, nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    size_t size = len;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    secret(key);
    secret(msg);
    Bytes out(len);
    size_t outl = 0;
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &outl, out.size()) == 1;
    make_public(out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok && make_public(outl) == len ? out : Bytes{};
}

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

// The SipHash-2-4 reference answer for the empty message, and the first
// KMAC128 sample of SP 800-185.
bool provider_macs_secret_key() {
    const bool siphash = mac_run("SIPHASH", counting(16), {}, 8) == hex("310e0edd47db6f72");
    Bytes kmac_key(32);
    for (size_t i = 0; i < 32; ++i) {
        kmac_key[i] = static_cast<uint8_t>(0x40 + i);
    }
    const bool kmac = mac_run("KMAC-128", kmac_key, counting(4), 32) ==
                      hex("e5780b0d3ea6f7d3a429c5706aa43a00fadbd7d49628839e3187243f456ee14e");
    return siphash && kmac;
}

// ---------------------------------------------------------------------------
// ML-KEM and ML-DSA: each run once in public and once with its secret
// inputs (seeds, m, rnd) marked; what is published (keys' public parts,
// ciphertexts, signatures) and what the caller holds afterwards (shared
// secrets, made public for the comparison) must agree.  The answers
// themselves are the vector tests' business.

constexpr int kMlKemTypes[] = {KVRL_NID_ML_KEM_512, KVRL_NID_ML_KEM_768, KVRL_NID_ML_KEM_1024};
constexpr int kMlDsaTypes[] = {KVRL_NID_ML_DSA_44, KVRL_NID_ML_DSA_65, KVRL_NID_ML_DSA_87};

using MlKemKey = kvrl::Owned<ML_KEM_KEY, kvrl_ml_kem_key_release>;
using MlDsaKey = kvrl::Owned<ML_DSA_KEY, kvrl_ml_dsa_key_release>;

// Key generation from d || z, then encapsulation with m and decapsulation
// of that ciphertext and of one with a flipped bit (implicit rejection).
struct MlKemRun {
    Bytes ek, c, k_enc, k_dec, k_reject;
    bool operator==(const MlKemRun &) const = default;
};
enum class MlKemSecret { keygen, encaps, decaps };

MlKemRun ml_kem_run(int type, bool mark, MlKemSecret which) {
    MlKemKey key(kvrl_ml_kem_key_new(nullptr, nullptr, type));
    if (key == nullptr) {
        return {};
    }
    const ML_KEM_VARIANT_INFO &v = *key->vinfo;
    MlKemRun r{Bytes(static_cast<size_t>(v.pubkey_bytes)), Bytes(static_cast<size_t>(v.ctext_bytes)), Bytes(32),
               Bytes(32), Bytes(32)};
    Bytes seed = counting(64), m = counting(32);
    if (mark && which == MlKemSecret::keygen) {
        secret(seed);
    }
    if (kvrl_ml_kem_store_seed(seed.data(), seed.size(), key.get()) == nullptr ||
        make_public(kvrl_ml_kem_generate(r.ek.data(), r.ek.size(), key.get())) != 1) {
        return {};
    }
    make_public(r.ek);
    if (mark && which == MlKemSecret::encaps) {
        secret(m);
    }
    const int enc =
        kvrl_ml_kem_encaps_seeded(r.c.data(), r.c.size(), r.k_enc.data(), 32, m.data(), m.size(), key.get());
    make_public(r.c);
    if (make_public(enc) != 1) {
        return {};
    }
    if (mark && which == MlKemSecret::decaps) {
        // The private part as the key decoder would leave it: secret.
        secret(key->s, static_cast<size_t>(v.prvalloc));
    }
    Bytes flipped = r.c;
    flipped[7] ^= 0x10;
    const int dec = kvrl_ml_kem_decaps(r.k_dec.data(), 32, r.c.data(), r.c.size(), key.get());
    const int rej = kvrl_ml_kem_decaps(r.k_reject.data(), 32, flipped.data(), flipped.size(), key.get());
    make_public(r.k_enc);
    make_public(r.k_dec);
    make_public(r.k_reject);
    return make_public(dec) == 1 && make_public(rej) == 1 ? r : MlKemRun{};
}

bool ml_kem_case(MlKemSecret which) {
    for (int type : kMlKemTypes) {
        const MlKemRun plain = ml_kem_run(type, false, which);
        if (plain.ek.empty() || plain.k_enc != plain.k_dec || plain.k_reject == plain.k_dec ||
            !(ml_kem_run(type, true, which) == plain)) {
            return false;
        }
    }
    return true;
}
bool ml_kem_keygen_secret_seed() { return ml_kem_case(MlKemSecret::keygen); }
// The KEMs through the default provider, by name: keys imported from secret
// bytes (the import's pairwise test runs on them), encapsulation with a
// secret "ikme", decapsulation of the ciphertext and of a changed one.
// What the caller publishes (the encapsulation) and holds (the secrets,
// made public for the comparison) must be what an unmarked run gives.
using PKey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using PKeyCtx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;

struct KemRun {
    Bytes enc, k_enc, k_dec, k_changed;
    bool operator==(const KemRun &) const = default;
};

PKey kem_key(const char *type, const char *name, Bytes bytes, bool mark) {
    if (mark) {
        secret(bytes);
    }
    KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string(name, bytes.data(), bytes.size()), KVRL_PARAM_make_end()};
    PKeyCtx c(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    const bool ok = c && EVP_PKEY_init_fromdata(c.get()) == 1 &&
                    make_public(EVP_PKEY_fromdata(c.get(), &key, KVRL_KEYMGMT_SELECT_KEYPAIR, p)) == 1;
    return PKey(ok ? key : nullptr);
}

Bytes kem_decap(EVP_PKEY *key, const Bytes &enc, size_t n) {
    PKeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    Bytes out(n);
    size_t len = n;
    const bool ok = c && EVP_PKEY_init_decapsulate(c.get(), nullptr) == 1 &&
                    make_public(EVP_PKEY_decapsulate(c.get(), out.data(), &len, enc.data(), enc.size())) == 1;
    make_public(out);
    return ok && make_public(len) == n ? out : Bytes{};
}

// The private scalar of an EC key object of the default provider made
// secret: the import's range check of a scalar (the EC layer's) tells
// whether the key is valid, which its holder knows, so the scalar is marked
// once it is in.
void secret_ec_scalar(const EVP_PKEY *key) {
    secret_number(EC_KEY_get0_private_bn(static_cast<const EC_KEY *>(key->keydata)));
}

// An EC key on the group from its private scalar (big-endian), handed to
// the import as a number in the platform's byte order; the import computes
// the public point.  With mark the scalar is secret from then on.
PKey ec_kem_key(const char *group, const Bytes &scalar, bool mark) {
    kvrl::Owned<BIGNUM, BN_free> d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    Bytes native(scalar.size());
    char g[16];
    std::snprintf(g, sizeof g, "%s", group);
    KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("group", g, 0),
                      KVRL_PARAM_make_BN("priv", native.data(), native.size()), KVRL_PARAM_make_end()};
    if (!d || KVRL_PARAM_set_BN(&p[1], d.get()) != 1) {
        return nullptr;
    }
    PKeyCtx c(EVP_PKEY_CTX_new_for_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    const bool ok =
        c && EVP_PKEY_init_fromdata(c.get()) == 1 && EVP_PKEY_fromdata(c.get(), &key, KVRL_KEYMGMT_SELECT_ALL, p) == 1;
    if (ok && mark) {
        secret_ec_scalar(key);
    }
    return PKey(ok ? key : nullptr);
}

// How a run gets its key: of raw bytes or of an EC scalar, marked secret
// with mark; hybrids over an EC part mark the ML-KEM part's bytes before
// the import and the EC part's scalar after it (see secret_ec_scalar).
struct KemKey {
    const char *type, *name;  // name: the private entry, or the EC group (type "EC")
    Bytes bytes;
    size_t ec_scalar = 0;     // a hybrid's leading EC scalar: its length
    bool secret_ikme = true;  // whether a marked run marks "ikme" too
    PKey make(bool mark) const {
        if (std::strcmp(type, "EC") == 0) {
            return ec_kem_key(name, bytes, mark);
        }
        if (ec_scalar == 0) {
            return kem_key(type, name, bytes, mark);
        }
        Bytes copy = bytes;
        if (mark) {
            secret(copy.data() + ec_scalar, copy.size() - ec_scalar);
        }
        PKey key = kem_key(type, name, copy, false);
        if (key && mark) {
            const auto *hybrid = static_cast<const kvrl::mlx::mlx_kem_key *>(key->keydata);
            secret_ec_scalar(hybrid->xkey);
        }
        return key;
    }
};

// ikme: the encapsulation's fixed randomness (marked secret with mark), or
// empty for none (the hybrids take none).
KemRun kem_run(const KemKey &k, Bytes ikme, size_t enclen, size_t n, bool mark) {
    PKey key = k.make(mark);
    if (!key) {
        return {};
    }
    char op[] = "DHKEM";
    std::vector<KVRL_PARAM> p;
    if (!ikme.empty()) {
        if (mark && k.secret_ikme) {
            secret(ikme);
        }
        p.push_back(KVRL_PARAM_make_octet_string("ikme", ikme.data(), ikme.size()));
    }
    p.push_back(KVRL_PARAM_make_utf8_string("operation", op, 0));
    p.push_back(KVRL_PARAM_make_end());
    PKeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    KemRun r{Bytes(enclen), Bytes(n), {}, {}};
    size_t el = enclen, sl = n;
    const bool ok = c && EVP_PKEY_init_encapsulate(c.get(), p.data()) == 1 &&
                    make_public(EVP_PKEY_encapsulate(c.get(), r.enc.data(), &el, r.k_enc.data(), &sl)) == 1;
    make_public(r.enc);
    make_public(r.k_enc);
    if (!ok) {
        return {};
    }
    r.k_dec = kem_decap(key.get(), r.enc, n);
    Bytes changed = r.enc;
    changed[3] ^= 0x04;
    r.k_changed = kem_decap(key.get(), changed, n);
    return r;
}

bool kem_case(const KemKey &k, const Bytes &ikme, size_t enclen, size_t n) {
    const KemRun plain = kem_run(k, ikme, enclen, n, false);
    return !plain.enc.empty() && plain.k_enc == plain.k_dec && plain.k_changed != plain.k_dec &&
           (ikme.empty() || kem_run(k, ikme, enclen, n, true) == plain);
}

bool provider_ml_kem_secret_seed_and_m() {
    return kem_case({"ML-KEM-512", "seed", counting(64)}, counting(32), 768, 32) &&
           kem_case({"ML-KEM-768", "seed", counting(64)}, counting(32), 1088, 32);
}

bool provider_dhkem_x25519_secret_key() {
    return kem_case({"X25519", "priv", counting(32)}, counting(32), 32, 32) &&
           kem_case({"X448", "priv", counting(56)}, counting(56), 56, 64);
}

// DHKEM over the NIST curves, decapsulation: the recipient's scalar is
// secret (the ephemeral key's input, "ikme", is public here: the EC layer's
// scalar setter checks the derived scalar's range, as every import does;
// DeriveKeyPair itself has its row below).
bool provider_dhkem_p256_decaps_secret_key() {
    return kem_case({"EC", "P-256", counting(32), 0, false}, counting(32), 65, 32) &&
           kem_case({"EC", "P-384", counting(48), 0, false}, counting(48), 97, 48);
}
bool provider_dhkem_p521_decaps_secret_key() {
    Bytes scalar = counting(66);
    scalar[0] = 1;
    return kem_case({"EC", "P-521", scalar, 0, false}, counting(66), 133, 64);
}

// DeriveKeyPair of DHKEM on P-256 and P-521 (RFC 9180 section 7.1.3) with
// secret input keying material: the candidates are compared with the order
// in constant time, and only whether one is taken is public.
bool dhkem_derive_private_secret_ikm() {
    for (int nid : {415, 716}) {
        const size_t nsk = nid == 415 ? 32 : 66;
        Bytes want, got;
        for (bool mark : {false, true}) {
            kvrl::Owned<EC_KEY, EC_KEY_release> key(EC_KEY_for_curve_nid(nid));
            kvrl::Owned<BIGNUM, BN_clear_free> d(BN_secure_new());
            Bytes ikm = counting(nsk);
            if (!key || !d) {
                return false;
            }
            if (mark) {
                secret(ikm);
            }
            const int ok = make_public(kvrl_ec_dhkem_derive_private(key.get(), d.get(), ikm.data(), ikm.size()));
            public_number(d.get());
            Bytes out(nsk);
            if (ok != 1 || BN_bn2binpad(d.get(), out.data(), static_cast<int>(nsk)) != static_cast<int>(nsk)) {
                return false;
            }
            (mark ? got : want) = out;
        }
        if (got != want) {
            return false;
        }
    }
    return true;
}

// The hybrid's ephemeral key is random: the run shows no secret-dependent
// branch with the private key marked (decapsulation is compared on both
// runs' own encapsulations).
bool mlx_case(const char *type, size_t privlen, size_t enclen, size_t n, size_t ec_scalar = 0) {
    PKeyCtx g(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    EVP_PKEY *raw = nullptr;
    if (!g || EVP_PKEY_init_keygen(g.get()) != 1 || EVP_PKEY_generate(g.get(), &raw) != 1) {
        return false;
    }
    PKey gen(raw);
    Bytes priv(privlen);
    size_t len = 0;
    if (EVP_PKEY_get_octets_param(gen.get(), "priv", priv.data(), priv.size(), &len) != 1 || len != priv.size()) {
        return false;
    }
    for (bool mark : {false, true}) {
        const KemRun r = kem_run({type, "priv", priv, ec_scalar}, {}, enclen, n, mark);
        if (r.enc.empty() || r.k_enc != r.k_dec || r.k_changed == r.k_dec) {
            return false;
        }
    }
    return true;
}

// HPKE (RFC 9180) receiving in base and authenticated modes: the
// recipient's private key secret, then decapsulation, the key schedule and
// the opening of a message sealed to it; what is opened is public once it
// is out.  ChaCha20-Poly1305 is the AEAD (constant time on every
// processor).
bool hpke_open_secret_key() {
    struct Suite {
        KVRL_HPKE_SUITE_IDS ids;
        size_t nsk;
    };
    const Suite suites[] = {
        {{KVRL_HPKE_KEM_ID_X25519, KVRL_HPKE_KDF_ID_HKDF_SHA256, KVRL_HPKE_AEAD_ID_CHACHA_POLY1305}, 32},
        {{KVRL_HPKE_KEM_ID_P256, KVRL_HPKE_KDF_ID_HKDF_SHA256, KVRL_HPKE_AEAD_ID_CHACHA_POLY1305}, 32},
        {{KVRL_HPKE_KEM_ID_P521, KVRL_HPKE_KDF_ID_HKDF_SHA512, KVRL_HPKE_AEAD_ID_CHACHA_POLY1305}, 66}};
    using Hpke = kvrl::Owned<KVRL_HPKE_CTX, KVRL_HPKE_CTX_release>;
    for (const Suite &s : suites) {
        for (int mode : {KVRL_HPKE_MODE_BASE, KVRL_HPKE_MODE_AUTH}) {
            Bytes pkR(133), pkS(133);
            size_t rlen = pkR.size(), slen = pkS.size();
            EVP_PKEY *rawR = nullptr, *rawS = nullptr;
            const Bytes ikmR = counting(s.nsk), ikmS(s.nsk, 0x33);
            if (KVRL_HPKE_keygen(s.ids, pkR.data(), &rlen, &rawR, ikmR.data(), ikmR.size(), nullptr, nullptr) != 1 ||
                KVRL_HPKE_keygen(s.ids, pkS.data(), &slen, &rawS, ikmS.data(), ikmS.size(), nullptr, nullptr) != 1) {
                return false;
            }
            PKey skR(rawR), skS(rawS);
            const bool auth = mode == KVRL_HPKE_MODE_AUTH;
            const Bytes msg = counting(100);
            Bytes enc(133), ct(msg.size() + 16), pt(ct.size());
            size_t enclen = enc.size(), ctlen = ct.size(), ptlen = pt.size();
            Hpke sender(KVRL_HPKE_CTX_new(mode, s.ids, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
            if (!sender || (auth && KVRL_HPKE_CTX_set1_authpriv(sender.get(), skS.get()) != 1) ||
                KVRL_HPKE_encap(sender.get(), enc.data(), &enclen, pkR.data(), rlen, nullptr, 0) != 1 ||
                KVRL_HPKE_seal(sender.get(), ct.data(), &ctlen, nullptr, 0, msg.data(), msg.size()) != 1) {
                return false;
            }
            if (s.ids.kem_id == KVRL_HPKE_KEM_ID_X25519) {
                const auto *x = static_cast<const ECX_KEY *>(skR->keydata);
                secret(x->privkey, x->keylen);
            } else {
                secret_ec_scalar(skR.get());
            }
            Hpke receiver(KVRL_HPKE_CTX_new(mode, s.ids, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr));
            const bool opened =
                receiver && (!auth || KVRL_HPKE_CTX_set1_authpub(receiver.get(), pkS.data(), slen) == 1) &&
                make_public(KVRL_HPKE_decap(receiver.get(), enc.data(), enclen, skR.get(), nullptr, 0)) == 1 &&
                make_public(KVRL_HPKE_open(receiver.get(), pt.data(), &ptlen, nullptr, 0, ct.data(), ctlen)) == 1;
            make_public(pt);
            if (!opened || make_public(ptlen) != msg.size() || !std::equal(msg.begin(), msg.end(), pt.begin())) {
                return false;
            }
        }
    }
    return true;
}

bool provider_mlx_decaps_secret_key() { return mlx_case("X25519MLKEM768", 2432, 1120, 64); }
bool provider_mlx_nist_decaps_secret_key() {
    return mlx_case("SecP256r1MLKEM768", 2432, 1153, 64, 32) && mlx_case("SecP384r1MLKEM1024", 3216, 1665, 80, 48);
}
bool provider_mlx_sm2_decaps_secret_key() { return mlx_case("curveSM2MLKEM768", 2432, 1153, 64, 32); }

bool ml_kem_encaps_secret_m() { return ml_kem_case(MlKemSecret::encaps); }
bool ml_kem_decaps_secret_key() { return ml_kem_case(MlKemSecret::decaps); }

// Key generation from xi, then a hedged signature (rnd secret) with a
// context; the signature is public once made, and must verify.
struct MlDsaRun {
    Bytes pk, sig;
    bool operator==(const MlDsaRun &) const = default;
};

MlDsaRun ml_dsa_run(int type, bool mark_seed, bool mark_rnd) {
    MlDsaKey key(kvrl_ml_dsa_key_create(nullptr, nullptr, type));
    if (key == nullptr) {
        return {};
    }
    Bytes seed = counting(32), rnd = Bytes(32, 0x5a), msg = counting(48), ctx = counting(5);
    if (mark_seed) {
        secret(seed);
    }
    if (kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, seed.data(), seed.size(), nullptr, 0) != 1 ||
        make_public(kvrl_ml_dsa_generate_key(key.get())) != 1) {
        return {};
    }
    const uint8_t *pk = kvrl_ml_dsa_key_public_encoding(key.get());
    MlDsaRun r{Bytes(pk, pk + kvrl_ml_dsa_key_public_length(key.get())),
               Bytes(kvrl_ml_dsa_key_signature_length(key.get()))};
    make_public(r.pk);
    if (mark_rnd) {
        secret(rnd);
    }
    size_t len = 0;
    const int ok = kvrl_ml_dsa_sign_message(key.get(), 0, msg.data(), msg.size(), ctx.data(), ctx.size(), rnd.data(),
                                            rnd.size(), 1, r.sig.data(), &len, r.sig.size());
    make_public(r.sig);
    if (make_public(ok) != 1 || make_public(len) != r.sig.size() ||
        kvrl_ml_dsa_verify_message(key.get(), 0, msg.data(), msg.size(), ctx.data(), ctx.size(), 1, r.sig.data(),
                                   r.sig.size()) != 1) {
        return {};
    }
    return r;
}

bool ml_dsa_case(bool mark_seed, bool mark_rnd) {
    for (int type : kMlDsaTypes) {
        const MlDsaRun plain = ml_dsa_run(type, false, false);
        if (plain.sig.empty() || !(ml_dsa_run(type, mark_seed, mark_rnd) == plain)) {
            return false;
        }
    }
    return true;
}
bool ml_dsa_keygen_and_sign_secret_seed() { return ml_dsa_case(true, false); }
bool ml_dsa_sign_secret_rnd() { return ml_dsa_case(false, true); }

// The same through the envelope and the default provider: a key imported
// from a secret seed, then a signature with secret test entropy and a
// context string through sign-message.
MlDsaRun ml_dsa_provider_run(const char *name, bool mark) {
    Bytes seed = counting(32), rnd = Bytes(32, 0x5a), msg = counting(48), ctx = counting(5);
    if (mark) {
        secret(seed);
        secret(rnd);
    }
    const KVRL_PARAM key_params[] = {KVRL_PARAM_make_octet_string("seed", seed.data(), seed.size()),
                                     KVRL_PARAM_make_end()};
    EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr);
    EVP_PKEY *key = nullptr;
    const bool made = kc != nullptr && EVP_PKEY_init_fromdata(kc) == 1 &&
                      make_public(EVP_PKEY_fromdata(kc, &key, KVRL_KEYMGMT_SELECT_KEYPAIR,
                                                    const_cast<KVRL_PARAM *>(key_params))) == 1;
    EVP_PKEY_CTX_release(kc);
    MlDsaRun r{Bytes(4096), Bytes(4627)};
    size_t pk_len = 0, sig_len = r.sig.size();
    EVP_SIGNATURE *s = EVP_SIGNATURE_fetch_named(nullptr, name, nullptr);
    EVP_PKEY_CTX *sc = made ? EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr) : nullptr;
    const KVRL_PARAM sig_params[] = {KVRL_PARAM_make_octet_string("context-string", ctx.data(), ctx.size()),
                                     KVRL_PARAM_make_octet_string("test-entropy", rnd.data(), rnd.size()),
                                     KVRL_PARAM_make_end()};
    const bool ok = made &&
                    make_public(EVP_PKEY_get_octets_param(key, "pub", r.pk.data(), r.pk.size(), &pk_len)) == 1 &&
                    sc != nullptr && make_public(EVP_PKEY_init_sign_message(sc, s, sig_params)) == 1 &&
                    make_public(EVP_PKEY_sign(sc, r.sig.data(), &sig_len, msg.data(), msg.size())) == 1;
    make_public(r.pk);
    make_public(r.sig);
    r.pk.resize(make_public(pk_len));
    r.sig.resize(make_public(sig_len));
    EVP_PKEY_CTX_release(sc);
    EVP_SIGNATURE_release(s);
    EVP_PKEY_release(key);
    return ok ? r : MlDsaRun{};
}

bool ml_dsa_provider_sign_secret_seed_and_rnd() {
    for (const char *name : {"ML-DSA-44", "ML-DSA-65", "ML-DSA-87"}) {
        const MlDsaRun plain = ml_dsa_provider_run(name, false);
        if (plain.sig.empty() || !(ml_dsa_provider_run(name, true) == plain)) {
            return false;
        }
    }
    return true;
}

// SLH-DSA: key generation from secret SK.seed and SK.prf (PK.seed public),
// then a deterministic signature; only R, PK.root and the signature become
// public.  The compare is with a plain run, as for ML-DSA.
Bytes slh_dsa_run(const char *name, bool mark) {
    kvrl::Owned<SLH_DSA_KEY, kvrl_slh_dsa_key_release> key(kvrl_slh_dsa_key_create(nullptr, nullptr, name));
    if (key == nullptr) {
        return {};
    }
    const size_t n = kvrl_slh_dsa_key_n(key.get());
    Bytes seeds = counting(3 * n), msg = counting(33);
    if (mark) {
        secret(seeds.data(), 2 * n);
    }
    kvrl::Owned<SLH_DSA_HASH_CONTEXT, kvrl_slh_dsa_hash_ctx_release> h(kvrl_slh_dsa_hash_ctx_create(key.get()));
    Bytes sig(kvrl_slh_dsa_key_signature_length(key.get()));
    size_t len = 0;
    if (h == nullptr ||
        make_public(kvrl_slh_dsa_generate_key_pair(h.get(), key.get(), nullptr, seeds.data(), seeds.size())) != 1) {
        return {};
    }
    const int ok = kvrl_slh_dsa_sign_message(h.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, sig.data(), &len,
                                             sig.size());
    make_public(sig);
    if (make_public(ok) != 1 ||
        kvrl_slh_dsa_verify_message(h.get(), msg.data(), msg.size(), nullptr, 0, 1, sig.data(), sig.size()) != 1) {
        return {};
    }
    return sig;
}

bool slh_dsa_case(const char *name) {
    const Bytes plain = slh_dsa_run(name, false);
    return !plain.empty() && slh_dsa_run(name, true) == plain;
}
bool slh_dsa_sha2_sign_secret_seeds() { return slh_dsa_case("SLH-DSA-SHA2-128f"); }
bool slh_dsa_shake_sign_secret_seeds() { return slh_dsa_case("SLH-DSA-SHAKE-128f"); }
bool slh_dsa_sha2_wide_sign_secret_seeds() { return slh_dsa_case("SLH-DSA-SHA2-192f"); }

// The Edwards and Montgomery curves: a secret private key, the public key
// or shared secret or signature made public.  RFC 7748 sections 6.1 and
// 6.2, RFC 8032 section 7.1 (test 1) and 7.4 (the blank message).

constexpr const char *kX25519Alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char *kX25519AlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char *kX25519BobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char *kX25519Shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
constexpr const char *kX448Alice =
    "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac2d8c0a598726b";
constexpr const char *kX448AlicePub =
    "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177f80e532c41fa0";
constexpr const char *kX448BobPub =
    "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706dcb57aec3dae07bdc1c67bf33609";
constexpr const char *kX448Shared =
    "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a449a5037514a879d";
constexpr const char *kEd25519Priv = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char *kEd25519Pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char *kEd25519Sig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
constexpr const char *kEd448Priv =
    "6c82a562cb808d10d632be89c8513ebf6c929f34ddfa8c9f63c9960ef"
    "6e348a3528c8a3fcc2f044e39a3fc5b94492f8f032e7549a20098f95b";
constexpr const char *kEd448Pub =
    "5fd7449b59b461fd2ce787ec616ad46a1da1342485a70e1f8a0ea75d8"
    "0e96778edf124769b46c7061bd6783df1e50f6cd1fa1abeafe8256180";
constexpr const char *kEd448Sig =
    "533a37f6bbe457251f023c0d88f976ae2dfb504a843e34d2074fd823d41a591f2b233f034f62"
    "8281f2fd7a22ddd47d7828c59bd0a21bfd3980ff0d2028d4b18a9df63e006c5d1c2d345b925d"
    "8dc00b4104852db99ac5c7cdda8530a113a0f4dbb61149f05a7363268c71d95808ff2e652600";

bool x25519_shared_secret() {
    Bytes priv = hex(kX25519Alice), out(32);
    secret(priv);
    const int ok = kvrl_x25519_shared_secret(out.data(), priv.data(), hex(kX25519BobPub).data());
    make_public(out);
    return make_public(ok) == 1 && out == hex(kX25519Shared);
}

bool x25519_derive_public() {
    Bytes priv = hex(kX25519Alice), out(32);
    secret(priv);
    kvrl_x25519_derive_public(out.data(), priv.data());
    make_public(out);
    return out == hex(kX25519AlicePub);
}

bool x448_shared_secret() {
    Bytes priv = hex(kX448Alice), out(56);
    secret(priv);
    const int ok = kvrl_x448_shared_secret(out.data(), priv.data(), hex(kX448BobPub).data());
    make_public(out);
    return make_public(ok) == 1 && out == hex(kX448Shared);
}

bool x448_derive_public() {
    Bytes priv = hex(kX448Alice), out(56);
    secret(priv);
    kvrl_x448_derive_public(out.data(), priv.data());
    make_public(out);
    return out == hex(kX448AlicePub);
}

bool ed25519_derive_public() {
    Bytes priv = hex(kEd25519Priv), out(32);
    secret(priv);
    const int ok = kvrl_ed25519_derive_public(nullptr, out.data(), priv.data(), nullptr);
    make_public(out);
    return make_public(ok) == 1 && out == hex(kEd25519Pub);
}

bool ed25519_sign() {
    Bytes priv = hex(kEd25519Priv), pub = hex(kEd25519Pub), sig(64);
    secret(priv);
    const int ok = kvrl_ed25519_sign_message(sig.data(), nullptr, 0, pub.data(), priv.data(), 0, 0, 0, nullptr, 0,
                                             nullptr, nullptr);
    make_public(sig);
    return make_public(ok) == 1 && sig == hex(kEd25519Sig);
}

// The Curve25519 field, each routine on secret elements: a fixed chain
// through every operation, with a masked move and swap on secret bits, the
// answer the same as on the public input.
template <class F>
Bytes curve25519_field_chain(Bytes a, Bytes b, bool poisoned) {
    namespace c = kvrl::curve25519;
    if (poisoned) {
        secret(a);
        secret(b);
    }
    F f, g, t, u;
    c::fe25519_from_bytes(f, a.data());
    c::fe25519_from_bytes(g, b.data());
    c::fe25519_mul(t, f, g);
    c::fe25519_sqr(u, t);
    c::fe25519_sqr_double(u, u);
    c::fe25519_add(t, t, u);
    c::fe25519_sub(u, t, f);
    c::fe25519_mul_121666(t, u);
    c::fe25519_neg(u, t);
    c::fe25519_invert(t, u);
    c::fe25519_pow_p58(u, t);
    c::fe25519_cswap(t, u, a[0] & 1u);
    c::fe25519_cmov(t, f, static_cast<uint32_t>(c::fe25519_is_negative(u)));
    c::fe25519_cmov(u, g, static_cast<uint32_t>(c::fe25519_is_nonzero(t)));
    c::fe25519_mul(t, t, u);
    Bytes out(32);
    c::fe25519_to_bytes(out.data(), t);
    make_public(out);
    return out;
}

bool curve25519_field() {
    const Bytes a = hex(kEd25519Priv), b = hex(kX25519Alice);
    const Bytes plain = curve25519_field_chain<kvrl::curve25519::fe25519_25>(a, b, false);
    return curve25519_field_chain<kvrl::curve25519::fe25519_25>(a, b, true) == plain;
}

bool ed448_derive_public() {
    Bytes priv = hex(kEd448Priv), out(57);
    secret(priv);
    const int ok = kvrl_ed448_derive_public(nullptr, out.data(), priv.data(), nullptr);
    make_public(out);
    return make_public(ok) == 1 && out == hex(kEd448Pub);
}

bool ed448_sign() {
    Bytes priv = hex(kEd448Priv), pub = hex(kEd448Pub), sig(114);
    secret(priv);
    const int ok =
        kvrl_ed448_sign_message(nullptr, sig.data(), nullptr, 0, pub.data(), priv.data(), nullptr, 0, 0, nullptr);
    make_public(sig);
    return make_public(ok) == 1 && sig == hex(kEd448Sig);
}

// The key object's private key operation (what generation does after the
// random draw and the clamping) and the shared secret through it, for the
// four kinds.
bool ecx_key_private(int nid, const char *priv_hex, const char *pub_hex) {
    Bytes priv = hex(priv_hex);
    secret(priv);
    kvrl::Owned<ECX_KEY, kvrl_ecx_key_release> key(kvrl_ecx_key_op(nullptr, priv.data(), static_cast<int>(priv.size()),
                                                                   nid, KVRL_ECX_KEY_OP_PRIVATE, nullptr, nullptr));
    if (make_public(key.get()) == nullptr) {
        return false;
    }
    make_public(key->pubkey, sizeof key->pubkey);
    return Bytes(key->pubkey, key->pubkey + key->keylen) == hex(pub_hex);
}

bool ecx_key_generation() {
    return ecx_key_private(1034, kX25519Alice, kX25519AlicePub) && ecx_key_private(1035, kX448Alice, kX448AlicePub) &&
           ecx_key_private(1087, kEd25519Priv, kEd25519Pub) && ecx_key_private(1088, kEd448Priv, kEd448Pub);
}

bool ecx_compute_key() {
    Bytes priv = hex(kX25519Alice), peer = hex(kX25519BobPub), out(32);
    secret(priv);
    kvrl::Owned<ECX_KEY, kvrl_ecx_key_release> own(
        kvrl_ecx_key_op(nullptr, priv.data(), 32, 1034, KVRL_ECX_KEY_OP_PRIVATE, nullptr, nullptr));
    kvrl::Owned<ECX_KEY, kvrl_ecx_key_release> other(
        kvrl_ecx_key_op(nullptr, peer.data(), 32, 1034, KVRL_ECX_KEY_OP_PUBLIC, nullptr, nullptr));
    if (make_public(own.get()) == nullptr || other == nullptr) {
        return false;
    }
    size_t n = 0;
    const int ok = kvrl_ecx_compute_key(other.get(), own.get(), 32, out.data(), &n, out.size());
    make_public(out);
    return make_public(ok) == 1 && n == 32 && out == hex(kX25519Shared);
}

// Finite-field keys: the DH shared secret and public value, DSA signing and
// the key generation of both, each with the private value (and, where the
// routine draws, every random byte) secret.

using Dh = kvrl::Owned<DH, DH_release>;
using Dsa = kvrl::Owned<DSA, DSA_release>;

// Random bytes that valgrind takes for secrets: an xorshift stream, so that
// the draws' rejection sampling ends.
uint32_t g_stream = 0x9E3779B9u;
int secret_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    for (size_t i = 0; i < len; ++i) {
        g_stream ^= g_stream << 13;
        g_stream ^= g_stream >> 17;
        g_stream ^= g_stream << 5;
        buf[i] = static_cast<unsigned char>(g_stream);
    }
    secret(buf, len);
    return 1;
}

// A private value as a key holds it: constant-time, and secret when asked.
BIGNUM *private_value(const char *h, bool hidden) {
    BIGNUM *x = bn(h).release();
    if (x != nullptr) {
        BN_set_flags(x, BN_FLG_CONSTTIME);
        if (hidden) {
            secret_number(x);
        }
    }
    return x;
}

// An ffdhe2048 key, with the private value given when there is one.
Dh ffdhe2048_key(const char *x, bool hidden) {
    Dh dh(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    if (dh != nullptr && x != nullptr && DH_set0_key_pair(dh.get(), nullptr, private_value(x, hidden)) != 1) {
        dh.reset();
    }
    return dh;
}

// 225-bit private values (the group's length).
constexpr const char *kDhX = "1C4F6A1B2D3E4F5061728394A5B6C7D8E9FA0B1C2D3E4F5061728394A";
constexpr const char *kDhPeerX = "10F1E2D3C4B5A69788796A5B4C3D2E1F00112233445566778899AABBCC";

// The unpadded shared secret (the exponentiation, the check on z and the
// count of leading zeros) and the public value of a secret private value,
// against the same calls in public.
bool dh_secret_private_value() {
    Dh peer = ffdhe2048_key(kDhPeerX, false);
    if (peer == nullptr || DH_make_key_pair(peer.get()) != 1) {
        return false;
    }
    const BIGNUM *y = DH_get0_public_bn(peer.get());
    Dh open = ffdhe2048_key(kDhX, false), hidden = ffdhe2048_key(kDhX, true);
    if (open == nullptr || hidden == nullptr) {
        return false;
    }
    Bytes want(256), got(256);
    const int n_want = DH_derive_shared_secret(want.data(), y, open.get());
    const int n_got = make_public(DH_derive_shared_secret(got.data(), y, hidden.get()));
    make_public(got);
    const bool pub = DH_make_key_pair(open.get()) == 1 && make_public(DH_make_key_pair(hidden.get())) == 1 &&
                     BN_cmp(DH_get0_public_bn(open.get()), DH_get0_public_bn(hidden.get())) == 0;
    return n_want > 0 && n_got == n_want && got == want && pub;
}

// Key generation from secret random bytes: the draw of the private value
// and g^x.
bool dh_generate_key() {
    Dh dh = ffdhe2048_key(nullptr, false);
    kvrl_bn_set_sources(secret_random, nullptr);
    const int ok = dh != nullptr ? make_public(DH_make_key_pair(dh.get())) : 0;
    kvrl_bn_set_sources(nullptr, nullptr);
    if (ok != 1) {
        return false;
    }
    const BIGNUM *x = DH_get0_private_bn(dh.get());
    public_number(x);
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    Bn want(BN_new());
    return ctx != nullptr && want != nullptr && BN_num_bits(x) <= 225 && !BN_is_zero(x) &&
           BN_mod_exp(want.get(), DH_get0_generator(dh.get()), x, DH_get0_prime(dh.get()), ctx.get()) == 1 &&
           BN_cmp(want.get(), DH_get0_public_bn(dh.get())) == 0;
}

// RFC 6979 appendix A.2.1: the 1024-bit DSA key, SHA-1("sample") and its
// deterministic signature.
constexpr const char *kDsaP =
    "86F5CA03DCFEB225063FF830A0C769B9DD9D6153AD91D7CE27F787C43278B447E6533B86B18BED6E8A48B784A14C252C5BE0DBF60B86D638"
    "5BD2F12FB763ED8873ABFD3F5BA2E0A8C0A59082EAC056935E529DAF7C610467899C77ADEDFC846C881870B7B19B2B58F9BE0521A17002E3"
    "BDD6B86685EE90B3D9A1B02B782B1779";
constexpr const char *kDsaQ = "996F967F6C8E388D9E28D01E205FBA957A5698B1";
constexpr const char *kDsaG =
    "7B0F92546150B62514BB771E2A0C0CE387F03BDA6C56B505209FF25FD3C133D89BBCD97E904E09114D9A7DEFDEADFC9078EA544D2E401AEE"
    "CC40BB9FBBF78FD87995A10A1C27CB7789B594BA7EFB5C4326A9FE59A070E136DB77175464ADCA417BE5DCE2F40D10A46A3A3943F26AB7FD"
    "9C0398FF8C76EE0A56826A8A88F1DBD";
constexpr const char *kDsaY =
    "5DF5E01DED31D0297E274E1691C192FE5868FEF9E19A84776454B100CF16F65392195A38B90523E2542EE61871C0440CB87C322FC4B4D2EC"
    "5E1E7EC766E1BE8D4CE935437DC11C3C8FD426338933EBFE739CB3465F4D3668C5E473508253B1E682F65CBDC4FAE93C2EA212390E54905A"
    "86E2223170B44EAA7DA5DD9FFCFB7F3B";
constexpr const char *kDsaX = "411602CB19A6CCC34494D79D98EF1E7ED5AF25F7";
constexpr const char *kSha1Sample = "8151325dcdbae9e0ff95f9f9658432dbedfdb209";
constexpr const char *kDsaSig =
    "302C02142E1A0C2562B2912CAAF89186FB0F42001585DA55021429EFB6B0AFF2D7A68EB70CA313022253B9A88DF5";

// The key's parameters, with the public value and the private value when given.
Dsa dsa_key(const char *y, const char *x, bool hidden) {
    Dsa dsa(DSA_create());
    if (dsa == nullptr ||
        DSA_set0_domain_params(dsa.get(), bn(kDsaP).release(), bn(kDsaQ).release(), bn(kDsaG).release()) != 1 ||
        ((y != nullptr || x != nullptr) && DSA_set0_key_pair(dsa.get(), y != nullptr ? bn(y).release() : nullptr,
                                                             x != nullptr ? private_value(x, hidden) : nullptr) != 1)) {
        dsa.reset();
    }
    return dsa;
}

Bytes signature_der(DSA_SIG *sig) {
    Bytes der;
    if (sig != nullptr) {
        unsigned char *out = nullptr;
        const int n = i2d_DSA_SIG_value(sig, &out);
        if (n > 0) {
            der.assign(out, out + n);
        }
        KOVREL_free(out);
        DSA_SIG_release(sig);
    }
    return der;
}

// The deterministic nonce of RFC 6979 from the secret x, r = g^k, the
// blinded s: the RFC's signature.
bool dsa_sign_deterministic() {
    Dsa dsa = dsa_key(nullptr, kDsaX, true);
    const Bytes dg = hex(kSha1Sample);
    if (dsa == nullptr) {
        return false;
    }
    const Bytes der = signature_der(kvrl_dsa_do_sign_int(dg.data(), static_cast<int>(dg.size()), dsa.get(),
                                                         KVRL_DSA_NONCE_DETERMINISTIC, "SHA1", nullptr, nullptr));
    return der == hex(kDsaSig);
}

// The nonce from x, the digest and random bytes, with the bytes and the
// blinding value secret too; the signature verifies.
bool dsa_sign_secret_random() {
    Dsa dsa = dsa_key(kDsaY, kDsaX, true);
    const Bytes dg = hex(kSha1Sample);
    if (dsa == nullptr) {
        return false;
    }
    kvrl_bn_set_sources(secret_random, nullptr);
    const Bytes der = signature_der(kvrl_dsa_do_sign_int(dg.data(), static_cast<int>(dg.size()), dsa.get(),
                                                         KVRL_DSA_NONCE_RANDOM, nullptr, nullptr, nullptr));
    kvrl_bn_set_sources(nullptr, nullptr);
    return !der.empty() && DSA_verify_der(0, dg.data(), static_cast<int>(dg.size()), der.data(),
                                          static_cast<int>(der.size()), dsa.get()) == 1;
}

// The sign set-up on its own, through the key's method: k uniform below q
// from secret random bytes, r = g^k mod q and k^-1 with the secret x; r
// and k^-1 are then below q and k^-1 is not 0.
bool dsa_sign_setup_uniform() {
    Dsa dsa = dsa_key(kDsaY, kDsaX, true);
    if (dsa == nullptr) {
        return false;
    }
    BIGNUM *kinv = nullptr, *r = nullptr;
    kvrl_bn_set_sources(secret_random, nullptr);
    const int ok = make_public(DSA_prepare_signature(dsa.get(), nullptr, &kinv, &r));
    kvrl_bn_set_sources(nullptr, nullptr);
    kvrl::Owned<BIGNUM, BN_clear_free> k_inverse(kinv), rr(r);
    if (ok != 1) {
        return false;
    }
    public_number(k_inverse.get());
    const BIGNUM *q = DSA_get0_subgroup_order(dsa.get());
    return !BN_is_zero(k_inverse.get()) && BN_cmp(k_inverse.get(), q) < 0 && BN_cmp(rr.get(), q) < 0;
}

// Key generation from secret random bytes: x in [1, q - 1] and y = g^x;
// then the pair-wise check on the secret x.
bool dsa_generate_key() {
    Dsa dsa = dsa_key(nullptr, nullptr, false);
    kvrl_bn_set_sources(secret_random, nullptr);
    const int ok = dsa != nullptr ? make_public(DSA_make_key_pair(dsa.get())) : 0;
    kvrl_bn_set_sources(nullptr, nullptr);
    if (ok != 1) {
        return false;
    }
    const int pairs = make_public(kvrl_dsa_pairwise_check(dsa.get()));
    public_number(DSA_get0_public_bn(dsa.get()));
    const BIGNUM *x = DSA_get0_private_bn(dsa.get());
    public_number(x);
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    Bn want(BN_new());
    return pairs == 1 && ctx != nullptr && want != nullptr && !BN_is_zero(x) &&
           BN_cmp(x, DSA_get0_subgroup_order(dsa.get())) < 0 &&
           BN_mod_exp(want.get(), DSA_get0_generator(dsa.get()), x, DSA_get0_prime(dsa.get()), ctx.get()) == 1 &&
           BN_cmp(want.get(), DSA_get0_public_bn(dsa.get())) == 0;
}

// Reading a DH or DSA private key from a PrivateKeyInfo: the content bytes
// of the private INTEGER marked secret but the first, the key's parameters
// public.  The INTEGER reader settles sign and padding from that first
// octet, which with the public length gives the value's length and nothing
// else (the RSA and EC rows read their keys in public altogether).  The key
// read is made public and compared with the private value and with g^x
// computed in public.
using P8 = kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

P8 pkcs8_with_secret_value(int nid, const unsigned char *params, int params_len, const BIGNUM *x) {
    Bytes content(static_cast<size_t>(BN_num_bytes(x)));
    BN_bn2bin(x, content.data());
    if ((content[0] & 0x80) != 0) {
        content.insert(content.begin(), 0);
    }
    const int len = static_cast<int>(content.size()) + 2;
    auto *der = static_cast<unsigned char *>(KOVREL_malloc(static_cast<size_t>(len)));
    ASN1_STRING *pstr = ASN1_STRING_new();
    P8 p8(PKCS8_PRIV_KEY_INFO_new());
    if (der == nullptr || pstr == nullptr || p8 == nullptr || ASN1_STRING_set1_data(pstr, params, params_len) != 1) {
        KOVREL_free(der);
        ASN1_STRING_free(pstr);
        return P8();
    }
    der[0] = V_ASN1_INTEGER;
    der[1] = static_cast<unsigned char>(content.size());
    std::copy(content.begin(), content.end(), der + 2);
    if (PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(nid), 0, V_ASN1_SEQUENCE, pstr, der, len) != 1) {
        KOVREL_free(der);
        ASN1_STRING_free(pstr);
        return P8();
    }
    secret(der + 3, content.size() - 1);
    return p8;
}

// x read back, and y = g^x mod p, both made public and checked.
bool read_key_matches(const BIGNUM *x, const BIGNUM *y, const char *want_x, const BIGNUM *g, const BIGNUM *p) {
    if (x == nullptr || y == nullptr) {
        return false;
    }
    public_number(x);
    public_number(y);
    Bn want(bn(want_x)), want_y(BN_new());
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    return want != nullptr && want_y != nullptr && ctx != nullptr && BN_cmp(x, want.get()) == 0 &&
           BN_mod_exp(want_y.get(), g, want.get(), p, ctx.get()) == 1 && BN_cmp(y, want_y.get()) == 0;
}

bool dh_key_from_pkcs8() {
    Dh params = ffdhe2048_key(nullptr, false);
    unsigned char *der = nullptr;
    const int n = params != nullptr ? i2d_DH_domain_params(params.get(), &der) : 0;
    Bn x(bn(kDhX));
    P8 p8 = n > 0 && x != nullptr ? pkcs8_with_secret_value(NID_dhKeyAgreement, der, n, x.get()) : P8();
    KOVREL_free(der);
    if (p8 == nullptr) {
        return false;
    }
    Dh dh(make_public(kvrl_dh_key_from_pkcs8(p8.get(), nullptr, nullptr)));
    return dh != nullptr && read_key_matches(DH_get0_private_bn(dh.get()), DH_get0_public_bn(dh.get()), kDhX,
                                             DH_get0_generator(dh.get()), DH_get0_prime(dh.get()));
}

bool dsa_key_from_pkcs8() {
    Dsa params = dsa_key(nullptr, nullptr, false);
    unsigned char *der = nullptr;
    const int n = params != nullptr ? i2d_DSA_params(params.get(), &der) : 0;
    Bn x(bn(kDsaX));
    P8 p8 = n > 0 && x != nullptr ? pkcs8_with_secret_value(NID_DSA, der, n, x.get()) : P8();
    KOVREL_free(der);
    if (p8 == nullptr) {
        return false;
    }
    Dsa dsa(make_public(kvrl_dsa_key_from_pkcs8(p8.get(), nullptr, nullptr)));
    return dsa != nullptr && read_key_matches(DSA_get0_private_bn(dsa.get()), DSA_get0_public_bn(dsa.get()), kDsaX,
                                              DSA_get0_generator(dsa.get()), DSA_get0_prime(dsa.get()));
}

// ---------------------------------------------------------------------------
// Elliptic-curve scalar multiplication: a lone secret scalar goes to the
// ladder.  The answer is first computed in public by the windowed engine
// (a sum of two terms, one of them zero), then the scalar is marked secret
// and the ladder asked for the same point.

using Group = kvrl::Owned<EC_GROUP, EC_GROUP_release>;
using Point = kvrl::Owned<EC_POINT, EC_POINT_release>;

void public_point(const EC_POINT *p) {
    make_public(p, sizeof *p);
    public_number(p->x);
    public_number(p->y);
    public_number(p->z);
}

// k x G (variable_base false) or k x Q with Q = 3G, on the curve nid.
bool ec_ladder(int nid, bool variable_base) {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx{BN_CTX_new()};
    Group g{EC_GROUP_new_by_curve_nid(nid)};
    if (!ctx || !g) {
        return false;
    }
    // A scalar of the order's length with both halves busy.
    Bn k{BN_new()}, zero{BN_new()}, three{BN_new()};
    if (!k || !zero || !three || !BN_rshift(k.get(), EC_GROUP_get0_order_bn(g.get()), 1) ||
        !BN_sub_word(k.get(), 0x5a5a5a5a) || !BN_set_word(three.get(), 3)) {
        return false;
    }
    BN_zero(zero.get());
    Point q{EC_POINT_new(g.get())}, want{EC_POINT_new(g.get())}, r{EC_POINT_new(g.get())};
    if (!q || !want || !r || !EC_POINT_mul(g.get(), q.get(), three.get(), nullptr, nullptr, ctx.get())) {
        return false;
    }
    const bool wnaf = variable_base ? EC_POINT_mul(g.get(), want.get(), zero.get(), q.get(), k.get(), ctx.get()) == 1
                                    : EC_POINT_mul(g.get(), want.get(), k.get(), q.get(), zero.get(), ctx.get()) == 1;
    if (!wnaf) {
        return false;
    }
    secret_number(k.get());
    const int ok = variable_base ? EC_POINT_mul(g.get(), r.get(), nullptr, q.get(), k.get(), ctx.get())
                                 : EC_POINT_mul(g.get(), r.get(), k.get(), nullptr, nullptr, ctx.get());
    public_point(r.get());
    public_number(k.get());
    return make_public(ok) == 1 && EC_POINT_cmp(g.get(), want.get(), r.get(), ctx.get()) == 0;
}

// A lone secret scalar runs the ladder on every curve.  Its field code
// (the Montgomery record's number routines, or the binary-field method's)
// is not constant-time: the ladder makes its working points public each
// round, as values its random projective factors blind (crypto/ec/ec_local.h,
// declassify_blinded).
bool ec_ladder_p256_point() { return ec_ladder(415, true); }
bool ec_ladder_p384_point() { return ec_ladder(715, true); }
bool ec_ladder_brainpool320_point() { return ec_ladder(929, true); }
bool ec_ladder_sect283k1_point() { return ec_ladder(729, true); }

// The same for the generator, on the curves the library uses most.
bool ec_ladder_p224_generator() { return ec_ladder(713, false); }
bool ec_ladder_p256_generator() { return ec_ladder(415, false); }
bool ec_ladder_p384_generator() { return ec_ladder(715, false); }
bool ec_ladder_p521_generator() { return ec_ladder(716, false); }
bool ec_ladder_sm2_generator() { return ec_ladder(1172, false); }
bool ec_ladder_brainpool320_generator() { return ec_ladder(929, false); }

// The inversion modulo the order that ECDSA and SM2 signing use (Fermat's
// exponentiation in the order's Montgomery form), on a secret value.
bool ec_order_inverse(int nid) {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx{BN_CTX_new()};
    Group g{EC_GROUP_new_by_curve_nid(nid)};
    Bn x{BN_new()}, inv{BN_new()}, want{BN_new()};
    if (!ctx || !g || !x || !inv || !want || !BN_rshift(x.get(), EC_GROUP_get0_order_bn(g.get()), 3) ||
        !BN_sub_word(x.get(), 0x1234567) ||
        BN_mod_inverse(want.get(), x.get(), EC_GROUP_get0_order_bn(g.get()), ctx.get()) == nullptr) {
        return false;
    }
    secret_number(x.get());
    const int ok = make_public(kvrl_ec_group_inverse_mod_order(g.get(), inv.get(), x.get(), ctx.get()));
    public_number(inv.get());
    public_number(x.get());
    return ok == 1 && BN_cmp(inv.get(), want.get()) == 0;
}
bool ec_order_inverse_p256() { return ec_order_inverse(415); }
bool ec_order_inverse_p384() { return ec_order_inverse(715); }
bool ec_order_inverse_p521() { return ec_order_inverse(716); }

// ---------------------------------------------------------------------------
// EC keys: generation from secret random bytes (the draw of the scalar and
// its public point; the draw's verdicts on a rejected value and the
// scalar's word count are declassified inside), the public point of a secret scalar, and the ECDH
// secret of a secret scalar with a public peer point.  Each answer is
// checked against the same call on public values.

using EcKey = kvrl::Owned<EC_KEY, EC_KEY_release>;

// A key on the curve nid with the scalar d, hidden when asked, and its
// public point computed while d is still public.
EcKey ec_key_of(int nid, const char *d, bool hidden) {
    EcKey k(EC_KEY_for_curve_nid(nid));
    Bn scalar = bn(d);
    Point q(k != nullptr ? EC_POINT_new(EC_KEY_get0_curve_group(k.get())) : nullptr);
    if (!scalar || !q || !EC_KEY_store_private_bn(k.get(), scalar.get()) ||
        !EC_KEY_store_public_point(k.get(), q.get()) || !EC_KEY_compute_public_from_private(k.get())) {
        return nullptr;
    }
    if (hidden) {
        secret_number(EC_KEY_get0_private_bn(k.get()));
    }
    return k;
}

constexpr const char *kEcScalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr const char *kEcPeerScalar = "0612465C89A023AB17855B0A6BCEBFD3FEBB53AEF84138647B5352E02C10C346";

// Random bytes of which the first draw is secret: the scalar's, or a
// signature's nonce.  The ladder's blinding factors, drawn after it, stay
// public as in the ladder rows above.
int g_secret_draws = 0;
int first_draw_secret(KVRL_LIB_CTX *libctx, int priv, unsigned char *buf, size_t len, unsigned int strength) {
    secret_random(libctx, priv, buf, len, strength);
    if (g_secret_draws-- <= 0) {
        make_public(buf, len);
    }
    return 1;
}

bool ec_keygen(int nid) {
    EcKey k(EC_KEY_for_curve_nid(nid));
    if (k == nullptr) {
        return false;
    }
    g_secret_draws = 1;
    kvrl_bn_set_sources(first_draw_secret, nullptr);
    const int ok = make_public(EC_KEY_generate_key(k.get()));
    kvrl_bn_set_sources(nullptr, nullptr);
    if (ok != 1) {
        return false;
    }
    const EC_GROUP *g = EC_KEY_get0_curve_group(k.get());
    public_number(EC_KEY_get0_private_bn(k.get()));
    public_point(EC_KEY_get0_public_point(k.get()));
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    Point want(EC_POINT_new(g));
    return ctx && want && EC_POINT_mul(g, want.get(), EC_KEY_get0_private_bn(k.get()), nullptr, nullptr, ctx.get()) &&
           EC_POINT_cmp(g, want.get(), EC_KEY_get0_public_point(k.get()), ctx.get()) == 0;
}
bool ec_keygen_p256() { return ec_keygen(415); }
bool ec_keygen_sect283k1() { return ec_keygen(729); }

bool ec_public_from_private(int nid) {
    EcKey open = ec_key_of(nid, kEcScalar, false), hidden = ec_key_of(nid, kEcScalar, true);
    if (open == nullptr || hidden == nullptr) {
        return false;
    }
    const int ok = make_public(EC_KEY_compute_public_from_private(hidden.get()));
    public_point(EC_KEY_get0_public_point(hidden.get()));
    public_number(EC_KEY_get0_private_bn(hidden.get()));
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    return ok == 1 && ctx &&
           EC_POINT_cmp(EC_KEY_get0_curve_group(open.get()), EC_KEY_get0_public_point(open.get()),
                        EC_KEY_get0_public_point(hidden.get()), ctx.get()) == 0;
}
bool ec_public_from_private_p256() { return ec_public_from_private(415); }
bool ec_public_from_private_p384() { return ec_public_from_private(715); }

bool ecdh_secret(int nid) {
    EcKey peer = ec_key_of(nid, kEcPeerScalar, false);
    EcKey open = ec_key_of(nid, kEcScalar, false), hidden = ec_key_of(nid, kEcScalar, true);
    if (peer == nullptr || open == nullptr || hidden == nullptr) {
        return false;
    }
    const EC_POINT *q = EC_KEY_get0_public_point(peer.get());
    Bytes want(80), got(80);
    const int n_want = ECDH_compute_key(want.data(), want.size(), q, open.get(), nullptr);
    const int n_got = make_public(ECDH_compute_key(got.data(), got.size(), q, hidden.get(), nullptr));
    make_public(got);
    public_number(EC_KEY_get0_private_bn(hidden.get()));
    return n_want > 0 && n_got == n_want && got == want;
}
bool ecdh_p256() { return ecdh_secret(415); }
bool ecdh_p521() { return ecdh_secret(716); }
bool ecdh_sect283k1() { return ecdh_secret(729); }

// ---------------------------------------------------------------------------
// ECDSA and SM2 signing, SM2 decryption: the private scalar is secret, and
// so are the random bytes a nonce is drawn from.  The point k x G (and the
// shared point of decryption) comes from the ladder, whose output
// coordinates carry its random projective factor: the library makes them
// public for the affine conversion (kvrl::ec::declassify_point); what
// follows the conversion of the shared point is checked as secret again.

// The RFC 6979 appendix A.2.5 key (P-256), used on SM2's curve too.
constexpr const char *kEcPriv = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";

// A key of the curve nid with the private scalar above and its public
// point, computed in public; then the scalar's words are made secret.
EcKey secret_ec_key(int nid) {
    EcKey key(EC_KEY_for_curve_nid(nid));
    Bn d = bn(kEcPriv);
    if (!key || !d) {
        return EcKey();
    }
    const EC_GROUP *g = EC_KEY_get0_curve_group(key.get());
    Point q{EC_POINT_new(g)};
    if (!q || EC_POINT_mul(g, q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_KEY_store_private_bn(key.get(), d.get()) != 1 || EC_KEY_store_public_point(key.get(), q.get()) != 1) {
        return EcKey();
    }
    secret_number(EC_KEY_get0_private_bn(key.get()));
    return key;
}

Bytes sha256_of(const char *text) {
    Bytes d(32);
    unsigned int n = 0;
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md || EVP_Digest(text, std::strlen(text), d.data(), &n, md.get(), nullptr) != 1) {
        return {};
    }
    return d;
}

// RFC 6979's deterministic signature of SHA-256("sample").
bool ecdsa_sign_deterministic() {
    EcKey key = secret_ec_key(415);
    const Bytes dg = sha256_of("sample");
    unsigned char der[80];
    unsigned int len = 0;
    if (!key || dg.empty()) {
        return false;
    }
    const int ok = make_public(kvrl_ecdsa_deterministic_sign(
        dg.data(), 32, der, &len, key.get(), KVRL_ECDSA_NONCE_DETERMINISTIC, "SHA256", nullptr, nullptr));
    make_public(der, sizeof der);
    return ok == 1 && Bytes(der, der + make_public(len)) ==
                          hex("3046022100EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716022100F7CB1C"
                              "942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
}

// The hedged nonce from the secret key, the digest and secret random
// bytes; the signature verifies.
bool ecdsa_sign_secret_random() {
    EcKey key = secret_ec_key(415);
    const Bytes dg = sha256_of("sample");
    unsigned char der[80];
    unsigned int len = 0;
    if (!key || dg.empty()) {
        return false;
    }
    g_secret_draws = 1;
    kvrl_bn_set_sources(first_draw_secret, nullptr);
    const int ok = make_public(ECDSA_sign_nosetup(0, dg.data(), 32, der, &len, key.get()));
    kvrl_bn_set_sources(nullptr, nullptr);
    make_public(der, sizeof der);
    return ok == 1 && ECDSA_verify(0, dg.data(), 32, der, static_cast<int>(make_public(len)), key.get()) == 1;
}

// SM2 signing on e with the secret key and a nonce from secret random bytes.
bool sm2_sign_secret() {
    EcKey key = secret_ec_key(1172);
    const Bytes e = sha256_of("sample");
    unsigned char der[80];
    unsigned int len = 0;
    if (!key || e.empty()) {
        return false;
    }
    g_secret_draws = 1;
    kvrl_bn_set_sources(first_draw_secret, nullptr);
    const int ok = make_public(kvrl_sm2_internal_sign(e.data(), 32, der, &len, key.get()));
    kvrl_bn_set_sources(nullptr, nullptr);
    make_public(der, sizeof der);
    return ok == 1 && kvrl_sm2_internal_verify(e.data(), 32, der, static_cast<int>(make_public(len)), key.get()) == 1;
}

// SM2 decryption with the secret key of a ciphertext made in public.
bool sm2_decrypt_secret() {
    EcKey key = secret_ec_key(1172);
    kvrl::Owned<EVP_MD, EVP_MD_free> sm3(EVP_MD_fetch(nullptr, "SM3", nullptr));
    if (!key || !sm3) {
        return false;
    }
    const char msg[] = "encryption standard";
    unsigned char ct[160];
    size_t ct_len = sizeof ct;
    public_number(EC_KEY_get0_private_bn(key.get()));  // encryption does not use it
    if (kvrl_sm2_encrypt(key.get(), sm3.get(), reinterpret_cast<const uint8_t *>(msg), sizeof msg - 1, ct, &ct_len) !=
        1) {
        return false;
    }
    secret_number(EC_KEY_get0_private_bn(key.get()));
    uint8_t pt[64];
    size_t pt_len = sizeof pt;
    const int ok = make_public(kvrl_sm2_decrypt(key.get(), sm3.get(), ct, ct_len, pt, &pt_len));
    make_public(pt, sizeof pt);
    return ok == 1 && make_public(pt_len) == sizeof msg - 1 && std::memcmp(pt, msg, pt_len) == 0;
}

// ---------------------------------------------------------------------------
// RSA: the private operation and the decryption padding checks.  The key's
// numbers are secret, its sizes are not; a ciphertext is public, a block
// it decrypts to is secret.

// RSAPrivateKey, 1024 bits, e = 65537.
constexpr const char *kRsaKey =
    "3082025e02010002818100cd497e7190428afa10560e3e76df6f6a67de4050d83eaab40bdf62d3ac3a99b467d982b9abf0340c24772ad59e"
    "f7bc41cd10408e1957df8fbf8f59f644ae33b6e7d738cc82aa77682e87669b8a073fe260a9dad13d5b68e7e19d093acdea789a0bb2d00b5e"
    "e65bd0cef736f15d56a78e47bdf20f9410b436cb090232c37b91fb020301000102818100cc910f22658a19e9a4bbcc87ec772d14909ac5e6"
    "8a06b09ea8321bce29136035894313e4a7f4be38d761b4da9905efa076935a70ffca342a8fce6eec5c76676a74060655968ca2e16e705758"
    "901b22228c2960fabbae2fdd7b3befcd4a07ea787ce84abd98f2ce38496b726f032dbbbf011eda2fbab2ac93207af8a32416eef9024100d7"
    "518cccb43925ef3bacad5fb82a2f1d548bc5528d83ffe4d0eef060258f9c0c99b1b27adab46f1d0f9166fdbd77abadc83363c2685125ec14"
    "75a3b9aad3e0b7024100f412bed60b3371b1b44dff90d474b028f22ef572e8a54da4ea5c66bd1a1563e81ebcd9da0e4a0d1da67dcc8e2077"
    "452d54671c4999ab7b0fb5bd861066460cdd024100b406b82d734610e48c455d1419fc133677b9013b7b9cf0f8548462b050d758c6e43e41"
    "971c831e1ff32344344514e892bd3fd259fa3456fba34394a7a91fcbd30241008c9993d787c24dd779af88ee6c84ffc9c6a1a88156658b51"
    "da33fa772ae4719610c6e79446b0ffd739c6b42497ad3d6b7c789d82048515321a969ff9288167fd0240696825b22cb8a41374d6822d7a73"
    "574d6523df413869f47886e911a48e366a1b138ce8ae2e19f6df824fc5b1d6e1b332bfb9a7fd5a08354f2dbc767fb5fd9905";

using RsaKey = kvrl::Owned<RSA, RSA_release>;

void secret_mont(const BN_MONT_CTX *m) {
    if (m != nullptr) {
        secret_number(&m->N);
        secret_number(&m->RR);
        secret(m->n0);
    }
}

// The key, read in public, then its private numbers marked secret.  warm:
// one private operation first, in public, so that the key's cached
// Montgomery contexts of its primes exist (and are marked secret too);
// their first set-up is a case of its own.
RsaKey rsa_secret_key(bool warm = true);

constexpr int kRsaBytes = 128;

Bytes rsa_ciphertext();

// The private numbers of a key, those of its extra primes and the cached
// Montgomery contexts of its primes, marked secret.
void secret_private_numbers(RSA *rsa) {
    secret_mont(rsa->mont_p);
    secret_mont(rsa->mont_q);
    for (const BIGNUM *b : {rsa->d, rsa->p, rsa->q, rsa->dmp1, rsa->dmq1, rsa->iqmp}) {
        secret_number(b);
    }
    for (int i = 0; i < RSA_get_extra_prime_count(rsa); ++i) {
        auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
        for (const BIGNUM *b : {info->r, info->d, info->t}) {
            secret_number(b);
        }
        secret_mont(info->m);
    }
}

RsaKey rsa_secret_key(bool warm) {
    const Bytes der = hex(kRsaKey);
    const unsigned char *p = der.data();
    RsaKey rsa(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
    if (!rsa) {
        return rsa;
    }
    if (warm) {
        const Bytes c = rsa_ciphertext();
        Bytes m(kRsaBytes);
        if (RSA_decrypt_with_private(kRsaBytes, c.data(), m.data(), rsa.get(), KVRL_RSA_PAD_NONE) != kRsaBytes) {
            return RsaKey();
        }
    }
    secret_private_numbers(rsa.get());
    return rsa;
}

// A public ciphertext: 01 02 ... 7f, below n.
Bytes rsa_ciphertext() {
    Bytes c(kRsaBytes);
    for (int i = 0; i < kRsaBytes; ++i) {
        c[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    }
    return c;
}

// m^e mod n back to the ciphertext, once m is public.
bool rsa_encrypts_to(RSA *rsa, Bytes m, const Bytes &c) {
    make_public(m);
    Bytes back(kRsaBytes);
    return RSA_encrypt_with_public(kRsaBytes, m.data(), back.data(), rsa, KVRL_RSA_PAD_NONE) == kRsaBytes && back == c;
}

// The whole private operation: blinding, CRT, the check with e, unblinding;
// on a warm key, or on a fresh one, whose first operation also sets up the
// Montgomery contexts of its secret primes.
bool rsa_decrypts(bool warm) {
    RsaKey rsa = rsa_secret_key(warm);
    const Bytes c = rsa_ciphertext();
    Bytes m(kRsaBytes);
    return rsa &&
           make_public(RSA_decrypt_with_private(kRsaBytes, c.data(), m.data(), rsa.get(), KVRL_RSA_PAD_NONE)) ==
               kRsaBytes &&
           rsa_encrypts_to(rsa.get(), m, c);
}

bool rsa_private_decrypt() { return rsa_decrypts(true); }
bool rsa_first_private_operation() { return rsa_decrypts(false); }

// The CRT exponentiation alone, on a secret input (a blinded one).
bool rsa_crt_exponentiation() {
    RsaKey rsa = rsa_secret_key();
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx{BN_CTX_new()};
    const Bytes c = rsa_ciphertext();
    Bn in{BN_bin2bn(c.data(), kRsaBytes, nullptr)}, out{BN_new()};
    if (!rsa || !ctx || !in || !out) {
        return false;
    }
    secret_number(in.get());
    if (make_public(rsa_kvrl_crt_mod_exp(out.get(), in.get(), rsa.get(), ctx.get())) != 1) {
        return false;
    }
    public_number(out.get());
    Bytes m(kRsaBytes);
    return BN_bn2binpad(out.get(), m.data(), kRsaBytes) == kRsaBytes && rsa_encrypts_to(rsa.get(), m, c);
}

const Bytes kRsaMessage = hex("0123456789abcdeffedcba9876543210");

// The whole private operation with each padding a decryption removes: a
// ciphertext made in public, decrypted under the secret key, and the
// message public only once it is out.  Implicit rejection also gets a
// ciphertext whose padding is bad: the substitute, with no error.
int rsa_decrypt_public_result(RSA *rsa, const Bytes &c, Bytes &out, int padding) {
    out.assign(kRsaBytes, 0);
    const int n = make_public(RSA_decrypt_with_private(static_cast<int>(c.size()), c.data(), out.data(), rsa, padding));
    ERR_clear_all();
    make_public(out);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

bool rsa_decrypt_padded(int encrypt_padding, int decrypt_padding) {
    RsaKey rsa = rsa_secret_key();
    Bytes c(kRsaBytes), m;
    if (!rsa || RSA_encrypt_with_public(static_cast<int>(kRsaMessage.size()), kRsaMessage.data(), c.data(), rsa.get(),
                                        encrypt_padding) != kRsaBytes) {
        return false;
    }
    if (rsa_decrypt_public_result(rsa.get(), c, m, decrypt_padding) < 0 || m != kRsaMessage) {
        return false;
    }
    if (decrypt_padding != KVRL_RSA_PAD_PKCS1) {
        return true;
    }
    Bytes first, again;  // 00 01 02 ... decrypts to no valid block
    return rsa_decrypt_public_result(rsa.get(), rsa_ciphertext(), first, decrypt_padding) >= 0 &&
           rsa_decrypt_public_result(rsa.get(), rsa_ciphertext(), again, decrypt_padding) >= 0 && first == again;
}

bool rsa_decrypt_pkcs1() { return rsa_decrypt_padded(KVRL_RSA_PAD_PKCS1, KVRL_RSA_PAD_PKCS1); }
bool rsa_decrypt_pkcs1_no_ir() { return rsa_decrypt_padded(KVRL_RSA_PAD_PKCS1, KVRL_RSA_PAD_PKCS1_NO_IR); }
bool rsa_decrypt_oaep() { return rsa_decrypt_padded(KVRL_RSA_PAD_OAEP, KVRL_RSA_PAD_OAEP); }

// PKCS#7 key transport: an enveloped message made in public for the RSA
// key's one recipient, opened under the secret key.  The content key is
// recovered with implicit rejection, checked against the cipher's key
// length and replaced by a random one when it does not fit, and the
// content decrypted; once with the recipient's key as sent and once with
// it damaged, which must show neither in a branch nor in the errors.  Only
// the content read out and the cipher's padding verdict become public.
bool pkcs7_key_transport() {
    const Bytes der = hex(kRsaKey);
    const unsigned char *p = der.data();
    PKey pkey(d2i_PrivateKey(NID_rsaEncryption, nullptr, &p, static_cast<long>(der.size())));
    if (!pkey || pkey->keydata == nullptr) {
        return false;
    }
    const Bytes content_key = counting(32), iv = counting(16);
    const std::string text = "the enveloped content, three blocks of it, and more";
    bool all = true;
    for (const bool damaged : {false, true}) {
        PKCS7 *p7 = PKCS7_new();
        PKCS7_RECIP_INFO *ri = PKCS7_RECIP_INFO_new();
        if (p7 == nullptr || ri == nullptr || !PKCS7_set_type(p7, NID_pkcs7_envelopedData) ||
            !ASN1_INTEGER_set(ri->issuer_and_serial->serial, 1) ||
            !X509_ALGOR_set0(ri->key_enc_algor, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr)) {
            return false;
        }
        PKeyCtx ectx(EVP_PKEY_CTX_new_for_key(nullptr, pkey.get(), nullptr));
        Bytes ek(kRsaBytes);
        size_t eklen = ek.size();
        if (!ectx || EVP_PKEY_init_encrypt(ectx.get()) != 1 ||
            EVP_PKEY_encrypt(ectx.get(), ek.data(), &eklen, content_key.data(), content_key.size()) != 1) {
            return false;
        }
        if (damaged) {
            ek[9] ^= 0x40;
        }
        ASN1_STRING_set1_data(ri->enc_key, ek.data(), static_cast<int>(eklen));
        PKCS7_add_recipient_info(p7, ri);
        PKCS7_ENC_CONTENT *ec = p7->d.enveloped->enc_data;
        ASN1_OCTET_STRING *ivs = ASN1_OCTET_STRING_new();
        ASN1_STRING_set1_data(ivs, iv.data(), static_cast<int>(iv.size()));
        X509_ALGOR_set0(ec->algorithm, OBJ_nid2obj(NID_AES_256_CBC), V_ASN1_OCTET_STRING, ivs);
        EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        EVP_CIPHER_CTX *cctx = EVP_CIPHER_CTX_new();
        Bytes ct(text.size() + 16);
        int n1 = 0, n2 = 0;
        if (aes == nullptr || cctx == nullptr ||
            EVP_CipherInit_ex(cctx, aes, nullptr, content_key.data(), iv.data(), 1) != 1 ||
            EVP_CipherUpdate(cctx, ct.data(), &n1, reinterpret_cast<const unsigned char *>(text.data()),
                             static_cast<int>(text.size())) != 1 ||
            EVP_CipherFinal_ex(cctx, ct.data() + n1, &n2) != 1) {
            return false;
        }
        EVP_CIPHER_CTX_free(cctx);
        EVP_CIPHER_free(aes);
        ec->enc_data = ASN1_OCTET_STRING_new();
        ASN1_STRING_set1_data(ec->enc_data, ct.data(), n1 + n2);

        secret_private_numbers(static_cast<RSA *>(pkey->keydata));
        BIO *chain = make_public(PKCS7_dataDecode(p7, pkey.get(), nullptr, nullptr));
        std::string out;
        int status = 0;
        if (chain != nullptr) {
            char buf[64];
            for (int n; (n = make_public(BIO_read(chain, buf, sizeof buf))) > 0;) {
                make_public(buf, static_cast<size_t>(n));
                out.append(buf, static_cast<size_t>(n));
            }
            status = make_public(static_cast<int>(BIO_ctrl(chain, BIO_C_GET_CIPHER_STATUS, 0, nullptr)));
            BIO_free_all(chain);
        }
        ERR_clear_all();
        PKCS7_free(p7);
        all = all && chain != nullptr && (damaged ? out != text : (out == text && status == 1));
    }
    return all;
}

// CMS key transport: an EnvelopedData made in public for the RSA key as
// its one recipient, opened under the secret key without a certificate,
// so in the fixed-length mode: the RSA result with implicit rejection, the
// length check, the random-key substitution and the content's padding
// check; once with the recipient's key as sent and once damaged, which
// must show neither in a branch nor in the errors.
bool cms_key_transport() {
    const Bytes der = hex(kRsaKey);
    const unsigned char *p = der.data();
    PKey pkey(d2i_PrivateKey(NID_rsaEncryption, nullptr, &p, static_cast<long>(der.size())));
    if (!pkey || pkey->keydata == nullptr) {
        return false;
    }
    const std::string text = "the enveloped content, three blocks of it, and more";
    bool all = true;
    for (const bool damaged : {false, true}) {
        CMS_ContentInfo *cms = CMS_EnvelopedData_create(EVP_aes_256_cbc());
        CMS_RecipientInfo *ri = reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_new(CMS_RecipientInfo_it()));
        auto *ktri = reinterpret_cast<CMS_KeyTransRecipientInfo *>(ASN1_item_new(CMS_KeyTransRecipientInfo_it()));
        if (cms == nullptr || ri == nullptr || ktri == nullptr || EVP_PKEY_add_ref(pkey.get()) != 1) {
            return false;
        }
        ri->d.ktri = ktri;
        ri->encoded_type = ri->type = CMS_RECIPINFO_TRANS;
        ktri->pkey = pkey.get();
        ktri->cms_ctx = &cms->ctx;
        if (!X509_ALGOR_set0(ktri->keyEncryptionAlgorithm, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr)) {
            return false;
        }
        KOVREL_SK **ris = &cms->d.envelopedData->recipientInfos;
        if (*ris == nullptr) {
            *ris = KOVREL_sk_create();
        }
        KOVREL_sk_append(*ris, ri);
        BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (CMS_set_detached(cms, 0) != 1 || CMS_final(cms, in, nullptr, CMS_BINARY) != 1) {
            return false;
        }
        BIO_free(in);
        if (damaged) {
            ktri->encryptedKey->data[9] ^= 0x40;
        }
        secret_private_numbers(static_cast<RSA *>(pkey->keydata));
        BIO *out = BIO_new(BIO_s_mem());
        const int ok = make_public(CMS_decrypt(cms, pkey.get(), nullptr, nullptr, out, CMS_BINARY));
        char buf[128];
        const int n = make_public(BIO_read(out, buf, sizeof buf));
        if (n > 0) {
            make_public(buf, static_cast<size_t>(n));
        }
        const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        BIO_free(out);
        ERR_clear_all();
        CMS_ContentInfo_free(cms);
        all = all && (damaged ? (ok == 0 || got != text) : (ok == 1 && got == text));
    }
    return all;
}

// CMS key agreement: an EnvelopedData made in public for a P-256 key as
// its one recipient (an ephemeral originator key, the X9.63 KDF, AES key
// wrap), opened under the secret scalar: the ECDH step, the KDF, the
// unwrap's integrity check and the content's padding check; once as sent
// and once with the wrapped key damaged, which must show neither in a
// branch nor in the errors.
bool cms_key_agreement() {
    const Bytes scalar = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    PKey key = ec_kem_key("P-256", scalar, false);
    kvrl::Owned<X509, X509_free> recip(X509_new());
    if (!key || !recip || X509_set_pubkey(recip.get(), key.get()) != 1) {
        return false;
    }
    const std::string text = "the enveloped content, three blocks of it, and more";
    bool all = true;
    for (const bool damaged : {false, true}) {
        CMS_ContentInfo *cms = CMS_EnvelopedData_create(EVP_aes_128_cbc());
        CMS_RecipientInfo *ri = cms != nullptr ? CMS_add1_recipient_cert(cms, recip.get(), 0) : nullptr;
        BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (ri == nullptr || CMS_set_detached(cms, 0) != 1 || CMS_final(cms, in, nullptr, CMS_BINARY) != 1) {
            return false;
        }
        BIO_free(in);
        if (damaged) {
            auto *rek =
                static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(CMS_RecipientInfo_kari_get0_reks(ri), 0));
            rek->encryptedKey->data[9] ^= 0x40;
        }
        PKey copy = ec_kem_key("P-256", scalar, true);
        BIO *out = BIO_new(BIO_s_mem());
        const int ok = make_public(CMS_decrypt(cms, copy.get(), nullptr, nullptr, out, CMS_BINARY));
        char buf[128];
        const int n = make_public(BIO_read(out, buf, sizeof buf));
        if (n > 0) {
            make_public(buf, static_cast<size_t>(n));
        }
        const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        BIO_free(out);
        ERR_clear_all();
        CMS_ContentInfo_free(cms);
        all = all && (damaged ? ok == 0 : (ok == 1 && got == text));
    }
    return all;
}

// CMS KEM recipient: an EnvelopedData made in public for an ML-KEM-768
// key (HKDF-SHA256, AES key wrap), opened under the key made of a secret
// seed: the decapsulation with its implicit rejection, the KDF over the
// shared secret, the unwrap's integrity check and the content's padding
// check; once as sent and once with the ciphertext damaged (a rejection
// secret, then a failed unwrap), which must show neither in a branch nor
// in the errors.
bool cms_kem_recipient() {
    const Bytes seed = counting(64);
    PKey key = kem_key("ML-KEM-768", "seed", seed, false);
    kvrl::Owned<X509, X509_free> recip(X509_new());
    if (!key || !recip || X509_set_pubkey(recip.get(), key.get()) != 1) {
        return false;
    }
    const std::string text = "the enveloped content, three blocks of it, and more";
    bool all = true;
    for (const bool damaged : {false, true}) {
        CMS_ContentInfo *cms = CMS_EnvelopedData_create(EVP_aes_128_cbc());
        CMS_RecipientInfo *ri = cms != nullptr ? CMS_add1_recipient_cert(cms, recip.get(), 0) : nullptr;
        BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (ri == nullptr || CMS_set_detached(cms, 0) != 1 || CMS_final(cms, in, nullptr, CMS_BINARY) != 1) {
            return false;
        }
        BIO_free(in);
        if (damaged) {
            ri->d.ori->d.kemri->kemct->data[9] ^= 0x40;
        }
        PKey copy = kem_key("ML-KEM-768", "seed", seed, true);
        BIO *out = BIO_new(BIO_s_mem());
        const int ok = make_public(CMS_decrypt(cms, copy.get(), nullptr, nullptr, out, CMS_BINARY));
        char buf[128];
        const int n = make_public(BIO_read(out, buf, sizeof buf));
        if (n > 0) {
            make_public(buf, static_cast<size_t>(n));
        }
        const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        BIO_free(out);
        ERR_clear_all();
        CMS_ContentInfo_free(cms);
        all = all && (damaged ? ok == 0 : (ok == 1 && got == text));
    }
    return all;
}

// CMS key agreement over finite-field DH (ESDH): an EnvelopedData made in
// public for an X9.42 key on the 2048-bit group with a 256-bit subgroup (an
// ephemeral originator value, the X9.42 KDF, AES key wrap), opened with the
// private value secret: the exponentiation, the KDF over the shared value,
// the unwrap's integrity check and the content's padding check; once as
// sent and once with the wrapped key damaged, which must show neither in a
// branch nor in the errors.  The key is made in public, its private value
// marked once it is in.
bool cms_esdh_recipient() {
    PKeyCtx gen(EVP_PKEY_CTX_new_for_name(nullptr, "DHX", nullptr));
    EVP_PKEY *made = nullptr;
    if (!gen || EVP_PKEY_init_keygen(gen.get()) != 1 || EVP_PKEY_CTX_set_group_name(gen.get(), "dh_2048_256") != 1 ||
        EVP_PKEY_generate(gen.get(), &made) != 1) {
        return false;
    }
    PKey key(made);
    kvrl::Owned<X509, X509_free> recip(X509_new());
    if (!recip || X509_set_pubkey(recip.get(), key.get()) != 1) {
        return false;
    }
    const std::string text = "the enveloped content, three blocks of it, and more";
    bool all = true;
    for (const bool damaged : {false, true}) {
        CMS_ContentInfo *cms = CMS_EnvelopedData_create(EVP_aes_128_cbc());
        CMS_RecipientInfo *ri = cms != nullptr ? CMS_add1_recipient_cert(cms, recip.get(), CMS_KEY_PARAM) : nullptr;
        BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (ri == nullptr || CMS_set_detached(cms, 0) != 1 || CMS_final(cms, in, nullptr, CMS_BINARY) != 1) {
            return false;
        }
        BIO_free(in);
        if (damaged) {
            auto *rek =
                static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(CMS_RecipientInfo_kari_get0_reks(ri), 0));
            rek->encryptedKey->data[9] ^= 0x40;
        }
        secret_number(DH_get0_private_bn(static_cast<const DH *>(key->keydata)));
        BIO *out = BIO_new(BIO_s_mem());
        const int ok = make_public(CMS_decrypt(cms, key.get(), nullptr, nullptr, out, CMS_BINARY));
        char buf[128];
        const int n = make_public(BIO_read(out, buf, sizeof buf));
        if (n > 0) {
            make_public(buf, static_cast<size_t>(n));
        }
        const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        BIO_free(out);
        ERR_clear_all();
        CMS_ContentInfo_free(cms);
        all = all && (damaged ? ok == 0 : (ok == 1 && got == text));
    }
    return all;
}

// The content of an EnvelopedData made in public, read out under the
// recipient step set up by open (which marks its own secret); the text
// read and the call's verdict are public.
template <class Open>
bool cms_open(CMS_ContentInfo *cms, Open open, std::string &got) {
    if (!open(cms)) {
        return false;
    }
    BIO *out = BIO_new(BIO_s_mem());
    const int ok = make_public(CMS_decrypt(cms, nullptr, nullptr, nullptr, out, CMS_BINARY));
    char buf[128];
    const int n = make_public(BIO_read(out, buf, sizeof buf));
    if (n > 0) {
        make_public(buf, static_cast<size_t>(n));
    }
    got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    BIO_free(out);
    ERR_clear_all();
    return ok == 1;
}

// CMS KEK recipient: an EnvelopedData made in public for an AES-256 KEK,
// opened under the KEK marked secret: the key unwrap with its integrity
// check, the content key's schedule and the content's CBC decryption and
// padding check; once as sent and once with the wrapped key damaged, which
// must fail with only the verdict public.
bool cms_kek_recipient() {
    const Bytes kek = counting(32);
    const unsigned char id[] = {'k', 'i', 'd'};
    const std::string text = "the enveloped content, three blocks of it, and more";
    bool all = true;
    for (const bool damaged : {false, true}) {
        CMS_ContentInfo *cms = CMS_EnvelopedData_create(EVP_aes_128_cbc());
        auto *k = static_cast<unsigned char *>(KVRL_MALLOC(kek.size()));
        auto *kid = static_cast<unsigned char *>(KVRL_MALLOC(sizeof id));
        if (cms == nullptr || k == nullptr || kid == nullptr) {
            return false;
        }
        std::memcpy(k, kek.data(), kek.size());
        std::memcpy(kid, id, sizeof id);
        CMS_RecipientInfo *ri =
            CMS_add0_recipient_key(cms, 0, k, kek.size(), kid, sizeof id, nullptr, nullptr, nullptr);
        BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (ri == nullptr || CMS_set_detached(cms, 0) != 1 || CMS_final(cms, in, nullptr, CMS_BINARY) != 1) {
            return false;
        }
        BIO_free(in);
        if (damaged) {
            ri->d.kekri->encryptedKey->data[9] ^= 0x40;
        }
        std::string got;
        const bool ok = cms_open(
            cms,
            [&](CMS_ContentInfo *m) {
                Bytes secret_kek = kek;
                secret(secret_kek);
                return CMS_decrypt_set1_key(m, secret_kek.data(), secret_kek.size(), id, sizeof id) == 1;
            },
            got);
        CMS_ContentInfo_free(cms);
        all = all && (damaged ? !ok : (ok && got == text));
    }
    return all;
}

// CMS password recipient: an EnvelopedData made in public for a password
// (PBKDF2, the RFC 3211 wrap under AES-128-CBC), opened under the password
// marked secret: the derivation, the double-CBC unwrap with its check
// bytes, the content key's schedule and the content's decryption; once as
// sent and once with the wrapped key damaged.
bool cms_password_recipient() {
    const std::string pass = "correct horse battery staple";
    const std::string text = "the enveloped content, three blocks of it, and more";
    bool all = true;
    for (const bool damaged : {false, true}) {
        CMS_ContentInfo *cms = CMS_EnvelopedData_create(EVP_aes_256_cbc());
        auto *pw = static_cast<unsigned char *>(KVRL_MALLOC(pass.size()));
        if (cms == nullptr || pw == nullptr) {
            return false;
        }
        std::memcpy(pw, pass.data(), pass.size());
        CMS_RecipientInfo *ri =
            CMS_add0_recipient_password(cms, 1000, 0, 0, pw, static_cast<int>(pass.size()), EVP_aes_128_cbc());
        BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (ri == nullptr || CMS_set_detached(cms, 0) != 1 || CMS_final(cms, in, nullptr, CMS_BINARY) != 1) {
            return false;
        }
        BIO_free(in);
        if (damaged) {
            ri->d.pwri->encryptedKey->data[20] ^= 0x40;
        }
        Bytes secret_pass(pass.begin(), pass.end());
        std::string got;
        const bool ok = cms_open(
            cms,
            [&](CMS_ContentInfo *m) {
                secret(secret_pass);
                return CMS_decrypt_set1_password(m, secret_pass.data(), static_cast<int>(secret_pass.size())) == 1;
            },
            got);
        CMS_ContentInfo_free(cms);
        all = all && (damaged ? !ok : (ok && got == text));
    }
    return all;
}

// Signing under the secret key, PKCS#1 v1.5 with its DigestInfo, X9.31 and
// PSS: the signature is public once made, and verifies.
bool rsa_sign_pkcs1_and_x931() {
    RsaKey rsa = rsa_secret_key();
    const Bytes digest(32, 0x5A);
    Bytes sig(kRsaBytes);
    unsigned int siglen = 0;
    if (!rsa || make_public(RSA_sign(NID_SHA256, digest.data(), 32, sig.data(), &siglen, rsa.get())) != 1) {
        return false;
    }
    make_public(&siglen, sizeof siglen);
    make_public(sig);
    if (siglen != kRsaBytes || RSA_verify_digest(NID_SHA256, digest.data(), 32, sig.data(), siglen, rsa.get()) != 1) {
        return false;
    }
    Bytes block(digest), x931(kRsaBytes), back(kRsaBytes);
    block.push_back(0x34);  // the SHA-256 trailer of X9.31 (hash id 0x34, then 0xCC)
    const int n = make_public(RSA_encrypt_with_private(static_cast<int>(block.size()), block.data(), x931.data(),
                                                       rsa.get(), KVRL_RSA_PAD_X931));
    make_public(x931);
    return n == kRsaBytes &&
           RSA_recover_with_public(kRsaBytes, x931.data(), back.data(), rsa.get(), KVRL_RSA_PAD_X931) ==
               static_cast<int>(block.size()) &&
           std::memcmp(back.data(), block.data(), block.size()) == 0;
}

bool rsa_sign_pss() {
    RsaKey rsa = rsa_secret_key();
    kvrl::Owned<EVP_MD, EVP_MD_free> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    const Bytes digest(32, 0xA5);
    Bytes em(kRsaBytes), sig(kRsaBytes);
    if (!rsa || !sha256 || RSA_pss_encode(rsa.get(), em.data(), digest.data(), sha256.get(), 32) != 1) {
        return false;
    }
    const int n = make_public(RSA_encrypt_with_private(kRsaBytes, em.data(), sig.data(), rsa.get(), KVRL_RSA_PAD_NONE));
    make_public(sig);
    Bytes back(kRsaBytes);
    return n == kRsaBytes &&
           RSA_recover_with_public(kRsaBytes, sig.data(), back.data(), rsa.get(), KVRL_RSA_PAD_NONE) == kRsaBytes &&
           RSA_pss_verify(rsa.get(), digest.data(), sha256.get(), back.data(), 32) == 1;
}

// A three-prime key, made in public, warmed and then marked secret: the
// general CRT path (each prime's exponentiation, Garner's steps for the
// extra prime) and the check with e.
bool rsa_crt_three_primes() {
    RsaKey rsa(RSA_create());
    Bn e(BN_new());
    if (!rsa || !e || BN_set_word(e.get(), 65537) != 1 ||
        RSA_make_multiprime_key_default(rsa.get(), 1024, 3, e.get(), nullptr) != 1) {
        return false;
    }
    const Bytes c = rsa_ciphertext();
    Bytes m(kRsaBytes);
    if (RSA_decrypt_with_private(kRsaBytes, c.data(), m.data(), rsa.get(), KVRL_RSA_PAD_NONE) != kRsaBytes) {
        return false;
    }
    secret_private_numbers(rsa.get());
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx{BN_CTX_new()};
    Bn in{BN_bin2bn(c.data(), kRsaBytes, nullptr)}, out{BN_new()};
    if (!ctx || !in || !out) {
        return false;
    }
    secret_number(in.get());
    if (make_public(rsa_kvrl_crt_mod_exp(out.get(), in.get(), rsa.get(), ctx.get())) != 1) {
        return false;
    }
    public_number(out.get());
    return BN_bn2binpad(out.get(), m.data(), kRsaBytes) == kRsaBytes && rsa_encrypts_to(rsa.get(), m, c) &&
           make_public(RSA_decrypt_with_private(kRsaBytes, c.data(), m.data(), rsa.get(), KVRL_RSA_PAD_NONE)) ==
               kRsaBytes &&
           rsa_encrypts_to(rsa.get(), m, c);
}

// Blinding from secret random bytes: the draw of the factor, its inverse
// and its e-th power on the first private operation of a fresh key, then
// blinding and unblinding around the CRT.
bool rsa_blinding_secret_random() {
    RsaKey rsa = rsa_secret_key(false);
    const Bytes c = rsa_ciphertext();
    Bytes m(kRsaBytes);
    kvrl_bn_set_sources(secret_random, nullptr);
    const int n =
        rsa ? make_public(RSA_decrypt_with_private(kRsaBytes, c.data(), m.data(), rsa.get(), KVRL_RSA_PAD_NONE)) : 0;
    kvrl_bn_set_sources(nullptr, nullptr);
    return n == kRsaBytes && rsa_encrypts_to(rsa.get(), m, c);
}

// A padding check run on a secret block: the length it answers is public,
// the message stays secret until the caller makes it public.
template <class Check>
Bytes rsa_unpad(Bytes block, Check check) {
    secret(block);
    Bytes out(kRsaBytes);
    const int len = make_public(check(out.data(), block.data()));
    ERR_clear_all();
    if (len < 0) {
        return {};
    }
    out.resize(static_cast<size_t>(len));
    make_public(out);
    return out;
}

Bytes rsa_type2_block(const Bytes &msg) {
    Bytes block(kRsaBytes);
    kvrl_rsa_padding_add_PKCS1_type_2_ex(nullptr, block.data(), kRsaBytes, msg.data(), static_cast<int>(msg.size()));
    return block;
}

// A good block and a bad one (the separator gone); the error queue is read
// only after the verdict is public.
bool rsa_pkcs1_type2_check() {
    auto check = [](unsigned char *to, const unsigned char *from) {
        return RSA_padding_check_PKCS1_type_2(to, kRsaBytes, from, kRsaBytes, kRsaBytes);
    };
    Bytes bad = rsa_type2_block(kRsaMessage);
    bad[kRsaBytes - kRsaMessage.size() - 1] = 0x01;
    return rsa_unpad(rsa_type2_block(kRsaMessage), check) == kRsaMessage && rsa_unpad(bad, check).empty();
}

// Implicit rejection: a bad block gives the key's substitute, as long as
// any message, and no error.
bool rsa_pkcs1_implicit_rejection() {
    Bytes kdk(32, 0x5c);
    secret(kdk);
    auto check = [&](unsigned char *to, const unsigned char *from) {
        return kvrl_rsa_padding_check_PKCS1_type_2(nullptr, to, kRsaBytes, from, kRsaBytes, kRsaBytes, kdk.data());
    };
    Bytes bad = rsa_type2_block(kRsaMessage);
    bad[1] = 0x03;
    const Bytes substitute = rsa_unpad(bad, check);
    return rsa_unpad(rsa_type2_block(kRsaMessage), check) == kRsaMessage && substitute.size() <= kRsaBytes - 11u &&
           substitute == rsa_unpad(bad, check);
}

bool rsa_oaep_check() {
    kvrl::Owned<EVP_MD, EVP_MD_free> sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    if (!sha256) {
        return false;
    }
    Bytes good(kRsaBytes);
    if (RSA_padding_add_PKCS1_OAEP_mgf1_noctx(good.data(), kRsaBytes, kRsaMessage.data(),
                                              static_cast<int>(kRsaMessage.size()), nullptr, 0, sha256.get(),
                                              nullptr) != 1) {
        return false;
    }
    auto check = [&](unsigned char *to, const unsigned char *from) {
        return RSA_padding_check_PKCS1_OAEP_mgf1(to, kRsaBytes, from, kRsaBytes, kRsaBytes, nullptr, 0, sha256.get(),
                                                 nullptr);
    };
    Bytes bad = good;
    bad[5] ^= 0x01;  // in the masked seed: the whole data block unmasks wrong
    return rsa_unpad(good, check) == kRsaMessage && rsa_unpad(bad, check).empty();
}

// A TLS premaster secret: the secret for a good block, 48 random bytes for
// a bad padding or a wrong version, and nothing shows which.
bool rsa_tls_premaster_check() {
    Bytes premaster(48, 0x42);
    premaster[0] = 0x03;
    premaster[1] = 0x03;
    auto check = [](unsigned char *to, const unsigned char *from) {
        return kvrl_rsa_padding_check_PKCS1_type_2_TLS(nullptr, to, 48, from, kRsaBytes, 0x0303, 0);
    };
    Bytes wrong_version = rsa_type2_block(premaster);
    wrong_version[kRsaBytes - 48] = 0x02;
    return rsa_unpad(rsa_type2_block(premaster), check) == premaster && rsa_unpad(wrong_version, check).size() == 48;
}

// ---------------------------------------------------------------------------
// Signing, decryption and derivation through the envelope and the default
// provider, by name.  The key object is made in public by import and its
// first private operation runs in public (what the key data caches, such
// as RSA's Montgomery contexts of its primes, is set up there); then the
// private numbers of the provider's key data are marked secret.  Outputs
// are public once they are out, and are checked in public.

using MdCtx = kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using ParamArray = kvrl::Owned<KVRL_PARAM, KVRL_PARAM_release>;

// A key of the type imported from the builder's entries (key pair and
// domain parameters), or null.
PKey provider_key(const char *type, KVRL_PARAM_BLD *bld) {
    ParamArray params(bld != nullptr ? KVRL_PARAM_BLD_to_param(bld) : nullptr);
    KVRL_PARAM_BLD_release(bld);
    PKeyCtx c(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !c || EVP_PKEY_init_fromdata(c.get()) != 1 ||
        EVP_PKEY_fromdata(c.get(), &key, KVRL_KEYMGMT_SELECT_ALL, params.get()) != 1) {
        return PKey();
    }
    return PKey(key);
}

template <class T>
T *keydata_of(EVP_PKEY *key) {
    return static_cast<T *>(key->keydata);
}

const Bytes kSignedMessage = hex("5369676e6564207468726f756768207468652070726f7669646572");

// Digest-sign of the message (the digest named, or the key's default) with
// the init's settings; the signature is public once made.  Empty on
// failure.
Bytes provider_sign(EVP_PKEY *key, const char *md, const KVRL_PARAM *params = nullptr) {
    MdCtx c(EVP_MD_CTX_new());
    size_t len = 0;
    if (!c || EVP_DigestSignInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, params) != 1 ||
        EVP_DigestSign(c.get(), nullptr, &len, kSignedMessage.data(), kSignedMessage.size()) != 1) {
        return {};
    }
    Bytes sig(len);
    const int ok = make_public(EVP_DigestSign(c.get(), sig.data(), &len, kSignedMessage.data(), kSignedMessage.size()));
    make_public(sig);
    sig.resize(make_public(len));
    return ok == 1 ? sig : Bytes{};
}

bool provider_verifies(EVP_PKEY *key, const char *md, const Bytes &sig, const KVRL_PARAM *params = nullptr) {
    MdCtx c(EVP_MD_CTX_new());
    return !sig.empty() && c &&
           EVP_DigestVerifyInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, params) == 1 &&
           EVP_DigestVerify(c.get(), sig.data(), sig.size(), kSignedMessage.data(), kSignedMessage.size()) == 1;
}

// The RSA key above through its numbers.
PKey provider_rsa_key() {
    const Bytes der = hex(kRsaKey);
    const unsigned char *p = der.data();
    RsaKey rsa(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
    if (!rsa) {
        return PKey();
    }
    KVRL_PARAM_BLD *b = KVRL_PARAM_BLD_create();
    const std::pair<const char *, const BIGNUM *> numbers[] = {
        {"n", rsa->n},
        {"e", rsa->e},
        {"d", rsa->d},
        {"rsa-factor1", rsa->p},
        {"rsa-factor2", rsa->q},
        {"rsa-exponent1", rsa->dmp1},
        {"rsa-exponent2", rsa->dmq1},
        {"rsa-coefficient1", rsa->iqmp},
    };
    for (const auto &[name, value] : numbers) {
        if (b == nullptr || KVRL_PARAM_BLD_push_BN(b, name, value) != 1) {
            KVRL_PARAM_BLD_release(b);
            return PKey();
        }
    }
    return provider_key("RSA", b);
}

// PKCS#1 v1.5 and PSS signatures with SHA-256 under the secret key; each
// verifies, and the PKCS#1 v1.5 one (deterministic) equals the one made in
// public.
bool provider_rsa_sign_pkcs1_and_pss() {
    PKey key = provider_rsa_key();
    if (!key) {
        return false;
    }
    const Bytes open = provider_sign(key.get(), "SHA256");
    secret_private_numbers(keydata_of<RSA>(key.get()));
    char pss[] = "pss";
    const KVRL_PARAM pss_params[] = {KVRL_PARAM_make_utf8_string("pad-mode", pss, 0), KVRL_PARAM_make_end()};
    const Bytes pkcs1 = provider_sign(key.get(), "SHA256"), pss_sig = provider_sign(key.get(), "SHA256", pss_params);
    return !open.empty() && pkcs1 == open && provider_verifies(key.get(), "SHA256", pkcs1) &&
           provider_verifies(key.get(), "SHA256", pss_sig, pss_params);
}

// An EC or SM2 key on the named group with the private scalar above.
PKey provider_ec_key(const char *type, const char *group, const char *priv = kEcPriv) {
    Bn d = bn(priv);
    KVRL_PARAM_BLD *b = KVRL_PARAM_BLD_create();
    if (!d || b == nullptr || KVRL_PARAM_BLD_push_utf8_string(b, "group", group, 0) != 1 ||
        KVRL_PARAM_BLD_push_BN(b, "priv", d.get()) != 1) {
        KVRL_PARAM_BLD_release(b);
        return PKey();
    }
    return provider_key(type, b);
}

void secret_ec_scalar(EVP_PKEY *key) { secret_number(EC_KEY_get0_private_bn(keydata_of<EC_KEY>(key))); }

// ECDSA on P-256: a signature with a nonce from secret random bytes that
// verifies, and RFC 6979's deterministic signature of SHA-256("sample")
// through the composable row's plain sign.
bool provider_ecdsa_sign() {
    PKey key = provider_ec_key("EC", "P-256");
    if (!key || provider_sign(key.get(), "SHA256").empty()) {
        return false;
    }
    secret_ec_scalar(key.get());
    g_secret_draws = 1;
    kvrl_bn_set_sources(first_draw_secret, nullptr);
    const Bytes sig = provider_sign(key.get(), "SHA256");
    kvrl_bn_set_sources(nullptr, nullptr);
    if (!provider_verifies(key.get(), "SHA256", sig)) {
        return false;
    }
    char sha256[] = "SHA256";
    unsigned int deterministic = 1;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", sha256, 0),
                                 KVRL_PARAM_make_uint("nonce-type", &deterministic), KVRL_PARAM_make_end()};
    const Bytes dg = sha256_of("sample");
    PKeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    Bytes der(80);
    size_t len = der.size();
    const bool ok = c && EVP_PKEY_init_sign_params(c.get(), params) == 1 &&
                    make_public(EVP_PKEY_sign(c.get(), der.data(), &len, dg.data(), dg.size())) == 1;
    make_public(der);
    der.resize(make_public(len));
    return ok && der == hex("3046022100EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716022100F7CB1C"
                            "942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
}

// The shared secret of the key with a public peer, public once it is out;
// empty on failure.
Bytes provider_derive(EVP_PKEY *key, EVP_PKEY *peer) {
    PKeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    if (!c || EVP_PKEY_derive_init_noparams(c.get()) != 1 || EVP_PKEY_derive_set_peer_ex(c.get(), peer, 1) != 1 ||
        EVP_PKEY_derive(c.get(), nullptr, &len) != 1) {
        return {};
    }
    Bytes out(len);
    const int ok = make_public(EVP_PKEY_derive(c.get(), out.data(), &len));
    make_public(out);
    out.resize(make_public(len));
    return ok == 1 ? out : Bytes{};
}

// ECDH on P-256 and P-521: the secret under the secret scalar equals the
// one made in public.
bool provider_ecdh_derive() {
    for (const char *group : {"P-256", "P-521"}) {
        PKey key = provider_ec_key("EC", group), peer = provider_ec_key("EC", group, kEcPeerScalar);
        if (!key || !peer) {
            return false;
        }
        const Bytes open = provider_derive(key.get(), peer.get());
        secret_ec_scalar(key.get());
        if (open.empty() || provider_derive(key.get(), peer.get()) != open) {
            return false;
        }
    }
    return true;
}

// X25519 and X448 from secret private bytes (the import derives the public
// key from them), then the secret with a public peer; both runs, secret
// and public, give one secret.
bool provider_ecx_derive() {
    for (const auto &[type, n] : {std::pair{"X25519", size_t{32}}, std::pair{"X448", size_t{56}}}) {
        PKey peer = kem_key(type, "priv", Bytes(n, 0x77), false);
        const PKey open = kem_key(type, "priv", counting(n), false), hidden = kem_key(type, "priv", counting(n), true);
        if (!peer || !open || !hidden) {
            return false;
        }
        const Bytes want = provider_derive(open.get(), peer.get());
        if (want.empty() || provider_derive(hidden.get(), peer.get()) != want) {
            return false;
        }
    }
    return true;
}

// SM2: a signature with the default identifier and one of its own, each
// with a nonce from secret random bytes, that verify; and the decryption
// of a ciphertext made in public.
bool provider_sm2_sign() {
    PKey key = provider_ec_key("SM2", "SM2");
    if (!key || provider_sign(key.get(), nullptr).empty()) {
        return false;
    }
    secret_ec_scalar(key.get());
    Bytes id = hex("414c494345313233405941484f4f2e434f4d");
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("distid", id.data(), id.size()), KVRL_PARAM_make_end()};
    kvrl_bn_set_sources(first_draw_secret, nullptr);
    g_secret_draws = 1;
    const Bytes plain = provider_sign(key.get(), nullptr);
    g_secret_draws = 1;
    const Bytes with_id = provider_sign(key.get(), nullptr, params);
    kvrl_bn_set_sources(nullptr, nullptr);
    return provider_verifies(key.get(), nullptr, plain) && provider_verifies(key.get(), nullptr, with_id, params);
}

bool provider_sm2_decrypt() {
    PKey key = provider_ec_key("SM2", "SM2");
    const Bytes msg = hex("656e6372797074696f6e207374616e64617264");
    PKeyCtx e(key ? EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr) : nullptr);
    Bytes ct(160);
    size_t ct_len = ct.size();
    if (!e || EVP_PKEY_init_encrypt(e.get()) != 1 ||
        EVP_PKEY_encrypt(e.get(), ct.data(), &ct_len, msg.data(), msg.size()) != 1) {
        return false;
    }
    ct.resize(ct_len);
    secret_ec_scalar(key.get());
    PKeyCtx d(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    Bytes pt(64);
    size_t pt_len = pt.size();
    const bool ok = d && EVP_PKEY_init_decrypt(d.get()) == 1 &&
                    make_public(EVP_PKEY_decrypt(d.get(), pt.data(), &pt_len, ct.data(), ct.size())) == 1;
    make_public(pt);
    pt.resize(make_public(pt_len));
    return ok && pt == msg;
}

// RSA through the default provider, by name: the key above imported in
// public, its private numbers then marked secret inside the provider's key
// (after one private operation, so that its caches exist); ciphertexts made
// in public and decrypted or decapsulated through the envelope, the output
// and its length public only once they are out.
PKey rsa_provider_key() {
    const Bytes der = hex(kRsaKey);
    const unsigned char *p = der.data();
    RsaKey rsa(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    if (!rsa || !bld || rsa_key_todata_decoder(rsa.get(), bld.get(), nullptr, 1) != 1) {
        return PKey();
    }
    KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld.get());
    PKeyCtx c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    const bool ok = params != nullptr && c && EVP_PKEY_init_fromdata(c.get()) == 1 &&
                    EVP_PKEY_fromdata(c.get(), &key, KVRL_KEYMGMT_SELECT_KEYPAIR, params) == 1;
    KVRL_PARAM_release(params);
    PKey out(ok ? key : nullptr);
    if (!out) {
        return out;
    }
    auto *held = static_cast<RSA *>(out.get()->keydata);
    const Bytes ct = rsa_ciphertext();
    Bytes m(kRsaBytes);
    if (RSA_decrypt_with_private(kRsaBytes, ct.data(), m.data(), held, KVRL_RSA_PAD_NONE) != kRsaBytes) {
        return PKey();
    }
    secret_private_numbers(held);
    return out;
}

// A public encryption through the envelope with the settings.
Bytes provider_rsa_encrypt(EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params) {
    PKeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    Bytes out(kRsaBytes);
    size_t len = out.size();
    const bool ok = c && EVP_PKEY_init_encrypt_params(c.get(), params) == 1 &&
                    EVP_PKEY_encrypt(c.get(), out.data(), &len, msg.data(), msg.size()) == 1;
    return ok && len == out.size() ? out : Bytes{};
}

// The decryption through the envelope; empty when it fails.
Bytes provider_rsa_decrypt(EVP_PKEY *key, const Bytes &ct, const KVRL_PARAM *params) {
    PKeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    Bytes out(kRsaBytes);
    size_t len = out.size();
    const bool ok = c && EVP_PKEY_init_decrypt_params(c.get(), params) == 1 &&
                    make_public(EVP_PKEY_decrypt(c.get(), out.data(), &len, ct.data(), ct.size())) == 1;
    ERR_clear_all();
    make_public(out);
    len = make_public(len);
    out.resize(ok && len <= out.size() ? len : 0);
    return out;
}

// OAEP with SHA-256, an MGF1 digest of its own and a label.
bool provider_rsa_decrypt_oaep() {
    PKey key = rsa_provider_key();
    char pad[] = "oaep", md[] = "SHA2-256", mgf1[] = "SHA1";
    unsigned char label[] = {'c', 't'};
    const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("pad-mode", pad, 0),
                            KVRL_PARAM_make_utf8_string("digest", md, 0),
                            KVRL_PARAM_make_utf8_string("mgf1-digest", mgf1, 0),
                            KVRL_PARAM_make_octet_string("oaep-label", label, sizeof label), KVRL_PARAM_make_end()};
    if (!key) {
        return false;
    }
    const Bytes ct = provider_rsa_encrypt(key.get(), kRsaMessage, p);
    if (ct.size() != kRsaBytes || provider_rsa_decrypt(key.get(), ct, p) != kRsaMessage) {
        return false;
    }
    Bytes changed(ct.begin(), ct.end());
    changed[kRsaBytes / 2] = static_cast<uint8_t>(changed[kRsaBytes / 2] ^ 1);
    return provider_rsa_decrypt(key.get(), changed, p).empty();
}

// PKCS#1 v1.5 with implicit rejection: a good ciphertext, and one whose
// padding is bad, which gives the same substitute twice.
bool provider_rsa_decrypt_pkcs1() {
    PKey key = rsa_provider_key();
    if (!key) {
        return false;
    }
    const Bytes ct = provider_rsa_encrypt(key.get(), kRsaMessage, nullptr);
    const Bytes bad = rsa_ciphertext();
    const Bytes first = provider_rsa_decrypt(key.get(), bad, nullptr);
    return !ct.empty() && provider_rsa_decrypt(key.get(), ct, nullptr) == kRsaMessage && !first.empty() &&
           provider_rsa_decrypt(key.get(), bad, nullptr) == first;
}

// The TLS premaster mode: the secret for the right version, 48 other bytes
// for a wrong one.
bool provider_rsa_decrypt_tls() {
    PKey key = rsa_provider_key();
    if (!key) {
        return false;
    }
    Bytes premaster(48, 0x42);
    premaster[0] = 0x03;
    premaster[1] = 0x03;
    const Bytes ct = provider_rsa_encrypt(key.get(), premaster, nullptr);
    int tls = 7;
    unsigned int right = 0x0303, wrong = 0x0302;
    const KVRL_PARAM p[] = {KVRL_PARAM_make_int("pad-mode", &tls), KVRL_PARAM_make_uint("tls-client-version", &right),
                            KVRL_PARAM_make_end()};
    const KVRL_PARAM q[] = {KVRL_PARAM_make_int("pad-mode", &tls), KVRL_PARAM_make_uint("tls-client-version", &wrong),
                            KVRL_PARAM_make_end()};
    const Bytes other = provider_rsa_decrypt(key.get(), ct, q);
    return !ct.empty() && provider_rsa_decrypt(key.get(), ct, p) == premaster && other.size() == 48 &&
           other != premaster;
}

// The server's RSA key transport step as a whole (ClientKeyExchange): the
// decryption, the padding and version check that puts a random secret in
// the place of a bad one, and the master secret made of the result.  A good
// and a bad secret take the same path; only the master secret, public once
// it is out, tells them apart.
Bytes tls_rsa_key_exchange_of(EVP_PKEY *key, const Bytes &ct) {
    KexRun r(kvrl::ssl::tls12_server_method(), ssl3_cipher_by_standard_name("TLS_RSA_WITH_AES_128_GCM_SHA256"));
    if (r.sc == nullptr || ct.size() != kRsaBytes || EVP_PKEY_add_ref(key) != 1) {
        return {};
    }
    r.sc->cert->key_slots[0].private_key = key;
    r.sc->client_version = 0x0303;
    Bytes msg = {static_cast<uint8_t>(ct.size() >> 8), static_cast<uint8_t>(ct.size())};
    msg.insert(msg.end(), ct.begin(), ct.end());
    KVRL_PKT_READER in;
    kvrl_pkt_reader_init(&in, msg.data(), msg.size());
    const int res = make_public(static_cast<int>(tls_process_client_key_exchange(r.sc, &in)));
    if (res != MSG_RESULT_CONTINUE_PROCESSING || make_public(ERR_peek_oldest_code()) != 0) {
        return {};
    }
    Bytes master(r.sc->session->master_key, r.sc->session->master_key + r.sc->session->master_key_length);
    make_public(master);
    return master;
}

Bytes tls_rsa_key_exchange_run(EVP_PKEY *key, const Bytes &premaster) {
    return tls_rsa_key_exchange_of(key, provider_rsa_encrypt(key, premaster, nullptr));
}

// The master secret the suite's derivation makes of a premaster, in public.
Bytes tls12_master_of(const Bytes &premaster) {
    KexRun r(kvrl::ssl::tls12_server_method(), ssl3_cipher_by_standard_name("TLS_RSA_WITH_AES_128_GCM_SHA256"));
    unsigned char out[48];
    size_t len = 0;
    Bytes copy = premaster;
    if (r.sc == nullptr ||
        r.sc->base.method->enc->derive_master_secret(r.sc, out, copy.data(), copy.size(), &len) == 0) {
        return {};
    }
    return Bytes(out, out + len);
}

bool tls_rsa_key_exchange() {
    PKey key = rsa_provider_key();
    if (!key) {
        return false;
    }
    Bytes good(48, 0x42), wrong_version(48, 0x42);
    good[0] = wrong_version[0] = 0x03;
    good[1] = 0x03;
    wrong_version[1] = 0x01;
    const Bytes expected = tls12_master_of(good);
    const Bytes from_good = tls_rsa_key_exchange_run(key.get(), good);
    const Bytes from_bad = tls_rsa_key_exchange_run(key.get(), wrong_version);
    return expected.size() == 48 && from_good == expected && from_bad.size() == 48 && from_bad != expected;
}

// The server's RSA key exchange on the pre-masters a client or an attacker
// may send (RFC 5246 section 7.4.7.1): a sound one; blocks made in public
// whose padding is corrupted (another block type, no zero before the
// premaster, the zero too soon); premasters naming an older version or
// none of the right length.  Every bad one must give a master secret of a
// random premaster, by the same path as a good one and with nothing
// queued: only the master secret, once it is out, tells them apart.
bool tls12_server_rsa_premasters() {
    PKey key = rsa_provider_key();
    if (!key) {
        return false;
    }
    Bytes good(48, 0x42);
    good[0] = 0x03;
    good[1] = 0x03;
    const Bytes expected = tls12_master_of(good);
    // A block encrypted as it stands, with the key's public half.
    auto raw = [&](const Bytes &block) {
        Bytes ct(kRsaBytes);
        auto *rsa = static_cast<RSA *>(key.get()->keydata);
        return RSA_encrypt_with_public(kRsaBytes, block.data(), ct.data(), rsa, KVRL_RSA_PAD_NONE) == kRsaBytes
                   ? ct
                   : Bytes{};
    };
    const size_t sep = kRsaBytes - good.size() - 1;  // the zero before the premaster
    Bytes other_type = rsa_type2_block(good), no_zero = other_type, early_zero = other_type;
    other_type[1] = 0x01;
    no_zero[sep] = 0x5a;
    early_zero[5] = 0x00;  // too little padding, and too much after it
    Bytes older = good, shorter = good, longer = good;
    older[1] = 0x01;
    shorter.pop_back();
    longer.push_back(0x42);
    const Bytes bad[] = {raw(other_type),
                         raw(no_zero),
                         raw(early_zero),
                         provider_rsa_encrypt(key.get(), older, nullptr),
                         provider_rsa_encrypt(key.get(), shorter, nullptr),
                         provider_rsa_encrypt(key.get(), longer, nullptr)};
    bool all = expected.size() == 48 && raw(rsa_type2_block(good)).size() == kRsaBytes &&
               tls_rsa_key_exchange_of(key.get(), raw(rsa_type2_block(good))) == expected &&
               tls_rsa_key_exchange_run(key.get(), good) == expected;
    for (const Bytes &ct : bad) {
        const Bytes master = tls_rsa_key_exchange_of(key.get(), ct);
        all = all && ct.size() == kRsaBytes && master.size() == 48 && master != expected;
    }
    return all;
}

// The client's PSK key exchange: the application's PSK (secret) is copied
// out of the callback's buffer, the identity written, and the master
// secret made from the PSK; only the written bytes and the master secret's
// comparison with a run on a public PSK are public.
bool g_psk_secret = false;
unsigned int ct_psk_client(SSL *, const char *, char *identity, unsigned int, unsigned char *psk, unsigned int) {
    std::memcpy(identity, "ct", 3);
    for (unsigned int i = 0; i < 32; ++i) {
        psk[i] = static_cast<unsigned char>(i * 7 + 5);
    }
    if (g_psk_secret) {
        secret(psk, 32);
    }
    return 32;
}

Bytes tls12_client_psk_run(bool secrets) {
    KexRun r(kvrl::ssl::tls12_client_method(), ssl3_cipher_by_standard_name("TLS_PSK_WITH_AES_128_GCM_SHA256"));
    if (r.sc == nullptr) {
        return {};
    }
    r.sc->server = 0;
    r.sc->psk_client_cb = ct_psk_client;
    g_psk_secret = secrets;
    BUF_MEM *buf = BUF_MEM_create();
    KVRL_PKT_WRITER w{};
    size_t n = 0;
    const bool ok = buf != nullptr && kvrl_pkt_writer_init_buffer(&w, buf) == 1 &&
                    tls_write_client_key_exchange(r.sc, &w) == CONSTRUCT_SUCCESS &&
                    kvrl_pkt_writer_total(&w, &n) == 1 && kvrl_pkt_writer_finish(&w) == 1 &&
                    tls_client_key_exchange_post_work(r.sc) == 1;
    Bytes out;
    if (ok) {
        out.assign(buf->data, buf->data + n);
        out.insert(out.end(), r.sc->session->master_key, r.sc->session->master_key + r.sc->session->master_key_length);
        make_public(out);
    }
    BUF_MEM_release(buf);
    return out;
}

bool tls12_client_psk_key_exchange() {
    const Bytes open = tls12_client_psk_run(false);
    return open.size() == 2 + 2 + 48 && tls12_client_psk_run(true) == open;
}

// RSA-SVE: an encapsulation made in public, decapsulated under the secret
// key.
bool provider_rsa_sve_decapsulate() {
    PKey key = rsa_provider_key();
    if (!key) {
        return false;
    }
    PKeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    Bytes enc(kRsaBytes), secret_z(kRsaBytes);
    size_t el = enc.size(), sl = secret_z.size();
    if (!c || EVP_PKEY_init_encapsulate(c.get(), nullptr) != 1 ||
        EVP_PKEY_encapsulate(c.get(), enc.data(), &el, secret_z.data(), &sl) != 1) {
        return false;
    }
    make_public(secret_z);
    return kem_decap(key.get(), enc, kRsaBytes) == secret_z;
}

// ---------------------------------------------------------------------------
// Writing a private key through the key encoders: an X25519 key of the
// default provider, its private bytes marked, written as a DER and a PEM
// PrivateKeyInfo (the OCTET STRING of RFC 8410, the PKCS#8 record, the
// base64).  Only the lengths are public.

Bytes encoder_write(EVP_PKEY *key, const char *type, const char *structure = "PrivateKeyInfo") {
    KVRL_ENCODER_CTX *ctx = KVRL_ENCODER_CTX_new_for_pkey(key, 0x87, type, structure, nullptr);
    unsigned char *out = nullptr;
    size_t len = 0;
    const bool ok = ctx != nullptr && make_public(KVRL_ENCODER_to_data(ctx, &out, &len)) == 1;
    KVRL_ENCODER_CTX_free(ctx);
    Bytes b;
    if (ok) {
        make_public(out, make_public(len));
        b.assign(out, out + len);
        KOVREL_free(out);
    }
    return b;
}

bool encoder_x25519_private_key() {
    PKey key = kem_key("X25519", "priv", counting(32), true);
    if (key == nullptr) {
        return false;
    }
    Bytes want = hex("302e020100300506032b656e04220420");
    const Bytes priv = counting(32);
    want.insert(want.end(), priv.begin(), priv.end());
    const Bytes pem = encoder_write(key.get(), "PEM");
    return encoder_write(key.get(), "DER") == want &&
           std::string(pem.begin(), pem.end()).rfind("-----BEGIN PRIVATE KEY-----\n", 0) == 0;
}

// An RSA key of the default provider, its private numbers marked, written
// in its own form (the RSAPrivateKey written without the template walker:
// each number's length counted from its top word, its bytes a word at a
// time) as DER and PEM, and inside a PrivateKeyInfo.  Only the lengths are
// public.
bool encoder_rsa_private_key() {
    PKey key = rsa_provider_key();
    if (key == nullptr) {
        return false;
    }
    const Bytes want = hex(kRsaKey);
    const Bytes pem = encoder_write(key.get(), "PEM", "type-specific");
    const Bytes p8 = encoder_write(key.get(), "DER");
    return encoder_write(key.get(), "DER", "type-specific") == want &&
           std::string(pem.begin(), pem.end()).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0) == 0 &&
           p8.size() > want.size() &&
           std::equal(want.begin(), want.end(), p8.end() - static_cast<ptrdiff_t>(want.size()));
}

// ---------------------------------------------------------------------------
// Writing an RSA private key as a Microsoft private-key blob and as an
// unencrypted PVK file: the key's private numbers marked, the bytes written
// made public and compared with those of the same key in public.  Only the
// numbers' field widths (the modulus length) are public.

Bytes pvk_written(bool secret_key, int (*write)(BIO *, const EVP_PKEY *)) {
    RsaKey rsa;
    if (secret_key) {
        rsa = rsa_secret_key(false);
    } else {
        const Bytes der = hex(kRsaKey);
        const unsigned char *p = der.data();
        rsa = RsaKey(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
    }
    PKey key(EVP_PKEY_new());
    BIO *mem = BIO_new(BIO_s_mem());
    const bool ok = rsa != nullptr && key != nullptr && mem != nullptr &&
                    EVP_PKEY_set1_RSA_inner(key.get(), rsa.get()) == 1 && make_public(write(mem, key.get())) > 0;
    char *data = nullptr;
    const long n = ok ? BIO_ctrl(mem, BIO_C_INFO, 0, &data) : 0;
    Bytes out;
    if (n > 0) {
        make_public(data, static_cast<size_t>(n));
        out.assign(data, data + n);
    }
    BIO_free(mem);
    return out;
}

int write_blob(BIO *out, const EVP_PKEY *key) { return i2b_PrivateKey_bio(out, key); }
int write_plain_pvk(BIO *out, const EVP_PKEY *key) { return i2b_PVK_bio(out, key, 0, nullptr, nullptr); }

bool pvk_rsa_private_blob() {
    const Bytes plain = pvk_written(false, write_blob);
    return !plain.empty() && pvk_written(true, write_blob) == plain;
}

bool pvk_rsa_plain_file() {
    const Bytes plain = pvk_written(false, write_plain_pvk);
    return !plain.empty() && pvk_written(true, write_plain_pvk) == plain;
}

// A session's master key: stored, copied out, written into the session
// record and read back from it, and wiped on release.
Bytes session_key() {
    Bytes key(48);
    for (size_t i = 0; i < key.size(); i++) {
        key[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    return key;
}

SSL_SESSION *session_with_secret_key(const Bytes &key) {
    SSL_SESSION *ss = SSL_SESSION_create();
    const unsigned char suite[2] = {0xC0, 0x2F};  // ECDHE-RSA-AES128-GCM-SHA256
    const unsigned char plain[] = {0x30, 0x0F, 0x02,     0x01,     0x01, 0x02, 0x02, 0x03, 0x03,
                                   0x04, 0x02, suite[0], suite[1], 0x04, 0x00, 0x04, 0x00};
    const unsigned char *p = plain;
    SSL_SESSION *slot = ss;
    // A record with only the required fields gives the session a suite.
    if (ss == nullptr || d2i_SSL_SESSION_basic(&slot, &p, sizeof plain) == nullptr) {
        SSL_SESSION_release(ss);
        return nullptr;
    }
    secret(key);
    const int ok = SSL_SESSION_store_master_key(ss, key.data(), key.size());
    make_public(key);
    if (ok != 1) {
        SSL_SESSION_release(ss);
        return nullptr;
    }
    return ss;
}

bool ssl_session_master_key() {
    const Bytes key = session_key();
    SSL_SESSION *ss = session_with_secret_key(key);
    if (ss == nullptr) {
        return false;
    }
    Bytes out(64);
    const size_t n = SSL_SESSION_copy_master_key(ss, out.data(), out.size());
    make_public(out);
    SSL_SESSION_release(ss);
    return n == key.size() && std::equal(key.begin(), key.end(), out.begin());
}

// The ticket keys set and read through the context's control commands
// 59 and 58: key name, HMAC key and cipher key, all secret on the way in.
bool ssl_ctx_ticket_keys() {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    if (ctx == nullptr) {
        return false;
    }
    Bytes keys(80), back(80);
    for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    secret(keys);
    const uint32_t set = SSL_CTX_control(ctx, 59, 80, keys.data());
    const uint32_t got = SSL_CTX_control(ctx, 58, 80, back.data());
    SSL_CTX_release(ctx);
    make_public(keys);
    make_public(back);
    return set == 1 && got == 1 && keys == back;
}

// Opening a ticket under the context's built-in keys: the HMAC key and the
// cipher key are secret, the ticket and its key name are public.  A ticket
// whose MAC does not match is refused before anything is decrypted, and
// neither the MAC nor its comparison may branch on the keys.
bool ssl_ticket_mac_check() {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    SSL *s = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (s == nullptr) {
        SSL_CTX_release(ctx);
        return false;
    }
    Bytes keys(80);
    for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = static_cast<unsigned char>(i * 29 + 3);
    }
    secret(keys.data() + 16, 64);
    const bool set = SSL_CTX_control(ctx, 59, 80, keys.data()) == 1;
    make_public(keys);
    Bytes ticket(keys.begin(), keys.begin() + 16);  // the key name
    ticket.resize(16 + 16 + 48 + 32, 0x5A);         // IV, two blocks, a wrong MAC
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    sc->version = TLS1_2_VERSION;
    sc->server = 1;
    SSL_SESSION *ss = nullptr;
    const SSL_TICKET_STATUS status = tls_open_session_ticket(sc, ticket.data(), ticket.size(), nullptr, 0, &ss);
    SSL_SESSION_release(ss);
    SSL_release(s);
    SSL_CTX_release(ctx);
    return set && status == SSL_TICKET_NO_DECRYPT && ss == nullptr;
}

// The stateless cookie's MAC check: the context's cookie key and the MAC
// received are secret, only the verdict is public (a good cookie, one with
// its first and its last MAC byte wrong).
bool ssl_cookie_mac_check() {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    SSL *s = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (s == nullptr) {
        SSL_CTX_release(ctx);
        return false;
    }
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    Bytes cookie(60, 0x21);
    cookie.resize(cookie.size() + 32);
    int reason = 0;
    const bool made = tls_cookie_hmac(sc, cookie.data(), 60, cookie.data() + 60, &reason) == 1;
    int verdicts[3] = {};
    for (int i = 0; i < 3 && made; ++i) {
        Bytes c = cookie;
        if (i == 1) {
            c[60] ^= 1;
        } else if (i == 2) {
            c[c.size() - 1] ^= 0x80;
        }
        secret(ctx->cookie_hmac_key, sizeof ctx->cookie_hmac_key);
        secret(c.data() + 60, 32);
        verdicts[i] = make_public(tls_cookie_hmac_check(sc, c.data(), c.size(), &reason));
    }
    make_public(ctx->cookie_hmac_key, sizeof ctx->cookie_hmac_key);
    SSL_release(s);
    SSL_CTX_release(ctx);
    return made && verdicts[0] == 1 && verdicts[1] == 0 && verdicts[2] == 0;
}

// The server's check of the padding after an opened ECH inner hello: the
// plaintext and where the inner hello ends in it are secret (the padding is
// there to hide that length), only the verdict becomes public.
bool ech_padding_check() {
    bool all = true;
    for (size_t inner : {size_t{0}, size_t{37}, size_t{127}, size_t{128}}) {
        for (int change : {-1, 0, 1}) {
            Bytes clear(128, 0);
            for (size_t i = 0; i < inner; ++i) {
                clear[i] = static_cast<uint8_t>(i * 7 + 1);
            }
            // A stray byte in the padding, or one at its very end.
            if (change == 0 && inner < clear.size()) {
                clear[inner + (clear.size() - inner) / 2] = 0x40;
            } else if (change == 1 && inner < clear.size()) {
                clear.back() = 1;
            }
            size_t at = inner;
            secret(clear);
            secret(at);
            const bool ok = make_public(kvrl::ech::zero_padding(clear, at));
            make_public(clear);
            const bool want = change == -1 || inner == clear.size();
            all = all && ok == want;
        }
    }
    // An inner length past the plaintext is refused.
    Bytes clear(64, 0);
    size_t at = 65;
    secret(clear);
    secret(at);
    all = all && !make_public(kvrl::ech::zero_padding(clear, at));
    return all;
}

bool ssl_session_der_round_trip() {
    const Bytes key = session_key();
    SSL_SESSION *ss = session_with_secret_key(key);
    if (ss == nullptr) {
        return false;
    }
    unsigned char *der = nullptr;
    const int len = ssl_session_encode_der(ss, &der);
    SSL_SESSION_release(ss);
    if (len <= 0) {
        return false;
    }
    // Everything but the key bytes is public: the test finds them in the
    // record as public bytes, then marks them secret again for the reader.
    make_public(der, static_cast<size_t>(len));
    const Bytes whole(der, der + len);
    const auto at = std::search(whole.begin(), whole.end(), key.begin(), key.end());
    if (at == whole.end()) {
        KOVREL_free(der);
        return false;
    }
    secret(der + (at - whole.begin()), key.size());
    const unsigned char *p = der;
    SSL_SESSION *back = d2i_SSL_SESSION_basic(nullptr, &p, len);
    bool ok = back != nullptr;
    if (ok) {
        Bytes out(48);
        ok = SSL_SESSION_copy_master_key(back, out.data(), out.size()) == key.size();
        make_public(out);
        ok = ok && out == key;
    }
    SSL_SESSION_release(back);
    KOVREL_clear_free(der, static_cast<size_t>(len));
    return ok;
}

// clang-format off
constexpr Case kCases[] = {
    {"selftest_branch",               Expect::branch, leaky_branch},
    {"selftest_index",                Expect::index,  leaky_index},
    {"bn_exp_secret_exponent",        Expect::clean,  bn_exp_secret_exponent},
    {"bn_exp_secret_base",            Expect::clean,  bn_exp_secret_base},
    {"bn_montgomery_product",         Expect::clean,  bn_montgomery_product},
    {"bn_montgomery_product_six_words", Expect::clean, bn_montgomery_product_six_words},
    {"bn_inverse_secret_value",       Expect::clean,  bn_inverse_secret_value},
    {"bn_inverse_secret_even_modulus",Expect::clean,  bn_inverse_secret_even_modulus},
    {"bn_consttime_swap",             Expect::clean,  bn_consttime_swap},
    {"bn_num_bits_consttime",         Expect::clean,  bn_num_bits_consttime},
    {"bn_bytes_of_secret_number",     Expect::clean,  bn_bytes_of_secret_number},
    {"bn_integer_content_of_secret_number", Expect::clean, bn_integer_content_of_secret_number},
    {"ct_cond_swap",                  Expect::clean,  ct_cond_swap},
    {"ct_lookup",                     Expect::clean,  ct_lookup},
    {"vpaes_128",                     Expect::clean,  vpaes_128},
    {"vpaes_256",                     Expect::clean,  vpaes_256},
    {"vpaes_cbc",                     Expect::clean,  vpaes_cbc},
#if defined(__x86_64__)
    {"vpaes_ssse3_128",               Expect::clean,  vpaes_ssse3_128},
    {"vpaes_ssse3_192",               Expect::clean,  vpaes_ssse3_192},
    {"vpaes_ssse3_256",               Expect::clean,  vpaes_ssse3_256},
    {"vpaes_ssse3_cbc",               Expect::clean,  vpaes_ssse3_cbc},
#endif
    {"bsaes_128",                     Expect::clean,  bsaes_128},
    {"bsaes_256",                     Expect::clean,  bsaes_256},
    {"bsaes_cbc_ctr",                 Expect::clean,  bsaes_cbc_ctr},
    {"bsaes_ctr_four",                Expect::clean,  bsaes_ctr_four},
    {"bsaes_ctr_sixteen",             Expect::clean,  bsaes_ctr_sixteen},
    {"bsaes_ctr_padded",              Expect::clean,  bsaes_ctr_padded},
    {"bsaes_cbc_decrypt_passes",      Expect::clean,  bsaes_cbc_decrypt_passes},
    {"chacha20",                      Expect::clean,  chacha20},
#if defined(__x86_64__)
    {"chacha20_ssse3",                Expect::clean,  chacha20_ssse3},
#endif
    {"poly1305_integer",              Expect::clean,  poly1305_integer},
    {"poly1305_fpu",                  Expect::clean,  poly1305_fpu},
    {"crypto_memcmp",                 Expect::clean,  crypto_memcmp},
    {"pkcs12_mac_check",              Expect::clean,  pkcs12_mac_check},
    {"crmf_pbm_secret",               Expect::clean,  crmf_pbm_secret},
    {"cmp_verify_pbmac",              Expect::clean,  cmp_verify_pbmac},
    {"tls_derived_secret_check",      Expect::clean,  tls_derived_secret_check},
    {"tls13_key_schedule",            Expect::clean,  tls13_key_schedule},
    {"tls_finished_check",            Expect::clean,  tls_finished_check},
    {"tls13_psk_binder_check",        Expect::clean,  tls13_psk_binder_check},
    {"tls13_psk_schedule",            Expect::clean,  tls13_psk_schedule},
    {"tls13_hmac_secret_key",         Expect::clean,  tls13_hmac_secret_key},
    {"tls12_key_derivation",          Expect::clean,  tls12_key_derivation},
    {"tls_key_log_line",              Expect::clean,  tls_key_log_line},
    {"gcm_tag_check",                 Expect::clean,  gcm_tag_check},
    {"ghash_table",                   Expect::clean,  ghash_table},
    {"ocb_tag_check",                 Expect::clean,  ocb_tag_check},
    {"siv_tag_check",                 Expect::clean,  siv_tag_check},
    {"key_wrap_check",                Expect::clean,  key_wrap_check},
    {"key_wrap_pad_unwrap",           Expect::clean,  key_wrap_pad_unwrap},
    {"provider_aes_secret_key",       Expect::clean,  provider_aes_secret_key},
    {"provider_aes_wrap_secret_kek",  Expect::clean,  provider_aes_wrap_secret_kek},
    {"base64_encode",                 Expect::clean,  base64_encode},
    {"base64_decode",                 Expect::clean,  base64_decode},
    {"hmac_secret_key",               Expect::clean,  hmac_secret_key},
    {"hmac_sha512_secret_key",        Expect::clean,  hmac_sha512_secret_key},
    {"bytes_to_key_secret",           Expect::clean,  bytes_to_key_secret},
    {"cipher_unpad_block",            Expect::clean,  cipher_unpad_block},
    {"cipher_tls_unpad_block",        Expect::clean,  cipher_tls_unpad_block},
    {"tls_cbc_record_mac",            Expect::clean,  tls_cbc_record_mac},
    {"tls_cbc_record_check",          Expect::clean,  tls_cbc_record_check},
    {"tls_record_mac_sending",        Expect::clean,  tls_record_mac_sending},
    {"tls13_padding_removal",         Expect::clean,  tls13_padding_removal},
    {"tls_record_open",               Expect::clean,  tls_record_open},
    {"drbg_ctr_secret_inputs",        Expect::clean,  drbg_ctr_secret_inputs},
    {"drbg_hash_secret_inputs",       Expect::clean,  drbg_hash_secret_inputs},
    {"drbg_hmac_secret_inputs",       Expect::clean,  drbg_hmac_secret_inputs},
    {"hkdf_secret_inputs",            Expect::clean,  hkdf_secret_inputs},
    {"pbkdf2_secret_password",        Expect::clean,  pbkdf2_secret_password},
    {"pbkdf2_sha512_secret_password", Expect::clean,  pbkdf2_sha512_secret_password},
    {"pkcs12_kdf_iterated",           Expect::clean,  pkcs12_kdf_iterated},
    {"tls13_kdf_secret_inputs",       Expect::clean,  tls13_kdf_secret_inputs},
    {"ikev2_prf_plus_secret_key",     Expect::clean,  ikev2_prf_plus_secret_key},
    {"tls1_prf_p_hash_secret_inputs", Expect::clean,  tls1_prf_p_hash_secret_inputs},
    {"scrypt_block_mix",              Expect::clean,  scrypt_block_mix},
    {"pkcs12_password_forms",         Expect::clean,  pkcs12_password_forms},
    {"pkcs12_key_gen_secret_password",Expect::clean,  pkcs12_key_gen_secret_password},
    {"provider_macs_secret_key",      Expect::clean,  provider_macs_secret_key},
    {"ml_kem_keygen_secret_seed",     Expect::clean,  ml_kem_keygen_secret_seed},
    {"ml_kem_encaps_secret_m",        Expect::clean,  ml_kem_encaps_secret_m},
    {"ml_kem_decaps_secret_key",      Expect::clean,  ml_kem_decaps_secret_key},
    {"provider_ml_kem_secret_seed_and_m", Expect::clean, provider_ml_kem_secret_seed_and_m},
    {"provider_dhkem_x25519_secret_key",  Expect::clean, provider_dhkem_x25519_secret_key},
    {"provider_mlx_decaps_secret_key",    Expect::clean, provider_mlx_decaps_secret_key},
    {"provider_dhkem_p256_decaps_secret_key", Expect::clean, provider_dhkem_p256_decaps_secret_key},
    {"provider_dhkem_p521_decaps_secret_key", Expect::clean, provider_dhkem_p521_decaps_secret_key},
    {"dhkem_derive_private_secret_ikm",   Expect::clean, dhkem_derive_private_secret_ikm},
    {"hpke_open_secret_key",              Expect::clean, hpke_open_secret_key},
    {"provider_mlx_nist_decaps_secret_key", Expect::clean, provider_mlx_nist_decaps_secret_key},
    {"provider_mlx_sm2_decaps_secret_key",  Expect::clean, provider_mlx_sm2_decaps_secret_key},
    {"ml_dsa_keygen_and_sign_secret_seed", Expect::clean, ml_dsa_keygen_and_sign_secret_seed},
    {"ml_dsa_sign_secret_rnd",        Expect::clean,  ml_dsa_sign_secret_rnd},
    {"ml_dsa_provider_sign_secret_seed_and_rnd", Expect::clean, ml_dsa_provider_sign_secret_seed_and_rnd},
    {"slh_dsa_sha2_sign_secret_seeds",  Expect::clean, slh_dsa_sha2_sign_secret_seeds},
    {"slh_dsa_shake_sign_secret_seeds", Expect::clean, slh_dsa_shake_sign_secret_seeds},
    {"slh_dsa_sha2_wide_sign_secret_seeds", Expect::clean, slh_dsa_sha2_wide_sign_secret_seeds},
    {"x25519_shared_secret",          Expect::clean,  x25519_shared_secret},
    {"x25519_derive_public",          Expect::clean,  x25519_derive_public},
    {"x448_shared_secret",            Expect::clean,  x448_shared_secret},
    {"x448_derive_public",            Expect::clean,  x448_derive_public},
    {"ed25519_derive_public",         Expect::clean,  ed25519_derive_public},
    {"ed25519_sign",                  Expect::clean,  ed25519_sign},
    {"curve25519_field",              Expect::clean,  curve25519_field},
    {"ed448_derive_public",           Expect::clean,  ed448_derive_public},
    {"ed448_sign",                    Expect::clean,  ed448_sign},
    {"ecx_key_generation",            Expect::clean,  ecx_key_generation},
    {"ecx_compute_key",               Expect::clean,  ecx_compute_key},
    {"dh_secret_private_value",       Expect::clean,  dh_secret_private_value},
    {"dh_generate_key",               Expect::clean,  dh_generate_key},
    {"dsa_sign_deterministic",        Expect::clean,  dsa_sign_deterministic},
    {"dsa_sign_secret_random",        Expect::clean,  dsa_sign_secret_random},
    {"dsa_sign_setup_uniform",        Expect::clean,  dsa_sign_setup_uniform},
    {"dsa_generate_key",              Expect::clean,  dsa_generate_key},
    {"dh_key_from_pkcs8",             Expect::clean,  dh_key_from_pkcs8},
    {"dsa_key_from_pkcs8",            Expect::clean,  dsa_key_from_pkcs8},
    {"ec_ladder_p224_generator",      Expect::clean,  ec_ladder_p224_generator},
    {"ec_ladder_p256_generator",      Expect::clean,  ec_ladder_p256_generator},
    {"ec_ladder_p384_generator",      Expect::clean,  ec_ladder_p384_generator},
    {"ec_ladder_p521_generator",      Expect::clean,  ec_ladder_p521_generator},
    {"ec_ladder_sm2_generator",       Expect::clean,  ec_ladder_sm2_generator},
    {"ec_ladder_brainpool320_generator", Expect::clean, ec_ladder_brainpool320_generator},
    {"ec_order_inverse_p256",         Expect::clean,  ec_order_inverse_p256},
    {"ec_order_inverse_p384",         Expect::clean,  ec_order_inverse_p384},
    {"ec_order_inverse_p521",         Expect::clean,  ec_order_inverse_p521},
    {"ec_ladder_p256_point",          Expect::clean,  ec_ladder_p256_point},
    {"ec_ladder_p384_point",          Expect::clean,  ec_ladder_p384_point},
    {"ec_ladder_brainpool320_point",  Expect::clean,  ec_ladder_brainpool320_point},
    {"ec_ladder_sect283k1_point",     Expect::clean,  ec_ladder_sect283k1_point},
    {"ec_keygen_p256",                Expect::clean,  ec_keygen_p256},
    {"ec_keygen_sect283k1",           Expect::clean,  ec_keygen_sect283k1},
    {"ec_public_from_private_p256",   Expect::clean,  ec_public_from_private_p256},
    {"ec_public_from_private_p384",   Expect::clean,  ec_public_from_private_p384},
    {"ecdh_p256",                     Expect::clean,  ecdh_p256},
    {"ecdh_p521",                     Expect::clean,  ecdh_p521},
    {"ecdh_sect283k1",                Expect::clean,  ecdh_sect283k1},
    {"ecdsa_sign_deterministic",      Expect::clean,  ecdsa_sign_deterministic},
    {"ecdsa_sign_secret_random",      Expect::clean,  ecdsa_sign_secret_random},
    {"sm2_sign_secret",               Expect::clean,  sm2_sign_secret},
    {"sm2_decrypt_secret",            Expect::clean,  sm2_decrypt_secret},
    {"provider_rsa_sign_pkcs1_and_pss", Expect::clean, provider_rsa_sign_pkcs1_and_pss},
    {"provider_ecdsa_sign",           Expect::clean,  provider_ecdsa_sign},
    {"provider_ecdh_derive",          Expect::clean,  provider_ecdh_derive},
    {"provider_ecx_derive",           Expect::clean,  provider_ecx_derive},
    {"provider_sm2_sign",             Expect::clean,  provider_sm2_sign},
    {"provider_sm2_decrypt",          Expect::clean,  provider_sm2_decrypt},
    {"rsa_private_decrypt",           Expect::clean,  rsa_private_decrypt},
    {"rsa_first_private_operation",   Expect::clean,  rsa_first_private_operation},
    {"rsa_crt_exponentiation",        Expect::clean,  rsa_crt_exponentiation},
    {"rsa_crt_three_primes",          Expect::clean,  rsa_crt_three_primes},
    {"rsa_blinding_secret_random",    Expect::clean,  rsa_blinding_secret_random},
    {"rsa_decrypt_pkcs1",             Expect::clean,  rsa_decrypt_pkcs1},
    {"rsa_decrypt_pkcs1_no_ir",       Expect::clean,  rsa_decrypt_pkcs1_no_ir},
    {"rsa_decrypt_oaep",              Expect::clean,  rsa_decrypt_oaep},
    {"pkcs7_key_transport",           Expect::clean,  pkcs7_key_transport},
    {"cms_key_transport",             Expect::clean,  cms_key_transport},
    {"cms_key_agreement",             Expect::clean,  cms_key_agreement},
    {"cms_kem_recipient",             Expect::clean,  cms_kem_recipient},
    {"cms_esdh_recipient",            Expect::clean,  cms_esdh_recipient},
    {"cms_kek_recipient",             Expect::clean,  cms_kek_recipient},
    {"cms_password_recipient",        Expect::clean,  cms_password_recipient},
    {"rsa_sign_pkcs1_and_x931",       Expect::clean,  rsa_sign_pkcs1_and_x931},
    {"rsa_sign_pss",                  Expect::clean,  rsa_sign_pss},
    {"rsa_pkcs1_type2_check",         Expect::clean,  rsa_pkcs1_type2_check},
    {"rsa_pkcs1_implicit_rejection",  Expect::clean,  rsa_pkcs1_implicit_rejection},
    {"rsa_oaep_check",                Expect::clean,  rsa_oaep_check},
    {"rsa_tls_premaster_check",       Expect::clean,  rsa_tls_premaster_check},
    {"provider_rsa_decrypt_oaep",     Expect::clean,  provider_rsa_decrypt_oaep},
    {"provider_rsa_decrypt_pkcs1",    Expect::clean,  provider_rsa_decrypt_pkcs1},
    {"provider_rsa_decrypt_tls",      Expect::clean,  provider_rsa_decrypt_tls},
    {"tls_rsa_key_exchange",          Expect::clean,  tls_rsa_key_exchange},
    {"tls12_server_rsa_premasters",   Expect::clean,  tls12_server_rsa_premasters},
    {"tls12_client_psk_key_exchange", Expect::clean,  tls12_client_psk_key_exchange},
    {"provider_rsa_sve_decapsulate",  Expect::clean,  provider_rsa_sve_decapsulate},
    // Key encoders.
    {"encoder_x25519_private_key",    Expect::clean,  encoder_x25519_private_key},
    {"encoder_rsa_private_key",       Expect::clean,  encoder_rsa_private_key},
    // Key blobs and PVK files.
    {"pvk_rsa_private_blob",          Expect::clean,  pvk_rsa_private_blob},
    {"pvk_rsa_plain_file",            Expect::clean,  pvk_rsa_plain_file},
    // TLS session master keys.
    {"ssl_session_master_key",        Expect::clean,  ssl_session_master_key},
    {"ssl_session_der_round_trip",    Expect::clean,  ssl_session_der_round_trip},
    {"ssl_ctx_ticket_keys",           Expect::clean,  ssl_ctx_ticket_keys},
    {"ssl_ticket_mac_check",          Expect::clean,  ssl_ticket_mac_check},
    {"ssl_cookie_mac_check",          Expect::clean,  ssl_cookie_mac_check},
    {"ech_padding_check",             Expect::clean,  ech_padding_check},
};
// clang-format on

// Cases that leak today.  A case listed here passes only while valgrind
// still reports it, so an entry must go when its fix lands.  None is
// listed: every secret-handling routine in the table runs clean, but for
// GHASH's table form, whose row expects its lookups.
constexpr std::array<const char *, 0> kKnownLeaks{};

Expect expected(const Case &c) {
    for (const char *name : kKnownLeaks) {
        if (std::string_view(name) == c.name) {
            return Expect::leak;
        }
    }
    return c.expect;
}

const char *expect_name(Expect e) {
    switch (e) {
    case Expect::clean:
        return "clean";
    case Expect::branch:
        return "branch";
    case Expect::index:
        return "index";
    case Expect::leak:
        return "leak";
    default:
        return "?";
    }
}

int list() {
    for (const char *name : kKnownLeaks) {
        bool found = false;
        for (const Case &c : kCases) {
            found = found || std::string_view(name) == c.name;
        }
        if (!found) {
            std::fprintf(stderr, "known leak %s is not a case\n", name);
            return 1;
        }
    }
    for (const Case &c : kCases) {
        std::printf("%s %s\n", c.name, expect_name(expected(c)));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s --list | <case>\n", argv[0]);
        return 2;
    }
    const std::string_view what = argv[1];
    if (what == "--list") {
        return list();
    }
    if (RUNNING_ON_VALGRIND == 0) {
        std::fprintf(stderr, "%s: a case means something only under valgrind --tool=memcheck\n", argv[0]);
        return 2;
    }
    for (const Case &c : kCases) {
        if (what == c.name) {
            kvrl_test::Session session;
            if (!session.ok()) {
                std::fprintf(stderr, "cannot open the library or set up the task\n");
                return 1;
            }
            const bool right = c.run();
            std::printf("%s: %s\n", c.name, right ? "right answer" : "WRONG ANSWER");
            return right ? 0 : 1;
        }
    }
    std::fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
}
