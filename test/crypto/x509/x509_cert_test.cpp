// The certificate record: certtool's certificates of every key type read
// and written back byte for byte, their fields against what
// `certtool --certificate-info` shows, the saved body and its modified
// flag, trust data ("trusted certificates"), duplication with the library
// context, decoding into a used record, and the field setters.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/mem.h"
#include "internal/stack.h"
#include "internal/x509_cert.h"
#include "internal/x509_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

Bytes read_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("x509_cert/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Cert decode(const Bytes &der, long len = -1) {
    const unsigned char *p = der.data();
    Cert x(d2i_X509(nullptr, &p, len < 0 ? static_cast<long>(der.size()) : len));
    if (x != nullptr && len < 0) {
        EXPECT_EQ(p, der.data() + der.size()) << "not all of it read";
    }
    return x;
}

template <class T>
Bytes der_of(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return b;
}

std::string oneline(const X509_NAME *n) {
    char buf[512];
    return X509_NAME_oneline(n, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// "/C=NL/O=Kovrel/CN=x" as certtool writes it: "CN=x,O=Kovrel,C=NL".
std::string rfc4514_of_oneline(const std::string &s) {
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 1; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '/') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += s[i];
        }
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        out += (out.empty() ? "" : ",") + *it;
    }
    return out;
}

// certtool's one-line dates: "Sun Feb 01 12:00:00 UTC 2026".
std::string certtool_date(const ASN1_TIME *t) {
    struct tm tm {};
    if (!ASN1_TIME_to_tm(t, &tm)) {
        return "bad time";
    }
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm);
    return buf;
}

std::string serial_hex(const ASN1_INTEGER *a) { return to_hex(a->data, static_cast<size_t>(a->length)); }

