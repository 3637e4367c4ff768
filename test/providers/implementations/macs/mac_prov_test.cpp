// CMAC, GMAC, Poly1305 and SipHash: published answers through the envelope
// layer (SP 800-38B and RFC 4493, ACVP GMAC and the GCM paper, RFC 8439, the SipHash
// reference vectors, the Wycheproof files), and each provider's rules for
// keys, IVs, sizes, restarts and output capacity.
#include "test/providers/implementations/macs/mac_support.h"

#include "providers/implementations/include/mac_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

#include <fstream>
#include <sstream>

namespace {

using kvrl_test::Bytes;
using kvrl_test::envelope_mac;
using kvrl_test::expect_prov_reason;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::octets;
using kvrl_test::ProvMac;
using kvrl_test::text;
using kvrl_test::to_hex;
using kvrl_test::utf8;

// These tests work at two levels. Published answers go through the envelope helpers, which build a
// new context for each MAC, while the rule tests drive one ProvMac through a chain of calls in
// which later steps rely on the state left by earlier ones.
class ProvMacs : public kvrl_test::OpenerTest {};

// Picks the cipher that fits a key length in bytes, so 24 gives AES-192-CBC. Only 16, 24 and 32
// name a cipher.
const char *aes_cbc(size_t keylen) {
    return keylen == 16 ? "AES-128-CBC" : keylen == 24 ? "AES-192-CBC" : keylen == 32 ? "AES-256-CBC" : "";
}
const char *aes_gcm(size_t keylen) {
    return keylen == 16 ? "AES-128-GCM" : keylen == 24 ? "AES-192-GCM" : keylen == 32 ? "AES-256-GCM" : "";
}

// The cipher goes in as an init parameter together with the key. A piece of 0 sends the message in
// one update, and an empty result means that some step failed.
Bytes cmac(const char *cipher, const Bytes &key, const Bytes &msg, size_t piece = 0) {
    const KVRL_PARAM p[] = {utf8("cipher", cipher), KVRL_PARAM_make_end()};
    return envelope_mac("CMAC", p, key, msg, piece);
}

// The key length selects the cipher, so callers must pass 16, 24 or 32 bytes. The IV is set in the
// same init as the key.
Bytes gmac(const Bytes &key, const Bytes &iv, const Bytes &msg, size_t piece = 0) {
    const KVRL_PARAM p[] = {utf8("cipher", aes_gcm(key.size())), octets("iv", iv), KVRL_PARAM_make_end()};
    return envelope_mac("GMAC", p, key, msg, piece);
}

// Each Wycheproof MAC file: a valid tag is the leading tagSize bits of our
// MAC, an invalid one is not; keys the MAC refuses must be invalid cases.
template <class F>
void wycheproof(const char *file, F mac) {
    const Json doc = Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file));
    for (const Json &group : doc["testGroups"].array()) {
        // The file gives the tag size in bits: 128 becomes 16 bytes.
        const size_t tag_bytes = static_cast<size_t>(group["tagSize"].integer()) / 8;
        for (const Json &t : group["tests"].array()) {
            // Any result other than the word "valid" counts as a case whose tag must not match.
            const bool valid = t["result"].str() == "valid";
            Bytes tag = mac(group, t);
            // A refused key or IV may have queued errors, which must not leak into the next case.
            ERR_clear_all();
            // An empty tag stands for a refusal, which passes only if the case is not a valid one.
            // There is nothing to compare after that.
            if (tag.empty()) {
                EXPECT_FALSE(valid) << file << " tcId " << t["tcId"].integer() << " refused";
                continue;
            }
            // Only ever shortens. A MAC shorter than the expected tag keeps its length and so
            // compares unequal, where padding would hide the difference.
            if (tag.size() > tag_bytes) {
                tag.resize(tag_bytes);
            }
            // Checks both directions at once: a valid tag has to match and any other has to
            // differ.
            EXPECT_EQ(tag == t.hex("tag"), valid) << file << " tcId " << t["tcId"].integer();
        }
    }
}

TEST_F(ProvMacs, CmacSp800_38bInPieces) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("standards/sp800_38b_cmac.json"));
    const Bytes msg = doc.hex("msg");
    for (const Json &c : doc["cases"].array()) {
        const Bytes key = c.hex("key");
        // All cases share one message, and each takes its first len bytes.
        const Bytes m(msg.begin(), msg.begin() + c["len"].integer());
        // The pieces are everything at once, single bytes, whole 16-byte blocks, and 17 bytes,
        // which moves every later update off the block edge. The tag may not depend on the split.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{16}, size_t{17}}) {
            EXPECT_EQ(to_hex(cmac(aes_cbc(key.size()), key, m, piece)), c["mac"].str())
                << key.size() << "-byte key, " << m.size() << " bytes, piece " << piece;
        }
    }
}

