// Key-agreement recipients over elliptic curves: round trips on P-256 and
// P-384 with the ephemeral originator key as the message shows it, every
// KDF scheme (digest and cofactor choice) the derivation context can be
// set to, the wrap cipher that follows the content cipher, the accessors,
// and the refusals: a wrong key, a half-given or static originator, a
// preset KDF type, a recipient of another kind.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/cms.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

using namespace cms_test;

// Encrypts to EC certificates, inspects the key-agreement recipient in the decoded message and
// opens it again with the matching key. Two tables drive the successful paths: one varies curve,
// content cipher and recipient identifier, the other the KDF digest and cofactor mode. The
// KariErrors tests take one refusal or accessor at a time and compare the reasons left on the
// error queue. They gather them with cms_reasons, which empties the queue, so each check sees what
// was raised since the last clearing.
const std::string kMsg = "Key-agreement content for the CMS tests, over more than one block.\n";

// Takes codes oldest first until the queue answers 0. Codes of other libraries are removed too but
// not returned, so a result may be empty although something failed.
std::vector<int> cms_reasons() {
    std::vector<int> out;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        if (ERR_CODE_LIB(code) == ERR_LIB_CMS) {
            out.push_back(ERR_CODE_REASON(code) & 0xFFF);
        }
    }
    return out;
}

// For checks where the position among the reasons does not matter.
bool has_reason(const std::vector<int> &v, int r) { return std::find(v.begin(), v.end(), r) != v.end(); }

// Makes a new random key on each call. The group has to be set between the init and the generate
// call, since the context is made for EC without a curve.
Key fresh_ec(const char *group) {
    kvrl::own::PkeyCtx ctx(EVP_PKEY_CTX_new_for_name(nullptr, "EC", nullptr));
    EVP_PKEY *pk = nullptr;
    EXPECT_EQ(EVP_PKEY_init_keygen(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_group_name(ctx.get(), group), 1);
    EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &pk), 1);
    return Key(pk);
}

// The pointer belongs to cms and must not be freed or used after it.
CMS_RecipientInfo *first_recipient(CMS_ContentInfo *cms) {
    return static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(cms), 0));
}

std::string str_of(BIO *b) {
    const Bytes v = bytes_of(b);
    return std::string(v.begin(), v.end());
}

struct RoundCase {
    const char *name;
    const char *fixture;
    const char *cipher;
    unsigned flags;
    // The wrap algorithm expected for the content cipher's key length.
    int wrap_nid;
    // One marker byte and two coordinates: 1 + 2 * 32 = 65 on P-256, 1 + 2 * 48 = 97 on P-384.
    int point_len;
    // An AEAD content cipher changes the message type, so the GCM row expects authenticated
    // enveloped data.
    int content_nid;
};

// Covers the three AES key lengths and triple DES, with recipients named both by key identifier
// and by issuer and serial number.
constexpr RoundCase kRoundCases[] = {
    {"p256_aes128", "ec", "AES-128-CBC", CMS_BINARY, NID_id_aes128_wrap, 65, NID_pkcs7_envelopedData},
    {"p256_aes192_keyid", "ec", "AES-192-CBC", CMS_BINARY | CMS_USE_KEYID, NID_id_aes192_wrap, 65,
     NID_pkcs7_envelopedData},
    {"p384_aes256", "ec384", "AES-256-CBC", CMS_BINARY, NID_id_aes256_wrap, 97, NID_pkcs7_envelopedData},
    {"p384_aes256gcm_keyid", "ec384", "AES-256-GCM", CMS_BINARY | CMS_USE_KEYID, NID_id_aes256_wrap, 97,
     NID_id_smime_ct_authEnvelopedData},
    {"p256_des3", "ec", "DES-EDE3-CBC", CMS_BINARY, NID_id_smime_alg_CMS3DESwrap, 65, NID_pkcs7_envelopedData},
};

class KariRoundTrip : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<RoundCase> {};

