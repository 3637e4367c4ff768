// AES block cipher: FIPS 197 and ACVP known answers over every
// implementation, the key schedule contract, and agreement between the
// families.
#include "test/crypto/aes/aes_impls.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <random>

namespace {

using kvrl_test::AesImpl;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

class AesImplTest : public kvrl_test::InitedOpenerTest, public ::testing::WithParamInterface<AesImpl> {};

TEST_P(AesImplTest, Fips197Examples) {
    const AesImpl &impl = GetParam();
    KVRL_SKIP_ABSENT_AES(impl);
    const Json doc = Json::parse_file(vector_path("standards/fips197.json"));
    for (const Json &c : doc["blocks"].array()) {
        const auto key = c.hex("key");
        const auto pt = c.hex("pt");
        const auto ct = c.hex("ct");
        AES_KEY ek, dk;
        ASSERT_EQ(impl.set_encrypt_key(key.data(), int(key.size() * 8), &ek), 0);
        ASSERT_EQ(impl.set_decrypt_key(key.data(), int(key.size() * 8), &dk), 0);
        EXPECT_EQ(ek.rounds, int(key.size() / 4 + 6));
        unsigned char out[16];
        impl.encrypt(pt.data(), out, &ek);
        EXPECT_EQ(to_hex(out, 16), to_hex(ct)) << key.size() * 8;
        impl.decrypt(ct.data(), out, &dk);
        EXPECT_EQ(to_hex(out, 16), to_hex(pt)) << key.size() * 8;
    }
}

// The ACVP AESAVS known answers (GFSBox, KeySBox, VarTxt, VarKey, MMT) in
// both directions.
TEST_P(AesImplTest, AcvpEcb) {
    const AesImpl &impl = GetParam();
    KVRL_SKIP_ABSENT_AES(impl);
    const Json doc = Json::parse_file(vector_path("acvp/aes_ecb_aft.json"));
    size_t n = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const bool enc = g["direction"].str() == "encrypt";
        for (const Json &t : g["tests"].array()) {
            const auto key = t.hex("key");
            const auto pt = t.hex("pt");
            const auto ct = t.hex("ct");
            AES_KEY k;
            ASSERT_EQ((enc ? impl.set_encrypt_key : impl.set_decrypt_key)(key.data(), int(key.size() * 8), &k), 0);
            std::vector<unsigned char> out(pt.size());
            for (size_t off = 0; off < pt.size(); off += 16) {
                if (enc) {
                    impl.encrypt(pt.data() + off, out.data() + off, &k);
                } else {
                    impl.decrypt(ct.data() + off, out.data() + off, &k);
                }
            }
            EXPECT_EQ(to_hex(out), to_hex(enc ? ct : pt)) << "tcId " << t["tcId"].integer();
            ++n;
        }
    }
    EXPECT_GT(n, 0u);
}

// In place and at every misalignment of input and output.
TEST_P(AesImplTest, InPlaceAndMisaligned) {
    const AesImpl &impl = GetParam();
    KVRL_SKIP_ABSENT_AES(impl);
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto pt = from_hex("00112233445566778899aabbccddeeff");
    const std::string ct = "8ea2b7ca516745bfeafc49904b496089";
    AES_KEY ek, dk;
    impl.set_encrypt_key(key.data(), 256, &ek);
    impl.set_decrypt_key(key.data(), 256, &dk);
    alignas(16) unsigned char in[48], out[48];
    for (int ia = 0; ia < 16; ++ia) {
        for (int oa = 0; oa < 16; oa += 3) {
            std::memcpy(in + ia, pt.data(), 16);
            impl.encrypt(in + ia, out + oa, &ek);
            EXPECT_EQ(to_hex(out + oa, 16), ct) << ia << "/" << oa;
            impl.decrypt(out + oa, in + ia, &dk);
            EXPECT_EQ(to_hex(in + ia, 16), to_hex(pt)) << ia << "/" << oa;
        }
    }
    unsigned char buf[16];
    std::memcpy(buf, pt.data(), 16);
    impl.encrypt(buf, buf, &ek);
    EXPECT_EQ(to_hex(buf, 16), ct);
    impl.decrypt(buf, buf, &dk);
    EXPECT_EQ(to_hex(buf, 16), to_hex(pt));
}

