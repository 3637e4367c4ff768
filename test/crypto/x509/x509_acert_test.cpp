// Attribute certificates: one built here and compared with its encoding
// written out by hand from the ASN.1 of RFC 5755, decoded back and read
// through the getters; signing and verification with RSA, ECDSA and
// Ed25519 keys (and refusal of a changed byte); the issuer forms and time
// rules of the setters; attributes from configuration; PEM and streams;
// the text form.
#include "test/crypto/x509/x509_der_util.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_acert.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_acert.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Acert = kvrl::Owned<X509_ACERT, X509_ACERT_free>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Ctx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;
using Name = kvrl::Owned<X509_NAME, X509_NAME_free>;
using Bio = kvrl::Owned<BIO, BIO_free>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;
using x509_test::tlv;

// Gives the bare characters with no tag or length, so "boss" becomes 626f7373. Callers wrap the
// result in tlv to make an element, or search an encoding for it as it is.
std::string hex_of(const std::string &text) {
    return to_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// A Name of one commonName RDN (UTF8String), in hex.
std::string cn_der(const std::string &cn) {
    return tlv("30", tlv("31", tlv("30", "0603550403" + tlv("0c", hex_of(cn)))));
}

// The decoder moves the pointer it is given, so it gets the local p and not the vector's own.
// Input that does not decode comes back as an empty owner.
Name name_of(const std::string &der_hex) {
    const Bytes b = from_hex(der_hex);
    const unsigned char *p = b.data();
    return Name(d2i_X509_NAME(nullptr, &p, static_cast<long>(b.size())));
}

// An empty owner means the bytes were refused, which the tests check with ASSERT_NE. Where
// decoding stopped is lost with p, so a test that cares about trailing bytes has to call the
// decoder itself, as DefaultValueWrittenOutDecodes does.
Acert decode(const Bytes &der) {
    const unsigned char *p = der.data();
    return Acert(d2i_X509_ACERT(nullptr, &p, static_cast<long>(der.size())));
}

// With out null the encoder allocates the buffer and stores it there. The bytes are copied into
// the vector before the buffer is released. A failed encoding gives an empty vector, so a
// comparison with expected bytes fails and does not read a bad pointer.
Bytes der_of(const X509_ACERT *x) {
    unsigned char *out = nullptr;
    const int n = i2d_X509_ACERT(x, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return b;
}

// BIO_C_INFO yields a pointer into the memory BIO's own buffer, so the text is copied out to
// outlive the BIO. Nothing is consumed: PemAndStreams looks at the PEM text this way and then
// reads the certificate from the same BIO.
std::string bio_text(BIO *b) {
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    return std::string(p, static_cast<size_t>(n > 0 ? n : 0));
}

// The text comes back even if printing failed part way, so a test that cares about success must
// pass rv. nmflags selects the name format; cflag leaves out sections and carries the extension
// printer's flags.
std::string print_text(X509_ACERT *x, unsigned long nmflags, unsigned long cflag, int *rv = nullptr) {
    Bio b(BIO_new(BIO_s_mem()));
    const int r = X509_ACERT_print_ex(b.get(), x, nmflags, cflag);
    if (rv != nullptr) {
        *rv = r;
    }
    return bio_text(b.get());
}

// Each failing step returns an empty Key, which callers check with ASSERT_NE. A curve is given
// just for EC; Ed25519 needs neither a curve nor a size.
Key generate(const char *type, const char *curve = nullptr) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1) {
        return Key();
    }
    if (curve != nullptr && EVP_PKEY_CTX_set_group_name(c.get(), curve) != 1) {
        return Key();
    }
    // The size is set for RSA alone because the other key types have no such parameter.
    if (std::strcmp(type, "RSA") == 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), 2048) != 1) {
        return Key();
    }
    EVP_PKEY *k = nullptr;
    if (EVP_PKEY_generate(c.get(), &k) != 1) {
        return Key();
    }
    return Key(k);
}

// The owner is returned by value, so gentime(...).get() inside a call stays valid until that full
// expression ends. That is long enough for a set1 setter or a comparison, but the pointer must not
// be stored.
kvrl::Owned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> gentime(const char *text) {
    kvrl::Owned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> t(ASN1_GENERALIZEDTIME_new());
    EXPECT_EQ(1, ASN1_GENERALIZEDTIME_set_string(t.get(), text));
    return t;
}

// The body every built certificate shares, in hex as RFC 5755 section 4.1
// lays it out; alg is the AlgorithmIdentifier the signer writes.
std::string expected_info(const std::string &alg) {
    // Holder has two of its optional fields: [0] baseCertificateID, with a directoryName (a4) and
    // the serial 02012a, which is 42, and [1] entityName, with the dNSName (82) "host".
    const std::string holder = tlv(
        "30", tlv("a0", tlv("30", tlv("a4", cn_der("Issuer CA"))) + "02012a") + tlv("a1", tlv("82", hex_of("host"))));
    // The outer a0 marks the v2Form of the issuer; the list inside it holds one directoryName.
    // IssuerForms finds this same string in the body and swaps it for other forms.
    const std::string issuer = tlv("a0", tlv("30", tlv("a4", cn_der("Attribute Authority"))));
    // Each time is 15 characters plus a two-byte header, so the content is 34 bytes and the header
    // is 3022. ValidityTakesGeneralizedTimeOnly relies on that number when it shortens one time.
    const std::string validity = tlv("30", tlv("18", hex_of("20250101000000Z")) + tlv("18", hex_of("20351231235959Z")));
    // Attribute { type id-at-role (2.5.4.72), values SET { UTF8String "boss" } }
    const std::string attrs = tlv("30", tlv("30", "0603550448" + tlv("31", tlv("0c", hex_of("boss")))));
    // The order is fixed by the structure: the signature algorithm comes before the serial number.
    // 020101 is version v2, stored as 1, and 020107 is serial 7. With the Ed25519 algorithm the
    // content is 145 bytes, so the body starts 308191.
    return tlv("30", "020101" + holder + issuer + alg + "020107" + validity + attrs);
}