// The message names an ephemeral point on the recipient's curve, the
// default scheme (SHA-1, standard DH) with the wrap cipher of the content
// key's length, and opens with the recipient's key, with and without its
// certificate.
TEST_P(KariRoundTrip, EncryptsAndDecrypts) {
    const RoundCase &c = GetParam();
    Cert rc = cert(c.fixture);
    Key rk = key(c.fixture);
    ASSERT_NE(rc, nullptr);
    ASSERT_NE(rk, nullptr);
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, c.cipher, nullptr));
    KOVREL_SK *certs = KOVREL_sk_create();
    ASSERT_EQ(KOVREL_sk_append(certs, rc.get()), 1);
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(certs, in.get(), cipher.get(), c.flags));
    // Releasing the list leaves rc usable, and the comparisons below still need it.
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr) << ERR_CODE_REASON(ERR_peek_oldest_code());
    // The encoding is kept because each decryption further down starts from a new decode.
    const Bytes der = der_of(cms.get());
    Cms back = decode(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(back.get())), c.content_nid);

    CMS_RecipientInfo *ri = first_recipient(back.get());
    ASSERT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_AGREE);
    // RFC 5652 fixes version 3 for key-agreement recipients.
    EXPECT_EQ(ri->d.kari->version, 3);
    X509_ALGOR *pubalg = nullptr;
    ASN1_BIT_STRING *pub = nullptr;
    ASN1_OCTET_STRING *keyid = nullptr;
    X509_NAME *issuer = nullptr;
    ASN1_INTEGER *sno = nullptr;
    // Fills in only the form of originator that the message uses. An ephemeral key sets the
    // algorithm and the point, and the identifier outputs stay null, as checked below.
    ASSERT_EQ(CMS_RecipientInfo_kari_get0_orig_id(ri, &pubalg, &pub, &keyid, &issuer, &sno), 1);
    ASSERT_NE(pubalg, nullptr);
    EXPECT_EQ(OBJ_obj2nid(pubalg->algorithm), NID_id_ecPublicKey);
    // The message does not name the curve, so the reader has to take it from the recipient's own
    // key.
    EXPECT_TRUE(pubalg->parameter == nullptr || pubalg->parameter->type == V_ASN1_NULL);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->length, c.point_len);
    // The value 4 marks an uncompressed point.
    EXPECT_EQ(pub->data[0], 4);
    EXPECT_EQ(keyid, nullptr);
    EXPECT_EQ(issuer, nullptr);
    // An ephemeral originator has no certificate, so even the recipient's own cannot match.
    EXPECT_EQ(CMS_RecipientInfo_kari_orig_id_cmp(ri, rc.get()), -1);

    X509_ALGOR *kekalg = nullptr;
    ASN1_OCTET_STRING *ukm = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_kari_get0_alg(ri, &kekalg, &ukm), 1);
    EXPECT_EQ(ukm, nullptr);
    EXPECT_EQ(OBJ_obj2nid(kekalg->algorithm), NID_dhSinglePass_stdDH_sha1kdf_scheme);
    ASSERT_NE(kekalg->parameter, nullptr);
    ASSERT_EQ(kekalg->parameter->type, V_ASN1_SEQUENCE);
    // The wrap algorithm is not a field of its own but sits, encoded, in the parameter of the
    // key-encryption algorithm. Unpacking makes a new object, owned by wrap.
    kvrl::own::Algor wrap(static_cast<X509_ALGOR *>(ASN1_TYPE_unpack_sequence(X509_ALGOR_it(), kekalg->parameter)));
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(OBJ_obj2nid(wrap->algorithm), c.wrap_nid);
    if (c.wrap_nid != NID_id_smime_alg_CMS3DESwrap) {
        EXPECT_EQ(wrap->parameter, nullptr);  // AES key wrap has no parameters
    } else {
        ASSERT_NE(wrap->parameter, nullptr);  // RFC 3370 section 4.3.1: NULL
        EXPECT_EQ(wrap->parameter->type, V_ASN1_NULL);
    }

    KOVREL_SK *reks = CMS_RecipientInfo_kari_get0_reks(ri);
    ASSERT_EQ(KOVREL_sk_count(reks), 1);
    auto *rek = static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(reks, 0));
    // Like other comparisons this answers 0 for a match, so it must not be read as a truth value.
    EXPECT_EQ(CMS_RecipientEncryptedKey_cert_cmp(rek, rc.get()), 0);
    Cert other = cert("rsa");
    EXPECT_EQ(CMS_RecipientEncryptedKey_cert_cmp(rek, other.get()), -1);
    // Cleared because the originator query used the same variables; the checks below must see only
    // what the next call sets.
    keyid = nullptr;
    issuer = nullptr;
    ASSERT_EQ(CMS_RecipientEncryptedKey_get0_id(rek, &keyid, nullptr, nullptr, &issuer, &sno), 1);
    // The two ways of naming a recipient exclude each other, so the one not chosen must come back
    // null.
    if ((c.flags & CMS_USE_KEYID) != 0) {
        ASSERT_NE(keyid, nullptr);
        EXPECT_EQ(ASN1_OCTET_STRING_cmp(keyid, X509_get0_subject_key_id(rc.get())), 0);
        EXPECT_EQ(issuer, nullptr);
    } else {
        EXPECT_EQ(keyid, nullptr);
        EXPECT_EQ(X509_NAME_compare(issuer, X509_get0_issuer(rc.get())), 0);
    }

    // Each pass decodes the message anew, so neither can profit from a key that the other pass
    // installed.
    for (bool with_cert : {true, false}) {
        Cms m = decode(der);
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_decrypt(m.get(), rk.get(), with_cert ? rc.get() : nullptr, nullptr, out.get(), CMS_BINARY), 1)
            << ERR_CODE_REASON(ERR_peek_oldest_code());
        EXPECT_EQ(str_of(out.get()), kMsg);
    }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Kari, KariRoundTrip, ::testing::ValuesIn(kRoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct SchemeCase {
    const char *name;
    // Digest set before encryption; with null the call is left out altogether.
    const char *md;  // null: none preset
    // Here -1 leaves the mode untouched, while 0 asks for standard and 1 for cofactor
    // Diffie-Hellman.
    int cofactor;    // -1: none preset
    int scheme_nid;
};

// The first two rows expect the same scheme: setting nothing must equal asking for SHA-1 with the
// standard mode.
constexpr SchemeCase kSchemeCases[] = {
    {"default", nullptr, -1, NID_dhSinglePass_stdDH_sha1kdf_scheme},
    {"std_sha1", "SHA1", 0, NID_dhSinglePass_stdDH_sha1kdf_scheme},
    {"std_sha224", "SHA224", 0, NID_dhSinglePass_stdDH_sha224kdf_scheme},
    {"std_sha256", "SHA256", 0, NID_dhSinglePass_stdDH_sha256kdf_scheme},
    {"std_sha384", "SHA384", 0, NID_dhSinglePass_stdDH_sha384kdf_scheme},
    {"std_sha512", "SHA512", 0, NID_dhSinglePass_stdDH_sha512kdf_scheme},
    {"cofactor_sha1", "SHA1", 1, NID_dhSinglePass_cofactorDH_sha1kdf_scheme},
    {"cofactor_sha224", "SHA224", 1, NID_dhSinglePass_cofactorDH_sha224kdf_scheme},
    {"cofactor_sha256", "SHA256", 1, NID_dhSinglePass_cofactorDH_sha256kdf_scheme},
    {"cofactor_sha384", "SHA384", 1, NID_dhSinglePass_cofactorDH_sha384kdf_scheme},
    {"cofactor_sha512", "SHA512", 1, NID_dhSinglePass_cofactorDH_sha512kdf_scheme},
};

class KariScheme : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<SchemeCase> {};

// The digest and cofactor mode set on the derivation context pick the
// scheme written, and the decrypting side reads them back from it.
TEST_P(KariScheme, PresetDigestAndModeNameTheScheme) {
    const SchemeCase &c = GetParam();
    Cert rc = cert("ec");
    Key rk = key("ec");
    Bio in = mem_of(kMsg);
    // CMS_PARTIAL keeps the content unencrypted until CMS_final, which leaves room to add a
    // recipient and adjust its context.
    Cms cms(CMS_encrypt(nullptr, in.get(), EVP_aes_128_cbc(), CMS_BINARY | CMS_PARTIAL));
    ASSERT_NE(cms, nullptr);
    // Without CMS_KEY_PARAM the recipient is not prepared for settings by the caller; the flag is
    // what this test depends on.
    CMS_RecipientInfo *ri = CMS_add1_recipient_cert(cms.get(), rc.get(), CMS_KEY_PARAM);
    ASSERT_NE(ri, nullptr);
    EVP_PKEY_CTX *pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    ASSERT_NE(pctx, nullptr);
    if (c.md != nullptr) {
        kvrl::own::Md md(EVP_MD_fetch(nullptr, c.md, nullptr));
        ASSERT_EQ(EVP_PKEY_CTX_choose_ecdh_kdf_md(pctx, md.get()), 1);
    }
    if (c.cofactor >= 0) {
        ASSERT_EQ(EVP_PKEY_CTX_set_ecdh_cofactor_mode(pctx, c.cofactor), 1);
    }
    // Digest and mode must be in place by now, because this call derives the KEK and writes the
    // scheme.
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1) << ERR_CODE_REASON(ERR_peek_oldest_code());
    X509_ALGOR *kekalg = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_kari_get0_alg(ri, &kekalg, nullptr), 1);
    EXPECT_EQ(OBJ_obj2nid(kekalg->algorithm), c.scheme_nid);

    // The decoded message gets no presets. If the scheme did not carry both choices, this side
    // would derive another KEK and the unwrap would fail.
    Cms back = decode(der_of(cms.get()));
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(CMS_decrypt(back.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY), 1)
        << ERR_CODE_REASON(ERR_peek_oldest_code());
    EXPECT_EQ(str_of(out.get()), kMsg);
}

