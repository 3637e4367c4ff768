// The ML-DSA key object, key generation, signing and verification: the
// parameter sets, staging, duplication and equality, the pairwise check,
// the private-key checks (the seed against a staged key among them), the
// rules for lengths and contexts, deterministic and hedged signing,
// tampering, and the wiping of secrets.
#include "test/crypto/ml_dsa/ml_dsa_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/pattern.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/err.h>

#include <gtest/gtest.h>

#include <functional>

namespace kvrl_test::ml_dsa {
namespace {

class MlDsaKey : public OpenerTest {};

// The number picks the seed, and the same number must give the same bytes: the round-trip test
// builds a key twice from seed_of(4) and expects identical encodings.
Bytes seed_of(uint32_t n) { return pattern(KVRL_ML_DSA_SEED_BYTES, n); }

TEST_F(MlDsaKey, ParameterSetsAndNewKeys) {
    EXPECT_EQ(kvrl_ml_dsa_param_set_by_nid(1460), nullptr);
    // Empties the queue after the lookup, so the check below speaks for the failed create call
    // alone: an unknown nid gives null and queues no error.
    ERR_clear_all();
    EXPECT_EQ(kvrl_ml_dsa_key_create(nullptr, nullptr, 1460), nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    // Paired by index with kSets, so both lists must keep the same order of parameter sets.
    const size_t sig_lengths[] = {2420, 3309, 4627};
    for (size_t i = 0; i < 3; ++i) {
        Key key = new_key(kSets[i]);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(kvrl_ml_dsa_key_signature_length(key.get()), sig_lengths[i]);
        EXPECT_EQ(kvrl_ml_dsa_key_prov_flags(key.get()), 3u);
        EXPECT_EQ(kvrl_ml_dsa_key_matches_nid(key.get(), kSets[i]), 1);
        EXPECT_EQ(kvrl_ml_dsa_key_public_encoding(key.get()), nullptr);
        EXPECT_EQ(kvrl_ml_dsa_key_seed(key.get()), nullptr);
        // A new key holds a parameter set but no material, so each selection is answered with 0,
        // the empty selection 0 included.
        for (int sel : {0, 1, 2, 3}) {
            EXPECT_EQ(kvrl_ml_dsa_key_has(key.get(), sel), 0);
        }
    }
    EXPECT_EQ(kvrl_ml_dsa_key_libctx(nullptr), nullptr);
    kvrl_ml_dsa_key_release(nullptr);
}

TEST_F(MlDsaKey, StagingRules) {
    Key key = new_key(KVRL_NID_ML_DSA_44);
    const Bytes seed = seed_of(1), sk = private_of(from_seed(KVRL_NID_ML_DSA_44, seed).get());
    // Each refused call is one byte short, 31 for the seed and sk.size() - 1 for the private key.
    // Neither may leave anything staged, because a key that holds staged material refuses more,
    // and the full call after them has to succeed.
    EXPECT_EQ(kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, seed.data(), 31, nullptr, 0), 0);
    EXPECT_EQ(kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, nullptr, 0, sk.data(), sk.size() - 1), 0);
    // The second and third arguments are flag bits to set and to clear. A new key starts at 3;
    // setting 4 and clearing 1 leaves 6, which the next line checks.
    ASSERT_EQ(kvrl_ml_dsa_key_stage_material(key.get(), 4, 1, seed.data(), 32, sk.data(), sk.size()), 1);
    EXPECT_EQ(kvrl_ml_dsa_key_prov_flags(key.get()), 6u);
    EXPECT_EQ(kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, seed.data(), 32, nullptr, 0), 0);
    EXPECT_EQ(kvrl_ml_dsa_key_duplicate(key.get(), 3), nullptr);  // staged material
    EXPECT_TRUE(sign(key.get(), {pattern(3, 3)}).empty());        // nothing to sign with yet
    // Seed and staged key belong together: generation keeps both.
    ASSERT_EQ(kvrl_ml_dsa_generate_key(key.get()), 1);
    EXPECT_EQ(private_of(key.get()), sk);
    EXPECT_EQ(Bytes(kvrl_ml_dsa_key_seed(key.get()), kvrl_ml_dsa_key_seed(key.get()) + 32), seed);
    // A second generation is refused and leaves the key as it was.
    EXPECT_EQ(kvrl_ml_dsa_generate_key(key.get()), 0);
    EXPECT_EQ(private_of(key.get()), sk);
    EXPECT_EQ(kvrl_ml_dsa_key_pairwise_check(key.get()), 1);
    EXPECT_FALSE(sign(key.get(), {pattern(3, 3)}).empty());
}

