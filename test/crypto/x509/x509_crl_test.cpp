// Revocation lists: certtool's lists for six key types read back byte for
// byte with what `certtool --crl-info` shows, their signatures checked
// with the CA's key; lists built and signed here verified by certtool
// against the CA; the decode-time analysis of issuing distribution
// points, CRL numbers, certificate issuers and reasons over hand-made
// lists; lookups, sorting, the method record and the modified mark of the
// extension setters; the derived values of lists changed in memory; the
// issuer and fingerprint orderings; lookups from several tasks on one
// shared list.
#include "test/crypto/x509/peer_support.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_crl.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::Bytes;
using kvrl_test::der_of;
using kvrl_test::read_vector;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Cert = kvrl::Owned<X509, X509_free>;
using Pkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Int = kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free>;

constexpr const char *kTypes[] = {"rsa", "rsapss", "p256", "p384", "ed25519", "ed448"};

template <class T, class D>
T *decode_all(const Bytes &der, D d2i) {
    const unsigned char *p = der.data();
    T *v = d2i(nullptr, &p, static_cast<long>(der.size()));
    if (v != nullptr) {
        EXPECT_EQ(p, der.data() + der.size());
    }
    return v;
}
Crl decode(const Bytes &der) { return Crl(decode_all<X509_CRL>(der, d2i_X509_CRL)); }
Cert ca_of(const char *type) {
    return Cert(decode_all<X509>(read_vector(std::string("x509_crl_req/") + type + "_ca.der"), d2i_X509));
}
Pkey private_key(const char *name) {
    const Bytes der = read_vector(std::string("spki_pkcs8/certtool_") + name + "_pkcs8.der");
    const unsigned char *p = der.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

Int integer(const Bytes &content) {
    Int i(ASN1_INTEGER_new());
    EXPECT_EQ(ASN1_STRING_set1_data(i.get(), content.data(), static_cast<int>(content.size())), 1);
    return i;
}

std::string hex_of(const ASN1_STRING *s) { return kvrl_test::to_hex(s->data, static_cast<size_t>(s->length)); }

std::string name_text(const X509_NAME *name) {
    BIO *mem = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253);
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
    BIO_free(mem);
    return s;
}

// An extension with the given DER value.
X509_EXTENSION *raw_extension(int nid, bool critical, const Bytes &value) {
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    EXPECT_EQ(ASN1_STRING_set1_data(oct.get(), value.data(), static_cast<int>(value.size())), 1);
    return X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, oct.get());
}

struct RawExt {
    int nid;
    bool critical;
    Bytes value;
};
struct Entry {
    Bytes serial;  // INTEGER content
    std::vector<RawExt> exts;
};

// A list of the P-256 CA with the given list extensions and entries (in
// that order), signed: its DER.
Bytes make_list(const std::vector<RawExt> &exts, const std::vector<Entry> &entries) {
    Cert ca = ca_of("p256");
    Pkey key = private_key("p256");
    Crl crl(X509_CRL_new());
    EXPECT_EQ(X509_CRL_set_version(crl.get(), 1), 1);
    EXPECT_EQ(X509_CRL_set_issuer_name(crl.get(), X509_get0_subject(ca.get())), 1);
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> now(X509_time_adj_now(nullptr, 0));
    EXPECT_EQ(X509_CRL_set1_lastUpdate(crl.get(), now.get()), 1);
    for (const RawExt &e : exts) {
        X509_EXTENSION *ext = raw_extension(e.nid, e.critical, e.value);
        EXPECT_EQ(X509_CRL_add_ext(crl.get(), ext, -1), 1);
        X509_EXTENSION_free(ext);
    }
    for (const Entry &e : entries) {
        X509_REVOKED *rev = X509_REVOKED_new();
        Int serial = integer(e.serial);
        EXPECT_EQ(X509_REVOKED_set_serialNumber(rev, serial.get()), 1);
        EXPECT_EQ(X509_REVOKED_set_revocationDate(rev, now.get()), 1);
        for (const RawExt &x : e.exts) {
            X509_EXTENSION *ext = raw_extension(x.nid, x.critical, x.value);
            EXPECT_EQ(X509_REVOKED_add_ext(rev, ext, -1), 1);
            X509_EXTENSION_free(ext);
        }
        EXPECT_EQ(X509_CRL_add0_revoked(crl.get(), rev), 1);
    }
    EXPECT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);
    return der_of(crl.get(), i2d_X509_CRL);
}

// A directory name as a GeneralNames DER value: [4] EXPLICIT Name.
Bytes dirname_general_names(const X509_NAME *name) {
    const Bytes n = der_of(name, i2d_X509_NAME);
    Bytes gn = {0xa4, static_cast<uint8_t>(n.size())};
    gn.insert(gn.end(), n.begin(), n.end());
    Bytes out = {0x30, static_cast<uint8_t>(gn.size())};
    out.insert(out.end(), gn.begin(), gn.end());
    return out;
}