// An unsigned certificate with the fields of expected_info.
Acert build() {
    // Ownership follows the function names. The set0 calls and the append take over base, host,
    // dns and names, so none of these is freed here, while what goes into set1 and add1 calls
    // stays with its local owner. A change to these fields must be matched in expected_info, or
    // the encoding comparison fails.
    Acert x(X509_ACERT_new());
    EXPECT_EQ(1, X509_ACERT_set_version(x.get(), X509_ACERT_VERSION_2));
    KVRL_ISSUER_SERIAL *base = KVRL_ISSUER_SERIAL_new();
    Name ca = name_of(cn_der("Issuer CA"));
    EXPECT_EQ(1, KVRL_ISSUER_SERIAL_set1_issuer(base, ca.get()));
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> n(ASN1_INTEGER_new());
    EXPECT_EQ(1, ASN1_INTEGER_set(n.get(), 42));
    EXPECT_EQ(1, KVRL_ISSUER_SERIAL_set1_serial(base, n.get()));
    X509_ACERT_set0_holder_baseCertId(x.get(), base);
    GENERAL_NAMES *names = GENERAL_NAMES_new();
    GENERAL_NAME *dns = GENERAL_NAME_new();
    ASN1_IA5STRING *host = ASN1_IA5STRING_new();
    EXPECT_EQ(1, ASN1_STRING_set1_data(host, "host", 4));
    GENERAL_NAME_set0_value(dns, GEN_DNS, host);
    EXPECT_NE(0, KOVREL_sk_append(names, dns));
    X509_ACERT_set0_holder_entityName(x.get(), names);
    Name aa = name_of(cn_der("Attribute Authority"));
    EXPECT_EQ(1, X509_ACERT_set1_issuerName(x.get(), aa.get()));
    // The same integer object is used again for the certificate's serial. This works because the
    // issuer-serial took its own copy: the encoding still has 42 there and 7 here.
    EXPECT_EQ(1, ASN1_INTEGER_set(n.get(), 7));
    EXPECT_EQ(1, X509_ACERT_set1_serialNumber(x.get(), n.get()));
    EXPECT_EQ(1, X509_ACERT_set1_notBefore(x.get(), gentime("20250101000000Z").get()));
    EXPECT_EQ(1, X509_ACERT_set1_notAfter(x.get(), gentime("20351231235959Z").get()));
    EXPECT_EQ(1, X509_ACERT_add1_attr_by_txt(x.get(), "2.5.4.72", V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char *>("boss"), 4));
    return x;
}

class AttributeCertificates : public kvrl_test::OpenerTest {};

