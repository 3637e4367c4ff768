// QUIC packet-protection keys: the suite table, RFC 9001 A.1's Initial
// keys installed in both directions, the level states with their key slots,
// and the refusals of the key-update steps.
#include "internal/evp_method.h"
#include "ssl/quic/quic_record_rx.h"
#include "ssl/quic/quic_record_shared.h"
#include "ssl/quic/quic_record_tx.h"

#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/released_blocks.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::to_hex;

// Exercises the key handling under QUIC packet protection from the bottom up. A level set takes a
// traffic secret, derives a key, an IV and, at 1-RTT, the next secret from it, and holds them
// until the level is discarded; a 1-RTT receive level can meanwhile move through update, update
// done and cool-down done. The Initial test works one layer higher and passes packets between a
// client's and a server's record layers. Refusals are judged by the oldest queued error, so the
// queue must be emptied before the next one is provoked.
const kvrl_test::Json &rfc9001() {
    // Parsed on the first call and kept for the rest of the process, so references into it stay
    // valid for every caller.
    static const kvrl_test::Json j =
        kvrl_test::Json::parse_file(kvrl_test::vector_path("quic/rfc9001-appendix-a.json"));
    return j;
}

// The oldest entry is the first error raised, before any that callers further up add. Peeking
// leaves it queued, so a test that goes on to provoke another error has to call ERR_clear_all
// first or it reads this one again.
int oldest_reason() { return ERR_CODE_REASON(ERR_peek_oldest_code()); }

// An empty range counts as zero. Callers pass the address of the first slot with the size of the
// whole array, so that one call covers both slots.
bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Keys left in the two shared sets are discarded in TearDown, which runs even after a failed
// ASSERT has ended the test early. That works for levels a test did not touch, because discarding
// an unkeyed level is harmless. Sets declared inside a test are not covered and need their own
// discard.
class QuicKeys : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override {
        for (uint32_t l = 0; l < QUIC_LEVEL_COUNT; ++l) {
            kvrl_qrl_enc_level_set_discard(&rx_, l);
            kvrl_qrl_enc_level_set_discard(&tx_, l);
        }
    }
    // Zero-initialised, which is the state of a level that has had no keys yet: have_keys answers
    // 0 for it, not the -1 of a discarded level.
    QUIC_ENC_LEVEL_SET rx_{}, tx_{};
};

