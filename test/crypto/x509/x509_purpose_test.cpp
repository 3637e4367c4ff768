// The extension cache and purposes: X509_check_purpose (every purpose, as
// CA and not), X509_check_ca and X509_check_issued over certtool's
// certificates and variants of them with malformed and duplicated
// extensions; the cached accessors; comparison, fingerprints and the
// certificate stacks, a changed copy of a cached certificate included; and
// several tasks filling one certificate's cache at once.
#include "test/crypto/x509/x509_der_util.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_cert.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;
using x509_test::Ext;

// Reads a whole fixture as raw bytes. istreambuf_iterator skips no whitespace, which binary DER
// needs, and a file that cannot be opened gives an empty vector rather than an error. The callers
// see that case as a failed decoding.
Bytes read_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("x509_cert/" + name + ".der"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Cert decode(const Bytes &der) {
    // d2i_X509 advances the pointer it is given, so it works on a local copy. The result is a new
    // object owned by the caller, or null when the bytes do not decode.
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Cert load(const std::string &name) { return decode(read_fixture(name)); }

// Encodes with a null output pointer, which makes i2d_X509 allocate the buffer. That buffer
// belongs to this function and goes back through the library's own release call, not free(). A
// failed encoding gives an empty vector.
Bytes der_of(const X509 *x) {
    unsigned char *out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return b;
}

using x509_test::make_ext;
using x509_test::tlv;

// Object identifiers are written as their content octets in hex, without tag and length, while the
// values passed beside them to make_ext are complete DER elements.
constexpr const char *kOidSan = "551d11", *kOidPolicies = "551d20", *kOidKeyUsage = "551d0f", *kOidBasic = "551d13",
                     *kOidCrlDp = "551d1f", *kOidEku = "551d25", *kOidUnknownA = "2a030405", *kOidUnknownB = "2a030406",
                     *kOidProxy = "2b0601050507010e", *kOidNameConstraints = "551d1e";
// proxyCertInfo: path length 2, policy language inheritAll.
constexpr const char *kProxyInfo = "300f020102300a06082b06010505071501";

// A certtool certificate with its extensions of the given NIDs removed and
// the extensions given appended, read back from its encoding (the
// signature no longer fits: nothing here checks it).
Cert variant(const std::string &base, std::initializer_list<int> drop, std::initializer_list<Ext *> add) {
    Cert x = load(base);
    // The checks in here are EXPECT_, because a fatal ASSERT_ returns without a value and cannot
    // stand in a function that returns a Cert.
    EXPECT_NE(x, nullptr);
    for (int nid : drop) {
        // The search starts before the first extension (-1) and finds one occurrence, so a NID
        // carried twice has to be listed twice in drop. X509_delete_ext hands the removed
        // extension over, and it is freed at once.
        const int at = X509_get_ext_by_NID(x.get(), nid, -1);
        EXPECT_GE(at, 0) << nid;
        X509_EXTENSION_free(X509_delete_ext(x.get(), at));
    }
    // Appended straight onto the list: X509_add_ext would take them too,
    // but this builds what a peer might send.
    for (Ext *e : add) {
        EXPECT_NE(e->get(), nullptr);
        // Position -1 appends, so extensions keep the order of the list in add. The caller's Ext
        // still owns its extension after the call.
        EXPECT_EQ(1, X509_add_ext(x.get(), e->get(), -1));
    }
    // The result is a separate object made from the new encoding, so its cache cannot hold
    // anything computed for the base certificate or for its earlier extension list.
    return decode(der_of(x.get()));
}

// Whether the queue holds the reason (taking every error off it).
bool queue_holds(int lib, int reason) {
    // The loop does not stop at a match: it runs until the queue answers 0, so the next check
    // starts with an empty queue. Only the low 12 bits of the stored reason are compared.
    bool found = false;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        found = found || (ERR_CODE_LIB(code) == lib && (ERR_CODE_REASON(code) & 0xFFF) == reason);
    }
    return found;
}

class X509Purpose : public kvrl_test::OpenerTest {
  protected:
    // Several tests provoke errors and leave some of them unread. Clearing here keeps them from
    // being taken for errors of whatever runs next.
    void TearDown() override { ERR_clear_all(); }
};

// Ids 1 to 10: sslclient, sslserver, nssslserver, smimesign, smimeencrypt,
// crlsign, any, ocsphelper, timestampsign, codesign; one digit each.
struct PurposeRow {
    // One row per fixture. The character at position i of as_leaf and as_ca is the answer of
    // X509_check_purpose for id i + 1 with its last argument 0 or 1. For leaf_rsa, "1110001100"
    // means that ids 1, 2, 3, 7 and 8 are accepted and the other five refused.
    const char *cert;
    const char *as_leaf;
    const char *as_ca;
    int check_ca;
};
// The digits are return values, not booleans. v1_rsa, the one version 1 certificate here, answers
// 3 instead of 1 for six purposes when asked as a CA, and 3 from X509_check_ca. Id 7 (any) is
// accepted in both columns of each row.
constexpr PurposeRow kPurposeRows[] = {
    {"leaf_rsa", "1110001100", "0000001000", 0},     {"leaf_rsapss", "1100001100", "0000001000", 0},
    {"leaf_p256", "1100001100", "0000001000", 0},    {"leaf_p384", "1100001100", "0000001000", 0},
    {"leaf_ed25519", "1100001100", "0000001000", 0}, {"leaf_ed448", "1100001100", "0000001000", 0},
    {"ca_rsa", "0000011100", "1111111111", 1},       {"ca_p256", "0000011100", "1111111111", 1},
    {"ca_ed448", "0000011100", "1111111111", 1},     {"v1_rsa", "1111111100", "1113331333", 3},
    {"code_p256", "0000001101", "0000001000", 0},    {"tsa_p256", "0000001100", "0000001000", 0},
    {"inter_p384", "0000001100", "1111111111", 1},
};

std::string purposes_of(X509 *x, int ca) {
    std::string out;
    for (int id = 1; id <= 10; ++id) {
        // The string lines up with the table only while each answer is a single digit. An answer
        // of -1 adds two characters, so the string grows to at least 11 and the comparison fails.
        out += std::to_string(X509_check_purpose(x, id, ca));
    }
    return out;
}

TEST_F(X509Purpose, MatrixOverCerttoolCertificates) {
    for (const PurposeRow &row : kPurposeRows) {
        SCOPED_TRACE(row.cert);
        Cert x = load(row.cert);
        ASSERT_NE(x, nullptr);
        // Id -1 names no purpose: the call only has the extension cache computed and reports
        // whether the certificate is valid.
        EXPECT_EQ(1, X509_check_purpose(x.get(), -1, 0));
        EXPECT_EQ(row.as_leaf, purposes_of(x.get(), 0));
        EXPECT_EQ(row.as_ca, purposes_of(x.get(), 1));
        EXPECT_EQ(row.check_ca, X509_check_ca(x.get()));
        // An id that is not in the table answers -1, the same value an invalid certificate gets.
        // The flag check that follows shows that the certificate is not the cause.
        EXPECT_EQ(-1, X509_check_purpose(x.get(), 99, 0));
        EXPECT_EQ(0u, X509_get_extension_flags(x.get()) & (EXFLAG_INVALID | EXFLAG_DUPLICATE_EXT | EXFLAG_CRITICAL));
    }
}

TEST_F(X509Purpose, CachedValues) {
    Cert leaf = load("leaf_rsa");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT), X509_get_key_usage(leaf.get()));
    EXPECT_EQ(static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT | XKU_OCSP_SIGN),
              X509_get_extended_key_usage(leaf.get()));
    // -1 stands for "no path length given". It must stay distinct from 0, which is a real limit
    // and is what inter_p384 carries below.
    EXPECT_EQ(-1, X509_get_pathlen(leaf.get()));
    EXPECT_EQ(-1, X509_get_proxy_pathlen(leaf.get()));
    const uint32_t flags = X509_get_extension_flags(leaf.get());
    // The mask is wider than the expected value: it also holds EXFLAG_CA, EXFLAG_SI, EXFLAG_SS and
    // EXFLAG_V1. Equality therefore proves four flags set and those four clear in one comparison.
    EXPECT_EQ(static_cast<uint32_t>(EXFLAG_SET | EXFLAG_BCONS | EXFLAG_KUSAGE | EXFLAG_XKUSAGE),
              flags & (EXFLAG_SET | EXFLAG_BCONS | EXFLAG_KUSAGE | EXFLAG_XKUSAGE | EXFLAG_CA | EXFLAG_SI | EXFLAG_SS |
                       EXFLAG_V1));
    Cert ca = load("ca_rsa");
    ASSERT_NE(ca, nullptr);
    const ASN1_OCTET_STRING *akid = X509_get0_authority_key_id(leaf.get());
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(ca.get());
    ASSERT_NE(akid, nullptr);
    ASSERT_NE(skid, nullptr);
    // The leaf names its issuer's key by the identifier the CA gives itself. IssuedMatrix breaks
    // this same link to get a mismatch.
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(akid, skid));
    // The authority key identifier of this leaf holds the key identifier alone, so the two
    // optional parts, issuer name and serial number, come back null.
    EXPECT_EQ(nullptr, X509_get0_authority_issuer(leaf.get()));
    EXPECT_EQ(nullptr, X509_get0_authority_serial(leaf.get()));
    EXPECT_EQ(1, X509_get_pathlen(ca.get()));
    EXPECT_EQ(static_cast<uint32_t>(EXFLAG_CA | EXFLAG_SI | EXFLAG_SS),
              X509_get_extension_flags(ca.get()) & (EXFLAG_CA | EXFLAG_SI | EXFLAG_SS));
    // An absent usage extension reads as all bits set, not as 0. A caller that tests a single bit
    // thus finds it allowed when the certificate states no restriction. The key usage of v1_rsa
    // below follows the same rule.
    EXPECT_EQ(UINT32_MAX, X509_get_extended_key_usage(ca.get()));
    Cert v1 = load("v1_rsa");
    EXPECT_EQ(UINT32_MAX, X509_get_key_usage(v1.get()));
    EXPECT_NE(0u, X509_get_extension_flags(v1.get()) & EXFLAG_V1);
    Cert inter = load("inter_p384");
    EXPECT_EQ(0, X509_get_pathlen(inter.get()));
    // inter_p384 is a CA certificate issued by ca_rsa, so its subject and issuer differ and the
    // self-issued flag must stay clear.
    EXPECT_EQ(0u, X509_get_extension_flags(inter.get()) & EXFLAG_SI);
}