TEST_F(AttributeCertificates, BuiltEncodingMatchesTheStructure) {
    Key key = generate("ED25519");
    ASSERT_NE(key, nullptr);
    Acert x = build();
    // Signing reports success as a positive number and not as exactly 1, hence the check against
    // zero. It also writes the algorithm into the body, so the encoding is compared after this
    // step.
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    const ASN1_BIT_STRING *sig = nullptr;
    const X509_ALGOR *alg = nullptr;
    X509_ACERT_get0_signature(x.get(), &sig, &alg);
    // An Ed25519 signature is 64 bytes. The test stops here otherwise, since the next lines read
    // exactly that many from sig->data.
    ASSERT_EQ(64, sig->length);
    const std::string ed25519 = "300506032b6570";
    // The key is new on each run, so the signature bytes are taken from the certificate, and
    // everything around them is written by hand. The "00" is the bit string's count of unused
    // bits. The content is 148 bytes of body, 7 of algorithm and 67 of signature: 222 in all,
    // header 3081de.
    const std::string expected = tlv("30", expected_info(ed25519) + ed25519 + tlv("03", "00" + to_hex(sig->data, 64)));
    const Bytes der = der_of(x.get());
    EXPECT_EQ(expected, to_hex(der));

    // The hand-built bytes decode to the fields that were set.
    Acert back = decode(from_hex(expected));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(1, X509_ACERT_get_version(back.get()));
    EXPECT_EQ(NID_ED25519, X509_ACERT_get_signature_nid(back.get()));
    // alg points into x, which is still alive. The check ties the algorithm inside the decoded
    // body to the outer one of the certificate that was signed.
    EXPECT_EQ(0, X509_ALGOR_cmp(X509_ACERT_get0_info_sigalg(back.get()), alg));
    EXPECT_EQ(7, ASN1_INTEGER_get(X509_ACERT_get0_serialNumber(back.get())));
    Name aa = name_of(cn_der("Attribute Authority"));
    ASSERT_NE(X509_ACERT_get0_issuerName(back.get()), nullptr);
    EXPECT_EQ(0, X509_NAME_compare(X509_ACERT_get0_issuerName(back.get()), aa.get()));
    const KVRL_ISSUER_SERIAL *base = X509_ACERT_get0_holder_baseCertId(back.get());
    ASSERT_NE(base, nullptr);
    Name ca = name_of(cn_der("Issuer CA"));
    EXPECT_EQ(0, X509_NAME_compare(KVRL_ISSUER_SERIAL_get0_issuer(base), ca.get()));
    EXPECT_EQ(42, ASN1_INTEGER_get(KVRL_ISSUER_SERIAL_get0_serial(base)));
    EXPECT_EQ(nullptr, KVRL_ISSUER_SERIAL_get0_issuerUID(base));
    EXPECT_EQ(1, KOVREL_sk_count(X509_ACERT_get0_holder_entityName(back.get())));
    EXPECT_EQ(nullptr, X509_ACERT_get0_holder_digest(back.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(X509_ACERT_get0_notBefore(back.get()), gentime("20250101000000Z").get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(X509_ACERT_get0_notAfter(back.get()), gentime("20351231235959Z").get()));
    EXPECT_EQ(nullptr, X509_ACERT_get0_issuerUID(back.get()));
    EXPECT_EQ(nullptr, X509_ACERT_get0_extensions(back.get()));
    ASSERT_EQ(1, X509_ACERT_get_attr_count(back.get()));
    // The result is an index and not a flag, so 0 means the first attribute; -1 as the start
    // position makes the search begin there.
    EXPECT_EQ(0, X509_ACERT_get_attr_by_NID(back.get(), OBJ_txt2nid("2.5.4.72"), -1));
    EXPECT_EQ(1, X509_ACERT_verify(back.get(), key.get()));

    // Every strict prefix is refused.
    for (size_t n = 0; n < der.size(); ++n) {
        // p is set afresh on each pass because the decoder may move it. The lengths run from 0 to
        // one less than the full size, so the outer header, when it is complete, always promises
        // more content than is given.
        const unsigned char *p = der.data();
        X509_ACERT *cut = d2i_X509_ACERT(nullptr, &p, static_cast<long>(n));
        EXPECT_EQ(nullptr, cut) << "prefix of " << n << " bytes";
        // Matters when the expectation above fails: a certificate that was wrongly accepted is
        // still released.
        X509_ACERT_free(cut);
    }
    // The refused prefixes may leave errors queued, and other tests look at the oldest entry of
    // that queue.
    ERR_clear_all();
}

// One row of the key table: what to generate, which digest to sign with and the signature
// algorithm that must result. curve is null for types without a named group.
struct SignCase {
    const char *name;
    const char *type;
    const char *curve;
    const char *digest;  // null: the key's own
    int nid;
};

TEST_F(AttributeCertificates, SignAndVerifyEachKeyType) {
    const SignCase cases[] = {
        {"RSA", "RSA", nullptr, "SHA256", NID_RSA_SHA256},
        {"ECDSA P-256", "EC", "P-256", "SHA256", NID_ecdsa_with_SHA256},
        {"Ed25519", "ED25519", nullptr, nullptr, NID_ED25519},
    };
    // For RSA and ECDSA this key is of the wrong type; for Ed25519 it is the right type but
    // another key. Both kinds of mismatch are covered by one object.
    Key other = generate("ED25519");
    ASSERT_NE(other, nullptr);
    for (const SignCase &c : cases) {
        SCOPED_TRACE(c.name);
        Key key = generate(c.type, c.curve);
        ASSERT_NE(key, nullptr);
        Acert x = build();
        // A null digest name leaves md empty, and signing then receives a null digest. Ed25519
        // needs this, as it has its hash built in.
        kvrl::Owned<EVP_MD, EVP_MD_free> md(c.digest != nullptr ? EVP_MD_fetch(nullptr, c.digest, nullptr) : nullptr);
        ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), md.get()), 0);
        EXPECT_EQ(c.nid, X509_ACERT_get_signature_nid(x.get()));
        Bytes der = der_of(x.get());
        Acert back = decode(der);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(1, X509_ACERT_verify(back.get(), key.get()));
        // Only "not 1" is required, because a key of another type may be reported with a different
        // value than a signature that simply does not match.
        EXPECT_NE(1, X509_ACERT_verify(back.get(), other.get()));
        ERR_clear_all();

        // A changed byte of the body (the role value "boss" -> "bosS").
        const Bytes role = from_hex(hex_of("boss"));
        auto at = std::search(der.begin(), der.end(), role.begin(), role.end());
        ASSERT_NE(at, der.end());
        // Just the case of a letter changes (73 to 53), so no length is touched and the
        // certificate still decodes. The failure must therefore come from the signature check,
        // which has to give exactly 0.
        at[3] = 'S';
        Acert changed = decode(der);
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(0, X509_ACERT_verify(changed.get(), key.get()));
        ERR_clear_all();
    }

    // The context form, and an outer algorithm that is not the body's.
    Key key = generate("ED25519");
    Acert x = build();
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
    // The key is bound to the digest context here, so sign_ctx gets no key of its own. The digest
    // argument is null for the same reason as in the table's Ed25519 row.
    ASSERT_EQ(1, EVP_DigestSignInit_by_md(mctx.get(), nullptr, nullptr, nullptr, key.get()));
    ASSERT_GT(X509_ACERT_sign_ctx(x.get(), mctx.get()), 0);
    EXPECT_EQ(1, X509_ACERT_verify(x.get(), key.get()));
    const std::string ed25519 = "300506032b6570";
    Bytes der = der_of(x.get());
    // The outer AlgorithmIdentifier follows the body: make it Ed448.
    const std::string hex = to_hex(der);
    // The algorithm appears twice, in the body and after it, so the search runs from the end to
    // reach the outer one.
    const size_t outer = hex.rfind(ed25519);
    ASSERT_NE(std::string::npos, outer);
    std::string swapped = hex;
    swapped.replace(outer, ed25519.size(), "300506032b6571");
    Acert mismatch = decode(from_hex(swapped));
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(0, X509_ACERT_verify(mismatch.get(), key.get()));
    // The mismatch is an ordinary 0 with nothing queued. The queue was last cleared at the end of
    // the loop, so the signing, verifying and decoding since then must have left it empty too.
    EXPECT_EQ(0, static_cast<int>(ERR_peek_oldest_code()));
    ERR_clear_all();
}

