// SM2 signatures through EVP, by name: the signature contract, the worked
// example of GB/T 32918.5 (its signature verifies, and with its k the same
// signature comes out, from the message and from e), the distinguishing
// identifier ("distid", TLS 1.3's through "tls-version") and when it may
// change, and the parameters and refusals of the context.
#include "test/providers/implementations/sm2_support.h"

#include <kovrel/ec.h>
#include <kovrel/evp.h>

#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;
using namespace kvrl_test::sm2;

class Sm2Signature : public PkeyTest {};

constexpr const char *kE = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640";
constexpr const char *kR = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
constexpr const char *kS = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";

// DER of the value (r, s).
Bytes der_of(const char *r, const char *s) {
    const Bytes rb = from_hex(r), sb = from_hex(s);
    ECDSA_SIG_VALUE *v = ECDSA_SIG_VALUE_create();
    EXPECT_EQ(ECDSA_SIG_VALUE_set0(v, BN_bin2bn(rb.data(), static_cast<int>(rb.size()), nullptr),
                                   BN_bin2bn(sb.data(), static_cast<int>(sb.size()), nullptr)),
              1);
    unsigned char *out = nullptr;
    const int len = i2d_ECDSA_SIG_VALUE(v, &out);
    Bytes der(out, out + (len > 0 ? len : 0));
    KOVREL_free(out);
    ECDSA_SIG_VALUE_release(v);
    return der;
}

// Plain sign and verify of a digest (e itself).
Bytes sign_digest(EVP_PKEY *key, const Bytes &e) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    if (EVP_PKEY_init_sign(c.get()) != 1 || EVP_PKEY_sign(c.get(), nullptr, &len, e.data(), e.size()) != 1) {
        return {};
    }
    Bytes sig(len);
    if (EVP_PKEY_sign(c.get(), sig.data(), &len, e.data(), e.size()) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}
int verify_digest(EVP_PKEY *key, const Bytes &e, const Bytes &sig) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (EVP_PKEY_init_verify(c.get()) != 1) {
        return -1;
    }
    return EVP_PKEY_verify(c.get(), sig.data(), sig.size(), e.data(), e.size());
}

// An identifier as the init's settings.
struct Id {
    explicit Id(const char *id) : bytes(text(id)) {
        p[0] = KVRL_PARAM_make_octet_string("distid", bytes.data(), bytes.size());
        p[1] = KVRL_PARAM_make_end();
    }
    Bytes bytes;
    KVRL_PARAM p[2];
};

TEST_F(Sm2Signature, ContractHolds) {
    for (const char *name : {"SM2", "1.2.156.10197.1.301"}) {
        Signature s(EVP_SIGNATURE_fetch_named(nullptr, name, nullptr));
        EXPECT_NE(s, nullptr) << name;
    }
    Options o;
    o.variable_sig_len = true;
    check_signature("SM2", 72, o);
}

TEST_F(Sm2Signature, SignsAfterSizeQuery) { check_size_query("SM2", "SM3", "SHA2-256", nullptr); }

// GB/T 32918.5-2017 appendix A: "message digest" under the default
// identifier, e = SM3(Z || M), and (r, s) with the example's k.
TEST_F(Sm2Signature, StandardExample) {
    Key key = standard_key();
    ASSERT_NE(key, nullptr);
    Key pub = standard_key(false);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), pub.get()), 1);  // the example's pair is one
    const Bytes msg = text("message digest"), e = from_hex(kE), want = der_of(kR, kS);

    EXPECT_EQ(digest_verify(pub.get(), msg, want), 1);
    EXPECT_EQ(digest_verify(pub.get(), msg, want, nullptr, "SM3"), 1);
    EXPECT_EQ(verify_digest(pub.get(), e, want), 1);
    Id id("1234567812345678");  // the default, given
    EXPECT_EQ(digest_verify(pub.get(), msg, want, id.p), 1);
    Bytes other = msg;
    other.back() ^= 1;
    EXPECT_EQ(digest_verify(pub.get(), other, want), 0);

    EXPECT_EQ(to_hex(with_standard_k([&] { return digest_sign(key.get(), msg); })), to_hex(want));
    EXPECT_EQ(to_hex(with_standard_k([&] { return sign_digest(key.get(), e); })), to_hex(want));
}

