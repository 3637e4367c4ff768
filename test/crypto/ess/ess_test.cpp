// ESS signing-certificate attributes: the identifiers built for a signer
// (RFC 2634 section 5.4, RFC 5035 section 4) and the chain check with its
// wrong-order and not-found cases; CAdES signing and verification in CMS.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/ess.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/ess.h"

#include <algorithm>
#include <utility>

namespace {

using namespace cms_test;

using SigningCert = kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>;
using SigningCertV2 = kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;

// Builds ESS signing-certificate values from three fixture certificates and checks them at four
// levels: the fields and DER of single identifiers, the match against a certificate chain, CAdES
// signing and verification through CMS, and the encode, decode, duplicate and free calls of the
// records. Googletest constructs the fixture anew for each test, so a test may alter the values it
// builds without affecting the next. The last test passes its records through one shared template,
// which takes a record's functions as a table of pointers together with the DER expected to
// contain it.
class EssTest : public kvrl_test::OpenerTest {
  protected:
    Cert signer_ = cert("rsa");
    Cert ca_ = cert("ca");
    // Stays out of the chain list in ChainCheck, so an identifier made from it has nothing there
    // to match.
    Cert other_ = cert("ec");
};

TEST_F(EssTest, V2IdentifiersHashAlgorithm) {
    struct Row {
        const EVP_MD *md;
        // SHA-256 is the DEFAULT of the hashAlgorithm field and DER leaves defaults out, so a null
        // hash_alg stands for SHA-256 and the other digests must be named.
        bool has_alg;
        int hash_len;
    };
    const Row rows[] = {{EVP_sha256(), false, 32}, {EVP_sha384(), true, 48}, {EVP_sha512(), true, 64}};
    for (const Row &r : rows) {
        // The final 1 asks for the issuer and serial; the version 1 identifier below passes 0 and
        // must have a null issuer_serial.
        kvrl::Owned<ESS_CERT_ID_V2, ESS_CERT_ID_V2_free> id(ESS_CERT_ID_V2_new_init(r.md, signer_.get(), 1));
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id->hash_alg != nullptr, r.has_alg);
        EXPECT_EQ(id->hash->length, r.hash_len);
        ASSERT_NE(id->issuer_serial, nullptr);
        EXPECT_EQ(KOVREL_sk_count(id->issuer_serial->issuer), 1);
        // The DER round trip keeps it.
        unsigned char *der = nullptr;
        const int len = i2d_ESS_CERT_ID_V2(id.get(), &der);
        ASSERT_GT(len, 0);
        // The decoder advances the pointer it is given, so it gets a copy; der must keep the start
        // of the buffer for the comparison and the free.
        const unsigned char *p = der;
        kvrl::Owned<ESS_CERT_ID_V2, ESS_CERT_ID_V2_free> back(d2i_ESS_CERT_ID_V2(nullptr, &p, len));
        ASSERT_NE(back, nullptr);
        unsigned char *der2 = nullptr;
        EXPECT_EQ(i2d_ESS_CERT_ID_V2(back.get(), &der2), len);
        EXPECT_EQ(0, std::memcmp(der, der2, static_cast<size_t>(len)));
        KVRL_FREE(der);
        KVRL_FREE(der2);
    }
    kvrl::Owned<ESS_CERT_ID, ESS_CERT_ID_free> v1(ESS_CERT_ID_new_init(signer_.get(), 0));
    ASSERT_NE(v1, nullptr);
    // Version 1 has no algorithm field: its hash is SHA-1, hence 20 bytes.
    EXPECT_EQ(v1->hash->length, 20);
    EXPECT_EQ(v1->issuer_serial, nullptr);
}