// The staged private key is compared with the one the seed gives (in
// constant time); another key's encoding fails with "invalid key" and
// leaves the key without material.
TEST_F(MlDsaKey, SeedAndStagedPrivateKeyMustAgree) {
    // The encoding comes from a real key of the same parameter set, so its length is right and
    // staging accepts it. Staging does not compare it with the seed; the mismatch appears only
    // when the key is generated.
    const Bytes other = private_of(from_seed(KVRL_NID_ML_DSA_65, seed_of(2)).get());
    Key key = new_key(KVRL_NID_ML_DSA_65);
    const Bytes seed = seed_of(3);
    ASSERT_EQ(kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, seed.data(), 32, other.data(), other.size()), 1);
    // oldest_error reads the front of the queue, so anything left from the setup would hide the
    // error that generation raises.
    ERR_clear_all();
    EXPECT_EQ(kvrl_ml_dsa_generate_key(key.get()), 0);
    const Raised e = oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_PROV);
    EXPECT_EQ(e.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(e.data, "explicit ML-DSA-65 private key does not match seed");
    // A failed generation must not leave a half-built key: neither encoding can be read
    // afterwards, and the seed is gone too.
    EXPECT_EQ(kvrl_ml_dsa_key_public_encoding(key.get()), nullptr);
    EXPECT_EQ(kvrl_ml_dsa_key_private_encoding(key.get()), nullptr);
    EXPECT_EQ(kvrl_ml_dsa_key_seed(key.get()), nullptr);
    ERR_clear_all();
}

TEST_F(MlDsaKey, GeneratedKeyLayoutAndRoundTrips) {
    for (int nid : kSets) {
        SCOPED_TRACE(nid);
        Key key = from_seed(nid, seed_of(4));
        ASSERT_NE(key, nullptr);
        const Bytes pk = public_of(key.get()), sk = private_of(key.get());
        EXPECT_EQ(Bytes(pk.begin(), pk.begin() + 32), Bytes(sk.begin(), sk.begin() + 32));  // rho
        // The private encoding starts with rho (bytes 0 to 31), K (32 to 63) and tr (64 to 127),
        // so the slice from 64 to 128 must equal the tr held in the key.
        EXPECT_EQ(Bytes(key->tr, key->tr + 64), Bytes(sk.begin() + 64, sk.begin() + 128));
        // The same seed, the same key; encode(decode(x)) = x for both forms.
        EXPECT_EQ(private_of(from_seed(nid, seed_of(4)).get()), sk);
        Key priv = from_private(nid, sk);
        ASSERT_NE(priv, nullptr);
        EXPECT_EQ(private_of(priv.get()), sk);
        EXPECT_EQ(public_of(priv.get()), pk);
        // The private encoding does not carry the seed, so a key read from it has none to report.
        EXPECT_EQ(kvrl_ml_dsa_key_seed(priv.get()), nullptr);
        // Encodes again from the decoded fields. Without this call the comparison below would only
        // repeat the one made above and would say nothing about the encoder.
        ASSERT_EQ(kvrl_ml_dsa_encode_private_key(priv.get()), 1);
        EXPECT_EQ(private_of(priv.get()), sk);
        Key pub = from_public(nid, pk);
        ASSERT_NE(pub, nullptr);
        ASSERT_EQ(kvrl_ml_dsa_encode_public_key(pub.get()), 1);
        EXPECT_EQ(public_of(pub.get()), pk);
        // The public encoding has no tr in it; the reader has to compute it by hashing the
        // encoding, and must arrive at the value that generation stored.
        EXPECT_EQ(Bytes(pub->tr, pub->tr + 64), Bytes(key->tr, key->tr + 64));
        // A key that already has material refuses another read, even of the very same bytes.
        EXPECT_EQ(kvrl_ml_dsa_read_public_key(pub.get(), pk.data(), pk.size()), 0);
        EXPECT_EQ(from_public(nid, Bytes(pk.begin(), pk.end() - 1)), nullptr);
    }
}

