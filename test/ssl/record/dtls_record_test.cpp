// The DTLS record layer: instances exchanging protected records as
// datagrams, the replay window, next-epoch buffering, the DTLS 1.3 unified
// header in every form with record numbers protected and rebuilt as RFC
// 9147 describes (checked against an independent construction here), and
// the silent dropping of every bad record.
#include "test/ssl/record/record_support.h"

#include "platform/host/exec.h"
#include "test/support/bio_sink.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/vossik.h>

#include <unistd.h>

#include <cstring>

namespace {

using namespace record_test;

// DTLS writes its versions as complements, so the later version has the smaller number: 1.3 is
// 0xFEFC and 1.2 is 0xFEFD. A plain "greater than" on them means "older".
constexpr int kDtls12 = 0xFEFD;
constexpr int kDtls13 = 0xFEFC;
// For instances that work before the version is settled. Tests here create them at epoch 0 and,
// where needed, fix the version afterwards with set_protocol_version.
constexpr int kAny = rec::kDtlsAnyVersion;

// The four numbers are the lengths of key, IV, MAC key and tag, as make() uses them. The AEAD
// suites have no digest and no MAC key; the CBC suites have both and a tag length of 0. GCM under
// DTLS 1.2 takes just the 4-byte fixed part of its nonce here, under DTLS 1.3 all 12 bytes.
const Suite kD12Gcm{"DTLS1.2 AES-128-GCM", kDtls12, "AES-128-GCM", nullptr, 16, 4, 0, 16, false};
const Suite kD12Cbc{"DTLS1.2 AES-128-CBC HMAC-SHA256", kDtls12, "AES-128-CBC", "SHA256", 16, 16, 32, 0, false};
const Suite kD12CbcEtm{"DTLS1.2 AES-256-CBC HMAC-SHA1 etm", kDtls12, "AES-256-CBC", "SHA1", 32, 16, 20, 0, true};
const Suite kD12ChaCha{"DTLS1.2 ChaCha20-Poly1305", kDtls12, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, false};
const Suite kD13Gcm{"DTLS1.3 AES-128-GCM", kDtls13, "AES-128-GCM", nullptr, 16, 12, 0, 16, false};
const Suite kD13Gcm256{"DTLS1.3 AES-256-GCM", kDtls13, "AES-256-GCM", nullptr, 32, 12, 0, 16, false};
const Suite kD13ChaCha{"DTLS1.3 ChaCha20-Poly1305", kDtls13, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, false};
// The 8-byte tag makes this the one suite here whose shortest records hold fewer than the 16
// protected bytes that record-number masking samples, so the padding test uses it.
const Suite kD13Ccm8{"DTLS1.3 AES-128-CCM8", kDtls13, "AES-128-CCM", nullptr, 16, 12, 0, 8, false};

// A datagram queue: each write is one datagram, each read takes one.
struct Datagrams {
    // The initialiser runs before the constructor body, which then checks the result. The object
    // owns this BIO and frees it, which is why copying is deleted.
    BIO *bio = BIO_new(BIO_s_datagram_mem());
    Datagrams() { EXPECT_NE(bio, nullptr); }
    ~Datagrams() { BIO_free(bio); }
    Datagrams(const Datagrams &) = delete;
    Datagrams &operator=(const Datagrams &) = delete;
    void put(const Bytes &d) const { ASSERT_EQ(static_cast<int>(d.size()), BIO_write(bio, d.data(), int(d.size()))); }
    // Removes the datagram from the queue, so a reader on the same BIO no longer sees it; tests
    // alter or join what they took and put() it back. An empty queue, or a failed read, gives an
    // empty vector.
    Bytes take() const {
        Bytes d(20000);
        const int n = BIO_read(bio, d.data(), static_cast<int>(d.size()));
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
};

const KVRL_RECORD_LAYER_METHOD &M = kvrl_dtls_record_method;

// One DTLS instance.
class DLayer {
  public:
    DLayer() = default;
    DLayer(const DLayer &) = delete;
    DLayer &operator=(const DLayer &) = delete;
    ~DLayer() { reset(); }
    // The layer goes first, so the cipher and digest it was made with outlive it. Clearing the
    // pointers lets the destructor run after an explicit reset without freeing anything twice.
    // Tests also call this for its effect: freeing a layer that was given a next BIO hands its
    // kept records over to that BIO.
    void reset() {
        if (rl_ != nullptr) {
            M.free(rl_);
            rl_ = nullptr;
        }
        EVP_CIPHER_free(cipher_);
        EVP_MD_free(md_);
        cipher_ = nullptr;
        md_ = nullptr;
    }
    // level 0 makes a plaintext instance of the version.
    int make(const Suite &s, int version, int direction, uint64_t epoch, BIO *bio, BIO *prev = nullptr,
             BIO *next = nullptr, int level = rec::kLevelApplication) {
        // Makes the object reusable, and leaves rl_ null so that after a refused creation get()
        // does not show an older layer.
        reset();
        // At level none the cipher and digest stay null, though the key buffers below are filled
        // and passed all the same.
        if (level != rec::kLevelNone) {
            cipher_ = EVP_CIPHER_fetch(nullptr, s.cipher, nullptr);
            EXPECT_NE(cipher_, nullptr) << s.cipher;
            if (s.digest != nullptr) {
                md_ = EVP_MD_fetch(nullptr, s.digest, nullptr);
            }
        }
        etm_ = s.etm ? 1 : 0;
        std::vector<KVRL_PARAM> settings;
        // use_etm is passed just for encrypt-then-MAC suites. The parameter points at etm_, a
        // member, so the value outlives the list that refers to it.
        if (s.etm) {
            settings.push_back(KVRL_PARAM_make_int("use_etm", &etm_));
        }
        settings.push_back(KVRL_PARAM_make_end());
        const KVRL_PARAM options[] = {KVRL_PARAM_make_end()};
        // Every epoch has keys of its own.
        const uint8_t seed = static_cast<uint8_t>(1 + epoch);
        // Epoch 3 gives seed 4 for the key, 0x43 for the IV and 0xC3 for the record-number key;
        // the MAC key has seed 0x80 at every epoch. Two layers made with the same suite and epoch
        // therefore hold the same keys, which is how a test's writer and reader match without
        // exchanging anything.
        key_ = pattern(s.key_len, seed);
        iv_ = pattern(s.iv_len, static_cast<uint8_t>(0x40 + epoch));
        mackey_ = pattern(s.mac_key_len, 0x80);
        snkey_ = pattern(s.key_len, static_cast<uint8_t>(0xC0 + epoch));
        version_ = version;
        // The argument after the version is 0 for a writer and 1 for a reader, so the two ends of
        // a test take opposite values. The record-number key is passed for DTLS 1.3 alone, the one
        // version here that masks its record numbers.
        return M.new_record_layer(nullptr, nullptr, version, direction == rec::kWrite ? 0 : 1, direction, level, epoch,
                                  nullptr, 0, version == kDtls13 ? snkey_.data() : nullptr, key_.data(), key_.size(),
                                  iv_.data(), iv_.size(), mackey_.data(), mackey_.size(), nullptr, cipher_, s.tag_len,
                                  rec::kMacTypeHmac, md_, nullptr, nullptr, prev, bio, next, 0, settings.data(),
                                  options, nullptr, nullptr, nullptr, &rl_);
    }
    KVRL_RECORD_LAYER *get() const { return rl_; }
    KVRL_RECORD_LAYER *operator->() const { return rl_; }
    int write(uint8_t type, const Bytes &data, TLS_WRITE_TEMPLATE *out = nullptr) {
        TLS_WRITE_TEMPLATE t{};
        t.type = type;
        // DTLS 1.3 keeps the DTLS 1.2 number in its records' version field, and an instance with
        // no settled version uses it too, so both get 0xFEFD in place of version_.
        t.version = version_ == kDtls13 || version_ == kAny ? kDtls12 : version_;
        t.buf = data.data();
        t.buffer_length = data.size();
        const int r = M.write_records(rl_, &t, 1);
        // Copied after the call, because the layer fills in the epoch and sequence number while
        // writing. The copy's buf still points into the caller's data.
        if (out != nullptr) {
            *out = t;
        }
        return r;
    }
    // Reads one record and releases it; the result code.
    int read(uint8_t &type, Bytes &out, uint64_t *epoch = nullptr, uint64_t *seq = nullptr) {
        void *h = nullptr;
        int version = 0;
        const unsigned char *data = nullptr;
        size_t len = 0;
        uint64_t e = 0;
        unsigned char sn[8] = {};
        const int r = M.read_record(rl_, &h, &version, &type, &data, &len, &e, sn);
        // Without a record there is nothing to release, and out, epoch and seq keep the caller's
        // values.
        if (r != rec::kSuccess) {
            return r;
        }
        // The bytes belong to the layer until release_record, so they are copied out before the
        // release below.
        out.assign(data, data + len);
        if (epoch != nullptr) {
            *epoch = e;
        }
        if (seq != nullptr) {
            *seq = 0;
            // The number arrives as eight bytes, most significant first: a tail of 0x45, 0x67
            // folds to 0x4567.
            for (unsigned char b : sn) {
                *seq = (*seq << 8) | b;
            }
        }
        // The result of the release is the result of the read, so a record that cannot be released
        // counts as a failed read.
        return M.release_record(rl_, h, len);
    }
    // Gives up the instance without freeing it (another instance owns it).
    KVRL_RECORD_LAYER *release() {
        KVRL_RECORD_LAYER *rl = rl_;
        // Just the layer pointer is given up. The cipher and digest stay here and are freed with
        // this object, so it has to outlive the layer's new owner.
        rl_ = nullptr;
        return rl;
    }
    const Bytes &key() const { return key_; }
    const Bytes &iv() const { return iv_; }
    const Bytes &snkey() const { return snkey_; }

