// The SLH-DSA layers below signing: the WOTS+ checksum digits, FORS's
// index split (base_2b), a signature cursor that runs short, a hypertree
// signature checked against another root; and the function names the
// errors of signing and verification carry.
#include "crypto/slh_dsa/slh_dsa_local.h"
#include "test/crypto/slh_dsa/slh_dsa_support.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

#include <gtest/gtest.h>

#include <string>

namespace kvrl_test::slh_dsa {
namespace {

namespace sd = kvrl::slh_dsa;

// Checks the SLH-DSA building blocks one layer at a time, calling the internal functions with
// hand-built addresses. Each layer test generates a key from fixed entropy, makes a hashing
// record, signs into a fixed-size packet writer and compares the bytes with values rebuilt from
// lower-level calls, or reads them back through a packet reader. Writers must be finished before
// their buffer is used, and a reader is consumed by the check it feeds. The last test works at the
// message level, where it reads the error queue to see which reason and function name a refusal
// leaves.
class SlhDsaTree : public OpenerTest {};

// Key bytes are laid out as SK.seed, SK.prf, PK.seed, PK.root, n bytes each, so SK.seed sits at
// offset 0 and PK.seed at 2n. The pointers borrow from the key and live no longer than it does.
const uint8_t *sk_seed_of(const SLH_DSA_KEY *key) { return key->key_bytes; }
const uint8_t *pk_seed_of(const SLH_DSA_KEY *key) { return key->key_bytes + 2 * kvrl_slh_dsa_key_n(key); }

// A WOTS+ signature of a message is chain i taken digit i steps from its
// secret start.  All 0xFF: every message chain runs 15 steps and the
// checksum (0) leaves the three checksum chains at their starts; all 0x00
// (n = 16): checksum 480, digits 1, 14, 0.  The public key computed from
// the signature is the key pair's.
TEST_F(SlhDsaTree, WotsChecksumDigits) {
    struct Case {
        uint8_t fill, message_digit, csum[3];
    };
    // The checksum adds 15 minus the digit over the 32 message digits. For 0x00 that is 32·15 =
    // 480 = 0x1e0, read as the hex digits 1, 14, 0; for 0xff every term is zero.
    const Case cases[] = {{0xff, 15, {0, 0, 0}}, {0x00, 0, {1, 14, 0}}};
    const Key key = generated("SLH-DSA-SHA2-128f", counting(48));
    ASSERT_NE(key, nullptr);
    Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
    const SLH_DSA_ADDRESS_OPS &a = *key->address_ops;
    // Each message byte gives two 4-bit digits, so there are 2n = 32 message chains plus 3 for the
    // checksum.
    const size_t n = 16, len = 35;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fill));
        const Bytes msg(n, c.fill);
        uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
        a.zeroAll(adrs);
        a.setLayerAddress(adrs, 1);
        a.setTreeAddress(adrs, 7);
        a.setTypeAndClear(adrs, KVRL_SLH_DSA_WOTS_HASH);
        a.setKeyPairAddress(adrs, 3);
        Bytes sig(len * n);
        KVRL_PKT_WRITER w;
        ASSERT_EQ(kvrl_pkt_writer_init_fixed(&w, sig.data(), sig.size(), 0), 1);
        ASSERT_EQ(sd::wots_sign(h.get(), msg.data(), sk_seed_of(key.get()), pk_seed_of(key.get()), adrs, &w), 1);
        ASSERT_EQ(kvrl_pkt_writer_finish(&w), 1);

        uint8_t sk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
        // Secret starts are derived under their own address type. Setting the type clears the
        // words after it, so the key pair has to be copied back from adrs afterwards; without that
        // the starts would belong to key pair 0.
        a.copyAll(sk_adrs, adrs);
        a.setTypeAndClear(sk_adrs, KVRL_SLH_DSA_WOTS_PRF);
        a.takeKeyPairAddress(sk_adrs, adrs);
        for (size_t i = 0; i < len; ++i) {
            // The first 32 chains take the message digit, and chains 32 to 34 take the checksum
            // digits in order.
            const uint32_t digit = i < 2 * n ? c.message_digit : c.csum[i - 2 * n];
            uint8_t start[KVRL_SLH_DSA_MAX_N];
            a.setChainAddress(sk_adrs, static_cast<uint32_t>(i));
            ASSERT_EQ(
                key->hash_ops->PRF(h.get(), pk_seed_of(key.get()), sk_seed_of(key.get()), sk_adrs, start, sizeof start),
                1);
            uint8_t expect[KVRL_SLH_DSA_MAX_N];
            ASSERT_EQ(kvrl_pkt_writer_init_fixed(&w, expect, n, 0), 1);
            a.setChainAddress(adrs, static_cast<uint32_t>(i));
            // Walks the chain from step 0 for digit steps. With a digit of 0 the output is the
            // start value itself, which is what the signature must then contain.
            ASSERT_EQ(sd::chain(h.get(), start, 0, digit, pk_seed_of(key.get()), adrs, &w), 1);
            ASSERT_EQ(kvrl_pkt_writer_finish(&w), 1);
            EXPECT_EQ(Bytes(sig.begin() + static_cast<long>(i * n), sig.begin() + static_cast<long>((i + 1) * n)),
                      Bytes(expect, expect + n))
                << "chain " << i;
        }