// What `certtool --certificate-info` says of a DER file, by label; none
// when certtool is not installed.
std::optional<std::map<std::string, std::string>> certtool_info(const std::string &path) {
    if (std::system("certtool --version >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    const std::string cmd = "certtool --certificate-info --inder --infile " + path + " 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    std::map<std::string, std::string> info;
    if (f == nullptr) {
        return info;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
        }
        const size_t start = l.find_first_not_of('\t');
        const size_t colon = l.find(": ");
        if (start == std::string::npos || colon == std::string::npos) {
            continue;
        }
        const std::string key = l.substr(start, colon - start);
        if (info.count(key) == 0) {
            info[key] = l.substr(colon + 2);
        }
    }
    pclose(f);
    return info;
}

// certtool's names of the signature algorithms, by the algorithm's NID.
std::string certtool_sig_name(int nid) {
    switch (nid) {
    case 668:
        return "RSA-SHA256";
    case 912:
        return "RSA-PSS-SHA256";
    case 794:
        return "ECDSA-SHA256";
    case 795:
        return "ECDSA-SHA384";
    case 1087:
        return "EdDSA-Ed25519";
    case 1088:
        return "EdDSA-Ed448";
    default:
        return "nid " + std::to_string(nid);
    }
}

const char *const kFixtures[] = {
    "ca_rsa",    "ca_rsapss", "ca_p256",      "ca_p384",    "ca_ed25519", "ca_ed448",  "leaf_rsa", "leaf_rsapss",
    "leaf_p256", "leaf_p384", "leaf_ed25519", "leaf_ed448", "v1_rsa",     "code_p256", "tsa_p256", "inter_p384",
};

class X509Cert : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// Every certificate reads and writes back the same bytes, through the
// record, its duplicate and the trust-data form; no strict prefix reads.
TEST_F(X509Cert, CerttoolCertificatesRoundTrip) {
    for (const char *name : kFixtures) {
        SCOPED_TRACE(name);
        const Bytes der = read_fixture(std::string(name) + ".der");
        ASSERT_FALSE(der.empty());
        Cert x = decode(der);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(to_hex(der), to_hex(der_of(x.get(), i2d_X509)));
        EXPECT_EQ(to_hex(der), to_hex(der_of(x.get(), i2d_X509_AUX)));
        Cert copy(X509_dup(x.get()));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(to_hex(der), to_hex(der_of(copy.get(), i2d_X509)));
        // The body decoded on its own reads the same TBSCertificate.
        const Bytes tbs = der_of(&x->cert_info, i2d_X509_CINF);
        ASSERT_GT(tbs.size(), 4u);
        EXPECT_NE(std::search(der.begin(), der.end(), tbs.begin(), tbs.end()), der.end());
        for (long cut : {1L, 2L, 4L, static_cast<long>(der.size()) / 2, static_cast<long>(der.size()) - 1}) {
            EXPECT_EQ(decode(der, cut), nullptr) << cut;
        }
        ERR_clear_all();
    }
}

// Version, serial, names, validity and signature algorithm as certtool
// prints them.
TEST_F(X509Cert, FieldsReadAsCerttoolShowsThem) {
    for (const char *name : kFixtures) {
        SCOPED_TRACE(name);
        const std::string path = kvrl_test::vector_path(std::string("x509_cert/") + name + ".der");
        const auto info = certtool_info(path);
        if (!info) {
            FAIL() << "certtool is not installed";
        }
        Cert x = decode(read_fixture(std::string(name) + ".der"));
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(info->at("Version"), std::to_string(X509_get_version(x.get()) + 1));
        EXPECT_EQ(info->at("Serial Number (hex)"), serial_hex(X509_get0_serialNumber(x.get())));
        EXPECT_EQ(info->at("Issuer"), rfc4514_of_oneline(oneline(X509_get0_issuer(x.get()))));
        EXPECT_EQ(info->at("Subject"), rfc4514_of_oneline(oneline(X509_get0_subject(x.get()))));
        EXPECT_EQ(info->at("Not Before"), certtool_date(X509_get0_notBefore(x.get())));
        EXPECT_EQ(info->at("Not After"), certtool_date(X509_get0_notAfter(x.get())));
        EXPECT_EQ(info->at("Signature Algorithm"), certtool_sig_name(X509_get_signature_nid(x.get())));
        // Both algorithm identifiers agree in a well-formed certificate.
        const X509_ALGOR *outer = nullptr;
        const ASN1_BIT_STRING *sig = nullptr;
        X509_get0_signature(&sig, &outer, x.get());
        EXPECT_EQ(0, X509_ALGOR_cmp(outer, X509_get0_tbs_sigalg(x.get())));
        EXPECT_GT(sig->length, 0);
        EXPECT_NE(X509_get0_pkey(x.get()), nullptr);
    }
}

// The key bits are the public-key record's own bit string: the last
// element of the SubjectPublicKeyInfo, without its unused-bits byte.
TEST_F(X509Cert, KeyBitsOfTheRecord) {
    for (const char *name : kFixtures) {
        SCOPED_TRACE(name);
        Cert x = decode(read_fixture(std::string(name) + ".der"));
        ASSERT_NE(x, nullptr);
        const ASN1_BIT_STRING *bits = X509_get0_key_bits(x.get());
        ASSERT_NE(bits, nullptr);
        const unsigned char *pk = nullptr;
        int pklen = 0;
        ASSERT_EQ(1, X509_PUBKEY_get0_components(nullptr, &pk, &pklen, nullptr, X509_get0_key(x.get())));
        EXPECT_EQ(ASN1_STRING_get0_data(bits), pk);
        EXPECT_EQ(ASN1_STRING_length(bits), pklen);
        unsigned char *out = nullptr;
        const int n = i2d_X509_PUBKEY(X509_get0_key(x.get()), &out);
        ASSERT_GT(n, 0);
        const Bytes spki(out, out + n);
        CRYPTO_mem_release(out, __FILE__, __LINE__);
        ASSERT_GT(spki.size(), static_cast<size_t>(pklen));
        EXPECT_EQ(Bytes(spki.end() - pklen, spki.end()), Bytes(pk, pk + pklen));
        EXPECT_EQ(spki[spki.size() - static_cast<size_t>(pklen) - 1], 0x00);
    }
    EXPECT_EQ(X509_get0_key_bits(nullptr), nullptr);
}

// A new record: no fields yet, path lengths -1, no trust data, the
// undefined signature NID; the body is marked modified.
TEST_F(X509Cert, NewRecordState) {
    Cert x(X509_new());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(-1, x->path_length);
    EXPECT_EQ(-1, x->proxy_path_length);
    EXPECT_EQ(0, X509_trusted(x.get()));
    EXPECT_EQ(0, X509_get_signature_nid(x.get()));
    EXPECT_EQ(0, X509_get_version(x.get()));
    EXPECT_EQ(1, x->cert_info.enc.modified);
    EXPECT_EQ(nullptr, X509_get0_extensions(x.get()));
    // An empty record goes through the cache and the relations unharmed.
    EXPECT_EQ(1, X509_check_purpose(x.get(), -1, 0));
    EXPECT_EQ(0, X509_compare(x.get(), x.get()));
    // Two records without a saved body encoding and without fingerprints
    // have nothing to order by: they compare equal.
    Cert other(X509_new());
    EXPECT_EQ(0, X509_compare(x.get(), other.get()));
    ERR_clear_all();
    EXPECT_EQ(1, X509_up_ref(x.get()));
    EXPECT_EQ(2, x->references);
    X509_free(x.get());
    EXPECT_EQ(1, x->references);
}

// Changing a field in place leaves the received bytes in force until the
// body is re-encoded; every setter marks the body, the serial copied in
// included (a copy that did not mark it kept writing the old serial).
TEST_F(X509Cert, SettersMarkTheBodyModified) {
    const Bytes der = read_fixture("leaf_p256.der");
    Cert x = decode(der);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(0, x->cert_info.enc.modified);

    // In place, through a borrowed pointer: the saved bytes still win.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 42);
    EXPECT_EQ(to_hex(der), to_hex(der_of(x.get(), i2d_X509)));
    unsigned char *tbs = nullptr;
    const int n = i2d_re_X509_tbs(x.get(), &tbs);
    ASSERT_GT(n, 0);
    Cert again = decode(der_of(x.get(), i2d_X509));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(42, ASN1_INTEGER_get(X509_get0_serialNumber(again.get())));
    CRYPTO_mem_release(tbs, __FILE__, __LINE__);

    struct Setter {
        const char *what;
        bool (*apply)(X509 *x);
        bool marks;
    };
    static const Setter kSetters[] = {
        {"serial copied in",
         [](X509 *x) {
             kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> s(ASN1_INTEGER_new());
             return ASN1_INTEGER_set(s.get(), 7) == 1 && X509_set_serialNumber(x, s.get()) == 1;
         },
         true},
        {"own serial", [](X509 *x) { return X509_set_serialNumber(x, X509_get_serialNumber(x)) == 1; }, true},
        {"same version", [](X509 *x) { return X509_set_version(x, 2) == 1; }, false},
        {"version 1", [](X509 *x) { return X509_set_version(x, 0) == 1 && X509_get_version(x) == 0; }, true},
        {"own notAfter", [](X509 *x) { return X509_set1_notAfter(x, X509_get0_notAfter(x)) == 1; }, false},
        {"new notAfter",
         [](X509 *x) {
             kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_new());
             return ASN1_TIME_set_string(t.get(), "20300101000000Z") == 1 && X509_set1_notAfter(x, t.get()) == 1;
         },
         true},
        {"issuer", [](X509 *x) { return X509_set_issuer_name(x, X509_get0_subject(x)) == 1; }, true},
        {"subject", [](X509 *x) { return X509_set_subject_name(x, X509_get0_issuer(x)) == 1; }, true},
    };
    for (const Setter &s : kSetters) {
        SCOPED_TRACE(s.what);
        Cert y = decode(der);
        ASSERT_NE(y, nullptr);
        ASSERT_TRUE(s.apply(y.get()));
        EXPECT_EQ(s.marks ? 1 : 0, y->cert_info.enc.modified);
        if (!s.marks) {
            EXPECT_EQ(to_hex(der), to_hex(der_of(y.get(), i2d_X509)));
        }
    }
    // The copied serial is what the encoding now holds.
    Cert y = decode(der);
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> s(ASN1_INTEGER_new());
    ASSERT_EQ(1, ASN1_INTEGER_set(s.get(), 0x1234));
    ASSERT_EQ(1, X509_set_serialNumber(y.get(), s.get()));
    Cert z = decode(der_of(y.get(), i2d_X509));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(0x1234, ASN1_INTEGER_get(X509_get0_serialNumber(z.get())));
    EXPECT_EQ(0, X509_set_version(nullptr, 2));
    EXPECT_EQ(0, X509_set1_notBefore(y.get(), nullptr));
}