// Malformed, duplicated and unsupported extensions, each on its own.
TEST_F(X509Purpose, MalformedAndDuplicatedExtensions) {
    // A row edits leaf_p256: the NIDs in drop are removed, then the extensions in add are appended
    // in order. A flag in neither set nor clear is not checked. EXFLAG_INVALID in set has a second
    // effect: it selects the expected return value and the checks on the error queue.
    struct Row {
        const char *what;
        std::vector<int> drop;
        std::vector<std::tuple<const char *, bool, const char *>> add;
        uint32_t set;    // flags that must be set
        uint32_t clear;  // flags that must be clear
        uint32_t xku;    // the extended key usage when not 0
    };
    // Where drop is empty, an added extension joins what the leaf already has, so one more
    // subjectAltName makes two. The proxy rows drop NID 85 because alternative names alone make a
    // proxy certificate invalid, as a later row shows by putting them back. Order matters in
    // "critical unknown, then two policies": the unknown critical extension ends the scan, so the
    // duplicate behind it must not be flagged, although the same two policies are flagged in their
    // own row.
    const Row rows[] = {
        {"two subjectAltName", {}, {{kOidSan, false, "30058203612e62"}}, EXFLAG_INVALID | EXFLAG_DUPLICATE_EXT, 0, 0},
        {"two certificatePolicies",
         {},
         {{kOidPolicies, false, "3006300406022a03"}, {kOidPolicies, false, "3006300406022a04"}},
         EXFLAG_DUPLICATE_EXT,
         EXFLAG_INVALID,
         0},
        {"key usage without bits", {83}, {{kOidKeyUsage, true, "030100"}}, EXFLAG_INVALID | EXFLAG_KUSAGE, 0, 0},
        {"negative path length", {87}, {{kOidBasic, true, "30060101ff0201ff"}}, EXFLAG_INVALID | EXFLAG_CA, 0, 0},
        {"undecodable basic constraints", {87}, {{kOidBasic, true, "0500"}}, EXFLAG_INVALID, EXFLAG_BCONS, 0},
        {"distribution point without name or issuer", {103}, {{kOidCrlDp, false, "30023000"}}, EXFLAG_INVALID, 0, 0},
        {"critical unknown extension", {}, {{kOidUnknownA, true, "0500"}}, EXFLAG_CRITICAL, EXFLAG_INVALID, 0},
        {"two unknown of one object",
         {},
         {{kOidUnknownA, false, "0500"}, {kOidUnknownA, false, "0401aa"}},
         EXFLAG_DUPLICATE_EXT,
         EXFLAG_INVALID | EXFLAG_CRITICAL,
         0},
        {"two unknown objects",
         {},
         {{kOidUnknownA, false, "0500"}, {kOidUnknownB, false, "0500"}},
         0,
         EXFLAG_DUPLICATE_EXT | EXFLAG_INVALID,
         0},
        {"critical unknown, then two policies",
         {},
         {{kOidUnknownB, true, "0500"},
          {kOidPolicies, false, "3006300406022a03"},
          {kOidPolicies, false, "3006300406022a04"}},
         EXFLAG_CRITICAL,
         EXFLAG_DUPLICATE_EXT,
         0},
        {"proxy certificate", {85}, {{kOidProxy, true, kProxyInfo}}, EXFLAG_PROXY, EXFLAG_INVALID | EXFLAG_CRITICAL, 0},
        {"proxy certificate that is a CA",
         {85, 87},
         {{kOidBasic, true, "30030101ff"}, {kOidProxy, true, kProxyInfo}},
         EXFLAG_PROXY | EXFLAG_CA | EXFLAG_INVALID,
         0,
         0},
        {"proxy certificate with alternative names",
         {85},
         {{kOidSan, false, "30058203612e62"}, {kOidProxy, false, kProxyInfo}},
         EXFLAG_PROXY | EXFLAG_INVALID,
         0,
         0},
        {"serverAuth and anyExtendedKeyUsage",
         {126},
         {{kOidEku, false, "301006082b060105050703010604551d2500"}},
         EXFLAG_XKUSAGE,
         EXFLAG_INVALID,
         XKU_SSL_SERVER | XKU_ANYEKU},
        // Permitted: the DNS name "a"; excluded: the SmtpUTF8Mailbox
        // other-name "a", which no name constraint may carry.
        {"name constraint on an SmtpUTF8Mailbox",
         {},
         {{kOidNameConstraints, true, "301ca0053003820161a1133011a00f06082b06010505070809a0030c0161"}},
         EXFLAG_INVALID,
         0,
         0},
        {"name constraint on a DNS name",
         {},
         {{kOidNameConstraints, true, "3007a0053003820161"}},
         0,
         EXFLAG_INVALID,
         0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The vector owns the extensions for the whole iteration. They must outlive the
        // X509_add_ext loop below, which passes plain pointers into it.
        std::vector<Ext> exts;
        for (const auto &[oid, crit, value] : r.add) {
            exts.push_back(make_ext(oid, crit, value));
        }
        Cert x = load("leaf_p256");
        ASSERT_NE(x, nullptr);
        for (int nid : r.drop) {
            // The index goes straight into the deletion, so a NID listed in drop has to be one
            // that leaf_p256 carries.
            X509_EXTENSION_free(X509_delete_ext(x.get(), X509_get_ext_by_NID(x.get(), nid, -1)));
        }
        for (Ext &e : exts) {
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(1, X509_add_ext(x.get(), e.get(), -1));
        }
        // The checks run on a fresh decoding of the edited certificate, so the first call on y
        // computes the cache from the extensions as encoded.
        Cert y = decode(der_of(x.get()));
        ASSERT_NE(y, nullptr);
        const bool invalid = (r.set & EXFLAG_INVALID) != 0;
        // The queue has to be empty before the call, since the next checks expect the verdict to
        // be the only error on it.
        ERR_clear_all();
        EXPECT_EQ(invalid ? -1 : 1, X509_check_purpose(y.get(), -1, 0));
        if (invalid) {
            // The first take must give the verdict and the second 0, which proves that no error of
            // an extension's decoder was left beside it.
            EXPECT_EQ(ERR_PACK(ERR_LIB_X509V3, X509V3_R_INVALID_CERTIFICATE), ERR_take_oldest_code());
            EXPECT_EQ(0u, ERR_take_oldest_code());
            // Reported once, by the call that found it.
            EXPECT_EQ(-1, X509_check_purpose(y.get(), 2, 0));
            EXPECT_EQ(0u, ERR_take_oldest_code());
            EXPECT_EQ(0, X509_check_ca(y.get()));
        }
        // The flags can be read for an invalid certificate too, and they tell which defect was
        // met. They are compared through the row's masks, so a flag the row does not name cannot
        // fail it.
        const uint32_t flags = X509_get_extension_flags(y.get());
        EXPECT_EQ(r.set, flags & r.set) << std::hex << flags;
        EXPECT_EQ(0u, flags & r.clear) << std::hex << flags;
        // The masked comparison holds only with EXFLAG_PROXY set and EXFLAG_INVALID absent, which
        // picks the valid proxy row. The 2 is the path length written in kProxyInfo.
        if ((r.set & (EXFLAG_PROXY | EXFLAG_INVALID)) == EXFLAG_PROXY) {
            EXPECT_EQ(2, X509_get_proxy_pathlen(y.get()));
        }
        if (r.xku != 0) {
            EXPECT_EQ(r.xku, X509_get_extended_key_usage(y.get()));
            // Code signing refuses anyExtendedKeyUsage beside codeSigning.
        }
    }
}

// X509_check_issued: names, key identifiers, the signing key's usage.
TEST_F(X509Purpose, IssuedMatrix) {
    // expected is the X509_V_ code for "issuer issued subject". The relation has a direction:
    // ca_rsa over leaf_rsa is X509_V_OK, the same pair reversed is a name mismatch.
    struct Row {
        const char *issuer;
        const char *subject;
        int expected;
    };
    constexpr Row rows[] = {
        {"ca_rsa", "leaf_rsa", X509_V_OK},
        {"ca_p256", "leaf_p256", X509_V_OK},
        {"ca_ed448", "leaf_ed448", X509_V_OK},
        {"ca_rsapss", "leaf_rsapss", X509_V_OK},
        {"ca_rsa", "inter_p384", X509_V_OK},
        {"ca_rsa", "ca_rsa", X509_V_OK},
        {"v1_rsa", "v1_rsa", X509_V_OK},
        {"ca_p256", "leaf_rsa", X509_V_ERR_SUBJECT_ISSUER_MISMATCH},
        {"leaf_rsa", "ca_rsa", X509_V_ERR_SUBJECT_ISSUER_MISMATCH},
        {"leaf_p256", "leaf_p256", X509_V_ERR_SUBJECT_ISSUER_MISMATCH},
        {"ca_p256", "code_p256", X509_V_OK},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.issuer) + " -> " + r.subject);
        Cert issuer = load(r.issuer);
        Cert subject = load(r.subject);
        ASSERT_NE(issuer, nullptr);
        ASSERT_NE(subject, nullptr);
        // Each pair is checked twice. The second call meets caches that the first has filled, and
        // for a row naming one certificate on both sides it passes the same object twice instead
        // of two equal decodings. Both routes must give the same code.
        EXPECT_EQ(r.expected, X509_check_issued(issuer.get(), subject.get()));
        EXPECT_EQ(r.expected,
                  X509_check_issued(issuer.get(), r.issuer == std::string(r.subject) ? issuer.get() : subject.get()));
    }
    // The issuer's key identifier differs from the one the subject names.
    Cert ca = load("ca_rsa");
    // Issued by ca_rsa according to the table above, so when it is checked against weak_ca below,
    // the changed key usage is the only thing that can turn the answer.
    Cert other_ca_leaf = load("leaf_rsa");
    ASSERT_NE(ca, nullptr);
    Ext bad_akid = make_ext("551d23", false, "3016801400112233445566778899aabbccddeeff00112233");
    // Only the authority key identifier (NID 90) is exchanged. The issuer name still matches
    // ca_rsa, so the error can come only from comparing the identifiers.
    Cert wrong = variant("leaf_rsa", {90}, {&bad_akid});
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(X509_V_ERR_AKID_SKID_MISMATCH, X509_check_issued(ca.get(), wrong.get()));
    // An issuer whose key usage lacks keyCertSign.
    Ext sign_only = make_ext(kOidKeyUsage, true, "03020780");
    Cert weak_ca = variant("ca_rsa", {83}, {&sign_only});
    ASSERT_NE(weak_ca, nullptr);
    EXPECT_EQ(X509_V_ERR_KEYUSAGE_NO_CERTSIGN, X509_check_issued(weak_ca.get(), other_ca_leaf.get()));
    // weak_ca keeps the basic constraints of ca_rsa, yet it does not count as a CA: a key usage
    // that is present must also allow certificate signing.
    EXPECT_EQ(0, X509_check_ca(weak_ca.get()));
    // Self-signed and self-issued.
    EXPECT_EQ(1, X509_self_signed(ca.get(), 0));
    EXPECT_EQ(1, X509_self_signed(ca.get(), 1));
    EXPECT_EQ(0, X509_self_signed(other_ca_leaf.get(), 1));
}

