// The RSA legacy key method's RSASSA-PSS side: PSS parameters to and from
// AlgorithmIdentifiers (RFC 4055 section 3.1) against Wycheproof's encoded
// keys, the checks on decoding, items signed and verified through
// ASN1_item_sign*/ASN1_item_verify* with PKCS#1 v1.5 and PSS (legacy and
// provider-backed keys), and the signature information of an RSASSA-PSS
// identifier.
#include "test/crypto/evp/ameth_support.h"
#include "test/crypto/rsa/rsa_test_util.h"
#include "test/support/bio_sink.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/asn1.h"
#include "internal/x509.h"

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using kvrl_ameth_test::Algor;
using kvrl_ameth_test::Bytes;
using kvrl_ameth_test::Key;
using kvrl_test::to_hex;
using rsa_test::Json;
using Pss = kvrl::Owned<RSA_PSS_PARAMS, RSA_PSS_PARAMS_release>;
using Bits = kvrl::Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using MdCtx = kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

class RsaAmeth : public rsa_test::RsaTest {};

Json wycheproof(const std::string &file) { return Json::parse_file(kvrl_test::vector_path("wycheproof/" + file)); }

std::string der_of(const X509_ALGOR *a) {
    unsigned char *der = nullptr;
    const int n = i2d_X509_ALGOR(a, &der);
    std::string s = n > 0 ? to_hex(der, static_cast<size_t>(n)) : "";
    KOVREL_free(der);
    return s;
}

std::string der_of(const RSA_PSS_PARAMS *pss) {
    unsigned char *der = nullptr;
    const int n = i2d_RSA_PSS_params(pss, &der);
    std::string s = n > 0 ? to_hex(der, static_cast<size_t>(n)) : "";
    KOVREL_free(der);
    return s;
}

// The SHA-256 AlgorithmIdentifier without a parameter.
constexpr const char *kSha256Id = "300b0609608648016503040201";

// RSASSA-PSS-params DER (hex, short lengths) whose SHA-2 hash identifiers,
// outer and inside MGF1, carry a NULL parameter, with the NULLs left out.
std::string without_hash_nulls(const std::string &hex) {
    static const std::regex hash("a00f300d(06096086480165030402[0-9a-f]{2})0500");
    static const std::regex mgf1("a11c301a(06092a864886f70d010108)300d(06096086480165030402[0-9a-f]{2})0500");
    std::string body = hex.substr(4);
    body = std::regex_replace(body, hash, "a00d300b$01");
    body = std::regex_replace(body, mgf1, "a11a3018$01300b$02");
    char len[3];
    std::snprintf(len, sizeof len, "%02x", static_cast<unsigned>(body.size() / 2));
    return "30" + std::string(len) + body;
}

// An RSASSA-PSS AlgorithmIdentifier with the DER parameters (hex).
Algor pss_algor(const std::string &params_hex) {
    const Bytes der = kvrl_test::from_hex(params_hex);
    ASN1_STRING *seq = ASN1_STRING_new();
    EXPECT_EQ(1, ASN1_STRING_set1_data(seq, der.data(), static_cast<int>(der.size())));
    Algor a(X509_ALGOR_new());
    EXPECT_EQ(1, X509_ALGOR_set0(a.get(), OBJ_nid2obj(EVP_PKEY_RSA_PSS), V_ASN1_SEQUENCE, seq));
    return a;
}

// The group's PSS settings in the names of the digest table.
const EVP_MD *md_named(const std::string &wycheproof_name) {
    rsa_test::Md fetched = rsa_test::digest(wycheproof_name);
    return fetched != nullptr ? EVP_get_digestbyname(OBJ_nid2sn(EVP_MD_get_type(fetched.get()))) : nullptr;
}

