// The DER of EC keys: ECPrivateKey and ECPKParameters both ways against
// GnuTLS's certtool, explicit parameters as another spelling of a built-in
// curve, the encoding flags, refused inputs, the raw public-key octets and
// the ECDSA signature value.
#include "test/crypto/ec/ec_helpers.h"

#include "test/support/certtool.h"
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"
#include "test/support/json.h"

#include <kovrel/crypto.h>
#include <kovrel/platform.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/ec_key.h"
#include "internal/mem.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace ec_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Key = kvrl::Owned<EC_KEY, EC_KEY_release>;

Bytes read_vector(const std::string &relative) {
    std::ifstream in(kvrl_test::vector_path(relative), std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The DER inside the PEM block with the label (base64 through the library).
Bytes pem_body(const std::string &relative, const std::string &label) {
    std::ifstream in(kvrl_test::vector_path(relative));
    std::string line, b64;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "-----BEGIN " + label + "-----") {
            inside = true;
        } else if (line == "-----END " + label + "-----") {
            break;
        } else if (inside) {
            b64 += line;
        }
    }
    Bytes out(b64.size());
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GT(n, 0) << relative;
    // Each '=' of padding stands for an octet the block did not carry.
    const size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
    out.resize(n > 0 ? static_cast<size_t>(n) - pad : 0);
    return out;
}

template <class T>
Bytes der_of(int (*enc)(const T *, unsigned char **), const T *v) {
    unsigned char *der = nullptr;
    const int n = enc(v, &der);
    EXPECT_GT(n, 0);
    if (n <= 0) {
        for (uint32_t c; (c = ERR_take_oldest_code()) != 0;) {
            ADD_FAILURE() << "lib " << ERR_CODE_LIB(c) << " reason " << (ERR_CODE_REASON(c) & 0xFFF);
        }
    }
    Bytes out = n > 0 ? Bytes(der, der + n) : Bytes();
    KOVREL_free(der);
    return out;
}

Key private_key_of(const Bytes &der) {
    const unsigned char *p = der.data();
    Key k(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (k != nullptr) {
        EXPECT_EQ(p, der.data() + der.size());
    }
    return k;
}

Key generated(int nid) {
    Key k(EC_KEY_for_curve_nid(nid));
    EXPECT_NE(k, nullptr);
    EXPECT_EQ(EC_KEY_generate_key(k.get()), 1);
    return k;
}

class EcAsn1 : public EcTest {};

// What certtool writes (DER, and PEM for P-256) we read and check.  Its
// generated keys write the scalar as an INTEGER's contents would be (a
// 0x00 before a high bit: 33 octets for P-256); we write the order's length
// of RFC 5915, which reads back as the same key.
TEST_F(EcAsn1, CerttoolKeysReadAndWriteBack) {
    const struct {
        const char *file;
        int nid;
    } kFiles[] = {
        {"ec/certtool_secp192r1.der", kP192}, {"ec/certtool_secp224r1.der", kP224},
        {"ec/certtool_secp256r1.der", kP256}, {"ec/certtool_secp384r1.der", kP384},
        {"ec/certtool_secp521r1.der", kP521},
    };
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const auto &f : kFiles) {
        inputs.emplace_back(f.file, read_vector(f.file));
    }
    inputs.emplace_back("ec/certtool_secp256r1.pem", pem_body("ec/certtool_secp256r1.pem", "EC PRIVATE KEY"));
    for (const auto &[name, der] : inputs) {
        SCOPED_TRACE(name);
        Key k = private_key_of(der);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(EC_KEY_check_key(k.get()), 1);
        EXPECT_EQ(EC_GROUP_get_encoding_flag(EC_KEY_get0_curve_group(k.get())), EC_ENCODING_NAMED_CURVE);
        EXPECT_EQ(EC_KEY_group_came_from_explicit(k.get()), 0);
        const Bytes ours = der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(k.get()));
        Key again = private_key_of(ours);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(BN_cmp(EC_KEY_get0_private_bn(again.get()), EC_KEY_get0_private_bn(k.get())), 0);
        EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_curve_group(k.get()), EC_KEY_get0_public_point(again.get()),
                               EC_KEY_get0_public_point(k.get()), ctx()),
                  0);
        EXPECT_EQ(der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(again.get())), ours);
        // Every proper prefix is refused.
        for (size_t n = 1; n < der.size(); n += 7) {
            const unsigned char *p = der.data();
            EXPECT_EQ(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(n)), nullptr) << n;
        }
        ERR_clear_all();
    }
}