class Crls : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// What certtool writes, as `certtool --crl-info` shows it.
TEST_F(Crls, CerttoolListsReadBack) {
    const std::vector<std::string> serials = {"02", "7f", "80", "ff11223344556677889900aabbccddeeff"};
    for (const char *type : kTypes) {
        SCOPED_TRACE(type);
        const Bytes der = read_vector(std::string("x509_crl_req/") + type + "_crl.der");
        Crl crl = decode(der);
        ASSERT_NE(crl, nullptr);
        EXPECT_EQ(der_of(crl.get(), i2d_X509_CRL), der);
        Cert ca = ca_of(type);
        ASSERT_NE(ca, nullptr);
        EXPECT_EQ(X509_CRL_get_version(crl.get()), 1);  // "Version: 2"
        EXPECT_EQ(name_text(X509_CRL_get0_issuer(crl.get())), "CN=Kovrel Test CA,O=Kovrel,C=DE");
        int days = 0, secs = 0;
        ASSERT_EQ(
            ASN1_TIME_diff(&days, &secs, X509_CRL_get0_lastUpdate(crl.get()), X509_CRL_get0_nextUpdate(crl.get())), 1);
        EXPECT_EQ(days, 30);
        EXPECT_EQ(secs, 0);
        EXPECT_EQ(X509_CRL_get_signature_nid(crl.get()), X509_get_signature_nid(ca.get()));

        // Authority Key Identifier (not critical): the CA's key id; CRL
        // Number (not critical): 1234567890 (hex).
        ASSERT_EQ(X509_CRL_get_ext_count(crl.get()), 2);
        int crit = -3;
        kvrl::Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> akid(static_cast<AUTHORITY_KEYID *>(
            X509_CRL_get_ext_d2i(crl.get(), NID_authorityKeyIdentifier, &crit, nullptr)));
        ASSERT_NE(akid, nullptr);
        EXPECT_EQ(crit, 0);
        kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> skid(
            static_cast<ASN1_OCTET_STRING *>(X509_get_ext_d2i(ca.get(), NID_subjectKeyIdentifier, nullptr, nullptr)));
        ASSERT_NE(skid, nullptr);
        EXPECT_EQ(hex_of(akid->keyid), hex_of(skid.get()));
        Int number(static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(crl.get(), NID_crlNumber, &crit, nullptr)));
        ASSERT_NE(number, nullptr);
        EXPECT_EQ(hex_of(number.get()), "1234567890");
        EXPECT_EQ(crl->flags & (EXFLAG_INVALID | EXFLAG_CRITICAL), 0u);
        EXPECT_NE(crl->flags & EXFLAG_SET, 0u);
        EXPECT_EQ(crl->idp_flags, 0);

        // "Revoked certificates (4)" in received order, each found again.
        KOVREL_SK *revoked = X509_CRL_get_REVOKED(crl.get());
        ASSERT_EQ(KOVREL_sk_count(revoked), 4);
        for (int i = 0; i < 4; ++i) {
            const auto *rev = static_cast<const X509_REVOKED *>(KOVREL_sk_get(revoked, i));
            EXPECT_EQ(hex_of(X509_REVOKED_get0_serialNumber(rev)), serials[static_cast<size_t>(i)]);
            EXPECT_EQ(ASN1_TIME_compare(X509_REVOKED_get0_revocationDate(rev), X509_CRL_get0_lastUpdate(crl.get())), 0);
            X509_REVOKED *found = nullptr;
            EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), &found, X509_REVOKED_get0_serialNumber(rev)), 1);
            EXPECT_EQ(ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(found), X509_REVOKED_get0_serialNumber(rev)), 0);
        }
        EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), nullptr, integer({0x03}).get()), 0);
        // The CA (serial 01) is not listed.
        EXPECT_EQ(X509_CRL_get0_by_cert(crl.get(), nullptr, ca.get()), 0);

        // The signature checks with the CA's key; a changed one does not.
        EVP_PKEY *pub = X509_get0_pkey(ca.get());
        EXPECT_EQ(X509_CRL_verify(crl.get(), pub), 1);
        const ASN1_BIT_STRING *sig = nullptr;
        X509_CRL_get0_signature(crl.get(), &sig, nullptr);
        sig->data[0] ^= 0x40;
        EXPECT_EQ(X509_CRL_verify(crl.get(), pub), 0);
        sig->data[0] ^= 0x40;
        // SHA-1 of the DER comes from the value decoding cached.
        unsigned char md[20];
        unsigned int len = 0;
        ASSERT_EQ(X509_CRL_digest(crl.get(), EVP_sha1(), md, &len), 1);
        unsigned char fresh[20];
        unsigned int flen = 0;
        ASSERT_EQ(EVP_Digest(der.data(), der.size(), fresh, &flen, EVP_sha1(), nullptr), 1);
        EXPECT_EQ(std::memcmp(md, fresh, 20), 0);
        ERR_clear_all();
    }
}