TEST_F(Sm2Signature, DistinguishingIdentifier) {
    Key key = generate("SM2");
    ASSERT_NE(key, nullptr);
    const Bytes msg = text("abc");
    Id alice("ALICE123@YAHOO.COM"), dflt("1234567812345678"), tls("TLSv1.3+GM+Cipher+Suite");

    const Bytes by_alice = digest_sign(key.get(), msg, alice.p);
    ASSERT_FALSE(by_alice.empty());
    EXPECT_EQ(digest_verify(key.get(), msg, by_alice, alice.p), 1);
    EXPECT_EQ(digest_verify(key.get(), msg, by_alice), 0);
    const Bytes by_default = digest_sign(key.get(), msg);
    EXPECT_EQ(digest_verify(key.get(), msg, by_default, dflt.p), 1);
    EXPECT_EQ(digest_verify(key.get(), msg, by_default, alice.p), 0);

    // "tls-version" 772 stands for TLS 1.3's identifier; another version
    // leaves the identifier as it is.
    for (unsigned int version : {772u, 771u}) {
        KVRL_PARAM v[] = {KVRL_PARAM_make_uint("tls-version", &version), KVRL_PARAM_make_end()};
        const Bytes sig = digest_sign(key.get(), msg, v);
        ASSERT_FALSE(sig.empty());
        EXPECT_EQ(digest_verify(key.get(), msg, sig, tls.p), version == 772 ? 1 : 0);
        EXPECT_EQ(digest_verify(key.get(), msg, sig), version == 772 ? 0 : 1);
    }

    // The identifier may be set between the init and the first data, not
    // after: Z, which covers it, goes into the digest first.
    MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), &pctx, nullptr, nullptr, nullptr, key.get(), nullptr), 1);
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(pctx, alice.p), 1);
    ASSERT_EQ(EVP_DigestSignUpdate(md.get(), msg.data(), 1), 1);
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(pctx, dflt.p), 0);
    ERR_clear_all();
    ASSERT_EQ(EVP_DigestSignUpdate(md.get(), msg.data() + 1, msg.size() - 1), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), nullptr, &len), 1);
    Bytes sig(len);
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), sig.data(), &len), 1);
    sig.resize(len);
    EXPECT_EQ(digest_verify(key.get(), msg, sig, alice.p), 1);

    // Nor at a plain sign init: there is no Z.
    Ctx plain(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_sign_params(plain.get(), alice.p), 1);
    ERR_clear_all();
}