TEST_F(MlDsaKey, DuplicatesAndEquality) {
    Key full = from_seed(KVRL_NID_ML_DSA_44, seed_of(5));
    // In a selection, bit 1 asks for the private part and bit 2 for the public part. pub and priv
    // say what the copy should hold: selection 1 yields both, since a private key brings its
    // public part along, while selection 2 yields the public part only.
    struct Case {
        int selection;
        bool pub, priv;
    };
    for (const Case c : {Case{0, false, false}, Case{1, true, true}, Case{2, true, false}, Case{3, true, true}}) {
        SCOPED_TRACE(c.selection);
        Key dup(kvrl_ml_dsa_key_duplicate(full.get(), c.selection));
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(kvrl_ml_dsa_key_has(dup.get(), 2), c.pub ? 1 : 0);
        EXPECT_EQ(kvrl_ml_dsa_key_has(dup.get(), 1), c.priv ? 1 : 0);
        // For selection 0 the copy is empty and still counts as equal, because only the parameter
        // sets are compared then.
        EXPECT_EQ(kvrl_ml_dsa_key_equal(dup.get(), full.get(), c.selection), 1);
        if (c.priv) {
            // The seed travels with the private part, and the copy is complete enough to sign for
            // the original key.
            EXPECT_NE(kvrl_ml_dsa_key_seed(dup.get()), nullptr);
            EXPECT_EQ(kvrl_ml_dsa_key_pairwise_check(dup.get()), 1);
            const Bytes sig = sign(dup.get(), {pattern(10, 1)});
            EXPECT_TRUE(verify(full.get(), {pattern(10, 1)}, sig));
        }
    }
    Key empty = new_key(KVRL_NID_ML_DSA_44);
    // A key without material can be duplicated, unlike one with staged material, which gives null.
    Key dup_empty(kvrl_ml_dsa_key_duplicate(empty.get(), 3));
    ASSERT_NE(dup_empty, nullptr);
    EXPECT_EQ(kvrl_ml_dsa_key_equal(dup_empty.get(), empty.get(), 0), 1);
    // Two missing public parts do not count as equal; the selected part has to be there to match.
    EXPECT_EQ(kvrl_ml_dsa_key_equal(dup_empty.get(), empty.get(), 2), 0);
    Key other_set = new_key(KVRL_NID_ML_DSA_65);
    // Different parameter sets are unequal even when no part is selected.
    EXPECT_EQ(kvrl_ml_dsa_key_equal(other_set.get(), empty.get(), 0), 0);
    // With both bits only the public encodings count where both have one.
    Key pub = from_public(KVRL_NID_ML_DSA_44, public_of(full.get()));
    EXPECT_EQ(kvrl_ml_dsa_key_equal(pub.get(), full.get(), 3), 1);
    // With the private bit alone there is no falling back on the public encodings, so a key
    // without a private part cannot match.
    EXPECT_EQ(kvrl_ml_dsa_key_equal(pub.get(), full.get(), 1), 0);
    Key other = from_seed(KVRL_NID_ML_DSA_44, seed_of(6));
    EXPECT_EQ(kvrl_ml_dsa_key_equal(other.get(), full.get(), 1), 0);
    EXPECT_EQ(kvrl_ml_dsa_key_pairwise_check(pub.get()), 0);
    // Alters one coefficient of the decoded t0 and leaves the encodings alone, so the pairwise
    // check has to work on the vectors to notice. The reduction keeps the value in range: q - 1
    // becomes 0, not q.
    full->t0.poly[0].coeff[7] = (full->t0.poly[0].coeff[7] + 1) % KVRL_ML_DSA_Q;
    EXPECT_EQ(kvrl_ml_dsa_key_pairwise_check(full.get()), 0);
}