INSTANTIATE_TEST_SUITE_P(Kari, KariScheme, ::testing::ValuesIn(kSchemeCases),
                         [](const auto &info) { return std::string(info.param.name); });

class KariErrors : public kvrl_test::OpenerTest {};

// Another key on the same curve derives another KEK: the unwrap check
// refuses it and the content stays closed.
TEST_F(KariErrors, WrongKeyIsRefused) {
    Cert rc = cert("ec");
    KOVREL_SK *certs = KOVREL_sk_create();
    ASSERT_EQ(KOVREL_sk_append(certs, rc.get()), 1);
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(certs, in.get(), EVP_aes_128_cbc(), CMS_BINARY));
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr);
    const Bytes der = der_of(cms.get());
    // On the same curve as the recipient, so the agreement itself works and only the resulting KEK
    // is wrong.
    Key wrong = fresh_ec("P-256");
    // With the certificate the recipient is matched by its identifier although the key is wrong;
    // without it the key alone has to be tried. Both must end in the same refusal.
    for (bool with_cert : {true, false}) {
        Cms m = decode(der);
        Bio out(BIO_new(BIO_s_mem()));
        // Leaves the queue empty, so the first reason found afterwards belongs to this decryption.
        ERR_clear_all();
        EXPECT_EQ(CMS_decrypt(m.get(), wrong.get(), with_cert ? rc.get() : nullptr, nullptr, out.get(), CMS_BINARY), 0);
        const std::vector<int> r = cms_reasons();
        ASSERT_FALSE(r.empty());
        // The oldest reason is the cause; later entries may only report that the callers failed
        // too.
        EXPECT_EQ(r.front(), CMS_R_UNWRAP_ERROR) << with_cert;
        // The refusal must come before any content has been written out.
        EXPECT_TRUE(bytes_of(out.get()).empty());
    }
    // A key on another curve cannot even be its peer.
    Key p384 = fresh_ec("P-384");
    Cms m = decode(der);
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(CMS_decrypt(m.get(), p384.get(), rc.get(), nullptr, out.get(), CMS_BINARY), 0);
    // The loop's last cms_reasons call emptied the queue, so nothing from the P-256 attempts can
    // show up here.
    const std::vector<int> r = cms_reasons();
    ASSERT_FALSE(r.empty());
    // Fails one step earlier than the key above: the peer point is refused before there is a KEK
    // to unwrap with.
    EXPECT_EQ(r.front(), CMS_R_PEER_KEY_ERROR);
}

