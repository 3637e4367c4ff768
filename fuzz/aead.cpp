// AEAD decryption (GCM, CCM and OCB over AES, SIV over the provider's
// AES-CBC and AES-CTR) with key, nonce, associated data, ciphertext and
// tag taken from the input:
// - a tag verifies only when it is the tag that encrypting the plaintext
//   the decryption produced gives;
// - encryption then decryption gives the message back, and a tag with one
//   bit changed is refused;
// - a message processed in two pieces gives what one piece gives;
// - every output buffer has exactly its size, so AddressSanitizer sees a
//   write past it.
//
// Input: mode, sizes and positions in the first six bytes, then key, nonce,
// tag and associated data; the rest is the message.
#include "fuzz/fuzz.h"

#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/modes.h>

#include "internal/aes.h"
#include "internal/cmac.h"
#include "internal/mem.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
    std::span<const uint8_t> rest;
    bool take(size_t n, Bytes &out) {
        if (rest.size() < n) {
            return false;
        }
        out.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        rest = rest.subspan(n);
        return true;
    }
};

struct Case {
    unsigned mode, nonce_param, tag_param, split, flip;
    Bytes key, nonce, tag, aad, msg;
    AES_KEY enc, dec;
};

// Flips the bit that the input chose in a copy of tag.
Bytes flipped(const Bytes &tag, unsigned flip) {
    Bytes t = tag;
    if (!t.empty()) {
        t[(flip >> 3) % t.size()] ^= static_cast<uint8_t>(1u << (flip & 7));
    }
    return t;
}

// ---------------------------------------------------------------------------
// GCM: any IV length but 0, tags of 1 to 16 bytes; data in any pieces.

struct GcmResult {
    Bytes out, tag;
    int verdict = -9;
};

// One pass; split cuts the associated data and the message each into two
// calls.  With a tag to check, verdict is finish's answer.
GcmResult gcm_pass(const Case &c, const Bytes &in, bool enc, const Bytes *check, size_t split) {
    GcmResult r;
    r.out.resize(in.size());
    GCM128_CONTEXT gcm;
    CRYPTO_gcm128_init(&gcm, &c.enc, kvrl_aes_encrypt);
    if (CRYPTO_gcm128_setiv(&gcm, c.nonce.data(), c.nonce.size()) != 0) {
        FUZZ_CHECK(c.nonce.empty());
        FUZZ_CHECK(CRYPTO_gcm128_finish(&gcm, c.tag.data(), c.tag.size()) == -1);
        return r;
    }
    const size_t asplit = c.aad.empty() ? 0 : split % (c.aad.size() + 1);
    FUZZ_CHECK(CRYPTO_gcm128_aad(&gcm, c.aad.data(), asplit) == 0);
    FUZZ_CHECK(CRYPTO_gcm128_aad(&gcm, c.aad.data() + asplit, c.aad.size() - asplit) == 0);
    const size_t msplit = in.empty() ? 0 : split % (in.size() + 1);
    auto step = enc ? CRYPTO_gcm128_encrypt : CRYPTO_gcm128_decrypt;
    FUZZ_CHECK(step(&gcm, in.data(), r.out.data(), msplit) == 0);
    FUZZ_CHECK(step(&gcm, in.data() + msplit, r.out.data() + msplit, in.size() - msplit) == 0);
    if (check != nullptr) {
        r.verdict = CRYPTO_gcm128_finish(&gcm, check->data(), check->size());
    } else {
        r.tag.resize(16);
        CRYPTO_gcm128_tag(&gcm, r.tag.data(), r.tag.size());
    }
    return r;
}