// Built and signed here, verified by certtool against the CA whose key
// signed it.
TEST_F(Crls, BuiltListsVerifiedByCerttool) {
    if (!kvrl_test::have_certtool()) {
        FAIL() << "certtool not installed";
    }
    for (const char *type : kTypes) {
        SCOPED_TRACE(type);
        Cert ca = ca_of(type);
        Pkey key = private_key(type);
        ASSERT_NE(ca, nullptr);
        ASSERT_NE(key, nullptr);
        Crl crl(X509_CRL_new());
        ASSERT_EQ(X509_CRL_set_version(crl.get(), 1), 1);
        ASSERT_EQ(X509_CRL_set_issuer_name(crl.get(), X509_get0_subject(ca.get())), 1);
        kvrl::Owned<ASN1_TIME, ASN1_TIME_free> now(X509_time_adj_now(nullptr, 0)),
            next(X509_time_adj_now(nullptr, 7 * 86400));
        ASSERT_EQ(X509_CRL_set1_lastUpdate(crl.get(), now.get()), 1);
        ASSERT_EQ(X509_CRL_set1_nextUpdate(crl.get(), next.get()), 1);
        const std::vector<Bytes> serials = {{0x42}, {0x99, 0x01}, {0x05}};  // 0x9901 encodes as 00 99 01
        for (const Bytes &s : serials) {
            X509_REVOKED *rev = X509_REVOKED_new();
            ASSERT_EQ(X509_REVOKED_set_serialNumber(rev, integer(s).get()), 1);
            ASSERT_EQ(X509_REVOKED_set_revocationDate(rev, now.get()), 1);
            kvrl::Owned<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(ASN1_ENUMERATED_new());
            ASSERT_EQ(ASN1_ENUMERATED_set(reason.get(), CRL_REASON_KEY_COMPROMISE), 1);
            ASSERT_EQ(X509_REVOKED_add1_ext_i2d(rev, NID_CRLReason, reason.get(), 0, 0), 1);
            ASSERT_EQ(X509_CRL_add0_revoked(crl.get(), rev), 1);
        }
        Int number = integer({0x07});
        ASSERT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_crlNumber, number.get(), 0, 0), 1);
        ASSERT_EQ(X509_CRL_sort(crl.get()), 1);
        const EVP_MD *md =
            std::strcmp(type, "ed25519") == 0 || std::strcmp(type, "ed448") == 0 ? nullptr : EVP_sha256();
        ASSERT_GT(X509_CRL_sign(crl.get(), key.get(), md), 0);
        EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pkey(ca.get())), 1);

        const Bytes der = der_of(crl.get(), i2d_X509_CRL);
        kvrl_test::TempFile file(der), ca_file(read_vector(std::string("x509_crl_req/") + type + "_ca.der"));
        const kvrl_test::Ran v = kvrl_test::run("certtool --verify-crl --load-ca-certificate " + ca_file.path() +
                                                " --inder --infile " + file.path());
        // GnuTLS 3.7.9 verifies no RSA-PSS list, its own included
        // (certtool --verify-crl of rsapss_crl.der says "The signature in
        // the certificate is invalid"); ours checks it above.
        if (std::strcmp(type, "rsapss") != 0) {
            EXPECT_NE(v.out.find("Verification output: Verified."), std::string::npos) << v.out;
        }
        const kvrl_test::Ran info = kvrl_test::run("certtool --crl-info --inder --infile " + file.path());
        EXPECT_NE(info.out.find("Revoked certificates (3):"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("CRL Number (not critical): 07"), std::string::npos) << info.out;
        // Sorted by serial: 05, 42, 0099 01 (by length, then bytes).
        const size_t a = info.out.find("Serial Number (hex): 05"), b = info.out.find("Serial Number (hex): 42"),
                     c = info.out.find("Serial Number (hex): 009901");
        EXPECT_TRUE(a < b && b < c) << info.out;
        // The reason reads back, and lookups find every entry.
        Crl back = decode(der);
        ASSERT_NE(back, nullptr);
        for (const Bytes &s : serials) {
            X509_REVOKED *rev = nullptr;
            ASSERT_EQ(X509_CRL_get0_by_serial(back.get(), &rev, integer(s).get()), 1);
            EXPECT_EQ(rev->reason, CRL_REASON_KEY_COMPROMISE);
        }
    }
}

// The issuing distribution point's flags and reasons (RFC 5280 5.2.5).
// The Suite B test of a list's signer: its key, under the signature
// algorithm the list names (certtool signs with SHA-256 under P-256 and
// SHA-384 under P-384).
TEST_F(Crls, SuiteBSigners) {
    struct Row {
        const char *crl, *key;
        unsigned long flags;
        int expect;
    };
    constexpr unsigned long k128 = X509_V_FLAG_SUITEB_128_LOS, k128only = X509_V_FLAG_SUITEB_128_LOS_ONLY,
                            k192 = X509_V_FLAG_SUITEB_192_LOS;
    constexpr Row rows[] = {
        {"p256", "p256", k128, X509_V_OK},
        {"p256", "p256", 0, X509_V_OK},
        {"p256", "p256", k192, X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED},
        {"p384", "p384", k192, X509_V_OK},
        {"p384", "p384", k128only, X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED},
        {"p256", "p384", k192, X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM},
        {"rsa", "rsa", k128, X509_V_ERR_SUITE_B_INVALID_PUBLIC_KEY_ALGORITHM},
        {"rsa", "rsa", 0, X509_V_OK},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.crl) + " list, " + r.key + " key, flags " + std::to_string(r.flags));
        Crl crl = decode(read_vector(std::string("x509_crl_req/") + r.crl + "_crl.der"));
        Cert ca = ca_of(r.key);
        ASSERT_NE(crl, nullptr);
        ASSERT_NE(ca, nullptr);
        EXPECT_EQ(r.expect, X509_check_suiteb_crl(crl.get(), X509_get0_pkey(ca.get()), r.flags));
    }
    EXPECT_EQ(X509_V_ERR_SUITE_B_INVALID_PUBLIC_KEY_ALGORITHM, X509_check_suiteb_crl(nullptr, nullptr, k128));
}

