// The hybrid ML-KEM groups through EVP_PKEY, by name (over X25519, X448,
// P-256, P-384 and curveSM2): key management (generation, the concatenated
// encodings, import and export, the refusals), the KEM contract, and the
// share layout checked by composing the ML-KEM and Diffie-Hellman results
// by hand.
#include "test/providers/implementations/ec_support.h"

#include <string>

namespace {

using kvrl_test::oldest_error;
using kvrl_test::to_hex;
using namespace kvrl_test::ec;

class MlxKem : public PkeyTest {};

constexpr int kPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;

// A group: its ML-KEM variant, the key type and group of its curve part
// (no group: a raw key), the hybrid's and the parts' lengths, and whether
// the ML-KEM part comes first.
struct Group {
    const char *name, *ml_kem, *curve, *group;
    size_t pub, priv, ct, secret, ml_pub, ml_priv, ml_ct, x_pub, x_priv, x_secret;
    bool ml_first;
    int bits;
};
// clang-format off
const Group kGroups[] = {
    {"X25519MLKEM768",     "ML-KEM-768",  "X25519",   nullptr, 1216, 2432, 1120, 64, 1184, 2400, 1088, 32, 32, 32, true,  768},
    {"X448MLKEM1024",      "ML-KEM-1024", "X448",     nullptr, 1624, 3224, 1624, 88, 1568, 3168, 1568, 56, 56, 56, true,  1024},
    {"SecP256r1MLKEM768",  "ML-KEM-768",  "EC",       "P-256", 1249, 2432, 1153, 64, 1184, 2400, 1088, 65, 32, 32, false, 768},
    {"SecP384r1MLKEM1024", "ML-KEM-1024", "EC",       "P-384", 1665, 3216, 1665, 80, 1568, 3168, 1568, 97, 48, 48, false, 1024},
    {"curveSM2MLKEM768",   "ML-KEM-768",  "curveSM2", "SM2",   1249, 2432, 1153, 64, 1184, 2400, 1088, 65, 32, 32, false, 768},
};
// clang-format on

// The curve part of a group from its private scalar or raw key (priv) or
// from its encoded public key.
Key curve_key(const Group &g, const Bytes &bytes, bool priv) {
    if (g.group == nullptr) {
        return raw_key(g.curve, bytes, priv);
    }
    return priv ? ec_key(g.group, {}, to_hex(bytes), g.curve) : ec_key(g.group, bytes, "", g.curve);
}

TEST_F(MlxKem, KeyManagement) {
    for (const Group &g : kGroups) {
        SCOPED_TRACE(g.name);
        Key key = generate(g.name);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), g.bits);
        EXPECT_EQ(EVP_PKEY_get_size(key.get()), static_cast<int>(g.ct));
        const Bytes pub = octets_param(key.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
        const Bytes priv = octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY);
        ASSERT_EQ(pub.size(), g.pub);
        ASSERT_EQ(priv.size(), g.priv);
        if (!g.ml_first) {
            EXPECT_EQ(pub[0], 0x04);  // the uncompressed point first
        }

        // Export and import, by key pair and by public key.
        Params pair = export_params(key.get(), kPair);
        ASSERT_NE(pair, nullptr);
        Key back = from_params(g.name, kPair, pair.get());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
        EXPECT_EQ(octets_param(back.get(), KVRL_PKEY_PARAM_PRIV_KEY), priv);
        Key pub_only = from_octets(g.name, KVRL_PKEY_PARAM_PUB_KEY, pub, kPub);
        ASSERT_NE(pub_only, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), pub_only.get()), 1);
        EXPECT_TRUE(octets_param(pub_only.get(), KVRL_PKEY_PARAM_PRIV_KEY).empty());
        ERR_clear_all();
        Key from_priv = from_octets(g.name, KVRL_PKEY_PARAM_PRIV_KEY, priv, kPair);
        ASSERT_NE(from_priv, nullptr);
        EXPECT_EQ(octets_param(from_priv.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY), pub);
        Key dup(EVP_PKEY_dup(key.get()));
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), dup.get()), 1);
        Key other = generate(g.name);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), other.get()), 0);

        // Wrong lengths; a correctly sized public key beside a private one
        // is not used: the public key follows from the private parts,
        // whichever key the given one belongs to.
        const Bytes short_pub(pub.begin(), pub.end() - 1);
        EXPECT_EQ(from_octets(g.name, KVRL_PKEY_PARAM_PUB_KEY, short_pub, kPub), nullptr);
        EXPECT_EQ(take_reason(), PROV_R_INVALID_KEY_LENGTH);
        const Bytes other_pub = octets_param(other.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
        for (const Bytes *given : {&other_pub, &pub}) {
            KVRL_PARAM both[] = {
                KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t *>(priv.data()), priv.size()),
                KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(given->data()),
                                             given->size()),
                KVRL_PARAM_make_end()};
            Key imported = from_params(g.name, kPair, both);
            ASSERT_NE(imported, nullptr) << oldest_error().reason;
            EXPECT_EQ(octets_param(imported.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY), pub);
            EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), imported.get()), 1);
            const Encapsulated e = encapsulate(key.get());
            EXPECT_EQ(decapsulate(imported.get(), e.enc), e.secret);
        }
        EXPECT_EQ(ERR_peek_newest_code(), 0u);

        // Key material is not replaced.
        EXPECT_EQ(EVP_PKEY_set1_encoded_pubkey(key.get(), other_pub.data(), other_pub.size()), 0);
        EXPECT_EQ(oldest_error().data, "keys cannot be mutated");
        ERR_clear_all();
    }
}

