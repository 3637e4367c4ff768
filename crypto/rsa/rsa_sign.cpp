// RSASSA-PKCS1-v1_5 over a digest (RFC 8017 section 8.2): the DigestInfo
// of the digest in a type 1 block, and its verification with optional
// recovery of the digest.
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

using Block = kvrl::bn::ClearedBlock<unsigned char>;

// Turns a digest into an RSA signature and checks such a signature. Both directions rest on one
// encoder, which looks up a fixed prefix by digest id and puts the digest behind it. Signing pads
// and encrypts that encoding. Verification opens the signature, rebuilds the expected encoding and
// compares the bytes, and can also hand the digest back to the caller. The joined MD5 and SHA-1
// pair bypasses the encoder and is signed bare. A key whose method table supplies its own sign or
// verify function is handled by that function instead.
constexpr unsigned kMd5Sha1Len = 36;  // MD5 || SHA-1 of TLS 1.0 and 1.1
constexpr unsigned kMdc2Len = 16;

// DER DigestInfo up to the digest's OCTET STRING contents (RFC 8017 9.2
// note 1, and the object identifiers of their algorithms).
struct Prefix {
    int nid;
    // Count of bytes in use below; shorter prefixes leave a zero tail that must not reach the
    // encoding.
    unsigned char len;
    unsigned char digest_len;  // 0: none for recovery
    unsigned char bytes[19];
};

// clang-format off
constexpr Prefix kPrefixes[] = {
    {NID_MD5, 18, 16, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {NID_SHA1, 15, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {NID_MDC2, 14, 16, {0x30, 0x1c, 0x30, 0x08, 0x06, 0x04, 0x55, 0x08, 0x03, 0x65, 0x05, 0x00, 0x04, 0x10}},
    {NID_RIPEMD160, 15, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14}},
    {NID_MD4, 18, 16, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x03, 0x05, 0x00, 0x04, 0x10}},
    {NID_SHA256, 19, 32, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {NID_SHA384, 19, 48, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {NID_SHA512, 19, 64, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
    {NID_SHA224, 19, 28, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}},
    {NID_SHA512_224, 19, 28, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x05, 0x05, 0x00, 0x04, 0x1c}},
    {NID_SHA512_256, 19, 32, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x06, 0x05, 0x00, 0x04, 0x20}},
    {NID_SHA3_224, 19, 28, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07, 0x05, 0x00, 0x04, 0x1c}},
    {NID_SHA3_256, 19, 32, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08, 0x05, 0x00, 0x04, 0x20}},
    {NID_SHA3_384, 19, 48, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09, 0x05, 0x00, 0x04, 0x30}},
    {NID_SHA3_512, 19, 64, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a, 0x05, 0x00, 0x04, 0x40}},
    {NID_SM3, 18, 0, {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x78, 0x05, 0x00, 0x04, 0x20}},
};
// clang-format on

const Prefix *prefix_of(int nid) noexcept {
    // The result points into the static table, so it stays valid and is not freed. NID_MD5_SHA1
    // has no entry, which is why callers deal with it before they encode.
    for (const Prefix &p : kPrefixes) {
        if (p.nid == nid) {
            return &p;
        }
    }
    return nullptr;
}

// The DigestInfo of m under the digest nid, in a block allocated for the
// caller (who clears and frees it).
[[nodiscard]] int encode_pkcs1(unsigned char **out, unsigned int *out_len, int type, const unsigned char *m,
                               unsigned int m_len) noexcept {
    if (type == NID_UNDEF) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNKNOWN_ALGORITHM_TYPE);
        return 0;
    }
    const Prefix *p = prefix_of(type);
    if (p == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNKNOWN_DIGEST_OBJECT);
        return 0;
    }
    // A length the 32-bit total cannot hold would wrap to a short block.
    if (m_len > UINT_MAX - p->len) {
        // No error is raised here, and as on the other failures out and out_len stay unwritten.
        return 0;
    }
    // SHA-256 gives 19 + 32 = 51 bytes, SHA-1 gives 15 + 20 = 35.
    const unsigned int len = p->len + m_len;
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (buf == nullptr) {
        return 0;
    }
    std::memcpy(buf, p->bytes, p->len);
    // An empty m may be a null pointer, which memcpy must not be given even for zero bytes.
    if (m_len > 0) {
        std::memcpy(buf + p->len, m, m_len);
    }
    *out = buf;
    *out_len = len;
    return 1;
}

}  // namespace