// certtool reads the keys we write and writes back the same bytes.
TEST_F(EcAsn1, CerttoolReadsTheKeysWeWrite) {
    for (int nid : {kP192, kP224, kP256, kP384, kP521}) {
        SCOPED_TRACE(nid);
        Key k = generated(nid);
        const Bytes ours = der_of(i2d_ECPrivateKey, k.get());
        const auto back = kvrl_test::certtool_rewrites(ours, "-k");
        if (!back) {
            FAIL() << "certtool (gnutls-bin) is not installed";
        }
        EXPECT_EQ(kvrl_test::to_hex(*back), kvrl_test::to_hex(ours));
    }
}

// Explicit parameters of a built-in curve decode to that curve, flagged
// explicit and as decoded from explicit parameters, and encode back the
// same; certtool (named curves only) refuses them.
TEST_F(EcAsn1, ExplicitParametersNameTheBuiltinCurve) {
    for (int nid : {kP256, kSecp256k1, kBrainpoolP256r1, kSect163k1, kSect233k1, kSect283r1}) {
        SCOPED_TRACE(nid);
        Key k = generated(nid);
        EC_KEY_set_group_encoding_flag(k.get(), EC_ENCODING_EXPLICIT);
        const Bytes der = der_of(i2d_ECPrivateKey, k.get());
        Key back = private_key_of(der);
        ASSERT_NE(back, nullptr);
        const EC_GROUP *g = EC_KEY_get0_curve_group(back.get());
        EXPECT_EQ(EC_GROUP_get_curve_nid(g), nid);
        EXPECT_EQ(EC_GROUP_get_encoding_flag(g), EC_ENCODING_EXPLICIT);
        EXPECT_EQ(EC_KEY_group_came_from_explicit(back.get()), 1);
        EXPECT_EQ(EC_KEY_check_key(back.get()), 1);
        EXPECT_EQ(der_of(i2d_ECPrivateKey, back.get()), der);
        // The parameters alone.
        const Bytes params = der_of(i2d_ECPKParameters, EC_KEY_get0_curve_group(k.get()));
        const unsigned char *p = params.data();
        Group pg(d2i_ECPKParameters(nullptr, &p, static_cast<long>(params.size())));
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(EC_GROUP_get_curve_nid(pg.get()), nid);
        EXPECT_EQ(EC_GROUP_compare(pg.get(), EC_KEY_get0_curve_group(k.get()), ctx()), 0);
        if (nid == kP256) {
            const auto peer = kvrl_test::certtool_rewrites(der, "-k");
            if (peer) {
                EXPECT_TRUE(peer->empty());
            }
        }
    }
}

