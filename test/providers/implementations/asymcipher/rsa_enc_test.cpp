// RSA encryption and decryption through EVP, by name, with the default
// provider: the asymmetric-cipher contract; the Wycheproof OAEP sets (two-
// and three-prime keys, every digest pair, labels) and PKCS#1 v1.5 sets
// (implicit rejection on and off) decrypted through the envelope; the
// padding settings and what they report; the TLS premaster mode; the sizes
// and buffers the operations take; a duplicated context.
#include "test/providers/implementations/rsa_keys.h"

#include <kovrel/rsa.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using kvrl_test::pkey::Bytes;
using kvrl_test::pkey::Ctx;
using kvrl_test::pkey::Key;
using kvrl_test::pkey::take_reason;
using kvrl_test::rsa_keys::evp_of;
using kvrl_test::rsa_keys::key2048;
namespace pk = kvrl_test::pkey;
using rsa_test::Json;

class RsaCipher : public pk::PkeyTest {};

// The settings of a context: padding (a name or, with pad_number, a
// number), digests, label; each left out when empty (or 0).
struct Settings {
    std::string pad = {}, md = {}, mgf1 = {};
    Bytes label = {};
    bool with_label = false;
    int pad_number = 0;
    unsigned int implicit_rejection = 1;
    bool set_implicit_rejection = false;
    unsigned int client_version = 0, negotiated_version = 0;

    KVRL_PARAM p[9] = {};
    const KVRL_PARAM *params() {
        int i = 0;
        if (!pad.empty()) {
            p[i++] = KVRL_PARAM_make_utf8_string("pad-mode", pad.data(), 0);
        }
        if (pad_number != 0) {
            p[i++] = KVRL_PARAM_make_int("pad-mode", &pad_number);
        }
        if (!md.empty()) {
            p[i++] = KVRL_PARAM_make_utf8_string("digest", md.data(), 0);
        }
        if (!mgf1.empty()) {
            p[i++] = KVRL_PARAM_make_utf8_string("mgf1-digest", mgf1.data(), 0);
        }
        if (with_label) {
            p[i++] = KVRL_PARAM_make_octet_string("oaep-label", label.data(), label.size());
        }
        if (set_implicit_rejection) {
            p[i++] = KVRL_PARAM_make_uint("implicit-rejection", &implicit_rejection);
        }
        if (client_version != 0) {
            p[i++] = KVRL_PARAM_make_uint("tls-client-version", &client_version);
        }
        if (negotiated_version != 0) {
            p[i++] = KVRL_PARAM_make_uint("tls-negotiated-version", &negotiated_version);
        }
        p[i] = KVRL_PARAM_make_end();
        return p;
    }
};

Ctx decrypt_ctx(EVP_PKEY *key, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (c == nullptr || EVP_PKEY_init_decrypt_params(c.get(), params) != 1) {
        return nullptr;
    }
    return c;
}

// Decryption on a set-up context into a buffer of the modulus length: the
// message, or empty with ok false.
Bytes decrypt_on(EVP_PKEY_CTX *c, const Bytes &ct, bool &ok) {
    size_t len = 0;
    ok = EVP_PKEY_decrypt(c, nullptr, &len, ct.data(), ct.size()) == 1;
    Bytes out(len);
    ok = ok && EVP_PKEY_decrypt(c, out.data(), &len, ct.data(), ct.size()) == 1;
    out.resize(ok ? len : 0);
    return out;
}

