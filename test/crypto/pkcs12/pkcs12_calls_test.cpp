// PKCS#12 calls not covered by the container tests: the records' own
// codecs and items, bags of every kind with their attribute lists, the MAC
// set up and computed apart, the list builders, and the library-context
// forms, whose context and property query must reach every fetch and every
// object they hand out.
#include "test/crypto/pkcs12/pkcs12_fixtures.h"

#include <kovrel/evp.h>
#include <kovrel/hmac.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/x509_cert.h"
#include "internal/x509_crl.h"

#include "test/support/test_provider.h"

#include <cstring>
#include <functional>

namespace {

using namespace kvrl_test::p12;

using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Sig = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using Algor = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;

// No provider answers this query: a call that passes it on to its fetches
// fails, one that drops it succeeds.
constexpr const char *kNoProvider = "provider=kovrel-none";
// The keyUsage bit for signing, as PKCS8_add_keyusage takes it.
constexpr int kSignUsage = 0x80;

class Pkcs12Calls : public kvrl_test::OpenerTest {
  protected:
    kvrl_test::BuiltinProviders providers_;
    void SetUp() override {
        ASSERT_TRUE(providers_.ok());
        ERR_clear_all();
    }
    void TearDown() override { ERR_clear_all(); }
};

Bytes der_of_item(const void *obj, const ASN1_ITEM *it) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(obj), &out, it);
    Bytes v;
    if (n > 0) {
        v.assign(out, out + n);
    }
    KOVREL_free(out);
    return v;
}

Bytes p8_der(const PKCS8_PRIV_KEY_INFO *p8) { return der_of_item(p8, PKCS8_PRIV_KEY_INFO_it()); }

