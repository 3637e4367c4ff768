// The PKCS#12 tests' fixtures: the keys and certificates of
// test/vectors/pkcs12 (made by its make.sh with certtool) and small helpers
// over containers, their DER and the error queue.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/pkcs12.h"
#include "internal/pkcs7.h"
#include "test/support/builtin_providers.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kvrl_test::p12 {

// Turns fixture files into owned library objects and takes containers apart for checking. A
// fixture name becomes a path, the file's bytes go into a memory BIO, and the PEM reader's result
// lands in a unique_ptr whose deleter type carries the matching free function. Lists have no such
// pointer: CertList releases its own, while the bag lists from safes_of stay allocated until
// free_views is called. The DER helpers convert between containers and byte vectors, so a test can
// encode, alter and parse again.
template <class T, auto Free>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using P12 = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_release>>;
using Bag = std::unique_ptr<PKCS12_SAFEBAG, Deleter<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bytes = std::vector<uint8_t>;

// The list release calls back with a void pointer, so each element type needs an adapter of that
// exact signature; calling X509_free through a cast function pointer would be undefined behaviour.
inline void free_cert_entry(void *x) { X509_free(static_cast<X509 *>(x)); }
inline void free_safe_entry(void *p) { PKCS7_free(static_cast<PKCS7 *>(p)); }
inline void free_bag_entry(void *p) { PKCS12_SAFEBAG_free(static_cast<PKCS12_SAFEBAG *>(p)); }

// A list of certificates owned by the test.
struct CertList {
    KOVREL_SK *sk = nullptr;
    CertList() = default;
    // Copying is disabled because two destructors would release the same list and its
    // certificates.
    CertList(const CertList &) = delete;
    CertList &operator=(const CertList &) = delete;
    ~CertList() { KOVREL_sk_release_all(sk, free_cert_entry); }
    int count() const { return KOVREL_sk_count(sk); }
    // The pointer is borrowed: the list keeps its reference, so it must not be wrapped in a Cert
    // without taking another one.
    X509 *at(int i) const { return static_cast<X509 *>(KOVREL_sk_get(sk, i)); }
};

inline std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string fixture_path(const std::string &name) { return vector_path("pkcs12/" + name); }

inline Bio mem_of(const std::string &s) {
    Bio b(BIO_new(BIO_s_mem()));
    // With an empty result of 0, reading past the last byte reports end of data instead of a
    // retry.
    BIO_ctrl(b.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    if (!s.empty()) {
        (void)BIO_write(b.get(), s.data(), static_cast<int>(s.size()));
    }
    return b;
}

inline Cert cert(const std::string &name) {
    Bio b = mem_of(file_text(fixture_path(name + ".pem")));
    return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

inline Key key(const std::string &name) {
    Bio b = mem_of(file_text(fixture_path(name + ".key")));
    return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

inline Bytes cert_der(const X509 *x) {
    Bytes v(static_cast<size_t>(i2d_X509(x, nullptr)));
    unsigned char *p = v.data();
    (void)i2d_X509(x, &p);
    return v;
}

// Encodes in two passes, the first with no buffer to learn the length. A failed or zero length
// gives an empty vector.
inline Bytes der_of(const PKCS12 *p12) {
    const int n = i2d_PKCS12(p12, nullptr);
    if (n <= 0) {
        return {};
    }
    Bytes v(static_cast<size_t>(n));
    // The encoder advances the pointer it is given, so it gets a copy and the vector's own start
    // is untouched.
    unsigned char *p = v.data();
    (void)i2d_PKCS12(p12, &p);
    return v;
}

// The result is null if parsing fails. The parser moves only the local p, and bytes left after the
// container are not reported.
inline P12 from_der(const Bytes &der) {
    const unsigned char *p = der.data();
    return P12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
}

// The CA list of the fixtures in file order: the intermediate, then the root.
struct Chain {
    Cert leaf = cert("rsa");
    Key k = key("rsa");
    Cert sub = cert("sub");
    Cert root = cert("root");
    CertList ca;
    Chain() {
        ca.sk = KOVREL_sk_create();
        // The list and the Cert members each release these certificates, so the list needs
        // references of its own; without them each would be freed twice.
        X509_up_ref(sub.get());
        X509_up_ref(root.get());
        KOVREL_sk_append(ca.sk, sub.get());
        KOVREL_sk_append(ca.sk, root.get());
    }
};

// Whether any error on the queue is (lib, reason); the queue is cleared.
inline bool queue_has(int lib, int reason) {
    bool found = false;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        // The loop goes on after a match so that the queue ends up empty. Only the low 12 bits of
        // the queued reason are compared.
        found = found || (ERR_CODE_LIB(e) == lib && (ERR_CODE_REASON(e) & 0xFFF) == reason);
    }
    return found;
}

// The bags of every safe of a container, in order (data safes as they are,
// encrypted safes decrypted with pass).
struct SafeView {
    int type;
    // Owned by the view but not released by a destructor; pass the vector to free_views.
    KOVREL_SK *bags;
};
inline std::vector<SafeView> safes_of(PKCS12 *p12, const char *pass) {
    std::vector<SafeView> out;
    KOVREL_SK *safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; i < KOVREL_sk_count(safes); ++i) {
        auto *p7 = static_cast<PKCS7 *>(KOVREL_sk_get(safes, i));
        const int type = OBJ_obj2nid(p7->type);
        // Any type other than plain data takes the decrypting path. A null pass is handed on as
        // null with length 0, distinct from an empty string.
        KOVREL_SK *bags = type == NID_pkcs7_data
                              ? PKCS12_unpack_p7data(p7)
                              : PKCS12_unpack_p7encdata(p7, pass, pass != nullptr ? static_cast<int>(strlen(pass)) : 0);
        out.push_back({type, bags});
    }
    KOVREL_sk_release_all(safes, free_safe_entry);
    return out;
}
inline void free_views(std::vector<SafeView> &v) {
    for (auto &s : v) {
        KOVREL_sk_release_all(s.bags, free_bag_entry);
    }
    // Clearing drops the dangling list pointers, so a second call does nothing.
    v.clear();
}

}  // namespace kvrl_test::p12