  private:
    KVRL_RECORD_LAYER *rl_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
    EVP_MD *md_ = nullptr;
    int etm_ = 0;
    int version_ = 0;
    Bytes key_, iv_, mackey_, snkey_;
};

// Writers and readers of a test normally share wire_, so what one layer writes is the next thing
// another reads. As a fixture member it outlives the layers that tests declare as locals. TearDown
// empties the error queue before the base class tears down, so errors provoked on purpose do not
// reach it.
class DtlsRecordTest : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override {
        ERR_clear_all();
        kvrl_test::OpenerTest::TearDown();
    }
    // Nothing to read now, no alert raised and no error queued.
    void expect_silent_drop(DLayer &r) {
        uint8_t type = 0;
        Bytes got;
        EXPECT_EQ(rec::kRetry, r.read(type, got));
        // -1 stands for "no alert". A datagram can be forged by anyone, so a bad one must leave no
        // trace that would end the connection.
        EXPECT_EQ(-1, M.get_alert_code(r.get()));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
    }
    void expect_record(DLayer &r, uint8_t type, const Bytes &data, uint64_t seq) {
        uint8_t got_type = 0;
        Bytes got;
        // Starts at the largest value, which no test expects, so a number that was not reported
        // cannot pass for a small one.
        uint64_t got_seq = ~uint64_t{0};
        ASSERT_EQ(rec::kSuccess, r.read(got_type, got, nullptr, &got_seq));
        EXPECT_EQ(type, got_type);
        EXPECT_EQ(data, got);
        EXPECT_EQ(seq, got_seq);
    }
    Datagrams wire_;
};

// --- the priority queue ---

class DtlsPqueue : public kvrl_test::OpenerTest {};

TEST_F(DtlsPqueue, KeepsKeyOrderRefusesDuplicatesAndIterates) {
    DTLS_PQUEUE *pq = pqueue_create();
    ASSERT_NE(pq, nullptr);
    int data[3] = {5, 1, 3};
    // Taken by reference, because the item stores the address: a copy would make all three items
    // point at the loop variable.
    for (int &d : data) {
        ASSERT_NE(nullptr, pqueue_insert_ordered(pq, pqueue_item_create_u64(static_cast<uint64_t>(d), &d)));
    }
    // A refused item is not taken over by the queue, so the test still owns it and frees it
    // itself.
    DTLS_PQUEUE_ITEM *dup = pqueue_item_create_u64(3, nullptr);
    EXPECT_EQ(nullptr, pqueue_insert_ordered(pq, dup));
    pqueue_item_free(dup);
    EXPECT_EQ(3u, pqueue_count(pq));
    EXPECT_EQ(&data[2], pqueue_find_priority(pq, 3)->data);
    EXPECT_EQ(nullptr, pqueue_find_priority(pq, 4));
    DTLS_PQUEUE_ITER it = pqueue_head(pq);
    std::vector<int> seen;
    // Iterating leaves the items in the queue, as the removal loop further down still finds them.
    // Past the end the iterator keeps returning null.
    while (DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        seen.push_back(*static_cast<int *>(item->data));
    }
    EXPECT_EQ((std::vector<int>{1, 3, 5}), seen);
    EXPECT_EQ(nullptr, pqueue_iterator_next(&it));
    while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(pq)) {
        pqueue_item_free(item);
    }
    EXPECT_EQ(nullptr, pqueue_take_first(pq));
    EXPECT_EQ(0u, pqueue_count(pq));
    pqueue_release(pq);
}

