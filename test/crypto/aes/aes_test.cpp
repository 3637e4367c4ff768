// AES block cipher: FIPS 197 and ACVP known answers over every form, the
// key schedule contract, agreement between the forms, and which form the
// capability word selects.
#include "test/crypto/cpu_forms.h"

#include "internal/endian.h"
#include "internal/modes.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <random>
#include <string_view>

namespace {

using kvrl::aes::Form;
using kvrl::aes::kForms;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

using AesFormTest = kvrl_test::FormTest<Form>;

TEST_P(AesFormTest, Fips197Examples) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const Json doc = Json::parse_file(vector_path("standards/fips197.json"));
    for (const Json &c : doc["blocks"].array()) {
        const auto key = c.hex("key");
        const auto pt = c.hex("pt");
        const auto ct = c.hex("ct");
        AES_KEY ek, dk;
        ASSERT_EQ(form.set_encrypt_key(key.data(), int(key.size() * 8), &ek), 0);
        ASSERT_EQ(form.set_decrypt_key(key.data(), int(key.size() * 8), &dk), 0);
        EXPECT_EQ(ek.rounds, int(key.size() / 4 + 6));
        unsigned char out[16];
        form.encrypt(pt.data(), out, &ek);
        EXPECT_EQ(to_hex(out, 16), to_hex(ct)) << key.size() * 8;
        form.decrypt(ct.data(), out, &dk);
        EXPECT_EQ(to_hex(out, 16), to_hex(pt)) << key.size() * 8;
    }
}

// The ACVP AESAVS known answers (GFSBox, KeySBox, VarTxt, VarKey, MMT) in
// both directions.
TEST_P(AesFormTest, AcvpEcb) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const Json doc = Json::parse_file(vector_path("acvp/aes_ecb_aft.json"));
    size_t n = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const bool enc = g["direction"].str() == "encrypt";
        for (const Json &t : g["tests"].array()) {
            const auto key = t.hex("key");
            const auto pt = t.hex("pt");
            const auto ct = t.hex("ct");
            AES_KEY k;
            ASSERT_EQ((enc ? form.set_encrypt_key : form.set_decrypt_key)(key.data(), int(key.size() * 8), &k), 0);
            std::vector<unsigned char> out(pt.size());
            for (size_t off = 0; off < pt.size(); off += 16) {
                if (enc) {
                    form.encrypt(pt.data() + off, out.data() + off, &k);
                } else {
                    form.decrypt(ct.data() + off, out.data() + off, &k);
                }
            }
            EXPECT_EQ(to_hex(out), to_hex(enc ? ct : pt)) << "tcId " << t["tcId"].integer();
            ++n;
        }
    }
    EXPECT_GT(n, 0u);
}

// In place and at every misalignment of input and output.
TEST_P(AesFormTest, InPlaceAndMisaligned) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto pt = from_hex("00112233445566778899aabbccddeeff");
    const std::string ct = "8ea2b7ca516745bfeafc49904b496089";
    AES_KEY ek, dk;
    form.set_encrypt_key(key.data(), 256, &ek);
    form.set_decrypt_key(key.data(), 256, &dk);
    alignas(16) unsigned char in[48], out[48];
    for (int ia = 0; ia < 16; ++ia) {
        for (int oa = 0; oa < 16; oa += 3) {
            std::memcpy(in + ia, pt.data(), 16);
            form.encrypt(in + ia, out + oa, &ek);
            EXPECT_EQ(to_hex(out + oa, 16), ct) << ia << "/" << oa;
            form.decrypt(out + oa, in + ia, &dk);
            EXPECT_EQ(to_hex(in + ia, 16), to_hex(pt)) << ia << "/" << oa;
        }
    }
    unsigned char buf[16];
    std::memcpy(buf, pt.data(), 16);
    form.encrypt(buf, buf, &ek);
    EXPECT_EQ(to_hex(buf, 16), ct);
    form.decrypt(buf, buf, &dk);
    EXPECT_EQ(to_hex(buf, 16), to_hex(pt));
}