TEST_F(EssTest, ChainCheck) {
    // The signer comes first and its issuer second; the position matters, because the first
    // identifier has to be the signer's.
    KOVREL_SK *chain = cert_list({signer_.get(), ca_.get()});
    KOVREL_SK *with_ca = cert_list({ca_.get()});
    KOVREL_SK *wrong = cert_list({signer_.get()});
    KOVREL_SK *foreign = cert_list({other_.get()});
    struct Row {
        const char *name;
        ESS_SIGNING_CERT *ss;
        ESS_SIGNING_CERT_V2 *ssv2;
        // With both attributes null this alone decides the result: 1 gives -1 and the
        // missing-attribute error, 0 gives 1.
        int require;
        // Three outcomes are kept apart: 1 for a match, 0 for an identifier that matches no
        // certificate, -1 for an error such as wrong order or an empty list. A reason of 0 skips
        // the look at the error queue.
        int expect;
        int reason;
    };
    SigningCert plain(KVRL_ESS_signing_cert_new_init(signer_.get(), nullptr, 1));
    SigningCert both(KVRL_ESS_signing_cert_new_init(signer_.get(), with_ca, 0));
    // The signer is also passed as the additional certificate, so identifiers 0 and 1 both name
    // chain entry 0. The second is found, but at the signer's place, which gives wrong order and
    // not "not found".
    SigningCert twice(KVRL_ESS_signing_cert_new_init(signer_.get(), wrong, 0));
    SigningCert absent(KVRL_ESS_signing_cert_new_init(signer_.get(), foreign, 0));
    SigningCertV2 v2(KVRL_ESS_signing_cert_v2_new_init(EVP_sha512(), signer_.get(), with_ca, 1));
    SigningCert empty(ESS_SIGNING_CERT_new());
    // An issuer and serial naming another issuer does not match.
    SigningCert renamed(KVRL_ESS_signing_cert_new_init(signer_.get(), nullptr, 1));
    // The hash of this identifier is left correct and just the issuer name is swapped for the
    // signer's subject, so the mismatch can come from the name alone.
    auto *id0 = static_cast<ESS_CERT_ID *>(KOVREL_sk_get(renamed->cert_ids, 0));
    auto *gn = static_cast<GENERAL_NAME *>(KOVREL_sk_get(id0->issuer_serial->issuer, 0));
    // The GENERAL_NAME owns its directory name: the old one is freed before the pointer is
    // overwritten, and the new one is a duplicate because the signer certificate keeps its own
    // subject.
    X509_NAME_free(gn->d.directoryName);
    gn->d.directoryName = X509_NAME_dup(X509_get0_subject(signer_.get()));
    const Row rows[] = {
        {"v1 signer", plain.get(), nullptr, 1, 1, 0},
        {"v1 signer and ca", both.get(), nullptr, 1, 1, 0},
        {"v2 sha512", nullptr, v2.get(), 1, 1, 0},
        {"both attributes", both.get(), v2.get(), 1, 1, 0},
        {"signer twice", twice.get(), nullptr, 1, -1, ESS_R_ESS_CERT_ID_WRONG_ORDER},
        {"not in chain", absent.get(), nullptr, 1, 0, ESS_R_ESS_CERT_ID_NOT_FOUND},
        {"other issuer", renamed.get(), nullptr, 1, 0, ESS_R_ESS_CERT_ID_NOT_FOUND},
        {"none required", nullptr, nullptr, 1, -1, ESS_R_MISSING_SIGNING_CERTIFICATE_ATTRIBUTE},
        {"none optional", nullptr, nullptr, 0, 1, 0},
        {"empty list", empty.get(), nullptr, 1, -1, ESS_R_EMPTY_ESS_CERT_ID_LIST},
    };
    for (const Row &r : rows) {
        // Clearing per row keeps a reason raised by an earlier row from satisfying this one.
        ERR_clear_all();
        EXPECT_EQ(KVRL_ESS_check_signing_certs(r.ss, r.ssv2, chain, r.require), r.expect) << r.name;
        if (r.reason != 0) {
            EXPECT_TRUE(raised(ERR_LIB_ESS, r.reason)) << r.name;
        }
    }
    // A stored hash shorter than the digest's: "ess cert digest error".
    auto *v2id = static_cast<ESS_CERT_ID_V2 *>(KOVREL_sk_get(v2->cert_ids, 0));
    // The SHA-512 hash holds 64 bytes and only its recorded length drops to 32. This comes after
    // the table because two rows need v2 intact.
    v2id->hash->length = 32;
    EXPECT_EQ(KVRL_ESS_check_signing_certs(nullptr, v2.get(), chain, 1), -1);
    EXPECT_TRUE(raised(ERR_LIB_ESS, ESS_R_ESS_CERT_DIGEST_ERROR));
    for (KOVREL_SK *sk : {chain, with_ca, wrong, foreign}) {
        KOVREL_sk_release(sk);
    }
}

