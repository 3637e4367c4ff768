// The built-in method: the limits of the public operations, the private
// operation by CRT for two and three primes and with unequal primes, its
// check against a fault, blinding per thread, implicit rejection, and the
// calls that go to a key method of the application's.
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/objects.h>

#include "test/support/task.h"

#include <atomic>
#include <set>

namespace rsa_test {
namespace {

constexpr const char *kKey2048 = "rsa_pkcs1_2048_test.json";
constexpr const char *kKey3Primes = "rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json";

// A message block below n: the modulus' length with a top byte of 1.
Bytes below_n(const RSA *rsa, uint8_t fill) {
    Bytes m(static_cast<size_t>(RSA_get_modulus_bytes(rsa)), fill);
    m[0] = 0x01;
    return m;
}

class RsaOps : public RsaTest {
  protected:
    // A key with only n and e, n an odd number of the given bits.
    static Key public_key(int bits, const char *e_hex) {
        Bn n(BN_new());
        EXPECT_EQ(BN_set_bit(n.get(), bits - 1), 1);
        EXPECT_EQ(BN_add_word(n.get(), 0x0F), 1);
        Key rsa(RSA_create());
        EXPECT_EQ(RSA_set0_key_parts(rsa.get(), n.release(), bn(e_hex).release(), nullptr), 1);
        return rsa;
    }