// A block that ends right at a page boundary.
TEST_P(AesFormTest, BlockEndingAtPageBoundary) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    std::vector<unsigned char> page(2 * 4096);
    unsigned char *base = page.data() + (4096 - reinterpret_cast<uintptr_t>(page.data()) % 4096) % 4096;
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto pt = from_hex("00112233445566778899aabbccddeeff");
    AES_KEY ek, dk;
    form.set_encrypt_key(key.data(), 128, &ek);
    form.set_decrypt_key(key.data(), 128, &dk);
    unsigned char *edge = base + 4096 - 16;
    std::memcpy(edge - 3, pt.data(), 16);
    form.encrypt(edge - 3, edge, &ek);
    EXPECT_EQ(to_hex(edge, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    form.decrypt(edge, edge - 5, &dk);
    EXPECT_EQ(to_hex(edge - 5, 16), to_hex(pt));
}

INSTANTIATE_TEST_SUITE_P(Forms, AesFormTest, ::testing::ValuesIn(kForms), kvrl_test::form_name<Form>);

class AesTest : public kvrl_test::InitedOpenerTest {};

TEST_F(AesTest, TableKeyExpansionWords) {
    const Json doc = Json::parse_file(vector_path("standards/fips197.json"));
    for (const Json &c : doc["expansion"].array()) {
        const auto key = c.hex("key");
        AES_KEY k;
        ASSERT_EQ(kvrl_aes_set_encrypt_key(key.data(), int(key.size() * 8), &k), 0);
        const size_t nk = key.size() / 4;
        for (size_t i = 0; i < nk; ++i) {
            EXPECT_EQ(k.round_keys[i], uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 |
                                           uint32_t(key[4 * i + 2]) << 8 | key[4 * i + 3]);
        }
        for (const auto &[index, word] : c["words"].object()) {
            EXPECT_EQ(k.round_keys[std::stoul(index)], std::stoul(word.str(), nullptr, 16)) << index;
        }
    }
}

TEST_F(AesTest, TableKeySetterRefusals) {
    const unsigned char key[32] = {};
    struct Case {
        const unsigned char *key;
        int bits;
        bool null_record;
        int want;
    };
    const Case cases[] = {{key, 64, false, -2},  {key, 0, false, -2},       {key, 129, false, -2},
                          {key, 512, false, -2}, {nullptr, 128, false, -1}, {key, 128, true, -1}};
    for (const Case &c : cases) {
        AES_KEY k;
        std::memset(&k, 0x5a, sizeof k);
        AES_KEY *rec = c.null_record ? nullptr : &k;
        EXPECT_EQ(kvrl_aes_set_encrypt_key(c.key, c.bits, rec), c.want) << c.bits;
        EXPECT_EQ(kvrl_aes_set_decrypt_key(c.key, c.bits, rec), c.want) << c.bits;
        EXPECT_EQ(k.rounds, 0x5a5a5a5a) << "record untouched on failure";
    }
}

TEST_F(AesTest, VectorKeySettersSetRounds) {
    const unsigned char key[32] = {1, 2, 3};
    for (int bits : {128, 192, 256}) {
        AES_KEY k;
        EXPECT_EQ(kvrl_vpaes_set_encrypt_key(key, bits, &k), 0);
        EXPECT_EQ(k.rounds, bits / 32 + 6);
        EXPECT_EQ(kvrl_vpaes_set_decrypt_key(key, bits, &k), 0);
        EXPECT_EQ(k.rounds, bits / 32 + 6);
    }
}

#if defined(__x86_64__)
// The SSSE3 form's setters make the shared setters' schedules byte for
// byte (so a schedule of either serves every form of the family), write
// nothing past the last round key, and leave the record's unused words as
// they were; random keys of every length, all three sizes' special
// expansion steps (the 256-bit SubWord without rotation).
TEST_F(AesTest, Ssse3SettersMakeTheSharedSchedules) {
    if ((kvrl_cpu_caps() & KVRL_CAP_HOST_SSSE3) == 0) {
        GTEST_SKIP() << "no SSSE3 on this processor";
    }
    struct Setters {
        const char *direction;
        int (*shared)(const unsigned char *, int, AES_KEY *);
        int (*ssse3)(const unsigned char *, int, AES_KEY *);
    };
    const Setters setters[] = {
        {"encrypt", kvrl_vpaes_set_encrypt_key, kvrl_vpaes_set_encrypt_key_ssse3},
        {"decrypt", kvrl_vpaes_set_decrypt_key, kvrl_vpaes_set_decrypt_key_ssse3},
    };
    const uint32_t seed = 0x53455454u;
    std::mt19937 rng(seed);
    for (int round = 0; round < 60; ++round) {
        const int bits = 128 + 64 * (round % 3);
        unsigned char key[32];
        for (auto &b : key) b = static_cast<unsigned char>(rng());
        for (const Setters &s : setters) {
            AES_KEY want, got;
            std::memset(&want, 0x5a, sizeof want);
            std::memset(&got, 0x5a, sizeof got);
            ASSERT_EQ(s.shared(key, bits, &want), 0);
            ASSERT_EQ(s.ssse3(key, bits, &got), 0);
            EXPECT_EQ(got.rounds, bits / 32 + 6);
            EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char *>(got.round_keys), sizeof got.round_keys),
                      to_hex(reinterpret_cast<const unsigned char *>(want.round_keys), sizeof want.round_keys))
                << s.direction << " " << bits << " seed " << seed << " round " << round;
            const size_t used = 4 * size_t(got.rounds + 1);
            for (size_t i = used; i < std::size(got.round_keys); ++i) {
                EXPECT_EQ(got.round_keys[i], 0x5a5a5a5au) << s.direction << " " << bits << " word " << i;
            }
        }
    }
}
#endif