// Every RSASSA-PSS key of Wycheproof's parameter sets: the parameters
// unpack to the group's digest, MGF1 digest and salt length, and the
// parameters built from those say the same (DEFAULT fields left out, RFC
// 4055 section 3.1); their bytes are the key's with the NULL parameters of
// the hash identifiers left out.
TEST_F(RsaAmeth, PssParametersRoundTripWycheproofKeys) {
    int checked = 0;
    for (const char *file :
         {"rsa_pss_2048_sha1_mgf1_20_params_test.json", "rsa_pss_2048_sha256_mgf1_0_params_test.json",
          "rsa_pss_2048_sha256_mgf1_32_params_test.json", "rsa_pss_2048_sha512_mgf1sha256_32_params_test.json",
          "rsa_pss_3072_sha256_mgf1_32_params_test.json", "rsa_pss_4096_sha512_mgf1_32_params_test.json",
          "rsa_pss_4096_sha512_mgf1_64_params_test.json", "rsa_pss_misc_params_test.json"}) {
        const Json doc = wycheproof(file);
        for (const Json &g : doc["testGroups"].array()) {
            const auto spki = kvrl_ameth_test::parse_spki(g.hex("publicKeyDer"));
            ASSERT_TRUE(spki) << file;
            ASSERT_EQ(EVP_PKEY_RSA_PSS, spki->nid);
            Pss pss(kvrl_rsa_pss_params_from_algor(spki->alg.get()));
            ASSERT_NE(pss, nullptr) << file;
            const EVP_MD *md = nullptr, *mgf1md = nullptr;
            int salt = -5, trailer = -5;
            ASSERT_EQ(1, kvrl_rsa_pss_params_unpack(pss.get(), &md, &mgf1md, &salt, &trailer));
            EXPECT_EQ(EVP_MD_get_type(md_named(g["sha"].str())), EVP_MD_get_type(md)) << file;
            EXPECT_EQ(EVP_MD_get_type(md_named(g["mgfSha"].str())), EVP_MD_get_type(mgf1md)) << file;
            EXPECT_EQ(g["sLen"].integer(), salt) << file;
            EXPECT_EQ(1, trailer);
            Pss built(kvrl_rsa_pss_params_build(md, mgf1md, salt));
            ASSERT_NE(built, nullptr);
            const EVP_MD *md2 = nullptr, *mgf1md2 = nullptr;
            int salt2 = -5, trailer2 = -5;
            ASSERT_EQ(1, kvrl_rsa_pss_params_unpack(built.get(), &md2, &mgf1md2, &salt2, &trailer2));
            EXPECT_EQ(EVP_MD_get_type(md), EVP_MD_get_type(md2)) << file;
            EXPECT_EQ(EVP_MD_get_type(mgf1md), EVP_MD_get_type(mgf1md2)) << file;
            EXPECT_EQ(salt, salt2) << file;
            EXPECT_EQ(1, trailer2);
            EXPECT_EQ(without_hash_nulls(der_of(pss.get())), der_of(built.get())) << file << " sLen " << salt;
            ++checked;
        }
    }
    EXPECT_GE(checked, 150);
}

// The encodings RFC 4055 gives: the defaults are an empty SEQUENCE; SHA-256
// with MGF1-SHA-256 and salt 32 writes all three fields, the hash
// identifiers (outer and inside MGF1) without a parameter.
TEST_F(RsaAmeth, PssParametersOfTheDefaults) {
    Pss dflt(kvrl_rsa_pss_params_build(EVP_sha1(), nullptr, 20));
    EXPECT_EQ("3000", der_of(dflt.get()));
    Pss sha256(kvrl_rsa_pss_params_build(EVP_sha256(), nullptr, 32));
    EXPECT_EQ(std::string("3030a00d") + kSha256Id + "a11a301806092a864886f70d010108" + kSha256Id + "a203020120",
              der_of(sha256.get()));
    // SHA-384 with MGF1 over SHA-1 (the default mask, left out) and salt 20.
    Pss sha384(kvrl_rsa_pss_params_build(EVP_sha384(), EVP_sha1(), 20));
    EXPECT_EQ("300fa00d300b0609608648016503040202", der_of(sha384.get()));
    // The decoded MGF1 hash is the identifier inside the mask's.
    EXPECT_EQ(kSha256Id, der_of(sha256->maskHash));
    // Absent fields unpack to their defaults.
    Algor empty = pss_algor("3000");
    Pss pss(kvrl_rsa_pss_params_from_algor(empty.get()));
    const EVP_MD *md = nullptr, *mgf1md = nullptr;
    int salt = 0, trailer = 0;
    ASSERT_EQ(1, kvrl_rsa_pss_params_unpack(pss.get(), &md, &mgf1md, &salt, &trailer));
    EXPECT_EQ(NID_SHA1, EVP_MD_get_type(md));
    EXPECT_EQ(NID_SHA1, EVP_MD_get_type(mgf1md));
    EXPECT_EQ(20, salt);
    EXPECT_EQ(1, trailer);
}

// What a key management is handed for a legacy key: the selection and
// whether the array restricts the key.
struct Handed {
    int selection = -1;
    std::string digest;
    int saltlen = -1;
};

int hand_over(void *keydata, int selection, const KVRL_PARAM params[]) {
    auto *h = static_cast<Handed *>(keydata);
    h->selection = selection;
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "digest"); p != nullptr) {
        const char *name = nullptr;
        EXPECT_EQ(1, KVRL_PARAM_get_utf8_string_ptr(p, &name));
        h->digest = name != nullptr ? name : "";
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "saltlen"); p != nullptr) {
        EXPECT_EQ(1, KVRL_PARAM_get_int(p, &h->saltlen));
    }
    return 1;
}