std::string param_name(const ::testing::TestParamInfo<std::string> &info) {
    std::string s = info.param.substr(0, info.param.size() - sizeof("_test.json") + 1);
    for (char &c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return s;
}

// The misc OAEP set's large keys (up to 8192 bits) take minutes under the
// sanitizers and under qemu, and the crypto layer's tests decrypt the
// whole set on the primitives: here, where the path does not depend on the
// size, the sanitizer build leaves out its keys above 2048 bits and the
// others those above 4096 (KOVREL_SLOW_TESTS=1 runs them all).
bool too_slow_here(const std::string &file, const Json &g) {
    if (file != "rsa_oaep_misc_test.json" || std::getenv("KOVREL_SLOW_TESTS") != nullptr) {
        return false;
    }
#if defined(__SANITIZE_ADDRESS__)
    return g["keySize"].integer() > 2048;
#else
    return g["keySize"].integer() > 4096;
#endif
}

TEST_F(RsaCipher, ContractHolds) {
    unsigned int bits = 1024;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    pk::check_asym_cipher("RSA", 128, 20, {.gen_params = p});
}

TEST_F(RsaCipher, EveryNameOfTheRowFetchesIt) {
    for (const char *name : {"RSA", "rsaEncryption", "1.2.840.113549.1.1.1"}) {
        EVP_ASYM_CIPHER *c = EVP_ASYM_CIPHER_fetch_named(nullptr, name, nullptr);
        EXPECT_NE(c, nullptr) << name;
        EVP_ASYM_CIPHER_release(c);
    }
}

// ---------------------------------------------------------------------------
// Wycheproof OAEP: each case decrypted with the set's digests and label;
// the first valid case of each key also encrypted by us and decrypted back.

class WycheproofOaep : public RsaCipher, public ::testing::WithParamInterface<std::string> {};

TEST_P(WycheproofOaep, EveryCase) {
    size_t valid_seen = 0;
    const Json *round_tripped = nullptr;
    rsa_test::GroupKey rsa_key;
    const Json *key_group = nullptr;
    Key key;
    rsa_test::wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        if (too_slow_here(GetParam(), g)) {
            return;
        }
        if (key_group != &g) {
            key = evp_of(rsa_key.get(g, [&] { return rsa_test::key_of(g["privateKey"]); }));
            key_group = &g;
        }
        ASSERT_NE(key, nullptr);
        Settings s{.pad = "oaep", .md = g["sha"].str(), .mgf1 = g["mgfSha"].str(), .label = t.hex("label")};
        s.with_label = !s.label.empty();
        const Bytes ct = t.hex("ct"), msg = t.hex("msg");
        Ctx c = decrypt_ctx(key.get(), s.params());
        ASSERT_NE(c, nullptr) << rsa_test::label(GetParam(), t);
        bool ok = false;
        const Bytes out = decrypt_on(c.get(), ct, ok);
        if (rsa_test::valid(t)) {
            ASSERT_TRUE(ok) << rsa_test::label(GetParam(), t);
            EXPECT_EQ(out, msg) << rsa_test::label(GetParam(), t);
            ++valid_seen;
            if (round_tripped != &g) {
                round_tripped = &g;
                const Bytes back = pk::encrypt(key.get(), msg, s.params());
                ASSERT_EQ(back.size(), ct.size());
                EXPECT_EQ(pk::decrypt(key.get(), back, s.params()), msg);
            }
        } else if (!rsa_test::acceptable(t)) {
            EXPECT_FALSE(ok) << rsa_test::label(GetParam(), t);
        }
        ERR_clear_all();
    });
    if (valid_seen == 0) {
        GTEST_SKIP() << "every key of the file is too large for this build";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rsa, WycheproofOaep,
    ::testing::Values("rsa_oaep_2048_sha1_mgf1sha1_test.json", "rsa_oaep_2048_sha224_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha224_mgf1sha224_test.json", "rsa_oaep_2048_sha256_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha256_mgf1sha256_test.json", "rsa_oaep_2048_sha384_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha384_mgf1sha384_test.json", "rsa_oaep_2048_sha512_224_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha512_224_mgf1sha512_224_test.json", "rsa_oaep_2048_sha512_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha512_mgf1sha512_test.json", "rsa_oaep_3072_sha256_mgf1sha1_test.json",
                      "rsa_oaep_3072_sha256_mgf1sha256_test.json", "rsa_oaep_3072_sha512_256_mgf1sha1_test.json",
                      "rsa_oaep_3072_sha512_256_mgf1sha512_256_test.json", "rsa_oaep_3072_sha512_mgf1sha1_test.json",
                      "rsa_oaep_3072_sha512_mgf1sha512_test.json", "rsa_oaep_4096_sha256_mgf1sha1_test.json",
                      "rsa_oaep_4096_sha256_mgf1sha256_test.json", "rsa_oaep_4096_sha512_mgf1sha1_test.json",
                      "rsa_oaep_4096_sha512_mgf1sha512_test.json", "rsa_oaep_misc_test.json",
                      "rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json",
                      "rsa_three_primes_oaep_3072_sha224_mgf1sha224_test.json",
                      "rsa_three_primes_oaep_4096_sha256_mgf1sha256_test.json"),
    param_name);

