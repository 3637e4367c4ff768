// The key-to-text encoders through the providers' own encoder rows: keys
// read from PrivateKeyInfo DER printed with each selection and compared
// byte for byte with the texts of test/vectors/key_text (written from the
// layout rules by make_golden.py, from certtool's and Botan's keys, RFC
// 7748, RFC 8032 and ACVP key generation); the labelled building blocks at
// their edges; the refusals and their reasons; the rows of both providers.
#include "test/providers/implementations/encode_decode/encoder_rows.h"
#include "test/support/failing_alloc.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/dsa.h"
#include "internal/key_text.h"
#include "internal/ml_kem.h"
#include "providers/implementations/include/ml_codecs.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using kvrl_test::EncoderRow;
using kvrl_test::Pkey;
using kvrl_test::vector_path;
using Bytes = std::vector<uint8_t>;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string contents(BIO *mem) { return kvrl_test::mem_text(mem); }

// ---- The labelled building blocks --------------------------------------------------

class LabelledText : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { mem_ = BIO_new(BIO_s_mem()); }
    void TearDown() override { BIO_free(mem_); }
    std::string bignum(const char *label, const std::string &hex, bool negative = false) {
        BIGNUM *bn = nullptr;
        EXPECT_GT(BN_hex2bn(&bn, hex.c_str()), 0);
        BN_set_negative(bn, negative ? 1 : 0);
        (void)BIO_ctrl(mem_, BIO_C_RESET, 0, nullptr);
        EXPECT_EQ(kvrl_bio_print_labeled_bignum(mem_, label, bn), 1);
        BN_free(bn);
        return contents(mem_);
    }
    std::string buf(const char *label, const Bytes &b) {
        (void)BIO_ctrl(mem_, BIO_C_RESET, 0, nullptr);
        EXPECT_EQ(kvrl_bio_print_labeled_buf(mem_, label, b.data(), b.size()), 1);
        return contents(mem_);
    }
    BIO *mem_ = nullptr;
};

TEST_F(LabelledText, NumbersAndBytes) {
    EXPECT_EQ(bignum("n:", "0"), "n: 0\n");
    EXPECT_EQ(bignum("n:", "FF"), "n: 255 (0xff)\n");
    EXPECT_EQ(bignum("n:", "FF", true), "n: -255 (-0xff)\n");
    EXPECT_EQ(bignum("n:", "FFFFFFFF"), "n: 4294967295 (0xffffffff)\n") << "32 bits stay on one line";
    EXPECT_EQ(bignum("n:", "100000000"), "n:\n    01:00:00:00:00\n") << "33 bits start a block";
    EXPECT_EQ(bignum("n:", "100000000", true), "n: (Negative)\n    01:00:00:00:00\n");
    EXPECT_EQ(bignum(nullptr, "10001"), "65537 (0x10001)\n") << "no label, no blank";
    EXPECT_EQ(bignum(nullptr, "100000000"), "\n    01:00:00:00:00\n");
    EXPECT_EQ(bignum("n:", "0102030405060708090A0B0C0D0E0F1011"),
              "n:\n    01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:\n    11\n");
    EXPECT_EQ(kvrl_bio_print_labeled_bignum(mem_, "n:", nullptr), 0);

    EXPECT_EQ(buf("b:", {1, 2, 3}), "b:\n    01:02:03\n");
    EXPECT_EQ(buf("b:", {}), "b:\n\n");
    Bytes sixteen(16, 0xab);
    EXPECT_EQ(buf("b:", sixteen), "b:\n    ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab\n");
    sixteen.push_back(0xcd);
    EXPECT_EQ(buf("b:", sixteen), "b:\n    ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:\n    cd\n");
}

