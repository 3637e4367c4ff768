// The HMAC provider's TLS record mode and the constant-time record MAC
// under it: for every padding length at a fixed record length the MAC is
// the plain HMAC of header and data, and the number of compression-function
// calls does not depend on the padding.
#include "test/providers/implementations/macs/mac_support.h"

#include "providers/implementations/include/mac_tables.h"
#include "internal/cbc_record_mac.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/md5.h"
#include "internal/mem.h"
#include "internal/sha.h"

#include <kovrel/err.h>
#include <kovrel/provider.h>

#include <bit>
#include <cstring>

// A counting build of the record MAC, for the test that counts its
// compression-function calls: the routine's source compiled once more
// into this test, in a namespace of its own, with each block transform
// replaced by one that counts the call and then runs it.  (A macro is not
// expanded again inside its own expansion, so the name in each replacement
// is the real transform.)
namespace record_mac_count {
size_t calls = 0;
template <class Ctx, void (*Transform)(Ctx *, const uint8_t *)>
void counted(Ctx *c, const uint8_t *block) {
    ++calls;
    Transform(c, block);
}
}  // namespace record_mac_count
namespace kvrl::macs_counted {
using kvrl::macs::kRecordHeaderLen;
using kvrl::macs::kRecordMaxTotal;
}  // namespace kvrl::macs_counted
// clang-format off
#define macs macs_counted
#define kvrl_md5_transform ::record_mac_count::counted<MD5_CTX, kvrl_md5_transform>
#define kvrl_sha1_transform ::record_mac_count::counted<SHA_CTX, kvrl_sha1_transform>
#define kvrl_sha256_transform ::record_mac_count::counted<SHA256_CTX, kvrl_sha256_transform>
#define kvrl_sha512_transform ::record_mac_count::counted<SHA512_CTX, kvrl_sha512_transform>
#include "providers/implementations/macs/tls_cbc_record_mac.cpp"
#undef kvrl_sha512_transform
#undef kvrl_sha256_transform
#undef kvrl_sha1_transform
#undef kvrl_md5_transform
#undef macs
// clang-format on

