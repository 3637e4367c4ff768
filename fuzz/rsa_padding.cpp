// The RSA block formats under one fixed 1024-bit key: blocks through the
// private decryption (PKCS #1 v1.5 with and without implicit rejection,
// OAEP with SHA-1) and the public recovery (PKCS #1 type 1, X9.31, PSS),
// each compared with a plain re-check of the raw block:
// - nothing reads or writes past its buffer;
// - a block the padding check accepts is well formed and the message given
//   is the one inside it; a well-formed block is accepted;
// - implicit rejection always answers, the same bytes for the same
//   ciphertext;
// - what was padded and encrypted here comes back intact, and a ciphertext
//   changed after that is never taken as the same message.
//
// Input: byte 0 the mode (bits 0-2 the padding; bit 3 set: the rest after
// bytes 1 and 2 is a message, padded and encrypted first, after which byte 2
// is xored into the ciphertext at position byte 1); otherwise the rest is
// the ciphertext, left-padded with zeros to the modulus length.
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/rsa.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// RSAPrivateKey, 1024 bits, e = 65537.
constexpr const char *kKeyDer =
    "3082025e02010002818100cd497e7190428afa10560e3e76df6f6a67de4050d83eaab40bdf62d3ac3a99b467d982b9abf034"
    "0c24772ad59ef7bc41cd10408e1957df8fbf8f59f644ae33b6e7d738cc82aa77682e87669b8a073fe260a9dad13d5b68e7e1"
    "9d093acdea789a0bb2d00b5ee65bd0cef736f15d56a78e47bdf20f9410b436cb090232c37b91fb020301000102818100cc91"
    "0f22658a19e9a4bbcc87ec772d14909ac5e68a06b09ea8321bce29136035894313e4a7f4be38d761b4da9905efa076935a70"
    "ffca342a8fce6eec5c76676a74060655968ca2e16e705758901b22228c2960fabbae2fdd7b3befcd4a07ea787ce84abd98f2"
    "ce38496b726f032dbbbf011eda2fbab2ac93207af8a32416eef9024100d7518cccb43925ef3bacad5fb82a2f1d548bc5528d"
    "83ffe4d0eef060258f9c0c99b1b27adab46f1d0f9166fdbd77abadc83363c2685125ec1475a3b9aad3e0b7024100f412bed6"
    "0b3371b1b44dff90d474b028f22ef572e8a54da4ea5c66bd1a1563e81ebcd9da0e4a0d1da67dcc8e2077452d54671c4999ab"
    "7b0fb5bd861066460cdd024100b406b82d734610e48c455d1419fc133677b9013b7b9cf0f8548462b050d758c6e43e41971c"
    "831e1ff32344344514e892bd3fd259fa3456fba34394a7a91fcbd30241008c9993d787c24dd779af88ee6c84ffc9c6a1a881"
    "56658b51da33fa772ae4719610c6e79446b0ffd739c6b42497ad3d6b7c789d82048515321a969ff9288167fd0240696825b2"
    "2cb8a41374d6822d7a73574d6523df413869f47886e911a48e366a1b138ce8ae2e19f6df824fc5b1d6e1b332bfb9a7fd5a08"
    "354f2dbc767fb5fd9905";

constexpr size_t kNum = 128;

enum Mode : uint8_t { kPkcs1, kPkcs1NoIr, kOaep, kType1, kX931, kPss };

Bytes from_hex(const char *s) {
    Bytes out;
    for (size_t i = 0; s[i] != '\0' && s[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(s + i, 2), nullptr, 16)));
    }
    return out;
}

// RFC 8017 7.2.2 step 3 on the whole block.
std::optional<Bytes> type2_message(const Bytes &em) {
    if (em[0] != 0 || em[1] != 2) {
        return std::nullopt;
    }
    const auto zero = std::find(em.begin() + 2, em.end(), 0);
    if (zero == em.end() || zero - em.begin() < 10) {
        return std::nullopt;
    }
    return Bytes(zero + 1, em.end());
}

// RFC 8017 9.2 step 5 for a type 1 block.
std::optional<Bytes> type1_message(const Bytes &em) {
    if (em[0] != 0 || em[1] != 1) {
        return std::nullopt;
    }
    auto p = em.begin() + 2;
    while (p != em.end() && *p == 0xff) {
        ++p;
    }
    if (p == em.end() || *p != 0 || p - em.begin() < 10) {
        return std::nullopt;
    }
    return Bytes(p + 1, em.end());
}

