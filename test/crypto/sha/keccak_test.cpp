// The Keccak sponge: each form of the permutation round by round (XKCP intermediate
// values), SHA-3 and SHAKE known answers (XKCP, NIST ACVP), Keccak padding,
// repeated squeezing, the phase rules, and the lane layout.
#include "internal/sha3.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include "test/crypto/digest_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;

// Bit interleaving written bit by bit, independently of the library's
// shuffles: even bits to the low half, odd bits to the high half.
uint64_t naive_interleave(uint64_t v) {
    uint64_t r = 0;
    for (int k = 0; k < 32; ++k) {
        r |= ((v >> (2 * k)) & 1) << k;
        r |= ((v >> (2 * k + 1)) & 1) << (32 + k);
    }
    return r;
}

// A lane's two words, read as one 64-bit number, are its interleaved value.
void set_lane(uint32_t half[2], uint64_t interleaved) { std::memcpy(half, &interleaved, sizeof interleaved); }

std::string read_file(const std::string &rel) {
    std::ifstream in(kvrl_test::vector_path(rel));
    EXPECT_TRUE(in.good()) << rel;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint64_t> words_of(const std::string &text) {
    std::vector<uint64_t> w;
    std::istringstream is(text);
    std::string tok;
    while (is >> tok) {
        w.push_back(std::stoull(tok, nullptr, 16));
    }
    return w;
}

std::vector<uint8_t> bytes_of(const std::string &text) {
    std::string hex;
    for (char ch : text) {
        if (!isspace(static_cast<unsigned char>(ch))) {
            hex += ch;
        }
    }
    return from_hex(hex);
}

const kvrl::keccak::Form &form_named(const char *name) {
    for (const kvrl::keccak::Form &f : kvrl::keccak::kForms) {
        if (std::strcmp(f.name, name) == 0) {
            return f;
        }
    }
    ADD_FAILURE() << "no Keccak form " << name;
    return kvrl::keccak::kForms[kvrl::keccak::kBuilt];
}

// XKCP KeccakF-1600-IntermediateValues.txt: for each example, the input
// state, the state after iota of every round, and the permuted state; for
// each form of the permutation, whichever the build uses.
TEST(Keccak, PermutationRoundByRound) {
    const std::string text = read_file("xkcp/KeccakF-1600-IntermediateValues.txt");
    const std::regex example(R"(Input of permutation:\n([0-9A-F \n]+?)\n\n)");
    const std::regex iota(R"(After iota:\n((?:[0-9A-F]{16}[ \n]){25}))");
    const std::regex after(R"(State after permutation:\n([0-9A-F \n]+?)\n\n)");
    for (const kvrl::keccak::Form &form : kvrl::keccak::kForms) {
        SCOPED_TRACE(form.name);
        int examples = 0;
        for (auto ex = std::sregex_iterator(text.begin(), text.end(), example); ex != std::sregex_iterator(); ++ex) {
            const size_t start = static_cast<size_t>(ex->position());
            const auto input = bytes_of((*ex)[1]);
            ASSERT_EQ(200u, input.size());
            std::smatch fin;
            const std::string rest = text.substr(start);
            ASSERT_TRUE(std::regex_search(rest, fin, after));
            const auto output = bytes_of(fin[1]);
            const std::string rounds = rest.substr(0, static_cast<size_t>(fin.position()));

            uint64_t values[25];
            for (int i = 0; i < 25; ++i) {
                values[i] = kvrl::load_le64(input.data() + 8 * i);
            }
            uint32_t state[25][2];
            form.set_lanes(state, values);
            int r = 0;
            for (auto it = std::sregex_iterator(rounds.begin(), rounds.end(), iota); it != std::sregex_iterator();
                 ++it, ++r) {
                const auto want = words_of((*it)[1]);
                uint32_t next[25][2];
                form.round(next, state, static_cast<size_t>(r));
                form.get_lanes(next, values);
                for (int i = 0; i < 25; ++i) {
                    ASSERT_EQ(want[i], values[i]) << "round " << r << " lane " << i;
                }
                std::memcpy(state, next, sizeof(state));
            }
            EXPECT_EQ(24, r);

            // The whole permutation through the sponge routines: absorbing
            // one 200-byte block into the zero state, then reading all 200
            // bytes.
            uint32_t lanes[25][2] = {};
            EXPECT_EQ(0u, form.absorb(lanes, input.data(), input.size(), 200));
            uint8_t got[200];
            form.squeeze(lanes, got, sizeof(got), 200, 0);
            EXPECT_EQ(to_hex(output), to_hex(got, sizeof(got)));
            ++examples;
        }
        EXPECT_EQ(2, examples);
    }
    // The entries of the context run the built form.
    uint32_t a[25][2] = {}, b[25][2] = {};
    const auto block = kvrl_test::pattern(200, 4);
    kvrl_keccak1600_absorb(a, block.data(), block.size(), 136);
    kvrl::keccak::kForms[kvrl::keccak::kBuilt].absorb(b, block.data(), block.size(), 136);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

// The lanes' values leave as their little-endian bytes; the state holds
// each lane interleaved: its two words, read as one 64-bit number, carry
// the value's odd bits in the high word and its even bits in the low word,
// on either byte order.
TEST(Keccak, LanesAreLittleEndianWordsAndHalvesInterleave) {
    uint64_t values[25];
    uint8_t want[200];
    for (int i = 0; i < 25; ++i) {
        values[i] = 0x0123456789abcdefull * static_cast<uint64_t>(i + 1) ^ 0xf0e1d2c3b4a59687ull;
        kvrl::store_le64(want + 8 * i, values[i]);
    }
    for (const kvrl::keccak::Form &form : kvrl::keccak::kForms) {
        uint32_t lanes[25][2];
        form.set_lanes(lanes, values);
        uint8_t got[200];
        form.squeeze(lanes, got, sizeof(got), 200, 0);
        EXPECT_EQ(to_hex(want, 200), to_hex(got, 200)) << form.name;
        // A short read writes the low-order bytes of the last lane only.
        uint8_t part[13];
        form.squeeze(lanes, part, sizeof(part), 200, 0);
        EXPECT_EQ(to_hex(want, 13), to_hex(part, 13)) << form.name;
    }
    uint32_t lanes[25][2];
    kvrl::keccak::kForms[kvrl::keccak::kBuilt].set_lanes(lanes, values);
    for (int i = 0; i < 25; ++i) {
        uint64_t stored;
        std::memcpy(&stored, lanes[i], sizeof stored);
        EXPECT_EQ(naive_interleave(values[i]), stored) << "lane " << i;
    }
    for (int i = 0; i < 25; ++i) {
        set_lane(lanes[i], naive_interleave(values[i]));
    }
    uint8_t got[200];
    form_named("halves").squeeze(lanes, got, sizeof(got), 200, 0);
    EXPECT_EQ(to_hex(want, 200), to_hex(got, 200));
}

struct Sponge {
    KECCAK1600_CTX ctx;

    static Sponge sha3(size_t bits) {
        Sponge s{};
        EXPECT_EQ(1, kvrl_sha3_init(&s.ctx, 0x06, bits));
        s.ctx.meth = *kvrl_keccak_digest_method();
        return s;
    }
    static Sponge keccak(size_t bits) {
        Sponge s{};
        EXPECT_EQ(1, kvrl_sha3_init(&s.ctx, 0x01, bits));
        s.ctx.meth = *kvrl_keccak_digest_method();
        return s;
    }
    static Sponge shake(size_t bits) {
        Sponge s{};
        EXPECT_EQ(1, kvrl_keccak_init(&s.ctx, 0x1f, bits, 0));
        s.ctx.out_len = KVRL_KECCAK_XOF_LEN;
        s.ctx.meth = *kvrl_keccak_xof_method();
        return s;
    }
    std::vector<uint8_t> final(size_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_EQ(1, kvrl_sha3_final(&ctx, out.data(), n));
        return out;
    }
    std::vector<uint8_t> squeeze(size_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_EQ(1, kvrl_sha3_squeeze(&ctx, out.data(), n));
        return out;
    }
    void update(const std::vector<uint8_t> &m) { EXPECT_EQ(1, kvrl_sha3_update(&ctx, m.data(), m.size())); }
};

class Sha3 : public kvrl_test::OpenerTest {};

// XKCP ShortMsgKAT files ("Len = / Msg = / MD = or Squeezed =").
TEST_F(Sha3, XkcpShortMessages) {
    struct File {
        const char *name;
        size_t bits;
        bool xof;
    };
    const File files[] = {{"SHA3-224", 224, false}, {"SHA3-256", 256, false}, {"SHA3-384", 384, false},
                          {"SHA3-512", 512, false}, {"SHAKE128", 128, true},  {"SHAKE256", 256, true}};
    for (const auto &f : files) {
        int n = 0;
        for (const auto &[msg, want] : kvrl_test::xkcp_short_messages(f.name)) {
            Sponge s = f.xof ? Sponge::shake(f.bits) : Sponge::sha3(f.bits);
            s.update(msg);
            const auto got = f.xof ? s.squeeze(want.size()) : s.final(f.bits / 8);
            ASSERT_EQ(to_hex(want), to_hex(got)) << f.name << " of " << msg.size() << " bytes";
            ++n;
        }
        EXPECT_GT(n, 50) << f.name;
    }
}

// NIST ACVP SHAKE files: AFT (fixed output) and VOT (variable output) groups.
TEST_F(Sha3, AcvpShake) {
    for (const auto &[file, bits] : {std::pair{"SHAKE-128", 128}, std::pair{"SHAKE-256", 256}}) {
        const auto j = kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("acvp/") + file + ".json"));
        size_t count = 0;
        for (const auto &g : j["testGroups"].array()) {
            for (const auto &t : g["tests"].array()) {
                auto msg = t.hex("msg");
                msg.resize(static_cast<size_t>(kvrl_test::number_of(t["len"])) / 8);
                const auto want = t.hex("md");
                Sponge s = Sponge::shake(bits);
                s.update(msg);
                ASSERT_EQ(to_hex(want), to_hex(s.squeeze(want.size())))
                    << file << " tcId " << kvrl_test::number_of(t["tcId"]);
                ++count;
            }
        }
        EXPECT_GT(count, 100u) << file;
    }
}