    // m^d mod n with the raw private operation, and back with e.
    static Bytes raw_private(RSA *rsa, const Bytes &m) {
        Bytes out(static_cast<size_t>(RSA_get_modulus_bytes(rsa)));
        const int r =
            RSA_encrypt_with_private(static_cast<int>(m.size()), m.data(), out.data(), rsa, KVRL_RSA_PAD_NONE);
        EXPECT_EQ(r, static_cast<int>(out.size()));
        return out;
    }
    static Bytes raw_public(RSA *rsa, const Bytes &c) {
        Bytes out(static_cast<size_t>(RSA_get_modulus_bytes(rsa)));
        EXPECT_EQ(RSA_recover_with_public(static_cast<int>(c.size()), c.data(), out.data(), rsa, KVRL_RSA_PAD_NONE),
                  static_cast<int>(out.size()));
        return out;
    }
    // The key with n, e and d only (no CRT: the direct exponentiation).
    static Key without_crt(const RSA *rsa) {
        Key k(RSA_create());
        EXPECT_EQ(RSA_set0_key_parts(k.get(), BN_dup(rsa->n), BN_dup(rsa->e), BN_dup(rsa->d)), 1);
        return k;
    }
};

TEST_F(RsaOps, PublicLimits) {
    const Bytes one = {0x01};
    Bytes out(2049);
    Key huge = public_key(16385, "010001");
    EXPECT_EQ(RSA_encrypt_with_public(1, one.data(), out.data(), huge.get(), KVRL_RSA_PAD_NONE), -1);
    expect_error(ERR_LIB_RSA, RSA_R_MODULUS_TOO_LARGE);
    const char *e65 = "010000000000000001";  // 65 bits
    Key big_e = public_key(4096, e65);
    Bytes block(512, 0x00);
    block[511] = 2;
    EXPECT_EQ(RSA_encrypt_with_public(512, block.data(), out.data(), big_e.get(), KVRL_RSA_PAD_NONE), -1);
    expect_error(ERR_LIB_RSA, RSA_R_BAD_E_VALUE);
    Key ok = public_key(3072, e65);
    Bytes b384(384, 0x00);
    b384[383] = 2;
    EXPECT_EQ(RSA_encrypt_with_public(384, b384.data(), out.data(), ok.get(), KVRL_RSA_PAD_NONE), 384);
    expect_no_error();
    Key e_above_n = public_key(64, "020000000000000000");
    EXPECT_EQ(RSA_encrypt_with_public(1, one.data(), out.data(), e_above_n.get(), KVRL_RSA_PAD_NONE), -1);
    expect_error(ERR_LIB_RSA, RSA_R_BAD_E_VALUE);
    Key no_e(RSA_create());
    EXPECT_EQ(RSA_encrypt_with_public(1, one.data(), out.data(), no_e.get(), KVRL_RSA_PAD_NONE), -1);
    expect_error(ERR_LIB_RSA, RSA_R_VALUE_MISSING);
    EXPECT_EQ(RSA_encrypt_with_public(384, b384.data(), out.data(), ok.get(), KVRL_RSA_PAD_X931), -1);
    expect_error(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
    EXPECT_EQ(RSA_recover_with_public(385, out.data(), out.data(), ok.get(), KVRL_RSA_PAD_NONE), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_GREATER_THAN_MOD_LEN);
}

TEST_F(RsaOps, CiphertextLimits) {
    Key rsa = wycheproof_key(kKey2048);
    const Bytes n = bytes_of(RSA_get0_modulus(rsa.get()));
    Bytes out(256);
    EXPECT_EQ(RSA_decrypt_with_private(256, n.data(), out.data(), rsa.get(), KVRL_RSA_PAD_PKCS1), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
    EXPECT_EQ(RSA_decrypt_with_private(0, n.data(), out.data(), rsa.get(), KVRL_RSA_PAD_PKCS1), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_SMALL);
    Bytes longer(257, 0x00);
    EXPECT_EQ(RSA_decrypt_with_private(257, longer.data(), out.data(), rsa.get(), KVRL_RSA_PAD_PKCS1), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_GREATER_THAN_MOD_LEN);
    EXPECT_EQ(RSA_decrypt_with_private(256, longer.data(), out.data(), rsa.get(), 2), -1);
    expect_error(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
    EXPECT_EQ(RSA_decrypt_with_private(256, longer.data(), out.data(), rsa.get(), KVRL_RSA_PAD_X931), -1);
    expect_error(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
    EXPECT_EQ(RSA_encrypt_with_private(256, n.data(), out.data(), rsa.get(), KVRL_RSA_PAD_NONE), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
}

// The length limits of the private operations come first, for signing as
// for decryption; an unknown mode is found only when the padding is removed,
// so a value not below n is refused for that first.
TEST_F(RsaOps, OrderOfTheOperationChecks) {
    Key rsa = wycheproof_key(kKey2048);
    const Bytes n = bytes_of(RSA_get0_modulus(rsa.get()));
    const Bytes longer(257, 0x01);
    Bytes out(257);
    using Op = int (*)(int, const unsigned char *, unsigned char *, RSA *, int);
    const struct {
        const char *what;
        Op op;
        int flen;
        const unsigned char *from;
        int padding;
        int reason;
    } cases[] = {
        {"sign too long", RSA_encrypt_with_private, 257, longer.data(), KVRL_RSA_PAD_NONE,
         RSA_R_DATA_GREATER_THAN_MOD_LEN},
        {"sign type 1 too long", RSA_encrypt_with_private, 257, longer.data(), KVRL_RSA_PAD_PKCS1,
         RSA_R_DATA_GREATER_THAN_MOD_LEN},
        {"sign empty", RSA_encrypt_with_private, 0, longer.data(), KVRL_RSA_PAD_PKCS1, RSA_R_DATA_TOO_SMALL},
        {"recover n, OAEP", RSA_recover_with_public, 256, n.data(), KVRL_RSA_PAD_OAEP,
         RSA_R_DATA_TOO_LARGE_FOR_MODULUS},
        {"decrypt n, X9.31", RSA_decrypt_with_private, 256, n.data(), KVRL_RSA_PAD_X931,
         RSA_R_DATA_TOO_LARGE_FOR_MODULUS},
        {"recover, OAEP", RSA_recover_with_public, 256, longer.data(), KVRL_RSA_PAD_OAEP, RSA_R_UNKNOWN_PADDING_TYPE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.op(c.flen, c.from, out.data(), rsa.get(), c.padding), -1) << c.what;
        expect_error(ERR_LIB_RSA, c.reason);
    }
}

// Each refusal is recorded under the operation or front end that was
// called, not under the checks it shares with the others; a multi-prime
// key without its extra primes fails in the exponentiation without a
// reason of its own.
TEST_F(RsaOps, RefusalsNameTheOperation) {
    Key rsa = wycheproof_key(kKey2048);
    const Bytes n = bytes_of(RSA_get0_modulus(rsa.get()));
    const Bytes longer(257, 0x01);
    const Bytes m = below_n(rsa.get(), 0x33);
    Key huge = public_key(16385, "010001");
    Key public_only = public_key(2048, "010001");
    Key no_method(RSA_create());
    ASSERT_EQ(RSA_set_key_method(no_method.get(), RSA_null_key_method()), 1);
    Key no_extras = wycheproof_key(kKey2048);
    no_extras->version = 1;
    RSA_disable_blinding(no_extras.get());
    Bytes out(257);
    using Op = int (*)(int, const unsigned char *, unsigned char *, RSA *, int);
    const struct {
        const char *what;
        Op op;
        RSA *key;
        int flen;
        const unsigned char *from;
        int reason;  // 0: none
        const char *func;
    } cases[] = {
        {"modulus too large", RSA_encrypt_with_public, huge.get(), 1, m.data(), RSA_R_MODULUS_TOO_LARGE,
         "rsa_kvrl_public_encrypt"},
        {"recover n", RSA_recover_with_public, rsa.get(), 256, n.data(), RSA_R_DATA_TOO_LARGE_FOR_MODULUS,
         "rsa_kvrl_public_decrypt"},
        {"sign too long", RSA_encrypt_with_private, rsa.get(), 257, longer.data(), RSA_R_DATA_GREATER_THAN_MOD_LEN,
         "rsa_kvrl_private_encrypt"},
        {"decrypt empty", RSA_decrypt_with_private, rsa.get(), 0, n.data(), RSA_R_DATA_TOO_SMALL,
         "rsa_kvrl_private_decrypt"},
        {"decrypt n", RSA_decrypt_with_private, rsa.get(), 256, n.data(), RSA_R_DATA_TOO_LARGE_FOR_MODULUS,
         "rsa_kvrl_private_decrypt"},
        {"sign without d", RSA_encrypt_with_private, public_only.get(), 256, m.data(), RSA_R_MISSING_PRIVATE_KEY,
         "rsa_kvrl_private_encrypt"},
        {"no method", RSA_encrypt_with_public, no_method.get(), 1, m.data(), ERR_R_UNSUPPORTED,
         "RSA_encrypt_with_public"},
        {"multi-prime without extra primes", RSA_encrypt_with_private, no_extras.get(), 256, m.data(), 0, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.op(c.flen, c.from, out.data(), c.key, KVRL_RSA_PAD_NONE), -1) << c.what;
        std::vector<std::string> raised;
        if (c.reason != 0) {
            raised.push_back("4/" + std::to_string(c.reason & 0xFFF) + " " + c.func);
        }
        EXPECT_EQ(errors_in_functions(), raised) << c.what;
    }
}

// The CRT result, the direct one with d and the public operation agree,
// for two and for three primes, with and without blinding.
TEST_F(RsaOps, CrtAgreesWithTheDirectExponentiation) {
    for (const char *file : {kKey2048, kKey3Primes}) {
        Key rsa = wycheproof_key(file);
        Key plain = without_crt(rsa.get());
        const Bytes m = below_n(rsa.get(), 0xA7);
        const Bytes s = raw_private(rsa.get(), m);
        EXPECT_EQ(s, raw_private(plain.get(), m)) << file;
        EXPECT_EQ(raw_public(rsa.get(), s), m) << file;
        RSA_disable_blinding(rsa.get());
        EXPECT_EQ(raw_private(rsa.get(), m), s) << file;
        // Zero and one are their own powers.
        Bytes zero(m.size(), 0), one(m.size(), 0);
        one.back() = 1;
        EXPECT_EQ(raw_private(rsa.get(), zero), zero);
        EXPECT_EQ(raw_private(rsa.get(), one), one);
        expect_no_error();
    }
}

// A fault in a CRT value (a corrupted dmp1, or an extra prime's exponent)
// is caught by the check with e: the result is the direct one.
TEST_F(RsaOps, CorruptedCrtValueIsCaught) {
    for (const char *file : {kKey2048, kKey3Primes}) {
        Key rsa = wycheproof_key(file);
        const Bytes m = below_n(rsa.get(), 0x3C);
        const Bytes want = raw_private(rsa.get(), m);
        Key broken = wycheproof_key(file);
        ASSERT_EQ(BN_add_word(broken->dmp1, 2), 1);
        EXPECT_EQ(raw_private(broken.get(), m), want) << file;
        if (RSA_get_extra_prime_count(rsa.get()) > 0) {
            Key broken_extra = wycheproof_key(file);
            auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(broken_extra->prime_infos, 0));
            ASSERT_EQ(BN_add_word(info->d, 2), 1);
            EXPECT_EQ(raw_private(broken_extra.get(), m), want) << file;
        }
    }
}

// p and q of different bit lengths take the general path.
TEST_F(RsaOps, UnequalPrimes) {
    Bn p(BN_new()), q(BN_new()), e = bn("010001");
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    ASSERT_EQ(BN_generate_prime_ex2(p.get(), 300, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
    ASSERT_EQ(BN_generate_prime_ex2(q.get(), 230, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
    for (int order = 0; order < 2; ++order) {
        Key rsa(RSA_create());
        // Derive n, d and the CRT values as SP 800-56B does (no check on d).
        ASSERT_EQ(RSA_set0_prime_factors(rsa.get(), BN_dup(order == 0 ? p.get() : q.get()),
                                         BN_dup(order == 0 ? q.get() : p.get())),
                  1);
        const int derived = kvrl_rsa_sp800_56b_derive_from_pq(rsa.get(), 530, e.get(), ctx.get());
        ASSERT_GE(derived, 0);
        if (derived == 0) {
            GTEST_SKIP() << "d too small for these primes";
        }
        Key plain = without_crt(rsa.get());
        const Bytes m = below_n(rsa.get(), 0x55);
        EXPECT_EQ(raw_private(rsa.get(), m), raw_private(plain.get(), m)) << order;
        EXPECT_EQ(raw_public(rsa.get(), raw_private(rsa.get(), m)), m) << order;
    }
}

// Blinding keeps one record per thread in the key; a key without blinding
// never makes one.
TEST_F(RsaOps, BlindingRecords) {
    Key rsa = wycheproof_key(kKey2048);
    const Bytes m = below_n(rsa.get(), 0x11);
    (void)raw_private(rsa.get(), m);
    (void)raw_private(rsa.get(), m);
    EXPECT_EQ(kvrl_sparse_count(rsa->blindings), 1u);
    Key unblinded = wycheproof_key(kKey2048);
    RSA_disable_blinding(unblinded.get());
    (void)raw_private(unblinded.get(), m);
    EXPECT_EQ(kvrl_sparse_count(unblinded->blindings), 0u);
    // A key without e but with p and q blinds with d^-1 mod (p-1)(q-1);
    // without p it cannot blind at all.
    Key no_e(RSA_create());
    ASSERT_EQ(RSA_set0_key_parts(no_e.get(), BN_dup(rsa->n), bn("00").release(), BN_dup(rsa->d)), 1);
    BN_free(no_e->e);
    no_e->e = nullptr;
    ASSERT_EQ(RSA_set0_prime_factors(no_e.get(), BN_dup(rsa->p), BN_dup(rsa->q)), 1);
    EXPECT_EQ(raw_private(no_e.get(), m), raw_private(rsa.get(), m));
    Key nothing(RSA_create());
    ASSERT_EQ(RSA_set0_key_parts(nothing.get(), BN_dup(rsa->n), bn("00").release(), BN_dup(rsa->d)), 1);
    BN_free(nothing->e);
    nothing->e = nullptr;
    Bytes out(256);
    EXPECT_EQ(RSA_encrypt_with_private(256, m.data(), out.data(), nothing.get(), KVRL_RSA_PAD_NONE), -1);
    const auto errs = errors();
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs.front(), std::make_pair(ERR_LIB_RSA, RSA_R_NO_PUBLIC_EXPONENT));
}

// The encrypt and decrypt paths of every padding, round trip.
TEST_F(RsaOps, RoundTripsOfEveryPadding) {
    Key rsa = wycheproof_key(kKey2048);
    const Bytes msg = hex("54686520717569636b2062726f776e20666f78");
    Bytes ct(256), pt(256);
    for (int pad : {KVRL_RSA_PAD_PKCS1, KVRL_RSA_PAD_OAEP}) {
        ASSERT_EQ(RSA_encrypt_with_public(19, msg.data(), ct.data(), rsa.get(), pad), 256) << pad;
        EXPECT_EQ(RSA_decrypt_with_private(256, ct.data(), pt.data(), rsa.get(), pad), 19) << pad;
        EXPECT_EQ(Bytes(pt.begin(), pt.begin() + 19), msg) << pad;
    }
    ASSERT_EQ(RSA_encrypt_with_public(19, msg.data(), ct.data(), rsa.get(), KVRL_RSA_PAD_PKCS1), 256);
    EXPECT_EQ(RSA_decrypt_with_private(256, ct.data(), pt.data(), rsa.get(), KVRL_RSA_PAD_PKCS1_NO_IR), 19);
    for (int pad : {KVRL_RSA_PAD_PKCS1, KVRL_RSA_PAD_X931}) {
        ASSERT_EQ(RSA_encrypt_with_private(19, msg.data(), ct.data(), rsa.get(), pad), 256) << pad;
        EXPECT_EQ(RSA_recover_with_public(256, ct.data(), pt.data(), rsa.get(), pad), 19) << pad;
        EXPECT_EQ(Bytes(pt.begin(), pt.begin() + 19), msg) << pad;
    }
    expect_no_error();
}

// X9.31 signs with the smaller of s and n - s; the check takes n minus
// the recovered value when it does not end in 0xC.  Over a few messages
// both cases come up.
TEST_F(RsaOps, X931BothRepresentatives) {
    Key rsa = wycheproof_key(kKey2048);
    std::set<bool> flipped;
    for (uint8_t i = 0; i < 12; ++i) {
        Bytes msg(32, i);
        msg.push_back(0x34);  // the SHA-256 identifier
        Bytes sig(256), back(256);
        ASSERT_EQ(RSA_encrypt_with_private(33, msg.data(), sig.data(), rsa.get(), KVRL_RSA_PAD_X931), 256);
        ASSERT_EQ(RSA_recover_with_public(256, sig.data(), back.data(), rsa.get(), KVRL_RSA_PAD_X931), 33);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 33), msg);
        const Bytes raw = raw_public(rsa.get(), sig);
        flipped.insert((raw.back() & 0x0F) != 0x0C);
    }
    EXPECT_EQ(flipped.size(), 2u);
}

// Decryption in mode 1: a bad block gives bytes that depend only on the key
// and the ciphertext, with no error left; mode 8 fails on the same block.
TEST_F(RsaOps, ImplicitRejectionThroughTheMethod) {
    Key rsa = wycheproof_key(kKey2048);
    const Bytes bad = raw_private(rsa.get(), below_n(rsa.get(), 0x00));  // decrypts to 01 00 00 ...
    Bytes a(256), b(256), c(256);
    const int la = RSA_decrypt_with_private(256, bad.data(), a.data(), rsa.get(), KVRL_RSA_PAD_PKCS1);
    const int lb = RSA_decrypt_with_private(256, bad.data(), b.data(), rsa.get(), KVRL_RSA_PAD_PKCS1);
    ASSERT_GE(la, 0);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + la), Bytes(b.begin(), b.begin() + lb));
    expect_no_error();
    // A key that is the same but for blinding gives the same substitute.
    Key other = wycheproof_key(kKey2048);
    RSA_disable_blinding(other.get());
    const int lc = RSA_decrypt_with_private(256, bad.data(), c.data(), other.get(), KVRL_RSA_PAD_PKCS1);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + la), Bytes(c.begin(), c.begin() + lc));
    EXPECT_EQ(RSA_decrypt_with_private(256, bad.data(), c.data(), rsa.get(), KVRL_RSA_PAD_PKCS1_NO_IR), -1);
    EXPECT_EQ(errors(), (std::vector<std::pair<int, int>>{{ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR},
                                                          {ERR_LIB_RSA, RSA_R_PADDING_CHECK_FAILED}}));
}

// A key method of the application's: the operations, the sign and verify
// slots and a private exponentiation with the key held outside.
struct AppMethod {
    static inline std::atomic<int> signs{0}, verifies{0}, exps{0};
    static int sign(int, const unsigned char *, unsigned int, unsigned char *sig, unsigned int *len, const RSA *) {
        ++signs;
        sig[0] = 0x42;
        *len = 1;
        return 1;
    }
    static int verify(int, const unsigned char *, unsigned int, const unsigned char *sig, unsigned int len,
                      const RSA *) {
        ++verifies;
        return len == 1 && sig[0] == 0x42 ? 1 : 0;
    }
    // The private exponent lives in the method's data, not in the key.
    static inline const BIGNUM *outside_d = nullptr;
    static int mod_exp(BIGNUM *r, const BIGNUM *in, RSA *rsa, BN_CTX *ctx) {
        ++exps;
        return BN_mod_exp(r, in, outside_d, RSA_get0_modulus(rsa), ctx);
    }
};

TEST_F(RsaOps, ApplicationMethod) {
    Key full = wycheproof_key(kKey2048);
    RSA_KEY_METHOD meth = *RSA_builtin_key_method();
    meth.name = "app";
    meth.rsa_sign = AppMethod::sign;
    meth.rsa_verify = AppMethod::verify;
    Key rsa = wycheproof_key(kKey2048);
    ASSERT_EQ(RSA_set_key_method(rsa.get(), &meth), 1);
    unsigned char sig[256];
    unsigned int len = 0;
    const unsigned char digest32[32] = {};
    EXPECT_EQ(RSA_sign(NID_SHA256, digest32, 32, sig, &len, rsa.get()), 1);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(RSA_verify_digest(NID_SHA256, digest32, 32, sig, len, rsa.get()), 1);
    EXPECT_EQ(AppMethod::signs.load(), 1);
    EXPECT_EQ(AppMethod::verifies.load(), 1);

    // The private key held outside: the method's exponentiation, and
    // PKCS #1 decryption without implicit rejection (there is no d).
    RSA_KEY_METHOD ext = *RSA_builtin_key_method();
    ext.rsa_mod_exp = AppMethod::mod_exp;
    AppMethod::outside_d = RSA_get0_private_exponent(full.get());
    Key held(RSA_create());
    ASSERT_EQ(RSA_set0_key_parts(held.get(), BN_dup(full->n), BN_dup(full->e), nullptr), 1);
    ASSERT_EQ(RSA_set_key_method(held.get(), &ext), 1);
    RSA_add_flags(held.get(), KVRL_RSA_FLAG_EXT_PKEY);
    const Bytes m = below_n(full.get(), 0x66);
    EXPECT_EQ(raw_private(held.get(), m), raw_private(full.get(), m));
    EXPECT_GT(AppMethod::exps.load(), 0);
    const Bytes bad = raw_private(full.get(), below_n(full.get(), 0x00));
    Bytes out(256);
    EXPECT_EQ(RSA_decrypt_with_private(256, bad.data(), out.data(), held.get(), KVRL_RSA_PAD_PKCS1), -1);
    ERR_clear_all();

    // A method without the slot an operation needs.
    RSA_KEY_METHOD empty = {};
    empty.name = "empty";
    Key bare(RSA_create());
    ASSERT_EQ(RSA_set_key_method(bare.get(), &empty), 1);
    EXPECT_EQ(RSA_encrypt_with_public(1, m.data(), out.data(), bare.get(), KVRL_RSA_PAD_NONE), -1);
    expect_error(ERR_LIB_RSA, ERR_R_UNSUPPORTED);
}

// Threads sharing one key each get their own blinding record, and every
// signature is the one a single thread makes.
TEST(RsaConcurrency, ThreadsShareAKey) {
    kvrl_test::Opener opener;
    Key rsa = wycheproof_key(kKey2048);
    const Bytes m = below_n(rsa.get(), 0x2B);
    Bytes want(256);
    ASSERT_EQ(RSA_encrypt_with_private(256, m.data(), want.data(), rsa.get(), KVRL_RSA_PAD_NONE), 256);
    constexpr int kThreads = 4;
    std::atomic<int> good{0};
    kvrl_test::at_once(kThreads, [&](int) {
        kvrl_test::Task task(opener);
        if (!task.ok()) {
            return;
        }
        for (int i = 0; i < 3; ++i) {
            Bytes s(256);
            if (RSA_encrypt_with_private(256, m.data(), s.data(), rsa.get(), KVRL_RSA_PAD_NONE) == 256 && s == want) {
                ++good;
            }
        }
    });
    EXPECT_EQ(good.load(), kThreads * 3);
    EXPECT_EQ(kvrl_sparse_count(rsa->blindings), static_cast<size_t>(kThreads + 1));
}

}  // namespace
}  // namespace rsa_test
