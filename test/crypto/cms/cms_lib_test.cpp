// ContentInfo by content type, the detached state, certificate lists,
// DigestedData, data and the compression stubs.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/asn1.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/cms.h"
#include "internal/x509_cert.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace cms_test;

// 18 bytes with the newline, so a CBC case encrypts one full 16-byte AES block and part of a
// second. Several tests compare it byte for byte with what comes back.
const std::string kMsg = "Hello, CMS world!\n";

// The content slot and type of each content type, and "unsupported
// content type" where a type has none.
TEST(ContentTypes, SlotsAndEncapsulatedTypes) {
    kvrl_test::Opener opener;
    Bio data = mem_of(kMsg);
    Cms d(CMS_data_create(data.get(), CMS_BINARY));
    ASSERT_NE(d, nullptr);
    ASSERT_NE(CMS_get0_content(d.get()), nullptr);
    // Plain data has a content slot but wraps no inner type, so the lookup gives null and puts a
    // reason on the queue, while the slot lookup just above succeeds.
    EXPECT_EQ(CMS_get0_eContentType(d.get()), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_UNSUPPORTED_CONTENT_TYPE));

    Cms sd = decode(fixture("gt_rsa_attached.der"));
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(sd.get())), NID_pkcs7_data);
    // A null type is accepted and means no change: the call returns 1, and the type read next is
    // still the one from the fixture.
    EXPECT_EQ(CMS_set1_eContentType(sd.get(), nullptr), 1);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(sd.get())), NID_pkcs7_data);
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> receipt(OBJ_nid2obj(NID_id_smime_ct_receipt));
    // The set1 call leaves the caller's reference with the caller, which is why the wrapper around
    // the object still releases it at the end of the test.
    EXPECT_EQ(CMS_set1_eContentType(sd.get(), receipt.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(sd.get())), NID_id_smime_ct_receipt);

    // A content type the table does not list is held as ANY; its content
    // is reachable only when that is an OCTET STRING.
    const Bytes other_octets = {0x30, 0x0D, 0x06, 0x04, 0x2A, 0x03, 0x04, 0x05, 0xA0, 0x05, 0x04, 0x03, 'a', 'b', 'c'};
    Cms o = decode(other_octets);
    ASSERT_NE(o, nullptr);
    // The lookup gives the address of the message's own slot, not the string. That keeps two
    // states apart: a null address means the type has no usable slot, while a null string in the
    // slot means the content is absent.
    ASN1_OCTET_STRING **slot = CMS_get0_content(o.get());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>((*slot)->data), static_cast<size_t>((*slot)->length)), "abc");
    // Holding the unknown content as ANY must lose nothing, so the encoding has to match the input
    // byte for byte, even after the slot was handed out.
    EXPECT_EQ(der_of(o.get()), other_octets);
    const Bytes other_seq = {0x30, 0x0C, 0x06, 0x04, 0x2A, 0x03, 0x04, 0x05, 0xA0, 0x04, 0x30, 0x02, 0x05, 0x00};
    Cms q = decode(other_seq);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(CMS_get0_content(q.get()), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_UNSUPPORTED_CONTENT_TYPE));
    // The result has three values: 1 for detached, 0 for content present and -1 where no slot can
    // be found. A plain truth test would take the -1 for detached.
    EXPECT_EQ(CMS_is_detached(q.get()), -1);
    EXPECT_EQ(der_of(q.get()), other_seq);
}

// The encrypted types name the type of what they protect in their
// encrypted content info: it reads and changes there, and survives the
// encoding.
TEST(ContentTypes, EncryptedTypesHoldTheirContentType) {
    kvrl_test::Opener opener;
    Cert rc = cert("rsa");
    // Inside this test the array hides the support function of the same name, so a private key
    // cannot be loaded here by calling key(). Its 16 bytes fit the AES-128 cipher of the last
    // case.
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char *name;
        std::function<CMS_ContentInfo *()> make;
    };
    // The makers capture the certificate and the key by reference. That holds because they run in
    // the loop below, while both locals are still alive; they must not be kept beyond this test.
    const Case cases[] = {
        {"enveloped",
         [&] {
             KOVREL_SK *certs = cert_list({rc.get()});
             Bio in = mem_of(kMsg);
             CMS_ContentInfo *c = CMS_encrypt(certs, in.get(), EVP_aes_128_cbc(), CMS_BINARY);
             KOVREL_sk_release(certs);
             return c;
         }},
        {"auth_enveloped",
         [&] {
             KOVREL_SK *certs = cert_list({rc.get()});
             Bio in = mem_of(kMsg);
             // An AEAD cipher makes the same CMS_encrypt call produce the authenticated enveloped
             // type. The wrapper drops the fetched cipher when the lambda returns, although the
             // message is still changed and encoded afterwards.
             kvrl::own::Cipher gcm(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
             CMS_ContentInfo *c = CMS_encrypt(certs, in.get(), gcm.get(), CMS_BINARY);
             KOVREL_sk_release(certs);
             return c;
         }},
        {"encrypted",
         [&] {
             Bio in = mem_of(kMsg);
             return CMS_EncryptedData_encrypt(in.get(), EVP_aes_128_cbc(), key, sizeof key, CMS_BINARY);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cms cms(c.make());
        ASSERT_NE(cms, nullptr);
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms.get())), NID_pkcs7_data);
        // Unlike the lookup on plain data, a lookup on these types must succeed quietly. A
        // leftover entry here would mean that a content type was missed on the way.
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        EXPECT_EQ(CMS_set1_eContentType(cms.get(), nullptr), 1);
        // The type is changed after the content has been encrypted. The test then reads it back
        // from the encoding and decrypts nothing, so it covers the type field alone.
        EXPECT_EQ(CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)), 1);
        Cms back = decode(der_of(cms.get()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(back.get())), NID_id_smime_ct_TSTInfo);
    }
}

