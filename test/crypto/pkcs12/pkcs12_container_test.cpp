// PKCS#12 containers: bags and their attributes, data and encrypted safes,
// the integrity MAC (classic and PBMAC1), creation with its defaults and
// callback, parsing with its password rule, and change of password; and
// no password, MAC key or key byte left in a released block.
#include "test/crypto/pkcs12/pkcs12_fixtures.h"

#include "test/support/released_blocks.h"

#include <kovrel/evp.h>
#include <kovrel/hmac.h>
#include <kovrel/rand.h>

#include <cstring>

namespace {

using namespace kvrl_test::p12;

// The PKCS#12 PBE algorithms take RC2 and 3DES from the legacy provider.
class Pkcs12 : public kvrl_test::OpenerTest {
  protected:
    kvrl_test::BuiltinProviders providers_;
    void SetUp() override {
        ASSERT_TRUE(providers_.ok());
        ERR_clear_all();
    }
    void TearDown() override { ERR_clear_all(); }
};

// A bag list of one certBag of the leaf, and a container of it as one data
// safe, for the MAC tests.
P12 data_container(X509 *x) {
    KOVREL_SK *bags = nullptr;
    KOVREL_SK *safes = nullptr;
    if (PKCS12_add_cert(&bags, x) == nullptr || !PKCS12_add_safe(&safes, bags, -1, 0, nullptr)) {
        ADD_FAILURE() << "no safe";
    }
    P12 p12(PKCS12_add_safes(safes, 0));
    KOVREL_sk_release_all(bags, free_bag_entry);
    KOVREL_sk_release_all(safes, free_safe_entry);
    return p12;
}

// The PKCS#12 reasons on the queue, oldest first; the queue is cleared.
std::vector<int> pkcs12_reasons() {
    std::vector<int> out;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        if (ERR_CODE_LIB(e) == ERR_LIB_PKCS12) {
            out.push_back(ERR_CODE_REASON(e) & 0xFFF);
        }
    }
    return out;
}

TEST_F(Pkcs12, BagAttributes) {
    Cert x = cert("rsa");
    ASSERT_NE(x, nullptr);
    Bag bag(PKCS12_SAFEBAG_create_cert(x.get()));
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(NID_certBag, PKCS12_SAFEBAG_get_nid(bag.get()));
    EXPECT_EQ(NID_x509Certificate, PKCS12_SAFEBAG_get_bag_nid(bag.get()));
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get0_bag_obj(bag.get()));
    Cert back(PKCS12_SAFEBAG_get1_cert(bag.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(cert_der(x.get()), cert_der(back.get()));
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get1_crl(bag.get()));

    // A name from UTF-8 is a BMPString read back as UTF-8; a second one is
    // refused.
    ASSERT_EQ(1, PKCS12_add_friendlyname_utf8(bag.get(), "caf\xc3\xa9", -1));
    const ASN1_TYPE *fn = PKCS12_SAFEBAG_get0_attr(bag.get(), NID_friendlyName);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(V_ASN1_BMPSTRING, fn->type);
    char *name = PKCS12_get_friendlyname(bag.get());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ("caf\xc3\xa9", name);
    KOVREL_free(name);
    EXPECT_EQ(0, PKCS12_add_friendlyname_asc(bag.get(), "again", -1));
    EXPECT_TRUE(queue_has(ERR_LIB_X509, X509_R_DUPLICATE_ATTRIBUTE));

    const unsigned char uni[] = {0x00, 'A', 0x00, 'b', 0x00, 0x00};
    Bag other(PKCS12_SAFEBAG_create_cert(x.get()));
    ASSERT_EQ(1, PKCS12_add_friendlyname_uni(other.get(), uni, -1));
    name = PKCS12_get_friendlyname(other.get());
    EXPECT_STREQ("Ab", name);
    KOVREL_free(name);
    ASSERT_EQ(1, PKCS12_add_localkeyid(other.get(), const_cast<unsigned char *>(uni), 4));
    const ASN1_TYPE *kid = PKCS12_SAFEBAG_get0_attr(other.get(), NID_localKeyID);
    ASSERT_NE(kid, nullptr);
    EXPECT_EQ(V_ASN1_OCTET_STRING, kid->type);
    EXPECT_EQ(4, kid->value.octet_string->length);

    // Secrets: only OCTET STRING values; a key bag has no inner value type.
    const unsigned char secret[] = {1, 2, 3};
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_create_secret(NID_pkcs7_data, V_ASN1_UTF8STRING, secret, 3));
    EXPECT_EQ(PKCS12_R_INVALID_TYPE, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    Bag sb(PKCS12_SAFEBAG_create_secret(NID_pkcs7_data, V_ASN1_OCTET_STRING, secret, 3));
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(NID_pkcs7_data, PKCS12_SAFEBAG_get_bag_nid(sb.get()));
    const ASN1_TYPE *obj = PKCS12_SAFEBAG_get0_bag_obj(sb.get());
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(V_ASN1_OCTET_STRING, obj->type);

    Key k = key("rsa");
    Bag kb(PKCS12_SAFEBAG_create0_p8inf(EVP_PKEY2PKCS8(k.get())));
    ASSERT_NE(kb, nullptr);
    EXPECT_EQ(-1, PKCS12_SAFEBAG_get_bag_nid(kb.get()));
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get0_bag_type(kb.get()));
    EXPECT_NE(nullptr, PKCS12_SAFEBAG_get0_p8inf(kb.get()));
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get0_pkcs8(kb.get()));
    ASSERT_EQ(1, PKCS8_add_keyusage(const_cast<PKCS8_PRIV_KEY_INFO *>(PKCS12_SAFEBAG_get0_p8inf(kb.get())), 0x80));
    const ASN1_TYPE *ku =
        PKCS8_get_attr(const_cast<PKCS8_PRIV_KEY_INFO *>(PKCS12_SAFEBAG_get0_p8inf(kb.get())), NID_keyUsage);
    ASSERT_NE(ku, nullptr);
    EXPECT_EQ(V_ASN1_BIT_STRING, ku->type);

    // The bag survives its own encoding.
    unsigned char *der = nullptr;
    const int n = i2d_PKCS12_SAFEBAG(other.get(), &der);
    ASSERT_GT(n, 0);
    const unsigned char *p = der;
    Bag again(d2i_PKCS12_SAFEBAG(nullptr, &p, n));
    KOVREL_free(der);
    ASSERT_NE(again, nullptr);
    name = PKCS12_get_friendlyname(again.get());
    EXPECT_STREQ("Ab", name);
    KOVREL_free(name);
}