// ---------------------------------------------------------------------------
// Wycheproof PKCS#1 v1.5 decryption.  With implicit rejection (the
// default) a ciphertext with bad padding decrypts, without an error, to a
// substitute that is the same on every call; a ciphertext longer than the
// modulus still fails.  With "implicit-rejection" 0 every bad case fails.

class WycheproofPkcs1 : public RsaCipher, public ::testing::WithParamInterface<std::string> {};

TEST_P(WycheproofPkcs1, EveryCase) {
    size_t substitutes = 0;
    rsa_test::GroupKey rsa_key;
    const Json *key_group = nullptr;
    Key key;
    rsa_test::wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        if (key_group != &g) {
            key = evp_of(rsa_key.get(g, [&] { return rsa_test::key_of(g["privateKey"]); }));
            key_group = &g;
        }
        ASSERT_NE(key, nullptr);
        const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
        const Bytes ct = t.hex("ct"), msg = t.hex("msg");
        const std::string where = rsa_test::label(GetParam(), t);

        Settings strict_s{.pad = "pkcs1", .implicit_rejection = 0, .set_implicit_rejection = true};
        Ctx strict = decrypt_ctx(key.get(), strict_s.params());
        ASSERT_NE(strict, nullptr);
        bool ok = false;
        Bytes out = decrypt_on(strict.get(), ct, ok);
        if (rsa_test::valid(t)) {
            ASSERT_TRUE(ok) << where;
            EXPECT_EQ(out, msg) << where;
        } else {
            EXPECT_FALSE(ok) << where;
        }
        ERR_clear_all();

        Ctx ir = decrypt_ctx(key.get(), nullptr);
        ASSERT_NE(ir, nullptr);
        out = decrypt_on(ir.get(), ct, ok);
        if (rsa_test::valid(t)) {
            ASSERT_TRUE(ok) << where;
            EXPECT_EQ(out, msg) << where;
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << where;
        } else if (ct.size() > k) {
            EXPECT_FALSE(ok) << where;
        } else if (ok) {
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << where;
            EXPECT_LE(out.size(), k - 10) << where;
            EXPECT_NE(out, msg) << where;
            if (substitutes++ < 4) {
                bool again_ok = false;
                EXPECT_EQ(decrypt_on(ir.get(), ct, again_ok), out) << where;
                EXPECT_TRUE(again_ok);
            }
        } else {
            // Only a ciphertext that is no number below n of the modulus
            // length may fail.
            const rsa_test::Bn c = rsa_test::bn(t["ct"].str());
            const rsa_test::Bn n = rsa_test::bn(g["privateKey"]["modulus"].str());
            EXPECT_TRUE(ct.size() != k || BN_ucmp(c.get(), n.get()) >= 0) << where;
        }
        ERR_clear_all();
    });
    EXPECT_GT(substitutes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rsa, WycheproofPkcs1,
                         ::testing::Values("rsa_pkcs1_2048_test.json", "rsa_pkcs1_3072_test.json",
                                           "rsa_pkcs1_4096_test.json"),
                         param_name);