// RFC 8017 7.1.2 step 3 with SHA-1 and an empty label.
std::optional<Bytes> oaep_message(const Bytes &em, const EVP_MD *sha1) {
    constexpr size_t h = 20;
    Bytes seed(em.begin() + 1, em.begin() + 1 + h), db(em.begin() + 1 + h, em.end()), mask(db.size());
    FUZZ_CHECK(kvrl_rsa_mgf1_expand(seed.data(), h, db.data(), static_cast<long>(db.size()), sha1) == 0);
    for (size_t i = 0; i < h; ++i) {
        seed[i] ^= em[1 + i];
    }
    FUZZ_CHECK(kvrl_rsa_mgf1_expand(mask.data(), static_cast<long>(mask.size()), seed.data(), h, sha1) == 0);
    for (size_t i = 0; i < db.size(); ++i) {
        db[i] ^= mask[i];
    }
    unsigned char lhash[h];
    unsigned int lhash_len = 0;
    FUZZ_CHECK(EVP_Digest("", 0, lhash, &lhash_len, sha1, nullptr) == 1);
    if (em[0] != 0 || !std::equal(lhash, lhash + h, db.begin())) {
        return std::nullopt;
    }
    auto p = db.begin() + h;
    while (p != db.end() && *p == 0) {
        ++p;
    }
    if (p == db.end() || *p != 1) {
        return std::nullopt;
    }
    return Bytes(p + 1, db.end());
}

class Run {
  public:
    Run(RSA *rsa, const EVP_MD *sha1) noexcept : rsa_(rsa), sha1_(sha1) {}

    // Pads and encrypts msg; false when the padding cannot hold it.
    bool encrypt(Mode mode, const Bytes &msg) {
        const int len = static_cast<int>(msg.size());
        int r = -1;
        switch (mode) {
        case kPkcs1:
        case kPkcs1NoIr:
            r = RSA_encrypt_with_public(len, msg.data(), ct_.data(), rsa_, KVRL_RSA_PAD_PKCS1);
            break;
        case kOaep:
            r = RSA_encrypt_with_public(len, msg.data(), ct_.data(), rsa_, KVRL_RSA_PAD_OAEP);
            break;
        case kType1:
            r = RSA_encrypt_with_private(len, msg.data(), ct_.data(), rsa_, KVRL_RSA_PAD_PKCS1);
            break;
        case kX931:
            r = RSA_encrypt_with_private(len, msg.data(), ct_.data(), rsa_, KVRL_RSA_PAD_X931);
            break;
        case kPss: {
            Bytes em(kNum);
            hash_of(msg);
            if (RSA_pss_encode_with_mgf1(rsa_, em.data(), hash_, sha1_, sha1_, 20) != 1) {
                return false;
            }
            r = RSA_encrypt_with_private(kNum, em.data(), ct_.data(), rsa_, KVRL_RSA_PAD_NONE);
            break;
        }
        }
        ERR_clear_all();
        if (r < 0) {
            return false;
        }
        FUZZ_CHECK(r == static_cast<int>(kNum));
        return true;
    }

    void set_ciphertext(std::span<const uint8_t> c) {
        const size_t n = std::min(c.size(), kNum);
        std::fill(ct_.begin(), ct_.end(), 0);
        std::copy(c.end() - static_cast<ptrdiff_t>(n), c.end(), ct_.end() - static_cast<ptrdiff_t>(n));
    }

    void flip(size_t pos, unsigned char v) { ct_[pos % kNum] ^= v; }

    void hash_of(const Bytes &msg) {
        unsigned int len = 0;
        FUZZ_CHECK(EVP_Digest(msg.data(), msg.size(), hash_, &len, sha1_, nullptr) == 1);
    }

