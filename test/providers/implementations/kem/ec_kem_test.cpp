// DHKEM over the NIST curves through EVP_PKEY, by name ("EC" and its other
// names): the KEM contract on P-256, P-384 and P-521, the RFC 9180
// appendix A vectors of DHKEM(P-256, HKDF-SHA256) and DHKEM(P-521,
// HKDF-SHA512) in every mode (the ephemeral key from ikmE as "ikme"),
// P-384 by round trip, and the refusals.
#include "test/providers/implementations/ec_support.h"

#include <kovrel/hpke.h>

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::ec;

class EcKem : public PkeyTest {};

// The init settings: operation "DHKEM" and, when given, the ephemeral
// key's input keying material.
struct Settings {
    Bytes ikm;
    char op[6] = "DHKEM";
    std::vector<KVRL_PARAM> p;
    explicit Settings(Bytes ikme = {}) : ikm(std::move(ikme)) {
        p.push_back(KVRL_PARAM_make_utf8_string("operation", op, 0));
        if (!ikm.empty()) {
            p.push_back(KVRL_PARAM_make_octet_string("ikme", ikm.data(), ikm.size()));
        }
        p.push_back(KVRL_PARAM_make_end());
    }
    const KVRL_PARAM *get() const { return p.data(); }
};

Encapsulated auth_encapsulate(EVP_PKEY *to, EVP_PKEY *sender, const Settings &s) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, to, nullptr));
    size_t el = 0, sl = 0;
    if (c == nullptr || EVP_PKEY_init_auth_encapsulate(c.get(), sender, s.get()) != 1 ||
        EVP_PKEY_encapsulate(c.get(), nullptr, &el, nullptr, &sl) != 1) {
        return {};
    }
    Encapsulated e{Bytes(el), Bytes(sl)};
    if (EVP_PKEY_encapsulate(c.get(), e.enc.data(), &el, e.secret.data(), &sl) != 1) {
        return {};
    }
    return e;
}