        uint8_t pk[KVRL_SLH_DSA_MAX_N], from_sig[KVRL_SLH_DSA_MAX_N];
        ASSERT_EQ(sd::wots_pkGen(h.get(), sk_seed_of(key.get()), pk_seed_of(key.get()), adrs, pk, sizeof pk), 1);
        kvrl::PacketReader rd(sig.data(), sig.size());
        ASSERT_EQ(sd::wots_pkFromSig(h.get(), &rd, msg.data(), pk_seed_of(key.get()), adrs, from_sig, sizeof from_sig),
                  1);
        // The reader must have consumed exactly 35·16 = 560 bytes; a leftover would shift whatever
        // follows the WOTS+ part in a larger signature.
        EXPECT_TRUE(rd.empty());
        EXPECT_EQ(Bytes(pk, pk + n), Bytes(from_sig, from_sig + n));
    }
}

// FORS reads md most significant bit first, a bits per tree: tree i's
// signature opens with the secret value of leaf i·2^a + index i.
TEST_F(SlhDsaTree, ForsIndicesMostSignificantBitFirst) {
    struct Case {
        const char *set;
        uint32_t index[3];
    };
    // The digest starts ab cd ef 12. Cut into 6-bit groups it begins 101010 111100 110111, which
    // is 0x2a, 0x3c, 0x37; cut into 12-bit groups it is 0xabc, 0xdef, 0x123. The first set crosses
    // byte boundaries unevenly, the second takes one and a half bytes at a time.
    const Case cases[] = {
        {"SLH-DSA-SHA2-128f", {0x2a, 0x3c, 0x37}},     // a = 6
        {"SLH-DSA-SHA2-128s", {0xabc, 0xdef, 0x123}},  // a = 12
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        const Key key = generated(c.set, counting(48));
        ASSERT_NE(key, nullptr);
        Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
        const SLH_DSA_PARAM_SET &p = *key->parameter_set;
        const auto n = static_cast<size_t>(p.n);
        // k·a bits rounded up to whole bytes: 33·6 = 198 bits need 25 bytes, 14·12 = 168 bits need
        // exactly 21. Bytes beyond the six set below stay zero.
        Bytes md(static_cast<size_t>(p.k * p.a + 7) / 8, 0);
        const uint8_t head[] = {0xab, 0xcd, 0xef, 0x12, 0x34, 0x56};
        std::copy(std::begin(head), std::end(head), md.begin());
        uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
        key->address_ops->zeroAll(adrs);
        key->address_ops->setTreeAddress(adrs, 5);
        // The type goes in before the key pair, because setting it clears the key pair word.
        key->address_ops->setTypeAndClear(adrs, KVRL_SLH_DSA_FORS_TREE);
        key->address_ops->setKeyPairAddress(adrs, 2);
        Bytes sig(static_cast<size_t>(p.k * (p.a + 1)) * n);
        KVRL_PKT_WRITER w;
        ASSERT_EQ(kvrl_pkt_writer_init_fixed(&w, sig.data(), sig.size(), 0), 1);
        ASSERT_EQ(sd::fors_sign(h.get(), md.data(), sk_seed_of(key.get()), pk_seed_of(key.get()), adrs, &w), 1);
        ASSERT_EQ(kvrl_pkt_writer_finish(&w), 1);
        for (uint32_t i = 0; i < 3; ++i) {
            uint8_t sk[KVRL_SLH_DSA_MAX_N];
            // Leaves are numbered across all the trees, not within one. For a = 6, tree 1 with
            // index 0x3c is leaf 64 + 60 = 124.
            ASSERT_EQ(sd::fors_skGen(h.get(), sk_seed_of(key.get()), pk_seed_of(key.get()), adrs,
                                     (i << p.a) + c.index[i], sk, sizeof sk),
                      1);
            // Each tree contributes a + 1 values of n bytes, the secret followed by its
            // authentication path. For a = 6 and n = 16, tree 1 therefore starts at 7·16 = 112.
            const size_t at = i * static_cast<size_t>(p.a + 1) * n;
            EXPECT_EQ(Bytes(sig.begin() + static_cast<long>(at), sig.begin() + static_cast<long>(at + n)),
                      Bytes(sk, sk + n))
                << "tree " << i;
        }
    }
}

