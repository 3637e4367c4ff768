// The key object of X25519, X448, Ed25519 and Ed448: raw keys, keys from
// parameters and from an AlgorithmIdentifier with raw bytes, generation
// with the RFC 7748 clamping, duplication by selection, and the X25519/X448
// shared secret.  Callers are the providers' key management, signature,
// key exchange and KEM code and the key decoders.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/core.h>
#include <kovrel/params.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

enum ECX_KIND : int32_t {
    ECX_KIND_X25519 = 0,
    ECX_KIND_X448 = 1,
    ECX_KIND_ED25519 = 2,
    ECX_KIND_ED448 = 3,
};

// The numeric identifiers of the object database.
enum : int32_t { KVRL_NID_X25519 = 1034, KVRL_NID_X448 = 1035, KVRL_NID_ED25519 = 1087, KVRL_NID_ED448 = 1088 };

constexpr size_t KVRL_ECX_MAX_KEYLEN = 57;

struct ECX_KEY {
    KVRL_LIB_CTX *libctx;  // borrowed
    char *propq;           // owned, or null
    unsigned int haspubkey : 1;
    uint8_t pubkey[KVRL_ECX_MAX_KEYLEN];  // the first keylen bytes are the key
    uint8_t *privkey;                     // keylen bytes from the secure heap, wiped when freed; or null
    size_t keylen;
    ECX_KIND type;
    std::atomic<int32_t> references;
};

// The key operations of kvrl_ecx_key_op.
enum : int { KVRL_ECX_KEY_OP_PUBLIC = 0, KVRL_ECX_KEY_OP_PRIVATE = 1, KVRL_ECX_KEY_OP_KEYGEN = 2 };

// 32, 56, 32, 57 for the four kinds.
constexpr size_t kvrl_ecx_key_length(ECX_KIND kind) noexcept {
    return kind == ECX_KIND_X448 ? 56 : kind == ECX_KIND_ED448 ? 57 : 32;
}

// A new key with a count of 1 and no private part, or null.
[[nodiscard]] ECX_KEY *kvrl_ecx_key_create(KVRL_LIB_CTX *libctx, ECX_KIND kind, int haspubkey, const char *propq);
// Drops a reference; at zero wipes and frees the private part and the key.
// Null accepted.
void kvrl_ecx_key_release(ECX_KEY *key);
// 1 when the new count is above 1, else 0.
int kvrl_ecx_key_add_ref(ECX_KEY *key);
void kvrl_ecx_key_set_libctx(ECX_KEY *key, KVRL_LIB_CTX *libctx);
// The key's new zero-filled private buffer of keylen bytes, or null.
[[nodiscard]] uint8_t *kvrl_ecx_key_alloc_private(ECX_KEY *key);
// The public key from the private one; 1, or 0 with EC 166 "failed making
// public key" when SHA-512 or SHAKE256 cannot be had.
[[nodiscard]] int kvrl_ecx_public_from_private(ECX_KEY *key);
// The "pub" and "priv" entries (either may be null, not both) into the
// key: the private one only with include_private, each exactly keylen
// bytes.  A public entry beside a private one must be the public key of
// that private key: it is derived and compared, and a mismatch is refused
// with EC 123 "invalid private key" (signing hashes the stored public key,
// so a wrong one would sign with two keys and give the secret away).
// 1 / 0; on failure the key keeps no private part.
[[nodiscard]] int kvrl_ecx_key_from_params(ECX_KEY *key, const KVRL_PARAM *pub, const KVRL_PARAM *priv,
                                           int include_private);
// A new key with the parts the selection names (1 private, 2 public), or
// null.
[[nodiscard]] ECX_KEY *kvrl_ecx_key_dup(const ECX_KEY *key, int selection);
// Builds a key from raw bytes (KVRL_ECX_KEY_OP_PUBLIC, _PRIVATE) or
// generates one (_KEYGEN: X25519 and X448 keys clamped as RFC 7748 says).
// id is 1034, 1035, 1087 or 1088, or 0 to take it from the
// AlgorithmIdentifier, whose parameters must be absent; the bytes are
// exactly the kind's key length.  Anything else, generation without an
// identifier among them, raises EC 102 "invalid encoding".  A new key, or
// null.
[[nodiscard]] ECX_KEY *kvrl_ecx_key_op(const X509_ALGOR *palg, const unsigned char *p, int plen, int id, int op,
                                       KVRL_LIB_CTX *libctx, const char *propq);
// The key of a PKCS#8 PrivateKeyInfo: the type from its
// AlgorithmIdentifier, the private key bytes a DER OCTET STRING holding
// the raw key.  A new key, or null.
[[nodiscard]] ECX_KEY *kvrl_ecx_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *libctx,
                                               const char *propq);
// The X25519 or X448 shared secret of the own key with the peer's public
// key (keylen 32 or 56, both keys' own); with a null secret only its
// length.  Raises PROV 128 "missing key", 105 "invalid key length", 106
// "output buffer too small", 164 "failed during derivation" (an all-zero
// secret).  1 / 0.
// CT: only the verdict on an all-zero secret leaks.
[[nodiscard]] int kvrl_ecx_compute_key(const ECX_KEY *peer, const ECX_KEY *priv, size_t keylen, unsigned char *secret,
                                       size_t *secretlen, size_t outlen);
