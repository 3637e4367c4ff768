// Test support for the password-based encryption tests: DER written by
// hand for the parameters (so a test says exactly which bytes it feeds),
// the fixtures of test/vectors/pbe/, and a cipher run through the PBE table.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/provider.h>

#include "internal/mem.h"
#include "test/support/builtin_providers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kvrl_pbetest {

using Bytes = std::vector<uint8_t>;
using kvrl_test::from_hex;

// One DER value: tag, definite length, contents.
inline Bytes tlv(uint8_t tag, const Bytes &content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes octets(const Bytes &b) { return tlv(0x04, b); }
// A non-negative INTEGER in its minimal form.
inline Bytes integer(uint64_t v) {
    Bytes c;
    do {
        c.insert(c.begin(), static_cast<uint8_t>(v));
        v >>= 8;
    } while (v != 0);
    if (c[0] & 0x80) {
        c.insert(c.begin(), 0);
    }
    return tlv(0x02, c);
}
// The OBJECT IDENTIFIER of a NID.
inline Bytes oid(int nid) {
    const ASN1_OBJECT *o = OBJ_nid2obj(nid);
    EXPECT_NE(o, nullptr) << nid;
    Bytes der(static_cast<size_t>(i2d_ASN1_OBJECT(o, nullptr)));
    unsigned char *p = der.data();
    EXPECT_EQ(i2d_ASN1_OBJECT(o, &p), static_cast<int>(der.size()));
    return der;
}
inline Bytes algorithm(int nid, const Bytes &param) { return seq({oid(nid), param}); }

// PBEParameter (RFC 8018, A.3), PBKDF2-params (A.2) and PBES2-params (A.4).
inline Bytes pbe_param(const Bytes &salt, uint64_t iter) { return seq({octets(salt), integer(iter)}); }
inline Bytes pbkdf2_param(const Bytes &salt, uint64_t iter, const Bytes &rest = {}) {
    return seq({octets(salt), integer(iter), rest});
}
inline Bytes pbes2_param(const Bytes &kdf_param, int cipher_nid, const Bytes &iv) {
    return seq({algorithm(NID_PBKDF2, kdf_param), algorithm(cipher_nid, octets(iv))});
}

// A decoded ASN.1 value of any type, freed with its owner.
using Type = kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free>;
inline Type type_of(const Bytes &der) {
    const unsigned char *p = der.data();
    Type t(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(t, nullptr);
    return t;
}

// Every error on the queue, oldest first, taken off it.
struct Err {
    int lib = 0;
    int reason = 0;
    std::string data;
    bool operator==(const Err &o) const { return lib == o.lib && reason == o.reason && data == o.data; }
};
inline std::vector<Err> take_errors() {
    std::vector<Err> all;
    for (;;) {
        const char *data = nullptr;
        int flags = 0;
        const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags);
        if (code == 0) {
            return all;
        }
        all.push_back({ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF,
                       data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""});
    }
}
// The newest error's library and reason (the queue is emptied).
inline std::pair<int, int> newest_error() {
    const std::vector<Err> all = take_errors();
    return all.empty() ? std::pair<int, int>{0, 0} : std::pair<int, int>{all.back().lib, all.back().reason};
}
inline std::ostream &operator<<(std::ostream &os, const Err &e) {
    return os << e.lib << "/" << e.reason << " \"" << e.data << "\"";
}

inline Bytes read_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("pbe/" + name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets a cipher context up through the PBE table for the algorithm (DER of
// an AlgorithmIdentifier) and runs it over the input: the output, and
// whether the update and final both succeeded.
struct PbeRun {
    int init = 0;
    bool done = false;
    Bytes out;
};
inline PbeRun run_pbe(const Bytes &alg_der, const char *pass, int passlen, const Bytes &in, int enc) {
    PbeRun r;
    const unsigned char *p = alg_der.data();
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(alg_der.size())));
    EXPECT_NE(alg, nullptr);
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    if (alg == nullptr || ctx == nullptr) {
        return r;
    }
    r.init = EVP_PBE_CipherInit_ex(alg->algorithm, pass, passlen, alg->parameter, ctx.get(), enc, nullptr, nullptr);
    if (r.init != 1) {
        return r;
    }
    r.out.resize(in.size() + 32);
    int n = 0, m = 0;
    r.done = EVP_CipherUpdate(ctx.get(), r.out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
             EVP_CipherFinal_ex(ctx.get(), r.out.data() + n, &m) == 1;
    r.out.resize(static_cast<size_t>(n + (r.done ? m : 0)));
    return r;
}

// The parts of an EncryptedPrivateKeyInfo: the DER of its algorithm and its
// encrypted octets.
struct Encrypted {
    Bytes algorithm;
    Bytes data;
};
inline Encrypted split(const Bytes &der) {
    Encrypted e;
    const unsigned char *p = der.data();
    kvrl::Owned<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(sig, nullptr);
    if (sig == nullptr) {
        return e;
    }
    e.algorithm.resize(static_cast<size_t>(i2d_X509_ALGOR(sig->algor, nullptr)));
    unsigned char *w = e.algorithm.data();
    EXPECT_EQ(i2d_X509_ALGOR(sig->algor, &w), static_cast<int>(e.algorithm.size()));
    e.data.assign(sig->digest->data, sig->digest->data + sig->digest->length);
    return e;
}

// A fixture that activates the legacy provider (DES, RC2, RC4 and PBKDF1
// live there) beside the default one.
class PbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ERR_clear_all();
        providers_.emplace();
        ASSERT_TRUE(providers_->ok());
    }
    void TearDown() override {
        EVP_PBE_cleanup();
        providers_.reset();
        ERR_clear_all();
    }

    kvrl_test::Opener opener_;
    std::optional<kvrl_test::BuiltinProviders> providers_;
};

}  // namespace kvrl_pbetest
