// The HMAC provider: RFC 4231, ACVP and Wycheproof answers through EVP_MAC_fetch,
// its parameter rules, and the TLS record mode, whose MAC must equal the
// plain HMAC of header and data for every padding length.
#include "test/providers/implementations/macs/mac_support.h"

#include "providers/implementations/include/mac_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/hmac.h>

namespace {

using kvrl_test::Bytes;
using kvrl_test::envelope_mac;
using kvrl_test::from_hex;
using kvrl_test::ProvMac;
using kvrl_test::text;
using kvrl_test::to_hex;

// Known answers go through the envelope helper hmac(), while the rules on state and parameters are
// tested on a ProvMac built straight from the provider's function table. The RFC 4231 table
// supplies the tags for both, and its entry 1 (case 2, key "Jefe") is reused by index, so the rows
// must keep their places. A ProvMac needs a digest and a key before an init without a key
// succeeds; update and final follow. Tests that provoke errors read or clear the error queue as
// they go, since a leftover entry would confuse the next check.
class ProvHmac : public kvrl_test::OpenerTest {};

// The four answers are hex text compared with the output of to_hex(), so a new row must use the
// same letter case.
struct Rfc4231 {
    const char *what;
    Bytes key, data;
    const char *sha224, *sha256, *sha384, *sha512;
    // The default lets the other rows leave the field out. Case 5 sets 16, so its answers have 32
    // hex digits and are compared with the first 16 bytes of each tag.
    size_t truncated = 0;  // the RFC gives only this many leading bytes
};

// Gives n bytes counting up from first: bytes_from(1, 25) is 0x01 to 0x19, the key of case 4. The
// cast makes the count wrap to 0 after 0xff.
Bytes bytes_from(unsigned char first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(first + i);
    }
    return b;
}

// clang-format off
const Rfc4231 kRfc4231[] = {
    {"case 1", Bytes(20, 0x0b), text("Hi There"),
     "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"case 2", text("Jefe"), text("what do ya want for nothing?"),
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
    {"case 4", bytes_from(1, 25), Bytes(50, 0xcd),
     "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {"case 5", Bytes(20, 0x0c), text("Test With Truncation"),
     "0e2aea68a90c8d37c988bcdb9fca6fa8", "a3b6167473100ee06e0c796c2955552b",
     "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6", 16},
    {"case 6", Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {"case 7", Bytes(131, 0xaa),
     text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
          "hashed before being used by the HMAC algorithm."),
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};
// clang-format on

Bytes hmac(const char *digest, const Bytes &key, const Bytes &msg, size_t piece = 0) {
    // The casts here and below only satisfy a builder that takes a non-const pointer; the digest
    // name is input and is not meant to be written to.
    const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digest), 0),
                            KVRL_PARAM_make_end()};
    return envelope_mac("HMAC", p, key, msg, piece);
}

TEST_F(ProvHmac, Rfc4231ThroughTheEnvelopeInPieces) {
    for (const Rfc4231 &c : kRfc4231) {
        // The names are spelled in different ways on purpose of coverage: "SHA2-224", "SHA256",
        // "SHA-384" and "SHA512" must each resolve to the right digest for the row to pass.
        const std::pair<const char *, const char *> answers[] = {
            {"SHA2-224", c.sha224}, {"SHA256", c.sha256}, {"SHA-384", c.sha384}, {"SHA512", c.sha512}};
        for (const auto &[digest, expect] : answers) {
            // 63 is one byte less than the 64-byte block of SHA-224 and SHA-256, so block
            // boundaries fall inside a piece. The 152 bytes of case 7 split into 63, 63 and 26.
            for (size_t piece : {size_t{0}, size_t{1}, size_t{63}}) {
                Bytes tag = hmac(digest, c.key, c.data, piece);
                // The size check keeps resize() from lengthening a short tag with zeros. An empty
                // tag from a failed call stays empty and shows up as such in the comparison.
                if (c.truncated != 0 && tag.size() > c.truncated) {
                    tag.resize(c.truncated);
                }
                EXPECT_EQ(to_hex(tag), expect) << c.what << " " << digest << " piece " << piece;
            }
        }
    }
}