TEST_F(ProvMacs, CmacWycheproof) {
    for (const char *file : {"aes_cmac_test.json", "aria_cmac_test.json", "camellia_cmac_test.json"}) {
        // The part of the file name before the first underscore is the cipher family, so
        // "aria_cmac_test.json" with a 24-byte key leads to ARIA-192-CBC.
        const std::string family = std::string(file).substr(0, std::string(file).find('_'));
        wycheproof(file, [&](const Json &, const Json &t) {
            const Bytes key = t.hex("key");
            const std::string cipher = (family == "aes"    ? "AES-"
                                        : family == "aria" ? "ARIA-"
                                                           : "CAMELLIA-") +
                                       std::to_string(key.size() * 8) + "-CBC";
            // Other key lengths have no cipher to name. The empty result is read as a refusal,
            // which fails the test if the file calls the case valid.
            if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
                return Bytes{};
            }
            return cmac(cipher.c_str(), key, t.hex("msg"));
        });
    }
}

TEST_F(ProvMacs, CmacRules) {
    const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c"), key2 = from_hex("000102030405060708090a0b0c0d0e0f");
    ProvMac m(kvrl_cmac_functions);
    // Before a cipher is chosen there is no block size to report, so the size is 0.
    EXPECT_EQ(m.get_size("size"), 0u);
    EXPECT_EQ(m.init(nullptr), 0) << "no key ever set";
    EXPECT_EQ(m.set_text("cipher", "AES-128-ECB"), 0);
    expect_prov_reason(PROV_R_INVALID_MODE, "ECB");
    // The refused cipher is not kept for a later key.
    EXPECT_EQ(m.set_octets("key", key), 0) << "a key before any cipher";
    ERR_clear_all();
    // Cipher and key in one init; then a new key alone re-keys the cipher.
    const KVRL_PARAM p[] = {octets("key", key), utf8("cipher", "AES-128-CBC"), KVRL_PARAM_make_end()};
    // The key stands before the cipher in the array and is still accepted, although a key set
    // alone without a cipher was refused just above.
    ASSERT_EQ(m.init(nullptr, p), 1);
    EXPECT_EQ(m.get_size("size"), 16u);
    EXPECT_EQ(m.get_size("block-size"), 16u);
    // No update came first, so this is the MAC of the empty message.
    EXPECT_EQ(to_hex(m.final()), "bb1d6929e95937287fa37d129b756746");
    // No parameters this time: the context keeps its cipher and takes only the new key.
    ASSERT_EQ(m.init(&key2), 1);
    const Bytes tag2 = m.final();
    // The expected tag comes from a separate context, so anything left over from the first key
    // would show.
    EXPECT_EQ(to_hex(tag2), to_hex(cmac("AES-128-CBC", key2, {})));
    EXPECT_EQ(m.set_octets("key", Bytes(15, 1)), 0) << "a key length the cipher refuses";
    ERR_clear_all();
    // Restart, duplicate, and the capacity the final checks itself.
    ASSERT_EQ(m.init(&key), 1);
    ASSERT_EQ(m.update(Bytes(20, 7)), 1);
    // Copied after 20 bytes, one whole block and 4 bytes more, so the duplicate has to carry both
    // the chaining state and the buffered rest.
    ProvMac d = m.dup();
    ASSERT_NE(d.get(), nullptr);
    unsigned char out[16];
    size_t outl = 0;
    // One byte short of the 16-byte tag. The refusal must leave the state alone, because the next
    // final on this context has to give the full tag.
    EXPECT_EQ(m.final(out, &outl, 15), 0);
    const std::string expect = to_hex(cmac("AES-128-CBC", key, Bytes(20, 7)));
    EXPECT_EQ(to_hex(m.final()), expect);
    // The duplicate finishes after the original has been finalised, which shows that the two do
    // not share state.
    EXPECT_EQ(to_hex(d.final()), expect);
}

TEST_F(ProvMacs, GmacAnswers) {
    // The GCM paper's test case 1 (SP 800-38D's GCM with nothing to
    // encrypt): the tag of the empty message.
    EXPECT_EQ(to_hex(gmac(Bytes(16, 0), Bytes(12, 0), {})), "58e2fccefa7e3061367f1d57a4e7455a");
    wycheproof("aes_gmac_test.json", [](const Json &, const Json &t) {
        const Bytes key = t.hex("key");
        if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
            return Bytes{};
        }
        return gmac(key, t.hex("iv"), t.hex("msg"));
    });
}