// Only a shrouded key bag is decrypted as an EncryptedPrivateKeyInfo: a key
// bag or a certificate bag is refused, not read as the wrong record.
TEST_F(Pkcs12, DecryptSkeyChecksTheBagType) {
    Key k = key("p256");
    Cert x = cert("p256");
    Bag kb(PKCS12_SAFEBAG_create0_p8inf(EVP_PKEY2PKCS8(k.get())));
    Bag cb(PKCS12_SAFEBAG_create_cert(x.get()));
    for (const PKCS12_SAFEBAG *bag : {kb.get(), cb.get()}) {
        ERR_clear_all();
        EXPECT_EQ(nullptr, PKCS12_decrypt_skey(bag, "pw", 2));
        const auto e = kvrl_test::oldest_error();
        EXPECT_EQ(ERR_LIB_PKCS12, e.lib);
        EXPECT_EQ(PKCS12_R_INVALID_TYPE, e.reason);
    }
    kvrl_test::p12::Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8free;
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(k.get());
    Bag sb(PKCS12_SAFEBAG_encrypt_pkcs8(NID_AES_128_CBC, "pw", 2, nullptr, 0, 10, p8));
    p8free(p8);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(NID_pkcs8ShroudedKeyBag, PKCS12_SAFEBAG_get_nid(sb.get()));
    EXPECT_EQ(NID_PBES2, OBJ_obj2nid(PKCS12_SAFEBAG_get0_pkcs8(sb.get())->algor->algorithm));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> back(
        PKCS12_decrypt_skey(sb.get(), "pw", 2));
    EXPECT_NE(back, nullptr);
}

TEST_F(Pkcs12, SafesPackAndUnpack) {
    EXPECT_EQ(nullptr, PKCS12_init(NID_pkcs7_signedData));
    EXPECT_EQ(PKCS12_R_UNSUPPORTED_PKCS12_MODE, kvrl_test::oldest_error().reason);
    ERR_clear_all();

    Cert x = cert("sub");
    KOVREL_SK *bags = nullptr;
    ASSERT_NE(nullptr, PKCS12_add_cert(&bags, x.get()));
    const struct {
        int nid;
        int alg;
    } rows[] = {{NID_AES_256_CBC, NID_PBES2},
                {NID_PBE_SHA1_RC2_40, NID_PBE_SHA1_RC2_40},
                {NID_PBE_SHA1_3DES, NID_PBE_SHA1_3DES}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.nid);
        PKCS7 *p7 = PKCS12_pack_p7encdata(r.nid, "secret", 6, nullptr, 0, 100, bags);
        ASSERT_NE(p7, nullptr) << kvrl_test::oldest_error().lib << "/" << kvrl_test::oldest_error().reason << " "
                               << kvrl_test::oldest_error().data;
        EXPECT_EQ(r.alg, OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm));
        // Not data: no bags, and the reason says so; as encrypted data it
        // opens with its password only.
        EXPECT_EQ(nullptr, PKCS12_unpack_p7data(p7));
        EXPECT_EQ(PKCS12_R_CONTENT_TYPE_NOT_DATA, kvrl_test::oldest_error().reason);
        ERR_clear_all();
        KOVREL_SK *back = PKCS12_unpack_p7encdata(p7, "secret", 6);
        ASSERT_EQ(1, KOVREL_sk_count(back));
        Cert got(PKCS12_SAFEBAG_get1_cert(static_cast<PKCS12_SAFEBAG *>(KOVREL_sk_get(back, 0))));
        EXPECT_EQ(cert_der(x.get()), cert_der(got.get()));
        KOVREL_sk_release_all(back, free_bag_entry);
        // (A wrong key's padding may pass by chance: then the decoding fails.)
        EXPECT_EQ(nullptr, PKCS12_unpack_p7encdata(p7, "wrong", 5));
        EXPECT_NE(0u, ERR_peek_oldest_code());
        ERR_clear_all();
        PKCS7_free(p7);
    }
    PKCS7 *data = PKCS12_pack_p7data(bags);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(nullptr, PKCS12_unpack_p7encdata(data, "secret", 6));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    PKCS7_free(data);
    KOVREL_sk_release_all(bags, free_bag_entry);
}