TEST_F(LabelledText, FiniteFieldParameters) {
    FFC_PARAMS params;
    kvrl_ffc_params_setup(&params);
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    ASSERT_GT(BN_hex2bn(&p, "17"), 0);
    ASSERT_GT(BN_hex2bn(&q, "0B"), 0);
    ASSERT_GT(BN_hex2bn(&g, "04"), 0);
    params.p = p;
    params.q = q;
    params.g = g;
    EXPECT_EQ(kvrl_bio_print_ffc_params(mem_, &params), 1);
    EXPECT_EQ(contents(mem_), "P:    23 (0x17)\nQ:    11 (0xb)\nG:    4 (0x4)\n");
    static const unsigned char seed[] = {0xde, 0xad};
    params.seed = const_cast<unsigned char *>(seed);
    params.seedlen = sizeof seed;
    params.gindex = 1;
    params.pcounter = 7;
    params.h = 2;
    (void)BIO_ctrl(mem_, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(kvrl_bio_print_ffc_params(mem_, &params), 1);
    EXPECT_EQ(contents(mem_),
              "P:    23 (0x17)\nQ:    11 (0xb)\nG:    4 (0x4)\nSEED:\n    de:ad\ngindex: 1\npcounter: 7\nh: 2\n");
    params.seed = nullptr;
    params.g = nullptr;
    EXPECT_EQ(kvrl_bio_print_ffc_params(mem_, &params), 0) << "no generator";
    BN_free(p);
    BN_free(q);
    BN_free(g);
}

// ---- The encoders over real keys ----------------------------------------------------------

class KeyText : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        libctx_ = KVRL_LIB_CTX_new();
        prov_ = KVRL_PROVIDER_activate_by_name(libctx_, "default");
        ASSERT_NE(prov_, nullptr);
    }
    void TearDown() override {
        KVRL_PROVIDER_release(prov_);
        KVRL_LIB_CTX_free(libctx_);
    }
    Pkey key(const std::string &file, const char *keytype) {
        return kvrl_test::read_key(bytes_of(slurp(vector_path(file))), "PrivateKeyInfo", keytype, libctx_);
    }
    KVRL_LIB_CTX *libctx_ = nullptr;
    KVRL_PROVIDER *prov_ = nullptr;
};

struct Case {
    std::string keytype, der, golden;
    int selection;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    std::istringstream table(slurp(vector_path("key_text/cases.txt")));
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string col; std::getline(cols, col, '|');) {
            f.push_back(trim(col));
        }
        if (f.size() == 4) {
            out.push_back({f[0], f[1], f[3], std::stoi(f[2], nullptr, 16)});
        }
    }
    return out;
}

TEST_F(KeyText, EveryFixtureAsItsGoldenText) {
    const std::vector<Case> all = cases();
    ASSERT_GE(all.size(), 20U);
    for (const Case &c : all) {
        SCOPED_TRACE(c.golden);
        Pkey pk = key("key_text/" + c.der, c.keytype.c_str());
        ASSERT_NE(pk, nullptr);
        EncoderRow row(prov_, c.keytype.c_str(), {"output=text"});
        ASSERT_TRUE(row.found());
        const EncoderRow::Result r = row.encode(pk->keydata, c.selection);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.out, slurp(vector_path("key_text/" + c.golden)));
    }
}

// The 29 key types in both providers, each row "output=text" with its own
// key management's import and free and no selection check.
TEST_F(KeyText, RowsOfBothProviders) {
    static const char *const kTypes[] = {"RSA",
                                         "RSA-PSS",
                                         "DH",
                                         "DHX",
                                         "DSA",
                                         "EC",
                                         "ED25519",
                                         "ED448",
                                         "X25519",
                                         "X448",
                                         "SM2",
                                         "ML-KEM-512",
                                         "ML-KEM-768",
                                         "ML-KEM-1024",
                                         "ML-DSA-44",
                                         "ML-DSA-65",
                                         "ML-DSA-87",
                                         "SLH-DSA-SHA2-128s",
                                         "SLH-DSA-SHA2-128f",
                                         "SLH-DSA-SHA2-192s",
                                         "SLH-DSA-SHA2-192f",
                                         "SLH-DSA-SHA2-256s",
                                         "SLH-DSA-SHA2-256f",
                                         "SLH-DSA-SHAKE-128s",
                                         "SLH-DSA-SHAKE-128f",
                                         "SLH-DSA-SHAKE-192s",
                                         "SLH-DSA-SHAKE-192f",
                                         "SLH-DSA-SHAKE-256s",
                                         "SLH-DSA-SHAKE-256f"};
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(libctx_, "base");
    ASSERT_NE(base, nullptr);
    for (KVRL_PROVIDER *prov : {prov_, base}) {
        const std::string name = KVRL_PROVIDER_get0_name(prov);
        for (const char *type : kTypes) {
            SCOPED_TRACE(name + " " + type);
            EncoderRow row(prov, type, {"output=text"});
            ASSERT_TRUE(row.found());
            const std::string fips = std::string(type) == "SM2" ? "fips=no" : "fips=yes";
            EXPECT_EQ(row.row()->property_definition, "provider=" + name + "," + fips + ",output=text");
            EXPECT_EQ(row.ids(), (std::vector<int>{KVRL_FUNC_ENCODER_NEWCTX, KVRL_FUNC_ENCODER_FREECTX,
                                                   KVRL_FUNC_ENCODER_IMPORT_OBJECT, KVRL_FUNC_ENCODER_FREE_OBJECT,
                                                   KVRL_FUNC_ENCODER_ENCODE}));
        }
    }
    KVRL_PROVIDER_release(base);
}