void gcm(const Case &c) {
    const size_t taglen = c.tag.size();
    const bool valid_len = taglen >= 1 && taglen <= 16;
    // The input's ciphertext and tag.
    const GcmResult d = gcm_pass(c, c.msg, false, &c.tag, c.split);
    if (c.nonce.empty()) {
        return;
    }
    const GcmResult again = gcm_pass(c, d.out, true, nullptr, 0);
    FUZZ_CHECK(again.out == c.msg);
    const bool same = valid_len && std::memcmp(again.tag.data(), c.tag.data(), taglen) == 0;
    FUZZ_CHECK(d.verdict == (valid_len ? (same ? 0 : 1) : -1));
    // The message encrypted, in two pieces and in one.
    const GcmResult e = gcm_pass(c, c.msg, true, nullptr, c.split);
    const GcmResult whole = gcm_pass(c, c.msg, true, nullptr, 0);
    FUZZ_CHECK(e.out == whole.out && e.tag == whole.tag);
    const Bytes tag(e.tag.begin(), e.tag.begin() + static_cast<std::ptrdiff_t>(valid_len ? taglen : 16));
    const GcmResult back = gcm_pass(c, e.out, false, &tag, c.split >> 4);
    FUZZ_CHECK(back.verdict == 0 && back.out == c.msg);
    const Bytes wrong = flipped(tag, c.flip);
    FUZZ_CHECK(gcm_pass(c, e.out, false, &wrong, 0).verdict == 1);
}

// ---------------------------------------------------------------------------
// CCM: M even from 4 to 16, L from 2 to 8, the nonce 15 - L bytes; one call.

struct CcmResult {
    Bytes out, tag;
    int ret = -9;
};

CcmResult ccm_pass(const Case &c, unsigned M, unsigned L, const Bytes &in, bool enc) {
    CcmResult r;
    r.out.resize(in.size());
    CCM128_CONTEXT ccm;
    CRYPTO_ccm128_init(&ccm, M, L, &c.enc, kvrl_aes_encrypt);
    const int set = CRYPTO_ccm128_setiv(&ccm, c.nonce.data(), c.nonce.size(), in.size());
    FUZZ_CHECK(set == (c.nonce.size() < 15 - L ? -1 : 0));
    if (set != 0) {
        return r;
    }
    CRYPTO_ccm128_aad(&ccm, c.aad.data(), c.aad.size());
    r.ret = (enc ? CRYPTO_ccm128_encrypt : CRYPTO_ccm128_decrypt)(&ccm, in.data(), r.out.data(), in.size());
    r.tag.resize(M);
    FUZZ_CHECK(CRYPTO_ccm128_tag(&ccm, r.tag.data(), M + 1) == 0);  // only the tag's own length
    FUZZ_CHECK(CRYPTO_ccm128_tag(&ccm, r.tag.data(), M) == M);
    return r;
}

void ccm(const Case &c) {
    const unsigned M = 4 + 2 * (c.tag_param % 7), L = 2 + (c.nonce_param / 16) % 7;
    if (L < 8 && c.msg.size() >> (8 * L) != 0) {
        return;  // the length does not fit L bytes
    }
    const CcmResult d = ccm_pass(c, M, L, c.msg, false);
    if (d.ret == -9) {
        return;
    }
    FUZZ_CHECK(d.ret == 0);
    // The tag the decryption computed is the tag of its plaintext.
    const CcmResult again = ccm_pass(c, M, L, d.out, true);
    FUZZ_CHECK(again.ret == 0 && again.out == c.msg && again.tag == d.tag);
    const CcmResult e = ccm_pass(c, M, L, c.msg, true);
    const CcmResult back = ccm_pass(c, M, L, e.out, false);
    FUZZ_CHECK(back.ret == 0 && back.out == c.msg && back.tag == e.tag);
    FUZZ_CHECK(CRYPTO_mem_differ(back.tag.data(), flipped(e.tag, c.flip).data(), M) != 0);
}

// ---------------------------------------------------------------------------
// OCB: nonces of 1 to 15 bytes, tags of 1 to 16; pieces of whole blocks.

struct OcbResult {
    Bytes out, tag;
    int verdict = -9;
};