TEST_F(Pkcs12, ClassicMac) {
    Cert x = cert("rsa");
    P12 p12 = data_container(x.get());
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(0, PKCS12_has_mac(p12.get()));
    EXPECT_EQ(0, PKCS12_verify_mac(p12.get(), "pw", 2));
    EXPECT_EQ(PKCS12_R_MAC_ABSENT, kvrl_test::oldest_error().reason);
    ERR_clear_all();

    // Count 1 writes no iterations field; verification then reads 1.
    ASSERT_EQ(1, PKCS12_set_mac(p12.get(), "pw", 2, nullptr, 0, 1, nullptr));
    const ASN1_OCTET_STRING *mac = nullptr, *salt = nullptr;
    const X509_ALGOR *alg = nullptr;
    const ASN1_INTEGER *iter = nullptr;
    PKCS12_get0_mac(&mac, &alg, &salt, &iter, p12.get());
    EXPECT_EQ(nullptr, iter);
    EXPECT_EQ(16, salt->length);
    EXPECT_EQ(32, mac->length);
    EXPECT_EQ(NID_SHA256, OBJ_obj2nid(alg->algorithm));
    P12 back = from_der(der_of(p12.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(1, PKCS12_verify_mac(back.get(), "pw", 2));
    // A wrong password is a plain no, without an error.
    EXPECT_EQ(0, PKCS12_verify_mac(back.get(), "pW", 2));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // The empty password (00 00) and the absent one differ.
    ASSERT_EQ(1, PKCS12_set_mac(p12.get(), "", 0, nullptr, 0, 0, EVP_sha1()));
    PKCS12_get0_mac(&mac, &alg, &salt, &iter, p12.get());
    EXPECT_EQ(2048, ASN1_INTEGER_get(iter));
    EXPECT_EQ(20, mac->length);
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "", 0));
    EXPECT_EQ(0, PKCS12_verify_mac(p12.get(), nullptr, 0));

    // The MAC is the HMAC of the content under the PKCS#12 KDF's MAC key.
    unsigned char key[20], out[EVP_MAX_MD_SIZE];
    unsigned int outlen = 0;
    ASSERT_EQ(1, PKCS12_key_gen_utf8("", 0, salt->data, salt->length, PKCS12_MAC_ID, 2048, 20, key, EVP_sha1()));
    ASSERT_NE(nullptr, HMAC(EVP_sha1(), key, 20, p12->authsafes->d.data->data,
                            static_cast<size_t>(p12->authsafes->d.data->length), out, &outlen));
    EXPECT_EQ(0, std::memcmp(out, mac->data, 20));
}

// A PBMAC1 container made in an application's own library context
// verifies there even when the default context offers no algorithms (as
// with only the "null" provider active): the key derivation runs in the
// container's context, as the MAC itself does.
TEST(Pkcs12OwnContext, Pbmac1VerifiesInTheContainersContext) {
    kvrl_test::Opener opener;
    KVRL_PROVIDER *null_prov = KVRL_PROVIDER_activate_by_name(nullptr, "null");
    ASSERT_NE(null_prov, nullptr);
    KVRL_LIB_CTX *lc = KVRL_LIB_CTX_new();
    ASSERT_NE(lc, nullptr);
    KOVREL_SK *bags = KOVREL_sk_create();
    KOVREL_SK *safes = KOVREL_sk_create();
    PKCS7 *p7 = PKCS12_pack_p7data(bags);
    ASSERT_NE(p7, nullptr);
    ASSERT_GT(KOVREL_sk_append(safes, p7), 0);
    P12 p12(PKCS12_add_safes_ex(safes, 0, lc, nullptr));
    ASSERT_NE(p12, nullptr);
    ASSERT_EQ(1, PKCS12_set_pbmac1_pbkdf2(p12.get(), "1234", 4, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "1234", 4));
    EXPECT_EQ(0, PKCS12_verify_mac(p12.get(), "4321", 4));
    // The default context really has nothing to offer.
    EXPECT_EQ(nullptr, EVP_MD_fetch(nullptr, "SHA256", nullptr));
    p12.reset();
    KOVREL_sk_release_all(bags, free_bag_entry);
    KOVREL_sk_release_all(safes, free_safe_entry);
    KVRL_LIB_CTX_free(lc);
    KVRL_PROVIDER_release(null_prov);
    ERR_clear_all();
}