// HKDF-Extract alone, on RFC 5869's cases 1, 3 and 4: the PRK of a salt, of
// no salt (a hash-length string of zeros) and under SHA-1; a PRK length
// other than the digest's is refused.
TEST_F(QuicKeys, HkdfExtractRfc5869) {
    const Bytes salt = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
    const struct {
        const char *md;
        size_t ikm_len;
        bool salted;
        const char *prk;
    } rows[] = {
        {"SHA256", 22, true, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"},
        {"SHA256", 22, false, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"},
        {"SHA1", 11, true, "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.md) + (r.salted ? " salted" : " unsalted"));
        EVP_MD *md = EVP_MD_fetch(nullptr, r.md, nullptr);
        ASSERT_NE(md, nullptr);
        // All three cases use the byte 0x0b repeated, so the row needs to give just the length.
        const Bytes ikm(r.ikm_len, 0x0b);
        // Sized from the digest, 32 bytes for SHA256 and 20 for SHA1, since the extract step
        // accepts no other output length.
        Bytes prk(static_cast<size_t>(EVP_MD_get_size(md)));
        ASSERT_EQ(1,
                  kvrl_quic_hkdf_extract(nullptr, nullptr, md, r.salted ? salt.data() : nullptr,
                                         r.salted ? salt.size() : 0, ikm.data(), ikm.size(), prk.data(), prk.size()));
        EXPECT_EQ(r.prk, to_hex(prk));
        // One byte too many, 33 or 21, must fail rather than be filled in part.
        Bytes longer(prk.size() + 1);
        EXPECT_EQ(0, kvrl_quic_hkdf_extract(nullptr, nullptr, md, salt.data(), salt.size(), ikm.data(), ikm.size(),
                                            longer.data(), longer.size()));
        ERR_clear_all();
        EVP_MD_free(md);
    }
    uint8_t out[32];
    // Without a digest there is no output length to compare with, so the call has to fail before
    // it relies on one.
    EXPECT_EQ(0, kvrl_quic_hkdf_extract(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, out, sizeof out));
}

TEST_F(QuicKeys, SuiteTable) {
    // Ids 0 and 9 stand for unknown suites: null names, zero lengths and UINT64_MAX for both
    // limits. ChaCha20-Poly1305 has a confidentiality limit of UINT64_MAX - 1, one below that
    // answer, so the limit alone still tells a known suite from an unknown one.
    struct {
        uint32_t id;
        const char *cipher, *md;
        uint32_t secret, key, iv, tag, hp, hp_id;
        uint64_t conf, integ;
    } const rows[] = {
        {1, "AES-128-GCM", "SHA256", 32, 16, 12, 16, 16, 1, uint64_t(1) << 23, uint64_t(1) << 52},
        {2, "AES-256-GCM", "SHA384", 48, 32, 12, 16, 32, 2, uint64_t(1) << 23, uint64_t(1) << 52},
        {3, "ChaCha20-Poly1305", "SHA256", 32, 32, 12, 16, 32, 3, UINT64_MAX - 1, uint64_t(1) << 36},
        {0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, UINT64_MAX, UINT64_MAX},
        {9, nullptr, nullptr, 0, 0, 0, 0, 0, 0, UINT64_MAX, UINT64_MAX},
    };
    for (const auto &r : rows) {
        // EXPECT_STREQ treats two null pointers as equal, which lets the unknown suites share this
        // loop.
        EXPECT_STREQ(r.cipher, kvrl_qrl_get_suite_cipher_name(r.id)) << r.id;
        EXPECT_STREQ(r.md, kvrl_qrl_get_suite_md_name(r.id)) << r.id;
        EXPECT_EQ(r.secret, kvrl_qrl_get_suite_secret_len(r.id)) << r.id;
        EXPECT_EQ(r.key, kvrl_qrl_get_suite_cipher_key_len(r.id)) << r.id;
        EXPECT_EQ(r.iv, kvrl_qrl_get_suite_cipher_iv_len(r.id)) << r.id;
        EXPECT_EQ(r.tag, kvrl_qrl_get_suite_cipher_tag_len(r.id)) << r.id;
        EXPECT_EQ(r.hp, kvrl_qrl_get_suite_hdr_prot_key_len(r.id)) << r.id;
        EXPECT_EQ(r.hp_id, kvrl_qrl_get_suite_hdr_prot_cipher_id(r.id)) << r.id;
        EXPECT_EQ(r.conf, kvrl_qrl_get_suite_confidentiality_limit(r.id)) << r.id;
        EXPECT_EQ(r.integ, kvrl_qrl_get_suite_integrity_limit(r.id)) << r.id;
    }
}

// Four levels map onto three packet-number spaces, because 0-RTT and 1-RTT packets draw their
// numbers from the same one. A level out of range gives QUIC_SPACE_COUNT, which callers must not
// use as an index.
TEST_F(QuicKeys, LevelsAndSpaces) {
    struct {
        uint32_t level, space;
    } const rows[] = {
        {QUIC_LEVEL_INITIAL, QUIC_SPACE_INITIAL},     {QUIC_LEVEL_0RTT, QUIC_SPACE_APP},
        {QUIC_LEVEL_HANDSHAKE, QUIC_SPACE_HANDSHAKE}, {QUIC_LEVEL_1RTT, QUIC_SPACE_APP},
        {QUIC_LEVEL_COUNT, QUIC_SPACE_COUNT},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.space, kvrl_quic_level_to_space(r.level)) << r.level;
    }
}

// RFC 9001 A.1 through the Initial derivation into the receive and
// transmit layers of both ends: each end's transmit layer writes its
// Initial packet of A.2 or A.3 byte for byte (keys, IVs and
// header-protection keys all the vector's), and the other end's receive
// layer reads it back.
TEST_F(QuicKeys, Rfc9001InitialKeys) {
    const kvrl_test::Json &v = rfc9001();
    const Bytes dcid_b = v.hex("client_dcid");
    QUIC_CONN_ID dcid{};
    dcid.id_length = static_cast<uint8_t>(dcid_b.size());
    std::memcpy(dcid.id_bytes, dcid_b.data(), dcid_b.size());
    QUIC_DEMUX *demux = kvrl_quic_demux_new();
    ASSERT_NE(nullptr, demux);
    // The server reads the client's 8-byte id; the client's own is empty.
    KVRL_QRX_ARGS cra{nullptr, nullptr, demux, 0, 32, {0, 0, 0}, 0};
    KVRL_QRX_ARGS sra{nullptr, nullptr, demux, 8, 32, {0, 0, 0}, 0};
    // 1200 bytes is the smallest payload limit the transmit layer accepts, and the padded client
    // Initial fills it exactly.
    KVRL_QTX_ARGS ta{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
    KVRL_QRX *crx = kvrl_qrx_create(&cra), *srx = kvrl_qrx_create(&sra);
    KVRL_QTX *ctx = kvrl_qtx_create(&ta), *stx = kvrl_qtx_create(&ta);
    ASSERT_TRUE(crx != nullptr && srx != nullptr && ctx != nullptr && stx != nullptr);
    // Both ends start from the client's destination id; the flag 0 or 1 says which end is being
    // keyed. The client's transmit keys therefore match the server's receive keys, and the other
    // way round. Deriving with the same flag twice would leave the two ends unable to read each
    // other.
    ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &dcid, 0, crx, ctx));
    ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &dcid, 1, srx, stx));
    // Either layer may be left out; with both null the derivation still succeeds and installs
    // nothing.
    ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &dcid, 1, nullptr, nullptr));
    Bytes client_payload = v["client_initial"].hex("crypto_frame");
    // Zero bytes are PADDING frames. The packet has 22 header bytes (1 first byte, 4 version, 1 +
    // 8 destination id, 1 source id length, 1 token length, 2 length, 4 packet number), so a
    // payload of 1162 and the 16-byte tag bring it to 1200.
    client_payload.resize(static_cast<size_t>(v["client_initial"]["payload_length_with_padding"].integer()), 0);
    // Each row pairs the transmit layer of one end with the receive layer of the other. The
    // server's packet carries an empty destination id because the client's receive layer was
    // created for ids of length 0.
    struct {
        const char *name;
        KVRL_QTX *tx;
        KVRL_QRX *rx;
        Bytes dcid, scid;
        uint8_t pn_len;
        uint64_t pn;
        Bytes payload, packet;
    } const cases[] = {
        {"client to server (A.2)",
         ctx,
         srx,
         dcid_b,
         {},
         4,
         2,
         client_payload,
         v["client_initial"].hex("protected_packet")},
        {"server to client (A.3)",
         stx,
         crx,
         {},
         Bytes{0xf0, 0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5},
         2,
         1,
         v["server_initial"].hex("payload"),
         v["server_initial"].hex("protected_packet")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(1, kvrl_qtx_has_keys(c.tx, QUIC_LEVEL_INITIAL));
        // The derivation must key the Initial level without touching a later one.
        EXPECT_EQ(0, kvrl_qtx_has_keys(c.tx, QUIC_LEVEL_HANDSHAKE));
        QUIC_PACKET_HEADER h{};
        h.packet_type = QUIC_PACKET_TYPE_INITIAL;
        h.version = 1;
        h.dcid.id_length = static_cast<uint8_t>(c.dcid.size());
        std::copy(c.dcid.begin(), c.dcid.end(), h.dcid.id_bytes);
        h.scid.id_length = static_cast<uint8_t>(c.scid.size());
        std::copy(c.scid.begin(), c.scid.end(), h.scid.id_bytes);
        // The length is given, not worked out from the number: A.2 writes packet number 2 in four
        // bytes, and a shorter encoding would change the header, the header-protection sample and
        // the tag.
        h.pn_length = c.pn_len;
        KVRL_QTX_IOVEC iov{c.payload.data(), c.payload.size()};
        // The final 0 means no coalescing, so the packet closes its datagram and can be taken
        // straight away.
        KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, c.pn, 0};
        ASSERT_EQ(1, kvrl_qtx_write_packet(c.tx, &p));
        BIO_MSG m{};
        ASSERT_EQ(1, kvrl_qtx_take_datagram(c.tx, &m));
        const uint8_t *d = static_cast<const uint8_t *>(m.data);
        EXPECT_EQ(to_hex(c.packet), to_hex(d, m.data_len));
        // The vector's packet, not ours, goes to the other end.
        QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux, c.packet.size());
        ASSERT_NE(nullptr, e);
        std::memcpy(e->data(), c.packet.data(), c.packet.size());
        kvrl_qrx_inject_datagram(c.rx, e);
        QUIC_RX_PACKET *rp = nullptr;
        ASSERT_EQ(1, kvrl_qrx_next_packet(c.rx, &rp));
        EXPECT_EQ(c.pn, rp->pn);
        EXPECT_EQ(to_hex(c.payload), to_hex(rp->hdr->payload, static_cast<size_t>(rp->hdr->payload_length)));
        kvrl_qrx_packet_release(rp);
        // The datagram held a single packet, so a second read finds nothing; a forged count of 0
        // shows that nothing failed authentication on the way.
        EXPECT_EQ(0, kvrl_qrx_next_packet(c.rx, &rp));
        EXPECT_EQ(0u, kvrl_qrx_get_forged_count(c.rx));
    }
    kvrl_qrx_destroy(crx);
    kvrl_qrx_destroy(srx);
    kvrl_qtx_destroy(ctx);
    kvrl_qtx_destroy(stx);
    // Freed last, because both receive layers were created on this demux.
    kvrl_quic_demux_free(demux);
    // Covers the whole exchange: running out of packets returned 0 above and must not count as an
    // error.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Where each key sits: the transmit side in slot 0, the receive side in