// skDecode's checks: a secret coefficient out of range fails quietly; a
// t0 or tr that rho, s1 and s2 do not give fails with "invalid key" and
// leaves no material; a staged seed is erased either way.
TEST_F(MlDsaKey, PrivateKeyChecks) {
    for (int nid : {KVRL_NID_ML_DSA_44, KVRL_NID_ML_DSA_65}) {
        SCOPED_TRACE(nid);
        const Bytes sk = private_of(from_seed(nid, seed_of(7)).get());
        // s1 starts at byte 128, after rho, K and tr. Coefficients are stored as eta minus the
        // value, so the legal codes are 0 to 4 for eta 2 and 0 to 8 for eta 4; 5 and 9 would both
        // decode to -(eta + 1). The masks 0xf8 and 0xf0 keep the bits of the neighbouring
        // coefficients, so just one value is out of range.
        const bool eta4 = nid == KVRL_NID_ML_DSA_65;
        Bytes bad = sk;
        // The first stored value of s1: 5 (3 bits, eta 2) or 9 (4 bits, eta 4).
        bad[128] = static_cast<uint8_t>(eta4 ? (bad[128] & 0xf0) | 9 : (bad[128] & 0xf8) | 5);
        ERR_clear_all();
        Key k1 = new_key(nid);
        const Bytes seed = seed_of(8);
        ASSERT_EQ(kvrl_ml_dsa_key_stage_material(k1.get(), 0, 0, seed.data(), 32, nullptr, 0), 1);
        EXPECT_EQ(kvrl_ml_dsa_sk_decode(k1.get(), bad.data(), bad.size()), 0);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        EXPECT_EQ(kvrl_ml_dsa_key_seed(k1.get()), nullptr);
        // t0 is the last field, so the final byte belongs to it, and byte 64 is the first of tr.
        // Each 13-bit code is a legal t0 value, so the flipped bit passes the range checks and is
        // found only when the recomputed values are compared.
        for (size_t at : {sk.size() - 1, size_t{64}}) {  // t0, then tr
            bad = sk;
            bad[at] ^= 0x10;
            Key k2 = new_key(nid);
            EXPECT_EQ(kvrl_ml_dsa_sk_decode(k2.get(), bad.data(), bad.size()), 0);
            const Raised e = oldest_error();
            EXPECT_EQ(e.reason, PROV_R_INVALID_KEY);
            EXPECT_EQ(e.data,
                      std::string(kvrl_ml_dsa_key_alg_name(k2.get())) + " private key does not match its pubkey part");
            EXPECT_EQ(kvrl_ml_dsa_key_private_encoding(k2.get()), nullptr);
            EXPECT_EQ(kvrl_ml_dsa_key_public_encoding(k2.get()), nullptr);
            ERR_clear_all();
        }
    }
}