// ACVP's GMAC groups (SP 800-38D): the tag cut to tagLen bits, and the
// decrypt groups' altered tags refused.
TEST_F(ProvMacs, GmacAcvp) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/aes_gmac_aft.json"));
    for (const Json &group : doc["testGroups"].array()) {
        const size_t tag_bytes = static_cast<size_t>(group["tagLen"].integer()) / 8;
        for (const Json &t : group["tests"].array()) {
            Bytes tag = gmac(t.hex("key"), t.hex("iv"), t.hex("aad"));
            // Checked before the resize, which would otherwise fill a short or empty tag with
            // zeros. A refusal therefore fails here.
            ASSERT_GE(tag.size(), tag_bytes) << "tcId " << t["tcId"].integer();
            tag.resize(tag_bytes);
            // Without a testPassed field the tag must match. With one, the field says whether the
            // given tag is the right one.
            const bool expect = !t.has("testPassed") || t["testPassed"].boolean();
            EXPECT_EQ(tag == t.hex("tag"), expect) << "tcId " << t["tcId"].integer();
        }
    }
}

// GMAC is the GCM tag of an encryption of nothing with the message as
// additional data, for any IV length the GCM engine accepts.
TEST_F(ProvMacs, GmacIsTheGcmTagOverTheMessage) {
    const Bytes key = from_hex("feffe9928665731c6d6a8f9467308308"),
                msg = text("a message of some length, 41 bytes long!!");
    // GCM uses a 12-byte IV directly and hashes any other length into its starting counter, so 8
    // and 60 bytes take the second path.
    for (size_t ivlen : {size_t{12}, size_t{8}, size_t{60}}) {
        const Bytes iv(ivlen, 0xca);
        kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> c(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
        kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cc(EVP_CIPHER_CTX_new());
        // Cipher only. The key and IV have to wait until the IV length is set, or the IV would be
        // read at the default length.
        ASSERT_EQ(EVP_EncryptInit_ex(cc.get(), c.get(), nullptr, nullptr, nullptr), 1);
        ASSERT_GT(EVP_CIPHER_CTX_ctrl(cc.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(ivlen), nullptr), 0);
        ASSERT_EQ(EVP_EncryptInit_ex(cc.get(), nullptr, nullptr, key.data(), iv.data()), 1);
        int n = 0;
        // A null output pointer marks the input as additional data, which is authenticated but not
        // encrypted.
        ASSERT_EQ(EVP_EncryptUpdate(cc.get(), nullptr, &n, msg.data(), static_cast<int>(msg.size())), 1);
        unsigned char tag[16];
        // There is no ciphertext to write, but the tag can be read only after the final step. The
        // buffer is merely a valid output pointer here and is filled by the next call.
        ASSERT_EQ(EVP_EncryptFinal_ex(cc.get(), tag, &n), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(cc.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag), 1);
        for (size_t piece : {size_t{0}, size_t{1}, size_t{16}}) {
            EXPECT_EQ(to_hex(gmac(key, iv, msg, piece)), to_hex(tag, 16)) << "IV " << ivlen << " piece " << piece;
        }
    }
}

TEST_F(ProvMacs, GmacRules) {
    const Bytes key(16, 0), iv(12, 0);
    ProvMac m(kvrl_gmac_functions);
    EXPECT_EQ(m.set_text("cipher", "AES-128-CBC"), 0);
    expect_prov_reason(PROV_R_INVALID_MODE, "CBC");
    ASSERT_EQ(m.set_text("cipher", "AES-128-GCM"), 1);
    // The bad length is tried both as a parameter and as the init key, and both have to give the
    // same reason.
    EXPECT_EQ(m.set_octets("key", Bytes(15, 0)), 0);
    expect_prov_reason(PROV_R_INVALID_KEY_LENGTH, "15-byte key parameter");
    const Bytes short_key(15, 0);
    EXPECT_EQ(m.init(&short_key), 0);
    expect_prov_reason(PROV_R_INVALID_KEY_LENGTH, "15-byte init key");
    // Init succeeds without an IV; the missing IV is reported only once there is data to
    // authenticate or a tag to produce.
    ASSERT_EQ(m.init(&key), 1);
    // Without an IV the tag could not be checked by anyone: refused.
    EXPECT_EQ(m.update(Bytes(0, 0)), 1) << "nothing to authenticate";
    EXPECT_EQ(m.update(Bytes(5, 1)), 0);
    expect_prov_reason(PROV_R_UPDATE_CALL_OUT_OF_ORDER, "update without an IV");
    EXPECT_TRUE(m.final().empty());
    expect_prov_reason(PROV_R_UPDATE_CALL_OUT_OF_ORDER, "final without an IV");
    // The IV may follow the key with no further init, and the refused update and final above must
    // not have spoiled the context.
    ASSERT_EQ(m.set_octets("iv", iv), 1);
    unsigned char out[16];
    size_t outl = 0;
    // A final refused for lack of room does not use up the MAC: the next call still returns the
    // whole tag.
    EXPECT_EQ(m.final(out, &outl, 15), 0) << "capacity";
    EXPECT_EQ(to_hex(m.final()), "58e2fccefa7e3061367f1d57a4e7455a");
    // The size is an algorithm parameter.
    size_t size = 0;
    KVRL_PARAM g[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    // This getter takes no context, so the size is known without a cipher or a key.
    ASSERT_EQ(kvrl_test::mac_fn<int (*)(KVRL_PARAM *)>(kvrl_gmac_functions, KVRL_FUNC_MAC_GET_PARAMS)(g), 1);
    EXPECT_EQ(size, 16u);
}

TEST_F(ProvMacs, Poly1305Rfc8439InPieces) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("kat/rfc8439.json"));
    for (const Json &c : doc["poly1305"].array()) {
        // 15 and 17 fall on either side of Poly1305's 16-byte block, so partial blocks are carried
        // from one update to the next.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{15}, size_t{17}}) {
            EXPECT_EQ(to_hex(envelope_mac("POLY1305", nullptr, c.hex("key"), c.hex("message"), piece)), c["tag"].str())
                << c["name"].str() << " piece " << piece;
        }
    }
}

