// Hand-built chains for the verification checks: certtool's root from
// test/vectors/x509_checks/ with its names and extensions replaced (the
// signature no longer fits: the checks tested with these do not read it).
#pragma once

#include "test/crypto/x509/x509_der_util.h"
#include "test/support/json.h"

#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace x509_test {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;

inline Bytes read_check_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("x509_checks/" + name + ".der"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Cert decode_cert(const Bytes &der) {
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline Cert load_check_fixture(const std::string &name) { return decode_cert(read_check_fixture(name)); }

inline Bytes cert_der(const X509 *x) {
    unsigned char *out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return b;
}

// A name of one commonName, or of the (attribute, value) pairs.
inline kvrl::Owned<X509_NAME, X509_NAME_free> make_name(
    std::initializer_list<std::pair<const char *, const char *>> entries) {
    kvrl::Owned<X509_NAME, X509_NAME_free> nm(X509_NAME_new());
    for (const auto &[field, value] : entries) {
        EXPECT_EQ(1, X509_NAME_add_entry_by_txt(nm.get(), field, MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char *>(value), -1, -1, 0));
    }
    return nm;
}

// A certificate with the subject and issuer names and exactly the
// extensions given, read back from its encoding.
inline Cert build_cert(const X509_NAME *subject, const X509_NAME *issuer, const std::vector<Ext> &exts) {
    Cert x = load_check_fixture("root");
    EXPECT_NE(x, nullptr);
    while (X509_get_ext_count(x.get()) > 0) {
        X509_EXTENSION_free(X509_delete_ext(x.get(), 0));
    }
    EXPECT_EQ(1, X509_set_subject_name(x.get(), subject));
    EXPECT_EQ(1, X509_set_issuer_name(x.get(), issuer));
    for (const Ext &e : exts) {
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(1, X509_add_ext(x.get(), e.get(), -1));
    }
    Cert back = decode_cert(cert_der(x.get()));
    EXPECT_NE(back, nullptr);
    return back;
}

inline Cert build_cert(const char *subject_cn, const char *issuer_cn, const std::vector<Ext> &exts) {
    auto s = make_name({{"CN", subject_cn}});
    auto i = make_name({{"CN", issuer_cn}});
    return build_cert(s.get(), i.get(), exts);
}

// basicConstraints cA TRUE, critical.
inline Ext ca_ext() { return make_ext("551d13", true, "30030101ff"); }

// A stack of the certificates (not owning them), leaf first.
struct Chain {
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> sk{KOVREL_sk_create()};
    explicit Chain(const std::vector<Cert> &certs) {
        for (const Cert &c : certs) {
            KOVREL_sk_append(sk.get(), c.get());
        }
    }
};

}  // namespace x509_test