// Every form that runs here gives the same output on the same random keys
// and blocks; seeds are printed on failure.
TEST_F(AesTest, FormsAgree) {
    const uint32_t seed = 0x6145u;
    std::mt19937 rng(seed);
    for (int round = 0; round < 24; ++round) {
        const int bits = 128 + 64 * (round % 3);
        unsigned char key[32], blk[16];
        for (auto &b : key) b = static_cast<unsigned char>(rng());
        for (auto &b : blk) b = static_cast<unsigned char>(rng());
        std::string want_ct, want_pt;
        for (const Form &form : kForms) {
            if (!kvrl::aes::runs(form, kvrl_cpu_caps())) continue;
            AES_KEY ek, dk;
            form.set_encrypt_key(key, bits, &ek);
            form.set_decrypt_key(key, bits, &dk);
            unsigned char ct[16], pt[16];
            form.encrypt(blk, ct, &ek);
            form.decrypt(blk, pt, &dk);
            if (want_ct.empty()) {
                want_ct = to_hex(ct, 16);
                want_pt = to_hex(pt, 16);
            }
            EXPECT_EQ(to_hex(ct, 16), want_ct) << form.name << " seed " << seed << " round " << round;
            EXPECT_EQ(to_hex(pt, 16), want_pt) << form.name << " seed " << seed << " round " << round;
        }
    }
}

// A schedule of one family is meaningless to the other.
TEST_F(AesTest, SchedulesAreNotInterchangeable) {
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto ct = from_hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    const Form &vector_form = kvrl::aes::constant_time(kvrl_cpu_caps());
    AES_KEY table, vector;
    kvrl_aes_set_decrypt_key(key.data(), 128, &table);
    vector_form.set_decrypt_key(key.data(), 128, &vector);
    unsigned char out[16];
    vector_form.decrypt(ct.data(), out, &table);
    EXPECT_NE(to_hex(out, 16), "00112233445566778899aabbccddeeff");
    kvrl_aes_decrypt(ct.data(), out, &vector);
    EXPECT_NE(to_hex(out, 16), "00112233445566778899aabbccddeeff");
}