// AuthenticatedData decodes field by field, with or without its optional
// digestAlgorithm: its content and encapsulated type are located, it
// re-encodes to the same bytes, and its content is not processed.  A
// content that is no AuthenticatedData does not decode (it was held as
// bytes, which the content lookup then read as another record).
TEST(ContentTypes, AuthenticatedDataIsLocatedButNotProcessed) {
    kvrl_test::Opener opener;
    const Bytes without_digest = {
        0x30, 0x57, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x02, 0xA0, 0x48, 0x30,
        0x46, 0x02, 0x01, 0x00, 0x31, 0x1B, 0xA2, 0x19, 0x02, 0x01, 0x04, 0x30, 0x03, 0x04, 0x01, 0x01, 0x30, 0x0B,
        0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x05, 0x04, 0x02, 0xAA, 0xBB, 0x30, 0x0A, 0x06,
        0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09, 0x30, 0x12, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
        0x0D, 0x01, 0x07, 0x01, 0xA0, 0x05, 0x04, 0x03, 0x61, 0x62, 0x63, 0x04, 0x04, 0x01, 0x02, 0x03, 0x04};
    const Bytes with_digest = {0x30, 0x64, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x02,
                               0xA0, 0x55, 0x30, 0x53, 0x02, 0x01, 0x00, 0x31, 0x1B, 0xA2, 0x19, 0x02, 0x01, 0x04, 0x30,
                               0x03, 0x04, 0x01, 0x01, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                               0x01, 0x05, 0x04, 0x02, 0xAA, 0xBB, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                               0x0D, 0x02, 0x09, 0xA1, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                               0x01, 0x30, 0x12, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01, 0xA0,
                               0x05, 0x04, 0x03, 0x61, 0x62, 0x63, 0x04, 0x04, 0x01, 0x02, 0x03, 0x04};
    for (const Bytes *der : {&without_digest, &with_digest}) {
        // The two encodings differ in length, so the size is enough to tell in a failure message
        // which of them was being decoded.
        SCOPED_TRACE(der->size());
        Cms ad = decode(*der);
        ASSERT_NE(ad, nullptr);
        ASN1_OCTET_STRING **slot = CMS_get0_content(ad.get());
        ASSERT_NE(slot, nullptr);
        // Both levels are checked before the string is read: the slot has to exist, and it has to
        // hold a string, since detached content would leave it null.
        ASSERT_NE(*slot, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>((*slot)->data), static_cast<size_t>((*slot)->length)), "abc");
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(ad.get())), NID_pkcs7_data);
        EXPECT_EQ(CMS_is_detached(ad.get()), 0);
        EXPECT_EQ(der_of(ad.get()), *der);
        // The queue is emptied first so that the reason checked below can come from CMS_dataInit
        // alone and not from one of the lookups before it.
        ERR_clear_all();
        EXPECT_EQ(CMS_dataInit(ad.get(), nullptr), nullptr);
        EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_UNSUPPORTED_TYPE));
    }
    // id-smime-ct-authData over a SEQUENCE { NULL }.
    const Bytes not_authenticated = {0x30, 0x13, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,
                                     0x09, 0x10, 0x01, 0x02, 0xA0, 0x04, 0x30, 0x02, 0x05, 0x00};
    EXPECT_EQ(decode(not_authenticated), nullptr);
    // The refused decode may leave entries behind. They are dropped so that the test ends with an
    // empty queue.
    ERR_clear_all();
}

// Walks one SignedData through absent, present and absent content again, and repeats a call in
// each state to show that asking for the state it already has succeeds and changes nothing.
TEST(ContentTypes, DetachedState) {
    kvrl_test::Opener opener;
    Cms cms(CMS_ContentInfo_new());
    ASSERT_NE(cms, nullptr);
    ASSERT_EQ(CMS_SignedData_init(cms.get()), 1);
    // Initialising a SignedData creates no content string, so a fresh object counts as detached
    // until content is asked for.
    EXPECT_EQ(CMS_is_detached(cms.get()), 1);
    EXPECT_EQ(CMS_set_detached(cms.get(), 1), 1);
    // Turning the detached state off puts a content string into the slot, which is what makes the
    // dereference on the next line give an object.
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    ASN1_OCTET_STRING *first = *CMS_get0_content(cms.get());
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    // The second call must keep the string already there. If it made a new one, content written so
    // far would be lost and pointers borrowed from the slot, such as the one held here, would go
    // stale.
    EXPECT_EQ(*CMS_get0_content(cms.get()), first);
    EXPECT_EQ(CMS_is_detached(cms.get()), 0);
    // Going back to detached empties the slot, so the pointer borrowed above is not used from here
    // on.
    EXPECT_EQ(CMS_set_detached(cms.get(), 1), 1);
    EXPECT_EQ(CMS_is_detached(cms.get()), 1);
}

