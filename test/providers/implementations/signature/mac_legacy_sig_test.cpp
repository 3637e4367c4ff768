// MAC keys through digest-sign: HMAC, SipHash, Poly1305 and CMAC
// signatures equal the MAC of EVP_Q_mac and Wycheproof's tags
// (hmac_sha256, siphash_2_4, aes_cmac).
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class MacSignature : public PkeyTest {};

// A CMAC key needs a cipher beside its bytes, so it is built from parameters, where raw_key serves
// the other types. The parameters point into k and c, local copies that stay alive until
// from_params returns.
Key cmac_key(const Bytes &key, const char *cipher) {
    Bytes k = key;
    std::string c = cipher;
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, k.data(), k.size()),
                           KVRL_PARAM_make_utf8_string("cipher", c.data(), 0), KVRL_PARAM_make_end()};
    return from_params("CMAC", KVRL_KEYMGMT_SELECT_PRIVATE_KEY, params);
}

// The MAC through digest-sign, streamed in two pieces.
Bytes sign(EVP_PKEY *key, const char *md, const Bytes &msg, const KVRL_PARAM *params = nullptr) {
    MdCtx c(EVP_MD_CTX_new());
    // md is null for the types that take no digest. A failure here or below returns empty Bytes,
    // which cannot equal a real tag, so the caller's comparison reports it.
    if (EVP_DigestSignInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, params) != 1) {
        return {};
    }
    // A 7-byte message goes in as 3 and 4 bytes; an empty one as two updates of length zero.
    const size_t half = msg.size() / 2;
    size_t len = 0;
    // The final call with a null output only asks for the length, so the stream is still open for
    // the one that writes the tag.
    if (EVP_DigestSignUpdate(c.get(), msg.data(), half) != 1 ||
        EVP_DigestSignUpdate(c.get(), msg.data() + half, msg.size() - half) != 1 ||
        EVP_DigestSignFinal(c.get(), nullptr, &len) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_DigestSignFinal(c.get(), out.data(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// Each MAC key type beside the MAC computed directly.
TEST_F(MacSignature, EqualsTheMac) {
    const Bytes key16(16, 0x42), key32(32, 0x17), msg = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    struct Case {
        const char *type, *mac, *digest, *cipher;
        // A reference, so the rows share key16 and key32, which must outlive the table.
        const Bytes &key;
    };
    const Case cases[] = {
        {"HMAC", "HMAC", "SHA2-256", nullptr, key32},    {"HMAC", "HMAC", "SHA2-512", nullptr, key16},
        {"SIPHASH", "SIPHASH", nullptr, nullptr, key16}, {"POLY1305", "POLY1305", nullptr, nullptr, key32},
        {"CMAC", "CMAC", nullptr, "AES-128-CBC", key16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + (c.digest ? c.digest : c.cipher ? c.cipher : ""));
        // Only the CMAC row names a cipher, so that field also picks how the key is built.
        Key k = c.cipher != nullptr ? cmac_key(c.key, c.cipher) : raw_key(c.type, c.key, true);
        ASSERT_NE(k, nullptr);
        // Room for the longest tag in the table, the 64 bytes of HMAC with SHA2-512.
        Bytes want(64);
        size_t len = 0;
        // One argument carries the algorithm beneath the MAC: the digest for HMAC, the cipher for
        // CMAC, null for SipHash and Poly1305.
        ASSERT_NE(EVP_Q_mac(nullptr, c.mac, nullptr, c.digest != nullptr ? c.digest : c.cipher, nullptr, c.key.data(),
                            c.key.size(), msg.data(), msg.size(), want.data(), want.size(), &len),
                  nullptr);
        // Comparing Bytes compares lengths too, so the unused tail must go: HMAC with SHA2-256
        // keeps 32 of the 64.
        want.resize(len);
        EXPECT_EQ(sign(k.get(), c.digest, msg), want);
    }
}

// The Wycheproof tags of the valid cases are the signatures' first bytes.
TEST_F(MacSignature, Wycheproof) {
    struct File {
        const char *file, *type, *digest;
    };
    for (const File &f :
         {File{"hmac_sha256_test.json", "HMAC", "SHA2-256"}, File{"siphash_2_4_test.json", "SIPHASH", nullptr},
          File{"aes_cmac_test.json", "CMAC", nullptr}}) {
        const Json doc = Json::parse_file(vector_path(std::string("wycheproof/") + f.file));
        int cases = 0;
        for (const Json &g : doc["testGroups"].array()) {
            const long long key_bits = g["keySize"].integer();
            // The file counts in bits: a tagSize of 128 gives 16 bytes.
            const size_t tag_len = static_cast<size_t>(g["tagSize"].integer() / 8);
            std::string cipher = "AES-" + std::to_string(key_bits) + "-CBC";
            // AES has no other key sizes, so no cipher name would fit these groups.
            if (std::string(f.type) == "CMAC" && key_bits != 128 && key_bits != 192 && key_bits != 256) {
                continue;
            }
            size_t size = tag_len;
            // SipHash makes tags of 8 or 16 bytes, and the short one is not a prefix of the long
            // one, so the length is set before signing. HMAC and CMAC tags are simply cut
            // afterwards.
            const KVRL_PARAM siphash_size[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
            for (const Json &t : g["tests"].array()) {
                if (t["result"].str() != "valid") {
                    continue;
                }
                SCOPED_TRACE(std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer()));
                Key k = std::string(f.type) == "CMAC" ? cmac_key(t.hex("key"), cipher.c_str())
                                                      : raw_key(f.type, t.hex("key"), true);
                ASSERT_NE(k, nullptr);
                Bytes sig =
                    sign(k.get(), f.digest, t.hex("msg"), std::string(f.type) == "SIPHASH" ? siphash_size : nullptr);
                // Checked before the resize, which would otherwise pad a short or empty signature
                // with zeros.
                ASSERT_GE(sig.size(), tag_len);
                sig.resize(tag_len);
                EXPECT_EQ(sig, t.hex("tag"));
                ++cases;
            }
        }
        // Counts only the tags compared, so a file whose cases were nearly all skipped cannot pass
        // unnoticed.
        EXPECT_GT(cases, 20) << f.file;
    }
}

// A key's cipher reaches the MAC; the caller's "cipher" at init overrides
// it.  A second init without a key reuses the held key.
TEST_F(MacSignature, CipherAndReinit) {
    const Bytes key(16, 9), msg = {1, 2, 3};
    Key k = cmac_key(key, "AES-128-CBC");
    ASSERT_NE(k, nullptr);
    // AES and ARIA both have 16-byte blocks, hence 16-byte CMAC tags.
    Bytes aes(16), aria(16);
    size_t len = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, key.data(), key.size(), msg.data(),
                        msg.size(), aes.data(), aes.size(), &len),
              nullptr);
    ASSERT_NE(EVP_Q_mac(nullptr, "CMAC", nullptr, "ARIA-128-CBC", nullptr, key.data(), key.size(), msg.data(),
                        msg.size(), aria.data(), aria.size(), &len),
              nullptr);
    EXPECT_EQ(sign(k.get(), nullptr, msg), aes);
    char other[] = "ARIA-128-CBC";
    const KVRL_PARAM over[] = {KVRL_PARAM_make_utf8_string("cipher", other, 0), KVRL_PARAM_make_end()};
    // Were the override ignored, this would give the AES tag again.
    EXPECT_EQ(sign(k.get(), nullptr, msg, over), aria);

    // A fresh context on the same key, with no parameters, gives the AES tag once more: the ARIA
    // override did not stay with the key.
    MdCtx c(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit_by_name(c.get(), nullptr, nullptr, nullptr, nullptr, k.get(), nullptr), 1);
    ASSERT_EQ(EVP_DigestSignUpdate(c.get(), msg.data(), msg.size()), 1);
    Bytes out(16);
    // On input len is the room in out, as there is no length query first.
    len = out.size();
    ASSERT_EQ(EVP_DigestSignFinal(c.get(), out.data(), &len), 1);
    EXPECT_EQ(out, aes);
}

}  // namespace