TEST_F(MlDsaKey, LengthsAndContexts) {
    Key key = from_seed(KVRL_NID_ML_DSA_87, seed_of(9));
    const Bytes msg = pattern(100, 2), rnd(32, 0);
    size_t len = 0;
    // A null signature buffer asks for the length: the call succeeds with a capacity of 0 and
    // writes 4627. Without a place for the length, as in the next call, it fails.
    EXPECT_EQ(
        kvrl_ml_dsa_sign_message(key.get(), 0, msg.data(), msg.size(), nullptr, 0, rnd.data(), 32, 1, nullptr, &len, 0),
        1);
    EXPECT_EQ(len, 4627u);
    EXPECT_EQ(kvrl_ml_dsa_sign_message(key.get(), 0, msg.data(), msg.size(), nullptr, 0, rnd.data(), 32, 1, nullptr,
                                       nullptr, 0),
              0);
    // One byte too small. len is reset first to show that the failing call still reports the size
    // needed.
    Bytes sig(4626);
    len = 0;
    EXPECT_EQ(kvrl_ml_dsa_sign_message(key.get(), 0, msg.data(), msg.size(), nullptr, 0, rnd.data(), 32, 1, sig.data(),
                                       &len, sig.size()),
              0);
    EXPECT_EQ(len, 4627u);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    // mu of 63 or 65 bytes, a signature one byte off: "bad length".
    for (size_t mu_len : {size_t{63}, size_t{65}}) {
        const Input in{pattern(mu_len, 3), {}, true, true};
        ERR_clear_all();
        EXPECT_TRUE(sign(key.get(), in).empty());
        EXPECT_EQ(oldest_error().reason, PROV_R_BAD_LENGTH);
        // Cleared between the two calls so that signing and verification must each raise the error
        // themselves.
        ERR_clear_all();
        // The zero-filled signature has the right length, so the length of mu is left as the
        // reason for the error.
        EXPECT_FALSE(verify(key.get(), in, Bytes(4627)));
        EXPECT_EQ(oldest_error().reason, PROV_R_BAD_LENGTH);
    }
    const Input plain{msg};
    const Bytes good = sign(key.get(), plain);
    // Two copies of a good signature, one without its last byte (4626) and one with a zero added
    // (4628). An extra byte must be refused, not ignored.
    for (Bytes s : {Bytes(good.begin(), good.end() - 1), [&] {
                        Bytes b = good;
                        b.push_back(0);
                        return b;
                    }()}) {
        ERR_clear_all();
        EXPECT_FALSE(verify(key.get(), plain, s));
        EXPECT_EQ(oldest_error().reason, PROV_R_BAD_LENGTH);
    }
    ERR_clear_all();

    // Contexts up to 255 bytes; 256 makes both calls fail without an error.
    const Input ctx255{msg, Bytes(255, 0xcc)}, ctx256{msg, Bytes(256, 0xcc)};
    const Bytes s255 = sign(key.get(), ctx255);
    ASSERT_FALSE(s255.empty());
    EXPECT_TRUE(verify(key.get(), ctx255, s255));
    EXPECT_TRUE(sign(key.get(), ctx256).empty());
    // The signature passed here is a valid one for the 255-byte context, so it has the right
    // length and cannot itself cause a length error.
    EXPECT_FALSE(verify(key.get(), ctx256, s255));
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// Message encoding off over M' = 0 || len(ctx) || ctx || M is the encoded
// form; mu given directly the same again.
TEST_F(MlDsaKey, MessageFormsAgree) {
    Key key = from_seed(KVRL_NID_ML_DSA_44, seed_of(10));
    const Bytes msg = pattern(77, 4), ctx = pattern(9, 5);
    // The length takes a single byte, which is why contexts end at 255. Here M' is 0, 9, the 9
    // context bytes and the 77 message bytes, 88 bytes in all.
    Bytes m_prime{0, static_cast<uint8_t>(ctx.size())};
    m_prime.insert(m_prime.end(), ctx.begin(), ctx.end());
    m_prime.insert(m_prime.end(), msg.begin(), msg.end());
    const Bytes encoded = sign(key.get(), {msg, ctx});
    // Comparing signatures byte by byte works because sign without random bytes is deterministic.
    EXPECT_EQ(sign(key.get(), {m_prime, {}, false}), encoded);
    // The started hash already covers the key's tr and the encoded context, so only the message
    // remains to be absorbed. It goes in as 40 and then 37 bytes, and the split must not change
    // mu.
    EVP_MD_CTX *h = kvrl_ml_dsa_mu_start_for_key(key.get(), 1, ctx.data(), ctx.size());
    Bytes mu(64);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(kvrl_ml_dsa_mu_absorb(h, msg.data(), 40), 1);
    ASSERT_EQ(kvrl_ml_dsa_mu_absorb(h, msg.data() + 40, msg.size() - 40), 1);
    ERR_clear_all();
    // The wrong output length is refused before the hash is finished, so the same context can
    // still give mu in the next finalize call.
    EXPECT_EQ(kvrl_ml_dsa_mu_finalize(h, mu.data(), 63), 0);
    EXPECT_EQ(oldest_error().reason, PROV_R_BAD_LENGTH);
    ASSERT_EQ(kvrl_ml_dsa_mu_finalize(h, mu.data(), 64), 1);
    // The caller owns the context returned by mu_start_for_key and has to free it; the refused
    // starts below return null and leave nothing to free.
    EVP_MD_CTX_free(h);
    const Input as_mu{mu, {}, true, true};
    EXPECT_EQ(sign(key.get(), as_mu), encoded);
    EXPECT_TRUE(verify(key.get(), as_mu, encoded));
    EXPECT_EQ(kvrl_ml_dsa_mu_start_for_key(key.get(), 1, ctx.data(), 256), nullptr);
    EXPECT_EQ(kvrl_ml_dsa_mu_start_for_key(nullptr, 1, ctx.data(), ctx.size()), nullptr);
    ERR_clear_all();
}

TEST_F(MlDsaKey, DeterministicHedgedAndTampered) {
    for (int nid : kSets) {
        SCOPED_TRACE(nid);
        Key key = from_seed(nid, seed_of(11));
        const Input in{pattern(33, 6), pattern(5, 7)};
        const Bytes det = sign(key.get(), in);
        EXPECT_EQ(sign(key.get(), in), det);
        // Different random bytes give different signatures for the same message, and none of them
        // equals the deterministic one, yet the verifier accepts all three without being told
        // which kind it has.
        const Bytes h1 = sign(key.get(), in, pattern(32, 8)), h2 = sign(key.get(), in, pattern(32, 9));
        EXPECT_NE(h1, h2);
        EXPECT_NE(h1, det);
        for (const Bytes *s : {&det, &h1, &h2}) {
            EXPECT_TRUE(verify(key.get(), in, *s));
        }
        Input other_msg = in, other_ctx = in;
        other_msg.msg[0] ^= 1;
        other_ctx.ctx[4] ^= 1;
        EXPECT_FALSE(verify(key.get(), other_msg, det));
        EXPECT_FALSE(verify(key.get(), other_ctx, det));
        const ML_DSA_PARAM_SET &p = *kvrl_ml_dsa_key_param_set(key.get());
        // c~ is a quarter of the bit strength in bytes: 128 / 4 = 32, 192 / 4 = 48, 256 / 4 = 64.
        const size_t c_len = static_cast<size_t>(p.bit_strength) / 4;
        // The signature is c~, then z, then the hint indices and k running totals. The third
        // offset is the last index byte, just before the totals: for ML-DSA-44 it is 2420 - 1 - 4
        // = 2415. If that byte is unused it must be zero, so even there a changed bit has to be
        // noticed.
        for (size_t at : {size_t{0}, c_len + 5, det.size() - 1 - static_cast<size_t>(p.k)}) {  // c~, z, hints
            Bytes s = det;
            s[at] ^= 0x01;
            EXPECT_FALSE(verify(key.get(), in, s)) << at;
        }
        Key other = from_seed(nid, seed_of(12));
        EXPECT_FALSE(verify(other.get(), in, det));
        // A public key verifies but cannot sign.
        Key pub = from_public(nid, public_of(key.get()));
        EXPECT_TRUE(verify(pub.get(), in, det));
        EXPECT_TRUE(sign(pub.get(), in).empty());
    }
}

// The seed, K and the private block are wiped before their memory goes back.
// Signing and verification draw every hash and sample on the key's own
// digests: with one that cannot squeeze (a fixed-length digest in place of
// SHAKE-128 or SHAKE-256) both give 0 and no signature, and so does the
// pairwise check.
TEST_F(MlDsaKey, DigestFailuresEndSigningAndVerification) {
    const Input in{pattern(20, 13), pattern(3, 14)};
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "SHAKE-256" : "SHAKE-128");
        Key key = from_seed(KVRL_NID_ML_DSA_65, seed_of(15));
        // Signed while both digests still work, so that verification later fails on a valid
        // signature because of the digest alone.
        const Bytes good = sign(key.get(), in);
        ASSERT_FALSE(good.empty());
        // A reference to the key's own field, so that freeing and assigning through it swaps the
        // digest inside the key. The old one is freed first, or its reference would be lost.
        EVP_MD *&md = wide ? key->shake256_md : key->shake128_md;
        EVP_MD_free(md);
        md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        ASSERT_NE(md, nullptr);
        EXPECT_TRUE(sign(key.get(), in).empty());
        // With mu given directly there is no message to hash, so this failure must come from the
        // later steps of signing.
        EXPECT_TRUE(sign(key.get(), Input{Bytes(64, 1), {}, true, true}).empty());
        EXPECT_FALSE(verify(key.get(), in, good));
        // The pairwise check needs SHAKE-128, which expands the matrix from rho. It still passes
        // with SHAKE-256 replaced, so the expected result depends on which digest was swapped.
        EXPECT_EQ(kvrl_ml_dsa_key_pairwise_check(key.get()), wide ? 1 : 0);
        ERR_clear_all();
    }
}