// PBMAC1 (RFC 9579): made without a salt, the container verifies (one salt
// serves PBKDF2 and MacData); the PBKDF2 key length and a missing PRF are
// read as the parameters say.
TEST_F(Pkcs12, Pbmac1) {
    Cert x = cert("rsa");
    P12 p12 = data_container(x.get());
    ASSERT_NE(p12, nullptr);
    ASSERT_EQ(1, PKCS12_set_pbmac1_pbkdf2(p12.get(), "1234", 4, nullptr, 0, 0, nullptr, nullptr));
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *salt = nullptr;
    PKCS12_get0_mac(nullptr, &alg, &salt, nullptr, p12.get());
    EXPECT_EQ(NID_PBMAC1, OBJ_obj2nid(alg->algorithm));
    std::unique_ptr<PBKDF2PARAM, Deleter<PBKDF2PARAM, PBKDF2PARAM_free>> kdf(PBMAC1_get1_pbkdf2_param(alg));
    ASSERT_NE(kdf, nullptr);
    EXPECT_EQ(32, ASN1_INTEGER_get(kdf->keylength));
    EXPECT_EQ(2048, ASN1_INTEGER_get(kdf->iter));
    ASSERT_EQ(V_ASN1_OCTET_STRING, kdf->salt->type);
    EXPECT_EQ(0, ASN1_STRING_cmp(kdf->salt->value.octet_string, salt));
    P12 back = from_der(der_of(p12.get()));
    EXPECT_EQ(1, PKCS12_verify_mac(back.get(), "1234", 4));
    EXPECT_EQ(0, PKCS12_verify_mac(back.get(), "1235", 4));

    EXPECT_EQ(0, PKCS12_set_pbmac1_pbkdf2(p12.get(), "1234", 4, nullptr, -1, 0, nullptr, nullptr));
    EXPECT_EQ(PKCS12_R_INVALID_SALT_LENGTH, kvrl_test::oldest_error().reason);
    ERR_clear_all();

    // HMAC-SHA-512 over PBKDF2 with HMAC-SHA-1; then the PRF left out,
    // which means hmacWithSHA1 again; then a 16-byte key, refused.
    ASSERT_EQ(1, PKCS12_set_pbmac1_pbkdf2(p12.get(), "1234", 4, nullptr, 0, 5, EVP_sha512(), "SHA1"));
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "1234", 4));
    auto rewrite = [&](auto &&edit) {
        X509_ALGOR *a = p12->mac->dinfo->algor;
        PBMAC1PARAM *pm = static_cast<PBMAC1PARAM *>(ASN1_TYPE_unpack_sequence(PBMAC1PARAM_it(), a->parameter));
        ASSERT_NE(pm, nullptr);
        PBKDF2PARAM *kp =
            static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(PBKDF2PARAM_it(), pm->keyDerivationFunc->parameter));
        ASSERT_NE(kp, nullptr);
        edit(kp);
        ASSERT_NE(nullptr, ASN1_TYPE_pack_sequence(PBKDF2PARAM_it(), kp, &pm->keyDerivationFunc->parameter));
        ASSERT_NE(nullptr, ASN1_TYPE_pack_sequence(PBMAC1PARAM_it(), pm, &a->parameter));
        PBKDF2PARAM_free(kp);
        PBMAC1PARAM_free(pm);
    };
    rewrite([](PBKDF2PARAM *kp) {
        X509_ALGOR_free(kp->prf);
        kp->prf = nullptr;
    });
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "1234", 4));
    rewrite([](PBKDF2PARAM *kp) { ASN1_INTEGER_set(kp->keylength, 16); });
    EXPECT_EQ(0, PKCS12_verify_mac(p12.get(), "1234", 4));
    const auto e = kvrl_test::oldest_error();
    EXPECT_EQ(PKCS12_R_PARSE_ERROR, e.reason);
    EXPECT_EQ("Invalid Key length (16 is not in the range 20..64)", e.data);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR));
}

