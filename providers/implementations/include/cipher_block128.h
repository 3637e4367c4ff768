// The other 16-byte block ciphers of the default provider (ARIA, Camellia,
// SM4) as the generic engine and the GCM and CCM engines take them: one
// description per cipher (key schedule, block functions, its own CBC
// routine if it has one).
#pragma once

#include "ciphercommon.h"

#include "internal/aria.h"
#include "internal/camellia.h"
#include "internal/sm4.h"

#include <kovrel/modes.h>

namespace kvrl::ciphers {

struct AriaDesc {
    using Key = ARIA_KEY;
    static bool set_key(Key *ks, const unsigned char *key, size_t keylen, bool backward) {
        const int bits = static_cast<int>(keylen * 8);
        return (backward ? kvrl_aria_set_decrypt_key(key, bits, ks) : kvrl_aria_set_encrypt_key(key, bits, ks)) == 0;
    }
    static void encrypt(const unsigned char in[16], unsigned char out[16], const void *ks) {
        kvrl_aria_encrypt(in, out, static_cast<const Key *>(ks));
    }
    // ARIA decrypts with the same transform over the turned-around schedule.
    static constexpr block128_f kEncrypt = encrypt;
    static constexpr block128_f kDecrypt = encrypt;
    static constexpr cbc128_f kCbc = nullptr;
};

struct CamelliaDesc {
    using Key = CAMELLIA_KEY;
    static bool set_key(Key *ks, const unsigned char *key, size_t keylen, bool) {
        return kvrl_camellia_set_key(key, static_cast<int>(keylen * 8), ks) == 0;
    }
    static void encrypt(const unsigned char in[16], unsigned char out[16], const void *ks) {
        kvrl_camellia_encrypt(in, out, static_cast<const Key *>(ks));
    }
    static void decrypt(const unsigned char in[16], unsigned char out[16], const void *ks) {
        kvrl_camellia_decrypt(in, out, static_cast<const Key *>(ks));
    }
    static constexpr block128_f kEncrypt = encrypt;
    static constexpr block128_f kDecrypt = decrypt;
    static constexpr cbc128_f kCbc = kvrl_camellia_cbc_encrypt;
};

struct Sm4Desc {
    using Key = SM4_KEY;
    static bool set_key(Key *ks, const unsigned char *key, size_t keylen, bool) {
        return keylen == 16 && kvrl_sm4_set_key(key, ks) == 1;
    }
    static void encrypt(const unsigned char in[16], unsigned char out[16], const void *ks) {
        kvrl_sm4_encrypt(in, out, static_cast<const Key *>(ks));
    }
    static void decrypt(const unsigned char in[16], unsigned char out[16], const void *ks) {
        kvrl_sm4_decrypt(in, out, static_cast<const Key *>(ks));
    }
    static constexpr block128_f kEncrypt = encrypt;
    static constexpr block128_f kDecrypt = decrypt;
    static constexpr cbc128_f kCbc = nullptr;
};

}  // namespace kvrl::ciphers