void keccak256_init(void *c) { *static_cast<Sponge *>(c) = Sponge::keccak(256); }
void keccak_update(void *c, const uint8_t *p, size_t n) { kvrl_sha3_update(&static_cast<Sponge *>(c)->ctx, p, n); }
int keccak256_final(uint8_t *out, void *c) { return kvrl_sha3_final(&static_cast<Sponge *>(c)->ctx, out, 32); }
void sha3_256_init(void *c) { *static_cast<Sponge *>(c) = Sponge::sha3(256); }

TEST_F(Sha3, KeccakPaddingAndStreaming) {
    const kvrl_test::DigestImpl keccak{"KECCAK-256",   sizeof(Sponge), 32,
                                       keccak256_init, keccak_update,  keccak256_final};
    kvrl_test::check_known_answers(keccak, "KECCAK-256");
    // With the buffer made known, the streaming checks also fill it behind
    // the fill count, as a restored state may have it.
    const kvrl_test::DigestImpl sha3{"SHA3-256",
                                     sizeof(Sponge),
                                     32,
                                     sha3_256_init,
                                     keccak_update,
                                     keccak256_final,
                                     {offsetof(Sponge, ctx) + offsetof(KECCAK1600_CTX, block), KVRL_KECCAK_MAX_RATE,
                                      offsetof(Sponge, ctx) + offsetof(KECCAK1600_CTX, fill)}};
    kvrl_test::check_streaming(sha3);
}