// The originator's parameters may name its curve; another kind of
// parameter gives no curve at all.
TEST_F(KariErrors, OriginatorParameters) {
    Cert rc = cert("ec");
    Key rk = key("ec");
    KOVREL_SK *certs = KOVREL_sk_create();
    ASSERT_EQ(KOVREL_sk_append(certs, rc.get()), 1);
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(certs, in.get(), EVP_aes_128_cbc(), CMS_BINARY));
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr);
    const Bytes der = der_of(cms.get());
    struct Case {
        const char *name;
        // Chooses the parameter to write: a curve name if true, an integer if false.
        bool named;
        bool opens;
    };
    for (const Case &c : {Case{"named curve", true, true}, Case{"integer", false, false}}) {
        SCOPED_TRACE(c.name);
        Cms m = decode(der);
        X509_ALGOR *pubalg = nullptr;
        // The algorithm returned is part of m, so changing it below edits the message in place.
        ASSERT_EQ(
            CMS_RecipientInfo_kari_get0_orig_id(first_recipient(m.get()), &pubalg, nullptr, nullptr, nullptr, nullptr),
            1);
        if (c.named) {
            ASSERT_EQ(
                X509_ALGOR_set0(pubalg, OBJ_nid2obj(NID_id_ecPublicKey), V_ASN1_OBJECT, OBJ_nid2obj(NID_prime256v1)),
                1);
        } else {
            ASN1_INTEGER *i = ASN1_INTEGER_new();
            ASSERT_EQ(ASN1_INTEGER_set(i, 7), 1);
            // On success the integer belongs to pubalg and is released with the message, so the
            // test must not free it.
            ASSERT_EQ(X509_ALGOR_set0(pubalg, OBJ_nid2obj(NID_id_ecPublicKey), V_ASN1_INTEGER, i), 1);
        }
        // Encoded and decoded again, so that decryption meets the changed parameter as it would in
        // a received message.
        Cms again = decode(der_of(m.get()));
        Bio out(BIO_new(BIO_s_mem()));
        ERR_clear_all();
        EXPECT_EQ(CMS_decrypt(again.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY), c.opens ? 1 : 0);
        if (c.opens) {
            EXPECT_EQ(str_of(out.get()), kMsg);
        } else {
            const std::vector<int> r = cms_reasons();
            // Both entries are read by index below, so a shorter list has to stop the test here.
            ASSERT_GE(r.size(), 2u);
            // The order shows the path: the parameter cannot be turned into a curve, and for that
            // reason no peer key is built.
            EXPECT_EQ(r[0], CMS_R_DECODE_ERROR);
            EXPECT_EQ(r[1], CMS_R_PEER_KEY_ERROR);
        }
    }
}