TEST_F(Crls, IssuingDistributionPointFlags) {
    struct Case {
        const char *what;
        Bytes idp;
        int flags;
        int reasons;
    };
    const Case cases[] = {
        {"user and CA only", {0x30, 0x06, 0x81, 0x01, 0xff, 0x82, 0x01, 0xff}, 0x1 | 0x4 | 0x8 | 0x2, 0x807f},
        {"empty", {0x30, 0x00}, 0x3, 0x807f},
        {"one reason byte", {0x30, 0x04, 0x83, 0x02, 0x05, 0x60}, 0x1 | 0x40, 0x60},
        {"two reason bytes", {0x30, 0x05, 0x83, 0x03, 0x07, 0x00, 0x80}, 0x1 | 0x40, 0x8000},
        {"indirect", {0x30, 0x03, 0x84, 0x01, 0xff}, 0x1 | 0x20, 0x807f},
        {"attribute certificates only", {0x30, 0x03, 0x85, 0x01, 0xff}, 0x1 | 0x10, 0x807f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Crl crl = decode(make_list({{NID_issuingDistributionPoint, true, c.idp}}, {}));
        ASSERT_NE(crl, nullptr);
        EXPECT_EQ(crl->idp_flags, c.flags);
        EXPECT_EQ(crl->idp_reasons, c.reasons);
        // The IDP is handled: critical, yet not an unhandled extension.
        EXPECT_EQ(crl->flags & EXFLAG_CRITICAL, 0u);
    }
}

// What fails the decode, and what only marks the list.
TEST_F(Crls, MalformedExtensions) {
    struct Case {
        const char *what;
        std::vector<RawExt> exts;
        std::vector<Entry> entries;
        int reason;          // 0: decodes
        const char *data;    // the error's data
        uint32_t flags_set;  // when it decodes
    };
    const Bytes not_a_seq = {0x02, 0x01, 0x01};
    const Case cases[] = {
        {"undecodable IDP",
         {{NID_issuingDistributionPoint, true, not_a_seq}},
         {},
         ASN1_R_ILLEGAL_OBJECT,
         "CRL: malformed CRL issuing distribution point",
         0},
        {"two IDPs",
         {{NID_issuingDistributionPoint, true, {0x30, 0x00}}, {NID_issuingDistributionPoint, true, {0x30, 0x00}}},
         {},
         ASN1_R_ILLEGAL_OBJECT,
         "CRL: malformed CRL issuing distribution point",
         0},
        {"undecodable CRL number",
         {{NID_crlNumber, false, {0x04, 0x00}}},
         {},
         ASN1_R_ILLEGAL_OBJECT,
         "CRL: malformed CRL number extension",
         0},
        {"undecodable delta indicator",
         {{NID_deltaCRL, true, {0x05, 0x00}}},
         {},
         ASN1_R_ILLEGAL_OBJECT,
         "CRL: malformed Delta CRL Indicator",
         0},
        {"certificate issuer without indirect IDP",
         {},
         {{{0x01}, {{NID_certificateIssuer, true, {0x30, 0x05, 0x82, 0x03, 0x61, 0x2e, 0x62}}}}},
         ASN1_R_INVALID_VALUE,
         "CRL Certificate Issuer extension requires Indirect CRL flag to be set",
         0},
        {"undecodable invalidity date",
         {},
         {{{0x01}, {{NID_invalidityDate, false, {0x02, 0x01, 0x00}}}}},
         ASN1_R_ILLEGAL_TIME_VALUE,
         "invalidityDate in CRL is not well-formed",
         0},
        {"undecodable authority key id", {{NID_authorityKeyIdentifier, false, not_a_seq}}, {}, 0, "", EXFLAG_INVALID},
        {"delta without CRL number", {{NID_deltaCRL, true, {0x02, 0x01, 0x05}}}, {}, 0, "", EXFLAG_INVALID},
        {"undecodable reason", {}, {{{0x01}, {{NID_CRLReason, false, {0x02, 0x01, 0x01}}}}}, 0, "", EXFLAG_INVALID},
        {"unknown critical list extension", {{NID_crlNumber, true, {0x02, 0x01, 0x01}}}, {}, 0, "", EXFLAG_CRITICAL},
        {"critical entry extension",
         {},
         {{{0x01},
           {{NID_invalidityDate,
             true,
             {0x18, 0x0f, '2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}}}}},
         0,
         "",
         EXFLAG_CRITICAL},
        {"freshest CRL", {{NID_freshestCRL, false, {0x30, 0x00}}}, {}, 0, "", EXFLAG_FRESHEST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = make_list(c.exts, c.entries);
        ERR_clear_all();
        const unsigned char *p = der.data();
        Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
        if (c.reason != 0) {
            EXPECT_EQ(crl, nullptr);
            bool seen = false;
            for (;;) {
                const char *data = nullptr;
                int flags = 0;
                const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags);
                if (code == 0) {
                    break;
                }
                if (ERR_CODE_LIB(code) == ERR_LIB_ASN1 && (ERR_CODE_REASON(code) & 0xFFF) == c.reason &&
                    data != nullptr && std::string(data) == c.data) {
                    seen = true;
                }
            }
            EXPECT_TRUE(seen);
        } else {
            ASSERT_NE(crl, nullptr);
            EXPECT_EQ(crl->flags & c.flags_set, c.flags_set);
        }
    }
}

// An indirect list: an entry's certificate issuer carries over to the
// entries after it, and a lookup for the list's own issuer skips them.
TEST_F(Crls, IndirectIssuersAndRemoveFromCrl) {
    Cert ca = ca_of("p256"), other = ca_of("rsa");
    // Use the RSA CA's name with a different CN as the other issuer.
    kvrl::Owned<X509_NAME, X509_NAME_free> elsewhere(X509_NAME_new());
    ASSERT_EQ(X509_NAME_add_entry_by_txt(elsewhere.get(), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("Elsewhere"), -1, -1, 0),
              1);
    const Bytes gens = dirname_general_names(elsewhere.get());
    const Bytes remove = {0x0a, 0x01, 0x08};
    const Bytes der = make_list({{NID_issuingDistributionPoint, true, {0x30, 0x03, 0x84, 0x01, 0xff}}},
                                {{{0x01}, {}},
                                 {{0x02}, {{NID_certificateIssuer, true, gens}}},
                                 {{0x03}, {}},
                                 {{0x04}, {{NID_CRLReason, false, remove}}}});
    Crl crl = decode(der);
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->flags & EXFLAG_CRITICAL, 0u);  // certificateIssuer is handled
    ASSERT_NE(crl->issuers, nullptr);
    EXPECT_EQ(KOVREL_sk_count(crl->issuers), 1);
    // Entry 1 belongs to the list's issuer; 2 and 3 to "Elsewhere", so is 4.
    EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), nullptr, integer({0x01}).get()), 1);
    EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), nullptr, integer({0x03}).get()), 0);
    // By certificate: the CA's own serial 01 is listed for its issuer.
    EXPECT_EQ(X509_CRL_get0_by_cert(crl.get(), nullptr, ca.get()), 1);
    // removeFromCRL answers 2.
    X509_REVOKED *rev = nullptr;
    ASSERT_EQ(crl->meth->crl_lookup(crl.get(), &rev, integer({0x04}).get(), elsewhere.get()), 2);
    EXPECT_EQ(rev->reason, CRL_REASON_REMOVE_FROM_CRL);
    // An issuer given explicitly: only entries of that issuer match.
    X509_REVOKED *found = nullptr;
    EXPECT_EQ(crl->meth->crl_lookup(crl.get(), &found, integer({0x03}).get(), X509_CRL_get0_issuer(crl.get())), 0);
    EXPECT_EQ(crl->meth->crl_lookup(crl.get(), &found, integer({0x03}).get(), elsewhere.get()), 1);
    EXPECT_EQ(crl->meth->crl_lookup(crl.get(), &found, integer({0x01}).get(), elsewhere.get()), 0);
    (void)other;
}