// An XMSS signature gives its tree's root back; a cursor one byte short of
// it gives 0 and is not read beyond (both address layouts).
TEST_F(SlhDsaTree, XmssSignatureOneByteShort) {
    for (const char *set : {"SLH-DSA-SHA2-128f", "SLH-DSA-SHAKE-128f"}) {
        SCOPED_TRACE(set);
        const Key key = generated(set, counting(48, 3));
        ASSERT_NE(key, nullptr);
        Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
        const SLH_DSA_ADDRESS_OPS &a = *key->address_ops;
        const SLH_DSA_PARAM_SET &p = *key->parameter_set;
        const auto n = static_cast<size_t>(p.n);
        const Bytes msg = counting(n, 0x60);
        uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES], root[KVRL_SLH_DSA_MAX_N], got[KVRL_SLH_DSA_MAX_N];
        a.zeroAll(adrs);
        a.setLayerAddress(adrs, 2);
        a.setTreeAddress(adrs, 9);
        // The node at height h' and index 0 is the root of the tree, computed from the secret seed
        // without any signature. It is the reference for the root recovered below.
        ASSERT_EQ(sd::xmss_node(h.get(), sk_seed_of(key.get()), 0, static_cast<uint32_t>(p.hp), pk_seed_of(key.get()),
                                adrs, root, sizeof root),
                  1);
        // 2n + 3 chain values and h' path nodes: for n = 16 and h' = 3 that is (35 + 3)·16 = 608
        // bytes.
        Bytes sig((2 * n + 3 + static_cast<size_t>(p.hp)) * n);
        KVRL_PKT_WRITER w;
        ASSERT_EQ(kvrl_pkt_writer_init_fixed(&w, sig.data(), sig.size(), 0), 1);
        // Leaf 5 is within the 2^3 = 8 leaves of the tree, and the same index must be given when
        // the root is recovered, since it decides on which side each path node is hashed.
        ASSERT_EQ(sd::xmss_sign(h.get(), msg.data(), sk_seed_of(key.get()), 5, pk_seed_of(key.get()), adrs, &w), 1);
        ASSERT_EQ(kvrl_pkt_writer_finish(&w), 1);
        kvrl::PacketReader whole(sig.data(), sig.size());
        ASSERT_EQ(sd::xmss_pkFromSig(h.get(), 5, &whole, msg.data(), pk_seed_of(key.get()), adrs, got, sizeof got), 1);
        EXPECT_EQ(Bytes(got, got + n), Bytes(root, root + n));
        const Bytes cut(sig.begin(), sig.end() - 1);  // its own allocation: a read past it is caught
        // The authentication path comes last, so the missing byte belongs to its final node. The
        // WOTS+ part and the earlier nodes still parse, and the failure has to be caught at the
        // very end.
        kvrl::PacketReader short_one(cut.data(), cut.size());
        EXPECT_EQ(sd::xmss_pkFromSig(h.get(), 5, &short_one, msg.data(), pk_seed_of(key.get()), adrs, got, sizeof got),
                  0);
    }
}