TEST_F(MlxKem, ContractHoldsForBothGroups) {
    for (const Group &g : kGroups) {
        check_kem(g.name, g.ct, g.secret);
    }
}

// The layout by hand.  With ML-KEM first (X25519, X448), the first Nct
// bytes of enc decapsulate with the ML-KEM part of the private key to the
// first 32 bytes of the secret, and the rest of enc is an ephemeral public
// key whose exchange with the curve part gives the rest of the secret; on
// the NIST curves and curveSM2 the curve's shares come first.
TEST_F(MlxKem, ShareLayoutComposesByHand) {
    for (const Group &g : kGroups) {
        SCOPED_TRACE(g.name);
        Key key = generate(g.name);
        ASSERT_NE(key, nullptr);
        const Bytes priv = octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY);
        const Encapsulated e = encapsulate(key.get());
        ASSERT_EQ(e.enc.size(), g.ct);
        ASSERT_EQ(e.secret.size(), g.secret);
        EXPECT_EQ(decapsulate(key.get(), e.enc), e.secret);

        const size_t ml_priv_at = g.ml_first ? 0 : g.x_priv, x_priv_at = g.ml_first ? g.ml_priv : 0;
        const size_t ml_ct_at = g.ml_first ? 0 : g.x_pub, x_pub_at = g.ml_first ? g.ml_ct : 0;
        const size_t ml_ss_at = g.ml_first ? 0 : g.x_secret, x_ss_at = g.ml_first ? 32 : 0;
        const auto part = [](const Bytes &b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); };
        Key ml = from_octets(g.ml_kem, KVRL_PKEY_PARAM_PRIV_KEY, part(priv, ml_priv_at, g.ml_priv), kPair);
        ASSERT_NE(ml, nullptr);
        EXPECT_EQ(decapsulate(ml.get(), part(e.enc, ml_ct_at, g.ml_ct)), part(e.secret, ml_ss_at, 32));
        Key x = curve_key(g, part(priv, x_priv_at, g.x_priv), true);
        Key eph = curve_key(g, part(e.enc, x_pub_at, g.x_pub), false);
        ASSERT_TRUE(x != nullptr && eph != nullptr);
        EXPECT_EQ(derive(x.get(), eph.get()), part(e.secret, x_ss_at, g.x_secret));

        // One byte short.
        Bytes out(g.secret);
        size_t len = out.size();
        Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_decapsulate(d.get(), nullptr), 1);
        EXPECT_NE(EVP_PKEY_decapsulate(d.get(), out.data(), &len, e.enc.data(), e.enc.size() - 1), 1);
        EXPECT_EQ(take_reason(), PROV_R_WRONG_CIPHERTEXT_SIZE);
    }
}

// A public key alone encapsulates; it cannot be made ready to decapsulate.
TEST_F(MlxKem, PublicKeyEncapsulatesOnly) {
    for (const char *name : {"X25519MLKEM768", "SecP256r1MLKEM768"}) {
        SCOPED_TRACE(name);
        Key key = generate(name);
        ASSERT_NE(key, nullptr);
        Key pub = from_octets(name, KVRL_PKEY_PARAM_PUB_KEY,
                              octets_param(key.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY), kPub);
        ASSERT_NE(pub, nullptr);
        const Encapsulated e = encapsulate(pub.get());
        EXPECT_EQ(decapsulate(key.get(), e.enc), e.secret);
        Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, pub.get(), nullptr));
        EXPECT_NE(EVP_PKEY_init_decapsulate(d.get(), nullptr), 1);
        EXPECT_EQ(take_reason(), PROV_R_MISSING_KEY);
    }
}

// On the curves, a point off the curve in the curve's share of enc fails
// the decapsulation (the peer check), where a changed ML-KEM ciphertext
// only gives another secret (implicit rejection).
TEST_F(MlxKem, BadCurveShareFails) {
    Key key = generate("SecP384r1MLKEM1024");
    ASSERT_NE(key, nullptr);
    const Encapsulated e = encapsulate(key.get());
    ASSERT_EQ(e.enc.size(), 1665u);
    Bytes off = e.enc;
    off[96] ^= 0x01;  // the point's last byte
    EXPECT_TRUE(decapsulate(key.get(), off).empty());
    ERR_clear_all();
    Bytes changed = e.enc;
    changed[97 + 10] ^= 0x01;  // inside the ML-KEM ciphertext
    const Bytes other = decapsulate(key.get(), changed);
    ASSERT_EQ(other.size(), 80u);
    EXPECT_EQ(Bytes(other.begin(), other.begin() + 48), Bytes(e.secret.begin(), e.secret.begin() + 48));
    EXPECT_NE(Bytes(other.begin() + 48, other.end()), Bytes(e.secret.begin() + 48, e.secret.end()));
}

}  // namespace