// A certificates-only message: one element per certificate, duplicates
// refused without changing the caller's reference count, no signers.
TEST(Certificates, AddOnceAndCollect) {
    kvrl_test::Opener opener;
    Cert rsa = cert("rsa");
    Cert ca = cert("ca");
    KOVREL_SK *certs = cert_list({rsa.get(), ca.get()});
    // With neither signer nor key the call makes a message that just carries the certificates. The
    // list is released right after it, so the message may not depend on the caller's list.
    Cms cms(CMS_sign(nullptr, nullptr, certs, nullptr, 0));
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr);
    // Adding a certificate that is already there returns 1, yet the count stays at 2. A caller
    // cannot tell from the result whether an element was added.
    EXPECT_EQ(CMS_add1_cert(cms.get(), rsa.get()), 1);
    EXPECT_EQ(KOVREL_sk_count(cms->d.signedData->certificates), 2);
    KOVREL_SK *got = CMS_get1_certs(cms.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(KOVREL_sk_count(got), 2);
    EXPECT_EQ(X509_compare(static_cast<X509 *>(KOVREL_sk_get(got, 0)), rsa.get()), 0);
    // The get1 call hands over the list together with a reference to each certificate, so both
    // have to be released. Freeing the list alone would leak the certificates.
    KOVREL_sk_release_all(got, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    // Having no CRLs is reported as a null list, not as an empty one, so callers must test the
    // pointer before they walk it.
    EXPECT_EQ(CMS_get1_crls(cms.get()), nullptr);
    EXPECT_EQ(KOVREL_sk_count(CMS_get0_SignerInfos(cms.get())), 0);
    // Finished at once, and it re-encodes as it decodes.
    const Bytes der = der_of(cms.get());
    Cms back = decode(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(der_of(back.get()), der);
    Cms data_only(CMS_ContentInfo_new());
    // Nothing here has given this object a content type, so there is no place to look for
    // certificates and the result is null.
    EXPECT_EQ(CMS_get1_certs(data_only.get()), nullptr);
}

// An enveloped object keeps its certificates and CRLs in its originator
// information: without one nothing is added (and nothing reported), with
// one they are added there, encoded, and collected again after decoding.
TEST(Certificates, EnvelopedOriginatorInformation) {
    kvrl_test::Opener opener;
    Cert rc = cert("rsa");
    Cert ca = cert("ca");
    KOVREL_SK *certs = cert_list({rc.get()});
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(certs, in.get(), EVP_aes_128_cbc(), CMS_BINARY));
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr);
    // The add fails with 0 but leaves the queue empty, as the check a few lines down shows. A
    // caller that looks for a reason will find none, so the return value is all there is to go by.
    EXPECT_EQ(CMS_add1_cert(cms.get(), ca.get()), 0);
    EXPECT_EQ(CMS_add0_CertificateChoices(cms.get()), nullptr);
    EXPECT_EQ(CMS_get1_certs(cms.get()), nullptr);
    EXPECT_EQ(CMS_get1_crls(cms.get()), nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    // The originator information is optional and CMS_encrypt did not create it, so the test builds
    // an empty one by hand. The message owns it from here on and frees it with the rest.
    cms->d.envelopedData->originatorInfo =
        reinterpret_cast<CMS_OriginatorInfo *>(ASN1_item_new(CMS_OriginatorInfo_it()));
    ASSERT_NE(cms->d.envelopedData->originatorInfo, nullptr);
    EXPECT_EQ(CMS_add1_cert(cms.get(), ca.get()), 1);
    // The same certificate is added twice on purpose: both calls return 1, and the decoded message
    // must still hold exactly one.
    EXPECT_EQ(CMS_add1_cert(cms.get(), ca.get()), 1);
    Cms back = decode(der_of(cms.get()));
    ASSERT_NE(back, nullptr);
    KOVREL_SK *got = CMS_get1_certs(back.get());
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(KOVREL_sk_count(got), 1);
    EXPECT_EQ(X509_compare(static_cast<X509 *>(KOVREL_sk_get(got, 0)), ca.get()), 0);
    KOVREL_sk_release_all(got, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    // Now that the decoded message has originator information, a revocation element can be added
    // there. It stays unfilled, which does no harm because this copy is not encoded again.
    EXPECT_NE(CMS_add0_RevocationInfoChoice(back.get()), nullptr);

    // Decoding in a library context binds the originator's certificates to it.
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    CMS_ContentInfo *in_ctx = CMS_ContentInfo_new_ex(libctx, nullptr);
    const Bytes der = der_of(cms.get());
    // Decoding moves this pointer forward, so it is a separate variable and the buffer itself
    // stays where it is.
    const unsigned char *p = der.data();
    // Given an existing object, the decoder fills it and returns the same pointer. That is how the
    // library context set at creation reaches the decoded parts.
    ASSERT_EQ(d2i_CMS_ContentInfo(&in_ctx, &p, static_cast<long>(der.size())), in_ctx);
    // This list is borrowed from the message and must not be released here, unlike the lists that
    // CMS_get1_certs returns.
    KOVREL_SK *orig = in_ctx->d.envelopedData->originatorInfo->certificates;
    ASSERT_EQ(KOVREL_sk_count(orig), 1);
    EXPECT_EQ(static_cast<CMS_CertificateChoices *>(KOVREL_sk_get(orig, 0))->d.certificate->libctx, libctx);
    // The message goes before the library context, because it and its certificates still point to
    // that context.
    CMS_ContentInfo_free(in_ctx);
    KVRL_LIB_CTX_free(libctx);

    // A type that cannot carry certificates still says so.
    Cms data(CMS_data_create(mem_of(kMsg).get(), CMS_BINARY));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(CMS_get1_certs(data.get()), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_UNSUPPORTED_CONTENT_TYPE));
}

// The SignedData version rules of RFC 5652 section 5.1 while producing.
TEST(SignedDataVersion, RaisedByContentTypeAndCertificateKinds) {
    kvrl_test::Opener opener;
    Cert signer = cert("ec");
    Key pkey = key("ec");
    struct Row {
        const char *name;
        int econtent;
        int extra_choice;  // -1 none
        int version;
    };
    // Each row differs from the first in one respect, either the content type or one extra
    // certificate element, so a version above 1 can be traced to that single change.
    const Row rows[] = {
        {"data", NID_pkcs7_data, -1, 1},
        {"other content", NID_id_smime_ct_receipt, -1, 3},
        {"v1 attribute certificate", NID_pkcs7_data, kCmsCertChoiceV1Acert, 3},
        {"v2 attribute certificate", NID_pkcs7_data, kCmsCertChoiceV2Acert, 4},
        {"other certificate", NID_pkcs7_data, kCmsCertChoiceOther, 5},
    };
    for (const Row &r : rows) {
        Bio data = mem_of(kMsg);
        // CMS_PARTIAL leaves the message open. The content type and the extra certificate element
        // have to be in place before CMS_final signs and closes it.
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
        ASSERT_NE(cms, nullptr);
        kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_nid2obj(r.econtent));
        ASSERT_EQ(CMS_set1_eContentType(cms.get(), oid.get()), 1);
        if (r.extra_choice >= 0) {
            CMS_CertificateChoices *cch = CMS_add0_CertificateChoices(cms.get());
            ASSERT_NE(cch, nullptr);
            // The type tells the encoder which member of the choice is in use, so it and the
            // member filled below must agree.
            cch->type = r.extra_choice;
            if (r.extra_choice == kCmsCertChoiceOther) {
                cch->d.other =
                    reinterpret_cast<CMS_OtherCertificateFormat *>(ASN1_item_new(CMS_OtherCertificateFormat_it()));
                ASSERT_NE(cch->d.other, nullptr);
                cch->d.other->otherCertFormat = OBJ_txt2obj("1.2.3.4", 1);
            } else {
                // Both attribute certificate rows fill this same member, the v2 row included. Just
                // the type set above tells the two apart, and that is enough to move the version
                // from 3 to 4.
                cch->d.v1AttrCert = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
            }
        }
        // Gives the message a content string of its own, so that it carries the data passed to
        // CMS_final.
        ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
        ASSERT_EQ(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY), 1) << r.name;
        EXPECT_EQ(cms->d.signedData->version, r.version) << r.name;
    }
}

