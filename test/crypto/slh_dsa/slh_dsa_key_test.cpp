// The SLH-DSA key object (names, the family's digests, loading raw and
// from parameters, duplication by selection, equality), the address
// layouts, the message encoding and the
// failures of signing: sizes, missing keys and a failing hash.
#include "crypto/slh_dsa/slh_dsa_local.h"
#include "test/crypto/slh_dsa/slh_dsa_support.h"
#include "test/support/bio_sink.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/params.h>

#include <gtest/gtest.h>

#include <cstring>

namespace kvrl_test::slh_dsa {
namespace {

// Drives the SLH-DSA C interface directly and looks inside the key and hashing records it hands
// back. Most tests follow one path: create an empty key by parameter-set name, fill it by loading
// or generating, build a hashing record from it, then call the operation under test. The order
// matters, because a hashing record takes its seeded state from the key as it stands when the
// record is created. Failure tests clear the error queue first, so that the oldest entry belongs
// to the call being checked. Input bytes come from fixed counting patterns, which lets expected
// values be written out or recomputed.
class SlhDsaKey : public OpenerTest {};

// True for an empty range as well, so callers pass the full size of the buffer they mean to check.
bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(SlhDsaKey, NamesAndDigests) {
    EXPECT_EQ(new_key("slh-dsa-sha2-128s"), nullptr);  // the lookup is exact
    EXPECT_EQ(new_key("SLH-DSA-SHA2-128x"), nullptr);
    EXPECT_EQ(kvrl_slh_dsa_params_by_name(nullptr), nullptr);
    const Key k = new_key("SLH-DSA-SHA2-128s");
    ASSERT_NE(k, nullptr);
    // The name comparison on an existing key ignores case, unlike the lookup that creates one,
    // which refused the same lowercase spelling above.
    EXPECT_EQ(kvrl_slh_dsa_key_is_named(k.get(), "slh-dsa-sha2-128s"), 1);
    EXPECT_EQ(kvrl_slh_dsa_key_is_named(k.get(), "SLH-DSA-SHA2-128f"), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_nid(k.get()), 1460);
    EXPECT_EQ(kvrl_slh_dsa_key_signature_length(k.get()), 7856u);
    EXPECT_NE(k->digest, nullptr);
    // At n = 16 a SHA2 set hashes with SHA-256 alone, so there is no second digest. The 192 and
    // 256 sets need SHA-512 as well, which is what wide_digest shows for the 192f key below.
    EXPECT_EQ(k->wide_digest, nullptr);
    EXPECT_NE(k->hmac_method, nullptr);
    const Key wide = new_key("SLH-DSA-SHA2-192f");
    EXPECT_NE(wide->wide_digest, nullptr);
    EXPECT_NE(wide->hmac_method, nullptr);
    const Key shake = new_key("SLH-DSA-SHAKE-256s");
    EXPECT_NE(shake->digest, nullptr);
    EXPECT_EQ(shake->wide_digest, nullptr);
    // PRF_msg is built on HMAC for the SHA2 sets only. SHAKE absorbs the key directly, so neither
    // an HMAC method nor a wide digest is set.
    EXPECT_EQ(shake->hmac_method, nullptr);
    EXPECT_EQ(kvrl_slh_dsa_key_n(shake.get()), 32u);
    for (const char *name : kSets) {
        EXPECT_NE(new_key(name), nullptr) << name;
    }
}

TEST_F(SlhDsaKey, RawLoads) {
    Key k = new_key("SLH-DSA-SHAKE-128f");
    // With n = 16 a private key is 4n = 64 bytes, SK.seed, SK.prf, PK.seed and PK.root in that
    // order, and a public key is the last 2n = 32 of them. The pattern runs from 1 to 64, so no
    // byte of it is zero and a partial copy would show up.
    const Bytes sk = counting(64, 1);
    EXPECT_EQ(kvrl_slh_dsa_key_load_private(k.get(), sk.data(), 63), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_load_private(k.get(), sk.data(), 65), 0);
    // A refused length must leave the key as empty as it was: no part reported as held and no byte
    // of the input stored.
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), KVRL_SLH_DSA_SELECT_PUBLIC), 0);
    EXPECT_TRUE(all_zero(k->key_bytes, sizeof k->key_bytes));
    EXPECT_EQ(kvrl_slh_dsa_key_load_public(k.get(), sk.data(), 32), 1);
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), KVRL_SLH_DSA_SELECT_PUBLIC), 1);
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), KVRL_SLH_DSA_SELECT_PRIVATE), 0);
    // Selection 3 asks for both parts, so holding one of them is not enough. Selection 0 asks for
    // nothing and is answered with 0, not with a trivial yes.
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), 3), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), 0), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_private_bytes(k.get()), nullptr);
    EXPECT_EQ(std::memcmp(kvrl_slh_dsa_key_public_bytes(k.get()), sk.data(), 32), 0);
    // Loading a private key over a public one replaces the public part too: it was bytes 1 to 32
    // of the pattern and becomes bytes 33 to 64, taken from the second half of the private
    // encoding.
    EXPECT_EQ(kvrl_slh_dsa_key_load_private(k.get(), sk.data(), 64), 1);
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), 3), 1);
    EXPECT_EQ(std::memcmp(kvrl_slh_dsa_key_public_bytes(k.get()), sk.data() + 32, 32), 0);
    kvrl_slh_dsa_key_reset(k.get());
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), KVRL_SLH_DSA_SELECT_PUBLIC), 0);
    // Reset clears the stored bytes as well as the flags, so no secret stays behind in a key
    // object that is kept for reuse.
    EXPECT_TRUE(all_zero(k->key_bytes, sizeof k->key_bytes));
}