// An RSA-PSS key goes to a key management with the other parameters
// (0x80) only when it has PSS parameters: without them it is the numbers
// alone, public (2) or with the private part (3), as for an RSA key.
TEST_F(RsaAmeth, PssKeysExportTheirRestrictionsOnlyWithParameters) {
    const Json doc = wycheproof("rsa_pkcs1_2048_test.json");
    const auto p8 = kvrl_ameth_test::parse_pkcs8(doc["testGroups"][0].hex("privateKeyPkcs8"));
    ASSERT_TRUE(p8);
    Key plain = kvrl_ameth_test::decode_pkcs8(doc["testGroups"][0].hex("privateKeyPkcs8"));
    ASSERT_NE(plain, nullptr);
    const Bytes spki = kvrl_ameth_test::encode_spki(plain.get());
    const auto pub = kvrl_ameth_test::parse_spki(spki);
    ASSERT_TRUE(pub);
    const Bytes no_params = kvrl_test::from_hex("300b06092a864886f70d01010a");
    const Bytes with_params = kvrl_test::from_hex(std::string("303d06092a864886f70d01010a3030a00d") + kSha256Id +
                                                  "a11a301806092a864886f70d010108" + kSha256Id + "a203020120");
    using kvrl_ameth_test::cat;
    using kvrl_ameth_test::tlv;
    const struct {
        const Bytes *algor;
        bool priv;
        int selection;
        const char *digest;
        int saltlen;
    } cases[] = {
        {&no_params, true, 3, "", -1},
        {&no_params, false, 2, "", -1},
        {&with_params, true, 0x83, "SHA2-256", 32},
        {&with_params, false, 0x82, "SHA2-256", 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.selection));
        Bytes bits{0};
        bits.insert(bits.end(), pub->key.begin(), pub->key.end());
        const Key key =
            c.priv
                ? kvrl_ameth_test::decode_pkcs8(tlv(0x30, cat({Bytes{0x02, 0x01, 0x00}, *c.algor, tlv(0x04, p8->key)})))
                : kvrl_ameth_test::decode_spki(tlv(0x30, cat({*c.algor, tlv(0x03, bits)})));
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(EVP_PKEY_RSA_PSS, EVP_PKEY_get_type_id(key.get()));
        Handed h;
        ASSERT_EQ(1, key->legacy_meth->export_to(key.get(), &h, hand_over, nullptr, nullptr));
        EXPECT_EQ(c.selection, h.selection);
        EXPECT_EQ(c.digest, h.digest);
        EXPECT_EQ(c.saltlen, h.saltlen);
    }
}

// What the key decoder refuses, and what it leaves alone.
TEST_F(RsaAmeth, PssParameterDecodingRefusals) {
    rsa_test::Key rsa = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
    ASSERT_NE(rsa, nullptr);
    // rsaEncryption: accepted as it is, nothing changes.
    Algor plain(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(plain.get(), OBJ_nid2obj(EVP_PKEY_RSA), V_ASN1_NULL, nullptr));
    EXPECT_EQ(1, kvrl_rsa_param_decode(rsa.get(), plain.get()));
    EXPECT_EQ(nullptr, kvrl_rsa_get0_legacy_pss_params(rsa.get()));
    // Parameters that do not decode, or name a mask function other than
    // MGF1, are refused and leave the key as it was.
    for (const char *params : {"3011a10f300d06096086480165030402010500", "300302012a"}) {
        Algor a = pss_algor(params);
        EXPECT_EQ(0, kvrl_rsa_param_decode(rsa.get(), a.get())) << params;
        ERR_clear_all();
        EXPECT_EQ(nullptr, kvrl_rsa_get0_legacy_pss_params(rsa.get())) << params;
    }
    // A trailer field or a salt length no signature can use is kept as the
    // key's restriction; it is refused where the restriction is used.
    const struct {
        const char *params;
        int saltlen;
    } kept[] = {{"3005a303020102", 20}, {"3005a2030201ff", -1}, {"3005a2030201fb", -5}};
    for (const auto &c : kept) {
        rsa_test::Key key = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
        ASSERT_NE(key, nullptr);
        Algor a = pss_algor(c.params);
        EXPECT_EQ(1, kvrl_rsa_param_decode(key.get(), a.get())) << c.params;
        EXPECT_NE(nullptr, kvrl_rsa_get0_legacy_pss_params(key.get())) << c.params;
        EXPECT_EQ(c.saltlen, kvrl_rsa_pss_restrictions_salt_length(kvrl_rsa_get0_pss_restrictions(key.get())))
            << c.params;
    }
    // A parameter that is no SEQUENCE.
    Algor null_param(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(null_param.get(), OBJ_nid2obj(EVP_PKEY_RSA_PSS), V_ASN1_NULL, nullptr));
    EXPECT_EQ(0, kvrl_rsa_param_decode(rsa.get(), null_param.get()));
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_PSS_PARAMETERS);
    // Accepted parameters restrict the key.
    Algor sha256 = pss_algor(
        "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503"
        "0402010500a203020120");
    ASSERT_EQ(1, kvrl_rsa_param_decode(rsa.get(), sha256.get()));
    const RSA_PSS_RESTRICTIONS *rec = kvrl_rsa_get0_pss_restrictions(rsa.get());
    EXPECT_EQ(NID_SHA256, kvrl_rsa_pss_restrictions_digest_nid(rec));
    EXPECT_EQ(NID_SHA256, kvrl_rsa_pss_restrictions_mgf1_digest_nid(rec));
    EXPECT_EQ(32, kvrl_rsa_pss_restrictions_salt_length(rec));
    EXPECT_NE(nullptr, kvrl_rsa_get0_legacy_pss_params(rsa.get()));
}