// The selection contract: the modes take the vector form of a unit the
// capability word has (AltiVec in the PowerPC build, SSSE3 in an x86-64
// one) and otherwise, like everything else, the first constant-time form
// that runs (the bitsliced one, being faster than the portable
// vector-permutation form); never the table family, whose lookups are
// indexed by key bytes.  A bit of the other build's unit chooses nothing
// (on PowerPC the host bits are never set, and the word of a test that
// describes a processor is 0).  Every chosen form may run on the
// processor it was chosen for.
TEST_F(AesTest, SelectionByCapabilityWord) {
    struct Case {
        uint32_t caps;
        const char *modes;
        const char *constant_time;
    };
#if defined(KOVREL_HAVE_ALTIVEC)
    const char *altivec = "vpaes_altivec";
#else
    const char *altivec = "bitsliced";  // no AltiVec form in this build
#endif
#if defined(__x86_64__)
    const char *ssse3 = "vpaes_ssse3";
#else
    const char *ssse3 = "bitsliced";    // no SSSE3 form in this build
#endif
    constexpr uint32_t kHostAll = KVRL_CAP_HOST_SSSE3 | KVRL_CAP_HOST_PCLMUL | KVRL_CAP_HOST_SHA;
    const Case cases[] = {
        {0, "bitsliced", "bitsliced"},
        {KOVREL_PPC_FPU | KOVREL_PPC_FPU64, "bitsliced", "bitsliced"},
        {KOVREL_PPC_ALTIVEC, altivec, altivec},
        {KOVREL_PPC_FPU | KOVREL_PPC_FPU64 | KOVREL_PPC_ALTIVEC, altivec, altivec},
        {KVRL_CAP_HOST_SSSE3, ssse3, ssse3},
        {kHostAll, ssse3, ssse3},
        {KVRL_CAP_HOST_PCLMUL | KVRL_CAP_HOST_SHA, "bitsliced", "bitsliced"},
    };
    for (const Case &c : cases) {
        const Form &m = kvrl::aes::for_modes(c.caps);
        const Form &t = kvrl::aes::constant_time(c.caps);
        EXPECT_STREQ(m.name, c.modes) << "caps " << c.caps;
        EXPECT_STREQ(t.name, c.constant_time) << "caps " << c.caps;
        EXPECT_TRUE(kvrl::aes::runs(m, c.caps));
        EXPECT_TRUE(kvrl::aes::runs(t, c.caps));
        EXPECT_TRUE(t.constant_time);
        EXPECT_TRUE(m.constant_time);
    }
    EXPECT_STREQ(kvrl::aes::kTable.name, "table");
    EXPECT_FALSE(kvrl::aes::kTable.constant_time);
#if defined(__x86_64__)
    // This host's own word: the probe's bit reaches the choosers.
    if (__builtin_cpu_supports("ssse3")) {
        EXPECT_STREQ(kvrl::aes::for_modes(kvrl_cpu_caps()).name, "vpaes_ssse3");
        EXPECT_STREQ(kvrl::aes::constant_time(kvrl_cpu_caps()).name, "vpaes_ssse3");
    }
#endif
}

using AesCbcTest = kvrl_test::FormTest<Form>;

// The CBC routines of each family: SP 800-38A, then the length rules (the
// vector and bitsliced families: below 16 nothing, a trailing partial
// block untouched; the table family: such a length refused whole).
TEST_P(AesCbcTest, Sp80038aAndLengthRule) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const Json doc = Json::parse_file(vector_path("standards/sp800_38a.json"));
    const auto key = doc.hex("key");
    const auto pt = doc.hex("pt");
    const Json &cbc = doc["cases"][0];
    ASSERT_EQ(cbc["mode"].str(), "CBC");
    AES_KEY ek, dk;
    form.set_encrypt_key(key.data(), 128, &ek);
    form.set_decrypt_key(key.data(), 128, &dk);
    auto iv = cbc.hex("iv");
    std::vector<unsigned char> out(pt.size());
    form.cbc(pt.data(), out.data(), pt.size(), &ek, iv.data(), 1);
    EXPECT_EQ(to_hex(out), cbc["ct"].str());
    EXPECT_EQ(to_hex(iv), cbc["ct"].str().substr(96));
    iv = cbc.hex("iv");
    form.cbc(out.data(), out.data(), out.size(), &dk, iv.data(), 0);
    EXPECT_EQ(to_hex(out), to_hex(pt));

    unsigned char buf[40], ivb[16];
    std::memset(buf, 0xEE, sizeof buf);
    std::memcpy(ivb, cbc.hex("iv").data(), 16);
    if (form.cbc == kvrl_aes_cbc_encrypt) {
        // The table family is the generic mode over its block routines: a
        // partial last block is written whole, zero-padded, on encryption.
        for (size_t len : {size_t{0}, size_t{15}, size_t{40}}) {
            unsigned char got[48], want[48], giv[16], wiv[16];
            std::memset(got, 0xEE, sizeof got);
            std::memset(want, 0xEE, sizeof want);
            std::memcpy(giv, cbc.hex("iv").data(), 16);
            std::memcpy(wiv, giv, 16);
            form.cbc(pt.data(), got, len, &ek, giv, 1);
            CRYPTO_cbc128_encrypt(pt.data(), want, len, &ek, wiv, form.encrypt);
            EXPECT_EQ(to_hex(got, sizeof got), to_hex(want, sizeof want)) << len;
            EXPECT_EQ(to_hex(giv, 16), to_hex(wiv, 16)) << len;
        }
        return;
    }
    form.cbc(pt.data(), buf, 15, &ek, ivb, 1);
    EXPECT_EQ(to_hex(buf, 15), std::string(30, 'e'));
    EXPECT_EQ(to_hex(ivb, 16), cbc["iv"].str());
    form.cbc(pt.data(), buf, 40, &ek, ivb, 1);
    EXPECT_EQ(to_hex(buf, 32), cbc["ct"].str().substr(0, 64));
    EXPECT_EQ(to_hex(buf + 32, 8), "eeeeeeeeeeeeeeee");
    EXPECT_EQ(to_hex(ivb, 16), cbc["ct"].str().substr(32, 32));
}

