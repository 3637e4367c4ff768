// EC keys: the record's life cycle and hooks, its setters, the private
// scalar as octets, generation and the key checks, and ECDH against the
// Wycheproof and ACVP vectors.
#include "test/crypto/ec/ec_helpers.h"

#include "test/support/json.h"

#include "internal/ec_key.h"
#include "internal/mem.h"
#include "providers/implementations/include/pkey_common.h"

#include <cstring>
#include <map>
#include <optional>

namespace ec_test {
namespace {

using kvrl_test::Json;
using Bytes = std::vector<uint8_t>;
using Key = kvrl::Owned<EC_KEY, EC_KEY_release>;

Key key_on(int nid) {
    Key k(EC_KEY_for_curve_nid(nid));
    EXPECT_NE(k, nullptr) << nid;
    return k;
}

// A key with the private scalar d (hex) and its public point.
Key key_with(int nid, const std::string &d) {
    Key k = key_on(nid);
    Point q(EC_POINT_new(EC_KEY_get0_curve_group(k.get())));
    EXPECT_TRUE(EC_KEY_store_private_bn(k.get(), hex(d).get()));
    EXPECT_TRUE(EC_KEY_store_public_point(k.get(), q.get()));
    EXPECT_TRUE(EC_KEY_compute_public_from_private(k.get()));
    return k;
}

class EcKey : public EcTest {};

// The hooks of a run-time record, counting their calls.
struct Calls {
    int create = 0, destroy = 0, copy = 0, group = 0, priv = 0, pub = 0;
    int refuse_create = 0;
};
Calls g_calls;
extern "C" int count_create(EC_KEY *) { return ++g_calls.create, g_calls.refuse_create ? 0 : 1; }
extern "C" void count_destroy(EC_KEY *) { ++g_calls.destroy; }
extern "C" int count_copy(EC_KEY *, const EC_KEY *) { return ++g_calls.copy, 1; }
extern "C" int count_group(EC_KEY *, const EC_GROUP *) { return ++g_calls.group, 1; }
extern "C" int count_priv(EC_KEY *, const BIGNUM *) { return ++g_calls.priv, 1; }
extern "C" int count_pub(EC_KEY *, const EC_POINT *) { return ++g_calls.pub, 1; }

TEST_F(EcKey, RecordHooksAndReferences) {
    EC_KEY_OPS *ops = EC_KEY_OPS_create(EC_KEY_OPS_builtin());
    ASSERT_NE(ops, nullptr);
    EC_KEY_OPS_set_hooks(ops, count_create, count_destroy, count_copy, count_group, count_priv, count_pub);
    kvrl_ec_key_create_fn c = nullptr;
    kvrl_ec_key_keygen_fn kg = nullptr;
    EC_KEY_OPS_get_hooks(ops, &c, nullptr, nullptr, nullptr, nullptr, nullptr);
    EC_KEY_OPS_get_make_key_pair(ops, &kg);
    EXPECT_EQ(c, count_create);
    EXPECT_EQ(kg, EC_KEY_default_keygen);
    EC_KEY_OPS_set_default(ops);
    g_calls = {};
    {
        Key k(EC_KEY_for_curve_nid(kP256));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(EC_KEY_get_ops(k.get()), ops);
        EXPECT_EQ(g_calls.create, 1);
        EXPECT_EQ(g_calls.group, 1);
        EXPECT_EQ(EC_KEY_generate_key(k.get()), 1);
        // Two references: the first release frees nothing.
        EXPECT_EQ(EC_KEY_add_ref(k.get()), 1);
        EC_KEY_release(k.get());
        EXPECT_EQ(g_calls.destroy, 0);
        Key d(EC_KEY_duplicate(k.get()));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(g_calls.copy, 1);
    }
    EXPECT_EQ(g_calls.destroy, 2);
    // A refusing on_create: no key, "init fail".
    g_calls.refuse_create = 1;
    EXPECT_EQ(EC_KEY_create(), nullptr);
    expect_error(ERR_LIB_EC, ERR_R_INIT_FAIL);
    EC_KEY_OPS_set_default(nullptr);
    EXPECT_EQ(EC_KEY_OPS_get_default(), EC_KEY_OPS_builtin());
    EC_KEY_OPS_release(ops);
    // The constant record is not freed.
    EC_KEY_OPS_release(const_cast<EC_KEY_OPS *>(EC_KEY_OPS_builtin()));
    EXPECT_STREQ(EC_KEY_OPS_builtin()->label, "Kovrel EC_KEY method");
}

TEST_F(EcKey, PrivateScalarOctets) {
    Key k = key_on(kP256);
    const BIGNUM *n = EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(k.get()));
    EXPECT_EQ(EC_KEY_priv2oct(k.get(), nullptr, 0), 0u);  // no scalar yet
    ASSERT_TRUE(EC_KEY_store_private_bn(k.get(), BN_value_one()));
    EXPECT_EQ(EC_KEY_priv2oct(k.get(), nullptr, 0), 32u);
    Bytes out(32, 0xAA);
    ASSERT_EQ(EC_KEY_priv2oct(k.get(), out.data(), 32), 32u);
    Bytes want(32, 0);
    want[31] = 1;
    EXPECT_EQ(out, want);
    EXPECT_EQ(EC_KEY_priv2oct(k.get(), out.data(), 31), 0u);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    unsigned char *buf = nullptr;
    ASSERT_EQ(EC_KEY_private_to_buffer(k.get(), &buf), 32u);
    EXPECT_EQ(Bytes(buf, buf + 32), want);
    KVRL_CLEAR_FREE(buf, 32);

