// Test support for the modes: AES keys as the modes take them, and a
// counting block function.
#pragma once

#include "internal/aes.h"

#include <cstring>
#include <vector>

namespace kvrl_test {

struct AesKeys {
    AES_KEY enc, dec;
    const kvrl::aes::Form &form;
    explicit AesKeys(const std::vector<unsigned char> &key, const kvrl::aes::Form &f = kvrl::aes::kTable) : form(f) {
        f.set_encrypt_key(key.data(), int(key.size() * 8), &enc);
        f.set_decrypt_key(key.data(), int(key.size() * 8), &dec);
    }
};

// The bits of a bit string of `bits` bits held in bytes, most significant first.
inline std::vector<unsigned char> mask_bits(std::vector<unsigned char> v, size_t bits) {
    v.resize((bits + 7) / 8);
    if (bits % 8 != 0) {
        v.back() = static_cast<unsigned char>(v.back() & (0xFF00u >> (bits % 8)));
    }
    return v;
}

}  // namespace kvrl_test