// the slot of its key phase with the next key in the other.
TEST_F(QuicKeys, SlotPlacement) {
    const Bytes secret(32, 0x11);
    // The epoch starts at the key phase, so a receive key installed at phase 1 begins at epoch 1
    // and lives in slot 1. Having both slots filled is particular to 1-RTT receive, which must be
    // ready for the peer's next key; the transmit rows and the Handshake row use slot 0 alone.
    struct {
        const char *name;
        uint32_t level;
        uint8_t phase;
        int is_tx;
        bool slot0, slot1;
        uint64_t epoch;
    } const cases[] = {
        {"rx 1-RTT phase 1", QUIC_LEVEL_1RTT, 1, 0, true, true, 1},
        {"rx 1-RTT phase 0", QUIC_LEVEL_1RTT, 0, 0, true, true, 0},
        {"tx 1-RTT", QUIC_LEVEL_1RTT, 0, 1, true, false, 0},
        {"rx Handshake", QUIC_LEVEL_HANDSHAKE, 0, 0, true, false, 0},
        {"tx 0-RTT", QUIC_LEVEL_0RTT, 0, 1, true, false, 0},
    };
    for (const auto &c : cases) {
        QUIC_ENC_LEVEL_SET s{};
        ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&s, nullptr, nullptr, c.level, QUIC_SUITE_AES128GCM, nullptr,
                                                           secret.data(), secret.size(), c.phase, c.is_tx))
            << c.name;
        // A reference into the set, so the checks after the discard below see the wiped state and
        // not an earlier copy.
        const QUIC_ENC_LEVEL &el = s.el[c.level];
        EXPECT_EQ(c.slot0, el.key_slots[0] != nullptr) << c.name;
        EXPECT_EQ(c.slot1, el.key_slots[1] != nullptr) << c.name;
        EXPECT_EQ(c.epoch, el.key_epoch) << c.name;
        EXPECT_EQ(1, kvrl_qrl_enc_level_set_have_keys(&s, c.level)) << c.name;
        // A last argument of 1 asks for a level that has keys; with 0 the level is returned
        // whatever its state, even discarded.
        EXPECT_NE(nullptr, kvrl_qrl_enc_level_set_get(&s, c.level, 1)) << c.name;
        if (c.level == QUIC_LEVEL_1RTT && !c.is_tx) {
            // The current key's IV sits in the phase's slot: the next
            // key's differs.
            EXPECT_NE(to_hex(el.ivs[0], 12), to_hex(el.ivs[1], 12)) << c.name;
        }
        kvrl_qrl_enc_level_set_discard(&s, c.level);
        // -1 means discarded for good, while 0 means no keys so far. Callers that test for nonzero
        // would take a discarded level for a keyed one.
        EXPECT_EQ(-1, kvrl_qrl_enc_level_set_have_keys(&s, c.level)) << c.name;
        EXPECT_EQ(nullptr, kvrl_qrl_enc_level_set_get(&s, c.level, 1)) << c.name;
        EXPECT_NE(nullptr, kvrl_qrl_enc_level_set_get(&s, c.level, 0)) << c.name;
        EXPECT_TRUE(all_zero(el.ivs[0], sizeof el.ivs)) << c.name;
        EXPECT_TRUE(all_zero(el.next_secret, sizeof el.next_secret)) << c.name;
    }
    // A phase-1 receive key: the same IVs as phase 0, slots swapped.
    QUIC_ENC_LEVEL_SET a{}, b{};
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&a, nullptr, nullptr, QUIC_LEVEL_1RTT, 1, nullptr, secret.data(),
                                                       32, 0, 0));
    // The same secret yields the same current and next keys; the phase decides which slot each
    // goes to. Phase 0 puts the current one in slot 0, phase 1 puts it in slot 1.
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&b, nullptr, nullptr, QUIC_LEVEL_1RTT, 1, nullptr, secret.data(),
                                                       32, 1, 0));
    EXPECT_EQ(to_hex(a.el[3].ivs[0], 12), to_hex(b.el[3].ivs[1], 12));
    EXPECT_EQ(to_hex(a.el[3].ivs[1], 12), to_hex(b.el[3].ivs[0], 12));
    kvrl_qrl_enc_level_set_discard(&a, 3);
    kvrl_qrl_enc_level_set_discard(&b, 3);
    // A level out of range gives null even when keys are not asked for.
    EXPECT_EQ(nullptr, kvrl_qrl_enc_level_set_get(&a, 4, 0));
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_have_keys(&rx_, 2));
}

