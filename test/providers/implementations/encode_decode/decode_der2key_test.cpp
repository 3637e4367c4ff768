// The DER-to-key decoder rows and the rows that make DER, called
// directly: a row given another structure (a PrivateKeyInfo or
// SubjectPublicKeyInfo offered to a type-specific row, a PrivateKeyInfo
// to a SubjectPublicKeyInfo row, as a store's guessing does for every PEM
// key) answers 1 with no object, while the forms that are the row's own,
// explicit curve parameters among them, still decode; PEMtoDER, EPKItoDER
// and SPKItoDER name what they hand on.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/bio.h>
#include <kovrel/ec.h>
#include <kovrel/encoder.h>
#include <kovrel/evp.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>
#include <kovrel/x509.h>

#include "internal/bio_core.h"
#include "internal/core_dispatch.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("decoder/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr int kPriv = KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
constexpr int kParams = KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
constexpr int kNidP256 = 415;  // prime256v1

class Der2Key : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        prov_ = KVRL_PROVIDER_activate_by_name(nullptr, "default");
        ASSERT_NE(prov_, nullptr);
    }
    void TearDown() override {
        KVRL_PROVIDER_release(prov_);
        ERR_clear_all();
    }

    const KVRL_ALGORITHM *row(const std::string &description) const {
        int no_store = 0;
        for (const KVRL_ALGORITHM *a = kvrl_provider_call_query(prov_, KVRL_OP_DECODER, &no_store);
             a != nullptr && a->algorithm_names != nullptr; ++a) {
            if (a->algorithm_description != nullptr && description == a->algorithm_description) {
                return a;
            }
        }
        return nullptr;
    }

    static void (*fn(const KVRL_ALGORITHM *a, int id))() {
        for (const KVRL_DISPATCH *d = a->implementation; d->function_id != 0; ++d) {
            if (d->function_id == id) {
                return d->function;
            }
        }
        return nullptr;
    }

    // What a row handed on: its answer, the objects it handed out, the
    // entries of the last one, and how often it asked for a passphrase.
    struct Handed {
        int ok = -1;
        int objects = 0;
        std::string data_type, data_structure, input_type;
        bool has_data_type = false, has_input_type = false;
        int type = -1;
        size_t data_len = 0;
        int asked = 0;
        const char *pass = nullptr;
    };

    Handed run(const KVRL_ALGORITHM *a, const Bytes &in, int selection, const char *pass = nullptr) const {
        using NewCtx = void *(void *);
        using FreeCtx = void(void *);
        using Decode = int(void *, KVRL_CORE_BIO *, int, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *);
        void *ctx = reinterpret_cast<NewCtx *>(fn(a, KVRL_FUNC_DECODER_NEWCTX))(KVRL_PROVIDER_get0_provider_ctx(prov_));
        BIO *mem = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
        KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem);
        Handed seen;
        seen.pass = pass;
        seen.ok = reinterpret_cast<Decode *>(fn(a, KVRL_FUNC_DECODER_DECODE))(
            ctx, handle, selection,
            [](const KVRL_PARAM *params, void *arg) {
                auto *s = static_cast<Handed *>(arg);
                ++s->objects;
                // Only what is named is kept: the row frees what it made.
                auto get = [params](const char *key, std::string &out) {
                    const KVRL_PARAM *t = KVRL_PARAM_find_const(params, key);
                    if (t != nullptr && t->data != nullptr) {
                        out = static_cast<const char *>(t->data);
                    }
                    return t != nullptr;
                };
                s->has_data_type = get(KVRL_OBJECT_PARAM_DATA_TYPE, s->data_type);
                s->has_input_type = get(KVRL_OBJECT_PARAM_INPUT_TYPE, s->input_type);
                (void)get(KVRL_OBJECT_PARAM_DATA_STRUCTURE, s->data_structure);
                if (const KVRL_PARAM *t = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_TYPE); t != nullptr) {
                    (void)KVRL_PARAM_get_int(t, &s->type);
                }
                if (const KVRL_PARAM *d = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_DATA); d != nullptr) {
                    s->data_len = d->data_size;
                }
                return 1;
            },
            &seen,
            [](char *buf, size_t size, size_t *len, const KVRL_PARAM *, void *arg) {
                auto *s = static_cast<Handed *>(arg);
                ++s->asked;
                if (s->pass == nullptr || std::strlen(s->pass) > size) {
                    return 0;
                }
                *len = std::strlen(s->pass);
                std::memcpy(buf, s->pass, *len);
                return 1;
            },
            &seen);
        last_data_type_ = seen.data_type;
        kvrl_core_bio_free(handle);
        BIO_free(mem);
        reinterpret_cast<FreeCtx *>(fn(a, KVRL_FUNC_DECODER_FREECTX))(ctx);
        return seen;
    }

    // The row's answer and the number of objects it handed out.
    std::pair<int, int> decode(const KVRL_ALGORITHM *a, const Bytes &in, int selection) const {
        const Handed h = run(a, in, selection);
        return {h.ok, h.objects};
    }

    KVRL_PROVIDER *prov_ = nullptr;
    mutable std::string last_data_type_;
};

