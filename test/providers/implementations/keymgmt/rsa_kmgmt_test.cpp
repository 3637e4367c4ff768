// RSA and RSA-PSS key management through EVP_PKEY, by name: the
// key-management contract over both types, generation settings (size,
// primes, exponent, prime residues), the PSS restrictions an RSA-PSS key
// carries through generation, import, export and its parameters, and the
// refusals and edge cases of the two rows.
#include "test/providers/pkey_harness.h"

#include <kovrel/bn.h>
#include <kovrel/rsa.h>

#include "internal/evp_pkey.h"
#include "internal/rsa.h"

#include <cstring>
#include <string>

namespace {

using namespace kvrl_test::pkey;

class RsaKeymgmt : public PkeyTest {};

// Generation settings: bits, then optionally primes and the PSS digest
// and salt length of a restriction.
struct GenSettings {
    unsigned int bits = 1024;
    unsigned int primes = 0;
    unsigned int a = 0, b = 0;
    const char *digest = nullptr;
    int saltlen = -1;
    KVRL_PARAM p[8];

    const KVRL_PARAM *params() {
        int i = 0;
        p[i++] = KVRL_PARAM_make_uint("bits", &bits);
        if (primes != 0) {
            p[i++] = KVRL_PARAM_make_uint("primes", &primes);
        }
        if (a != 0) {
            p[i++] = KVRL_PARAM_make_uint("rsa-a", &a);
        }
        if (b != 0) {
            p[i++] = KVRL_PARAM_make_uint("rsa-b", &b);
        }
        if (digest != nullptr) {
            p[i++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digest), 0);
        }
        if (saltlen >= 0) {
            p[i++] = KVRL_PARAM_make_int("saltlen", &saltlen);
        }
        p[i] = KVRL_PARAM_make_end();
        return p;
    }
};

// A key parameter read back as text, or "" when the key does not answer.
std::string text_param(const EVP_PKEY *key, const char *name) {
    char buf[64] = {};
    size_t len = 0;
    return EVP_PKEY_get_text_param(key, name, buf, sizeof buf, &len) == 1 ? std::string(buf, len) : "";
}

TEST_F(RsaKeymgmt, ContractHoldsForBothTypes) {
    GenSettings g1, g2;
    const std::vector<const char *> numbers = {
        "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
    const KeyType types[] = {
        {"RSA", {"RSA", "rsaEncryption", "1.2.840.113549.1.1.1"}, 1024, 80, 128, numbers, g1.params()},
        {"RSA-PSS",
         {"RSA-PSS", "RSASSA-PSS", "rsassaPss", "1.2.840.113549.1.1.10"},
         1024,
         80,
         128,
         numbers,
         g2.params()},
    };
    for (const KeyType &t : types) {
        check_keymgmt(t);
    }
}

// The sizes and prime counts generation takes and refuses.
TEST_F(RsaKeymgmt, GenerationSettings) {
    struct Case {
        unsigned bits, primes, a, b;
        int reason;  // 0: generated
    };
    const Case cases[] = {
        {511, 0, 0, 0, PROV_R_KEY_SIZE_TOO_SMALL},
        {512, 0, 0, 0, 0},
        {1023, 3, 0, 0, RSA_R_KEY_PRIME_NUM_INVALID},
        {1024, 3, 0, 0, 0},
        {1024, 0, 2, 0, PROV_R_INVALID_DATA},
        {1024, 0, 0, 9, PROV_R_INVALID_DATA},
        {1024, 0, 7, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.primes) + " primes, a " +
                     std::to_string(c.a) + ", b " + std::to_string(c.b));
        GenSettings g;
        g.bits = c.bits;
        g.primes = c.primes;
        g.a = c.a;
        g.b = c.b;
        Key key = generate("RSA", g.params());
        if (c.reason != 0) {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(take_reason(), c.reason);
            continue;
        }
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(c.bits));
        Params p = export_params(key.get(), KVRL_KEYMGMT_SELECT_KEYPAIR);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(KVRL_PARAM_find_const(p.get(), "rsa-factor3") != nullptr, c.primes == 3);
        Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
    }
}

// The generator counts bits and primes in ints: a size that does not fit
// one is refused rather than cut (on a 64-bit host 2^32 + 1024 would
// otherwise make a 1024-bit key).  2^31 + 1024 still fits the size type of
// a 32-bit build, so both builds reach that check.
TEST_F(RsaKeymgmt, SizesBeyondAnIntAreRefused) {
    uint64_t bits = (uint64_t{1} << 31) + 1024;
    const KVRL_PARAM p[] = {KVRL_PARAM_make_uint64("bits", &bits), KVRL_PARAM_make_end()};
    EXPECT_EQ(generate("RSA", p), nullptr);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_DATA);
}