Bytes auth_decapsulate(EVP_PKEY *key, EVP_PKEY *sender, const Bytes &enc) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    const Settings s;
    size_t len = 64;
    Bytes out(len);
    if (c == nullptr || EVP_PKEY_init_auth_decapsulate(c.get(), sender, s.get()) != 1 ||
        EVP_PKEY_decapsulate(c.get(), out.data(), &len, enc.data(), enc.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

struct Curve {
    const char *group;
    size_t npk, nsecret, nsk;
};
constexpr Curve kCurves[] = {{"P-256", 65, 32, 32}, {"P-384", 97, 48, 48}, {"P-521", 133, 64, 66}};

TEST_F(EcKem, ContractHoldsOnTheThreeCurves) {
    for (const Curve &c : kCurves) {
        SCOPED_TRACE(c.group);
        Params gen = curve(c.group);
        Options opt;
        opt.gen_params = gen.get();
        check_kem("EC", c.npk, c.nsecret, opt);
    }
    // Every name of the row reaches the KEM.
    for (const char *name : {"EC", "id-ecPublicKey", "1.2.840.10045.2.1"}) {
        EVP_KEM *kem = EVP_KEM_fetch_named(nullptr, name, nullptr);
        EXPECT_NE(kem, nullptr) << name;
        EVP_KEM_release(kem);
    }
}

// RFC 9180 appendix A: every DHKEM(P-256) and DHKEM(P-521) vector (base
// and PSK modes use Encap/Decap, auth and auth-PSK modes
// AuthEncap/AuthDecap).
TEST_F(EcKem, Rfc9180Vectors) {
    const Json doc = Json::parse_file(vector_path("hpke/rfc9180-appendix-a.json"));
    int p256 = 0, p521 = 0;
    for (const Json &v : doc.array()) {
        const long long kem = v["kem_id"].integer();
        if (kem != KVRL_HPKE_KEM_ID_P256 && kem != KVRL_HPKE_KEM_ID_P521) {
            continue;
        }
        SCOPED_TRACE(v["_suite"].str() + " mode " + std::to_string(v["mode"].integer()));
        (kem == KVRL_HPKE_KEM_ID_P256 ? p256 : p521)++;
        const char *group = kem == KVRL_HPKE_KEM_ID_P256 ? "P-256" : "P-521";
        const bool auth = v["mode"].integer() >= 2;
        Key recipient = ec_key(group, v.hex("pkRm"), v["skRm"].str());
        Key recipient_pub = ec_key(group, v.hex("pkRm"));
        ASSERT_TRUE(recipient != nullptr && recipient_pub != nullptr);
        const Settings s(v.hex("ikmE"));
        Encapsulated e;
        Bytes back;
        if (auth) {
            Key sender = ec_key(group, v.hex("pkSm"), v["skSm"].str());
            Key sender_pub = ec_key(group, v.hex("pkSm"));
            ASSERT_TRUE(sender != nullptr && sender_pub != nullptr);
            e = auth_encapsulate(recipient_pub.get(), sender.get(), s);
            back = auth_decapsulate(recipient.get(), sender_pub.get(), e.enc);
        } else {
            e = encapsulate(recipient_pub.get(), s.get());
            back = decapsulate(recipient.get(), e.enc, Settings().get());
        }
        EXPECT_EQ(to_hex(e.enc), v["enc"].str());
        EXPECT_EQ(to_hex(e.secret), v["shared_secret"].str());
        EXPECT_EQ(to_hex(back), v["shared_secret"].str());
    }
    EXPECT_EQ(p256, 12);
    EXPECT_EQ(p521, 4);
}

// P-384 has no published DHKEM vector: a fixed ikme gives one answer,
// which both forms decapsulate; the authenticated secret differs from the
// base one and needs the sender's key.
TEST_F(EcKem, P384RoundTripInBothModes) {
    Params gen = curve("P-384");
    Key r = generate("EC", gen.get()), snd = generate("EC", gen.get()), other = generate("EC", gen.get());
    ASSERT_TRUE(r != nullptr && snd != nullptr && other != nullptr);
    const Settings s(Bytes(48, 0x11));
    const Encapsulated base = encapsulate(r.get(), s.get());
    ASSERT_EQ(base.enc.size(), 97u);
    ASSERT_EQ(base.secret.size(), 48u);
    EXPECT_EQ(base.enc[0], 0x04);
    EXPECT_EQ(encapsulate(r.get(), s.get()).enc, base.enc);
    EXPECT_EQ(decapsulate(r.get(), base.enc), base.secret);

    const Encapsulated a = auth_encapsulate(r.get(), snd.get(), s);
    ASSERT_EQ(a.enc, base.enc);
    EXPECT_NE(a.secret, base.secret);
    EXPECT_EQ(auth_decapsulate(r.get(), snd.get(), a.enc), a.secret);
    EXPECT_NE(auth_decapsulate(r.get(), other.get(), a.enc), a.secret);
    ERR_clear_all();
}

// The reason and data text of the oldest error, then an empty queue.
kvrl_test::Raised take_error() {
    const kvrl_test::Raised r = oldest_error();
    ERR_clear_all();
    return r;
}

TEST_F(EcKem, Refusals) {
    Params p256 = curve("P-256"), p384 = curve("P-384");
    Key r = generate("EC", p256.get()), snd384 = generate("EC", p384.get());
    ASSERT_TRUE(r != nullptr && snd384 != nullptr);
    const Encapsulated e = encapsulate(r.get());
    ASSERT_EQ(e.enc.size(), 65u);
    EXPECT_EQ(e.enc[0], 0x04);

    // An enc of the wrong length, a point in another form (the hybrid form
    // 0x06 of the same point), and a point off the curve.
    EXPECT_TRUE(decapsulate(r.get(), Bytes(e.enc.begin(), e.enc.end() - 1)).empty());
    kvrl_test::Raised bad = take_error();
    EXPECT_EQ(bad.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(bad.data, "Invalid enc public key");
    Bytes hybrid = e.enc;
    hybrid[0] = static_cast<uint8_t>(0x06 | (e.enc.back() & 1));
    EXPECT_TRUE(decapsulate(r.get(), hybrid).empty());
    bad = take_error();
    EXPECT_EQ(bad.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(bad.data, "Invalid enc public key");
    Bytes off = e.enc;
    off[64] ^= 0x01;
    EXPECT_TRUE(decapsulate(r.get(), off).empty());
    ERR_clear_all();

    // A sender on another curve.
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, r.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_auth_encapsulate(c.get(), snd384.get(), nullptr), 1);
    EXPECT_EQ(take_error().reason, PROV_R_MISMATCHING_DOMAIN_PARAMETERS);

    // A curve without a DHKEM.
    Params k1 = curve("secp256k1");
    Key other = generate("EC", k1.get());
    ASSERT_NE(other, nullptr);
    Ctx k(EVP_PKEY_CTX_new_for_key(nullptr, other.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_init_encapsulate(k.get(), nullptr), -2);
    ERR_clear_all();

    // An unknown operation name; "dhkem" in lower case is accepted.
    char rsasve[] = "RSASVE", lower[] = "dhkem";
    KVRL_PARAM op[] = {KVRL_PARAM_make_utf8_string("operation", rsasve, 0), KVRL_PARAM_make_end()};
    Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, r.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_encapsulate(d.get(), op), 1);
    ERR_clear_all();
    op[0] = KVRL_PARAM_make_utf8_string("operation", lower, 0);
    EXPECT_EQ(encapsulate(r.get(), op).enc.size(), 65u);

    // Too short an ikme for the curve.
    const Settings shorter(Bytes(31, 7));
    EXPECT_TRUE(encapsulate(r.get(), shorter.get()).enc.empty());
    EXPECT_EQ(take_error().reason, PROV_R_INVALID_INPUT_LENGTH);

    // A public key alone is no sender for the authenticated encapsulation
    // (refused without a reason of its own); a key of domain parameters
    // alone is none for the decapsulation.
    Key snd = generate("EC", p256.get());
    Key snd_pub = public_only(snd.get());
    ASSERT_NE(snd_pub, nullptr);
    ERR_clear_all();
    Ctx f(EVP_PKEY_CTX_new_for_key(nullptr, r.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_auth_encapsulate(f.get(), snd_pub.get(), nullptr), 1);
    EXPECT_EQ(take_error().reason, 0);
    Key params_only = from_params("EC", KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, p256.get());
    ASSERT_NE(params_only, nullptr);
    Ctx g(EVP_PKEY_CTX_new_for_key(nullptr, r.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_auth_decapsulate(g.get(), params_only.get(), nullptr), 1);
    EXPECT_EQ(take_error().reason, PROV_R_NOT_A_PUBLIC_KEY);
}

// The key store takes any scalar.  One that is the group's order passes
// the check (which tests for zero), and decapsulating with it gives no
// secret: its multiple of any point is the point at infinity.
TEST_F(EcKem, ScalarOfTheOrderGivesNoSecret) {
    Params p256 = curve("P-256");
    Key r = generate("EC", p256.get());
    ASSERT_NE(r, nullptr);
    const Bytes pub = octets_param(r.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
    Key bad = ec_key("P-256", pub, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    ASSERT_NE(bad, nullptr);
    const Encapsulated e = auth_encapsulate(r.get(), r.get(), Settings{});
    ASSERT_FALSE(e.enc.empty());
    ERR_clear_all();
    EXPECT_TRUE(auth_decapsulate(bad.get(), r.get(), e.enc).empty());
    ERR_clear_all();
}

}  // namespace
