// Ed25519 and X25519 through EVP against libsodium, an independent
// implementation: keys travel as raw bytes; libsodium verifies our
// signatures and we verify its; both sides derive the same secret.
#include "test/providers/pkey_harness.h"

#include <sodium.h>

#include <cstddef>

namespace {

using namespace kvrl_test::pkey;

class SodiumPeer : public PkeyTest {
  protected:
    void SetUp() override {
        PkeyTest::SetUp();
        ASSERT_GE(sodium_init(), 0);
    }
};

TEST_F(SodiumPeer, Ed25519BothWays) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{1000}}) {
        SCOPED_TRACE(n);
        // libsodium's arguments are never null, not even for an empty message.
        Bytes store(n + 1);
        randombytes_buf(store.data(), store.size());
        const Bytes msg(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(n));
        const unsigned char *m = store.data();

        // Ours signs, libsodium verifies: its key is our seed and public key.
        Key ours = generate("ED25519");
        ASSERT_NE(ours, nullptr);
        const Bytes sig = digest_sign(ours.get(), msg);
        ASSERT_EQ(sig.size(), size_t{crypto_sign_BYTES});
        const Bytes pub = raw_bytes(ours.get(), false);
        EXPECT_EQ(crypto_sign_verify_detached(sig.data(), m, n, pub.data()), 0);
        Bytes bad = sig;
        bad[10] ^= 1;
        EXPECT_NE(crypto_sign_verify_detached(bad.data(), m, n, pub.data()), 0);
        // Deterministic signing: libsodium's signature with our seed is ours.
        unsigned char spk[crypto_sign_PUBLICKEYBYTES], ssk[crypto_sign_SECRETKEYBYTES];
        const Bytes seed = raw_bytes(ours.get(), true);
        ASSERT_EQ(crypto_sign_seed_keypair(spk, ssk, seed.data()), 0);
        EXPECT_EQ(Bytes(spk, spk + sizeof spk), pub);
        Bytes same(crypto_sign_BYTES);
        crypto_sign_detached(same.data(), nullptr, m, n, ssk);
        EXPECT_EQ(same, sig);

        // libsodium signs, ours verifies.
        unsigned char theirs_pk[crypto_sign_PUBLICKEYBYTES], theirs_sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(theirs_pk, theirs_sk);
        Bytes theirs_sig(crypto_sign_BYTES);
        crypto_sign_detached(theirs_sig.data(), nullptr, m, n, theirs_sk);
        Key peer(EVP_PKEY_from_raw_public_bytes(nullptr, "ED25519", nullptr, theirs_pk, sizeof theirs_pk));
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(digest_verify(peer.get(), msg, theirs_sig), 1);
        theirs_sig[40] ^= 4;
        EXPECT_EQ(digest_verify(peer.get(), msg, theirs_sig), 0);
        // Its seed (the first half of its secret key) gives our same key.
        Key again(EVP_PKEY_from_raw_private_bytes(nullptr, "ED25519", nullptr, theirs_sk, 32));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(raw_bytes(again.get(), false), Bytes(theirs_pk, theirs_pk + sizeof theirs_pk));
    }
}

TEST_F(SodiumPeer, X25519BothWays) {
    for (int round = 0; round < 8; ++round) {
        Key ours = generate("X25519");
        ASSERT_NE(ours, nullptr);
        unsigned char their_pub[crypto_scalarmult_BYTES], their_priv[crypto_scalarmult_SCALARBYTES];
        randombytes_buf(their_priv, sizeof their_priv);
        ASSERT_EQ(crypto_scalarmult_base(their_pub, their_priv), 0);

        // Our public key as libsodium computes it from our private key.
        const Bytes priv = raw_bytes(ours.get(), true), pub = raw_bytes(ours.get(), false);
        unsigned char check[crypto_scalarmult_BYTES];
        ASSERT_EQ(crypto_scalarmult_base(check, priv.data()), 0);
        EXPECT_EQ(Bytes(check, check + sizeof check), pub);

        Key peer(EVP_PKEY_from_raw_public_bytes(nullptr, "X25519", nullptr, their_pub, sizeof their_pub));
        ASSERT_NE(peer, nullptr);
        const Bytes mine = derive(ours.get(), peer.get());
        unsigned char theirs[crypto_scalarmult_BYTES];
        ASSERT_EQ(crypto_scalarmult(theirs, their_priv, pub.data()), 0);
        EXPECT_EQ(mine, Bytes(theirs, theirs + sizeof theirs));

        // Their private key through ours gives their public key.
        Key their_key(EVP_PKEY_from_raw_private_bytes(nullptr, "X25519", nullptr, their_priv, sizeof their_priv));
        ASSERT_NE(their_key, nullptr);
        EXPECT_EQ(raw_bytes(their_key.get(), false), Bytes(their_pub, their_pub + sizeof their_pub));
    }
}

}  // namespace