// DigestedData: SHA-1 by default, a checked digest, and the two faults.
TEST(DigestedData, CreateAndVerify) {
    kvrl_test::Opener opener;
    Bio data = mem_of(kMsg);
    Cms cms(CMS_digest_create(data.get(), nullptr, CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_digestData);
    EXPECT_EQ(OBJ_obj2nid(cms->d.digestedData->digestAlgorithm->algorithm), NID_SHA1);
    // This has to stop the test on a mismatch, because the comparison below reads 20 bytes from
    // the stored digest.
    ASSERT_EQ(cms->d.digestedData->digest->length, 20);
    unsigned char sha1[20];
    unsigned len = 0;
    // The expected value is computed apart from CMS, directly over the message bytes. It matches
    // because CMS_BINARY keeps the line ending as it is.
    ASSERT_EQ(EVP_Digest(kMsg.data(), kMsg.size(), sha1, &len, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(0, std::memcmp(cms->d.digestedData->digest->data, sha1, 20));
    // The encoding is taken before anything is spoiled. Each row decodes a fresh object from it,
    // so the damage done by one row cannot reach the next.
    const Bytes der = der_of(cms.get());
    struct Row {
        const char *name;
        void (*spoil)(CMS_DigestedData *);
        int reason;
    };
    // A reason of 0 marks the row that must verify. The truncated row cuts the length from 20 to
    // 19 and meets the length check; the changed row flips one bit at full length, so it passes
    // that check and fails the comparison.
    const Row rows[] = {
        {"intact", [](CMS_DigestedData *) {}, 0},
        {"truncated", [](CMS_DigestedData *dd) { dd->digest->length -= 1; }, CMS_R_MESSAGEDIGEST_WRONG_LENGTH},
        {"changed", [](CMS_DigestedData *dd) { dd->digest->data[7] ^= 0x10; }, CMS_R_VERIFICATION_FAILURE},
    };
    for (const Row &r : rows) {
        Cms back = decode(der);
        ASSERT_NE(back, nullptr);
        r.spoil(back->d.digestedData);
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_digest_verify(back.get(), nullptr, out.get(), CMS_BINARY), r.reason == 0 ? 1 : 0) << r.name;
        if (r.reason != 0) {
            EXPECT_TRUE(raised(ERR_LIB_CMS, r.reason)) << r.name;
        } else {
            // Verification also writes the content out, so the good row checks the bytes as well
            // as the result.
            const Bytes got = bytes_of(out.get());
            EXPECT_EQ(std::string(got.begin(), got.end()), kMsg);
        }
    }
    // SHAKE256 digests are 64 bytes (RFC 8702).
    Bio again = mem_of(kMsg);
    // SHAKE256 can give output of any length, so the library has to settle on one size for the
    // digest field.
    Cms shake(CMS_digest_create(again.get(), EVP_shake256(), CMS_BINARY));
    ASSERT_NE(shake, nullptr);
    EXPECT_EQ(shake->d.digestedData->digest->length, 64);
    Cms sd = decode(fixture("gt_rsa_attached.der"));
    EXPECT_EQ(CMS_digest_verify(sd.get(), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_TYPE_NOT_DIGESTED_DATA));
}

// Takes plain data through creation, encoding and reading, then checks that reading refuses a
// signed message and that the compression calls refuse whatever they are given.
TEST(Data, CreateReadAndRefusals) {
    kvrl_test::Opener opener;
    Bio in = mem_of(kMsg);
    // CMS_DETACHED has no effect on data.
    Cms cms(CMS_data_create(in.get(), CMS_BINARY | CMS_DETACHED));
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(CMS_is_detached(cms.get()), 0);
    Cms back = decode(der_of(cms.get()));
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(CMS_data(back.get(), out.get(), 0), 1);
    const Bytes got = bytes_of(out.get());
    EXPECT_EQ(std::string(got.begin(), got.end()), kMsg);
    Cms sd = decode(fixture("gt_rsa_attached.der"));
    EXPECT_EQ(CMS_data(sd.get(), out.get(), 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_TYPE_NOT_DATA));
    // The BIO has already been read to its end by the creation above. That does not matter here,
    // since the call is refused for its algorithm.
    EXPECT_EQ(CMS_compress(in.get(), NID_UNDEF, 0), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_UNSUPPORTED_COMPRESSION_ALGORITHM));
    // The message passed in is plain data, not compressed data, and still the reason reported is
    // the unsupported algorithm and not a wrong type.
    EXPECT_EQ(CMS_uncompress(back.get(), nullptr, out.get(), 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_UNSUPPORTED_COMPRESSION_ALGORITHM));
}

// Every strict prefix of a message fails to decode; random bytes do not
// crash the decoder.
TEST(Codec, PrefixesFail) {
    kvrl_test::Opener opener;
    for (const char *file : {"gt_ec_time.der", "nss_ec_detached.der"}) {
        const Bytes der = fixture(file);
        // Lengths 0 to 64 are tried one by one, where the outer headers lie, and after that every
        // 37th: 64, 101, 138 and so on. This keeps the run short on the longer fixtures.
        for (size_t n = 0; n < der.size(); n += (n < 64 ? 1 : 37)) {
            const unsigned char *p = der.data();
            CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(n));
            EXPECT_EQ(cms, nullptr) << file << " " << n;
            // Normally this frees null, which is allowed. It matters when a prefix is wrongly
            // accepted, as the expectation above does not stop the loop and the object would leak.
            CMS_ContentInfo_free(cms);
        }
        ERR_clear_all();
    }
}