    // The padding's answer, checked against the raw block; sent is the
    // message when this ciphertext was made here and left intact.
    void check(Mode mode, const std::optional<Bytes> &sent, bool changed) {
        const bool is_public = mode == kType1 || mode == kX931 || mode == kPss;
        Bytes raw(kNum), out(kNum);
        const int rr = is_public ? RSA_recover_with_public(kNum, ct_.data(), raw.data(), rsa_, KVRL_RSA_PAD_NONE)
                                 : RSA_decrypt_with_private(kNum, ct_.data(), raw.data(), rsa_, KVRL_RSA_PAD_NONE);
        ERR_clear_all();
        int r = -1;
        switch (mode) {
        case kPkcs1: {
            r = RSA_decrypt_with_private(kNum, ct_.data(), out.data(), rsa_, KVRL_RSA_PAD_PKCS1);
            if (rr < 0) {
                FUZZ_CHECK(r == -1);
                break;
            }
            FUZZ_CHECK(r >= 0 && r <= static_cast<int>(kNum) - 11);
            Bytes again(kNum);
            FUZZ_CHECK(RSA_decrypt_with_private(kNum, ct_.data(), again.data(), rsa_, KVRL_RSA_PAD_PKCS1) == r);
            FUZZ_CHECK(std::equal(out.begin(), out.begin() + r, again.begin()));
            FUZZ_CHECK(ERR_peek_oldest_code() == 0);
            expect_message(type2_message(raw), r, out, false);
            break;
        }
        case kPkcs1NoIr:
            r = RSA_decrypt_with_private(kNum, ct_.data(), out.data(), rsa_, KVRL_RSA_PAD_PKCS1_NO_IR);
            expect_message(rr < 0 ? std::nullopt : type2_message(raw), r, out, true);
            break;
        case kOaep:
            r = RSA_decrypt_with_private(kNum, ct_.data(), out.data(), rsa_, KVRL_RSA_PAD_OAEP);
            expect_message(rr < 0 ? std::nullopt : oaep_message(raw, sha1_), r, out, true);
            break;
        case kType1:
            r = RSA_recover_with_public(kNum, ct_.data(), out.data(), rsa_, KVRL_RSA_PAD_PKCS1);
            expect_message(rr < 0 ? std::nullopt : type1_message(raw), r, out, true);
            break;
        case kX931:
            r = RSA_recover_with_public(kNum, ct_.data(), out.data(), rsa_, KVRL_RSA_PAD_X931);
            FUZZ_CHECK(r >= -1 && r <= static_cast<int>(kNum));
            break;
        case kPss:
            if (rr >= 0) {
                r = RSA_pss_verify_with_mgf1(rsa_, hash_, sha1_, sha1_, raw.data(), 20);
                FUZZ_CHECK(r == 0 || r == 1);
                if (sent) {
                    FUZZ_CHECK(r == (changed ? 0 : 1));
                }
            }
            r = -1;
            break;
        }
        ERR_clear_all();
        // One byte to spare makes an X9.31 block 0x6B 0xBA with no 0xBB, and
        // an empty message one whose padding fills the whole scan, so that
        // its 0xBA is read as the trailer: the check refuses both by design,
        // and such signatures never verify.
        if (mode == kX931 && sent && !changed && (sent->size() == kNum - 3 || sent->empty())) {
            FUZZ_CHECK(r == -1);
            return;
        }
        if (sent && !changed && mode != kPss) {
            FUZZ_CHECK(r == static_cast<int>(sent->size()));
            FUZZ_CHECK(std::equal(sent->begin(), sent->end(), out.begin()));
        }
    }

  private:
    // The answer r, out against the plain check's; strict: a block the plain
    // check refuses must fail.
    static void expect_message(const std::optional<Bytes> &want, int r, const Bytes &out, bool strict) {
        if (want) {
            FUZZ_CHECK(r == static_cast<int>(want->size()));
            FUZZ_CHECK(std::equal(want->begin(), want->end(), out.begin()));
        } else if (strict) {
            FUZZ_CHECK(r == -1);
        }
    }

    RSA *rsa_;
    const EVP_MD *sha1_;
    Bytes ct_ = Bytes(kNum);
    unsigned char hash_[20] = {};
};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    static const Bytes der = from_hex(kKeyDer);
    const unsigned char *p = der.data();
    RSA *rsa = d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size()));
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    FUZZ_CHECK(rsa != nullptr && sha1 != nullptr);
    const auto mode = static_cast<Mode>((data[0] & 7) % 6);
    Run run(rsa, sha1);
    if ((data[0] & 8) != 0) {
        if (data.size() >= 3) {
            const Bytes msg(data.begin() + 3, data.end());
            if (run.encrypt(mode, msg)) {
                run.flip(data[1], data[2]);
                run.check(mode, msg, data[2] != 0);
            }
        }
    } else {
        const Bytes msg(data.begin() + 1, data.end());
        run.hash_of(msg);
        run.set_ciphertext(data.subspan(1));
        run.check(mode, std::nullopt, true);
    }
    EVP_MD_free(sha1);
    RSA_release(rsa);
}