// The named form: the OID of RFC 5480, and the key's group flags.
TEST_F(EcAsn1, NamedParameters) {
    Key k(EC_KEY_for_curve_nid(kP256));
    EC_KEY_set_group_encoding_flag(k.get(), EC_ENCODING_NAMED_CURVE);
    EXPECT_EQ(kvrl_test::to_hex(der_of(i2d_ECParameters, k.get())), "06082a8648ce3d030107");
    const Bytes sm2 = kvrl_test::from_hex("06082a811ccf5501822d");
    const unsigned char *p = sm2.data();
    Key s(d2i_ECParameters(nullptr, &p, static_cast<long>(sm2.size())));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_nid(EC_KEY_get0_curve_group(s.get())), kSm2);
    EXPECT_NE(EC_KEY_get_flag_bits(s.get()) & EC_KEY_FLAG_SM2_RANGE, 0u);
    // An OID that names no curve.
    const Bytes unknown = kvrl_test::from_hex("06082a8648ce3d030164");
    p = unknown.data();
    EXPECT_EQ(d2i_ECPKParameters(nullptr, &p, static_cast<long>(unknown.size())), nullptr);
    expect_newest_error(ERR_LIB_EC, EC_R_EC_GROUP_NEW_BY_NAME_FAILURE);
    // implicitlyCA: no group and no error.
    const Bytes implicit = kvrl_test::from_hex("0500");
    p = implicit.data();
    EXPECT_EQ(d2i_ECPKParameters(nullptr, &p, static_cast<long>(implicit.size())), nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// A record the caller gives is emptied and refilled in place, whatever it
// held before, and stays the caller's to release.
TEST_F(EcAsn1, GivenParametersRecordIsRefilledInPlace) {
    Group named(EC_GROUP_new_by_curve_nid(kP256)), spelled(EC_GROUP_new_by_curve_nid(kP384));
    ASSERT_NE(named, nullptr);
    ASSERT_NE(spelled, nullptr);
    EC_GROUP_set_encoding_flag(named.get(), EC_ENCODING_NAMED_CURVE);
    EC_GROUP_set_encoding_flag(spelled.get(), EC_ENCODING_EXPLICIT);
    const struct {
        const EC_GROUP *group;
        int nid;
        int flag;
    } rows[] = {
        {named.get(), kP256, EC_ENCODING_NAMED_CURVE},
        {spelled.get(), kP384, EC_ENCODING_EXPLICIT},
        {spelled.get(), kP384, EC_ENCODING_EXPLICIT},
        {named.get(), kP256, EC_ENCODING_NAMED_CURVE},
    };
    ECPKPARAMETERS *record = ECPKPARAMETERS_create();
    ASSERT_NE(record, nullptr);
    for (const auto &row : rows) {
        ASSERT_EQ(EC_GROUP_get_ecpkparameters(row.group, record), record) << row.nid;
        Group back(EC_GROUP_new_from_ecpkparameters(record));
        ASSERT_NE(back, nullptr) << row.nid;
        EXPECT_EQ(EC_GROUP_get_curve_nid(back.get()), row.nid);
        EXPECT_EQ(EC_GROUP_get_encoding_flag(back.get()), row.flag);
    }
    ECPKPARAMETERS_release(record);
}

// A curve that is not built in: its parameters make a group, but DER of it
// is refused as "unknown group".
TEST_F(EcAsn1, UnknownCurveIsRefused) {
    // y^2 = x^3 + x + 1 over GF(23): 28 points, (3, 10) of order 28.
    Group g(EC_GROUP_new_prime_curve(word(23).get(), word(1).get(), word(1).get(), nullptr));
    ASSERT_NE(g, nullptr);
    Point gen(EC_POINT_new(g.get()));
    ASSERT_TRUE(EC_POINT_set_affine_coordinates(g.get(), gen.get(), word(3).get(), word(10).get(), nullptr));
    ASSERT_TRUE(EC_GROUP_set_generator(g.get(), gen.get(), word(28).get(), word(1).get()));
    ECPARAMETERS *params = EC_GROUP_get_ecparameters(g.get(), nullptr);
    ASSERT_NE(params, nullptr);
    Group back(EC_GROUP_new_from_ecparameters(params));
    EXPECT_NE(back, nullptr);
    ECPARAMETERS_release(params);
    const Bytes der = der_of(i2d_ECPKParameters, static_cast<const EC_GROUP *>(g.get()));
    const unsigned char *p = der.data();
    EXPECT_EQ(d2i_ECPKParameters(nullptr, &p, static_cast<long>(der.size())), nullptr);
    expect_newest_error(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
    // The same parameters inside a private key.
    Key k(EC_KEY_create());
    ASSERT_TRUE(EC_KEY_assign_group(k.get(), g.get()));
    ASSERT_TRUE(EC_KEY_store_private_bn(k.get(), word(5).get()));
    Point q(EC_POINT_new(g.get()));
    ASSERT_TRUE(EC_KEY_store_public_point(k.get(), q.get()));
    ASSERT_TRUE(EC_KEY_compute_public_from_private(k.get()));
    const Bytes kder = der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(k.get()));
    EXPECT_EQ(private_key_of(kder), nullptr);
    expect_newest_error(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
}

// Encoding flags leave out the parameters and the public key; a key read
// without a public key computes it and is written back without it.
TEST_F(EcAsn1, EncodingFlags) {
    const Bytes der = read_vector("ec/certtool_secp256r1.der");
    Key k = private_key_of(der);
    ASSERT_NE(k, nullptr);
    EC_KEY_set_encoding_flags(k.get(), EC_KEY_ENC_NO_PARAMETERS | EC_KEY_ENC_NO_PUBLIC_KEY);
    const Bytes bare = der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(k.get()));
    // SEQUENCE { INTEGER 1, OCTET STRING (32) }.
    ASSERT_EQ(bare.size(), 39u);
    EXPECT_EQ(kvrl_test::to_hex(Bytes(bare.begin(), bare.begin() + 7)), "30250201010420");
    // Without parameters the caller's key must bring the group.
    EXPECT_EQ(private_key_of(bare), nullptr);
    ERR_clear_all();
    EC_KEY_set_encoding_flags(k.get(), EC_KEY_ENC_NO_PUBLIC_KEY);
    const Bytes no_pub = der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(k.get()));
    Key back = private_key_of(no_pub);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EC_KEY_get_encoding_flags(back.get()), EC_KEY_ENC_NO_PUBLIC_KEY);
    EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_curve_group(k.get()), EC_KEY_get0_public_point(back.get()),
                           EC_KEY_get0_public_point(k.get()), ctx()),
              0);
    EXPECT_EQ(der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(back.get())), no_pub);
    // Into a caller's key that has the group.
    Key into(EC_KEY_for_curve_nid(kP256));
    EC_KEY *target = into.get();
    const unsigned char *p = bare.data();
    ASSERT_EQ(d2i_ECPrivateKey(&target, &p, static_cast<long>(bare.size())), into.get());
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_bn(into.get()), EC_KEY_get0_private_bn(k.get())), 0);
}