// Entries received out of order keep that order in the encoding; the first
// lookup sorts them; X509_CRL_sort numbers them.
TEST_F(Crls, SortingAndOrder) {
    const Bytes der = make_list({}, {{{0x30}, {}}, {{0x10}, {}}, {{0x00, 0x80}, {}}, {{0x20}, {}}});
    Crl crl = decode(der);
    ASSERT_NE(crl, nullptr);
    auto serial_at = [&](int i) {
        return hex_of(X509_REVOKED_get0_serialNumber(
            static_cast<X509_REVOKED *>(KOVREL_sk_get(X509_CRL_get_REVOKED(crl.get()), i))));
    };
    EXPECT_EQ(serial_at(0), "30");
    EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), nullptr, integer({0x20}).get()), 1);
    EXPECT_EQ(serial_at(0), "10");
    EXPECT_EQ(serial_at(3), "80");
    EXPECT_EQ(der_of(crl.get(), i2d_X509_CRL), der);  // the received body
    ASSERT_EQ(X509_CRL_sort(crl.get()), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<X509_REVOKED *>(KOVREL_sk_get(X509_CRL_get_REVOKED(crl.get()), i))->sequence, i);
    }
    EXPECT_NE(der_of(crl.get(), i2d_X509_CRL), der);  // marked modified: encoded afresh, sorted
}