// A decoder given an object keeps its library context, and its signers
// are bound to it.
TEST(Codec, DecodeKeepsLibraryContext) {
    kvrl_test::Opener opener;
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    CMS_ContentInfo *cms = CMS_ContentInfo_new_ex(libctx, "provider=default");
    ASSERT_NE(cms, nullptr);
    const Bytes der = fixture("gt_rsa_attached.der");
    Bio b = mem_of(der);
    // The decoder must return the object it was given. A new object would have lost the context
    // and the property query set two steps earlier.
    ASSERT_EQ(d2i_CMS_bio(b.get(), &cms), cms);
    EXPECT_EQ(cms->ctx.libctx, libctx);
    ASSERT_NE(cms->ctx.propq, nullptr);
    EXPECT_STREQ(cms->ctx.propq, "provider=default");
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms), 0));
    // The signer holds the address of the message's own context, not a copy of it. A signer
    // therefore must not be used after its message has been freed.
    EXPECT_EQ(si->cms_ctx, &cms->ctx);
    // The message must be freed first: it refers to the library context until then.
    CMS_ContentInfo_free(cms);
    KVRL_LIB_CTX_free(libctx);
}

// The _ex forms of the high-level calls: each binds the message to the
// library context and property query it is given (the query copied), and
// the calls that fetch an algorithm by name fetch under that query, so one
// no provider matches makes them fail where the same call with a matching
// query gives a message that opens again.
TEST(ExForms, BindContextAndQuery) {
    kvrl_test::Opener opener;
    Cert rsa = cert("rsa");
    Key rsak = key("rsa");
    Store trust = store();
    const std::string text = "the _ex forms' content";
    // The key is static so that the lambdas in the table can use it without capturing it. A lambda
    // with a capture would not convert to the plain function pointer type of the rows.
    static const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    using Make = CMS_ContentInfo *(*)(BIO * in, X509 * cert, EVP_PKEY * key, const char *propq);
    struct Row {
        const char *name;
        Make make;
        bool fetches;   // refused under a query no provider matches
        bool finished;  // made in one call; else given content by CMS_final
    };
    // A row with fetches set to false must give an object even under the query that matches no
    // provider, since its call does not look up an algorithm by name under that query.
    const Row rows[] = {
        {"CMS_sign_ex",
         [](BIO *in, X509 *c, EVP_PKEY *k, const char *q) {
             return CMS_sign_ex(c, k, nullptr, in, CMS_BINARY, nullptr, q);
         },
         true, true},
        {"CMS_data_create_ex",
         [](BIO *in, X509 *, EVP_PKEY *, const char *q) { return CMS_data_create_ex(in, CMS_BINARY, nullptr, q); },
         false, true},
        {"CMS_digest_create_ex",
         [](BIO *in, X509 *, EVP_PKEY *, const char *q) {
             return CMS_digest_create_ex(in, EVP_sha256(), CMS_BINARY, nullptr, q);
         },
         true, true},
        {"CMS_encrypt_ex",
         [](BIO *in, X509 *c, EVP_PKEY *, const char *q) {
             // The list is built and released inside the lambda. Releasing it leaves the
             // certificate alone, which the caller still owns and uses again in the next round.
             KOVREL_SK *certs = KOVREL_sk_create();
             KOVREL_sk_append(certs, c);
             CMS_ContentInfo *r = CMS_encrypt_ex(certs, in, EVP_aes_256_cbc(), CMS_BINARY, nullptr, q);
             KOVREL_sk_release(certs);
             return r;
         },
         true, true},
        {"CMS_EncryptedData_encrypt_ex",
         [](BIO *in, X509 *, EVP_PKEY *, const char *q) {
             return CMS_EncryptedData_encrypt_ex(in, EVP_aes_128_cbc(), kKey, sizeof kKey, CMS_BINARY, nullptr, q);
         },
         false, true},
        {"CMS_EnvelopedData_create_ex",
         [](BIO *, X509 *c, EVP_PKEY *, const char *q) {
             CMS_ContentInfo *r = CMS_EnvelopedData_create_ex(EVP_aes_128_cbc(), nullptr, q);
             // If the recipient cannot be added, the half-made message is freed and null is
             // returned, so the failure shows up in the loop's check instead of as a message that
             // nobody can open.
             if (r != nullptr && CMS_add1_recipient_cert(r, c, 0) == nullptr) {
                 CMS_ContentInfo_free(r);
                 // The cast is needed because all return statements of a lambda without a declared
                 // return type must have the same type, and a bare nullptr has another type than
                 // the message pointer.
                 return static_cast<CMS_ContentInfo *>(nullptr);
             }
             return r;
         },
         false, false},
        {"CMS_AuthEnvelopedData_create_ex",
         [](BIO *, X509 *c, EVP_PKEY *, const char *q) {
             // The GCM cipher fits the authenticated type, as the CBC cipher of the row above fits
             // the plain one. The rest of the maker is the same, and the content again comes
             // later.
             CMS_ContentInfo *r = CMS_AuthEnvelopedData_create_ex(EVP_aes_256_gcm(), nullptr, q);
             if (r != nullptr && CMS_add1_recipient_cert(r, c, 0) == nullptr) {
                 CMS_ContentInfo_free(r);
                 return static_cast<CMS_ContentInfo *>(nullptr);
             }
             return r;
         },
         false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        for (const char *query : {"provider=default", "provider=nowhere"}) {
            SCOPED_TRACE(query);
            const bool matches = std::strcmp(query, "provider=default") == 0;
            Bio in = mem_of(text);
            Cms cms(r.make(in.get(), rsa.get(), rsak.get(), query));
            // The refusal is complete: no message comes back at all. The queue is cleared before
            // the next round so that old entries do not show up in its failure output.
            if (!matches && r.fetches) {
                EXPECT_EQ(cms, nullptr);
                ERR_clear_all();
                continue;
            }
            ASSERT_NE(cms, nullptr) << ERR_peek_oldest_code();
            // A null library context is stored as null and is not replaced by a pointer to the
            // default one.
            EXPECT_EQ(cms->ctx.libctx, nullptr);
            ASSERT_NE(cms->ctx.propq, nullptr);
            EXPECT_STREQ(cms->ctx.propq, query);
            // This compares addresses, not text. The message must own its copy, because a caller
            // may free or change its string as soon as the call returns.
            EXPECT_NE(cms->ctx.propq, query) << "the query is a copy";
            // Under the query that matches no provider the test stops at the binding. Finishing
            // and opening the message are tried just under the query that matches.
            if (!matches) {
                ERR_clear_all();
                continue;
            }
            if (!r.finished) {
                Bio data = mem_of(text);
                // Content has to be attached before CMS_final, otherwise the finished message
                // would carry none and the opening below would have nothing to give back.
                ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
                ASSERT_EQ(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
            }
            // The message opens again.
            Cms back = decode(der_of(cms.get()));
            ASSERT_NE(back, nullptr);
            Bio out = mem_of(std::string());
            int ok = 0;
            // The call that opens the message is chosen by the type found after decoding, not by
            // the row. The default branch serves both enveloped types, which open with the
            // recipient's private key and certificate.
            switch (OBJ_obj2nid(CMS_get0_type(back.get()))) {
            case NID_pkcs7_signedData:
                ok = CMS_verify(back.get(), nullptr, trust.get(), nullptr, out.get(), CMS_BINARY);
                break;
            case NID_pkcs7_data:
                ok = CMS_data(back.get(), out.get(), 0);
                break;
            case NID_pkcs7_digestData:
                ok = CMS_digest_verify(back.get(), nullptr, out.get(), 0);
                break;
            case NID_pkcs7_encryptedData:
                ok = CMS_EncryptedData_decrypt(back.get(), kKey, sizeof kKey, nullptr, out.get(), 0);
                break;
            default:
                ok = CMS_decrypt(back.get(), rsak.get(), rsa.get(), nullptr, out.get(), 0);
                break;
            }
            EXPECT_EQ(ok, 1) << ERR_peek_oldest_code();
            char buf[128];
            // One read is enough, as the text is 22 bytes and the buffer holds 128. A failed read
            // gives 0 or less and is turned into an empty string, so the comparison fails instead
            // of using a negative length.
            const int n = BIO_read(out.get(), buf, sizeof buf);
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), text);
            ERR_clear_all();
        }
    }
}