// ---------------------------------------------------------------------------
// Settings

// The padding an init's settings leave, as a number (0: the init failed).
int pad_after(EVP_PKEY *key, Settings s, int *reason = nullptr) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (EVP_PKEY_init_encrypt_params(c.get(), s.params()) != 1) {
        if (reason != nullptr) {
            *reason = take_reason();
        }
        ERR_clear_all();
        return -1;
    }
    int pad = -1;
    KVRL_PARAM p[] = {KVRL_PARAM_make_int("pad-mode", &pad), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_get_params(c.get(), p) == 1 ? pad : -1;
}

TEST_F(RsaCipher, PaddingNamesAndNumbers) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const struct {
        const char *name;
        int number;
        int want;  // -1: refused
    } rows[] = {
        {"", 0, KVRL_RSA_PAD_PKCS1},  // the default
        {"pkcs1", 0, KVRL_RSA_PAD_PKCS1},
        {"none", 0, KVRL_RSA_PAD_NONE},
        {"oaep", 0, KVRL_RSA_PAD_OAEP},
        {"oeap", 0, KVRL_RSA_PAD_OAEP},
        {"", 7, 7},
        {"", KVRL_RSA_PAD_OAEP, KVRL_RSA_PAD_OAEP},
        // Names are exact: another one is mode 0, and numbers are taken
        // as they are; only PSS is refused.
        {"OAEP", 0, 0},
        {"x931", 0, 0},
        {"", KVRL_RSA_PAD_X931, KVRL_RSA_PAD_X931},
        {"", KVRL_RSA_PAD_PKCS1_NO_IR, KVRL_RSA_PAD_PKCS1_NO_IR},
        {"pss", 0, -1},
        {"", KVRL_RSA_PAD_PSS, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + std::to_string(r.number));
        EXPECT_EQ(pad_after(key.get(), {.pad = r.name, .pad_number = r.number}), r.want);
    }

    // Mode 0 is refused by the RSA routine when encryption runs, whose
    // negative answer the call hands on.
    Settings upper{.pad = "OAEP"};
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encrypt_params(c.get(), upper.params()), 1);
    const Bytes msg = {'m'};
    Bytes ct(256);
    size_t len = ct.size();
    EXPECT_LT(EVP_PKEY_encrypt(c.get(), ct.data(), &len, msg.data(), msg.size()), 0);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_RSA);
    EXPECT_EQ(e.reason, RSA_R_UNKNOWN_PADDING_TYPE);
    ERR_clear_all();
}

// A digest that cannot be fetched fails the call and leaves the context
// with none: the old one is released first.
TEST_F(RsaCipher, UnfetchableDigestLeavesNone) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    Settings s{.pad = "oaep", .md = "SHA2-256", .mgf1 = "SHA2-384"};
    ASSERT_EQ(EVP_PKEY_init_encrypt_params(c.get(), s.params()), 1);
    auto names = [&]() {
        char md[32] = "x", mgf1[32] = "x";
        KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("digest", md, sizeof md),
                            KVRL_PARAM_make_utf8_string("mgf1-digest", mgf1, sizeof mgf1), KVRL_PARAM_make_end()};
        EXPECT_EQ(EVP_PKEY_CTX_get_params(c.get(), get), 1);
        return std::string(md) + "/" + mgf1;
    };
    ASSERT_EQ(names(), "SHA2-256/SHA2-384");
    Settings bad_mgf1{.mgf1 = "NO-SUCH-DIGEST"};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), bad_mgf1.params()), 1);
    ERR_clear_all();
    EXPECT_EQ(names(), "SHA2-256/SHA2-256");
    Settings bad_md{.md = "NO-SUCH-DIGEST"};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), bad_md.params()), 1);
    ERR_clear_all();
    EXPECT_EQ(names(), "/");
}