// The type-specific and SubjectPublicKeyInfo rows decline the structures
// that are not theirs (1, no object) whether they guess (selection 0) or
// are asked, the readers' errors left queued (the chain drops them); a
// row that reads its own form leaves no error.
TEST_F(Der2Key, RowsDeclineOtherStructures) {
    using P = std::pair<int, int>;
    const struct {
        const char *row;
        const char *file;
        int selection;
        P want;
    } cases[] = {
        {"TStoEC-DER", "certtool_p256_p8.der", 0, {1, 0}},
        {"TStoEC-DER", "certtool_p256_p8.der", kPriv, {1, 0}},
        {"TStoEC-DER", "certtool_rsa_p8.der", 0, {1, 0}},
        {"TStoEC-DER", "certtool_ed25519_p8.der", 0, {1, 0}},
        {"TStoEC-DER", "certtool_p256_spki.der", 0, {1, 0}},
        {"DERtoEC", "certtool_p384_p8.der", 0, {1, 0}},
        {"TStoSM2-DER", "certtool_p256_p8.der", 0, {1, 0}},
        {"TStoKEYPAIRtoRSA-DER", "certtool_p256_p8.der", 0, {1, 0}},
        {"TStoKEYPAIRtoRSA-DER", "certtool_rsa_p8.der", 0, {1, 0}},
        {"TStoKEYPAIRtoRSA-DER", "certtool_rsa_spki.der", 0, {1, 0}},
        {"TStoDSA-DER", "botan_dsa_p8.der", 0, {1, 0}},
        // SubjectPublicKeyInfo rows given a PrivateKeyInfo.
        {"SPKItoEC-DER", "certtool_p256_p8.der", 0, {1, 0}},
        {"SPKItoRSA-DER", "certtool_rsa_p8.der", 0, {1, 0}},
        {"SPKItoED25519-DER", "certtool_ed25519_p8.der", 0, {1, 0}},
        {"SPKItoDER", "certtool_p384_p8.der", 0, {1, 0}},
        {"SPKItoDER", "certtool_rsa_ts.der", 0, {1, 0}},
        // The rows' own forms.
        {"TStoEC-DER", "certtool_p256_ts.der", 0, {1, 1}},
        {"DERtoEC", "certtool_p384_ts.der", kPriv, {1, 1}},
        {"TStoKEYPAIRtoRSA-DER", "certtool_rsa_ts.der", 0, {1, 1}},
        {"TStoDSA-DER", "certtool_dsa_ts.der", 0, {1, 1}},
        {"SPKItoEC-DER", "certtool_p256_spki.der", 0, {1, 1}},
        {"SPKItoDER", "certtool_p384_spki.der", 0, {1, 1}},
    };
    for (const auto &c : cases) {
        const KVRL_ALGORITHM *a = row(c.row);
        ASSERT_NE(a, nullptr) << c.row;
        const Bytes in = slurp(c.file);
        ASSERT_FALSE(in.empty()) << c.file;
        ERR_clear_all();
        EXPECT_EQ(decode(a, in, c.selection), c.want) << c.row << " " << c.file;
        if (c.want.second == 1) {
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << c.row << " " << c.file << ": an error left behind";
        } else {
            EXPECT_NE(ERR_peek_oldest_code(), 0u) << c.row << " " << c.file << ": the readers' errors dropped";
        }
    }
}

