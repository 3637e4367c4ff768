// QUIC key updates on both sides against an HKDF-Expand-Label written here
// over Nettle's HMAC (RFC 5869, RFC 8446 section 7.1): each generation's
// IV is the one the "quic ku" chain of the first secret gives (RFC 9001
// section 6.1).
#include "ssl/quic/quic_record_shared.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

#include <nettle/hmac.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::to_hex;

// HKDF-Expand-Label(secret, label, "", n) with HMAC-SHA-256 or -384.
Bytes expand_label(size_t hash_len, const Bytes &secret, const std::string &label, size_t n) {
    // For n = 32 and the label "quic ku" the info block is 00 20, 0d, "tls13 quic ku", 00: a
    // big-endian output length, a length-prefixed label and the zero length of the empty context.
    Bytes info;
    info.push_back(static_cast<uint8_t>(n >> 8));
    info.push_back(static_cast<uint8_t>(n));
    const std::string full = "tls13 " + label;
    info.push_back(static_cast<uint8_t>(full.size()));
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    Bytes out, t;
    // Each block hashes the one before it, the info and a counter that starts at 1; t is empty for
    // the first block. The calls below ask for at most hash_len bytes, so one pass is enough for
    // them.
    for (uint8_t i = 1; out.size() < n; ++i) {
        Bytes msg = t;
        msg.insert(msg.end(), info.begin(), info.end());
        msg.push_back(i);
        t.assign(hash_len, 0);
        // Any length other than 32 is handled as SHA-384, so callers must pass 32 or 48.
        if (hash_len == 32) {
            hmac_sha256_ctx c;
            hmac_sha256_set_key(&c, secret.size(), secret.data());
            hmac_sha256_update(&c, msg.size(), msg.data());
            hmac_sha256_digest(&c, t.size(), t.data());
        } else {
            hmac_sha384_ctx c;
            hmac_sha384_set_key(&c, secret.size(), secret.data());
            hmac_sha384_update(&c, msg.size(), msg.data());
            hmac_sha384_digest(&c, t.size(), t.data());
        }
        out.insert(out.end(), t.begin(), t.end());
    }
    // A 12-byte IV is the front of a 32- or 48-byte block; the rest is cut off here.
    out.resize(n);
    return out;
}

class QuicKeysPeer : public kvrl_test::OpenerTest {};

TEST_F(QuicKeysPeer, KeyUpdateChainsOnBothSides) {
    for (uint32_t suite_id : {1u, 2u, 3u}) {
        SCOPED_TRACE(suite_id);
        // The secret length doubles as the hash length, so n also picks the HMAC in expand_label.
        const size_t n = kvrl_qrl_get_suite_secret_len(suite_id);
        Bytes secret(n);
        for (size_t i = 0; i < n; ++i) {
            secret[i] = static_cast<uint8_t>(i * 13 + suite_id);
        }
        // The chain of generations and their IVs.
        std::vector<Bytes> gen{secret};
        // Fills gen[0] to gen[8]; the last round below reads up to gen[7], since it checks the
        // generation after its own.
        for (int i = 0; i < 8; ++i) {
            gen.push_back(expand_label(n, gen.back(), "quic ku", n));
        }
        auto iv = [&](size_t g) { return to_hex(expand_label(n, gen[g], "quic iv", 12)); };

        QUIC_ENC_LEVEL_SET tx{}, rx{};
        ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&tx, nullptr, nullptr, QUIC_LEVEL_1RTT, suite_id, nullptr,
                                                           secret.data(), n, 0, 1));
        ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&rx, nullptr, nullptr, QUIC_LEVEL_1RTT, suite_id, nullptr,
                                                           secret.data(), n, 0, 0));
        QUIC_ENC_LEVEL &t = tx.el[QUIC_LEVEL_1RTT], &r = rx.el[QUIC_LEVEL_1RTT];
        // The sending side holds one key, so its stored secret is generation 1. The receiving side
        // already has generations 0 and 1 in its two slots, so its stored secret is one step
        // further on, generation 2.
        EXPECT_EQ(iv(0), to_hex(t.ivs[0], 12));
        EXPECT_EQ(to_hex(gen[1]), to_hex(t.next_secret, n));
        EXPECT_EQ(iv(0), to_hex(r.ivs[0], 12));
        EXPECT_EQ(iv(1), to_hex(r.ivs[1], 12));
        EXPECT_EQ(to_hex(gen[2]), to_hex(r.next_secret, n));
        for (size_t g = 1; g <= 6; ++g) {
            // A nonzero count makes the reset by the key update visible.
            t.op_count = 5;
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update(&tx, QUIC_LEVEL_1RTT));
            EXPECT_EQ(g, t.key_epoch);
            EXPECT_EQ(0u, t.op_count);
            EXPECT_EQ(iv(g), to_hex(t.ivs[0], 12)) << "tx generation " << g;
            // The receiver follows: the current key in slot g & 1, the
            // next one installed at cool-down's end in the other.
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update(&rx, QUIC_LEVEL_1RTT));
            EXPECT_EQ(g, r.key_epoch);
            // At g = 3 the current IV is in slot 1 and generation 2 is still in slot 0, for
            // packets that arrive late. Once the cool-down ends, slot 0 holds generation 4, which
            // the next round expects to become current.
            EXPECT_EQ(iv(g), to_hex(r.ivs[g & 1], 12)) << "rx generation " << g;
            EXPECT_EQ(iv(g - 1), to_hex(r.ivs[(g & 1) ^ 1], 12)) << "rx previous " << g;
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update_done(&rx, QUIC_LEVEL_1RTT));
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_cooldown_done(&rx, QUIC_LEVEL_1RTT));
            EXPECT_EQ(iv(g + 1), to_hex(r.ivs[(g & 1) ^ 1], 12)) << "rx next " << g;
        }
        kvrl_qrl_enc_level_set_discard(&tx, QUIC_LEVEL_1RTT);
        kvrl_qrl_enc_level_set_discard(&rx, QUIC_LEVEL_1RTT);
    }
    // None of the successful calls above may leave an entry in the error queue.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

}  // namespace
