// KMAC128 and KMAC256: the SP 800-185 samples, the byte-aligned ACVP cases
// and the Wycheproof files through the envelope, and the provider's limits
// on key, customisation and output lengths.
#include "test/providers/implementations/macs/mac_support.h"

#include "providers/implementations/include/mac_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

namespace {

using kvrl_test::Bytes;
using kvrl_test::envelope_mac;
using kvrl_test::expect_prov_reason;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::ProvMac;
using kvrl_test::text;
using kvrl_test::to_hex;

// Published KMAC answers go through the envelope by way of kmac(), which passes customisation,
// output size and XOF flag as parameters beside the key. The limits are tested on ProvMac contexts
// made straight from the KMAC256 and KMAC128 function tables, where a refused value must leave the
// earlier one in force. The output size has to be set before the MAC is computed, because in KMAC
// it is part of what is hashed.
class ProvKmac : public kvrl_test::OpenerTest {};

// counting(32, 0x40) is the samples' key, 0x40 to 0x5f, and counting(200, 0) their long message,
// 0x00 to 0xc7.
Bytes counting(size_t n, unsigned char first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(first + i);
    }
    return b;
}

// KMAC of msg under key with customisation custom, size bytes, the XOF form
// when xof.
Bytes kmac(const char *name, const Bytes &key, const Bytes &msg, const Bytes &custom, size_t size, bool xof,
           size_t piece = 0) {
    // The parameter array refers to x and size by address, so both must live until envelope_mac()
    // returns.
    int x = xof ? 1 : 0;
    const KVRL_PARAM p[] = {
        KVRL_PARAM_make_octet_string("custom", const_cast<unsigned char *>(custom.data()), custom.size()),
        KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_int("xof", &x), KVRL_PARAM_make_end()};
    return envelope_mac(name, p, key, msg, piece);
}

// The mac column mixes names with and without a hyphen and an object identifier, so the samples
// cover name lookup too. The length of expect also decides how much output is requested.
struct Sample {
    const char *what;
    const char *mac;
    size_t data_len;
    const char *custom;
    bool xof;
    const char *expect;
};

// clang-format off
const Sample kSamples[] = {
    {"KMAC sample 1", "KMAC-128", 4, "", false,
     "e5780b0d3ea6f7d3a429c5706aa43a00fadbd7d49628839e3187243f456ee14e"},
    {"KMAC sample 2", "KMAC-128", 4, "My Tagged Application", false,
     "3b1fba963cd8b0b59e8c1a6d71888b7143651af8ba0a7070c0979e2811324aa5"},
    {"KMAC sample 3", "KMAC128", 200, "My Tagged Application", false,
     "1f5b4e6cca02209e0dcb5ca635b89a15e271ecc760071dfd805faa38f9729230"},
    {"KMAC sample 4", "KMAC-256", 4, "My Tagged Application", false,
     "20c570c31346f703c9ac36c61c03cb64c3970d0cfc787e9b79599d273a68d2f7f69d4cc3de9d104a351689f27cf6f5951f0103f33f4f24871024d9c27773a8dd"},
    {"KMAC sample 5", "KMAC256", 200, "", false,
     "75358cf39e41494e949707927cee0af20a3ff553904c86b08f21cc414bcfd691589d27cf5e15369cbbff8b9a4c2eb17800855d0235ff635da82533ec6b759b69"},
    {"KMAC sample 6", "2.16.840.1.101.3.4.2.20", 200, "My Tagged Application", false,
     "b58618f71f92e1d56c1b8c55ddd7cd188b97b4ca4d99831eb2699a837da2e4d970fbacfde50033aea585f1a2708510c32d07880801bd182898fe476876fc8965"},
};
// clang-format on

TEST_F(ProvKmac, Sp800_185SamplesInPieces) {
    const Bytes key = counting(32, 0x40);
    for (const Sample &s : kSamples) {
        const Bytes data = counting(s.data_len, 0);
        // With 67, the 200-byte message splits into 67, 67 and 66, and the last piece crosses the
        // 136-byte rate of KMAC256 as well as the 168-byte rate of KMAC128.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{67}}) {
            // Two hex digits make a byte: 64 digits ask for 32 bytes, 128 digits for 64.
            EXPECT_EQ(to_hex(kmac(s.mac, key, data, text(s.custom), std::strlen(s.expect) / 2, s.xof, piece)), s.expect)
                << s.what << " piece " << piece;
        }
    }
}