// Explicit curve parameters start like a PrivateKeyInfo (a SEQUENCE of an
// INTEGER and a SEQUENCE with an OBJECT IDENTIFIER); the identifier names
// a field type, and the parameters still decode.
TEST_F(Der2Key, ExplicitCurveParametersAreStillRead) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, kNidP256);
    ASSERT_NE(group, nullptr);
    EC_GROUP_set_encoding_flag(group, EC_ENCODING_EXPLICIT);
    unsigned char *der = nullptr;
    const int len = i2d_ECPKParameters(group, &der);
    EC_GROUP_release(group);
    ASSERT_GT(len, 0);
    const Bytes in(der, der + len);
    KVRL_FREE(der);
    ASSERT_GT(in.size(), 4u);
    ASSERT_EQ(in[0], 0x30);
    ASSERT_EQ(in[1], 0x81);
    ASSERT_EQ(in[3], 0x02);  // the version INTEGER, as a PrivateKeyInfo's
    EXPECT_EQ(decode(row("TStoEC-DER"), in, kParams), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(decode(row("TStoEC-DER"), in, 0), (std::pair<int, int>{1, 1}));
}

// The SubjectPublicKeyInfo naming row names an id-ecPublicKey key "SM2"
// when its curve is SM2, whether the parameters name the curve or spell it
// out, and by the identifier for any other curve.
TEST_F(Der2Key, SpkiOfTheSm2CurveIsNamedSm2) {
    constexpr int kNidSm2 = 1172;
    // Each piece is written into a vector of its final size (no growth on
    // the way, which g++ 12 misreads at -O2 on 32-bit targets).
    auto cat = [](std::initializer_list<const Bytes *> parts) {
        size_t n = 0;
        for (const Bytes *b : parts) {
            n += b->size();
        }
        Bytes out(n);
        size_t at = 0;
        for (const Bytes *b : parts) {
            std::copy(b->begin(), b->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
            at += b->size();
        }
        return out;
    };
    auto tlv = [&](uint8_t tag, const Bytes &content) {
        const size_t n = content.size();
        const Bytes head = n < 0x80 ? Bytes{tag, static_cast<uint8_t>(n)}
                                    : Bytes{tag, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)};
        return cat({&head, &content});
    };
    auto spki = [&](int nid, int encoding) {
        EC_GROUP *group = EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, nid);
        EXPECT_NE(group, nullptr);
        if (group == nullptr) {
            return Bytes{};
        }
        EC_GROUP_set_encoding_flag(group, encoding);
        unsigned char *der = nullptr;
        const int len = i2d_ECPKParameters(group, &der);
        const Bytes params(der, der + (len > 0 ? len : 0));
        KVRL_FREE(der);
        // Any point of the curve does: the generator is one.
        Bytes point(133);
        point.resize(EC_POINT_point2oct(group, EC_GROUP_get0_generator_point(group), EC_POINT_FORM_UNCOMPRESSED,
                                        point.data(), point.size(), nullptr));
        EC_GROUP_release(group);
        const Bytes unused_bits{0x00};
        const Bytes oid = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};  // id-ecPublicKey
        const Bytes alg = tlv(0x30, cat({&oid, &params}));
        const Bytes bits = tlv(0x03, cat({&unused_bits, &point}));
        return tlv(0x30, cat({&alg, &bits}));
    };
    const struct {
        int nid;
        int encoding;
        const char *type;
    } cases[] = {
        {kNidSm2, EC_ENCODING_NAMED_CURVE, "SM2"},
        {kNidSm2, EC_ENCODING_EXPLICIT, "SM2"},
        {kNidP256, EC_ENCODING_NAMED_CURVE, "id-ecPublicKey"},
        {kNidP256, EC_ENCODING_EXPLICIT, "id-ecPublicKey"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.nid) + (c.encoding == EC_ENCODING_EXPLICIT ? " explicit" : " named"));
        const Bytes in = spki(c.nid, c.encoding);
        ASSERT_FALSE(in.empty());
        ERR_clear_all();
        EXPECT_EQ(decode(row("SPKItoDER"), in, 0), (std::pair<int, int>{1, 1}));
        EXPECT_EQ(last_data_type_, c.type);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
}

