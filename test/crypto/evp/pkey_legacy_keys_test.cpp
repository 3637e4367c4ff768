// The typed key getters hand the caller a reference on the key record
// that the record's exported release call gives back: through the
// interface, as an application calls them, a get1 raises the record's count
// by one and the release lowers it again, and a read, get1, release and
// key-object release leaves no block of the allocator behind.  The
// allocator hooks here count live blocks themselves, so the small-block
// cache (which keeps released blocks) cannot hide a leak.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/rsa.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::map<void *, size_t> g_live;

void *tracking_alloc(size_t n, const char *, int) {
    void *p = std::malloc(n);
    g_live[p] = n;
    return p;
}
void *tracking_resize(void *p, size_t n, const char *, int) {
    void *q = std::realloc(p, n);
    if (q != nullptr) {
        g_live.erase(p);
        g_live[q] = n;
    }
    return q;
}
void tracking_release(void *p, const char *, int) {
    g_live.erase(p);
    std::free(p);
}

// One record kind: the vector its key object is read from, and the
// getter, the release call and the count of the record, as an
// application reaches the first two.
struct Kind {
    const char *name;
    const char *file;
    bool parameters;  // a parameters block, not a private key
    void *(*get1)(KovrelIFace *, EVP_PKEY *);
    void (*release)(KovrelIFace *, void *);
    int (*references)(const void *);
};

const Kind kKinds[] = {
    {"rsa", "decoder/botan_rsa_p8.pem", false,
     [](KovrelIFace *i, EVP_PKEY *k) -> void * { return i->EVP_PKEY_get1_RSA_inner(i, k); },
     [](KovrelIFace *i, void *r) { i->RSA_release(i, static_cast<RSA *>(r)); },
     [](const void *r) { return static_cast<int>(static_cast<const RSA *>(r)->references.load()); }},
    {"dsa", "decoder/botan_dsa_p8.pem", false,
     [](KovrelIFace *i, EVP_PKEY *k) -> void * { return i->EVP_PKEY_get1_DSA_inner(i, k); },
     [](KovrelIFace *i, void *r) { i->DSA_release(i, static_cast<DSA *>(r)); },
     [](const void *r) { return static_cast<int>(static_cast<const DSA *>(r)->references.load()); }},
    {"dh", "decoder/certtool_dh_params.pem", true,
     [](KovrelIFace *i, EVP_PKEY *k) -> void * { return i->EVP_PKEY_get1_DH_inner(i, k); },
     [](KovrelIFace *i, void *r) { i->DH_release(i, static_cast<DH *>(r)); },
     [](const void *r) { return static_cast<int>(static_cast<const DH *>(r)->references.load()); }},
    {"ec", "decoder/botan_p256_p8.pem", false,
     [](KovrelIFace *i, EVP_PKEY *k) -> void * { return i->EVP_PKEY_get1_EC_KEY_inner(i, k); },
     [](KovrelIFace *i, void *r) { i->EC_KEY_release(i, static_cast<EC_KEY *>(r)); },
     [](const void *r) { return static_cast<int>(static_cast<const EC_KEY *>(r)->ref_count.load()); }},
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

EVP_PKEY *read_key(const Kind &k, const std::string &pem) {
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *key =
        k.parameters ? PEM_read_bio_Parameters(b, nullptr) : PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return key;
}

TEST(LegacyKeyRecords, Get1TakesAReferenceThatTheReleaseGivesBack) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(tracking_alloc, tracking_resize, tracking_release));
        KovrelIFace *i = o.iface();
        for (const Kind &k : kKinds) {
            SCOPED_TRACE(k.name);
            const std::string pem = slurp(kvrl_test::vector_path(k.file));
            ASSERT_FALSE(pem.empty());
            const auto cycle = [&] {
                EVP_PKEY *key = read_key(k, pem);
                ASSERT_NE(key, nullptr);
                // The key object keeps one reference on its (cached) record,
                // each get1 hands out one more, the same record every time.
                void *one = k.get1(i, key);
                ASSERT_NE(one, nullptr);
                const int held = k.references(one);
                EXPECT_EQ(2, held);
                void *two = k.get1(i, key);
                EXPECT_EQ(one, two);
                EXPECT_EQ(held + 1, k.references(one));
                k.release(i, two);
                EXPECT_EQ(held, k.references(one));
                // The caller's record outlives the key object.
                EVP_PKEY_release(key);
                EXPECT_EQ(held - 1, k.references(one));
                k.release(i, one);
            };
            cycle();  // the first read fills the decoder caches
            const size_t before = g_live.size();
            for (int n = 0; n < 3; n++) {
                cycle();
            }
            EXPECT_EQ(before, g_live.size()) << "blocks left behind by three get1 and release cycles";
        }
        i->RSA_release(i, nullptr);
        i->DSA_release(i, nullptr);
        i->DH_release(i, nullptr);
        i->EC_KEY_release(i, nullptr);
    });
}

}  // namespace
