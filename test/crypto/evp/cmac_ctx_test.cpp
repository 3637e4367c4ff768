// CMAC through an envelope cipher context, over the test provider's real
// AES-CBC: the SP 800-38B known answers in pieces of every size, restart,
// resume and copy.
#include "internal/cmac.h"
#include "test/crypto/evp/cipher_support.h"
#include "test/support/json.h"

#include <string>

namespace {

using kvrl_evp_test::Bytes;
using kvrl_evp_test::CipherTest;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

using CmacContext = CipherTest;

struct Cmac {
    CMAC_CTX *c = kvrl_cmac_ctx_new();
    ~Cmac() { kvrl_cmac_ctx_free(c); }
    Cmac() = default;
    Cmac(const Cmac &) = delete;
    Cmac &operator=(const Cmac &) = delete;
};

const char *cipher_for(size_t keylen) {
    return keylen == 16 ? "TEST-AES-128-CBC" : keylen == 24 ? "TEST-AES-192-CBC" : "TEST-AES-256-CBC";
}

std::string mac_hex(CMAC_CTX *c) {
    unsigned char mac[16];
    size_t len = 0;
    EXPECT_EQ(1, kvrl_cmac_final(c, mac, &len));
    EXPECT_EQ(16u, len);
    return to_hex(mac, len);
}

TEST_F(CmacContext, KnownAnswersInPiecesOfEverySize) {
    const Json doc = Json::parse_file(vector_path("standards/sp800_38b_cmac.json"));
    const Bytes msg = doc.hex("msg");
    for (const Json &c : doc["cases"].array()) {
        const Bytes key = c.hex("key");
        const Bytes m(msg.begin(), msg.begin() + long(c["len"].integer()));
        const EVP_CIPHER *cipher = fetch(cipher_for(key.size()));
        for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{16}, size_t{17}}) {
            Cmac mac;
            ASSERT_EQ(1, kvrl_cmac_init(mac.c, key.data(), key.size(), cipher, nullptr));
            const size_t step = piece == 0 ? std::max<size_t>(m.size(), 1) : piece;
            for (size_t off = 0; off < m.size(); off += step) {
                ASSERT_EQ(1, kvrl_cmac_update(mac.c, m.data() + off, std::min(step, m.size() - off)));
            }
            EXPECT_EQ(c["mac"].str(), mac_hex(mac.c)) << key.size() << " " << m.size() << " " << piece;
        }
    }
}

TEST_F(CmacContext, RestartResumeAndCopyContinueTheRightMessage) {
    const Json doc = Json::parse_file(vector_path("standards/sp800_38b_cmac.json"));
    const Bytes msg = doc.hex("msg");
    const Bytes key = doc["cases"].array()[0].hex("key");
    const EVP_CIPHER *cipher = fetch("TEST-AES-128-CBC");
    Cmac mac;
    ASSERT_EQ(1, kvrl_cmac_init(mac.c, nullptr, 0, cipher, nullptr));
    ASSERT_EQ(1, kvrl_cmac_init(mac.c, key.data(), key.size(), nullptr, nullptr));
    ASSERT_EQ(1, kvrl_cmac_update(mac.c, msg.data(), 16));
    EXPECT_EQ("070a16b46b4d4144f79bdd9dd04a287c", mac_hex(mac.c));
    // Resume continues the message: 16 + 24 bytes give the 40-byte answer.
    ASSERT_EQ(1, kvrl_cmac_resume(mac.c));
    ASSERT_EQ(1, kvrl_cmac_update(mac.c, msg.data() + 16, 24));
    Cmac copy;
    ASSERT_EQ(1, kvrl_cmac_ctx_copy(copy.c, mac.c));
    EXPECT_EQ("dfa66747de9ae63030ca32611497c827", mac_hex(mac.c));
    // And again from an end that is not on a block boundary.
    ASSERT_EQ(1, kvrl_cmac_resume(mac.c));
    ASSERT_EQ(1, kvrl_cmac_update(mac.c, msg.data() + 40, 24));
    EXPECT_EQ("51f0bebf7e3b9d92fc49741779363cfe", mac_hex(mac.c));
    // The copy taken at 40 bytes finishes as the original did.
    EXPECT_EQ("dfa66747de9ae63030ca32611497c827", mac_hex(copy.c));
    // A restart under the same key: the empty message.  Neither key nor
    // cipher with a length changes nothing.
    ASSERT_EQ(1, kvrl_cmac_init(mac.c, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1, kvrl_cmac_init(mac.c, nullptr, 5, nullptr, nullptr));
    EXPECT_EQ("bb1d6929e95937287fa37d129b756746", mac_hex(mac.c));
}

TEST_F(CmacContext, WithoutAKeyNothingRuns) {
    Cmac mac;
    unsigned char out[16];
    size_t len = 0;
    EXPECT_EQ(0, kvrl_cmac_update(mac.c, out, 1));
    EXPECT_EQ(0, kvrl_cmac_final(mac.c, out, &len));
    EXPECT_EQ(0, kvrl_cmac_resume(mac.c));
    EXPECT_EQ(0, kvrl_cmac_init(mac.c, nullptr, 0, nullptr, nullptr));  // no key to restart with
    EXPECT_EQ(0, kvrl_cmac_init(mac.c, out, 16, nullptr, nullptr));     // a key without a cipher
    EXPECT_EQ(0, kvrl_cmac_init(mac.c, out, 16, nullptr, &len));        // engines do not exist
    Cmac other;
    EXPECT_EQ(0, kvrl_cmac_ctx_copy(other.c, mac.c));
    ERR_clear_all();
}

}  // namespace