// The adding forms leave the received body as it is until the list is
// signed again; deleting an extension encodes the body afresh.
TEST_F(Crls, ExtensionChangesAndTheEncoding) {
    const Bytes der = read_vector("x509_crl_req/p256_crl.der");
    {
        Crl crl = decode(der);
        X509_EXTENSION *ext = raw_extension(NID_freshestCRL, false, {0x30, 0x00});
        ASSERT_EQ(X509_CRL_add_ext(crl.get(), ext, -1), 1);
        X509_EXTENSION_free(ext);
        EXPECT_EQ(X509_CRL_get_ext_count(crl.get()), 3);
        EXPECT_EQ(der_of(crl.get(), i2d_X509_CRL), der);
    }
    {
        Crl crl = decode(der);
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> delta(integer({0x01}));
        ASSERT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_deltaCRL, delta.get(), 1, 0), 1);
        EXPECT_EQ(X509_CRL_get_ext_count(crl.get()), 3);
        EXPECT_EQ(der_of(crl.get(), i2d_X509_CRL), der);
        // Signing encodes the new extension.
        Pkey key = private_key("p256");
        ASSERT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);
        Crl back = decode(der_of(crl.get(), i2d_X509_CRL));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(X509_CRL_get_ext_count(back.get()), 3);
        EXPECT_NE(back->base_crl_number, nullptr);
    }
    {
        Crl crl = decode(der);
        X509_EXTENSION_free(X509_CRL_delete_ext(crl.get(), 0));
        Crl back = decode(der_of(crl.get(), i2d_X509_CRL));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(X509_CRL_get_ext_count(back.get()), 1);
    }
}

// What revocation checking reads follows the extension setters and signing
// of a list in memory as it would follow a DER round trip: critical
// extensions, the issuing distribution point, the key identifier, the CRL
// numbers and the entries' reasons; the fingerprint and the digest follow
// the signature.
TEST_F(Crls, DerivedValuesFollowChangesInMemory) {
    const Bytes der = read_vector("x509_crl_req/p256_crl.der");
    Crl crl = decode(der);
    ASSERT_NE(crl, nullptr);
    ASSERT_EQ(crl->flags & EXFLAG_CRITICAL, 0u);
    // An unknown critical extension, then deleted again.
    const Bytes null_value = {0x05, 0x00};
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> unknown(OBJ_txt2obj("1.3.6.1.4.1.5484.1.10.99.5", 1));
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    ASSERT_EQ(ASN1_STRING_set1_data(oct.get(), null_value.data(), 2), 1);
    X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, unknown.get(), 1, oct.get());
    ASSERT_EQ(X509_CRL_add_ext(crl.get(), ext, -1), 1);
    X509_EXTENSION_free(ext);
    EXPECT_NE(crl->flags & EXFLAG_CRITICAL, 0u);
    X509_EXTENSION_free(X509_CRL_delete_ext(crl.get(), X509_CRL_get_ext_count(crl.get()) - 1));
    EXPECT_EQ(crl->flags & EXFLAG_CRITICAL, 0u);
    // An issuing distribution point for CA certificates only, a delta
    // indicator.
    ext = raw_extension(NID_issuingDistributionPoint, true, {0x30, 0x03, 0x82, 0x01, 0xff});
    ASSERT_EQ(X509_CRL_add_ext(crl.get(), ext, -1), 1);
    X509_EXTENSION_free(ext);
    EXPECT_EQ(crl->idp_flags, IDP_PRESENT | IDP_ONLYCA);
    ASSERT_NE(crl->idp, nullptr);
    Int base = integer({0x07});
    ASSERT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_deltaCRL, base.get(), 1, 0), 1);
    ASSERT_NE(crl->base_crl_number, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(crl->base_crl_number), 7);
    EXPECT_EQ(crl->flags & EXFLAG_CRITICAL, 0u);
    // An entry with a reason, signed: the reason is the entry's.
    X509_REVOKED *rev = X509_REVOKED_new();
    Int serial = integer({0x42});
    ASSERT_EQ(X509_REVOKED_set_serialNumber(rev, serial.get()), 1);
    ASSERT_EQ(X509_REVOKED_set_revocationDate(rev, const_cast<ASN1_TIME *>(X509_CRL_get0_lastUpdate(crl.get()))), 1);
    kvrl::Owned<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(ASN1_ENUMERATED_new());
    ASSERT_EQ(ASN1_ENUMERATED_set(reason.get(), CRL_REASON_REMOVE_FROM_CRL), 1);
    ASSERT_EQ(X509_REVOKED_add1_ext_i2d(rev, NID_CRLReason, reason.get(), 0, 0), 1);
    ASSERT_EQ(X509_CRL_add0_revoked(crl.get(), rev), 1);
    Pkey key = private_key("p256");
    ASSERT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);

    // Every derived value is what the new DER gives.
    const Bytes now = der_of(crl.get(), i2d_X509_CRL);
    ASSERT_NE(now, der);
    Crl back = decode(now);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(crl->flags, back->flags);
    EXPECT_EQ(crl->idp_flags, back->idp_flags);
    EXPECT_EQ(crl->idp_reasons, back->idp_reasons);
    EXPECT_EQ(crl->akid != nullptr, back->akid != nullptr);
    EXPECT_EQ(ASN1_INTEGER_cmp(crl->crl_number, back->crl_number), 0);
    EXPECT_EQ(Bytes(crl->sha1_digest, crl->sha1_digest + 20), Bytes(back->sha1_digest, back->sha1_digest + 20));
    unsigned char md[20], fresh[20];
    unsigned int len = 0, flen = 0;
    ASSERT_EQ(X509_CRL_digest(crl.get(), EVP_sha1(), md, &len), 1);
    ASSERT_EQ(EVP_Digest(now.data(), now.size(), fresh, &flen, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(Bytes(md, md + len), Bytes(fresh, fresh + flen));
    EXPECT_EQ(X509_CRL_compare_fingerprint(crl.get(), back.get()), 0);
    Cert ca = ca_of("p256");
    EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pkey(ca.get())), 1);
    // Nothing of the work is left on the queue.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    // The entry's reason came with the signing (the lookup sorts the
    // entries, so it comes after the encodings).
    EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), nullptr, serial.get()), 2);
}