    // The octets and the setter take any value: the range is left to the
    // key checks (0 and n are stored, and the private check refuses them).
    Bytes n_oct(32), zero(32, 0);
    ASSERT_EQ(BN_bn2binpad(n, n_oct.data(), 32), 32);
    const int dirty = k->dirty_count;
    for (const Bytes &oct : {n_oct, zero}) {
        ASSERT_EQ(EC_KEY_oct2priv(k.get(), oct.data(), 32), 1);
        Bytes back(32);
        ASSERT_EQ(BN_bn2binpad(EC_KEY_get0_private_bn(k.get()), back.data(), 32), 32);
        EXPECT_EQ(back, oct);
        EXPECT_EQ(kvrl_ec_key_private_check(k.get()), 0);
        expect_error(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
    }
    EXPECT_EQ(k->dirty_count, dirty + 4);
    EXPECT_TRUE(BN_get_flags(EC_KEY_get0_private_bn(k.get()), BN_FLG_CONSTTIME));
    ASSERT_EQ(EC_KEY_store_private_bn(k.get(), n), 1);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_bn(k.get()), n), 0);
    // A null scalar removes the scalar.
    EXPECT_EQ(EC_KEY_store_private_bn(k.get(), nullptr), 0);
    EXPECT_EQ(EC_KEY_get0_private_bn(k.get()), nullptr);
    Key bare(EC_KEY_create());
    EXPECT_EQ(EC_KEY_store_private_bn(bare.get(), BN_value_one()), 0);
    EXPECT_EQ(EC_KEY_group_came_from_explicit(bare.get()), -1);
    EXPECT_EQ(EC_KEY_get_point_form(bare.get()), EC_POINT_FORM_UNCOMPRESSED);
}

