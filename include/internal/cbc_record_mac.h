// The MAC of a CBC-decrypted TLS record (a 13-byte header followed by the
// record's data) computed so that the work, the memory addresses and the
// branches depend only on the record's public total length, never on the
// secret length of its data, for the HMAC provider's TLS record mode
// (providers/implementations/macs/tls_cbc_record_mac.cpp).
#pragma once

#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

namespace kvrl::macs {

inline constexpr size_t kRecordHeaderLen = 13;
// The largest record total the record MAC accepts.
inline constexpr size_t kRecordMaxTotal = 0xFFFFF;

// HMAC(key, header || data[0, data_len)) into out (which holds md's size)
// for md MD5, SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512;
// data holds total bytes (data, MAC and padding), data_len is at most
// total.  1 on success with *out_len (when out_len is given) set to the
// MAC's length; 0 for a total above kRecordMaxTotal, a key longer than
// md's block, a failing digest step, or a digest the record MAC does not
// know (then *out_len is set to 0).
// CT: only total, the key length and the digest leak; data_len does not.
[[nodiscard]] int tls_cbc_record_mac(const EVP_MD *md, unsigned char *out, size_t *out_len,
                                     const unsigned char header[kRecordHeaderLen], const unsigned char *data,
                                     size_t data_len, size_t total, const unsigned char *key, size_t key_len) noexcept;

}  // namespace kvrl::macs