TEST_F(SlhDsaKey, FromParams) {
    // The private entry is accepted in two lengths. The 2n form (half, 32 bytes) holds SK.seed and
    // SK.prf and depends on a separate public entry; the 4n form (whole, 64 bytes) is complete in
    // itself. At 31 bytes, bad fits no part.
    Bytes half = counting(32, 1), pub = counting(32, 100), whole = counting(64, 7), bad = counting(31);
    auto param = [](const char *name, Bytes &b) { return KVRL_PARAM_make_octet_string(name, b.data(), b.size()); };
    KVRL_PARAM priv_half = param("priv", half), priv_whole = param("priv", whole), pub_ok = param("pub", pub),
               pub_bad = param("pub", bad);
    Key k = new_key("SLH-DSA-SHA2-128f");
    EXPECT_EQ(kvrl_slh_dsa_key_from_params(k.get(), &pub_ok, &priv_half, 1), 1);
    EXPECT_EQ(kvrl_slh_dsa_key_has(k.get(), 3), 1);
    // The two entries are joined in key order: bytes 1 to 32 from the private half, then 100 to
    // 131 from the public entry.
    EXPECT_EQ(Bytes(k->key_bytes, k->key_bytes + 64), [&] {
        Bytes b = half;
        b.insert(b.end(), pub.begin(), pub.end());
        return b;
    }());
    Key k2 = new_key("SLH-DSA-SHA2-128f");
    // Half a private key without a public entry cannot be completed, so the call fails. The half
    // that was supplied must not remain in the key afterwards.
    EXPECT_EQ(kvrl_slh_dsa_key_from_params(k2.get(), nullptr, &priv_half, 1), 0);
    EXPECT_TRUE(all_zero(k2->key_bytes, sizeof k2->key_bytes));
    EXPECT_EQ(kvrl_slh_dsa_key_has(k2.get(), KVRL_SLH_DSA_SELECT_PUBLIC), 0);
    Key k3 = new_key("SLH-DSA-SHA2-128f");
    // The whole private entry already contains the public part, so the malformed public entry
    // beside it does not make the load fail.
    EXPECT_EQ(kvrl_slh_dsa_key_from_params(k3.get(), &pub_bad, &priv_whole, 1), 1);
    EXPECT_EQ(std::memcmp(kvrl_slh_dsa_key_private_bytes(k3.get()), whole.data(), 64), 0);
    Key k4 = new_key("SLH-DSA-SHA2-128f");
    // With no private entry to fall back on, the same malformed public entry is an error. The
    // failed attempt leaves the key usable, and the next call loads into it.
    EXPECT_EQ(kvrl_slh_dsa_key_from_params(k4.get(), &pub_bad, nullptr, 1), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_from_params(k4.get(), &pub_ok, &priv_half, 0), 1);  // the private entry ignored
    EXPECT_EQ(kvrl_slh_dsa_key_has(k4.get(), KVRL_SLH_DSA_SELECT_PRIVATE), 0);
}