Crl fixture_crl() {
    const std::string der = file_text(kvrl_test::vector_path("pem_x509/crl.der"));
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    return Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

// The container's content is the DER of its authenticated safe, and a data
// safe's content the DER of its bag list: the exported items read both; the
// record codecs of MacData and of a bag value round-trip.
TEST_F(Pkcs12Calls, RecordsAndItems) {
    Chain c;
    P12 p12(PKCS12_create("pw", "leaf", c.k.get(), c.leaf.get(), c.ca.sk, 0, 0, 10, 10, 0));
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(der_of(p12.get()), der_of_item(p12.get(), PKCS12_it()));

    const ASN1_OCTET_STRING *content = p12->authsafes->d.data;
    const unsigned char *p = content->data;
    auto *safes = reinterpret_cast<KOVREL_SK *>(ASN1_item_d2i(nullptr, &p, content->length, PKCS12_AUTHSAFES_it()));
    ASSERT_NE(safes, nullptr);
    ASSERT_EQ(2, KOVREL_sk_count(safes));
    EXPECT_EQ(NID_pkcs7_encryptedData, OBJ_obj2nid(static_cast<PKCS7 *>(KOVREL_sk_get(safes, 0))->type));
    const PKCS7 *key_safe = static_cast<PKCS7 *>(KOVREL_sk_get(safes, 1));
    ASSERT_EQ(NID_pkcs7_data, OBJ_obj2nid(key_safe->type));
    p = key_safe->d.data->data;
    auto *bags =
        reinterpret_cast<KOVREL_SK *>(ASN1_item_d2i(nullptr, &p, key_safe->d.data->length, PKCS12_SAFEBAGS_it()));
    ASSERT_NE(bags, nullptr);
    ASSERT_EQ(1, KOVREL_sk_count(bags));
    const auto *kb = static_cast<PKCS12_SAFEBAG *>(KOVREL_sk_get(bags, 0));
    EXPECT_EQ(NID_pkcs8ShroudedKeyBag, PKCS12_SAFEBAG_get_nid(kb));
    EXPECT_EQ(der_of_item(kb, PKCS12_SAFEBAG_it()), [&] {
        unsigned char *out = nullptr;
        const int n = i2d_PKCS12_SAFEBAG(kb, &out);
        Bytes v(out, out + (n > 0 ? n : 0));
        KOVREL_free(out);
        return v;
    }());
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(bags), PKCS12_SAFEBAGS_it());
    // Packing the decoded list again gives the same content; a record that
    // is not a data container refuses it.
    P12 repacked(PKCS12_init(NID_pkcs7_data));
    ASSERT_EQ(1, PKCS12_pack_authsafes(repacked.get(), safes));
    EXPECT_EQ(Bytes(content->data, content->data + content->length),
              Bytes(repacked->authsafes->d.data->data,
                    repacked->authsafes->d.data->data + repacked->authsafes->d.data->length));
    P12 blank(PKCS12_new());
    EXPECT_EQ(0, PKCS12_pack_authsafes(blank.get(), safes));
    EXPECT_EQ(PKCS12_R_CONTENT_TYPE_NOT_DATA, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(safes), PKCS12_AUTHSAFES_it());

    // MacData: its codec and item agree, and what comes back verifies.
    unsigned char *mder = nullptr;
    const int mlen = i2d_PKCS12_MAC_DATA(p12->mac, &mder);
    ASSERT_GT(mlen, 0);
    EXPECT_EQ(Bytes(mder, mder + mlen), der_of_item(p12->mac, PKCS12_MAC_DATA_it()));
    p = mder;
    PKCS12_MAC_DATA *mac = d2i_PKCS12_MAC_DATA(nullptr, &p, mlen);
    KOVREL_free(mder);
    ASSERT_NE(mac, nullptr);
    PKCS12_MAC_DATA_free(p12->mac);
    p12->mac = mac;
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "pw", 2));
    // A fresh MacData encodes nothing until filled; a truncated one is refused.
    PKCS12_MAC_DATA *empty = PKCS12_MAC_DATA_new();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(nullptr, empty->iter);
    PKCS12_MAC_DATA_free(empty);
    const Bytes whole = der_of_item(p12->mac, PKCS12_MAC_DATA_it());
    p = whole.data();
    EXPECT_EQ(nullptr, d2i_PKCS12_MAC_DATA(nullptr, &p, static_cast<long>(whole.size() - 1)));
    ERR_clear_all();

    // A bag value (certBag's CertBag): x509Certificate with the DER inside.
    Bag cb(PKCS12_SAFEBAG_create_cert(c.leaf.get()));
    ASSERT_NE(cb, nullptr);
    unsigned char *bder = nullptr;
    const int blen = i2d_PKCS12_BAGS(cb->value.bag, &bder);
    ASSERT_GT(blen, 0);
    EXPECT_EQ(Bytes(bder, bder + blen), der_of_item(cb->value.bag, PKCS12_BAGS_it()));
    p = bder;
    PKCS12_BAGS *bv = d2i_PKCS12_BAGS(nullptr, &p, blen);
    KOVREL_free(bder);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(NID_x509Certificate, OBJ_obj2nid(bv->type));
    EXPECT_EQ(cert_der(c.leaf.get()),
              Bytes(bv->value.x509cert->data, bv->value.x509cert->data + bv->value.x509cert->length));
    PKCS12_BAGS_free(bv);
    PKCS12_BAGS *fresh = PKCS12_BAGS_new();
    ASSERT_NE(fresh, nullptr);
    PKCS12_BAGS_free(fresh);

    // An empty container record is a fresh one, without content or MAC.
    P12 bare(PKCS12_new());
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(0, PKCS12_has_mac(bare.get()));
    PKCS12_PBE_add();  // a no-op: the PBE table always has the algorithms
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Every bag kind with its type, value and the readers that refuse a bag of
// another kind; certificates and CRLs read with a library context carry it.
TEST_F(Pkcs12Calls, BagsOfEveryKind) {
    Cert x = cert("rsa");
    Crl crl = fixture_crl();
    ASSERT_NE(crl, nullptr);
    Key k = key("p256");
    KVRL_LIB_CTX *lc = KVRL_LIB_CTX_new();
    ASSERT_NE(lc, nullptr);

    Bag cb(PKCS12_SAFEBAG_create_cert(x.get()));
    Bag rb(PKCS12_SAFEBAG_create_crl(crl.get()));
    ASSERT_NE(cb, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(NID_certBag, OBJ_obj2nid(PKCS12_SAFEBAG_get0_type(cb.get())));
    EXPECT_EQ(NID_crlBag, OBJ_obj2nid(PKCS12_SAFEBAG_get0_type(rb.get())));
    EXPECT_EQ(NID_x509Crl, PKCS12_SAFEBAG_get_bag_nid(rb.get()));
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get0_type(nullptr));

    // Packing by hand gives the same bag as the constructors.
    Bag by_hand(PKCS12_item_pack_safebag(x.get(), X509_it(), NID_x509Certificate, NID_certBag));
    ASSERT_NE(by_hand, nullptr);
    EXPECT_EQ(der_of_item(cb.get(), PKCS12_SAFEBAG_it()), der_of_item(by_hand.get(), PKCS12_SAFEBAG_it()));

    X509 *xc = PKCS12_SAFEBAG_get1_cert_ex(cb.get(), lc, "provider=default");
    ASSERT_NE(xc, nullptr);
    EXPECT_EQ(cert_der(x.get()), cert_der(xc));
    EXPECT_EQ(lc, xc->libctx);
    EXPECT_STREQ("provider=default", xc->propq);
    X509_free(xc);
    X509_CRL *got = PKCS12_SAFEBAG_get1_crl_ex(rb.get(), lc, "provider=default");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(der_of_item(crl.get(), X509_CRL_it()), der_of_item(got, X509_CRL_it()));
    EXPECT_EQ(lc, got->libctx);
    EXPECT_STREQ("provider=default", got->propq);
    X509_CRL_free(got);
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get1_cert_ex(rb.get(), lc, nullptr));
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get1_crl_ex(cb.get(), lc, nullptr));

    // A shrouded key bag from an encrypted key keeps that record.
    P8 p8(EVP_PKEY2PKCS8(k.get()));
    X509_SIG *sig = PKCS8_encrypt(NID_PBE_SHA1_3DES, nullptr, "pw", 2, nullptr, 0, 10, p8.get());
    ASSERT_NE(sig, nullptr);
    Bag sb(PKCS12_SAFEBAG_create0_pkcs8(sig));
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(NID_pkcs8ShroudedKeyBag, PKCS12_SAFEBAG_get_nid(sb.get()));
    EXPECT_EQ(sig, PKCS12_SAFEBAG_get0_pkcs8(sb.get()));
    P8 back(PKCS12_decrypt_skey_ex(sb.get(), "pw", 2, lc, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(p8_der(p8.get()), p8_der(back.get()));

    // Secrets appended to a list: a secretBag of the given type holding an
    // OCTET STRING of the bytes.
    KOVREL_SK *bags = nullptr;
    const unsigned char secret[] = {0xde, 0xad, 0xbe, 0xef};
    PKCS12_SAFEBAG *s1 = PKCS12_add_secret(&bags, NID_pkcs7_data, secret, 4);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(nullptr, PKCS12_add_secret(&bags, NID_pkcs7_data, secret, 2));
    ASSERT_EQ(2, KOVREL_sk_count(bags));
    EXPECT_EQ(s1, KOVREL_sk_get(bags, 0));
    EXPECT_EQ(NID_secretBag, PKCS12_SAFEBAG_get_nid(s1));
    const ASN1_TYPE *v = PKCS12_SAFEBAG_get0_bag_obj(s1);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(V_ASN1_OCTET_STRING, v->type);
    EXPECT_EQ(Bytes(secret, secret + 4),
              Bytes(v->value.octet_string->data, v->value.octet_string->data + v->value.octet_string->length));
    KOVREL_sk_release_all(bags, free_bag_entry);
    KVRL_LIB_CTX_free(lc);
}

// Attributes by NID, by name and by dotted OID, read from the list; a list
// set on a bag replaces the previous record, whose attributes stay with the
// caller.
TEST_F(Pkcs12Calls, AttributeLists) {
    Cert x = cert("rsa");
    Bag bag(PKCS12_SAFEBAG_create_cert(x.get()));
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get0_attrs(bag.get()));

    const unsigned char id[] = {9, 8, 7};
    ASSERT_EQ(1, PKCS12_add1_attr_by_NID(bag.get(), NID_localKeyID, V_ASN1_OCTET_STRING, id, 3));
    ASSERT_EQ(1, PKCS12_add1_attr_by_txt(bag.get(), "friendlyName", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("by name"), -1));
    ASSERT_EQ(1, PKCS12_add1_attr_by_txt(bag.get(), "1.3.6.1.4.1.99999.1", V_ASN1_OCTET_STRING, id, 1));
    ASSERT_EQ(1, PKCS12_add_CSPName_asc(bag.get(), "Kovrel CSP", -1));
    EXPECT_EQ(0, PKCS12_add1_attr_by_txt(bag.get(), "no such attribute", V_ASN1_OCTET_STRING, id, 1));
    ERR_clear_all();
    EXPECT_EQ(0, PKCS12_add1_attr_by_NID(nullptr, NID_localKeyID, V_ASN1_OCTET_STRING, id, 3));

    const KOVREL_SK *attrs = PKCS12_SAFEBAG_get0_attrs(bag.get());
    ASSERT_EQ(4, KOVREL_sk_count(attrs));
    const ASN1_TYPE *kid = PKCS12_get_attr_gen(attrs, NID_localKeyID);
    ASSERT_NE(kid, nullptr);
    ASSERT_EQ(V_ASN1_OCTET_STRING, kid->type);
    EXPECT_EQ(Bytes(id, id + 3),
              Bytes(kid->value.octet_string->data, kid->value.octet_string->data + kid->value.octet_string->length));
    char *name = PKCS12_get_friendlyname(bag.get());
    EXPECT_STREQ("by name", name);
    KOVREL_free(name);
    const ASN1_TYPE *csp = PKCS12_get_attr_gen(attrs, NID_CSPName);
    ASSERT_NE(csp, nullptr);
    EXPECT_EQ(V_ASN1_BMPSTRING, csp->type);
    ASSERT_EQ(20, csp->value.bmpstring->length);
    EXPECT_EQ(0, std::memcmp(csp->value.bmpstring->data, "\0K\0o\0v", 6));
    EXPECT_EQ(nullptr, PKCS12_get_attr_gen(attrs, NID_keyUsage));
    EXPECT_EQ(nullptr, PKCS12_get_attr_gen(nullptr, NID_localKeyID));

    // The same attributes moved to another bag through a new list record.
    Bag other(PKCS12_SAFEBAG_create_cert(x.get()));
    KOVREL_SK *moved = KOVREL_sk_create();
    for (int i = 0; i < KOVREL_sk_count(attrs); ++i) {
        KOVREL_sk_append(moved, KOVREL_sk_get(attrs, i));
    }
    PKCS12_SAFEBAG_set0_attrs(bag.get(), nullptr);
    PKCS12_SAFEBAG_set0_attrs(other.get(), moved);
    PKCS12_SAFEBAG_set0_attrs(other.get(), moved);  // the same list: kept
    EXPECT_EQ(moved, PKCS12_SAFEBAG_get0_attrs(other.get()));
    EXPECT_EQ(nullptr, PKCS12_SAFEBAG_get0_attrs(bag.get()));
    name = PKCS12_get_friendlyname(other.get());
    EXPECT_STREQ("by name", name);
    KOVREL_free(name);
    PKCS12_SAFEBAG_set0_attrs(nullptr, nullptr);
    // The attributes survive the bag's encoding in order.
    const Bytes der = der_of_item(other.get(), PKCS12_SAFEBAG_it());
    const unsigned char *p = der.data();
    Bag again(d2i_PKCS12_SAFEBAG(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(4, KOVREL_sk_count(PKCS12_SAFEBAG_get0_attrs(again.get())));
    EXPECT_NE(nullptr, PKCS12_SAFEBAG_get0_attr(again.get(), NID_CSPName));
}

// The MAC set up and computed in two steps: the stored salt and count are
// the ones given, the computed value is the HMAC under the KDF's MAC key,
// and once stored it verifies.
TEST_F(Pkcs12Calls, MacSetUpAndComputedApart) {
    Cert x = cert("rsa");
    KOVREL_SK *bags = nullptr;
    KOVREL_SK *safes = nullptr;
    ASSERT_NE(nullptr, PKCS12_add_cert(&bags, x.get()));
    ASSERT_EQ(1, PKCS12_add_safe(&safes, bags, -1, 0, nullptr));
    P12 p12(PKCS12_add_safes(safes, 0));
    KOVREL_sk_release_all(bags, free_bag_entry);
    KOVREL_sk_release_all(safes, free_safe_entry);
    ASSERT_NE(p12, nullptr);

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    EXPECT_EQ(0, PKCS12_gen_mac(p12.get(), "pw", 2, mac, &maclen));
    EXPECT_EQ(PKCS12_R_MAC_ABSENT, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, PKCS12_setup_mac(p12.get(), 100, nullptr, 0, nullptr));
    ERR_clear_all();

    unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(1, PKCS12_setup_mac(p12.get(), 1000, salt, 8, EVP_sha384()));
    const ASN1_OCTET_STRING *msalt = nullptr;
    const X509_ALGOR *alg = nullptr;
    const ASN1_INTEGER *iter = nullptr;
    PKCS12_get0_mac(nullptr, &alg, &msalt, &iter, p12.get());
    EXPECT_EQ(Bytes(salt, salt + 8), Bytes(msalt->data, msalt->data + msalt->length));
    EXPECT_EQ(1000, ASN1_INTEGER_get(iter));
    EXPECT_EQ(NID_SHA384, OBJ_obj2nid(alg->algorithm));

    ASSERT_EQ(1, PKCS12_gen_mac(p12.get(), "pw", 2, mac, &maclen));
    ASSERT_EQ(48u, maclen);
    unsigned char key[48], want[EVP_MAX_MD_SIZE];
    unsigned int wantlen = 0;
    ASSERT_EQ(1, PKCS12_key_gen_utf8("pw", 2, salt, 8, PKCS12_MAC_ID, 1000, 48, key, EVP_sha384()));
    ASSERT_NE(nullptr, HMAC(EVP_sha384(), key, 48, p12->authsafes->d.data->data,
                            static_cast<size_t>(p12->authsafes->d.data->length), want, &wantlen));
    EXPECT_EQ(Bytes(want, want + wantlen), Bytes(mac, mac + maclen));
    // Not yet stored: no match; stored: it verifies, under that password only.
    EXPECT_EQ(0, PKCS12_verify_mac(p12.get(), "pw", 2));
    ERR_clear_all();
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(p12->mac->dinfo->digest, mac, static_cast<int>(maclen)));
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "pw", 2));
    EXPECT_EQ(0, PKCS12_verify_mac(p12.get(), "pX", 2));

    // Count 1 leaves the field out; a zero salt length draws the default 16.
    ASSERT_EQ(1, PKCS12_setup_mac(p12.get(), 1, nullptr, 0, EVP_sha256()));
    PKCS12_get0_mac(nullptr, nullptr, &msalt, &iter, p12.get());
    EXPECT_EQ(nullptr, iter);
    EXPECT_EQ(16, msalt->length);
}