// A parameter given twice is refused by the row's own parameter decoder,
// which the error names.
TEST_F(Der2Key, ARepeatedPropertyNamesTheRowsDecoder) {
    const struct {
        const char *row;
        const char *decoder;
    } cases[] = {
        {"PEMtoDER", "pem2der_set_ctx_params_decoder"},        {"EPKItoDER", "epki2pki_set_ctx_params_decoder"},
        {"SPKItoDER", "spki2typespki_set_ctx_params_decoder"}, {"PKItoRSA-DER", "der2key_set_ctx_params_decoder"},
        {"TStoEC-DER", "der2key_set_ctx_params_decoder"},
    };
    using NewCtx = void *(void *);
    using FreeCtx = void(void *);
    using SetParams = int(void *, const KVRL_PARAM *);
    char value[] = "provider=default";
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_utf8_string(KVRL_DECODER_PARAM_PROPERTIES, value, 0),
                                KVRL_PARAM_make_utf8_string(KVRL_DECODER_PARAM_PROPERTIES, value, 0),
                                KVRL_PARAM_make_end()};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        const KVRL_ALGORITHM *a = row(c.row);
        ASSERT_NE(a, nullptr);
        void *ctx = reinterpret_cast<NewCtx *>(fn(a, KVRL_FUNC_DECODER_NEWCTX))(KVRL_PROVIDER_get0_provider_ctx(prov_));
        ASSERT_NE(ctx, nullptr);
        ERR_clear_all();
        EXPECT_EQ(reinterpret_cast<SetParams *>(fn(a, KVRL_FUNC_DECODER_SET_CTX_PARAMS))(ctx, twice), 0);
        EXPECT_EQ(kvrl_test::repeat_refused_by(), c.decoder);
        reinterpret_cast<FreeCtx *>(fn(a, KVRL_FUNC_DECODER_FREECTX))(ctx);
    }
}

// PEMtoDER names a block by its label, or hands a key block to the
// EncryptedPrivateKeyInfo or SubjectPublicKeyInfo step by the selection;
// EPKItoDER and SPKItoDER name their DER by its algorithm.
TEST_F(Der2Key, DerMakingRowsNameWhatTheyHandOn) {
    const Bytes unknown = [] {
        const std::string pem = "-----BEGIN NOTHING KNOWN-----\nAAAA\n-----END NOTHING KNOWN-----\n";
        return Bytes(pem.begin(), pem.end());
    }();
    const Bytes rsa_p8_der = slurp("certtool_rsa_p8.der");
    const struct {
        const char *row;
        const char *file;  // or null: the unknown label
        int selection;
        const char *pass;
        int ok, objects;
        const char *data_type;  // null: no "data-type" entry
        const char *data_structure;
        int type;
        int asked;
    } cases[] = {
        {"PEMtoDER", "certtool_rsa_p8.pem", 0, nullptr, 1, 1, nullptr, "PrivateKeyInfo", 2, 0},
        {"PEMtoDER", "certtool_rsa_p8.pem", kPriv, nullptr, 1, 1, "rsaEncryption", "PrivateKeyInfo", 2, 0},
        {"PEMtoDER", "certtool_rsa_p8enc.pem", KVRL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, 1, 0, nullptr, "", -1, 0},
        {"PEMtoDER", "certtool_rsa_p8enc.pem", kPriv, nullptr, 0, 0, nullptr, "", -1, 1},
        {"PEMtoDER", "certtool_p256_spki.pem", 0, nullptr, 1, 1, nullptr, "SubjectPublicKeyInfo", 2, 0},
        {"PEMtoDER", "certtool_p256_spki.pem", KVRL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, 1, 1, "id-ecPublicKey",
         "SubjectPublicKeyInfo", 2, 0},
        {"PEMtoDER", "certtool_p256_ts.pem", 0, nullptr, 1, 1, "EC", "type-specific", 2, 0},
        {"PEMtoDER", "../pem_x509/ca.pem", 0, nullptr, 1, 1, nullptr, "Certificate", 3, 0},
        {"PEMtoDER", nullptr, 0, nullptr, 1, 0, nullptr, "", -1, 0},
        {"EPKItoDER", "certtool_rsa_p8.der", 0, nullptr, 1, 1, "rsaEncryption", "PrivateKeyInfo", 2, 0},
        {"EPKItoDER", "certtool_rsa_p8enc.der", 0, nullptr, 0, 0, nullptr, "", -1, 1},
        {"EPKItoDER", "certtool_rsa_p8enc.der", 0, "not it", 0, 0, nullptr, "", -1, 1},
        {"EPKItoDER", "certtool_rsa_p8enc.der", 0, "kovrel", 1, 1, "rsaEncryption", "PrivateKeyInfo", 2, 1},
        {"SPKItoDER", "certtool_p256_spki.der", 0, nullptr, 1, 1, "id-ecPublicKey", "SubjectPublicKeyInfo", 2, 0},
        {"SPKItoDER", "certtool_rsa_spki.der", 0, nullptr, 1, 1, "rsaEncryption", "SubjectPublicKeyInfo", 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + (c.file != nullptr ? c.file : "unknown label") + " " +
                     std::to_string(c.selection));
        const Bytes in = c.file != nullptr ? slurp(c.file) : unknown;
        ASSERT_FALSE(in.empty());
        ERR_clear_all();
        const Handed h = run(row(c.row), in, c.selection, c.pass);
        EXPECT_EQ(h.ok, c.ok);
        if (h.asked == 1 && c.pass == nullptr) {
            EXPECT_EQ(kvrl_test::oldest_error().reason, PROV_R_UNABLE_TO_GET_PASSPHRASE);
        }
        EXPECT_EQ(h.objects, c.objects);
        EXPECT_EQ(h.asked, c.asked);
        if (h.objects == 0) {
            continue;
        }
        EXPECT_EQ(h.has_data_type, c.data_type != nullptr);
        EXPECT_EQ(h.data_type, c.data_type != nullptr ? c.data_type : "");
        EXPECT_EQ(h.data_structure, c.data_structure);
        EXPECT_EQ(h.type, c.type);
        // The DER-making steps say their output is DER; a label's row does not.
        EXPECT_EQ(h.has_input_type, c.data_type != nullptr && std::strcmp(c.data_type, "EC") != 0);
        if (std::strcmp(c.row, "EPKItoDER") == 0) {
            EXPECT_EQ(h.data_len, rsa_p8_der.size());  // the PrivateKeyInfo
        }
    }
    ERR_clear_all();
}