// Trust data: alias and key id set and cleared, trusted and rejected
// purposes, the combined encoding read back; bytes behind a certificate
// that are no trust data refuse the whole.
TEST_F(X509Cert, TrustData) {
    const Bytes der = read_fixture("ca_p256.der");
    Cert x = decode(der);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(1, X509_set1_alias(x.get(), nullptr, 0));
    EXPECT_EQ(0, X509_trusted(x.get())) << "clearing creates nothing";
    EXPECT_EQ(0, X509_set1_alias(x.get(), reinterpret_cast<const unsigned char *>("a"), -2));
    EXPECT_EQ(1, X509_set1_alias(x.get(), reinterpret_cast<const unsigned char *>("my ca"), -1));
    EXPECT_EQ(1, X509_set1_keyid(x.get(), reinterpret_cast<const unsigned char *>("\x01\x02\x03"), 3));
    EXPECT_EQ(0, X509_add1_reject_object(x.get(), nullptr));
    EXPECT_EQ(1, X509_add1_trust_object(x.get(), nullptr));
    EXPECT_EQ(0, KOVREL_sk_count(X509_get0_trust_objects(x.get())));
    EXPECT_EQ(1, X509_add1_trust_object(x.get(), OBJ_nid2obj(129)));
    EXPECT_EQ(1, X509_add1_reject_object(x.get(), OBJ_nid2obj(130)));
    EXPECT_EQ(1, X509_trusted(x.get()));
    int len = 0;
    const unsigned char *alias = X509_get0_alias(x.get(), &len);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ("my ca", std::string(reinterpret_cast<const char *>(alias), static_cast<size_t>(len)));

    const Bytes aux = der_of(x.get(), i2d_X509_AUX);
    ASSERT_GT(aux.size(), der.size());
    EXPECT_EQ(to_hex(der), to_hex(aux.data(), der.size()));
    const unsigned char *p = aux.data();
    Cert y(d2i_X509_AUX(nullptr, &p, static_cast<long>(aux.size())));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(p, aux.data() + aux.size());
    EXPECT_EQ(to_hex(aux), to_hex(der_of(y.get(), i2d_X509_AUX)));
    EXPECT_EQ(1, KOVREL_sk_count(X509_get0_trust_objects(y.get())));
    EXPECT_EQ(130, OBJ_obj2nid(static_cast<ASN1_OBJECT *>(KOVREL_sk_get(X509_get0_reject_objects(y.get()), 0))));
    const unsigned char *keyid = X509_get0_keyid(y.get(), &len);
    EXPECT_EQ("010203", to_hex(keyid, static_cast<size_t>(len)));
    X509_trust_clear(y.get());
    X509_reject_clear(y.get());
    EXPECT_EQ(nullptr, X509_get0_trust_objects(y.get()));

    // No trust data behind it: a plain certificate.
    p = der.data();
    Cert plain(d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(0, X509_trusted(plain.get()));
    // Garbage behind it: nothing, and a record the caller passed stays.
    Bytes bad = der;
    bad.push_back(0x05);
    bad.push_back(0x00);
    p = bad.data();
    EXPECT_EQ(nullptr, d2i_X509_AUX(nullptr, &p, static_cast<long>(bad.size())));
    EXPECT_EQ(p, bad.data());
    X509 *mine = X509_new();
    p = bad.data();
    EXPECT_EQ(nullptr, d2i_X509_AUX(&mine, &p, static_cast<long>(bad.size())));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(to_hex(der), to_hex(der_of(mine, i2d_X509)));
    X509_free(mine);
}

// The lists the library makes and hands out (trusted and rejected
// purposes, a name's entries, new or decoded) call the caller's element
// functions through the bridge.
TEST_F(X509Cert, MadeListsCallElementFunctionsThroughTheBridge) {
    Cert x = decode(read_fixture("ca_p256.der"));
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(1, X509_add1_trust_object(x.get(), OBJ_nid2obj(129)));
    ASSERT_EQ(1, X509_add1_reject_object(x.get(), OBJ_nid2obj(130)));
    kvrl::Owned<X509_NAME, X509_NAME_free> fresh(X509_NAME_new());
    ASSERT_NE(fresh, nullptr);
    const struct {
        const char *what;
        const KOVREL_SK *sk;
    } kLists[] = {
        {"trust", X509_get0_trust_objects(x.get())},
        {"reject", X509_get0_reject_objects(x.get())},
        {"decoded subject", X509_get0_subject(x.get())->entries},
        {"new name", fresh->entries},
    };
    for (const auto &l : kLists) {
        SCOPED_TRACE(l.what);
        ASSERT_NE(l.sk, nullptr);
        EXPECT_NE(l.sk->cmp_thunk, nullptr);
        EXPECT_NE(l.sk->free_thunk, nullptr);
        EXPECT_NE(l.sk->copy_thunk, nullptr);
    }
}

// Decoding into a used record drops its trust data and cache but keeps
// its context and query; a duplicate carries its own copy of the query.
TEST_F(X509Cert, ContextThroughDecodeAndDuplicate) {
    const Bytes der = read_fixture("leaf_ed25519.der");
    X509 *x = X509_new_ex(nullptr, "provider=default");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(1, X509_set1_alias(x, reinterpret_cast<const unsigned char *>("gone"), -1));
    const unsigned char *p = der.data();
    ASSERT_EQ(x, d2i_X509(&x, &p, static_cast<long>(der.size())));
    EXPECT_EQ(0, X509_trusted(x));
    ASSERT_NE(x->propq, nullptr);
    EXPECT_STREQ("provider=default", x->propq);
    EXPECT_EQ(0, x->ext_cached);
    Cert copy(X509_dup(x));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->propq, nullptr);
    EXPECT_NE(copy->propq, x->propq);
    EXPECT_STREQ("provider=default", copy->propq);
    EXPECT_EQ(to_hex(der), to_hex(der_of(copy.get(), i2d_X509)));
    X509_free(x);
    EXPECT_EQ(1, kvrl_x509_set_libctx(nullptr, nullptr, nullptr));
}

// A certificate in a BER form decodes: the body keeps the bytes it was
// read from, so the signature still covers them, and the certificate is
// written back as DER.
TEST_F(X509Cert, BerOuterLengthDecodes) {
    Bytes der = read_fixture("leaf_p256.der");
    ASSERT_EQ(0x30, der[0]);
    ASSERT_EQ(0x82, der[1]);
    // The outer length in a non-minimal five-byte form.
    Bytes longform = {0x30, 0x84, 0x00, 0x00, der[2], der[3]};
    longform.insert(longform.end(), der.begin() + 4, der.end());
    Cert x = decode(longform);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(to_hex(der), to_hex(der_of(x.get(), i2d_X509)));
    Cert issuer = decode(read_fixture("ca_p256.der"));
    ASSERT_NE(issuer, nullptr);
    EXPECT_EQ(1, X509_verify(x.get(), X509_get0_pkey(issuer.get())));
}

}  // namespace