INSTANTIATE_TEST_SUITE_P(Forms, AesCbcTest, ::testing::ValuesIn(kForms), kvrl_test::form_name<Form>);

}  // namespace

namespace {

// The bulk routines of each form: CTR against the SP 800-38A example and
// against the form's own block function on counter blocks (the counter is
// the last word alone and wraps inside a call without a carry; runs that
// cross a change of its upper 24 bits, where the table family renews its
// first-round values), CBC in
// both directions against the generic mode over the form's block
// functions; odd and even block counts (the bitsliced form pairs blocks,
// from four blocks on takes four per pass, and on hosts with 128-bit
// vectors sixteen: runs of one to three past a whole pass, and a whole
// sixteen-block pass alone and with more after it; runs of five to fifteen,
// alone or past whole passes, take one padded sixteen-block pass through a
// buffer), in place and at misaligned addresses.
using AesBulkTest = kvrl_test::FormTest<Form>;

std::vector<unsigned char> ctr_by_blocks(const Form &form, const AES_KEY &k, const unsigned char iv[16],
                                         const std::vector<unsigned char> &in) {
    unsigned char ctr[16], ks[16];
    std::memcpy(ctr, iv, 16);
    std::vector<unsigned char> out(in.size());
    for (size_t off = 0; off < in.size(); off += 16) {
        form.encrypt(ctr, ks, &k);
        for (int i = 0; i < 16; ++i) out[off + i] = static_cast<unsigned char>(in[off + i] ^ ks[i]);
        for (int i = 15; i >= 12 && ++ctr[i] == 0; --i) {
        }
    }
    return out;
}

// Only the bitsliced form has a counter routine (the others' CTR is the
// generic mode over their block function, and their rows hold none).
TEST(AesBitslicedCtr, CtrRoutine) {
    const Form *found = nullptr;
    for (const Form &f : kForms) {
        EXPECT_EQ(f.ctr != nullptr, std::string_view(f.name) == "bitsliced") << f.name;
        if (f.ctr != nullptr) {
            found = &f;
        }
    }
    ASSERT_NE(found, nullptr);
    const Form &form = *found;
    const Json doc = Json::parse_file(vector_path("standards/sp800_38a.json"));
    const Json &c = doc["cases"][3];
    ASSERT_EQ(c["mode"].str(), "CTR");
    const auto key = doc.hex("key");
    const auto pt = doc.hex("pt");
    AES_KEY k;
    form.set_encrypt_key(key.data(), 128, &k);
    auto iv = c.hex("iv");
    const auto iv0 = iv;
    std::vector<unsigned char> out(pt.size());
    unsigned char ecount[16];
    unsigned num = 0;
    CRYPTO_ctr128_encrypt_ctr32(pt.data(), out.data(), pt.size(), &k, iv.data(), ecount, &num, form.ctr);
    EXPECT_EQ(to_hex(out), c["ct"].str());
    form.ctr(out.data(), out.data(), pt.size() / 16, &k, iv0.data());
    EXPECT_EQ(out, pt) << "in place, the counter block unchanged";

    std::mt19937 rng(0x43545221u);
    for (int bits : {128, 256}) {
        unsigned char kb[32];
        for (auto &b : kb) b = static_cast<unsigned char>(rng());
        form.set_encrypt_key(kb, bits, &k);
        for (uint32_t start : {0x00000000u, 0x000001f0u, 0xfffffffdu}) {
            for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 15u, 16u, 17u, 20u, 21u, 31u, 35u, 44u, 300u}) {
                unsigned char ivb[16];
                for (auto &b : ivb) b = static_cast<unsigned char>(rng());
                kvrl::store_be32(ivb + 12, start);
                unsigned char saved[16];
                std::memcpy(saved, ivb, 16);
                std::vector<unsigned char> msg(16 * blocks);
                for (auto &b : msg) b = static_cast<unsigned char>(rng());
                const auto want = ctr_by_blocks(form, k, ivb, msg);
                for (size_t off : {0u, 1u, 3u}) {
                    std::vector<unsigned char> in(msg.size() + 3), o(msg.size() + 3, 0xEE);
                    std::memcpy(in.data() + off, msg.data(), msg.size());
                    form.ctr(in.data() + off, o.data() + 3 - off, blocks, &k, ivb);
                    EXPECT_EQ(to_hex(o.data() + 3 - off, msg.size()), to_hex(want))
                        << bits << " start " << start << " blocks " << blocks << " off " << off;
                    form.ctr(in.data() + off, in.data() + off, blocks, &k, ivb);
                    EXPECT_EQ(to_hex(in.data() + off, msg.size()), to_hex(want)) << "in place " << blocks;
                }
                EXPECT_EQ(to_hex(ivb, 16), to_hex(saved, 16));
            }
        }
    }
}