// An originator needs both its certificate and its key; given both, the
// static agreement is refused when the key is sent.
TEST_F(KariErrors, OriginatorMustBeWholeAndIsNotSupportedStatic) {
    Cert rc = cert("ec");
    Cert oc = cert("ec384");
    Key ok = key("ec384");
    Key ek = key("ec");
    // Pass 0 gives the key without the certificate, pass 1 the certificate without the key.
    for (int which = 0; which < 2; ++which) {
        Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
        EXPECT_EQ(CMS_add1_recipient(cms.get(), rc.get(), which == 0 ? ok.get() : nullptr,
                                     which == 1 ? oc.get() : nullptr, 0),
                  nullptr);
        // A refused recipient must not stay behind in the list half built.
        EXPECT_EQ(KOVREL_sk_count(CMS_get0_RecipientInfo_list(cms.get())), 0);
        EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_NO_KEY_OR_CERT});
    }
    // Static: the originator's own P-256 pair against the P-256 recipient.
    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    // One fixture pair plays both sides here, so rc is the originator's certificate as well as the
    // recipient's.
    CMS_RecipientInfo *ri = CMS_add1_recipient(cms.get(), rc.get(), ek.get(), rc.get(), CMS_USE_ORIGINATOR_KEYID);
    ASSERT_NE(ri, nullptr);
    ASN1_OCTET_STRING *keyid = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_kari_get0_orig_id(ri, nullptr, nullptr, &keyid, nullptr, nullptr), 1);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(keyid, X509_get0_subject_key_id(rc.get())), 0);
    // With a static originator there is an identifier to compare: its own certificate gives 0,
    // another one -1.
    EXPECT_EQ(CMS_RecipientInfo_kari_orig_id_cmp(ri, rc.get()), 0);
    EXPECT_EQ(CMS_RecipientInfo_kari_orig_id_cmp(ri, oc.get()), -1);
    Bio in = mem_of(kMsg);
    ERR_clear_all();
    // Adding the static originator succeeded; the refusal comes only now, when the content key is
    // to be wrapped.
    EXPECT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_ERROR_UNSUPPORTED_STATIC_KEY_AGREEMENT));
}

