// What the CMS tests share: the fixtures of test/vectors/cms (an RSA CA,
// RSA, P-256 and Ed25519 signers with their keys, a P-384 recipient,
// messages made by NSS and GnuTLS), a trust store, memory BIOs and the
// queue's reasons.
#pragma once

#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/cms.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/bio.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cms_test {

using Bytes = std::vector<uint8_t>;
using Cms = kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using Bio = kvrl::own::Bio;
using Cert = kvrl::own::Cert;
using Key = kvrl::own::Pkey;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;

inline Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes fixture(const std::string &name) { return read_file(kvrl_test::vector_path("cms/" + name)); }

// A memory BIO holding a copy of the bytes, reading 0 at their end.
inline Bio mem_of(const Bytes &b) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!b.empty()) {
        EXPECT_EQ(BIO_write(bio.get(), b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
    }
    BIO_ctrl(bio.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    return bio;
}
inline Bio mem_of(const std::string &s) { return mem_of(Bytes(s.begin(), s.end())); }

// The bytes written to a memory BIO so far.
inline Bytes bytes_of(BIO *b) {
    kvrl::bio::MemView view;
    if (!kvrl::bio::mem_view(b, &view)) {
        return {};
    }
    const auto *p = reinterpret_cast<const uint8_t *>(view.data);
    return Bytes(p, p + view.len);
}

inline Cert cert(const std::string &name) {
    Bytes pem = fixture(name + ".pem");
    Bio b = mem_of(pem);
    return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

inline Key key(const std::string &name) {
    Bytes pem = fixture(name + ".key");
    Bio b = mem_of(pem);
    return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// A store trusting the fixtures' CA (or nothing).
inline Store store(bool with_ca = true) {
    Store s(X509_STORE_new());
    if (with_ca) {
        Cert ca = cert("ca");
        EXPECT_EQ(X509_STORE_add_cert(s.get(), ca.get()), 1);
    }
    return s;
}

inline Bytes der_of(const CMS_ContentInfo *cms) {
    unsigned char *out = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KVRL_FREE(out);
    return b;
}

inline Cms decode(const Bytes &der) {
    const unsigned char *p = der.data();
    return Cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

// True when a record of (lib, reason) is on the queue; the queue is emptied.
inline bool raised(int lib, int reason) {
    bool found = false;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        found = found || (ERR_CODE_LIB(code) == lib && (ERR_CODE_REASON(code) & 0xFFF) == (reason & 0xFFF));
    }
    return found;
}

inline bool tool_present(const char *probe) { return std::system(probe) == 0; }

// A temporary directory removed with the object.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/kovrel-cms-XXXXXX";
        const char *p = mkdtemp(name);
        path_ = p != nullptr ? p : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            (void)std::system(cmd.c_str());
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const Bytes &b) const {
        std::ofstream out(file(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }

  private:
    std::string path_;
};

inline KOVREL_SK *cert_list(std::initializer_list<X509 *> certs) {
    KOVREL_SK *sk = KOVREL_sk_create();
    for (X509 *x : certs) {
        KOVREL_sk_append(sk, x);
    }
    return sk;
}

}  // namespace cms_test
