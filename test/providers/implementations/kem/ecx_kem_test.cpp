// DHKEM over X25519 and X448 through EVP_PKEY, by name: the KEM contract,
// the RFC 9180 appendix A vectors of DHKEM(X25519, HKDF-SHA256) in base and
// authenticated modes (the ephemeral key from ikmE as "ikme"), X448 by
// round trip, and the refusals of the authenticated forms.
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <kovrel/hpke.h>

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class EcxKem : public PkeyTest {};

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

TEST_F(EcxKem, ContractHoldsForBothCurves) {
    check_kem("X25519", 32, 32);
    check_kem("X448", 56, 64);
}

// RFC 9180 appendix A: every DHKEM(X25519) vector, of three AEADs in four
// modes (base and PSK modes use
// Encap/Decap, auth and auth-PSK modes AuthEncap/AuthDecap).
TEST_F(EcxKem, Rfc9180Vectors) {
    const Json doc = Json::parse_file(vector_path("hpke/rfc9180-appendix-a.json"));
    int seen = 0;
    for (const Json &v : doc.array()) {
        if (v["kem_id"].integer() != KVRL_HPKE_KEM_ID_X25519) {
            continue;
        }
        SCOPED_TRACE(v["_suite"].str() + " mode " + std::to_string(v["mode"].integer()));
        seen++;
        const bool auth = v["mode"].integer() >= 2;
        Key recipient = raw_key("X25519", v.hex("skRm"), true);
        Key recipient_pub = raw_key("X25519", v.hex("pkRm"), false);
        ASSERT_TRUE(recipient != nullptr && recipient_pub != nullptr);
        const Settings s(v.hex("ikmE"));
        Encapsulated e;
        Bytes back;
        if (auth) {
            Key sender = raw_key("X25519", v.hex("skSm"), true);
            Key sender_pub = raw_key("X25519", v.hex("pkSm"), false);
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
    EXPECT_EQ(seen, 12);
}

// X448 has no published DHKEM vector: a fixed ikme gives one answer, which
// both forms decapsulate; the authenticated secret differs from the base
// one and needs the sender's key.
TEST_F(EcxKem, X448RoundTripInBothModes) {
    Key r = generate("X448"), snd = generate("X448"), other = generate("X448");
    ASSERT_TRUE(r != nullptr && snd != nullptr && other != nullptr);
    const Settings s(Bytes(56, 0x11));
    const Encapsulated base = encapsulate(r.get(), s.get());
    ASSERT_EQ(base.enc.size(), 56u);
    ASSERT_EQ(base.secret.size(), 64u);
    EXPECT_EQ(encapsulate(r.get(), s.get()).enc, base.enc);
    EXPECT_EQ(decapsulate(r.get(), base.enc), base.secret);

    const Encapsulated a = auth_encapsulate(r.get(), snd.get(), s);
    ASSERT_EQ(a.enc, base.enc);
    EXPECT_NE(a.secret, base.secret);
    EXPECT_EQ(auth_decapsulate(r.get(), snd.get(), a.enc), a.secret);
    EXPECT_NE(auth_decapsulate(r.get(), other.get(), a.enc), a.secret);
}

TEST_F(EcxKem, Refusals) {
    Key r = generate("X25519"), snd = generate("X448");
    ASSERT_TRUE(r != nullptr && snd != nullptr);
    const Encapsulated e = encapsulate(r.get());
    ASSERT_EQ(e.enc.size(), 32u);

    // An enc of the wrong length.
    const Bytes longer(33, 9);
    EXPECT_TRUE(decapsulate(r.get(), longer).empty());
    const kvrl_test::Raised bad = oldest_error();
    ERR_clear_all();
    EXPECT_EQ(bad.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(bad.data, "Invalid enc public key");

    // A sender key of another type.
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, r.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_auth_encapsulate(c.get(), snd.get(), nullptr), 1);
    ERR_clear_all();

    // An unknown operation name; "dhkem" in lower case is accepted.
    char rsasve[] = "RSASVE", lower[] = "dhkem";
    KVRL_PARAM op[] = {KVRL_PARAM_make_utf8_string("operation", rsasve, 0), KVRL_PARAM_make_end()};
    Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, r.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_encapsulate(d.get(), op), 1);
    ERR_clear_all();
    op[0] = KVRL_PARAM_make_utf8_string("operation", lower, 0);
    EXPECT_EQ(encapsulate(r.get(), op).enc.size(), 32u);

    // A public key alone is no sender for the authenticated encapsulation.
    Key snd25519 = generate("X25519");
    Key snd_pub = public_only(snd25519.get());
    Ctx f(EVP_PKEY_CTX_new_for_key(nullptr, r.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_auth_encapsulate(f.get(), snd_pub.get(), nullptr), 1);
    ERR_clear_all();
}

}  // namespace