// A duplicate of the public part only carries no trace of SK.seed and
// SK.prf; equality decides by the public parts where both have one.
TEST_F(SlhDsaKey, DuplicateAndEquality) {
    Key full = new_key("SLH-DSA-SHAKE-128f");
    const Bytes sk = counting(64, 3);
    ASSERT_EQ(kvrl_slh_dsa_key_load_private(full.get(), sk.data(), sk.size()), 1);
    const Key pub(kvrl_slh_dsa_key_duplicate(full.get(), KVRL_SLH_DSA_SELECT_PUBLIC));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(kvrl_slh_dsa_key_has(pub.get(), KVRL_SLH_DSA_SELECT_PUBLIC), 1);
    EXPECT_EQ(kvrl_slh_dsa_key_has(pub.get(), KVRL_SLH_DSA_SELECT_PRIVATE), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_private_bytes(pub.get()), nullptr);
    EXPECT_TRUE(all_zero(pub->key_bytes, 32));  // SK.seed and SK.prf of n = 16
    EXPECT_EQ(std::memcmp(kvrl_slh_dsa_key_public_bytes(pub.get()), sk.data() + 32, 32), 0);
    // Selection 3 copies both parts, so the full 64 bytes must match the source. Selection 0 below
    // still yields an object, but one that holds no key material.
    const Key both(kvrl_slh_dsa_key_duplicate(full.get(), 3));
    EXPECT_EQ(std::memcmp(kvrl_slh_dsa_key_private_bytes(both.get()), sk.data(), 64), 0);
    const Key none(kvrl_slh_dsa_key_duplicate(full.get(), 0));
    EXPECT_EQ(kvrl_slh_dsa_key_has(none.get(), KVRL_SLH_DSA_SELECT_PUBLIC), 0);

    Bytes other = sk;
    other[0] ^= 1;  // another SK.seed, the same public part
    Key k2 = new_key("SLH-DSA-SHAKE-128f");
    ASSERT_EQ(kvrl_slh_dsa_key_load_private(k2.get(), other.data(), other.size()), 1);
    // With both parts selected, matching public parts settle the answer and the differing SK.seed
    // is not noticed. Selecting the private part alone forces the secret bytes to be compared,
    // which gives 0 for the same pair.
    EXPECT_EQ(kvrl_slh_dsa_key_equal(full.get(), k2.get(), 3), 1);
    EXPECT_EQ(kvrl_slh_dsa_key_equal(full.get(), k2.get(), KVRL_SLH_DSA_SELECT_PRIVATE), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_equal(full.get(), both.get(), KVRL_SLH_DSA_SELECT_PRIVATE), 1);
    // A key that lacks its private part does not equal one that has it, although their public
    // parts are identical.
    EXPECT_EQ(kvrl_slh_dsa_key_equal(full.get(), pub.get(), KVRL_SLH_DSA_SELECT_PRIVATE), 0);
    // Keys of different parameter sets are unequal even when no part is selected for comparison.
    EXPECT_EQ(kvrl_slh_dsa_key_equal(full.get(), new_key("SLH-DSA-SHA2-128f").get(), 0), 0);
}