TEST_F(KeyText, RefusalsPrintNothing) {
    // A DSA key with only its parameters, printed as a private key.
    Pkey dsa = key("key_text/dsa2048.der", "DSA");
    ASSERT_NE(dsa, nullptr);
    auto *d = static_cast<DSA *>(dsa->keydata);
    BIGNUM *priv = d->priv_key;
    d->priv_key = nullptr;
    EncoderRow dsa_row(prov_, "DSA", {"output=text"});
    ERR_clear_all();
    EncoderRow::Result r = dsa_row.encode(d, KVRL_KEYMGMT_SELECT_PRIVATE_KEY);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(kvrl_test::oldest_error().lib, ERR_LIB_PROV);
    EXPECT_EQ(kvrl_test::oldest_error().reason, PROV_R_NOT_A_PRIVATE_KEY);
    d->priv_key = priv;
    // No key part selected: no label, and no part.
    r = dsa_row.encode(d, 0);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.out, "(null): (2048 bit)\n");

    // An abstract key (a parameter array) is not for these encoders.
    ERR_clear_all();
    const KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    r = dsa_row.encode(nullptr, KVRL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr, nullptr, none);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));

    // Null key.
    ERR_clear_all();
    r = EncoderRow(prov_, "EC", {"output=text"}).encode(nullptr, KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));

    // A public-only X25519 key has no private part to print.
    Pkey x = key("key_text/x25519_rfc7748.der", "X25519");
    ASSERT_NE(x, nullptr);
    // SubjectPublicKeyInfo { id-X25519 } with RFC 7748's public key.
    const Bytes spki_der =
        kvrl_test::from_hex("302a300506032b656e0321008520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Pkey xpub = kvrl_test::read_key(spki_der, "SubjectPublicKeyInfo", "X25519", libctx_);
    ASSERT_NE(xpub, nullptr);
    ERR_clear_all();
    r = EncoderRow(prov_, "X25519", {"output=text"}).encode(xpub->keydata, KVRL_KEYMGMT_SELECT_KEYPAIR);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(kvrl_test::oldest_error().reason, PROV_R_NOT_A_PRIVATE_KEY);
}

// The post-quantum printers beyond the fixtures' selections: an ML-KEM
// key read from its SubjectPublicKeyInfo prints its public part whatever
// the selection, an SLH-DSA key with neither key bit its public key alone,
// and ML-KEM's null key is the encoder library's error.
TEST_F(KeyText, PostQuantumKeysWithoutTheirPrivatePart) {
    Pkey priv = key("key_text/ml_kem_768.der", "ML-KEM-768");
    ASSERT_NE(priv, nullptr);
    unsigned char *raw = nullptr;
    const int n = kvrl_ml_kem_i2d_pubkey(static_cast<const ML_KEM_KEY *>(priv->keydata), &raw);
    ASSERT_GT(n, 0);
    const ML_CODEC_SET *set = kvrl_ml_kem_codec(1455);
    Bytes spki(set->spki_prefix, set->spki_prefix + sizeof set->spki_prefix);
    spki.insert(spki.end(), raw, raw + n);
    KOVREL_free(raw);
    Pkey pub = kvrl_test::read_key(spki, "SubjectPublicKeyInfo", "ML-KEM-768", libctx_);
    ASSERT_NE(pub, nullptr);
    EncoderRow row(prov_, "ML-KEM-768", {"output=text"});
    const std::string expected = slurp(vector_path("key_text/ml_kem_768.02.txt"));
    EXPECT_EQ(row.encode(pub->keydata, KVRL_KEYMGMT_SELECT_ALL).out, expected);
    EXPECT_EQ(row.encode(pub->keydata, 0).out, expected);

    // SLH-DSA: the private bit needs the private part.
    Pkey slh = key("key_text/slh_dsa_sha2_128s.der", "SLH-DSA-SHA2-128s");
    ASSERT_NE(slh, nullptr);
    EncoderRow slh_row(prov_, "SLH-DSA-SHA2-128s", {"output=text"});
    EXPECT_EQ(slh_row.encode(slh->keydata, 0).out, slurp(vector_path("key_text/slh_dsa_sha2_128s.02.txt"))
                                                       .substr(std::string("SLH-DSA-SHA2-128s Public-Key:\n").size()))
        << "neither bit: the public key alone";
    ERR_clear_all();
    EncoderRow::Result r = row.encode(nullptr, KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(kvrl_test::oldest_error().lib, ERR_LIB_ENCODER) << "ML-KEM's null key is the encoder library's";
    ERR_clear_all();
}

// Keys the fixtures do not cover: three primes, PSS restrictions, SM2's
// parameters, an imported DH private length.
class GeneratedKeyText : public KeyText {
  protected:
    Pkey generate(const char *type, const KVRL_PARAM *params) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_name(libctx_, type, nullptr);
        EVP_PKEY *pk = nullptr;
        const bool ok = ctx != nullptr && EVP_PKEY_init_keygen(ctx) == 1 &&
                        (params == nullptr || EVP_PKEY_CTX_apply_params(ctx, params) == 1) &&
                        EVP_PKEY_generate(ctx, &pk) == 1;
        EVP_PKEY_CTX_release(ctx);
        return ok ? Pkey(pk) : nullptr;
    }
    std::string text(const char *type, const Pkey &pk, int selection) {
        const EncoderRow::Result r = EncoderRow(prov_, type, {"output=text"}).encode(pk->keydata, selection);
        EXPECT_EQ(r.ok, 1);
        return r.out;
    }
};