TEST_F(Sha3, RepeatedSqueezesContinueOneStream) {
    const auto msg = kvrl_test::pattern(300);
    Sponge one = Sponge::shake(256);
    one.update(msg);
    const auto want = one.squeeze(600);

    Sponge bytes = Sponge::shake(256);
    bytes.update(msg);
    std::vector<uint8_t> got;
    for (int i = 0; i < 200; ++i) {
        const auto b = bytes.squeeze(1);
        got.push_back(b[0]);
    }
    EXPECT_EQ(to_hex(want.data(), 200), to_hex(got));

    for (const auto &pieces : {std::vector<size_t>{135, 1, 64}, std::vector<size_t>{136, 136, 1, 327},
                               std::vector<size_t>{0, 272, 0, 328}, std::vector<size_t>{7, 300, 293}}) {
        Sponge s = Sponge::shake(256);
        s.update(msg);
        std::vector<uint8_t> all;
        for (size_t n : pieces) {
            const auto part = s.squeeze(n);
            all.insert(all.end(), part.begin(), part.end());
        }
        EXPECT_EQ(to_hex(want.data(), all.size()), to_hex(all));
    }
    // The fixed-length final gives the first bytes of the same stream.
    Sponge f = Sponge::shake(256);
    f.update(msg);
    EXPECT_EQ(to_hex(want.data(), 500), to_hex(f.final(500)));
}

