// The hybrid ML-KEM key of the TLS hybrid groups: an ML-KEM key and an
// elliptic-curve Diffie-Hellman key, each an EVP_PKEY of the same
// provider, whose encodings are concatenated in a fixed order per group.
// The key management (keymgmt/mlx_kmgmt.cpp) makes it, the hybrid KEM
// (kem/mlx_kem.cpp) reads it.
#pragma once

#include <kovrel/core.h>
#include <kovrel/evp.h>

#include "internal/ml_kem.h"

#include <cstddef>

namespace kvrl::mlx {

// One hybrid group: the elliptic-curve part's key type, group and lengths
// (public key and encapsulated share, private key, shared secret), where
// the ML-KEM part stands (0: first, 1: after the elliptic-curve part) and
// its variant.
struct Share {
    const char *name;
    const char *keytype;
    const char *group;  // null for X25519 and X448
    size_t pubkey_bytes;
    size_t prvkey_bytes;
    size_t shsec_bytes;
    int ml_kem_slot;
    int ml_kem_variant;
};

inline constexpr Share kShares[] = {
    {"SecP256r1MLKEM768", "EC", "P-256", 65, 32, 32, 1, KVRL_NID_ML_KEM_768},
    {"SecP384r1MLKEM1024", "EC", "P-384", 97, 48, 48, 1, KVRL_NID_ML_KEM_1024},
    {"X25519MLKEM768", "X25519", nullptr, 32, 32, 32, 0, KVRL_NID_ML_KEM_768},
    {"X448MLKEM1024", "X448", nullptr, 56, 56, 56, 0, KVRL_NID_ML_KEM_1024},
    {"curveSM2MLKEM768", "curveSM2", "SM2", 65, 32, 32, 1, KVRL_NID_ML_KEM_768},
};
inline constexpr size_t kP256 = 0, kP384 = 1, kX25519 = 2, kX448 = 3, kCurveSm2 = 4;

enum State : int { kNoKey = 0, kHavePublic = 1, kHavePrivate = 2 };

struct mlx_kem_key {
    KVRL_LIB_CTX *libctx;
    char *propq;
    const ML_KEM_VARIANT_INFO *minfo;
    const Share *xinfo;
    EVP_PKEY *mkey;
    EVP_PKEY *xkey;
    int state;

    size_t pub_len() const noexcept { return static_cast<size_t>(minfo->pubkey_bytes) + xinfo->pubkey_bytes; }
    size_t prv_len() const noexcept { return static_cast<size_t>(minfo->prvkey_bytes) + xinfo->prvkey_bytes; }
    size_t ctext_len() const noexcept { return static_cast<size_t>(minfo->ctext_bytes) + xinfo->pubkey_bytes; }
    size_t secret_len() const noexcept { return KVRL_ML_KEM_SHARED_SECRET_BYTES + xinfo->shsec_bytes; }
};

}  // namespace kvrl::mlx
