// Shared by the ML-KEM and ML-DSA targets: the input's first byte chooses
// the parameter set (its low seven bits mod 3), a form (the parity of
// those bits / 3) and whether the encoding is cut (bit 7); the rest is XORed onto an honest
// encoding of a fixed key, so that the fuzzer starts from valid data and
// every input is reachable.  A rest longer than the encoding extends it;
// with the cut bit the encoding ends where the rest ends.
#pragma once

#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct PqInput {
    int set = 0;        // 0, 1, 2: the smallest to the largest parameter set
    bool form = false;  // the target's second form (a private key, say)
    std::span<const uint8_t> mask;

    explicit PqInput(std::span<const uint8_t> data) {
        if (!data.empty()) {
            const int sel = data[0] & 0x7f;
            set = sel % 3;
            form = (sel / 3) % 2 != 0;
            cut_ = (data[0] & 0x80) != 0;
            mask = data.subspan(1);
        }
    }

    // The honest bytes with the mask applied.
    std::vector<uint8_t> apply(const uint8_t *honest, size_t n) const {
        std::vector<uint8_t> out(honest, honest + n);
        if (cut_ && mask.size() < n) {
            out.resize(mask.size());
        }
        for (size_t i = 0; i < mask.size(); ++i) {
            if (i < out.size()) {
                out[i] ^= mask[i];
            } else {
                out.push_back(mask[i]);
            }
        }
        return out;
    }

    // Whether the result is the honest encoding itself.
    bool unchanged(size_t n) const {
        if (mask.size() > n || (cut_ && mask.size() < n)) {
            return false;
        }
        for (uint8_t b : mask) {
            if (b != 0) {
                return false;
            }
        }
        return true;
    }

  private:
    bool cut_ = false;
};

// A fixed seed of n bytes.
inline std::vector<uint8_t> pq_seed(size_t n, uint8_t salt) {
    std::vector<uint8_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<uint8_t>(i * 29 + salt);
    }
    return s;
}

// A digest through the envelope layer, independent of the schemes' own
// sponges: SHA3-256 (out 32) or SHAKE256 to out's length.
inline bool pq_digest(const char *name, std::span<const uint8_t> a, std::span<const uint8_t> b,
                      std::span<uint8_t> out) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1;
    if (ok && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
        ok = EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
    } else if (ok) {
        unsigned int len = 0;
        ok = EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return ok;
}