TEST_F(SlhDsaKey, AddressLayouts) {
    const SLH_DSA_ADDRESS_OPS &full = *kvrl_slh_dsa_address_ops(1), &comp = *kvrl_slh_dsa_address_ops(0);
    uint8_t a[32];
    // The buffer is filled with 0xee first, so any byte that zeroAll or a setter fails to write
    // shows up in the hex.
    std::memset(a, 0xee, sizeof a);
    full.zeroAll(a);
    full.setLayerAddress(a, 0x01020304);
    full.setTreeAddress(a, 0x1122334455667788ull);
    full.setTypeAndClear(a, 3);
    full.setKeyPairAddress(a, 0x0a0b0c0d);
    full.setTreeHeight(a, 7);
    full.setTreeIndex(a, 9);
    // Full layout, big-endian: layer in bytes 0 to 3, tree in 4 to 15 with the 64-bit value in the
    // last eight, type in 16 to 19, then three 4-byte words for key pair, height and index.
    EXPECT_EQ(to_hex(a, 32), "01020304000000001122334455667788000000030a0b0c0d0000000700000009");
    // Changing the type wipes the three words after it but keeps layer and tree. Callers must
    // therefore set the key pair and the other words after the type, not before.
    full.setTypeAndClear(a, 5);
    EXPECT_EQ(to_hex(a, 32), "0102030400000000112233445566778800000005000000000000000000000000");
    std::memset(a, 0xee, sizeof a);
    comp.zeroAll(a);
    EXPECT_EQ(a[22], 0xee);  // 22 bytes only
    // The compact layout gives layer and type one byte each, so only the low byte survives: 0x0102
    // is stored as 02 and 0x0104 as 04. Tree takes bytes 1 to 8, type byte 9, and the last three
    // words bytes 10 to 21.
    comp.setLayerAddress(a, 0x0102);
    comp.setTreeAddress(a, 0x1122334455667788ull);
    comp.setTypeAndClear(a, 0x0104);
    comp.setKeyPairAddress(a, 0x0a0b0c0d);
    comp.setChainAddress(a, 2);
    comp.setHashAddress(a, 0x10);
    EXPECT_EQ(to_hex(a, 22), "021122334455667788040a0b0c0d0000000200000010");
    uint8_t b[32] = {};
    // The destination comes first. Only the key pair word is looked at here, at offset 10 in the
    // compact layout.
    comp.takeKeyPairAddress(b, a);
    EXPECT_EQ(to_hex(b + 10, 4), "0a0b0c0d");
    comp.setTypeAndClear(a, 1);
    EXPECT_EQ(to_hex(a, 22), "02112233445566778801000000000000000000000000");
}

// One digest over the concatenated parts, truncated to len bytes.
Bytes digest_of(const char *md_name, std::initializer_list<Bytes> parts, size_t len) {
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, md_name, nullptr));
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    // 64 bytes hold the longest digest used here, SHA-512. The result is cut to len only after the
    // final call has written it in full.
    Bytes out(64);
    unsigned int got = 0;
    // A digest that cannot be set up gives an empty result, which cannot equal the n-byte value it
    // is compared with, so the calling test fails instead of crashing.
    if (md == nullptr || c == nullptr || EVP_DigestInit_ex(c.get(), md.get(), nullptr) != 1) {
        return {};
    }
    for (const Bytes &b : parts) {
        EVP_DigestUpdate(c.get(), b.data(), b.size());
    }
    EVP_DigestFinal_ex(c.get(), out.data(), &got);
    out.resize(len);
    return out;
}