// A correct hypertree signature checked against another PK.root: 0, with
// nothing raised.
TEST_F(SlhDsaTree, HypertreeOtherRoot) {
    const Key key = generated("SLH-DSA-SHA2-128f", counting(48, 5));
    ASSERT_NE(key, nullptr);
    Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
    const SLH_DSA_PARAM_SET &p = *key->parameter_set;
    const auto n = static_cast<size_t>(p.n);
    const Bytes msg = counting(n, 0x11);
    // The value needs more than 32 bits, so a tree index cut to 32 bits anywhere would not stand
    // for the same tree.
    const uint64_t tree_id = 0x2345678901ULL;  // h - h' = 63 bits
    // One XMSS signature per layer: 22 layers of 608 bytes make 13376.
    Bytes sig(static_cast<size_t>(p.d) * (2 * n + 3 + static_cast<size_t>(p.hp)) * n);
    KVRL_PKT_WRITER w;
    ASSERT_EQ(kvrl_pkt_writer_init_fixed(&w, sig.data(), sig.size(), 0), 1);
    ASSERT_EQ(sd::ht_sign(h.get(), msg.data(), sk_seed_of(key.get()), pk_seed_of(key.get()), tree_id, 6, &w), 1);
    ASSERT_EQ(kvrl_pkt_writer_finish(&w), 1);
    // PK.root is the fourth n-byte field of the key. It is copied so that it can be altered
    // without touching the key.
    Bytes root(key->key_bytes + 3 * n, key->key_bytes + 4 * n);
    ERR_clear_all();
    kvrl::PacketReader rd(sig.data(), sig.size());
    EXPECT_EQ(sd::ht_verify(h.get(), msg.data(), &rd, pk_seed_of(key.get()), tree_id, 6, root.data()), 1);
    // One bit in the last byte is flipped, so a comparison that stopped short of n bytes would
    // still accept the root.
    root[n - 1] ^= 0x80;
    // The first check used up its reader, so the second needs a new one over the same signature.
    kvrl::PacketReader again(sig.data(), sig.size());
    EXPECT_EQ(sd::ht_verify(h.get(), msg.data(), &again, pk_seed_of(key.get()), tree_id, 6, root.data()), 0);
    // The queue was cleared before both checks, so this covers the accepted root as well as the
    // rejected one. A mismatch is an ordinary answer, told by the return value alone.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// The reason, the function it is recorded under and the file.
struct Recorded {
    // The names are held as strings, not as pointers into the error queue, because the queue is
    // cleared before the record is returned.
    int reason = 0;
    std::string func, file;
};

Recorded take_oldest() {
    const char *file = nullptr, *func = nullptr;
    int line = 0;
    const uint32_t code = ERR_peek_oldest_full(&file, &line, &func, nullptr, nullptr);
    Recorded r;
    // Only the low 12 bits of the reason are compared.
    r.reason = ERR_CODE_REASON(code) & 0xFFF;
    r.func = func != nullptr ? func : "";
    r.file = file != nullptr ? file : "";
    // Emptying the queue here lets the next take_oldest see just the errors raised after this one,
    // so the test does not have to clear between its steps.
    ERR_clear_all();
    return r;
}

// Signing's errors are recorded under "slh_sign_internal", verification's
// under "slh_verify_internal".
TEST_F(SlhDsaTree, ErrorsNameTheInternalOperations) {
    const Key key = generated("SLH-DSA-SHA2-128f", counting(48));
    ASSERT_NE(key, nullptr);
    const Bytes msg = counting(4);
    Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
    Bytes sig(kvrl_slh_dsa_key_signature_length(key.get()));
    size_t len = 0;
    ERR_clear_all();
    ASSERT_EQ(kvrl_slh_dsa_sign_message(h.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, sig.data(), &len,
                                        sig.size() - 1),
              0);
    Recorded r = take_oldest();
    EXPECT_EQ(r.reason, PROV_R_INVALID_SIGNATURE_SIZE);
    EXPECT_EQ(r.func, "slh_sign_internal");
    // Matched as a substring up to the dot, so neither a leading directory nor the file's
    // extension matters.
    EXPECT_NE(r.file.find("crypto/slh_dsa/slh_dsa."), std::string::npos) << r.file;

    const Key pub(kvrl_slh_dsa_key_duplicate(key.get(), KVRL_SLH_DSA_SELECT_PUBLIC));
    Hash hp(kvrl_slh_dsa_hash_ctx_create(pub.get()));
    ASSERT_EQ(kvrl_slh_dsa_sign_message(hp.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, sig.data(), &len,
                                        sig.size()),
              0);
    r = take_oldest();
    EXPECT_EQ(r.reason, PROV_R_MISSING_KEY);
    EXPECT_EQ(r.func, "slh_sign_internal");

    const Key empty = new_key("SLH-DSA-SHA2-128f");
    Hash he(kvrl_slh_dsa_hash_ctx_create(empty.get()));
    // The signature contents do not matter here: the missing key is reported before they could
    // decide anything.
    ASSERT_EQ(kvrl_slh_dsa_verify_message(he.get(), msg.data(), msg.size(), nullptr, 0, 1, sig.data(), sig.size()), 0);
    r = take_oldest();
    EXPECT_EQ(r.reason, PROV_R_MISSING_KEY);
    EXPECT_EQ(r.func, "slh_verify_internal");

    // A record made while the key was empty has never absorbed PK.seed:
    // loading the key afterwards does not make it one to sign or verify
    // with.
    const Bytes raw(kvrl_slh_dsa_key_private_bytes(key.get()),
                    kvrl_slh_dsa_key_private_bytes(key.get()) + kvrl_slh_dsa_key_private_length(key.get()));
    // The key is now complete in both parts, so the refusals that follow come from the state of
    // the older record and not from the key. A new record would have to be created after the load.
    ASSERT_EQ(kvrl_slh_dsa_key_load_private(empty.get(), raw.data(), raw.size()), 1);
    ASSERT_EQ(kvrl_slh_dsa_sign_message(he.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 1, sig.data(), &len,
                                        sig.size()),
              0);
    EXPECT_EQ(take_oldest().reason, PROV_R_MISSING_KEY);
    ASSERT_EQ(kvrl_slh_dsa_verify_message(he.get(), msg.data(), msg.size(), nullptr, 0, 1, sig.data(), sig.size()), 0);
    EXPECT_EQ(take_oldest().reason, PROV_R_MISSING_KEY);
}

}  // namespace
}  // namespace kvrl_test::slh_dsa