// The list builders: keys as plain or shrouded bags with their key usage,
// safes as data or encrypted with the default or a chosen algorithm, and
// containers made from them with the caller's context.
TEST_F(Pkcs12Calls, ListBuilders) {
    Chain c;
    KVRL_LIB_CTX *lc = KVRL_LIB_CTX_new();
    ASSERT_NE(lc, nullptr);
    // RC2-40, the default safe algorithm, is the legacy provider's.
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_by_name(lc, "default");
    KVRL_PROVIDER *legacy = KVRL_PROVIDER_activate_by_name(lc, "legacy");
    ASSERT_NE(dflt, nullptr);
    ASSERT_NE(legacy, nullptr);
    KOVREL_SK *bags = nullptr;
    PKCS12_SAFEBAG *plain = PKCS12_add_key_ex(&bags, c.k.get(), kSignUsage, 10, -1, nullptr, lc, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(NID_keyBag, PKCS12_SAFEBAG_get_nid(plain));
    const ASN1_TYPE *ku =
        PKCS8_get_attr(const_cast<PKCS8_PRIV_KEY_INFO *>(PKCS12_SAFEBAG_get0_p8inf(plain)), NID_keyUsage);
    ASSERT_NE(ku, nullptr);
    ASSERT_EQ(V_ASN1_BIT_STRING, ku->type);
    EXPECT_EQ(kSignUsage, ku->value.bit_string->data[0]);
    PKCS12_SAFEBAG *shrouded = PKCS12_add_key_ex(&bags, c.k.get(), 0, 10, NID_PBE_SHA1_3DES, "pw", lc, nullptr);
    ASSERT_NE(shrouded, nullptr);
    EXPECT_EQ(NID_pkcs8ShroudedKeyBag, PKCS12_SAFEBAG_get_nid(shrouded));
    EXPECT_EQ(NID_PBE_SHA1_3DES, OBJ_obj2nid(PKCS12_SAFEBAG_get0_pkcs8(shrouded)->algor->algorithm));
    ASSERT_EQ(2, KOVREL_sk_count(bags));
    P8 open(PKCS12_decrypt_skey_ex(shrouded, "pw", 2, lc, nullptr));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(nullptr, PKCS8_get_attr(open.get(), NID_keyUsage));

    // Safe NID -1: data; 0: the RC2-40 default; a cipher: PBES2 with it.
    const struct {
        int nid;
        int type;
        int alg;
    } rows[] = {{-1, NID_pkcs7_data, NID_UNDEF},
                {0, NID_pkcs7_encryptedData, NID_PBE_SHA1_RC2_40},
                {NID_AES_256_CBC, NID_pkcs7_encryptedData, NID_PBES2}};
    KOVREL_SK *safes = nullptr;
    EXPECT_EQ(0, PKCS12_add_safe_ex(nullptr, bags, -1, 10, "pw", lc, nullptr));
    ERR_clear_all();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.nid);
        ASSERT_EQ(1, PKCS12_add_safe_ex(&safes, bags, r.nid, 10, "pw", lc, nullptr));
        const auto *p7 = static_cast<PKCS7 *>(KOVREL_sk_get(safes, KOVREL_sk_count(safes) - 1));
        ASSERT_EQ(r.type, OBJ_obj2nid(p7->type));
        if (r.type == NID_pkcs7_encryptedData) {
            EXPECT_EQ(r.alg, OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm));
        }
    }
    EXPECT_EQ(nullptr, PKCS12_add_safes_ex(safes, NID_pkcs7_signedData, lc, nullptr));
    EXPECT_EQ(PKCS12_R_UNSUPPORTED_PKCS12_MODE, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    P12 p12(PKCS12_add_safes_ex(safes, 0, lc, "provider=default"));
    ASSERT_NE(p12, nullptr);
    const PKCS7_CTX *ctx = kvrl_pkcs12_get0_pkcs7ctx(p12.get());
    EXPECT_EQ(lc, kvrl_pkcs7_ctx_get0_libctx(ctx));
    EXPECT_STREQ("provider=default", kvrl_pkcs7_ctx_get0_propq(ctx));
    // The safes read back under the container's query, which rules out
    // the legacy RC2: that safe stays shut, the others open.
    auto shut = safes_of(p12.get(), "pw");
    ASSERT_EQ(3u, shut.size());
    EXPECT_EQ(2, KOVREL_sk_count(shut[0].bags));
    EXPECT_EQ(nullptr, shut[1].bags);
    EXPECT_EQ(2, KOVREL_sk_count(shut[2].bags));
    free_views(shut);
    ERR_clear_all();
    p12.reset(PKCS12_add_safes_ex(safes, 0, lc, nullptr));
    ASSERT_NE(p12, nullptr);
    KOVREL_sk_release_all(safes, free_safe_entry);
    KOVREL_sk_release_all(bags, free_bag_entry);

    // Under no query every safe opens, each with both keys.
    auto views = safes_of(p12.get(), "pw");
    ASSERT_EQ(3u, views.size());
    for (const auto &v : views) {
        EXPECT_EQ(2, KOVREL_sk_count(v.bags));
    }
    free_views(views);
    P12 init(PKCS12_init_ex(NID_pkcs7_data, lc, "provider=default"));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(3, ASN1_INTEGER_get(init->version));
    EXPECT_EQ(lc, kvrl_pkcs7_ctx_get0_libctx(kvrl_pkcs12_get0_pkcs7ctx(init.get())));
    EXPECT_EQ(nullptr, PKCS12_init_ex(NID_pkcs7_envelopedData, lc, nullptr));
    ERR_clear_all();
    init.reset();
    p12.reset();
    KVRL_PROVIDER_release(legacy);
    KVRL_PROVIDER_release(dflt);
    KVRL_LIB_CTX_free(lc);
}

