// Key objects to and from PKCS#8 PrivateKeyInfo records: the tools' files
// of every key type with a legacy method read back and write the same
// bytes, for a legacy key and for a provider key of the same numbers; a
// record that no method reads is refused with its algorithm named.
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>

#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/provider.h>

#include "internal/mem.h"
#include "internal/x509.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace kvrl_ameth_test {
namespace {

using kvrl_test::to_hex;
using Info = kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

class Pkcs8Conversion : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// The newest error: the refusal of the conversion itself, after those of
// the steps below it.
kvrl_test::Raised newest_error() {
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
    return {ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF, data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""};
}

Bytes fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("spki_pkcs8/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Info info_of(const Bytes &der) {
    const unsigned char *p = der.data();
    return Info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
}

std::string der_of(const PKCS8_PRIV_KEY_INFO *p8) {
    unsigned char *der = nullptr;
    const int n = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
    std::string s = n > 0 ? to_hex(der, static_cast<size_t>(n)) : "";
    KOVREL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

// The same key as a provider key (through its export), or null.
Key provider_copy(const EVP_PKEY *legacy) {
    KVRL_PARAM *params = nullptr;
    if (EVP_PKEY_export_to_params(legacy, KVRL_KEYMGMT_SELECT_ALL, &params) != 1) {
        return nullptr;
    }
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> ctx(
        EVP_PKEY_CTX_new_for_name(nullptr, OBJ_nid2sn(EVP_PKEY_get_type_id(legacy)), nullptr));
    EVP_PKEY *pk = nullptr;
    const bool ok = ctx != nullptr && EVP_PKEY_init_fromdata(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &pk, KVRL_KEYMGMT_SELECT_ALL, params) == 1;
    KVRL_PARAM_wipe_release(params);
    return ok ? Key(pk) : nullptr;
}

TEST_F(Pkcs8Conversion, ToolFilesRoundTrip) {
    const struct {
        const char *name;
        int type;
    } cases[] = {
        {"certtool_rsa", EVP_PKEY_RSA}, {"botan_rsa", EVP_PKEY_RSA},   {"certtool_rsapss", EVP_PKEY_RSA_PSS},
        {"certtool_dsa", EVP_PKEY_DSA}, {"botan_dsa", EVP_PKEY_DSA},   {"certtool_ed25519", NID_ED25519},
        {"botan_ed25519", NID_ED25519}, {"certtool_ed448", NID_ED448},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = fixture(std::string(c.name) + "_pkcs8.der");
        Info p8 = info_of(der);
        ASSERT_NE(p8, nullptr);
        // The decoders read it into a provider key.
        Key pk(EVP_PKEY_from_pkcs8(p8.get()));
        ASSERT_NE(pk, nullptr);
        EXPECT_NE(nullptr, pk->keymgmt);
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        Info back(EVP_PKEY2PKCS8(pk.get()));
        EXPECT_EQ(to_hex(der), der_of(back.get()));
        // The legacy path reads the same key.
        Key legacy(evp_pkcs82pkey_legacy(p8.get(), nullptr, nullptr));
        ASSERT_NE(legacy, nullptr);
        EXPECT_EQ(c.type, EVP_PKEY_get_type_id(legacy.get()));
        EXPECT_EQ(nullptr, legacy->keymgmt);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(pk.get(), legacy.get()));
        Info legacy_back(EVP_PKEY2PKCS8(legacy.get()));
        EXPECT_EQ(to_hex(der), der_of(legacy_back.get()));
        // A provider key of the same numbers writes the same record.
        Key prov = provider_copy(pk.get());
        ASSERT_NE(prov, nullptr);
        ASSERT_NE(nullptr, prov->keymgmt);
        Info from_prov(EVP_PKEY2PKCS8(prov.get()));
        EXPECT_EQ(to_hex(der), der_of(from_prov.get()));
        // The given record is left as it was.
        EXPECT_EQ(to_hex(der), der_of(p8.get()));
    }
}

// An EC record reads through the EC legacy method; an unknown object is
// refused with the algorithm's name.
TEST_F(Pkcs8Conversion, EcReadsAndUnknownAlgorithmsAreRefused) {
    Info p8 = info_of(fixture("certtool_p256_pkcs8.der"));
    ASSERT_NE(p8, nullptr);
    Key ec(EVP_PKEY_from_pkcs8_in_ctx(p8.get(), nullptr, nullptr));
    ASSERT_NE(nullptr, ec);
    EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_type_id(ec.get()));
    ERR_clear_all();