// Wycheproof's HMAC files (SHA-1, SHA-2, SHA-3): a valid tag is the leading tagSize bits of the
// MAC, an invalid one is not.
TEST_F(ProvHmac, WycheproofFiles) {
    // The digest is tied to the file by this table and is not read from the JSON, so a wrong
    // pairing would show as failures on the valid cases.
    const std::pair<const char *, const char *> files[] = {
        {"hmac_sha1_test.json", "SHA1"},
        {"hmac_sha224_test.json", "SHA2-224"},
        {"hmac_sha256_test.json", "SHA2-256"},
        {"hmac_sha384_test.json", "SHA2-384"},
        {"hmac_sha512_test.json", "SHA2-512"},
        {"hmac_sha512_224_test.json", "SHA2-512/224"},
        {"hmac_sha512_256_test.json", "SHA2-512/256"},
        {"hmac_sha3_224_test.json", "SHA3-224"},
        {"hmac_sha3_256_test.json", "SHA3-256"},
        {"hmac_sha3_384_test.json", "SHA3-384"},
        {"hmac_sha3_512_test.json", "SHA3-512"},
    };
    for (const auto &[file, digest] : files) {
        const auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file));
        for (const auto &group : doc["testGroups"].array()) {
            // The files count in bits: a tagSize of 128 becomes 16 bytes. The division drops any
            // remainder, so the sizes have to be multiples of 8.
            const size_t tag_bytes = static_cast<size_t>(group["tagSize"].integer()) / 8;
            for (const auto &t : group["tests"].array()) {
                Bytes tag = hmac(digest, t.hex("key"), t.hex("msg"));
                // Must come before the resize, which would otherwise pad a short or empty MAC with
                // zeros and compare that. Being an ASSERT, it ends the whole test and not just
                // this case.
                ASSERT_GE(tag.size(), tag_bytes) << file << " tcId " << t["tcId"].integer();
                tag.resize(tag_bytes);
                // Compares two truth values, so a valid tag that does not match and an invalid tag
                // that does are both failures. A result other than "valid" counts as one that must
                // not match.
                EXPECT_EQ(tag == t.hex("tag"), t["result"].str() == "valid") << file << " tcId " << t["tcId"].integer();
            }
        }
    }
}

// The ACVP HMAC cases over SHA-1, SHA-2 and SHA-3: the MAC cut to macLen bits.
TEST_F(ProvHmac, AcvpCases) {
    // The names with a slash, such as "SHA2-512/224", are the truncated forms of SHA-512 with
    // their own initial values; cutting a SHA-512 tag to 28 bytes would not give the same answer.
    const std::pair<const char *, const char *> files[] = {
        {"HMAC-SHA-1.json", "SHA1"},
        {"HMAC-SHA2-224.json", "SHA2-224"},
        {"HMAC-SHA2-256.json", "SHA2-256"},
        {"HMAC-SHA2-384.json", "SHA2-384"},
        {"HMAC-SHA2-512.json", "SHA2-512"},
        {"HMAC-SHA2-512-224.json", "SHA2-512/224"},
        {"HMAC-SHA2-512-256.json", "SHA2-512/256"},
        {"HMAC-SHA3-224.json", "SHA3-224"},
        {"HMAC-SHA3-256.json", "SHA3-256"},
        {"HMAC-SHA3-384.json", "SHA3-384"},
        {"HMAC-SHA3-512.json", "SHA3-512"},
    };
    for (const auto &[file, digest] : files) {
        const auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("acvp/") + file));
        for (const auto &group : doc["testGroups"].array()) {
            // Bits again: a macLen of 80 would keep the leading 10 bytes. HMAC does not take the
            // output length as input, so a shorter MAC is simply a prefix of the full one.
            const size_t mac_bytes = static_cast<size_t>(group["macLen"].integer()) / 8;
            for (const auto &t : group["tests"].array()) {
                Bytes tag = hmac(digest, t.hex("key"), t.hex("msg"));
                ASSERT_GE(tag.size(), mac_bytes) << file << " tcId " << t["tcId"].integer();
                tag.resize(mac_bytes);
                // Unlike the Wycheproof files, there is no result field to consult here: each case
                // has to match. Comparing as hex makes a failure print both values.
                EXPECT_EQ(to_hex(tag), to_hex(t.hex("mac"))) << file << " tcId " << t["tcId"].integer();
            }
        }
    }
}

