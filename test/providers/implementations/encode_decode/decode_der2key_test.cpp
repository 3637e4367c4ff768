// The DER-to-key decoder rows (and the SubjectPublicKeyInfo naming row)
// called directly: a row given another structure (a PrivateKeyInfo or
// SubjectPublicKeyInfo offered to a type-specific row, a PrivateKeyInfo
// to a SubjectPublicKeyInfo row, as a store's guessing does for every PEM
// key) answers
// 1 with no object and leaves nothing on the error queue, while the forms
// that are the row's own, explicit curve parameters among them, still
// decode.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/ec.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/bio_core.h"
#include "internal/core_dispatch.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <algorithm>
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

    // The row's answer and the number of objects it handed out.
    std::pair<int, int> decode(const KVRL_ALGORITHM *a, const Bytes &in, int selection) const {
        auto fn = [a](int id) {
            for (const KVRL_DISPATCH *d = a->implementation; d->function_id != 0; ++d) {
                if (d->function_id == id) {
                    return d->function;
                }
            }
            return static_cast<void (*)()>(nullptr);
        };
        using NewCtx = void *(void *);
        using FreeCtx = void(void *);
        using Decode = int(void *, KVRL_CORE_BIO *, int, KVRL_CALLBACK, void *, KVRL_PASSPHRASE_CALLBACK, void *);
        void *ctx = reinterpret_cast<NewCtx *>(fn(KVRL_FUNC_DECODER_NEWCTX))(KVRL_PROVIDER_get0_provider_ctx(prov_));
        BIO *mem = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
        KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem);
        struct Seen {
            int objects = 0;
            std::string data_type;
        } seen;
        const int ok = reinterpret_cast<Decode *>(fn(KVRL_FUNC_DECODER_DECODE))(
            ctx, handle, selection,
            [](const KVRL_PARAM *params, void *arg) {
                auto *s = static_cast<Seen *>(arg);
                ++s->objects;
                // Only the type named is kept: the row frees what it made.
                if (const KVRL_PARAM *t = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_DATA_TYPE);
                    t != nullptr && t->data != nullptr) {
                    s->data_type = static_cast<const char *>(t->data);
                }
                return 1;
            },
            &seen, nullptr, nullptr);
        const int objects = seen.objects;
        last_data_type_ = seen.data_type;
        kvrl_core_bio_free(handle);
        BIO_free(mem);
        reinterpret_cast<FreeCtx *>(fn(KVRL_FUNC_DECODER_FREECTX))(ctx);
        return {ok, objects};
    }

    KVRL_PROVIDER *prov_ = nullptr;
    mutable std::string last_data_type_;
};

// The type-specific and SubjectPublicKeyInfo rows decline the structures
// that are not theirs without an error, whether they guess (selection 0)
// or are asked.
TEST_F(Der2Key, RowsDeclineOtherStructuresSilently) {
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
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << c.row << " " << c.file << ": an error left behind";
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

}  // namespace