OcbResult ocb_pass(const Case &c, size_t taglen, const Bytes &in, bool enc, const Bytes *check, size_t split) {
    OcbResult r;
    r.out.resize(in.size());
    OCB128_CONTEXT ocb;
    FUZZ_CHECK(CRYPTO_ocb128_init(&ocb, &c.enc, &c.dec, kvrl_aes_encrypt, kvrl_aes_decrypt, nullptr) == 1);
    const bool valid = !c.nonce.empty() && c.nonce.size() <= 15 && taglen >= 1 && taglen <= 16;
    const int set = CRYPTO_ocb128_setiv(&ocb, c.nonce.data(), c.nonce.size(), taglen);
    FUZZ_CHECK(set == (valid ? 1 : -1));
    if (set == 1) {
        const size_t asplit = 16 * (split % (c.aad.size() / 16 + 1));
        FUZZ_CHECK(CRYPTO_ocb128_aad(&ocb, c.aad.data(), asplit) == 1);
        FUZZ_CHECK(CRYPTO_ocb128_aad(&ocb, c.aad.data() + asplit, c.aad.size() - asplit) == 1);
        const size_t msplit = 16 * (split % (in.size() / 16 + 1));
        auto step = enc ? CRYPTO_ocb128_encrypt : CRYPTO_ocb128_decrypt;
        FUZZ_CHECK(step(&ocb, in.data(), r.out.data(), msplit) == 1);
        FUZZ_CHECK(step(&ocb, in.data() + msplit, r.out.data() + msplit, in.size() - msplit) == 1);
        if (check != nullptr) {
            r.verdict = CRYPTO_ocb128_finish(&ocb, check->data(), check->size());
        } else {
            r.tag.resize(taglen);
            FUZZ_CHECK(CRYPTO_ocb128_tag(&ocb, r.tag.data(), taglen) == 1);
        }
    }
    CRYPTO_ocb128_cleanup(&ocb);
    return r;
}

void ocb(const Case &c) {
    const size_t taglen = c.tag.size();
    const OcbResult d = ocb_pass(c, taglen, c.msg, false, &c.tag, c.split);
    if (d.verdict == -9) {
        return;
    }
    const OcbResult again = ocb_pass(c, taglen, d.out, true, nullptr, 0);
    FUZZ_CHECK(again.out == c.msg);
    FUZZ_CHECK(d.verdict == (again.tag == c.tag ? 0 : 1));
    const OcbResult e = ocb_pass(c, taglen, c.msg, true, nullptr, c.split);
    const OcbResult whole = ocb_pass(c, taglen, c.msg, true, nullptr, 0);
    FUZZ_CHECK(e.out == whole.out && e.tag == whole.tag);
    const OcbResult back = ocb_pass(c, taglen, e.out, false, &e.tag, c.split >> 4);
    FUZZ_CHECK(back.verdict == 0 && back.out == c.msg);
    const Bytes wrong = flipped(e.tag, c.flip);
    FUZZ_CHECK(ocb_pass(c, taglen, e.out, false, &wrong, 0).verdict == 1);
}

// ---------------------------------------------------------------------------
// SIV: up to three associated-data strings, a 16-byte tag.

struct SivResult {
    Bytes out, tag;
    int ret = -9;
};

// The provider's AES-CBC and AES-CTR of the case's key size, for the SIV
// context (S2V's CMAC runs on the CBC cipher).
struct SivCiphers {
    EVP_CIPHER *cbc, *ctr;
    explicit SivCiphers(size_t key_bytes) {
        const std::string bits = std::to_string(8 * key_bytes);
        cbc = EVP_CIPHER_fetch(nullptr, ("AES-" + bits + "-CBC").c_str(), nullptr);
        ctr = EVP_CIPHER_fetch(nullptr, ("AES-" + bits + "-CTR").c_str(), nullptr);
        FUZZ_CHECK(cbc != nullptr && ctr != nullptr);
    }
    ~SivCiphers() {
        EVP_CIPHER_free(cbc);
        EVP_CIPHER_free(ctr);
    }
    SivCiphers(const SivCiphers &) = delete;
    SivCiphers &operator=(const SivCiphers &) = delete;
};

