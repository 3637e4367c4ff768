// ML-DSA and SLH-DSA through EVP against the post-quantum C peers
// (../shared/tools/build-pq-peers: mldsa-native and the SPHINCS+
// reference), both ways.
//
// ML-DSA: a seed gives both the same key pair; what one signs (hedged,
// with a context string) the other verifies, a changed signature neither
// accepts; deterministic signatures are equal byte for byte.
// SLH-DSA: the peer is SPHINCS+ round 3, whose FORS indices are read in
// another bit order than FIPS 205's, so signatures cannot cross; its key
// generation is FIPS 205's: a seed gives both the same key, each key signs
// and verifies in the other's own hands.
#include "test/providers/implementations/pq_support.h"

#include "pqp.h"

#include <string>

namespace {

using namespace kvrl_test::pkey;

class PqPeers : public PkeyTest {};

constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;

struct MlDsaPeer {
    const char *set;
    int (*keypair)(uint8_t *, uint8_t *);
    int (*sign)(uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *);
    int (*sign_internal)(uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *,
                         const uint8_t *);
    int (*verify)(const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *);
    size_t pk_len, sk_len, sig_len;
};
// clang-format off
const MlDsaPeer kMlDsa[] = {
    {"ML-DSA-44", pqp_mldsa44_keypair, pqp_mldsa44_signature, pqp_mldsa44_signature_internal, pqp_mldsa44_verify,
     PQP_MLDSA44_PUBLICKEYBYTES, PQP_MLDSA44_SECRETKEYBYTES, PQP_MLDSA44_BYTES},
    {"ML-DSA-65", pqp_mldsa65_keypair, pqp_mldsa65_signature, pqp_mldsa65_signature_internal, pqp_mldsa65_verify,
     PQP_MLDSA65_PUBLICKEYBYTES, PQP_MLDSA65_SECRETKEYBYTES, PQP_MLDSA65_BYTES},
    {"ML-DSA-87", pqp_mldsa87_keypair, pqp_mldsa87_signature, pqp_mldsa87_signature_internal, pqp_mldsa87_verify,
     PQP_MLDSA87_PUBLICKEYBYTES, PQP_MLDSA87_SECRETKEYBYTES, PQP_MLDSA87_BYTES},
};
// clang-format on

TEST_F(PqPeers, MlDsaBothWays) {
    const Bytes msg = {'p', 'e', 'e', 'r', 's'}, ctx = {'c', 't', 'x'};
    for (const MlDsaPeer &p : kMlDsa) {
        SCOPED_TRACE(p.set);
        const Bytes seed(32, 0x5c);
        Bytes pk(p.pk_len), sk(p.sk_len);
        pqp_rng_set_next(seed.data(), seed.size());
        ASSERT_EQ(p.keypair(pk.data(), sk.data()), 0);
        Key key = key_from_seed(p.set, seed);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(octets_param(key.get(), KVRL_PKEY_PARAM_PUB_KEY), pk);
        EXPECT_EQ(octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY), sk);
        Key pub = public_only(key.get());
        ASSERT_NE(pub, nullptr);

        // Ours to the peer.
        SigSettings s;
        s.with_context(ctx);
        Bytes ours = sign_message(p.set, key.get(), msg, s.get());
        ASSERT_EQ(ours.size(), p.sig_len);
        EXPECT_EQ(p.verify(ours.data(), ours.size(), msg.data(), msg.size(), ctx.data(), ctx.size(), pk.data()), 0);
        ours[ours.size() / 3] ^= 1;
        EXPECT_NE(p.verify(ours.data(), ours.size(), msg.data(), msg.size(), ctx.data(), ctx.size(), pk.data()), 0);

        // The peer's to ours.
        Bytes theirs(p.sig_len);
        size_t len = 0;
        ASSERT_EQ(p.sign(theirs.data(), &len, msg.data(), msg.size(), ctx.data(), ctx.size(), sk.data()), 0);
        theirs.resize(len);
        EXPECT_EQ(verify_message(p.set, pub.get(), msg, theirs, s.get()), 1);
        theirs[7] ^= 0x20;
        EXPECT_EQ(verify_message(p.set, pub.get(), msg, theirs, s.get()), 0);

        // Deterministic: M' = 0 || |ctx| || ctx || M with zero randomness.
        s.deterministic = 1;
        const Bytes det = sign_message(p.set, key.get(), msg, s.get());
        const Bytes pre = {0, static_cast<uint8_t>(ctx.size()), ctx[0], ctx[1], ctx[2]};
        const Bytes zero(32, 0);
        Bytes peer_det(p.sig_len);
        ASSERT_EQ(p.sign_internal(peer_det.data(), &len, msg.data(), msg.size(), pre.data(), pre.size(), zero.data(),
                                  sk.data()),
                  0);
        peer_det.resize(len);
        EXPECT_EQ(det, peer_det);
        ERR_clear_all();
    }
}