TEST_F(EcKey, PublicPointSetters) {
    Key k = key_with(kP256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    const EC_GROUP *g = EC_KEY_get0_curve_group(k.get());
    // Compressed and hybrid encodings switch the group's form.
    for (int form : {EC_POINT_FORM_COMPRESSED, EC_POINT_FORM_HYBRID, EC_POINT_FORM_UNCOMPRESSED}) {
        unsigned char *buf = nullptr;
        const size_t len = EC_KEY_public_to_buffer(k.get(), form, &buf, nullptr);
        ASSERT_GT(len, 0u);
        Key other = key_on(kP256);
        EXPECT_EQ(EC_KEY_public_from_octets(other.get(), buf, len, nullptr), 1);
        EXPECT_EQ(EC_KEY_get_point_form(other.get()), form);
        EXPECT_EQ(EC_POINT_cmp(g, EC_KEY_get0_public_point(other.get()), EC_KEY_get0_public_point(k.get()), ctx()), 0);
        KVRL_FREE(buf);
    }
    // Affine coordinates: the key's own pass the key check; a point off the
    // curve fails in the setter and leaves the point alone.
    auto [x, y] = affine(g, EC_KEY_get0_public_point(k.get()));
    EXPECT_EQ(EC_KEY_set_public_key_affine_coordinates(k.get(), hex(x).get(), hex(y).get()), 1);
    const EC_POINT *before = EC_KEY_get0_public_point(k.get());
    Bn y1 = hex(y);
    ASSERT_TRUE(BN_add_word(y1.get(), 1));
    EXPECT_EQ(EC_KEY_set_public_key_affine_coordinates(k.get(), hex(x).get(), y1.get()), 0);
    ERR_clear_all();
    EXPECT_EQ(EC_KEY_get0_public_point(k.get()), before);
    // y + p names the same point but is out of range.
    Bn yp = hex(y);
    ASSERT_TRUE(BN_add(yp.get(), yp.get(), EC_GROUP_get0_field_bn(g)));
    EXPECT_EQ(EC_KEY_set_public_key_affine_coordinates(k.get(), hex(x).get(), yp.get()), 0);
    ERR_clear_all();
    EXPECT_EQ(EC_KEY_set_public_key_affine_coordinates(k.get(), nullptr, y1.get()), 0);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
}

TEST_F(EcKey, Sm2GroupFlag) {
    Key k(EC_KEY_create());
    EXPECT_EQ(EC_KEY_assign_group(k.get(), named(kSm2).get()), 1);
    EXPECT_EQ(EC_KEY_get_flag_bits(k.get()) & EC_KEY_FLAG_SM2_RANGE, EC_KEY_FLAG_SM2_RANGE);
    EXPECT_EQ(EC_KEY_assign_group(k.get(), named(kP256).get()), 1);
    EXPECT_EQ(EC_KEY_get_flag_bits(k.get()) & EC_KEY_FLAG_SM2_RANGE, EC_KEY_FLAG_SM2_RANGE);
    // The curve constructor does not set it.
    Key c = key_on(kSm2);
    EXPECT_EQ(EC_KEY_get_flag_bits(c.get()) & EC_KEY_FLAG_SM2_RANGE, 0u);
    EXPECT_EQ(EC_KEY_assign_group(k.get(), nullptr), 0);
    EXPECT_EQ(EC_KEY_get0_curve_group(k.get()), nullptr);
}

TEST_F(EcKey, CopyAndDuplicate) {
    Key src = key_with(kP256, "0A");
    Key dst = key_with(kP384, "0B");
    // A source with a point and no scalar: the destination's old scalar goes.
    Key pub_only(kvrl_ec_key_dup(src.get(), EC_KEY_SELECT_DOMAIN | EC_KEY_SELECT_PUBLIC));
    ASSERT_NE(pub_only, nullptr);
    EXPECT_EQ(EC_KEY_get0_private_bn(pub_only.get()), nullptr);
    ASSERT_EQ(EC_KEY_copy(dst.get(), pub_only.get()), dst.get());
    EXPECT_EQ(EC_KEY_get0_private_bn(dst.get()), nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_nid(EC_KEY_get0_curve_group(dst.get())), kP256);
    EXPECT_EQ(EC_KEY_check_key(dst.get()), 1);
    ASSERT_EQ(EC_KEY_copy(dst.get(), src.get()), dst.get());
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_bn(dst.get()), EC_KEY_get0_private_bn(src.get())), 0);
    EXPECT_EQ(EC_KEY_check_key(dst.get()), 1);
    EXPECT_EQ(EC_KEY_copy(dst.get(), nullptr), nullptr);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
    // The public point alone has no group to live on.
    EXPECT_EQ(kvrl_ec_key_dup(src.get(), EC_KEY_SELECT_PUBLIC), nullptr);
    Key full(EC_KEY_duplicate(src.get()));
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(EC_KEY_check_key(full.get()), 1);
}

