// The key-to-DER and key-to-PEM encoder rows: the table (every row with an
// output and a structure, in both providers), the selection rule, the
// settings ("cipher" repeated, "save-parameters", "output_formats"), what
// goes into the containers per key type (the AlgorithmIdentifier
// parameters, RSA-PSS restrictions and explicit curves among them, RFC
// 8410's 34 bytes, SLH-DSA's bare bytes), the errors of a
// key that lacks the part asked for, and the base provider's rows, which
// import a key of the default provider.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/encoder.h"
#include "internal/evp_pkey.h"
#include "internal/rsa.h"
#include "internal/providers.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_release(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct EncFree {
    void operator()(KVRL_ENCODER_CTX *c) const { KVRL_ENCODER_CTX_free(c); }
};
using EncoderCtx = std::unique_ptr<KVRL_ENCODER_CTX, EncFree>;
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

constexpr int kPrivate = 0x87, kPublic = 0x86;

Bytes fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("decoder/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Pkey decode(const Bytes &in, int selection, const char *structure = nullptr) {
    EVP_PKEY *pk = nullptr;
    KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", structure, nullptr, selection, nullptr, nullptr);
    const unsigned char *p = in.data();
    size_t len = in.size();
    const int ok = ctx != nullptr ? KVRL_DECODER_from_data(ctx, &p, &len) : 0;
    KVRL_DECODER_CTX_free(ctx);
    Pkey key(pk);
    return ok == 1 ? std::move(key) : nullptr;
}

Pkey generate(const char *name) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr);
    EVP_PKEY *key = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c) != 1 || EVP_PKEY_generate(c, &key) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_release(c);
    return Pkey(key);
}

// The DER the key's encoders write, after the settings given.
Bytes encode(const EVP_PKEY *pk, int selection, const char *structure, const KVRL_PARAM *settings = nullptr,
             const char *propq = nullptr, int *ok_out = nullptr) {
    EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(pk, selection, "DER", structure, propq));
    Bytes out;
    if (ctx == nullptr) {
        return out;
    }
    if (settings != nullptr) {
        KVRL_ENCODER_CTX_set_params(ctx.get(), settings);
    }
    unsigned char *der = nullptr;
    size_t len = 0;
    const int ok = KVRL_ENCODER_to_data(ctx.get(), &der, &len);
    if (ok_out != nullptr) {
        *ok_out = ok;
    }
    if (ok == 1) {
        out.assign(der, der + len);
        KOVREL_free(der);
    }
    return out;
}

// The PrivateKeyInfo's key bytes and the parameter type of its algorithm.
struct Parts {
    Bytes key;
    int ptype = -2;
};
Parts pki_parts(const Bytes &der) {
    const unsigned char *p = der.data();
    P8 p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    Parts parts;
    const unsigned char *key = nullptr;
    int keylen = 0;
    const X509_ALGOR *alg = nullptr;
    if (p8 != nullptr && PKCS8_pkey_get0(nullptr, &key, &keylen, &alg, p8.get())) {
        parts.key.assign(key, key + keylen);
        X509_ALGOR_get0(nullptr, &parts.ptype, nullptr, alg);
    }
    return parts;
}

// The parameter type of a SubjectPublicKeyInfo's algorithm.
int spki_ptype(const Bytes &der) {
    const unsigned char *p = der.data();
    X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    int ptype = -2;
    X509_ALGOR *alg = nullptr;
    if (pub != nullptr && X509_PUBKEY_get0_components(nullptr, nullptr, nullptr, &alg, pub)) {
        X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    }
    X509_PUBKEY_free(pub);
    return ptype;
}

class Key2Any : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

struct Counted {
    int der_pem = 0;
    static void add(KVRL_ENCODER *e, void *arg) {
        const char *props = KVRL_ENCODER_get0_properties(e);
        if (std::strstr(props, "provider=default") != nullptr &&
            (std::strstr(props, "output=der,") != nullptr || std::strstr(props, "output=pem,") != nullptr)) {
            ++static_cast<Counted *>(arg)->der_pem;
        }
    }
};