namespace {

using kvrl_test::Bytes;
using kvrl_test::ProvMac;
using kvrl_test::to_hex;
using OwnedMd = kvrl::Owned<EVP_MD, EVP_MD_free>;

class TlsRecordMac : public kvrl_test::OpenerTest {};

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// The plain HMAC of header || data[0, len) through the provider's ordinary
// mode.
Bytes plain_hmac(const char *digest, const Bytes &key, const Bytes &header, const unsigned char *data, size_t len) {
    ProvMac m(kvrl_hmac_functions);
    EXPECT_EQ(m.set_text("digest", digest), 1);
    EXPECT_EQ(m.init(&key), 1);
    EXPECT_EQ(m.update(header), 1);
    EXPECT_EQ(m.update(data, len), 1);
    return m.final();
}

// The record MAC through the provider's TLS mode: header, then the data
// without MAC and padding, from a buffer of the whole record.
Bytes record_mac(const char *digest, const Bytes &key, const Bytes &header, const Bytes &record, size_t len) {
    ProvMac m(kvrl_hmac_functions);
    EXPECT_EQ(m.set_text("digest", digest), 1);
    EXPECT_EQ(m.set_size("tls-data-size", record.size()), 1);
    EXPECT_EQ(m.init(&key), 1);
    EXPECT_EQ(m.update(header), 1);
    if (m.update(record.data(), len) != 1) {
        return {};
    }
    return m.final();
}

struct DigestRow {
    const char *name;
    size_t size;
};
constexpr DigestRow kDigests[] = {
    {"MD5", 16}, {"SHA1", 20}, {"SHA2-224", 28}, {"SHA2-256", 32}, {"SHA2-384", 48}, {"SHA2-512", 64},
};

bool available(const char *digest) {
    OwnedMd md(EVP_MD_fetch(nullptr, digest, nullptr));
    ERR_clear_all();
    return md != nullptr;
}

// Every padding length a CBC record can carry (1 to 256 bytes, and none),
// at record lengths with and without directly hashed leading blocks, and
// keys from empty to one block.
TEST_F(TlsRecordMac, EqualsPlainHmacForEveryPaddingLength) {
    const Bytes header = pattern(kvrl::macs::kRecordHeaderLen, 1);
    for (const DigestRow &d : kDigests) {
        if (!available(d.name)) {
            continue;  // MD5 comes with the legacy digests
        }
        for (size_t total : {size_t{300}, size_t{1021}, d.size + 256}) {
            const Bytes record = pattern(total, static_cast<unsigned>(total));
            for (size_t keylen : {size_t{0}, d.size, d.size == 64 || d.size == 48 ? size_t{128} : size_t{64}}) {
                const Bytes key = pattern(keylen, 7);
                for (size_t pad = 0; pad <= 256 && pad + d.size <= total; ++pad) {
                    const size_t len = total - d.size - pad;
                    ASSERT_EQ(to_hex(record_mac(d.name, key, header, record, len)),
                              to_hex(plain_hmac(d.name, key, header, record.data(), len)))
                        << d.name << " total " << total << " key " << keylen << " padding " << pad;
                }
            }
        }
    }
}

// The compression-function calls of the record MAC, counted through its
// counting build: one count per record length, whatever the padding.
TEST_F(TlsRecordMac, WorkDoesNotDependOnThePadding) {
    const Bytes header = pattern(kvrl::macs::kRecordHeaderLen, 2);
    for (const DigestRow &d : kDigests) {
        OwnedMd md(EVP_MD_fetch(nullptr, d.name, nullptr));
        ERR_clear_all();
        if (md == nullptr) {
            continue;
        }
        const Bytes key = pattern(d.size, 3);
        // Every record length from no block hashed directly to many.
        for (size_t total : {size_t{64}, size_t{300}, size_t{1024}, size_t{16384 + 256}}) {
            const Bytes record = pattern(total, 4);
            size_t first = 0;
            for (size_t pad = 0; pad <= 256 && pad + d.size <= total; ++pad) {
                const size_t len = total - d.size - pad;
                unsigned char out[EVP_MAX_MD_SIZE];
                size_t outl = 0;
                record_mac_count::calls = 0;
                ASSERT_EQ(kvrl::macs_counted::tls_cbc_record_mac(md.get(), out, &outl, header.data(), record.data(),
                                                                 len, total, key.data(), key.size()),
                          1);
                if (pad == 0) {
                    first = record_mac_count::calls;
                    // The inner pad block, the blocks no padding reaches, and
                    // V + 1 blocks under masks (V = (S + B + 255) / B + 1).
                    const size_t block = d.size > 32 ? 128 : 64, length_field = d.size > 32 ? 16 : 8;
                    const size_t variance = (d.size + block + 255) / block + 1;
                    const size_t blocks = (total + 13 - d.size - 1 + length_field + block) / block;
                    const size_t direct = blocks > variance ? blocks - variance : 0;
                    EXPECT_EQ(first, 1 + direct + variance + 1) << d.name << " total " << total;
                }
                EXPECT_EQ(record_mac_count::calls, first) << d.name << " total " << total << " padding " << pad;
                EXPECT_EQ(to_hex(out, outl), to_hex(plain_hmac(d.name, key, header, record.data(), len)))
                    << d.name << " total " << total << " padding " << pad;
            }
        }
    }
}

TEST_F(TlsRecordMac, RefusedInputs) {
    OwnedMd sha256(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    OwnedMd sha512_256(EVP_MD_fetch(nullptr, "SHA2-512/256", nullptr));
    ASSERT_NE(sha256, nullptr);
    ASSERT_NE(sha512_256, nullptr);
    const Bytes header(13, 0x17), key(32, 0x42);
    Bytes record(kvrl::macs::kRecordMaxTotal + 1, 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    struct Case {
        const char *what;
        const EVP_MD *md;
        size_t total, keylen;
        bool ok;
        size_t outl;  // what the length pointer holds afterwards (preset 99)
        size_t data_len = 0;
    };
    const Case cases[] = {
        {"largest record", sha256.get(), kvrl::macs::kRecordMaxTotal, 32, true, 32},
        {"one byte more", sha256.get(), kvrl::macs::kRecordMaxTotal + 1, 32, false, 99},
        // A key longer than the block would not take part in full.
        {"key of one block", sha256.get(), 100, 64, true, 32},
        {"key longer than the block", sha256.get(), 100, 65, false, 99},
        {"digest outside the table", sha512_256.get(), 100, 32, false, 0},
        {"record shorter than a MAC", sha256.get(), 10, 32, true, 32},
        // Data up to where the MAC starts, into the MAC and up to the
        // record's end: the HMAC of that much data all the same.
        {"data up to the MAC", sha256.get(), 100, 32, true, 32, 68},
        {"data into the MAC", sha256.get(), 100, 32, true, 32, 69},
        {"data to the record's end", sha256.get(), 100, 32, true, 32, 100},
        {"data in a record shorter than a MAC", sha256.get(), 10, 32, true, 32, 1},
    };
    const Bytes longkey(65, 0x42);
    for (const Case &c : cases) {
        size_t outl = 99;
        const Bytes &k = c.keylen > key.size() ? longkey : key;
        EXPECT_EQ(kvrl::macs::tls_cbc_record_mac(c.md, out, &outl, header.data(), record.data(), c.data_len, c.total,
                                                 k.data(), c.keylen) == 1,
                  c.ok)
            << c.what;
        EXPECT_EQ(outl, c.outl) << c.what;
    }
}

// A test provider with two digests: "SHA2-256", whose final always fails
// (the record MAC takes SHA-256's row for it, and its outer hash cannot
// finish), and "MD5" over the library's MD5 core, for the record MAC's
// little-endian length field while the default provider has no MD5.
namespace testprov {
using Fn = void (*)(void);
int failing_state;
void *failing_new(void *) { return &failing_state; }
void failing_free(void *) {}
int failing_final(void *, unsigned char *, size_t *, size_t) { return 0; }
void *md5_new(void *) { return KVRL_ZALLOC(sizeof(MD5_CTX)); }
void md5_free(void *c) { KVRL_CLEAR_FREE(c, sizeof(MD5_CTX)); }
int md5_init(void *c, const KVRL_PARAM *) { return kvrl_md5_init(static_cast<MD5_CTX *>(c)); }
int md5_update(void *c, const unsigned char *p, size_t n) { return kvrl_md5_update(static_cast<MD5_CTX *>(c), p, n); }
int md5_final(void *c, unsigned char *out, size_t *outl, size_t outsize) {
    if (outsize < 16 || !kvrl_md5_final(out, static_cast<MD5_CTX *>(c))) {
        return 0;
    }
    *outl = 16;
    return 1;
}
int any_init(void *, const KVRL_PARAM *) { return 1; }
int any_update(void *, const unsigned char *, size_t) { return 1; }
// Both digests have MD5's sizes.
int get_params(KVRL_PARAM params[]) {
    for (KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        if (std::strcmp(p->key, "size") == 0) {
            KVRL_PARAM_set_size_t(p, 16);
        } else if (std::strcmp(p->key, "blocksize") == 0) {
            KVRL_PARAM_set_size_t(p, 64);
        }
    }
    return 1;
}
const KVRL_DISPATCH kFailing[] = {
    {KVRL_FUNC_DIGEST_NEWCTX, reinterpret_cast<Fn>(&failing_new)},
    {KVRL_FUNC_DIGEST_INIT, reinterpret_cast<Fn>(&any_init)},
    {KVRL_FUNC_DIGEST_UPDATE, reinterpret_cast<Fn>(&any_update)},
    {KVRL_FUNC_DIGEST_FINAL, reinterpret_cast<Fn>(&failing_final)},
    {KVRL_FUNC_DIGEST_FREECTX, reinterpret_cast<Fn>(&failing_free)},
    {KVRL_FUNC_DIGEST_GET_PARAMS, reinterpret_cast<Fn>(&get_params)},
    {0, nullptr},
};
const KVRL_DISPATCH kMd5[] = {
    {KVRL_FUNC_DIGEST_NEWCTX, reinterpret_cast<Fn>(&md5_new)},
    {KVRL_FUNC_DIGEST_INIT, reinterpret_cast<Fn>(&md5_init)},
    {KVRL_FUNC_DIGEST_UPDATE, reinterpret_cast<Fn>(&md5_update)},
    {KVRL_FUNC_DIGEST_FINAL, reinterpret_cast<Fn>(&md5_final)},
    {KVRL_FUNC_DIGEST_FREECTX, reinterpret_cast<Fn>(&md5_free)},
    {KVRL_FUNC_DIGEST_GET_PARAMS, reinterpret_cast<Fn>(&get_params)},
    {0, nullptr},
};
const KVRL_ALGORITHM kDigests[] = {{"SHA2-256", "provider=test-digests", kFailing, nullptr},
                                   {"MD5", "provider=test-digests", kMd5, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr}};
const KVRL_ALGORITHM *query(void *, int operation, int *no_store) {
    *no_store = 0;
    return operation == KVRL_OP_DIGEST ? kDigests : nullptr;
}
const KVRL_DISPATCH kProvider[] = {{KVRL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(&query)}, {0, nullptr}};
int provider_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    *out = kProvider;
    *provctx = nullptr;
    return 1;
}

// A library context with the test digests.
class Digests {
  public:
    Digests() : lib_(KVRL_LIB_CTX_new()) {
        EXPECT_NE(lib_, nullptr);
        EXPECT_TRUE(KVRL_PROVIDER_add_builtin(lib_.get(), "test-digests", provider_init));
        prov_.reset(KVRL_PROVIDER_activate_by_name(lib_.get(), "test-digests"));
        EXPECT_NE(prov_, nullptr);
    }
    OwnedMd fetch(const char *name) const { return OwnedMd(EVP_MD_fetch(lib_.get(), name, nullptr)); }

  private:
    kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free> lib_;
    kvrl::Owned<KVRL_PROVIDER, KVRL_PROVIDER_release> prov_;
};

// HMAC-MD5 over the raw core (RFC 2104 with a key of at most a block).
Bytes hmac_md5(const Bytes &key, const Bytes &msg) {
    unsigned char ipad[64] = {}, opad[64] = {}, inner[16], out[16];
    std::memcpy(ipad, key.data(), key.size());
    std::memcpy(opad, key.data(), key.size());
    for (int i = 0; i < 64; ++i) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    MD5_CTX c;
    kvrl_md5_init(&c);
    kvrl_md5_update(&c, ipad, 64);
    kvrl_md5_update(&c, msg.data(), msg.size());
    kvrl_md5_final(inner, &c);
    kvrl_md5_init(&c);
    kvrl_md5_update(&c, opad, 64);
    kvrl_md5_update(&c, inner, 16);
    kvrl_md5_final(out, &c);
    return Bytes(out, out + 16);
}
}  // namespace testprov

// MD5's record MAC (bit count little-endian at the start of its length
// field) equals HMAC-MD5 for every padding length; the HMAC-MD5 helper
// gives RFC 2202's first answer.
TEST_F(TlsRecordMac, Md5EqualsHmacMd5ForEveryPaddingLength) {
    ASSERT_EQ(to_hex(testprov::hmac_md5(Bytes(16, 0x0b), kvrl_test::text("Hi There"))),
              "9294727a3638bb1c13f48ef8158bfc9d");
    const testprov::Digests digests;
    const OwnedMd md5 = digests.fetch("MD5");
    ASSERT_NE(md5, nullptr);
    const Bytes header = pattern(13, 12), key = pattern(16, 13);
    for (size_t total : {size_t{272}, size_t{300}, size_t{1000}}) {
        const Bytes record = pattern(total, 14);
        for (size_t pad = 0; pad <= 256 && pad + 16 <= total; ++pad) {
            const size_t len = total - 16 - pad;
            unsigned char out[16];
            size_t outl = 0;
            ASSERT_EQ(kvrl::macs::tls_cbc_record_mac(md5.get(), out, &outl, header.data(), record.data(), len, total,
                                                     key.data(), key.size()),
                      1);
            Bytes msg(header);
            msg.insert(msg.end(), record.begin(), record.begin() + static_cast<long>(len));
            ASSERT_EQ(to_hex(out, outl), to_hex(testprov::hmac_md5(key, msg)))
                << "total " << total << " padding " << pad;
        }
    }
}

// When the outer hash cannot finish there is no MAC: the call fails and
// the length is left alone, so the provider's final reports no MAC.
TEST_F(TlsRecordMac, AFailingOuterHashFails) {
    const testprov::Digests digests;
    const OwnedMd bad = digests.fetch("SHA2-256");
    ASSERT_NE(bad, nullptr);
    const Bytes header(13, 1), record = pattern(100, 11), key(32, 2);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outl = 99;
    EXPECT_EQ(kvrl::macs::tls_cbc_record_mac(bad.get(), out, &outl, header.data(), record.data(), 50, record.size(),
                                             key.data(), key.size()),
              0);
    EXPECT_EQ(outl, 99u);
    ERR_clear_all();
}

// A record MAC needs a key: without one it would be anyone's.
TEST_F(TlsRecordMac, NoRecordMacWithoutAKey) {
    const Bytes header = pattern(13, 15), record = pattern(100, 16);
    ProvMac m(kvrl_hmac_functions);
    ASSERT_EQ(m.set_text("digest", "SHA2-256"), 1);
    ASSERT_EQ(m.set_size("tls-data-size", record.size()), 1);
    ASSERT_EQ(m.update(header), 1);
    EXPECT_EQ(m.update(record.data(), 40), 0);
    EXPECT_TRUE(m.final().empty());
}

TEST_F(TlsRecordMac, ProviderRecordSteps) {
    const Bytes key(20, 0x11), header = pattern(13, 5), record = pattern(100, 6);
    ProvMac m(kvrl_hmac_functions);
    ASSERT_EQ(m.set_text("digest", "SHA1"), 1);
    ASSERT_EQ(m.set_size("tls-data-size", record.size()), 1);
    ASSERT_EQ(m.init(&key), 1);
    // The header is exactly 13 bytes.
    EXPECT_EQ(m.update(header.data(), 12), 0);
    EXPECT_EQ(m.update(pattern(14, 5)), 0);
    EXPECT_TRUE(m.final().empty()) << "no record MAC yet";
    ASSERT_EQ(m.update(header), 1);
    EXPECT_TRUE(m.final().empty()) << "header only";
    EXPECT_EQ(m.update(pattern(101, 6)), 0) << "longer than the record";
    ASSERT_EQ(m.update(record.data(), 60), 1);
    const Bytes expect = plain_hmac("SHA1", key, header, record.data(), 60);
    EXPECT_EQ(to_hex(m.final()), to_hex(expect));
    // The provider's final checks the output capacity in this mode too.
    unsigned char out[20];
    size_t outl = 0;
    EXPECT_EQ(m.final(out, &outl, 19), 0);
    // A duplicate carries the record along.
    ProvMac d = m.dup();
    EXPECT_EQ(to_hex(d.final()), to_hex(expect));
}

// A new MAC starts a new record: init forgets the header and the last
// record's MAC, so a final after init cannot hand out the old MAC and the
// next 13 bytes are the next header.
TEST_F(TlsRecordMac, InitStartsANewRecord) {
    const Bytes key(32, 0x22), header = pattern(13, 8), header2 = pattern(13, 9), record = pattern(200, 10);
    ProvMac m(kvrl_hmac_functions);
    ASSERT_EQ(m.set_text("digest", "SHA2-256"), 1);
    ASSERT_EQ(m.set_size("tls-data-size", record.size()), 1);
    ASSERT_EQ(m.init(&key), 1);
    ASSERT_EQ(m.update(header), 1);
    ASSERT_EQ(m.update(record.data(), 150), 1);
    ASSERT_EQ(to_hex(m.final()), to_hex(plain_hmac("SHA2-256", key, header, record.data(), 150)));
    ASSERT_EQ(m.init(nullptr), 1);
    EXPECT_TRUE(m.final().empty()) << "the last record's MAC survived init";
    ASSERT_EQ(m.update(header2), 1);
    ASSERT_EQ(m.update(record.data(), 120), 1);
    EXPECT_EQ(to_hex(m.final()), to_hex(plain_hmac("SHA2-256", key, header2, record.data(), 120)));
}

}  // namespace