// Naming a recipient or the originator by key identifier needs the
// certificate's own: without one the recipient is not built.
TEST_F(KariErrors, KeyIdentifiersNeedTheCertificatesOwn) {
    Cert rc = cert("ec");
    Key rk = key("ec");
    kvrl::Owned<X509, X509_free> copy(X509_dup(rc.get()));
    ASSERT_NE(copy, nullptr);
    // The -1 starts the search at the first extension; a negative result would mean that there is
    // none to remove.
    const int loc = X509_get_ext_by_NID(copy.get(), NID_subjectKeyIdentifier, -1);
    ASSERT_GE(loc, 0);
    // X509_delete_ext hands the removed extension to the caller, who has to free it.
    X509_EXTENSION_free(X509_delete_ext(copy.get(), loc));
    unsigned char *der = nullptr;
    // The shortened certificate is encoded and parsed again, so that bare is built from the bytes
    // alone and keeps nothing of the object it was copied from.
    const int n = i2d_X509(copy.get(), &der);
    const unsigned char *p = der;
    Cert bare(d2i_X509(nullptr, &p, n));
    // Frees der and not p, which the decoder has moved to the end of the buffer.
    KVRL_FREE(der);
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(X509_get0_subject_key_id(bare.get()), nullptr);
    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    ERR_clear_all();
    // Here the originator is the one without an identifier, while the recipient certificate has
    // its own.
    EXPECT_EQ(CMS_add1_recipient(cms.get(), rc.get(), rk.get(), bare.get(), CMS_USE_ORIGINATOR_KEYID), nullptr);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_CERTIFICATE_HAS_NO_KEYID});
    // The same certificate now stands as the recipient, which tests the other flag. The comparison
    // above has emptied the queue, so only this refusal is counted.
    EXPECT_EQ(CMS_add1_recipient_cert(cms.get(), bare.get(), CMS_USE_KEYID), nullptr);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_CERTIFICATE_HAS_NO_KEYID});
    EXPECT_EQ(KOVREL_sk_count(CMS_get0_RecipientInfo_list(cms.get())), 0);
    // By issuer and serial number the same certificate serves.
    CMS_RecipientInfo *ri = CMS_add1_recipient(cms.get(), rc.get(), rk.get(), bare.get(), 0);
    ASSERT_NE(ri, nullptr);
    // Removing the extension left issuer and serial number alone, so the full certificate still
    // matches the identifier taken from bare.
    EXPECT_EQ(CMS_RecipientInfo_kari_orig_id_cmp(ri, rc.get()), 0);
}

// Only an unset KDF type is taken over; a preset X9.63 one fails the
// encryption.
TEST_F(KariErrors, PresetKdfTypeFails) {
    Cert rc = cert("ec");
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(nullptr, in.get(), EVP_aes_128_cbc(), CMS_BINARY | CMS_PARTIAL));
    CMS_RecipientInfo *ri = CMS_add1_recipient_cert(cms.get(), rc.get(), CMS_KEY_PARAM);
    ASSERT_NE(ri, nullptr);
    // Setting the type is accepted; the failure shows only when CMS_final prepares the derivation.
    ASSERT_EQ(EVP_PKEY_CTX_choose_ecdh_kdf_type(CMS_RecipientInfo_get0_pkey_ctx(ri), 2), 1);
    EXPECT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 0);
    // Drops the expected errors without looking at them, so they do not outlive the test.
    ERR_clear_all();
}

