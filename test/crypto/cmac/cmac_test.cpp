// The CMAC and SIV cores over AES (and CMAC over ARIA and Camellia):
// SP 800-38B, RFC 5297 and Wycheproof known answers, and the restart,
// resume and one-shot rules.
#include "internal/aes.h"
#include "internal/cmac.h"
#include "test/crypto/cpu_forms.h"
#include "test/crypto/cipher128_keys.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/crypto.h>

#include <cstring>
#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using Bytes = std::vector<unsigned char>;

// Every AES form that runs here: the cores take whichever block function is
// given.
std::vector<const kvrl::aes::Form *> aes_forms() {
    std::vector<const kvrl::aes::Form *> forms;
    // Iterates by reference because the addresses are kept: they must point at the table's
    // entries, not at a loop variable that is gone after each pass.
    for (const kvrl::aes::Form &f : kvrl::aes::kForms) {
        if (kvrl::aes::runs(f, kvrl_cpu_caps())) {
            forms.push_back(&f);
        }
    }
    return forms;
}

// Computes the tag through init, update and final, feeding the message in chunks of piece bytes,
// or in one go when piece is 0. With piece 17 a 40-byte message goes in as 17, 17 and 6. An empty
// message makes no update call, so final then works on a core that has seen no data.
std::string cmac_hex(block128_f block, const void *key, const Bytes &msg, size_t piece = 0) {
    KVRL_CMAC_CORE c;
    EXPECT_EQ(kvrl_cmac_core_init(&c, block, key), 1);
    const size_t step = piece == 0 ? std::max<size_t>(msg.size(), 1) : piece;
    for (size_t off = 0; off < msg.size(); off += step) {
        EXPECT_EQ(kvrl_cmac_core_update(&c, msg.data() + off, std::min(step, msg.size() - off)), 1);
    }
    unsigned char mac[16];
    EXPECT_EQ(kvrl_cmac_core_final(&c, mac), 1);
    kvrl_cmac_core_cleanup(&c);
    return to_hex(mac, 16);
}

// Expands the key into a local schedule, which stays alive until the inner call has finished and
// cleaned up its core. The bit count comes from the key's size, so 16 bytes give 128.
std::string cmac_hex(const kvrl::aes::Form &f, const Bytes &key, const Bytes &msg, size_t piece = 0) {
    AES_KEY k;
    f.set_encrypt_key(key.data(), int(key.size() * 8), &k);
    return cmac_hex(f.encrypt, &k, msg, piece);
}

class Cmac : public kvrl_test::InitedOpenerTest {};

TEST_F(Cmac, Sp80038bExamplesAnySplit) {
    const Json doc = Json::parse_file(vector_path("standards/sp800_38b_cmac.json"));
    const Bytes msg = doc.hex("msg");
    for (const auto *f : aes_forms()) {
        for (const Json &c : doc["cases"].array()) {
            // The cases share one message and differ in how long a prefix of it they authenticate.
            const Bytes m(msg.begin(), msg.begin() + long(c["len"].integer()));
            // Whole message, single bytes, and one below, at and above the 16-byte block, so that
            // chunks end at many offsets within a block.
            for (size_t piece : {0u, 1u, 15u, 16u, 17u}) {
                EXPECT_EQ(cmac_hex(*f, c.hex("key"), m, piece), c["mac"].str())
                    << f->name << " " << m.size() << " piece " << piece;
            }
        }
    }
}

// Wycheproof CMAC files over each cipher they are written for; key
// lengths the cipher refuses are the invalid cases.
class CmacWycheproof : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<kvrl_test::CipherFile> {};

TEST_P(CmacWycheproof, Tags) {
    const kvrl_test::CipherFile &f = GetParam();
    const Json doc = Json::parse_file(vector_path(f.file));
    size_t n = 0;
    for (const Json &g : doc["testGroups"].array()) {
        // The file gives tag sizes in bits: 128 becomes 16 bytes, compared below as 32 hex digits.
        const size_t tag = size_t(g["tagSize"].integer()) / 8;
        for (const Json &t : g["tests"].array()) {
            const std::string what = std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer());
            const kvrl_test::CipherKeys k(f.cipher, t.hex("key"));
            if (!k.ok()) {
                EXPECT_EQ(t["result"].str(), "invalid") << what;
                continue;
            }
            const bool match = cmac_hex(k.encrypt, k.enc, t.hex("msg")).substr(0, 2 * tag) == t["tag"].str();
            // Checks both directions: a valid case must match, and an invalid one must not.
            EXPECT_EQ(match, t["result"].str() == "valid") << what;
            ++n;
        }
    }
    // Fails the test if no case got as far as a tag comparison, for example because each key was
    // refused.
    EXPECT_GT(n, 0u);
}