TEST_F(DtlsPqueue, ComparesKeysBytewiseFromTheFirstByte) {
    DTLS_PQUEUE *pq = pqueue_create();
    // Read from the first byte, high is 2^56 and low is one less, so low must come out first.
    // Comparing from the last byte, or as little-endian integers, would turn the order round.
    const unsigned char high[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const unsigned char low[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_NE(nullptr, pqueue_insert_ordered(pq, pqueue_item_create(high, nullptr)));
    ASSERT_NE(nullptr, pqueue_insert_ordered(pq, pqueue_item_create(low, nullptr)));
    EXPECT_EQ(0, std::memcmp(pqueue_first(pq)->priority, low, 8));
    while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(pq)) {
        pqueue_item_free(item);
    }
    pqueue_release(pq);
}

// --- the replay window, number by number ---

TEST(DtlsReplayWindow, AcceptsEachNumberOnceInsideTheWindow) {
    struct Step {
        uint64_t seq;
        bool accepted;
    };
    // Starting from a window whose highest accepted number is 1000.
    const Step steps[] = {
        {1000, false},                                             // the highest accepted number itself
        {937, true},                                               // 63 below: still inside
        {937, false},                                              // and only once
        {936, false},                                              // 64 below: too old
        {999, true},   {999, false}, {1001, true},  {1200, true},  // 199 ahead: the window now holds only 1200
        {1001, false},                                             // far behind the new highest
        {1199, true},  {1137, true}, {1136, false},
    };
    DTLS_REPLAY_WINDOW w{};
    dtls_replay_update(&w, 1000);
    // The window covers the newest number and the 63 below it. At 1000 that reaches down to 937,
    // so 936 is refused; after 1200 it reaches down to 1137, so 1136 is refused. The jump from
    // 1001 to 1200 is wider than the window and forgets everything older, which is why 1199 and
    // 1137 count as new.
    for (const Step &s : steps) {
        const bool ok = dtls_replay_check(&w, s.seq) != 0;
        EXPECT_EQ(s.accepted, ok) << s.seq;
        // Check and update are separate calls: the check alone marks nothing, so a receiver can
        // test a number first and record it once the record has proved genuine.
        if (ok) {
            dtls_replay_update(&w, s.seq);
        }
    }
    EXPECT_EQ(1200u, w.max_seq_num);
}

TEST(DtlsReplayWindow, AJumpOfMoreThan63ClearsAllButTheNewest) {
    DTLS_REPLAY_WINDOW w{};
    for (uint64_t s = 0; s < 10; ++s) {
        dtls_replay_update(&w, s);
    }
    // Moves 200 ahead of 9, so none of the ten earlier bits may survive the shift.
    dtls_replay_update(&w, 209);
    // The lowest bit stands for max_seq_num itself, so a map of 1 means that just 209 has been
    // seen and 208, one below, is still acceptable.
    EXPECT_EQ(1u, w.map);
    EXPECT_EQ(209u, w.max_seq_num);
    EXPECT_EQ(1, dtls_replay_check(&w, 208));
}

// --- record numbers ---

TEST(DtlsRecordNumbers, ReconstructsTheClosestSequenceNumber) {
    struct Case {
        uint64_t expected;
        uint64_t low;
        unsigned bits;
        uint64_t want;
    };
    // The candidates are the numbers with the given low bits, and the one nearest to the expected
    // number wins. For 0x12FF and low byte 0x01 these are 0x1201, 254 away, and 0x1301, 2 away.
    // For 0x1280 and 0x00 both 0x1200 and 0x1300 are 128 away, and the larger is taken.
    const Case cases[] = {
        {0x12FF, 0x01, 8, 0x1301},      {0x1301, 0xFF, 8, 0x12FF},
        {0x1300, 0x00, 8, 0x1300},      {0x0001, 0xFF, 8, 0x00FF},  // nothing below zero
        {0x1280, 0x00, 8, 0x1300},                                  // a tie goes to the larger
        {0x12345, 0x2344, 16, 0x12344}, {0x1FFFF, 0x0002, 16, 0x20002},
        {0x20001, 0xFFFE, 16, 0x1FFFE}, {0x0000, 0x0000, 16, 0x0000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, dtls_rl_reconstruct_sequence(c.expected, c.low, c.bits))
            << std::hex << c.expected << " " << c.low;
    }
}

TEST(DtlsRecordNumbers, HeaderLengthFromTheFirstByte) {
    // A unified header starts with the bits 001. It has two bytes at least, one more if 0x08 marks
    // a 16-bit number and two more if 0x04 marks a length field: 0x2C gives 2 + 1 + 2 = 5. Other
    // first bytes, and those with the connection-id bit 0x10, get the 13 bytes of the plaintext
    // header.
    const std::pair<uint8_t, size_t> cases[] = {
        {0x2C, 5}, {0x28, 3}, {0x24, 4},
        {0x20, 2}, {0x2F, 5}, {0x3C, 13},  // a connection id: not a header this library reads
        {22, 13},  {23, 13},  {0x40, 13},
    };
    for (const auto &[first, len] : cases) {
        EXPECT_EQ(len, dtls_rl_unified_header_length(first)) << int(first);
    }
}

// --- protected records both ways ---

class DtlsSuites : public DtlsRecordTest, public ::testing::WithParamInterface<Suite> {};

TEST_P(DtlsSuites, RecordsRoundTripWithTheirEpochAndSequenceNumbers) {
    const Suite &s = GetParam();
    DLayer w, r;
    ASSERT_EQ(rec::kSuccess, w.make(s, s.version, rec::kWrite, 3, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r.make(s, s.version, rec::kRead, 3, wire_.bio));
    for (uint64_t i = 0; i < 5; ++i) {
        // The lengths are 1, 98, 195, 292 and 389, so records of one byte and of uneven block
        // counts both occur.
        const Bytes data = pattern(1 + 97 * i, static_cast<uint8_t>(i));
        TLS_WRITE_TEMPLATE t{};
        ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, data, &t)) << s.name;
        EXPECT_EQ(3u, t.epoch);
        EXPECT_EQ(i, t.seq_num);
        uint8_t type = 0;
        Bytes got;
        // Starts at 99, outside the expected 0 to 4, so a sequence number that was not set is
        // noticed.
        uint64_t epoch = 0, seq = 99;
        ASSERT_EQ(rec::kSuccess, r.read(type, got, &epoch, &seq)) << s.name;
        EXPECT_EQ(rec::kApplicationData, type);
        EXPECT_EQ(data, got);
        EXPECT_EQ(3u, epoch);
        EXPECT_EQ(i, seq);
    }
    expect_silent_drop(r);
}

TEST_P(DtlsSuites, BadMacReplayAndWrongEpochAreDroppedSilently) {
    const Suite &s = GetParam();
    DLayer w, w_other, r;
    ASSERT_EQ(rec::kSuccess, w.make(s, s.version, rec::kWrite, 1, wire_.bio));
    ASSERT_EQ(rec::kSuccess, w_other.make(s, s.version, rec::kWrite, 5, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r.make(s, s.version, rec::kRead, 1, wire_.bio));
    M.set_in_handshake(r.get(), 0);
    const Bytes data = pattern(40, 9);
    ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, data));
    const Bytes good = wire_.take();
    ASSERT_FALSE(good.empty());

    Bytes flipped = good;
    flipped.back() ^= 0x01;  // the tag or MAC
    wire_.put(flipped);
    expect_silent_drop(r);

    // The altered copy carried the same record number. That this one is still accepted shows that
    // a record failing its check does not enter its number in the replay window.
    wire_.put(good);
    expect_record(r, rec::kApplicationData, data, 0);
    wire_.put(good);  // the same record again
    expect_silent_drop(r);

    // Epoch 5 is a hard case for DTLS 1.3: the unified header carries two epoch bits, and 5 & 3 is
    // 1, the reader's own epoch. The header cannot tell them apart, so the record has to fail
    // under the reader's keys. DTLS 1.2 sends the whole epoch and differs in the header.
    ASSERT_EQ(rec::kSuccess, w_other.write(rec::kApplicationData, data));  // epoch 5
    expect_silent_drop(r);

    // The connection goes on.
    ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, data));
    expect_record(r, rec::kApplicationData, data, 1);
}

INSTANTIATE_TEST_SUITE_P(Suites, DtlsSuites,
                         ::testing::Values(kD12Gcm, kD12Cbc, kD12CbcEtm, kD12ChaCha, kD13Gcm, kD13Gcm256, kD13ChaCha,
                                           kD13Ccm8),
                         [](const auto &info) {
                             // Test names may hold letters, digits and underscores, so "DTLS1.2
                             // AES-128-GCM" becomes "DTLS1_2_AES_128_GCM". Suite names have to
                             // stay distinct after this replacement.
                             std::string n = info.param.name;
                             for (char &c : n) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return n;
                         });

TEST_F(DtlsRecordTest, SeveralRecordsInOneDatagramAreReadInTurn) {
    DLayer w, r;
    ASSERT_EQ(rec::kSuccess, w.make(kD12Gcm, kDtls12, rec::kWrite, 1, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r.make(kD12Gcm, kDtls12, rec::kRead, 1, wire_.bio));
    Bytes joined;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, pattern(10 + i, 1)));
        // Each record is taken off the queue as it is written, so that the three can go back as
        // one datagram. Their lengths of 10, 11 and 12 bytes would show a wrong boundary between
        // them.
        const Bytes d = wire_.take();
        joined.insert(joined.end(), d.begin(), d.end());
    }
    wire_.put(joined);
    for (uint64_t i = 0; i < 3; ++i) {
        expect_record(r, rec::kApplicationData, pattern(10 + i, 1), i);
    }
    expect_silent_drop(r);
}