// Creation with every default: the certificate safe encrypted with PBES2
// and AES-256-CBC, the key safe plain data with a PBES2-shrouded key, both
// bags with the certificate's SHA-1 digest as local key id, a SHA-256 MAC
// of 2048 iterations.
TEST_F(Pkcs12, CreateDefaults) {
    Chain c;
    P12 p12(PKCS12_create("pw", "leaf", c.k.get(), c.leaf.get(), nullptr, 0, 0, 0, 0, 0));
    ASSERT_NE(p12, nullptr);
    const ASN1_OCTET_STRING *salt = nullptr;
    const X509_ALGOR *alg = nullptr;
    const ASN1_INTEGER *iter = nullptr;
    PKCS12_get0_mac(nullptr, &alg, &salt, &iter, p12.get());
    EXPECT_EQ(NID_SHA256, OBJ_obj2nid(alg->algorithm));
    EXPECT_EQ(2048, ASN1_INTEGER_get(iter));
    EXPECT_EQ(16, salt->length);

    KOVREL_SK *safes = PKCS12_unpack_authsafes(p12.get());
    ASSERT_EQ(2, KOVREL_sk_count(safes));
    auto *s0 = static_cast<PKCS7 *>(KOVREL_sk_get(safes, 0));
    auto *s1 = static_cast<PKCS7 *>(KOVREL_sk_get(safes, 1));
    ASSERT_EQ(NID_pkcs7_encryptedData, OBJ_obj2nid(s0->type));
    EXPECT_EQ(NID_pkcs7_data, OBJ_obj2nid(s1->type));
    kvrl::pkcs12::PbeParams pp;
    ASSERT_TRUE(kvrl::pkcs12::read_pbe_params(s0->d.encrypted->enc_data->algorithm, &pp));
    EXPECT_EQ(NID_hmacWithSHA256, pp.nid);
    EXPECT_EQ(NID_AES_256_CBC, pp.cipher);
    EXPECT_EQ(2048, pp.iter);
    EXPECT_EQ(16, pp.saltlen);
    KOVREL_sk_release_all(safes, free_safe_entry);

    unsigned char digest[20];
    unsigned int dlen = 0;
    ASSERT_EQ(1, X509_digest(c.leaf.get(), EVP_sha1(), digest, &dlen));
    auto views = safes_of(p12.get(), "pw");
    ASSERT_EQ(2u, views.size());
    for (const auto &v : views) {
        ASSERT_EQ(1, KOVREL_sk_count(v.bags));
        auto *bag = static_cast<PKCS12_SAFEBAG *>(KOVREL_sk_get(v.bags, 0));
        const ASN1_TYPE *kid = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        ASSERT_NE(kid, nullptr);
        ASSERT_EQ(20, kid->value.octet_string->length);
        EXPECT_EQ(0, std::memcmp(digest, kid->value.octet_string->data, 20));
        char *name = PKCS12_get_friendlyname(bag);
        EXPECT_STREQ("leaf", name);
        KOVREL_free(name);
    }
    auto *kb = static_cast<PKCS12_SAFEBAG *>(KOVREL_sk_get(views[1].bags, 0));
    ASSERT_EQ(NID_pkcs8ShroudedKeyBag, PKCS12_SAFEBAG_get_nid(kb));
    ASSERT_TRUE(kvrl::pkcs12::read_pbe_params(PKCS12_SAFEBAG_get0_pkcs8(kb)->algor, &pp));
    EXPECT_EQ(NID_AES_256_CBC, pp.cipher);
    free_views(views);

    EXPECT_EQ(nullptr, PKCS12_create("pw", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0));
    EXPECT_EQ(PKCS12_R_INVALID_NULL_ARGUMENT, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    // A key that is not the certificate's.
    Key other = key("p256");
    EXPECT_EQ(nullptr, PKCS12_create("pw", nullptr, other.get(), c.leaf.get(), nullptr, 0, 0, 0, 0, 0));
}

// Containers of every layout parse back to the key, the certificate that
// matches it and the CA certificates in file order, with the passwords
// that fit them: an empty password and an absent one are both tried.
TEST_F(Pkcs12, CreateThenParse) {
    Chain c;
    const struct {
        const char *label;
        const char *pass;
        int nid_key, nid_cert, mac_iter;
        std::vector<const char *> opens, refuses;
    } rows[] = {
        {"defaults", "pass word", 0, 0, 0, {"pass word"}, {"pass", "", nullptr}},
        {"3des keys, rc2-40 certs", "pw", NID_PBE_SHA1_3DES, NID_PBE_SHA1_RC2_40, 0, {"pw"}, {"pW"}},
        {"plain", "pw", -1, -1, 0, {"pw"}, {"x"}},
        {"no mac", "pw", 0, 0, -1, {"pw"}, {"x", ""}},
        {"empty password", "", 0, 0, 0, {"", nullptr}, {"x"}},
        {"absent password", nullptr, 0, 0, 0, {"", nullptr}, {"x"}},
        {"empty password, no mac", "", NID_PBE_SHA1_3DES, 0, -1, {"", nullptr}, {"x"}},
        {"absent password, no mac", nullptr, 0, NID_PBE_SHA1_3DES, -1, {"", nullptr}, {"x"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        P12 made(PKCS12_create(r.pass, "friend", c.k.get(), c.leaf.get(), c.ca.sk, r.nid_key, r.nid_cert, 10,
                               r.mac_iter, 0));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(r.mac_iter != -1, PKCS12_has_mac(made.get()) == 1);
        P12 p12 = from_der(der_of(made.get()));
        ASSERT_NE(p12, nullptr);
        for (const char *pass : r.opens) {
            SCOPED_TRACE(pass != nullptr ? pass : "(null)");
            EVP_PKEY *k = nullptr;
            X509 *x = nullptr;
            CertList ca;
            ASSERT_EQ(1, PKCS12_parse(p12.get(), pass, &k, &x, &ca.sk));
            Key kk(k);
            Cert xx(x);
            ASSERT_NE(x, nullptr);
            EXPECT_EQ(cert_der(c.leaf.get()), cert_der(x));
            EXPECT_EQ(1, X509_check_private_key(x, k));
            int len = 0;
            const unsigned char *alias = X509_get0_alias(x, &len);
            EXPECT_EQ("friend", std::string(reinterpret_cast<const char *>(alias), static_cast<size_t>(len)));
            ASSERT_EQ(2, ca.count());
            EXPECT_EQ(cert_der(c.sub.get()), cert_der(ca.at(0)));
            EXPECT_EQ(cert_der(c.root.get()), cert_der(ca.at(1)));
        }
        for (const char *pass : r.refuses) {
            SCOPED_TRACE(pass != nullptr ? pass : "(null)");
            ERR_clear_all();
            EVP_PKEY *k = reinterpret_cast<EVP_PKEY *>(1);
            X509 *x = reinterpret_cast<X509 *>(1);
            KOVREL_SK *ca = nullptr;
            EXPECT_EQ(0, PKCS12_parse(p12.get(), pass, &k, &x, &ca));
            EXPECT_EQ(nullptr, k);
            EXPECT_EQ(nullptr, x);
            EXPECT_EQ(nullptr, ca);
            if (r.mac_iter != -1) {
                EXPECT_TRUE(queue_has(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE));
            } else {
                EXPECT_NE(0u, ERR_peek_oldest_code());
            }
        }
    }
}

// The first key of a file is the one returned; a later one is never
// decrypted (here it could not be: another password shrouds it).  A
// caller's CA list keeps its entries when parsing fails, and MAC-less
// containers are read without a MAC check.
TEST_F(Pkcs12, ParseKeysAndCaList) {
    Chain c;
    Key second = key("p256");
    KOVREL_SK *bags = nullptr, *safes = nullptr;
    ASSERT_NE(nullptr, PKCS12_add_cert(&bags, c.leaf.get()));
    ASSERT_NE(nullptr, PKCS12_add_cert(&bags, c.sub.get()));
    ASSERT_EQ(1, PKCS12_add_safe(&safes, bags, -1, 0, nullptr));
    KOVREL_sk_release_all(bags, free_bag_entry);
    bags = nullptr;
    ASSERT_NE(nullptr, PKCS12_add_key(&bags, c.k.get(), 0, 10, NID_PBE_SHA1_3DES, "right"));
    ASSERT_NE(nullptr, PKCS12_add_key(&bags, second.get(), 0, 10, NID_PBE_SHA1_3DES, "other"));
    ASSERT_EQ(1, PKCS12_add_safe(&safes, bags, -1, 0, nullptr));
    KOVREL_sk_release_all(bags, free_bag_entry);
    P12 p12(PKCS12_add_safes(safes, 0));
    KOVREL_sk_release_all(safes, free_safe_entry);
    ASSERT_NE(p12, nullptr);

    EVP_PKEY *k = nullptr;
    X509 *x = nullptr;
    CertList ca;
    ASSERT_EQ(1, PKCS12_parse(p12.get(), "right", &k, &x, &ca.sk));
    Key kk(k);
    Cert xx(x);
    EXPECT_EQ(1, X509_check_private_key(c.leaf.get(), k));
    EXPECT_EQ(cert_der(c.leaf.get()), cert_der(x));
    ASSERT_EQ(1, ca.count());
    EXPECT_EQ(cert_der(c.sub.get()), cert_der(ca.at(0)));

    // A wrong password fails at the key (no MAC to check first): the
    // caller's list keeps exactly its entries.
    X509_up_ref(c.root.get());
    CertList mine;
    mine.sk = KOVREL_sk_create();
    KOVREL_sk_append(mine.sk, c.root.get());
    KOVREL_SK *before = mine.sk;
    EVP_PKEY *k2 = nullptr;
    X509 *x2 = nullptr;
    EXPECT_EQ(0, PKCS12_parse(p12.get(), "wrong", &k2, &x2, &mine.sk));
    EXPECT_EQ(before, mine.sk);
    ASSERT_EQ(1, mine.count());
    EXPECT_EQ(c.root.get(), mine.at(0));
    EXPECT_EQ(nullptr, k2);
    EXPECT_EQ(nullptr, x2);
    EXPECT_NE(0u, ERR_peek_oldest_code());
    ERR_clear_all();

    // Without a key output every certificate goes to the CA list.
    EXPECT_EQ(1, PKCS12_parse(p12.get(), "wrong", nullptr, nullptr, &mine.sk));
    EXPECT_EQ(3, mine.count());
    EXPECT_EQ(0, PKCS12_parse(nullptr, "x", nullptr, nullptr, nullptr));
    EXPECT_EQ(PKCS12_R_INVALID_NULL_PKCS12_POINTER, kvrl_test::oldest_error().reason);
}

// The per-bag callback: -1 fails the creation, 0 drops the bag (a dropped
// key bag leaves an empty data safe), other values keep it.
TEST_F(Pkcs12, CreateCallback) {
    Chain c;
    struct Script {
        int on_cert, on_ca, on_key;
        int calls = 0;
    };
    auto cb = [](PKCS12_SAFEBAG *bag, void *arg) -> int {
        auto *s = static_cast<Script *>(arg);
        ++s->calls;
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_certBag) {
            return s->on_key;
        }
        char *name = PKCS12_get_friendlyname(bag);
        const bool leaf = name != nullptr && std::strcmp(name, "leaf") == 0;
        KOVREL_free(name);
        return leaf ? s->on_cert : s->on_ca;
    };
    Script fail_ca{1, -1, 1};
    EXPECT_EQ(nullptr, PKCS12_create_ex2("pw", "leaf", c.k.get(), c.leaf.get(), c.ca.sk, 0, 0, 10, 10, 0, nullptr,
                                         nullptr, cb, &fail_ca));
    EXPECT_EQ(PKCS12_R_CALLBACK_FAILED, kvrl_test::oldest_error().reason);
    EXPECT_EQ(2, fail_ca.calls);
    ERR_clear_all();

    Script drop{1, 0, 0};
    P12 p12(PKCS12_create_ex2("pw", "leaf", c.k.get(), c.leaf.get(), c.ca.sk, 0, 0, 10, 10, 0, nullptr, nullptr, cb,
                              &drop));
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(4, drop.calls);
    auto views = safes_of(p12.get(), "pw");
    ASSERT_EQ(2u, views.size());
    EXPECT_EQ(1, KOVREL_sk_count(views[0].bags));
    EXPECT_EQ(NID_pkcs7_data, views[1].type);
    EXPECT_EQ(0, KOVREL_sk_count(views[1].bags));
    free_views(views);
    EVP_PKEY *k = nullptr;
    X509 *x = nullptr;
    ASSERT_EQ(1, PKCS12_parse(p12.get(), "pw", &k, &x, nullptr));
    EXPECT_EQ(nullptr, k);
    Cert xx(x);
    EXPECT_EQ(nullptr, x);  // no key: the certificate goes to the CA list, which is not wanted
}

// Re-keying keeps every algorithm (the PBES2 certificate safe of the
// defaults included) and opens under the new password only; a wrong old
// password changes nothing.
TEST_F(Pkcs12, NewPassword) {
    Chain c;
    const struct {
        int nid_key, nid_cert, mac_iter;
    } rows[] = {{0, 0, 0}, {NID_PBE_SHA1_3DES, NID_PBE_SHA1_RC2_40, 0}, {0, NID_AES_128_CBC, -1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.nid_cert);
        P12 p12(
            PKCS12_create("old", nullptr, c.k.get(), c.leaf.get(), c.ca.sk, r.nid_key, r.nid_cert, 10, r.mac_iter, 0));
        ASSERT_NE(p12, nullptr);
        const Bytes before = der_of(p12.get());
        if (r.mac_iter != -1) {
            EXPECT_EQ(0, PKCS12_newpass(p12.get(), "wrong", "new"));
            EXPECT_EQ(PKCS12_R_MAC_VERIFY_FAILURE, kvrl_test::oldest_error().reason);
            EXPECT_EQ(before, der_of(p12.get()));
            ERR_clear_all();
        }
        ASSERT_EQ(1, PKCS12_newpass(p12.get(), "old", "new"));
        EXPECT_NE(before, der_of(p12.get()));
        P12 back = from_der(der_of(p12.get()));
        EVP_PKEY *k = nullptr;
        X509 *x = nullptr;
        CertList ca;
        ASSERT_EQ(1, PKCS12_parse(back.get(), "new", &k, &x, &ca.sk));
        Key kk(k);
        Cert xx(x);
        EXPECT_EQ(1, X509_check_private_key(c.leaf.get(), k));
        EXPECT_EQ(2, ca.count());
        EXPECT_EQ(0, PKCS12_parse(back.get(), "old", nullptr, nullptr, nullptr));
        ERR_clear_all();
        KOVREL_SK *safes = PKCS12_unpack_authsafes(back.get());
        kvrl::pkcs12::PbeParams pp;
        ASSERT_TRUE(kvrl::pkcs12::read_pbe_params(
            static_cast<PKCS7 *>(KOVREL_sk_get(safes, 0))->d.encrypted->enc_data->algorithm, &pp));
        if (r.nid_cert == NID_PBE_SHA1_RC2_40) {
            EXPECT_EQ(NID_PBE_SHA1_RC2_40, pp.nid);
        } else {
            EXPECT_EQ(NID_hmacWithSHA256, pp.nid);
            EXPECT_EQ(r.nid_cert == 0 ? NID_AES_256_CBC : r.nid_cert, pp.cipher);
        }
        EXPECT_EQ(10, pp.iter);
        KOVREL_sk_release_all(safes, free_safe_entry);
    }
    // A PBMAC1 container cannot take a new classic MAC: it keeps its content.
    P12 p12(PKCS12_create("old", nullptr, c.k.get(), c.leaf.get(), nullptr, 0, 0, 10, -1, 0));
    ASSERT_EQ(1, PKCS12_set_pbmac1_pbkdf2(p12.get(), "old", 3, nullptr, 0, 10, nullptr, nullptr));
    const Bytes before = der_of(p12.get());
    EXPECT_EQ(0, PKCS12_newpass(p12.get(), "old", "new"));
    EXPECT_EQ((std::vector<int>{PKCS12_R_UNKNOWN_DIGEST_ALGORITHM, PKCS12_R_PARSE_ERROR}), pkcs12_reasons());
    EXPECT_EQ(before, der_of(p12.get()));
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "old", 3));
}