// ---- Items signed and verified -------------------------------------------------

// The 2048-bit Wycheproof key as a legacy key object, and as a provider key
// of the same numbers.
Key legacy_key() {
    const Json doc = wycheproof("rsa_pkcs1_2048_test.json");
    return kvrl_ameth_test::decode_pkcs8(doc["testGroups"][0].hex("privateKeyPkcs8"));
}

Key provider_key(const EVP_PKEY *legacy) {
    KVRL_PARAM *params = nullptr;
    if (EVP_PKEY_export_to_params(legacy, KVRL_KEYMGMT_SELECT_KEYPAIR, &params) != 1) {
        return nullptr;
    }
    EVP_PKEY *pk = nullptr;
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> ctx(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    const bool ok = ctx != nullptr && EVP_PKEY_init_fromdata(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &pk, KVRL_KEYMGMT_SELECT_KEYPAIR, params) == 1;
    KVRL_PARAM_wipe_release(params);
    return ok ? Key(pk) : nullptr;
}

class RsaItem : public RsaAmeth {
  protected:
    void SetUp() override {
        RsaAmeth::SetUp();
        key_ = legacy_key();
        ASSERT_NE(key_, nullptr);
        ASSERT_EQ(nullptr, key_->keymgmt);
        prov_ = provider_key(key_.get());
        ASSERT_NE(prov_, nullptr);
        ASSERT_NE(nullptr, prov_->keymgmt);
        body_.reset(X509_ALGOR_new());
        ASSERT_EQ(1, X509_ALGOR_set0(body_.get(), OBJ_nid2obj(NID_SHA256), V_ASN1_NULL, nullptr));
    }

    // ASN1_item_sign_ctx over the body with a digest-sign context of the
    // settings ("pad-mode", "saltlen").
    int sign_ctx(EVP_PKEY *key, const char *pad, const char *salt, X509_ALGOR *a1, X509_ALGOR *a2,
                 ASN1_BIT_STRING *sig) {
        MdCtx ctx(EVP_MD_CTX_new());
        KVRL_PARAM p[3] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
        p[0] = KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>(pad), 0);
        if (salt != nullptr) {
            p[1] = KVRL_PARAM_make_utf8_string("saltlen", const_cast<char *>(salt), 0);
        }
        if (EVP_DigestSignInit_by_name(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, p) != 1) {
            return -100;
        }
        return ASN1_item_sign_ctx(X509_ALGOR_it(), a1, a2, sig, body_.get(), ctx.get());
    }
    int verify(EVP_PKEY *key, const X509_ALGOR *a, const ASN1_BIT_STRING *sig) {
        return ASN1_item_verify_ex(X509_ALGOR_it(), a, sig, body_.get(), nullptr, key, nullptr, nullptr);
    }

    Key key_, prov_;
    Algor body_;
};

constexpr const char *kPssSha256Salt32 =
    "304106092a864886f70d01010a3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d06096086"
    "480165030402010500a203020120";