// Buffers are sized for the instance's own header: 13 bytes for DTLS 1.2
// and for the version-flexible instance of epoch 0 (a DTLS 1.3 instance
// needs keys), 5 for DTLS 1.3 at a later epoch.
TEST_F(DtlsRecordTest, BuffersAreSizedForTheInstancesHeader) {
    struct Row {
        const Suite &suite;
        int version;
        uint64_t epoch;
        size_t header;
        size_t inner_type;  // the TLS 1.3 inner content type byte
    };
    const Row rows[] = {
        {kD12Gcm, kDtls12, 1, 13, 0},
        {kD13Gcm, kAny, 0, 13, 0},
        {kD13Gcm, kDtls13, 2, 5, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.suite.name + std::string(" epoch ") + std::to_string(row.epoch));
        DLayer w, r;
        // Epoch 0 has no keys, so its instance is made at level none.
        const int level = row.epoch == 0 ? rec::kLevelNone : rec::kLevelApplication;
        ASSERT_EQ(rec::kSuccess,
                  w.make(row.suite, row.version, rec::kWrite, row.epoch, wire_.bio, nullptr, nullptr, level));
        ASSERT_EQ(rec::kSuccess,
                  r.make(row.suite, row.version, rec::kRead, row.epoch, wire_.bio, nullptr, nullptr, level));
        // Allocating by hand makes the sizes visible before any record is read or written.
        ASSERT_EQ(1, M.alloc_buffers(w.get()));
        ASSERT_EQ(1, M.alloc_buffers(r.get()));
        // The read buffer has room for one header, while the write buffer below counts the header
        // twice, for the record and for an empty one in front of it. For the DTLS 1.3 row the
        // inner type byte is added once.
        EXPECT_EQ(row.header + rec::kMaxPlaintext + rec::kReadBufferExtra, r->read_buffer.len);
        // Room for the empty record before application data as well.
        EXPECT_EQ(row.header + 7 + w->explicit_iv_length + rec::kMaxPlaintext + rec::kSendOverhead + row.inner_type +
                      row.header + 7 + rec::kSendOverhead,
                  w->write_buffers[0].len);
    }
}

// Under the release-buffers mode a datagram the transport refused is
// dropped, and the write buffers go with it as they do after a sent one.
TEST_F(DtlsRecordTest, ARefusedDatagramReleasesTheWriteBuffers) {
    kvrl_test::BioSink refusing(0);
    DLayer w;
    ASSERT_EQ(rec::kSuccess, w.make(kD12Gcm, kDtls12, rec::kWrite, 1, refusing.bio()));
    // The parameter refers to this variable by address, so it has to live until set_options
    // returns.
    uint32_t mode = rec::kModeReleaseBuffers;
    const KVRL_PARAM opts[] = {KVRL_PARAM_make_uint32("mode", &mode), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, M.set_options(w.get(), opts));
    EXPECT_EQ(rec::kFatal, w.write(rec::kApplicationData, pattern(20, 1)));
    ERR_clear_all();
    // One attempt and no more: a refused datagram is not kept for another try, so no pipeline may
    // stay pending below, where a later write would find it.
    EXPECT_EQ(1, refusing.writes());
    EXPECT_EQ(0u, w->write_pipeline_count);
    EXPECT_EQ(nullptr, w->write_buffers[0].buf);
}

TEST_F(DtlsRecordTest, ARecordCutShortByItsDatagramIsDropped) {
    DLayer w, r;
    ASSERT_EQ(rec::kSuccess, w.make(kD12Gcm, kDtls12, rec::kWrite, 1, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r.make(kD12Gcm, kDtls12, rec::kRead, 1, wire_.bio));
    ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, pattern(50, 1)));
    Bytes d = wire_.take();
    // The header still states the full length, so the record now runs five bytes past the end of
    // its datagram. The reader must not complete it with bytes from the next one.
    d.resize(d.size() - 5);
    wire_.put(d);
    wire_.put(Bytes(7, 0x17));  // shorter than any header
    // One read passes over both bad datagrams and then finds the queue empty. The next good record
    // has number 1, since the writer counted the one that was cut.
    expect_silent_drop(r);
    ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, pattern(5, 2)));
    expect_record(r, rec::kApplicationData, pattern(5, 2), 1);
}

// A read instance on a UDP socket of 127.0.0.1 and a second socket that
// sends to it.
class DtlsOverUdp : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_library *sockets = hostos::open_library("bsdsocket.library", 4);
        ASSERT_NE(nullptr, sockets);
        // The network stack is reached through a library base that the test opens and hands over
        // with the tags. The errno variable is passed by address, so it is a member and lives as
        // long as the test.
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(sockets)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)},
                                      {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
        const unsigned char lo[4] = {127, 0, 0, 1};
        addr_ = BIO_ADDR_new();
        // Port 0 lets the system choose a free port at bind, so tests cannot collide on a fixed
        // one.
        ASSERT_EQ(1, BIO_ADDR_set_raw(addr_, BIO_AF_INET, lo, 4, 0));
        const int in = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        const int out = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        ASSERT_EQ(1, BIO_bind(in, addr_, 0));
        // The query writes the bound address, with the port the system chose, back into addr_. It
        // has to come after the bind and before addr_ is used as the peer, which would otherwise
        // still have port 0.
        BIO_SOCKINFO info{addr_};
        ASSERT_EQ(1, BIO_sock_info(in, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
        // Non-blocking, so that a read with nothing queued returns and the layer can report
        // kRetry; a blocking socket would hang the test there.
        ASSERT_EQ(1, BIO_socket_nbio(in, 1));
        // With this flag the BIOs take over the descriptors, and freeing them in TearDown closes
        // the sockets.
        in_ = BIO_new_datagram(in, BIO_CLOSE_ON_FREE);
        out_ = BIO_new_datagram(out, BIO_CLOSE_ON_FREE);
        ASSERT_EQ(1, BIO_ctrl(out_, BIO_DGRAM_C_SET_PEER, 0, addr_));
    }
    void TearDown() override {
        BIO_free(in_);
        BIO_free(out_);
        BIO_ADDR_free(addr_);
        ERR_clear_all();
    }
    // Sends one datagram and waits until it can be read.
    void send(const Bytes &d) {
        BIO_MSG m{};
        // The message type has one data pointer for both directions and it is not const. Sending
        // just reads through it.
        m.data = const_cast<unsigned char *>(d.data());
        m.data_len = d.size();
        m.peer = addr_;
        size_t done = 0;
        BIO_sendmmsg(out_, &m, sizeof m, 1, 0, &done);
        // A pause of 20 ms for the loopback to deliver. The receiving socket does not block, so a
        // datagram still under way would look the same as none at all.
        usleep(20000);
    }
    int32_t errnum_ = 0;
    BIO_ADDR *addr_ = nullptr;
    BIO *in_ = nullptr;
    BIO *out_ = nullptr;
};

// An empty datagram holds no record: anyone can send one, and it ends
// nothing; the record in the next datagram is read in the same call.
TEST_F(DtlsOverUdp, AnEmptyDatagramIsDroppedAndTheNextOneRead) {
    // Just collects the writer's output, so that the finished record can be sent through the real
    // socket as a datagram of its own.
    Datagrams net;
    DLayer w, r;
    ASSERT_EQ(rec::kSuccess, w.make(kD12Gcm, kDtls12, rec::kWrite, 1, net.bio));
    ASSERT_EQ(rec::kSuccess, r.make(kD12Gcm, kDtls12, rec::kRead, 1, in_));
    ASSERT_EQ(rec::kSuccess, w.write(23, {1, 2, 3}));
    const Bytes record = net.take();
    // The order matters: the empty datagram comes first, so the single read below has to get past
    // it to reach the record.
    send({});
    send(record);
    uint8_t type = 0;
    Bytes got;
    ASSERT_EQ(rec::kSuccess, r.read(type, got));
    EXPECT_EQ((Bytes{1, 2, 3}), got);
    // With nothing more queued the reader waits.
    EXPECT_EQ(rec::kRetry, r.read(type, got));
}

TEST_F(DtlsRecordTest, TheSequenceNumberMayNotWrapPast48Bits) {
    DLayer w;
    ASSERT_EQ(rec::kSuccess, w.make(kD12Gcm, kDtls12, rec::kWrite, 1, wire_.bio));
    // The first write uses 2^48 - 2 and succeeds. The next would need 2^48 - 1, the largest 48-bit
    // number, and is already refused, so the counter cannot return to numbers used before under
    // the same key.
    ASSERT_EQ(1, M.set_sequence(w.get(), (uint64_t{1} << 48) - 2));
    ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, pattern(3, 1)));
    EXPECT_EQ(rec::kFatal, w.write(rec::kApplicationData, pattern(3, 1)));
    // 80 is the TLS alert internal_error: running out of numbers is a local failure and not the
    // peer's doing.
    EXPECT_EQ(80, M.get_alert_code(w.get()));
    EXPECT_EQ(SSL_R_SEQUENCE_CTR_WRAPPED, take_reason());
}