TEST_F(RsaCipher, WhatTheContextReports) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    Settings s{.pad = "oeap"};
    ASSERT_EQ(EVP_PKEY_init_decrypt_params(c.get(), s.params()), 1);
    char pad[16] = {}, md[32] = {}, mgf1[32] = {};
    void *lbl = nullptr;
    unsigned int ir = 7, cv = 7, nv = 7;
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("pad-mode", pad, sizeof pad),
                        KVRL_PARAM_make_utf8_string("digest", md, sizeof md),
                        KVRL_PARAM_make_utf8_string("mgf1-digest", mgf1, sizeof mgf1),
                        KVRL_PARAM_make_octet_ptr("oaep-label", &lbl, 0),
                        KVRL_PARAM_make_uint("implicit-rejection", &ir),
                        KVRL_PARAM_make_uint("tls-client-version", &cv),
                        KVRL_PARAM_make_uint("tls-negotiated-version", &nv),
                        KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), get), 1);
    // OAEP without a digest is SHA-1 for both hashes.
    EXPECT_STREQ(pad, "oaep");
    EXPECT_STREQ(md, "SHA1");
    EXPECT_STREQ(mgf1, "SHA1");
    EXPECT_EQ(lbl, nullptr);
    EXPECT_EQ(ir, 1u);
    EXPECT_EQ(cv, 0u);
    EXPECT_EQ(nv, 0u);

    // A label, an MGF1 digest of its own, versions.
    Settings t{.mgf1 = "SHA2-256",
               .label = {'l', 'b', 'l'},
               .with_label = true,
               .client_version = 0x0303,
               .negotiated_version = 0x0302};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), t.params()), 1);
    KVRL_PARAM get_label[] = {KVRL_PARAM_make_octet_ptr("oaep-label", &lbl, 0),
                              KVRL_PARAM_make_utf8_string("mgf1-digest", mgf1, sizeof mgf1),
                              KVRL_PARAM_make_uint("tls-client-version", &cv),
                              KVRL_PARAM_make_uint("tls-negotiated-version", &nv), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), get_label), 1);
    ASSERT_EQ(get_label[0].return_size, 3u);
    EXPECT_EQ(std::memcmp(lbl, "lbl", 3), 0);
    EXPECT_STREQ(mgf1, "SHA2-256");
    EXPECT_EQ(cv, 0x0303u);
    EXPECT_EQ(nv, 0x0302u);

    // The TLS mode has no name: asking for one raises an error, writes
    // nothing, and the call goes on to the other entries and succeeds.
    Settings tls{.pad_number = 7};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), tls.params()), 1);
    std::memset(pad, 0, sizeof pad);
    KVRL_PARAM get_name[] = {KVRL_PARAM_make_utf8_string("pad-mode", pad, sizeof pad),
                             KVRL_PARAM_make_uint("tls-client-version", &cv), KVRL_PARAM_make_end()};
    cv = 7;
    EXPECT_EQ(EVP_PKEY_CTX_get_params(c.get(), get_name), 1);
    EXPECT_EQ(get_name[0].return_size, KVRL_PARAM_UNSET);
    EXPECT_STREQ(pad, "");
    EXPECT_EQ(cv, 0x0303u);
    EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_INTERNAL_ERROR));
    int number = 0;
    KVRL_PARAM get_number[] = {KVRL_PARAM_make_int("pad-mode", &number), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_PKEY_CTX_get_params(c.get(), get_number), 1);
    EXPECT_EQ(number, 7);
}