// PKCS#1 v1.5: the method leaves the identifiers to the signature table
// (sha256WithRSAEncryption with its NULL parameter); PSS: an RSASSA-PSS
// identifier with the context's parameters.  Both verify with the legacy
// key and with the provider key of the same numbers, each way round.
TEST_F(RsaItem, SignAndVerifyBothPaddingsWithBothKeyKinds) {
    const struct {
        const char *pad;
        const char *salt;
        const char *algor;  // DER of the identifier
    } cases[] = {
        {"pkcs1", nullptr, "300d06092a864886f70d01010b0500"},
        {"pss", "digest", kPssSha256Salt32},
        // A salt of 20 bytes is the default and is left out.
        {"pss", "20",
         "303c06092a864886f70d01010a302fa00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d060960"
         "86480165030402010500"},
    };
    for (const auto &c : cases) {
        for (EVP_PKEY *signer : {key_.get(), prov_.get()}) {
            SCOPED_TRACE(std::string(c.pad) + (signer == key_.get() ? " legacy" : " provider"));
            Algor a1(X509_ALGOR_new()), a2(X509_ALGOR_new());
            Bits sig(ASN1_BIT_STRING_new());
            ASSERT_EQ(256, sign_ctx(signer, c.pad, c.salt, a1.get(), a2.get(), sig.get()));
            EXPECT_EQ(c.algor, der_of(a1.get()));
            EXPECT_EQ(c.algor, der_of(a2.get()));
            for (EVP_PKEY *verifier : {key_.get(), prov_.get()}) {
                EXPECT_EQ(1, verify(verifier, a1.get(), sig.get()));
            }
            sig->data[10] ^= 0x01;
            EXPECT_EQ(0, verify(key_.get(), a1.get(), sig.get()));
            EXPECT_EQ(0, verify(prov_.get(), a1.get(), sig.get()));
            ERR_clear_all();
        }
    }
    // ASN1_item_sign with the digest alone signs PKCS#1 v1.5.
    Algor a1(X509_ALGOR_new());
    Bits sig(ASN1_BIT_STRING_new());
    ASSERT_EQ(256,
              ASN1_item_sign(X509_ALGOR_it(), a1.get(), nullptr, sig.get(), body_.get(), key_.get(), EVP_sha256()));
    EXPECT_EQ("300d06092a864886f70d01010b0500", der_of(a1.get()));
    EXPECT_EQ(1, ASN1_item_verify(X509_ALGOR_it(), a1.get(), sig.get(), body_.get(), key_.get()));
}

// A PSS signature checked against identifiers that say something else:
// another salt length or digest fails the signature (0); parameters that
// cannot be used (trailer field 2) are an error (-1) for both key kinds.
TEST_F(RsaItem, VerifyTakesEverythingFromThePssIdentifier) {
    Algor a1(X509_ALGOR_new());
    Bits sig(ASN1_BIT_STRING_new());
    ASSERT_EQ(256, sign_ctx(key_.get(), "pss", "digest", a1.get(), nullptr, sig.get()));
    // Salt length 20 instead of 32.
    Algor salt20 = pss_algor(
        "302fa00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d060960864801650304"
        "02010500");
    // SHA-1 everywhere (the defaults).
    Algor defaults = pss_algor("3000");
    for (EVP_PKEY *k : {key_.get(), prov_.get()}) {
        EXPECT_EQ(0, verify(k, salt20.get(), sig.get()));
        EXPECT_EQ(0, verify(k, defaults.get(), sig.get()));
        Algor trailer2 = pss_algor("3005a303020102");
        EXPECT_EQ(-1, verify(k, trailer2.get(), sig.get()));
        ERR_clear_all();
    }
    // The method's own verify set-up refuses another algorithm.
    const auto *m = key_->legacy_meth;
    MdCtx ctx(EVP_MD_CTX_new());
    Algor sha256rsa(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(sha256rsa.get(), OBJ_nid2obj(NID_RSA_SHA256), V_ASN1_NULL, nullptr));
    EXPECT_EQ(-1, m->item_verify(ctx.get(), X509_ALGOR_it(), body_.get(), sha256rsa.get(), sig.get(), key_.get()));
    expect_error(ERR_LIB_RSA, RSA_R_UNSUPPORTED_SIGNATURE_TYPE);
}

// Without a key, the context's digest must be the identifier's.
TEST_F(RsaItem, PssToContextWithoutKeyNeedsTheSameDigest) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(ctx.get(), &pctx, "SHA384", nullptr, nullptr, prov_.get(), nullptr));
    Algor sha256 = pss_algor(
        "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503"
        "0402010500a203020120");
    EXPECT_EQ(-1, kvrl_rsa_pss_to_ctx(ctx.get(), pctx, sha256.get(), nullptr));
    expect_error(ERR_LIB_RSA, RSA_R_DIGEST_DOES_NOT_MATCH);
    ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(ctx.get(), &pctx, "SHA256", nullptr, nullptr, prov_.get(), nullptr));
    EXPECT_EQ(1, kvrl_rsa_pss_to_ctx(ctx.get(), pctx, sha256.get(), nullptr));
    int pad = 0, salt = 0;
    EXPECT_GT(EVP_PKEY_CTX_read_rsa_padding(pctx, &pad), 0);
    EXPECT_EQ(KVRL_RSA_PAD_PSS, pad);
    EXPECT_GT(EVP_PKEY_CTX_read_rsa_pss_saltlen(pctx, &salt), 0);
    EXPECT_EQ(32, salt);
}