TEST_F(DtlsRecordTest, MaximumRecordOverhead) {
    DLayer cbc, gcm13;
    ASSERT_EQ(rec::kSuccess, cbc.make(kD12Cbc, kDtls12, rec::kWrite, 1, wire_.bio));
    // Header 13, explicit IV 16, up to 16 bytes of CBC padding and a 32-byte HMAC-SHA256, 77 bytes
    // in all.
    EXPECT_EQ(13u + 16 + 16 + 32, M.get_max_record_overhead(cbc.get()));
    ASSERT_EQ(rec::kSuccess, gcm13.make(kD13Gcm, kDtls13, rec::kWrite, 3, wire_.bio));
    // Unified header 5, tag 16 and the inner content type byte, 22 bytes in all. DTLS 1.3 sends no
    // explicit IV.
    EXPECT_EQ(5u + 16 + 1, M.get_max_record_overhead(gcm13.get()));
}

// --- next-epoch buffering ---

TEST_F(DtlsRecordTest, NextEpochRecordsWaitForTheirKeys) {
    // The BIO through which kept records travel: the epoch-0 reader gets it as its next BIO and
    // the epoch-1 reader as its previous one. It is declared before the layers, so it outlives
    // them.
    Datagrams handover;
    DLayer plain, w1, w2, r0;
    ASSERT_EQ(rec::kSuccess, plain.make(kD12Gcm, kAny, rec::kWrite, 0, wire_.bio, nullptr, nullptr, 0));
    ASSERT_EQ(rec::kSuccess, w1.make(kD12Gcm, kDtls12, rec::kWrite, 1, wire_.bio));
    ASSERT_EQ(rec::kSuccess, w2.make(kD12Gcm, kDtls12, rec::kWrite, 2, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r0.make(kD12Gcm, kAny, rec::kRead, 0, wire_.bio, nullptr, handover.bio, 0));
    ASSERT_EQ(1, M.set_protocol_version(r0.get(), kDtls12));

    ASSERT_EQ(rec::kSuccess, w1.write(rec::kHandshake, pattern(12, 1)));  // early: epoch 1
    ASSERT_EQ(rec::kSuccess, w2.write(rec::kHandshake, pattern(12, 2)));  // epoch 2: dropped
    ASSERT_EQ(rec::kSuccess, plain.write(rec::kHandshake, pattern(20, 3)));
    // This single read goes past the two early records. The one of epoch 1 is put aside, the one
    // of epoch 2 is two ahead and is dropped, and the plaintext record is returned.
    expect_record(r0, rec::kHandshake, pattern(20, 3), 0);
    EXPECT_EQ(1u, M.buffered_record_count(r0.get()));

    // The epoch-1 keys arrive: the kept record reaches the new instance.
    DLayer r1;
    ASSERT_EQ(rec::kSuccess, r1.make(kD12Gcm, kDtls12, rec::kRead, 1, wire_.bio, handover.bio));
    // Freeing the old instance is what writes its kept record into the handover BIO. The new
    // instance already exists but has not read yet, so it finds the record there.
    r0.reset();
    expect_record(r1, rec::kHandshake, pattern(12, 1), 0);
    expect_silent_drop(r1);
}

// The instance reading what an earlier one handed over reads that BIO
// first and lets go of it at the read that finds it empty; nothing behind
// it is lost, and the transport is read next.
TEST_F(DtlsRecordTest, TheHandedOverBioGoesWhenAReadFindsItEmpty) {
    Datagrams handover;
    DLayer w0, w1, r0;
    ASSERT_EQ(rec::kSuccess, w0.make(kD12Gcm, kAny, rec::kWrite, 0, wire_.bio, nullptr, nullptr, 0));
    ASSERT_EQ(rec::kSuccess, w1.make(kD12Gcm, kDtls12, rec::kWrite, 1, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r0.make(kD12Gcm, kAny, rec::kRead, 0, wire_.bio, nullptr, handover.bio, 0));
    ASSERT_EQ(1, M.set_protocol_version(r0.get(), kDtls12));
    // A plaintext record and two epoch-1 records in one datagram.
    ASSERT_EQ(rec::kSuccess, w0.write(rec::kHandshake, pattern(20, 3)));
    Bytes joined = wire_.take();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(rec::kSuccess, w1.write(rec::kHandshake, pattern(12, uint8_t(1 + i))));
        const Bytes d = wire_.take();
        joined.insert(joined.end(), d.begin(), d.end());
    }
    // As all three records are in one datagram, reading the first leaves the two of epoch 1 in the
    // old instance's read buffer, no longer on the wire. They survive just because the instance
    // passes them on when it is freed.
    wire_.put(joined);
    expect_record(r0, rec::kHandshake, pattern(20, 3), 0);

    DLayer r1;
    ASSERT_EQ(rec::kSuccess, r1.make(kD12Gcm, kDtls12, rec::kRead, 1, wire_.bio, handover.bio));
    r0.reset();  // hands the rest of the datagram over
    ASSERT_NE(nullptr, r1->prev);
    expect_record(r1, rec::kHandshake, pattern(12, 1), 0);
    expect_record(r1, rec::kHandshake, pattern(12, 2), 1);
    ASSERT_NE(nullptr, r1->prev) << "kept until a read finds it empty";
    // Both kept records are out and the BIO is empty, but the layer has not looked at it again and
    // so still holds it.
    EXPECT_EQ(size_t{0}, BIO_pending_bytes(r1->prev));
    // Written before the read, so that one call has to find the old BIO empty, let it go and carry
    // on to the transport. The number is 2, after the two records handed over.
    ASSERT_EQ(rec::kSuccess, w1.write(rec::kApplicationData, pattern(9, 7)));
    expect_record(r1, rec::kApplicationData, pattern(9, 7), 2);
    EXPECT_EQ(nullptr, r1->prev) << "the read that found it empty let it go";
}

TEST_F(DtlsRecordTest, NextEpochRecordsAreDroppedOutsideAHandshakeAndBeyondSixteen) {
    DLayer w1, r0;
    ASSERT_EQ(rec::kSuccess, w1.make(kD12Gcm, kDtls12, rec::kWrite, 1, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r0.make(kD12Gcm, kAny, rec::kRead, 0, wire_.bio, nullptr, nullptr, 0));
    // One more than the limit, so the last record has nowhere to go. Dropping it has to be as
    // silent as any other drop.
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(rec::kSuccess, w1.write(rec::kHandshake, pattern(4, static_cast<uint8_t>(i))));
    }
    expect_silent_drop(r0);
    EXPECT_EQ(16u, M.buffered_record_count(r0.get()));

    DLayer r0b;
    ASSERT_EQ(rec::kSuccess, r0b.make(kD12Gcm, kAny, rec::kRead, 0, wire_.bio, nullptr, nullptr, 0));
    // A record of the next epoch is kept just while a handshake is in progress, since new keys are
    // due then. With the flag off the same kind of record is dropped, and the count stays 0.
    M.set_in_handshake(r0b.get(), 0);
    ASSERT_EQ(rec::kSuccess, w1.write(rec::kHandshake, pattern(4, 1)));
    expect_silent_drop(r0b);
    EXPECT_EQ(0u, M.buffered_record_count(r0b.get()));
}

// --- the DTLS 1.3 unified header, built here as RFC 9147 section 4 says ---

// AES-ECB of one block: the record-number mask of the AES suites.
Bytes ecb(const Bytes &key, const Bytes &block) {
    // The length of the key picks the cipher: 16 bytes mean AES-128, any other length AES-256.
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, key.size() == 16 ? "AES-128-ECB" : "AES-256-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(16);
    int outl = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr));
    // With padding off, a single whole block is complete after the update, so no final call is
    // needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &outl, block.data(), 16));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// Records are sealed here with the cipher functions directly, under the keys of r_, and then read