TEST_P(AesBulkTest, CbcRoutineAgainstGenericMode) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    std::mt19937 rng(0x434243u);
    for (int bits : {128, 192, 256}) {
        unsigned char kb[32];
        for (auto &b : kb) b = static_cast<unsigned char>(rng());
        AES_KEY ek, dk;
        form.set_encrypt_key(kb, bits, &ek);
        form.set_decrypt_key(kb, bits, &dk);
        // Lengths that split into every kind of pass the bulk routines run:
        // sixteen-, four- and two-block passes and a lone block.
        for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 17u, 20u, 21u, 35u, 37u}) {
            std::vector<unsigned char> msg(16 * blocks), iv(16);
            for (auto &b : msg) b = static_cast<unsigned char>(rng());
            for (auto &b : iv) b = static_cast<unsigned char>(rng());
            std::vector<unsigned char> want_ct(msg.size()), want_pt(msg.size());
            auto wiv = iv;
            CRYPTO_cbc128_encrypt(msg.data(), want_ct.data(), msg.size(), &ek, wiv.data(), form.encrypt);
            const auto want_iv = wiv;
            wiv = iv;
            CRYPTO_cbc128_decrypt(msg.data(), want_pt.data(), msg.size(), &dk, wiv.data(), form.decrypt);
            for (bool in_place : {false, true}) {
                auto buf = msg;
                std::vector<unsigned char> sep(msg.size() + 1);
                unsigned char *out = in_place ? buf.data() : sep.data() + 1;
                auto v = iv;
                form.cbc(buf.data(), out, msg.size(), &ek, v.data(), 1);
                EXPECT_EQ(to_hex(out, msg.size()), to_hex(want_ct)) << bits << " " << blocks << " " << in_place;
                EXPECT_EQ(v, want_iv);
                buf = msg;
                out = in_place ? buf.data() : sep.data() + 1;
                v = iv;
                form.cbc(buf.data(), out, msg.size(), &dk, v.data(), 0);
                EXPECT_EQ(to_hex(out, msg.size()), to_hex(want_pt)) << bits << " " << blocks << " " << in_place;
                EXPECT_EQ(to_hex(v), to_hex(msg.data() + msg.size() - 16, 16));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, AesBulkTest, ::testing::ValuesIn(kForms), kvrl_test::form_name<Form>);

}  // namespace