TEST_F(AttributeCertificates, IssuerForms) {
    // A v1Form issuer (GeneralNames, untagged): no issuer name, and the
    // printer says so.
    const std::string v1 = tlv("30", tlv("a4", cn_der("Old AA")));
    const std::string info_v1 = expected_info("300506032b6570");
    const std::string v2 = tlv("a0", tlv("30", tlv("a4", cn_der("Attribute Authority"))));
    // The body with the other issuer, its header rebuilt from the content.
    const std::string body_content = [&] {
        std::string c = info_v1;
        c.replace(c.find(v2), v2.size(), v1);
        // Drop the old header (30 81 xx or 30 82 xxxx).
        const size_t skip = c[2] == '8' ? (c[3] == '1' ? 6 : 8) : 4;
        return c.substr(skip);
    }();
    // 030100 is a bit string with no signature bits. That is enough here, since the certificate is
    // only decoded, read and printed, never verified.
    const std::string der = tlv("30", tlv("30", body_content) + "300506032b6570" + "030100");
    Acert x = decode(from_hex(der));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(nullptr, X509_ACERT_get0_issuerName(x.get()));
    const std::string text = print_text(x.get(), 0, X509_FLAG_NO_SIGDUMP);
    EXPECT_NE(std::string::npos, text.find("        Issuer: Unsupported Issuer Type\n")) << text;

    // Setting a name replaces the v1Form list by a v2Form of one name.
    Name aa = name_of(cn_der("Attribute Authority"));
    ASSERT_EQ(1, X509_ACERT_set1_issuerName(x.get(), aa.get()));
    ASSERT_NE(X509_ACERT_get0_issuerName(x.get()), nullptr);
    EXPECT_EQ(0, X509_NAME_compare(X509_ACERT_get0_issuerName(x.get()), aa.get()));
    const std::string again = to_hex(der_of(x.get()));
    EXPECT_NE(std::string::npos, again.find(v2));
    // In the body the issuer is directly followed by the algorithm, which starts 3005. Looking for
    // the two together shows that the old list is gone from the issuer's place.
    EXPECT_EQ(std::string::npos, again.find(v1 + "3005"));

    // A v2Form with two names gives none.
    const std::string two = tlv("a0", tlv("30", tlv("a4", cn_der("A")) + tlv("a4", cn_der("B"))));
    std::string c2 = info_v1;
    c2.replace(c2.find(v2), v2.size(), two);
    // The same header cut as for the v1Form body: 4, 6 or 8 hex digits, depending on the length
    // form.
    const size_t skip = c2[2] == '8' ? (c2[3] == '1' ? 6 : 8) : 4;
    Acert x2 = decode(from_hex(tlv("30", tlv("30", c2.substr(skip)) + "300506032b6570" + "030100")));
    ASSERT_NE(x2, nullptr);
    EXPECT_EQ(nullptr, X509_ACERT_get0_issuerName(x2.get()));
}

TEST_F(AttributeCertificates, DefaultValueWrittenOutDecodes) {
    // An extension with its critical FALSE written out decodes; the record
    // keeps no copy of the bytes it was read from, so it is written back
    // without the default.
    Key key = generate("ED25519");
    Acert x = build();
    kvrl::Owned<ASN1_NULL, ASN1_NULL_free> marker(ASN1_NULL_new());
    ASSERT_EQ(1, X509_ACERT_add1_ext_i2d(x.get(), NID_noRevAvail, marker.get(), 0, X509V3_ADD_DEFAULT));
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    std::string hex = to_hex(der_of(x.get()));
    const std::string ext = tlv("30", "0603551d38" + tlv("04", "0500"));
    // The outer 30 is the Extensions list and the inner one its single extension. Searching for
    // both together finds the place where the two lengths have to change as well.
    const size_t at = hex.find(tlv("30", ext));
    ASSERT_NE(std::string::npos, at);
    // 010100 is BOOLEAN FALSE, three bytes. The extension grows from 9 to 12 bytes of content and
    // the list from 11 to 14, and tlv works out both headers.
    const std::string explicit_false = tlv("30", tlv("30",
                                                     "0603551d38"
                                                     "010100" +
                                                         tlv("04", "0500")));
    const std::string body = hex.substr(0, at) + explicit_false + hex.substr(at + tlv("30", ext).size());
    // Both headers grow by three bytes (short forms here: 30 81 LL).
    Bytes b = from_hex(body);
    // The body header starts at byte 3, right after the three-byte outer header, so the lengths
    // are b[2] and b[5]. They go from eb to ee and from 9e to a1, with no carry into another
    // length byte.
    ASSERT_EQ(0x81, b[1]);
    b[2] = static_cast<uint8_t>(b[2] + 3);
    ASSERT_EQ(0x81, b[4]);
    b[5] = static_cast<uint8_t>(b[5] + 3);
    const unsigned char *p = b.data();
    Acert back(d2i_X509_ACERT(nullptr, &p, static_cast<long>(b.size())));
    ASSERT_NE(nullptr, back);
    // The pointer at the end of the buffer shows that the patched lengths cover the whole input
    // with nothing left over.
    EXPECT_EQ(b.data() + b.size(), p);
    EXPECT_EQ(hex, to_hex(der_of(back.get())));
}