// The one-shot calls reach the default provider's HMAC: HMAC with a legacy
// descriptor, and EVP_Q_mac with the digest as its sub-algorithm.
TEST_F(ProvHmac, OneShotCalls) {
    const Rfc4231 &c = kRfc4231[1];
    // Large enough for the output of any digest. Both calls below write to it, so the first answer
    // is checked before the second call overwrites it.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_NE(HMAC(EVP_sha256(), c.key.data(), static_cast<int>(c.key.size()), c.data.data(), c.data.size(), out, &len),
              nullptr);
    EXPECT_EQ(to_hex(out, len), c.sha256);
    // placeholder
    size_t qlen = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA2-384", nullptr, c.key.data(), c.key.size(), c.data.data(),
                        c.data.size(), out, sizeof out, &qlen),
              nullptr);
    EXPECT_EQ(to_hex(out, qlen), c.sha384);
}

// The 28-byte message is split 10 and 18 around the duplication. Updates and finals of the two
// contexts are interleaved, so if they shared running state, the tail would be hashed twice and
// the tags would be wrong.
TEST_F(ProvHmac, DuplicateMidMessageFinishesTheSame) {
    const Bytes key = text("Jefe"), msg = text("what do ya want for nothing?");
    ProvMac m(kvrl_hmac_functions);
    ASSERT_EQ(m.set_text("digest", "SHA256"), 1);
    ASSERT_EQ(m.init(&key), 1);
    ASSERT_EQ(m.update(msg.data(), 10), 1);
    // Ten bytes do not fill a 64-byte block, so the copy has to carry the buffered input as well
    // as the hash state and the key.
    ProvMac d = m.dup();
    ASSERT_NE(d.get(), nullptr);
    ASSERT_EQ(m.update(msg.data() + 10, msg.size() - 10), 1);
    ASSERT_EQ(d.update(msg.data() + 10, msg.size() - 10), 1);
    EXPECT_EQ(to_hex(m.final()), kRfc4231[1].sha256);
    EXPECT_EQ(to_hex(d.final()), kRfc4231[1].sha256);
    // Init without a key starts again under the same key, in both.
    for (ProvMac *c : {&m, &d}) {
        ASSERT_EQ(c->init(nullptr), 1);
        ASSERT_EQ(c->update(msg), 1);
        EXPECT_EQ(to_hex(c->final()), kRfc4231[1].sha256);
    }
}