// Hashing records: none of the states before PK.seed is known (and a
// duplicate of such a record succeeds without them); a duplicate owns
// copies of the seeded states and hashes as its source does, PRF_msg too
// once the first call has configured the HMAC.  The SHAKE T_l is F itself;
// a category-3 SHA2 set hashes F with SHA-256 and H with SHA-512.
TEST_F(SlhDsaKey, HashRecordsAndTheirDuplicates) {
    // The three sets cover the three hashing schemes: SHA-256 alone, SHAKE, and SHA-256 combined
    // with SHA-512.
    for (const char *name : {"SLH-DSA-SHA2-128f", "SLH-DSA-SHAKE-128f", "SLH-DSA-SHA2-192f"}) {
        SCOPED_TRACE(name);
        Key empty = new_key(name);
        Hash bare(kvrl_slh_dsa_hash_ctx_create(empty.get()));
        ASSERT_NE(bare, nullptr);
        EXPECT_EQ(bare->message_state, nullptr);
        EXPECT_EQ(bare->seeded_state, nullptr);
        EXPECT_EQ(bare->scratch_state, nullptr);
        Hash bare_dup(kvrl_slh_dsa_hash_ctx_duplicate(bare.get()));
        ASSERT_NE(bare_dup, nullptr);
        EXPECT_EQ(bare_dup->seeded_state, nullptr);
        EXPECT_EQ(bare_dup->scratch_state, nullptr);
        EXPECT_EQ(bare_dup->scratch_bytes, 0u);

        const size_t n = kvrl_slh_dsa_key_n(empty.get());
        const Key key = generated(name, counting(3 * n));
        ASSERT_NE(key, nullptr);
        // Family 1 is SHAKE. The flag picks the expectations below: SHAKE keeps a message state,
        // while SHA2 keeps an HMAC context in its place.
        const bool shake = key->parameter_set->family == 1;
        Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h->seeded_state, nullptr);
        EXPECT_EQ(h->message_state != nullptr, shake);
        EXPECT_EQ(h->hmac_ctx != nullptr, !shake);
        const SLH_DSA_HASH_OPS &ops = *key->hash_ops;
        const Bytes sk_prf = counting(n, 0x10), opt = counting(n, 0x20), msg = counting(7, 0x30);
        // Runs PRF_msg into a writer of exactly n bytes. The writer is finished even when PRF_msg
        // failed, and an empty result stands for either failure.
        auto prf_msg = [&](SLH_DSA_HASH_CONTEXT *hc) {
            Bytes r(n);
            KVRL_PKT_WRITER pkt;
            if (kvrl_pkt_writer_init_fixed(&pkt, r.data(), n, 0) != 1) {
                return Bytes{};
            }
            const int ok = ops.PRF_msg(hc, sk_prf.data(), opt.data(), msg.data(), msg.size(), &pkt);
            return kvrl_pkt_writer_finish(&pkt) == 1 && ok == 1 ? r : Bytes{};
        };
        const Bytes r1 = prf_msg(h.get());
        ASSERT_FALSE(r1.empty());
        // The HMAC is configured on first use, so the flag is set only after the call above. SHAKE
        // has no HMAC and stays at 0.
        EXPECT_EQ(h->hmac_ready, shake ? 0 : 1);
        Hash dup(kvrl_slh_dsa_hash_ctx_duplicate(h.get()));
        ASSERT_NE(dup, nullptr);
        // Different pointers with equal contents show a deep copy: releasing or advancing one
        // record cannot disturb the other.
        EXPECT_NE(dup->seeded_state, h->seeded_state);
        EXPECT_EQ(std::memcmp(dup->seeded_state, h->seeded_state, h->state_bytes), 0);
        EXPECT_EQ(dup->hmac_ready, h->hmac_ready);
        // The source is used again before its duplicate, so equal results also show that a call
        // leaves no residue in the record and that the two do not share running state.
        EXPECT_EQ(prf_msg(h.get()), r1);
        EXPECT_EQ(prf_msg(dup.get()), r1);

        const uint8_t *pk_seed = kvrl_slh_dsa_key_public_bytes(key.get());
        uint8_t adrs[32] = {};
        key->address_ops->setTypeAndClear(adrs, KVRL_SLH_DSA_TREE);
        key->address_ops->setTreeIndex(adrs, 5);
        const Bytes left = counting(n, 0x40), right = counting(n, 0x50);
        Bytes f(n), f_dup(n), hh(n);
        ASSERT_EQ(ops.F(h.get(), pk_seed, adrs, left.data(), n, f.data(), 32), 1);
        ASSERT_EQ(ops.F(dup.get(), pk_seed, adrs, left.data(), n, f_dup.data(), 32), 1);
        EXPECT_EQ(f, f_dup);
        ASSERT_EQ(ops.H(h.get(), pk_seed, adrs, left.data(), right.data(), hh.data(), 32), 1);
        if (shake) {
            EXPECT_EQ(ops.T_l, ops.F);
            // The recomputation below relies on the compact 22-byte address and on zero padding to
            // a block, which belong to the SHA2 sets, so SHAKE stops here.
            continue;
        }
        const Bytes seed(pk_seed, pk_seed + n), adrs_c(adrs, adrs + 22);
        // PK.seed is padded with zeros to a full hash block, which is what lets a seeded state be
        // reused. For n = 16 that is 16 + 48 bytes of block, then the 22-byte address and the
        // 16-byte input, with the digest cut to 16 bytes.
        EXPECT_EQ(f, digest_of("SHA2-256", {seed, Bytes(64 - n, 0), adrs_c, left}, n));
        // H moves to SHA-512 above n = 16, and the padding follows its 128-byte block: for n = 24
        // the seed is followed by 104 zeros.
        EXPECT_EQ(hh, n == 16 ? digest_of("SHA2-256", {seed, Bytes(64 - n, 0), adrs_c, left, right}, n)
                              : digest_of("SHA2-512", {seed, Bytes(128 - n, 0), adrs_c, left, right}, n));
    }
}