TEST_F(ProvMacs, Poly1305KeyRules) {
    const Bytes key = from_hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const Bytes msg = text("Cryptographic Forum Research Group");
    ProvMac m(kvrl_poly1305_functions);
    EXPECT_EQ(m.update(msg), 0);
    expect_prov_reason(PROV_R_NO_KEY_SET, "update before a key");
    for (size_t len : {size_t{31}, size_t{33}}) {
        const Bytes k(len, 1);
        EXPECT_EQ(m.init(&k), 0);
        expect_prov_reason(PROV_R_INVALID_KEY_LENGTH, std::to_string(len) + "-byte key");
    }
    // The length of 32 is right and only the pointer is null, yet the reason is still the one for
    // a bad key length.
    const KVRL_PARAM null_key[] = {KVRL_PARAM_make_octet_string("key", nullptr, 32), KVRL_PARAM_make_end()};
    EXPECT_EQ(m.set(null_key), 0);
    expect_prov_reason(PROV_R_INVALID_KEY_LENGTH, "null key");
    // An unused key may be restarted; a used one may not.
    ASSERT_EQ(m.init(&key), 1);
    // Nothing has been authenticated yet, so starting over does not use the one-time key for a
    // second message.
    ASSERT_EQ(m.init(nullptr), 1);
    ASSERT_EQ(m.update(msg), 1);
    EXPECT_EQ(to_hex(m.final()), "a8061dc1305136c6c22b8baf0c0127a9");
    // Poly1305 keys are for one message only; a restart after use would authenticate a second
    // message under the same key.
    EXPECT_EQ(m.init(nullptr), 0);
    // After the final the key is spent: no update or final on the wiped
    // state until a new key.
    EXPECT_EQ(m.update(msg), 0);
    EXPECT_TRUE(m.final().empty());
    ERR_clear_all();
    // A key parameter alone makes the context usable again, with no init in between.
    ASSERT_EQ(m.set_octets("key", key), 1);
    EXPECT_EQ(m.update(Bytes{}), 1);
    EXPECT_EQ(m.init(nullptr), 0) << "an empty update uses the key";
    ASSERT_EQ(m.init(&key), 1);
    // 10 bytes do not fill a block, so the duplicate must also copy the buffered bytes. It then
    // takes the other 24 of the 34.
    ASSERT_EQ(m.update(msg.data(), 10), 1);
    ProvMac d = m.dup();
    ASSERT_EQ(d.update(msg.data() + 10, msg.size() - 10), 1);
    unsigned char out[16];
    size_t outl = 0;
    EXPECT_EQ(d.final(out, &outl, 15), 0) << "capacity";
    EXPECT_EQ(to_hex(d.final()), "a8061dc1305136c6c22b8baf0c0127a9");
}