TEST_F(QuicKeys, KeyslotValidity) {
    // The state is passed in rather than read from the set, so rx_ needs no keys here. Slot 1
    // counts at 1-RTT alone. During cool-down just the current slot is valid: rx_ is at epoch 0,
    // so slot 0 holds the current key and slot 1 has been emptied.
    struct {
        uint32_t level;
        uint8_t state;
        size_t slot;
        int valid;
    } const rows[] = {
        {3, QUIC_EL_STATE_NORMAL, 0, 1},    {3, QUIC_EL_STATE_NORMAL, 1, 1},   {3, QUIC_EL_STATE_UPDATING, 1, 1},
        {2, QUIC_EL_STATE_NORMAL, 0, 1},    {2, QUIC_EL_STATE_NORMAL, 1, 0},   {0, QUIC_EL_STATE_UPDATING, 1, 0},
        {3, QUIC_EL_STATE_COOLDOWN, 0, 1},  {3, QUIC_EL_STATE_COOLDOWN, 1, 0}, {3, QUIC_EL_STATE_NO_KEYS, 0, 0},
        {3, QUIC_EL_STATE_DISCARDED, 0, 0}, {3, QUIC_EL_STATE_NORMAL, 2, 0},   {4, QUIC_EL_STATE_NORMAL, 0, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.valid, kvrl_qrl_enc_level_set_keyslot_valid(&rx_, r.level, r.state, r.slot))
            << r.level << " " << int(r.state) << " " << r.slot;
    }
}