// A block that ends right at a page boundary.
TEST_P(AesImplTest, BlockEndingAtPageBoundary) {
    const AesImpl &impl = GetParam();
    KVRL_SKIP_ABSENT_AES(impl);
    std::vector<unsigned char> page(2 * 4096);
    unsigned char *base = page.data() + (4096 - reinterpret_cast<uintptr_t>(page.data()) % 4096) % 4096;
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto pt = from_hex("00112233445566778899aabbccddeeff");
    AES_KEY ek, dk;
    impl.set_encrypt_key(key.data(), 128, &ek);
    impl.set_decrypt_key(key.data(), 128, &dk);
    unsigned char *edge = base + 4096 - 16;
    std::memcpy(edge - 3, pt.data(), 16);
    impl.encrypt(edge - 3, edge, &ek);
    EXPECT_EQ(to_hex(edge, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    impl.decrypt(edge, edge - 5, &dk);
    EXPECT_EQ(to_hex(edge - 5, 16), to_hex(pt));
}

INSTANTIATE_TEST_SUITE_P(Impls, AesImplTest, ::testing::ValuesIn(kvrl_test::aes_impls()), kvrl_test::aes_impl_name);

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

// Every implementation present gives the same output on the same random
// keys and blocks; seeds are printed on failure.
TEST_F(AesTest, ImplementationsAgree) {
    const uint32_t seed = 0x6145u;
    std::mt19937 rng(seed);
    const auto &impls = kvrl_test::aes_impls();
    for (int round = 0; round < 24; ++round) {
        const int bits = 128 + 64 * (round % 3);
        unsigned char key[32], blk[16];
        for (auto &b : key) b = static_cast<unsigned char>(rng());
        for (auto &b : blk) b = static_cast<unsigned char>(rng());
        std::string want_ct, want_pt;
        for (const AesImpl &impl : impls) {
            if (!kvrl_test::aes_impl_present(impl)) continue;
            AES_KEY ek, dk;
            impl.set_encrypt_key(key, bits, &ek);
            impl.set_decrypt_key(key, bits, &dk);
            unsigned char ct[16], pt[16];
            impl.encrypt(blk, ct, &ek);
            impl.decrypt(blk, pt, &dk);
            if (want_ct.empty()) {
                want_ct = to_hex(ct, 16);
                want_pt = to_hex(pt, 16);
            }
            EXPECT_EQ(to_hex(ct, 16), want_ct) << impl.name << " seed " << seed << " round " << round;
            EXPECT_EQ(to_hex(pt, 16), want_pt) << impl.name << " seed " << seed << " round " << round;
        }
    }
}

// A schedule of one family is meaningless to the other.
TEST_F(AesTest, SchedulesAreNotInterchangeable) {
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto ct = from_hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    AES_KEY table, vector;
    kvrl_aes_set_decrypt_key(key.data(), 128, &table);
    kvrl_vpaes_set_decrypt_key(key.data(), 128, &vector);
    unsigned char out[16];
    kvrl_vpaes_decrypt(ct.data(), out, &table);
    EXPECT_NE(to_hex(out, 16), "00112233445566778899aabbccddeeff");
    kvrl_aes_decrypt(ct.data(), out, &vector);
    EXPECT_NE(to_hex(out, 16), "00112233445566778899aabbccddeeff");
}

class AesCbcTest : public kvrl_test::InitedOpenerTest, public ::testing::WithParamInterface<AesImpl> {};

// The CBC routines of each family: SP 800-38A, then the vector family's
// length rule (below 16 nothing; a trailing partial block untouched).
TEST_P(AesCbcTest, Sp80038aAndLengthRule) {
    const AesImpl &impl = GetParam();
    KVRL_SKIP_ABSENT_AES(impl);
    const Json doc = Json::parse_file(vector_path("standards/sp800_38a.json"));
    const auto key = doc.hex("key");
    const auto pt = doc.hex("pt");
    const Json &cbc = doc["cases"][0];
    ASSERT_EQ(cbc["mode"].str(), "CBC");
    AES_KEY ek, dk;
    impl.set_encrypt_key(key.data(), 128, &ek);
    impl.set_decrypt_key(key.data(), 128, &dk);
    auto iv = cbc.hex("iv");
    std::vector<unsigned char> out(pt.size());
    impl.cbc(pt.data(), out.data(), pt.size(), &ek, iv.data(), 1);
    EXPECT_EQ(to_hex(out), cbc["ct"].str());
    EXPECT_EQ(to_hex(iv), cbc["ct"].str().substr(96));
    iv = cbc.hex("iv");
    impl.cbc(out.data(), out.data(), out.size(), &dk, iv.data(), 0);
    EXPECT_EQ(to_hex(out), to_hex(pt));

    if (impl.encrypt == kvrl_aes_encrypt) {
        return;  // the table family's CBC is the generic one, tested with the modes
    }
    unsigned char buf[40], ivb[16];
    std::memset(buf, 0xEE, sizeof buf);
    std::memcpy(ivb, cbc.hex("iv").data(), 16);
    impl.cbc(pt.data(), buf, 15, &ek, ivb, 1);
    EXPECT_EQ(to_hex(buf, 15), std::string(30, 'e'));
    EXPECT_EQ(to_hex(ivb, 16), cbc["iv"].str());
    impl.cbc(pt.data(), buf, 40, &ek, ivb, 1);
    EXPECT_EQ(to_hex(buf, 32), cbc["ct"].str().substr(0, 64));
    EXPECT_EQ(to_hex(buf + 32, 8), "eeeeeeeeeeeeeeee");
    EXPECT_EQ(to_hex(ivb, 16), cbc["ct"].str().substr(32, 32));
}

INSTANTIATE_TEST_SUITE_P(Impls, AesCbcTest, ::testing::ValuesIn(kvrl_test::aes_impls()), kvrl_test::aes_impl_name);

}  // namespace
