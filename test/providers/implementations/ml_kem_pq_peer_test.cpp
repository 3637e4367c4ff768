// ML-KEM against the post-quantum C peer (the portable FIPS 203 code that
// build-pq-peers builds), both ways, for the three parameter sets: the same
// seed gives the same keys, each side's encapsulation decapsulates on the
// other, and fixed encapsulation randomness gives the same ciphertext.
#include "test/providers/pkey_harness.h"

#include <pqp.h>

#include <string>

namespace {

using namespace kvrl_test::pkey;

class MlKemPqPeer : public PkeyTest {};

struct Peer {
    const char *name;
    size_t pk_len, sk_len, ct_len;
    int (*keypair_derand)(uint8_t *, uint8_t *, const uint8_t *);
    int (*enc_derand)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *);
    int (*enc)(uint8_t *, uint8_t *, const uint8_t *);
    int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
};

#define KVRL_PQP_PEER(k, name)                                                                               \
    Peer {                                                                                                   \
        name, PQP_MLKEM##k##_PUBLICKEYBYTES, PQP_MLKEM##k##_SECRETKEYBYTES, PQP_MLKEM##k##_CIPHERTEXTBYTES,  \
            pqp_mlkem##k##_keypair_derand, pqp_mlkem##k##_enc_derand, pqp_mlkem##k##_enc, pqp_mlkem##k##_dec \
    }
const Peer kPeers[] = {KVRL_PQP_PEER(512, "ML-KEM-512"), KVRL_PQP_PEER(768, "ML-KEM-768"),
                       KVRL_PQP_PEER(1024, "ML-KEM-1024")};

TEST_F(MlKemPqPeer, BothWays) {
    for (const Peer &p : kPeers) {
        SCOPED_TRACE(p.name);
        for (uint8_t round = 0; round < 4; round++) {
            Bytes coins(64);
            for (size_t i = 0; i < coins.size(); i++) {
                coins[i] = static_cast<uint8_t>(round * 64 + i * 7 + 1);
            }
            Bytes pk(p.pk_len), sk(p.sk_len);
            ASSERT_EQ(p.keypair_derand(pk.data(), sk.data(), coins.data()), 0);
            Key ours = from_octets(p.name, "seed", coins, KVRL_KEYMGMT_SELECT_KEYPAIR);
            ASSERT_NE(ours, nullptr);
            EXPECT_EQ(octets_param(ours.get(), KVRL_PKEY_PARAM_PUB_KEY), pk);
            EXPECT_EQ(octets_param(ours.get(), KVRL_PKEY_PARAM_PRIV_KEY), sk);

            // The peer encapsulates, we decapsulate.
            Bytes ct(p.ct_len), ss(32);
            ASSERT_EQ(p.enc(ct.data(), ss.data(), pk.data()), 0);
            EXPECT_EQ(decapsulate(ours.get(), ct), ss);

            // We encapsulate to the peer's public key, the peer decapsulates.
            Key theirs = from_octets(p.name, KVRL_PKEY_PARAM_PUB_KEY, pk, KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
            ASSERT_NE(theirs, nullptr);
            const Encapsulated e = encapsulate(theirs.get());
            ASSERT_EQ(e.enc.size(), p.ct_len);
            Bytes back(32);
            ASSERT_EQ(p.dec(back.data(), e.enc.data(), sk.data()), 0);
            EXPECT_EQ(back, e.secret);

            // The same m gives the same ciphertext on both sides.
            Bytes m(coins.begin(), coins.begin() + 32);
            KVRL_PARAM ikme[] = {KVRL_PARAM_make_octet_string("ikme", m.data(), m.size()), KVRL_PARAM_make_end()};
            const Encapsulated fixed = encapsulate(theirs.get(), ikme);
            Bytes peer_ct(p.ct_len), peer_ss(32);
            ASSERT_EQ(p.enc_derand(peer_ct.data(), peer_ss.data(), pk.data(), m.data()), 0);
            EXPECT_EQ(fixed.enc, peer_ct);
            EXPECT_EQ(fixed.secret, peer_ss);

            // A tampered ciphertext: both sides reject it alike.
            Bytes bad = ct;
            bad[round] ^= 0x20;
            Bytes peer_rej(32);
            ASSERT_EQ(p.dec(peer_rej.data(), bad.data(), sk.data()), 0);
            EXPECT_EQ(decapsulate(ours.get(), bad), peer_rej);
        }
    }
}

}  // namespace
