// The 128-bit block ciphers as the modes take them: a block function for
// each direction over an opaque key schedule, and the cipher's own CBC
// routine where it has one.  The vector loaders of the modes and of CMAC
// run the same files over each cipher through this.
#pragma once

#include "internal/aes.h"
#include "internal/aria.h"
#include "internal/camellia.h"
#include "internal/cpu.h"
#include "internal/seed.h"
#include "internal/sm4.h"

#include <kovrel/modes.h>

#include <ostream>
#include <vector>

namespace kvrl_test {

enum class BlockCipher {
    AesTable,     // the table family of AES
    AesSelected,  // the AES family the capability word selects for the modes
    Aria,
    Camellia,
    Seed,
    Sm4,
};

inline const char *cipher_name(BlockCipher c) {
    switch (c) {
    case BlockCipher::AesTable:
        return "aes_table";
    case BlockCipher::AesSelected:
        return "aes_selected";
    case BlockCipher::Aria:
        return "aria";
    case BlockCipher::Camellia:
        return "camellia";
    case BlockCipher::Seed:
        return "seed";
    case BlockCipher::Sm4:
        return "sm4";
    default:
        return "?";
    }
}

namespace cipher128_detail {

inline void aria_block(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_aria_encrypt(in, out, static_cast<const ARIA_KEY *>(key));
}
inline void camellia_enc(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_camellia_encrypt(in, out, static_cast<const CAMELLIA_KEY *>(key));
}
inline void camellia_dec(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_camellia_decrypt(in, out, static_cast<const CAMELLIA_KEY *>(key));
}
inline void seed_enc(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_seed_encrypt(in, out, static_cast<const SEED_KEY *>(key));
}
inline void seed_dec(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_seed_decrypt(in, out, static_cast<const SEED_KEY *>(key));
}
inline void seed_cbc(const unsigned char *in, unsigned char *out, size_t len, const void *key, unsigned char ivec[16],
                     int enc) {
    kvrl_seed_cbc_encrypt(in, out, len, static_cast<const SEED_KEY *>(key), ivec, enc);
}
inline void sm4_enc(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_sm4_encrypt(in, out, static_cast<const SM4_KEY *>(key));
}
inline void sm4_dec(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_sm4_decrypt(in, out, static_cast<const SM4_KEY *>(key));
}

}  // namespace cipher128_detail

// The encryption and decryption schedules of one key.  ok() is false when
// the cipher refuses the key's length; the schedules then must not be used.
// The record points into itself, so it is neither copied nor moved.
class CipherKeys {
  public:
    CipherKeys(BlockCipher c, const std::vector<unsigned char> &key) {
        namespace d = cipher128_detail;
        const int bits = static_cast<int>(key.size() * 8);
        switch (c) {
        case BlockCipher::AesTable:
        case BlockCipher::AesSelected: {
            const kvrl::aes::Form &f =
                c == BlockCipher::AesTable ? kvrl::aes::kTable : kvrl::aes::for_modes(kvrl_cpu_caps());
            // The vector family's setters check nothing.
            ok_ = bits == 128 || bits == 192 || bits == 256;
            if (ok_) {
                ok_ = f.set_encrypt_key(key.data(), bits, &aes_[0]) == 0 &&
                      f.set_decrypt_key(key.data(), bits, &aes_[1]) == 0;
            }
            set(f.encrypt, &aes_[0], f.decrypt, &aes_[1], f.cbc);
            break;
        }
        case BlockCipher::Aria:
            ok_ = kvrl_aria_set_encrypt_key(key.data(), bits, &aria_[0]) == 0 &&
                  kvrl_aria_set_decrypt_key(key.data(), bits, &aria_[1]) == 0;
            set(d::aria_block, &aria_[0], d::aria_block, &aria_[1], nullptr);
            break;
        case BlockCipher::Camellia:
            ok_ = kvrl_camellia_set_key(key.data(), bits, &camellia_) == 0;
            set(d::camellia_enc, &camellia_, d::camellia_dec, &camellia_, kvrl_camellia_cbc_encrypt);
            break;
        case BlockCipher::Seed:
            ok_ = key.size() == SEED_KEY_LENGTH;
            if (ok_) {
                kvrl_seed_set_key(key.data(), &seed_);
            }
            set(d::seed_enc, &seed_, d::seed_dec, &seed_, d::seed_cbc);
            break;
        case BlockCipher::Sm4:
            ok_ = key.size() == 16 && kvrl_sm4_set_key(key.data(), &sm4_) == 1;
            set(d::sm4_enc, &sm4_, d::sm4_dec, &sm4_, nullptr);
            break;
        default:
            ok_ = false;
            break;
        }
    }
    CipherKeys(const CipherKeys &) = delete;
    CipherKeys &operator=(const CipherKeys &) = delete;

    bool ok() const { return ok_; }

    block128_f encrypt = nullptr;
    const void *enc = nullptr;
    block128_f decrypt = nullptr;
    const void *dec = nullptr;
    // The cipher's own CBC routine, given the schedule of the direction
    // (enc and dec are the same record where the cipher has one schedule),
    // or null.
    cbc128_f cbc = nullptr;

  private:
    void set(block128_f e, const void *ek, block128_f dfn, const void *dk, cbc128_f cbc_routine) {
        encrypt = e;
        enc = ek;
        decrypt = dfn;
        dec = dk;
        cbc = cbc_routine;
    }

    bool ok_ = false;
    AES_KEY aes_[2] = {};
    ARIA_KEY aria_[2] = {};
    CAMELLIA_KEY camellia_ = {};
    SEED_KEY seed_ = {};
    SM4_KEY sm4_ = {};
};

// A vector file and the cipher its cases run over.
struct CipherFile {
    const char *file;
    BlockCipher cipher;
};

inline void PrintTo(const CipherFile &f, std::ostream *os) { *os << f.file << " over " << cipher_name(f.cipher); }

}  // namespace kvrl_test
