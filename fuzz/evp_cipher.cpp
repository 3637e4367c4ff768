// Every cipher of the default and legacy providers through the envelope
// layer, with the cipher, key, IV and message taken from the input:
// - sealing in one update and in two pieces gives the same bytes and tag
//   (where the cipher takes pieces as one message: an XTS update is a data
//   unit, a key-wrap update a wrap);
// - opening what was sealed gives the message back (with the tag for an
//   AEAD cipher), and an AEAD tag with one bit changed is refused;
// - opening the input's own bytes as a ciphertext (with a tag from the
//   input) may fail but gives nothing that could not have been sealed;
// - every output buffer has exactly the size the envelope promises (the
//   input plus one block at an update, one block at the final; a key wrap
//   the input plus 16 bytes), so AddressSanitizer sees a write past it.
//
// Input: byte 0 picks the cipher (every name the two providers offer, in
// sorted order), byte 1 the split point and whether padding is off, then
// the key and IV (the cipher's lengths) and 16 tag bytes; the rest is the
// message.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kTagBytes = 16;

struct Ctx {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(c); }
    Ctx() = default;
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
};

struct Setup {
    const EVP_CIPHER *cipher;
    const uint8_t *key;
    const uint8_t *iv;
    bool no_padding;
    bool aead;
    bool wrap;
    size_t block;
};

// What one direction gave: ok, the bytes, and the tag after a seal.
struct Result {
    bool ok = false;
    Bytes out;
    Bytes tag;
};

// One update into a buffer of exactly the promised size; appends to out.
bool update(const Setup &s, EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t inl, Bytes &out) {
    Bytes buf(inl + (s.wrap ? 16 : s.block));
    int n = 0;
    if (EVP_CipherUpdate(ctx, buf.data(), &n, in, static_cast<int>(inl)) != 1) {
        return false;
    }
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    return true;
}

// Runs a whole message in one direction, split at split (0: one update);
// a tag is given to an opening and read after a sealing.
Result run(const Setup &s, bool enc, const Bytes &in, size_t split, const Bytes *tag) {
    Result r;
    Ctx ctx;
    if (ctx.c == nullptr || EVP_CipherInit_ex2(ctx.c, s.cipher, s.key, s.iv, enc ? 1 : 0, nullptr) != 1) {
        return r;
    }
    if (s.no_padding) {
        EVP_CIPHER_CTX_set_padding(ctx.c, 0);
    }
    if (!enc && tag != nullptr &&
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag->size()),
                            const_cast<uint8_t *>(tag->data())) != 1) {
        return r;
    }
    if (split == 0 || split >= in.size()) {
        if (!update(s, ctx.c, in.data(), in.size(), r.out)) {
            return r;
        }
    } else if (!update(s, ctx.c, in.data(), split, r.out) ||
               !update(s, ctx.c, in.data() + split, in.size() - split, r.out)) {
        return r;
    }
    Bytes fin(s.block);
    int n = 0;
    if (EVP_CipherFinal_ex(ctx.c, fin.data(), &n) != 1) {
        return r;
    }
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= fin.size());
    r.out.insert(r.out.end(), fin.begin(), fin.begin() + n);
    if (enc && s.aead) {
        // A cipher that tells its tag length only once a tag was set
        // (ChaCha20-Poly1305) gives its whole tag of 16 bytes.
        int t = EVP_CIPHER_CTX_get_tag_length(ctx.c);
        t = t > 0 ? t : 16;
        r.tag.resize(static_cast<size_t>(t));
        if (EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_GET_TAG, t, r.tag.data()) != 1) {
            r.tag.clear();
        }
    }
    r.ok = true;
    return r;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    const std::vector<std::string> &names = fuzz_params::names_of(EVP_CIPHER_do_all_provided, EVP_CIPHER_get0_name);
    if (data.size() < 2 || names.empty()) {
        return;
    }
    const std::string &name = names[data[0] % names.size()];
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    FUZZ_CHECK(cipher != nullptr);
    const size_t keylen = static_cast<size_t>(std::max(EVP_CIPHER_get_key_length(cipher), 0));
    const size_t ivlen = static_cast<size_t>(std::max(EVP_CIPHER_get_iv_length(cipher), 0));
    const int mode = EVP_CIPHER_get_mode(cipher);
    const size_t head = 2 + keylen + ivlen + kTagBytes;
    if (data.size() >= head) {
        const Setup s{cipher, data.data() + 2, ivlen > 0 ? data.data() + 2 + keylen : nullptr, (data[1] & 0x80) != 0,
                      // RC4-HMAC-MD5 carries its MAC only inside TLS records.
                      (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0 && name != "RC4-HMAC-MD5",
                      mode == EVP_CIPH_WRAP_MODE, static_cast<size_t>(std::max(EVP_CIPHER_get_block_size(cipher), 1))};
        const Bytes tag_in(data.begin() + static_cast<std::ptrdiff_t>(head - kTagBytes),
                           data.begin() + static_cast<std::ptrdiff_t>(head));
        const Bytes msg(data.begin() + static_cast<std::ptrdiff_t>(head), data.end());
        const size_t split = msg.empty() ? 0 : (data[1] & 0x7F) % (msg.size() + 1);

        const Result sealed = run(s, true, msg, 0, nullptr);
        if (sealed.ok) {
            // In pieces: where the cipher takes pieces at all, the same
            // (every XTS update is a data unit of its own, every update of
            // the Triple-DES wrap a wrap of its own).
            const Result pieces = run(s, true, msg, split, nullptr);
            if (pieces.ok && mode != EVP_CIPH_XTS_MODE && !s.wrap) {
                FUZZ_CHECK(pieces.out == sealed.out);
                FUZZ_CHECK(pieces.tag == sealed.tag);
            }
            const Result opened = run(s, false, sealed.out, 0, s.aead && !sealed.tag.empty() ? &sealed.tag : nullptr);
            FUZZ_CHECK(opened.ok);
            FUZZ_CHECK(opened.out == msg);
            if (s.aead && !sealed.tag.empty()) {
                Bytes bad = sealed.tag;
                bad[0] ^= 1;
                FUZZ_CHECK(!run(s, false, sealed.out, 0, &bad).ok);
            }
        }
        // The input as a ciphertext: whatever it opens to seals back to it
        // where sealing is deterministic (an AEAD cipher only opens what
        // its tag vouches for; the Triple-DES wrap draws a fresh IV).
        Bytes tag = tag_in;
        if (s.aead && sealed.ok) {
            tag.resize(sealed.tag.size());
        }
        const Result garbage = run(s, false, msg, split, s.aead ? &tag : nullptr);
        if (garbage.ok && sealed.ok && run(s, true, msg, 0, nullptr).out == sealed.out) {
            const Result back = run(s, true, garbage.out, split, nullptr);
            FUZZ_CHECK(back.ok);
            FUZZ_CHECK(back.out == msg);
            FUZZ_CHECK(!s.aead || back.tag == tag);
        }
        ERR_clear_all();
    }
    EVP_CIPHER_free(cipher);
    ERR_clear_all();
}
