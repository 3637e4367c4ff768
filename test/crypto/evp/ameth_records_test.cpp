// The legacy key methods over SubjectPublicKeyInfo and PrivateKeyInfo
// records, decoded by the codec, handed to the methods and filled back by
// them, give back the DER of certtool and Botan.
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

// The tools' files of the key types with legacy methods decode through the
// records and encode back to the same bytes.
TEST_F(AmethRecords, ToolFilesRoundTripThroughTheMethods) {
    for (const char *name : {"certtool_rsa", "certtool_rsapss", "certtool_dsa", "certtool_ed25519", "certtool_ed448",
                             "botan_rsa", "botan_dsa", "botan_ed25519"}) {
        SCOPED_TRACE(name);
        const Bytes spki = fixture(std::string(name) + "_spki.der");
        Key pub = decode_spki(spki);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(pub.get())));
        const Bytes p8 = fixture(std::string(name) + "_pkcs8.der");
        Key priv = decode_pkcs8(p8);
        ASSERT_NE(priv, nullptr);
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(priv.get())));
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(priv.get())));
    }
}

}  // namespace
}  // namespace kvrl_ameth_test