// The receive side's update cycle and its refusals, with the errors each
// step raises.
TEST_F(QuicKeys, KeyUpdateStates) {
    const Bytes secret(32, 0x22);
    // Epoch 0: the current key is in slot 0 and the key for epoch 1 already waits in slot 1.
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&rx_, nullptr, nullptr, 3, 1, nullptr, secret.data(), 32, 0, 0));
    QUIC_ENC_LEVEL &el = rx_.el[3];
    // Kept to show that the update switches to the key already waiting in slot 1 and does not
    // derive a different one.
    const std::string next_iv = to_hex(el.ivs[1], 12);
    // Moves to epoch 1 with slot 1 current. Slot 0 keeps the old key, so packets that arrive late
    // under it can still be read.
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update(&rx_, 3));
    EXPECT_EQ(QUIC_EL_STATE_UPDATING, el.el_state);
    EXPECT_EQ(1u, el.key_epoch);
    // A second update while updating is refused.
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_key_update(&rx_, 3));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, oldest_reason());
    ERR_clear_all();
    // Cool-down done while updating ends the update first, then installs
    // the following key in the freed slot.
    const std::string old_iv = to_hex(el.ivs[0], 12);
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_cooldown_done(&rx_, 3));
    EXPECT_EQ(QUIC_EL_STATE_NORMAL, el.el_state);
    EXPECT_EQ(next_iv, to_hex(el.ivs[1], 12));
    // Slot 0 now holds the key for epoch 2, so its IV has changed, while the current IV in slot 1
    // was left alone.
    EXPECT_NE(old_iv, to_hex(el.ivs[0], 12));
    EXPECT_NE(nullptr, el.key_slots[0]);
    // The separate steps.
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update(&rx_, 3));
    EXPECT_EQ(2u, el.key_epoch);
    // Drops the outgoing key and wipes its IV, leaving slot 1 empty until the cool-down ends.
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update_done(&rx_, 3));
    EXPECT_EQ(QUIC_EL_STATE_COOLDOWN, el.el_state);
    EXPECT_EQ(nullptr, el.key_slots[1]);
    EXPECT_TRUE(all_zero(el.ivs[1], sizeof el.ivs[1]));
    // Refused because no next key exists during cool-down; advancing now would make the empty slot
    // current.
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_key_update(&rx_, 3));
    ERR_clear_all();
    // Derives the key for epoch 3 into slot 1 and returns the level to normal, which makes another
    // update possible.
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_cooldown_done(&rx_, 3));
    EXPECT_NE(nullptr, el.key_slots[1]);
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_key_cooldown_done(&rx_, 3));  // in state normal
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, oldest_reason());
    ERR_clear_all();
    EXPECT_EQ(0u, ERR_peek_oldest_code());

    // The three steps share one signature, so a table of function pointers can run the same
    // refusals over all of them.
    struct {
        const char *name;
        int (*step)(QUIC_ENC_LEVEL_SET *, uint32_t);
    } const others[] = {
        {"update", kvrl_qrl_enc_level_set_key_update},
        {"update done", kvrl_qrl_enc_level_set_key_update_done},
        {"cool-down done", kvrl_qrl_enc_level_set_key_cooldown_done},
    };
    for (const auto &o : others) {
        // Level 3, 1-RTT, is the one level with key updates. The others and the out-of-range 4 are
        // rejected as bad arguments, unlike a step taken in the wrong state, which reports an
        // internal error.
        for (uint32_t level : {0u, 1u, 2u, 4u}) {
            EXPECT_EQ(0, o.step(&rx_, level)) << o.name << " at " << level;
            EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, oldest_reason()) << o.name << " at " << level;
            ERR_clear_all();
        }
    }
}

