// Poly1305: RFC 8439 known answers over every form, the front end's
// buffering and choice of form, each form against the integer form, and
// the ChaCha20-Poly1305 construction over the Wycheproof set.
#include "test/crypto/cpu_forms.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/pattern.h"

#include "internal/chacha.h"
#include "internal/endian.h"
#include "internal/poly1305.h"

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl::poly1305::Form;
using kvrl_test::pattern;

// The tag of msg fed in pieces of the given size, with the given form or,
// for null, the one the front end chooses.
std::vector<uint8_t> mac_pieces(const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg, size_t piece,
                                const Form *form) {
    POLY1305_CTX ctx;
    if (form != nullptr) {
        kvrl::poly1305::init_form(&ctx, key.data(), *form);
    } else {
        kvrl_poly1305_init(&ctx, key.data());
    }
    for (size_t off = 0; off < msg.size(); off += piece) {
        size_t n = msg.size() - off < piece ? msg.size() - off : piece;
        kvrl_poly1305_update(&ctx, msg.data() + off, n);
    }
    std::vector<uint8_t> tag(16);
    kvrl_poly1305_final(&ctx, tag.data());
    return tag;
}

const Form &form_named(const char *name) {
    for (const Form &f : kvrl::poly1305::kForms) {
        if (std::strcmp(f.name, name) == 0) {
            return f;
        }
    }
    ADD_FAILURE() << "no Poly1305 form " << name;
    return kvrl::poly1305::kForms[0];
}

using Poly1305Form = kvrl_test::FormTest<Form>;

TEST_P(Poly1305Form, Rfc8439KnownAnswers) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/rfc8439.json"));
    for (const auto &t : doc["poly1305"].array()) {
        auto key = t.hex("key");
        auto msg = t.hex("message");
        SCOPED_TRACE(t["name"].str());
        // Whole message, and fed in pieces that straddle the block in every
        // way (the front end buffers partial blocks).
        for (size_t piece : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, msg.size() + 1}) {
            EXPECT_EQ(t["tag"].str(), kvrl_test::to_hex(mac_pieces(key, msg, piece, &form))) << piece;
        }
    }
}

TEST_P(Poly1305Form, EmptyMessageGivesS) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    auto key = pattern(32, 9);
    auto tag = mac_pieces(key, {}, 16, &form);
    EXPECT_EQ(kvrl_test::to_hex(key.data() + 16, 16), kvrl_test::to_hex(tag));
}

// Each form against the integer form on the same inputs, including
// accumulators driven near 2^130 (all-ones blocks with keys whose r is all
// ones after the clamp).
TEST_P(Poly1305Form, AgreesWithTheIntegerForm) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const Form &integer = form_named("int");
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        auto key = pattern(32, seed);
        if (seed % 4 == 0) {
            std::memset(key.data(), 0xff, 16);
        }
        auto msg = pattern(17 * seed + seed % 16, seed * 77);
        if (seed % 3 == 0) {
            std::memset(msg.data(), 0xff, msg.size());
        }
        auto a = mac_pieces(key, msg, msg.size() + 1, &integer);
        auto b = mac_pieces(key, msg, msg.size() + 1, &form);
        EXPECT_EQ(kvrl_test::to_hex(a), kvrl_test::to_hex(b)) << "seed " << seed;
    }
}

// Long messages of all-ones blocks under the largest clamped r (and under
// an ordinary key), where the accumulator's top limb carries the most from
// block to block: every form against the integer form.
TEST_P(Poly1305Form, AgreesWithTheIntegerFormOverLongMaximalMessages) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const Form &integer = form_named("int");
    for (uint32_t seed : {0u, 5u}) {
        auto key = pattern(32, seed + 1);
        if (seed == 0) {
            std::memset(key.data(), 0xff, 32);
        }
        const std::vector<uint8_t> msg(16384 + 3, 0xff);
        auto a = mac_pieces(key, msg, 4099, &integer);
        auto b = mac_pieces(key, msg, 4099, &form);
        EXPECT_EQ(kvrl_test::to_hex(a), kvrl_test::to_hex(b)) << "seed " << seed;
    }
}