// The orderings of lists: by issuer name, and by fingerprint, which a list
// without one cannot take part in.
TEST_F(Crls, IssuerAndFingerprintOrderings) {
    const Bytes p256 = read_vector("x509_crl_req/p256_crl.der"), p384 = read_vector("x509_crl_req/p384_crl.der");
    Crl a = decode(p256), a2 = decode(p256), b = decode(p384), other = decode(p384);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(other, nullptr);
    // Both CAs have one name; the other list is given another.
    EXPECT_EQ(X509_CRL_compare_issuers(a.get(), b.get()), 0);
    kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(name.get(), NID_CN, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("Other CA"), -1, -1, 0));
    ASSERT_EQ(1, X509_CRL_set_issuer_name(other.get(), name.get()));
    const int by_name = X509_NAME_compare(X509_CRL_get0_issuer(a.get()), name.get());
    ASSERT_NE(by_name, -2);
    ASSERT_NE(by_name, 0);
    EXPECT_EQ(X509_CRL_compare_issuers(a.get(), a2.get()), 0);
    EXPECT_EQ(X509_CRL_compare_issuers(a.get(), other.get()), by_name);
    EXPECT_EQ(X509_CRL_compare_issuers(other.get(), a.get()), -by_name);

    EXPECT_EQ(X509_CRL_compare_fingerprint(a.get(), a2.get()), 0);
    const int by_print = X509_CRL_compare_fingerprint(a.get(), b.get());
    const int expected = std::memcmp(a->sha1_digest, b->sha1_digest, 20) < 0 ? -1 : 1;
    EXPECT_EQ(by_print, expected);
    EXPECT_EQ(X509_CRL_compare_fingerprint(b.get(), a.get()), -expected);
    // A list that cannot be encoded (no lastUpdate) has no fingerprint,
    // whichever side it is on.
    Crl unencodable(X509_CRL_new());
    X509_EXTENSION *ext = raw_extension(NID_freshestCRL, false, {0x30, 0x00});
    ASSERT_EQ(X509_CRL_add_ext(unencodable.get(), ext, -1), 1);
    X509_EXTENSION_free(ext);
    ASSERT_NE(unencodable->flags & EXFLAG_NO_FINGERPRINT, 0u);
    EXPECT_EQ(X509_CRL_compare_fingerprint(unencodable.get(), a.get()), -2);
    EXPECT_EQ(X509_CRL_compare_fingerprint(a.get(), unencodable.get()), -2);
}

int always_revoked(X509_CRL *, X509_REVOKED **, const ASN1_INTEGER *, const X509_NAME *) { return 1; }

TEST_F(Crls, MethodRecord) {
    const Bytes der = read_vector("x509_crl_req/p256_crl.der");
    Crl before = decode(der);
    X509_CRL_METHOD *m = X509_CRL_METHOD_new(nullptr, nullptr, always_revoked, nullptr);
    ASSERT_NE(m, nullptr);
    X509_CRL_set_default_method(m);
    Crl with = decode(der);
    EXPECT_EQ(X509_CRL_get0_by_serial(with.get(), nullptr, integer({0x03}).get()), 1);
    EXPECT_EQ(X509_CRL_verify(with.get(), nullptr), 0);  // the method has none
    X509_CRL_set_default_method(nullptr);
    Crl after = decode(der);
    EXPECT_EQ(X509_CRL_get0_by_serial(after.get(), nullptr, integer({0x03}).get()), 0);
    EXPECT_EQ(X509_CRL_get0_by_serial(before.get(), nullptr, integer({0x03}).get()), 0);
    int data = 0;
    X509_CRL_set_meth_data(after.get(), &data);
    EXPECT_EQ(X509_CRL_get_meth_data(after.get()), &data);
    with.reset();
    X509_CRL_METHOD_free(m);
    // A record not made by X509_CRL_METHOD_new is left alone.
    X509_CRL_METHOD_free(const_cast<X509_CRL_METHOD *>(after->meth));
    EXPECT_EQ(X509_CRL_get0_by_serial(after.get(), nullptr, integer({0x02}).get()), 1);
}