TEST_F(GeneratedKeyText, RsaThreePrimes) {
    size_t bits = 1024, primes = 3;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("bits", &bits), KVRL_PARAM_make_size_t("primes", &primes),
                                 KVRL_PARAM_make_end()};
    Pkey pk = generate("RSA", params);
    ASSERT_NE(pk, nullptr);
    const std::string t = text("RSA", pk, KVRL_KEYMGMT_SELECT_ALL);
    EXPECT_EQ(t.rfind("Private-Key: (1024 bit, 3 primes)\nmodulus:\n", 0), 0U) << t;
    // Each numbered label alone on its line, the value block right below.
    for (const char *label : {"\nprime3:\n    ", "\nexponent3:\n    ", "\ncoefficient3:\n    "}) {
        EXPECT_NE(t.find(label), std::string::npos) << label;
    }
    EXPECT_LT(t.find("\ncoefficient:\n"), t.find("\nprime3:\n"));
    EXPECT_EQ(t.find("PSS"), std::string::npos) << "plain RSA with default restrictions says nothing more";
    EXPECT_EQ(text("RSA", pk, KVRL_KEYMGMT_SELECT_PUBLIC_KEY).rfind("Public-Key: (1024 bit)\nModulus:\n", 0), 0U);
}

TEST_F(GeneratedKeyText, RsaPssRestrictions) {
    size_t bits = 1024;
    char md[] = "SHA256";
    int saltlen = 32;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("bits", &bits), KVRL_PARAM_make_utf8_string("digest", md, 0),
                                 KVRL_PARAM_make_int("saltlen", &saltlen), KVRL_PARAM_make_end()};
    Pkey pk = generate("RSA-PSS", params);
    ASSERT_NE(pk, nullptr);
    const std::string t = text("RSA-PSS", pk, KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS);
    const std::string tail =
        "PSS parameter restrictions:\n  Hash Algorithm: SHA2-256\n"
        "  Mask Algorithm: MGF1 with SHA1 (default)\n  Minimum Salt Length: 32\n"
        "  Trailer Field: 0x1 (default)\n";
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
}

TEST_F(GeneratedKeyText, Sm2ParametersHaveNoHeader) {
    Pkey pk = generate("SM2", nullptr);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(text("SM2", pk, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS), "ASN1 OID: SM2\n");
    const std::string priv = text("SM2", pk, KVRL_KEYMGMT_SELECT_ALL);
    EXPECT_EQ(priv.rfind("Private-Key: (256 bit field, 128 bit security level)\npriv:\n", 0), 0U) << priv;
}

TEST_F(GeneratedKeyText, DhPrivateLengthWhateverTheSelection) {
    char group[] = "ffdhe2048";
    int priv_len = 224;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("group", group, 0),
                                 KVRL_PARAM_make_int("priv_len", &priv_len), KVRL_PARAM_make_end()};
    Pkey pk = generate("DH", params);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(text("DH", pk, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS),
              "DH Parameters: (2048 bit)\nGROUP: ffdhe2048\nrecommended-private-length: 224 bits\n");
}