// AES runs only its table family here; the SP 800-38B test above covers the other forms available
// on the machine.
INSTANTIATE_TEST_SUITE_P(
    Files, CmacWycheproof,
    ::testing::Values(kvrl_test::CipherFile{"wycheproof/aes_cmac_test.json", kvrl_test::BlockCipher::AesTable},
                      kvrl_test::CipherFile{"wycheproof/aria_cmac_test.json", kvrl_test::BlockCipher::Aria},
                      kvrl_test::CipherFile{"wycheproof/camellia_cmac_test.json", kvrl_test::BlockCipher::Camellia}));

TEST_F(Cmac, RestartResumeAndNoKey) {
    const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Json doc = Json::parse_file(vector_path("standards/sp800_38b_cmac.json"));
    const Bytes msg = doc.hex("msg");
    AES_KEY k;
    kvrl_aes_set_encrypt_key(key.data(), 128, &k);
    KVRL_CMAC_CORE c;
    unsigned char mac[16];
    std::memset(&c, 0, sizeof c);
    // -1 marks a core that has no key. Update, final, resume and restart must all return 0 in that
    // state, and cleanup at the end of the test must bring it back.
    c.nlast_block = -1;
    EXPECT_EQ(kvrl_cmac_core_update(&c, msg.data(), 16), 0);
    EXPECT_EQ(kvrl_cmac_core_final(&c, mac), 0);
    EXPECT_EQ(kvrl_cmac_core_resume(&c), 0);
    EXPECT_EQ(kvrl_cmac_core_restart(&c), 0);

    ASSERT_EQ(kvrl_cmac_core_init(&c, kvrl_aes_encrypt, &k), 1);
    // 40 bytes are two whole blocks and 8 bytes more, so this tag takes the padded path; the
    // 16-byte message after the restart takes the unpadded one.
    kvrl_cmac_core_update(&c, msg.data(), 40);
    kvrl_cmac_core_final(&c, mac);
    EXPECT_EQ(to_hex(mac, 16), "dfa66747de9ae63030ca32611497c827");
    // Restart begins a new message under the key already set, with no second init.
    ASSERT_EQ(kvrl_cmac_core_restart(&c), 1);
    kvrl_cmac_core_update(&c, msg.data(), 16);
    kvrl_cmac_core_final(&c, mac);
    EXPECT_EQ(to_hex(mac, 16), "070a16b46b4d4144f79bdd9dd04a287c");
    // Resume after a block-aligned and an unaligned first part.
    for (size_t first : {size_t{16}, size_t{23}}) {
        kvrl_cmac_core_restart(&c);
        kvrl_cmac_core_update(&c, msg.data(), first);
        kvrl_cmac_core_final(&c, mac);
        // CMAC masks the last block with a subkey before encrypting it, so a finished tag is not
        // the chaining value of a longer message. Resume has to take the core back to before that
        // step. Both splits, 16 + 48 and 23 + 41, must then give the tag of the 64 bytes taken in
        // one run.
        ASSERT_EQ(kvrl_cmac_core_resume(&c), 1);
        kvrl_cmac_core_update(&c, msg.data() + first, 64 - first);
        kvrl_cmac_core_final(&c, mac);
        EXPECT_EQ(to_hex(mac, 16), "51f0bebf7e3b9d92fc49741779363cfe") << first;
    }
    kvrl_cmac_core_cleanup(&c);
    EXPECT_EQ(c.nlast_block, -1);
    // Cleanup must also wipe the subkey, which is derived from the key.
    EXPECT_EQ(to_hex(c.k1, 16), std::string(32, '0'));
}