// A key shrouded inside nested safe contents is parsed like any other, and
// re-keying reaches it: afterwards it opens under the new password only.
TEST_F(Pkcs12, NestedSafeContents) {
    Chain c;
    KOVREL_SK *inner = nullptr, *outer = nullptr, *safes = nullptr;
    ASSERT_NE(nullptr, PKCS12_add_cert(&inner, c.leaf.get()));
    ASSERT_NE(nullptr, PKCS12_add_key(&inner, c.k.get(), 0, 10, NID_PBE_SHA1_3DES, "old"));
    PKCS12_SAFEBAG *nest = PKCS12_SAFEBAG_new();
    ASSERT_NE(nest, nullptr);
    nest->type = OBJ_nid2obj(NID_safeContentsBag);
    nest->value.safes = inner;
    EXPECT_EQ(inner, PKCS12_SAFEBAG_get0_safes(nest));
    ASSERT_NE(nullptr, outer = KOVREL_sk_create());
    ASSERT_EQ(1, KOVREL_sk_append(outer, nest));
    ASSERT_EQ(1, PKCS12_add_safe(&safes, outer, -1, 0, nullptr));
    KOVREL_sk_release_all(outer, free_bag_entry);
    P12 p12(PKCS12_add_safes(safes, 0));
    KOVREL_sk_release_all(safes, free_safe_entry);
    ASSERT_NE(p12, nullptr);
    ASSERT_EQ(1, PKCS12_set_mac(p12.get(), "old", 3, nullptr, 0, 10, nullptr));
    ASSERT_EQ(1, PKCS12_newpass(p12.get(), "old", "new"));
    P12 back = from_der(der_of(p12.get()));
    EVP_PKEY *k = nullptr;
    X509 *x = nullptr;
    ASSERT_EQ(1, PKCS12_parse(back.get(), "new", &k, &x, nullptr));
    Key kk(k);
    Cert xx(x);
    EXPECT_EQ(1, X509_check_private_key(c.leaf.get(), k));
    EXPECT_EQ(cert_der(c.leaf.get()), cert_der(x));
}