TEST_F(GeneratedKeyText, EcExplicitParameters) {
    char group[] = "P-256", encoding[] = "explicit";
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("group", group, 0),
                                 KVRL_PARAM_make_utf8_string("encoding", encoding, 0), KVRL_PARAM_make_end()};
    Pkey pk = generate("EC", params);
    ASSERT_NE(pk, nullptr);
    const std::string t = text("EC", pk, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS);
    // The field, p, A and B as labelled numbers; the generator in the
    // group's form, the order and the cofactor; the seed of the curve.
    const std::string head =
        "EC-Parameters: (256 bit field, 128 bit security level)\n"
        "Field Type: prime-field\n"
        "Prime:\n"
        "    ff:ff:ff:ff:00:00:00:01:00:00:00:00:00:00:00:00:\n"
        "    00:00:00:00:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff\n"
        "A:   \n"
        "    ff:ff:ff:ff:00:00:00:01:00:00:00:00:00:00:00:00:\n"
        "    00:00:00:00:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:fc\n"
        "B:   \n"
        "    5a:c6:35:d8:aa:3a:93:e7:b3:eb:bd:55:76:98:86:bc:\n"
        "    65:1d:06:b0:cc:53:b0:f6:3b:ce:3c:3e:27:d2:60:4b\n"
        "Generator (uncompressed):\n"
        "    04:6b:17:d1:f2:e1:2c:42:47:f8:bc:e6:e5:63:a4:40:\n";
    EXPECT_EQ(t.rfind(head, 0), 0U) << t;
    const std::string tail =
        "Order: \n"
        "    ff:ff:ff:ff:00:00:00:00:ff:ff:ff:ff:ff:ff:ff:ff:\n"
        "    bc:e6:fa:ad:a7:17:9e:84:f3:b9:ca:c2:fc:63:25:51\n"
        "Cofactor:  1 (0x1)\n";
    EXPECT_NE(t.find("\n" + tail), std::string::npos) << t;
}

// The RSA printer's three factor lists: when one cannot be made the
// printer says "CRYPTO lib" before it prints anything; every refusal fails
// the encode and leaves nothing allocated.  An opener of its own whose
// allocator fails.
TEST(KeyTextAllocations, RsaFactorListsThatCannotBeMade) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
        KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(libctx, "default");
        ASSERT_NE(prov, nullptr);
        {
            Pkey pk = kvrl_test::read_key(bytes_of(slurp(vector_path("key_text/rsa2048.der"))), "PrivateKeyInfo", "RSA",
                                          libctx);
            ASSERT_NE(pk, nullptr);
            EncoderRow row(prov, "RSA", {"output=text"});
            ASSERT_TRUE(row.found());
            auto encode = row.fn<std::remove_pointer_t<KVRL_FUNC_encoder_encode_fn>>(KVRL_FUNC_ENCODER_ENCODE);
            ASSERT_NE(encode, nullptr);
            void *provctx = KVRL_PROVIDER_get0_provider_ctx(prov);
            bool lists_refused = false;
            for (long n = 0;; ++n) {
                kvrl_test::drop_error_queue();
                const size_t baseline = kvrl_test::g_failing.live.size();
                BIO *mem = BIO_new(BIO_s_mem());
                KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem);
                ASSERT_NE(handle, nullptr);
                kvrl_test::g_failing.arm(n);
                const int ok = encode(provctx, handle, pk->keydata, nullptr, KVRL_KEYMGMT_SELECT_ALL, nullptr, nullptr);
                const bool refused = kvrl_test::g_failing.failed;
                kvrl_test::g_failing.arm(-1);
                const uint32_t newest = ERR_peek_newest_code();
                const std::string out = contents(mem);
                kvrl_core_bio_free(handle);
                BIO_free(mem);
                kvrl_test::drop_error_queue();
                EXPECT_EQ(kvrl_test::g_failing.live.size(), baseline) << "refusal " << n;
                if (!refused) {
                    EXPECT_EQ(ok, 1);
                    break;
                }
                EXPECT_EQ(ok, 0) << "refusal " << n;
                if (ERR_CODE_LIB(newest) == ERR_LIB_PROV &&
                    ERR_CODE_REASON(newest) == static_cast<int>(ERR_CODE_REASON(ERR_R_CRYPTO_LIB))) {
                    lists_refused = true;
                    EXPECT_EQ(out, "") << "refusal " << n;
                }
            }
            EXPECT_TRUE(lists_refused);
        }
        KVRL_PROVIDER_release(prov);
        KVRL_LIB_CTX_free(libctx);
        ERR_clear_all();
    });
}

}  // namespace
