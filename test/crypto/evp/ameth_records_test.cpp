// The record forms of the legacy key methods: SubjectPublicKeyInfo and
// PrivateKeyInfo records, decoded by the codec, handed to the methods and
// filled back by them, agree with the parts forms on Wycheproof's X25519
// and X448 encodings and give back the DER of certtool and Botan.
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/err.h>
#include <kovrel/x509.h>

#include "test/support/opener.h"

#include "internal/x509.h"

#include <fstream>
#include <iterator>
#include <string>

namespace kvrl_ameth_test {
namespace {

using kvrl_test::Json;
using kvrl_test::to_hex;

class AmethRecords : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

Bytes fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("spki_pkcs8/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raw public key of an X25519 or X448 key object, or "".
std::string raw_public(const EVP_PKEY *pk) {
    unsigned char buf[64];
    size_t len = sizeof buf;
    if (pk == nullptr || pk->legacy_meth->get_pub_key == nullptr || !pk->legacy_meth->get_pub_key(pk, buf, &len)) {
        return "";
    }
    return to_hex(buf, len);
}

// Every Wycheproof encoding decodes through the records exactly when it
// decodes through the parts, to the same key, and what decodes encodes
// back through the records as the parts form writes it.
TEST_F(AmethRecords, WycheproofXdhAsnAgreesWithTheParts) {
    for (const char *file : {"x25519_asn_test.json", "x448_asn_test.json"}) {
        const Json doc = Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file));
        int decoded = 0;
        for (const Json &group : doc["testGroups"].array()) {
            for (const Json &t : group["tests"].array()) {
                const std::string label = std::string(file) + " " + std::to_string(t["tcId"].integer());
                const Bytes pub_der = t.hex("public");
                const Bytes priv_der = t.hex("private");
                Key by_parts = decode_spki(pub_der);
                Key by_record = decode_spki_record(pub_der);
                EXPECT_EQ(by_parts != nullptr, by_record != nullptr) << label;
                if (by_parts && by_record) {
                    EXPECT_EQ(raw_public(by_parts.get()), raw_public(by_record.get())) << label;
                    EXPECT_EQ(to_hex(encode_spki(by_parts.get())), to_hex(encode_spki_record(by_record.get())))
                        << label;
                    ++decoded;
                }
                Key priv_parts = decode_pkcs8(priv_der);
                Key priv_record = decode_pkcs8_record(priv_der);
                EXPECT_EQ(priv_parts != nullptr, priv_record != nullptr) << label;
                if (priv_parts && priv_record) {
                    EXPECT_EQ(raw_public(priv_parts.get()), raw_public(priv_record.get())) << label;
                    EXPECT_EQ(to_hex(encode_pkcs8(priv_parts.get())), to_hex(encode_pkcs8_record(priv_record.get())))
                        << label;
                }
                ERR_clear_all();
            }
        }
        EXPECT_GT(decoded, 0) << file;
    }
}

// The tools' files of the key types with legacy methods decode through the
// records and encode back to the same bytes.
TEST_F(AmethRecords, ToolFilesRoundTripThroughTheMethods) {
    for (const char *name : {"certtool_rsa", "certtool_rsapss", "certtool_dsa", "certtool_ed25519", "certtool_ed448",
                             "botan_rsa", "botan_dsa", "botan_ed25519"}) {
        SCOPED_TRACE(name);
        const Bytes spki = fixture(std::string(name) + "_spki.der");
        Key pub = decode_spki_record(spki);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki_record(pub.get())));
        const Bytes p8 = fixture(std::string(name) + "_pkcs8.der");
        Key priv = decode_pkcs8_record(p8);
        ASSERT_NE(priv, nullptr);
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8_record(priv.get())));
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki_record(priv.get())));
    }
}

// A key object without the parts forms' method decodes nothing through the
// record forms.
TEST_F(AmethRecords, RecordFormsNeedTheParts) {
    const Bytes spki = fixture("certtool_ed25519_spki.der");
    const unsigned char *p = spki.data();
    X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_NE(pub, nullptr);
    Key empty(EVP_PKEY_new());
    EXPECT_EQ(0, kvrl_pkey_pub_decode_record(empty.get(), pub));
    X509_PUBKEY_free(pub);
}

}  // namespace
}  // namespace kvrl_ameth_test