// by r_, so the layer's reading is checked without its own writing. r_ is at epoch 3, which is why
// craft() sets both epoch bits of the first byte.
class Dtls13Header : public DtlsRecordTest {
  protected:
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        ASSERT_EQ(rec::kSuccess, r_.make(kD13Gcm, kDtls13, rec::kRead, 3, wire_.bio));
    }
    // Protects `content` with inner type `type` under the reader's keys
    // for record `seq`: first byte 001 0 S L 11, AES-128-GCM with the
    // header (sequence in the clear) as additional data, then the sequence
    // bytes masked with AES-128-ECB of the first 16 ciphertext bytes.
    Bytes craft(bool seq16, bool with_length, uint64_t seq, const Bytes &content, uint8_t type) {
        Bytes inner = content;
        inner.push_back(type);
        // With both options the byte is 0x2F, with neither 0x23.
        Bytes hdr{static_cast<uint8_t>(0x20 | (seq16 ? 0x08 : 0) | (with_length ? 0x04 : 0) | 0x03)};
        // Just the low 8 or 16 bits of the number are sent, while the nonce below uses all of it.
        // A reader that rebuilds a wrong number gets a wrong nonce and the tag fails.
        if (seq16) {
            hdr.push_back(static_cast<uint8_t>(seq >> 8));
        }
        hdr.push_back(static_cast<uint8_t>(seq));
        // Content, type byte and a 16-byte tag: 20 bytes of content give 37, written as 0x00,
        // 0x25.
        const size_t protected_len = inner.size() + 16;
        if (with_length) {
            hdr.push_back(static_cast<uint8_t>(protected_len >> 8));
            hdr.push_back(static_cast<uint8_t>(protected_len));
        }
        // The number is XORed, most significant byte first, into the last eight of the twelve IV
        // bytes. For 0x101 this flips the lowest bit of bytes 10 and 11.
        Bytes nonce = r_.iv();
        for (int i = 0; i < 8; ++i) {
            nonce[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
        }
        Bytes out(inner.size() + 16);
        EVP_CIPHER *gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int outl = 0, finl = 0;
        EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, gcm, nullptr, r_.key().data(), nonce.data()));
        // A null output marks this input as additional data. It has to be given before the masking
        // below, because the tag covers the header with its number in the clear.
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &outl, hdr.data(), static_cast<int>(hdr.size())));
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &outl, inner.data(), static_cast<int>(inner.size())));
        EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + outl, &finl));
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + inner.size()));
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(gcm);
        // The sample is there for any content, even none, since the tag alone fills 16 bytes.
        // Masking comes last because it needs the finished ciphertext.
        const Bytes mask = ecb(r_.snkey(), Bytes(out.begin(), out.begin() + 16));
        // Just the one or two number bytes after the first byte are masked. The first byte and the
        // length stay readable, so a reader can find the sample before it knows the number.
        for (size_t i = 0; i < (seq16 ? 2u : 1u); ++i) {
            hdr[1 + i] ^= mask[i];
        }
        hdr.insert(hdr.end(), out.begin(), out.end());
        return hdr;
    }
    DLayer r_;
};

TEST_F(Dtls13Header, EveryHeaderFormIsReadAndItsNumberRebuilt) {
    struct Case {
        bool seq16;
        bool with_length;
        uint64_t seq;
    };
    // Each form, with sequence numbers that need the top bits rebuilt.
    const Case cases[] = {
        {true, true, 0},      {false, true, 1},       {true, false, 2},
        {false, false, 3},    {true, true, 0xF0},     {false, true, 0x101},  // low byte 0x01 after 0xF0: 0x101
        {true, true, 0x7F00}, {false, false, 0x7F05},
    };
    // The rows have to run in rising order, since each record moves the window and sets what is
    // expected next. After 0xF0 the reader expects 0xF1, and the low byte 0x01 could mean 0x01,
    // 240 away, or 0x101, 16 away.
    for (const Case &c : cases) {
        // A gap is fine; the window moves on.
        const Bytes content = pattern(20 + c.seq % 7, static_cast<uint8_t>(c.seq));
        wire_.put(craft(c.seq16, c.with_length, c.seq, content, rec::kApplicationData));
        SCOPED_TRACE(c.seq);
        expect_record(r_, rec::kApplicationData, content, c.seq);
    }
}

TEST_F(Dtls13Header, AHeaderWithoutLengthTakesTheRestOfTheDatagram) {
    const Bytes a = craft(true, true, 0, pattern(30, 1), rec::kApplicationData);
    // Without a length field this record runs to the end of its datagram, so it has to be the last
    // one in it. The record before needs its length field to show where this one begins.
    const Bytes b = craft(false, false, 1, pattern(25, 2), rec::kApplicationData);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    wire_.put(joined);
    expect_record(r_, rec::kApplicationData, pattern(30, 1), 0);
    expect_record(r_, rec::kApplicationData, pattern(25, 2), 1);
    expect_silent_drop(r_);
}

TEST_F(Dtls13Header, BadRecordsAreDroppedSilently) {
    const Bytes good = craft(true, true, 7, pattern(20, 3), rec::kApplicationData);
    Bytes cid = good;
    cid[0] |= 0x10;  // a connection id
    Bytes forged = good;
    // Byte 10 lies behind the 5-byte header, inside the sampled ciphertext. The change therefore
    // spoils the record-number mask as well as the tag.
    forged[10] ^= 0x40;
    Bytes wrong_epoch = good;
    // Turns the epoch bits from 11 into 01.
    wrong_epoch[0] = static_cast<uint8_t>((wrong_epoch[0] & ~0x3) | 0x1);
    // 15 protected bytes are one short of both the tag and the sample, and fewer than the length
    // field states.
    const Bytes too_short = Bytes(good.begin(), good.begin() + 5 + 15);
    // A full 13-byte plaintext header with epoch 3, number 9 and length 4. Application data
    // without protection must be refused even though its epoch is the reader's own.
    Bytes plain = {rec::kApplicationData, 0xFE, 0xFD, 0, 3, 0, 0, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4};
    for (const Bytes &bad : {cid, forged, wrong_epoch, too_short, plain}) {
        wire_.put(bad);
        expect_silent_drop(r_);
    }
    // Number 7 is accepted after the spoiled copies made from the same record, so none of them
    // marked it as seen. Sent a second time it is a replay.
    wire_.put(good);
    expect_record(r_, rec::kApplicationData, pattern(20, 3), 7);
    wire_.put(good);
    expect_silent_drop(r_);
}