// A provider whose SHA-512 claims 80-byte digests, longer than the MAC key
// buffer: it counts the calls that would compute with it.
struct WideCalls {
    int inits = 0, updates = 0, finals = 0;
} g_wide;
int g_wide_state;
void *wide_newctx(void *) { return &g_wide_state; }
void wide_freectx(void *) {}
int wide_init(void *, const KVRL_PARAM *) { return ++g_wide.inits, 1; }
int wide_update(void *, const unsigned char *, size_t) { return ++g_wide.updates, 1; }
int wide_final(void *, unsigned char *out, size_t *outl, size_t outsz) {
    ++g_wide.finals;
    if (outsz < 80) {
        return 0;
    }
    std::memset(out, 0, 80);
    *outl = 80;
    return 1;
}
int wide_get_params(KVRL_PARAM params[]) {
    KVRL_PARAM *p = KVRL_PARAM_find(params, "size");
    KVRL_PARAM *b = KVRL_PARAM_find(params, "blocksize");
    return (p == nullptr || KVRL_PARAM_set_size_t(p, 80)) && (b == nullptr || KVRL_PARAM_set_size_t(b, 128));
}
const auto kWideSha512 = kvrl_test::fns(
    kvrl_test::fn(KVRL_FUNC_DIGEST_NEWCTX, &wide_newctx), kvrl_test::fn(KVRL_FUNC_DIGEST_FREECTX, &wide_freectx),
    kvrl_test::fn(KVRL_FUNC_DIGEST_INIT, &wide_init), kvrl_test::fn(KVRL_FUNC_DIGEST_UPDATE, &wide_update),
    kvrl_test::fn(KVRL_FUNC_DIGEST_FINAL, &wide_final), kvrl_test::fn(KVRL_FUNC_DIGEST_GET_PARAMS, &wide_get_params));