// The parameters a context's settings give when no provider names them:
// the salt-length rules resolved against the 2048-bit key and SHA-256
// (RFC 8017 section 9.1.1: at most 256 - 32 - 2 = 222 bytes).
TEST_F(RsaItem, PssParametersOfAContextsSettings) {
    const struct {
        const char *salt;
        int want;
    } cases[] = {{"max", 222}, {"auto", 222}, {"auto-digestmax", 32}, {"digest", 32}, {"20", 20}, {"64", 64}};
    for (const auto &c : cases) {
        MdCtx ctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX *pctx = nullptr;
        KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>("pss"), 0),
                          KVRL_PARAM_make_utf8_string("saltlen", const_cast<char *>(c.salt), 0), KVRL_PARAM_make_end()};
        ASSERT_EQ(1, EVP_DigestSignInit_by_name(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key_.get(), p));
        kvrl::Owned<ASN1_STRING, ASN1_STRING_free> packed(kvrl_rsa_ctx_pss_params_packed(pctx));
        ASSERT_NE(packed, nullptr) << c.salt;
        const unsigned char *der = ASN1_STRING_get0_data(packed.get());
        Pss pss(d2i_RSA_PSS_params(nullptr, &der, ASN1_STRING_length(packed.get())));
        ASSERT_NE(pss, nullptr);
        const EVP_MD *md = nullptr, *mgf1md = nullptr;
        int salt = 0;
        pss->maskHash = kvrl_x509_algor_mgf1_decode(pss->maskGenAlgorithm);
        ASSERT_EQ(1, kvrl_rsa_pss_params_checked(pss.get(), &md, &mgf1md, &salt));
        EXPECT_EQ(NID_SHA256, EVP_MD_get_type(md));
        EXPECT_EQ(NID_SHA256, EVP_MD_get_type(mgf1md));
        EXPECT_EQ(c.want, salt) << c.salt;
        // The default salt length is left out of the encoding.
        EXPECT_EQ(c.want == 20, pss->saltLength == nullptr) << c.salt;
    }
}

// A BIO that keeps each write as a piece and refuses only the write
// numbered fail (counting from 0; BIO_puts counts as one write).
class OneFailedWrite {
  public:
    explicit OneFailedWrite(int fail) : fail_(fail) {
        method_ = BIO_meth_new(0x71 | BIO_CLASS_ENDPOINT, "one failed write");
        BIO_meth_assign_create(method_, [](BIO *b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_assign_write(method_, write);
        BIO_meth_assign_puts(
            method_, [](BIO *b, const char *text) { return write(b, text, static_cast<int>(std::strlen(text))); });
        bio_ = BIO_new(method_);
        BIO_set_data(bio_, this);
    }
    ~OneFailedWrite() {
        BIO_free(bio_);
        BIO_meth_free(method_);
    }
    OneFailedWrite(const OneFailedWrite &) = delete;
    OneFailedWrite &operator=(const OneFailedWrite &) = delete;
    BIO *bio() const { return bio_; }
    const std::vector<std::string> &pieces() const { return pieces_; }

  private:
    static int write(BIO *b, const char *data, int len) {
        auto *s = static_cast<OneFailedWrite *>(BIO_get_data(b));
        s->pieces_.emplace_back(data, static_cast<size_t>(len));
        return static_cast<int>(s->pieces_.size()) - 1 == s->fail_ ? -1 : len;
    }
    int fail_;
    std::vector<std::string> pieces_;
    BIO_METHOD *method_ = nullptr;
    BIO *bio_ = nullptr;
};

// Printing PSS parameters: a failed newline fails the print, but for the
// newlines that close the mask, salt and trailer lines; the one after the
// hash algorithm's name counts like any other write.
TEST_F(RsaItem, PssParameterPrintFailsOnAFailedWrite) {
    const auto *m = kvrl_pkey_legacy_method_by_type(EVP_PKEY_RSA_PSS);
    ASSERT_NE(m, nullptr);
    Algor a =
        pss_algor(std::string("3030a00d") + kSha256Id + "a11a301806092a864886f70d010108" + kSha256Id + "a203020120");
    OneFailedWrite all(-1);
    ASSERT_EQ(1, m->sig_print(all.bio(), a.get(), nullptr, 0, nullptr));
    const std::vector<std::string> pieces = all.pieces();
    std::string text;
    for (const std::string &p : pieces) {
        text += p;
    }
    EXPECT_NE(std::string::npos, text.find("Hash Algorithm: sha256\n")) << text;
    int hash_newline = -1;
    std::string before;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t nl = before.rfind('\n');
        const std::string line = nl == std::string::npos ? before : before.substr(nl + 1);
        const bool closing = pieces[i] == "\n" && (line.find("Mask Algorithm: ") != std::string::npos ||
                                                   line.find("Salt Length: 0x") != std::string::npos ||
                                                   line.find("Trailer Field: 0x") != std::string::npos);
        if (pieces[i] == "\n" && before.size() >= 6 && before.compare(before.size() - 6, 6, "sha256") == 0) {
            hash_newline = static_cast<int>(i);
        }
        if (pieces[i] == "\n") {
            OneFailedWrite one(static_cast<int>(i));
            EXPECT_EQ(closing ? 1 : 0, m->sig_print(one.bio(), a.get(), nullptr, 0, nullptr))
                << "write " << i << " after " << before;
        }
        before += pieces[i];
    }
    EXPECT_GE(hash_newline, 0);
    ERR_clear_all();
}

// The signature information of RSASSA-PSS identifiers.
TEST_F(RsaItem, SignatureInformation) {
    const auto *m = kvrl_pkey_legacy_method_by_type(EVP_PKEY_RSA_PSS);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->siginf_set, nullptr);
    const struct {
        std::string params;
        int mdnid, secbits;
        uint32_t flags;
    } cases[] = {
        // SHA-256, MGF1-SHA-256, salt 32: 128 bits, usable in TLS.
        {"3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d06096086480165030402010500a2030201"
         "20",
         NID_SHA256, 128, X509_SIG_INFO_TLS},
        // The same with salt 20: no TLS flag.
        {"302fa00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d06096086480165030402010500",
         NID_SHA256, 128, 0},
        // The defaults: SHA-1, 64 bits.
        {"3000", NID_SHA1, 64, 0},
    };
    for (const auto &c : cases) {
        Algor a = pss_algor(c.params);
        X509_SIG_INFO info{-7, -7, -7, 0xff};
        ASSERT_EQ(1, m->siginf_set(&info, a.get(), nullptr)) << c.params;
        int mdnid = 0, pknid = 0, secbits = 0;
        uint32_t flags = 0;
        X509_SIG_INFO_get(&info, &mdnid, &pknid, &secbits, &flags);
        EXPECT_EQ(c.mdnid, mdnid);
        EXPECT_EQ(EVP_PKEY_RSA_PSS, pknid);
        EXPECT_EQ(c.secbits, secbits);
        EXPECT_EQ(c.flags, flags);
    }
    X509_SIG_INFO info{};
    Algor trailer2 = pss_algor("3005a303020102");
    EXPECT_EQ(0, m->siginf_set(&info, trailer2.get(), nullptr));
    Algor sha256rsa(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(sha256rsa.get(), OBJ_nid2obj(NID_RSA_SHA256), V_ASN1_NULL, nullptr));
    EXPECT_EQ(0, m->siginf_set(&info, sha256rsa.get(), nullptr));
    ERR_clear_all();
}

