// The PKCS#7 tests' fixtures: the certificates and keys of
// test/vectors/pkcs7 (made by its make.sh with certtool), a trust store
// holding their CA, and small helpers over memory BIOs.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/session.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kvrl_test::pk7 {

struct BioFree {
    void operator()(BIO *b) const { BIO_free_all(b); }
};
struct Pkcs7Free {
    void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
struct CertFree {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
struct StoreFree {
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using P7 = std::unique_ptr<PKCS7, Pkcs7Free>;
using Cert = std::unique_ptr<X509, CertFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using Bytes = std::vector<uint8_t>;

inline std::string file_text(const std::string &name) {
    std::ifstream in(vector_path("pkcs7/" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A memory BIO holding a copy of s, whose end reads as end of file.
inline Bio mem_of(const std::string &s) {
    Bio b(BIO_new(BIO_s_mem()));
    BIO_ctrl(b.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    if (!s.empty() && BIO_write(b.get(), s.data(), static_cast<int>(s.size())) != static_cast<int>(s.size())) {
        ADD_FAILURE() << "no memory BIO";
    }
    return b;
}

inline Bio new_mem() { return Bio(BIO_new(BIO_s_mem())); }

inline std::string mem_text(BIO *b) {
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

inline Cert cert(const std::string &name) {
    Bio b = mem_of(file_text(name + ".pem"));
    return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

inline Key key(const std::string &name) {
    Bio b = mem_of(file_text(name + ".key"));
    return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

inline Store ca_store() {
    Store s(X509_STORE_new());
    Cert ca = cert("ca");
    if (s == nullptr || ca == nullptr || !X509_STORE_add_cert(s.get(), ca.get())) {
        ADD_FAILURE() << "no trust store";
    }
    return s;
}

inline Bytes der_of(const PKCS7 *p7) {
    unsigned char *out = nullptr;
    const int n = i2d_PKCS7(p7, &out);
    Bytes v;
    if (n > 0) {
        v.assign(out, out + n);
        KOVREL_free(out);
    }
    return v;
}

inline P7 from_der(const Bytes &der) {
    const unsigned char *p = der.data();
    return P7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// A signer: certificate and key of one fixture.
struct Signer {
    Cert x;
    Key k;
};

inline Signer signer(const std::string &name) { return {cert(name), key(name)}; }

// Signs text with the signer under flags (PKCS7_BINARY added: the bytes
// stay as they are).
inline P7 sign(const Signer &s, const std::string &text, int flags) {
    Bio in = mem_of(text);
    return P7(PKCS7_sign(s.x.get(), s.k.get(), nullptr, in.get(), flags | PKCS7_BINARY));
}

// The error reason at the bottom of the queue, cleared.
inline int first_reason() {
    const uint32_t e = ERR_peek_oldest_code();
    ERR_clear_all();
    return ERR_CODE_REASON(e) & 0xFFF;
}

// Whether any error on the queue has the reason, cleared.
inline bool queue_has(int lib, int reason) {
    bool found = false;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        found = found || (ERR_CODE_LIB(e) == lib && (ERR_CODE_REASON(e) & 0xFFF) == reason);
    }
    return found;
}

}  // namespace kvrl_test::pk7