// An empty update, with no data pointer, while a partial block is pending
// (as an AEAD does for an empty message after its AAD) changes nothing.
TEST_P(Poly1305Form, EmptyUpdateWithPendingBytes) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    auto key = pattern(32, 5);
    auto msg = pattern(37, 6);
    POLY1305_CTX ctx;
    kvrl::poly1305::init_form(&ctx, key.data(), form);
    kvrl_poly1305_update(&ctx, msg.data(), 5);
    kvrl_poly1305_update(&ctx, nullptr, 0);
    kvrl_poly1305_update(&ctx, msg.data() + 5, msg.size() - 5);
    std::vector<uint8_t> tag(16);
    kvrl_poly1305_final(&ctx, tag.data());
    EXPECT_EQ(kvrl_test::to_hex(mac_pieces(key, msg, msg.size(), &form)), kvrl_test::to_hex(tag));
}

// Every form leaves the caller's floating-point environment as it found
// it, whatever rounding mode the caller runs in: the mode after each call,
// a flag the caller had raised, and no flag of the form's own arithmetic
// (the floating-point form cuts values by inexact additions under its own
// rounding mode).  The tags are the known answers in every mode.
TEST_P(Poly1305Form, KeepsTheCallersFloatingPointState) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/rfc8439.json"));
    std::vector<std::vector<uint8_t>> keys, msgs;
    std::vector<std::string> tags;
    for (const auto &t : doc["poly1305"].array()) {
        keys.push_back(t.hex("key"));
        msgs.push_back(t.hex("message"));
        tags.push_back(t["tag"].str());
    }
    // All-ones blocks under the largest clamped r: the most carries.
    std::vector<uint8_t> ones_key(32, 0xff);
    const std::vector<uint8_t> ones(4096 + 5, 0xff);
    const std::string ones_tag = kvrl_test::to_hex(mac_pieces(ones_key, ones, ones.size(), &form_named("int")));
    const struct {
        int mode;
        const char *name;
    } modes[] = {
        {FE_TONEAREST, "to nearest"}, {FE_UPWARD, "upward"}, {FE_DOWNWARD, "downward"}, {FE_TOWARDZERO, "toward zero"}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(0, std::fesetround(m.mode));
        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(FE_DIVBYZERO);
        auto run = [&](const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg) {
            POLY1305_CTX ctx;
            kvrl::poly1305::init_form(&ctx, key.data(), form);
            EXPECT_EQ(m.mode, std::fegetround()) << "init";
            for (size_t off = 0; off < msg.size(); off += 17) {
                kvrl_poly1305_update(&ctx, msg.data() + off, std::min<size_t>(17, msg.size() - off));
                EXPECT_EQ(m.mode, std::fegetround()) << "update";
            }
            std::vector<uint8_t> tag(16);
            kvrl_poly1305_final(&ctx, tag.data());
            EXPECT_EQ(m.mode, std::fegetround()) << "final";
            return kvrl_test::to_hex(tag);
        };
        std::vector<std::string> got;
        for (size_t i = 0; i < keys.size(); ++i) {
            got.push_back(run(keys[i], msgs[i]));
        }
        got.push_back(run(ones_key, ones));
        const int flags = std::fetestexcept(FE_ALL_EXCEPT);
        std::fesetround(FE_TONEAREST);
        std::feclearexcept(FE_ALL_EXCEPT);
        EXPECT_EQ(FE_DIVBYZERO, flags);
        for (size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(tags[i], got[i]) << i;
        }
        EXPECT_EQ(ones_tag, got.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Poly1305Form, ::testing::ValuesIn(kvrl::poly1305::kForms), kvrl_test::form_name<Form>);

class Poly1305 : public kvrl_test::InitedOpenerTest {};

// The front end chooses by the capability word: the floating-point form
// when its bit (KOVREL_PPC_FPU) is set, else the integer one; it installs
// that form's routines, and its tags are the known answers.
TEST_F(Poly1305, FrontEndChoosesByTheCapabilityWord) {
    const struct {
        uint32_t caps;
        const char *form;
    } cases[] = {
        {0, "int"},
        {KOVREL_PPC_ALTIVEC, "int"},
        {KOVREL_PPC_FPU64, "int"},
        {KOVREL_PPC_FPU, "fpu"},
        {KOVREL_PPC_FPU | KOVREL_PPC_FPU64 | KOVREL_PPC_ALTIVEC, "fpu"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.form, kvrl::poly1305::form_for(c.caps).name) << c.caps;
    }

    const Form &chosen = kvrl::poly1305::form_for(kvrl_cpu_caps());
    auto key = pattern(32, 11);
    POLY1305_CTX ctx;
    kvrl_poly1305_init(&ctx, key.data());
    EXPECT_EQ(chosen.blocks, ctx.blocks);
    EXPECT_EQ(chosen.emit, ctx.emit);
    kvrl::Poly1305Routines routines{};
    uint64_t state[24];
    EXPECT_EQ(1, kvrl::poly1305_init(state, key.data(), &routines));
    EXPECT_EQ(chosen.blocks, routines.blocks);
    EXPECT_EQ(chosen.emit, routines.emit);

    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/rfc8439.json"));
    for (const auto &t : doc["poly1305"].array()) {
        auto k = t.hex("key");
        auto msg = t.hex("message");
        EXPECT_EQ(t["tag"].str(), kvrl_test::to_hex(mac_pieces(k, msg, 7, nullptr))) << t["name"].str();
    }
}

TEST_F(Poly1305, FinalWipesTheContext) {
    auto key = pattern(32, 3);
    POLY1305_CTX ctx;
    kvrl_poly1305_init(&ctx, key.data());
    kvrl_poly1305_update(&ctx, key.data(), 7);
    uint8_t tag[16];
    kvrl_poly1305_final(&ctx, tag);
    std::vector<uint8_t> bytes(sizeof ctx);
    std::memcpy(bytes.data(), &ctx, sizeof ctx);
    EXPECT_EQ(std::vector<uint8_t>(sizeof ctx), bytes);
    EXPECT_EQ(sizeof(POLY1305_CTX), kvrl_poly1305_ctx_size());
}

// ChaCha20-Poly1305 (RFC 8439 section 2.8) from the two primitives.
std::vector<uint8_t> aead_tag(const uint32_t key[8], const uint32_t counter0[4], const std::vector<uint8_t> &aad,
                              const std::vector<uint8_t> &ct) {
    uint8_t otk[64] = {};
    kvrl_chacha20_ctr32(otk, otk, sizeof otk, key, counter0);
    POLY1305_CTX ctx;
    kvrl_poly1305_init(&ctx, otk);
    static const uint8_t zeros[16] = {};
    kvrl_poly1305_update(&ctx, aad.data(), aad.size());
    kvrl_poly1305_update(&ctx, zeros, (16 - aad.size() % 16) % 16);
    kvrl_poly1305_update(&ctx, ct.data(), ct.size());
    kvrl_poly1305_update(&ctx, zeros, (16 - ct.size() % 16) % 16);
    uint8_t lens[16];
    kvrl::store_le64(lens, aad.size());
    kvrl::store_le64(lens + 8, ct.size());
    kvrl_poly1305_update(&ctx, lens, sizeof lens);
    std::vector<uint8_t> tag(16);
    kvrl_poly1305_final(&ctx, tag.data());
    return tag;
}

TEST_F(Poly1305, WycheproofChaCha20Poly1305) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("wycheproof/chacha20_poly1305_test.json"));
    int run = 0;
    for (const auto &g : doc["testGroups"].array()) {
        if (g["ivSize"].integer() != 96) {
            continue;  // the construction takes a 96-bit nonce only
        }
        for (const auto &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            auto keyb = t.hex("key");
            auto iv = t.hex("iv");
            uint32_t key[8];
            for (int i = 0; i < 8; ++i) {
                key[i] = kvrl::load_le32(&keyb[4 * i]);
            }
            uint32_t counter[4] = {0, kvrl::load_le32(&iv[0]), kvrl::load_le32(&iv[4]), kvrl::load_le32(&iv[8])};
            auto msg = t.hex("msg");
            auto ct = t.hex("ct");
            auto tag = aead_tag(key, counter, t.hex("aad"), ct);
            const bool valid = t["result"].str() == "valid";
            EXPECT_EQ(valid, kvrl_test::to_hex(tag) == t["tag"].str());
            if (valid) {
                counter[0] = 1;
                std::vector<uint8_t> out(msg.size());
                kvrl_chacha20_ctr32(out.data(), msg.data(), msg.size(), key, counter);
                EXPECT_EQ(ct, out);
            }
            ++run;
        }
    }
    EXPECT_GT(run, 0);
}

}  // namespace