// A PrivateKeyInfo row takes only its own algorithm (id-ecPublicKey also
// for SM2): an RSAES-OAEP PrivateKeyInfo is no rsaEncryption key.  The
// DSA SubjectPublicKeyInfo row takes a key with or without its domain
// parameters (a certificate's key may inherit them from its issuer's).
TEST_F(Der2Key, RowsTakeOnlyTheirOwnAlgorithmAndForm) {
    // rsaEncryption (1.2.840.113549.1.1.1) turned into RSAES-OAEP (...1.7).
    Bytes oaep = slurp("certtool_rsa_p8.der");
    const Bytes rsa_oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    auto at = std::search(oaep.begin(), oaep.end(), rsa_oid.begin(), rsa_oid.end());
    ASSERT_NE(at, oaep.end());
    at[10] = 0x07;
    // The DSA key without its parameters: SEQUENCE { SEQUENCE { dsa },
    // BIT STRING { the public INTEGER } }.
    const Bytes with_params = slurp("certtool_dsa_spki.der");
    const unsigned char *p = with_params.data();
    X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(with_params.size()));
    ASSERT_NE(pub, nullptr);
    const unsigned char *y = nullptr;
    int ylen = 0;
    ASSERT_EQ(X509_PUBKEY_get0_components(nullptr, &y, &ylen, nullptr, pub), 1);
    auto tlv = [](uint8_t tag, const Bytes &content) {
        Bytes out{tag};
        const size_t n = content.size();
        if (n < 0x80) {
            out.push_back(static_cast<uint8_t>(n));
        } else {
            out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)});
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    Bytes bits{0x00};
    bits.insert(bits.end(), y, y + ylen);
    X509_PUBKEY_free(pub);
    const Bytes alg = tlv(0x30, Bytes{0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01});  // dsaEncryption
    Bytes body = alg;
    const Bytes bit_string = tlv(0x03, bits);
    body.insert(body.end(), bit_string.begin(), bit_string.end());
    const Bytes no_params = tlv(0x30, body);
    using P = std::pair<int, int>;
    const struct {
        const char *row;
        const Bytes *in;
        int selection;
        P want;
    } cases[] = {
        {"PKItoRSA-DER", &oaep, 0, {1, 0}},
        {"PKItoRSA-DER", &oaep, kPriv, {1, 0}},
        {"SPKItoDSA-DER", &no_params, 0, {1, 1}},
        {"SPKItoDSA-DER", &with_params, 0, {1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(decode(row(c.row), *c.in, c.selection), c.want);
    }
    ERR_clear_all();
}

// A key in one structure, as the encoders write it.
Bytes encoded(EVP_PKEY *key, int selection, const char *structure) {
    Bytes out;
    KVRL_ENCODER_CTX *enc = KVRL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
    unsigned char *der = nullptr;
    size_t len = 0;
    if (enc != nullptr && KVRL_ENCODER_to_data(enc, &der, &len) == 1) {
        out.assign(der, der + len);
    }
    KVRL_FREE(der);
    KVRL_ENCODER_CTX_free(enc);
    return out;
}

Bytes generated(const char *type, int selection, const char *structure) {
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    const bool made = gen != nullptr && EVP_PKEY_init_keygen(gen) == 1 && EVP_PKEY_generate(gen, &key) == 1;
    EVP_PKEY_CTX_release(gen);
    Bytes out = made ? encoded(key, selection, structure) : Bytes{};
    EVP_PKEY_release(key);
    return out;
}

Bytes reencoded(const std::string &file, int selection, const char *structure) {
    const Bytes in = slurp(file);
    EVP_PKEY *key = nullptr;
    KVRL_DECODER_CTX *dec = KVRL_DECODER_CTX_new_for_pkey(&key, "DER", nullptr, nullptr, 0, nullptr, nullptr);
    const unsigned char *p = in.data();
    size_t len = in.size();
    Bytes out;
    if (dec != nullptr && KVRL_DECODER_from_data(dec, &p, &len) == 1) {
        out = encoded(key, selection, structure);
    }
    KVRL_DECODER_CTX_free(dec);
    EVP_PKEY_release(key);
    return out;
}

// The rows' answers on the edges of their key types: an SM2 key in an
// id-ecPublicKey PrivateKeyInfo is read by the EC and the SM2 rows, both
// announcing SM2; a P-256 key is no SM2 key; an RSASSA-PSS PrivateKeyInfo
// is no rsaEncryption key; DSA parameters alone are found by a guess
// (after the private- and public-key readers) but not when the private
// key is asked for.  An export by a reference of any other size gives 0.
TEST_F(Der2Key, RowsAnswerTheEdgesOfTheirKeyTypes) {
    const Bytes sm2_p8 = generated("SM2", KVRL_KEYMGMT_SELECT_KEYPAIR, "PrivateKeyInfo");
    const Bytes dsa_params = reencoded("certtool_dsa_p8.der", kParams, "type-specific");
    ASSERT_FALSE(sm2_p8.empty());
    ASSERT_FALSE(dsa_params.empty());
    const Bytes p256_spki = slurp("certtool_p256_spki.der");
    const Bytes pss_p8 = slurp("certtool_rsapss_p8.der");
    const struct {
        const char *row;
        const Bytes *in;
        int selection;
        int objects;
        const char *data_type;
    } cases[] = {
        {"PKItoEC-DER", &sm2_p8, 0, 1, "SM2"},     {"PKItoSM2-DER", &sm2_p8, 0, 1, "SM2"},
        {"SPKItoSM2-DER", &p256_spki, 0, 0, ""},   {"SPKItoEC-DER", &p256_spki, 0, 1, "EC"},
        {"PKItoRSA-DER", &pss_p8, 0, 0, ""},       {"PKItoRSA-PSS-DER", &pss_p8, 0, 1, "RSA-PSS"},
        {"TStoDSA-DER", &dsa_params, 0, 1, "DSA"}, {"TStoDSA-DER", &dsa_params, kPriv, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + std::to_string(c.selection));
        const Handed h = run(row(c.row), *c.in, c.selection);
        EXPECT_EQ(h.ok, 1);
        EXPECT_EQ(h.objects, c.objects);
        EXPECT_EQ(h.data_type, c.data_type);
    }
    using NewCtx = void *(void *);
    using FreeCtx = void(void *);
    using Export = int(void *, const void *, size_t, KVRL_CALLBACK, void *);
    const KVRL_ALGORITHM *a = row("PKItoRSA-DER");
    void *ctx = reinterpret_cast<NewCtx *>(fn(a, KVRL_FUNC_DECODER_NEWCTX))(KVRL_PROVIDER_get0_provider_ctx(prov_));
    void *ref[2] = {nullptr, nullptr};
    auto never = [](const KVRL_PARAM *, void *) { return 1; };
    for (size_t size : {size_t{0}, sizeof(void *) - 1, sizeof(void *) + 1, sizeof ref}) {
        EXPECT_EQ(reinterpret_cast<Export *>(fn(a, KVRL_FUNC_DECODER_EXPORT_OBJECT))(ctx, ref, size, never, nullptr), 0)
            << size;
    }
    reinterpret_cast<FreeCtx *>(fn(a, KVRL_FUNC_DECODER_FREECTX))(ctx);
    ERR_clear_all();
}

}  // namespace