TEST_F(Sha3, PhaseRules) {
    const auto msg = kvrl_test::pattern(50);
    uint8_t out[64];

    // After a squeeze: update and final refused, squeeze continues.
    Sponge s = Sponge::shake(128);
    s.update(msg);
    s.squeeze(10);
    EXPECT_EQ(0, kvrl_sha3_update(&s.ctx, msg.data(), msg.size()));
    EXPECT_EQ(0, kvrl_sha3_final(&s.ctx, out, 16));
    EXPECT_EQ(1, kvrl_sha3_squeeze(&s.ctx, out, 16));
    EXPECT_EQ(uint32_t{KVRL_KECCAK_PHASE_SQUEEZE}, s.ctx.phase);

    // After a reset a new message of the same algorithm.
    kvrl_sha3_reset(&s.ctx);
    Sponge fresh = Sponge::shake(128);
    s.update(msg);
    fresh.update(msg);
    EXPECT_EQ(to_hex(fresh.squeeze(32)), to_hex(s.squeeze(32)));

    // final with length 0 changes nothing; a second real final is refused,
    // and so is a squeeze after a final.
    Sponge d = Sponge::sha3(256);
    d.update(msg);
    const uint32_t phase = d.ctx.phase;
    EXPECT_EQ(1, kvrl_sha3_final(&d.ctx, out, 0));
    EXPECT_EQ(phase, d.ctx.phase);
    EXPECT_EQ(1, kvrl_sha3_final(&d.ctx, out, 32));
    EXPECT_EQ(uint32_t{KVRL_KECCAK_PHASE_FINAL}, d.ctx.phase);
    EXPECT_EQ(0, kvrl_sha3_final(&d.ctx, out, 32));
    EXPECT_EQ(0, kvrl_sha3_update(&d.ctx, msg.data(), 1));
    EXPECT_EQ(0, kvrl_sha3_squeeze(&d.ctx, out, 1));

    // A fixed-length digest's record has no squeeze: refused, not called.
    Sponge n = Sponge::sha3(256);
    n.update(msg);
    EXPECT_EQ(0, kvrl_sha3_squeeze(&n.ctx, out, 8));

    // An update that fills a whole block moves to the absorbing phase.
    Sponge a = Sponge::sha3(256);
    a.update(kvrl_test::pattern(100));
    EXPECT_EQ(uint32_t{KVRL_KECCAK_PHASE_INIT}, a.ctx.phase);
    a.update(kvrl_test::pattern(36));
    EXPECT_EQ(uint32_t{KVRL_KECCAK_PHASE_ABSORB}, a.ctx.phase);
    EXPECT_EQ(0u, a.ctx.fill);
}