// The accessors answer "not key agreement" for another kind; the wrap
// context keeps a cipher once chosen and refuses one of another mode.
TEST_F(KariErrors, AccessorsAndWrapChoice) {
    Cert rsa = cert("rsa");
    // One message takes both recipients, first the RSA one for the refusals and then the EC one
    // for the wrap context.
    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    CMS_RecipientInfo *ktri = CMS_add1_recipient_cert(cms.get(), rsa.get(), 0);
    ASSERT_NE(ktri, nullptr);
    struct Call {
        const char *name;
        int result;
        int expected;
    };
    ERR_clear_all();
    // The calls run in order while the table is built, so all their reasons are on the queue
    // before the first result is compared. The comparison answers -2 for the wrong kind, which
    // keeps it apart from -1 for no match.
    const Call calls[] = {
        {"get0_alg", CMS_RecipientInfo_kari_get0_alg(ktri, nullptr, nullptr), 0},
        {"get0_reks", CMS_RecipientInfo_kari_get0_reks(ktri) == nullptr ? 0 : 1, 0},
        {"get0_orig_id", CMS_RecipientInfo_kari_get0_orig_id(ktri, nullptr, nullptr, nullptr, nullptr, nullptr), 0},
        {"orig_id_cmp", CMS_RecipientInfo_kari_orig_id_cmp(ktri, rsa.get()), -2},
        {"set0_pkey", CMS_RecipientInfo_kari_set0_pkey(ktri, nullptr), 0},
        {"decrypt", CMS_RecipientInfo_kari_decrypt(cms.get(), ktri, nullptr), 0},
    };
    for (const Call &c : calls) {
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
    const std::vector<int> reasons = cms_reasons();
    // The vector holds one equal reason for each of the six calls, so a call that raised none or
    // two would fail here.
    EXPECT_EQ(reasons, std::vector<int>(std::size(calls), CMS_R_NOT_KEY_AGREEMENT));
    // Unlike the calls in the table this one answers null without raising an error, as the next
    // check confirms, and so it is tested apart.
    EXPECT_EQ(CMS_RecipientInfo_kari_get0_ctx(ktri), nullptr);
    EXPECT_TRUE(cms_reasons().empty());

    Cert ec = cert("ec");
    CMS_RecipientInfo *kari = CMS_add1_recipient_cert(cms.get(), ec.get(), 0);
    ASSERT_NE(kari, nullptr);
    // The context stays with the recipient, so the cipher that wrap_init chooses can be read
    // through this pointer.
    EVP_CIPHER_CTX *wctx = CMS_RecipientInfo_kari_get0_ctx(kari);
    ASSERT_NE(wctx, nullptr);
    EXPECT_FALSE(kvrl::cms::kvrl_cms_RecipientInfo_wrap_init(kari, nullptr));  // no content cipher, no choice
    // The wrap takes its key length from the content cipher: AES-192 content selects the AES-192
    // wrap.
    ASSERT_TRUE(kvrl::cms::kvrl_cms_RecipientInfo_wrap_init(kari, EVP_aes_192_cbc()));
    EXPECT_EQ(EVP_CIPHER_get_type(EVP_CIPHER_CTX_get0_cipher(wctx)), NID_id_aes192_wrap);
    EXPECT_TRUE(kvrl::cms::kvrl_cms_RecipientInfo_wrap_init(kari, EVP_aes_256_cbc()));  // the chosen one stays
    EXPECT_EQ(EVP_CIPHER_get_type(EVP_CIPHER_CTX_get0_cipher(wctx)), NID_id_aes192_wrap);
    // The reset drops the chosen wrap. A plain CBC cipher then takes its place, and the next call
    // must refuse it instead of replacing it.
    EVP_CIPHER_CTX_reset(wctx);
    ASSERT_EQ(EVP_EncryptInit_ex(wctx, EVP_aes_128_cbc(), nullptr, nullptr, nullptr), 1);
    EXPECT_FALSE(kvrl::cms::kvrl_cms_RecipientInfo_wrap_init(kari, EVP_aes_128_cbc()));
    EXPECT_FALSE(kvrl::cms::kvrl_cms_RecipientInfo_wrap_init(ktri, EVP_aes_128_cbc()));
    // The queue was last emptied before the EC recipient was added. A single entry therefore also
    // shows that the two refusals on kari raised no CMS reason of their own.
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_UNSUPPORTED_RECIPIENTINFO_TYPE});
}

// The shared information of a 256-bit KEK without ukm.
TEST_F(KariErrors, SharedInfoBytes) {
    kvrl::own::Algor wrap(X509_ALGOR_new());
    // V_ASN1_UNDEF leaves the parameter out altogether, as AES key wrap has none; a NULL would add
    // two bytes to the encoding.
    ASSERT_EQ(X509_ALGOR_set0(wrap.get(), OBJ_nid2obj(NID_id_aes256_wrap), V_ASN1_UNDEF, nullptr), 1);
    unsigned char *der = nullptr;
    // The length is passed in bytes and written in bits: 32 becomes 256, the closing 00 00 01 00.
    const int n = CMS_SharedInfo_encode(&der, wrap.get(), nullptr, 32);
    // There are 23 bytes in all: the outer tag and length, then the 0x15 = 21 bytes they announce.
    const Bytes want = {0x30, 0x15, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                        0x04, 0x01, 0x2d, 0xa2, 0x06, 0x04, 0x04, 0x00, 0x00, 0x01, 0x00};
    // Fatal, because the copy below reads n bytes from der.
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(Bytes(der, der + n), want);
    KVRL_FREE(der);
}

}  // namespace