// A friendlyName that is not a BMPString, or a localKeyID that is not an
// OCTET STRING, stops parsing with one "parse error".
TEST_F(Pkcs12, ParseRefusesMistypedBagAttributes) {
    Chain c;
    for (const int nid : {NID_friendlyName, NID_localKeyID}) {
        SCOPED_TRACE(nid);
        Bag bag(PKCS12_SAFEBAG_create_cert(c.leaf.get()));
        ASSERT_NE(bag, nullptr);
        ASN1_OBJECT *wrong = OBJ_nid2obj(NID_SHA256);
        ASSERT_EQ(1,
                  PKCS12_add1_attr_by_NID(bag.get(), nid, V_ASN1_OBJECT, reinterpret_cast<unsigned char *>(wrong), -1));
        KOVREL_SK *bags = KOVREL_sk_create();
        KOVREL_SK *safes = nullptr;
        ASSERT_EQ(1, KOVREL_sk_append(bags, bag.release()));
        ASSERT_EQ(1, PKCS12_add_safe(&safes, bags, -1, 0, nullptr));
        KOVREL_sk_release_all(bags, free_bag_entry);
        P12 p12(PKCS12_add_safes(safes, 0));
        KOVREL_sk_release_all(safes, free_safe_entry);
        ASSERT_NE(p12, nullptr);
        X509 *x = nullptr;
        KOVREL_SK *ca = nullptr;
        ERR_clear_all();
        EXPECT_EQ(0, PKCS12_parse(p12.get(), "pw", nullptr, &x, &ca));
        EXPECT_EQ(nullptr, ca);
        EXPECT_EQ(std::vector<int>{PKCS12_R_PARSE_ERROR}, pkcs12_reasons());
    }
}

