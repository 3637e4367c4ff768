// ECDSA and ECDH through EVP against Botan (an independent implementation,
// its C++ library): keys travel as the encoded public point and the private
// scalar; Botan's DER signatures verify here and ours there, a changed
// message fails on both sides, and both sides derive one ECDH secret.
#include "test/providers/implementations/ec_support.h"

#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/hex.h>
#include <botan/pubkey.h>

#include <string>

namespace {

using kvrl_test::to_hex;
using namespace kvrl_test::ec;

// Each test runs over every entry of kCurves with fresh random keys, so a failure is placed by the
// curve name in SCOPED_TRACE and not by a fixed input. Keys cross between the libraries through
// ours_of and public_point, while sign and verify wrap the one-shot EVP calls.
class BotanPeer : public PkeyTest {};

// One curve under the name each library knows it by. digest and emsa must name the same hash,
// because signer and verifier each hash the message themselves.
struct Curve {
    const char *ours, *botan, *digest, *emsa;
};
// clang-format off
constexpr Curve kCurves[] = {
    {"P-256", "secp256r1", "SHA2-256", "EMSA1(SHA-256)"},
    {"P-384", "secp384r1", "SHA2-384", "EMSA1(SHA-384)"},
    {"P-521", "secp521r1", "SHA2-512", "EMSA1(SHA-512)"},
    {"secp256k1", "secp256k1", "SHA2-256", "EMSA1(SHA-256)"},
    {"brainpoolP256r1", "brainpool256r1", "SHA2-256", "EMSA1(SHA-256)"},
};
// clang-format on

Bytes bytes_of(const std::vector<uint8_t> &v) { return Bytes(v.begin(), v.end()); }

// Our key of a Botan private key: its scalar, the public point computed.
Key ours_of(const Curve &c, const Botan::EC_PrivateKey &k) {
    return ec_key(c.ours, bytes_of(k.public_point().encode(Botan::PointGFp::UNCOMPRESSED)),
                  k.private_value().to_hex_string());
}

// 200 bytes leave room for the largest point in kCurves: uncompressed on P-521 it takes 1 + 2 * 66
// = 133.
Bytes public_point(EVP_PKEY *key) {
    Bytes pub(200);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octets_param(key, "encoded-pub-key", pub.data(), pub.size(), &len), 1);
    pub.resize(len);
    return pub;
}

// A failed setup gives -1, so a test that expects 0 for a changed message can't pass just because
// the init failed.
int verify(EVP_PKEY *key, const char *md, const Bytes &msg, const Bytes &sig) {
    MdCtx c(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, nullptr) != 1) {
        return -1;
    }
    return EVP_DigestVerify(c.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

// Asks for the length first, then signs; an empty result stands for failure at either step.
Bytes sign(EVP_PKEY *key, const char *md, const Bytes &msg) {
    MdCtx c(EVP_MD_CTX_new());
    size_t len = 0;
    if (EVP_DigestSignInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(c.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    Bytes sig(len);
    if (EVP_DigestSign(c.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    // The first call reports an upper bound, and a DER signature varies in length with its two
    // integers: on P-256 at most 72 bytes, often 70 or 71.
    sig.resize(len);
    return sig;
}

TEST_F(BotanPeer, EcdsaBothWays) {
    Botan::AutoSeeded_RNG rng;
    for (const Curve &c : kCurves) {
        SCOPED_TRACE(c.ours);
        const Botan::EC_Group group(c.botan);
        const Bytes msg = {'p', 'e', 'e', 'r', ' ', 't', 'e', 's', 't'};
        Bytes changed = msg;
        // One flipped bit turns 'p' (0x70) into 'q' (0x71).
        changed[0] ^= 1;

        // Botan signs, we verify.
        Botan::ECDSA_PrivateKey theirs(rng, group);
        // DER_SEQUENCE has to be asked for: Botan's default is the fixed-width concatenation of r
        // and s, which EVP does not take.
        Botan::PK_Signer signer(theirs, rng, c.emsa, Botan::DER_SEQUENCE);
        const Bytes their_sig = bytes_of(signer.sign_message(msg.data(), msg.size(), rng));
        Key pub = ec_key(c.ours, bytes_of(theirs.public_point().encode(Botan::PointGFp::UNCOMPRESSED)));
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(verify(pub.get(), c.digest, msg, their_sig), 1);
        EXPECT_EQ(verify(pub.get(), c.digest, changed, their_sig), 0);

        // We sign, Botan verifies: our generated key and Botan's own.
        Key mine = generate("EC", curve(c.ours).get());
        ASSERT_NE(mine, nullptr);
        Key same_as_theirs = ours_of(c, theirs);
        ASSERT_NE(same_as_theirs, nullptr);
        // The pair imported with the scalar must match the key imported from the point alone.
        EXPECT_EQ(EVP_PKEY_compare_keys(same_as_theirs.get(), pub.get()), 1);
        for (EVP_PKEY *k : {mine.get(), same_as_theirs.get()}) {
            const Bytes our_sig = sign(k, c.digest, msg);
            ASSERT_FALSE(our_sig.empty());
            const Bytes point = public_point(k);
            Botan::ECDSA_PublicKey their_view(group, group.OS2ECP(point.data(), point.size()));
            Botan::PK_Verifier verifier(their_view, c.emsa, Botan::DER_SEQUENCE);
            EXPECT_TRUE(verifier.verify_message(msg.data(), msg.size(), our_sig.data(), our_sig.size()));
            EXPECT_FALSE(verifier.verify_message(changed.data(), changed.size(), our_sig.data(), our_sig.size()));
        }
        // Rejected signatures may leave entries in the error queue; the next curve starts without
        // them.
        ERR_clear_all();
    }
}

TEST_F(BotanPeer, EcdhSecretsAgree) {
    Botan::AutoSeeded_RNG rng;
    for (const Curve &c : kCurves) {
        SCOPED_TRACE(c.ours);
        const Botan::EC_Group group(c.botan);
        Botan::ECDH_PrivateKey theirs(rng, group);
        Key mine = generate("EC", curve(c.ours).get());
        ASSERT_NE(mine, nullptr);
        Key their_pub = ec_key(c.ours, bytes_of(theirs.public_value()));
        ASSERT_NE(their_pub, nullptr);
        const Bytes ours = derive(mine.get(), their_pub.get());
        ASSERT_FALSE(ours.empty());

        // "Raw" applies no key derivation, so the result is the bare shared x coordinate,
        // comparable with what derive returns.
        Botan::PK_Key_Agreement agreement(theirs, rng, "Raw");
        const Bytes point = public_point(mine.get());
        // A requested length of 0 yields the whole secret here; unlock copies it from Botan's
        // secure vector into the plain one bytes_of takes.
        const Bytes their_secret =
            bytes_of(Botan::unlock(agreement.derive_key(0, point.data(), point.size()).bits_of()));
        EXPECT_EQ(to_hex(ours), to_hex(their_secret));
    }
}

}  // namespace