TEST_F(RsaCipher, OaepDefaultsToSha1) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'d', 'e', 'f', 'a', 'u', 'l', 't'};
    Settings plain{.pad = "oaep"}, sha1{.pad = "oaep", .md = "SHA-1", .mgf1 = "SHA1"},
        sha256{.pad = "oaep", .md = "SHA2-256"};
    const Bytes ct = pk::encrypt(key.get(), msg, plain.params());
    ASSERT_EQ(ct.size(), 256u);
    EXPECT_EQ(pk::decrypt(key.get(), ct, sha1.params()), msg);
    EXPECT_TRUE(pk::decrypt(key.get(), ct, sha256.params()).empty());
    ERR_clear_all();
    // A label must match.
    Settings labelled{.pad = "oaep", .label = {1, 2, 3}, .with_label = true};
    const Bytes lct = pk::encrypt(key.get(), msg, labelled.params());
    EXPECT_EQ(pk::decrypt(key.get(), lct, labelled.params()), msg);
    EXPECT_TRUE(pk::decrypt(key.get(), lct, plain.params()).empty());
    ERR_clear_all();
}

// The typed label calls: the context takes the caller's buffer on success;
// no label is the empty one; a length the buffer cannot have is refused.
TEST_F(RsaCipher, LabelThroughTheTypedCalls) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    Settings oaep{.pad = "oaep"};
    ASSERT_EQ(EVP_PKEY_init_encrypt_params(c.get(), oaep.params()), 1);
    unsigned char *got = nullptr;
    auto *label = static_cast<unsigned char *>(KOVREL_malloc(3));
    ASSERT_NE(label, nullptr);
    std::memcpy(label, "lbl", 3);
    ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(c.get(), label, 3), 1);  // freed by the call
    ASSERT_EQ(EVP_PKEY_CTX_get0_rsa_oaep_label(c.get(), &got), 3);
    EXPECT_EQ(std::memcmp(got, "lbl", 3), 0);
    EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(c.get(), nullptr, 0), 1);
    EXPECT_EQ(EVP_PKEY_CTX_get0_rsa_oaep_label(c.get(), &got), 0);
    for (int len : {4, -1}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(c.get(), nullptr, len), 0);
        EXPECT_EQ(take_reason(), EVP_R_INVALID_LENGTH);
    }
}

// ---------------------------------------------------------------------------
// Sizes and buffers

TEST_F(RsaCipher, SizesAndBuffers) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'s', 'h', 'o', 'r', 't'};
    for (Settings s : {Settings{.pad = "pkcs1"}, Settings{.pad = "oaep"}, Settings{.pad = "none"}}) {
        SCOPED_TRACE(s.pad);
        Bytes in = msg;
        if (s.pad == "none") {
            in.assign(256, 0);
            in[255] = 5;
        }
        Ctx e(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_encrypt_params(e.get(), s.params()), 1);
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_encrypt(e.get(), nullptr, &len, in.data(), in.size()), 1);
        EXPECT_EQ(len, 256u);
        Bytes ct(256);
        len = 255;
        EXPECT_NE(EVP_PKEY_encrypt(e.get(), ct.data(), &len, in.data(), in.size()), 1);
        EXPECT_EQ(take_reason(), PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        len = 256;
        ASSERT_EQ(EVP_PKEY_encrypt(e.get(), ct.data(), &len, in.data(), in.size()), 1);
        ASSERT_EQ(len, 256u);

        Ctx d = decrypt_ctx(key.get(), s.params());
        ASSERT_NE(d, nullptr);
        len = 0;
        ASSERT_EQ(EVP_PKEY_decrypt(d.get(), nullptr, &len, ct.data(), ct.size()), 1);
        EXPECT_EQ(len, 256u);
        // One byte short of the modulus is refused, however short the
        // message would be.
        Bytes out(256);
        len = 255;
        EXPECT_NE(EVP_PKEY_decrypt(d.get(), out.data(), &len, ct.data(), ct.size()), 1);
        EXPECT_EQ(take_reason(), PROV_R_BAD_LENGTH);
        len = 256;
        ASSERT_EQ(EVP_PKEY_decrypt(d.get(), out.data(), &len, ct.data(), ct.size()), 1);
        out.resize(len);
        EXPECT_EQ(out, in);
    }

    // A message too long for the padding fails the call: with the RSA
    // routine's negative answer, or 0 where the OAEP encoding refuses it.
    for (Settings s : {Settings{.pad = "pkcs1"}, Settings{.pad = "oaep"}, Settings{.pad = "none"}}) {
        SCOPED_TRACE(s.pad);
        const Bytes in(s.pad == "none" ? 257 : (s.pad == "pkcs1" ? 246 : 215), 0x5a);
        Ctx e(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_encrypt_params(e.get(), s.params()), 1);
        Bytes ct(256);
        size_t len = ct.size();
        const int r = EVP_PKEY_encrypt(e.get(), ct.data(), &len, in.data(), in.size());
        if (s.pad == "oaep") {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_LT(r, 0);
        }
        EXPECT_NE(take_reason(), 0);
        // One byte less fits.
        len = ct.size();
        EXPECT_EQ(EVP_PKEY_encrypt(e.get(), ct.data(), &len, in.data(), in.size() - 1), 1);
    }
}