// A record changed after its cache was filled still orders as its
// original while their fingerprints agree (a modified body has no saved
// encoding to compare), and NO_DUP keeps it out; the SHA-1 digest is
// taken afresh over the changed body.
TEST_F(X509Purpose, ChangedCopyComparesAsItsOriginal) {
    const Bytes der = read_fixture("leaf_p256");
    // Two separate objects from the same bytes: a stays untouched as the reference while b is
    // changed.
    Cert a = decode(der);
    Cert b = decode(der);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // This comparison and the digest below have to run before the serial number changes. They
    // leave the fingerprint of the original body in b, which the memcmp with sha1_digest confirms.
    EXPECT_EQ(0, X509_compare(a.get(), b.get()));
    unsigned char before[EVP_MAX_MD_SIZE], after[EVP_MAX_MD_SIZE], fresh[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(1, X509_digest(b.get(), EVP_sha1(), before, &n));
    // SHA-1 gives 20 bytes. Each memcmp and to_hex below uses that length, so it is established
    // first.
    ASSERT_EQ(20u, n);
    EXPECT_EQ(0, std::memcmp(before, b->sha1_digest, 20));

    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
    // The new serial has to differ from the one in the fixture, or the digests before and after
    // would agree and the later check would fail.
    ASSERT_EQ(1, ASN1_INTEGER_set(serial.get(), 99));
    ASSERT_EQ(1, X509_set_serialNumber(b.get(), serial.get()));
    // Checked in both directions, because an ordering that gave 0 one way and not the other would
    // be no use for sorting or searching.
    EXPECT_EQ(0, X509_compare(a.get(), b.get()));
    EXPECT_EQ(0, X509_compare(b.get(), a.get()));
    ASSERT_EQ(1, X509_digest(b.get(), EVP_sha1(), after, &n));
    EXPECT_NE(0, std::memcmp(before, after, 20));
    // An independent route to the same digest: b is encoded, decoded into a new object and hashed
    // there. Agreement with after shows that after covers the changed body and was not answered
    // from the kept fingerprint.
    Cert c = decode(der_of(b.get()));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(1, X509_digest(c.get(), EVP_sha1(), fresh, &n));
    EXPECT_EQ(to_hex(fresh, 20), to_hex(after, 20));

    // NO_DUP finds the same object, an equal decoding and the changed copy
    // already held, and leaves the stack and the reference counts alone.
    KOVREL_SK *sk = KOVREL_sk_create();
    // With X509_ADD_FLAG_UP_REF the stack takes a reference of its own, so a is now held by the
    // Cert and by the stack.
    ASSERT_EQ(1, X509_add_cert(sk, a.get(), X509_ADD_FLAG_UP_REF));
    ASSERT_EQ(1, X509_add_cert(sk, a.get(), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP));
    EXPECT_EQ(1, KOVREL_sk_count(sk));
    // One reference for the Cert and one for the first add. The second add reports success
    // although it added nothing, so a return of 1 does not tell whether the stack grew.
    EXPECT_EQ(2, a->references);
    Cert a2 = decode(der);
    ASSERT_EQ(1, X509_add_cert(sk, a2.get(), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP));
    ASSERT_EQ(1, X509_add_cert(sk, b.get(), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP));
    EXPECT_EQ(1, KOVREL_sk_count(sk));
    // The refused copy must not keep a reference taken on its behalf, or b would outlive its Cert.
    EXPECT_EQ(1, b->references);
    // Gives back the one reference the stack holds, the one on a. The Cert variables still release
    // their own when the test ends.
    KOVREL_sk_release_all(sk, [](void *p) { X509_free(static_cast<X509 *>(p)); });
}

TEST_F(X509Purpose, CertificateStacks) {
    Cert a = load("leaf_rsa"), b = load("leaf_p256"), d = load("ca_rsa"), ss = load("ca_p256");
    KOVREL_SK *target = KOVREL_sk_create();
    KOVREL_SK *two = KOVREL_sk_create();
    ASSERT_EQ(1, X509_add_cert(target, d.get(), X509_ADD_FLAG_UP_REF));
    // Without X509_ADD_FLAG_UP_REF the stack takes no reference. Here the Cert variables keep
    // ownership, so two must later be released without freeing its elements.
    ASSERT_EQ(1, X509_add_cert(two, a.get(), 0));
    ASSERT_EQ(1, X509_add_cert(two, b.get(), 0));
    // Prepending a list keeps its inner order: [d] with [a, b] put in front becomes [a, b, d], not
    // [b, a, d].
    ASSERT_EQ(1, X509_add_certs(target, two, X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_PREPEND));
    ASSERT_EQ(3, KOVREL_sk_count(target));
    EXPECT_EQ(a.get(), KOVREL_sk_get(target, 0));
    EXPECT_EQ(b.get(), KOVREL_sk_get(target, 1));
    EXPECT_EQ(d.get(), KOVREL_sk_get(target, 2));
    // ca_p256 is self-signed, so X509_ADD_FLAG_NO_SS leaves it out. As with duplicates, skipping
    // counts as success and only the element count shows it.
    EXPECT_EQ(1, X509_add_cert(target, ss.get(), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_SS));
    EXPECT_EQ(3, KOVREL_sk_count(target));
    EXPECT_EQ(0, X509_add_cert(nullptr, a.get(), 0));
    EXPECT_EQ(0, X509_add_certs(nullptr, two, 0));
    KOVREL_SK *dup = X509_chain_dup_up_ref(target);
    ASSERT_NE(dup, nullptr);
    // The three references are the Cert's own, the one in target and the one in dup. The stack two
    // holds a as well but took none.
    EXPECT_EQ(3, a->references);
    KOVREL_sk_release_all(dup, [](void *p) { X509_free(static_cast<X509 *>(p)); });
    // A null chain duplicates to an empty stack, not to null, so the result has to be released in
    // this case too.
    KOVREL_SK *empty = X509_chain_dup_up_ref(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(0, KOVREL_sk_count(empty));
    KOVREL_sk_release(empty);
    // The finders return the very pointer held in the stack without handing over a reference, so
    // nothing is freed here.
    EXPECT_EQ(b.get(), X509_find_by_subject(target, X509_get0_subject(b.get())));
    EXPECT_EQ(a.get(),
              X509_find_by_issuer_and_serial(target, X509_get0_issuer(a.get()), X509_get0_serialNumber(a.get())));
    EXPECT_EQ(nullptr,
              X509_find_by_issuer_and_serial(nullptr, X509_get0_issuer(a.get()), X509_get0_serialNumber(a.get())));
    // The two releases differ on purpose. two only borrowed its elements, so just the container
    // goes; target took references, so each element is freed with it. Swapping them would free
    // certificates twice or leak them.
    KOVREL_sk_release(two);
    KOVREL_sk_release_all(target, [](void *p) { X509_free(static_cast<X509 *>(p)); });
    ERR_clear_all();
}

// Orderings, hashes, key checks and Suite B.
TEST_F(X509Purpose, RelationsAndChecks) {
    Cert a = load("leaf_rsa"), b = load("leaf_p256"), ca = load("ca_rsa"), p384 = load("leaf_p384"),
         ca384 = load("ca_p384"), p256ca = load("ca_p256");
    EXPECT_EQ(0, X509_compare(a.get(), a.get()));
    // Requires exact negation, not merely opposite signs, so the two directions must give the same
    // magnitude.
    EXPECT_EQ(-X509_compare(a.get(), b.get()), X509_compare(b.get(), a.get()));
    EXPECT_NE(0, X509_compare(a.get(), b.get()));
    EXPECT_EQ(0, X509_compare_subject_names(ca.get(), ca.get()));
    EXPECT_EQ(0, X509_compare_issuer_names(a.get(), ca.get())) << "the leaf's issuer is the self-signed CA's";
    EXPECT_EQ(0, X509_issuer_and_serial_compare(a.get(), a.get()));
    // A null certificate orders before a real one: 1 with null on the right, -1 with null on the
    // left.
    EXPECT_EQ(1, X509_issuer_and_serial_compare(a.get(), nullptr));
    EXPECT_EQ(-1, X509_issuer_and_serial_compare(nullptr, a.get()));
    // The hash of the leaf's issuer must equal the hash of the CA's subject, since that is how an
    // issuer is looked up by hash. The direct name hash, the certificate's form of it and the old
    // variant are each checked for this.
    EXPECT_EQ(X509_NAME_hash_ex(X509_get0_subject(ca.get()), nullptr, nullptr, nullptr),
              X509_issuer_name_hash(a.get()));
    EXPECT_EQ(X509_subject_name_hash(ca.get()), X509_issuer_name_hash(a.get()));
    EXPECT_EQ(X509_subject_name_hash_old(ca.get()), X509_issuer_name_hash_old(a.get()));
    EXPECT_NE(0u, X509_issuer_and_serial_hash(a.get()));
    EXPECT_NE(X509_issuer_and_serial_hash(a.get()), X509_issuer_and_serial_hash(ca.get()));

    ERR_clear_all();
    // An RSA certificate against a P-256 key differs already in type. Against the CA's RSA key
    // below the type agrees and the values differ, which has an error reason of its own.
    EXPECT_EQ(0, X509_check_private_key(a.get(), X509_get0_pkey(b.get())));
    EXPECT_TRUE(queue_holds(ERR_LIB_X509, X509_R_KEY_TYPE_MISMATCH));
    EXPECT_EQ(0, X509_check_private_key(a.get(), X509_get0_pkey(ca.get())));
    EXPECT_TRUE(queue_holds(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH));
    // The key taken from the certificate itself passes, although it has no private part: the check
    // compares public values only.
    EXPECT_EQ(1, X509_check_private_key(a.get(), X509_get0_pkey(a.get())));

    // Suite B: a P-256 leaf under a P-256 CA at the 128-bit level; an RSA
    // key is refused; a P-384 leaf at the 128-bit level alone is not.
    KOVREL_SK *chain = KOVREL_sk_create();
    // Chains are built leaf first. The stacks borrow the certificates from the Cert variables,
    // which is why they are released at the end without freeing elements.
    KOVREL_sk_append(chain, b.get());
    KOVREL_sk_append(chain, p256ca.get());
    // -7 is no possible depth. Finding it unchanged after the two successful calls shows that the
    // depth is written only when a check fails.
    int depth = -7;
    EXPECT_EQ(X509_V_OK, X509_check_suiteb_chain(&depth, nullptr, chain, X509_V_FLAG_SUITEB_128_LOS_ONLY));
    EXPECT_EQ(X509_V_OK, X509_check_suiteb_chain(&depth, nullptr, chain, 0));
    EXPECT_EQ(-7, depth);
    // Both the depth pointer and the chain may be null. With no certificate at all, the next call
    // still answers with an error code.
    EXPECT_EQ(X509_V_ERR_SUITE_B_INVALID_PUBLIC_KEY_ALGORITHM,
              X509_check_suiteb_chain(nullptr, a.get(), nullptr, X509_V_FLAG_SUITEB_128_LOS));
    EXPECT_EQ(X509_V_ERR_SUITE_B_INVALID_PUBLIC_KEY_ALGORITHM,
              X509_check_suiteb_chain(nullptr, nullptr, nullptr, X509_V_FLAG_SUITEB_128_LOS));
    KOVREL_SK *c384 = KOVREL_sk_create();
    KOVREL_sk_append(c384, p384.get());
    KOVREL_sk_append(c384, ca384.get());
    EXPECT_EQ(X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED,
              X509_check_suiteb_chain(&depth, nullptr, c384, X509_V_FLAG_SUITEB_128_LOS_ONLY));
    // Depth 0 is the leaf: its P-384 key is refused when only the 128-bit level is allowed. The
    // same chain passes at the 192-bit level right after.
    EXPECT_EQ(0, depth);
    EXPECT_EQ(X509_V_OK, X509_check_suiteb_chain(&depth, nullptr, c384, X509_V_FLAG_SUITEB_192_LOS));
    // A P-384 leaf signed by a P-256 key (ecdsa-with-SHA256 made by a P-256 CA).
    KOVREL_SK *mixed = KOVREL_sk_create();
    // This leaf keeps the signature algorithm it was issued with, which does not go with the P-256
    // key placed after it. SuiteBLevelsAlongTheChain signs the same leaf again with a P-256 key
    // and gets a different code.
    Cert p384_under_256 = load("leaf_p384");
    KOVREL_sk_append(mixed, p384_under_256.get());
    KOVREL_sk_append(mixed, p256ca.get());
    EXPECT_EQ(X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM,
              X509_check_suiteb_chain(&depth, nullptr, mixed, X509_V_FLAG_SUITEB_128_LOS));
    KOVREL_sk_release(chain);
    KOVREL_sk_release(c384);
    KOVREL_sk_release(mixed);
    ERR_clear_all();
}

// Suite B over a P-384 leaf whose signature a P-256 key made
// (ecdsa-with-SHA256) under a P-256 intermediate: at both levels the P-256
// key after the P-384 one is the fault of the leaf's signature (61 at depth
// 0); at the 128-bit level alone the P-384 leaf itself is refused (60);
// without a chain only the leaf's key is tested and the depth is left.
TEST_F(X509Purpose, SuiteBLevelsAlongTheChain) {
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> p256(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", static_cast<const char *>("P-256")));
    ASSERT_NE(p256, nullptr);
    Cert leaf = load("leaf_p384"), inter = load("ca_p256");
    // Signs the loaded leaf in place and returns the signature length, hence the test for more
    // than 0. The key is freshly made and is not the key of inter: the chain check looks at curves
    // and algorithms and does not verify the signature.
    ASSERT_GT(X509_sign(leaf.get(), p256.get(), EVP_sha256()), 0);
    // The rows depend on this algorithm. With another one the chain would fail for its signature
    // algorithm before the curves are compared.
    ASSERT_EQ(NID_ecdsa_with_SHA256, X509_get_signature_nid(leaf.get()));
    KOVREL_SK *chain = KOVREL_sk_create();
    ASSERT_GT(KOVREL_sk_append(chain, leaf.get()), 0);
    ASSERT_GT(KOVREL_sk_append(chain, inter.get()), 0);
    struct Row {
        unsigned long flags;
        int code;
    };
    constexpr Row rows[] = {
        {X509_V_FLAG_SUITEB_128_LOS, X509_V_ERR_SUITE_B_CANNOT_SIGN_P_384_WITH_P_256},
        {X509_V_FLAG_SUITEB_128_LOS_ONLY, X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.flags);
        // Set anew for each row, so the 0 expected below must have been written by this very call.
        int depth = -7;
        EXPECT_EQ(r.code, X509_check_suiteb_chain(&depth, nullptr, chain, r.flags));
        EXPECT_EQ(0, depth);
    }
    int depth = -7;
    // The leaf now carries a signature made by a P-256 key, yet it passes at the 192-bit level:
    // with no chain, only its own P-384 key counts.
    EXPECT_EQ(X509_V_OK, X509_check_suiteb_chain(&depth, leaf.get(), nullptr, X509_V_FLAG_SUITEB_192_LOS));
    EXPECT_EQ(X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED,
              X509_check_suiteb_chain(&depth, leaf.get(), nullptr, X509_V_FLAG_SUITEB_128_LOS_ONLY));
    // Still the starting value after one success and one failure. Without a chain, even a refusal
    // does not report a depth.
    EXPECT_EQ(-7, depth);
    KOVREL_sk_release(chain);
}

// Signature information of each key type, through the cache.
TEST_F(X509Purpose, SignatureInformation) {
    // mdnid is 0 in the Ed25519 and Ed448 rows, where no separate digest is reported. The security
    // level then comes from the key type: 128 and 224.
    struct Row {
        const char *cert;
        int mdnid, pknid, secbits;
        uint32_t flags;
    };
    constexpr Row rows[] = {
        {"ca_rsa", 672, 6, 128, 3},    {"ca_rsapss", 672, 912, 128, 3}, {"ca_p256", 672, 408, 128, 3},
        {"ca_p384", 673, 408, 192, 3}, {"ca_ed25519", 0, 1087, 128, 3}, {"ca_ed448", 0, 1088, 224, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cert);
        Cert x = load(r.cert);
        // The starting values match none of the rows, so an output that the call leaves unwritten
        // fails its comparison.
        int md = -1, pk = -1, bits = -2;
        uint32_t flags = 0;
        EXPECT_EQ(1, X509_get_signature_info(x.get(), &md, &pk, &bits, &flags));
        EXPECT_EQ(r.mdnid, md);
        EXPECT_EQ(r.pknid, pk);
        EXPECT_EQ(r.secbits, bits);
        EXPECT_EQ(r.flags, flags);
    }
    Cert pss = load("leaf_rsapss");
    // 912 is the key NID expected for ca_rsapss above; the signature type is its base type. The
    // plain RSA leaf below answers 0.
    EXPECT_EQ(EVP_PKEY_base_type_of(912), X509_get_signature_type(pss.get()));
    Cert rsa = load("leaf_rsa");
    EXPECT_EQ(0, X509_get_signature_type(rsa.get()));
}

// The purpose table: additions, replacement in place, the errors.
TEST_F(X509Purpose, PurposeTable) {
    EXPECT_EQ(10, X509_PURPOSE_get_count());
    // The lookup answers an index, not an id. The ten built-in purposes have ids 1 to 10 at
    // indexes 0 to 9, so sslserver, id 2, is at index 1, and index 8 below gives id 9.
    EXPECT_EQ(1, X509_PURPOSE_find_by_short_name("sslserver"));
    EXPECT_EQ(-1, X509_PURPOSE_find_by_short_name("SSLSERVER"));
    const X509_PURPOSE *p = X509_PURPOSE_get0(8);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ("Time Stamp signing", X509_PURPOSE_get0_name(p));
    EXPECT_EQ(9, X509_PURPOSE_get_id(p));
    EXPECT_EQ(8, X509_PURPOSE_get_trust(p));
    EXPECT_EQ(nullptr, X509_PURPOSE_get0(-1));
    // Ten entries end at index 9, so 10 is the first index out of range. Like a negative one, it
    // gives null.
    EXPECT_EQ(nullptr, X509_PURPOSE_get0(10));
    int stored = -1;
    EXPECT_EQ(1, X509_PURPOSE_set(&stored, 0));
    // Id 0 is accepted and stored, though no purpose in the table has it. Id 11 is refused because
    // nothing has been added yet.
    EXPECT_EQ(0, stored);
    EXPECT_EQ(0, X509_PURPOSE_set(&stored, 11));
    EXPECT_EQ(ERR_PACK(ERR_LIB_X509V3, X509V3_R_INVALID_PURPOSE), ERR_take_oldest_code());

    // Returns 7, which none of the built-in purposes answers in the tests here. Seeing 7 from
    // X509_check_purpose proves that this callback ran.
    auto yes = [](const X509_PURPOSE *, const X509 *, int) { return 7; };
    // Id 5 belongs to a built-in purpose while the short name is new. Id and short name must lead
    // to the same entry, or to none, for an addition to be taken.
    EXPECT_EQ(0, X509_PURPOSE_add(5, 0, 0, yes, "taken", "newname", nullptr));
    EXPECT_EQ(ERR_PACK(ERR_LIB_X509V3, X509V3_R_PURPOSE_NOT_UNIQUE), ERR_take_oldest_code());
    EXPECT_EQ(0, X509_PURPOSE_add(0, 0, 0, yes, "n", "s", nullptr));
    EXPECT_EQ(0, X509_PURPOSE_add(20, -1, 0, yes, "n", "s", nullptr));
    const int id = X509_PURPOSE_next_free_id();
    // The built-in ids end at 10, so 11 is the first free one. Once it is taken, the answer moves
    // on to 12.
    EXPECT_EQ(11, id);
    ASSERT_EQ(1, X509_PURPOSE_add(id, 0, 0, yes, "Mine", "mine", nullptr));
    EXPECT_EQ(11, X509_PURPOSE_get_count());
    EXPECT_EQ(10, X509_PURPOSE_get_by_id(id));
    EXPECT_EQ(12, X509_PURPOSE_next_free_id());
    Cert x = load("leaf_rsa");
    EXPECT_EQ(7, X509_check_purpose(x.get(), id, 0));
    // The built-in entry changed in place through its short name.
    ASSERT_EQ(1, X509_PURPOSE_add(1, 2, 0, yes, "Replaced client", "sslclient", nullptr));
    EXPECT_STREQ("Replaced client", X509_PURPOSE_get0_name(X509_PURPOSE_get0(0)));
    EXPECT_EQ(7, X509_check_purpose(x.get(), 1, 0));
    // The table is shared by the whole process. AddedPurposesIndexedInIdOrder counts on its first
    // addition landing at index 10, so additions must not be left behind.
    X509_PURPOSE_cleanup();
    EXPECT_EQ(10, X509_PURPOSE_get_count());
    ERR_clear_all();
}

// Added purposes are indexed in id order once an id lookup has sorted them,
// also after an addition changed an added record's id.
TEST_F(X509Purpose, AddedPurposesIndexedInIdOrder) {
    auto yes = [](const X509_PURPOSE *, const X509 *, int) { return 1; };
    // Added in descending id order, so that insertion order and id order give different indexes.
    ASSERT_EQ(1, X509_PURPOSE_add(30, 0, 0, yes, "Thirty", "thirty", nullptr));
    ASSERT_EQ(1, X509_PURPOSE_add(20, 0, 0, yes, "Twenty", "twenty", nullptr));
    // This id lookup does the sorting: 20 moves to index 10 and 30 to index 11. The index-based
    // checks below hold only after it.
    EXPECT_EQ(11, X509_PURPOSE_get_by_id(30));
    EXPECT_EQ(10, X509_PURPOSE_get_by_id(20));
    EXPECT_EQ(20, X509_PURPOSE_get_id(X509_PURPOSE_get0(10)));
    EXPECT_EQ(10, X509_PURPOSE_find_by_short_name("twenty"));
    // "twenty" becomes id 40 in its place, then moves behind 30.
    ASSERT_EQ(1, X509_PURPOSE_add(40, 0, 0, yes, "Forty", "twenty", nullptr));
    EXPECT_EQ(10, X509_PURPOSE_find_by_short_name("twenty"));
    // The name lookup just before still saw the entry at index 10, because changing an id does not
    // sort. This id lookup sorts [40, 30] into [30, 40], so the same name is then found at 11. The
    // order of these checks is therefore part of the test.
    EXPECT_EQ(11, X509_PURPOSE_get_by_id(40));
    EXPECT_EQ(10, X509_PURPOSE_get_by_id(30));
    EXPECT_EQ(-1, X509_PURPOSE_get_by_id(20));
    EXPECT_EQ(11, X509_PURPOSE_find_by_short_name("twenty"));
    X509_PURPOSE_cleanup();
}

// The extension list operations and the certificate's forms of them.
TEST_F(X509Purpose, ExtensionLists) {
    Ext a = make_ext("551d0e", false, "0403010203");  // subjectKeyIdentifier A
    Ext b = make_ext("551d0e", false, "0403040506");  // subjectKeyIdentifier B
    Ext d = make_ext(kOidUnknownA, true, "0500");
    // A key identifier with no octets. Adding it succeeds but stores nothing, so the list is
    // created and stays empty.
    Ext empty_skid = make_ext("551d0e", false, "0400");
    KOVREL_SK *list = nullptr;
    EXPECT_EQ(0, X509v3_get_ext_count(nullptr));
    ASSERT_NE(nullptr, X509v3_add_ext(&list, empty_skid.get(), -1));
    ASSERT_NE(list, nullptr) << "an empty list is still made";
    EXPECT_EQ(0, X509v3_get_ext_count(list));
    // Both go in at position 0, so the later one comes first: D, then A in front of it, gives [A,
    // D].
    ASSERT_NE(nullptr, X509v3_add_ext(&list, d.get(), 0));
    ASSERT_NE(nullptr, X509v3_add_ext(&list, a.get(), 0));
    EXPECT_EQ(2, X509v3_get_ext_count(list));
    // The last argument is the position after which the search begins. -1 covers the whole list
    // and finds A at 0; starting after 0 finds no second one.
    EXPECT_EQ(0, X509v3_get_ext_by_NID(list, 82, -1));
    EXPECT_EQ(-1, X509v3_get_ext_by_NID(list, 82, 0));
    EXPECT_EQ(1, X509v3_get_ext_by_critical(list, 1, -1));
    EXPECT_EQ(0, X509v3_get_ext_by_critical(list, 0, -1));
    EXPECT_EQ(nullptr, X509v3_get_ext(list, 2));
    // [A, D] merged with [B]: [D, B].
    KOVREL_SK *incoming = nullptr;
    ASSERT_NE(nullptr, X509v3_add_ext(&incoming, b.get(), -1));
    // An incoming extension replaces one with the same object: A is removed and B appended at the
    // end, which moves D to the front. incoming keeps its own B and is freed separately below.
    ASSERT_EQ(list, X509v3_add_extensions(&list, incoming));
    ASSERT_EQ(2, X509v3_get_ext_count(list));
    EXPECT_EQ(0, X509v3_get_ext_by_OBJ(list, X509_EXTENSION_get0_object(d.get()), -1));
    // The five bytes are the whole DER element with tag and length, since the extension's value
    // holds the complete encoding.
    EXPECT_EQ("0403040506", to_hex(X509_EXTENSION_get0_value(X509v3_get_ext(list, 1))->data, 5));
    // The list closes up after a deletion, so deleting index 0 twice empties it. Each removed
    // extension passes to the caller.
    X509_EXTENSION_free(X509v3_delete_ext(&list, 0));
    X509_EXTENSION_free(X509v3_delete_ext(&list, 0));
    EXPECT_EQ(nullptr, list) << "the emptied list is freed";
    KOVREL_sk_release_all(incoming, [](void *p) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(p)); });

    // The certificate's forms: the body is marked modified by every change.
    Cert x = load("leaf_p256");
    ASSERT_NE(x, nullptr);
    const int n = X509_get_ext_count(x.get());
    EXPECT_EQ(X509_get_ext_by_NID(x.get(), 85, -1), X509_get_ext_by_OBJ(x.get(), OBJ_nid2obj(85), -1));
    EXPECT_GE(X509_get_ext_by_critical(x.get(), 1, -1), 0);
    int crit = -7, idx = -1;
    // Returns a newly decoded structure that the caller must free, and reports the criticality and
    // position through the two pointers. Their starting values could not pass the checks below.
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(x.get(), 87, &crit, &idx));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(1, crit);
    EXPECT_EQ(0, bc->ca);
    EXPECT_EQ(X509_get_ext_by_NID(x.get(), 87, -1), idx);
    EXPECT_EQ(1, X509_supported_extension(X509_get_ext(x.get(), idx)));
    EXPECT_EQ(0, X509_supported_extension(d.get()));
    BASIC_CONSTRAINTS_free(bc);
    // Lookups and decoding must not mark the body. The same field reads 1 once the extension is
    // replaced.
    EXPECT_EQ(0, x->cert_info.enc.modified);
    BASIC_CONSTRAINTS *ca = BASIC_CONSTRAINTS_new();
    ca->ca = 255;
    // X509V3_ADD_REPLACE puts the new value in the place of the existing extension, so the count
    // stays n.
    EXPECT_EQ(1, X509_add1_ext_i2d(x.get(), 87, ca, 1, X509V3_ADD_REPLACE));
    BASIC_CONSTRAINTS_free(ca);
    EXPECT_EQ(1, x->cert_info.enc.modified);
    EXPECT_EQ(n, X509_get_ext_count(x.get()));
    Cert y = decode(der_of(x.get()));
    ASSERT_NE(y, nullptr);
    EXPECT_NE(0u, X509_get_extension_flags(y.get()) & EXFLAG_CA);
    EXPECT_EQ(0, X509_check_ca(y.get())) << "its key usage has no keyCertSign";
    // Deleting the only extension leaves no list.
    Cert v1 = load("v1_rsa");
    // v1_rsa starts without extensions, so d becomes its only one, at index 0.
    ASSERT_EQ(1, X509_add_ext(v1.get(), d.get(), -1));
    X509_EXTENSION_free(X509_delete_ext(v1.get(), 0));
    EXPECT_EQ(nullptr, X509_get0_extensions(v1.get()));
    EXPECT_EQ(1, v1->cert_info.enc.modified);

    // The proxy flag and path length are kept by the cache.
    Cert proxy = load("leaf_rsa");
    X509_set_proxy_flag(proxy.get());
    // Flag and path length are set by hand, with no proxy extension in the certificate. The
    // getters come afterwards, so computing the cache must keep both values instead of starting
    // from zero.
    X509_set_proxy_pathlen(proxy.get(), 3);
    EXPECT_EQ(3, X509_get_proxy_pathlen(proxy.get()));
    EXPECT_NE(0u, X509_get_extension_flags(proxy.get()) & EXFLAG_PROXY);
    // A non-null marker that is never dereferenced. It shows that X509_get0_uids writes null for
    // absent identifiers and does not leave the arguments alone.
    const ASN1_BIT_STRING *iuid = reinterpret_cast<const ASN1_BIT_STRING *>(1), *suid = iuid;
    X509_get0_uids(proxy.get(), &iuid, &suid);
    EXPECT_EQ(nullptr, iuid);
    EXPECT_EQ(nullptr, suid);
    EXPECT_EQ(nullptr, X509_get0_distinguishing_id(proxy.get()));
    ERR_clear_all();
}