extern "C" {

// Lends out the static prefix, which the caller must not free. For an id without an entry the
// result is null and *len is left as it was.
const unsigned char *kvrl_rsa_digestinfo_prefix(int md_nid, unsigned int *len) {
    const Prefix *p = prefix_of(md_nid);
    if (p == nullptr) {
        return nullptr;
    }
    *len = p->len;
    return p->bytes;
}

int RSA_sign(int type, const unsigned char *m, unsigned int m_len, unsigned char *sigret, unsigned int *siglen,
             RSA *rsa) {
    // The method's function replaces everything below, the length checks included. Its result is
    // folded to 1 for a positive value and 0 for zero or a negative one.
    if (rsa->meth != nullptr && rsa->meth->rsa_sign != nullptr) {
        return kvrl::call_app(rsa->meth->rsa_sign, type, m, m_len, sigret, siglen, static_cast<const RSA *>(rsa)) > 0
                   ? 1
                   : 0;
    }
    // Stays empty for NID_MD5_SHA1, where content keeps pointing at the caller's m; otherwise it
    // owns the encoding that content points into, so it has to outlive the private key operation.
    kvrl::OwnedBlock<> info;
    unsigned int info_len = 0;
    const unsigned char *content = m;
    unsigned int content_len = m_len;
    if (type == NID_MD5_SHA1) {
        // TLS 1.0 and 1.1 sign the two digests without a DigestInfo.
        if (m_len != kMd5Sha1Len) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_MESSAGE_LENGTH);
            return 0;
        }
    } else {
        unsigned char *buf = nullptr;
        if (encode_pkcs1(&buf, &info_len, type, m, m_len) == 0) {
            return 0;
        }
        info.reset(buf);
        content = info.get();
        content_len = info_len;
    }
    int ret = 0;
    const int num = RSA_get_modulus_bytes(rsa);
    // The sum is taken in size_t so that a content_len near UINT_MAX cannot wrap and pass. RFC
    // 8017 asks for 11 bytes beyond the content: the 51 bytes of a SHA-256 DigestInfo need a
    // modulus of at least 62 bytes.
    if (static_cast<size_t>(content_len) + KVRL_RSA_PKCS1_PADDING_SIZE > static_cast<size_t>(num)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
    } else {
        const int len =
            RSA_encrypt_with_private(static_cast<int>(content_len), content, sigret, rsa, KVRL_RSA_PAD_PKCS1);
        // *siglen is written on success alone; zero and negative lengths both leave ret at 0.
        if (len > 0) {
            *siglen = static_cast<unsigned int>(len);
            ret = 1;
        }
    }
    // Reached after success and failure alike, while info still owns the block. The test skips the
    // bare MD5 and SHA-1 case, in which nothing was allocated.
    if (info != nullptr) {
        KOVREL_mem_wipe(info.get(), info_len);
    }
    return ret;
}