// A raw block at or above n is no ciphertext.
TEST_F(RsaCipher, RawBlockAtOrAboveTheModulusIsRefused) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Settings s{.pad = "none"};
    const Bytes ff(256, 0xff);
    EXPECT_TRUE(pk::encrypt(key.get(), ff, s.params()).empty());
    ERR_clear_all();
    EXPECT_TRUE(pk::decrypt(key.get(), ff, s.params()).empty());
    ERR_clear_all();
}

// ---------------------------------------------------------------------------
// Implicit rejection and the TLS premaster mode

// A block of the modulus length encrypted raw (its own padding).
Bytes raw_encrypt(EVP_PKEY *key, const Bytes &block) {
    Settings s{.pad = "none"};
    return pk::encrypt(key, block, s.params());
}

// A PKCS#1 v1.5 type 2 block of 256 bytes around msg, with the block type
// given.
Bytes type2_block(const Bytes &msg, uint8_t type = 2) {
    Bytes b(256, 0x5c);
    b[0] = 0;
    b[1] = type;
    b[256 - msg.size() - 1] = 0;
    std::copy(msg.begin(), msg.end(), b.end() - static_cast<std::ptrdiff_t>(msg.size()));
    return b;
}

TEST_F(RsaCipher, BrokenPaddingGivesOneSubstituteUnlessTurnedOff) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    const Bytes good = raw_encrypt(key.get(), type2_block(msg));
    const Bytes bad = raw_encrypt(key.get(), type2_block(msg, 1));
    ASSERT_EQ(good.size(), 256u);
    ASSERT_EQ(bad.size(), 256u);
    EXPECT_EQ(pk::decrypt(key.get(), good), msg);

    const Bytes first = pk::decrypt(key.get(), bad);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(pk::decrypt(key.get(), bad), first);
    EXPECT_NE(first, msg);

    Settings off{.implicit_rejection = 0, .set_implicit_rejection = true};
    EXPECT_EQ(pk::decrypt(key.get(), good, off.params()), msg);
    EXPECT_TRUE(pk::decrypt(key.get(), bad, off.params()).empty());
    EXPECT_NE(take_reason(), 0);
}