// One context is carried through the whole test, and each step starts from the digest and key the
// previous ones left, so the steps cannot be reordered on their own.
TEST_F(ProvHmac, ParameterRules) {
    const Bytes key = text("Jefe"), msg = text("what do ya want for nothing?");
    ProvMac m(kvrl_hmac_functions);
    // Fresh: no digest, no size; init without a key has nothing to restart.
    EXPECT_EQ(m.get_size("size"), 0u);
    EXPECT_EQ(m.get_int("block-size"), 0);
    EXPECT_EQ(m.init(nullptr), 0);
    // A repeated key fails before anything is applied.
    const char *sha = "SHA256";
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(sha), 0),
                                KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(sha), 0),
                                KVRL_PARAM_make_end()};
    EXPECT_EQ(m.set(twice), 0);
    kvrl_test::expect_prov_reason(PROV_R_REPEATED_PARAMETER, "digest twice");
    // A non-zero block size here would mean that the first of the two entries had taken effect
    // before the second was found.
    EXPECT_EQ(m.get_int("block-size"), 0) << "nothing applied";
    // The digest alone binds no key; a key of the wrong type is refused.
    ASSERT_EQ(m.set_text("digest", "SHA256"), 1);
    // The block size follows the digest as soon as it is set, whereas the size stays 0 until a key
    // has been bound.
    EXPECT_EQ(m.get_int("block-size"), 64);
    EXPECT_EQ(m.get_size("size"), 0u);
    EXPECT_EQ(m.set_text("key", "Jefe"), 0);
    const KVRL_PARAM no_bytes[] = {KVRL_PARAM_make_octet_string("key", nullptr, 32), KVRL_PARAM_make_end()};
    EXPECT_EQ(m.set(no_bytes), 0) << "a length without bytes";
    ASSERT_EQ(m.set_octets("key", key), 1);
    // The key is bound with the digest current at that moment, SHA-256, hence 32 bytes.
    EXPECT_EQ(m.get_size("size"), 32u);
    // Setting "digest" does not re-key: the state keeps SHA-256 until the
    // next key.
    ASSERT_EQ(m.set_text("digest", "SHA512"), 1);
    // The two queries now disagree: 128 is the block of the newly set SHA-512, and 32 is still the
    // output of the keyed SHA-256 state. Code that reads both must not assume they describe the
    // same digest.
    EXPECT_EQ(m.get_int("block-size"), 128);
    EXPECT_EQ(m.get_size("size"), 32u);
    ASSERT_EQ(m.init(nullptr), 1);
    ASSERT_EQ(m.update(msg), 1);
    EXPECT_EQ(to_hex(m.final()), kRfc4231[1].sha256);
    // Passing the same key bytes again is what brings SHA-512 in. The init without a key just
    // above kept the old keyed state and gave the SHA-256 tag.
    ASSERT_EQ(m.init(&key), 1);
    ASSERT_EQ(m.update(msg), 1);
    EXPECT_EQ(to_hex(m.final()), kRfc4231[1].sha512);
    // Digest and key in one array: the key is for the digest of the array,
    // whatever the order of the entries.
    const char *s224 = "SHA2-224";
    // The key stands first on purpose. Applied in array order, it would be bound to the SHA-512
    // left from the step above, and the tag would be 64 bytes instead of 28.
    const KVRL_PARAM both[] = {KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(key.data()), key.size()),
                               KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(s224), 0),
                               KVRL_PARAM_make_end()};
    ASSERT_EQ(m.init(nullptr, both), 1);
    ASSERT_EQ(m.update(msg), 1);
    EXPECT_EQ(to_hex(m.final()), kRfc4231[1].sha224);
    // An unknown digest fails the call.
    EXPECT_EQ(m.set_text("digest", "no such digest"), 0);
    ERR_clear_all();
}