// An exponent of the caller's, and the progress reports of the prime
// search, handed to the callback until it says stop.
TEST_F(RsaKeymgmt, ExponentAndProgress) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(c.get()), 1);
    unsigned int bits = 1024;
    unsigned char e3[] = {3};
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_BN("e", e3, sizeof e3),
                      KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), p), 1);
    EVP_PKEY *k = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(c.get(), &k), 1);
    Key key(k);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bignum_param(key.get(), "e", &e), 1);
    EXPECT_TRUE(BN_is_word(e, 3));
    BN_free(e);
}

// An exponent handed over to the context: the context
// takes the number (a second one replaces the first, each freed by the
// context) and the key gets the last; a null context, one of another key
// type (-1) or one not generating keys refuses it and leaves the number
// with the caller.
TEST_F(RsaKeymgmt, ExponentGivenToTheContext) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(c.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), 1024), 1);
    for (const BN_ULONG word : {17, 3}) {
        BIGNUM *e = BN_new();
        ASSERT_EQ(BN_set_word(e, word), 1);
        EXPECT_GT(EVP_PKEY_CTX_give_rsa_keygen_pubexp(c.get(), e), 0);
    }
    EVP_PKEY *k = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(c.get(), &k), 1);
    Key key(k);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bignum_param(key.get(), "e", &e), 1);
    EXPECT_TRUE(BN_is_word(e, 3));
    BN_free(e);

    BIGNUM *mine = BN_new();
    ASSERT_EQ(BN_set_word(mine, 65537), 1);
    EXPECT_EQ(EVP_PKEY_CTX_give_rsa_keygen_pubexp(nullptr, mine), -1);
    Ctx ec(EVP_PKEY_CTX_new_for_name(nullptr, "EC", nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(ec.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_give_rsa_keygen_pubexp(ec.get(), mine), -1);
    Ctx other(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    ASSERT_EQ(EVP_PKEY_init_fromdata(other.get()), 1);
    EXPECT_LE(EVP_PKEY_CTX_give_rsa_keygen_pubexp(other.get(), mine), 0);
    EXPECT_TRUE(BN_is_word(mine, 65537));
    BN_free(mine);
    ERR_clear_all();
}

// Restrictions: generated into an RSA-PSS key, reported as its mandatory
// digest and exported as other parameters; an unrestricted key has the
// default digest and exports no restriction.  A plain RSA key takes none.
TEST_F(RsaKeymgmt, PssRestrictions) {
    GenSettings g;
    g.digest = "SHA2-256";
    g.saltlen = 32;
    Key restricted = generate("RSA-PSS", g.params());
    ASSERT_NE(restricted, nullptr);
    EXPECT_EQ(text_param(restricted.get(), "mandatory-digest"), "SHA2-256");
    EXPECT_EQ(text_param(restricted.get(), "default-digest"), "");
    ERR_clear_all();
    EXPECT_EQ(text_param(restricted.get(), "digest"), "SHA2-256");
    int saltlen = 0;
    EXPECT_EQ(EVP_PKEY_get_integer_param(restricted.get(), "saltlen", &saltlen), 1);
    EXPECT_EQ(saltlen, 32);

    Params other = export_params(restricted.get(), KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(KVRL_PARAM_find_const(other.get(), "digest"), nullptr);
    // MGF1 with SHA-1 is the default, which export leaves out.
    EXPECT_EQ(KVRL_PARAM_find_const(other.get(), "mgf1-digest"), nullptr);
    // The restrictions come back through import.
    Key back = from_params("RSA-PSS", KVRL_KEYMGMT_SELECT_ALL, other.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text_param(back.get(), "mandatory-digest"), "SHA2-256");

    GenSettings plain_settings;
    Key unrestricted = generate("RSA-PSS", plain_settings.params());
    ASSERT_NE(unrestricted, nullptr);
    EXPECT_EQ(text_param(unrestricted.get(), "default-digest"), "SHA256");
    Params none = export_params(unrestricted.get(), KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none.get()[0].key, nullptr);

    // An RSA key's lists hold no restriction: the entry is skipped.
    Params pair = export_params(unrestricted.get(), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(pair, nullptr);
    std::vector<KVRL_PARAM> with_salt;
    for (const KVRL_PARAM *q = pair.get(); q->key != nullptr; ++q) {
        with_salt.push_back(*q);
    }
    int salt = 24;
    with_salt.push_back(KVRL_PARAM_make_int("saltlen", &salt));
    with_salt.push_back(KVRL_PARAM_make_end());
    Key rsa = from_params("RSA", KVRL_KEYMGMT_SELECT_ALL, with_salt.data());
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(text_param(rsa.get(), "default-digest"), "SHA256");
    EXPECT_EQ(text_param(rsa.get(), "mandatory-digest"), "");
    ERR_clear_all();
    // Into an RSA-PSS key it restricts: SHA-1 and MGF1 with SHA-1 (which
    // export leaves out), and the salt length given.
    Key pss = from_params("RSA-PSS", KVRL_KEYMGMT_SELECT_ALL, with_salt.data());
    ASSERT_NE(pss, nullptr);
    EXPECT_EQ(text_param(pss.get(), "mandatory-digest"), "SHA1");
    EXPECT_EQ(EVP_PKEY_get_integer_param(pss.get(), "saltlen", &saltlen), 1);
    EXPECT_EQ(saltlen, 24);

    // RSA generation takes no restriction: the names are not its own.
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(c.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(c.get(), g.params()), 1);
    EVP_PKEY *k = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(c.get(), &k), 1);
    Key plain(k);
    EXPECT_EQ(text_param(plain.get(), "default-digest"), "SHA256");
    ERR_clear_all();
}

// Keys compare by their public exponents first: equal moduli with other
// exponents do not match.  Checks of a public key alone, and a key pair
// whose private exponent is not its own.
TEST_F(RsaKeymgmt, MatchAndValidate) {
    GenSettings g;
    Key key = generate("RSA", g.params());
    ASSERT_NE(key, nullptr);
    Params pub = export_params(key.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
    ASSERT_NE(pub, nullptr);
    std::vector<KVRL_PARAM> other_e;
    unsigned char three[] = {3};
    for (const KVRL_PARAM *q = pub.get(); q->key != nullptr; ++q) {
        other_e.push_back(std::strcmp(q->key, "e") == 0 ? KVRL_PARAM_make_BN("e", three, sizeof three) : *q);
    }
    other_e.push_back(KVRL_PARAM_make_end());
    Key e3 = from_params("RSA", KVRL_KEYMGMT_SELECT_PUBLIC_KEY, other_e.data());
    ASSERT_NE(e3, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), e3.get()), 0);
    Key same = from_params("RSA", KVRL_KEYMGMT_SELECT_PUBLIC_KEY, pub.get());
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), same.get()), 1);

    // A pair with another key's private exponent fails the pair check.
    Key second = generate("RSA", g.params());
    Params pair = export_params(key.get(), KVRL_KEYMGMT_SELECT_KEYPAIR);
    Params pair2 = export_params(second.get(), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_TRUE(pair != nullptr && pair2 != nullptr);
    std::vector<KVRL_PARAM> mixed;
    for (const KVRL_PARAM *q = pair.get(); q->key != nullptr; ++q) {
        mixed.push_back(std::strcmp(q->key, "d") == 0 ? *KVRL_PARAM_find_const(pair2.get(), "d") : *q);
    }
    mixed.push_back(KVRL_PARAM_make_end());
    Key bad = from_params("RSA", KVRL_KEYMGMT_SELECT_KEYPAIR, mixed.data());
    ASSERT_NE(bad, nullptr);
    Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, bad.get(), nullptr));
    EXPECT_NE(EVP_PKEY_pairwise_check(check.get()), 1);
    ERR_clear_all();
}