// A record refused on its header goes with its body: the bytes read as its
// header hold part of that body, and what follows them is no record of its
// own.  Each refused header here wraps a record the reader would take.
TEST_F(Dtls13Header, ARecordRefusedOnItsHeaderTakesItsBodyWithIt) {
    // The record is valid and, while number 7 is unread, would be accepted. If the reader skipped
    // a refused header alone, it would take this as the next record and the expected silence would
    // fail. It is 42 bytes long, 5 of header and 37 protected, and the refused headers state that
    // length.
    const Bytes inner = craft(true, true, 7, pattern(20, 3), rec::kApplicationData);
    const auto len_hi = static_cast<uint8_t>(inner.size() >> 8);
    const auto len_lo = static_cast<uint8_t>(inner.size());
    struct Row {
        const char *what;
        Bytes header;
    };
    // The unified headers here have 5 bytes and the plaintext ones 13, each ending in the two
    // length bytes. With a connection id the reader cannot tell where the header ends, so the rest
    // of the datagram goes too.
    const Row rows[] = {
        {"a unified header of another epoch", {0x2D, 0, 1, len_hi, len_lo}},
        {"a plaintext type a DTLS 1.3 instance refuses",
         {rec::kApplicationData, 0xFE, 0xFD, 0, 3, 0, 0, 0, 0, 0, 1, len_hi, len_lo}},
        {"a plaintext header of a wrong version",
         {rec::kHandshake, 0xFE, 0xFF, 0, 3, 0, 0, 0, 0, 0, 1, len_hi, len_lo}},
        {"a plaintext header of a wrong major version",
         {rec::kHandshake, 0x03, 0x03, 0, 3, 0, 0, 0, 0, 0, 1, len_hi, len_lo}},
        {"a connection id, the rest of the datagram unknown", {0x3F, 0, 1, len_hi, len_lo}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bytes d = row.header;
        d.insert(d.end(), inner.begin(), inner.end());
        wire_.put(d);
        expect_silent_drop(r_);
    }
    // A record behind a refused one in its datagram is still read.
    Bytes refused = {0x2D, 0, 1, 0, 30};
    // 30 bytes, just as the refused header states, so skipping that length lands on the start of
    // the good record behind it.
    const Bytes body = pattern(30, 5);
    refused.insert(refused.end(), body.begin(), body.end());
    const Bytes behind = craft(true, true, 8, pattern(12, 4), rec::kApplicationData);
    refused.insert(refused.end(), behind.begin(), behind.end());
    wire_.put(refused);
    expect_record(r_, rec::kApplicationData, pattern(12, 4), 8);
    expect_silent_drop(r_);
}

TEST_F(DtlsRecordTest, RecordNumbersAreMaskedAsTheRfcSays) {
    for (const Suite *s : {&kD13Gcm, &kD13Gcm256, &kD13ChaCha}) {
        DLayer w;
        ASSERT_EQ(rec::kSuccess, w.make(*s, kDtls13, rec::kWrite, 2, wire_.bio));
        // Two different bytes, so a swapped order or a mask applied to the wrong byte shows.
        ASSERT_EQ(1, M.set_sequence(w.get(), 0x1234));
        ASSERT_EQ(rec::kSuccess, w.write(rec::kHandshake, pattern(3, 1)));
        const Bytes d = wire_.take();
        ASSERT_GE(d.size(), 5u + 16);
        // 0x20 with a 16-bit number (0x08), a length field (0x04) and the low bits of epoch 2.
        EXPECT_EQ(0x2E, d[0]) << s->name;
        // The 5-byte header is followed by the ciphertext, whose first 16 bytes are the input of
        // the mask.
        const Bytes sample(d.begin() + 5, d.begin() + 21);
        Bytes mask(16);
        if (s == &kD13ChaCha) {
            EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            int outl = 0;
            const Bytes zeros(16, 0);
            // For ChaCha20 the sample takes the place of the 16-byte IV, which holds the block
            // counter and the nonce. Encrypting zeros then yields the bare key stream, and its
            // first bytes are the mask.
            ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, c, nullptr, w.snkey().data(), sample.data()));
            ASSERT_EQ(1, EVP_EncryptUpdate(ctx, mask.data(), &outl, zeros.data(), 16));
            EVP_CIPHER_CTX_free(ctx);
            EVP_CIPHER_free(c);
        } else {
            mask = ecb(w.snkey(), sample);
        }
        EXPECT_EQ(0x12, d[1] ^ mask[0]) << s->name;
        EXPECT_EQ(0x34, d[2] ^ mask[1]) << s->name;
        // The protected part is at least the 16-byte sample and the
        // length field says how long it is.
        EXPECT_EQ(d.size() - 5, static_cast<size_t>((d[3] << 8) | d[4]));
    }
}

TEST_F(DtlsRecordTest, ShortRecordsArePaddedToHoldTheSample) {
    DLayer w, r;
    ASSERT_EQ(rec::kSuccess, w.make(kD13Ccm8, kDtls13, rec::kWrite, 3, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r.make(kD13Ccm8, kDtls13, rec::kRead, 3, wire_.bio));
    ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, Bytes{0x42}));
    const Bytes d = wire_.take();
    EXPECT_EQ(5u + 16, d.size());  // 1 + type + 6 zeros + 8-byte tag
    wire_.put(d);
    // The padding does not reach the caller: the type is the last non-zero byte of the inner
    // plaintext, so the reader strips the zeros behind it and returns the single byte.
    expect_record(r, rec::kApplicationData, Bytes{0x42}, 0);
}

// With a 16-byte tag a one-byte record already holds the sample: no padding.
// Its first byte is the unified header with the epoch's low bits.
TEST_F(DtlsRecordTest, ARecordThatHoldsTheSampleIsNotPadded) {
    DLayer w, r;
    ASSERT_EQ(rec::kSuccess, w.make(kD13Gcm, kDtls13, rec::kWrite, 3, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r.make(kD13Gcm, kDtls13, rec::kRead, 3, wire_.bio));
    ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, Bytes{0x42}));
    const Bytes d = wire_.take();
    EXPECT_EQ(5u + 1 + 1 + 16, d.size());
    // Epoch 3 sets both low bits, on top of 0x2C for a 16-bit number and a length field.
    EXPECT_EQ(0x2F, d[0]);
    wire_.put(d);
    expect_record(r, rec::kApplicationData, Bytes{0x42}, 0);
}