// The text form: a public key asked for its private part, and a null BIO,
// raise errors that name the text form and the key module; selection 0
// prints the public block alone.
TEST_F(SlhDsaKey, TextFormErrorsAndBareSelection) {
    const Key full = generated("SLH-DSA-SHA2-128f", counting(48));
    ASSERT_NE(full, nullptr);
    const Key pub(kvrl_slh_dsa_key_duplicate(full.get(), KVRL_SLH_DSA_SELECT_PUBLIC));
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    struct Case {
        BIO *out;
        int selection;
        int reason;
        const char *data;
    };
    for (const Case &c : {Case{mem.get(), KVRL_SLH_DSA_SELECT_PRIVATE, PROV_R_MISSING_KEY,
                               "no SLH-DSA-SHA2-128f key material available"},
                          Case{nullptr, KVRL_SLH_DSA_SELECT_PUBLIC, ERR_R_PASSED_NULL_PARAMETER, ""}}) {
        // Clearing per case matters because the oldest entry is read; an entry left by the first
        // case would otherwise be taken for the second.
        ERR_clear_all();
        EXPECT_EQ(kvrl_slh_dsa_key_to_text(c.out, pub.get(), c.selection), 0);
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        const unsigned long code = ERR_peek_oldest_full(&file, &line, &func, &data, &flags);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_PROV);
        EXPECT_EQ(ERR_CODE_REASON(code), c.reason);
        EXPECT_STREQ(file, "crypto/slh_dsa/slh_dsa_key");
        EXPECT_STREQ(func, "kvrl_slh_dsa_key_to_text");
        EXPECT_STREQ(data != nullptr ? data : "", c.data);
    }
    ERR_clear_all();
    ASSERT_EQ(kvrl_slh_dsa_key_to_text(mem.get(), pub.get(), 0), 1);
    const std::string text = kvrl_test::mem_text(mem.get());
    // The refused private request wrote to this same BIO, so finding the public block at offset 0
    // also shows that the failed call printed nothing.
    EXPECT_EQ(text.rfind("pub:\n", 0), 0u) << text;
    EXPECT_EQ(text.find("Key:"), std::string::npos);
}