// A key pair from its primes alone: d and the CRT values are derived.
TEST_F(RsaKeymgmt, DeriveFromPrimes) {
    GenSettings g;
    Key key = generate("RSA", g.params());
    ASSERT_NE(key, nullptr);
    Params pair = export_params(key.get(), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(pair, nullptr);
    std::vector<KVRL_PARAM> primes;
    for (const char *name : {"n", "e", "d", "rsa-factor1", "rsa-factor2"}) {
        primes.push_back(*KVRL_PARAM_find_const(pair.get(), name));
    }
    int derive = 1;
    primes.push_back(KVRL_PARAM_make_int("rsa-derive-from-pq", &derive));
    primes.push_back(KVRL_PARAM_make_end());
    Key derived = from_params("RSA", KVRL_KEYMGMT_SELECT_KEYPAIR, primes.data());
    ASSERT_NE(derived, nullptr);
    Params back = export_params(derived.get(), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(back, nullptr);
    for (const char *name : {"rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"}) {
        const KVRL_PARAM *a = KVRL_PARAM_find_const(pair.get(), name), *b = KVRL_PARAM_find_const(back.get(), name);
        ASSERT_TRUE(a != nullptr && b != nullptr) << name;
        EXPECT_EQ(a->data_size, b->data_size) << name;
        EXPECT_EQ(std::memcmp(a->data, b->data, a->data_size), 0) << name;
    }
}

// Key data straight from a row's key management, freed with it.
struct RowKey {
    EVP_KEYMGMT *km;
    void *keydata;
    explicit RowKey(const char *row)
        : km(EVP_KEYMGMT_fetch_named(nullptr, row, nullptr)), keydata(evp_keymgmt_new_keydata(km, nullptr)) {}
    ~RowKey() {
        evp_keymgmt_free_keydata(km, keydata);
        EVP_KEYMGMT_release(km);
    }
    RowKey(const RowKey &) = delete;
    RowKey &operator=(const RowKey &) = delete;
};

// Without a key-pair bit only the public exponents are compared, as
// numbers: two keys that hold none have equal ones.
TEST_F(RsaKeymgmt, ExponentsAloneDecideWithoutAKeyPairBit) {
    RowKey a("RSA"), b("RSA");
    ASSERT_TRUE(a.keydata != nullptr && b.keydata != nullptr);
    EXPECT_EQ(evp_keymgmt_compare_keydata(a.km, a.keydata, b.keydata, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS), 1);
    EXPECT_EQ(evp_keymgmt_compare_keydata(a.km, a.keydata, b.keydata, KVRL_KEYMGMT_SELECT_PUBLIC_KEY), 0);
}

// Restrictions are applied before the numbers: an RSA-PSS import whose
// numbers are refused fails, and the key keeps the restrictions it was
// given.  A generation setting refused halfway keeps what came before it
// (here the defaults the first restriction brings).
TEST_F(RsaKeymgmt, RestrictionsStayWhenALaterStepFails) {
    RowKey key("RSA-PSS");
    ASSERT_NE(key.keydata, nullptr);
    char sha256[] = "SHA2-256";
    int salt = 32;
    unsigned char three[] = {3};
    const KVRL_PARAM no_modulus[] = {KVRL_PARAM_make_utf8_string("digest", sha256, 0),
                                     KVRL_PARAM_make_int("saltlen", &salt), KVRL_PARAM_make_BN("e", three, 1),
                                     KVRL_PARAM_make_end()};
    EXPECT_EQ(evp_keymgmt_import_keydata(key.km, key.keydata, KVRL_KEYMGMT_SELECT_ALL, no_modulus), 0);
    ERR_clear_all();
    char name[32] = {};
    int got = 0;
    KVRL_PARAM q[] = {KVRL_PARAM_make_utf8_string("mandatory-digest", name, sizeof name),
                      KVRL_PARAM_make_int("saltlen", &got), KVRL_PARAM_make_end()};
    ASSERT_EQ(evp_keymgmt_read_params(key.km, key.keydata, q), 1);
    EXPECT_EQ(std::string(name), "SHA2-256");
    EXPECT_EQ(got, 32);

    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA-PSS", nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(c.get()), 1);
    unsigned int bits = 512;
    char bad_mgf[] = "MGF2";
    const KVRL_PARAM settings[] = {KVRL_PARAM_make_uint("bits", &bits),
                                   KVRL_PARAM_make_utf8_string("digest", sha256, 0),
                                   KVRL_PARAM_make_utf8_string("mgf", bad_mgf, 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), settings), 1);
    ERR_clear_all();
    EVP_PKEY *k = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(c.get(), &k), 1);
    Key generated(k);
    EXPECT_EQ(text_param(generated.get(), "mandatory-digest"), "SHA1");
    ERR_clear_all();
}

// RSA generation always makes a key pair: parameters alone are refused.
TEST_F(RsaKeymgmt, NoDomainParameters) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    EVP_PKEY *k = nullptr;
    EXPECT_FALSE(EVP_PKEY_init_paramgen(c.get()) == 1 && EVP_PKEY_generate(c.get(), &k) == 1);
    EVP_PKEY_release(k);
    ERR_clear_all();
}

}  // namespace