// Key generation and both key readers hash on the key's own SHAKE-256
// (the 128 bytes of the seed, tr): with a digest that cannot squeeze in its
// place each gives 0.
TEST_F(MlDsaKey, KeyHashesRunOnTheKeysShake256) {
    const Bytes seed = seed_of(16);
    Key full = from_seed(KVRL_NID_ML_DSA_44, seed);
    ASSERT_NE(full, nullptr);
    // Both encodings come from an intact key, so the readers get valid input and only the digest
    // can make them fail.
    const Bytes pk = public_of(full.get()), sk = private_of(full.get());
    const auto read_public = [&](ML_DSA_KEY *k) { return kvrl_ml_dsa_read_public_key(k, pk.data(), pk.size()); };
    const auto read_private = [&](ML_DSA_KEY *k) { return kvrl_ml_dsa_sk_decode(k, sk.data(), sk.size()); };
    // Gives -1 when staging fails, so that a staging problem cannot pass for the 0 expected from
    // generation.
    const auto generate = [&](ML_DSA_KEY *k) {
        return kvrl_ml_dsa_key_stage_material(k, 0, 0, seed.data(), seed.size(), nullptr, 0) == 1
                   ? kvrl_ml_dsa_generate_key(k)
                   : -1;
    };
    const struct {
        const char *name;
        std::function<int(ML_DSA_KEY *)> run;
    } cases[] = {{"public key", read_public}, {"private key", read_private}, {"generation", generate}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Key key = new_key(KVRL_NID_ML_DSA_44);
        ASSERT_NE(key, nullptr);
        // Run first with the digest intact: the same call must succeed here for the 0 further down
        // to be put down to the replaced digest.
        EXPECT_EQ(c.run(key.get()), 1);
        // A new key is needed because one that already has material refuses to be read or
        // generated again, which would also give 0.
        key = new_key(KVRL_NID_ML_DSA_44);
        EVP_MD_free(key->shake256_md);
        key->shake256_md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        ASSERT_NE(key->shake256_md, nullptr);
        EXPECT_EQ(c.run(key.get()), 0);
        ERR_clear_all();
    }
}