TEST_F(RsaCipher, TlsPremasterSecret) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Bytes premaster(48);
    for (size_t i = 0; i < premaster.size(); ++i) {
        premaster[i] = static_cast<uint8_t>(0x40 + i);
    }
    premaster[0] = 0x03;
    premaster[1] = 0x03;
    const Bytes ct = raw_encrypt(key.get(), type2_block(premaster));
    ASSERT_EQ(ct.size(), 256u);

    // The size query is the secret's, and a shorter buffer is refused.
    Settings tls{.pad_number = 7, .client_version = 0x0303};
    Ctx c = decrypt_ctx(key.get(), tls.params());
    ASSERT_NE(c, nullptr);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_decrypt(c.get(), nullptr, &len, ct.data(), ct.size()), 1);
    EXPECT_EQ(len, 48u);
    Bytes out(47);
    len = out.size();
    EXPECT_NE(EVP_PKEY_decrypt(c.get(), out.data(), &len, ct.data(), ct.size()), 1);
    EXPECT_EQ(take_reason(), PROV_R_BAD_LENGTH);
    bool ok = false;
    EXPECT_EQ(decrypt_on(c.get(), ct, ok), premaster);
    EXPECT_TRUE(ok);

    // A wrong version, or a bad block: still 48 bytes, no error, not the
    // secret.  The negotiated version is accepted as well.
    const struct {
        unsigned client, negotiated;
        Bytes block;
        bool gives_secret;
    } rows[] = {
        {0x0302, 0, type2_block(premaster), false},
        {0x0302, 0x0303, type2_block(premaster), true},
        {0x0303, 0, type2_block(premaster, 1), false},
        {0x0303, 0, type2_block(Bytes(premaster.begin(), premaster.end() - 1)), false},
    };
    for (const auto &r : rows) {
        Settings s{.pad_number = 7, .client_version = r.client, .negotiated_version = r.negotiated};
        Ctx d = decrypt_ctx(key.get(), s.params());
        ASSERT_NE(d, nullptr);
        const Bytes got = decrypt_on(d.get(), raw_encrypt(key.get(), r.block), ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got.size(), 48u);
        EXPECT_EQ(got == premaster, r.gives_secret) << std::hex << r.client << " " << r.negotiated;
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }

    // Without a client version the mode cannot run; the block is
    // decrypted first, so a ciphertext that does not decrypt says so.
    Settings none{.pad_number = 7};
    Ctx d = decrypt_ctx(key.get(), none.params());
    ASSERT_NE(d, nullptr);
    decrypt_on(d.get(), ct, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(take_reason(), PROV_R_BAD_TLS_CLIENT_VERSION);
    decrypt_on(d.get(), Bytes(256, 0xff), ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ERR_CODE_LIB(ERR_peek_newest_code()), ERR_LIB_PROV);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), PROV_R_FAILED_TO_DECRYPT);
    ERR_clear_all();
}

// ---------------------------------------------------------------------------
// Keys and contexts

TEST_F(RsaCipher, PssKeyIsRefused) {
    unsigned int bits = 1024;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    Key pss = pk::generate("RSA-PSS", p);
    ASSERT_NE(pss, nullptr);
    for (bool enc : {true, false}) {
        Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, pss.get(), nullptr));
        EXPECT_NE(enc ? EVP_PKEY_init_encrypt(c.get()) : EVP_PKEY_init_decrypt(c.get()), 1);
        EXPECT_EQ(take_reason(), PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    }
}

TEST_F(RsaCipher, DuplicateKeepsTheSettings) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Settings s{.pad = "oaep", .md = "SHA2-384", .mgf1 = "SHA2-224", .label = {9, 8, 7}, .with_label = true};
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encrypt_params(c.get(), s.params()), 1);
    Ctx dup(EVP_PKEY_CTX_duplicate(c.get()));
    ASSERT_NE(dup, nullptr);
    c.reset();
    const Bytes msg = {'c', 'o', 'p', 'y'};
    Bytes ct(256);
    size_t len = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(dup.get(), ct.data(), &len, msg.data(), msg.size()), 1);
    EXPECT_EQ(pk::decrypt(key.get(), ct, s.params()), msg);
}

// A second init starts at PKCS#1 v1.5 again.
TEST_F(RsaCipher, ReinitStartsAtPkcs1) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Settings s{.pad = "oaep", .md = "SHA2-256"};
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_decrypt_params(c.get(), s.params()), 1);
    ASSERT_EQ(EVP_PKEY_init_decrypt(c.get()), 1);
    int pad = 0;
    KVRL_PARAM get[] = {KVRL_PARAM_make_int("pad-mode", &pad), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), get), 1);
    EXPECT_EQ(pad, KVRL_RSA_PAD_PKCS1);
}

}  // namespace