const auto kWideDigests = kvrl_test::algorithms(
    KVRL_ALGORITHM{"SHA2-512:SHA512:2.16.840.1.101.3.4.2.3", "provider=wide", kWideSha512.data(), nullptr});
kvrl_test::TestProvider kWide{"wide", {{KVRL_OP_DIGEST, kWideDigests.data()}}};

// A MAC digest longer than the 64-byte MAC key buffer is refused, when the
// MAC is made and when it is checked, before anything is computed with it.
TEST_F(Pkcs12Calls, MacDigestLongerThanTheKeyBufferIsRefused) {
    KVRL_LIB_CTX *lc = KVRL_LIB_CTX_new();
    ASSERT_NE(lc, nullptr);
    ASSERT_TRUE(kvrl_test::add_builtin<kWide>(lc));
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_by_name(lc, "default");
    KVRL_PROVIDER *wide = KVRL_PROVIDER_activate_by_name(lc, "wide");
    ASSERT_NE(dflt, nullptr);
    ASSERT_NE(wide, nullptr);
    Cert x = cert("rsa");
    KOVREL_SK *bags = nullptr, *safes = nullptr;
    ASSERT_NE(nullptr, PKCS12_add_cert(&bags, x.get()));
    ASSERT_EQ(1, PKCS12_add_safe_ex(&safes, bags, -1, 0, nullptr, lc, nullptr));
    P12 p12(PKCS12_add_safes_ex(safes, 0, lc, nullptr));
    KOVREL_sk_release_all(bags, free_bag_entry);
    KOVREL_sk_release_all(safes, free_safe_entry);
    ASSERT_NE(p12, nullptr);
    // A SHA-512 MAC made and checked with the default provider's digest.
    ASSERT_EQ(1, PKCS12_set_mac(p12.get(), "pw", 2, nullptr, 0, 10, EVP_sha512()));
    EXPECT_EQ(1, PKCS12_verify_mac(p12.get(), "pw", 2));

    // The container's query now picks the wide digest.
    ASSERT_EQ(1, kvrl_pkcs7_set1_propq(p12->authsafes, "provider=wide"));
    g_wide = WideCalls{};
    ERR_clear_all();
    EXPECT_EQ(0, PKCS12_verify_mac(p12.get(), "pw", 2));
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS12, PKCS12_R_MAC_DIGEST_TOO_LONG));
    EXPECT_EQ(0, PKCS12_set_mac(p12.get(), "pw", 2, nullptr, 0, 10, EVP_sha512()));
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS12, PKCS12_R_MAC_DIGEST_TOO_LONG));
    unsigned char mac[128];
    unsigned int maclen = 0;
    EXPECT_EQ(0, PKCS12_gen_mac(p12.get(), "pw", 2, mac, &maclen));
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS12, PKCS12_R_MAC_DIGEST_TOO_LONG));
    EXPECT_EQ(0, g_wide.inits + g_wide.updates + g_wide.finals);

    p12.reset();
    KVRL_PROVIDER_release(wide);
    KVRL_PROVIDER_release(dflt);
    KVRL_LIB_CTX_free(lc);
}