// 206 rows write DER or PEM in the default provider.
TEST_F(Key2Any, TheDefaultProviderHasEveryRow) {
    Counted c;
    KVRL_ENCODER_do_all_provided(nullptr, Counted::add, &c);
    EXPECT_EQ(c.der_pem, 206);
}

// Both providers' encoder tables hold the 241 rows in one order, each row
// under its key type's name alone: the text rows, the traditional
// structures with the raw-point, Microsoft blob and PVK rows among them,
// the standard containers, the alternative names.
TEST_F(Key2Any, TheEncoderTablesKeepTheirOrder) {
    struct Row {
        size_t index;
        const char *name, *props;
    };
    // clang-format off
    constexpr Row kRows[] = {
        {0, "RSA", "fips=yes,output=text"},
        {28, "SLH-DSA-SHAKE-256f", "fips=yes,output=text"},
        {29, "RSA", "fips=yes,output=der,structure=type-specific"},
        {38, "EC", "fips=yes,output=pem,structure=type-specific"},
        {39, "EC", "fips=yes,output=blob"},
        {40, "SM2", "fips=no,output=der,structure=type-specific"},
        {41, "SM2", "fips=no,output=pem,structure=type-specific"},
        {42, "SM2", "fips=no,output=blob"},
        {43, "RSA", "fips=yes,output=msblob"},
        {44, "RSA", "fips=yes,output=pvk"},
        {45, "DSA", "fips=yes,output=msblob"},
        {46, "DSA", "fips=yes,output=pvk"},
        {47, "RSA", "fips=yes,output=der,structure=EncryptedPrivateKeyInfo"},
        {112, "ED448", "fips=yes,output=pem,structure=SubjectPublicKeyInfo"},
        {113, "SLH-DSA-SHA2-128s", "fips=yes,output=der,structure=EncryptedPrivateKeyInfo"},
        {184, "SLH-DSA-SHAKE-256f", "fips=yes,output=pem,structure=SubjectPublicKeyInfo"},
        {185, "ML-KEM-512", "fips=yes,output=der,structure=EncryptedPrivateKeyInfo"},
        {203, "ML-DSA-44", "fips=yes,output=der,structure=EncryptedPrivateKeyInfo"},
        {221, "RSA", "fips=yes,output=der,structure=rsa"},
        {231, "RSA", "fips=yes,output=der,structure=pkcs1"},
        {240, "EC", "fips=yes,output=pem,structure=X9.62"},
    };
    // clang-format on
    for (const char *provider : {"default", "base"}) {
        SCOPED_TRACE(provider);
        std::span<const KVRL_ALGORITHM> rows;
        for (const kvrl::providers::AlgorithmTable &t : kvrl::providers::algorithm_tables()) {
            if (std::string(t.what) == std::string(provider) + " encoders") {
                rows = t.rows;
            }
        }
        ASSERT_EQ(rows.size(), 241u);
        for (const Row &r : kRows) {
            SCOPED_TRACE(r.index);
            // One name per row: the key type's.
            EXPECT_EQ(std::string(rows[r.index].algorithm_names), r.name);
            EXPECT_EQ(std::string(rows[r.index].property_definition),
                      std::string("provider=") + provider + "," + r.props);
        }
    }
}

// The selection rule: the first level the selection names decides.
TEST_F(Key2Any, RowsAcceptTheSelectionsOfTheirStructure) {
    struct Case {
        const char *name, *props;
        int selection, accepted;
    };
    constexpr Case kCases[] = {
        {"RSA", "output=der,structure=PrivateKeyInfo", 0, 1},
        {"RSA", "output=der,structure=PrivateKeyInfo", 3, 1},
        {"RSA", "output=der,structure=SubjectPublicKeyInfo", 3, 0},
        {"RSA", "output=der,structure=SubjectPublicKeyInfo", 6, 1},
        {"RSA", "output=der,structure=type-specific", 2, 1},
        {"RSA", "output=der,structure=type-specific", 4, 0},
        {"EC", "output=der,structure=type-specific", 2, 0},
        {"EC", "output=der,structure=type-specific", 0x84, 1},
        {"DSA", "output=pem,structure=type-specific", 4, 1},
        {"DH", "output=der,structure=type-specific", 1, 0},
        {"DH", "output=der,structure=type-specific", 0x80, 1},
        {"ED25519", "output=der,structure=EncryptedPrivateKeyInfo", 0x100, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.props + " " + std::to_string(c.selection));
        KVRL_ENCODER *e = KVRL_ENCODER_fetch(nullptr, c.name, c.props);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->does_selection, nullptr);
        EXPECT_EQ(e->does_selection(kvrl_encoder_provctx(e), c.selection), c.accepted);
        KVRL_ENCODER_free(e);
    }
}