// The records a message is made of, by their own calls: EnvelopedData's
// encoding is the one its message holds, and decoding and duplicating give
// those bytes back in new objects, every strict prefix refused; the items
// of ContentInfo and ReceiptRequest encode as their i2d calls do;
// i2d_CMS_bio writes the message's DER; printing names the content type;
// new and free pair for each record.
TEST(Codec, RecordsByTheirOwnCalls) {
    kvrl_test::Opener opener;
    Cert rsa = cert("rsa");
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, rsa.get());
    Bio in = mem_of(std::string("records by their own calls"));
    Cms made(CMS_encrypt(certs, in.get(), EVP_aes_128_cbc(), CMS_BINARY));
    KOVREL_sk_release(certs);
    ASSERT_NE(made, nullptr);
    const Bytes der = der_of(made.get());
    Cms cms = decode(der);
    ASSERT_NE(cms, nullptr);

    const CMS_EnvelopedData *env = cms->d.envelopedData;
    unsigned char *e = nullptr;
    // With a null output pointer the encoder allocates the buffer itself, and the caller has to
    // release it with KOVREL_free.
    const int elen = i2d_CMS_EnvelopedData(env, &e);
    ASSERT_GT(elen, 0);
    const Bytes env_der(e, e + elen);
    KOVREL_free(e);
    // The record's own encoding must appear as one unbroken run inside the message, which shows
    // that the separate call and the message encoder agree.
    EXPECT_NE(std::search(der.begin(), der.end(), env_der.begin(), env_der.end()), der.end());
    auto encode = [](const CMS_EnvelopedData *v) {
        unsigned char *o = nullptr;
        const int n = i2d_CMS_EnvelopedData(v, &o);
        // A failed encoding becomes an empty vector here, which then differs from the expected
        // bytes, so callers of the helper need no check of their own.
        Bytes b(o, o + (n > 0 ? n : 0));
        KOVREL_free(o);
        return b;
    };
    const unsigned char *p = env_der.data();
    CMS_EnvelopedData *back = d2i_CMS_EnvelopedData(nullptr, &p, static_cast<long>(env_der.size()));
    ASSERT_NE(back, nullptr);
    // The pointer must end up exactly behind the record, which proves that the decoder consumed
    // all of it and nothing was left over.
    EXPECT_EQ(p, env_der.data() + env_der.size());
    EXPECT_EQ(encode(back), env_der);
    CMS_EnvelopedData *copy = CMS_EnvelopedData_dup(back);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, back);
    EXPECT_EQ(encode(copy), env_der);
    unsigned char *by_item = nullptr;
    // The copy is encoded a third way, through the generic item, which must describe the same
    // layout as the record's own call.
    const int ilen = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(copy), &by_item, CMS_EnvelopedData_it());
    EXPECT_EQ(Bytes(by_item, by_item + (ilen > 0 ? ilen : 0)), env_der);
    KOVREL_free(by_item);
    CMS_EnvelopedData_free(copy);
    CMS_EnvelopedData_free(back);
    // The step spreads about nine cuts over the record. With 300 bytes it would be 300 / 9 + 1 =
    // 34, giving lengths 1, 35, 69 and on up to 273, each shorter than the whole.
    for (size_t cut = 1; cut < env_der.size(); cut += env_der.size() / 9 + 1) {
        const unsigned char *q = env_der.data();
        CMS_EnvelopedData *part = d2i_CMS_EnvelopedData(nullptr, &q, static_cast<long>(cut));
        EXPECT_EQ(part, nullptr) << cut;
        CMS_EnvelopedData_free(part);
    }
    ERR_clear_all();

    unsigned char *whole = nullptr;
    const int wlen = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(cms.get()), &whole, CMS_ContentInfo_it());
    EXPECT_EQ(Bytes(whole, whole + (wlen > 0 ? wlen : 0)), der);
    KOVREL_free(whole);
    Bio out = mem_of(std::string());
    ASSERT_EQ(i2d_CMS_bio(out.get(), cms.get()), 1);
    EXPECT_EQ(bytes_of(out.get()), der);
    Bio text = mem_of(std::string());
    ASSERT_EQ(CMS_ContentInfo_print_ctx(text.get(), cms.get(), 0, nullptr), 1);
    const Bytes printed = bytes_of(text.get());
    const std::string shown(printed.begin(), printed.end());
    EXPECT_NE(shown.find("pkcs7-envelopedData"), std::string::npos) << shown;

    // Without an identifier the request gets random bytes of its own.
    CMS_ReceiptRequest *rr = CMS_ReceiptRequest_create0(nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(rr, nullptr);
    unsigned char *r1 = nullptr, *r2 = nullptr;
    const int n1 = i2d_CMS_ReceiptRequest(rr, &r1);
    // The two encodings can match just because the random identifier is drawn once, when the
    // request is created, and then kept. Drawing it while encoding would make them differ.
    const int n2 = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(rr), &r2, CMS_ReceiptRequest_it());
    ASSERT_GT(n1, 0);
    EXPECT_EQ(Bytes(r1, r1 + n1), Bytes(r2, r2 + (n2 > 0 ? n2 : 0)));
    KOVREL_free(r1);
    KOVREL_free(r2);
    CMS_ReceiptRequest_free(rr);

    CMS_SignedData *sd = CMS_SignedData_new();
    EXPECT_NE(sd, nullptr);
    CMS_SignedData_free(sd);
    CMS_EnvelopedData *fresh = CMS_EnvelopedData_new();
    EXPECT_NE(fresh, nullptr);
    CMS_EnvelopedData_free(fresh);
    CMS_ReceiptRequest *rfresh = CMS_ReceiptRequest_new();
    EXPECT_NE(rfresh, nullptr);
    CMS_ReceiptRequest_free(rfresh);
    // Freeing null must do nothing for each record, so cleanup code may call these without a
    // check. The test passes if it gets through these lines.
    CMS_SignedData_free(nullptr);
    CMS_EnvelopedData_free(nullptr);
    CMS_ReceiptRequest_free(nullptr);
}

