// SM2 signatures and encryption through EVP against Botan (an independent
// implementation, its C++ library): keys travel as the encoded public
// point and the private scalar; Botan's DER signatures verify here and
// ours there, under the default identifier and another; what Botan
// encrypts decrypts here and the other way round.  The worked examples'
// key pair and C1 = k x G are checked on Botan's side too.
#include "test/providers/implementations/sm2_support.h"
#include "test/support/raised.h"

#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>

#include <algorithm>
#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;
using namespace kvrl_test::sm2;

class Sm2BotanPeer : public PkeyTest {};

const Botan::EC_Group &sm2_group() {
    static const Botan::EC_Group group("sm2p256v1");
    return group;
}

Bytes bytes_of(const std::vector<uint8_t> &v) { return Bytes(v.begin(), v.end()); }
template <class A>
Bytes bytes_of(const std::vector<uint8_t, A> &v) {
    return Bytes(v.begin(), v.end());
}

Key ours_of(const Botan::SM2_PrivateKey &k) {
    return ec_key("SM2", bytes_of(k.public_point().encode(Botan::PointGFp::UNCOMPRESSED)),
                  k.private_value().to_hex_string(), "SM2");
}

Bytes public_point(EVP_PKEY *key) {
    Bytes pub(100);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octets_param(key, "encoded-pub-key", pub.data(), pub.size(), &len), 1);
    pub.resize(len);
    return pub;
}

Botan::SM2_PublicKey theirs_of(EVP_PKEY *key) {
    const Bytes point = public_point(key);
    return Botan::SM2_PublicKey(sm2_group(), sm2_group().OS2ECP(point.data(), point.size()));
}

// The settings of an identifier (none: the default).
struct Id {
    explicit Id(const char *id) : bytes(text(id)) {
        p[0] = KVRL_PARAM_make_octet_string("distid", bytes.data(), bytes.size());
        p[1] = KVRL_PARAM_make_end();
    }
    Bytes bytes;
    KVRL_PARAM p[2];
};

TEST_F(Sm2BotanPeer, SignaturesBothWays) {
    Botan::AutoSeeded_RNG rng;
    const Bytes msg = text("peer test"), changed = text("peer tesT");
    for (const char *id : {"1234567812345678", "ALICE123@YAHOO.COM"}) {
        SCOPED_TRACE(id);
        Id settings(id);
        const std::string padding = std::string(id) + ",SM3";

        // Botan signs, we verify.
        Botan::SM2_PrivateKey theirs(rng, sm2_group());
        Botan::PK_Signer signer(theirs, rng, padding, Botan::DER_SEQUENCE);
        const Bytes their_sig = bytes_of(signer.sign_message(msg.data(), msg.size(), rng));
        Key pub = ec_key("SM2", bytes_of(theirs.public_point().encode(Botan::PointGFp::UNCOMPRESSED)), "", "SM2");
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(digest_verify(pub.get(), msg, their_sig, settings.p), 1);
        EXPECT_EQ(digest_verify(pub.get(), changed, their_sig, settings.p), 0);

        // We sign, Botan verifies: our generated key and Botan's own.
        Key mine = generate("SM2");
        ASSERT_NE(mine, nullptr);
        Key same_as_theirs = ours_of(theirs);
        ASSERT_NE(same_as_theirs, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(same_as_theirs.get(), pub.get()), 1);
        for (EVP_PKEY *k : {mine.get(), same_as_theirs.get()}) {
            const Bytes our_sig = digest_sign(k, msg, settings.p);
            ASSERT_FALSE(our_sig.empty());
            const Botan::SM2_PublicKey view = theirs_of(k);
            Botan::PK_Verifier verifier(view, padding, Botan::DER_SEQUENCE);
            EXPECT_TRUE(verifier.verify_message(msg.data(), msg.size(), our_sig.data(), our_sig.size()));
            EXPECT_FALSE(verifier.verify_message(changed.data(), changed.size(), our_sig.data(), our_sig.size()));
        }
        ERR_clear_all();
    }
}