TEST_F(AttributeCertificates, ValidityTakesGeneralizedTimeOnly) {
    Acert x = build();
    kvrl::Owned<ASN1_UTCTIME, ASN1_UTCTIME_free> utc(ASN1_UTCTIME_new());
    ASSERT_EQ(1, ASN1_UTCTIME_set_string(utc.get(), "250101000000Z"));
    // The refusal must also leave the stored time as it was, which the next line checks.
    EXPECT_EQ(0, X509_ACERT_set1_notBefore(x.get(), utc.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(X509_ACERT_get0_notBefore(x.get()), gentime("20250101000000Z").get()));
    // The stored object itself.
    EXPECT_EQ(1, X509_ACERT_set1_notAfter(x.get(), X509_ACERT_get0_notAfter(x.get())));

    // A decoded certificate with UTCTime validity prints only without its
    // validity section.
    Key key = generate("ED25519");
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    std::string hex = to_hex(der_of(x.get()));
    const std::string gen = tlv("18", hex_of("20250101000000Z"));
    const std::string utc_hex = tlv("17", hex_of("250101000000Z"));
    hex.replace(hex.find(gen), gen.size(), utc_hex);
    // Two bytes shorter: fix the lengths of the validity, the body and the
    // whole (all long-form headers here keep their size).
    auto fix = [&hex](const std::string &from, const std::string &to) {
        const size_t at = hex.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        hex.replace(at, from.size(), to);
    };
    // A UTCTime is 13 characters against 15, so the validity content drops from 34 to 32 bytes (22
    // to 20 in hex). The header is searched together with the time after it, so that a stray 3022
    // elsewhere cannot match.
    fix("3022" + utc_hex, "3020" + utc_hex);
    Bytes b = from_hex(hex);
    // The outer and body headers (30 81 LL or 30 82 LL LL), two shorter.
    auto shrink = [&b](size_t at) {
        if (b[at + 1] == 0x81) {
            b[at + 2] = static_cast<uint8_t>(b[at + 2] - 2);
            return size_t{3};
        }
        // With a two-byte length the subtraction is done on the joined value, so that a borrow
        // from the low byte reaches the high one.
        const unsigned len = (b[at + 2] << 8 | b[at + 3]) - 2;
        b[at + 2] = static_cast<uint8_t>(len >> 8);
        b[at + 3] = static_cast<uint8_t>(len);
        return size_t{4};
    };
    const size_t body = shrink(0);
    (void)shrink(body);
    Acert old = decode(b);
    ASSERT_NE(old, nullptr);
    ERR_clear_all();
    // Starts at a value the test does not expect, so that the 0 checked below must have come from
    // the printer.
    int rv = -1;
    (void)print_text(old.get(), 0, 0, &rv);
    EXPECT_EQ(0, rv);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(ERR_LIB_X509, e.lib);
    EXPECT_EQ(kvrl_test::common(ERR_R_BUF_LIB), e.reason);
    ERR_clear_all();
    (void)print_text(old.get(), 0, X509_FLAG_NO_VALIDITY, &rv);
    // The same object prints once the validity section is left out, which ties the failure above
    // to the time type and not to the rest of the edited encoding.
    EXPECT_EQ(1, rv);
}

TEST_F(AttributeCertificates, TextForm) {
    Key key = generate("ED25519");
    Acert x = build();
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    int rv = 0;
    const std::string text = print_text(x.get(), XN_FLAG_RFC2253, X509_FLAG_NO_SIGDUMP, &rv);
    EXPECT_EQ(1, rv);
    // The version line shows the stored 1 as version 2, with the raw value in brackets. Serials
    // are in hex, so 42 prints as 2A. The attribute type is padded to 25 columns before its colon.
    EXPECT_EQ(
        "Attribute Certificate:\n"
        "    Data:\n"
        "        Version: 2 (0x1)\n"
        "        Serial Number: 07\n"
        "        Holder:\n"
        "            Name: DNS:host\n"
        "            Issuer: CN=Issuer CA\n"
        "            Serial: 2A\n"
        "        Issuer: CN=Attribute Authority\n"
        "        Validity\n"
        "            Not Before: Jan  1 00:00:00 2025 GMT\n"
        "            Not After : Dec 31 23:59:59 2035 GMT\n"
        "        Attributes:\n"
        "            role                     :boss\n",
        text);

    // Multi-line names put a line feed after "Issuer:"; the signature dump
    // comes last.
    const std::string ml = print_text(x.get(), XN_FLAG_SEP_MULTILINE,
                                      X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION | X509_FLAG_NO_SERIAL |
                                          X509_FLAG_NO_SUBJECT | X509_FLAG_NO_VALIDITY | X509_FLAG_NO_ATTRIBUTES);
    // With the other sections turned off the text must start at the issuer, hence position 0. Only
    // the beginning is compared, because the signature bytes differ with each new key.
    EXPECT_EQ(0u, ml.find("        Issuer:\nCN=Attribute Authority\n    Signature Algorithm: ED25519\n"
                          "    Signature Value:\n        "))
        << ml;

    // A stored version other than 1, an attribute type whose text is 25
    // characters or more, a SEQUENCE value and a value of another type.
    ASSERT_EQ(1, X509_ACERT_set_version(x.get(), 5));
    // The bytes are a whole SEQUENCE, header included: 3003 around the UTF8String 0c0161, "a". The
    // temporary vector lives until the call returns.
    ASSERT_EQ(1, X509_ACERT_add1_attr_by_txt(x.get(), "1.3.6.1.4.1.99999.1.2.3.4", V_ASN1_SEQUENCE,
                                             from_hex("30030c0161").data(), 5));
    ASSERT_EQ(1, X509_ACERT_add1_attr_by_txt(x.get(), "2.5.4.4", V_ASN1_OCTET_STRING,
                                             reinterpret_cast<const unsigned char *>("x"), 1));
    const std::string more = print_text(x.get(), 0,
                                        X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_HEADER | X509_FLAG_NO_SERIAL |
                                            X509_FLAG_NO_SUBJECT | X509_FLAG_NO_ISSUER | X509_FLAG_NO_VALIDITY);
    // The 25-character type fills its column and runs right up to the colon. A SEQUENCE goes
    // through the ASN.1 dump on lines of its own, where the string sits at offset 2, depth 1. The
    // OCTET STRING is named by its tag, 0x4, and does not make the printer fail.
    EXPECT_EQ(
        "        Version: Unknown (5)\n"
        "        Attributes:\n"
        "            role                     :boss\n"
        "            1.3.6.1.4.1.99999.1.2.3.4:\n"
        "    0:d=0  hl=2 l=   3 cons: SEQUENCE          \n"
        "    2:d=1  hl=2 l=   1 prim: UTF8STRING        :a\n"
        "            surname                  :unable to print attribute of type 0x4\n",
        more);
}

TEST_F(AttributeCertificates, SequenceValueDumpsWholeContents) {
    // A binary OCTET STRING inside a SEQUENCE value: every byte shows.
    Acert x(X509_ACERT_new());
    // The record is not made by build(), so its other fields are unset; the flags below turn off
    // the sections that would print them.
    ASSERT_EQ(1, X509_ACERT_set_version(x.get(), 1));
    const Bytes seq = from_hex("3006040401a2b3c4");
    ASSERT_EQ(
        1, X509_ACERT_add1_attr_by_txt(x.get(), "2.5.4.72", V_ASN1_SEQUENCE, seq.data(), static_cast<int>(seq.size())));
    int rv = 0;
    const std::string text =
        print_text(x.get(), 0,
                   X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION | X509_FLAG_NO_SERIAL |
                       X509_FLAG_NO_SUBJECT | X509_FLAG_NO_ISSUER | X509_FLAG_NO_VALIDITY,
                   &rv);
    EXPECT_EQ(1, rv);
    // The four content bytes are not printable characters, so the dump shows them in hex, with
    // dots in the text column.
    EXPECT_EQ(
        "        Attributes:\n"
        "            role                     :\n"
        "    0:d=0  hl=2 l=   6 cons: SEQUENCE          \n"
        "    2:d=1  hl=2 l=   4 prim: OCTET STRING      \n"
        "      0000 - 01 a2 b3 c4                                       ....\n",
        text);
}

TEST_F(AttributeCertificates, PrintRefusesAttributeWithoutValues) {
    Acert x = build();
    kvrl::Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free> empty(X509_ATTRIBUTE_new());
    // The type is set but no value is added. Adding such an attribute to the certificate succeeds;
    // it is the printer that refuses it.
    ASSERT_EQ(1, X509_ATTRIBUTE_set1_object(empty.get(), OBJ_nid2obj(NID_SN)));
    ASSERT_EQ(1, X509_ACERT_add1_attr(x.get(), empty.get()));
    ERR_clear_all();
    int rv = -1;
    (void)print_text(x.get(), 0, X509_FLAG_NO_SIGDUMP, &rv);
    EXPECT_EQ(0, rv);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(ERR_LIB_X509, e.lib);
    EXPECT_EQ(X509_R_INVALID_ATTRIBUTES, e.reason);
    ERR_clear_all();
}

TEST_F(AttributeCertificates, AttributesFromConfiguration) {
    // The two sections differ only in the ASN1: prefix. Without it the text is stored as it stands
    // in an OCTET STRING; with it the value is built from the description after the prefix.
    const char *text =
        "[plain]\n"
        "2.5.4.72 = abc\n"
        "[generated]\n"
        "2.5.4.72 = ASN1:UTF8String:abc\n";
    kvrl::Owned<CONF, NCONF_free> conf(NCONF_new(nullptr));
    Bio in(BIO_new_mem_buf(text, -1));
    long eline = 0;
    ASSERT_EQ(1, NCONF_load_bio(conf.get(), in.get(), &eline));

    Acert x(X509_ACERT_new());
    ASSERT_EQ(1, X509_ACERT_add_attr_nconf(conf.get(), "plain", x.get()));
    ASSERT_EQ(1, X509_ACERT_get_attr_count(x.get()));
    X509_ATTRIBUTE *a = X509_ACERT_get_attr(x.get(), 0);
    ASSERT_EQ(1, X509_ATTRIBUTE_count(a));
    const ASN1_TYPE *v = X509_ATTRIBUTE_get0_type(a, 0);
    // The type tells which member of the value union is in use, and the next line reads
    // octet_string.
    EXPECT_EQ(V_ASN1_OCTET_STRING, v->type);
    EXPECT_EQ(hex_of("abc"), to_hex(v->value.octet_string->data, 3));

    // A generated value: its DER is the attribute's one value.
    Acert y(X509_ACERT_new());
    ASSERT_EQ(1, X509_ACERT_add_attr_nconf(conf.get(), "generated", y.get()));
    ASSERT_EQ(1, X509_ACERT_get_attr_count(y.get()));
    unsigned char *der = nullptr;
    const int n = i2d_X509_ATTRIBUTE(X509_ACERT_get_attr(y.get(), 0), &der);
    ASSERT_GT(n, 0);
    EXPECT_EQ(tlv("30", "0603550448" + tlv("31", "0c03" + hex_of("abc"))), to_hex(der, static_cast<size_t>(n)));
    CRYPTO_mem_release(der, __FILE__, __LINE__);
    EXPECT_EQ(0, X509_ACERT_add_attr_nconf(conf.get(), "missing", y.get()));
    ERR_clear_all();
}

TEST_F(AttributeCertificates, PemAndStreams) {
    Key key = generate("ED25519");
    Acert x = build();
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    const Bytes der = der_of(x.get());

    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(1, PEM_write_bio_X509_ACERT(out.get(), x.get()));
    const std::string pem = bio_text(out.get());
    EXPECT_EQ(0u, pem.find("-----BEGIN ATTRIBUTE CERTIFICATE-----\n"));
    EXPECT_NE(std::string::npos, pem.find("-----END ATTRIBUTE CERTIFICATE-----\n"));
    // The PEM text is still in the BIO, because bio_text copied it without reading it away.
    Acert back(PEM_read_bio_X509_ACERT(out.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(der, der_of(back.get()));

    // A block of the label that does not decode.
    const std::string bad = "-----BEGIN ATTRIBUTE CERTIFICATE-----\nMAMCAQE=\n-----END ATTRIBUTE CERTIFICATE-----\n";
    Bio in(BIO_new_mem_buf(bad.data(), static_cast<int>(bad.size())));
    ERR_clear_all();
    EXPECT_EQ(nullptr, PEM_read_bio_X509_ACERT(in.get(), nullptr, nullptr, nullptr));
    bool pem_asn1 = false;
    // Takes out every queued error and accepts a match anywhere, as the decoder may queue its own
    // entries before the PEM one. Only the low 12 bits of the reason are compared. The queue is
    // empty afterwards.
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        pem_asn1 |= ERR_CODE_LIB(e) == ERR_LIB_PEM && (ERR_CODE_REASON(e) & 0xFFF) == kvrl_test::common(ERR_R_ASN1_LIB);
    }
    EXPECT_TRUE(pem_asn1);

    Bio mem(BIO_new(BIO_s_mem()));
    ASSERT_GT(i2d_X509_ACERT_bio(mem.get(), x.get()), 0);
    Acert streamed(d2i_X509_ACERT_bio(mem.get(), nullptr));
    ASSERT_NE(streamed, nullptr);
    EXPECT_EQ(der, der_of(streamed.get()));
    Acert copy(X509_ACERT_dup(x.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(der, der_of(copy.get()));
}

TEST_F(AttributeCertificates, IssuerSerialAndDigestRecords) {
    kvrl::Owned<KVRL_OBJECT_DIGEST_INFO, KVRL_OBJECT_DIGEST_INFO_free> odi(KVRL_OBJECT_DIGEST_INFO_new());
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
    // V_ASN1_UNDEF leaves the parameters out altogether, so the expected encoding below has just
    // the OID inside 300b and no NULL after it.
    ASSERT_EQ(1, X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr));
    kvrl::Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> digest(ASN1_BIT_STRING_new());
    // Two bytes with no unused bits, encoded as 0303000103: length 3, the zero count, then 01 03.
    ASSERT_EQ(1, ASN1_BIT_STRING_set1(digest.get(), from_hex("0103").data(), 2, 0));
    ASSERT_EQ(1,
              KVRL_OBJECT_DIGEST_INFO_set1_digest(odi.get(), KVRL_ODI_TYPE_PUBLIC_KEY_CERT, alg.get(), digest.get()));
    int type = -1;
    const X509_ALGOR *got_alg = nullptr;
    const ASN1_BIT_STRING *got = nullptr;
    KVRL_OBJECT_DIGEST_INFO_get0_digest(odi.get(), &type, &got_alg, &got);
    EXPECT_EQ(KVRL_ODI_TYPE_PUBLIC_KEY_CERT, type);
    EXPECT_EQ(0, X509_ALGOR_cmp(alg.get(), got_alg));
    EXPECT_EQ(0, ASN1_STRING_cmp(digest.get(), got));
    // Each output is optional, so a call that asks for none of them must go through as well.
    KVRL_OBJECT_DIGEST_INFO_get0_digest(odi.get(), nullptr, nullptr, nullptr);

    // In the holder: ObjectDigestInfo [2] IMPLICIT, with the bit string's
    // unused-bits byte.
    Acert x = build();
    // release() hands the record to the certificate, which frees it from now on; odi must not be
    // used after this line. alg and digest were copied by the set1 call and are still owned here.
    X509_ACERT_set0_holder_digest(x.get(), odi.release());
    Key key = generate("ED25519");
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    const std::string hex = to_hex(der_of(x.get()));
    // a2 stands in place of the record's own SEQUENCE tag. Its content is 0a0101, the ENUMERATED 1
    // for a public key certificate, then the algorithm and the digest.
    EXPECT_NE(std::string::npos, hex.find(tlv("a2", "0a0101" + tlv("30", "0609608648016503040201") + "0303000103")))
        << hex;

    // The issuer unique id of an issuer-serial, and one that is not a
    // single directory name.
    kvrl::Owned<KVRL_ISSUER_SERIAL, KVRL_ISSUER_SERIAL_free> is(KVRL_ISSUER_SERIAL_new());
    // A new record has no names in its issuer list, so there is no single directory name to
    // return.
    EXPECT_EQ(nullptr, KVRL_ISSUER_SERIAL_get0_issuer(is.get()));
    // Any bit string will do as a unique id, so the digest is used again.
    ASSERT_EQ(1, KVRL_ISSUER_SERIAL_set1_issuerUID(is.get(), digest.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(digest.get(), KVRL_ISSUER_SERIAL_get0_issuerUID(is.get())));
}

TEST_F(AttributeCertificates, ExtensionsOfTheCertificate) {
    Acert x = build();
    kvrl::Owned<ASN1_NULL, ASN1_NULL_free> marker(ASN1_NULL_new());
    ASSERT_EQ(1, X509_ACERT_add1_ext_i2d(x.get(), NID_noRevAvail, marker.get(), 0, X509V3_ADD_DEFAULT));
    Key key = generate("ED25519");
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    // The default mode refuses a type that is already there, so the certificate keeps one copy and
    // the lookup below finds a single extension.
    EXPECT_EQ(0, X509_ACERT_add1_ext_i2d(x.get(), NID_noRevAvail, marker.get(), 0, X509V3_ADD_DEFAULT));
    ERR_clear_all();
    // Starts at a value the lookup does not give, so a 0 afterwards means it was found and is not
    // critical.
    int crit = -5;
    kvrl::Owned<ASN1_NULL, ASN1_NULL_free> got(
        static_cast<ASN1_NULL *>(X509_ACERT_get_ext_d2i(x.get(), NID_noRevAvail, &crit, nullptr)));
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(0, crit);
    const std::string hex = to_hex(der_of(x.get()));
    EXPECT_NE(std::string::npos, hex.find(tlv("30", tlv("30", "0603551d38" + tlv("04", "0500")))));
    const std::string text = print_text(x.get(), 0, X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_ATTRIBUTES);
    EXPECT_NE(std::string::npos, text.find("        Extensions:\n"
                                           "            X509v3 No Revocation Available: \n"
                                           "                    NULL\n"))
        << text;
    // Deleting needs the type only, so the value is null. The list is then empty, which leaves the
    // additions below as its only entries.
    ASSERT_EQ(1, X509_ACERT_add1_ext_i2d(x.get(), NID_noRevAvail, nullptr, 0, X509V3_ADD_DELETE));
    EXPECT_EQ(0, KOVREL_sk_count(X509_ACERT_get0_extensions(x.get())));

    // A raw-text value prints at indent 20; one without a method as its
    // bytes at 16.
    KOVREL_SK *aaid = KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX_new();
    KVRL_ISSUER_SERIAL *is = KVRL_ISSUER_SERIAL_new();
    Name ca = name_of(cn_der("CA"));
    ASSERT_EQ(1, KVRL_ISSUER_SERIAL_set1_issuer(is, ca.get()));
    // Writes straight into the serial embedded in the record, so no separate integer has to be
    // made and copied.
    ASSERT_EQ(1, ASN1_INTEGER_set(&is->serial, 9));
    ASSERT_NE(0, KOVREL_sk_append(aaid, is));
    ASSERT_EQ(1, X509_ACERT_add1_ext_i2d(x.get(), NID_authorityAttributeIdentifier, aaid, 1, X509V3_ADD_DEFAULT));
    // Adding the extension encodes the value, so the list stays with the test and is freed here.
    // That also frees the issuer-serial appended to it.
    KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX_free(aaid);
    // The first argument is the OID content without its header: 2a is 1.2, so this is 1.2.3.4.
    // None of the three value bytes is printable, so they appear as "..." in the text below.
    x509_test::Ext unknown = x509_test::make_ext("2a0304", false, "0401ff");
    // Goes directly to the body's extension list, since the value is already encoded; -1 puts it
    // at the end, so it prints after the critical one.
    ASSERT_NE(nullptr, X509v3_add_ext(&x->acinfo->extensions, unknown.get(), -1));
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    const std::string ext_text = print_text(x.get(), 0, X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_ATTRIBUTES);
    EXPECT_NE(std::string::npos, ext_text.find("        Extensions:\n"
                                               "            X509v3 Authority Attribute Identifier: critical\n"
                                               "                    Issuer-Serials:\n"
                                               "                        Issuer Names:\n"
                                               "                          DirName:CN = CA\n"
                                               "                        Issuer Serial: 09\n"
                                               "                        Issuer UID: <none>\n"
                                               "\n\n"
                                               "            1.2.3.4: \n"
                                               "                ...\n"))
        << ext_text;

    // The values go through the extension printer: a name/value list
    // prints as its pairs, and the unknown-extension field of the flags
    // replaces the raw bytes of a type without a method.
    x509_test::Ext bac = x509_test::make_ext("551d29", false, "30060101ff020103");
    ASSERT_NE(nullptr, X509v3_add_ext(&x->acinfo->extensions, bac.get(), -1));
    ASSERT_GT(X509_ACERT_sign(x.get(), key.get(), nullptr), 0);
    const std::string pairs =
        print_text(x.get(), 0, X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_ATTRIBUTES | X509V3_EXT_ERROR_UNKNOWN);
    EXPECT_NE(std::string::npos, pairs.find("            1.2.3.4: \n"
                                            "                    <Not Supported>\n"
                                            "            X509v3 Basic Attribute Certificate Constraints: \n"
                                            "                    authority:TRUE, pathlen:3\n"))
        << pairs;
}

}  // namespace