// Settings: a key twice fails with "repeated parameter"; "properties"
// alone changes nothing; an encode given selection 0 writes nothing.
TEST_F(Key2Any, SettingsAndEncodeArguments) {
    KVRL_ENCODER *e = KVRL_ENCODER_fetch(nullptr, "RSA", "output=der,structure=PrivateKeyInfo");
    ASSERT_NE(e, nullptr);
    void *ctx = e->newctx(kvrl_encoder_provctx(e));
    ASSERT_NE(ctx, nullptr);
    char cipher[] = "AES-128-CBC";
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_utf8_string("cipher", cipher, 0),
                                KVRL_PARAM_make_utf8_string("cipher", cipher, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(e->set_ctx_params(ctx, twice), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), 252);
    EXPECT_EQ(kvrl_test::repeat_refused_by(), "key2any_set_ctx_params_decoder");
    ERR_clear_all();
    char props[] = "provider=default";
    const KVRL_PARAM alone[] = {KVRL_PARAM_make_utf8_string("properties", props, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(e->set_ctx_params(ctx, alone), 1);
    Pkey key = decode(fixture("certtool_rsa_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(key, nullptr);
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(e->encode(ctx, nullptr, key->keydata, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), ERR_CODE_REASON(ERR_R_PASSED_INVALID_ARGUMENT));
    BIO_free(mem);
    e->freectx(ctx);
    KVRL_ENCODER_free(e);
}

// The AlgorithmIdentifier parameters: NULL for RSA, none for Edwards keys,
// the curve OID for a named curve; "save-parameters" 0 takes DSA's away.
TEST_F(Key2Any, AlgorithmIdentifierParameters) {
    Pkey rsa = decode(fixture("certtool_rsa_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    Pkey ec = decode(fixture("certtool_p256_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    Pkey ed = decode(fixture("certtool_ed25519_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    Pkey dsa = decode(fixture("certtool_dsa_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_TRUE(rsa && ec && ed && dsa);
    EXPECT_EQ(pki_parts(encode(rsa.get(), kPrivate, "PrivateKeyInfo")).ptype, V_ASN1_NULL);
    EXPECT_EQ(spki_ptype(encode(rsa.get(), kPublic, "SubjectPublicKeyInfo")), V_ASN1_NULL);
    EXPECT_EQ(pki_parts(encode(ed.get(), kPrivate, "PrivateKeyInfo")).ptype, V_ASN1_UNDEF);
    EXPECT_EQ(pki_parts(encode(ec.get(), kPrivate, "PrivateKeyInfo")).ptype, V_ASN1_OBJECT);
    EXPECT_EQ(spki_ptype(encode(dsa.get(), kPublic, "SubjectPublicKeyInfo")), V_ASN1_SEQUENCE);
    int zero = 0;
    const KVRL_PARAM no_params[] = {KVRL_PARAM_make_int("save-parameters", &zero), KVRL_PARAM_make_end()};
    EXPECT_EQ(spki_ptype(encode(dsa.get(), kPublic, "SubjectPublicKeyInfo", no_params)), V_ASN1_UNDEF);
    EXPECT_EQ(pki_parts(encode(dsa.get(), kPrivate, "PrivateKeyInfo", no_params)).ptype, V_ASN1_UNDEF);
}

// The parameter field of a SubjectPublicKeyInfo's algorithm: its type and,
// for a SEQUENCE, its DER.
struct SpkiParams {
    int ptype = -2;
    Bytes der;
};
SpkiParams spki_params(const Bytes &der) {
    const unsigned char *p = der.data();
    X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    SpkiParams out;
    X509_ALGOR *alg = nullptr;
    const void *pval = nullptr;
    if (pub != nullptr && X509_PUBKEY_get0_components(nullptr, nullptr, nullptr, &alg, pub)) {
        X509_ALGOR_get0(nullptr, &out.ptype, &pval, alg);
        if (out.ptype == V_ASN1_SEQUENCE) {
            const auto *str = static_cast<const ASN1_STRING *>(pval);
            out.der.assign(ASN1_STRING_get0_data(str), ASN1_STRING_get0_data(str) + ASN1_STRING_length(str));
        }
    }
    X509_PUBKEY_free(pub);
    return out;
}

Pkey generate_rsa_pss(const char *md) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY *key = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(c, 1024) != 1 ||
        (md != nullptr && EVP_PKEY_CTX_name_rsa_pss_keygen_md(c, md, nullptr) != 1) ||
        EVP_PKEY_generate(c, &key) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_release(c);
    return Pkey(key);
}

// RSA-PSS: no parameters field for a key without restrictions, the
// RSASSA-PSS-params of the fields that differ from their defaults for a
// restricted one; the "pkcs1" form keeps only the RSA numbers.  An EC key
// on a named curve set to explicit encoding carries explicit ECParameters.
TEST_F(Key2Any, RsaPssAndExplicitCurveParameters) {
    Pkey free_key = generate_rsa_pss(nullptr);
    ASSERT_NE(free_key, nullptr);
    EXPECT_EQ(spki_params(encode(free_key.get(), kPublic, "SubjectPublicKeyInfo")).ptype, V_ASN1_UNDEF);
    EXPECT_EQ(pki_parts(encode(free_key.get(), kPrivate, "PrivateKeyInfo")).ptype, V_ASN1_UNDEF);

    Pkey sha256 = generate_rsa_pss("SHA256");
    ASSERT_NE(sha256, nullptr);
    const SpkiParams pss = spki_params(encode(sha256.get(), kPublic, "SubjectPublicKeyInfo"));
    ASSERT_EQ(pss.ptype, V_ASN1_SEQUENCE);
    // SEQUENCE { [0] { SEQUENCE { sha256 } } ... }, no trailerField [3].
    const Bytes sha256_oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    ASSERT_GT(pss.der.size(), 4u);
    EXPECT_EQ(pss.der[0], 0x30);
    EXPECT_EQ(pss.der[2], 0xa0);
    EXPECT_NE(std::search(pss.der.begin(), pss.der.end(), sha256_oid.begin(), sha256_oid.end()), pss.der.end());
    for (size_t i = 2; i < pss.der.size(); i += 2u + pss.der[i + 1]) {
        EXPECT_NE(pss.der[i], 0xa3) << "a default trailer field is written";
    }
    EXPECT_EQ(pki_parts(encode(sha256.get(), kPrivate, "PrivateKeyInfo")).ptype, V_ASN1_SEQUENCE);

    // "pkcs1": read back as a key without restrictions.
    const Bytes pkcs1 = encode(sha256.get(), kPrivate, "pkcs1");
    ASSERT_FALSE(pkcs1.empty());
    const unsigned char *p = pkcs1.data();
    RSA *rsa = d2i_RSA_private_key(nullptr, &p, static_cast<long>(pkcs1.size()));
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK), KVRL_RSA_FLAG_TYPE_RSA);
    EXPECT_TRUE(kvrl_rsa_pss_restrictions_is_default(kvrl_rsa_get0_pss_restrictions(rsa)));
    RSA_release(rsa);

    Pkey named = decode(fixture("certtool_p256_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(named, nullptr);
    char explicit_form[] = "explicit";
    KVRL_PARAM set_explicit[] = {KVRL_PARAM_make_utf8_string("encoding", explicit_form, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_set_params(named.get(), set_explicit), 1);
    const SpkiParams curve = spki_params(encode(named.get(), kPublic, "SubjectPublicKeyInfo"));
    ASSERT_EQ(curve.ptype, V_ASN1_SEQUENCE);
    // ECParameters ::= SEQUENCE (long length) { version 1, fieldID ... }
    ASSERT_GT(curve.der.size(), 8u);
    EXPECT_EQ(Bytes(curve.der.begin(), curve.der.begin() + 2), (Bytes{0x30, 0x81}));
    EXPECT_EQ(Bytes(curve.der.begin() + 3, curve.der.begin() + 6), (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(pki_parts(encode(named.get(), kPrivate, "PrivateKeyInfo")).ptype, V_ASN1_SEQUENCE);
}

// What the private key containers hold: 0x04 0x20 and the 32 bytes of an
// X25519 key (RFC 8410 section 7); the 4n bytes of an SLH-DSA key, bare;
// an ECPrivateKey without its parameters field ([0]) but with its public
// key ([1]).
TEST_F(Key2Any, PrivateKeyContents) {
    Pkey x = decode(fixture("certtool_x25519_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(x, nullptr);
    const Bytes xk = pki_parts(encode(x.get(), kPrivate, "PrivateKeyInfo")).key;
    ASSERT_EQ(xk.size(), 34u);
    EXPECT_EQ(xk[0], 0x04);
    EXPECT_EQ(xk[1], 0x20);
    Pkey slh = generate("SLH-DSA-SHA2-128f");
    ASSERT_NE(slh, nullptr);
    EXPECT_EQ(pki_parts(encode(slh.get(), kPrivate, "PrivateKeyInfo")).key.size(), 64u);
    Pkey ec = decode(fixture("certtool_p256_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(ec, nullptr);
    const Bytes ek = pki_parts(encode(ec.get(), kPrivate, "PrivateKeyInfo")).key;
    ASSERT_GT(ek.size(), 40u);
    // SEQUENCE { INTEGER 1, OCTET STRING (32), [1] ... }: no [0] after the scalar.
    EXPECT_EQ(ek[2 + 3 + 2 + 32], 0xa1);
    // The key's own form keeps the parameters.
    const Bytes ts = encode(ec.get(), kPrivate, "type-specific");
    ASSERT_GT(ts.size(), 40u);
    EXPECT_EQ(ts[2 + 3 + 2 + 32], 0xa0);
}

// "output_formats" chooses the ML-KEM private key's form; an empty text
// goes back to the provider's setting.
TEST_F(Key2Any, OutputFormatsChooseTheMlKemForm) {
    Pkey key = generate("ML-KEM-768");
    ASSERT_NE(key, nullptr);
    char seed_only[] = "seed-only", priv_only[] = "priv-only", empty[] = "";
    const KVRL_PARAM a[] = {KVRL_PARAM_make_utf8_string("output_formats", seed_only, 0), KVRL_PARAM_make_end()};
    const KVRL_PARAM b[] = {KVRL_PARAM_make_utf8_string("output_formats", priv_only, 0), KVRL_PARAM_make_end()};
    const KVRL_PARAM c[] = {KVRL_PARAM_make_utf8_string("output_formats", empty, 0), KVRL_PARAM_make_end()};
    const Bytes seed = pki_parts(encode(key.get(), kPrivate, "PrivateKeyInfo", a)).key;
    const Bytes priv = pki_parts(encode(key.get(), kPrivate, "PrivateKeyInfo", b)).key;
    ASSERT_EQ(seed.size(), 2u + 64u);
    EXPECT_EQ(seed[0], 0x80);
    ASSERT_EQ(priv.size(), 4u + 2400u);
    EXPECT_EQ(priv[0], 0x04);
    EXPECT_FALSE(pki_parts(encode(key.get(), kPrivate, "PrivateKeyInfo", c)).key.empty());
    for (const KVRL_PARAM *fmt : {a, b}) {
        Pkey back = decode(encode(key.get(), kPrivate, "PrivateKeyInfo", fmt), KVRL_KEYMGMT_SELECT_KEYPAIR);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
    }
}

// A key without the part asked for: the part's reason, then the
// container's.
TEST_F(Key2Any, AMissingPartFailsWithItsReason) {
    struct Case {
        const char *what;
        Pkey key;
        int selection;
        const char *structure;
        int part_reason, container_reason;
    };
    const int asn1 = ERR_CODE_REASON(ERR_R_ASN1_LIB);
    Case cases[] = {
        {"DSA without a private value", decode(fixture("certtool_dsa_spki.der"), KVRL_KEYMGMT_SELECT_PUBLIC_KEY),
         kPrivate, "PrivateKeyInfo", 221, asn1},
        {"DHX without a private value", decode(fixture("botan_dhx_spki.der"), KVRL_KEYMGMT_SELECT_PUBLIC_KEY), kPrivate,
         "PrivateKeyInfo", 221, asn1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.key, nullptr);
        ERR_clear_all();
        int ok = -1;
        EXPECT_TRUE(encode(c.key.get(), c.selection, c.structure, nullptr, nullptr, &ok).empty());
        EXPECT_EQ(ok, 0);
        const uint32_t first = ERR_take_oldest_code(), second = ERR_take_oldest_code();
        EXPECT_EQ(ERR_CODE_LIB(first), ERR_LIB_PROV);
        EXPECT_EQ(ERR_CODE_REASON(first), c.part_reason);
        EXPECT_EQ(ERR_CODE_LIB(second), ERR_LIB_PROV);
        EXPECT_EQ(ERR_CODE_REASON(second), c.container_reason);
    }
}

// Without a usable cipher the PKCS#8 rows write nothing and raise nothing
// themselves: an EncryptedPrivateKeyInfo row with no cipher asked for, and
// both kinds of row once the cipher named could not be fetched.
TEST_F(Key2Any, WithoutAUsableCipherThePkcs8RowsWriteNothingAndRaiseNothing) {
    Pkey key = decode(fixture("certtool_p256_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(key, nullptr);
    struct Case {
        const char *output, *structure, *cipher;
    };
    constexpr Case kCases[] = {
        {"DER", "EncryptedPrivateKeyInfo", nullptr},          {"PEM", "EncryptedPrivateKeyInfo", nullptr},
        {"DER", "EncryptedPrivateKeyInfo", "NO-SUCH-CIPHER"}, {"DER", "PrivateKeyInfo", "NO-SUCH-CIPHER"},
        {"PEM", "PrivateKeyInfo", "NO-SUCH-CIPHER"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.structure + " " + (c.cipher != nullptr ? c.cipher : "(none)"));
        EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(key.get(), kPrivate, c.output, c.structure, nullptr));
        ASSERT_NE(ctx, nullptr);
        ASSERT_GT(KVRL_ENCODER_CTX_get_num_encoders(ctx.get()), 0);
        ASSERT_EQ(KVRL_ENCODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char *>("kovrel"), 6), 1);
        if (c.cipher != nullptr) {
            EXPECT_EQ(KVRL_ENCODER_CTX_set_cipher(ctx.get(), c.cipher, nullptr), 0);
        }
        ERR_clear_all();
        unsigned char *out = nullptr;
        size_t len = 0;
        EXPECT_EQ(KVRL_ENCODER_to_data(ctx.get(), &out, &len), 0);
        EXPECT_EQ(out, nullptr);
        uint32_t code;
        while ((code = ERR_take_oldest_code()) != 0) {
            EXPECT_NE(ERR_CODE_LIB(code), ERR_LIB_PROV) << std::hex << code;
        }
    }
}

// The base provider's rows write a key of the default provider through
// import, byte for byte as the default provider's rows do.
TEST_F(Key2Any, TheBaseProvidersRowsImportTheKey) {
    // Activating one provider keeps the fallback from activating the other.
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(nullptr, "default");
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(nullptr, "base");
    struct Release {
        KVRL_PROVIDER *a, *b;
        ~Release() {
            KVRL_PROVIDER_release(b);
            KVRL_PROVIDER_release(a);
        }
    } release{def, base};
    ASSERT_NE(def, nullptr);
    ASSERT_NE(base, nullptr);
    Pkey ed = decode(fixture("certtool_ed25519_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(ed, nullptr);
    const Bytes own = encode(ed.get(), kPrivate, "PrivateKeyInfo");
    const Bytes imported = encode(ed.get(), kPrivate, "PrivateKeyInfo", nullptr, "provider=base");
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(imported, own);
    EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(ed.get(), kPrivate, "DER", "PrivateKeyInfo", "provider=base"));
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(KVRL_ENCODER_CTX_get_num_encoders(ctx.get()), 0);
}

}  // namespace