Bytes evp_crypt(EVP_PKEY *key, bool encrypt, const Bytes &in) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    const int init = encrypt ? EVP_PKEY_init_encrypt(c.get()) : EVP_PKEY_init_decrypt(c.get());
    const auto op = [&](unsigned char *out, size_t *outlen) {
        return encrypt ? EVP_PKEY_encrypt(c.get(), out, outlen, in.data(), in.size())
                       : EVP_PKEY_decrypt(c.get(), out, outlen, in.data(), in.size());
    };
    if (init != 1 || op(nullptr, &len) != 1) {
        return {};
    }
    Bytes out(len);
    if (op(out.data(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

TEST_F(Sm2BotanPeer, EncryptionBothWays) {
    Botan::AutoSeeded_RNG rng;
    for (size_t n : {1u, 19u, 300u}) {
        SCOPED_TRACE(n);
        Bytes msg(n);
        for (size_t i = 0; i < n; ++i) {
            msg[i] = static_cast<uint8_t>(3 * i + 11);
        }
        // Botan encrypts to our key, we decrypt.
        Key mine = generate("SM2");
        ASSERT_NE(mine, nullptr);
        const Botan::SM2_PublicKey view = theirs_of(mine.get());
        Botan::PK_Encryptor_EME enc(view, rng, "SM3");
        const Bytes their_ct = bytes_of(enc.encrypt(msg.data(), msg.size(), rng));
        const Bytes got = evp_crypt(mine.get(), false, their_ct);
        // Botan does not draw again when its key stream comes out all zero
        // (C2 then ends the ciphertext as the message itself; for one byte
        // one time in 256): decryption refuses such a ciphertext.
        if (got.empty() && std::equal(msg.begin(), msg.end(), their_ct.end() - static_cast<long>(msg.size()))) {
            const kvrl_test::Raised e = kvrl_test::oldest_error();
            EXPECT_EQ(e.lib, ERR_LIB_SM2);
            EXPECT_EQ(e.reason, SM2_R_INVALID_ENCODING);
            ERR_clear_all();
        } else {
            EXPECT_EQ(got, msg);
        }

        // We encrypt to Botan's key, Botan decrypts.
        Botan::SM2_PrivateKey theirs(rng, sm2_group());
        Key pub = ec_key("SM2", bytes_of(theirs.public_point().encode(Botan::PointGFp::UNCOMPRESSED)), "", "SM2");
        ASSERT_NE(pub, nullptr);
        const Bytes our_ct = evp_crypt(pub.get(), true, msg);
        ASSERT_FALSE(our_ct.empty());
        Botan::PK_Decryptor_EME dec(theirs, rng, "SM3");
        EXPECT_EQ(bytes_of(dec.decrypt(our_ct.data(), our_ct.size())), msg);
    }
}

// C1 of the worked example is k x G: Botan's multiplication agrees with
// the coordinates the encryption test expects.
TEST_F(Sm2BotanPeer, StandardExampleNonce) {
    const Botan::BigInt k = Botan::BigInt("0x" + std::string(kK));
    const Botan::PointGFp c1 = sm2_group().get_base_point() * k;
    EXPECT_EQ(to_hex(bytes_of(Botan::BigInt::encode_1363(c1.get_affine_x(), 32))),
              "04ebfc718e8d1798620432268e77feb6415e2ede0e073c0f4f640ecd2e149a73");
    EXPECT_EQ(to_hex(bytes_of(Botan::BigInt::encode_1363(c1.get_affine_y(), 32))),
              "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0");
    // The example's public key is d x G.
    const Botan::PointGFp q = sm2_group().get_base_point() * Botan::BigInt("0x" + std::string(kD));
    EXPECT_EQ(to_hex(bytes_of(Botan::BigInt::encode_1363(q.get_affine_x(), 32))), to_hex(from_hex(kX)));
    EXPECT_EQ(to_hex(bytes_of(Botan::BigInt::encode_1363(q.get_affine_y(), 32))), to_hex(from_hex(kY)));
}

}  // namespace