// Each library-context form works with the default query and passes the
// caller's query on: with one no provider answers it fails, without
// crashing and without output.
TEST_F(Pkcs12Calls, ContextFormsPassTheirQueryOn) {
    Key k = key("p256");
    P8 p8(EVP_PKEY2PKCS8(k.get()));
    ASSERT_NE(p8, nullptr);
    Cert x = cert("sub");
    unsigned char salt[8] = {8, 7, 6, 5, 4, 3, 2, 1};

    // Fixed inputs for the readers.
    Bag shrouded(PKCS12_SAFEBAG_encrypt_pkcs8(NID_AES_256_CBC, "pw", 2, salt, 8, 10, p8.get()));
    ASSERT_NE(shrouded, nullptr);
    Algor pbe(PKCS5_pbe_set_ex(NID_PBE_SHA1_3DES, 10, salt, 8, nullptr));
    ASSERT_NE(pbe, nullptr);
    Octets enc(PKCS12_item_i2d_encrypt_ex(pbe.get(), PKCS8_PRIV_KEY_INFO_it(), "pw", 2, p8.get(), 1, nullptr, nullptr));
    ASSERT_NE(enc, nullptr);

    const EVP_MD *sha256 = EVP_sha256();
    const struct {
        const char *what;
        std::function<bool(const char *)> run;  // true: made its output
    } rows[] = {
        {"PKCS12_key_gen_asc_ex",
         [&](const char *q) {
             unsigned char out[24];
             return PKCS12_key_gen_asc_ex("pw", 2, salt, 8, PKCS12_KEY_ID, 10, 24, out, sha256, nullptr, q) == 1;
         }},
        {"PKCS12_key_gen_utf8_ex",
         [&](const char *q) {
             unsigned char out[24];
             return PKCS12_key_gen_utf8_ex("p\xc3\xa9", 3, salt, 8, PKCS12_IV_ID, 10, 24, out, sha256, nullptr, q) == 1;
         }},
        {"PKCS12_key_gen_uni_ex",
         [&](const char *q) {
             unsigned char uni[] = {0, 'p', 0, 'w', 0, 0};
             unsigned char out[24];
             return PKCS12_key_gen_uni_ex(uni, 6, salt, 8, PKCS12_MAC_ID, 10, 24, out, sha256, nullptr, q) == 1;
         }},
        {"PKCS12_pack_p7encdata_ex",
         [&](const char *q) {
             KOVREL_SK *bags = nullptr;
             (void)PKCS12_add_cert(&bags, x.get());
             PKCS7 *p7 = PKCS12_pack_p7encdata_ex(NID_PBE_SHA1_3DES, "pw", 2, salt, 8, 10, bags, nullptr, q);
             KOVREL_sk_release_all(bags, free_bag_entry);
             const bool made = p7 != nullptr;
             if (made) {
                 // The salt given is the salt used, and the safe opens.
                 KOVREL_SK *back = PKCS12_unpack_p7encdata(p7, "pw", 2);
                 EXPECT_EQ(1, KOVREL_sk_count(back));
                 KOVREL_sk_release_all(back, free_bag_entry);
                 PBEPARAM *pp = static_cast<PBEPARAM *>(
                     ASN1_TYPE_unpack_sequence(PBEPARAM_it(), p7->d.encrypted->enc_data->algorithm->parameter));
                 EXPECT_EQ(Bytes(salt, salt + 8), Bytes(pp->salt->data, pp->salt->data + pp->salt->length));
                 PBEPARAM_free(pp);
             }
             PKCS7_free(p7);
             return made;
         }},
        {"PKCS12_SAFEBAG_encrypt_pkcs8_ex",
         [&](const char *q) {
             Bag b(PKCS12_SAFEBAG_encrypt_pkcs8_ex(NID_PBE_SHA1_3DES, "pw", 2, salt, 8, 10, p8.get(), nullptr, q));
             if (b != nullptr) {
                 P8 back(PKCS12_decrypt_skey(b.get(), "pw", 2));
                 EXPECT_EQ(p8_der(p8.get()), p8_der(back.get()));
             }
             return b != nullptr;
         }},
        {"PKCS12_decrypt_skey_ex",
         [&](const char *q) {
             P8 back(PKCS12_decrypt_skey_ex(shrouded.get(), "pw", 2, nullptr, q));
             if (back != nullptr) {
                 EXPECT_EQ(p8_der(p8.get()), p8_der(back.get()));
             }
             return back != nullptr;
         }},
        {"PKCS12_add_key_ex",
         [&](const char *q) {
             KOVREL_SK *bags = nullptr;
             const bool made = PKCS12_add_key_ex(&bags, k.get(), 0, 10, NID_AES_128_CBC, "pw", nullptr, q) != nullptr;
             EXPECT_EQ(made, bags != nullptr);
             KOVREL_sk_release_all(bags, free_bag_entry);
             return made;
         }},
        {"PKCS12_add_safe_ex",
         [&](const char *q) {
             KOVREL_SK *bags = nullptr, *safes = nullptr;
             (void)PKCS12_add_cert(&bags, x.get());
             const bool made = PKCS12_add_safe_ex(&safes, bags, NID_PBE_SHA1_3DES, 10, "pw", nullptr, q) == 1;
             EXPECT_EQ(made, safes != nullptr);
             KOVREL_sk_release_all(safes, free_safe_entry);
             KOVREL_sk_release_all(bags, free_bag_entry);
             return made;
         }},
        {"PKCS12_item_i2d_encrypt_ex",
         [&](const char *q) {
             Octets o(
                 PKCS12_item_i2d_encrypt_ex(pbe.get(), PKCS8_PRIV_KEY_INFO_it(), "pw", 2, p8.get(), 0, nullptr, q));
             return o != nullptr;
         }},
        {"PKCS12_item_decrypt_d2i_ex",
         [&](const char *q) {
             P8 back(static_cast<PKCS8_PRIV_KEY_INFO *>(
                 PKCS12_item_decrypt_d2i_ex(pbe.get(), PKCS8_PRIV_KEY_INFO_it(), "pw", 2, enc.get(), 1, nullptr, q)));
             if (back != nullptr) {
                 EXPECT_EQ(p8_der(p8.get()), p8_der(back.get()));
                 // The wrong password does not give the key.
                 P8 wrong(static_cast<PKCS8_PRIV_KEY_INFO *>(PKCS12_item_decrypt_d2i_ex(
                     pbe.get(), PKCS8_PRIV_KEY_INFO_it(), "pX", 2, enc.get(), 1, nullptr, q)));
                 EXPECT_EQ(nullptr, wrong);
                 ERR_clear_all();
             }
             return back != nullptr;
         }},
        {"PKCS8_set0_pbe_ex",
         [&](const char *q) {
             X509_ALGOR *alg =
                 PKCS5_pbe2_set_iv_ex(EVP_aes_128_cbc(), 10, salt, 8, nullptr, NID_hmacWithSHA256, nullptr);
             Sig s(PKCS8_set0_pbe_ex("pw", 2, p8.get(), alg, nullptr, q));
             if (s == nullptr) {
                 X509_ALGOR_free(alg);  // not taken on failure
                 return false;
             }
             EXPECT_EQ(alg, s->algor);
             P8 back(PKCS8_decrypt(s.get(), "pw", 2));
             EXPECT_EQ(p8_der(p8.get()), p8_der(back.get()));
             return true;
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ERR_clear_all();
        EXPECT_TRUE(r.run(nullptr));
        EXPECT_TRUE(r.run("provider=default"));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        EXPECT_FALSE(r.run(kNoProvider));
        EXPECT_NE(0u, ERR_peek_oldest_code());
    }
}

}  // namespace