// Several tasks fill one certificate's cache at once: each sees the one
// published result.
TEST(X509CacheConcurrency, TasksFillOneCache) {
    kvrl_test::Opener o(false);
    const Bytes der = read_fixture("leaf_rsa");
    // A cache is filled once per object, so each round decodes a new certificate to get another
    // chance of tasks meeting in the computation.
    constexpr int kTasks = 6, kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        X509 *x = o.run([&] {
            const unsigned char *p = der.data();
            return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        });
        ASSERT_NE(x, nullptr);
        // Tasks count failures together, so the counter is atomic. It is read after at_once has
        // returned.
        std::atomic<int> wrong{0};
        kvrl_test::at_once(kTasks, [&](int i) {
            kvrl_test::Task task(o);
            // Inside the lambda a failed ASSERT_ ends only this task's work. The failure is still
            // recorded, but wrong does not count it.
            ASSERT_TRUE(task.ok());
            const int leaf = X509_check_purpose(x, 2, 0);
            const uint32_t ku = X509_get_key_usage(x);
            const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(x);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            const bool digest = X509_digest(x, EVP_sha1(), md, &n) == 1 && n == 20;
            // The expected values are those CachedValues and the purpose table give for leaf_rsa.
            // Even-numbered tasks also read the path length, so not all tasks make the same calls.
            if (leaf != 1 || ku != (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT) || skid == nullptr || !digest ||
                X509_check_ca(x) != 0 || (i % 2 == 0 && X509_get_pathlen(x) != -1)) {
                ++wrong;
            }
            ERR_clear_all();
        });
        EXPECT_EQ(0, wrong.load());
        // Freed only after all tasks have finished with it, since they use the plain pointer
        // without holding references of their own.
        o.run([&] { X509_free(x); });
    }
}

}  // namespace