TEST_F(QuicKeys, ProvideSecretRefusals) {
    const Bytes s32(32, 0x33), s48(48, 0x44);
    // A secret of the wrong length leaves the level without keys.
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_provide_secret(&rx_, nullptr, nullptr, 2, 1, nullptr, s48.data(), 48, 0, 0));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, oldest_reason());
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_have_keys(&rx_, 2));
    EXPECT_EQ(nullptr, rx_.el[2].md);
    EXPECT_EQ(nullptr, rx_.el[2].key_slots[0]);
    ERR_clear_all();
    // Suite 2 takes 48 bytes.
    EXPECT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&rx_, nullptr, nullptr, 2, 2, nullptr, s48.data(), 48, 0, 0));
    // A second Handshake secret is refused; a second Initial one replaces.
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_provide_secret(&rx_, nullptr, nullptr, 2, 2, nullptr, s48.data(), 48, 0, 0));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, oldest_reason());
    ERR_clear_all();
    // Initial keys have to be replaceable because they are derived from a connection id, and a
    // Retry makes the client derive them again from a new one.
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&tx_, nullptr, nullptr, 0, 1, nullptr, s32.data(), 32, 0, 1));
    const std::string first_iv = to_hex(tx_.el[0].ivs[0], 12);
    const Bytes other(32, 0x55);
    ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&tx_, nullptr, nullptr, 0, 1, nullptr, other.data(), 32, 0, 1));
    EXPECT_NE(first_iv, to_hex(tx_.el[0].ivs[0], 12));
    EXPECT_EQ(QUIC_EL_STATE_NORMAL, tx_.el[0].el_state);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // Each row spoils an otherwise acceptable call on a fresh set, so neither earlier keys nor the
    // secret's 32 bytes explain the refusal.
    struct {
        const char *name;
        uint32_t level, suite;
        uint8_t phase;
        int is_tx;
    } const bad[] = {
        {"level 4", 4, 1, 0, 0},
        {"suite 0", 3, 0, 0, 0},
        {"suite 4", 3, 4, 0, 0},
        {"phase 2", 3, 1, 2, 0},
        {"phase 1 at Handshake", 1, 1, 1, 0},
        {"is_tx 2", 3, 1, 0, 2},
    };
    for (const auto &b : bad) {
        QUIC_ENC_LEVEL_SET s{};
        EXPECT_EQ(0, kvrl_qrl_enc_level_set_provide_secret(&s, nullptr, nullptr, b.level, b.suite, nullptr, s32.data(),
                                                           32, b.phase, b.is_tx))
            << b.name;
        EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, oldest_reason()) << b.name;
        ERR_clear_all();
    }
    // A digest handed over with a refused secret stays the caller's.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ASSERT_NE(nullptr, md);
    // Read before the call, so a reference taken or dropped on the failure path shows as a
    // difference. An extra one would leak the digest; a missing one would make the EVP_MD_free
    // below release it once too often.
    const int32_t refs = kvrl::evp::refcnt_of(*md).load();
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_provide_secret(&rx_, nullptr, nullptr, 3, 1, md, s48.data(), 48, 0, 0));
    EXPECT_EQ(refs, kvrl::evp::refcnt_of(*md).load());
    EVP_MD_free(md);
    ERR_clear_all();
    // Discarded levels never get keys again; discarding twice or a level
    // that never had keys is quiet.
    kvrl_qrl_enc_level_set_discard(&rx_, 1);
    kvrl_qrl_enc_level_set_discard(&rx_, 1);
    // Level 9 lies outside the set, and discarding it must not index past the end.
    kvrl_qrl_enc_level_set_discard(&rx_, 9);
    EXPECT_EQ(-1, kvrl_qrl_enc_level_set_have_keys(&rx_, 1));
    // Secret and suite would be accepted on a fresh level; being discarded is what refuses them.
    EXPECT_EQ(0, kvrl_qrl_enc_level_set_provide_secret(&rx_, nullptr, nullptr, 1, 1, nullptr, s32.data(), 32, 0, 0));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, oldest_reason());
    ERR_clear_all();
}