// The octets a key writes by a DER or octet writer, empty on failure.
template <class K>
Bytes written(int (*i2x)(const K *, unsigned char **), const K *key) {
    unsigned char *out = nullptr;
    const int n = i2x(key, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    KOVREL_free(out);
    return b;
}

// A key's group settings (point form, ASN.1 flag) are the key's, however
// they are set: through the key, on the group it holds, or by decoding a
// point.  They show in what that key writes and in copies made of it,
// never in another key of the curve or in the next key made.
TEST_F(EcKey, GroupSettingsBelongToTheKey) {
    struct Change {
        const char *what;
        void (*apply)(EC_KEY *k);
        size_t point_len;
        bool explicit_params;
    };
    static const Change kChanges[] = {
        {"key's point form", [](EC_KEY *k) { EC_KEY_set_point_form(k, EC_POINT_FORM_COMPRESSED); }, 33, false},
        {"key's ASN.1 flag", [](EC_KEY *k) { EC_KEY_set_group_encoding_flag(k, EC_ENCODING_EXPLICIT); }, 65, true},
        {"group's point form",
         [](EC_KEY *k) {
             EC_GROUP_set_point_form(const_cast<EC_GROUP *>(EC_KEY_get0_curve_group(k)), EC_POINT_FORM_HYBRID);
         },
         65, false},
        {"group's ASN.1 flag",
         [](EC_KEY *k) {
             EC_GROUP_set_encoding_flag(const_cast<EC_GROUP *>(EC_KEY_get0_curve_group(k)), EC_ENCODING_EXPLICIT);
         },
         65, true},
        {"decoded point",
         [](EC_KEY *k) {
             unsigned char *c = nullptr;
             const size_t n = EC_KEY_public_to_buffer(k, EC_POINT_FORM_COMPRESSED, &c, nullptr);
             EXPECT_EQ(EC_KEY_public_from_octets(k, c, n, nullptr), 1);
             KOVREL_free(c);
         },
         33, false},
    };
    const Key plain = key_with(kP256, "0A");
    const Bytes plain_point = written(i2o_ECPublicKey, plain.get());
    const Bytes plain_params = written(i2d_ECParameters, plain.get());
    ASSERT_EQ(plain_point.size(), 65u);
    ASSERT_EQ(plain_params.size(), 10u);  // the curve's object identifier
    for (const Change &c : kChanges) {
        SCOPED_TRACE(c.what);
        Key other = key_with(kP256, "0A");
        Key changed = key_with(kP256, "0A");
        c.apply(changed.get());
        EXPECT_EQ(written(i2o_ECPublicKey, changed.get()).size(), c.point_len);
        EXPECT_EQ(written(i2d_ECParameters, changed.get()).size() > plain_params.size(), c.explicit_params);
        Key dup(EC_KEY_duplicate(changed.get()));
        Key copy = key_on(kP384);
        ASSERT_NE(dup, nullptr);
        ASSERT_EQ(EC_KEY_copy(copy.get(), changed.get()), copy.get());
        for (const EC_KEY *k : {dup.get(), copy.get()}) {
            EXPECT_EQ(written(i2o_ECPublicKey, k), written(i2o_ECPublicKey, changed.get()));
            EXPECT_EQ(written(i2d_ECParameters, k), written(i2d_ECParameters, changed.get()));
        }
        Key next = key_with(kP256, "0A");
        for (const EC_KEY *k : {other.get(), next.get()}) {
            EXPECT_EQ(written(i2o_ECPublicKey, k), plain_point);
            EXPECT_EQ(written(i2d_ECParameters, k), plain_params);
        }
        Group fresh = named(kP256);
        EXPECT_EQ(EC_GROUP_get_point_form(fresh.get()), EC_POINT_FORM_UNCOMPRESSED);
        EXPECT_EQ(EC_GROUP_get_encoding_flag(fresh.get()), EC_ENCODING_NAMED_CURVE);
    }
}

// Generation on a prime curve of each form, a binary curve and the SM2
// curve: the pair passes every check; a key that held a point keeps the
// object.
TEST_F(EcKey, GenerateAndCheck) {
    for (int nid : {kP256, kP521, kSecp256k1, kBrainpoolP320r1, kSect163k1, kSect283r1, kSm2}) {
        SCOPED_TRACE(nid);
        Key k = key_on(nid);
        ASSERT_EQ(EC_KEY_generate_key(k.get()), 1);
        const EC_POINT *q = EC_KEY_get0_public_point(k.get());
        EXPECT_EQ(EC_KEY_check_key(k.get()), 1);
        ASSERT_EQ(EC_KEY_generate_key(k.get()), 1);
        EXPECT_EQ(EC_KEY_get0_public_point(k.get()), q);
        EXPECT_EQ(EC_KEY_check_key(k.get()), 1);
        EXPECT_TRUE(BN_get_flags(EC_KEY_get0_private_bn(k.get()), BN_FLG_CONSTTIME));
    }
}

// The smallest groups: order 1, and order 2 in SM2 mode, leave nothing to
// draw.
TEST_F(EcKey, GenerateRefusesTinyOrders) {
    // y^2 = x^3 + x + 1 over GF(23), with (3, 10) on it.
    Group g(EC_GROUP_new_prime_curve(word(23).get(), word(1).get(), word(1).get(), nullptr));
    ASSERT_NE(g, nullptr);
    Point gen(EC_POINT_new(g.get()));
    ASSERT_TRUE(EC_POINT_set_affine_coordinates(g.get(), gen.get(), word(3).get(), word(10).get(), nullptr));
    for (auto [order, sm2] : {std::pair{1, false}, std::pair{2, true}}) {
        ASSERT_TRUE(EC_GROUP_set_generator(g.get(), gen.get(), word(order).get(), word(1).get()));
        Key k(EC_KEY_create());
        ASSERT_TRUE(EC_KEY_assign_group(k.get(), g.get()));
        if (sm2) {
            EC_KEY_add_flags(k.get(), EC_KEY_FLAG_SM2_RANGE);
        }
        EXPECT_EQ(EC_KEY_generate_key(k.get()), 0);
        expect_error(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
    }
}

TEST_F(EcKey, ChecksRefuseBadKeys) {
    Key k = key_with(kP256, "1234");
    const EC_GROUP *g = EC_KEY_get0_curve_group(k.get());
    const BIGNUM *n = EC_GROUP_get0_order_bn(g);
    // A scalar of the order or zero, put in past the setter.
    for (const BIGNUM *bad : {n, static_cast<const BIGNUM *>(BN_new())}) {
        Key b(EC_KEY_duplicate(k.get()));
        ASSERT_TRUE(BN_copy(b->private_scalar, bad));
        EXPECT_EQ(kvrl_ec_key_private_check(b.get()), 0);
        expect_error(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
        if (BN_is_zero(bad)) {
            BN_free(const_cast<BIGNUM *>(bad));
        }
    }
    // A point that does not belong to the scalar.
    Key other = key_with(kP256, "1235");
    Key mixed(EC_KEY_duplicate(k.get()));
    ASSERT_TRUE(EC_KEY_store_public_point(mixed.get(), EC_KEY_get0_public_point(other.get())));
    EXPECT_EQ(EC_KEY_check_key(mixed.get()), 0);
    expect_error(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
    // The point at infinity.
    Point inf(EC_POINT_new(g));
    ASSERT_TRUE(EC_POINT_set_to_infinity(g, inf.get()));
    ASSERT_TRUE(EC_KEY_store_public_point(mixed.get(), inf.get()));
    EXPECT_EQ(EC_KEY_check_key(mixed.get()), 0);
    expect_error(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
    // The SM2 flag narrows generation only: n - 1 passes the private check
    // with or without it.
    Key s = key_on(kSm2);
    Bn last(BN_dup(EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(s.get()))));
    ASSERT_TRUE(BN_sub_word(last.get(), 1));
    ASSERT_TRUE(EC_KEY_store_private_bn(s.get(), last.get()));
    EXPECT_EQ(kvrl_ec_key_private_check(s.get()), 1);
    EC_KEY_add_flags(s.get(), EC_KEY_FLAG_SM2_RANGE);
    EXPECT_EQ(kvrl_ec_key_private_check(s.get()), 1);
}

// Derivation from input keying material fills the key's own objects; on a
// curve without a DHKEM, or with too little input, it fails and leaves no
// scalar (even one the key held) and the point at infinity.
TEST_F(EcKey, GenerateFromIkm) {
    const Bytes ikm(66, 0x5A);
    Key k = key_with(kP256, "1234");
    const EC_POINT *q = EC_KEY_get0_public_point(k.get());
    const int dirty = k->dirty_count;
    ASSERT_EQ(kvrl_ec_key_generate_from_ikm(k.get(), ikm.data(), 32), 1);
    EXPECT_EQ(EC_KEY_get0_public_point(k.get()), q);
    EXPECT_GT(k->dirty_count, dirty);
    EXPECT_EQ(EC_KEY_check_key(k.get()), 1);
    struct Case {
        int nid;
        size_t len;
    };
    for (const Case &c : {Case{kSecp256k1, 66}, Case{kP384, 47}}) {
        SCOPED_TRACE(c.nid);
        Key f = key_with(c.nid, "1234");
        EXPECT_EQ(kvrl_ec_key_generate_from_ikm(f.get(), ikm.data(), c.len), 0);
        EXPECT_EQ(EC_KEY_get0_private_bn(f.get()), nullptr);
        ASSERT_NE(EC_KEY_get0_public_point(f.get()), nullptr);
        EXPECT_TRUE(EC_POINT_is_at_infinity(EC_KEY_get0_curve_group(f.get()), EC_KEY_get0_public_point(f.get())));
        ERR_clear_all();
    }
    // A bare key gets a new scalar and point.
    Key bare = key_on(kP521);
    ASSERT_EQ(kvrl_ec_key_generate_from_ikm(bare.get(), ikm.data(), ikm.size()), 1);
    EXPECT_EQ(EC_KEY_check_key(bare.get()), 1);
}

// sect163k1 has cofactor 2: (0, 1) is its point of order 2 (b = 1), on the
// curve but not in the group of prime order.
TEST_F(EcKey, PublicCheckRefusesSmallOrder) {
    Key k = key_on(kSect163k1);
    const EC_GROUP *g = EC_KEY_get0_curve_group(k.get());
    Point p(EC_POINT_new(g));
    ASSERT_TRUE(EC_POINT_set_affine_coordinates(g, p.get(), word(0).get(), word(1).get(), nullptr));
    ASSERT_TRUE(EC_KEY_store_public_point(k.get(), p.get()));
    EXPECT_EQ(kvrl_ec_key_public_check_quick(k.get(), nullptr), 1);
    EXPECT_EQ(kvrl_ec_key_public_check(k.get(), nullptr), 0);
    expect_error(ERR_LIB_EC, EC_R_WRONG_ORDER);
}

// ---------------------------------------------------------------------------
// ECDH

int nid_of(const std::string &curve) {
    static const std::map<std::string, int> kCurves = {
        {"secp224r1", kP224},  {"secp256r1", kP256},  {"secp384r1", kP384},  {"secp521r1", kP521}, {"P-192", kP192},
        {"K-163", kSect163k1}, {"B-163", kSect163r2}, {"K-233", kSect233k1}, {"K-283", 729},       {"K-409", 731},
    };
    auto it = kCurves.find(curve);
    return it == kCurves.end() ? 0 : it->second;
}

// The shared secret of d (hex, possibly with a sign octet) and the peer's
// point octets, or nothing when any step refuses.
std::optional<Bytes> ecdh(int nid, const std::string &d, const Bytes &peer_oct, bool cofactor = false) {
    Key k = key_on(nid);
    const EC_GROUP *g = EC_KEY_get0_curve_group(k.get());
    if (!EC_KEY_store_private_bn(k.get(), hex(d).get())) {
        return std::nullopt;
    }
    if (cofactor) {
        EC_KEY_add_flags(k.get(), EC_KEY_FLAG_COFACTOR_ECDH);
    }
    Point peer(EC_POINT_new(g));
    if (!EC_POINT_oct2point(g, peer.get(), peer_oct.data(), peer_oct.size(), nullptr)) {
        return std::nullopt;
    }
    Bytes out(80);
    const int n = ECDH_compute_key(out.data(), out.size(), peer.get(), k.get(), nullptr);
    if (n <= 0) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

class Ecdh : public EcTest {};

// One Wycheproof file of raw peer points per case.  Every case that must be
// refused runs; of the others every stride-th, so that the two long curves'
// ladders stay within a test's time under emulation.
struct EcpointFile {
    const char *name;
    int stride;
};
class EcdhWycheproof : public EcTest, public ::testing::WithParamInterface<EcpointFile> {};

TEST_P(EcdhWycheproof, Ecpoint) {
    const std::string file = GetParam().name;
    const int stride = GetParam().stride;
    int seen = 0;
    const Json doc = Json::parse_file(kvrl_test::vector_path("wycheproof/" + file));
    size_t valid = 0;
    for (const Json &group : doc["testGroups"].array()) {
        const int nid = nid_of(group["curve"].str());
        ASSERT_NE(nid, 0);
        for (const Json &t : group["tests"].array()) {
            SCOPED_TRACE(file + " #" + std::to_string(t["tcId"].integer()) + " " + t["comment"].str());
            const std::string &result = t["result"].str();
            if (result != "invalid" && seen++ % stride != 0) {
                continue;
            }
            const auto got = ecdh(nid, t["private"].str(), t.hex("public"));
            ERR_clear_all();
            if (result == "valid") {
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, t.hex("shared"));
                ++valid;
            } else if (result == "invalid") {
                EXPECT_FALSE(got.has_value());
            } else if (got.has_value()) {
                EXPECT_EQ(*got, t.hex("shared"));
            }
        }
    }
    EXPECT_GT(valid, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, EcdhWycheproof,
                         ::testing::Values(EcpointFile{"ecdh_secp224r1_ecpoint_test.json", 1},
                                           EcpointFile{"ecdh_secp256r1_ecpoint_test.json", 1},
                                           EcpointFile{"ecdh_secp384r1_ecpoint_test.json", 4},
                                           EcpointFile{"ecdh_secp521r1_ecpoint_test.json", 8}));

// The cofactor primitive of SP 800-56A section 5.7.1.2 (cofactor 2 on the
// binary curves).
TEST_F(Ecdh, AcvpCdhComponent) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/kas_ecc_cdh_component.json"));
    size_t count = 0;
    for (const Json &group : doc["testGroups"].array()) {
        const int nid = nid_of(group["curve"].str());
        ASSERT_NE(nid, 0) << group["curve"].str();
        for (const Json &t : group["tests"].array()) {
            SCOPED_TRACE(t["tcId"].integer());
            Group g = named(nid);
            Point q(EC_POINT_new(g.get()));
            const bool on = EC_POINT_set_affine_coordinates(g.get(), q.get(), hex(t["publicServerX"].str()).get(),
                                                            hex(t["publicServerY"].str()).get(), nullptr);
            ERR_clear_all();
            std::optional<Bytes> got;
            if (on) {
                unsigned char *oct = nullptr;
                const size_t len =
                    EC_POINT_to_alloc_octets(g.get(), q.get(), EC_POINT_FORM_UNCOMPRESSED, &oct, nullptr);
                got = ecdh(nid, t["privateIut"].str(), Bytes(oct, oct + len), true);
                KVRL_FREE(oct);
                ERR_clear_all();
            }
            if (t["testPassed"].boolean()) {
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, t.hex("z"));
                ++count;
            } else {
                EXPECT_FALSE(got.has_value() && *got == t.hex("z"));
            }
        }
    }
    EXPECT_GT(count, 0u);
}

// ACVP KAS-ECC-SSC: the shared secret Z of the static unified scheme
// (C(0e, 2s) of SP 800-56A, no KDF), the cofactor primitive over the IUT's
// static key and the server's static point.  A failing case is one whose Z
// was changed: ours must differ from it.  The full MQV groups are left
// out: MQV is not built.
TEST_F(Ecdh, AcvpSscStaticUnified) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/kas_ecc_ssc.json"));
    size_t passing = 0, failing = 0;
    for (const Json &group : doc["testGroups"].array()) {
        if (group["scheme"].str() != "staticUnified") {
            continue;
        }
        const int nid = nid_of(group["domainParameterGenerationMode"].str());
        ASSERT_NE(nid, 0) << group["domainParameterGenerationMode"].str();
        Group g = named(nid);
        for (const Json &t : group["tests"].array()) {
            SCOPED_TRACE(t["tcId"].integer());
            Point q(EC_POINT_new(g.get()));
            ASSERT_EQ(1, EC_POINT_set_affine_coordinates(g.get(), q.get(), hex(t["staticPublicServerX"].str()).get(),
                                                         hex(t["staticPublicServerY"].str()).get(), nullptr));
            unsigned char *oct = nullptr;
            const size_t len = EC_POINT_to_alloc_octets(g.get(), q.get(), EC_POINT_FORM_UNCOMPRESSED, &oct, nullptr);
            const auto z = ecdh(nid, t["staticPrivateIut"].str(), Bytes(oct, oct + len), true);
            KVRL_FREE(oct);
            ASSERT_TRUE(z.has_value());
            if (t["testPassed"].boolean()) {
                EXPECT_EQ(*z, t.hex("z"));
                ++passing;
            } else {
                EXPECT_NE(*z, t.hex("z"));
                ++failing;
            }
        }
    }
    EXPECT_EQ(passing, 9u);
    EXPECT_EQ(failing, 1u);
}

// Output lengths, the point at infinity, a point of another curve, the
// cofactor flag on a curve of cofactor 1, and the KDF callback.
extern "C" void *copy_kdf(const void *in, size_t in_len, void *out, size_t *out_len) {
    *out_len = std::min(*out_len, in_len);
    std::memcpy(out, in, *out_len);
    return out;
}
extern "C" void *failing_kdf(const void *, size_t, void *out, size_t *out_len) {
    std::memset(out, 0x5A, *out_len);
    return nullptr;
}

TEST_F(Ecdh, EdgeCases) {
    Key a = key_with(kP521, "01");
    Key b = key_with(kP521, "02");
    const EC_POINT *qb = EC_KEY_get0_public_point(b.get());
    Bytes out(100);
    // A secret of d = 1 against 2G: the x of 2G, always 66 octets.
    ASSERT_EQ(ECDH_compute_key(out.data(), out.size(), qb, a.get(), nullptr), 66);
    Bytes full(out.begin(), out.begin() + 66);
    EXPECT_EQ(ECDH_compute_key(out.data(), 10, qb, a.get(), nullptr), 10);
    EXPECT_EQ(ECDH_compute_key(out.data(), 0, qb, a.get(), nullptr), 0);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(ECDH_compute_key(out.data(), size_t{0x80000000u}, qb, a.get(), nullptr), 0);
    expect_error(ERR_LIB_EC, EC_R_INVALID_OUTPUT_LENGTH);
    // Cofactor 1: the same secret with the flag.
    EC_KEY_add_flags(a.get(), EC_KEY_FLAG_COFACTOR_ECDH);
    Bytes again(66);
    ASSERT_EQ(ECDH_compute_key(again.data(), 66, qb, a.get(), copy_kdf), 66);
    EXPECT_EQ(again, full);
    // A failing KDF: 0, and nothing of its output left.
    EXPECT_EQ(ECDH_compute_key(again.data(), 66, qb, a.get(), failing_kdf), 0);
    EXPECT_EQ(again, Bytes(66, 0));
    // The point at infinity.
    const EC_GROUP *g = EC_KEY_get0_curve_group(a.get());
    Point inf(EC_POINT_new(g));
    ASSERT_TRUE(EC_POINT_set_to_infinity(g, inf.get()));
    EXPECT_EQ(ECDH_compute_key(out.data(), out.size(), inf.get(), a.get(), nullptr), 0);
    expect_newest_error(ERR_LIB_EC, EC_R_POINT_ARITHMETIC_FAILURE);
    // A point off the curve is refused before any multiplication.
    Point off(EC_POINT_new(g));
    ASSERT_TRUE(
        EC_POINT_set_Jprojective_coordinates_GFp(g, off.get(), word(1).get(), word(1).get(), word(1).get(), nullptr));
    EXPECT_EQ(ECDH_compute_key(out.data(), out.size(), off.get(), a.get(), nullptr), 0);
    expect_error(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
    // No private scalar.
    Key pub(kvrl_ec_key_dup(b.get(), EC_KEY_SELECT_DOMAIN | EC_KEY_SELECT_PUBLIC));
    EXPECT_EQ(ECDH_compute_key(out.data(), out.size(), qb, pub.get(), nullptr), 0);
    expect_error(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
}

// Two generated keys agree.
TEST_F(Ecdh, GeneratedPairsAgree) {
    for (int nid : {kP256, kSecp256k1, kBrainpoolP512r1, kSect283r1}) {
        SCOPED_TRACE(nid);
        Key a = key_on(nid), b = key_on(nid);
        ASSERT_TRUE(EC_KEY_generate_key(a.get()) && EC_KEY_generate_key(b.get()));
        Bytes ab(72), ba(72);
        const int n = ECDH_compute_key(ab.data(), ab.size(), EC_KEY_get0_public_point(b.get()), a.get(), nullptr);
        ASSERT_GT(n, 0);
        ASSERT_EQ(ECDH_compute_key(ba.data(), ba.size(), EC_KEY_get0_public_point(a.get()), b.get(), nullptr), n);
        EXPECT_EQ(ab, ba);
    }
}

}  // namespace
}  // namespace ec_test