struct SivKeys {
    AES_KEY mac, ctr;
    // Splits the key in two: the first half keys the MAC, the second half the counter mode. A
    // 32-byte key thus gives two 128-bit schedules. Both are encryption schedules, since CMAC and
    // CTR only run the cipher forwards, even when decrypting.
    SivKeys(const kvrl::aes::Form &f, const Bytes &key) {
        const int bits = int(key.size() / 2 * 8);
        f.set_encrypt_key(key.data(), bits, &mac);
        f.set_encrypt_key(key.data() + key.size() / 2, bits, &ctr);
    }
};

class Siv : public kvrl_test::InitedOpenerTest {};

TEST_F(Siv, Rfc5297EveryForm) {
    const Json doc = Json::parse_file(vector_path("standards/rfc5297_siv.json"));
    for (const auto *f : aes_forms()) {
        for (const Json &c : doc["cases"].array()) {
            const SivKeys k(*f, c.hex("key"));
            const Bytes pt = c.hex("pt"), out = c.hex("out");
            KVRL_SIV_CORE s;
            ASSERT_EQ(kvrl_siv_core_init(&s, f->encrypt, &k.mac, &k.ctr), 1);
            // Each associated string goes in by its own call, in order and before the message. SIV
            // authenticates them as separate strings, so joining two would change the tag.
            for (const Json &a : c["aad"].array()) {
                const Bytes ad = from_hex(a.str());
                ASSERT_EQ(kvrl_siv_core_aad(&s, ad.data(), ad.size()), 1);
            }
            Bytes ct(pt.size());
            ASSERT_EQ(kvrl_siv_core_encrypt(&s, pt.data(), ct.data(), pt.size()), 1);
            unsigned char v[16];
            ASSERT_EQ(kvrl_siv_core_get_tag(&s, v, 16), 1);
            // The expected output is the 16-byte tag followed by the ciphertext, which is why
            // decryption below starts at offset 16.
            EXPECT_EQ(to_hex(v, 16) + to_hex(ct), c["out"].str());
            EXPECT_EQ(kvrl_siv_core_finish(&s), 0);
            kvrl_siv_core_cleanup(&s);

            // Decryption needs a freshly set up core, because a core allows one operation and
            // encryption has used it.
            ASSERT_EQ(kvrl_siv_core_init(&s, f->encrypt, &k.mac, &k.ctr), 1);
            for (const Json &a : c["aad"].array()) {
                const Bytes ad = from_hex(a.str());
                kvrl_siv_core_aad(&s, ad.data(), ad.size());
            }
            // The tag must be set before decrypting: SIV derives the counter's starting value from
            // it, and the plaintext recovered is then authenticated against it.
            ASSERT_EQ(kvrl_siv_core_set_tag(&s, out.data(), 16), 1);
            Bytes back(pt.size());
            EXPECT_EQ(kvrl_siv_core_decrypt(&s, out.data() + 16, back.data(), pt.size()), 1);
            EXPECT_EQ(back, pt);
            kvrl_siv_core_cleanup(&s);
        }
    }
}

TEST_F(Siv, WycheproofDeterministic) {
    const Json doc = Json::parse_file(vector_path("wycheproof/aes_siv_cmac_test.json"));
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const std::string what = "tcId " + std::to_string(t["tcId"].integer());
            const Bytes key = t.hex("key"), aad = t.hex("aad"), msg = t.hex("msg"), ct = t.hex("ct");
            const bool valid = t["result"].str() == "valid";
            // The key must split into two AES keys of 16, 24 or 32 bytes. Other sizes may appear
            // only in invalid cases, and are skipped before a schedule is built.
            if (key.size() != 32 && key.size() != 48 && key.size() != 64) {
                EXPECT_FALSE(valid) << what;
                continue;
            }
            const SivKeys k(kvrl::aes::kTable, key);
            KVRL_SIV_CORE s;
            // SIV takes no random input, so a valid case can be encrypted and compared exactly.
            // Invalid cases are only decrypted.
            if (valid) {
                ASSERT_EQ(kvrl_siv_core_init(&s, kvrl_aes_encrypt, &k.mac, &k.ctr), 1);
                // Passed even when empty, since to SIV an empty associated string is not the same
                // as none.
                kvrl_siv_core_aad(&s, aad.data(), aad.size());
                Bytes out(msg.size());
                ASSERT_EQ(kvrl_siv_core_encrypt(&s, msg.data(), out.data(), msg.size()), 1) << what;
                unsigned char v[16];
                kvrl_siv_core_get_tag(&s, v, 16);
                EXPECT_EQ(to_hex(v, 16) + to_hex(out), to_hex(ct)) << what;
                kvrl_siv_core_cleanup(&s);
            }
            // Too short to hold a tag. Going on would also make the unsigned ct.size() - 16 below
            // wrap around to a huge size.
            if (ct.size() < 16) {
                EXPECT_FALSE(valid) << what;
                continue;
            }
            ASSERT_EQ(kvrl_siv_core_init(&s, kvrl_aes_encrypt, &k.mac, &k.ctr), 1);
            kvrl_siv_core_aad(&s, aad.data(), aad.size());
            kvrl_siv_core_set_tag(&s, ct.data(), 16);
            // Filled with 0xEE so that zeros after a refused decryption show that the core wiped
            // the output, not that it was never written.
            Bytes out(ct.size() - 16, 0xEE);
            EXPECT_EQ(kvrl_siv_core_decrypt(&s, ct.data() + 16, out.data(), out.size()), valid ? 1 : 0) << what;
            if (valid) {
                EXPECT_EQ(to_hex(out), to_hex(msg)) << what;
            } else {
                EXPECT_EQ(out, Bytes(out.size(), 0)) << what;
            }
            kvrl_siv_core_cleanup(&s);
        }
    }
}