TEST_F(Pkcs12, BioFormsAndContext) {
    Chain c;
    P12 p12(PKCS12_create_ex("pw", nullptr, c.k.get(), c.leaf.get(), nullptr, 0, 0, 10, 10, 0, nullptr,
                             "provider=default"));
    ASSERT_NE(p12, nullptr);
    EXPECT_STREQ("provider=default", kvrl_pkcs7_ctx_get0_propq(kvrl_pkcs12_get0_pkcs7ctx(p12.get())));
    KOVREL_SK *safes = PKCS12_unpack_authsafes(p12.get());
    ASSERT_EQ(2, KOVREL_sk_count(safes));
    EXPECT_STREQ("provider=default", static_cast<PKCS7 *>(KOVREL_sk_get(safes, 0))->ctx.propq);
    KOVREL_sk_release_all(safes, free_safe_entry);
    Bio b(BIO_new(BIO_s_mem()));
    ASSERT_EQ(1, i2d_PKCS12_bio(b.get(), p12.get()));
    P12 back(d2i_PKCS12_bio(b.get(), nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(der_of(p12.get()), der_of(back.get()));
}

// No password (text or UTF-16), MAC key or private-key byte is left in a
// released block by creating, verifying, re-keying and parsing.
TEST(Pkcs12Wipe, SecretsAreWiped) {
    kvrl_test::Opener o(true);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        const kvrl_test::BuiltinProviders providers;
        const std::string pass = "PKCS12-PASSWORD-MARKER-0123456789";
        const std::string npass = "PKCS12-NEWPASS-MARKER-9876543210";
        std::string uni;
        for (char ch : pass) {
            uni += '\0';
            uni += ch;
        }
        std::string tail;
        {
            Chain c;
            PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(c.k.get());
            ASSERT_NE(p8, nullptr);
            std::vector<unsigned char> der(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
            unsigned char *p = der.data();
            (void)i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
            PKCS8_PRIV_KEY_INFO_free(p8);
            // The end of the encoding is the CRT coefficient: private.
            tail.assign(reinterpret_cast<const char *>(der.data() + der.size() - 32), 32);
            kvrl_test::g_released.clear();
            P12 p12(PKCS12_create(pass.c_str(), nullptr, c.k.get(), c.leaf.get(), c.ca.sk, NID_PBE_SHA1_3DES, 0, 10, 10,
                                  0));
            ASSERT_NE(p12, nullptr) << kvrl_test::oldest_error().lib << "/" << kvrl_test::oldest_error().reason;
            EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())));
            EVP_PKEY *k = nullptr;
            X509 *x = nullptr;
            ASSERT_EQ(1, PKCS12_parse(p12.get(), pass.c_str(), &k, &x, nullptr));
            EVP_PKEY_release(k);
            X509_free(x);
            ASSERT_EQ(1, PKCS12_newpass(p12.get(), pass.c_str(), npass.c_str()));
        }
        EXPECT_FALSE(kvrl_test::released_holds(pass.substr(0, 20)));
        EXPECT_FALSE(kvrl_test::released_holds(npass.substr(0, 20)));
        EXPECT_FALSE(kvrl_test::released_holds(uni.substr(0, 24)));
        EXPECT_FALSE(kvrl_test::released_holds(tail));
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

}  // namespace