TEST(MlDsaWipe, SecretsAreWipedWhenReleased) {
    Opener o(false);
    o.run([&] {
        // The hooks must be in place before the first key is made, so that its blocks go through
        // recording_release when they are freed.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(recording_alloc, recording_resize, recording_release));
        const Bytes seed = seed_of(13);
        // Declared outside the inner block because K is searched for after the keys are gone.
        std::string k_bytes;
        g_released.clear();
        {
            Key key = from_seed(KVRL_NID_ML_DSA_44, seed);
            ASSERT_NE(key, nullptr);
            const Bytes sk = private_of(key.get());
            // K is at bytes 32 to 63 of the private encoding, between rho and tr.
            k_bytes.assign(sk.begin() + 32, sk.begin() + 64);
            const Bytes sig = sign(key.get(), {pattern(20, 1)}, pattern(32, 2));
            EXPECT_TRUE(verify(key.get(), {pattern(20, 1)}, sig));
            // The copy and the key read from the encoding hold secrets of their own, so their
            // release has to wipe as well as that of the generated key.
            Key dup(kvrl_ml_dsa_key_duplicate(key.get(), 3));
            Key priv = from_private(KVRL_NID_ML_DSA_44, sk);
            ASSERT_NE(priv, nullptr);
        }
        // Runs after the inner block has released all three keys; searching earlier would miss the
        // blocks they still held.
        EXPECT_FALSE(released_holds(std::string(seed.begin(), seed.end())));
        EXPECT_FALSE(released_holds(k_bytes));
        ERR_clear_all();
    });
}

}  // namespace
}  // namespace kvrl_test::ml_dsa