// Passing 0 for c leaves both round counts out, so the provider's defaults apply and d is ignored.
Bytes siphash(const Bytes &key, const Bytes &msg, size_t size, unsigned c = 0, unsigned d = 0, size_t piece = 0) {
    // Room for the longest case: size, two round counts and the end marker. The entries point at
    // this function's own arguments, which live until the MAC is done.
    KVRL_PARAM p[4];
    size_t n = 0;
    p[n++] = KVRL_PARAM_make_size_t("size", &size);
    if (c != 0) {
        p[n++] = KVRL_PARAM_make_uint("c-rounds", &c);
        p[n++] = KVRL_PARAM_make_uint("d-rounds", &d);
    }
    p[n] = KVRL_PARAM_make_end();
    return envelope_mac("SIPHASH", p, key, msg, piece);
}

TEST_F(ProvMacs, SiphashReferenceVectorsAndWycheproof) {
    std::ifstream in(kvrl_test::vector_path("siphash/reference_vectors.txt"));
    // Without this check a missing file would give no lines to read and the loop would pass
    // without testing anything.
    ASSERT_TRUE(in.good());
    Bytes key(16), msg(64);
    // The inputs are counting bytes: the key is 00 to 0f, and the message below runs from 00 to
    // 3f.
    for (size_t i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        size_t len = 0, size = 0;
        std::string expect;
        fields >> len >> size >> expect;
        // Each line gives a message length, a tag size and the expected tag. The length may not
        // exceed 64, the size of msg.
        const Bytes m(msg.begin(), msg.begin() + static_cast<long>(len));
        // Pieces of 3 never line up with SipHash's 8-byte words, so bytes have to be carried
        // between updates.
        EXPECT_EQ(to_hex(siphash(key, m, size, 0, 0, 3)), expect) << len << " bytes, size " << size;
    }
    const struct {
        const char *file;
        unsigned c, d;
    } files[] = {{"siphash_1_3_test.json", 1, 3}, {"siphash_2_4_test.json", 2, 4}, {"siphash_4_8_test.json", 4, 8}};
    for (const auto &f : files) {
        wycheproof(f.file, [&](const Json &group, const Json &t) {
            // The size is requested from the MAC and not cut afterwards, because the 8-byte
            // SipHash tag is not a prefix of the 16-byte one.
            return siphash(t.hex("key"), t.hex("msg"), static_cast<size_t>(group["tagSize"].integer()) / 8, f.c, f.d);
        });
    }
}

TEST_F(ProvMacs, SiphashRules) {
    Bytes key(16);
    for (size_t i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
    ProvMac m(kvrl_siphash_functions);
    // The size reads 0 on a new context and 16 once a key has been set without a chosen size.
    EXPECT_EQ(m.get_size("size"), 0u);
    unsigned int c = 0;
    KVRL_PARAM g[] = {KVRL_PARAM_make_uint("c-rounds", &c), KVRL_PARAM_make_end()};
    ASSERT_EQ(m.get(g), 1);
    EXPECT_EQ(c, 2u);
    // 12 lies between the two sizes used here, 8 and 16, and must be refused, not rounded.
    EXPECT_EQ(m.set_size("size", 12), 0);
    EXPECT_EQ(m.set_octets("key", Bytes(15, 0)), 0);
    // A key parameter, then init without a key: that key.
    ASSERT_EQ(m.set_octets("key", key), 1);
    EXPECT_EQ(m.get_size("size"), 16u);
    ASSERT_EQ(m.init(nullptr), 1);
    EXPECT_EQ(to_hex(m.final()), "a3817f04ba25a8e66df67214c7550293");
    unsigned char out[16];
    size_t outl = 0;
    // 8 bytes would hold the short tag, but the size in force is still 16.
    EXPECT_EQ(m.final(out, &outl, 8), 0) << "capacity";
    // Size 8 at once, then a restart: the same MAC twice.
    ASSERT_EQ(m.set_size("size", 8), 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m.init(nullptr), 1);
        EXPECT_EQ(to_hex(m.final()), "310e0edd47db6f72") << i;
    }
    // Setting 0 returns to the default, so the size reads 16 again and not 0.
    ASSERT_EQ(m.set_size("size", 0), 1);
    EXPECT_EQ(m.get_size("size"), 16u);
}

}  // namespace