// CAdES-BES: signing adds signingCertificateV2 (SHA-256, so no hash
// algorithm); verification with CMS_CADES checks it against the chain.
TEST_F(EssTest, CadesSignAndVerify) {
    Key pkey = key("rsa");
    Bio data = mem_of(std::string("cades\n"));
    // CMS_DETACHED is not set, so the content travels inside the message and the verify calls can
    // pass null for the data.
    Cms cms(CMS_sign(signer_.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | CMS_CADES));
    ASSERT_NE(cms, nullptr);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    // The search starts at -1 to include the first attribute; a result of 0 or more is the index
    // found, a negative one means absent.
    EXPECT_GE(CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1), 0);
    // Verification runs on a decoded copy, so the attribute has to survive encoding too.
    Cms back = decode(der_of(cms.get()));
    Store trust = store();
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES), 1)
        << ERR_peek_oldest_code();
    // A message without the attribute fails under CAdES.
    Bio again = mem_of(std::string("cades\n"));
    Cms plain(CMS_sign(signer_.get(), pkey.get(), nullptr, again.get(), CMS_BINARY));
    EXPECT_EQ(CMS_verify(plain.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES), 0);
    // So does a signer without any signed attributes, which cannot carry it;
    // without CMS_CADES the same message verifies.
    Bio bare_data = mem_of(std::string("cades\n"));
    Cms bare(CMS_sign(signer_.get(), pkey.get(), nullptr, bare_data.get(), CMS_BINARY | CMS_NOATTR));
    ASSERT_NE(bare, nullptr);
    // This is the control for the next check: the message verifies without CMS_CADES, so the
    // failure that follows is due to that flag.
    EXPECT_EQ(CMS_verify(bare.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
    EXPECT_EQ(CMS_verify(bare.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES), 0);
    ERR_clear_all();
}

// One ESS record's own calls: the encoding of a value made from a real
// certificate, found inside the signing-certificate value that holds it;
// decoding and duplicating give the same bytes in a new object; every
// strict prefix is refused; new and free pair.
template <class T>
struct EssCalls {
    // The tables below are filled by position, so the order of these members must match the order
    // in those initializers.
    int (*i2d)(const T *, unsigned char **);
    T *(*d2i)(T **, const unsigned char **, long);
    T *(*dup)(const T *);
    T *(*make)();
    void (*release)(T *);
};

// A null der makes the encoder allocate the buffer, which is freed here after copying. A failed
// encoding, with n zero or negative, comes back as empty Bytes for the caller to test.
template <class T>
Bytes encoded(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *der = nullptr;
    const int n = i2d(v, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    KOVREL_free(der);
    return out;
}

// The value is only borrowed. A failed ASSERT leaves this function but not the calling test, so
// the remaining records are still checked.
template <class T>
void check_ess_record(const char *name, const T *value, const EssCalls<T> &f, const Bytes &outer) {
    SCOPED_TRACE(name);
    ASSERT_NE(value, nullptr);
    const Bytes bytes = encoded(value, f.i2d);
    ASSERT_FALSE(bytes.empty());
    // For a whole signing certificate outer is its own encoding and the match is at offset 0; for
    // an identifier or an issuer and serial it lies further in.
    EXPECT_NE(std::search(outer.begin(), outer.end(), bytes.begin(), bytes.end()), outer.end());
    const unsigned char *p = bytes.data();
    T *back = f.d2i(nullptr, &p, static_cast<long>(bytes.size()));
    ASSERT_NE(back, nullptr);
    // The decoder must have consumed the whole input, not merely a valid beginning.
    EXPECT_EQ(p, bytes.data() + bytes.size());
    EXPECT_EQ(encoded(static_cast<const T *>(back), f.i2d), bytes);
    f.release(back);
    T *copy = f.dup(value);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, value);
    EXPECT_EQ(encoded(static_cast<const T *>(copy), f.i2d), bytes);
    f.release(copy);
    // The step samples at most nine prefixes. For 100 bytes it is 100 / 9 + 1 = 12, giving cuts of
    // 1, 13, 25 and so on up to 97; the full length is never tried.
    for (size_t cut = 1; cut < bytes.size(); cut += bytes.size() / 9 + 1) {
        const unsigned char *q = bytes.data();
        T *part = f.d2i(nullptr, &q, static_cast<long>(cut));
        EXPECT_EQ(part, nullptr) << cut;
        if (part != nullptr) {
            f.release(part);
        }
    }
    ERR_clear_all();
    T *fresh = f.make();
    EXPECT_NE(fresh, nullptr);
    f.release(fresh);
    // Releasing null has to be accepted as a no-op.
    f.release(nullptr);
}

// The ESS records by their own calls, over identifiers of the RSA signer
// (with issuer and serial): the hashes are the certificate's SHA-1 and
// SHA-512 computed here, the serial the certificate's.
TEST_F(EssTest, RecordsEncodeDecodeDupAndFree) {
    SigningCert sc(KVRL_ESS_signing_cert_new_init(signer_.get(), nullptr, 1));
    SigningCertV2 v2(KVRL_ESS_signing_cert_v2_new_init(EVP_sha512(), signer_.get(), nullptr, 1));
    ASSERT_NE(sc, nullptr);
    ASSERT_NE(v2, nullptr);
    const Bytes sc_der = encoded(static_cast<const ESS_SIGNING_CERT *>(sc.get()), i2d_ESS_SIGNING_CERT);
    const Bytes v2_der = encoded(static_cast<const ESS_SIGNING_CERT_V2 *>(v2.get()), i2d_ESS_SIGNING_CERT_V2);
    // Both identifiers are borrowed from the lists inside sc and v2, which must outlive their use
    // below.
    const auto *id = static_cast<const ESS_CERT_ID *>(KOVREL_sk_get(sc->cert_ids, 0));
    const auto *id2 = static_cast<const ESS_CERT_ID_V2 *>(KOVREL_sk_get(v2->cert_ids, 0));
    ASSERT_TRUE(id && id2 && id->issuer_serial && id2->issuer_serial);

    unsigned char *cder = nullptr;
    // The hash covers the complete DER certificate, signature included, so the whole encoding is
    // made first.
    const int clen = i2d_X509(signer_.get(), &cder);
    ASSERT_GT(clen, 0);
    unsigned char sha1[20], sha512[64];
    ASSERT_EQ(EVP_Digest(cder, static_cast<size_t>(clen), sha1, nullptr, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(EVP_Digest(cder, static_cast<size_t>(clen), sha512, nullptr, EVP_sha512(), nullptr), 1);
    KOVREL_free(cder);
    EXPECT_EQ(Bytes(id->hash->data, id->hash->data + id->hash->length), Bytes(sha1, sha1 + 20));
    EXPECT_EQ(Bytes(id2->hash->data, id2->hash->data + id2->hash->length), Bytes(sha512, sha512 + 64));
    EXPECT_EQ(ASN1_INTEGER_cmp(id->issuer_serial->serial, X509_get0_serialNumber(signer_.get())), 0);

    check_ess_record("signing certificate", static_cast<const ESS_SIGNING_CERT *>(sc.get()),
                     EssCalls<ESS_SIGNING_CERT>{i2d_ESS_SIGNING_CERT, d2i_ESS_SIGNING_CERT, ESS_SIGNING_CERT_dup,
                                                ESS_SIGNING_CERT_new, ESS_SIGNING_CERT_free},
                     sc_der);
    check_ess_record(
        "signing certificate v2", static_cast<const ESS_SIGNING_CERT_V2 *>(v2.get()),
        EssCalls<ESS_SIGNING_CERT_V2>{i2d_ESS_SIGNING_CERT_V2, d2i_ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_dup,
                                      ESS_SIGNING_CERT_V2_new, ESS_SIGNING_CERT_V2_free},
        v2_der);
    check_ess_record(
        "certificate id", id,
        EssCalls<ESS_CERT_ID>{i2d_ESS_CERT_ID, d2i_ESS_CERT_ID, ESS_CERT_ID_dup, ESS_CERT_ID_new, ESS_CERT_ID_free},
        sc_der);
    check_ess_record("certificate id v2", id2,
                     EssCalls<ESS_CERT_ID_V2>{i2d_ESS_CERT_ID_V2, d2i_ESS_CERT_ID_V2, ESS_CERT_ID_V2_dup,
                                              ESS_CERT_ID_V2_new, ESS_CERT_ID_V2_free},
                     v2_der);
    // This record is taken from the version 1 identifier, so the encoding to search is sc_der.
    check_ess_record("issuer and serial", static_cast<const ESS_ISSUER_SERIAL *>(id->issuer_serial),
                     EssCalls<ESS_ISSUER_SERIAL>{i2d_ESS_ISSUER_SERIAL, d2i_ESS_ISSUER_SERIAL, ESS_ISSUER_SERIAL_dup,
                                                 ESS_ISSUER_SERIAL_new, ESS_ISSUER_SERIAL_free},
                     sc_der);

    // The items name the same records.
    for (const auto &[item, der] :
         {std::pair{ESS_SIGNING_CERT_it(), sc_der}, std::pair{ESS_SIGNING_CERT_V2_it(), v2_der}}) {
        const unsigned char *p = der.data();
        // The generic item calls must reproduce the bytes that the typed functions wrote, which
        // ties each item to the same layout.
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), item);
        ASSERT_NE(v, nullptr);
        unsigned char *out = nullptr;
        const int n = ASN1_item_i2d(v, &out, item);
        EXPECT_EQ(Bytes(out, out + (n > 0 ? n : 0)), der);
        KOVREL_free(out);
        // ASN1_VALUE is opaque, so the free needs the same item that decoded it.
        ASN1_item_free(v, item);
    }
}

}  // namespace
