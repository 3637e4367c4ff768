// What the finite-field, DH and DSA tests share: owned numbers and keys,
// hexadecimal in and out, vector files, and the exact reason of an error.
#pragma once

#include <gtest/gtest.h>

#include "test/support/certtool.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/bn.h"
#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ffc.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ffc_test {

// The release function is part of the type, so each alias below names the one call that ends its
// object's life. unique_ptr skips the deleter for a null pointer.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T *p) const {
        Free(p);
    }
};
using Bn = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using Ctx = std::unique_ptr<BN_CTX, FreeWith<BN_CTX_free>>;
using Dh = std::unique_ptr<DH, FreeWith<DH_release>>;
using Dsa = std::unique_ptr<DSA, FreeWith<DSA_release>>;
using Sig = std::unique_ptr<DSA_SIG, FreeWith<DSA_SIG_release>>;
using Bytes = std::vector<uint8_t>;

// Empty text gives a new number of value zero, not a null pointer. Callers that need null must
// test for empty text first, as dsa_key does for y and x and dh_key for q.
inline Bn hex_bn(const std::string &h) {
    BIGNUM *b = nullptr;
    if (h.empty()) {
        return Bn(BN_new());
    }
    // With b null the parser allocates the number itself. It returns the count of characters
    // taken, so 0 means that nothing was parsed.
    EXPECT_GT(BN_hex2bn(&b, h.c_str()), 0) << h;
    return Bn(b);
}

inline Bn word_bn(BN_ULONG w) {
    Bn b(BN_new());
    EXPECT_EQ(1, BN_set_word(b.get(), w));
    return b;
}

inline Bn dup_bn(const BIGNUM *a) { return Bn(BN_dup(a)); }

// Upper-case hexadecimal without leading zeros ("0" for zero).
inline std::string bn_hex(const BIGNUM *b) {
    if (b == nullptr) {
        return "(null)";
    }
    char *s = BN_bn2hex(b);
    std::string r = s != nullptr ? s : "";
    // The text belongs to the library's allocator, so it is copied into r before it is freed.
    KOVREL_free(s);
    return r;
}

inline Bytes unhex(const std::string &h) { return kvrl_test::from_hex(h); }

// Big-endian at a fixed width, padded with zeros on the left: 0x1234 at len 4 gives 00 00 12 34. A
// number that needs more than len bytes fails the expectation.
inline Bytes bytes_of(const BIGNUM *b, size_t len) {
    Bytes out(len);
    EXPECT_EQ(static_cast<int>(len), BN_bn2binpad(b, out.data(), static_cast<int>(len)));
    return out;
}

inline Bytes read_vector(const std::string &relative) {
    std::ifstream in(kvrl_test::vector_path(relative), std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline kvrl_test::Json read_json(const std::string &relative) {
    return kvrl_test::Json::parse_file(kvrl_test::vector_path(relative));
}

using kvrl_test::certtool_rewrites;

// The oldest error is lib/reason; the queue is cleared.
inline void expect_reason(int lib, int reason) {
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, lib);
    // Only the low 12 bits are compared, so a reason constant that carries flag bits above them
    // still matches.
    EXPECT_EQ(e.reason, reason & 0xFFF);
    ERR_clear_all();
}

inline void expect_no_error() {
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    ERR_clear_all();
}

// The library's digest of a message, by name.
inline Bytes digest(const std::string &name, const Bytes &msg) {
    std::unique_ptr<EVP_MD, FreeWith<EVP_MD_free>> md(EVP_MD_fetch(nullptr, name.c_str(), nullptr));
    EXPECT_NE(md, nullptr) << name;
    if (md == nullptr) {
        return {};
    }
    // The buffer starts at the largest digest size and is cut to the n bytes written.
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), d.data(), &n, md.get(), nullptr));
    d.resize(n);
    return d;
}

// A DSA key of the given numbers (any may be empty text for none).
inline Dsa dsa_key(const std::string &p, const std::string &q, const std::string &g, const std::string &y = "",
                   const std::string &x = "", KVRL_LIB_CTX *libctx = nullptr) {
    Dsa d(libctx != nullptr ? kvrl_dsa_new_for_libctx(libctx) : DSA_create());
    EXPECT_NE(d, nullptr);
    // The set0 calls take over the numbers they are given, hence release() and not get().
    EXPECT_EQ(1, DSA_set0_domain_params(d.get(), hex_bn(p).release(), hex_bn(q).release(), hex_bn(g).release()));
    if (!y.empty() || !x.empty()) {
        // Either half may be absent and goes in as null, so a key can be public only.
        EXPECT_EQ(1, DSA_set0_key_pair(d.get(), y.empty() ? nullptr : hex_bn(y).release(),
                                       x.empty() ? nullptr : hex_bn(x).release()));
    }
    return d;
}

// Only q is optional here; p and g are always set.
inline Dh dh_key(const std::string &p, const std::string &q, const std::string &g) {
    Dh d(DH_create());
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(1, DH_set0_domain_params(d.get(), hex_bn(p).release(), q.empty() ? nullptr : hex_bn(q).release(),
                                       hex_bn(g).release()));
    return d;
}

// The error queue is cleared on both sides of a test, so the oldest error that expect_reason sees
// was raised by the test itself.
class FfcTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
    Ctx ctx_{BN_CTX_new()};
};

}  // namespace ffc_test