// A signature's bytes print as the certificate printer's hex dump: 24
// bytes a line, the first line straight after the algorithm's line.
TEST_F(RsaItem, SignaturePrintIsTheCertificateHexDump) {
    const auto *m = key_->legacy_meth;
    Algor sha256rsa(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(sha256rsa.get(), OBJ_nid2obj(NID_RSA_SHA256), V_ASN1_NULL, nullptr));
    Bytes bytes(30);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> sig(ASN1_STRING_new());
    ASSERT_EQ(1, ASN1_STRING_set1_data(sig.get(), bytes.data(), static_cast<int>(bytes.size())));
    kvrl_test::BioSink sink(INT_MAX, true);
    ASSERT_EQ(1, m->sig_print(sink.bio(), sha256rsa.get(), sig.get(), 4, nullptr));
    EXPECT_EQ(
        "\n    00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:\n"
        "    18:19:1a:1b:1c:1d\n",
        sink.text());
}

// The checks of use look only at the values given to them, the salt length
// before the trailer field.
TEST_F(RsaAmeth, PssParameterChecksOfUse) {
    const int minus1 = -1, zero = 0, one = 1, two = 2;
    const struct {
        const int *saltlen, *trailer;
        int want, reason;
    } cases[] = {
        {&zero, &one, 1, 0},
        {nullptr, nullptr, 1, 0},
        {&minus1, nullptr, 0, RSA_R_INVALID_SALT_LENGTH},
        {&minus1, &two, 0, RSA_R_INVALID_SALT_LENGTH},
        {nullptr, &two, 0, RSA_R_INVALID_TRAILER},
        {&zero, &zero, 0, RSA_R_INVALID_TRAILER},
        {nullptr, &one, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.saltlen ? *c.saltlen : 99) << " " << (c.trailer ? *c.trailer : 99));
        const EVP_MD *md = EVP_sha256();
        EXPECT_EQ(c.want, rsa_pss_verify_param(&md, &md, c.saltlen, c.trailer));
        if (c.want == 0) {
            expect_error(ERR_LIB_RSA, c.reason);
        } else {
            expect_no_error();
        }
    }
}