// A repeat is recorded under the decoder of the call it stands in, and a
// get answers "size" before "block-size" whatever the array's order.
TEST_F(ProvHmac, RepeatsAndTheOrderOfAnswers) {
    ProvMac m(kvrl_hmac_functions);
    // Digest and key are both set so that "size" has a real answer, 48, for the last check of this
    // test.
    ASSERT_EQ(m.set_text("digest", "SHA2-384"), 1);
    const Bytes key = text("Jefe");
    ASSERT_EQ(m.set_octets("key", key), 1);
    size_t n = 0;
    int bs = 0;
    const char *sha = "SHA256";
    // get selects which of the two calls receives params; func and data are the function name and
    // text expected in the error record. The parameters point at the locals declared above, which
    // must outlive the table.
    struct Case {
        const char *what;
        bool get;
        std::vector<KVRL_PARAM> params;
        const char *func;
        const char *data;
    };
    const Case cases[] = {
        {"set \"key\" twice",
         false,
         {KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(key.data()), key.size()),
          KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(key.data()), key.size()),
          KVRL_PARAM_make_end()},
         "hmac_set_ctx_params_decoder",
         "param key is repeated"},
        {"set \"digest\" twice",
         false,
         {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(sha), 0),
          KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(sha), 0), KVRL_PARAM_make_end()},
         "hmac_set_ctx_params_decoder",
         "param digest is repeated"},
        {"get \"size\" twice",
         true,
         {KVRL_PARAM_make_size_t("size", &n), KVRL_PARAM_make_size_t("size", &n), KVRL_PARAM_make_end()},
         "hmac_get_ctx_params_decoder",
         "param size is repeated"},
        {"get \"block-size\" twice",
         true,
         {KVRL_PARAM_make_int("block-size", &bs), KVRL_PARAM_make_int("block-size", &bs), KVRL_PARAM_make_end()},
         "hmac_get_ctx_params_decoder",
         "param block-size is repeated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ERR_clear_all();
        // The table is const, while get and set are given a mutable array, so each case works on
        // its own copy.
        std::vector<KVRL_PARAM> params = c.params;
        EXPECT_EQ(c.get ? m.get(params.data()) : m.set(params.data()), 0);
        const char *func = nullptr;
        const char *data = nullptr;
        int flags = 0;
        // The oldest entry is the one recorded first, so later entries stacked on top do not
        // matter. Peeking leaves it in the queue, which keeps func and data valid until the clear
        // at the end of the loop.
        const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, &func, &data, &flags);
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, static_cast<uint32_t>(PROV_R_REPEATED_PARAMETER));
        EXPECT_STREQ(func, c.func);
        EXPECT_STREQ(data, c.data);
        ERR_clear_all();
    }
    // "block-size" cannot be written as text; "size" before it in the
    // call's order is answered although the array names it last.
    char buf[8] = "";
    // Reset so that a 48 found afterwards can only have been written by the call below.
    n = 0;
    KVRL_PARAM answers[] = {KVRL_PARAM_make_utf8_string("block-size", buf, sizeof buf),
                            KVRL_PARAM_make_size_t("size", &n), KVRL_PARAM_make_end()};
    // The call as a whole fails, yet n has been filled: a failed get may leave some answers
    // written, and a caller cannot take its outputs as untouched.
    EXPECT_EQ(m.get(answers), 0);
    EXPECT_EQ(n, 48u);
    ERR_clear_all();
}

// An empty key is a key (a block of zeros): Botan 2.19 gives this tag.
TEST_F(ProvHmac, EmptyKey) {
    // HMAC fills a short key with zeros up to the block, so this equals the tag under 64 zero
    // bytes. The message is empty too, which leaves the padded key block as the only input of the
    // inner hash.
    EXPECT_EQ(to_hex(hmac("SHA256", {}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The provider's final refuses an output smaller than the MAC, whatever
// its caller checked.
TEST_F(ProvHmac, FinalChecksTheCapacity) {
    const Bytes key = text("Jefe"), msg = text("what do ya want for nothing?");
    ProvMac m(kvrl_hmac_functions);
    ASSERT_EQ(m.set_text("digest", "SHA256"), 1);
    ASSERT_EQ(m.init(&key), 1);
    ASSERT_EQ(m.update(msg), 1);
    // Eight bytes longer than the tag, so a final that ignored the stated capacity would write
    // inside the buffer and be seen as a change to the 0xee fill, without overrunning it.
    Bytes out(40, 0xee);
    size_t len = 0;
    EXPECT_EQ(m.final(out.data(), &len, 31), 0);
    EXPECT_EQ(out, Bytes(40, 0xee)) << "nothing written";
    // Succeeds without a new init: the refusal at 31 came before the state was finished, so the
    // caller can retry with enough room.
    ASSERT_EQ(m.final(out.data(), &len, 32), 1);
    EXPECT_EQ(len, 32u);
}

}  // namespace