TEST_F(ProvKmac, AcvpByteAlignedCases) {
    for (const char *name : {"KMAC-128", "KMAC-256"}) {
        const Json doc = Json::parse_file(kvrl_test::vector_path(std::string("acvp/") + name + ".json"));
        for (const Json &group : doc["testGroups"].array()) {
            const bool xof = group["xof"].boolean();
            const bool hex_custom = group["hexCustomization"].boolean();
            for (const Json &t : group["tests"].array()) {
                const Bytes custom = hex_custom ? t.hex("customizationHex") : text(t["customization"].str().c_str());
                const Bytes mac =
                    kmac(name, t.hex("key"), t.hex("msg"), custom, static_cast<size_t>(t["macLen"].integer()) / 8, xof);
                // A case without testPassed must match; one where it is false must give a
                // different MAC.
                const bool expect = !t.has("testPassed") || t["testPassed"].boolean();
                EXPECT_EQ(mac == t.hex("mac"), expect) << name << " tcId " << t["tcId"].integer();
            }
        }
    }
}

TEST_F(ProvKmac, WycheproofFiles) {
    const std::pair<const char *, const char *> files[] = {{"kmac128_no_customization_test.json", "KMAC-128"},
                                                           {"kmac256_no_customization_test.json", "KMAC-256"}};
    for (const auto &[file, name] : files) {
        const Json doc = Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file));
        for (const Json &group : doc["testGroups"].array()) {
            const size_t size = static_cast<size_t>(group["tagSize"].integer()) / 8;
            for (const Json &t : group["tests"].array()) {
                // The tag size is requested, not cut from a longer MAC as for HMAC: the
                // fixed-length form hashes the length, so a shorter output is not a prefix of a
                // longer one.
                const Bytes mac = kmac(name, t.hex("key"), t.hex("msg"), {}, size, false);
                EXPECT_EQ(mac == t.hex("tag"), t["result"].str() == "valid") << file << " tcId " << t["tcId"].integer();
            }
        }
    }
}

TEST_F(ProvKmac, Limits) {
    ProvMac m(kvrl_kmac256_functions);
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(m.get_size("size"), 64u);
    EXPECT_EQ(m.get_int("block-size"), 136);
    EXPECT_EQ(m.init(nullptr), 0);
    expect_prov_reason(PROV_R_NO_KEY_SET, "init before a key");
    // Each limit is tried on both sides, with reason left 0 where the value is accepted. The
    // 512-byte key stays set after 513 is refused, and the later init without a key depends on it.
    const struct {
        const char *key;
        size_t len;
        bool ok;
        int reason;
    } cases[] = {
        {"key", 3, false, PROV_R_INVALID_KEY_LENGTH},
        {"key", 4, true, 0},
        {"key", 512, true, 0},
        {"key", 513, false, PROV_R_INVALID_KEY_LENGTH},
        {"custom", 512, true, 0},
        {"custom", 513, false, PROV_R_INVALID_CUSTOM_LENGTH},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(m.set_octets(c.key, Bytes(c.len, 0x33)) == 1, c.ok) << c.key << " of " << c.len;
        if (!c.ok) {
            expect_prov_reason(c.reason, c.key);
        }
    }
    ASSERT_EQ(m.set_size("size", 0x1FFFFF), 1);
    EXPECT_EQ(m.set_size("size", 0x200000), 0);
    expect_prov_reason(PROV_R_INVALID_OUTPUT_LENGTH, "size");
    // The refused size has not replaced the largest accepted one, 2097151 bytes.
    EXPECT_EQ(m.get_size("size"), size_t{0x1FFFFF});
    // The final checks the capacity itself.
    ASSERT_EQ(m.set_size("size", 32), 1);
    ASSERT_EQ(m.init(nullptr), 1);
    unsigned char out[32];
    size_t outl = 0;
    // One byte short of the 32 set before init, so the final must refuse although the array itself
    // is large enough.
    EXPECT_EQ(m.final(out, &outl, 31), 0);
    // The XOF form differs from the fixed one at the same length, and a
    // duplicate finishes like its source.
    const Bytes key = counting(32, 0x40), data = counting(4, 0);
    // The XOF form hashes a length of 0 in place of the real 256 bits, so the outputs differ from
    // the first byte on and not just in length.
    EXPECT_NE(to_hex(kmac("KMAC-128", key, data, {}, 32, true)), to_hex(kmac("KMAC-128", key, data, {}, 32, false)));
    ProvMac k(kvrl_kmac128_functions);
    ASSERT_EQ(k.init(&key), 1);
    ASSERT_EQ(k.update(data.data(), 2), 1);
    // Taken halfway through the four-byte message; both contexts then receive the other half and
    // must reach sample 1, using the default size of 32 bytes.
    ProvMac d = k.dup();
    ASSERT_NE(d.get(), nullptr);
    ASSERT_EQ(k.update(data.data() + 2, 2), 1);
    ASSERT_EQ(d.update(data.data() + 2, 2), 1);
    EXPECT_EQ(to_hex(k.final()), kSamples[0].expect) << "no customisation is the empty one";
    EXPECT_EQ(to_hex(d.final()), kSamples[0].expect);
}

}  // namespace
