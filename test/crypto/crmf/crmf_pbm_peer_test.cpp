// The password-based MAC (RFC 4211 section 4.4) recomputed with Nettle's
// SHA-1, SHA-256, SHA3-256 and HMAC: the base key digest(secret || salt)
// digested count - 1 more times, then HMAC over the message.  SHA-1 and
// SHA-256 iterate on the library's own compression cores, SHA3-256 through
// the digest contexts.
#include "test/crypto/cmp/cmp_support.h"

#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <nettle/sha3.h>

#include <vector>

namespace {

using namespace cmp_test;

// Computes each row's MAC twice, once with KVRL_CRMF_pbm_new and once step by step from digest and
// hmac, and requires equal bytes. The salt is read back from the parameter object, so there are no
// fixed expected values. Both helpers choose by NID and treat whatever they do not list as
// SHA-256, so a row with a new algorithm needs its own branch first.
struct Case {
    const char *name;
    int owf;
    int mac;
    size_t iterations;
    size_t seclen;
};

// The owf by Nettle: SHA-1, SHA-256 or SHA3-256 of the bytes.
Bytes digest(int owf, const Bytes &in) {
    Bytes out;
    if (owf == NID_SHA3_256) {
        sha3_256_ctx c;
        sha3_256_init(&c);
        sha3_256_update(&c, in.size(), in.data());
        out.resize(SHA3_256_DIGEST_SIZE);
        sha3_256_digest(&c, out.size(), out.data());
    } else if (owf == NID_SHA1) {
        sha1_ctx c;
        sha1_init(&c);
        sha1_update(&c, in.size(), in.data());
        out.resize(SHA1_DIGEST_SIZE);
        sha1_digest(&c, out.size(), out.data());
    } else {
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, in.size(), in.data());
        out.resize(SHA256_DIGEST_SIZE);
        sha256_digest(&c, out.size(), out.data());
    }
    return out;
}

// HMAC-SHA1 goes by two NIDs, and both lead to the same computation.
Bytes hmac(int mac, const Bytes &key, const Bytes &msg) {
    Bytes out;
    if (mac == NID_HMAC_SHA1 || mac == NID_hmacWithSHA1) {
        hmac_sha1_ctx c;
        hmac_sha1_set_key(&c, key.size(), key.data());
        hmac_sha1_update(&c, msg.size(), msg.data());
        out.resize(SHA1_DIGEST_SIZE);
        hmac_sha1_digest(&c, out.size(), out.data());
    } else {
        hmac_sha256_ctx c;
        hmac_sha256_set_key(&c, key.size(), key.data());
        hmac_sha256_update(&c, msg.size(), msg.data());
        out.resize(SHA256_DIGEST_SIZE);
        hmac_sha256_digest(&c, out.size(), out.data());
    }
    return out;
}

class CrmfPbmPeer : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CrmfPbmPeer, MatchesNettle) {
    const Case &c = GetParam();
    kvrl::Owned<KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER_free> p(
        KVRL_CRMF_pbmp_new(nullptr, 16, c.owf, c.iterations, c.mac));
    ASSERT_TRUE(p);
    Bytes msg(2048);
    for (size_t i = 0; i < msg.size(); ++i) {
        // The cast keeps the low byte, so the pattern wraps: index 36 gives 253 and index 37 gives
        // 260, stored as 4.
        msg[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Bytes secret(c.seclen, 0x5A);
    unsigned char *out = nullptr;
    size_t outlen = 0;
    // An empty vector's data() may be null, so the row with no secret passes the address of this
    // byte with length 0.
    const unsigned char none = 0;
    ASSERT_EQ(1, KVRL_CRMF_pbm_new(nullptr, nullptr, p.get(), msg.data(), msg.size(),
                                   secret.empty() ? &none : secret.data(), secret.size(), &out, &outlen));
    const Bytes got(out, out + outlen);
    KOVREL_free(out);

    Bytes base = secret;
    // The order is secret, then salt; with an empty secret the salt alone is hashed.
    base.insert(base.end(), p->salt->data, p->salt->data + p->salt->length);
    base = digest(c.owf, base);
    // Starts at 1 because the digest above was the first round: 100 iterations mean 99 passes
    // here.
    for (size_t i = 1; i < c.iterations; ++i) {
        base = digest(c.owf, base);
    }
    // The whole last digest is the key: SHA-256 with HMAC-SHA1 uses all 32 bytes, not cut to
    // SHA-1's 20.
    EXPECT_EQ(hmac(c.mac, base, msg), got);
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, CrmfPbmPeer,
                         ::testing::Values(Case{"sha256_hmacsha1_100", NID_SHA256, NID_HMAC_SHA1, 100, 8},
                                           Case{"sha1_hmacsha1_1024", NID_SHA1, NID_HMAC_SHA1, 1024, 8},
                                           Case{"sha256_hmacsha256_1024", NID_SHA256, NID_hmacWithSHA256, 1024, 8},
                                           Case{"sha256_hmacsha1_100000", NID_SHA256, NID_HMAC_SHA1, 100000, 8},
                                           Case{"empty_secret", NID_SHA256, NID_hmacWithSHA256, 1024, 0},
                                           Case{"sha3_256_hmacsha256_1024", NID_SHA3_256, NID_hmacWithSHA256, 1024, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