// An epoch-1 instance (early data) keeps epoch-2 records with their record
// numbers still masked: unmasking them with its own key would spoil them.
TEST_F(DtlsRecordTest, EpochTwoRecordsKeptByTheEarlyDataInstanceReadUnderTheirOwnKeys) {
    Datagrams handover;
    DLayer w2, r1;
    ASSERT_EQ(rec::kSuccess, w2.make(kD13Gcm, kDtls13, rec::kWrite, 2, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r1.make(kD13Gcm, kDtls13, rec::kRead, 1, wire_.bio, nullptr, handover.bio));
    // A number with two distinct non-zero bytes. If the early-data instance unmasked the bytes
    // with its own key, the next reader would rebuild another number and the record would fail its
    // tag.
    ASSERT_EQ(1, M.set_sequence(w2.get(), 0x4567));
    ASSERT_EQ(rec::kSuccess, w2.write(rec::kHandshake, pattern(30, 1)));
    ASSERT_EQ(rec::kSuccess, w2.write(rec::kHandshake, pattern(31, 2)));
    // One kept record per call: the caller comes back for the next.
    expect_silent_drop(r1);
    EXPECT_EQ(1u, M.buffered_record_count(r1.get()));
    expect_silent_drop(r1);
    EXPECT_EQ(2u, M.buffered_record_count(r1.get()));
    DLayer r2;
    ASSERT_EQ(rec::kSuccess, r2.make(kD13Gcm, kDtls13, rec::kRead, 2, wire_.bio, handover.bio));
    // Freeing the epoch-1 instance moves both kept records into the handover BIO, where the
    // epoch-2 instance reads them and removes the mask with its own record-number key.
    r1.reset();
    // The window of a fresh instance expects record 1: 0x4567 is far, but
    // its 16 low bits rebuild to 0x4567 still (the nearest such number).
    expect_record(r2, rec::kHandshake, pattern(30, 1), 0x4567);
    expect_record(r2, rec::kHandshake, pattern(31, 2), 0x4568);
}

TEST_F(DtlsRecordTest, AnEpochTwoInstanceDropsEpochThreeRecords) {
    DLayer w3, r2;
    ASSERT_EQ(rec::kSuccess, w3.make(kD13Gcm, kDtls13, rec::kWrite, 3, wire_.bio));
    ASSERT_EQ(rec::kSuccess, r2.make(kD13Gcm, kDtls13, rec::kRead, 2, wire_.bio));
    ASSERT_EQ(rec::kSuccess, w3.write(rec::kApplicationData, pattern(10, 1)));
    expect_silent_drop(r2);
    // Epoch 3 is the next one here too, yet nothing is kept, unlike an epoch-1 instance, which
    // keeps records of epoch 2.
    EXPECT_EQ(0u, M.buffered_record_count(r2.get()));
}

TEST_F(DtlsRecordTest, TheRetainedOlderEpochStillReadsLateRecords) {
    Datagrams handover;
    DLayer w2, w3;
    ASSERT_EQ(rec::kSuccess, w2.make(kD13Gcm, kDtls13, rec::kWrite, 2, wire_.bio));
    ASSERT_EQ(rec::kSuccess, w3.make(kD13Gcm, kDtls13, rec::kWrite, 3, wire_.bio));
    // The order of declaration matters: r3 is destroyed first and with it the old layer it takes
    // over, while r2 still holds the cipher that layer was made with.
    DLayer r2, r3;
    ASSERT_EQ(rec::kSuccess, r2.make(kD13Gcm, kDtls13, rec::kRead, 2, wire_.bio, nullptr, handover.bio));
    ASSERT_EQ(rec::kSuccess, w2.write(rec::kHandshake, pattern(8, 1)));
    expect_record(r2, rec::kHandshake, pattern(8, 1), 0);
    ASSERT_EQ(rec::kSuccess, r3.make(kD13Gcm, kDtls13, rec::kRead, 3, wire_.bio, handover.bio));
    // r3 owns the old instance from here on.
    ASSERT_EQ(1, M.retain_older_layer(r3.get(), r2.release()));

    ASSERT_EQ(rec::kSuccess, w2.write(rec::kHandshake, pattern(9, 2)));        // late handshake record
    ASSERT_EQ(rec::kSuccess, w2.write(rec::kApplicationData, pattern(9, 3)));  // never under handshake keys
    ASSERT_EQ(rec::kSuccess, w3.write(rec::kApplicationData, pattern(9, 4)));
    uint8_t type = 0;
    Bytes got;
    uint64_t epoch = 0;
    // The epoch bits 10 do not match r3, so the record goes to the retained layer. The caller sees
    // epoch 2 and can tell it from the newer traffic.
    ASSERT_EQ(rec::kSuccess, r3.read(type, got, &epoch));
    EXPECT_EQ(pattern(9, 2), got);
    EXPECT_EQ(2u, epoch);
    // One call drops the epoch-2 application data without a sign and goes on to the record of
    // epoch 3.
    ASSERT_EQ(rec::kSuccess, r3.read(type, got, &epoch));
    EXPECT_EQ(pattern(9, 4), got);
    EXPECT_EQ(3u, epoch);
    expect_silent_drop(r3);
}

}  // namespace

namespace {

using namespace record_test;

// DTLS reaches TLS 1.3 protection and the engine's plain write steps
// through the very functions TLS uses, and asks no record count of its
// tables (a datagram carries what it holds).
TEST(DtlsRecordFunctions, TablesShareTheTlsProtectionAndWriteSteps) {
    const TLS_RECORD_FUNCTIONS &d1 = dtls_1_funcs, &d13 = dtls_1_3_funcs, &dany = dtls_any_funcs;
    // Comparing addresses proves that the same function is used, not just one that behaves alike.
    // A change to a listed TLS function therefore changes DTLS as well. Null entries mark steps
    // these tables leave out.
    const struct {
        const char *what;
        bool same;
    } rows[] = {
        {"DTLS 1.3 set_crypto_state", d13.set_crypto_state == tls13_set_crypto_state},
        {"DTLS 1.3 cipher", d13.cipher == tls13_cipher},
        {"DTLS 1.3 post_process_record", d13.post_process_record == tls13_post_process_record},
        {"DTLS 1.3 get_record_type", d13.get_record_type == tls13_rl_get_record_type},
        {"DTLS 1.3 add_record_padding", d13.add_record_padding == tls13_add_record_padding},
        {"DTLS 1.3 prepare_for_encryption", d13.prepare_for_encryption == tls_prepare_for_encryption_default},
        {"DTLS 1.3 get_max_records", d13.get_max_records == nullptr},
        {"DTLS 1.0/1.2 post_process_record", d1.post_process_record == nullptr},
        {"DTLS 1.0/1.2 get_max_records", d1.get_max_records == nullptr},
        {"DTLS 1.0/1.2 write_records", d1.write_records == tls_write_records_default},
        {"DTLS 1.0/1.2 allocate_write_buffers", d1.allocate_write_buffers == tls_rl_allocate_write_buffers},
        {"DTLS 1.0/1.2 initialise_write_packets", d1.initialise_write_packets == tls_initialise_write_packets_default},
        {"DTLS-any get_max_records", dany.get_max_records == nullptr},
        {"DTLS-any prepare_for_encryption", dany.prepare_for_encryption == tls_prepare_for_encryption_default},
    };
    for (const auto &row : rows) {
        EXPECT_TRUE(row.same) << row.what;
    }
}

// A DTLS 1.3 instance is made with keys: before them the connection reads
// and writes through a DTLS-any instance.
TEST_F(DtlsRecordTest, ADtls13InstanceWithoutKeysIsRefused) {
    Datagrams wire;
    DLayer layer;
    // Starts from an empty error queue, so the reason taken at the end belongs to this refusal.
    ERR_clear_all();
    EXPECT_EQ(rec::kFatal, layer.make(kD13Gcm, kDtls13, rec::kWrite, 0, wire.bio, nullptr, nullptr, rec::kLevelNone));
    // No half-made instance may be left behind; with a null pointer the destructor has no layer to
    // free.
    EXPECT_EQ(nullptr, layer.get());
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, take_reason());
}

}  // namespace