struct SlhDsaPeer {
    const char *set;
    int (*seed_keypair)(unsigned char *, unsigned char *, const unsigned char *);
    int (*sign)(uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *);
    int (*verify)(const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *);
    size_t n, sig_len;
};
// clang-format off
const SlhDsaPeer kSlhDsa[] = {
    {"SLH-DSA-SHA2-128f",  pqp_spx_sha2_128f_seed_keypair,  pqp_spx_sha2_128f_signature,  pqp_spx_sha2_128f_verify,  16, PQP_SPX_SHA2_128F_BYTES},
    {"SLH-DSA-SHAKE-128f", pqp_spx_shake_128f_seed_keypair, pqp_spx_shake_128f_signature, pqp_spx_shake_128f_verify, 16, PQP_SPX_SHAKE_128F_BYTES},
    {"SLH-DSA-SHA2-256f",  pqp_spx_sha2_256f_seed_keypair,  pqp_spx_sha2_256f_signature,  pqp_spx_sha2_256f_verify,  32, PQP_SPX_SHA2_256F_BYTES},
};
// clang-format on

TEST_F(PqPeers, SlhDsaKeysBothWays) {
    const Bytes msg = {'p', 'e', 'e', 'r', 's'};
    for (const SlhDsaPeer &p : kSlhDsa) {
        SCOPED_TRACE(p.set);
        Bytes seed(3 * p.n);
        for (size_t i = 0; i < seed.size(); ++i) {
            seed[i] = static_cast<uint8_t>(0x31 * i + 5);
        }
        Bytes pk(2 * p.n), sk(4 * p.n);
        ASSERT_EQ(p.seed_keypair(pk.data(), sk.data(), seed.data()), 0);
        Key ours = key_from_seed(p.set, seed);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(octets_param(ours.get(), KVRL_PKEY_PARAM_PUB_KEY), pk);
        EXPECT_EQ(octets_param(ours.get(), KVRL_PKEY_PARAM_PRIV_KEY), sk);

        // The peer's key in ours: a pair that passes the pairwise check and
        // signs.
        Key imported = key_from(p.set, kPair, {}, sk, {});
        ASSERT_NE(imported, nullptr);
        Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, imported.get(), nullptr));
        EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
        const Bytes sig = sign_message(p.set, imported.get(), msg);
        EXPECT_EQ(verify_message(p.set, ours.get(), msg, sig), 1);

        // Our generated key in the peer's hands.
        Key fresh = generate(p.set);
        ASSERT_NE(fresh, nullptr);
        Bytes fresh_sk = octets_param(fresh.get(), KVRL_PKEY_PARAM_PRIV_KEY);
        const Bytes fresh_pk = octets_param(fresh.get(), KVRL_PKEY_PARAM_PUB_KEY);
        Bytes peer_sig(p.sig_len);
        size_t len = 0;
        ASSERT_EQ(p.sign(peer_sig.data(), &len, msg.data(), msg.size(), fresh_sk.data()), 0);
        EXPECT_EQ(p.verify(peer_sig.data(), len, msg.data(), msg.size(), fresh_pk.data()), 0);
        ERR_clear_all();
    }
}

}  // namespace