TEST_F(Siv, OneOperationUnlessSpeed) {
    const Bytes key(32, 0x42);
    const SivKeys k(kvrl::aes::kTable, key);
    KVRL_SIV_CORE s;
    ASSERT_EQ(kvrl_siv_core_init(&s, kvrl_aes_encrypt, &k.mac, &k.ctr), 1);
    const Bytes msg(15, 1);
    Bytes out(16);
    EXPECT_EQ(kvrl_siv_core_encrypt(&s, msg.data(), out.data(), 15), 1);
    // The second operation on the same core is refused, and finish then reports -1 where it gives
    // 0 after a success.
    EXPECT_EQ(kvrl_siv_core_encrypt(&s, msg.data(), out.data(), 15), 0);
    EXPECT_EQ(kvrl_siv_core_finish(&s), -1);
    // Turning speed on lifts the limit, even on a core that has just refused a call, so two
    // encryptions in a row now succeed.
    EXPECT_EQ(kvrl_siv_core_speed(&s, 1), 1);
    EXPECT_EQ(kvrl_siv_core_encrypt(&s, msg.data(), out.data(), 15), 1);
    EXPECT_EQ(kvrl_siv_core_encrypt(&s, msg.data(), out.data(), 15), 1);
    unsigned char t[16];
    // The tag length has to be exactly 16: one byte less is refused when setting, one more when
    // getting.
    EXPECT_EQ(kvrl_siv_core_set_tag(&s, t, 15), 0);
    EXPECT_EQ(kvrl_siv_core_get_tag(&s, t, 17), 0);
    // A flipped tag bit: refused and the output wiped.
    kvrl_siv_core_cleanup(&s);
    ASSERT_EQ(kvrl_siv_core_init(&s, kvrl_aes_encrypt, &k.mac, &k.ctr), 1);
    const Bytes m16(16, 2);
    Bytes c16(16);
    kvrl_siv_core_encrypt(&s, m16.data(), c16.data(), 16);
    kvrl_siv_core_get_tag(&s, t, 16);
    kvrl_siv_core_cleanup(&s);
    ASSERT_EQ(kvrl_siv_core_init(&s, kvrl_aes_encrypt, &k.mac, &k.ctr), 1);
    // Changes one bit of a genuine tag and leaves the ciphertext alone, so the tag is the only
    // reason to refuse.
    t[3] ^= 0x10;
    kvrl_siv_core_set_tag(&s, t, 16);
    Bytes back(16, 0xEE);
    EXPECT_EQ(kvrl_siv_core_decrypt(&s, c16.data(), back.data(), 16), 0);
    EXPECT_EQ(back, Bytes(16, 0));
    // The failed check stays on record in the core: finish still returns -1 after decrypt itself
    // has reported 0.
    EXPECT_EQ(kvrl_siv_core_finish(&s), -1);
    kvrl_siv_core_cleanup(&s);
}

}  // namespace