TEST_F(Crls, ReferencesCopiesAndPrefixes) {
    const Bytes der = read_vector("x509_crl_req/ed25519_crl.der");
    Crl crl = decode(der);
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(X509_CRL_up_ref(crl.get()), 1);
    X509_CRL_free(crl.get());
    Crl copy(X509_CRL_dup(crl.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(der_of(copy.get(), i2d_X509_CRL), der);
    Crl in_ctx(X509_CRL_new_ex(nullptr, "provider=default"));
    ASSERT_NE(in_ctx, nullptr);
    EXPECT_STREQ(in_ctx->propq, "provider=default");
    for (size_t n = 0; n < der.size(); n += 5) {
        const unsigned char *p = der.data();
        ASSERT_EQ(d2i_X509_CRL(nullptr, &p, static_cast<long>(n)), nullptr) << n;
    }
    // A BER form decodes: the outer length in a non-minimal five-byte form
    // leaves the body's bytes, which the signature covers, as they were;
    // the list is written back as DER.
    ASSERT_EQ(der[0], 0x30);
    const size_t hdr = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
    const size_t content = der.size() - hdr;
    Bytes ber = {0x30, 0x84, 0x00, 0x00, static_cast<uint8_t>(content >> 8), static_cast<uint8_t>(content)};
    ber.insert(ber.end(), der.begin() + static_cast<std::ptrdiff_t>(hdr), der.end());
    Crl longform = decode(ber);
    ASSERT_NE(longform, nullptr);
    EXPECT_EQ(der_of(longform.get(), i2d_X509_CRL), der);
    Cert ca = ca_of("ed25519");
    EXPECT_EQ(X509_CRL_verify(longform.get(), X509_get0_pkey(ca.get())), 1);
}

// DER through streams, a prepared signing context, digests.
TEST_F(Crls, StreamsContextsAndDigests) {
    const Bytes der = read_vector("x509_crl_req/p384_crl.der");
    BIO *in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
    Crl crl(d2i_X509_CRL_bio(in, nullptr));
    BIO_free(in);
    ASSERT_NE(crl, nullptr);
    BIO *out = BIO_new(BIO_s_mem());
    ASSERT_EQ(i2d_X509_CRL_bio(out, crl.get()), 1);
    char *p = nullptr;
    const long n = BIO_ctrl(out, BIO_C_INFO, 0, &p);
    EXPECT_EQ(Bytes(p, p + n), der);
    BIO_free(out);
    unsigned char md[64], fresh[64];
    unsigned int len = 0, flen = 0;
    ASSERT_EQ(X509_CRL_digest(crl.get(), EVP_sha256(), md, &len), 1);
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), fresh, &flen, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(Bytes(md, md + len), Bytes(fresh, fresh + flen));
    EXPECT_EQ(X509_CRL_digest(crl.get(), nullptr, md, &len), 0);
    ERR_clear_all();
    // Re-signed through a caller's context, it verifies with the CA's key.
    Pkey key = private_key("p384");
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit_by_md(ctx, nullptr, EVP_sha384(), nullptr, key.get()), 1);
    EXPECT_GT(X509_CRL_sign_ctx(crl.get(), ctx), 0);
    EVP_MD_CTX_free(ctx);
    Cert ca = ca_of("p384");
    EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pkey(ca.get())), 1);
    EXPECT_EQ(X509_CRL_sign(nullptr, key.get(), EVP_sha384()), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
}

// Several tasks look serials up in one shared list at once: the entries are
// sorted once, under the list's lock, and every lookup finds its entry.
TEST(CrlConcurrency, SharedListLookups) {
    kvrl_test::Opener s;
    const int kCount = 600;
    std::vector<Bytes> serials;
    Bytes der;
    s.run([&] {
        std::vector<Entry> entries;
        for (int i = 0; i < kCount; ++i) {
            const unsigned v = static_cast<unsigned>(i) * 2654435761u;
            serials.push_back({static_cast<uint8_t>(((v >> 24) & 0x6f) | 0x10), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
            entries.push_back({serials.back(), {}});
        }
        der = make_list({}, entries);
    });
    X509_CRL *crl = nullptr;
    s.run([&] {
        const unsigned char *p = der.data();
        crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    });
    ASSERT_NE(crl, nullptr);
    std::atomic<int> found{0};
    kvrl_test::at_once(6, [&](int t) {
        kvrl_test::Task task(s);
        for (int i = (t * 97) % kCount, n = 0; n < kCount; ++n, i = (i + 1) % kCount) {
            ASN1_INTEGER *serial = ASN1_INTEGER_new();
            ASN1_STRING_set1_data(serial, serials[static_cast<size_t>(i)].data(), 4);
            X509_REVOKED *rev = nullptr;
            if (X509_CRL_get0_by_serial(crl, &rev, serial) == 1 &&
                ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(rev), serial) == 0) {
                ++found;
            }
            ASN1_INTEGER_free(serial);
        }
    });
    EXPECT_EQ(found.load(), 6 * kCount);
    s.run([&] { X509_CRL_free(crl); });
}

}  // namespace