// A DER element: tag, length (the long form of one octet when asked, even
// where the short one would do) and content.
Bytes tlv(uint8_t tag, const Bytes &content, bool long_form = false) {
    Bytes out{tag};
    if (long_form || content.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<uint8_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Every built-in curve with an object identifier is found by it in the
// curves' own index and reads back as that curve as ECPKParameters and as
// the named curve of an ECPrivateKey; an identifier an octet off, short or
// long is in no row.
TEST_F(EcAsn1, EveryCurveIdentifierNamesItsCurve) {
    std::vector<EC_BUILTIN_CURVE> curves(EC_GROUP_list_builtin_curves(nullptr, 0));
    EC_GROUP_list_builtin_curves(curves.data(), curves.size());
    int listed = 0;
    for (const EC_BUILTIN_CURVE &c : curves) {
        SCOPED_TRACE(OBJ_nid2sn(c.nid));
        ASN1_OBJECT *obj = OBJ_nid2obj(c.nid);
        ASSERT_NE(obj, nullptr);
        const Bytes content(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
        ASN1_OBJECT_free(obj);
        if (content.empty()) {
            EXPECT_EQ(kvrl_ec_curve_row_by_oid(content.data(), 0), -1);
            continue;
        }
        ++listed;
        EXPECT_EQ(kvrl_ec_curve_row_nid(kvrl_ec_curve_row_by_oid(content.data(), content.size())), c.nid);
        Bytes longer = cat({content, {1}});
        Bytes off = content;
        off.back() ^= 0x40;
        EXPECT_EQ(kvrl_ec_curve_row_by_oid(content.data(), content.size() - 1), -1);
        EXPECT_EQ(kvrl_ec_curve_row_by_oid(longer.data(), longer.size()), -1);
        EXPECT_EQ(kvrl_ec_curve_row_by_oid(off.data(), off.size()), -1);

        const Bytes oid = tlv(V_ASN1_OBJECT, content);
        const unsigned char *p = oid.data();
        Group g(d2i_ECPKParameters(nullptr, &p, static_cast<long>(oid.size())));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(p, oid.data() + oid.size());
        EXPECT_EQ(EC_GROUP_get_curve_nid(g.get()), c.nid);
        EXPECT_EQ(EC_GROUP_get_encoding_flag(g.get()), EC_ENCODING_NAMED_CURVE);
        // The key of scalar 1, whose public point is the generator.
        std::vector<unsigned char> gen(EC_POINT_point2oct(g.get(), EC_GROUP_get0_generator_point(g.get()),
                                                          EC_POINT_FORM_UNCOMPRESSED, nullptr, 0, ctx()));
        ASSERT_FALSE(gen.empty());
        ASSERT_EQ(EC_POINT_point2oct(g.get(), EC_GROUP_get0_generator_point(g.get()), EC_POINT_FORM_UNCOMPRESSED,
                                     gen.data(), gen.size(), ctx()),
                  gen.size());
        const Bytes der = tlv(0x30, cat({tlv(V_ASN1_INTEGER, {1}), tlv(V_ASN1_OCTET_STRING, {1}), tlv(0xA0, oid),
                                         tlv(0xA1, tlv(V_ASN1_BIT_STRING, cat({{0}, gen})))}));
        Key k = private_key_of(der);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(EC_GROUP_get_curve_nid(EC_KEY_get0_curve_group(k.get())), c.nid);
        EXPECT_TRUE(BN_is_one(EC_KEY_get0_private_bn(k.get())));
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
    EXPECT_GT(listed, 0);
}

// ECPrivateKeys of the usual shapes and their near misses: what is taken
// (the parts present or not, other versions, a point of P-521 behind a
// long-form length, a curve named again or another curve, data after the
// key) and what is refused (bytes left in the SEQUENCE, a point of no
// octets, an identifier of no curve).
TEST_F(EcAsn1, UsualPrivateKeysAndTheWalkerAgree) {
    struct Curve {
        int nid;
        Key key;
        Bytes scalar, oid, point;
    };
    std::vector<Curve> curves;
    for (const int nid : {kP256, kP521}) {
        Curve c{nid, generated(nid), {}, {}, {}};
        const EC_GROUP *g = EC_KEY_get0_curve_group(c.key.get());
        c.scalar.resize((static_cast<size_t>(EC_GROUP_get_order_bit_count(g)) + 7) / 8);
        EXPECT_EQ(EC_KEY_priv2oct(c.key.get(), c.scalar.data(), c.scalar.size()), c.scalar.size());
        ASN1_OBJECT *obj = OBJ_nid2obj(nid);
        c.oid = tlv(V_ASN1_OBJECT, Bytes(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj)));
        ASN1_OBJECT_free(obj);
        unsigned char *pt = nullptr;
        const size_t n = EC_KEY_public_to_buffer(c.key.get(), EC_POINT_FORM_UNCOMPRESSED, &pt, nullptr);
        c.point.assign(pt, pt + n);
        KOVREL_free(pt);
        curves.push_back(std::move(c));
    }
    const Bytes v1 = tlv(V_ASN1_INTEGER, {1});
    for (const Curve &c : curves) {
        SCOPED_TRACE(c.nid);
        const Bytes priv = tlv(V_ASN1_OCTET_STRING, c.scalar);
        const Bytes params = tlv(0xA0, c.oid);
        const Bytes pub = tlv(0xA1, tlv(V_ASN1_BIT_STRING, cat({{0}, c.point})));
        ASN1_OBJECT *other_obj = OBJ_nid2obj(c.nid == kP256 ? kP384 : kP256);
        const Bytes other =
            tlv(0xA0,
                tlv(V_ASN1_OBJECT, Bytes(OBJ_get0_data(other_obj), OBJ_get0_data(other_obj) + OBJ_length(other_obj))));
        ASN1_OBJECT_free(other_obj);
        const struct Case {
            const char *what;
            Bytes der;
            bool into_key;  // read into a key that holds the curve already
            int version;    // -1: refused
            bool with_pub;
            int nid;
            size_t extra;  // bytes after the key
        } cases[] = {
            {"all parts", tlv(0x30, cat({v1, priv, params, pub})), false, 1, true, c.nid, 0},
            {"into a key of the curve", tlv(0x30, cat({v1, priv, params, pub})), true, 1, true, c.nid, 0},
            {"no point", tlv(0x30, cat({v1, priv, params})), false, 1, false, c.nid, 0},
            {"no curve", tlv(0x30, cat({v1, priv, pub})), true, 1, true, c.nid, 0},
            {"no curve and no key to hold one", tlv(0x30, cat({v1, priv, pub})), false, -1, false, 0, 0},
            {"version 0", tlv(0x30, cat({tlv(V_ASN1_INTEGER, {0}), priv, params, pub})), false, 0, true, c.nid, 0},
            {"version of two octets", tlv(0x30, cat({tlv(V_ASN1_INTEGER, {1, 0}), priv, params, pub})), false, 256,
             true, c.nid, 0},
            {"data after the key", cat({tlv(0x30, cat({v1, priv, params, pub})), {5, 0}}), false, 1, true, c.nid, 2},
            {"another curve, no point", tlv(0x30, cat({v1, tlv(V_ASN1_OCTET_STRING, {7}), other})), true, 1, false,
             c.nid == kP256 ? kP384 : kP256, 0},
            {"a long-form length that fits the short",
             tlv(0x30, cat({v1, tlv(V_ASN1_OCTET_STRING, c.scalar, true), params})), false, 1, false, c.nid, 0},
            {"a byte left in the SEQUENCE", tlv(0x30, cat({v1, priv, params, pub, {5, 0}})), false, -1, false, 0, 0},
            {"a point of no octets", tlv(0x30, cat({v1, priv, params, tlv(0xA1, tlv(V_ASN1_BIT_STRING, {0}))})), false,
             -1, false, 0, 0},
            {"no curve's identifier", tlv(0x30, cat({v1, priv, tlv(0xA0, tlv(V_ASN1_OBJECT, {0x2A, 3, 4}))})), false,
             -1, false, 0, 0},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            Key into(k.into_key ? EC_KEY_for_curve_nid(c.nid) : nullptr);
            EC_KEY *target = into.get();
            const unsigned char *p = k.der.data();
            EC_KEY *got = d2i_ECPrivateKey(into != nullptr ? &target : nullptr, &p, static_cast<long>(k.der.size()));
            Key made(into == nullptr ? got : nullptr);
            if (k.version < 0) {
                EXPECT_EQ(got, nullptr);
                EXPECT_NE(ERR_peek_oldest_code(), 0u);
                ERR_clear_all();
                continue;
            }
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(p, k.der.data() + k.der.size() - k.extra);
            const EC_GROUP *g = EC_KEY_get0_curve_group(got);
            EXPECT_EQ(EC_GROUP_get_curve_nid(g), k.nid);
            EXPECT_EQ(got->format_version, k.version);
            EXPECT_EQ((EC_KEY_get_encoding_flags(got) & EC_KEY_ENC_NO_PUBLIC_KEY) == 0, k.with_pub);
            EXPECT_EQ(EC_KEY_check_key(got), 1);
            if (k.nid == c.nid) {
                EXPECT_EQ(BN_cmp(EC_KEY_get0_private_bn(got), EC_KEY_get0_private_bn(c.key.get())), 0);
                EXPECT_EQ(EC_POINT_cmp(g, EC_KEY_get0_public_point(got), EC_KEY_get0_public_point(c.key.get()), ctx()),
                          0);
            }
            EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        }
    }
}

// Parameters in the DER rebuild the caller's key's group even when they name
// the curve it holds: its settings (here the compressed point form) go with
// the old group.
TEST_F(EcAsn1, PrivateKeyParametersRebuildTheGroup) {
    // SEQUENCE { 1, OCTET STRING 01, [0] { P-256 } }.
    const Bytes der = kvrl_test::from_hex("3012020101040101a00a06082a8648ce3d030107");
    Key k(EC_KEY_for_curve_nid(kP256));
    EC_KEY_set_point_form(k.get(), EC_POINT_FORM_COMPRESSED);
    EC_KEY *target = k.get();
    const unsigned char *p = der.data();
    ASSERT_EQ(d2i_ECPrivateKey(&target, &p, static_cast<long>(der.size())), k.get());
    EXPECT_EQ(EC_KEY_get_point_form(k.get()), EC_POINT_FORM_UNCOMPRESSED);
    EXPECT_EQ(EC_GROUP_get_curve_nid(EC_KEY_get0_curve_group(k.get())), kP256);
    EXPECT_TRUE(BN_is_one(EC_KEY_get0_private_bn(k.get())));
}

// The function a raise cites, from the oldest error (empty for none); the
// queue is emptied.
std::string oldest_func() {
    const char *func = nullptr;
    const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
    std::string out = code != 0 && func != nullptr ? func : "";
    ERR_clear_all();
    return out;
}

// Raises in the steps of an operation cite the operation (or the step the
// operation names), not the helper that raised them.
TEST_F(EcAsn1, RaisesCiteTheirOperation) {
    // Explicit parameters over a 662-bit prime: "field too large".
    Bytes big(83, 0);
    big[0] = 0x20;
    big.back() = 1;
    const Bytes prime_field = kvrl_test::from_hex("06072a8648ce3d0101");
    const Bytes params =
        tlv(0x30, cat({tlv(V_ASN1_INTEGER, {1}), tlv(0x30, cat({prime_field, tlv(V_ASN1_INTEGER, big)})),
                       tlv(0x30, cat({tlv(V_ASN1_OCTET_STRING, {1}), tlv(V_ASN1_OCTET_STRING, {1})})),
                       tlv(V_ASN1_OCTET_STRING, {4, 1, 1}), tlv(V_ASN1_INTEGER, {7})}));
    const unsigned char *p = params.data();
    EXPECT_EQ(d2i_ECPKParameters(nullptr, &p, static_cast<long>(params.size())), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, EC_R_FIELD_TOO_LARGE);
    EXPECT_EQ(oldest_func(), "EC_GROUP_new_from_ecparameters");
    // Generation on a group of order 1: "invalid group order".
    Group g(EC_GROUP_new_prime_curve(word(23).get(), word(1).get(), word(1).get(), nullptr));
    ASSERT_NE(g, nullptr);
    Point gen(EC_POINT_new(g.get()));
    ASSERT_TRUE(EC_POINT_set_affine_coordinates(g.get(), gen.get(), word(3).get(), word(10).get(), nullptr));
    ASSERT_TRUE(EC_GROUP_set_generator(g.get(), gen.get(), word(1).get(), word(1).get()));
    Key k(EC_KEY_create());
    ASSERT_TRUE(EC_KEY_assign_group(k.get(), g.get()));
    EXPECT_EQ(EC_KEY_generate_key(k.get()), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, EC_R_INVALID_GROUP_ORDER);
    EXPECT_EQ(oldest_func(), "ec_generate_key");
}

// A private scalar outside 1..n-1 in the DER is read as it stands; the
// key checks refuse it.
TEST_F(EcAsn1, ScalarOutOfRangeIsLeftToTheChecks) {
    Key k(EC_KEY_for_curve_nid(kP256));
    const BIGNUM *n = EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(k.get()));
    Bytes noct(32);
    ASSERT_EQ(BN_bn2binpad(n, noct.data(), 32), 32);
    for (const Bytes &scalar : {noct, Bytes(32, 0), Bytes(32, 0xFF)}) {
        // SEQUENCE { 1, OCTET STRING scalar, [0] { P-256 } }.
        Bytes der = kvrl_test::from_hex("30310201010420");
        der.insert(der.end(), scalar.begin(), scalar.end());
        const Bytes tail = kvrl_test::from_hex("a00a06082a8648ce3d030107");
        der.insert(der.end(), tail.begin(), tail.end());
        Key got = private_key_of(der);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(kvrl_ec_key_private_check(got.get()), 0);
        expect_error(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
    }
}

// The public key as raw octets, in the key's point form.
TEST_F(EcAsn1, PublicKeyOctets) {
    Key k = generated(kP384);
    EC_KEY_set_point_form(k.get(), EC_POINT_FORM_COMPRESSED);
    EXPECT_EQ(i2o_ECPublicKey(k.get(), nullptr), 49);
    const Bytes oct = der_of(i2o_ECPublicKey, static_cast<const EC_KEY *>(k.get()));
    ASSERT_EQ(oct.size(), 49u);
    Key pub(EC_KEY_for_curve_nid(kP384));
    EC_KEY *target = pub.get();
    const unsigned char *p = oct.data();
    ASSERT_EQ(o2i_ECPublicKey(&target, &p, static_cast<long>(oct.size())), pub.get());
    EXPECT_EQ(p, oct.data() + oct.size());
    EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_curve_group(k.get()), EC_KEY_get0_public_point(pub.get()),
                           EC_KEY_get0_public_point(k.get()), ctx()),
              0);
    Key bare(EC_KEY_create());
    target = bare.get();
    p = oct.data();
    EXPECT_EQ(o2i_ECPublicKey(&target, &p, static_cast<long>(oct.size())), nullptr);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
}

TEST_F(EcAsn1, SignatureValue) {
    kvrl::Owned<ECDSA_SIG_VALUE, ECDSA_SIG_VALUE_release> sig(ECDSA_SIG_VALUE_create());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(i2d_ECDSA_SIG_VALUE(sig.get(), nullptr), -1);
    Bn lone(BN_new());  // a refused call takes nothing
    EXPECT_EQ(ECDSA_SIG_VALUE_set0(sig.get(), lone.get(), nullptr), 0);
    ASSERT_EQ(ECDSA_SIG_VALUE_set0(sig.get(), hex("80").release(), hex("01").release()), 1);
    const Bytes der = der_of(i2d_ECDSA_SIG_VALUE, static_cast<const ECDSA_SIG_VALUE *>(sig.get()));
    EXPECT_EQ(kvrl_test::to_hex(der),
              "3007020200800201"
              "01");
    ECDSA_SIG_VALUE *back = nullptr;
    const unsigned char *p = der.data();
    ASSERT_NE(d2i_ECDSA_SIG_VALUE(&back, &p, static_cast<long>(der.size())), nullptr);
    EXPECT_EQ(hex_of(ECDSA_SIG_VALUE_get0_r(back)), "80");
    EXPECT_EQ(hex_of(ECDSA_SIG_VALUE_get0_s(back)), "01");
    ECDSA_SIG_VALUE_release(back);
    p = der.data();
    EXPECT_EQ(d2i_ECDSA_SIG_VALUE(nullptr, &p, -1), nullptr);
    Key k(EC_KEY_for_curve_nid(kP256));
    EXPECT_EQ(ECDSA_sig_max_der_size(k.get()), 72);
    Key bare(EC_KEY_create());
    EXPECT_EQ(ECDSA_sig_max_der_size(bare.get()), 0);
}

// Writing explicit parameters leaves nothing allocated: prime fields and
// binary fields of both bases (trinomial and pentanomial), the parameters
// alone and in a private key.  An opener of its own whose allocator keeps
// the blocks it gave out.
TEST(EcAsn1Allocations, ExplicitParametersLeaveNothingAllocated) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        for (int nid : {kP256, kSect163k1, kSect233k1, kSect283r1}) {
            SCOPED_TRACE(nid);
            Key k = generated(nid);
            EC_KEY_set_group_encoding_flag(k.get(), EC_ENCODING_EXPLICIT);
            const EC_GROUP *g = EC_KEY_get0_curve_group(k.get());
            // Once first, for what the first use sets up for good.
            const Bytes params = der_of(i2d_ECPKParameters, g);
            const Bytes key = der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(k.get()));
            const size_t baseline = kvrl_test::g_failing.live.size();
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(der_of(i2d_ECPKParameters, g), params);
                EXPECT_EQ(der_of(i2d_ECPrivateKey, static_cast<const EC_KEY *>(k.get())), key);
            }
            EXPECT_EQ(kvrl_test::g_failing.live.size(), baseline);
        }
        ERR_clear_all();
    });
}

}  // namespace
}  // namespace ec_test