// Keys, IVs and the next secrets do not outlive their use in freed memory:
// an opener whose allocator records every released block.
TEST(QuicKeysWipe, SecretsAreWipedWhenReplacedAndDiscarded) {
    kvrl_test::Opener o(false);
    o.run([&] {
        // Installed before any key is set up, so the blocks that the level sets allocate and
        // release pass through the recorder.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        for (uint32_t suite_id : {1u, 2u, 3u}) {
            SCOPED_TRACE(suite_id);
            // Emptied for each suite, so a match can only come from blocks released in this round.
            kvrl_test::g_released.clear();
            const size_t n = kvrl_qrl_get_suite_secret_len(suite_id);
            // This vector and the strings in held use the C++ allocator, not the library's hooks,
            // so the test's own copies do not show up among the recorded blocks.
            const Bytes secret(n, 0x5a);
            QUIC_ENC_LEVEL_SET rx{}, tx{};
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&rx, nullptr, nullptr, 3, suite_id, nullptr,
                                                               secret.data(), n, 0, 0));
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_provide_secret(&tx, nullptr, nullptr, 3, suite_id, nullptr,
                                                               secret.data(), n, 0, 1));
            // What the levels hold, gathered before they go.
            std::vector<std::string> held;
            // Built from pointer and length because IVs and secrets may contain zero bytes, which
            // would cut a C string short.
            held.emplace_back(reinterpret_cast<const char *>(rx.el[3].ivs[0]), 12);
            held.emplace_back(reinterpret_cast<const char *>(rx.el[3].ivs[1]), 12);
            held.emplace_back(reinterpret_cast<const char *>(rx.el[3].next_secret), n);
            held.emplace_back(reinterpret_cast<const char *>(tx.el[3].next_secret), n);
            // Replaces the transmit side's next secret. The old value was saved above and the new
            // one is saved below, so both the replacing and the final discard are checked for
            // leftovers.
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update(&tx, 3));
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_update(&rx, 3));
            // Called while still updating, so it retires the old receive key and then derives the
            // following one, replacing an IV and the next secret held above.
            ASSERT_EQ(1, kvrl_qrl_enc_level_set_key_cooldown_done(&rx, 3));
            held.emplace_back(reinterpret_cast<const char *>(tx.el[3].next_secret), n);
            kvrl_qrl_enc_level_set_discard(&rx, 3);
            kvrl_qrl_enc_level_set_discard(&tx, 3);
            for (const std::string &h : held) {
                EXPECT_FALSE(kvrl_test::released_holds(h));
            }
            // The secret passed in is looked for as well, in case a working copy made during
            // derivation was released unwiped.
            EXPECT_FALSE(kvrl_test::released_holds(std::string(secret.begin(), secret.end())));
            // The sets themselves are on the stack and do not appear among released blocks, so
            // their fields are inspected directly.
            EXPECT_TRUE(all_zero(rx.el[3].next_secret, sizeof rx.el[3].next_secret));
            EXPECT_TRUE(all_zero(tx.el[3].ivs[0], sizeof tx.el[3].ivs));
        }
        ERR_clear_all();
    });
}

}  // namespace