SivResult siv_pass(const Case &c, const SivCiphers &ciphers, const Bytes &k1, const Bytes &in, const Bytes *tag) {
    SivResult r;
    r.out.resize(in.size());
    Bytes key = k1;
    key.insert(key.end(), c.key.begin(), c.key.end());
    SIV128_CONTEXT *siv =
        kvrl_siv128_new(key.data(), static_cast<int>(c.key.size()), ciphers.cbc, ciphers.ctr, nullptr, nullptr);
    FUZZ_CHECK(siv != nullptr);
    const size_t pieces = c.split % 4, cut = c.aad.size() / 3;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t from = i * cut, n = i + 1 == pieces ? c.aad.size() - from : cut;
        FUZZ_CHECK(kvrl_siv128_aad(siv, c.aad.data() + from, n) == 1);
    }
    if (tag != nullptr) {
        FUZZ_CHECK(kvrl_siv128_set_tag(siv, tag->data(), tag->size()) == 1);
        r.ret = kvrl_siv128_decrypt(siv, in.data(), r.out.data(), in.size());
    } else {
        r.ret = kvrl_siv128_encrypt(siv, in.data(), r.out.data(), in.size());
        r.tag.resize(16);
        FUZZ_CHECK(kvrl_siv128_get_tag(siv, r.tag.data(), 16) == 1);
    }
    FUZZ_CHECK(kvrl_siv128_finish(siv) == (r.ret == 1 ? 0 : -1));
    kvrl_siv128_cleanup(siv);
    KVRL_FREE(siv);
    return r;
}

// What a SIV decryption under tag produces before the check, by the
// definition: CTR under K2 from the tag with bits 63 and 31 cleared.
Bytes siv_plaintext(const Case &c, const Bytes &ct, const Bytes &tag) {
    unsigned char q[16], ecount[16] = {};
    unsigned num = 0;
    std::memcpy(q, tag.data(), 16);
    q[8] &= 0x7f;
    q[12] &= 0x7f;
    Bytes out(ct.size());
    CRYPTO_ctr128_encrypt(ct.data(), out.data(), ct.size(), &c.enc, q, ecount, &num, kvrl_aes_encrypt);
    return out;
}

void siv(const Case &c) {
    // K1 (the MAC key) from the nonce bytes, padded; K2 is the case's key.
    Bytes k1 = c.nonce;
    k1.resize(c.key.size());
    const SivCiphers mac(c.key.size());
    const SivResult d = siv_pass(c, mac, k1, c.msg, &c.tag);
    const Bytes pt = siv_plaintext(c, c.msg, c.tag);
    const SivResult again = siv_pass(c, mac, k1, pt, nullptr);
    FUZZ_CHECK(again.ret == 1 && d.ret == (again.tag == c.tag ? 1 : 0));
    // A refused message leaves nothing of its plaintext.
    FUZZ_CHECK(d.out == (d.ret == 1 ? pt : Bytes(pt.size(), 0)));
    const SivResult e = siv_pass(c, mac, k1, c.msg, nullptr);
    FUZZ_CHECK(e.ret == 1);
    const SivResult back = siv_pass(c, mac, k1, e.out, &e.tag);
    FUZZ_CHECK(back.ret == 1 && back.out == c.msg);
    const Bytes wrong = flipped(e.tag, c.flip);
    const SivResult refused = siv_pass(c, mac, k1, e.out, &wrong);
    FUZZ_CHECK(refused.ret == 0 && refused.out == Bytes(refused.out.size(), 0));
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 6) {
        return;
    }
    Case c;
    c.mode = data[0] & 3;
    const unsigned key_bytes = 16 + 8 * ((data[0] >> 2) % 3);
    c.nonce_param = data[1];
    c.tag_param = data[2];
    const size_t aad_len = data[3];
    c.split = data[4];
    c.flip = data[5];
    const size_t nonce_len = c.mode == 0 ? c.nonce_param % 65 : c.nonce_param % 17;
    const size_t tag_len = c.mode == 3 ? 16 : c.tag_param % 18;
    Input in{data.subspan(6)};
    if (!in.take(key_bytes, c.key) || !in.take(nonce_len, c.nonce) || !in.take(tag_len, c.tag) ||
        !in.take(aad_len < in.rest.size() ? aad_len : in.rest.size(), c.aad)) {
        return;
    }
    c.msg.assign(in.rest.begin(), in.rest.end());
    const int bits = static_cast<int>(8 * key_bytes);
    FUZZ_CHECK(kvrl_aes_set_encrypt_key(c.key.data(), bits, &c.enc) == 0);
    FUZZ_CHECK(kvrl_aes_set_decrypt_key(c.key.data(), bits, &c.dec) == 0);
    switch (c.mode) {
    case 0:
        gcm(c);
        break;
    case 1:
        ccm(c);
        break;
    case 2:
        ocb(c);
        break;
    default:
        siv(c);
        break;
    }
}