TEST_F(SlhDsaKey, MessageEncoding) {
    const Bytes msg = counting(10), ctx = counting(3, 0x40);
    uint8_t buf[16];
    size_t len = 0;
    // With encoding on, the result is a zero byte, the context length, the context and the
    // message: 00, 03, 40 41 42, then ten message bytes. That makes 2 + 3 + 10 = 15, which fits
    // the 16-byte buffer, so no allocation is made.
    uint8_t *m = kvrl_slh_dsa_encode_message(msg.data(), msg.size(), ctx.data(), ctx.size(), 1, buf, sizeof buf, &len);
    ASSERT_EQ(m, buf);
    EXPECT_EQ(to_hex(m, len), "000340414200010203040506070809");
    m = kvrl_slh_dsa_encode_message(msg.data(), msg.size(), ctx.data(), ctx.size(), 1, buf, 8, &len);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, buf);  // too long for the buffer: allocated
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(to_hex(m, len), "000340414200010203040506070809");
    // Ownership depends on the returned pointer. Here it is neither the buffer nor the message, so
    // the caller must free it, and the length is passed because the contents are cleared too.
    KVRL_CLEAR_FREE(m, len);
    // With encoding off the message pointer itself comes back, uncopied, and must not be freed as
    // an encoding. The 8-byte buffer is irrelevant in this case.
    EXPECT_EQ(kvrl_slh_dsa_encode_message(msg.data(), msg.size(), ctx.data(), ctx.size(), 0, buf, 8, &len), msg.data());
    EXPECT_EQ(len, msg.size());
    const Bytes long_ctx(256, 1);
    // The context length is stored in one byte, so 255 is the limit and 256 is refused.
    EXPECT_EQ(kvrl_slh_dsa_encode_message(msg.data(), msg.size(), long_ctx.data(), 256, 1, buf, 8, &len), nullptr);
}

// A size query, a short buffer, a key without its private part, and a
// hashing record whose PRF_msg cannot run: no signature, and the buffer
// left wiped.
TEST_F(SlhDsaKey, SigningFailures) {
    const Key key = generated("SLH-DSA-SHA2-128f", counting(48));
    ASSERT_NE(key, nullptr);
    Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
    const Bytes msg = counting(5);
    size_t len = 0;
    // A null signature pointer asks for the length alone. For this set it is (1 + 33·7 + 66 +
    // 22·35)·16 = 1068·16 = 17088: the randomizer, the FORS part, the authentication paths and the
    // WOTS+ chains.
    EXPECT_EQ(kvrl_slh_dsa_sign_message(h.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, nullptr, &len, 0), 1);
    EXPECT_EQ(len, 17088u);
    Bytes sig(17088, 0x55);
    ERR_clear_all();
    EXPECT_EQ(kvrl_slh_dsa_sign_message(h.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, sig.data(), &len,
                                        sig.size() - 1),
              0);
    Raised e = oldest_error();
    EXPECT_EQ(e.reason, PROV_R_INVALID_SIGNATURE_SIZE);
    EXPECT_EQ(e.data, "is 17087, should be at least 17088");
    ERR_clear_all();

    // The record is built from a key that does have PK.seed, so what signing misses here is the
    // private part.
    Key pub(kvrl_slh_dsa_key_duplicate(key.get(), KVRL_SLH_DSA_SELECT_PUBLIC));
    Hash hp(kvrl_slh_dsa_hash_ctx_create(pub.get()));
    EXPECT_EQ(kvrl_slh_dsa_sign_message(hp.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, sig.data(), &len,
                                        sig.size()),
              0);
    EXPECT_EQ(oldest_error().reason, PROV_R_MISSING_KEY);
    ERR_clear_all();

    for (const auto &[name, n] :
         {std::pair{"SLH-DSA-SHA2-128f", size_t{16}}, std::pair{"SLH-DSA-SHA2-192f", size_t{24}}}) {
        SCOPED_TRACE(name);
        const Key k = generated(name, counting(3 * n));
        Hash broken(kvrl_slh_dsa_hash_ctx_create(k.get()));
        // The context is freed and the pointer cleared, so that releasing the record later does
        // not meet a dangling pointer. Both sets are SHA2, since SHAKE does not use this context.
        EVP_MAC_CTX_free(broken->hmac_ctx);  // PRF_msg has no MAC to run
        broken->hmac_ctx = nullptr;
        // The buffer is resized for the set and filled with 0x55, so the zero check below passes
        // only if the failing call cleared the full length, not just the bytes it had reached.
        sig.assign(kvrl_slh_dsa_key_signature_length(k.get()), 0x55);
        EXPECT_EQ(kvrl_slh_dsa_sign_message(broken.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, sig.data(),
                                            &len, sig.size()),
                  0);
        EXPECT_TRUE(all_zero(sig.data(), sig.size()));
    }
}

}  // namespace
}  // namespace kvrl_test::slh_dsa