    Info odd(PKCS8_PRIV_KEY_INFO_new());
    unsigned char *key = static_cast<unsigned char *>(KOVREL_malloc(4));
    ASSERT_NE(key, nullptr);
    std::memset(key, 0x11, 4);
    ASSERT_EQ(1, PKCS8_pkey_set0(odd.get(), OBJ_txt2obj("1.2.3.4.5", 1), 0, V_ASN1_UNDEF, nullptr, key, 4));
    EXPECT_EQ(nullptr, EVP_PKEY_from_pkcs8(odd.get()));
    const kvrl_test::Raised r2 = newest_error();
    EXPECT_EQ(EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM, r2.reason);
    EXPECT_EQ("TYPE=1.2.3.4.5", r2.data);
    ERR_clear_all();
    EXPECT_EQ(nullptr, EVP_PKEY_from_pkcs8(nullptr));

    // A record whose key octets the method refuses.
    Info bad(PKCS8_PRIV_KEY_INFO_new());
    unsigned char *junk = static_cast<unsigned char *>(KOVREL_malloc(3));
    ASSERT_NE(junk, nullptr);
    std::memset(junk, 0x30, 3);
    ASSERT_EQ(1, PKCS8_pkey_set0(bad.get(), OBJ_nid2obj(EVP_PKEY_RSA), 0, V_ASN1_NULL, nullptr, junk, 3));
    EXPECT_EQ(nullptr, EVP_PKEY_from_pkcs8(bad.get()));
    EXPECT_NE(0u, ERR_peek_oldest_code());
}

// In a library context whose providers decode nothing the legacy methods
// read the record, and the decoders' failure leaves no error behind.
TEST_F(Pkcs8Conversion, WithoutDecodersTheLegacyMethodsRead) {
    kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free> libctx(KVRL_LIB_CTX_new());
    ASSERT_NE(libctx, nullptr);
    kvrl::Owned<KVRL_PROVIDER, KVRL_PROVIDER_release> null_prov(KVRL_PROVIDER_activate_by_name(libctx.get(), "null"));
    ASSERT_NE(null_prov, nullptr);
    for (const char *name : {"certtool_rsa", "certtool_rsapss", "certtool_dsa"}) {
        SCOPED_TRACE(name);
        const Bytes der = fixture(std::string(name) + "_pkcs8.der");
        Info p8 = info_of(der);
        ASSERT_NE(p8, nullptr);
        Key pk(EVP_PKEY_from_pkcs8_in_ctx(p8.get(), libctx.get(), nullptr));
        ASSERT_NE(pk, nullptr);
        EXPECT_EQ(nullptr, pk->keymgmt);
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        Info back(EVP_PKEY2PKCS8(pk.get()));
        EXPECT_EQ(to_hex(der), der_of(back.get()));
    }
}

// Writing: a key object without a type gives no record; one of a provider
// type without legacy method is written by its provider's encoders.
TEST_F(Pkcs8Conversion, KeysWithoutMethodWriteThroughTheEncoders) {
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(nullptr, EVP_PKEY2PKCS8(blank.get()));
    EXPECT_EQ(EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(nullptr, EVP_PKEY2PKCS8(nullptr));
    ERR_clear_all();
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> ctx(EVP_PKEY_CTX_new_for_name(nullptr, "ML-KEM-512", nullptr));
    EVP_PKEY *made = nullptr;
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(1, EVP_PKEY_init_keygen(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_generate(ctx.get(), &made));
    Key mlkem(made);
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(mlkem.get());
    ASSERT_NE(nullptr, p8);
    const ASN1_OBJECT *alg = nullptr;
    const unsigned char *bytes = nullptr;
    int len = 0;
    const X509_ALGOR *algor = nullptr;
    ASSERT_EQ(1, PKCS8_pkey_get0(&alg, &bytes, &len, &algor, p8));
    EXPECT_EQ(1454, OBJ_obj2nid(alg));
    PKCS8_PRIV_KEY_INFO_free(p8);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

}  // namespace
}  // namespace kvrl_ameth_test