// A refused traditional private key leaves the DER reader's reason alone
// on the queue.
TEST_F(RsaAmeth, TraditionalDecodeAddsNoReason) {
    const auto *m = kvrl_pkey_legacy_method_by_type(EVP_PKEY_RSA);
    ASSERT_NE(m, nullptr);
    Key pk(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(pk.get(), EVP_PKEY_RSA));
    const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    const unsigned char *p = der;
    EXPECT_EQ(0, m->old_priv_decode(pk.get(), &p, sizeof der));
    EXPECT_EQ(nullptr, pk->legacy_key);
    int rsa_errors = 0, errors = 0;
    while (const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr)) {
        ++errors;
        rsa_errors += ERR_CODE_LIB(code) == ERR_LIB_RSA ? 1 : 0;
    }
    EXPECT_GT(errors, 0);
    EXPECT_EQ(0, rsa_errors);
}

// A key goes to a key management only with both public numbers.
TEST_F(RsaItem, ExportNeedsModulusAndExponent) {
    auto *rsa = static_cast<RSA *>(key_->legacy_key);
    BN_free(rsa->e);
    rsa->e = nullptr;
    Handed h;
    EXPECT_EQ(0, key_->legacy_meth->export_to(key_.get(), &h, hand_over, nullptr, nullptr));
    EXPECT_EQ(-1, h.selection);
}

// A key management's numbers and restrictions into each record: the RSA
// import ignores the restriction keys, the RSA-PSS import makes the key's
// RSASSA-PSS parameters of them; a key an import knows given twice
// refuses it under that import's decoder (the RSA import does not know
// the restriction keys, so a second "digest" passes there).
TEST_F(RsaItem, ImportIntoEachRecord) {
    KVRL_PARAM *numbers = nullptr;
    ASSERT_EQ(1, EVP_PKEY_export_to_params(key_.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY, &numbers));
    int salt = 32;
    char sha256[] = "SHA256";
    std::vector<KVRL_PARAM> with_restrictions;
    for (const KVRL_PARAM *p = numbers; p->key != nullptr; ++p) {
        with_restrictions.push_back(*p);
    }
    with_restrictions.push_back(KVRL_PARAM_make_utf8_string("digest", sha256, 0));
    with_restrictions.push_back(KVRL_PARAM_make_int("saltlen", &salt));
    std::vector<KVRL_PARAM> repeated = with_restrictions;
    repeated.push_back(with_restrictions[0]);
    std::vector<KVRL_PARAM> digest_twice = with_restrictions;
    digest_twice.push_back(KVRL_PARAM_make_utf8_string("digest", sha256, 0));
    with_restrictions.push_back(KVRL_PARAM_make_end());
    repeated.push_back(KVRL_PARAM_make_end());
    digest_twice.push_back(KVRL_PARAM_make_end());
    const struct {
        int id;
        const std::vector<KVRL_PARAM> *params;
        int want;
        bool pss_params;
        const char *refused_by;
    } cases[] = {
        {EVP_PKEY_RSA, &with_restrictions, 1, false, nullptr},
        {EVP_PKEY_RSA_PSS, &with_restrictions, 1, true, nullptr},
        {EVP_PKEY_RSA, &repeated, 0, false, "rsa_pkey_import_from_decoder"},
        {EVP_PKEY_RSA_PSS, &repeated, 0, false, "rsa_pss_pkey_import_from_decoder"},
        {EVP_PKEY_RSA, &digest_twice, 1, false, nullptr},
        {EVP_PKEY_RSA_PSS, &digest_twice, 0, false, "rsa_pss_pkey_import_from_decoder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.params->size());
        Key target(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(target.get(), c.id));
        EVP_PKEY_CTX ctx{};
        ctx.pkey = target.get();
        EXPECT_EQ(c.want, target->legacy_meth->import_from(c.params->data(), &ctx));
        if (c.want == 0) {
            EXPECT_EQ(nullptr, target->legacy_key);
            const char *file = nullptr;
            ERR_peek_oldest_full(&file, nullptr, nullptr, nullptr, nullptr);
            EXPECT_TRUE(file != nullptr && std::string(file).ends_with("rsa_params.h")) << file;
            EXPECT_EQ(c.refused_by, kvrl_test::repeat_refused_by());
            continue;
        }
        ASSERT_NE(nullptr, target->legacy_key);
        EXPECT_EQ(c.id, EVP_PKEY_get_type_id(target.get()));
        const auto *rsa = static_cast<const RSA *>(target->legacy_key);
        const RSA_PSS_PARAMS *pss = kvrl_rsa_get0_legacy_pss_params(rsa);
        EXPECT_EQ(c.pss_params, pss != nullptr);
        if (pss != nullptr) {
            const EVP_MD *md = nullptr;
            int got = 0;
            ASSERT_EQ(1, kvrl_rsa_pss_params_checked(pss, &md, nullptr, &got));
            EXPECT_EQ(NID_SHA256, EVP_MD_get_type(md));
            EXPECT_EQ(32, got);
        }
    }
    KVRL_PARAM_wipe_release(numbers);
}

}  // namespace
