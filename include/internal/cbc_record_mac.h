// The MAC of a CBC-decrypted TLS record (a 13-byte header followed by the
// record's data) computed so that the work, the memory addresses and the
// branches depend only on the record's public total length, never on the
// secret length of its data: the HMAC provider's TLS record mode, and the
// TLS 1.0-1.2 record layer's on the HMAC core (ssl/record/methods).  It
// lives with the providers (providers/implementations/macs/
// tls_cbc_record_mac.cpp), below the TLS layer, so both can reach it.
#pragma once

#include <kovrel/evp.h>

#include "internal/hmac.h"

#include <cstddef>
#include <cstdint>

namespace kvrl::macs {

// The digests the record MAC runs on, as their raw compression function.
struct RecordDigest {
    size_t size;        // the MAC's length
    size_t block;       // the compression function's block
    size_t length_len;  // the length field of the final block
    bool little_endian;
    int (*init)(void *state);
    void (*transform)(void *state, const uint8_t *block);
    // n >= 1 consecutive blocks at any alignment, in one call.
    void (*blocks)(void *state, const uint8_t *p, size_t n);
    // The chaining value as it stands (no padding), at least size bytes.
    void (*state_bytes)(const void *state, uint8_t *out);
};

// The record digest for md (MD5, SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512), or null for any other.
[[nodiscard]] const RecordDigest *record_digest(const EVP_MD *md) noexcept;

inline constexpr size_t kRecordHeaderLen = 13;
// The largest record total the record MAC accepts.
inline constexpr size_t kRecordMaxTotal = 0xFFFFF;

// HMAC(key, header || data[0, data_len)) into out (which holds md's size);
// data holds total bytes (data, MAC and padding).  *out_len (when out_len
// is given) receives the MAC's length on success, 0 for a digest the record
// MAC does not know.  False for a total above kRecordMaxTotal, a key longer
// than md's block, an unknown digest, data running past where a MAC could
// start (data_len above total minus the MAC's size), or a failing digest
// step.  keyed, when given and keyed under key with md (the HMAC context's
// states after the two pads), saves the two pad blocks' compressions and
// the outer digest context: its states are used when its core is md's.
// CT: only total, the key length and the digest leak; data_len does not.
[[nodiscard]] bool tls_cbc_record_mac(const EVP_MD *md, unsigned char *out, size_t *out_len,
                                      const unsigned char header[kRecordHeaderLen], const unsigned char *data,
                                      size_t data_len, size_t total, const unsigned char *key, size_t key_len,
                                      const kvrl::hmac::Keyed *keyed = nullptr) noexcept;

// The same over a given compression function (the tests count its calls);
// md is the digest of the outer hash.
[[nodiscard]] bool tls_cbc_record_mac_with(const RecordDigest &rd, const EVP_MD *md, unsigned char *out,
                                           size_t *out_len, const unsigned char header[kRecordHeaderLen],
                                           const unsigned char *data, size_t data_len, size_t total,
                                           const unsigned char *key, size_t key_len,
                                           const kvrl::hmac::Keyed *keyed = nullptr) noexcept;

}  // namespace kvrl::macs