TEST_F(Sha3, InitRefusesRatesOfZeroAndAbove168) {
    KECCAK1600_CTX c;
    std::memset(&c, 0x5a, sizeof(c));
    const KECCAK1600_CTX before = c;
    // 100 bits: rate 175; 797 to 800 bits: rate 0; above 800 the unsigned
    // arithmetic wraps to a huge rate.
    for (size_t bits : {0u, 100u, 120u, 797u, 798u, 799u, 800u, 801u, 1600u}) {
        EXPECT_EQ(0, kvrl_sha3_init(&c, 0x06, bits)) << bits;
        EXPECT_EQ(0, kvrl_keccak_init(&c, 0x1f, bits, 256)) << bits;
        EXPECT_EQ(0, std::memcmp(&before, &c, sizeof(c))) << bits;
    }
    EXPECT_EQ(1, kvrl_sha3_init(&c, 0x06, 128));
    EXPECT_EQ(168u, c.rate);
    EXPECT_EQ(16u, c.out_len);
    EXPECT_EQ(1, kvrl_keccak_init(&c, 0x04, 256, 512));
    EXPECT_EQ(136u, c.rate);
    EXPECT_EQ(64u, c.out_len);
    EXPECT_EQ(0x04, c.pad_byte);
}

TEST_F(Sha3, RatesOfPartialLanesUseEveryByte) {
    // bits 132: rate 167, so each block ends 7 bytes into lane 20.
    auto run = [](const std::vector<uint8_t> &m) {
        KECCAK1600_CTX c{};
        EXPECT_EQ(1, kvrl_sha3_init(&c, 0x06, 132));
        EXPECT_EQ(167u, c.rate);
        c.meth = *kvrl_keccak_digest_method();
        kvrl_sha3_update(&c, m.data(), m.size());
        std::vector<uint8_t> out(32);
        kvrl_sha3_final(&c, out.data(), out.size());
        return to_hex(out);
    };
    auto msg = kvrl_test::pattern(334);
    const std::string base = run(msg);
    for (size_t i : {160u, 166u, 327u, 333u}) {
        auto m = msg;
        m[i] ^= 1;
        EXPECT_NE(base, run(m)) << "byte " << i << " was not absorbed";
    }
}

TEST_F(Sha3, Shake256New) {
    KECCAK1600_CTX *c = kvrl_shake256_new();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(136u, c->rate);
    EXPECT_EQ(KVRL_KECCAK_XOF_LEN, c->out_len);
    EXPECT_EQ(0x1f, c->pad_byte);
    EXPECT_EQ(uint32_t{KVRL_KECCAK_PHASE_INIT}, c->phase);
    const auto msg = kvrl_test::pattern(77);
    Sponge ref = Sponge::shake(256);
    ref.update(msg);
    const auto want = ref.squeeze(200);
    // A duplicate made by copying, as a template is used.
    KECCAK1600_CTX dup = *c;
    ASSERT_EQ(1, kvrl_sha3_update(&dup, msg.data(), msg.size()));
    uint8_t out[200];
    ASSERT_EQ(1, kvrl_sha3_squeeze(&dup, out, sizeof(out)));
    EXPECT_EQ(to_hex(want), to_hex(out, sizeof(out)));
    KVRL_FREE(c);
}

TEST_F(Sha3, FinalLeavesNoMessageBytes) {
    Sponge s = Sponge::sha3(256);
    s.update(kvrl_test::pattern(100));
    s.final(32);
    EXPECT_EQ(std::vector<uint8_t>(sizeof(s.ctx.block), 0),
              std::vector<uint8_t>(s.ctx.block, s.ctx.block + sizeof(s.ctx.block)));
}

}  // namespace