// Works in two modes. With rm null, the signature is checked against m and prm_len is not touched.
// With rm set, m and m_len are ignored, and the recovered digest goes to rm, which needs room for
// up to 64 bytes, with its length in *prm_len.
int kvrl_rsa_verify(int type, const unsigned char *m, unsigned int m_len, unsigned char *rm, unsigned int *prm_len,
                    const unsigned char *sigbuf, unsigned int siglen, RSA *rsa) {
    const int num = RSA_get_modulus_bytes(rsa);
    // The length must match exactly, leading zero bytes included: for a 256-byte modulus a
    // 255-byte signature is refused.
    if (siglen != static_cast<unsigned int>(num)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
        return 0;
    }
    Block decrypt(static_cast<size_t>(num));
    if (decrypt.get() == nullptr) {
        return 0;
    }
    // The padding is already stripped from the result, so the content starts at the first byte of
    // decrypt. Empty content counts as a failure too.
    const int len = RSA_recover_with_public(static_cast<int>(siglen), sigbuf, decrypt.get(), rsa, KVRL_RSA_PAD_PKCS1);
    if (len <= 0) {
        return 0;
    }
    const unsigned char *d = decrypt.get();
    const auto dlen = static_cast<unsigned int>(len);
    if (type == NID_MD5_SHA1) {
        if (dlen != kMd5Sha1Len) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
            return 0;
        }
        if (rm != nullptr) {
            std::memcpy(rm, d, kMd5Sha1Len);
            *prm_len = kMd5Sha1Len;
            return 1;
        }
        // Checked before memcmp, which would otherwise read past a shorter m.
        if (m_len != kMd5Sha1Len) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_MESSAGE_LENGTH);
            return 0;
        }
        if (std::memcmp(m, d, kMd5Sha1Len) != 0) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
            return 0;
        }
        return 1;
    }
    // MDC-2 signatures of old may carry the digest as a bare OCTET STRING.
    if (type == NID_MDC2 && dlen == kMdc2Len + 2 && d[0] == 0x04 && d[1] == 0x10) {
        // The form matched here is 18 bytes long, against 14 + 16 = 30 for the full MDC-2
        // encoding, so the two cannot be confused. The digest starts after the two leading bytes.
        if (rm != nullptr) {
            std::memcpy(rm, d + 2, kMdc2Len);
            *prm_len = kMdc2Len;
            return 1;
        }
        if (m_len != kMdc2Len) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_MESSAGE_LENGTH);
            return 0;
        }
        if (std::memcmp(m, d + 2, kMdc2Len) != 0) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
            return 0;
        }
        return 1;
    }
    if (rm != nullptr) {
        const Prefix *p = prefix_of(type);
        // SM3 is in the table with digest_len 0, so it can be verified against a given m but not
        // recovered.
        if (p == nullptr || p->digest_len == 0) {
            return 0;
        }
        // Keeps the subtraction below from pointing in front of the block.
        if (dlen < p->digest_len) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_DIGEST_LENGTH);
            return 0;
        }
        // The tail of the block is only a candidate until the comparison below succeeds. For
        // SHA-256 with dlen 51, m becomes d + 19 and the first 19 bytes still have to equal the
        // prefix.
        m = d + dlen - p->digest_len;
        m_len = p->digest_len;
    }
    // Re-encode and compare: a decoder of DigestInfo would accept what the
    // encoding does not allow.
    kvrl::OwnedBlock<> info;
    unsigned int info_len = 0;
    unsigned char *buf = nullptr;
    if (encode_pkcs1(&buf, &info_len, type, m, m_len) == 0) {
        return 0;
    }
    info.reset(buf);
    // Lengths are compared first, so memcmp stays within both buffers and surplus bytes around the
    // encoding are refused. The result must be taken before the wipe on the next line.
    const bool same = info_len == dlen && std::memcmp(info.get(), d, dlen) == 0;
    KOVREL_mem_wipe(info.get(), info_len);
    if (!same) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
        return 0;
    }
    if (rm != nullptr) {
        // m points into decrypt here, so the copy has to happen before that block goes away.
        // Coming after the comparison, it leaves rm untouched when the signature is bad.
        std::memcpy(rm, m, m_len);
        *prm_len = m_len;
    }
    return 1;
}

int RSA_verify_digest(int type, const unsigned char *m, unsigned int m_len, const unsigned char *sigbuf,
                      unsigned int siglen, RSA *rsa) {
    if (rsa->meth != nullptr && rsa->meth->rsa_verify != nullptr) {
        // Handed back as the method returned it, without the folding to 0 or 1 that RSA_sign does.
        return kvrl::call_app(rsa->meth->rsa_verify, type, m, m_len, sigbuf, siglen, static_cast<const RSA *>(rsa));
    }
    // The null rm selects comparison against m.
    return kvrl_rsa_verify(type, m, m_len, nullptr, nullptr, sigbuf, siglen, rsa);
}

}  // extern "C"