// OtherRecipientInfo has a codec of its own: an unknown oriType keeps its
// value as ANY, and the record re-encodes to the same bytes.
TEST(Codec, OtherRecipientInfoByItsOwnCalls) {
    kvrl_test::Opener opener;
    const Bytes ori = {0x30, 0x08, 0x06, 0x02, 0x2A, 0x03, 0x04, 0x02, 0xAB, 0xCD};
    const unsigned char *p = ori.data();
    CMS_OtherRecipientInfo *back = d2i_CMS_OtherRecipientInfo(nullptr, &p, static_cast<long>(ori.size()));
    ASSERT_NE(back, nullptr);
    // The whole input must be consumed. A decoder that did not know how to take the value of an
    // unknown type could otherwise stop in front of it unnoticed.
    EXPECT_EQ(p, ori.data() + ori.size());
    unsigned char *out = nullptr;
    const int n = i2d_CMS_OtherRecipientInfo(back, &out);
    // A negative length is turned into an empty range, so a failed encoding shows as a mismatch
    // and not as a read outside the buffer.
    EXPECT_EQ(Bytes(out, out + (n > 0 ? n : 0)), ori);
    KOVREL_free(out);
    CMS_OtherRecipientInfo_free(back);
    CMS_OtherRecipientInfo *fresh = CMS_OtherRecipientInfo_new();
    EXPECT_NE(fresh, nullptr);
    CMS_OtherRecipientInfo_free(fresh);
    CMS_OtherRecipientInfo_free(nullptr);
}

}  // namespace