TEST_F(Sm2Signature, ParametersAndRefusals) {
    Key key = generate("SM2");
    ASSERT_NE(key, nullptr);

    // Only SM3, by any of its names.
    const Bytes msg = text("abc");
    EXPECT_TRUE(digest_sign(key.get(), msg, nullptr, "SHA256").empty());
    const auto err = oldest_error();
    EXPECT_EQ(err.reason, PROV_R_INVALID_DIGEST);
    EXPECT_EQ(err.data, "digest=SHA256");
    ERR_clear_all();
    const Bytes sig = digest_sign(key.get(), msg, nullptr, "SM3");
    EXPECT_EQ(digest_verify(key.get(), msg, sig, nullptr, "1.2.156.10197.1.401"), 1);

    // After a digest init: the SM2-with-SM3 AlgorithmIdentifier, the digest
    // and its size; after a plain init no identifier.
    MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), &pctx, "SM3", nullptr, nullptr, key.get(), nullptr), 1);
    unsigned char aid[64];
    char name[32];
    size_t size = 0;
    KVRL_PARAM get[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof aid),
                        KVRL_PARAM_make_utf8_string("digest", name, sizeof name),
                        KVRL_PARAM_make_size_t("digest-size", &size), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(pctx, get), 1);
    EXPECT_EQ(to_hex(aid, get[0].return_size), "300a06082a811ccf55018375");
    EXPECT_STREQ(name, "SM3");
    EXPECT_EQ(size, 32u);
    const KVRL_PARAM *settable = EVP_PKEY_CTX_list_settable_params(pctx);
    for (const char *n : {"digest-size", "digest", "distid", "tls-version"}) {
        EXPECT_NE(KVRL_PARAM_find_const(settable, n), nullptr) << n;
    }
    size_t wrong = 20;
    KVRL_PARAM set_size[] = {KVRL_PARAM_make_size_t("digest-size", &wrong), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(pctx, set_size), 0);
    ERR_clear_all();
    // A repeated setting is refused as a whole.
    Bytes id = text("x");
    KVRL_PARAM twice[] = {KVRL_PARAM_make_octet_string("distid", id.data(), id.size()),
                          KVRL_PARAM_make_octet_string("distid", id.data(), id.size()), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(pctx, twice), 0);
    EXPECT_EQ(take_reason(), PROV_R_REPEATED_PARAMETER);

    Ctx plain(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign(plain.get()), 1);
    get[0].return_size = 99;
    ASSERT_EQ(EVP_PKEY_CTX_get_params(plain.get(), get), 1);
    EXPECT_EQ(get[0].return_size, 0u);

    // A plain signature takes a digest of the digest's size only.
    unsigned char out[80];
    size_t outlen = sizeof out;
    const Bytes e20(20, 7), e32(32, 7);
    EXPECT_NE(EVP_PKEY_sign(plain.get(), out, &outlen, e20.data(), e20.size()), 1);
    outlen = sizeof out;
    EXPECT_EQ(EVP_PKEY_sign(plain.get(), out, &outlen, e32.data(), e32.size()), 1);
    ERR_clear_all();
}

// A signature that is not exactly one DER value is no signature: 0, as
// for a wrong one (never the -1 of the SM2 routine).
TEST_F(Sm2Signature, MalformedSignatureIsInvalid) {
    Key key = generate("SM2");
    ASSERT_NE(key, nullptr);
    const Bytes msg = text("abc"), e(32, 1);
    Bytes sig = digest_sign(key.get(), msg);
    Bytes raw = sign_digest(key.get(), e);
    ASSERT_FALSE(sig.empty());
    ASSERT_FALSE(raw.empty());
    sig.push_back(0);
    raw.push_back(0);
    EXPECT_EQ(digest_verify(key.get(), msg, sig), 0);
    EXPECT_EQ(verify_digest(key.get(), e, raw), 0);
    EXPECT_EQ(digest_verify(key.get(), msg, Bytes{0x30, 0x00}), 0);
    EXPECT_EQ(verify_digest(key.get(), e, Bytes(5, 0xff)), 0);
    ERR_clear_all();
}

// A context copied in the middle of a message (its digest, its Z already
// fed) finishes on its own.
TEST_F(Sm2Signature, CopiedMidMessage) {
    Key key = generate("SM2");
    ASSERT_NE(key, nullptr);
    Id alice("ALICE123@YAHOO.COM");
    MdCtx md(EVP_MD_CTX_new()), copy(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(), alice.p), 1);
    ASSERT_EQ(EVP_DigestSignUpdate(md.get(), "abc", 3), 1);
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), md.get()), 1);
    for (EVP_MD_CTX *c : {md.get(), copy.get()}) {
        ASSERT_EQ(EVP_DigestSignUpdate(c, "def", 3), 1);
        Bytes sig(80);
        size_t len = sig.size();
        ASSERT_EQ(EVP_DigestSignFinal(c, sig.data(), &len), 1);
        sig.resize(len);
        EXPECT_EQ(digest_verify(key.get(), text("abcdef"), sig, alice.p), 1);
    }
}

}  // namespace
